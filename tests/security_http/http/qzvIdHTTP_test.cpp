// The HTTP client against scripted peers: the bytes it writes, how it reads
// status lines, headers and bodies (the malformed ones included), the
// protocol error, authentication, the CONNECT tunnel and keep-alive.
#include "security_http/http/qzvIdHTTP.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/io/qzvIdIntercept.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "platform/rtl/Streams.h"
#include "support/HttpPeers.h"
#include "support/TempFolder.h"

namespace qzv {
namespace {

using test::THttpReply;
using test::TScriptedHttp;

// A response with its Content-Length.
std::string Reply(const std::string& AStatus, const std::string& AHeaders, const std::string& ABody) {
    return "HTTP/1.1 " + AStatus + "\r\n" + AHeaders + "Content-Length: " + std::to_string(ABody.size()) +
           "\r\n\r\n" + ABody;
}

THttpReply Ok(const std::string& ABody = "ok", const std::string& AHeaders = "") {
    return {Reply("200 OK", AHeaders, ABody)};
}

// The socket is closed (unread input may stay in the buffer).
bool IsOpen(TIdHTTP& AClient) { return AClient.IOHandler() && AClient.IOHandler()->Opened(); }

String Text(TMemoryStream& AStream) {
    return String(static_cast<const char*>(AStream.Memory()), static_cast<size_t>(AStream.Size()));
}

// Counts what reaches the transport: one Send per write of the handler.
class TSendCounter : public TIdConnectionIntercept {
public:
    using TIdConnectionIntercept::TIdConnectionIntercept;
    int Sends = 0;
    void Send(TIdBytes& ABuffer) override {
        ++Sends;
        TIdConnectionIntercept::Send(ABuffer);
    }
};

// A scheme of the tests' own: "TestScheme <user>", done after one step.
class TTestAuthentication : public TIdAuthentication {
public:
    int32_t Steps() const override { return 1; }
    String Authentication() override { return "TestScheme " + Username(); }

protected:
    TIdAuthWhatsNext DecideNext() override {
        if (Username().empty()) return wnAskTheProgram;
        FCurrentStep = 1;
        return wnDoRequest;
    }
};

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        C->SetReadTimeout(5000);
        C->SetConnectTimeout(5000);
        RegisterAuthScheme("TestScheme", TIdAuthenticationClass::Of<TTestAuthentication>());
    }
    void TearDown() override { UnregisterAuthScheme("TestScheme"); }

    TOwned<TIdHTTP> C{new TIdHTTP()};
};

//--- The request on the wire ------------------------------------------------------------

TEST_F(HttpClient, GetWritesTheRequestLineHostAndNoLength) {
    TScriptedHttp S({Ok("body")});
    EXPECT_EQ(C->Get(S.Url("/path/doc?x=1")), "body");
    ASSERT_EQ(S.Requests().size(), 1u);
    const test::THttpRequestText R = S.Requests()[0];
    EXPECT_EQ(R.RequestLine(), "GET /path/doc?x=1 HTTP/1.1");
    EXPECT_EQ(R.Header("Host"), "127.0.0.1:" + std::to_string(S.Port()));
    EXPECT_EQ(R.Header("User-Agent"), gsIdDefaultUserAgent);
    EXPECT_EQ(R.Header("Accept"), gsIdDefaultAccept);
    EXPECT_FALSE(R.HasHeader("Content-Length"));
    EXPECT_EQ(C->ResponseCode(), 200);
    EXPECT_EQ(C->ResponseText(), "HTTP/1.1 200 OK");
}

TEST_F(HttpClient, PostGoesAsHttp10OnAFreshConnectionUnlessKeptOrig) {
    TScriptedHttp S({Ok(), Ok(), Ok(), Ok()});
    C->Get(S.Url("/first"));
    TStringStream LBody("name=value");
    C->Post(S.Url("/form"), &LBody);
    EXPECT_EQ(S.Connections(), 2) << "the kept connection was closed before the POST";
    EXPECT_EQ(C->ProtocolVersion(), pv1_1) << "restored afterwards";
    C->SetHTTPOptions(C->HTTPOptions() + hoKeepOrigProtocol);
    C->Post(S.Url("/kept"), &LBody);
    TStringStream LEmpty;
    C->Post(S.Url("/nothing"), static_cast<TStream*>(nullptr), &LEmpty);
    const auto R = S.Requests();
    ASSERT_EQ(R.size(), 4u);
    EXPECT_EQ(R[1].RequestLine(), "POST /form HTTP/1.0");
    EXPECT_EQ(R[1].Header("Connection"), "keep-alive");
    EXPECT_EQ(R[1].Header("Content-Length"), "10");
    EXPECT_EQ(R[1].Body, "name=value");
    EXPECT_EQ(R[2].RequestLine(), "POST /kept HTTP/1.1");
    EXPECT_EQ(R[3].Header("Content-Length"), "0") << "a POST without a body says so";
}

TEST_F(HttpClient, HeadAndSmallBodyLeaveInOneWrite) {
    TScriptedHttp S({Ok(), Ok()});
    TOwned<TSendCounter> LCounter(new TSendCounter());
    C->SetIntercept(LCounter.get());
    C->SetHTTPOptions(C->HTTPOptions() + hoKeepOrigProtocol);
    TStringStream LBody(String(1000, 'b'));
    C->Put(S.Url("/put"), &LBody);
    EXPECT_EQ(LCounter->Sends, 1);
    C->Get(S.Url("/get"));
    EXPECT_EQ(LCounter->Sends, 2);
    C->SetIntercept(nullptr);
}

TEST_F(HttpClient, MethodsThatNeedHttp11RaiseBeforeSending) {
    TScriptedHttp S({Ok()});
    C->SetProtocolVersion(pv1_0);
    TStringStream LBody("x");
    for (const char* LMethod : {"PUT", "PATCH", "DELETE", "OPTIONS", "TRACE"}) {
        try {
            C->DoHTTPRequest(LMethod, S.Url("/x"), &LBody, nullptr, {});
            ADD_FAILURE() << LMethod << ": no exception";
        } catch (const EIdException& E) {
            EXPECT_EQ(E.Message(), RSHTTPMethodRequiresVersion) << LMethod;
        }
    }
    EXPECT_EQ(S.Connections(), 0);
}

