/*
 * Resets the TLS binding before and after each test, so no loaded library, API level or folder
 * carries over into the next one.
 */
#include "support/TlsLibrary.h"

#include "security_http/tls/qzvIdSSLOpenSSL.h"

namespace qzv::test {

namespace {

void ResetBinding() {
    UnloadTlsLibrary();
    SetTlsApiLevel(TlsApiLevel_3_0);
    StoreTlsLibraryFolder("");
    InstallTlsHashHooks();
}

}  // namespace

void TlsLibraryTest::SetUp() {
    ResetBinding();
    ASSERT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
}

void TlsLibraryTest::TearDown() { ResetBinding(); }

void TlsLibraryUnloadedTest::SetUp() { ResetBinding(); }

void TlsLibraryUnloadedTest::TearDown() { ResetBinding(); }

// Level 1.0 has to be set after the base's reset, which puts the level back to 3.0, and before the
// load that goes by it.
void FakeTls10LibraryTest::SetUp() {
    TlsLibraryUnloadedTest::SetUp();
    SetTlsApiLevel(TlsApiLevel_1_0);
    ASSERT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
}

void TlsLibraryPathTest::SetUp() {
    ResetBinding();
    if (GetParam()) {
        ASSERT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
    }
}

void TlsLibraryPathTest::TearDown() { ResetBinding(); }

std::string TlsPathName(const ::testing::TestParamInfo<bool>& AInfo) {
    return AInfo.param ? "LibraryLoaded" : "Native";
}

}  // namespace qzv::test
