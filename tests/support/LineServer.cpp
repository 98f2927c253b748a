/*
 * Provides loopback peers for network tests: scripted TCP servers, a listener with a full queue, a
 * UDP echo, a SOCKS proxy and helpers that find or watch ports. A TLineServer has one thread that
 * accepts and one worker per connection, which runs the script on a TPeerLink; the link buffers
 * what it received, so reads by line, by count and to the end can be mixed. The proxy and the IPv6
 * twin are such servers whose scripts end in RelayBothWays. Workers and Stop share the list of
 * open descriptors under FLock, and Stop depends on a fixed order of steps. Socket failures show
 * as negative descriptors, false or cleared flags.
 */
#include "support/LineServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace qzv::test {

namespace {

// Returns the events that came, which may include POLLHUP or POLLERR though not asked for. A
// timeout and a failed poll both give 0, so callers just test bits.
int PollOne(int AFd, short AEvents, int ATimeoutMs) {
    pollfd LPoll{AFd, AEvents, 0};
    for (;;) {
        int LResult = ::poll(&LPoll, 1, ATimeoutMs);
        if (LResult < 0 && errno == EINTR) continue;
        return LResult > 0 ? LPoll.revents : 0;
    }
}

// A stream socket bound to a loopback port (VPort, or one the system
// chooses when it is 0); -1 on failure, with errno kept.
int BindLoopback(bool AIPv6, bool AReuseAddress, uint16_t& VPort) {
    int LFd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (LFd < 0) return -1;
    int LOn = 1;
    // Listeners set this to get a port again while old connections on it still fade out. The port
    // probes leave it off, so that such a port counts as taken.
    if (AReuseAddress) ::setsockopt(LFd, SOL_SOCKET, SO_REUSEADDR, &LOn, sizeof(LOn));
    sockaddr_storage LAddr{};
    socklen_t LLen;
    if (AIPv6) {
        auto* L6 = reinterpret_cast<sockaddr_in6*>(&LAddr);
        L6->sin6_family = AF_INET6;
        L6->sin6_addr = in6addr_loopback;
        L6->sin6_port = htons(VPort);
        LLen = sizeof(sockaddr_in6);
    } else {
        auto* L4 = reinterpret_cast<sockaddr_in*>(&LAddr);
        L4->sin_family = AF_INET;
        L4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        L4->sin_port = htons(VPort);
        LLen = sizeof(sockaddr_in);
    }
    if (::bind(LFd, reinterpret_cast<sockaddr*>(&LAddr), LLen) != 0) {
        // close() may overwrite errno, and callers further up compare it with EADDRINUSE to tell a
        // taken port from other failures.
        const int LError = errno;
        ::close(LFd);
        errno = LError;
        return -1;
    }
    ::getsockname(LFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen);
    // Reads back the port the system chose when VPort came in as 0; a port asked for by number
    // comes back unchanged.
    VPort = ntohs(AIPv6 ? reinterpret_cast<sockaddr_in6*>(&LAddr)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&LAddr)->sin_port);
    return LFd;
}

int ListenLoopback(bool AIPv6, int ABacklog, uint16_t& VPort) {
    int LFd = BindLoopback(AIPv6, true, VPort);
    if (LFd >= 0 && ::listen(LFd, ABacklog) != 0) {
        const int LError = errno;
        ::close(LFd);
        errno = LError;
        return -1;
    }
    return LFd;
}

}  // namespace

TLoopbackListeners ListenOnLoopback(bool ABoth, int ABacklog) {
    // The port ::1 gets is the one 127.0.0.1 got, which another program
    // may hold on ::1: then both are given up for a new pair.
    for (int LTry = 0; LTry < 20; ++LTry) {
        TLoopbackListeners L;
        uint16_t LPort = 0;
        L.IPv4 = ListenLoopback(false, ABacklog, LPort);
        if (L.IPv4 < 0) return TLoopbackListeners();
        L.Port = LPort;
        if (!ABoth) return L;
        // LPort now holds the IPv4 port, so this asks for the same number on ::1.
        L.IPv6 = ListenLoopback(true, ABacklog, LPort);
        // Only a taken port is worth another try. On any other error, such as a machine without
        // IPv6, the IPv4 listener is returned alone with IPv6 negative. errno must be read before
        // another call can change it.
        if (L.IPv6 >= 0 || errno != EADDRINUSE) return L;
        ::close(L.IPv4);
    }
    return TLoopbackListeners();
}

