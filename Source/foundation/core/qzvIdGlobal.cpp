/*
 * Turns UTF-8 text into bytes of a chosen encoding and back, and adds helpers for byte arrays,
 * text searches, dates, tick counts, IP addresses and streams. The public overloads of an encoding
 * check their ranges and then either take a direct path, where the bytes can be copied or widened
 * without conversion, or go through UTF-16 and the Raw methods. The stateless encodings are made
 * on first use and shared between threads through atomic slots, and a null encoding argument to
 * the byte and text helpers selects the process-wide default. Text positions count bytes of the
 * UTF-8 string from 1, byte array positions count from 0, and a negative length in most range
 * helpers means up to the end.
 */
#include "foundation/core/qzvIdGlobal.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/core/qzvIdStreamVCL.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Encodings.h"
#include "platform/rtl/FileUtils.h"

namespace qzv {

//--- Tables ------------------------------------------------------------------

namespace {

// Upper case digits, indexed by a value from 0 to 15, so callers must split a byte into its halves
// first.
constexpr char KHexDigits[] = "0123456789ABCDEF";

// Masks for the last IPv4 part by the bytes it fills.
constexpr uint32_t KIPv4PartMasks[5] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};

// Line reading takes the stream in chunks of this size.
constexpr int64_t KReadLnChunkSize = 2048;

// Takes the place of bytes from 0x80 up when ASCII is decoded, so that damaged input stays visible
// in the text.
constexpr char16_t KReplacementChar = 0xFFFD;

}  // namespace

//--- Helpers -------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseArgument(const char* AText) { throw Exception(AText); }
[[noreturn]] void RaiseArgument(const char* AFormat, int32_t AValue) { throw Exception(Format(AFormat, {AValue})); }

// A character range of an array: 0 <= index < length, 0 <= count <= rest.
void ValidateCharsRange(size_t ALength, int32_t AIndex, int32_t ACount) {
    // An index equal to the length is refused even when the count is 0, so an empty array raises
    // for whatever index it is given. Once this test has passed, the subtraction on the next line
    // cannot wrap below zero.
    if (AIndex < 0 || static_cast<size_t>(AIndex) >= ALength) RaiseArgument(RSCharIndexOutOfBounds, AIndex);
    if (ACount < 0 || static_cast<size_t>(ACount) > ALength - static_cast<size_t>(AIndex)) {
        RaiseArgument(RSInvalidCharCount, ACount);
    }
}

// A range of a text: index from 1, count up to the rest of the text.
void ValidateTextRange(size_t ALength, int32_t AIndex, int32_t ACount) {
    // The upper end of the index is checked through the count. With a text of 5 bytes, index 6 and
    // count 0 pass because the rest is 5 - 6 + 1 = 0, while index 7 leaves a rest of -1 and raises
    // the count error.
    if (AIndex < 1) RaiseArgument(RSCharIndexOutOfBounds, AIndex);
    if (ACount < 0 || static_cast<int64_t>(ACount) > static_cast<int64_t>(ALength) - AIndex + 1) {
        RaiseArgument(RSInvalidCharCount, ACount);
    }
}

// A byte range of a source array.
void ValidateBytesRange(size_t ALength, int32_t AIndex, int32_t ACount) {
    // Three different errors come out of here: a bad start, a negative count, and a count that
    // runs past the end. As with character arrays, an empty array has no valid start.
    if (AIndex < 0 || static_cast<size_t>(AIndex) >= ALength) RaiseArgument(RSInvalidDestinationIndex, AIndex);
    if (ACount < 0) RaiseArgument(RSInvalidCharCount, ACount);
    if (static_cast<size_t>(ACount) > ALength - static_cast<size_t>(AIndex)) RaiseArgument(RSInvalidDestinationArray);
}

// The result is a view into AText and must not outlive it. Position and count are bytes, not
// characters, and must have passed ValidateTextRange, since index 0 would turn into a huge offset
// here.
std::string_view TextRange(const String& AText, int32_t AIndex, int32_t ACount) {
    return std::string_view(AText).substr(static_cast<size_t>(AIndex - 1), static_cast<size_t>(ACount));
}

// Brings 64-bit sizes into the range of the int32_t results used throughout: a negative value
// becomes 0 and a value above 2147483647 becomes 2147483647.
int32_t ClampToInt32(int64_t AValue) {
    return static_cast<int32_t>(std::clamp<int64_t>(AValue, 0, std::numeric_limits<int32_t>::max()));
}

// The returned reference points either at the caller's own pointer or at VHolder. VHolder must
// therefore live as long as the encoding is used, which is why callers declare it as a local
// before the call.
const IIdTextEncodingPtr& EncodingOr(const IIdTextEncodingPtr& AEncoding, IIdTextEncodingPtr& VHolder) {
    if (AEncoding) return AEncoding;
    VHolder = IdTextEncodingOfType(encDefault);
    return VHolder;
}

// Decides whether UTF-8 text can be copied byte for byte. Runs of ASCII are skipped in one step,
// and the remaining sequences are decoded one at a time. Empty text counts as valid.
bool IsValidUtf8(std::string_view AText) {
    const uint8_t* LData = reinterpret_cast<const uint8_t*>(AText.data());
    const size_t N = AText.size();
    size_t I = 0;
    while (I < N) {
        I += AsciiPrefixLength(LData + I, N - I);
        if (I >= N) break;
        size_t LStart = I;
        uint32_t LCp = NextCodePoint(AText, I);
        // The decoder gives 0xFFFD for a malformed sequence, but the text may also hold that
        // character itself. The two are told apart by the source: three bytes EF BF BD are the
        // real character and pass, anything else with this result makes the text invalid.
        if (LCp == 0xFFFD && !(I - LStart == 3 && AText.compare(LStart, 3, "\xEF\xBF\xBD") == 0)) return false;
    }
    return true;
}

bool IsAscii(const uint8_t* AData, size_t ACount) { return AsciiPrefixLength(AData, ACount) == ACount; }

}  // namespace

//--- TIdTextEncodingBase -----------------------------------------------------------

int32_t TIdTextEncodingBase::GetByteCount(const TIdWideChars& AChars) const {
    // An empty array is answered here because the checked overload below would raise for it, and
    // because its data pointer need not point at anything.
    if (AChars.empty()) return 0;
    return RawGetByteCount(AChars.data(), static_cast<int32_t>(AChars.size()));
}

int32_t TIdTextEncodingBase::GetByteCount(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const {
    ValidateCharsRange(AChars.size(), ACharIndex, ACharCount);
    if (ACharCount < 1) return 0;
    return RawGetByteCount(AChars.data() + ACharIndex, ACharCount);
}

int32_t TIdTextEncodingBase::GetByteCount(const char16_t* AChars, int32_t ACharCount) const {
    if (!AChars || ACharCount < 1) return 0;
    return RawGetByteCount(AChars, ACharCount);
}

int32_t TIdTextEncodingBase::GetByteCount(const String& AChars) const {
    if (AChars.empty()) return 0;
    // A negative count means that the encoding has no shortcut for this text, so the length has to
    // be found by way of UTF-16. Zero or more is the final answer.
    int32_t LDirect = DirectTextByteCount(AChars);
    if (LDirect >= 0) return LDirect;
    UTF16String LUnits = Utf8ToUtf16(AChars);
    return RawGetByteCount(LUnits.data(), static_cast<int32_t>(LUnits.size()));
}

int32_t TIdTextEncodingBase::GetByteCount(const String& AChars, int32_t ACharIndex, int32_t ACharCount) const {
    ValidateTextRange(AChars.size(), ACharIndex, ACharCount);
    if (ACharCount < 1) return 0;
    // The range may cut through a multi-byte character. The direct path for UTF-8 then refuses the
    // piece as invalid and the conversion to UTF-16 deals with the broken end.
    std::string_view LRange = TextRange(AChars, ACharIndex, ACharCount);
    int32_t LDirect = DirectTextByteCount(LRange);
    if (LDirect >= 0) return LDirect;
    UTF16String LUnits = Utf8ToUtf16(LRange);
    return RawGetByteCount(LUnits.data(), static_cast<int32_t>(LUnits.size()));
}

TIdBytes TIdTextEncodingBase::GetBytes(const TIdWideChars& AChars) const {
    return GetBytes(AChars.data(), static_cast<int32_t>(AChars.size()));
}

TIdBytes TIdTextEncodingBase::GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const {
    ValidateCharsRange(AChars.size(), ACharIndex, ACharCount);
    if (ACharCount < 1) return TIdBytes();
    return GetBytes(AChars.data() + ACharIndex, ACharCount);
}

int32_t TIdTextEncodingBase::GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount,
                                      TIdBytes& VBytes, int32_t AByteIndex) const {
    ValidateCharsRange(AChars.size(), ACharIndex, ACharCount);
    return GetBytes(AChars.data() + ACharIndex, ACharCount, VBytes, AByteIndex);
}

// Works in two passes: the first asks the encoder for the size, the second writes into an array of
// exactly that size. The other overloads that return a new array end up here unless a direct path
// has served them.
TIdBytes TIdTextEncodingBase::GetBytes(const char16_t* AChars, int32_t ACharCount) const {
    if (!AChars || ACharCount < 1) return TIdBytes();
    int32_t N = RawGetByteCount(AChars, ACharCount);
    if (N <= 0) return TIdBytes();
    TIdBytes LResult(static_cast<size_t>(N));
    int32_t LWritten = RawGetBytes(AChars, ACharCount, LResult.data(), N);
    // The second pass may report fewer bytes than the first, so the unused tail is cut off. The
    // clamp keeps a result outside 0 to N from growing the array or turning into a huge size.
    LResult.resize(static_cast<size_t>(std::clamp(LWritten, 0, N)));
    return LResult;
}

int32_t TIdTextEncodingBase::GetBytes(const char16_t* AChars, int32_t ACharCount, TIdBytes& VBytes,
                                      int32_t AByteIndex) const {
    // Unlike the overload that returns an array, this one raises on bad arguments, and the order
    // of the tests decides which error the caller sees. VBytes must already have its final size,
    // as nothing here grows it.
    if (!AChars && ACharCount != 0) RaiseArgument(RSInvalidSourceArray);
    if (VBytes.empty() && ACharCount != 0) RaiseArgument(RSInvalidDestinationArray);
    if (ACharCount < 0) RaiseArgument(RSInvalidCharCount, ACharCount);
    // Nothing to write is a success whatever AByteIndex holds, since the index is not looked at
    // until further down.
    if (ACharCount == 0) return 0;
    const int32_t LNeeded = RawGetByteCount(AChars, ACharCount);
    const size_t LLen = VBytes.size();
    if (AByteIndex < 0 || static_cast<size_t>(AByteIndex) >= LLen) RaiseArgument(RSInvalidDestinationIndex, AByteIndex);
    const size_t LRoom = LLen - static_cast<size_t>(AByteIndex);
    // The room is checked before the first byte is written, so a destination that is too small is
    // left unchanged. With 10 bytes and index 6 there is room for 4, and text that needs 5 raises.
    if (LRoom < static_cast<size_t>(std::max(LNeeded, 0))) RaiseArgument(RSInvalidDestinationArray);
    if (LNeeded <= 0) return 0;
    return RawGetBytes(AChars, ACharCount, VBytes.data() + AByteIndex, LNeeded);
}

int32_t TIdTextEncodingBase::GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                      int32_t AByteCount) const {
    // This variant for plain buffers reports bad arguments as 0 bytes instead of raising.
    // AByteCount is handed on as the limit, so the caller need not have measured the text first.
    if (!AChars || !ABytes || ACharCount < 1 || AByteCount < 1) return 0;
    return RawGetBytes(AChars, ACharCount, ABytes, AByteCount);
}

TIdBytes TIdTextEncodingBase::GetBytes(const String& AChars) const {
    if (AChars.empty()) return TIdBytes();
    TIdBytes LResult;
    // The direct path fills LResult only when it succeeds. Otherwise the text is widened to UTF-16
    // and encoded unit by unit in the usual two passes.
    if (DirectTextToBytes(AChars, LResult)) return LResult;
    UTF16String LUnits = Utf8ToUtf16(AChars);
    return GetBytes(LUnits.data(), static_cast<int32_t>(LUnits.size()));
}

