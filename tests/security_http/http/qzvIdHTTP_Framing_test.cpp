// How the HTTP client frames replies, over scripted loopback peers of the
// tests' own: each row is the exact bytes of a reply, with the error it must
// raise (and the connection closed, so that nothing planted after it is
// taken for the next answer) or the body it must give; curl gets the same
// bytes where it refuses them too. Then the rules for keeping and reusing
// connections against Python's http.server (HTTP/1.0 replies) and nginx
// (keep-alive), a repeat after a kept connection was closed, and redirects.
#include "security_http/http/qzvIdHTTP.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "support/ChildProcess.h"
#include "support/HTTPReplies.h"
#include "support/HttpPeers.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

using test::THttpReply;
using test::TScriptedHttp;

// Sent after a refused reply on the same connection: a client that kept it
// would read this as the answer to its next request.
const std::string KPlanted = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nplanted";

// AHeaders must end each of its lines with CRLF itself, because the CRLF added here is the blank
// line that closes the headers. "Content-Length: 1\r\n" thus gives a reply start ending in
// "\r\n\r\n", and a body can be appended directly.
std::string Head(const std::string& AStatusLine, const std::string& AHeaders) {
    return AStatusLine + "\r\n" + AHeaders + "\r\n";
}

// The handler is tested first, so a client that has none counts as closed and Opened() is not
// called through null.
bool IsOpen(TIdHTTP& AClient) { return AClient.IOHandler() && AClient.IOHandler()->Opened(); }

// GoogleTest builds a new fixture for each test, so no kept connection passes from one test to
// another. Inside a test the loops share C, and a loop that may leave a connection open has to
// disconnect before its next server.
class HttpClientFraming : public ::testing::Test {
protected:
    void SetUp() override {
        // The timeouts turn a reply the client goes on waiting for into an error instead of a test
        // that hangs.
        C->SetReadTimeout(5000);
        C->SetConnectTimeout(5000);
    }
    TOwned<TIdHTTP> C{new TIdHTTP()};
};

// A row is one of three kinds: Error set (the reply is refused with that message), Body set (it is
// accepted), or both null (the status line is refused, and the message is built from the reply's
// first line).
struct TRow {
    const char* Name;
    // A std::string and not a char pointer, since one row carries a NUL byte that would cut a C
    // string short.
    std::string Reply;
    // The message of the error it raises; null: no error, the body is Body.
    const char* Error;
    const char* Body;
    // False claims nothing about curl; the row is just not run against it. The accepted rows have
    // false here too.
    bool CurlRefuses;
};

// ALine is the status line without its CRLF, as the message quotes it.
std::string StatusError(const char* ALine) { return Format(RSHTTPInvalidStatusLine, {String(ALine)}); }

