// Windows Sockets 2 over Linux sockets: handles, calls, options, waits and
// the stand-in modules "WS2_32.DLL" and "MSWSOCK.DLL". Numbers, structures
// and errno values are translated here, at the edge, so that callers see
// Windows behaviour: closing a socket wakes the threads that wait on it,
// sending never raises SIGPIPE, IPv6 sockets are IPv6-only, listening ports
// can be bound again at once, keep-alive times are given in milliseconds.
#include "platform/win/WinSockInternal.h"
//
#include <signal.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>

namespace qzv::win {

namespace detail {

//--- Tables ------------------------------------------------------------------

namespace {

// Both numbers are kept as plain ints because the errno side is compared directly with the value
// that a failed Linux call leaves behind.
struct TErrnoMap {
    int Errno;
    int Wsa;
};

// ErrnoToWsa scans this table from the top and takes the first match. Several Linux errors share
// one Windows code: a descriptor the kernel rejects (EBADF) and one that is not a socket
// (ENOTSOCK) both become WSAENOTSOCK, and ENOMEM joins ENOBUFS. EWOULDBLOCK has no row because on
// Linux it is the same number as EAGAIN. EPIPE maps to WSAESHUTDOWN here, but TransferError picks
// a finer answer for it before this table is asked.
constexpr TErrnoMap kErrnoMap[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {EPIPE, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

// Successful WSAStartup calls not yet matched by WSACleanup. The library counts as started while
// this is above zero.
std::atomic<int> GStartups{0};

// Maps socket handles to their entries. A handle is the Linux descriptor number itself, used as an
// index into a vector, so lookup is direct. The lock covers the vector and the count; the entries
// outlive their place in the table for as long as some thread still holds a reference.
class TSocketTable {
public:
    // Never destroyed: sockets may still be used while the process ends.
    static TSocketTable& Instance() {
        // The pointer is deliberately not freed, so no destructor runs at process exit. The
        // language guarantees that a local static is initialised once even when several threads
        // arrive here together.
        static TSocketTable* LTable = new TSocketTable;
        return *LTable;
    }

    void Add(TSocketEntry* AEntry) {
        std::lock_guard<std::mutex> LGuard(FLock);
        size_t LIndex = static_cast<size_t>(AEntry->Fd);
        // Growing to at least double keeps the number of reallocations small. With an empty table,
        // descriptor 5 gives max(6, 0) = 6 slots; descriptor 6 then gives max(7, 12) = 12. New
        // slots are null, which means "no such socket".
        if (LIndex >= FEntries.size()) FEntries.resize(std::max<size_t>(LIndex + 1, FEntries.size() * 2), nullptr);
        // The slot is free at this point: the kernel does not hand out a descriptor number again
        // until it is closed, and Release closes it only after Take has cleared the slot.
        FEntries[LIndex] = AEntry;
        ++FCount;
    }

    // Looks up a handle and adds a reference in one step under the lock. Were the count raised
    // after unlocking, closesocket could take the entry and delete it in between. INVALID_SOCKET
    // and other large values fall outside the vector and give null.
    TSocketEntry* Acquire(SOCKET ASocket) {
        std::lock_guard<std::mutex> LGuard(FLock);
        if (ASocket >= FEntries.size()) return nullptr;
        TSocketEntry* LEntry = FEntries[ASocket];
        if (LEntry) LEntry->Refs.fetch_add(1);
        return LEntry;
    }

    // Takes the socket out of the table; its handle is then unknown.
    TSocketEntry* Take(SOCKET ASocket) {
        // Clearing the slot under the lock settles a race between two closers: one gets the entry,
        // the other gets null and reports WSAENOTSOCK. The entry keeps the reference the table
        // held, and closesocket drops it.
        std::lock_guard<std::mutex> LGuard(FLock);
        if (ASocket >= FEntries.size()) return nullptr;
        TSocketEntry* LEntry = FEntries[ASocket];
        FEntries[ASocket] = nullptr;
        if (LEntry) --FCount;
        return LEntry;
    }

    size_t OpenCount() {
        // Counts descriptors that are still open, not just known handles: a closed socket that
        // another thread is still using has left the table but is counted in FClosing until
        // Release closes it.
        std::lock_guard<std::mutex> LGuard(FLock);
        return FCount + FClosing.load();
    }

    // Sockets taken out of the table whose descriptor is not closed yet. closesocket raises it and
    // the last Release lowers it.
    std::atomic<size_t> FClosing{0};

private:
    std::mutex FLock;
    std::vector<TSocketEntry*> FEntries;
    size_t FCount = 0;
};

// Drops one reference; the last one closes the descriptor.
void Release(TSocketEntry* AEntry) {
    // fetch_sub returns the value before the subtraction, so 1 means that this caller held the
    // last reference. Only then may the descriptor be closed: closing it earlier would let the
    // kernel give the same number to a new socket while another thread is still making calls with
    // the old one.
    if (AEntry->Refs.fetch_sub(1) == 1) {
        ::close(AEntry->Fd);
        delete AEntry;
        TSocketTable::Instance().FClosing.fetch_sub(1);
    }
}

}  // namespace

//--- Errors -------------------------------------------------------------------------

int ErrnoToWsa(int AErrno) {
    // Zero passes through unchanged, which getsockopt relies on for SO_ERROR: "no pending error"
    // must stay 0 in the Windows numbering.
    if (AErrno == 0) return 0;
    for (const TErrnoMap& LMap : kErrnoMap)
        if (LMap.Errno == AErrno) return LMap.Wsa;
    // An errno without a row still has to give a nonzero code, since callers treat 0 as success.
    return WSASYSCALLFAILURE;
}

int FailWith(int ACode) {
    // Stores the code as the thread's last error and returns SOCKET_ERROR, so that a function can
    // fail with a single "return FailWith(...)". Functions that return a SOCKET, a BOOL or a
    // pointer call it for its effect and return their own failure value.
    SetLastError(static_cast<DWORD>(ACode));
    return SOCKET_ERROR;
}

int FailWithErrno() {
    // Must come directly after the failed system call, because another library call in between may
    // overwrite errno.
    return FailWith(ErrnoToWsa(errno));
}

bool WinsockStarted() {
    return GStartups.load() > 0;
}

//--- Socket table ---------------------------------------------------------------------

TSocketUse::TSocketUse(SOCKET ASocket) : FEntry(nullptr) {
    // On failure the last error is already set here, WSANOTINITIALISED or WSAENOTSOCK, so callers
    // test the object and return their failure value without setting a code of their own.
    if (!WinsockStarted()) {
        FailWith(WSANOTINITIALISED);
        return;
    }
    FEntry = TSocketTable::Instance().Acquire(ASocket);
    if (!FEntry) FailWith(WSAENOTSOCK);
}

TSocketUse::~TSocketUse() {
    // Giving back the reference may be what finally closes the descriptor, if closesocket ran
    // while this object existed.
    if (FEntry) Release(FEntry);
}

// Like TSocketUse but without setting an error and without automatic release: a non-null result
// must be handed to ReleaseEntry once, or the descriptor stays open after closesocket.
TSocketEntry* AcquireEntry(SOCKET ASocket) {
    if (!WinsockStarted()) return nullptr;
    return TSocketTable::Instance().Acquire(ASocket);
}

void ReleaseEntry(TSocketEntry* AEntry) {
    if (AEntry) Release(AEntry);
}

// Takes over the descriptor: from here on it is closed by the last Release, not by the caller.
// AFamily and AType are the Linux numbers, which is what IsStream and the family checks in bind
// and connect compare against. The handle returned is the descriptor number.
SOCKET RegisterSocket(int AFd, int AFamily, int AType) {
    auto* LEntry = new TSocketEntry;
    LEntry->Fd = AFd;
    LEntry->Family = AFamily;
    LEntry->Type = AType;
    TSocketTable::Instance().Add(LEntry);
    return static_cast<SOCKET>(AFd);
}

//--- Numbers and addresses ---------------------------------------------------------------

int FamilyToLinux(int AFamily) {
    // Returns -1 for a family that is not translated. AF_UNSPEC does translate, so callers that
    // need a real family, such as NewSocket, have to refuse it themselves.
    switch (AFamily) {
        case AF_UNSPEC: return lx::kAF_UNSPEC;
        case AF_INET: return lx::kAF_INET;
        case AF_INET6: return lx::kAF_INET6;
        default: return -1;
    }
}

int FamilyFromLinux(int AFamily) {
    if (AFamily == lx::kAF_INET) return AF_INET;
    if (AFamily == lx::kAF_INET6) return AF_INET6;
    if (AFamily == lx::kAF_UNSPEC) return AF_UNSPEC;
    return -1;
}

// The size a caller's buffer must have for an address of this Linux family. An unknown family
// gives 0, which makes the length checks in accept and ReceiveInto pass.
int WindowsAddressLength(int ALinuxFamily) {
    if (ALinuxFamily == lx::kAF_INET) return static_cast<int>(sizeof(sockaddr_in));
    if (ALinuxFamily == lx::kAF_INET6) return static_cast<int>(sizeof(sockaddr_in6));
    return 0;
}

// Rebuilds a Windows address as a Linux one. It returns a Windows error code, or 0, and leaves the
// last error alone, so that the caller decides how to report it. Ports and addresses are in
// network byte order on both sides and are copied unswapped; the family number is what gets
// translated. On failure VLength is not set.
int AddressToLinux(const sockaddr* AName, int ANameLen, ::sockaddr_storage& VAddress, ::socklen_t& VLength) {
    std::memset(&VAddress, 0, sizeof(VAddress));
    // Two bytes are needed to read the family, and only the family tells how long the whole
    // address must be, hence a second length check in each branch.
    if (!AName || ANameLen < 2) return WSAEFAULT;
    u_short LFamily;
    std::memcpy(&LFamily, AName, sizeof(LFamily));
    if (LFamily == AF_INET) {
        if (ANameLen < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
        sockaddr_in LIn;
        // Copied into a local first, because the caller's pointer may come from a byte buffer
        // without the alignment the structure needs.
        std::memcpy(&LIn, AName, sizeof(LIn));
        auto* LOut = reinterpret_cast<::sockaddr_in*>(&VAddress);
        LOut->sin_family = lx::kAF_INET;
        LOut->sin_port = LIn.sin_port;
        std::memcpy(&LOut->sin_addr, &LIn.sin_addr, 4);
        VLength = sizeof(::sockaddr_in);
        return 0;
    }
    if (LFamily == AF_INET6) {
        if (ANameLen < static_cast<int>(sizeof(sockaddr_in6))) return WSAEFAULT;
        sockaddr_in6 LIn;
        std::memcpy(&LIn, AName, sizeof(LIn));
        auto* LOut = reinterpret_cast<::sockaddr_in6*>(&VAddress);
        LOut->sin6_family = lx::kAF_INET6;
        LOut->sin6_port = LIn.sin6_port;
        LOut->sin6_flowinfo = LIn.sin6_flowinfo;
        std::memcpy(&LOut->sin6_addr, &LIn.sin6_addr, 16);
        LOut->sin6_scope_id = LIn.sin6_scope_id;
        VLength = sizeof(::sockaddr_in6);
        return 0;
    }
    return WSAEAFNOSUPPORT;
}

// The reverse of AddressToLinux. VNameLen is read as the size of the buffer and, on success,
// written with the size used. A buffer that is too small gets nothing at all rather than a cut
// address, and its length is left as it was.
int AddressFromLinux(const ::sockaddr* AAddress, ::socklen_t ALength, sockaddr* VName, int* VNameLen) {
    if (!VName || !VNameLen) return WSAEFAULT;
    // Returning success here leaves both the name and its length untouched.
    if (ALength == 0) return 0;  // no address (a connected stream socket)
    if (AAddress->sa_family == lx::kAF_INET) {
        if (*VNameLen < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
        ::sockaddr_in LIn;
        std::memcpy(&LIn, AAddress, sizeof(LIn));
        sockaddr_in LOut;
        // Clears the padding bytes too, so that no leftover stack contents reach the caller's
        // buffer.
        std::memset(&LOut, 0, sizeof(LOut));
        LOut.sin_family = AF_INET;
        LOut.sin_port = LIn.sin_port;
        std::memcpy(&LOut.sin_addr, &LIn.sin_addr, 4);
        std::memcpy(VName, &LOut, sizeof(LOut));
        *VNameLen = sizeof(LOut);
        return 0;
    }
    if (AAddress->sa_family == lx::kAF_INET6) {
        if (*VNameLen < static_cast<int>(sizeof(sockaddr_in6))) return WSAEFAULT;
        ::sockaddr_in6 LIn;
        std::memcpy(&LIn, AAddress, sizeof(LIn));
        sockaddr_in6 LOut;
        std::memset(&LOut, 0, sizeof(LOut));
        LOut.sin6_family = AF_INET6;
        LOut.sin6_port = LIn.sin6_port;
        LOut.sin6_flowinfo = LIn.sin6_flowinfo;
        std::memcpy(&LOut.sin6_addr, &LIn.sin6_addr, 16);
        LOut.sin6_scope_id = LIn.sin6_scope_id;
        std::memcpy(VName, &LOut, sizeof(LOut));
        *VNameLen = sizeof(LOut);
        return 0;
    }
    return WSAEAFNOSUPPORT;
}

}  // namespace detail

using namespace detail;

//--- Helpers ---------------------------------------------------------------------------------

namespace {

// Swaps on a little-endian machine and does nothing on a big-endian one, so the same function
// converts in both directions. Port 80 is 0x0050 and becomes 0x5000, which lies in memory as the
// bytes 00 50.
constexpr uint16_t Swap16(uint16_t AValue) {
    return std::endian::native == std::endian::little ? __builtin_bswap16(AValue) : AValue;
}
constexpr uint32_t Swap32(uint32_t AValue) {
    return std::endian::native == std::endian::little ? __builtin_bswap32(AValue) : AValue;
}

// Translates by name, so nothing depends on both systems using the same numbers; -1 marks a type
// without a counterpart.
int TypeToLinux(int AType) {
    switch (AType) {
        case SOCK_STREAM: return lx::kSOCK_STREAM;
        case SOCK_DGRAM: return lx::kSOCK_DGRAM;
        case SOCK_RAW: return lx::kSOCK_RAW;
        case SOCK_RDM: return lx::kSOCK_RDM;
        case SOCK_SEQPACKET: return lx::kSOCK_SEQPACKET;
        default: return -1;
    }
}

bool IsStream(const TSocketEntry* AEntry) {
    return AEntry->Type == lx::kSOCK_STREAM;
}

// Translates send/receive flags; false for a flag that is not allowed.
bool FlagsToLinux(int AFlags, int AAllowed, int& VFlags) {
    // One unknown bit rejects the whole call before anything is sent or received. AAllowed is in
    // Windows numbers and differs by caller: receiving allows MSG_PEEK and MSG_WAITALL, sending
    // allows MSG_DONTROUTE.
    if (AFlags & ~AAllowed) return false;
    VFlags = 0;
    if (AFlags & MSG_OOB) VFlags |= lx::kMSG_OOB;
    if (AFlags & MSG_PEEK) VFlags |= lx::kMSG_PEEK;
    if (AFlags & MSG_DONTROUTE) VFlags |= lx::kMSG_DONTROUTE;
    if (AFlags & MSG_WAITALL) VFlags |= lx::kMSG_WAITALL;
    return true;
}

// The error of a failed receive or send, as Windows reports it.
int TransferError(const TSocketUse& AUse, int AErrno, bool ASending) {
    // Comes first because closesocket wakes a blocked thread by shutting the socket down, and the
    // errno that results would otherwise look like a fault of the connection.
    if (AUse.ClosedMeanwhile()) return WSAEINTR;
    if (AErrno == EAGAIN || AErrno == EWOULDBLOCK)
        // A blocking socket only gets here through its time-out option.
        return AUse->NonBlocking.load() ? WSAEWOULDBLOCK : WSAETIMEDOUT;
    // EPIPE says that the sending side is finished but not by whom. ShutSend, set by shutdown(),
    // tells the two cases apart: the program ended sending itself (WSAESHUTDOWN), or the
    // connection was lost (WSAECONNRESET).
    if (AErrno == EPIPE) return (ASending && AUse->ShutSend.load()) ? WSAESHUTDOWN : WSAECONNRESET;
    // Linux gives EDESTADDRREQ when a datagram socket sends with neither an address nor a
    // connection; Windows calls that "not connected".
    if (AErrno == EDESTADDRREQ) return WSAENOTCONN;
    return ErrnoToWsa(AErrno);
}

// Blocks SIGPIPE in this thread for a call that has no MSG_NOSIGNAL
// (sendfile), and swallows the signal it may leave pending.
class TNoSigPipe {
public:
    TNoSigPipe() {
        sigemptyset(&FSet);
        sigaddset(&FSet, SIGPIPE);
        // Remembers whether a SIGPIPE was already waiting before the call. Such a signal belongs
        // to someone else and must still be delivered afterwards, so the destructor then swallows
        // nothing.
        sigset_t LPending;
        sigpending(&LPending);
        FWasPending = sigismember(&LPending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &FSet, &FOld);
    }
    ~TNoSigPipe() {
        if (!FWasPending) {
            // A zero time-out makes sigtimedwait fetch a pending signal without waiting. This has
            // to happen before the old mask is restored below; the other way round, the pending
            // SIGPIPE would be delivered at once and by default end the process.
            timespec LZero = {0, 0};
            while (sigtimedwait(&FSet, nullptr, &LZero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
    }

private:
    sigset_t FSet;
    sigset_t FOld;
    bool FWasPending;
};

// Waits until the descriptor is ready for AEvents; false when the socket was
// closed meanwhile.
bool WaitReady(const TSocketUse& AUse, short AEvents) {
    ::pollfd LPoll = {AUse.Fd(), AEvents, 0};
    // Waits without a time limit, starting over after a signal. If another thread calls
    // closesocket, its shutdown makes poll return, and the result below then tells the caller to
    // give up. The return value does not say that AEvents arrived: an error or hang-up ends the
    // wait too, and the caller's next call meets it.
    while (::poll(&LPoll, 1, -1) < 0 && errno == EINTR) {
    }
    return !AUse.ClosedMeanwhile();
}

// Reads an integer option value of 1, 2 or 4 bytes, as Windows accepts them.
bool ReadOptionInt(const char* AValue, int ALength, int& VValue) {
    // Takes the widest integer that fits: four or more bytes are read as 32 bits, two or three as
    // 16, one as 8. The shorter forms are zero-extended, so the two bytes FF FF give 65535 and not
    // -1.
    if (!AValue || ALength < 1) return false;
    if (ALength >= 4) {
        int32_t LValue;
        std::memcpy(&LValue, AValue, 4);
        VValue = LValue;
    } else if (ALength >= 2) {
        uint16_t LValue;
        std::memcpy(&LValue, AValue, 2);
        VValue = LValue;
    } else {
        VValue = static_cast<uint8_t>(AValue[0]);
    }
    return true;
}

// Options are always answered as four bytes here; a smaller buffer makes the caller report
// WSAEFAULT, and a larger one has its length reduced to 4.
bool WriteOptionInt(char* AValue, int* ALength, int AInt) {
    if (!AValue || !ALength || *ALength < 4) return false;
    int32_t LValue = AInt;
    std::memcpy(AValue, &LValue, 4);
    *ALength = 4;
    return true;
}

// Says how an option's value must be converted. okInt passes one integer through; okRaw passes the
// caller's bytes unchanged, for structures laid out alike on both systems; okIgnored accepts a set
// and answers 0 to a get. The others each need their own conversion, which getsockopt and
// setsockopt do in their switch.
enum TOptionKind : uint8_t { okInt, okLinger, okDontLinger, okTimeout, okError, okIgnored, okRaw, okDontFragment };

struct TOptionMap {
    int Level;
    int Name;
    int LxLevel;
    int LxName;
    TOptionKind Kind;
};

// Both directions use this one table, so an option added here is at once readable and settable
// according to its kind. SO_LINGER and SO_DONTLINGER are two views of one Linux option, as the
// Linux columns show. Rows of kind okIgnored have zeros there, since they must not reach a system
// call.
const TOptionMap kOptionMap[] = {
    {SOL_SOCKET, SO_DEBUG, lx::kSOL_SOCKET, lx::kSO_DEBUG, okInt},
    {SOL_SOCKET, SO_ACCEPTCONN, lx::kSOL_SOCKET, lx::kSO_ACCEPTCONN, okInt},
    {SOL_SOCKET, SO_REUSEADDR, lx::kSOL_SOCKET, lx::kSO_REUSEADDR, okInt},
    {SOL_SOCKET, SO_KEEPALIVE, lx::kSOL_SOCKET, lx::kSO_KEEPALIVE, okInt},
    {SOL_SOCKET, SO_DONTROUTE, lx::kSOL_SOCKET, lx::kSO_DONTROUTE, okInt},
    {SOL_SOCKET, SO_BROADCAST, lx::kSOL_SOCKET, lx::kSO_BROADCAST, okInt},
    {SOL_SOCKET, SO_LINGER, lx::kSOL_SOCKET, lx::kSO_LINGER, okLinger},
    {SOL_SOCKET, SO_DONTLINGER, lx::kSOL_SOCKET, lx::kSO_LINGER, okDontLinger},
    {SOL_SOCKET, SO_OOBINLINE, lx::kSOL_SOCKET, lx::kSO_OOBINLINE, okInt},
    {SOL_SOCKET, SO_SNDBUF, lx::kSOL_SOCKET, lx::kSO_SNDBUF, okInt},
    {SOL_SOCKET, SO_RCVBUF, lx::kSOL_SOCKET, lx::kSO_RCVBUF, okInt},
    {SOL_SOCKET, SO_SNDTIMEO, lx::kSOL_SOCKET, lx::kSO_SNDTIMEO, okTimeout},
    {SOL_SOCKET, SO_RCVTIMEO, lx::kSOL_SOCKET, lx::kSO_RCVTIMEO, okTimeout},
    {SOL_SOCKET, SO_ERROR, lx::kSOL_SOCKET, lx::kSO_ERROR, okError},
    {SOL_SOCKET, SO_TYPE, lx::kSOL_SOCKET, lx::kSO_TYPE, okInt},  // same numbers
    {SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 0, 0, okIgnored},  // Linux ports are exclusive already
    {SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, 0, 0, okIgnored},  // an accepted socket is complete
    {IPPROTO_TCP, TCP_NODELAY, lx::kIPPROTO_TCP, lx::kTCP_NODELAY, okInt},
    {IPPROTO_TCP, TCP_KEEPALIVE, lx::kIPPROTO_TCP, lx::kTCP_KEEPIDLE, okInt},
    {IPPROTO_TCP, TCP_KEEPCNT, lx::kIPPROTO_TCP, lx::kTCP_KEEPCNT, okInt},
    {IPPROTO_TCP, TCP_KEEPINTVL, lx::kIPPROTO_TCP, lx::kTCP_KEEPINTVL, okInt},
    {IPPROTO_IP, IP_OPTIONS, lx::kIPPROTO_IP, lx::kIP_OPTIONS, okRaw},
    {IPPROTO_IP, IP_HDRINCL, lx::kIPPROTO_IP, lx::kIP_HDRINCL, okInt},
    {IPPROTO_IP, IP_TOS, lx::kIPPROTO_IP, lx::kIP_TOS, okInt},
    {IPPROTO_IP, IP_TTL, lx::kIPPROTO_IP, lx::kIP_TTL, okInt},
    {IPPROTO_IP, IP_MULTICAST_IF, lx::kIPPROTO_IP, lx::kIP_MULTICAST_IF, okRaw},
    {IPPROTO_IP, IP_MULTICAST_TTL, lx::kIPPROTO_IP, lx::kIP_MULTICAST_TTL, okInt},
    {IPPROTO_IP, IP_MULTICAST_LOOP, lx::kIPPROTO_IP, lx::kIP_MULTICAST_LOOP, okInt},
    {IPPROTO_IP, IP_ADD_MEMBERSHIP, lx::kIPPROTO_IP, lx::kIP_ADD_MEMBERSHIP, okRaw},  // same layout
    {IPPROTO_IP, IP_DROP_MEMBERSHIP, lx::kIPPROTO_IP, lx::kIP_DROP_MEMBERSHIP, okRaw},
    {IPPROTO_IP, IP_DONTFRAGMENT, lx::kIPPROTO_IP, lx::kIP_MTU_DISCOVER, okDontFragment},
    {IPPROTO_IP, IP_PKTINFO, lx::kIPPROTO_IP, lx::kIP_PKTINFO, okInt},
    {IPPROTO_IP, IP_HOPLIMIT, lx::kIPPROTO_IP, lx::kIP_RECVTTL, okInt},
    {IPPROTO_IPV6, IPV6_UNICAST_HOPS, lx::kIPPROTO_IPV6, lx::kIPV6_UNICAST_HOPS, okInt},
    {IPPROTO_IPV6, IPV6_MULTICAST_IF, lx::kIPPROTO_IPV6, lx::kIPV6_MULTICAST_IF, okInt},
    {IPPROTO_IPV6, IPV6_MULTICAST_HOPS, lx::kIPPROTO_IPV6, lx::kIPV6_MULTICAST_HOPS, okInt},
    {IPPROTO_IPV6, IPV6_MULTICAST_LOOP, lx::kIPPROTO_IPV6, lx::kIPV6_MULTICAST_LOOP, okInt},
    {IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, lx::kIPPROTO_IPV6, lx::kIPV6_JOIN_GROUP, okRaw},  // same layout
    {IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, lx::kIPPROTO_IPV6, lx::kIPV6_LEAVE_GROUP, okRaw},
    {IPPROTO_IPV6, IPV6_PKTINFO, lx::kIPPROTO_IPV6, lx::kIPV6_RECVPKTINFO, okInt},
    {IPPROTO_IPV6, IPV6_HOPLIMIT, lx::kIPPROTO_IPV6, lx::kIPV6_RECVHOPLIMIT, okInt},
    {IPPROTO_IPV6, IPV6_V6ONLY, lx::kIPPROTO_IPV6, lx::kIPV6_V6ONLY, okInt},
};

// The option's entry; null with the error code set when there is none.
const TOptionMap* FindOption(int ALevel, int AName, int& VError) {
    // Separates two failures: a level that appears in the table with an unknown name is
    // WSAENOPROTOOPT, while a level without a single row is WSAEINVAL.
    bool LLevelKnown = false;
    for (const TOptionMap& LMap : kOptionMap) {
        if (LMap.Level != ALevel) continue;
        LLevelKnown = true;
        if (LMap.Name == AName) return &LMap;
    }
    VError = LLevelKnown ? WSAENOPROTOOPT : WSAEINVAL;
    return nullptr;
}

// Makes a socket descriptor with the Windows defaults.
SOCKET NewSocket(int AFamily, int AType, int AProtocol) {
    // FailWith returns an int, so the comma expression runs it for the error code and then yields
    // INVALID_SOCKET as the result. The same form is used by the other functions that return a
    // SOCKET or a BOOL.
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED), INVALID_SOCKET;
    int LFamily = FamilyToLinux(AFamily);
    // AF_UNSPEC translates successfully but names no family a socket could be made in, so it is
    // refused together with the unknown ones.
    if (LFamily < 0 || LFamily == lx::kAF_UNSPEC) return FailWith(WSAEAFNOSUPPORT), INVALID_SOCKET;
    int LType = TypeToLinux(AType);
    if (LType < 0) return FailWith(WSAESOCKTNOSUPPORT), INVALID_SOCKET;
    // Protocol numbers are the IANA ones on both systems.
    int LFd = ::socket(LFamily, LType | SOCK_CLOEXEC, AProtocol);
    if (LFd < 0) return FailWithErrno(), INVALID_SOCKET;
    if (LFamily == lx::kAF_INET6) {
        // One socket per family, so that IPv4 and IPv6 listeners on one port
        // live side by side.
        int LOn = 1;
        ::setsockopt(LFd, lx::kIPPROTO_IPV6, lx::kIPV6_V6ONLY, &LOn, sizeof(LOn));
    }
    // Stores the plain type without SOCK_CLOEXEC; IsStream compares for equality and would fail
    // with the extra bit.
    return RegisterSocket(LFd, LFamily, LType);
}

}  // namespace

//--- Start-up and errors ---------------------------------------------------------------------

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    // Errors are returned directly and not through the last error, as Winsock defines for this
    // function. The start-up count goes up only after all checks have passed, so a refused call
    // needs no WSACleanup.
    if (!lpWSAData) return WSAEFAULT;
    // The major version is in the low byte and the minor in the high one: 0x0101 is 1.1, and
    // 0x0202 is 2.2.
    uint8_t LMajor = wVersionRequested & 0xFF;
    uint8_t LMinor = wVersionRequested >> 8;
    if (LMajor < 1 || (LMajor == 1 && LMinor < 1)) return WSAVERNOTSUPPORTED;
    std::memset(lpWSAData, 0, sizeof(*lpWSAData));
    // Answers with the lower of the requested version and 2.2. A request for 1.1 (0x0101) or 2.0
    // (0x0002) is echoed, while 3.0 (0x0003) has major 3 and gets 0x0202. A request for 1.0 was
    // already refused above.
    lpWSAData->wVersion = (LMajor > 2 || (LMajor == 2 && LMinor >= 2)) ? 0x0202 : wVersionRequested;
    lpWSAData->wHighVersion = 0x0202;
    std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
    std::strcpy(lpWSAData->szSystemStatus, "Running");
    GStartups.fetch_add(1);
    return 0;
}

int WSACleanup() {
    int LCount = GStartups.load();
    // Lowers the count without going below zero, even when threads clean up together. A failed
    // exchange reloads LCount, so the loop tests the fresh value again; a plain decrement could
    // turn an extra WSACleanup into -1 and swallow the next WSAStartup.
    while (LCount > 0 && !GStartups.compare_exchange_weak(LCount, LCount - 1)) {
    }
    if (LCount <= 0) return FailWith(WSANOTINITIALISED);
    return 0;
}

int WSAGetLastError() {
    // Socket errors share the thread's general last-error value, so a later call that sets that
    // value replaces the socket error. Read it straight after the failure.
    return static_cast<int>(GetLastError());
}

void WSASetLastError(int iError) {
    SetLastError(static_cast<DWORD>(iError));
}

//--- Creating and closing ---------------------------------------------------------------------

SOCKET socket(int af, int type, int protocol) {
    return NewSocket(af, type, protocol);
}

SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW lpProtocolInfo, GROUP g, DWORD) {
    // Socket groups are not supported, so a nonzero group fails instead of being dropped silently.
    if (g != 0) return FailWith(WSAEINVAL), INVALID_SOCKET;
    if (lpProtocolInfo) {
        // Each argument is replaced on its own, and only if the caller passed FROM_PROTOCOL_INFO
        // for it; explicit values win over those in the structure.
        if (af == FROM_PROTOCOL_INFO) af = lpProtocolInfo->iAddressFamily;
        if (type == FROM_PROTOCOL_INFO) type = lpProtocolInfo->iSocketType;
        if (protocol == FROM_PROTOCOL_INFO) protocol = lpProtocolInfo->iProtocol;
    }
    // Every socket can take the overlapped operations offered (those of
    // completion ports), so WSA_FLAG_OVERLAPPED changes nothing.
    return NewSocket(af, type, protocol);
}

SOCKET WSASocketA(int af, int type, int protocol, void* lpProtocolInfo, GROUP g, DWORD dwFlags) {
    // The narrow protocol structure is not interpreted here, so a caller that passes one is
    // refused. Everything else goes to the wide version.
    if (lpProtocolInfo) return FailWith(WSAEINVAL), INVALID_SOCKET;
    return WSASocketW(af, type, protocol, nullptr, g, dwFlags);
}

// The order of the steps matters. Take makes the handle unknown first, so no new call can start on
// it. Closed is set before the shutdown, so that a thread woken by it sees the flag and reports
// WSAEINTR instead of an ordinary end of the connection. The final Release drops the table's
// reference; the descriptor closes here if nobody else uses the socket, otherwise when the last
// user lets go.
int closesocket(SOCKET s) {
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED);
    TSocketTable& LTable = TSocketTable::Instance();
    TSocketEntry* LEntry = LTable.Take(s);
    if (!LEntry) return FailWith(WSAENOTSOCK);
    // Must precede Release, which lowers this counter when it closes the descriptor.
    LTable.FClosing.fetch_add(1);
    LEntry->Closed.store(true);
    // Operations posted on a completion port end now, each once, as aborted.
    DetachFromPort(LEntry);
    // A thread inside a call on this socket is woken; the descriptor stays
    // open (its number taken) until that call has returned.
    if (LEntry->Refs.load() > 1) ::shutdown(LEntry->Fd, SHUT_RDWR);
    Release(LEntry);
    return 0;
}

// Holds a socket open like TSocketUse, but stays silent on failure: an unknown handle or a library
// that is not started leaves FEntry null and the last error unchanged.
TSocketInUse::TSocketInUse(SOCKET ASocket) : FEntry(nullptr) {
    if (WinsockStarted()) FEntry = TSocketTable::Instance().Acquire(ASocket);
}

TSocketInUse::~TSocketInUse() {
    if (FEntry) Release(static_cast<TSocketEntry*>(FEntry));
}

bool TSocketInUse::Closed() const {
    // True once closesocket has run on a socket this object still holds. A handle that was unknown
    // from the start gives false, not true.
    return FEntry && static_cast<TSocketEntry*>(FEntry)->Closed.load();
}

size_t OpenSocketCount() {
    return TSocketTable::Instance().OpenCount();
}

//--- Connections --------------------------------------------------------------------------

int bind(SOCKET s, const sockaddr* name, int namelen) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    ::sockaddr_storage LAddr;
    ::socklen_t LLen;
    if (int LError = AddressToLinux(name, namelen, LAddr, LLen)) return FailWith(LError);
    // The address family must be that of the socket. Both sides are Linux numbers here, since
    // AddressToLinux has already translated the address.
    if (LAddr.ss_family != LUse->Family) return FailWith(WSAEFAULT);
    uint16_t LPort = LAddr.ss_family == lx::kAF_INET ? reinterpret_cast<::sockaddr_in*>(&LAddr)->sin_port
                                                     : reinterpret_cast<::sockaddr_in6*>(&LAddr)->sin6_port;
    // Applies to stream sockets with a fixed port, and only while the program has not set
    // SO_REUSEADDR itself; its own choice, on or off, is left as it is. With port 0 the system
    // picks a free port and there is nothing to take again.
    if (IsStream(LUse.Entry()) && LPort != 0 && !LUse->ReuseAddrSet.load()) {
        // Left to the system, Linux lets a server take its port again at
        // once, while connections of its previous run wait out TIME_WAIT;
        // a port in active use is still refused.
        int LOn = 1;
        ::setsockopt(LUse.Fd(), lx::kSOL_SOCKET, lx::kSO_REUSEADDR, &LOn, sizeof(LOn));
    }
    if (::bind(LUse.Fd(), reinterpret_cast<::sockaddr*>(&LAddr), LLen) < 0) return FailWithErrno();
    return 0;
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    ::sockaddr_storage LAddr;
    ::socklen_t LLen;
    if (int LError = AddressToLinux(name, namelen, LAddr, LLen)) return FailWith(LError);
    if (LAddr.ss_family != LUse->Family) return FailWith(WSAEAFNOSUPPORT);
    // Works on the translated address before the checks below, so those see the address as it
    // stands after this call.
    if (int LError = RouteDestination(LAddr, LLen)) return FailWith(LError);
    if (IsStream(LUse.Entry())) {
        // Windows refuses the any address and port 0 as a destination.
        static const uint8_t kZero[16] = {};
        if (LAddr.ss_family == lx::kAF_INET) {
            auto* LIn = reinterpret_cast<::sockaddr_in*>(&LAddr);
            if (LIn->sin_addr.s_addr == 0 || LIn->sin_port == 0) return FailWith(WSAEADDRNOTAVAIL);
        } else {
            auto* LIn = reinterpret_cast<::sockaddr_in6*>(&LAddr);
            if (std::memcmp(&LIn->sin6_addr, kZero, 16) == 0 || LIn->sin6_port == 0)
                return FailWith(WSAEADDRNOTAVAIL);
        }
    }
    // Clears the mark that an earlier non-blocking attempt may have left, so that select does not
    // treat this socket as still connecting.
    if (::connect(LUse.Fd(), reinterpret_cast<::sockaddr*>(&LAddr), LLen) == 0) {
        LUse->Connecting.store(false);
        return 0;
    }
    int LErrno = errno;
    // After an interruption the attempt is not repeated, because Linux answers a second connect
    // with EALREADY. Instead, POLLOUT signals that the attempt has ended, and SO_ERROR gives its
    // outcome: 0 for success, otherwise the errno that is translated further down.
    if (LErrno == EINTR && !LUse->NonBlocking.load()) {
        // The connect goes on in the background: wait for its end.
        if (!WaitReady(LUse, lx::kPOLLOUT)) return FailWith(WSAEINTR);
        int LSoError = 0;
        ::socklen_t LSoLen = sizeof(LSoError);
        ::getsockopt(LUse.Fd(), lx::kSOL_SOCKET, lx::kSO_ERROR, &LSoError, &LSoLen);
        if (LSoError == 0) return 0;
        LErrno = LSoError;
    }
    if (LUse.ClosedMeanwhile()) return FailWith(WSAEINTR);
    // Windows programs expect WSAEWOULDBLOCK from a non-blocking connect and then wait with
    // select. The Connecting mark lets select tell a failed attempt, which belongs in the except
    // set, from a hang-up on an established connection.
    if (LErrno == EINPROGRESS) {
        LUse->Connecting.store(true);
        return FailWith(WSAEWOULDBLOCK);
    }
    return FailWith(ErrnoToWsa(LErrno));
}

int listen(SOCKET s, int backlog) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    // Linux would bind an unbound socket to some port; Windows refuses.
    ::sockaddr_storage LAddr;
    ::socklen_t LLen = sizeof(LAddr);
    if (::getsockname(LUse.Fd(), reinterpret_cast<::sockaddr*>(&LAddr), &LLen) == 0) {
        uint16_t LPort = LAddr.ss_family == lx::kAF_INET ? reinterpret_cast<::sockaddr_in*>(&LAddr)->sin_port
                                                         : reinterpret_cast<::sockaddr_in6*>(&LAddr)->sin6_port;
        // A port of 0 means that bind has not given the socket a port, since binding to port 0
        // makes the system choose a real one.
        if (LPort == 0) return FailWith(WSAEINVAL);
    }
    if (!LUse->ReuseAddrSet.load()) {
        // Connections accepted here take the setting with them, so that
        // their TIME_WAIT does not keep a restarted server off its port.
        int LOn = 1;
        ::setsockopt(LUse.Fd(), lx::kSOL_SOCKET, lx::kSO_REUSEADDR, &LOn, sizeof(LOn));
    }
    // Negative or oversized backlogs are brought to the system's maximum. This also covers
    // SOMAXCONN as Windows defines it, a value far above the Linux limit.
    int LBacklog = (backlog < 0 || backlog > lx::kSOMAXCONN) ? lx::kSOMAXCONN : backlog;
    if (::listen(LUse.Fd(), LBacklog) < 0) return FailWithErrno();
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
    TSocketUse LUse(s);
    if (!LUse) return INVALID_SOCKET;
    // Checked before accepting: if the buffer turned out too small afterwards, a connection would
    // already have been taken from the queue. It also means the address conversion at the end
    // finds enough room.
    if (addr && (!addrlen || *addrlen < WindowsAddressLength(LUse->Family)))
        return FailWith(WSAEFAULT), INVALID_SOCKET;
    ::sockaddr_storage LAddr;
    ::socklen_t LLen;
    int LFd;
    do {
        // Set again on every round because accept4 overwrites it with the length of the address.
        LLen = sizeof(LAddr);
        LFd = ::accept4(LUse.Fd(), reinterpret_cast<::sockaddr*>(&LAddr), &LLen, SOCK_CLOEXEC);
    } while (LFd < 0 && errno == EINTR && !LUse.ClosedMeanwhile());
    if (LFd < 0) {
        if (LUse.ClosedMeanwhile()) return FailWith(WSAEINTR), INVALID_SOCKET;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return FailWith(WSAEWOULDBLOCK), INVALID_SOCKET;
        return FailWithErrno(), INVALID_SOCKET;
    }
    // An accepted socket takes the listening socket's blocking mode, as on
    // Windows.
    bool LNonBlocking = LUse->NonBlocking.load();
    // On Linux an accepted descriptor does not inherit O_NONBLOCK from the listening one, so it is
    // set by hand.
    if (LNonBlocking) ::fcntl(LFd, F_SETFL, ::fcntl(LFd, F_GETFL) | O_NONBLOCK);
    SOCKET LSocket = RegisterSocket(LFd, LUse->Family, LUse->Type);
    // The entry must agree with the descriptor: TransferError reads this flag to choose between
    // WSAEWOULDBLOCK and WSAETIMEDOUT.
    if (LNonBlocking) {
        TSocketUse LNew(LSocket);
        LNew->NonBlocking.store(true);
    }
    if (addr) AddressFromLinux(reinterpret_cast<::sockaddr*>(&LAddr), LLen, addr, addrlen);
    return LSocket;
}

int shutdown(SOCKET s, int how) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    int LHow;
    switch (how) {
        case SD_RECEIVE: LHow = SHUT_RD; break;
        case SD_SEND: LHow = SHUT_WR; break;
        case SD_BOTH: LHow = SHUT_RDWR; break;
        default: return FailWith(WSAEINVAL);
    }
    if (::shutdown(LUse.Fd(), LHow) < 0) return FailWithErrno();
    // Recorded after the system call has succeeded. ShutReceive makes later receives fail with
    // WSAESHUTDOWN, where Linux would just return 0 as if the peer had closed; ShutSend lets
    // TransferError explain an EPIPE. SD_BOTH sets both flags.
    if (how != SD_SEND) LUse->ShutReceive.store(true);
    if (how != SD_RECEIVE) LUse->ShutSend.store(true);
    return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    ::sockaddr_storage LAddr;
    ::socklen_t LLen = sizeof(LAddr);
    if (::getpeername(LUse.Fd(), reinterpret_cast<::sockaddr*>(&LAddr), &LLen) < 0) return FailWithErrno();
    if (int LError = AddressFromLinux(reinterpret_cast<::sockaddr*>(&LAddr), LLen, name, namelen))
        return FailWith(LError);
    return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    ::sockaddr_storage LAddr;
    ::socklen_t LLen = sizeof(LAddr);
    if (::getsockname(LUse.Fd(), reinterpret_cast<::sockaddr*>(&LAddr), &LLen) < 0) return FailWithErrno();
    uint16_t LPort = LAddr.ss_family == lx::kAF_INET ? reinterpret_cast<::sockaddr_in*>(&LAddr)->sin_port
                                                     : reinterpret_cast<::sockaddr_in6*>(&LAddr)->sin6_port;
    // Linux names an unbound socket "any address, port 0"; Windows refuses.
    if (LPort == 0 && IsStream(LUse.Entry())) return FailWith(WSAEINVAL);
    if (int LError = AddressFromLinux(reinterpret_cast<::sockaddr*>(&LAddr), LLen, name, namelen))
        return FailWith(LError);
    return 0;
}

//--- Options and control -----------------------------------------------------------------------

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    if (!optval || !optlen) return FailWith(WSAEFAULT);
    int LError = 0;
    const TOptionMap* LMap = FindOption(level, optname, LError);
    if (!LMap) return FailWith(LError);
    // Each branch reads the Linux value in its own form, converts it and writes it back with the
    // new length. A result buffer that is missing room is reported as WSAEFAULT.
    switch (LMap->Kind) {
        case okIgnored:
            if (!WriteOptionInt(optval, optlen, 0)) return FailWith(WSAEFAULT);
            return 0;
        case okLinger:
        case okDontLinger: {
            ::linger LLinger = {0, 0};
            ::socklen_t LLen = sizeof(LLinger);
            if (::getsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LLinger, &LLen) < 0) return FailWithErrno();
            if (LMap->Kind == okDontLinger) {
                // The inverse view of the linger switch: lingering on reads as 0, lingering off as
                // 1.
                if (!WriteOptionInt(optval, optlen, LLinger.l_onoff ? 0 : 1)) return FailWith(WSAEFAULT);
                return 0;
            }
            if (*optlen < static_cast<int>(sizeof(linger))) return FailWith(WSAEFAULT);
            // The Windows structure has two 16-bit fields where Linux has two ints, so the values
            // are narrowed one by one instead of copying the structure.
            linger LOut = {static_cast<u_short>(LLinger.l_onoff ? 1 : 0), static_cast<u_short>(LLinger.l_linger)};
            std::memcpy(optval, &LOut, sizeof(LOut));
            *optlen = sizeof(LOut);
            return 0;
        }
        case okTimeout: {
            ::timeval LTime = {0, 0};
            ::socklen_t LLen = sizeof(LTime);
            if (::getsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LTime, &LLen) < 0) return FailWithErrno();
            // Linux keeps the time-out as seconds and microseconds, Windows as milliseconds: 1 s
            // and 500000 µs give 1000 + 500 = 1500.
            int64_t LMs = static_cast<int64_t>(LTime.tv_sec) * 1000 + LTime.tv_usec / 1000;
            if (!WriteOptionInt(optval, optlen, static_cast<int>(LMs))) return FailWith(WSAEFAULT);
            return 0;
        }
        case okError: {
            int LValue = 0;
            ::socklen_t LLen = sizeof(LValue);
            if (::getsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LValue, &LLen) < 0) return FailWithErrno();
            // Reading SO_ERROR also clears it on Linux, so the pending error can be fetched once.
            // It arrives as an errno and is translated; 0 stays 0.
            if (!WriteOptionInt(optval, optlen, ErrnoToWsa(LValue))) return FailWith(WSAEFAULT);
            return 0;
        }
        case okDontFragment: {
            int LValue = 0;
            ::socklen_t LLen = sizeof(LValue);
            if (::getsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LValue, &LLen) < 0) return FailWithErrno();
            // Linux has a path-MTU mode where Windows has a switch. Only the mode that sets the
            // don't-fragment bit on every packet reads as 1; the other modes, including the
            // system's default, read as 0.
            if (!WriteOptionInt(optval, optlen, LValue == lx::kIP_PMTUDISC_DO ? 1 : 0)) return FailWith(WSAEFAULT);
            return 0;
        }
        case okRaw: {
            ::socklen_t LLen = static_cast<::socklen_t>(std::max(*optlen, 0));
            if (::getsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, optval, &LLen) < 0) return FailWithErrno();
            *optlen = static_cast<int>(LLen);
            return 0;
        }
        case okInt:
        default: {
            int LValue = 0;
            ::socklen_t LLen = sizeof(LValue);
            if (::getsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LValue, &LLen) < 0) return FailWithErrno();
            // The kernel may answer some options with a single byte; then only the low byte of the
            // integer counts.
            if (LLen == 1) LValue = static_cast<uint8_t>(LValue & 0xFF);
            if (!WriteOptionInt(optval, optlen, LValue)) return FailWith(WSAEFAULT);
            return 0;
        }
    }
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    if (!optval) return FailWith(WSAEFAULT);
    int LError = 0;
    const TOptionMap* LMap = FindOption(level, optname, LError);
    if (!LMap) return FailWith(LError);
    int LResult = 0;
    switch (LMap->Kind) {
        case okIgnored: return 0;
        case okLinger: {
            if (optlen < static_cast<int>(sizeof(linger))) return FailWith(WSAEFAULT);
            linger LIn;
            std::memcpy(&LIn, optval, sizeof(LIn));
            ::linger LLinger = {LIn.l_onoff ? 1 : 0, LIn.l_linger};
            LResult = ::setsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LLinger, sizeof(LLinger));
            break;
        }
        case okDontLinger: {
            int LValue;
            if (!ReadOptionInt(optval, optlen, LValue)) return FailWith(WSAEFAULT);
            ::linger LLinger = {0, 0};
            ::socklen_t LLen = sizeof(LLinger);
            ::getsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LLinger, &LLen);
            LLinger.l_onoff = LValue ? 0 : 1;
            LResult = ::setsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LLinger, sizeof(LLinger));
            break;
        }
        case okTimeout: {
            int LValue;
            if (!ReadOptionInt(optval, optlen, LValue)) return FailWith(WSAEFAULT);
            // The value is taken as unsigned, as Windows defines it. 1500 becomes 1 s and 500000
            // µs; -1 becomes 4294967295 ms, about 49 days, and not a negative time that Linux
            // would refuse. 0 means no time-out on both systems.
            uint32_t LMs = static_cast<uint32_t>(LValue);
            ::timeval LTime = {static_cast<time_t>(LMs / 1000), static_cast<suseconds_t>((LMs % 1000) * 1000)};
            LResult = ::setsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LTime, sizeof(LTime));
            break;
        }
        // The pending error can be read but not set.
        case okError: return FailWith(WSAENOPROTOOPT);
        case okDontFragment: {
            int LValue;
            if (!ReadOptionInt(optval, optlen, LValue)) return FailWith(WSAEFAULT);
            int LMode = LValue ? lx::kIP_PMTUDISC_DO : lx::kIP_PMTUDISC_DONT;
            LResult = ::setsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LMode, sizeof(LMode));
            break;
        }
        case okRaw:
            if (optlen < 0) return FailWith(WSAEFAULT);
            LResult = ::setsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, optval, static_cast<::socklen_t>(optlen));
            break;
        case okInt:
        default: {
            int LValue;
            if (!ReadOptionInt(optval, optlen, LValue)) return FailWith(WSAEFAULT);
            // Linux accepts just 0 and 1 for this option, so any other nonzero value is brought to
            // 1.
            if (LMap->LxLevel == lx::kIPPROTO_IPV6 && LMap->LxName == lx::kIPV6_MULTICAST_LOOP) LValue = LValue ? 1 : 0;
            LResult = ::setsockopt(LUse.Fd(), LMap->LxLevel, LMap->LxName, &LValue, sizeof(LValue));
            // Marks that the program has made its own choice, even if that choice was to switch
            // the option off. bind and listen then no longer turn it on by themselves.
            if (LResult == 0 && LMap->Level == SOL_SOCKET && LMap->Name == SO_REUSEADDR) LUse->ReuseAddrSet.store(true);
            break;
        }
    }
    if (LResult < 0) return FailWithErrno();
    return 0;
}

