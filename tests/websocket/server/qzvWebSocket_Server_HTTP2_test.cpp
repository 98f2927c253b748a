// HTTP/2 requests of the WebSocket/HTTP server against real peers over
// loopback: nghttp with prior knowledge and over TLS with ALPN, a raw
// client that sends its first frames with the preface, h2load under
// concurrency. Authorization by bearer token and by Basic credentials,
// requests no handler takes, pushes, post streams, and the request as the
// application's handler sees it.
#include "websocket/server/qzvWebSocket_Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::RunSubprocess;
using test::TSubprocessResult;

constexpr const char* KPython = "/usr/bin/python3";
constexpr const char* KPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int32_t KPrefaceLength = 24;

// The server with HTTP/2 on, bound to 127.0.0.1.
class THTTP2Server : public TqzvWSHTTPServer {
public:
    THTTP2Server() {
        SetNotifyEvents(neNoSync);
        HTTP2Options().Enabled = true;
        TIdSocketHandle* B = Bindings()->Add();
        B->SetIP("127.0.0.1");
        B->SetPort(0);
    }
    uint16_t BoundPort() { return Bindings()->GetItem(0)->Port(); }
    std::string Url(const std::string& aPath, bool aTLS = false) {
        return std::string(aTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(BoundPort()) + aPath;
    }

    // Post streams made for the reader, and those it handed back.
    std::atomic<int> PostStreamsMade{0};
    std::atomic<int> PostStreamsDone{0};
    bool MakePostStreams = false;

    using TqzvWSHTTPServer::DoHTTP2FillRequestInfo;

protected:
    // Counting post streams in place of the upload files.
    void DoHTTP2CreatePostStream(TqzvWSConnection*, TStrings&, TStream*& aPostStream) override {
        if (!MakePostStreams) return;
        aPostStream = new TMemoryStream();
        ++PostStreamsMade;
    }
    void DoHTTP2DonePostStream(TqzvWSConnection*, TStrings&, TStream* aPostStream) override {
        TOwned<TStream> LFree(aPostStream);
        ++PostStreamsDone;
    }

};

TOwned<THTTP2Server> NewServer() { return TOwned<THTTP2Server>(new THTTP2Server()); }

void UseTestCertificate(THTTP2Server& S) {
    S.SetSSL(true);
    S.SSLOptions().CertFile = test::TTestPKI::Get().Localhost().Chain;
    S.SSLOptions().KeyFile = test::TTestPKI::Get().Localhost().Key;
}

// "<method> <document> <body>", with every request counted.
void AnswerWithRequestLine(THTTP2Server& S, std::atomic<int>* aCount = nullptr) {
    auto Answer = [aCount](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        if (aCount) ++*aCount;
        String LBody;
        if (TStream* P = R->PostStream()) LBody = "body " + IntToStr(P->Size());
        W->SetContentType("text/plain");
        W->SetContentText(R->Command() + " " + R->Document() + " " + LBody);
    };
    S.OnCommandGet = Answer;
    S.OnCommandOther = Answer;
}

TSubprocessResult Nghttp(std::vector<std::string> aArgs, const std::string& aCA = std::string()) {
    aArgs.insert(aArgs.begin(), {"nghttp", "-v", "-t", "20"});
    if (!aCA.empty()) aArgs.insert(aArgs.begin(), {"env", "SSL_CERT_FILE=" + aCA});
    return RunSubprocess(aArgs, "", 30000);
}

// The status of the first request's stream as nghttp -v printed it; ""
// when none came.
std::string StatusOf(const TSubprocessResult& R) {
    const size_t LSent = R.Output.find("send HEADERS frame <");
    if (LSent == std::string::npos) return std::string();
    const size_t LId = R.Output.find("stream_id=", LSent);
    const size_t LEnd = R.Output.find('>', LId);
    const std::string KTag = "recv (" + R.Output.substr(LId, LEnd - LId) + ") :status: ";
    const size_t LAt = R.Output.find(KTag);
    if (LAt == std::string::npos) return std::string();
    return R.Output.substr(LAt + KTag.size(), 3);
}

bool Has(const TSubprocessResult& R, const std::string& aText) { return R.Output.find(aText) != std::string::npos; }

//--- Starting HTTP/2 ----------------------------------------------------------------------------

// The preface, SETTINGS and a request in one write: the request is answered
// without anything more from the client.
constexpr const char* KOneWrite = R"PY(
import socket, sys
import hpack
from hyperframe import frame as hf
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
h = hf.HeadersFrame(1)
h.flags.add("END_HEADERS"); h.flags.add("END_STREAM")
h.data = hpack.Encoder().encode([(":method", "GET"), (":scheme", "http"),
                                 (":authority", "127.0.0.1"), (":path", "/at/once")])
s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + hf.SettingsFrame(0).serialize() + h.serialize())
dec = hpack.Decoder(); buf = b""; body = b""; status = None
while True:
    while len(buf) < 9 or len(buf) < 9 + int.from_bytes(buf[:3], "big"):
        chunk = s.recv(65536)
        if not chunk:
            print("closed", status, body.decode()); sys.exit(1)
        buf += chunk
    f, n = hf.Frame.parse_frame_header(memoryview(buf[:9]))
    f.parse_body(memoryview(buf[9:9 + n])); buf = buf[9 + n:]
    if isinstance(f, hf.HeadersFrame) and f.stream_id == 1:
        status = dict(dec.decode(f.data))[":status"]
    if isinstance(f, hf.DataFrame) and f.stream_id == 1:
        body += f.data
    if f.stream_id == 1 and "END_STREAM" in f.flags:
        print(status, body.decode()); break
)PY";

