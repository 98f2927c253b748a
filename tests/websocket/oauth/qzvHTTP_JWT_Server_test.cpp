// The server's JWT validator against tokens PyJWT (and Python's own hmac,
// for what PyJWT refuses to make) signs with chosen claims and keys: every
// algorithm, the time claims, each family on and off, wrong and confused
// keys, bad algorithm names and segment counts; the RFC 7515 examples; the
// six events; and checks on several threads at once.
#include "websocket/oauth/qzvHTTP_JWT_Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "support/HexBytes.h"
#include "support/JwtOracle.h"
#include "websocket/connection/qzvWSConnection.h"

namespace qzv {
namespace {

// The moment every row is checked at, unless it says otherwise.
constexpr int64_t KNow = 1700000000;
constexpr const char* KSecret = "the server's shared secret";

// A connection that only has to be told apart.
class TTestConnection : public TqzvWSConnection {
protected:
    String GetURL() override { return String(); }
    void DoWriteText(const String&, int32_t, TwsStreaming) override {}
    void DoWriteBinary(TStream&, int32_t, TwsStreaming) override {}
    bool GetActive() override { return true; }
    String GetIP() override { return "127.0.0.1"; }
    String GetLocalIP() override { return "127.0.0.1"; }
    int32_t GetLocalPort() override { return 80; }
    int32_t GetPort() override { return 50000; }
    TwsIPVersion GetIPVersion() override { return ipV4; }
};

// Fixes the clock that TClock hands out for as long as the object lives. The destructor sets
// nullptr and does not bring back a clock set earlier, so two of these must not be nested: the end
// of the inner one would also end the outer one's time.
class ScopedClock {
public:
    explicit ScopedClock(int64_t AUnix) { Set(AUnix); }
    ~ScopedClock() { TClock::SetCurrent(nullptr); }
    static void Set(int64_t AUnix) { TClock::SetCurrent(std::make_shared<TFixedClock>(UnixToDateTime(AUnix, true))); }
};

// The test keys, made once for the whole program.
struct TKeys {
    test::TTestKeyPair RSA, OtherRSA, EC256, OtherEC256, EC384, EC521;

