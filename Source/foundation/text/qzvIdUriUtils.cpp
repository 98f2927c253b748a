// Surrogate-aware character routines of the URI encoders.
#include "foundation/text/qzvIdUriUtils.h"

namespace qzv {

namespace {

bool IsHighSurrogate(char16_t AUnit) { return AUnit >= 0xD800 && AUnit <= 0xDBFF; }
bool IsLowSurrogate(char16_t AUnit) { return AUnit >= 0xDC00 && AUnit <= 0xDFFF; }

[[noreturn]] void RangeError() { throw EArgumentOutOfRangeException(RSUriIndexOutOfRange); }

}  // namespace

int32_t CodeUnitCountAt(const UTF16String& AText, int32_t AIndex) {
    // The lower bound needs its own test: 0 would pass the size test and then subscript in front
    // of the text.
    if (AIndex < 1 || static_cast<size_t>(AIndex) > AText.size()) RangeError();
    const char16_t LUnit = AText[static_cast<size_t>(AIndex - 1)];
    if (IsLowSurrogate(LUnit)) RangeError();
    if (!IsHighSurrogate(LUnit)) return 1;
    // AIndex counts from 1, so as a subscript it already names the following unit. The size is
    // tested first, so a high surrogate that ends the text raises and nothing past it is read.
    if (static_cast<size_t>(AIndex) >= AText.size() || !IsLowSurrogate(AText[static_cast<size_t>(AIndex)]))
        RangeError();
    return 2;
}

int32_t CodePointAtIndex(const UTF16String& AText, int32_t AIndex) {
    const int32_t LCount = CodeUnitCountAt(AText, AIndex);
    const char16_t LUnit = AText[static_cast<size_t>(AIndex - 1)];
    if (LCount == 1) return LUnit;
    const char16_t LLow = AText[static_cast<size_t>(AIndex)];
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    return 0x10000 + (LUnit - 0xD800) * 0x400 + (LLow - 0xDC00);
}

bool IsCharInList(const UTF16String& AList, char16_t AChar) { return AList.find(AChar) != UTF16String::npos; }

}  // namespace qzv
