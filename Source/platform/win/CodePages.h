// The Windows code-page functions over the run-time layer's conversions
// (platform/rtl/Encodings.h), with their return and last-error rules.
#pragma once

#include "platform/rtl/Encodings.h"
#include "platform/win/Windows.h"

namespace qzv::win {

using ::qzv::CP_ACP;
using ::qzv::CP_UTF7;
using ::qzv::CP_UTF8;
using ::qzv::MB_ERR_INVALID_CHARS;
using ::qzv::WC_ERR_INVALID_CHARS;

inline constexpr UINT MAX_DEFAULTCHAR = 2;
inline constexpr UINT MAX_LEADBYTES = 12;
inline constexpr UINT MAX_PATH = 260;

struct CPINFOEXW {
    UINT MaxCharSize = 0;
    BYTE DefaultChar[MAX_DEFAULTCHAR] = {};
    BYTE LeadByte[MAX_LEADBYTES] = {};
    WCHAR UnicodeDefaultChar = 0;
    UINT CodePage = 0;
    WCHAR CodePageName[MAX_PATH] = {};
};

UINT GetACP();
BOOL IsValidCodePage(UINT ACodePage);
// FALSE with ERROR_INVALID_PARAMETER for a code page that is not available.
BOOL GetCPInfoExW(UINT ACodePage, DWORD AFlags, CPINFOEXW* ACPInfoEx);

// A count of -1 takes the input up to and including its terminating NUL.
// With an output size of 0 the result is the size needed. 0 on failure:
// ERROR_INVALID_PARAMETER (unknown code page, bad arguments),
// ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION (invalid input
// with MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS).
int MultiByteToWideChar(UINT ACodePage, DWORD AFlags, LPCSTR AMultiByteStr, int ACbMultiByte, LPWSTR AWideCharStr,
                        int ACchWideChar);
// ADefaultChar and AUsedDefaultChar are not supported and must be null.
int WideCharToMultiByte(UINT ACodePage, DWORD AFlags, LPCWSTR AWideCharStr, int ACchWideChar, LPSTR AMultiByteStr,
                        int ACbMultiByte, LPCSTR ADefaultChar, BOOL* AUsedDefaultChar);

}  // namespace qzv::win