    // Any name other than ES384 and ES512 gets the P-256 key, HS and RS names included, which lets
    // ConfigureKeys ask for a curve whatever the row's algorithm is. ES512 goes with P-521; the
    // 512 is the hash size, not the curve.
    const test::TTestKeyPair& ECFor(const std::string& AAlg) const {
        if (AAlg == "ES384") return EC384;
        return AAlg == "ES512" ? EC521 : EC256;
    }
};

// The static local is filled on the first call, once even if several threads arrive together, and
// lives until the program ends. References into it therefore stay good, and the slow RSA key
// generation is paid for once.
const TKeys& Keys() {
    static const TKeys K = [] {
        TKeys L;
        L.RSA = test::MakeTestKeyPair("RSA:2048");
        L.OtherRSA = test::MakeTestKeyPair("RSA:2048");
        L.EC256 = test::MakeTestKeyPair("EC:P-256");
        L.OtherEC256 = test::MakeTestKeyPair("EC:P-256");
        L.EC384 = test::MakeTestKeyPair("EC:P-384");
        L.EC521 = test::MakeTestKeyPair("EC:P-521");
        return L;
    }();
    return K;
}

// Which key signs a token.
enum TSigningKey { skSecret, skOtherSecret, skFamily, skOtherFamily, skRSAPublicText, skNone };

// Rows fill this by position as Alg, Key, Raw, Header, Payload, so the order of the fields
// matters. Mint replaces "$now" in Payload but not in Header. With Raw set, Alg has no effect on
// the signature, and the header text alone says what the token claims to be.
struct TMintJob {
    std::string Alg;
    TSigningKey Key = skFamily;
    // Raw: the header and payload texts are taken byte for byte and signed
    // HS256 with the key by Python's hmac; otherwise PyJWT encodes the
    // payload JSON with Header's members added to its header.
    bool Raw = false;
    std::string Header;
    std::string Payload;
};

// Gives the text that signs the job. skFamily follows the algorithm's first two letters: the
// shared secret for HS, the RSA private key for RS, otherwise the EC private key of the matching
// curve.
std::string KeyText(const TMintJob& AJob) {
    const TKeys& K = Keys();
    // rfind with start 0 can match at the very beginning and nowhere else, so this is a prefix
    // test.
    const bool LRSA = AJob.Alg.rfind("RS", 0) == 0;
    switch (AJob.Key) {
        case skSecret:
            return KSecret;
        case skOtherSecret:
            return "another secret";
        case skFamily:
            if (AJob.Alg.rfind("HS", 0) == 0) return KSecret;
            return LRSA ? K.RSA.Private : K.ECFor(AJob.Alg).Private;
        case skOtherFamily:
            // For names that do not begin with RS this is the second P-256 key, so among the EC
            // algorithms skOtherFamily fits ES256 alone.
            return LRSA ? K.OtherRSA.Private : K.OtherEC256.Private;
        case skRSAPublicText:
            // The public PEM serves here as an HMAC secret, for the rows where somebody who knows
            // just the public key signs HS256 with it. PyJWT will not take a PEM as an HMAC key,
            // so such jobs have to be Raw.
            return K.RSA.Public;
        case skNone:
            break;
    }
    // skNone ends up here. The script turns the empty key into None, which is what PyJWT wants for
    // the algorithm "none".
    return std::string();
}

// "$now", "$now+N" and "$now-N" (N may have a fraction) become numbers.
std::string AtNow(const std::string& AText) {
    // Takes the run of digits at P and leaves P on the first character after it; an empty result
    // means there was no digit.
    auto Digits = [&AText](size_t& P) {
        const size_t LStart = P;
        while (P < AText.size() && AText[P] >= '0' && AText[P] <= '9') ++P;
        return AText.substr(LStart, P - LStart);
    };
    std::string LOut;
    size_t P = 0;
    for (size_t LAt; (LAt = AText.find("$now", P)) != std::string::npos;) {
        LOut += AText.substr(P, LAt - P);
        P = LAt + 4;
        int64_t LSign = 0;
        std::string LWhole, LFraction;
        if (P < AText.size() && (AText[P] == '+' || AText[P] == '-')) {
            // A sign has to be followed by at least one digit, because std::stoll throws on the
            // empty text that Digits would return.
            LSign = AText[P++] == '+' ? 1 : -1;
            LWhole = Digits(P);
            // The increment steps over the point before the digits are read.
            if (P < AText.size() && AText[P] == '.') LFraction = Digits(++P);
        }
        // In units of the fraction's last digit, so that "$now-0.5" is
        // half a second before now.
        int64_t LScale = 1;
        for (size_t D = 0; D < LFraction.size(); ++D) LScale *= 10;
        // Whole numbers are used throughout so that no floating-point rounding creeps in. For
        // "$now-0.5" the scale is 10: 17000000000 - 5 = 16999999995, which gives 1699999999 before
        // the point and 5 after it, so "1699999999.5".
        int64_t LValue = KNow * LScale;
        if (LSign != 0) {
            LValue += LSign * (std::stoll(LWhole) * LScale + (LFraction.empty() ? 0 : std::stoll(LFraction)));
        }
        LOut += std::to_string(LValue / LScale);
        // Adding the scale and then dropping the leading 1 keeps the zeros at the front of the
        // fraction. For "$now+0.05" the scale is 100 and the remainder 5, so 105 becomes "05"; the
        // remainder alone would print as "5" and mean half a second.
        if (LScale > 1) LOut += "." + std::to_string(LScale + LValue % LScale).substr(1);
    }
    // What follows the last placeholder is copied unchanged; a text without any placeholder comes
    // back as it was, so running it twice does no harm.
    return LOut + AText.substr(P);
}

// All jobs in one run of the interpreter.
std::vector<std::string> Mint(const std::vector<TMintJob>& AJobs) {
    // Reads one job per line as five hex fields parted by tabs and prints one token per line in
    // the same order. An empty header field means no extra header members. The raw branch joins
    // and signs the texts itself, so it can make headers and payloads that are not valid JSON.
    static const char* KScript = R"PY(
import sys, json, jwt, hmac, hashlib, base64
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
for line in sys.stdin.read().splitlines():
    alg, key, raw, header, payload = (bytes.fromhex(f).decode() for f in line.split("\t"))
    if raw == "1":
        signed = b64(header.encode()) + "." + b64(payload.encode())
        mac = hmac.new(key.encode(), signed.encode(), hashlib.sha256).digest()
        print(signed + "." + b64(mac))
    else:
        print(jwt.encode(json.loads(payload), key or None, algorithm=alg,
                         headers=json.loads(header) if header else None))
)PY";
    std::string LInput;
    for (const TMintJob& J : AJobs) {
        // Hex keeps the line format intact: PEM keys hold line breaks, and the payloads hold
        // quotes and other characters, yet neither tabs nor breaks can show up inside a field.
        LInput += test::TextToLowerHex(J.Alg) + "\t" + test::TextToLowerHex(KeyText(J)) + "\t" +
                  test::TextToLowerHex(J.Raw ? "1" : "0") + "\t" + test::TextToLowerHex(J.Header) + "\t" +
                  test::TextToLowerHex(AtNow(J.Payload)) + "\n";
    }
    std::istringstream LOutput(test::RunPython(KScript, LInput));
    std::vector<std::string> LTokens;
    for (std::string L; std::getline(LOutput, L);) LTokens.push_back(L);
    // Callers match tokens to jobs by index, so a count that differs must stop the test before
    // tokens are checked against the wrong rows.
    if (LTokens.size() != AJobs.size()) throw std::runtime_error("fewer tokens than jobs");
    return LTokens;
}

// Decodes one segment on its own, so that the texts handed to the events can be compared with what
// the token really carries.
std::string SegmentText(const std::string& ASegment) {
    const TIdBytes B = DecodeBase64Bytes(Base64URLToBase64(ASegment));
    return std::string(B.begin(), B.end());
}

// Keys as the server holds them: PEM text in the family's list.
void ConfigureKeys(TqzvHTTP_JWT_Server_Options& AOptions, const std::string& AAlg) {
    // Keys of all three families are set whatever AAlg is, so each token meets a server that also
    // holds the other families' keys. AAlg just picks the curve of the EC key.
    AOptions.Algorithms.HS.Secret = KSecret;
    AOptions.Algorithms.RS.PublicKey.SetText(Keys().RSA.Public);
    AOptions.Algorithms.ES.PublicKey.SetText(Keys().ECFor(AAlg).Public);
}

// What one check reported through the events.
struct TOutcome {
    bool Valid = false;
    // Tells an event that fired with an empty error from one that did not fire at all; Error is
    // empty in both cases.
    bool AfterFired = false;
    std::string Error;
    std::string Header, Payload;
    std::vector<std::string> Exceptions;
};

// The handlers keep a reference to AOutcome, so it must still exist whenever AServer runs a check.
// The after-validation handler leaves its bool& alone, which means the server's own verdict is
// what the caller gets back.
void Record(TqzvHTTPComponentServer_JWT& AServer, TOutcome& AOutcome) {
    AServer.OnJWTAfterValidateToken = [&AOutcome](TObject*, TqzvWSConnection*, const String&, const String& aHeader,
                                                  const String& aPayload, const String& aError, bool&) {
        AOutcome.AfterFired = true;
        AOutcome.Error = aError;
        AOutcome.Header = aHeader;
        AOutcome.Payload = aPayload;
    };
    AServer.OnJWTException = [&AOutcome](TObject*, TqzvWSConnection*, Exception& E) {
        // Messages are collected rather than overwritten, so that a check which reported twice can
        // be noticed.
        AOutcome.Exceptions.push_back(E.Message());
    };
}

std::string TwoSegments(const std::string& T) { return T.substr(0, T.rfind('.')); }
std::string FourSegments(const std::string& T) { return T + ".e30"; }
std::string OneSegment(const std::string& T) { return T.substr(0, T.find('.')); }
std::string Emptied(const std::string&) { return std::string(); }
// Blanks at the ends are accepted while a blank within the token is refused; this helper and the
// next one make the two cases.
std::string WithBlanksAround(const std::string& T) { return " \t" + T + "  "; }
std::string WithBlankInside(const std::string& T) { return T.substr(0, 10) + " " + T.substr(10); }
// One character of the signature changed (not the last, whose low bits a
// decoder may drop).
std::string SignatureChanged(const std::string& T) {
    std::string L = T;
    // The third character from the end lies inside the signature, which is far longer than that
    // for each algorithm used here.
    char& C = L[L.size() - 3];
    // An "A" becomes "B" and anything else becomes "A", so the character is sure to differ from
    // what it was.
    C = C == 'A' ? 'B' : 'A';
    return L;
}
// Only the part before the first dot is replaced. The token still has three segments, so it gets
// past the splitting and fails at the decoding.
std::string HeaderNotBase64(const std::string& T) { return "%%%%" + T.substr(T.find('.')); }

using TSetup = void (*)(TqzvHTTP_JWT_Server_Options&);
using TMangle = std::string (*)(const std::string&);

// Filled by position, with the last three fields optional; a row that needs Mangle has to pass ""
// and nullptr, or its own values, for Exception and Setup first.
struct TRow {
    const char* Name;
    TMintJob Job;
    bool Valid;
    // The error text OnJWTAfterValidateToken sees; "-" when it does not fire.
    const char* Error;
    // What reaches OnJWTException; "" for nothing.
    const char* Exception = "";
    // Runs after the usual keys are in place, so it can clear or replace them. As a plain function
    // pointer it takes lambdas without captures.
    TSetup Setup = nullptr;
    // Changes the finished token after signing, which is how a row gets a damaged form of a token
    // that was good.
    TMangle Mangle = nullptr;
};

// Each claim holds at KNow: iat and nbf become 1699999990 and exp becomes 1700000060. A row that
// uses this text and is refused is therefore refused for something other than its times.
const char* const KGood = R"({"sub":"a","iat":$now-10,"nbf":$now-10,"exp":$now+60})";

TEST(JWTServerTest, TokenRows) {
    using O = TqzvHTTP_JWT_Server_Options;
    // Two rows call AtNow themselves although Mint does so again later; by then no placeholder is
    // left, so the second pass changes nothing. The table is built at run time because of such
    // calls.
    const std::vector<TRow> KRows = {
        // Every algorithm with its family's key.
        {"HS256", {"HS256", skFamily, false, "", KGood}, true, ""},
        {"HS384", {"HS384", skFamily, false, "", KGood}, true, ""},
        {"HS512", {"HS512", skFamily, false, "", KGood}, true, ""},
        {"RS256", {"RS256", skFamily, false, "", KGood}, true, ""},
        {"RS384", {"RS384", skFamily, false, "", KGood}, true, ""},
        {"RS512", {"RS512", skFamily, false, "", KGood}, true, ""},
        {"ES256", {"ES256", skFamily, false, "", KGood}, true, ""},
        {"ES384", {"ES384", skFamily, false, "", KGood}, true, ""},
        {"ES512", {"ES512", skFamily, false, "", KGood}, true, ""},

        // Time claims: compared as numbers, whole seconds, no skew; a
        // missing claim is not checked; the messages add up.
        {"exp one second ago", {"HS256", skFamily, false, "", R"({"iat":$now-10,"exp":$now-1})"}, false,
         "Invalid exp value. "},
        {"exp equal to now", {"HS256", skFamily, false, "", R"({"exp":$now})"}, true, ""},
        {"exp half a second ahead", {"HS256", skFamily, false, "", R"({"exp":$now+0.5})"}, true, ""},
        {"exp half a second ago", {"HS256", skFamily, false, "", R"({"exp":$now-0.5})"}, false,
         "Invalid exp value. "},
        {"exp beyond 64 bits", {"HS256", skFamily, false, "", R"({"exp":1e300})"}, true, ""},
        {"iat and nbf ahead", {"HS256", skFamily, false, "", R"({"iat":$now+5,"nbf":$now+5,"exp":$now+60})"}, false,
         "Invalid iat value. Invalid nbf value. "},
        {"all three fail", {"HS256", skFamily, false, "", R"({"exp":$now-5,"nbf":$now+5,"iat":$now+5})"}, false,
         "Invalid iat value. Invalid nbf value. Invalid exp value. "},
        {"iat and nbf equal to now", {"HS256", skFamily, false, "", R"({"iat":$now,"nbf":$now})"}, true, ""},
        {"no claims", {"HS256", skFamily, false, "", R"({})"}, true, ""},
        {"exp is no number", {"HS256", skFamily, false, "", R"({"exp":"tomorrow"})"}, false,
         "Invalid exp value. "},
        {"nbf ahead on RS256", {"RS256", skFamily, false, "", R"({"nbf":$now+100})"}, false, "Invalid nbf value. "},
        {"exp behind on ES384", {"ES384", skFamily, false, "", R"({"exp":$now-100})"}, false,
         "Invalid exp value. "},

        // Each check can be turned off.
        {"Expiration off", {"HS256", skFamily, false, "", R"({"exp":$now-100})"}, true, "", "",
         [](O& A) { A.Validations.Expiration = false; }},
        {"Issued off", {"HS256", skFamily, false, "", R"({"iat":$now+100})"}, true, "", "",
         [](O& A) { A.Validations.Issued = false; }},
        {"NotBefore off", {"HS256", skFamily, false, "", R"({"nbf":$now+100})"}, true, "", "",
         [](O& A) { A.Validations.NotBefore = false; }},
        {"Issued off, nbf still checked", {"HS256", skFamily, false, "", R"({"iat":$now+100,"nbf":$now+100})"}, false,
         "Invalid nbf value. ", "", [](O& A) { A.Validations.Issued = false; }},

        // Each family on and off, independently of the others.
        {"HS off", {"HS256", skFamily, false, "", KGood}, false, "HS Algorithm not supported", "",
         [](O& A) { A.Algorithms.HS.Enabled = false; }},
        {"HS off, HS512", {"HS512", skFamily, false, "", KGood}, false, "HS Algorithm not supported", "",
         [](O& A) { A.Algorithms.HS.Enabled = false; }},
        {"RS off", {"RS256", skFamily, false, "", KGood}, false, "RS Algorithm not supported", "",
         [](O& A) { A.Algorithms.RS.Enabled = false; }},
        {"ES off", {"ES512", skFamily, false, "", KGood}, false, "ES Algorithm not supported", "",
         [](O& A) { A.Algorithms.ES.Enabled = false; }},
        {"RS and ES off, HS on", {"HS384", skFamily, false, "", KGood}, true, "", "",
         [](O& A) { A.Algorithms.RS.Enabled = A.Algorithms.ES.Enabled = false; }},
        {"HS and ES off, RS on", {"RS384", skFamily, false, "", KGood}, true, "", "",
         [](O& A) { A.Algorithms.HS.Enabled = A.Algorithms.ES.Enabled = false; }},
        {"HS and RS off, ES on", {"ES256", skFamily, false, "", KGood}, true, "", "",
         [](O& A) { A.Algorithms.HS.Enabled = A.Algorithms.RS.Enabled = false; }},
        {"family off: claims not checked", {"HS256", skFamily, false, "", R"({"exp":$now-100})"}, false,
         "HS Algorithm not supported", "", [](O& A) { A.Algorithms.HS.Enabled = false; }},

        // Keys: wrong ones, empty ones, and a public key used as a secret.
        {"HS256 wrong secret", {"HS256", skOtherSecret, false, "", KGood}, false, "Invalid signature"},
        {"HS512 wrong secret", {"HS512", skOtherSecret, false, "", KGood}, false, "Invalid signature"},
        {"RS256 other key", {"RS256", skOtherFamily, false, "", KGood}, false, "Invalid signature"},
        {"ES256 other key", {"ES256", skOtherFamily, false, "", KGood}, false, "Invalid signature"},
        {"ES256 signature, P-384 key held", {"ES256", skFamily, false, "", KGood}, false, "Invalid signature", "",
         [](O& A) { A.Algorithms.ES.PublicKey.SetText(Keys().EC384.Public); }},
        {"signature changed", {"RS256", skFamily, false, "", KGood}, false, "Invalid signature", "", nullptr,
         SignatureChanged},
        {"empty secret", {"HS256", skFamily, false, "", KGood}, false, "Invalid signature", "",
         [](O& A) { A.Algorithms.HS.Secret.clear(); }},
        {"empty RS key", {"RS256", skFamily, false, "", KGood}, false, "Invalid signature", "",
         [](O& A) { A.Algorithms.RS.PublicKey.Clear(); }},
        {"HS256 keyed with the RSA public key",
         {"HS256", skRSAPublicText, true, R"({"alg":"HS256","typ":"JWT"})", AtNow(KGood)}, false, "Invalid signature"},
        {"the same with no HS secret held",
         {"HS256", skRSAPublicText, true, R"({"alg":"HS256","typ":"JWT"})", AtNow(KGood)}, false, "Invalid signature",
         "", [](O& A) { A.Algorithms.HS.Secret.clear(); }},

        // The algorithm name: exact case, known, present.
        {"alg none", {"none", skNone, false, "", KGood}, false, "-", "JWT cannot be validated"},
        {"alg None", {"HS256", skSecret, true, R"({"alg":"None"})", "{}"}, false, "-", "JWT cannot be validated"},
        {"alg hs256", {"HS256", skSecret, true, R"({"alg":"hs256"})", "{}"}, false, "-", "JWT cannot be validated"},
        {"alg HS257", {"HS256", skSecret, true, R"({"alg":"HS257"})", "{}"}, false, "-", "JWT cannot be validated"},
        {"no alg", {"HS256", skSecret, true, R"({"typ":"JWT"})", "{}"}, false, "-", "JWT cannot be validated"},
        {"alg a number", {"HS256", skSecret, true, R"({"alg":1})", "{}"}, false, "-", "JWT cannot be validated"},
        {"header no JSON", {"HS256", skSecret, true, R"(alg=HS256)", "{}"}, false, "-", "JWT cannot be validated"},
        // Its base64url form holds "-" and "_".
        {"header with - and _", {"HS256", skSecret, true, "{\"alg\":\"HS256\",\"kid\":\"\xC3\xBF\xC3\xBF>\"}", "{}"},
         true, ""},

        // Segments.
        {"two segments", {"HS256", skFamily, false, "", KGood}, false, "-", "JWT is invalid, cannot be splitted.",
         nullptr, TwoSegments},
        {"four segments", {"HS256", skFamily, false, "", KGood}, false, "-", "JWT is invalid, cannot be splitted.",
         nullptr, FourSegments},
        {"one segment", {"HS256", skFamily, false, "", KGood}, false, "-", "JWT is invalid, cannot be splitted.",
         nullptr, OneSegment},
        {"empty token", {"HS256", skFamily, false, "", KGood}, false, "-", "JWT is invalid, cannot be splitted.",
         nullptr, Emptied},
        {"blank inside", {"HS256", skFamily, false, "", KGood}, false, "-", "JWT is invalid, cannot be splitted.",
         nullptr, WithBlankInside},
        {"blanks around", {"HS256", skFamily, false, "", KGood}, true, "", "", nullptr, WithBlanksAround},
        {"header not base64url", {"HS256", skFamily, false, "", KGood}, false, "-", "Invalid Base64 data", nullptr,
         HeaderNotBase64},
        {"payload no JSON", {"HS256", skSecret, true, R"({"alg":"HS256"})", "exp=0"}, false, "-",
         "JWT payload is not a JSON object."},
        {"payload an array", {"HS256", skSecret, true, R"({"alg":"HS256"})", "[1]"}, false, "-",
         "JWT payload is not a JSON object."},
    };
    // The jobs are gathered in row order and minted together, so LTokens[I] belongs to KRows[I]
    // and Python starts once instead of once per row.
    std::vector<TMintJob> LJobs;
    for (const TRow& R : KRows) LJobs.push_back(R.Job);
    const std::vector<std::string> LTokens = Mint(LJobs);
    const ScopedClock LClock(KNow);
    TTestConnection LConnection;
    for (size_t I = 0; I < KRows.size(); ++I) {
        const TRow& R = KRows[I];
        SCOPED_TRACE(R.Name);
        // Each row gets a new server, so neither changed options nor anything the server keeps
        // between checks can carry over from one row to the next.
        TqzvHTTPComponentServer_JWT LServer;
        ConfigureKeys(LServer.JWTOptions(), R.Job.Alg);
        // Must come after ConfigureKeys, which would otherwise put back the keys that some rows
        // clear or swap.
        if (R.Setup) R.Setup(LServer.JWTOptions());
        TOutcome LOutcome;
        Record(LServer, LOutcome);
        const std::string LToken = R.Mangle ? R.Mangle(LTokens[I]) : LTokens[I];
        LOutcome.Valid = LServer.IsJWTTokenValid(&LConnection, LToken);
        EXPECT_EQ(LOutcome.Valid, R.Valid);
        // A "-" in the row demands that the event stayed silent, while "" demands that it fired
        // without an error. A refused signature or claim shows up here; a token that cannot be
        // split, decoded or matched to an algorithm shows up as an exception below.
        EXPECT_EQ(LOutcome.AfterFired ? LOutcome.Error : std::string("-"), R.Error);
        const std::string LException = LOutcome.Exceptions.empty() ? std::string() : LOutcome.Exceptions.front();
        EXPECT_EQ(LException, R.Exception);
        // The comparison above looks at the first message alone, so this catches a second one.
        EXPECT_LE(LOutcome.Exceptions.size(), 1u);
        if (LOutcome.AfterFired) {
            // The decoded texts, for the handler.
            const test::TTokenParts P = test::SplitToken(LToken);
            // For the row with blanks around the token, the leading blanks stick to the header
            // part of the untrimmed text and have to go before decoding. The trailing ones fall
            // into the signature, so the payload needs no such care.
            EXPECT_EQ(LOutcome.Header, SegmentText(Trim(P.Header)));
            EXPECT_EQ(LOutcome.Payload, SegmentText(P.Payload));
        }
    }
    // The row that is about "-" and "_" must hold them.
    for (size_t I = 0; I < KRows.size(); ++I) {
        // The name here has to stay the same as the one in the table, or the loop would pass over
        // the row and check nothing.
        if (std::string(KRows[I].Name) != "header with - and _") continue;
        const std::string LHeader = test::SplitToken(LTokens[I]).Header;
        // These two characters stand where plain base64 has "+" and "/". If the header held
        // neither, the row would pass even with a decoder that knows just the plain alphabet.
        EXPECT_NE(LHeader.find('-'), std::string::npos);
        EXPECT_NE(LHeader.find('_'), std::string::npos);
    }
}

// RFC 7515 A.1 (HS256), A.2 (RS256) and A.3 (ES256): their payload expires
// at 1300819380, so they pass at that second and fail one later.
TEST(JWTServerTest, PublishedExamples) {
    // The three examples share this payload and differ in header, key and signature.
    const char* const KA1Payload =
        "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
    const std::string KA1 = std::string("eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.") + KA1Payload +
                            ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string KA2 =
        std::string("eyJhbGciOiJSUzI1NiJ9.") + KA1Payload +
        ".cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1"
        "dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jz"
        "DwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe"
        "77Rw";
    const std::string KA3 = std::string("eyJhbGciOiJFUzI1NiJ9.") + KA1Payload +
                            ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
    // This secret is a run of raw bytes rather than text, so it is decoded first and later copied
    // into Secret by iterators, which keeps bytes of any value, zeros included.
    const TIdBytes LA1Key = DecodeBase64Bytes(
        Base64URLToBase64("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow"));
    // The RSA and EC keys are published as JWK, while the options take key text, so both are
    // turned into PEM first.
    const std::string LA2Key = test::PemFromJWK(R"({"kty":"RSA","e":"AQAB",
"n":"ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ"})");
    const std::string LA3Key = test::PemFromJWK(
        R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");

    struct TCase {
        const char* Name;
        // A pointer to one of the strings above, so that the loop can recognise the A.1 rows by
        // address.
        const std::string* Token;
        int64_t Now;
        bool Expiration;
        bool Valid;
        const char* Error;
    };
    // Each example is tried on both sides of the limit: at 1300819380 exp equals the clock and
    // passes, at 1300819381 it is one second behind and fails. The row with Expiration off shows
    // that the time claim was the sole reason for the refusal.
    const TCase KCases[] = {
        {"A.1 at exp", &KA1, 1300819380, true, true, ""},
        {"A.1 after exp", &KA1, 1300819381, true, false, "Invalid exp value. "},
        {"A.1 after exp, Expiration off", &KA1, 1300819381, false, true, ""},
        {"A.2 at exp", &KA2, 1300819380, true, true, ""},
        {"A.2 after exp", &KA2, 1300819381, true, false, "Invalid exp value. "},
        {"A.3 at exp", &KA3, 1300819380, true, true, ""},
        {"A.3 after exp", &KA3, 1300819381, true, false, "Invalid exp value. "},
    };
    TTestConnection LConnection;
    for (const TCase& C : KCases) {
        SCOPED_TRACE(C.Name);
        // Made anew on each pass, since each case has its own time; it ends with the pass, before
        // the next one is set.
        const ScopedClock LClock(C.Now);
        TqzvHTTPComponentServer_JWT LServer;
        // Each server holds the keys of all three examples, so the token's header has to lead to
        // the right one.
        LServer.JWTOptions().Algorithms.HS.Secret.assign(LA1Key.begin(), LA1Key.end());
        LServer.JWTOptions().Algorithms.RS.PublicKey.SetText(LA2Key);
        LServer.JWTOptions().Algorithms.ES.PublicKey.SetText(LA3Key);
        LServer.JWTOptions().Validations.Expiration = C.Expiration;
        TOutcome LOutcome;
        Record(LServer, LOutcome);
        EXPECT_EQ(LServer.IsJWTTokenValid(&LConnection, *C.Token), C.Valid);
        EXPECT_EQ(LOutcome.Error, C.Error);
        // An exception would also leave Error empty, so its absence is checked separately.
        EXPECT_TRUE(LOutcome.Exceptions.empty());
        // The A.1 header's line break and blanks come through as they are.
        if (C.Token == &KA1) {
            // The handler gets the decoded text itself. A header that had been parsed and written
            // out again would have lost the line break and the blank.
            EXPECT_EQ(LOutcome.Header, "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}");
        }
    }
}

//--- Events and the headers form ----------------------------------------------------

class JWTServerEventsTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, because starting Python for each test would be slow. The
    // accessors below pick the tokens by position, so a new one belongs at the end of the list.
    static void SetUpTestSuite() {
        FTokens = new std::vector<std::string>(Mint({
            {"HS256", skFamily, false, "", KGood},
            {"HS256", skFamily, false, "", R"({"exp":$now-100})"},
            {"RS256", skFamily, false, R"({"kid":"rsa-1"})", KGood},
            {"ES256", skFamily, false, "", KGood},
        }));
    }
    static void TearDownTestSuite() {
        delete FTokens;
        FTokens = nullptr;
    }
    // googletest builds a new fixture object for each test, so FServer starts without handlers and
    // with default options. The clock is set through the static Set because no ScopedClock object
    // lives from here to TearDown, which has to clear it. "ES256" selects the curve that the
    // fourth token is signed with.
    void SetUp() override {
        ScopedClock::Set(KNow);
        ConfigureKeys(FServer.JWTOptions(), "ES256");
    }
    void TearDown() override { TClock::SetCurrent(nullptr); }

