// Windows Sockets 2 over Linux: the types, structures, constants and error
// numbers with their Windows values, and the functions of the stand-in
// modules "WS2_32.DLL" and "MSWSOCK.DLL". Code above reaches the functions
// through the module table (LoadLibrary/GetProcAddress), as it would on
// Windows; the declarations here are for the stand-in itself and its tests.
//
// Wide text (WCHAR) is UTF-16, as on Windows. Pointers and SOCKET are 64-bit
// here, so the structures holding them are larger than on the 32-bit target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/win/Windows.h"

namespace qzv::win {

//--- Basic types -------------------------------------------------------------

using u_char = uint8_t;
using u_short = uint16_t;
using u_int = uint32_t;
using u_long = uint32_t;  // 32 bits, as on Windows
using USHORT = uint16_t;
using SHORT = int16_t;
using INT = int32_t;
using UCHAR = uint8_t;
using CHAR = char;
using SIZE_T = size_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PWCHAR = WCHAR*;

// A socket handle; all ones is the invalid handle.
using SOCKET = uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET(0);
inline constexpr int SOCKET_ERROR = -1;

using GROUP = uint32_t;
using ADDRESS_FAMILY = uint16_t;
using IPAddr = uint32_t;  // network order

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
inline bool operator==(const GUID& A, const GUID& B) {
    if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
    for (int I = 0; I < 8; ++I)
        if (A.Data4[I] != B.Data4[I]) return false;
    return true;
}

// The record of an overlapped operation. The stand-in offers overlapped
// zero-byte receives and AcceptEx on sockets associated with a completion
// port (IoCompletionPort.h); Internal reads STATUS_PENDING while the
// operation is in flight.
struct OVERLAPPED {
    ULONG_PTR Internal = 0;
    ULONG_PTR InternalHigh = 0;
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
    HANDLE hEvent = nullptr;
};
using LPOVERLAPPED = OVERLAPPED*;
using WSAOVERLAPPED = OVERLAPPED;
using LPWSAOVERLAPPED = OVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD dwError, DWORD cbTransferred,
                                                    LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags);

// OVERLAPPED.Internal of an operation in flight and of one ended by closing
// its socket (0 for one that succeeded).
inline constexpr ULONG_PTR STATUS_PENDING = 0x00000103;
inline constexpr ULONG_PTR STATUS_CANCELLED = 0xC0000120;

//--- Error numbers -------------------------------------------------------------

inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAEDISCON = 10101;
inline constexpr int WSAENOMORE = 10102;
inline constexpr int WSAECANCELLED = 10103;
inline constexpr int WSAEINVALIDPROCTABLE = 10104;
inline constexpr int WSAEINVALIDPROVIDER = 10105;
inline constexpr int WSAEPROVIDERFAILEDINIT = 10106;
inline constexpr int WSASYSCALLFAILURE = 10107;
inline constexpr int WSASERVICE_NOT_FOUND = 10108;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSA_E_NO_MORE = 10110;
inline constexpr int WSA_E_CANCELLED = 10111;
inline constexpr int WSAEREFUSED = 10112;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int WSA_INVALID_PARAMETER = 87;
inline constexpr int WSA_IO_PENDING = 997;

//--- Address families, socket types, protocols ----------------------------------

inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_UNIX = 1;
inline constexpr int AF_INET = 2;
inline constexpr int AF_INET6 = 23;
inline constexpr int PF_UNSPEC = AF_UNSPEC;
inline constexpr int PF_INET = AF_INET;
inline constexpr int PF_INET6 = AF_INET6;

inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int SOCK_RAW = 3;
inline constexpr int SOCK_RDM = 4;
inline constexpr int SOCK_SEQPACKET = 5;

inline constexpr int IPPROTO_IP = 0;
inline constexpr int IPPROTO_ICMP = 1;
inline constexpr int IPPROTO_IGMP = 2;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_UDP = 17;
inline constexpr int IPPROTO_IPV6 = 41;
inline constexpr int IPPROTO_ICMPV6 = 58;
inline constexpr int IPPROTO_RAW = 255;

inline constexpr u_long INADDR_ANY = 0x00000000;
inline constexpr u_long INADDR_LOOPBACK = 0x7F000001;
inline constexpr u_long INADDR_BROADCAST = 0xFFFFFFFF;
inline constexpr u_long INADDR_NONE = 0xFFFFFFFF;

//--- Socket options ---------------------------------------------------------------

inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_DEBUG = 0x0001;
inline constexpr int SO_ACCEPTCONN = 0x0002;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_DONTROUTE = 0x0010;
inline constexpr int SO_BROADCAST = 0x0020;
inline constexpr int SO_USELOOPBACK = 0x0040;
inline constexpr int SO_LINGER = 0x0080;
inline constexpr int SO_OOBINLINE = 0x0100;
inline constexpr int SO_DONTLINGER = ~SO_LINGER;
inline constexpr int SO_EXCLUSIVEADDRUSE = ~SO_REUSEADDR;
inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
inline constexpr int SO_SNDLOWAT = 0x1003;
inline constexpr int SO_RCVLOWAT = 0x1004;
inline constexpr int SO_SNDTIMEO = 0x1005;
inline constexpr int SO_RCVTIMEO = 0x1006;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int SO_TYPE = 0x1008;
// Accepted and ignored: a socket accepted by AcceptEx is complete already.
inline constexpr int SO_UPDATE_ACCEPT_CONTEXT = 0x700B;

inline constexpr int TCP_NODELAY = 0x0001;
inline constexpr int TCP_KEEPALIVE = 3;  // idle time, seconds
inline constexpr int TCP_KEEPCNT = 16;
inline constexpr int TCP_KEEPINTVL = 17;  // seconds

inline constexpr int IP_OPTIONS = 1;
inline constexpr int IP_HDRINCL = 2;
inline constexpr int IP_TOS = 3;
inline constexpr int IP_TTL = 4;
inline constexpr int IP_MULTICAST_IF = 9;
inline constexpr int IP_MULTICAST_TTL = 10;
inline constexpr int IP_MULTICAST_LOOP = 11;
inline constexpr int IP_ADD_MEMBERSHIP = 12;
inline constexpr int IP_DROP_MEMBERSHIP = 13;
inline constexpr int IP_DONTFRAGMENT = 14;
inline constexpr int IP_PKTINFO = 19;
inline constexpr int IP_HOPLIMIT = 21;

inline constexpr int IPV6_HOPOPTS = 1;
inline constexpr int IPV6_UNICAST_HOPS = 4;
inline constexpr int IPV6_MULTICAST_IF = 9;
inline constexpr int IPV6_MULTICAST_HOPS = 10;
inline constexpr int IPV6_MULTICAST_LOOP = 11;
inline constexpr int IPV6_ADD_MEMBERSHIP = 12;
inline constexpr int IPV6_JOIN_GROUP = IPV6_ADD_MEMBERSHIP;
inline constexpr int IPV6_DROP_MEMBERSHIP = 13;
inline constexpr int IPV6_LEAVE_GROUP = IPV6_DROP_MEMBERSHIP;
inline constexpr int IPV6_PKTINFO = 19;
inline constexpr int IPV6_HOPLIMIT = 21;
inline constexpr int IPV6_V6ONLY = 27;

inline constexpr int SOMAXCONN = 0x7FFFFFFF;

//--- Send and receive flags, shutdown ---------------------------------------------

inline constexpr int MSG_OOB = 0x1;
inline constexpr int MSG_PEEK = 0x2;
inline constexpr int MSG_DONTROUTE = 0x4;
inline constexpr int MSG_WAITALL = 0x8;
inline constexpr int MSG_PARTIAL = 0x8000;
inline constexpr int MSG_TRUNC = 0x0100;
inline constexpr int MSG_CTRUNC = 0x0200;
inline constexpr int MSG_BCAST = 0x0400;
inline constexpr int MSG_MCAST = 0x0800;

inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

//--- ioctlsocket and WSAIoctl codes -------------------------------------------------

// The Windows long is 32 bits.
inline constexpr LONG FIONREAD = 0x4004667F;
inline constexpr LONG FIONBIO = static_cast<LONG>(0x8004667Eu);
inline constexpr LONG SIOCATMARK = 0x40047307;

inline constexpr DWORD SIO_GET_EXTENSION_FUNCTION_POINTER = 0xC8000006;
inline constexpr DWORD SIO_ROUTING_INTERFACE_QUERY = 0xC8000014;
inline constexpr DWORD SIO_KEEPALIVE_VALS = 0x98000004;

inline constexpr DWORD WSA_FLAG_OVERLAPPED = 0x01;
inline constexpr DWORD WSA_FLAG_NO_HANDLE_INHERIT = 0x80;
inline constexpr int FROM_PROTOCOL_INFO = -1;

