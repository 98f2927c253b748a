// The OAuth client base: its options and their copies, the redirect URL and
// the scope text, the browser, and the local redirect server on loopback
// spoken to by curl (bindings, answers, a stop from inside a request, TLS,
// the log that hides the redirect's code).
#include "websocket/oauth/qzvHTTP_OAuth_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/core/qzvIdExceptionCore.h"
#include "platform/win/ShellApi.h"
#include "support/ChildProcess.h"
#include "support/HTTPReplies.h"
#include "support/LineServer.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"
#include "websocket/oauth/OAuth2TestKit.h"

namespace qzv {
namespace {

using TRedirectHandler =
    std::function<void(const String& ADocument, const TStrings& AParams, TIdHTTPResponseInfo& AReply)>;

// A client with no grant of its own, whose redirect handling is the test's.
class TTestOAuthClient : public TqzvHTTPComponentClient_OAuth {
public:
    using TqzvHTTPComponentClient_OAuth::TqzvHTTPComponentClient_OAuth;
    using TqzvHTTPComponentClient_OAuth::OpenWebBrowser;
    using TqzvHTTPComponentClient_OAuth::StartLocalServer;
    using TqzvHTTPComponentClient_OAuth::StopLocalServer;
    // Not freed through Free: the server's handlers end before any part
    // of the object does.
    ~TTestOAuthClient() override { EndLocalServer(); }

    // Does nothing, because the tests bring the local server up themselves, through
    // StartLocalServer or ListenOnFreePort.
    void Start() override {}

    // Leaves the server running: the tests fetch from the returned port with no further start.
    // They take 0 as a failure to listen.
    uint16_t ListenOnFreePort() { return test::ListenOnFreePort(*this); }

