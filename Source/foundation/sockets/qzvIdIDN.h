// International domain names: the system's IDN functions of "IdnDL.dll" and
// "Normaliz.dll", bound at run time, and the conversion of a host name to
// its ASCII form before a lookup on systems older than Windows 6.2.
#pragma once

#include "foundation/sockets/qzvIdWinsock2.h"

namespace qzv {

inline constexpr const char* IDNDL_DLL = "IdnDL.dll";
inline constexpr const char* NORMALIZ_DLL = "Normaliz.dll";

namespace winsock_types {
using TDownlevelGetLocaleScriptsProc = int(LPCWSTR, LPWSTR, int);
using TDownlevelGetStringScriptsProc = int(DWORD, LPCWSTR, int, LPWSTR, int);
using TDownlevelVerifyScriptsProc = BOOL(DWORD, LPCWSTR, int, LPCWSTR, int);
using TIdnToUnicodeProc = int(DWORD, LPCWSTR, int, LPWSTR, int);
using TIdnToNameprepUnicodeProc = int(DWORD, LPCWSTR, int, LPWSTR, int);
using TIdnToAsciiProc = int(DWORD, LPCWSTR, int, LPWSTR, int);
using TIsNormalizedStringProc = BOOL(int, LPCWSTR, int);
using TNormalizeStringProc = int(int, LPCWSTR, int, LPWSTR, int);
}  // namespace winsock_types

extern TOptionalEntry<winsock_types::TDownlevelGetLocaleScriptsProc> DownlevelGetLocaleScripts;
extern TOptionalEntry<winsock_types::TDownlevelGetStringScriptsProc> DownlevelGetStringScripts;
extern TOptionalEntry<winsock_types::TDownlevelVerifyScriptsProc> DownlevelVerifyScripts;
extern TOptionalEntry<winsock_types::TIdnToUnicodeProc> IdnToUnicode;
extern TOptionalEntry<winsock_types::TIdnToNameprepUnicodeProc> IdnToNameprepUnicode;
extern TOptionalEntry<winsock_types::TIdnToAsciiProc> IdnToAscii;
extern TOptionalEntry<winsock_types::TIsNormalizedStringProc> IsNormalizedString;
extern TOptionalEntry<winsock_types::TNormalizeStringProc> NormalizeString;

// Loads the libraries that are there and binds what they offer; a missing
// library is no error.
void LoadIDNLibraries();
void UnloadIDNLibraries();
// The running Windows is older than 6.2 and both conversions are bound.
bool IDNApiInUse();
// The ASCII (Punycode) form of a host name; empty text when IdnToAscii is
// not bound. Raises the system-error exception when the name cannot be
// converted.
String HostNameToPunycode(const String& AName);

}  // namespace qzv