// A line break or NUL in the method or the target, or a blank in the
// target, would split the request; nothing leaves.
TEST_F(HttpClient, RequestLineSplittingIsRefused) {
    TScriptedHttp S({Ok()});
    struct TCase {
        const char* Method;
        std::string Path;
        const char* Message;
    };
    const TCase KCases[] = {
        {"GET\r\nX-Injected: 1\r\n", "/a", RSHTTPMethodInvalidChar},
        {"GET", "/a\r\nX-Injected: 1", RSHTTPTargetInvalidChar},
        {"GET", "/a\nb", RSHTTPTargetInvalidChar},
        {"GET", std::string("/a\0b", 4), RSHTTPTargetInvalidChar},
        {"GET", "/a b", RSHTTPTargetInvalidChar},
        {"GET", "/a\tb", RSHTTPTargetInvalidChar},
    };
    for (const TCase& K : KCases) {
        try {
            C->DoHTTPRequest(K.Method, S.Url(K.Path), nullptr, nullptr, {});
            ADD_FAILURE() << "no exception for " << K.Path;
        } catch (const EIdException& E) {
            EXPECT_EQ(E.Message(), K.Message) << K.Path;
        }
    }
    EXPECT_EQ(S.Requests().size(), 0u);
}

TEST_F(HttpClient, OptionsStarAndTraceAndDeleteWithBody) {
    TScriptedHttp S({Ok(), Ok(), Ok("gone")});
    C->Options(S.Url("/*"));
    C->Trace(S.Url("/t"));
    EXPECT_EQ(C->Delete(S.Url("/d"), "caf\xC3\xA9"), "gone");
    const auto R = S.Requests();
    ASSERT_EQ(R.size(), 3u);
    EXPECT_EQ(R[0].RequestLine(), "OPTIONS * HTTP/1.1");
    EXPECT_EQ(R[1].RequestLine(), "TRACE /t HTTP/1.1");
    EXPECT_EQ(R[2].RequestLine(), "DELETE /d HTTP/1.1");
    EXPECT_EQ(R[2].Body, "caf\xE9") << "the body text in the system code page";
}

