// The TCP client and its socket I/O handler against loopback peers of the
// test's own.
#include "foundation/tcp/qzvIdTCPClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/core/qzvIdAntiFreezeBase.h"
#include "foundation/io/qzvIdIOHandlerStack.h"
#include "foundation/tcp/qzvIdSocks.h"
#include "support/BlockedThread.h"
#include "support/LineServer.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using test::TLineServer;
using test::TPeerLink;

// Plays out short loopback conversations: a lambda or helper scripts the peer, the client connects
// to it, and the checks cover returned text, exception types, event order and the state left
// afterwards. MakeClient sets only host and port, so a test adds time-outs, events, an intercept
// or a handler of its own before Connect. Without an assigned handler, Connect makes one that the
// client manages; a handler the test owns is detached again with SetIOHandler(nullptr) before the
// test ends. Peers that reset or answer mostly wait for a line first, which fixes the order of
// events between the two sides.
TOwned<TIdTCPClient> MakeClient(uint16_t APort) {
    TOwned<TIdTCPClient> L(new TIdTCPClient());
    L->SetHost("127.0.0.1");
    L->SetPort(APort);
    return L;
}

TEST(IdTCPClient, EchoesLinesAndDisconnects) {
    // The server comes first because its port is needed to make the client; being declared first,
    // it is also destroyed after the client.
    TLineServer LServer(test::EchoLines());
    auto C = MakeClient(LServer.Port());
    std::vector<String> LStatus;
    C->OnStatus = [&](TObject*, TIdStatus, const String& AText) { LStatus.push_back(AText); };
    C->Connect();
    ASSERT_TRUE(C->Connected());
    EXPECT_EQ(C->IOHandler()->ClassName(), "TIdIOHandlerStack");
    EXPECT_TRUE(C->ManagedIOHandler());
    C->IOHandler()->WriteLn("hello");
    EXPECT_EQ(C->IOHandler()->ReadLn(), "hello");
    String LLong(100000, 'x');
    C->IOHandler()->WriteLn(LLong);
    // The limit on line length has to be lifted before the read: with 0 the 100000-character line
    // comes back whole.
    C->IOHandler()->SetMaxLineLength(0);
    EXPECT_EQ(C->IOHandler()->ReadLn(), LLong);
    C->Disconnect();
    EXPECT_FALSE(C->Connected());
    C->Disconnect();  // a second one does nothing
    // Exactly four entries show that the second Disconnect reported nothing. A numeric host also
    // gives no "Resolving hostname" entry, unlike a name such as localhost.
    EXPECT_EQ(LStatus, (std::vector<String>{"Connecting to 127.0.0.1.", "Connected.", "Disconnecting.",
                                            "Disconnected."}));
}

TEST(IdTCPClient, SettingsAreCheckedBeforeAnyHandlerIsMade) {
    TOwned<TIdTCPClient> C(new TIdTCPClient());
    // Neither host nor port is set here, so the type of the exception shows which check runs
    // first.
    EXPECT_THROW(C->Connect(), EIdHostRequired) << "the host is reported first";
    C->SetHost("127.0.0.1");
    EXPECT_THROW(C->Connect(), EIdPortRequired);
    // A null handler after both failures shows that the checks run before Connect makes its
    // implicit handler.
    EXPECT_EQ(C->IOHandler(), nullptr);
}

