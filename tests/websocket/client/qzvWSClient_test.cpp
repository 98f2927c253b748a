// The WebSocket client component: URL rules, session replies, server lists
// and the ping stamp as tables; against python3-websockets and node's ws
// servers on loopback echo, compression, TLS with the test authority,
// tinyproxy and SOCKS servers, authentication, the balancer, redirects and
// the life cycle in each event mode.
#include "websocket/client/qzvWSClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/Threads.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/tls/qzvSSL_SChannel_Net.h"
#include "support/CertificateStores.h"
#include "support/ChildProcess.h"
#include "support/HttpProxies.h"
#include "support/LineServer.h"
#include "support/SocksServers.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"
#include "support/TlsLibrary.h"
#include "support/WSPeerProcess.h"
#include "support/Waiting.h"
#include "websocket/client/qzvWebSocket_LoadBalancer_Message.h"
#include "websocket/oauth/qzvHTTP_OAuth_Client.h"

namespace qzv {
namespace {

using test::PumpUntil;
using test::TChildProcess;
using test::WaitUntil;

const std::string& KNodePeer = test::KWSNodePeer;
using TPeer = test::TWSPeerProcess;

std::unique_ptr<TPeer> PythonPeer(std::vector<std::string> AMore = {}) { return test::StartWSPythonPeer(AMore); }

std::unique_ptr<TPeer> TlsPythonPeer(const test::TTestLeaf& ALeaf, std::vector<std::string> AMore = {}) {
    std::vector<std::string> L = {"--cert", ALeaf.Chain, "--key", ALeaf.Key};
    L.insert(L.end(), AMore.begin(), AMore.end());
    return PythonPeer(L);
}

// A client whose events are written down as lines.
class TRecordingClient : public TqzvWSClient {
public:
    explicit TRecordingClient(TwsNotifyEvent AMode = neNoSync) {
        SetNotifyEvents(AMode);
        SetHost("127.0.0.1");
        OnConnect = [this](TqzvWSConnection*) { Add("connect"); };
        OnDisconnect = [this](TqzvWSConnection*, int32_t) { Add("disconnect"); };
        OnMessage = [this](TqzvWSConnection*, const String& T) { Add("text " + T); };
        OnBinary = [this](TqzvWSConnection*, TMemoryStream& S) {
            Add("binary " + std::string(static_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size())));
        };
        OnError = [this](TqzvWSConnection*, const String& E) { Add("error " + E); };
        OnException = [this](TqzvWSConnection*, Exception& E) { Add("exception " + E.Message()); };
        OnLoadBalancerError = [this](TObject*, const String& E) { Add("balancer " + E); };
    }
    void UseTestRoot() { TLSOptions().RootCertFile = test::TTestPKI::Get().Root(); }
    String Stamp(const String& A) const { return PingText(A); }

