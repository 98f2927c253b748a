// The run-time binding of the certificate functions: the libraries are
// loaded on the first call (raising the system's text when one is
// missing), each entry point on its routine's first call.
#include "security_http/tls/qzvSSL_WinSSPI.h"

#include <gtest/gtest.h>

#include "support/CertificateStores.h"

namespace qzv {
namespace {

// First in this file: nothing has loaded the libraries yet.
TEST(CertificateFunctionBinding, AMissingLibraryRaisesTheSystemsTextAndIsTriedAgain) {
    for (const char* LModule : {"crypt32.dll", "secur32.dll"}) {
        win::TFakeModuleTable LModules;
        LModules.HideModule(LModule);
        try {
            qzv::CertCloseStore(nullptr, 0);
            ADD_FAILURE() << LModule << " hidden, yet loaded";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), win::SysErrorMessage(win::ERROR_MOD_NOT_FOUND));
        }
    }
    EXPECT_TRUE(qzv::CertCloseStore(nullptr, 0));
}

TEST(CertificateFunctionBinding, RoutinesCallTheLibrarysFunctions) {
    test::TCertificateStores LStores;
    win::BYTE LBytes[2];
    win::DWORD LSize = sizeof(LBytes);
    ASSERT_TRUE(qzv::CryptStringToBinaryW(u"abcd", 0, win::CRYPT_STRING_HEX, LBytes, &LSize, nullptr, nullptr));
    EXPECT_EQ(LBytes[0], 0xAB);
    EXPECT_EQ(LBytes[1], 0xCD);
    win::HCERTSTORE LStore = qzv::CertOpenSystemStoreW(0, u"MY");
    ASSERT_NE(LStore, nullptr);
    EXPECT_EQ(qzv::CertFindCertificateInStore(LStore, win::X509_ASN_ENCODING, 0, win::CERT_FIND_ANY, nullptr, nullptr),
              nullptr);
    EXPECT_TRUE(qzv::CertCloseStore(LStore, 0));
}

TEST(CertificateFunctionBinding, AMissingEntryPointFailsItsRoutineOnly) {
    {
        win::TFakeModuleTable LModules;
        LModules.HideExport("crypt32.dll", "CertFindChainInStore");
        win::SetLastError(0);
        EXPECT_EQ(qzv::CertFindChainInStore(nullptr, 0, 0, win::CERT_CHAIN_FIND_BY_ISSUER, nullptr, nullptr), nullptr);
        EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
        EXPECT_TRUE(qzv::CertCloseStore(nullptr, 0));
    }
    // Resolved once it is there.
    win::SetLastError(0);
    EXPECT_EQ(qzv::CertFindChainInStore(nullptr, 0, 0, win::CERT_CHAIN_FIND_BY_ISSUER, nullptr, nullptr), nullptr);
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace qzv
