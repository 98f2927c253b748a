// The WebSocket component: sub-protocol and API routing, the offered
// sub-protocol list, the flush of outgoing queues, and the heartbeat,
// time-out and watchdog timers, with real peers (node's ws, autobahn) at the
// far end of real connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Threads.h"
#include "support/ChildProcess.h"
#include "support/WSComponents.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::PumpUntil;
using test::TChildProcess;
using test::TCountedWSConnection;
using test::TTestWSClientComponent;
using test::TTestWSConnection;
using test::TTestWSServerComponent;
using test::TWSReceived;
using test::TWSTestClient;

const std::string KNodePath = "NODE_PATH=/usr/share/nodejs";
const std::string KPeer = std::string(QZV_TEST_SUPPORT_DIR) + "/ws_component_peer.js";

// Runs queued main-thread calls until CheckSynchronize reports nothing left. The cap of 1000
// rounds keeps handlers that go on queuing new calls from hanging the test.
void PumpAll() {
    for (int I = 0; I < 1000 && CheckSynchronize(0); ++I) {
    }
}

// A protocol object of a given name.
class TTestProtocol : public TqzvWSProtocol {
public:
    // AFreed may be null. When given, it must outlive the object, because the destructor writes
    // through it.
    TTestProtocol(const String& AProtocol, const String& AGuid = String(), bool* AFreed = nullptr)
        : FFreed(AFreed) {
        SetProtocol(AProtocol);
        SetGuid(AGuid);
    }
    ~TTestProtocol() override {
        if (FFreed) *FFreed = true;
    }

private:
    bool* FFreed;
};

// An API object whose raw-message hook is seen.
class TTestAPI : public TqzvWSAPI {
public:
    std::function<void(const String&)> OnRaw;
    // Returns false after the hook has run. The raw-message row of the routing table relies on
    // this: it expects "api:raw:text" and then the component's own message event.
    bool DoRawMessage(const String& Text) override {
        if (OnRaw) OnRaw(Text);
        return false;
    }
};

// Records "<who>:<kind>" for every event of a routed object.
void Record(TqzvWSComponent_Base& AObject, const std::string& AWho, std::vector<std::string>& ASeen) {
    // The lambdas hold ASeen by reference, so the vector must outlive the handlers, while AWho is
    // copied because callers pass string literals that become temporaries. Each assignment
    // replaces a handler set earlier.
    AObject.OnConnect = [&ASeen, AWho](TqzvWSConnection*) { ASeen.push_back(AWho + ":connect"); };
    AObject.OnDisconnect = [&ASeen, AWho](TqzvWSConnection*, int32_t) { ASeen.push_back(AWho + ":disconnect"); };
    AObject.OnMessage = [&ASeen, AWho](TqzvWSConnection*, const String&) { ASeen.push_back(AWho + ":message"); };
    AObject.OnBinary = [&ASeen, AWho](TqzvWSConnection*, TMemoryStream&) { ASeen.push_back(AWho + ":binary"); };
    AObject.OnError = [&ASeen, AWho](TqzvWSConnection*, const String&) { ASeen.push_back(AWho + ":error"); };
}

//--- Matching and the offered list ------------------------------------------------------------

TEST(WSComponentRouting, MatchesTheNameTheGuidedNameAndEachElementWithoutCase) {
    TOwned<TTestWSServerComponent> C(new TTestWSServerComponent());
    TOwned<TTestProtocol> P(new TTestProtocol("chat,chat2", "A"));
    // With the name list "chat,chat2" and the guid "A", the object answers to the whole list, to
    // one element, or to guid, dot and element, in any letter case. The guid alone, an unknown
    // name and the empty text do not match.
    struct {
        const char* Text;
        bool Matches;
    } const KRows[] = {
        {"chat", true}, {"A.chat2", true}, {"CHAT", true},         {"a.CHAT", true},
        {"A", false},   {"chat3", false},  {"chat,chat2", true}, {"", false},
    };
    for (const auto& R : KRows) EXPECT_EQ(C->MatchesProtocol(R.Text, P.get()), R.Matches) << R.Text;
}

