// The WebSocket server component, driven through a subclass whose HTTP
// server's execute step reads the upgrade head and runs the connection's
// read loop: activation on the thread-per-connection default, with a
// thread pool and on the completion-port engine, each plain and over TLS
// with python3-websockets and node's ws as clients; the TLS handler it
// makes; the start/stop thread; refusal of a connection; the walks over
// the connection list while connections come and go; destruction with
// connections open.
#include "websocket/server/qzvWebSocket_Server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/ChildProcess.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"
#include "support/WSServerComponent.h"
#include "support/WebSocketHarness.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server_IOCP.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server_OpenSSL_IOCP.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"

namespace qzv {
namespace {

using nlohmann::json;
using test::TEventCounter;

// Full path of a client script; the directory is a macro that the build has to define.
std::string Script(const char* AName) { return std::string(QZV_TEST_SUPPORT_DIR) + "/" + AName; }

//--- The component under test ------------------------------------------------------------

using test::TTestServer;

// A component freed through Free (its BeforeDestruction first).
TOwned<TTestServer> NewServer() { return TOwned<TTestServer>(new TTestServer()); }

// Counts of the events, and the texts of the errors.
struct TSeen {
    // The events can be raised on server threads while the test thread waits, so tests use WaitFor
    // with the expected count instead of reading the value at once.
    TEventCounter Connects, Disconnects, Errors, Startups, Shutdowns;
    std::mutex Lock;
    std::vector<std::string> ErrorTexts;

