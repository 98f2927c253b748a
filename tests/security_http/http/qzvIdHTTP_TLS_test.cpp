// The HTTP client over TLS against nginx with certificates of the tests'
// authority: the handler it makes for itself, verification of the peer and
// its name, redirects between http and https, and the CONNECT tunnel.
#include "security_http/http/qzvIdHTTP.h"

#include <gtest/gtest.h>

#include "foundation/io/qzvIdIOHandlerStack.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HttpPeers.h"
#include "support/ScopedEnv.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

// The file the library's default paths take as the system's trust store,
// for one test.
struct TTrustStore : test::TScopedEnv {
    explicit TTrustStore(const std::string& AFile) : TScopedEnv("SSL_CERT_FILE", AFile.c_str()) {}
};

bool Contains(const String& AText, const String& APart) { return AText.find(APart) != String::npos; }

class HttpTls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Nginx().Started()) << Nginx().Error();
        C->SetReadTimeout(10000);
        C->SetConnectTimeout(10000);
        Nginx().WriteFile("files/tls.txt", "over tls");
    }
    test::TNginxServer& Nginx() { return test::SharedNginx(true); }
    const test::TTestPKI& PKI() { return test::TTestPKI::Get(); }

    TOwned<TIdHTTP> C{new TIdHTTP()};
};

// The handler the client makes checks the peer against the trust store,
// and its name, at TLS 1.2 or 1.3.
TEST_F(HttpTls, TheClientsOwnHandlerVerifiesThePeer) {
    TTrustStore LStore(PKI().Root());
    EXPECT_EQ(C->Get(Nginx().TlsUrl("/files/tls.txt")), "over tls");
    auto* LHandler = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(C->IOHandler());
    ASSERT_NE(LHandler, nullptr);
    EXPECT_TRUE(LHandler->SSLOptions()->VerifyMode.Contains(sslvrfPeer));
    EXPECT_EQ(LHandler->SSLOptions()->VerifyDepth, 0);
    EXPECT_EQ(LHandler->SSLOptions()->SSLVersions(), (TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3}));
    EXPECT_TRUE(Contains(LHandler->GetSSLVersion(), "TLSv1.")) << LHandler->GetSSLVersion();
    EXPECT_EQ(LHandler->URIToCheck(), Nginx().TlsUrl("/files/tls.txt"));
    const String LFirst = C->Get(Nginx().TlsUrl("/conn"));
    EXPECT_EQ(C->Get(Nginx().TlsUrl("/conn")), LFirst) << "the TLS connection is kept";
    const String LEcho = C->Get(Nginx().TlsUrl("/echo/x?y=1"));
    EXPECT_TRUE(Contains(LEcho, "GET /echo/x?y=1 HTTP/1.1")) << LEcho;
    EXPECT_TRUE(Contains(LEcho, "Host: localhost:" + std::to_string(Nginx().TlsPort()))) << LEcho;
}