TEST(WSComponentRouting, BuildsTheOfferedListWithTheBrokerFirst) {
    // In the first row the broker moves ahead of "x" although it was registered second, and "y,z"
    // with guid "G" becomes "G.y,G.z". A name registered twice is offered once, a name with a
    // space is quoted, and no objects give an empty list.
    struct TRow {
        std::vector<std::pair<const char*, const char*>> Objects;  // protocol, guid
        const char* Expected;
    } const KRows[] = {
        {{{"x", ""}, {"broker.kelmoria", ""}, {"y,z", "G"}}, "broker.kelmoria,x,G.y,G.z"},
        {{{"x", ""}}, "x"},
        {{{"broker.kelmoria", ""}, {"broker.kelmoria", ""}}, "broker.kelmoria"},
        {{{"a b", ""}}, "\"a b\""},
        {{}, ""},
    };
    for (const TRow& R : KRows) {
        TOwned<TTestWSServerComponent> C(new TTestWSServerComponent());
        // Declared after C and therefore destroyed before it, so the protocol objects go while the
        // component they are registered with still exists.
        std::vector<TOwned<TTestProtocol>> LObjects;
        for (const auto& [LProtocol, LGuid] : R.Objects) {
            LObjects.emplace_back(new TTestProtocol(LProtocol, LGuid));
            C->RegisterProtocol(LObjects.back().get());
        }
        EXPECT_EQ(C->BuildProtocolList(), R.Expected);
    }
}

TEST(WSComponentRouting, ANameIsRegisteredOnceWithTheComponentsHandlersAndUnregisteredWhole) {
    TOwned<TTestWSServerComponent> C(new TTestWSServerComponent());
    // With neNoSync the handlers have run by the time the DoNotify call returns, so LSeen can be
    // checked without pumping the main thread.
    C->SetNotifyEvents(neNoSync);
    std::vector<std::string> LSeen;
    // Must come before the first RegisterProtocol by name. An object made from a name takes the
    // handlers the component has at that moment, so handlers recorded later would not reach it.
    Record(*C, "component", LSeen);
    C->RegisterProtocol("n");
    C->RegisterProtocol("n");
    // The second call by name finds "n" already there and adds nothing. Registering an object, as
    // below, is not held to that rule: it adds a second entry of the same name.
    ASSERT_EQ(C->ProtocolObjectCount(), 1);
    bool LOwnFreed = false;
    C->RegisterProtocol(new TTestProtocol("n", "", &LOwnFreed));
    ASSERT_EQ(C->ProtocolObjectCount(), 2);

    // Both objects of that name get the message; the first raises the
    // component's own handler (copied at registration).
    TOwned<TTestWSConnection> X(new TTestWSConnection(TTestWSConnection::roleServer));
    X->SetProtocol("n");
    X->SetMsgReceived("hello");
    C->DoNotifyMessage(X.get());
    // One entry, although two objects match: the object registered by pointer has no handlers of
    // its own and is not given the component's.
    EXPECT_EQ(LSeen, std::vector<std::string>{"component:message"});

    C->UnRegisterProtocol("n");
    EXPECT_EQ(C->ProtocolObjectCount(), 0);
    EXPECT_TRUE(LOwnFreed) << "every object of that name is freed";
}

//--- Routing --------------------------------------------------------------------------------------

enum TNotify { nConnect, nDisconnect, nMessage, nBinary, nError };

struct TRouteRow {
    const char* Name;
    const char* Protocol;  // the connection's sub-protocol
    int API;               // 0 none, 1 API object, 2 with RawMessages
    TNotify Notify;
    // The complete list of events in the order they must be raised, so an extra event fails the
    // row as much as a missing one. An empty list means that nothing may be raised.
    std::vector<std::string> Expected;
};

// Registered objects: A "chat,chat2" with Guid "A", B "chat", K
// "broker.kelmoria".
const TRouteRow KRoutes[] = {
    {"every matching object gets a message", "chat", 0, nMessage, {"A:message", "B:message"}},
    {"a guided name", "A.chat2", 0, nMessage, {"A:message"}},
    {"any case", "CHAT2", 0, nMessage, {"A:message"}},
    {"every matching object gets a connect", "chat", 0, nConnect, {"A:connect", "B:connect"}},
    {"errors go to matching objects", "chat2", 0, nError, {"A:error"}},
    {"only the first matching object gets the disconnect", "chat", 0, nDisconnect, {"A:disconnect"}},
    {"an unmatched sub-protocol raises nothing", "other", 0, nMessage, {}},
    {"an unmatched sub-protocol's disconnect reaches the component", "other", 0, nDisconnect,
     {"component:disconnect"}},
    {"the broker takes its variants' disconnects", "broker.kelmoria.two", 0, nDisconnect, {"K:disconnect"}},
    {"an API object ignores connections with a sub-protocol", "chat2", 1, nMessage, {"A:message"}},
    {"without an API object the component", "", 0, nMessage, {"component:message"}},
    {"the API object alone", "", 1, nMessage, {"api:message"}},
    {"the API object alone gets binaries", "", 1, nBinary, {"api:binary"}},
    {"the API object alone gets the connect", "", 1, nConnect, {"api:connect"}},
    {"the API object alone gets the disconnect", "", 1, nDisconnect, {"api:disconnect"}},
    {"raw messages: the hook, then the component", "", 2, nMessage, {"api:raw:text", "component:message"}},
    {"raw messages: binaries reach the component only", "", 2, nBinary, {"component:binary"}},
    {"raw messages: both get the connect", "", 2, nConnect, {"api:connect", "component:connect"}},
    {"raw messages: both get the disconnect", "", 2, nDisconnect, {"api:disconnect", "component:disconnect"}},
};