int ioctlsocket(SOCKET s, LONG cmd, u_long* argp) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    if (!argp) return FailWith(WSAEFAULT);
    // The mode is changed on the descriptor first and noted in the entry only when that has
    // worked. accept, connect and TransferError go by the noted flag, so both have to change
    // together. The other flags of the descriptor are kept.
    if (cmd == FIONBIO) {
        int LFlags = ::fcntl(LUse.Fd(), F_GETFL);
        if (LFlags < 0) return FailWithErrno();
        LFlags = *argp ? (LFlags | O_NONBLOCK) : (LFlags & ~O_NONBLOCK);
        if (::fcntl(LUse.Fd(), F_SETFL, LFlags) < 0) return FailWithErrno();
        LUse->NonBlocking.store(*argp != 0);
        return 0;
    }
    if (cmd == FIONREAD) {
        int LCount = 0;
        if (::ioctl(LUse.Fd(), lx::kFIONREAD, &LCount) < 0) LCount = 0;  // a listening socket holds no data
        *argp = static_cast<u_long>(LCount);
        return 0;
    }
    if (cmd == SIOCATMARK) {
        // Windows answers TRUE while no urgent data wait.
        int LAtMark = ::sockatmark(LUse.Fd());
        *argp = LAtMark == 1 ? 0 : 1;
        return 0;
    }
    return FailWith(WSAEINVAL);
}

