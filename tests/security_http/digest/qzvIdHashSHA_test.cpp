/*
 * Checks SHA-1 and SHA-2 digests against published examples and against what the openssl command
 * computes for the same bytes. One template runs a table of examples through both the string and
 * the stream form of whichever hash class it is given. SHA-1 is run with the TLS library unloaded
 * and loaded, because it must give the same digests either way. SHA-2 is computed only with the
 * library loaded, so a separate fixture that keeps it unloaded checks that hashing raises the
 * right exception instead.
 */
#include "security_http/digest/qzvIdHashSHA.h"

#include <gtest/gtest.h>

#include <functional>

#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HexBytes.h"
#include "support/OpenSSLTool.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::TextBytes;

// A million "a".
const String KMillionA(1000000, 'a');
// 56 bytes, or 448 bits. SHA-1 and SHA-256 use 64-byte blocks, and 56 + 1 padding byte + 8 length
// bytes = 65, so the padding spills into a second block.
const String K448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits: the same spill for the 128-byte blocks of SHA-384 and SHA-512, as 112 +
// 1 + 16 = 129.
const String K896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// Message is a String so that the entries can take the constants above. Those are built at run
// time, so they must stay defined before the tables that copy them. Digest is lower-case hex.
struct TSHAVector {
    String Message;
    const char* Digest;
};

