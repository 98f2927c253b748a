// The JWT client: tokens PyJWT accepts for every algorithm, the lifetime
// claims, the events of Start, and the client as the web API client's
// bearer-token source against the HTTPS stand-in.
#include <gtest/gtest.h>

#include <atomic>

#include "ai/api/qzvHTTP_Client.h"
#include "ai/jwt/qzvHTTP_JWT_Client.h"
#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "foundation/json/qzvJSON.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "support/HttpsStandIn.h"
#include "support/JwtOracle.h"

namespace qzv {
namespace {

using test::MakeTestKeyPair;
using test::RunPyJWT;
using test::SplitToken;
using test::TTestKeyPair;

// Turns one token segment back into the text that was signed: the URL-safe alphabet is mapped to
// ordinary base64 first, then the decoded bytes are taken over unchanged.
std::string SegmentText(const std::string& ASegment) {
    const TIdBytes B = DecodeBase64Bytes(Base64URLToBase64(ASegment));
    return std::string(B.begin(), B.end());
}

// The events Start fires, in order.
struct TEvents {
    std::vector<std::string> Seen;
    // The handlers capture this object's address, so it must stay in place and alive for as long
    // as the client may fire them.
    void Bind(TqzvHTTPComponentClient_JWT& AClient) {
        AClient.OnAuthToken = [this](TObject*, const String& AType, const String& AToken, const String& AData) {
            // Records 1 or 0 for whether a token came, not the token itself, so expectations need
            // no signature. AData follows without a separator, so unexpected data would spoil the
            // match.
            Seen.push_back("token " + AType + " " + std::to_string(AToken.size() > 0) + AData);
        };
        AClient.OnAuthTokenError = [this](TObject*, const String& AError, const String& ADesc, const String& AData) {
            Seen.push_back("error " + AError + ": " + ADesc + AData);
        };
    }
};

// Holds the process-wide clock at one moment for the length of a scope. The destructor passes
// nullptr rather than the clock that was set before, so these scopes must not be nested: leaving
// the inner one would drop the outer one's clock too.
class ScopedClock {
public:
    explicit ScopedClock(TDateTime AUtc) { TClock::SetCurrent(std::make_shared<TFixedClock>(AUtc)); }
    ~ScopedClock() { TClock::SetCurrent(nullptr); }
};

TEST(JWTClient, EveryAlgorithmSignsATokenPyJWTAccepts) {
    const TTestKeyPair LRSA = MakeTestKeyPair("RSA:2048");
    // The order must follow jwtES256, jwtES384, jwtES512, because the loop below finds the key by
    // its distance from jwtES256.
    const TTestKeyPair LEC[] = {MakeTestKeyPair("EC:P-256"), MakeTestKeyPair("EC:P-384"), MakeTestKeyPair("EC:P-521")};
    std::vector<test::TPyJWTJob> LJobs;
    // Relies on the enumerators from jwtHS256 to jwtES512 being consecutive; the nine results
    // expected at the end catch a change in their number.
    for (int LAlg = jwtHS256; LAlg <= jwtES512; ++LAlg) {
        TqzvHTTPComponentClient_JWT C;
        C.JWTOptions().Header().Setalg(static_cast<TqzvHTTP_JWT_Algorithm>(LAlg));
        C.JWTOptions().Header().Setkid("k/1");
        C.JWTOptions().Payload().Setiss("svc@example.test");
        C.JWTOptions().Payload().AddKeyValue("scope", "https://www.example.test/auth/x");
        // The literal is split because a hex escape takes in as many hex digits as follow, and the
        // c of "cret" is one.
        C.JWTOptions().Algorithms().HS().Secret = "s\xC3\xA9" "cret";
        C.JWTOptions().Algorithms().RS().PrivateKey().SetText(LRSA.Private);
        // For example, jwtES384 gives index 1, the P-384 key. Other algorithms get the first key
        // as a filler, so secret, RSA key and EC key are all present and the header's algorithm
        // has to select the right one.
        const TTestKeyPair& LKey = LEC[IsJWTAlgorithmES(LAlg) ? LAlg - jwtES256 : 0];
        C.JWTOptions().Algorithms().ES().PrivateKey().SetText(LKey.Private);
        const std::string LToken = C.Sign();
        SCOPED_TRACE(JWTAlgorithmToString(static_cast<TqzvHTTP_JWT_Algorithm>(LAlg)));
        const auto P = SplitToken(LToken);
        for (const std::string& LSegment : {P.Header, P.Payload, P.Signature}) {
            EXPECT_FALSE(LSegment.empty());
            // These three characters belong to ordinary base64; segments must use the URL-safe
            // alphabet without padding.
            EXPECT_EQ(std::string::npos, LSegment.find_first_of("+/="));
        }
        // HMAC is verified with the signing secret itself, RSA and EC with the public half of the
        // pair.
        const std::string LVerifyKey =
            IsJWTAlgorithmHMAC(LAlg) ? std::string("s\xC3\xA9" "cret") : IsJWTAlgorithmRSA(LAlg) ? LRSA.Public : LKey.Public;
        LJobs.push_back({"verify", JWTAlgorithmToString(static_cast<TqzvHTTP_JWT_Algorithm>(LAlg)), LVerifyKey, LToken});
    }
    // The jobs are collected first and handed over in a single call, after which each must have
    // answered "ok".
    const auto LResults = RunPyJWT(LJobs);
    EXPECT_EQ(std::vector<std::string>(9, "ok"), LResults);
}

TEST(JWTClient, RefreshTokenAfterSetsIatAndExpAtEachSigning) {
    TqzvHTTPComponentClient_JWT C;
    C.JWTOptions().Header().Setalg(jwtHS256);
    C.JWTOptions().Algorithms().HS().Secret = "k";
    C.JWTOptions().RefreshTokenAfter = 3600;
    const TDateTime LMoment = UnixToDateTime(1700000000);
    std::string LFirst, LSecond;
    {
        // The fixed clock makes the claims predictable: iat is the moment itself and exp is
        // 1700000000 + 3600 = 1700003600.
        ScopedClock LClock(LMoment);
        LFirst = SegmentText(SplitToken(C.Sign()).Payload);
    }
    {
        // One second later on the same client, both claims must move by one, which shows that the
        // values of the first signing are not kept.
        ScopedClock LClock(UnixToDateTime(1700000001));
        LSecond = SegmentText(SplitToken(C.Sign()).Payload);
    }
    EXPECT_EQ(R"({"iat":1700000000,"exp":1700003600})", LFirst);
    EXPECT_EQ(R"({"iat":1700000001,"exp":1700003601})", LSecond);
}

TEST(JWTClient, WithoutALifetimeThePayloadKeepsWhatTheOwnerSet) {
    TqzvHTTPComponentClient_JWT C;
    C.JWTOptions().Header().Setalg(jwtHS256);
    C.JWTOptions().Algorithms().HS().Secret = "k";
    EXPECT_EQ("{}", SegmentText(SplitToken(C.Sign()).Payload));
    // A moment long past is signed as it stands; without a lifetime, signing neither replaces nor
    // rejects it.
    C.JWTOptions().Payload().Setexp(42);
    EXPECT_EQ(R"({"exp":42})", SegmentText(SplitToken(C.Sign()).Payload));
}

TEST(JWTClient, StartReportsTokensAndFailuresThroughTheEvents) {
    struct TCase {
        const char* Name;
        TqzvHTTP_JWT_Algorithm Alg;
        bool TokenHandlerRaises;
        std::vector<std::string> Expected;
    };
    const TCase LCases[] = {
        {"token", jwtHS256, false, {"token Bearer 1"}},
        {"no algorithm", jwtNone, false, {"error JWT Error: JWT Token cannot be empty."}},
        {"empty RSA key", jwtRS256, false, {"error JWT Error: Unable to load private key"}},
        {"empty EC key", jwtES256, false, {"error JWT Error: Unable to load private key"}},
        {"handler raises", jwtHS256, true, {"token Bearer 1", "error JWT Error: refused by the handler"}},
    };
    for (const TCase& T : LCases) {
        SCOPED_TRACE(T.Name);
        TqzvHTTPComponentClient_JWT C;
        C.JWTOptions().Header().Setalg(T.Alg);
        // Set in all cases, so the RSA and EC rows fail because of their own empty keys and not
        // for want of a secret.
        C.JWTOptions().Algorithms().HS().Secret = "k";
        TEvents E;
        E.Bind(C);
        if (T.TokenHandlerRaises) {
            // Copied before the handler is replaced, so the wrapper can still record the event
            // before it raises.
            auto LInner = C.OnAuthToken;
            C.OnAuthToken = [LInner](TObject* S, const String& A, const String& B, const String& D) {
                LInner(S, A, B, D);
                throw Exception("refused by the handler");
            };
        }
        // Must return normally even in the failing rows: an exception from signing or from the
        // token handler is turned into an error event.
        C.Start();
        EXPECT_EQ(T.Expected, E.Seen);
    }
}

// The first report raises inside the protected step, so the handler hears
// of its own failure once more; what it raises then reaches the caller.
TEST(JWTClient, WhatTheErrorHandlerRaisesIsReportedOnceMoreThenReachesTheCaller) {
    TqzvHTTPComponentClient_JWT C;
    C.OnAuthTokenError = [](TObject*, const String&, const String& ADesc, const String&) { throw Exception("seen: " + ADesc); };
    // The first report raises "seen: JWT Token cannot be empty."; that text is reported again and
    // gains the second "seen: ", and this time the exception leaves Start.
    EXPECT_EQ("seen: seen: JWT Token cannot be empty.", test::MessageOf([&] { C.Start(); }));
}

TEST(JWTClient, AssignCopiesAllButTheExtraClaims) {
    TqzvHTTP_JWT_Client_Options A, B;
    A.RefreshTokenAfter = 600;
    A.Algorithms().HS().Secret = "hs";
    // Any text will do as a key here, since nothing is signed.
    A.Algorithms().RS().PrivateKey().SetText("rsa pem");
    A.Algorithms().ES().PrivateKey().SetText("ec pem");
    A.Header().Setalg(jwtES384);
    A.Header().Setkid("kid-1");
    A.Header().Settyp("at+jwt");
    A.Payload().Setiss("i");
    A.Payload().Setsub("s");
    A.Payload().Setaud("a");
    A.Payload().Setjti("j");
    A.Payload().Setiat(1);
    A.Payload().Setexp(2);
    A.Payload().Setnbf(3);
    A.Payload().AddKeyValue("scope", "x");
    A.OpenSSL_Options().LibPath = oslpCustomPath;
    A.OpenSSL_Options().LibPathCustom = "/opt/tls";
    B.Assign(A);
    EXPECT_EQ(600, B.RefreshTokenAfter);
    EXPECT_EQ("hs", B.Algorithms().HS().Secret);
    // Trimmed so that a line break at the end of the key text does not affect the comparison.
    EXPECT_EQ("rsa pem", Trim(B.Algorithms().RS().PrivateKey().Text()));
    EXPECT_EQ("ec pem", Trim(B.Algorithms().ES().PrivateKey().Text()));
    EXPECT_EQ(R"({"alg":"ES384","typ":"at+jwt","kid":"kid-1"})", B.Header().JSONText());
    EXPECT_EQ(R"({"iss":"i","sub":"s","aud":"a","jti":"j","iat":1,"exp":2,"nbf":3})", B.Payload().JSONText());
    EXPECT_EQ(oslpCustomPath, B.OpenSSL_Options().LibPath);
    EXPECT_EQ("/opt/tls", B.OpenSSL_Options().LibPathCustom);
    // An RSA key does not go into an EC key's place.
    TqzvHTTP_JWT_Client_ES_Options LES;
    EXPECT_ANY_THROW(LES.Assign(A.Algorithms().RS()));
}

//--- As the web API client's token source ------------------------------------------

class TCountingJWT : public TqzvHTTPComponentClient_JWT {
public:
    // Counts the call before running the real Start, so a failing attempt is counted as well.
    void Start() override {
        ++Starts;
        TqzvHTTPComponentClient_JWT::Start();
    }
    int Starts = 0;
};

// Connects the three parts: the web client H takes its bearer tokens from J and sends its requests
// to the local HTTPS server S, which records them for inspection.
class JWTBearer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(S.Start()) << S.Error();
        S.Reply(test::TStandInReply::For("GET", "/t", "ok"));
        // Lets the web client accept the certificate of the local server.
        H.TLSOptions().RootCertFile = S.RootCertFile();
        H.Authentication().Token.JWT = &J;
    }
    // Returns an empty string when fewer requests arrived, so a missing request shows as a failed
    // comparison instead of an access past the end.
    std::string Bearer(size_t AIndex) const {
        const auto R = S.Requests();
        return AIndex < R.size() ? R[AIndex].Header("Authorization") : std::string();
    }