//--- Receiving and sending ------------------------------------------------------------------------

namespace {

// One receive through recvmsg, so that a cut datagram can be told apart.
ssize_t ReceiveOnce(const TSocketUse& AUse, ::msghdr& AMsg, int AFlags) {
    ssize_t LResult;
    do {
        // Repeats after a signal, but not once the socket has been closed, so that a thread woken
        // by closesocket leaves the call. Flags such as truncation are left in AMsg for the
        // caller.
        LResult = ::recvmsg(AUse.Fd(), &AMsg, AFlags);
    } while (LResult < 0 && errno == EINTR && !AUse.ClosedMeanwhile());
    return LResult;
}

int ReceiveInto(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen, bool APartialOk,
                bool* VPartial) {
    // Shared body of recv, recvfrom and WSARecvEx. They differ in two things: whether the sender's
    // address is wanted, and whether a cut datagram is an error or a partial success (APartialOk,
    // with VPartial telling which). VPartial is written only when a receive has succeeded at
    // system level.
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0)) return FailWith(WSAEFAULT);
    int LFlags;
    if (!FlagsToLinux(flags, MSG_OOB | MSG_PEEK | MSG_WAITALL, LFlags)) return FailWith(WSAEOPNOTSUPP);
    // Checked here because Linux would return 0 after SHUT_RD, which a caller would read as a
    // normal close by the peer.
    if (LUse->ShutReceive.load()) return FailWith(WSAESHUTDOWN);
    // A stream socket has no sender per message, so from and fromlen are ignored for it and stay
    // unchanged.
    bool LWantFrom = from && !IsStream(LUse.Entry());
    if (LWantFrom && (!fromlen || *fromlen < WindowsAddressLength(LUse->Family))) return FailWith(WSAEFAULT);
    ::sockaddr_storage LAddr;
    ::iovec LVec = {buf, static_cast<size_t>(len)};
    ::msghdr LMsg;
    std::memset(&LMsg, 0, sizeof(LMsg));
    LMsg.msg_name = LWantFrom ? &LAddr : nullptr;
    LMsg.msg_namelen = LWantFrom ? sizeof(LAddr) : 0;
    LMsg.msg_iov = &LVec;
    LMsg.msg_iovlen = 1;
    ssize_t LResult = ReceiveOnce(LUse, LMsg, LFlags);
    if (LResult < 0) return FailWith(TransferError(LUse, errno, false));
    // closesocket wakes this thread by shutting the socket down, and that looks like the peer's
    // orderly end: a result of 0. The Closed flag tells the two apart. With len 0 a result of 0 is
    // normal and says nothing.
    if (LResult == 0 && len > 0 && LUse.ClosedMeanwhile()) return FailWith(WSAEINTR);
    if (LWantFrom) AddressFromLinux(reinterpret_cast<::sockaddr*>(&LAddr), LMsg.msg_namelen, from, fromlen);
    if (VPartial) *VPartial = (LMsg.msg_flags & lx::kMSG_TRUNC) != 0;
    // The data and the sender are already in the caller's buffers at this point. For a 100-byte
    // datagram and a 60-byte buffer, recv delivers the first 60 bytes and fails with WSAEMSGSIZE,
    // while WSARecvEx returns 60 and sets MSG_PARTIAL.
    if ((LMsg.msg_flags & lx::kMSG_TRUNC) && !IsStream(LUse.Entry()) && !APartialOk) {
        // Windows fills the buffer and reports the rest of the datagram as lost.
        FailWith(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    return static_cast<int>(std::min<ssize_t>(LResult, len));
}

int SendFrom(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    // Shared body of send and sendto. It sends once and returns what the system took, which on a
    // stream can be less than len; the caller has to send the rest.
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    if (len < 0 || (!buf && len > 0)) return FailWith(WSAEFAULT);
    int LFlags;
    if (!FlagsToLinux(flags, MSG_OOB | MSG_DONTROUTE, LFlags)) return FailWith(WSAEOPNOTSUPP);
    ::sockaddr_storage LAddr;
    ::socklen_t LLen = 0;
    // A connected stream socket ignores the address, as on Windows.
    bool LUseTo = to && !IsStream(LUse.Entry());
    if (LUseTo) {
        if (int LError = AddressToLinux(to, tolen, LAddr, LLen)) return FailWith(LError);
    }
    ssize_t LResult;
    do {
        // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE that would by
        // default end the process. Without an address LLen is still 0, matching the null pointer.
        LResult = ::sendto(LUse.Fd(), buf, static_cast<size_t>(len), LFlags | lx::kMSG_NOSIGNAL,
                           LUseTo ? reinterpret_cast<::sockaddr*>(&LAddr) : nullptr, LLen);
    } while (LResult < 0 && errno == EINTR && !LUse.ClosedMeanwhile());
    if (LResult < 0) return FailWith(TransferError(LUse, errno, true));
    return static_cast<int>(LResult);
}

std::vector<::iovec> ToVectors(LPWSABUF ABuffers, DWORD ACount) {
    // Copies pointers and lengths, not data, so the caller's buffers must stay valid during the
    // system call. The order is kept, since scattered reads and gathered writes follow it.
    std::vector<::iovec> LVectors(ACount);
    for (DWORD I = 0; I < ACount; ++I) LVectors[I] = {ABuffers[I].buf, ABuffers[I].len};
    return LVectors;
}

}  // namespace

