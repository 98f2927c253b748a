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
#include <cstring>
#include <memory>
#include <thread>

namespace qzv::test {

namespace {

int PollOne(int AFd, short AEvents, int ATimeoutMs) {
    pollfd LPoll{AFd, AEvents, 0};
    for (;;) {
        int LResult = ::poll(&LPoll, 1, ATimeoutMs);
        if (LResult < 0 && errno == EINTR) continue;
        return LResult > 0 ? LPoll.revents : 0;
    }
}

// A stream socket bound to a free loopback port; -1 on failure.
int BindLoopback(bool AIPv6, bool AReuseAddress, uint16_t& VPort) {
    int LFd = ::socket(AIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (LFd < 0) return -1;
    int LOn = 1;
    if (AReuseAddress) ::setsockopt(LFd, SOL_SOCKET, SO_REUSEADDR, &LOn, sizeof(LOn));
    sockaddr_storage LAddr{};
    socklen_t LLen;
    if (AIPv6) {
        auto* L6 = reinterpret_cast<sockaddr_in6*>(&LAddr);
        L6->sin6_family = AF_INET6;
        L6->sin6_addr = in6addr_loopback;
        LLen = sizeof(sockaddr_in6);
    } else {
        auto* L4 = reinterpret_cast<sockaddr_in*>(&LAddr);
        L4->sin_family = AF_INET;
        L4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        LLen = sizeof(sockaddr_in);
    }
    if (::bind(LFd, reinterpret_cast<sockaddr*>(&LAddr), LLen) != 0) {
        ::close(LFd);
        return -1;
    }
    ::getsockname(LFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen);
    VPort = ntohs(AIPv6 ? reinterpret_cast<sockaddr_in6*>(&LAddr)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&LAddr)->sin_port);
    return LFd;
}

int ListenLoopback(bool AIPv6, int ABacklog, uint16_t& VPort) {
    int LFd = BindLoopback(AIPv6, true, VPort);
    if (LFd >= 0 && ::listen(LFd, ABacklog) != 0) {
        ::close(LFd);
        return -1;
    }
    return LFd;
}

}  // namespace

//--- TPeerLink ------------------------------------------------------------------

TPeerLink::~TPeerLink() { Close(); }

bool TPeerLink::WaitReadable(int ATimeoutMs) {
    return FFd >= 0 && (PollOne(FFd, POLLIN, ATimeoutMs) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool TPeerLink::Send(const std::string& AData) {
    size_t LSent = 0;
    while (FFd >= 0 && LSent < AData.size()) {
        ssize_t L = ::send(FFd, AData.data() + LSent, AData.size() - LSent, MSG_NOSIGNAL);
        if (L < 0 && errno == EINTR) continue;
        if (L <= 0) return FOk = false;
        LSent += size_t(L);
    }
    return FFd >= 0;
}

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
        if (L <= 0) break;
        FPending.append(LChunk, size_t(L));
    }
    std::string LResult;
    LResult.swap(FPending);
    return LResult;
}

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
        linger LLinger{1, 0};
        ::setsockopt(LFd, SOL_SOCKET, SO_LINGER, &LLinger, sizeof(LLinger));
        ::close(LFd);
    });
}

//--- TLineServer ------------------------------------------------------------------

TLineServer::TLineServer(TPeerScript AScript, bool AIPv6) : FScript(std::move(AScript)) {
    FListenFd = ListenLoopback(AIPv6, 16, FPort);
    if (FListenFd >= 0) FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TLineServer::~TLineServer() { Stop(); }

void TLineServer::AcceptLoop() {
    while (!FStopping.load()) {
        if (!(PollOne(FListenFd, POLLIN, 50) & POLLIN)) continue;
        int LFd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (LFd < 0) continue;
        FAccepted.fetch_add(1);
        std::lock_guard<std::mutex> LGuard(FLock);
        if (FStopping.load()) {
            ::close(LFd);
            break;
        }
        FOpenFds.push_back(LFd);
        FWorkers.emplace_back([this, LFd] {
            TPeerLink LLink(LFd);
            LLink.Closer = [this](int AFd, const std::function<void()>& AClose) {
                std::lock_guard<std::mutex> LInner(FLock);
                for (auto& F : FOpenFds)
                    if (F == AFd) F = -1;
                AClose();
            };
            try {
                FScript(LLink);
            } catch (...) {
            }
            LLink.Close();
        });
    }
}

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
    if (FListenFd >= 0) ::close(FListenFd);
    FListenFd = -1;
}