    std::vector<std::string> Events() {
        std::lock_guard L(FLock);
        return FEvents;
    }
    bool Has(const std::string& APrefix) {
        for (const std::string& E : Events())
            if (E.rfind(APrefix, 0) == 0) return true;
        return false;
    }
    int CountOf(const std::string& APrefix) {
        int N = 0;
        for (const std::string& E : Events())
            if (E.rfind(APrefix, 0) == 0) ++N;
        return N;
    }
    // Waits (pumping the main thread in its modes) for an event.
    bool WaitFor(const std::string& APrefix, int ATimeoutMs = 15000) {
        auto LDone = [&] { return Has(APrefix); };
        return NotifyEvents() == neNoSync ? WaitUntil(LDone, ATimeoutMs) : PumpUntil(LDone, ATimeoutMs);
    }
    std::string Joined() {
        std::string L;
        for (const std::string& E : Events()) L += E + " | ";
        return L;
    }

private:
    void Add(const std::string& A) {
        std::lock_guard L(FLock);
        FEvents.push_back(A);
    }
    std::mutex FLock;
    std::vector<std::string> FEvents;
};

class WSClient : public test::TlsLibraryTest {};

//--- Tables ---------------------------------------------------------------------------------------

TEST(WSClientTables, URLs) {
    struct TRow {
        const char* URL;
        const char* Host;
        int Port;
        bool TLS;
        bool RFC6455;
        const char* Parameters;
    } const KRows[] = {
        {"wss://example:8443/chat?room=1", "example", 8443, true, true, "/chat?room=1"},
        {"tcp://example", "example", 80, false, false, "/"},
        {"tcps://example", "example", 443, true, false, "/"},
        {"ws://example/a/b", "example", 80, false, true, "/a/b"},
        {"WSS://Example", "Example", 443, true, true, "/"},
        {"Ws://example:81/x", "example", 81, false, true, "/x"},
        {"https://example/p?q=2", "example", 443, true, true, "/p?q=2"},
        {"HTTP://example:8080/", "example", 8080, false, true, "/"},
        {"wss://user:secret@example/p", "example", 443, true, true, "/p"},
        {"ftp://example/x", "example", 80, false, true, "/x"},
    };
    for (const TRow& R : KRows) {
        auto CP = MakeOwned<TqzvWSClient>();
        TqzvWSClient& C = *CP;
        C.SetURL(R.URL);
        EXPECT_EQ(C.Host(), R.Host) << R.URL;
        EXPECT_EQ(C.Port(), R.Port) << R.URL;
        EXPECT_EQ(C.TLS(), R.TLS) << R.URL;
        EXPECT_EQ(C.Specifications().RFC6455, R.RFC6455) << R.URL;
        EXPECT_EQ(C.Options().Parameters(), R.Parameters) << R.URL;
        EXPECT_EQ(C.Options().Parameters().find("secret"), String::npos) << R.URL;
    }
}

TEST(WSClientTables, DefaultsAndNoHixie76) {
    auto CP = MakeOwned<TqzvWSClient>();
    TqzvWSClient& C = *CP;
    EXPECT_EQ(C.Port(), 80);
    EXPECT_EQ(C.ReadTimeout(), -1);
    EXPECT_EQ(C.Proxy().Port, 8080);
    EXPECT_TRUE(C.Authentication().URL.Enabled);
    EXPECT_FALSE(C.Authentication().Enabled);
    C.Specifications().Drafts.Hixie76 = true;
    EXPECT_FALSE(C.Specifications().Drafts.Hixie76);
    EXPECT_FALSE(C.Active());
    EXPECT_FALSE(C.Connected());
}

TEST(WSClientTables, SessionReplies) {
    struct TRow {
        const char* Reply;
        bool Result;
        const char* ID;
    } const KRows[] = {
        {"S1\r\npermessage-deflate\r\nchat\r\n", true, "S1"},
        {"S1\npermessage-deflate\nchat", true, "S1"},
        {"S1\r\npermessage-deflate\r\n", false, ""},
        {"", false, ""},
        {"\r\next\r\nchat\r\n", false, ""},
    };
    for (const TRow& R : KRows) {
        auto CP = MakeOwned<TqzvWSClient>();
        TqzvWSClient& C = *CP;
        TStringStream S(R.Reply);
        EXPECT_EQ(C.ParseAuthSessionResponse(S), R.Result) << R.Reply;
        EXPECT_EQ(C.Authentication().Session.ID, R.ID) << R.Reply;
    }
    auto CP = MakeOwned<TqzvWSClient>();
    TqzvWSClient& C = *CP;
    TStringStream S("S9\r\nx-ext\r\nchat\r\n");
    ASSERT_TRUE(C.ParseAuthSessionResponse(S));
    EXPECT_EQ(C.Authentication().Session.Extensions, "x-ext");
    EXPECT_EQ(C.Authentication().Session.Protocols, "chat");
}

TEST(WSClientTables, ServerList) {
    struct TRow {
        std::vector<const char*> Lines;
        bool Result;
        const char* Host;
        int Port;
        bool TLS;
    } const KRows[] = {
        {{"wss:srv:443"}, true, "srv", 443, true},
        {{"WsS://srv:8443"}, true, "srv", 8443, true},
        {{"ws://other:81"}, true, "other", 81, false},
        {{"srv:443"}, false, "start", 1, false},
        {{"a:b:c:d"}, false, "start", 1, false},
        {{}, false, "start", 1, false},
    };
    for (const TRow& R : KRows) {
        auto CP = MakeOwned<TqzvWSClient>();
        TqzvWSClient& C = *CP;
        C.SetHost("start");
        C.SetPort(1);
        for (const char* L : R.Lines) C.LoadBalancer().Servers.Add(L);
        EXPECT_EQ(C.SelectServerFromList(), R.Result);
        EXPECT_EQ(C.Host(), R.Host);
        EXPECT_EQ(C.Port(), R.Port);
        EXPECT_EQ(C.TLS(), R.TLS);
    }
}

TEST(WSClientTables, PingStamp) {
    auto CP = MakeOwned<TRecordingClient>();
    TRecordingClient& C = *CP;
    const String S = C.Stamp("");
    ASSERT_EQ(S.size(), 17u) << S;
    for (char Ch : S) EXPECT_TRUE(Ch >= '0' && Ch <= '9') << S;
    EXPECT_EQ(S.substr(0, 2), "20");
    EXPECT_EQ(C.Stamp("given"), "given");
}

//--- Against python3-websockets --------------------------------------------------------------------

// Text, binary and fragmented messages, pings, and the close.
void EchoRound(TRecordingClient& C) {
    C.WriteData(String("hello"));
    TBytesStream B(TBytes{0, 1, 2, 255, 'x'});
    C.WriteData(B);
    C.WriteData(String("fragmented text of some length"), 4);
    ASSERT_TRUE(C.WaitFor("text fragmented")) << C.Joined();
    EXPECT_TRUE(C.Has("text hello"));
    EXPECT_TRUE(C.Has(std::string("binary \x00\x01\x02\xFFx", 12)));
    EXPECT_TRUE(C.Ping(10000, "waited"));
    C.Ping(String());
    EXPECT_EQ(C.WriteAndWaitData("asked", 10000), "asked");
}

TEST_F(WSClient, PythonEchoAndCleanClose) {
    auto P = PythonPeer();
    auto CP = MakeOwned<TRecordingClient>();
    TRecordingClient& C = *CP;
    C.SetURL("ws://127.0.0.1:" + std::to_string(P->Port()) + "/echo");
    C.Options().CleanDisconnect = true;
    ASSERT_TRUE(C.Connect(15000)) << C.Joined();
    EXPECT_TRUE(C.Active());
    EchoRound(C);
    ASSERT_TRUE(C.Disconnect(10000));
    EXPECT_EQ(P->NextLine("closed"), "closed /echo 1000");
    EXPECT_TRUE(C.WaitFor("disconnect"));
    EXPECT_FALSE(C.Active());
}

TEST_F(WSClient, ConnectZeroStartsAndReturnsAtOnce) {
    auto P = PythonPeer();
    auto CP = MakeOwned<TRecordingClient>();
    TRecordingClient& C = *CP;
    C.SetPort(P->Port());
    C.Options().SetParameters("/echo");
    EXPECT_FALSE(C.Connect(0));
    EXPECT_TRUE(C.WaitFor("connect")) << C.Joined();
}

TEST_F(WSClient, PermessageDeflateWithBothServers) {
    auto P = PythonPeer();
    TPeer N({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "/usr/bin/node", KNodePeer, "server",
             R"({"deflate": {}})"});
    ASSERT_NE(N.Port(), 0);
    for (uint16_t LPort : {P->Port(), N.Port()}) {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.SetPort(LPort);
        C.Options().SetParameters("/echo");
        C.Extensions().PerMessage_Deflate().SetEnabled(true);
        ASSERT_TRUE(C.Connect(15000)) << C.Joined();
        EXPECT_TRUE(C.Connection()->Extensions().PerMessage_Deflate().Active()) << LPort;
        const std::string LBig(100000, 'z');
        C.WriteData(String(LBig));
        ASSERT_TRUE(C.WaitFor("text zzz")) << LPort;
        EXPECT_LT(C.Connection()->SendBytes(), 50000);
    }
}

TEST_F(WSClient, TlsVerifiedRefusedAndUnverified) {
    auto LGood = TlsPythonPeer(test::TTestPKI::Get().Localhost());
    auto LOther = TlsPythonPeer(test::TTestPKI::Get().Other());
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.UseTestRoot();
        C.SetURL("wss://127.0.0.1:" + std::to_string(LGood->Port()) + "/echo");
        ASSERT_TRUE(C.Connect(15000)) << C.Joined();
        EchoRound(C);
    }
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.UseTestRoot();
        C.SetURL("wss://127.0.0.1:" + std::to_string(LOther->Port()) + "/echo");
        EXPECT_FALSE(C.Connect(15000));
        EXPECT_TRUE(C.Has("exception")) << C.Joined();
    }
    {
        // The SChannel-shaped handler trusts the certificate stores.
        test::TCertificateStores LStores;
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.TLSOptions().IOHandler = iohSChannel;
        C.SetURL("wss://localhost:" + std::to_string(LGood->Port()) + "/echo");
        ASSERT_TRUE(C.Connect(15000)) << C.Joined();
        EXPECT_NE(dynamic_cast<TqzvIdSSLIOHandlerSocketSChannel*>(C.HandlerSSL()), nullptr);
        EchoRound(C);
    }
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.TLSOptions().VerifyCertificate = false;
        C.SetURL("wss://127.0.0.1:" + std::to_string(LOther->Port()) + "/echo");
        ASSERT_TRUE(C.Connect(15000)) << C.Joined();
    }
}