int recv(SOCKET s, char* buf, int len, int flags) {
    return ReceiveInto(s, buf, len, flags, nullptr, nullptr, false, nullptr);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    return ReceiveInto(s, buf, len, flags, from, fromlen, false, nullptr);
}

int send(SOCKET s, const char* buf, int len, int flags) {
    return SendFrom(s, buf, len, flags, nullptr, 0);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    return SendFrom(s, buf, len, flags, to, tolen);
}

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesRecvd, DWORD* lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    // The one overlapped form accepted: a single empty buffer and no completion routine. It moves
    // no data and serves as a notice that a receive would now find something. The program then
    // fetches the bytes with an ordinary receive.
    if (lpOverlapped && !lpCompletionRoutine && dwBufferCount == 1 && lpBuffers && lpBuffers[0].len == 0) {
        // A zero-byte receive: it completes on the socket's completion port
        // once bytes (or the peer's close) are there.
        if (int LError = PostPortReceive(LUse.Entry(), lpOverlapped)) return FailWith(LError);
        // WSA_IO_PENDING goes through the failure path although nothing went wrong: Winsock
        // reports a started operation as SOCKET_ERROR with this code.
        return FailWith(WSA_IO_PENDING);
    }
    if (lpOverlapped || lpCompletionRoutine) return FailWith(WSAEOPNOTSUPP);
    if (!lpBuffers || !lpFlags) return FailWith(WSAEFAULT);
    int LFlags;
    if (!FlagsToLinux(static_cast<int>(*lpFlags), MSG_OOB | MSG_PEEK | MSG_WAITALL, LFlags))
        return FailWith(WSAEOPNOTSUPP);
    if (LUse->ShutReceive.load()) return FailWith(WSAESHUTDOWN);
    std::vector<::iovec> LVectors = ToVectors(lpBuffers, dwBufferCount);
    ::msghdr LMsg;
    std::memset(&LMsg, 0, sizeof(LMsg));
    LMsg.msg_iov = LVectors.data();
    LMsg.msg_iovlen = LVectors.size();
    ssize_t LResult = ReceiveOnce(LUse, LMsg, LFlags);
    if (LResult < 0) return FailWith(TransferError(LUse, errno, false));
    if (LResult == 0 && LUse.ClosedMeanwhile()) return FailWith(WSAEINTR);
    *lpFlags = (LMsg.msg_flags & lx::kMSG_TRUNC) ? MSG_PARTIAL : 0;
    if (lpNumberOfBytesRecvd) *lpNumberOfBytesRecvd = static_cast<DWORD>(LResult);
    return 0;
}