    // Takes over five handlers of the component. A test that needs its own version of one sets it
    // after this call and then has to bump the counter itself if it still waits on it, as the
    // restart test does with OnStartup.
    void Watch(TTestServer& S) {
        S.OnConnect = [this](TqzvWSConnection*) { Connects.Bump(); };
        S.OnDisconnect = [this](TqzvWSConnection*, int32_t) { Disconnects.Bump(); };
        S.OnError = [this](TqzvWSConnection*, const String& E) {
            {
                std::lock_guard<std::mutex> L(Lock);
                ErrorTexts.push_back(E);
            }
            // Bumped only after the text is stored and the lock is released, so a test woken by
            // the counter finds the text in the list and can take the lock.
            Errors.Bump();
        };
        S.OnStartup = [this](TObject*) { Startups.Bump(); };
        S.OnShutdown = [this](TObject*) { Shutdowns.Bump(); };
    }
};

// Sets the switch and the certificate files only, so it has to run before activation. The
// certificate comes from the test PKI, whose root RunClient hands to both clients.
void UseTestCertificate(TTestServer& S) {
    S.SetSSL(true);
    S.SSLOptions().CertFile = test::TTestPKI::Get().Localhost().Chain;
    S.SSLOptions().KeyFile = test::TTestPKI::Get().Localhost().Key;
}

//--- Real clients ------------------------------------------------------------------------

enum TPeer { peerWebsockets, peerNodeWs };

// The client's report ({"opened", "protocol", "echo", "close", "error"}).
json RunClient(TPeer APeer, const std::string& AUrl, const json& AOptions) {
    // The root reaches the clients through the environment, SSL_CERT_FILE for Python and
    // NODE_EXTRA_CA_CERTS for node, so they verify the server's certificate without a change to
    // the scripts.
    const std::string LCA = test::TTestPKI::Get().Root();
    std::vector<std::string> LArgs;
    if (APeer == peerWebsockets)
        LArgs = {"/usr/bin/env", "SSL_CERT_FILE=" + LCA, "/usr/bin/python3", Script("ws_handshake_client.py"), AUrl,
                 AOptions.dump()};
    else
        LArgs = {"/usr/bin/env",       "NODE_PATH=/usr/share/nodejs",       "NODE_EXTRA_CA_CERTS=" + LCA,
                 "/usr/bin/node",      Script("ws_handshake_client.js"), AUrl,
                 AOptions.dump()};
    const test::TSubprocessResult R = test::RunSubprocess(LArgs, std::string(), 60000);
    // The report is taken from the last opening brace, which skips whatever the client printed
    // before it. This works only while the report is a flat object, as a nested one would move the
    // last brace.
    const size_t LStart = R.Output.rfind('{');
    if (R.ExitCode != 0 || LStart == std::string::npos) {
        ADD_FAILURE() << "client failed (" << R.ExitCode << "): " << R.Output << R.Errors;
        // Keeps "opened" in the stand-by report, so a caller that reads it as a bool gets false
        // next to the failure added above.
        return json{{"opened", false}, {"error", "no report"}};
    }
    return json::parse(R.Output.substr(LStart));
}

// The address is numeric IPv4, so the listener has to be bound on that family and the test
// certificate has to be accepted for it.
std::string Url(bool ATLS, uint16_t APort, const std::string& APath = "/") {
    return std::string(ATLS ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(APort) + APath;
}

//--- Activation on each engine ---------------------------------------------------------------

struct TEngineRow {
    const char* Name;
    TwsIOHandler Type;
    bool ThreadPool;
    bool TLS;
};

class ServerEngines : public ::testing::TestWithParam<TEngineRow> {};

// Runs one row of the engine table from activation to stop: it configures the component, checks
// which handler and scheduler were put in place, lets two outside clients echo in turn, and then
// checks that the events and the connection count settle before and after the stop.
TEST_P(ServerEngines, RealClientsUpgradeAndEchoThenTheListenerStops) {
    const TEngineRow& P = GetParam();
    auto S = NewServer();
    TSeen LSeen;
    LSeen.Watch(*S);
    S->Bind();
    S->IOHandlerOptions().IOHandlerType = P.Type;
    // Set for all rows, though only the pool rows check them. 3 differs from the component's
    // default of 32, so finding it in the scheduler proves that the option was carried over.
    S->ThreadPoolOptions().PoolSize = 3;
    S->ThreadPoolOptions().MaxThreads = 8;
    if (P.ThreadPool) S->SetThreadPool(true);
    if (P.TLS) UseTestCertificate(*S);
    // Comes after all the options, since the handler and the scheduler checked below are in place
    // once this returns.
    S->SetActive(true);
    ASSERT_TRUE(S->Active());
    ASSERT_TRUE(LSeen.Startups.WaitFor(1));
    // The secret exists only while the server runs; it is checked to be empty again after the
    // stop.
    EXPECT_FALSE(S->WatchDogMonitorSecret().empty());
    if (P.TLS) {
        EXPECT_EQ(S->TCPServer()->IOHandler(), S->HandlerSSL());
    }
    if (P.Type == iohIOCP) {
        // The completion port needs a scheduler and an I/O handler of its own, and TLS over it a
        // third class. The casts prove that the engine really changed and did not fall back to a
        // thread per connection.
        EXPECT_NE(dynamic_cast<TqzvIdSchedulerOfIO*>(S->TCPServer()->Scheduler()), nullptr);
        if (!P.TLS) {
            EXPECT_NE(dynamic_cast<TqzvIdServerIOHandlerIOCP*>(S->TCPServer()->IOHandler()), nullptr);
        } else {
            EXPECT_NE(dynamic_cast<TqzvIdServerIOHandlerOpenSSLIOCP*>(S->HandlerSSL()), nullptr);
        }
    }
    if (P.ThreadPool) {
        // Asserted, because the lines below go through the pointer.
        ASSERT_NE(S->SchedulerThreadPool(), nullptr);
        EXPECT_EQ(S->TCPServer()->Scheduler(), S->SchedulerThreadPool());
        EXPECT_EQ(S->SchedulerThreadPool()->PoolSize(), 3);
        EXPECT_EQ(S->SchedulerThreadPool()->MaxThreads(), 8);
        EXPECT_TRUE(S->ThreadPool());
    }

    // One client after the other, each finished before the next starts, which gives two connects
    // and two disconnects in total.
    for (TPeer LPeer : {peerWebsockets, peerNodeWs}) {
        const json R = RunClient(LPeer, Url(P.TLS, S->BoundPort()), json{{"send", "hello engine"}});
        EXPECT_TRUE(R["opened"].get<bool>()) << R.dump();
        EXPECT_EQ(R["echo"], "hello engine") << R.dump();
    }
    EXPECT_TRUE(LSeen.Connects.WaitFor(2));
    // Waited for while the server is still active, so the disconnects come from the clients
    // leaving and not from the stop below.
    EXPECT_TRUE(LSeen.Disconnects.WaitFor(2, 20000));
    EXPECT_TRUE(test::WaitUntil([&] { return S->Count() == 0; }, 20000));

    S->SetActive(false);
    EXPECT_FALSE(S->Active());
    EXPECT_TRUE(LSeen.Shutdowns.WaitFor(1));
    EXPECT_TRUE(S->WatchDogMonitorSecret().empty());

    if (P.ThreadPool) {
        // The pool stays for the next run and takes the options again.
        TIdSchedulerOfThreadPool* LPool = S->SchedulerThreadPool();
        // Changed while the server is inactive. The next activation must keep the same scheduler
        // object and resize it from 3 to 5.
        S->ThreadPoolOptions().PoolSize = 5;
        S->SetActive(true);
        EXPECT_EQ(S->SchedulerThreadPool(), LPool);
        EXPECT_EQ(LPool->PoolSize(), 5);
        S->SetActive(false);
    }
}

// The last argument names the rows after their Name member, so a failure reads "PoolTLS" instead
// of an index. The names must stay unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, ServerEngines,
                         ::testing::Values(TEngineRow{"Default", iohDefault, false, false},
                                           TEngineRow{"DefaultTLS", iohDefault, false, true},
                                           TEngineRow{"Pool", iohDefault, true, false},
                                           TEngineRow{"PoolTLS", iohDefault, true, true},
                                           TEngineRow{"IOCP", iohIOCP, false, false},
                                           TEngineRow{"IOCPTLS", iohIOCP, false, true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(ServerActivation, EPOLLIsRefusedWithAndWithoutTLS) {
    for (bool LTLS : {false, true}) {
        auto S = NewServer();
        S->Bind();
        if (LTLS) UseTestCertificate(*S);
        S->IOHandlerOptions().IOHandlerType = iohEPOLL;
        try {
            S->SetActive(true);
            // Reached only if the activation raised nothing.
            ADD_FAILURE() << "activated";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), "The IOHandler EPOLL is not available.");
        }
        // A refused activation must not leave the component marked as active.
        EXPECT_FALSE(S->Active());
    }
}

TEST(ServerActivation, CompletionPortWithoutBindingsListensOnBothAddressFamilies) {
    auto S = NewServer();
    // Port 0 lets the system choose a free port, and there is no Bind call, so the bindings
    // checked below were made by the activation itself.
    S->SetPort(0);
    S->IOHandlerOptions().IOHandlerType = iohIOCP;
    S->SetActive(true);
    // One binding is the minimum, because a machine without IPv6 gets only the IPv4 one; the
    // second is checked only where it exists.
    ASSERT_GE(S->Bindings()->Count(), 1);
    EXPECT_EQ(S->Bindings()->GetItem(0)->IPVersion(), Id_IPv4);
    if (S->Bindings()->Count() > 1) {
        EXPECT_EQ(S->Bindings()->GetItem(1)->IPVersion(), Id_IPv6);
    }
    // A socket has to be opened for overlapped I/O before a completion port can serve it, so this
    // must hold for all the bindings.
    for (int32_t I = 0; I < S->Bindings()->Count(); ++I) EXPECT_TRUE(S->Bindings()->GetItem(I)->OverLapped());
    const json R = RunClient(peerWebsockets, Url(false, S->BoundPort(0)), json{{"send", "v4"}});
    EXPECT_EQ(R["echo"], "v4") << R.dump();
    S->SetActive(false);
}

//--- The TLS handler ---------------------------------------------------------------------------

TEST(ServerTLSHandler, KindVersionsCiphersAndVerification) {
    // The first five members are put into the options, the remaining two are what the handler must
    // then carry.
    struct TRow {
        TwsIOHandler Type;
        TwsTLSVersions Version;
        const char* CipherList;
        bool ECDHE;
        bool Verify;
        // Expected.
        TIdSSLVersions Versions;
        const char* Ciphers;
    };
    // An undefined version stands for TLS 1.2 and 1.3 together, a named one for itself alone.
    // ECDHE brings in its own cipher list only when none is given: the second row gets that list,
    // while the third keeps "AES128-SHA" although ECDHE is on.
    const TRow LRows[] = {
        {iohDefault, tlsUndefined, "", false, false, TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3}, ""},
        {iohDefault, tls1_2, "", true, false, TIdSSLVersions{sslvTLSv1_2}, KqzvECDHECipherList},
        {iohIOCP, tls1_3, "AES128-SHA", true, true, TIdSSLVersions{sslvTLSv1_3}, "AES128-SHA"},
        {iohIOCP, tlsUndefined, "", false, true, TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3}, ""},
    };
    for (const TRow& R : LRows) {
        auto S = NewServer();
        S->IOHandlerOptions().IOHandlerType = R.Type;
        S->SSLOptions().Version = R.Version;
        S->SSLOptions().OpenSSL_Options.CipherList = R.CipherList;
        S->SSLOptions().OpenSSL_Options.ECDHE = R.ECDHE;
        S->SSLOptions().VerifyCertificate = R.Verify;
        // On in all rows, so the check below shows that it counts only together with
        // VerifyCertificate.
        S->SSLOptions().VerifyCertificate_Options.FailIfNoCertificate = true;
        S->SSLOptions().Password = "pass phrase";
        // The handler is made directly, without activating the server or loading a certificate,
        // and is freed at the end of the row.
        TOwned<TIdServerIOHandlerSSLBase> H(S->MakeSSLHandler());
        auto* O = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(H.get());
        ASSERT_NE(O, nullptr);
        // Both kinds pass the cast above, as the completion-port handler derives from the plain
        // OpenSSL one; this tells them apart.
        EXPECT_EQ(dynamic_cast<TqzvIdServerIOHandlerOpenSSLIOCP*>(H.get()) != nullptr, R.Type == iohIOCP);
        EXPECT_EQ(O->SSLOptions()->SSLVersions(), R.Versions);
        EXPECT_EQ(O->SSLOptions()->Mode, sslmServer);
        EXPECT_EQ(O->SSLOptions()->CipherList, R.Ciphers);
        EXPECT_EQ(O->SSLOptions()->VerifyMode.Contains(sslvrfPeer), R.Verify);
        EXPECT_EQ(O->SSLOptions()->VerifyMode.Contains(sslvrfFailIfNoPeerCert), R.Verify);
        String LPassword;
        // The pass phrase is not stored in the handler's options here but asked for through this
        // callback, so the test calls it the way the handler would.
        O->OnGetPassword(LPassword);
        EXPECT_EQ(LPassword, "pass phrase");
    }
}

TEST(ServerTLSHandler, ALPNAndTheApplicationsOwnHandler) {
    auto S = NewServer();
    TStringList LOffer;
    LOffer.Add("http/1.1");
    LOffer.Add("h2");
    String LChosen;
    S->HTTP2Options().Enabled = true;
    // The client offers http/1.1 first, yet h2 is chosen: with HTTP/2 enabled the server's
    // preference decides, not the order of the offer.
    S->DoSSLALPNSelect(S.get(), &LOffer, LChosen);
    EXPECT_EQ(LChosen, "h2");
    S->HTTP2Options().Enabled = false;
    S->OnSSLALPNSelect = [](TObject*, TStringList*, String& P) { P = "http/1.1"; };
    // Emptied so that the "h2" of the first call cannot be mistaken for a result of the second.
    LChosen.clear();
    S->DoSSLALPNSelect(S.get(), &LOffer, LChosen);
    EXPECT_EQ(LChosen, "http/1.1");

    auto* LOwn = new TIdServerIOHandlerSSLOpenSSL(nullptr);
    S->OnSSLGetHandler = [LOwn](TObject*, TwsSSLHandler T, TIdServerIOHandlerSSLBase*& H) {
        EXPECT_EQ(T, sslServer);
        H = LOwn;
    };
    // The handler supplied by the application comes back unchanged, and the owner here frees it.
    TOwned<TIdServerIOHandlerSSLBase> H(S->MakeSSLHandler());
    EXPECT_EQ(H.get(), LOwn);
}

TEST(ServerTLSHandler, PerPortDecisionAndAltSvc) {
    // TLS only on 443: the bound port speaks plain, and the connection
    // carries the Alt-Svc line naming 443.
    auto S = NewServer();
    S->Bind();
    UseTestCertificate(*S);
    S->SSLOptions().Port = 443;
    S->HTTP2Options().Enabled = true;
    std::mutex LLock;
    String LAltSvc;
    // Runs on the server's side while the test thread waits for the client, so the string is
    // passed over under the lock.
    S->OnTCPConnect = [&](TqzvWSConnection* C, bool&) {
        std::lock_guard<std::mutex> L(LLock);
        LAltSvc = static_cast<TqzvWSConnectionServer*>(C)->AltSvc();
    };
    S->SetActive(true);
    // The bound port is not 443, so a plain ws client must get through although SSL is switched
    // on.
    const json R = RunClient(peerWebsockets, Url(false, S->BoundPort()), json{{"send", "plain"}});
    EXPECT_EQ(R["echo"], "plain") << R.dump();
    {
        std::lock_guard<std::mutex> L(LLock);
        EXPECT_EQ(LAltSvc, "Alt-Svc: h2=\":443\"");
    }
    bool LSSL = false;
    // The same decision asked for directly: with the TLS port set to 443, port 80 gives false and
    // port 443 gives true.
    S->DoQuerySSLPort(80, LSSL);
    EXPECT_FALSE(LSSL);
    S->DoQuerySSLPort(443, LSSL);
    EXPECT_TRUE(LSSL);
    S->SetActive(false);
}

//--- Connections ----------------------------------------------------------------------------------

TEST(ServerConnections, ARefusalReachesOnErrorAndClosesTheConnection) {
    auto S = NewServer();
    TSeen LSeen;
    LSeen.Watch(*S);
    S->Bind();
    // The flag is passed by reference; setting it to false is what refuses the connection.
    S->OnTCPConnect = [](TqzvWSConnection*, bool& A) { A = false; };
    S->SetActive(true);
    const json R = RunClient(peerNodeWs, Url(false, S->BoundPort()), json::object());
    EXPECT_FALSE(R["opened"].get<bool>()) << R.dump();
    ASSERT_TRUE(LSeen.Errors.WaitFor(1));
    {
        std::lock_guard<std::mutex> L(LSeen.Lock);
        EXPECT_EQ(LSeen.ErrorTexts.at(0), "Connection rejected by server.");
    }
    EXPECT_TRUE(test::WaitUntil([&] { return S->Count() == 0; }, 20000));
    // Checked after the list has emptied: a refused connection raises neither OnConnect nor
    // OnDisconnect, only the error.
    EXPECT_EQ(LSeen.Connects.Value(), 0);
    EXPECT_EQ(LSeen.Disconnects.Value(), 0);
    S->SetActive(false);
}

// Library clients, cheap enough to open many.
struct TClients {
    // Held by pointer, so a client stays at its address when the vector grows.
    std::vector<std::unique_ptr<test::TWSTestClient>> List;
    // Connects one client after another and stops at the first failure, so true means that all
    // ACount clients are connected.
    bool Open(int ACount, uint16_t APort) {
        for (int I = 0; I < ACount; ++I) {
            List.push_back(std::make_unique<test::TWSTestClient>());
            if (!List.back()->Connect("127.0.0.1", APort)) return false;
        }
        return true;
    }
};

TEST(ServerConnections, LookUpsByIndexAndGuidWithAndWithoutTheCache) {
    for (bool LCache : {true, false}) {
        auto S = NewServer();
        TSeen LSeen;
        LSeen.Watch(*S);
        // Set before activation, so all three connections are registered under the same setting.
        // Both settings must give the same answers.
        S->Optimizations().Connections.Enabled = LCache;
        S->Bind();
        S->SetActive(true);
        TClients LClients;
        ASSERT_TRUE(LClients.Open(3, S->BoundPort()));
        ASSERT_TRUE(LSeen.Connects.WaitFor(3));
        EXPECT_EQ(S->Count(), 3);
        // With three connections the valid indexes are 0 to 2; 3 and -1 give nullptr instead of
        // raising.
        EXPECT_EQ(S->GetConnectionByIndex(S->Count()), nullptr);
        EXPECT_EQ(S->GetConnectionByIndex(-1), nullptr);
        for (int32_t I = 0; I < 3; ++I) {
            TqzvWSConnectionServer* C = S->GetConnectionByIndex(I);
            ASSERT_NE(C, nullptr);
            // Both ways must lead to the same object: the connection found by index is looked up
            // again by its own Guid.
            EXPECT_EQ(S->GetConnectionByGuid(C->Guid()), C);
        }
        EXPECT_EQ(S->GetConnectionByGuid("00000000000000000000000000000000"), nullptr);
        S->SetActive(false);
    }
}

TEST(ServerConnections, DisconnectAllWhileClientsLeave) {
    auto S = NewServer();
    TSeen LSeen;
    LSeen.Watch(*S);
    S->Bind();
    S->SetActive(true);
    constexpr int KClients = 24;
    TClients LClients;
    ASSERT_TRUE(LClients.Open(KClients, S->BoundPort()));
    ASSERT_TRUE(LSeen.Connects.WaitFor(KClients));
    // Half leave on their own while the walk drops the rest.
    std::thread LLeaving([&] {
        // Stops the even indexes, 0 to 22, which is 12 of the 24 clients, so connections vanish
        // from the list while DisconnectAll walks it.
        for (int I = 0; I < KClients; I += 2) LClients.List[static_cast<size_t>(I)]->Stop();
    });
    S->DisconnectAll();
    LLeaving.join();
    // The mark is set only for the length of the walk and must be cleared again when the call
    // returns.
    EXPECT_FALSE(S->Disconnecting());
    // All 24 must report a disconnect, whether the client left first or the walk dropped it.
    EXPECT_TRUE(LSeen.Disconnects.WaitFor(KClients, 20000));
    EXPECT_TRUE(test::WaitUntil([&] { return S->Count() == 0; }, 20000));
    // DisconnectAll drops the connections but keeps the listener running.
    EXPECT_TRUE(S->Active());
    S->SetActive(false);
}

TEST(ServerConnections, NoEventOnceDestructionBegan) {
    auto S = NewServer();
    TSeen LSeen;
    LSeen.Watch(*S);
    std::atomic<bool> LFreeing{false};
    std::atomic<int> LLate{0};
    // Replaces the counting handler set by Watch: this test cares only about calls that arrive
    // after the free has begun.
    S->OnDisconnect = [&](TqzvWSConnection*, int32_t) {
        if (LFreeing) ++LLate;
    };
    S->OnMessage = [&](TqzvWSConnection*, const String&) {
        if (LFreeing) ++LLate;
    };
    S->Bind();
    S->SetActive(true);
    TClients LClients;
    ASSERT_TRUE(LClients.Open(4, S->BoundPort()));
    ASSERT_TRUE(LSeen.Connects.WaitFor(4));
    std::atomic<bool> LStop{false};
    // Keeps messages arriving from four clients while the component is freed, at most 2000 rounds
    // or 8000 messages. A write that fails because the server has gone ends the loop through the
    // catch.
    std::thread LTalker([&] {
        try {
            for (int I = 0; I < 2000 && !LStop; ++I)
                for (auto& C : LClients.List) C->Connection().WriteData("chatter");
        } catch (const Exception&) {
            // The server went away.
        }
    });
    LFreeing = true;
    // Frees the component with four connections open and traffic under way, without a
    // SetActive(false) before it.
    S.reset();
    LStop = true;
    // Joined before the count is read, and before LClients, which the thread still uses, goes out
    // of scope.
    LTalker.join();
    EXPECT_EQ(LLate.load(), 0);
}

//--- Start, stop and restart -------------------------------------------------------------------

TEST(ServerThread, StartThenStopFromOneThreadEndsInactive) {
    for (int LRound = 0; LRound < 5; ++LRound) {
        auto S = NewServer();
        TSeen LSeen;
        LSeen.Watch(*S);
        S->Bind();
        S->Start();
        // Follows Start at once, without waiting for the server to be up. The two requests must
        // still be carried out in order, giving one startup, one shutdown and an inactive server.
        S->Stop();
        ASSERT_TRUE(LSeen.Shutdowns.WaitFor(1, 20000));
        EXPECT_EQ(LSeen.Startups.Value(), 1);
        EXPECT_FALSE(S->Active());
    }
}

TEST(ServerThread, ReStartBothWaysAndTheThreadsName) {
    auto S = NewServer();
    TSeen LSeen;
    LSeen.Watch(*S);
    std::mutex LLock;
    std::vector<String> LNames;
    // Takes the place of Watch's handler, hence the Bump at its end. Each start made on a
    // TServerThread adds two names, the thread's own and the one registered for debugging.
    S->OnStartup = [&](TObject*) {
        if (auto* T = dynamic_cast<TServerThread*>(TThread::CurrentThread())) {
            std::lock_guard<std::mutex> L(LLock);
            LNames.push_back(T->Name());
            LNames.push_back(TThread::ThreadNameForDebugging(T->ThreadID()));
        }
        LSeen.Startups.Bump();
    };
    S->Bind();
    // The server is not active yet, so this first call only starts it.
    S->ReStart();
    ASSERT_TRUE(LSeen.Startups.WaitFor(1, 20000));
    EXPECT_TRUE(test::WaitUntil([&] { return S->Active(); }));
    S->ReStart();
    ASSERT_TRUE(LSeen.Startups.WaitFor(2, 20000));
    // Two restarts but one shutdown: only the second found a running server to stop.
    EXPECT_EQ(LSeen.Shutdowns.Value(), 1);
    EXPECT_TRUE(test::WaitUntil([&] { return S->Active(); }));
    std::lock_guard<std::mutex> L(LLock);
    // Two starts with two names each; asserted because the entries are read by index below.
    ASSERT_EQ(LNames.size(), 4u);
    // Longer than the 15 bytes the system keeps.
    EXPECT_EQ(LNames[0], "TServerThread start");
    EXPECT_EQ(LNames[1], "TServerThread start");
}

// Frees the component right after two requests were handed to its thread, with no wait in between.
// The 20 rounds let the free meet the thread at different moments, and the test passes if none of
// them crashes or hangs.
TEST(ServerThread, AComponentFreedBeforeItsThreadRuns) {
    for (int LRound = 0; LRound < 20; ++LRound) {
        auto S = NewServer();
        S->Bind();
        S->Start();
        S->ReStart();
        S.reset();
    }
    SUCCEED();
}

//--- Options -------------------------------------------------------------------------------------

TEST(ServerOptions, DefaultsAndCopies) {
    auto S = NewServer();
    EXPECT_EQ(S->Port(), 80);
    // The component changes some defaults of the groups it owns: a bare thread-pool group starts
    // with 0 here, and a bare authentication group has URL and Session switched off.
    EXPECT_EQ(S->ThreadPoolOptions().PoolSize, 32);
    EXPECT_TRUE(S->Authentication().URL.Enabled);
    EXPECT_TRUE(S->Authentication().Session.Enabled);
    EXPECT_FALSE(S->Authentication().Basic.Enabled);
    EXPECT_FALSE(S->Authentication().Enabled);
    EXPECT_EQ(S->MaxReadBufferSize(), 1024000);
    EXPECT_EQ(S->Extensions().Mode(), appServer);
    EXPECT_FALSE(S->HTTP2Options().Enabled);
    EXPECT_FALSE(S->SSL());
    EXPECT_FALSE(S->ThreadPool());
    EXPECT_EQ(S->IOHandlerOptions().IOHandlerType, iohDefault);

    TqzvWSIOHandler_Options LIO;
    LIO.IOHandlerType = iohIOCP;
    LIO.IOCP.IOCPThreads = 3;
    S->SetIOHandlerOptions(LIO);
    // Changed after the setter ran, so the 3 read below shows that the component holds a copy and
    // not a reference to LIO.
    LIO.IOCP.IOCPThreads = 9;
    EXPECT_EQ(S->IOHandlerOptions().IOHandlerType, iohIOCP);
    EXPECT_EQ(S->IOHandlerOptions().IOCP.IOCPThreads, 3);

    TqzvWSSSL_Options LSSL;
    LSSL.Port = 443;
    LSSL.OpenSSL_Options.ECDHE = true;
    S->SetSSLOptions(LSSL);
    EXPECT_EQ(S->SSLOptions().Port, 443);
    EXPECT_TRUE(S->SSLOptions().OpenSSL_Options.ECDHE);

    TqzvWSLoadBalancerServer_Options LLB;
    LLB.Enabled = true;
    LLB.Bindings.Add("WSS:127.0.0.1:443");
    S->SetLoadBalancer(LLB);
    // Empties the caller's list only; the component's copy must still hold its one binding.
    LLB.Bindings.Clear();
    EXPECT_TRUE(S->LoadBalancer().Enabled);
    EXPECT_EQ(S->LoadBalancer().Bindings.Count(), 1);
}

}  // namespace
}  // namespace qzv