    static const std::string& Good() { return (*FTokens)[0]; }
    static const std::string& Expired() { return (*FTokens)[1]; }
    static const std::string& GoodRS() { return (*FTokens)[2]; }
    static const std::string& GoodES() { return (*FTokens)[3]; }

    static std::vector<std::string>* FTokens;
    TTestConnection FConnection;
    TqzvHTTPComponentServer_JWT FServer;
};

std::vector<std::string>* JWTServerEventsTest::FTokens = nullptr;

void AddLines(TStrings& AList, const std::vector<std::string>& ALines) {
    for (const std::string& S : ALines) AList.Add(S);
}

TEST_F(JWTServerEventsTest, BeforeRequestCancelAcceptsWithoutToken) {
    int LTokenChecks = 0;
    // Counts how often a token got as far as validation, which shows whether a verdict was reached
    // with or without looking at one.
    FServer.OnJWTBeforeValidateToken = [&](TObject*, TqzvWSConnection*, const String&, bool&) { ++LTokenChecks; };
    TStringList LHeaders;
    AddLines(LHeaders, {"GET /x HTTP/1.1", "Host: localhost"});
    TObject* LSender = nullptr;
    TqzvWSConnection* LSeen = nullptr;
    TStrings* LSeenHeaders = nullptr;
    FServer.OnJWTBeforeRequest = [&](TObject* Sender, TqzvWSConnection* C, TStrings& H, bool& Cancel) {
        LSender = Sender;
        LSeen = C;
        LSeenHeaders = &H;
        // In this event Cancel means that the request is accepted without a token. In
        // OnJWTBeforeValidateToken the same word means refusal, so the two must not be mixed up.
        Cancel = true;
    };
    EXPECT_TRUE(FServer.IsJWTTokenValid(&FConnection, LHeaders));
    EXPECT_EQ(LSender, &FServer);
    EXPECT_EQ(LSeen, &FConnection);
    // The addresses are compared, so the handler must get the caller's own list and not a copy.
    EXPECT_EQ(LSeenHeaders, &LHeaders);
    EXPECT_EQ(LTokenChecks, 0);

    // A handler that leaves Cancel: no token, no check, refused.
    FServer.OnJWTBeforeRequest = [](TObject*, TqzvWSConnection*, TStrings&, bool&) {};
    EXPECT_FALSE(FServer.IsJWTTokenValid(&FConnection, LHeaders));
    EXPECT_EQ(LTokenChecks, 0);
}

