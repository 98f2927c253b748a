// The authentication schemes through the HTTP client against real peers:
// squid asking for Digest and NTLM on the proxy path, for plain requests and
// for CONNECT tunnels; an origin that checks NTLM and Negotiate with the
// system's NTLM acceptor; and the Digest answer to a scripted origin, checked
// to the byte.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "security_http/auth/qzvIdAuthenticationDigest.h"
#include "security_http/auth/qzvIdAuthenticationNTLM.h"
#include "security_http/auth/qzvIdAuthenticationSSPI.h"
#include "platform/rtl/Streams.h"
#include "security_http/http/qzvIdHTTP.h"
#include "support/GssLeakSuppression.h"
#include "support/HttpPeers.h"
#include "support/HttpProxies.h"
#include "support/NtlmAcceptor.h"
#include "support/ScopedEnv.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

using test::THttpReply;
using test::TScriptedHttp;
using test::TSquidProxy;

// The fields of one squid access log line.
struct TLogLine {
    std::string Status, Method, Url, ClientPort, User;
};

TLogLine Parse(const std::string& ALine) {
    TLogLine L;
    std::istringstream LIn(ALine);
    LIn >> L.Status >> L.Method >> L.Url >> L.ClientPort >> L.User;
    return L;
}

std::vector<TLogLine> Parsed(const std::vector<std::string>& ALines) {
    std::vector<TLogLine> L;
    for (const std::string& S : ALines) L.push_back(Parse(S));
    return L;
}

String Joined(const std::vector<std::string>& ALines) {
    String L;
    for (const std::string& S : ALines) L += S + "\n";
    return L;
}

// The library's default trust store, for one test.
struct TTrustStore : test::TScopedEnv {
    TTrustStore() : TScopedEnv("SSL_CERT_FILE", test::TTestPKI::Get().Root().c_str()) {}
};

template <class T>
void Choose(TIdOnSelectAuthorization& AEvent) {
    AEvent = [](TObject*, TIdAuthenticationClass& AClass, TIdHeaderList*) {
        AClass = TIdAuthenticationClass::Of<T>();
    };
}

class HttpClientAuth : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Nginx().Started()) << Nginx().Error();
        Nginx().WriteFile("files/peer.txt", "behind the proxy");
        C->SetReadTimeout(20000);
        C->SetConnectTimeout(10000);
    }
    static test::TNginxServer& Nginx() { return test::SharedNginx(true); }
    void Through(TSquidProxy& AProxy, const String& AUser, const String& APassword) {
        C->ProxyParams().SetProxyServer("127.0.0.1");
        C->ProxyParams().SetProxyPort(AProxy.Port());
        C->ProxyParams().SetProxyUsername(AUser);
        C->ProxyParams().SetProxyPassword(APassword);
    }

    TOwned<TIdHTTP> C{new TIdHTTP()};
};

//--- Digest asked by squid -------------------------------------------------------------------

class SquidDigest : public HttpClientAuth {
protected:
    static void SetUpTestSuite() {
        GSquid = new TSquidProxy();
        GStarted = GSquid->StartWithDigest("alice", "s3cret");
    }
    static void TearDownTestSuite() {
        delete GSquid;
        GSquid = nullptr;
    }
    void SetUp() override {
        HttpClientAuth::SetUp();
        ASSERT_TRUE(GStarted) << GSquid->Error();
        FFirstLine = GSquid->Requests().size();
    }
    // The log lines written since the test began, once there are ACount.
    std::vector<TLogLine> NewLines(size_t ACount) {
        std::vector<std::string> L = GSquid->Requests(FFirstLine + ACount);
        return Parsed(std::vector<std::string>(L.begin() + static_cast<ptrdiff_t>(FFirstLine), L.end()));
    }
    static inline TSquidProxy* GSquid = nullptr;
    static inline bool GStarted = false;
    size_t FFirstLine = 0;
};

