/*
 * Checks helpers that classify request header lists, extract paths, queries and credentials, frame
 * text in streams, convert bytes, split URLs and hand calls to the main thread. Header lists come
 * in two shapes: HTTP/1, a request line followed by "Name: value" lines, and HTTP/2, "name=value"
 * lines with entries such as ":method=POST". Several helpers are tried on both, because they must
 * recognise the shape before they read it. The threading tests start a worker that hands over a
 * call, while the test's own thread pumps the queue so that the call can run.
 */
#include "foundation/base/qzvWebSocket_Helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "support/HexBytes.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// A request list built in place (string lists do not copy).
#define QZV_LINES(Name, ...) \
    TStringList Name;        \
    Name.AddStrings({__VA_ARGS__})

//--- Request-line tests ------------------------------------------------------------

TEST(WebSocketHelpers, RequestLineTests) {
    QZV_LINES(LUpgrade, "GET /chat HTTP/1.1", "Host: h", "Upgrade: WebSocket", "Connection: Upgrade");
    QZV_LINES(LPost, "POST /qzv/xhr/send HTTP/1.1", "Content-Length: 2");
    QZV_LINES(LHTTP2Post, ":method=POST", ":path=/app/qzv/xhr/1");
    QZV_LINES(LHTTP2Get, ":method=GET", ":path=/app/qzv/xhr/1");
    QZV_LINES(LPolicy, "<policy-file-request/>");
    TStringList LEmpty;

    EXPECT_EQ(GetGETRequestLine(LUpgrade), "GET /chat HTTP/1.1");
    // The getters are tied to their method: a POST list gives an empty string here, as does an
    // empty list further down.
    EXPECT_EQ(GetGETRequestLine(LPost), "");
    EXPECT_EQ(GetPOSTRequestLine(LPost), "POST /qzv/xhr/send HTTP/1.1");
    EXPECT_EQ(GetGETRequestLine(LEmpty), "");

    EXPECT_TRUE(IsHTTP1Request(LUpgrade));
    EXPECT_FALSE(IsHTTP1Request(LHTTP2Post));
    EXPECT_TRUE(IsWebSocketUpgradeRequest(LUpgrade));
    EXPECT_FALSE(IsWebSocketUpgradeRequest(LPost));
    QZV_LINES(LPostUpgrade, "POST /chat HTTP/1.1", "Upgrade: websocket");
    // An Upgrade header in a POST does not make the request a WebSocket upgrade.
    EXPECT_FALSE(IsWebSocketUpgradeRequest(LPostUpgrade));

    EXPECT_TRUE(IsFlashPolicyRequest(LPolicy));
    EXPECT_FALSE(IsFlashPolicyRequest(LUpgrade));

    QZV_LINES(LEvents, "GET /events HTTP/1.1", "Accept: text/event-stream");
    QZV_LINES(LEventsAndHtml, "GET /events HTTP/1.1", "Accept: text/event-stream, text/html");
    EXPECT_TRUE(IsEventStreamRequest(LEvents));
    // Accepting text/html next to text/event-stream is enough to stop the request from counting as
    // an event stream.
    EXPECT_FALSE(IsEventStreamRequest(LEventsAndHtml));

    EXPECT_TRUE(IsXHRRequest(LPost));
    EXPECT_TRUE(IsXHRRequest(LHTTP2Post));
    // This list and LHTTP2Post have the same path, so the method alone makes the difference.
    EXPECT_FALSE(IsXHRRequest(LHTTP2Get));
    EXPECT_FALSE(IsXHRRequest(LUpgrade));
    QZV_LINES(LProtocol, "POST /qzv/protocol/json HTTP/1.1");
    QZV_LINES(LHTTP2Protocol, ":method=POST", ":path=/x/qzv/protocol/json");
    EXPECT_TRUE(IsProtocolPostRequest(LProtocol));
    // The path may have a prefix, here /x, in front of the /qzv part.
    EXPECT_TRUE(IsProtocolPostRequest(LHTTP2Protocol));
    EXPECT_FALSE(IsProtocolPostRequest(LPost));

    EXPECT_TRUE(RequestLineMatchesPath(LUpgrade, "chat"));
    EXPECT_FALSE(RequestLineMatchesPath(LUpgrade, "other"));
    EXPECT_FALSE(RequestLineMatchesPath(LEmpty, "chat"));
    QZV_LINES(LToken, "POST /oauth/token HTTP/1.1", "Host: h");
    EXPECT_TRUE(RequestPathMatches(LToken, "/oauth/token", "POST"));
    EXPECT_FALSE(RequestPathMatches(LToken, "/oauth/authorize", "GET"));
    QZV_LINES(LHTTP2Token, ":method=POST", ":path=/oauth/token");
    // For the HTTP/2 list the path decides: the call passes GET while the list says POST, and the
    // result is still true.
    EXPECT_TRUE(RequestPathMatches(LHTTP2Token, "/oauth/token", "GET"));
}

