// The HTTP server's request loop over an in-memory connection: how requests
// are read (line, headers, target, body, parameters, credentials) and how
// responses are completed and written, without sockets in between.
#include "security_http/http/qzvIdCustomHTTPServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "foundation/core/qzvIdException.h"
#include "platform/rtl/Streams.h"
#include "security_http/http/qzvIdHTTPServer.h"
#include "support/HTTPReplies.h"
#include "support/MemoryIOHandler.h"

namespace qzv {
namespace {

using test::THTTPReply;

// Ends its input where the test's input ends: a read that would wait for
// more finds the peer's close instead.
class TLazyEndIOHandler : public test::TMemoryIOHandler {
public:
    using TMemoryIOHandler::TMemoryIOHandler;
    // Input already fed is taken at once, and a wait with a limit is passed on unchanged. Only a
    // negative AMSec, a wait without end, turns into FeedClose. Returning true then sends the
    // caller on to read and meet the close, where a single-threaded test would otherwise wait for
    // ever.
    bool Readable(int32_t AMSec) override {
        if (TMemoryIOHandler::Readable(0)) return true;
        if (AMSec >= 0) return TMemoryIOHandler::Readable(AMSec);
        FeedClose();
        return true;
    }
};

// The using-declarations make these two members public, so a test can run the request loop on a
// context of its own without a listening socket.
class TExposedServer : public TIdHTTPServer {
public:
    using TIdCustomHTTPServer::HandleHTTPCommand;
    using TIdCustomHTTPServer::TriggerQuerySSLPort;
};

// What the handler saw of one request.
struct TSeen {
    // Everything is held by value, so a test can check it after the loop has ended, when the
    // request object need no longer exist.
    String Command, Document, URI, Version, QueryParams, FormParams, UnparsedParams, Host, AuthType,
        AuthUsername, AuthPassword, PostBody;
    int32_t VersionMajor = 0, VersionMinor = 0;
    THTTPCommandType CommandType = hcUnknown;
    // Tells a request without credentials from one whose name and password are merely empty.
    bool AuthExists = false;
    std::vector<String> Params;
    std::vector<String> Cookies;
};

// Reads the whole stream whatever its position was, and leaves the position at the end. An empty
// stream is not read at all, only rewound.
String StreamText(TStream* AStream) {
    String LText(static_cast<size_t>(AStream->Size()), '\0');
    AStream->SetPosition(0);
    if (!LText.empty()) AStream->ReadBuffer(LText.data(), static_cast<int64_t>(LText.size()));
    return LText;
}

TSeen Snapshot(TIdHTTPRequestInfo* R) {
    TSeen S;
    S.Command = R->Command();
    S.Document = R->Document();
    S.URI = R->URI();
    S.Version = R->Version();
    S.VersionMajor = R->VersionMajor();
    S.VersionMinor = R->VersionMinor();
    S.QueryParams = R->QueryParams();
    S.FormParams = R->FormParams();
    S.UnparsedParams = R->UnparsedParams();
    S.Host = R->Host();
    S.CommandType = R->CommandType();
    S.AuthExists = R->AuthExists();
    S.AuthType = R->AuthType();
    S.AuthUsername = R->AuthUsername();
    S.AuthPassword = R->AuthPassword();
    for (int32_t I = 0; I < R->Params()->Count(); ++I) S.Params.push_back(R->Params()->Strings(I));
    for (int32_t I = 0; I < R->Cookies()->Count(); ++I)
        S.Cookies.push_back(R->Cookies()->GetCookie(I)->ClientCookie());
    // A request without a post stream leaves PostBody empty, so PostBody alone can't tell "no
    // stream" from "empty body". A decoded form is the first kind.
    if (R->PostStream()) S.PostBody = StreamText(R->PostStream());
    return S;
}

// One connection's worth of requests through the server's loop.
class TServerRig {
public:
    // The handler has to be attached and opened before anything is served. IO stays a plain
    // pointer beside it, through which Serve feeds input and the tests inspect what was written.
    TServerRig() {
        auto* LConnection = new TIdTCPConnection();
        IO = new TLazyEndIOHandler(LConnection);
        LConnection->SetIOHandler(IO);
        IO->Open();
        Context.reset(new TIdContext(LConnection, nullptr, nullptr));
        // The input ends where the test's input ends, found by a wait
        // without a limit: the head's time-out would only delay that.
        Server->SetRequestReadTimeout(0);
        // The lambda holds this, so a rig has to stay at its address while the server can still
        // call it. The snapshot is taken before Handler runs, so a request is recorded even when
        // its handler throws.
        Server->OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            Seen.push_back(Snapshot(R));
            if (Handler) Handler(C, R, W);
        };
        // Both events share one recorder, so Seen lists the requests in the order they came,
        // whatever their method. A test that replaces an event loses that record and keeps its
        // own.
        Server->OnCommandOther = Server->OnCommandGet;
    }

    // Serves AInput until it ends: the replies that went out. Thrown keeps
    // what left the loop (nothing when the input simply ended).
    std::vector<THTTPReply> Serve(const String& AInput, const std::vector<bool>& AHeadRequests = {}) {
        // The whole input is there before the loop starts, so several requests in AInput arrive
        // pipelined. AHeadRequests tells the reply parser which replies answer a HEAD and so carry
        // a Content-Length with no body behind it.
        IO->Feed(AInput);
        try {
            Server->HandleHTTPCommand(Context.get());
        } catch (const EIdConnClosedGracefully&) {
        } catch (const Exception& E) {
            // Class name and message are joined so that a test can search Thrown for either. A
            // graceful close is the normal end of the input and leaves Thrown empty.
            Thrown = E.ClassName() + ": " + E.Message();
        }
        return test::ParseHTTPReplies(IO->WrittenText(), AHeadRequests);
    }
    // EXPECT is used because ASSERT can't leave a function that returns a value. With no reply at
    // all, a default THTTPReply comes back, so the caller's checks fail instead of indexing an
    // empty vector.
    THTTPReply ServeOne(const String& AInput) {
        auto LReplies = Serve(AInput);
        EXPECT_EQ(LReplies.size(), 1u) << IO->WrittenText();
        return LReplies.empty() ? THTTPReply() : LReplies[0];
    }

    // Members are destroyed in reverse order, so with Server declared first the context goes while
    // its server still exists.
    TOwned<TExposedServer> Server{new TExposedServer()};
    TLazyEndIOHandler* IO;
    TOwned<TIdContext> Context;
    std::vector<TSeen> Seen;
    // May stay empty: the request is then only recorded, and the server answers with its default
    // page.
    TIdHTTPCommandEvent Handler;
    String Thrown;
};

// Each test gets a fresh object and with it a fresh server and connection. Tests whose cases end
// the connection build a TServerRig per case instead.
class HTTPServerCore : public ::testing::Test, public TServerRig {};

// AExtra holds complete header lines, each with its own CRLF, because the CRLF added after it is
// the blank line that ends the head. The Host line is needed, as a 1.1 request without one is
// refused.
String Get(const String& ATarget, const String& AExtra = String()) {
    return "GET " + ATarget + " HTTP/1.1\r\nHost: h\r\n" + AExtra + "\r\n";
}

// The length is taken from ABody in bytes, so it always matches what follows: "0123456789A"
// announces 11. Tests that need a wrong or absent length write the request out by hand.
String Post(const String& ATarget, const String& ABody, const String& AType = "application/x-www-form-urlencoded") {
    return "POST " + ATarget + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + AType +
           "\r\nContent-Length: " + IntToStr(static_cast<int64_t>(ABody.size())) + "\r\n\r\n" + ABody;
}

//--- The request line and the target -----------------------------------------------------------

TEST_F(HTTPServerCore, SplitsTheTargetAndDecodesItsParameters) {
    THTTPReply R = ServeOne(Get("/a%20b/c.txt?x=1&y=%C3%A4"));
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Command, "GET");
    EXPECT_EQ(Seen[0].CommandType, hcGET);
    // The path is percent-decoded for Document, while URI keeps it as sent, and neither includes
    // the query.
    EXPECT_EQ(Seen[0].Document, "/a b/c.txt");
    EXPECT_EQ(Seen[0].URI, "/a%20b/c.txt");
    // The query stays encoded here and in UnparsedParams. Only Params is decoded, where %C3%A4
    // becomes the two UTF-8 bytes of one character.
    EXPECT_EQ(Seen[0].QueryParams, "x=1&y=%C3%A4");
    EXPECT_EQ(Seen[0].UnparsedParams, "x=1&y=%C3%A4");
    EXPECT_EQ(Seen[0].Params, (std::vector<String>{"x=1", "y=\xC3\xA4"}));
    EXPECT_EQ(Seen[0].Version, "HTTP/1.1");
    EXPECT_EQ(Seen[0].VersionMajor, 1);
    EXPECT_EQ(Seen[0].VersionMinor, 1);
    EXPECT_EQ(R.StatusLine, "HTTP/1.1 200 OK");
}