TEST(IdTCPClient, FailedConnectFreesAnImplicitHandlerButKeepsAnAssignedOne) {
    test::TRefusedPort LDead;
    // Port 0 would mean the helper got no port, and the test would then prove nothing about a
    // refused connection.
    ASSERT_NE(LDead.Port(), 0);
    auto C = MakeClient(LDead.Port());
    EXPECT_THROW(C->Connect(), EIdSocketError);
    EXPECT_EQ(C->IOHandler(), nullptr);

    TOwned<TIdIOHandlerStack> LOwn(new TIdIOHandlerStack());
    // Only the raw pointer is passed: LOwn keeps ownership, so a failed Connect must close this
    // handler but not free it.
    C->SetIOHandler(LOwn.get());
    try {
        C->Connect();
        ADD_FAILURE();
    } catch (const EIdSocketError& E) {
        // 10061 is the Winsock number for a refused connection; the client reports it in this
        // numbering.
        EXPECT_EQ(E.LastError(), 10061);
    }
    EXPECT_EQ(C->IOHandler(), LOwn.get());
    EXPECT_FALSE(LOwn->Opened());
    // The settings stay: a retry against a live peer works.
    TLineServer LServer(test::EchoLines());
    // Only the port changes. The host and the assigned handler are still those of the failed
    // attempt, so this also shows that the handler can be opened after a failure.
    C->SetPort(LServer.Port());
    C->Connect();
    EXPECT_TRUE(C->Connected());
    // LOwn was declared after the client and is destroyed before it, so the client lets go of the
    // handler first.
    C->SetIOHandler(nullptr);
}

TEST(IdTCPClient, ConnectTimeOutAgainstAFullBacklog) {
    // With the backlog full, the attempt is neither accepted nor refused, so only the client's own
    // time-out can end it.
    test::TFullBacklogListener LListener;
    ASSERT_TRUE(LListener.Full()) << "could not fill the listener's backlog";
    auto C = MakeClient(LListener.Port());
    C->SetConnectTimeout(500);
    TOwned<TIdIOHandlerStack> LHandler(new TIdIOHandlerStack());
    C->SetIOHandler(LHandler.get());
    auto LStart = std::chrono::steady_clock::now();
    try {
        C->Connect();
        ADD_FAILURE() << "connected";
    } catch (const EIdConnectTimeout& E) {
        EXPECT_EQ(E.Message(), "Connect timed out.");
    }
    auto LTook = std::chrono::steady_clock::now() - LStart;
    // The lower bound lies 50 ms under the 500 ms time-out to allow for timer granularity; the
    // upper one leaves room for a slow machine.
    EXPECT_GE(LTook, 450ms);
    EXPECT_LT(LTook, 3000ms);
    EXPECT_FALSE(LHandler->BindingAllocated()) << "the socket was closed";
    C->SetIOHandler(nullptr);
}

// Counts the calls to Process in place of doing any processing, which makes the slices of a wait
// visible to the test.
class TCountingAntiFreeze : public TIdAntiFreezeBase {
public:
    using TIdAntiFreezeBase::TIdAntiFreezeBase;
    void Process() override { ++Calls; }
    int Calls = 0;
};

// With an anti-freeze on the main thread the wait for the connect thread
// goes in slices, each followed by the anti-freeze's processing.
TEST(IdTCPClient, ConnectTimeOutWithAnAntiFreezeProcessesWhileWaiting) {
    test::TFullBacklogListener LListener;
    ASSERT_TRUE(LListener.Full());
    // The anti-freeze is never handed to the client: its existence is enough for the wait to use
    // it. It must therefore be made before Connect and live until Connect has returned.
    TOwned<TCountingAntiFreeze> LAntiFreeze(new TCountingAntiFreeze());
    auto C = MakeClient(LListener.Port());
    C->SetConnectTimeout(400);
    auto LStart = std::chrono::steady_clock::now();
    EXPECT_THROW(C->Connect(), EIdConnectTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, 350ms);
    // 400 / 125 is 3.2, so at least three full slices pass before the time-out.
    EXPECT_GE(LAntiFreeze->Calls, 3) << "125 ms slices over 400 ms";
    EXPECT_EQ(C->IOHandler(), nullptr);
}

TEST(IdTCPClient, AConnectThatFailsInItsThreadRaisesOnTheCaller) {
    test::TRefusedPort LDead;
    ASSERT_NE(LDead.Port(), 0);
    auto C = MakeClient(LDead.Port());
    // Setting a time-out moves the connect into a thread of its own. The refusal happens there,
    // yet must reach the caller with the same type and number as without a time-out.
    C->SetConnectTimeout(2000);
    try {
        C->Connect();
        ADD_FAILURE();
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.LastError(), 10061);
    }
}