TEST(HTTP2Server, FramesSentWithThePrefaceAreAnsweredAtOnce) {
    auto S = NewServer();
    AnswerWithRequestLine(*S);
    S->SetActive(true);
    const auto R = RunSubprocess({KPython, "-c", KOneWrite, std::to_string(S->BoundPort())}, "", 30000);
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "200 GET /at/once \n");
}

TEST(HTTP2Server, PriorKnowledgeAndAlpnOverTls) {
    auto S = NewServer();
    AnswerWithRequestLine(*S);
    S->SetActive(true);
    auto R = Nghttp({S->Url("/plain")});
    EXPECT_EQ(StatusOf(R), "200") << R.Output << R.Errors;
    EXPECT_TRUE(Has(R, "GET /plain"));
    S->SetActive(false);

    UseTestCertificate(*S);
    S->SetActive(true);
    const std::string LCA = test::TTestPKI::Get().Root();
    R = Nghttp({S->Url("/secure", true)}, LCA);
    EXPECT_EQ(StatusOf(R), "200") << R.Output << R.Errors;
    EXPECT_TRUE(Has(R, "The negotiated protocol: h2")) << R.Output;
    EXPECT_TRUE(Has(R, "GET /secure"));
    // A client that checks the server against the test authority (and its
    // address against the certificate's) speaks HTTP/2 too.
    R = RunSubprocess({"curl", "-sS", "--http2", "--cacert", LCA, "-w", " %{http_version}", S->Url("/checked", true)},
                      "", 30000);
    EXPECT_EQ(R.Output, "GET /checked  2") << R.Errors;
}

//--- Authorization ------------------------------------------------------------------------------

class TFakeJWT : public IqzvWSJWTValidator {
public:
    bool IsJWTTokenValid(TqzvWSConnection*, TStrings& aHeaders) override {
        return aHeaders.Values("authorization") == "Bearer good.token.here";
    }
    bool IsJWTTokenValid(TqzvWSConnection*, const String& aToken) override { return aToken == "good.token.here"; }
    bool IsJWTUnauthorized(TqzvWSConnection*) override { return true; }
};

