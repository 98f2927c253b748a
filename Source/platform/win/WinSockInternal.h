// Internal to the Windows Sockets stand-in: what its .cpp files share (the
// socket table, error and address translation).
#pragma once

#include "platform/win/LinuxSockets.h"
//
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/win/WinSock2.h"

namespace qzv::win::detail {

struct TPortSocket;

//--- Errors --------------------------------------------------------------------

// The Windows Sockets code for an errno value.
int ErrnoToWsa(int AErrno);
// Sets the thread's last error to ACode and returns SOCKET_ERROR.
int FailWith(int ACode);
// FailWith(ErrnoToWsa(errno)).
int FailWithErrno();

// WSAStartup has been called more often than WSACleanup.
bool WinsockStarted();

//--- Socket table ----------------------------------------------------------------

// One open socket. The table holds one reference; every call in progress
// holds another, so the descriptor is closed only when the socket was closed
// and no call uses it any longer: its number cannot be reused under a thread
// that still waits on it.
struct TSocketEntry {
    int Fd = -1;
    int Family = 0;  // Linux values
    int Type = 0;
    std::atomic<int> Refs{1};
    std::atomic<bool> Closed{false};      // closesocket was called
    std::atomic<bool> NonBlocking{false};
    std::atomic<bool> Connecting{false};  // a non-blocking connect is pending
    std::atomic<bool> ReuseAddrSet{false};  // the caller chose SO_REUSEADDR
    std::atomic<bool> ShutSend{false};
    std::atomic<bool> ShutReceive{false};
    // The association with a completion port (IoCompletionPort.cpp), under
    // PortLock; null when there is none.
    std::mutex PortLock;
    std::shared_ptr<TPortSocket> Port;
};

// A reference to an open socket for the time of one call.
class TSocketUse {
public:
    explicit TSocketUse(SOCKET ASocket);
    ~TSocketUse();
    TSocketUse(const TSocketUse&) = delete;
    TSocketUse& operator=(const TSocketUse&) = delete;

    // False when the handle is not an open socket (the last error is then
    // WSAENOTSOCK, or WSANOTINITIALISED before WSAStartup).
    explicit operator bool() const { return FEntry != nullptr; }
    TSocketEntry* operator->() const { return FEntry; }
    TSocketEntry* Entry() const { return FEntry; }
    int Fd() const { return FEntry->Fd; }
    // The socket was closed by another thread while this call waited.
    bool ClosedMeanwhile() const { return FEntry->Closed.load(); }

private:
    TSocketEntry* FEntry;
};

// Enters a new descriptor into the table; returns its handle.
SOCKET RegisterSocket(int AFd, int AFamily, int AType);

// A reference that outlives a call (a posted accept holds its accept socket
// so): null when the handle is not an open socket. Give it back with
// ReleaseEntry.
TSocketEntry* AcquireEntry(SOCKET ASocket);
void ReleaseEntry(TSocketEntry* AEntry);

//--- Completion ports (IoCompletionPort.cpp) ------------------------------------------

// A zero-byte overlapped receive on a socket associated with a port: 0 when
// it was posted (the last error is then WSA_IO_PENDING and the call answers
// SOCKET_ERROR), else the Windows Sockets code of the refusal.
int PostPortReceive(TSocketEntry* AEntry, LPWSAOVERLAPPED AOverlapped);
// closesocket of a socket that may be associated with a port: its
// outstanding operations complete as aborted, and it leaves the port.
void DetachFromPort(TSocketEntry* AEntry);

//--- Numbers and addresses ----------------------------------------------------------

// Linux address family of a Windows one, -1 when unknown.
int FamilyToLinux(int AFamily);
int FamilyFromLinux(int AFamily);

// A Windows socket address as a Linux one. 0 or a Windows Sockets code.
int AddressToLinux(const sockaddr* AName, int ANameLen, ::sockaddr_storage& VAddress, ::socklen_t& VLength);
// A Linux socket address into a Windows buffer of *VNameLen bytes; *VNameLen
// becomes the length written. 0 or a Windows Sockets code.
int AddressFromLinux(const ::sockaddr* AAddress, ::socklen_t ALength, sockaddr* VName, int* VNameLen);
// Size of the Windows form of a Linux address (0 for an unknown family).
int WindowsAddressLength(int ALinuxFamily);

//--- Host routes ---------------------------------------------------------------------

enum TRouteLookup { rlNotRouted, rlRouted, rlRefused };
// rlRouted with the name's own address (IPv4, host order) when a route is
// set for the name; rlRefused when none is and the routes are strict (an
// address literal is never refused).
TRouteLookup LookUpHostRoute(const String& AName, uint32_t& VAddress);
// Replaces a routed name's address and port by the route's destination. 0,
// or WSAECONNREFUSED for a routed name on a port without a route.
int RouteDestination(::sockaddr_storage& VAddress, ::socklen_t& VLength);

}  // namespace qzv::win::detail