int WSASend(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, DWORD* lpNumberOfBytesSent, DWORD dwFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    if (lpOverlapped || lpCompletionRoutine) return FailWith(WSAEOPNOTSUPP);
    if (!lpBuffers) return FailWith(WSAEFAULT);
    int LFlags;
    if (!FlagsToLinux(static_cast<int>(dwFlags), MSG_OOB | MSG_DONTROUTE, LFlags)) return FailWith(WSAEOPNOTSUPP);
    std::vector<::iovec> LVectors = ToVectors(lpBuffers, dwBufferCount);
    ::msghdr LMsg;
    std::memset(&LMsg, 0, sizeof(LMsg));
    LMsg.msg_iov = LVectors.data();
    LMsg.msg_iovlen = LVectors.size();
    ssize_t LResult;
    do {
        // All buffers go out in one call, so on a datagram socket they form one datagram. As with
        // send, fewer bytes than requested may be taken on a stream, and lpNumberOfBytesSent tells
        // how many.
        LResult = ::sendmsg(LUse.Fd(), &LMsg, LFlags | lx::kMSG_NOSIGNAL);
    } while (LResult < 0 && errno == EINTR && !LUse.ClosedMeanwhile());
    if (LResult < 0) return FailWith(TransferError(LUse, errno, true));
    if (lpNumberOfBytesSent) *lpNumberOfBytesSent = static_cast<DWORD>(LResult);
    return 0;
}

int WSARecvEx(SOCKET s, char* buf, int len, int* flags) {
    if (!flags) return FailWith(WSAEFAULT);
    bool LPartial = false;
    int LResult = ReceiveInto(s, buf, len, *flags, nullptr, nullptr, true, &LPartial);
    // flags is changed only on success; after an error it still holds what the caller passed in.
    if (LResult >= 0) *flags = LPartial ? MSG_PARTIAL : 0;
    return LResult;
}

//--- Waiting ---------------------------------------------------------------------------------------

