// International domain names over libidn2: the functions of the stand-in
// module "Normaliz.dll", and the host-name conversion the stand-in resolver
// applies before a lookup (as GetAddrInfoW does on Windows 8 and later).
#pragma once

#include "platform/win/Windows.h"

namespace qzv::win {

inline constexpr DWORD IDN_ALLOW_UNASSIGNED = 0x01;
inline constexpr DWORD IDN_USE_STD3_ASCII_RULES = 0x02;

// The Windows contract: a source length of -1 means NUL-terminated (the
// result then counts and writes the terminator); a destination length of 0
// asks for the size needed. 0 on failure, with the last error
// ERROR_INVALID_NAME for a name that IDN forbids, ERROR_INSUFFICIENT_BUFFER
// for a buffer too small, ERROR_INVALID_PARAMETER for bad arguments.
int IdnToAscii(DWORD dwFlags, LPCWSTR lpUnicodeCharStr, int cchUnicodeChar, LPWSTR lpASCIICharStr, int cchASCIIChar);
int IdnToUnicode(DWORD dwFlags, LPCWSTR lpASCIICharStr, int cchASCIIChar, LPWSTR lpUnicodeCharStr,
                 int cchUnicodeChar);

// The ASCII (Punycode) form of a host name in UTF-8. A name that is all
// ASCII comes back unchanged; false when IDN forbids the name.
bool HostNameToAscii(const String& AName, String& VAscii, DWORD AFlags = 0);
// The Unicode form of an ASCII host name; false when it cannot be decoded.
bool HostNameToUnicode(const String& AName, String& VUnicode, DWORD AFlags = 0);

}  // namespace qzv::win
