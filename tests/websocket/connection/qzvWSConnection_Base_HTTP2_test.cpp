// HTTP/2 on a server connection, against real peers over loopback: frame
// by frame through python3-hyperframe and python3-hpack (one row per RFC
// 9113 rule that matters), whole exchanges through python3-h2, nghttp,
// curl and h2load.
#include "websocket/connection/qzvWSConnection_Base_HTTP2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/HexBytes.h"
#include "support/Http2Server.h"
#include "support/TempFolder.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::RunSubprocess;
using test::THttp2LoopbackServer;
using test::THttp2ServerOptions;

// The interpreter is named by absolute path, so PATH does not decide which Python runs. It has to
// have hyperframe, hpack and h2 installed, while nghttp, curl and h2load are started by bare name.
constexpr const char* KPython = "/usr/bin/python3";

std::string Url(const THttp2LoopbackServer& S, const std::string& aPath) {
    return "http://127.0.0.1:" + std::to_string(S.Port()) + aPath;
}

//--- The layer alone -----------------------------------------------------------------------------

// A connection without a socket: what it writes is kept.
class TMemoryConnection : public test::THttp2TestConnection {
public:
    // Appends, so several writes pile up in wire order until a test clears Out. A check on Out
    // therefore also catches a frame that was written in addition to the expected one.
    void WriteBytes(const TIdBytes& aBytes) override { Out.insert(Out.end(), aBytes.begin(), aBytes.end()); }
    TIdBytes Out;
};

// Settings are changed on the write side, announced once, and then looked up on the read side. The
// peer may use the announced limits as soon as it has them, so a reader still working with its old
// values would refuse legal frames.
TEST(HTTP2ConnectionLayer, SettingsAnnouncedAndTakenByTheReader) {
    TMemoryConnection C;
    TqzvHTTP2_Frame_Settings& S = C.HTTP2FrameWrite().Frame_Settings();
    // The setters run in the order 5, 1, 4, 6 of the setting identifiers, while the frame expected
    // below lists them as 1, 4, 5, 6. The values all differ, so a mix-up between two settings
    // shows in the bytes.
    S.SetMaxFrameSize(32768);
    S.SetHeaderTableSize(8192);
    S.SetInitialWindowSize(1048576);
    S.SetMaxHeaderListSize(10000);
    S.SetEnableConnectProtocol(true);
    int LUpdates = 0;
    // Hooked up before SetTransport and SendHTTP2Settings, so that an update raised by either call
    // is counted. The two together must raise exactly one, of type 1, with the connection itself
    // as sender.
    C.OnUpdate = [&](TqzvWSConnection* aConnection, int32_t aType) {
        EXPECT_EQ(aConnection, &C);
        EXPECT_EQ(aType, 1);
        ++LUpdates;
    };
    C.SetTransport(trpHTTP2);
    // Expected on the wire: length 0x18 = 24, type 4, no flags, stream 0, then four entries of six
    // octets. They read 1 = 0x2000 (8192), 4 = 0x100000 (1048576), 5 = 0x8000 (32768) and 6 =
    // 0x2710 (10000). A fifth entry would raise the length to 0x1e, so the header alone already
    // tells that one was added.
    C.SendHTTP2Settings();
    EXPECT_TRUE(C.Enabled());
    EXPECT_EQ(LUpdates, 1);
    // No WebSocket runs over HTTP/2 here: ENABLE_CONNECT_PROTOCOL is never
    // announced.
    EXPECT_EQ(test::BytesToLowerHex(C.Out),
              "000018040000000000" "000100002000" "000400100000" "000500008000" "000600002710");
    // The frame object that parses input, separate from the one the settings were made on. Nothing
    // in the test sets these values on it directly, so they can only have come over from the write
    // side.
    TqzvHTTP2_Frame& R = C.HTTP2FrameRead();
    EXPECT_EQ(R.MaxFrameSize(), 32768);
    EXPECT_EQ(R.HPACK().DynamicTableSizeLimit(), 8192);
    EXPECT_EQ(R.LocalInitialWindowSize(), 1048576);
    EXPECT_EQ(R.HPACK().MaxHeaderListSize(), 10000);
}