// Builds a fresh component, three protocol objects and an API object for each row, so no
// registration or recorded event carries over. Each row sends one notification through the
// component and compares the whole event list.
TEST(WSComponentRouting, RoutesEachNotificationByTheTable) {
    for (const TRouteRow& R : KRoutes) {
        SCOPED_TRACE(R.Name);
        std::vector<std::string> LSeen;
        TOwned<TTestWSServerComponent> C(new TTestWSServerComponent());
        C->SetNotifyEvents(neNoSync);
        // With this option off, the connection is expected to be freed within DoNotifyDisconnect
        // itself. The check of LFreed below reads the count straight after the call and waits for
        // no timer.
        C->Optimizations().ConnectionsFree.Enabled = false;
        Record(*C, "component", LSeen);
        TOwned<TTestProtocol> A(new TTestProtocol("chat,chat2", "A"));
        TOwned<TTestProtocol> B(new TTestProtocol("chat"));
        TOwned<TTestProtocol> K(new TTestProtocol("broker.kelmoria"));
        for (TTestProtocol* P : {A.get(), B.get(), K.get()}) C->RegisterProtocol(P);
        // Recorded after registration, so these handlers stand whatever registration may have set,
        // and each event carries the name of the object that raised it.
        Record(*A, "A", LSeen);
        Record(*B, "B", LSeen);
        Record(*K, "K", LSeen);
        TOwned<TTestAPI> LAPI(new TTestAPI());
        Record(*LAPI, "api", LSeen);
        LAPI->OnRaw = [&](const String& T) { LSeen.push_back("api:raw:" + T); };
        if (R.API > 0) {
            // API 1 registers the object with raw messages off and API 2 with them on. With 0 the
            // object exists but is never registered, so an "api" entry in such a row would be a
            // routing error.
            LAPI->SetRawMessages(R.API == 2);
            C->RegisterAPI(LAPI.get());
        }

        std::atomic<int> LFreed{0};
        // A plain pointer, because ownership differs by row: a disconnect hands the connection
        // over to be freed by the component, and for the other notifications the test frees it at
        // the end.
        auto* X = new TCountedWSConnection(LFreed);
        X->SetProtocol(R.Protocol);
        X->SetMsgReceived("text");
        switch (R.Notify) {
            case nConnect: C->DoNotifyConnect(X); break;
            case nDisconnect: C->DoNotifyDisconnect(X); break;
            case nMessage: C->DoNotifyMessage(X); break;
            case nBinary: C->DoNotifyBinary(X); break;
            case nError:
                X->SetMsgError("broken");
                C->DoNotifyError(X);
                break;
        }
        EXPECT_EQ(LSeen, R.Expected);
        // After a disconnect X must not be touched again, since the component has freed it. The
        // counter lives outside the connection and can still be read.
        if (R.Notify == nDisconnect) {
            EXPECT_EQ(LFreed.load(), 1) << "the routed disconnect frees the connection once";
        } else {
            X->Free();
        }
        // LAPI is declared after C and is destroyed first, so it is unregistered here while both
        // exist.
        if (R.API > 0) C->UnRegisterAPI(LAPI.get());
    }
}

//--- Outgoing queues ------------------------------------------------------------------------------

TqzvQueueObject* Item(TOpcode AOpCode, const std::string& AText) {
    // Binary payloads go into the item's stream and every other opcode, ping and close included,
    // uses Text. A new opcode with a binary payload would need its own case here.
    auto* L = new TqzvQueueObject();
    L->OpCode = AOpCode;
    if (AOpCode == opBinary) {
        TMemoryStream S;
        S.WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
        L->SetStream(S);
    } else {
        L->Text = AText;
    }
    return L;
}

