/*
 * Converts and compares text held as UTF-8 bytes, and turns numbers into text and back. Decoding
 * goes through NextCodePoint, which steps over bad bytes one at a time, and the case-insensitive
 * Ansi functions build on it; the plain ones fold ASCII only and so keep byte lengths. Integer
 * readers share one parser and add their own range checks. Float writers take rounded digits from
 * PrintScientific or PrintFixed and then apply the separators of a TFormatSettings. The Format
 * overloads end in FormatImpl, which walks the format once and throws EConvertError on a mismatch.
 */
#include "platform/rtl/SysUtils.h"

#include <locale.h>
#include <wctype.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qzv {

//--- UTF-8 and UTF-16 ----------------------------------------------------------

namespace {

constexpr uint32_t KReplacement = 0xFFFD;

// Continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
bool IsCont(uint8_t B) { return (B & 0xC0) == 0x80; }

constexpr uint64_t KHighBits = 0x8080808080808080ull;

// Where the first byte with its high bit set lies in a word read from
// memory, given the word's high bits (at least one set).
size_t FirstHighByte(uint64_t AHighBits) {
    // The byte at the lowest address is the least significant here, so trailing zeros count the
    // ASCII bytes before the hit. With only bit 23 set, 23 / 8 gives byte 2.
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<size_t>(std::countr_zero(AHighBits)) / 8;
    } else {
        return static_cast<size_t>(std::countl_zero(AHighBits)) / 8;
    }
}

// A word at a time; the last word reaches back over bytes already seen.
// Fewer than 8 bytes go one by one.
size_t AsciiPrefixWords(const uint8_t* AData, size_t ACount) {
    if (ACount < 8) {
        size_t I = 0;
        while (I < ACount && AData[I] < 0x80) ++I;
        return I;
    }
    for (size_t I = 0;; I += 8) {
        // With 13 bytes the second step would start at 8 and read past the end, so it starts at 5
        // instead. Bytes 5 to 7 are already known to be ASCII, so the first hit in this word is
        // still the first in the text.
        if (I + 8 > ACount) I = ACount - 8;
        uint64_t LWord;
        std::memcpy(&LWord, AData + I, sizeof(LWord));
        if (uint64_t LHigh = LWord & KHighBits) return I + FirstHighByte(LHigh);
        if (I + 8 == ACount) return ACount;
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// At least 32 bytes. With AVX2 128 bytes a step, then 32, then one last
// step that reaches back over bytes already seen; with SSE2 (every x86-64
// has it) the same with 64 and 16.
__attribute__((target("avx2"))) size_t AsciiPrefixLengthAvx2(const uint8_t* AData, size_t ACount) {
    // Gives one mask bit per byte, taken from the byte's high bit, with bit 0 for the lowest
    // address. Trailing zeros of the mask are therefore the offset of the first non-ASCII byte.
    auto LHigh = [AData](size_t AAt) __attribute__((target("avx2"))) {
        return static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(AData + AAt))));
    };
    size_t I = 0;
    for (; I + 128 <= ACount; I += 128) {
        const __m256i* P = reinterpret_cast<const __m256i*>(AData + I);
        // The four blocks are merged because the fast loop only needs to know whether there is a
        // hit. It leaves without advancing I, and the 32-byte loop below goes over the same blocks
        // to find the place.
        __m256i LAny = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(P), _mm256_loadu_si256(P + 1)),
                                       _mm256_or_si256(_mm256_loadu_si256(P + 2), _mm256_loadu_si256(P + 3)));
        if (_mm256_movemask_epi8(LAny) != 0) break;
    }
    for (; I + 32 <= ACount; I += 32) {
        if (unsigned LMask = LHigh(I)) return I + static_cast<size_t>(std::countr_zero(LMask));
    }
    // Fewer than 32 bytes are left here. The last load starts at ACount - 32, which is why the
    // caller must pass at least 32 bytes; 100 bytes are covered by loads at 0, 32, 64 and 68.
    if (I == ACount) return ACount;
    unsigned LMask = LHigh(ACount - 32);
    return LMask ? ACount - 32 + static_cast<size_t>(std::countr_zero(LMask)) : ACount;
}

// Needs at least 16 bytes, since the closing load starts at ACount - 16. The 64-byte loop stops on
// a hit without locating it, and the 16-byte loop then finds the byte.
size_t AsciiPrefixLengthSse2(const uint8_t* AData, size_t ACount) {
    auto LHigh = [AData](size_t AAt) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(AData + AAt))));
    };
    size_t I = 0;
    for (; I + 64 <= ACount; I += 64) {
        const __m128i* P = reinterpret_cast<const __m128i*>(AData + I);
        __m128i LAny = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(P), _mm_loadu_si128(P + 1)),
                                    _mm_or_si128(_mm_loadu_si128(P + 2), _mm_loadu_si128(P + 3)));
        if (_mm_movemask_epi8(LAny) != 0) break;
    }
    for (; I + 16 <= ACount; I += 16) {
        if (unsigned LMask = LHigh(I)) return I + static_cast<size_t>(std::countr_zero(LMask));
    }
    if (I == ACount) return ACount;
    unsigned LMask = LHigh(ACount - 16);
    return LMask ? ACount - 16 + static_cast<size_t>(std::countr_zero(LMask)) : ACount;
}

size_t WidestAsciiScan() {
    __builtin_cpu_init();  // may run before the compiler's own start-up code
    return __builtin_cpu_supports("avx2") ? 32 : 16;
}
#else
size_t WidestAsciiScan() { return 8; }
#endif

// Bytes per step for AsciiPrefixLength. It is atomic because SetAsciiScanWidth may change it while
// other threads scan; relaxed reads are enough, as each width gives the same result and an old
// value costs only speed.
std::atomic<size_t> GAsciiScanWidth{WidestAsciiScan()};

}  // namespace

size_t SetAsciiScanWidth(size_t ABytes) {
    // Rounds the request down to a supported step: 20 gives 16, and 0 gives 8. The cap on the next
    // line matters for correctness, because choosing 32 on a processor without AVX2 would run
    // instructions it does not have.
    size_t LWidth = ABytes >= 32 ? 32 : ABytes >= 16 ? 16 : 8;
    GAsciiScanWidth = std::min(LWidth, WidestAsciiScan());
    return GAsciiScanWidth;
}

// Text of protocols is ASCII almost always, and lines are decoded with this
// test first: it takes wide steps where the processor has them.
size_t AsciiPrefixLength(const uint8_t* AData, size_t ACount) {
    // This also meets the minimum length of the two vector scans, whose last load reaches back by
    // a full register.
    if (ACount < 32) return AsciiPrefixWords(AData, ACount);
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    switch (GAsciiScanWidth.load(std::memory_order_relaxed)) {
        case 32: return AsciiPrefixLengthAvx2(AData, ACount);
        case 16: return AsciiPrefixLengthSse2(AData, ACount);
        default: break;
    }
#endif
    return AsciiPrefixWords(AData, ACount);
}

