// The WebSocket/HTTP server's plain HTTP with curl as the client: files of
// the document root and the ways out of it, Basic credentials, the token
// gate with fake validators, forwarding to a second loopback server,
// multipart uploads split into files, and keep-alive on both engines (curl,
// wrk, pipelined requests on a raw socket).
#include "websocket/server/qzvWebSocket_Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileUtils.h"
#include "support/ChildProcess.h"
#include "support/HTTPReplies.h"
#include "support/LineServer.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

namespace fs = std::filesystem;
using test::THTTPReply;
using test::TSubprocessResult;

// Plain HTTP/1 requests reach the HTTP core through the dispatcher.
class TTestHTTPServer : public TqzvWSHTTPServer {
public:
    TTestHTTPServer() {
        SetNotifyEvents(neNoSync);
        TIdSocketHandle* L = Bindings()->Add();
        L->SetIP("127.0.0.1");
        L->SetPort(0);
    }
    ~TTestHTTPServer() override { SetActive(false); }
    std::string Start() {
        SetActive(true);
        return "http://127.0.0.1:" + std::to_string(Bindings()->GetItem(0)->Port());
    }
    void DoCreatePostStream(TIdContext* C, TIdHeaderList* AHeaders, TStream*& AStream) override {
        TqzvWSHTTPServer::DoCreatePostStream(C, AHeaders, AStream);
        if (dynamic_cast<TqzvFileStream*>(AStream)) ++FileStreams;
    }
    // Temporary upload files made.
    std::atomic<int> FileStreams{0};
    using TqzvWSHTTPServer::DoDocumentRoot;
    using TqzvWSHTTPServer::HTTPServer;
};

THTTPReply CurlReply(const std::vector<std::string>& AArgs) {
    std::vector<std::string> LArgs = {"-i"};
    LArgs.insert(LArgs.end(), AArgs.begin(), AArgs.end());
    TSubprocessResult R = test::RunCurl(LArgs);
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    std::vector<THTTPReply> LReplies = test::ParseHTTPReplies(R.Output);
    // curl shows a "100 Continue" before the answer to a large upload.
    while (LReplies.size() > 1 && LReplies.front().Code == 100) LReplies.erase(LReplies.begin());
    EXPECT_EQ(LReplies.size(), 1u) << R.Output;
    return LReplies.empty() ? THTTPReply() : LReplies.back();
}

// Answers what the handlers were not asked to answer, so a test sees which
// step took a request.
void AnswerFromHandler(TqzvWSHTTPServer& AServer) {
    AServer.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        W->SetResponseNo(404);
        W->SetContentText("handler " + R->Command() + " " + R->Document());
    };
    AServer.OnCommandOther = AServer.OnCommandGet;
}

//--- Document root ---------------------------------------------------------------------------------

// <folder>/www: index.html, sub/page.txt, in -> index.html,
//               out -> ../secret.txt, sibling -> ../www2
// <folder>/secret.txt, <folder>/www2/secret.txt
struct TSite {
    test::TTempFolder Folder{"qzv-docroot"};
    std::string Root = Folder.File("www");
    TSite() {
        fs::create_directories(Root + "/sub");
        fs::create_directories(Folder.File("www2"));
        test::WriteTextFile(Root + "/index.html", "<p>index</p>");
        test::WriteTextFile(Root + "/sub/page.txt", "page");
        test::WriteTextFile(Folder.File("secret.txt"), "SECRET");
        test::WriteTextFile(Folder.File("www2/secret.txt"), "SECRET2");
        fs::create_symlink("index.html", Root + "/in");
        fs::create_symlink("../secret.txt", Root + "/out");
        fs::create_directory_symlink("../www2", Root + "/sibling");
    }
};

