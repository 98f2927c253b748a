// The HTTP client against nginx and the echo behind it: the methods, the
// redirect codes, Basic authentication, cookies, chunked and gzip bodies,
// and keep-alive.
#include "security_http/http/qzvIdHTTP.h"

#include <gtest/gtest.h>

#include "platform/rtl/Streams.h"
#include "support/HttpPeers.h"
#include "support/ZlibCompressor.h"

namespace qzv {
namespace {

// Each test has its own client, but the server is shared, so files written by one test stay in
// place for others; give new ones names of their own.
class HttpNginx : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test talks to a server
        // that is not there.
        ASSERT_TRUE(Nginx().Started()) << Nginx().Error();
        C->SetReadTimeout(10000);
        C->SetConnectTimeout(10000);
    }
    test::TNginxServer& Nginx() { return test::SharedNginx(false); }
    String Url(const std::string& APath) { return Nginx().Url(APath); }

    TOwned<TIdHTTP> C{new TIdHTTP()};
};

bool Contains(const String& AText, const String& APart) { return AText.find(APart) != String::npos; }

TEST_F(HttpNginx, StaticFilesOverOneKeptConnection) {
    const std::string LContent(5000, 'z');
    Nginx().WriteFile("files/data.txt", LContent);
    EXPECT_EQ(C->Get(Url("/files/data.txt")), LContent);
    EXPECT_EQ(C->Response()->ContentLength(), 5000);
    EXPECT_GT(C->Response()->LastModified(), 0);
    // The answer of /conn identifies the connection and serves as the mark for the two comparisons
    // below.
    const String LFirst = C->Get(Url("/conn"));
    // The reply announces 5000 bytes but sends none. A client that waited for them would stall
    // here, and the /conn request after it would not get its answer.
    C->Head(Url("/files/data.txt"));
    EXPECT_EQ(C->ResponseCode(), 200);
    EXPECT_EQ(C->Response()->ContentLength(), 5000) << "HEAD reads the headers alone";
    EXPECT_EQ(C->Get(Url("/conn")), LFirst) << "one connection for all of them";
    // The request that asks for the close must not go out on the kept connection, so /conn gives
    // another answer, and the client is disconnected once the reply is read.
    C->Request()->SetConnection("close");
    EXPECT_NE(C->Get(Url("/conn")), LFirst);
    EXPECT_FALSE(C->Connected());
}

TEST_F(HttpNginx, TheMethodsReachTheUpstream) {
    C->SetHTTPOptions(C->HTTPOptions() + hoKeepOrigProtocol);
    // PUT, PATCH and POST share this one stream, so each call has to send it from the start;
    // otherwise only the first echo would hold the body.
    TStringStream LBody("the body");
    struct TCase {
        const char* Method;
        std::function<String()> Call;
    };
    const TCase KCases[] = {
        {"PUT", [&] { return C->Put(Url("/echo/put"), &LBody); }},
        {"PATCH", [&] { return C->Patch(Url("/echo/patch"), &LBody); }},
        {"POST", [&] { return C->Post(Url("/echo/post"), &LBody); }},
        {"DELETE", [&] { return C->Delete(Url("/echo/delete")); }},
        {"OPTIONS", [&] { return C->Options(Url("/echo/options")); }},
    };
    for (const TCase& K : KCases) {
        const String LEcho = K.Call();
        // The echo begins with the request line, so the text before its first space is the method
        // the upstream saw.
        EXPECT_EQ(LEcho.substr(0, LEcho.find(' ')), K.Method);
        // The three methods sent with a body here are just those that begin with P. A new case has
        // to fit this or the test needs a field for it.
        const bool LWithBody = K.Method[0] == 'P';
        EXPECT_EQ(Contains(LEcho, "\nthe body"), LWithBody) << K.Method << ": " << LEcho;
    }
}

TEST_F(HttpNginx, FormAndMultipartPosts) {
    TStringList LFields;
    // Encoding applies to the value, not to the "=" after the name: the space becomes "+", and "&"
    // becomes "%26" so that it does not start another field. The two UTF-8 bytes C3 A9 become
    // "%C3%A9".
    LFields.Add("q=a b&c");
    LFields.Add("lang=\xC3\xA9");
    String LEcho = C->Post(Url("/echo/form"), &LFields);
    EXPECT_TRUE(Contains(LEcho, "POST /echo/form ")) << LEcho;
    EXPECT_TRUE(Contains(LEcho, "Content-Type: application/x-www-form-urlencoded")) << LEcho;
    EXPECT_TRUE(Contains(LEcho, "\nq=a+b%26c&lang=%C3%A9")) << LEcho;

    TOwned<TIdMultiPartFormDataStream> LParts(new TIdMultiPartFormDataStream());
    LParts->AddFormField("greeting", "hello");
    TStringStream LFile("file bytes");
    LParts->AddFormField("upload", "application/octet-stream", "", &LFile, "data.bin");
    // The same request object made the form post, so its type is cleared before the multipart
    // post, whose own type must name the boundary.
    C->Request()->SetContentType("");
    LEcho = C->Post(Url("/echo/multipart"), LParts.get());
    // The boundary is read from the stream, as the header must carry the very one that separates
    // the parts.
    EXPECT_TRUE(Contains(LEcho, "multipart/form-data; boundary=" + LParts->Boundary())) << LEcho;
    EXPECT_TRUE(Contains(LEcho, "name=\"greeting\"")) << LEcho;
    EXPECT_TRUE(Contains(LEcho, "filename=\"data.bin\"")) << LEcho;
    EXPECT_TRUE(Contains(LEcho, "file bytes")) << LEcho;
}

