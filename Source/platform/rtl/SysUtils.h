// Text helpers of the run-time layer: 1-based positions, trimming, case with
// one fixed locale, integer and float conversion with the platform's rules,
// Format, and UTF-8/UTF-16 conversion.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/rtl/System.h"

namespace qzv {

//--- UTF-8 and UTF-16 ----------------------------------------------------------

// Invalid UTF-8 bytes decode to U+FFFD each.
UTF16String Utf8ToUtf16(std::string_view AText);
// A lone surrogate encodes as U+FFFD.
String Utf16ToUtf8(const char16_t* AUnits, size_t ACount);
String Utf16ToUtf8(const UTF16String& AUnits);
// Number of UTF-16 code units the text takes.
size_t Utf16Length(std::string_view AText);
// Appends the UTF-8 form of one code point (U+FFFD for surrogates and values
// above U+10FFFF).
void AppendCodePoint(String& AText, uint32_t ACodePoint);
// Decodes one code point at AIndex (0-based byte offset) and advances it;
// an invalid byte gives U+FFFD and advances by one.
uint32_t NextCodePoint(std::string_view AText, size_t& AIndex);
// How many bytes from the start are below 0x80 (the whole count when all
// are).
size_t AsciiPrefixLength(const uint8_t* AData, size_t ACount);
// The widest step AsciiPrefixLength takes, in bytes: the processor's widest
// by default (32 or 16 on x86-64, 8 elsewhere); tests narrow it to reach
// each way. Gives the width now in use.
size_t SetAsciiScanWidth(size_t ABytes);

//--- 1-based positions -------------------------------------------------------

// Position of ASubStr in AText counted from 1, 0 when absent or empty.
int32_t Pos(std::string_view ASubStr, std::string_view AText);
// As Pos, searching from AOffset (1-based); 0 for an offset below 1 or past
// the end.
int32_t PosEx(std::string_view ASubStr, std::string_view AText, int32_t AOffset = 1);
// ACount characters from AIndex (1-based); an index below 1 counts as 1.
String Copy(std::string_view AText, int32_t AIndex, int32_t ACount = INT32_MAX);
// Removes ACount characters from AIndex (1-based); nothing for an index
// outside the text or a count below 1.
void Delete(String& AText, int32_t AIndex, int32_t ACount);
// Inserts ASource before AIndex (1-based); an index past the end appends.
void Insert(std::string_view ASource, String& ADest, int32_t AIndex);
// Last position (1-based) of any of ADelimiters in AText, 0 when none.
int32_t LastDelimiter(std::string_view ADelimiters, std::string_view AText);

//--- Trimming, case, comparison ----------------------------------------------

// Remove characters with codes up to 32.
String Trim(std::string_view AText);
String TrimLeft(std::string_view AText);
String TrimRight(std::string_view AText);

// ASCII letters only.
String UpperCase(std::string_view AText);
String LowerCase(std::string_view AText);
bool SameText(std::string_view A, std::string_view B);
int32_t CompareText(std::string_view A, std::string_view B);
int32_t CompareStr(std::string_view A, std::string_view B);

// Unicode case mapping with one fixed locale, independent of the user's.
String AnsiUpperCase(std::string_view AText);
String AnsiLowerCase(std::string_view AText);
bool AnsiSameText(std::string_view A, std::string_view B);
int32_t AnsiCompareText(std::string_view A, std::string_view B);
int32_t AnsiCompareStr(std::string_view A, std::string_view B);
bool AnsiStartsText(std::string_view ASubText, std::string_view AText);
bool AnsiEndsText(std::string_view ASubText, std::string_view AText);
bool AnsiContainsText(std::string_view AText, std::string_view ASubText);
bool StartsStr(std::string_view ASubText, std::string_view AText);
bool EndsStr(std::string_view ASubText, std::string_view AText);

enum TReplaceFlag : uint8_t { rfReplaceAll, rfIgnoreCase };
using TReplaceFlags = TSet<TReplaceFlag>;
String StringReplace(std::string_view AText, std::string_view AOld, std::string_view ANew,
                     TReplaceFlags AFlags);

String StringOfChar(char AChar, int32_t ACount);
String QuotedStr(std::string_view AText, char AQuote = '\'');
// Removes the quotes around AText and undoubles inner ones; a text that does
// not start with AQuote comes back unchanged.
String DequotedStr(std::string_view AText, char AQuote = '\'');

//--- Integer and float conversion --------------------------------------------

String IntToStr(int64_t AValue);
String UIntToStr(uint64_t AValue);
// Upper-case hex, zero-padded to ADigits.
String IntToHex(uint64_t AValue, int32_t ADigits = 0);

// The platform's integer conversion: optional leading blanks, a sign, and the
// hexadecimal prefixes "$", "0x", "0X", "x", "X"; nothing may follow.
bool TryStrToInt(std::string_view AText, int32_t& AValue);
bool TryStrToInt64(std::string_view AText, int64_t& AValue);
bool TryStrToUInt64(std::string_view AText, uint64_t& AValue);
// Raise EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view AText);
int64_t StrToInt64(std::string_view AText);
uint64_t StrToUInt64(std::string_view AText);
int32_t StrToIntDef(std::string_view AText, int32_t ADefault);
int64_t StrToInt64Def(std::string_view AText, int64_t ADefault);

struct TFormatSettings;

// General float text: 15 significant digits, "E" exponent when needed.
String FloatToStr(double AValue);
String FloatToStr(double AValue, const TFormatSettings& ASettings);
bool TryStrToFloat(std::string_view AText, double& AValue);
bool TryStrToFloat(std::string_view AText, double& AValue, const TFormatSettings& ASettings);
// Raises EConvertError "'%s' is not a valid floating point value".
double StrToFloat(std::string_view AText);
double StrToFloat(std::string_view AText, const TFormatSettings& ASettings);

String BoolToStr(bool AValue, bool AUseBoolStrs = false);

//--- Format ------------------------------------------------------------------

struct TFormatSettings {
    String CurrencyString = "$";
    uint8_t CurrencyFormat = 0;
    uint8_t CurrencyDecimals = 2;
    uint8_t NegCurrFormat = 0;
    char ThousandSeparator = ',';
    char DecimalSeparator = '.';
    char DateSeparator = '/';
    char TimeSeparator = ':';
    char ListSeparator = ',';
    String ShortDateFormat = "M/d/yyyy";
    String LongDateFormat = "dddd, MMMM dd, yyyy";
    String TimeAMString = "AM";
    String TimePMString = "PM";
    String ShortTimeFormat = "h:mm AMPM";
    String LongTimeFormat = "h:mm:ss AMPM";
    String ShortMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    String LongMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
    String ShortDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    String LongDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