TEST(HTTPServerDocumentRoot, ServesFilesWithTheirTypeAndTheComponentsCharset) {
    TSite LSite;
    TTestHTTPServer S;
    S.SetDocumentRoot(LSite.Root + "/");
    EXPECT_EQ(S.DocumentRoot(), LSite.Root);
    S.SetCharset("utf-8");
    AnswerFromHandler(S);
    const std::string LUrl = S.Start();

    THTTPReply R = CurlReply({LUrl + "/index.html"});
    EXPECT_EQ(R.Code, 200);
    EXPECT_EQ(R.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(R.Body, "<p>index</p>");
    R = CurlReply({LUrl + "/sub/page.txt"});
    EXPECT_EQ(R.Body, "page");
    // A link that stays inside the root is served.
    R = CurlReply({LUrl + "/in"});
    EXPECT_EQ(R.Body, "<p>index</p>");
    // Not a file: the handler answers.
    EXPECT_EQ(CurlReply({LUrl + "/missing.html"}).Body, "handler GET /missing.html");
    EXPECT_EQ(CurlReply({LUrl + "/sub/"}).Body, "handler GET /sub/");
}

TEST(HTTPServerDocumentRoot, NoWayOutOfTheRootReachesTheDisk) {
    TSite LSite;
    TTestHTTPServer S;
    S.SetDocumentRoot(LSite.Root);
    AnswerFromHandler(S);
    const std::string LUrl = S.Start();
    struct TRow {
        std::vector<std::string> Args;
        int Code;  // 400: the core refuses the target; 404: the handler had it
    };
    const TRow LRows[] = {
        {{"--path-as-is", LUrl + "/../secret.txt"}, 400},
        {{"--path-as-is", LUrl + "/sub/../../secret.txt"}, 400},
        {{LUrl + "/%2e%2e/secret.txt"}, 400},
        {{LUrl + "/%2E%2E%2Fsecret.txt"}, 400},
        {{"--path-as-is", LUrl + "/../www2/secret.txt"}, 400},
        {{LUrl + "/index.html%00.txt"}, 400},
        {{LUrl + "/out"}, 404},
        {{LUrl + "/sibling/secret.txt"}, 404},
        {{LUrl + "/index.html%01"}, 404},
    };
    for (const TRow& L : LRows) {
        THTTPReply R = CurlReply(L.Args);
        EXPECT_EQ(R.Code, L.Code) << L.Args.back();
        EXPECT_EQ(R.Body.find("SECRET"), std::string::npos) << L.Args.back();
    }
    // What stays inside after the dots are removed is served.
    EXPECT_EQ(CurlReply({"--path-as-is", LUrl + "/sub/../index.html"}).Body, "<p>index</p>");
}

// Documents as the HTTP/2 side hands them over: decoded, never normalised
// by the core.
TEST(HTTPServerDocumentRoot, RefusesDecodedDocumentsThatCouldLeaveTheRoot) {
    TSite LSite;
    TTestHTTPServer S;
    S.SetDocumentRoot(LSite.Root + "\\");
    EXPECT_EQ(S.DocumentRoot(), LSite.Root);
    const struct {
        String Document;
        bool Served;
    } LRows[] = {
        {"/index.html", true},
        {"/in", true},
        {"/sub/page.txt", true},
        {"/../secret.txt", false},
        {"/../www2/secret.txt", false},
        {"/sub/../index.html", false},
        {"/sub/..", false},
        {"/sibling/secret.txt", false},
        {"/out", false},
        {String("/index.html\0", 12), false},
        {"/index.html\r", false},
        {"/index.html\x7f", false},
        {"index.html", false},
        {"", false},
        {"/", false},
        {"/sub", false},
    };
    for (const auto& L : LRows) {
        TIdHTTPRequestInfo R;
        R.SetDocument(L.Document);
        TIdHTTPResponseInfo W(S.HTTPServer(), nullptr, &R);
        EXPECT_EQ(S.DoDocumentRoot(&R, &W), L.Served) << L.Document;
        EXPECT_EQ(W.ContentStream() != nullptr, L.Served) << L.Document;
    }
    // An empty root serves nothing.
    S.SetDocumentRoot("");
    TIdHTTPRequestInfo R;
    R.SetDocument("/index.html");
    TIdHTTPResponseInfo W(S.HTTPServer(), nullptr, &R);
    EXPECT_FALSE(S.DoDocumentRoot(&R, &W));
}

//--- Basic credentials -----------------------------------------------------------------------------

TEST(HTTPServerBasic, RefusesWithTheChallengeAndTheCustomLinesButLetsPreflightsPass) {
    TTestHTTPServer S;
    S.Authentication().Enabled = true;
    S.Authentication().Basic.Enabled = true;
    S.Authentication().AuthUsers.Add("ann=secret:1");
    S.Authentication().Basic.CustomHeaders.Add("Access-Control-Allow-Origin: *");
    S.Authentication().Basic.CustomHeaders.Add("X-Realm-Note: sign in");
    // The handler admits one more user.
    S.OnAuthentication = [](TqzvWSConnection*, const String& U, const String& P, bool& A) {
        A = U == "bob" && P == "pw";
    };
    S.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        W->SetContentText("hello " + R->AuthUsername());
    };
    S.OnCommandOther = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        W->SetContentText("other " + R->Command());
    };
    const std::string LUrl = S.Start() + "/page";
    const struct {
        std::vector<std::string> Args;
        int Code;
        std::string Body;
    } LRows[] = {
        {{LUrl}, 401, ""},
        {{"-u", "ann:wrong", LUrl}, 401, ""},
        {{"-u", "Ann:secret:1x", LUrl}, 401, ""},
        {{"-u", "ann:secret:1", LUrl}, 200, "hello ann"},
        {{"-u", "bob:pw", LUrl}, 200, "hello bob"},
        {{"-X", "OPTIONS", LUrl}, 200, "other OPTIONS"},
        {{"-X", "DELETE", LUrl}, 401, ""},
    };
    for (const auto& L : LRows) {
        THTTPReply R = CurlReply(L.Args);
        EXPECT_EQ(R.Code, L.Code) << L.Args.front();
        if (L.Code == 401) {
            EXPECT_EQ(R.Header("WWW-Authenticate"), "Basic realm=\"qzvWebSockets 2023.5.0\"");
            EXPECT_EQ(R.Header("Server"), "qzvWebSockets 2023.5.0");
            EXPECT_EQ(R.Header("Access-Control-Allow-Origin"), "*");
            EXPECT_EQ(R.Header("X-Realm-Note"), "sign in");
            EXPECT_EQ(R.Header("Connection"), "close");
        } else {
            EXPECT_EQ(R.Body, L.Body);
            EXPECT_FALSE(R.HasHeader("WWW-Authenticate"));
        }
    }
}

