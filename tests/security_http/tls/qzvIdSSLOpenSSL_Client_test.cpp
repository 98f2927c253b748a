// The OpenSSL client handler against "openssl s_server" on loopback: versions,
// ALPN, the server name, client certificates, verification of the server
// and its host, the verification event, clones, switching TLS on and off.
#include "security_http/tls/qzvIdSSLOpenSSL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "foundation/tcp/qzvIdSocks.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "platform/win/Windows.h"
#include "support/LineServer.h"
#include "support/OpenSSLPeers.h"
#include "support/RecordRelay.h"
#include "support/TestPKI.h"
#include "support/TlsClient.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::TOpenSSLServer;
using test::TTestLeaf;
using test::TTestPKI;

// Each test starts an "openssl s_server" process with a chosen certificate and options, points a
// TLS client at its port, and judges the result from the client's properties, the exception raised
// or the server's own output. ServeLeaf builds the server's arguments and TTlsClient the client;
// its FetchPage proves that application data flows after the handshake. Settings and events go on
// the handler before Connect, because connecting builds the context and runs the handshake. The
// loaded TLS library is shared by the whole process, so tests that hide exports or move its folder
// unload it first. The server takes one connection at a time, so a client is finished with before
// the next one connects.
const TTestPKI& PKI() { return TTestPKI::Get(); }

// s_server arguments serving ALeaf with its intermediate.
std::vector<std::string> ServeLeaf(const TTestLeaf& ALeaf, std::vector<std::string> AMore = {}) {
    // The client holds the root alone, so the intermediate has to travel with the leaf; without it
    // no path from leaf to root could be built.
    std::vector<std::string> L = {"-cert", ALeaf.Cert, "-key", ALeaf.Key, "-cert_chain", PKI().Intermediate()};
    L.insert(L.end(), AMore.begin(), AMore.end());
    return L;
}

// A client whose TLS handler trusts the test root only.
struct TTlsClient : test::TTestTlsClient {
    // The ten-second read time-out turns a silent server into a failed test instead of a hang. A
    // test that needs a shorter wait sets its own value afterwards.
    TTlsClient(const String& AHost, uint16_t APort) : TTestTlsClient(AHost, APort) { Client->SetReadTimeout(10000); }
    // The page "s_server -www" answers with.
    String FetchPage() {
        // An HTTP/1.0 request makes the server close after its one page, and that close is what
        // ends AllData. The connection is used up by this, so call it once per connection.
        Client->IOHandler()->Write(String("GET / HTTP/1.0\r\n\r\n"));
        return Client->IOHandler()->AllData();
    }
};

class ClientTest : public test::TlsLibraryTest {};

//--- Versions and ALPN ---------------------------------------------------------------------------

TEST_F(ClientTest, DefaultsNegotiateTls13AndVerifyAChainWithAnIntermediate) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TTlsClient C("localhost", LServer.Port());
    EXPECT_TRUE(C.Handler->SSLOptions()->VerifyMode.Contains(sslvrfPeer));
    // Zero cannot be acting as a bound here: the chain met below has the leaf at depth 0, the
    // intermediate at 1 and the root at 2, and it still verifies.
    EXPECT_EQ(C.Handler->SSLOptions()->VerifyDepth, 0);
    int LBeforeConnect = 0;
    // The event comes between two steps: the socket is already allocated, so its options can be
    // changed, but there is no TLS session yet. The counter shows that it fires once per connect.
    C.Handler->OnBeforeConnect = [&](TIdSSLIOHandlerSocketOpenSSL* ASender) {
        EXPECT_EQ(ASender, C.Handler);
        EXPECT_TRUE(ASender->BindingAllocated());
        EXPECT_EQ(ASender->SSLSocket(), nullptr) << "before TLS starts";
        ++LBeforeConnect;
    };
    C.Client->Connect();
    EXPECT_EQ(LBeforeConnect, 1);
    EXPECT_FALSE(C.Handler->PassThrough());
    EXPECT_EQ(C.Handler->GetSSLVersion(), "TLSv1.3");
    TIdX509* LPeer = C.Handler->SSLSocket()->PeerCert();
    // The subject and issuer are read through this pointer, so a missing certificate has to end
    // the test here. The issuer checked below is the intermediate, which shows that the leaf is
    // not signed by the root directly.
    ASSERT_NE(LPeer, nullptr);
    EXPECT_EQ(LPeer->Subject()->OneLine(), "/CN=localhost");
    EXPECT_EQ(LPeer->Issuer()->OneLine(), "/CN=qzv Test Intermediate CA");
    String LPage = C.FetchPage();
    EXPECT_NE(LPage.find("TLSv1.3"), String::npos) << LPage;
}