TEST(WSComponentQueues, FlushesLevelZeroOneTwoAfterTheHandshakeAndNothingBefore) {
    TOwned<TTestWSServerComponent> C(new TTestWSServerComponent());
    test::TWSMemoryLink LLink;
    TTestWSConnection& X = LLink.C;
    // The items are added out of level order on purpose. If the flush followed the order of
    // adding, "two" would come first on the wire instead of last.
    X.GetQueueLevel2().AddObject(Item(opText, "two"));
    X.GetQueueLevel0().AddObject(Item(opText, "zero"));
    X.GetQueueLevel1().AddObject(Item(opBinary, "one"));
    X.GetQueueLevel0().AddObject(Item(opPing, "ping"));
    // A close item is taken from its queue but not sent: the expected frames hold no opcode 8, and
    // the queue must still be empty at the end.
    X.GetQueueLevel1().AddObject(Item(opClose, "dropped"));

    // Stands for a connection whose handshake is not finished. The flush must then write nothing
    // and also keep the items, which the count of 2 at level 0 checks.
    X.Disable();
    C->FlushConnectionQueues(&X);
    EXPECT_TRUE(LLink.TakeWritten().empty());
    // LockList must be paired with the UnlockList below. EXPECT is used because an ASSERT that
    // fails would return with the list still locked.
    EXPECT_EQ(X.GetQueueLevel0().LockList()->Count(), 2);
    X.GetQueueLevel0().UnlockList();

    X.Enable();
    C->FlushConnectionQueues(&X);
    std::vector<std::pair<int, std::string>> LFrames;
    // The mask keeps the low four bits of the first byte, the opcode, and drops the FIN bit: 0x81
    // for a final text frame becomes 1.
    for (const test::TWSFrame& F : test::ParseWSFrames(LLink.TakeWritten())) LFrames.emplace_back(F.First & 0x0F, F.Payload);
    // Wire opcodes: 1 text, 2 binary, 9 ping.
    EXPECT_EQ(LFrames, (std::vector<std::pair<int, std::string>>{{1, "zero"}, {9, "ping"}, {2, "one"}, {1, "two"}}));
    for (TqzvQueueList* Q : {&X.GetQueueLevel0(), &X.GetQueueLevel1(), &X.GetQueueLevel2()}) EXPECT_TRUE(Q->IsEmpty());
}

//--- Timers ------------------------------------------------------------------------------------------

TDateTime At(double ASeconds) { return 45000.0 + ASeconds / 86400.0; }

// A pong counts as in time when it lies less than the time-out from the last ping, in either
// direction: 70.1 against 100 is 29.9 seconds off and passes, 60 against 100 is 40 off and does
// not. Without such a pong, the age of a ping decides between waiting and timed out.
TEST(WSHeartBeatTimeout, DecidesByTheDistancesOfPingPongAndFirstPing) {
    struct {
        const char* Name;
        // Both in seconds. With an interval of 10 and a time-out of 30 the first ping's age
        // counts: 100 - 70 = 30 times out, 100 - 80 = 20 waits. With an interval of 60 the last
        // ping's age counts: 130 - 100 = 30 times out, while 129 - 100 = 29 waits although the
        // first ping is 119 seconds old.
        int Interval, Timeout;
        // Seconds on one time line, which At turns into fractions of a day. A LastPong of 0 lies
        // 100 seconds before the last ping and so plays the peer that never answered.
        double LastPing, LastPong, FirstPing, Now;
        TqzvWSHeartBeatVerdict Expected;
    } const KRows[] = {
        {"pong right after the ping", 10, 30, 100, 100.5, 100, 101, hbvPongInTime},
        {"pong 29.9 seconds off is in time", 10, 30, 100, 70.1, 60, 140, hbvPongInTime},
        {"no pong, first ping 30 seconds ago", 10, 30, 100, 60, 70, 100, hbvTimedOut},
        {"no pong, first ping 20 seconds ago", 10, 30, 100, 60, 80, 100, hbvWaiting},
        {"a peer that never answered", 10, 30, 100, 0, 60, 100, hbvTimedOut},
        {"pings rarer than the time-out: the last ping's age", 60, 30, 100, 50, 10, 130, hbvTimedOut},
        {"the last ping 29 seconds old", 60, 30, 100, 50, 10, 129, hbvWaiting},
        {"equal interval and time-out: last ping old enough", 30, 30, 100, 0, 90, 130, hbvTimedOut},
        {"equal interval and time-out: neither old enough", 30, 30, 100, 0, 90, 115, hbvWaiting},
    };
    for (const auto& R : KRows) {
        // Some rows sit exactly on the 30-second limit, and At stores times as days in floating
        // point. A change to the comparison or to the rounding can flip those rows first.
        EXPECT_EQ(HeartBeatTimeoutVerdict(At(R.LastPing), At(R.LastPong), At(R.FirstPing), At(R.Now), R.Interval,
                                          R.Timeout),
                  R.Expected)
            << R.Name;
    }
}