//--- Token gate -----------------------------------------------------------------------------------

// Accepts the token "good"; the provider guards paths under /private.
class TFakeValidators : public IqzvWSOAuth2Validator,
                        public IqzvWSOAuth2ProviderValidator,
                        public IqzvWSJWTValidator {
public:
    bool DoProcessHTTP(TqzvWSConnection*, TStrings&) override { return false; }
    bool IsOAuth2TokenValid(TqzvWSConnection*, TStrings& aHeaders) override {
        for (int32_t I = 0; I < aHeaders.Count(); ++I)
            if (aHeaders.Strings(I) == "Cookie: token=good") return true;
        return false;
    }
    bool IsOAuth2TokenValid(TqzvWSConnection*, const String& aToken) override { return aToken == "good"; }
    bool IsOAuth2Unauthorized(TqzvWSConnection*) override { return true; }
    String TokenEndpointURL() override { return "/qzv/oauth2/token"; }
    bool IsPrivateEndpoint(const String& aEndpoint) override { return aEndpoint.rfind("/private", 0) == 0; }
    bool IsPrivateRequest(TStrings&) override { return true; }
    bool IsJWTTokenValid(TqzvWSConnection*, TStrings&) override { return false; }
    bool IsJWTTokenValid(TqzvWSConnection*, const String& aToken) override { return aToken == "good"; }
    bool IsJWTUnauthorized(TqzvWSConnection*) override { return true; }
};

enum TGateKind { gkOAuth2, gkProvider, gkJWT };

class HTTPServerGate : public ::testing::TestWithParam<TGateKind> {};

// A plain server (no TLS) that is told to want tokens wants them.
TEST_P(HTTPServerGate, RefusesRequestsWithoutAGoodTokenOnAPlainServer) {
    TFakeValidators LFakes;
    TTestHTTPServer S;
    ASSERT_FALSE(S.SSL());
    S.Authentication().Enabled = true;
    if (GetParam() == gkOAuth2) S.Authentication().OAuth.OAuth2 = &LFakes;
    if (GetParam() == gkProvider) S.Authentication().OAuth.OAuth2Provider = &LFakes;
    if (GetParam() == gkJWT) S.Authentication().JWT.JWT = &LFakes;
    std::atomic<int> LHandled{0};
    S.OnCommandGet = [&LHandled](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        ++LHandled;
        W->SetContentText("in");
    };
    const std::string LUrl = S.Start();
    const bool LProvider = GetParam() == gkProvider;
    const struct {
        std::vector<std::string> Args;
        int Code;
    } LRows[] = {
        {{LUrl + "/private/a"}, 401},
        {{"-H", "Authorization: Bearer bad", LUrl + "/private/a"}, 401},
        {{"-H", "Authorization: Bearer good", LUrl + "/private/a"}, 200},
        {{"-H", "Authorization: bearer good", LUrl + "/private/a"}, 200},
        // Only the provider lets public paths and its cookie through.
        {{LUrl + "/public"}, LProvider ? 200 : 401},
        {{"-H", "Cookie: token=good", LUrl + "/private/a"}, LProvider ? 200 : 401},
    };
    int LExpectedHandled = 0;
    for (const auto& L : LRows) {
        THTTPReply R = CurlReply(L.Args);
        EXPECT_EQ(R.Code, L.Code) << L.Args.front() << " " << L.Args.back();
        if (L.Code == 200) {
            EXPECT_EQ(R.Body, "in");
            ++LExpectedHandled;
        }
    }
    EXPECT_EQ(LHandled.load(), LExpectedHandled);
}

INSTANTIATE_TEST_SUITE_P(Validators, HTTPServerGate, ::testing::Values(gkOAuth2, gkProvider, gkJWT));

TEST(HTTPServerGate, AnUnknownSchemeGoesToItsHandler) {
    TTestHTTPServer S;
    S.OnUnknownAuthentication = [](TqzvWSConnection* C, const String& AType, const String& AData, String& AUser,
                                   String&, bool& AHandled) {
        EXPECT_NE(C, nullptr);
        if (AType == "Token" && AData == "abc") {
            AUser = "token-user";
            AHandled = true;
        }
    };
    S.OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        W->SetContentText("user " + R->AuthUsername());
    };
    const std::string LUrl = S.Start();
    EXPECT_EQ(CurlReply({"-H", "Authorization: Token abc", LUrl}).Body, "user token-user");
    EXPECT_EQ(CurlReply({"-H", "Authorization: Token xyz", LUrl}).Code, 401);
    // Unhandled Basic credentials are decoded by the core.
    EXPECT_EQ(CurlReply({"-u", "carl:pw", LUrl}).Body, "user carl");
}

