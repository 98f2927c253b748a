// The client connection against real servers on loopback: python3-websockets
// (echo, sub-protocol choice, permessage-deflate, redirects, Basic checks,
// close codes, TLS with the test authority) and node's ws (echo with
// permessage-deflate). A small driver does what the client component will:
// a TCP client with its read thread, the connection's DoInitialize once
// connected, and the read loop on the read thread.
#include "websocket/client/qzvWSConnectionClient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "security_http/tls/qzvTCP_Classes_Net.h"
#include "support/ChildProcess.h"
#include "support/TestPKI.h"
#include "support/TlsLibrary.h"
#include "support/WSPeerProcess.h"
#include "support/Waiting.h"
#include "support/WebSocketHarness.h"
#include "websocket/client/qzvTCP_Client.h"

namespace qzv {
namespace {

using nlohmann::json;
using test::TChildProcess;
using test::WaitUntil;

const std::string& KNodePeer = test::KWSNodePeer;
using TPeer = test::TWSPeerProcess;

TPeer* PythonPeer(std::vector<std::string> AMore = {}) { return test::StartWSPythonPeer(AMore).release(); }

// What the client component will do, reduced to one connection.
class TClientDriver {
public:
    TClientDriver() : TCP(new TqzvIdTCPClient()) {
        TCP->SetReadTimeout(10000);
        TCP->OnRead = [this](TObject*) {
            std::lock_guard LHandler(FHandlerLock);
            if (FStopping) return;
            // After the close frame the rest of the input is dropped until
            // the peer ends the connection.
            if (C.Disconnected()) {
                TCP->IOHandler()->InputBuffer()->Clear();
                return;
            }
            try {
                C.ReadIncomingData(false);
            } catch (const Exception& E) {
                // The component reports the failure and drops the connection.
                AddEvent("error: " + E.Message());
                // Under the connection's lock, as its writers: the request
                // may still be going out on another thread.
                TqzvWSConnectionLock L(C);
                TCP->Disconnect(false);
            }
        };
        TCP->OnReadException = [this](Exception& E) { AddEvent("read ended: " + E.Message()); };
        C.OnMessage = [this](TqzvWSConnection*, const String& T) { AddEvent("text " + T); };
        C.OnBinary = [this](TqzvWSConnection*, TMemoryStream& S) {
            AddEvent("binary " + std::string(static_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size())));
        };
        C.OnEnabled = [this](TObject*) { AddEvent("enabled"); };
        C.OnRedirect = [this](TObject*, const String& A) { AddEvent("redirect " + A); };
    }
    ~TClientDriver() {
        {
            // A handler under way (answering the peer's close, say) ends
            // before the socket closes under it; no other starts.
            std::lock_guard LHandler(FHandlerLock);
            FStopping = true;
        }
        TCP->Disconnect(false);
        C.AssignTCPConnection(nullptr);
    }

    // A verified TLS handler trusting the test authority only.
    TqzvIdSSLIOHandlerSocketOpenSSL* UseTLS(const std::vector<String>& AALPN = {}) {
        auto* H = new TqzvIdSSLIOHandlerSocketOpenSSL(TCP.get());
        H->SetPassThrough(false);
        H->SSLOptions()->RootCertFile = test::TTestPKI::Get().Root();
        H->SSLOptions()->VerifyMode = {sslvrfPeer};
        if (!AALPN.empty()) {
            TStringList L;
            for (const String& P : AALPN) L.Add(P);
            H->SetALPNProtocols(&L);
        }
        TCP->SetIOHandler(H);
        return H;
    }

    // Connects, sends the upgrade request for APath and waits for the
    // handshake's end: "enabled", or the first event that ended it.
    std::string Open(uint16_t APort, const String& APath, const String& AHost = "127.0.0.1") {
        TCP->SetHost(AHost);
        TCP->SetPort(APort);
        C.Options().SetParameters(APath);
        TCP->Connect();
        try {
            C.DoInitialize(TCP.get());
        } catch (const EIdConnClosedGracefully&) {
            // On a busy machine the peer may answer and close before the
            // send has returned; the read thread reads its answer.
        }
        if (!WaitUntil([this] { return !Events().empty(); }, 20000)) return "no answer";
        return Events()[0];
    }