TEST_F(HTTPServerCore, MatchesMethodWordsToCommandTypes) {
    // Case doesn't matter, as "head" and "post" show. PATCH has no type of its own and falls to
    // hcUnknown like any strange word, so a handler has to look at Command to tell such methods
    // apart.
    const std::pair<const char*, THTTPCommandType> KCases[] = {
        {"head", hcHEAD}, {"GET", hcGET},     {"post", hcPOST},       {"DELETE", hcDELETE},
        {"PUT", hcPUT},   {"TRACE", hcTRACE}, {"OPTIONS", hcOPTION}, {"PATCH", hcUnknown},
        {"UNKNOWN", hcUnknown},
    };
    for (const auto& [LWord, LType] : KCases) EXPECT_EQ(DecodeHTTPCommand(LWord), LType) << LWord;
}

TEST_F(HTTPServerCore, SendsOtherMethodsToTheOtherEvent) {
    std::vector<String> LEvents;
    // Replacing both events removes the rig's recorder, so LEvents is the only record here and
    // Seen stays empty.
    Server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo*) {
        LEvents.push_back("get " + R->Command());
    };
    Server->OnCommandOther = [&](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo*) {
        LEvents.push_back("other " + R->Command());
    };
    Server->SetKeepAlive(true);
    // HEAD goes to the same event as GET. The list {true} marks the first reply as a HEAD reply,
    // so the parser doesn't take the start of the next reply for its body.
    Serve("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" + Get("/") + "DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n" +
              "BREW /pot HTTP/1.1\r\nHost: h\r\n\r\n",
          {true});
    EXPECT_EQ(LEvents, (std::vector<String>{"get HEAD", "get GET", "other DELETE", "other BREW"}));
}

TEST_F(HTTPServerCore, TakesAMethodOverrideOnlyForPost) {
    Server->SetKeepAlive(true);
    // The second request names two methods: "patch" wins although its header comes later on the
    // wire, so the header's name decides and not its place. Override values are upper-cased. The
    // zero lengths matter, since a POST without one and with more input waiting is answered with
    // 411.
    Serve("POST / HTTP/1.1\r\nHost: h\r\nX-HTTP-Method: delete\r\nContent-Length: 0\r\n\r\n"
          "POST / HTTP/1.1\r\nHost: h\r\nX-METHOD-OVERRIDE: put\r\nX-HTTP-Method-Override: patch\r\n"
          "Content-Length: 0\r\n\r\n"
          "GET / HTTP/1.1\r\nHost: h\r\nX-HTTP-Method: DELETE\r\n\r\n");
    ASSERT_EQ(Seen.size(), 3u);
    EXPECT_EQ(Seen[0].Command, "DELETE");
    EXPECT_EQ(Seen[0].CommandType, hcDELETE);
    EXPECT_EQ(Seen[1].Command, "PATCH") << "the standard header comes first";
    EXPECT_EQ(Seen[2].Command, "GET");
}

TEST_F(HTTPServerCore, EndsTheConnectionWithoutAReplyForALineWithoutASpace) {
    auto LReplies = Serve("NONSENSE\r\n\r\n");
    EXPECT_TRUE(LReplies.empty());
    EXPECT_TRUE(Seen.empty());
    // This failure leaves the loop as an exception and not as an error reply, so Serve has caught
    // it in Thrown. The connection is closed all the same.
    EXPECT_NE(Thrown.find(RSHTTPErrorParsingCommand), String::npos) << Thrown;
    EXPECT_FALSE(IO->Opened());
}

TEST_F(HTTPServerCore, ReadsVersionNumbersAndMarksOthersAsNone) {
    Server->SetKeepAlive(true);
    // The first request has to ask for keep-alive, because 1.0 closes by default and the second
    // would never be read. The second has no Host and still reaches the handler: a version of -1
    // doesn't count as 1.1, which is what makes Host compulsory.
    Serve("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/x.y\r\n\r\n");
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].VersionMajor, 1);
    EXPECT_EQ(Seen[0].VersionMinor, 0);
    EXPECT_EQ(Seen[1].VersionMajor, -1);
    EXPECT_EQ(Seen[1].VersionMinor, -1);
}