//--- Forwarding --------------------------------------------------------------------------------------

// What the target saw of each request.
struct TTargetLog {
    std::mutex Lock;
    std::vector<String> Heads;
    std::vector<String> Bodies;
    std::vector<String> Methods;
};

class HTTPServerForward : public ::testing::Test {
protected:
    HTTPServerForward() {
        Target.OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) { Answer(R, W); };
        Target.OnCommandOther = Target.OnCommandGet;
        TargetUrl = Target.Start();
        Front.OnBeforeForwardHTTP = [this](TqzvWSConnection*, TIdHTTPRequestInfo*, TqzvWSServerForwardHTTP& F) {
            F.Enabled = F.Document.rfind("/api/", 0) == 0;
            std::lock_guard<std::mutex> L(Log.Lock);
            F.URL = ForwardTo;
        };
        Front.OnAfterForwardHTTP = [this](TqzvWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W,
                                          Exception* E) {
            std::lock_guard<std::mutex> L(Log.Lock);
            Afters.push_back(std::to_string(W->ResponseNo()) + (E ? " failed" : " ok"));
        };
        AnswerFromHandler(Front);
        SetForwardTo(TargetUrl);
        FrontUrl = Front.Start();
    }

    std::vector<std::string> AftersSeen() {
        std::lock_guard<std::mutex> L(Log.Lock);
        return Afters;
    }

    void SetForwardTo(const std::string& AUrl) {
        std::lock_guard<std::mutex> L(Log.Lock);
        ForwardTo = AUrl;
    }

    void Answer(TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        std::lock_guard<std::mutex> L(Log.Lock);
        Log.Heads.push_back(R->RawHeaders().Text());
        Log.Methods.push_back(R->Command());
        String LBody;
        if (R->PostStream()) {
            R->PostStream()->SetPosition(0);
            LBody = ReadStreamText(*R->PostStream());
        }
        Log.Bodies.push_back(LBody);
        if (R->CommandType() == hcHEAD || R->CommandType() == hcGET) W->SetResponseNo(R->Document() == "/api/new" ? 201 : 200);
        W->SetContentType("text/plain");
        W->SetContentLanguage("de");
        W->SetETag("\"v1\"");
        W->CustomHeaders().Add("X-Target: yes");
        W->SetContentText(R->CommandType() == hcHEAD ? String() : "target " + R->Command() + " " + R->Document());
    }

    static String ReadStreamText(TStream& AStream) {
        String LText(static_cast<size_t>(AStream.Size()), '\0');
        if (!LText.empty()) AStream.ReadBuffer(LText.data(), static_cast<int64_t>(LText.size()));
        return LText;
    }

    // One header line of the head, counted by name.
    static int Count(const String& AHead, const String& AName) {
        int LCount = 0;
        for (size_t LAt = 0; (LAt = AHead.find(AName + ":", LAt)) != String::npos; LAt += AName.size())
            if (LAt == 0 || AHead[LAt - 1] == '\n') ++LCount;
        return LCount;
    }

    TTargetLog Log;
    std::vector<std::string> Afters;
    std::string TargetUrl;
    std::string FrontUrl;
    std::string ForwardTo;
    // Stopped first, while what their handlers touch is still there.
    TTestHTTPServer Target;
    TTestHTTPServer Front;
};

TEST_F(HTTPServerForward, PassesRequestAndAnswerOnWithTheForwardedLines) {
    THTTPReply R = CurlReply({"-H", "X-Client: 1", "-H", "Cache-control: no-cache", FrontUrl + "/api/new?q=1"});
    EXPECT_EQ(R.Code, 201);
    EXPECT_EQ(R.Body, "target GET /api/new");
    EXPECT_EQ(R.Header("X-Target"), "yes");
    // Every left-out name comes through once, as the field it is.
    for (const char* LName : {"Content-Type", "Content-Language", "ETag", "Content-Length", "Date", "Server"})
        EXPECT_EQ(R.HeaderValues(LName).size(), 1u) << LName;
    EXPECT_EQ(R.Header("Content-Language"), "de");
    {
        std::lock_guard<std::mutex> L(Log.Lock);
        ASSERT_EQ(Log.Heads.size(), 1u);
        const String& LHead = Log.Heads[0];
        EXPECT_EQ(Count(LHead, "X-Forwarded-For"), 1) << LHead;
        EXPECT_NE(LHead.find("X-Forwarded-For: 127.0.0.1\r\n"), String::npos) << LHead;
        EXPECT_NE(LHead.find("X-Forwarded-Host: " + FrontUrl.substr(7) + "\r\n"), String::npos) << LHead;
        EXPECT_NE(LHead.find("X-Client: 1\r\n"), String::npos) << LHead;
        for (const char* LName : {"Host", "Cache-control", "User-Agent", "Accept"})
            EXPECT_EQ(Count(LHead, LName), 1) << LName << "\n" << LHead;
        EXPECT_NE(LHead.find("Host: " + TargetUrl.substr(7) + "\r\n"), String::npos) << LHead;
    }
    EXPECT_EQ(AftersSeen(), std::vector<std::string>({"201 ok"}));
}