// Decodes one code point at AIndex, which must be below the text's size. Malformed input gives
// U+FFFD and moves AIndex by exactly one byte, so callers' loops end and can pick up at the next
// valid byte. For E2 82 AC, LCp goes 0x2, 0x82, 0x20AC and AIndex moves by three.
uint32_t NextCodePoint(std::string_view AText, size_t& AIndex) {
    const size_t LLen = AText.size();
    uint8_t B0 = static_cast<uint8_t>(AText[AIndex]);
    if (B0 < 0x80) {
        ++AIndex;
        return B0;
    }
    int LNeed;
    uint32_t LCp;
    uint32_t LMin;
    // 0xC0 and 0xC1 could only start overlong forms, 0x80 to 0xBF are continuation bytes, and 0xF5
    // and up would pass U+10FFFF. They all fall to the last branch.
    if (B0 >= 0xC2 && B0 <= 0xDF) {
        LNeed = 1; LCp = B0 & 0x1F; LMin = 0x80;
    } else if (B0 >= 0xE0 && B0 <= 0xEF) {
        LNeed = 2; LCp = B0 & 0x0F; LMin = 0x800;
    } else if (B0 >= 0xF0 && B0 <= 0xF4) {
        LNeed = 3; LCp = B0 & 0x07; LMin = 0x10000;
    } else {
        ++AIndex;
        return KReplacement;
    }
    size_t I = AIndex + 1;
    for (int K = 0; K < LNeed; ++K, ++I) {
        if (I >= LLen || !IsCont(static_cast<uint8_t>(AText[I]))) {
            // Only the lead byte is skipped, even if some continuation bytes matched. A text that
            // ends after E2 82 therefore gives two replacements, one for each byte.
            ++AIndex;
            return KReplacement;
        }
        LCp = (LCp << 6) | (static_cast<uint8_t>(AText[I]) & 0x3F);
    }
    // Refuses what the lead byte alone cannot rule out: E0 80 80 decodes to 0, below LMin 0x800,
    // so it is overlong; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (LCp < LMin || LCp > 0x10FFFF || (LCp >= 0xD800 && LCp <= 0xDFFF)) {
        ++AIndex;
        return KReplacement;
    }
    AIndex = I;
    return LCp;
}

void AppendCodePoint(String& AText, uint32_t ACp) {
    // Replaced before the length is chosen, so the bytes appended are well-formed UTF-8 for any
    // ACp.
    if ((ACp >= 0xD800 && ACp <= 0xDFFF) || ACp > 0x10FFFF) ACp = KReplacement;
    if (ACp < 0x80) {
        AText.push_back(static_cast<char>(ACp));
    } else if (ACp < 0x800) {
        AText.push_back(static_cast<char>(0xC0 | (ACp >> 6)));
        AText.push_back(static_cast<char>(0x80 | (ACp & 0x3F)));
    } else if (ACp < 0x10000) {
        // For 0x20AC the three bytes are 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC.
        AText.push_back(static_cast<char>(0xE0 | (ACp >> 12)));
        AText.push_back(static_cast<char>(0x80 | ((ACp >> 6) & 0x3F)));
        AText.push_back(static_cast<char>(0x80 | (ACp & 0x3F)));
    } else {
        AText.push_back(static_cast<char>(0xF0 | (ACp >> 18)));
        AText.push_back(static_cast<char>(0x80 | ((ACp >> 12) & 0x3F)));
        AText.push_back(static_cast<char>(0x80 | ((ACp >> 6) & 0x3F)));
        AText.push_back(static_cast<char>(0x80 | (ACp & 0x3F)));
    }
}

UTF16String Utf8ToUtf16(std::string_view AText) {
    UTF16String LResult;
    // Enough without growing: a sequence of one to three bytes gives one unit, and four bytes give
    // two.
    LResult.reserve(AText.size());
    size_t I = 0;
    while (I < AText.size()) {
        uint32_t LCp = NextCodePoint(AText, I);
        if (LCp >= 0x10000) {
            // The 20 bits left after the subtraction are split into two halves of ten. 0x1F600
            // becomes 0xF600, whose upper half 0x3D gives 0xD83D and whose lower half 0x200 gives
            // 0xDE00.
            LCp -= 0x10000;
            LResult.push_back(static_cast<char16_t>(0xD800 + (LCp >> 10)));
            LResult.push_back(static_cast<char16_t>(0xDC00 + (LCp & 0x3FF)));
        } else {
            LResult.push_back(static_cast<char16_t>(LCp));
        }
    }
    return LResult;
}

String Utf16ToUtf8(const char16_t* AUnits, size_t ACount) {
    String LResult;
    // A lower bound that fits ASCII exactly; a single unit can take up to three bytes, and then
    // the string grows.
    LResult.reserve(ACount);
    for (size_t I = 0; I < ACount; ++I) {
        uint32_t U = AUnits[I];
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // counts as a lone one.
        if (U >= 0xD800 && U <= 0xDBFF && I + 1 < ACount && AUnits[I + 1] >= 0xDC00 && AUnits[I + 1] <= 0xDFFF) {
            uint32_t LCp = 0x10000 + ((U - 0xD800) << 10) + (AUnits[I + 1] - 0xDC00);
            AppendCodePoint(LResult, LCp);
            // The low half has been used up with the high one; without this step it would be
            // written again as U+FFFD.
            ++I;
        } else {
            AppendCodePoint(LResult, U);  // a lone surrogate becomes U+FFFD
        }
    }
    return LResult;
}

String Utf16ToUtf8(const UTF16String& AUnits) { return Utf16ToUtf8(AUnits.data(), AUnits.size()); }

// Gives the size Utf8ToUtf16 would return, without building the string. A malformed byte counts as
// one unit, as it does there.
size_t Utf16Length(std::string_view AText) {
    size_t LCount = 0;
    size_t I = 0;
    while (I < AText.size()) {
        uint32_t LCp = NextCodePoint(AText, I);
        LCount += LCp >= 0x10000 ? 2 : 1;
    }
    return LCount;
}

//--- 1-based positions -------------------------------------------------------

int32_t Pos(std::string_view ASubStr, std::string_view AText) { return PosEx(ASubStr, AText, 1); }

// Positions count bytes from 1, and 0 means not found. PosEx("b", "abcb", 3) searches from index
// 2, finds index 3 and returns 4.
int32_t PosEx(std::string_view ASubStr, std::string_view AText, int32_t AOffset) {
    // An empty ASubStr gives 0, where std::string_view::find would report a match. The sign of
    // AOffset is tested before the cast, which would turn a negative value into a huge one.
    if (ASubStr.empty() || AOffset < 1 || static_cast<size_t>(AOffset) > AText.size()) return 0;
    size_t P = AText.find(ASubStr, static_cast<size_t>(AOffset - 1));
    return P == std::string_view::npos ? 0 : static_cast<int32_t>(P + 1);
}

String Copy(std::string_view AText, int32_t AIndex, int32_t ACount) {
    // Only the start is moved; ACount stays as given. Copy("abc", -1, 2) returns "ab", and a count
    // that runs past the end is cut by substr.
    if (AIndex < 1) AIndex = 1;
    if (ACount <= 0 || static_cast<size_t>(AIndex) > AText.size()) return String();
    return String(AText.substr(static_cast<size_t>(AIndex - 1), static_cast<size_t>(ACount)));
}

void Delete(String& AText, int32_t AIndex, int32_t ACount) {
    // Unlike Copy and Insert, an index below 1 is not moved to 1 here: the text stays as it is.
    if (AIndex < 1 || static_cast<size_t>(AIndex) > AText.size() || ACount <= 0) return;
    AText.erase(static_cast<size_t>(AIndex - 1), static_cast<size_t>(ACount));
}

void Insert(std::string_view ASource, String& ADest, int32_t AIndex) {
    if (AIndex < 1) AIndex = 1;
    // An index past the end appends, since insert would throw for a position beyond the size.
    size_t LAt = std::min(static_cast<size_t>(AIndex - 1), ADest.size());
    ADest.insert(LAt, ASource);
}