// The 407 is answered in the call; a value once sent is spent, so the next
// call is challenged again and answered in its turn.
TEST_F(SquidDigest, PlainRequestsAreAnsweredInTheCall) {
    Through(*GSquid, "alice", "s3cret");
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    const String LUrl = Nginx().Url("/files/peer.txt");
    EXPECT_EQ(C->Get(LUrl), "behind the proxy");
    EXPECT_EQ(C->AuthProxyRetries(), 1);
    ASSERT_NE(dynamic_cast<TIdDigestAuthentication*>(C->ProxyParams().Authentication()), nullptr);
    EXPECT_EQ(C->Get(LUrl), "behind the proxy");
    EXPECT_EQ(C->AuthProxyRetries(), 1);
    const auto L = NewLines(4);
    ASSERT_EQ(L.size(), 4u) << Joined(GSquid->Requests());
    for (size_t I = 0; I < 4; ++I) {
        EXPECT_EQ(L[I].Method, "GET") << I;
        EXPECT_EQ(L[I].Url, LUrl) << I;
        EXPECT_EQ(L[I].Status, I % 2 ? "200" : "407") << I;
        EXPECT_EQ(L[I].User, I % 2 ? "alice" : "-") << I;
        EXPECT_EQ(L[I].ClientPort, L[0].ClientPort) << "one connection";
    }
}

