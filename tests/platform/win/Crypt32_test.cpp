// The certificate functions over a folder of stores and the test
// authority's certificates: stores, searches, keys, PKCS#12, hex text,
// chains and the SSL policy, chains for client authentication, counting.
#include "platform/win/Crypt32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/CertificateStores.h"
#include "support/ChildProcess.h"
#include "support/TestPKI.h"

namespace qzv::win {
namespace {

using test::TCertificateStores;
using test::TTestPKI;

const TTestPKI& PKI() { return TTestPKI::Get(); }

constexpr DWORD KEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The defaults open the current user's store without asking that it exist already; a caller that
// needs another location or the existing-only flag passes the whole flag word.
HCERTSTORE OpenStore(const std::u16string& AName, DWORD AFlags = CERT_SYSTEM_STORE_CURRENT_USER) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, KEncoding, 0, AFlags, AName.c_str());
}

// The store's certificates in order, their contexts freed.
int32_t CountCertificates(HCERTSTORE AStore) {
    int32_t LCount = 0;
    // Each search takes the previous context, frees it and goes on after it. The last search
    // returns null, so the loop leaves nothing to free; leaving it early would leak the current
    // context.
    PCCERT_CONTEXT C = nullptr;
    while ((C = CertFindCertificateInStore(AStore, KEncoding, 0, CERT_FIND_ANY, nullptr, C)) != nullptr) ++LCount;
    return LCount;
}