TEST_F(WSClient, TinyProxyWithCredentials) {
    test::TTinyProxy X;
    ASSERT_TRUE(X.Start("puser", "ppass")) << X.Error();
    auto LGood = TlsPythonPeer(test::TTestPKI::Get().Localhost());
    auto LOther = TlsPythonPeer(test::TTestPKI::Get().Other());
    auto Through = [&](TRecordingClient& C, uint16_t APort, const std::string& APassword) {
        C.UseTestRoot();
        C.Proxy().Enabled = true;
        C.Proxy().Host = "127.0.0.1";
        C.Proxy().Port = X.Port();
        C.Proxy().Username = "puser";
        C.Proxy().Password = APassword;
        C.SetURL("wss://127.0.0.1:" + std::to_string(APort) + "/echo");
        return C.Connect(15000);
    };
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        ASSERT_TRUE(Through(C, LGood->Port(), "ppass")) << C.Joined();
        EchoRound(C);
    }
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        EXPECT_FALSE(Through(C, LGood->Port(), "wrong"));
        EXPECT_TRUE(C.Has("exception")) << C.Joined();
    }
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        EXPECT_FALSE(Through(C, LOther->Port(), "ppass")) << "the target's name is checked through the tunnel";
    }
}

TEST_F(WSClient, SocksServers) {
    test::TMicroSocks M;
    ASSERT_TRUE(M.Start("suser", "spass")) << M.Error();
    test::TDanteServer D;
    ASSERT_TRUE(D.Start()) << D.Error();
    auto LGood = TlsPythonPeer(test::TTestPKI::Get().Localhost());
    auto LOther = TlsPythonPeer(test::TTestPKI::Get().Other());
    auto LPlain = PythonPeer();
    struct TRow {
        TwsProxy Type;
        uint16_t ProxyPort;
        const char* User;
        uint16_t Target;
        bool TLS;
        bool Works;
    } const KRows[] = {
        {pxySocks5, M.Port(), "suser", LGood->Port(), true, true},
        {pxySocks5, M.Port(), "suser", LOther->Port(), true, false},
        {pxySocks4, D.Port(), "", LPlain->Port(), false, true},
        {pxySocks5, D.Port(), "", LPlain->Port(), false, true},
    };
    for (const TRow& R : KRows) {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.UseTestRoot();
        C.Proxy().Enabled = true;
        C.Proxy().ProxyType = R.Type;
        C.Proxy().Host = "127.0.0.1";
        C.Proxy().Port = R.ProxyPort;
        C.Proxy().Username = R.User;
        C.Proxy().Password = "spass";
        C.SetURL(std::string(R.TLS ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(R.Target) + "/echo");
        EXPECT_EQ(C.Connect(15000), R.Works) << R.ProxyPort << " " << C.Joined();
        if (R.Works) EchoRound(C);
    }
}

//--- Authentication ------------------------------------------------------------------------------

TEST_F(WSClient, PathAndBasicCredentials) {
    auto P = PythonPeer({"--announce"});
    const std::string LBase = "ws://127.0.0.1:" + std::to_string(P->Port());
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.SetURL(LBase + "/ignored");
        C.Authentication().Enabled = true;
        C.Authentication().User = "user";
        C.Authentication().Password = "secret";
        ASSERT_TRUE(C.Connect(15000)) << C.Joined();
        EXPECT_EQ(P->NextLine("request"), "request /qzv/auth/url/user/secret -");
    }
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.SetURL(LBase + "/basic");
        C.Authentication().Enabled = true;
        C.Authentication().URL.Enabled = false;
        C.Authentication().Basic.Enabled = true;
        C.Authentication().User = "user";
        C.Authentication().Password = "secret";
        ASSERT_TRUE(C.Connect(15000)) << C.Joined();
        EXPECT_EQ(P->NextLine("request"), "request /basic Basic dXNlcjpzZWNyZXQ=");
    }
    // A session reply of three lines gives the session path; one of two
    // leaves the path as it was.
    for (const char* LUser : {"three", "two"}) {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.SetURL(LBase + "/echo");
        C.Authentication().Enabled = true;
        C.Authentication().Session.Enabled = true;
        C.Authentication().User = LUser;
        C.Authentication().Password = "pw";
        ASSERT_TRUE(C.Connect(15000)) << C.Joined();
        EXPECT_EQ(P->NextLine("request"), "request /qzv/req/auth/session/" + std::string(LUser) + "/pw -");
        EXPECT_EQ(P->NextLine("request"), std::string(LUser) == std::string("three")
                                              ? "request /qzv/auth/session/SID-three -"
                                              : "request /echo -");
    }
}