TEST(HTTP2Server, BearerTokenCheckedByTheJwtValidator) {
    TFakeJWT LJWT;
    auto S = NewServer();
    std::atomic<int> LServed{0};
    AnswerWithRequestLine(*S, &LServed);
    S->Authentication().Enabled = true;
    S->Authentication().JWT.JWT = &LJWT;
    S->SetActive(true);
    struct TRow {
        const char* Authorization;
        const char* Status;
    } const KRows[] = {
        {nullptr, "401"},
        {"authorization: Bearer bad.token", "401"},
        {"authorization: Bearer good.token.here", "200"},
    };
    int LWanted = 0;
    for (const TRow& Row : KRows) {
        std::vector<std::string> LArgs{S->Url("/private")};
        if (Row.Authorization) LArgs.insert(LArgs.end(), {"-H", Row.Authorization});
        const auto R = Nghttp(LArgs);
        EXPECT_EQ(StatusOf(R), Row.Status) << (Row.Authorization ? Row.Authorization : "none") << R.Output;
        if (std::string(Row.Status) == "200") ++LWanted;
    }
    EXPECT_EQ(LServed.load(), LWanted);
}

std::string BasicHeader(const std::string& aUser, const std::string& aPassword) {
    return "authorization: Basic " + TIdEncoderMIME::EncodeString(aUser + ":" + aPassword);
}