TEST_F(ClientTest, ServersOfOneVersionAreMetWithThatVersion) {
    // The client keeps its default range of TLS 1.2 and 1.3 in both rounds, and only the server is
    // narrowed. The version reached is therefore the server's doing.
    for (const char* LVersion : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(LVersion);
        TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www", LVersion}));
        ASSERT_NE(LServer.Port(), 0) << LServer.Output();
        TTlsClient C("localhost", LServer.Port());
        C.Client->Connect();
        EXPECT_EQ(C.Handler->GetSSLVersion(), String(LVersion) == "-tls1_2" ? "TLSv1.2" : "TLSv1.3");
        EXPECT_NE(C.FetchPage().find("Cipher"), String::npos);
    }
}

TEST_F(ClientTest, AClientLimitedToTls12StaysThereAndOneLimitedTo13RefusesA12Server) {
    {
        TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
        TTlsClient C("localhost", LServer.Port());
        // The versions go in before Connect, since the context is built from them while
        // connecting. The server would also accept TLS 1.3, so a result of TLSv1.2 comes from the
        // client's limit.
        C.Handler->SSLOptions()->SetSSLVersions({sslvTLSv1_2});
        C.Client->Connect();
        EXPECT_EQ(C.Handler->GetSSLVersion(), "TLSv1.2");
    }
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www", "-tls1_2"}));
    TTlsClient C("localhost", LServer.Port());
    C.Handler->SSLOptions()->SetSSLVersions({sslvTLSv1_3});
    // The two ranges do not overlap, TLS 1.3 alone against TLS 1.2 alone, so the handshake has no
    // version to settle on and Connect raises.
    EXPECT_THROW(C.Client->Connect(), EIdOpenSSLError);
}

TEST_F(ClientTest, AlpnNegotiatesTheServersChoice) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www", "-alpn", "http/1.1"}));
    TTlsClient C("localhost", LServer.Port());
    // The client prefers h2, but the server knows http/1.1 only. The answer is the protocol both
    // have, not the first one in the client's list.
    C.Handler->ALPNProtocols()->Add("h2");
    C.Handler->ALPNProtocols()->Add("http/1.1");
    C.Client->Connect();
    EXPECT_EQ(C.Handler->GetALPNProtocol(), "http/1.1");
    // No page was fetched, so the server is still busy with this connection. Closing it lets the
    // server turn to the next client.
    C.Client->Disconnect();

    TTlsClient LPlain("localhost", LServer.Port());
    LPlain.Client->Connect();
    // A client with an empty protocol list gets an empty answer, even though the server has a
    // protocol configured.
    EXPECT_EQ(LPlain.Handler->GetALPNProtocol(), "");
}

//--- The server's name ------------------------------------------------------------------------------

TEST_F(ClientTest, TheServerNameIsSentForANameButNotForAnAddress) {
    // With -trace the server prints the handshake messages it receives, so the test can look for
    // the server name extension on the receiving side.
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www", "-trace"}));
    {
        TTlsClient C("localhost", LServer.Port());
        C.Client->Connect();
        C.FetchPage();
    }
    // The output comes from another process and may lag behind the client, so the test waits for
    // the name before it counts.
    ASSERT_TRUE(LServer.WaitForOutput("localhost"));
    // Counts over everything the server has printed so far, not just the latest connection. The
    // total is 1 after the client that used a name and must still be 1 after the one that used an
    // address.
    auto CountOf = [&](const std::string& AText) {
        std::string LOut = LServer.Output();
        size_t N = 0;
        for (size_t P = LOut.find(AText); P != std::string::npos; P = LOut.find(AText, P + 1)) ++N;
        return N;
    };
    EXPECT_EQ(CountOf("extension_type=server_name"), 1u);
    {
        TTlsClient C("127.0.0.1", LServer.Port());
        C.Client->Connect();
        C.FetchPage();
    }
    ASSERT_TRUE(LServer.WaitForOutput("ClientHello"));
    EXPECT_EQ(CountOf("extension_type=server_name"), 1u) << "no name for 127.0.0.1";
}

TEST_F(ClientTest, AnInternationalNameGoesOutAsItsALabel) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www", "-trace"}));
    TTlsClient C("127.0.0.1", LServer.Port());
    C.Handler->SetURIToCheck("https://bücher.test/");
    // The certificate is not issued for the international name, so verification would end the
    // handshake. Only the name that is sent matters here.
    C.Handler->SSLOptions()->VerifyMode = {};
    C.Client->Connect();
    C.FetchPage();
    // The trace shows the name's bytes in lines of fifteen.
    EXPECT_TRUE(LServer.WaitForOutput(".....xn--bcher-")) << LServer.Output();
    // Five bytes come before the name in the extension: list length, name type and name length.
    // They show as the five dots and leave ten places in the first line, so the 18 characters
    // split into "xn--bcher-" and "kva.test".
    EXPECT_TRUE(LServer.WaitForOutput("kva.test"));
}

