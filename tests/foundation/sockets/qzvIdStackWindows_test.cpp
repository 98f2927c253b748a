// The Windows socket stack against real sockets on loopback, its socket
// list, the whole-file send, start-up failures and the local addresses.
#include "foundation/sockets/qzvIdStackWindows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/sockets/qzvIdIDN.h"
#include "support/BlockedThread.h"
#include "support/ChildProcess.h"

namespace {

using namespace qzv;

// Gives each test one use of the stack and keeps a list of the sockets it opened. Teardown closes
// what is left and undoes the process-wide overrides, so a test may stop at a failed assertion
// without upsetting the next one.
class TStackWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TIdStack::IncUsage();
        // The first use creates the stack object, so the cast has to come after IncUsage. If the
        // assertion fails, the test body is skipped but TearDown still runs, and it does not touch
        // FStack.
        FStack = dynamic_cast<TIdStackWindows*>(GStack());
        ASSERT_NE(FStack, nullptr);
    }
    void TearDown() override {
        win::SetInterfaceProvider(nullptr);
        win::ResetReportedWindowsVersion();
        ResetIpHlpApiBindings();
        // Sockets are closed before the use is given back, because the last DecUsage destroys the
        // stack.
        for (TIdStackSocketHandle S : FSockets) closesocket(S);
        TIdStack::DecUsage();
    }

    TIdStackSocketHandle Track(TIdStackSocketHandle ASocket) {
        FSockets.push_back(ASocket);
        return ASocket;
    }
    // Closes a tracked socket now.
    void CloseNow(TIdStackSocketHandle ASocket) {
        // The handle leaves the list before it is closed, so TearDown cannot close it a second
        // time, when the system may already have given the same number to another socket.
        FSockets.erase(std::remove(FSockets.begin(), FSockets.end(), ASocket), FSockets.end());
        FStack->Disconnect(ASocket);
    }

    // The three sockets of one connection, with the peer address as Accept reported it. The
    // handles are tracked by the fixture, so copies of this struct own nothing.
    struct TPair {
        TIdStackSocketHandle Listener, Client, Server;
        String PeerIP;
        uint16_t PeerPort;
        TIdIPVersion PeerVersion;
    };
    // Builds a whole loopback connection on one thread. The listener binds to port 0 and the port
    // the system chose is read back with GetSocketName, so parallel runs do not collide.
    TPair Connected(TIdIPVersion AVersion) {
        TPair LPair;
        String LLoopback = AVersion == Id_IPv4 ? "127.0.0.1" : "::1";
        LPair.Listener = Track(FStack->NewSocketHandle(win::SOCK_STREAM, 0, AVersion));
        FStack->Bind(LPair.Listener, LLoopback, 0, AVersion);
        FStack->Listen(LPair.Listener, 5);
        String LIP;
        uint16_t LPort = 0;
        TIdIPVersion LVersion;
        FStack->GetSocketName(LPair.Listener, LIP, LPort, LVersion);
        EXPECT_EQ(LVersion, AVersion);
        EXPECT_NE(LPort, 0);
        LPair.Client = Track(FStack->NewSocketHandle(win::SOCK_STREAM, 0, AVersion));
        // This blocking connect returns before Accept is called, since the system completes the
        // connection in the listen queue. Listen must therefore come first.
        FStack->Connect(LPair.Client, LLoopback, LPort, AVersion);
        LPair.Server = Track(FStack->Accept(LPair.Listener, LPair.PeerIP, LPair.PeerPort, LPair.PeerVersion));
        return LPair;
    }

    TIdStackWindows* FStack = nullptr;
    std::vector<TIdStackSocketHandle> FSockets;
};

// Protocol support alone is not enough, as a machine can know IPv6 and still have no ::1 address.
// The second step tries a real bind. VReason is written only when the result is false, and the
// probe socket is closed on both ways out.
bool MachineHasIPv6(TIdStack& AStack, String& VReason) {
    if (!AStack.SupportsIPv6()) {
        VReason = "no IPv6 protocol on this machine";
        return false;
    }
    TIdStackSocketHandle LSocket = AStack.NewSocketHandle(win::SOCK_STREAM, 0, Id_IPv6);
    try {
        AStack.Bind(LSocket, "::1", 0, Id_IPv6);
    } catch (const EIdSocketError& E) {
        VReason = "no IPv6 loopback address: " + E.Message();
        closesocket(LSocket);
        return false;
    }
    closesocket(LSocket);
    return true;
}

//--- Start-up ---------------------------------------------------------------------------

TEST(StackWindowsStartup, FailedLoadRaisesAndTheNextCreationRetries) {
    {
        // The library is hidden only as long as this table lives. The inner block ends its life
        // before the second attempt.
        win::TFakeModuleTable LTable;
        LTable.HideModule(WINSOCK2_DLL);
        try {
            TIdStack::IncUsage();
            ADD_FAILURE() << "no exception";
        } catch (const EIdStackInitializationFailed& E) {
            // The message joins a fixed text and the system's own text for the load error; the
            // stub's exception travels along as the inner one.
            EXPECT_EQ(E.Message(), "Error on loading Winsock2 library (WS2_32.DLL): " +
                                       win::SysErrorMessage(win::ERROR_MOD_NOT_FOUND));
            ASSERT_TRUE(E.InnerException());
            EXPECT_THROW(std::rethrow_exception(E.InnerException()), EIdWinsockStubError);
        }
        // The failed call takes its count back and leaves no stack behind, so no DecUsage may
        // follow it.
        EXPECT_FALSE(WinsockStarted());
        EXPECT_EQ(GStackUsageCount, 0u);
        EXPECT_EQ(GStack(), nullptr);
    }
    // The failure is not remembered: with the library visible again, the next use starts Winsock
    // normally.
    TIdStack::IncUsage();
    EXPECT_TRUE(WinsockStarted());
    TIdStack::DecUsage();
}

