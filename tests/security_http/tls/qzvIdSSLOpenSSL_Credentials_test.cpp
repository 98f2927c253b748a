// The readers of credential files and the certificate and cipher views,
// checked against the files the openssl command made and what it says
// about them.
#include "security_http/tls/qzvIdSSLOpenSSL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "platform/rtl/DateUtils.h"
#include "platform/win/Windows.h"
#include "support/ChildProcess.h"
#include "support/TestPKI.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

namespace fs = std::filesystem;
using test::TTestPKI;

// Loads credential files into a bare server context through the library's readers, then checks the
// return values, the error queue and what the certificate views report. Certificates go from a PEM
// file to a raw handle and into a view, which by default frees the handle. Tests that need altered
// input write to a scratch copy, so the shared PKI files stay as they were. The library's error
// queue is shared state: a provoked failure leaves entries in it, so the tests that look at the
// queue or end on a failure usually empty it before going on.
const TTestPKI& PKI() { return TTestPKI::Get(); }

// What "openssl x509 -noout <AOption>" prints about a certificate, after
// the "name=" part.
std::string OpenSSLSays(const std::string& AFile, const std::vector<std::string>& AOptions) {
    std::vector<std::string> LArgs = {"openssl", "x509", "-in", AFile, "-noout"};
    LArgs.insert(LArgs.end(), AOptions.begin(), AOptions.end());
    test::TSubprocessResult R = test::RunSubprocess(LArgs);
    // Keeps one line and cuts at the first '=': "notAfter=2081-06-12 20:35:10Z" gives "2081-06-12
    // 20:35:10Z". A line without '=', such as a bare subject hash, comes back whole.
    std::string L = R.Output.substr(0, R.Output.find('\n'));
    size_t LEquals = L.find('=');
    return LEquals == std::string::npos ? L : L.substr(LEquals + 1);
}

std::string Lower(std::string AText) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(AText.begin(), AText.end(), AText.begin(), [](unsigned char C) { return std::tolower(C); });
    return AText;
}

// The first certificate of a PEM file, owned by the caller.
PX509 ReadCertificate(const std::string& AFile) {
    // BIO_new_mem_buf reads from this string without copying it, so LText has to live until the
    // BIO is freed.
    std::string LText = test::ReadTextFile(AFile);
    PBIO LBio = TlsFn<tfBIO_new_mem_buf>()(LText.data(), static_cast<int>(LText.size()));
    PX509 LCert = ReadPEMX509(LBio, nullptr, nullptr, nullptr);
    TlsFn<tfBIO_free>()(LBio);
    return LCert;
}

// A server context with the callbacks of a set-up context but no files.
class TBareContext {
public:
    TBareContext() {
        // Server mode is chosen before the context is set up. No file names are set, so each test
        // does its own loading.
        FContext.SetMode(sslmServer);
        FContext.SetupContext(true);
    }
    PSSL_CTX Ctx() const { return FContext.Context(); }
    TIdSSLContext& Context() { return FContext; }
    int ChainLength() {
        // The stack stays the context's own and must not be freed here. It remains null when no
        // chain was loaded, which counts as 0; the certificate itself is not part of the count.
        PSTACK LChain = nullptr;
        // SSL_CTX_get0_chain_certs
        TlsFn<tfSSL_CTX_ctrl>()(Ctx(), 82, 0, &LChain);
        return LChain ? TlsFn<tfsk_num>()(LChain) : 0;
    }

private:
    TIdSSLContext FContext;
};

// The first queued error's text, and the queue emptied.
String TakeQueuedError() {
    // The text is taken before the queue is cleared. Clearing drops further entries of the same
    // failure, so the next check sees errors of its own call.
    String LText = TlsErrorText(TlsGetError());
    TlsFn<tfERR_clear_error>()();
    return LText;
}