TEST(WSComponentTimers, AZeroIntervalMakesTheTimerButNeverEnablesItAndAZeroTimeoutMakesNone) {
    TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
    C->HeartBeat().Enabled = true;
    C->HeartBeat().Interval = 0;
    C->HeartBeat().Timeout = 0;
    C->StartHeartBeat();
    // ASSERT, because the next line dereferences the timer.
    ASSERT_NE(C->HeartBeatTimer(), nullptr);
    EXPECT_FALSE(C->HeartBeatTimer()->Enabled());
    C->StartHeartBeatTimeout();
    EXPECT_EQ(C->HeartBeatTimeoutTimer(), nullptr);
    // Disabled options start nothing.
    C->HeartBeat().Enabled = false;
    // A second component is needed: C already has a heartbeat timer, so a null pointer could not
    // be expected there. D keeps its default options, which leave both heartbeat and watchdog off.
    TOwned<TTestWSClientComponent> D(new TTestWSClientComponent());
    D->StartHeartBeat();
    D->StartWatchDog();
    EXPECT_EQ(D->HeartBeatTimer(), nullptr);
    EXPECT_EQ(D->WatchDogTimer(), nullptr);
}

TEST(WSComponentTimers, AChangeOfNotifyEventsReachesEveryTimer) {
    TOwned<TTestWSServerComponent> C(new TTestWSServerComponent());
    // Set before any timer is started, so that the first loop shows the mode being taken at
    // creation and the second shows it being changed later.
    C->SetNotifyEvents(neAsynchronous);
    C->HeartBeat().Enabled = true;
    // Intervals of 300 seconds keep these timers from ticking while the test looks at them.
    C->HeartBeat().Interval = 300;
    C->HeartBeat().Timeout = 300;
    C->WatchDog().Enabled = true;
    C->WatchDog().Interval = 300;
    C->StartHeartBeat();
    C->StartHeartBeatTimeout();
    C->StartWatchDog();
    // No option is set for this timer, so it relies on the default options enabling it.
    C->StartConnectionsFree();
    std::vector<TqzvTimer*> LTimers = {C->HeartBeatTimer(), C->HeartBeatTimeoutTimer(), C->WatchDogTimer(),
                                       C->ConnectionsFreeTimer()};
    for (TqzvTimer* T : LTimers) {
        ASSERT_NE(T, nullptr);
        EXPECT_EQ(T->NotifyEvents(), neAsynchronous) << "made with the component's mode";
    }
    // The same pointers are read after each change, so SetNotifyEvents has to alter the timers in
    // place. Replacing them would leave LTimers pointing at freed objects.
    for (TwsNotifyEvent M : {neSynchronous, neNoSync}) {
        C->SetNotifyEvents(M);
        for (TqzvTimer* T : LTimers) EXPECT_EQ(T->NotifyEvents(), M);
    }
}

TEST(WSComponentTimers, TheWatchDogStopsAfterItsAttemptsAndAConnectResetsTheCount) {
    TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
    // This test blocks in WaitFor instead of pumping, so the ticks must not depend on the main
    // thread. With a synchronised mode the wait would run out.
    C->SetNotifyEvents(neNoSync);
    C->WatchDog().Enabled = true;
    C->WatchDog().Interval = 1;
    C->WatchDog().Attempts = 3;
    // Taken before the watchdog starts, so the measured time cannot come out shorter than the
    // ticks really took.
    const auto LStart = std::chrono::steady_clock::now();
    C->StartWatchDog();
    ASSERT_TRUE(C->Ticks.WatchDogTicks.WaitFor(3, 20000));
    // The tick is counted before the timer is gone, so its disappearance is waited for and not
    // checked at once.
    EXPECT_TRUE(test::WaitUntil([&] { return C->WatchDogTimer() == nullptr; }, 5000)) << "freed after the third";
    // Three intervals of one second make 3000 ms; 2500 leaves half a second for timer inaccuracy.
    EXPECT_GE(test::MillisecondsSince(LStart), 2500) << "three ticks a second apart";
    EXPECT_EQ(C->WatchDogAttempts(), 3);
    // One more interval and a half: no fourth tick.
    EXPECT_FALSE(C->Ticks.WatchDogTicks.WaitFor(4, 1500));

    TOwned<TTestWSConnection> X(new TTestWSConnection(TTestWSConnection::roleClient));
    // Raises the connect by hand with a connection that was never opened, since only the reset of
    // the count is of interest.
    C->DoEventConnect(X.get());
    EXPECT_EQ(C->WatchDogAttempts(), 0);
}

