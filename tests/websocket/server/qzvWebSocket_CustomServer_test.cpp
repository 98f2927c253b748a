// The HTTP core subclass the WebSocket/HTTP server drives: a TLS decision
// per listening port (curl, plain and over TLS with the tests' own
// authority), the execute step that hands requests to the core on demand,
// on the thread-per-connection default and on the completion-port engine,
// and the start and stop events.
#include "websocket/server/qzvWebSocket_CustomServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HTTPReplies.h"
#include "support/LineServer.h"
#include "support/TestPKI.h"
#include "support/TlsLibrary.h"
#include "support/Waiting.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server_IOCP.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"

namespace qzv {
namespace {

using test::RunCurl;
using test::TSubprocessResult;

// A server on 127.0.0.1 whose GET handler answers with the local port.
struct TCustomServer {
    // The answer names the path and the port the connection came in on, such as "/p on 50123", so
    // a test can tell which of several bindings served it.
    TCustomServer() {
        Server->OnCommandGet = [](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            W->SetContentType("text/plain");
            W->SetContentText(R->Document() + " on " + std::to_string(C->Binding()->Port()));
        };
        Server->OnException = [this](TIdContext*, Exception& E) {
            // Connections are served on threads of their own, so the list is written under the
            // lock.
            std::lock_guard<std::mutex> L(Lock);
            Failures.push_back(E.Message());
        };
    }
    // Stops the server while Lock and Failures still exist. Members are destroyed in reverse
    // order, so both would be gone before Server, and a late exception handler would use them.
    ~TCustomServer() { Server->SetActive(false); }

    TIdSocketHandle* Bind() {
        TIdSocketHandle* L = Server->Bindings()->Add();
        L->SetIP("127.0.0.1");
        // Port 0 lets the system choose a free port, so tests can run side by side. The real
        // number is known once the server is active, which is why tests call PortOf after
        // SetActive(true).
        L->SetPort(0);
        return L;
    }
    // Called before the server is started. The certificate is the one for "localhost", the name
    // that Https puts into its URLs.
    void UseTls() {
        auto* LIO = new TIdServerIOHandlerSSLOpenSSL(Server.get());
        LIO->SSLOptions()->CertFile = test::TTestPKI::Get().Localhost().Chain;
        LIO->SSLOptions()->KeyFile = test::TTestPKI::Get().Localhost().Key;
        Server->SetIOHandler(LIO);
    }
    static uint16_t PortOf(TIdSocketHandle* ABinding) { return ABinding->Port(); }

    TOwned<TqzvWSHTTPCustomServer> Server{new TqzvWSHTTPCustomServer()};
    std::mutex Lock;
    std::vector<String> Failures;
};

std::string Http(uint16_t APort, const std::string& APath = "/p") {
    return "http://127.0.0.1:" + std::to_string(APort) + APath;
}
// The host is a name and not the address, because curl compares it with the certificate.
std::string Https(uint16_t APort, const std::string& APath = "/p") {
    return "https://localhost:" + std::to_string(APort) + APath;
}
// "-4" is needed because "localhost" may also resolve to IPv6, where nothing listens. "--cacert"
// makes curl accept the tests' own authority, and the time limit ends a connection that would
// hang.
TSubprocessResult CurlTls(const std::string& AUrl, const char* AMaxTime = "20") {
    return RunCurl({"-4", "--max-time", AMaxTime, "--cacert", test::TTestPKI::Get().Root(), AUrl});
}

class CustomServerTls : public test::TlsLibraryTest {};

TEST_F(CustomServerTls, SpeaksTlsOnlyOnThePortsTheHandlerNames) {
    TCustomServer S;
    S.UseTls();
    TIdSocketHandle* LPlain = S.Bind();  // the "80" of a real server
    TIdSocketHandle* LTls = S.Bind();    // its "443"
    // The handler runs on the server's threads while the test goes on, hence the atomic and the
    // lock. -1 matches no port, so nothing is taken for TLS until the real number is stored below.
    std::atomic<int32_t> LTlsPort{-1};
    std::mutex LAskedLock;
    std::vector<int32_t> LAsked;
    S.Server->OnQuerySSLPort = [&](int32_t aPort, bool& aSSL) {
        EXPECT_FALSE(aSSL) << "the answer comes in False";
        {
            std::lock_guard<std::mutex> L(LAskedLock);
            LAsked.push_back(aPort);
        }
        if (aPort == LTlsPort.load()) aSSL = true;
    };
    S.Server->SetActive(true);
    const uint16_t P80 = TCustomServer::PortOf(LPlain), P443 = TCustomServer::PortOf(LTls);
    // The system picks the port during activation, so it can't be stored sooner; the first client
    // connects after this line.
    LTlsPort = P443;

    TSubprocessResult R = RunCurl({Http(P80)});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "/p on " + std::to_string(P80));
    R = CurlTls(Https(P443));
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "/p on " + std::to_string(P443));
    // The plain port waits for a request line that a TLS greeting never
    // completes; the client gives up.
    EXPECT_NE(CurlTls(Https(P80), "2").ExitCode, 0) << "no TLS on the plain port";
    EXPECT_NE(RunCurl({Http(P443)}).ExitCode, 0) << "no plain text on the TLS port";