//--- Structures ---------------------------------------------------------------------

struct in_addr {
    union {
        struct {
            u_char s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            u_short s_w1, s_w2;
        } S_un_w;
        u_long S_addr;  // network order
    } S_un;
};

struct in6_addr {
    union {
        UCHAR Byte[16];
        USHORT Word[8];
    } u;
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    short sin_family;
    u_short sin_port;  // network order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);

struct sockaddr_in6 {
    short sin6_family;
    u_short sin6_port;  // network order
    u_long sin6_flowinfo;
    in6_addr sin6_addr;
    u_long sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);

// Room for any socket address: 128 bytes.
struct SOCKADDR_STORAGE {
    short ss_family;
    char __ss_pad1[6];
    int64_t __ss_align;
    char __ss_pad2[112];
};
static_assert(sizeof(SOCKADDR_STORAGE) == 128);

using SOCKADDR = sockaddr;
using PSOCKADDR = sockaddr*;
using LPSOCKADDR = sockaddr*;
using SOCKADDR_IN = sockaddr_in;
using SOCKADDR_IN6 = sockaddr_in6;

struct SOCKET_ADDRESS {
    LPSOCKADDR lpSockaddr;
    INT iSockaddrLength;
};

inline constexpr int FD_SETSIZE_WINDOWS = 64;

// The Windows set: a count and up to 64 handles.
struct fd_set {
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE_WINDOWS];
};
using TFDSet = fd_set;

struct timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

struct linger {
    u_short l_onoff;
    u_short l_linger;
};

struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;
};

struct servent {
    char* s_name;
    char** s_aliases;
    char* s_proto;
    short s_port;  // network order
};

struct protoent {
    char* p_name;
    char** p_aliases;
    short p_proto;
};

inline constexpr int WSADESCRIPTION_LEN = 256;
inline constexpr int WSASYS_STATUS_LEN = 128;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
using LPWSADATA = WSADATA*;

struct ip_mreq {
    in_addr imr_multiaddr;
    in_addr imr_interface;
};
static_assert(sizeof(ip_mreq) == 8);

struct ipv6_mreq {
    in6_addr ipv6mr_multiaddr;
    unsigned int ipv6mr_interface;
};
static_assert(sizeof(ipv6_mreq) == 20);

struct tcp_keepalive {
    u_long onoff;
    u_long keepalivetime;      // milliseconds
    u_long keepaliveinterval;  // milliseconds
};

struct WSABUF {
    u_long len;
    char* buf;
};
using LPWSABUF = WSABUF*;

struct WSAMSG {
    LPSOCKADDR name;
    INT namelen;
    LPWSABUF lpBuffers;
    ULONG dwBufferCount;
    WSABUF Control;
    ULONG dwFlags;
};
using LPWSAMSG = WSAMSG*;

// Control-message header: 12 bytes, the data follow directly (alignment 1).
struct WSACMSGHDR {
    uint32_t cmsg_len;
    int32_t cmsg_level;
    int32_t cmsg_type;
};
static_assert(sizeof(WSACMSGHDR) == 12);
inline constexpr size_t WSA_CMSGHDR_SIZE = 12;

// The data of an IP_PKTINFO / IPV6_PKTINFO control message.
struct IN_PKTINFO {
    in_addr ipi_addr;
    ULONG ipi_ifindex;
};
struct IN6_PKTINFO {
    in6_addr ipi6_addr;
    ULONG ipi6_ifindex;
};

// WSAPoll.
struct WSAPOLLFD {
    SOCKET fd;
    SHORT events;
    SHORT revents;
};
using LPWSAPOLLFD = WSAPOLLFD*;
inline constexpr SHORT POLLRDNORM = 0x0100;
inline constexpr SHORT POLLRDBAND = 0x0200;
inline constexpr SHORT POLLIN = POLLRDNORM | POLLRDBAND;
inline constexpr SHORT POLLPRI = 0x0400;
inline constexpr SHORT POLLWRNORM = 0x0010;
inline constexpr SHORT POLLOUT = POLLWRNORM;
inline constexpr SHORT POLLWRBAND = 0x0020;
inline constexpr SHORT POLLERR = 0x0001;
inline constexpr SHORT POLLHUP = 0x0002;
inline constexpr SHORT POLLNVAL = 0x0004;

