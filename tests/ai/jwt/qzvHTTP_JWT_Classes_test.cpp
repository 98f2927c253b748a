/*
 * Compares the exact JSON text that header and payload objects render with expected strings, so
 * member order and escaping count as much as the values. A table supplies the cases: a callback
 * fills a fresh header and payload, then one test renders both and compares them with the row's
 * texts. Two further tests build their own objects to show what clearing the extra claims leaves
 * behind and what Assign carries over. No objects are shared between cases, so a row can be added
 * or moved freely.
 */
#include "ai/jwt/qzvHTTP_JWT_Classes.h"

#include <gtest/gtest.h>

#include <functional>

namespace qzv {
namespace {

struct TRenderCase {
    const char* Name;
    // Receives both objects newly constructed; whatever it leaves alone shows up as the default
    // rendering.
    std::function<void(TqzvHTTP_JWTHeader&, TqzvHTTP_JWTPayload&)> Fill;
    const char* Header;
    const char* Payload;
};

// The writer escapes once: the quote, the backslash and "/", controls, and
// every character beyond ASCII as "\u" escapes of its UTF-16 units.
const TRenderCase KRenderCases[] = {
    {"defaults", [](TqzvHTTP_JWTHeader& H, TqzvHTTP_JWTPayload&) { H.Setalg(jwtHS256); },
     R"({"alg":"HS256","typ":"JWT"})", "{}"},
    {"no algorithm", [](TqzvHTTP_JWTHeader&, TqzvHTTP_JWTPayload&) {}, R"({"alg":"","typ":"JWT"})", "{}"},
    {"kid after typ",
     [](TqzvHTTP_JWTHeader& H, TqzvHTTP_JWTPayload&) {
         H.Setkid("key-1");
         H.Setalg(jwtRS256);
     },
     R"({"alg":"RS256","typ":"JWT","kid":"key-1"})", "{}"},
    {"issuer alone, exp 0",
     [](TqzvHTTP_JWTHeader& H, TqzvHTTP_JWTPayload& P) {
         H.Setalg(jwtES256);
         P.Setiss("joe");
         // A time of zero counts as unset, so the expected payload holds iss and no exp member.
         P.Setexp(0);
     },
     R"({"alg":"ES256","typ":"JWT"})", R"({"iss":"joe"})"},
    {"issuer then iat",
     [](TqzvHTTP_JWTHeader&, TqzvHTTP_JWTPayload& P) {
         // Set in the reverse of the expected order: the member order comes from the rendering,
         // not from the calls.
         P.Setiat(1300819380);
         P.Setiss("joe");
     },
     R"({"alg":"","typ":"JWT"})", R"({"iss":"joe","iat":1300819380})"},
    {"every claim in its order, 64-bit times",
     [](TqzvHTTP_JWTHeader&, TqzvHTTP_JWTPayload& P) {
         P.Setnbf(3);
         // Above 2147483647, the largest signed 32-bit value, so a narrower field on the way would
         // change the number.
         P.Setexp(4102444800);
         // A negative time is left out just as zero is: the expected text has no iat.
         P.Setiat(-1);
         P.Setjti("id-7");
         P.Setaud("https://oauth2.example.com/token");
         P.Setsub("svc@example.com");
         P.Setiss("svc@example.com");
     },
     R"({"alg":"","typ":"JWT"})",
     R"({"iss":"svc@example.com","sub":"svc@example.com","aud":"https:\/\/oauth2.example.com\/token","jti":"id-7","exp":4102444800,"nbf":3})"},
    {"extra claims typed by their text, in the order added",
     [](TqzvHTTP_JWTHeader&, TqzvHTTP_JWTPayload& P) {
         P.Setiss("joe");
         P.AddKeyValue("scope", "https://www.example.com/auth/cloud-platform");
         P.AddKeyValue("admin", true);
         P.AddKeyValue("n", "42");
         // This is 2^53 + 1, which a double cannot hold; passing through one would give
         // 9007199254740992.
         P.AddKeyValue("big", "9007199254740993");
         P.AddKeyValue("neg", "-5");
         P.AddKeyValue("flag", false);
         // Upper case does not make a boolean: the expected value is the quoted string, unlike the
         // bare false of "flag".
         P.AddKeyValue("upper", "FALSE");
         P.AddKeyValue("eq", "a=b");
         P.AddKeyValue("empty", "");
         // Set after the extra claims, yet rendered before them, since standard members come
         // first.
         P.Setiat(10);
     },
     R"({"alg":"","typ":"JWT"})",
     R"({"iss":"joe","iat":10,"scope":"https:\/\/www.example.com\/auth\/cloud-platform","admin":true,"n":42,"big":9007199254740993,"neg":-5,"flag":false,"upper":"FALSE","eq":"a=b","empty":""})"},
    {"an extra claim replaces a standard one in its place",
     [](TqzvHTTP_JWTHeader& H, TqzvHTTP_JWTPayload& P) {
         H.AddKeyValue("typ", "at+jwt");
         P.Setiss("joe");
         P.Setsub("x");
         P.AddKeyValue("iss", "mallory");
         // No standard exp was set, so there is nothing to replace and the claim lands at the end,
         // as the number 7.
         P.AddKeyValue("exp", "7");
     },
     R"({"alg":"","typ":"at+jwt"})", R"({"iss":"mallory","sub":"x","exp":7})"},
    {"escapes, keys too",
     [](TqzvHTTP_JWTHeader& H, TqzvHTTP_JWTPayload& P) {
         H.Settyp("a\"b\\c");
         H.Setkid("k/1");
         // Covers UTF-8 sequences of two, three and four bytes. The last is U+1F600, beyond 16
         // bits, so it becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, which splits into
         // D83D and DE00.
         P.Setsub("line\nbreak\ttab\x01 \xC3\xB1 \xE2\x82\xAC \xF0\x9F\x98\x80");
         P.AddKeyValue("q\"k", "v\r");
     },
     R"({"alg":"","typ":"a\"b\\c","kid":"k\/1"})",
     R"({"sub":"line\nbreak\ttab\u0001 \u00F1 \u20AC \uD83D\uDE00","q\"k":"v\r"})"},
};