    std::lock_guard<std::mutex> L(LAskedLock);
    // The order is certain because each curl run ends before the next begins. The two connections
    // that fail are asked about as well, so the decision comes before any data is understood.
    EXPECT_EQ(LAsked, (std::vector<int32_t>{P80, P443, P80, P443})) << "asked once per connection, by local port";
}

// OnQuerySSLPort is left unassigned here, and both ports then have to complete a TLS handshake.
TEST_F(CustomServerTls, WithoutAnAnswerEveryPortSpeaksTls) {
    TCustomServer S;
    S.UseTls();
    TIdSocketHandle* LA = S.Bind();
    TIdSocketHandle* LB = S.Bind();
    S.Server->SetActive(true);
    for (TIdSocketHandle* LBinding : {LA, LB}) {
        const uint16_t LPort = TCustomServer::PortOf(LBinding);
        TSubprocessResult R = CurlTls(Https(LPort));
        EXPECT_EQ(R.ExitCode, 0) << R.Errors;
        EXPECT_EQ(R.Output, "/p on " + std::to_string(LPort));
    }
}

// Checks the order of the two events without opening a port: the subclass's own event first, then
// the core's, and TLS when neither is assigned.
TEST(CustomServer, AsksItsOwnPortEventBeforeTheCores) {
    // The using declaration makes the method callable from the test, which also goes through
    // DoQuerySSLPort to show that both ways give the same kind of answer.
    struct TProbe : TqzvWSHTTPCustomServer {
        using TqzvWSHTTPCustomServer::TriggerQuerySSLPort;
    };
    TOwned<TProbe> L(new TProbe());
    EXPECT_TRUE(L->DoQuerySSLPort(80)) << "no event: TLS";
    // The core's own port event still answers while ours is unassigned.
    L->TIdCustomHTTPServer::OnQuerySSLPort = [](uint16_t APort, bool& VUseSSL) { VUseSSL = APort == 443; };
    EXPECT_FALSE(L->TriggerQuerySSLPort(80));
    EXPECT_TRUE(L->TriggerQuerySSLPort(443));
    // Ours, once assigned, decides; an event that leaves the answer keeps
    // False.
    L->OnQuerySSLPort = [](int32_t, bool&) {};
    EXPECT_FALSE(L->TriggerQuerySSLPort(443));
    L->OnQuerySSLPort = [](int32_t aPort, bool& aSSL) { aSSL = aPort == 8443; };
    EXPECT_TRUE(L->DoQuerySSLPort(8443));
    EXPECT_FALSE(L->DoQuerySSLPort(443));
}

// The execute step in charge: raw lines get a raw answer, requests go to
// the core, on each engine.
enum TEngine { engThreads, engCompletionPort };

// The engine is the parameter, so each test below runs once on each of them.
class CustomServerExecute : public ::testing::TestWithParam<TEngine> {};