TEST_F(JWTServerEventsTest, HeaderLists) {
    struct TCase {
        const char* Name;
        std::vector<std::string> Lines;
        bool Valid;
        // Parts the two kinds of refusal: 0 means that no bearer token was found in the lines, 1
        // that one was found and then judged.
        int TokenChecks;
    };
    // Two line forms occur: "Name: value" after a request line for HTTP/1, and "name=value" with
    // the pseudo-headers in front for HTTP/2. The name and the scheme match in any case, but the
    // token counts just when it stands in the authorization line.
    const TCase KCases[] = {
        {"HTTP/1 bearer", {"GET /x HTTP/1.1", "Host: a", "Authorization: Bearer " + Good()}, true, 1},
        {"HTTP/1 bearer, scheme in lower case", {"GET /x HTTP/1.1", "authorization: bearer " + Good()}, true, 1},
        {"HTTP/1 upgrade", {"GET /ws HTTP/1.1", "Upgrade: websocket", "Authorization: Bearer " + GoodES()}, true, 1},
        {"HTTP/2 bearer", {":method=GET", ":path=/x", "authorization=Bearer " + GoodRS()}, true, 1},
        {"expired bearer", {"GET /x HTTP/1.1", "Authorization: Bearer " + Expired()}, false, 1},
        {"no authorization", {"GET /x HTTP/1.1", "Host: a"}, false, 0},
        {"Basic credentials", {"GET /x HTTP/1.1", "Authorization: Basic dXNlcjpwYXNz"}, false, 0},
        {"bearer without token", {"GET /x HTTP/1.1", "Authorization: Bearer"}, false, 0},
        {"token in another header", {"GET /x HTTP/1.1", "X-Token: Bearer " + Good()}, false, 0},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(C.Name);
        int LTokenChecks = 0;
        FServer.OnJWTBeforeValidateToken = [&](TObject*, TqzvWSConnection*, const String& aToken, bool&) {
            ++LTokenChecks;
            // A blank would mean that the "Bearer" scheme had been left on the token.
            EXPECT_EQ(aToken.find(' '), String::npos);
        };
        TStringList LHeaders;
        AddLines(LHeaders, C.Lines);
        EXPECT_EQ(FServer.IsJWTTokenValid(&FConnection, LHeaders), C.Valid);
        EXPECT_EQ(LTokenChecks, C.TokenChecks);
    }
}