TEST(IdTCPClient, ConnectTimeOutThatIsNotReachedConnectsNormally) {
    TLineServer LServer(test::EchoLines());
    auto C = MakeClient(LServer.Port());
    C->SetConnectTimeout(2000);
    C->Connect();
    // The echo shows that a socket connected in the other thread can be used from this one
    // afterwards.
    C->IOHandler()->WriteLn("via thread");
    EXPECT_EQ(C->IOHandler()->ReadLn(), "via thread");
}

TEST(IdTCPClient, ConnectedIsFalseAfterAReset) {
    // Declared before the server, so that the flag outlives the script that writes to it.
    std::atomic<bool> LReset{false};
    TLineServer LServer([&](TPeerLink& L) {
        L.RecvLine();
        L.Reset();
        // Set only after Reset has returned, so the client starts to poll when the reset is
        // already on its way.
        LReset = true;
    });
    auto C = MakeClient(LServer.Port());
    C->Connect();
    C->IOHandler()->WriteLn("go");
    ASSERT_TRUE(test::WaitUntil([&] { return LReset.load(); }));
    // The client reads nothing in between: Connected itself has to notice the reset. It is polled
    // because the reset may arrive a little after the flag.
    EXPECT_TRUE(test::WaitUntil([&] { return !C->Connected(); })) << "still connected after the reset";
}

TEST(IdTCPClient, AReadRaisesAResetAsTheSocketErrorItIs) {
    // A reset is not a close: even a read that does not raise on a close
    // tells the reader which it was.
    TLineServer LServer([](TPeerLink& L) {
        L.RecvLine();
        L.Reset();
    });
    auto C = MakeClient(LServer.Port());
    C->Connect();
    C->IOHandler()->WriteLn("go");
    try {
        // The first rounds may pass before the reset arrives, hence the loop; the call that meets
        // the reset raises and leaves it.
        for (int I = 0; I < 100; ++I) C->IOHandler()->CheckForDataOnSource(100);
        ADD_FAILURE() << "the reads returned";
    } catch (const EIdSocketError& E) {
        // 10054 is the Winsock number for a connection reset by the peer.
        EXPECT_EQ(E.LastError(), 10054);
    } catch (const Exception& E) {
        // Any other exception, a graceful close included, ends here and is reported with its
        // class, so a reset mistaken for a close fails the test.
        ADD_FAILURE() << E.ClassName() << ": " << E.Message();
    }
    EXPECT_FALSE(C->Connected());
}