TIdBytes TIdTextEncodingBase::GetBytes(const String& AChars, int32_t ACharIndex, int32_t ACharCount) const {
    ValidateTextRange(AChars.size(), ACharIndex, ACharCount);
    if (ACharCount < 1) return TIdBytes();
    std::string_view LRange = TextRange(AChars, ACharIndex, ACharCount);
    TIdBytes LResult;
    if (DirectTextToBytes(LRange, LResult)) return LResult;
    UTF16String LUnits = Utf8ToUtf16(LRange);
    return GetBytes(LUnits.data(), static_cast<int32_t>(LUnits.size()));
}

int32_t TIdTextEncodingBase::GetBytes(const String& AChars, int32_t ACharIndex, int32_t ACharCount, TIdBytes& VBytes,
                                      int32_t AByteIndex) const {
    ValidateTextRange(AChars.size(), ACharIndex, ACharCount);
    if (ACharCount < 1) return 0;
    // There is no direct path here, because the bytes must land inside an existing array and the
    // direct methods replace the whole array they are given. The room check is left to the
    // overload called next.
    UTF16String LUnits = Utf8ToUtf16(TextRange(AChars, ACharIndex, ACharCount));
    return GetBytes(LUnits.data(), static_cast<int32_t>(LUnits.size()), VBytes, AByteIndex);
}

int32_t TIdTextEncodingBase::GetCharCount(const TIdBytes& ABytes) const {
    if (ABytes.empty()) return 0;
    return RawGetCharCount(ABytes.data(), static_cast<int32_t>(ABytes.size()));
}

int32_t TIdTextEncodingBase::GetCharCount(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const {
    // The count test below comes after the range check on purpose: a bad index raises even when no
    // bytes are asked for.
    ValidateBytesRange(ABytes.size(), AByteIndex, AByteCount);
    if (AByteCount < 1) return 0;
    return RawGetCharCount(ABytes.data() + AByteIndex, AByteCount);
}

int32_t TIdTextEncodingBase::GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const {
    if (!ABytes || AByteCount < 1) return 0;
    return RawGetCharCount(ABytes, AByteCount);
}

TIdWideChars TIdTextEncodingBase::GetChars(const TIdBytes& ABytes) const {
    return GetChars(ABytes.data(), static_cast<int32_t>(ABytes.size()));
}

TIdWideChars TIdTextEncodingBase::GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const {
    ValidateBytesRange(ABytes.size(), AByteIndex, AByteCount);
    if (AByteCount < 1) return TIdWideChars();
    return GetChars(ABytes.data() + AByteIndex, AByteCount);
}

int32_t TIdTextEncodingBase::GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount,
                                      TIdWideChars& VChars, int32_t ACharIndex) const {
    ValidateBytesRange(ABytes.size(), AByteIndex, AByteCount);
    return GetChars(ABytes.data() + AByteIndex, AByteCount, VChars, ACharIndex);
}

// The mirror of the byte version: measure, allocate, decode, then trim to what was really written.
// Null or empty input gives an empty array without asking the decoder.
TIdWideChars TIdTextEncodingBase::GetChars(const uint8_t* ABytes, int32_t AByteCount) const {
    if (!ABytes || AByteCount < 1) return TIdWideChars();
    int32_t N = RawGetCharCount(ABytes, AByteCount);
    if (N <= 0) return TIdWideChars();
    TIdWideChars LResult(static_cast<size_t>(N));
    int32_t LWritten = RawGetChars(ABytes, AByteCount, LResult.data(), N);
    LResult.resize(static_cast<size_t>(std::clamp(LWritten, 0, N)));
    return LResult;
}

int32_t TIdTextEncodingBase::GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChars& VChars,
                                      int32_t ACharIndex) const {
    if (!ABytes && AByteCount != 0) RaiseArgument(RSInvalidSourceArray);
    if (AByteCount < 0) RaiseArgument(RSInvalidCharCount, AByteCount);
    const size_t LLen = VChars.size();
    // The index may equal the length here, unlike in the byte version. With 4 characters and index
    // 4 the room is 0, so input that decodes to nothing passes and input that needs one unit
    // raises below.
    if (ACharIndex < 0 || static_cast<size_t>(ACharIndex) > LLen) RaiseArgument(RSInvalidDestinationIndex, ACharIndex);
    // The decoder is not asked about an empty range, so a null source with count 0 comes through
    // as 0 characters.
    const int32_t LNeeded = AByteCount > 0 ? RawGetCharCount(ABytes, AByteCount) : 0;
    if (LNeeded <= 0) return 0;
    if (LLen - static_cast<size_t>(ACharIndex) < static_cast<size_t>(LNeeded)) RaiseArgument(RSInvalidDestinationArray);
    return RawGetChars(ABytes, AByteCount, VChars.data() + ACharIndex, LNeeded);
}

int32_t TIdTextEncodingBase::GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                      int32_t ACharCount) const {
    if (!ABytes || !AChars || AByteCount < 1 || ACharCount < 1) return 0;
    return RawGetChars(ABytes, AByteCount, AChars, ACharCount);
}

String TIdTextEncodingBase::GetString(const TIdBytes& ABytes) const {
    return GetString(ABytes.data(), static_cast<int32_t>(ABytes.size()));
}

String TIdTextEncodingBase::GetString(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const {
    ValidateBytesRange(ABytes.size(), AByteIndex, AByteCount);
    if (AByteCount < 1) return String();
    return GetString(ABytes.data() + AByteIndex, AByteCount);
}

// Tries the cheapest way first: plain ASCII is copied, then the encoding may build the text
// directly, and what is left goes through UTF-16. The three ways must agree on the same input, or
// the result would depend on which one was taken.
String TIdTextEncodingBase::GetString(const uint8_t* ABytes, int32_t AByteCount) const {
    if (!ABytes || AByteCount < 1) return String();
    // FAsciiDecodesAsIs may be set only by an encoding in which bytes below 0x80 mean the ASCII
    // characters. In UTF-16 the bytes 41 00 are one letter, and copying them would leave a stray
    // zero byte in the text.
    if (FAsciiDecodesAsIs && IsAscii(ABytes, static_cast<size_t>(AByteCount)))
        return String(reinterpret_cast<const char*>(ABytes), static_cast<size_t>(AByteCount));
    String LResult;
    if (DirectBytesToText(ABytes, AByteCount, LResult)) return LResult;
    TIdWideChars LUnits = GetChars(ABytes, AByteCount);
    return Utf16ToUtf8(LUnits.data(), LUnits.size());
}

//--- TIdMBCSEncoding -----------------------------------------------------------------

TIdMBCSEncoding::TIdMBCSEncoding() : TIdMBCSEncoding(0, 0, 0) {}

TIdMBCSEncoding::TIdMBCSEncoding(uint32_t ACodePage) : TIdMBCSEncoding(ACodePage, 0, 0) {}

// The other constructors end here. An unknown code page raises, so an object that exists has a
// usable page and character size.
TIdMBCSEncoding::TIdMBCSEncoding(uint32_t ACodePage, uint32_t AWCharToMBFlags, uint32_t AMBToWCharFlags)
    : FMBToWCharFlags(AMBToWCharFlags), FWCharToMBFlags(AWCharToMBFlags) {
    TCodePageInfo LInfo;
    bool LOk = GetCodePageInfo(ACodePage, LInfo);
    // Code page 20127 is US-ASCII, which may not be installed. Pages 1252 and 437 agree with it
    // for the values below 128, so either can stand in.
    if (!LOk && ACodePage == 20127) {
        LOk = GetCodePageInfo(1252, LInfo) || GetCodePageInfo(437, LInfo);
    }
    if (!LOk) throw EIdException(Format(RSInvalidCodePage, {ACodePage}));
    // The page is taken from the lookup and not from the argument, so after the fallback for 20127
    // the later conversions use the page that was found.
    FCodePage = LInfo.CodePage;
    FMaxCharSize = static_cast<int32_t>(LInfo.MaxCharSize);
    // Derived from the size just stored, so the two fields cannot disagree for a code page
    // encoding.
    FIsSingleByte = FMaxCharSize == 1;
}

// An upper bound for sizing buffers, with room for one character more than asked. With at most 2
// bytes per character, 10 characters give 22.
int32_t TIdMBCSEncoding::GetMaxByteCount(int32_t ACharCount) const { return (ACharCount + 1) * FMaxCharSize; }

int32_t TIdMBCSEncoding::GetMaxCharCount(int32_t AByteCount) const { return AByteCount; }

// Gives the byte order mark for the Unicode pages and nothing for the rest. The encoders do not
// write it themselves; a caller who wants it must put it in front.
TIdBytes TIdMBCSEncoding::GetPreamble() const {
    switch (FCodePage) {
        case 1200: return {0xFF, 0xFE};
        case 1201: return {0xFE, 0xFF};
        case 12000: return {0xFF, 0xFE, 0x00, 0x00};
        case 12001: return {0x00, 0x00, 0xFE, 0xFF};
        case 65001: return {0xEF, 0xBB, 0xBF};
        default: return TIdBytes();
    }
}

// A null buffer with size 0 asks the conversion for the length alone. It has to use the same page
// and flags as RawGetBytes, or the measured size would not fit the bytes written later.
int32_t TIdMBCSEncoding::RawGetByteCount(const char16_t* AChars, int32_t ACharCount) const {
    return ClampToInt32(UnicodeToCodePage(FCodePage, FWCharToMBFlags, AChars, static_cast<size_t>(ACharCount),
                                          nullptr, 0));
}

int32_t TIdMBCSEncoding::RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                     int32_t AByteCount) const {
    return ClampToInt32(UnicodeToCodePage(FCodePage, FWCharToMBFlags, AChars, static_cast<size_t>(ACharCount),
                                          ABytes, static_cast<size_t>(AByteCount)));
}

// The same arrangement for decoding: no buffer, so the result is the number of UTF-16 units
// needed. A negative result is turned into 0 by the clamp, which callers treat as nothing to
// decode.
int32_t TIdMBCSEncoding::RawGetCharCount(const uint8_t* ABytes, int32_t AByteCount) const {
    return ClampToInt32(CodePageToUnicode(FCodePage, FMBToWCharFlags, ABytes, static_cast<size_t>(AByteCount),
                                          nullptr, 0));
}

int32_t TIdMBCSEncoding::RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                     int32_t ACharCount) const {
    return ClampToInt32(CodePageToUnicode(FCodePage, FMBToWCharFlags, ABytes, static_cast<size_t>(AByteCount),
                                          AChars, static_cast<size_t>(ACharCount)));
}

//--- TIdUTF7Encoding, TIdUTF8Encoding --------------------------------------------------

TIdUTF7Encoding::TIdUTF7Encoding() : TIdMBCSEncoding(CP_UTF7) {}

// An estimate from above and not an exact size: 10 characters give 32 bytes.
int32_t TIdUTF7Encoding::GetMaxByteCount(int32_t ACharCount) const { return ACharCount * 3 + 2; }

int32_t TIdUTF7Encoding::GetMaxCharCount(int32_t AByteCount) const { return AByteCount; }

// Bytes below 0x80 stand for themselves in UTF-8, which opens the copy shortcut in GetString.
TIdUTF8Encoding::TIdUTF8Encoding() : TIdMBCSEncoding(CP_UTF8) { FAsciiDecodesAsIs = true; }

// One UTF-16 unit takes at most 3 bytes in UTF-8. A surrogate pair takes 4 bytes for 2 units and
// so stays below the 6 allowed for it; the last 3 leave room for one more unit.
int32_t TIdUTF8Encoding::GetMaxByteCount(int32_t ACharCount) const { return ACharCount * 3 + 3; }

int32_t TIdUTF8Encoding::GetMaxCharCount(int32_t AByteCount) const { return AByteCount + 1; }

TIdBytes TIdUTF8Encoding::GetPreamble() const { return {0xEF, 0xBB, 0xBF}; }

// Valid UTF-8 text is already its own encoding.
int32_t TIdUTF8Encoding::DirectTextByteCount(std::string_view AText) const {
    // The value -1 sends the caller to the slower conversion through UTF-16, where malformed
    // sequences are dealt with. It must not be read as a length.
    return IsValidUtf8(AText) ? ClampToInt32(static_cast<int64_t>(AText.size())) : -1;
}