TEST(HTTP2Server, BasicCredentialsAsOnHttp1) {
    auto S = NewServer();
    std::atomic<int> LServed{0};
    AnswerWithRequestLine(*S, &LServed);
    S->Authentication().Enabled = true;
    S->Authentication().Basic.Enabled = true;
    S->Authentication().AuthUsers.Add("alice=secret");
    S->Authentication().Basic.CustomHeaders.Add("X-Login-Hint: ask the desk");
    S->OnAuthentication = [](TqzvWSConnection*, const String& aUser, const String& aPassword, bool& aOk) {
        aOk = aUser == "bob" && aPassword == "builder";
    };
    S->SetActive(true);
    struct TRow {
        const char* Name;
        std::vector<std::string> Headers;
        const char* Status;
    } const KRows[] = {
        {"no credentials", {}, "401"},
        {"wrong password", {BasicHeader("alice", "guess")}, "401"},
        {"a listed user", {BasicHeader("alice", "secret")}, "200"},
        {"passed by the event", {BasicHeader("bob", "builder")}, "200"},
        {"pre-flight without credentials", {":method: OPTIONS"}, "200"},
    };
    int LWanted = 0;
    for (const TRow& Row : KRows) {
        std::vector<std::string> LArgs{S->Url("/page")};
        for (const std::string& H : Row.Headers) LArgs.insert(LArgs.end(), {"-H", H});
        const auto R = Nghttp(LArgs);
        EXPECT_EQ(StatusOf(R), Row.Status) << Row.Name << "\n" << R.Output;
        if (std::string(Row.Status) == "200") {
            ++LWanted;
            continue;
        }
        EXPECT_TRUE(Has(R, "www-authenticate: Basic realm=\"qzvWebSockets 2023.5.0\"")) << Row.Name << R.Output;
        EXPECT_TRUE(Has(R, "x-login-hint: ask the desk")) << Row.Name;
        EXPECT_TRUE(Has(R, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>")) << Row.Name;
    }
    EXPECT_EQ(LServed.load(), LWanted);
}

//--- Replies ------------------------------------------------------------------------------------

TEST(HTTP2Server, RequestsWithoutAHandlerAreNotFound) {
    auto S = NewServer();
    S->SetActive(true);
    for (const char* LMethod : {"GET", "DELETE"}) {
        const auto R = Nghttp({S->Url("/nobody"), "-H", std::string(":method: ") + LMethod});
        EXPECT_EQ(R.ExitCode, 0) << LMethod << R.Output << R.Errors;
        EXPECT_EQ(StatusOf(R), "404") << LMethod << R.Output;
    }
}

// A handler that raises costs its own request a 500, not the connection
// its other streams share.
TEST(HTTP2Server, HandlerFailureAnswersItsStreamOnly) {
    auto S = NewServer();
    S->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        if (R->Document() == "/boom") throw EIdException("the handler's own secret");
        W->SetContentText("fine");
    };
    S->SetActive(true);
    const auto R = Nghttp({S->Url("/boom"), S->Url("/after")});
    EXPECT_EQ(R.ExitCode, 0) << R.Output << R.Errors;
    EXPECT_EQ(StatusOf(R), "500") << R.Output;
    EXPECT_TRUE(Has(R, ":status: 200")) << R.Output;
    EXPECT_TRUE(Has(R, "fine"));
    EXPECT_FALSE(Has(R, "secret"));
}

TEST(HTTP2Server, PushPromisesOnGetOnly) {
    auto S = NewServer();
    AnswerWithRequestLine(*S);
    TStringList LLinks;
    LLinks.Add("/style.css");
    LLinks.Add("/app.js");
    S->PushPromiseAddPreLoadLinks("/index.html", LLinks);
    S->SetActive(true);
    auto R = Nghttp({S->Url("/index.html")});
    EXPECT_EQ(StatusOf(R), "200") << R.Output;
    EXPECT_TRUE(Has(R, "recv PUSH_PROMISE frame")) << R.Output;
    // The pushed requests reach the handler like any other.
    EXPECT_TRUE(Has(R, "GET /style.css"));
    EXPECT_TRUE(Has(R, "GET /app.js"));
    R = Nghttp({S->Url("/other.html")});
    EXPECT_FALSE(Has(R, "PUSH_PROMISE")) << R.Output;

    test::TTempFolder LDir("h2push");
    const std::string LFile = LDir.File("body");
    std::ofstream(LFile, std::ios::binary) << "x=1";
    R = Nghttp({"-d", LFile, S->Url("/index.html")});
    EXPECT_EQ(StatusOf(R), "200") << R.Output;
    EXPECT_FALSE(Has(R, "PUSH_PROMISE")) << R.Output;
    EXPECT_TRUE(Has(R, "POST /index.html body 3"));
}

TEST(HTTP2Server, PostStreamsOfTheReaderReachTheHandler) {
    auto S = NewServer();
    AnswerWithRequestLine(*S);
    S->MakePostStreams = true;
    S->SetActive(true);
    test::TTempFolder LDir("h2post");
    const std::string LFile = LDir.File("body");
    std::ofstream(LFile, std::ios::binary) << std::string(200000, 'u');
    const auto R = Nghttp({"-m", "3", "-d", LFile, S->Url("/upload")});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(S->PostStreamsMade.load(), 3);
    EXPECT_EQ(S->PostStreamsDone.load(), 3);
    size_t LAnswers = 0;
    for (size_t P = 0; (P = R.Output.find("POST /upload body 200000", P)) != std::string::npos; ++P) ++LAnswers;
    EXPECT_EQ(LAnswers, 3u) << R.Output;
}

// Bounded: a few thousand requests on four connections, every one
// answered and raised once.
TEST(HTTP2Server, H2loadConcurrentRequestsAllAnswered) {
    auto S = NewServer();
    std::atomic<int> LServed{0};
    AnswerWithRequestLine(*S, &LServed);
    S->SetActive(true);
    const auto R =
        RunSubprocess({"h2load", "-n", "2000", "-c", "4", "-m", "10", S->Url("/load")}, "", 60000);
    ASSERT_EQ(R.ExitCode, 0) << R.Output << R.Errors;
    EXPECT_NE(R.Output.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << R.Output;
    EXPECT_EQ(LServed.load(), 2000);
}

//--- The request as the handler sees it ---------------------------------------------------------------

TEST(HTTP2Server, RequestFilledFromTheHeaderList) {
    struct TRow {
        const char* Name;
        std::vector<std::string> Headers;  // name=value
        std::string Body;
        // Expected fields.
        const char* Command;
        THTTPCommandType CommandType;
        const char* Document;
        const char* Query;
        const char* Form;
        const char* Unparsed;
        const char* Params;  // the decoded parameters, one "name=value" a line
        const char* Cookies; // name=value, joined by ","
    } const KRows[] = {
        {"query and escaped path",
         {":method=GET", ":path=/dir%20one/a%2Bb.html?x=1&y=%41+B", ":authority=example.test"},
         "", "GET", hcGET, "/dir one/a+b.html", "x=1&y=%41+B", "", "x=1&y=%41+B", "x=1\r\ny=A B\r\n", ""},
        {"form body joined to the query",
         {":method=POST", ":path=/form?q=3", "content-type=application/x-www-form-urlencoded; charset=utf-8"},
         "a=1&b=%7E", "POST", hcPOST, "/form", "q=3", "a=1&b=%7E", "a=1&b=%7E&q=3", "a=1\r\nb=~\r\nq=3\r\n", ""},
        {"other bodies keep the query only",
         {":method=POST", ":path=/json?q=3", "content-type=application/json"},
         "{\"a\":1}", "POST", hcPOST, "/json", "q=3", "", "q=3", "q=3\r\n", ""},
        {"cookies of one and of two fields",
         {":method=GET", ":path=/", "cookie=a=1; b=2", "cookie=c=3"},
         "", "GET", hcGET, "/", "", "", "", "", "a=1,b=2,c=3"},
        {"other commands", {":method=DELETE", ":path=/item/7"}, "", "DELETE", hcDELETE, "/item/7", "", "", "", "", ""},
        {"unknown command", {":method=PATCH", ":path=/item/7"}, "", "PATCH", hcUnknown, "/item/7", "", "", "", "",
         ""},
        {"options", {":method=OPTIONS", ":path=*"}, "", "OPTIONS", hcOPTION, "*", "", "", "", "", ""},
    };
    auto S = NewServer();
    for (const TRow& Row : KRows) {
        SCOPED_TRACE(Row.Name);
        TStringList LHeaders;
        for (const std::string& H : Row.Headers) LHeaders.Add(H);
        const TIdBytes LBody(Row.Body.begin(), Row.Body.end());
        TIdHTTPRequestInfo R;
        S->DoHTTP2FillRequestInfo(nullptr, LHeaders, LBody, &R);
        EXPECT_EQ(R.Command(), Row.Command);
        EXPECT_EQ(R.CommandType(), Row.CommandType);
        EXPECT_EQ(R.Document(), Row.Document);
        EXPECT_EQ(R.QueryParams(), Row.Query);
        EXPECT_EQ(R.FormParams(), Row.Form);
        EXPECT_EQ(R.UnparsedParams(), Row.Unparsed);
        EXPECT_EQ(R.Params()->Text(), Row.Params);
        std::string LCookies;
        for (int32_t I = 0; I < R.Cookies()->Count(); ++I) {
            if (!LCookies.empty()) LCookies += ",";
            LCookies += R.Cookies()->GetCookie(I)->CookieName() + "=" + R.Cookies()->GetCookie(I)->Value();
        }
        EXPECT_EQ(LCookies, Row.Cookies);
        EXPECT_EQ(R.Version(), "HTTP/2");
        EXPECT_EQ(R.VersionMajor(), 2);
        EXPECT_EQ(R.VersionMinor(), 0);
        EXPECT_EQ(R.RawHTTPCommand(), std::string(Row.Command) + " " + LHeaders.Values(":path") + " HTTP/2");
        // A body is the request's own stream, freed with it.
        ASSERT_EQ(R.PostStream() != nullptr, !Row.Body.empty());
        if (R.PostStream()) {
            EXPECT_EQ(R.PostStream()->Size(), static_cast<int64_t>(Row.Body.size()));
        }
    }
    TStringList LHeaders;
    LHeaders.Add(":method=GET");
    LHeaders.Add(":path=/");
    LHeaders.Add(":authority=h.test:8443");
    LHeaders.Add("user-agent=probe/1");
    TIdHTTPRequestInfo R;
    S->DoHTTP2FillRequestInfo(nullptr, LHeaders, TIdBytes(), &R);
    EXPECT_EQ(R.Host(), "h.test:8443");
    EXPECT_EQ(R.UserAgent(), "probe/1");
}

}  // namespace
}  // namespace qzv
