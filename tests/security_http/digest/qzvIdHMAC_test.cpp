#include "security_http/digest/qzvIdHMAC.h"

#include <gtest/gtest.h>

#include <set>

#include "security_http/digest/qzvIdHashMessageDigest.h"
#include "security_http/digest/qzvIdHashSHA.h"
#include "support/HexBytes.h"
#include "support/OpenSSLTool.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;
using test::TextBytes;

// The generic construction over the native MD5 and SHA-1, which need no
// library: RFC 2202 has its vectors.
template <class THash>
class TTestHMAC : public TIdHMAC {
public:
    TTestHMAC(int32_t AHashSize) : TIdHMAC(AHashSize, 64, "test") { SetHashObject(new THash()); }

protected:
    TIdHash* CreateHashObject() override { return new THash(); }
    bool LibraryHMACAvailable() override { return false; }
    TIdHMACIntCtx OpenLibraryHMAC(const TIdBytes&) override { return nullptr; }
};
using THMACMD5 = TTestHMAC<TIdHashMessageDigest5>;
using THMACSHA1 = TTestHMAC<TIdHashSHA1>;

struct TRfc2202Case {
    TIdBytes Key;
    TIdBytes Data;
    const char* Mac;
};

// RFC 2202 sections 2 and 3 (the truncated case 5 is checked in full).
const TRfc2202Case KMD5Cases[] = {
    {TIdBytes(16, 0x0B), TextBytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
    {TextBytes("Jefe"), TextBytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
    {TIdBytes(16, 0xAA), TIdBytes(50, 0xDD), "56be34521d144c88dbb8c733f0e8b3f6"},
    {HexToBytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), TIdBytes(50, 0xCD),
     "697eaf0aca3a3aea3a75164746ffaa79"},
    {TIdBytes(16, 0x0C), TextBytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
    {TIdBytes(80, 0xAA), TextBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {TIdBytes(80, 0xAA), TextBytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "6f630fad67cda0ee1fb1f562db3aa53e"},
};
const TRfc2202Case KSHA1Cases[] = {
    {TIdBytes(20, 0x0B), TextBytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
    {TextBytes("Jefe"), TextBytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {TIdBytes(20, 0xAA), TIdBytes(50, 0xDD), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {HexToBytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), TIdBytes(50, 0xCD),
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {TIdBytes(20, 0x0C), TextBytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {TIdBytes(80, 0xAA), TextBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {TIdBytes(80, 0xAA), TextBytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

using HMACTest = test::TlsLibraryUnloadedTest;

TEST_F(HMACTest, GenericConstructionMatchesRfc2202) {
    for (const TRfc2202Case& C : KMD5Cases) {
        THMACMD5 LHmac(16);
        LHmac.SetKey(C.Key);
        EXPECT_EQ(BytesToLowerHex(LHmac.HashValue(C.Data)), C.Mac);
    }
    for (const TRfc2202Case& C : KSHA1Cases) {
        THMACSHA1 LHmac(20);
        LHmac.SetKey(C.Key);
        EXPECT_EQ(BytesToLowerHex(LHmac.HashValue(C.Data)), C.Mac);
    }
}

// RFC 2104 with an empty key: K0 is all zeros. Nothing random is made up,
// so two objects agree and the code can be checked.
TEST_F(HMACTest, EmptyKeyIsTheEmptyKey) {
    THMACMD5 A(16), B(16);
    EXPECT_EQ(BytesToLowerHex(A.HashValue(TIdBytes())), "74e6f7298a9c2d168935f58c001bad88");
    EXPECT_TRUE(A.Key().empty());
    THMACSHA1 C(20);
    EXPECT_EQ(BytesToLowerHex(C.HashValue(TextBytes("abc"))), "9b4a918f398d74d3e367970aba3cbe54e4d2b5d9");
    EXPECT_EQ(A.HashValue(TextBytes("x")), B.HashValue(TextBytes("x")));
}

// A key of exactly one block is used as it is; one byte more is replaced
// by its digest, which the caller sees in Key.
TEST_F(HMACTest, KeyLongerThanTheBlockIsReplacedByItsDigest) {
    TIdBytes LData = TextBytes("data");
    TIdBytes LBlockKey(64, 0x42);
    THMACMD5 LExact(16);
    LExact.SetKey(LBlockKey);
    EXPECT_EQ(BytesToLowerHex(LExact.HashValue(LData)), test::OpenSSLHMACHex("md5", LBlockKey, LData));
    EXPECT_EQ(LExact.Key(), LBlockKey);

    TIdBytes LLongKey(65, 0x42);
    THMACMD5 LLong(16);
    LLong.SetKey(LLongKey);
    EXPECT_EQ(BytesToLowerHex(LLong.HashValue(LData)), test::OpenSSLHMACHex("md5", LLongKey, LData));
    EXPECT_EQ(LLong.Key(), TIdHashMessageDigest5().HashBytes(LLongKey));
}

TEST_F(HMACTest, TruncationCutsOrExtendsWithZeros) {
    THMACSHA1 LHmac(20);
    LHmac.SetKey(TIdBytes(20, 0x0C));
    TIdBytes LFull = LHmac.HashValue(TextBytes("Test With Truncation"));
    // RFC 2202 case 5 gives the 96-bit form.
    EXPECT_EQ(BytesToLowerHex(LHmac.HashValue(TextBytes("Test With Truncation"), 12)), "4c1a03424b55e07fe7f27be1");
    TIdBytes LLonger = LHmac.HashValue(TextBytes("Test With Truncation"), 28);
    ASSERT_EQ(LLonger.size(), 28u);
    EXPECT_TRUE(std::equal(LFull.begin(), LFull.end(), LLonger.begin()));
    EXPECT_EQ(TIdBytes(LLonger.begin() + 20, LLonger.end()), TIdBytes(8, 0));
    EXPECT_TRUE(LHmac.HashValue(TextBytes("x"), 0).empty());
}

TEST_F(HMACTest, KeyBuilderDrawsFullBytesFromTheSystemSource) {
    EXPECT_TRUE(TIdHMACKeyBuilder::Key(0).empty());
    EXPECT_EQ(TIdHMACKeyBuilder::IV(12).size(), 12u);
    // 4096 bytes from a generator limited to 0-254 would lack 255 with
    // probability about 1e-7; values cover the whole byte range.
    TIdBytes LKey = TIdHMACKeyBuilder::Key(4096);
    std::set<uint8_t> LSeen(LKey.begin(), LKey.end());
    EXPECT_GT(LSeen.size(), 250u);
    EXPECT_TRUE(LSeen.count(255));
    EXPECT_NE(TIdHMACKeyBuilder::Key(32), TIdHMACKeyBuilder::Key(32));
}

}  // namespace
}  // namespace qzv
