// I/O completion ports over epoll. The inside is kept narrow (make a port,
// associate a socket, arm it, post a packet, wait for one completion, close)
// so that another readiness backend could take epoll's place.
//
// Each associated socket is a TPortSocket in a slot of its port; its epoll
// registration carries the slot's number and generation, never a descriptor
// or a pointer, so an event that was already on its way when the socket left
// the port finds a newer generation and is dropped. The socket is armed
// one-shot: the kernel disarms it when it hands the event to one thread, so
// one receive completes once. A receive and its abort meet under the
// socket's lock: whichever takes the pending record first completes it.
#include "platform/win/WinSockInternal.h"
//
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/win/IoCompletionPort.h"

namespace qzv::win {

namespace detail {

namespace {

// The epoll tags of the two event counters; socket slots follow.
constexpr uint64_t KPostedTag = 0;
constexpr uint64_t KClosedTag = 1;
constexpr uint32_t KFirstSlotTag = 2;

constexpr uint32_t KReceiveEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr uint32_t KAcceptEvents = EPOLLIN | EPOLLONESHOT;
// Registered but not armed: one-shot with nothing asked (a hang-up or error
// may still come once; it finds no operation and is dropped).
constexpr uint32_t KDisarmed = EPOLLONESHOT;

// OVERLAPPED.Internal of a completed operation, and of one that failed.
constexpr ULONG_PTR KStatusSuccess = 0;
constexpr ULONG_PTR KStatusFailed = 0xC0000001;

// Every address area of an accept holds the address and 16 bytes more.
constexpr int KAcceptAddressPad = 16;

struct TPacket {
    DWORD Bytes = 0;
    ULONG_PTR Key = 0;
    LPOVERLAPPED Overlapped = nullptr;
    DWORD Error = 0;  // 0: a successful operation
};

}  // namespace

class TPort;

// An accept waiting on its listening socket; it holds its accept socket.
struct TPostedAccept {
    TSocketEntry* AcceptSocket = nullptr;
    uint8_t* Buffer = nullptr;
    DWORD LocalLength = 0;
    DWORD RemoteLength = 0;
    LPOVERLAPPED Overlapped = nullptr;
};

// A socket under a port. The association holds a reference on the socket,
// so its descriptor stays open until closesocket has taken the socket off
// the port.
struct TPortSocket {
    std::weak_ptr<TPort> Port;
    ULONG_PTR Key = 0;
    TSocketEntry* Socket = nullptr;
    uint64_t Tag = 0;

    std::mutex Lock;
    bool Closed = false;
    // The outstanding zero-byte receive.
    LPOVERLAPPED Receive = nullptr;
    // A listening socket takes accepts, no receives.
    bool Listener = false;
    bool ListenArmed = false;
    // In the order posted. A vector: the few a listener holds are cheap to
    // shift, and a connection's socket, which has none, holds no block.
    std::vector<TPostedAccept> Accepts;

    // A completion for the event, when it belongs to an operation.
    bool OnEvent(TPort& APort, uint32_t AEvents, TPacket& VPacket);

private:
    bool OnReceiveEvent(uint32_t AEvents, TPacket& VPacket);
    bool OnAcceptEvent(TPort& APort, TPacket& VPacket);
    // Under Lock: arms the listener again while accepts wait.
    void ArmListenerLocked(TPort& APort);
};

class TPort {
public:
    explicit TPort(DWORD AConcurrency) : FConcurrency(AConcurrency) {}
    ~TPort() {
        for (int LFd : {FEpoll, FPosted, FClosing})
            if (LFd >= 0) ::close(LFd);
    }
    TPort(const TPort&) = delete;
    TPort& operator=(const TPort&) = delete;

