// Interoperation with node's ws (Debian's node-ws): echo servers and
// clients both ways over a table of permessage-deflate settings (window
// bits on both sides, both takeover flags), messages of 0 B to 1 MiB, some
// fragmented and compressed by the peer; the older spelling of the server
// window between the library's own client and server; and Ping with a
// time-out against a peer that stops answering.
#include "websocket/connection/qzvWSConnection_Net.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "support/CaseText.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"
#include "support/WebSocketHarness.h"

namespace qzv {
namespace {

using nlohmann::json;
using test::TChildProcess;
using test::TTestWSConnection;
using test::TWSReceived;
using test::TWSTestClient;
using test::TWSTestServer;

const std::string KNode = "/usr/bin/node";
const std::string KNodePath = "NODE_PATH=/usr/share/nodejs";
const std::string KNodePeer = std::string(QZV_TEST_SUPPORT_DIR) + "/ws_node_peer.js";

// One row of settings, as RFC 7692 names them; 0: not asked for.
struct TSetting {
    const char* Name;
    int ServerMaxWindowBits;
    int ClientMaxWindowBits;
    bool ServerNoContextTakeover;
    bool ClientNoContextTakeover;
    bool Deflate = true;
};

const TSetting KSettings[] = {
    {"no compression", 0, 0, false, false, false},
    {"defaults", 0, 0, false, false},
    {"server window 9", 9, 0, false, false},
    {"client window 9", 0, 9, false, false},
    {"windows 10 and 12", 10, 12, false, false},
    {"windows 15 and 15", 15, 15, false, false},
    {"no server takeover", 0, 0, true, false},
    {"no client takeover", 0, 0, false, true},
    {"no takeover, windows 11 and 13", 11, 13, true, true},
};

// ws's options for the same row.
json WsOptions(const TSetting& S) {
    if (!S.Deflate) return {{"deflate", false}};
    json D = json::object();
    if (S.ServerMaxWindowBits) D["serverMaxWindowBits"] = S.ServerMaxWindowBits;
    if (S.ClientMaxWindowBits) D["clientMaxWindowBits"] = S.ClientMaxWindowBits;
    if (S.ServerNoContextTakeover) D["serverNoContextTakeover"] = true;
    if (S.ClientNoContextTakeover) D["clientNoContextTakeover"] = true;
    return {{"deflate", D}};
}

// The library's side of the same row.
void Apply(TTestWSConnection& C, const TSetting& S) {
    TqzvWSExtension_PerMessage_Deflate& D = C.Extensions().PerMessage_Deflate();
    D.SetEnabled(S.Deflate);
    if (C.Role() == TTestWSConnection::roleClient) {
        if (S.ServerMaxWindowBits) D.SetServerMaxWindowBits(S.ServerMaxWindowBits);
        if (S.ClientMaxWindowBits) D.SetClientMaxWindowBits(S.ClientMaxWindowBits);
        D.SetServerNoContextTakeOver(S.ServerNoContextTakeover);
        D.SetClientNoContextTakeOver(S.ClientNoContextTakeover);
    }
}

const size_t KSizes[] = {0, 1, 125, 126, 1000, 65535, 65536, 300000, 1048576};

class WSInteropWithWs : public testing::TestWithParam<TSetting> {};

// The library's client against ws's echo server.
TEST_P(WSInteropWithWs, OurClientWsServer) {
    const TSetting& S = GetParam();
    TChildProcess LServer({"/usr/bin/env", KNodePath, KNode, KNodePeer, "server", WsOptions(S).dump()});
    const std::string LPort = LServer.ReadLine(30000);
    ASSERT_EQ(LPort.rfind("port ", 0), 0u) << LPort;
    TWSTestClient LClient;
    ASSERT_TRUE(LClient.Connect("127.0.0.1", static_cast<uint16_t>(std::stoi(LPort.substr(5))), "/",
                                [&](TTestWSConnection& C) { Apply(C, S); }))
        << LClient.Connection().Errors();
    TTestWSConnection& C = LClient.Connection();
    EXPECT_EQ(C.Extensions().PerMessage_Deflate().Active(), S.Deflate);

    std::vector<TWSReceived> LSent;
    uint32_t LSeed = 1;
    for (size_t N : KSizes) {
        for (int LKind = 0; LKind < 3; ++LKind) {
            const std::string P = test::WSTextPattern(N, LSeed++);
            if (LKind == 0) {
                C.WriteData(P);
                LSent.push_back({'t', P});
            } else {
                TBytesStream LStream(TBytes(P.begin(), P.end()));
                // Binary messages whole, then cut into frames of 4000 bytes.
                C.WriteData(LStream, LKind == 2 ? 4000 : 0);
                LSent.push_back({'b', P});
            }
        }
    }
    ASSERT_TRUE(C.Events.WaitFor(static_cast<int>(LSent.size()), 30000)) << C.Errors();
    const std::vector<TWSReceived> R = C.Received();
    ASSERT_EQ(R.size(), LSent.size());
    for (size_t I = 0; I < R.size(); ++I) {
        EXPECT_EQ(R[I].Kind, LSent[I].Kind) << I;
        EXPECT_TRUE(R[I].Data == LSent[I].Data) << "echo " << I << " of " << LSent[I].Data.size() << " bytes";
    }
    EXPECT_EQ(C.Errors(), "");
}

// ws's client against the library's echo server; the client sends some
// messages in fragments, compressed as one message.
TEST_P(WSInteropWithWs, WsClientOurServer) {
    const TSetting& S = GetParam();
    TWSTestServer LServer([&](TTestWSConnection& C) {
        C.Echo = true;
        Apply(C, S);
    });
    json LPlan = json::array();
    for (size_t N : KSizes) {
        LPlan.push_back({{"size", N}, {"binary", false}});
        LPlan.push_back({{"size", N}, {"binary", true}});
        LPlan.push_back({{"size", N}, {"binary", N % 2 == 0}, {"fragments", 3}});
    }
    const std::string LUrl = "ws://127.0.0.1:" + std::to_string(LServer.Port()) + "/";
    TChildProcess LClient(
        {"/usr/bin/env", KNodePath, KNode, KNodePeer, "client", LUrl, WsOptions(S).dump(), LPlan.dump()});
    const std::string LExtensions = LClient.ReadLine(30000);
    if (S.Deflate)
        EXPECT_EQ(LExtensions.rfind("extensions permessage-deflate", 0), 0u) << LExtensions;
    else
        EXPECT_EQ(LExtensions, "extensions -");
    EXPECT_EQ(LClient.ReadLine(60000), "ok " + std::to_string(LPlan.size()));
    EXPECT_EQ(LClient.ReadLine(10000), "close 1000");
    TTestWSConnection* C = LServer.Connection(0);
    ASSERT_NE(C, nullptr);
    EXPECT_EQ(C->Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Settings, WSInteropWithWs, testing::ValuesIn(KSettings),
                         [](const testing::TestParamInfo<TSetting>& I) { return test::CaseName(I.param.Name); });

// The older spelling of the server's window, between the library's own
// client and server: the answer keeps it, and both sides keep to it.
TEST(WSInteropOwn, TheServerWindowInEitherSpelling) {
    for (const char* LName : {"server_max_window_bits", "serv_max_window_bits"}) {
        SCOPED_TRACE(LName);
        TWSTestServer LServer([](TTestWSConnection& C) {
            C.Echo = true;
            C.Extensions().PerMessage_Deflate().SetEnabled(true);
        });
        TWSTestClient LClient;
        ASSERT_TRUE(LClient.Connect("127.0.0.1", LServer.Port(), "/", [&](TTestWSConnection& C) {
            C.Extensions().PerMessage_Deflate().SetEnabled(true);
            C.UseExtensionsOffer = true;
            C.ExtensionsOffer = String("permessage-deflate; client_max_window_bits; ") + LName + "=10";
        }));
        TTestWSConnection& C = LClient.Connection();
        EXPECT_EQ(C.Extensions().PerMessage_Deflate().ServerMaxWindowBits(), 10);
        bool LAnswered = false;
        for (int32_t I = 0; I < C.HeadersResponse().Count(); ++I)
            LAnswered |= ContainsTextCI(C.HeadersResponse().Strings(I), String(LName) + "=10");
        EXPECT_TRUE(LAnswered);
        const std::string P = test::WSTextPattern(200000, 3);
        C.WriteData(P);
        ASSERT_TRUE(C.Events.WaitFor(1, 10000));
        EXPECT_TRUE(C.Received()[0].Data == P);
        EXPECT_EQ(LServer.Connection(0)->Extensions().PerMessage_Deflate().ServerMaxWindowBits(), 10);
    }
}

//--- Ping with a time-out ---------------------------------------------------------------

// The peer answers each distinct ping payload once; it can be paused.
TEST(WSPingTimeOut, TrueOnThePongFalseInTimeWhenThePeerIsPausedOrThePongIsStale) {
    TChildProcess LPeer(
        {"/usr/bin/python3", std::string(QZV_TEST_SUPPORT_DIR) + "/ws_autobahn_peer.py", "ping-server"});
    const std::string LPort = LPeer.ReadLine(30000);
    ASSERT_EQ(LPort.rfind("port ", 0), 0u) << LPort;
    TWSTestClient LClient;
    ASSERT_TRUE(LClient.Connect("127.0.0.1", static_cast<uint16_t>(std::stoi(LPort.substr(5)))));
    TTestWSConnection& C = LClient.Connection();

    EXPECT_TRUE(C.Ping("first", 10000));

    // A paused peer: False once the time is up, not before, not much after.
    LPeer.Pause();
    auto LStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(C.Ping("second", 300));
    const int64_t LWaited = test::MillisecondsSince(LStart);
    EXPECT_GE(LWaited, 290) << "the tick clock counts whole milliseconds";
    EXPECT_LT(LWaited, 5000);
    // The text of the pong that answered before counts for nothing.
    EXPECT_FALSE(C.Ping("first", 100));
    EXPECT_FALSE(C.Ping("", 100)) << "an empty text never matched at once";

    // Once the peer goes on, it answers "second", "first" (its first
    // "first" was answered already: this one stays unanswered) and "": the
    // wait for a fresh "first" gets only the older pings' pongs.
    std::thread LWake([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        LPeer.Resume();
    });
    EXPECT_FALSE(C.Ping("first", 1500)) << "a stale pong ended the wait";
    LWake.join();
    EXPECT_TRUE(C.Ping("third", 10000));
    EXPECT_EQ(C.Errors(), "");
}

}  // namespace
}  // namespace qzv
