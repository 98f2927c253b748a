// One table of server certificates from the tests' authority, each served
// by "openssl s_server" and met by both client handlers with verification
// on: the OpenSSL handler and the SChannel-shaped one. A certificate one of
// them takes and the other refuses shows in the same row. The OpenSSL
// handler names its reason through the verification event, the SChannel
// handler through the certificate status of its error.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "platform/win/Crypt32.h"
#include "platform/win/Sspi.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "security_http/tls/qzvSSL_SChannel.h"
#include "security_http/tls/qzvSSL_SChannel_Net.h"
#include "support/CertificateStores.h"
#include "support/OpenSSLPeers.h"
#include "support/TestPKI.h"
#include "support/TlsClient.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::TTestLeaf;
using test::TTestLeafSpec;
using test::TTestPKI;

const TTestPKI& PKI() { return TTestPKI::Get(); }

// What a TLS server's certificate carries unless a row says otherwise.
const char* const KServerExtensions =
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical, digitalSignature, keyEncipherment\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:localhost\n";

TTestLeaf Server(const std::string& AName, const std::string& AKey, const std::string& ADigest,
                 const std::string& AIssuer, const std::string& AExtensions = KServerExtensions) {
    TTestLeafSpec LSpec;
    LSpec.Name = AName;
    LSpec.Extensions = AExtensions;
    LSpec.Key = AKey;
    LSpec.Digest = ADigest;
    LSpec.Issuer = AIssuer;
    return PKI().Issue(LSpec);
}

// An authority under the root with RSA keys (ECDSA has no MD5 form), and
// one whose extended key usage allows client authentication only.
std::string Authority(const std::string& AName, const std::string& AKey, const std::string& AMore = "") {
    TTestLeafSpec LSpec;
    LSpec.Name = AName;
    LSpec.Subject = "/CN=qzv Test " + AName;
    LSpec.Extensions = "basicConstraints = critical, CA:TRUE, pathlen:0\nkeyUsage = critical, keyCertSign, cRLSign\n" +
                       AMore;
    LSpec.Key = AKey;
    LSpec.Issuer = "root";
    PKI().Issue(LSpec);
    return AName;
}

std::string RSAAuthority() { return Authority("rsa-ca", "RSA:2048"); }

struct TPolicyRow {
    const char* Name;
    TTestLeaf (*Leaf)();
    const char* Host;        // the name the certificate is checked for
    win::DWORD Status;       // SChannel handler: 0 to connect, else the status
    int32_t OpenSSLError;    // OpenSSL handler: 0 to connect, else X509_V_ERR_...
};

void PrintTo(const TPolicyRow& ARow, std::ostream* AOut) { *AOut << ARow.Name; }

// X509_V_ERR_... as the library numbers them.
constexpr int32_t KSelfSigned = 18;
constexpr int32_t KExpired = 10;
constexpr int32_t KInvalidPurpose = 26;
constexpr int32_t KHostMismatch = 62;
constexpr int32_t KKeyTooSmall = 66;
constexpr int32_t KDigestTooWeak = 68;

class CertificatePolicyTest : public test::TlsLibraryTest, public ::testing::WithParamInterface<TPolicyRow> {
protected:
    void SetUp() override {
        test::TlsLibraryTest::SetUp();
        ASSERT_TRUE(LoadSChannelInterface()) << SChannelLastErrorText();
        FHandles = win::SspiOpenHandleCount();
    }
    void TearDown() override {
        EXPECT_EQ(win::SspiOpenHandleCount(), FHandles) << "credential or context handles left";
        test::TlsLibraryTest::TearDown();
    }

    // The test root trusted, nothing else.
    test::TCertificateStores FStores;
    int32_t FHandles = 0;
};