    // The fixed English settings.
    static const TFormatSettings& Invariant();
};

// The process's settings. There is no user locale here: they start as the
// invariant English ones.
TFormatSettings& FormatSettings();

// One argument of Format.
class TVarRec {
public:
    enum TKind : uint8_t { vkInteger, vkUnsigned, vkFloat, vkString, vkPointer, vkBoolean };

    // Integers remember whether they are 64-bit: "%x" and "%u" show a
    // negative one in the bits of its own size.
    TVarRec(int AValue) : FKind(vkInteger), FInt(AValue) {}
    TVarRec(long AValue) : FKind(vkInteger), F64Bit(sizeof(long) == 8), FInt(AValue) {}
    TVarRec(long long AValue) : FKind(vkInteger), F64Bit(true), FInt(AValue) {}
    TVarRec(unsigned AValue) : FKind(vkUnsigned), FUInt(AValue) {}
    TVarRec(unsigned long AValue) : FKind(vkUnsigned), F64Bit(sizeof(long) == 8), FUInt(AValue) {}
    TVarRec(unsigned long long AValue) : FKind(vkUnsigned), F64Bit(true), FUInt(AValue) {}
    TVarRec(short AValue) : FKind(vkInteger), FInt(AValue) {}
    TVarRec(unsigned short AValue) : FKind(vkUnsigned), FUInt(AValue) {}
    TVarRec(signed char AValue) : FKind(vkInteger), FInt(AValue) {}
    TVarRec(unsigned char AValue) : FKind(vkUnsigned), FUInt(AValue) {}
    TVarRec(char AValue) : FKind(vkString), FStr(1, AValue) {}
    TVarRec(bool AValue) : FKind(vkBoolean), FInt(AValue ? 1 : 0) {}
    TVarRec(double AValue) : FKind(vkFloat), FFloat(AValue) {}
    TVarRec(float AValue) : FKind(vkFloat), FFloat(AValue) {}
    TVarRec(const char* AValue) : FKind(vkString), FStr(AValue ? AValue : "") {}
    TVarRec(const String& AValue) : FKind(vkString), FStr(AValue) {}
    TVarRec(std::string_view AValue) : FKind(vkString), FStr(AValue) {}
    TVarRec(const void* AValue) : FKind(vkPointer), FPtr(AValue) {}

    TKind Kind() const { return FKind; }
    bool Is64Bit() const { return F64Bit; }
    int64_t AsInteger() const { return FInt; }
    uint64_t AsUnsigned() const { return FUInt; }
    double AsFloat() const { return FFloat; }
    const String& AsString() const { return FStr; }
    const void* AsPointer() const { return FPtr; }

private:
    TKind FKind;
    bool F64Bit = false;
    union {
        int64_t FInt = 0;
        uint64_t FUInt;
        double FFloat;
        const void* FPtr;
    };
    String FStr;
};

// The platform's Format: "%" [index ":"] ["-"] [width] ["." precision] type,
// types d u x e f g n m p s, "*" for width or precision from the arguments,
// "%%" for a percent sign. A mismatch raises EConvertError
// "Format '%s' invalid or incompatible with argument".
String Format(std::string_view AFormat, std::initializer_list<TVarRec> AArgs);
String Format(std::string_view AFormat, std::initializer_list<TVarRec> AArgs,
              const TFormatSettings& ASettings);
String Format(std::string_view AFormat, const std::vector<TVarRec>& AArgs,
              const TFormatSettings& ASettings);
// Format with the fixed English settings.
String FormatInvariant(std::string_view AFormat, std::initializer_list<TVarRec> AArgs);

}  // namespace qzv
