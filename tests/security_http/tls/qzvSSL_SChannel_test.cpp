// The SChannel engine (the interface loader, sessions, the record layer)
// over the system's security interface against "openssl s_server" on
// loopback, directly or through a relay that splits and joins records.
#include "security_http/tls/qzvSSL_SChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "platform/win/Windows.h"
#include "support/CertificateStores.h"
#include "support/CloseNotifyServer.h"
#include "support/LineServer.h"
#include "support/OpenSSLPeers.h"
#include "support/RecordRelay.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

using test::TCertificateStores;
using test::TOpenSSLServer;
using test::TRecordRelay;
using test::TTestLeaf;
using test::TTestPKI;

// Runs an SChannel session as TLS client against real servers on loopback and checks what it
// negotiates, refuses and delivers. A test starts a server, connects a plain TCP client to it,
// fills the options and opens a session on that client's socket. Objects are declared in that
// order, so the session is destroyed first, while its socket is still there. The fixture counts
// security handles and certificate objects around each test, so a session that leaves something
// behind fails its test even when its own checks pass. Tests of the record layer put a relay in
// between, which holds, splits or damages the server's records at chosen bytes. Outcomes are read
// from the session, from the engine's last error and from the server's printed output.
const TTestPKI& PKI() { return TTestPKI::Get(); }

// s_server serving ALeaf with its intermediate, its standard input open
// for lines and commands.
std::vector<std::string> ServeLeaf(const TTestLeaf& ALeaf, std::vector<std::string> AMore = {}) {
    // The intermediate is sent along with the leaf, so the client can build the chain from what
    // the handshake brings plus a root in its stores. Extra arguments go last, after the
    // certificate options.
    std::vector<std::string> L = {"-cert", ALeaf.Cert, "-key", ALeaf.Key, "-cert_chain", PKI().Intermediate()};
    L.insert(L.end(), AMore.begin(), AMore.end());
    return L;
}

struct TServer : TOpenSSLServer {
    explicit TServer(std::vector<std::string> AArgs) : TOpenSSLServer(AArgs, "127.0.0.1", true) {}
};

// A plain connection whose socket a session runs on.
struct TConnection {
    TOwned<TIdTCPClient> Client{new TIdTCPClient()};
    // Connects at once. The receive timeout can be set only after Connect, when there is a socket
    // to set it on; it makes a lost record fail the test after 20 seconds rather than hang it.
    explicit TConnection(uint16_t APort) {
        Client->SetHost("127.0.0.1");
        Client->SetPort(APort);
        Client->Connect();
        // No wait of the session's own is unbounded.
        Binding()->SetSockOpt(win::SOL_SOCKET, win::SO_RCVTIMEO, 20000);
    }
    // The cast is unchecked: it holds because the client is connected by now and its handler is
    // taken to be the socket one.
    TIdSocketHandle* Binding() const { return static_cast<TIdIOHandlerSocket*>(Client->IOHandler())->Binding(); }
    win::SOCKET Socket() const { return static_cast<TIdIOHandlerSocket*>(Client->IOHandler())->Binding()->Handle(); }
    // Bytes the socket holds that nobody has read yet.
    int32_t Unread() const {
        // FIONREAD counts what is still in the system's receive buffer. Ciphertext that a session
        // has already taken into its own buffer is not in it, and the record tests use that
        // difference to see how far the engine has read.
        win::u_long LCount = 0;
        win::ioctlsocket(Socket(), win::FIONREAD, &LCount);
        return static_cast<int32_t>(LCount);
    }
};

// What OpenSChannelSession is given. The defaults suit a server with the localhost certificate; a
// test changes just the field it is about. The list is passed by address and the rest out of this
// object, so it is declared before the session and outlives it.
struct TOptions {
    TqzvSChannelCertificate Certificate;
    String ServerName = "localhost";
    String CipherList;
    TStringList ALPN;
    TwsTLSVersions Version = tls1_0;
    TSSLCredentialsCallBack CallBack;
};

// A session that closes itself.
struct TSession {
    // Null when opening failed. The reason is then in SChannelLastErrorText, which a test has to
    // read before another engine call replaces it.
    TSSLInfo* S = nullptr;
    TSession() = default;
    TSession(TConnection& AConnection, TOptions& AOptions)
        : S(OpenSChannelSession(AConnection.Socket(), AOptions.Certificate, AOptions.ServerName, AOptions.CipherList,
                                &AOptions.ALPN, AOptions.Version, AOptions.CallBack)) {}
    // Two copies would close the same session twice.
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;
    // Also runs after a failed open, so CloseSChannelSession is called with null there.
    ~TSession() { CloseSChannelSession(S); }
    explicit operator bool() const { return S != nullptr; }

    // The result counts plaintext bytes, not what went over the wire: "ping\n" gives 5, although
    // its record is longer.
    int32_t Write(const String& AText) {
        return WriteEncrypted(S, reinterpret_cast<const uint8_t*>(AText.data()), static_cast<int32_t>(AText.size()));
    }
    // Reads until ACount bytes came, or a read ends.
    String Read(size_t ACount) {
        String LText;
        uint8_t LBuffer[4096];
        while (LText.size() < ACount) {
            // Asks for no more than is still missing, so plaintext beyond ACount stays in the
            // session for the next call. With "first\n" and "second\n" both received, Read(6)
            // leaves the second line untouched.
            const int32_t N = ReadPlain(S, LBuffer, static_cast<int32_t>(std::min(sizeof(LBuffer), ACount - LText.size())));
            // Zero is the end in order and a negative value a failure. Both return the text so
            // far, so a caller that compares the result sees a short string.
            if (N <= 0) break;
            LText.append(reinterpret_cast<const char*>(LBuffer), static_cast<size_t>(N));
        }
        return LText;
    }
};