//--- TPeerLink ------------------------------------------------------------------

TPeerLink::~TPeerLink() { Close(); }

// A hang-up or an error counts as readable, so that the recv() that follows reports it instead of
// the caller waiting out its time.
bool TPeerLink::WaitReadable(int ATimeoutMs) {
    return FFd >= 0 && (PollOne(FFd, POLLIN, ATimeoutMs) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool TPeerLink::Send(const std::string& AData) {
    size_t LSent = 0;
    while (FFd >= 0 && LSent < AData.size()) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that
        // has gone into an error return; without it SIGPIPE could end the whole test program.
        ssize_t L = ::send(FFd, AData.data() + LSent, AData.size() - LSent, MSG_NOSIGNAL);
        if (L < 0 && errno == EINTR) continue;
        if (L <= 0) return FOk = false;
        LSent += size_t(L);
    }
    return FFd >= 0;
}

// Gives one line with its line feed and keeps later bytes for the next read: after "AB\nCD"
// arrives it returns "AB\n" and holds "CD". If the peer then closes, the next call returns "CD"
// and clears FOk. On a timeout it returns an empty string, clears FOk and leaves a partial line in
// the buffer. The deadline covers the whole call, however many pieces arrive.
std::string TPeerLink::RecvLine(int ATimeoutMs) {
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    for (;;) {
        size_t LLf = FPending.find('\n');
        if (LLf != std::string::npos) {
            std::string LLine = FPending.substr(0, LLf + 1);
            FPending.erase(0, LLf + 1);
            return LLine;
        }
        int LLeft = int(std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now())
                            .count());
        char LChunk[4096];
        if (LLeft <= 0 || !WaitReadable(LLeft)) {
            FOk = false;
            return std::string();
        }
        ssize_t L = ::recv(FFd, LChunk, sizeof(LChunk), 0);
        if (L <= 0) {
            FOk = false;
            std::string LRest;
            LRest.swap(FPending);
            return LRest;
        }
        FPending.append(LChunk, size_t(L));
    }
}

// Takes buffered bytes first and reads only while they are too few. On a timeout or a closed
// connection it hands out the shorter rest and clears FOk, so callers must check the size.
std::string TPeerLink::RecvExactly(size_t ACount, int ATimeoutMs) {
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (FPending.size() < ACount) {
        int LLeft = int(std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now())
                            .count());
        if (LLeft <= 0 || !WaitReadable(LLeft)) break;
        char LChunk[4096];
        ssize_t L = ::recv(FFd, LChunk, sizeof(LChunk), 0);
        if (L <= 0) break;
        FPending.append(LChunk, size_t(L));
    }
    // The buffer may hold more than asked for, as recv() takes up to 4096 bytes; the surplus stays
    // for the next read.
    size_t LTake = std::min(ACount, FPending.size());
    if (LTake < ACount) FOk = false;
    std::string LResult = FPending.substr(0, LTake);
    FPending.erase(0, LTake);
    return LResult;
}

std::string TPeerLink::RecvUntilClosed(int ATimeoutMs) {
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    for (;;) {
        int LLeft = int(std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now())
                            .count());
        if (LLeft <= 0 || !WaitReadable(LLeft)) {
            FOk = false;
            break;
        }
        char LChunk[4096];
        ssize_t L = ::recv(FFd, LChunk, sizeof(LChunk), 0);
        // The end of the stream is the expected outcome here, so FOk stays as it was; only running
        // out of time clears it.
        if (L <= 0) break;
        FPending.append(LChunk, size_t(L));
    }
    std::string LResult;
    LResult.swap(FPending);
    return LResult;
}

// Closes at most once, since FFd is -1 afterwards. The action goes through Closer when one is set,
// which lets the owning server forget the descriptor and close it as one step under its lock.
void TPeerLink::CloseWith(const std::function<void()>& AClose) {
    if (FFd < 0) return;
    if (Closer) {
        Closer(FFd, AClose);
    } else {
        AClose();
    }
    FFd = -1;
}

void TPeerLink::Close() {
    int LFd = FFd;
    CloseWith([LFd] {
        ::shutdown(LFd, SHUT_WR);
        ::close(LFd);
    });
}

void TPeerLink::Reset() {
    int LFd = FFd;
    CloseWith([LFd] {
        // Lingering for zero seconds makes close() drop unsent data and send a reset, so the peer
        // sees a connection error and not the orderly end that Close() gives.
        linger LLinger{1, 0};
        ::setsockopt(LFd, SOL_SOCKET, SO_LINGER, &LLinger, sizeof(LLinger));
        ::close(LFd);
    });
}