TEST_F(HttpClient, FormFieldsAreEncoded) {
    TScriptedHttp S({Ok(), Ok(), Ok()});
    TStringList LFields;
    LFields.Add("a b=\xC3\xA4");
    LFields.Add("x=1");
    C->Post(S.Url("/form"), &LFields);
    // A character the encoding lacks goes as its escaped reference.
    TStringList LOne;
    LOne.Add("name=\xE2\x82\xAC and \xC3\xA9");
    C->Post(S.Url("/latin1"), &LOne, IdTextEncodingOfCodePage(28591));
    C->SetHTTPOptions(C->HTTPOptions() - hoForceEncodeParams);
    C->Post(S.Url("/raw"), &LFields);
    const auto R = S.Requests();
    ASSERT_EQ(R.size(), 3u);
    EXPECT_EQ(R[0].Body, "a+b=%C3%A4&x=1");
    EXPECT_EQ(R[0].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(R[1].Body, "name=%26%238364%3B+and+%E9");
    EXPECT_EQ(R[2].Body, "a b=?&x=1") << "unencoded, in the library's default (ASCII) encoding";
}

// Through a proxy the target is the absolute URL; a default port leaves
// the Host header without one.
TEST_F(HttpClient, ThroughAProxyTheTargetIsAbsolute) {
    TScriptedHttp LProxy({Ok("via proxy")});
    C->ProxyParams().SetProxyServer("127.0.0.1");
    C->ProxyParams().SetProxyPort(LProxy.Port());
    C->Request()->SetUsername("user");
    C->Request()->SetPassword("secret");
    EXPECT_EQ(C->Get("http://example.test/path?q=1"), "via proxy");
    const auto R = LProxy.Requests();
    ASSERT_EQ(R.size(), 1u);
    EXPECT_EQ(R[0].RequestLine(), "GET http://example.test/path?q=1 HTTP/1.1") << "no user information in it";
    EXPECT_EQ(R[0].Header("Host"), "example.test");
}

//--- Status lines and headers ----------------------------------------------------------------

TEST_F(HttpClient, StatusLinesAreParsed) {
    struct TCase {
        const char* Line;
        int32_t Code;
        TIdHTTPProtocolVersion Version;
    };
    const TCase KCases[] = {
        {"HTTP/1.1 200.5 Fine", 200, pv1_1}, {"HTTP/1.0 200 OK", 200, pv1_0}, {"garbage", -1, pv1_0},
        {"HTTP/1.1   204   No Content", 204, pv1_1}, {"HTTP/2 200", 200, pv1_0},
    };
    for (const TCase& K : KCases) {
        TIdHTTPResponse& R = *C->Response();
        R.SetResponseText(K.Line);
        EXPECT_EQ(R.ResponseCode(), K.Code) << K.Line;
        EXPECT_EQ(R.ResponseVersion(), K.Version) << K.Line;
    }
}

TEST_F(HttpClient, InterimResponsesAreSkipped) {
    TScriptedHttp S({{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + Reply("200 OK", "", "real")}});
    EXPECT_EQ(C->Get(S.Url("/")), "real");
    EXPECT_EQ(C->ResponseCode(), 200);
}

TEST_F(HttpClient, SwitchingProtocolsReturnsWithoutABody) {
    TScriptedHttp S({{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: test\r\n\r\nframes"}});
    TMemoryStream LBody;
    C->Get(S.Url("/upgrade"), &LBody);
    EXPECT_EQ(C->ResponseCode(), 101);
    EXPECT_EQ(LBody.Size(), 0);
    ASSERT_TRUE(C->Connected()) << "HTTP/1.1 keeps the connection";
    EXPECT_EQ(C->IOHandler()->ReadString(6), "frames");
}

// More header lines than allowed close the connection instead of reading
// the rest of the block as the body.
TEST_F(HttpClient, TooManyHeaderLinesRaise) {
    std::string LHeaders;
    for (int I = 0; I < 6; ++I) LHeaders += "X-H" + std::to_string(I) + ": v\r\n";
    TScriptedHttp S({{Reply("200 OK", LHeaders, "body")}, {Reply("200 OK", LHeaders, "body")}});
    C->SetMaxHeaderLines(7);  // six and Content-Length
    EXPECT_EQ(C->Get(S.Url("/fits")), "body");
    C->SetMaxHeaderLines(6);
    try {
        C->Get(S.Url("/over"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), RSHTTPTooManyHeaderLines);
    }
    EXPECT_FALSE(IsOpen(*C));
}

TEST_F(HttpClient, HeadersAvailableCanStopTheCall) {
    TScriptedHttp S({Ok("unread")});
    bool LFired = false;
    C->OnHeadersAvailable = [&](TObject*, TIdHeaderList* AHeaders, bool& VContinue) {
        LFired = AHeaders->Values("Content-Length") == "6";
        VContinue = false;
    };
    TMemoryStream LBody;
    C->Get(S.Url("/"), &LBody);
    EXPECT_TRUE(LFired);
    EXPECT_EQ(LBody.Size(), 0);
    EXPECT_FALSE(IsOpen(*C));
}

//--- Bodies -----------------------------------------------------------------------------------

TEST_F(HttpClient, BodiesByLengthChunksAndClose) {
    struct TCase {
        const char* Name;
        THttpReply Reply;
        const char* Body;
    };
    const TCase KCases[] = {
        {"length zero", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, ""},
        {"until close", {"HTTP/1.1 200 OK\r\n\r\nall of it", true}, "all of it"},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\nX-T: 1\r\n\r\n"},
         "abcdefg"},
        {"chunk sizes in hex with blanks", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n A \r\n0123456789\r\n0\r\n\r\n"},
         "0123456789"},
        {"multipart",
         {"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=XyZ\r\n\r\n--XyZ\r\n\r\npart\r\n--XyZ--\r\n"},
         "--XyZ\r\n\r\npart\r\n--XyZ--"},
        {"multipart ended by the close",
         {"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=XyZ\r\n\r\n--XyZ\r\n\r\npart", true},
         "--XyZ\r\n\r\npart"},
    };
    for (const TCase& K : KCases) {
        TScriptedHttp S({K.Reply});
        TMemoryStream LBody;
        C->Get(S.Url("/"), &LBody);
        EXPECT_EQ(Text(LBody), K.Body) << K.Name;
        C->Disconnect();
    }
}

TEST_F(HttpClient, ChunkTrailersJoinTheHeadersAndChunksPassTheEvent) {
    TScriptedHttp S({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext\r\nabcd\r\n0\r\nX-T: 1\r\n\r\n"}});
    std::vector<String> LChunks;
    C->OnChunkReceived = [&](TObject*, TIdBytes& AChunk) {
        LChunks.emplace_back(AChunk.begin(), AChunk.end());
        AChunk = {'A', 'B'};
    };
    TMemoryStream LBody;
    C->Get(S.Url("/"), &LBody);
    EXPECT_EQ(Text(LBody), "AB");
    EXPECT_EQ(LChunks, std::vector<String>{"abcd"});
    EXPECT_EQ(C->Response()->RawHeaders().Values("X-T"), "1");
}

TEST_F(HttpClient, OptionsLeaveChunkedAndMultipartBodiesToTheCaller) {
    TScriptedHttp S({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}});
    C->SetHTTPOptions(C->HTTPOptions() + hoNoReadChunked);
    TMemoryStream LBody;
    C->Get(S.Url("/"), &LBody);
    EXPECT_EQ(LBody.Size(), 0);
    ASSERT_TRUE(C->Connected());
    EXPECT_EQ(C->IOHandler()->ReadLn(), "3");
}

// A body where none is expected (HEAD, 204, 304) is looked for only when
// asked.
TEST_F(HttpClient, UnexpectedBodiesAreReadOnlyWhenAsked) {
    const THttpReply K204{"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nstray"};
    TScriptedHttp S({K204, K204});
    TMemoryStream LBody;
    C->Get(S.Url("/"), &LBody);
    EXPECT_EQ(LBody.Size(), 0);
    C->SetHTTPOptions(C->HTTPOptions() + hoWaitForUnexpectedData);
    C->Get(S.Url("/"), &LBody);
    EXPECT_EQ(LBody.Size(), 0) << "discarded: a 204 has no body for the caller";
    EXPECT_EQ(C->IOHandler()->InputBuffer()->Size(), 0) << "but it was read";
}

// Malformed or cut-off bodies raise; none is taken for a complete one.
TEST_F(HttpClient, BrokenBodiesRaise) {
    struct TCase {
        const char* Name;
        THttpReply Reply;
        const char* Message;
    };
    const TCase KCases[] = {
        {"close before the length", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true},
         RSConnectionClosedGracefully},
        {"close inside a chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc", true},
         RSConnectionClosedGracefully},
        {"chunk size not hexadecimal", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
         RSHTTPInvalidChunkSize},
        {"empty chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nabc\r\n0\r\n\r\n"},
         RSHTTPInvalidChunkSize},
        {"chunk size beyond 64 bits",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc\r\n0\r\n\r\n"},
         RSHTTPInvalidChunkSize},
        {"chunk size beyond a signed count",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nabc\r\n0\r\n\r\n"},
         RSHTTPInvalidChunkSize},
        {"chunk size with a sign", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n"},
         RSHTTPInvalidChunkSize},
    };
    for (const TCase& K : KCases) {
        TScriptedHttp S({K.Reply});
        TMemoryStream LBody;
        try {
            C->Get(S.Url("/"), &LBody);
            ADD_FAILURE() << K.Name << ": no exception";
        } catch (const EIdException& E) {
            EXPECT_EQ(E.Message(), K.Message) << K.Name;
        }
        EXPECT_FALSE(IsOpen(*C)) << K.Name;
    }
}

TEST_F(HttpClient, TooManyTrailerLinesRaise) {
    std::string LTrailers;
    for (int I = 0; I < 4; ++I) LTrailers += "X-T" + std::to_string(I) + ": v\r\n";
    TScriptedHttp S({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + LTrailers + "\r\n"}});
    C->SetMaxHeaderLines(3);
    try {
        C->Get(S.Url("/"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), RSHTTPTooManyHeaderLines);
    }
}