// Which method and body a redirect is repeated with.
TEST_F(HttpNginx, RedirectCodesAndTheirMethods) {
    struct TCase {
        int Code;
        bool Treat302Like303;
        const char* Method;
        bool Body;
    };
    // 302 appears twice: by default the POST is repeated with its body, and with hoTreat302Like303
    // it turns into a GET without one, as 303 does with no option set.
    const TCase KCases[] = {
        {301, false, "POST", true}, {302, false, "POST", true}, {302, true, "GET", false},
        {303, false, "GET", false}, {307, false, "POST", true}, {308, false, "POST", true},
    };
    for (const TCase& K : KCases) {
        // A new client per case, so that an option set for one, such as hoTreat302Like303, does
        // not reach the next.
        TOwned<TIdHTTP> H(new TIdHTTP());
        H->SetReadTimeout(10000);
        H->SetHandleRedirects(true);
        H->SetHTTPOptions(H->HTTPOptions() + hoKeepOrigProtocol);
        if (K.Treat302Like303) H->SetHTTPOptions(H->HTTPOptions() + hoTreat302Like303);
        TStringStream LBody("payload");
        const String LEcho = H->Post(Url("/r" + std::to_string(K.Code)), &LBody);
        const String LWanted = String(K.Method) + " /echo/after" + std::to_string(K.Code) + " HTTP/1.1";
        EXPECT_TRUE(Contains(LEcho, LWanted)) << K.Code << ": " << LEcho;
        EXPECT_EQ(Contains(LEcho, "\npayload"), K.Body) << K.Code;
        // "payload" has 7 bytes. A GET made from the POST must drop this header along with the
        // body, or the server would wait for bytes that do not come.
        EXPECT_EQ(Contains(LEcho, "Content-Length: 7"), K.Body) << K.Code;
        EXPECT_EQ(H->RedirectCount(), 1);
    }
}

TEST_F(HttpNginx, ARedirectLoopEndsAtTheMaximum) {
    C->SetHandleRedirects(true);
    C->SetRedirectMaximum(5);
    // Reaching the limit does not raise: the call returns with the last 302 as its response, so a
    // caller has to look at the code to see that the redirects did not end.
    C->Get(Url("/loop"));
    EXPECT_EQ(C->ResponseCode(), 302);
    EXPECT_EQ(C->RedirectCount(), 5);
    EXPECT_TRUE(Contains(C->Response()->Location(), "/loop"));
}

// Credentials go to their origin only; coming back they are sent again.
TEST_F(HttpNginx, RedirectsToAnotherOriginGoWithoutCredentials) {
    C->SetHandleRedirects(true);
    C->Request()->SetUsername("alice");
    C->Request()->SetPassword("s3cret");
    C->Request()->SetBasicAuthentication(true);
    // This cookie is a header set by hand, not one the client stored from a reply, and it too must
    // stay behind when the origin changes.
    C->Request()->CustomHeaders().AddValue("Cookie", "mine=1");
    String LEcho = C->Get(Url("/away"));
    EXPECT_TRUE(Contains(LEcho, "GET /echo/away")) << LEcho;
    EXPECT_FALSE(Contains(LEcho, "Authorization")) << LEcho;
    EXPECT_FALSE(Contains(LEcho, "Cookie")) << LEcho;
    // Starting at the other origin, its own request carries them, and the
    // way back to the first origin does not.
    LEcho = C->Get(Nginx().OtherUrl("/back"));
    EXPECT_TRUE(Contains(LEcho, "GET /echo/back")) << LEcho;
    EXPECT_FALSE(Contains(LEcho, "Authorization")) << LEcho;
    // Dropping the credentials applies to the redirected request only. The same client, asked for
    // this origin directly, sends both headers again, so the settings were not erased.
    LEcho = C->Get(Nginx().OtherUrl("/echo/direct"));
    EXPECT_TRUE(Contains(LEcho, "Authorization: Basic YWxpY2U6czNjcmV0")) << LEcho;
    EXPECT_TRUE(Contains(LEcho, "Cookie: mine=1")) << LEcho;
}