// Out is cleared between the steps so that each comparison covers the frames of one call alone. No
// stream is opened in the test, which is why the GOAWAY names stream 0.
TEST(HTTP2ConnectionLayer, PingsGoAwayAndTheLastRaisedStream) {
    TMemoryConnection C;
    C.SetTransport(trpHTTP2);
    // A PING is 8 payload octets, type 6, on stream 0. The flags octet is 0 because the frame is a
    // request; an answer would carry ACK, which is 1.
    C.SendHTTP2Ping();
    EXPECT_EQ(test::BytesToLowerHex(C.Out), "000008060000000000" "0000000000000000");
    C.Out.clear();
    // The connection's own ping is the same frame on this transport.
    C.Ping("no text on this transport");
    EXPECT_EQ(test::BytesToLowerHex(C.Out), "000008060000000000" "0000000000000000");
    C.Out.clear();
    // The GOAWAY payload is two 32-bit numbers: the last stream taken up, here 0, and the error
    // code, where 0 is NO_ERROR, an orderly end.
    C.Close();
    EXPECT_EQ(test::BytesToLowerHex(C.Out), "000008070000000000" "00000000" "00000000");
    EXPECT_TRUE(C.Disconnected());
    C.Out.clear();
    // The connection already counts as disconnected, so a repeated Close has to write nothing at
    // all. Out was emptied just before, which makes a second GOAWAY visible.
    C.Close();
    EXPECT_TRUE(C.Out.empty()) << "one GOAWAY per connection";
}

//--- Frame-level rows ------------------------------------------------------------------------

enum TServerKind {
    // Defaults: 100 streams, 65535-octet windows, 16384-octet frames.
    skDefault,
    // 2 streams, a 16384-octet stream window, frames up to 131072 octets.
    skSmall
};

// One conversation for the script, its steps parted by " ; ". Example: in BothWindowsBoundASend a
// body of 100000 octets stops at 65535, where both windows are used up. "window 1 40000" widens
// the stream alone, so the count must stay at 65535. Only "window 0 40000" frees the remaining
// 34465.
struct TRow {
    // Serves twice: as the suffix of the GoogleTest name and as the key that the script repeats
    // before PASS. It must be unique and made of letters and digits, or the test registration
    // fails, and a tab in it would break the script's input line.
    const char* Name;
    // Selects the limits the row's numbers are built on. With skSmall a DATA frame of 70000 octets
    // fits the 131072 frame limit but passes the 65535 octets a connection starts with, so the
    // connection ends. One of 20000 passes just the 16384 of the stream, so stream 1 is reset and
    // stream 3 is still answered.
    TServerKind Server;
    // Steps of tests/support/h2_conformance.py; "START" stands for the
    // preface and an empty SETTINGS frame.
    const char* Steps;
};