TEST(WebSocketHelpers, AuthenticationEndpoints) {
    QZV_LINES(LUrl, "GET /qzv/auth/url/user/pw HTTP/1.1");
    QZV_LINES(LSession, "GET /qzv/auth/session/abc HTTP/1.1");
    // Lower-case "get" and upper-case "QZV" check that the endpoint match ignores case.
    QZV_LINES(LRequest, "get /QZV/req/auth/session/x HTTP/1.1");
    EXPECT_TRUE(IsAuthURLPath(LUrl));
    EXPECT_FALSE(IsAuthSessionPath(LUrl));
    EXPECT_TRUE(IsAuthSessionPath(LSession));
    EXPECT_TRUE(IsRequestAuthSessionPath(LRequest));
    EXPECT_FALSE(IsRequestAuthSessionPath(LSession));
}

TEST(WebSocketHelpers, HTTP2Preface) {
    EXPECT_TRUE(IsHTTP2Preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    EXPECT_TRUE(IsHTTP2Preface(String("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + "\x00\x00\x12\x04"));
    // The final empty line is missing, so this is only part of the preface. More bytes after a
    // full preface are fine, fewer are not.
    EXPECT_FALSE(IsHTTP2Preface("PRI * HTTP/2.0\r\n\r\nSM\r\n"));
    EXPECT_FALSE(IsHTTP2Preface("GET / HTTP/1.1\r\n"));
}

//--- Paths and queries -------------------------------------------------------------

TEST(WebSocketHelpers, RequestLinePaths) {
    const struct {
        const char* Line;
        // Expected results per request line. LinePath and Query are filled for GET only, PostPath
        // for POST only, and Path for any method. Document is what follows the last slash, with
        // the query kept: "/a?x=1&y=2" gives "a?x=1&y=2". A line without an HTTP version gives
        // empty strings throughout.
        const char *LinePath, *Query, *PostPath, *Path, *Document;
    } KCases[] = {
        {"GET /qzv/auth/url/user/pw HTTP/1.1", "/qzv/auth/url/user/pw", "", "", "/qzv/auth/url/user/pw", "pw"},
        {"GET /a?x=1&y=2 HTTP/1.1", "/a?x=1&y=2", "x=1&y=2", "", "/a?x=1&y=2", "a?x=1&y=2"},
        {"GET /a HTTP/1.1", "/a", "", "", "/a", "a"},
        {"GET /a/b/c.html HTTP/1.1", "/a/b/c.html", "", "", "/a/b/c.html", "c.html"},
        {"POST /upload HTTP/1.0", "", "", "/upload", "/upload", "upload"},
        {"PUT /item/7 HTTP/1.1", "", "", "", "/item/7", "7"},
        // Methods of any length.
        {"DELETE /item/7 HTTP/1.1", "", "", "", "/item/7", "7"},
        {"OPTIONS * HTTP/1.1", "", "", "", "*", "*"},
        {"GET  /spaced?q HTTP/1.1", "/spaced?q", "q", "", "/spaced?q", "spaced?q"},
        {"GET /no-version", "", "", "", "", ""},
    };
    for (const auto& C : KCases) {
        QZV_LINES(LHeaders, C.Line, "Host: h");
        EXPECT_EQ(GetRequestLinePath(LHeaders), C.LinePath) << C.Line;
        EXPECT_EQ(GetRequestLineQuery(LHeaders), C.Query) << C.Line;
        EXPECT_EQ(GetPostRequestPath(LHeaders), C.PostPath) << C.Line;
        EXPECT_EQ(GetRequestPath(LHeaders), C.Path) << C.Line;
        // This helper takes the request line itself, whereas the four above take the whole header
        // list.
        EXPECT_EQ(RequestLineDocument(C.Line), C.Document) << C.Line;
    }
}

TEST(WebSocketHelpers, HTTP2Paths) {
    QZV_LINES(LPost, ":method=POST", ":path=/api/x?y=1", ":authority=h");
    QZV_LINES(LGet, ":method=GET", ":path=/api/get");
    EXPECT_EQ(GetPostRequestPath(LPost), "/api/x?y=1");
    // The path is present, but the method is GET, so the POST getter returns an empty string.
    EXPECT_EQ(GetPostRequestPath(LGet), "");
    EXPECT_EQ(GetRequestPath(LPost), "/api/x?y=1");
    EXPECT_EQ(GetRequestPath(LGet), "/api/get");
    // GetRequestLinePath reads an HTTP/1 request line only; GetRequestPath is the one that also
    // understands ":path".
    EXPECT_EQ(GetRequestLinePath(LGet), "");
}

//--- Credentials -------------------------------------------------------------------

TEST(WebSocketHelpers, CredentialsComeFromTheAuthorizationHeaderOnly) {
    // "user:pw" and, in UTF-8, "jos\u00e9:p\u00e4ss".
    const String KBasic = "dXNlcjpwdw==";
    const String KBasicUtf8 = "am9zw6k6cMOkc3M=";
    const struct {
        std::initializer_list<String> Lines;
        // HasBasic reports the scheme alone, whether or not the credentials decode. "Basic
        // not*base64" therefore has HasBasic true and an empty Basic, so a caller must check the
        // decoded text as well.
        bool HasAuthorization, HasBasic;
        const char *Basic, *Bearer;
    } KCases[] = {
        {{"GET / HTTP/1.1", "Authorization: Basic " + KBasic}, true, true, "user:pw", ""},
        {{"GET / HTTP/1.1", "authorization:basic   " + KBasic + "  "}, true, true, "user:pw", ""},
        {{"GET / HTTP/1.1", "Authorization: Basic " + KBasicUtf8}, true, true, "jos\xC3\xA9:p\xC3\xA4ss", ""},
        {{"GET / HTTP/1.1", "Authorization: Bearer XYZ"}, true, false, "", "XYZ"},
        {{"GET / HTTP/1.1", "AUTHORIZATION: bearer  abc.def-ghi "}, true, false, "", "abc.def-ghi"},
        {{":method=GET", ":path=/", "authorization=bearer XYZ"}, true, false, "", "XYZ"},
        {{":method=GET", ":path=/", "authorization=Basic " + KBasic}, true, true, "user:pw", ""},
        // Other headers, the query and the request line supply nothing.
        {{"GET / HTTP/1.1", "X-Authorization: Bearer evil"}, false, false, "", ""},
        {{"GET / HTTP/1.1", "Proxy-Authorization: Basic " + KBasic}, false, false, "", ""},
        {{"GET /?Authorization: Bearer evil HTTP/1.1", "Host: h"}, false, false, "", ""},
        {{"GET / HTTP/1.1", "Referer: http://h/?authorization=bearer evil"}, false, false, "", ""},
        {{"GET / HTTP/1.1", "Authorization : Bearer spaced-name"}, false, false, "", ""},
        // An HTTP/1 list does not take the HTTP/2 form, nor the other way round.
        {{"GET / HTTP/1.1", "authorization=bearer XYZ"}, false, false, "", ""},
        {{":method=GET", "authorization: bearer XYZ"}, false, false, "", ""},
        // The first Authorization header decides.
        {{"GET / HTTP/1.1", "Authorization: Digest x", "Authorization: Bearer late"}, true, false, "", ""},
        // Not Base64, or not UTF-8 once decoded ("/w==" is the byte 0xFF).
        {{"GET / HTTP/1.1", "Authorization: Basic not*base64"}, true, true, "", ""},
        {{"GET / HTTP/1.1", "Authorization: Basic /w=="}, true, true, "", ""},
        {{"GET / HTTP/1.1", "Authorization: Basic"}, true, true, "", ""},
        {{"GET / HTTP/1.1", "Authorization: Basically " + KBasic}, true, false, "", ""},
        {{"GET / HTTP/1.1"}, false, false, "", ""},
        {{}, false, false, "", ""},
    };
    for (const auto& C : KCases) {
        TStringList LHeaders;
        LHeaders.AddStrings(C.Lines);
        // The list's text is printed with a failure to show which row it came from.
        const String LText = LHeaders.Text();
        EXPECT_EQ(HasAuthorizationHeader(LHeaders), C.HasAuthorization) << LText;
        EXPECT_EQ(HasBasicAuthorization(LHeaders), C.HasBasic) << LText;
        // Basic credentials come back decoded, as "user:pw", while a bearer token comes back as
        // sent, without the blanks around it.
        EXPECT_EQ(GetBasicAuthorization(LHeaders), C.Basic) << LText;
        EXPECT_EQ(GetBearerToken(LHeaders), C.Bearer) << LText;
    }
}

TEST(WebSocketHelpers, ContentLengthHeader) {
    TIdHeaderList LHTTP1(QuoteHTTP);
    LHTTP1.AddValue("Content-Length", "12");
    EXPECT_EQ(GetContentLengthHeader(LHTTP1), 12);

    TIdHeaderList LHTTP2(QuoteHTTP);
    LHTTP2.Add(":method=POST");
    LHTTP2.Add("content-length=7");
    EXPECT_EQ(GetContentLengthHeader(LHTTP2), 7);
    // Reading a "name=value" line must leave the list's separator at ": ", or later lookups by
    // name would split lines in the wrong place.
    EXPECT_EQ(LHTTP2.NameValueSeparator(), ": ");

    TIdHeaderList LNone(QuoteHTTP);
    LNone.AddValue("Host", "h");
    // A missing header gives -1, which keeps it distinct from a declared length of 0.
    EXPECT_EQ(GetContentLengthHeader(LNone), -1);
    EXPECT_EQ(LNone.NameValueSeparator(), ": ");

    TIdHeaderList LBad(QuoteHTTP);
    LBad.Add("content-length=seven");
    EXPECT_THROW(GetContentLengthHeader(LBad), EConvertError);
    // The separator has to be ": " after the conversion error too, so the lookup must restore it
    // on the exception path.
    EXPECT_EQ(LBad.NameValueSeparator(), ": ");
}

//--- Streams and bytes ------------------------------------------------------------

String Content(TMemoryStream& AStream) {
    // Takes the whole buffer from its start, whatever the stream position, and does not move that
    // position.
    return String(static_cast<const char*>(AStream.Memory()), static_cast<size_t>(AStream.Size()));
}

TEST(WebSocketHelpers, LengthPrefixedFrames) {
    TMemoryStream LStream;
    WriteLengthPrefixedText("abc", LStream);
    // A frame is the byte count as ten decimal digits followed by the text, so "abc" gets the
    // prefix 0000000003.
    EXPECT_EQ(Content(LStream), "0000000003abc");
    EXPECT_EQ(LStream.Position(), 0);
    EXPECT_EQ(ReadLengthPrefixedText(LStream), "abc");
    // Reading removes the frame from the stream, so repeated reads walk through the frames.
    EXPECT_EQ(LStream.Size(), 0);

    // A new frame goes in front; frames come out newest first.
    WriteLengthPrefixedText("first", LStream);
    WriteLengthPrefixedText("\xC3\xA9t\xC3\xA9", LStream);  // 3 bytes in code page 1252
    // The literal is split because a hex escape takes every hex digit that follows it; unsplit,
    // the last \xE9 would swallow the zeros of the next prefix.
    EXPECT_EQ(Content(LStream), "0000000003\xE9t\xE9" "0000000005first");
    EXPECT_EQ(ReadLengthPrefixedText(LStream), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(LStream.Position(), 0);
    EXPECT_EQ(ReadLengthPrefixedText(LStream), "first");
    // With both frames consumed the stream is empty, and reading it gives an empty string instead
    // of an exception.
    EXPECT_EQ(ReadLengthPrefixedText(LStream), "");
}

TEST(WebSocketHelpers, ReadLengthPrefixedTextLeavesWhatIsNoFrame) {
    // In turn: a zero length, a prefix without digits, a negative length, fewer bytes than a
    // prefix needs, and a length of 9 with only 5 bytes behind it. Each gives an empty string and
    // leaves the stream's bytes as they were.
    for (const String& LContent : {String("0000000000rest"), String("xxxxxxxxxxrest"), String("-000000001rest"),
                                   String("00000"), String("0000000009short")}) {
        TMemoryStream LStream;
        LStream.WriteBuffer(LContent.data(), static_cast<int64_t>(LContent.size()));
        EXPECT_EQ(ReadLengthPrefixedText(LStream), "") << LContent;
        EXPECT_EQ(Content(LStream), LContent);
    }
}

TEST(WebSocketHelpers, TrimStreamToLastKeepsTheTail) {
    // The sizes are slightly off whole mebibytes, so a copy that moved only full blocks would lose
    // bytes. The kept tail of 1048676 bytes starts at offset 3145733 - 1048676 = 2097057.
    const TIdBytes LData = test::PseudoRandomBytes(3 * 1048576 + 5, 3);
    TMemoryStream LStream;
    LStream.WriteBuffer(LData.data(), static_cast<int64_t>(LData.size()));
    TrimStreamToLast(LStream, 1048576 + 100);
    ASSERT_EQ(LStream.Size(), 1048576 + 100);
    EXPECT_EQ(LStream.Position(), 0);
    EXPECT_EQ(0, std::memcmp(LStream.Memory(), LData.data() + LData.size() - (1048576 + 100), 1048576 + 100));

    // A limit above the current size changes nothing, and a limit of 0 empties the stream.
    TrimStreamToLast(LStream, 1 << 30);
    EXPECT_EQ(LStream.Size(), 1048576 + 100);
    TrimStreamToLast(LStream, 0);
    EXPECT_EQ(LStream.Size(), 0);
}

TEST(WebSocketHelpers, StreamAndByteHelpers) {
    TMemoryStream LStream;
    // The length of 7 counts bytes, as the accented letter takes two. The lone 0xFF is not valid
    // UTF-8 and comes back as the replacement character, EF BF BD. The write leaves the position
    // at the end, yet the whole content is returned.
    LStream.WriteBuffer("h\xC3\xA9llo\xFF", 7);
    EXPECT_EQ(StreamToText(LStream), "h\xC3\xA9llo\xEF\xBF\xBD");

    TIdBytes LDest{1, 2};
    AppendByteArray({3, 4}, LDest);
    AppendByteArray({}, LDest);
    EXPECT_EQ(LDest, (TIdBytes{1, 2, 3, 4}));

    // The handshake's accept key: Base64 of the SHA-1 digest given in hex.
    EXPECT_EQ(EncodeBase64FromHex("b37a4f2cc0624f1690f64606cf385945b2bec4ea"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_THROW(EncodeBase64FromHex("zz"), EConvertError);
}

//--- Miscellaneous -------------------------------------------------------------------

TEST(WebSocketHelpers, MasksAndPrefixes) {
    // The mask has to cover the whole text, ignoring case; "*" stands for any run of characters
    // and "?" for exactly one.
    EXPECT_TRUE(MatchesMaskText("GET /x HTTP/1.1", "get *"));
    EXPECT_TRUE(MatchesMaskText("abc", "a?c"));
    EXPECT_FALSE(MatchesMaskText("abc", "a?d"));
    EXPECT_TRUE(StartsWithText("Sec-WebSocket-Key: x", "sec-websocket-key"));
    // Case is ignored beyond ASCII too: the text starts with a capital accented letter, the prefix
    // with its small form.
    EXPECT_TRUE(StartsWithText("\xC3\x89T\xC3\x89", "\xC3\xA9t"));
    EXPECT_FALSE(StartsWithText("ab", "abc"));
}

TEST(WebSocketHelpers, DelimitedStringList) {
    TqzvDelimitedStringList LList;
    LList.SetDelimitedText("permessage-deflate; client_max_window_bits, x-webkit-deflate-frame");
    ASSERT_EQ(LList.Count(), 2);
    EXPECT_EQ(LList.Strings(0), "permessage-deflate; client_max_window_bits");
    // Only the comma separates entries. Semicolons stay inside an entry and the blank after a
    // comma is kept, so a caller that compares names has to trim first.
    EXPECT_EQ(LList.Strings(1), " x-webkit-deflate-frame");
}

TEST(WebSocketHelpers, SplitWebSocketURL) {
    String LHost;
    int32_t LPort = 0;
    bool LSecure = false;
    EXPECT_TRUE(SplitWebSocketURL("wss://host:443", LHost, LPort, LSecure));
    EXPECT_EQ(LHost, "host");
    EXPECT_EQ(LPort, 443);
    EXPECT_TRUE(LSecure);
    EXPECT_TRUE(SplitWebSocketURL("ws://127.0.0.1:8080", LHost, LPort, LSecure));
    EXPECT_EQ(LHost, "127.0.0.1");
    EXPECT_EQ(LPort, 8080);
    EXPECT_FALSE(LSecure);
    EXPECT_FALSE(SplitWebSocketURL("host:80", LHost, LPort, LSecure));
    // A missing scheme and a bracketed IPv6 host are both refused with false, not with an
    // exception.
    EXPECT_FALSE(SplitWebSocketURL("ws://[::1]:80", LHost, LPort, LSecure));
    // Everything after the colon is converted as the port, so "80/x" raises. Callers have to
    // handle an exception as well as a false result.
    EXPECT_THROW(SplitWebSocketURL("ws://host:80/x", LHost, LPort, LSecure), EConvertError);
}

//--- Main thread -----------------------------------------------------------------------

class TWorker : public TThread {
public:
    // The bodies passed in capture the test's locals by reference, so a test must wait for its
    // worker before those locals go out of scope.
    explicit TWorker(std::function<void()> ABody) : FBody(std::move(ABody)) {}

protected:
    void Execute() override { FBody(); }

private:
    std::function<void()> FBody;
};

// Runs calls handed to the main thread until the condition holds, and must itself be called on
// that thread. It gives up after ten seconds and returns false, so a lost call fails the test
// instead of hanging it.
template <class F>
bool PumpUntil(F ADone) {
    const auto LEnd = std::chrono::steady_clock::now() + 10s;
    while (!ADone()) {
        if (std::chrono::steady_clock::now() > LEnd) return false;
        CheckSynchronize(10);
    }
    return true;
}

TEST(WebSocketHelpers, QueueMethodRunsOnTheMainThreadLater) {
    // Zero means the queued call has not run yet; PumpUntil polls for the change.
    std::atomic<TThreadID> LRanOn{0};
    std::atomic<bool> LQueued{false};
    TOwned<TWorker> LWorker(new TWorker([&] {
        QueueMethod([&] { LRanOn = CurrentThreadID(); });
        LQueued = true;
    }));
    LWorker->Start();
    LWorker->WaitFor();
    EXPECT_TRUE(LQueued);
    // The queued call may still be pending after the worker has ended, and it writes to LRanOn, so
    // it has to run before this test returns.
    EXPECT_TRUE(PumpUntil([&] { return LRanOn != 0; }));
    EXPECT_EQ(LRanOn.load(), MainThreadID());
}

TEST(WebSocketHelpers, SynchronizeMethodWaitsForTheMainThread) {
    std::atomic<TThreadID> LRanOn{0};
    String LCaught;
    int LValue = 0;
    TOwned<TWorker> LWorker(new TWorker([&] {
        SynchronizeMethod([&] {
            LRanOn = CurrentThreadID();
            // A plain int is enough: the worker reads it only after SynchronizeMethod has
            // returned.
            LValue = 42;
        });
        try {
            SynchronizeMethod([] { throw EConvertError("raised on main"); });
        } catch (const EConvertError& E) {
            // The exception raised on the main thread arrives in the worker. The suffix is added
            // only if the first call had already set 42, which shows that SynchronizeMethod waits
            // for its call to finish.
            LCaught = E.Message() + (LValue == 42 ? " after the first" : "");
        }
    }));
    LWorker->Start();
    // Pumping comes before WaitFor, because the worker stays blocked in SynchronizeMethod until
    // the main thread runs its calls.
    EXPECT_TRUE(PumpUntil([&] { return LWorker->Finished(); }));
    LWorker->WaitFor();
    EXPECT_EQ(LRanOn.load(), MainThreadID());
    EXPECT_EQ(LCaught, "raised on main after the first");
}

TEST(WebSocketHelpers, OnTheMainThreadBothRunAtOnce) {
    int LCount = 0;
    QueueMethod([&] { ++LCount; });
    // Nothing has been pumped yet, so the count of 1 shows that the call ran inside QueueMethod
    // itself.
    EXPECT_EQ(LCount, 1);
    SynchronizeMethod([&] { ++LCount; });
    EXPECT_EQ(LCount, 2);
}

}  // namespace
}  // namespace qzv