    test::THttpsStandIn S;
    TqzvIdHTTP H;
    TCountingJWT J;
};

TEST_F(JWTBearer, TheStandInReceivesATokenPyJWTAcceptsOnceForTwoRequests) {
    const TTestKeyPair LKey = MakeTestKeyPair("RSA:2048");
    std::atomic<uint64_t> LNow{5000000};
    // The age of the held token is measured in milliseconds on this counter, so the test can let
    // it expire without waiting. The iat and exp claims come from TClock, which is left alone
    // here.
    H.SetTokenClock([&] { return LNow.load(); });
    J.JWTOptions().Header().Setalg(jwtRS256);
    J.JWTOptions().Algorithms().RS().PrivateKey().SetText(LKey.Private);
    J.JWTOptions().Payload().Setaud("https://api.example.test/");
    J.JWTOptions().RefreshTokenAfter = 600;
    EXPECT_EQ("ok", H.Get(S.Url("/t")));
    EXPECT_EQ("ok", H.Get(S.Url("/t")));
    // The second request reused the held token; Start ran for the first one alone.
    EXPECT_EQ(1, J.Starts);
    // Moves to 601 seconds, one past the lifetime of 600, so the next request has to fetch a new
    // token.
    LNow += 601 * 1000;
    EXPECT_EQ("ok", H.Get(S.Url("/t")));
    EXPECT_EQ(2, J.Starts);
    // Checks the prefix with an assertion that stops the test, because substr(7) below skips the
    // seven characters of "Bearer " and would throw on a shorter string.
    ASSERT_EQ(0u, Bearer(0).rfind("Bearer ", 0));
    EXPECT_EQ(Bearer(0), Bearer(1));
    const std::string LToken = Bearer(0).substr(7);
    EXPECT_EQ(std::vector<std::string>{"ok"}, RunPyJWT({{"verify", "RS256", LKey.Public, LToken}}));
}

TEST_F(JWTBearer, ASourceWithoutAnAlgorithmFailsBeforeAnythingIsSent) {
    // The match is exact: the description from the token source arrives with "Error JWT Error. "
    // in front of it twice.
    EXPECT_EQ("Error JWT Error. Error JWT Error. JWT Token cannot be empty.",
              test::MessageOf([&] { H.Get(S.Url("/t")); }));
    // The token is obtained before the request goes out, so its failure leaves the server with
    // nothing recorded.
    EXPECT_TRUE(S.Requests().empty());
}

}  // namespace
}  // namespace qzv
