// The WebSocket/HTTP server's plain HTTP with curl as the client: files of
// the document root and the ways out of it, Basic credentials, the token
// gate with fake validators, forwarding to a second loopback server, and
// multipart uploads split into files.
#include "websocket/server/qzvWebSocket_Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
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
    using TqzvWSHTTPServer::DoCreatePostStream;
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