bool TIdUTF8Encoding::DirectTextToBytes(std::string_view AText, TIdBytes& VBytes) const {
    // The test comes before the assignment, so VBytes keeps its content when the text is refused
    // and the caller falls back.
    if (!IsValidUtf8(AText)) return false;
    VBytes.assign(AText.begin(), AText.end());
    return true;
}

bool TIdUTF8Encoding::DirectBytesToText(const uint8_t* ABytes, int32_t ACount, String& VText) const {
    std::string_view LView(reinterpret_cast<const char*>(ABytes), static_cast<size_t>(ACount));
    // GetString has already taken out pure ASCII, so what arrives from there holds at least one
    // byte from 0x80 up. Valid input is copied; the rest is decoded by the code page conversion.
    if (!IsValidUtf8(LView)) return false;
    VText.assign(LView);
    return true;
}

//--- TIdUTF16LittleEndianEncoding, TIdUTF16BigEndianEncoding ------------------------------

TIdUTF16LittleEndianEncoding::TIdUTF16LittleEndianEncoding() {
    FIsSingleByte = false;
    // A character outside the basic plane is a surrogate pair of two 2-byte units, hence 4.
    FMaxCharSize = 4;
}

int32_t TIdUTF16LittleEndianEncoding::GetMaxByteCount(int32_t ACharCount) const { return ACharCount * 2 + 2; }

int32_t TIdUTF16LittleEndianEncoding::GetMaxCharCount(int32_t AByteCount) const {
    // An odd byte at the end counts as one more character and another is added as reserve: 7 bytes
    // give 3 + 1 + 1 = 5. RawGetCharCount counts whole units and gives 3 for the same input.
    return AByteCount / 2 + AByteCount % 2 + 1;
}

TIdBytes TIdUTF16LittleEndianEncoding::GetPreamble() const { return {0xFF, 0xFE}; }

int32_t TIdUTF16LittleEndianEncoding::RawGetByteCount(const char16_t*, int32_t ACharCount) const {
    // The size follows from the unit count alone, so the characters are not read. Surrogate halves
    // count as units of their own.
    return ACharCount * 2;
}

int32_t TIdUTF16LittleEndianEncoding::RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                                  int32_t AByteCount) const {
    // Half of an odd buffer size is rounded down, so no unit is ever written in part: 5 bytes of
    // room take 2 units and the fifth byte stays as it was.
    const int32_t N = std::min(ACharCount, AByteCount / 2);
    for (int32_t I = 0; I < N; ++I) {
        // Low byte first: 0x20AC becomes AC 20. Splitting the unit by value keeps this order
        // whatever the byte order of the machine. Surrogates are passed through without checking
        // that they form pairs.
        ABytes[2 * I] = static_cast<uint8_t>(AChars[I] & 0xFF);
        ABytes[2 * I + 1] = static_cast<uint8_t>(AChars[I] >> 8);
    }
    return N * 2;
}

int32_t TIdUTF16LittleEndianEncoding::RawGetCharCount(const uint8_t*, int32_t AByteCount) const {
    // A single byte left at the end is not counted and RawGetChars does not read it either.
    return AByteCount / 2;
}

int32_t TIdUTF16LittleEndianEncoding::RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                                  int32_t ACharCount) const {
    const int32_t N = std::min(AByteCount / 2, ACharCount);
    for (int32_t I = 0; I < N; ++I) {
        // The high byte is widened to int before the shift, so none of its bits are lost. AC 20
        // gives 0x20AC again.
        AChars[I] = static_cast<char16_t>(ABytes[2 * I] | (ABytes[2 * I + 1] << 8));
    }
    return N;
}

TIdBytes TIdUTF16BigEndianEncoding::GetPreamble() const { return {0xFE, 0xFF}; }

int32_t TIdUTF16BigEndianEncoding::RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                               int32_t AByteCount) const {
    const int32_t N = std::min(ACharCount, AByteCount / 2);
    for (int32_t I = 0; I < N; ++I) {
        // High byte first, so 0x20AC becomes 20 AC. This order must match the one read back in
        // RawGetChars and the preamble FE FF.
        ABytes[2 * I] = static_cast<uint8_t>(AChars[I] >> 8);
        ABytes[2 * I + 1] = static_cast<uint8_t>(AChars[I] & 0xFF);
    }
    return N * 2;
}

int32_t TIdUTF16BigEndianEncoding::RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                               int32_t ACharCount) const {
    const int32_t N = std::min(AByteCount / 2, ACharCount);
    for (int32_t I = 0; I < N; ++I) {
        // The reverse of the writing order above; 20 AC gives 0x20AC. The limit N covers whole
        // units in the source and free places in the target.
        AChars[I] = static_cast<char16_t>((ABytes[2 * I] << 8) | ABytes[2 * I + 1]);
    }
    return N;
}

//--- TIdASCIIEncoding, TId8BitEncoding --------------------------------------------------

TIdASCIIEncoding::TIdASCIIEncoding() {
    FIsSingleByte = true;
    FAsciiDecodesAsIs = true;
    FMaxCharSize = 1;
}

// One unit gives one byte, even when it has to be replaced by a question mark, so the count needs
// no look at the text.
int32_t TIdASCIIEncoding::RawGetByteCount(const char16_t*, int32_t ACharCount) const { return ACharCount; }

int32_t TIdASCIIEncoding::RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                      int32_t AByteCount) const {
    const int32_t N = std::min(ACharCount, AByteCount);
    // Replacement works by unit and not by character: a letter such as 0xE9 becomes one question
    // mark, a character stored as a surrogate pair becomes two.
    for (int32_t I = 0; I < N; ++I) ABytes[I] = AChars[I] < 0x80 ? static_cast<uint8_t>(AChars[I]) : '?';
    return N;
}

int32_t TIdASCIIEncoding::RawGetCharCount(const uint8_t*, int32_t AByteCount) const { return AByteCount; }

int32_t TIdASCIIEncoding::RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                      int32_t ACharCount) const {
    const int32_t N = std::min(AByteCount, ACharCount);
    // Each byte gives exactly one unit, which keeps RawGetCharCount right. A byte from 0x80 up
    // cannot be turned back into its old value afterwards.
    for (int32_t I = 0; I < N; ++I) AChars[I] = ABytes[I] < 0x80 ? static_cast<char16_t>(ABytes[I]) : KReplacementChar;
    return N;
}

int32_t TIdASCIIEncoding::DirectTextByteCount(std::string_view AText) const {
    // Text with a byte from 0x80 up is sent through UTF-16, because a UTF-8 sequence of several
    // bytes must count as one or two question marks and not as its number of bytes.
    return IsAscii(reinterpret_cast<const uint8_t*>(AText.data()), AText.size())
               ? ClampToInt32(static_cast<int64_t>(AText.size()))
               : -1;
}

bool TIdASCIIEncoding::DirectTextToBytes(std::string_view AText, TIdBytes& VBytes) const {
    if (!IsAscii(reinterpret_cast<const uint8_t*>(AText.data()), AText.size())) return false;
    VBytes.assign(AText.begin(), AText.end());
    return true;
}

bool TIdASCIIEncoding::DirectBytesToText(const uint8_t* ABytes, int32_t ACount, String& VText) const {
    // Refusing the input here leads GetString to GetChars, where the high bytes are replaced one
    // by one.
    if (!IsAscii(ABytes, static_cast<size_t>(ACount))) return false;
    VText.assign(reinterpret_cast<const char*>(ABytes), static_cast<size_t>(ACount));
    return true;
}

TId8BitEncoding::TId8BitEncoding() {
    FIsSingleByte = true;
    // Values below 0x80 are the same byte in the source and in UTF-8, so pure ASCII can be copied.
    // Higher bytes need the widening done in DirectBytesToText.
    FAsciiDecodesAsIs = true;
    FMaxCharSize = 1;
}

int32_t TId8BitEncoding::RawGetByteCount(const char16_t*, int32_t ACharCount) const { return ACharCount; }

int32_t TId8BitEncoding::RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                     int32_t AByteCount) const {
    const int32_t N = std::min(ACharCount, AByteCount);
    // Byte values and the first 256 code points are paired one to one, so bytes decoded by this
    // class encode back to the same bytes. Units from 0x100 up have no byte and become a question
    // mark.
    for (int32_t I = 0; I < N; ++I) ABytes[I] = AChars[I] < 0x100 ? static_cast<uint8_t>(AChars[I]) : '?';
    return N;
}

int32_t TId8BitEncoding::RawGetCharCount(const uint8_t*, int32_t AByteCount) const { return AByteCount; }

int32_t TId8BitEncoding::RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                     int32_t ACharCount) const {
    const int32_t N = std::min(AByteCount, ACharCount);
    // No value needs replacing, as each byte is its own code point.
    for (int32_t I = 0; I < N; ++I) AChars[I] = ABytes[I];
    return N;
}

// Bytes from 0x80 up become two UTF-8 bytes; runs of ASCII are copied as
// they are.
bool TId8BitEncoding::DirectBytesToText(const uint8_t* ABytes, int32_t ACount, String& VText) const {
    const size_t N = static_cast<size_t>(ACount);
    size_t I = AsciiPrefixLength(ABytes, N);
    size_t LHigh = 0;
    // The top bit is 1 exactly for the bytes that grow to two, so the sum is the number of extra
    // bytes. The bytes 41 E9 42 give 3 + 1 = 4, and the text is sized once and filled without
    // further checks.
    for (size_t J = I; J < N; ++J) LHigh += ABytes[J] >> 7;
    VText.resize(N + LHigh);
    char* LOut = VText.data();
    std::memcpy(LOut, ABytes, I);
    LOut += I;
    while (I < N) {
        const uint8_t B = ABytes[I];
        // The lead byte carries the top two bits and the second byte the low six. For E9 that is
        // C0 + 3 = C3 and 80 + 29 hexadecimal = A9.
        if (B >= 0x80) {
            *LOut++ = static_cast<char>(0xC0 | (B >> 6));
            *LOut++ = static_cast<char>(0x80 | (B & 0x3F));
            ++I;
            continue;
        }
        const size_t LRun = AsciiPrefixLength(ABytes + I, N - I);
        std::memcpy(LOut, ABytes + I, LRun);
        LOut += LRun;
        I += LRun;
    }
    return true;
}

//--- Shared encodings ------------------------------------------------------------------

namespace {

// Read and written without ordering, because the value stands alone and no other data is published
// through it. It starts as ASCII.
std::atomic<TIdTextEncodingType> GIdDefaultTextEncoding{encASCII};

// One slot per shared kind (1 to 7), released at process end; an instance
// lives on while anyone still holds it.
TIdIntfSlot<IIdTextEncoding>& SharedSlot(TIdTextEncodingType AType) {
    // A local static is built on first use under the guarantee of the language, so encodings can
    // be asked for while other globals are still being set up. The mask below keeps the index
    // inside the 8 slots.
    static TIdIntfSlot<IIdTextEncoding> LSlots[8];
    return LSlots[AType & 7];
}

// T must belong to AType, since the slot is chosen by AType alone: whichever class is stored first
// is handed to all later callers of that slot.
template <class T>
IIdTextEncodingPtr SharedEncoding(TIdTextEncodingType AType) {
    TIdIntfSlot<IIdTextEncoding>& LSlot = SharedSlot(AType);
    IIdTextEncodingPtr LCurrent = LSlot.Load();
    if (LCurrent) return LCurrent;
    IIdTextEncodingPtr LNew = std::make_shared<T>();
    // The exchange stores LNew only if the slot is still empty and gives back what was there
    // before. A null result therefore means that our instance is now the shared one.
    IIdTextEncodingPtr LPrevious = AtomicCompareExchangeIntf(LSlot, LNew, IIdTextEncodingPtr());
    // Another thread may have got there first: its instance wins and ours
    // goes away with LNew.
    return LPrevious ? LPrevious : LNew;
}

}  // namespace

TIdTextEncodingType IdDefaultTextEncodingType() { return GIdDefaultTextEncoding.load(std::memory_order_relaxed); }

void SetIdDefaultTextEncodingType(TIdTextEncodingType AType) {
    // The change applies to later lookups of the default. Encodings that callers already hold stay
    // as they are.
    GIdDefaultTextEncoding.store(AType, std::memory_order_relaxed);
}

