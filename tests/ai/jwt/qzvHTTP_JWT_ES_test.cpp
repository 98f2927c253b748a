/*
 * Exercises an ECDSA token signer with published vectors, with PyJWT as a second implementation,
 * and with input it has to refuse. Signing takes the text "header.payload" and a PEM private key
 * as bytes and gives the raw r || s bytes. Validation takes the three token parts and a PEM public
 * key as text, so the tests Base64URL-encode a signature between the two steps. A bad signature is
 * expected to give false, while a key that cannot be read, or a TLS library that cannot serve, is
 * expected to raise an exception whose text or type is checked.
 */
#include "ai/jwt/qzvHTTP_JWT_ES.h"

#include <gtest/gtest.h>

#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HexBytes.h"
#include "support/JwtOracle.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::HexToBytes;
using test::TextBytes;

// The signature covers these very characters and not the JSON behind them, so the text must stay
// as it is; encoding equal JSON with other spacing would no longer verify.
constexpr const char* KA1Payload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
constexpr const char* KFrodoPayload =
    "SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbywgZ29pbmcgb3V0IHlvdXIgZG9vci4gWW91IHN0ZXAgb250byB0aGUgcm9hZCwgYW5k"
    "IGlmIHlvdSBkb24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXigJlzIG5vIGtub3dpbmcgd2hlcmUgeW91IG1pZ2h0IGJlIHN3ZXB0IG9mZiB0by4";

// The signer's byte-level steps, for vectors whose signed bytes are no
// header and payload.
class TOpenSigner : public TqzvHTTP_JWT_ES {
public:
    using TqzvHTTP_JWT_ES::BytesToSignature;
    using TqzvHTTP_JWT_ES::SignatureToBytes;
    using TqzvHTTP_JWT_ES::VerifyBytes;
};

// GoogleTest builds a new fixture object for each test, so one FSigner serves all calls within a
// test and carries nothing into the next.
class JWTESTest : public test::TlsLibraryTest {
protected:
    // The derived type, so that a test can reach the byte-level steps and the public methods on
    // one object.
    TOpenSigner FSigner;

    // Two constants are compared and every other value ends up at ES512, so a wrong constant is
    // not reported here. The key goes in as bytes, whereas Validate below hands it over as text.
    TIdBytes Sign(int32_t AAlgorithm, const String& ASigned, const String& AKey) {
        const TIdBytes LValue = TextBytes(ASigned), LKey = TextBytes(AKey);
        if (AAlgorithm == jwtES256) return FSigner.SignES256(LValue, LKey);
        return AAlgorithm == jwtES384 ? FSigner.SignES384(LValue, LKey) : FSigner.SignES512(LValue, LKey);
    }
    bool Validate(int32_t AAlgorithm, const String& AHeader, const String& APayload, const String& ASignature,
                  const String& AKey) {
        // Falls through to ES512 in the same way as Sign, which keeps the two in step for one
        // constant.
        if (AAlgorithm == jwtES256) return FSigner.ValidateES256(AHeader, APayload, ASignature, AKey);
        return AAlgorithm == jwtES384 ? FSigner.ValidateES384(AHeader, APayload, ASignature, AKey)
                                      : FSigner.ValidateES512(AHeader, APayload, ASignature, AKey);
    }
};