//--- TLineServer ------------------------------------------------------------------

TLineServer::TLineServer(TPeerScript AScript, bool AIPv6)
    : TLineServer(std::move(AScript), AIPv6 ? TLoopback::IPv6 : TLoopback::IPv4) {}

TLineServer::TLineServer(TPeerScript AScript, TLoopback AWhere) : FScript(std::move(AScript)) {
    if (AWhere == TLoopback::IPv6) {
        const int LFd = ListenLoopback(true, 16, FPort);
        if (LFd >= 0) FListenFds.push_back(LFd);
    } else {
        const TLoopbackListeners L = ListenOnLoopback(AWhere == TLoopback::Both, 16);
        FPort = L.Port;
        for (int LFd : {L.IPv4, L.IPv6})
            if (LFd >= 0) FListenFds.push_back(LFd);
    }
    // Started last, because AcceptLoop reads FListenFds without a lock. Without a listener there
    // is no thread, which Stop() allows for.
    if (!FListenFds.empty()) FAcceptThread = std::thread([this] { AcceptLoop(); });
}

// AListenFd must already be listening on APort. The server takes it over and closes it in Stop().
TLineServer::TLineServer(TPeerScript AScript, int AListenFd, uint16_t APort)
    : FScript(std::move(AScript)), FListenFds{AListenFd}, FPort(APort) {
    FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TLineServer::~TLineServer() { Stop(); }

void TLineServer::AcceptLoop() {
    std::vector<pollfd> LPoll;
    for (int LFd : FListenFds) LPoll.push_back({LFd, POLLIN, 0});
    while (!FStopping.load()) {
        // The 50 ms limit lets the loop notice FStopping when nobody connects.
        const int LReady = ::poll(LPoll.data(), LPoll.size(), 50);
        if (LReady <= 0) continue;
        for (const pollfd& P : LPoll) {
            if (!(P.revents & POLLIN)) continue;
            const int LFd = ::accept4(P.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (LFd >= 0) Serve(LFd);
        }
    }
}

void TLineServer::Serve(int AFd) {
    FAccepted.fetch_add(1);
    std::lock_guard<std::mutex> LGuard(FLock);
    // Checked under the lock: a connection accepted while Stop() is starting is closed at once and
    // gets no worker.
    if (FStopping.load()) {
        ::close(AFd);
        return;
    }
    FOpenFds.push_back(AFd);
    FWorkers.emplace_back([this, AFd] {
        TPeerLink LLink(AFd);
        // Marking the entry and closing happen under the lock that Stop() holds for its shutdown()
        // calls. Otherwise the system could give the number to a new socket in between, and Stop()
        // would shut down the wrong one.
        LLink.Closer = [this](int AClosed, const std::function<void()>& AClose) {
            std::lock_guard<std::mutex> LInner(FLock);
            for (auto& F : FOpenFds)
                if (F == AClosed) F = -1;
            AClose();
        };
        // An exception that left the thread function would end the program, so a script that
        // throws just ends its connection.
        try {
            FScript(LLink);
        } catch (...) {
        }
        LLink.Close();
    });
}

// The order matters. The accept thread is joined first, so FWorkers can no longer grow and is
// walked without the lock. Shutting down the open connections then wakes scripts blocked in a
// read, and the lock is released before the joins because a worker needs it to close its link. The
// listening sockets go last. A second call returns at once. A script must not call this, as it
// would join its own thread.
void TLineServer::Stop() {
    if (FStopping.exchange(true)) return;
    if (FAcceptThread.joinable()) FAcceptThread.join();
    {
        // Wake scripts that wait on their peer.
        std::lock_guard<std::mutex> LGuard(FLock);
        for (int LFd : FOpenFds)
            if (LFd >= 0) ::shutdown(LFd, SHUT_RDWR);
    }
    for (std::thread& T : FWorkers) T.join();
    for (int LFd : FListenFds) ::close(LFd);
    FListenFds.clear();
}

TPeerScript EchoLines() {
    return [](TPeerLink& ALink) {
        for (;;) {
            std::string LLine = ALink.RecvLine(10000);
            // RecvLine gives an empty string on a timeout or when the peer closed with nothing
            // left, so both end the echo, as does QUIT.
            if (LLine.empty() || LLine == "QUIT\r\n" || LLine == "QUIT\n") return;
            if (!ALink.Send(LLine)) return;
        }
    };
}

//--- TFullBacklogListener -----------------------------------------------------------

TFullBacklogListener::TFullBacklogListener() {
    FListenFd = ListenLoopback(false, 0, FPort);
    if (FListenFd < 0) return;
    // Connects until one no longer completes: the accept queue is full.
    // The queue takes at least one, so the first is waited for as long as a
    // busy machine may take; a later one that does not complete at once
    // waits for room.
    for (int I = 0; I < 16 && !FFull; ++I) {
        int LFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in LAddr{};
        LAddr.sin_family = AF_INET;
        LAddr.sin_port = htons(FPort);
        LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr));
        // Kept open and never accepted: closing the fillers would undo the full queue that later
        // clients should meet.
        FFillers.push_back(LFd);
        if (!(PollOne(LFd, POLLOUT, I == 0 ? 10000 : 300) & POLLOUT)) FFull = true;
    }
}