IIdTextEncodingPtr IdTextEncodingOfType(TIdTextEncodingType AType) {
    if (AType == encDefault) {
        AType = IdDefaultTextEncodingType();
        // The setting itself may have been stored as encDefault, which names no encoding. Without
        // this line the switch would send it to the system code page instead of ASCII.
        if (AType == encDefault) AType = encASCII;
    }
    switch (AType) {
        case enc8Bit: return IdTextEncoding8Bit();
        case encASCII: return IdTextEncodingASCII();
        case encUTF16BE: return IdTextEncodingUTF16BE();
        case encUTF16LE: return IdTextEncodingUTF16LE();
        case encUTF7: return IdTextEncodingUTF7();
        case encUTF8: return IdTextEncodingUTF8();
        default: return IdTextEncodingOSDefault();
    }
}

IIdTextEncodingPtr IdTextEncodingOSDefault() { return SharedEncoding<TIdMBCSEncoding>(encOSDefault); }
IIdTextEncodingPtr IdTextEncoding8Bit() { return SharedEncoding<TId8BitEncoding>(enc8Bit); }
IIdTextEncodingPtr IdTextEncodingASCII() { return SharedEncoding<TIdASCIIEncoding>(encASCII); }
IIdTextEncodingPtr IdTextEncodingUTF16BE() { return SharedEncoding<TIdUTF16BigEndianEncoding>(encUTF16BE); }
IIdTextEncodingPtr IdTextEncodingUTF16LE() { return SharedEncoding<TIdUTF16LittleEndianEncoding>(encUTF16LE); }
IIdTextEncodingPtr IdTextEncodingUTF7() { return SharedEncoding<TIdUTF7Encoding>(encUTF7); }
IIdTextEncodingPtr IdTextEncodingUTF8() { return SharedEncoding<TIdUTF8Encoding>(encUTF8); }

// Pages with a class of their own share one instance, so asking for 20127 does not reach the
// fallback in the code page class. Other pages get a new object on every call, and the constructor
// raises when the page is unknown.
IIdTextEncodingPtr IdTextEncodingOfCodePage(uint16_t ACodePage) {
    switch (ACodePage) {
        case 1200: return IdTextEncodingUTF16LE();
        case 1201: return IdTextEncodingUTF16BE();
        case 20127: return IdTextEncodingASCII();
        case 65000: return IdTextEncodingUTF7();
        case 65001: return IdTextEncodingUTF8();
        default: return std::make_shared<TIdMBCSEncoding>(ACodePage);
    }
}

// A pointer that is already set is kept, so a caller's own choice wins over AType.
void EnsureTextEncoding(IIdTextEncodingPtr& VEncoding, TIdTextEncodingType AType) {
    if (!VEncoding) VEncoding = IdTextEncodingOfType(AType);
}

// The first encoding that is set wins, in the order of the arguments; AType is looked up only when
// both are null.
IIdTextEncodingPtr EncodingOrDefault(const IIdTextEncodingPtr& AFirst, const IIdTextEncodingPtr& ASecond,
                                     TIdTextEncodingType AType) {
    if (AFirst) return AFirst;
    if (ASecond) return ASecond;
    return IdTextEncodingOfType(AType);
}

//--- Range helpers ---------------------------------------------------------------------

int32_t BytesRangeLength(const TIdBytes& AValue, int32_t ALength, int32_t AIndex) {
    QZV_ASSERT(AIndex >= 0);
    // Calculated in 64 bits and held at 0, so a start beyond the end gives an empty range and no
    // error. With 10 bytes and index 7, a length of 5 is cut to 3, a negative length gives 3, and
    // index 12 gives 0.
    int64_t LAvailable = std::max<int64_t>(static_cast<int64_t>(AValue.size()) - AIndex, 0);
    if (ALength >= 0 && ALength < LAvailable) return ALength;
    return static_cast<int32_t>(LAvailable);
}

int32_t TextRangeLength(const String& AStr, int32_t ALength, int32_t AIndex) {
    QZV_ASSERT(AIndex >= 1);
    // One more than in the byte version because positions start at 1: with 10 bytes and index 7
    // the bytes 7 to 10 remain, which are 4.
    int64_t LAvailable = std::max<int64_t>(static_cast<int64_t>(AStr.size()) - AIndex + 1, 0);
    if (ALength >= 0 && ALength < LAvailable) return ALength;
    return static_cast<int32_t>(LAvailable);
}

//--- Building byte arrays ----------------------------------------------------------------

namespace {
// Copies the value as it lies in memory, without changing the byte order. On a little-endian
// machine 0x1234 becomes 34 12; a caller who needs network order must swap first.
template <class T>
TIdBytes ValueToIdBytes(T AValue) {
    TIdBytes LResult(sizeof(T));
    std::memcpy(LResult.data(), &AValue, sizeof(T));
    return LResult;
}

template <class T>
void PutValue(T AValue, TIdBytes& VBytes, int32_t AIndex) {
    // The whole value has to fit, since the array is not enlarged. With 8 bytes, a 4-byte value
    // may start at index 4 at the latest.
    QZV_ASSERT(AIndex >= 0 && static_cast<size_t>(AIndex) + sizeof(T) <= VBytes.size());
    std::memcpy(VBytes.data() + AIndex, &AValue, sizeof(T));
}

template <class T>
T GetValue(const TIdBytes& AValue, int32_t AIndex) {
    QZV_ASSERT(AIndex >= 0 && static_cast<size_t>(AIndex) + sizeof(T) <= AValue.size());
    T LResult;
    // Copying instead of casting the pointer lets the value start at an odd offset. T must be a
    // plain type that may be filled bytewise.
    std::memcpy(&LResult, AValue.data() + AIndex, sizeof(T));
    return LResult;
}
}  // namespace

TIdBytes SingleByteToIdBytes(uint8_t AValue) { return TIdBytes{AValue}; }
TIdBytes WordToIdBytes(uint16_t AValue) { return ValueToIdBytes(AValue); }
TIdBytes CardinalToIdBytes(uint32_t AValue) { return ValueToIdBytes(AValue); }
TIdBytes Int64ToIdBytes(uint64_t AValue) { return ValueToIdBytes(AValue); }

TIdBytes MemoryToIdBytes(const void* AValue, int32_t ASize) {
    // A null pointer gives an empty array even with a positive size. For a valid pointer the
    // caller vouches for ASize readable bytes.
    if (ASize <= 0 || !AValue) return TIdBytes();
    const uint8_t* P = static_cast<const uint8_t*>(AValue);
    return TIdBytes(P, P + ASize);
}

// A negative ASize copies up to the end, and a size that is too large is cut to what is there, so
// the result can be shorter than asked.
TIdBytes CopyIdBytesRange(const TIdBytes& AValue, int32_t ASize, int32_t AIndex) {
    QZV_ASSERT(AIndex >= 0);
    int32_t N = BytesRangeLength(AValue, ASize, AIndex);
    if (N <= 0) return TIdBytes();
    return TIdBytes(AValue.begin() + AIndex, AValue.begin() + AIndex + N);
}

TIdBytes TextToIdBytes(const String& AValue, const IIdTextEncodingPtr& AByteEncoding) {
    // Stays empty unless the default encoding is needed; then it holds that encoding until
    // GetBytes has returned.
    IIdTextEncodingPtr LHolder;
    return EncodingOr(AByteEncoding, LHolder)->GetBytes(AValue);
}

TIdBytes TextRangeToIdBytes(const String& AValue, int32_t ALength, int32_t AIndex,
                            const IIdTextEncodingPtr& AByteEncoding) {
    QZV_ASSERT(AIndex >= 1);
    // Cutting the length first means that the range check inside GetBytes does not raise for a
    // count that is too large. The length counts bytes of the UTF-8 text.
    int32_t N = TextRangeLength(AValue, ALength, AIndex);
    if (N < 1) return TIdBytes();
    IIdTextEncodingPtr LHolder;
    return EncodingOr(AByteEncoding, LHolder)->GetBytes(AValue, AIndex, N);
}

// Takes a single UTF-16 unit, so a character above 0xFFFF, which needs two, cannot be given here.
TIdBytes CharToIdBytes(char16_t AValue, const IIdTextEncodingPtr& AByteEncoding) {
    IIdTextEncodingPtr LHolder;
    return EncodingOr(AByteEncoding, LHolder)->GetBytes(&AValue, 1);
}

//--- Writing into and reading from byte arrays ----------------------------------------------

void CopyIdBytes(const TIdBytes& ASource, int32_t ASourceIndex, TIdBytes& VDest, int32_t ADestIndex, int32_t ALength) {
    // Leaving before the assertions lets a caller copy nothing with indexes that would otherwise
    // be refused.
    if (ALength <= 0) return;
    QZV_ASSERT(ASourceIndex >= 0 && static_cast<size_t>(ASourceIndex) + static_cast<size_t>(ALength) <= ASource.size());
    // Writing past the end of a vector would corrupt memory; the caller must
    // have sized the destination.
    QZV_ASSERT(ADestIndex >= 0 && static_cast<size_t>(ADestIndex) + static_cast<size_t>(ALength) <= VDest.size());
    // Source and destination may be the same array with overlapping ranges, as when bytes are
    // moved up to make room. A plain memcpy would not allow that.
    std::memmove(VDest.data() + ADestIndex, ASource.data() + ASourceIndex, static_cast<size_t>(ALength));
}

void AppendIdBytes(TIdBytes& VBytes, const TIdBytes& AToAdd, int32_t AIndex, int32_t ALength) {
    QZV_ASSERT(AIndex >= 0);
    int32_t N = BytesRangeLength(AToAdd, ALength, AIndex);
    if (N <= 0) return;
    // Inserting a vector's own elements into itself is not allowed, as growing may move the
    // storage the iterators point to. The range is copied out first.
    if (&VBytes == &AToAdd) {
        TIdBytes LCopy(AToAdd.begin() + AIndex, AToAdd.begin() + AIndex + N);
        VBytes.insert(VBytes.end(), LCopy.begin(), LCopy.end());
        return;
    }
    VBytes.insert(VBytes.end(), AToAdd.begin() + AIndex, AToAdd.begin() + AIndex + N);
}

void AppendOneByte(TIdBytes& VBytes, uint8_t AByte) { VBytes.push_back(AByte); }

void AppendTextBytes(TIdBytes& VBytes, const String& AText, int32_t ALength, const IIdTextEncodingPtr& AByteEncoding) {
    int32_t N = TextRangeLength(AText, ALength, 1);
    if (N <= 0) return;
    IIdTextEncodingPtr LHolder;
    // ALength limits the source text, not the bytes added: 3 letters add 6 bytes in UTF-16. A
    // limit that splits a character hands the encoder an incomplete sequence.
    TIdBytes LBytes = EncodingOr(AByteEncoding, LHolder)->GetBytes(AText, 1, N);
    VBytes.insert(VBytes.end(), LBytes.begin(), LBytes.end());
}

// The bytes behind the gap move down. A negative count removes everything from AIndex on, and a
// start beyond the end removes nothing.
void RemoveIdBytes(TIdBytes& VBytes, int32_t ACount, int32_t AIndex) {
    QZV_ASSERT(AIndex >= 0);
    int32_t N = BytesRangeLength(VBytes, ACount, AIndex);
    if (N < 1) return;
    VBytes.erase(VBytes.begin() + AIndex, VBytes.begin() + AIndex + N);
}

void FillByteArray(TIdBytes& VBytes, int32_t ACount, uint8_t AValue) {
    if (ACount <= 0) return;
    // Fills from the front and leaves the bytes after ACount alone. The array must already be long
    // enough.
    QZV_ASSERT(static_cast<size_t>(ACount) <= VBytes.size());
    std::fill_n(VBytes.begin(), ACount, AValue);
}

void PutWordIntoBytes(uint16_t AValue, TIdBytes& VBytes, int32_t AIndex) { PutValue(AValue, VBytes, AIndex); }
void PutCardinalIntoBytes(uint32_t AValue, TIdBytes& VBytes, int32_t AIndex) { PutValue(AValue, VBytes, AIndex); }
void PutInt64IntoBytes(uint64_t AValue, TIdBytes& VBytes, int32_t AIndex) { PutValue(AValue, VBytes, AIndex); }
// The groups are copied as they are stored, in the byte order of the machine. IdBytesToIPv6Address
// reads them back in the same way.
void PutIPv6AddressIntoBytes(const TIdIPv6Address& AValue, TIdBytes& VBytes, int32_t AIndex) {
    PutValue(AValue, VBytes, AIndex);
}

