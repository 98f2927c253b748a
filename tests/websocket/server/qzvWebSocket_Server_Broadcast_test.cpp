// The server component's broadcasts, writes by GUID, heartbeat, watchdog
// and monitor, with python3-websockets clients (many in one process) and a
// raw client that never answers pings.
#include "websocket/server/qzvWebSocket_Server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"
#include "support/WSServerComponent.h"

namespace qzv {
namespace {

using nlohmann::json;
using test::TEventCounter;
using test::TTestServer;

std::string Script(const char* AName) { return std::string(QZV_TEST_SUPPORT_DIR) + "/" + AName; }

std::string Url(uint16_t APort) { return "ws://127.0.0.1:" + std::to_string(APort) + "/"; }

// A server whose clients name themselves with "id:<i>".
struct TNamed {
    TOwned<TTestServer> S{new TTestServer()};
    std::mutex Lock;
    std::map<int, std::string> Guids;
    TEventCounter Named, Disconnects;

    TNamed() {
        S->OnMessage = [this](TqzvWSConnection* C, const String& T) {
            if (T.rfind("id:", 0) != 0) return;
            {
                std::lock_guard<std::mutex> L(Lock);
                Guids[std::stoi(T.substr(3))] = C->Guid();
            }
            Named.Bump();
        };
        S->OnDisconnect = [this](TqzvWSConnection*, int32_t) { Disconnects.Bump(); };
        S->RegisterProtocol("chat");
        S->Bind();
    }
    std::string Guid(int I) {
        std::lock_guard<std::mutex> L(Lock);
        return Guids[I];
    }
    std::string Guids_(std::initializer_list<int> AList) {
        std::string R;
        for (int I : AList) R += (R.empty() ? "" : ",") + Guid(I);
        return R;
    }
    // "end" to each of the connections 0 .. ACount-1 still open.
    void End(int ACount, const std::set<int>& AClosed = {}) {
        for (int I = 0; I < ACount; ++I)
            if (!AClosed.count(I)) S->WriteData(Guid(I), String("end"));
    }
};

// The many-clients peer.
struct TPeers {
    test::TChildProcess P;
    bool Start(uint16_t APort, int ACount, int AProtocolEvery) {
        if (!P.Start({"/usr/bin/python3", Script("ws_broadcast_peer.py"), Url(APort), std::to_string(ACount),
                      std::to_string(AProtocolEvery)},
                     std::string(), true))
            return false;
        return P.ReadLine(60000) == "ready";
    }
    json Report() {
        P.WriteLine("report");
        const std::string L = P.ReadLine(60000);
        return L.empty() ? json::object() : json::parse(L);
    }
    bool Close(const std::vector<int>& AIndexes) {
        std::string L = "close ";
        for (int I : AIndexes) L += std::to_string(I) + ",";
        P.WriteLine(L);
        return P.ReadLine(30000) == "closed";
    }
    ~TPeers() {
        if (P.Started()) {
            P.WriteLine("quit");
            if (P.Wait(10000) < 0) P.Stop();
        }
    }
};

// Who got what: the indexes whose list is exactly {AWhat}, and that no one
// else got anything.
std::set<int> Receivers(const json& AReport, const std::string& AWhat) {
    std::set<int> R;
    for (auto& [K, V] : AReport.items()) {
        if (V.empty()) continue;
        EXPECT_EQ(V.size(), 1u) << "connection " << K << ": " << V.dump();
        if (V.size() == 1 && V[0] == AWhat) R.insert(std::stoi(K));
    }
    return R;
}

//--- Broadcast by protocol, channel, Include and Exclude -------------------------------------------

struct TBroadcastRow {
    const char* Name;
    const char* Channel;
    const char* Protocol;
    std::vector<int> Exclude;
    std::vector<int> Include;
    std::set<int> Expected;
};

TEST(ServerBroadcast, ByProtocolChannelIncludeAndExclude) {
    // Six clients: 0, 2 and 4 speak "chat"; 1 and 3 joined "news".
    const std::vector<TBroadcastRow> KRows = {
        {"an empty protocol reaches only those without one", "", "", {}, {}, {1, 3, 5}},
        {"the protocol, case ignored", "", "CHAT", {}, {}, {0, 2, 4}},
        {"excluding one", "", "", {1}, {}, {3, 5}},
        {"including two", "", "", {}, {1, 5}, {1, 5}},
        {"including one of another protocol", "", "", {}, {1, 2}, {1}},
        {"a channel", "news", "", {}, {}, {1, 3}},
        {"a channel, excluding a member", "news", "", {3}, {}, {1}},
        {"a channel nobody joined", "sport", "", {}, {}, {}},
    };
    for (bool LChannelList : {true, false}) {
        SCOPED_TRACE(LChannelList ? "channel list" : "subscriptions");
        TNamed N;
        N.S->Optimizations().Channels.Enabled = LChannelList;
        N.S->SetActive(true);
        TPeers LPeers;
        ASSERT_TRUE(LPeers.Start(N.S->BoundPort(), 6, 2));
        ASSERT_TRUE(N.Named.WaitFor(6, 30000));
        for (int I : {1, 3}) N.S->GetConnectionByGuid(N.Guid(I))->DoSubscribe("news");
        auto Indexes = [&](const std::vector<int>& A) {
            std::string R;
            for (int I : A) R += (R.empty() ? "" : ",") + N.Guid(I);
            return R;
        };
        for (const TBroadcastRow& R : KRows) {
            SCOPED_TRACE(R.Name);
            N.S->Broadcast(String("hello"), R.Channel, R.Protocol, Indexes(R.Exclude), Indexes(R.Include));
            N.End(6);
            EXPECT_EQ(Receivers(LPeers.Report(), "t:hello"), R.Expected);
        }
        // A stream goes the same ways.
        TMemoryStream LBytes;
        const uint8_t K123[] = {1, 2, 3};
        LBytes.WriteBuffer(K123, 3);
        N.S->Broadcast(LBytes);
        N.End(6);
        EXPECT_EQ(Receivers(LPeers.Report(), "b:010203"), (std::set<int>{1, 3, 5}));

        // One by GUID; an unknown GUID with no balancer is not written.
        EXPECT_TRUE(N.S->WriteData(N.Guid(4), String("direct")));
        TMemoryStream LOne;
        LOne.WriteBuffer(K123, 1);
        EXPECT_TRUE(N.S->WriteData(N.Guid(5), LOne));
        EXPECT_FALSE(N.S->WriteData("00000000000000000000000000000000", String("nobody")));
        N.End(6);
        const json LReport = LPeers.Report();
        EXPECT_EQ(Receivers(LReport, "t:direct"), (std::set<int>{4}));
        EXPECT_EQ(Receivers(LReport, "b:01"), (std::set<int>{5}));
        N.S->SetActive(false);
    }
}

//--- Many clients on each engine ---------------------------------------------------------------

struct TEngine {
    const char* Name;
    TwsIOHandler Type;
    bool ThreadPool;
};

class ServerManyClients : public ::testing::TestWithParam<TEngine> {};

TEST_P(ServerManyClients, EachGetsABroadcastOnceAndHalfLeaveDuringBroadcasts) {
    constexpr int KClients = 200;
    TNamed N;
    N.S->IOHandlerOptions().IOHandlerType = GetParam().Type;
    N.S->SetThreadPool(GetParam().ThreadPool);
    if (GetParam().ThreadPool) N.S->ThreadPoolOptions().PoolSize = KClients + 16;
    N.S->SetActive(true);
    TPeers LPeers;
    ASSERT_TRUE(LPeers.Start(N.S->BoundPort(), KClients, 0));
    ASSERT_TRUE(N.Named.WaitFor(KClients, 60000));
    EXPECT_EQ(N.S->Count(), KClients);

    N.S->Broadcast(String("once"));
    N.End(KClients);
    EXPECT_EQ(Receivers(LPeers.Report(), "t:once").size(), static_cast<size_t>(KClients));

    // The even half leaves while broadcasts go on.
    std::vector<int> LLeaving;
    std::set<int> LClosed;
    for (int I = 0; I < KClients; I += 2) {
        LLeaving.push_back(I);
        LClosed.insert(I);
    }
    std::atomic<bool> LStop{false};
    std::atomic<int> LSent{0};
    std::thread LBroadcasts([&] {
        for (int I = 0; I < 2000 && !LStop.load(); ++I) {
            N.S->Broadcast(String("b") + std::to_string(I));
            LSent.store(I + 1);
        }
    });
    ASSERT_TRUE(test::WaitUntil([&] { return LSent.load() > 0; }, 10000));
    ASSERT_TRUE(LPeers.Close(LLeaving));
    ASSERT_TRUE(N.Disconnects.WaitFor(KClients / 2, 60000))
        << N.Disconnects.Value() << " disconnects, " << LSent.load() << " broadcasts, " << N.S->Count() << " left";
    LStop.store(true);
    LBroadcasts.join();
    EXPECT_TRUE(test::WaitUntil([&] { return N.S->Count() == KClients / 2; }, 30000));

    // Those that stayed got every broadcast once, in order.
    N.End(KClients, LClosed);
    const json LReport = LPeers.Report();
    for (int I = 1; I < KClients; I += 2) {
        const json& V = LReport[std::to_string(I)];
        ASSERT_EQ(V.size(), static_cast<size_t>(LSent.load())) << "connection " << I;
        for (size_t J = 0; J < V.size(); ++J) ASSERT_EQ(V[J], "t:b" + std::to_string(J));
    }
    N.S->SetActive(false);
    EXPECT_EQ(N.S->Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerManyClients,
                         ::testing::Values(TEngine{"Default", iohDefault, false},
                                           TEngine{"ThreadPool", iohDefault, true},
                                           TEngine{"CompletionPort", iohIOCP, false}),
                         [](const auto& I) { return std::string(I.param.Name); });

//--- Heartbeat ------------------------------------------------------------------------------------

TEST(ServerHeartBeat, ASilentClientIsDroppedAnExemptOneIsNeverPinged) {
    TNamed N;
    N.S->HeartBeat().Enabled = true;
    N.S->HeartBeat().Interval = 5;
    N.S->HeartBeat().Timeout = 10;
    std::mutex LLock;
    std::vector<std::string> LExceptions;
    std::string LSilentGuid;
    std::chrono::steady_clock::time_point LDropped{};
    TEventCounter LDrops;
    N.S->OnException = [&](TqzvWSConnection* C, Exception& E) {
        std::lock_guard<std::mutex> L(LLock);
        LExceptions.push_back(E.Message());
        if (C && C->Guid() == LSilentGuid) {
            LDropped = std::chrono::steady_clock::now();
            LDrops.Bump();
        }
    };
    // Connection 0 of the python peer answers its own heartbeat.
    std::atomic<int> LExemptAsked{0};
    N.S->OnBeforeHeartBeat = [&](TObject*, TqzvWSConnection* C, bool& Handled) {
        if (C->Guid() == N.Guid(0)) {
            Handled = true;
            LExemptAsked.fetch_add(1);
        }
    };
    N.S->SetActive(true);
    TPeers LPeers;
    ASSERT_TRUE(LPeers.Start(N.S->BoundPort(), 2, 0));
    ASSERT_TRUE(N.Named.WaitFor(2, 30000));

    TEventCounter LConnects;
    // No ping can reach the silent client before it connects: the lower
    // bound counts from before its start, the upper one from its upgrade.
    const auto LBeforeStart = std::chrono::steady_clock::now();
    test::TChildProcess LSilent;
    ASSERT_TRUE(LSilent.Start({"/usr/bin/python3", Script("ws_broadcast_peer.py"), "silent", Url(N.S->BoundPort())},
                              std::string(), true));
    ASSERT_EQ(LSilent.ReadLine(30000), "upgraded");
    ASSERT_TRUE(test::WaitUntil([&] { return N.S->Count() == 3; }, 10000));
    for (int32_t I = 0; I < N.S->Count(); ++I) {
        TqzvWSConnectionServer* C = N.S->GetConnectionByIndex(I);
        if (C && C->Guid() != N.Guid(0) && C->Guid() != N.Guid(1)) {
            std::lock_guard<std::mutex> L(LLock);
            LSilentGuid = C->Guid();
        }
    }
    ASSERT_FALSE(LSilentGuid.empty());

    // Its first ping comes within 5 s, the drop 10 s after it, seen by
    // the next check of the 10 s time-out timer.
    const auto LStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(LDrops.WaitFor(1, 40000));
    EXPECT_GE(std::chrono::duration<double>(LDropped - LBeforeStart).count(), 9.0);
    EXPECT_LE(std::chrono::duration<double>(LDropped - LStart).count(), 32.0);
    {
        std::lock_guard<std::mutex> L(LLock);
        EXPECT_EQ(LExceptions, std::vector<std::string>{"HeartBeat Timeout exceeded."});
    }
    EXPECT_TRUE(N.Disconnects.WaitFor(1, 10000));
    // The exempt one was asked each tick and never pinged; the other
    // answers and stays.
    EXPECT_GE(LExemptAsked.load(), 2);
    TqzvWSConnectionServer* LExempt = N.S->GetConnectionByGuid(N.Guid(0));
    ASSERT_NE(LExempt, nullptr);
    EXPECT_EQ(LExempt->LastPing(), 0);
    EXPECT_TRUE(LExempt->CustomHeartBeat());
    TqzvWSConnectionServer* LAnswering = N.S->GetConnectionByGuid(N.Guid(1));
    ASSERT_NE(LAnswering, nullptr);
    EXPECT_GT(LAnswering->LastPong(), 0);
    // The dropped one leaves the list once its context has ended.
    EXPECT_TRUE(test::WaitUntil([&] { return N.S->Count() == 2; }, 10000)) << N.S->Count();
    LSilent.Stop();
    N.S->SetActive(false);
}

//--- Watchdog and monitor ------------------------------------------------------------------------------

struct TLife {
    TEventCounter Startups, Shutdowns, Connects;
    void Watch(TTestServer& S) {
        S.OnStartup = [this](TObject*) { Startups.Bump(); };
        S.OnShutdown = [this](TObject*) { Shutdowns.Bump(); };
        S.OnConnect = [this](TqzvWSConnection*) { Connects.Bump(); };
    }
};

void WatchDogEvery(TTestServer& S, int32_t AAttempts, bool AMonitor, int32_t AMonitorTimeout = 5) {
    S.SetNotifyEvents(neNoSync);
    S.WatchDog().Enabled = true;
    S.WatchDog().Interval = 1;
    S.WatchDog().Attempts = AAttempts;
    S.WatchDog().Monitor.Enabled = AMonitor;
    S.WatchDog().Monitor.Timeout = AMonitorTimeout;
}

TEST(ServerWatchDog, AStoppedListenerIsStartedAgain) {
    // Outlives the server: a start or stop thread still running reports
    // into it until the server is freed.
    TLife LLife;
    auto S = TOwned<TTestServer>(new TTestServer());
    LLife.Watch(*S);
    S->Bind();
    WatchDogEvery(*S, 0, false);
    S->SetActive(true);
    ASSERT_TRUE(LLife.Startups.WaitFor(1));
    // Stopped behind the component's back, under its main lock as the
    // start/stop thread's changes are.
    S->EnterCS();
    S->TCPServer()->SetActive(false);
    S->LeaveCS();
    EXPECT_TRUE(LLife.Startups.WaitFor(2, 20000));
    EXPECT_TRUE(test::WaitUntil([&] { return S->Active(); }, 10000));
    S->SetActive(false);
}

TEST(ServerWatchDog, TheMonitorRestartsAListenerThatStoppedAnswering) {
    // Outlives the server: a start or stop thread still running reports
    // into it until the server is freed.
    TLife LLife;
    auto S = TOwned<TTestServer>(new TTestServer());
    LLife.Watch(*S);
    S->Bind("0.0.0.0");
    WatchDogEvery(*S, 0, true, 1);
    S->SetMute(true);
    S->SetActive(true);
    // A server bound to every address checks itself on 127.0.0.1.
    EXPECT_TRUE(LLife.Shutdowns.WaitFor(1, 30000));
    EXPECT_TRUE(LLife.Startups.WaitFor(2, 30000));
    S->SetMute(false);
    S->SetActive(false);
}

// Over TLS the monitor accepts the server's own certificate, though it is
// issued for "localhost" by an authority the client does not know, and
// refuses any other.
TEST(ServerWatchDog, TheMonitorOverTLSKnowsOnlyTheServersOwnCertificate) {
    for (bool LOwn : {true, false}) {
        SCOPED_TRACE(LOwn ? "own certificate" : "another certificate");
        TLife LLife;  // outlives the server, as above
        auto S = TOwned<TTestServer>(new TTestServer());
        LLife.Watch(*S);
        S->Bind();
        S->SetSSL(true);
        S->SSLOptions().CertFile = test::TTestPKI::Get().Localhost().Chain;
        S->SSLOptions().KeyFile = test::TTestPKI::Get().Localhost().Key;
        WatchDogEvery(*S, 3, true, 5);
        S->SetActive(true);
        {
            // Under the main lock, as the monitor reads them.
            S->EnterCS();
            TScopeExit LLeave([&] { S->LeaveCS(); });
            S->SSLOptions().Port = S->BoundPort();
            if (!LOwn) S->SSLOptions().CertFile = test::TTestPKI::Get().Other().Chain;
        }
        if (LOwn) {
            // The three attempts are used up, each one connected.
            ASSERT_TRUE(test::WaitUntil([&] { return S->WatchDogAttempts() >= 3; }, 60000));
            EXPECT_GE(LLife.Connects.Value(), 3);
            EXPECT_EQ(LLife.Shutdowns.Value(), 0);
        } else {
            EXPECT_TRUE(LLife.Shutdowns.WaitFor(1, 30000));
            EXPECT_EQ(LLife.Connects.Value(), 0);
        }
        S->SetActive(false);
    }
}

//--- Groups -------------------------------------------------------------------------------------------

TEST(ServerGroups, AConnectionLeavesItsGroupsBeforeItIsFreed) {
    TNamed N;
    std::mutex LLock;
    std::vector<std::string> LOrder;
    N.S->OnConnect = [&](TqzvWSConnection* C) {
        N.S->Groups().Add("room", C);
        N.S->Groups().Add("hall", C);
    };
    N.S->Groups().OnClientRemoved = [&](TObject*, TqzvWSServerGroupItem*, TqzvWSConnection* C) {
        std::lock_guard<std::mutex> L(LLock);
        // The object still stands here (a freed one would be seen by the
        // address sanitizer).
        LOrder.push_back("removed " + C->Guid());
    };
    N.S->OnDisconnect = [&](TqzvWSConnection* C, int32_t) {
        {
            std::lock_guard<std::mutex> L(LLock);
            LOrder.push_back("disconnect " + C->Guid());
        }
        N.Disconnects.Bump();
    };
    N.S->SetActive(true);
    TPeers LPeers;
    ASSERT_TRUE(LPeers.Start(N.S->BoundPort(), 2, 0));
    ASSERT_TRUE(N.Named.WaitFor(2, 30000));
    ASSERT_TRUE(LPeers.Close({0}));
    ASSERT_TRUE(N.Disconnects.WaitFor(1, 20000));
    {
        std::lock_guard<std::mutex> L(LLock);
        const std::string G = N.Guid(0);
        EXPECT_EQ(LOrder, (std::vector<std::string>{"removed " + G, "removed " + G, "disconnect " + G}));
    }
    // A group broadcast afterwards reaches the one left.
    N.S->Groups().BroadCast("room", "left");
    N.End(2, {0});
    EXPECT_EQ(Receivers(LPeers.Report(), "t:left"), (std::set<int>{1}));
    N.S->SetActive(false);
}

}  // namespace
}  // namespace qzv