// Without hoInProcessAuth the 407 fails the call; the prepared scheme
// answers the next one.
TEST_F(SquidDigest, WithoutInProcessAuthTheCallRaisesAndTheNextIsAnswered) {
    Through(*GSquid, "alice", "s3cret");
    try {
        C->Get(Nginx().Url("/files/peer.txt"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 407);
    }
    EXPECT_EQ(C->Get(Nginx().Url("/files/peer.txt")), "behind the proxy");
    const auto L = NewLines(2);
    ASSERT_EQ(L.size(), 2u) << Joined(GSquid->Requests());
    EXPECT_EQ(L[0].Status, "407");
    EXPECT_EQ(L[1].Status, "200");
    EXPECT_EQ(L[1].User, "alice");
}

TEST_F(SquidDigest, AWrongPasswordEndsInThe407) {
    Through(*GSquid, "alice", "wrong");
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    try {
        C->Get(Nginx().Url("/files/peer.txt"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 407);
    }
    for (const TLogLine& L : NewLines(2)) EXPECT_EQ(L.Status, "407") << L.Url;
}

// The CONNECT is answered in the call; the request goes inside the tunnel,
// in TLS for https.
TEST_F(SquidDigest, TheTunnelIsAnsweredInTheCall) {
    TTrustStore LStore;
    struct TCase {
        const char* Name;
        String Url;
        String Target;
        String Body;
    };
    const TCase KCases[] = {
        {"https", Nginx().TlsUrl("/files/peer.txt"), "localhost:" + std::to_string(Nginx().TlsPort()),
         "behind the proxy"},
        {"http with CONNECT", Nginx().Url("/files/peer.txt"), "127.0.0.1:" + std::to_string(Nginx().Port()),
         "behind the proxy"},
    };
    for (const TCase& K : KCases) {
        SCOPED_TRACE(K.Name);
        FFirstLine = GSquid->Requests().size();
        C.reset(new TIdHTTP());
        C->SetReadTimeout(20000);
        Through(*GSquid, "alice", "s3cret");
        C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth + hoNonSSLProxyUseConnectVerb);
        EXPECT_EQ(C->Get(K.Url), K.Body);
        EXPECT_EQ(C->AuthProxyRetries(), 1);
        C->Disconnect();
        const auto L = NewLines(2);
        ASSERT_EQ(L.size(), 2u) << Joined(GSquid->Requests());
        EXPECT_EQ(L[0].Status, "407");
        EXPECT_EQ(L[0].Method, "CONNECT");
        EXPECT_EQ(L[0].Url, K.Target);
        EXPECT_EQ(L[1].Status, "200");
        EXPECT_EQ(L[1].Method, "CONNECT");
        EXPECT_EQ(L[1].User, "alice");
    }
}

//--- NTLM asked by squid ---------------------------------------------------------------------

class SquidNTLM : public SquidDigest {
protected:
    static void SetUpTestSuite() {
        GSquid = new TSquidProxy();
        GStarted = GSquid->StartWithNTLM();
    }
};

// The three steps of the handshake go over one connection, which stays
// admitted for the next request. The library's own NTLM: the challenge of
// squid's fake helper is not one the system's NTLM client accepts, so the
// scheme over the security interface meets the acceptor's origin below.
TEST_F(SquidNTLM, TheHandshakeStaysOnOneConnection) {
    Choose<TIdNTLMAuthentication>(C->OnSelectProxyAuthorization);
    Through(*GSquid, "EXAMPLE\\alice", "Secret1");
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    const String LUrl = Nginx().Url("/files/peer.txt");
    EXPECT_EQ(C->Get(LUrl), "behind the proxy");
    EXPECT_EQ(C->Get(LUrl), "behind the proxy");
    C->Disconnect();
    const auto L = NewLines(4);
    ASSERT_GE(L.size(), 4u) << Joined(GSquid->Requests());
    EXPECT_EQ(L[0].Status, "407");
    EXPECT_EQ(L[1].Status, "407");
    EXPECT_EQ(L[2].Status, "200");
    EXPECT_EQ(L.back().Status, "200");
    for (const TLogLine& LLine : L) EXPECT_EQ(LLine.ClientPort, L[0].ClientPort) << "one connection";
    EXPECT_NE(L[2].User.find("alice"), std::string::npos) << L[2].User;
}

TEST_F(SquidNTLM, TheTunnelTakesTheHandshake) {
    TTrustStore LStore;
    Choose<TIdNTLMAuthentication>(C->OnSelectProxyAuthorization);
    Through(*GSquid, "EXAMPLE\\alice", "Secret1");
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    EXPECT_EQ(C->Get(Nginx().TlsUrl("/files/peer.txt")), "behind the proxy");
    C->Disconnect();
    const auto L = NewLines(3);
    ASSERT_EQ(L.size(), 3u) << Joined(GSquid->Requests());
    for (const TLogLine& LLine : L) {
        EXPECT_EQ(LLine.Method, "CONNECT");
        EXPECT_EQ(LLine.ClientPort, L[0].ClientPort) << "one connection";
    }
    EXPECT_EQ(L[0].Status, "407");
    EXPECT_EQ(L[1].Status, "407");
    EXPECT_EQ(L[2].Status, "200");
}

//--- NTLM and Negotiate asked by an origin ---------------------------------------------------

const std::vector<std::string> KUsers = {"EXAMPLE:alice:Secret1"};

class OriginNTLM : public ::testing::Test {
protected:
    void SetUp() override {
        C->SetReadTimeout(20000);
        C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
        C->Request()->SetUsername("EXAMPLE\\alice");
        C->Request()->SetPassword("Secret1");
    }
    TOwned<TIdHTTP> C{new TIdHTTP()};
};

// The handshake runs over one kept connection; the next call on it is
// admitted. Rows: the schemes offered and the client's scheme class.
TEST_F(OriginNTLM, TheAcceptorAdmitsTheHandshake) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Offers;
        bool Native;
        const char* SchemeClass;
    };
    const TCase KCases[] = {
        {"NTLM, the library's own", {"NTLM"}, true, "TIdNTLMAuthentication"},
        {"NTLM over the security interface", {"NTLM"}, false, "TIdSSPINTLMAuthentication"},
        {"Negotiate before NTLM", {"Negotiate", "NTLM"}, false, "TIdSSPINTLMAuthentication"},
        {"Negotiate alone", {"Negotiate"}, false, "TIdSSPINTLMAuthentication"},
    };
    for (const TCase& K : KCases) {
        SCOPED_TRACE(K.Name);
        test::TNtlmOrigin LOrigin(KUsers, K.Offers);
        ASSERT_TRUE(LOrigin.Ready());
        C.reset(new TIdHTTP());
        SetUp();
        if (K.Native) Choose<TIdNTLMAuthentication>(C->OnSelectAuthorization);
        const String LFirst = C->Get(LOrigin.Url("/a"));
        EXPECT_EQ(LFirst.substr(0, 5), "user=") << LFirst;
        EXPECT_NE(LFirst.find("alice"), String::npos) << LFirst;
        EXPECT_NE(LFirst.find("requests=3"), String::npos) << "all steps on one connection: " << LFirst;
        ASSERT_NE(C->Request()->Authentication(), nullptr);
        EXPECT_EQ(ClassNameOf(typeid(*C->Request()->Authentication())), K.SchemeClass);
        // The next call is admitted on the kept connection. The library's own
        // scheme sends its type 3 message once more first (its step stays
        // there), which the acceptor refuses before the bare request passes.
        const String LNext = C->Get(LOrigin.Url("/b"));
        EXPECT_NE(LNext.find(K.Native ? "requests=5" : "requests=4"), String::npos) << LNext;
        C->Disconnect();
    }
}

