// How the HTTP server frames requests on a kept connection, over raw
// loopback sockets: each row is the exact bytes a peer sends, followed by a
// second request; the row says which answers come before the connection
// closes. A refused request must never let the second one through. nginx
// gets the same bytes where it answers alike. Also: the answers to HEAD
// for served files, and the time-outs of a head or body that stops coming.
#include "security_http/http/qzvIdHTTPServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/FileUtils.h"
#include "support/HTTPReplies.h"
#include "support/HttpPeers.h"
#include "support/LineServer.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

using test::THTTPReply;
using test::TPeerLink;

// Connection: close makes the server end the connection after this answer, so Exchange does not
// have to wait for its time-out. The path is what the tests look for in Seen.
const std::string KSecond = "GET /second HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// A server on 127.0.0.1 that answers every request with the document it
// saw, keeping connections alive.
class TFramedServer {
public:
    TFramedServer() {
        Server->Bindings()->Add()->SetIP("127.0.0.1");
        Server->Bindings()->GetItem(0)->SetPort(0);
        Server->SetKeepAlive(true);
        Server->OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            {
                // The lock covers only the note of the document and is released before the answer
                // is prepared, so a slow handler does not hold up Seen. The note is made first, so
                // a client that has its answer will find the document recorded.
                std::lock_guard<std::mutex> L(FLock);
                Documents.push_back(R->Document());
            }
            // A test's own Handler replaces the default answer, but the document has been recorded
            // by then.
            if (Handler) {
                Handler(C, R, W);
                return;
            }
            W->SetContentType("text/plain");
            W->SetContentText("seen " + R->Document());
        };
        // Requests that do not go to OnCommandGet are recorded and answered in the same way, so
        // none that the server accepts goes unnoticed.
        Server->OnCommandOther = Server->OnCommandGet;
    }
    // The server stops before Handler, the lock and the list are destroyed, since its connections
    // use all three.
    ~TFramedServer() { Server->SetActive(false); }

    void Start() { Server->SetActive(true); }
    // Meaningful only after Start, when the port 0 from the constructor has become a real one.
    uint16_t Port() const { return Server->Bindings()->GetItem(0)->Port(); }
    // Returns a copy made under the lock, so the caller can walk through it while connections add
    // to the original.
    std::vector<String> Seen() {
        std::lock_guard<std::mutex> L(FLock);
        return Documents;
    }

    TOwned<TIdHTTPServer> Server{new TIdHTTPServer()};
    TIdHTTPCommandEvent Handler;

private:
    std::mutex FLock;
    std::vector<String> Documents;
};

// What one connection got for ABytes: the status lines of the answers, in
// order, and whether the peer closed the connection after them.
struct TExchange {
    std::vector<std::string> StatusLines;
    std::vector<THTTPReply> Replies;
    bool Closed = false;
};

// AHeadRequests marks by position which answers belong to HEAD requests. Such an answer has a
// Content-Length but no body, and the parser would otherwise take the start of the next answer for
// it.
TExchange Exchange(uint16_t APort, const std::string& ABytes, const std::vector<bool>& AHeadRequests = {},
                   int ATimeoutMs = 10000) {
    TExchange R;
    const int LFd = test::ConnectLoopback(APort);
    // Without a connection the result has no answers and Closed stays false, so the caller's check
    // that the connection was closed fails.
    if (LFd < 0) return R;
    TPeerLink LLink(LFd);
    // The bytes go out in one call, so the second request is already on its way when the first is
    // refused. That is the situation in which leftover bytes could be taken for a request.
    LLink.Send(ABytes);
    const std::string LText = LLink.RecvUntilClosed(ATimeoutMs);
    // Read after RecvUntilClosed, because it tells whether that wait ended with a close by the
    // peer or with the time-out.
    R.Closed = LLink.Ok();
    R.Replies = test::ParseHTTPReplies(LText, AHeadRequests);
    for (const THTTPReply& L : R.Replies) R.StatusLines.push_back(L.StatusLine);
    return R;
}

// Each header in AHeaders brings its own line end, and the blank line after them is added here. No
// length is added, so a row decides for itself how the body is framed.
std::string Post(const std::string& AHeaders, const std::string& ABody) {
    // nginx reads the body of what it passes to the echo.
    return "POST /echo/first HTTP/1.1\r\nHost: h\r\n" + AHeaders + "\r\n" + ABody;
}

const char* const K200 = "HTTP/1.1 200 OK";
const char* const K400 = "HTTP/1.1 400 Bad Request";
const char* const K501 = "HTTP/1.1 501 Not Implemented";
const char* const K431 = "HTTP/1.1 431 Request Header Fields Too Large";