TEST_F(HttpTls, AnUntrustedCertificateIsAClearError) {
    TTrustStore LStore(PKI().Untrusted().Cert);
    try {
        C->Get(Nginx().TlsUrl("/files/tls.txt"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdOSSLUnderlyingCryptoError& E) {
        EXPECT_TRUE(Contains(E.Message(), "certificate verify failed")) << E.Message();
    }
    EXPECT_FALSE(C->Connected());
}

TEST_F(HttpTls, ACertificateForAnotherNameIsAClearError) {
    TTrustStore LStore(PKI().Root());
    for (const char* LHost : {"localhost", "127.0.0.1"}) {
        try {
            C->Get("https://" + String(LHost) + ":" + std::to_string(Nginx().WrongNamePort()) + "/");
            ADD_FAILURE() << LHost << ": no exception";
        } catch (const EIdOSSLUnderlyingCryptoError& E) {
            EXPECT_TRUE(Contains(E.Message(), "certificate verify failed")) << E.Message();
        }
    }
    // A name the handler held before does not count: the URL's host does.
    TIdSSLIOHandlerSocketOpenSSL* LHandler = new TIdSSLIOHandlerSocketOpenSSL(C.get());
    LHandler->SSLOptions()->RootCertFile = PKI().Root();
    LHandler->SetURIToCheck("https://other.test/");
    C->SetIOHandler(LHandler);
    EXPECT_THROW(C->Get("https://localhost:" + std::to_string(Nginx().WrongNamePort()) + "/"),
                 EIdOSSLUnderlyingCryptoError);
}

// The caller's handler is used as it is; a plain one cannot carry https.
TEST_F(HttpTls, TheCallersHandlerMustBeATlsHandler) {
    TIdSSLIOHandlerSocketOpenSSL* LHandler = new TIdSSLIOHandlerSocketOpenSSL(C.get());
    LHandler->SSLOptions()->RootCertFile = PKI().Root();
    C->SetIOHandler(LHandler);
    EXPECT_EQ(C->Get(Nginx().TlsUrl("/files/tls.txt")), "over tls");
    EXPECT_EQ(C->IOHandler(), LHandler);
    EXPECT_EQ(C->Get(Nginx().Url("/cookie")), "cookie=") << "the TLS handler also carries plain http";
    EXPECT_TRUE(LHandler->PassThrough());

    TOwned<TIdHTTP> H(new TIdHTTP());
    H->SetIOHandler(new TIdIOHandlerStack(H.get()));
    try {
        H->Get(Nginx().TlsUrl("/files/tls.txt"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdIOHandlerPropInvalid& E) {
        EXPECT_EQ(E.Message(), RSIOHandlerPropInvalid);
    }
}

TEST_F(HttpTls, RedirectsBetweenHttpAndHttps) {
    TTrustStore LStore(PKI().Root());
    C->SetHandleRedirects(true);
    // The plain handler the client made for itself gives way to TLS.
    EXPECT_EQ(C->Get(Nginx().Url("/conn")).empty(), false);
    String LEcho = C->Get(Nginx().Url("/tohttps"));
    EXPECT_TRUE(Contains(LEcho, "GET /echo/fromplain")) << LEcho;
    EXPECT_NE(dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(C->IOHandler()), nullptr);
    // Credentials given for the https origin do not go to http.
    C->Request()->SetUsername("alice");
    C->Request()->SetPassword("s3cret");
    C->Request()->SetBasicAuthentication(true);
    LEcho = C->Get(Nginx().TlsUrl("/tohttp"));
    EXPECT_TRUE(Contains(LEcho, "GET /echo/fromtls")) << LEcho;
    EXPECT_FALSE(Contains(LEcho, "Authorization")) << LEcho;
    LEcho = C->Get(Nginx().TlsUrl("/echo/same"));
    EXPECT_TRUE(Contains(LEcho, "Authorization: Basic YWxpY2U6czNjcmV0")) << LEcho;
}

// Through a proxy, TLS starts inside the CONNECT tunnel and names the
// destination, not the proxy.
TEST_F(HttpTls, ThroughTheConnectTunnel) {
    TTrustStore LStore(PKI().Root());
    test::TConnectProxy LProxy;
    C->ProxyParams().SetProxyServer("127.0.0.1");
    C->ProxyParams().SetProxyPort(LProxy.Port());
    EXPECT_EQ(C->Get(Nginx().TlsUrl("/files/tls.txt")), "over tls");
    EXPECT_EQ(C->Get(Nginx().TlsUrl("/files/tls.txt")), "over tls");
    const auto R = LProxy.Requests();
    ASSERT_EQ(R.size(), 1u) << "one tunnel for both requests";
    EXPECT_EQ(R[0].RequestLine(), "CONNECT localhost:" + std::to_string(Nginx().TlsPort()) + " HTTP/1.1");
    EXPECT_EQ(R[0].Head.find("GET"), std::string::npos) << "nothing of the request in clear";
}

}  // namespace
}  // namespace qzv