TEST(StackWindowsStartup, LibrariesLoadOnceForTheProcess) {
    TIdStack::IncUsage();
    EXPECT_EQ(win::StandInUseCount(WINSOCK2_DLL), 1);
    EXPECT_EQ(win::StandInUseCount(IPHLPAPI_DLL), 1);
    EXPECT_EQ(win::StandInUseCount(NORMALIZ_DLL), 1);
    TIdStack::DecUsage();
    // The last use destroys the stack object while the libraries stay loaded, which is why the
    // counts below are still 1 and not 2.
    EXPECT_EQ(GStack(), nullptr);
    TIdStack::IncUsage();  // a second stack loads nothing again
    EXPECT_EQ(win::StandInUseCount(WINSOCK2_DLL), 1);
    EXPECT_EQ(win::StandInUseCount(IPHLPAPI_DLL), 1);
    TIdStack::DecUsage();
    // Both hooks are still set although no stack exists at this point, so they do not depend on a
    // living stack object.
    EXPECT_NE(GServeFileHook.load(), nullptr);
    EXPECT_TRUE(GSocketListImplementationClass.Create);
}

//--- Connections -----------------------------------------------------------------------

TEST_F(TStackWindowsTest, RoundTripIPv4) {
    TPair LPair = Connected(Id_IPv4);
    EXPECT_EQ(LPair.PeerIP, "127.0.0.1");
    EXPECT_EQ(LPair.PeerVersion, Id_IPv4);
    TIdBytes LOut = {'p', 'i', 'n', 'g', '!'};
    // Offset 1 and length 3 pick "ing" out of "ping!". The result is the count sent, not the size
    // of the buffer.
    EXPECT_EQ(FStack->Send(LPair.Client, LOut, 1, 3), 3);
    TIdBytes LIn(16);
    EXPECT_EQ(FStack->Receive(LPair.Server, LIn), 3);
    EXPECT_EQ(TIdBytes(LIn.begin(), LIn.begin() + 3), (TIdBytes{'i', 'n', 'g'}));
    String LIP;
    uint16_t LPort;
    FStack->GetPeerName(LPair.Client, LIP, LPort);
    EXPECT_EQ(LIP, "127.0.0.1");
    FStack->GetPeerName(LPair.Server, LIP, LPort);
    // Seen from the server, the peer is the client, so this port must match the one Accept
    // reported.
    EXPECT_EQ(LPort, LPair.PeerPort);
    // The client shuts its sending side: the server reads the end.
    FStack->ShutdownSocket(LPair.Client, win::SD_SEND);
    // 0 is the orderly end of the stream and raises nothing.
    EXPECT_EQ(FStack->Receive(LPair.Server, LIn), 0);
    CloseNow(LPair.Server);
    CloseNow(LPair.Client);
}

TEST_F(TStackWindowsTest, RoundTripIPv6) {
    String LReason;
    if (!MachineHasIPv6(*FStack, LReason)) GTEST_SKIP() << "IPv6 MISSING: " << LReason;
    TPair LPair = Connected(Id_IPv6);
    // IPv6 addresses come back with all eight groups written out, so "::1" never appears in this
    // direction.
    EXPECT_EQ(LPair.PeerIP, "0:0:0:0:0:0:0:1");
    EXPECT_EQ(LPair.PeerVersion, Id_IPv6);
    TIdBytes LOut = {1, 2, 3};
    EXPECT_EQ(FStack->Send(LPair.Server, LOut), 3);
    TIdBytes LIn(3);
    EXPECT_EQ(FStack->Receive(LPair.Client, LIn), 3);
    EXPECT_EQ(LIn, LOut);
}

TEST_F(TStackWindowsTest, PeerResetAndCloseComeBackAsTheirCodes) {
    TPair LPair = Connected(Id_IPv4);
    // A socket set to linger 0 resets its connection when closed.
    FStack->SetLingerState(LPair.Server, 0);
    CloseNow(LPair.Server);
    TIdBytes LIn(8);
    // ReceiveRaw hands over the plain result, and CheckForSocketError returns the listed codes as
    // values instead of raising them. 10054 is Winsock's connection reset.
    int32_t LResult = FStack->CheckForSocketError(
        FStack->ReceiveRaw(LPair.Client, LIn.data(), static_cast<int32_t>(LIn.size()), 0), {10053, 10054, 10058});
    EXPECT_EQ(LResult, 10054);
    try {
        // The reset has already been reported once, so it is open which of these calls fails next:
        // the receive may simply see the end and only a later send raise. Any of the three may do
        // so, with any of the three codes.
        FStack->Receive(LPair.Client, LIn);
        FStack->Send(LPair.Client, LIn);
        FStack->Send(LPair.Client, LIn);
        ADD_FAILURE() << "no error after the reset";
    } catch (const EIdSocketError& E) {
        EXPECT_TRUE(E.LastError() == 10054 || E.LastError() == 10053 || E.LastError() == 10058) << E.LastError();
    }
}

