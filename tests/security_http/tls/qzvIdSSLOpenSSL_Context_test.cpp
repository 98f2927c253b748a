// TLS options and the library context built from them.
#include "security_http/tls/qzvIdSSLOpenSSL.h"

#include <gtest/gtest.h>

#include "support/TestPKI.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::TTestPKI;

// Checks how TLS options keep their method and version set in step, and how a context turns such
// settings into a library context or refuses them. The option tests work on plain values; the
// context tests fill a TIdSSLContext through its setters or CopyOptions and then call
// SetupContext, which loads the files and applies the limits. Nothing is read from disk before
// that call, so bad paths and mismatched keys surface there. The last test needs the library to be
// absent and changes the process-wide library folder for it.
const TTestPKI& PKI() { return TTestPKI::Get(); }

//--- Options ------------------------------------------------------------------------------------

TEST(IdSSLOptions, DefaultToTls12And13WithoutPeerVerification) {
    TIdSSLOptions L;
    EXPECT_EQ(L.Method(), sslvSSLv23);
    EXPECT_EQ(L.SSLVersions(), (TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3}));
    EXPECT_EQ(L.Mode, sslmUnassigned);
    EXPECT_TRUE(L.VerifyMode.Empty());
    EXPECT_EQ(L.VerifyDepth, 0);
}

// One row gives a set to assign, the byte it is stored as, and the method that follows from it.
// Each version has its own bit: TLS 1.2 is 32, and the pair of TLS 1.1 and 1.3 gives 16 + 64 = 80.
struct TVersionsCase {
    const char* Name;
    TIdSSLVersions Set;
    uint8_t Byte;
    TIdSSLVersion Method;
};