// Setting Cancel before validation ends the check with a refusal, even for a good token, and the
// after-validation event then does not fire.
TEST_F(JWTServerEventsTest, BeforeValidateTokenCancelRefuses) {
    bool LAfter = false;
    String LSeenToken;
    FServer.OnJWTAfterValidateToken = [&](TObject*, TqzvWSConnection*, const String&, const String&, const String&,
                                          const String&, bool&) { LAfter = true; };
    FServer.OnJWTBeforeValidateToken = [&](TObject*, TqzvWSConnection* C, const String& aToken, bool& Cancel) {
        EXPECT_EQ(C, &FConnection);
        LSeenToken = aToken;
        Cancel = true;
    };
    EXPECT_FALSE(FServer.IsJWTTokenValid(&FConnection, Good()));
    EXPECT_EQ(LSeenToken, Good());
    EXPECT_FALSE(LAfter);
}

// Valid arrives holding the server's own verdict, and whatever the handler leaves in it becomes
// the result. The test overrules the server in both directions.
TEST_F(JWTServerEventsTest, AfterValidateTokenDecides) {
    struct TSeen {
        String Token, Header, Payload, Error;
        bool Valid = false;
    } LSeen;
    bool LVerdict = true;
    FServer.OnJWTAfterValidateToken = [&](TObject*, TqzvWSConnection* C, const String& aToken, const String& aHeader,
                                          const String& aPayload, const String& aError, bool& Valid) {
        EXPECT_EQ(C, &FConnection);
        // The incoming Valid is saved before the next line overwrites it, so the server's verdict
        // can be checked apart from the returned one.
        LSeen = {aToken, aHeader, aPayload, aError, Valid};
        Valid = LVerdict;
    };
    // An expired token let in.
    EXPECT_TRUE(FServer.IsJWTTokenValid(&FConnection, Expired()));
    EXPECT_EQ(LSeen.Token, Expired());
    EXPECT_EQ(LSeen.Header, R"({"alg":"HS256","typ":"JWT"})");
    // PyJWT writes its JSON without blanks, so the decoded payload equals the source text with the
    // number put in: {"exp":1699999900}.
    EXPECT_EQ(LSeen.Payload, AtNow(R"({"exp":$now-100})"));
    EXPECT_EQ(LSeen.Error, "Invalid exp value. ");
    EXPECT_FALSE(LSeen.Valid);
    // A good one refused.
    LVerdict = false;
    EXPECT_FALSE(FServer.IsJWTTokenValid(&FConnection, GoodRS()));
    EXPECT_TRUE(LSeen.Valid);
    EXPECT_EQ(LSeen.Error, "");
    // The header holds alg and typ besides the kid, so the member is searched for instead of
    // comparing the whole text.
    EXPECT_NE(LSeen.Header.find(R"("kid":"rsa-1")"), String::npos);
}