TEST_F(TStackWindowsTest, LingerBelongsToItsSocket) {
    TPair LFirst = Connected(Id_IPv4);
    TPair LSecond = Connected(Id_IPv4);
    FStack->SetLingerState(LFirst.Server, 0);
    // The other socket never had a value: it closes gracefully, its unsent
    // data arrive and then the end.
    TIdBytes LData = {'b', 'y', 'e'};
    // If the linger value of the first socket applied here too, the close could throw these three
    // bytes away and the client would get a reset instead of 3 and then 0.
    FStack->Send(LSecond.Server, LData);
    CloseNow(LSecond.Server);
    TIdBytes LIn(8);
    EXPECT_EQ(FStack->Receive(LSecond.Client, LIn), 3);
    EXPECT_EQ(FStack->Receive(LSecond.Client, LIn), 0);
    // Setting -1 goes back to the graceful close.
    FStack->SetLingerState(LFirst.Server, -1);
    CloseNow(LFirst.Server);
    // A 0 here shows that -1 replaced the earlier linger 0; otherwise this receive would raise the
    // reset.
    EXPECT_EQ(FStack->Receive(LFirst.Client, LIn), 0);
    // 70000 keeps its low 16 bits.
    TIdStackSocketHandle LSocket = Track(FStack->NewSocketHandle(win::SOCK_STREAM, 0));
    FStack->SetLingerState(LSocket, 70000);
    win::linger LLinger = {0, 0};
    int32_t LLength = sizeof(LLinger);
    FStack->GetSocketOption(LSocket, win::SOL_SOCKET, win::SO_LINGER, &LLinger, LLength);
    EXPECT_EQ(LLinger.l_onoff, 1);
    // l_linger is a 16-bit field: 70000 - 65536 = 4464.
    EXPECT_EQ(LLinger.l_linger, 4464);
}