namespace {

// Milliseconds of a Windows time value, rounded up; -1 for none.
int TimeoutMs(const timeval* ATimeout) {
    if (!ATimeout) return -1;
    // Rounds up so that a tiny wait does not become 0, which would make poll return at once and a
    // waiting loop spin: 0 s and 1 µs give (1 + 999) / 1000 = 1 ms, and 2 s and 500000 µs give
    // 2000 + 500 = 2500 ms. Negative parts count as 0, and the sum is capped at the largest int
    // poll can take.
    int64_t LMs = static_cast<int64_t>(std::max(ATimeout->tv_sec, 0)) * 1000 +
                  (static_cast<int64_t>(std::max(ATimeout->tv_usec, 0)) + 999) / 1000;
    return static_cast<int>(std::min<int64_t>(LMs, INT32_MAX));
}

// poll, resumed after a signal with the time that is left.
int PollFor(::pollfd* AFds, size_t ACount, int ATimeoutMs) {
    timespec LStart;
    // The monotonic clock is used because setting the system time must not stretch or shorten the
    // wait.
    clock_gettime(CLOCK_MONOTONIC, &LStart);
    for (;;) {
        int LResult = ::poll(AFds, ACount, ATimeoutMs);
        if (LResult >= 0 || errno != EINTR) return LResult;
        // Waits of 0 and -1 need no correction and are simply repeated. A limited one is shortened
        // by the time already spent: a signal 300 ms into a 1000 ms wait leaves 700 ms. Without
        // this, regular signals could keep the call from ever ending.
        if (ATimeoutMs > 0) {
            timespec LNow;
            clock_gettime(CLOCK_MONOTONIC, &LNow);
            int64_t LSpent = (LNow.tv_sec - LStart.tv_sec) * 1000 + (LNow.tv_nsec - LStart.tv_nsec) / 1000000;
            if (LSpent >= ATimeoutMs) return 0;
            ATimeoutMs -= static_cast<int>(LSpent);
            LStart = LNow;
        }
    }
}

void AddToSet(fd_set* ASet, SOCKET ASocket) {
    // Skips a socket that is already in the set, so one listed twice by the caller appears once in
    // the result. Sockets beyond the fixed size of the array are not added.
    for (u_int I = 0; I < ASet->fd_count; ++I)
        if (ASet->fd_array[I] == ASocket) return;
    if (ASet->fd_count < FD_SETSIZE_WINDOWS) ASet->fd_array[ASet->fd_count++] = ASocket;
}

}  // namespace

// Implemented with poll, so descriptor numbers are not limited by the size of a Linux fd_set. The
// three sets are merged into one list with an entry per socket, polled, and rebuilt with the ready
// sockets. The first argument is ignored, as on Windows. Until the poll has succeeded and no
// socket turned out closed, the caller's sets are left unchanged.
int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED);
    // One socket with everything asked of it. Use holds a reference for the whole call, so the
    // descriptor number cannot be reused while poll is looking at it. It is behind a pointer so
    // that the vector can grow without moving the TSocketUse itself.
    struct TWait {
        SOCKET Socket;
        std::unique_ptr<TSocketUse> Use;
        bool Read, Write, Except;
    };
    std::vector<TWait> LWaits;
    auto LCollect = [&](fd_set* ASet, int AKind) -> bool {
        if (!ASet) return true;
        u_int LCount = std::min<u_int>(ASet->fd_count, FD_SETSIZE_WINDOWS);
        for (u_int I = 0; I < LCount; ++I) {
            SOCKET LSocket = ASet->fd_array[I];
            // A socket that appears in several sets gets a single entry with several marks, and so
            // a single pollfd.
            auto LFound = std::find_if(LWaits.begin(), LWaits.end(), [&](const TWait& W) { return W.Socket == LSocket; });
            if (LFound == LWaits.end()) {
                auto LUse = std::make_unique<TSocketUse>(LSocket);
                if (!*LUse) return false;
                LWaits.push_back({LSocket, std::move(LUse), false, false, false});
                LFound = LWaits.end() - 1;
            }
            (AKind == 0 ? LFound->Read : AKind == 1 ? LFound->Write : LFound->Except) = true;
        }
        return true;
    };
    if (!LCollect(readfds, 0) || !LCollect(writefds, 1) || !LCollect(exceptfds, 2)) return FailWith(WSAENOTSOCK);
    // Windows treats a select without a single socket as an error, so it cannot serve as a plain
    // sleep.
    if (LWaits.empty()) return FailWith(WSAEINVAL);

    std::vector<::pollfd> LFds(LWaits.size());
    for (size_t I = 0; I < LWaits.size(); ++I) {
        short LEvents = 0;
        if (LWaits[I].Read) LEvents |= lx::kPOLLIN;
        if (LWaits[I].Write) LEvents |= lx::kPOLLOUT;
        if (LWaits[I].Except) LEvents |= lx::kPOLLPRI;
        LFds[I] = {LWaits[I].Use->Fd(), LEvents, 0};
    }
    int LResult = PollFor(LFds.data(), LFds.size(), TimeoutMs(timeout));
    if (LResult < 0) return FailWithErrno();
    // A socket closed by another thread during the wait fails the whole call; its poll result
    // comes from the shutdown in closesocket and says nothing about the connection.
    for (const TWait& LWait : LWaits)
        if (LWait.Use->ClosedMeanwhile()) return FailWith(WSAEINTR);

    if (readfds) readfds->fd_count = 0;
    if (writefds) writefds->fd_count = 0;
    if (exceptfds) exceptfds->fd_count = 0;
    int LReady = 0;
    for (size_t I = 0; I < LWaits.size(); ++I) {
        short LRevents = LFds[I].revents;
        TSocketEntry* LEntry = LWaits[I].Use->Entry();
        // Read together with Connecting. When a pending connect is refused, poll reports an error
        // or hang-up, often along with POLLOUT; LConnecting && LFailed then keeps the socket out
        // of the read and write sets and puts it in the except set. The same events on an
        // established connection count as readable, so that the next receive returns the error or
        // the end.
        bool LFailed = (LRevents & (lx::kPOLLERR | lx::kPOLLHUP)) != 0;
        bool LConnecting = LEntry->Connecting.load();
        // LConnecting keeps the old value for this round, while the entry is cleared because the
        // attempt has now ended, well or badly. Later events on this socket are then judged as
        // those of an ordinary one.
        if (LConnecting && (LRevents & (lx::kPOLLOUT | lx::kPOLLERR | lx::kPOLLHUP))) LEntry->Connecting.store(false);
        // A failed connect is reported in the except set, as on Windows; a
        // closed or reset connection reads as readable.
        if (LWaits[I].Read && (LRevents & (lx::kPOLLIN | lx::kPOLLERR | lx::kPOLLHUP)) && !(LConnecting && LFailed)) {
            AddToSet(readfds, LWaits[I].Socket);
            // Counts places in sets, not sockets: one that is both readable and writable adds 2.
            ++LReady;
        }
        if (LWaits[I].Write && (LRevents & lx::kPOLLOUT) && !(LConnecting && LFailed)) {
            AddToSet(writefds, LWaits[I].Socket);
            ++LReady;
        }
        if (LWaits[I].Except && ((LRevents & lx::kPOLLPRI) || (LConnecting && LFailed))) {
            AddToSet(exceptfds, LWaits[I].Socket);
            ++LReady;
        }
    }
    return LReady;
}

int __WSAFDIsSet(SOCKET fd, fd_set* set) {
    if (!set) return 0;
    // Bounds the count by the size of the array, so a set with a wrong fd_count is not read past
    // its end.
    u_int LCount = std::min<u_int>(set->fd_count, FD_SETSIZE_WINDOWS);
    for (u_int I = 0; I < LCount; ++I)
        if (set->fd_array[I] == fd) return 1;
    return 0;
}

INT WSAPoll(LPWSAPOLLFD fdArray, ULONG fds, INT timeout) {
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED);
    if (!fdArray && fds > 0) return FailWith(WSAEFAULT);
    constexpr SHORT kAllowed = POLLRDNORM | POLLRDBAND | POLLPRI | POLLWRNORM | POLLWRBAND;
    // Keeps a reference to each socket until the function returns, so that no descriptor number
    // polled below can pass to another socket meanwhile. An unknown handle gives an object that
    // tests false.
    std::vector<std::unique_ptr<TSocketUse>> LUses(fds);
    std::vector<::pollfd> LFds(fds);
    for (ULONG I = 0; I < fds; ++I) {
        if (fdArray[I].events & ~kAllowed) return FailWith(WSAEINVAL);
        fdArray[I].revents = 0;
        LUses[I] = std::make_unique<TSocketUse>(fdArray[I].fd);
        short LEvents = 0;
        if (fdArray[I].events & POLLRDNORM) LEvents |= lx::kPOLLIN;
        if (fdArray[I].events & (POLLRDBAND | POLLPRI)) LEvents |= lx::kPOLLPRI;
        if (fdArray[I].events & (POLLWRNORM | POLLWRBAND)) LEvents |= lx::kPOLLOUT;
        // An unknown socket is reported as such and not waited on.
        LFds[I] = {*LUses[I] ? LUses[I]->Fd() : -1, LEvents, 0};
    }
    // Any negative time-out means waiting without limit.
    int LResult = PollFor(LFds.data(), LFds.size(), timeout < 0 ? -1 : timeout);
    if (LResult < 0) return FailWithErrno();
    int LReady = 0;
    for (ULONG I = 0; I < fds; ++I) {
        SHORT LOut = 0;
        // Covers both a handle that was unknown at the start and a socket closed during the wait.
        if (!*LUses[I] || LUses[I]->ClosedMeanwhile()) {
            LOut = POLLNVAL;
        } else {
            short LRevents = LFds[I].revents;
            if (LRevents & lx::kPOLLIN) LOut |= POLLRDNORM;
            if (LRevents & lx::kPOLLPRI) LOut |= POLLRDBAND;
            if (LRevents & lx::kPOLLOUT) LOut |= POLLWRNORM;
            if (LRevents & lx::kPOLLERR) LOut |= POLLERR;
            if (LRevents & lx::kPOLLHUP) LOut |= POLLHUP;
            // Removes events the caller did not ask for but keeps errors and hang-ups, which are
            // reported without being requested.
            LOut &= static_cast<SHORT>(fdArray[I].events | POLLERR | POLLHUP);
        }
        fdArray[I].revents = LOut;
        if (LOut) ++LReady;
    }
    return LReady;
}

//--- Messages and files -------------------------------------------------------------------------

namespace {

// Appends one control message in the Windows layout; false when it does not fit.
bool AppendControl(WSABUF& AControl, size_t& AUsed, int ALevel, int AType, const void* AData, size_t ASize) {
    // The size and the room are checked before anything is written, so a message that does not fit
    // leaves the buffer and AUsed unchanged. The length in the header covers header and data: 4
    // bytes of data give WSA_CMSGHDR_SIZE + 4.
    size_t LTotal = WSA_CMSGHDR_SIZE + ASize;
    if (AUsed + LTotal > AControl.len) return false;
    WSACMSGHDR LHeader = {static_cast<uint32_t>(LTotal), ALevel, AType};
    std::memcpy(AControl.buf + AUsed, &LHeader, sizeof(LHeader));
    std::memcpy(AControl.buf + AUsed + WSA_CMSGHDR_SIZE, AData, ASize);
    AUsed += LTotal;
    return true;
}

}  // namespace