    // Waits until ACount events have come (after the handshake's own).
    bool WaitForEvents(size_t ACount, int ATimeoutMs = 20000) {
        return WaitUntil([&] { return Events().size() >= ACount; }, ATimeoutMs);
    }
    std::vector<std::string> Events() {
        std::lock_guard L(FLock);
        return FEvents;
    }
    std::string Joined() {
        std::string L;
        for (const std::string& E : Events()) L += E + " | ";
        return L;
    }

    TqzvWSConnectionClient C;
    TOwned<TqzvIdTCPClient> TCP;

private:
    void AddEvent(const std::string& AText) {
        std::lock_guard L(FLock);
        FEvents.push_back(AText);
    }
    std::mutex FLock;
    std::vector<std::string> FEvents;
    std::mutex FHandlerLock;
    bool FStopping = false;
};

class WSConnectionClientPeers : public test::TlsLibraryTest {};

//--- python3-websockets --------------------------------------------------------------------------

// Text, binary and fragmented messages come back; pings are answered with
// and without a wait; the close handshake ends cleanly (the python peer
// tells the close code it received).
void EchoRound(TClientDriver& D, TPeer* APythonPeer = nullptr) {
    const size_t LAt = D.Events().size();
    D.C.WriteData(String("hello"));
    TBytesStream LBinary(TBytes{0, 1, 2, 255, 'x'});
    D.C.WriteData(LBinary);
    D.C.WriteData(String("fragmented text of some length"), 4);
    ASSERT_TRUE(D.WaitForEvents(LAt + 3)) << D.Joined();
    const std::vector<std::string> E = D.Events();
    EXPECT_EQ(E[LAt], "text hello");
    EXPECT_EQ(E[LAt + 1], std::string("binary \x00\x01\x02\xFFx", 12));
    EXPECT_EQ(E[LAt + 2], "text fragmented text of some length");

    EXPECT_TRUE(D.C.Ping("with a wait", 10000));
    // The ping waits in the pending list until its pong has come.
    D.C.Ping(String("no wait"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            const bool LNone = D.C.GetPingList().LockList()->Count() == 0;
            D.C.GetPingList().UnlockList();
            return LNone;
        },
        10000));

    // The peer answers the close frame and ends the connection.
    D.C.Close(1000);
    ASSERT_TRUE(D.WaitForEvents(LAt + 4)) << D.Joined();
    EXPECT_EQ(D.Events()[LAt + 3].rfind("read ended: ", 0), 0u) << D.Joined();
    if (APythonPeer) {
        EXPECT_EQ(APythonPeer->Process.ReadLine(), "closed /echo 1000");
    }
}

TEST_F(WSConnectionClientPeers, PythonEcho) {
    std::unique_ptr<TPeer> P(PythonPeer());
    ASSERT_NE(P->Port(), 0);
    TClientDriver D;
    ASSERT_EQ(D.Open(P->Port(), "/echo"), "enabled") << D.Joined();
    EXPECT_FALSE(D.C.Extensions().Compression()) << "nothing offered";
    EchoRound(D, P.get());
}

TEST_F(WSConnectionClientPeers, PythonEchoWithPermessageDeflate) {
    std::unique_ptr<TPeer> P(PythonPeer());
    TClientDriver D;
    D.C.Extensions().PerMessage_Deflate().SetEnabled(true);
    ASSERT_EQ(D.Open(P->Port(), "/echo"), "enabled") << D.Joined();
    EXPECT_TRUE(D.C.Extensions().PerMessage_Deflate().Active());
    const std::string LBig = test::WSTextPattern(200000, 3);
    D.C.WriteData(String(LBig));
    ASSERT_TRUE(D.WaitForEvents(2)) << D.Joined();
    EXPECT_EQ(D.Events()[1], "text " + LBig);
    EXPECT_LT(D.C.SendBytes(), 100000) << "the message went compressed";
    EchoRound(D, P.get());
}

