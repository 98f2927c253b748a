/*
 * Pins down the Base64 helpers that turn bytes into unpadded Base64URL text and back. Encoding
 * goes through the standard form and then swaps characters and drops padding; the way back
 * restores both. The strict decoder is held to one text per byte sequence and reports refusal by
 * false, not by an exception.
 */
#include "ai/jwt/qzvHTTP_JWT_Helpers.h"

#include <gtest/gtest.h>

#include "support/HexBytes.h"

namespace qzv {
namespace {

using test::HexToBytes;
using test::TextBytes;

// RFC 4648 section 10, and the bytes whose Base64 needs "+", "/" and a
// single "=".
TEST(JWTBase64, StandardAndURLForms) {
    struct TCase {
        TIdBytes Bytes;
        const char* Standard;
        const char* URL;
    };
    const TCase KCases[] = {
        {TIdBytes(), "", ""},
        {TextBytes("f"), "Zg==", "Zg"},
        {TextBytes("fo"), "Zm8=", "Zm8"},
        {TextBytes("foo"), "Zm9v", "Zm9v"},
        {TextBytes("foob"), "Zm9vYg==", "Zm9vYg"},
        {TextBytes("fooba"), "Zm9vYmE=", "Zm9vYmE"},
        {TextBytes("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
        {HexToBytes("fbff fb ff"), "+//7/w==", "-__7_w"},
        {HexToBytes("fbef be"), "++++", "----"},
        {HexToBytes("fbff bf ff"), "+/+//w==", "-_-__w"},
        {HexToBytes("03 e0 ff fe"), "A+D//g==", "A-D__g"},
        {HexToBytes("fb ff"), "+/8=", "-_8"},
    };
    // Each row is taken both ways. Padding is rebuilt from the length alone: "Zg" has 2 characters
    // and gains "==", "Zm8" has 3 and gains "=".
    for (const TCase& C : KCases) {
        EXPECT_EQ(EncodeBase64Bytes(C.Bytes), C.Standard);
        EXPECT_EQ(Base64ToBase64URL(C.Standard), C.URL);
        EXPECT_EQ(EncodeBase64URLBytes(C.Bytes), C.URL);
        EXPECT_EQ(Base64URLToBase64(C.URL), C.Standard);
        EXPECT_EQ(DecodeBase64Bytes(Base64URLToBase64(C.URL)), C.Bytes);
        TIdBytes LDecoded;
        EXPECT_TRUE(TryDecodeBase64URLBytes(C.URL, LDecoded)) << C.URL;
        EXPECT_EQ(LDecoded, C.Bytes);
    }
}

TEST(JWTBase64, LineBreaksOfAnEncoderAreRemoved) {
    // A CR LF pair, a lone CR and a lone LF all go, along with the padding.
    EXPECT_EQ(Base64ToBase64URL("Zm9v\r\nYmFy\rYg\n=="), "Zm9vYmFyYg");
    EXPECT_EQ(Base64ToBase64URL("Zg=\r\n="), "Zg");
}

// No encoder makes a length of 1 modulo 4: it is padded with three "=" and
// then refused.
TEST(JWTBase64, LengthOneModuloFourIsPaddedAndFailsToDecode) {
    EXPECT_EQ(Base64URLToBase64("Zm9vY"), "Zm9vY===");
    EXPECT_EQ(Base64URLToBase64("A"), "A===");
    EXPECT_THROW(DecodeBase64Bytes(Base64URLToBase64("Zm9vY")), EIdException);
    // Filled beforehand, to show that a refusal empties the output instead of leaving old bytes.
    TIdBytes LBytes = TextBytes("left over");
    EXPECT_FALSE(TryDecodeBase64URLBytes("Zm9vY", LBytes));
    EXPECT_TRUE(LBytes.empty());
}

// Texts the decoder would take but that no encoder of these bytes makes.
TEST(JWTBase64, OnlyTheCanonicalURLTextDecodes) {
    // "Zh" would decode to the same byte as "Zg", and "Zm9" to the same two as "Zm8": they differ
    // in spare bits only.
    for (const char* LText :
         {"Zg==", "Zm8=", "-_8=", "+/8", "Zm9v YmFy", "Zm9v\nYmFy", "Zh", "Zm9", "-_9", "Zm$v", "Zm9vÿ"}) {
        TIdBytes LBytes;
        EXPECT_FALSE(TryDecodeBase64URLBytes(LText, LBytes)) << LText;
    }
}

}  // namespace
}  // namespace qzv