// RFC 7515 A.3 (ES256) and A.4 (ES512), RFC 7520 4.3 (ES512): verified.
TEST_F(JWTESTest, PublishedTokens) {
    struct TCase {
        const char* Name;
        int32_t Algorithm;
        const char* Key;
        const char* Header;
        const char* Payload;
        const char* Signature;
    };
    // An ES256 signature is 64 bytes, thus 86 characters without padding; an ES512 one is 132
    // bytes, thus 176 characters. The long texts are split literals that the compiler joins, so a
    // character lost at a seam changes the signature.
    const TCase KCases[] = {
        {"RFC 7515 A.3", jwtES256,
         R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})",
         "eyJhbGciOiJFUzI1NiJ9", KA1Payload,
         "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q"},
        {"RFC 7515 A.4", jwtES512,
         R"({"kty":"EC","crv":"P-521","x":"AekpBQ8ST8a8VcfVOTNl353vSrDCLLJXmPk06wTjxrrjcBpXp5EOnYG_NjFZ6OvLFV1jSfS9tsz4qUxcWceqwQGk","y":"ADSmRA43Z1DSNx_RvcLI87cdL07l6jQyyBXMoxVg_l2Th-x3S1WDhjDly79ajL4Kkd0AZMaZmh9ubmf63e3kyMj2"})",
         "eyJhbGciOiJFUzUxMiJ9", "UGF5bG9hZA",
         "AdwMgeerwtHoh-l192l60hp9wAHZFVJbLfD_UxMi70cwnZOYaRI1bKPWROc-mZZqwqT2SI-KGDKB34XO0aw_"
         "7XdtAG8GaSwFKdCAPZgoXD2YBJZCP"
         "EX3xKpRwcdOO8KpEHwJjyqOgzDO7iKvU8vcnwNrmxYbSW9ERBXukOXolLzeO_Jn"},
        {"RFC 7520 4.3", jwtES512,
         R"({"kty":"EC","crv":"P-521","x":"AHKZLLOsCOzz5cY97ewNUajB957y-C-U88c3v13nmGZx6sYl_oJXu9A5RkTKqjqvjyekWF-7ytDyRXYgCF5cj0Kt","y":"AdymlHvOiLxXkEhayXQnNCvDX4h9htZaCJN34kfmC6pV5OhQHiraVySsUdaQkAgDPrwQrJmbnX9cwlGfP-HqHZR1"})",
         "eyJhbGciOiJFUzUxMiIsImtpZCI6ImJpbGJvLmJhZ2dpbnNAaG9iYml0b24uZXhhbXBsZSJ9", KFrodoPayload,
         "AE_R_YZCChjn4791jSQCrdPZCNYqHXCTZH0-JZGYNlaAjP2kqaluUIIUnC9qvbu9Plon7KRTzoNEuT4Va2cmL1eJAQy3mtPBu_u_"
         "sDDyYjnAMDxXP"
         "n7XrT0lw-kvAD890jl8e2puQens_IEKBpHABlsbEPX6sFY8OcGDqoRuBomu9xQ2"},
    };
    for (const TCase& C : KCases) {
        // The vectors give the public point as a JWK, but the validators take PEM, hence the
        // conversion.
        const String LKey = test::PemFromJWK(C.Key);
        EXPECT_TRUE(Validate(C.Algorithm, C.Header, C.Payload, C.Signature, LKey)) << C.Name;
        // One more character in the payload changes the signed text and leaves key and signature
        // intact, so the refusal comes from the verification itself.
        EXPECT_FALSE(Validate(C.Algorithm, C.Header, String(C.Payload) + "A", C.Signature, LKey)) << C.Name;
    }
}