TEST(IdTCPClient, WritingToAClosedPeerRaisesInsteadOfKillingTheProcess) {
    // The reset waits for a first line: one that came while the client was
    // still connecting would fail Connect itself ("not connected").
    TLineServer LServer([](TPeerLink& L) {
        L.RecvLine();
        L.Reset();
    });
    auto C = MakeClient(LServer.Port());
    C->Connect();
    C->IOHandler()->WriteLn("go");
    bool LRaised = false;
    // A write can succeed although the peer is gone, because the data only goes into the socket's
    // send buffer. Writing is therefore repeated, with a short pause each time, until one write
    // fails.
    for (int I = 0; I < 200 && !LRaised; ++I) {
        try {
            C->IOHandler()->Write(TIdBytes(65536, 'z'));
        } catch (const EIdSocketError& E) {
            // Which number comes depends on how far the teardown has got: reset by the peer
            // (10054), aborted locally (10053) or already shut down (10058).
            EXPECT_TRUE(E.LastError() == 10054 || E.LastError() == 10053 || E.LastError() == 10058)
                << E.LastError();
            LRaised = true;
        } catch (const EIdConnClosedGracefully&) {
            // A write may also find the connection already marked as closed, which is accepted as
            // well.
            LRaised = true;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(LRaised);
    EXPECT_FALSE(C->Connected());
}

TEST(IdTCPClient, PeerClosingMidLineKeepsTheBytesReadable) {
    TLineServer LServer([](TPeerLink& L) {
        L.Send("complete\r\nhalf");
        L.Close();
    });
    auto C = MakeClient(LServer.Port());
    C->Connect();
    EXPECT_EQ(C->IOHandler()->ReadLn(), "complete");
    // "half" has no line end and none can follow after the close, so the read raises; the four
    // bytes stay in the input buffer.
    EXPECT_THROW(C->IOHandler()->ReadLn(), EIdConnClosedGracefully);
    EXPECT_TRUE(C->Connected()) << "unread input keeps it connected";
    // Taking the buffer empties it. With nothing left to read, Connected turns false in the next
    // check.
    EXPECT_EQ(C->IOHandler()->InputBufferAsString(), "half");
    EXPECT_FALSE(C->Connected());
}

TEST(IdTCPClient, ReadTimeOutFiresOnTimeAndLeavesTheConnectionUsable) {
    TLineServer LServer([](TPeerLink& L) {
        std::string LLine = L.RecvLine();
        // RecvLine keeps the line end, so LLine is "ping\r\n" and the answer is already a complete
        // line.
        L.Send("late " + LLine);
        // Waiting for another line keeps the script, and with it the peer's end, from finishing
        // while the client is still reading.
        L.RecvLine();
    });
    auto C = MakeClient(LServer.Port());
    C->Connect();
    C->SetReadTimeout(200);
    EXPECT_EQ(C->ReadTimeout(), 200);
    EXPECT_EQ(C->IOHandler()->ReadTimeout(), 200) << "taken over at once";
    auto LStart = std::chrono::steady_clock::now();
    EXPECT_EQ(C->IOHandler()->ReadLn(), "");
    // A ReadLn that timed out returns an empty string, just as a blank line would; this flag tells
    // the two apart.
    EXPECT_TRUE(C->IOHandler()->ReadLnTimedout());
    auto LTook = std::chrono::steady_clock::now() - LStart;
    EXPECT_GE(LTook, 190ms);
    EXPECT_LT(LTook, 2000ms);
    TIdBytes L;
    // ReadBytes has no such flag and reports the same time-out by raising. Neither form closes the
    // connection, as the exchange below shows.
    EXPECT_THROW(C->IOHandler()->ReadBytes(L, 1), EIdReadTimeout);
    C->IOHandler()->WriteLn("ping");
    EXPECT_EQ(C->IOHandler()->ReadLn(), "late ping");
}

// Each read waits as long as the time-out of the moment says: one lifted
// after a read timed out lets the next wait for data that comes later, and
// one set again bounds the read after it.
TEST(IdTCPClient, EachReadWaitsAsTheTimeOutOfTheMomentSays) {
    TLineServer LServer([](TPeerLink& L) {
        // The peer sends nothing before it gets "go", and the client writes that only after its
        // first read has timed out, so the late line cannot satisfy that read.
        L.RecvLine();
        std::this_thread::sleep_for(400ms);  // later than the first time-out
        L.Send("late\r\n");
        L.RecvLine();
    });
    auto C = MakeClient(LServer.Port());
    C->Connect();
    C->IOHandler()->SetReadTimeout(100);
    TIdBytes L;
    EXPECT_THROW(C->IOHandler()->ReadBytes(L, 1), EIdReadTimeout);
    C->IOHandler()->WriteLn("go");
    // 0 lifts the time-out: this read has to sit through the peer's 400 ms, four times the earlier
    // limit.
    C->IOHandler()->SetReadTimeout(0);
    EXPECT_EQ(C->IOHandler()->ReadLn(), "late");
    C->IOHandler()->SetReadTimeout(150);
    const auto LStart = std::chrono::steady_clock::now();
    EXPECT_THROW(C->IOHandler()->ReadBytes(L, 1), EIdReadTimeout);
    // The peer is silent from here on, so ending at all shows that the new limit is in force; the
    // wide bound only separates that from an endless wait.
    EXPECT_LT(std::chrono::steady_clock::now() - LStart, 5s);
}

// A read blocked without any time-out is released when another thread
// disconnects the client.
void ExpectBlockedReadReleased(bool ANotifyPeer) {
    TLineServer LServer([](TPeerLink& L) { L.RecvUntilClosed(10000); });
    auto C = MakeClient(LServer.Port());
    C->Connect();
    std::atomic<bool> LReleased{false};
    std::atomic<bool> LRaised{false};
    std::atomic<int64_t> LReaderId{0};
    std::thread LReader([&] {
        // The id doubles as the start signal: it stays 0 until the thread runs.
        LReaderId = test::CurrentThreadKernelId();
        try {
            C->IOHandler()->ReadLn();
        } catch (const Exception&) {
            LRaised = true;
        }
        // Set last, after LRaised, so a reader seen as released has already recorded how its read
        // ended.
        LReleased = true;
    });
    // The reader blocks in its wait before the disconnect comes.
    EXPECT_TRUE(test::WaitUntil([&] { return LReaderId.load() != 0; }));
    // A failed EXPECT carries on to the join. Leaving early, as ASSERT does, would destroy a
    // joinable std::thread, and that terminates the process.
    EXPECT_TRUE(test::WaitUntilThreadSleeps(LReaderId.load()));
    EXPECT_FALSE(LReleased);
    auto LStart = std::chrono::steady_clock::now();
    C->Disconnect(ANotifyPeer);
    for (int I = 0; I < 400 && !LReleased; ++I) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(LReleased) << "the read was not released";
    EXPECT_LT(std::chrono::steady_clock::now() - LStart, 2s);
    LReader.join();
    EXPECT_TRUE(LRaised);
}

TEST(IdTCPClient, DisconnectFromAnotherThreadReleasesABlockedRead) {
    ExpectBlockedReadReleased(false);
    ExpectBlockedReadReleased(true);
}

TEST(IdTCPClient, CommandsAndMultiLineReplies) {
    TLineServer LServer([](TPeerLink& L) {
        // The greeting goes out without a command, so GetResponse is called before any SendCmd. A
        // hyphen after the code announces a further line and a space marks the last, which makes
        // this one reply of three lines.
        L.Send("220-Welcome\r\n220-to the server\r\n220 ready\r\n");
        while (L.Ok()) {
            std::string LLine = L.RecvLine();
            if (LLine == "HELO me\r\n") L.Send("250 hi\r\n");
            if (LLine == "BAD\r\n") L.Send("550-no\r\n550 way\r\n");
            if (LLine == "TEXT\r\n") L.Send("214 help\r\n");
            // Lines arrive with their line end, so even a blank one would not be empty; an empty
            // result means that nothing more came.
            if (LLine.empty()) return;
        }
    });
    auto C = MakeClient(LServer.Port());
    C->Connect();
    EXPECT_EQ(C->GetResponse(220), 220);
    EXPECT_EQ(C->LastCmdResult()->Text()->Count(), 3);
    // The texts are counted from 0 and hold no code: "220-to the server" is stored as "to the
    // server".
    EXPECT_EQ(C->LastCmdResult()->Text()->Strings(1), "to the server");
    EXPECT_EQ(C->SendCmd("HELO me", 250), 250);
    EXPECT_EQ(C->SendCmd("HELO me", -1), 250) << "-1 allows any code";
    try {
        // 550 is not the allowed 250, so SendCmd raises. The exception carries the code, and its
        // message joins the reply's texts, each followed by a line break.
        C->SendCmd("BAD", 250);
        ADD_FAILURE();
    } catch (const EIdReplyRFCError& E) {
        EXPECT_EQ(E.ErrorCode(), 550);
        EXPECT_EQ(E.Message(), "no\r\nway\r\n");
    }
    // A String selects the overload that compares and returns codes as text.
    EXPECT_EQ(C->SendCmd("TEXT", String("214")), "214");
    // The same reply that raised above is returned here, because 550 is in the list of allowed
    // codes.
    EXPECT_EQ(C->SendCmd("BAD", std::vector<int16_t>{550, 551}), 550);
}

TEST(IdTCPClient, ConnectAndGetAllReturnsTheTextAndDisconnects) {
    TLineServer LServer([](TPeerLink& L) {
        L.Send("all the text\r\n");
        L.Send("and more");
        L.Close();
    });
    auto C = MakeClient(LServer.Port());
    // Reading goes on until the peer closes, so the last piece is included although it has no line
    // end. The call connects and disconnects by itself.
    EXPECT_EQ(C->ConnectAndGetAll(), "all the text\r\nand more");
    EXPECT_FALSE(C->Connected());
}

TEST(IdTCPClient, ConnectAndGetAllPassesOnAReset) {
    TLineServer LServer([](TPeerLink& L) {
        L.Send("partial");
        // The pause gives the text time to arrive before the reset, so the error has to be raised
        // even when part of the answer has been received.
        std::this_thread::sleep_for(50ms);
        L.Reset();
    });
    auto C = MakeClient(LServer.Port());
    EXPECT_THROW(C->ConnectAndGetAll(), EIdSocketError);
    // Connect had succeeded, so the implicit handler is still there, only closed; after a failed
    // Connect the client would have none.
    EXPECT_FALSE(C->IOHandler()->Opened());
    EXPECT_FALSE(C->Socket()->BindingAllocated());
}

TEST(IdTCPClient, EventOrderAroundConnect) {
    TLineServer LServer(test::EchoLines());
    auto C = MakeClient(LServer.Port());
    std::vector<String> LOrder;
    TOwned<TIdConnectionIntercept> LIntercept(new TIdConnectionIntercept());
    LIntercept->OnConnect = [&](TIdConnectionIntercept* A) {
        LOrder.push_back("intercept");
        EXPECT_EQ(A->Connection(), C.get());
    };
    C->SetIntercept(LIntercept.get());
    C->OnStatus = [&](TObject*, TIdStatus AStatus, const String&) {
        // OnStatus also fires for other steps, such as "Connecting to"; the filter keeps those out
        // of the order.
        if (AStatus == hsConnected) LOrder.push_back("status");
    };
    C->OnConnected = [&](TObject*) { LOrder.push_back("connected"); };
    // No handler exists yet, so the client has to keep these three events and pass them to the
    // handler that Connect makes.
    C->SetOnBeforeBind([&](TObject*) { LOrder.push_back("before bind"); });
    C->SetOnSocketAllocated([&](TObject*) { LOrder.push_back("allocated"); });
    C->SetOnAfterBind([&](TObject*) { LOrder.push_back("after bind"); });
    C->Connect();
    // The socket's own events come first, then the intercept, and OnConnected last, so the
    // intercept has seen the connection before code in OnConnected can use it.
    EXPECT_EQ(LOrder, (std::vector<String>{"before bind", "allocated", "after bind", "intercept", "status",
                                           "connected"}));
    EXPECT_EQ(C->IOHandler()->Intercept(), LIntercept.get());
    C->Disconnect();
    C->SetIntercept(nullptr);
}

TEST(IdTCPClient, WorkEventsOfTheHandlerReachTheClient) {
    TLineServer LServer(test::EchoLines());
    auto C = MakeClient(LServer.Port());
    int64_t LWritten = 0;
    C->OnWork = [&](TObject* ASender, TWorkMode AMode, int64_t ACount) {
        // The work happens in the handler, but the client passes the event on under its own name.
        EXPECT_EQ(ASender, C.get());
        if (AMode == wmWrite) LWritten = ACount;
    };
    C->Connect();
    TStringStream S("0123456789");
    C->IOHandler()->Write(&S);
    // Each write event overwrites LWritten, so it ends as the last count reported: all ten bytes
    // of the stream.
    EXPECT_EQ(LWritten, 10);
}

TEST(IdTCPClient, ClientPortRangeAndBoundAddress) {
    TLineServer LServer([](TPeerLink& L) { L.RecvUntilClosed(5000); });
    auto C = MakeClient(LServer.Port());
    uint16_t LHigh = test::FreePortRange(3);
    // The helper returns the highest port of a free range. A result of 0 would make LHigh - 2 wrap
    // round to 65534, so the test stops here instead.
    ASSERT_GT(LHigh, 1000);
    C->SetBoundIP("127.0.0.1");
    // Three ports with the highest at 40002, for example, give the range 40000 to 40002, both ends
    // included.
    C->SetBoundPortMin(uint16_t(LHigh - 2));
    C->SetBoundPortMax(LHigh);
    C->Connect();
    auto* LBinding = C->Socket()->Binding();
    EXPECT_EQ(LBinding->IP(), "127.0.0.1");
    EXPECT_GE(LBinding->Port(), LHigh - 2);
    EXPECT_LE(LBinding->Port(), LHigh);
    EXPECT_EQ(LBinding->PeerPort(), LServer.Port());
    EXPECT_EQ(LBinding->PeerIP(), "127.0.0.1");
}

TEST(IdTCPClient, IPv6Loopback) {
    TLineServer LServer(test::EchoLines(), true);
    // Port 0 shows that the server could not listen on ::1. This counts as a failure, not as a
    // skipped test.
    if (LServer.Port() == 0) GTEST_FAIL() << "this machine has no IPv6 loopback";
    TOwned<TIdTCPClient> C(new TIdTCPClient());
    C->SetHost("::1");
    C->SetPort(LServer.Port());
    C->SetIPVersion(Id_IPv6);
    C->Connect();
    C->IOHandler()->WriteLn("six");
    EXPECT_EQ(C->IOHandler()->ReadLn(), "six");
    EXPECT_EQ(C->Socket()->Binding()->IPVersion(), Id_IPv6);
}

TEST(IdTCPClient, NameResolutionReportsTheName) {
    TLineServer LServer(test::EchoLines());
    TOwned<TIdTCPClient> C(new TIdTCPClient());
    C->SetHost("localhost");
    C->SetPort(LServer.Port());
    std::vector<String> LStatus;
    C->OnStatus = [&](TObject*, TIdStatus, const String& AText) { LStatus.push_back(AText); };
    C->Connect();
    // Connect adds more entries later, so only the first two are required. The second shows the
    // address the name resolved to, not the name.
    ASSERT_GE(LStatus.size(), 2u);
    EXPECT_EQ(LStatus[0], "Resolving hostname localhost.");
    EXPECT_EQ(LStatus[1], "Connecting to 127.0.0.1.");
}

TEST(IdTCPClient, FreshHandlersProxyIsADisabledSocksProxy) {
    TLineServer LServer(test::EchoLines());
    auto C = MakeClient(LServer.Port());
    TOwned<TIdIOHandlerStack> LHandler(new TIdIOHandlerStack());
    auto* LProxy = dynamic_cast<TIdSocksInfo*>(LHandler->TransparentProxy());
    // The cast gives null both for a missing proxy and for one of another type, so this check
    // covers both before Enabled is called.
    ASSERT_NE(LProxy, nullptr);
    EXPECT_FALSE(LProxy->Enabled());
    C->SetIOHandler(LHandler.get());
    C->Connect();
    C->IOHandler()->WriteLn("direct");
    // The line server speaks no SOCKS, so an echo means that the disabled proxy was passed by.
    EXPECT_EQ(C->IOHandler()->ReadLn(), "direct");
    C->SetIOHandler(nullptr);
}

TEST(IdTCPClient, AlreadyConnected) {
    TLineServer LServer(test::EchoLines());
    auto C = MakeClient(LServer.Port());
    C->Connect();
    EXPECT_THROW(C->Connect(), EIdAlreadyConnected);
    // A new handler would replace the one in use, so making one is refused while connected.
    EXPECT_THROW(C->CreateIOHandler(), EIdException);
    C->Disconnect();
    C->Connect();  // the handler is reused
    EXPECT_TRUE(C->Connected());
}

}  // namespace
}  // namespace qzv