// Secret goes in with the key held for the token's family and comes out with the key that the
// signature is checked against. A handler that leaves it alone keeps the held key.
TEST_F(JWTServerEventsTest, BeforeValidateSignatureSuppliesTheKey) {
    // No key held; the handler picks one by the header's kid, and only for
    // the family the header names.
    FServer.JWTOptions().Algorithms.HS.Secret.clear();
    FServer.JWTOptions().Algorithms.RS.PublicKey.Clear();
    std::vector<std::string> LSeen;
    FServer.OnJWTBeforeValidateSignature = [&](TObject*, TqzvWSConnection* C, const String& aHeader,
                                               const String& aPayload, String& Secret) {
        EXPECT_EQ(C, &FConnection);
        // Adds " 1" when no key was held for the family and " 0" when one was, so the checks below
        // can tell what the handler was offered.
        LSeen.push_back(aHeader + " " + std::to_string(Secret.empty()));
        EXPECT_EQ(aPayload, AtNow(KGood));
        if (aHeader.find(R"("kid":"rsa-1")") != String::npos) Secret = Keys().RSA.Public;
        if (aHeader.find(R"("alg":"HS256")") != String::npos) Secret = KSecret;
    };
    EXPECT_TRUE(FServer.IsJWTTokenValid(&FConnection, Good()));
    EXPECT_TRUE(FServer.IsJWTTokenValid(&FConnection, GoodRS()));
    // The held ES key is offered to the handler, which keeps it.
    EXPECT_TRUE(FServer.IsJWTTokenValid(&FConnection, GoodES()));
    ASSERT_EQ(LSeen.size(), 3u);
    EXPECT_EQ(LSeen[0], R"({"alg":"HS256","typ":"JWT"} 1)");
    // The ES key was never cleared, so the third call must have come in with a key already in
    // Secret.
    EXPECT_EQ(LSeen[2].substr(LSeen[2].size() - 2), " 0");

    // A handler that hands over a wrong key.
    FServer.OnJWTBeforeValidateSignature = [](TObject*, TqzvWSConnection*, const String&, const String&,
                                              String& Secret) { Secret = "wrong"; };
    EXPECT_FALSE(FServer.IsJWTTokenValid(&FConnection, Good()));
}