// A copy of AFile under another name in a folder of its own.
class TCopy {
public:
    TCopy(const std::string& AFile, const std::string& AName) {
        // The counter goes up before use, so the first copy lands in "copy-1". A folder per copy
        // lets two copies share a file name; copy_file below would throw on an existing target.
        FFolder = fs::path(PKI().Folder()) / ("copy-" + std::to_string(++GCount));
        fs::create_directories(FFolder);
        FPath = (FFolder / AName).string();
        fs::copy_file(AFile, FPath);
    }
    // Removes the folder with whatever a test wrote into it, so tests may overwrite Path() freely.
    ~TCopy() { fs::remove_all(FFolder); }
    const std::string& Path() const { return FPath; }

private:
    static inline int GCount = 0;
    fs::path FFolder;
    std::string FPath;
};

class CredentialsTest : public test::TlsLibraryTest {};

//--- Root certificates ---------------------------------------------------------------------------

TEST_F(CredentialsTest, ARootFileAddsItsCertificatesAndRevocationListsToTheStore) {
    TBareContext C;
    // The store is borrowed from the context: it is not freed here and is valid as long as C is.
    PX509_STORE LStore = TlsFn<tfSSL_CTX_get_cert_store>()(C.Ctx());
    EXPECT_EQ(LoadVerifyLocations(LStore, PKI().RootWithCRL(), ""), 1);
    TCopy LEmpty(PKI().Root(), "empty.pem");
    // Emptying the copy makes a file that opens but holds neither certificate nor revocation list,
    // and that counts as a failure.
    test::WriteTextFile(LEmpty.Path(), "");
    EXPECT_EQ(LoadVerifyLocations(LStore, LEmpty.Path(), ""), 0);
    TlsFn<tfERR_clear_error>()();
    EXPECT_EQ(LoadVerifyLocations(LStore, "", ""), 0) << "nothing named";
    EXPECT_EQ(LoadVerifyLocations(LStore, "", PKI().Folder()), 1) << "a folder goes to the library";
}

TEST_F(CredentialsTest, AMissingFileIsALibraryErrorNotAnException) {
    TBareContext C;
    EXPECT_EQ(UseCertificateFile(C.Ctx(), PKI().File("nope.pem"), Id_SSL_FILETYPE_PEM), 0);
    EXPECT_NE(TakeQueuedError().find("system lib"), String::npos);
    EXPECT_EQ(UsePrivateKeyFile(C.Ctx(), PKI().File("nope.key"), Id_SSL_FILETYPE_PEM), 0);
    EXPECT_NE(TakeQueuedError(), "");
    // The root file exists and is readable, so this failure can come from nothing but the type: 7
    // is neither PEM nor ASN1.
    EXPECT_EQ(UseCertificateFile(C.Ctx(), PKI().Root(), 7), 0);
    EXPECT_NE(TakeQueuedError().find("bad ssl filetype"), String::npos);
}

//--- Own certificate, chain and key --------------------------------------------------------------------

TEST_F(CredentialsTest, AChainFileGivesTheCertificateAndTheRestAsItsChain) {
    {
        TBareContext C;
        // This file holds a single certificate, so nothing is left over for a chain.
        EXPECT_EQ(UseCertificateChainFile(C.Ctx(), PKI().Localhost().Cert), 1);
        EXPECT_EQ(C.ChainLength(), 0);
    }
    TCopy LThree(PKI().Localhost().Chain, "three.pem");
    // With the root appended the file holds three certificates: the first becomes the context's
    // own and the other two its chain, hence the length of 2 below.
    test::WriteTextFile(LThree.Path(), test::ReadTextFile(LThree.Path()) + test::ReadTextFile(PKI().Root()));
    TBareContext C;
    EXPECT_EQ(UseCertificateChainFile(C.Ctx(), LThree.Path()), 1);
    EXPECT_EQ(C.ChainLength(), 2);
    // The PEM reader reports the end of a file by queuing an error. Left there, it would be taken
    // for the failure of some later, unrelated call.
    EXPECT_EQ(TlsGetError(), 0u) << "the end of the file leaves nothing queued";
}