TEST_F(OriginNTLM, AWrongPasswordEndsInThe401) {
    for (bool LNative : {true, false}) {
        SCOPED_TRACE(LNative ? "native" : "security interface");
        test::TNtlmOrigin LOrigin(KUsers, {"NTLM"});
        ASSERT_TRUE(LOrigin.Ready());
        C.reset(new TIdHTTP());
        SetUp();
        C->Request()->SetPassword("Secret2");
        if (LNative) Choose<TIdNTLMAuthentication>(C->OnSelectAuthorization);
        try {
            C->Get(LOrigin.Url("/a"));
            ADD_FAILURE() << "no exception";
        } catch (const EIdHTTPProtocolException& E) {
            EXPECT_EQ(E.ErrorCode(), 401);
        }
        C->Disconnect();
    }
}

//--- Digest asked by a scripted origin -------------------------------------------------------

class TFixedCnonceDigest : public TIdDigestAuthentication {
protected:
    String NewCnonce() override { return "0a4f113b"; }
};

std::string Reply(const std::string& AStatus, const std::string& AHeaders, const std::string& ABody) {
    return "HTTP/1.1 " + AStatus + "\r\n" + AHeaders + "Content-Length: " + std::to_string(ABody.size()) +
           "\r\n\r\n" + ABody;
}

// A client that answers Digest challenges with the cnonce above.
TOwned<TIdHTTP> DigestClient(const String& AUser, const String& APassword, bool AInProcess = true) {
    TOwned<TIdHTTP> C(new TIdHTTP());
    C->SetReadTimeout(10000);
    if (AInProcess) C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    Choose<TFixedCnonceDigest>(C->OnSelectAuthorization);
    C->Request()->SetUsername(AUser);
    C->Request()->SetPassword(APassword);
    return C;
}

const char* const KRfc2617Challenge =
    "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n";