// Each of the first four refusals adds one message to LSeen, and the list at the end checks texts
// and order together.
TEST_F(JWTServerEventsTest, ExceptionsReachOnJWTException) {
    std::vector<std::string> LSeen;
    FServer.OnJWTException = [&](TObject* Sender, TqzvWSConnection* C, Exception& E) {
        EXPECT_EQ(Sender, &FServer);
        EXPECT_EQ(C, &FConnection);
        LSeen.push_back(E.Message());
    };
    EXPECT_FALSE(FServer.IsJWTTokenValid(&FConnection, TwoSegments(Good())));
    // What the handlers raise goes there too; the check then refuses.
    FServer.OnJWTAfterValidateToken = [](TObject*, TqzvWSConnection*, const String&, const String&, const String&,
                                         const String&, bool& Valid) {
        // Valid is set before the throw to show that the handler's verdict is dropped when it
        // raises: the check still refuses.
        Valid = true;
        throw Exception("handler failed");
    };
    EXPECT_FALSE(FServer.IsJWTTokenValid(&FConnection, Good()));
    FServer.OnJWTAfterValidateToken = nullptr;
    FServer.OnJWTBeforeValidateToken = [](TObject*, TqzvWSConnection*, const String&, bool&) {
        // This type does not derive from the Exception that OnJWTException takes, yet it has to
        // arrive there with its message unchanged.
        throw std::runtime_error("not an Exception");
    };
    EXPECT_FALSE(FServer.IsJWTTokenValid(&FConnection, Good()));
    // The handler has to go before the next step, because its own exception would come first and
    // the bad key would never be tried.
    FServer.OnJWTBeforeValidateToken = nullptr;
    // A key that is no key: the verifier's error.
    FServer.JWTOptions().Algorithms.RS.PublicKey.SetText("not a key");
    EXPECT_FALSE(FServer.IsJWTTokenValid(&FConnection, GoodRS()));
    EXPECT_EQ(LSeen, (std::vector<std::string>{"JWT is invalid, cannot be splitted.", "handler failed",
                                               "not an Exception", "Cannot Load Public Key."}));

    // Without a handler nothing comes out either.
    FServer.OnJWTException = nullptr;
    // With no handler set the failure is swallowed, and the caller sees a plain false.
    EXPECT_FALSE(FServer.IsJWTTokenValid(&FConnection, "a.b"));
    // Only what OnJWTException itself raises goes on.
    FServer.OnJWTException = [](TObject*, TqzvWSConnection*, Exception& E) { throw E; };
    // A handler that throws again is the way for a caller of IsJWTTokenValid to get the exception
    // itself.
    EXPECT_EQ(test::MessageOf([&] { FServer.IsJWTTokenValid(&FConnection, "a.b"); }),
              "JWT is invalid, cannot be splitted.");
}

TEST_F(JWTServerEventsTest, Unauthorized) {
    // Without a handler the answer is true, which stands for disconnecting. A handler starts from
    // that same value and may turn it to false.
    EXPECT_TRUE(FServer.IsJWTUnauthorized(&FConnection));
    TqzvWSConnection* LSeen = nullptr;
    FServer.OnJWTUnauthorized = [&](TObject*, TqzvWSConnection* C, bool& Disconnect) {
        LSeen = C;
        EXPECT_TRUE(Disconnect);
        Disconnect = false;
    };
    EXPECT_FALSE(FServer.IsJWTUnauthorized(&FConnection));
    EXPECT_EQ(LSeen, &FConnection);
}