TEST_F(ClientTest, UriToCheckNamesTheServerWhatEverHostIsDialled) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Other(), {"-www"}));
    TTlsClient C("127.0.0.1", LServer.Port());
    // The certificate is for other.test while the socket goes to 127.0.0.1. The handshake passes
    // only if the host taken from the URI, without scheme and path, replaces the dialled address
    // in the check.
    C.Handler->SetURIToCheck("https://other.test/path");
    C.Client->Connect();
    EXPECT_EQ(C.Handler->SSLSocket()->HostName(), "other.test");
    EXPECT_NE(C.FetchPage().find("TLSv1.3"), String::npos);
}

TEST_F(ClientTest, ThroughAProxyTheDestinationIsNamedAndCheckedNeverTheProxy) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
    test::TSocks4aProxy LProxy;
    TTlsClient C("localhost", LServer.Port());
    TIdCustomTransparentProxy* LSocks = C.Handler->TransparentProxy();
    auto* LInfo = dynamic_cast<TIdSocksInfo*>(LSocks);
    ASSERT_NE(LInfo, nullptr);
    // SOCKS 4A hands the host name to the proxy to resolve, so the destination stays "localhost"
    // on the client's side and differs from the proxy's address.
    LInfo->SetVersion(svSocks4A);
    LInfo->SetHost("127.0.0.1");
    LInfo->SetPort(LProxy.Port());
    C.Client->Connect();
    EXPECT_EQ(C.Handler->SSLSocket()->HostName(), "localhost");
    EXPECT_NE(C.FetchPage().find("TLSv1.3"), String::npos);
    // One request at the proxy proves that the connection really went through it and was not made
    // directly.
    ASSERT_EQ(LProxy.Requests().size(), 1u);
}

//--- Verification of the server ---------------------------------------------------------------------

struct TRefusedCase {
    const char* Name;
    // A pointer to the member function instead of the leaf itself: the cases are registered before
    // the tests run, and the PKI is asked for the certificate only inside the test.
    TTestLeaf (TTestPKI::*Leaf)() const;
    const char* Host;
    const char* Reason;  // what the library reports through the event
    int32_t Error;       // X509_V_ERR_...
};

// Lets GoogleTest print a case by its name in place of the raw bytes of the struct.
void PrintTo(const TRefusedCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class RefusedServerTest : public ClientTest, public ::testing::WithParamInterface<TRefusedCase> {};

// Three clients meet the same bad server: one with the defaults, one whose event overrides the
// refusal, and one without verification. The last shows that nothing but the certificate stood in
// the way.
TEST_P(RefusedServerTest, IsRefusedWithVerificationAndAcceptedWithout) {
    const TRefusedCase& P = GetParam();
    TOpenSSLServer LServer(ServeLeaf((PKI().*P.Leaf)(), {"-www"}));
    {
        TTlsClient C(P.Host, LServer.Port());
        try {
            C.Client->Connect();
            ADD_FAILURE() << "connected";
        } catch (const EIdOSSLUnderlyingCryptoError& E) {
            // Searching backwards from position 0 and finding the text at 0 means "starts with".
            // The handler's own text comes first and the library's reason follows somewhere after
            // it.
            EXPECT_EQ(String(E.Message()).rfind(RSOSSLConnectError, 0), 0u) << E.Message();
            EXPECT_NE(String(E.Message()).find("certificate verify failed"), String::npos) << E.Message();
        }
        // A refused handshake must not leave the socket open underneath, or the client could go on
        // and talk in the clear.
        EXPECT_FALSE(C.Client->Connected());
    }
    {
        // The event sees the library's reason.
        TTlsClient C(P.Host, LServer.Port());
        std::vector<int32_t> LErrors;
        C.Handler->OnVerifyPeer = [&](TIdX509*, bool AOk, int32_t, int32_t AError) {
            // Only the steps the library rejects are recorded. Returning true for them lets the
            // handshake continue, so this client connects in spite of the error.
            if (!AOk) LErrors.push_back(AError);
            return true;
        };
        C.Client->Connect();
        ASSERT_FALSE(LErrors.empty());
        // Errors are kept in the order they were reported and the first is compared; for the
        // expired leaf that is 10.
        EXPECT_EQ(LErrors.front(), P.Error) << P.Reason;
    }
    TTlsClient C(P.Host, LServer.Port());
    C.Handler->SSLOptions()->VerifyMode = {};
    C.Client->Connect();
    EXPECT_NE(C.FetchPage().find("TLSv1.3"), String::npos);
}

// X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY... as the library numbers them.
INSTANTIATE_TEST_SUITE_P(
    Servers, RefusedServerTest,
    ::testing::Values(TRefusedCase{"Untrusted", &TTestPKI::Untrusted, "localhost", "self-signed", 18},
                      TRefusedCase{"Expired", &TTestPKI::Expired, "localhost", "expired", 10},
                      TRefusedCase{"WrongName", &TTestPKI::Other, "localhost", "hostname mismatch", 62},
                      TRefusedCase{"WrongAddress", &TTestPKI::Other, "127.0.0.1", "IP address mismatch", 64}),
    [](const ::testing::TestParamInfo<TRefusedCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(ClientTest, AnIPv6LiteralIsCheckedAgainstTheCertificatesAddresses) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}), "::1");
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TTlsClient C("::1", LServer.Port());
    // The address family is set before Connect so that the socket is an IPv6 one, as the literal
    // "::1" needs.
    C.Client->SetIPVersion(Id_IPv6);
    C.Client->Connect();
    EXPECT_NE(C.FetchPage().find("TLSv1.3"), String::npos);
}

