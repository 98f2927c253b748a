/*
 * Sits between one TLS client and a server on loopback, relaying both directions on a single
 * thread. Towards the server, Run forwards bytes at once and counts the records in them; towards
 * the client, SendToClient lets the mode decide whether bytes pass whole, go out singly or wait in
 * FHeld. A test handles the held bytes from its own thread with WaitHeld, Corrupt and Release.
 * FLock guards FHeld and the counts, and FChanged announces their changes.
 */
#include "support/RecordRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/LineServer.h"

namespace qzv::test {

namespace {

constexpr int KSliceMs = 50;

sockaddr_in Loopback(uint16_t APort) {
    sockaddr_in A;
    std::memset(&A, 0, sizeof(A));
    A.sin_family = AF_INET;
    A.sin_port = htons(APort);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return A;
}

// send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a closed
// peer into a false result instead of a SIGPIPE that could end the test program.
bool WriteAll(int AFd, const char* AData, size_t ACount) {
    while (ACount > 0) {
        const ssize_t N = ::send(AFd, AData, ACount, MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        AData += N;
        ACount -= static_cast<size_t>(N);
    }
    return true;
}

}  // namespace

// Port 0 lets the system choose, and getsockname writes the choice back into A. When a step fails,
// FPort is not set here and no thread starts.
TRecordRelay::TRecordRelay(uint16_t AServerPort, TMode AMode) : FServerPort(AServerPort), FMode(AMode) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A = Loopback(0);
    socklen_t LLength = sizeof(A);
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 ||
        ::listen(FListener, 1) != 0 || ::getsockname(FListener, reinterpret_cast<sockaddr*>(&A), &LLength) != 0 ||
        ::pipe2(FWake, O_CLOEXEC) != 0)
        return;
    FPort = ntohs(A.sin_port);
    FThread = std::thread([this] { Run(); });
}

// Run can be asleep in poll or waiting for FHeld to drain, so it is woken both through the pipe
// and through FChanged. The descriptors are closed only after the join, since Run uses them until
// then.
TRecordRelay::~TRecordRelay() {
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        FStopping = true;
        FChanged.notify_all();
    }
    if (FWake[1] >= 0) (void)!::write(FWake[1], "x", 1);
    if (FThread.joinable()) FThread.join();
    for (int Fd : {FListener, FClient, FServer, FWake[0], FWake[1]})
        if (Fd >= 0) ::close(Fd);
}

void TRecordRelay::SetMode(TMode AMode) {
    std::lock_guard<std::mutex> LGuard(FLock);
    FMode = AMode;
}

bool TRecordRelay::WaitHeld(size_t ACount, int ATimeoutMs) {
    std::unique_lock<std::mutex> LGuard(FLock);
    return FChanged.wait_for(LGuard, std::chrono::milliseconds(ATimeoutMs), [&] { return FHeld.size() >= ACount; });
}

size_t TRecordRelay::Held() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FHeld.size();
}

void TRecordRelay::Release(size_t ACount) {
    std::string LPart;
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        LPart = FHeld.substr(0, ACount);
        FHeld.erase(0, LPart.size());
        // Written under the lock so that SendToClient, which takes the same lock before it looks
        // at FHeld, cannot send newer bytes ahead of these.
        if (!LPart.empty()) WriteAll(FClient, LPart.data(), LPart.size());
        FChanged.notify_all();
    }
}

void TRecordRelay::Corrupt(size_t AIndex) {
    std::lock_guard<std::mutex> LGuard(FLock);
    // Flips the lowest bit, so 0x17 becomes 0x16; an index past the held bytes changes nothing.
    if (AIndex < FHeld.size()) FHeld[AIndex] = static_cast<char>(FHeld[AIndex] ^ 0x01);
}

std::vector<size_t> TRecordRelay::ClientRecords() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FClientRecords;
}