// ADelimiters is a set of single bytes, not a text to find as a whole. The result is the 1-based
// place of the last one, or 0 if there is none.
int32_t LastDelimiter(std::string_view ADelimiters, std::string_view AText) {
    size_t P = AText.find_last_of(ADelimiters);
    return P == std::string_view::npos ? 0 : static_cast<int32_t>(P + 1);
}

//--- Trimming, case, comparison ----------------------------------------------

namespace {
// The cast matters where char is signed: bytes of multi-byte UTF-8 sequences would be negative
// there and be trimmed as if they were blanks.
bool IsTrimmed(char C) { return static_cast<uint8_t>(C) <= 32; }

// Keeps case mapping independent of the process's current locale. The handle is made once, on
// first use, and is kept for the rest of the run.
locale_t FixedLocale() {
    static locale_t LLocale = [] {
        locale_t L = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!L) L = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
        return L;
    }();
    return LLocale;
}

// Applies AMap to each code point and encodes the result again. The output may differ in byte
// length from the input, since a mapped character can need more or fewer bytes.
template <class F>
String MapCodePoints(std::string_view AText, F AMap) {
    String LResult;
    LResult.reserve(AText.size());
    size_t I = 0;
    while (I < AText.size()) {
        uint8_t B = static_cast<uint8_t>(AText[I]);
        if (B < 0x80) {
            LResult.push_back(static_cast<char>(AMap(B)));
            ++I;
            continue;
        }
        size_t LStart = I;
        uint32_t LCp = NextCodePoint(AText, I);
        if (LCp == KReplacement && I == LStart + 1) {
            LResult.push_back(AText[LStart]);  // keep bytes that are not UTF-8
        } else {
            AppendCodePoint(LResult, AMap(LCp));
        }
    }
    return LResult;
}

uint32_t UpperCp(uint32_t C) { return static_cast<uint32_t>(towupper_l(static_cast<wint_t>(C), FixedLocale())); }
uint32_t LowerCp(uint32_t C) {
    // ASCII maps the same in the fixed locale; the table lookup is the cost.
    if (C < 0x80) return (C >= 'A' && C <= 'Z') ? C + 32 : C;
    return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(C), FixedLocale()));
}

// Bytes outside a to z, including those of multi-byte sequences, come back unchanged, so folding
// UTF-8 text this way cannot damage it.
char AsciiUpper(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; }
char AsciiLower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }
}  // namespace

String Trim(std::string_view AText) {
    size_t B = 0, E = AText.size();
    while (B < E && IsTrimmed(AText[B])) ++B;
    while (E > B && IsTrimmed(AText[E - 1])) --E;
    // For a text of blanks alone B has reached E, the second loop does not run, and the result is
    // empty.
    return String(AText.substr(B, E - B));
}

String TrimLeft(std::string_view AText) {
    size_t B = 0;
    while (B < AText.size() && IsTrimmed(AText[B])) ++B;
    return String(AText.substr(B));
}

String TrimRight(std::string_view AText) {
    size_t E = AText.size();
    while (E > 0 && IsTrimmed(AText[E - 1])) --E;
    return String(AText.substr(0, E));
}

// ASCII letters only, one byte for one byte. StringReplace relies on the length staying the same.
String UpperCase(std::string_view AText) {
    String R(AText);
    for (char& C : R) C = AsciiUpper(C);
    return R;
}

String LowerCase(std::string_view AText) {
    String R(AText);
    for (char& C : R) C = AsciiLower(C);
    return R;
}

// The sign of the result carries the order, not a fixed -1 or 1: "a" against "C" gives 65 - 67 =
// -2. When one text is a prefix of the other, the difference in length decides.
int32_t CompareText(std::string_view A, std::string_view B) {
    size_t N = std::min(A.size(), B.size());
    for (size_t I = 0; I < N; ++I) {
        // Through uint8_t, so that bytes from 0x80 up sort after ASCII whether char is signed or
        // not.
        int LA = static_cast<uint8_t>(AsciiUpper(A[I]));
        int LB = static_cast<uint8_t>(AsciiUpper(B[I]));
        if (LA != LB) return LA - LB;
    }
    return static_cast<int32_t>(A.size()) - static_cast<int32_t>(B.size());
}

// ASCII folding keeps lengths, so texts of different size cannot match and the comparison is
// skipped.
bool SameText(std::string_view A, std::string_view B) { return A.size() == B.size() && CompareText(A, B) == 0; }

int32_t CompareStr(std::string_view A, std::string_view B) {
    int R = A.compare(B);
    // The library promises only the sign of compare, so it is reduced to -1, 0 or 1.
    return R < 0 ? -1 : (R > 0 ? 1 : 0);
}

String AnsiUpperCase(std::string_view AText) { return MapCodePoints(AText, UpperCp); }
String AnsiLowerCase(std::string_view AText) { return MapCodePoints(AText, LowerCp); }

// Folds to lower case, where CompareText folds to upper. The underscore (0x5F) therefore sorts
// before the letters here and after them there.
int32_t AnsiCompareText(std::string_view A, std::string_view B) {
    size_t I = 0, J = 0;
    while (I < A.size() && J < B.size()) {
        uint32_t CA = LowerCp(NextCodePoint(A, I));
        uint32_t CB = LowerCp(NextCodePoint(B, J));
        if (CA != CB) return CA < CB ? -1 : 1;
    }
    if (I < A.size()) return 1;
    if (J < B.size()) return -1;
    return 0;
}

// Byte order, which for well-formed UTF-8 is also code point order; no locale has a say.
int32_t AnsiCompareStr(std::string_view A, std::string_view B) { return CompareStr(A, B); }

bool AnsiSameText(std::string_view A, std::string_view B) { return AnsiCompareText(A, B) == 0; }

bool AnsiStartsText(std::string_view ASubText, std::string_view AText) {
    if (ASubText.empty()) return true;
    // Compare code point by code point so that a prefix may differ in byte
    // length from the matching part of the text after case mapping.
    size_t I = 0, J = 0;
    while (I < ASubText.size()) {
        // The text ran out while part of ASubText was still unmatched.
        if (J >= AText.size()) return false;
        if (LowerCp(NextCodePoint(ASubText, I)) != LowerCp(NextCodePoint(AText, J))) return false;
    }
    return true;
}

bool AnsiEndsText(std::string_view ASubText, std::string_view AText) {
    if (ASubText.empty()) return true;
    UTF16String LSub = Utf8ToUtf16(AnsiLowerCase(ASubText));
    UTF16String LText = Utf8ToUtf16(AnsiLowerCase(AText));
    // The size test comes first because the difference is unsigned and would wrap for a suffix
    // longer than the text.
    return LText.size() >= LSub.size() && LText.compare(LText.size() - LSub.size(), LSub.size(), LSub) == 0;
}

bool AnsiContainsText(std::string_view AText, std::string_view ASubText) {
    // The position of an empty text is 0: a blank token matches nothing.
    if (ASubText.empty()) return false;
    // A byte search is enough for well-formed UTF-8: lead and continuation bytes have separate
    // ranges, so a match cannot start inside a character.
    return AnsiUpperCase(AText).find(AnsiUpperCase(ASubText)) != String::npos;
}

bool StartsStr(std::string_view ASubText, std::string_view AText) {
    // substr stops at the end of the text, so a longer ASubText simply compares unequal.
    return AText.substr(0, ASubText.size()) == ASubText;
}

bool EndsStr(std::string_view ASubText, std::string_view AText) {
    return AText.size() >= ASubText.size() && AText.substr(AText.size() - ASubText.size()) == ASubText;
}

