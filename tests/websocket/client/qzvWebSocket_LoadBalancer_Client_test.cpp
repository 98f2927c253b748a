// The load-balancer link: the messages it hands on, and a server behind a
// stand-in balancer (python3-websockets) that records what the server
// announces and routes addressed and broadcast messages back.
#include "websocket/client/qzvWebSocket_LoadBalancer_Client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Waiting.h"
#include "support/WSServerComponent.h"

namespace qzv {
namespace {

using nlohmann::json;
using test::TEventCounter;

std::string Script(const char* AName) { return std::string(QZV_TEST_SUPPORT_DIR) + "/" + AName; }

// Reaches the incoming steps without a connection.
class TLink : public TqzvWSLoadBalancerClient {
public:
    using TqzvWSLoadBalancerClient::OnClientFragmentedEvent;
    using TqzvWSLoadBalancerClient::OnClientMessageEvent;
};

void Fill(TMemoryStream& L, const std::string& A) {
    if (!A.empty()) L.WriteBuffer(A.data(), static_cast<int64_t>(A.size()));
    L.SetPosition(0);
}

TEST(LoadBalancerClient, IncomingMessagesAndFragments) {
    TOwned<TLink> L(new TLink());
    EXPECT_EQ(L->Options().Parameters(), "/qzv@load_balancer_client");
    EXPECT_EQ(L->NotifyEvents(), neNoSync);
    std::vector<std::string> LSeen;
    L->OnWriteDataText = [&](const String& G, const String& T) { LSeen.push_back("write " + G + " " + T); };
    L->OnBroadCastText = [&](const String& T, const String& C, const String& P, const String& E, const String& I) {
        LSeen.push_back("broadcast " + T + " " + C + " " + P + " " + E + " " + I);
    };
    L->OnWriteDataBinary = [&](const String& G, TStream& S) { LSeen.push_back("write-binary " + G + " " + std::to_string(S.Size())); };

    TqzvWSLoadBalancerMessage M;
    M.SetGuid("g1");
    M.SetText("hi");
    L->OnClientMessageEvent(nullptr, M.Write());
    M.Clear();
    M.SetText("all");
    M.SetChannel("news");
    M.SetProtocol("chat");
    M.SetExclude("x");
    M.SetInclude("y");
    L->OnClientMessageEvent(nullptr, M.Write());
    // A text fragment is UTF-8.
    M.Clear();
    M.SetGuid("g2");
    M.SetText("gr\xC3\xBC\xC3\x9F");
    TMemoryStream LFragment;
    Fill(LFragment, M.Write());
    L->OnClientFragmentedEvent(nullptr, LFragment, opText, false);
    TMemoryStream LBinary;
    Fill(LBinary, std::string("0000000002g3") + "\x01\x02");
    L->OnClientFragmentedEvent(nullptr, LBinary, opBinary, false);
    TMemoryStream LPing;
    Fill(LPing, M.Write());
    L->OnClientFragmentedEvent(nullptr, LPing, opPing, false);
    EXPECT_EQ(LSeen, (std::vector<std::string>{"write g1 hi", "broadcast all news chat x y",
                                               "write g2 gr\xC3\xBC\xC3\x9F", "write-binary g3 2"}));
}

//--- A server behind the stand-in ------------------------------------------------------------------

struct TStandIn {
    test::TChildProcess P;
    uint16_t Port = 0;
    bool Start() {
        if (!P.Start({"/usr/bin/python3", Script("lb_stand_in.py")}, std::string(), true)) return false;
        const std::string L = P.ReadLine(30000);
        if (L.rfind("port ", 0) != 0) return false;
        Port = static_cast<uint16_t>(std::stoi(L.substr(5)));
        return true;
    }
    ~TStandIn() {
        if (P.Started()) P.Stop();
    }
};

TEST(LoadBalancerLink, NoticesInOrderAndMessagesRoutedBack) {
    TStandIn LBalancer;
    ASSERT_TRUE(LBalancer.Start());

    TOwned<test::TTestServer> S(new test::TTestServer());
    TEventCounter LEchoed;
    S->OnMessage = [&](TqzvWSConnection* C, const String& T) {
        C->WriteData(T);
        LEchoed.Bump();
    };
    S->Bind();
    S->LoadBalancer().Enabled = true;
    S->LoadBalancer().Host = "127.0.0.1";
    S->LoadBalancer().Port = LBalancer.Port;
    S->LoadBalancer().Guid = "server-1";
    S->LoadBalancer().AutoRegisterBindings = true;
    S->LoadBalancer().Bindings.Add("WSS:lb.example.test:443");
    S->LoadBalancer().Bindings.Add("not a binding");
    TEventCounter LLinked;
    S->OnLoadBalancerConnect = [&](TqzvWSConnection*) { LLinked.Bump(); };
    S->SetActive(true);
    ASSERT_TRUE(LLinked.WaitFor(1, 30000));

    auto Next = [&] { return LBalancer.P.ReadLine(20000); };
    auto Notice = [&](const std::string& L) { return L.size() > 2 ? json::parse(L.substr(2)) : json(); };
    EXPECT_EQ(Notice(Next()), (json{{"method", "qzv@lb@server@data"}, {"guid", "server-1"}}));
    json B = Notice(Next());
    EXPECT_EQ(B["method"], "qzv@lb@server@binding");
    EXPECT_EQ(B["host"], "127.0.0.1");
    EXPECT_EQ(B["port"], S->BoundPort());
    EXPECT_EQ(B["ssl"], false);
    EXPECT_EQ(Notice(Next()), (json{{"method", "qzv@lb@server@binding"},
                                    {"host", "lb.example.test"},
                                    {"port", 443},
                                    {"ssl", true}}));
    EXPECT_EQ(Next(), "t:qzv@lb@server@ready");

    // A client of this server: announced, reached by GUID through the
    // balancer and by broadcasts that come back from it.
    test::TChildProcess LClient;
    ASSERT_TRUE(LClient.Start({"/usr/bin/python3", Script("ws_broadcast_peer.py"),
                               "ws://127.0.0.1:" + std::to_string(S->BoundPort()) + "/", "1", "0"},
                              std::string(), true));
    ASSERT_EQ(LClient.ReadLine(30000), "ready");
    json C = Notice(Next());
    EXPECT_EQ(C["method"], "qzv@lb@client@connection");
    EXPECT_EQ(C["active"], true);
    EXPECT_EQ(C["ip"], "127.0.0.1");
    const std::string LGuid = C["guid"];
    ASSERT_FALSE(LGuid.empty());

    // A broadcast goes out to the balancer only; it comes back to the
    // client (after the echo of its "id:0", which is awaited: the client
    // sends it on its own). A write to a GUID of no local connection is
    // forwarded.
    ASSERT_TRUE(LEchoed.WaitFor(1, 30000));
    S->Broadcast(String("to all"));
    TqzvWSLoadBalancerMessage LOut;
    LOut.Read(Next().substr(2));
    EXPECT_EQ(LOut.Text(), "to all");
    EXPECT_EQ(LOut.Guid(), "");
    EXPECT_TRUE(S->WriteData("elsewhere", String("far")));
    EXPECT_NE(Next().find("elsewhere"), std::string::npos);
    // The balancer addresses the local client, as text and binary.
    TqzvWSLoadBalancerMessage M;
    M.SetGuid(LGuid);
    M.SetText("routed");
    LBalancer.P.WriteLine("t:" + M.Write());
    TMemoryStream LBin;
    const uint8_t K[] = {7, 8};
    LBin.WriteBuffer(K, 2);
    TqzvWSLoadBalancerBinary MB;
    MB.SetGuid(LGuid);
    MB.Write(LBin);
    std::string LHex;
    std::string LRaw(static_cast<size_t>(LBin.Size()), '\0');
    LBin.SetPosition(0);
    LBin.ReadBuffer(LRaw.data(), LBin.Size());
    for (unsigned char Byte : LRaw) {
        static const char* KHex = "0123456789abcdef";
        LHex += KHex[Byte >> 4];
        LHex += KHex[Byte & 15];
    }
    LBalancer.P.WriteLine("b:" + LHex);
    // "end" through the balancer too, so that it comes after the others.
    M.SetText("end");
    LBalancer.P.WriteLine("t:" + M.Write());
    LClient.WriteLine("report");
    const json R = json::parse(LClient.ReadLine(30000));
    // (The test server echoes the client's own "id:0".)
    EXPECT_EQ(R["0"], (json{"t:id:0", "t:to all", "t:routed", "b:0708"}));

    // Its leaving is announced before the disconnect event.
    LClient.WriteLine("quit");
    LClient.Wait(10000);
    json D = Notice(Next());
    EXPECT_EQ(D["method"], "qzv@lb@client@connection");
    EXPECT_EQ(D["active"], false);
    EXPECT_EQ(D["guid"], LGuid);
    S->SetActive(false);
}

}  // namespace
}  // namespace qzv
