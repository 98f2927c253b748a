// The SChannel I/O handler on a TCP client against "openssl s_server",
// python's TLS server, the library's own OpenSSL server and squid: names,
// versions, ALPN, failures, ends of data, switching TLS on after a plain
// exchange.
#include "security_http/tls/qzvSSL_SChannel_Net.h"

#include <gtest/gtest.h>

#include <future>

#include "foundation/server/qzvIdCustomTCPServer.h"
#include "foundation/tcp/qzvIdSocks.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/CertificateStores.h"
#include "support/CloseNotifyServer.h"
#include "support/HttpProxies.h"
#include "support/LineServer.h"
#include "support/OpenSSLPeers.h"
#include "support/RecordRelay.h"
#include "support/SocksServers.h"
#include "support/TestPKI.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::TCertificateStores;
using test::TOpenSSLServer;
using test::TTestLeaf;
using test::TTestPKI;

// Runs the SChannel handler over real sockets, mostly against s_server, and checks what both ends
// saw. TServer starts the peer and TSChannelClient builds a TCP client whose handler has
// pass-through off, so Connect includes the handshake unless a test turns pass-through on first.
// Settings such as the version, the protocols or the URI to check therefore have to be made before
// that point. The fixture compares the number of open SSPI handles before and after each test, so
// a connection that fails must release its handles as well. The last test puts the library's own
// OpenSSL handler on the server side.
const TTestPKI& PKI() { return TTestPKI::Get(); }

// s_server with ALeaf and its intermediate, printing the server name a
// client announces (AName is the one it expects; empty: printing none),
// its input open. Reached by the name localhost: on both its addresses.
struct TServer : TOpenSSLServer {
    explicit TServer(const TTestLeaf& ALeaf, std::vector<std::string> AMore = {}, const std::string& AName = "localhost")
        : TOpenSSLServer(Args(ALeaf, AMore, AName), "localhost", true) {}
    // Static because it runs while the base class's constructor arguments are being built, before
    // there is an object.
    static std::vector<std::string> Args(const TTestLeaf& ALeaf, std::vector<std::string> AMore,
                                         const std::string& AName) {
        std::vector<std::string> L = {"-cert", ALeaf.Cert, "-key", ALeaf.Key, "-cert_chain", PKI().Intermediate()};
        // A matching name switches s_server to its second context. That context gets the same
        // certificate and key, so whether the name matches does not change which certificate the
        // client must judge.
        if (!AName.empty()) L.insert(L.end(), {"-servername", AName, "-cert2", ALeaf.Cert, "-key2", ALeaf.Key});
        L.insert(L.end(), AMore.begin(), AMore.end());
        return L;
    }
    static std::string Announced(const std::string& AName) { return "Hostname in TLS extension: \"" + AName + "\""; }
};

struct TSChannelClient {
    TOwned<TIdTCPClient> Client{new TIdTCPClient()};
    // Owned by Client, which was passed as its owner, so the pointer is good only as long as
    // Client.
    TqzvIdSSLIOHandlerSocketSChannel* Handler;

    TSChannelClient(const String& AHost, uint16_t APort) {
        Handler = new TqzvIdSSLIOHandlerSocketSChannel(Client.get());
        Handler->SetPassThrough(false);
        Client->SetIOHandler(Handler);
        Client->SetHost(AHost);
        Client->SetPort(APort);
        // Keeps a stalled peer from hanging a test; tests that need another limit set it before
        // they connect.
        Client->SetReadTimeout(10000);
    }
    TIdIOHandler* IO() { return Client->IOHandler(); }
};

class SChannelHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // s_server's second context (taken when the name matches) sends no
        // intermediate: the client's CA store has it.
        FStores.Add("CurrentUser/CA", PKI().Intermediate());
        ASSERT_TRUE(LoadSChannelInterface()) << SChannelLastErrorText();
        // Counted after loading, so handles that loading itself may open belong to the baseline
        // and are not reported as left over.
        FHandles = win::SspiOpenHandleCount();
    }
    void TearDown() override {
        EXPECT_TRUE(LoadSChannelInterface());
        // The clients are locals of the test bodies and are gone by now, so the count must be back
        // where it started.
        EXPECT_EQ(win::SspiOpenHandleCount(), FHandles) << "credential or context handles left";
    }

    TCertificateStores FStores;
    int32_t FHandles = 0;
};