TEST_F(TStackWindowsTest, CloseFromAnotherThreadWakesAReceive) {
    TPair LPair = Connected(Id_IPv4);
    TIdStackSocketHandle LSocket = LPair.Client;
    std::promise<int64_t> LKernelId;
    auto LId = LKernelId.get_future();
    // The thread reports its kernel id before it blocks, so the main thread can watch it. LDone is
    // declared after everything the lambda captures by reference; its destructor waits for the
    // thread, so those variables outlive it.
    auto LDone = std::async(std::launch::async, [&]() -> int32_t {
        LKernelId.set_value(test::CurrentThreadKernelId());
        TIdBytes LIn(16);
        try {
            FStack->Receive(LSocket, LIn);
        } catch (const EIdSocketError& E) {
            return E.LastError();
        }
        return 0;
    });
    // The close must come while the thread is already asleep inside Receive. An earlier close
    // would let Receive start on a dead handle, which is a different case from waking it.
    ASSERT_TRUE(test::WaitUntilThreadSleeps(LId.get()));
    CloseNow(LSocket);
    ASSERT_EQ(LDone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // 10004 is Winsock's code for an interrupted call. A 0 would mean that Receive returned
    // without raising.
    EXPECT_EQ(LDone.get(), 10004);
}

TEST_F(TStackWindowsTest, CloseFromAnotherThreadEndsAnAcceptAndAWait) {
    TIdStackSocketHandle LListener = Track(FStack->NewSocketHandle(win::SOCK_STREAM, 0));
    FStack->Bind(LListener, "127.0.0.1", 0);
    FStack->Listen(LListener, 5);
    std::promise<int64_t> LKernelId;
    auto LId = LKernelId.get_future();
    auto LAccept = std::async(std::launch::async, [&] {
        LKernelId.set_value(test::CurrentThreadKernelId());
        // The start values are ones a real accept on this IPv4 listener would replace: a text that
        // is no address, and the IPv6 version.
        String LIP = "unchanged";
        uint16_t LPort = 77;
        TIdIPVersion LVersion = Id_IPv6;
        TIdStackSocketHandle LResult = FStack->Accept(LListener, LIP, LPort, LVersion);
        // A failed accept returns the invalid socket and leaves the out values.
        return LResult == Id_INVALID_SOCKET && LIP == "unchanged" && LPort == 77 && LVersion == Id_IPv6;
    });
    ASSERT_TRUE(test::WaitUntilThreadSleeps(LId.get()));
    CloseNow(LListener);
    ASSERT_EQ(LAccept.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(LAccept.get());

    TPair LPair = Connected(Id_IPv4);
    TOwned<TIdSocketList> LList(TIdSocketList::CreateSocketList());
    LList->Add(LPair.Server);
    std::promise<int64_t> LWaiterId;
    auto LWId = LWaiterId.get_future();
    auto LWait = std::async(std::launch::async, [&]() -> int32_t {
        LWaiterId.set_value(test::CurrentThreadKernelId());
        try {
            // The client sends nothing, so only the close can end this wait. Unlike Accept, which
            // returns an invalid socket, the wait raises 10004.
            LList->SelectRead(-2);
        } catch (const EIdSocketError& E) {
            return E.LastError();
        }
        return 0;
    });
    ASSERT_TRUE(test::WaitUntilThreadSleeps(LWId.get()));
    CloseNow(LPair.Server);
    ASSERT_EQ(LWait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(LWait.get(), 10004);
}


//--- A real peer ----------------------------------------------------------------------------

// A Python server: prints its port, echoes one line and then closes, with
// a reset when asked.
const char* kEchoPeer = R"(
import socket, struct, sys
family = socket.AF_INET6 if sys.argv[2] == '6' else socket.AF_INET
server = socket.socket(family, socket.SOCK_STREAM)
server.settimeout(20)
server.bind(('::1' if family == socket.AF_INET6 else '127.0.0.1', 0))
server.listen(1)
print(server.getsockname()[1], flush=True)
conn, _ = server.accept()
conn.settimeout(20)
data = b''
while not data.endswith(b'\n'):
    chunk = conn.recv(100)
    if not chunk:
        break
    data += chunk
conn.sendall(data)
if sys.argv[1] == 'reset':
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
conn.close()
)";

// The parameters are how the peer ends the connection and the address family it listens on.
class TRealPeer : public TStackWindowsTest, public ::testing::WithParamInterface<std::tuple<const char*, TIdIPVersion>> {};

TEST_P(TRealPeer, EchoThenCloseOrReset) {
    auto [LMode, LVersion] = GetParam();
    if (LVersion == Id_IPv6) {
        String LReason;
        if (!MachineHasIPv6(*FStack, LReason)) GTEST_SKIP() << "IPv6 MISSING: " << LReason;
    }
    test::TChildProcess LPeer(test::PythonScript(kEchoPeer, {LMode, LVersion == Id_IPv6 ? "6" : "4"}));
    ASSERT_TRUE(LPeer.Started()) << "python3 is needed (scripts/deps.sh installs it)";
    // The peer prints its port only after it listens, so having the line means that a connect can
    // succeed.
    String LPortText = LPeer.ReadLine();
    ASSERT_FALSE(LPortText.empty()) << "the peer did not start";
    TIdStackSocketHandle LSocket = Track(FStack->NewSocketHandle(win::SOCK_STREAM, 0, LVersion));
    // The name is resolved in the family the peer was started with; an address of the other family
    // would miss its listener.
    FStack->Connect(LSocket, FStack->ResolveHost("localhost", LVersion), static_cast<uint16_t>(StrToInt(LPortText)), LVersion);
    TIdBytes LLine = {'h', 'e', 'l', 'l', 'o', '\n'};
    EXPECT_EQ(FStack->Send(LSocket, LLine), 6);
    TIdBytes LEcho;
    TIdBytes LIn(64);
    int32_t LResult = 0;
    // TCP keeps no message borders, so the six bytes may come in several pieces and are collected
    // until complete. The limit of 100 rounds keeps the loop finite.
    for (int I = 0; I < 100 && LEcho.size() < LLine.size(); ++I) {
        LResult = FStack->CheckForSocketError(FStack->ReceiveRaw(LSocket, LIn.data(), 64, 0), {10053, 10054});
        // Count and error code share one return value. The buffer holds 64 bytes, so anything
        // above 64 is a code such as 10054 and must not be used as a length.
        if (LResult <= 0 || LResult > 64) break;
        LEcho.insert(LEcho.end(), LIn.begin(), LIn.begin() + LResult);
    }
    EXPECT_EQ(LEcho, LLine);
    // Waiting for the peer to exit makes sure that its close or reset has happened before the last
    // receive looks for it.
    EXPECT_EQ(LPeer.Wait(), 0);
    LResult = FStack->CheckForSocketError(FStack->ReceiveRaw(LSocket, LIn.data(), 64, 0), {10053, 10054});
    // LMode is a char pointer; turning it into a String compares the text and not the addresses.
    if (String(LMode) == "reset")
        EXPECT_EQ(LResult, 10054);
    else
        EXPECT_EQ(LResult, 0);
}

// Two endings times two families make four tests. The IPv6 ones skip themselves on machines
// without it.
INSTANTIATE_TEST_SUITE_P(Peers, TRealPeer,
                         ::testing::Combine(::testing::Values("close", "reset"), ::testing::Values(Id_IPv4, Id_IPv6)));

//--- Conversions and services -----------------------------------------------------------

TEST_F(TStackWindowsTest, AddressTextConversions) {
    // Sixteen bytes hold either family; an IPv4 address fills only the first four. The leading
    // blank in the text below is accepted.
    uint8_t LBytes[16];
    FStack->TranslateStringToTInAddr(" 10.20.30.40", LBytes, Id_IPv4);
    EXPECT_EQ(FStack->TranslateTInAddrToString(LBytes, Id_IPv4), "10.20.30.40");
    // One case for each way to be wrong: a part above 255, five parts, a minus sign, letters,
    // three parts and no text. All raise, so none is read as a shortened address.
    for (const char* LBad : {"300.1.1.1", "1.2.3.4.5", "-1.2.3.4", "a.b.c.d", "1.2.3", ""})
        EXPECT_THROW(FStack->TranslateStringToTInAddr(LBad, LBytes, Id_IPv4), EConvertError) << LBad;
    FStack->TranslateStringToTInAddr("::1", LBytes, Id_IPv6);
    EXPECT_EQ(LBytes[15], 1);
    EXPECT_EQ(FStack->TranslateTInAddrToString(LBytes, Id_IPv6), "0:0:0:0:0:0:0:1");
    FStack->TranslateStringToTInAddr("2001:0db8::ff00:42", LBytes, Id_IPv6);
    // The text gives four groups, so "::" stands for the four missing ones. Output is in upper
    // case and drops leading zeros, which turns 0db8 into DB8.
    EXPECT_EQ(FStack->TranslateTInAddrToString(LBytes, Id_IPv6), "2001:DB8:0:0:0:0:FF00:42");
    // With two "::" it is undecided how many zero groups each one stands for, so the text is
    // refused.
    EXPECT_THROW(FStack->TranslateStringToTInAddr("1::2::3", LBytes, Id_IPv6), EIdInvalidIPv6Address);
    EXPECT_THROW(FStack->TranslateTInAddrToString(LBytes, static_cast<TIdIPVersion>(5)), EIdIPVersionUnsupported);
    // A bad address never reaches the system.
    TIdStackSocketHandle LSocket = Track(FStack->NewSocketHandle(win::SOCK_STREAM, 0));
    // The exception type is the proof: EConvertError comes from reading the address, while a
    // failed connect would raise EIdSocketError.
    EXPECT_THROW(FStack->Connect(LSocket, "300.0.0.1", 80), EConvertError);
}

TEST_F(TStackWindowsTest, ServiceNamesAndPorts) {
    EXPECT_EQ(FStack->WSGetServByName("http"), 80);
    // A text that is a number is taken as the port itself and needs no entry in the service table.
    EXPECT_EQ(FStack->WSGetServByName("8080"), 8080);
    // 70000 is above the highest port, 65535, and -1 is below 0. Numbers out of range end in the
    // same exception as an unknown name.
    for (const char* LBad : {"70000", "no-such-service", "-1"}) {
        try {
            FStack->WSGetServByName(LBad);
            ADD_FAILURE() << LBad;
        } catch (const EIdInvalidServiceName& E) {
            EXPECT_EQ(E.Message(), String(LBad) + " is not a valid service.");
        }
    }
    // The caller owns the returned list, hence the TOwned.
    TOwned<TStrings> LNames = FStack->WSGetServByPort(80);
    ASSERT_GE(LNames->Count(), 1);
    EXPECT_EQ(LNames->Strings(0), "http");
    // A port without a service name raises; it does not give an empty list.
    EXPECT_THROW(FStack->WSGetServByPort(47000), EIdSocketError);
}

TEST_F(TStackWindowsTest, KeepAliveTimes) {
    TIdStackSocketHandle LSocket = Track(FStack->NewSocketHandle(win::SOCK_STREAM, 0));
    // The times are passed in milliseconds, while the options read back below count seconds: 30000
    // becomes 30 and 5000 becomes 5.
    FStack->SetKeepAliveValues(LSocket, true, 30000, 5000);
    int32_t LValue = 0;
    FStack->GetSocketOption(LSocket, win::SOL_SOCKET, win::SO_KEEPALIVE, LValue);
    EXPECT_EQ(LValue, 1);
    FStack->GetSocketOption(LSocket, win::IPPROTO_TCP, win::TCP_KEEPALIVE, LValue);
    EXPECT_EQ(LValue, 30);
    FStack->GetSocketOption(LSocket, win::IPPROTO_TCP, win::TCP_KEEPINTVL, LValue);
    EXPECT_EQ(LValue, 5);
    FStack->SetKeepAliveValues(LSocket, false, 30000, 5000);
    FStack->GetSocketOption(LSocket, win::SOL_SOCKET, win::SO_KEEPALIVE, LValue);
    EXPECT_EQ(LValue, 0);
    // Before Windows 5.0 only the switch is set; the times stay.
    win::SetReportedWindowsVersion(4, 0);
    FStack->SetKeepAliveValues(LSocket, true, 1000, 1000);
    FStack->GetSocketOption(LSocket, win::SOL_SOCKET, win::SO_KEEPALIVE, LValue);
    EXPECT_EQ(LValue, 1);
    FStack->GetSocketOption(LSocket, win::IPPROTO_TCP, win::TCP_KEEPALIVE, LValue);
    // The call asked for 1000 ms, which would read as 1. The 30 left from the first call shows
    // that the times were not touched.
    EXPECT_EQ(LValue, 30);
}

// Follows the two-step manner of the real function. With no buffer or one too small it writes the
// size needed, sets WSAENOBUFS and returns -1; with enough room it fills in one IPv4 entry and
// returns the number of entries.
int OnlyIPv4Protocols(int*, win::LPWSAPROTOCOL_INFOW ABuffer, win::DWORD* ALength) {
    if (!ABuffer || *ALength < sizeof(win::WSAPROTOCOL_INFOW)) {
        *ALength = sizeof(win::WSAPROTOCOL_INFOW);
        win::WSASetLastError(win::WSAENOBUFS);
        return -1;
    }
    std::memset(ABuffer, 0, sizeof(*ABuffer));
    ABuffer->iAddressFamily = win::AF_INET;
    return 1;
}

TEST_F(TStackWindowsTest, ProtocolSupport) {
    EXPECT_TRUE(FStack->SupportsIPv4());
    String LReason;
    // Whether the machine has IPv6 is only reported here, since both answers are valid.
    bool LIPv6 = MachineHasIPv6(*FStack, LReason);
    if (!LIPv6) std::cout << "IPv6 MISSING on this machine: " << LReason << "\n";
    EXPECT_TRUE(FStack->CheckIPVersionSupport(Id_IPv4));
    // A provider list without IPv6.
    WSAEnumProtocols.Bind(&OnlyIPv4Protocols);
    EXPECT_TRUE(FStack->SupportsIPv4());
    // The answer follows the new binding although support was asked for before, so it is not kept
    // from the first call.
    EXPECT_FALSE(FStack->SupportsIPv6());
    // TearDown does not reset this binding, so it is done here. The checks above use EXPECT, which
    // lets a failed one still reach this line.
    WSAEnumProtocols.Reset();
}

//--- Datagrams -----------------------------------------------------------------------------

TEST_F(TStackWindowsTest, DatagramsWithPacketInformation) {
    TIdStackSocketHandle LReceiver = Track(FStack->NewSocketHandle(win::SOCK_DGRAM, win::IPPROTO_UDP));
    FStack->Bind(LReceiver, "127.0.0.1", 0);
    // The receiver has to ask for this data before the datagram arrives: IP_PKTINFO brings the
    // destination address and interface, IP_HOPLIMIT the TTL.
    FStack->SetSocketOption(LReceiver, win::IPPROTO_IP, win::IP_PKTINFO, 1);
    FStack->SetSocketOption(LReceiver, win::IPPROTO_IP, win::IP_HOPLIMIT, 1);
    String LIP;
    uint16_t LPort;
    FStack->GetSocketName(LReceiver, LIP, LPort);
    TIdStackSocketHandle LSender = Track(FStack->NewSocketHandle(win::SOCK_DGRAM, win::IPPROTO_UDP));
    FStack->SetSocketOption(LSender, win::IPPROTO_IP, win::IP_TTL, 17);
    TIdBytes LData = {'u', 'd', 'p'};
    EXPECT_EQ(FStack->SendTo(LSender, LData, 0, LIP, LPort), 3);
    TIdBytes LIn(32);
    TIdPacketInfo LInfo;
    EXPECT_EQ(FStack->ReceiveMsg(LReceiver, LIn, LInfo), 3u);
    EXPECT_EQ(LInfo.SourceIP(), "127.0.0.1");
    EXPECT_NE(LInfo.SourcePort(), 0);
    EXPECT_EQ(LInfo.DestIP(), "127.0.0.1");
    EXPECT_NE(LInfo.DestIF(), 0u);
    // Loopback passes no router, so the sender's TTL arrives without being lowered.
    EXPECT_EQ(LInfo.TTL(), 17);
    // Before Windows 5.1 only the sender is learnt.
    win::SetReportedWindowsVersion(5, 0);
    // Length -1 means the rest of the buffer: from offset 1, 2 of the 3 bytes are sent.
    EXPECT_EQ(FStack->SendTo(LSender, LData, 1, -1, LIP, LPort), 2);
    EXPECT_EQ(FStack->ReceiveMsg(LReceiver, LIn, LInfo), 2u);
    EXPECT_EQ(LInfo.SourceIP(), "127.0.0.1");
    EXPECT_EQ(LInfo.DestIP(), "");
    String LFrom;
    uint16_t LFromPort;
    TIdIPVersion LFromVersion;
    EXPECT_EQ(FStack->SendTo(LSender, LData, 0, LIP, LPort), 3);
    EXPECT_EQ(FStack->ReceiveFrom(LReceiver, LIn, LFrom, LFromPort, LFromVersion), 3);
    EXPECT_EQ(LFromVersion, Id_IPv4);
}

TEST_F(TStackWindowsTest, ChecksumsAreWrittenInPlace) {
    TIdBytes LMessage = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
    TIdStackSocketHandle LSocket = Track(FStack->NewSocketHandle(win::SOCK_DGRAM, 0));
    // The 2 is the offset of the checksum field. The words 0800, 0000, 1234 and 0001 add up to
    // 1A35, whose complement E5CA is stored there. Summing again then gives FFFF, and its
    // complement is 0.
    FStack->WriteChecksum(LSocket, LMessage, 2, "127.0.0.1", 0);
    EXPECT_EQ(FStack->CalcCheckSum(LMessage), 0) << "a message with its checksum sums to zero";
    String LReason;
    if (!MachineHasIPv6(*FStack, LReason)) GTEST_SKIP() << "IPv6 MISSING: " << LReason;
    TIdStackSocketHandle LSocket6 = Track(FStack->NewSocketHandle(win::SOCK_DGRAM, 0, Id_IPv6));
    // The checksum field starts with AA AA instead of zeros. These old bytes must not enter the
    // sum, or the check below would not come to 0.
    TIdBytes LEcho = {128, 0, 0xAA, 0xAA, 0, 1, 0, 1};
    FStack->WriteChecksum(LSocket6, LEcho, 2, "::1", 0, Id_IPv6);
    // Check against the pseudo-header sum made here.
    TIdBytes LPseudo(40 + LEcho.size(), 0);
    // The pseudo-header takes 40 bytes: source address in 0 to 15, destination in 16 to 31,
    // message length in 32 to 35 and the next-header value in 39. Setting bytes 15 and 31 to 1
    // makes both addresses ::1, and the length 8 fits in the last length byte.
    LPseudo[15] = 1;
    LPseudo[31] = 1;
    LPseudo[35] = static_cast<uint8_t>(LEcho.size());
    LPseudo[39] = 58;
    for (size_t I = 0; I < LEcho.size(); ++I) LPseudo[40 + I] = LEcho[I];
    EXPECT_EQ(FStack->CalcCheckSum(LPseudo), 0);
}

//--- Socket list ------------------------------------------------------------------------------

TEST_F(TStackWindowsTest, SocketListHoldsUpTo64) {
    TOwned<TIdSocketList> LList(TIdSocketList::CreateSocketList());
    // The list only stores the numbers, so made-up handles will do as long as nothing waits on
    // them.
    for (TIdStackSocketHandle S = 1; S <= 64; ++S) LList->Add(S);
    try {
        LList->Add(65);
        ADD_FAILURE();
    } catch (const EIdStackSetSizeExceeded& E) {
        EXPECT_EQ(E.Message(), "Set Size Exceeded.");
    }
    // Valid indexes run from 0 to Count - 1. An index outside them raises the same exception as a
    // full list.
    EXPECT_THROW(LList->GetItem(LList->Count()), EIdStackSetSizeExceeded);
    EXPECT_THROW(LList->GetItem(-1), EIdStackSetSizeExceeded);
    LList->Remove(3);
    EXPECT_EQ(LList->Count(), 63);
    // Handle 3 sat at index 2. Removing it moves the last entry, 64, into its place, so the order
    // changes and an index may name another socket afterwards.
    EXPECT_EQ(LList->GetItem(2), 64u) << "the last entry fills the gap";
    EXPECT_FALSE(LList->ContainsSocket(3));
    // Removing a handle that is not in the list does nothing.
    LList->Remove(999);
    EXPECT_EQ(LList->Count(), 63);
    // The clone is a separate list owned by the caller; clearing the original leaves it whole.
    TOwned<TIdSocketList> LClone(LList->Clone());
    EXPECT_EQ(LClone->Count(), 63);
    LList->Clear();
    EXPECT_EQ(LList->Count(), 0);
    EXPECT_EQ(LClone->Count(), 63);
}

TEST_F(TStackWindowsTest, SocketListWaits) {
    TPair LPair = Connected(Id_IPv4);
    TOwned<TIdSocketList> LList(TIdSocketList::CreateSocketList());
    LList->Add(LPair.Server);
    LList->Add(LPair.Client);
    auto LStart = std::chrono::steady_clock::now();
    // Neither side has sent anything, so the wait runs out and returns false. The lower limit of
    // 290 ms allows for timer rounding.
    EXPECT_FALSE(LList->SelectRead(300));
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, std::chrono::milliseconds(290));
    TIdBytes LData = {1};
    FStack->Send(LPair.Client, LData);
    TIdSocketList* LReady = nullptr;
    EXPECT_TRUE(LList->SelectReadList(LReady, 5000));
    // SelectReadList makes a new list and hands it to the caller. It gets its owner before the
    // assertion, which could leave the test early.
    TOwned<TIdSocketList> LReadyOwner(LReady);
    ASSERT_NE(LReady, nullptr);
    EXPECT_EQ(LReady->Count(), 1);
    // The client sent the byte, so only the server side has something to read.
    EXPECT_EQ(LReady->GetItem(0), LPair.Server);
    EXPECT_EQ(LList->Count(), 2) << "the list itself is not changed";
    TOwned<TIdSocketList> LWrite(TIdSocketList::CreateSocketList());
    LWrite->Add(LPair.Client);
    // Sets that are not needed may be null. The list passed in also carries the result, and the
    // client stays in it because its send buffer has room.
    EXPECT_TRUE(GSocketListImplementationClass.Select(nullptr, LWrite.get(), nullptr, 1000));
    EXPECT_EQ(LWrite->Count(), 1);
    EXPECT_FALSE(TIdSocketList::Select(nullptr, LWrite.get(), nullptr, 0)) << "the base class has no wait";
}

//--- Whole-file send ----------------------------------------------------------------------------

TEST_F(TStackWindowsTest, WholeFileSend) {
    std::string LPath = ::testing::TempDir() + "stack_serve_file.txt";
    std::string LContent(70000, 'x');
    std::ofstream(LPath, std::ios::binary) << LContent;
    TPair LPair = Connected(Id_IPv4);
    TIdServeFileProc LServe = GServeFileHook.load();
    ASSERT_NE(LServe, nullptr);
    std::string LReceived;
    // The reader empties the server side while the file is being sent. On one thread the send
    // could block for good once the socket buffers were full.
    std::thread LReader([&] {
        TIdBytes LIn(8192);
        for (int I = 0; I < 10000; ++I) {
            int32_t LCount = FStack->Receive(LPair.Server, LIn);
            if (LCount <= 0) break;
            LReceived.append(LIn.begin(), LIn.begin() + LCount);
        }
    });
    EXPECT_EQ(LServe(LPair.Client, LPath), 70000);
    // The shutdown gives the reader its 0 and ends its loop. It has to come before join, which
    // would otherwise wait for a thread still blocked in Receive. LReceived is read only after
    // join and so needs no lock.
    FStack->ShutdownSocket(LPair.Client, win::SD_SEND);
    LReader.join();
    EXPECT_EQ(LReceived.size(), LContent.size());
    // Failures are errors, not a count of 0.
    EXPECT_THROW(LServe(LPair.Client, LPath + ".missing"), EIdFileNotFound);
    // This file exists, so the error comes from the socket. The missing file above was reported as
    // such on the same shut socket, which shows that the file is opened first.
    EXPECT_THROW(LServe(LPair.Client, LPath), EIdSocketError) << "the sending side is shut";
    std::remove(LPath.c_str());
}

//--- Local addresses --------------------------------------------------------------------------

win::TLocalAddress Address(int AFamily, std::initializer_list<uint8_t> ABytes, uint8_t APrefix,
                           int AState = win::IpDadStatePreferred) {
    // Clearing the whole struct leaves the bytes behind an IPv4 address at zero. Callers pass 4
    // bytes for IPv4 and 16 for IPv6, in network order.
    win::TLocalAddress LAddress;
    std::memset(&LAddress, 0, sizeof(LAddress));
    LAddress.Family = AFamily;
    size_t I = 0;
    for (uint8_t B : ABytes) LAddress.Address[I++] = B;
    LAddress.PrefixLength = APrefix;
    LAddress.DadState = AState;
    return LAddress;
}

// Stands for a machine with three interfaces: loopback, an Ethernet adapter with both families,
// and a tunnel with IPv6 only. Names and indexes differ, so a result shows which interface it came
// from.
std::vector<win::TLocalInterface> OneAdapter() {
    win::TLocalInterface LLoopback;
    LLoopback.Name = "lo";
    LLoopback.Index = 1;
    LLoopback.IfType = win::IF_TYPE_SOFTWARE_LOOPBACK;
    LLoopback.Addresses = {Address(win::AF_INET, {127, 0, 0, 1}, 8)};
    win::TLocalInterface LEthernet;
    LEthernet.Name = "eth0";
    LEthernet.Index = 4;
    LEthernet.IfType = win::IF_TYPE_ETHERNET_CSMACD;
    // Two addresses here are preferred. The tentative IPv6 and the deprecated IPv4 address are
    // there to be filtered out where the state is known.
    LEthernet.Addresses = {Address(win::AF_INET, {192, 168, 1, 10}, 24),
                           Address(win::AF_INET6, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64),
                           Address(win::AF_INET6, {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 64,
                                   win::IpDadStateTentative),
                           Address(win::AF_INET, {10, 9, 9, 9}, 8, win::IpDadStateDeprecated)};
    win::TLocalInterface LSixOnly;
    LSixOnly.Name = "tun0";
    LSixOnly.Index = 5;
    LSixOnly.IfType = win::IF_TYPE_TUNNEL;
    LSixOnly.Addresses = {Address(win::AF_INET6, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 64)};
    return {LLoopback, LEthernet, LSixOnly};
}

std::vector<String> Describe(TIdStackLocalAddressList& AList) {
    std::vector<String> LResult;
    for (int32_t I = 0; I < AList.Count(); ++I) {
        TIdStackLocalAddress* LItem = AList.Addresses(I);
        String LMask;
        if (auto* L4 = dynamic_cast<TIdStackLocalAddressIPv4*>(LItem)) LMask = "/" + L4->SubNetMask();
        LResult.push_back(LItem->IPAddress() + LMask + " " + LItem->InterfaceName() + "#" +
                          IntToStr(LItem->InterfaceIndex()));
    }
    return LResult;
}

TEST_F(TStackWindowsTest, LocalAddressesOfTheMachine) {
    TIdStackLocalAddressList LList;
    FStack->GetLocalAddressList(LList);
    // The real addresses are unknown here, so only rules that hold for every entry are checked. A
    // machine with nothing but loopback gives an empty list and passes.
    for (int32_t I = 0; I < LList.Count(); ++I) {
        EXPECT_NE(LList.Addresses(I)->IPAddress(), "127.0.0.1") << "loopback adapters are left out";
        EXPECT_FALSE(LList.Addresses(I)->InterfaceName().empty());
    }
}

TEST_F(TStackWindowsTest, LocalAddressesPreferredOnlyWithMasks) {
    win::SetInterfaceProvider(OneAdapter);
    TIdStackLocalAddressList LList;
    FStack->GetLocalAddressList(LList);
    // Of six addresses three remain: loopback, the tentative one and the deprecated one are gone.
    // The prefix length 24 has become the mask 255.255.255.0.
    EXPECT_EQ(Describe(LList), (std::vector<String>{"192.168.1.10/255.255.255.0 eth0#4", "FE80:0:0:0:0:0:0:1 eth0#4",
                                                    "2001:DB8:0:0:0:0:0:2 tun0#5"}));
    // Before Windows 6.0 the masks come from the address table.
    win::SetReportedWindowsVersion(5, 2);
    TIdStackLocalAddressList LOlder;
    FStack->GetLocalAddressList(LOlder);
    // The mask now has another source but must come out the same.
    EXPECT_EQ(Describe(LOlder)[0], "192.168.1.10/255.255.255.0 eth0#4");
    // Before 5.1 no IPv6 interface index.
    win::SetReportedWindowsVersion(5, 0);
    TIdStackLocalAddressList LOldest;
    FStack->GetLocalAddressList(LOldest);
    // Entry 1 is the IPv6 address of the Ethernet adapter. Its index 4 is replaced by 0, while
    // name and address are still known.
    EXPECT_EQ(Describe(LOldest)[1], "FE80:0:0:0:0:0:0:1 eth0#0");
}

TEST_F(TStackWindowsTest, WithoutAdapterAddressesTheOlderTableIsRead) {
    win::SetInterfaceProvider(OneAdapter);
    win::TFakeModuleTable LTable;
    LTable.HideExport(IPHLPAPI_DLL, "GetAdaptersAddresses");
    ResetIpHlpApiBindings();
    TIdStackLocalAddressList LList;
    FStack->GetLocalAddressList(LList);
    // IPv4 only; the IPv6-only adapter's "0.0.0.0" is skipped.
    EXPECT_EQ(Describe(LList), (std::vector<String>{"192.168.1.10/255.255.255.0 eth0#4", "10.9.9.9/255.0.0.0 eth0#4"}));
    // Without the library nothing is listed and nothing fails.
    LTable.HideExport(IPHLPAPI_DLL, "GetAdaptersInfo");
    ResetIpHlpApiBindings();
    TIdStackLocalAddressList LNone;
    FStack->GetLocalAddressList(LNone);
    // With both functions hidden the list is simply empty, and no exception is raised.
    EXPECT_EQ(LNone.Count(), 0);
}

// The sizes offered on each call. It stands outside the test because the stub is bound as a plain
// function and cannot capture a local.
std::vector<win::ULONG> GSizesSeen;

// Refuses three calls, asking for a larger buffer each time, and succeeds on the fourth. The size
// wanted depends on the number of calls so far: 16360 after the first, then 17360, then 18360.
win::ULONG GrowingAdapterAddresses(win::ULONG, win::ULONG, void*, win::IP_ADAPTER_ADDRESSES* ABuffer, win::ULONG* ASize) {
    GSizesSeen.push_back(*ASize);
    win::ULONG LWanted = 15360 + 1000 * static_cast<win::ULONG>(GSizesSeen.size());
    if (GSizesSeen.size() < 4) {
        *ASize = LWanted;
        return win::ERROR_BUFFER_OVERFLOW;
    }
    // One zeroed entry has no addresses and no successor, so the walk over the adapters ends at
    // once with nothing to list.
    std::memset(ABuffer, 0, sizeof(*ABuffer));
    return 0;
}

// Fails with a code other than the buffer overflow, so asking again with more room is no answer to
// it.
win::ULONG FailingAdapterAddresses(win::ULONG, win::ULONG, void*, win::IP_ADAPTER_ADDRESSES*, win::ULONG*) {
    return win::ERROR_INVALID_PARAMETER;
}

TEST_F(TStackWindowsTest, AdapterBufferGrowsAsAskedAndErrorsRaise) {
    GetAdaptersAddresses.Bind(&GrowingAdapterAddresses);
    TIdStackLocalAddressList LList;
    FStack->GetLocalAddressList(LList);
    // The first size is the stack's own start value; each later one is exactly what the stub asked
    // for before. One fixed retry would not reach the fourth call.
    EXPECT_EQ(GSizesSeen, (std::vector<win::ULONG>{15360, 16360, 17360, 18360}));
    EXPECT_EQ(LList.Count(), 0);
    GetAdaptersAddresses.Bind(&FailingAdapterAddresses);
    try {
        FStack->GetLocalAddressList(LList);
        ADD_FAILURE();
    } catch (const EOSError& E) {
        // The function's return value becomes the error code of the exception, so the cause is
        // kept.
        EXPECT_EQ(E.ErrorCode(), win::ERROR_INVALID_PARAMETER);
    }
}

}  // namespace
