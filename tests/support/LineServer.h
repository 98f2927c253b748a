// Loopback peers of the tests' own, written straight over the system's
// sockets (not over the library under test): a scripted TCP server, a
// listener whose backlog is full, and a small SOCKS 4/4A proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

// The loopback addresses a peer of the tests listens on. A peer that
// another program reaches by the name "localhost" listens on both: that
// name may stand for ::1 as well as 127.0.0.1, and a program may try
// either first.
enum class TLoopback { IPv4, IPv6, Both };

// Listening sockets at one port the system chose: on 127.0.0.1, and with
// ABoth on ::1 too (IPv6 stays -1 where the machine has no IPv6
// loopback). Port is 0 when no socket could be made. The caller closes
// them.
struct TLoopbackListeners {
    uint16_t Port = 0;
    int IPv4 = -1;
    int IPv6 = -1;
};
TLoopbackListeners ListenOnLoopback(bool ABoth, int ABacklog = 64);

// Listens on a loopback port the system chooses (on 127.0.0.1, ::1, or
// both) and runs the script for each accepted connection on a thread of
// its own; the link is closed when the script returns. Stop (also the
// destructor) wakes and joins everything.
class TLineServer {
public:
    explicit TLineServer(TPeerScript AScript, bool AIPv6 = false);
    TLineServer(TPeerScript AScript, TLoopback AWhere);
    // Serves on a socket that already listens (taken over).
    TLineServer(TPeerScript AScript, int AListenFd, uint16_t APort);
    ~TLineServer();
    uint16_t Port() const { return FPort; }
    int Accepted() const { return FAccepted.load(); }
    void Stop();

private:
    void AcceptLoop();
    void Serve(int AFd);
    TPeerScript FScript;
    std::vector<int> FListenFds;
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

// Makes a peer listening on 127.0.0.1 alone reachable on ::1 at the same
// port: listens there and relays each connection to 127.0.0.1. For peers
// that cannot listen on two addresses (openssl s_server) but are reached
// by the name "localhost". Listening() is false when ::1 has no IPv6
// loopback or the port is taken there; Taken() tells the second case.
class TIPv6Twin {
public:
    explicit TIPv6Twin(uint16_t APort);
    bool Listening() const { return FServer != nullptr; }
    bool Taken() const { return FTaken; }

private:
    bool FTaken = false;
    std::unique_ptr<TLineServer> FServer;
};

// A port that was free a moment ago, for peers that must be told a port.
// Another program may take it before the peer binds it unless the tests
// run in a network of their own (PrivateNetwork.h): start such a peer in a
// bounded loop of tries, and check that what answers is the peer
// (WaitForListenerOf).
uint16_t FindFreePort();

// The highest of ACount consecutive ports free on 127.0.0.1 now, chosen
// below the range the system hands out to connections and port-0 binds
// (others' connections take ports there all the time); 0 when none was
// found. For tests of port ranges.
uint16_t FreePortRange(int ACount);

// Waits until process APid listens on 127.0.0.1:APort (true), or
// AStillRunning turns false or ATimeoutMs passes (false). For programs that
// say nothing when they are ready: the process's own sockets are polled
// (through /proc), so another program listening on that port never counts.
bool WaitForListenerOf(int APid, uint16_t APort, const std::function<bool()>& AStillRunning, int ATimeoutMs = 5000);

}  // namespace qzv::test