TEST_F(WSConnectionClientPeers, PythonRequestHeadersAndSubProtocols) {
    std::unique_ptr<TPeer> P(PythonPeer());
    {
        TClientDriver D;
        D.C.SetProtocol("chat,superchat");
        D.C.Options().Origin = "https://app.test";
        ASSERT_EQ(D.Open(P->Port(), "/headers"), "enabled") << D.Joined();
        EXPECT_EQ(D.C.Protocol(), "superchat");
        ASSERT_TRUE(D.WaitForEvents(2)) << D.Joined();
        json LSeen = json::parse(D.Events()[1].substr(5));
        auto Header = [&](const std::string& AName) {
            for (const auto& H : LSeen)
                if (SameText(H[0].get<std::string>(), AName)) return H[1].get<std::string>();
            return std::string("-");
        };
        EXPECT_EQ(Header("Host"), "127.0.0.1:" + std::to_string(P->Port()));
        EXPECT_EQ(Header("Origin"), "https://app.test");
        EXPECT_EQ(Header("Sec-WebSocket-Protocol"), "chat,superchat");
        EXPECT_EQ(Header("Sec-WebSocket-Key"), D.C.Key());
        EXPECT_EQ(Header("Authorization"), "-");
    }
    {
        // The server takes none of what is offered.
        TClientDriver D;
        D.C.SetProtocol("mqtt");
        EXPECT_EQ(D.Open(P->Port(), "/echo"), "error: Protocol not supported .");
    }
}

TEST_F(WSConnectionClientPeers, PythonRedirectAndBasic) {
    std::unique_ptr<TPeer> P(PythonPeer());
    {
        TClientDriver D;
        EXPECT_EQ(D.Open(P->Port(), "/redirect/1"), "redirect ws://127.0.0.1:" + std::to_string(P->Port()) + "/echo");
        EXPECT_FALSE(D.C.Enabled());
    }
    {
        TClientDriver D;
        D.C.OnRedirect = nullptr;
        EXPECT_EQ(D.Open(P->Port(), "/redirect/1"),
                  "error: Redirect to: ws://127.0.0.1:" + std::to_string(P->Port()) + "/echo");
    }
    struct TCase {
        const char* User;
        const char* Password;
        bool Enabled;
        const char* Expected;
    };
    for (const TCase& T : {TCase{"user", "secret", true, "enabled"},
                           TCase{"user", "wrong", true,
                                 "error: Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]"},
                           TCase{"user", "secret", false,
                                 "error: Error Decoding Header: Switching Protocols [HTTP/1.1 401 Unauthorized]"}}) {
        TClientDriver D;
        D.C.Authentication().Enabled = T.Enabled;
        D.C.Authentication().Basic.Enabled = true;
        D.C.Authentication().User = T.User;
        D.C.Authentication().Password = T.Password;
        EXPECT_EQ(D.Open(P->Port(), "/basic"), T.Expected) << T.Password << " " << T.Enabled;
    }
}

TEST_F(WSConnectionClientPeers, PythonClosesWithItsCode) {
    std::unique_ptr<TPeer> P(PythonPeer());
    TClientDriver D;
    ASSERT_EQ(D.Open(P->Port(), "/close/4000"), "enabled") << D.Joined();
    // The code and the reason are two fields: both are waited for.
    EXPECT_TRUE(WaitUntil([&] { return D.C.CloseCode() == 4000 && D.C.CloseReason() == "bye"; }, 10000))
        << D.C.CloseCode() << " " << D.C.CloseReason() << " " << D.Joined();
}

//--- TLS ------------------------------------------------------------------------------------------

