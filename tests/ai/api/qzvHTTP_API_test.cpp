#include "ai/api/qzvHTTP_API.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "security_http/http/qzvIdHTTP.h"
#include "security_http/http/qzvIdMultipartFormData.h"
#include "support/HttpsStandIn.h"

namespace qzv {
namespace {

using test::THttpsStandIn;
using test::TStandInReply;

const std::string KBase = "https://api.example.test";

class RestClient : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(S.Start()) << S.Error();
        S.Route("api.example.test");
        C.TLSOptions().RootCertFile = S.RootCertFile();
    }

    // Members are destroyed in reverse order, so the client goes while its server still exists.
    // Keep the server declared first.
    THttpsStandIn S;
    TqzvHTTPAPI_client C;
};

struct TVerb {
    const char* Method;
    // Wraps each verb in one shape, so that calls with different parameter lists can share a loop.
    // The header list may be null.
    std::function<String(TqzvHTTPAPI_client&, const String& AURL, TStrings* AHeaders)> Call;
};

// DELETE stands here twice because it can go out with or without a body.
const TVerb KVerbs[] = {
    {"GET", [](TqzvHTTPAPI_client& A, const String& U, TStrings* H) { return A.Get(U, H); }},
    {"POST", [](TqzvHTTPAPI_client& A, const String& U, TStrings* H) { return A.Post(U, "{}", H); }},
    {"PUT", [](TqzvHTTPAPI_client& A, const String& U, TStrings* H) { return A.Put(U, "{}", H); }},
    {"PATCH", [](TqzvHTTPAPI_client& A, const String& U, TStrings* H) { return A.Patch(U, "{}", H); }},
    {"DELETE", [](TqzvHTTPAPI_client& A, const String& U, TStrings* H) { return A.Delete(U, H); }},
    {"DELETE", [](TqzvHTTPAPI_client& A, const String& U, TStrings* H) { return A.Delete(U, H, "{}"); }},
};

TEST_F(RestClient, EveryVerbReturnsTheReplyAsTextByItsCharsetOrAsUtf8) {
    // "ñ €" in UTF-8; named ISO-8859-1 its bytes are four Latin-1 letters
    // and a blank.
    const std::string KText = "\xC3\xB1 \xE2\x82\xAC";
    // Each byte of the UTF-8 text read as one Latin-1 character and written as UTF-8 again: C3
    // becomes C3 83, B1 becomes C2 B1, E2 becomes C3 A2, 82 becomes C2 82 and AC becomes C2 AC.
    const std::string KAsLatin1 = "\xC3\x83\xC2\xB1 \xC3\xA2\xC2\x82\xC2\xAC";
    for (const TVerb& V : KVerbs) {
        for (bool LNamed : {false, true}) {
            SCOPED_TRACE(std::string(V.Method) + (LNamed ? " named" : " unnamed"));
            // Both rounds use the same method and path with another Content-Type, so the reply of
            // the round before has to go first.
            S.ClearReplies();
            TStandInReply R = TStandInReply::For(V.Method, "/v", KText);
            R.Headers = {{"Content-Type", LNamed ? "application/json; charset=ISO-8859-1" : "application/json"}};
            S.Reply(R);
            const String LText = V.Call(C, KBase + "/v", nullptr);
            // A POST of a text body reads its reply as UTF-8 whatever it names.
            const bool LUtf8 = !LNamed || std::string(V.Method) == "POST";
            EXPECT_EQ(LUtf8 ? KText : KAsLatin1, LText);
            EXPECT_EQ(V.Method, S.Requests().back().Method);
        }
    }
}

TEST_F(RestClient, BodiesAndHeaderLinesGoOutAsGiven) {
    // One registered reply serves all the rows below, whatever their method.
    S.Reply(TStandInReply::For("", "/b", "ok"));
    TStringList LHeaders;
    LHeaders.Add("Authorization: Bearer sk-test");
    LHeaders.Add("Content-Type: application/json");
    const String KBody = R"({"text":"ñandú € 😀"})";
    // The calls are stored and not yet made, so each request runs under its own trace in the loop.
    // Body points into KBody, which must outlive the table.
    const struct {
        const char* Method;
        std::function<String()> Call;
        const char* Body;
    } KRows[] = {
        {"POST", [&] { return C.Post(KBase + "/b", KBody, &LHeaders); }, KBody.c_str()},
        {"PUT", [&] { return C.Put(KBase + "/b", KBody, &LHeaders); }, KBody.c_str()},
        {"PATCH", [&] { return C.Patch(KBase + "/b", KBody, &LHeaders); }, KBody.c_str()},
        {"DELETE", [&] { return C.Delete(KBase + "/b", &LHeaders, KBody); }, KBody.c_str()},
        {"DELETE", [&] { return C.Delete(KBase + "/b", &LHeaders); }, ""},
        {"GET", [&] { return C.Get(KBase + "/b", &LHeaders); }, ""},
    };
    for (const auto& Row : KRows) {
        SCOPED_TRACE(Row.Method);
        EXPECT_EQ("ok", Row.Call());
        const auto R = S.Requests().back();
        EXPECT_EQ(Row.Method, R.Method);
        EXPECT_EQ(Row.Body, R.Body);
        EXPECT_EQ("Bearer sk-test", R.Header("Authorization"));
        // Catches a header line that is both copied from the list and set a second time by the
        // client.
        EXPECT_EQ(1, R.HeaderCount("Authorization"));
        EXPECT_EQ("application/json", R.Header("Content-Type"));
        // Without a body, a missing Content-Length and a zero one are equally acceptable.
        if (*Row.Body == 0) {
            EXPECT_TRUE(R.Header("Content-Length").empty() || R.Header("Content-Length") == "0");
        }
    }
}

