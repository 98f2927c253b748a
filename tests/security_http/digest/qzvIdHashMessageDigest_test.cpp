#include "security_http/digest/qzvIdHashMessageDigest.h"

#include <gtest/gtest.h>

#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HexBytes.h"
#include "support/OpenSSLTool.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::TextBytes;

struct TDigestVector {
    const char* Message;
    const char* Digest;
};

// RFC 1320 appendix A.5.
constexpr TDigestVector KMD4Vectors[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"message digest", "d9130a8164549fe818874806e1c7014b"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "e33b4ddc9c38f2199c3e7b164fcc0536"},
};

// RFC 1321 appendix A.5.
constexpr TDigestVector KMD5Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Both digests on both paths: the library unloaded (own code) and loaded.
using MessageDigestTest = test::TlsLibraryPathTest;

TEST_P(MessageDigestTest, MD4MatchesRfc1320) {
    TIdHashMessageDigest4 LHash;
    for (const TDigestVector& V : KMD4Vectors) {
        EXPECT_EQ(BytesToLowerHex(LHash.HashBytes(TextBytes(V.Message))), V.Digest) << V.Message;
        EXPECT_EQ(LHash.HashStringAsHex(V.Message), UpperCase(V.Digest)) << V.Message;
    }
}

TEST_P(MessageDigestTest, MD5MatchesRfc1321) {
    TIdHashMessageDigest5 LHash;
    for (const TDigestVector& V : KMD5Vectors) {
        EXPECT_EQ(BytesToLowerHex(LHash.HashBytes(TextBytes(V.Message))), V.Digest) << V.Message;
        EXPECT_EQ(LHash.HashStringAsHex(V.Message), UpperCase(V.Digest)) << V.Message;
    }
}

// Sizes around the padding boundaries (55 fits the length in the block, 56
// needs another) and several blocks, against the openssl command.
TEST_P(MessageDigestTest, RandomInputsMatchOpenSSLCommand) {
    TIdHashMessageDigest4 LMD4;
    TIdHashMessageDigest5 LMD5;
    for (size_t LSize : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65),
                         size_t(119), size_t(120), size_t(1000), size_t(100003)}) {
        TIdBytes LData = test::PseudoRandomBytes(LSize, static_cast<uint32_t>(LSize) + 7);
        EXPECT_EQ(BytesToLowerHex(LMD5.HashBytes(LData)), test::OpenSSLDigestHex("md5", LData)) << LSize;
        EXPECT_EQ(BytesToLowerHex(LMD4.HashBytes(LData)), test::OpenSSLDigestHex("md4", LData)) << LSize;
    }
}

TEST_P(MessageDigestTest, StreamSlices) {
    TIdHashMessageDigest5 LHash;
    TMemoryStream LStream;
    LStream.WriteBuffer("xxabcyy", 7);

    // From a start position, limited to a size.
    EXPECT_EQ(LHash.HashStreamAsHex(&LStream, 2, 3), "900150983CD24FB0D6963F7D28E17F72");
    // -1 hashes from the current position; a size past the end takes the rest.
    LStream.SetPosition(5);
    EXPECT_EQ(BytesToLowerHex(LHash.HashStream(&LStream, -1, 100)), BytesToLowerHex(LHash.HashBytes(TextBytes("yy"))));
    // Size 0 is the digest of empty input.
    EXPECT_EQ(LHash.HashStreamAsHex(&LStream, 0, 0), "D41D8CD98F00B204E9800998ECF8427E");
    // Without start and size: from the position to the end.
    LStream.SetPosition(2);
    EXPECT_EQ(BytesToLowerHex(LHash.HashStream(&LStream)), BytesToLowerHex(LHash.HashBytes(TextBytes("abcyy"))));
}

INSTANTIATE_TEST_SUITE_P(Paths, MessageDigestTest, ::testing::Values(false, true), test::TlsPathName);

using MessageDigestAvailabilityTest = test::TlsLibraryUnloadedTest;

// MD5 reports the library digest: not available without it, yet computed.
TEST_F(MessageDigestAvailabilityTest, MD5ReportsTheLibraryNotTheNativeCode) {
    EXPECT_FALSE(TIdHashMessageDigest5::IsAvailable());
    EXPECT_EQ(TIdHashMessageDigest5().HashStringAsHex("abc"), "900150983CD24FB0D6963F7D28E17F72");
    ASSERT_TRUE(EnsureTlsLibraryLoaded());
    EXPECT_TRUE(TIdHashMessageDigest5::IsAvailable());
}

// The 3.x library lists MD4 but refuses it without its legacy provider: the
// trial says so and the own code answers.
TEST_F(MessageDigestAvailabilityTest, MD4FallsBackWhenTheLibraryRefusesIt) {
    ASSERT_TRUE(EnsureTlsLibraryLoaded());
    EXPECT_TRUE(TlsFunctionBound(tfEVP_md4));
    EXPECT_FALSE(HasDigestMD4());
    EXPECT_FALSE(TIdHashMessageDigest4::IsIntfAvailable());
    EXPECT_EQ(TIdHashMessageDigest4().HashStringAsHex("abc"), "A448017AAF21D8525FC10AE87AA6729D");
}

}  // namespace
}  // namespace qzv