// The library without the named exports, loaded afresh for the test.
class TLibraryWithout {
public:
    // The order matters: exports are hidden first, then the library is unloaded, because functions
    // resolved earlier would otherwise stay in use. Loading must still succeed, so this fits only
    // exports that the loader can do without.
    explicit TLibraryWithout(std::initializer_list<std::pair<const char*, const char*>> AExports) {
        for (const auto& E : AExports) FTable.HideExport(E.first, E.second);
        UnloadTlsLibrary();
        EXPECT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
    }
    // Unloading makes the next load resolve the full set again. Declare this object before the
    // clients that use it: locals are destroyed in reverse order, so their sessions and contexts
    // are gone before the library is.
    ~TLibraryWithout() { UnloadTlsLibrary(); }

private:
    // Members are destroyed after the destructor's body, so the exports stay hidden until the
    // library has been unloaded.
    win::TFakeModuleTable FTable;
};

TEST_F(ClientTest, WithoutTheLibrarysHostCheckAVerifyingClientRefusesToConnect) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
    // Both routes to a host check are closed here: the session's own call and the two calls on the
    // verify parameters, one for names and one for addresses.
    TLibraryWithout LLibrary({{"libssl.so.3", "SSL_set1_host"},
                              {"libcrypto.so.3", "X509_VERIFY_PARAM_set1_host"},
                              {"libcrypto.so.3", "X509_VERIFY_PARAM_set1_ip_asc"}});
    for (const char* LHost : {"localhost", "127.0.0.1"}) {
        TTlsClient C(LHost, LServer.Port());
        try {
            C.Client->Connect();
            ADD_FAILURE() << LHost;
        } catch (const EIdOSSLConnectError& E) {
            // The message is compared in full: with no way to check the host the client gives its
            // own reason, not an error from the library. The same holds for a name and for an
            // address.
            EXPECT_EQ(String(E.Message()), String(RSOSSLConnectError) + "\r\n" + RSOSSLNoHostCheck);
        }
    }
    TTlsClient LUnchecked("localhost", LServer.Port());
    LUnchecked.Handler->SSLOptions()->VerifyMode = {};
    LUnchecked.Client->Connect();
    EXPECT_NE(LUnchecked.FetchPage().find("TLSv1.3"), String::npos);
}

TEST_F(ClientTest, TheHostCheckWorksThroughTheVerifyParametersToo) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Other(), {"-www"}));
    TLibraryWithout LLibrary({{"libssl.so.3", "SSL_set1_host"}});
    TTlsClient LRight("other.test", LServer.Port());
    // The URI supplies the name to verify, while the socket goes to loopback. That way other.test
    // need not resolve anywhere.
    LRight.Client->SetHost("127.0.0.1");
    LRight.Handler->SetURIToCheck("https://other.test/");
    LRight.Client->Connect();
    LRight.Client->Disconnect();
    TTlsClient LWrong("localhost", LServer.Port());
    // The counterpart to the client above: the same server must be refused for "localhost",
    // otherwise a fallback that checked nothing would pass as well.
    EXPECT_THROW(LWrong.Client->Connect(), EIdOSSLUnderlyingCryptoError);
}

TEST_F(ClientTest, WithoutBioMethodsTheSessionUsesTheSocketItself) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
    // BIO_meth_new creates a custom BIO type. Without it the handler cannot put its own I/O layer
    // under the session, and a verified connection and a page must still work.
    TLibraryWithout LLibrary({{"libcrypto.so.3", "BIO_meth_new"}});
    TTlsClient C("localhost", LServer.Port());
    C.Client->Connect();
    EXPECT_NE(C.FetchPage().find("TLSv1.3"), String::npos);
}