INT WSARecvMsg(SOCKET s, LPWSAMSG lpMsg, DWORD* lpdwNumberOfBytesRecvd, LPWSAOVERLAPPED lpOverlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    if (lpOverlapped || lpCompletionRoutine) return FailWith(WSAEOPNOTSUPP);
    if (!lpMsg || (!lpMsg->lpBuffers && lpMsg->dwBufferCount > 0)) return FailWith(WSAEFAULT);
    std::vector<::iovec> LVectors = ToVectors(lpMsg->lpBuffers, lpMsg->dwBufferCount);
    ::sockaddr_storage LAddr;
    // Receives the Linux control messages before they are rewritten into the caller's buffer. The
    // alignment is needed because the CMSG macros access headers in place. If the messages exceed
    // it, the kernel cuts them and sets MSG_CTRUNC, which is passed on below.
    alignas(::cmsghdr) char LControl[512];
    ::msghdr LMsg;
    std::memset(&LMsg, 0, sizeof(LMsg));
    LMsg.msg_name = lpMsg->name ? &LAddr : nullptr;
    LMsg.msg_namelen = lpMsg->name ? sizeof(LAddr) : 0;
    LMsg.msg_iov = LVectors.data();
    LMsg.msg_iovlen = LVectors.size();
    LMsg.msg_control = LControl;
    LMsg.msg_controllen = sizeof(LControl);
    int LFlags;
    // Flags other than these two are masked out before the translation, so they are ignored and
    // not refused.
    if (!FlagsToLinux(static_cast<int>(lpMsg->dwFlags) & (MSG_OOB | MSG_PEEK), MSG_OOB | MSG_PEEK, LFlags))
        return FailWith(WSAEOPNOTSUPP);
    ssize_t LResult = ReceiveOnce(LUse, LMsg, LFlags);
    if (LResult < 0) return FailWith(TransferError(LUse, errno, false));
    if (lpMsg->name) {
        int LNameLen = lpMsg->namelen;
        // If the name buffer is too small, the receive still succeeds, but name and namelen stay
        // as they were.
        if (AddressFromLinux(reinterpret_cast<::sockaddr*>(&LAddr), LMsg.msg_namelen, lpMsg->name, &LNameLen) == 0)
            lpMsg->namelen = LNameLen;
    }
    size_t LUsed = 0;
    ULONG LOutFlags = 0;
    for (::cmsghdr* LCmsg = CMSG_FIRSTHDR(&LMsg); LCmsg; LCmsg = CMSG_NXTHDR(&LMsg, LCmsg)) {
        bool LFits = true;
        // Each known message is rebuilt field by field with the Windows level, type and structure.
        // The numbers come from options the program switched on through setsockopt: IP_HOPLIMIT is
        // mapped to the Linux option that delivers the TTL, and so an IP_TTL message is returned
        // as IP_HOPLIMIT. Other kinds of message are skipped without a notice.
        if (LCmsg->cmsg_level == lx::kIPPROTO_IP && LCmsg->cmsg_type == lx::kIP_PKTINFO) {
            ::in_pktinfo LInfo;
            std::memcpy(&LInfo, CMSG_DATA(LCmsg), sizeof(LInfo));
            IN_PKTINFO LOut;
            std::memcpy(&LOut.ipi_addr, &LInfo.ipi_addr, 4);
            LOut.ipi_ifindex = static_cast<ULONG>(LInfo.ipi_ifindex);
            LFits = AppendControl(lpMsg->Control, LUsed, IPPROTO_IP, IP_PKTINFO, &LOut, sizeof(LOut));
        } else if (LCmsg->cmsg_level == lx::kIPPROTO_IP && LCmsg->cmsg_type == lx::kIP_TTL) {
            int32_t LTtl;
            std::memcpy(&LTtl, CMSG_DATA(LCmsg), sizeof(LTtl));
            LFits = AppendControl(lpMsg->Control, LUsed, IPPROTO_IP, IP_HOPLIMIT, &LTtl, sizeof(LTtl));
        } else if (LCmsg->cmsg_level == lx::kIPPROTO_IPV6 && LCmsg->cmsg_type == lx::kIPV6_PKTINFO) {
            ::in6_pktinfo LInfo;
            std::memcpy(&LInfo, CMSG_DATA(LCmsg), sizeof(LInfo));
            IN6_PKTINFO LOut;
            std::memcpy(&LOut.ipi6_addr, &LInfo.ipi6_addr, 16);
            LOut.ipi6_ifindex = LInfo.ipi6_ifindex;
            LFits = AppendControl(lpMsg->Control, LUsed, IPPROTO_IPV6, IPV6_PKTINFO, &LOut, sizeof(LOut));
        } else if (LCmsg->cmsg_level == lx::kIPPROTO_IPV6 && LCmsg->cmsg_type == lx::kIPV6_HOPLIMIT) {
            int32_t LHops;
            std::memcpy(&LHops, CMSG_DATA(LCmsg), sizeof(LHops));
            LFits = AppendControl(lpMsg->Control, LUsed, IPPROTO_IPV6, IPV6_HOPLIMIT, &LHops, sizeof(LHops));
        }
        // A message that does not fit is left out and the loop goes on, so a smaller one after it
        // may still be delivered. The caller learns of the loss from the flag.
        if (!LFits) LOutFlags |= MSG_CTRUNC;
    }
    // The length was the room available on entry and is now the number of bytes filled; it has to
    // be reset before the structure is used for another receive.
    lpMsg->Control.len = static_cast<u_long>(LUsed);
    if (LMsg.msg_flags & lx::kMSG_TRUNC) LOutFlags |= MSG_TRUNC;
    if (LMsg.msg_flags & lx::kMSG_CTRUNC) LOutFlags |= MSG_CTRUNC;
    lpMsg->dwFlags = LOutFlags;
    if (lpdwNumberOfBytesRecvd) *lpdwNumberOfBytesRecvd = static_cast<DWORD>(LResult);
    return 0;
}

INT WSASendMsg(SOCKET s, LPWSAMSG lpMsg, DWORD dwFlags, DWORD* lpNumberOfBytesSent, LPWSAOVERLAPPED lpOverlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    if (lpOverlapped || lpCompletionRoutine) return FailWith(WSAEOPNOTSUPP);
    if (!lpMsg || (!lpMsg->lpBuffers && lpMsg->dwBufferCount > 0)) return FailWith(WSAEFAULT);
    // Control messages for sending are not offered.
    if (lpMsg->Control.len > 0) return FailWith(WSAEOPNOTSUPP);
    int LFlags;
    if (!FlagsToLinux(static_cast<int>(dwFlags), MSG_OOB | MSG_DONTROUTE, LFlags)) return FailWith(WSAEOPNOTSUPP);
    std::vector<::iovec> LVectors = ToVectors(lpMsg->lpBuffers, lpMsg->dwBufferCount);
    ::sockaddr_storage LAddr;
    ::socklen_t LLen = 0;
    // As in SendFrom, a stream socket ignores the address. LLen then stays 0, which makes msg_name
    // null below.
    if (lpMsg->name && !IsStream(LUse.Entry())) {
        if (int LError = AddressToLinux(lpMsg->name, lpMsg->namelen, LAddr, LLen)) return FailWith(LError);
    }
    ::msghdr LMsg;
    std::memset(&LMsg, 0, sizeof(LMsg));
    LMsg.msg_name = LLen ? &LAddr : nullptr;
    LMsg.msg_namelen = LLen;
    LMsg.msg_iov = LVectors.data();
    LMsg.msg_iovlen = LVectors.size();
    ssize_t LResult;
    do {
        LResult = ::sendmsg(LUse.Fd(), &LMsg, LFlags | lx::kMSG_NOSIGNAL);
    } while (LResult < 0 && errno == EINTR && !LUse.ClosedMeanwhile());
    if (LResult < 0) return FailWith(TransferError(LUse, errno, true));
    if (lpNumberOfBytesSent) *lpNumberOfBytesSent = static_cast<DWORD>(LResult);
    return 0;
}

// Sends the optional head, the file and the optional tail, in that order, and returns 1 only if
// all of it was handed to the system. A failure part way leaves the earlier bytes sent. The block
// size and flags are unnamed here and have no effect.
BOOL TransmitFile(SOCKET hSocket, HANDLE hFile, DWORD nNumberOfBytesToWrite, DWORD, LPOVERLAPPED lpOverlapped,
                  LPTRANSMIT_FILE_BUFFERS lpTransmitBuffers, DWORD) {
    TSocketUse LUse(hSocket);
    if (!LUse) return 0;
    if (lpOverlapped) return FailWith(WSAEOPNOTSUPP), 0;
    int LFile = FileHandleToFd(hFile);
    if (LFile < 0) return FailWith(WSAEINVAL), 0;
    // Repeats until every byte has been taken, since one send may accept only part. When the
    // socket is full it waits for room, so the call completes even on a non-blocking socket. If
    // that wait ends because the socket was closed, TransferError sees it first and reports
    // WSAEINTR.
    auto LSendAll = [&](const char* AData, size_t ALength) -> bool {
        while (ALength > 0) {
            ssize_t LSent = ::send(LUse.Fd(), AData, ALength, lx::kMSG_NOSIGNAL);
            if (LSent < 0) {
                if (errno == EINTR && !LUse.ClosedMeanwhile()) continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(LUse, lx::kPOLLOUT)) continue;
                FailWith(TransferError(LUse, errno, true));
                return false;
            }
            AData += LSent;
            ALength -= static_cast<size_t>(LSent);
        }
        return true;
    };
    if (lpTransmitBuffers && lpTransmitBuffers->Head &&
        !LSendAll(static_cast<const char*>(lpTransmitBuffers->Head), lpTransmitBuffers->HeadLength))
        return 0;
    // Zero bytes asks for the whole file from its current position.
    uint64_t LLeft = nNumberOfBytesToWrite;
    bool LWhole = LLeft == 0;
    {
        // sendfile has no flag like MSG_NOSIGNAL, so SIGPIPE is blocked for this thread while the
        // loop runs. The inner braces end that before the tail is sent.
        TNoSigPipe LNoSigPipe;
        for (;;) {
            // Each round asks for at most 1 GiB (1 << 30). A request for 2.5 GiB thus asks for 1,
            // 1 and then 0.5 if every round is filled, and LLeft reaches 0. For the whole file the
            // loop runs until sendfile returns 0.
            size_t LChunk = LWhole ? (size_t(1) << 30) : static_cast<size_t>(std::min<uint64_t>(LLeft, 1u << 30));
            if (!LWhole && LChunk == 0) break;
            // With a null offset sendfile reads from the file's own position and moves it on, so a
            // repeat after a partial send continues in the right place, and the caller finds the
            // position after the sent bytes.
            ssize_t LSent = ::sendfile(LUse.Fd(), LFile, nullptr, LChunk);
            if (LSent < 0) {
                if (errno == EINTR && !LUse.ClosedMeanwhile()) continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(LUse, lx::kPOLLOUT)) continue;
                if (errno == EBADF || errno == EINVAL) return FailWith(WSAEINVAL), 0;
                FailWith(TransferError(LUse, errno, true));
                return 0;
            }
            // A file shorter than the requested count ends the loop too; that is no error, and the
            // tail still follows.
            if (LSent == 0) break;  // end of the file
            if (!LWhole) LLeft -= static_cast<uint64_t>(LSent);
        }
    }
    if (lpTransmitBuffers && lpTransmitBuffers->Tail &&
        !LSendAll(static_cast<const char*>(lpTransmitBuffers->Tail), lpTransmitBuffers->TailLength))
        return 0;
    return 1;
}

//--- WSAIoctl --------------------------------------------------------------------------------------