// Each row expects the RFC 9113 answer.
const TRow KRows[] = {
    // Preface and first frame.
    {"PrefaceAndSettingsAreAcknowledged", skDefault,
     "START ; expect settings 3=100 ; expect settings-ack ; expect open"},
    {"HeadersBeforeSettings", skDefault, "preface ; headers 1 es ; expect goaway PROTOCOL_ERROR"},
    {"PingBeforeSettings", skDefault, "preface ; ping 0001020304050607 ; expect goaway PROTOCOL_ERROR"},
    {"WrongPreface", skDefault, "raw 505249202a20485454502f312e310d0a0d0a534d0d0a0d0a ; expect closed"},
    // SETTINGS.
    {"SettingsAckWithPayload", skDefault, "START ; frame 4 ack 0 000300000064 ; expect goaway FRAME_SIZE_ERROR"},
    {"SettingsOfSevenOctets", skDefault, "START ; frame 4 - 0 00030000006400 ; expect goaway FRAME_SIZE_ERROR"},
    {"SettingsOnAStream", skDefault, "START ; frame 4 - 1 ; expect goaway PROTOCOL_ERROR"},
    {"EnablePushTwo", skDefault, "START ; settings 2=2 ; expect goaway PROTOCOL_ERROR"},
    {"InitialWindowTwoToThe31", skDefault, "START ; settings 4=2147483648 ; expect goaway FLOW_CONTROL_ERROR"},
    {"MaxFrameSizeTooSmall", skDefault, "START ; settings 5=16383 ; expect goaway PROTOCOL_ERROR"},
    {"MaxFrameSizeTooLarge", skDefault, "START ; settings 5=16777216 ; expect goaway PROTOCOL_ERROR"},
    {"UnknownSettingIgnored", skDefault, "START ; settings 255=1 ; expect settings-ack ; expect open"},
    {"SettingsChangeOnlyWhatTheyCarry", skDefault,
     "START ; settings 4=100 ; settings 3=10 ; headers 1 es :path=/size/1000 ; expect data 1 100"},
    // Frame size.
    {"FrameLargerThanMaxFrameSize", skDefault,
     "START ; headers 1 - :method=POST ; data 1 - 16385 ; expect goaway FRAME_SIZE_ERROR"},
    {"PingOfSevenOctets", skDefault, "START ; frame 6 - 0 00000000000000 ; expect goaway FRAME_SIZE_ERROR"},
    {"RstStreamOfThreeOctets", skDefault,
     "START ; headers 1 - :method=POST ; frame 3 - 1 000000 ; expect goaway FRAME_SIZE_ERROR"},
    // Unknown frame types.
    {"UnknownTypeIgnored", skDefault, "START ; frame 10 - 0 0102030405 ; expect open"},
    {"UnknownTypeInsideHeaderBlock", skDefault,
     "START ; open-block 1 es ; frame 10 - 1 00 ; expect goaway PROTOCOL_ERROR"},
    // Header blocks and CONTINUATION.
    {"BlockInPiecesOfFiveOctets", skDefault, "START ; split 1 es 5 ; expect status 1 200 ; expect text 1 hello /"},
    {"PaddedPriorityBlockInPieces", skDefault,
     "START ; split 1 es,padded,prio 7 :path=/cut ; expect text 1 hello /cut"},
    {"ContinuationWithoutBlock", skDefault, "START ; continuation 1 eh 00 ; expect goaway PROTOCOL_ERROR"},
    {"DataInsideHeaderBlock", skDefault, "START ; open-block 1 - ; data 1 es 1 ; expect goaway PROTOCOL_ERROR"},
    {"ContinuationOnAnotherStream", skDefault,
     "START ; open-block 1 es ; continuation 3 eh ; expect goaway PROTOCOL_ERROR"},
    {"ContinuationAfterUnknownFrame", skDefault,
     "START ; frame 10 - 0 00 ; continuation 1 eh ; expect goaway PROTOCOL_ERROR"},
    {"EmptyContinuationFlood", skDefault,
     "START ; open-block 1 es ; repeat 8000 continuation 1 - ; expect goaway ENHANCE_YOUR_CALM"},
    {"HeaderBlockOverTheCap", skDefault, "START ; split 1 es 16000 x-big=*120000 ; expect goaway ENHANCE_YOUR_CALM"},
    // Stream states.
    {"DataOnIdleStream", skDefault, "START ; data 1 - 1 ; expect goaway PROTOCOL_ERROR"},
    {"RstStreamOnIdleStream", skDefault, "START ; rst 1 CANCEL ; expect goaway PROTOCOL_ERROR"},
    {"WindowUpdateOnIdleStream", skDefault, "START ; window 1 100 ; expect goaway PROTOCOL_ERROR"},
    {"PriorityOnIdleStreamOpensNothing", skDefault,
     "START ; priority 1 0 16 ; expect open ; headers 1 es ; expect text 1 hello /"},
    {"DataAfterEndStream", skDefault, "START ; headers 1 es ; data 1 - 1 ; expect goaway STREAM_CLOSED"},
    {"ResetAfterEndStream", skDefault, "START ; headers 1 es ; rst 1 CANCEL ; expect open"},
    {"DataOnClosedStream", skDefault,
     "START ; headers 1 es ; expect text 1 hello / ; data 1 es 1 ; expect goaway STREAM_CLOSED"},
    {"WindowUpdateAndResetOnClosedStream", skDefault,
     "START ; headers 1 es ; expect text 1 hello / ; window 1 100 ; rst 1 NO_ERROR ; expect open"},
    {"HeadersOnClosedStream", skDefault,
     "START ; headers 1 es ; expect text 1 hello / ; headers 1 es ; expect goaway PROTOCOL_ERROR"},
    {"TrailersRefused", skDefault,
     "START ; headers 1 - :method=POST ; data 1 - 3 ; headers 1 es x-trailer=1 -:method -:path -:scheme "
     "-:authority ; expect goaway PROTOCOL_ERROR"},
    // Stream identifiers.
    {"EvenStreamFromClient", skDefault, "START ; headers 2 es ; expect goaway PROTOCOL_ERROR"},
    {"LowerIdentifierOpensNothing", skDefault, "START ; headers 5 es ; headers 3 es ; expect goaway PROTOCOL_ERROR"},
    {"DataOnALowerOpenStream", skDefault,
     "START ; headers 1 - :method=POST ; headers 3 es ; expect text 3 hello / ; data 1 es 10 ; "
     "expect text 1 received 10"},
    {"PushPromiseFromClient", skDefault, "START ; frame 5 eh 1 00000002 ; expect goaway PROTOCOL_ERROR"},
    {"GoAwayNamesTheLastRaisedStream", skDefault,
     "START ; headers 1 es ; expect text 1 hello / ; headers 3 es ; expect text 3 hello / ; data 9 - 1 ; "
     "expect goaway PROTOCOL_ERROR last=3"},
    // Flow control.
    {"StreamWindowOverflowResetsTheStream", skDefault,
     "START ; headers 1 es :path=/size/100000 ; expect data 1 65535 ; window 1 2147483647 ; window 1 1 ; "
     "expect rst 1 FLOW_CONTROL_ERROR ; window 0 1000 ; headers 3 es ; expect text 3 hello /"},
    {"ConnectionWindowOverflow", skDefault, "START ; window 0 2147483647 ; expect goaway FLOW_CONTROL_ERROR"},
    {"ZeroIncrementOnConnection", skDefault, "START ; frame 8 - 0 00000000 ; expect goaway PROTOCOL_ERROR"},
    {"ZeroIncrementOnStream", skDefault,
     "START ; headers 1 - :method=POST ; frame 8 - 1 00000000 ; expect goaway PROTOCOL_ERROR"},
    {"BothWindowsBoundASend", skDefault,
     "START ; headers 1 es :path=/size/100000 ; expect data 1 65535 ; window 1 40000 ; expect data 1 65535 ; "
     "window 0 40000 ; expect body 1 100000"},
    {"LargeInitialWindowStillWaitsForTheConnection", skDefault,
     "START ; settings 4=1048576 ; headers 1 es :path=/size/200000 ; expect data 1 65535 ; window 0 200000 ; "
     "expect body 1 200000"},
    {"InitialWindowChangeMovesOpenStreams", skDefault,
     "START ; settings 4=100 ; headers 1 es :path=/size/1000 ; expect data 1 100 ; settings 4=1100 ; "
     "expect body 1 1000"},
    {"UpdateBeforeTheReplyCounts", skDefault,
     "START ; settings 4=0 ; headers 1 - :method=POST ; window 1 500 ; data 1 es 5 ; expect data 1 10 ; "
     "expect open"},
    {"MegabyteBodyThroughTheDefaultWindows", skDefault,
     "START ; autowindow ; headers 1 es :path=/size/1048576 ; expect body 1 1048576"},
    {"UploadReopensTheWindows", skDefault,
     "START ; headers 1 - :method=POST ; repeat 3 data 1 - 16384 ; expect window 0 ; expect window 1 ; "
     "repeat 3 data 1 - 16384 ; data 1 es 100 ; expect text 1 received 98404"},
    {"ClientExceedsTheConnectionWindow", skSmall,
     "START ; expect settings-ack ; headers 1 - :method=POST ; data 1 - 70000 ; "
     "expect goaway FLOW_CONTROL_ERROR"},
    {"ClientExceedsTheStreamWindow", skSmall,
     "START ; expect settings-ack ; headers 1 - :method=POST ; data 1 - 20000 ; "
     "expect rst 1 FLOW_CONTROL_ERROR ; data 1 es 10 ; headers 3 es ; expect text 3 hello /"},
    {"ResetFromClientDropsQueuedData", skDefault,
     "START ; headers 1 es :path=/size/100000 ; expect data 1 65535 ; rst 1 CANCEL ; window 0 100000 ; "
     "expect data 1 65535 ; headers 3 es ; expect text 3 hello /"},
    // Concurrent streams.
    {"ConcurrentStreamLimit", skSmall,
     "START ; headers 1 - :method=POST ; headers 3 - :method=POST ; headers 5 es ; "
     "expect goaway PROTOCOL_ERROR"},
    {"ClosedStreamsDoNotCount", skSmall,
     "START ; headers 1 es ; expect text 1 hello / ; headers 3 es ; expect text 3 hello / ; headers 5 es ; "
     "expect text 5 hello / ; headers 7 - :method=POST ; headers 9 es ; expect text 9 hello /"},
    // PING and GOAWAY.
    {"PingIsAnswered", skDefault, "START ; ping 0102030405060708 ; expect ping-ack 0102030405060708"},
    {"PingAckIsNotAnswered", skDefault, "START ; frame 6 ack 0 1111111111111111 ; expect noping 1111111111111111"},
    {"PingOnAStream", skDefault, "START ; frame 6 - 1 0000000000000000 ; expect goaway PROTOCOL_ERROR"},
    {"GoAwayFromClientChangesNothing", skDefault,
     "START ; frame 7 - 0 0000000000000000 ; headers 1 es ; expect text 1 hello /"},
    {"GoAwayIsReadDespiteMoreInput", skDefault,
     "START ; data 1 - 1 ; repeat 300 ping 0000000000000000 ; expect goaway PROTOCOL_ERROR"},
    // Header validation.
    {"UpperCaseFieldName", skDefault, "START ; headers 1 es X-Upper=1 ; expect goaway PROTOCOL_ERROR"},
    {"ConnectionField", skDefault, "START ; headers 1 es connection=close ; expect goaway PROTOCOL_ERROR"},
    {"TeOtherThanTrailers", skDefault, "START ; headers 1 es te=gzip ; expect goaway PROTOCOL_ERROR"},
    {"TeTrailers", skDefault, "START ; headers 1 es te=trailers ; expect text 1 hello /"},
    {"MissingPath", skDefault, "START ; headers 1 es -:path ; expect goaway PROTOCOL_ERROR"},
    {"UnknownPseudoHeader", skDefault, "START ; headers 1 es :foo=bar ; expect goaway PROTOCOL_ERROR"},
    {"ExtendedConnectIsRefused", skDefault,
     "START ; headers 1 - :method=CONNECT :protocol=websocket ; expect goaway PROTOCOL_ERROR"},
    // Content length.
    {"ContentLengthMismatch", skDefault,
     "START ; headers 1 - :method=POST content-length=5 ; data 1 es 4 ; expect goaway PROTOCOL_ERROR"},
    {"ContentLengthMatches", skDefault,
     "START ; headers 1 - :method=POST content-length=4 ; data 1 es 4 ; expect text 1 received 4"},
    {"PaddedDataBody", skDefault,
     "START ; headers 1 - :method=POST ; data 1 es 7 pad=20 ; expect text 1 received 7"},
    // HPACK errors end the connection.
    {"IndexPastTheTables", skDefault, "START ; frame 1 es,eh 1 be ; expect closed"},
    {"EmptyFieldName", skDefault, "START ; frame 1 es,eh 1 00000161 ; expect goaway COMPRESSION_ERROR"},
    // Replies.
    {"Status204IsOneHeadersFrame", skDefault, "START ; headers 1 es :path=/204 ; expect status 1 204 ; expect body 1 0"},
    {"Redirect", skDefault,
     "START ; headers 1 es :path=/redirect ; expect status 1 302 ; expect header 1 location / ; "
     "expect header 1 x-test moved"},
    {"ConnectionSpecificFieldsAreDropped", skDefault,
     "START ; headers 1 es :path=/response ; expect status 1 200 ; expect noheader 1 connection ; "
     "expect noheader 1 keep-alive ; expect noheader 1 transfer-encoding ; expect header 1 x-kept yes ; "
     "expect header 1 set-cookie session=abc; Path=/; SameSite=Lax ; expect text 1 response body"},
    {"PushesWithAPage", skDefault,
     "START ; headers 1 es :path=/push ; expect push 1 2 ; expect text 1 response body ; "
     "expect text P1 pushed /pushed/a.css ; expect text P2 pushed /pushed/b.js"},
    {"WindowUpdateOnAPushedStream", skDefault,
     "START ; headers 1 es :path=/push ; expect push 1 2 ; window P1 1000 ; rst P2 CANCEL ; expect open ; "
     "expect text 1 response body"},
    {"NothingIsPromisedOnAPromisedStream", skDefault,
     "START ; headers 1 es :path=/push-self ; expect push 1 ; expect text 1 response body ; "
     "expect text P1 response body ; expect pushcount 1"},
    {"NoPushWhenThePeerTurnedItOff", skDefault,
     "START ; settings 2=0 ; headers 1 es :path=/push ; expect text 1 response body ; expect nopush"},
    {"UnauthorizedOnTheRequestStream", skDefault,
     "START ; headers 1 es :path=/unauthorized ; expect status 1 401 ; expect closed"},
    {"ReplyFromAnotherThread", skDefault, "START ; headers 1 es :path=/async ; expect text 1 async"},
};