// Tests the condition before the deadline, so it is evaluated at least once, even with a timeout
// of 0. It polls without sleeping; a condition that should not spin has to wait a little itself.
bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs = 10000) {
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (!ACondition()) {
        if (std::chrono::steady_clock::now() > LDeadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Base of the tests that open sessions. The counts taken before the body must be reached again
// after it, and sessions local to the body are closed by then. FStores is a member, so it is still
// there at both counts.
class SChannelEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The interface stays loaded across tests: counted before.
        ASSERT_TRUE(LoadSChannelInterface()) << SChannelLastErrorText();
        // Taken after the load, since handles or objects that the interface keeps for itself would
        // otherwise look like leaks of the first test.
        FHandles = win::SspiOpenHandleCount();
        FObjects = win::Crypt32OpenObjectCount();
    }
    void TearDown() override {
        // A failure may have let the interface go: loaded again, it holds
        // what it held.
        EXPECT_TRUE(LoadSChannelInterface());
        EXPECT_EQ(win::SspiOpenHandleCount(), FHandles) << "credential or context handles left";
        EXPECT_EQ(win::Crypt32OpenObjectCount(), FObjects) << "certificates or stores left";
        // The order matters: the version is cached when it is first asked for, so the reported one
        // is restored first and the cache dropped after it. Otherwise a test that pretended an
        // older system would pass that on to the next.
        win::ResetReportedWindowsVersion();
        ForgetSystemVersion();
    }
    // The legacy credential form, as on systems before build 20348.
    static void UseOlderSystem() {
        // Build 19045 lies below 20348, the first build with the newer credential form. The cached
        // version has to be dropped too, or an answer read earlier would still count.
        win::SetReportedWindowsVersion(10, 0, win::VER_PLATFORM_WIN32_NT, 19045);
        ForgetSystemVersion();
    }

    TCertificateStores FStores;
    int32_t FHandles = 0;
    int32_t FObjects = 0;
};

//--- Handshake, versions and ALPN ------------------------------------------------------------------

struct TVersionCase {
    // The version asked for, the system it is asked on, and the version that the handshake must
    // end with.
    TwsTLSVersions Asked;
    bool Older;
    TwsTLSVersions Negotiated;
};

void PrintTo(const TVersionCase& ACase, std::ostream* AOut) {
    // Indexed by the enumeration's value, so the names must stay in the order of TwsTLSVersions.
    // GoogleTest finds PrintTo through the parameter's type and uses it to describe a failing
    // case.
    static const char* const KNames[] = {"tlsUndefined", "tls1_0", "tls1_1", "tls1_2", "tls1_3"};
    *AOut << KNames[ACase.Asked] << (ACase.Older ? " on an older system" : "");
}

class SChannelVersionTest : public SChannelEngineTest, public ::testing::WithParamInterface<TVersionCase> {};

// Nothing older than TLS 1.2 is ever enabled: tlsUndefined, tls1_0 and
// tls1_1 mean 1.2 or 1.3; the legacy form has no 1.3 alone.
TEST_P(SChannelVersionTest, VersionsMapToTls12AndTls13Only) {
    const TVersionCase& C = GetParam();
    if (C.Older) UseOlderSystem();
    // The server knows two protocols and the client offers just http/1.1, so the answer must come
    // from the overlap and not from the server's first choice, h2.
    TServer LServer(ServeLeaf(PKI().Localhost(), {"-alpn", "h2,http/1.1"}));
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TConnection LConnection(LServer.Port());
    TOptions O;
    O.Version = C.Asked;
    O.ALPN.Add("http/1.1");
    TSession L(LConnection, O);
    ASSERT_TRUE(L) << SChannelLastErrorText();
    // The pointer leads into the session object itself, to the credential structure in use. It
    // shows which form was taken, which the negotiated version alone would not: both forms can end
    // in TLS 1.3.
    EXPECT_EQ(L.S->CredentialsPtr, C.Older ? static_cast<void*>(&L.S->CredentialsLegacy)
                                          : static_cast<void*>(&L.S->Credentials));
    ASSERT_NE(SessionInfo(L.S), nullptr);
    EXPECT_EQ(SessionInfo(L.S)->Protocol(), C.Negotiated);
    EXPECT_EQ(NegotiatedProtocol(L.S), "http/1.1");
    // A line each way proves that the keys work in both directions. The read also has to get past
    // session tickets, which a TLS 1.3 server may send ahead of its first data.
    EXPECT_EQ(L.Write("ping\n"), 5);
    EXPECT_TRUE(LServer.WaitForOutput("ping"));
    LServer.WriteLine("pong");
    EXPECT_EQ(L.Read(5), "pong\n");
}

// On the older system tls1_0 still reaches 1.3, while tls1_3 ends at 1.2. Asking for more there
// yields less, because the single version cannot be expressed and the session settles for 1.2.
INSTANTIATE_TEST_SUITE_P(Versions, SChannelVersionTest,
                         ::testing::Values(TVersionCase{tlsUndefined, false, tls1_3}, TVersionCase{tls1_0, false, tls1_3},
                                           TVersionCase{tls1_1, false, tls1_3}, TVersionCase{tls1_2, false, tls1_2},
                                           TVersionCase{tls1_3, false, tls1_3}, TVersionCase{tls1_0, true, tls1_3},
                                           TVersionCase{tls1_2, true, tls1_2}, TVersionCase{tls1_3, true, tls1_2}));

TEST_F(SChannelEngineTest, AServerOfTls11OnlyIsRefusedEvenWhenTls10IsAsked) {
    // Security level 0 lets OpenSSL serve TLS 1.1 at all. At a higher level the server could
    // refuse its own version, and the test would pass for the wrong reason.
    TServer LServer(ServeLeaf(PKI().Localhost(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}));
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TConnection LConnection(LServer.Port());
    TOptions O;
    O.Version = tls1_0;
    TSession L(LConnection, O);
    EXPECT_FALSE(L);
    // rfind from position 0 is a test for the prefix: the text must name the failing call, while
    // the code after it is left open.
    EXPECT_EQ(SChannelLastErrorText().rfind(RSSChannelInitializeSecurityContext, 0), 0u) << SChannelLastErrorText();
}

TEST_F(SChannelEngineTest, WithoutProtocolsNoneIsNegotiated) {
    TServer LServer(ServeLeaf(PKI().Localhost(), {"-alpn", "h2"}));
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TConnection LConnection(LServer.Port());
    TOptions O;
    O.ALPN.Add("");
    TSession L(LConnection, O);
    ASSERT_TRUE(L) << SChannelLastErrorText();
    EXPECT_EQ(NegotiatedProtocol(L.S), "");
}

TEST_F(SChannelEngineTest, AProtocolNameOver255BytesIsRefused) {
    TServer LServer(ServeLeaf(PKI().Localhost()));
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TConnection LConnection(LServer.Port());
    TOptions O;
    O.ALPN.Add("h2");
    // ALPN stores a name's length in one byte, so 256 is the first length that cannot be written.
    // The valid "h2" before it shows that one bad name fails the whole session instead of being
    // left out.
    O.ALPN.Add(String(256, 'x'));
    TSession L(LConnection, O);
    EXPECT_FALSE(L);
    EXPECT_NE(SChannelLastErrorText().find("longer than 255 bytes"), String::npos) << SChannelLastErrorText();
}

TEST_F(SChannelEngineTest, ManyProtocolsFitTheBlockSizedFromTheList) {
    TServer LServer(ServeLeaf(PKI().Localhost(), {"-alpn", "last-one"}));
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TConnection LConnection(LServer.Port());
    TOptions O;
    // Each name takes a length byte plus its text: ten of 11 bytes, thirty of 12 and the last of
    // 9, 479 bytes in all. The server knows just the final name, so a list cut short anywhere
    // could not negotiate it.
    for (int I = 0; I < 40; ++I) O.ALPN.Add("protocol-" + IntToStr(I));
    O.ALPN.Add("last-one");
    TSession L(LConnection, O);
    ASSERT_TRUE(L) << SChannelLastErrorText();
    EXPECT_EQ(NegotiatedProtocol(L.S), "last-one");
}

TEST_F(SChannelEngineTest, APeerThatClosesDuringTheHandshakeFailsIt) {
    // Five bytes are the size of a TLS record header, so the client has started its hello when the
    // peer goes away. The engine must take the 0 from recv as a failure here and not wait for
    // more.
    test::TLineServer LServer([](test::TPeerLink& ALink) { ALink.RecvExactly(5); });
    TConnection LConnection(LServer.Port());
    TOptions O;
    TSession L(LConnection, O);
    EXPECT_FALSE(L);
    EXPECT_EQ(SChannelLastErrorText(), "recv returns 00000000");
}

//--- The system's version and the credential forms -------------------------------------------------

TEST_F(SChannelEngineTest, TheKernelImagesVersionDecidesTheCredentialForm) {
    // 20347 and 20348 are the two sides of the limit. The other rows show that the major version
    // is compared first: 6.3 is older whatever its build, and 11.0 is newer although its build,
    // 100, is far below 20348.
    struct TCase {
        win::DWORD Major, Minor, Build;
        bool Older;
    } KCases[] = {{10, 0, 19045, true}, {10, 0, 20347, true}, {10, 0, 20348, false},
                  {10, 0, 22631, false}, {6, 3, 9600, true}, {11, 0, 100, false}};
    for (const TCase& C : KCases) {
        win::SetReportedWindowsVersion(C.Major, C.Minor, win::VER_PLATFORM_WIN32_NT, C.Build);
        ForgetSystemVersion();
        EXPECT_EQ(IsOlderThanSystem(10, 20348), C.Older) << C.Major << "." << C.Minor << "." << C.Build;
    }
    // Read once: a later change of the system is not seen.
    win::SetReportedWindowsVersion(6, 1, win::VER_PLATFORM_WIN32_NT, 7601);
    // The cache still holds 11.0 from the last row; 6.1 would answer true if it were read now. The
    // table therefore has to end with a system that is not older.
    EXPECT_FALSE(IsOlderThanSystem(10, 20348));
}

// A cipher list restricts the suites in both forms: named classes keep
// only what they name, unknown names are skipped.
TEST_F(SChannelEngineTest, ACipherListOffersTheAlgorithmsItNamesInBothForms) {
    for (bool LOlder : {true, false}) {
        if (LOlder) UseOlderSystem();
        else {
            win::ResetReportedWindowsVersion();
            ForgetSystemVersion();
        }
        for (TwsTLSVersions LVersion : {tls1_2, tls1_3}) {
            // The legacy form would end at TLS 1.2 here, as the version cases show, and the check
            // of the protocol below would fail.
            if (LOlder && LVersion == tls1_3) continue;
            TServer LServer(ServeLeaf(PKI().Localhost()));
            ASSERT_NE(LServer.Port(), 0) << LServer.Output();
            TConnection LConnection(LServer.Port());
            TOptions O;
            O.Version = LVersion;
            O.CipherList = "CALG_AES_128:CALG_UNKNOWN:CALG_SHA_256";
            TSession L(LConnection, O);
            ASSERT_TRUE(L) << SChannelLastErrorText();
            if (LOlder) {
                // Three names give two entries, in the order of the list, because the unknown one
                // is dropped. The count is asserted first, since the array must not be indexed
                // beyond it.
                ASSERT_EQ(L.S->CredentialsLegacy.cSupportedAlgs, 2u);
                EXPECT_EQ(L.S->CredentialsLegacy.palgSupportedAlgs[0], win::CALG_AES_128);
                EXPECT_EQ(L.S->CredentialsLegacy.palgSupportedAlgs[1], win::CALG_SHA_256);
            } else {
                // The newer form has no list of what is allowed. It states what is disabled, so
                // naming some algorithms has to turn into a list of the others.
                EXPECT_GT(L.S->TlsParameters.cDisabledCrypto, 0u);
            }
            TqzvSChannelConnectionInfo* I = SessionInfo(L.S);
            ASSERT_NE(I, nullptr);
            EXPECT_EQ(I->Protocol(), LVersion);
            EXPECT_EQ(I->Cipher(), "CALG_AES_128");
            EXPECT_EQ(I->Hash(), "CALG_SHA_256");
        }
    }
}

TEST_F(SChannelEngineTest, ACipherListThatLeavesNothingFailsToAcquireCredentials) {
    TServer LServer(ServeLeaf(PKI().Localhost()));
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TConnection LConnection(LServer.Port());
    TOptions O;
    // A known name, so it is not skipped, but no suite of TLS 1.2 or 1.3 uses it. The restriction
    // leaves nothing to offer and the credentials cannot be made.
    O.CipherList = "CALG_RC5";
    TSession L(LConnection, O);
    EXPECT_FALSE(L);
    EXPECT_EQ(SChannelLastErrorText(), "AcquireCredentialsHandle returns 80090331");
}

//--- Session information ----------------------------------------------------------------------------

TEST_F(SChannelEngineTest, SessionInfoNamesProtocolCipherHashAndExchange) {
    struct TCase {
        const char* Suite;
        const char* Cipher;
        int32_t Bits;
        const char* Hash;
    } KCases[] = {{"ECDHE-ECDSA-AES256-GCM-SHA384", "CALG_AES_256", 256, "CALG_SHA_384"},
                  {"ECDHE-ECDSA-AES128-SHA", "CALG_AES_128", 128, "CALG_SHA"}};
    for (const TCase& C : KCases) {
        // One version and one suite on the server fix the outcome, so the names and strengths can
        // be compared exactly.
        TServer LServer(ServeLeaf(PKI().Localhost(), {"-tls1_2", "-cipher", C.Suite}));
        ASSERT_NE(LServer.Port(), 0) << LServer.Output();
        TConnection LConnection(LServer.Port());
        TOptions O;
        TSession L(LConnection, O);
        ASSERT_TRUE(L) << SChannelLastErrorText();
        TqzvSChannelConnectionInfo* I = SessionInfo(L.S);
        ASSERT_NE(I, nullptr);
        EXPECT_EQ(I->Protocol(), tls1_2);
        EXPECT_EQ(I->Cipher(), C.Cipher);
        EXPECT_EQ(I->CiperStrength(), C.Bits);
        EXPECT_EQ(I->Hash(), C.Hash);
        EXPECT_EQ(I->Exchange(), "CALG_ECDH_EPHEM");
        // The strength depends on the group the two sides agree on, which the suite does not fix;
        // hence just a positive value.
        EXPECT_GT(I->ExchangeStrength(), 0);
        // The same pointer comes back on a second call. The session keeps the object and callers
        // do not free it.
        EXPECT_EQ(SessionInfo(L.S), I) << "made once per session";
    }
}

TEST(SChannelAlgorithms, TheTableNamesEachIdentifierByItsFirstName) {
    EXPECT_EQ(SChannelAlgorithms().size(), 50u);
    // This identifier has two names, CALG_SHA and CALG_SHA1. From identifier to name the first
    // entry wins, while from name to identifier both lead to 0x8004, as the check of CALG_SHA1
    // below shows. Reordering the table would change the names that sessions report.
    EXPECT_EQ(SChannelAlgorithmName(0x00008004), "CALG_SHA");
    EXPECT_EQ(SChannelAlgorithmName(0x00006611), "CALG_AES");
    EXPECT_EQ(SChannelAlgorithmName(0xFFFFFFFF), "CALG_OID_INFO_CNG_ONLY");
    EXPECT_EQ(SChannelAlgorithmName(0x12345678), "");
    win::ALG_ID LId = 0;
    EXPECT_TRUE(SChannelAlgorithmId("CALG_SHA1", LId));
    EXPECT_EQ(LId, 0x00008004u);
    EXPECT_FALSE(SChannelAlgorithmId("calg_sha1", LId)) << "names compare exactly";

    TqzvSChannelConnectionInfo I;
    // One bit stands for one version. 0x400 lies between two accepted values and still gives
    // tlsUndefined, so the bits are matched exactly and not by range.
    struct {
        win::DWORD Bits;
        TwsTLSVersions Version;
    } KProtocols[] = {{0x80, tls1_0}, {0x200, tls1_1}, {0x800, tls1_2}, {0x2000, tls1_3}, {0x400, tlsUndefined}};
    for (const auto& P : KProtocols) {
        I.SetProtocolFromSSPI(P.Bits);
        EXPECT_EQ(I.Protocol(), P.Version) << P.Bits;
    }
}

//--- The server's check ------------------------------------------------------------------------------

struct TCheckCase {
    // One certificate and the name it is checked against. Leaf is a pointer to a member function,
    // so the table can be built when the tests are registered without touching the test authority;
    // the certificate is fetched when the case runs.
    const char* Name;
    TTestLeaf (TTestPKI::*Leaf)() const;
    const char* ServerName;
    uint32_t Status;
};

void PrintTo(const TCheckCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class SChannelCheckTest : public SChannelEngineTest, public ::testing::WithParamInterface<TCheckCase> {};

TEST_P(SChannelCheckTest, TheChainPolicysStatusDecides) {
    const TCheckCase& C = GetParam();
    const TTestLeaf LLeaf = (PKI().*C.Leaf)();
    // The issuer goes out with the certificate (the chain files hold it).
    TServer LServer({"-cert", LLeaf.Cert, "-key", LLeaf.Key, "-cert_chain", LLeaf.Chain});
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    // Each certificate is tried with the check and without it. If the session opens without it,
    // the refusal came from the check alone and not from a handshake that could not work anyway.
    for (bool LVerify : {true, false}) {
        TConnection LConnection(LServer.Port());
        TOptions O;
        O.ServerName = C.ServerName;
        O.Certificate.VerifyCertificate = LVerify;
        TSession L(LConnection, O);
        if (!LVerify || C.Status == 0) {
            EXPECT_TRUE(L) << SChannelLastErrorText();
            continue;
        }
        EXPECT_FALSE(L);
        // One status must appear in three places: as the certificate status, as eight hex digits
        // in the text, and as the error code. The cast compares bit patterns, because a value such
        // as 0x800B0109 is negative as a signed 32-bit number.
        EXPECT_EQ(SChannelLastCertStatus(), C.Status);
        EXPECT_EQ(SChannelLastErrorText(), "CertVerifyCertificateChainPolicy.vStatus = " + IntToHex(C.Status, 8));
        EXPECT_EQ(static_cast<uint32_t>(SChannelLastErrorCode()), C.Status);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SChannelCheckTest,
    ::testing::Values(TCheckCase{"Trusted", &TTestPKI::Localhost, "localhost", 0},
                      TCheckCase{"Address", &TTestPKI::Localhost, "127.0.0.1", 0},
                      TCheckCase{"Untrusted", &TTestPKI::Untrusted, "localhost", 0x800B0109},
                      TCheckCase{"OtherName", &TTestPKI::Other, "localhost", 0x800B010F},
                      TCheckCase{"OtherAddress", &TTestPKI::Localhost, "127.0.0.2", 0x800B010F},
                      TCheckCase{"Expired", &TTestPKI::Expired, "localhost", 0x800B0101},
                      TCheckCase{"IssuerIsNoAuthority", &TTestPKI::NotCA, "localhost", 0x800B010A},
                      TCheckCase{"ClientCertificateAsServer", &TTestPKI::Client, "localhost", 0x800B0110}),
    [](const ::testing::TestParamInfo<TCheckCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(SChannelEngineTest, WithoutTheTestRootInTheStoresTheServerIsUntrusted) {
    // Takes effect beside the fixture's stores and has to exist before the session opens, because
    // the chain is checked while opening. As a local it is gone again before TearDown counts.
    TCertificateStores LUntrusting(false);
    TServer LServer(ServeLeaf(PKI().Localhost()));
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TConnection LConnection(LServer.Port());
    TOptions O;
    TSession L(LConnection, O);
    EXPECT_FALSE(L);
    EXPECT_EQ(SChannelLastCertStatus(), 0x800B0109u);
}

//--- Client certificates ---------------------------------------------------------------------------

// s_server asking for (and requiring) a client certificate from the test
// authority.
std::vector<std::string> ServeAskingForCertificates() {
    // The capital in -Verify makes the certificate mandatory, where -verify merely asks for one.
    // -verify_return_error turns a failed check into a failed handshake, so a session that goes on
    // has presented an acceptable certificate.
    return ServeLeaf(PKI().Localhost(), {"-Verify", "3", "-CAfile", PKI().Root(), "-verify_return_error"});
}

TEST_F(SChannelEngineTest, AClientCertificateByItsThumbprintInAStore) {
    const String LFile = FStores.Add("CurrentUser/MY", PKI().Client().Chain, "client.pem");
    // The key has to be in the store as well. With the certificate alone, acquiring the
    // credentials fails, as ClientCertificateSettingsThatCannotBeUsed shows.
    FStores.Add("CurrentUser/MY", PKI().Client().Key, "client.key");
    // The newer system comes first on purpose: UseOlderSystem stays in force until TearDown, so in
    // the other order both rounds would use the legacy form.
    for (bool LOlder : {false, true}) {
        if (LOlder) UseOlderSystem();
        TServer LServer(ServeAskingForCertificates());
        ASSERT_NE(LServer.Port(), 0) << LServer.Output();
        TConnection LConnection(LServer.Port());
        TOptions O;
        O.Certificate.CertHash = test::CertificateThumbprint(PKI().Client().Cert);
        TSession L(LConnection, O);
        ASSERT_TRUE(L) << SChannelLastErrorText() << LServer.Output();
        EXPECT_EQ(L.Write("x\n"), 2);
        // In TLS 1.3 the client finishes before the server has looked at its certificate, so an
        // open session proves little. The subject in the server's output shows that the
        // certificate arrived.
        EXPECT_TRUE(LServer.WaitForOutput("qzv Test Client")) << LServer.Output();
        EXPECT_NE(L.S->ClientCertificate, nullptr);
    }
}

TEST_F(SChannelEngineTest, AClientCertificateFromAPKCS12File) {
    struct TCase {
        std::string File;
        String Password;
        bool Works;
    } KCases[] = {{PKI().ClientPKCS12(), TTestPKI::KeyPassword(), true},
                  {PKI().ClientPKCS12NoPassword(), "", true},
                  {PKI().ClientPKCS12(), "wrong", false},
                  {PKI().Folder() + "/missing.p12", "", false}};
    for (const TCase& C : KCases) {
        TServer LServer(ServeAskingForCertificates());
        ASSERT_NE(LServer.Port(), 0) << LServer.Output();
        TConnection LConnection(LServer.Port());
        TOptions O;
        O.Certificate.CertFile = C.File;
        O.Certificate.CertFilePassword = C.Password;
        TSession L(LConnection, O);
        EXPECT_EQ(static_cast<bool>(L), C.Works) << C.File << " " << SChannelLastErrorText();
        if (C.Works) {
            EXPECT_EQ(L.Write("x\n"), 2);
            EXPECT_TRUE(LServer.WaitForOutput("qzv Test Client")) << LServer.Output();
        } else {
            // A wrong password and a missing file give the same text, so a program cannot tell
            // them apart by it.
            EXPECT_EQ(SChannelLastErrorText(), "Cannot import the certificate.");
        }
    }
}

TEST_F(SChannelEngineTest, ClientCertificateSettingsThatCannotBeUsed) {
    // Added without its key, which the last row of the table relies on.
    FStores.Add("CurrentUser/MY", PKI().Client().Cert, "client.pem");
    const String LHash = test::CertificateThumbprint(PKI().Client().Cert);
    const String LOther = test::CertificateThumbprint(PKI().Localhost().Cert);
    // Every row spoils one thing and expects the text for it. The first hash has 39 characters;
    // the fourth has the full 40 but ends in a letter that is no hex digit, so it passes the
    // length check and fails in the conversion. LOther is a proper thumbprint of a certificate
    // that is not in the store.
    struct TCase {
        String Hash;
        TqzvSChannelCertStoreName Name;
        TqzvSChannelCertStorePath Path;
        String Text;
    } KCases[] = {
        {LHash.substr(0, 39), scsnMY, scspStoreCurrentUser, "Invalid Certificate Hash Length, must be 40."},
        {LHash, scsnTrust, scspStoreCurrentUser, "Cannot Open Certificate Store."},
        {LHash, scsnMY, scspStoreLocalMachine, "Cannot Open Certificate Store."},
        {String(39, '0') + "Z", scsnMY, scspStoreCurrentUser, "Error calling method CryptStringToBinary."},
        {LOther, scsnMY, scspStoreCurrentUser, "Certificate not found in Store MY with Hash " + LOther},
        // In the store, but without its key.
        {LHash, scsnMY, scspStoreCurrentUser, "AcquireCredentialsHandle returns 8009030E"},
    };
    for (const TCase& C : KCases) {
        TServer LServer(ServeAskingForCertificates());
        ASSERT_NE(LServer.Port(), 0) << LServer.Output();
        TConnection LConnection(LServer.Port());
        TOptions O;
        O.Certificate.CertHash = C.Hash;
        O.Certificate.CertStoreName = C.Name;
        O.Certificate.CertStorePath = C.Path;
        TSession L(LConnection, O);
        EXPECT_FALSE(L);
        EXPECT_EQ(SChannelLastErrorText(), C.Text);
    }
}

// The personal store offers a certificate only where the program asked
// for it through the callback.
TEST_F(SChannelEngineTest, ThePersonalStoreAnswersARequestOnlyWithACallback) {
    FStores.Add("CurrentUser/MY", PKI().Client().Chain, "client.pem");
    FStores.Add("CurrentUser/MY", PKI().Client().Key, "client.key");
    {
        TServer LServer(ServeAskingForCertificates());
        ASSERT_NE(LServer.Port(), 0) << LServer.Output();
        TConnection LConnection(LServer.Port());
        TOptions O;
        TSession L(LConnection, O);
        // Either outcome is accepted. An earlier version would fail while opening, whereas TLS 1.3
        // can open before the server refuses. What decides is the server's complaint below.
        if (L) {
            // TLS 1.3: the server's refusal comes with the first read.
            EXPECT_LE(L.Read(1).size(), 0u);
        }
        EXPECT_TRUE(LServer.WaitForOutput("peer did not return a certificate")) << LServer.Output();
    }
    TServer LServer(ServeAskingForCertificates());
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TConnection LConnection(LServer.Port());
    TOptions O;
    int LCalls = 0;
    // Counting is all it does: it picks no certificate. That a callback is set is enough to let
    // the engine search the personal store. It runs while the session opens, so the counter is
    // declared before the session.
    O.CallBack = [&](TSSLInfo*, void*) { ++LCalls; };
    TSession L(LConnection, O);
    ASSERT_TRUE(L) << SChannelLastErrorText() << LServer.Output();
    EXPECT_EQ(LCalls, 2) << "before credentials are chosen, and when the server asks";
    EXPECT_EQ(L.Write("x\n"), 2);
    EXPECT_TRUE(LServer.WaitForOutput("qzv Test Client")) << LServer.Output();
}

TEST_F(SChannelEngineTest, ACertificateForOtherIssuersIsNotOffered) {
    FStores.Add("CurrentUser/MY", PKI().Client().Chain, "client.pem");
    FStores.Add("CurrentUser/MY", PKI().Client().Key, "client.key");
    // The server accepts certificates of another authority only.
    TServer LServer(ServeLeaf(PKI().Localhost(), {"-verify", "3", "-CAfile", PKI().Untrusted().Cert}));
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TConnection LConnection(LServer.Port());
    TOptions O;
    // Set so that the personal store is searched at all. Without it the certificate would stay
    // unused for another reason and the test would show nothing about issuers.
    O.CallBack = [](TSSLInfo*, void*) {};
    TSession L(LConnection, O);
    ASSERT_TRUE(L) << SChannelLastErrorText();
    EXPECT_EQ(L.Write("x\n"), 2);
    EXPECT_TRUE(LServer.WaitForOutput("x"));
    // The search ran and turned the stored certificate down, since its issuer is not among those
    // the server named. The session still works, because this server asks without insisting.
    EXPECT_EQ(L.S->ClientCertificate, nullptr);
    EXPECT_EQ(LServer.Output().find("qzv Test Client"), std::string::npos);
}

//--- The record layer -------------------------------------------------------------------------------

// A session through a relay that the test controls, to the server's
// standard-input lines.
struct TRelayed {
    // The order of the members is the order of construction: the relay needs the server's port,
    // the connection the relay's, and the session the connection. Destruction runs backwards, so
    // the session closes while its peers are still up.
    TServer Server;
    TRecordRelay Relay;
    TConnection Connection;
    TOptions Options;
    TSession Session;

    // The mode is given here and not set later, so that it also covers the handshake, which runs
    // inside this constructor.
    explicit TRelayed(std::vector<std::string> AServerArgs = ServeLeaf(PKI().Localhost()),
                      TRecordRelay::TMode AMode = TRecordRelay::rmPass)
        : Server(AServerArgs), Relay(Server.Port(), AMode), Connection(Relay.Port()), Session(Connection, Options) {}
};

// A line each way in plain relaying: what the handshake left on the way
// (the server's session tickets, the client's last records) has passed.
void Sync(TRelayed& R) {
    // The server's line goes first: TLS keeps its order, so reading it means that the tickets
    // before it were taken in. The client's line then does the same for the other direction. An
    // ASSERT in this helper ends just the helper, and the calling test goes on.
    R.Server.WriteLine("sync");
    ASSERT_EQ(R.Session.Read(5), "sync\n");
    ASSERT_EQ(R.Session.Write("sync\n"), 5);
    ASSERT_TRUE(R.Server.WaitForOutput("sync"));
}

TEST_F(SChannelEngineTest, AWriteOf40000BytesGoesOutAsThreeRecords) {
    TRelayed R;
    ASSERT_TRUE(R.Session) << SChannelLastErrorText();
    Sync(R);
    // Counted after Sync, so that late records of the handshake cannot be taken for records of
    // this write.
    const size_t LBefore = R.Relay.ClientRecords().size();
    String LText(40000, 'a');
    LText.back() = '\n';
    EXPECT_EQ(R.Session.Write(LText), 40000);
    ASSERT_TRUE(R.Relay.WaitClientPayload(40000));
    const std::vector<size_t> LRecords = R.Relay.ClientRecords();
    // A TLS record holds at most 16384 bytes of plaintext, so 40000 splits into 16384, 16384 and
    // 7232. The sizes compared below leave out the 5-byte record header; the 17 is one byte of
    // content type and 16 of tag.
    ASSERT_EQ(LRecords.size(), LBefore + 3);
    // TLS 1.3 with AES-GCM: the content type and the tag on top.
    EXPECT_EQ(LRecords[LBefore], 16384u + 17);
    EXPECT_EQ(LRecords[LBefore + 1], 16384u + 17);
    EXPECT_EQ(LRecords[LBefore + 2], 7232u + 17);
}

// The server's next line as the records that carry it, held by the relay.
size_t HoldLine(TRelayed& R, const std::string& ALine) {
    // The relay must be in rmHold, or nothing collects and the wait fails. Measuring from what is
    // already held lets calls follow one another. Waiting for the record before returning also
    // keeps the server from joining two lines into one. For "first" the size is 5 + 5 + 1 + 1 + 16
    // = 28.
    const size_t LBefore = R.Relay.Held();
    R.Server.WriteLine(ALine);
    // One record: header, the line and its line end, content type, tag.
    const size_t LRecord = 5 + ALine.size() + 1 + 1 + 16;
    EXPECT_TRUE(R.Relay.WaitHeld(LBefore + LRecord));
    return LRecord;
}

TEST_F(SChannelEngineTest, TwoRecordsInOneReceiveAreBothDecrypted) {
    TRelayed R;
    ASSERT_TRUE(R.Session) << SChannelLastErrorText();
    Sync(R);
    R.Relay.SetMode(TRecordRelay::rmHold);
    const size_t LHeld = HoldLine(R, "first") + HoldLine(R, "second");
    R.Relay.Release();
    // Waits until 28 + 29 = 57 bytes are in the socket, so that one receive can take both records.
    // Reading earlier might find the first record alone and miss the case.
    ASSERT_TRUE(WaitUntil([&] { return R.Connection.Unread() == int32_t(LHeld); }));
    EXPECT_EQ(R.Session.Read(6), "first\n");
    // The second came with the first: no socket wait for it.
    EXPECT_EQ(R.Connection.Unread(), 0);
    // The ciphertext of the second record now sits in the session's own buffer. It has to be
    // decrypted from there: waiting on the empty socket would stall although the data has arrived.
    EXPECT_GT(R.Session.S->RecvCount, 0);
    EXPECT_EQ(ReadDecrypted(R.Session.S, 0), 7);
    EXPECT_EQ(R.Session.Read(7), "second\n");
}

TEST_F(SChannelEngineTest, ARecordSplitAtEveryOffsetIsDecryptedAfterItsLastPart) {
    TRelayed R;
    ASSERT_TRUE(R.Session) << SChannelLastErrorText();
    Sync(R);
    R.Relay.SetMode(TRecordRelay::rmHold);
    const std::string LLine = "split-me";
    const size_t LRecord = 5 + LLine.size() + 1 + 17;
    // The record has 5 + 8 + 1 + 17 = 31 bytes, so the cuts run from 1 to 30: inside the header,
    // right behind it at 5, inside the text and inside the tag. A cut at 31 would be no split.
    for (size_t LOffset = 1; LOffset < LRecord; ++LOffset) {
        ASSERT_EQ(HoldLine(R, LLine), LRecord);
        R.Relay.Release(LOffset);
        // The read blocks until the second part comes, so it needs its own thread. If the wait
        // below fails, the future's destructor still waits for that thread, and the socket's
        // receive timeout bounds this.
        auto LRead = std::async(std::launch::async, [&] { return R.Session.Read(LLine.size() + 1); });
        // The first part has been taken in before the rest goes.
        ASSERT_TRUE(WaitUntil([&] { return R.Connection.Unread() == 0 && LRead.wait_for(std::chrono::milliseconds(1)) ==
                                                                               std::future_status::timeout; }))
            << "offset " << LOffset;
        R.Relay.Release();
        EXPECT_EQ(LRead.get(), LLine + "\n") << "offset " << LOffset;
    }
}

TEST_F(SChannelEngineTest, AHandshakeAndDataByteByByte) {
    // The two versions differ in their handshake messages and record layout, so both are put
    // through the smallest pieces. Even a record header then arrives in five parts, and the engine
    // must keep asking for more.
    for (const char* LVersion : {"-tls1_2", "-tls1_3"}) {
        TRelayed R(ServeLeaf(PKI().Localhost(), {LVersion}), TRecordRelay::rmByteByByte);
        ASSERT_TRUE(R.Session) << SChannelLastErrorText();
        R.Server.WriteLine("byte by byte");
        EXPECT_EQ(R.Session.Read(13), "byte by byte\n");
        EXPECT_EQ(R.Session.Write("back\n"), 5);
        EXPECT_TRUE(R.Server.WaitForOutput("back"));
    }
}

TEST_F(SChannelEngineTest, IsReadableWaitsOnAQuietConnectionAndAnswersAtOnceForPlaintextLeft) {
    TRelayed R;
    ASSERT_TRUE(R.Session) << SChannelLastErrorText();
    // The session tickets arrive (and carry no data) within the wait.
    const auto LStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(IsReadable(R.Session.S, 100));
    const auto LWaited = std::chrono::steady_clock::now() - LStart;
    // The lower limit is 5 ms short of the timeout to allow for coarse timers. The upper one is
    // wide, because it should catch a hang and not a slow machine.
    EXPECT_GE(LWaited, std::chrono::milliseconds(95));
    EXPECT_LT(LWaited, std::chrono::seconds(10));
    R.Server.WriteLine("left over");
    uint8_t LByte;
    // The record is decrypted as a whole, so one byte read leaves nine of "left over\n" in the
    // session and none in the socket. A check of the socket alone would wait 100 ms and answer no.
    ASSERT_EQ(ReadPlain(R.Session.S, &LByte, 1), 1);
    const auto LAgain = std::chrono::steady_clock::now();
    EXPECT_TRUE(IsReadable(R.Session.S, 100));
    EXPECT_LT(std::chrono::steady_clock::now() - LAgain, std::chrono::milliseconds(95));
    EXPECT_EQ(R.Session.Read(9), "eft over\n");
}

TEST_F(SChannelEngineTest, CloseNotifyEndsTheDataInOrder) {
    test::TCloseNotifyServer LServer("last line\n");
    ASSERT_NE(LServer.Port(), 0) << "python3's TLS server did not start";
    TConnection LConnection(LServer.Port());
    TOptions O;
    TSession L(LConnection, O);
    ASSERT_TRUE(L) << SChannelLastErrorText();
    // Takes exactly the ten bytes of the line, so the end has not been reported yet. The next read
    // must return 0 for it, and not the -1 of a failure, so that a caller can tell complete data
    // from data cut short.
    EXPECT_EQ(L.Read(10), "last line\n");
    uint8_t LByte;
    EXPECT_EQ(ReadPlain(L.S, &LByte, 1), 0);
    EXPECT_EQ(SChannelLastErrorText(), "DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
    EXPECT_TRUE(L.S->PeerClosed);
    EXPECT_EQ(ReadPlain(L.S, &LByte, 1), 0) << "the end stays";
}

TEST_F(SChannelEngineTest, AKeyUpdateTheServerAsksForIsAnsweredWithTheNextWrite) {
    TRelayed R;
    ASSERT_TRUE(R.Session) << SChannelLastErrorText();
    Sync(R);
    // The update asks for ours; s_server drops what comes with a command.
    R.Relay.SetMode(TRecordRelay::rmHold);
    // In s_server a line starting with K sends a key update that requests one in return. It is
    // awaited as a record of its own, because the next line must not reach the server as part of
    // the same input.
    R.Server.WriteLine("K");
    // Header 5, the key update message 5 (a type byte, three of length, one of content), content
    // type 1 and tag 16: 27 bytes.
    ASSERT_TRUE(R.Relay.WaitHeld(5 + 5 + 1 + 16));
    // Switched to passing before the release, so that the line written next is not held back.
    R.Relay.SetMode(TRecordRelay::rmPass);
    R.Relay.Release();
    R.Server.WriteLine("after the update");
    // The key update carries no data, so the read has to handle it and go on to the following
    // record, which already uses the server's new keys.
    EXPECT_EQ(R.Session.Read(17), "after the update\n");
    const size_t LBefore = R.Relay.ClientRecords().size();
    // The result is 9, the caller's bytes alone. The extra record for the key update does not show
    // in it.
    EXPECT_EQ(R.Session.Write("answered\n"), 9);
    EXPECT_TRUE(R.Server.WaitForOutput("answered")) << R.Server.Output();
    // The key update went out first, in the same write.
    EXPECT_EQ(R.Relay.ClientRecords().size(), LBefore + 2);
}

TEST_F(SChannelEngineTest, ADamagedRecordIsADecryptFailure) {
    TRelayed R;
    ASSERT_TRUE(R.Session) << SChannelLastErrorText();
    Sync(R);
    R.Relay.SetMode(TRecordRelay::rmHold);
    HoldLine(R, "damaged");
    // Offset 8 is past the 5-byte header and inside the encrypted part. The length in the header
    // stays right, so the record is received whole and fails in its integrity check.
    R.Relay.Corrupt(5 + 3);
    R.Relay.Release();
    uint8_t LBuffer[64];
    EXPECT_EQ(ReadPlain(R.Session.S, LBuffer, sizeof(LBuffer)), -1);
    EXPECT_EQ(SChannelLastErrorText(), "DecryptMessage returns SEC_E_DECRYPT_FAILURE");
    // The failure is kept in the session: after a record that does not verify, the stream cannot
    // be continued.
    EXPECT_TRUE(R.Session.S->Failed);
}

TEST_F(SChannelEngineTest, ACloseFromAnotherThreadFailsAWaitingReadInsteadOfEndingItInOrder) {
    TRelayed R;
    ASSERT_TRUE(R.Session) << SChannelLastErrorText();
    Sync(R);
    uint8_t LByte;
    auto LRead = std::async(std::launch::async, [&] { return ReadPlain(R.Session.S, &LByte, 1); });
    // Still running after 50 ms, so the read is waiting in the socket when it is closed, which is
    // the case under test.
    EXPECT_EQ(LRead.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    win::closesocket(R.Connection.Socket());
    EXPECT_EQ(LRead.get(), -1);
    // A close on this side must not look like the peer's orderly end, or a caller would take data
    // cut short for complete.
    EXPECT_FALSE(R.Session.S->PeerClosed);
}

//--- Failures and the interface ------------------------------------------------------------------------

TEST_F(SChannelEngineTest, AFatalAlertLoadsTheInterfaceAfreshButNotUnderAnOpenSession) {
    TServer LGood(ServeLeaf(PKI().Localhost()));
    ASSERT_NE(LGood.Port(), 0) << LGood.Output();
    TConnection LFirst(LGood.Port());
    TOptions O;
    TSession LOpen(LFirst, O);
    ASSERT_TRUE(LOpen) << SChannelLastErrorText();
    // Taken while the first session is open, so it is the level that the failure below must not
    // change.
    const int32_t LUses = win::StandInUseCount("secur32.dll");

    // TLS 1.3 against a server of TLS 1.2 only: a protocol alert.
    TServer LOld(ServeLeaf(PKI().Localhost(), {"-tls1_2"}));
    TConnection LSecond(LOld.Port());
    TOptions O13;
    O13.Version = tls1_3;
    TSession LFailed(LSecond, O13);
    EXPECT_FALSE(LFailed);
    EXPECT_EQ(SChannelLastErrorCode(), win::SEC_E_ILLEGAL_MESSAGE) << SChannelLastErrorText();
    // Released, but the open session keeps its use.
    EXPECT_EQ(win::StandInUseCount("secur32.dll"), LUses);
    // The open session still calls through the function table, so a write that works shows that
    // the table was not unloaded under it.
    EXPECT_EQ(LOpen.Write("still\n"), 6);
    EXPECT_TRUE(LGood.WaitForOutput("still"));
    CloseSChannelSession(LOpen.S);
    // Closed by hand to check the count in between; cleared so that the destructor does not close
    // it again.
    LOpen.S = nullptr;
    // The use is given up only now, with the open session gone: the count was still LUses after
    // the alert and is one less here. The load that follows takes it again.
    EXPECT_EQ(win::StandInUseCount("secur32.dll"), LUses - 1);
    ASSERT_TRUE(LoadSChannelInterface());
    EXPECT_EQ(win::StandInUseCount("secur32.dll"), LUses);
}

TEST_F(SChannelEngineTest, LoaderFailuresNameWhatIsMissing) {
    // SetUp has loaded the interface, and hiding the module would not matter to one already
    // loaded.
    ReleaseSChannelInterface();
    {
        // The fake table lasts for its block, so the faults do not add up and the next block
        // starts from the real modules.
        win::TFakeModuleTable LModules;
        LModules.HideModule("secur32.dll");
        EXPECT_FALSE(LoadSChannelInterface());
        EXPECT_EQ(SChannelLastErrorText(), "InitSecurityInterface() not found");
        // Tried again: still missing.
        EXPECT_FALSE(LoadSChannelInterface());
    }
    {
        win::TFakeModuleTable LModules;
        LModules.HideExport("secur32.dll", "InitSecurityInterfaceW");
        EXPECT_FALSE(LoadSChannelInterface());
        // A library without the function gives the same text as no library at all.
        EXPECT_EQ(SChannelLastErrorText(), "InitSecurityInterface() not found");
    }
    {
        win::TFakeModuleTable LModules;
        // The function exists here and returns no table, which must be told apart from a missing
        // one. The lambda captures nothing, so it converts to the plain function pointer that an
        // export needs.
        static win::PSecurityFunctionTableW (*const KNoTable)() = [] { return win::PSecurityFunctionTableW(nullptr); };
        LModules.AddModule("secur32.dll", {{"InitSecurityInterfaceW", win::ExportOf(KNoTable)}});
        EXPECT_FALSE(LoadSChannelInterface());
        EXPECT_EQ(SChannelLastErrorText(), "InitSecurityInterface() returns nil");
    }
    // With the fakes gone the load must work, so earlier failures leave nothing behind that blocks
    // it. TearDown's counts also expect the interface to be loaded again.
    EXPECT_TRUE(LoadSChannelInterface()) << SChannelLastErrorText();
}

}  // namespace
}  // namespace qzv
