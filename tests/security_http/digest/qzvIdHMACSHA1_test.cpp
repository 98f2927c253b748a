/*
 * Checks the SHA-2 HMAC classes against RFC 4231 along two routes: the generic construction over
 * the library's digests, and the library's own HMAC, reached through a fake 1.0 library. The route
 * depends on which TLS library is loaded, which is shared state, so a fixture has to settle it
 * before a test creates an HMAC object. Both routes run the same vectors through the same helpers
 * and must give the same codes. The other tests cover where the routes differ, mainly in
 * truncation and long keys, and what happens when the library is absent or its final call fails.
 */
#include "security_http/digest/qzvIdHMACSHA1.h"

#include <gtest/gtest.h>

#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/FakeTls10Library.h"
#include "support/HexBytes.h"
#include "support/OpenSSLTool.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;
using test::TextBytes;

// Truncate is a length in bytes handed on to HashValue, with -1 asking for the whole code. The
// expected values are lowercase hex, so the case with 16 expects 32 digits from each of the three
// hashes.
struct TRfc4231Case {
    TIdBytes Key;
    TIdBytes Data;
    int32_t Truncate;
    const char* Sha256;
    const char* Sha384;
    const char* Sha512;
};

// RFC 4231 section 4, test cases 1 to 7 (case 5 truncated to 128 bits).
const TRfc4231Case KCases[] = {
    {TIdBytes(20, 0x0B), TextBytes("Hi There"), -1,
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1"
     "702e696c203a126854"},
    {TextBytes("Jefe"), TextBytes("what do ya want for nothing?"), -1,
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b"
     "4b636e070a38bce737"},
    {TIdBytes(20, 0xAA), TIdBytes(50, 0xDD), -1,
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34f27",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee894"
     "2674278859e13292fb"},
    {HexToBytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), TIdBytes(50, 0xCD), -1,
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674cffb",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f"
     "2de2adebeb10a298dd"},
    {TIdBytes(20, 0x0C), TextBytes("Test With Truncation"), 16, "a3b6167473100ee06e0c796c2955552b",
     "3abf34c3503b2a23a46efc619baef897", "415fad6271580a531d4179bc891d87a6"},
    {TIdBytes(131, 0xAA), TextBytes("Test Using Larger Than Block-Size Key - Hash Key First"), -1,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0a"
     "ec8b915a985d786598"},
    {TIdBytes(131, 0xAA),
     TextBytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
               "be hashed before being used by the HMAC algorithm."),
     -1, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de044"
     "6065c97440fa8c6a58"},
};

// Creates a new object for each call, so no key or digest state carries over between cases. The
// constructor raises when the library is not loaded, so the fixture must have loaded it first.
template <class THmac>
String Mac(const TIdBytes& AKey, const TIdBytes& AData, int32_t ATruncate = -1) {
    THmac LHmac;
    LHmac.SetKey(AKey);
    return BytesToLowerHex(LHmac.HashValue(AData, ATruncate));
}

// The caller decides the route by what is loaded. The 131-byte keys exceed both block sizes, 64
// and 128, so the long-key path runs for all three hashes.
void ExpectRfc4231() {
    for (const TRfc4231Case& C : KCases) {
        EXPECT_EQ(Mac<TIdHMACSHA256>(C.Key, C.Data, C.Truncate), C.Sha256);
        EXPECT_EQ(Mac<TIdHMACSHA384>(C.Key, C.Data, C.Truncate), C.Sha384);
        EXPECT_EQ(Mac<TIdHMACSHA512>(C.Key, C.Data, C.Truncate), C.Sha512);
    }
}

//--- 3.x: the generic construction over the library's digests -------------------------

using HMACSHA2Test = test::TlsLibraryTest;

TEST_F(HMACSHA2Test, GenericRouteMatchesRfc4231) {
    // Proves that the generic route is the one under test; the vectors alone would pass on either
    // route.
    EXPECT_FALSE(HMACLibraryReady());
    ExpectRfc4231();
}