// Many rows sit right on a limit. In StreamWindowOverflowResetsTheStream the stream window is 0
// after 65535 octets, 2147483647 more is the largest legal value, and the next 1 overflows it. In
// InitialWindowChangeMovesOpenStreams the window of 100 is spent when the setting goes to 1100;
// the difference of 1000 is added to the open stream and covers the 900 octets left.
class HTTP2ConformanceRow : public ::testing::TestWithParam<TRow> {};

// Starts a server with the row's limits, hands the steps to the Python script as one line on
// standard input and judges the row by the line that comes back. The protocol expectations live in
// the steps, so a new rule usually needs a new row and no change here.
TEST_P(HTTP2ConformanceRow, AnswersAsTheRfcSays) {
    const TRow& R = GetParam();
    THttp2ServerOptions O;
    // The limit of 2 streams gives short rows: in ConcurrentStreamLimit the unfinished POSTs on 1
    // and 3 fill it, so 5 is refused. In ClosedStreamsDoNotCount streams 1, 3 and 5 have ended, so
    // 7 and 9 are just two.
    if (R.Server == skSmall) {
        O.MaxConcurrentStreams = 2;
        O.InitialWindowSize = 16384;
        O.MaxFrameSize = 131072;
    }
    // A new server for each row: many rows end in a GOAWAY, and stream identifiers, windows and
    // HPACK tables left by one row would change the answers to the next.
    THttp2LoopbackServer S(O);
    std::string LSteps = R.Steps;
    // Comparing at position 0 makes this a test for the prefix. "START ; headers 1 es" becomes
    // "preface ; settings ; headers 1 es". Rows about the opening itself leave START out and write
    // their own first steps, so they pass through unchanged.
    if (LSteps.rfind("START", 0) == 0) LSteps.replace(0, 5, "preface ; settings");
    const auto LRun = RunSubprocess(
        {KPython, std::string(QZV_TEST_SUPPORT_DIR) + "/h2_conformance.py", std::to_string(S.Port())},
        std::string(R.Name) + "\t" + LSteps + "\n", 60000);
    // A script that could not run has no verdict worth comparing, so the test stops here and shows
    // what it wrote to its error stream.
    ASSERT_EQ(LRun.ExitCode, 0) << LRun.Errors;
    // The whole output is compared, not searched, so a missing verdict, a second line or another
    // name fails as well as a verdict other than PASS.
    EXPECT_EQ(LRun.Output, std::string(R.Name) + "\tPASS\n") << LRun.Errors;
}