    // False with the last error set.
    bool Open() {
        FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        // A semaphore: each read takes one unit, so each packet wakes one taker.
        FPosted = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
        FClosing = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (FEpoll < 0 || FPosted < 0 || FClosing < 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        // Level-triggered: a unit left unread (or the close) keeps waking.
        for (auto [LFd, LTag] : {std::pair{FPosted, KPostedTag}, std::pair{FClosing, KClosedTag}}) {
            ::epoll_event LEvent = {};
            LEvent.events = EPOLLIN;
            LEvent.data.u64 = LTag;
            if (::epoll_ctl(FEpoll, EPOLL_CTL_ADD, LFd, &LEvent) < 0) {
                SetLastErrorFromErrno(errno);
                return false;
            }
        }
        return true;
    }

    DWORD Concurrency() const { return FConcurrency; }
    int Epoll() const { return FEpoll; }

    void Post(const TPacket& APacket) {
        {
            std::lock_guard<std::mutex> LGuard(FPacketLock);
            FPackets.push_back(APacket);
        }
        const uint64_t LOne = 1;
        while (::write(FPosted, &LOne, sizeof(LOne)) < 0 && errno == EINTR) {
        }
    }

    // Wakes every waiter for good.
    void Close() {
        FClosed.store(true);
        const uint64_t LOne = 1;
        while (::write(FClosing, &LOne, sizeof(LOne)) < 0 && errno == EINTR) {
        }
    }

    uint64_t AddSocket(std::shared_ptr<TPortSocket> ASocket) {
        std::lock_guard<std::mutex> LGuard(FSlotLock);
        uint32_t LIndex;
        if (!FFreeSlots.empty()) {
            LIndex = FFreeSlots.back();
            FFreeSlots.pop_back();
        } else {
            LIndex = static_cast<uint32_t>(FSlots.size());
            FSlots.emplace_back();
        }
        TSlot& LSlot = FSlots[LIndex];
        LSlot.Socket = std::move(ASocket);
        return (static_cast<uint64_t>(LSlot.Generation) << 32) | (LIndex + KFirstSlotTag);
    }

    void RemoveSocket(uint64_t ATag) {
        std::shared_ptr<TPortSocket> LGone;
        std::lock_guard<std::mutex> LGuard(FSlotLock);
        TSlot* LSlot = SlotOf(ATag);
        if (!LSlot) return;
        LGone = std::move(LSlot->Socket);
        ++LSlot->Generation;  // events still on their way find another generation
        FFreeSlots.push_back(static_cast<uint32_t>(ATag & 0xFFFFFFFF) - KFirstSlotTag);
    }

    std::shared_ptr<TPortSocket> FindSocket(uint64_t ATag) {
        std::lock_guard<std::mutex> LGuard(FSlotLock);
        TSlot* LSlot = SlotOf(ATag);
        return LSlot ? LSlot->Socket : nullptr;
    }

    BOOL Wait(DWORD* ABytes, ULONG_PTR* AKey, LPOVERLAPPED* AOverlapped, DWORD AMilliseconds) {
        using TClock = std::chrono::steady_clock;
        const bool LForever = AMilliseconds == INFINITE;
        const TClock::time_point LDeadline = TClock::now() + std::chrono::milliseconds(LForever ? 0 : AMilliseconds);
        auto LNoRecord = [&](DWORD AError) -> BOOL {
            if (AOverlapped) *AOverlapped = nullptr;
            SetLastError(AError);
            return 0;
        };
        for (;;) {
            if (FClosed.load()) return LNoRecord(ERROR_ABANDONED_WAIT_0);
            int LTimeout = -1;
            if (!LForever) {
                auto LLeft = std::chrono::ceil<std::chrono::milliseconds>(LDeadline - TClock::now()).count();
                LTimeout = static_cast<int>(std::max<int64_t>(LLeft, 0));
            }
            ::epoll_event LEvent;
            const int LCount = ::epoll_wait(FEpoll, &LEvent, 1, LTimeout);
            if (LCount < 0) {
                if (errno == EINTR) continue;
                return LNoRecord(ErrnoToWinError(errno));
            }
            if (LCount == 0) {
                if (!LForever && TClock::now() >= LDeadline) return LNoRecord(WAIT_TIMEOUT);
                continue;
            }
            TPacket LPacket;
            const uint64_t LTag = LEvent.data.u64;
            if (LTag == KClosedTag) return LNoRecord(ERROR_ABANDONED_WAIT_0);
            if (LTag == KPostedTag) {
                uint64_t LUnit;
                // Another thread may have taken the unit that woke this one.
                if (::read(FPosted, &LUnit, sizeof(LUnit)) != sizeof(LUnit)) continue;
                std::lock_guard<std::mutex> LGuard(FPacketLock);
                LPacket = FPackets.front();
                FPackets.pop_front();
            } else {
                std::shared_ptr<TPortSocket> LSocket = FindSocket(LTag);
                if (!LSocket || !LSocket->OnEvent(*this, LEvent.events, LPacket)) continue;
            }
            if (ABytes) *ABytes = LPacket.Bytes;
            if (AKey) *AKey = LPacket.Key;
            if (AOverlapped) *AOverlapped = LPacket.Overlapped;
            if (LPacket.Error != 0) {
                SetLastError(LPacket.Error);
                return 0;
            }
            return 1;
        }
    }

private:
    struct TSlot {
        uint32_t Generation = 1;
        std::shared_ptr<TPortSocket> Socket;
    };

    // Under FSlotLock.
    TSlot* SlotOf(uint64_t ATag) {
        const uint32_t LIndex = static_cast<uint32_t>(ATag & 0xFFFFFFFF);
        if (LIndex < KFirstSlotTag || LIndex - KFirstSlotTag >= FSlots.size()) return nullptr;
        TSlot& LSlot = FSlots[LIndex - KFirstSlotTag];
        if (LSlot.Generation != static_cast<uint32_t>(ATag >> 32) || !LSlot.Socket) return nullptr;
        return &LSlot;
    }

    DWORD FConcurrency;
    int FEpoll = -1;
    int FPosted = -1;
    int FClosing = -1;
    std::atomic<bool> FClosed{false};
    std::mutex FPacketLock;
    std::deque<TPacket> FPackets;
    std::mutex FSlotLock;
    std::vector<TSlot> FSlots;
    std::vector<uint32_t> FFreeSlots;
};

namespace {

// The kernel object behind a port's handle; closing the handle wakes the
// waiters, and the port goes once the last of them has left.
class TPortObject : public TKernelObject {
public:
    explicit TPortObject(std::shared_ptr<TPort> APort) : FPort(std::move(APort)) {}
    ~TPortObject() override { FPort->Close(); }
    const std::shared_ptr<TPort>& Port() const { return FPort; }

private:
    std::shared_ptr<TPort> FPort;
};

std::shared_ptr<TPort> PortOf(HANDLE AHandle) {
    std::shared_ptr<TPort> LPort;
    VisitHandle(AHandle, [&](TKernelObject& AObject) {
        if (auto* LObject = dynamic_cast<TPortObject*>(&AObject)) LPort = LObject->Port();
    });
    return LPort;
}

std::shared_ptr<TPortSocket> PortSocketOf(TSocketEntry* AEntry) {
    std::lock_guard<std::mutex> LGuard(AEntry->PortLock);
    return AEntry->Port;
}

// A further reference on a socket known to be open.
TSocketEntry* Hold(TSocketEntry* AEntry) {
    AEntry->Refs.fetch_add(1);
    return AEntry;
}

bool ArmSocket(TPort& APort, const TPortSocket& ASocket, uint32_t AEvents) {
    ::epoll_event LEvent = {};
    LEvent.events = AEvents;
    LEvent.data.u64 = ASocket.Tag;
    return ::epoll_ctl(APort.Epoll(), EPOLL_CTL_MOD, ASocket.Socket->Fd, &LEvent) == 0;
}

void Complete(LPOVERLAPPED AOverlapped, ULONG_PTR AKey, DWORD AError, TPacket& VPacket) {
    AOverlapped->InternalHigh = 0;
    AOverlapped->Internal = AError == 0                         ? KStatusSuccess
                            : AError == ERROR_OPERATION_ABORTED ? STATUS_CANCELLED
                                                                : KStatusFailed;
    VPacket = {0, AKey, AOverlapped, AError};
}

// accept4 errors after which another connection can still come.
bool AcceptErrorPasses(int AErrno) {
    switch (AErrno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Writes a Linux address as its Windows form at the start of an area.
void WriteAcceptAddress(int AFd, bool ALocal, uint8_t* AArea, DWORD AAreaLength) {
    ::sockaddr_storage LAddress;
    ::socklen_t LLength = sizeof(LAddress);
    std::memset(AArea, 0, AAreaLength);
    const int LResult = ALocal ? ::getsockname(AFd, reinterpret_cast<::sockaddr*>(&LAddress), &LLength)
                               : ::getpeername(AFd, reinterpret_cast<::sockaddr*>(&LAddress), &LLength);
    if (LResult < 0) return;
    int LAreaLength = static_cast<int>(AAreaLength);
    AddressFromLinux(reinterpret_cast<::sockaddr*>(&LAddress), LLength, reinterpret_cast<sockaddr*>(AArea),
                     &LAreaLength);
}

}  // namespace

bool TPortSocket::OnEvent(TPort& APort, uint32_t AEvents, TPacket& VPacket) {
    bool LListener;
    {
        std::lock_guard<std::mutex> LGuard(Lock);
        LListener = Listener;
    }
    return LListener ? OnAcceptEvent(APort, VPacket) : OnReceiveEvent(AEvents, VPacket);
}

bool TPortSocket::OnReceiveEvent(uint32_t AEvents, TPacket& VPacket) {
    LPOVERLAPPED LReceive;
    TSocketEntry* LSocket;
    {
        std::lock_guard<std::mutex> LGuard(Lock);
        LReceive = Receive;
        Receive = nullptr;
        // No receive: a hang-up that came before any was posted, or one that
        // an abort took first.
        if (!LReceive) return false;
        LSocket = Hold(Socket);
    }
    DWORD LError = 0;
    if (AEvents & EPOLLERR) {
        int LSoError = 0;
        ::socklen_t LLength = sizeof(LSoError);
        if (::getsockopt(LSocket->Fd, lx::kSOL_SOCKET, lx::kSO_ERROR, &LSoError, &LLength) == 0 && LSoError != 0)
            LError = static_cast<DWORD>(ErrnoToWsa(LSoError));
    }
    ReleaseEntry(LSocket);
    Complete(LReceive, Key, LError, VPacket);
    return true;
}

void TPortSocket::ArmListenerLocked(TPort& APort) {
    if (Closed || ListenArmed || Accepts.empty()) return;
    ListenArmed = ArmSocket(APort, *this, KAcceptEvents);
}

bool TPortSocket::OnAcceptEvent(TPort& APort, TPacket& VPacket) {
    TPostedAccept LAccept;
    TSocketEntry* LListener;
    {
        std::lock_guard<std::mutex> LGuard(Lock);
        ListenArmed = false;  // the kernel disarmed it to hand out this event
        if (Closed || Accepts.empty()) return false;
        LAccept = Accepts.front();
        Accepts.erase(Accepts.begin());
        LListener = Hold(Socket);
    }
    struct TRelease {
        TSocketEntry* FEntry;
        ~TRelease() { ReleaseEntry(FEntry); }
    } LReleaseListener{LListener}, LReleaseAccept{LAccept.AcceptSocket};

    int LNew = -1;
    int LErrno = 0;
    // A blocking listener could block on a connection that left the queue.
    ::pollfd LReady = {LListener->Fd, lx::kPOLLIN, 0};
    if (!LListener->NonBlocking.load() && ::poll(&LReady, 1, 0) != 1) {
        LErrno = EAGAIN;
    } else {
        do {
            LNew = ::accept4(LListener->Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        } while (LNew < 0 && errno == EINTR);
        if (LNew < 0) LErrno = errno;
    }
    if (LNew < 0 && AcceptErrorPasses(LErrno)) {
        std::lock_guard<std::mutex> LGuard(Lock);
        if (!Closed) {
            // The accept waits for the next connection, still first in line.
            Accepts.insert(Accepts.begin(), LAccept);
            LReleaseAccept.FEntry = nullptr;
            ArmListenerLocked(APort);
            return false;
        }
        // The listener was closed meanwhile; its abort did not see this one.
        Complete(LAccept.Overlapped, Key, ERROR_OPERATION_ABORTED, VPacket);
        return true;
    }
    {
        std::lock_guard<std::mutex> LGuard(Lock);
        ArmListenerLocked(APort);
    }
    if (LNew < 0) {
        Complete(LAccept.Overlapped, Key, static_cast<DWORD>(ErrnoToWsa(LErrno)), VPacket);
        return true;
    }
    TSocketEntry* LTarget = LAccept.AcceptSocket;
    if (LTarget->Closed.load()) {
        // Its socket was closed while the accept waited: the connection goes.
        ::close(LNew);
        Complete(LAccept.Overlapped, Key, ERROR_OPERATION_ABORTED, VPacket);
        return true;
    }
    // The connection moves onto the accept socket's descriptor, so the
    // caller's handle becomes the connection.
    int LDup;
    do {
        LDup = ::dup3(LNew, LTarget->Fd, O_CLOEXEC);
    } while (LDup < 0 && errno == EINTR);
    LErrno = errno;
    ::close(LNew);
    if (LDup < 0) {
        Complete(LAccept.Overlapped, Key, static_cast<DWORD>(ErrnoToWsa(LErrno)), VPacket);
        return true;
    }
    if (!LTarget->NonBlocking.load()) ::fcntl(LTarget->Fd, F_SETFL, ::fcntl(LTarget->Fd, F_GETFL) & ~O_NONBLOCK);
    LTarget->Connecting.store(false);
    LTarget->ShutSend.store(false);
    LTarget->ShutReceive.store(false);
    if (std::shared_ptr<TPortSocket> LOwn = PortSocketOf(LTarget)) {
        // Associated before the accept: the registration went with the old
        // socket; the connection takes its place, disarmed.
        if (std::shared_ptr<TPort> LOwnPort = LOwn->Port.lock()) {
            ::epoll_event LEvent = {};
            LEvent.events = KDisarmed;
            LEvent.data.u64 = LOwn->Tag;
            ::epoll_ctl(LOwnPort->Epoll(), EPOLL_CTL_ADD, LTarget->Fd, &LEvent);
        }
    }
    WriteAcceptAddress(LTarget->Fd, true, LAccept.Buffer, LAccept.LocalLength);
    WriteAcceptAddress(LTarget->Fd, false, LAccept.Buffer + LAccept.LocalLength, LAccept.RemoteLength);
    Complete(LAccept.Overlapped, Key, 0, VPacket);
    return true;
}

int PostPortReceive(TSocketEntry* AEntry, LPWSAOVERLAPPED AOverlapped) {
    std::shared_ptr<TPortSocket> LSocket = PortSocketOf(AEntry);
    if (!LSocket) return WSAEOPNOTSUPP;  // overlapped receives need a port
    std::shared_ptr<TPort> LPort = LSocket->Port.lock();
    if (!LPort) return WSAEINVAL;
    std::lock_guard<std::mutex> LGuard(LSocket->Lock);
    if (LSocket->Closed) return WSAENOTSOCK;
    if (LSocket->Listener) return WSAENOTCONN;
    // One receive at a time: a second would let two threads read the socket.
    if (LSocket->Receive) return WSAEINVAL;
    AOverlapped->InternalHigh = 0;
    AOverlapped->Internal = STATUS_PENDING;
    LSocket->Receive = AOverlapped;
    if (!ArmSocket(*LPort, *LSocket, KReceiveEvents)) {
        const int LError = ErrnoToWsa(errno);
        LSocket->Receive = nullptr;
        AOverlapped->Internal = KStatusFailed;
        return LError;
    }
    return 0;
}

void DetachFromPort(TSocketEntry* AEntry) {
    std::shared_ptr<TPortSocket> LSocket;
    {
        std::lock_guard<std::mutex> LGuard(AEntry->PortLock);
        LSocket = std::move(AEntry->Port);
    }
    if (!LSocket) return;
    LPOVERLAPPED LReceive;
    std::vector<TPostedAccept> LAccepts;
    {
        std::lock_guard<std::mutex> LGuard(LSocket->Lock);
        LSocket->Closed = true;
        LReceive = LSocket->Receive;
        LSocket->Receive = nullptr;
        LAccepts.swap(LSocket->Accepts);
    }
    if (std::shared_ptr<TPort> LPort = LSocket->Port.lock()) {
        ::epoll_ctl(LPort->Epoll(), EPOLL_CTL_DEL, AEntry->Fd, nullptr);
        LPort->RemoveSocket(LSocket->Tag);
        TPacket LPacket;
        if (LReceive) {
            Complete(LReceive, LSocket->Key, ERROR_OPERATION_ABORTED, LPacket);
            LPort->Post(LPacket);
        }
        for (const TPostedAccept& LAccept : LAccepts) {
            Complete(LAccept.Overlapped, LSocket->Key, ERROR_OPERATION_ABORTED, LPacket);
            LPort->Post(LPacket);
        }
    }
    for (const TPostedAccept& LAccept : LAccepts) ReleaseEntry(LAccept.AcceptSocket);
    ReleaseEntry(LSocket->Socket);
}

}  // namespace detail

using namespace detail;

//--- Ports ---------------------------------------------------------------------------------

HANDLE CreateIoCompletionPort(HANDLE AFileHandle, HANDLE AExistingPort, ULONG_PTR ACompletionKey,
                              DWORD ANumberOfConcurrentThreads) {
    if (AFileHandle == INVALID_HANDLE_VALUE) {
        if (AExistingPort) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto LPort = std::make_shared<TPort>(ANumberOfConcurrentThreads);
        if (!LPort->Open()) return nullptr;
        return RegisterHandle(std::make_unique<TPortObject>(std::move(LPort)));
    }
    std::shared_ptr<TPort> LPort = PortOf(AExistingPort);
    if (!LPort) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    TSocketEntry* LEntry = AcquireEntry(static_cast<SOCKET>(reinterpret_cast<uintptr_t>(AFileHandle)));
    if (!LEntry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    struct TRelease {
        TSocketEntry* FEntry;
        ~TRelease() { ReleaseEntry(FEntry); }
    } LRelease{LEntry};
    std::lock_guard<std::mutex> LGuard(LEntry->PortLock);
    // A close that began already finds no association to end.
    if (LEntry->Closed.load()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (LEntry->Port) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto LSocket = std::make_shared<TPortSocket>();
    LSocket->Port = LPort;
    LSocket->Key = ACompletionKey;
    LSocket->Socket = LEntry;
    LSocket->Tag = LPort->AddSocket(LSocket);
    ::epoll_event LEvent = {};
    LEvent.events = KDisarmed;
    LEvent.data.u64 = LSocket->Tag;
    if (::epoll_ctl(LPort->Epoll(), EPOLL_CTL_ADD, LEntry->Fd, &LEvent) < 0) {
        SetLastErrorFromErrno(errno);
        LPort->RemoveSocket(LSocket->Tag);
        return nullptr;
    }
    Hold(LEntry);  // the association's reference, given back by closesocket
    LEntry->Port = std::move(LSocket);
    return AExistingPort;
}

BOOL GetQueuedCompletionStatus(HANDLE ACompletionPort, DWORD* ANumberOfBytes, ULONG_PTR* ACompletionKey,
                               LPOVERLAPPED* AOverlapped, DWORD AMilliseconds) {
    std::shared_ptr<TPort> LPort = PortOf(ACompletionPort);
    if (!LPort) {
        if (AOverlapped) *AOverlapped = nullptr;
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return LPort->Wait(ANumberOfBytes, ACompletionKey, AOverlapped, AMilliseconds);
}

BOOL PostQueuedCompletionStatus(HANDLE ACompletionPort, DWORD ANumberOfBytes, ULONG_PTR ACompletionKey,
                                LPOVERLAPPED AOverlapped) {
    std::shared_ptr<TPort> LPort = PortOf(ACompletionPort);
    if (!LPort) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    LPort->Post({ANumberOfBytes, ACompletionKey, AOverlapped, 0});
    return 1;
}

DWORD CompletionPortConcurrency(HANDLE ACompletionPort) {
    std::shared_ptr<TPort> LPort = PortOf(ACompletionPort);
    return LPort ? LPort->Concurrency() : 0;
}

//--- AcceptEx --------------------------------------------------------------------------------

BOOL AcceptEx(SOCKET sListenSocket, SOCKET sAcceptSocket, void* lpOutputBuffer, DWORD dwReceiveDataLength,
              DWORD dwLocalAddressLength, DWORD dwRemoteAddressLength, DWORD* lpdwBytesReceived,
              LPOVERLAPPED lpOverlapped) {
    TSocketUse LListener(sListenSocket);
    if (!LListener) return 0;
    if (!lpOutputBuffer || !lpOverlapped) return FailWith(WSAEFAULT), 0;
    int LListening = 0;
    ::socklen_t LLength = sizeof(LListening);
    if (::getsockopt(LListener.Fd(), lx::kSOL_SOCKET, lx::kSO_ACCEPTCONN, &LListening, &LLength) < 0 || !LListening)
        return FailWith(WSAEINVAL), 0;
    const DWORD LNeeded = static_cast<DWORD>(WindowsAddressLength(LListener->Family) + KAcceptAddressPad);
    // Initial data is not offered: the accept completes on the connection.
    if (dwReceiveDataLength != 0 || dwLocalAddressLength < LNeeded || dwRemoteAddressLength < LNeeded)
        return FailWith(WSAEINVAL), 0;
    std::shared_ptr<TPortSocket> LSocket = PortSocketOf(LListener.Entry());
    if (!LSocket) return FailWith(WSAEOPNOTSUPP), 0;  // completes on a port only
    std::shared_ptr<TPort> LPort = LSocket->Port.lock();
    if (!LPort) return FailWith(WSAEINVAL), 0;
    TSocketEntry* LAcceptSocket = AcquireEntry(sAcceptSocket);
    if (!LAcceptSocket) return FailWith(WSAENOTSOCK), 0;
    if (LAcceptSocket == LListener.Entry() || LAcceptSocket->Family != LListener->Family ||
        LAcceptSocket->Type != lx::kSOCK_STREAM) {
        ReleaseEntry(LAcceptSocket);
        return FailWith(WSAEINVAL), 0;
    }
    {
        std::lock_guard<std::mutex> LGuard(LSocket->Lock);
        if (LSocket->Closed) {
            ReleaseEntry(LAcceptSocket);
            return FailWith(WSAENOTSOCK), 0;
        }
        lpOverlapped->InternalHigh = 0;
        lpOverlapped->Internal = STATUS_PENDING;
        LSocket->Listener = true;
        LSocket->Accepts.push_back(
            {LAcceptSocket, static_cast<uint8_t*>(lpOutputBuffer), dwLocalAddressLength, dwRemoteAddressLength,
             lpOverlapped});
        if (!LSocket->ListenArmed) {
            if (!ArmSocket(*LPort, *LSocket, KAcceptEvents)) {
                const int LError = ErrnoToWsa(errno);
                LSocket->Accepts.pop_back();
                ReleaseEntry(LAcceptSocket);
                lpOverlapped->Internal = KStatusFailed;
                return FailWith(LError), 0;
            }
            LSocket->ListenArmed = true;
        }
    }
    if (lpdwBytesReceived) *lpdwBytesReceived = 0;
    return FailWith(WSA_IO_PENDING), 0;
}

void GetAcceptExSockaddrs(void* lpOutputBuffer, DWORD dwReceiveDataLength, DWORD dwLocalAddressLength,
                          DWORD, sockaddr** LocalSockaddr, int* LocalSockaddrLength, sockaddr** RemoteSockaddr,
                          int* RemoteSockaddrLength) {
    auto* LBuffer = static_cast<uint8_t*>(lpOutputBuffer);
    auto LLengthOf = [](const uint8_t* AArea) {
        u_short LFamily;
        std::memcpy(&LFamily, AArea, sizeof(LFamily));
        return LFamily == AF_INET6 ? static_cast<int>(sizeof(sockaddr_in6))
               : LFamily == AF_INET ? static_cast<int>(sizeof(sockaddr_in))
                                    : 0;
    };
    uint8_t* LLocal = LBuffer + dwReceiveDataLength;
    uint8_t* LRemote = LLocal + dwLocalAddressLength;
    if (LocalSockaddr) *LocalSockaddr = reinterpret_cast<sockaddr*>(LLocal);
    if (LocalSockaddrLength) *LocalSockaddrLength = LLengthOf(LLocal);
    if (RemoteSockaddr) *RemoteSockaddr = reinterpret_cast<sockaddr*>(LRemote);
    if (RemoteSockaddrLength) *RemoteSockaddrLength = LLengthOf(LRemote);
}

size_t PostedAcceptCount(SOCKET AListenSocket) {
    TSocketEntry* LEntry = AcquireEntry(AListenSocket);
    if (!LEntry) return 0;
    size_t LCount = 0;
    if (std::shared_ptr<TPortSocket> LSocket = PortSocketOf(LEntry)) {
        std::lock_guard<std::mutex> LGuard(LSocket->Lock);
        LCount = LSocket->Accepts.size();
    }
    ReleaseEntry(LEntry);
    return LCount;
}

}  // namespace qzv::win