// A token source of the tests' own.
class TFakeTokenSource : public TqzvHTTPComponentClient_OAuth {
public:
    enum TMode { tmAtOnce, tmLater, tmEmpty, tmError };
    explicit TFakeTokenSource(TMode AMode) : FMode(AMode) {}
    ~TFakeTokenSource() override {
        if (FLater.joinable()) FLater.join();
    }
    void Start() override {
        ++Starts;
        switch (FMode) {
            case tmAtOnce: DoAuthTokenEvent("Bearer", "tok-at-once", ""); break;
            case tmEmpty: DoAuthTokenEvent("Bearer", "", ""); break;
            case tmError: DoAuthTokenErrorEvent("invalid_grant", "no grant ", ""); break;
            case tmLater:
                FLater = std::thread([this] {
                    Release.WaitFor(1, 15000);
                    DoAuthTokenEvent("Bearer", "tok-later", "");
                });
                break;
        }
    }
    void Stop() override { ++Stops; }
    std::atomic<int> Starts{0};
    std::atomic<int> Stops{0};
    test::TEventCounter Release;

private:
    TMode FMode;
    std::thread FLater;
};

TEST_F(WSClient, TokenSources) {
    auto P = PythonPeer({"--announce"});
    struct TRow {
        TFakeTokenSource::TMode Mode;
        const char* Request;
        const char* Exception;
    } const KRows[] = {
        {TFakeTokenSource::tmAtOnce, "request /echo Bearer tok-at-once", nullptr},
        {TFakeTokenSource::tmLater, "request /echo Bearer tok-later", nullptr},
        {TFakeTokenSource::tmEmpty, nullptr, "exception OAuth Error Token is empty"},
        {TFakeTokenSource::tmError, nullptr, "exception invalid_grant no grant"},
    };
    for (const TRow& R : KRows) {
        auto SP = MakeOwned<TFakeTokenSource>(R.Mode);
        TFakeTokenSource& S = *SP;
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.SetPort(P->Port());
        C.Options().SetParameters("/echo");
        C.Authentication().Enabled = true;
        C.Authentication().Token.Enabled = true;
        C.Authentication().Token.OAuth = &S;
        if (R.Mode == TFakeTokenSource::tmLater) {
            C.SetActive(true);
            EXPECT_FALSE(C.Active()) << "no connect before the token";
            S.Release.Bump();
            ASSERT_TRUE(C.WaitFor("connect")) << C.Joined();
        } else if (R.Request) {
            ASSERT_TRUE(C.Connect(15000)) << C.Joined();
        } else {
            EXPECT_FALSE(C.Connect(2000));
            EXPECT_TRUE(C.Has(R.Exception)) << C.Joined();
            continue;
        }
        EXPECT_EQ(P->NextLine("request"), R.Request);
        EXPECT_EQ(S.Starts.load(), 1);
        C.Disconnect(10000);
        EXPECT_EQ(S.Stops.load(), 1);
    }
}