uint16_t IdBytesToWord(const TIdBytes& AValue, int32_t AIndex) { return GetValue<uint16_t>(AValue, AIndex); }
uint32_t IdBytesToCardinal(const TIdBytes& AValue, int32_t AIndex) { return GetValue<uint32_t>(AValue, AIndex); }
uint64_t IdBytesToInt64(const TIdBytes& AValue, int32_t AIndex) { return GetValue<uint64_t>(AValue, AIndex); }

String IdBytesToIPv4Text(const TIdBytes& AValue, int32_t AIndex) {
    QZV_ASSERT(AIndex >= 0 && static_cast<size_t>(AIndex) + 4 <= AValue.size());
    String LResult;
    // The byte at AIndex becomes the leftmost part, so the four bytes are taken to be in network
    // order: 01 02 00 03 gives 1.2.0.3.
    for (int32_t I = 0; I < 4; ++I) {
        if (I > 0) LResult.push_back('.');
        LResult += IntToStr(AValue[static_cast<size_t>(AIndex + I)]);
    }
    return LResult;
}

void IdBytesToIPv6Address(const TIdBytes& AValue, TIdIPv6Address& VAddress, int32_t AIndex) {
    VAddress = GetValue<TIdIPv6Address>(AValue, AIndex);
}

void IdBytesToMemory(const TIdBytes& AValue, void* ADest, int32_t ACount) {
    // A negative count stands for the whole array. ADest carries no size of its own, so the caller
    // must know that the bytes fit.
    if (ACount < 0) ACount = static_cast<int32_t>(AValue.size());
    if (ACount == 0) return;
    QZV_ASSERT(static_cast<size_t>(ACount) <= AValue.size());
    std::memcpy(ADest, AValue.data(), static_cast<size_t>(ACount));
}

String IdBytesToText(const TIdBytes& AValue, const IIdTextEncodingPtr& AByteEncoding) {
    if (AValue.empty()) return String();
    IIdTextEncodingPtr LHolder;
    // A null encoding falls back to the default. Bytes that the encoding cannot read are replaced
    // or converted as its decoder decides, so text made here need not give the same bytes again.
    return EncodingOr(AByteEncoding, LHolder)->GetString(AValue);
}

String IdBytesToText(const TIdBytes& AValue, int32_t AStartIndex, int32_t ALength,
                     const IIdTextEncodingPtr& AByteEncoding) {
    QZV_ASSERT(AStartIndex >= 0);
    int32_t N = BytesRangeLength(AValue, ALength, AStartIndex);
    if (N <= 0) return String();
    IIdTextEncodingPtr LHolder;
    // GetString takes the pointer and the cut length, which avoids copying the range into an array
    // of its own.
    return EncodingOr(AByteEncoding, LHolder)->GetString(AValue.data() + AStartIndex, N);
}

// Keeps every byte distinct, since the 8-bit encoding has a character for each value. The result
// is still UTF-8 text, so bytes from 0x80 up take two places in it; to get the bytes back, encode
// it with the 8-bit encoding.
String IdBytesToRawText(const TIdBytes& AValue) { return IdBytesToText(AValue, IdTextEncoding8Bit()); }

String IdBytesToRawText(const TIdBytes& AValue, int32_t AStartIndex, int32_t ALength) {
    return IdBytesToText(AValue, AStartIndex, ALength, IdTextEncoding8Bit());
}

int32_t FindByte(uint8_t AByte, const TIdBytes& ABytes, int32_t AStartIndex) {
    QZV_ASSERT(AStartIndex >= 0);
    if (static_cast<size_t>(AStartIndex) >= ABytes.size()) return -1;
    const void* P = std::memchr(ABytes.data() + AStartIndex, AByte, ABytes.size() - static_cast<size_t>(AStartIndex));
    // The result counts from the start of the array and not from AStartIndex, so a search can be
    // continued at the result plus 1.
    return P ? static_cast<int32_t>(static_cast<const uint8_t*>(P) - ABytes.data()) : -1;
}

bool ByteInSetAt(const TIdBytes& ABytes, int32_t AIndex, const TIdBytes& ASet) {
    // A negative index is an error of the caller and raises, while an index past the end means
    // that no byte is there and gives false.
    if (AIndex < 0) throw EIdException(RSInvalidIndex);
    if (static_cast<size_t>(AIndex) >= ABytes.size()) return false;
    return std::find(ASet.begin(), ASet.end(), ABytes[static_cast<size_t>(AIndex)]) != ASet.end();
}

//--- Hex and numbers ---------------------------------------------------------------------

String ByteToHexText(uint8_t AByte) {
    // The high half comes first, so 0xAF gives "AF" and small values keep their leading zero.
    char LBuf[2] = {KHexDigits[AByte >> 4], KHexDigits[AByte & 0xF]};
    return String(LBuf, 2);
}

String BytesToHexText(const TIdBytes& ABytes, int32_t ACount, int32_t AIndex) {
    int32_t N = BytesRangeLength(ABytes, ACount, AIndex);
    // The text gets its full size at once, two digits for each byte, and both digits of a pair are
    // then overwritten in place.
    String LResult(static_cast<size_t>(std::max(N, 0)) * 2, '0');
    for (int32_t I = 0; I < N; ++I) {
        uint8_t B = ABytes[static_cast<size_t>(AIndex + I)];
        LResult[static_cast<size_t>(2 * I)] = KHexDigits[B >> 4];
        LResult[static_cast<size_t>(2 * I + 1)] = KHexDigits[B & 0xF];
    }
    return LResult;
}

bool CharIsDigit(char AChar) { return AChar >= '0' && AChar <= '9'; }

bool CharIsHexDigit(char AChar) {
    return CharIsDigit(AChar) || (AChar >= 'A' && AChar <= 'F') || (AChar >= 'a' && AChar <= 'f');
}

bool TextRangeIsDigits(const String& AText, int32_t ALength, int32_t AIndex) {
    int32_t N = TextRangeLength(AText, ALength, AIndex);
    // An empty range is not a number, so it fails; without this test the loop would let it pass.
    if (N <= 0) return false;
    for (int32_t I = 0; I < N; ++I) {
        if (!CharIsDigit(AText[static_cast<size_t>(AIndex - 1 + I)])) return false;
    }
    return true;
}

// This accepts whatever the integer parser accepts, which can be more than digits, a sign for
// example. Code that wants digits alone has to test for them, as IPv4TextToValue does.
bool TextIsInteger(const String& AText) {
    int64_t LValue;
    return TryStrToInt64(AText, LValue);
}

int64_t OctalTextToInt64(const String& AText) {
    uint64_t LValue = 0;
    // Each step moves the value up by one octal digit: "017" gives 0, then 1, then 8 + 7 = 15. A
    // character that is no digit counts as 0, and overlong input wraps modulo 2^64, so callers
    // check text and range themselves.
    for (char C : AText) LValue = LValue * 8 + (CharIsDigit(C) ? static_cast<uint64_t>(C - '0') : 0);
    return static_cast<int64_t>(LValue);
}

// Blanks around the number are dropped before parsing. The two versions without a default leave
// bad text to the parser, the two with Def return ADefault for it.
int32_t TrimmedStrToInt(const String& AText) { return StrToInt(Trim(AText)); }
int64_t TrimmedStrToInt64(const String& AText) { return StrToInt64(Trim(AText)); }
int32_t TrimmedStrToIntDef(const String& AText, int32_t ADefault) { return StrToIntDef(Trim(AText), ADefault); }
int64_t TrimmedStrToInt64Def(const String& AText, int64_t ADefault) { return StrToInt64Def(Trim(AText), ADefault); }

int32_t SmallerInt(int32_t A, int32_t B) { return A < B ? A : B; }
int32_t LargerInt(int32_t A, int32_t B) { return A > B ? A : B; }
int64_t SmallerInt64(int64_t A, int64_t B) { return A < B ? A : B; }
int32_t ChooseInt(bool AFlag, int32_t AIfTrue, int32_t AIfFalse) { return AFlag ? AIfTrue : AIfFalse; }
String ChooseText(bool AFlag, const String& AIfTrue, const String& AIfFalse) { return AFlag ? AIfTrue : AIfFalse; }

//--- Text search, split and compare -----------------------------------------------------------

// One substring search serves every code page: the text is UTF-8, where a
// match always starts on a character boundary.
int32_t TextPos(const String& ASubText, const String& AText) { return Pos(ASubText, AText); }

// The result counts from the start of AText and is 0 when nothing is found. An empty search text
// is never found here, so a caller that steps on by its length cannot get stuck.
int32_t FindTextFrom(const String& ASubText, const String& AText, int32_t AStart) {
    if (ASubText.empty() || AText.empty()) return 0;
    if (AStart < 1) AStart = 1;
    return PosEx(ASubText, AText, AStart);
}

namespace {
String SplitAt(String& VInput, int32_t APos, size_t ADelimiterLength, bool ADelete) {
    // Position 0 means that the delimiter is missing, and the whole text is the piece. With
    // ADelete the input is then empty, which lets a loop over the pieces come to an end.
    if (APos == 0) {
        String LResult = VInput;
        if (ADelete) VInput.clear();
        return LResult;
    }
    String LResult = VInput.substr(0, static_cast<size_t>(APos - 1));
    // Removes the piece together with the delimiter: for "a=b" with position 2 and delimiter
    // length 1, two characters go and "b" remains.
    if (ADelete) VInput.erase(0, static_cast<size_t>(APos - 1) + ADelimiterLength);
    return LResult;
}
}  // namespace

String SplitOffText(String& VInput, const String& ADelimiter, bool ADelete, bool ACaseSensitive) {
    if (!ACaseSensitive) return SplitOffTextNoCase(VInput, ADelimiter, ADelete);
    return SplitAt(VInput, TextPos(ADelimiter, VInput), ADelimiter.size(), ADelete);
}

// The upper-case copies serve to find the position only. Both the piece and the rest are cut from
// the input itself and keep their case.
String SplitOffTextNoCase(String& VInput, const String& ADelimiter, bool ADelete) {
    // ASCII upper case keeps byte offsets equal between the two texts.
    int32_t LPos = (ADelimiter.size() == 1 && ADelimiter[0] == '\0') ? TextPos(ADelimiter, VInput)
                                                                     : TextPos(UpperCase(ADelimiter), UpperCase(VInput));
    return SplitAt(VInput, LPos, ADelimiter.size(), ADelete);
}

int32_t FindTextInArray(const String& AText, const std::vector<String>& AArray, bool ACaseSensitive) {
    for (size_t I = 0; I < AArray.size(); ++I) {
        // The search goes from the front, so with duplicates the lowest index is returned.
        if (ACaseSensitive ? AArray[I] == AText : SameTextNoCase(AArray[I], AText)) return static_cast<int32_t>(I);
    }
    return -1;
}

int32_t FindSmallIntInArray(int16_t AValue, const std::vector<int16_t>& AArray) {
    auto LIt = std::find(AArray.begin(), AArray.end(), AValue);
    return LIt == AArray.end() ? -1 : static_cast<int32_t>(LIt - AArray.begin());
}

String ReplaceOccurrences(const String& AText, const String& AOld, const String& ANew) {
    if (AOld.empty() || AText.empty()) return AText;
    // With equal lengths nothing has to be moved, so the text can be changed in place.
    if (AOld.size() == ANew.size()) {
        String LResult = AText;
        size_t P = LResult.find(AOld);
        while (P != String::npos) {
            LResult.replace(P, AOld.size(), ANew);
            // The search goes on behind the text just put in, so replaced text is not examined
            // again: "aaa" with "aa" changed to "bb" gives "bba". It also keeps the loop finite
            // when ANew contains AOld.
            P = LResult.find(AOld, P + AOld.size());
        }
        return LResult;
    }
    return StringReplace(AText, AOld, ANew, TReplaceFlags{rfReplaceAll});
}

String ReplaceAllPairs(const String& AText, const std::vector<String>& AOlds, const std::vector<String>& ANews) {
    QZV_ASSERT(AOlds.size() == ANews.size());
    String LResult = AText;
    // The pairs are applied one after the other to the same text, so their order matters. With a
    // to b and then b to c, an "a" ends up as "c".
    for (size_t I = 0; I < AOlds.size(); ++I) LResult = ReplaceOccurrences(LResult, AOlds[I], ANews[I]);
    return LResult;
}