// TransmitFile.
struct TRANSMIT_FILE_BUFFERS {
    void* Head;
    DWORD HeadLength;
    void* Tail;
    DWORD TailLength;
};
using LPTRANSMIT_FILE_BUFFERS = TRANSMIT_FILE_BUFFERS*;

// WSAEnumProtocols.
inline constexpr int MAX_PROTOCOL_CHAIN = 7;
inline constexpr int WSAPROTOCOL_LEN = 255;
struct WSAPROTOCOLCHAIN {
    int ChainLen;
    DWORD ChainEntries[MAX_PROTOCOL_CHAIN];
};
struct WSAPROTOCOL_INFOW {
    DWORD dwServiceFlags1;
    DWORD dwServiceFlags2;
    DWORD dwServiceFlags3;
    DWORD dwServiceFlags4;
    DWORD dwProviderFlags;
    GUID ProviderId;
    DWORD dwCatalogEntryId;
    WSAPROTOCOLCHAIN ProtocolChain;
    int iVersion;
    int iAddressFamily;
    int iMaxSockAddr;
    int iMinSockAddr;
    int iSocketType;
    int iProtocol;
    int iProtocolMaxOffset;
    int iNetworkByteOrder;
    int iSecurityScheme;
    DWORD dwMessageSize;
    DWORD dwProviderReserved;
    WCHAR szProtocol[WSAPROTOCOL_LEN + 1];
};
using LPWSAPROTOCOL_INFOW = WSAPROTOCOL_INFOW*;

//--- Address information (ws2tcpip) -------------------------------------------------

inline constexpr int AI_PASSIVE = 0x01;
inline constexpr int AI_CANONNAME = 0x02;
inline constexpr int AI_NUMERICHOST = 0x04;
inline constexpr int AI_NUMERICSERV = 0x08;
inline constexpr int AI_ALL = 0x0100;
inline constexpr int AI_ADDRCONFIG = 0x0400;
inline constexpr int AI_V4MAPPED = 0x0800;

inline constexpr int NI_NOFQDN = 0x01;
inline constexpr int NI_NUMERICHOST = 0x02;
inline constexpr int NI_NAMEREQD = 0x04;
inline constexpr int NI_NUMERICSERV = 0x08;
inline constexpr int NI_DGRAM = 0x10;
inline constexpr int NI_MAXHOST = 1025;
inline constexpr int NI_MAXSERV = 32;

// The portable lookup error codes, with their Windows values.
inline constexpr int EAI_AGAIN = WSATRY_AGAIN;
inline constexpr int EAI_BADFLAGS = WSAEINVAL;
inline constexpr int EAI_FAIL = WSANO_RECOVERY;
inline constexpr int EAI_FAMILY = WSAEAFNOSUPPORT;
inline constexpr int EAI_MEMORY = WSA_NOT_ENOUGH_MEMORY;
inline constexpr int EAI_NONAME = WSAHOST_NOT_FOUND;
inline constexpr int EAI_NODATA = EAI_NONAME;
inline constexpr int EAI_SERVICE = WSATYPE_NOT_FOUND;
inline constexpr int EAI_SOCKTYPE = WSAESOCKTNOSUPPORT;

struct ADDRINFOW {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    PWSTR ai_canonname;
    sockaddr* ai_addr;
    ADDRINFOW* ai_next;
};
using PADDRINFOW = ADDRINFOW*;

//--- Extension function identifiers ------------------------------------------------