TFullBacklogListener::~TFullBacklogListener() {
    for (int LFd : FFillers) ::close(LFd);
    if (FListenFd >= 0) ::close(FListenFd);
}

//--- TUdpEcho -------------------------------------------------------------------------

TUdpEcho::TUdpEcho() {
    FFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in LAddr{};
    LAddr.sin_family = AF_INET;
    LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLen = sizeof(LAddr);
    // On failure no thread is started, and the destructor copes with that.
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&LAddr), LLen) != 0) return;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen);
    FPort = ntohs(LAddr.sin_port);
    FThread = std::thread([this] {
        // Larger than any UDP payload over IPv4, so no datagram is cut.
        char LData[65536];
        while (!FStopping.load()) {
            if (!(PollOne(FFd, POLLIN, 50) & POLLIN)) continue;
            sockaddr_storage LFrom{};
            socklen_t LFromLen = sizeof(LFrom);
            ssize_t L = ::recvfrom(FFd, LData, sizeof(LData), 0, reinterpret_cast<sockaddr*>(&LFrom), &LFromLen);
            if (L > 0) ::sendto(FFd, LData, size_t(L), 0, reinterpret_cast<sockaddr*>(&LFrom), LFromLen);
        }
    });
}

TUdpEcho::~TUdpEcho() {
    FStopping = true;
    // The thread uses FFd until it ends, so the join has to come before the close. It takes up to
    // about 50 ms, the poll time of the loop.
    if (FThread.joinable()) FThread.join();
    if (FFd >= 0) ::close(FFd);
}

//--- Relaying and the SOCKS 4/4A proxy --------------------------------------------------

void RelayBothWays(int AFdA, int AFdB, int AIdleTimeoutMs) {
    // Copies until one side closes or fails, or until neither has sent anything for
    // AIdleTimeoutMs. The end of one direction ends both. Both descriptors stay open and remain
    // the caller's to close.
    pollfd LPoll[2] = {{AFdA, POLLIN, 0}, {AFdB, POLLIN, 0}};
    char LChunk[16384];
    for (;;) {
        int LResult = ::poll(LPoll, 2, AIdleTimeoutMs);
        if (LResult < 0 && errno == EINTR) continue;
        if (LResult <= 0) return;
        for (int I = 0; I < 2; ++I) {
            if (!(LPoll[I].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t L = ::recv(LPoll[I].fd, LChunk, sizeof(LChunk), 0);
            if (L <= 0) return;
            if (::send(LPoll[1 - I].fd, LChunk, size_t(L), MSG_NOSIGNAL) != L) return;
        }
    }
}

int ConnectLoopback(uint16_t APort, bool AIPv6) {
    int LFd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (LFd < 0) return -1;
    int LResult;
    if (AIPv6) {
        sockaddr_in6 LAddr{};
        LAddr.sin6_family = AF_INET6;
        LAddr.sin6_port = htons(APort);
        LAddr.sin6_addr = in6addr_loopback;
        LResult = ::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr));
    } else {
        sockaddr_in LAddr{};
        LAddr.sin_family = AF_INET;
        LAddr.sin_port = htons(APort);
        LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        LResult = ::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr));
    }
    if (LResult != 0) {
        ::close(LFd);
        return -1;
    }
    return LFd;
}

// Bound but not listening: connections to the port are refused, and while the object lives no
// other program can take it over.
TRefusedPort::TRefusedPort() : FFd(BindLoopback(false, false, FPort)) {}

TRefusedPort::~TRefusedPort() {
    if (FFd >= 0) ::close(FFd);
}

