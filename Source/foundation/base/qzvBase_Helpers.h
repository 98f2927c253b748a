// The pack's general helpers: freeing objects, digests that fall back on
// the run-time SHA-2 when the TLS library cannot serve them, Unix and
// ISO-8601 time stamps, percent-encoding, GUID text, Base64 and UTF-8
// conversions, JSON-style escaping, hex conversions and URL splitting.
// Every routine is stateless; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Streams.h"

namespace qzv {

inline constexpr const char* RSSHA256NotAvailable = "SHA256 hashing is not available!";
inline constexpr const char* RSSHA384NotAvailable = "SHA384 hashing is not available!";
inline constexpr const char* RSSHA512NotAvailable = "SHA512 hashing is not available!";
inline constexpr const char* RSUnexpectedEndOfString = "Unexpected end of string";
inline constexpr const char* RSInvalidCodeAtPosition = "Invalid code at position %d";

// The stream the Base64 helpers use.
class TqzvStringStream : public TStringStream {
public:
    using TStringStream::TStringStream;
};

//--- Objects -------------------------------------------------------------------------

// Clears the variable first, then frees the object it held (nothing for
// null), so a destructor that reads the variable already sees null.
template <class T>
void FreeObjectAndNil(T*& AObject) {
    T* LObject = AObject;
    AObject = nullptr;
    Free(LObject);
}

// The same; whatever the destructor raises is swallowed.
template <class T>
void TryFreeObjectAndNil(T*& AObject) noexcept {
    T* LObject = AObject;
    AObject = nullptr;
    try {
        Free(LObject);
    } catch (...) {
    }
}

//--- Digests -------------------------------------------------------------------------

// Loads the TLS library when needed; raise Exception "SHA256 hashing is not
// available!" (and the 384 and 512 texts) when its digest is missing.
TIdBytes HashBytesSHA256(const TIdBytes& ABytes);
TIdBytes HashBytesSHA384(const TIdBytes& ABytes);
TIdBytes HashBytesSHA512(const TIdBytes& ABytes);
// The same digests; when the TLS library's path raises an Exception, the
// run-time SHA-2 computes them instead. Other exceptions pass through.
TIdBytes HashBytesSHA256Safe(const TIdBytes& ABytes);
TIdBytes HashBytesSHA384Safe(const TIdBytes& ABytes);
TIdBytes HashBytesSHA512Safe(const TIdBytes& ABytes);

//--- Time ----------------------------------------------------------------------------

// ADateTime is local time; the whole seconds since 1970-01-01 00:00 UTC in
// decimal, with AWithMillis followed directly by its three-digit
// milliseconds (so the Unix time in milliseconds).
String UnixTimeText(bool AWithMillis, TDateTime ADateTime);
// "yyyymmddThhnnssZ" of a local time (0: now), taking off the local offset
// from UTC in force at the moment of the call.
String DateTimeToISO8601UTC(TDateTime ADateTime);
// The network library's 64-bit millisecond tick count.
uint64_t CurrentTicks64();
// The product of A and B, each taken as an unsigned 32-bit number.
int64_t MultiplyToInt64(int32_t A, int32_t B);

//--- Text and encodings --------------------------------------------------------------

// "A"-"Z", "a"-"z", "0"-"9", "-", ".", "_" and "~" stay; every other
// character becomes "%XX" for each byte of its UTF-8 form (upper-case hex).
String EncodeURLComponent(const String& AText);
// Every occurrence of AOld replaced by ANew, case-sensitive.
String ReplaceAllText(const String& AText, const String& AOld, const String& ANew);
// A new GUID as 32 upper-case hex digits.
String NewGuidHex();
// Whether the texts are equal, in a time that depends on their lengths only
// (for secrets: where they first differ does not show).
bool TextsEqualConstantTime(const String& A, const String& B);
// Base64 ("=" padding, no line breaks) of the text's UTF-8 bytes, or of its
// bytes in the system ANSI code page when not AUTF8.
String EncodeBase64Text(const String& AText, bool AUTF8);
// Base64 decoded, the bytes read with the network library's default text
// encoding. Raises the decoder's EIdException for text that is not Base64.
String DecodeBase64Text(const String& AText);
// Decodes into AStream from its position; the decoder is finished in every
// case.
void DecodeBase64ToFileStream(const String& AText, TStream* AStream);
// The MD5 digest, as upper-case hex, of the bytes the hex text stands for.
String MD5HexOfHexText(const String& AHex);
// Undoes backslash escapes: "\\", "\"", "\r", "\n", "\t" (the letter in
// either case) and "\uXXXX" (a pair of surrogate escapes gives one
// character, a lone one U+FFFD). Raises Exception "Unexpected end of string"
// for a final backslash and "Invalid code at position %d" (1-based position
// of the backslash) for any other escape.
String UnescapeBackslashText(const String& AText);
// Escapes for a JSON string: "\b", "\t", "\n", "\f", "\r"; the double quote,
// "/" and the backslash after a backslash; every other UTF-16 unit below 32
// or above 126 as "\u" and four upper-case hex digits.
String EscapeJSONText(const String& AText);
// Writes AText escaped as EscapeJSONText does, except that DEL (127) is
// kept unless AEscapeDelete, to ADest, which has room for
// JSONEscapeGrowth * AText.size() bytes; returns the bytes written. The
// JSON writer escapes with it too.
inline constexpr size_t JSONEscapeGrowth = 6;
size_t EscapeJSONInto(char* ADest, std::string_view AText, bool AEscapeDelete);
// Invalid UTF-8 decodes to U+FFFD.
String UTF8BytesToText(const TIdBytes& ABytes);
TIdBytes GetUTF8Bytes(const String& AText);
// The bytes read with the network library's default text encoding.
String BytesToTextDefault(const TIdBytes& ABytes);
// Copies ACount bytes when ACount > 0; the ranges may overlap.
void MoveBytes(const void* ASource, void* ADest, int64_t ACount);
// Two lower-case hex digits per byte.
String BytesToLowerHexText(const TIdBytes& ABytes);
// One byte per pair of hex digits, a final odd digit ignored; a pair that is
// not hex raises EConvertError.
TIdBytes HexTextToBytes(const String& AHex);
// One character per pair of hex digits, its code the pair's value (0-255).
String HexTextToChars(const String& AHex);
// Both upper-cased with the locale rules, then searched.
bool ContainsTextCI(const String& AText, const String& APart);
// Through the system ANSI code page and back: characters it lacks become its
// substitute.
String ToAnsiText(const String& AText);

//--- Files and URLs ------------------------------------------------------------------

// The folder of the running program, with a trailing path delimiter.
String ApplicationFolder();
// The folder the TLS libraries are loaded from; meant for before the first
// load.
void SetTlsLibraryFolder(const String& AFolder);
// Splits AURL: protocol, host, port ("" when absent), path followed by the
// document, and the query without "?". The outputs are cleared first.
void SplitURL(const String& AURL, String& AProtocol, String& AHost, String& APort, String& APath,
              String& AQuery);

}  // namespace qzv
