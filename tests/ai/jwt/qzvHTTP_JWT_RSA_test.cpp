/*
 * Exercises an RSA token signer with published tokens, with PyJWT, and with keys and tokens it has
 * to refuse. PKCS#1 v1.5 signatures do not vary, so signing is checked byte for byte, and equal
 * output shows which key a call used. Each key pair can be turned into two private and two public
 * PEM forms by openssl, and the tests mix these forms to show that they are interchangeable. The
 * closing fixtures replace the usable library with none or an old one and check the error raised.
 */
#include "ai/jwt/qzvHTTP_JWT_RSA.h"

#include <gtest/gtest.h>

#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HexBytes.h"
#include "support/JwtOracle.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::TextBytes;

// RFC 7515 A.2 and RFC 7520 3.4: n and d; the primes are recovered.
constexpr const char* KA2Key = R"({"kty":"RSA","e":"AQAB",
"n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ",
"d":"Eq5xpGnNCivDflJsRQBXHx1hdR1k6Ulwe2JZD50LpXyWPEAeP88vLNO97IjlA7_GQ5sLKMgvfTeXZx9SE-7YwVol2NXOoAJe46sui395IW_GO-pWJ1O0BkTGoVEn2bKVRUCgu-GjBVaYLU6f3l9kJfFNS3E0QbVdxzubSu3Mkqzjkn439X0M_V51gfpRLI9JYanrC4D4qAdGcopV_0ZHHzQlBjudU2QvXt4ehNYTCBr6XCLQUShb1juUO1ZdiYoFaFQT5Tw8bGUl_x_jTj3ccPDVZFD9pIuhLhBOneufuBiB4cS98l2SR_RQyGWSeWjnczT0QU91p1DhOVRuOopznQ"})";
constexpr const char* K7520Key = R"({"kty":"RSA","e":"AQAB",
"n":"n4EPtAOCc9AlkeQHPzHStgAbgs7bTZLwUBZdR8_KuKPEHLd4rHVTeT-O-XV2jRojdNhxJWTDvNd7nqQ0VEiZQHz_AJmSCpMaJMRBSFKrKb2wqVwGU_NsYOYL-QtiWN2lbzcEe6XC0dApr5ydQLrHqkHHig3RBordaZ6Aj-oBHqFEHYpPe7Tpe-OfVfHd1E6cS6M1FZcD1NNLYD5lFHpPI9bTwJlsde3uhGqC0ZCuEHg8lhzwOHrtIQbS0FVbb9k3-tVTU4fg_3L_vniUFAKwuCLqKnS2BYwdq_mzSnbLY7h_qixoR7jig3__kRhuaxwUkRz5iaiQkqgc5gHdrNP5zw",
"d":"bWUC9B-EFRIo8kpGfh0ZuyGPvMNKvYWNtB_ikiH9k20eT-O1q_I78eiZkpXxXQ0UTEs2LsNRS-8uJbvQ-A1irkwMSMkK1J3XTGgdrhCku9gRldY7sNA_AKZGh-Q661_42rINLRCe8W-nZ34ui_qOfkLnK9QWDDqpaIsA-bMwWWSDFu2MUBYwkHTMEzLYGqOe04noqeq1hExBTHBOBdkMXiuFhUq1BU6l-DqEiWxqg82sXt2h-LMnT3046AOYJoRioz75tSUQfGCshWTBnP5uDjd18kKhyv07lhfSJdrPdM5Plyl21hsFf4L_mHCuoFau7gdsPfHPxxjVOcOpBrQzwQ"})";

constexpr const char* KA1Payload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
constexpr const char* KFrodoPayload =
    "SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbywgZ29pbmcgb3V0IHlvdXIgZG9vci4gWW91IHN0ZXAgb250byB0aGUgcm9hZCwgYW5k"
    "IGlmIHlvdSBkb24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXigJlzIG5vIGtub3dpbmcgd2hlcmUgeW91IG1pZ2h0IGJlIHN3ZXB0IG9mZiB0by4";

