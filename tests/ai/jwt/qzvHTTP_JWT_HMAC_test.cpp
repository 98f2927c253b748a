/*
 * Exercises an HMAC token signer with published codes and tokens, with PyJWT, and with altered
 * tokens. One secret serves both directions: signing takes it as bytes and gives the raw code,
 * validation takes it as text together with the three token parts. HMAC gives the same result for
 * the same input, so results are compared directly and not only verified. The last fixture points
 * the library folder at a place that does not exist and expects both directions to raise an
 * exception.
 */
#include "ai/jwt/qzvHTTP_JWT_HMAC.h"

#include <gtest/gtest.h>

#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HexBytes.h"
#include "support/JwtOracle.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;
using test::TextBytes;

class JWTHMACTest : public test::TlsLibraryTest {
protected:
    TqzvHTTP_JWT_HMAC FSigner;

    // Any constant other than the first two ends up at HMAC512. Value and key are both raw bytes,
    // so a binary key needs no conversion.
    TIdBytes Sign(int32_t AAlgorithm, const TIdBytes& AValue, const TIdBytes& AKey) {
        if (AAlgorithm == jwtHS256) return FSigner.SignHMAC256(AValue, AKey);
        return AAlgorithm == jwtHS384 ? FSigner.SignHMAC384(AValue, AKey) : FSigner.SignHMAC512(AValue, AKey);
    }
    bool Validate(int32_t AAlgorithm, const String& AHeader, const String& APayload, const String& ASignature,
                  const String& AKey) {
        if (AAlgorithm == jwtHS256) return FSigner.ValidateHMAC256(AHeader, APayload, ASignature, AKey);
        return AAlgorithm == jwtHS384 ? FSigner.ValidateHMAC384(AHeader, APayload, ASignature, AKey)
                                      : FSigner.ValidateHMAC512(AHeader, APayload, ASignature, AKey);
    }
};

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block).
TEST_F(JWTHMACTest, Rfc4231Vectors) {
    // Parentheses give 20 bytes of 0x0B; braces would give a list of two bytes. The 131 bytes of
    // the other key exceed the block of SHA-256 (64) and that of SHA-384 and SHA-512 (128), so
    // HMAC hashes this key first at each size.
    const TIdBytes LKey1(20, 0x0B), LKey6(131, 0xAA);
    const TIdBytes LData1 = TextBytes("Hi There"), LData2 = TextBytes("what do ya want for nothing?");
    const TIdBytes LData6 = TextBytes("Test Using Larger Than Block-Size Key - Hash Key First");
    // Key and Data point to the local byte arrays, which must therefore outlive the table.
    struct TCase {
        int32_t Algorithm;
        const TIdBytes* Key;
        const TIdBytes* Data;
        const char* Mac;
    };
    const TIdBytes LJefe = TextBytes("Jefe");
    const TCase KCases[] = {
        {jwtHS256, &LKey1, &LData1, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {jwtHS384, &LKey1, &LData1,
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
        {jwtHS512, &LKey1, &LData1,
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f"
         "1"
         "702e696c203a126854"},
        {jwtHS256, &LJefe, &LData2, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {jwtHS384, &LJefe, &LData2,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {jwtHS512, &LJefe, &LData2,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6"
         "b"
         "4b636e070a38bce737"},
        {jwtHS256, &LKey6, &LData6, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {jwtHS384, &LKey6, &LData6,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {jwtHS512, &LKey6, &LData6,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0"
         "a"
         "ec8b915a985d786598"},
    };
    // The expected codes are in lower-case hex, so the result has to be turned into the same form
    // for a text comparison.
    for (const TCase& C : KCases) EXPECT_EQ(BytesToLowerHex(Sign(C.Algorithm, *C.Data, *C.Key)), C.Mac) << C.Algorithm;
}

// RFC 7515 A.1 on its own signing input (its header holds CR LF and blanks)
// and RFC 7520 4.4; the secrets are binary, carried as text byte for byte.
TEST_F(JWTHMACTest, PublishedTokens) {
    struct TCase {
        const char* Key;
        const char* Header;
        const char* Payload;
        const char* Signature;
    };
    const TCase KCases[] = {
        {"AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow",
         "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9",
         "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ",
         "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"},
        {"hJtXIZ2uSN5kbQfbtTNWbpdmhkV8FJG-Onbc6mxCcYg",
         "eyJhbGciOiJIUzI1NiIsImtpZCI6IjAxOGMwYWU1LTRkOWItNDcxYi1iZmQ2LWVlZjMxNGJjNzAzNyJ9",
         "SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbywgZ29pbmcgb3V0IHlvdXIgZG9vci4gWW91IHN0ZXAgb250byB0aGUgcm9hZCwgY"
         "W5k"
         "IGlmIHlvdSBkb24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXigJlzIG5vIGtub3dpbmcgd2hlcmUgeW91IG1pZ2h0IGJlIHN3ZXB0IG9mZiB0b"
         "y4",
         "s0h6KThzkfBBBkLspW1h84VsJZFTsPPqMDA7g1Md7p0"},
    };
    for (const TCase& C : KCases) {
        // The published secrets are in Base64URL, while the decoder takes the standard form: 86
        // characters gain "==" and give 64 bytes, 43 gain "=" and give 32.
        const TIdBytes LKey = DecodeBase64Bytes(Base64URLToBase64(C.Key));
        // What is signed is the encoded text with its dot, not the decoded JSON.
        const TIdBytes LSigned = TextBytes(String(C.Header) + "." + C.Payload);
        EXPECT_EQ(EncodeBase64URLBytes(FSigner.SignHMAC256(LSigned, LKey)), C.Signature);
        // Built from a range, so the length comes from the bytes. A zero byte in the secret would
        // end the text early if it were built from a C string.
        const String LSecret(LKey.begin(), LKey.end());
        EXPECT_TRUE(FSigner.ValidateHMAC256(C.Header, C.Payload, C.Signature, LSecret));
    }
}

// One signature, changed in every way a peer could change it: never valid,
// never an exception.
TEST_F(JWTHMACTest, TamperedTokensAreRefused) {
    const String LHeader = "eyWuuKaoJkTMEjF1JxO8", LPayload = "eyJzdWIiOiJhIn0", LSecret = "secret";
    const String LSignature =
        EncodeBase64URLBytes(FSigner.SignHMAC256(TextBytes(LHeader + "." + LPayload), TextBytes(LSecret)));
    // Without a valid starting point, each refusal below could have another cause than the change
    // under test.
    ASSERT_TRUE(FSigner.ValidateHMAC256(LHeader, LPayload, LSignature, LSecret));
    // The replacement is a valid Base64URL character that differs from the old one, so the case
    // tests a changed value and not a bad character.
    auto Changed = [](String AText, size_t AIndex) {
        AText[AIndex] = AText[AIndex] == 'A' ? 'B' : 'A';
        return AText;
    };
    struct TCase {
        const char* Name;
        String Header, Payload, Signature, Secret;
    };
    // The signature is 32 bytes, thus 43 characters. The standard form gains a "=" and so differs
    // even if it holds neither "+" nor "/". One character more makes 44, which decode to 33 bytes;
    // one less makes 42, which decode to 31. The HMAC384 code has 48 bytes, so it fails although
    // the secret is right.
    const TCase KCases[] = {
        {"first signature character", LHeader, LPayload, Changed(LSignature, 0), LSecret},
        {"last signature character", LHeader, LPayload, Changed(LSignature, LSignature.size() - 1), LSecret},
        {"header character", Changed(LHeader, 3), LPayload, LSignature, LSecret},
        {"payload character", LHeader, Changed(LPayload, 5), LSignature, LSecret},
        {"wrong secret", LHeader, LPayload, LSignature, "Secret"},
        {"padded", LHeader, LPayload, LSignature + "=", LSecret},
        {"standard alphabet", LHeader, LPayload, Base64URLToBase64(LSignature), LSecret},
        {"one character more", LHeader, LPayload, LSignature + "A", LSecret},
        {"one character less", LHeader, LPayload, LSignature.substr(1), LSecret},
        {"length 1 modulo 4", LHeader, LPayload, "A", LSecret},
        {"empty", LHeader, LPayload, "", LSecret},
        {"another algorithm's", LHeader, LPayload,
         EncodeBase64URLBytes(FSigner.SignHMAC384(TextBytes(LHeader + "." + LPayload), TextBytes(LSecret))), LSecret},
    };
    // A validator that raised an exception would fail the test too, so this also holds the rule
    // that bad text gives plain false.
    for (const TCase& C : KCases)
        EXPECT_FALSE(FSigner.ValidateHMAC256(C.Header, C.Payload, C.Signature, C.Secret)) << C.Name;
}

// PyJWT verifies our tokens and signs tokens for our verifiers, each size.
TEST_F(JWTHMACTest, PyJWTAgreesBothWays) {
    const char* KNames[] = {"HS256", "HS384", "HS512"};
    // Holds a two-byte UTF-8 character and blanks, so both sides must use the same bytes for the
    // secret. The escape \xA9 ends before the "t" because that is no hex digit; a letter from a to
    // f there would be taken into it.
    const String LSecret = "s3cr\xC3\xA9t with blanks";
    const String LHeaderOf[] = {R"({"alg":"HS256","typ":"JWT"})", R"({"alg":"HS384","typ":"JWT"})",
                                R"({"alg":"HS512","typ":"JWT"})"};
    const String LPayload = EncodeBase64URLBytes(TextBytes(R"({"iss":"joe","n":1})"));
    std::vector<test::TPyJWTJob> LJobs;
    for (int I = 0; I < 3; ++I) {
        const String LHeader = EncodeBase64URLBytes(TextBytes(LHeaderOf[I]));
        // The sum selects the size, so the constants have to follow each other in the order of
        // KNames.
        const String LSignature =
            EncodeBase64URLBytes(Sign(jwtHS256 + I, TextBytes(LHeader + "." + LPayload), TextBytes(LSecret)));
        LJobs.push_back({"verify", KNames[I], LSecret, LHeader + "." + LPayload + "." + LSignature});
        LJobs.push_back({"sign", KNames[I], LSecret, R"({"sub":"x","admin":true})"});
    }
    // Results come in the order of the jobs: for I = 1, result 2 is the verification of the HS384
    // token and result 3 a token signed by PyJWT.
    const std::vector<std::string> LResults = test::RunPyJWT(LJobs);
    for (int I = 0; I < 3; ++I) {
        EXPECT_EQ(LResults[2 * I], "ok") << KNames[I];
        const test::TTokenParts P = test::SplitToken(LResults[2 * I + 1]);
        // Nothing is validated if the reply could not be split into a token with a signature.
        ASSERT_FALSE(P.Signature.empty()) << KNames[I];
        EXPECT_TRUE(Validate(jwtHS256 + I, P.Header, P.Payload, P.Signature, LSecret)) << KNames[I];
    }
}

class JWTHMACUnloadedTest : public test::TlsLibraryUnloadedTest {};

TEST_F(JWTHMACUnloadedTest, WithoutTheLibraryEveryCallFails) {
    StoreTlsLibraryFolder("/nonexistent-tls-folder/");
    TqzvHTTP_JWT_HMAC LSigner;
    // Catching the exact type lets both type and text be checked on one call; an exception of
    // another type escapes and fails the test.
    try {
        LSigner.SignHMAC256(TextBytes("a.b"), TextBytes("k"));
        FAIL() << "no exception";
    } catch (const EIdOSSLCouldNotLoadSSLLibrary& E) {
        EXPECT_STREQ(E.what(), "Could not load SSL library.");
    }
    // The same signer is called again: a first failed load must not let later calls through, in
    // either direction.
    EXPECT_THROW(LSigner.SignHMAC512(TextBytes("a.b"), TextBytes("k")), EIdOSSLCouldNotLoadSSLLibrary);
    EXPECT_THROW(LSigner.ValidateHMAC384("a", "b", "c", "k"), EIdOSSLCouldNotLoadSSLLibrary);
}

}  // namespace
}  // namespace qzv