// Two entries in Answers mean that the second request was served as well. A null in Nginx means
// that nginx is not asked about the row.
struct TRow {
    const char* Name;
    std::string Bytes;  // the second request follows them
    std::vector<std::string> Answers;  // the status lines before the close
    const char* Nginx;  // nginx's first status line for the same bytes, when it answers alike
};

// The number in the name keeps the fields distinct. ManyLines(10, 8000) gives about 80 KB in lines
// of 8007 bytes, and ManyLines(1100, 1) gives only about 11 KB, so one tests the size of the head
// and the other the number of lines.
std::string ManyLines(int ACount, size_t ALength) {
    std::string L;
    for (int I = 0; I < ACount; ++I) L += "X-" + std::to_string(I) + ": " + std::string(ALength, 'v') + "\r\n";
    return L;
}

std::vector<TRow> FramingRows() {
    // One answer only: after a refusal the server no longer knows where the next request begins,
    // so it has to close instead of reading on.
    const std::vector<std::string> KRefused400 = {K400};
    const std::vector<std::string> KBoth = {K200, K200};
    // Malformed framing gets 400, an unsupported coding 501. A length together with chunked is
    // refused even where both readings agree, as the five bytes "0\r\n\r\n" show. Repeated lengths
    // pass only when they are equal. In the row with chunk size 3, "hel" is the data and "lo"
    // stands where the line end belongs.
    return {
        // Request bodies (RFC 9112 section 6).
        {"length and chunked", Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), KRefused400,
         K400},
        {"two lengths that differ", Post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), KRefused400, K400},
        {"a list of lengths that differ", Post("Content-Length: 5, 6\r\n", "hello!"), KRefused400, K400},
        {"equal lengths repeated", Post("Content-Length: 5\r\nContent-Length: 5, 5\r\n", "hello"), KBoth, nullptr},
        {"a length in hex", Post("Content-Length: 0x5\r\n", "hello"), KRefused400, K400},
        {"a length with a sign", Post("Content-Length: +5\r\n", "hello"), KRefused400, K400},
        {"a length with a dollar", Post("Content-Length: $5\r\n", "hello"), KRefused400, K400},
        {"a length with a blank inside", Post("Content-Length: 5 5\r\n", "hello"), KRefused400, K400},
        {"a length with a control character", Post("Content-Length: 5\x0b\r\n", "hello"), KRefused400, nullptr},
        {"xchunked", Post("Transfer-Encoding: xchunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), {K501}, K501},
        {"chunkedx", Post("Transfer-Encoding: chunkedx\r\n", "5\r\nhello\r\n0\r\n\r\n"), {K501}, K501},
        {"not-chunked", Post("Transfer-Encoding: not-chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), {K501}, K501},
        {"a coding not undone", Post("Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), {K501}, K501},
        {"no chunked at all", Post("Transfer-Encoding: gzip\r\n", "hello"), {K501}, K501},
        {"a second Transfer-Encoding field",
         Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), KRefused400,
         K400},
        {"chunked not last", Post("Transfer-Encoding: chunked, identity\r\n", "5\r\nhello\r\n0\r\n\r\n"), KRefused400,
         nullptr},
        {"chunked in any case", Post("Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), KBoth, nullptr},
        // Chunks.
        {"data longer than its chunk", Post("Transfer-Encoding: chunked\r\n", "3\r\nhello\r\n0\r\n\r\n"), KRefused400,
         K400},
        {"a blank before the size", Post("Transfer-Encoding: chunked\r\n", " 5\r\nhello\r\n0\r\n\r\n"), KRefused400,
         K400},
        {"a blank after the size", Post("Transfer-Encoding: chunked\r\n", "5 \r\nhello\r\n0\r\n\r\n"), KRefused400,
         nullptr},
        {"an extension past 4 KiB",
         Post("Transfer-Encoding: chunked\r\n", "5;x=" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n"),
         KRefused400, nullptr},
        {"blanks before an extension", Post("Transfer-Encoding: chunked\r\n", "5 \t;x=1\r\nhello\r\n0\r\n\r\n"), KBoth,
         nullptr},
        // Header fields (RFC 9112 sections 5 and 3.2).
        {"a blank before the colon", Post("Content-Length : 5\r\n", "hello"), KRefused400, K400},
        {"an empty name", "GET /first HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n", KRefused400, K400},
        {"a line without a colon", "GET /first HTTP/1.1\r\nHost: h\r\nFoo bar\r\n\r\n", KRefused400, K400},
        {"NUL in a value", "GET /first HTTP/1.1\r\nHost: h\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n", KRefused400, K400},
        {"CR in a value", "GET /first HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", KRefused400, K400},
        {"a control character in a name", "GET /first HTTP/1.1\r\nHost: h\r\nX\x01Y: v\r\n\r\n", KRefused400, K400},
        {"a control character in a value", "GET /first HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", KRefused400,
         nullptr},
        {"a TAB in a value", "GET /first HTTP/1.1\r\nHost: h\r\nX: a\tb\r\n\r\n", KBoth, nullptr},
        {"two Host fields", "GET /first HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", KRefused400, K400},
        {"no Host", "GET /first HTTP/1.1\r\n\r\n", KRefused400, K400},
        // Limits.
        {"a request line over the limit", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
         {"HTTP/1.1 414 Request-URI Too Long. 256 Chars max"}, "HTTP/1.1 414 Request-URI Too Large"},
        {"a header line over the limit", "GET /first HTTP/1.1\r\nHost: h\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
         {K431}, nullptr},
        {"a head over the limit", "GET /first HTTP/1.1\r\nHost: h\r\n" + ManyLines(10, 8000) + "\r\n", {K431},
         nullptr},
        {"too many header lines", "GET /first HTTP/1.1\r\nHost: h\r\n" + ManyLines(1100, 1) + "\r\n", {K431},
         nullptr},
        {"empty lines before the request line", "\r\n\r\nGET /first HTTP/1.1\r\nHost: h\r\n\r\n", KBoth, nullptr},
        // Connection options.
        {"keep-alive, close", "GET /first HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n", {K200},
         nullptr},
        {"close among other options", "GET /first HTTP/1.0\r\nConnection: keep-alive\r\nConnection: Close\r\n\r\n",
         {K200}, nullptr},
    };
}

// googletest builds a new fixture for each test, and with it a new server and an empty list of
// documents.
class HTTPServerFraming : public ::testing::Test, public TFramedServer {};

TEST_F(HTTPServerFraming, AnswersEachRowAndNeverServesWhatARefusalLeftBehind) {
    Start();
    // nginx serves as a yardstick for the rows. If it could not start, the comparison would be
    // void, so the test ends here.
    test::TNginxServer& LNginx = test::SharedNginx();
    ASSERT_TRUE(LNginx.Started()) << LNginx.Error();
    for (const TRow& K : FramingRows()) {
        // One server handles all the rows, and earlier rows have already left "/second" in the
        // list. The count taken here marks where the documents of this row begin.
        const size_t LSeenBefore = Seen().size();
        const TExchange R = Exchange(Port(), K.Bytes + KSecond);
        EXPECT_EQ(R.StatusLines, K.Answers) << K.Name;
        EXPECT_TRUE(R.Closed) << K.Name << ": the connection closes after them";
        if (!R.Replies.empty()) {
            // The last answer has to announce the close, whether it is a refusal or the reply to a
            // request that asked for it.
            EXPECT_EQ(R.Replies.back().Header("Connection"), "close") << K.Name;
        }
        const std::vector<String> LSeen = Seen();
        const bool LSecondServed =
            std::find(LSeen.begin() + static_cast<ptrdiff_t>(LSeenBefore), LSeen.end(), "/second") != LSeen.end();
        // The status lines alone could mislead, so the handler's own record is checked too. With
        // "keep-alive, close" the first request succeeds and the second must still not be served.
        EXPECT_EQ(LSecondServed, K.Answers.size() == 2) << K.Name;
        if (K.Nginx) {
            const TExchange N = Exchange(LNginx.Port(), K.Bytes + KSecond);
            ASSERT_FALSE(N.StatusLines.empty()) << K.Name << ": nginx answered nothing";
            // nginx has to give exactly one answer as well, so it too drops the second request.
            // The text is kept apart from Answers because the wording may differ, as it does for
            // 414.
            EXPECT_EQ(N.StatusLines, std::vector<std::string>{K.Nginx}) << K.Name << " (nginx)";
        }
    }
}

//--- HEAD, 204 and 304 --------------------------------------------------------------------

class HTTPServerHeadAnswers : public ::testing::Test, public TFramedServer {
protected:
    void SetUp() override {
        test::WriteTextFile(Root.File("a.txt"), "file a");
        // Each path takes another way to an answer: a file sent directly, a file with the check
        // for changes, a document under a root, plain text, and two statuses without a body.
        Handler = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            const String LDocument = R->Document();
            if (LDocument == "/serve") {
                W->ServeFile(C, Root.File("a.txt"));
            } else if (LDocument == "/smart") {
                W->SmartServeFile(C, R, Root.File("a.txt"));
            } else if (LDocument == "/a.txt") {
                W->SmartServeDocument(C, R, Root.Path().string());
            } else if (LDocument == "/text") {
                W->SetContentText("text!");
            } else if (LDocument == "/204") {
                W->SetResponseNo(204);
            } else if (LDocument == "/304") {
                W->SetResponseNo(304);
                // The length is set on purpose so that the test can see it kept out of a 304
                // answer.
                W->SetContentLength(6);
            }
        };
        Start();
    }
    // Before the folder goes: a connection may still be served.
    void TearDown() override { Server->SetActive(false); }
    test::TTempFolder Root{"qzv_head"};
};

TEST_F(HTTPServerHeadAnswers, CarryTheLengthOfGetAndNoBody) {
    for (const char* LDocument : {"/serve", "/smart", "/a.txt", "/text"}) {
        // The HEAD request leaves the connection open and the GET follows on it. Any body sent for
        // HEAD would end up in front of the second status line and spoil the parsing.
        const std::string LHead = std::string("HEAD ") + LDocument + " HTTP/1.1\r\nHost: h\r\n\r\n";
        const std::string LGet = std::string("GET ") + LDocument + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
        const TExchange R = Exchange(Port(), LHead + LGet, {true, false});
        ASSERT_EQ(R.StatusLines, (std::vector<std::string>{K200, K200})) << LDocument;
        // HEAD has to report the length that GET really sends, here six bytes for the file and
        // five for "text!".
        EXPECT_EQ(R.Replies[0].Header("Content-Length"), R.Replies[1].Header("Content-Length")) << LDocument;
        EXPECT_EQ(R.Replies[1].Body, LDocument == std::string("/text") ? "text!" : "file a") << LDocument;
    }
    // curl says "Received HTTP/0.9" when bytes of one answer open the next.
    const std::string LUrl = "http://127.0.0.1:" + std::to_string(Port());
    // Two requests in one curl run can share a connection, which gives a second client's view of
    // the same rule.
    const auto LCurl = test::RunCurl({"-I", LUrl + "/serve", "-I", LUrl + "/serve"});
    EXPECT_EQ(LCurl.ExitCode, 0) << LCurl.Errors;
}

TEST_F(HTTPServerHeadAnswers, Of204And304HaveNoLengthAndNoBody) {
    // The request for /text comes last as a probe. Its body arrives intact only if the two answers
    // before it left no stray bytes on the connection.
    const TExchange R = Exchange(Port(), "GET /204 HTTP/1.1\r\nHost: h\r\n\r\nGET /304 HTTP/1.1\r\nHost: h\r\n\r\n" +
                                             std::string("GET /text HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(R.StatusLines, (std::vector<std::string>{"HTTP/1.1 204 No Content", "HTTP/1.1 304 Not Modified", K200}));
    EXPECT_FALSE(R.Replies[0].HasHeader("Content-Length"));
    EXPECT_FALSE(R.Replies[1].HasHeader("Content-Length"));
    EXPECT_EQ(R.Replies[2].Body, "text!");
}

//--- Heads and bodies that stop coming -----------------------------------------------------------

class HTTPServerRequestTimeout : public ::testing::Test, public TFramedServer {};

TEST_F(HTTPServerRequestTimeout, AnswersWith408AndClosesWhereAStatusCanGo) {
    // Set before Start so that it holds from the first connection. It is far shorter than the
    // 10000 ms that Exchange waits, so a close seen by the test comes from the server.
    Server->SetRequestReadTimeout(300);
    Start();
    struct TCase {
        const char* Name;
        std::string Bytes;
        std::vector<std::string> Answers;
    };
    // 408 is sent only once a request has begun. A silent connection, or one idle after a complete
    // request, closes without a status. The chunked body announces five bytes and sends three.
    // With CR alone no line ever ends, so the head stays incomplete.
    const TCase KCases[] = {
        {"a head that never ends", "GET /first HTTP/1.1\r\nHost: h\r\nX-Slow: 1", {"HTTP/1.1 408 Request Timeout"}},
        {"a body withheld after 100-continue",
         "POST /first HTTP/1.2\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         {"HTTP/1.1 100 Continue", "HTTP/1.1 408 Request Timeout"}},
        {"a chunked body that stops", Post("Transfer-Encoding: chunked\r\n", "5\r\nhel"),
         {"HTTP/1.1 408 Request Timeout"}},
        {"an HTTP/0.9 request", "GET /first\r\n", {"HTTP/1.1 408 Request Timeout"}},
        {"lines ended by CR alone", "GET /first HTTP/1.1\rHost: h\r\r", {"HTTP/1.1 408 Request Timeout"}},
        {"nothing at all", "", {}},
        {"nothing after a whole request", "GET /first HTTP/1.1\r\nHost: h\r\n\r\n", {K200}},
    };
    for (const TCase& K : KCases) {
        // Nothing is sent after these bytes and the socket stays open, so the server has to end
        // the wait by itself.
        const TExchange R = Exchange(Port(), K.Bytes);
        EXPECT_EQ(R.StatusLines, K.Answers) << K.Name;
        EXPECT_TRUE(R.Closed) << K.Name;
    }
    // Several of the unfinished requests name /first as well. A single entry after all the cases
    // shows that the handler was not called for them.
    EXPECT_EQ(Seen(), std::vector<String>{"/first"}) << "only the whole request was served";
}

}  // namespace
}  // namespace qzv