TEST_F(RestClient, AMultipartPostSendsTheStreamOnly) {
    S.Reply(TStandInReply::For("POST", "/m", "ok"));
    TIdMultiPartFormDataStream LForm;
    LForm.AddFormField("model", "whisper-1");
    // Text and form are both given; the stream wins and the text must not reach the wire.
    EXPECT_EQ("ok", C.Post(KBase + "/m", "ignored body", nullptr, &LForm));
    const auto R = S.Requests().back();
    // A result of 0 from rfind with position 0 means the header starts with this prefix. The
    // boundary after it is left unchecked.
    EXPECT_EQ(0u, R.Header("Content-Type").rfind("multipart/form-data; boundary=", 0)) << R.Header("Content-Type");
    EXPECT_NE(std::string::npos, R.Body.find("name=\"model\""));
    EXPECT_NE(std::string::npos, R.Body.find("whisper-1"));
    EXPECT_EQ(std::string::npos, R.Body.find("ignored body"));
}

TEST_F(RestClient, AnErrorReplyRaisesWithItsBody) {
    const std::string KError = R"({"error":{"message":"No such model","type":"invalid_request_error"}})";
    TStandInReply R = TStandInReply::For("GET", "/e", KError, 404);
    R.Reason = "Not Found";
    R.Headers = {{"Content-Type", "application/json"}};
    S.Reply(R);
    try {
        C.Get(KBase + "/e", nullptr);
        FAIL() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(404, E.ErrorCode());
        // The message is the status line, a full stop with a blank, then the reply body unchanged.
        EXPECT_EQ("HTTP/1.1 404 Not Found. " + KError, E.Message());
    }
}

TEST_F(RestClient, WithTheEventSetAFailureCallsItOnceAndReturnsEmpty) {
    TStandInReply R = TStandInReply::For("POST", "/e", "bad", 500);
    R.Reason = "Internal Server Error";
    S.Reply(R);
    std::vector<std::string> LSeen;
    C.OnHTTPAPIException = [&](TObject* ASender, const std::exception& E) {
        EXPECT_EQ(&C, ASender);
        LSeen.push_back(E.what());
    };
    // With a handler set, the exception goes to the handler and the caller sees an empty text
    // instead.
    EXPECT_EQ("", C.Post(KBase + "/e", "{}", nullptr));
    ASSERT_EQ(1u, LSeen.size());
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error. bad", LSeen[0]);
    // A transport failure takes the same road, without the change.
    EXPECT_EQ("", C.Get("https://unrouted.example.test/", nullptr));
    EXPECT_EQ(2u, LSeen.size());
}

TEST_F(RestClient, ANewClientSpeaksTls12OnlyUntilTheOwnerChangesIt) {
    S.Reply(TStandInReply::For("GET", "/t", "ok"));
    C.Get(KBase + "/t", nullptr);
    EXPECT_EQ("TLSv1.2", S.Requests().back().TlsVersion);
    // A connection's TLS version is fixed by its handshake, so 1.3 in the second record shows that
    // the changed option led to a new connection.
    C.TLSOptions().Version = tlsUndefined;
    C.Get(KBase + "/t", nullptr);
    EXPECT_EQ("TLSv1.3", S.Requests().back().TlsVersion);
}

TEST(RestClientOptions, TlsOptionsAreCopiedWithoutTheVerifyDepth) {
    TqzvHTTPAPI_client A;
    EXPECT_EQ(tls1_2, A.TLSOptions().Version);
    EXPECT_TRUE(A.TLSOptions().VerifyCertificate);
    TqzvIdHTTPTLS_Options O;
    O.RootCertFile = "roots.pem";
    O.VerifyCertificate = false;
    O.VerifyDepth = 7;
    O.Version = tls1_3;
    O.ALPNProtocols.Add("h2");
    A.SetTLSOptions(O);
    EXPECT_EQ("roots.pem", A.TLSOptions().RootCertFile);
    EXPECT_FALSE(A.TLSOptions().VerifyCertificate);
    // The depth of 7 set above does not come across: 0 is read back, while the root file,
    // verification flag, version and protocol list do.
    EXPECT_EQ(0, A.TLSOptions().VerifyDepth);
    EXPECT_EQ(tls1_3, A.TLSOptions().Version);
    EXPECT_EQ(1, A.TLSOptions().ALPNProtocols.Count());
}

}  // namespace
}  // namespace qzv