TEST_F(ClientTest, TheVerificationEventDecidesAndSeesEveryDepth) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
    struct TCall {
        String Subject;
        bool Ok;
        int32_t Depth;
    };
    std::vector<TCall> LCalls;
    {
        // The block ends the client's life, and with it the connection, before the next client
        // needs the server.
        TTlsClient C("localhost", LServer.Port());
        C.Handler->OnVerifyPeer = [&](TIdX509* ACert, bool AOk, int32_t ADepth, int32_t) {
            LCalls.push_back({ACert->Subject()->OneLine(), AOk, ADepth});
            return true;
        };
        C.Client->Connect();
    }
    // One call per certificate, from the root down: depth 2 is the root, 1 the intermediate and 0
    // the leaf. Code in the event that cares about the leaf alone has to test for depth 0.
    ASSERT_EQ(LCalls.size(), 3u);
    EXPECT_EQ(LCalls[0].Depth, 2);
    EXPECT_EQ(LCalls[0].Subject, "/CN=qzv Test Root CA");
    EXPECT_EQ(LCalls[2].Depth, 0);
    EXPECT_EQ(LCalls[2].Subject, "/CN=localhost");
    for (const TCall& L : LCalls) EXPECT_TRUE(L.Ok) << L.Depth;

    // A depth bound of 1 makes the root's step "not ok" for the event, which
    // may still accept it.
    LCalls.clear();
    {
        TTlsClient C("localhost", LServer.Port());
        C.Handler->SSLOptions()->VerifyDepth = 1;
        C.Handler->OnVerifyPeer = [&](TIdX509* ACert, bool AOk, int32_t ADepth, int32_t) {
            LCalls.push_back({ACert->Subject()->OneLine(), AOk, ADepth});
            return true;
        };
        C.Client->Connect();
    }
    ASSERT_FALSE(LCalls.empty());
    EXPECT_EQ(LCalls[0].Depth, 2);
    EXPECT_FALSE(LCalls[0].Ok);

    // Returning false and raising have the same effect. The exception from the event does not
    // reach the caller as it is; Connect raises the TLS error in both rounds.
    for (bool LRaise : {false, true}) {
        TTlsClient C("localhost", LServer.Port());
        C.Handler->OnVerifyPeer = [&](TIdX509*, bool, int32_t, int32_t) -> bool {
            if (LRaise) throw EIdException("no");
            return false;
        };
        EXPECT_THROW(C.Client->Connect(), EIdOSSLUnderlyingCryptoError) << LRaise;
    }
}

TEST_F(ClientTest, ACloneWithoutAnEventRefusesWhatTheLibraryRefusesAndReportsThroughItsOrigin) {
    TOpenSSLServer LGood(ServeLeaf(PKI().Localhost(), {"-www"}));
    TOpenSSLServer LBad(ServeLeaf(PKI().Untrusted(), {"-www"}));
    // The origin is declared before the clones' clients and so outlives them, which matters
    // because the clones report through its event.
    TTlsClient LOrigin("localhost", LGood.Port());
    std::vector<String> LStatus;
    LOrigin.Handler->OnStatusInfo = [&](const String& AMsg) { LStatus.push_back(AMsg); };
    LOrigin.Client->Connect();
    LOrigin.FetchPage();  // the server serves one connection at a time
    // Remembers how many lines the origin's own connection produced, so that anything beyond this
    // number must come from a clone.
    const size_t LOriginLines = LStatus.size();
    EXPECT_GT(LOriginLines, 0u);

    for (uint16_t LPort : {LGood.Port(), LBad.Port()}) {
        TOwned<TIdTCPClient> LClient(new TIdTCPClient());
        auto* LClone = static_cast<TIdSSLIOHandlerSocketOpenSSL*>(LOrigin.Handler->Clone());
        LClient->SetIOHandler(LClone);
        // Nothing else in the test frees the clone, so the client is made its owner.
        LClient->SetManagedIOHandler(true);
        // Before a connection exists this only sets the flag; the handshake takes place inside
        // Connect.
        LClone->SetPassThrough(false);
        LClient->SetHost("localhost");
        LClient->SetPort(LPort);
        if (LPort == LGood.Port()) {
            LClient->Connect();
            EXPECT_GT(LStatus.size(), LOriginLines) << "the clone reports through its origin";
            bool LCipherLine = false;
            for (const String& L : LStatus) LCipherLine = LCipherLine || L.rfind("Cipher: name = ", 0) == 0;
            EXPECT_TRUE(LCipherLine);
        } else {
            // The clone has no verification event, and the library's verdict then stands. That the
            // good server was accepted shows that the trusted root came along with the clone.
            EXPECT_THROW(LClient->Connect(), EIdOSSLUnderlyingCryptoError);
        }
    }
}

//--- Client certificates -------------------------------------------------------------------------------