TEST_F(HttpNginx, BasicAuthentication) {
    Nginx().WriteFile("basic/secret.txt", "the secret");
    // Without credentials, and without hoInProcessAuth, the 401 raises.
    try {
        C->Get(Url("/basic/secret.txt"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 401);
    }
    C->Request()->SetUsername("alice");
    C->Request()->SetPassword("s3cret");
    try {
        // The credentials are set, but this call still fails: the 401 is what tells the client
        // which scheme to prepare, and only the next call sends it. The order of these three
        // requests matters.
        C->Get(Url("/basic/secret.txt"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 401) << "prepared, not repeated";
    }
    EXPECT_EQ(C->Get(Url("/basic/secret.txt")), "the secret") << "the prepared scheme answers now";

    TOwned<TIdHTTP> H(new TIdHTTP());
    H->SetReadTimeout(10000);
    // With this option the client answers the 401 within the same Get, so the caller sees only the
    // final reply and AuthRetries is 1.
    H->SetHTTPOptions(H->HTTPOptions() + hoInProcessAuth);
    H->Request()->SetUsername("alice");
    H->Request()->SetPassword("s3cret");
    EXPECT_EQ(H->Get(Url("/basic/secret.txt")), "the secret");
    EXPECT_EQ(H->AuthRetries(), 1);
    H->Request()->SetPassword("wrong");
    // The object prepared with the right password is removed so that the new one takes effect. The
    // pointer is fetched first, since detaching does not free it, and it is freed only after the
    // request has let go of it.
    TIdAuthentication* LUsed = H->Request()->Authentication();
    H->Request()->SetAuthentication(nullptr);
    LUsed->Free();
    // Each wrong try brings another 401, so the client must stop at MaxAuthRetries and raise
    // instead of trying for ever.
    EXPECT_THROW(H->Get(Url("/basic/secret.txt")), EIdHTTPProtocolException);
    EXPECT_EQ(H->AuthRetries(), H->MaxAuthRetries());
}

TEST_F(HttpNginx, CookiesComeBack) {
    EXPECT_EQ(C->Get(Url("/setcookie")), "set");
    EXPECT_EQ(C->Get(Url("/cookie")), "cookie=sid=abc123");
    // The cookie from /setcookie was sent a moment ago; with cookies off it must be left out, and
    // the upstream sees an empty value.
    C->SetAllowCookies(false);
    EXPECT_EQ(C->Get(Url("/cookie")), "cookie=");
}

TEST_F(HttpNginx, ChunkedAndGzipBodies) {
    std::string LPage = "<html><body>";
    // Numbered lines make a lost, doubled or misplaced piece show in the comparison. The page
    // comes to 18916 bytes: 18890 for the lines and 26 for the tags.
    for (int I = 0; I < 2000; ++I) LPage += "line " + std::to_string(I) + "\n";
    LPage += "</body></html>";
    Nginx().WriteFile("chunked/page.html", LPage);
    Nginx().WriteFile("gzip/page.txt", LPage);
    EXPECT_EQ(C->Get(Url("/chunked/page.html")), LPage);
    // Proves that the page really came in chunks, so the equality above tests the decoding. Coding
    // names ignore case, hence LowerCase.
    EXPECT_TRUE(Contains(LowerCase(C->Response()->TransferEncoding()), "chunked"));

    // Without a compressor nothing is asked for.
    EXPECT_EQ(C->Get(Url("/gzip/page.txt")), LPage);
    EXPECT_EQ(C->Response()->ContentEncoding(), "");

    TOwned<test::TZlibCompressor> LZlib(new test::TZlibCompressor());
    // Setting a compressor is what makes the client offer gzip and deflate; the page must come out
    // the same as without it.
    C->SetCompressor(LZlib.get());
    EXPECT_EQ(C->Get(Url("/gzip/page.txt")), LPage);
    EXPECT_EQ(C->Response()->ContentEncoding(), "gzip");
    EXPECT_EQ(C->Request()->AcceptEncoding(), "deflate, gzip, identity");
    // A negative length means that the reply gave none.
    EXPECT_LT(C->Response()->ContentLength(), 0) << "sent chunked, compressed";
    // A zlib stream for "deflate".
    EXPECT_TRUE(Contains(C->Get(Url("/echo/deflate")), "GET /echo/deflate HTTP/1.1"));
    EXPECT_EQ(C->Response()->ContentEncoding(), "deflate");
    // The test owns the compressor. When it is destroyed, the client's pointer must become null,
    // or a later request would use a freed object.
    LZlib.reset();
    EXPECT_EQ(C->Compressor(), nullptr);
}

TEST_F(HttpNginx, AnErrorStatusWithItsJsonBody) {
    TMemoryStream LBody;
    try {
        C->Get(Url("/missing.json"), &LBody);
        ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 404);
        EXPECT_EQ(E.Message(), "HTTP/1.1 404 Not Found");
        // The body of the error reply goes into the exception, and the caller's stream stays
        // empty, so an error page is not mistaken for the content asked for.
        EXPECT_EQ(E.ErrorMessage(), "{\"error\":\"missing\"}");
    }
    EXPECT_EQ(LBody.Size(), 0);
    // Listing 404 as an accepted code stops the exception, but the result is empty: the JSON body
    // is not returned this way.
    EXPECT_EQ(C->Get(Url("/missing.json"), {404}), "");
}

}  // namespace
}  // namespace qzv