TPeerScript EchoLines() {
    return [](TPeerLink& ALink) {
        for (;;) {
            std::string LLine = ALink.RecvLine(10000);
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
    for (int I = 0; I < 16 && !FFull; ++I) {
        int LFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in LAddr{};
        LAddr.sin_family = AF_INET;
        LAddr.sin_port = htons(FPort);
        LAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(LFd, reinterpret_cast<sockaddr*>(&LAddr), sizeof(LAddr));
        FFillers.push_back(LFd);
        if (!(PollOne(LFd, POLLOUT, 300) & POLLOUT)) FFull = true;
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
    if (FFd < 0 || ::bind(FFd, reinterpret_cast<sockaddr*>(&LAddr), LLen) != 0) return;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&LAddr), &LLen);
    FPort = ntohs(LAddr.sin_port);
    FThread = std::thread([this] {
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
    if (FThread.joinable()) FThread.join();
    if (FFd >= 0) ::close(FFd);
}

//--- Relaying and the SOCKS 4/4A proxy --------------------------------------------------

void RelayBothWays(int AFdA, int AFdB, int AIdleTimeoutMs) {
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

TRefusedPort::TRefusedPort() : FFd(BindLoopback(false, false, FPort)) {}

TRefusedPort::~TRefusedPort() {
    if (FFd >= 0) ::close(FFd);
}

uint16_t FindFreePort() {
    uint16_t LPort = 0;
    int LFd = ListenLoopback(false, 1, LPort);
    if (LFd >= 0) ::close(LFd);
    return LPort;
}

bool WaitForListener(uint16_t APort, const std::function<bool()>& AStillRunning, int ATimeoutMs) {
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (std::chrono::steady_clock::now() < LDeadline) {
        int LFd = ConnectLoopback(APort);
        if (LFd >= 0) {
            ::close(LFd);
            return true;
        }
        if (!AStillRunning()) return false;
        // Nothing to wait on but the port itself: poll it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TSocks4aProxy::TSocks4aProxy() {
    FServer = std::make_unique<TLineServer>([this](TPeerLink& ALink) {
        std::string LRequest = ALink.RecvExactly(8);
        if (LRequest.size() < 8 || LRequest[0] != 4 || LRequest[1] != 1) return;
        auto LReadZeroEnded = [&] {
            std::string L;
            for (int I = 0; I < 1024; ++I) {
                std::string C = ALink.RecvExactly(1);
                if (C.empty() || C[0] == '\0') break;
                L += C;
            }
            return L;
        };
        std::string LUser = LReadZeroEnded();
        LRequest += LUser + '\0';
        uint16_t LPort = uint16_t((uint8_t(LRequest[2]) << 8) | uint8_t(LRequest[3]));
        in_addr LTarget{};
        std::memcpy(&LTarget, LRequest.data() + 4, 4);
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
                LTarget.s_addr = 0;
            }
        }
        {
            std::lock_guard<std::mutex> LGuard(FLock);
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
        LReply[1] = LOut >= 0 ? char(90) : char(91);
        ALink.Send(LReply);
        if (LOut < 0) return;
        RelayBothWays(ALink.Fd(), LOut);
        ::close(LOut);
    });
}

std::vector<std::string> TSocks4aProxy::Requests() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FRequests;
}

}  // namespace qzv::test