String ReplaceFirstOccurrence(const String& AText, const String& AOld, const String& ANew) {
    return StringReplace(AText, AOld, ANew, TReplaceFlags{});
}

bool SameTextNoCase(const String& A, const String& B) { return AnsiSameText(A, B); }

bool TextStartsWithNoCase(const String& AText, const String& APrefix) {
    if (APrefix.empty()) return true;
    // The length is compared in UTF-16 units because the two cases of a letter can differ in UTF-8
    // size: U+023A takes 2 bytes and its lower case U+2C65 takes 3, yet both are one unit. Cutting
    // by bytes could split a character.
    UTF16String LText = Utf8ToUtf16(AText);
    UTF16String LPrefix = Utf8ToUtf16(APrefix);
    if (LText.size() < LPrefix.size()) return false;
    return AnsiSameText(Utf16ToUtf8(LText.data(), LPrefix.size()), APrefix);
}

bool TextEndsWithNoCase(const String& AText, const String& ASuffix) {
    if (ASuffix.empty()) return true;
    UTF16String LText = Utf8ToUtf16(AText);
    UTF16String LSuffix = Utf8ToUtf16(ASuffix);
    if (LText.size() < LSuffix.size()) return false;
    // Takes as many units from the end as the suffix has: with 10 units of text and 4 of suffix
    // the comparison starts at unit 6, counted from 0.
    return AnsiSameText(Utf16ToUtf8(LText.data() + (LText.size() - LSuffix.size()), LSuffix.size()), ASuffix);
}

String TextToLowerCase(const String& AText) { return AnsiLowerCase(AText); }

void DeleteTextRange(String& VText, int32_t AIndex, int32_t ACount) { Delete(VText, AIndex, ACount); }

bool CharInSetAt(const String& AText, int32_t APosition, const String& ASet) {
    if (APosition < 1) throw EIdException(RSInvalidCharPos);
    if (static_cast<size_t>(APosition) > AText.size() || ASet.empty()) return false;
    size_t LStart = static_cast<size_t>(APosition - 1);
    // In UTF-8 a byte below 0x80 is a whole character and does not occur inside a longer sequence,
    // so a plain byte search is enough.
    if (static_cast<uint8_t>(AText[LStart]) < 0x80) return ASet.find(AText[LStart]) != String::npos;
    size_t LEnd = LStart;
    // Moves LEnd behind the character that starts at LStart. APosition should therefore name the
    // first byte of a character, not one in its middle.
    NextCodePoint(AText, LEnd);
    // A whole UTF-8 sequence only matches at a character boundary of the set.
    return ASet.find(std::string_view(AText).substr(LStart, LEnd - LStart)) != String::npos;
}

bool CharIsAt(const String& AText, int32_t APosition, char AChar) {
    if (APosition < 1) throw EIdException(RSInvalidCharPos);
    if (static_cast<size_t>(APosition) > AText.size()) return false;
    // Compares one byte, so AChar can be matched reliably for ASCII characters; for other
    // characters CharInSetAt compares the whole sequence.
    return AText[static_cast<size_t>(APosition - 1)] == AChar;
}

namespace {
// The pointer is merely a carrier for a number. It must not be followed or freed, and the reader
// of the list has to cast it back to an integer.
TObject* PositionObject(int32_t APosition) { return reinterpret_cast<TObject*>(static_cast<intptr_t>(APosition)); }
}  // namespace

void BreakTextIntoList(const String& AText, TStrings* AList, bool ATrim, const String& ADelimiter,
                       bool AWithPositions) {
    QZV_ASSERT(AList);
    // Begins the update before the list is cleared and ends it on whatever way the function is
    // left, so the early return for blank text is covered too.
    TUpdateScope<TStrings> LUpdate(*AList);
    AList->Clear();
    String LText = AText;
    // Recorded positions refer to AText and not to the trimmed copy, so the number of characters
    // lost at the front has to be added to them again.
    int32_t LLead = 0;  // characters trimmed off the front
    if (ATrim) {
        while (static_cast<size_t>(LLead) < AText.size() && static_cast<uint8_t>(AText[static_cast<size_t>(LLead)]) <= 32) {
            ++LLead;
        }
        LText = Trim(AText);
        if (LText.empty()) return;
    }
    auto LAdd = [&](int32_t AStart, int32_t ALength) {
        // Empty pieces are dropped, so "a,,b" gives two entries. The test comes before trimming: a
        // piece made of blanks alone is still added, as an empty text.
        if (ALength <= 0) return;
        String LPiece = Copy(LText, AStart, ALength);
        if (ATrim) LPiece = Trim(LPiece);
        // For "  a,b" with trimming, LLead is 2 and the pieces start at 1 and 3 of the trimmed
        // text, so 3 and 5 are stored. Blanks inside a piece are not added in: the position is
        // where the piece began before it was trimmed.
        if (AWithPositions) AList->AddObject(LPiece, PositionObject(LLead + AStart));
        else AList->Add(LPiece);
    };
    int32_t LStart = 1;
    const int32_t LLen = static_cast<int32_t>(LText.size());
    while (LStart <= LLen) {
        // An empty delimiter cannot split, so the whole text becomes a single piece.
        int32_t P = ADelimiter.empty() ? 0 : FindTextFrom(ADelimiter, LText, LStart);
        if (P == 0) {
            LAdd(LStart, LLen - LStart + 1);
            break;
        }
        LAdd(LStart, P - LStart);
        // Goes on behind the delimiter. When the text ends with one, LStart is now beyond LLen and
        // the loop stops without a last empty piece.
        LStart = P + static_cast<int32_t>(ADelimiter.size());
    }
}

//--- Name=value lists --------------------------------------------------------------------

void AddNameValue(TStrings* AList, const String& AName, const String& AValue) {
    QZV_ASSERT(AList);
    AList->Add(AName + "=" + AValue);
}

void AddNameValueObject(TStrings* AList, const String& AName, const String& AValue, TObject* AObject) {
    QZV_ASSERT(AList);
    AList->AddObject(AName + "=" + AValue, AObject);
}

String ValueAtIndex(TStrings* AList, int32_t AIndex) {
    QZV_ASSERT(AList);
    return AList->ValueFromIndex(AIndex);
}

int32_t IndexOfNameCase(TStringList* AList, const String& AName, bool ACaseSensitive) {
    QZV_ASSERT(AList);
    // The list's own search can be used when its case rule is the one wanted. Otherwise the names
    // are compared one by one, which leaves the setting of the list untouched.
    if (AList->CaseSensitive() == ACaseSensitive) return AList->IndexOfName(AName);
    for (int32_t I = 0; I < AList->Count(); ++I) {
        String LName = AList->Names(I);
        if (ACaseSensitive ? LName == AName : SameTextNoCase(LName, AName)) return I;
    }
    return -1;
}

//--- Dates ------------------------------------------------------------------------------------

namespace {
// Day name, day, separator, month name, separator, year, time, "GMT".
String FormatGmtDate(TDateTime AGmt, const char* ASeparator) {
    // The names come from the invariant settings because these dates are read by other programs
    // and must not follow the language of the user.
    const TFormatSettings& LNames = TFormatSettings::Invariant();
    uint16_t Y, M, D, H, N, S, MS;
    DecodeDateTime(AGmt, Y, M, D, H, N, S, MS);
    // A server dates every response with the current second: each thread
    // keeps the last text it made.
    struct TLast {
        uint64_t Key = 0;
        String Text;
    };
    thread_local TLast LLast;
    // Each part has its own bits: the second starts at bit 14, the minute at 20, the hour at 26,
    // the day at 31, the month at 36 and the year at 40, wide enough that they do not overlap.
    // Milliseconds are left out as the text does not show them. The 1 added keeps the key from
    // being 0, the value of an empty cache. The separator counts as dash or not, so only two
    // separators can be told apart.
    const uint64_t LKey = (uint64_t(Y) << 40 | uint64_t(M) << 36 | uint64_t(D) << 31 | uint64_t(H) << 26 |
                           uint64_t(N) << 20 | uint64_t(S) << 14 | uint64_t(ASeparator[0] == '-')) + 1;
    if (LLast.Key == LKey) return LLast.Text;
    // The weekday is worked out from the date alone and counts from 1, hence the 1 taken off for
    // the array of names.
    const uint16_t LDayOfWeek = DayOfWeek(EncodeDate(Y, M, D));
    LLast.Text = FormatInvariant("%s, %.2d%s%s%s%.4d %s %s",
                                 {LNames.ShortDayNames[LDayOfWeek - 1], D, ASeparator, LNames.ShortMonthNames[M - 1],
                                  ASeparator, Y, FormatInvariant("%.2d:%.2d:%.2d", {H, N, S}), "GMT"});
    // Set after the text, so an exception during formatting leaves the old key with the old text
    // and no wrong pair is served later.
    LLast.Key = LKey;
    return LLast.Text;
}
}  // namespace

// The time must already be in UTC. It is written out as it is, with "GMT" behind it, so local time
// belongs in the variant below.
String DateTimeToHttpDate(TDateTime AGmt) { return FormatGmtDate(AGmt, " "); }

String LocalDateTimeToHttpDate(TDateTime ALocal) { return DateTimeToHttpDate(LocalDateTimeToUTC(ALocal)); }

String DateTimeToMailDate(bool ADashes, TDateTime AGmt) { return FormatGmtDate(AGmt, ADashes ? "-" : " "); }

String LocalDateTimeToMailDate(bool ADashes, TDateTime ALocal) {
    return DateTimeToMailDate(ADashes, LocalDateTimeToUTC(ALocal));
}

// Date values count days, so the offset in seconds is divided by the 86400 seconds of a day. A
// zone two hours ahead has 7200, and 1/12 of a day is taken off. The offset is the one in force at
// ALocal, not today's.
TDateTime LocalDateTimeToUTC(TDateTime ALocal) { return ALocal - UtcOffsetAt(ALocal) / 86400.0; }

TDateTime UTCToLocalDateTime(TDateTime AUtc) { return UTCToLocal(AUtc); }

// The offset for the present moment, as a fraction of a day. It can change when daylight saving
// time starts or ends, so it should not be kept for other dates.
TDateTime LocalUtcOffsetDays() { return UtcOffsetAt(Now()) / 86400.0; }

TDateTime FileAgeOrZero(const String& AFileName) {
    TDateTime LResult = 0;
    // A file whose age cannot be read gives 0, which callers can test for in place of an
    // exception.
    return FileAge(AFileName, LResult) ? LResult : 0;
}

//--- Tick counts -----------------------------------------------------------------------------

namespace {

using TTicks64Func = uint64_t (*)();

// The fallback keeps the 32-bit range: the count starts again at 0 after 2^32 milliseconds, about
// 49.7 days, although the result type is wider.
uint64_t Ticks32Widened() { return win::GetTickCount(); }

uint64_t ResolveTicks64();

// Starts out pointing at the resolver, so the first call of Ticks64 looks up the best source and
// replaces the pointer. Later calls go straight to the function found.
std::atomic<TTicks64Func> GTicks64{ResolveTicks64};

uint64_t ResolveTicks64() {
    TTicks64Func LFunc = Ticks32Widened;
    // The function is looked up at run time so that the program also loads on a system without it.
    // If the module or the export is missing, the 32-bit count stays in use.
    if (win::HMODULE LKernel = win::GetModuleHandle("KERNEL32")) {
        if (void* P = LookupLibraryProc(LKernel, "GetTickCount64")) LFunc = reinterpret_cast<TTicks64Func>(P);
    }
    // Concurrent first callers find the same function.
    GTicks64.store(LFunc, std::memory_order_release);
    return LFunc();
}

}  // namespace

uint64_t Ticks64() { return GTicks64.load(std::memory_order_acquire)(); }

// Puts the resolver back, so the next call of Ticks64 looks up the source afresh.
void ResetTicks64Source() { GTicks64.store(ResolveTicks64, std::memory_order_release); }

// The order of the arguments matters: the older count comes first. If the old count is 2^64 - 5
// and the new one 10, the result is 15; swapped arguments give a huge number and not a negative
// one.
uint64_t TickDiff64(uint64_t AOldTickCount, uint64_t ANewTickCount) {
    // Unsigned arithmetic is the difference modulo 2^64.
    return ANewTickCount - AOldTickCount;
}