//--- Real peers ------------------------------------------------------------------------------------------

// Starts the node peer and returns its port.
uint16_t StartNodePeer(TChildProcess& APeer) {
    APeer.Start({"/usr/bin/env", KNodePath, "/usr/bin/node", KPeer, "server"});
    // Waits up to 30 seconds for the peer's first line, which has the form "port 4567"; substr(5)
    // then leaves the digits.
    const std::string L = APeer.ReadLine(30000);
    // ASSERT cannot be used in a function that returns a value. A wrong line is reported here and
    // gives port 0, on which the callers stop.
    EXPECT_EQ(L.rfind("port ", 0), 0u) << L;
    return L.rfind("port ", 0) == 0 ? static_cast<uint16_t>(std::stoi(L.substr(5))) : 0;
}

// The connection's reader hands what it receives to the component, as the
// client component does.
void Wire(TTestWSConnection& X, TqzvWSComponent& AComponent) {
    // Fragment events beside whole messages.
    X.SetFragmentedMessages(frgAll);
    // Holds the component by reference, so it must outlive the connection's reader. The tests
    // declare the component before the client for that reason: the client is destroyed first.
    X.OnReceived = [&AComponent](TTestWSConnection& C, const TWSReceived& R) {
        switch (R.Kind) {
            case 't':
                // DoNotifyMessage gets no text of its own but reads it from the connection, so it
                // has to be stored there before the call.
                C.SetMsgReceived(R.Data);
                AComponent.DoNotifyMessage(&C);
                break;
            case 'b': {
                TMemoryStream& S = *C.MsgBinaryReceived();
                // The connection's stream is used again for each binary message. Without the
                // Clear, a short message could keep the tail of a longer one before it.
                S.Clear();
                S.WriteBuffer(R.Data.data(), static_cast<int64_t>(R.Data.size()));
                AComponent.DoNotifyBinary(&C);
                break;
            }
            default: {
                TMemoryStream S;
                S.WriteBuffer(R.Data.data(), static_cast<int64_t>(R.Data.size()));
                AComponent.DoNotifyFragmented(&C, S, R.OpCode, R.Continuation);
                break;
            }
        }
    };
}

TEST(WSComponentPeers, DeliversEveryKindFromNodeOnTheMainThreadAndTheCloseCode) {
    TChildProcess LPeer;
    const uint16_t LPort = StartNodePeer(LPeer);
    ASSERT_NE(LPort, 0);
    TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
    C->SetNotifyEvents(neAsynchronous);
    // The connection belongs to LClient and is still used after the disconnect, so the component
    // must not free it.
    C->KeepConnections = true;
    std::vector<std::string> LSeen;
    const std::thread::id LMain = std::this_thread::get_id();
    bool LOffMain = false;
    auto LNote = [&](const std::string& S) {
        LSeen.push_back(S);
        // Collects over all calls: one handler run on another thread is enough to leave the flag
        // set.
        LOffMain |= std::this_thread::get_id() != LMain;
    };
    C->OnMessage = [&](TqzvWSConnection*, const String& T) { LNote("text " + T); };
    C->OnBinary = [&](TqzvWSConnection*, TMemoryStream& D) {
        LNote("binary " + std::string(static_cast<const char*>(D.Memory()), static_cast<size_t>(D.Size())));
    };
    C->OnFragmented = [&](TqzvWSConnection*, TMemoryStream& D, TOpcode O, bool AContinuation) {
        LNote("fragment " + std::string(static_cast<const char*>(D.Memory()), static_cast<size_t>(D.Size())) + " " +
              std::to_string(static_cast<int>(O)) + (AContinuation ? " more" : ""));
    };
    // -1 means not reported yet; a close code is never negative, so the pump further down can wait
    // for any other value.
    int32_t LCode = -1;
    C->OnDisconnect = [&](TqzvWSConnection*, int32_t ACode) { LCode = ACode; };

    TWSTestClient LClient;
    ASSERT_TRUE(LClient.Connect("127.0.0.1", LPort, "/", [&](TTestWSConnection& X) { Wire(X, *C); }));
    TTestWSConnection& X = LClient.Connection();
    C->Connection = &X;
    // Each text is a command to the peer: the part before the colon selects what it sends back,
    // and the bar in "ab|cd" marks where the message is split into frames.
    for (const char* M : {"text:hello", "binary:bytes", "frag:ab|cd", "text:last"}) X.WriteData(String(M));
    auto LJoined = [&] {
        std::string L;
        for (const std::string& S : LSeen) L += S + "; ";
        return L + "errors: " + X.Errors();
    };
    // Each kind has its own list: order holds within a kind.
    auto LOfKind = [&](const std::string& AKind) {
        std::vector<std::string> R;
        for (const std::string& S : LSeen) {
            // The space after the kind is part of the prefix and is cut off with it: "text hello"
            // gives "hello".
            if (S.rfind(AKind + " ", 0) == 0) R.push_back(S.substr(AKind.size() + 1));
        }
        return R;
    };
    ASSERT_TRUE(PumpUntil([&] { return LOfKind("text").size() + LOfKind("binary").size() >= 4; }, 15000))
        << LJoined();
    EXPECT_FALSE(LOffMain);
    EXPECT_EQ(LOfKind("text"), (std::vector<std::string>{"hello", "abcd", "last"})) << LJoined();
    EXPECT_EQ(LOfKind("binary"), std::vector<std::string>{"bytes"}) << LJoined();
    // Five events: one each for "hello", "bytes" and "last", and two for the message sent in two
    // frames.
    ASSERT_TRUE(PumpUntil([&] { return LOfKind("fragment").size() >= 5; }, 15000)) << LJoined();
    // The number is the opcode, 1 for text and 2 for binary. The split message first gives "ab"
    // marked as continuing, then a closing event that carries the whole "abcd" and not just "cd".
    EXPECT_EQ(LOfKind("fragment"), (std::vector<std::string>{"hello 1", "bytes 2", "ab 1 more", "abcd 1", "last 1"}))
        << LJoined();

    // The peer closes with a code; the reader ends and reports it.
    X.WriteData(String("close:4001"));
    // The reader must have ended before the disconnect is raised, because the close code comes
    // from what it received.
    ASSERT_TRUE(test::WaitUntil([&] { return X.ReadLoopEnded(); }, 15000));
    // Called from another thread, as a reader would do. The join blocks the main thread, so the
    // asynchronous mode must queue the event without waiting for it to be handled; the pump below
    // then runs it.
    std::thread([&] { C->DoNotifyDisconnect(&X); }).join();
    ASSERT_TRUE(PumpUntil([&] { return LCode != -1; }, 10000));
    EXPECT_EQ(LCode, 4001) << X.Errors();
    EXPECT_EQ(C->Released.Value(), 1);
    LClient.Stop();
}