TEST_F(CredentialsTest, DerCertificatesAndPathsBeyondAsciiLoad) {
    TBareContext C;
    EXPECT_EQ(UseCertificateFile(C.Ctx(), PKI().LocalhostDER(), Id_SSL_FILETYPE_ASN1), 1);
    // The name has letters outside ASCII, so the path has to reach the file system undamaged. The
    // load goes into the same context as the DER one before it.
    TCopy LNamed(PKI().Localhost().Cert, "zertifikat-äöü.pem");
    EXPECT_EQ(UseCertificateFile(C.Ctx(), LNamed.Path(), Id_SSL_FILETYPE_PEM), 1);
}

TEST_F(CredentialsTest, AKeyThatIsNotTheCertificatesFailsTheKeyLoad) {
    TBareContext C;
    C.Context().SetCertFile(PKI().Localhost().Cert);
    C.Context().SetKeyFile(PKI().Other().Key);
    // The certificate goes in first, because the key is compared with the one already in the
    // context. An assertion, since the key checks mean nothing without it.
    ASSERT_TRUE(C.Context().LoadCert());
    EXPECT_FALSE(C.Context().LoadKey());
    // A context without a certificate has nothing to compare with, so the same key file loads.
    // That pins the failure above on the mismatch and not on the file.
    TBareContext LWithoutCertificate;
    EXPECT_EQ(UsePrivateKeyFile(LWithoutCertificate.Ctx(), PKI().Other().Key, Id_SSL_FILETYPE_PEM), 1)
        << "the file itself reads";
    TlsFn<tfERR_clear_error>()();
    // The failed attempt does not spoil the context: the right key loads without loading the
    // certificate again.
    C.Context().SetKeyFile(PKI().Localhost().Key);
    EXPECT_TRUE(C.Context().LoadKey());
}

// Answers the password callback.
class TPasswordOwner : public TObject, public IIdSSLOpenSSLCallbackHelper {
public:
    String Password;
    // The AIsWrite flag of each request, in the order they came.
    std::vector<bool> Asked;
    String GetPassword(bool AIsWrite) override {
        Asked.push_back(AIsWrite);
        return Password;
    }
    void StatusInfo(PSSL, int32_t, int32_t, const String&) override {}
    // Passes the library's own verdict through, so this helper never changes the outcome of a
    // verification.
    bool VerifyPeer(TIdX509*, bool AOk, int32_t, int32_t) override { return AOk; }
    TIdSSLIOHandlerSocketOpenSSL* HandlerObject() override { return nullptr; }
};

TEST_F(CredentialsTest, PKCS12FilesAreKnownByTheirExtensionInAnyCase) {
    TCopy LUpper(PKI().LocalhostPKCS12(), "localhost.PFX");
    TPasswordOwner LOwner;
    LOwner.Password = TTestPKI::KeyPassword();
    TIdSSLContext L;
    // The context gets the password through its parent, so this comes before SetupContext.
    L.SetParent(&LOwner);
    L.SetCertFile(LUpper.Path());
    L.SetKeyFile(LUpper.Path());
    EXPECT_NO_THROW(L.SetupContext(true));
    // Certificate and key name the same file, yet it is read separately for each, which gives two
    // requests.
    EXPECT_EQ(LOwner.Asked, (std::vector<bool>{false, false})) << "asked as reads, once per file";

    LOwner.Password = "wrong";
    try {
        // Sets the same context up again with the changed password. The certificate is loaded
        // before the key, so the error is the certificate one.
        L.SetupContext(true);
        ADD_FAILURE();
    } catch (const EIdOSSLLoadingCertError& E) {
        EXPECT_NE(String(E.Message()).find("PKCS12"), String::npos) << E.Message();
    }
}