TEST_F(ClientTest, AClientCertificateGoesOutWhenTheServerAsksForIt) {
    // The capital -Verify makes the client certificate compulsory, where -verify would merely ask
    // for one. The server checks it against the root given by -CAfile.
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www", "-Verify", "3", "-CAfile", PKI().Root()}));
    {
        TTlsClient C("localhost", LServer.Port());
        C.Handler->SSLOptions()->CertFile = PKI().Client().Chain;
        C.Handler->SSLOptions()->KeyFile = PKI().Client().Key;
        C.Client->Connect();
        String LPage = C.FetchPage();
        EXPECT_NE(LPage.find("qzv Test Client"), String::npos) << LPage;
    }
    // Without one the server ends the handshake (TLS 1.3 says so only at
    // the first read).
    TTlsClient C("localhost", LServer.Port());
    try {
        C.Client->Connect();
        C.FetchPage();
        // AllData takes a close by the peer as the end of the data. If the alert were mistaken for
        // such a close, FetchPage would return quietly and land here.
        ADD_FAILURE() << "the refusal reads as an orderly end";
    } catch (const EIdOSSLUnderlyingCryptoError& E) {
        EXPECT_NE(String(E.Message()).find("certificate required"), String::npos) << E.Message();
    }
}

TEST_F(ClientTest, AnEncryptedKeyIsOpenedWithThePasswordEvent) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www", "-Verify", "3", "-CAfile", PKI().Root()}));
    // Both rounds end in the same exception for different reasons: the right password fails at the
    // comparison of key and certificate, the wrong one at the decryption.
    for (bool LRight : {true, false}) {
        TTlsClient C("localhost", LServer.Port());
        C.Handler->SSLOptions()->CertFile = PKI().Client().Chain;
        // The localhost key does not belong to the client certificate: the
        // right password opens it, and the pair check still fails.
        C.Handler->SSLOptions()->KeyFile = PKI().LocalhostEncryptedKey();
        std::vector<bool> LWrites;
        C.Handler->OnGetPasswordEx = [&](TObject*, String& VPassword, bool AIsWrite) {
            LWrites.push_back(AIsWrite);
            VPassword = LRight ? TTestPKI::KeyPassword() : "wrong";
        };
        try {
            C.Client->Connect();
            ADD_FAILURE();
        } catch (const EIdOSSLLoadingKeyError& E) {
            EXPECT_EQ(String(E.Message()).rfind(RSOSSLLoadingKeyError, 0), 0u);
        }
        // The expected vector has one element, false: the password is asked for once, for reading,
        // and a wrong answer does not bring a second question.
        EXPECT_EQ(LWrites, std::vector<bool>{false});
    }
}

//--- Switching TLS on and off -----------------------------------------------------------------------------

class TExposedHandler : public TIdSSLIOHandlerSocketOpenSSL {
public:
    using TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL;
    using TIdSSLIOHandlerSocketOpenSSL::CheckSocketResult;
    using TIdSSLIOHandlerSocketOpenSSL::RaiseStackError;
};

TEST_F(ClientTest, PassThroughTurnedOffStartsTlsOnTheOpenSocketAndBackTurnsTimeoutsOff) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
    TOwned<TIdTCPClient> LClient(new TIdTCPClient());
    // A fresh handler starts in pass-through mode, so Connect below opens a plain socket even
    // though the server waits for TLS.
    auto* LHandler = new TIdSSLIOHandlerSocketOpenSSL(LClient.get());
    LHandler->SSLOptions()->RootCertFile = PKI().Root();
    LClient->SetIOHandler(LHandler);
    LClient->SetHost("localhost");
    LClient->SetPort(LServer.Port());
    LClient->Connect();
    EXPECT_TRUE(LHandler->PassThrough());
    EXPECT_EQ(LHandler->SSLSocket(), nullptr);
    // On an open connection this call runs the whole handshake before it returns, so the session
    // and its version can be read straight away.
    LHandler->SetPassThrough(false);
    ASSERT_NE(LHandler->SSLSocket(), nullptr);
    EXPECT_EQ(LHandler->GetSSLVersion(), "TLSv1.3");
    // Starting from -1 makes it visible if the option was not read at all.
    int32_t LTimeout = -1;
    LHandler->Binding()->GetSockOpt(win::SOL_SOCKET, win::SO_RCVTIMEO, LTimeout);
    // The client has no read time-out here, and the session then puts 30 seconds on the socket.
    // Going back to pass-through resets it to 0, which means no limit, so plain reads do not
    // inherit it.
    EXPECT_EQ(LTimeout, 30000) << "without a read time-out";
    LHandler->SetPassThrough(true);
    LHandler->Binding()->GetSockOpt(win::SOL_SOCKET, win::SO_RCVTIMEO, LTimeout);
    EXPECT_EQ(LTimeout, 0);
}