TEST_F(HMACSHA2Test, RandomInputsMatchOpenSSLCommand) {
    for (size_t LSize : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(127), size_t(128), size_t(5000)}) {
        // Key lengths come out as 1, 2, 64, 65, 128, 129 and 51. They therefore include exactly
        // one block and one byte more for both SHA-256 (64) and SHA-512 (128).
        TIdBytes LKey = test::PseudoRandomBytes(LSize % 150 + 1, static_cast<uint32_t>(LSize) + 3);
        TIdBytes LData = test::PseudoRandomBytes(LSize, static_cast<uint32_t>(LSize));
        EXPECT_EQ(Mac<TIdHMACSHA256>(LKey, LData), test::OpenSSLHMACHex("sha256", LKey, LData)) << LSize;
        EXPECT_EQ(Mac<TIdHMACSHA512>(LKey, LData), test::OpenSSLHMACHex("sha512", LKey, LData)) << LSize;
    }
}

// The empty key is the empty key: two objects agree, and the code is the
// one anyone else computes.
TEST_F(HMACSHA2Test, EmptyKeyGivesTheRfc2104Code) {
    EXPECT_EQ(Mac<TIdHMACSHA256>(TIdBytes(), TextBytes("abc")),
              "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
    TIdHMACSHA256 LHmac;
    // SetKey is left out on purpose: hashing without a key must work and must not fill one in.
    LHmac.HashValue(TextBytes("abc"));
    EXPECT_TRUE(LHmac.Key().empty());
}

TEST_F(HMACSHA2Test, TruncateTo40ExtendsOnTheGenericRoute) {
    TIdHMACSHA256 LHmac;
    LHmac.SetKey(TextBytes("key"));
    TIdBytes LFull = LHmac.HashValue(TextBytes("data"));
    // SHA-256 yields 32 bytes, so a request for 40 gives the full code followed by 8 zero bytes,
    // while 16 keeps just the first half. Reusing one object also shows that each HashValue call
    // starts afresh with the same key.
    TIdBytes L40 = LHmac.HashValue(TextBytes("data"), 40);
    ASSERT_EQ(L40.size(), 40u);
    EXPECT_EQ(TIdBytes(L40.begin(), L40.begin() + 32), LFull);
    EXPECT_EQ(TIdBytes(L40.begin() + 32, L40.end()), TIdBytes(8, 0));
    EXPECT_EQ(LHmac.HashValue(TextBytes("data"), 16), TIdBytes(LFull.begin(), LFull.begin() + 16));
}

// These names have no hyphen, unlike the "SHA-384" in the message for an unavailable hash, so the
// two spellings are not interchangeable.
TEST_F(HMACSHA2Test, SizesAndNames) {
    TIdHMACSHA256 A;
    TIdHMACSHA384 B;
    TIdHMACSHA512 C;
    EXPECT_EQ(std::tuple(A.HashSize(), A.BlockSize(), A.HashName()), std::tuple(32, 64, String("SHA256")));
    EXPECT_EQ(std::tuple(B.HashSize(), B.BlockSize(), B.HashName()), std::tuple(48, 128, String("SHA384")));
    EXPECT_EQ(std::tuple(C.HashSize(), C.BlockSize(), C.HashName()), std::tuple(64, 128, String("SHA512")));
}

//--- Without the library ---------------------------------------------------------------------------

using HMACUnloadedTest = test::TlsLibraryUnloadedTest;

TEST_F(HMACUnloadedTest, CreatingWithoutTheLibraryRaises) {
    try {
        // The constructor itself must raise, before any key or data is given.
        TIdHMACSHA384 LHmac;
        FAIL() << "no exception";
    } catch (const EIdHMACHashNotAvailable& E) {
        EXPECT_STREQ(E.what(), "HMAC hash algorithm \"SHA-384\" is not available");
    }
    EXPECT_THROW(TIdHMACSHA256(), EIdHMACHashNotAvailable);
    EXPECT_THROW(TIdHMACSHA512(), EIdHMACHashNotAvailable);
}

// An object made while the library was loaded, used after it is gone,
// raises instead of computing without a digest.
TEST_F(HMACUnloadedTest, UseAfterUnloadRaises) {
    // The constructor needs a loaded library, so it is loaded just for that step and removed again
    // before hashing.
    ASSERT_TRUE(EnsureTlsLibraryLoaded());
    TIdHMACSHA256 LHmac;
    UnloadTlsLibrary();
    EXPECT_THROW(LHmac.HashValue(TextBytes("x")), Exception);
}

//--- 1.0: the library's own HMAC -------------------------------------------------------------------

class HMACLibraryRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Unloading comes first so that the load below really happens again, at the 1.0 level and
        // against the fake. The level has to be set before loading.
        UnloadTlsLibrary();
        SetTlsApiLevel(TlsApiLevel_1_0);
        ASSERT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
    }
    // Level 3.0 is put back for the tests that follow, after the library loaded at the 1.0 level
    // is gone.
    void TearDown() override {
        UnloadTlsLibrary();
        SetTlsApiLevel(TlsApiLevel_3_0);
    }
    // As a member it is constructed before SetUp and destroyed after TearDown, so the fake exists
    // during both the load and the final unload.
    test::TFakeTls10Library FLibrary;
};