TEST_F(WSClient, HandshakeLogHidesCredentials) {
    auto P = PythonPeer();
    test::TTempFolder F;
    const std::string LFile = F.File("client.log");
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.SetPort(P->Port());
        C.LogFile().Enabled = true;
        C.LogFile().FileName = LFile;
        // Raw lines, the upgrade request among them.
        C.LogFile().UnMaskFrames = false;
        C.Authentication().Enabled = true;
        C.Authentication().Basic.Enabled = true;
        C.Authentication().User = "loguser";
        C.Authentication().Password = "pa55w0rd-hidden";
        ASSERT_TRUE(C.Connect(15000)) << C.Joined();
        C.WriteData(String("logged text"));
        ASSERT_TRUE(C.WaitFor("text logged"));
        C.Disconnect(10000);
    }
    const std::string L = test::ReadTextFile(LFile);
    ASSERT_NE(L.find("/qzv/auth/url/loguser/"), std::string::npos) << L;
    EXPECT_EQ(L.find("pa55w0rd-hidden"), std::string::npos) << L;
    const std::string LBasic = TIdEncoderMIME::EncodeString("loguser:pa55w0rd-hidden", IdTextEncodingOSDefault());
    EXPECT_EQ(L.find(LBasic), std::string::npos) << L;
    EXPECT_NE(L.find("Authorization: Basic"), std::string::npos) << L;
}

