// The Windows Sockets stand-in against real sockets on loopback.
#include "platform/win/WinSock2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/rtl/SysUtils.h"
#include "platform/win/IdnStandIn.h"
#include "support/BlockedThread.h"

namespace w = qzv::win;

namespace {

//--- Helpers ---------------------------------------------------------------------

class TWinsock : public ::testing::Test {
protected:
    // Version 2.2 is requested. Start-up comes first because the socket calls of a test fail
    // without it.
    void SetUp() override {
        w::WSADATA LData;
        ASSERT_EQ(w::WSAStartup(0x0202, &LData), 0);
        FOpenBefore = w::OpenSocketCount();
    }
    void TearDown() override {
        // Counted before the cleanup, so sockets a test left open still show. Pairs are locals of
        // the test body and have closed theirs by now.
        EXPECT_EQ(w::OpenSocketCount(), FOpenBefore) << "a test left sockets open";
        w::WSACleanup();
    }
    size_t FOpenBefore = 0;
};

// Port 0 lets the system pick a free port when the address is bound; LocalPort then tells which.
// Clearing the whole structure also clears its padding.
w::sockaddr_in Loopback4(uint16_t APort = 0) {
    w::sockaddr_in LAddr;
    std::memset(&LAddr, 0, sizeof(LAddr));
    LAddr.sin_family = w::AF_INET;
    LAddr.sin_port = w::htons(APort);
    // The constant is in host order, while the field wants network order.
    LAddr.sin_addr.S_un.S_addr = w::htonl(w::INADDR_LOOPBACK);
    return LAddr;
}

w::sockaddr_in6 Loopback6(uint16_t APort = 0) {
    w::sockaddr_in6 LAddr;
    std::memset(&LAddr, 0, sizeof(LAddr));
    LAddr.sin6_family = w::AF_INET6;
    LAddr.sin6_port = w::htons(APort);
    // Fifteen zero bytes and a final 1 make ::1.
    LAddr.sin6_addr.u.Byte[15] = 1;
    return LAddr;
}

// Takes a pointer to either address structure and spares a cast at each call. The type is lost, so
// the caller must pass the matching length itself.
const w::sockaddr* AsAddr(const void* AAddr) {
    return static_cast<const w::sockaddr*>(AAddr);
}

// The socket must be bound, since getsockname fails on an unbound one. The result is in host
// order, so it has to go through htons again before it is put into an address.
uint16_t LocalPort(w::SOCKET ASocket) {
    w::SOCKADDR_STORAGE LAddr;
    int LLen = sizeof(LAddr);
    EXPECT_EQ(w::getsockname(ASocket, reinterpret_cast<w::sockaddr*>(&LAddr), &LLen), 0);
    w::sockaddr_in LIn;
    std::memcpy(&LIn, &LAddr, sizeof(LIn));  // the port sits at the same place for both families
    return w::ntohs(LIn.sin_port);
}

// IPv6 on loopback, or the reason it is missing.
bool HaveIPv6(std::string& VReason) {
    // Two things can be missing: IPv6 sockets as such, or just the address ::1. The reasons are
    // worded differently, and the protocol list test searches for "loopback" to tell them apart,
    // so keep that word.
    w::SOCKET LSocket = w::socket(w::AF_INET6, w::SOCK_STREAM, w::IPPROTO_TCP);
    if (LSocket == w::INVALID_SOCKET) {
        VReason = "no IPv6 sockets on this machine (error " + std::to_string(w::WSAGetLastError()) + ")";
        return false;
    }
    w::sockaddr_in6 LAddr = Loopback6();
    bool LOk = w::bind(LSocket, AsAddr(&LAddr), sizeof(LAddr)) == 0;
    if (!LOk) VReason = "no IPv6 loopback address ::1 on this machine (error " + std::to_string(w::WSAGetLastError()) + ")";
    // The reason was built before this call, because closing may change the last error.
    w::closesocket(LSocket);
    return LOk;
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would go on. The loop makes it a single statement.
#define REQUIRE_IPV6()                                                   \
    do {                                                                 \
        std::string LReason;                                             \
        if (!HaveIPv6(LReason)) GTEST_SKIP() << "IPv6 MISSING: " << LReason; \
    } while (0)

// Owns up to three sockets. A test that closes one itself, or hands it on, must set the field to
// INVALID_SOCKET, or the destructor closes that handle a second time.
struct TPair {
    w::SOCKET Listener = w::INVALID_SOCKET;
    w::SOCKET Client = w::INVALID_SOCKET;
    w::SOCKET Server = w::INVALID_SOCKET;
    ~TPair() {
        for (w::SOCKET S : {Listener, Client, Server})
            if (S != w::INVALID_SOCKET) w::closesocket(S);
    }
};

// A listener on a free loopback port, a client connected to it and the
// server side accepted.
void MakePair(TPair& VPair, int AFamily = w::AF_INET) {
    // The caller's pair is filled step by step, so whatever was opened is still closed when a
    // later assertion leaves the function early.
    VPair.Listener = w::socket(AFamily, w::SOCK_STREAM, w::IPPROTO_TCP);
    ASSERT_NE(VPair.Listener, w::INVALID_SOCKET);
    w::sockaddr_in LAddr4 = Loopback4();
    w::sockaddr_in6 LAddr6 = Loopback6();
    // Points at one of the two local structures, so the port stored in them further down is seen
    // by connect through the same pointer.
    const w::sockaddr* LAddr = AFamily == w::AF_INET ? AsAddr(&LAddr4) : AsAddr(&LAddr6);
    int LLen = AFamily == w::AF_INET ? sizeof(LAddr4) : sizeof(LAddr6);
    ASSERT_EQ(w::bind(VPair.Listener, LAddr, LLen), 0);
    // Five places in the queue are enough for connect to finish before accept is called, so both
    // ends can be made on one thread.
    ASSERT_EQ(w::listen(VPair.Listener, 5), 0);
    // The port was 0 at bind, so the real one has to be asked for.
    uint16_t LPort = LocalPort(VPair.Listener);
    LAddr4.sin_port = w::htons(LPort);
    LAddr6.sin6_port = w::htons(LPort);
    VPair.Client = w::socket(AFamily, w::SOCK_STREAM, w::IPPROTO_TCP);
    ASSERT_NE(VPair.Client, w::INVALID_SOCKET);
    ASSERT_EQ(w::connect(VPair.Client, LAddr, LLen), 0) << w::WSAGetLastError();
    w::SOCKADDR_STORAGE LPeer;
    int LPeerLen = sizeof(LPeer);
    VPair.Server = w::accept(VPair.Listener, reinterpret_cast<w::sockaddr*>(&LPeer), &LPeerLen);
    ASSERT_NE(VPair.Server, w::INVALID_SOCKET) << w::WSAGetLastError();
    EXPECT_EQ(LPeer.ss_family, AFamily);
    // accept reports the length of the address it wrote, not of the larger storage it was given.
    EXPECT_EQ(LPeerLen, LLen);
}

// Runs ACall on a thread, waits until it sleeps in the kernel, closes the
// socket from here and returns what the call reported (its result and the
// last error it saw).
template <class TCall>
std::pair<int64_t, int> CloseUnderWaiter(w::SOCKET ASocket, TCall ACall) {
    // Carries the thread's kernel id out before the call blocks, so this thread knows which one to
    // watch.
    std::promise<int64_t> LKernelId;
    auto LStarted = LKernelId.get_future();
    auto LDone = std::async(std::launch::async, [&] {
        LKernelId.set_value(qzv::test::CurrentThreadKernelId());
        int64_t LResult = ACall();
        // The last error belongs to the thread that made the call, so it is read there and
        // returned with the result.
        return std::make_pair(LResult, w::WSAGetLastError());
    });
    // Closing before the thread sleeps would test a call on a closed handle instead of one that is
    // woken.
    EXPECT_TRUE(qzv::test::WaitUntilThreadSleeps(LStarted.get()));
    EXPECT_EQ(w::closesocket(ASocket), 0);
    // Ten seconds is far more than a wake-up takes; running out of it is reported as a failure of
    // its own.
    EXPECT_EQ(LDone.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the waiter was not woken";
    return LDone.get();
}

//--- Start-up and modules -------------------------------------------------------------

TEST(WinsockStartup, CallsBeforeStartupFailWithNotInitialised) {
    // Needs a process in which no start-up is in force, which is why this test does not use the
    // fixture.
    EXPECT_EQ(w::socket(w::AF_INET, w::SOCK_STREAM, 0), w::INVALID_SOCKET);
    EXPECT_EQ(w::WSAGetLastError(), w::WSANOTINITIALISED);
    EXPECT_EQ(w::WSACleanup(), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSANOTINITIALISED);
    w::WSADATA LData;
    // WSAStartup returns its error directly instead of through the last error. The low byte is the
    // major version, so this asks for 1.0.
    EXPECT_EQ(w::WSAStartup(0x0001, &LData), w::WSAVERNOTSUPPORTED);
    // A request for 3.3 is not refused but answered with 2.2, the version the caller then has to
    // work with.
    ASSERT_EQ(w::WSAStartup(0x0303, &LData), 0);
    EXPECT_EQ(LData.wVersion, 0x0202);
    EXPECT_EQ(w::WSACleanup(), 0);
}

TEST(WinsockStartup, ModulesOfferTheirFunctionsByName) {
    // Upper case on purpose: module names are found regardless of case.
    w::HMODULE LWs2 = w::LoadLibrary("WS2_32.DLL");
    ASSERT_NE(LWs2, nullptr);
    // The lookup must give the very function that a direct call reaches, so both ways share one
    // behaviour.
    EXPECT_EQ(w::GetProcAddress(LWs2, "socket"), w::ExportOf(&w::socket));
    EXPECT_EQ(w::GetProcAddress(LWs2, "GetAddrInfoW"), w::ExportOf(&w::GetAddrInfoW));
    // Not offered: the caller's missing-function path runs.
    EXPECT_EQ(w::GetProcAddress(LWs2, "WSAAsyncSelect"), nullptr);
    w::FreeLibrary(LWs2);
    w::HMODULE LMswsock = w::LoadLibrary("mswsock.dll");
    ASSERT_NE(LMswsock, nullptr);
    EXPECT_EQ(w::GetProcAddress(LMswsock, "WSARecvEx"), w::ExportOf(&w::WSARecvEx));
    w::FreeLibrary(LMswsock);
    // For these two only loading is checked, not what they export.
    for (const char* LName : {"Normaliz.dll", "iphlpapi.dll"}) {
        w::HMODULE LModule = w::LoadLibrary(LName);
        EXPECT_NE(LModule, nullptr) << LName;
        if (LModule) w::FreeLibrary(LModule);
    }
}

//--- Connections on loopback ---------------------------------------------------------------

TEST_F(TWinsock, StreamRoundTripIPv4) {
    TPair LPair;
    MakePair(LPair);
    const char LText[] = "hello, server";
    // sizeof counts the final zero, so 14 bytes travel for 13 characters, and the receiver can
    // compare the buffer as a string.
    EXPECT_EQ(w::send(LPair.Client, LText, sizeof(LText), 0), static_cast<int>(sizeof(LText)));
    char LBuffer[64] = {};
    // The flag expression comes to 0, so this is a plain receive.
    EXPECT_EQ(w::recv(LPair.Server, LBuffer, sizeof(LBuffer), w::MSG_WAITALL & 0), static_cast<int>(sizeof(LText)));
    EXPECT_STREQ(LBuffer, LText);
    // An orderly close reads as 0 bytes.
    EXPECT_EQ(w::shutdown(LPair.Client, w::SD_SEND), 0);
    // The text has been read completely by now, so only the end of the stream is left.
    EXPECT_EQ(w::recv(LPair.Server, LBuffer, sizeof(LBuffer), 0), 0);
    // Sending after shutting down the sending side fails as on Windows.
    EXPECT_EQ(w::send(LPair.Client, LText, 1, 0), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAESHUTDOWN);
    w::SOCKADDR_STORAGE LPeer;
    int LPeerLen = sizeof(LPeer);
    EXPECT_EQ(w::getpeername(LPair.Client, reinterpret_cast<w::sockaddr*>(&LPeer), &LPeerLen), 0);
    // The size of an IPv4 address structure, although the buffer passed in was larger.
    EXPECT_EQ(LPeerLen, 16);
}

TEST_F(TWinsock, StreamRoundTripIPv6) {
    // Has to stand in the test body itself, or the skip would not end the test.
    REQUIRE_IPV6();
    TPair LPair;
    MakePair(LPair, w::AF_INET6);
    EXPECT_EQ(w::send(LPair.Server, "six", 3, 0), 3);
    // Three bytes are sent without a final zero; the cleared buffer supplies it for the string
    // comparison.
    char LBuffer[8] = {};
    EXPECT_EQ(w::recv(LPair.Client, LBuffer, sizeof(LBuffer), 0), 3);
    EXPECT_STREQ(LBuffer, "six");
}

TEST_F(TWinsock, PeerResetComesBackAsConnectionReset) {
    TPair LPair;
    MakePair(LPair);
    // Linger switched on with a time of 0 makes closesocket drop the connection with a reset
    // instead of closing it in order. Without it the client would read 0 bytes and no error.
    w::linger LAbort = {1, 0};
    ASSERT_EQ(w::setsockopt(LPair.Server, w::SOL_SOCKET, w::SO_LINGER, reinterpret_cast<const char*>(&LAbort), sizeof(LAbort)), 0);
    w::closesocket(LPair.Server);
    // Already closed, so the pair must not close it again.
    LPair.Server = w::INVALID_SOCKET;
    char LBuffer[8];
    EXPECT_EQ(w::recv(LPair.Client, LBuffer, sizeof(LBuffer), 0), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAECONNRESET);
}

TEST_F(TWinsock, SendingToAClosedPeerFailsWithoutSignal) {
    TPair LPair;
    MakePair(LPair);
    w::closesocket(LPair.Server);
    LPair.Server = w::INVALID_SOCKET;
    // The first writes may still be taken; then the reset arrives. A SIGPIPE
    // here would end the test program.
    char LBlock[4096] = {};
    int LResult = 0;
    // The loop ends at the first failure and after 1000 blocks, about 4 MB, at the latest. A send
    // that kept succeeding therefore fails the next assertion instead of running on.
    for (int I = 0; I < 1000 && LResult != w::SOCKET_ERROR; ++I) LResult = w::send(LPair.Client, LBlock, sizeof(LBlock), 0);
    ASSERT_EQ(LResult, w::SOCKET_ERROR);
    int LError = w::WSAGetLastError();
    // Which of the two codes arrives depends on when the reset is noticed, so both are accepted.
    EXPECT_TRUE(LError == w::WSAECONNRESET || LError == w::WSAECONNABORTED) << LError;
}

TEST_F(TWinsock, ConnectToAClosedPortIsRefused) {
    w::SOCKET LProbe = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    w::sockaddr_in LAddr = Loopback4();
    ASSERT_EQ(w::bind(LProbe, AsAddr(&LAddr), sizeof(LAddr)), 0);
    // Bound but not listening: refused, and nothing else takes the port
    // while the probe holds it.
    uint16_t LPort = LocalPort(LProbe);
    w::SOCKET LClient = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    // The address used for binding now becomes the target, with the port the probe really got.
    LAddr.sin_port = w::htons(LPort);
    EXPECT_EQ(w::connect(LClient, AsAddr(&LAddr), sizeof(LAddr)), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAECONNREFUSED);
    // Windows refuses the any address and port 0 as targets.
    w::sockaddr_in LAny = Loopback4(LPort);
    // Keeps the valid port and clears only the address, so the error can come from the any address
    // alone.
    LAny.sin_addr.S_un.S_addr = 0;
    EXPECT_EQ(w::connect(LClient, AsAddr(&LAny), sizeof(LAny)), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEADDRNOTAVAIL);
    w::closesocket(LClient);
    w::closesocket(LProbe);
}

TEST_F(TWinsock, NonBlockingConnectFailureIsReportedInTheExceptSet) {
    w::SOCKET LProbe = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    w::sockaddr_in LAddr = Loopback4();
    ASSERT_EQ(w::bind(LProbe, AsAddr(&LAddr), sizeof(LAddr)), 0);
    LAddr.sin_port = w::htons(LocalPort(LProbe));  // held, not listening: refused
    w::SOCKET LClient = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    // A nonzero value turns blocking off, so connect returns before its outcome is known.
    w::u_long LOn = 1;
    ASSERT_EQ(w::ioctlsocket(LClient, w::FIONBIO, &LOn), 0);
    int LResult = w::connect(LClient, AsAddr(&LAddr), sizeof(LAddr));
    if (LResult == w::SOCKET_ERROR && w::WSAGetLastError() == w::WSAEWOULDBLOCK) {
        // The Windows set is a count followed by handles, not a bit mask, so it can be written out
        // like this.
        w::fd_set LWrite = {1, {LClient}};
        w::fd_set LExcept = {1, {LClient}};
        w::timeval LTime = {5, 0};
        // The first argument is ignored by Windows Sockets. One ready entry is expected although
        // the socket is in two sets, because a failed connect shows up in only one of them.
        EXPECT_EQ(w::select(0, nullptr, &LWrite, &LExcept, &LTime), 1);
        // POSIX systems report a failed connect as writable. Here the socket must leave the write
        // set, or a caller would take the connection as made.
        EXPECT_EQ(LWrite.fd_count, 0u);
        EXPECT_EQ(w::__WSAFDIsSet(LClient, &LExcept), 1);
        int LError = 0;
        int LLen = sizeof(LError);
        // The except set only says that the connect failed; the reason is fetched from SO_ERROR
        // and must already be a Windows error code.
        EXPECT_EQ(w::getsockopt(LClient, w::SOL_SOCKET, w::SO_ERROR, reinterpret_cast<char*>(&LError), &LLen), 0);
        EXPECT_EQ(LError, w::WSAECONNREFUSED);
    } else {
        // Loopback may refuse at once.
        EXPECT_EQ(w::WSAGetLastError(), w::WSAECONNREFUSED);
    }
    w::closesocket(LClient);
    w::closesocket(LProbe);
}

TEST_F(TWinsock, IPv6SocketsAreIPv6OnlySoBothFamiliesShareAPort) {
    REQUIRE_IPV6();
    // The port the system picks for the IPv6 socket is free for IPv6 only:
    // an IPv4 socket elsewhere on the machine may hold it, so a few picks.
    constexpr int KTries = 20;
    bool LShared = false;
    for (int LTry = 0; LTry < KTries && !LShared; ++LTry) {
        w::SOCKET L6 = w::socket(w::AF_INET6, w::SOCK_STREAM, 0);
        w::sockaddr_in6 LAny6 = Loopback6();
        // Turns ::1 into the any address. An any-address socket is the one that could claim the
        // IPv4 port too, so only this makes the check meaningful.
        std::memset(&LAny6.sin6_addr, 0, sizeof(LAny6.sin6_addr));
        ASSERT_EQ(w::bind(L6, AsAddr(&LAny6), sizeof(LAny6)), 0);
        ASSERT_EQ(w::listen(L6, 5), 0);
        int LOnly = 0;
        int LLen = sizeof(LOnly);
        EXPECT_EQ(w::getsockopt(L6, w::IPPROTO_IPV6, w::IPV6_V6ONLY, reinterpret_cast<char*>(&LOnly), &LLen), 0);
        // No option was set before, so 1 is the state a new IPv6 socket starts in.
        EXPECT_EQ(LOnly, 1);
        w::SOCKET L4 = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
        w::sockaddr_in LAny4 = Loopback4(LocalPort(L6));
        // The IPv4 any address with the port the IPv6 socket already holds.
        LAny4.sin_addr.S_un.S_addr = 0;
        if (w::bind(L4, AsAddr(&LAny4), sizeof(LAny4)) == 0) {
            EXPECT_EQ(w::listen(L4, 5), 0);
            LShared = true;
        } else {
            // A port already held is the only accepted reason for another try; a different error
            // fails the test.
            EXPECT_EQ(w::WSAGetLastError(), w::WSAEADDRINUSE);
        }
        // Both are closed in each round, so the next one gets a new port and no socket is left for
        // the fixture to count.
        w::closesocket(L4);
        w::closesocket(L6);
    }
    EXPECT_TRUE(LShared) << "no IPv6 port of " << KTries << " was free for IPv4 too";
}

TEST_F(TWinsock, ListeningPortCanBeTakenAgainAtOnceButNotWhileInUse) {
    TPair LPair;
    MakePair(LPair);
    // Read while the listener is open, since its handle is gone when the port is bound again
    // below.
    uint16_t LPort = LocalPort(LPair.Listener);
    w::sockaddr_in LAddr = Loopback4(LPort);
    // In use: refused.
    w::SOCKET LSecond = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    // The listener still has the port, so reuse must not go so far that two sockets share it.
    EXPECT_EQ(w::bind(LSecond, AsAddr(&LAddr), sizeof(LAddr)), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEADDRINUSE);
    w::closesocket(LSecond);
    // The server closes first, so its side of the connection waits in
    // TIME_WAIT; a restarted server still gets the port.
    w::closesocket(LPair.Server);
    LPair.Server = w::INVALID_SOCKET;
    char LBuffer[4];
    // Reading 0 shows that the server's close has arrived. Only then does the client close, which
    // makes the server the side that closed first.
    EXPECT_EQ(w::recv(LPair.Client, LBuffer, sizeof(LBuffer), 0), 0);
    w::closesocket(LPair.Client);
    LPair.Client = w::INVALID_SOCKET;
    w::closesocket(LPair.Listener);
    LPair.Listener = w::INVALID_SOCKET;
    w::SOCKET LRestarted = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    // The socket sets no option first, so taking the port again must work by default.
    EXPECT_EQ(w::bind(LRestarted, AsAddr(&LAddr), sizeof(LAddr)), 0) << w::WSAGetLastError();
    EXPECT_EQ(w::listen(LRestarted, 5), 0);
    w::closesocket(LRestarted);
}

TEST_F(TWinsock, UnboundSocketsCannotListenOrBeNamed) {
    w::SOCKET LSocket = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    // Linux would pick a port and listen here, while Windows refuses an unbound socket.
    EXPECT_EQ(w::listen(LSocket, 5), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEINVAL);
    w::SOCKADDR_STORAGE LAddr;
    int LLen = sizeof(LAddr);
    // Linux would answer with an address of zeros; Windows reports that there is no name yet.
    EXPECT_EQ(w::getsockname(LSocket, reinterpret_cast<w::sockaddr*>(&LAddr), &LLen), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEINVAL);
    w::closesocket(LSocket);
    // A closed handle is no socket any more.
    EXPECT_EQ(w::closesocket(LSocket), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAENOTSOCK);
    EXPECT_EQ(w::send(LSocket, "x", 1, 0), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAENOTSOCK);
}

//--- Closing under a waiting thread --------------------------------------------------------

TEST_F(TWinsock, CloseWakesAThreadBlockedInRecv) {
    TPair LPair;
    MakePair(LPair);
    // Taken out of the pair, because the helper closes this socket and the pair must not do so
    // again.
    w::SOCKET LSocket = LPair.Client;
    LPair.Client = w::INVALID_SOCKET;
    auto [LResult, LError] = CloseUnderWaiter(LSocket, [&] {
        // No data is sent to the client, so only the close can end this receive.
        char LBuffer[16];
        return static_cast<int64_t>(w::recv(LSocket, LBuffer, sizeof(LBuffer), 0));
    });
    EXPECT_EQ(LResult, w::SOCKET_ERROR);
    EXPECT_EQ(LError, w::WSAEINTR);
}

TEST_F(TWinsock, CloseWakesAThreadBlockedInAccept) {
    w::SOCKET LListener = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    w::sockaddr_in LAddr = Loopback4();
    ASSERT_EQ(w::bind(LListener, AsAddr(&LAddr), sizeof(LAddr)), 0);
    ASSERT_EQ(w::listen(LListener, 5), 0);
    auto [LResult, LError] = CloseUnderWaiter(LListener, [&] {
        return static_cast<int64_t>(w::accept(LListener, nullptr, nullptr));
    });
    // The handle travelled through a signed 64-bit value and is turned back before it is compared.
    EXPECT_EQ(static_cast<w::SOCKET>(LResult), w::INVALID_SOCKET);
    EXPECT_EQ(LError, w::WSAEINTR);
}

TEST_F(TWinsock, CloseWakesAThreadBlockedInSelect) {
    TPair LPair;
    MakePair(LPair);
    w::SOCKET LSocket = LPair.Server;
    LPair.Server = w::INVALID_SOCKET;
    auto [LResult, LError] = CloseUnderWaiter(LSocket, [&] {
        w::fd_set LRead = {1, {LSocket}};
        // A null time means waiting without limit, so a return proves that the close ended the
        // wait.
        return static_cast<int64_t>(w::select(0, &LRead, nullptr, nullptr, nullptr));
    });
    EXPECT_EQ(LResult, w::SOCKET_ERROR);
    EXPECT_EQ(LError, w::WSAEINTR);
}

TEST_F(TWinsock, CloseWakesAThreadBlockedInConnect) {
    // A listener with a full queue leaves the next connect hanging.
    w::SOCKET LListener = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    w::sockaddr_in LAddr = Loopback4();
    ASSERT_EQ(w::bind(LListener, AsAddr(&LAddr), sizeof(LAddr)), 0);
    // The smallest queue, so that few connections are needed to fill it.
    ASSERT_EQ(w::listen(LListener, 0), 0);
    LAddr.sin_port = w::htons(LocalPort(LListener));
    std::vector<w::SOCKET> LFillers;
    w::SOCKET LClient = w::INVALID_SOCKET;
    // The number of connections a queue of 0 really takes depends on the system, so it is found by
    // trying, with at most 64.
    for (int I = 0; I < 64 && LClient == w::INVALID_SOCKET; ++I) {
        w::SOCKET LFiller = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
        w::u_long LOn = 1;
        // Non-blocking, because the filler that no longer fits would otherwise hang this thread in
        // connect.
        w::ioctlsocket(LFiller, w::FIONBIO, &LOn);
        w::connect(LFiller, AsAddr(&LAddr), sizeof(LAddr));
        w::fd_set LWrite = {1, {LFiller}};
        // 300 ms is ample for a loopback connection, so a filler that is still not writable is
        // taken as stuck. That filler ends the loop, so the full wait comes only once.
        w::timeval LTime = {0, 300000};
        LFillers.push_back(LFiller);
        // A filler that cannot complete shows the queue is full.
        if (w::select(0, nullptr, &LWrite, nullptr, &LTime) == 0) LClient = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    }
    // Without a full queue the connect below would succeed at once and nothing would be blocked.
    ASSERT_NE(LClient, w::INVALID_SOCKET) << "could not fill the listen queue";
    // LClient was left in blocking mode, so this connect waits in the kernel until the helper
    // closes the socket.
    auto [LResult, LError] = CloseUnderWaiter(LClient, [&] {
        return static_cast<int64_t>(w::connect(LClient, AsAddr(&LAddr), sizeof(LAddr)));
    });
    EXPECT_EQ(LResult, w::SOCKET_ERROR);
    EXPECT_EQ(LError, w::WSAEINTR);
    for (w::SOCKET LFiller : LFillers) w::closesocket(LFiller);
    w::closesocket(LListener);
}

TEST_F(TWinsock, ClosedHandleNumberIsNotReusedWhileACallStillUsesIt) {
    // A datagram socket needs no peer, which is enough to test the handle table.
    w::SOCKET LSocket = w::socket(w::AF_INET, w::SOCK_DGRAM, 0);
    std::vector<w::SOCKET> LNew;
    {
        // Holds the socket as a call in progress does.
        w::TSocketInUse LInCall(LSocket);
        ASSERT_TRUE(LInCall.Valid());
        // Closing succeeds at once although a call still holds the socket; only the number stays
        // reserved.
        EXPECT_EQ(w::closesocket(LSocket), 0);
        // Four new sockets give the number several chances to come back. If it did, the call in
        // progress would suddenly work on a stranger's socket.
        for (int I = 0; I < 4; ++I) {
            LNew.push_back(w::socket(w::AF_INET, w::SOCK_DGRAM, 0));
            EXPECT_NE(LNew.back(), LSocket);
        }
        // The holder can ask whether its socket was closed meanwhile, which tells it to give up.
        EXPECT_TRUE(LInCall.Closed());
    }
    for (w::SOCKET S : LNew) w::closesocket(S);
}

//--- Options and controls -------------------------------------------------------------------

TEST_F(TWinsock, KeepAliveMillisecondsBecomeWholeSecondsRoundedUp) {
    w::SOCKET LSocket = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    struct TCase {
        w::u_long Time, Interval;
        int Idle, Gap;
    };
    // 1500 ms becomes 2 s and 1 ms becomes 1 s, because rounding down would shorten the time or
    // lose it. An idle time of 0 also becomes 1 s, not 0.
    for (TCase LCase : {TCase{30000, 5000, 30, 5}, TCase{1500, 1, 2, 1}, TCase{0, 999, 1, 1}}) {
        w::tcp_keepalive LValues = {1, LCase.Time, LCase.Interval};
        w::DWORD LReturned = 0;
        // One structure sets three things at once: the switch, the idle time and the gap between
        // probes. They are read back one by one.
        ASSERT_EQ(w::WSAIoctl(LSocket, w::SIO_KEEPALIVE_VALS, &LValues, sizeof(LValues), nullptr, 0, &LReturned, nullptr, nullptr), 0);
        int LValue = 0, LLen = sizeof(LValue);
        EXPECT_EQ(w::getsockopt(LSocket, w::SOL_SOCKET, w::SO_KEEPALIVE, reinterpret_cast<char*>(&LValue), &LLen), 0);
        EXPECT_EQ(LValue, 1);
        EXPECT_EQ(w::getsockopt(LSocket, w::IPPROTO_TCP, w::TCP_KEEPALIVE, reinterpret_cast<char*>(&LValue), &LLen), 0);
        EXPECT_EQ(LValue, LCase.Idle) << LCase.Time;
        EXPECT_EQ(w::getsockopt(LSocket, w::IPPROTO_TCP, w::TCP_KEEPINTVL, reinterpret_cast<char*>(&LValue), &LLen), 0);
        EXPECT_EQ(LValue, LCase.Gap) << LCase.Interval;
    }
    w::tcp_keepalive LOff = {0, 0, 0};
    // Switching off needs no times, and the pointer for the returned length may be null.
    ASSERT_EQ(w::WSAIoctl(LSocket, w::SIO_KEEPALIVE_VALS, &LOff, sizeof(LOff), nullptr, 0, nullptr, nullptr, nullptr), 0);
    // Starts at 1, so a 0 afterwards was really written by the call.
    int LValue = 1, LLen = sizeof(LValue);
    EXPECT_EQ(w::getsockopt(LSocket, w::SOL_SOCKET, w::SO_KEEPALIVE, reinterpret_cast<char*>(&LValue), &LLen), 0);
    EXPECT_EQ(LValue, 0);
    w::closesocket(LSocket);
}

TEST_F(TWinsock, OptionsUseTheWindowsLayouts) {
    w::SOCKET LSocket = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    // The Windows structure has two 16-bit fields, so it takes 4 bytes, and both values must come
    // back unchanged.
    w::linger LLinger = {1, 4464};
    ASSERT_EQ(w::setsockopt(LSocket, w::SOL_SOCKET, w::SO_LINGER, reinterpret_cast<const char*>(&LLinger), sizeof(LLinger)), 0);
    w::linger LBack = {0, 0};
    int LLen = sizeof(LBack);
    ASSERT_EQ(w::getsockopt(LSocket, w::SOL_SOCKET, w::SO_LINGER, reinterpret_cast<char*>(&LBack), &LLen), 0);
    EXPECT_EQ(LLen, 4);
    EXPECT_EQ(LBack.l_onoff, 1);
    EXPECT_EQ(LBack.l_linger, 4464);
    // A one-byte BOOL is taken, as Windows takes it.
    char LOn = 1;
    EXPECT_EQ(w::setsockopt(LSocket, w::IPPROTO_TCP, w::TCP_NODELAY, &LOn, 1), 0);
    int LValue = 0;
    LLen = sizeof(LValue);
    EXPECT_EQ(w::getsockopt(LSocket, w::IPPROTO_TCP, w::TCP_NODELAY, reinterpret_cast<char*>(&LValue), &LLen), 0);
    // Compared with zero and not with 1, since a switch only has to read back as true.
    EXPECT_NE(LValue, 0);
    EXPECT_EQ(w::getsockopt(LSocket, w::SOL_SOCKET, w::SO_TYPE, reinterpret_cast<char*>(&LValue), &LLen), 0);
    EXPECT_EQ(LValue, w::SOCK_STREAM);
    // Windows takes the time-out as a 32-bit count of milliseconds, where POSIX uses a timeval.
    // Setting 1500 and reading 1500 shows that the conversion loses nothing in either direction.
    w::DWORD LTimeout = 1500;
    EXPECT_EQ(w::setsockopt(LSocket, w::SOL_SOCKET, w::SO_RCVTIMEO, reinterpret_cast<const char*>(&LTimeout), 4), 0);
    EXPECT_EQ(w::getsockopt(LSocket, w::SOL_SOCKET, w::SO_RCVTIMEO, reinterpret_cast<char*>(&LValue), &LLen), 0);
    EXPECT_EQ(LValue, 1500);
    // An option number without a counterpart has to be refused, not silently accepted.
    EXPECT_EQ(w::setsockopt(LSocket, w::SOL_SOCKET, 0x7777, reinterpret_cast<const char*>(&LValue), 4), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAENOPROTOOPT);
    w::closesocket(LSocket);
}

TEST_F(TWinsock, BlockingReceiveTimeOutIsReportedAsTimedOut) {
    TPair LPair;
    MakePair(LPair);
    // 100 ms keeps the test short; the pair stays silent, so the receive has to run into the
    // limit.
    w::DWORD LTimeout = 100;
    ASSERT_EQ(w::setsockopt(LPair.Client, w::SOL_SOCKET, w::SO_RCVTIMEO, reinterpret_cast<const char*>(&LTimeout), 4), 0);
    char LBuffer[4];
    EXPECT_EQ(w::recv(LPair.Client, LBuffer, sizeof(LBuffer), 0), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAETIMEDOUT);
    w::u_long LOn = 1;
    ASSERT_EQ(w::ioctlsocket(LPair.Client, w::FIONBIO, &LOn), 0);
    EXPECT_EQ(w::recv(LPair.Client, LBuffer, sizeof(LBuffer), 0), w::SOCKET_ERROR);
    // Linux reports a time-out and an empty non-blocking socket with the same error. Windows has
    // two, so the mode of the socket must decide which one is given.
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEWOULDBLOCK);
}

TEST_F(TWinsock, SelectWaitsForDataAndTimesOut) {
    TPair LPair;
    MakePair(LPair);
    w::fd_set LRead = {1, {LPair.Server}};
    // 150 ms, written as microseconds in the second field.
    w::timeval LTime = {0, 150000};
    auto LStart = std::chrono::steady_clock::now();
    EXPECT_EQ(w::select(0, &LRead, nullptr, nullptr, &LTime), 0);
    // The limit is 10 ms below the requested time, to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, std::chrono::milliseconds(140));
    // A time-out empties the sets, so they must be filled again before the next call.
    EXPECT_EQ(LRead.fd_count, 0u);
    ASSERT_EQ(w::send(LPair.Client, "abc", 3, 0), 3);
    // Only the server has data waiting; the client is in the set to show that it gets removed.
    LRead = {2, {LPair.Server, LPair.Client}};
    w::fd_set LWrite = {1, {LPair.Client}};
    LTime = {5, 0};
    // The result counts entries over all sets: the server as readable and the client as writable
    // make 2.
    EXPECT_EQ(w::select(0, &LRead, &LWrite, nullptr, &LTime), 2);
    EXPECT_EQ(LRead.fd_count, 1u);
    EXPECT_EQ(w::__WSAFDIsSet(LPair.Server, &LRead), 1);
    EXPECT_EQ(w::__WSAFDIsSet(LPair.Client, &LWrite), 1);
    w::u_long LPending = 0;
    EXPECT_EQ(w::ioctlsocket(LPair.Server, w::FIONREAD, &LPending), 0);
    // The three bytes sent are still there, since select only looks and does not read.
    EXPECT_EQ(LPending, 3u);
    // Nothing to wait on, or a handle that is no socket.
    EXPECT_EQ(w::select(0, nullptr, nullptr, nullptr, &LTime), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEINVAL);
    // A number that was not handed out as a socket. One such entry fails the whole call instead of
    // being left out.
    w::fd_set LBad = {1, {w::SOCKET(987654)}};
    EXPECT_EQ(w::select(0, &LBad, nullptr, nullptr, &LTime), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAENOTSOCK);
}

TEST_F(TWinsock, PollReportsReadinessAndUnknownSockets) {
    TPair LPair;
    MakePair(LPair);
    ASSERT_EQ(w::send(LPair.Client, "x", 1, 0), 1);
    // The second entry is no socket. Unlike select, poll does not fail for it but marks that
    // entry.
    w::WSAPOLLFD LFds[2] = {{LPair.Server, w::POLLRDNORM, 0}, {w::SOCKET(987654), w::POLLRDNORM, 0}};
    // The unknown socket counts as an entry with a result, so 2 comes back and the 5 second limit
    // is not used up.
    EXPECT_EQ(w::WSAPoll(LFds, 2, 5000), 2);
    EXPECT_EQ(LFds[0].revents, w::POLLRDNORM);
    EXPECT_EQ(LFds[1].revents, w::POLLNVAL);
}

TEST_F(TWinsock, ExtensionFunctionsComeThroughIoctl) {
    w::SOCKET LSocket = w::socket(w::AF_INET, w::SOCK_STREAM, 0);
    void* LFunction = nullptr;
    w::DWORD LReturned = 0;
    w::GUID LId = w::WSAID_WSAPOLL;
    // The identifier goes in and the function's address comes out through the same call, so the
    // output size is that of a pointer.
    ASSERT_EQ(w::WSAIoctl(LSocket, w::SIO_GET_EXTENSION_FUNCTION_POINTER, &LId, sizeof(LId), &LFunction,
                          sizeof(LFunction), &LReturned, nullptr, nullptr), 0);
    EXPECT_EQ(LFunction, reinterpret_cast<void*>(&w::WSAPoll));
    LId = w::WSAID_ACCEPTEX;
    ASSERT_EQ(w::WSAIoctl(LSocket, w::SIO_GET_EXTENSION_FUNCTION_POINTER, &LId, sizeof(LId), &LFunction,
                          sizeof(LFunction), &LReturned, nullptr, nullptr), 0);
    EXPECT_EQ(LFunction, reinterpret_cast<void*>(&w::AcceptEx));
    // Overlapped functions other than those of completion ports are not offered.
    LId = w::WSAID_CONNECTEX;
    // A caller that is refused here has to manage without the function, so the failure must be a
    // clean error and not a null pointer with success.
    EXPECT_EQ(w::WSAIoctl(LSocket, w::SIO_GET_EXTENSION_FUNCTION_POINTER, &LId, sizeof(LId), &LFunction,
                          sizeof(LFunction), &LReturned, nullptr, nullptr), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEINVAL);
    w::closesocket(LSocket);
    // No socket: the provider's error.
    LId = w::WSAID_WSAPOLL;
    // The identifier is one that was accepted before, so only the closed socket can cause this
    // error.
    EXPECT_EQ(w::WSAIoctl(LSocket, w::SIO_GET_EXTENSION_FUNCTION_POINTER, &LId, sizeof(LId), &LFunction,
                          sizeof(LFunction), &LReturned, nullptr, nullptr), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAENOTSOCK);
}

TEST_F(TWinsock, RoutingInterfaceQueryNamesTheLocalSource) {
    w::SOCKET LSocket = w::socket(w::AF_INET, w::SOCK_DGRAM, 0);
    w::sockaddr_in LTarget = Loopback4(7);
    w::SOCKADDR_STORAGE LOut;
    w::DWORD LReturned = 0;
    ASSERT_EQ(w::WSAIoctl(LSocket, w::SIO_ROUTING_INTERFACE_QUERY, &LTarget, sizeof(LTarget), &LOut, sizeof(LOut),
                          &LReturned, nullptr, nullptr), 0);
    w::sockaddr_in LSource;
    std::memcpy(&LSource, &LOut, sizeof(LSource));
    // The length written is that of an IPv4 address, not of the storage offered.
    EXPECT_EQ(LReturned, 16u);
    EXPECT_EQ(LSource.sin_family, w::AF_INET);
    EXPECT_EQ(w::ntohl(LSource.sin_addr.S_un.S_addr), 0x7F000001u);
    w::closesocket(LSocket);
}

TEST_F(TWinsock, ProtocolsListBothFamiliesWhenPresent) {
    w::DWORD LLength = 0;
    // A call without a buffer fails on purpose and stores the needed size in LLength, which the
    // second call relies on.
    EXPECT_EQ(w::WSAEnumProtocolsW(nullptr, nullptr, &LLength), w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAENOBUFS);
    std::vector<char> LBuffer(LLength);
    int LCount = w::WSAEnumProtocolsW(nullptr, reinterpret_cast<w::WSAPROTOCOL_INFOW*>(LBuffer.data()), &LLength);
    ASSERT_GE(LCount, 2);
    auto* LInfos = reinterpret_cast<w::WSAPROTOCOL_INFOW*>(LBuffer.data());
    bool LHas4 = false, LHas6 = false;
    for (int I = 0; I < LCount; ++I) {
        LHas4 |= LInfos[I].iAddressFamily == w::AF_INET;
        LHas6 |= LInfos[I].iAddressFamily == w::AF_INET6;
    }
    EXPECT_TRUE(LHas4);
    std::string LReason;
    // HaveIPv6 also says no when the sockets exist but ::1 is missing. The list still has to name
    // the family then, and the word "loopback" in the reason marks that case. HaveIPv6 must run
    // first, because it fills LReason.
    EXPECT_EQ(LHas6, HaveIPv6(LReason) || LReason.find("loopback") != std::string::npos);
}

//--- Datagrams and messages ------------------------------------------------------------------

TEST_F(TWinsock, DatagramsWithPacketInformation) {
    w::SOCKET LReceiver = w::socket(w::AF_INET, w::SOCK_DGRAM, w::IPPROTO_UDP);
    w::sockaddr_in LAddr = Loopback4();
    ASSERT_EQ(w::bind(LReceiver, AsAddr(&LAddr), sizeof(LAddr)), 0);
    LAddr.sin_port = w::htons(LocalPort(LReceiver));
    int LOn = 1;
    // Both kinds of extra data have to be switched on at the receiver, or the control buffer would
    // come back without them.
    ASSERT_EQ(w::setsockopt(LReceiver, w::IPPROTO_IP, w::IP_PKTINFO, reinterpret_cast<const char*>(&LOn), 4), 0);
    ASSERT_EQ(w::setsockopt(LReceiver, w::IPPROTO_IP, w::IP_HOPLIMIT, reinterpret_cast<const char*>(&LOn), 4), 0);
    w::SOCKET LSender = w::socket(w::AF_INET, w::SOCK_DGRAM, w::IPPROTO_UDP);
    // An unusual value, so that finding 33 at the receiver shows it came from this sender and not
    // from a default.
    int LTtl = 33;
    ASSERT_EQ(w::setsockopt(LSender, w::IPPROTO_IP, w::IP_TTL, reinterpret_cast<const char*>(&LTtl), 4), 0);
    ASSERT_EQ(w::sendto(LSender, "datagram", 8, 0, AsAddr(&LAddr), sizeof(LAddr)), 8);

    // Cleared, because the datagram brings 8 characters and no final zero.
    char LData[32] = {};
    char LControl[64];
    w::SOCKADDR_STORAGE LFrom;
    w::WSABUF LBuffer = {sizeof(LData), LData};
    // The inner pair describes the control buffer. Its length goes in as 64 and comes back as the
    // bytes used, which is the limit of the loop below.
    w::WSAMSG LMsg = {reinterpret_cast<w::sockaddr*>(&LFrom), sizeof(LFrom), &LBuffer, 1, {sizeof(LControl), LControl}, 0};
    w::DWORD LReceived = 0;
    ASSERT_EQ(w::WSARecvMsg(LReceiver, &LMsg, &LReceived, nullptr, nullptr), 0) << w::WSAGetLastError();
    EXPECT_EQ(LReceived, 8u);
    EXPECT_STREQ(LData, "datagram");
    EXPECT_EQ(LMsg.namelen, 16);
    // Windows control messages: 12-byte headers, data right after them.
    bool LSawInfo = false, LSawHops = false;
    // The headers may follow in either order, so each is recognised by its type. The loop goes on
    // only while a whole 12-byte header still fits.
    for (size_t LOffset = 0; LOffset + 12 <= LMsg.Control.len;) {
        w::WSACMSGHDR LHeader;
        // Copied out, because a position in a character array need not be aligned for the
        // structure.
        std::memcpy(&LHeader, LControl + LOffset, 12);
        if (LHeader.cmsg_type == w::IP_PKTINFO) {
            w::IN_PKTINFO LInfo;
            std::memcpy(&LInfo, LControl + LOffset + 12, sizeof(LInfo));
            EXPECT_EQ(w::ntohl(LInfo.ipi_addr.S_un.S_addr), 0x7F000001u);
            EXPECT_NE(LInfo.ipi_ifindex, 0u);
            LSawInfo = true;
        } else if (LHeader.cmsg_type == w::IP_HOPLIMIT) {
            EXPECT_EQ(static_cast<uint8_t>(LControl[LOffset + 12]), 33);
            LSawHops = true;
        }
        // A length below the header size, above all 0, would keep the offset from moving on and
        // the loop from ending.
        ASSERT_GE(LHeader.cmsg_len, 12u);
        LOffset += LHeader.cmsg_len;
    }
    EXPECT_TRUE(LSawInfo);
    EXPECT_TRUE(LSawHops);

    // A datagram longer than the buffer: the start is kept and the rest is
    // reported as lost.
    ASSERT_EQ(w::sendto(LSender, "0123456789", 10, 0, AsAddr(&LAddr), sizeof(LAddr)), 10);
    char LSmall[4];
    int LFromLen = sizeof(LFrom);
    EXPECT_EQ(w::recvfrom(LReceiver, LSmall, sizeof(LSmall), 0, reinterpret_cast<w::sockaddr*>(&LFrom), &LFromLen),
              w::SOCKET_ERROR);
    EXPECT_EQ(w::WSAGetLastError(), w::WSAEMSGSIZE);
    // The call counts as failed, yet the buffer is filled: of the ten characters the first four
    // arrive, and the other six are gone.
    EXPECT_EQ(std::string(LSmall, 4), "0123");
    w::closesocket(LSender);
    w::closesocket(LReceiver);
}

TEST_F(TWinsock, TransmitFileSendsTheWholeFile) {
    std::string LPath = ::testing::TempDir() + "transmit_file_test.bin";
    std::string LContent;
    // 200000 bytes need at least 25 reads of 8192, so the file cannot pass in one piece. The
    // repeating alphabet makes lost or swapped parts visible.
    for (int I = 0; I < 200000; ++I) LContent.push_back(static_cast<char>('a' + I % 26));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is opened below.
    std::ofstream(LPath, std::ios::binary) << LContent;
    TPair LPair;
    MakePair(LPair);
    qzv::UTF16String LWidePath = qzv::Utf8ToUtf16(LPath);
    w::HANDLE LFile = w::CreateFileW(LWidePath.c_str(), w::GENERIC_READ, w::FILE_SHARE_READ, nullptr, w::OPEN_EXISTING,
                                     w::FILE_FLAG_SEQUENTIAL_SCAN | w::FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(LFile, w::INVALID_HANDLE_VALUE);
    std::string LReceived;
    // The reader must run at the same time, since the sender would block for good once the socket
    // buffers are full and nobody reads.
    std::thread LReader([&] {
        char LBuffer[8192];
        for (int LRound = 0; LRound < 100000; ++LRound) {
            int LCount = w::recv(LPair.Server, LBuffer, sizeof(LBuffer), 0);
            // Ends on the orderly close as well as on an error; missing bytes then show in the
            // comparison.
            if (LCount <= 0) break;
            LReceived.append(LBuffer, static_cast<size_t>(LCount));
        }
    });
    // The two zeros ask for the whole file and the default block size. The function returns a
    // BOOL, so success is 1 and not 0.
    EXPECT_EQ(w::TransmitFile(LPair.Client, LFile, 0, 0, nullptr, nullptr, 0), 1);
    // Tells the reader that nothing more comes. Without it the last receive would keep waiting and
    // join would not return.
    w::shutdown(LPair.Client, w::SD_SEND);
    // LReceived is shared without a lock, so it may be read only after the thread has ended.
    LReader.join();
    w::CloseHandle(LFile);
    std::remove(LPath.c_str());
    EXPECT_EQ(LReceived.size(), LContent.size());
    // Compared as a truth value, so a failure does not print both texts of 200000 characters.
    EXPECT_TRUE(LReceived == LContent);
}

//--- Text and byte order -------------------------------------------------------------------------

TEST(WinsockText, AddressTextAndByteOrder) {
    // The expected values hold on a little-endian machine, where network order means swapped
    // bytes.
    EXPECT_EQ(w::htons(0x1234), 0x3412);
    EXPECT_EQ(w::ntohl(0x12345678u), 0x78563412u);
    struct TCase {
        const char* Text;
        w::u_long Expected;  // network order
    };
    for (TCase LCase : {TCase{"127.0.0.1", 0x0100007Fu}, TCase{"10.1", 0x0100000Au}, TCase{"0x7f.1", 0x0100007Fu},
                        TCase{"", w::INADDR_NONE}, TCase{"1.2.3.256", w::INADDR_NONE}, TCase{"host", w::INADDR_NONE}})
        EXPECT_EQ(w::inet_addr(LCase.Text), LCase.Expected) << LCase.Text;
    w::in_addr LAddr;
    // The lowest byte is the first part: 0xC0, 0xA8, 0x01 and 0x02 are 192, 168, 1 and 2.
    LAddr.S_un.S_addr = 0x0201A8C0u;
    EXPECT_STREQ(w::inet_ntoa(LAddr), "192.168.1.2");
    qzv::UTF16String LText = qzv::Utf8ToUtf16("2001:db8::1");
    w::in6_addr LAddr6;
    EXPECT_EQ(w::InetPtonW(w::AF_INET6, LText.c_str(), &LAddr6), 1);
    EXPECT_EQ(LAddr6.u.Byte[0], 0x20);
    EXPECT_EQ(LAddr6.u.Byte[15], 1);
    w::WCHAR LBack[64];
    ASSERT_NE(w::InetNtopW(w::AF_INET6, &LAddr6, LBack, 64), nullptr);
    // The text comes back in the short form, with the run of zeros written as "::" again.
    EXPECT_EQ(qzv::Utf16ToUtf8(LBack, std::char_traits<char16_t>::length(LBack)), "2001:db8::1");
    qzv::UTF16String LBad = qzv::Utf8ToUtf16("1.2.3");
    // InetPtonW wants all four parts, unlike inet_addr, which takes "10.1". Text it cannot read
    // gives 0, not the -1 of a failed call.
    EXPECT_EQ(w::InetPtonW(w::AF_INET, LBad.c_str(), &LAddr), 0);
}

}  // namespace