// Finds matches in LText but copies from AText, so the parts between matches keep their case.
// Replacing all "x" in "aXbx" by "-" while ignoring case searches "AXBX", finds 1 and 3, and gives
// "a-b-".
String StringReplace(std::string_view AText, std::string_view AOld, std::string_view ANew, TReplaceFlags AFlags) {
    // An empty AOld would be found at LFrom each time without moving it on, and the loop would not
    // end with rfReplaceAll.
    if (AOld.empty()) return String(AText);
    const bool LAll = AFlags.Contains(rfReplaceAll);
    // These own the folded copies that LText and LOld may point into, so they have to live as long
    // as the loop.
    String LSearchText;
    String LSearchOld;
    std::string_view LText = AText;
    std::string_view LOld = AOld;
    if (AFlags.Contains(rfIgnoreCase)) {
        // ASCII folding keeps byte offsets equal between the two texts.
        LSearchText = UpperCase(AText);
        LSearchOld = UpperCase(AOld);
        LText = LSearchText;
        LOld = LSearchOld;
    }
    String LResult;
    size_t LFrom = 0;
    while (true) {
        size_t P = LText.find(LOld, LFrom);
        if (P == std::string_view::npos) break;
        LResult.append(AText.substr(LFrom, P - LFrom));
        LResult.append(ANew);
        // Continues behind the match in the source text. The inserted ANew is not searched, so
        // replacing "a" by "aa" ends.
        LFrom = P + AOld.size();
        if (!LAll) break;
    }
    LResult.append(AText.substr(LFrom));
    return LResult;
}

String StringOfChar(char AChar, int32_t ACount) { return ACount > 0 ? String(static_cast<size_t>(ACount), AChar) : String(); }

String QuotedStr(std::string_view AText, char AQuote) {
    String R;
    R.reserve(AText.size() + 2);
    R.push_back(AQuote);
    for (char C : AText) {
        // A quote inside the text is doubled, which lets DequotedStr tell it from the closing one:
        // it's becomes 'it''s'.
        if (C == AQuote) R.push_back(AQuote);
        R.push_back(C);
    }
    R.push_back(AQuote);
    return R;
}

String DequotedStr(std::string_view AText, char AQuote) {
    // A text that does not start with the quote comes back whole. Otherwise reading stops at the
    // first quote that is not doubled, and whatever follows is dropped; if no closing quote comes,
    // the rest of the text is taken.
    if (AText.empty() || AText[0] != AQuote) return String(AText);
    String R;
    size_t I = 1;
    while (I < AText.size()) {
        if (AText[I] == AQuote) {
            // The bound is tested first, so a quote in the last place counts as the closing one.
            if (I + 1 < AText.size() && AText[I + 1] == AQuote) {
                R.push_back(AQuote);
                I += 2;
                continue;
            }
            break;
        }
        R.push_back(AText[I++]);
    }
    return R;
}

//--- Integer conversion --------------------------------------------------------

String IntToStr(int64_t AValue) { return std::to_string(AValue); }
String UIntToStr(uint64_t AValue) { return std::to_string(AValue); }

// Digits are collected lowest first and reversed at the end, so the padding zeros appended before
// the reversal end up in front. 255 with four digits goes "FF", "FF00", "00FF". ADigits is a
// minimum and cuts nothing.
String IntToHex(uint64_t AValue, int32_t ADigits) {
    static const char* KHex = "0123456789ABCDEF";
    String R;
    // Runs at least once, so that 0 gives "0" and not an empty text.
    do {
        R.push_back(KHex[AValue & 0xF]);
        AValue >>= 4;
    } while (AValue != 0);
    while (static_cast<int32_t>(R.size()) < ADigits) R.push_back('0');
    std::reverse(R.begin(), R.end());
    return R;
}

namespace {

// Parses the platform's integer text into a magnitude and sign. AHex tells
// whether a hexadecimal prefix was seen (hex texts may fill the whole
// unsigned range of the target).
bool ParseIntText(std::string_view AText, bool& ANegative, bool& AHex, uint64_t& AMagnitude) {
    // Spaces are skipped in front only. A tab, or a space after the digits, fails as a character
    // that is no digit.
    size_t I = 0;
    while (I < AText.size() && AText[I] == ' ') ++I;
    ANegative = false;
    AHex = false;
    if (I < AText.size() && (AText[I] == '+' || AText[I] == '-')) {
        ANegative = AText[I] == '-';
        ++I;
    }
    // The prefix comes after the sign, so "-$10" is a valid text. The forms are $, x and 0x, in
    // either case of the letter.
    if (I < AText.size() && AText[I] == '$') {
        AHex = true;
        ++I;
    } else if (I < AText.size() && (AText[I] == 'x' || AText[I] == 'X')) {
        AHex = true;
        ++I;
    } else if (I + 1 < AText.size() && AText[I] == '0' && (AText[I + 1] == 'x' || AText[I + 1] == 'X')) {
        AHex = true;
        I += 2;
    }
    // Refuses an empty text as well as a sign or prefix with no digit after it.
    if (I >= AText.size()) return false;
    uint64_t V = 0;
    for (; I < AText.size(); ++I) {
        char C = AText[I];
        unsigned D;
        if (C >= '0' && C <= '9') D = static_cast<unsigned>(C - '0');
        else if (AHex && C >= 'a' && C <= 'f') D = static_cast<unsigned>(C - 'a' + 10);
        else if (AHex && C >= 'A' && C <= 'F') D = static_cast<unsigned>(C - 'A' + 10);
        else return false;
        unsigned LBase = AHex ? 16 : 10;
        // Tests before multiplying, as unsigned overflow would wrap unnoticed. With V at
        // 1844674407370955161 a decimal digit 5 still fits and gives the largest 64-bit value; a 6
        // lowers the limit to ...160 and is refused.
        if (V > (std::numeric_limits<uint64_t>::max() - D) / LBase) return false;
        V = V * LBase + D;
    }
    AMagnitude = V;
    return true;
}

[[noreturn]] void RaiseIntError(std::string_view AText) {
    throw EConvertError("'" + String(AText) + "' is not a valid integer value");
}

}  // namespace