uint64_t GetElapsedTicks(uint64_t AOldTickCount) { return TickDiff64(AOldTickCount, Ticks64()); }

//--- Threads and system ------------------------------------------------------------------------

bool InMainThread() { return IsMainThread(); }

// A null thread gives false, so callers need no test of their own.
bool ThreadIsCurrent(TThread* AThread) { return AThread && AThread->ThreadID() == CurrentThreadID(); }

void SetThreadPriorityOf(TThread* AThread, TThreadPriority APriority) {
    QZV_ASSERT(AThread);
    AThread->SetPriority(APriority);
}

void PauseMilliseconds(uint32_t AMilliseconds) { win::Sleep(AMilliseconds); }

void SetThreadDebugName(const String& AName, TThreadID AThreadID) {
    TThread::NameThreadForDebugging(AName, AThreadID);
}

namespace {
// The answer is asked for anew on each call and nothing is cached. Windows may tailor it to what
// the program declares in its manifest.
win::OSVERSIONINFOW ReportedVersion() {
    win::OSVERSIONINFOW LInfo;
    win::GetVersionEx(&LInfo);
    return LInfo;
}
}  // namespace

uint32_t WindowsMajorVersion() { return ReportedVersion().dwMajorVersion; }
uint32_t WindowsMinorVersion() { return ReportedVersion().dwMinorVersion; }
uint32_t WindowsPlatformId() { return ReportedVersion().dwPlatformId; }

bool WindowsVersionAtLeast(uint32_t AMajor, uint32_t AMinor) {
    win::OSVERSIONINFOW LInfo = ReportedVersion();
    // The minor number counts only when the major numbers are equal: 3.0 passes a test for 2.5,
    // while 2.4 does not.
    return LInfo.dwMajorVersion > AMajor || (LInfo.dwMajorVersion == AMajor && LInfo.dwMinorVersion >= AMinor);
}

void* LookupLibraryProc(win::HMODULE AModule, const String& AProcName) {
    // Without this test a null module would make Windows search the main program's own file
    // instead of failing.
    if (!AModule) return nullptr;
    return win::GetProcAddress(AModule, AProcName.c_str());
}

//--- IP address text -------------------------------------------------------------------------

uint32_t IPv4TextToValue(const String& AText, bool& VError) {
    // Set first, so that the early returns of 0 below count as errors without further work. It is
    // cleared at the one place where reading ends well, and since 0 is also a valid value, callers
    // must look at VError.
    VError = true;
    uint32_t LValue = 0;
    int LPartsLeft = 4;
    std::string_view LRest(AText);
    while (true) {
        std::string_view LPart;
        size_t LDot = LRest.find('.');
        if (LDot == std::string_view::npos) {
            LPart = LRest;
            // The rest is now empty, so the next round meets an empty part and ends the loop with
            // the value gathered so far.
            LRest = std::string_view();
        } else {
            LPart = LRest.substr(0, LDot);
            LRest = LRest.substr(LDot + 1);
        }
        if (LPart.empty()) {
            VError = false;
            return LValue;
        }
        // A fifth part would push the first byte out.
        if (LPartsLeft == 0) return 0;
        uint32_t LMask;
        // A last part that comes before the fourth place fills the bytes that are left. For
        // "1.2.3" the first two parts give 0x0102, two places are left, the value moves up by 16
        // bits, the mask is 0xFFFF and the result is 0x01020003.
        if (LRest.empty() && LPartsLeft > 1) {
            // A shift by 32 would leave the value as it is.
            if (LPartsLeft < 4) LValue <<= 8 * LPartsLeft;
            LMask = KIPv4PartMasks[LPartsLeft];
        } else {
            // The usual step: make room for one byte. The fourth part also comes here, as no more
            // than its own byte is left to fill.
            LValue <<= 8;
            LMask = 0xFF;
        }
        const String LPartText(LPart);
        int64_t LPartValue = 0;
        if (LPartText.size() >= 2 && LPartText[0] == '0' && (LPartText[1] == 'x' || LPartText[1] == 'X')) {
            // A bare "0x" has no digits and is an error. The digits are tested here one by one so
            // that the parser meets no character with another meaning.
            if (LPartText.size() == 2) return 0;
            for (size_t I = 2; I < LPartText.size(); ++I) {
                if (!CharIsHexDigit(LPartText[I])) return 0;
            }
            if (!TryStrToInt64(LPartText, LPartValue)) return 0;
        } else {
            // A sign or a blank has no place in an address part: "+077"
            // would read as decimal beside "077" as octal.
            if (!std::all_of(LPartText.begin(), LPartText.end(), CharIsDigit) || !TextIsInteger(LPartText)) return 0;
            // A leading 0 makes a part octal only if its digits are all below 8: "010" is 8, while
            // "08" is read as decimal 8. A single "0" is 0 either way.
            bool LOctal = LPartText[0] == '0' &&
                          std::all_of(LPartText.begin(), LPartText.end(), [](char C) { return C >= '0' && C <= '7'; });
            LPartValue = LOctal ? OctalTextToInt64(LPartText) : StrToInt64Def(LPartText, 0);
        }
        // The mask is the largest value the part may have, so 256 fails where one byte is left to
        // fill. As the low bits are zero after the shift, the addition below cannot carry into the
        // parts before.
        if (LPartValue < 0 || static_cast<uint64_t>(LPartValue) > LMask) return 0;
        LValue += static_cast<uint32_t>(LPartValue);
        --LPartsLeft;
    }
}

String IPv4ValueToText(uint32_t AValue) {
    // The top byte comes first, matching IPv4TextToValue: 0x01020003 gives 1.2.0.3. A short form
    // is therefore not restored but written with four parts.
    return IntToStr(AValue >> 24) + "." + IntToStr((AValue >> 16) & 0xFF) + "." + IntToStr((AValue >> 8) & 0xFF) +
           "." + IntToStr(AValue & 0xFF);
}

String CanonicalIPv6Text(const String& AText) {
    // An empty result is the error signal of this function, for empty input as well. Success gives
    // eight hexadecimal groups with "::" written out, which is what TryTextToIPv6Address relies
    // on.
    if (AText.empty()) return String();
    // Only a "::" may stand at either end (a single ":" there is no
    // address); the "0" put beside it is the one group it stands for at
    // least, which lets it take an eighth colon.
    String S = AText;
    bool LEndGroup = false;
    if (S.front() == ':') {
        if (S.size() < 2 || S[1] != ':') return String();
        S.insert(S.begin(), '0');
        LEndGroup = true;
    }
    if (S.back() == ':') {
        if (S[S.size() - 2] != ':') return String();
        S.push_back('0');
        LEndGroup = true;
    }
    // Eight groups have seven colons between them. With "::" at an end and the added "0", an
    // eighth is possible: "::2:3:4:5:6:7:8" becomes "0::2:3:4:5:6:7:8", where the "0" is the whole
    // gap and no further zeros are put in.
    const int LMaxColons = LEndGroup ? 8 : 7;

    int LDots = 0;
    int LColons = 0;
    size_t LFirstDot = 0;
    size_t LColonPos[8] = {};
    for (size_t I = 0; I < S.size(); ++I) {
        char C = S[I];
        if (C == '.') {
            if (++LDots > 3) return String();
            if (LDots == 1) LFirstDot = I;
        } else if (C == ':') {
            // The limit is at most 8 and is tested before the position is stored, which keeps the
            // write inside LColonPos.
            if (++LColons > LMaxColons) return String();
            LColonPos[LColons - 1] = I;
        } else if (CharIsDigit(C)) {
            // always allowed
        } else if (((C >= 'A' && C <= 'F') || (C >= 'a' && C <= 'f')) && LDots == 0) {
            // hexadecimal only before the dotted tail
        } else {
            return String();
        }
    }
    // A dotted tail stands for the last two groups, so it needs one colon fewer than the
    // hexadecimal form. It must have exactly three dots, all of them behind the last colon.
    const bool LDotted = LDots > 0;
    if (!LDotted) {
        if (LColons < 2) return String();
    } else if (LDots != 3 || LColons < 2 || LColons > LMaxColons - 1 || LFirstDot < LColonPos[LColons - 1]) {
        return String();
    }

    auto LGroup = [&](size_t AFrom, size_t ATo, String& VOut) {
        // The "$" makes the parser read hexadecimal. An empty group leaves the "$" alone and gives
        // the default of -1, so the same test catches missing groups and values above FFFF.
        int32_t V = TrimmedStrToIntDef("$" + S.substr(AFrom, ATo - AFrom), -1);
        if (V < 0 || V > 0xFFFF) return false;
        VOut += IntToHex(static_cast<uint64_t>(V));
        // The colon is added behind every group, so the caller has to take it off again when the
        // group was the last one.
        VOut.push_back(':');
        return true;
    };

    String LResult;
    if (!LGroup(0, LColonPos[0], LResult)) return String();
    bool LCompressed = false;
    // Handles what lies between two neighbouring colons. The group before the first and the one
    // behind the last are dealt with outside the loop.
    for (int K = 0; K + 1 < LColons; ++K) {
        if (LColonPos[K + 1] == LColonPos[K] + 1) {
            // A second "::" is refused, since it would be unclear how many zero groups belong to
            // each.
            if (LCompressed) return String();
            LCompressed = true;
            // Fills the gap to eight groups. "1::2" has 2 colons, so 6 zeros join the two groups
            // written; with a dotted tail and 2 colons it is 5 zeros, one group and the two made
            // from the tail.
            for (int Z = 0; Z < (LDotted ? 7 : 8) - LColons; ++Z) LResult += "0:";
        } else if (!LGroup(LColonPos[K] + 1, LColonPos[K + 1], LResult)) {
            return String();
        }
    }
    // Without "::" every group must be written out.
    if (!LCompressed && LColons != (LDotted ? 6 : 7)) return String();

    const size_t LTail = LColonPos[LColons - 1] + 1;
    if (!LDotted) {
        if (!LGroup(LTail, S.size(), LResult)) return String();
        LResult.pop_back();
        return LResult;
    }
    uint8_t LBytes[4];
    size_t LFrom = LTail;
    for (int P = 0; P < 4; ++P) {
        // The search finds a dot for the first three parts because exactly three were counted
        // before. The last part runs to the end of the text.
        size_t LTo = P < 3 ? S.find('.', LFrom) : S.size();
        String LPart = S.substr(LFrom, LTo - LFrom);
        // Digits only here; a part longer than three digits is no byte.
        if (LPart.empty() || LPart.size() > 3) return String();
        // The parts are decimal here even with a leading zero, unlike in IPv4TextToValue: "010" is
        // 10 and not 8.
        int32_t V = TrimmedStrToIntDef(LPart, -1);
        if (V < 0 || V > 255) return String();
        LBytes[P] = static_cast<uint8_t>(V);
        LFrom = LTo + 1;
    }
    LResult += ByteToHexText(LBytes[0]) + ByteToHexText(LBytes[1]) + ":" + ByteToHexText(LBytes[2]) +
               ByteToHexText(LBytes[3]);
    return LResult;
}

void TryTextToIPv6Address(const String& AText, TIdIPv6Address& VAddress, bool& VError) {
    String LCanonical = CanonicalIPv6Text(AText);
    VError = LCanonical.empty();
    // On an error VAddress keeps its old content, so a caller that goes on must look at VError
    // first.
    if (VError) return;
    for (size_t I = 0; I < VAddress.size(); ++I) {
        // Each call takes one group off the front together with its colon. The canonical text has
        // no "::" left, so group and array position stay in step.
        String LGroup = SplitOffText(LCanonical, ":");
        VAddress[I] = static_cast<uint16_t>(TrimmedStrToIntDef("$" + LGroup, 0));
    }
}

void TextToIPv6Address(const String& AText, TIdIPv6Address& VAddress) {
    bool LError;
    TryTextToIPv6Address(AText, VAddress, LError);
    // Raises for text that is no address, for callers that have no use for an error flag. VAddress
    // is unchanged in that case.
    if (LError) throw EIdInvalidIPv6Address(Format(RSInvalidIPv6Address, {AText}));
}