// A private key's PKCS#1 forms, and its SubjectPublicKeyInfo.
struct TRSAForms {
    // Signing is given the first two forms and validation the last two. FormsOf fills them by
    // position, so the order of the fields matters.
    String PKCS8, PKCS1, PublicSPKI, PublicPKCS1;
};

// The input is returned unchanged as the first form, so the caller has to pass PKCS#8. The other
// three are each made from it by a run of openssl, so all four belong to one key.
TRSAForms FormsOf(const String& APKCS8) {
    return {APKCS8, test::OpenSSLText({"pkey", "-traditional"}, APKCS8), test::OpenSSLText({"pkey", "-pubout"}, APKCS8),
            test::OpenSSLText({"rsa", "-RSAPublicKey_out"}, APKCS8)};
}

class JWTRSATest : public test::TlsLibraryTest {
protected:
    TqzvHTTP_JWT_RSA FSigner;

    // The constant selects the digest only; the key may be any RSA key. Values other than the
    // first two end up at RSA512.
    TIdBytes Sign(int32_t AAlgorithm, const String& ASigned, const String& AKey) {
        const TIdBytes LValue = TextBytes(ASigned), LKey = TextBytes(AKey);
        if (AAlgorithm == jwtRS256) return FSigner.SignRSA256(LValue, LKey);
        return AAlgorithm == jwtRS384 ? FSigner.SignRSA384(LValue, LKey) : FSigner.SignRSA512(LValue, LKey);
    }
    bool Validate(int32_t AAlgorithm, const String& AHeader, const String& APayload, const String& ASignature,
                  const String& AKey) {
        // The same choice as in Sign, with the key passed as text.
        if (AAlgorithm == jwtRS256) return FSigner.ValidateRSA256(AHeader, APayload, ASignature, AKey);
        return AAlgorithm == jwtRS384 ? FSigner.ValidateRSA384(AHeader, APayload, ASignature, AKey)
                                      : FSigner.ValidateRSA512(AHeader, APayload, ASignature, AKey);
    }
};

// PKCS#1 v1.5 is deterministic: the published signatures byte for byte,
// from either private key form, verified with either public key form.
TEST_F(JWTRSATest, PublishedTokens) {
    struct TCase {
        const char* Name;
        const char* Key;
        const char* Header;
        const char* Payload;
        const char* Signature;
    };
    const TCase KCases[] = {
        {"RFC 7515 A.2", KA2Key, "eyJhbGciOiJSUzI1NiJ9", KA1Payload,
         "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_"
         "O8W2Fp5jujGbds9uJdbF9CUAr7t1"
         "dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--"
         "xi12jz"
         "DwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_"
         "IoypGlUPQGe"
         "77Rw"},
        {"RFC 7520 4.1", K7520Key, "eyJhbGciOiJSUzI1NiIsImtpZCI6ImJpbGJvLmJhZ2dpbnNAaG9iYml0b24uZXhhbXBsZSJ9",
         KFrodoPayload,
         "MRjdkly7_-oTPTS3AXP41iQIGKa80A0ZmTuV5MEaHoxnW2e5CZ5NlKtainoFmKZopdHM1O2U4mwzJdQx996ivp83xuglII7PNDi84wnB-"
         "BDkoBwA78"
         "185hX-Es4JIwmDLJK3lfWRa-XtL0RnltuYv746iYTh_"
         "qHRD68BNt1uSNCrUCTJDt5aAE6x8wW1Kt9eRo4QPocSadnHXFxnt8Is9UzpERV0ePPQdLu"
         "W3IS_de3xyIrDaLGdjluPxUAhb6L2aXic1U12podGU0KLUQSE_oI-ZnmKJ3F4uOZDnd6QZWJushZ41Axf_"
         "fcIe8u9ipH84ogoree7vjbU5y18kDqu"
         "Dg"},
    };
    for (const TCase& C : KCases) {
        // The vectors hold just n, e and d, so the PEM has to be built before openssl can give the
        // other forms.
        const TRSAForms LKey = FormsOf(test::PemFromJWK(C.Key));
        const String LSigned = String(C.Header) + "." + C.Payload;
        EXPECT_EQ(EncodeBase64URLBytes(Sign(jwtRS256, LSigned, LKey.PKCS8)), C.Signature) << C.Name;
        // The two private forms have different PEM labels and structure but hold the same numbers,
        // so the signature must be identical.
        EXPECT_EQ(EncodeBase64URLBytes(Sign(jwtRS256, LSigned, LKey.PKCS1)), C.Signature) << C.Name;
        EXPECT_TRUE(FSigner.ValidateRSA256(C.Header, C.Payload, C.Signature, LKey.PublicSPKI)) << C.Name;
        // The same for the public forms: a reader that knows one PEM label only would fail on one
        // of these two lines.
        EXPECT_TRUE(FSigner.ValidateRSA256(C.Header, C.Payload, C.Signature, LKey.PublicPKCS1)) << C.Name;
    }
}

