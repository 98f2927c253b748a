/*
 * Checks the SHA-2 digests in three sizes, first against known digests written out here and then
 * against the OpenSSL command for lengths where padding is delicate. Both tests compare lower-case
 * hex text, so a failure shows the two digests in readable form.
 */
#include "platform/rtl/Hash.h"

#include <gtest/gtest.h>

#include "support/HexBytes.h"
#include "support/OpenSSLTool.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::TextBytes;

TEST(HashSHA2, MatchesFips180Examples) {
    const String K896 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnop"
        "qrstu";
    struct TCase {
        String Message;
        TSHA2Version Version;
        const char* Digest;
    };
    // The digests must be in lower case, as they are compared as text. The 56-byte message is the
    // shortest length that forces a second 64-byte block, and K896, with 112 bytes, does the same
    // for the 128-byte blocks of SHA-384 and SHA-512.
    const TCase KCases[] = {
        {"", SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", SHA256,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abc", SHA384,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {K896, SHA384,
         "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
        {"abc", SHA512,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
         "e80e2a9ac94fa54ca49f"},
        {K896, SHA512,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd"
         "26545e96e55b874be909"},
    };
    for (const TCase& C : KCases)
        EXPECT_EQ(BytesToLowerHex(THashSHA2::GetHashBytes(TextBytes(C.Message), C.Version)), C.Digest)
            << C.Message.size() << " bytes, version " << int(C.Version);
}

// Lengths on both sides of where the padding needs a second block.
TEST(HashSHA2, PaddingBoundariesMatchOpenSSLCommand) {
    // Padding adds one byte and a length field of 8 bytes, or 16 for the larger versions. So 55 +
    // 1 + 8 just fills a block of 64 and 56 spills over; likewise 111 + 1 + 16 fills 128 and 112
    // does not fit. 5000 runs through many blocks.
    for (size_t LSize : {size_t(55), size_t(56), size_t(63), size_t(64), size_t(111), size_t(112), size_t(127),
                         size_t(128), size_t(129), size_t(5000)}) {
        // Made once per length, so that the command and all three versions hash the same bytes.
        const TBytes LData = test::PseudoRandomBytes(LSize, static_cast<uint32_t>(LSize));
        EXPECT_EQ(BytesToLowerHex(THashSHA2::GetHashBytes(LData, SHA256)), test::OpenSSLDigestHex("sha256", LData))
            << LSize;
        EXPECT_EQ(BytesToLowerHex(THashSHA2::GetHashBytes(LData, SHA384)), test::OpenSSLDigestHex("sha384", LData))
            << LSize;
        EXPECT_EQ(BytesToLowerHex(THashSHA2::GetHashBytes(LData, SHA512)), test::OpenSSLDigestHex("sha512", LData))
            << LSize;
    }
}

}  // namespace
}  // namespace qzv
