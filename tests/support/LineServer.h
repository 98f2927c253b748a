// Loopback peers of the tests' own, written straight over the system's
// sockets (not over the library under test): a scripted TCP server, a
// listener whose backlog is full, and a small SOCKS 4/4A proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qzv::test {

// One accepted connection, seen from the server. Every wait is bounded by
// its time-out; a method that times out or finds the peer gone returns what
// it has (and Ok() turns false).
class TPeerLink {
public:
    explicit TPeerLink(int AFd) : FFd(AFd) {}
    TPeerLink(const TPeerLink&) = delete;
    TPeerLink& operator=(const TPeerLink&) = delete;
    ~TPeerLink();

    bool Send(const std::string& AData);
    // Up to and including the next LF.
    std::string RecvLine(int ATimeoutMs = 5000);
    std::string RecvExactly(size_t ACount, int ATimeoutMs = 5000);
    // Everything until the client closes its side.
    std::string RecvUntilClosed(int ATimeoutMs = 5000);
    // Orderly close (FIN).
    void Close();
    // Abortive close (RST).
    void Reset();
    bool Ok() const { return FOk; }
    int Fd() const { return FFd; }
    // Runs the closing step for the descriptor (the server runs it under its
    // lock, so that it never touches a number the system gave out again).
    std::function<void(int AFd, const std::function<void()>& AClose)> Closer;

private:
    bool WaitReadable(int ATimeoutMs);
    void CloseWith(const std::function<void()>& AClose);
    int FFd;
    std::string FPending;
    bool FOk = true;
};

using TPeerScript = std::function<void(TPeerLink& ALink)>;

// Listens on 127.0.0.1 (or ::1) port 0 and runs the script for each
// accepted connection on a thread of its own; the link is closed when the
// script returns. Stop (also the destructor) wakes and joins everything.
class TLineServer {
public:
    explicit TLineServer(TPeerScript AScript, bool AIPv6 = false);
    ~TLineServer();
    uint16_t Port() const { return FPort; }
    int Accepted() const { return FAccepted.load(); }
    void Stop();

private:
    void AcceptLoop();
    TPeerScript FScript;
    int FListenFd = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStopping{false};
    std::atomic<int> FAccepted{0};
    std::thread FAcceptThread;
    std::mutex FLock;
    std::vector<std::thread> FWorkers;
    std::vector<int> FOpenFds;
};

// Echoes each line back until the line "QUIT" or the client's close.
TPeerScript EchoLines();

// A listening socket that never accepts and whose backlog has been filled,
// so that a further connect stays pending (the kernel drops its SYN).
class TFullBacklogListener {
public:
    TFullBacklogListener();
    ~TFullBacklogListener();
    uint16_t Port() const { return FPort; }
    bool Full() const { return FFull; }

private:
    int FListenFd = -1;
    uint16_t FPort = 0;
    bool FFull = false;
    std::vector<int> FFillers;
};

// A SOCKS 4 and 4A proxy: reads the request, resolves a 4A name itself,
// connects to the target, answers granted (or 91 when the target cannot be
// reached) and relays both ways. Records the raw requests it got.
class TSocks4aProxy {
public:
    TSocks4aProxy();
    uint16_t Port() const { return FServer->Port(); }
    std::vector<std::string> Requests();

private:
    std::mutex FLock;
    std::vector<std::string> FRequests;
    std::unique_ptr<TLineServer> FServer;
};

// A UDP socket on 127.0.0.1 that sends every datagram back to its sender.
class TUdpEcho {
public:
    TUdpEcho();
    ~TUdpEcho();
    uint16_t Port() const { return FPort; }

private:
    int FFd = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStopping{false};
    std::thread FThread;
};

// Copies bytes both ways between two sockets until either side closes.
void RelayBothWays(int AFdA, int AFdB, int AIdleTimeoutMs = 10000);

// Connects a plain socket to 127.0.0.1:APort; -1 on failure.
int ConnectLoopback(uint16_t APort, bool AIPv6 = false);

// A port on 127.0.0.1 that refuses connections while the object lives: a
// socket is bound to it and does not listen, so nothing else on the machine
// takes it meanwhile (as it could a port merely closed). Port() is 0 when
// no socket could be bound.
class TRefusedPort {
public:
    TRefusedPort();
    TRefusedPort(const TRefusedPort&) = delete;
    TRefusedPort& operator=(const TRefusedPort&) = delete;
    ~TRefusedPort();
    uint16_t Port() const { return FPort; }

private:
    uint16_t FPort = 0;
    int FFd = -1;
};

// A port that was free a moment ago (for peers that need a fixed one).
uint16_t FindFreePort();

// Waits until something accepts on 127.0.0.1:APort (true), or AStillRunning
// turns false or ATimeoutMs passes (false). For programs that say nothing
// when they are ready: the port itself is polled.
bool WaitForListener(uint16_t APort, const std::function<bool()>& AStillRunning, int ATimeoutMs = 5000);

}  // namespace qzv::test
