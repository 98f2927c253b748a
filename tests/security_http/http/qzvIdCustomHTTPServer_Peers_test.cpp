// The HTTP server on a loopback port, spoken to by real clients: curl
// (methods, forms, chunked uploads, HEAD, 100-continue, keep-alive, errors,
// HTTPS with the tests' own authority), Python's http.client, raw sockets
// for what no client sends, and wrk for a bounded load.
#include "security_http/http/qzvIdHTTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/threads/qzvIdThread.h"
#include "platform/rtl/Streams.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/ChildProcess.h"
#include "support/HTTPReplies.h"
#include "support/LineServer.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"
#include "support/TlsLibrary.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::RunSubprocess;
using test::TEventCounter;
using test::THTTPReply;
using test::TPeerLink;
using test::TSubprocessResult;

// The whole stream is read from its start, wherever its position stood, and the position is left
// at the end. A null stream, which a request without a body may bring, and an empty one both give
// an empty text, so the echo below reports "body 0" for either.
String StreamText(TStream* AStream) {
    if (!AStream) return String();
    String LText(static_cast<size_t>(AStream->Size()), '\0');
    AStream->SetPosition(0);
    if (!LText.empty()) AStream->ReadBuffer(LText.data(), static_cast<int64_t>(LText.size()));
    return LText;
}

// A server on 127.0.0.1 (a free port) that answers every request with what
// it saw, unless the test gives a handler of its own.
class TServedHTTP {
public:
    TServedHTTP() {
        Server->Bindings()->Add()->SetIP("127.0.0.1");
        // A free port, not the default 80.
        Server->Bindings()->GetItem(0)->SetPort(0);
        Server->SetKeepAlive(true);
        // Counts connections, not requests. Set against Requests or the number of answers, it
        // shows whether a client's connection was used again.
        Server->OnConnect = [this](TIdContext*) { Connections.Bump(); };
        Server->OnException = [this](TIdContext*, Exception& E) {
            // A client closing its connection between requests is its right.
            if (dynamic_cast<EIdConnClosedGracefully*>(&E)) return;
            // The event comes on the server's threads while a test may be reading Failures, so
            // both sides take FLock. Whatever is stored here fails the test in the destructor
            // unless the test clears it first.
            std::lock_guard<std::mutex> L(FLock);
            Failures.push_back(E.ClassName() + ": " + E.Message());
        };
        Server->OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            Requests.Bump();
            // Handler is read on the server's threads without a lock, so a test has to set it
            // before Start and leave it alone afterwards. With a handler set, the echo below is
            // skipped altogether.
            if (Handler) {
                Handler(C, R, W);
                return;
            }
            // The echo has one line for the method and the decoded path, one for each parameter
            // and one for the body's size. "GET /2?k=v" gives "GET /2", "param k=v" and "body 0",
            // which lets tests compare whole answers.
            String LText = R->Command() + " " + R->Document() + "\n";
            for (int32_t I = 0; I < R->Params()->Count(); ++I) LText += "param " + R->Params()->Strings(I) + "\n";
            LText += "body " + IntToStr(static_cast<int64_t>(StreamText(R->PostStream()).size())) + "\n";
            W->SetContentType("text/plain");
            W->SetCharSet("utf-8");
            W->SetContentText(LText);
        };
        // Both command events get the same echo, so a DELETE is answered in the same form as a GET
        // or a POST.
        Server->OnCommandOther = Server->OnCommandGet;
    }
    // The server has to be stopped before any member goes, because its events use FLock, Failures
    // and the counters. Server is declared first and is therefore destroyed last, after all of
    // those. The message's Failures.front() is evaluated only when the expectation fails, so an
    // empty list is not touched.
    ~TServedHTTP() {
        Stop();
        std::lock_guard<std::mutex> L(FLock);
        EXPECT_TRUE(Failures.empty()) << Failures.front();
    }

    // Every client has closed by now. The server ends those connections
    // first: a stop while one is still being read cuts that read short,
    // which the server reports as an error of its own.
    void Stop() {
        // An expectation and not an assertion: even when a connection lingers, the line that
        // deactivates the server must still run. A second call finds no contexts left, which
        // matters because the TLS fixture stops the server in TearDown and the destructor then
        // does so again.
        EXPECT_TRUE(test::WaitUntil([this] { return Server->Contexts()->Count() == 0; }, 10000))
            << "a connection outlived its client";
        Server->SetActive(false);
    }

    void Start() {
        // Activation comes first. Until then the binding holds the 0 from the constructor, and
        // only the bound socket has a port that the address can be built from.
        Server->SetActive(true);
        Url = "http://127.0.0.1:" + std::to_string(Port()) ;
    }
    uint16_t Port() const { return Server->Bindings()->GetItem(0)->Port(); }
    TSubprocessResult Curl(const std::vector<std::string>& AArgs) { return test::RunCurl(AArgs); }
    std::unique_ptr<TPeerLink> Connect() {
        // A failed connect gives null, so tests assert on the result before they use it.
        int LFd = test::ConnectLoopback(Port());
        return LFd >= 0 ? std::make_unique<TPeerLink>(LFd) : nullptr;
    }

    TOwned<TIdHTTPServer> Server{new TIdHTTPServer()};
    TIdHTTPCommandEvent Handler;
    TEventCounter Connections;
    TEventCounter Requests;
    std::string Url;
    std::mutex FLock;
    std::vector<String> Failures;
};

