// The CONNECT tunnel through real proxies on loopback (squid, tinyproxy),
// through a proxy script of the tests' own for what real proxies do not do,
// and with TLS to "openssl s_server" once the tunnel stands.
#include "security_http/http/qzvIdConnectThroughHttpProxy.h"

#include <gtest/gtest.h>

#include "foundation/io/qzvIdIOHandlerStack.h"
#include "foundation/io/qzvIdLogFileBase.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HttpProxies.h"
#include "support/LineServer.h"
#include "support/OpenSSLPeers.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"
#include "support/TlsLibrary.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TLineServer;
using test::TPeerLink;
using test::TScriptProxy;

const char* const KUser = "alice";
const char* const KPassword = "s3cret";

// Every byte value once, CR and LF among them.
TIdBytes AllBytes() {
    TIdBytes L;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int I = 0; I < 256; ++I) L.push_back(static_cast<uint8_t>(I));
    return L;
}

// Sends back the 256 bytes it gets, then waits for the client's close.
test::TPeerScript EchoAllBytes() {
    return [](TPeerLink& ALink) {
        // Nothing is echoed until all 256 bytes of AllBytes have arrived, so a byte lost or added
        // in the tunnel shows at the client.
        ALink.Send(ALink.RecvExactly(256, 10000));
        ALink.RecvUntilClosed(10000);
    };
}

// A client whose socket goes through an HTTP proxy to the destination.
struct TTunnelClient {
    // Client holds the connection; Handler only points at the I/O handler in use there and is not
    // released here.
    TOwned<TIdTCPClient> Client{new TIdTCPClient()};
    TIdIOHandlerSocket* Handler = nullptr;

    // Sets everything up but does not connect, so a test can still change the client or the TLS
    // options first. Without AHandler the client makes its default handler.
    TTunnelClient(uint16_t AProxyPort, const String& AHost, uint16_t APort, const String& AUser = String(),
                  const String& APassword = String(), TIdIOHandlerSocket* AHandler = nullptr) {
        if (AHandler) {
            Client->SetIOHandler(AHandler);
        } else {
            Client->CreateIOHandler();
        }
        Handler = dynamic_cast<TIdIOHandlerSocket*>(Client->IOHandler());
        TOwned<TIdConnectThroughHttpProxy> LProxy(new TIdConnectThroughHttpProxy());
        // A new proxy object is disabled, so without this line the client would try to reach the
        // destination directly.
        LProxy->SetEnabled(true);
        LProxy->SetHost("127.0.0.1");
        LProxy->SetPort(AProxyPort);
        LProxy->SetUsername(AUser);
        LProxy->SetPassword(APassword);
        Handler->SetTransparentProxy(LProxy.get());  // no owner: copied
        // Host and port are the final destination. The proxy's own address is known only to the
        // proxy object, and this split is what the TLS tests rely on.
        Client->SetHost(AHost);
        Client->SetPort(APort);
        Client->SetReadTimeout(10000);
    }
    // The destination's echo of every byte value.
    void ExpectEchoOfAllBytes() {
        // Needs an open connection and works once for each, since the destination echoes a single
        // time and then only waits for the close.
        Client->IOHandler()->Write(AllBytes());
        TIdBytes LBack;
        Client->IOHandler()->ReadBytes(LBack, 256, false);
        EXPECT_EQ(LBack, AllBytes());
    }
    // Connects with a client log in APath (line breaks kept, no time, as a
    // web API client logs), echoes, disconnects: the log's text.
    std::string ConnectLogged(const String& APath) {
        TOwned<TqzvIdLogFileClient> LLog(new TqzvIdLogFileClient());
        LLog->SetFilename(APath);
        LLog->SetReplaceCRLF(false);
        LLog->SetLogTime(false);
        LLog->SetActive(true);
        // The log is active before it is attached and attached before Connect, so the CONNECT
        // exchange itself is recorded from its first byte.
        Handler->SetIntercept(LLog.get());
        Client->Connect();
        ExpectEchoOfAllBytes();
        Client->Disconnect();
        // Detached before the return because Handler outlives LLog and would keep a pointer to a
        // destroyed log. The log is then switched off before its file is read back.
        Handler->SetIntercept(nullptr);
        LLog->SetActive(false);
        return test::ReadTextFile(APath);
    }
    // Connect's EIdHttpProxyError text; "" when it connected.
    String ConnectError() {
        // Only the proxy error is turned into text. Any other exception, such as a closed
        // connection, leaves this method and fails the test that called it.
        try {
            Client->Connect();
        } catch (const EIdHttpProxyError& E) {
            return E.Message();
        }
        return String();
    }
};