TEST_F(HttpClientFraming, RefusesEachMalformedReplyAndClosesItsConnection) {
    const std::string KOk = "HTTP/1.1 200 OK\r\n";
    // Two rows need a closer look. In the chunk row the size is 3, so "hel" is the data and "lo"
    // stands where the CRLF must be. The NUL row adds '\0' as a single char, because a literal
    // holding it would end there when appended as a C string.
    const std::vector<TRow> KRows = {
        {"two lengths that differ", KOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         RSHTTPInvalidContentLength, nullptr, false},
        {"a list of lengths that differ", KOk + "Content-Length: 5, 6\r\n\r\nhello!", RSHTTPInvalidContentLength,
         nullptr, false},
        {"a length in hex", KOk + "Content-Length: 0x5\r\n\r\nhello", RSHTTPInvalidContentLength, nullptr, false},
        {"a length with a sign", KOk + "Content-Length: +5\r\n\r\nhello", RSHTTPInvalidContentLength, nullptr,
         false},
        {"a length with junk", KOk + "Content-Length: 5x\r\n\r\nhello", RSHTTPInvalidContentLength, nullptr, false},
        {"an empty length", KOk + "Content-Length: \r\n\r\nhello", RSHTTPInvalidContentLength, nullptr, false},
        {"equal lengths repeated", KOk + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", nullptr, "hello",
         false},
        {"no chunked at the end", KOk + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         RSHTTPUnsupportedTransferEncoding, nullptr, true},
        {"a coding but no chunked", KOk + "Transfer-Encoding: gzip\r\n\r\nhello", RSHTTPUnsupportedTransferEncoding,
         nullptr, true},
        {"a coding before chunked", KOk + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         RSHTTPUnsupportedTransferEncoding, nullptr, true},
        {"xchunked", KOk + "Transfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         RSHTTPUnsupportedTransferEncoding, nullptr, true},
        {"chunk data longer than its size", KOk + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
         RSHTTPChunkNotTerminated, nullptr, true},
        {"ICY", "ICY 200 OK\r\nContent-Length: 5\r\n\r\nhello", nullptr, nullptr, true},
        {"another protocol", "FOO/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", nullptr, nullptr, true},
        {"another major version", "HTTP/9.9 200 OK\r\nContent-Length: 5\r\n\r\nhello", nullptr, nullptr, true},
        {"no protocol", "<html> 200 OK\r\nContent-Length: 5\r\n\r\nhello", nullptr, nullptr, true},
        {"a code in hex", "HTTP/1.1 0xC8 OK\r\nContent-Length: 5\r\n\r\nhello", nullptr, nullptr, true},
        {"a code with a fraction", "HTTP/1.1 200.5 Fine\r\nContent-Length: 5\r\n\r\nhello", nullptr, nullptr, false},
        {"a CR in a value", KOk + "X-A: a\rb\r\nContent-Length: 5\r\n\r\nhello", RSHTTPHeaderInvalidCharInReply,
         nullptr, false},
        {"a NUL in a value", KOk + "X-A: a" + '\0' + "b\r\nContent-Length: 5\r\n\r\nhello",
         RSHTTPHeaderInvalidCharInReply, nullptr, true},
        {"endless interim answers", [] {
             // A valid final answer follows the 300 interim ones, so a client that skips them
             // without a limit would return "hello" and fail the row. The next row, with two
             // interim answers, shows that a few must still pass.
             std::string L;
             for (int I = 0; I < 300; ++I) L += "HTTP/1.1 100 Continue\r\n\r\n";
             return L + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
         }(), RSHTTPTooManyInterimResponses, nullptr, false},
        {"a few interim answers",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + KOk +
             "Content-Length: 5\r\n\r\nhello",
         nullptr, "hello", false},
    };
    for (const TRow& K : KRows) {
        // A status-line row names the line itself in its error.
        const bool LStatusRow = !K.Error && !K.Body;
        // Everything before the first CRLF, for example "ICY 200 OK".
        const std::string LFirstLine = K.Reply.substr(0, K.Reply.find("\r\n"));
        // An empty LError means that the reply must be accepted; the rest of the loop branches on
        // that.
        const std::string LError = LStatusRow ? StatusError(LFirstLine.c_str()) : (K.Error ? K.Error : "");
        // The planted answer is joined to the refused reply, so it is on the same connection. The
        // second scripted reply, "fresh", is for the request made afterwards. The two bodies
        // differ to show which of them the client read.
        TScriptedHttp S({{K.Reply + (LError.empty() ? "" : KPlanted)}, {KOk + "Content-Length: 5\r\n\r\nfresh"}});
        try {
            // Body is null in rows that expect an error, so it is replaced by "" to keep the
            // comparison valid if Get returns there; the next check then reports the missing
            // error.
            EXPECT_EQ(C->Get(S.Url("/")), K.Body ? K.Body : "") << K.Name;
            EXPECT_TRUE(LError.empty()) << K.Name << ": no error";
        } catch (const EIdException& E) {
            // This also catches an accepted row that raises: its LError is empty and does not
            // match the message.
            EXPECT_EQ(E.Message(), LError) << K.Name;
            EXPECT_FALSE(IsOpen(*C)) << K.Name;
        }
        if (!LError.empty()) {
            // If the refused connection had been kept, this would read "planted". The count of two
            // connections confirms that the client dialled again.
            EXPECT_EQ(C->Get(S.Url("/next")), "fresh") << K.Name << ": on a new connection";
            EXPECT_EQ(S.Connections(), 2) << K.Name;
        }
        // An accepted row can leave its connection open, and S goes away at the end of this pass,
        // so the client must not carry that connection into the next row.
        C->Disconnect();
        if (K.CurlRefuses) {
            // curl gets the reply without the planted answer, so a nonzero exit code comes from
            // the reply alone.
            TScriptedHttp LForCurl({{K.Reply, true}});
            const test::TSubprocessResult R = test::RunCurl({"-o", "/dev/null", LForCurl.Url("/")});
            EXPECT_NE(R.ExitCode, 0) << K.Name << " (curl)";
        }
    }
}

//--- Keeping and reusing connections ---------------------------------------------------------

// Python's http.server from the system's packages on 127.0.0.1, serving a
// folder of the test's own; it answers as HTTP/1.0 and closes after each.
class TPythonHttpServer {
public:
    // The script binds port 0, so the system picks a free port, and prints the number only once
    // the server listens; a request may follow as soon as the line is read. The flush is needed
    // because Python buffers output to a pipe. The folder goes in as an argument, so its path
    // needs no quoting inside the script.
    explicit TPythonHttpServer(const std::string& AFolder) {
        const char* KScript =
            "import functools, http.server, sys\n"
            "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
            "    def log_message(self, *args): pass\n"
            "handler = functools.partial(Quiet, directory=sys.argv[1])\n"
            "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
            "print(server.server_address[1], flush=True)\n"
            "server.serve_forever()\n";
        if (FProcess.Start(test::PythonScript(KScript, {AFolder})))
            FPort = static_cast<uint16_t>(std::atoi(FProcess.ReadLine(10000).c_str()));
    }
    // Stays 0 when the process did not start or printed no number, since atoi gives 0 for such
    // text. Check it before building a URL.
    uint16_t Port() const { return FPort; }

private:
    test::TChildProcess FProcess;
    uint16_t FPort = 0;
};

TEST_F(HttpClientFraming, ClosesAfterEachHttp10ReplyAndLosesNoRequest) {
    test::TTempFolder LFolder("qzv_pyhttp");
    test::WriteTextFile(LFolder.File("a.txt"), "python file");
    TPythonHttpServer LServer(LFolder.Path().string());
    ASSERT_NE(LServer.Port(), 0) << "the Python server did not come up";
    const String LUrl = "http://127.0.0.1:" + std::to_string(LServer.Port()) + "/a.txt";
    int LFailures = 0;
    // The server closes after each reply, and a client that tried to reuse the connection might
    // fail only now and then, depending on when the close arrives. Many rounds make such a race
    // show.
    for (int I = 0; I < 300; ++I) {
        try {
            if (C->Get(LUrl) != "python file") ++LFailures;
        } catch (const Exception&) {
            // A request that raises counts as lost, just like one with a wrong body; the loop goes
            // on so that the total is reported.
            ++LFailures;
        }
        EXPECT_EQ(C->Response()->ResponseVersion(), pv1_0);
        EXPECT_FALSE(IsOpen(*C)) << "an HTTP/1.0 reply without keep-alive ends the connection";
    }
    EXPECT_EQ(LFailures, 0);
}

TEST_F(HttpClientFraming, KeepsOneConnectionToNginxForHundredsOfRequests) {
    test::TNginxServer& LNginx = test::SharedNginx();
    ASSERT_TRUE(LNginx.Started()) << LNginx.Error();
    // The set keeps one entry per distinct answer of /conn, which tells connections apart, so 300
    // requests over one connection leave exactly one entry.
    std::set<String> LConnections;
    for (int I = 0; I < 300; ++I) LConnections.insert(C->Get(LNginx.Url("/conn")));
    EXPECT_EQ(LConnections.size(), 1u);
}

// A kept connection the server closed while the next request went out:
// the request is repeated once on a new connection when that is safe.
TEST_F(HttpClientFraming, RepeatsAnIdempotentRequestWhenAKeptConnectionEnds) {
    // The three replies run in order: the first request is answered and its connection kept, the
    // second gets no byte before the close, and "again" waits for a repeat on a new connection.
    const THttpReply KOk{Head("HTTP/1.1 200 OK", "Content-Length: 1\r\n") + "1"};
    const THttpReply KCloseUnanswered{"", true};
    const THttpReply KAgain{Head("HTTP/1.1 200 OK", "Content-Length: 5\r\n") + "again"};
    C->SetHTTPOptions(C->HTTPOptions() + hoKeepOrigProtocol);
    struct TCase {
        const char* Method;
        bool Repeated;
    };
    // GET, PUT and DELETE are idempotent, so sending them twice does no more than once. The server
    // may have acted on a POST before it closed, and a repeat could do the work twice.
    for (const TCase K : {TCase{"GET", true}, TCase{"PUT", true}, TCase{"DELETE", true}, TCase{"POST", false}}) {
        TScriptedHttp S({KOk, KCloseUnanswered, KAgain});
        // Sets up the kept connection. Without it the second request would open one of its own,
        // and the case under test would not arise.
        C->Get(S.Url("/first"));
        TStringStream LSource("body");
        TMemoryStream LResult;
        try {
            C->DoHTTPRequest(K.Method, S.Url("/second"), SameText(K.Method, "DELETE") ? nullptr : &LSource, &LResult,
                             {});
            EXPECT_TRUE(K.Repeated) << K.Method;
            // The size is passed because the stream's memory has no terminating NUL to rely on.
            EXPECT_EQ(String(static_cast<const char*>(LResult.Memory()), static_cast<size_t>(LResult.Size())),
                      "again");
        } catch (const EIdConnClosedGracefully&) {
            EXPECT_FALSE(K.Repeated) << K.Method;
        }
        const auto LRequests = S.Requests();
        // A repeated method makes three requests (first, unanswered, repeat) over two connections;
        // POST makes two over one. This is an ASSERT because LRequests[2] is read below.
        ASSERT_EQ(LRequests.size(), K.Repeated ? 3u : 2u) << K.Method;
        EXPECT_EQ(S.Connections(), K.Repeated ? 2 : 1) << K.Method;
        if (K.Repeated) {
            // The first try has already read the source, so the repeat must send it from the start
            // again; from its end, the body would be empty.
            EXPECT_EQ(LRequests[2].Body, SameText(K.Method, "DELETE") ? "" : "body") << K.Method;
        }
        C->Disconnect();
    }
}

//--- Redirects ---------------------------------------------------------------------------------

TEST_F(HttpClientFraming, FollowsRedirectsOnlyToHttpAndHttps) {
    C->SetHandleRedirects(true);
    for (const char* LLocation : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "javascript:x"}) {
        TScriptedHttp S({{Head("HTTP/1.1 302 Found", "Location: " + std::string(LLocation) +
                                                         "\r\nContent-Length: 0\r\n")},
                         {Head("HTTP/1.1 200 OK", "Content-Length: 5\r\n") + "wrong"}});
        const String LScheme = String(LLocation).substr(0, String(LLocation).find(':'));
        try {
            C->Get(S.Url("/start"));
            ADD_FAILURE() << LLocation << ": followed";
        } catch (const EIdException& E) {
            EXPECT_EQ(E.Message(), Format(RSHTTPRedirectSchemeUnsupported, {LScheme})) << LLocation;
        }
        EXPECT_EQ(S.Requests().size(), 1u) << LLocation << ": nothing more was sent";
    }
}

TEST_F(HttpClientFraming, ResolvesAQueryAloneAgainstThePath) {
    C->SetHandleRedirects(true);
    // A reference that is only a query keeps the whole path and replaces the old query:
    // "/c/loc_query?first=1" with "?only=query" becomes "/c/loc_query?only=query". Treating it as
    // a file name in the folder would lose "loc_query".
    TScriptedHttp S({{Head("HTTP/1.1 302 Found", "Location: ?only=query\r\nContent-Length: 0\r\n")},
                     {Head("HTTP/1.1 200 OK", "Content-Length: 2\r\n") + "ok"}});
    EXPECT_EQ(C->Get(S.Url("/c/loc_query?first=1")), "ok");
    const auto LRequests = S.Requests();
    ASSERT_EQ(LRequests.size(), 2u);
    EXPECT_EQ(LRequests[1].RequestLine(), "GET /c/loc_query?only=query HTTP/1.1");
}

}  // namespace
}  // namespace qzv