//--- Settings ---------------------------------------------------------------------------------------

TEST_F(SChannelHandlerTest, DefaultsAndAClone) {
    TqzvIdSSLIOHandlerSocketSChannel LHandler;
    EXPECT_TRUE(LHandler.PassThrough());
    // The default does not hold a connection to this version: the next test leaves it alone and
    // ends up with tls1_3.
    EXPECT_EQ(LHandler.TLSVersion(), tls1_0);
    EXPECT_TRUE(LHandler.Certificate()->VerifyCertificate);
    EXPECT_EQ(LHandler.Certificate()->CertStoreName, scsnMY);
    EXPECT_EQ(LHandler.GetALPNProtocol(), "");
    EXPECT_EQ(LHandler.GetInfo(), nullptr);
    LHandler.SetTLSVersion(tls1_2);
    LHandler.SetCipherList("CALG_AES_256");
    LHandler.Certificate()->CertHash = "AB";
    TOwned<TIdSSLIOHandlerSocketBase> LClone(LHandler.Clone());
    auto* C = dynamic_cast<TqzvIdSSLIOHandlerSocketSChannel*>(LClone.get());
    ASSERT_NE(C, nullptr);
    // The source was changed to tls1_2, a cipher list and a certificate hash just before, so these
    // checks show that a clone starts from the defaults and takes over none of them.
    EXPECT_EQ(C->TLSVersion(), tls1_0);
    EXPECT_EQ(C->CipherList(), "");
    EXPECT_EQ(C->Certificate()->CertHash, "");
    // With no owner, the clone has to be freed by the caller, here through TOwned.
    EXPECT_EQ(C->Owner(), nullptr);

    TqzvSChannelCertificate LSettings;
    LSettings.CertFile = "client.p12";
    LSettings.CertFilePassword = "secret";
    LSettings.CertStorePath = scspStoreLocalMachine;
    LSettings.VerifyCertificate = false;
    LHandler.SetCertificate(LSettings);
    EXPECT_EQ(LHandler.Certificate()->CertFile, "client.p12");
    EXPECT_EQ(LHandler.Certificate()->CertFilePassword, "secret");
    EXPECT_EQ(LHandler.Certificate()->CertStorePath, scspStoreLocalMachine);
    EXPECT_FALSE(LHandler.Certificate()->VerifyCertificate);
}

//--- Connecting ----------------------------------------------------------------------------------

TEST_F(SChannelHandlerTest, ProtocolsWrittenBeforeTheyWereReadAreOfferedAndLinesGoBothWays) {
    TServer LServer(PKI().Localhost(), {"-alpn", "h2,http/1.1"}, "");
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TSChannelClient C("localhost", LServer.Port());
    TStringList LProtocols;
    LProtocols.Add("h2");
    C.Handler->SetALPNProtocols(&LProtocols);
    C.Client->Connect();
    EXPECT_FALSE(C.Handler->PassThrough());
    EXPECT_TRUE(C.Handler->Connected());
    // The server accepts h2 and http/1.1 but the client offered only h2, so that is the one
    // possible match.
    EXPECT_EQ(C.Handler->GetALPNProtocol(), "h2");
    ASSERT_NE(C.Handler->GetInfo(), nullptr);
    EXPECT_EQ(C.Handler->GetInfo()->Protocol(), tls1_3);
    C.IO()->WriteLn("hello");
    EXPECT_TRUE(LServer.WaitForOutput("hello"));
    LServer.WriteLine("world");
    EXPECT_EQ(C.IO()->ReadLn(), "world");
}