    // May change while the server runs; null: the base's handling.
    void SetOnRedirect(TRedirectHandler AHandler) {
        std::lock_guard<std::mutex> LGuard(FLock);
        FOnRedirect = std::move(AHandler);
    }

protected:
    // Runs on one of the server's threads, while the test's own thread may be swapping the
    // handler.
    void HandleRedirectRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                               TIdHTTPResponseInfo* AResponseInfo) override {
        TRedirectHandler LHandler;
        {
            // The handler is copied out and the lock released before the call. A handler may block
            // until the test's thread has gone on, and that thread may call SetOnRedirect
            // meanwhile; with the lock still held, each would wait for the other.
            std::lock_guard<std::mutex> LGuard(FLock);
            LHandler = FOnRedirect;
        }
        if (LHandler) {
            LHandler(ARequestInfo->Document(), *ARequestInfo->Params(), *AResponseInfo);
        } else {
            TqzvHTTPComponentClient_OAuth::HandleRedirectRequest(AContext, ARequestInfo, AResponseInfo);
        }
    }

private:
    // Guards FOnRedirect between the test's thread and the server's request threads.
    std::mutex FLock;
    TRedirectHandler FOnRedirect;
};

// curl's body, then a line with the status.
test::TSubprocessResult Fetch(const std::string& AURL, const std::vector<std::string>& AExtra = {}) {
    std::vector<std::string> LArgs = AExtra;
    // The newline before the status lets StatusOf cut at the last one, even if the body has
    // newlines of its own: body "made" with status 201 gives "made\n201". Output without a newline
    // comes back whole, since npos + 1 wraps to 0.
    LArgs.insert(LArgs.end(), {"-w", "\n%{http_code}", AURL});
    return test::RunCurl(LArgs);
}

// The status curl saw.
std::string StatusOf(const test::TSubprocessResult& R) { return R.Output.substr(R.Output.rfind('\n') + 1); }

// APath goes straight after the port, so it has to begin with a slash.
std::string Url(uint16_t APort, const std::string& APath) {
    return "http://127.0.0.1:" + std::to_string(APort) + APath;
}

//--- Options -------------------------------------------------------------------------------------

TEST(OAuthLocalServerOptions, GetURLNamesThePlainPortOrTheRedirectURL) {
    struct TRow {
        const char* Name;
        std::function<void(TqzvHTTPOAuth_LocalServerOptions&)> Change;
        const char* URL;
    };
    const TRow LRows[] = {
        {"defaults", [](TqzvHTTPOAuth_LocalServerOptions&) {}, "http://127.0.0.1:8080"},
        {"TLS names Port, not the TLS port",
         [](TqzvHTTPOAuth_LocalServerOptions& O) {
             // The two ports differ so that the expected URL shows which one is used: the scheme
             // turns to https, but the port stays the default 8080 and not 8443.
             O.SSL = true;
             O.SSLOptions.Port = 8443;
         },
         "https://127.0.0.1:8080"},
        {"another address and port",
         [](TqzvHTTPOAuth_LocalServerOptions& O) {
             O.IP = "127.0.0.2";
             O.Port = 53682;
         },
         "http://127.0.0.2:53682"},
        {"a redirect URL stands as it is",
         [](TqzvHTTPOAuth_LocalServerOptions& O) {
             O.RedirectURL = "https://app.example.test/cb?x=1";
             O.SSL = true;
             O.IP = "10.0.0.1";
             O.Port = 1;
         },
         "https://app.example.test/cb?x=1"},
    };
    for (const TRow& R : LRows) {
        // Fresh options for each row, so one row's changes can't leak into the next.
        TqzvHTTPOAuth_LocalServerOptions LOptions;
        R.Change(LOptions);
        EXPECT_EQ(R.URL, LOptions.GetURL()) << R.Name;
    }
}

TEST(OAuthAuthorizationServer, ScopeLinesBecomeOneText) {
    struct TRow {
        std::vector<String> Lines;
        const char* UnEncoded;
        const char* Encoded;
    };
    // The rows fit a join that trims each line and puts a space before it only when the text so
    // far isn't empty. So blank lines at the front vanish, while "read", "", "write" gets two
    // spaces and "openid", "  " keeps one at its end.
    const TRow LRows[] = {
        {{"openid", " email ", "profile"}, "openid email profile", "openid%20email%20profile"},
        {{"a:b/c"}, "a:b/c", "a%3Ab%2Fc"},
        {{"read", "", "write"}, "read  write", "read%20%20write"},
        {{"", "  ", "openid"}, "openid", "openid"},
        {{"openid", "  "}, "openid ", "openid%20"},
        {{"a+b", "c&d=e"}, "a+b c&d=e", "a%2Bb%20c%26d%3De"},
        {{}, "", ""},
    };
    for (const TRow& R : LRows) {
        TqzvHTTPOAuth_AuthorizationServer LServer;
        for (const String& L : R.Lines) LServer.Scope.Add(L);
        EXPECT_EQ(R.UnEncoded, LServer.GetScopeUnEncoded()) << R.UnEncoded;
        // Spaces are expected as %20 and not as a plus, and a real plus as %2B, so the two can't
        // be confused after decoding.
        EXPECT_EQ(R.Encoded, LServer.GetScope()) << R.UnEncoded;
    }
}

TEST(OAuthOptions, CopiesSurviveTheirSource) {
    // On the heap, so that it can be destroyed before the checks; a copy that still pointed into
    // it would not survive the reset below.
    auto LSource = std::make_unique<TqzvHTTPOAuth_LocalServerOptions>();
    LSource->IP = "127.0.0.3";
    LSource->Port = 9000;
    LSource->RedirectURL = "http://127.0.0.3:9000/cb";
    LSource->SSL = true;
    LSource->SSLOptions.Port = 9443;
    LSource->SSLOptions.CertFile = "cert.pem";
    LSource->SSLOptions.OpenSSL_Options.CipherList = "HIGH";
    LSource->LogOptions.Enabled = true;
    LSource->LogOptions.FileName = "local.log";
    TTestOAuthClient LClient;
    LClient.SetLocalServerOptions(*LSource);
    TqzvHTTPOAuth_LocalServerOptions LCopy;
    LCopy.Assign(*LSource);
    LSource.reset();
    // Both ways of copying, the client's setter and Assign, have to give the same values, nested
    // TLS and log options included.
    for (const TqzvHTTPOAuth_LocalServerOptions* O : {&LClient.LocalServerOptions(), &LCopy}) {
        EXPECT_EQ("127.0.0.3", O->IP);
        EXPECT_EQ(9000, O->Port);
        EXPECT_EQ("http://127.0.0.3:9000/cb", O->RedirectURL);
        EXPECT_TRUE(O->SSL);
        EXPECT_EQ(9443, O->SSLOptions.Port);
        EXPECT_EQ("cert.pem", O->SSLOptions.CertFile);
        EXPECT_EQ("HIGH", O->SSLOptions.OpenSSL_Options.CipherList);
        EXPECT_TRUE(O->LogOptions.Enabled);
        EXPECT_EQ("local.log", O->LogOptions.FileName);
    }
    // Setting copies into the client's own object.
    LCopy.SSLOptions.Port = 1;
    // The value is 1 when it is set and 2 right afterwards. If the client shared the object
    // instead of copying it, the check below would read 2.
    LClient.LocalServerOptions().SetSSLOptions(LCopy.SSLOptions);
    LCopy.SSLOptions.Port = 2;
    EXPECT_EQ(1, LClient.LocalServerOptions().SSLOptions.Port);

    auto LServer = std::make_unique<TqzvHTTPOAuth_AuthorizationServer>();
    LServer->AuthURL = "https://a.test/auth";
    LServer->TokenURL = "https://a.test/token";
    LServer->Scope.Add("openid");
    LServer->Scope.Add("email");
    LClient.SetAuthorizationServerOptions(*LServer);
    LServer.reset();
    EXPECT_EQ("https://a.test/auth", LClient.AuthorizationServerOptions().AuthURL);
    EXPECT_EQ("https://a.test/token", LClient.AuthorizationServerOptions().TokenURL);
    EXPECT_EQ("openid email", LClient.AuthorizationServerOptions().GetScopeUnEncoded());
    // The two option classes don't convert into each other, so Assign has to throw rather than
    // pass in silence.
    EXPECT_THROW(LCopy.Assign(LClient.AuthorizationServerOptions()), EConvertError);
}

TEST(OAuthClient, OpensTheBrowserThroughTheShell) {
    std::vector<std::vector<String>> LCalls;
    // Stands in for the real launcher, so no browser opens; it records the arguments and reports
    // success.
    win::SetShellLauncher([&](const std::vector<String>& AArguments) {
        LCalls.push_back(AArguments);
        return true;
    });
    TTestOAuthClient LClient;
    EXPECT_TRUE(LClient.OpenWebBrowser("https://a.test/auth?state=1"));
    // A scheme other than http or https, and a line break inside the URL, are refused before the
    // launcher is reached: LExpected below holds just the first call.
    EXPECT_FALSE(LClient.OpenWebBrowser("file:///etc/passwd"));
    EXPECT_FALSE(LClient.OpenWebBrowser("https://a.test/\n"));
    // The launcher captures LCalls by reference and is set outside this test, so it has to be
    // removed before LCalls goes out of scope.
    win::SetShellLauncher(nullptr);
    const std::vector<std::vector<String>> LExpected = {{"xdg-open", "https://a.test/auth?state=1"}};
    EXPECT_EQ(LExpected, LCalls);
}

//--- The local server ----------------------------------------------------------------------------

TEST(OAuthLocalServer, HoldsOneBindingAcrossStartsAndStops) {
    TTestOAuthClient LClient;
    // The server object doesn't exist until a first start. After a stop it stays, inactive and
    // without bindings, which is why the checks below may still use it.
    EXPECT_EQ(nullptr, LClient.LocalServer());
    LClient.StopLocalServer();  // nothing to stop yet
    const uint16_t LPort = LClient.ListenOnFreePort();
    ASSERT_NE(0, LPort);
    // The server already runs, so this start must neither add a second binding nor move to another
    // port.
    LClient.StartLocalServer();
    EXPECT_EQ(1, LClient.LocalServer()->Bindings()->Count());
    EXPECT_EQ(LPort, test::ListeningPort(LClient));
    for (int I = 0; I < 3; ++I) {
        LClient.StopLocalServer();
        EXPECT_FALSE(LClient.LocalServer()->Active());
        EXPECT_EQ(0, LClient.LocalServer()->Bindings()->Count());
        // Port 0 lets the system pick a free port, so a restart doesn't depend on the previous one
        // being available again. The port can differ in each round and is therefore asked for anew
        // below.
        LClient.LocalServerOptions().Port = 0;
        LClient.StartLocalServer();
        LClient.StartLocalServer();
        EXPECT_EQ(1, LClient.LocalServer()->Bindings()->Count());
        // The 404 is the base's own answer, which proves that the server really serves after the
        // restart and isn't merely marked active.
        EXPECT_EQ("404", StatusOf(Fetch(Url(test::ListeningPort(LClient), "/"))));
    }
    LClient.Stop();
    EXPECT_FALSE(LClient.LocalServer()->Active());
}

TEST(OAuthLocalServer, AFailedStartLeavesNoBindingForTheNext) {
    // Keeps its port occupied for the whole test, so the client's bind to the same port has to
    // fail.
    test::TLineServer LTaken(test::EchoLines());
    TTestOAuthClient LClient;
    LClient.LocalServerOptions().Port = LTaken.Port();
    EXPECT_THROW(LClient.StartLocalServer(), EIdCouldNotBindSocket);
    EXPECT_FALSE(LClient.LocalServer()->Active());
    // A binding left behind would still name the taken port, and the next start would try it again
    // beside the new one.
    EXPECT_EQ(0, LClient.LocalServer()->Bindings()->Count());
    LClient.ListenOnFreePort();
    EXPECT_EQ(1, LClient.LocalServer()->Bindings()->Count());
    // Above the highest port, 65535. It has to be refused as it is: cut to 16 bits it would become
    // 4464 and look valid. The running server is stopped first, so that the start below really
    // reads the new value.
    LClient.LocalServerOptions().Port = 70000;
    LClient.StopLocalServer();
    EXPECT_THROW(LClient.StartLocalServer(), EIdInvalidPortRange);
}

TEST(OAuthLocalServer, HandsTheDocumentAndTheDecodedParametersToTheRedirect) {
    // Before the client: its server's threads end first.
    std::mutex LLock;
    String LDocument, LParams;
    TTestOAuthClient LClient;
    LClient.SetOnRedirect([&](const String& ADocument, const TStrings& AParams, TIdHTTPResponseInfo& AReply) {
        {
            // The handler runs on a server thread, while the test's thread reads both strings
            // below.
            std::lock_guard<std::mutex> LGuard(LLock);
            LDocument = ADocument;
            LParams = AParams.Text();
        }
        // For other documents the reply is left untouched, which the second fetch uses to see the
        // default answer.
        if (ADocument == "/answered") {
            AReply.SetResponseNo(201);
            AReply.SetContentText("made");
        }
    });
    const uint16_t LPort = LClient.ListenOnFreePort();
    // Covers both kinds of decoding: %2B, %2F and %3D become "+", "/" and "=", while a bare plus
    // becomes a space.
    test::TSubprocessResult R = Fetch(Url(LPort, "/answered?code=a%2Bb%2Fc%3D&state=x+y&empty="));
    EXPECT_EQ("made\n201", R.Output) << R.Errors;
    {
        std::lock_guard<std::mutex> LGuard(LLock);
        EXPECT_EQ("/answered", LDocument);
        // One name=value line per parameter, in the order sent, each ended by CRLF. The code's
        // value ends in "=" itself, so the name stops at the first one, and a parameter with an
        // empty value is kept.
        EXPECT_EQ("code=a+b/c=\r\nstate=x y\r\nempty=\r\n", LParams);
    }
    // Left alone, the server answers as it does by default.
    R = Fetch(Url(LPort, "/?a=1"));
    EXPECT_EQ("200", StatusOf(R)) << R.Output;
    // A client without a grant answers 404.
    LClient.SetOnRedirect(nullptr);
    EXPECT_EQ("404", StatusOf(Fetch(Url(LPort, "/"))));
}

TEST(OAuthLocalServer, AStopFromARequestAnswersItFirst) {
    TTestOAuthClient LClient;
    // Starts as true, so the check below also fails if the handler never ran.
    std::atomic<bool> LActiveAfterStop{true};
    LClient.SetOnRedirect([&](const String&, const TStrings&, TIdHTTPResponseInfo& AReply) {
        // Called on the thread that serves this request, so the stop can't wait for the request to
        // end. The server has to count as inactive at once, and yet the reply filled in afterwards
        // still has to reach curl.
        LClient.StopLocalServer();
        LActiveAfterStop = LClient.LocalServer()->Active();
        AReply.SetResponseNo(500);
        AReply.SetContentText("stopped");
    });
    const uint16_t LPort = LClient.ListenOnFreePort();
    test::TSubprocessResult R = Fetch(Url(LPort, "/"));
    EXPECT_EQ("stopped\n500", R.Output) << R.Errors;
    EXPECT_FALSE(LActiveAfterStop);
    // The test calls no stop of its own: the one asked for inside the handler has to complete by
    // itself after the answer.
    EXPECT_TRUE(test::StoppedByItself(LClient, LPort));
    // It starts again as usual.
    EXPECT_NE(0, LClient.ListenOnFreePort());
    EXPECT_EQ(1, LClient.LocalServer()->Bindings()->Count());
}

TEST(OAuthLocalServer, AStartWhileARequestsStopIsUnderWayWaitsForIt) {
    // LStopAsked tells the test that the handler has asked for the stop; LStarting lets the
    // handler go on. Both are declared before the client, so they outlive the server threads that
    // use them.
    test::TEventCounter LStopAsked, LStarting;
    TTestOAuthClient LClient;
    LClient.SetOnRedirect([&](const String&, const TStrings&, TIdHTTPResponseInfo& AReply) {
        LClient.StopLocalServer();
        LStopAsked.Bump();
        // The start below comes before this request is answered.
        LStarting.WaitFor(1);
        AReply.SetContentText("stopped");
    });
    const uint16_t LPort = LClient.ListenOnFreePort();
    test::TSubprocessResult R;
    // The fetch blocks until the reply comes, and the reply waits for LStarting, which this thread
    // bumps; so curl needs a thread of its own.
    std::thread LBrowser([&] { R = Fetch(Url(LPort, "/")); });
    EXPECT_TRUE(LStopAsked.WaitFor(1));
    // The request under way keeps its own copy of the handler and still answers "stopped";
    // requests after the restart get the base's 404.
    LClient.SetOnRedirect(nullptr);
    LClient.LocalServerOptions().Port = 0;
    // Has to come before the start. StartLocalServer waits for the open request, and that request
    // waits for this signal, so the other order would leave both waiting.
    LStarting.Bump();
    LClient.StartLocalServer();
    // R is written by the other thread and may be read only after the join.
    LBrowser.join();
    EXPECT_EQ("stopped\n200", R.Output) << R.Errors;
    // The start's own binding, not one the stop dropped.
    ASSERT_EQ(1, LClient.LocalServer()->Bindings()->Count());
    EXPECT_EQ("127.0.0.1", LClient.LocalServer()->Bindings()->GetItem(0)->IP());
    EXPECT_EQ("404", StatusOf(Fetch(Url(test::ListeningPort(LClient), "/"))));
}

TEST(OAuthLocalServer, TheLogHidesTheRedirectsCode) {
    test::TTempFolder LFolder("qzv_oauth_log");
    TTestOAuthClient LClient;
    LClient.LocalServerOptions().LogOptions.Enabled = true;
    LClient.LocalServerOptions().LogOptions.FileName = LFolder.File("local.log");
    LClient.SetOnRedirect([](const String&, const TStrings&, TIdHTTPResponseInfo& AReply) {
        AReply.SetContentText("seen");
    });
    const uint16_t LPort = LClient.ListenOnFreePort();
    const std::string LCode = "S3cr3tC0de%2Bq%2F";
    // The code is sent twice, in the request line and in a Referer header, so hiding it in the URL
    // alone wouldn't be enough.
    test::TSubprocessResult R =
        Fetch(Url(LPort, "/?code=" + LCode + "&state=FA11&scope=openid"), {"-H", "Referer: http://x.test/?code=" + LCode});
    EXPECT_EQ("seen\n200", R.Output) << R.Errors;
    LClient.StopLocalServer();
    const std::string LLog = test::ReadTextFile(LFolder.File("local.log"));
    // This and the next check show that the request was logged and that other parameters stay
    // readable; without them, an empty log would pass the last check.
    EXPECT_NE(std::string::npos, LLog.find("Recv")) << LLog;
    EXPECT_NE(std::string::npos, LLog.find("state=FA11")) << LLog;
    EXPECT_NE(std::string::npos, LLog.find("code=********")) << LLog;
    // Looks for the beginning of the code alone, so a value hidden only in part fails too.
    EXPECT_EQ(std::string::npos, LLog.find("S3cr3t")) << LLog;
}

TEST(OAuthLocalServer, ServesTheRedirectOverTLSOnTheTLSPort) {
    const test::TTestLeaf LLeaf = test::TTestPKI::Get().Localhost();
    TTestOAuthClient LClient;
    LClient.SetOnRedirect([](const String& ADocument, const TStrings&, TIdHTTPResponseInfo& AReply) {
        AReply.SetContentText("over TLS " + ADocument);
    });
    // A reference to the client's own options, not a copy: changes made through it count at the
    // next start.
    TqzvHTTPOAuth_LocalServerOptions& O = LClient.LocalServerOptions();
    O.SSL = true;
    O.SSLOptions.CertFile = LLeaf.Chain;
    O.SSLOptions.KeyFile = LLeaf.Key;
    // With SSL on, the binding takes its port from here, and 0 lets the system choose one.
    O.SSLOptions.Port = 0;
    O.Port = 1;  // not the binding's
    LClient.StartLocalServer();
    const uint16_t LPort = test::ListeningPort(LClient);
    ASSERT_NE(0, LPort);
    // GetURL names Port even under TLS, so the port really bound is written back to make the URL
    // reach the server.
    O.Port = LPort;
    EXPECT_EQ("https://127.0.0.1:" + std::to_string(LPort), O.GetURL());
    test::TSubprocessResult R =
        Fetch(O.GetURL() + "/cb?code=x", {"--cacert", test::TTestPKI::Get().Root()});
    EXPECT_EQ("over TLS /cb\n200", R.Output) << R.Errors;
    // And plain again once TLS is off.
    LClient.StopLocalServer();
    O.SSL = false;
    O.Port = 0;
    LClient.StartLocalServer();
    R = Fetch(Url(test::ListeningPort(LClient), "/plain"));
    // The handler is still the same one, so the body says "over TLS" although this request is
    // plain http.
    EXPECT_EQ("over TLS /plain\n200", R.Output) << R.Errors;
}

}  // namespace
}  // namespace qzv