// RFC 6979 A.2.5 (P-256, SHA-256) and A.2.7 (P-521, SHA-512), messages
// "sample" and "test": the known r and s laid out as r || s verify, and a
// signature object made from them gives those bytes again.
TEST_F(JWTESTest, DeterministicSignaturesOfRfc6979) {
    // R and S are hex at the full width of the curve, leading zeros included: 64 digits (32 bytes)
    // for P-256 and 132 digits (66 bytes) for P-521. The test joins them without padding, so a
    // dropped zero would move the border between the two halves.
    struct TCase {
        int32_t Algorithm;
        const char* Crv;
        const char* X;  // the private key
        const char* Message;
        const char* R;
        const char* S;
    };
    const char* K256 = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
    const char* K521 =
        "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67"
        "DB8"
        "9EC0C08B0E996B83538";
    const TCase KCases[] = {
        {jwtES256, "P-256", K256, "sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {jwtES256, "P-256", K256, "test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
        {jwtES512, "P-521", K521, "sample",
         "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD152B534931D7D4E8455"
         "CC"
         "91F9B15BF05EC36E377FA",
         "00617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8CCB1D"
         "CC"
         "C43997F1EE0E44DA4A67A"},
        {jwtES512, "P-521", K521, "test",
         "013E99020ABF5CEE7525D16B69B229652AB6BDF2AFFCAEF38773B4B7D08725F10CDB93482FDCC54EDCEE91ECA4166B2A7C6265EF0CE2B"
         "D7"
         "051B7CEF945BABD47EE6D",
         "01FBD0013C674AA79CB39849527916CE301C66EA7CE8B80682786AD60F98F7E78A19CA69EFF5C57400E3B3A0AD66CE0978214D13BAF4E"
         "9A"
         "C60752F7B155E2DE4DCE3"},
    };
    for (const TCase& C : KCases) {
        // The public key, from the private scalar by the oracle.
        const String LPrivate = test::ECPrivatePemFromScalar(C.Crv, C.X);
        // Verification needs the public half only, which openssl derives from the private PEM.
        const String LPublic = test::OpenSSLText({"pkey", "-pubout"}, LPrivate);
        TIdBytes LBytes = HexToBytes(C.R);
        const TIdBytes LS = HexToBytes(C.S);
        // r and s have equal width, so the border is the middle: 32 + 32 bytes for P-256, 66 + 66
        // for P-521.
        LBytes.insert(LBytes.end(), LS.begin(), LS.end());
        // The message goes in unhashed; the algorithm constant selects the digest as well as the
        // size.
        EXPECT_TRUE(FSigner.VerifyBytes(TextBytes(C.Message), LBytes, LPublic, C.Algorithm)) << C.Message;
        EXPECT_FALSE(FSigner.VerifyBytes(TextBytes(String(C.Message) + "!"), LBytes, LPublic, C.Algorithm));
        // The caller owns the signature object and has to free it, as is done at the end of the
        // loop body.
        PECDSA_SIG LSignature = TOpenSigner::BytesToSignature(LBytes);
        // The second argument is the width of one number, 64 / 2 = 32 or 132 / 2 = 66. It is
        // needed because a number object keeps no leading zeros: the r that starts with 00C3 has
        // 65 significant bytes and must come back as 66.
        EXPECT_EQ(TOpenSigner::SignatureToBytes(LSignature, LBytes.size() / 2), LBytes);
        // Freed by the TLS library that owns the type, not with delete. The checks before it are
        // EXPECT, which go on after a failure, so this line is still reached.
        TlsFn<tfECDSA_SIG_free>()(LSignature);
    }
}

// Signing again and again until r or s is short: the layout keeps the
// fixed length and PyJWT takes the tokens.
TEST_F(JWTESTest, ShortNumbersKeepTheFixedLength) {
    // One key and one input for all rounds: the signatures differ because ECDSA draws a new random
    // number for each, and the search depends on that.
    const test::TTestKeyPair LKey = test::MakeTestKeyPair("EC:P-256");
    const String LHeader = EncodeBase64URLBytes(TextBytes(R"({"alg":"ES256","typ":"JWT"})"));
    const String LPayload = EncodeBase64URLBytes(TextBytes(R"({"sub":"short"})"));
    std::vector<test::TPyJWTJob> LJobs;
    bool LShortR = false, LShortS = false;
    // The top byte of r or s is zero about once in 256 signatures, so both cases tend to show up
    // within some hundred rounds. The limit of 20000 only keeps a signer that never varies from
    // looping without end.
    for (int LRound = 0; LRound < 20000 && !(LShortR && LShortS); ++LRound) {
        const TIdBytes LSignature = Sign(jwtES256, LHeader + "." + LPayload, LKey.Private);
        // An ASSERT, because bytes 0 and 32 are read next and a shorter result would be read past
        // its end.
        ASSERT_EQ(LSignature.size(), 64u);
        // Byte 0 leads r and byte 32 leads s. Each flag is set for the first short number of its
        // kind only, so at most two signatures are checked further, or one if both are short at
        // once.
        const bool LR = LSignature[0] == 0 && !LShortR, LS = LSignature[32] == 0 && !LShortS;
        if (!LR && !LS) continue;
        LShortR = LShortR || LR;
        LShortS = LShortS || LS;
        const String LText = EncodeBase64URLBytes(LSignature);
        EXPECT_TRUE(FSigner.ValidateES256(LHeader, LPayload, LText, LKey.Public));
        // Jobs are collected and run in one go after the loop.
        LJobs.push_back({"verify", "ES256", LKey.Public, LHeader + "." + LPayload + "." + LText});
    }
    // Without this the test would pass having never seen a short number, with an empty or
    // half-filled job list.
    ASSERT_TRUE(LShortR && LShortS) << "no short r or s in 20000 signatures";
    for (const std::string& LResult : test::RunPyJWT(LJobs)) EXPECT_EQ(LResult, "ok");
}

// Covers both directions for each size: PyJWT verifies a token signed here, and a token signed by
// PyJWT is validated here. A layout error made alike in signing and validating would cancel out in
// a test that used this signer alone.
TEST_F(JWTESTest, PyJWTAgreesBothWays) {
    const char* KNames[] = {"ES256", "ES384", "ES512"};
    const char* KCurves[] = {"EC:P-256", "EC:P-384", "EC:P-521"};
    // Twice the curve size in whole bytes: 2 * 32, 2 * 48, and 2 * 66 because 521 bits round up to
    // 66 bytes.
    const size_t KLengths[] = {64, 96, 132};
    const String LPayload = EncodeBase64URLBytes(TextBytes(R"({"iss":"joe"})"));
    std::vector<test::TPyJWTJob> LJobs;
    std::vector<test::TTestKeyPair> LKeys;
    for (int I = 0; I < 3; ++I) {
        LKeys.push_back(test::MakeTestKeyPair(KCurves[I]));
        const String LHeader = EncodeBase64URLBytes(TextBytes(String(R"({"alg":")") + KNames[I] + R"("})"));
        const TIdBytes LSignature = Sign(jwtES256 + I, LHeader + "." + LPayload, LKeys[I].Private);
        EXPECT_EQ(LSignature.size(), KLengths[I]);
        LJobs.push_back(
            {"verify", KNames[I], LKeys[I].Public, LHeader + "." + LPayload + "." + EncodeBase64URLBytes(LSignature)});
        LJobs.push_back({"sign", KNames[I], LKeys[I].Private, R"({"sub":"x"})"});
    }
    const std::vector<std::string> LResults = test::RunPyJWT(LJobs);
    for (int I = 0; I < 3; ++I) {
        EXPECT_EQ(LResults[2 * I], "ok") << KNames[I];
        const test::TTokenParts P = test::SplitToken(LResults[2 * I + 1]);
        // A reply with no signature part stops the test here instead of being validated as if it
        // were a token.
        ASSERT_FALSE(P.Signature.empty()) << KNames[I];
        EXPECT_TRUE(Validate(jwtES256 + I, P.Header, P.Payload, P.Signature, LKeys[I].Public)) << KNames[I];
    }
}

// Starts from a token asserted to be valid and changes one thing per case, so that each refusal
// can be put down to that change.
TEST_F(JWTESTest, TamperedTokensAreRefused) {
    const test::TTestKeyPair L256 = test::MakeTestKeyPair("EC:P-256");
    const test::TTestKeyPair LOther = test::MakeTestKeyPair("EC:P-256");
    const test::TTestKeyPair L384 = test::MakeTestKeyPair("EC:P-384");
    const test::TTestKeyPair L521 = test::MakeTestKeyPair("EC:P-521");
    const String LHeader = "eyJhbGciOiJFUzI1NiJ9", LPayload = "eyJzdWIiOiJhIn0";
    const TIdBytes LBytes = Sign(jwtES256, LHeader + "." + LPayload, L256.Private);
    const String LSignature = EncodeBase64URLBytes(LBytes);
    ASSERT_TRUE(FSigner.ValidateES256(LHeader, LPayload, LSignature, L256.Public));
    // Puts "A" at the position, or "B" where an "A" already stands, so the text always differs and
    // stays within the Base64URL alphabet. The parameter is a copy, so the caller's text is
    // unchanged.
    auto Changed = [](String AText, size_t AIndex) {
        AText[AIndex] = AText[AIndex] == 'A' ? 'B' : 'A';
        return AText;
    };
    // Cuts the valid 64 bytes or extends them with zeros: 63 loses the last byte of s, 65 gains
    // one zero byte.
    auto WithLength = [&](size_t ALength) {
        TIdBytes L = LBytes;
        L.resize(ALength, 0);
        return EncodeBase64URLBytes(L);
    };
    struct TCase {
        const char* Name;
        String Header, Payload, Signature, Key;
    };
    // The last of the 86 characters holds two bits of the signature and four spare bits. If it is
    // "A", the change to "B" touches a spare bit only and the bytes stay the same, yet the text
    // must be refused. 95 and 131 are one byte short of the ES384 and ES512 lengths, and 85
    // characters leave 1 modulo 4.
    const TCase KCases[] = {
        {"first signature character", LHeader, LPayload, Changed(LSignature, 0), L256.Public},
        {"last signature character", LHeader, LPayload, Changed(LSignature, LSignature.size() - 1), L256.Public},
        {"header character", Changed(LHeader, 3), LPayload, LSignature, L256.Public},
        {"payload character", LHeader, Changed(LPayload, 5), LSignature, L256.Public},
        {"wrong key", LHeader, LPayload, LSignature, LOther.Public},
        {"key on another curve", LHeader, LPayload, LSignature, L384.Public},
        // A valid signature with a byte more: its first 64 bytes verify.
        {"65 bytes", LHeader, LPayload, WithLength(65), L256.Public},
        {"63 bytes", LHeader, LPayload, WithLength(63), L256.Public},
        {"95 bytes", LHeader, LPayload, WithLength(95), L256.Public},
        {"131 bytes", LHeader, LPayload, WithLength(131), L256.Public},
        {"length 1 modulo 4", LHeader, LPayload, LSignature.substr(0, 85), L256.Public},
        {"empty", LHeader, LPayload, "", L256.Public},
    };
    // A public key on another curve gives false here, unlike signing, where the wrong curve raises
    // an exception.
    for (const TCase& C : KCases)
        EXPECT_FALSE(FSigner.ValidateES256(C.Header, C.Payload, C.Signature, C.Key)) << C.Name;

    // The wrong lengths for the larger sizes too.
    const TIdBytes L384Bytes = Sign(jwtES384, LHeader + "." + LPayload, L384.Private);
    TIdBytes L95(L384Bytes.begin(), L384Bytes.end() - 1);
    // The header text is the one used for ES256 above and is accepted all the same: the method
    // called decides the algorithm, not the header.
    EXPECT_TRUE(FSigner.ValidateES384(LHeader, LPayload, EncodeBase64URLBytes(L384Bytes), L384.Public));
    EXPECT_FALSE(FSigner.ValidateES384(LHeader, LPayload, EncodeBase64URLBytes(L95), L384.Public));
    const TIdBytes L521Bytes = Sign(jwtES512, LHeader + "." + LPayload, L521.Private);
    TIdBytes L131(L521Bytes.begin(), L521Bytes.end() - 1);
    EXPECT_FALSE(FSigner.ValidateES512(LHeader, LPayload, EncodeBase64URLBytes(L131), L521.Public));
    // ES256 checked with the P-521 key of an ES512 signature.
    EXPECT_FALSE(FSigner.ValidateES256(LHeader, LPayload, EncodeBase64URLBytes(L521Bytes), L521.Public));
}

// Separates three failures by their text: a key that is not readable, a readable key that is not
// EC, and an EC key on the wrong curve. Callers see different words for signing and validating.
TEST_F(JWTESTest, KeysOfAnotherCurveOrKindAreRefused) {
    const test::TTestKeyPair L384 = test::MakeTestKeyPair("EC:P-384");
    const test::TTestKeyPair L521 = test::MakeTestKeyPair("EC:P-521");
    const test::TTestKeyPair LRSA = test::MakeTestKeyPair("RSA:2048");
    // The curve has to match exactly: a larger one is refused for ES256 here, a smaller one for
    // ES512 next.
    EXPECT_EQ(test::MessageOf([&] { Sign(jwtES256, "a.b", L521.Private); }),
              "EC key curve does not match the algorithm");
    EXPECT_EQ(test::MessageOf([&] { Sign(jwtES512, "a.b", L384.Private); }),
              "EC key curve does not match the algorithm");
    EXPECT_EQ(test::MessageOf([&] { Sign(jwtES256, "a.b", LRSA.Private); }), "Unable to get EC Key");
    // The signature "c" cannot be decoded either, having length 1 modulo 4, so the key error shows
    // that the key is looked at before the signature could be turned down.
    EXPECT_EQ(test::MessageOf([&] { FSigner.ValidateES256("a", "b", "c", LRSA.Public); }), "Cannot get EC_KEY.");

    const String LCertificateLike = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const String LEncrypted = test::OpenSSLText({"pkey", "-aes-128-cbc", "-passout", "pass:secret"}, L384.Private);
    // The last two keys are on the right curve, but one needs a pass-phrase and the other has no
    // private half; both read as a key that does not load.
    for (const String& LKey : {String(), LCertificateLike, LEncrypted, L384.Public})
        EXPECT_EQ(test::MessageOf([&] { Sign(jwtES384, "a.b", LKey); }), "Unable to load private key");
    for (const String& LKey : {String(), LCertificateLike})
        EXPECT_EQ(test::MessageOf([&] { FSigner.ValidateES384("a", "b", "c", LKey); }), "Cannot Load Public Key.");
}

// One signer, several keys in turn: each signature is made and checked with
// the key of that call, also when the library was loaded again between.
TEST_F(JWTESTest, EachCallUsesTheKeyItIsGiven) {
    const test::TTestKeyPair LA = test::MakeTestKeyPair("EC:P-256");
    const test::TTestKeyPair LB = test::MakeTestKeyPair("EC:P-256");
    const test::TTestKeyPair L384 = test::MakeTestKeyPair("EC:P-384");
    const String LHeader = "eyJhbGciOiJFUzI1NiJ9", LPayload = "eyJzdWIiOiJhIn0";
    const String LSigned = LHeader + "." + LPayload;
    // The second round repeats everything after the library was unloaded and loaded again, with
    // the same signer object, so anything it kept from the first load would show.
    for (int LRound = 0; LRound < 2; ++LRound) {
        const String LByA = EncodeBase64URLBytes(Sign(jwtES256, LSigned, LA.Private));
        const String LByB = EncodeBase64URLBytes(Sign(jwtES256, LSigned, LB.Private));
        EXPECT_TRUE(Validate(jwtES256, LHeader, LPayload, LByA, LA.Public));
        // ECDSA signatures differ from call to call, so bytes cannot be compared to tell which key
        // was used; checking against the other key does it instead.
        EXPECT_FALSE(Validate(jwtES256, LHeader, LPayload, LByA, LB.Public));
        EXPECT_TRUE(Validate(jwtES256, LHeader, LPayload, LByB, LB.Public));
        EXPECT_FALSE(Validate(jwtES256, LHeader, LPayload, LByB, LA.Public));
        // A key that cannot serve fails every time, and the one before it
        // still serves afterwards.
        for (int I = 0; I < 2; ++I) {
            EXPECT_EQ(test::MessageOf([&] { Sign(jwtES256, LSigned, L384.Private); }),
                      "EC key curve does not match the algorithm");
            EXPECT_EQ(test::MessageOf([&] { Sign(jwtES256, LSigned, "no key"); }), "Unable to load private key");
        }
        // B signs once more right after the failed calls, which shows that a failure leaves
        // nothing behind that affects the next key.
        EXPECT_TRUE(Validate(jwtES256, LHeader, LPayload, EncodeBase64URLBytes(Sign(jwtES256, LSigned, LB.Private)),
                             LB.Public));
        UnloadTlsLibrary();
        ASSERT_TRUE(EnsureTlsLibraryLoaded());
    }
}

class JWTESUnloadedTest : public test::TlsLibraryUnloadedTest {};

TEST_F(JWTESUnloadedTest, WithoutTheLibraryEveryCallFails) {
    // Has to come before the first call, since that call is what tries to load the library.
    StoreTlsLibraryFolder("/nonexistent-tls-folder/");
    TqzvHTTP_JWT_ES LSigner;
    // "k" is no key either, but the load error is the one expected, so loading comes before the
    // key is read.
    EXPECT_EQ(test::MessageOf([&] { LSigner.SignES256(TextBytes("a.b"), TextBytes("k")); }),
              "Could not load SSL library.");
    EXPECT_THROW(LSigner.ValidateES384("a", "b", "c", "k"), EIdOSSLCouldNotLoadSSLLibrary);
}

class JWTESOldLibraryTest : public test::FakeTls10LibraryTest {};

TEST_F(JWTESOldLibraryTest, ALibraryWithoutTheFunctionsIsNamed) {
    TqzvHTTP_JWT_ES LSigner;
    // Signing and validating each name a different function, so each checks for the ones it needs
    // itself.
    EXPECT_EQ(test::MessageOf([&] { LSigner.SignES256(TextBytes("a.b"), TextBytes("k")); }),
              "Method ECDSA_do_sign cannot be loaded.");
    EXPECT_EQ(test::MessageOf([&] { LSigner.ValidateES256("a", "b", "c", "k"); }),
              "Method PEM_read_bio_PUBKEY cannot be loaded.");
}

}  // namespace
}  // namespace qzv