TEST(WSComponentPeers, AHandlerThatStopsItsReaderCompletes) {
    TChildProcess LPeer;
    const uint16_t LPort = StartNodePeer(LPeer);
    ASSERT_NE(LPort, 0);
    TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
    C->SetNotifyEvents(neAsynchronous);
    TWSTestClient LClient;
    std::atomic<bool> LStopped{false};
    int LMessages = 0;
    C->OnMessage = [&](TqzvWSConnection*, const String&) {
        // The client is stopped on the first message alone. Messages already queued can still call
        // this handler afterwards and must just be counted.
        if (LMessages++ == 0) {
            // The reader is still delivering the burst meanwhile.
            LClient.Stop();
            // Set after Stop has returned, so waiting for the flag proves that Stop completes and
            // not merely that it was called. A reader waiting for the main thread here would be a
            // deadlock.
            LStopped = true;
        }
    };
    ASSERT_TRUE(LClient.Connect("127.0.0.1", LPort, "/", [&](TTestWSConnection& X) { Wire(X, *C); }));
    // 200 messages make it likely that deliveries are still under way when the first handler stops
    // the reader.
    for (int I = 0; I < 200; ++I) LClient.Connection().WriteData(String("text:m") + std::to_string(I));
    EXPECT_TRUE(PumpUntil([&] { return LStopped.load(); }, 20000));
    // Runs what is still queued while the locals captured by the handler are alive.
    PumpAll();
    // How many messages arrive before the stop depends on timing, so no exact number can be
    // expected.
    EXPECT_GE(LMessages, 1);
}