// The server is dialled by address; the row's name is the one checked (and
// sent), as for a proxied or pinned destination.
TEST_P(CertificatePolicyTest, BothHandlersDecideAlike) {
    const TPolicyRow& R = GetParam();
    const TTestLeaf LLeaf = R.Leaf();
    // The server itself must be able to serve weak keys and digests.
    test::TOpenSSLServer LServer(
        {"-cert", LLeaf.Cert, "-key", LLeaf.Key, "-cert_chain", LLeaf.Chain, "-cipher", "DEFAULT:@SECLEVEL=0", "-www"});
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    const String LURI = "https://" + String(R.Host) + "/";

    {
        SCOPED_TRACE("OpenSSL handler");
        test::TTestTlsClient C("127.0.0.1", LServer.Port());
        C.Handler->SetURIToCheck(LURI);
        std::vector<int32_t> LErrors;
        C.Handler->OnVerifyPeer = [&](TIdX509*, bool AOk, int32_t, int32_t AError) {
            if (!AOk) LErrors.push_back(AError);
            return AOk;
        };
        if (R.OpenSSLError == 0) {
            C.Client->Connect();
            EXPECT_TRUE(LErrors.empty());
        } else {
            EXPECT_THROW(C.Client->Connect(), EIdOSSLUnderlyingCryptoError);
            ASSERT_FALSE(LErrors.empty());
            EXPECT_EQ(LErrors.front(), R.OpenSSLError);
        }
    }
    {
        SCOPED_TRACE("SChannel handler");
        TOwned<TIdTCPClient> LClient(new TIdTCPClient());
        auto* LHandler = new TqzvIdSSLIOHandlerSocketSChannel(LClient.get());
        LHandler->SetPassThrough(false);
        LHandler->SetURIToCheck(LURI);
        LClient->SetIOHandler(LHandler);
        LClient->SetHost("127.0.0.1");
        LClient->SetPort(LServer.Port());
        LClient->SetReadTimeout(10000);
        if (R.Status == 0) {
            LClient->Connect();
            EXPECT_TRUE(LHandler->Connected());
        } else {
            try {
                LClient->Connect();
                ADD_FAILURE() << "connected";
            } catch (const SChannelError& E) {
                EXPECT_EQ(E.CertStatus, R.Status) << E.Message();
            }
        }
    }
}

const TPolicyRow KRows[] = {
    {"ECDSAChain", [] { return PKI().Localhost(); }, "localhost", 0, 0},
    {"RSA2048",
     [] { return Server("rsa-2048", "RSA:2048", "sha256", RSAAuthority()); }, "localhost", 0, 0},
    {"Wildcard",
     [] {
         return Server("wildcard", "EC", "sha256", "intermediate",
                       "keyUsage = critical, digitalSignature\nextendedKeyUsage = serverAuth\n"
                       "subjectAltName = DNS:*.example.test\n");
     },
     "foo.example.test", 0, 0},
    {"PartialWildcard",
     [] {
         return Server("partial-wildcard", "EC", "sha256", "intermediate",
                       "keyUsage = critical, digitalSignature\nextendedKeyUsage = serverAuth\n"
                       "subjectAltName = DNS:f*.example.test\n");
     },
     "foo.example.test", win::CERT_E_CN_NO_MATCH, KHostMismatch},
    {"RSA768", [] { return Server("rsa-768", "RSA:768", "sha256", "intermediate"); }, "localhost",
     win::TRUST_E_CERT_SIGNATURE, KKeyTooSmall},
    {"RSA1024", [] { return Server("rsa-1024", "RSA:1024", "sha256", "intermediate"); }, "localhost",
     win::TRUST_E_CERT_SIGNATURE, KKeyTooSmall},
    {"SignedWithSHA1", [] { return Server("sha1-signed", "RSA:2048", "sha1", RSAAuthority()); }, "localhost",
     win::TRUST_E_CERT_SIGNATURE, KDigestTooWeak},
    {"SignedWithMD5", [] { return Server("md5-signed", "RSA:2048", "md5", RSAAuthority()); }, "localhost",
     win::TRUST_E_CERT_SIGNATURE, KDigestTooWeak},
    {"KeyCertSignOnly",
     [] {
         return Server("keycertsign-only", "EC", "sha256", "intermediate",
                       "basicConstraints = CA:FALSE\nkeyUsage = critical, keyCertSign\n"
                       "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:localhost\n");
     },
     "localhost", win::CERT_E_WRONG_USAGE, KInvalidPurpose},
    {"IntermediateForClientsOnly",
     [] {
         return Server("under-client-ca", "EC", "sha256",
                       Authority("client-only-ca", "EC", "extendedKeyUsage = clientAuth\n"));
     },
     "localhost", win::CERT_E_WRONG_USAGE, KInvalidPurpose},
    {"LeafForClients", [] { return PKI().Client(); }, "localhost", win::CERT_E_WRONG_USAGE, KInvalidPurpose},
    {"UntrustedRoot", [] { return PKI().Untrusted(); }, "localhost", win::CERT_E_UNTRUSTEDROOT, KSelfSigned},
    {"Expired", [] { return PKI().Expired(); }, "localhost", win::CERT_E_EXPIRED, KExpired},
    {"OtherName", [] { return PKI().Other(); }, "localhost", win::CERT_E_CN_NO_MATCH, KHostMismatch},
};

INSTANTIATE_TEST_SUITE_P(Certificates, CertificatePolicyTest, ::testing::ValuesIn(KRows),
                         [](const ::testing::TestParamInfo<TPolicyRow>& AInfo) { return std::string(AInfo.param.Name); });

}  // namespace
}  // namespace qzv