TEST_F(HTTPServerCore, TakesTheHostOfAnAbsoluteTargetWhenTheHeaderIsEmpty) {
    Server->SetKeepAlive(true);
    // The first Host header is present but empty, so the request is accepted and the target
    // supplies the name, without its port 8080. In the second the header has a value and wins over
    // other.test. The lone "*" passes through as a document of its own.
    Serve("GET http://example.test:8080/a/../b?q=1 HTTP/1.1\r\nHost:\r\n\r\n"
          "GET http://other.test/c HTTP/1.1\r\nHost: h\r\n\r\n"
          "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(Seen.size(), 3u);
    EXPECT_EQ(Seen[0].Document, "/b");
    EXPECT_EQ(Seen[0].Host, "example.test");
    EXPECT_EQ(Seen[0].QueryParams, "q=1");
    EXPECT_EQ(Seen[1].Document, "/c");
    EXPECT_EQ(Seen[1].Host, "h");
    EXPECT_EQ(Seen[2].Document, "*");
}

//--- Documents: dot segments, NUL and backslashes --------------------------------------------------

TEST_F(HTTPServerCore, RemovesDotSegmentsFromTheDecodedDocument) {
    // Decoding comes first and dot removal second, so "/a%2f..%2fb" becomes "/a/../b" and then
    // "/b". In "/a//../b" the ".." removes the empty segment between the slashes, which leaves
    // "/a/b". Only whole "." and ".." segments count, so "/a/..." and "/a..b/c" stay.
    const std::pair<const char*, const char*> KCases[] = {
        {"/a/../b", "/b"},          {"/a/./b", "/a/b"},     {"/a/b/..", "/a/"},   {"/a/.", "/a/"},
        {"/a/%2e%2e/b", "/b"},      {"/a/%2E./b", "/b"},    {"/a%2f..%2fb", "/b"}, {"/a//../b", "/a/b"},
        {"/a..b/c", "/a..b/c"},     {"/.hidden", "/.hidden"}, {"/a/...", "/a/..."}, {"/a/..", "/"},
    };
    Server->SetKeepAlive(true);
    String LInput;
    for (const auto& [LTarget, LExpected] : KCases) LInput += Get(LTarget);
    auto LReplies = Serve(LInput);
    // The sizes have to match before the loop below, which uses the same index for Seen and
    // KCases.
    ASSERT_EQ(Seen.size(), std::size(KCases));
    for (size_t I = 0; I < std::size(KCases); ++I) EXPECT_EQ(Seen[I].Document, KCases[I].second) << KCases[I].first;
    EXPECT_EQ(LReplies.size(), std::size(KCases));
}

TEST_F(HTTPServerCore, RefusesDocumentsAboveTheRootOrWithANul) {
    // In "/a/../../b" the first ".." uses up "a" and the second has nothing left to remove, so the
    // target climbs above the root. The encoded forms are judged after decoding, and an absolute
    // URL gets the same check on its path.
    const char* KTargets[] = {"/..", "/../etc/passwd", "/a/../../b", "/%2e%2e/x", "/a%2f..%2f..%2fx",
                              "/a%00.txt", "http://h/../x"};
    for (const char* LTarget : KTargets) {
        TServerRig LFresh;
        LFresh.Server->SetKeepAlive(true);
        // Keep-alive is on and a valid request follows, so a single reply proves that the refusal
        // itself closed the connection.
        auto LReplies = LFresh.Serve(Get(LTarget) + Get("/next"));
        ASSERT_EQ(LReplies.size(), 1u) << LTarget << ": the connection closes after the answer";
        EXPECT_EQ(LReplies[0].StatusLine, "HTTP/1.1 400 Bad Request") << LTarget;
        EXPECT_EQ(LReplies[0].Header("Connection"), "close");
        EXPECT_EQ(LReplies[0].Body, "<HTML><BODY><B>400 Bad Request</B></BODY></HTML>");
        EXPECT_TRUE(LFresh.Seen.empty()) << LTarget << ": no command event";
    }
}

TEST_F(HTTPServerCore, KeepsBackslashesAsOrdinaryCharacters) {
    Server->SetKeepAlive(true);
    // A backslash, raw or as %5C, doesn't separate segments. "/a\..\b" is therefore one segment
    // that merely contains two dots, and nothing is removed from it.
    Serve(Get("/a\\..\\b") + Get("/a%5C..%5Cb") + Get("http://h/x\\y"));
    ASSERT_EQ(Seen.size(), 3u);
    EXPECT_EQ(Seen[0].Document, "/a\\..\\b");
    EXPECT_EQ(Seen[1].Document, "/a\\..\\b");
    EXPECT_EQ(Seen[2].Document, "/x\\y");
}

TEST(HTTPServerDotSegments, FollowsTheRfcAndTellsAClimbAboveTheStart) {
    struct TCase {
        const char* In;
        const char* Out;
        bool Above;
    };
    // A path comes out even when the climb is reported: in "/a/b/../../.." two ".." remove b and
    // a, the third sets Above, and the result is "/". Paths without a leading slash keep that
    // form, so "mid/content=5/../6" gives "mid/6".
    const TCase KCases[] = {
        {"/a/b/c/./../../g", "/a/g", false}, {"mid/content=5/../6", "mid/6", false},
        {"/", "/", false},                    {"", "", false},
        {"/../a", "/a", true},                {"../a", "a", true},
        {"/a/b/../../..", "/", true},         {"./a", "a", false},
    };
    for (const TCase& C : KCases) {
        // Reset for each case, so a flag raised by one path can't be taken for the result of the
        // next.
        bool LAbove = false;
        EXPECT_EQ(RemoveDotSegments(C.In, LAbove), C.Out) << C.In;
        EXPECT_EQ(LAbove, C.Above) << C.In;
    }
}

//--- Headers, keep-alive and refusals ---------------------------------------------------------------

TEST_F(HTTPServerCore, AnswersAnHttp11RequestWithoutHostWith400AndClosing) {
    Server->SetKeepAlive(true);
    auto LReplies = Serve("GET /a%20b/c.txt?x=1&y=%C3%A4 HTTP/1.1\r\n\r\n" + Get("/next"));
    ASSERT_EQ(LReplies.size(), 1u);
    EXPECT_EQ(LReplies[0].StatusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(LReplies[0].Header("Connection"), "close");
    // The default page has 33 characters of markup around its status text, and "400 Bad Request"
    // adds 15, which makes 48.
    EXPECT_EQ(LReplies[0].Header("Content-Length"), "48");
    EXPECT_TRUE(Seen.empty());
}

TEST_F(HTTPServerCore, ServesOneRequestAndClosesWithoutKeepAlive) {
    // KeepAlive is off by default, so the second request is never read although it is already
    // waiting.
    auto LReplies = Serve(Get("/1") + Get("/2"));
    ASSERT_EQ(LReplies.size(), 1u);
    EXPECT_EQ(LReplies[0].Header("Connection"), "close");
    EXPECT_EQ(Seen.size(), 1u);
    EXPECT_FALSE(IO->Opened());
}

TEST_F(HTTPServerCore, KeepsAliveAsTheVersionAndConnectionHeaderSay) {
    struct TCase {
        const char* Head;
        const char* Connection;
        bool Kept;
    };
    // Version 1.1 keeps the connection unless told "close", and 1.0 closes it unless told
    // "keep-alive". Both words match in any case, while the reply states the decision in lower
    // case. All of this needs KeepAlive on at the server.
    const TCase KCases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "keep-alive", true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", "close", false},
        {"GET / HTTP/1.0\r\n\r\n", "close", false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive", true},
    };
    for (const TCase& C : KCases) {
        TServerRig LFresh;
        LFresh.Server->SetKeepAlive(true);
        auto LReplies = LFresh.Serve(String(C.Head) + Get("/next"));
        ASSERT_FALSE(LReplies.empty()) << C.Head;
        EXPECT_EQ(LReplies[0].Header("Connection"), C.Connection) << C.Head;
        EXPECT_EQ(LReplies.size(), C.Kept ? 2u : 1u) << C.Head;
    }
}

TEST_F(HTTPServerCore, ReadsEveryHeaderLineAndRefusesMoreThanTheLimit) {
    Server->SetMaximumHeaderLineCount(3);
    // X-B is the last header line sent, so returning its value shows that a head exactly at the
    // limit is read to its end.
    Handler = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        W->SetContentText(R->RawHeaders().Values("X-B"));
    };
    // Get adds a Host line that counts too: Host, X-A and X-B make three, which the limit still
    // allows.
    EXPECT_EQ(ServeOne(Get("/", "X-A: 1\r\nX-B: two\r\n")).Body, "two");

    TServerRig LFresh;
    LFresh.Server->SetMaximumHeaderLineCount(3);
    // Host and four extra lines make five, above the limit of three. The refusal comes before any
    // command event.
    auto LReplies = LFresh.Serve(Get("/", "X-A: 1\r\nX-B: 2\r\nX-C: 3\r\nX-D: 4\r\n"));
    ASSERT_EQ(LReplies.size(), 1u);
    EXPECT_EQ(LReplies[0].StatusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(LReplies[0].Header("Connection"), "close");
    EXPECT_TRUE(LFresh.Seen.empty());
}

TEST_F(HTTPServerCore, LetsTheApplicationBlockARequestByItsHeaders) {
    // The event decides from the target and the headers alone, before the command event. Clearing
    // VContinue blocks the request.
    Server->OnHeadersAvailable = [](TIdContext*, const String& AUri, TIdHeaderList* AHeaders, bool& VContinue) {
        VContinue = AUri != "/private" || AHeaders->Values("X-Key") == "k";
    };
    // Status, text and content are passed by reference and start from the 403 defaults, so the
    // event changes only what it wants different.
    Server->OnHeadersBlocked = [](TIdContext*, TIdHeaderList*, int32_t& VNo, String& VText, String& VContent) {
        EXPECT_EQ(VNo, 403);
        VNo = 451;
        VText = "Unavailable For Legal Reasons";
        VContent = "not here";
    };
    Server->SetKeepAlive(true);
    // The first request carries the key and is served, the second is blocked, and the third is
    // never read because a blocked request closes the connection even with KeepAlive on.
    auto LReplies = Serve(Get("/private", "X-Key: k\r\n") + Get("/private") + Get("/after"));
    ASSERT_EQ(LReplies.size(), 2u);
    EXPECT_EQ(LReplies[0].Code, 200);
    EXPECT_EQ(LReplies[1].StatusLine, "HTTP/1.1 451 Unavailable For Legal Reasons");
    EXPECT_EQ(LReplies[1].Body, "not here");
    EXPECT_EQ(LReplies[1].Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(LReplies[1].Header("Connection"), "close");
    EXPECT_EQ(Seen.size(), 1u);
}

TEST_F(HTTPServerCore, BlocksWith403AndItsPageByDefault) {
    // With no OnHeadersBlocked event the prepared 403 stands, and its page is built like that of
    // any other status.
    Server->OnHeadersAvailable = [](TIdContext*, const String&, TIdHeaderList*, bool& VContinue) { VContinue = false; };
    THTTPReply R = ServeOne(Get("/"));
    EXPECT_EQ(R.StatusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(R.Body, "<HTML><BODY><B>403 Forbidden</B></BODY></HTML>");
}

TEST_F(HTTPServerCore, RefusesAnExpectationItDoesNotKnowWith417) {
    // The head announces two body bytes that never come. The refusal doesn't depend on them, since
    // it is decided from the Expect header.
    THTTPReply R = ServeOne("PUT /x HTTP/1.1\r\nHost: h\r\nExpect: something-else\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(R.StatusLine, "HTTP/1.1 417 Expectation Failed");
    EXPECT_EQ(R.Header("Connection"), "close");
    EXPECT_TRUE(Seen.empty());
}

TEST_F(HTTPServerCore, SendsNoInterimReplyWhenTheBodyIsAlreadyThere) {
    auto LReplies = Serve("PUT /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
    // An interim 100 would have been written as a reply of its own, so exactly one reply shows
    // that none went out.
    ASSERT_EQ(LReplies.size(), 1u);
    EXPECT_EQ(LReplies[0].Code, 200);
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].PostBody, "ok");
}

//--- Bodies ---------------------------------------------------------------------------------

TEST_F(HTTPServerCore, DecodesAFormPostIntoParams) {
    THTTPReply R = ServeOne(Post("/form?q=9", "a=1&b=%2B+c"));
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].FormParams, "a=1&b=%2B+c");
    // The form's text comes first and the query is joined on with "&", and Params follows the same
    // order. Both are still encoded here.
    EXPECT_EQ(Seen[0].UnparsedParams, "a=1&b=%2B+c&q=9");
    // "+" is turned into a space and %2B into a plus, so "b=%2B+c" becomes "b=+ c". A plus that
    // was encoded is not turned into a space afterwards.
    EXPECT_EQ(Seen[0].Params, (std::vector<String>{"a=1", "b=+ c", "q=9"}));
    EXPECT_EQ(Seen[0].PostBody, "") << "a form's stream is released once read";
    EXPECT_EQ(R.Code, 200);
}

TEST_F(HTTPServerCore, KeepsEmptyPiecesBetweenAmpersandsButNotAfterTheLast) {
    // The text splits into "a=1", an empty piece, and "b=". The last "&" only ends "b=" and starts
    // no further piece.
    ServeOne(Get("/?a=1&&b=&"));
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Params, (std::vector<String>{"a=1", "", "b="}));
}

TEST_F(HTTPServerCore, LeavesParamsAloneWithoutParseParams) {
    // Only the decoding into Params is switched off. The raw query remains available to the
    // handler.
    Server->SetParseParams(false);
    ServeOne(Get("/?a=1"));
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_TRUE(Seen[0].Params.empty());
    EXPECT_EQ(Seen[0].QueryParams, "a=1");
}

TEST_F(HTTPServerCore, KeepsOtherBodiesInThePostStream) {
    Server->SetKeepAlive(true);
    // Content of any type other than a form stays in PostStream for the handler, and FormParams
    // stays empty. The request behind it shows that exactly the announced length was consumed.
    Serve(Post("/json", "{\"a\":1}", "application/json") + Get("/next"));
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].PostBody, "{\"a\":1}");
    EXPECT_EQ(Seen[0].FormParams, "");
    EXPECT_EQ(Seen[1].Document, "/next") << "the body was not read as the next request";
}

