// Code-page conversions of the run-time layer, shaped after the platform's
// wide/multi-byte functions: UTF-16 units to the bytes of a code page and
// back, a counting mode, and the platform's replacement rules instead of
// errors. UTF-7, UTF-8, UTF-16 and UTF-32 are converted here; every other
// code page goes through glibc iconv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/rtl/System.h"

namespace qzv {

inline constexpr uint32_t CP_ACP = 0;  // the system ANSI code page
inline constexpr uint32_t CP_UTF7 = 65000;
inline constexpr uint32_t CP_UTF8 = 65001;

// Decoding: fail (result -1) on invalid input instead of replacing it.
inline constexpr uint32_t MB_ERR_INVALID_CHARS = 0x08;
// Encoding: fail (result -1) on a unit the code page cannot represent.
inline constexpr uint32_t WC_ERR_INVALID_CHARS = 0x80;

struct TCodePageInfo {
    uint32_t CodePage = 0;     // the code page actually used (0 resolved)
    uint32_t MaxCharSize = 1;  // bytes of the longest character
    uint8_t DefaultChar[2] = {0x3F, 0};  // "?" in the code page
    uint32_t DefaultCharSize = 1;
    // Pairs of first and last lead byte, ended by a 0 pair.
    uint8_t LeadByte[12] = {};
    char16_t UnicodeDefaultChar = u'?';
    String CodePageName;  // the conversion library's name
};

// The code page that 0 stands for: SystemAnsiCodePage().
uint32_t ResolveCodePage(uint32_t ACodePage);

// The conversion library's name for a code page (after resolving 0), or
// nullptr when none maps.
const char* CodePageIconvName(uint32_t ACodePage);

bool IsValidCodePage(uint32_t ACodePage);
// False when the code page is not available.
bool GetCodePageInfo(uint32_t ACodePage, TCodePageInfo& AInfo);

// Converts ASrcCount UTF-16 units to bytes of the code page. With a null
// ADest it only counts. Units the code page cannot represent become its "?"
// (a lone surrogate becomes U+FFFD in the Unicode code pages). Returns the
// bytes written or needed, or -1 when the code page is not available, ADest
// holds fewer than the bytes needed, or WC_ERR_INVALID_CHARS is set and a
// unit could not be converted.
int64_t UnicodeToCodePage(uint32_t ACodePage, uint32_t AFlags, const char16_t* ASrc, size_t ASrcCount,
                          uint8_t* ADest, size_t ADestSize);

// Converts ASrcCount bytes of the code page to UTF-16 units. With a null
// ADest it only counts. Invalid bytes become U+FFFD (UTF-8: one U+FFFD per
// maximal invalid sequence). Returns the units written or needed, or -1 when
// the code page is not available, ADest is too small, or
// MB_ERR_INVALID_CHARS is set and the input holds an invalid sequence.
int64_t CodePageToUnicode(uint32_t ACodePage, uint32_t AFlags, const uint8_t* ASrc, size_t ASrcCount,
                          char16_t* ADest, size_t ADestSize);

// Whole-text forms; raise EEncodingError "Invalid codepage" for a code page
// that is not available.
TBytes Utf16ToCodePage(const char16_t* AUnits, size_t ACount, uint32_t ACodePage);
UTF16String CodePageToUtf16(const uint8_t* ABytes, size_t ACount, uint32_t ACodePage);
TBytes Utf8ToCodePage(std::string_view AText, uint32_t ACodePage);
String CodePageToUtf8(const uint8_t* ABytes, size_t ACount, uint32_t ACodePage);

}  // namespace qzv