// The generator puts the row's name in place of an index, giving
// Rows/HTTP2ConformanceRow.AnswersAsTheRfcSays/TrailersRefused. A single row can thus be picked
// with a filter, and inserting rows does not rename the others.
INSTANTIATE_TEST_SUITE_P(Rows, HTTP2ConformanceRow, ::testing::ValuesIn(KRows),
                         [](const ::testing::TestParamInfo<TRow>& I) { return std::string(I.param.Name); });

//--- Whole exchanges -----------------------------------------------------------------------------

// python3-h2 as the client: four uploads at once on one connection (each
// waiting for the windows the server reopens), a 1 MiB download through
// the default windows, and a page with its pushes.
constexpr const char* KH2Client = R"PY(
import socket, sys
import h2.config, h2.connection, h2.events

port = int(sys.argv[1])
sock = socket.create_connection(("127.0.0.1", port), timeout=20)
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
conn.initiate_connection()
sock.sendall(conn.data_to_send())
bodies, status, ended, pending, pushed = {}, {}, set(), {}, []

def request(method, path, body=None):
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", method), (":path", path), (":scheme", "http"),
                            (":authority", "127.0.0.1:%d" % port)], end_stream=body is None)
    bodies[sid] = b""
    if body is not None:
        pending[sid] = body
    return sid

