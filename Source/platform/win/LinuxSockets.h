// Internal to the Windows Sockets stand-in: the Linux socket headers, with
// the Linux values of the names that Windows gives other values copied into
// namespace qzv::win::lx, and those macros removed so that the Windows names
// of WinSock2.h can follow. Include this first, and only in the stand-in's
// own .cpp files.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

namespace qzv::win::lx {

// Each constant must be initialised above the #undef block, because the macro on the right is
// expanded here and is gone afterwards. The copies keep the kernel's numbering: AF_INET is 2 on
// both systems, but AF_INET6 is 10 on Linux and 23 on Windows, so a family has to be translated
// before it reaches a system call.
inline constexpr int kAF_UNSPEC = AF_UNSPEC;
inline constexpr int kAF_UNIX = AF_UNIX;
inline constexpr int kAF_INET = AF_INET;
inline constexpr int kAF_INET6 = AF_INET6;

// In the Linux headers the socket types are enumerators as well as macros. The #undef below takes
// away the macro alone; the enumerator stays in the global namespace, where a name declared inside
// qzv::win hides it.
inline constexpr int kSOCK_STREAM = SOCK_STREAM;
inline constexpr int kSOCK_DGRAM = SOCK_DGRAM;
inline constexpr int kSOCK_RAW = SOCK_RAW;
inline constexpr int kSOCK_RDM = SOCK_RDM;
inline constexpr int kSOCK_SEQPACKET = SOCK_SEQPACKET;

// Level and option numbers clash rather than merely differ: SO_REUSEADDR is 4 on Windows, and 4 is
// SO_ERROR on Linux. An untranslated number can therefore select another option without any error.
inline constexpr int kSOL_SOCKET = SOL_SOCKET;
inline constexpr int kSO_DEBUG = SO_DEBUG;
inline constexpr int kSO_ACCEPTCONN = SO_ACCEPTCONN;
inline constexpr int kSO_REUSEADDR = SO_REUSEADDR;
inline constexpr int kSO_KEEPALIVE = SO_KEEPALIVE;
inline constexpr int kSO_DONTROUTE = SO_DONTROUTE;
inline constexpr int kSO_BROADCAST = SO_BROADCAST;
// The value differs along with the number: Linux takes a struct linger of two ints, Windows one of
// two 16-bit fields.
inline constexpr int kSO_LINGER = SO_LINGER;
inline constexpr int kSO_OOBINLINE = SO_OOBINLINE;
inline constexpr int kSO_SNDBUF = SO_SNDBUF;
inline constexpr int kSO_RCVBUF = SO_RCVBUF;
// Linux lets this be read but refuses to set it, with ENOPROTOOPT.
inline constexpr int kSO_SNDLOWAT = SO_SNDLOWAT;
inline constexpr int kSO_RCVLOWAT = SO_RCVLOWAT;
// Linux expects a struct timeval here and in SO_RCVTIMEO, where Windows takes a count of
// milliseconds, so the value needs converting too.
inline constexpr int kSO_SNDTIMEO = SO_SNDTIMEO;
inline constexpr int kSO_RCVTIMEO = SO_RCVTIMEO;
inline constexpr int kSO_ERROR = SO_ERROR;
inline constexpr int kSO_TYPE = SO_TYPE;

// Protocol numbers are those carried in IP headers, so they agree on both systems; the copies
// exist because the macros are removed below.
inline constexpr int kIPPROTO_IP = IPPROTO_IP;
inline constexpr int kIPPROTO_ICMP = IPPROTO_ICMP;
inline constexpr int kIPPROTO_IGMP = IPPROTO_IGMP;
inline constexpr int kIPPROTO_TCP = IPPROTO_TCP;
inline constexpr int kIPPROTO_UDP = IPPROTO_UDP;
inline constexpr int kIPPROTO_IPV6 = IPPROTO_IPV6;
inline constexpr int kIPPROTO_ICMPV6 = IPPROTO_ICMPV6;
inline constexpr int kIPPROTO_RAW = IPPROTO_RAW;

inline constexpr int kTCP_NODELAY = TCP_NODELAY;
// The idle time before the first probe, in seconds. This macro is not among those undefined below,
// unlike its two neighbours.
inline constexpr int kTCP_KEEPIDLE = TCP_KEEPIDLE;
inline constexpr int kTCP_KEEPINTVL = TCP_KEEPINTVL;
inline constexpr int kTCP_KEEPCNT = TCP_KEEPCNT;

// The IPv4 options are numbered differently: 2 is IP_HDRINCL on Windows but IP_TTL on Linux.
inline constexpr int kIP_OPTIONS = IP_OPTIONS;
inline constexpr int kIP_HDRINCL = IP_HDRINCL;
inline constexpr int kIP_TOS = IP_TOS;
inline constexpr int kIP_TTL = IP_TTL;
inline constexpr int kIP_MULTICAST_IF = IP_MULTICAST_IF;
inline constexpr int kIP_MULTICAST_TTL = IP_MULTICAST_TTL;
inline constexpr int kIP_MULTICAST_LOOP = IP_MULTICAST_LOOP;
inline constexpr int kIP_ADD_MEMBERSHIP = IP_ADD_MEMBERSHIP;
inline constexpr int kIP_DROP_MEMBERSHIP = IP_DROP_MEMBERSHIP;
// Linux sets the don't-fragment behaviour as a path MTU discovery mode, so this option takes one
// of the two IP_PMTUDISC values that follow, not a boolean.
inline constexpr int kIP_MTU_DISCOVER = IP_MTU_DISCOVER;
inline constexpr int kIP_PMTUDISC_DO = IP_PMTUDISC_DO;
inline constexpr int kIP_PMTUDISC_DONT = IP_PMTUDISC_DONT;
inline constexpr int kIP_PKTINFO = IP_PKTINFO;
// Switches on the delivery of the TTL with received datagrams; the control message itself arrives
// with type IP_TTL.
inline constexpr int kIP_RECVTTL = IP_RECVTTL;

inline constexpr int kIPV6_HOPOPTS = IPV6_HOPOPTS;
inline constexpr int kIPV6_UNICAST_HOPS = IPV6_UNICAST_HOPS;
inline constexpr int kIPV6_MULTICAST_IF = IPV6_MULTICAST_IF;
inline constexpr int kIPV6_MULTICAST_HOPS = IPV6_MULTICAST_HOPS;
inline constexpr int kIPV6_MULTICAST_LOOP = IPV6_MULTICAST_LOOP;
inline constexpr int kIPV6_JOIN_GROUP = IPV6_JOIN_GROUP;
inline constexpr int kIPV6_LEAVE_GROUP = IPV6_LEAVE_GROUP;
inline constexpr int kIPV6_PKTINFO = IPV6_PKTINFO;
// For IPv6 the switch and the data have separate numbers: this option asks for the information,
// and the control message then carries IPV6_PKTINFO. The hop limit pair below works the same way.
inline constexpr int kIPV6_RECVPKTINFO = IPV6_RECVPKTINFO;
inline constexpr int kIPV6_HOPLIMIT = IPV6_HOPLIMIT;
inline constexpr int kIPV6_RECVHOPLIMIT = IPV6_RECVHOPLIMIT;
inline constexpr int kIPV6_V6ONLY = IPV6_V6ONLY;

inline constexpr int kSOMAXCONN = SOMAXCONN;

// Some flags share a bit with another meaning: 0x100 is MSG_TRUNC on Windows and MSG_WAITALL on
// Linux, so flags must be mapped one by one in both directions.
inline constexpr int kMSG_OOB = MSG_OOB;
inline constexpr int kMSG_PEEK = MSG_PEEK;
inline constexpr int kMSG_DONTROUTE = MSG_DONTROUTE;
inline constexpr int kMSG_WAITALL = MSG_WAITALL;
inline constexpr int kMSG_TRUNC = MSG_TRUNC;
inline constexpr int kMSG_CTRUNC = MSG_CTRUNC;
// Without this flag, sending on a stream whose peer has closed raises SIGPIPE, which ends the
// process by default.
inline constexpr int kMSG_NOSIGNAL = MSG_NOSIGNAL;
inline constexpr int kMSG_DONTWAIT = MSG_DONTWAIT;

// Unsigned long matches the request parameter of ioctl in glibc.
inline constexpr unsigned long kFIONREAD = FIONREAD;
inline constexpr unsigned long kFIONBIO = FIONBIO;

// Poll bits overlap as well: 1 is POLLERR on Windows and POLLIN on Linux. The type is short, as
// are the event fields of struct pollfd.
inline constexpr short kPOLLIN = POLLIN;
inline constexpr short kPOLLPRI = POLLPRI;
inline constexpr short kPOLLOUT = POLLOUT;
inline constexpr short kPOLLERR = POLLERR;
inline constexpr short kPOLLHUP = POLLHUP;
inline constexpr short kPOLLNVAL = POLLNVAL;
inline constexpr short kPOLLRDHUP = POLLRDHUP;

// The resolver's codes are negative numbers in glibc, while Windows uses its socket error numbers,
// so a result cannot be passed through unchanged.
inline constexpr int kEAI_AGAIN = EAI_AGAIN;
inline constexpr int kEAI_BADFLAGS = EAI_BADFLAGS;
inline constexpr int kEAI_FAIL = EAI_FAIL;
inline constexpr int kEAI_FAMILY = EAI_FAMILY;
inline constexpr int kEAI_MEMORY = EAI_MEMORY;
inline constexpr int kEAI_NONAME = EAI_NONAME;
inline constexpr int kEAI_NODATA = EAI_NODATA;
inline constexpr int kEAI_ADDRFAMILY = EAI_ADDRFAMILY;
inline constexpr int kEAI_SERVICE = EAI_SERVICE;
inline constexpr int kEAI_SOCKTYPE = EAI_SOCKTYPE;
// With this code the actual cause is in errno, which must be read before another call changes it.
inline constexpr int kEAI_SYSTEM = EAI_SYSTEM;
inline constexpr int kEAI_OVERFLOW = EAI_OVERFLOW;

// Two of these bits trade places: 8 is AI_NUMERICSERV on Windows but AI_V4MAPPED on Linux, and
// 0x400 is AI_ADDRCONFIG on Windows but AI_NUMERICSERV on Linux.
inline constexpr int kAI_PASSIVE = AI_PASSIVE;
inline constexpr int kAI_CANONNAME = AI_CANONNAME;
inline constexpr int kAI_NUMERICHOST = AI_NUMERICHOST;
inline constexpr int kAI_NUMERICSERV = AI_NUMERICSERV;
inline constexpr int kAI_ALL = AI_ALL;
inline constexpr int kAI_ADDRCONFIG = AI_ADDRCONFIG;
inline constexpr int kAI_V4MAPPED = AI_V4MAPPED;

// NI_DGRAM has the same bit on both systems; the other four are numbered in a different order.
inline constexpr int kNI_NOFQDN = NI_NOFQDN;
inline constexpr int kNI_NUMERICHOST = NI_NUMERICHOST;
inline constexpr int kNI_NAMEREQD = NI_NAMEREQD;
inline constexpr int kNI_NUMERICSERV = NI_NUMERICSERV;
inline constexpr int kNI_DGRAM = NI_DGRAM;

}  // namespace qzv::win::lx