TEST(WSComponentPeers, TheHeartBeatPingsNodeAtItsInterval) {
    TChildProcess LPeer;
    const uint16_t LPort = StartNodePeer(LPeer);
    ASSERT_NE(LPort, 0);
    TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
    C->SetNotifyEvents(neAsynchronous);
    C->HeartBeat().Enabled = true;
    C->HeartBeat().Interval = 1;
    C->HeartBeat().Timeout = 2;
    std::vector<std::string> LSeen;
    C->OnMessage = [&](TqzvWSConnection*, const String& T) { LSeen.push_back(T); };
    // An exception goes into the same list as the messages, so a false time-out report would take
    // the place of the expected "pings" answer and fail the check below.
    C->OnException = [&](TqzvWSConnection*, Exception& E) { LSeen.push_back("exception " + E.Message()); };
    TWSTestClient LClient;
    ASSERT_TRUE(LClient.Connect("127.0.0.1", LPort, "/", [&](TTestWSConnection& X) { Wire(X, *C); }));
    TTestWSConnection& X = LClient.Connection();
    C->Connection = &X;
    C->StartHeartBeat();
    // The ticks run on this thread (the component's mode).
    ASSERT_TRUE(PumpUntil([&] { return C->Ticks.HeartBeatTicks.Value() >= 3; }, 20000));
    // Stopped before the tick times are copied, so the list no longer grows and its size can be
    // compared with the peer's count.
    C->StopHeartBeat();
    const auto LTimes = C->Ticks.HeartBeatTimes();
    for (size_t I = 1; I < LTimes.size(); ++I) {
        const auto LGap = std::chrono::duration_cast<std::chrono::milliseconds>(LTimes[I] - LTimes[I - 1]).count();
        // The interval is 1000 ms. The lower limit allows 300 ms of jitter, and the upper one is
        // wide so that a busy machine does not fail the test.
        EXPECT_GE(LGap, 700) << I;
        EXPECT_LE(LGap, 5000) << I;
    }
    // The peer saw the pings and answered them.
    X.WriteData(String("pings"));
    ASSERT_TRUE(PumpUntil([&] { return !LSeen.empty(); }, 10000));
    // Every tick must have sent exactly one ping: with three ticks recorded the peer has to answer
    // "pings 3".
    EXPECT_EQ(LSeen[0], "pings " + std::to_string(LTimes.size()));
    // Times are in days, so 1.0 / 86400 is one second: the last pong may be up to a second older
    // than the last ping.
    EXPECT_GE(X.LastPong(), X.LastPing() - 1.0 / 86400);
    LClient.Stop();
}

TEST(WSComponentPeers, APausedPeerIsReportedAsAHeartBeatTimeout) {
    TChildProcess LPeer(
        {"/usr/bin/python3", std::string(QZV_TEST_SUPPORT_DIR) + "/ws_autobahn_peer.py", "ping-server"});
    const std::string LPort = LPeer.ReadLine(30000);
    ASSERT_EQ(LPort.rfind("port ", 0), 0u) << LPort;
    TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
    C->SetNotifyEvents(neAsynchronous);
    C->HeartBeat().Enabled = true;
    C->HeartBeat().Interval = 1;
    C->HeartBeat().Timeout = 2;
    std::vector<std::string> LSeen;
    C->OnException = [&](TqzvWSConnection*, Exception& E) { LSeen.push_back(E.Message()); };
    TWSTestClient LClient;
    // No Wire here: the test needs no messages, just the pongs the connection handles and the
    // component's exception event.
    ASSERT_TRUE(LClient.Connect("127.0.0.1", static_cast<uint16_t>(std::stoi(LPort.substr(5)))));
    TTestWSConnection& X = LClient.Connection();
    C->Connection = &X;
    C->StartHeartBeat();
    // Answered pings: time-out ticks pass without a report.
    ASSERT_TRUE(PumpUntil([&] { return C->Ticks.TimeoutTicks.Value() >= 1; }, 20000));
    // Checked after at least one time-out tick, so an empty list means that the rule ran and found
    // the pongs in time.
    EXPECT_TRUE(LSeen.empty());
    EXPECT_GE(C->Ticks.FirstPingCleared.load(), 1) << "cleared by the pong in time";

    // The paused process keeps its connection open but answers no more pings, so the loss can be
    // noticed through the missing pongs and not through a close.
    LPeer.Pause();
    const auto LPaused = std::chrono::steady_clock::now();
    ASSERT_TRUE(PumpUntil([&] { return !LSeen.empty(); }, 20000));
    const int64_t LAfter = test::MillisecondsSince(LPaused);
    EXPECT_EQ(LSeen, std::vector<std::string>{"HeartBeat Timeout exceeded."});
    // The rule waits for the time-out after the first unanswered ping: at
    // least about T, at most T plus a ping interval plus a tick of its own.
    EXPECT_GE(LAfter, 1000);
    // With a time-out of 2 and an interval of 1 second the report is due well before this; the
    // rest is room for a slow machine.
    EXPECT_LE(LAfter, 12000);
    EXPECT_TRUE(X.Disconnected()) << "the connection is dropped";
    LPeer.Resume();
    // The heartbeat is stopped before the client, because the component's Connection still points
    // to the connection that LClient owns.
    C->StopHeartBeat();
    LClient.Stop();
}

}  // namespace
}  // namespace qzv