TEST_F(HTTPServerCore, ReadsAChunkedBodyWithExtensionsAndTrailers) {
    Server->SetKeepAlive(true);
    // The sizes 5 and 6 are read up to the ";" with the tab and space before it skipped, which
    // gives "hello" and " world". After the 0 chunk the trailer line and the blank line have to be
    // consumed as well, or "X-Trailer: t" would be taken for the next request line.
    Serve("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
          "5;name=v\r\nhello\r\n6\t ;x\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n" +
          Get("/next"));
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].PostBody, "hello world");
    EXPECT_EQ(Seen[1].Document, "/next");
}

TEST_F(HTTPServerCore, RefusesChunkSizesThatAreNotHexadecimalOr64Bits) {
    // The fifth value has 17 hexadecimal digits and equals 2^64, one more than 64 bits can hold.
    // The others are not hexadecimal, empty, signed, prefixed, or broken by a space between
    // digits.
    const char* KSizes[] = {"zz", "", "-1", "0x5", "10000000000000000", "5 5"};
    for (const char* LSize : KSizes) {
        TServerRig LFresh;
        LFresh.Server->SetKeepAlive(true);
        // After a bad size nobody can say where the body ends, so the bytes behind it can't be
        // trusted to start a request. The valid GET placed there would show up as a second reply
        // if the loop went on.
        auto LReplies = LFresh.Serve("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                     String(LSize) + "\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(LReplies.size(), 1u) << "'" << LSize << "': nothing after it is read as a request";
        EXPECT_EQ(LReplies[0].StatusLine, "HTTP/1.1 400 Bad Request") << LSize;
        EXPECT_EQ(LReplies[0].Header("Connection"), "close");
        EXPECT_TRUE(LFresh.Seen.empty());
    }
}

TEST_F(HTTPServerCore, RefusesAnUnknownTransferEncodingAndAnUnreadableLength) {
    // An encoding the server can't undo is answered with 501, while a length that is no number or
    // is negative counts as a malformed request and gets 400. In each case the end of the body is
    // unknown, so the request behind it has to stay unread.
    const std::pair<const char*, int32_t> KHeads[] = {
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ten\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -4\r\n\r\n", 400},
    };
    for (const auto& [LHead, LCode] : KHeads) {
        TServerRig LFresh;
        LFresh.Server->SetKeepAlive(true);
        auto LReplies = LFresh.Serve(String(LHead) + Get("/next"));
        ASSERT_EQ(LReplies.size(), 1u) << LHead;
        EXPECT_EQ(LReplies[0].Code, LCode) << LHead;
        EXPECT_TRUE(LFresh.Seen.empty());
    }
}

TEST_F(HTTPServerCore, AsksForALengthWhenAPostBodyComesWithoutOne) {
    // Bytes are waiting after the head, but neither a length nor chunks say how many belong to the
    // body. The test after this one sends the same head with nothing behind it and is served.
    THTTPReply R = ServeOne("POST / HTTP/1.1\r\nHost: h\r\n\r\nunannounced");
    EXPECT_EQ(R.StatusLine, "HTTP/1.1 411 Length Required");
    EXPECT_EQ(R.Header("Connection"), "close");
    EXPECT_TRUE(Seen.empty());
}

TEST_F(HTTPServerCore, TakesAPostWithoutLengthOrDataAsEmpty) {
    THTTPReply R = ServeOne("POST / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(R.Code, 200);
    ASSERT_EQ(Seen.size(), 1u);
    // The missing length is taken as an empty body here only because no data followed the head.
    EXPECT_EQ(Seen[0].PostBody, "");
}

TEST_F(HTTPServerCore, RefusesBodiesOverTheMemoryLimitBeforeReadingThem) {
    Server->SetMaxMemoryPostSize(10);
    Server->SetKeepAlive(true);
    // The limit is inclusive: ten bytes pass and eleven are refused. The refusal closes the
    // connection, so the third request is never read.
    auto LReplies = Serve(Post("/", "0123456789") + Post("/", "0123456789A") + Get("/never"));
    ASSERT_EQ(LReplies.size(), 2u);
    EXPECT_EQ(LReplies[0].Code, 200);
    EXPECT_EQ(LReplies[1].StatusLine, "HTTP/1.1 413 Request Entity Too Long");
    EXPECT_EQ(LReplies[1].Header("Connection"), "close");
    EXPECT_EQ(Seen.size(), 1u);
}

TEST_F(HTTPServerCore, CountsChunksAgainstTheLimitAsTheyCome) {
    // A chunked body announces no total, so the sizes are added up: 5 fits within 8, and 5 + 4 = 9
    // goes over. Neither chunk is too large by itself.
    Server->SetMaxMemoryPostSize(8);
    auto LReplies = Serve("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n4\r\nabcd\r\n0\r\n\r\n");
    ASSERT_EQ(LReplies.size(), 1u);
    EXPECT_EQ(LReplies[0].Code, 413);
    EXPECT_TRUE(Seen.empty());
}

TEST_F(HTTPServerCore, BoundsTheApplicationsStreamOnlyWhenAskedTo) {
    std::vector<TMemoryStream*> LStreams;
    Server->OnCreatePostStream = [&](TIdContext*, TIdHeaderList*, TStream*& VStream) {
        auto* L = new TMemoryStream();
        LStreams.push_back(L);
        VStream = L;
    };
    // The 100-byte body is far above these 4 bytes and still passes, because the limit applies to
    // the server's own memory stream and not to one supplied by OnCreatePostStream.
    Server->SetMaxMemoryPostSize(4);
    Server->SetKeepAlive(true);
    const String LBody(100, 'x');
    auto LReplies = Serve(Post("/", LBody, "text/plain"));
    ASSERT_EQ(LReplies.size(), 1u);
    EXPECT_EQ(LReplies[0].Code, 200) << "the memory limit is not the application's";
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].PostBody, LBody);

    TServerRig LFresh;
    LFresh.Server->OnCreatePostStream = Server->OnCreatePostStream;
    // This is the limit that does apply to the application's stream. It starts at 0, which sets no
    // bound, as the request above showed. This rig keeps the default memory limit, so only the 50
    // can have refused the 100 bytes.
    LFresh.Server->SetMaxPostStreamSize(50);
    auto LRefused = LFresh.Serve(Post("/", LBody, "text/plain"));
    ASSERT_EQ(LRefused.size(), 1u);
    EXPECT_EQ(LRefused[0].Code, 413);
}

