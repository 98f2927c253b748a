// The scheme registry, challenge parameters and the Basic scheme.
#include "security_http/auth/qzvIdAuthentication.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "security_http/coders/qzvIdCoderMIME.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"

namespace qzv {
namespace {

// Exercises the process-wide scheme registry, the two challenge parsers and the credentials that
// Basic builds. Registry tests register names of their own, compare order through NamesAmong and
// take the names out again, because every test in the process shares the one registry. Basic tests
// set the user name and password, may hand over challenge lines with SetAuthParams, and then call
// Next before they look at the realm or the value. BasicValueFor and DecodedCredentials strip the
// prefix and the Base64, so expectations can be written as raw bytes.
class TOtherScheme : public TIdAuthentication {
public:
    String Authentication() override { return "Other x"; }

protected:
    TIdAuthWhatsNext DecideNext() override { return wnFail; }
};

// Adds only a distinct class identity, so a test can tell which of two registrations a name kept.
class TThirdScheme : public TOtherScheme {};

// The registry names that a test added, in registry order.
std::vector<String> NamesAmong(const std::vector<String>& AWanted) {
    std::vector<String> LResult;
    // Walking the registry, not AWanted, is what makes the result show registry order. The match
    // is case-sensitive, so a changed spelling of a name would show up as a missing entry.
    for (const String& LName : RegisteredAuthSchemes())
        if (std::find(AWanted.begin(), AWanted.end(), LName) != AWanted.end()) LResult.push_back(LName);
    return LResult;
}

String BasicValueFor(TIdBasicAuthentication& A) {
    const String LValue = A.Authentication();
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(LValue.substr(0, 6), "Basic ");
    return LValue.substr(6);
}

TIdBytes DecodedCredentials(TIdBasicAuthentication& A) { return TIdDecoderMIME::DecodeBytes(BasicValueFor(A)); }

//--- Registry ------------------------------------------------------------------------

TEST(AuthSchemeRegistry, BasicIsThereFromStartUpAndFoundInAnyCase) {
    EXPECT_TRUE(FindAuthScheme("Basic") == TIdAuthenticationClass::Of<TIdBasicAuthentication>());
    EXPECT_TRUE(FindAuthScheme("bAsIc") == TIdAuthenticationClass::Of<TIdBasicAuthentication>());
    EXPECT_EQ(FindAuthScheme("Basic").ClassName(), "TIdBasicAuthentication");
    TOwned<TIdAuthentication> LScheme(FindAuthScheme("basic").Create());
    EXPECT_NE(dynamic_cast<TIdBasicAuthentication*>(LScheme.get()), nullptr);
    // An unknown name gives an unassigned class instead of an exception, so callers can test for
    // it.
    EXPECT_FALSE(FindAuthScheme("NoSuchScheme").Assigned());
}

TEST(AuthSchemeRegistry, ReplacingKeepsThePlaceAndUnregisteringRemovesAnyEntry) {
    const std::vector<String> LNames = {"TestOne", "TestTwo", "TestThree"};
    for (const String& N : LNames) RegisterAuthScheme(N, TIdAuthenticationClass::Of<TOtherScheme>());
    EXPECT_EQ(NamesAmong(LNames), LNames);

    // The lower-case name must hit the existing "TestOne" entry: its class changes, while its
    // place and its first spelling stay, as the unchanged NamesAmong result shows.
    RegisterAuthScheme("testone", TIdAuthenticationClass::Of<TThirdScheme>());
    EXPECT_EQ(NamesAmong(LNames), LNames);
    EXPECT_TRUE(FindAuthScheme("TESTONE") == TIdAuthenticationClass::Of<TThirdScheme>());
    EXPECT_TRUE(FindAuthScheme("TestTwo") == TIdAuthenticationClass::Of<TOtherScheme>());

    UnregisterAuthScheme("TestOne");
    EXPECT_EQ(NamesAmong(LNames), (std::vector<String>{"TestTwo", "TestThree"}));
    const std::vector<String> LBefore = RegisteredAuthSchemes();
    // Removing an unknown name must leave the whole list as it was and raise nothing.
    UnregisterAuthScheme("NotRegistered");
    EXPECT_EQ(RegisteredAuthSchemes(), LBefore);
    // Besides checking removal, this clears the last test names so that later tests see the
    // registry as it was.
    UnregisterAuthScheme("TestTwo");
    UnregisterAuthScheme("TestThree");
    EXPECT_FALSE(FindAuthScheme("TestThree").Assigned());
}

TEST(AuthSchemeRegistry, AnEmptyRegistryFindsNothing) {
    const std::vector<String> LSaved = RegisteredAuthSchemes();
    std::vector<TIdAuthenticationClass> LClasses;
    // The classes have to be fetched before the names go, because afterwards FindAuthScheme has
    // nothing to return for them.
    for (const String& N : LSaved) LClasses.push_back(FindAuthScheme(N));
    for (const String& N : LSaved) UnregisterAuthScheme(N);
    EXPECT_TRUE(RegisteredAuthSchemes().empty());
    EXPECT_FALSE(FindAuthScheme("Basic").Assigned());
    // Registering in the saved order rebuilds the same sequence. Without this step, later tests in
    // the process would no longer find Basic.
    for (size_t I = 0; I < LSaved.size(); ++I) RegisterAuthScheme(LSaved[I], LClasses[I]);
    EXPECT_EQ(RegisteredAuthSchemes(), LSaved);
}

// Start-up objects of different files run in any order; the ranks decide
// the order of the registry and which class a shared name keeps.
TEST(AuthSchemeRegistry, StartUpRanksHoldWhateverOrderTheUnitsRunIn) {
    // This is the order expected from the ranks; the calls below come in another order, with
    // Digest first and Basic last.
    const std::vector<String> LNames = {"RankBasic", "RankNTLM", "RankNegotiate", "RankDigest"};
    RegisterAuthSchemeAtStartUp("RankDigest", TIdAuthenticationClass::Of<TOtherScheme>(), AuthStartUpRankDigest);
    // The SSPI unit runs before the native NTLM unit.
    RegisterAuthSchemeAtStartUp("RankNTLM", TIdAuthenticationClass::Of<TThirdScheme>(), AuthStartUpRankSSPI);
    RegisterAuthSchemeAtStartUp("RankNegotiate", TIdAuthenticationClass::Of<TThirdScheme>(), AuthStartUpRankSSPI);
    // Unlike RegisterAuthScheme, where the later call replaces the class, this later call must not
    // displace the class registered with the SSPI rank, so "RankNTLM" stays with TThirdScheme.
    RegisterAuthSchemeAtStartUp("RankNTLM", TIdAuthenticationClass::Of<TOtherScheme>(), AuthStartUpRankNTLM);
    RegisterAuthSchemeAtStartUp("RankBasic", TIdAuthenticationClass::Of<TOtherScheme>(), AuthStartUpRankBasic);
    EXPECT_EQ(NamesAmong(LNames), LNames);
    EXPECT_TRUE(FindAuthScheme("RankNTLM") == TIdAuthenticationClass::Of<TThirdScheme>());
    for (const String& N : LNames) UnregisterAuthScheme(N);
}

//--- Challenge parameters ------------------------------------------------------------

TEST(AuthChallengeParams, QuotedValues) {
    // Rest is what remains in the text once the value is taken. A backslash makes the next
    // character literal, so the third row reads a\\b as a\b and leaves c. A backslash with nothing
    // after it stands for itself, and a missing closing quote ends the value at the end of the
    // text.
    struct TCase {
        const char* Input;
        const char* Value;
        const char* Rest;
    } const KCases[] = {
        {R"("abc", x)", "abc", ", x"},
        {R"("a\"b")", "a\"b", ""},
        {R"("a\\b"c)", "a\\b", "c"},
        {R"("unclosed)", "unclosed", ""},
        {R"("")", "", ""},
        {R"("x\)", "x\\", ""},
    };
    for (const TCase& C : KCases) {
        // TakeQuotedValue shortens the string it is given, so each row needs its own modifiable
        // copy.
        String LText = C.Input;
        EXPECT_EQ(TakeQuotedValue(LText), C.Value) << C.Input;
        EXPECT_EQ(LText, C.Rest) << C.Input;
    }
}

TEST(AuthChallengeParams, Pairs) {
    TStringList LParams;
    // A name runs to the next "=", so a bare word joins the next name; only
    // a last word without "=" stands alone.
    ParseAuthParams(R"(realm="a, b" , flag, charset = UTF-8,opaque="x" junk, last=1, alone)", LParams);
    // The comma inside the quoted realm belongs to the value, while " junk" after the closing
    // quote of opaque is dropped up to the next comma. Blanks around "=" and around commas are not
    // kept.
    EXPECT_EQ(LParams.Text(), "realm=a, b\r\nflag, charset=UTF-8\r\nopaque=x\r\nlast=1\r\nalone=\r\n");
}

//--- Basic -----------------------------------------------------------------------------

TEST(BasicAuthentication, BeforeAnyChallengeEachCharacterIsOneByte) {
    TIdBasicAuthentication A;
    A.SetUsername("Aladdin");
    A.SetPassword("open sesame");
    EXPECT_EQ(A.Authentication(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

    A.SetPassword("");
    // The colon is sent even with an empty password, since it marks where the user name ends.
    EXPECT_EQ(A.Authentication(), "Basic " + TIdEncoderMIME::EncodeString("Aladdin:"));

    A.SetUsername("\xC3\xA9");  // one character, one byte (0xE9)
    EXPECT_EQ(DecodedCredentials(A), (TIdBytes{0xE9, ':'}));
    // Basic has no handshake: reading the value several times leaves the step at 0 of 1.
    EXPECT_EQ(A.CurrentStep(), 0);
    EXPECT_EQ(A.Steps(), 1);
}

TEST(BasicAuthentication, QuotedRealmAndCharsetFromTheChallenge) {
    TIdBasicAuthentication A;
    A.SetUsername("\xC3\xA9");
    TStringList LChallenge;
    // The Digest line comes first to show that Basic skips lines of other schemes; "other" must
    // not turn up as the realm.
    LChallenge.Add("Digest realm=\"other\"");
    LChallenge.Add(R"(Basic realm="a\"b", charset="UTF-8")");
    A.SetAuthParams(LChallenge);
    EXPECT_EQ(A.Next(), wnDoRequest);
    EXPECT_EQ(A.Realm(), "a\"b");
    EXPECT_EQ(DecodedCredentials(A), (TIdBytes{0xC3, 0xA9, ':'}));

    // A second challenge on the same object must replace the charset learned from the first, so é
    // goes from C3 A9 back to the single byte E9.
    LChallenge.Clear();
    LChallenge.Add("Basic realm=\"r\", charset=\"ISO-8859-1\"");
    A.SetAuthParams(LChallenge);
    A.Next();
    EXPECT_EQ(DecodedCredentials(A), (TIdBytes{0xE9, ':'}));
}

TEST(BasicAuthentication, CharsetParameterNames) {
    // Several names can carry the charset. With both accept-charset and encoding present,
    // accept-charset is used; with charset given twice, the first counts.
    struct TCase {
        const char* Challenge;
        const char* Realm;
        TIdBytes Credentials;  // of the user name "é" with no password
    } const KCases[] = {
        {"Basic realm=x,encoding=utf-8", "x", {0xC3, 0xA9, ':'}},
        {"Basic realm=x, accept-charset=utf-8, encoding=iso-8859-1", "x", {0xC3, 0xA9, ':'}},
        {"Basic enc=utf-8", "", {0xC3, 0xA9, ':'}},
        {"Basic charset=utf-8, charset=iso-8859-1", "", {0xC3, 0xA9, ':'}},
        {"Basic realm", "", {0xE9, ':'}},           // a name without "=" has an empty value
        {"Basic realm=\"open", "open", {0xE9, ':'}},  // an unclosed quote runs to the end
        {"Digest realm=x", "", {0xE9, ':'}},        // no Basic line: ISO-8859-1
        {"Basic", "", {0xE9, ':'}},
        {"BasicX realm=y", "y", {0xE9, ':'}},      // a plain prefix test
    };
    for (const TCase& C : KCases) {
        // A new object for each row keeps a realm or charset from leaking into the next
        // expectation.
        TIdBasicAuthentication A;
        A.SetUsername("\xC3\xA9");
        TStringList LChallenge;
        LChallenge.Add(C.Challenge);
        A.SetAuthParams(LChallenge);
        EXPECT_EQ(A.Next(), wnDoRequest) << C.Challenge;
        EXPECT_EQ(A.Realm(), C.Realm) << C.Challenge;
        EXPECT_EQ(DecodedCredentials(A), C.Credentials) << C.Challenge;
    }
}

TEST(BasicAuthentication, NextDependsOnTheUserNameAlone) {
    TIdBasicAuthentication A;
    EXPECT_EQ(A.Next(), wnAskTheProgram);
    A.SetPassword("secret");
    EXPECT_EQ(A.Next(), wnAskTheProgram);
    A.SetUsername("bob");
    // Next keeps no count of attempts: with a user name set, it answers wnDoRequest however often
    // it is asked.
    for (int I = 0; I < 3; ++I) EXPECT_EQ(A.Next(), wnDoRequest);
    EXPECT_EQ(A.CurrentStep(), 0);
    A.SetUsername("");
    // An empty user name removes the entry instead of storing an empty one, which brings back
    // wnAskTheProgram.
    EXPECT_EQ(A.Params().IndexOfName("Username"), -1);
    EXPECT_EQ(A.Next(), wnAskTheProgram);
}

TEST(BasicAuthentication, CredentialsKeepTheirBlanks) {
    TIdBasicAuthentication A;
    A.SetUsername(" bob");
    A.SetPassword("pass word ");
    EXPECT_EQ(A.Username(), " bob");
    EXPECT_EQ(A.Password(), "pass word ");
    EXPECT_EQ(A.Params().Values("Password"), "pass word");  // the header list's own trimmed view
    // The leading and trailing blanks are part of the credentials, so the value must be built from
    // the untrimmed text and not from what Params().Values returns.
    const TIdBytes LExpected = test::TextBytes(" bob:pass word ");
    EXPECT_EQ(DecodedCredentials(A), LExpected);
}

// A non-ASCII user name and password after a challenge naming UTF-8, checked
// against Python's own UTF-8 and Base64 of the same text.
TEST(BasicAuthentication, Utf8CredentialsMatchPython) {
    const String LUser = "J\xC3\xBCrgen \xE6\x9D\xB1\xE4\xBA\xAC";      // "Jürgen 東京"
    const String LPassword = "p\xC3\xA4ss \xF0\x9F\x94\x91 w\xC3\xB6rd";  // with a character outside the BMP
    TIdBasicAuthentication A;
    A.SetUsername(LUser);
    A.SetPassword(LPassword);
    TStringList LChallenge;
    LChallenge.Add("Basic realm=\"api\", charset=\"UTF-8\"");
    A.SetAuthParams(LChallenge);
    ASSERT_EQ(A.Next(), wnDoRequest);
    // The credentials travel through standard input, so no argument decoding by locale can alter
    // the bytes. The script writes no line end, which allows an exact comparison with the whole
    // output.
    test::TSubprocessResult R = test::RunSubprocess(
        {"/usr/bin/python3", "-c",
         "import sys,base64; t=sys.stdin.buffer.read().decode('utf-8'); "
         "sys.stdout.write('Basic '+base64.b64encode(t.encode('utf-8')).decode('ascii'))"},
        LUser + ":" + LPassword);
    // Checked first, so that a Python failure shows its own error text instead of a puzzling
    // mismatch.
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(A.Authentication(), R.Output);
}

}  // namespace
}  // namespace qzv