// One port serves two protocols: OnExecute looks at the first bytes, answers "RAW" itself and
// passes anything else to DoExecuteHTTP.
TEST_P(CustomServerExecute, HandsRequestsToTheCoreOnDemand) {
    TCustomServer S;
    TIdSocketHandle* LBinding = S.Bind();
    // The completion-port engine needs both its scheduler and its IO handler, set before the
    // server starts. Without them the server keeps its default of a thread per connection.
    if (GetParam() == engCompletionPort) {
        S.Server->SetScheduler(new TqzvIdSchedulerOfIO(S.Server.get()));
        S.Server->SetIOHandler(new TqzvIdServerIOHandlerIOCP(S.Server.get()));
    }
    std::atomic<int> LRuns{0};
    S.Server->OnExecute = [&](TIdContext* C) {
        ++LRuns;
        TIdIOHandler* LIO = C->Connection()->IOHandler();
        // Waits up to a second for the first bytes, and only if none are buffered yet, since data
        // already there would not arrive again.
        if (LIO->InputBufferIsEmpty()) LIO->CheckForDataOnSource(1000);
        // The buffer is looked at but not emptied, so the core still finds the whole request line
        // when the call goes on to DoExecuteHTTP.
        if (LIO->InputBuffer()->AsString().rfind("RAW", 0) == 0) {
            LIO->InputBuffer()->Clear();
            LIO->Write(String("raw answer\r\n"));
            // Closing the connection ends the client's RecvUntilClosed below; without it that call
            // would have no end to wait for.
            C->Connection()->Disconnect(false);
            return;
        }
        // With no data after the wait, the step just returns, and the core is not left waiting for
        // a request.
        if (!LIO->InputBufferIsEmpty()) S.Server->DoExecuteHTTP(C);
    };
    S.Server->SetActive(true);
    const uint16_t LPort = TCustomServer::PortOf(LBinding);

    TSubprocessResult R = RunCurl({Http(LPort, "/core")});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "/core on " + std::to_string(LPort));

    const int LFd = test::ConnectLoopback(LPort);
    ASSERT_GE(LFd, 0);
    test::TPeerLink LLink(LFd);
    LLink.Send("RAW hello\r\n");
    EXPECT_EQ(LLink.RecvUntilClosed(), "raw answer\r\n");
    // There are two connections, and each takes at least one run. A quiet connection may cause
    // more, so the count is a lower bound.
    EXPECT_GE(LRuns.load(), 2);
}

// OnExecute is unassigned, so the core has to serve the requests by itself. One curl run fetches
// both URLs and writes the bodies back to back, which is why the expected text has nothing between
// them.
TEST_P(CustomServerExecute, ServesWithTheCoreWhenNoExecuteIsSet) {
    TCustomServer S;
    TIdSocketHandle* LBinding = S.Bind();
    if (GetParam() == engCompletionPort) {
        S.Server->SetScheduler(new TqzvIdSchedulerOfIO(S.Server.get()));
        S.Server->SetIOHandler(new TqzvIdServerIOHandlerIOCP(S.Server.get()));
    }
    S.Server->SetActive(true);
    const uint16_t LPort = TCustomServer::PortOf(LBinding);
    TSubprocessResult R = RunCurl({Http(LPort, "/a"), Http(LPort, "/b")});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "/a on " + std::to_string(LPort) + "/b on " + std::to_string(LPort));
}

// The lambda gives the test instances readable names in place of the numbers 0 and 1.
INSTANTIATE_TEST_SUITE_P(Engines, CustomServerExecute, ::testing::Values(engThreads, engCompletionPort),
                         [](const ::testing::TestParamInfo<TEngine>& I) {
                             return I.param == engThreads ? std::string("ThreadPerConnection")
                                                          : std::string("CompletionPort");
                         });

// Each start and stop must raise one event, with the server in the right state at that moment.
// Startup comes once the system has given the binding a port, and shutdown once no connection
// context is left.
TEST(CustomServer, ReportsStartupWithBindingsListeningAndShutdownWithConnectionsClosed) {
    TCustomServer S;
    TIdSocketHandle* LBinding = S.Bind();
    std::vector<std::string> LSeen;
    S.Server->OnStartup = [&](TObject* Sender) {
        EXPECT_EQ(Sender, S.Server.get());
        LSeen.push_back("startup port " + std::string(LBinding->Port() != 0 ? "bound" : "unbound"));
    };
    S.Server->OnShutdown = [&](TObject* Sender) {
        EXPECT_EQ(Sender, S.Server.get());
        LSeen.push_back("shutdown contexts " + std::to_string(S.Server->Contexts()->Count()));
    };
    // A connection that stays open across the stop.
    test::TEventCounter LConnected;
    S.Server->OnConnect = [&](TIdContext*) { LConnected.Bump(); };
    // Keeps the connection in short waits, so that its thread comes back often enough to notice
    // the stop.
    S.Server->OnExecute = [](TIdContext* C) { C->Connection()->IOHandler()->CheckForDataOnSource(50); };
    S.Server->SetActive(true);
    const int LFd = test::ConnectLoopback(LBinding->Port());
    ASSERT_GE(LFd, 0);
    test::TPeerLink LLink(LFd);
    // The connection must have reached the server before the stop, or the count of 0 contexts
    // would prove nothing.
    ASSERT_TRUE(LConnected.WaitFor(1));
    S.Server->SetActive(false);
    // The second round shows that the events come again after a restart, this time with no client
    // connected.
    S.Server->SetActive(true);
    S.Server->SetActive(false);
    EXPECT_EQ(LSeen, (std::vector<std::string>{"startup port bound", "shutdown contexts 0", "startup port bound",
                                               "shutdown contexts 0"}));
}

}  // namespace
}  // namespace qzv
