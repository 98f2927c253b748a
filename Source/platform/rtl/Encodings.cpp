/*
 * Converts text between UTF-16 and numbered code pages, with strings that cross to or from UTF-8
 * passing through UTF-16 on the way. A table lookup by code page number decides the route: the
 * Unicode encodings are handled by the loops written here, everything else by iconv. Both routes
 * write into a sink that either fills the caller's buffer or merely counts, which is how the
 * functions returning a container size their result in a first pass and fill it in a second. iconv
 * descriptors are cached per thread and reset at the start of every conversion. The low-level
 * functions report failure as -1, which the container functions turn into EEncodingError.
 */
#include "platform/rtl/Encodings.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- Tables ------------------------------------------------------------------

namespace {

// Stands in for malformed input when the error flag is not set. The decoders emit it, and so do
// the UTF-8 and UTF-32 encoders for a lone surrogate.
constexpr char16_t KReplacementChar = 0xFFFD;

// Selects the converter in the two switches of UnicodeToCodePage and CodePageToUnicode. nkNone
// means that the code page goes through iconv; the other values have their own loops here and
// never open a descriptor.
enum TNativeKind : uint8_t { nkNone, nkUTF7, nkUTF8, nkUTF16LE, nkUTF16BE, nkUTF32LE, nkUTF32BE };

// One row of the table below. The rows must stay in ascending order of CodePage, because FindEntry
// searches them by bisection.
struct TCodePageEntry {
    uint16_t CodePage;
    const char* IconvName;
    // The most bytes one character takes, passed on unchanged by GetCodePageInfo. The converters
    // do not use it to size buffers.
    uint8_t MaxCharSize;
    TNativeKind Native;
    uint8_t LeadByte[6];  // pairs of first and last lead byte
};

// Windows code page numbers and the glibc converter that stands in for each.
// Code pages glibc has no converter for (720, most Mac code pages, 52936)
// are left out and so report "Invalid codepage".
constexpr TCodePageEntry KCodePages[] = {
    {37, "IBM037", 1, nkNone, {}},
    {437, "IBM437", 1, nkNone, {}},
    {500, "IBM500", 1, nkNone, {}},
    {708, "ASMO-708", 1, nkNone, {}},
    {737, "CP737", 1, nkNone, {}},
    {775, "IBM775", 1, nkNone, {}},
    {850, "IBM850", 1, nkNone, {}},
    {852, "IBM852", 1, nkNone, {}},
    {855, "IBM855", 1, nkNone, {}},
    {857, "IBM857", 1, nkNone, {}},
    {858, "IBM858", 1, nkNone, {}},
    {860, "IBM860", 1, nkNone, {}},
    {861, "IBM861", 1, nkNone, {}},
    {862, "IBM862", 1, nkNone, {}},
    {863, "IBM863", 1, nkNone, {}},
    {864, "IBM864", 1, nkNone, {}},
    {865, "IBM865", 1, nkNone, {}},
    {866, "IBM866", 1, nkNone, {}},
    {869, "IBM869", 1, nkNone, {}},
    {870, "IBM870", 1, nkNone, {}},
    {874, "WINDOWS-874", 1, nkNone, {}},
    {875, "IBM875", 1, nkNone, {}},
    {932, "CP932", 2, nkNone, {0x81, 0x9F, 0xE0, 0xFC}},
    {936, "CP936", 2, nkNone, {0x81, 0xFE}},
    {949, "CP949", 2, nkNone, {0x81, 0xFE}},
    {950, "CP950", 2, nkNone, {0x81, 0xFE}},
    {1026, "IBM1026", 1, nkNone, {}},
    {1047, "IBM1047", 1, nkNone, {}},
    {1140, "IBM1140", 1, nkNone, {}},
    {1141, "IBM1141", 1, nkNone, {}},
    {1142, "IBM1142", 1, nkNone, {}},
    {1143, "IBM1143", 1, nkNone, {}},
    {1144, "IBM1144", 1, nkNone, {}},
    {1145, "IBM1145", 1, nkNone, {}},
    {1146, "IBM1146", 1, nkNone, {}},
    {1147, "IBM1147", 1, nkNone, {}},
    {1148, "IBM1148", 1, nkNone, {}},
    {1149, "IBM1149", 1, nkNone, {}},
    {1200, "UTF-16LE", 2, nkUTF16LE, {}},
    {1201, "UTF-16BE", 2, nkUTF16BE, {}},
    {1250, "WINDOWS-1250", 1, nkNone, {}},
    {1251, "WINDOWS-1251", 1, nkNone, {}},
    {1252, "WINDOWS-1252", 1, nkNone, {}},
    {1253, "WINDOWS-1253", 1, nkNone, {}},
    {1254, "WINDOWS-1254", 1, nkNone, {}},
    {1255, "WINDOWS-1255", 1, nkNone, {}},
    {1256, "WINDOWS-1256", 1, nkNone, {}},
    {1257, "WINDOWS-1257", 1, nkNone, {}},
    {1258, "WINDOWS-1258", 1, nkNone, {}},
    {1361, "JOHAB", 2, nkNone, {0x84, 0xD3, 0xD8, 0xDE, 0xE0, 0xF9}},
    {10000, "MACINTOSH", 1, nkNone, {}},
    {10007, "CP10007", 1, nkNone, {}},
    {10017, "MACUKRAINIAN", 1, nkNone, {}},
    {10029, "MAC-CENTRALEUROPE", 1, nkNone, {}},
    {10079, "MAC-IS", 1, nkNone, {}},
    {12000, "UTF-32LE", 4, nkUTF32LE, {}},
    {12001, "UTF-32BE", 4, nkUTF32BE, {}},
    {20127, "US-ASCII", 1, nkNone, {}},
    {20866, "KOI8-R", 1, nkNone, {}},
    {20932, "EUC-JP", 3, nkNone, {0x8E, 0x8F, 0xA1, 0xFE}},
    {21866, "KOI8-U", 1, nkNone, {}},
    {28591, "ISO-8859-1", 1, nkNone, {}},
    {28592, "ISO-8859-2", 1, nkNone, {}},
    {28593, "ISO-8859-3", 1, nkNone, {}},
    {28594, "ISO-8859-4", 1, nkNone, {}},
    {28595, "ISO-8859-5", 1, nkNone, {}},
    {28596, "ISO-8859-6", 1, nkNone, {}},
    {28597, "ISO-8859-7", 1, nkNone, {}},
    {28598, "ISO-8859-8", 1, nkNone, {}},
    {28599, "ISO-8859-9", 1, nkNone, {}},
    {28600, "ISO-8859-10", 1, nkNone, {}},
    {28601, "ISO-8859-11", 1, nkNone, {}},
    {28603, "ISO-8859-13", 1, nkNone, {}},
    {28604, "ISO-8859-14", 1, nkNone, {}},
    {28605, "ISO-8859-15", 1, nkNone, {}},
    {28606, "ISO-8859-16", 1, nkNone, {}},
    {50220, "ISO-2022-JP", 5, nkNone, {}},
    {50221, "ISO-2022-JP", 5, nkNone, {}},
    {50222, "ISO-2022-JP", 5, nkNone, {}},
    {50225, "ISO-2022-KR", 5, nkNone, {}},
    {51932, "EUC-JP", 3, nkNone, {0x8E, 0x8F, 0xA1, 0xFE}},
    {51949, "EUC-KR", 2, nkNone, {0xA1, 0xFE}},
    {54936, "GB18030", 4, nkNone, {0x81, 0xFE}},
    {65000, "UTF-7", 5, nkUTF7, {}},
    {65001, "UTF-8", 4, nkUTF8, {}},
};

// Bisects the table and returns null when the number is absent. For 720 the lower bound is the row
// of 737, so the equality test is what turns the near hit into a miss.
const TCodePageEntry* FindEntry(uint32_t ACodePage) {
    auto LIt = std::lower_bound(std::begin(KCodePages), std::end(KCodePages), ACodePage,
                                [](const TCodePageEntry& E, uint32_t CP) { return E.CodePage < CP; });
    return (LIt != std::end(KCodePages) && LIt->CodePage == ACodePage) ? LIt : nullptr;
}

// Code page 1252 leaves five bytes undefined; the platform maps them to the
// C1 controls of the same value, both ways.
bool Is1252Hole(uint32_t AValue) {
    return AValue == 0x81 || AValue == 0x8D || AValue == 0x8F || AValue == 0x90 || AValue == 0x9D;
}

//--- Output sinks --------------------------------------------------------------

// Writes into a caller's buffer, or only counts when there is none; remembers
// when the buffer was too small.
template <class T>
class TSink {
public:
    // A null ADest selects counting, in which FCapacity is never consulted and overflow cannot
    // occur. A non-null buffer of capacity 0 is different: the first Put overflows.
    TSink(T* ADest, size_t ACapacity) : FDest(ADest), FCapacity(ACapacity) {}