// The Windows names follow in WinSock2.h.
#undef AF_UNSPEC
#undef AF_UNIX
#undef AF_INET
#undef AF_INET6
#undef PF_UNSPEC
#undef PF_UNIX
#undef PF_INET
#undef PF_INET6
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef SOCK_RAW
#undef SOCK_RDM
#undef SOCK_SEQPACKET
#undef SOL_SOCKET
#undef SO_DEBUG
#undef SO_ACCEPTCONN
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_DONTROUTE
#undef SO_BROADCAST
#undef SO_LINGER
#undef SO_OOBINLINE
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_SNDLOWAT
#undef SO_RCVLOWAT
#undef SO_SNDTIMEO
#undef SO_RCVTIMEO
#undef SO_ERROR
#undef SO_TYPE
#undef IPPROTO_IP
#undef IPPROTO_ICMP
#undef IPPROTO_IGMP
#undef IPPROTO_TCP
#undef IPPROTO_UDP
#undef IPPROTO_IPV6
#undef IPPROTO_ICMPV6
#undef IPPROTO_RAW
#undef INADDR_ANY
#undef INADDR_LOOPBACK
#undef INADDR_BROADCAST
#undef INADDR_NONE
#undef TCP_NODELAY
#undef TCP_KEEPCNT
#undef TCP_KEEPINTVL
#undef IP_OPTIONS
#undef IP_HDRINCL
#undef IP_TOS
#undef IP_TTL
#undef IP_MULTICAST_IF
#undef IP_MULTICAST_TTL
#undef IP_MULTICAST_LOOP
#undef IP_ADD_MEMBERSHIP
#undef IP_DROP_MEMBERSHIP
#undef IP_PKTINFO
#undef IPV6_HOPOPTS
#undef IPV6_UNICAST_HOPS
#undef IPV6_MULTICAST_IF
#undef IPV6_MULTICAST_HOPS
#undef IPV6_MULTICAST_LOOP
#undef IPV6_ADD_MEMBERSHIP
#undef IPV6_JOIN_GROUP
#undef IPV6_DROP_MEMBERSHIP
#undef IPV6_LEAVE_GROUP
#undef IPV6_PKTINFO
#undef IPV6_HOPLIMIT
#undef IPV6_V6ONLY
#undef SOMAXCONN
#undef MSG_OOB
#undef MSG_PEEK
#undef MSG_DONTROUTE
#undef MSG_WAITALL
#undef MSG_TRUNC
#undef MSG_CTRUNC
#undef FIONREAD
#undef FIONBIO
#undef SIOCATMARK
#undef POLLRDNORM
#undef POLLRDBAND
#undef POLLIN
#undef POLLPRI
#undef POLLWRNORM
#undef POLLOUT
#undef POLLWRBAND
#undef POLLERR
#undef POLLHUP
#undef POLLNVAL
#undef EAI_AGAIN
#undef EAI_BADFLAGS
#undef EAI_FAIL
#undef EAI_FAMILY
#undef EAI_MEMORY
#undef EAI_NONAME
#undef EAI_NODATA
#undef EAI_SERVICE
#undef EAI_SOCKTYPE
#undef AI_PASSIVE
#undef AI_CANONNAME
#undef AI_NUMERICHOST
#undef AI_NUMERICSERV
#undef AI_ALL
#undef AI_ADDRCONFIG
#undef AI_V4MAPPED
#undef NI_NOFQDN
#undef NI_NUMERICHOST
#undef NI_NAMEREQD
#undef NI_NUMERICSERV
#undef NI_DGRAM
#undef NI_MAXHOST
#undef NI_MAXSERV
#undef htonl
#undef htons
#undef ntohl
#undef ntohs