def pump():
    for sid, rest in list(pending.items()):
        n = min(len(rest), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
        if n > 0:
            conn.send_data(sid, rest[:n], end_stream=n == len(rest))
            if n == len(rest):
                del pending[sid]
            else:
                pending[sid] = rest[n:]
    sock.sendall(conn.data_to_send())

uploads = [request("POST", "/upload/%d" % i, b"u" * 200000) for i in range(4)]
big = request("GET", "/size/1048576")
page = request("GET", "/push")
pump()
while not (set(bodies) <= ended and len(pushed) == 2):
    data = sock.recv(65536)
    if not data:
        break
    for e in conn.receive_data(data):
        if isinstance(e, h2.events.ResponseReceived):
            status[e.stream_id] = dict(e.headers)[":status"]
        elif isinstance(e, h2.events.DataReceived):
            bodies[e.stream_id] += e.data
            conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
        elif isinstance(e, h2.events.StreamEnded):
            ended.add(e.stream_id)
        elif isinstance(e, h2.events.PushedStreamReceived):
            pushed.append(e.pushed_stream_id)
            bodies[e.pushed_stream_id] = b""
    pump()
for sid in uploads:
    print("upload", status.get(sid), bodies[sid].decode())
print("big", status.get(big), len(bodies[big]))
print("page", status.get(page), bodies[page].decode())
for sid in pushed:
    print("pushed", sid, status.get(sid), bodies[sid].decode())
)PY";