// The head of the reply logged from AStart on; "" when there is none.
std::string LoggedHead(const std::string& ALog, const std::string& AStart) {
    const size_t P = ALog.find(AStart);
    // The blank line is searched from P on, so that of an earlier request is not taken. For "Recv
    // : HTTP/1.0 407 X\r\nA: b\r\n\r\nbody" the result ends after "A: b". Without a blank line the
    // count is huge and substr stops at the end of the log.
    return P == std::string::npos ? std::string() : ALog.substr(P, ALog.find("\r\n\r\n", P) - P);
}

// Returns the header line without a line break, since the script proxy's recorded Head has none at
// its end either.
String BasicCredentials(const String& AUser, const String& APassword) {
    return "Proxy-Authorization: Basic " + TIdEncoderMIME::EncodeString(AUser + ":" + APassword);
}

//--- squid --------------------------------------------------------------------------------------

class SquidTunnel : public ::testing::Test {
protected:
    // The fatal assertion keeps the test body from running against a squid that did not start.
    void SetUp() override { ASSERT_TRUE(Squid.Start(KUser, KPassword)) << Squid.Error(); }
    test::TSquidProxy Squid;
    TLineServer Target{EchoAllBytes()};
    test::TTempFolder Folder{"qzv_tunnel"};
};

// Two connections are expected: the first sends CONNECT without credentials and gets the closing
// 407, the second repeats it with them and gets the 200.
TEST_F(SquidTunnel, A407ThatClosesIsAnsweredOnANewConnectionAndTheTunnelCarriesEveryByte) {
    TTunnelClient C(Squid.Port(), "127.0.0.1", Target.Port(), KUser, KPassword);
    const std::string LText = C.ConnectLogged(Folder.File("tunnel.log"));
    const String LTarget = "127.0.0.1:" + std::to_string(Target.Port());
    // squid's 407 announces its body and closes the connection.
    const std::string LReply = LoggedHead(LText, "Recv : HTTP/1.1 407 ");
    ASSERT_FALSE(LReply.empty()) << LText;
    EXPECT_NE(LReply.find("\r\nContent-Length: "), std::string::npos) << LReply;
    EXPECT_NE(LReply.find("\r\nConnection: close"), std::string::npos) << LReply;
    // Position 0 means the log opens with this request, and the blank line straight after the
    // request line shows that no credentials were offered unasked.
    EXPECT_EQ(LText.find("Sent : CONNECT " + LTarget + " HTTP/1.0\r\n\r\n"), 0u) << LText;
    EXPECT_NE(LText.find("Sent : CONNECT " + LTarget + " HTTP/1.0\r\nProxy-Authorization: Basic ********\r\n\r\n"),
              std::string::npos)
        << LText;
    EXPECT_NE(LText.find("Recv : HTTP/1.1 200 "), std::string::npos);
    // The log shows asterisks in place of the credentials. This looks for the encoded form
    // anywhere in the text, so a leak in some other line would be caught too.
    EXPECT_EQ(LText.find(TIdEncoderMIME::EncodeString(String(KUser) + ":" + KPassword)), std::string::npos)
        << "credentials in clear";
    // squid is a separate process, so its record may come after Disconnect returns and is polled
    // for. Only one tunnel may be listed, as the refused first attempt opened none.
    ASSERT_TRUE(test::WaitUntil([&] { return !Squid.Tunnels().empty(); }, 10000)) << Squid.Log();
    EXPECT_EQ(Squid.Tunnels(), (std::vector<std::string>{LTarget}));
}

TEST_F(SquidTunnel, WithoutCredentialsThe407IsRaised) {
    TTunnelClient C(Squid.Port(), "127.0.0.1", Target.Port());
    const String LError = C.ConnectError();
    // rfind with position 0 tests for a prefix: the code must lead the text, while the wording
    // after it is left to squid.
    EXPECT_EQ(LError.rfind("407 ", 0), 0u) << LError;
}

TEST_F(SquidTunnel, WrongCredentialsRaiseOnTheSecond407) {
    // The wrong password is sent once in answer to the first 407. The second 407 must end the
    // attempt, or the client would repeat the same request forever.
    TTunnelClient C(Squid.Port(), "127.0.0.1", Target.Port(), KUser, "wrong");
    EXPECT_EQ(C.ConnectError().rfind("407 ", 0), 0u);
}

