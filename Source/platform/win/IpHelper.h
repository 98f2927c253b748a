// The IP helper over Linux: the stand-in module "iphlpapi.dll" with the
// adapter and address tables the library reads, built from the kernel's
// interface list (netlink, for the duplicate-address state; getifaddrs when
// netlink is not available). Adapter names are the Linux interface names.
#pragma once

#include <functional>
#include <vector>

#include "platform/win/WinSock2.h"

namespace qzv::win {

//--- Constants ---------------------------------------------------------------

inline constexpr ULONG GAA_FLAG_SKIP_UNICAST = 0x0001;
inline constexpr ULONG GAA_FLAG_SKIP_ANYCAST = 0x0002;
inline constexpr ULONG GAA_FLAG_SKIP_MULTICAST = 0x0004;
inline constexpr ULONG GAA_FLAG_SKIP_DNS_SERVER = 0x0008;
inline constexpr ULONG GAA_FLAG_INCLUDE_PREFIX = 0x0010;
inline constexpr ULONG GAA_FLAG_SKIP_FRIENDLY_NAME = 0x0020;

inline constexpr ULONG IP_ADAPTER_RECEIVE_ONLY = 0x0008;
inline constexpr ULONG IP_ADAPTER_IPV4_ENABLED = 0x0080;
inline constexpr ULONG IP_ADAPTER_IPV6_ENABLED = 0x0100;

inline constexpr ULONG IF_TYPE_OTHER = 1;
inline constexpr ULONG IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr ULONG IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr ULONG IF_TYPE_IEEE80211 = 71;
inline constexpr ULONG IF_TYPE_TUNNEL = 131;
inline constexpr UINT MIB_IF_TYPE_OTHER = 1;
inline constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
inline constexpr UINT MIB_IF_TYPE_LOOPBACK = 24;

inline constexpr int IfOperStatusUp = 1;
inline constexpr int IfOperStatusDown = 2;

enum IP_DAD_STATE : int {
    IpDadStateInvalid = 0,
    IpDadStateTentative = 1,
    IpDadStateDuplicate = 2,
    IpDadStateDeprecated = 3,
    IpDadStatePreferred = 4,
};

inline constexpr int MAX_ADAPTER_NAME_LENGTH = 256;
inline constexpr int MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
inline constexpr int MAX_ADAPTER_ADDRESS_LENGTH = 8;
inline constexpr unsigned short MIB_IPADDR_PRIMARY = 0x0001;

//--- Records -------------------------------------------------------------------------

struct IP_ADAPTER_UNICAST_ADDRESS {
    ULONG Length;
    DWORD Flags;
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    SOCKET_ADDRESS Address;
    int PrefixOrigin;
    int SuffixOrigin;
    int DadState;  // IP_DAD_STATE
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    uint8_t OnLinkPrefixLength;
};

struct IP_ADAPTER_ADDRESSES {
    ULONG Length;
    DWORD IfIndex;
    IP_ADAPTER_ADDRESSES* Next;
    char* AdapterName;
    IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
    void* FirstAnycastAddress;
    void* FirstMulticastAddress;
    void* FirstDnsServerAddress;
    PWCHAR DnsSuffix;
    PWCHAR Description;
    PWCHAR FriendlyName;
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    ULONG Flags;
    ULONG Mtu;
    ULONG IfType;
    int OperStatus;
    ULONG Ipv6IfIndex;
};

struct IP_ADDRESS_STRING {
    char String[16];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context;
};

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    IP_ADDR_STRING* CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    int64_t LeaseObtained;
    int64_t LeaseExpires;
};

struct MIB_IPADDRROW {
    DWORD dwAddr;  // network order
    DWORD dwIndex;
    DWORD dwMask;  // network order
    DWORD dwBCastAddr;
    DWORD dwReasmSize;
    unsigned short unused1;
    unsigned short wType;
};
static_assert(sizeof(MIB_IPADDRROW) == 24);

struct MIB_IPADDRTABLE {
    DWORD dwNumEntries;
    MIB_IPADDRROW table[1];
};

struct IP_UNIDIRECTIONAL_ADAPTER_ADDRESS {
    ULONG NumAdapters;
    IPAddr Address[1];
};

//--- Functions of "iphlpapi.dll" ---------------------------------------------------------

// ERROR_BUFFER_OVERFLOW with the size needed when the buffer is too small,
// ERROR_NO_DATA when there is no adapter.
ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, void* Reserved, IP_ADAPTER_ADDRESSES* AdapterAddresses,
                           ULONG* SizePointer);
// IPv4 only; an adapter without an IPv4 address lists "0.0.0.0".
DWORD GetAdaptersInfo(IP_ADAPTER_INFO* AdapterInfo, ULONG* SizePointer);
// ERROR_INSUFFICIENT_BUFFER with the size needed when the buffer is too small.
DWORD GetIpAddrTable(MIB_IPADDRTABLE* pIpAddrTable, ULONG* pdwSize, BOOL bOrder);
// Linux has no receive-only adapters: always an empty list.
DWORD GetUniDirectionalAdapterInfo(IP_UNIDIRECTIONAL_ADAPTER_ADDRESS* pIPIfInfo, ULONG* dwOutBufLen);
DWORD ConvertLengthToIpv4Mask(ULONG MaskLength, ULONG* Mask);

//--- The interface list, with an injection point for tests -----------------------------

struct TLocalAddress {
    int Family;  // AF_INET or AF_INET6
    uint8_t Address[16];
    uint8_t PrefixLength;
    int DadState;  // IP_DAD_STATE
};

struct TLocalInterface {
    String Name;
    uint32_t Index = 0;
    ULONG IfType = IF_TYPE_OTHER;
    bool Up = false;
    uint32_t Mtu = 0;
    std::vector<uint8_t> Hardware;
    std::vector<TLocalAddress> Addresses;
};

using TInterfaceProvider = std::function<std::vector<TLocalInterface>()>;

// The machine's interfaces as the functions above see them.
std::vector<TLocalInterface> LocalInterfaces();
// Replaces the system's list while set (null: the system again).
void SetInterfaceProvider(TInterfaceProvider AProvider);

}  // namespace qzv::win