// FIPS 180-4 examples (NIST): "abc", the two-block message and a million "a".
const TSHAVector KSHA1Vectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {K448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {KMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};
// Tests below pick entries by index: [2] here must stay K448, and [1] in the SHA-1 table must stay
// "abc".
const TSHAVector KSHA256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {K448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {KMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};
const TSHAVector KSHA384Vectors[] = {
    {"abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {K896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {KMillionA,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
};
const TSHAVector KSHA512Vectors[] = {
    {"abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f"},
    {K896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2654"
     "5e96e55b874be909"},
    {KMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e"
     "4eadb217ad8cc09b"},
};

// THash has to be named by the caller, while N is deduced from the table, so a table can grow
// without other changes.
template <class THash, size_t N>
void ExpectVectors(const TSHAVector (&AVectors)[N]) {
    // One object serves the whole table, so state left over from one message would spoil the next
    // digest.
    THash LHash;
    for (const TSHAVector& V : AVectors) {
        const String& LText = V.Message;
        EXPECT_EQ(BytesToLowerHex(LHash.HashString(LText)), V.Digest) << LText.size() << " bytes";
        // The same through a stream.
        TStringStream LStream(LText);
        // The hex form is upper case while the tables are lower case, hence UpperCase. Failures
        // print the size, since one message is a million characters long.
        EXPECT_EQ(LHash.HashStreamAsHex(&LStream), UpperCase(V.Digest)) << LText.size() << " bytes";
    }
}

using SHA1PathTest = test::TlsLibraryPathTest;

TEST_P(SHA1PathTest, MatchesFips180Examples) {
    // Confirms that the run is on the path its parameter asks for; otherwise both runs could pass
    // on the same code.
    EXPECT_EQ(TIdHashSHA1::IsIntfAvailable(), GetParam());
    ExpectVectors<TIdHashSHA1>(KSHA1Vectors);
}

TEST_P(SHA1PathTest, RandomInputsMatchOpenSSLCommand) {
    TIdHashSHA1 LHash;
    // With 64-byte blocks, 55 + 1 + 8 = 64 just fits one block and 56 needs a second. 2047 to 2049
    // straddle a 2048-byte piece.
    for (size_t LSize : {size_t(1), size_t(55), size_t(56), size_t(64), size_t(65), size_t(2047), size_t(2048),
                         size_t(2049), size_t(70001)}) {
        TIdBytes LData = test::PseudoRandomBytes(LSize, static_cast<uint32_t>(LSize));
        EXPECT_EQ(BytesToLowerHex(LHash.HashBytes(LData)), test::OpenSSLDigestHex("sha1", LData)) << LSize;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, SHA1PathTest, ::testing::Values(false, true), test::TlsPathName);

using SHA2Test = test::TlsLibraryTest;

TEST_F(SHA2Test, MatchesFips180Examples) {
    EXPECT_TRUE(TIdHashSHA256::IsAvailable());
    EXPECT_TRUE(TIdHashSHA384::IsAvailable());
    EXPECT_TRUE(TIdHashSHA512::IsAvailable());
    ExpectVectors<TIdHashSHA256>(KSHA256Vectors);
    ExpectVectors<TIdHashSHA384>(KSHA384Vectors);
    ExpectVectors<TIdHashSHA512>(KSHA512Vectors);
}

// Lengths around the 2048-byte pieces the stream path feeds, and the hex
// form of the whole digest.
TEST_F(SHA2Test, RandomInputsMatchOpenSSLCommand) {
    TIdHashSHA256 L256;
    TIdHashSHA384 L384;
    TIdHashSHA512 L512;
    // 111 + 1 + 16 = 128 fills exactly one SHA-384 or SHA-512 block, and 112 needs another.
    for (size_t LSize : {size_t(0), size_t(111), size_t(112), size_t(2047), size_t(2048), size_t(2049),
                         size_t(100000)}) {
        TIdBytes LData = test::PseudoRandomBytes(LSize, static_cast<uint32_t>(LSize) + 1);
        TBytesStream LStream(LData);
        EXPECT_EQ(L256.HashStreamAsHex(&LStream), UpperCase(test::OpenSSLDigestHex("sha256", LData))) << LSize;
        EXPECT_EQ(BytesToLowerHex(L384.HashBytes(LData)), test::OpenSSLDigestHex("sha384", LData)) << LSize;
        EXPECT_EQ(BytesToLowerHex(L512.HashBytes(LData)), test::OpenSSLDigestHex("sha512", LData)) << LSize;
    }
}

TEST_F(SHA2Test, PiecesHashAsTheirConcatenation) {
    TIdHashSHA256 LHash;
    TIdBytes A = TextBytes("abcdbcdecdefdefgefghfghighijhijk");
    TIdBytes B = TextBytes("ijkljklmklmnlmnomnopnopq");
    // The pieces are 32 and 24 bytes and join to the 56 of K448. The empty piece between them must
    // neither add anything nor end the input.
    EXPECT_EQ(BytesToLowerHex(LHash.HashPieces({A, TIdBytes(), B})), KSHA256Vectors[2].Digest);
}

using SHA2UnloadedTest = test::TlsLibraryUnloadedTest;

// Only the library computes SHA-2: unavailable, and a call raises rather
// than give an empty digest.
TEST_F(SHA2UnloadedTest, UnavailableWithoutTheLibrary) {
    EXPECT_FALSE(TIdHashSHA256::IsAvailable());
    EXPECT_FALSE(TIdHashSHA384::IsAvailable());
    EXPECT_FALSE(TIdHashSHA512::IsAvailable());
    // SHA-1 stays available here although its IsIntfAvailable is false without the library: the
    // first counts the native code, the second does not.
    EXPECT_TRUE(TIdHashSHA1::IsAvailable());
    TIdHashSHA256 LHash;
    EXPECT_THROW(LHash.HashStringAsHex("abc"), Exception);
}

// Every hashing form of every SHA-2 class says the algorithm is missing,
// not that the library failed.
TEST_F(SHA2UnloadedTest, HashingRaisesHashNotAvailable) {
    TIdHashSHA256 L256;
    TIdHashSHA384 L384;
    TIdHashSHA512 L512;
    const struct {
        TIdHash* Hash;
        const char* Message;
    } KCases[] = {
        {&L256, "Hash algorithm SHA-256 is not available"},
        {&L384, "Hash algorithm SHA-384 is not available"},
        {&L512, "Hash algorithm SHA-512 is not available"},
    };
    for (const auto& C : KCases) {
        TMemoryStream LStream;
        LStream.WriteBuffer("abc", 3);
        // Stream hashing without a start reads from the current position, so the stream is rewound
        // after writing.
        LStream.SetPosition(0);
        // The forms include empty input, which must raise as well and not return a digest. The
        // lambdas hold references to C and LStream, so they are used only within this pass of the
        // loop.
        const std::function<void()> KForms[] = {
            [&] { C.Hash->HashBytes(TextBytes("abc")); },
            [&] { C.Hash->HashBytes(TIdBytes()); },
            [&] { C.Hash->HashStringAsHex("abc"); },
            [&] { C.Hash->HashStream(&LStream); },
            [&] { C.Hash->HashPieces({TextBytes("a"), TextBytes("bc")}); },
        };
        for (const auto& LForm : KForms) {
            // A try block instead of EXPECT_THROW, because the message is compared as well as the
            // type. Any other standard exception is reported with its own text, and the remaining
            // forms still run.
            try {
                LForm();
                ADD_FAILURE() << C.Message << ": no exception";
            } catch (const EIdHashNotAvailable& E) {
                EXPECT_STREQ(E.what(), C.Message);
            } catch (const std::exception& E) {
                ADD_FAILURE() << C.Message << ": " << E.what();
            }
        }
    }
    // The other digests still compute natively.
    TIdHashSHA1 LSHA1;
    EXPECT_EQ(BytesToLowerHex(LSHA1.HashBytes(TextBytes("abc"))), KSHA1Vectors[1].Digest);
}

}  // namespace
}  // namespace qzv