TEST_F(SChannelHandlerTest, TheServerNameIsTheDestinationsAsAnALabelAndNoneForAnAddress) {
    {
        // The address is also the name the server expects, so s_server would print it if the
        // client announced it.
        TServer LServer(PKI().Localhost(), {}, "127.0.0.1");
        TSChannelClient C("127.0.0.1", LServer.Port());
        C.Client->Connect();
        LServer.WriteLine("ok");
        // A line read through TLS proves the handshake is over, so the missing announcement
        // checked next is not just one that has yet to be printed.
        EXPECT_EQ(C.IO()->ReadLn(), "ok");
        EXPECT_EQ(LServer.Output().find("Hostname in TLS extension"), std::string::npos) << "an address is no name";
    }
    {
        TServer LServer(PKI().Other(), {}, "xn--bcher-kva.test");
        TSChannelClient C("127.0.0.1", LServer.Port());
        // The literal is split because c is a hex digit and would otherwise extend the escape
        // before it. The host in the URI takes precedence over the dialled address, which by
        // itself would send no name, and its two UTF-8 bytes for the umlaut become the xn-- form.
        C.Handler->SetURIToCheck("https://b\xc3\xbc" "cher.test/path");
        // This test is about the announced name only, and the certificate served is not one for
        // that host.
        C.Handler->Certificate()->VerifyCertificate = false;
        C.Client->Connect();
        LServer.WriteLine("ok");
        EXPECT_EQ(C.IO()->ReadLn(), "ok");
        EXPECT_TRUE(LServer.WaitForOutput(TServer::Announced("xn--bcher-kva.test")))
            << LServer.Output();
    }
}

TEST_F(SChannelHandlerTest, ThroughASocksProxyTheDestinationIsNamedAndCheckedNeverTheProxy) {
    TServer LServer(PKI().Localhost());
    test::TSocks4aProxy LProxy;
    // The destination is given by name and the proxy by address, so a handler that mixed them up
    // would announce no name and the wait below would fail.
    TSChannelClient C("localhost", LServer.Port());
    auto* LSocks = dynamic_cast<TIdSocksInfo*>(C.Handler->TransparentProxy());
    ASSERT_NE(LSocks, nullptr);
    LSocks->SetVersion(svSocks4A);
    LSocks->SetHost("127.0.0.1");
    LSocks->SetPort(LProxy.Port());
    C.Client->Connect();
    LServer.WriteLine("tunnelled");
    EXPECT_EQ(C.IO()->ReadLn(), "tunnelled");
    EXPECT_TRUE(LServer.WaitForOutput(TServer::Announced("localhost")));
    // Shows that the connection really went through the proxy; a direct one would also have
    // delivered the line.
    EXPECT_EQ(LProxy.Requests().size(), 1u);
}

// A plain exchange first (a CONNECT through squid), then TLS.
TEST_F(SChannelHandlerTest, TlsStartsWhenPassThroughGoesOffAfterAPlainExchange) {
    test::TSquidProxy LSquid;
    ASSERT_TRUE(LSquid.Start()) << LSquid.Error();
    TServer LServer(PKI().Localhost());
    TSChannelClient C("127.0.0.1", LSquid.Port());
    // Undoes the setting made by TSChannelClient, so Connect only opens the TCP connection and the
    // CONNECT request goes out in the clear.
    C.Handler->SetPassThrough(true);
    C.Client->Connect();
    const String LTarget = "localhost:" + IntToStr(LServer.Port());
    C.IO()->Write("CONNECT " + LTarget + " HTTP/1.1\r\nHost: " + LTarget + "\r\n\r\n");
    const String LStatus = C.IO()->ReadLn();
    EXPECT_NE(LStatus.find(" 200 "), String::npos) << LStatus;
    // Reads the rest of the proxy's answer up to its blank line. Header bytes left unread would be
    // next in the stream when TLS records are expected.
    while (!C.IO()->ReadLn().empty()) {
    }
    EXPECT_EQ(C.Handler->GetInfo(), nullptr) << "plain so far";
    // Has to come before pass-through goes off, because the handshake runs inside that call. The
    // client dialled squid by address, so without the URI there would be no destination name to
    // announce or check.
    C.Handler->SetURIToCheck("https://" + LTarget + "/");
    C.Handler->SetPassThrough(false);
    ASSERT_NE(C.Handler->GetInfo(), nullptr);
    LServer.WriteLine("through squid");
    EXPECT_EQ(C.IO()->ReadLn(), "through squid");
    EXPECT_TRUE(LServer.WaitForOutput(TServer::Announced("localhost")));
}