TEST(JWTRendering, HeaderAndPayloadTexts) {
    for (const TRenderCase& C : KRenderCases) {
        TqzvHTTP_JWTHeader LHeader;
        TqzvHTTP_JWTPayload LPayload;
        C.Fill(LHeader, LPayload);
        EXPECT_EQ(LHeader.JSONText(), C.Header) << C.Name;
        EXPECT_EQ(LPayload.JSONText(), C.Payload) << C.Name;
        // Rendered afresh each time, with the same result.
        EXPECT_EQ(LPayload.JSONText(), C.Payload) << C.Name;
    }
}

TEST(JWTRendering, ClearedExtraClaimsAreGone) {
    TqzvHTTP_JWTPayload LPayload;
    LPayload.Setiss("joe");
    LPayload.AddKeyValue("iss", "mallory");
    LPayload.AddKeyValue("x", "1");
    // The replacing iss is stored as an extra claim of its own, next to x.
    EXPECT_EQ(LPayload.KeyValue()->Count(), 2);
    LPayload.ClearKeyValues();
    // The original issuer is back, so the extra claim had hidden the field at rendering without
    // overwriting it.
    EXPECT_EQ(LPayload.JSONText(), R"({"iss":"joe"})");
}

TEST(JWTRendering, AssignCopiesTheFieldsButNotTheExtraClaims) {
    TqzvHTTP_JWTHeader LHeader;
    LHeader.Setalg(jwtES384);
    LHeader.Setkid("k");
    LHeader.Settyp("T");
    LHeader.AddKeyValue("x", "1");
    TqzvHTTP_JWTHeader LHeaderCopy;
    LHeaderCopy.Assign(LHeader);
    EXPECT_EQ(LHeaderCopy.JSONText(), R"({"alg":"ES384","typ":"T","kid":"k"})");

    TqzvHTTP_JWTPayload LPayload;
    LPayload.Setaud("a");
    LPayload.Setexp(2);
    LPayload.Setiat(1);
    LPayload.Setiss("i");
    LPayload.Setsub("s");
    LPayload.Setnbf(3);
    LPayload.Setjti("j");
    LPayload.AddKeyValue("scope", "x");
    TqzvHTTP_JWTPayload LPayloadCopy;
    LPayloadCopy.Assign(LPayload);
    EXPECT_EQ(LPayloadCopy.JSONText(), R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":2,"nbf":3})");

    // Header and payload are not assignable to each other, in either direction.
    EXPECT_THROW(LPayloadCopy.Assign(LHeader), EConvertError);
    EXPECT_THROW(LHeaderCopy.Assign(LPayload), EConvertError);
}

}  // namespace
}  // namespace qzv