class HTTPServerPeers : public ::testing::Test, public TServedHTTP {};

//--- curl --------------------------------------------------------------------------------------

TEST_F(HTTPServerPeers, AnswersCurlsMethodsAndParameters) {
    Start();
    // The path and the query are decoded separately: %20 becomes a space in the document, and
    // %C3%A4 becomes the two UTF-8 bytes of one letter. The query itself is no part of the
    // document.
    TSubprocessResult R = Curl({Url + "/a%20b/c?x=1&y=%C3%A4"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "GET /a b/c\nparam x=1\nparam y=\xC3\xA4\nbody 0\n");

    R = Curl({"-X", "DELETE", Url + "/item/7"});
    EXPECT_EQ(R.Output, "DELETE /item/7\nbody 0\n");

    // A form's fields arrive as parameters, with "+" read as a space, and leave no body for the
    // handler. The JSON upload after it is not a form, so its 7 bytes stay in the post stream and
    // no parameter appears.
    R = Curl({"-d", "name=J%C3%B6rg&note=a+b", Url + "/form"});
    EXPECT_EQ(R.Output, "POST /form\nparam name=J\xC3\xB6rg\nparam note=a b\nbody 0\n");

    R = Curl({"-H", "Content-Type: application/json", "--data-binary", "{\"k\":1}", Url + "/json"});
    EXPECT_EQ(R.Output, "POST /json\nbody 7\n");
}

TEST_F(HTTPServerPeers, ReadsCurlsChunkedUploadAndAnswersItsContinueExpectation) {
    test::TTempFolder LFolder("qzv-http");
    const std::string LFile = LFolder.File("upload.bin");
    test::WriteTextFile(LFile, std::string(300000, 'u'));
    Start();
    // Given this header, curl sends chunks and no Content-Length. The 300000 in the answer
    // therefore counts the payload alone, with the chunk sizes and line ends removed.
    TSubprocessResult R = Curl({"-v", "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: application/octet-stream",
                                "--data-binary", "@" + LFile, Url + "/up"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "POST /up\nbody 300000\n");
    EXPECT_NE(R.Errors.find("> Transfer-Encoding: chunked"), std::string::npos);

    R = Curl({"-v", "-H", "Expect: 100-continue", "-H", "Content-Type: application/octet-stream", "--data-binary",
              "@" + LFile, Url + "/up"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    // The answer alone would prove nothing, since curl sends the body anyway after a short wait
    // without an interim reply. Only the 100 line in its -v trace shows that the server answered
    // the expectation.
    EXPECT_NE(R.Errors.find("< HTTP/1.1 100 Continue"), std::string::npos) << R.Errors;
    EXPECT_EQ(R.Output, "POST /up\nbody 300000\n");
}

TEST_F(HTTPServerPeers, AnswersHeadWithHeadersOnly) {
    Start();
    TSubprocessResult R = Curl({"-I", Url + "/"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << R.Output;
    // The length of the text the handler set ("HEAD /\nbody 0\n"), none of
    // which is sent.
    EXPECT_NE(R.Output.find("Content-Length: 14\r\n"), std::string::npos) << R.Output;
}

TEST_F(HTTPServerPeers, KeepsCurlsConnectionAliveOrClosesItAsConfigured) {
    Start();
    // One curl process fetches all three addresses and may reuse its connection between them. The
    // sentence looked for below is curl's own -v message, and the server's count of 1 confirms it
    // from the other side.
    TSubprocessResult R = Curl({"-v", Url + "/1", Url + "/2", Url + "/3"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "GET /1\nbody 0\nGET /2\nbody 0\nGET /3\nbody 0\n");
    EXPECT_NE(R.Errors.find("Re-using existing connection"), std::string::npos) << R.Errors;
    EXPECT_EQ(Connections.Value(), 1);

    R = Curl({"-v", "-H", "Connection: close", Url + "/4", Url + "/5"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_NE(R.Errors.find("< Connection: close"), std::string::npos);
    // The first run made one connection and these two requests make one each, so the total is 3. A
    // new process cannot inherit the earlier one's connection.
    EXPECT_TRUE(Connections.WaitFor(3));
}

TEST_F(HTTPServerPeers, ClosesAfterEveryRequestWithoutKeepAlive) {
    Server->SetKeepAlive(false);
    Start();
    TSubprocessResult R = Curl({"-v", Url + "/1", Url + "/2"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "GET /1\nbody 0\nGET /2\nbody 0\n");
    EXPECT_EQ(R.Errors.find("Re-using existing connection"), std::string::npos) << R.Errors;
    EXPECT_TRUE(Connections.WaitFor(2));
}

TEST_F(HTTPServerPeers, AnswersCurlWithTheErrorsTheRequestsEarn) {
    // A limit of 1000 bytes makes the 2000 byte upload below too large, which earns the 413. It is
    // set before Start, like the other settings here.
    Server->SetMaxMemoryPostSize(1000);
    Handler = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        if (R->Document() == "/missing") W->SetResponseNo(404);
        if (R->Document() == "/fails") throw EIdException("the secret is 42");
    };
    Start();
    // The handler causes only the 404 and the 500, the server itself the rest. "Host:" with no
    // value makes curl leave that header out, which HTTP/1.1 does not allow, and --path-as-is
    // keeps curl from folding "/../x" before it is sent. The address comes last in each case, so
    // LArgs.back() can name the case in a message.
    const std::vector<std::pair<std::vector<std::string>, std::string>> KCases = {
        {{Url + "/missing"}, "404"},
        {{"-H", "Host:", Url + "/"}, "400"},
        {{"--path-as-is", Url + "/../x"}, "400"},
        {{"--data-binary", std::string(2000, 'b'), "-H", "Content-Type: text/plain", Url + "/big"}, "413"},
        {{Url + "/fails"}, "500"},
        {{"-H", "Authorization: Bearer abc", Url + "/"}, "401"},
    };
    for (const auto& [LArgs, LCode] : KCases) {
        // The body is thrown away and curl prints just the status code, so the output can be
        // compared with LCode as a whole.
        std::vector<std::string> LAll = {"-o", "/dev/null", "-w", "%{http_code}"};
        LAll.insert(LAll.end(), LArgs.begin(), LArgs.end());
        TSubprocessResult R = Curl(LAll);
        EXPECT_EQ(R.ExitCode, 0) << LArgs.back() << ": " << R.Errors;
        EXPECT_EQ(R.Output, LCode) << LArgs.back();
    }
    // The exact text shows that the exception's message stays on the server. The exception must
    // not reach OnException either, because the fixture's destructor demands an empty Failures.
    TSubprocessResult R = Curl({Url + "/fails"});
    EXPECT_EQ(R.Output, "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>");
}

//--- Python's http.client ----------------------------------------------------------------------

TEST_F(HTTPServerPeers, ServesPythonsHttpClientOnOneConnection) {
    Start();
    // Each reply is read to its end before the next request, as http.client requires on a shared
    // connection. Newlines become "|" so that one reply fills one line. The iterator has no known
    // length, so its two pieces go out as chunks of 3 and 4 bytes, the "body 7" expected below.
    const std::string LScript = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=20)
for path in ('/one', '/two?k=v'):
    c.request('GET', path)
    r = c.getresponse()
    print(r.status, r.getheader('Connection'), r.read().decode().replace('\n', '|'))
c.request('POST', '/chunked', body=iter([b'abc', b'defg']), encode_chunked=True,
          headers={'Content-Type': 'text/plain'})
r = c.getresponse()
print(r.status, r.read().decode().replace('\n', '|'))
c.close()
)";
    TSubprocessResult R = RunSubprocess(test::PythonScript(LScript, {std::to_string(Port())}));
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output,
              "200 keep-alive GET /one|body 0|\n"
              "200 keep-alive GET /two|param k=v|body 0|\n"
              "200 POST /chunked|body 7|\n");
    EXPECT_EQ(Connections.Value(), 1);
}

//--- Raw sockets: what clients do not send ----------------------------------------------------------

TEST_F(HTTPServerPeers, SendsTheInterimContinueBeforeReadingTheBody) {
    Start();
    auto L = Connect();
    ASSERT_TRUE(L);
    L->Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n"
            "Content-Length: 5\r\n\r\n");
    // The body is held back until the interim reply and its empty line are in. A server that
    // waited for the 5 bytes first would leave both sides waiting. The final answer follows on the
    // same connection.
    EXPECT_EQ(L->RecvLine(), "HTTP/1.1 100 Continue\r\n");
    EXPECT_EQ(L->RecvLine(), "\r\n");
    L->Send("hello");
    THTTPReply R = test::ReadHTTPReply(*L);
    EXPECT_EQ(R.Code, 200);
    EXPECT_EQ(R.Body, "POST /e\nbody 5\n");
}

TEST_F(HTTPServerPeers, EndsTheConnectionSilentlyOnALineWithoutASpace) {
    std::atomic<int> LParseErrors{0};
    // This replaces the fixture's recorder, so the expected parse error is counted here and does
    // not end up in Failures, where it would fail the destructor's check.
    Server->OnException = [&](TIdContext*, Exception& E) {
        if (dynamic_cast<EIdHTTPErrorParsingCommand*>(&E)) ++LParseErrors;
    };
    Start();
    auto L = Connect();
    ASSERT_TRUE(L);
    L->Send("HELLO\r\n\r\n");
    EXPECT_EQ(L->RecvUntilClosed(), "");
    // The client can see the connection close before the server's thread has reported the error,
    // so the count is waited for.
    EXPECT_TRUE(test::WaitUntil([&] { return LParseErrors.load() == 1; }));
}

TEST_F(HTTPServerPeers, NeverTakesABodyItRefusedForTheNextRequest) {
    Server->SetMaxMemoryPostSize(16);
    Start();
    const std::string KSmuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
    // Each request is refused while unread bytes follow its headers: a chunk size that is no
    // number, a length of 99 over the limit of 16 with only 35 bytes behind it, and a length that
    // is no number. Were the connection kept, the server would go on to read KSmuggled as a
    // request.
    const std::vector<std::string> KRequests = {
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nnot-hex\r\n" + KSmuggled,
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99\r\n\r\n" + KSmuggled,
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n" + KSmuggled,
    };
    for (const std::string& LRequest : KRequests) {
        auto L = Connect();
        ASSERT_TRUE(L);
        L->Send(LRequest);
        // The read ends only when the server closes, so the close itself is tested too. A second
        // reply in the text would mean that KSmuggled had been answered.
        std::vector<THTTPReply> LReplies = test::ParseHTTPReplies(L->RecvUntilClosed());
        ASSERT_EQ(LReplies.size(), 1u) << LRequest;
        EXPECT_NE(LReplies[0].Code, 200) << LRequest;
        EXPECT_EQ(LReplies[0].Header("Connection"), "close");
    }
    // The handler ran neither for the refused requests nor for the one hidden behind them.
    EXPECT_EQ(Requests.Value(), 0);
}

TEST_F(HTTPServerPeers, AnswersPipelinedRequestsInOrder) {
    Start();
    auto L = Connect();
    ASSERT_TRUE(L);
    // All three requests go out in one send, before any answer is read. The last asks for a close,
    // without which RecvUntilClosed would have nothing to end it on a kept connection.
    L->Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"
            "GET /3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    std::vector<THTTPReply> LReplies = test::ParseHTTPReplies(L->RecvUntilClosed());
    ASSERT_EQ(LReplies.size(), 3u);
    EXPECT_EQ(LReplies[0].Body, "GET /1\nbody 0\n");
    EXPECT_EQ(LReplies[2].Body, "GET /3\nbody 0\n");
    EXPECT_EQ(LReplies[2].Header("Connection"), "close");
}

//--- HTTPS ---------------------------------------------------------------------------------------

class HTTPServerTls : public test::TlsLibraryTest, public TServedHTTP {
protected:
    // The TLS handler and its certificate have to be in place before Start, which each test calls
    // itself after its own settings.
    void SetUp() override {
        test::TlsLibraryTest::SetUp();
        auto* LIO = new TIdServerIOHandlerSSLOpenSSL(Server.get());
        LIO->SSLOptions()->CertFile = test::TTestPKI::Get().Localhost().Chain;
        LIO->SSLOptions()->KeyFile = test::TTestPKI::Get().Localhost().Key;
        Server->SetIOHandler(LIO);
    }
    void TearDown() override {
        // The connections and the server end before the base fixture tears down. Leaving this to
        // the destructor would be too late, as that runs after TearDown.
        Stop();
        test::TlsLibraryTest::TearDown();
    }
};

TEST_F(HTTPServerTls, SpeaksHttpsOnAnyPortWithTheTestAuthority) {
    Server->SetSessionState(true);
    Server->SetAutoStartSession(true);
    Server->SetSessionTimeOut(60000);
    Start();
    ASSERT_NE(Port(), 443);
    // The server listens on 127.0.0.1, which the name may not stand for
    // first: the address is named.
    const std::string LUrl = "https://localhost:" + std::to_string(Port());
    TSubprocessResult R = Curl({"-i", "--resolve", "localhost:" + std::to_string(Port()) + ":127.0.0.1", "--cacert",
                                test::TTestPKI::Get().Root(), LUrl + "/secure?a=1", LUrl + "/2"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_NE(R.Output.find("GET /secure\nparam a=1\nbody 0\n"), std::string::npos) << R.Output;
    // Secure depends on the connection: the session tests over plain HTTP expect the same cookie
    // without it.
    EXPECT_NE(R.Output.find("; Path=/; Secure; HttpOnly"), std::string::npos) << "the session cookie over TLS";
    EXPECT_TRUE(Connections.WaitFor(1));

    R = Curl({Url + "/"});
    EXPECT_NE(R.ExitCode, 0) << "no plain text on a TLS port: " << R.Output;
    // The refused handshake is the server's to report.
    EXPECT_TRUE(test::WaitUntil([&] {
        std::lock_guard<std::mutex> L(FLock);
        return Failures.size() == 1 && Failures[0].find("http request") != String::npos;
    }));
    std::lock_guard<std::mutex> L(FLock);
    // This failure was expected. Left in the list, it would fail the destructor's check.
    Failures.clear();
}

TEST_F(HTTPServerTls, ServesPlainTextOnAPortTheApplicationExempts) {
    // The TLS handler from SetUp stays installed, and this answer alone turns TLS off for the
    // port. That is why the plain http address in Url works here.
    Server->OnQuerySSLPort = [](uint16_t, bool& VUseSSL) { VUseSSL = false; };
    Start();
    TSubprocessResult R = Curl({Url + "/plain"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "GET /plain\nbody 0\n");
}

//--- Load -------------------------------------------------------------------------------------------

TEST_F(HTTPServerPeers, LosesAndLeaksNothingUnder64KeepAliveConnections) {
    ASSERT_TRUE(test::ProgramExists("wrk")) << "wrk is installed by scripts/deps.sh";
    Handler = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        W->SetContentType("text/plain");
        W->SetContentText(String(1024, 'w'));
    };
    Start();
    // Once one connection came and went, the listener keeps a thread ready
    // for the next.
    ASSERT_EQ(Curl({"-o", "/dev/null", Url + "/"}).ExitCode, 0);
    ASSERT_TRUE(test::WaitUntil([&] { return Server->Contexts()->Count() == 0; }));
    // The baseline is taken only after the warm-up connection has gone, so that the idle
    // listener's ready thread is counted in it and does not look like a leak at the end.
    const int32_t LThreadsBefore = IdThreadCount().Value();
    TSubprocessResult R = RunSubprocess({"wrk", "-t4", "-c64", "-d2s", "--timeout", "5s", Url + "/"}, "", 60000);
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    // wrk prints these two lines only when it has something to report, so their absence means no
    // failed connection, no timeout and no error status.
    EXPECT_EQ(R.Output.find("Socket errors"), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("Non-2xx"), std::string::npos) << R.Output;
    const size_t LAt = R.Output.find(" requests in ");
    ASSERT_NE(LAt, std::string::npos) << R.Output;
    // Goes back from " requests in " to the start of its line, where wrk puts the total. For a
    // line such as "  5000 requests in 2.00s", stol skips the blanks and stops after 5000.
    const long LDone = std::stol(R.Output.substr(R.Output.rfind('\n', LAt) + 1));
    EXPECT_GT(LDone, 1000);
    // Not an equality: the warm-up request is counted as well, and wrk may stop with requests
    // under way that the server handled but wrk did not count.
    EXPECT_GE(Requests.Value(), LDone) << "every answer wrk counted was a request the server handled";
    // curl's one connection and wrk's 64 make 65, which leaves room for 3 more. A server that
    // dropped connections between requests would go far past this.
    EXPECT_LE(Connections.Value(), 64 + 4);
    EXPECT_TRUE(test::WaitUntil([&] { return Server->Contexts()->Count() == 0; }, 10000))
        << "every connection ended with its client";
    EXPECT_TRUE(test::WaitUntil([&] { return IdThreadCount().Value() <= LThreadsBefore; }, 10000))
        << IdThreadCount().Value() << " threads, " << LThreadsBefore << " before";
}

}  // namespace
}  // namespace qzv