// A body without a length waits at most ReadTimeout between its pieces.
TEST_F(HttpClient, PausesInBodiesWithoutALengthTimeOut) {
    const THttpReply KReplies[] = {
        {"HTTP/1.1 200 OK\r\n\r\nthe start", false, false, true},
        {"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\nstart", false, false, true},
    };
    for (const THttpReply& LReply : KReplies) {
        TScriptedHttp S({LReply});
        C->SetReadTimeout(300);
        TMemoryStream LBody;
        EXPECT_THROW(C->Get(S.Url("/"), &LBody), EIdReadTimeout) << LReply.Bytes;
        EXPECT_FALSE(IsOpen(*C));
    }
}

TEST_F(HttpClient, ResetInABodyUntilTheCloseRaises) {
    for (const char* LHead : {"HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: multipart/x; boundary=B\r\n\r\n"}) {
        TScriptedHttp S({{std::string(LHead) + "partial", false, true}});
        TMemoryStream LBody;
        EXPECT_THROW(C->Get(S.Url("/"), &LBody), EIdSocketError) << LHead;
    }
}

TEST_F(HttpClient, XmlBodiesGiveTheirCharset) {
    struct TCase {
        const char* Name;
        std::string Body;
        const char* ContentType;
        const char* Charset;
    };
    std::string LUtf16LE;
    for (char C : std::string("<?xml encoding=\"US-ASCII\"?><a/>")) LUtf16LE += std::string{C, '\0'};
    const TCase KCases[] = {
        {"declaration", "<?xml version=\"1.0\" encoding = 'ISO-8859-2'?><a/>", "application/xml", "ISO-8859-2"},
        {"none", "<a/>", "application/soap+xml", "UTF-8"},
        {"UTF-8 mark", "\xEF\xBB\xBF<a/>", "application/xml", "UTF-8"},
        {"UTF-16 big-endian mark", std::string("\xFE\xFF\0<", 4), "application/xml", "UTF-16BE"},
        {"UCS-4 little-endian mark", std::string("\xFF\xFE\0\0", 4), "application/xml", "UCS-4LE"},
        {"UTF-16 declaration without a mark", LUtf16LE, "application/xml", "US-ASCII"},
        {"EBCDIC declaration",
         "\x4C\x6F\xA7\x94\x93\x40\x85\x95\x83\x96\x84\x89\x95\x87\x7E\x7F\xC5\xC2\xC3\xC4\xC9\xC3\x7F\x6F\x6E",
         "application/xml", "EBCDIC"},
    };
    for (const TCase& K : KCases) {
        TScriptedHttp S({Ok(K.Body, std::string("Content-Type: ") + K.ContentType + "\r\n")});
        TMemoryStream LBody;
        C->Get(S.Url("/"), &LBody);
        EXPECT_EQ(C->Response()->CharSet(), K.Charset) << K.Name;
        C->Disconnect();
    }
    // Scanning can be switched off.
    TScriptedHttp S({Ok("<?xml encoding='X-1'?>", "Content-Type: application/xml\r\n")});
    C->SetHTTPOptions(C->HTTPOptions() + hoNoParseXmlCharset);
    TMemoryStream LBody;
    C->Get(S.Url("/"), &LBody);
    EXPECT_EQ(C->Response()->CharSet(), "");
}

// The meta tags of an HTML page add their headers; its Set-Cookie is kept.
TEST_F(HttpClient, HtmlMetaTagsAddHeadersCharsetAndCookies) {
    const std::string LPage =
        "<html><head><meta http-equiv=\"Set-Cookie\" content=\"meta=1\">"
        "<meta http-equiv=\"X-From-Meta\" content=\"yes\"><meta http-equiv=\"Not A Header\" content=\"x\">"
        "<meta charset=\"windows-1252\"></head></html>";
    const THttpReply KPage = Ok(LPage, "Content-Type: text/html\r\n");
    TScriptedHttp S({KPage, Ok("x"), KPage, KPage});
    EXPECT_EQ(C->Get(S.Url("/page.html")), LPage);
    EXPECT_EQ(C->Response()->RawHeaders().Values("X-From-Meta"), "yes");
    EXPECT_EQ(C->Response()->RawHeaders().IndexOf("Not A Header: x"), -1) << "page text, not a header";
    EXPECT_EQ(C->Response()->CharSet(), "windows-1252");
    C->Get(S.Url("/next"));
    EXPECT_EQ(S.Requests()[1].Header("Cookie"), "meta=1");
    // A stream that is not in memory gets the page after the scan.
    test::TTempFolder LDir("qzv_http");
    {
        TFileStream LFile(LDir.File("page.html"), fmCreate);
        C->Get(S.Url("/page.html"), &LFile);
        EXPECT_EQ(LFile.Size(), static_cast<int64_t>(LPage.size()));
    }
    EXPECT_EQ(C->Response()->RawHeaders().Values("X-From-Meta"), "yes");
    C->SetHTTPOptions(C->HTTPOptions() + hoNoParseMetaHTTPEquiv);
    C->SetCookieManager(nullptr);
    C->Get(S.Url("/page.html"));
    EXPECT_EQ(C->Response()->RawHeaders().Values("X-From-Meta"), "");
    EXPECT_EQ(C->CookieManager()->CookieCollection().Count(), 0);
}