TEST_F(HTTPServerCore, HandsThePostStreamToTheApplicationWhenItAsks) {
    TOwned<TStream> LKept;
    Server->OnDoneWithPostStream = [&](TIdContext*, TIdHTTPRequestInfo* R, bool& VCanFree) {
        // The two lines belong together: LKept takes ownership, and clearing VCanFree keeps the
        // server from freeing the same stream.
        LKept.reset(R->PostStream());
        VCanFree = false;
    };
    // The content type must not be a form's, because the stream of a decoded form is released
    // before the application could take it.
    ServeOne(Post("/", "data", "application/octet-stream"));
    ASSERT_TRUE(LKept);
    EXPECT_EQ(StreamText(LKept.get()), "data");
}

//--- Cookies and credentials ---------------------------------------------------------------------

TEST_F(HTTPServerCore, GathersTheCookiesOfEveryCookieHeader) {
    // Pairs within one header and those from separate headers end up in one list, in the order
    // they were sent.
    ServeOne(Get("/", "Cookie: a=1; b=2\r\nCookie: c=3\r\n"));
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Cookies, (std::vector<String>{"a=1", "b=2", "c=3"}));
}

TEST_F(HTTPServerCore, DecodesBasicCredentialsAsUtf8) {
    // "jörg:pä:ss" in UTF-8.
    ServeOne(Get("/", "Authorization: basic asO2cmc6cMOkOnNz\r\n"));
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_TRUE(Seen[0].AuthExists);
    EXPECT_EQ(Seen[0].AuthType, "basic");
    EXPECT_EQ(Seen[0].AuthUsername, "j\xC3\xB6rg");
    // The text is split at the first colon, so a password may contain colons while a user name
    // can't. The scheme word matches in any case, and AuthType keeps it as it was sent.
    EXPECT_EQ(Seen[0].AuthPassword, "p\xC3\xA4:ss");
}