//--- Load balancer ----------------------------------------------------------------------------------

TEST_F(WSClient, BalancerBindingFallBackAndTls) {
    auto LTls = TlsPythonPeer(test::TTestPKI::Get().Localhost());
    // The binding names the TLS server; the balancer answers over http.
    TqzvWSLoadBalancerServerBinding B;
    B.SetHost("127.0.0.1");
    B.SetPort(LTls->Port());
    B.SetSSL(true);
    auto LBalancer = PythonPeer({"--binding", B.Write()});
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.UseTestRoot();
        C.LoadBalancer().Enabled = true;
        C.LoadBalancer().Host = "127.0.0.1";
        C.LoadBalancer().Port = LBalancer->Port();
        C.Options().SetParameters("/echo");
        ASSERT_TRUE(C.Connect(15000)) << C.Joined();
        EXPECT_TRUE(C.TLS());
        EXPECT_EQ(C.Port(), LTls->Port());
        EXPECT_NE(C.HandlerSSL(), nullptr);
    }
    {
        // No balancer: the list's TLS server, reached with TLS.
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.UseTestRoot();
        C.LoadBalancer().Enabled = true;
        C.LoadBalancer().Host = "127.0.0.1";
        C.LoadBalancer().Port = 0;
        C.LoadBalancer().Servers.Add("wss:127.0.0.1:" + std::to_string(LTls->Port()));
        C.Options().SetParameters("/echo");
        ASSERT_TRUE(C.Connect(15000)) << C.Joined();
        EXPECT_TRUE(C.Has("balancer "));
        EXPECT_TRUE(C.TLS());
        EchoRound(C);
    }
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.LoadBalancer().Enabled = true;
        C.LoadBalancer().Host = "127.0.0.1";
        C.LoadBalancer().Port = 0;
        C.LoadBalancer().Servers.Add("wss:srv.invalid:443");
        C.SetActive(true);
        EXPECT_TRUE(C.Has("balancer ")) << C.Joined();
        EXPECT_EQ(C.Host(), "srv.invalid");
        EXPECT_EQ(C.Port(), 443);
        EXPECT_TRUE(C.TLS());
        EXPECT_NE(C.HandlerSSL(), nullptr) << "the chosen server's TLS flag decides the handler";
    }
}