//--- Protocol errors ----------------------------------------------------------------------------

TEST_F(HttpClient, ErrorStatusesRaiseWithTheirBody) {
    const std::string KBody = "{\"error\":\"missing\"}";
    TScriptedHttp S({{Reply("404 Not Found", "Content-Type: application/json\r\n", KBody)},
                     {Reply("404 Not Found", "", KBody)},
                     {Reply("404 Not Found", "", KBody)},
                     {Reply("500 Oops", "", KBody)}});
    TMemoryStream LBody;
    try {
        C->Get(S.Url("/missing"), &LBody);
        ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 404);
        EXPECT_EQ(E.Message(), "HTTP/1.1 404 Not Found");
        EXPECT_EQ(E.ErrorMessage(), KBody);
    }
    EXPECT_EQ(LBody.Size(), 0) << "the caller's stream stays untouched";
    EXPECT_TRUE(C->Connected()) << "the error body was read whole";
    C->Get(S.Url("/missing"), &LBody, {404});
    EXPECT_EQ(LBody.Size(), 0);
    C->SetHTTPOptions(C->HTTPOptions() + hoWantProtocolErrorContent);
    C->Get(S.Url("/missing"), &LBody, {404});
    EXPECT_EQ(Text(LBody), KBody);
    C->SetHTTPOptions(C->HTTPOptions() + hoNoProtocolErrorException);
    EXPECT_EQ(C->Get(S.Url("/fails")), KBody);
    EXPECT_EQ(C->ResponseCode(), 500);
}

TEST_F(HttpClient, AnErrorBodyCutByTheCloseStillRaisesTheStatus) {
    TScriptedHttp S({{"HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nbusy", true}});
    try {
        C->Get(S.Url("/"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 503);
        EXPECT_EQ(E.ErrorMessage(), "busy");
    }
}

//--- Redirects ----------------------------------------------------------------------------------

TEST_F(HttpClient, RedirectsRaiseUnlessHandled) {
    TScriptedHttp S({{Reply("302 Found", "Location: /next\r\n", "")},
                     {Reply("302 Found", "", "")},
                     {Reply("301 Moved", "Location: /moved\r\n", "")},
                     Ok("arrived")});
    try {
        C->Get(S.Url("/"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 302);
    }
    C->SetHandleRedirects(true);
    try {
        C->Get(S.Url("/"));
        ADD_FAILURE() << "no exception without Location";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 302);
    }
    // The event may change the target and the method.
    int32_t LCount = 0;
    C->OnRedirect = [&](TObject*, String& ADest, int32_t& ANum, bool& AHandled, String& AMethod) {
        LCount = ANum;
        EXPECT_EQ(ADest, "/moved");
        ADest = "/elsewhere";
        AMethod = "OPTIONS";
        AHandled = true;
    };
    EXPECT_EQ(C->Get(S.Url("/old")), "arrived");
    EXPECT_EQ(LCount, 1);
    EXPECT_EQ(S.Requests().back().RequestLine(), "OPTIONS /elsewhere HTTP/1.1");
}

TEST_F(HttpClient, TheRedirectMaximumReturnsTheLastRedirect) {
    TScriptedHttp S({{Reply("302 Found", "Location: /one\r\n", "")}, {Reply("302 Found", "Location: /two\r\n", "")}});
    C->SetHandleRedirects(true);
    C->SetRedirectMaximum(2);
    C->Get(S.Url("/"));
    EXPECT_EQ(C->ResponseCode(), 302);
    EXPECT_EQ(C->Response()->Location(), "/two");
    EXPECT_EQ(C->RedirectCount(), 2);
    EXPECT_EQ(S.Requests().size(), 2u);
}

// A relative target stays on the server, its IP version included.
TEST_F(HttpClient, ARelativeRedirectKeepsTheServer) {
    TScriptedHttp S({{Reply("307 Temporary", "Location: /next\r\n", "")}, Ok("v6")}, true);
    C->SetHandleRedirects(true);
    EXPECT_EQ(C->Get(S.Url("/start")), "v6");
    ASSERT_EQ(S.Requests().size(), 2u);
    EXPECT_EQ(S.Requests()[1].RequestLine(), "GET /next HTTP/1.1");
    EXPECT_EQ(S.Requests()[1].Header("Host"), "[::1]:" + std::to_string(S.Port()));
}

// Authorization and Cookie lines stay with the origin they were given for;
// they are back on the next request there.
TEST_F(HttpClient, CredentialsStayWithTheirOrigin) {
    TScriptedHttp B({{Reply("401 Unauthorized", "WWW-Authenticate: Basic realm=\"b\"\r\n", "")}, Ok("B")});
    TScriptedHttp A({{Reply("302 Found", "Location: " + B.Url("/landing") + "\r\n", "")},
                     {Reply("302 Found", "Location: /same\r\n", "")},
                     Ok("A")});
    C->SetHandleRedirects(true);
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    C->Request()->SetUsername("alice");
    C->Request()->SetPassword("s3cret");
    C->Request()->SetBasicAuthentication(true);
    C->Request()->CustomHeaders().AddValue("Authorization", "Bearer token");
    C->Request()->CustomHeaders().AddValue("Cookie", "own=1");
    C->Request()->CustomHeaders().AddValue("X-Other", "kept");
    try {
        C->Get(A.Url("/start"));
        ADD_FAILURE() << "another origin's 401 is not answered with the caller's credentials";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 401);
    }
    ASSERT_EQ(A.Requests().size(), 1u);
    EXPECT_EQ(A.Requests()[0].Header("Authorization"), "Basic YWxpY2U6czNjcmV0");
    EXPECT_EQ(A.Requests()[0].Header("Cookie"), "own=1");
    ASSERT_EQ(B.Requests().size(), 1u);
    EXPECT_FALSE(B.Requests()[0].HasHeader("Authorization"));
    EXPECT_FALSE(B.Requests()[0].HasHeader("Cookie"));
    EXPECT_EQ(B.Requests()[0].Header("X-Other"), "kept");
    // The caller's request is unchanged, and the same origin gets it all.
    EXPECT_EQ(C->Request()->CustomHeaders().Values("Authorization"), "Bearer token");
    EXPECT_EQ(C->Get(A.Url("/again")), "A");
    ASSERT_EQ(A.Requests().size(), 3u);
    for (size_t I = 1; I < 3; ++I) {
        EXPECT_EQ(A.Requests()[I].Header("Authorization"), "Basic YWxpY2U6czNjcmV0") << I;
        EXPECT_EQ(A.Requests()[I].Header("Cookie"), "own=1") << I;
    }
}