TEST_F(HTTPServerCore, Answers401ForSchemesNoOneUnderstands) {
    // A scheme nobody handles and Basic data that can't be turned into credentials get the same
    // 401, and the handler is not called for either.
    const char* KValues[] = {"Bearer x", "Basic !!not-base64!!", "Basic /w=="};
    for (const char* LValue : KValues) {
        TServerRig LFresh;
        THTTPReply R = LFresh.ServeOne(Get("/", "Authorization: " + String(LValue) + "\r\n"));
        EXPECT_EQ(R.StatusLine, "HTTP/1.1 401 Unauthorized") << LValue;
        EXPECT_EQ(R.Header("WWW-Authenticate"), "Basic") << LValue;
        EXPECT_EQ(R.Body, RSHTTPUnsupportedAuthorisationScheme) << LValue;
        EXPECT_EQ(R.Header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(LFresh.Seen.empty());
    }
}

TEST_F(HTTPServerCore, LetsTheApplicationUnderstandOtherSchemes) {
    Server->OnParseAuthentication = [](TIdContext*, const String& AType, const String& AData, String& VUser,
                                       String&, bool& VHandled) {
        // Setting VHandled decides whether the credentials count. If it stays false, the request
        // ends in a 401 as in the test before.
        VHandled = AType == "Bearer";
        VUser = "token:" + AData;
    };
    Server->SetKeepAlive(true);
    auto LReplies = Serve(Get("/", "Authorization: Bearer abc\r\n") + Get("/"));
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_TRUE(Seen[0].AuthExists);
    EXPECT_EQ(Seen[0].AuthUsername, "token:abc");
    // The second request has no Authorization header, so credentials from the first don't carry
    // over to it on the same connection.
    EXPECT_FALSE(Seen[1].AuthExists);
    EXPECT_EQ(LReplies.size(), 2u);
}

TEST_F(HTTPServerCore, KeepsTheKeepAliveDecisionAfterA401) {
    Server->SetKeepAlive(true);
    // Unlike the refusals for a bad head or body, a 401 leaves the connection usable: the request
    // was read completely, and the client can try again with credentials.
    auto LReplies = Serve(Get("/", "Authorization: Negotiate x\r\n") + Get("/next"));
    ASSERT_EQ(LReplies.size(), 2u);
    EXPECT_EQ(LReplies[0].Code, 401);
    EXPECT_EQ(LReplies[0].Header("Connection"), "keep-alive");
    EXPECT_EQ(LReplies[1].Code, 200);
}

//--- Responses ----------------------------------------------------------------------------------

TEST_F(HTTPServerCore, CompletesTheHeadersOfAPlainText) {
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) { W->SetContentText("hi"); };
    THTTPReply R = ServeOne(Get("/"));
    // The handler set no type, so text is sent as UTF-8 HTML. The length and the date are filled
    // in as well.
    EXPECT_EQ(R.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(R.Header("Content-Length"), "2");
    EXPECT_EQ(R.Body, "hi");
    EXPECT_FALSE(R.Header("Date").empty());
    EXPECT_FALSE(R.HasHeader("Server")) << "the server's ServerSoftware is empty by default";
}

TEST_F(HTTPServerCore, AnswersWithTheDefaultPageWhenTheHandlerSetsNothing) {
    THTTPReply R = ServeOne(Get("/"));
    EXPECT_EQ(R.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(R.Body, "<HTML><BODY><B>200 OK</B></BODY></HTML>");
    // The 33 characters of markup and the 6 of "200 OK" make 39.
    EXPECT_EQ(R.Header("Content-Length"), "39");
    EXPECT_EQ(R.Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(HTTPServerCore, AnswersHeadWithTheLengthOfGetAndNoBody) {
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) { W->SetContentText("body"); };
    Server->SetKeepAlive(true);
    // The result of Serve is dropped because it was parsed without knowing about the HEAD. The
    // text is parsed again below with a flag for each request.
    Serve("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" + Get("/"));
    const String LText = IO->WrittenText();
    auto LReplies = test::ParseHTTPReplies(LText, {true, false});
    ASSERT_EQ(LReplies.size(), 2u) << LText;
    // The length is that of "body", which a GET would have sent, although no byte of it follows.
    EXPECT_EQ(LReplies[0].Header("Content-Length"), "4");
    EXPECT_EQ(LReplies[1].Body, "body") << "nothing of the HEAD body went out before it";
}

TEST_F(HTTPServerCore, EncodesTheTextInItsCharset) {
    // A text type without a charset gets ISO-8859-1 here, unlike the UTF-8 used when no type is
    // set at all. The two UTF-8 bytes become the single byte E4, and the length counts the bytes
    // after that conversion.
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        W->SetContentType("text/plain");
        W->SetContentText("\xC3\xA4");
    };
    THTTPReply R = ServeOne(Get("/"));
    EXPECT_EQ(R.Header("Content-Type"), "text/plain; charset=ISO-8859-1");
    EXPECT_EQ(R.Body, "\xE4");
    EXPECT_EQ(R.Header("Content-Length"), "1");
}

TEST(HTTPServerCharsets, SendsEachTextInTheBytesOfItsCharset) {
    struct TCase {
        const char* CharSet;
        String Text;
        String Bytes;
    };
    // Texts are held as UTF-8 and converted on sending: the three bytes of the euro sign become
    // 0x80 in windows-1252. UTF-16 goes out without a byte order mark, and its expected value
    // needs the explicit length 4 because it begins with a NUL. UTF-7 writes a plus as "+-".
    const TCase KCases[] = {
        {"utf-8", "plain", "plain"},
        {"UTF-8", "\xC3\xA4", "\xC3\xA4"},
        {"windows-1252", "\xE2\x82\xAC", "\x80"},
        {"us-ascii", "a+b", "a+b"},
        {"utf-16be", "hi", String("\0h\0i", 4)},
        {"utf-7", "a+b", "a+-b"},
    };
    for (const TCase& C : KCases) {
        TServerRig LRig;
        LRig.Handler = [&C](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
            W->SetContentType("text/plain; charset=" + String(C.CharSet));
            W->SetContentText(C.Text);
        };
        THTTPReply R = LRig.ServeOne(Get("/"));
        EXPECT_EQ(R.Body, C.Bytes) << C.CharSet;
        EXPECT_EQ(R.Header("Content-Length"), IntToStr(static_cast<int64_t>(C.Bytes.size()))) << C.CharSet;
    }
}

TEST_F(HTTPServerCore, SendsAStreamFromItsStartAndTheLengthAsked) {
    Handler = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        auto* L = new TStringStream("0123456789");
        // The position is moved off the start on purpose: the reply still has to begin with "0". A
        // length set by the handler then limits what is sent, so 4 gives "0123".
        L->SetPosition(5);
        W->SetContentType("application/octet-stream");
        // The response frees its content stream by default, so the handler gives up ownership here
        // and must not delete it.
        W->SetContentStream(L);
        if (R->Document() == "/part") W->SetContentLength(4);
    };
    Server->SetKeepAlive(true);
    auto LReplies = Serve(Get("/all") + Get("/part"));
    ASSERT_EQ(LReplies.size(), 2u);
    EXPECT_EQ(LReplies[0].Body, "0123456789");
    EXPECT_EQ(LReplies[1].Body, "0123");
}

TEST_F(HTTPServerCore, WritesEachResponseInOnePiece) {
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        W->SetContentType("text/plain");
        W->SetContentText(String(1024, 'x'));
    };
    Server->SetKeepAlive(true);
    auto LReplies = Serve(Get("/") + Get("/") + Get("/"));
    ASSERT_EQ(LReplies.size(), 3u);
    // Head and body have to leave in the same write. Sending them separately would give six writes
    // for these three replies.
    EXPECT_EQ(IO->WriteSizes().size(), 3u) << "one transport write per response";
}

TEST_F(HTTPServerCore, WritesStatusLineHeadersAndCookiesInOrder) {
    // The surrounding spaces are trimmed before the name is sent, as the Server line searched for
    // below shows.
    Server->SetServerSoftware("  test-server/1  ");
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        W->SetResponseNo(201);
        W->SetLocation("/new");
        W->CustomHeaders().AddValue("X-Extra", "e");
        TIdCookie* C = W->Cookies()->Add();
        C->SetCookieName("k");
        C->SetValue("v");
        C->SetPath("/");
        W->SetContentText("made");
    };
    ServeOne(Get("/"));
    const String LText = IO->WrittenText();
    // A search backwards that may only start at 0 is a test for a prefix. It stops at "Date: "
    // because the value after it changes from run to run.
    EXPECT_EQ(LText.rfind("HTTP/1.1 201 Created\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
                          "Content-Length: 4\r\nDate: ",
                          0),
              0u)
        << LText;
    const size_t LServer = LText.find("\r\nServer: test-server/1\r\n");
    const size_t LExtra = LText.find("\r\nX-Extra: e\r\n");
    const size_t LLocation = LText.find("\r\nLocation: /new\r\n");
    // The match includes the blank line and the body, so it also proves that the cookie is the
    // last header. SameSite=Lax appears although the handler didn't set it.
    const size_t LCookie = LText.find("\r\nSet-Cookie: k=v; Path=/; SameSite=Lax\r\n\r\nmade");
    // npos is the largest value, so a missing line would still satisfy "less than" when it stands
    // on the right. These checks close that gap for Server and Set-Cookie.
    EXPECT_NE(LServer, String::npos) << LText;
    EXPECT_LT(LExtra, LServer);
    EXPECT_LT(LServer, LLocation);
    EXPECT_LT(LLocation, LCookie);
    EXPECT_NE(LCookie, String::npos) << LText;
}