TEST_F(CredentialsTest, APasswordLongerThanTheBufferIsCutAndTheBufferEndsWithZero) {
    TPasswordOwner LOwner;
    LOwner.Password = "0123456789";
    TIdSSLContext L;
    L.SetParent(&LOwner);
    char LBuffer[6];
    // Filled with 'x' so that a zero found later must have been written by the callback.
    std::memset(LBuffer, 'x', sizeof(LBuffer));
    // Six bytes hold five characters and the ending zero, so "0123456789" becomes "01234" and the
    // result is 5, without the zero. The third argument, 1, reaches the owner as true.
    EXPECT_EQ(PasswordCallback(LBuffer, 6, 1, &L), 5);
    EXPECT_EQ(std::string(LBuffer), "01234");
    EXPECT_EQ(LOwner.Asked, std::vector<bool>{true});
    EXPECT_EQ(PasswordCallback(LBuffer, 6, 0, nullptr), 0) << "no owner: no password";
    // The buffer still held "01234" from the first call, so a zero here shows that the call
    // without an owner ended it too.
    EXPECT_EQ(LBuffer[0], 0);
}

TEST_F(CredentialsTest, DHParametersLoadFromPEM) {
    TBareContext C;
    EXPECT_EQ(UseDHParamsFile(C.Ctx(), PKI().DHParams(), Id_SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(UseDHParamsFile(C.Ctx(), PKI().DHParams(), Id_SSL_FILETYPE_ASN1), 0);
    TlsFn<tfERR_clear_error>()();
}

TEST_F(CredentialsTest, ClientCANamesAreTheDistinctSubjectsOfAFile) {
    TCopy LFile(PKI().Root(), "names.pem");
    // Three certificates with two different subjects, as the root comes twice.
    test::WriteTextFile(LFile.Path(), test::ReadTextFile(PKI().Root()) + test::ReadTextFile(PKI().Intermediate()) +
                                          test::ReadTextFile(PKI().Root()));
    // The list and the names in it belong to the caller, who frees them below.
    PSTACK LNames = LoadClientCANames(LFile.Path());
    ASSERT_NE(LNames, nullptr);
    ASSERT_EQ(TlsFn<tfsk_num>()(LNames), 2);
    EXPECT_EQ(TIdX509Name(static_cast<PX509_NAME>(TlsFn<tfsk_value>()(LNames, 0))).OneLine(), "/CN=qzv Test Root CA");
    // Frees the stack and each name in it. The cast gives the name's free function the void*
    // signature that the stack expects; the view above must not have freed its name already.
    TlsFn<tfsk_pop_free>()(LNames, reinterpret_cast<void (*)(void*)>(TlsFunction(tfX509_NAME_free)));
    test::WriteTextFile(LFile.Path(), "");
    // A file without certificates gives null, not an empty list.
    EXPECT_EQ(LoadClientCANames(LFile.Path()), nullptr);
    TlsFn<tfERR_clear_error>()();
}

//--- Certificate views ---------------------------------------------------------------------------------

TEST_F(CredentialsTest, ACertificateViewSaysWhatOpensslSays) {
    const std::string LFile = PKI().Localhost().Cert;
    TIdX509 L(ReadCertificate(LFile));
    // X.509 counts versions from zero, so 2 is a version 3 certificate.
    EXPECT_EQ(L.Version(), 2);
    EXPECT_EQ(L.SerialNumber(), "01:a2");
    EXPECT_EQ(L.Subject()->OneLine(), "/CN=localhost");
    EXPECT_EQ(L.Issuer()->OneLine(), "/CN=qzv Test Intermediate CA");
    EXPECT_EQ(L.Subject()->HashAsString(), OpenSSLSays(LFile, {"-subject_hash"}));
    EXPECT_EQ(L.Subject()->HashAsString().size(), 8u);
    // The command prints hex in capitals and the view in small letters, so the expected text is
    // lowered first.
    EXPECT_EQ(L.Fingerprints()->SHA256AsString(), Lower(OpenSSLSays(LFile, {"-fingerprint", "-sha256"})));
    EXPECT_EQ(L.Fingerprints()->SHA1AsString(), Lower(OpenSSLSays(LFile, {"-fingerprint", "-sha1"})));
    EXPECT_EQ(L.FingerprintAsString(), Lower(OpenSSLSays(LFile, {"-fingerprint", "-md5"})));
    EXPECT_EQ(L.Fingerprints()->SHA512().Length, 64u);
    // Two digits per byte and a colon between bytes: 28 * 3 - 1 = 83 characters.
    EXPECT_EQ(L.Fingerprints()->SHA224AsString().size(), 28u * 3 - 1);
    EXPECT_EQ(L.Fingerprints()->SHA384().Length, 48u);
    EXPECT_EQ(L.Fingerprints()->MD5AsString(), L.FingerprintAsString());
    // Past 2050 the end is a GeneralizedTime.
    const std::string LEnd = OpenSSLSays(LFile, {"-enddate", "-dateopt", "iso_8601"});  // 2081-06-12 20:35:10Z
    // Cuts the fields at fixed places: in "2081-06-12 20:35:10Z" the year starts at 0, the month
    // at 5, the day at 8, the hour at 11, the minute at 14 and the second at 17.
    TDateTime LExpected = EncodeDateTime(static_cast<uint16_t>(std::stoi(LEnd.substr(0, 4))),
                                         static_cast<uint16_t>(std::stoi(LEnd.substr(5, 2))),
                                         static_cast<uint16_t>(std::stoi(LEnd.substr(8, 2))),
                                         static_cast<uint16_t>(std::stoi(LEnd.substr(11, 2))),
                                         static_cast<uint16_t>(std::stoi(LEnd.substr(14, 2))),
                                         static_cast<uint16_t>(std::stoi(LEnd.substr(17, 2))), 0);
    // Guards the test itself: with an earlier end date the certificate would carry a UTCTime and
    // the other format would go untested.
    EXPECT_GT(std::stoi(LEnd.substr(0, 4)), 2050);
    // A TDateTime counts days, so 1e-6 is about 0.09 seconds and an error of one second fails.
    EXPECT_NEAR(ASN1TimeToUTCDateTime(CertificateNotAfter(L.Certificate())), LExpected, 1e-6);
    // notAfter gives local time, while the function above gives UTC.
    EXPECT_NEAR(L.notAfter(), UTCToLocalDateTime(LExpected), 1e-6);
    EXPECT_LT(L.notBefore(), L.notAfter());
    std::string LText = test::RunSubprocess({"openssl", "x509", "-in", LFile, "-noout", "-text"}).Output;
    std::string LSignature = Lower(L.SigInfo()->Signature());
    // An empty text would be found anywhere, which would make the next check pass for nothing.
    ASSERT_FALSE(LSignature.empty());
    // Twenty characters are seven bytes with their colons. The command breaks the signature over
    // several lines, so the whole of it would not be found in one piece.
    EXPECT_NE(LText.find(LSignature.substr(0, 20)), std::string::npos) << LSignature;
    EXPECT_NE(L.DisplayInfo()->Text().find("Subject: CN=localhost"), String::npos) << L.DisplayInfo()->Text();
}

TEST_F(CredentialsTest, WithoutTheLibrarysTimeParserAGeneralizedTimeStillReadsRight) {
    win::TFakeModuleTable LTable;
    LTable.HideExport("libcrypto.so.3", "ASN1_TIME_to_tm");
    // Functions are looked up when the library loads, so it has to be unloaded and loaded again
    // for the hidden export to count.
    UnloadTlsLibrary();
    ASSERT_TRUE(EnsureTlsLibraryLoaded());
    // Without this check the test could pass by way of the library's parser.
    ASSERT_FALSE(TlsFunctionBound(tfASN1_TIME_to_tm));
    {  // the views go before the library does
        TIdX509 L(ReadCertificate(PKI().Localhost().Cert));
        const std::string LEnd = OpenSSLSays(PKI().Localhost().Cert, {"-enddate", "-dateopt", "iso_8601"});
        uint16_t Y, Mo, D, H, Mi, S, MS;
        DecodeDateTime(ASN1TimeToUTCDateTime(CertificateNotAfter(L.Certificate())), Y, Mo, D, H, Mi, S, MS);
        EXPECT_EQ(Y, std::stoi(LEnd.substr(0, 4)));
        EXPECT_EQ(Mo, std::stoi(LEnd.substr(5, 2)));
        EXPECT_EQ(S, std::stoi(LEnd.substr(17, 2)));
        // The root's dates have the two-digit year form, so the fallback is tried on both formats.
        TIdX509 LRoot(ReadCertificate(PKI().Root()));
        EXPECT_LT(LRoot.notBefore(), LRoot.notAfter()) << "UTCTime dates";
    }
    // Drops the bindings made while the export was hidden, so that a later load looks the function
    // up afresh.
    UnloadTlsLibrary();
}

// Twelve digits mean a two-digit year: 49 is read as 2049 and 50 as 1950. Fourteen digits carry
// the full year. An offset is taken off to reach UTC, so 12:00 at +0130 is 10:30 and at -02:00 is
// 14:00. Text that is no time gives 0 instead of an exception.
TEST_F(CredentialsTest, ValidityTextsReadWithTwoAndFourDigitYearsAndZones) {
    struct TCase {
        const char* Text;
        TDateTime Expected;
    } const KCases[] = {
        {"491231235959Z", EncodeDateTime(2049, 12, 31, 23, 59, 59, 0)},
        {"500101000000Z", EncodeDateTime(1950, 1, 1, 0, 0, 0, 0)},
        {"20660101120000Z", EncodeDateTime(2066, 1, 1, 12, 0, 0, 0)},
        {"20660101120000.5Z", EncodeDateTime(2066, 1, 1, 12, 0, 0, 0)},
        {"20660101120000+0130", EncodeDateTime(2066, 1, 1, 10, 30, 0, 0)},
        {"660101120000-02:00", EncodeDateTime(1966, 1, 1, 14, 0, 0, 0)},
        {"garbage", 0},
    };
    // Half a second is about 5.8e-6 days, so the tolerance also proves that the fraction in
    // "20660101120000.5Z" is dropped.
    for (const TCase& C : KCases) EXPECT_NEAR(ASN1TimeTextToUTCDateTime(C.Text), C.Expected, 1e-6) << C.Text;
}

TEST_F(CredentialsTest, AViewThatDoesNotOwnItsCertificateLeavesItAlive) {
    PX509 LCert = ReadCertificate(PKI().Root());
    {
        // With false the view leaves the certificate to its caller, so LCert is still valid after
        // this block.
        TIdX509 LView(LCert, false);
        EXPECT_EQ(LView.Subject()->OneLine(), "/CN=qzv Test Root CA");
    }
    // The temporary view owns the certificate and frees it at the end of this statement; LCert
    // must not be used afterwards.
    EXPECT_EQ(TIdX509(LCert, true).Issuer()->OneLine(), "/CN=qzv Test Root CA") << "still there; freed now";
    // A view of no certificate answers with empty texts and zeros, so callers need no null check
    // of their own.
    TIdX509 LNone(nullptr);
    EXPECT_EQ(LNone.SerialNumber(), "");
    EXPECT_EQ(LNone.notAfter(), 0);
    EXPECT_EQ(LNone.Subject()->OneLine(), "");
    EXPECT_EQ(LNone.Subject()->Hash(), 0u);
}

}  // namespace
}  // namespace qzv
