// Windows national-language functions over Linux: the language identifier
// the system reports. Linux has no such number; the stand-in reports U.S.
// English unless a program or test sets another.
#pragma once

#include <cstdint>

namespace qzv::win {

using LANGID = uint16_t;

inline constexpr LANGID LANG_NEUTRAL = 0x00;
inline constexpr LANGID LANG_CHINESE = 0x04;
inline constexpr LANGID LANG_ENGLISH = 0x09;
inline constexpr LANGID LANG_JAPANESE = 0x11;
inline constexpr LANGID LANG_KOREAN = 0x12;
inline constexpr LANGID LANG_RUSSIAN = 0x19;
inline constexpr LANGID LANG_UKRAINIAN = 0x22;

inline constexpr LANGID SUBLANG_NEUTRAL = 0x00;
inline constexpr LANGID SUBLANG_DEFAULT = 0x01;
inline constexpr LANGID SUBLANG_ENGLISH_US = 0x01;
inline constexpr LANGID SUBLANG_CHINESE_TRADITIONAL = 0x01;
inline constexpr LANGID SUBLANG_CHINESE_SIMPLIFIED = 0x02;

constexpr LANGID MAKELANGID(LANGID APrimary, LANGID ASub) { return static_cast<LANGID>((ASub << 10) | APrimary); }
constexpr LANGID PRIMARYLANGID(LANGID ALangId) { return ALangId & 0x3FF; }
constexpr LANGID SUBLANGID(LANGID ALangId) { return ALangId >> 10; }

// 0x0409 (English, United States) unless SetSystemDefaultLangID set another.
LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultLangID();
// Replaces the reported language for both functions (programs, tests).
void SetSystemDefaultLangID(LANGID ALangId);

}  // namespace qzv::win