TEST_F(WSConnectionClientPeers, PythonOverTLS) {
    const test::TTestLeaf LLeaf = test::TTestPKI::Get().Localhost();
    std::unique_ptr<TPeer> P(PythonPeer({"--cert", LLeaf.Chain, "--key", LLeaf.Key, "--alpn", "http/1.1"}));
    ASSERT_NE(P->Port(), 0);
    {
        // RFC 8441 asked for, the server chose HTTP/1.1: the upgrade runs.
        TClientDriver D;
        D.UseTLS({"http/1.1"});
        D.C.SetTransport(trpRFC8441);
        D.C.Extensions().PerMessage_Deflate().SetEnabled(true);
        ASSERT_EQ(D.Open(P->Port(), "/echo", "localhost"), "enabled") << D.Joined();
        EXPECT_EQ(D.C.ALPNProtocol(), "http/1.1");
        EXPECT_EQ(D.C.Transport(), trpRFC6455);
        EchoRound(D, P.get());
    }
    {
        // A redirect names the secure scheme it came over.
        TClientDriver D;
        D.UseTLS();
        EXPECT_EQ(D.Open(P->Port(), "/redirect/2", "localhost"),
                  "redirect wss://127.0.0.1:" + std::to_string(P->Port()) + "/echo");
    }
}

TEST_F(WSConnectionClientPeers, TLSRefusesACertificateForAnotherName) {
    const test::TTestLeaf LLeaf = test::TTestPKI::Get().Other();
    std::unique_ptr<TPeer> P(PythonPeer({"--cert", LLeaf.Chain, "--key", LLeaf.Key}));
    TClientDriver D;
    D.UseTLS();
    D.TCP->SetHost("localhost");
    D.TCP->SetPort(P->Port());
    EXPECT_THROW(D.TCP->Connect(), Exception);
    EXPECT_TRUE(D.Events().empty());

    // Without verification the same server is reached.
    TClientDriver LUnchecked;
    LUnchecked.UseTLS()->SSLOptions()->VerifyMode = {};
    ASSERT_EQ(LUnchecked.Open(P->Port(), "/echo", "localhost"), "enabled") << LUnchecked.Joined();
}

TEST_F(WSConnectionClientPeers, ServerChoosingH2IsRefusedInsteadOfWaitedFor) {
    const test::TTestLeaf LLeaf = test::TTestPKI::Get().Localhost();
    std::unique_ptr<TPeer> P(PythonPeer({"--cert", LLeaf.Chain, "--key", LLeaf.Key, "--alpn", "h2,http/1.1"}));
    TClientDriver D;
    D.UseTLS({"h2", "http/1.1"});
    D.C.SetTransport(trpRFC8441);
    D.TCP->SetHost("localhost");
    D.TCP->SetPort(P->Port());
    D.TCP->Connect();
    EXPECT_EQ(D.C.ALPNProtocol(), "");
    try {
        D.C.DoInitialize(D.TCP.get());
        ADD_FAILURE() << "went on over HTTP/2";
    } catch (const TqzvWSException& E) {
        EXPECT_EQ(E.Message(), RSWebSocketOverHTTP2NotCarried);
    }
    EXPECT_EQ(D.C.ALPNProtocol(), "h2");
}

//--- node's ws ------------------------------------------------------------------------------------

TEST_F(WSConnectionClientPeers, NodeEchoWithPermessageDeflate) {
    TPeer P({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "/usr/bin/node", KNodePeer, "server",
             R"({"deflate": {}})"});
    ASSERT_NE(P.Port(), 0);
    TClientDriver D;
    D.C.Extensions().PerMessage_Deflate().SetEnabled(true);
    ASSERT_EQ(D.Open(P.Port(), "/"), "enabled") << D.Joined();
    EXPECT_TRUE(D.C.Extensions().PerMessage_Deflate().Active());
    EchoRound(D);
}

}  // namespace
}  // namespace qzv
