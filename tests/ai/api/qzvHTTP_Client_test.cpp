#include "ai/api/qzvHTTP_Client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/core/qzvIdException.h"
#include "foundation/io/qzvIdIOHandlerStack.h"
#include "foundation/io/qzvIdLogFileBase.h"
#include "foundation/tcp/qzvIdSocks.h"
#include "platform/rtl/Streams.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "security_http/tls/qzvSSL_SChannel_Net.h"
#include "support/CertificateStores.h"
#include "support/ChildProcess.h"
#include "support/HttpProxies.h"
#include "support/HttpsStandIn.h"
#include "support/OpenSSLPeers.h"
#include "support/SocksServers.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

using test::THttpsStandIn;
using test::TStandInOptions;
using test::TStandInReply;

class WebApiClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(S.Start()) << S.Error();
        S.Route("api.example.test");
        H.TLSOptions().RootCertFile = S.RootCertFile();
    }

    // Declared before the client, so the server is destroyed after it.
    THttpsStandIn S;
    TqzvIdHTTP H;
};

//--- TLS ----------------------------------------------------------------------------------

TEST_F(WebApiClient, GetsOverTlsFromARoutedNameWithTheRealNameOnTheWire) {
    S.Reply(TStandInReply::For("GET", "/hello", "hi there"));
    EXPECT_EQ("hi there", H.Get("https://api.example.test/hello"));
    const auto R = S.Requests();
    ASSERT_EQ(1u, R.size());
    EXPECT_EQ("api.example.test", R[0].Header("Host"));
    // This is the name sent in the TLS handshake. Like the Host header, it must be the requested
    // name and not the address the route leads to.
    EXPECT_EQ("api.example.test", R[0].ServerName);
    EXPECT_EQ(RSqzvHTTPUserAgent, R[0].Header("User-Agent"));
    EXPECT_EQ("2023.5.0", H.Version());
}

TEST_F(WebApiClient, TheHttpsSchemeInAnyCaseSelectsTls) {
    S.Reply(TStandInReply::For("GET", "/x", "ok"));
    for (const char* LScheme : {"https", "HTTPS", "hTtPs"}) {
        SCOPED_TRACE(LScheme);
        // A new client for each spelling, so a TLS handler left by an earlier round cannot satisfy
        // the check below.
        TqzvIdHTTP C;
        C.TLSOptions().RootCertFile = S.RootCertFile();
        EXPECT_EQ("ok", C.Get(std::string(LScheme) + "://api.example.test/x"));
        EXPECT_NE(nullptr, C.TLSHandler());
    }
    // An empty version would mean that a request arrived without TLS.
    for (const auto& R : S.Requests()) EXPECT_FALSE(R.TlsVersion.empty());
}

TEST_F(WebApiClient, APlainRequestReleasesTheTlsHandlerAndTheNextHttpsRequestBuildsAFreshOne) {
    THttpsStandIn LPlain(TStandInOptions::Plain());
    ASSERT_TRUE(LPlain.Start()) << LPlain.Error();
    S.Reply(TStandInReply::For("GET", "/x", "tls"));
    LPlain.Reply(TStandInReply::For("GET", "/x", "plain"));
    EXPECT_EQ("tls", H.Get("https://api.example.test/x"));
    // Makes sure there is a handler to release; otherwise the null check after the plain request
    // would prove nothing.
    ASSERT_NE(nullptr, H.TLSHandler());
    EXPECT_EQ("plain", H.Get(LPlain.Url("/x")));
    EXPECT_EQ(nullptr, H.TLSHandler());
    // The handler must be gone from the connection itself too, not just from the client's own
    // accessor.
    EXPECT_EQ(nullptr, dynamic_cast<TIdSSLIOHandlerSocketBase*>(H.IOHandler()));
    EXPECT_EQ("tls", H.Get("https://api.example.test/x"));
    EXPECT_NE(nullptr, H.TLSHandler());
    // Two of the three requests came here; the plain one went to the other server.
    EXPECT_EQ(2u, S.Requests().size());
}