    void Put(T AValue) {
        if (FDest) {
            if (FCount >= FCapacity) {
                FOverflow = true;
                return;
            }
            FDest[FCount] = AValue;
        }
        ++FCount;
    }
    // Stores all the values or none, so a multi-byte character handed over in one call is never
    // cut in half at the end of the buffer.
    void Put(const T* AValues, size_t ACount) {
        if (FDest) {
            // Written as a subtraction so that a large ACount cannot wrap the sum. It relies on
            // FCount never exceeding FCapacity, which both Put overloads maintain.
            if (FCapacity - FCount < ACount) {
                FOverflow = true;
                return;
            }
            std::memcpy(FDest + FCount, AValues, ACount * sizeof(T));
        }
        FCount += ACount;
    }
    bool Overflow() const { return FOverflow; }
    // The number of elements written or counted, or -1 once anything has failed to fit. Elements
    // stored before the overflow stay in the buffer.
    int64_t Result() const { return FOverflow ? -1 : static_cast<int64_t>(FCount); }

private:
    T* FDest;
    size_t FCapacity;
    size_t FCount = 0;
    bool FOverflow = false;
};

using TByteSink = TSink<uint8_t>;
using TUnitSink = TSink<char16_t>;

// The high half comes first in a surrogate pair and the low half second. The encoders test for a
// high unit followed by a low one before they treat a surrogate as lone.
bool IsHigh(char16_t U) { return U >= 0xD800 && U <= 0xDBFF; }
bool IsLow(char16_t U) { return U >= 0xDC00 && U <= 0xDFFF; }

// Expects a code point of at most 0x10FFFF, which both callers ensure. Above 0xFFFF it is split
// into a pair: for U+1F600 the remainder is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 +
// 0x200 = 0xDE00. The halves are put one by one, so a full buffer may end with the first half,
// though the result is then -1.
void PutCodePoint(TUnitSink& ASink, uint32_t ACp) {
    if (ACp >= 0x10000) {
        ACp -= 0x10000;
        ASink.Put(static_cast<char16_t>(0xD800 + (ACp >> 10)));
        ASink.Put(static_cast<char16_t>(0xDC00 + (ACp & 0x3FF)));
    } else {
        ASink.Put(static_cast<char16_t>(ACp));
    }
}

//--- UTF-8 ---------------------------------------------------------------------

int64_t EncodeUTF8(uint32_t AFlags, const char16_t* ASrc, size_t ACount, TByteSink& ASink) {
    // Overflow is tested on each round so that a buffer that is too small ends the work early.
    // When only counting, the loop runs over the whole input.
    for (size_t I = 0; I < ACount && !ASink.Overflow(); ++I) {
        uint32_t U = ASrc[I];
        if (U < 0x80) {
            ASink.Put(static_cast<uint8_t>(U));
            continue;
        }
        if (U < 0x800) {
            uint8_t B[2] = {static_cast<uint8_t>(0xC0 | (U >> 6)), static_cast<uint8_t>(0x80 | (U & 0x3F))};
            ASink.Put(B, 2);
            continue;
        }
        // The bound on I + 1 comes before the read of the next unit, so a high surrogate at the
        // very end falls through to the lone surrogate case.
        if (IsHigh(static_cast<char16_t>(U)) && I + 1 < ACount && IsLow(ASrc[I + 1])) {
            uint32_t LCp = 0x10000 + ((U - 0xD800) << 10) + (ASrc[I + 1] - 0xDC00u);
            ++I;
            uint8_t B[4] = {static_cast<uint8_t>(0xF0 | (LCp >> 18)), static_cast<uint8_t>(0x80 | ((LCp >> 12) & 0x3F)),
                            static_cast<uint8_t>(0x80 | ((LCp >> 6) & 0x3F)), static_cast<uint8_t>(0x80 | (LCp & 0x3F))};
            ASink.Put(B, 4);
            continue;
        }
        // Only unpaired surrogates get here, since pairs have been consumed above. Without the
        // flag each one becomes U+FFFD and leaves as the three bytes EF BF BD.
        if (U >= 0xD800 && U <= 0xDFFF) {
            if (AFlags & WC_ERR_INVALID_CHARS) return -1;
            U = KReplacementChar;  // a lone surrogate
        }
        // Units from 0x800 up take three bytes: U+20AC becomes E2 82 AC.
        uint8_t B[3] = {static_cast<uint8_t>(0xE0 | (U >> 12)), static_cast<uint8_t>(0x80 | ((U >> 6) & 0x3F)),
                        static_cast<uint8_t>(0x80 | (U & 0x3F))};
        ASink.Put(B, 3);
    }
    return ASink.Result();
}

// One U+FFFD per maximal invalid subpart, as the platform decodes.
int64_t DecodeUTF8(uint32_t AFlags, const uint8_t* ASrc, size_t ACount, TUnitSink& ASink) {
    size_t I = 0;
    while (I < ACount && !ASink.Overflow()) {
        uint8_t B0 = ASrc[I];
        if (B0 < 0x80) {
            ASink.Put(B0);
            ++I;
            continue;
        }
        // LNeed is the number of continuation bytes and stays 0 for a byte that cannot lead: a
        // stray continuation byte, C0, C1, or F5 and above. Such a byte is replaced on its own.
        int LNeed = 0;
        // The range allowed for the next byte. Four lead bytes narrow it for the second byte only:
        // E0 and F0 raise the floor to shut out overlong forms, ED lowers the ceiling to shut out
        // surrogates, and F4 lowers it to stay within U+10FFFF.
        uint8_t LLo = 0x80, LHi = 0xBF;
        uint32_t LCp = 0;
        if (B0 >= 0xC2 && B0 <= 0xDF) {
            LNeed = 1;
            LCp = B0 & 0x1F;
        } else if (B0 >= 0xE0 && B0 <= 0xEF) {
            LNeed = 2;
            LCp = B0 & 0x0F;
            if (B0 == 0xE0) LLo = 0xA0;
            if (B0 == 0xED) LHi = 0x9F;
        } else if (B0 >= 0xF0 && B0 <= 0xF4) {
            LNeed = 3;
            LCp = B0 & 0x07;
            if (B0 == 0xF0) LLo = 0x90;
            if (B0 == 0xF4) LHi = 0x8F;
        }
        size_t J = I + 1;
        bool LValid = LNeed > 0;
        // J advances only past bytes that fitted, so on failure it points at the offending byte,
        // which is then examined afresh as a possible lead. E2 82 41 thus yields one U+FFFD and
        // "A", while ED A0 80 yields three U+FFFD.
        for (int K = 0; LValid && K < LNeed; ++K, ++J) {
            if (J >= ACount) {
                LValid = false;
                break;
            }
            uint8_t B = ASrc[J];
            if (B < LLo || B > LHi) {
                LValid = false;
                break;
            }
            LCp = (LCp << 6) | (B & 0x3F);
            // From the third byte on, the full continuation range applies again.
            LLo = 0x80;
            LHi = 0xBF;
        }
        if (!LValid) {
            if (AFlags & MB_ERR_INVALID_CHARS) return -1;
            ASink.Put(KReplacementChar);
            I = J;  // the lead byte and the continuation bytes that fitted
            continue;
        }
        PutCodePoint(ASink, LCp);
        I = J;
    }
    return ASink.Result();
}

//--- UTF-7 (RFC 2152) ------------------------------------------------------------

constexpr char KBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value 0..63 of a base64 digit, or -1 for any other byte, which DecodeUTF7 takes as the end
// of a run.
int Base64Value(uint8_t B) {
    if (B >= 'A' && B <= 'Z') return B - 'A';
    if (B >= 'a' && B <= 'z') return B - 'a' + 26;
    if (B >= '0' && B <= '9') return B - '0' + 52;
    if (B == '+') return 62;
    if (B == '/') return 63;
    return -1;
}

// Set D of RFC 2152 and the blanks are written directly; everything else
// (the optional direct characters too) goes into base64 runs.
bool IsUTF7Direct(char16_t U) {
    if ((U >= 'A' && U <= 'Z') || (U >= 'a' && U <= 'z') || (U >= '0' && U <= '9')) return true;
    switch (U) {
        case '\'': case '(': case ')': case ',': case '-': case '.': case '/': case ':': case '?':
        case ' ': case '\t': case '\r': case '\n':
            return true;
        default:
            return false;
    }
}

// Gathers units that may not be written directly into runs of the form "+...-", packing 16 bits
// per unit into 6-bit digits. U+00A3 gives the digits 0, 10 and, after padding, 12, hence "+AKM-".
// Surrogates pass through as ordinary units, so there is no failure for invalid input and no flags
// parameter.
int64_t EncodeUTF7(const char16_t* ASrc, size_t ACount, TByteSink& ASink) {
    bool LInBase64 = false;
    uint32_t LBits = 0;
    int LBitCount = 0;
    // Pads the remaining bits with zeros on the right to fill a last digit, then ends the run. The
    // "-" is written every time, so a following letter, digit or "-" cannot be read as part of the
    // run.
    auto CloseRun = [&] {
        if (LBitCount > 0) ASink.Put(static_cast<uint8_t>(KBase64Chars[(LBits << (6 - LBitCount)) & 0x3F]));
        ASink.Put('-');
        LBits = 0;
        LBitCount = 0;
        LInBase64 = false;
    };
    for (size_t I = 0; I < ACount && !ASink.Overflow(); ++I) {
        char16_t U = ASrc[I];
        if (IsUTF7Direct(U)) {
            if (LInBase64) CloseRun();
            ASink.Put(static_cast<uint8_t>(U));
            continue;
        }
        // A plus sign outside a run has the short form "+-". Inside a run it is packed like any
        // other unit, which avoids closing the run.
        if (U == '+' && !LInBase64) {
            uint8_t B[2] = {'+', '-'};
            ASink.Put(B, 2);
            continue;
        }
        if (!LInBase64) {
            ASink.Put('+');
            LInBase64 = true;
        }
        // At most 5 bits are left over from the previous unit, so no more than 21 are held at once
        // and the 32-bit accumulator suffices.
        LBits = (LBits << 16) | U;
        LBitCount += 16;
        while (LBitCount >= 6) {
            LBitCount -= 6;
            ASink.Put(static_cast<uint8_t>(KBase64Chars[(LBits >> LBitCount) & 0x3F]));
        }
        // Drops the bits already written, leaving just those that belong to the next digit.
        LBits &= (1u << LBitCount) - 1;
    }
    if (LInBase64) CloseRun();
    return ASink.Result();
}

// Alternates between direct text and base64 runs, and emits a unit whenever 16 bits have been
// gathered. "+AKM-" brings 18 bits: one unit, U+00A3, and two padding bits that are discarded when
// the run ends.
int64_t DecodeUTF7(uint32_t AFlags, const uint8_t* ASrc, size_t ACount, TUnitSink& ASink) {
    bool LInBase64 = false;
    uint32_t LBits = 0;
    int LBitCount = 0;
    for (size_t I = 0; I < ACount && !ASink.Overflow(); ++I) {
        uint8_t B = ASrc[I];
        // UTF-7 is pure ASCII, so a high byte is invalid in either state. It also ends an open
        // run, and the text after it is read as direct characters.
        if (B >= 0x80) {
            if (AFlags & MB_ERR_INVALID_CHARS) return -1;
            LInBase64 = false;
            ASink.Put(KReplacementChar);
            continue;
        }
        if (!LInBase64) {
            if (B == '+') {
                if (I + 1 < ACount && ASrc[I + 1] == '-') {
                    ASink.Put(u'+');
                    ++I;
                } else {
                    // The accumulator is cleared here, at the start of a run, because the end of
                    // the previous one may have left padding bits in it.
                    LInBase64 = true;
                    LBits = 0;
                    LBitCount = 0;
                }
            } else {
                ASink.Put(B);
            }
            continue;
        }
        int V = Base64Value(B);
        if (V >= 0) {
            LBits = (LBits << 6) | static_cast<uint32_t>(V);
            LBitCount += 6;
            if (LBitCount >= 16) {
                LBitCount -= 16;
                ASink.Put(static_cast<char16_t>((LBits >> LBitCount) & 0xFFFF));
                LBits &= (1u << LBitCount) - 1;
            }
            continue;
        }
        // The run ends; left-over padding bits are dropped, a "-" is absorbed.
        LInBase64 = false;
        // Any terminator other than "-" is itself text and must be kept.
        if (B != '-') ASink.Put(B);
    }
    return ASink.Result();
}

//--- UTF-16 and UTF-32 -------------------------------------------------------------

// The units are copied unchanged, surrogates included.
int64_t EncodeUTF16(bool ABigEndian, const char16_t* ASrc, size_t ACount, TByteSink& ASink) {
    // The low byte is put first and the two are swapped for big-endian, so U+20AC becomes AC 20 or
    // 20 AC whatever the byte order of the host.
    for (size_t I = 0; I < ACount && !ASink.Overflow(); ++I) {
        uint8_t B[2] = {static_cast<uint8_t>(ASrc[I] & 0xFF), static_cast<uint8_t>(ASrc[I] >> 8)};
        if (ABigEndian) std::swap(B[0], B[1]);
        ASink.Put(B, 2);
    }
    return ASink.Result();
}

// Joins byte pairs into units without checking how surrogates are paired, so lone ones survive.
// The only malformed input it recognizes is an odd byte count.
int64_t DecodeUTF16(uint32_t AFlags, bool ABigEndian, const uint8_t* ASrc, size_t ACount, TUnitSink& ASink) {
    size_t I = 0;
    for (; I + 1 < ACount && !ASink.Overflow(); I += 2) {
        uint16_t U = ABigEndian ? static_cast<uint16_t>((ASrc[I] << 8) | ASrc[I + 1])
                                : static_cast<uint16_t>(ASrc[I] | (ASrc[I + 1] << 8));
        ASink.Put(static_cast<char16_t>(U));
    }
    if (I < ACount) {  // an odd last byte
        if (AFlags & MB_ERR_INVALID_CHARS) return -1;
        ASink.Put(KReplacementChar);
    }
    return ASink.Result();
}

int64_t EncodeUTF32(uint32_t AFlags, bool ABigEndian, const char16_t* ASrc, size_t ACount, TByteSink& ASink) {
    for (size_t I = 0; I < ACount && !ASink.Overflow(); ++I) {
        uint32_t LCp = ASrc[I];
        // UTF-32 has one value per character, so a pair is joined first: D83D DE00 becomes
        // 0x1F600, written little-endian as 00 F6 01 00.
        if (IsHigh(ASrc[I]) && I + 1 < ACount && IsLow(ASrc[I + 1])) {
            LCp = 0x10000 + ((LCp - 0xD800) << 10) + (ASrc[I + 1] - 0xDC00u);
            ++I;
        } else if (LCp >= 0xD800 && LCp <= 0xDFFF) {
            if (AFlags & WC_ERR_INVALID_CHARS) return -1;
            LCp = KReplacementChar;
        }
        uint8_t B[4] = {static_cast<uint8_t>(LCp), static_cast<uint8_t>(LCp >> 8), static_cast<uint8_t>(LCp >> 16),
                        static_cast<uint8_t>(LCp >> 24)};
        if (ABigEndian) {
            std::swap(B[0], B[3]);
            std::swap(B[1], B[2]);
        }
        ASink.Put(B, 4);
    }
    return ASink.Result();
}

int64_t DecodeUTF32(uint32_t AFlags, bool ABigEndian, const uint8_t* ASrc, size_t ACount, TUnitSink& ASink) {
    size_t I = 0;
    // The bound is written as I + 3 < ACount because ACount - 3 would wrap around for inputs
    // shorter than three bytes.
    for (; I + 3 < ACount && !ASink.Overflow(); I += 4) {
        // The bytes are widened to unsigned before shifting, since a byte of 0x80 or more shifted
        // by 24 would not fit a signed int.
        uint32_t LCp = ABigEndian ? (uint32_t(ASrc[I]) << 24) | (uint32_t(ASrc[I + 1]) << 16) |
                                        (uint32_t(ASrc[I + 2]) << 8) | ASrc[I + 3]
                                  : (uint32_t(ASrc[I + 3]) << 24) | (uint32_t(ASrc[I + 2]) << 16) |
                                        (uint32_t(ASrc[I + 1]) << 8) | ASrc[I];
        // Surrogate values are rejected along with those above U+10FFFF, as neither is a character
        // in UTF-32. This also keeps PutCodePoint within its range.
        if (LCp > 0x10FFFF || (LCp >= 0xD800 && LCp <= 0xDFFF)) {
            if (AFlags & MB_ERR_INVALID_CHARS) return -1;
            LCp = KReplacementChar;
        }
        PutCodePoint(ASink, LCp);
    }
    // One to three left-over bytes count as a single malformed character and give one U+FFFD.
    if (I < ACount) {  // a partial last character
        if (AFlags & MB_ERR_INVALID_CHARS) return -1;
        ASink.Put(KReplacementChar);
    }
    return ASink.Result();
}

//--- iconv -------------------------------------------------------------------------

const char* HostUTF16Name() { return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE"; }

// The value iconv_open returns on failure.
const iconv_t KNoIconv = reinterpret_cast<iconv_t>(-1);

// iconv descriptors carry conversion state and may not be shared between
// threads: each thread keeps its own, opened on first use.
class TIconvCache {
public:
    TIconvCache() = default;
    // Copying is ruled out because two caches holding the same descriptors would both close them.
    TIconvCache(const TIconvCache&) = delete;
    TIconvCache& operator=(const TIconvCache&) = delete;
    ~TIconvCache() {
        for (TItem& I : FItems) {
            if (I.Descriptor != KNoIconv) iconv_close(I.Descriptor);
        }
    }

    // KNoIconv when the conversion library has no such converter.
    iconv_t Get(const TCodePageEntry& AEntry, bool AToCodePage) {
        // The two directions need separate descriptors, so the direction is part of the key. A
        // linear search is enough for the few code pages a thread uses.
        for (TItem& I : FItems) {
            if (I.CodePage == AEntry.CodePage && I.ToCodePage == AToCodePage) return I.Descriptor;
        }
        iconv_t D = AToCodePage ? iconv_open(AEntry.IconvName, HostUTF16Name())
                                : iconv_open(HostUTF16Name(), AEntry.IconvName);
        // A failed open is stored too, so a converter the system lacks is asked for only once per
        // thread.
        FItems.push_back({AEntry.CodePage, AToCodePage, D});
        return D;
    }

private:
    struct TItem {
        uint32_t CodePage;
        bool ToCodePage;
        iconv_t Descriptor;
    };
    std::vector<TItem> FItems;
};

// One cache per thread, created on first use and destroyed with the thread, which closes its
// descriptors. A descriptor obtained here must not be handed to another thread.
TIconvCache& IconvCache() {
    thread_local TIconvCache LCache;
    return LCache;
}

// Size in bytes of the output piece passed to AFlush. It must hold the longest sequence a
// converter emits at once, because E2BIG without progress would repeat the loop forever.
constexpr size_t KIconvChunk = 1024;

// Runs iconv over the whole input, handing every produced chunk to AFlush.
// AOnError is called at an unconvertible or incomplete input position and
// returns the input bytes to skip, or 0 to give up.
template <class TFlush, class TOnError>
bool RunIconv(iconv_t ADesc, const char* AIn, size_t AInSize, TFlush AFlush, TOnError AOnError) {
    // The descriptor comes from the cache, and an earlier conversion that gave up may have left it
    // in the middle of a shift sequence.
    iconv(ADesc, nullptr, nullptr, nullptr, nullptr);  // initial shift state
    char LBuf[KIconvChunk];
    char* LIn = const_cast<char*>(AIn);
    size_t LInLeft = AInSize;
    while (LInLeft > 0) {
        char* LOut = LBuf;
        size_t LOutLeft = sizeof LBuf;
        size_t R = iconv(ADesc, &LIn, &LInLeft, &LOut, &LOutLeft);
        // Saved at once, because the call to AFlush may change errno.
        int LErr = errno;
        // Whatever was converted before an error is flushed first, so that the replacement
        // AOnError writes lands after it in the output.
        if (!AFlush(LBuf, static_cast<size_t>(LOut - LBuf))) return false;
        if (R != static_cast<size_t>(-1)) continue;
        // The chunk was full. iconv has advanced LIn and LInLeft, so the next round continues from
        // there with an empty buffer.
        if (LErr == E2BIG) continue;
        if (LErr != EILSEQ && LErr != EINVAL) return false;
        size_t LSkip = AOnError(LIn, LInLeft);
        if (LSkip == 0) return false;
        LIn += LSkip;
        LInLeft -= LSkip;
    }
    // Back to the initial shift state (stateful code pages end with an escape).
    char* LOut = LBuf;
    size_t LOutLeft = sizeof LBuf;
    iconv(ADesc, nullptr, nullptr, &LOut, &LOutLeft);
    // The closing escape goes through the sink like the text, so a buffer with room for the text
    // alone still fails.
    return AFlush(LBuf, static_cast<size_t>(LOut - LBuf));
}

int64_t EncodeIconv(const TCodePageEntry& AEntry, uint32_t AFlags, const char16_t* ASrc, size_t ACount,
                    TByteSink& ASink) {
    iconv_t D = IconvCache().Get(AEntry, true);
    if (D == KNoIconv) return -1;
    auto LFlush = [&](const char* P, size_t N) {
        // Returning false on overflow makes RunIconv stop, and the function then reports -1.
        ASink.Put(reinterpret_cast<const uint8_t*>(P), N);
        return !ASink.Overflow();
    };
    auto LOnError = [&](char* AAt, size_t ALeft) -> size_t {
        if (AFlags & WC_ERR_INVALID_CHARS) return 0;
        char16_t U;
        std::memcpy(&U, AAt, sizeof U);
        size_t LSkip = sizeof(char16_t);
        if (ALeft < sizeof(char16_t)) return ALeft;
        // A pair the code page cannot express is skipped as a whole, so one character gives one
        // "?" and not two.
        if (IsHigh(U) && ALeft >= 2 * sizeof(char16_t)) {
            char16_t LNext;
            std::memcpy(&LNext, AAt + sizeof(char16_t), sizeof LNext);
            if (IsLow(LNext)) LSkip = 2 * sizeof(char16_t);
        }
        // The control goes out as the byte of the same value, U+0081 as 0x81, bypassing the
        // converter. That is possible because 1252 has no shift state.
        if (AEntry.CodePage == 1252 && Is1252Hole(U)) {
            ASink.Put(static_cast<uint8_t>(U));
            return LSkip;
        }
        // The code page's own "?", through the converter so that a stateful
        // code page gets it in the right shift state.
        const char16_t LQuestion = u'?';
        char* LIn = const_cast<char*>(reinterpret_cast<const char*>(&LQuestion));
        size_t LInLeft = sizeof LQuestion;
        char LBuf[16];
        char* LOut = LBuf;
        size_t LOutLeft = sizeof LBuf;
        iconv(D, &LIn, &LInLeft, &LOut, &LOutLeft);
        ASink.Put(reinterpret_cast<const uint8_t*>(LBuf), static_cast<size_t>(LOut - LBuf));
        return LSkip;
    };
    if (!RunIconv(D, reinterpret_cast<const char*>(ASrc), ACount * sizeof(char16_t), LFlush, LOnError)) return -1;
    return ASink.Result();
}

int64_t DecodeIconv(const TCodePageEntry& AEntry, uint32_t AFlags, const uint8_t* ASrc, size_t ACount,
                    TUnitSink& ASink) {
    iconv_t D = IconvCache().Get(AEntry, false);
    if (D == KNoIconv) return -1;
    auto LFlush = [&](const char* P, size_t N) {
        // Units are copied out with memcpy because the char buffer carries no alignment guarantee
        // for char16_t.
        for (size_t I = 0; I + sizeof(char16_t) <= N; I += sizeof(char16_t)) {
            char16_t U;
            std::memcpy(&U, P + I, sizeof U);
            ASink.Put(U);
        }
        return !ASink.Overflow();
    };
    auto LOnError = [&](char* AAt, size_t) -> size_t {
        if (AFlags & MB_ERR_INVALID_CHARS) return 0;
        uint8_t B = static_cast<uint8_t>(*AAt);
        // One byte is replaced and skipped, and decoding resumes at the next, so the bytes after a
        // bad lead byte get their own chance to be read as characters.
        ASink.Put((AEntry.CodePage == 1252 && Is1252Hole(B)) ? static_cast<char16_t>(B) : KReplacementChar);
        return 1;
    };
    if (!RunIconv(D, reinterpret_cast<const char*>(ASrc), ACount, LFlush, LOnError)) return -1;
    return ASink.Result();
}

}  // namespace

//--- Public functions ----------------------------------------------------------

uint32_t ResolveCodePage(uint32_t ACodePage) { return ACodePage == CP_ACP ? SystemAnsiCodePage() : ACodePage; }

const char* CodePageIconvName(uint32_t ACodePage) {
    const TCodePageEntry* E = FindEntry(ResolveCodePage(ACodePage));
    return E ? E->IconvName : nullptr;
}

// Being in the table is enough for the native encodings. The others must also open in both
// directions, which leaves the descriptors in this thread's cache for later conversions.
bool IsValidCodePage(uint32_t ACodePage) {
    const TCodePageEntry* E = FindEntry(ResolveCodePage(ACodePage));
    if (!E) return false;
    if (E->Native != nkNone) return true;
    return IconvCache().Get(*E, true) != KNoIconv && IconvCache().Get(*E, false) != KNoIconv;
}

bool GetCodePageInfo(uint32_t ACodePage, TCodePageInfo& AInfo) {
    // Resolved up front so that AInfo reports the actual number and not CP_ACP. When the code page
    // is not valid, AInfo is left untouched.
    const uint32_t LCodePage = ResolveCodePage(ACodePage);
    if (!IsValidCodePage(LCodePage)) return false;
    const TCodePageEntry* E = FindEntry(LCodePage);
    AInfo = TCodePageInfo();
    AInfo.CodePage = LCodePage;
    AInfo.MaxCharSize = E->MaxCharSize;
    AInfo.CodePageName = E->IconvName;
    std::memcpy(AInfo.LeadByte, E->LeadByte, sizeof E->LeadByte);
    const char16_t LQuestion = u'?';
    uint8_t LBuf[8];
    // The default character is found by encoding "?" itself, so an EBCDIC page reports its own
    // byte for it. At most two bytes are kept: for 12000 the encoding is 3F 00 00 00 and 3F 00 is
    // stored.
    int64_t N = UnicodeToCodePage(LCodePage, 0, &LQuestion, 1, LBuf, sizeof LBuf);
    if (N > 0) {
        AInfo.DefaultCharSize = static_cast<uint32_t>(std::min<int64_t>(N, 2));
        std::memcpy(AInfo.DefaultChar, LBuf, AInfo.DefaultCharSize);
    }
    return true;
}

// Returns the bytes written, or the bytes needed when ADest is null. The value -1 covers an
// unknown code page, a missing converter, a buffer that is too small and, with
// WC_ERR_INVALID_CHARS, input the converter rejects. UTF-7 and UTF-16 take no notice of AFlags.
int64_t UnicodeToCodePage(uint32_t ACodePage, uint32_t AFlags, const char16_t* ASrc, size_t ASrcCount,
                          uint8_t* ADest, size_t ADestSize) {
    const TCodePageEntry* E = FindEntry(ResolveCodePage(ACodePage));
    if (!E) return -1;
    TByteSink LSink(ADest, ADest ? ADestSize : 0);
    // Tested after the lookup, so an unknown code page gives -1 even for empty input.
    if (ASrcCount == 0) return 0;
    switch (E->Native) {
        case nkUTF8: return EncodeUTF8(AFlags, ASrc, ASrcCount, LSink);
        case nkUTF7: return EncodeUTF7(ASrc, ASrcCount, LSink);
        case nkUTF16LE: return EncodeUTF16(false, ASrc, ASrcCount, LSink);
        case nkUTF16BE: return EncodeUTF16(true, ASrc, ASrcCount, LSink);
        case nkUTF32LE: return EncodeUTF32(AFlags, false, ASrc, ASrcCount, LSink);
        case nkUTF32BE: return EncodeUTF32(AFlags, true, ASrc, ASrcCount, LSink);
        case nkNone: break;
    }
    return EncodeIconv(*E, AFlags, ASrc, ASrcCount, LSink);
}

// The mirror of UnicodeToCodePage: sizes are in UTF-16 units, a null ADest counts, and
// MB_ERR_INVALID_CHARS turns malformed input into -1 where U+FFFD would otherwise be written.
int64_t CodePageToUnicode(uint32_t ACodePage, uint32_t AFlags, const uint8_t* ASrc, size_t ASrcCount,
                          char16_t* ADest, size_t ADestSize) {
    const TCodePageEntry* E = FindEntry(ResolveCodePage(ACodePage));
    if (!E) return -1;
    TUnitSink LSink(ADest, ADest ? ADestSize : 0);
    if (ASrcCount == 0) return 0;
    switch (E->Native) {
        case nkUTF8: return DecodeUTF8(AFlags, ASrc, ASrcCount, LSink);
        case nkUTF7: return DecodeUTF7(AFlags, ASrc, ASrcCount, LSink);
        case nkUTF16LE: return DecodeUTF16(AFlags, false, ASrc, ASrcCount, LSink);
        case nkUTF16BE: return DecodeUTF16(AFlags, true, ASrc, ASrcCount, LSink);
        case nkUTF32LE: return DecodeUTF32(AFlags, false, ASrc, ASrcCount, LSink);
        case nkUTF32BE: return DecodeUTF32(AFlags, true, ASrc, ASrcCount, LSink);
        case nkNone: break;
    }
    return DecodeIconv(*E, AFlags, ASrc, ASrcCount, LSink);
}

namespace {
[[noreturn]] void RaiseInvalidCodePage() { throw EEncodingError("Invalid codepage"); }
}  // namespace

// Counts, allocates, then converts again into the exact size. The flags are 0, so unconvertible
// characters are replaced and do not raise.
TBytes Utf16ToCodePage(const char16_t* AUnits, size_t ACount, uint32_t ACodePage) {
    int64_t N = UnicodeToCodePage(ACodePage, 0, AUnits, ACount, nullptr, 0);
    // Must come before the allocation, because -1 cast to size_t would ask for an enormous array.
    if (N < 0) RaiseInvalidCodePage();
    TBytes LResult(static_cast<size_t>(N));
    // The second pass has to produce exactly the counted size; any other outcome raises, so a
    // partly filled array is never returned.
    if (N > 0 && UnicodeToCodePage(ACodePage, 0, AUnits, ACount, LResult.data(), LResult.size()) != N) {
        RaiseInvalidCodePage();
    }
    return LResult;
}

// Works in the same two passes as Utf16ToCodePage. The string is created at its final length with
// zeros, which the second pass overwrites.
UTF16String CodePageToUtf16(const uint8_t* ABytes, size_t ACount, uint32_t ACodePage) {
    int64_t N = CodePageToUnicode(ACodePage, 0, ABytes, ACount, nullptr, 0);
    if (N < 0) RaiseInvalidCodePage();
    UTF16String LResult(static_cast<size_t>(N), u'\0');
    if (N > 0 && CodePageToUnicode(ACodePage, 0, ABytes, ACount, LResult.data(), LResult.size()) != N) {
        RaiseInvalidCodePage();
    }
    return LResult;
}

// UTF-16 is the intermediate form even when the target is 65001, so the text is then decoded and
// encoded anew.
TBytes Utf8ToCodePage(std::string_view AText, uint32_t ACodePage) {
    UTF16String LUnits = Utf8ToUtf16(AText);
    return Utf16ToCodePage(LUnits.data(), LUnits.size(), ACodePage);
}

String CodePageToUtf8(const uint8_t* ABytes, size_t ACount, uint32_t ACodePage) {
    return Utf16ToUtf8(CodePageToUtf16(ABytes, ACount, ACodePage));
}

}  // namespace qzv
