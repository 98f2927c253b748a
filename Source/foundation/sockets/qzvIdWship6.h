// Name and address lookups bound at run time: the wide address-information
// functions from "WS2_32.DLL" or "Wship6.dll", with IPv4-only routines of
// our own when neither offers them; optional wide helpers and the socket
// security functions of "Fwpuclnt.dll".
#pragma once

#include "foundation/sockets/qzvIdWinsock2.h"

namespace qzv {

inline constexpr const char* WSHIP6_DLL = "Wship6.dll";
inline constexpr const char* FWPUCLNT_DLL = "Fwpuclnt.dll";

namespace winsock_types {
using TGetAddrInfoWProc = INT(PCWSTR, PCWSTR, const ADDRINFOW*, PADDRINFOW*);
using TGetNameInfoWProc = INT(const sockaddr*, int, PWCHAR, DWORD, PWCHAR, DWORD, INT);
using TFreeAddrInfoWProc = void(PADDRINFOW);
using TInetPtonWProc = INT(INT, PCWSTR, void*);
using TInetNtopWProc = PCWSTR(INT, const void*, PWSTR, size_t);
using TGetAddrInfoExWProc = INT(PCWSTR, PCWSTR, DWORD, GUID*, const void*, void**, timeval*, LPOVERLAPPED, void*,
                                HANDLE*);
using TSetAddrInfoExWProc = INT(PCWSTR, PCWSTR, SOCKET_ADDRESS*, DWORD, void*, DWORD, DWORD, GUID*, timeval*,
                                LPOVERLAPPED, void*, HANDLE*);
using TFreeAddrInfoExWProc = void(void*);
using TWSASetSocketSecurityProc = int(SOCKET, const void*, ULONG, LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE);
using TWSAQuerySocketSecurityProc = int(SOCKET, const void*, ULONG, void*, ULONG*, LPWSAOVERLAPPED,
                                        LPWSAOVERLAPPED_COMPLETION_ROUTINE);
using TWSASetSocketPeerTargetNameProc = int(SOCKET, const void*, ULONG, LPWSAOVERLAPPED,
                                            LPWSAOVERLAPPED_COMPLETION_ROUTINE);
using TWSADeleteSocketPeerTargetNameProc = int(SOCKET, const sockaddr*, ULONG, LPWSAOVERLAPPED,
                                               LPWSAOVERLAPPED_COMPLETION_ROUTINE);
using TWSAImpersonateSocketPeerProc = int(SOCKET, const sockaddr*, ULONG);
using TWSARevertImpersonationProc = int();
}  // namespace winsock_types

// Required: bound by LoadAddressInfoLibrary.
extern TOptionalEntry<winsock_types::TGetAddrInfoWProc> GetAddrInfoEntry;
extern TOptionalEntry<winsock_types::TGetNameInfoWProc> GetNameInfoEntry;
extern TOptionalEntry<winsock_types::TFreeAddrInfoWProc> FreeAddrInfoEntry;
// Optional, from the same module; none of the library's own code calls them.
extern TOptionalEntry<winsock_types::TInetPtonWProc> InetPtonW;
extern TOptionalEntry<winsock_types::TInetNtopWProc> InetNtopW;
extern TOptionalEntry<winsock_types::TGetAddrInfoExWProc> GetAddrInfoExW;
extern TOptionalEntry<winsock_types::TSetAddrInfoExWProc> SetAddrInfoExW;
extern TOptionalEntry<winsock_types::TFreeAddrInfoExWProc> FreeAddrInfoExW;
// Optional, from "Fwpuclnt.dll".
extern TOptionalEntry<winsock_types::TWSASetSocketSecurityProc> WSASetSocketSecurity;
extern TOptionalEntry<winsock_types::TWSAQuerySocketSecurityProc> WSAQuerySocketSecurity;
extern TOptionalEntry<winsock_types::TWSASetSocketPeerTargetNameProc> WSASetSocketPeerTargetName;
extern TOptionalEntry<winsock_types::TWSADeleteSocketPeerTargetNameProc> WSADeleteSocketPeerTargetName;
extern TOptionalEntry<winsock_types::TWSAImpersonateSocketPeerProc> WSAImpersonateSocketPeer;
extern TOptionalEntry<winsock_types::TWSARevertImpersonationProc> WSARevertImpersonation;

// Binds the entry points (loads "WS2_32.DLL" first when needed).
void LoadAddressInfoLibrary();
// Releases "Wship6.dll" and "Fwpuclnt.dll" and clears every entry point.
void UnloadAddressInfoLibrary();
// The module the address functions came from (none for the IPv4-only ones).
win::HMODULE AddressInfoModule();

// The Windows Sockets code of a lookup result: the portable codes 1 to 11
// are converted (11 raises the last system error), the rest pass.
int32_t AddressLookupErrorToWinsock(int32_t ACode);

// The IPv4-only routines, with the contracts of the wide functions.
win::INT LegacyGetAddrInfo(win::PCWSTR ANodeName, win::PCWSTR AServiceName, const win::ADDRINFOW* AHints,
                           win::PADDRINFOW* VResult);
win::INT LegacyGetNameInfo(const win::sockaddr* AAddress, int AAddressLength, win::PWCHAR AHost,
                           win::DWORD AHostLength, win::PWCHAR AService, win::DWORD AServiceLength, win::INT AFlags);
void LegacyFreeAddrInfo(win::PADDRINFOW AList);

}  // namespace qzv
