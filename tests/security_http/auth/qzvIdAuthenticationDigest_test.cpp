// The Digest scheme: published responses, the choice of qop, nonce counts,
// quoting, and an independent check of every computed response.
#include "security_http/auth/qzvIdAuthenticationDigest.h"

#include <gtest/gtest.h>

#include "support/ChildProcess.h"

namespace qzv {
namespace {

// The scheme with the cnonce the test chooses.
class TFixedCnonceDigest : public TIdDigestAuthentication {
public:
    // The response is a hash that includes the cnonce, so it can be compared with a known text
    // only when the cnonce is fixed. A test that needs another value sets it before asking for the
    // header.
    String Cnonce = "0a4f113b";

protected:
    String NewCnonce() override { return Cnonce; }
};

// Parses the challenge and gives the header value for the request.
String Answer(TIdDigestAuthentication& A, const String& AChallenge, const String& AMethod = "GET",
              const String& AUri = "/dir/index.html") {
    TStringList LLines;
    LLines.Add(AChallenge);
    A.SetAuthParams(LLines);
    // Next reads the challenge and says what to do. It answers wnDoRequest only if a user name was
    // set beforehand, so callers of this helper set one first.
    EXPECT_EQ(A.Next(), wnDoRequest);
    // The method and the URI are part of the hash, so they must be known before the header value
    // is built.
    A.SetRequest(AMethod, AUri);
    return A.Authentication();
}

// A parameter of a header value, unquoted.
String ParamOf(const String& AValue, const String& AName) {
    TStringList LParams;
    // Skips the scheme name up to the first space and parses the rest. A parameter that is absent
    // reads as an empty text, which tests below use to check that a field was left out.
    ParseAuthParams(AValue.substr(AValue.find(' ') + 1), LParams);
    return LParams.Values(AName);
}

// Checks header values as a server would, with its own MD5 (Python's
// hashlib): one line in per value ("password TAB method TAB body TAB
// value"), "OK" or "BAD ..." out.
constexpr const char* KOracle = R"PY(
import hashlib, re, sys
def H(s): return hashlib.md5(s.encode("latin-1")).hexdigest()
pair = re.compile(r'\s*([A-Za-z-]+)=("((?:[^"\\]|\\.)*)"|[^,]*)\s*,?')
for line in sys.stdin:
    password, method, body, value = line.rstrip("\n").split("\t")
    assert value.startswith("Digest ")
    p = {}
    pos = len("Digest ")
    while pos < len(value):
        m = pair.match(value, pos)
        if not m: print("BAD syntax at", pos); break
        p[m.group(1)] = re.sub(r"\\(.)", r"\1", m.group(3)) if m.group(3) is not None else m.group(2)
        pos = m.end()
    else:
        a1 = "%s:%s:%s" % (p["username"], p["realm"], password)
        if p["algorithm"].lower() == "md5-sess": a1 = "%s:%s:%s" % (H(a1), p["nonce"], p["cnonce"])
        a2 = "%s:%s" % (method, p["uri"])
        if p.get("qop") == "auth-int": a2 += ":" + H(body)
        if "qop" in p:
            want = H(":".join([H(a1), p["nonce"], p["nc"], p["cnonce"], p["qop"], H(a2)]))
        else:
            want = H(":".join([H(a1), p["nonce"], H(a2)]))
        print("OK" if want == p["response"] else "BAD %s != %s" % (p["response"], want))
    sys.stdout.flush()
)PY";

// The fields travel as one line separated by tabs, so none of them may contain a tab or a line
// break.
struct TOracleCase {
    String Password, Method, Body, Value;
};

// Runs the script once for the whole batch and returns its verdicts in the order of the cases. The
// script takes the qop from the header value itself, so the choice of qop has to be checked
// separately by the caller.
std::vector<String> Oracle(const std::vector<TOracleCase>& ACases) {
    std::string LInput;
    for (const TOracleCase& C : ACases) LInput += C.Password + "\t" + C.Method + "\t" + C.Body + "\t" + C.Value + "\n";
    test::TSubprocessResult R = test::RunSubprocess({"/usr/bin/python3", "-c", KOracle}, LInput);
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. The script's
    // error output is added to the message.
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    std::vector<String> LLines;
    size_t P = 0;
    while (P < R.Output.size()) {
        size_t E = R.Output.find('\n', P);
        // If the last line has no line break, E is npos and the length is far too large, which
        // substr cuts to the end of the text. The next line then ends the loop.
        LLines.push_back(R.Output.substr(P, E - P));
        P = E == String::npos ? R.Output.size() : E + 1;
    }
    return LLines;
}

//--- Published examples ----------------------------------------------------------

TEST(DigestAuthentication, PublishedExamplesGiveTheirResponses) {
    struct TCase {
        const char* Name;
        const char* Challenge;
        const char* Password;
        const char* Cnonce;
        const char* Response;
    };
    const TCase KCases[] = {
        // RFC 2617 section 3.5: "auth" is chosen, no body has been set.
        {"RFC 2617",
         "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
         "Circle Of Life", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
        // RFC 7616 section 3.9.1, the MD5 example.
        {"RFC 7616",
         "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
         "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
         "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
         "Circle of Life", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", "8ca523f5e9506fed4657c9700eebdbec"},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(C.Name);
        TFixedCnonceDigest A;
        // Must be the cnonce of the example, since another one would give a different response.
        A.Cnonce = C.Cnonce;
        A.SetUsername("Mufasa");
        A.SetPassword(C.Password);
        const String LValue = Answer(A, C.Challenge);
        EXPECT_EQ(ParamOf(LValue, "response"), C.Response) << LValue;
        // The challenge also offers auth-int, so this checks a choice and not just a copy of the
        // offer.
        EXPECT_EQ(ParamOf(LValue, "qop"), "auth");
        EXPECT_EQ(ParamOf(LValue, "nc"), "00000001");
    }
}

TEST(DigestAuthentication, TheHeaderValueHasTheFieldsInOrderWithTheOpaqueLast) {
    TFixedCnonceDigest A;
    // Before a challenge has been read there is nothing to answer, so the value is the bare scheme
    // name.
    EXPECT_EQ(A.Authentication(), "Digest");
    A.SetUsername("Mufasa");
    A.SetPassword("Circle Of Life");
    const String LValue = Answer(A,
                                 "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                 "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    // Compared as a whole, so order, spacing and quotes count as well. Note that nc stands without
    // quotes while qop and algorithm have them.
    EXPECT_EQ(LValue,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", algorithm=\"MD5\", uri=\"/dir/index.html\", "
              "qop=\"auth\", nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    // Once the value is built the step is at 0, and the object can take another challenge.
    EXPECT_EQ(A.CurrentStep(), 0);
}

TEST(DigestAuthentication, OnlyMD5AndMD5SessAreAccepted) {
    for (const char* LAlgorithm : {"SHA-256", "SHA-512-256", "md4"}) {
        TIdDigestAuthentication A;
        A.SetUsername("Mufasa");
        TStringList LLines;
        LLines.Add(String("Digest realm=\"r\", nonce=\"n\", algorithm=") + LAlgorithm);
        A.SetAuthParams(LLines);
        EXPECT_THROW(
            {
                try {
                    // The refusal comes from Next. SetAuthParams stands outside the check because
                    // it accepts the challenge without looking at the algorithm.
                    A.Next();
                } catch (const EIdInvalidAlgorithm& E) {
                    EXPECT_STREQ(E.what(), RSHTTPAuthInvalidHash);
                    // EXPECT_THROW looks only at the type, so the text is checked inside and the
                    // exception is passed on to it.
                    throw;
                }
            },
            EIdInvalidAlgorithm);
    }
    TFixedCnonceDigest A;
    A.SetUsername("u");
    // Without an algorithm in the challenge MD5 is used, and the header names it. A given name is
    // matched without case but sent back in the server's spelling, as the next line shows.
    EXPECT_EQ(ParamOf(Answer(A, "Digest realm=\"r\", nonce=\"n\""), "algorithm"), "MD5");
    EXPECT_EQ(ParamOf(Answer(A, "Digest realm=\"r\", nonce=\"n\", algorithm=md5-SESS"), "algorithm"), "md5-SESS");
}

//--- Steps, nonce counts, qop ----------------------------------------------------------

TEST(DigestAuthentication, WithoutAUserNameTheProgramIsAsked) {
    TIdDigestAuthentication A;
    TStringList LLines;
    // The flag is written in capitals to show that its case does not matter. The domain list is
    // split at blanks, and the double blank must not add an empty entry, so there are three.
    LLines.Add("Digest realm=\"r\", nonce=\"n\", stale=TRUE, domain=\"/a /b  http://x/c\"");
    A.SetAuthParams(LLines);
    EXPECT_EQ(A.Next(), wnAskTheProgram);
    EXPECT_TRUE(A.Stale());
    ASSERT_EQ(A.Domain().Count(), 3);
    EXPECT_EQ(A.Domain().Strings(2), "http://x/c");
    A.SetUsername("u");
    // With the user name now set, the same challenge can be answered. It need not be given again.
    EXPECT_EQ(A.Next(), wnDoRequest);
    EXPECT_EQ(A.CurrentStep(), 1);
    EXPECT_EQ(A.Next(), wnDoRequest);
}

TEST(DigestAuthentication, TheNonceCountRunsWhileTheNonceStaysAndRestartsWithANewOne) {
    TFixedCnonceDigest A;
    A.SetUsername("u");
    A.SetPassword("p");
    // The same nonce is given twice, so the count goes from 1 to 2. A server expects it to rise
    // with each use of a nonce.
    const String KFirst = "Digest realm=\"r\", qop=\"auth\", nonce=\"first\"";
    EXPECT_EQ(ParamOf(Answer(A, KFirst), "nc"), "00000001");
    EXPECT_EQ(ParamOf(Answer(A, KFirst), "nc"), "00000002");
    EXPECT_EQ(ParamOf(Answer(A, "Digest realm=\"r\", qop=\"auth\", nonce=\"second\", stale=true"), "nc"),
              "00000001");
    std::vector<TOracleCase> LChecks;
    for (int I = 2; I <= 11; ++I) {
        const String LValue = Answer(A, "Digest realm=\"r\", qop=\"auth\", nonce=\"second\"");
        LChecks.push_back({"p", "GET", "", LValue});
        if (I == 11) {
            EXPECT_EQ(ParamOf(LValue, "nc"), "0000000B");
        }
    }
    // The count is part of the hash, so this also shows that the number sent is the number hashed.
    for (const String& L : Oracle(LChecks)) EXPECT_EQ(L, "OK");
}

TEST(DigestAuthentication, ResponsesForEveryVariantAreWhatAServerComputes) {
    struct TCase {
        const char* Challenge;
        const char* Body;  // null: no body set
        const char* Qop;
        const char* Method;
    };
    // With both kinds offered, a body that was set leads to auth-int, whatever the order of the
    // offer. If auth-int is the only offer it is used without a body too. No qop, or one that is
    // not known such as auth-conf, gives the older form without qop, nc and cnonce.
    const TCase KCases[] = {
        {"Digest realm=\"r\", nonce=\"n1\", algorithm=MD5-sess, qop=\"auth\"", nullptr, "auth", "GET"},
        {"Digest realm=\"r\", nonce=\"n2\", algorithm=\"MD5-sess\", qop=\"auth-int\"", nullptr, "auth-int", "GET"},
        {"Digest realm=\"r\", nonce=\"n3\", qop=\"auth,auth-int\"", "name=value&x=1", "auth-int", "POST"},
        {"Digest realm=\"r\", nonce=\"n4\", qop=\"auth-int\"", "", "auth-int", "PUT"},
        {"Digest realm=\"r\", nonce=\"n5\", algorithm=MD5-sess, qop=\"auth-int, auth\"", "body", "auth-int", "POST"},
        {"Digest realm=\"r\", nonce=\"n6\"", "ignored", "", "GET"},
        {"Digest realm=\"r\", nonce=\"n7\", qop=\"auth-conf\"", nullptr, "", "GET"},
    };
    std::vector<TOracleCase> LChecks;
    for (const TCase& C : KCases) {
        TIdDigestAuthentication A;
        A.SetUsername("Mufasa");
        A.SetPassword("Circle Of Life");
        // An empty body still counts as set, so only a null entry skips the call.
        if (C.Body) A.SetEntityBody(C.Body);
        const String LValue = Answer(A, C.Challenge, C.Method, "/dir/index.html?x=1");
        EXPECT_EQ(ParamOf(LValue, "qop"), C.Qop) << C.Challenge;
        // The cnonce belongs to the form with a qop: 32 hex digits there, and left out otherwise.
        EXPECT_EQ(ParamOf(LValue, "cnonce").size(), C.Qop[0] ? 32u : 0u);
        // A body that was not set is checked as an empty one, which is what the auth-int answer to
        // n2 must have hashed.
        LChecks.push_back({"Circle Of Life", C.Method, C.Body ? C.Body : "", LValue});
    }
    const std::vector<String> LVerdicts = Oracle(LChecks);
    // Stops here if a verdict is missing, because the loop uses one index for both lists.
    ASSERT_EQ(LVerdicts.size(), LChecks.size());
    for (size_t I = 0; I < LVerdicts.size(); ++I) EXPECT_EQ(LVerdicts[I], "OK") << LChecks[I].Value;
}

TEST(DigestAuthentication, CnoncesAreRandomHexOfAnMD5) {
    TIdDigestAuthentication A;
    A.SetUsername("u");
    // The qop stands without quotes here, which is accepted as well.
    const String LFirst = ParamOf(Answer(A, "Digest realm=\"r\", nonce=\"n\", qop=auth"), "cnonce");
    const String LSecond = ParamOf(Answer(A, "Digest realm=\"r\", nonce=\"n\", qop=auth"), "cnonce");
    EXPECT_EQ(LFirst.size(), 32u);
    EXPECT_EQ(LFirst.find_first_not_of("0123456789abcdef"), String::npos);
    // Both answers come from one object and one nonce, so the cnonce must be made anew for each
    // answer.
    EXPECT_NE(LFirst, LSecond);
}

//--- Quoting -------------------------------------------------------------------------

TEST(DigestAuthentication, QuotesAndBackslashesAreEscapedAndTheDigestUsesTheRawValues) {
    TFixedCnonceDigest A;
    // The name itself is a"b\c, five characters. In the header it becomes a\"b\\c.
    A.SetUsername("a\"b\\c");
    A.SetPassword("pw");
    const String LValue = Answer(A, "Digest realm=\"x\\\"y, qop=z\", nonce=\"n\", opaque=\"o\\\\p\", qop=\"auth\"");
    // The realm contains a comma and the text qop=z. Inside quotes these are plain characters, so
    // they must neither end the value nor be read as a parameter. The check that qop is "auth"
    // covers the same point for the answer.
    EXPECT_EQ(A.Realm(), "x\"y, qop=z");
    EXPECT_NE(LValue.find("username=\"a\\\"b\\\\c\""), String::npos) << LValue;
    EXPECT_NE(LValue.find("realm=\"x\\\"y, qop=z\""), String::npos) << LValue;
    EXPECT_NE(LValue.find("opaque=\"o\\\\p\""), String::npos) << LValue;
    EXPECT_EQ(ParamOf(LValue, "username"), "a\"b\\c");
    EXPECT_EQ(ParamOf(LValue, "qop"), "auth");
    // The script removes the escapes before hashing, so OK means that the response was made from
    // the raw values and not from the escaped ones.
    EXPECT_EQ(Oracle({{"pw", "GET", "", LValue}}), std::vector<String>{"OK"});
}

TEST(DigestAuthentication, LineBreaksAndNulInAnyValueAreRefusedBeforeSending) {
    struct TCase {
        const char* Field;
        // Held as String because one user name contains a NUL, which would end a plain C text
        // early.
        String User, Challenge, Uri;
    };
    const String KOk = "Digest realm=\"r\", nonce=\"n\", opaque=\"o\"";
    // One bad value per case, and Field names the parameter that the error text must mention. The
    // values come both from the program and from the server's challenge.
    const TCase KCases[] = {
        {"username", "a\r\nX-Injected: 1", KOk, "/"},
        {"username", String("a\0b", 3), KOk, "/"},
        {"realm", "u", "Digest realm=\"r\nX: 1\", nonce=\"n\"", "/"},
        {"nonce", "u", "Digest realm=\"r\", nonce=\"n\rm\"", "/"},
        {"opaque", "u", "Digest realm=\"r\", nonce=\"n\", opaque=\"o\n\"", "/"},
        {"uri", "u", KOk, "/a\r\nHost: evil"},
    };
    for (const TCase& C : KCases) {
        TFixedCnonceDigest A;
        A.SetUsername(C.User);
        TStringList LLines;
        LLines.Add(C.Challenge);
        A.SetAuthParams(LLines);
        // The challenge is still accepted at this point; the refusal comes when the header value
        // is built.
        ASSERT_EQ(A.Next(), wnDoRequest);
        A.SetRequest("GET", C.Uri);
        try {
            A.Authentication();
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << C.Field << " accepted";
        } catch (const EIdException& E) {
            EXPECT_EQ(String(E.what()), Format(RSHTTPDigestBadValue, {String(C.Field)}));
        }
    }
}

TEST(DigestAuthentication, RegisteredUnderDigestAfterTheOthers) {
    // The scheme is found by a name in lower case although it is registered as "Digest".
    EXPECT_TRUE(FindAuthScheme("digest") == TIdAuthenticationClass::Of<TIdDigestAuthentication>());
    const std::vector<String> LNames = RegisteredAuthSchemes();
    ASSERT_FALSE(LNames.empty());
    // The list keeps the order of registration, so the last place shows that this scheme was added
    // after the others.
    EXPECT_EQ(LNames.back(), "Digest");
}

}  // namespace
}  // namespace qzv