String IPv6AddressToText(const TIdIPv6Address& AValue) {
    String LResult;
    // Eight groups of four digits and seven colons make 39 characters, so the text does not have
    // to grow. Zero groups are written out in full and not shortened to "::".
    LResult.reserve(39);
    for (size_t I = 0; I < AValue.size(); ++I) {
        if (I > 0) LResult.push_back(':');
        LResult += IntToHex(AValue[I], 4);
    }
    return LResult;
}

//--- TIdBaseStream and its kin ---------------------------------------------------------------

int64_t TIdBaseStream::Read(void* ABuffer, int64_t ACount) {
    if (ACount <= 0) return 0;
    // One call moves at most 2147483647 bytes, because the virtual methods count in int32_t. A
    // larger request is served in part, and the result tells how much.
    int32_t LCount = ClampToInt32(ACount);
    TIdBytes LBytes(static_cast<size_t>(LCount));
    // The count comes from a derived class, so it is held between 0 and the size of the buffer
    // before the copy relies on it. The bytes go through an array because that is what DoReadBytes
    // fills.
    int32_t N = std::clamp(DoReadBytes(LBytes, 0, LCount), 0, LCount);
    if (N > 0) std::memcpy(ABuffer, LBytes.data(), static_cast<size_t>(N));
    return N;
}

int64_t TIdBaseStream::Write(const void* ABuffer, int64_t ACount) {
    if (ACount < 1) return 0;
    int32_t LCount = ClampToInt32(ACount);
    const uint8_t* P = static_cast<const uint8_t*>(ABuffer);
    // DoWriteBytes takes a byte array, so the caller's memory is copied first. What the derived
    // class reports as written is returned unchanged.
    TIdBytes LBytes(P, P + LCount);
    return DoWriteBytes(LBytes, 0, LCount);
}

int64_t TIdBaseStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) { return DoSeek(AOffset, AOrigin); }

void TIdBaseStream::SetSize(int64_t ANewSize) { DoSetSize(ANewSize); }

// The size is the furthest position reached by writing or set by SetSize. At position 10 with size
// 30, writing 5 bytes moves to 15 and leaves the size at 30.
void TIdCalculateSizeStream::Advance(int64_t ACount) {
    FPosition += ACount;
    if (FPosition > FSize) FSize = FPosition;
}

int64_t TIdCalculateSizeStream::Write(const void*, int64_t ACount) {
    if (ACount < 1) return 0;
    // Handled here and not in the base class, which would copy the data first. The buffer is not
    // read, and counts beyond 32 bits are added in full.
    Advance(ACount);
    return ACount;
}

// The stream counts but stores nothing, so there is nothing to read back.
int32_t TIdCalculateSizeStream::DoReadBytes(TIdBytes&, int32_t, int32_t) { return 0; }

int32_t TIdCalculateSizeStream::DoWriteBytes(const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount) {
    // A negative count stands for the rest of the array, so the range is settled before it is
    // added.
    int32_t N = BytesRangeLength(ABuffer, ACount, AOffset);
    Advance(N);
    return N;
}

int64_t TIdCalculateSizeStream::DoSeek(int64_t AOffset, TSeekOrigin AOrigin) {
    switch (AOrigin) {
        case soBeginning: FPosition = AOffset; break;
        case soCurrent: FPosition += AOffset; break;
        case soEnd: FPosition = FSize + AOffset; break;
    }
    // The position may go beyond the size, which does not grow until the next write, but it is
    // held at 0 at the lower end.
    if (FPosition < 0) FPosition = 0;
    return FPosition;
}

void TIdCalculateSizeStream::DoSetSize(int64_t ANewSize) {
    FSize = std::max<int64_t>(ANewSize, 0);
    // Cutting the size pulls the position back with it, as otherwise the next write would count
    // bytes that have been cut off.
    if (FPosition > FSize) FPosition = FSize;
}

int32_t TIdEventStream::DoReadBytes(TIdBytes& VBuffer, int32_t AOffset, int32_t ACount) {
    int32_t LResult = 0;
    // The handler reports its count through LResult. Without a handler, or when it sets nothing,
    // the result is 0, which readers take for the end of the data.
    if (OnRead) OnRead(VBuffer, AOffset, ACount, LResult);
    return LResult;
}

int32_t TIdEventStream::DoWriteBytes(const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount) {
    // With no handler the data is dropped but reported as written, so a caller that checks the
    // count does not see a failure.
    if (!OnWrite) return ACount;
    int32_t LResult = 0;
    OnWrite(ABuffer, AOffset, ACount, LResult);
    return LResult;
}

int64_t TIdEventStream::DoSeek(int64_t AOffset, TSeekOrigin AOrigin) {
    int64_t LResult = 0;
    // Without a handler the position is reported as 0, whatever was asked for.
    if (OnSeek) OnSeek(AOffset, AOrigin, LResult);
    return LResult;
}

void TIdEventStream::DoSetSize(int64_t ANewSize) {
    if (OnSetSize) OnSetSize(ANewSize);
}

TIdAppendFileStream::TIdAppendFileStream(const String& AFileName, uint32_t ARights)
    : TFileStream(AFileName, FileExists(AFileName) ? (fmOpenReadWrite | fmShareDenyWrite) : (fmCreate | fmShareDenyWrite),
                  ARights) {
    // An existing file is opened with its content kept, so the position has to be moved behind it
    // before the first write. It is moved just once: after a later Seek, writes go where that Seek
    // led.
    Seek(0, soEnd);
}

// Others may still read the file while it is open, but opening it for writing is refused to them.
TIdReadFileExclusiveStream::TIdReadFileExclusiveStream(const String& AFileName)
    : TFileStream(AFileName, fmOpenRead | fmShareDenyWrite) {}

//--- Stream routines ------------------------------------------------------------------------

int64_t ReadIdBytesFromStream(TStream* AStream, TIdBytes& VBytes, int64_t ACount, int32_t AIndex) {
    return TIdStreamHelperVCL::ReadBytes(AStream, VBytes, static_cast<int32_t>(ACount), AIndex);
}

void WriteIdBytesToStream(TStream* AStream, const TIdBytes& ABytes, int32_t ACount, int32_t AIndex) {
    TIdStreamHelperVCL::Write(AStream, ABytes, ACount, AIndex);
}

String ReadTextFromStream(TStream* AStream, int32_t ACount, const IIdTextEncodingPtr& AByteEncoding) {
    TIdBytes LBytes;
    int64_t N = ReadIdBytesFromStream(AStream, LBytes, ACount, 0);
    // Decodes what was really read, which may be less than ACount at the end of the stream. The
    // count is in bytes, so it should end on a character boundary of the encoding.
    return IdBytesToText(LBytes, 0, static_cast<int32_t>(N), AByteEncoding);
}

void WriteTextToStream(TStream* AStream, const String& AText, const IIdTextEncodingPtr& AByteEncoding) {
    QZV_ASSERT(AStream);
    // The text is encoded as a whole before writing, so an exception in the encoding leaves the
    // stream untouched. No length or byte order mark is written with it.
    TIdBytes LBytes = TextToIdBytes(AText, AByteEncoding);
    WriteIdBytesToStream(AStream, LBytes);
}

void WriteTextRangeToStream(TStream* AStream, const String& AText, int32_t ALength, int32_t AIndex,
                            const IIdTextEncodingPtr& AByteEncoding) {
    QZV_ASSERT(AStream);
    QZV_ASSERT(AIndex >= 1);
    // The length is settled first, so an empty range returns without touching the stream or
    // looking up an encoding.
    int32_t N = TextRangeLength(AText, ALength, AIndex);
    if (N <= 0) return;
    WriteIdBytesToStream(AStream, TextRangeToIdBytes(AText, N, AIndex, AByteEncoding));
}

int64_t StreamBytesLeft(TStream* AStream, int64_t ALimit) {
    QZV_ASSERT(AStream);
    // A position beyond the end counts as nothing left. A negative ALimit means no limit, while 0
    // is a real limit and gives 0.
    int64_t LLeft = std::max<int64_t>(AStream->Size() - AStream->Position(), 0);
    if (ALimit >= 0 && ALimit < LLeft) return ALimit;
    return LLeft;
}

bool TryReadLnFromStream(TStream* AStream, String& VLine, int32_t AMaxLineLength,
                         const IIdTextEncodingPtr& AByteEncoding) {
    QZV_ASSERT(AStream);
    // Cleared before the end is tested, so VLine is empty whenever the result is false. An empty
    // line in the stream gives true, and this difference is how a caller tells it from the end.
    VLine.clear();
    // The limit counts bytes before decoding, not characters. A negative value lifts it.
    const int64_t LMax = AMaxLineLength < 0 ? std::numeric_limits<int64_t>::max() : AMaxLineLength;
    const int64_t LSize = AStream->Size();
    // The position is tracked by hand because each chunk reads ahead past the line end. This needs
    // a stream that can seek and knows its size.
    int64_t LPos = AStream->Position();
    if (LPos >= LSize) return false;

    const int64_t LStart = LPos;
    TIdBytes LLine;
    uint8_t LChunk[KReadLnChunkSize];
    bool LEnded = false;
    bool LCRAtChunkEnd = false;
    while (!LEnded && LPos < LSize) {
        const int64_t LToRead = std::min(KReadLnChunkSize, LSize - LPos);
        const int64_t N = AStream->Read(LChunk, LToRead);
        if (N <= 0) {
            // Nothing at all to read: report the end rather than an empty
            // line that would be read again and again.
            if (LPos == LStart) {
                AStream->Seek(LPos, soBeginning);
                return false;
            }
            // The source ran dry after part of a line was read; that part is returned as the last
            // line.
            break;
        }
        // Two counts are kept: the bytes that belong to the line and the bytes used up, which
        // include the line end. For "ab\r\n" they are 2 and 4.
        int64_t LLineBytes = N;
        int64_t LConsumed = N;
        for (int64_t I = 0; I < N; ++I) {
            if (LChunk[I] == '\n' || LChunk[I] == '\r') {
                LLineBytes = I;
                LConsumed = I + 1;
                if (LChunk[I] == '\r') {
                    // A CR may be followed by an LF that belongs to it. If the CR is the last byte
                    // of the chunk, the next byte is not known yet and the question is left until
                    // after the loop. A CR on its own ends a line as well.
                    if (I + 1 < N && LChunk[I + 1] == '\n') ++LConsumed;
                    else if (I + 1 == N) LCRAtChunkEnd = true;
                }
                LEnded = true;
                break;
            }
        }
        if (static_cast<int64_t>(LLine.size()) + LLineBytes > LMax) {
            // Takes just enough to reach the limit and leaves the rest for the next call, line end
            // included. With a limit of 4 and "abcdef" in the chunk, this call returns "abcd" and
            // the next starts at "e". A line of exactly 4 bytes does not come here, and its line
            // end is used up.
            LLineBytes = LMax - static_cast<int64_t>(LLine.size());
            LConsumed = LLineBytes;
            LEnded = true;
            // The line was cut before the CR that set this flag, so an LF must not be looked for
            // at the new position.
            LCRAtChunkEnd = false;
        }
        LPos += LConsumed;
        LLine.insert(LLine.end(), LChunk, LChunk + LLineBytes);
    }
    // A CR ending one chunk and an LF starting the next are one line end.
    if (LCRAtChunkEnd && LPos < LSize) {
        AStream->Seek(LPos, soBeginning);
        uint8_t LNext = 0;
        if (AStream->Read(&LNext, 1) == 1 && LNext == '\n') ++LPos;
    }
    // Goes back from the read-ahead to the first byte behind this line, where the next read of
    // whatever kind has to begin.
    AStream->Seek(LPos, soBeginning);
    // Decoding waits until all bytes are together, so a character split between two chunks is
    // still read whole.
    VLine = IdBytesToText(LLine, AByteEncoding);
    return true;
}

String ReadLnFromStream(TStream* AStream, int32_t AMaxLineLength, bool AExceptionIfEOF,
                        const IIdTextEncodingPtr& AByteEncoding) {
    String LLine;
    // With AExceptionIfEOF false, the end of the stream gives an empty text, just like an empty
    // line. A loop over lines needs TryReadLnFromStream or the exception to know when to stop.
    if (!TryReadLnFromStream(AStream, LLine, AMaxLineLength, AByteEncoding) && AExceptionIfEOF) {
        throw EIdEndOfStream(Format(RSEndOfStream, {"ReadLnFromStream", AStream->Position()}));
    }
    return LLine;
}

}  // namespace qzv