TEST_F(HTTPServerForward, SendsEachMethodWithItsBody) {
    const struct {
        std::vector<std::string> Args;
        std::string Method;
        std::string Body;
    } LRows[] = {
        {{"-d", "a=1&b=2", FrontUrl + "/api/form"}, "POST", "a=1&b=2"},
        {{"-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary", "put body", FrontUrl + "/api/put"}, "PUT",
         "put body"},
        {{"-X", "DELETE", FrontUrl + "/api/del"}, "DELETE", ""},
        {{"-X", "OPTIONS", FrontUrl + "/api/opt"}, "OPTIONS", ""},
    };
    size_t LIndex = 0;
    for (const auto& L : LRows) {
        THTTPReply R = CurlReply(L.Args);
        EXPECT_EQ(R.Body, "target " + L.Method + " " + L.Args.back().substr(FrontUrl.size())) << L.Method;
        std::lock_guard<std::mutex> G(Log.Lock);
        ASSERT_EQ(Log.Methods.size(), LIndex + 1);
        EXPECT_EQ(Log.Methods[LIndex], L.Method);
        // A form body was read into parameters by the target's core.
        if (L.Method != "POST") {
            EXPECT_EQ(Log.Bodies[LIndex], L.Body);
        }
        ++LIndex;
    }
    // HEAD: the head alone.
    TSubprocessResult LHead = test::RunCurl({"-I", FrontUrl + "/api/head"});
    EXPECT_EQ(LHead.Output.rfind("HTTP/1.1 200", 0), 0u) << LHead.Output;
    // Not for the forwarder: the front's own handler.
    EXPECT_EQ(CurlReply({FrontUrl + "/local"}).Body, "handler GET /local");
}

TEST_F(HTTPServerForward, ATargetThatIsDownGives500) {
    test::TRefusedPort LDown;
    ASSERT_NE(LDown.Port(), 0);
    SetForwardTo("http://127.0.0.1:" + std::to_string(LDown.Port()));
    THTTPReply R = CurlReply({FrontUrl + "/api/x"});
    EXPECT_EQ(R.Code, 500);
    EXPECT_EQ(AftersSeen(), std::vector<std::string>({"500 failed"}));
}

//--- Keep-alive ------------------------------------------------------------------------------------

// Sends each part in turn to the port (a little apart, so that they tend to
// arrive in reads of their own), then reads until the server closes or 10 s
// pass. Prints "closed" or "open", a line feed, then what came.
const char* const KRawClient = R"(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
for i, part in enumerate(sys.argv[2:]):
    if i:
        time.sleep(0.05)
    s.sendall(part.encode("latin-1"))
s.settimeout(10)
data, closed = b"", False
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            closed = True
            break
        data += chunk
except (socket.timeout, ConnectionResetError):
    pass
sys.stdout.write(("closed" if closed else "open") + "\n" + data.decode("latin-1"))
)";

struct TRawExchange {
    bool Closed = false;
    std::vector<THTTPReply> Replies;
};

TRawExchange RawExchange(uint16_t APort, const std::vector<std::string>& AParts) {
    std::vector<std::string> LArgs = {std::to_string(APort)};
    LArgs.insert(LArgs.end(), AParts.begin(), AParts.end());
    TSubprocessResult R = test::RunSubprocess(test::PythonScript(KRawClient, LArgs));
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    TRawExchange L;
    const size_t LEnd = R.Output.find('\n');
    L.Closed = R.Output.compare(0, LEnd, "closed") == 0;
    if (LEnd != std::string::npos) L.Replies = test::ParseHTTPReplies(R.Output.substr(LEnd + 1));
    return L;
}

std::string Get(const std::string& APath, const std::string& AExtra = std::string()) {
    return "GET " + APath + " HTTP/1.1\r\nHost: x\r\n" + AExtra + "\r\n";
}

struct TEngineRow {
    const char* Name;
    TwsIOHandler Type;
};