//--- Redirects -------------------------------------------------------------------------------------

TEST_F(WSClient, Redirects) {
    auto P = PythonPeer({"--announce"});
    auto LTls = TlsPythonPeer(test::TTestPKI::Get().Localhost());
    const std::string LBase = "ws://127.0.0.1:" + std::to_string(P->Port());
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.SetURL(LBase + "/redirect/1");
        C.Connect(15000);
        ASSERT_TRUE(C.WaitFor("connect")) << C.Joined();
        EXPECT_EQ(C.RedirectCount(), 1);
        EXPECT_EQ(C.Options().Parameters(), "/echo");
        ASSERT_TRUE(WaitUntil([&] { return C.Active(); }));
        EchoRound(C);
    }
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.SetURL(LBase + "/loop");
        C.Connect(15000);
        ASSERT_TRUE(C.WaitFor("exception Redirect not followed: more than 5")) << C.Joined();
        EXPECT_EQ(C.RedirectCount(), 5);
    }
    {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.UseTestRoot();
        C.SetURL("wss://127.0.0.1:" + std::to_string(LTls->Port()) + "/goto?" + LBase + "/echo");
        C.Connect(15000);
        ASSERT_TRUE(C.WaitFor("exception Redirect not followed: from wss to ws")) << C.Joined();
        EXPECT_EQ(C.RedirectCount(), 0);
    }
    // Credentials go to the same origin only.
    for (const char* LHost : {"127.0.0.1", "localhost"}) {
        auto CP = MakeOwned<TRecordingClient>();
        TRecordingClient& C = *CP;
        C.SetURL(LBase + "/goto?ws://" + LHost + ":" + std::to_string(P->Port()) + "/echo");
        C.Authentication().Enabled = true;
        C.Authentication().URL.Enabled = false;
        C.Authentication().Basic.Enabled = true;
        C.Authentication().User = "user";
        C.Authentication().Password = "secret";
        C.Connect(15000);
        ASSERT_TRUE(C.WaitFor("connect")) << C.Joined();
        EXPECT_EQ(P->NextLine("request /goto"), "request /goto?ws://" + std::string(LHost) + ":" +
                                                    std::to_string(P->Port()) + "/echo Basic dXNlcjpzZWNyZXQ=");
        EXPECT_EQ(P->NextLine("request /echo"), std::string("request /echo ") +
                                                    (std::string(LHost) == "localhost" ? "-" : "Basic dXNlcjpzZWNyZXQ="));
    }
}

//--- Life cycle ------------------------------------------------------------------------------------

TEST_F(WSClient, ActiveWhileLoadingWaitsForLoaded) {
    auto P = PythonPeer();
    auto CP = MakeOwned<TRecordingClient>();
    TRecordingClient& C = *CP;
    C.SetPort(P->Port());
    C.Options().SetParameters("/echo");
    C.SetLoading(true);
    C.SetActive(true);
    EXPECT_TRUE(C.Active());
    EXPECT_EQ(C.TCPClient(), nullptr) << "nothing connects while loading";
    C.Loaded();
    EXPECT_TRUE(C.WaitFor("connect")) << C.Joined();
}

TEST_F(WSClient, StartStopAndDisconnectTimeouts) {
    auto P = PythonPeer();
    auto CP = MakeOwned<TRecordingClient>();
    TRecordingClient& C = *CP;
    C.SetPort(P->Port());
    C.Options().SetParameters("/echo");
    EXPECT_FALSE(C.Disconnect(0));
    EXPECT_TRUE(C.Disconnect(100)) << "nothing to wait for";
    C.Start();
    ASSERT_TRUE(C.WaitFor("connect")) << C.Joined();
    C.Stop();
    ASSERT_TRUE(C.WaitFor("disconnect")) << C.Joined();
    EXPECT_TRUE(WaitUntil([&] { return !C.Active(); }));
}