TEST_F(HTTPServerCore, AsksForBasicCredentialsWhenARealmIsSet) {
    // Setting a realm is enough: the handler gives no status, and the reply still becomes a 401
    // with a challenge.
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) { W->SetAuthRealm("the \"inner\" room"); };
    THTTPReply R = ServeOne(Get("/"));
    EXPECT_EQ(R.StatusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(R.Header("WWW-Authenticate"), "Basic realm=\"the \"inner\" room\"");
    EXPECT_EQ(R.Body, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
}

TEST_F(HTTPServerCore, WritesEveryChallengeLineAsItsOwnHeader) {
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        W->SetResponseNo(401);
        W->WWWAuthenticate().Add("Negotiate");
        W->WWWAuthenticate().Add("Basic realm=\"r\"");
        W->ProxyAuthenticate().Add("Basic realm=\"p\"");
        // Challenge lines given explicitly take precedence, so the realm adds no third one. The
        // two lines stay separate headers and keep their order.
        W->SetAuthRealm("ignored");
    };
    THTTPReply R = ServeOne(Get("/"));
    EXPECT_EQ(R.HeaderValues("WWW-Authenticate"), (std::vector<std::string>{"Negotiate", "Basic realm=\"r\""}));
    EXPECT_EQ(R.Header("Proxy-Authenticate"), "Basic realm=\"p\"");
}

TEST_F(HTTPServerCore, RedirectsWith302AndTheLocation) {
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) { W->Redirect("https://h/next"); };
    THTTPReply R = ServeOne(Get("/"));
    EXPECT_EQ(R.StatusLine, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(R.Header("Location"), "https://h/next");
}

TEST_F(HTTPServerCore, SendsNoBodyFor204And304) {
    // Both codes end with their head, so the text the handler set is dropped, and no length is
    // announced that a client might wait for.
    Handler = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        W->SetResponseNo(R->Document() == "/a" ? 204 : 304);
        W->SetContentText("never");
    };
    Server->SetKeepAlive(true);
    auto LReplies = Serve(Get("/a") + Get("/b"));
    ASSERT_EQ(LReplies.size(), 2u);
    EXPECT_FALSE(LReplies[0].HasHeader("Content-Length"));
    EXPECT_EQ(LReplies[1].StatusLine, "HTTP/1.1 304 Not Modified");
    EXPECT_FALSE(LReplies[1].HasHeader("Content-Length"));
    EXPECT_EQ(IO->WrittenText().find("never"), String::npos);
}

//--- Failures of the application --------------------------------------------------------------------

TEST_F(HTTPServerCore, Answers500WithoutTheMessageOfAHandlersException) {
    // The handler fails with a response half prepared. Its type, its text and above all its length
    // of 100 have to be discarded, or the error page would go out with a wrong type and size.
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        W->SetContentType("application/json");
        W->SetContentText("{\"half\":");
        W->SetContentLength(100);
        throw EIdException("cannot open /srv/secret/db with password hunter2");
    };
    String LSeenByErrorEvent;
    // The full message goes to this event, where the application can log it. The client sees only
    // the general page for the status.
    Server->OnCommandError = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*, Exception& E) {
        LSeenByErrorEvent = E.Message();
    };
    Server->SetKeepAlive(true);
    auto LReplies = Serve(Get("/") + Get("/"));
    ASSERT_EQ(LReplies.size(), 2u) << "a 500 keeps the connection";
    EXPECT_EQ(LReplies[0].StatusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(LReplies[0].Body, "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>");
    EXPECT_EQ(LReplies[0].Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(IO->WrittenText().find("hunter2"), String::npos);
    EXPECT_EQ(LSeenByErrorEvent, "cannot open /srv/secret/db with password hunter2");
}

TEST_F(HTTPServerCore, LetsTheErrorEventWriteThe500Page) {
    // This exception doesn't derive from the library's Exception, yet it reaches the event as one
    // and keeps its message. Text set by the event replaces the default page.
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) { throw std::runtime_error("boom"); };
    Server->OnCommandError = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W, Exception& E) {
        W->SetContentText("sorry: " + E.Message());
    };
    THTTPReply R = ServeOne(Get("/"));
    EXPECT_EQ(R.Code, 500);
    EXPECT_EQ(R.Body, "sorry: boom");
}

TEST_F(HTTPServerCore, ClosesTheConnectionWhenAHandlerFailsAfterTheHead) {
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        W->SetContentLength(10);
        // Once the head is out, the failure can't become a 500 any more. The client was promised
        // ten bytes, so closing the connection is the only way to tell it that they won't come.
        W->WriteHeader();
        throw EIdException("the body could not be made");
    };
    Server->SetKeepAlive(true);
    auto LReplies = Serve(Get("/") + Get("/next"));
    // The head did go out, but the parser counts a reply only when the ten announced bytes follow.
    EXPECT_TRUE(LReplies.empty()) << "the body never came";
    EXPECT_EQ(Seen.size(), 1u) << "nothing more is read after the broken reply";
    EXPECT_EQ(IO->WrittenText().find("500"), String::npos);
}

TEST_F(HTTPServerCore, RefusesLineBreaksInTheStatusTextAndCookiesBeforeSendingAnything) {
    struct TCase {
        const char* Name;
        std::function<void(TIdHTTPResponseInfo*)> Spoil;
    };
    // Each case puts a line break or a NUL into a different part of the head. The cookie path
    // needs its explicit length 3, as the NUL would otherwise end the literal after "/".
    const TCase KCases[] = {
        {"text", [](TIdHTTPResponseInfo* W) { W->SetResponseText("OK\r\nSet-Cookie: evil=1"); }},
        {"cookie value",
         [](TIdHTTPResponseInfo* W) {
             TIdCookie* C = W->Cookies()->Add();
             C->SetCookieName("a");
             C->SetValue("1\r\nX-Evil: 1");
         }},
        {"cookie path",
         [](TIdHTTPResponseInfo* W) {
             TIdCookie* C = W->Cookies()->Add();
             C->SetCookieName("a");
             C->SetPath(String("/\0x", 3));
         }},
        {"location", [](TIdHTTPResponseInfo* W) { W->SetLocation("/x\nX-Evil: 1"); }},
    };
    for (const TCase& C : KCases) {
        // The response is driven directly, without the server's loop, so the exception reaches the
        // test instead of being turned into an error reply.
        TIdTCPConnection LConnection;
        auto* LIO = new test::TMemoryIOHandler(&LConnection);
        LConnection.SetIOHandler(LIO);
        LIO->Open();
        TIdHTTPRequestInfo LRequest;
        TIdHTTPResponseInfo LResponse(nullptr, &LConnection, &LRequest);
        C.Spoil(&LResponse);
        // The whole head has to be checked before its first byte is written. As nothing is sent
        // and the flag stays false, the caller can still send a different reply.
        EXPECT_THROW(LResponse.WriteHeader(), EIdException) << C.Name;
        EXPECT_TRUE(LIO->Written().empty()) << C.Name;
        EXPECT_FALSE(LResponse.HeaderHasBeenWritten()) << C.Name << ": nothing went out";
    }
}

//--- The response object ------------------------------------------------------------------------

class HTTPResponseInfo : public ::testing::Test {
protected:
    HTTPResponseInfo() {
        IO = new test::TMemoryIOHandler(&Connection);
        Connection.SetIOHandler(IO);
        IO->Open();
    }
    TIdTCPConnection Connection;
    test::TMemoryIOHandler* IO;
    TIdHTTPRequestInfo Request;
    // Declared last because it is built from the addresses of Connection and Request. It is also
    // destroyed first, while both still exist.
    TIdHTTPResponseInfo Response{nullptr, &Connection, &Request};
};