//--- Authentication -----------------------------------------------------------------------------

std::string Challenge(const std::string& ALines) { return Reply("401 Unauthorized", ALines, "denied"); }

TEST_F(HttpClient, BasicIsRepeatedInTheCallOnlyWithInProcessAuth) {
    const std::string K401 = Challenge("WWW-Authenticate: Basic realm=x\r\n");
    TScriptedHttp S({{K401}, Ok("in"), {K401}, Ok("next call")});
    C->Request()->SetUsername("alice");
    C->Request()->SetPassword("s3cret");
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    EXPECT_EQ(C->Get(S.Url("/a")), "in");
    EXPECT_EQ(C->AuthRetries(), 1);
    EXPECT_EQ(S.Requests()[1].Header("Authorization"), "Basic YWxpY2U6czNjcmV0");
    // Without the option the call fails with the status; the prepared
    // scheme answers on the next call.
    TIdAuthentication* LUsed = C->Request()->Authentication();
    C->Request()->SetAuthentication(nullptr);
    LUsed->Free();
    C->SetHTTPOptions(C->HTTPOptions() - hoInProcessAuth);
    try {
        C->Get(S.Url("/b"));
        ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 401);
        EXPECT_EQ(E.ErrorMessage(), "denied");
    }
    ASSERT_NE(C->Request()->Authentication(), nullptr);
    EXPECT_EQ(C->Get(S.Url("/b")), "next call");
    EXPECT_EQ(S.Requests()[3].Header("Authorization"), "Basic YWxpY2U6czNjcmV0");
}

// The same for a proxy's 407: the call fails with the status, the prepared
// proxy scheme answers on the next call.
TEST_F(HttpClient, AProxyChallengeRaisesWithoutInProcessAuth) {
    const std::string K407 = Reply("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=p\r\n", "who");
    TScriptedHttp LProxy({{K407}, Ok("via proxy")});
    C->ProxyParams().SetProxyServer("127.0.0.1");
    C->ProxyParams().SetProxyPort(LProxy.Port());
    C->ProxyParams().SetProxyUsername("pu");
    C->ProxyParams().SetProxyPassword("pp");
    try {
        C->Get("http://example.test/");
        ADD_FAILURE() << "no exception";
    } catch (const EIdHTTPProtocolException& E) {
        EXPECT_EQ(E.ErrorCode(), 407);
        EXPECT_EQ(E.ErrorMessage(), "who");
    }
    EXPECT_NE(C->ProxyParams().Authentication(), nullptr);
    EXPECT_EQ(C->Get("http://example.test/"), "via proxy");
    const auto R = LProxy.Requests();
    ASSERT_EQ(R.size(), 2u);
    EXPECT_FALSE(R[0].HasHeader("Proxy-Authorization"));
    EXPECT_EQ(R[1].Header("Proxy-Authorization"), "Basic cHU6cHA=");
}

TEST_F(HttpClient, TheRetryLimitEndsInTheProtocolError) {
    const std::string K401 = Challenge("WWW-Authenticate: Basic realm=x\r\n");
    TScriptedHttp S({{K401}, {K401}, {K401}, {K401}, Ok()});
    C->Request()->SetUsername("alice");
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    EXPECT_THROW(C->Get(S.Url("/")), EIdHTTPProtocolException);
    EXPECT_EQ(S.Requests().size(), 4u) << "three repeats; the fourth 401 raises";
}

TEST_F(HttpClient, AChallengeWithoutARegisteredSchemeRaisesAtOnce) {
    TScriptedHttp S({{Challenge("WWW-Authenticate: Bearer realm=api\r\n")}});
    C->Request()->SetUsername("alice");
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    EXPECT_THROW(C->Get(S.Url("/")), EIdHTTPProtocolException);
    EXPECT_EQ(S.Requests().size(), 1u);
}

// Basic only when nothing else registered is offered; the event decides
// last.
TEST_F(HttpClient, TheSchemeIsChosenOverBasic) {
    struct TCase {
        const char* Challenges;
        const char* Expected;
    };
    const TCase KCases[] = {
        {"WWW-Authenticate: Basic realm=x\r\nWWW-Authenticate: TestScheme\r\n", "TestScheme alice"},
        {"WWW-Authenticate: Unknown a=b\r\nWWW-Authenticate: Basic realm=x\r\n", "Basic YWxpY2U6"},
        {"WWW-Authenticate: TestScheme\r\nWWW-Authenticate: Basic realm=x\r\n", "TestScheme alice"},
    };
    for (const TCase& K : KCases) {
        TScriptedHttp S({{Challenge(K.Challenges)}, Ok()});
        TOwned<TIdHTTP> H(new TIdHTTP());
        H->SetReadTimeout(5000);
        H->Request()->SetUsername("alice");
        H->SetHTTPOptions(H->HTTPOptions() + hoInProcessAuth);
        H->Get(S.Url("/"));
        EXPECT_EQ(S.Requests()[1].Header("Authorization"), K.Expected) << K.Challenges;
    }
    TScriptedHttp S({{Challenge("WWW-Authenticate: Basic realm=x\r\nWWW-Authenticate: TestScheme\r\n")}, Ok()});
    C->Request()->SetUsername("alice");
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    C->OnSelectAuthorization = [](TObject*, TIdAuthenticationClass& AClass, TIdHeaderList* AInfo) {
        EXPECT_EQ(AInfo->Count(), 2);
        AClass = TIdAuthenticationClass::Of<TIdBasicAuthentication>();
    };
    C->Get(S.Url("/"));
    EXPECT_EQ(S.Requests()[1].Header("Authorization"), "Basic YWxpY2U6");
}

