/*
 * Exercises the global hash hooks: a replaced FipsModeActive turns the MD4 and MD5 checks into
 * exceptions, and after a reset the hooks answer false, null or empty. Both tests change hooks
 * that other tests share, so the fixture installs the TLS ones again afterwards.
 */
#include "security_http/digest/qzvIdFIPS.h"

#include <gtest/gtest.h>

#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"

namespace qzv {
namespace {

class FIPSTest : public ::testing::Test {
protected:
    // Runs even after a fatal assertion, so a replaced hook cannot leak into later tests.
    void TearDown() override { InstallTlsHashHooks(); }
};

TEST_F(FIPSTest, ChecksRaiseOnlyInFipsMode) {
    EXPECT_NO_THROW(CheckMD4Permitted());
    EXPECT_NO_THROW(CheckMD5Permitted());
    FipsModeActive = [] { return true; };
    try {
        CheckMD4Permitted();
        FAIL() << "no exception";
    } catch (const EIdFIPSAlgorithmNotAllowed& E) {
        EXPECT_STREQ(E.what(), "Algorithm MD4 not permitted in FIPS mode");
    }
    EXPECT_THROW(CheckMD5Permitted(), EIdFIPSAlgorithmNotAllowed);
}

TEST_F(FIPSTest, DefaultsReportNothingAvailable) {
    ResetHashHooksToDefaults();
    EXPECT_FALSE(FipsModeActive());
    EXPECT_FALSE(DigestLibraryReady());
    EXPECT_FALSE(HasDigestSHA256());
    EXPECT_EQ(NewDigestSHA256(), nullptr);
    EXPECT_TRUE(FinishDigest(nullptr).empty());
    EXPECT_EQ(NewHMACSHA256(TIdBytes{1}), nullptr);
    EXPECT_TRUE(FinishHMAC(nullptr).empty());
}

}  // namespace
}  // namespace qzv