TEST_F(HMACLibraryRouteTest, LibraryRouteMatchesRfc4231) {
    // Guards the route, as its counterpart does for the generic one: without it a silent fall back
    // to the generic construction would still match the vectors.
    EXPECT_TRUE(HMACLibraryReady());
    EXPECT_TRUE(TIdHMACSHA256::IsLibraryHMACAvailable());
    ExpectRfc4231();
    // Each context opened for the vectors must have been closed again; a leak leaves the count
    // above zero.
    EXPECT_EQ(test::TFakeTls10Library::HMACContextsOpen, 0);
}

// On this route a longer truncation leaves the full code; a long key goes
// to the library unchanged.
TEST_F(HMACLibraryRouteTest, TruncationOnlyCutsAndLongKeysStay) {
    TIdHMACSHA256 LHmac;
    TIdBytes LKey(131, 0xAA);
    LHmac.SetKey(LKey);
    EXPECT_EQ(LHmac.HashValue(TextBytes("data"), 40).size(), 32u);
    EXPECT_EQ(LHmac.HashValue(TextBytes("data"), 16).size(), 16u);
    // The generic construction would have replaced a key longer than the 64-byte block by its
    // digest; here the caller still reads back all 131 bytes.
    EXPECT_EQ(LHmac.Key(), LKey);
    // The empty key reaches the library as the empty key.
    EXPECT_EQ(Mac<TIdHMACSHA256>(TIdBytes(), TextBytes("abc")),
              "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351");
}

TEST_F(HMACLibraryRouteTest, FailedFinalRaisesAndReleasesTheContext) {
    // Set before hashing, so that the failure strikes at the last step, when a context is already
    // open.
    test::TFakeTls10Library::FailHMACFinal = true;
    TIdHMACSHA256 LHmac;
    LHmac.SetKey(TextBytes("k"));
    try {
        LHmac.HashValue(TextBytes("data"));
        FAIL() << "no exception";
    } catch (const EIdHMACError& E) {
        // Just the first 16 characters are compared, which is the length of the expected prefix;
        // whatever follows in the message is left free.
        EXPECT_EQ(String(E.what()).substr(0, 16), "HMAC_Final error");
    }
    // The exception path must close the context too, not just the normal return.
    EXPECT_EQ(test::TFakeTls10Library::HMACContextsOpen, 0);
}

}  // namespace
}  // namespace qzv