TEST_F(JWTRSATest, TamperedTokensAreRefused) {
    const TRSAForms LKey = FormsOf(test::MakeTestKeyPair("RSA:2048").Private);
    const test::TTestKeyPair LOther = test::MakeTestKeyPair("RSA:2048");
    const String LHeader = "eyJhbGciOiJSUzI1NiJ9", LPayload = "eyJzdWIiOiJhIn0";
    const String LSignature = EncodeBase64URLBytes(Sign(jwtRS256, LHeader + "." + LPayload, LKey.PKCS8));
    // Shows that the untouched token is accepted, so that the refusals below mean something.
    ASSERT_TRUE(FSigner.ValidateRSA256(LHeader, LPayload, LSignature, LKey.PublicSPKI));
    // Always yields a different text, since an "A" becomes "B" and anything else becomes "A".
    auto Changed = [](String AText, size_t AIndex) {
        AText[AIndex] = AText[AIndex] == 'A' ? 'B' : 'A';
        return AText;
    };
    struct TCase {
        const char* Name;
        String Header, Payload, Signature, Key;
    };
    // A 2048-bit key gives 256 bytes, thus 342 characters. Adding "==" makes correct standard
    // Base64, which is still refused. 341 characters leave 1 modulo 4, and 340 decode to 255
    // bytes, one short of the modulus.
    const TCase KCases[] = {
        {"first signature character", LHeader, LPayload, Changed(LSignature, 0), LKey.PublicSPKI},
        // Its low bits are not part of the signature's bytes.
        {"last signature character", LHeader, LPayload, Changed(LSignature, LSignature.size() - 1), LKey.PublicSPKI},
        {"header character", Changed(LHeader, 3), LPayload, LSignature, LKey.PublicSPKI},
        {"payload character", LHeader, Changed(LPayload, 5), LSignature, LKey.PublicPKCS1},
        {"wrong key", LHeader, LPayload, LSignature, LOther.Public},
        {"padded", LHeader, LPayload, LSignature + "==", LKey.PublicSPKI},
        {"length 1 modulo 4", LHeader, LPayload, LSignature.substr(0, 341), LKey.PublicSPKI},
        {"a byte short", LHeader, LPayload, LSignature.substr(0, 340), LKey.PublicSPKI},
        {"empty", LHeader, LPayload, "", LKey.PublicSPKI},
    };
    for (const TCase& C : KCases)
        EXPECT_FALSE(FSigner.ValidateRSA256(C.Header, C.Payload, C.Signature, C.Key)) << C.Name;
    // Another size of the family over the same input.
    EXPECT_FALSE(FSigner.ValidateRSA384(LHeader, LPayload, LSignature, LKey.PublicSPKI));
}

