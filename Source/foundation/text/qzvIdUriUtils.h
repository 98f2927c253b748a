// Character routines of the URI encoders over UTF-16 text: surrogate pairs
// and membership of a unit in a list. Indexes count UTF-16 units from 1.
#pragma once

#include <cstdint>

#include "platform/rtl/System.h"

namespace qzv {

inline constexpr const char* RSUriIndexOutOfRange = "Argument out of range";

// 2 when a high surrogate at AIndex is followed by a low surrogate, else 1.
// Raises EArgumentOutOfRangeException for an index outside the text, a high
// surrogate without its low one, or a low surrogate without its high one.
int32_t CodeUnitCountAt(const UTF16String& AText, int32_t AIndex);
// The code point at AIndex, a surrogate pair joined into one value. Raises
// as CodeUnitCountAt.
int32_t CodePointAtIndex(const UTF16String& AText, int32_t AIndex);
// Whether the unit AChar occurs in AList.
bool IsCharInList(const UTF16String& AList, char16_t AChar);

}  // namespace qzv