TEST_F(SChannelHandlerTest, AFailedHandshakeRaisesSChannelErrorWithTheCertificateStatus) {
    TServer LServer(PKI().Untrusted());
    {
        TSChannelClient C("localhost", LServer.Port());
        try {
            C.Client->Connect();
            ADD_FAILURE() << "connected";
        } catch (const SChannelError& E) {
            // The status appears as eight hex digits in the text and as a number in CertStatus;
            // 800B0109 is the code for a chain ending in a root that is not trusted.
            EXPECT_EQ(E.Message(), "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B0109");
            EXPECT_EQ(E.CertStatus, 0x800B0109u);
        }
        EXPECT_FALSE(C.Handler->Connected());
    }
    TSChannelClient C("localhost", LServer.Port());
    // The same server is used again and only verification differs, which ties the first failure to
    // the certificate check and not to the connection.
    C.Handler->Certificate()->VerifyCertificate = false;
    C.Client->Connect();
    LServer.WriteLine("unchecked");
    EXPECT_EQ(C.IO()->ReadLn(), "unchecked");
}

TEST_F(SChannelHandlerTest, TheVersionAskedForIsTheOneNegotiated) {
    TServer LServer(PKI().Localhost());
    for (TwsTLSVersions V : {tls1_2, tls1_3}) {
        TSChannelClient C("localhost", LServer.Port());
        C.Handler->SetTLSVersion(V);
        C.Client->Connect();
        ASSERT_NE(C.Handler->GetInfo(), nullptr);
        // The same server takes both versions, so tls1_2 can only result from the client's
        // setting, and not from a limit of the peer.
        EXPECT_EQ(C.Handler->GetInfo()->Protocol(), V);
        // s_server deals with one connection at a time, so this one has to end before the next
        // round can shake hands.
        C.Client->Disconnect();
    }
}

//--- Ends and failures of the data ----------------------------------------------------------------

// A body that ends with the connection is read whole.
TEST_F(SChannelHandlerTest, ThePeersCloseNotifyIsAGracefulEnd) {
    String LBody;
    for (int I = 0; I < 100; ++I) LBody += "a body without a length\n";
    test::TCloseNotifyServer LServer(LBody);
    ASSERT_NE(LServer.Port(), 0) << "python3's TLS server did not start";
    TSChannelClient C("localhost", LServer.Port());
    C.Client->Connect();
    // AllData reads until the connection ends. The close notify must count as that end: all 2400
    // bytes are returned and no exception is raised.
    EXPECT_EQ(C.IO()->AllData(), LBody);
}

TEST_F(SChannelHandlerTest, AQuietConnectionTimesOutAReadInsteadOfHanging) {
    TServer LServer(PKI().Localhost());
    TSChannelClient C("localhost", LServer.Port());
    C.Client->SetReadTimeout(200);
    C.Client->Connect();
    // A timed-out ReadLn returns an empty string, just as a blank line would; ReadLnTimedout tells
    // the two apart.
    EXPECT_EQ(C.IO()->ReadLn(), "");
    EXPECT_TRUE(C.IO()->ReadLnTimedout());
    LServer.WriteLine("later");
    // The timeout must leave the TLS state intact, so the same connection can still deliver a line
    // sent afterwards.
    EXPECT_EQ(C.IO()->ReadLn(), "later");
}

TEST_F(SChannelHandlerTest, ADamagedRecordRaisesSChannelError) {
    TServer LServer(PKI().Localhost());
    test::TRecordRelay LRelay(LServer.Port());
    // Only the port is the relay's. The host stays localhost, so the certificate still matches.
    TSChannelClient C("localhost", LRelay.Port());
    C.Client->Connect();
    // With TLS 1.3 the server sends session tickets after the handshake. Reading one line first
    // gets such records past the relay, so what it holds next is the record with the damaged line.
    LServer.WriteLine("sync");
    ASSERT_EQ(C.IO()->ReadLn(), "sync");
    LRelay.SetMode(test::TRecordRelay::rmHold);
    LServer.WriteLine("damaged");
    // The record has a 5-byte header, the 8 bytes of the line with its newline, then 1 byte of
    // content type and a 16-byte tag: 30 in all. Waiting for all of them makes sure that the whole
    // record is held before it is altered.
    ASSERT_TRUE(LRelay.WaitHeld(5 + 8 + 17));
    // Position 10 is past the header and within the encrypted line, so the record keeps its length
    // and type and fails only when it is decrypted.
    LRelay.Corrupt(10);
    LRelay.Release();
    try {
        C.IO()->ReadLn();
        ADD_FAILURE() << "read a damaged record";
    } catch (const SChannelError& E) {
        EXPECT_EQ(E.Message(), "DecryptMessage returns SEC_E_DECRYPT_FAILURE");
    }
}