TEST_F(ClientTest, AnOwnContextServesTheNextConnectionUntilASettingChanges) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
    TTlsClient C("localhost", LServer.Port());
    C.Client->Connect();
    TIdSSLContext* LFirst = C.Handler->SSLContext();
    ASSERT_NE(LFirst, nullptr);
    C.FetchPage();
    C.Client->Disconnect();
    EXPECT_EQ(C.Handler->SSLSocket(), nullptr) << "the session goes with the connection";
    C.Client->Connect();
    // The same pointer means that the context was reused: Disconnect drops the session but keeps
    // the context for the next handshake.
    EXPECT_EQ(C.Handler->SSLContext(), LFirst) << "kept";
    C.FetchPage();
    C.Client->Disconnect();
    C.Handler->SSLOptions()->SetSSLVersions({sslvTLSv1_2});
    C.Client->Connect();
    // The version is compared and not the pointer, since a rebuilt context could happen to get the
    // old address.
    EXPECT_EQ(C.Handler->GetSSLVersion(), "TLSv1.2") << "built again for the new versions";
}

TEST_F(ClientTest, AReadTimeOutOverTlsLeavesTheConnectionUsable) {
    // With -rev the server sends each line back reversed and otherwise stays silent, so a read
    // before any write is sure to time out.
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-rev"}));
    TTlsClient C("localhost", LServer.Port());
    C.Client->Connect();
    // The two kinds of read report a time-out differently: ReadLn returns an empty string and sets
    // a flag, while ReadBytes raises. Both must leave the session intact for the exchange that
    // follows.
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(IdLF, 300), "");
    EXPECT_TRUE(C.Client->IOHandler()->ReadLnTimedout());
    C.Client->SetReadTimeout(300);
    TIdBytes LByte;
    EXPECT_THROW(C.Client->IOHandler()->ReadBytes(LByte, 1), EIdReadTimeout);
    C.Client->IOHandler()->WriteLn("later");
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(), "retal");
}

TEST_F(ClientTest, PassThroughOffOnAnUnconnectedHandlerOnlyChangesTheFlag) {
    TOwned<TIdSSLIOHandlerSocketOpenSSL> LHandler(new TIdSSLIOHandlerSocketOpenSSL());
    LHandler->SetPassThrough(false);
    EXPECT_FALSE(LHandler->PassThrough());
    EXPECT_EQ(LHandler->SSLSocket(), nullptr);
    EXPECT_EQ(LHandler->SSLContext(), nullptr);
}

TEST_F(ClientTest, PlainConnectionsWorkWithoutTheLibraryTlsOnesSayWhy) {
    test::TLineServer LEcho(test::EchoLines());
    // The library has to be unloaded before the folder changes, since one already in memory would
    // go on serving and the failing load would not happen.
    UnloadTlsLibrary();
    StoreTlsLibraryFolder("/nonexistent/qzv");
    {
        TOwned<TIdTCPClient> LClient(new TIdTCPClient());
        auto* LHandler = new TIdSSLIOHandlerSocketOpenSSL(LClient.get());
        LClient->SetIOHandler(LHandler);
        LClient->Connect("127.0.0.1", LEcho.Port());
        LClient->IOHandler()->WriteLn("plain");
        EXPECT_EQ(LClient->IOHandler()->ReadLn(), "plain");
        // Creating the handler and using it for plain traffic did not need the library; turning
        // TLS on is the step that loads it and fails.
        EXPECT_THROW(LHandler->SetPassThrough(false), EIdOSSLCouldNotLoadSSLLibrary);
    }
    TTlsClient C("127.0.0.1", LEcho.Port());
    try {
        C.Client->Connect();
        ADD_FAILURE();
    } catch (const EIdOSSLCouldNotLoadSSLLibrary& E) {
        EXPECT_EQ(String(E.Message()).rfind(RSOSSLCouldNotLoadSSLLibrary, 0), 0u);
        // The message names the folder that was searched, with a slash added to the one stored.
        EXPECT_NE(String(E.Message()).find("***PATH*** /nonexistent/qzv/"), String::npos) << E.Message();
    }
}

TEST_F(ClientTest, AfterCloseATlsErrorIsTheSocketsError) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
    TOwned<TIdTCPClient> LClient(new TIdTCPClient());
    auto* LHandler = new TExposedHandler(LClient.get());
    LHandler->SetPassThrough(false);
    LHandler->SSLOptions()->RootCertFile = PKI().Root();
    LClient->SetIOHandler(LHandler);
    LClient->Connect("localhost", LServer.Port());
    // While a session exists, the failure is raised as a TLS error even though a socket error code
    // is passed in.
    EXPECT_THROW(LHandler->RaiseStackError(win::WSAETIMEDOUT), EIdOpenSSLAPISSLError);
    LHandler->Close();
    EXPECT_EQ(LHandler->CheckSocketResult(-1), -1) << "no session: the value comes back";
    try {
        LHandler->RaiseStackError(win::WSAETIMEDOUT);
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.LastError(), win::WSAETIMEDOUT);
    }
}