TIPv6Twin::TIPv6Twin(uint16_t APort) {
    uint16_t LPort = APort;
    const int LFd = ListenLoopback(true, 16, LPort);
    if (LFd < 0) {
        // Tells a port that another program holds on ::1 from a machine where IPv6 cannot be used;
        // in both cases there is no server.
        FTaken = errno == EADDRINUSE;
        return;
    }
    FServer = std::make_unique<TLineServer>(
        [APort](TPeerLink& ALink) {
            const int LTarget = ConnectLoopback(APort);
            if (LTarget < 0) return;
            RelayBothWays(ALink.Fd(), LTarget);
            ::close(LTarget);
        },
        LFd, APort);
}

// Nothing holds the port after the return, so the caller should bind it soon. TRefusedPort is the
// one that keeps its port.
uint16_t FindFreePort() {
    uint16_t LPort = 0;
    int LFd = ListenLoopback(false, 1, LPort);
    if (LFd >= 0) ::close(LFd);
    return LPort;
}

// Finds ACount neighbouring free ports and returns the highest, or 0 when there is none. It stays
// below the range the system uses for outgoing connections, so that those do not take a port of
// the block. If that range cannot be read, 32768 remains as its start.
uint16_t FreePortRange(int ACount) {
    int LLocalLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> LLocalLow;
    const int LLow = LLocalLow > 16384 + ACount + 100 ? 16384 : 1024;
    // No room below the range. This also keeps the divisor of the random step at 1 or more.
    if (LLocalLow <= LLow + ACount) return 0;
    std::minstd_rand LRandom(std::random_device{}());
    for (int LTry = 0; LTry < 100; ++LTry) {
        // With ACount 10 and a range from 32768, LLow is 16384 and LHigh falls between 16394 and
        // 32767. The lowest block is then 16385 to 16394.
        const int LHigh = LLow + ACount + static_cast<int>(LRandom() % unsigned(LLocalLow - LLow - ACount));
        bool LFree = true;
        for (int P = LHigh - ACount + 1; P <= LHigh && LFree; ++P) {
            uint16_t LPort = static_cast<uint16_t>(P);
            const int LFd = BindLoopback(false, false, LPort);
            LFree = LFd >= 0;
            if (LFree) ::close(LFd);
        }
        if (LFree) return static_cast<uint16_t>(LHigh);
    }
    return 0;
}