class TunnelTls : public test::TlsLibraryTest {};

TEST_F(TunnelTls, TlsStartsOnceTheTunnelStandsAndNamesTheDestination) {
    test::TSquidProxy LSquid;
    ASSERT_TRUE(LSquid.Start(KUser, KPassword)) << LSquid.Error();
    const test::TTestLeaf LLeaf = test::TTestPKI::Get().Localhost();
    // squid reaches it by the name, on whichever address that names first.
    test::TOpenSSLServer LServer(
        {"-cert", LLeaf.Cert, "-key", LLeaf.Key, "-cert_chain", test::TTestPKI::Get().Intermediate(), "-www"},
        "localhost");
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    auto* LTls = new TIdSSLIOHandlerSocketOpenSSL(nullptr);
    // Pass-through off asks for TLS as part of Connect, so it has to be set before that call.
    LTls->SetPassThrough(false);
    // The client trusts only the root. The server sends the intermediate certificate itself, which
    // lets the chain from leaf to root be completed.
    LTls->SSLOptions()->RootCertFile = test::TTestPKI::Get().Root();
    TTunnelClient C(LSquid.Port(), "localhost", LServer.Port(), KUser, KPassword, LTls);
    // The handler was made without an owner and the test never deletes it; it is left to the
    // client to manage.
    C.Client->SetManagedIOHandler(true);
    C.Client->Connect();
    EXPECT_FALSE(LTls->PassThrough());
    EXPECT_EQ(LTls->SSLSocket()->HostName(), "localhost");
    C.Client->IOHandler()->Write(String("GET / HTTP/1.0\r\n\r\n"));
    // AllData reads until the server closes, which it does after answering this HTTP/1.0 request.
    // The -www page reports the session's protocol, so finding TLSv1.3 proves that the exchange
    // was encrypted end to end.
    const String LPage = C.Client->IOHandler()->AllData();
    EXPECT_NE(LPage.find("TLSv1.3"), String::npos) << LPage;
}