TEST_F(HTTPResponseInfo, StartsAsA200WithTheLibrarysServerName) {
    EXPECT_EQ(Response.ResponseNo(), 200);
    EXPECT_EQ(Response.ResponseText(), "OK");
    // -1 stands for "not set", which leaves 0 free to mean a body that is really empty.
    EXPECT_EQ(Response.ContentLength(), -1);
    EXPECT_EQ(Response.ContentType(), "");
    // Only a response made on its own has this name. In replies from the server the server's own
    // setting takes its place, and that is empty by default.
    EXPECT_EQ(Response.ServerSoftware(), "qzvNet/2023.5.0");
    EXPECT_TRUE(Response.FreeContentStream());
    EXPECT_FALSE(Response.RawHeaders().FoldLines());
}

TEST_F(HTTPResponseInfo, TakesReasonPhrasesFromItsTable) {
    // These phrases come from the library's table, and clients may see them, so the exact wording
    // and case matter. A code without an entry, here 418, gets the common fallback text.
    const std::pair<int32_t, const char*> KCases[] = {
        {100, "Continue"},           {203, "Non-authoritative Information"}, {302, "Moved Temporarily"},
        {405, "Method not allowed"}, {413, "Request Entity Too Long"},       {414, "Request-URI Too Long. 256 Chars max"},
        {418, "Unknown Response Code"}, {504, "Gateway timeout"},            {511, "Network Authentication Required"},
    };
    for (const auto& [LCode, LText] : KCases) {
        Response.SetResponseNo(LCode);
        EXPECT_EQ(Response.ResponseText(), LText) << LCode;
    }
    EXPECT_FALSE(Response.CloseConnection());
    // Setting the number can change more than the phrase: 404 also sets the close flag and, with
    // it, the Connection header, while the codes above left the flag clear.
    Response.SetResponseNo(404);
    EXPECT_TRUE(Response.CloseConnection());
    EXPECT_EQ(Response.Connection(), "close");
}

TEST_F(HTTPResponseInfo, RefusesToWriteTheHeaderTwice) {
    Response.WriteHeader();
    try {
        Response.WriteHeader();
        // Reached only if the second call doesn't throw, which would otherwise let the test pass
        // unnoticed.
        FAIL();
    } catch (const EIdHTTPHeaderAlreadyWritten& E) {
        EXPECT_EQ(E.Message(), "Header has already been written.");
    }
}

TEST_F(HTTPResponseInfo, FreesItsContentStreamOnlyWhenItOwnsIt) {
    TStringStream LKept("kept");
    // LKept lives on the stack, so the response must not delete it. With the flag cleared it only
    // lets go of the pointer after sending, and the text is still there afterwards.
    Response.SetFreeContentStream(false);
    Response.SetContentStream(&LKept);
    Response.WriteContent();
    EXPECT_EQ(Response.ContentStream(), nullptr);
    EXPECT_EQ(LKept.DataString(), "kept");
}

TEST_F(HTTPResponseInfo, CloseConnectionSetsTheConnectionHeader) {
    Response.SetCloseConnection(false);
    EXPECT_EQ(Response.Connection(), "keep-alive");
    Response.SetCloseConnection(true);
    EXPECT_EQ(Response.Connection(), "close");
}

TEST(HTTPRequestInfo, ComparesVersions) {
    TIdHTTPRequestInfo LRequest;
    // An unread version is below every real one, so code that asks for a minimum version takes the
    // cautious path.
    EXPECT_FALSE(LRequest.IsVersionAtLeast(1, 0)) << "no version read yet";
    EXPECT_EQ(LRequest.ContentLength(), -1);
    EXPECT_EQ(LRequest.CommandType(), hcUnknown);
}

TEST(HTTPRequestInfo, DecodesParametersInTheRequestsCharset) {
    TIdHTTPRequestInfo LRequest;
    LRequest.SetCharSet("ISO-8859-1");
    // The charset has to be set before decoding: the byte E4 is read as ISO-8859-1 and stored as
    // the two UTF-8 bytes of the same letter.
    LRequest.DecodeParamString("n=%E4&m=a+b");
    ASSERT_EQ(LRequest.Params()->Count(), 2);
    EXPECT_EQ(LRequest.Params()->Strings(0), "n=\xC3\xA4");
    EXPECT_EQ(LRequest.Params()->Strings(1), "m=a b");
    // Each call replaces the list instead of adding to it, so empty text leaves no parameters from
    // the call before.
    LRequest.DecodeParamString("");
    EXPECT_EQ(LRequest.Params()->Count(), 0);
}

//--- Server settings ------------------------------------------------------------------------------

TEST(HTTPServerSettings, StartWithTheirDefaults) {
    TOwned<TIdHTTPServer> L(new TIdHTTPServer());
    EXPECT_EQ(L->DefaultPort(), 80);
    EXPECT_FALSE(L->KeepAlive());
    EXPECT_TRUE(L->ParseParams());
    EXPECT_EQ(L->ServerSoftware(), "");
    EXPECT_EQ(L->MaximumHeaderLineCount(), 1024);
    EXPECT_FALSE(L->AutoStartSession());
    EXPECT_FALSE(L->SessionState());
    EXPECT_EQ(L->SessionTimeOut(), 0);
    EXPECT_EQ(L->SessionIDCookieName(), "IDHTTPSESSIONID");
    EXPECT_EQ(L->MaxMemoryPostSize(), 100 * 1024 * 1024);
    // 0 sets no limit on streams the application supplies, while the server's own memory stream is
    // bounded at 100 MiB.
    EXPECT_EQ(L->MaxPostStreamSize(), 0);
    EXPECT_NE(L->MIMETable(), nullptr);
    // A server that was only constructed has no session list, so code that uses the list has to
    // allow for null.
    EXPECT_EQ(L->SessionList(), nullptr);
}

TEST(HTTPServerSettings, SpeakTlsOnEveryPortUnlessTheApplicationSaysOtherwise) {
    TOwned<TExposedServer> L(new TExposedServer());
    // Without an event the answer is yes for every port tried, even 80, so an application that
    // serves plain HTTP has to say so through the event.
    EXPECT_TRUE(L->TriggerQuerySSLPort(443));
    EXPECT_TRUE(L->TriggerQuerySSLPort(8443));
    EXPECT_TRUE(L->TriggerQuerySSLPort(80));
    // The flag arrives already true, so the event only has to clear it for the ports that should
    // stay plain.
    L->OnQuerySSLPort = [](uint16_t APort, bool& VUseSSL) {
        EXPECT_TRUE(VUseSSL);
        VUseSSL = APort != 8080;
    };
    EXPECT_FALSE(L->TriggerQuerySSLPort(8080));
    EXPECT_TRUE(L->TriggerQuerySSLPort(8081));
}

TEST(HTTPServerSettings, LookUpMimeTypesUnderTheirLock) {
    TIdThreadSafeMimeTable LTable;
    EXPECT_EQ(LTable.GetFileMIMEType("a/b.html"), "text/html");
    // The extension may be given without its dot. Lookups ignore its case, and GetDefaultFileExt
    // returns it with the dot added.
    LTable.AddMimeType("qzvx", "application/x-qzv");
    EXPECT_EQ(LTable.GetFileMIMEType("x.QZVX"), "application/x-qzv");
    EXPECT_EQ(LTable.GetDefaultFileExt("application/x-qzv"), ".qzvx");
    // Lock hands out the inner table for several lookups in a row, and it holds the entries added
    // through the outer one. The pointer is meant for use up to Unlock, and each Lock needs its
    // Unlock.
    TIdMimeTable* LInner = LTable.Lock();
    EXPECT_EQ(LInner->GetFileMIMEType("y.qzvx"), "application/x-qzv");
    LTable.Unlock();
}

}  // namespace
}  // namespace qzv