// One key serves all three sizes, as an RSA key is not bound to a digest the way a curve is to its
// algorithm.
TEST_F(JWTRSATest, PyJWTAgreesBothWays) {
    const test::TTestKeyPair LKey = test::MakeTestKeyPair("RSA:2048");
    const char* KNames[] = {"RS256", "RS384", "RS512"};
    const String LPayload = EncodeBase64URLBytes(TextBytes(R"({"iss":"svc@example.com","exp":4102444800})"));
    std::vector<test::TPyJWTJob> LJobs;
    for (int I = 0; I < 3; ++I) {
        const String LHeader = EncodeBase64URLBytes(TextBytes(String(R"({"alg":")") + KNames[I] + R"(","typ":"JWT"})"));
        // The constants must be consecutive in the order of KNames for the sum to select the right
        // size.
        const String LSignature = EncodeBase64URLBytes(Sign(jwtRS256 + I, LHeader + "." + LPayload, LKey.Private));
        LJobs.push_back({"verify", KNames[I], LKey.Public, LHeader + "." + LPayload + "." + LSignature});
        // Pushed right after the verify job of the same size, which is what puts its token at
        // index 2 * I + 1 below.
        LJobs.push_back({"sign", KNames[I], LKey.Private, R"({"sub":"x"})"});
    }
    const std::vector<std::string> LResults = test::RunPyJWT(LJobs);
    for (int I = 0; I < 3; ++I) {
        EXPECT_EQ(LResults[2 * I], "ok") << KNames[I];
        const test::TTokenParts P = test::SplitToken(LResults[2 * I + 1]);
        // Stops at a reply that is no complete token, before its parts are used.
        ASSERT_FALSE(P.Signature.empty()) << KNames[I];
        EXPECT_TRUE(Validate(jwtRS256 + I, P.Header, P.Payload, P.Signature, LKey.Public)) << KNames[I];
    }
}

TEST_F(JWTRSATest, KeysThatCannotBeReadAreReported) {
    const test::TTestKeyPair LEC = test::MakeTestKeyPair("EC:P-256");
    const test::TTestKeyPair LRSA = test::MakeTestKeyPair("RSA:2048");
    // A pass-phrase is never asked for: the key does not load.
    const String LEncrypted = test::OpenSSLText({"pkey", "-aes-128-cbc", "-passout", "pass:secret"}, LRSA.Private);
    const String LCertificateLike = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // An EC key and a public key read as PEM but cannot sign here, and they share the message of a
    // text that is no key at all.
    for (const String& LKey : {String(), LCertificateLike, LEC.Private, LEncrypted, LRSA.Public})
        EXPECT_EQ(test::MessageOf([&] { Sign(jwtRS256, "a.b", LKey); }), "Unable to load private key");
    // A private key is refused although it contains the public numbers: the validators take public
    // forms only. The signature "c" is not decodable, so an exception instead of false shows that
    // the key is dealt with first.
    for (const String& LKey : {String(), LCertificateLike, LEC.Public, LRSA.Private})
        EXPECT_EQ(test::MessageOf([&] { FSigner.ValidateRSA256("a", "b", "c", LKey); }), "Cannot Load Public Key.");
}

// One signer, several keys in turn: each signature is the one of the key
// of that call, also when the library was loaded again between.
TEST_F(JWTRSATest, EachCallUsesTheKeyItIsGiven) {
    const TRSAForms LA = FormsOf(test::MakeTestKeyPair("RSA:2048").Private);
    const TRSAForms LB = FormsOf(test::MakeTestKeyPair("RSA:2048").Private);
    const String LHeader = "eyJhbGciOiJSUzI1NiJ9", LPayload = "eyJzdWIiOiJhIn0";
    const String LSigned = LHeader + "." + LPayload;
    // Made once before the loop and used as the reference in both rounds, which works because the
    // same key and input give the same bytes.
    const String LByA = EncodeBase64URLBytes(Sign(jwtRS256, LSigned, LA.PKCS8));
    const String LByB = EncodeBase64URLBytes(Sign(jwtRS256, LSigned, LB.PKCS8));
    // If both keys gave one signature, the comparisons below could not tell which key had been
    // used.
    ASSERT_NE(LByA, LByB);
    for (int LRound = 0; LRound < 2; ++LRound) {
        // Either form of a key gives the same signature.
        EXPECT_EQ(EncodeBase64URLBytes(Sign(jwtRS256, LSigned, LA.PKCS1)), LByA);
        // B signs between two calls with A, so a key kept from the call before would give the
        // wrong reference on this line or the next.
        EXPECT_EQ(EncodeBase64URLBytes(Sign(jwtRS256, LSigned, LB.PKCS8)), LByB);
        EXPECT_EQ(EncodeBase64URLBytes(Sign(jwtRS256, LSigned, LA.PKCS8)), LByA);
        EXPECT_TRUE(Validate(jwtRS256, LHeader, LPayload, LByA, LA.PublicSPKI));
        // Each signature is checked against its own key and the other one, with the public form
        // changing along with the key.
        EXPECT_FALSE(Validate(jwtRS256, LHeader, LPayload, LByA, LB.PublicPKCS1));
        EXPECT_TRUE(Validate(jwtRS256, LHeader, LPayload, LByB, LB.PublicPKCS1));
        EXPECT_FALSE(Validate(jwtRS256, LHeader, LPayload, LByB, LA.PublicSPKI));
        // Done twice, since a failed load that left something behind could make the second attempt
        // end differently.
        for (int I = 0; I < 2; ++I) {
            EXPECT_EQ(test::MessageOf([&] { Sign(jwtRS256, LSigned, "no key"); }), "Unable to load private key");
            // LByA is a valid signature, so the error can come from the key alone.
            EXPECT_EQ(test::MessageOf([&] { Validate(jwtRS256, LHeader, LPayload, LByA, "no key"); }),
                      "Cannot Load Public Key.");
        }
        // The signer object lives on across the reload, so the second round fails if it still uses
        // anything from the library unloaded here. It also runs after the last round, which leaves
        // a loaded library behind.
        UnloadTlsLibrary();
        ASSERT_TRUE(EnsureTlsLibraryLoaded());
    }
}

class JWTRSAUnloadedTest : public test::TlsLibraryUnloadedTest {};

TEST_F(JWTRSAUnloadedTest, WithoutTheLibraryEveryCallFails) {
    // Set before the signer is used, so that its first call looks for the library in a folder that
    // does not exist.
    StoreTlsLibraryFolder("/nonexistent-tls-folder/");
    TqzvHTTP_JWT_RSA LSigner;
    EXPECT_EQ(test::MessageOf([&] { LSigner.SignRSA256(TextBytes("a.b"), TextBytes("k")); }),
              "Could not load SSL library.");
    // Validation fails in the same way as signing and does not return false, so a caller can tell
    // an unusable library from a bad signature.
    EXPECT_THROW(LSigner.ValidateRSA512("a", "b", "c", "k"), EIdOSSLCouldNotLoadSSLLibrary);
}

// A 1.0 library lacks what the signer calls (the 3.x digest contexts among
// them): it says which, before touching anything.
class JWTRSAOldLibraryTest : public test::FakeTls10LibraryTest {};

TEST_F(JWTRSAOldLibraryTest, ALibraryWithoutTheFunctionsIsNamed) {
    TqzvHTTP_JWT_RSA LSigner;
    // Signing names a function for verifying, and validation below names the same one, so the
    // check does not depend on the direction. "k" is no key, yet no key error appears: the
    // functions are checked before the key is read.
    EXPECT_EQ(test::MessageOf([&] { LSigner.SignRSA256(TextBytes("a.b"), TextBytes("k")); }),
              "Method RSA_verify cannot be loaded.");
    EXPECT_EQ(test::MessageOf([&] { LSigner.ValidateRSA256("a", "b", "c", "k"); }),
              "Method RSA_verify cannot be loaded.");
}

}  // namespace
}  // namespace qzv