TEST_F(HttpClient, TheApplicationIsAskedForMissingCredentials) {
    const std::string K401 = Challenge("WWW-Authenticate: TestScheme\r\n");
    TScriptedHttp S({{K401}, Ok("in"), {K401}});
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    int LAsked = 0;
    C->OnAuthorization = [&](TObject*, TIdAuthentication* A, bool& AHandled) {
        ++LAsked;
        A->SetUsername("bob");
        AHandled = true;
    };
    EXPECT_EQ(C->Get(S.Url("/")), "in");
    EXPECT_EQ(LAsked, 1);
    EXPECT_EQ(S.Requests()[1].Header("Authorization"), "TestScheme bob");
    EXPECT_EQ(C->Request()->Username(), "bob");
    // An answer that gives nothing new ends the handshake rather than
    // asking for ever.
    TScriptedHttp S2({{K401}});
    TOwned<TIdHTTP> H(new TIdHTTP());
    H->SetReadTimeout(5000);
    H->SetHTTPOptions(H->HTTPOptions() + hoInProcessAuth);
    int LAsked2 = 0;
    H->OnAuthorization = [&](TObject*, TIdAuthentication*, bool& AHandled) {
        ++LAsked2;
        AHandled = true;
    };
    EXPECT_THROW(H->Get(S2.Url("/")), EIdHTTPProtocolException);
    EXPECT_EQ(LAsked2, 1);
}

// A finished handshake goes to the authentication manager when the
// connection closes.
TEST_F(HttpClient, FinishedAuthenticationsGoToTheManager) {
    TScriptedHttp S({{Challenge("WWW-Authenticate: TestScheme\r\n")}, Ok()});
    TOwned<TIdAuthenticationManager> LManager(new TIdAuthenticationManager());
    C->SetAuthenticationManager(LManager.get());
    C->Request()->SetUsername("carol");
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    C->Get(S.Url("/area/page"));
    ASSERT_NE(C->Request()->Authentication(), nullptr);
    C->Disconnect();
    EXPECT_EQ(C->Request()->Authentication(), nullptr);
    ASSERT_EQ(LManager->Authentications().Count(), 1);
    EXPECT_GE(LManager->Authentications().Items(0)->Params().IndexOf("Username: carol"), 0);
    LManager.reset();
    EXPECT_EQ(C->AuthenticationManager(), nullptr) << "a freed manager is let go";
}

//--- The CONNECT tunnel -------------------------------------------------------------------------

class HttpTunnel : public HttpClient {
protected:
    void Through(TScriptedHttp& AProxy) {
        C->ProxyParams().SetProxyServer("127.0.0.1");
        C->ProxyParams().SetProxyPort(AProxy.Port());
        C->SetHTTPOptions(C->HTTPOptions() + hoNonSSLProxyUseConnectVerb);
    }
};

TEST_F(HttpTunnel, ConnectThenTheRequestInside) {
    TScriptedHttp LProxy({{"HTTP/1.1 200 Connection established\r\nSet-Cookie: proxy=1\r\n\r\n"}, Ok("inside")});
    Through(LProxy);
    C->ProxyParams().SetBasicAuthentication(true);
    C->ProxyParams().SetProxyUsername("proxyuser");
    C->ProxyParams().SetProxyPassword("proxypass");
    EXPECT_EQ(C->Get("http://target.test:8080/x"), "inside");
    const auto R = LProxy.Requests();
    ASSERT_EQ(R.size(), 2u);
    EXPECT_EQ(R[0].RequestLine(), "CONNECT target.test:8080 HTTP/1.1");
    EXPECT_EQ(R[0].Header("Host"), "target.test:8080");
    EXPECT_EQ(R[0].Header("Proxy-Connection"), "keep-alive");
    EXPECT_EQ(R[0].Header("Proxy-Authorization"), "Basic cHJveHl1c2VyOnByb3h5cGFzcw==");
    EXPECT_EQ(R[1].RequestLine(), "GET http://target.test:8080/x HTTP/1.1");
    EXPECT_FALSE(R[1].HasHeader("Proxy-Authorization")) << "the proxy's credentials do not go into the tunnel";
    EXPECT_FALSE(R[1].HasHeader("Cookie")) << "the proxy's cookie is not the target's";
    EXPECT_EQ(LProxy.Connections(), 1);
}

TEST_F(HttpTunnel, AnIPv6DestinationIsWrittenInBrackets) {
    TScriptedHttp LProxy({{"HTTP/1.1 200 OK\r\n\r\n"}, Ok("inside")});
    Through(LProxy);
    EXPECT_EQ(C->Get("http://[2001:db8::1]:8080/"), "inside");
    EXPECT_EQ(LProxy.Requests()[0].RequestLine(), "CONNECT [2001:db8::1]:8080 HTTP/1.1");
    EXPECT_EQ(LProxy.Requests()[0].Header("Host"), "[2001:db8::1]:8080");
}