inline constexpr GUID WSAID_TRANSMITFILE = {0xB5367DF0, 0xCBAC, 0x11CF, {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
inline constexpr GUID WSAID_ACCEPTEX = {0xB5367DF1, 0xCBAC, 0x11CF, {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
inline constexpr GUID WSAID_GETACCEPTEXSOCKADDRS = {0xB5367DF2, 0xCBAC, 0x11CF, {0x95, 0xCA, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};
inline constexpr GUID WSAID_CONNECTEX = {0x25A207B9, 0xDDF3, 0x4660, {0x8E, 0xE9, 0x76, 0xE5, 0x8C, 0x74, 0x06, 0x3E}};
inline constexpr GUID WSAID_DISCONNECTEX = {0x7FDA2E11, 0x8630, 0x436F, {0xA0, 0x31, 0xF5, 0x36, 0xA6, 0xEE, 0xC1, 0x57}};
inline constexpr GUID WSAID_WSARECVMSG = {0xF689D7C8, 0x6F1F, 0x436B, {0x8A, 0x53, 0xE5, 0x4F, 0xE3, 0x51, 0xC3, 0x22}};
inline constexpr GUID WSAID_TRANSMITPACKETS = {0xD9689DA0, 0x1F90, 0x11D3, {0x99, 0x71, 0x00, 0xC0, 0x4F, 0x68, 0xC8, 0x76}};
inline constexpr GUID WSAID_WSASENDMSG = {0xA441E712, 0x754F, 0x43CA, {0x84, 0xA7, 0x0D, 0xEE, 0x44, 0xCF, 0x60, 0x6D}};
inline constexpr GUID WSAID_WSAPOLL = {0x18C76F85, 0xDC66, 0x4964, {0x97, 0x2E, 0x23, 0xC2, 0x72, 0x38, 0x31, 0x2B}};

//--- Function types of the extension functions ---------------------------------------

using LPFN_TRANSMITFILE = BOOL (*)(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite,
                                   DWORD nNumberOfBytesPerSend, LPOVERLAPPED lpOverlapped,
                                   LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD dwReserved);
using LPFN_WSARECVMSG = INT (*)(SOCKET s, LPWSAMSG lpMsg, DWORD* lpdwNumberOfBytesRecvd,
                                LPWSAOVERLAPPED lpOverlapped,
                                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
using LPFN_WSASENDMSG = INT (*)(SOCKET s, LPWSAMSG lpMsg, DWORD dwFlags, DWORD* lpNumberOfBytesSent,
                                LPWSAOVERLAPPED lpOverlapped,
                                LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
using LPFN_WSAPOLL = INT (*)(LPWSAPOLLFD fdarray, ULONG nfds, INT timeout);

//--- The functions of "WS2_32.DLL" ---------------------------------------------------
// Each sets the thread's last error (WSAGetLastError) when it fails, with the
// Windows Sockets code of the failure.

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int iError);

SOCKET socket(int af, int type, int protocol);
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g, DWORD dwFlags);
SOCKET WSASocketA(int af, int type, int protocol, void* lpProtocolInfo, GROUP g, DWORD dwFlags);
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int namelen);
int connect(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int shutdown(SOCKET s, int how);
int ioctlsocket(SOCKET s, LONG cmd, u_long* argp);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int recv(SOCKET s, char* buf, int len, int flags);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);
int __WSAFDIsSet(SOCKET fd, fd_set* set);
int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSAIoctl(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer, void* lpvOutBuffer,
             DWORD cbOutBuffer, DWORD* lpcbBytesReturned, LPWSAOVERLAPPED lpOverlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
int WSAEnumProtocolsW(int* lpiProtocols, LPWSAPROTOCOL_INFOW lpProtocolBuffer, DWORD* lpdwBufferLength);

u_long htonl(u_long hostlong);
u_short htons(u_short hostshort);
u_long ntohl(u_long netlong);
u_short ntohs(u_short netshort);
// Dotted text with the classic forms (a, a.b, a.b.c, a.b.c.d; octal and hex
// parts); INADDR_NONE when the text is not an address.
u_long inet_addr(const char* cp);
// The text of an address in a buffer of the calling thread.
char* inet_ntoa(in_addr in);
INT InetPtonW(INT Family, PCWSTR pszAddrString, void* pAddrBuf);
PCWSTR InetNtopW(INT Family, const void* pAddr, PWSTR pStringBuf, size_t StringBufSize);

// The answers live in buffers of the calling thread until its next call.
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* addr, int len, int type);
int gethostname(char* name, int namelen);
servent* getservbyname(const char* name, const char* proto);
servent* getservbyport(int port, const char* proto);
protoent* getprotobyname(const char* name);
protoent* getprotobynumber(int number);

// Returns 0 or the Windows Sockets code (also set as the last error). Node
// names are converted to their ASCII (Punycode) form before the lookup;
// names under the reserved top-level domain "invalid" are not found without
// asking the system.
INT GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW* pHints, PADDRINFOW* ppResult);
void FreeAddrInfoW(PADDRINFOW pAddrInfo);
INT GetNameInfoW(const sockaddr* pSockaddr, int SockaddrLength, PWCHAR pNodeBuffer, DWORD NodeBufferSize,
                 PWCHAR pServiceBuffer, DWORD ServiceBufferSize, INT Flags);

// The extension functions handed out by WSAIoctl.
BOOL TransmitFile(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite, DWORD nNumberOfBytesPerSend,
                  LPOVERLAPPED lpOverlapped, LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD dwReserved);
INT WSARecvMsg(SOCKET s, LPWSAMSG lpMsg, DWORD* lpdwNumberOfBytesRecvd, LPWSAOVERLAPPED lpOverlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
INT WSASendMsg(SOCKET s, LPWSAMSG lpMsg, DWORD dwFlags, DWORD* lpNumberOfBytesSent, LPWSAOVERLAPPED lpOverlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
INT WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout);

//--- The functions of "MSWSOCK.DLL" ---------------------------------------------------

int WSARecvEx(SOCKET s, char* buf, int len, int* flags);

// Posts an accept on a listening socket associated with a completion port
// (also handed out by WSAIoctl for WSAID_ACCEPTEX). The accept socket must be
// a fresh stream socket of the listener's family (another family fails with
// WSAEINVAL); no initial data is taken (dwReceiveDataLength 0), and each
// address area must hold the family's address and 16 bytes more (44 bytes
// fit both families). Returns FALSE with WSA_IO_PENDING: the accept
// completes on the listener's port, and the accept socket has then become
// the new connection (its handle stays the same). Posted accepts are served
// in the order they were posted; closing the listener completes them as
// aborted.
BOOL AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, void* lpOutputBuffer, DWORD dwReceiveDataLength,
              DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength, DWORD* lpdwBytesReceived,
              LPOVERLAPPED lpOverlapped);
// The local and remote addresses an accept wrote into its buffer.
void GetAcceptExSockaddrs(void* lpOutputBuffer, DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                          DWORD dwRemoteAddressLength, sockaddr** LocalSockaddr, int* LocalSockaddrLength,
                          sockaddr** RemoteSockaddr, int* RemoteSockaddrLength);

//--- Injection points for tests -----------------------------------------------------

// One answer of the resolver: a Windows socket address (family 2 or 23, port
// in network order), with the socket type and protocol it is for.
struct TResolvedAddress {
    SOCKADDR_STORAGE Address;
    int AddressLength;
    int SockType;
    int Protocol;
};

// What GetAddrInfoW hands the system resolver: the node name in its ASCII
// form (empty for none), the service (empty for none) and the Windows hints.
struct TResolverQuery {
    String Node;
    String Service;
    bool HasNode;
    bool HasService;
    int Flags;
    int Family;
    int SockType;
    int Protocol;
};

// Replaces the system resolver under GetAddrInfoW while set: returns 0 and
// fills the answers (and the canonical name), or a Windows Sockets code.
using TResolverHook =
    std::function<int(const TResolverQuery& AQuery, std::vector<TResolvedAddress>& VAnswers, String& VCanonName)>;
void SetResolverHook(TResolverHook AHook);

// Routes a name (without regard to case) and port to a destination (an IPv4
// address and port): the name resolves to an address of its own in
// 127.83.0.0/16, which connect sends to the destination; only where the
// bytes go changes, never the name the layers above use (Host line, server
// name, certificate checks). Connecting to a routed name on a port without
// a route is refused. Routes hold for the connections this process makes
// itself; a proxy reaches the target's name on its own. False for an empty
// name, a zero port or a destination that is not an IPv4 address. Set by
// code only.
bool SetHostRoute(const String& AHost, uint16_t APort, const String& ATargetIP, uint16_t ATargetPort);
// Removes every route and ends the strict mode.
void ClearHostRoutes();
// While on, a name without a route, other than an address literal,
// "localhost" and names under "invalid", fails at once with
// WSAHOST_NOT_FOUND: no lookup reaches the system's resolver (a resolver
// hook set by SetResolverHook still answers).
void SetHostRoutesStrict(bool AStrict);

// Holds a socket the way a call in progress holds it, for tests of closing
// under a waiting thread: while it lives, the handle's number stays taken.
class TSocketInUse {
public:
    explicit TSocketInUse(SOCKET ASocket);
    ~TSocketInUse();
    TSocketInUse(const TSocketInUse&) = delete;
    TSocketInUse& operator=(const TSocketInUse&) = delete;
    bool Valid() const { return FEntry != nullptr; }
    // closesocket was called meanwhile.
    bool Closed() const;

private:
    void* FEntry;
};

// Number of sockets the stand-in holds open (closed handles whose real close
// waits for a call still in progress count until that call returns).
size_t OpenSocketCount();

// Number of accepts posted on a listening socket and not yet completed (0
// for any other handle).
size_t PostedAcceptCount(SOCKET AListenSocket);

}  // namespace qzv::win