// A destination name the proxy alone can reach: the certificate names only
// it, so the check cannot have looked at the proxy's address.
TEST_F(TunnelTls, TheServerNameAndTheHostCheckAreTheDestinationsNeverTheProxys) {
    const test::TTestLeaf LLeaf = test::TTestPKI::Get().Other();
    test::TOpenSSLServer LServer({"-cert", LLeaf.Cert, "-key", LLeaf.Key, "-cert_chain",
                                  test::TTestPKI::Get().Intermediate(), "-www", "-tlsextdebug"});
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    // The mapping lives in the script proxy alone. Names under .test are reserved and do not
    // resolve publicly, so a client that looked the name up itself would fail.
    TScriptProxy LProxy("direct", {"other.test=127.0.0.1"});
    ASSERT_NE(LProxy.Port(), 0) << LProxy.Error();
    auto* LTls = new TIdSSLIOHandlerSocketOpenSSL(nullptr);
    LTls->SetPassThrough(false);
    LTls->SSLOptions()->RootCertFile = test::TTestPKI::Get().Root();
    TTunnelClient C(LProxy.Port(), "other.test", LServer.Port(), String(), String(), LTls);
    C.Client->SetManagedIOHandler(true);
    C.Client->Connect();
    EXPECT_EQ(LTls->SSLSocket()->HostName(), "other.test");
    C.Client->IOHandler()->Write(String("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_NE(C.Client->IOHandler()->AllData().find("TLSv1.3"), String::npos);
    // With -tlsextdebug the server prints the extensions it receives, so the name in its output
    // shows what the client sent in the handshake.
    EXPECT_TRUE(LServer.WaitForOutput("other.test")) << LServer.Output();
    // The proxy must be given the name, not an address, and no header may follow, as no
    // credentials were set.
    EXPECT_EQ(LProxy.Requests(1).at(0).Head, "CONNECT other.test:" + std::to_string(LServer.Port()) + " HTTP/1.0");
}

//--- tinyproxy ------------------------------------------------------------------------------------

TEST(TinyproxyTunnel, A407WithoutLengthIsAnsweredOnANewConnection) {
    test::TTinyProxy LProxy;
    ASSERT_TRUE(LProxy.Start("bob", "pa55")) << LProxy.Error();
    TLineServer LTarget(EchoAllBytes());
    test::TTempFolder LFolder("qzv_tunnel");
    TTunnelClient C(LProxy.Port(), "127.0.0.1", LTarget.Port(), "bob", "pa55");
    const std::string LText = C.ConnectLogged(LFolder.File("tunnel.log"));
    const std::string LReply = LoggedHead(LText, "Recv : HTTP/1.0 407 ");
    ASSERT_FALSE(LReply.empty()) << LText;
    // Checks the premise of the test: if the reply did carry a length, this would only repeat the
    // squid case.
    EXPECT_EQ(LReply.find("Content-Length"), std::string::npos) << LReply;
    EXPECT_NE(LReply.find("\r\nConnection: close"), std::string::npos) << LReply;
    EXPECT_NE(LText.find("Proxy-Authorization: Basic ********\r\n"), std::string::npos) << LText;
}

//--- The script proxy ------------------------------------------------------------------------------

class ScriptTunnel : public ::testing::Test {
protected:
    // The fixture supplies only the destination; each test starts its own script proxy, because
    // the mode given there decides how CONNECT is answered.
    TLineServer Target{EchoAllBytes()};
    String TargetText() const { return "127.0.0.1:" + std::to_string(Target.Port()); }
    // The request head as the script proxy records it, without the closing line breaks. Comparing
    // for equality therefore also rules out extra headers.
    String Connect(const String& ATarget) const { return "CONNECT " + ATarget + " HTTP/1.0"; }
};

TEST_F(ScriptTunnel, AProxyThatAnswers200AtOnceGetsNoCredentials) {
    TScriptProxy LProxy("direct");
    ASSERT_NE(LProxy.Port(), 0) << LProxy.Error();
    // Credentials are configured, but with no 407 to ask for them they must stay unsent.
    TTunnelClient C(LProxy.Port(), "127.0.0.1", Target.Port(), KUser, KPassword);
    C.Client->Connect();
    C.ExpectEchoOfAllBytes();
    const auto LRequests = LProxy.Requests(1);
    ASSERT_EQ(LRequests.size(), 1u);
    EXPECT_EQ(LRequests[0].Head, Connect(TargetText()));
}

TEST_F(ScriptTunnel, A407OnAKeptConnectionIsAnsweredOnThatConnection) {
    TScriptProxy LProxy("keepalive");
    ASSERT_NE(LProxy.Port(), 0) << LProxy.Error();
    TTunnelClient C(LProxy.Port(), "127.0.0.1", Target.Port(), KUser, KPassword);
    C.Client->Connect();
    C.ExpectEchoOfAllBytes();
    const auto LRequests = LProxy.Requests(2);
    ASSERT_EQ(LRequests.size(), 2u);
    // Connections are numbered from 1 in the order they reach the proxy. The same number twice
    // means the retry reused the socket, which requires the 407's body to have been read off
    // first.
    EXPECT_EQ(LRequests[0].Connection, 1);
    EXPECT_EQ(LRequests[1].Connection, 1);
    EXPECT_EQ(LRequests[0].Head, Connect(TargetText()));
    EXPECT_EQ(LRequests[1].Head, Connect(TargetText()) + "\r\n" + BasicCredentials(KUser, KPassword));
}

// 407 replies that must not be followed by a request on the same
// connection: the proxy's word (an HTTP/1.0 reply without keep-alive says
// close), or a body that only a close delimits.
TEST_F(ScriptTunnel, A407ThatClosesOrHasNoLengthIsAnsweredOnANewConnection) {
    // Each mode gives a different reason not to reuse the connection, and the outcome must be the
    // same: request 1 on connection 1 without credentials, request 2 on connection 2 with them.
    for (const char* LMode : {"proxyclose", "http10", "chunked", "nolength"}) {
        SCOPED_TRACE(LMode);
        TScriptProxy LProxy(LMode);
        ASSERT_NE(LProxy.Port(), 0) << LProxy.Error();
        TTunnelClient C(LProxy.Port(), "127.0.0.1", Target.Port(), KUser, KPassword);
        C.Client->Connect();
        C.ExpectEchoOfAllBytes();
        C.Client->Disconnect();
        const auto LRequests = LProxy.Requests(2);
        ASSERT_EQ(LRequests.size(), 2u);
        EXPECT_EQ(LRequests[0].Connection, 1);
        EXPECT_EQ(LRequests[0].Head, Connect(TargetText()));
        EXPECT_EQ(LRequests[1].Connection, 2);
        EXPECT_EQ(LRequests[1].Head, Connect(TargetText()) + "\r\n" + BasicCredentials(KUser, KPassword));
    }
}

// A length that is no number delimits nothing: the 407's body (here a whole
// "200" reply) is never read as the answer to the next request.
TEST_F(ScriptTunnel, A407WhoseLengthIsNoNumberIsAnsweredOnANewConnection) {
    // The whole value has to be a number. Reading "5x" as 5 would skip five bytes of the body and
    // take what follows for the proxy's next reply.
    for (const char* LLength : {"-5", "abc", "5x", " "}) {
        SCOPED_TRACE(LLength);
        TScriptProxy LProxy("length407", {}, LLength);
        ASSERT_NE(LProxy.Port(), 0) << LProxy.Error();
        TTunnelClient C(LProxy.Port(), "127.0.0.1", Target.Port(), KUser, KPassword);
        C.Client->Connect();
        C.ExpectEchoOfAllBytes();
        C.Client->Disconnect();
        const auto LRequests = LProxy.Requests(2);
        ASSERT_EQ(LRequests.size(), 2u);
        EXPECT_EQ(LRequests[1].Connection, 2);
        EXPECT_EQ(LRequests[1].Head, Connect(TargetText()) + "\r\n" + BasicCredentials(KUser, KPassword));
    }
}

// A body announced far beyond what comes is read piece by piece until the
// proxy closes, never into a buffer of the announced size.
TEST_F(ScriptTunnel, AnAnnouncedBodyIsReadInPiecesWhateverItsLength) {
    // The announced length is 10 to the power 15. A buffer of that size could not be allocated and
    // would fail with another exception, whereas reading in pieces runs until the proxy closes and
    // raises the one expected below.
    TScriptProxy LProxy("length200", {}, "1000000000000000");
    ASSERT_NE(LProxy.Port(), 0) << LProxy.Error();
    TTunnelClient C(LProxy.Port(), "127.0.0.1", Target.Port());
    EXPECT_THROW(C.Client->Connect(), EIdConnClosedGracefully);
}

TEST_F(ScriptTunnel, ASecond407RaisesAndSoDoesOneWithoutCredentials) {
    {
        TScriptProxy LProxy("deny");
        ASSERT_NE(LProxy.Port(), 0) << LProxy.Error();
        TTunnelClient C(LProxy.Port(), "127.0.0.1", Target.Port(), KUser, "wrong");
        EXPECT_EQ(C.ConnectError(), "407 Proxy Authentication Required");
        // Two requests with credentials, one plain and one answering the 407, but only one without
        // them, since there is nothing to retry with. The exact text can be compared here because
        // the script's wording is fixed.
        EXPECT_EQ(LProxy.Requests(2).size(), 2u);
    }
    {
        TScriptProxy LProxy("deny");
        TTunnelClient C(LProxy.Port(), "127.0.0.1", Target.Port());
        EXPECT_EQ(C.ConnectError(), "407 Proxy Authentication Required");
        EXPECT_EQ(LProxy.Requests(1).size(), 1u);
    }
}

TEST_F(ScriptTunnel, ABodyOfA200IsConsumedBeforeTheDestinationSpeaks) {
    TScriptProxy LProxy("body5");
    ASSERT_NE(LProxy.Port(), 0) << LProxy.Error();
    TTunnelClient C(LProxy.Port(), "127.0.0.1", Target.Port());
    C.Client->Connect();
    // Bytes of the 200's body left unread would come first in the 256 read here, shifting the echo
    // and failing the comparison.
    C.ExpectEchoOfAllBytes();
}

TEST_F(ScriptTunnel, OnlyAStatusLineWithA200OpensTheTunnel) {
    struct TCase {
        const char* Status;
        const char* Error;  // "" when the tunnel opens
    };
    // A line that is not "HTTP/", a numeric version, a space and a three-digit code followed by a
    // space or the end is raised whole. A well-formed one with another code is raised without its
    // version: "HTTP/1.0 503 Service Unavailable" gives "503 Service Unavailable". Even 204 is
    // refused, while a 200 needs no reason text.
    const TCase LCases[] = {
        {"", RSHTTPProxyEmptyStatus},
        {"garbage", "garbage"},
        {"HTTP/1.1 abc OK", "HTTP/1.1 abc OK"},
        {"HTTP/1.1 20 OK", "HTTP/1.1 20 OK"},
        {"HTTP/1.1 2000 OK", "HTTP/1.1 2000 OK"},
        {"HTTP/1.1 200OK", "HTTP/1.1 200OK"},
        {"ICY 200 OK", "ICY 200 OK"},
        {"HTTP/x.1 200 OK", "HTTP/x.1 200 OK"},
        {"HTTP/1.0 503 Service Unavailable", "503 Service Unavailable"},
        {"HTTP/1.1 403 Forbidden", "403 Forbidden"},
        {"HTTP/1.1 204 No Content", "204 No Content"},
        {"HTTP/1.1 200", ""},
        {"HTTP/1.0 200 Connection established", ""},
    };
    for (const TCase& L : LCases) {
        SCOPED_TRACE(L.Status);
        // An empty --status is the empty line itself.
        TScriptProxy LProxy("status", {}, L.Status);
        ASSERT_NE(LProxy.Port(), 0) << LProxy.Error();
        TTunnelClient C(LProxy.Port(), "127.0.0.1", Target.Port(), KUser, KPassword);
        EXPECT_EQ(C.ConnectError(), L.Error);
    }
}

TEST_F(ScriptTunnel, AnIPv6DestinationIsWrittenInBrackets) {
    TLineServer LTarget6(EchoAllBytes(), true);
    ASSERT_NE(LTarget6.Port(), 0) << "no IPv6 loopback";
    TScriptProxy LProxy("direct");
    ASSERT_NE(LProxy.Port(), 0) << LProxy.Error();
    // The host is given bare and the brackets are added for the request. Without them the colons
    // of the address could not be told from the one before the port.
    TTunnelClient C(LProxy.Port(), "::1", LTarget6.Port());
    C.Client->Connect();
    C.ExpectEchoOfAllBytes();
    const auto LRequests = LProxy.Requests(1);
    ASSERT_EQ(LRequests.size(), 1u);
    EXPECT_EQ(LRequests[0].Head, Connect("[::1]:" + std::to_string(LTarget6.Port())));
}

TEST(IdConnectThroughHttpProxy, ADestinationThatWouldBreakTheRequestLineIsRefusedBeforeAnythingIsWritten) {
    // The proxy's script does not run in the test's own flow, so the list it fills is guarded by
    // this lock while the test polls its size.
    std::mutex LLock;
    std::vector<std::string> LReceived;
    TLineServer LProxy([&](TPeerLink& ALink) {
        std::string L = ALink.RecvUntilClosed(10000);
        std::lock_guard<std::mutex> LGuard(LLock);
        LReceived.push_back(L);
    });
    // The length 3 is needed for the NUL case: without it the String would end at the NUL and
    // become "a", a valid host.
    for (const String& LHost : {String("example.com\r\nX-Injected: 1"), String("a\nb"), String("a b"),
                               String("a\tb"), String("a\0b", 3), String("a\rb")}) {
        TTunnelClient C(LProxy.Port(), LHost, 443);
        // The client goes out of scope after each host, which closes its connection and lets
        // RecvUntilClosed return what was received.
        EXPECT_EQ(C.ConnectError(), RSHTTPProxyInvalidHost);
    }
    ASSERT_TRUE(test::WaitUntil([&] {
        std::lock_guard<std::mutex> LGuard(LLock);
        // Six is the number of hosts above and must change with them. Waiting for all of them
        // keeps the final loop from passing on an empty or partial list.
        return LReceived.size() == 6;
    }, 10000));
    for (const std::string& L : LReceived) EXPECT_EQ(L, "");
}

TEST(IdConnectThroughHttpProxy, AssignCopiesEnabledBesideTheCommonSettings) {
    TOwned<TIdConnectThroughHttpProxy> A(new TIdConnectThroughHttpProxy());
    EXPECT_FALSE(A->Enabled());
    A->SetEnabled(true);
    A->SetHost("proxy.test");
    A->SetPort(3128);
    A->SetUsername("u");
    A->SetPassword("p");
    TOwned<TIdConnectThroughHttpProxy> B(new TIdConnectThroughHttpProxy());
    // B is new and was given no settings, so whatever it reports below must have come from A.
    B->Assign(*A);
    EXPECT_TRUE(B->Enabled());
    EXPECT_EQ(B->Host(), "proxy.test");
    EXPECT_EQ(B->Port(), 3128);
    EXPECT_EQ(B->Username(), "u");
    EXPECT_EQ(B->Password(), "p");
    TOwned<TIdCustomTransparentProxy> LCopy(A->NewInstance());
    // NewInstance returns a base-class pointer that the caller must release. The cast checks only
    // that the object is of the same concrete kind, not that it carries A's settings.
    EXPECT_NE(dynamic_cast<TIdConnectThroughHttpProxy*>(LCopy.get()), nullptr);
}

}  // namespace
}  // namespace qzv