// Each request is answered with its document; the peer ports the requests
// came from tell how many connections served them.
class HTTPServerKeepAlive : public ::testing::TestWithParam<TEngineRow> {
private:
    // Before the server, which goes first and may still answer until then.
    std::mutex FLock;
    std::set<uint16_t> FPorts;
    int64_t FRequests = 0;

protected:
    void SetUp() override {
        S.IOHandlerOptions().IOHandlerType = GetParam().Type;
        S.IOHandlerOptions().IOCP.IOCPThreads = 2;
        S.SetKeepAlive(true);
        S.OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            {
                std::lock_guard<std::mutex> L(FLock);
                FPorts.insert(C->Binding()->PeerPort());
                ++FRequests;
            }
            W->SetContentText("doc " + R->Document());
        };
    }
    uint16_t Start() {
        Url = S.Start();
        return S.Bindings()->GetItem(0)->Port();
    }
    size_t Connections() {
        std::lock_guard<std::mutex> L(FLock);
        return FPorts.size();
    }
    int64_t Requests() {
        std::lock_guard<std::mutex> L(FLock);
        return FRequests;
    }

    TTestHTTPServer S;
    std::string Url;
};

TEST_P(HTTPServerKeepAlive, CurlReusesTheConnectionForEachURL) {
    Start();
    TSubprocessResult R = test::RunCurl({"-v", Url + "/a", Url + "/b", Url + "/c"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "doc /adoc /bdoc /c");
    size_t LReused = 0;
    for (size_t At = R.Errors.find("Re-using existing connection"); At != std::string::npos;
         At = R.Errors.find("Re-using existing connection", At + 1))
        ++LReused;
    EXPECT_EQ(LReused, 2u) << R.Errors;
    EXPECT_EQ(Connections(), 1u);
}

TEST_P(HTTPServerKeepAlive, ServesPipelinedAndSplitRequestsOnOneConnection) {
    const uint16_t LPort = Start();
    // Two requests in one packet with the start of a third, its rest, then
    // a last one that asks to close.
    const std::string LThird = Get("/3");
    TRawExchange X = RawExchange(LPort, {Get("/1") + Get("/2") + LThird.substr(0, 20), LThird.substr(20),
                                         Get("/4", "Connection: close\r\n")});
    EXPECT_TRUE(X.Closed);
    ASSERT_EQ(X.Replies.size(), 4u);
    for (size_t I = 0; I < X.Replies.size(); ++I) {
        EXPECT_EQ(X.Replies[I].Code, 200);
        EXPECT_EQ(X.Replies[I].Body, "doc /" + std::to_string(I + 1));
        EXPECT_EQ(X.Replies[I].Header("Connection"), I < 3 ? "keep-alive" : "close");
    }
    EXPECT_EQ(Connections(), 1u);
}

// Wherever the server closes, the answer has said so first.
TEST_P(HTTPServerKeepAlive, ClosesOnlyAfterSayingSo) {
    const struct {
        const char* Name;
        bool KeepAlive;
        std::string Request;
    } KRows[] = {
        {"keep-alive off", false, Get("/x")},
        {"client asks to close", true, Get("/x", "Connection: keep-alive, close\r\n")},
        {"HTTP/1.0", true, "GET /x HTTP/1.0\r\n\r\n"},
    };
    for (const auto& Row : KRows) {
        SCOPED_TRACE(Row.Name);
        // Set while the server is stopped, as the application would.
        S.SetActive(false);
        S.SetKeepAlive(Row.KeepAlive);
        const uint16_t LPort = Start();
        // What follows the closing request is never answered.
        TRawExchange X = RawExchange(LPort, {Row.Request + Get("/after")});
        EXPECT_TRUE(X.Closed);
        ASSERT_EQ(X.Replies.size(), 1u);
        EXPECT_EQ(X.Replies[0].Body, "doc /x");
        EXPECT_EQ(X.Replies[0].Header("Connection"), "close");
    }
    // HTTP/1.0 that asks for keep-alive keeps it.
    S.SetActive(false);
    S.SetKeepAlive(true);
    TRawExchange X = RawExchange(Start(), {"GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                                         "GET /2 HTTP/1.0\r\n\r\n"});
    EXPECT_TRUE(X.Closed);
    ASSERT_EQ(X.Replies.size(), 2u);
    EXPECT_EQ(X.Replies[0].Header("Connection"), "keep-alive");
    EXPECT_EQ(X.Replies[1].Body, "doc /2");
}

TEST_P(HTTPServerKeepAlive, AnIdleConnectionIsClosedAfterTheRequestReadTimeout) {
    S.HTTPServer()->SetRequestReadTimeout(300);
    const uint16_t LPort = Start();
    TRawExchange X = RawExchange(LPort, {Get("/x")});
    EXPECT_TRUE(X.Closed);
    ASSERT_EQ(X.Replies.size(), 1u);
    EXPECT_EQ(X.Replies[0].Header("Connection"), "keep-alive");
}

TEST_P(HTTPServerKeepAlive, WrkMeetsNoSocketErrors) {
    if (!test::ProgramExists("wrk")) GTEST_SKIP() << "wrk is not installed";
    Start();
    TSubprocessResult R = test::RunSubprocess({"wrk", "-t2", "-c4", "-d1s", Url + "/w"});
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output.find("Socket errors"), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("Non-2xx"), std::string::npos) << R.Output;
    // A few connections (wrk's own, and its check of the server) served
    // every request.
    EXPECT_LE(Connections(), 8u);
    EXPECT_GT(Requests(), 100);
}

INSTANTIATE_TEST_SUITE_P(Engines, HTTPServerKeepAlive,
                         ::testing::Values(TEngineRow{"ThreadPerConnection", iohDefault},
                                           TEngineRow{"CompletionPort", iohIOCP}),
                         [](const ::testing::TestParamInfo<TEngineRow>& I) { return std::string(I.param.Name); });

//--- Uploads ---------------------------------------------------------------------------------------

struct TUploadRow {
    const char* Name;
    bool RemoveBoundaries;
    int64_t MinSize;
    bool FilesSaved;  // the file parts land in SaveDirectory
    bool RawKept;     // one temporary file with the raw body stays
};

class HTTPServerUpload : public ::testing::TestWithParam<TUploadRow> {};

TEST_P(HTTPServerUpload, SplitsMultipartBodiesAsTheOptionsSay) {
    const TUploadRow& P = GetParam();
    test::TTempFolder LIn("qzv-upload-in");
    test::TTempFolder LSave("qzv-upload-save");
    // Large enough to pass through the core in many reads.
    std::string LBig(3 * 1024 * 1024 + 17, 'x');
    for (size_t I = 0; I < LBig.size(); I += 1000) LBig[I] = static_cast<char>('a' + (I / 1000) % 26);
    test::WriteTextFile(LIn.File("big.bin"), LBig);
    test::WriteTextFile(LIn.File("note.txt"), "a note\r\n--not a boundary\r\n");

    TTestHTTPServer S;
    S.HTTPUploadFiles().StreamType = pstFileStream;
    S.HTTPUploadFiles().RemoveBoundaries = P.RemoveBoundaries;
    S.HTTPUploadFiles().MinSize = P.MinSize;
    S.HTTPUploadFiles().SaveDirectory = LSave.Path().string() + "/";
    std::mutex LLock;
    std::vector<std::string> LEvents;
    S.OnHTTPUploadReadInput = [&](TObject*, const String& N, const String& V) {
        std::lock_guard<std::mutex> L(LLock);
        LEvents.push_back("input " + N + "=" + V);
    };
    S.OnHTTPUploadAfterSaveFile = [&](TObject*, const String& N, const String&) {
        std::lock_guard<std::mutex> L(LLock);
        LEvents.push_back("saved " + N);
    };
    std::atomic<bool> LInMemory{false};
    S.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        LInMemory = dynamic_cast<TMemoryStream*>(R->PostStream()) != nullptr;
        W->SetContentText("uploaded");
    };
    const std::string LUrl = S.Start();
    THTTPReply R = CurlReply({"-F", "title=holiday", "-F", "big=@" + LIn.File("big.bin"), "-F",
                              "note=@" + LIn.File("note.txt"), LUrl + "/upload"});
    EXPECT_EQ(R.Body, "uploaded");
    EXPECT_EQ(LInMemory.load(), P.MinSize > 0 && !P.RawKept && !P.FilesSaved);

    auto LTemporaryFiles = [&] {
        std::vector<std::string> L;
        for (const auto& E : fs::directory_iterator(LSave.Path()))
            if (E.path().extension() == ".qzv_ps") L.push_back(E.path().string());
        return L;
    };
    // The body is split once the answer is out: the temporary file goes
    // when the split is done.
    if (P.FilesSaved) {
        EXPECT_TRUE(test::WaitUntil([&] { return LTemporaryFiles().empty(); }, 20000));
    }
    const std::vector<std::string> LTemporary = LTemporaryFiles();
    EXPECT_EQ(LTemporary.size(), P.RawKept ? 1u : 0u);
    if (P.RawKept && LTemporary.size() == 1) {
        const std::string LRaw = test::ReadTextFile(LTemporary[0]);
        EXPECT_NE(LRaw.find(LBig), std::string::npos);
        EXPECT_NE(LRaw.find("name=\"title\""), std::string::npos);
    }
    EXPECT_EQ(fs::exists(LSave.File("big.bin")), P.FilesSaved);
    if (P.FilesSaved) {
        EXPECT_EQ(test::ReadTextFile(LSave.File("big.bin")), LBig);
        EXPECT_EQ(test::ReadTextFile(LSave.File("note.txt")), "a note\r\n--not a boundary\r\n");
        std::lock_guard<std::mutex> L(LLock);
        EXPECT_EQ(LEvents, std::vector<std::string>({"input title=holiday", "saved big.bin", "saved note.txt"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Options, HTTPServerUpload,
    ::testing::Values(TUploadRow{"Split", true, 0, true, false}, TUploadRow{"SplitAboveMinSize", true, 1024, true, false},
                      TUploadRow{"RawKept", false, 0, false, true},
                      TUploadRow{"BelowMinSizeInMemory", true, 20 * 1024 * 1024, false, false}),
    [](const ::testing::TestParamInfo<TUploadRow>& I) { return std::string(I.param.Name); });

// Sends the head of a multipart upload and part of its body, waits until
// the server has made the temporary file (unless "nowait"), then closes
// ("close") or prints the status line of the answer.
const char* const KPartialUpload = R"(
import glob, os, socket, sys, time
port, folder, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
body = b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n" + b"x" * 5000
s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
          b"Content-Length: 100000\r\n\r\n" + body)
if mode != "nowait":
    for _ in range(1000):
        if glob.glob(os.path.join(folder, "*.qzv_ps")):
            break
        time.sleep(0.01)
    else:
        sys.exit("no temporary file")
if mode == "close":
    s.close()
    sys.exit(0)
s.settimeout(10)
print(s.recv(4096).split(b"\r\n")[0].decode())
)";

// An upload the core drops part-way leaves no temporary file, and no part
// of it is saved as if it had come whole.
TEST(HTTPServerUploadFiles, AnUploadDroppedPartWayLeavesNoTemporaryFile) {
    const struct {
        const char* Name;
        bool RemoveBoundaries;
        const char* Mode;
        const char* Status;  // the answer's version and code, when one comes
    } KRows[] = {
        {"peer gone, raw body kept", false, "close", ""},
        {"peer gone, split", true, "close", ""},
        {"size limit", false, "nowait", "HTTP/1.1 413"},
        {"time-out", false, "wait", "HTTP/1.1 408"},
    };
    for (const auto& Row : KRows) {
        SCOPED_TRACE(Row.Name);
        test::TTempFolder LSave("qzv-upload-dropped");
        TTestHTTPServer S;
        S.HTTPUploadFiles().StreamType = pstFileStream;
        S.HTTPUploadFiles().RemoveBoundaries = Row.RemoveBoundaries;
        S.HTTPUploadFiles().SaveDirectory = LSave.Path().string() + "/";
        std::atomic<int> LHandled{0};
        S.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) { ++LHandled; };
        S.HTTPServer()->SetMaxPostStreamSize(std::string(Row.Mode) == "nowait" ? 1000 : 0);
        if (std::string(Row.Mode) == "wait") S.HTTPServer()->SetRequestReadTimeout(300);
        S.Start();
        TSubprocessResult R = test::RunSubprocess(test::PythonScript(
            KPartialUpload,
            {std::to_string(S.Bindings()->GetItem(0)->Port()), LSave.Path().string(), Row.Mode}));
        ASSERT_EQ(R.ExitCode, 0) << R.Errors;
        std::string LStatus = R.Output;
        while (!LStatus.empty() && (LStatus.back() == '\n' || LStatus.back() == '\r')) LStatus.pop_back();
        EXPECT_EQ(LStatus.substr(0, 12), Row.Status);
        EXPECT_EQ(S.FileStreams.load(), 1);
        EXPECT_TRUE(test::WaitUntil([&] { return fs::is_empty(LSave.Path()); }, 10000));
        EXPECT_EQ(LHandled.load(), 0);
    }
}

// The temporary file is made only under a free name: files and links that
// hold the next names are left alone.
TEST(HTTPServerUploadFiles, ATakenNameIsNeverOpenedAgain) {
    test::TTempFolder LSave("qzv-upload-clash");
    test::TTempFolder LElsewhere("qzv-upload-target");
    TTestHTTPServer S;
    S.HTTPUploadFiles().StreamType = pstFileStream;
    S.HTTPUploadFiles().SaveDirectory = LSave.Path().string() + "/";
    // The names of the next few hundred milliseconds are taken, every
    // other one by a link pointing out of the folder.
    const TDateTime LNow = Now();
    std::vector<std::string> LTaken;
    for (int I = 0; I < 300; ++I) {
        const std::string LName = S.HTTPUploadFiles().SaveDirectory +
                                  FormatDateTime("yyyymmddhhnnsszzz", LNow + I / 86400000.0) + ".qzv_ps";
        if (I % 2 == 0) {
            test::WriteTextFile(LName, "keep");
        } else {
            fs::create_symlink(LElsewhere.File("stolen" + std::to_string(I)), LName);
        }
        LTaken.push_back(LName);
    }
    TIdHeaderList LHeaders(QuoteHTTP);
    LHeaders.AddValue("Content-Type", "multipart/form-data; boundary=x");
    TStream* LStream = nullptr;
    S.DoCreatePostStream(nullptr, &LHeaders, LStream);
    ASSERT_NE(LStream, nullptr);
    TOwned<TStream> LOwned(LStream);
    auto* LFile = dynamic_cast<TqzvFileStream*>(LStream);
    ASSERT_NE(LFile, nullptr);
    EXPECT_EQ(std::find(LTaken.begin(), LTaken.end(), LFile->FileName()), LTaken.end());
    LStream->WriteBuffer("body", 4);
    for (size_t I = 0; I < LTaken.size(); I += 2) EXPECT_EQ(test::ReadTextFile(LTaken[I]), "keep");
    EXPECT_TRUE(fs::is_empty(LElsewhere.Path()));
}

}  // namespace
}  // namespace qzv