//--- Reading ---------------------------------------------------------------------------------------------

TEST_F(ClientTest, SessionTicketsAloneAreNoDataToRead) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-rev"}));
    TTlsClient C("localhost", LServer.Port());
    C.Client->Connect();
    // The server's session tickets arrive after the handshake; they make
    // the socket readable but carry no data.
    EXPECT_FALSE(C.Handler->Readable(300));
    EXPECT_TRUE(C.Client->Connected());
    // The wait above must not have harmed the session: a real line still makes it readable and
    // comes back reversed.
    C.Client->IOHandler()->WriteLn("abc");
    EXPECT_TRUE(C.Handler->Readable(5000));
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(), "cba");
}

TEST_F(ClientTest, DecryptedBytesNotYetTakenAreReadableAtOnce) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
    TTlsClient C("localhost", LServer.Port());
    C.Client->Connect();
    C.Client->IOHandler()->Write(String("GET / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(C.Handler->Readable(5000));
    // One small read leaves the rest of the record decrypted in the session.
    C.Client->IOHandler()->SetRecvBufferSize(16);
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(), "HTTP/1.0 200 ok");
    // With a time-out of zero there is no waiting for the network. The answer has to come from the
    // bytes the session has already decrypted, which a look at the socket alone would miss.
    EXPECT_TRUE(C.Handler->Readable(0));
}

TEST_F(ClientTest, RecordsReadAheadAreReadableAtOnceAndReadInTurn) {
    // Without -www the server sends on the lines the test writes to it, so the test decides when
    // each record is produced.
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost()), "127.0.0.1", true);
    test::TRecordRelay LRelay(LServer.Port());
    TTlsClient C("127.0.0.1", LRelay.Port());
    C.Client->Connect();
    // Reading one line first gets everything the server sends after the handshake out of the way,
    // so the relay starts counting held bytes from zero.
    LServer.WriteLine("sync");
    ASSERT_EQ(C.Client->IOHandler()->ReadLn(), "sync");
    // Three records reach the client in one piece: the first read takes
    // them all from the socket, and the others wait in the session.
    LRelay.SetMode(test::TRecordRelay::rmHold);
    // One line at a time, so that each is a record of its own (a record
    // adds its header, type and tag: 22 bytes).
    size_t LHeld = 0;
    for (const std::string L : {"first", "second", "third"}) {
        LServer.WriteLine(L);
        // The extra 1 is the line feed. The total grows from 28 for "first" to 57 with "second"
        // and 85 with "third".
        LHeld += L.size() + 1 + 22;
        ASSERT_TRUE(LRelay.WaitHeld(LHeld));
    }
    LRelay.Release();
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(), "first");
    EXPECT_TRUE(C.Handler->Readable(0));
    // Asking for the state must not lose the waiting records; "second" and "third" are still read
    // in order afterwards.
    EXPECT_TRUE(C.Client->Connected());
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(), "second");
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(), "third");
    EXPECT_FALSE(C.Handler->Readable(0));
}

TEST_F(ClientTest, StatusEventsReportTheHandshakeAndTheClose) {
    TOpenSSLServer LServer(ServeLeaf(PKI().Localhost(), {"-www"}));
    TTlsClient C("localhost", LServer.Port());
    std::vector<String> LTypes;
    std::vector<String> LLines;
    C.Handler->OnStatusInfo = [&](const String& AMsg) { LLines.push_back(AMsg); };
    C.Handler->OnStatusInfoEx = [&](TObject* ASender, PSSL, int32_t, int32_t, const String& AType, const String&) {
        EXPECT_EQ(ASender, C.Handler);
        LTypes.push_back(AType);
    };
    C.Client->Connect();
    // The page is read and the client disconnected before the checks, since the close alert is
    // written only when the session shuts down.
    C.FetchPage();
    C.Client->Disconnect();
    // Looks for a type anywhere in the list, because the order and number of events depend on the
    // version negotiated.
    auto Has = [&](const String& AType) { return std::find(LTypes.begin(), LTypes.end(), AType) != LTypes.end(); };
    EXPECT_TRUE(Has("Handshake Start"));
    EXPECT_TRUE(Has("Handshake Done"));
    EXPECT_TRUE(Has("Connect Loop"));
    EXPECT_TRUE(Has("warning Write Alert")) << "the close notify";
    ASSERT_FALSE(LLines.empty());
    EXPECT_EQ(LLines.front().rfind("SSL status: \"", 0), 0u) << LLines.front();
}

}  // namespace
}  // namespace qzv