// The signature alone: no token-level events, no time claims, exceptions
// to the caller.
TEST_F(JWTServerEventsTest, ValidateChecksTheSignatureOnly) {
    int LTokenEvents = 0;
    FServer.OnJWTBeforeValidateToken = [&](TObject*, TqzvWSConnection*, const String&, bool&) { ++LTokenEvents; };
    FServer.OnJWTAfterValidateToken = [&](TObject*, TqzvWSConnection*, const String&, const String&, const String&,
                                          const String&, bool&) { ++LTokenEvents; };
    std::vector<TqzvWSConnection*> LSignatureConnections;
    FServer.OnJWTBeforeValidateSignature = [&](TObject*, TqzvWSConnection* C, const String&, const String&,
                                               String&) { LSignatureConnections.push_back(C); };
    // The old text in LError shows that Validate clears it; otherwise a caller who reuses the
    // variable would read an error from an earlier call.
    String LHeader, LPayload, LError = "left over";
    // The token expired 100 seconds before the fixed clock and still passes, because exp is not
    // looked at here. Callers who need the time claims have to go through IsJWTTokenValid.
    EXPECT_TRUE(FServer.Validate(Expired(), LHeader, LPayload, LError));
    EXPECT_EQ(LHeader, R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(LPayload, AtNow(R"({"exp":$now-100})"));
    EXPECT_EQ(LError, "");
    EXPECT_FALSE(FServer.Validate(SignatureChanged(GoodES()), LHeader, LPayload, LError));
    // A bad signature gives false and no text, so the return value is what has to be tested.
    // IsJWTTokenValid reports "Invalid signature" for the same failure.
    EXPECT_EQ(LError, "");

    FServer.JWTOptions().Algorithms.RS.Enabled = false;
    EXPECT_FALSE(FServer.Validate(GoodRS(), LHeader, LPayload, LError));
    EXPECT_EQ(LError, "RS Algorithm not supported");
    // The header is filled in even though the family is off, so a caller can still see which
    // algorithm was asked for.
    EXPECT_NE(LHeader.find("RS256"), String::npos);

    EXPECT_EQ(test::MessageOf([&] { FServer.Validate(FourSegments(Good()), LHeader, LPayload, LError); }),
              "JWT is invalid, cannot be splitted.");
    // The final dot leaves an empty third segment. The count is therefore right, and the refusal
    // comes from the algorithm and not from the splitting.
    EXPECT_EQ(test::MessageOf([&] { FServer.Validate("eyJhbGciOiJub25lIn0.e30.", LHeader, LPayload, LError); }),
              "JWT cannot be validated");
    EXPECT_EQ(LTokenEvents, 0);
    // Two of the five calls reached the signature event: the first two. The disabled family, the
    // wrong segment count and the refused algorithm all stopped earlier. The connection is nullptr
    // because Validate is not given one, so a handler of this event must be ready for that.
    EXPECT_EQ(LSignatureConnections, (std::vector<TqzvWSConnection*>{nullptr, nullptr}));
}

// Reaches both forms of IsJWTTokenValid, the header list and the bare token, through the interface
// pointer instead of the component type. The pointer refers to the fixture's FServer, which
// outlives the link.
TEST_F(JWTServerEventsTest, ThroughTheServerInterface) {
    IqzvWSJWTValidator& LValidator = FServer;
    TqzvWSAuthenticationServer_JWT LLink;
    LLink.JWT = &LValidator;
    TStringList LHeaders;
    AddLines(LHeaders, {"GET /x HTTP/1.1", "Authorization: Bearer " + Good()});
    EXPECT_TRUE(LLink.JWT->IsJWTTokenValid(&FConnection, LHeaders));
    EXPECT_TRUE(LLink.JWT->IsJWTTokenValid(&FConnection, GoodES()));
    EXPECT_TRUE(LLink.JWT->IsJWTUnauthorized(&FConnection));
}

// Checks on many threads at once, on a validator whose verifiers do not
// exist yet.
TEST_F(JWTServerEventsTest, ConcurrentChecks) {
    std::atomic<int> LValid{0};
    std::vector<std::thread> LThreads;
    constexpr int KThreads = 6, KRounds = 10;
    for (int T = 0; T < KThreads; ++T) {
        // T is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and stays alive until the joins.
        LThreads.emplace_back([&, T] {
            for (int R = 0; R < KRounds; ++R) {
                // The sum shifts the family from thread to thread. In the first round threads 0
                // and 3 start with HS256, 1 and 4 with RS256, 2 and 5 with ES256, so two threads
                // may need the same new verifier at the same moment.
                const std::string& LToken = (T + R) % 3 == 0 ? Good() : ((T + R) % 3 == 1 ? GoodRS() : GoodES());
                // No handler is set in this test, so a null connection will do.
                if (FServer.IsJWTTokenValid(nullptr, LToken)) ++LValid;
                // Counts the correct refusal as well, so each round adds two when both answers are
                // right: 6 * 10 * 2 = 120 in total.
                if (!FServer.IsJWTTokenValid(nullptr, Expired())) ++LValid;
            }
        });
    }
    // The count is final only after the last join.
    for (std::thread& T : LThreads) T.join();
    EXPECT_EQ(LValid.load(), KThreads * KRounds * 2);
}

//--- Options --------------------------------------------------------------------------

TEST(JWTServerOptionsTest, DefaultsAndAssign) {
    TqzvHTTPComponentServer_JWT LServer;
    const TqzvHTTP_JWT_Server_Options& D = LServer.JWTOptions();
    EXPECT_TRUE(D.Validations.Expiration && D.Validations.Issued && D.Validations.NotBefore);
    EXPECT_TRUE(D.Algorithms.HS.Enabled && D.Algorithms.RS.Enabled && D.Algorithms.ES.Enabled);
    EXPECT_TRUE(D.Algorithms.HS.Secret.empty());
    EXPECT_EQ(D.Algorithms.RS.PublicKey.Count(), 0);
    EXPECT_EQ(D.Algorithms.ES.PublicKey.Count(), 0);

    TqzvHTTP_JWT_Server_Options LSource;
    // The values set here differ from the defaults checked above, so a field that SetJWTOptions
    // failed to copy would show. Expiration is left alone and has to stay true.
    LSource.Validations.Issued = false;
    LSource.Algorithms.HS.Secret = "s";
    LSource.Algorithms.RS.Enabled = false;
    LSource.Algorithms.RS.PublicKey.SetText("rsa\r\nkey");
    LSource.Algorithms.ES.PublicKey.SetText("ec");
    LServer.SetJWTOptions(LSource);
    const TqzvHTTP_JWT_Server_Options& O = LServer.JWTOptions();
    EXPECT_FALSE(O.Validations.Issued);
    EXPECT_TRUE(O.Validations.Expiration);
    EXPECT_EQ(O.Algorithms.HS.Secret, "s");
    EXPECT_FALSE(O.Algorithms.RS.Enabled);
    // The line break in the text splits it into two entries of the list.
    EXPECT_EQ(O.Algorithms.RS.PublicKey.Count(), 2);
    // Text() ends each line with CR LF, the last one too, so "ec" comes back longer than it was
    // set.
    EXPECT_EQ(O.Algorithms.ES.PublicKey.Text(), "ec\r\n");
    // The copy is the server's own.
    LSource.Algorithms.HS.Secret = "changed";
    EXPECT_EQ(O.Algorithms.HS.Secret, "s");

    // Across families only Enabled goes over; an unrelated source raises.
    TqzvHTTP_JWT_Server_ES_Options LES;
    LES.Assign(LSource.Algorithms.RS);
    // The RS source was switched off above while a new ES object starts switched on, so false here
    // proves the copy. The two RS key lines must not come along, as they would be no use to the ES
    // family.
    EXPECT_FALSE(LES.Enabled);
    EXPECT_EQ(LES.PublicKey.Count(), 0);
    EXPECT_THROW(LES.Assign(LSource.Validations), EConvertError);
}

}  // namespace
}  // namespace qzv