TEST_F(WebApiClient, TlsVersionChoices) {
    S.Reply(TStandInReply::For("GET", "/v", "ok"));
    const struct {
        TwsTLSVersions Version;
        const char* Negotiated;
    } KRows[] = {{tlsUndefined, "TLSv1.3"}, {tls1_2, "TLSv1.2"}, {tls1_3, "TLSv1.3"}};
    // Each row gets its own client and so its own handshake. With the version undefined the two
    // sides settle on 1.3; a named version is used as it stands.
    for (const auto& Row : KRows) {
        TqzvIdHTTP C;
        C.TLSOptions().RootCertFile = S.RootCertFile();
        C.TLSOptions().Version = Row.Version;
        EXPECT_EQ("ok", C.Get("https://api.example.test/v"));
        EXPECT_EQ(Row.Negotiated, S.Requests().back().TlsVersion) << static_cast<int>(Row.Version);
    }
}

TEST(WebApiClientTls10, AServerOfferingOnlyTls10IsRefusedUnlessAskedForByName) {
    // A TLS 1.0-only server with a plain-RSA suite, which the TLS library
    // here still completes when the client allows TLS 1.0.
    test::TTempFolder LDir("qzv_tls10");
    // Makes a self-signed RSA certificate valid for two days, with the loopback address as its
    // alternative name because the client connects by address.
    const test::TSubprocessResult LMade = test::RunSubprocess(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", LDir.File("rsa.key"), "-out", LDir.File("rsa.pem")});
    ASSERT_EQ(0, LMade.ExitCode) << LMade.Errors;
    // Security level 0 is needed because OpenSSL's higher levels can rule out what TLS 1.0 relies
    // on. With -www the server answers a GET with a page describing the session.
    test::TOpenSSLServer LServer({"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0", "-cert", LDir.File("rsa.pem"),
                                  "-key", LDir.File("rsa.key"), "-www"});
    ASSERT_NE(0, LServer.Port()) << LServer.Output();
    const std::string LUrl = "https://127.0.0.1:" + std::to_string(LServer.Port()) + "/";
    for (TwsTLSVersions LVersion : {tlsUndefined, tls1_2}) {
        TqzvIdHTTP C;
        // Verification is off so that the self-signed certificate cannot be what makes the request
        // fail; the refusal must come from the protocol version.
        C.TLSOptions().VerifyCertificate = false;
        C.TLSOptions().Version = LVersion;
        EXPECT_THROW(C.Get(LUrl), Exception) << static_cast<int>(LVersion);
    }
    TqzvIdHTTP C;
    C.TLSOptions().VerifyCertificate = false;
    // The one change from the refused attempts is the version, named outright.
    C.TLSOptions().Version = tls1_0;
    EXPECT_NE(std::string::npos, C.Get(LUrl).find("TLSv1")) << "the server answers a client that asks for TLS 1.0";
}

TEST_F(WebApiClient, ACertificateForAnotherNameIsRefusedWhileVerificationIsOn) {
    // The name leads to the same server, whose certificate does not cover it.
    S.Route("wrong.example.test");
    S.Reply(TStandInReply::For("GET", "/w", "reached"));
    for (bool LVerify : {true, false}) {
        TqzvIdHTTP C;
        C.TLSOptions().RootCertFile = S.RootCertFile();
        C.TLSOptions().VerifyCertificate = LVerify;
        if (LVerify) {
            EXPECT_THROW(C.Get("https://wrong.example.test/w"), Exception);
        } else {
            EXPECT_EQ("reached", C.Get("https://wrong.example.test/w"));
        }
    }
    // One request for two attempts: the refused client gave up in the handshake, before sending
    // any HTTP.
    EXPECT_EQ(1u, S.Requests().size());
}

TEST_F(WebApiClient, AnUntrustedAuthorityIsRefused) {
    S.Reply(TStandInReply::For("GET", "/u", "reached"));
    // Replaces the root set in SetUp by one that did not sign the server's certificate.
    H.TLSOptions().RootCertFile = test::TTestPKI::Get().Untrusted().Cert;
    EXPECT_THROW(H.Get("https://api.example.test/u"), Exception);
    EXPECT_TRUE(S.Requests().empty());
}

TEST_F(WebApiClient, TheSChannelChoiceSpeaksTlsThroughItsOwnHandler) {
    // That handler trusts what the certificate stores hold, not a file.
    test::TCertificateStores LStores;
    S.Reply(TStandInReply::For("GET", "/sc", "through the other handler"));
    // Has to be chosen before the first request, which is what builds the handler.
    H.TLSOptions().IOHandler = iohSChannel;
    EXPECT_EQ("through the other handler", H.Get("https://api.example.test/sc"));
    // The reply alone would not tell which handler carried it, so the type is checked as well.
    EXPECT_NE(nullptr, dynamic_cast<TqzvIdSSLIOHandlerSocketSChannel*>(H.TLSHandler()));
    ASSERT_EQ(1u, S.Requests().size());
    EXPECT_EQ("api.example.test", S.Requests()[0].ServerName);
}

TEST(WebApiClientSChannel, RefusesACertificateForAnotherNameAndAnUntrustedAuthority) {
    THttpsStandIn S;
    ASSERT_TRUE(S.Start()) << S.Error();
    S.Route("api.example.test");
    // Routed to the same server, but the certificate does not carry this name, so the handshake
    // starts and then fails on the name.
    S.Route("other.example.test");
    // The chain check's status: untrusted root, name mismatch.
    const auto LRefused = [](const char* AUrl, const char* AStatus) {
        TqzvIdHTTP C;
        C.TLSOptions().IOHandler = iohSChannel;
        try {
            C.Get(AUrl);
            ADD_FAILURE() << AUrl << ": no exception";
        } catch (const Exception& E) {
            EXPECT_NE(String::npos, E.Message().find(AStatus)) << AUrl << ": " << E.Message();
        }
    };
    {
        // Here the stores do not hold the test root. The block ends this setup before the trusting
        // one below is made.
        test::TCertificateStores LStores(false);
        LRefused("https://api.example.test/", "800B0109");
    }
    test::TCertificateStores LStores;
    // The root is trusted now, so the name is what remains to be refused.
    LRefused("https://other.example.test/", "800B010F");
    EXPECT_TRUE(S.Requests().empty());
}

TEST_F(WebApiClient, AConnectionCutWithoutTheTlsCloseIsClosedAndTheNextRequestConnectsAnew) {
    TStandInReply LDrop = TStandInReply::For("GET", "/drop");
    // The server closes the connection without a reply and without the TLS closing message.
    LDrop.Drop = true;
    S.Reply(LDrop);
    S.Reply(TStandInReply::For("GET", "/ok", "fine"));
    try {
        H.Get("https://api.example.test/drop");
        FAIL() << "no exception";
    } catch (const EIdSocketError& E) {
        // The cut must surface as a connection reset, not as an empty reply that looks like
        // success.
        EXPECT_EQ(win::WSAECONNRESET, E.LastError()) << E.Message();
    }
    // The same client is used again on purpose: it must drop the broken connection and open a new
    // one.
    EXPECT_EQ("fine", H.Get("https://api.example.test/ok"));
    // The dropped request was recorded too, so the count is two.
    EXPECT_EQ(2u, S.Requests().size());
}

TEST(WebApiClientRoutes, AnUnroutedNameFailsAtOnceInStrictMode) {
    THttpsStandIn S;
    ASSERT_TRUE(S.Start()) << S.Error();
    S.Route("api.example.test");
    TqzvIdHTTP C;
    // The server runs and has a route, but not for this name; the request must fail instead of
    // reaching out to a real network.
    EXPECT_THROW(C.Get("https://unmapped.example.test/"), Exception);
}

TEST_F(WebApiClient, TheStandInsFailuresAndBodyFormsReachTheClient) {
    TStandInReply LDrop = TStandInReply::For("GET", "/drop");
    LDrop.Drop = true;
    TStandInReply LSlow = TStandInReply::For("GET", "/slow", "late");
    // Ten times the read timeout of 300 ms used for this path below.
    LSlow.DelayMs = 3000;
    TStandInReply LToClose = TStandInReply::For("GET", "/close", "until the end");
    // Without a length the end of the connection marks the end of the body.
    LToClose.NoLength = true;
    TStandInReply LCut = TStandInReply::For("GET", "/cut", "0123456789");
    // Cuts at 3 and 6 split the body into "012", "345" and "6789". The drop leaves it incomplete,
    // and the client must raise instead of returning the shorter text.
    LCut.Cuts = {3, 6};
    LCut.DropAfter = 2;
    TStandInReply LEcho = TStandInReply::For("POST", "/echo");
    LEcho.Echo = true;
    for (const auto& R : {LDrop, LSlow, LToClose, LCut, LEcho}) S.Reply(R);

    // Each failure on a client of its own.
    const auto LFails = [&](const char* APath, int32_t AReadTimeout) {
        TqzvIdHTTP C;
        C.TLSOptions().RootCertFile = S.RootCertFile();
        // The long timeout for the dropped and cut replies leaves the closed connection as the
        // expected cause; the short one makes the slow reply fail.
        C.SetReadTimeout(AReadTimeout);
        EXPECT_THROW(C.Get(std::string("https://api.example.test") + APath), Exception) << APath;
    };
    LFails("/drop", 10000);
    LFails("/slow", 300);
    LFails("/cut", 10000);
    EXPECT_EQ("until the end", H.Get("https://api.example.test/close"));
    TStringStream LBody("sent body");
    TStringStream LReply;
    H.Post("https://api.example.test/echo", &LBody, &LReply);
    // The echo describes the request as the server saw it, so this checks the upload and the
    // reading of the reply in one step.
    EXPECT_NE(std::string::npos, LReply.DataString().find("\"method\": \"POST\"")) << LReply.DataString();
    EXPECT_EQ("sent body", S.Requests().back().Body);
}

//--- Proxies ------------------------------------------------------------------------------

TEST_F(WebApiClient, ThroughSocks5WithAUserNameThenSwitchedToAConnectTunnel) {
    // Both proxies ask for their own user name and password, so a success also shows that the
    // right pair was sent to each.
    test::TMicroSocks LSocks;
    ASSERT_TRUE(LSocks.Start("bob", "s0cks-pw")) << LSocks.Error();
    test::TTinyProxy LTiny;
    ASSERT_TRUE(LTiny.Start("ann", "t1ny-pw")) << LTiny.Error();
    S.Reply(TStandInReply::For("GET", "/p", "proxied"));
    // The proxies reach the stand-in by its address, which its certificate
    // names too.
    const std::string LUrl = S.Url("/p");
    H.Proxy().Enabled = true;
    H.Proxy().ProxyType = pxySocks5;
    H.Proxy().Host = "127.0.0.1";
    H.Proxy().Port = LSocks.Port();
    H.Proxy().Username = "bob";
    H.Proxy().Password = "s0cks-pw";
    EXPECT_EQ("proxied", H.Get(LUrl));
    ASSERT_NE(nullptr, H.SocksInfo());
    // The SOCKS object is filled from the proxy settings; a user name and password there select
    // this authentication.
    EXPECT_EQ(saUsernamePassword, H.SocksInfo()->Authentication());
    EXPECT_EQ(svSocks5, H.SocksInfo()->Version());

    // Ends the connection made through the SOCKS proxy, so the next request connects with the new
    // settings.
    H.Disconnect();
    H.Proxy().ProxyType = pxyHTTP;
    H.Proxy().Port = LTiny.Port();
    H.Proxy().Username = "ann";
    H.Proxy().Password = "t1ny-pw";
    EXPECT_EQ("proxied", H.Get(LUrl));
    // Changing the type must also remove the old proxy object; otherwise two proxies would be set
    // up at once.
    EXPECT_EQ(nullptr, H.SocksInfo());
    EXPECT_NE(nullptr, H.HttpProxy());

    // There is no Disconnect this time: the client has to detach the proxy from its TLS handler by
    // itself.
    H.Proxy().Enabled = false;
    EXPECT_EQ("proxied", H.Get(LUrl));
    EXPECT_EQ(nullptr, H.TLSHandler()->AssignedTransparentProxy());
    EXPECT_EQ(3u, S.Requests().size());
}

TEST(WebApiClientProxy, APlainRequestAlsoGoesThroughTheConnectTunnel) {
    THttpsStandIn LPlain(TStandInOptions::Plain());
    ASSERT_TRUE(LPlain.Start()) << LPlain.Error();
    LPlain.Reply(TStandInReply::For("GET", "/p", "plain via proxy"));
    test::TTinyProxy LTiny;
    ASSERT_TRUE(LTiny.Start("ann", "t1ny-pw")) << LTiny.Error();
    TqzvIdHTTP C;
    // No proxy type is set, so this also relies on the HTTP tunnel being the default.
    C.Proxy().Enabled = true;
    C.Proxy().Host = "127.0.0.1";
    C.Proxy().Port = LTiny.Port();
    C.Proxy().Username = "ann";
    C.Proxy().Password = "t1ny-pw";
    EXPECT_EQ("plain via proxy", C.Get(LPlain.Url("/p")));
    ASSERT_NE(nullptr, C.ProxyIOHandler());
    // Without TLS the handler that talks to the proxy is itself the connection's handler.
    EXPECT_EQ(C.ProxyIOHandler(), C.IOHandler());
    const auto R = LPlain.Requests();
    ASSERT_EQ(1u, R.size());
    // Tunnelled: the request line names the path alone.
    EXPECT_EQ("/p", R[0].Target);
}

//--- Logs ---------------------------------------------------------------------------------

TEST_F(WebApiClient, TheLogNeverShowsTheKeyTheProxyPasswordOrADeclaredMember) {
    test::TTinyProxy LTiny;
    ASSERT_TRUE(LTiny.Start("ann", "t1ny-pw")) << LTiny.Error();
    // The error member is not a secret one, yet its text repeats the bearer key. Masking by member
    // name would miss that, so the key's value has to be hidden wherever it appears.
    S.Reply(TStandInReply::For("POST", "/t", R"({"access_token":"at-reply-777","api_key":"ak-reply-888","n":1,"error":"bad key sk-bearer-key-123"})"));
    test::TTempFolder LDir("qzv_weblog");
    H.LogOptions().FileName = LDir.File("client.log");
    H.SetLog(true);
    // Declares one more member to hide. The other secret members in these bodies are expected to
    // be hidden without being declared.
    H.AddLogSecretMember("api_key");
    H.Proxy().Enabled = true;
    H.Proxy().Host = "127.0.0.1";
    H.Proxy().Port = LTiny.Port();
    H.Proxy().Username = "ann";
    H.Proxy().Password = "t1ny-pw";
    H.Request()->CustomHeaders().Add("Authorization: Bearer sk-bearer-key-123");
    TStringStream LBody(R"({"api_key":"ak-sent-555","assertion":"as-sent-666","model":"m"})");
    TStringStream LReply;
    H.Post(S.Url("/t"), &LBody, &LReply);
    // Masking applies to the log alone; the caller still receives the real token.
    EXPECT_NE(std::string::npos, LReply.DataString().find("at-reply-777"));
    H.SetLog(false);
    const std::string LLog = test::ReadTextFile(LDir.File("client.log"));
    // An empty log would pass all the searches for secrets below without proving anything.
    ASSERT_FALSE(LLog.empty());
    for (const char* LSecret : {"sk-bearer-key-123", "t1ny-pw", "YW8yNtWyjnxouMr=", "ak-sent-555", "as-sent-666",
                                "at-reply-777", "ak-reply-888"})
        EXPECT_EQ(std::string::npos, LLog.find(LSecret)) << LSecret << "\n" << LLog;
    // The scheme stays readable and just the value is masked, so the log still shows which kind of
    // login was used.
    EXPECT_NE(std::string::npos, LLog.find("Authorization: Bearer ********")) << LLog;
    EXPECT_NE(std::string::npos, LLog.find("Proxy-Authorization: Basic ********")) << LLog;
    // An ordinary member must survive, which rules out a log that hides whole bodies.
    EXPECT_NE(std::string::npos, LLog.find(R"("model":"m")")) << LLog;
    EXPECT_EQ(1u, S.Requests().size());
}

TEST_F(WebApiClient, LogSwitchedOffAndOnAgainLogsTheNextRequest) {
    S.Reply(TStandInReply::For("GET", "/l", "ok"));
    test::TTempFolder LDir("qzv_weblog");
    const std::string LFile = LDir.File("client.log");
    H.LogOptions().FileName = LFile;
    H.SetLog(true);
    // The query strings tell the three requests apart in the log, while the same registered reply
    // answers them all.
    H.Get("https://api.example.test/l?first");
    H.SetLog(false);
    const std::string LAfterFirst = test::ReadTextFile(LFile);
    EXPECT_NE(std::string::npos, LAfterFirst.find("/l?first"));
    H.Get("https://api.example.test/l?second");
    // Comparing the whole text shows that nothing at all was written while the log was off.
    EXPECT_EQ(LAfterFirst, test::ReadTextFile(LFile));
    // Switching on again must attach the log to a client that has already made requests without
    // it.
    H.SetLog(true);
    H.Get("https://api.example.test/l?third");
    H.SetLog(false);
    const std::string LAll = test::ReadTextFile(LFile);
    EXPECT_EQ(std::string::npos, LAll.find("/l?second"));
    EXPECT_NE(std::string::npos, LAll.find("/l?third"));
}

TEST_F(WebApiClient, ASecretCutBetweenReadsStaysHiddenInTheNextRead) {
    // The JSON reply holds another secret member before the cut one; the
    // form reply's value is cut before its delimiter.
    const struct {
        const char* Path;
        std::string Body;
        const char* CutAfter;
        const char* Kept;
    } KCases[] = {
        {"/json", R"({"password":"pw-first-1","access_token":"at-head-TAIL-OF-TOKEN-3","n":1})", "at-head-",
         R"("n":1})"},
        {"/form", "token_type=bearer&access_token=at-form-head-FORM-TAIL-4&scope=x", "at-form-head-", "&scope=x"},
    };
    for (const auto& C : KCases) {
        TStandInReply R = TStandInReply::For("GET", C.Path, C.Body);
        // The cut falls right after the marker, inside the secret value. In the form reply the
        // marker starts at 31 and has 13 characters, so the cut is at 44.
        R.Cuts = {C.Body.find(C.CutAfter) + std::string(C.CutAfter).size()};
        // The pause makes the two pieces likely to arrive as separate reads, which is the case
        // under test.
        R.PauseMs = 30;
        S.Reply(R);
    }
    test::TTempFolder LDir("qzv_weblog");
    H.LogOptions().FileName = LDir.File("client.log");
    H.SetLog(true);
    // The caller must get each body whole, however it was cut and whatever the log hides.
    for (const auto& C : KCases) EXPECT_EQ(C.Body, H.Get(S.Url(C.Path))) << C.Path;
    H.SetLog(false);
    const std::string LLog = test::ReadTextFile(LDir.File("client.log"));
    // Head and tail are searched for separately: a masker that forgot its state between reads
    // would hide the head and print the tail.
    for (const char* LSecret : {"pw-first-1", "at-head-", "TAIL-OF-TOKEN-3", "at-form-head-", "FORM-TAIL-4"})
        EXPECT_EQ(std::string::npos, LLog.find(LSecret)) << LSecret << "\n" << LLog;
    // The text after the secret must reappear, so hiding has to stop at the closing quote or at
    // the ampersand.
    for (const auto& C : KCases) EXPECT_NE(std::string::npos, LLog.find(C.Kept)) << C.Kept << "\n" << LLog;
}

TEST(WebApiClientOwnership, TheOwnersInterceptAndHandlerOutliveWhatTheClientLetsGo) {
    THttpsStandIn LPlain(TStandInOptions::Plain());
    ASSERT_TRUE(LPlain.Start()) << LPlain.Error();
    LPlain.Reply(TStandInReply::For("GET", "/o", "ok"));
    test::TTempFolder LDir("qzv_weblog");
    // Belongs to the test and not to the client, which may let go of it but must not free it.
    TOwned<TqzvIdLogFileClient> LOwnLog(new TqzvIdLogFileClient(nullptr));
    LOwnLog->SetFilename(LDir.File("own.log"));
    TOwned<TIdIOHandlerStack> LOwnHandler(new TIdIOHandlerStack(nullptr));
    {
        // The inner block destroys the client first, so the lines after it would touch freed
        // memory if the client had freed either object.
        TqzvIdHTTP C;
        C.SetIOHandler(LOwnHandler.get());
        C.SetIntercept(LOwnLog.get());
        // Log off and a plain URL: the intercept and the handler are let go.
        EXPECT_EQ("ok", C.Get(LPlain.Url("/o")));
        EXPECT_EQ(nullptr, C.Intercept());
        // The request itself succeeded, so the client must have put a handler of its own in place.
        EXPECT_NE(LOwnHandler.get(), C.IOHandler());
    }
    // Both still usable (the sanitizer build sees a use after free).
    LOwnLog->SetFilename(LDir.File("other.log"));
    // The handler must not keep a pointer to an intercept it no longer shares a client with.
    EXPECT_EQ(nullptr, LOwnHandler->Intercept());
}

//--- Server-sent events -------------------------------------------------------------------

TEST_F(WebApiClient, GetSSEAsksForAnEventStream) {
    S.Reply(TStandInReply::For("GET", "/sse", "data: x\n\n"));
    const struct {
        const char* Charset;
        const char* Accept;
    } KRows[] = {{"", "text/event-stream"},
                 {"UTF-8", "text/event-stream;charset=UTF-8"},
                 {"ISO-8859-1", "text/event-stream;charset=UTF-8"}};
    // An empty charset leaves the parameter out. Any of the named ones here, even ISO-8859-1, asks
    // for UTF-8.
    for (const auto& Row : KRows) {
        TqzvIdHTTP C;
        C.TLSOptions().RootCertFile = S.RootCertFile();
        C.GetSSE("https://api.example.test/sse", Row.Charset);
        const auto R = S.Requests().back();
        EXPECT_EQ(Row.Accept, R.Header("Accept")) << Row.Charset;
        EXPECT_EQ("no-store", R.Header("Cache-Control"));
    }
}

TEST_F(WebApiClient, EventsArriveAsUtf8TextWithACharacterCutBetweenPieces) {
    // "ñ" is C3 B1 and "€" E2 82 AC: the cuts fall inside both.
    TStandInReply R = TStandInReply::For("GET", "/sse");
    R.Events = {{"", "", "ñandú €"}};
    R.Chunked = true;
    // In bytes the text is "data: " at 0 to 5, then C3 at 6 and B1 at 7, so the cut at 7 splits
    // the first letter. The euro sign takes 14 to 16, so the cut at 16 parts its last byte from
    // the first two.
    R.Cuts = {7, 16};
    R.PauseMs = 30;
    R.Headers = {{"Content-Type", "text/event-stream"}};
    S.Reply(R);
    std::vector<std::string> LPieces;
    // Set before the call because the pieces are delivered while GetSSE is still running.
    H.OnSSEMessage = [&](TObject*, const String& AText, bool&) { LPieces.push_back(AText); };
    H.GetSSE("https://api.example.test/sse");
    std::string LAll;
    for (const auto& P : LPieces) LAll += P;
    EXPECT_EQ("data: ñandú €\n\n", LAll);
    // With a single piece nothing would have been cut and the test would prove nothing.
    EXPECT_GE(LPieces.size(), 2u);
    // EF BF BD is U+FFFD, which would appear if half a character had been decoded on its own.
    EXPECT_EQ(std::string::npos, LAll.find("\xEF\xBF\xBD"));
}

TEST_F(WebApiClient, CancelEndsGetSSEWithoutAnException) {
    TStandInReply R = TStandInReply::For("GET", "/sse");
    R.Events = {{"", "", "first"}};
    R.Chunked = true;
    // The server keeps the stream open for 20 seconds, so a return within 15 shows that the cancel
    // ended the call and not the server.
    R.HoldMs = 20000;
    S.Reply(R);
    int LCalls = 0;
    H.OnSSEMessage = [&](TObject*, const String&, bool& ACancel) {
        ++LCalls;
        ACancel = true;
    };
    const auto LStart = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(H.GetSSE("https://api.example.test/sse"));
    // After the cancel no further piece may be delivered.
    EXPECT_EQ(1, LCalls);
    EXPECT_LT(std::chrono::steady_clock::now() - LStart, std::chrono::seconds(15));
}

// Checks the decoder piece by piece: Decode returns the text that is complete so far and holds
// back an unfinished sequence, and Finish gives what is left. For the pieces E2, 82 and AC with
// "!" the first two calls return nothing and the third returns the euro sign and the "!". A
// sequence that can no longer be completed becomes U+FFFD, as when "x" follows E2 82.
TEST(Utf8PieceDecoder, PiecesBecomeTextWithCutSequencesCarriedOver) {
    const struct {
        std::vector<std::string> Pieces;
        std::vector<std::string> Texts;
        std::string Tail;
    } KRows[] = {
        {{"abc"}, {"abc"}, ""},
        {{"a\xC3", "\xB1z"}, {"a", "\xC3\xB1z"}, ""},
        {{"\xE2", "\x82", "\xAC!"}, {"", "", "\xE2\x82\xAC!"}, ""},
        {{"\xF0\x9F", "\x98\x80"}, {"", "\xF0\x9F\x98\x80"}, ""},
        // Not UTF-8: each bad part one U+FFFD.
        {{"a\xFFz"}, {"a\xEF\xBF\xBDz"}, ""},
        {{"\xC3(", "x"}, {"\xEF\xBF\xBD(", "x"}, ""},
        {{"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
        {{"\xE2\x82", "x"}, {"", "\xEF\xBF\xBDx"}, ""},
        // A cut sequence still held at the end.
        {{"ok\xE2\x82"}, {"ok"}, "\xEF\xBF\xBD"},
    };
    for (const auto& Row : KRows) {
        // The decoder carries bytes from one call to the next, so each row needs a new one.
        TqzvUTF8PieceDecoder D;
        for (size_t I = 0; I < Row.Pieces.size(); ++I) {
            const auto& P = Row.Pieces[I];
            EXPECT_EQ(Row.Texts[I], D.Decode(reinterpret_cast<const uint8_t*>(P.data()), P.size())) << I;
        }
        // A clean end leaves nothing; two held bytes of a three-byte character give one U+FFFD.
        EXPECT_EQ(Row.Tail, D.Finish());
    }
}

}  // namespace
}  // namespace qzv