// The example exchange of RFC 2617 section 3.5, through the client: the
// answer in the call, to the byte. A value, once sent, is spent: the next
// call sends "Digest" alone, and the same nonce's next challenge is
// answered with the next nonce count.
TEST(OriginDigest, TheChallengeIsAnsweredToTheByte) {
    const THttpReply K401{Reply("401 Unauthorized", KRfc2617Challenge, "who")};
    TScriptedHttp S({K401, {Reply("200 OK", "", "in")}, K401, {Reply("200 OK", "", "again")}});
    TOwned<TIdHTTP> C = DigestClient("Mufasa", "Circle Of Life");
    EXPECT_EQ(C->Get(S.Url("/dir/index.html")), "in");
    EXPECT_EQ(C->Get(S.Url("/dir/index.html")), "again");
    const auto R = S.Requests();
    ASSERT_EQ(R.size(), 4u);
    EXPECT_FALSE(R[0].HasHeader("Authorization"));
    EXPECT_EQ(R[1].Header("Authorization"),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", algorithm=\"MD5\", uri=\"/dir/index.html\", "
              "qop=\"auth\", nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    EXPECT_EQ(R[2].Header("Authorization"), "Digest");
    const std::string LNext = R[3].Header("Authorization");
    EXPECT_NE(LNext.find("nc=00000002"), std::string::npos) << LNext;
    EXPECT_NE(LNext.find("nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\""), std::string::npos) << LNext;
    EXPECT_EQ(LNext.find("6629fae49393a05397450978507c4ef1"), std::string::npos) << "a new response for nc 2";
}

// A challenge that closes its connection: the prepared answer survives the
// close, whether it is sent in the call or in the next one.
TEST(OriginDigest, AnAnswerPreparedBeforeACloseIsStillSent) {
    for (bool LInProcess : {true, false}) {
        SCOPED_TRACE(LInProcess ? "in the call" : "in the next call");
        const THttpReply K401{Reply("401 Unauthorized", std::string(KRfc2617Challenge) + "Connection: close\r\n", "who"),
                              true};
        TScriptedHttp S({K401, {Reply("200 OK", "", "in")}});
        TOwned<TIdHTTP> C = DigestClient("Mufasa", "Circle Of Life", LInProcess);
        if (!LInProcess) {
            EXPECT_THROW(C->Get(S.Url("/dir/index.html")), EIdHTTPProtocolException);
        }
        EXPECT_EQ(C->Get(S.Url("/dir/index.html")), "in");
        const auto R = S.Requests();
        ASSERT_EQ(R.size(), 2u);
        EXPECT_NE(R[1].Header("Authorization").find("response=\"6629fae49393a05397450978507c4ef1\""),
                  std::string::npos)
            << R[1].Header("Authorization");
        EXPECT_EQ(S.Connections(), 2);
    }
}

// The method and the target go into the digest: a POST elsewhere is
// answered for its own line.
TEST(OriginDigest, TheMethodAndTargetOfEachRequestAreDigested) {
    const THttpReply K401{Reply("401 Unauthorized",
                               "WWW-Authenticate: Digest realm=\"r\", qop=\"auth\", nonce=\"n1\"\r\n", "who")};
    TScriptedHttp S({K401, {Reply("200 OK", "", "posted")}});
    TOwned<TIdHTTP> C = DigestClient("u", "p");
    TStringStream LBody("a=1");
    EXPECT_EQ(C->Post(S.Url("/form?x=1"), &LBody), "posted");
    const auto R = S.Requests();
    ASSERT_EQ(R.size(), 2u);
    EXPECT_EQ(R[1].Body, "a=1");
    // MD5("u:r:p"), MD5("POST:/form?x=1"), then MD5(HA1:n1:00000001:0a4f113b:auth:HA2).
    const std::string LAuth = R[1].Header("Authorization");
    EXPECT_NE(LAuth.find("uri=\"/form?x=1\""), std::string::npos) << LAuth;
    EXPECT_NE(LAuth.find("qop=\"auth\""), std::string::npos) << LAuth;
    const test::TSubprocessResult LOracle = test::RunSubprocess(test::PythonScript(
        "import hashlib\n"
        "h = lambda s: hashlib.md5(s.encode()).hexdigest()\n"
        "print(h(h('u:r:p') + ':n1:00000001:0a4f113b:auth:' + h('POST:/form?x=1')))\n"));
    ASSERT_EQ(LOracle.ExitCode, 0) << LOracle.Errors;
    const std::string LExpected = LOracle.Output.substr(0, 32);
    EXPECT_NE(LAuth.find("response=\"" + LExpected + "\""), std::string::npos) << LAuth << " / " << LExpected;
}

}  // namespace
}  // namespace qzv