namespace {

// Whether process APid holds a socket listening at 127.0.0.1:APort: the
// listening sockets of that port in its network (/proc/<pid>/net/tcp),
// looked up among its descriptors. Empty when /proc cannot tell.
std::optional<bool> ListensAt(int APid, uint16_t APort) {
    // The table lists sockets of all processes in that network, so a match on address and port
    // alone does not show whose it is. The inode number links a table line to a descriptor of
    // APid.
    const std::string LProcess = "/proc/" + std::to_string(APid);
    std::ifstream LTable(LProcess + "/net/tcp");
    if (!LTable) return std::nullopt;
    // The address as the kernel prints it: the 32-bit value in the
    // machine's own order.
    char LWanted[16];
    // On a little-endian machine port 8080 gives "0100007F:1F90": the address bytes appear
    // reversed, the port does not.
    std::snprintf(LWanted, sizeof(LWanted), "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)), APort);
    std::vector<std::string> LSockets;
    std::string LLine;
    std::getline(LTable, LLine);  // the column names
    while (std::getline(LTable, LLine)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        std::istringstream LWords(LLine);
        std::string LSlot, LLocal, LRemote, LState, LQueues, LTimer, LRetransmits, LUid, LTimeout, LInode;
        LWords >> LSlot >> LLocal >> LRemote >> LState >> LQueues >> LTimer >> LRetransmits >> LUid >> LTimeout >>
            LInode;
        // State 0A is a listening socket. The text built here is what a descriptor's link in /proc
        // reads, for example "socket:[12345]".
        if (LLocal == LWanted && LState == "0A") LSockets.push_back("socket:[" + LInode + "]");
    }
    if (LSockets.empty()) return false;
    std::error_code LError;
    std::filesystem::directory_iterator LDescriptors(LProcess + "/fd", LError);
    // The descriptors of another user's process may not be readable. That is "cannot tell", not
    // "no".
    if (LError) return std::nullopt;
    for (const auto& LEntry : LDescriptors) {
        std::error_code LGone;  // a descriptor closed meanwhile
        const std::string LTarget = std::filesystem::read_symlink(LEntry.path(), LGone).string();
        for (const std::string& S : LSockets)
            if (LTarget == S) return true;
    }
    return false;
}

}  // namespace

bool WaitForListenerOf(int APid, uint16_t APort, const std::function<bool()>& AStillRunning, int ATimeoutMs) {
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (std::chrono::steady_clock::now() < LDeadline) {
        // A definite false must not lead to the connection test below, which would also succeed on
        // another program's listener.
        const std::optional<bool> LOwn = ListensAt(APid, APort);
        if (LOwn.value_or(false)) return true;
        if (!LOwn) {
            // No /proc to look in: whatever accepts on the port.
            const int LFd = ConnectLoopback(APort);
            if (LFd >= 0) {
                ::close(LFd);
                return true;
            }
        }
        // Gives up early when the process has ended, since it can no longer open the port.
        if (!AStillRunning()) return false;
        // Nothing to wait on but the process's sockets: poll them.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TSocks4aProxy::TSocks4aProxy() {
    FServer = std::make_unique<TLineServer>([this](TPeerLink& ALink) {
        std::string LRequest = ALink.RecvExactly(8);
        // The fixed part is the version (4), the command (1, connect), two bytes of port and four
        // of address. Anything else ends the connection without a reply.
        if (LRequest.size() < 8 || LRequest[0] != 4 || LRequest[1] != 1) return;
        auto LReadZeroEnded = [&] {
            std::string L;
            // Reads byte by byte up to the zero, which is dropped, and takes at most 1024 bytes.
            // An empty read, from a timeout or a closed peer, ends the text too.
            for (int I = 0; I < 1024; ++I) {
                std::string C = ALink.RecvExactly(1);
                if (C.empty() || C[0] == '\0') break;
                L += C;
            }
            return L;
        };
        std::string LUser = LReadZeroEnded();
        LRequest += LUser + '\0';
        // High byte first: 0x01 0xBB gives 443. The casts keep bytes from 0x80 up from turning
        // negative where char is signed.
        uint16_t LPort = uint16_t((uint8_t(LRequest[2]) << 8) | uint8_t(LRequest[3]));
        in_addr LTarget{};
        std::memcpy(&LTarget, LRequest.data() + 4, 4);
        // SOCKS 4A marks a request by name with an address 0.0.0.x, x not zero; the host name then
        // follows the user name.
        const bool L4A = LRequest[4] == 0 && LRequest[5] == 0 && LRequest[6] == 0 && LRequest[7] != 0;
        if (L4A) {
            std::string LHost = LReadZeroEnded();
            LRequest += LHost + '\0';
            addrinfo LHints{};
            LHints.ai_family = AF_INET;
            LHints.ai_socktype = SOCK_STREAM;
            addrinfo* LFound = nullptr;
            if (::getaddrinfo(LHost.c_str(), nullptr, &LHints, &LFound) == 0 && LFound) {
                LTarget = reinterpret_cast<sockaddr_in*>(LFound->ai_addr)->sin_addr;
                ::freeaddrinfo(LFound);
            } else {
                // Address 0 fails the loopback test below, so an unknown name gets the refusal
                // reply.
                LTarget.s_addr = 0;
            }
        }
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            // Recorded before connecting, so refused requests are listed too. Connections run on
            // their own threads, hence the lock.
            FRequests.push_back(LRequest);
        }
        int LOut = -1;
        // Only loopback targets are ever reached.
        if ((ntohl(LTarget.s_addr) >> 24) == 127) {
            LOut = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in LAddr{};
            LAddr.sin_family = AF_INET;
            LAddr.sin_port = htons(LPort);
            LAddr.sin_addr = LTarget;
            if (::connect(LOut, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr)) != 0) {
                ::close(LOut);
                LOut = -1;
            }
        }
        std::string LReply(8, '\0');
        // Code 90 grants the request and 91 refuses it; the other seven bytes of the reply stay
        // zero.
        LReply[1] = LOut >= 0 ? char(90) : char(91);
        ALink.Send(LReply);
        if (LOut < 0) return;
        RelayBothWays(ALink.Fd(), LOut);
        ::close(LOut);
    });
}

std::vector<std::string> TSocks4aProxy::Requests() {
    std::lock_guard<std::mutex> LGuard(FLock);
    // A copy made under the lock, so the caller can read it while further connections add
    // requests.
    return FRequests;
}

}  // namespace qzv::test