// Only complete records count towards ACount, without their five header bytes.
bool TRecordRelay::WaitClientPayload(size_t ACount, int ATimeoutMs) {
    std::unique_lock<std::mutex> LGuard(FLock);
    return FChanged.wait_for(LGuard, std::chrono::milliseconds(ATimeoutMs),
                             [&] { return FClientPayload >= ACount; });
}

bool TRecordRelay::SendToClient(const char* AData, size_t ACount) {
    TMode LMode;
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        LMode = FMode;
        // After a switch away from rmHold, new bytes still queue behind the old ones until Release
        // has emptied FHeld.
        if (LMode == rmHold || !FHeld.empty()) {
            // Held bytes keep their order.
            FHeld.append(AData, ACount);
            FChanged.notify_all();
            return true;
        }
    }
    if (LMode == rmPass) return WriteAll(FClient, AData, ACount);
    // TCP_NODELAY, set in Run, keeps the system from holding these single bytes back to gather
    // them.
    for (size_t I = 0; I < ACount; ++I)
        if (!WriteAll(FClient, AData + I, 1)) return false;
    return true;
}

void TRecordRelay::Run() {
    pollfd LAccept[2] = {{FListener, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    while (!FStopping && FClient < 0) {
        if (::poll(LAccept, 2, KSliceMs) > 0 && (LAccept[0].revents & POLLIN))
            FClient = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (FClient < 0) return;
    FServer = ConnectLoopback(FServerPort);
    if (FServer < 0) return;
    const int LOne = 1;
    ::setsockopt(FClient, IPPROTO_TCP, TCP_NODELAY, &LOne, sizeof(LOne));
    ::setsockopt(FServer, IPPROTO_TCP, TCP_NODELAY, &LOne, sizeof(LOne));
    char LBuffer[65536];
    pollfd LFds[3] = {{FClient, POLLIN, 0}, {FServer, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    while (!FStopping) {
        if (::poll(LFds, 3, KSliceMs) <= 0) continue;
        if (LFds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t N = ::recv(FClient, LBuffer, sizeof(LBuffer), 0);
            if (N <= 0) {
                ::shutdown(FServer, SHUT_WR);
                // poll ignores a negative descriptor, so this direction is finished while the
                // other goes on.
                LFds[0].fd = -1;
            } else {
                // Counted before they go on: once the server has them, so
                // does the count.
                std::lock_guard<std::mutex> LGuard(FLock);
                FClientPending.append(LBuffer, static_cast<size_t>(N));
                // A TLS record has a five-byte header with the payload length in bytes 3 and 4,
                // high byte first: 0x01 0x2C is 300, so that record is complete at 305 bytes. An
                // incomplete rest stays in FClientPending for the next read.
                while (FClientPending.size() >= 5) {
                    const size_t LLength = static_cast<uint8_t>(FClientPending[3]) << 8 |
                                           static_cast<uint8_t>(FClientPending[4]);
                    if (FClientPending.size() < 5 + LLength) break;
                    FClientRecords.push_back(LLength);
                    FClientPayload += LLength;
                    FClientPending.erase(0, 5 + LLength);
                }
                FChanged.notify_all();
                WriteAll(FServer, LBuffer, static_cast<size_t>(N));
            }
        }
        if (LFds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t N = ::recv(FServer, LBuffer, sizeof(LBuffer), 0);
            if (N <= 0) {
                // The server's end reaches the client after what is held.
                LFds[1].fd = -1;
                std::unique_lock<std::mutex> LGuard(FLock);
                while (!FHeld.empty() && !FStopping) FChanged.wait_for(LGuard, std::chrono::milliseconds(KSliceMs));
                ::shutdown(FClient, SHUT_WR);
            } else if (!SendToClient(LBuffer, static_cast<size_t>(N))) {
                // The client can no longer be written to, so nothing more is read for it.
                LFds[1].fd = -1;
            }
        }
        if (LFds[0].fd < 0 && LFds[1].fd < 0) break;
    }
}

}  // namespace qzv::test