namespace {

// Ties the GUID a program asks for to the function it gets. Id points to the constant so that the
// table can be compared by value.
struct TExtension {
    const GUID* Id;
    void* Function;
};

// Seconds for a time in milliseconds: whole seconds, rounded up, at least 1.
int WholeSeconds(u_long AMilliseconds) {
    // Linux takes keep-alive times in whole seconds and refuses 0. 1500 ms gives 2499 / 1000 = 2,
    // 1000 ms gives 1, and 0 ms gives 0, which is raised to 1.
    return static_cast<int>(std::max<u_long>((AMilliseconds + 999) / 1000, 1));
}

int RoutingInterfaceQuery(const TSocketUse& AUse, void* AIn, DWORD AInLength, void* AOut, DWORD AOutLength,
                          DWORD* VReturned) {
    ::sockaddr_storage LTarget;
    ::socklen_t LLen;
    // Finds the local address the system would use to reach a target. The error code is returned
    // and not set, so WSAIoctl reports it. A null or short input is caught by this conversion, a
    // null or short output by the one at the end.
    if (int LError = AddressToLinux(static_cast<const sockaddr*>(AIn), static_cast<int>(AInLength), LTarget, LLen))
        return LError;
    (void)AUse;
    // A datagram socket connected to the target learns the route's source
    // address; connecting sends nothing.
    auto* LPort = LTarget.ss_family == lx::kAF_INET ? &reinterpret_cast<::sockaddr_in*>(&LTarget)->sin_port
                                                    : &reinterpret_cast<::sockaddr_in6*>(&LTarget)->sin6_port;
    // A target without a port gets port 9 for the probe; in network order that is 0x0900 on a
    // little-endian machine. The port of the answer is cleared below, so nothing of the probe
    // shows in the result.
    if (*LPort == 0) *LPort = Swap16(9);
    int LProbe = ::socket(LTarget.ss_family, lx::kSOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (LProbe < 0) return ErrnoToWsa(errno);
    int LResult = 0;
    ::sockaddr_storage LLocal;
    ::socklen_t LLocalLen = sizeof(LLocal);
    if (::connect(LProbe, reinterpret_cast<::sockaddr*>(&LTarget), LLen) < 0 ||
        ::getsockname(LProbe, reinterpret_cast<::sockaddr*>(&LLocal), &LLocalLen) < 0)
        LResult = ErrnoToWsa(errno);
    ::close(LProbe);
    // Checked after the close, so that the probe socket is not left open on the failure path;
    // LResult already holds the translated error, which close could no longer change.
    if (LResult) return LResult;
    if (LLocal.ss_family == lx::kAF_INET)
        reinterpret_cast<::sockaddr_in*>(&LLocal)->sin_port = 0;
    else
        reinterpret_cast<::sockaddr_in6*>(&LLocal)->sin6_port = 0;
    int LOutLen = static_cast<int>(AOutLength);
    if (int LError = AddressFromLinux(reinterpret_cast<::sockaddr*>(&LLocal), LLocalLen,
                                      static_cast<sockaddr*>(AOut), &LOutLen))
        return LError;
    if (VReturned) *VReturned = static_cast<DWORD>(LOutLen);
    return 0;
}

}  // namespace

int WSAIoctl(SOCKET s, DWORD dwIoControlCode, void* lpvInBuffer, DWORD cbInBuffer, void* lpvOutBuffer,
             DWORD cbOutBuffer, DWORD* lpcbBytesReturned, LPWSAOVERLAPPED, LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    // Every control offered here completes at once.
    TSocketUse LUse(s);
    if (!LUse) return SOCKET_ERROR;
    switch (dwIoControlCode) {
        case SIO_GET_EXTENSION_FUNCTION_POINTER: {
            static const TExtension kExtensions[] = {
                {&WSAID_TRANSMITFILE, reinterpret_cast<void*>(&TransmitFile)},
                {&WSAID_WSARECVMSG, reinterpret_cast<void*>(&WSARecvMsg)},
                {&WSAID_WSASENDMSG, reinterpret_cast<void*>(&WSASendMsg)},
                {&WSAID_WSAPOLL, reinterpret_cast<void*>(&WSAPoll)},
                {&WSAID_ACCEPTEX, reinterpret_cast<void*>(&AcceptEx)},
                {&WSAID_GETACCEPTEXSOCKADDRS, reinterpret_cast<void*>(&GetAcceptExSockaddrs)},
            };
            // Both buffers are checked before use: the input must hold a GUID and the output a
            // pointer. The GUID is then copied to a local, since the input need not be aligned.
            if (!lpvInBuffer || cbInBuffer < sizeof(GUID) || !lpvOutBuffer || cbOutBuffer < sizeof(void*))
                return FailWith(WSAEFAULT);
            GUID LId;
            std::memcpy(&LId, lpvInBuffer, sizeof(LId));
            for (const TExtension& LExtension : kExtensions) {
                if (!(*LExtension.Id == LId)) continue;
                std::memcpy(lpvOutBuffer, &LExtension.Function, sizeof(void*));
                if (lpcbBytesReturned) *lpcbBytesReturned = sizeof(void*);
                return 0;
            }
            // ConnectEx and the other overlapped functions are not offered.
            return FailWith(WSAEINVAL);
        }
        case SIO_KEEPALIVE_VALS: {
            if (!lpvInBuffer || cbInBuffer < sizeof(tcp_keepalive)) return FailWith(WSAEFAULT);
            tcp_keepalive LValues;
            std::memcpy(&LValues, lpvInBuffer, sizeof(LValues));
            int LOn = LValues.onoff ? 1 : 0;
            if (::setsockopt(LUse.Fd(), lx::kSOL_SOCKET, lx::kSO_KEEPALIVE, &LOn, sizeof(LOn)) < 0)
                return FailWithErrno();
            // The times are read only when keep-alive is switched on. Switching it off leaves the
            // earlier times on the socket. For 30000 and 1500 ms the socket gets an idle time of
            // 30 s and an interval of 2 s.
            if (LOn) {
                int LIdle = WholeSeconds(LValues.keepalivetime);
                int LInterval = WholeSeconds(LValues.keepaliveinterval);
                if (::setsockopt(LUse.Fd(), lx::kIPPROTO_TCP, lx::kTCP_KEEPIDLE, &LIdle, sizeof(LIdle)) < 0 ||
                    ::setsockopt(LUse.Fd(), lx::kIPPROTO_TCP, lx::kTCP_KEEPINTVL, &LInterval, sizeof(LInterval)) < 0)
                    return FailWithErrno();
            }
            if (lpcbBytesReturned) *lpcbBytesReturned = 0;
            return 0;
        }
        case SIO_ROUTING_INTERFACE_QUERY: {
            if (int LError = RoutingInterfaceQuery(LUse, lpvInBuffer, cbInBuffer, lpvOutBuffer, cbOutBuffer,
                                                   lpcbBytesReturned))
                return FailWith(LError);
            return 0;
        }
        // Both go through ioctlsocket with a local argument: FIONBIO copies its value in from the
        // input buffer beforehand, FIONREAD copies the count out afterwards. The casts are needed
        // because the constants are signed LONG values while the control code is a DWORD.
        // ioctlsocket sets the last error itself.
        case static_cast<DWORD>(FIONBIO):
        case static_cast<DWORD>(FIONREAD): {
            u_long LArg = 0;
            if (dwIoControlCode == static_cast<DWORD>(FIONBIO)) {
                if (!lpvInBuffer || cbInBuffer < sizeof(u_long)) return FailWith(WSAEFAULT);
                std::memcpy(&LArg, lpvInBuffer, sizeof(LArg));
            } else if (!lpvOutBuffer || cbOutBuffer < sizeof(u_long)) {
                return FailWith(WSAEFAULT);
            }
            if (ioctlsocket(s, static_cast<LONG>(dwIoControlCode), &LArg) != 0) return SOCKET_ERROR;
            if (dwIoControlCode == static_cast<DWORD>(FIONREAD)) std::memcpy(lpvOutBuffer, &LArg, sizeof(LArg));
            if (lpcbBytesReturned) *lpcbBytesReturned = dwIoControlCode == static_cast<DWORD>(FIONREAD) ? 4 : 0;
            return 0;
        }
        default: return FailWith(WSAEINVAL);
    }
}

//--- Protocols -------------------------------------------------------------------------------------

int WSAEnumProtocolsW(int* lpiProtocols, LPWSAPROTOCOL_INFOW lpProtocolBuffer, DWORD* lpdwBufferLength) {
    // Meant to be called twice: first with no buffer or a small one, which fails with WSAENOBUFS
    // and gives the needed size in lpdwBufferLength, then with enough room. The return value is
    // the number of entries written.
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED);
    if (!lpdwBufferLength) return FailWith(WSAEFAULT);
    struct TProtocol {
        int Family, Type, Protocol;
        const char* Name;
    };
    static const TProtocol kProtocols[] = {
        {AF_INET, SOCK_STREAM, IPPROTO_TCP, "TCP/IP"},
        {AF_INET, SOCK_DGRAM, IPPROTO_UDP, "UDP/IP"},
        {AF_INET6, SOCK_STREAM, IPPROTO_TCP, "TCP/IPv6"},
        {AF_INET6, SOCK_DGRAM, IPPROTO_UDP, "UDP/IPv6"},
    };
    // A family counts as present when a socket of it can be made.
    auto LFamilyPresent = [](int AFamily) {
        // The probe is a datagram socket because making one contacts nobody; it is closed at once
        // and does not enter the socket table.
        int LFd = ::socket(FamilyToLinux(AFamily), lx::kSOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (LFd < 0) return false;
        ::close(LFd);
        return true;
    };
    bool LHasIPv4 = LFamilyPresent(AF_INET);
    bool LHasIPv6 = LFamilyPresent(AF_INET6);
    std::vector<const TProtocol*> LChosen;
    for (const TProtocol& LProtocol : kProtocols) {
        if (!(LProtocol.Family == AF_INET ? LHasIPv4 : LHasIPv6)) continue;
        // The list of wanted protocols ends with 0; a null list means all. With both families
        // present, {IPPROTO_TCP, 0} selects two of the four rows, one for each family.
        if (lpiProtocols) {
            bool LWanted = false;
            for (int* P = lpiProtocols; *P != 0; ++P)
                if (*P == LProtocol.Protocol) LWanted = true;
            if (!LWanted) continue;
        }
        LChosen.push_back(&LProtocol);
    }
    DWORD LNeeded = static_cast<DWORD>(LChosen.size() * sizeof(WSAPROTOCOL_INFOW));
    if (!lpProtocolBuffer || *lpdwBufferLength < LNeeded) {
        *lpdwBufferLength = LNeeded;
        return FailWith(WSAENOBUFS);
    }
    for (size_t I = 0; I < LChosen.size(); ++I) {
        WSAPROTOCOL_INFOW& LInfo = lpProtocolBuffer[I];
        std::memset(&LInfo, 0, sizeof(LInfo));
        // Numbered by position in this answer, so the same protocol can have another id when a
        // filter or a missing family changes the list.
        LInfo.dwCatalogEntryId = static_cast<DWORD>(1001 + I);
        LInfo.ProtocolChain.ChainLen = 1;
        LInfo.iVersion = 2;
        LInfo.iAddressFamily = LChosen[I]->Family;
        // The sizes of the IPv4 and IPv6 socket address structures.
        LInfo.iMaxSockAddr = LChosen[I]->Family == AF_INET ? 16 : 28;
        LInfo.iMinSockAddr = LInfo.iMaxSockAddr;
        LInfo.iSocketType = LChosen[I]->Type;
        LInfo.iProtocol = LChosen[I]->Protocol;
        LInfo.iNetworkByteOrder = 0;  // big-endian
        LInfo.dwMessageSize = LChosen[I]->Type == SOCK_STREAM ? 0 : 65467;
        // Widens the ASCII name one character at a time. The terminator is not copied; it is there
        // because the structure was cleared above.
        for (size_t J = 0; LChosen[I]->Name[J]; ++J) LInfo.szProtocol[J] = static_cast<WCHAR>(LChosen[I]->Name[J]);
    }
    *lpdwBufferLength = LNeeded;
    return static_cast<int>(LChosen.size());
}

//--- Byte order and address text ---------------------------------------------------------------------

u_long htonl(u_long hostlong) {
    return Swap32(hostlong);
}
u_short htons(u_short hostshort) {
    return Swap16(hostshort);
}
u_long ntohl(u_long netlong) {
    return Swap32(netlong);
}
u_short ntohs(u_short netshort) {
    return Swap16(netshort);
}

u_long inet_addr(const char* cp) {
    // Returns INADDR_NONE for null, empty or unreadable text and sets no last error. The result is
    // in network order. inet_aton also takes the classic short and non-decimal forms, so "127.1"
    // gives 127.0.0.1.
    if (!cp || !*cp) return INADDR_NONE;
    ::in_addr LAddr;
    if (::inet_aton(cp, &LAddr) == 0) return INADDR_NONE;
    return LAddr.s_addr;
}

char* inet_ntoa(in_addr in) {
    thread_local char LBuffer[16];
    const u_char* B = reinterpret_cast<const u_char*>(&in.S_un.S_addr);
    std::snprintf(LBuffer, sizeof(LBuffer), "%u.%u.%u.%u", B[0], B[1], B[2], B[3]);
    return LBuffer;
}

INT InetPtonW(INT Family, PCWSTR pszAddrString, void* pAddrBuf) {
    // Has three results: 1 for an address that was written, 0 for text that is not an address,
    // with no error code, and SOCKET_ERROR with a code for wrong arguments.
    if (!pszAddrString || !pAddrBuf) return FailWith(WSAEFAULT);
    int LFamily = FamilyToLinux(Family);
    if (Family != AF_INET && Family != AF_INET6) return FailWith(WSAEAFNOSUPPORT);
    char LText[64];
    size_t I = 0;
    for (; pszAddrString[I]; ++I) {
        // Address text is plain ASCII, and the longest IPv6 form is far below 63 characters, so
        // anything longer or outside ASCII cannot be an address and is answered with 0 before it
        // is narrowed to char.
        if (I + 1 >= sizeof(LText) || pszAddrString[I] > 0x7F) return 0;
        LText[I] = static_cast<char>(pszAddrString[I]);
    }
    LText[I] = 0;
    return ::inet_pton(LFamily, LText, pAddrBuf) == 1 ? 1 : 0;
}

PCWSTR InetNtopW(INT Family, const void* pAddr, PWSTR pStringBuf, size_t StringBufSize) {
    if (!pAddr || !pStringBuf) {
        FailWith(WSA_INVALID_PARAMETER);
        return nullptr;
    }
    if (Family != AF_INET && Family != AF_INET6) {
        FailWith(WSAEAFNOSUPPORT);
        return nullptr;
    }
    char LText[64];
    if (!::inet_ntop(FamilyToLinux(Family), pAddr, LText, sizeof(LText))) {
        FailWithErrno();
        return nullptr;
    }
    size_t LLength = std::strlen(LText);
    if (LLength + 1 > StringBufSize) {
        FailWith(WSA_INVALID_PARAMETER);
        return nullptr;
    }
    // Runs up to and including LLength so that the terminating zero is copied as well.
    for (size_t I = 0; I <= LLength; ++I) pStringBuf[I] = static_cast<WCHAR>(LText[I]);
    return pStringBuf;
}

}  // namespace qzv::win