void PrintTo(const TVersionsCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class SSLVersionsTest : public ::testing::TestWithParam<TVersionsCase> {};

TEST_P(SSLVersionsTest, SettingTheSetPicksTheMethod) {
    TIdSSLOptions L;
    // sslvSSLv23 means "negotiate" and does not stay in the set. Alone it expands to 125, every
    // real version; next to TLS 1.2 it is dropped, leaving 32, but the method remains the
    // negotiating one.
    L.SetSSLVersions(GetParam().Set);
    EXPECT_EQ(SSLVersionsToByte(L.SSLVersions()), GetParam().Byte);
    EXPECT_EQ(L.Method(), GetParam().Method);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, SSLVersionsTest,
    ::testing::Values(TVersionsCase{"OneVersion", {sslvTLSv1_2}, 32, sslvTLSv1_2},
                      TVersionsCase{"OnlyNegotiate", {sslvSSLv23}, 125, sslvSSLv23},
                      TVersionsCase{"NegotiateAndOne", {sslvSSLv23, sslvTLSv1_2}, 32, sslvSSLv23},
                      TVersionsCase{"Two", {sslvTLSv1_1, sslvTLSv1_3}, 80, sslvSSLv23},
                      TVersionsCase{"Empty", {}, 0, sslvSSLv23}),
    [](const ::testing::TestParamInfo<TVersionsCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST(IdSSLOptions, SettingTheMethodSetsItsVersions) {
    TIdSSLOptions L;
    L.SetMethod(sslvSSLv23);
    EXPECT_EQ(SSLVersionsToByte(L.SSLVersions()), KAllSSLVersions);
    // The other direction: choosing a method replaces the whole set, so the versions from the call
    // before are gone.
    L.SetMethod(sslvTLSv1_1);
    EXPECT_EQ(L.SSLVersions(), TIdSSLVersions{sslvTLSv1_1});
}

TEST(IdSSLOptions, AssignCopiesEverythingAndTheVersionSetWins) {
    TIdSSLOptions LSource;
    LSource.RootCertFile = "root";
    LSource.CertFile = "cert";
    LSource.KeyFile = "key";
    LSource.DHParamsFile = "dh";
    LSource.SetSSLVersions({sslvSSLv23, sslvTLSv1_2});  // method sslvSSLv23, set [TLS 1.2]
    LSource.Mode = sslmClient;
    LSource.VerifyMode = {sslvrfPeer, sslvrfClientOnce};
    LSource.VerifyDepth = 4;
    LSource.VerifyDirs = "dirs";
    LSource.CipherList = "HIGH";
    TIdSSLOptions_Internal LTarget;
    LTarget.Assign(LSource);
    EXPECT_EQ(LTarget.RootCertFile, "root");
    EXPECT_EQ(LTarget.CertFile, "cert");
    EXPECT_EQ(LTarget.KeyFile, "key");
    EXPECT_EQ(LTarget.DHParamsFile, "dh");
    // The method and the set influence each other, so the order of copying shows. Taking over the
    // method would widen the set to 125; the source's set has to be applied last to bring it back
    // to 32, and that in turn changes the method.
    EXPECT_EQ(LTarget.SSLVersions(), TIdSSLVersions{sslvTLSv1_2}) << "not the method's 125";
    EXPECT_EQ(LTarget.Method(), sslvTLSv1_2) << "the set of one version names it";
    EXPECT_EQ(LTarget.Mode, sslmClient);
    EXPECT_EQ(LTarget.VerifyMode, (TIdSSLVerifyModeSet{sslvrfPeer, sslvrfClientOnce}));
    EXPECT_EQ(LTarget.VerifyDepth, 4);
    EXPECT_EQ(LTarget.VerifyDirs, "dirs");
    EXPECT_EQ(LTarget.CipherList, "HIGH");
    TStringList LOther;
    // Assigning to an unrelated class has no conversion and must raise instead of copying nothing.
    EXPECT_THROW(LOther.Assign(LSource), EConvertError);
}

TEST(IdSSLOptions, VerifyModesMapToTheLibrarysFlags) {
    EXPECT_EQ(VerifyModeFlags({}), 0);
    // The library's flags are single bits: peer 1 and fail without a certificate 2 make 3, client
    // once 4 and post-handshake 8 make 12.
    EXPECT_EQ(VerifyModeFlags({sslvrfPeer, sslvrfFailIfNoPeerCert}), 3);
    EXPECT_EQ(VerifyModeFlags({sslvrfClientOnce, sslvrfVerifyPostHandshake}), 12);
}

//--- Context ------------------------------------------------------------------------------------------

class ContextTest : public test::TlsLibraryTest {};

// A certificate with its matching key, not yet set up. Each failing case below changes one setting
// of it, so the error can be put down to that change.
TOwned<TIdSSLContext> ServerContext() {
    TOwned<TIdSSLContext> L(new TIdSSLContext());
    L->SetCertFile(PKI().Localhost().Chain);
    L->SetKeyFile(PKI().Localhost().Key);
    return L;
}

TEST_F(ContextTest, ChoosingAMethodNeedsAMode) {
    TIdSSLContext L;
    EXPECT_EQ(L.Mode(), sslmUnassigned);
    try {
        // The method depends on whether the context is a client or a server, so it cannot be
        // chosen before the mode is known. SetupContext fills in the mode from its argument, which
        // is why the same object works afterwards.
        L.SelectMethod();
        ADD_FAILURE();
    } catch (const EIdOSSLModeNotSet& E) {
        EXPECT_EQ(String(E.Message()), "Mode has not been set.");
    }
    L.SetupContext(false);
    EXPECT_EQ(L.Mode(), sslmClient) << "set up as a client";
    EXPECT_NE(L.Context(), nullptr);
}

TEST_F(ContextTest, SeveralVersionsNegotiateBetweenTheSetsBounds) {
    // Bounds are wire versions, 0x0301 for TLS 1.0 up to 0x0304 for TLS 1.3. In these rows the
    // minimum is the highest version asked for up to TLS 1.2, and the maximum stays at TLS 1.3:
    // TLS 1.0 with 1.1 gives 0x0302 to 0x0304.
    struct TCase {
        TIdSSLVersions Set;
        long Min;
        long Max;
    } const KCases[] = {
        {{sslvTLSv1_2, sslvTLSv1_3}, 0x0303, 0x0304},
        {{sslvTLSv1, sslvTLSv1_2}, 0x0303, 0x0304},
        {{sslvTLSv1, sslvTLSv1_1}, 0x0302, 0x0304},
        {{sslvSSLv3, sslvTLSv1}, 0x0301, 0x0304},
    };
    for (const TCase& C : KCases) {
        TIdSSLContext L;
        TIdSSLOptions LOptions;
        LOptions.SetSSLVersions(C.Set);
        L.CopyOptions(LOptions);
        L.SetupContext(false);
        EXPECT_EQ(L.Method(), sslvSSLv23);
        // SSL_CTX_get_min_proto_version and _max_
        EXPECT_EQ(TlsFn<tfSSL_CTX_ctrl>()(L.Context(), 130, 0, nullptr), C.Min) << SSLVersionsToByte(C.Set);
        EXPECT_EQ(TlsFn<tfSSL_CTX_ctrl>()(L.Context(), 131, 0, nullptr), C.Max) << SSLVersionsToByte(C.Set);
        // SSL_CTX_get_options: SSL 3.0 stays off even when asked for.
        const uint64_t LOptionsSet = TlsFn<tfSSL_CTX_set_options>()(L.Context(), 0);
        // Setting no bits leaves the options unchanged and returns the current mask. The bit is
        // looked at only where the library offers SSL 3.0.
        if (LibraryOffersSSLv3()) {
            EXPECT_NE(LOptionsSet & 0x02000000, 0u);
        }
    }
}

TEST_F(ContextTest, SslTwoAndThreeAreNeverChosen) {
    for (TIdSSLVersion LVersion : {sslvSSLv2, sslvSSLv3}) {
        TIdSSLContext L;
        L.SetMethod(LVersion);
        L.SetSSLVersions({LVersion});
        L.SetMode(sslmClient);
        // SelectMethod still succeeds for these versions, but moves the context's method to TLS
        // 1.2.
        EXPECT_NE(L.SelectMethod(), nullptr);
        EXPECT_EQ(L.Method(), sslvTLSv1_2);
    }
}

TEST_F(ContextTest, FilesThatDoNotLoadStopTheSetupWithTheLibrarysReason) {
    {
        TIdSSLContext L;
        L.SetRootCertFile(PKI().File("missing.pem"));
        try {
            L.SetupContext(false);
            ADD_FAILURE();
        } catch (const EIdOSSLLoadingRootCertError& E) {
            // The handler's text, a line break and then the library's reason: the beginning is
            // fixed, and the error code must be present as well.
            EXPECT_EQ(String(E.Message()).rfind(String(RSOSSLLoadingRootCertError) + "\r\n", 0), 0u) << E.Message();
            EXPECT_NE(E.ErrorCode(), 0);
        }
    }
    {
        auto L = ServerContext();
        // The file exists and can be read, but holds a key where a certificate is expected.
        L->SetCertFile(PKI().Localhost().Key);
        EXPECT_THROW(L->SetupContext(true), EIdOSSLLoadingCertError);
    }
    {
        auto L = ServerContext();
        // This key loads without trouble; it fails because it does not belong to the certificate
        // loaded before it.
        L->SetKeyFile(PKI().Other().Key);
        EXPECT_THROW(L->SetupContext(true), EIdOSSLLoadingKeyError) << "a key of another certificate";
    }
    {
        auto L = ServerContext();
        L->SetDHParamsFile(PKI().Root());
        EXPECT_THROW(L->SetupContext(true), EIdOSSLLoadingDHParamsError);
    }
    {
        auto L = ServerContext();
        L->SetCipherList("NO-SUCH-CIPHER");
        try {
            L->SetupContext(true);
            ADD_FAILURE();
        } catch (const EIdOSSLSettingCipherError& E) {
            EXPECT_EQ(String(E.Message()), "SetCipher failed.");
        }
    }
    // The same kinds of setting with usable values must pass, which shows that the failures above
    // come from the values and not from the settings being present.
    auto L = ServerContext();
    L->SetDHParamsFile(PKI().DHParams());
    L->SetRootCertFile(PKI().Root());
    L->SetCipherList("HIGH:!aNULL");
    EXPECT_NO_THROW(L->SetupContext(true));
}

TEST_F(ContextTest, TheClientsAlpnListGoesInWireForm) {
    TIdSSLContext L;
    L.ALPNProtocols()->Add("h2");
    // In wire form one byte in front of each name holds its length, so 255 is the longest possible
    // and 256 must be refused, not cut short.
    L.ALPNProtocols()->Add(String(256, 'x'));
    EXPECT_THROW(L.SetupContext(false), Exception) << "a name longer than a length byte can say";
    L.ALPNProtocols()->Delete(1);
    // A failed setup does not spoil the context: once the long name is removed, the same object
    // can be set up.
    EXPECT_NO_THROW(L.SetupContext(false));
}

TEST_F(ContextTest, AClonesCopiesTheConnectionSettingsButIsNotSetUp) {
    TIdSSLContext L;
    L.SetStatusInfoOn(true);
    L.SetVerifyOn(true);
    L.SetMethod(sslvTLSv1_2);
    L.SetSSLVersions({sslvTLSv1_2});
    L.SetMode(sslmClient);
    // These names need not exist as files, because neither the context nor its clone is set up
    // here.
    L.SetRootCertFile("r");
    L.SetCertFile("c");
    L.SetKeyFile("k");
    L.SetVerifyMode({sslvrfPeer});
    L.SetVerifyDepth(3);
    L.SetDHParamsFile("d");
    L.SetVerifyDirs("v");
    L.SetCipherList("HIGH");
    L.ALPNProtocols()->Add("h2");
    // Clone returns a new object that the caller has to free.
    TOwned<TIdSSLContext> C(L.Clone());
    EXPECT_TRUE(C->StatusInfoOn());
    EXPECT_TRUE(C->VerifyOn());
    EXPECT_EQ(C->Method(), sslvTLSv1_2);
    EXPECT_EQ(C->SSLVersions(), TIdSSLVersions{sslvTLSv1_2});
    EXPECT_EQ(C->Mode(), sslmClient);
    EXPECT_EQ(C->RootCertFile(), "r");
    EXPECT_EQ(C->CertFile(), "c");
    EXPECT_EQ(C->KeyFile(), "k");
    EXPECT_EQ(C->VerifyMode(), TIdSSLVerifyModeSet{sslvrfPeer});
    EXPECT_EQ(C->VerifyDepth(), 3);
    // From here on come the settings a clone does not take over: DH parameters, verify
    // directories, cipher list and ALPN names. Whoever needs them on a clone has to set them
    // again.
    EXPECT_EQ(C->DHParamsFile(), "");
    EXPECT_EQ(C->VerifyDirs(), "");
    EXPECT_EQ(C->CipherList(), "");
    EXPECT_FALSE(C->HasALPNProtocols());
    // The library context is not shared either; the clone has none until its own SetupContext.
    EXPECT_EQ(C->Context(), nullptr);
}

TEST(IdSSLContextUnloaded, AContextCannotBeMadeWithoutTheLibrary) {
    UnloadTlsLibrary();
    StoreTlsLibraryFolder("/nonexistent/qzv");
    try {
        // The constructor itself needs the library, so it raises before any setting can be made.
        TIdSSLContext L;
        ADD_FAILURE();
    } catch (const EIdOSSLCouldNotLoadSSLLibrary& E) {
        const String LMessage = E.Message();
        // Only the beginning is compared, as the list of functions that follows is long. The
        // version is empty because no library was found to ask.
        EXPECT_EQ(LMessage.rfind("Could not load SSL library.\r\n***PATH*** /nonexistent/qzv/\r\n***VERSION*** \r\n"
                                 "***METHODS*** ",
                                 0),
                  0u)
            << LMessage;
    }
    // The folder outlives the test; left as it was, later loads in this process would search the
    // missing folder.
    StoreTlsLibraryFolder("");
}

}  // namespace
}  // namespace qzv