// Without a tunnel nothing else is sent, whatever
// hoNoProtocolErrorException says, and the next call asks for a tunnel
// again.
TEST_F(HttpTunnel, ARefusedConnectRaises) {
    for (bool LQuiet : {false, true}) {
        const THttpReply K403{Reply("403 Forbidden", "", "no")};
        TScriptedHttp LProxy({K403, K403, Ok("never")});
        Through(LProxy);
        if (LQuiet) C->SetHTTPOptions(C->HTTPOptions() + hoNoProtocolErrorException);
        for (int LCall = 0; LCall < 2; ++LCall) {
            try {
                C->Get("http://target.test/secret");
                ADD_FAILURE() << "no exception";
            } catch (const EIdHTTPProtocolException& E) {
                EXPECT_EQ(E.ErrorCode(), 403);
                EXPECT_EQ(E.Message(), "HTTP/1.1 403 Forbidden");
            }
        }
        const auto R = LProxy.Requests();
        ASSERT_EQ(R.size(), 2u) << "only the CONNECTs";
        EXPECT_EQ(R[1].RequestLine(), "CONNECT target.test:80 HTTP/1.1");
    }
}

TEST_F(HttpTunnel, ProxyAuthenticationIsAnsweredInProcess) {
    TScriptedHttp LProxy({{Reply("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=p\r\n", "")},
                          {"HTTP/1.1 200 OK\r\n\r\n"},
                          Ok("inside")});
    Through(LProxy);
    C->SetHTTPOptions(C->HTTPOptions() + hoInProcessAuth);
    C->ProxyParams().SetProxyUsername("pu");
    C->ProxyParams().SetProxyPassword("pp");
    EXPECT_EQ(C->Get("http://target.test/"), "inside");
    const auto R = LProxy.Requests();
    ASSERT_EQ(R.size(), 3u);
    EXPECT_FALSE(R[0].HasHeader("Proxy-Authorization"));
    EXPECT_EQ(R[1].RequestLine(), "CONNECT target.test:80 HTTP/1.1");
    EXPECT_EQ(R[1].Header("Proxy-Authorization"), "Basic cHU6cHA=");
    EXPECT_EQ(C->AuthProxyRetries(), 1);
}

TEST_F(HttpTunnel, TooManyHeaderLinesInTheConnectReplyRaise) {
    std::string LHeaders;
    for (int I = 0; I < 5; ++I) LHeaders += "X-P" + std::to_string(I) + ": v\r\n";
    TScriptedHttp LProxy({{"HTTP/1.1 200 OK\r\n" + LHeaders + "\r\n"}, Ok("never")});
    Through(LProxy);
    C->SetMaxHeaderLines(4);
    try {
        C->Get("http://target.test/");
        ADD_FAILURE() << "no exception";
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), RSHTTPTooManyHeaderLines);
    }
    EXPECT_EQ(LProxy.Requests().size(), 1u);
}

//--- Connections and components --------------------------------------------------------------

TEST_F(HttpClient, KeepAliveFollowsTheResponse) {
    TScriptedHttp S({Ok("1"), Ok("2", "Connection: close\r\n"), Ok("3"), {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n4"},
                     Ok("5")});
    for (int I = 0; I < 5; ++I) C->Get(S.Url("/"));
    // 1 and 2 on the first connection, which 2 closes; 3 and 4 on the
    // second, which the HTTP/1.0 reply without "keep-alive" closes; 5 on a
    // third.
    EXPECT_EQ(S.Connections(), 3);
    C->SetProtocolVersion(pv1_0);
    TScriptedHttp S10({{"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\na"},
                       {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nb"},
                       {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nc"}});
    for (int I = 0; I < 3; ++I) C->Get(S10.Url("/"));
    EXPECT_EQ(S10.Connections(), 2) << "HTTP/1.0 keeps a connection only when the reply says keep-alive";
}

TEST_F(HttpClient, AFailureInTheMiddleOfAResponseClosesTheConnection) {
    TScriptedHttp S({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome", false, false, true}, Ok("fresh")});
    C->SetReadTimeout(300);
    EXPECT_THROW(C->Get(S.Url("/slow")), EIdReadTimeout);
    EXPECT_FALSE(IsOpen(*C));
    C->SetReadTimeout(5000);
    EXPECT_EQ(C->Get(S.Url("/next")), "fresh");
    EXPECT_EQ(S.Connections(), 2);
}

TEST_F(HttpClient, UnknownProtocolWithoutAPort) {
    EXPECT_THROW(C->Get("ftp://host.test/file"), EIdUnknownProtocol);
}

TEST_F(HttpClient, CookiesAreSentBackAndManagersLetGo) {
    TScriptedHttp S({Ok("set", "Set-Cookie: sid=abc; Path=/\r\n"), Ok(), Ok()});
    C->Get(S.Url("/login"));
    ASSERT_NE(C->CookieManager(), nullptr) << "made by the client";
    C->Get(S.Url("/page"));
    EXPECT_EQ(S.Requests()[1].Header("Cookie"), "sid=abc");
    TOwned<TIdCookieManager> LOwn(new TIdCookieManager());
    C->SetCookieManager(LOwn.get());
    C->Get(S.Url("/page"));
    EXPECT_FALSE(S.Requests()[2].HasHeader("Cookie"));
    LOwn.reset();
    EXPECT_EQ(C->CookieManager(), nullptr);
}

TEST_F(HttpClient, PostsAFileAndAMultipartStream) {
    test::TTempFolder LDir("qzv_http");
    {
        TFileStream LFile(LDir.File("body.txt"), fmCreate);
        LFile.WriteBuffer("from the file", 13);
    }
    TScriptedHttp S({Ok("got file"), Ok("got parts")});
    EXPECT_EQ(C->Post(S.Url("/file"), String(LDir.File("body.txt"))), "got file");
    TOwned<TIdMultiPartFormDataStream> LParts(new TIdMultiPartFormDataStream());
    LParts->AddFormField("field", "value");
    EXPECT_EQ(C->Post(S.Url("/parts"), LParts.get()), "got parts");
    const auto R = S.Requests();
    ASSERT_EQ(R.size(), 2u);
    EXPECT_EQ(R[0].Body, "from the file");
    EXPECT_EQ(R[1].Header("Content-Type"), LParts->RequestContentType());
    EXPECT_NE(R[1].Body.find("name=\"field\""), std::string::npos);
    EXPECT_NE(R[1].Body.find("value"), std::string::npos);
}

}  // namespace
}  // namespace qzv