TEST_F(WSClient, WatchDogReconnectsAfterTheServerClosed) {
    auto P = PythonPeer();
    auto CP = MakeOwned<TRecordingClient>();
    TRecordingClient& C = *CP;
    C.SetPort(P->Port());
    C.Options().SetParameters("/close-once");
    C.WatchDog().Enabled = true;
    C.WatchDog().Interval = 1;
    // The first connection may be gone before Connect sees it enabled.
    C.Connect(15000);
    ASSERT_TRUE(C.WaitFor("disconnect")) << C.Joined();
    ASSERT_TRUE(WaitUntil([&] { return C.CountOf("connect") >= 2; }, 15000)) << C.Joined();
    EchoRound(C);
}

// Freed while the handshake waits, while reading, and while a redirect is
// followed, in each mode of delivering events.
TEST_F(WSClient, DestroyedWhileBusyInEachMode) {
    auto P = PythonPeer();
    const std::string LBase = "ws://127.0.0.1:" + std::to_string(P->Port());
    for (TwsNotifyEvent LMode : {neNoSync, neAsynchronous, neSynchronous}) {
        {
            auto C = MakeOwned<TRecordingClient>(LMode);
            C->SetURL(LBase + "/hang");
            C->Connect(0);
            ASSERT_TRUE(WaitUntil([&] { return C->Connection() != nullptr; })) << LMode;
        }
        {
            auto C = MakeOwned<TRecordingClient>(LMode);
            C->SetURL(LBase + "/echo");
            ASSERT_TRUE(C->Connect(15000)) << LMode << C->Joined();
            for (int I = 0; I < 20; ++I) C->WriteData(String("busy"));
        }
        {
            auto C = MakeOwned<TRecordingClient>(LMode);
            C->SetURL(LBase + "/goto?" + LBase + "/hang");
            C->Connect(0);
            // The handshake event waits for the main thread in its modes.
            auto LRedirected = [&] { return C->RedirectCount() == 1; };
            ASSERT_TRUE(LMode == neNoSync ? WaitUntil(LRedirected) : PumpUntil(LRedirected)) << LMode;
        }
    }
}

// The first connection goes while its read thread may still be in it: the
// redirect's disconnect, its notification drained on the main thread, and
// the client's end all race that thread. Many short rounds in each mode.
// A redirecting server that goes on sending bytes keeps the read thread
// coming back into the first connection while the redirect lets go of it.
TEST_F(WSClient, RedirectThenDestroyRounds) {
    auto P = PythonPeer();
    const std::string LBase = "ws://127.0.0.1:" + std::to_string(P->Port());
    test::TLineServer LChatty([&](test::TPeerLink& L) {
        while (L.Ok() && L.RecvLine() != "\r\n") {
        }
        L.Send("HTTP/1.1 301 Moved Permanently\r\nLocation: " + LBase + "/hang\r\nContent-Length: 0\r\n\r\n");
        const auto LEnd = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (L.Ok() && std::chrono::steady_clock::now() < LEnd) {
            L.Send("x");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const std::string LChattyURL = "ws://127.0.0.1:" + std::to_string(LChatty.Port()) + "/";
    const auto LUntil = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (TwsNotifyEvent LMode : {neAsynchronous, neSynchronous, neNoSync}) {
        for (int I = 0; I < 30 && std::chrono::steady_clock::now() < LUntil; ++I) {
            auto C = MakeOwned<TRecordingClient>(LMode);
            C->SetURL(I % 3 == 2 ? LChattyURL : LBase + "/goto?" + LBase + "/hang");
            C->Connect(0);
            auto LRedirected = [&] { return C->RedirectCount() == 1; };
            ASSERT_TRUE(LMode == neNoSync ? WaitUntil(LRedirected) : PumpUntil(LRedirected)) << LMode << " " << I;
            // Every other round lets the drains run before the end.
            if (I % 2 == 1) PumpUntil([&] { return C->Connection() != nullptr; }, 2000);
        }
    }
}

}  // namespace
}  // namespace qzv