// The script's pump sends, per upload, the smallest of what is left, the flow-control window and
// the frame limit, and runs again after each read. The uploads total 800000 octets against a first
// connection window of 65535, so they finish only if the server keeps sending WINDOW_UPDATE. The
// loop ends when the requested and the pushed streams have all ended and two pushes were seen; a
// server that falls silent runs into the socket timeout.
TEST(HTTP2ConnectionPeers, H2ClientUploadsDownloadsAndPushes) {
    THttp2LoopbackServer S;
    const auto R = RunSubprocess({KPython, "-c", KH2Client, std::to_string(S.Port())}, "", 60000);
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    // Results are printed in the order of the requests, not of arrival, so the text is stable
    // although the streams interleave. The pushed streams are 2 and 4 because streams opened by a
    // server have even identifiers.
    EXPECT_EQ(R.Output,
              "upload 200 received 200000\nupload 200 received 200000\nupload 200 received 200000\n"
              "upload 200 received 200000\nbig 200 1048576\npage 200 response body\n"
              "pushed 2 200 pushed /pushed/a.css\npushed 4 200 pushed /pushed/b.js\n");
    // The client can be content while the server has recorded an error of its own, so both sides
    // are checked.
    EXPECT_TRUE(S.Errors().empty());
}

// The same page is fetched twice from one server, first with pushes accepted and then with them
// turned off. The choice must therefore belong to the connection and not stick to the server.
TEST(HTTP2ConnectionPeers, NghttpSeesPushesOnlyWhenItTakesThem) {
    THttp2LoopbackServer S;
    const auto LOn = RunSubprocess({"nghttp", "-v", Url(S, "/push")}, "", 30000);
    ASSERT_EQ(LOn.ExitCode, 0) << LOn.Output << LOn.Errors;
    EXPECT_NE(LOn.Output.find("recv PUSH_PROMISE frame"), std::string::npos) << LOn.Output;
    // The bodies are looked for as well as the promises, since a PUSH_PROMISE alone does not show
    // that the promised stream was ever filled.
    EXPECT_NE(LOn.Output.find("pushed /pushed/a.css"), std::string::npos);
    EXPECT_NE(LOn.Output.find("pushed /pushed/b.js"), std::string::npos);
    // The verbose log lists the settings received, so a real client confirms here what the memory
    // test checks in bytes.
    EXPECT_EQ(LOn.Output.find("ENABLE_CONNECT_PROTOCOL"), std::string::npos);
    const auto LOff = RunSubprocess({"nghttp", "-v", "--no-push", Url(S, "/push")}, "", 30000);
    ASSERT_EQ(LOff.ExitCode, 0) << LOff.Output << LOff.Errors;
    // Makes sure that the client really announced ENABLE_PUSH as 0. Without it, the missing
    // PUSH_PROMISE below could have another cause.
    EXPECT_NE(LOff.Output.find("SETTINGS_ENABLE_PUSH(0x02):0"), std::string::npos) << LOff.Output;
    // Searched without "recv" in front, so that any mention of such a frame in the log counts.
    EXPECT_EQ(LOff.Output.find("PUSH_PROMISE"), std::string::npos) << LOff.Output;
    EXPECT_NE(LOff.Output.find("response body"), std::string::npos);
}

// With -m 4 nghttp requests the address four times on one connection, each time sending the file:
// 1200000 octets share one connection window. The replies carry no line end, so the four texts
// stand directly behind one another in the output.
TEST(HTTP2ConnectionPeers, NghttpConcurrentUploads) {
    THttp2LoopbackServer S;
    test::TTempFolder LDir("h2upload");
    const std::string LFile = LDir.File("body");
    // The stream is a temporary, destroyed at the end of the statement. The file is thus flushed
    // and closed before nghttp opens it.
    std::ofstream(LFile, std::ios::binary) << std::string(300000, 'b');
    const auto R = RunSubprocess({"nghttp", "-m", "4", "-d", LFile, Url(S, "/upload")}, "", 30000);
    ASSERT_EQ(R.ExitCode, 0) << R.Output << R.Errors;
    EXPECT_EQ(R.Output, "received 300000received 300000received 300000received 300000");
}

