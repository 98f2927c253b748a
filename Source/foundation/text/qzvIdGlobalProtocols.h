// Protocol text routines shared by the URI, header, cookie, HTTP, multipart
// and authentication code: lenient Internet date parsing (RFC 822/1123,
// RFC 850, asctime, ISO 8601) with zone names and offsets, the RFC 6265
// cookie-date parser, line wrapping for header folding, media-type tests, a
// host-name test, relative path joining, the HTML meta-header scanner, and
// small text and system helpers. Every routine is stateless.
//
// Positions are 1-based and count bytes of the UTF-8 text, except where a
// routine says it counts characters.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/System.h"

namespace qzv {

class TIdHeaderList;

//--- Dates ---------------------------------------------------------------------
//
// Results are TDateTime values: days since 1899-12-30, the time of day as
// the fraction. The parsers never raise; text they cannot read gives 0.

// 1 (Sunday) to 7 for "SUN" ... "SAT", case ignored; 0 otherwise.
int32_t DayNameToNumber(const String& ADayName);
// 1 to 12 from the English, German, Spanish, Dutch, French and Slovene
// month names and abbreviations, case ignored; 0 for an empty or unknown
// text.
int32_t MonthNameToNumber(const String& AMonthName);

// Parses a date and time from the start of VText (ISO 8601 first, then the
// textual forms). On success VText keeps the unparsed rest, which is where a
// zone text stands ("GMT", "+0100", "Z"); on failure VDateTime is 0 and the
// result False.
bool ParseInternetDateTime(String& VText, TDateTime& VDateTime);

// The offset text ("+hhmm"/"-hhmm") of a zone name, case ignored. The RFC
// 822 North American zones (EST, EDT, CST, CDT, MST, MDT, PST, PDT) come
// first; other names take the first row of the zone table that carries
// them. "-0000" when the name is unknown.
String TimeZoneToOffsetText(const String& AZoneName);
// The signed offset (fraction of a day) of a zone text: "+hh:mm", "+hhmm",
// "+hh" or a zone name; anything unreadable gives 0.
TDateTime OffsetTextToTime(const String& AText);

// An Internet date converted from its zone to local time; 0 when it cannot
// be parsed.
TDateTime ParseGMTToLocalTime(const String& AText);
// An RFC 6265 cookie expiry date (with numeric months accepted as well) in
// local time; 0 when it cannot be parsed or a part is missing or out of
// range.
TDateTime ParseCookieDateToLocal(const String& AText);

// Up to AMax leading decimal digits of VText. When at least one and at
// least AMin are there they are returned and removed from VText; otherwise
// the result is empty and VText stays.
String TakeLeadingDigits(String& VText, int32_t AMin, int32_t AMax);

//--- Text ----------------------------------------------------------------------

// Breaks a line that runs past AMaxColumn characters (UTF-16 units, as the
// fold length counts them) after its last character of ABreakSet outside
// double quotes, putting ABreak in between. A line without such a character
// is never broken; an ABreak already in the text stays and counts as a
// break.
String WrapTextLine(const String& AText, const String& ABreak, const String& ABreakSet, int32_t AMaxColumn);

// Every UTF-16 unit from AMin to AMax in order; "" when AMax < AMin.
String CharRangeText(char16_t AMin, char16_t AMax);

// The last position at or before AStart (negative: the end) at which APart
// occurs in AText, case ignored; 0 when none.
int32_t ReversePosText(const String& APart, const String& AText, int32_t AStart = -1);
// The position of the first character of AText from AStart on, within
// ALength bytes (negative: to the end), that occurs in ASet; 0 when none or
// ASet is empty. An AStart below 1 raises EAssertionFailed.
int32_t PosOfFirstCharIn(const String& ASet, const String& AText, int32_t ALength = -1, int32_t AStart = 1);
// The same for the first character that does not occur in ASet; AStart when
// ASet is empty and there is text to search; 0 when all occur or nothing is
// left to search.
int32_t PosOfFirstCharNotIn(const String& ASet, const String& AText, int32_t ALength = -1, int32_t AStart = 1);
// The last ACount bytes; the whole text when ACount is negative or larger
// than the text.
String TakeRightChars(const String& AText, int32_t ACount);

//--- Media types ---------------------------------------------------------------

// Without a "/" in AType: whether AMainValue is of that top-level type
// ("text" matches "text/html"); otherwise whether both are equal. Case is
// ignored.
bool MediaTypeMatches(const String& AMainValue, const String& AType);
// MediaTypeMatches of the main value of a Content-Type.
bool IsMediaTypeOf(const String& AContentType, const String& AType);
bool IsMediaTypeInList(const String& AContentType, const std::vector<String>& ATypes);
// The text after the first "/" of the main value; "" without "/".
String MediaSubtype(const String& AContentType);
// AText as the content of a quoted string: '"' and '\' get a '\' before
// them (RFC 7230 quoted-pair).
String QuotedPairs(const String& AText);

// Scans an HTML body (read whole from position 0, each byte one character)
// for the meta tags of its head: every http-equiv tag adds the header line
// "name: content" to AHeaders (when given), and a charset attribute sets
// VCharset. A null stream only clears VCharset.
void ParseMetaHTTPEquiv(TStream* AStream, TIdHeaderList* AHeaders, String& VCharset);

//--- Hosts, paths and the system ------------------------------------------------

// True for a text that does not begin with "." and is neither an IPv4
// address (in the liberal dotted form) nor an IPv6 address.
bool IsHostNameText(const String& AText);
// Resolves ARelative against ABase: "." segments stay, ".." removes the
// segment before it, runs of ADelimiter collapse; a trailing delimiter is
// kept only when ARelative is empty or ends with one.
String JoinURLPath(const String& ABase, const String& ARelative, const String& ADelimiter);

// The temporary folder with a trailing delimiter; "" when it cannot be read.
String SystemTempFolder();
// The size of a file from its directory entry; -1 for a drive name ("C:",
// "C:\"), a missing file or a folder.
int64_t QueryFileSize(const String& AFileName);
// The computer name (at most 15 characters); "" when it cannot be read.
String LocalComputerName();
// AValue rotated left by ABits mod 32.
uint32_t RotateLeft32(uint32_t AValue, int32_t ABits);

}  // namespace qzv