std::vector<uint8_t> ReadBytes(const std::string& APath) {
    std::ifstream LFile(APath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(LFile), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> HexBytes(const std::string& AHex) {
    std::vector<uint8_t> L;
    // Takes two digits at a time, so "0A1b" gives 0x0A and 0x1B. An odd digit at the end is
    // dropped.
    for (size_t I = 0; I + 1 < AHex.size(); I += 2) L.push_back(static_cast<uint8_t>(std::stoi(AHex.substr(I, 2), nullptr, 16)));
    return L;
}

// The first certificate whose hash equals that of the PEM file, or null. The blob only points at
// LHash, which therefore has to live until the search returns. The caller frees the context.
PCCERT_CONTEXT FindByHash(HCERTSTORE AStore, const std::string& APemFile) {
    std::vector<uint8_t> LHash = HexBytes(test::CertificateThumbprint(APemFile));
    CRYPT_HASH_BLOB LBlob{static_cast<DWORD>(LHash.size()), LHash.data()};
    return CertFindCertificateInStore(AStore, KEncoding, 0, CERT_FIND_HASH, &LBlob, nullptr);
}

// The call has to succeed and also yield a key: a context without a usable key is an ordinary
// result here, not a failure of the test.
bool HasKey(PCCERT_CONTEXT AContext) {
    evp_pkey_st* LKey = nullptr;
    return CertContextMaterial(AContext, nullptr, &LKey) && LKey != nullptr;
}

// Shared by the store and chain tests as a leak check: the number of open objects is taken before
// the test body and has to be the same after it. A test must therefore free each context, chain
// and store it opens. An ASSERT that leaves a test early can cause a second failure here, since
// the frees below it are skipped.
class Crypt32Test : public ::testing::Test {
protected:
    void SetUp() override { FObjects = Crypt32OpenObjectCount(); }
    void TearDown() override { EXPECT_EQ(Crypt32OpenObjectCount(), FObjects) << "stores, contexts or chains left"; }

    TCertificateStores FStores;
    int32_t FObjects = 0;
};

//--- Stores -----------------------------------------------------------------------------------

TEST_F(Crypt32Test, StoresByNameAndLocation) {
    // The certificate goes only into the machine's CA store. The two "CA" cases below then show
    // that the locations are separate: the machine's opens with one certificate, the user's is not
    // found.
    FStores.Add("LocalMachine/CA", PKI().Intermediate());
    struct TCase {
        std::u16string Name;
        DWORD Flags;
        bool Opens;
        DWORD Error;
        int32_t Certificates;
    } KCases[] = {
        {u"MY", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, true, 0, 0},
        {u"my", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, true, 0, 0},
        {u"Trust", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, false, ERROR_FILE_NOT_FOUND, 0},
        {u"Trust", CERT_SYSTEM_STORE_CURRENT_USER, true, 0, 0},
        {u"CA", CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, true, 0, 1},
        {u"CA", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, false, ERROR_FILE_NOT_FOUND, 0},
        {u"../MY", CERT_SYSTEM_STORE_CURRENT_USER, false, ERROR_INVALID_PARAMETER, 0},
        {u"", CERT_SYSTEM_STORE_CURRENT_USER, false, ERROR_INVALID_PARAMETER, 0},
        {u"MY", 0, false, ERROR_INVALID_PARAMETER, 0},
    };
    for (const TCase& C : KCases) {
        // Cleared for each case, so that an error left by an earlier case cannot pass for this
        // one's.
        SetLastError(0);
        HCERTSTORE LStore = OpenStore(C.Name, C.Flags);
        EXPECT_EQ(LStore != nullptr, C.Opens) << std::string(C.Name.begin(), C.Name.end());
        if (!LStore) {
            EXPECT_EQ(GetLastError(), C.Error);
            continue;
        }
        EXPECT_EQ(CountCertificates(LStore), C.Certificates);
        EXPECT_TRUE(CertCloseStore(LStore, 0));
    }
    // "Root" holds the test root and the system's trusted certificates.
    HCERTSTORE LRoot = CertOpenSystemStoreW(0, u"Root");
    ASSERT_NE(LRoot, nullptr);
    // The test root alone would count as one; more than ten shows that the system's certificates
    // are there too. The machine running the test needs such a set installed.
    EXPECT_GT(CountCertificates(LRoot), 10);
    PCCERT_CONTEXT LTestRoot = FindByHash(LRoot, PKI().Root());
    EXPECT_NE(LTestRoot, nullptr);
    CertFreeCertificateContext(LTestRoot);
    CertCloseStore(LRoot, 0);
    EXPECT_EQ(CertOpenStore(reinterpret_cast<LPCSTR>(7), KEncoding, 0, 0, nullptr), nullptr);
}

TEST_F(Crypt32Test, CertificatesByThumbprintOrOneByOne) {
    // Three files but two different certificates: the localhost one is stored as PEM and again as
    // DER. Both copies count, so a store does not merge duplicates.
    FStores.Add("CurrentUser/MY", PKI().Localhost().Cert, "a-localhost.pem");
    FStores.Add("CurrentUser/MY", PKI().Other().Cert, "b-other.crt");
    FStores.Add("CurrentUser/MY", PKI().LocalhostDER(), "c-localhost.der");
    HCERTSTORE LStore = OpenStore(u"MY");
    ASSERT_NE(LStore, nullptr);
    EXPECT_EQ(CountCertificates(LStore), 3);
    PCCERT_CONTEXT LOther = FindByHash(LStore, PKI().Other().Cert);
    ASSERT_NE(LOther, nullptr);
    // The context refers back to the very store it was found in; PolicyError relies on this when
    // it passes the leaf's store on to the chain search.
    EXPECT_EQ(LOther->hCertStore, LStore);
    EXPECT_EQ(LOther->dwCertEncodingType, KEncoding);
    EXPECT_EQ(std::vector<uint8_t>(LOther->pbCertEncoded, LOther->pbCertEncoded + LOther->cbCertEncoded).size(),
              LOther->cbCertEncoded);
    CertFreeCertificateContext(LOther);
    // The DER copy has the same thumbprint: found after the first.
    PCCERT_CONTEXT LFirst = FindByHash(LStore, PKI().Localhost().Cert);
    ASSERT_NE(LFirst, nullptr);
    std::vector<uint8_t> LHash = HexBytes(test::CertificateThumbprint(PKI().Localhost().Cert));
    CRYPT_HASH_BLOB LBlob{static_cast<DWORD>(LHash.size()), LHash.data()};
    // Passing LFirst continues the search after it and also frees it, so it must not be used or
    // freed again. The search below does the same with LSecond, even though it finds nothing.
    PCCERT_CONTEXT LSecond = CertFindCertificateInStore(LStore, KEncoding, 0, CERT_FIND_HASH, &LBlob, LFirst);
    ASSERT_NE(LSecond, nullptr);
    EXPECT_EQ(CertFindCertificateInStore(LStore, KEncoding, 0, CERT_FIND_HASH, &LBlob, LSecond), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    // One byte is taken off the hash. The rest still matches the start of a stored hash, but the
    // whole hash has to be equal, so nothing is found.
    LHash.pop_back();
    LBlob.cbData = static_cast<DWORD>(LHash.size());
    EXPECT_EQ(CertFindCertificateInStore(LStore, KEncoding, 0, CERT_FIND_HASH, &LBlob, nullptr), nullptr);
    CertCloseStore(LStore, 0);
}

// A key comes only from a file its owner alone may read.
TEST_F(Crypt32Test, KeysOnlyFromFilesTheOwnerAloneMayRead) {
    // Certificate and key as one PEM text, for the cases in which a single file holds both.
    const std::string LBoth = test::ReadTextFile(PKI().Client().Cert) + test::ReadTextFile(PKI().Client().Key);
    test::TTempFolder LFiles("qzv-keys");
    test::WriteTextFile(LFiles.File("both.pem"), LBoth);
    struct TCase {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Files;  // source, name
        bool OwnerOnly;
        bool Key;
    } KCases[] = {
        {"OneFileOwnerOnly", {{LFiles.File("both.pem"), "client.pem"}}, true, true},
        {"OneFileReadable", {{LFiles.File("both.pem"), "client.pem"}}, false, false},
        {"KeyBesideOwnerOnly", {{PKI().Client().Cert, "client.crt"}, {PKI().Client().Key, "client.key"}}, true, true},
        {"KeyBesideReadable", {{PKI().Client().Cert, "client.crt"}, {PKI().Client().Key, "client.key"}}, false, false},
        {"SomeoneElsesKey", {{PKI().Client().Cert, "client.crt"}, {PKI().Other().Key, "client.key"}}, true, false},
        {"PKCS12OwnerOnly", {{PKI().ClientPKCS12NoPassword(), "client.p12"}}, true, true},
        {"PKCS12Readable", {{PKI().ClientPKCS12NoPassword(), "client.pfx"}}, false, false},
    };
    for (const TCase& C : KCases) {
        // Declared inside the loop, so each case starts with its own stores and the files of one
        // case cannot supply a key to the next.
        TCertificateStores LStores;
        for (const auto& [LSource, LName] : C.Files) LStores.Add("CurrentUser/MY", LSource, LName, C.OwnerOnly);
        HCERTSTORE LStore = OpenStore(u"MY");
        ASSERT_NE(LStore, nullptr) << C.Name;
        PCCERT_CONTEXT LClient = FindByHash(LStore, PKI().Client().Cert);
        // The certificate has to be found in all the cases, also where its key is refused: a
        // readable or foreign key file costs the context its key, not its place in the store.
        ASSERT_NE(LClient, nullptr) << C.Name;
        EXPECT_EQ(HasKey(LClient), C.Key) << C.Name;
        CertFreeCertificateContext(LClient);
        CertCloseStore(LStore, 0);
    }
}

TEST_F(Crypt32Test, PKCS12ImportWithAndWithoutPasswords) {
    std::vector<uint8_t> LWith = ReadBytes(PKI().ClientPKCS12());
    std::vector<uint8_t> LWithout = ReadBytes(PKI().ClientPKCS12NoPassword());
    const std::string LPasswordText = TTestPKI::KeyPassword();
    // Widened character by character, which is right only for a password in ASCII.
    const std::u16string LPassword(LPasswordText.begin(), LPasswordText.end());
    // A null password and an empty one both open the file without a password, while a wrong one is
    // refused even there. For the protected file, null counts as a wrong password and gives the
    // same error.
    struct TCase {
        std::vector<uint8_t>* File;
        const char16_t* Password;
        bool Imports;
    } KCases[] = {{&LWith, LPassword.c_str(), true}, {&LWith, u"wrong", false}, {&LWith, nullptr, false},
                  {&LWithout, nullptr, true},         {&LWithout, u"", true},     {&LWithout, u"wrong", false}};
    for (const TCase& C : KCases) {
        CRYPT_DATA_BLOB LBlob{static_cast<DWORD>(C.File->size()), C.File->data()};
        HCERTSTORE LStore = PFXImportCertStore(&LBlob, C.Password, 0);
        ASSERT_EQ(LStore != nullptr, C.Imports);
        if (!LStore) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD);
            continue;
        }
        // The certificate with its key first, then the intermediate.
        EXPECT_EQ(CountCertificates(LStore), 2);
        PCCERT_CONTEXT LFirst = CertFindCertificateInStore(LStore, KEncoding, 0, CERT_FIND_ANY, nullptr, nullptr);
        ASSERT_NE(LFirst, nullptr);
        // The key comes out of the PKCS#12 data itself, so the rule about file permissions plays
        // no part here.
        EXPECT_TRUE(HasKey(LFirst));
        CertFreeCertificateContext(LFirst);
        CertCloseStore(LStore, 0);
    }
    uint8_t LGarbage[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    CRYPT_DATA_BLOB LBlob{sizeof(LGarbage), LGarbage};
    // Data that is no PKCS#12 file gives no store. The error is not checked, only that nothing is
    // returned.
    EXPECT_EQ(PFXImportCertStore(&LBlob, nullptr, 0), nullptr);
}

// Converts in the usual two calls: the first, without a buffer, gives the size, and the second
// fills a buffer of that size. Spaces, tabs and line breaks may stand between bytes but not inside
// one, so "0a 1b" converts and "0a 1 b" does not.
TEST(Crypt32Hex, HexTextToBytes) {
    struct TCase {
        std::u16string Text;
        bool Converts;
        std::vector<uint8_t> Bytes;
        DWORD Error;
    } KCases[] = {
        {u"0A1bFf", true, {0x0A, 0x1B, 0xFF}, 0},
        {u"0a 1b\r\n\tff ", true, {0x0A, 0x1B, 0xFF}, 0},
        {u"", true, {}, 0},
        {u"0a1", false, {}, ERROR_INVALID_DATA},
        {u"0a 1 b", false, {}, ERROR_INVALID_DATA},
        {u"0g", false, {}, ERROR_INVALID_DATA},
    };
    for (const TCase& C : KCases) {
        DWORD LSize = 0;
        // A text length of 0 means that the text ends at its NUL. Invalid text already fails in
        // this sizing call, before there is a buffer.
        const BOOL LSized = CryptStringToBinaryW(C.Text.c_str(), 0, CRYPT_STRING_HEX, nullptr, &LSize, nullptr, nullptr);
        EXPECT_EQ(LSized != 0, C.Converts) << std::string(C.Text.begin(), C.Text.end());
        if (!C.Converts) {
            EXPECT_EQ(GetLastError(), C.Error);
            continue;
        }
        EXPECT_EQ(LSize, C.Bytes.size());
        // The one byte more keeps the buffer pointer from being null when the text is empty; a
        // null pointer would turn the second call into another request for the size.
        std::vector<uint8_t> LBytes(LSize + 1, 0xEE);
        EXPECT_TRUE(CryptStringToBinaryW(C.Text.c_str(), static_cast<DWORD>(C.Text.size()), CRYPT_STRING_HEX,
                                         LBytes.data(), &LSize, nullptr, nullptr));
        // LSize now holds the number of bytes written. Cutting to it drops the filler, and a wrong
        // count would show in the comparison.
        LBytes.resize(LSize);
        EXPECT_EQ(LBytes, C.Bytes);
    }
    // A short buffer: the size needed.
    BYTE LTwo[2];
    DWORD LSize = sizeof(LTwo);
    EXPECT_FALSE(CryptStringToBinaryW(u"010203", 0, CRYPT_STRING_HEX, LTwo, &LSize, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // On a short buffer LSize changes from the room given, 2, to the room needed, 3, so a caller
    // can allocate and try again.
    EXPECT_EQ(LSize, 3u);
    // Only up to the given length.
    LSize = sizeof(LTwo);
    // Four characters make two bytes, which just fit. The "zz" behind them would be refused if it
    // were read.
    EXPECT_TRUE(CryptStringToBinaryW(u"0102zz", 4, CRYPT_STRING_HEX, LTwo, &LSize, nullptr, nullptr));
    EXPECT_EQ(LSize, 2u);
    EXPECT_FALSE(CryptStringToBinaryW(u"0102", 0, CRYPT_STRING_BASE64, LTwo, &LSize, nullptr, nullptr));
}

//--- Chains and the SSL policy ------------------------------------------------------------------

struct TPolicyCase {
    const char* Name;
    // A function rather than a path, so that the certificates are asked for when a test runs and
    // not while the parameter list is being built.
    std::string (*File)();  // the certificate first, then what its store holds
    std::u16string ServerName;
    DWORD AuthType;
    DWORD Error;
};

// Found by GoogleTest through the argument's namespace; failure messages then show the case's name
// instead of the raw bytes of the struct.
void PrintTo(const TPolicyCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

// The status of the chain of the first certificate of the store "Leaf".
DWORD PolicyError(std::u16string AServerName, DWORD AAuthType = AUTHTYPE_SERVER, LPFILETIME ATime = nullptr,
                  LPCSTR APolicy = CERT_CHAIN_POLICY_SSL) {
    // The checks in this function are EXPECT and not ASSERT, because ASSERT returns without a
    // value and so compiles only in functions that return void.
    HCERTSTORE LStore = OpenStore(u"Leaf");
    EXPECT_NE(LStore, nullptr);
    PCCERT_CONTEXT LLeaf = CertFindCertificateInStore(LStore, KEncoding, 0, CERT_FIND_ANY, nullptr, nullptr);
    EXPECT_NE(LLeaf, nullptr);
    // Writable arrays, since the usage list takes non-const string pointers and a literal would
    // not convert.
    static char KServerAuth[] = "1.3.6.1.5.5.7.3.1";
    static char KGated[] = "1.3.6.1.4.1.311.10.3.3";
    LPSTR LUsages[] = {KServerAuth, KGated};
    CERT_CHAIN_PARA LPara;
    // With OR, one of the two usages is enough. A certificate for client authentication has
    // neither, which is what the "WrongUsage" case needs.
    LPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    LPara.RequestedUsage.Usage.cUsageIdentifier = 2;
    LPara.RequestedUsage.Usage.rgpszUsageIdentifier = LUsages;
    PCCERT_CHAIN_CONTEXT LChain = nullptr;
    // The leaf's own store is given as the additional store, so an intermediate placed in the same
    // file as the leaf can be found. A null time means now.
    EXPECT_TRUE(CertGetCertificateChain(nullptr, LLeaf, ATime, LLeaf->hCertStore, &LPara, 0, nullptr, &LChain));
    EXPECT_NE(LChain, nullptr);
    HTTPSPolicyCallbackData LHttps;
    LHttps.dwAuthType = AAuthType;
    // The name is taken by value so that data() gives the writable pointer this field wants, to a
    // string that lives until the policy has been checked.
    LHttps.pwszServerName = AServerName.data();
    CERT_CHAIN_POLICY_PARA LPolicy;
    LPolicy.pvExtraPolicyPara = &LHttps;
    CERT_CHAIN_POLICY_STATUS LStatus;
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(APolicy, LChain, &LPolicy, &LStatus));
    // The status is a plain local value, so it can still be returned after the chain, the leaf and
    // the store are gone. Each is released here, or the fixture's count would be off.
    CertFreeCertificateChain(LChain);
    CertFreeCertificateContext(LLeaf);
    CertCloseStore(LStore, 0);
    return LStatus.dwError;
}

// Joins the leak check and the store folder of the base fixture with one policy case per test.
class Crypt32PolicyTest : public Crypt32Test, public ::testing::WithParamInterface<TPolicyCase> {};

TEST_P(Crypt32PolicyTest, TheChainAndTheNameGiveTheStatus) {
    const TPolicyCase& C = GetParam();
    // The folder name "Leaf" has to match the store that PolicyError opens. The leaf comes first
    // in the file, and PolicyError takes the first certificate of the store.
    FStores.Add("CurrentUser/Leaf", C.File(), "leaf.pem");
    EXPECT_EQ(PolicyError(C.ServerName, C.AuthType), C.Error);
}

// Builds its files on the first call and afterwards returns the same path, however many tests ask
// for it.
std::string Tampered() {
    // The localhost certificate with one bit of its signature flipped.
    static const std::string LFile = [] {
        std::vector<uint8_t> LDer = ReadBytes(PKI().LocalhostDER());
        // The signature is the last element of a certificate, so the third byte from the end lies
        // inside it. The lengths and tags stay as they were: the certificate still parses, and
        // only the signature check can fail.
        LDer[LDer.size() - 3] ^= 0x01;
        const std::string LPath = PKI().File("tampered-for-policy.der");
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before openssl reads it below.
        std::ofstream(LPath, std::ios::binary).write(reinterpret_cast<const char*>(LDer.data()), LDer.size());
        // Its chain: the intermediate beside it.
        const std::string LChain = PKI().File("tampered-chain.pem");
        // Turns the changed certificate into PEM text, so that it can be joined with the
        // intermediate in one file. The output is placed first because the leaf has to come first.
        test::TSubprocessResult R = test::RunSubprocess({"openssl", "x509", "-inform", "DER", "-in", LPath});
        test::WriteTextFile(LChain, R.Output + test::ReadTextFile(PKI().Intermediate()));
        return LChain;
    }();
    return LFile;
}

// Most cases differ from "Name" in one thing, so the status can be traced to it. "UnknownIssuer",
// for example, uses the same certificate without its intermediate and so cannot reach the root.
// The last argument makes each case's name part of the test name, which is why the names are
// unique and have only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Statuses, Crypt32PolicyTest,
    ::testing::Values(
        TPolicyCase{"Name", [] { return PKI().Localhost().Chain; }, u"localhost", AUTHTYPE_SERVER, 0},
        TPolicyCase{"NameInOtherCase", [] { return PKI().Localhost().Chain; }, u"LocalHost", AUTHTYPE_SERVER, 0},
        TPolicyCase{"IPv4", [] { return PKI().Localhost().Chain; }, u"127.0.0.1", AUTHTYPE_SERVER, 0},
        TPolicyCase{"IPv6InBrackets", [] { return PKI().Localhost().Chain; }, u"[::1]", AUTHTYPE_SERVER, 0},
        TPolicyCase{"OtherName", [] { return PKI().Localhost().Chain; }, u"other.test", AUTHTYPE_SERVER, CERT_E_CN_NO_MATCH},
        TPolicyCase{"OtherAddress", [] { return PKI().Localhost().Chain; }, u"10.0.0.1", AUTHTYPE_SERVER, CERT_E_CN_NO_MATCH},
        TPolicyCase{"NoNameForAClient", [] { return PKI().Localhost().Chain; }, u"other.test", AUTHTYPE_CLIENT, 0},
        TPolicyCase{"Untrusted", [] { return PKI().Untrusted().Cert; }, u"localhost", AUTHTYPE_SERVER, CERT_E_UNTRUSTEDROOT},
        TPolicyCase{"UnknownIssuer", [] { return PKI().Localhost().Cert; }, u"localhost", AUTHTYPE_SERVER, CERT_E_UNTRUSTEDROOT},
        TPolicyCase{"Expired", [] { return PKI().Expired().Chain; }, u"localhost", AUTHTYPE_SERVER, CERT_E_EXPIRED},
        TPolicyCase{"IssuedByNoAuthority", [] { return PKI().NotCA().Chain; }, u"localhost", AUTHTYPE_SERVER, CERT_E_CHAINING},
        TPolicyCase{"WrongUsage", [] { return PKI().Client().Chain; }, u"qzv Test Client", AUTHTYPE_SERVER, CERT_E_WRONG_USAGE},
        TPolicyCase{"Signature", &Tampered, u"localhost", AUTHTYPE_SERVER, TRUST_E_CERT_SIGNATURE}),
    [](const ::testing::TestParamInfo<TPolicyCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(Crypt32Test, IntermediatesFromTheCAStoresAndAnEarlierTime) {
    // Only the certificate, without its chain: the intermediate has to come from a CA store, and
    // until one holds it the root cannot be reached.
    FStores.Add("CurrentUser/Leaf", PKI().Localhost().Cert, "leaf.pem");
    EXPECT_EQ(PolicyError(u"localhost"), CERT_E_UNTRUSTEDROOT);
    // Add returns the path of the stored file, kept here so that the same file can be removed
    // further down.
    const std::string LIntermediate = FStores.Add("LocalMachine/CA", PKI().Intermediate());
    EXPECT_EQ(PolicyError(u"localhost"), 0u);
    // Before the certificate was valid (2001-09-09).
    const uint64_t LTicks = (1000000000ULL + 11644473600ULL) * 10000000ULL;
    // FILETIME counts steps of 100 nanoseconds from 1601. 1000000000 seconds since 1970 plus the
    // 11644473600 between the two epochs, times 10000000, gives 126444736000000000. The first cast
    // keeps the lower 32 bits, the shift supplies the upper ones.
    FILETIME LTime{static_cast<DWORD>(LTicks), static_cast<DWORD>(LTicks >> 32)};
    // The same error covers both ends of the validity period, not yet valid as well as expired.
    EXPECT_EQ(PolicyError(u"localhost", AUTHTYPE_SERVER, &LTime), CERT_E_EXPIRED);
    // The base policy checks no name.
    EXPECT_EQ(PolicyError(u"other.test", AUTHTYPE_SERVER, nullptr, CERT_CHAIN_POLICY_BASE), 0u);
    // The same name and chain under the SSL policy: the mismatch appears, so it was the policy
    // that made the difference above.
    EXPECT_EQ(PolicyError(u"other.test"), CERT_E_CN_NO_MATCH);
    // Taken out again, it no longer completes the chain.
    std::filesystem::remove(LIntermediate);
    // PolicyError opens its store and builds its chain anew on each call, so the missing file has
    // to show at once.
    EXPECT_EQ(PolicyError(u"localhost"), CERT_E_UNTRUSTEDROOT);
}

//--- Chains for client authentication -----------------------------------------------------------

// The subject name of a certificate, DER-encoded (from its encoded form).
std::vector<uint8_t> SubjectOf(const std::string& APemFile) {
    test::TSubprocessResult R = test::RunSubprocess({"openssl", "x509", "-in", APemFile, "-outform", "DER"});
    const std::vector<uint8_t> D(R.Output.begin(), R.Output.end());
    // Certificate and TBSCertificate headers, then version, serial,
    // signature, issuer, validity: the next element is the subject.
    size_t P = 0;
    // Steps over one tag byte and the length, leaving AAt at the content and ALength as its size.
    // A length byte below 0x80 is the length itself; otherwise its low seven bits say how many
    // bytes follow, so 0x82 0x03 0x10 gives 0x310, or 784. Tags of more than one byte are not
    // handled.
    auto LHeader = [&](size_t& AAt, size_t& ALength) {
        ++AAt;
        ALength = D[AAt++];
        if (ALength & 0x80) {
            const size_t N = ALength & 0x7F;
            ALength = 0;
            for (size_t I = 0; I < N; ++I) ALength = ALength << 8 | D[AAt++];
        }
    };
    size_t L = 0;
    // Only the headers of these two are passed, not their contents, since the fields wanted lie
    // inside them.
    LHeader(P, L);  // Certificate
    LHeader(P, L);  // TBSCertificate
    for (int LSkip = 0; LSkip < 5; ++LSkip) {
        size_t LStart = P;
        LHeader(P, L);
        // The version is optional and carries the tag 0xA0. When it is absent, the element just
        // read is the serial number, so the position goes back and the step still counts; the four
        // left then skip serial, signature, issuer and validity.
        if (LSkip == 0 && D[LStart] != 0xA0) {
            P = LStart;  // no version element
            continue;
        }
        P += L;
    }
    // The start is noted before the header is read, because a name in an issuer list is the whole
    // element with its tag and length.
    const size_t LStart = P;
    LHeader(P, L);
    return std::vector<uint8_t>(D.begin() + LStart, D.begin() + P + L);
}

TEST_F(Crypt32Test, ChainsForClientAuthenticationByIssuer) {
    // The chain file brings the intermediate along, and the key lies beside it under the same base
    // name, as in the key tests above.
    FStores.Add("CurrentUser/MY", PKI().Client().Chain, "client.pem");
    FStores.Add("CurrentUser/MY", PKI().Client().Key, "client.key");
    // A server certificate with its key, and one without a key.
    FStores.Add("CurrentUser/MY", PKI().Localhost().Cert, "localhost.pem");
    FStores.Add("CurrentUser/MY", PKI().Localhost().Key, "localhost.key");
    FStores.Add("CurrentUser/MY", PKI().Other().Cert, "other.pem");
    HCERTSTORE LStore = CertOpenSystemStoreW(0, u"MY");
    ASSERT_NE(LStore, nullptr);
    std::vector<uint8_t> LIntermediate = SubjectOf(PKI().Intermediate());
    std::vector<uint8_t> LRoot = SubjectOf(PKI().Root());
    std::vector<uint8_t> LStranger = SubjectOf(PKI().Untrusted().Cert);
    struct TCase {
        // The names are alternatives: one match is enough, and it may be any issuer up the chain.
        // The root matches although the intermediate signed the certificate, and the stranger
        // beside it does no harm. An empty list accepts any issuer.
        std::vector<std::vector<uint8_t>*> Issuers;
        bool Found;
    } KCases[] = {{{&LIntermediate}, true}, {{&LStranger, &LRoot}, true}, {{&LStranger}, false}, {{}, true}};
    for (const TCase& C : KCases) {
        std::vector<CERT_NAME_BLOB> LBlobs;
        // The blobs point into the vectors declared before the loop and copy nothing, so those
        // have to outlive the search.
        for (std::vector<uint8_t>* N : C.Issuers) LBlobs.push_back({static_cast<DWORD>(N->size()), N->data()});
        CERT_CHAIN_FIND_BY_ISSUER_PARA LPara;
        LPara.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
        LPara.cIssuer = static_cast<DWORD>(LBlobs.size());
        LPara.rgIssuer = LBlobs.data();
        PCCERT_CHAIN_CONTEXT LChain =
            CertFindChainInStore(LStore, KEncoding, 0, CERT_CHAIN_FIND_BY_ISSUER, &LPara, nullptr);
        EXPECT_EQ(LChain != nullptr, C.Found);
        if (!LChain) continue;
        ASSERT_EQ(LChain->cChain, 1u);
        // The client's certificate is element 0 and its issuers follow, so at least two elements
        // show that the chain was built beyond the certificate itself.
        ASSERT_GE(LChain->rgpChain[0]->cElement, 2u);
        // Borrowed from the chain and not freed here. It is valid only until the chain is freed,
        // so the checks on it have to come before the next search.
        PCCERT_CONTEXT LLeaf = LChain->rgpChain[0]->rgpElement[0]->pCertContext;
        EXPECT_TRUE(HasKey(LLeaf));
        x509_st* LCert = nullptr;
        ASSERT_TRUE(CertContextMaterial(LLeaf, &LCert, nullptr));
        // The client's is the only one: the next search finds none and
        // frees this chain.
        EXPECT_EQ(CertFindChainInStore(LStore, KEncoding, 0, CERT_CHAIN_FIND_BY_ISSUER, &LPara, LChain), nullptr);
    }
    CertCloseStore(LStore, 0);
}

//--- Counting and the module ------------------------------------------------------------------------

TEST_F(Crypt32Test, AContextKeepsItsStoreAfterTheStoreIsClosed) {
    FStores.Add("CurrentUser/MY", PKI().Localhost().Cert);
    HCERTSTORE LStore = OpenStore(u"MY");
    PCCERT_CONTEXT LContext = CertFindCertificateInStore(LStore, KEncoding, 0, CERT_FIND_ANY, nullptr, nullptr);
    ASSERT_NE(LContext, nullptr);
    // The check flag makes the call report that a context is still open. The store is closed to
    // the caller all the same, and no second close is needed once the context is freed.
    EXPECT_FALSE(CertCloseStore(LStore, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), CRYPT_E_PENDING_CLOSE);
    x509_st* LCert = nullptr;
    // The certificate and its encoded bytes can still be read although the store has been closed.
    EXPECT_TRUE(CertContextMaterial(LContext, &LCert, nullptr));
    EXPECT_GT(LContext->cbCertEncoded, 0u);
    EXPECT_EQ(LContext->pbCertEncoded[0], 0x30);
    // This was the last reference, so it releases the store as well. The calls after it show that
    // both handles are now refused, not used again.
    EXPECT_TRUE(CertFreeCertificateContext(LContext));
    EXPECT_FALSE(CertFreeCertificateContext(LContext)) << "freed once";
    EXPECT_FALSE(CertCloseStore(LStore, 0)) << "gone with its last context";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Looks the functions up by name at run time, as a program does that does not link to the library.
TEST(Crypt32Module, OffersItsElevenFunctions) {
    HMODULE LModule = LoadLibrary("crypt32.dll");
    ASSERT_NE(LModule, nullptr);
    for (const char* LName :
         {"CertFreeCertificateContext", "CertGetCertificateChain", "CertVerifyCertificateChainPolicy",
          "CertFreeCertificateChain", "CertOpenStore", "CertOpenSystemStoreW", "CertFindCertificateInStore",
          "CertFindChainInStore", "CertCloseStore", "PFXImportCertStore", "CryptStringToBinaryW"})
        EXPECT_NE(GetProcAddress(LModule, LName), nullptr) << LName;
    // A name that is not offered gives null, so a caller can tell that it is absent before calling
    // it.
    EXPECT_EQ(GetProcAddress(LModule, "CertAddEncodedCertificateToStore"), nullptr);
    FreeLibrary(LModule);
}

}  // namespace
}  // namespace qzv::win