bool TryStrToInt64(std::string_view AText, int64_t& AValue) {
    bool LNeg, LHex;
    uint64_t M;
    if (!ParseIntText(AText, LNeg, LHex, M)) return false;
    // Hexadecimal texts give the bit pattern, not a range-checked number: $FFFFFFFFFFFFFFFF is -1.
    if (LHex) {
        int64_t V = static_cast<int64_t>(M);
        AValue = LNeg ? static_cast<int64_t>(0 - M) : V;
        return true;
    }
    if (LNeg) {
        // One more than the positive limit, because the lowest int64_t has no positive
        // counterpart.
        if (M > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
        // Negated as unsigned, where the lowest value cannot overflow.
        AValue = static_cast<int64_t>(0 - M);
    } else {
        if (M > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        AValue = static_cast<int64_t>(M);
    }
    return true;
}

bool TryStrToUInt64(std::string_view AText, uint64_t& AValue) {
    bool LNeg, LHex;
    uint64_t M;
    if (!ParseIntText(AText, LNeg, LHex, M)) return false;
    // Minus zero is let through; any other negative number is out of range.
    if (LNeg && M != 0) return false;
    AValue = M;
    return true;
}

bool TryStrToInt(std::string_view AText, int32_t& AValue) {
    bool LNeg, LHex;
    uint64_t M;
    if (!ParseIntText(AText, LNeg, LHex, M)) return false;
    if (LHex) {
        // More than 32 bits are refused rather than cut: $FFFFFFFF gives -1, but $100000000 fails.
        if (M > 0xFFFFFFFFull) return false;
        uint32_t V = static_cast<uint32_t>(M);
        AValue = static_cast<int32_t>(LNeg ? 0u - V : V);
        return true;
    }
    if (LNeg) {
        if (M > 2147483648ull) return false;
        // Widened first, since 2147483648 does not fit an int32_t before it is negated.
        AValue = static_cast<int32_t>(0 - static_cast<int64_t>(M));
    } else {
        if (M > 2147483647ull) return false;
        AValue = static_cast<int32_t>(M);
    }
    return true;
}

int32_t StrToInt(std::string_view AText) {
    int32_t V;
    // V is set only when the parse succeeds. RaiseIntError does not return, so the line below
    // cannot read an unset value; the 64-bit versions work the same way.
    if (!TryStrToInt(AText, V)) RaiseIntError(AText);
    return V;
}

int64_t StrToInt64(std::string_view AText) {
    int64_t V;
    if (!TryStrToInt64(AText, V)) RaiseIntError(AText);
    return V;
}

uint64_t StrToUInt64(std::string_view AText) {
    uint64_t V;
    if (!TryStrToUInt64(AText, V)) RaiseIntError(AText);
    return V;
}

// ADefault stands in for malformed texts and for numbers out of range alike, so the caller cannot
// tell the two apart.
int32_t StrToIntDef(std::string_view AText, int32_t ADefault) {
    int32_t V;
    return TryStrToInt(AText, V) ? V : ADefault;
}

int64_t StrToInt64Def(std::string_view AText, int64_t ADefault) {
    int64_t V;
    return TryStrToInt64(AText, V) ? V : ADefault;
}

String BoolToStr(bool AValue, bool AUseBoolStrs) {
    if (AUseBoolStrs) return AValue ? "True" : "False";
    // True as a number is -1 here, not 1.
    return AValue ? "-1" : "0";
}

//--- Float conversion ----------------------------------------------------------

namespace {

// The platform rounds the exact decimal expansion of a double half away from
// zero; printf rounds an exact tie to even. The two differ only on ties, and
// a tie needs a short expansion, so these find the ties from the binary form
// and leave every other value to printf.

// Powers of ten and of five that fit 64 bits (10^0 to 10^19, 5^0 to 5^27).
template <uint64_t Base, size_t Count>
constexpr std::array<uint64_t, Count> PowersOf() {
    std::array<uint64_t, Count> LPowers{};
    uint64_t LPower = 1;
    for (uint64_t& P : LPowers) {
        // Stored before the multiplication, so the last product, which may pass 64 bits, is never
        // used. It only wraps, as the type is unsigned.
        P = LPower;
        LPower *= Base;
    }
    return LPowers;
}
constexpr std::array<uint64_t, 20> KPow10 = PowersOf<10, 20>();
constexpr std::array<uint64_t, 28> KPow5 = PowersOf<5, 28>();

// AValue (finite, above 0) = VMantissa * 2^VExponent with VMantissa odd.
void SplitBinary(double AValue, uint64_t& VMantissa, int& VExponent) {
    int LExponent;
    // frexp gives a fraction from 0.5 up to 1, and 53 bits hold it exactly as an integer. 0.375 is
    // 0.75 * 2^-1, so the mantissa is 3 * 2^51; shifting out 51 zeros leaves 3 with exponent -1 -
    // 53 + 51 = -3.
    const double LFraction = std::frexp(AValue, &LExponent);
    const uint64_t LMantissa = static_cast<uint64_t>(std::ldexp(LFraction, 53));
    const int LZeros = std::countr_zero(LMantissa);
    VMantissa = LMantissa >> LZeros;
    VExponent = LExponent - 53 + LZeros;
}

// Whether AValue (finite, above 0) lies exactly halfway between two numbers
// of ADigits (1 to 18) significant digits. If so, VUp is the ADigits digits
// rounded away from zero and VLead the power of ten of the leading one.
bool SignificantTie(double AValue, int ADigits, uint64_t& VUp, int& VLead) {
    // Writes the value as an integer times a power of ten and looks at its last digit. 2.5 is 5 *
    // 2^-1, so LDigits is 25 and LScale -1; for one digit that is a tie, with VUp 3 and VLead 0,
    // where printf would give 2.
    uint64_t LMantissa;
    int LExponent;
    SplitBinary(AValue, LMantissa, LExponent);
    // AValue = LDigits * 10^LScale, LDigits without trailing zeros.
    uint64_t LDigits;
    int LScale;
    if (LExponent < 0) {
        // 5^28 has 20 digits: more than a tie of 18 digits can have.
        if (LExponent < -27) return false;
        // A product past 64 bits has at least 20 digits, and a tie at 18 digits has 19, so an
        // overflow means there is no tie.
        if (__builtin_mul_overflow(LMantissa, KPow5[static_cast<size_t>(-LExponent)], &LDigits)) return false;
        LScale = LExponent;
    } else {
        LScale = 0;
        // Each factor 5 joins a factor 2 to make a ten. 2500 is 625 * 2^2, which becomes 25 with
        // LScale 2.
        while (LScale < LExponent && LMantissa % 5 == 0) {
            LMantissa /= 5;
            ++LScale;
        }
        // A tie ends in 5: no factor 2 may be left.
        if (LScale < LExponent) return false;
        LDigits = LMantissa;
    }
    const size_t LCount = static_cast<size_t>(ADigits);
    // A tie has exactly one digit more than asked for, and that digit is a 5. Index LCount + 1 is
    // why ADigits may be 18 at most: KPow10 ends at 10^19.
    if (LDigits % 10 != 5 || LDigits < KPow10[LCount] || LDigits >= KPow10[LCount + 1]) return false;
    VUp = LDigits / 10 + 1;
    VLead = ADigits + LScale;
    // Rounding up carried into a new digit: 9.5 to one digit gives 10, which is kept as 1 with the
    // leading power one higher.
    if (VUp == KPow10[LCount]) {
        VUp = KPow10[LCount - 1];
        ++VLead;
    }
    return true;
}

// Whether AValue (finite, above 0) lies exactly halfway between two numbers
// of ADecimals (0 to 18) decimals. If so, VUp is the value rounded away from
// zero, times 10^ADecimals.
bool FixedTie(double AValue, int ADecimals, unsigned __int128& VUp) {
    // 0.125 with two decimals is 1 * 2^-3, and -3 matches -(2 + 1), so it is a tie: (1 * 25 + 1) /
    // 2 = 13, read as 0.13. The product needs 128 bits, as a mantissa of up to 53 bits meets a
    // power of five of up to 42.
    uint64_t LMantissa;
    int LExponent;
    SplitBinary(AValue, LMantissa, LExponent);
    // Exactly m / 2^(n + 1) with m odd has its last digit, a 5, at n + 1.
    if (LExponent != -(ADecimals + 1)) return false;
    // AValue * 10^n = m * 5^n / 2, one half above an integer.
    VUp = (static_cast<unsigned __int128>(LMantissa) * KPow5[static_cast<size_t>(ADecimals)] + 1) / 2;
    return true;
}

String UInt128ToText(unsigned __int128 AValue) {
    // The largest 128-bit value has 39 digits. They are written from the end backwards, because
    // division gives the lowest one first.
    char LBuf[40];
    char* P = LBuf + sizeof LBuf;
    do {
        *--P = static_cast<char>('0' + static_cast<int>(AValue % 10));
        AValue /= 10;
    } while (AValue != 0);
    return String(P, static_cast<size_t>(LBuf + sizeof LBuf - P));
}

// printf's "%.*e" of |AValue| with APrecision significant digits (1 to 18),
// ties rounded away from zero.
String PrintScientific(double AValue, int APrecision) {
    const double LAbs = std::fabs(AValue);
    uint64_t LUp;
    int LLead;
    // Zero has to be kept away from SignificantTie, since SplitBinary needs a mantissa with at
    // least one bit set. The sign is dropped here and put back by the callers.
    if (LAbs != 0 && SignificantTie(LAbs, APrecision, LUp, LLead)) {
        const String LDigits = UInt128ToText(LUp);
        String R(1, LDigits[0]);
        if (LDigits.size() > 1) {
            R.push_back('.');
            R.append(LDigits, 1, String::npos);
        }
        R.push_back('e');
        R.push_back(LLead < 0 ? '-' : '+');
        const int LExp = LLead < 0 ? -LLead : LLead;
        // printf writes at least two exponent digits, and both ways must give the same shape.
        if (LExp < 10) R.push_back('0');
        R += std::to_string(LExp);
        return R;
    }
    char LBuf[64];
    std::snprintf(LBuf, sizeof LBuf, "%.*e", APrecision - 1, LAbs);
    return LBuf;
}

// printf's "%.*f" of |AValue| with ADecimals decimals (0 to 18), ties
// rounded away from zero.
String PrintFixed(double AValue, int ADecimals) {
    const double LAbs = std::fabs(AValue);
    unsigned __int128 LUp;
    if (LAbs != 0 && FixedTie(LAbs, ADecimals, LUp)) {
        String LDigits = UInt128ToText(LUp);
        const size_t LDecimals = static_cast<size_t>(ADecimals);
        // Leaves at least one digit before the point. For 0.125 with two decimals LDigits is "13",
        // which becomes "013" and then "0.13".
        if (LDigits.size() <= LDecimals) LDigits.insert(0, LDecimals + 1 - LDigits.size(), '0');
        if (LDecimals > 0) LDigits.insert(LDigits.size() - LDecimals, 1, '.');
        return LDigits;
    }
    // Room for the largest double: 309 digits, the point, 18 decimals and the closing null come to
    // 329.
    char LBuf[512];
    std::snprintf(LBuf, sizeof LBuf, "%.*f", ADecimals, LAbs);
    return LBuf;
}

// Decimal digits of |AValue| rounded to APrecision significant digits, and
// the exponent E with value = 0.d1d2... * 10^E. Trailing zeros removed.
void DecimalDigits(double AValue, int APrecision, String& ADigits, int& AExponent) {
    // 1234.5 prints as 1.2345 with zeros and e+03, which gives the digits 12345 and the exponent
    // 4, that is 0.12345 * 10^4.
    const String LText = PrintScientific(AValue, APrecision);
    const char* LBuf = LText.c_str();
    // LBuf: d.ddddde[+-]xx
    ADigits.clear();
    const char* P = LBuf;
    for (; *P && *P != 'e'; ++P)
        if (*P >= '0' && *P <= '9') ADigits.push_back(*P);
    // P stopped at the e, and atoi takes the sign that follows it.
    int LExp = (*P == 'e') ? std::atoi(P + 1) : 0;
    while (ADigits.size() > 1 && ADigits.back() == '0') ADigits.pop_back();
    // One more than printed, because the point now stands before the first digit instead of behind
    // it.
    AExponent = LExp + 1;
    if (ADigits == "0") AExponent = 0;
}

String SpecialFloat(double AValue) {
    // Tested first, since NaN compares false with 0 and would otherwise come out as INF.
    if (std::isnan(AValue)) return "NAN";
    return AValue < 0 ? "-INF" : "INF";
}

// ffGeneral with AMinExpDigits digits in the exponent at least.
String FormatGeneral(double AValue, int APrecision, int AMinExpDigits, const TFormatSettings& AFs) {
    if (!std::isfinite(AValue)) return SpecialFloat(AValue);
    if (APrecision < 1) APrecision = 15;
    if (APrecision > 18) APrecision = 18;
    // Negative zero also ends here and loses its sign.
    if (AValue == 0) return "0";
    String LDigits;
    int LExp;
    DecimalDigits(AValue, APrecision, LDigits, LExp);
    String R;
    if (AValue < 0) R.push_back('-');
    // LExp is the number of digits before the point. At precision 15, 1E14 has LExp 15 and is
    // written out, while 1E15 has 16 and takes an exponent. At the small end 0.0001 has LExp -3
    // and stays fixed, but 0.00001 becomes 1E-5.
    if (LExp > APrecision || LExp < -3) {
        R.push_back(LDigits[0]);
        if (LDigits.size() > 1) {
            R.push_back(AFs.DecimalSeparator);
            R.append(LDigits, 1, String::npos);
        }
        int E = LExp - 1;
        R.push_back('E');
        if (E < 0) R.push_back('-');
        String LE = std::to_string(E < 0 ? -E : E);
        while (static_cast<int>(LE.size()) < AMinExpDigits) LE.insert(LE.begin(), '0');
        R.append(LE);
        return R;
    }
    // 0.05 has the digit 5 and LExp -1, so one zero goes between the separator and the digit.
    if (LExp <= 0) {
        R.append("0");
        R.push_back(AFs.DecimalSeparator);
        R.append(static_cast<size_t>(-LExp), '0');
        R.append(LDigits);
        return R;
    }
    // DecimalDigits removed the trailing zeros, so whole numbers get them back: 1200 arrives as
    // "12" with LExp 4.
    if (static_cast<int>(LDigits.size()) <= LExp) {
        R.append(LDigits);
        R.append(static_cast<size_t>(LExp) - LDigits.size(), '0');
    } else {
        R.append(LDigits, 0, static_cast<size_t>(LExp));
        R.push_back(AFs.DecimalSeparator);
        R.append(LDigits, static_cast<size_t>(LExp), String::npos);
    }
    return R;
}

// AIntPart must hold digits only, because a sign would be counted as a digit. A separator goes
// where the number of digits left is a multiple of three: 1234567 gets one after the 1 and one
// after the 4.
String InsertThousands(const String& AIntPart, char ASep) {
    if (ASep == '\0') return AIntPart;
    String R;
    int N = static_cast<int>(AIntPart.size());
    for (int I = 0; I < N; ++I) {
        R.push_back(AIntPart[static_cast<size_t>(I)]);
        int LLeft = N - I - 1;
        if (LLeft > 0 && LLeft % 3 == 0) R.push_back(ASep);
    }
    return R;
}

// Fixed notation with ADecimals digits; AThousands inserts separators.
String FormatFixed(double AValue, int ADecimals, bool AThousands, const TFormatSettings& AFs) {
    if (!std::isfinite(AValue)) return SpecialFloat(AValue);
    if (ADecimals < 0) ADecimals = 0;
    if (ADecimals > 18) ADecimals = 18;
    const String S = PrintFixed(AValue, ADecimals);
    String LInt = S, LFrac;
    size_t P = S.find('.');
    if (P != String::npos) {
        LInt = S.substr(0, P);
        LFrac = S.substr(P + 1);
    }
    // Looks at the rounded text, so -0.001 with two decimals gives 0.00 without a minus sign.
    bool LNonZero = S.find_first_of("123456789") != String::npos;
    String R;
    if (AValue < 0 && LNonZero) R.push_back('-');
    R.append(AThousands ? InsertThousands(LInt, AFs.ThousandSeparator) : LInt);
    if (!LFrac.empty()) {
        R.push_back(AFs.DecimalSeparator);
        R.append(LFrac);
    }
    return R;
}

// "-d.ddddE+ddd" with APrecision digits in all and 3 exponent digits at least.
String FormatScientific(double AValue, int APrecision, const TFormatSettings& AFs) {
    if (!std::isfinite(AValue)) return SpecialFloat(AValue);
    if (APrecision < 1) APrecision = 15;
    if (APrecision > 18) APrecision = 18;
    // Unlike FormatGeneral this keeps trailing zeros: 1500 with three digits is 1.50e+03 here and
    // ends as 1.50E+003.
    const String S = PrintScientific(AValue, APrecision);
    size_t E = S.find('e');
    String LMant = S.substr(0, E);
    int LExp = std::atoi(S.c_str() + E + 1);
    if (AValue == 0) LExp = 0;
    for (char& C : LMant)
        if (C == '.') C = AFs.DecimalSeparator;
    String R;
    if (AValue < 0) R.push_back('-');
    R.append(LMant);
    R.push_back('E');
    R.push_back(LExp < 0 ? '-' : '+');
    String LE = std::to_string(LExp < 0 ? -LExp : LExp);
    while (LE.size() < 3) LE.insert(LE.begin(), '0');
    R.append(LE);
    return R;
}

}  // namespace

// With 0 as the least number of exponent digits the exponent is not padded, so the text reads 1E15
// and not 1E015.
String FloatToStr(double AValue, const TFormatSettings& ASettings) { return FormatGeneral(AValue, 15, 0, ASettings); }
String FloatToStr(double AValue) { return FloatToStr(AValue, FormatSettings()); }

bool TryStrToFloat(std::string_view AText, double& AValue, const TFormatSettings& ASettings) {
    size_t B = 0, E = AText.size();
    while (B < E && IsTrimmed(AText[B])) ++B;
    while (E > B && IsTrimmed(AText[E - 1])) --E;
    const std::string_view S = AText.substr(B, E - B);
    if (S.empty()) return false;
    // Accept the platform's shape only: sign, digits, one decimal separator,
    // optional exponent. No hex floats, no "inf"/"nan" words.
    size_t I = 0;
    if (S[I] == '+' || S[I] == '-') ++I;
    bool LDigits = false, LSep = false;
    for (; I < S.size(); ++I) {
        const char C = S[I];
        if (C >= '0' && C <= '9') {
            LDigits = true;
        } else if (C == ASettings.DecimalSeparator && !LSep) {
            LSep = true;
        } else {
            break;
        }
    }
    // One digit on either side of the separator is enough: "5." and ".5" pass, while "." or a lone
    // sign does not.
    if (!LDigits) return false;
    if (I < S.size() && (S[I] == 'e' || S[I] == 'E')) {
        ++I;
        if (I < S.size() && (S[I] == '+' || S[I] == '-')) ++I;
        bool LExpDigits = false;
        for (; I < S.size() && S[I] >= '0' && S[I] <= '9'; ++I) LExpDigits = true;
        // An e must be followed by digits; "1e" and "1e+" are refused.
        if (!LExpDigits) return false;
    }
    // Anything left over fails the whole text, such as a second separator or a blank in the
    // middle.
    if (I != S.size()) return false;
    // The common form converts in place, correctly rounded and whatever the
    // C locale says; a result out of range goes the long way, which keeps
    // what it has always given for those.
    if (S[0] != '+' && (ASettings.DecimalSeparator == '.' || !LSep)) {
        // from_chars takes neither a leading plus nor a separator other than the dot, so texts
        // with those go to the copy below.
        double V = 0;
        const auto [LEnd, LError] = std::from_chars(S.data(), S.data() + S.size(), V);
        if (LError == std::errc() && LEnd == S.data() + S.size()) {
            if (!std::isfinite(V)) return false;
            AValue = V;
            return true;
        }
    }
    String LNorm;
    // The copy has the dot that strtod reads, and it ends in a null, which a string_view does not
    // promise.
    LNorm.reserve(S.size());
    for (const char C : S) LNorm.push_back(C == ASettings.DecimalSeparator ? '.' : C == 'E' ? 'e' : C);
    char* LEnd = nullptr;
    double V = std::strtod(LNorm.c_str(), &LEnd);
    // Overflow makes strtod return infinity, so "1e999" fails here. AValue is written only after
    // this test and keeps its old content on failure.
    if (!LEnd || *LEnd != '\0' || !std::isfinite(V)) return false;
    AValue = V;
    return true;
}

bool TryStrToFloat(std::string_view AText, double& AValue) { return TryStrToFloat(AText, AValue, FormatSettings()); }

double StrToFloat(std::string_view AText, const TFormatSettings& ASettings) {
    double V;
    if (!TryStrToFloat(AText, V, ASettings))
        throw EConvertError("'" + String(AText) + "' is not a valid floating point value");
    return V;
}

double StrToFloat(std::string_view AText) { return StrToFloat(AText, FormatSettings()); }

//--- Format ------------------------------------------------------------------

const TFormatSettings& TFormatSettings::Invariant() {
    // Built once with the defaults of TFormatSettings and handed out as const, so edits to
    // FormatSettings() do not reach it.
    static const TFormatSettings LInvariant;
    return LInvariant;
}

TFormatSettings& FormatSettings() {
    // One object for the whole process, returned by reference: a change affects later calls that
    // pass no settings of their own. Set it before other threads format, as no lock guards it.
    static TFormatSettings LSettings;
    return LSettings;
}

namespace {

[[noreturn]] void RaiseFormatError(std::string_view AFormat) {
    throw EConvertError("Format '" + String(AFormat) + "' invalid or incompatible with argument");
}

const TVarRec& ArgAt(const TVarRec* AArgs, size_t ACount, size_t AIndex, std::string_view AFormat) {
    if (AIndex >= ACount) RaiseFormatError(AFormat);
    return AArgs[AIndex];
}

bool IsIntegral(const TVarRec& A) {
    // Booleans count as integers, so they also work with the d, u and x types and as a width given
    // by a star.
    return A.Kind() == TVarRec::vkInteger || A.Kind() == TVarRec::vkUnsigned || A.Kind() == TVarRec::vkBoolean;
}

// The argument's bits as an unsigned number of its own size: a negative
// 32-bit value shows 32 bits, a 64-bit one all 64.
uint64_t UnsignedBits(const TVarRec& A) {
    if (A.Kind() == TVarRec::vkUnsigned) return A.AsUnsigned();
    const uint64_t LBits = static_cast<uint64_t>(A.AsInteger());
    // The conversion to 64 bits extends the sign, so the upper half is cut for smaller arguments:
    // a 32-bit -1 shows as FFFFFFFF and not as sixteen Fs.
    return A.Is64Bit() ? LBits : LBits & 0xFFFFFFFFull;
}

String FormatImpl(std::string_view AFormat, const TVarRec* AArgs, size_t ACount, const TFormatSettings& AFs) {
    String R;
    R.reserve(AFormat.size() + 16);
    // Shared by values, star widths and explicit indexes. After "%1:s" it stands at 2, so the next
    // plain specifier takes the argument behind the indexed one.
    size_t LNext = 0;  // next argument index
    size_t I = 0;
    const size_t N = AFormat.size();
    while (I < N) {
        char C = AFormat[I];
        if (C != '%') {
            R.push_back(C);
            ++I;
            continue;
        }
        ++I;
        if (I >= N) RaiseFormatError(AFormat);
        if (AFormat[I] == '%') {
            R.push_back('%');
            ++I;
            continue;
        }
        // [index ":"] ["-"] [width] ["." prec] type
        auto ReadNumber = [&](int& AOut) -> bool {
            if (I < N && AFormat[I] == '*') {
                // A star uses up its own argument before the value does: "%*d" with 5 and 42 pads
                // 42 to five places.
                const TVarRec& A = ArgAt(AArgs, ACount, LNext++, AFormat);
                if (!IsIntegral(A)) RaiseFormatError(AFormat);
                AOut = static_cast<int>(A.AsInteger());
                ++I;
                return true;
            }
            if (I < N && AFormat[I] >= '0' && AFormat[I] <= '9') {
                int V = 0;
                while (I < N && AFormat[I] >= '0' && AFormat[I] <= '9') {
                    V = V * 10 + (AFormat[I] - '0');
                    // Tested after each digit, so V stays far below the range of int and a width
                    // in the format text cannot ask for a huge padding.
                    if (V > 100000) RaiseFormatError(AFormat);
                    ++I;
                }
                AOut = V;
                return true;
            }
            return false;
        };
        // -1 means not given. For the precision this differs from 0, which asks for no decimals or
        // for an empty string.
        int LWidth = -1, LPrec = -1;
        bool LLeft = false;
        size_t LSave = I;
        int LIndex;
        if (I < N && AFormat[I] != '*' && ReadNumber(LIndex) && I < N && AFormat[I] == ':') {
            LNext = static_cast<size_t>(LIndex);
            ++I;
        } else {
            I = LSave;
        }
        if (I < N && AFormat[I] == '-') {
            LLeft = true;
            ++I;
        }
        ReadNumber(LWidth);
        if (I < N && AFormat[I] == '.') {
            ++I;
            // A point without a number means precision 0, so "%.f" prints no decimals.
            if (!ReadNumber(LPrec)) LPrec = 0;
        }
        if (I >= N) RaiseFormatError(AFormat);
        // Setting this bit turns an upper-case letter into its lower-case form, so D and d are the
        // same type. The x type gives upper-case digits either way.
        char LType = static_cast<char>(AFormat[I] | 0x20);
        ++I;
        const TVarRec& A = ArgAt(AArgs, ACount, LNext++, AFormat);
        String LText;
        switch (LType) {
            case 'd':
            case 'u': {
                if (!IsIntegral(A)) RaiseFormatError(AFormat);
                bool LNeg = false;
                uint64_t M;
                if (A.Kind() == TVarRec::vkUnsigned) {
                    M = A.AsUnsigned();
                } else {
                    int64_t V = A.AsInteger();
                    if (LType == 'u' && V < 0) {
                        // A negative value under u shows its bits: -1 in 32 bits prints
                        // 4294967295.
                        M = UnsignedBits(A);
                    } else {
                        LNeg = V < 0;
                        // Negated as unsigned, so the lowest 64-bit value gets its right
                        // magnitude.
                        M = LNeg ? 0 - static_cast<uint64_t>(V) : static_cast<uint64_t>(V);
                    }
                }
                LText = std::to_string(M);
                // For integers the precision is the least number of digits. The zeros go in before
                // the sign does, so "%.5d" of -42 gives -00042.
                if (LPrec > 0 && static_cast<int>(LText.size()) < LPrec)
                    LText.insert(0, static_cast<size_t>(LPrec) - LText.size(), '0');
                if (LNeg) LText.insert(LText.begin(), '-');
                break;
            }
            case 'x': {
                if (!IsIntegral(A)) RaiseFormatError(AFormat);
                LText = IntToHex(UnsignedBits(A), LPrec > 0 ? LPrec : 0);
                break;
            }
            case 'e':
            case 'f':
            case 'g':
            case 'n':
            case 'm': {
                double V;
                // Only float arguments are taken; an integer passed to one of these types raises
                // the error.
                if (A.Kind() == TVarRec::vkFloat) V = A.AsFloat();
                else RaiseFormatError(AFormat);
                if (LType == 'e') LText = FormatScientific(V, LPrec < 0 ? 15 : LPrec, AFs);
                else if (LType == 'f') LText = FormatFixed(V, LPrec < 0 ? 2 : LPrec, false, AFs);
                else if (LType == 'g') LText = FormatGeneral(V, LPrec < 0 ? 15 : LPrec, 0, AFs);
                else if (LType == 'n') LText = FormatFixed(V, LPrec < 0 ? 2 : LPrec, true, AFs);
                else {
                    String LNum = FormatFixed(std::fabs(V), LPrec < 0 ? AFs.CurrencyDecimals : LPrec, true, AFs);
                    // The sign is judged on the rounded text: -0.001 with two decimals takes the
                    // positive layout.
                    bool LNeg = V < 0 && LNum.find_first_of("123456789") != String::npos;
                    if (!LNeg) {
                        switch (AFs.CurrencyFormat) {
                            case 1: LText = LNum + AFs.CurrencyString; break;
                            case 2: LText = AFs.CurrencyString + " " + LNum; break;
                            case 3: LText = LNum + " " + AFs.CurrencyString; break;
                            default: LText = AFs.CurrencyString + LNum; break;
                        }
                    } else {
                        // Only the formats the fixed settings use; others fall
                        // back to a leading minus sign.
                        if (AFs.NegCurrFormat == 0) LText = "(" + AFs.CurrencyString + LNum + ")";
                        else LText = "-" + AFs.CurrencyString + LNum;
                    }
                }
                break;
            }
            case 'p': {
                if (A.Kind() != TVarRec::vkPointer) RaiseFormatError(AFormat);
                LText = IntToHex(reinterpret_cast<uintptr_t>(A.AsPointer()), 16);
                break;
            }
            case 's': {
                if (A.Kind() != TVarRec::vkString) RaiseFormatError(AFormat);
                LText = A.AsString();
                // Cuts after LPrec bytes, not characters. Precision 0 gives an empty text, and a
                // missing one keeps the whole.
                if (LPrec >= 0 && static_cast<size_t>(LPrec) < LText.size()) LText.resize(static_cast<size_t>(LPrec));
                break;
            }
            default:
                RaiseFormatError(AFormat);
        }
        // The width is a minimum counted in bytes, and longer texts are not cut. A negative width
        // from a star is ignored; left alignment comes only from the minus sign in the format.
        if (LWidth > 0 && static_cast<int>(LText.size()) < LWidth) {
            size_t LPad = static_cast<size_t>(LWidth) - LText.size();
            if (LLeft) LText.append(LPad, ' ');
            else LText.insert(0, LPad, ' ');
        }
        R.append(LText);
    }
    return R;
}

}  // namespace

String Format(std::string_view AFormat, std::initializer_list<TVarRec> AArgs, const TFormatSettings& ASettings) {
    return FormatImpl(AFormat, AArgs.begin(), AArgs.size(), ASettings);
}

String Format(std::string_view AFormat, const std::vector<TVarRec>& AArgs, const TFormatSettings& ASettings) {
    return FormatImpl(AFormat, AArgs.data(), AArgs.size(), ASettings);
}

String Format(std::string_view AFormat, std::initializer_list<TVarRec> AArgs) {
    // Reads FormatSettings() at the time of the call, so the separators follow later changes to
    // it.
    return FormatImpl(AFormat, AArgs.begin(), AArgs.size(), FormatSettings());
}

String FormatInvariant(std::string_view AFormat, std::initializer_list<TVarRec> AArgs) {
    // The result does not depend on FormatSettings(), which suits text that another program will
    // parse.
    return FormatImpl(AFormat, AArgs.begin(), AArgs.size(), TFormatSettings::Invariant());
}

}  // namespace qzv