TEST_F(SChannelHandlerTest, CloseFromAnotherThreadEndsAWaitingRead) {
    TServer LServer(PKI().Localhost());
    TSChannelClient C("localhost", LServer.Port());
    // Longer than the 10 seconds allowed below, so a read that ends in time was ended by Close and
    // not by its own timeout.
    C.Client->SetReadTimeout(20000);
    C.Client->Connect();
    LServer.WriteLine("sync");
    ASSERT_EQ(C.IO()->ReadLn(), "sync");
    // LRead is declared after C, so its destructor waits for the thread before the client that the
    // thread uses is destroyed.
    auto LRead = std::async(std::launch::async, [&] {
        try {
            C.IO()->ReadLn();
            return false;
        } catch (const Exception&) {
            return true;
        }
    });
    // Still running after 50 ms: with nothing sent, the read is waiting when Close is called.
    EXPECT_EQ(LRead.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    C.Handler->Close();
    EXPECT_EQ(LRead.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The read has to end with an exception; an empty line would look like a timeout to the
    // caller.
    EXPECT_TRUE(LRead.get());
    EXPECT_FALSE(C.Handler->Connected());
}

//--- The library's own server --------------------------------------------------------------------------

class SChannelToOwnServerTest : public test::TlsLibraryTest {};

TEST_F(SChannelToOwnServerTest, LinesAndTheServersCloseThroughTheOpenSSLServerHandler) {
    TCertificateStores LStores;
    ASSERT_TRUE(LoadSChannelInterface()) << SChannelLastErrorText();
    TOwned<TIdCustomTCPServer> LServer(new TIdCustomTCPServer());
    auto* LIO = new TIdServerIOHandlerSSLOpenSSL(LServer.get());
    LIO->SSLOptions()->CertFile = PKI().Localhost().Chain;
    LIO->SSLOptions()->KeyFile = PKI().Localhost().Key;
    LServer->SetIOHandler(LIO);
    LServer->Bindings()->Add()->SetIP("127.0.0.1");
    LServer->OnConnect = [](TIdContext* AContext) {
        // Accepted connections start out plain. TLS goes on here, before OnExecute reads its first
        // line, to meet the handshake the client starts while connecting.
        static_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler())->SetPassThrough(false);
    };
    // Runs again and again while the connection lasts and handles one line each time, so hello and
    // bye are two separate calls.
    LServer->OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* L = AContext->Connection()->IOHandler();
        const String LLine = L->ReadLn();
        L->WriteLn("echo: " + LLine);
        // The reply is written before the connection is closed, so the client can read the echo of
        // bye first and meets the end only on its next read.
        if (LLine == "bye") AContext->Connection()->Disconnect();
    };
    LServer->SetActive(true);
    {
        // The port is read after SetActive, when the binding has the one it really listens on. The
        // block ends the client before the server is stopped.
        TSChannelClient C("localhost", LServer->Bindings()->GetItem(0)->Port());
        C.Client->Connect();
        C.IO()->WriteLn("hello");
        EXPECT_EQ(C.IO()->ReadLn(), "echo: hello");
        C.IO()->WriteLn("bye");
        EXPECT_EQ(C.IO()->ReadLn(), "echo: bye");
        // The server's orderly close must arrive as a graceful end and not as an SChannelError.
        EXPECT_THROW(C.IO()->ReadLn(), EIdConnClosedGracefully);
    }
    LServer->SetActive(false);
}

}  // namespace
}  // namespace qzv