TEST(HTTP2ConnectionPeers, CurlStatusBodiesAndRedirects) {
    THttp2LoopbackServer S;
    // Prior knowledge makes curl open with the HTTP/2 preface at once instead of asking for an
    // upgrade from HTTP/1.1. aArgs is a copy, so putting the common arguments in front does not
    // touch the caller's list.
    auto Curl = [&](std::vector<std::string> aArgs) {
        aArgs.insert(aArgs.begin(), {"curl", "-sS", "--http2-prior-knowledge"});
        return RunSubprocess(aArgs, "", 30000);
    };
    // The body goes to /dev/null, which leaves just the -w text on standard output. A 204 must not
    // have a body, hence a download size of 0.
    auto R = Curl({"-w", "%{http_code} %{size_download}", "-o", "/dev/null", Url(S, "/204")});
    EXPECT_EQ(R.Output, "204 0") << R.Errors;
    R = Curl({"-w", " %{http_code} %{size_download}", Url(S, "/size/300000"), "-o", "/dev/null"});
    EXPECT_EQ(R.Output, " 200 300000") << R.Errors;
    // curl is not told to follow redirects, so it reports the 302 itself. It resolves the location
    // "/" against the request address, which is why a full address is expected.
    R = Curl({"-w", " %{http_code} %{redirect_url}", "-o", "/dev/null", Url(S, "/redirect")});
    EXPECT_EQ(R.Output, " 302 " + Url(S, "/")) << R.Errors;
    // Calls RunSubprocess directly because the Curl helper always passes an empty input, and "@-"
    // takes the body from standard input. At 150000 octets it is more than two default windows of
    // 65535, so the upload depends on the server reopening them.
    R = RunSubprocess({"curl", "-sS", "--http2-prior-knowledge", "--data-binary", "@-", Url(S, "/post")},
                      std::string(150000, 'p'), 30000);
    EXPECT_EQ(R.Output, "received 150000") << R.Errors;
    EXPECT_TRUE(S.Errors().empty());
}

// Replies written from other threads while the reader answers pings and
// reopens windows: one lock keeps the HPACK encoder in the order of the
// wire, which h2load checks by decoding every block.
TEST(HTTP2ConnectionPeers, RepliesFromOtherThreads) {
    THttp2LoopbackServer S;
    // Two connections with up to 20 open streams each put as many as 40 replies in flight, so that
    // on either connection replies from several threads can meet.
    const auto R = RunSubprocess({"h2load", "-n", "600", "-c", "2", "-m", "20", Url(S, "/async")}, "", 60000);
    ASSERT_EQ(R.ExitCode, 0) << R.Output << R.Errors;
    // The three counts are matched as one phrase: all 600 requests have to succeed, with none
    // failed or errored.
    EXPECT_NE(R.Output.find("600 succeeded, 0 failed, 0 errored"), std::string::npos) << R.Output;
}

// The load runs of 100000 requests are the benchmark's; here a few thousand
// show that every request succeeds and that nothing stays behind.
TEST(HTTP2ConnectionPeers, H2loadRequestsAndUploadsAllSucceed) {
    THttp2LoopbackServer S;
    // Four connections with ten streams each share 3000 small downloads. Far more streams are
    // opened and closed than may be open at once, so streams that were not released would soon
    // block new ones.
    auto R = RunSubprocess({"h2load", "-n", "3000", "-c", "4", "-m", "10", Url(S, "/size/1024")}, "", 60000);
    ASSERT_EQ(R.ExitCode, 0) << R.Output << R.Errors;
    EXPECT_NE(R.Output.find("3000 succeeded, 0 failed, 0 errored"), std::string::npos) << R.Output;
    test::TTempFolder LDir("h2load");
    const std::string LFile = LDir.File("body");
    std::ofstream(LFile, std::ios::binary) << std::string(100 * 1024, 'd');
    // 200 uploads of 102400 octets make 20480000 in all over four connections. That is many times
    // the first window of each, so a window that stops being reopened would leave the run hanging
    // or failing.
    R = RunSubprocess({"h2load", "-n", "200", "-c", "4", "-m", "10", "-d", LFile, Url(S, "/upload")}, "", 60000);
    ASSERT_EQ(R.ExitCode, 0) << R.Output << R.Errors;
    EXPECT_NE(R.Output.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << R.Output;
    // h2load may exit before the server has seen its sockets close, so the counts are polled
    // rather than read once. The wait has to come before the check of StreamsHeld, because a
    // connection still shutting down may still hold streams.
    EXPECT_TRUE(test::WaitUntil([&] { return S.ConnectionsEnded() == S.Connections(); }, 10000));
    EXPECT_EQ(S.StreamsHeld(), 0);
    EXPECT_TRUE(S.Errors().empty());
}

}  // namespace
}  // namespace qzv
