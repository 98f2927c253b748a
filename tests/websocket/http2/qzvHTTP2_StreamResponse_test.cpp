// SETTINGS, the stream identifier counter, the stream state machine with
// its identifier rules, and the DATA flow-control queue of a writing engine.
#include "websocket/http2/qzvHTTP2_StreamResponse.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/HexBytes.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;

// What a piece of work raised, as plain values to compare. While Raised is false the other fields
// only hold their defaults, so Response then says nothing.
struct TRaised {
    bool Raised = false;
    Th2ErrorCodes Code = h2erNO_ERROR;
    Th2ErrorResponse Response = h2errGO_AWAY;
    int32_t Stream = 0;
    std::string Message;
};

// Only TqzvHTTP2Exception is turned into a result; any other exception passes through and fails
// the test that called.
TRaised Catch(const std::function<void()>& aWork) {
    TRaised R;
    try {
        aWork();
    } catch (const TqzvHTTP2Exception& E) {
        // The values are matched to the fields of TRaised by position, so both orders must change
        // together.
        R = {true, E.ErrorCode(), E.ErrorResponse(), E.StreamIdentifier(), E.Message()};
    }
    return R;
}

//--- SETTINGS --------------------------------------------------------------------------------

struct TSettingsCase {
    // Also becomes part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* Name;
    bool Ack;
    // Entries of six octets, a two-octet identifier and a four-octet value, with blanks only for
    // reading.
    const char* Payload;  // hex
    // Expected error (h2erNO_ERROR: none) and message.
    Th2ErrorCodes Error;
    const char* Message;
    // Runs only when the payload was accepted, which is why the refused cases leave it null.
    std::function<void(const TqzvHTTP2_Frame_Settings&)> Check;
};

// Many rows sit on either side of a limit: 16383 is refused and 16384 taken as a frame size,
// 16777215 taken and 16777216 refused. EnablePush256 has zero in its last octet, so a parser that
// looked at that octet alone would wrongly accept it.
const TSettingsCase KSettingsCases[] = {
    {"HeaderTableSize", false, "0001 00002000", h2erNO_ERROR, "",
     [](const TqzvHTTP2_Frame_Settings& S) {
         EXPECT_EQ(S.HeaderTableSize(), 8192);
         EXPECT_TRUE(S.Carries(h2siHeaderTableSize));
         EXPECT_FALSE(S.Carries(h2siInitialWindowSize));
     }},
    {"UnknownIdentifierIgnored", false, "0100 00000001", h2erNO_ERROR, "",
     [](const TqzvHTTP2_Frame_Settings& S) {
         // This is the default and not the 1 set before the parse, so reading a payload first puts
         // the values back to their defaults.
         EXPECT_EQ(S.HeaderTableSize(), 4096);
         EXPECT_FALSE(S.Carries(h2siHeaderTableSize));
     }},
    {"EnablePushTwo", false, "0002 00000002", h2erPROTOCOL_ERROR, RSHTTP2InvalidEnablePush, nullptr},
    {"EnablePush256", false, "0002 00000100", h2erPROTOCOL_ERROR, RSHTTP2InvalidEnablePush, nullptr},
    {"EnablePushZero", false, "0002 00000000", h2erNO_ERROR, "",
     [](const TqzvHTTP2_Frame_Settings& S) { EXPECT_FALSE(S.EnablePush()); }},
    {"InitialWindowTwoToThe31", false, "0004 80000000", h2erFLOW_CONTROL_ERROR, RSHTTP2InvalidInitialWindowSize,
     nullptr},
    {"InitialWindowLargest", false, "0004 7fffffff", h2erNO_ERROR, "",
     [](const TqzvHTTP2_Frame_Settings& S) { EXPECT_EQ(S.InitialWindowSize(), 2147483647); }},
    {"MaxFrameSize16383", false, "0005 00003fff", h2erPROTOCOL_ERROR, RSHTTP2InvalidMaxFrameSize, nullptr},
    {"MaxFrameSize16777216", false, "0005 01000000", h2erPROTOCOL_ERROR, RSHTTP2InvalidMaxFrameSize, nullptr},
    {"MaxFrameSizeBounds", false, "0005 00004000 0005 00ffffff", h2erNO_ERROR, "",
     [](const TqzvHTTP2_Frame_Settings& S) { EXPECT_EQ(S.MaxFrameSize(), 16777215); }},
    {"LaterEntriesWin", false, "0001 00000010 0001 00000020", h2erNO_ERROR, "",
     [](const TqzvHTTP2_Frame_Settings& S) { EXPECT_EQ(S.HeaderTableSize(), 32); }},
    {"LargeLimitsReadAsMaxInt", false, "0003 ffffffff 0006 ffffffff", h2erNO_ERROR, "",
     [](const TqzvHTTP2_Frame_Settings& S) {
         // The wire value ffffffff does not fit in a signed 32-bit number; it is cut to the
         // largest one instead of turning into -1.
         EXPECT_EQ(S.MaxConcurrentStreams(), 2147483647);
         EXPECT_EQ(S.MaxHeaderListSize(), 2147483647);
     }},
    {"ConnectProtocol", false, "0008 00000001", h2erNO_ERROR, "",
     [](const TqzvHTTP2_Frame_Settings& S) { EXPECT_TRUE(S.EnableConnectProtocol()); }},
    {"AckWithPayload", true, "0001 00002000", h2erFRAME_SIZE_ERROR, RSHTTP2SettingsAckPayload, nullptr},
    {"SevenOctets", false, "0001 00002000 00", h2erFRAME_SIZE_ERROR, RSHTTP2SettingsPayloadSize, nullptr},
};

class SettingsParse : public ::testing::TestWithParam<TSettingsCase> {};

TEST_P(SettingsParse, ReadsOrRefuses) {
    const TSettingsCase& C = GetParam();
    TqzvHTTP2_Frame_Settings S(h2frServerRead);
    // A value left over from before, which a payload without this setting must not let through;
    // UnknownIdentifierIgnored relies on it.
    S.SetHeaderTableSize(1);
    // The flags come before the payload because they decide whether one is allowed: AckWithPayload
    // carries a well-formed entry and is refused only for its ACK.
    S.ReadFlags(C.Ack ? KqzvHTTP2FlagAck : 0);
    const TRaised R = Catch([&] { S.ReadPayload(HexToBytes(C.Payload)); });
    if (C.Error == h2erNO_ERROR) {
        ASSERT_FALSE(R.Raised) << R.Message;
        if (C.Check) C.Check(S);
    } else {
        ASSERT_TRUE(R.Raised);
        EXPECT_EQ(R.Code, C.Error);
        // Settings hold for the whole connection, so a bad one ends the connection and not a
        // single stream.
        EXPECT_EQ(R.Response, h2errGO_AWAY);
        EXPECT_EQ(R.Message, C.Message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SettingsParse, ::testing::ValuesIn(KSettingsCases),
                         [](const auto& I) { return std::string(I.param.Name); });

// Gathers all that one WriteBytes call hands out, in however many pieces, as one hex string. The
// handler is set anew on each call, so it fills that call's own string.
std::string Written(TqzvHTTP2_Frame_Base& aFrame) {
    std::string L;
    aFrame.OnWriteBytes = [&](TObject*, const TIdBytes& B) { L += BytesToLowerHex(B); };
    aFrame.WriteBytes();
    return L;
}

TEST(Settings, WritesWhatDiffersFromTheDefaults) {
    TqzvHTTP2_Frame_Settings S(h2frServerWrite);
    // With nothing changed only the nine-octet header goes out: length 000000, type 04, flags 00
    // and stream 00000000.
    EXPECT_EQ(Written(S), "000000040000000000");
    S.SetEnablePush(false);
    S.SetInitialWindowSize(1048576);
    EXPECT_EQ(Written(S), "00000c040000000000" "000200000000" "000400100000");
    S.SetMaxConcurrentStreams(100);
    S.SetEnableConnectProtocol(true);
    // Entries follow the order of their identifiers, not that of the setters: 0003 was set after
    // 0004 but stands before it. Four entries of six octets give the length 24, hex 18.
    EXPECT_EQ(Written(S), "000018040000000000" "000200000000" "000300000064" "000400100000" "000800000001");
    // An acknowledgement must be empty, so the four changed values stay out of it although they
    // are still set.
    S.SetACK(true);
    EXPECT_EQ(Written(S), "000000040100000000");
}

TEST(Settings, AssignCarriedTakesOnlyWhatThePayloadHad) {
    TqzvHTTP2_Frame_Settings LKept(h2frServerWrite);
    LKept.SetInitialWindowSize(100);
    LKept.SetMaxConcurrentStreams(7);
    TqzvHTTP2_Frame_Settings LReceived(h2frServerRead);
    // Carries only the limit of concurrent streams, 10; the window size of LReceived stays at its
    // default of 65535, which must not reach LKept through AssignCarried.
    LReceived.ReadPayload(HexToBytes("0003 0000000a"));
    LKept.AssignCarried(LReceived);
    EXPECT_EQ(LKept.MaxConcurrentStreams(), 10);
    EXPECT_EQ(LKept.InitialWindowSize(), 100) << "not carried: kept";
    LKept.Assign(LReceived);
    EXPECT_EQ(LKept.InitialWindowSize(), 65535) << "Assign copies every value";
}

TEST(StreamIdentifierCounter, ReadingRolesPromiseEvenWritingRolesOpenOdd) {
    for (Th2FrameRole R : {h2frServerRead, h2frClientRead}) {
        TqzvHTTP2_StreamIdentifierCounter C(R);
        // Before the first identifier is given out the last one reads 0, and asking for it does
        // not advance the counter.
        EXPECT_EQ(C.LastStreamIdentifier(), 0);
        EXPECT_EQ(C.GetNewIdentifier(), 2);
        EXPECT_EQ(C.GetNewIdentifier(), 4);
        EXPECT_EQ(C.GetNewIdentifier(), 6);
        EXPECT_EQ(C.LastStreamIdentifier(), 6);
    }
    for (Th2FrameRole R : {h2frServerWrite, h2frClientWrite}) {
        TqzvHTTP2_StreamIdentifierCounter C(R);
        EXPECT_EQ(C.GetNewIdentifier(), 1);
        EXPECT_EQ(C.GetNewIdentifier(), 3);
        EXPECT_EQ(C.GetNewIdentifier(), 5);
    }
}

//--- The stream state machine ---------------------------------------------------------------------

// One received frame: its type, stream and END_STREAM flag (a PUSH_PROMISE
// is filed under its promised stream; WINDOW_UPDATE adds 1).
struct TStep {
    Th2FrameType Type;
    int32_t Stream;
    // Used for DATA and HEADERS only; the test does not look at it for the other types.
    bool EndStream = false;
};

struct TStateCase {
    const char* Name;
    // Decides which identifiers the peer may open: HEADERS on stream 2 is refused in both reading
    // roles unless, for a client, a promise came first.
    Th2FrameRole Role;
    std::vector<TStep> Steps;
    // The state of the last step's stream after all steps, or the error of
    // the last step.
    Th2StreamState State;
    Th2ErrorCodes Error = h2erNO_ERROR;
    const char* Message = "";
};

// A refused frame can still move the state: in SecondHeaderBlock the second HEADERS raises, yet
// its END_STREAM leaves the stream half-closed. In PushPromiseReservesThenHeadersAndData
// END_STREAM closes the stream at once, because the client has nothing to send on a promised
// stream.
const TStateCase KStateCases[] = {
    {"HeadersWithEndStreamHalfClosesRemote", h2frServerRead, {{h2ftHEADERS, 1, true}}, h2ssHalfClosedRemote},
    {"DataAfterEndStream",
     h2frServerRead,
     {{h2ftHEADERS, 1, true}, {h2ftDATA, 1}},
     h2ssHalfClosedRemote,
     h2erSTREAM_CLOSED,
     RSHTTP2HalfClosedRemoteStream},
    {"ResetAfterEndStream", h2frServerRead, {{h2ftHEADERS, 1, true}, {h2ftRST_STREAM, 1}}, h2ssClosed},
    {"OpenTakesDataUntilEndStream",
     h2frServerRead,
     {{h2ftHEADERS, 1}, {h2ftDATA, 1}, {h2ftWINDOW_UPDATE, 1}, {h2ftDATA, 1, true}},
     h2ssHalfClosedRemote},
    {"IdleRefusesData", h2frServerRead, {{h2ftDATA, 1}}, h2ssIdle, h2erPROTOCOL_ERROR, RSHTTP2IdleStream},
    {"IdleRefusesWindowUpdate", h2frServerRead, {{h2ftWINDOW_UPDATE, 1}}, h2ssIdle, h2erPROTOCOL_ERROR,
     RSHTTP2IdleStream},
    {"IdleTakesPriority", h2frServerRead, {{h2ftPRIORITY, 1}}, h2ssIdle},
    {"ClosedTakesWhatWasUnderWay",
     h2frServerRead,
     {{h2ftHEADERS, 1}, {h2ftRST_STREAM, 1}, {h2ftPRIORITY, 1}, {h2ftWINDOW_UPDATE, 1}, {h2ftRST_STREAM, 1}},
     h2ssClosed},
    {"ClosedRefusesData",
     h2frServerRead,
     {{h2ftHEADERS, 1}, {h2ftRST_STREAM, 1}, {h2ftDATA, 1}},
     h2ssClosed,
     h2erSTREAM_CLOSED,
     RSHTTP2ClosedStream},
    {"PushPromiseReservesThenHeadersAndData",
     h2frClientRead,
     {{h2ftPUSH_PROMISE, 2}, {h2ftHEADERS, 2}, {h2ftDATA, 2, true}},
     h2ssClosed},
    {"ReservedRemoteRefusesData",
     h2frClientRead,
     {{h2ftPUSH_PROMISE, 2}, {h2ftDATA, 2}},
     h2ssReservedRemote,
     h2erPROTOCOL_ERROR,
     RSHTTP2ReservedRemoteStream},
    {"HeadersOnAnEvenStreamOfAServer",
     h2frServerRead,
     {{h2ftHEADERS, 2}},
     h2ssIdle,
     h2erPROTOCOL_ERROR,
     RSHTTP2StreamIdentifierEven},
    {"HeadersOnAnEvenStreamNotPromised",
     h2frClientRead,
     {{h2ftHEADERS, 2}},
     h2ssIdle,
     h2erPROTOCOL_ERROR,
     RSHTTP2StreamIdentifierEven},
    {"PromiseOfAnOddStream",
     h2frClientRead,
     {{h2ftPUSH_PROMISE, 3}},
     h2ssIdle,
     h2erPROTOCOL_ERROR,
     RSHTTP2StreamIdentifierOdd},
    {"SecondHeaderBlock",
     h2frServerRead,
     {{h2ftHEADERS, 1}, {h2ftHEADERS, 1, true}},
     h2ssHalfClosedRemote,
     h2erPROTOCOL_ERROR,
     RSHTTP2HeadersAfterEndHeaders},
};

class StreamStates : public ::testing::TestWithParam<TStateCase> {};

TEST_P(StreamStates, FollowTheStateMachine) {
    const TStateCase& C = GetParam();
    TqzvHTTP2_StreamResponses L(C.Role);
    // Owns the frames until the test ends, since AddFrame is handed plain pointers and earlier
    // frames may still be referred to by their streams.
    std::vector<std::unique_ptr<TqzvHTTP2_Frame_Base>> LFrames;
    TRaised R;
    for (size_t I = 0; I < C.Steps.size(); ++I) {
        const TStep& S = C.Steps[I];
        TqzvHTTP2_Frame_Base* F = nullptr;
        switch (S.Type) {
            case h2ftDATA: {
                auto* D = new TqzvHTTP2_Frame_Data(C.Role);
                D->SetEndStream(S.EndStream);
                F = D;
                break;
            }
            case h2ftHEADERS: {
                auto* H = new TqzvHTTP2_Frame_Headers(nullptr, C.Role, nullptr);
                H->SetEndStream(S.EndStream);
                F = H;
                break;
            }
            case h2ftPUSH_PROMISE: F = new TqzvHTTP2_Frame_PushPromise(nullptr, C.Role, nullptr); break;
            case h2ftWINDOW_UPDATE: {
                auto* W = new TqzvHTTP2_Frame_WindowUpdate(C.Role);
                // HTTP/2 forbids an increment of zero, so without this the frame itself would be
                // invalid and could hide what the state allows.
                W->SetWindowSizeIncrement(1);
                F = W;
                break;
            }
            case h2ftRST_STREAM: F = new TqzvHTTP2_Frame_RSTStream(C.Role); break;
            // PRIORITY is the only type in the table that gets here; a row with a new type needs a
            // case of its own.
            default: F = new TqzvHTTP2_Frame_Priority(C.Role); break;
        }
        F->SetStreamIdentifier(S.Stream);
        LFrames.emplace_back(F);
        R = Catch([&] {
            TqzvHTTP2_StreamResponse* LStream = L.AddFrame(S.Stream, S.Type, F, 65535);
            // No header block is decoded here, so the test itself marks it as complete.
            // SecondHeaderBlock needs the mark: it makes the next HEADERS one too many.
            if (S.Type == h2ftHEADERS) LStream->SetHeadersReceived(true);
        });
        if (R.Raised) {
            ASSERT_EQ(I + 1, C.Steps.size()) << "raised at step " << I << ": " << R.Message;
            break;
        }
    }
    if (C.Error == h2erNO_ERROR) {
        EXPECT_FALSE(R.Raised) << R.Message;
    } else {
        ASSERT_TRUE(R.Raised);
        EXPECT_EQ(R.Code, C.Error);
        EXPECT_EQ(R.Message, C.Message);
    }
    TqzvHTTP2_StreamResponse* LStream = L.GetStream(C.Steps.back().Stream);
    // A stream that was not recorded counts as idle, so a first frame that is refused may or may
    // not leave an entry behind.
    EXPECT_EQ(LStream ? LStream->StreamState() : h2ssIdle, C.State);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamStates, ::testing::ValuesIn(KStateCases),
                         [](const auto& I) { return std::string(I.param.Name); });

TEST(StreamResponses, RequestsOfTheLocalSideAndTheConcurrentCount) {
    TqzvHTTP2_StreamResponses L(h2frServerRead);
    TqzvHTTP2Request R;
    R.URL = "/a.css";
    TqzvHTTP2_StreamResponse* P = L.AddRequest(2, R);
    // A server's promise: the peer sends nothing on it.
    EXPECT_EQ(P->StreamState(), h2ssHalfClosedRemote);
    EXPECT_EQ(P->Request().URL, "/a.css");
    // A second request for the same identifier gives the existing entry back instead of making
    // another.
    EXPECT_EQ(L.AddRequest(2, TqzvHTTP2Request()), P);
    TqzvHTTP2_Frame_Headers H(nullptr, h2frServerRead, nullptr);
    // The same frame serves both streams, because the stream is taken from the first argument.
    // Without END_STREAM stream 1 stays open.
    L.AddFrame(1, h2ftHEADERS, &H, 65535);
    L.AddFrame(3, h2ftHEADERS, &H, 65535)->SetStreamState(h2ssClosed);
    // Streams 1 and 2 count and the closed 3 does not; with true, stream 2 drops out as well
    // because the local side opened it.
    EXPECT_EQ(L.ConcurrentStreams(), 2);
    EXPECT_EQ(L.ConcurrentStreams(true), 1) << "the peer's limit counts only its own streams";
    TqzvHTTP2_Frame_WindowUpdate W(h2frServerRead);
    W.SetWindowSizeIncrement(5);
    // The peer may send no DATA on stream 2, but the server needs its updates to go on sending the
    // promised body.
    EXPECT_NO_THROW(L.AddFrame(2, h2ftWINDOW_UPDATE, &W, 65535)) << "updates on a promised stream pass";
    EXPECT_TRUE(L.DeleteStream(3));
    EXPECT_EQ(L.GetStream(3), nullptr);
    TqzvHTTP2_StreamResponses LClient(h2frClientRead);
    // A client's own request starts open and not half-closed, because the response still has to
    // come in on it.
    EXPECT_EQ(LClient.AddRequest(1, R)->StreamState(), h2ssOpen);
}

//--- The DATA flow-control queue ----------------------------------------------------------------

// A writing side: its queue, and the DATA frames it sent as "length
// stream flags" (END_STREAM as "e").
struct TSender {
    TqzvHTTP2_Write_Data_Frames Q;
    std::vector<std::string> Sent;
    std::vector<int32_t> Ended;
    // Reused for each body, so what the queue holds back must not depend on it staying as it was.
    // Its handler also receives the pieces sent later, when a window opens.
    TqzvHTTP2_Frame_Data Data{h2frServerWrite};

    TSender() {
        // Both handlers hold the address of this object, so a TSender must stay where it was built
        // and not be copied or moved.
        Data.OnWriteBytes = [this](TObject*, const TIdBytes& B) {
            // One call may bring several frames. The loop steps over nine header octets plus the
            // payload length each time, and relies on the octets starting at a header; fewer than
            // nine left end it.
            for (size_t P = 0; P + 9 <= B.size();) {
                const TqzvHTTP2_FrameHeader H = ReadFrameHeader(B.data() + P);
                Sent.push_back(std::to_string(H.Length) + " " + std::to_string(H.StreamIdentifier) +
                               ((H.Flags & KqzvHTTP2FlagEndStream) ? " e" : ""));
                P += 9 + static_cast<size_t>(H.Length);
            }
        };
        Q.OnStreamEnd = [this](TObject*, int32_t S) { Ended.push_back(S); };
    }
    void Queue(int32_t aStream, size_t aOctets, bool aEnd = true) {
        Data.SetStreamIdentifier(aStream);
        Data.SetData(TIdBytes(aOctets, 'd'));
        Data.SetEndStream(aEnd);
        // Queuing also sends at once whatever both windows allow, which is why the tests can look
        // at the frames straight after it.
        Q.AddFrame(Data, Q.InitialWindowSize());
    }
    std::vector<std::string> Take() {
        std::vector<std::string> L;
        // Empties the record, so each expectation sees only the frames sent since the last Take.
        L.swap(Sent);
        return L;
    }
    using TSent = std::vector<std::string>;
};

TEST(WriteDataFrames, BothWindowsBoundEverySend) {
    TSender S;
    S.Queue(1, 100000);
    // Both windows start at 65535. Three full frames of 16384 use 49152, the fourth is cut to the
    // remaining 16383, and 34465 octets wait.
    EXPECT_EQ(S.Take(), (TSender::TSent{"16384 1", "16384 1", "16384 1", "16383 1"}));
    // The stream's window alone opens nothing while the connection's is shut.
    S.Q.AddWindowSize(1, 40000);
    S.Q.SendPendingFrame(1);
    EXPECT_TRUE(S.Take().empty());
    EXPECT_EQ(S.Q.ConnectionWindowSize(), 0);
    // Stream 0 stands for the connection's own window.
    S.Q.AddWindowSize(0, 40000);
    S.Q.SendPendingFrames();
    // The waiting 34465 octets are 16384 + 16384 + 1697, and only the last piece carries
    // END_STREAM.
    EXPECT_EQ(S.Take(), (TSender::TSent{"16384 1", "16384 1", "1697 1 e"}));
    EXPECT_EQ(S.Q.ConnectionWindowSize(), 40000 - 34465);
    EXPECT_EQ(S.Ended, (std::vector<int32_t>{1}));
    EXPECT_EQ(S.Q.WindowCount(), 0) << "a stream that has sent all keeps no window";
    EXPECT_EQ(S.Q.Count(), 0);
}

TEST(WriteDataFrames, ABlockedStreamLetsTheOthersPass) {
    TSender S;
    S.Q.SetInitialWindowSize(10);
    S.Queue(1, 100);
    S.Queue(3, 5);
    // Stream 1 is stuck with 90 octets, but the connection's window is still open, so stream 3
    // need not wait behind it.
    EXPECT_EQ(S.Take(), (TSender::TSent{"10 1", "5 3 e"}));
    // Gives the stream its window of 10 before it has data, so the 100 added next is not lost and
    // all 50 octets fit.
    S.Q.OpenStream(5);
    S.Q.AddWindowSize(5, 100);
    S.Queue(5, 50);
    EXPECT_EQ(S.Take(), (TSender::TSent{"50 5 e"}));
    S.Q.AddWindowSize(1, 90);
    S.Q.SendPendingFrame(1);
    EXPECT_EQ(S.Take(), (TSender::TSent{"90 1 e"}));
}

TEST(WriteDataFrames, AnUpdateBeforeTheDataCounts) {
    TSender S;
    S.Q.SetInitialWindowSize(10);
    S.Q.OpenStream(1);
    EXPECT_TRUE(S.Q.AddWindowSize(1, 100));
    // An update for an unknown stream is reported by the result and does not raise.
    EXPECT_FALSE(S.Q.AddWindowSize(5, 100)) << "no window for a stream not opened";
    S.Queue(1, 200);
    EXPECT_EQ(S.Take(), (TSender::TSent{"110 1"}));
}

TEST(WriteDataFrames, WindowsPastTwoToThe31) {
    TSender S;
    S.Q.OpenStream(1);
    // The window holds 65535, so this adds up to 2147483648, one more than a window may have. Only
    // stream 1 is at fault, hence RST_STREAM.
    TRaised R = Catch([&] { S.Q.AddWindowSize(1, 2147483647 - 65535 + 1); });
    EXPECT_TRUE(R.Raised);
    EXPECT_EQ(R.Code, h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(R.Response, h2errRST_STREAM);
    EXPECT_EQ(R.Stream, 1);
    // The window of the stream is what it is now, not what was ever added.
    S.Queue(1, 65535, false);
    EXPECT_NO_THROW(S.Q.AddWindowSize(1, 2147483647));
    EXPECT_NO_THROW(S.Q.AddWindowSize(0, 2147483647));
    // The connection's window is at its largest, so one more octet overflows it, and this time the
    // whole connection fails.
    R = Catch([&] { S.Q.AddWindowSize(0, 1); });
    EXPECT_EQ(R.Code, h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(R.Response, h2errGO_AWAY);
    EXPECT_EQ(R.Message, RSHTTP2WindowSizeExceeded);
}

TEST(WriteDataFrames, ANewInitialWindowMovesEveryStreamByTheDifference) {
    TSender S;
    S.Q.SetInitialWindowSize(100);
    S.Queue(1, 1000);
    S.Q.OpenStream(3);
    EXPECT_EQ(S.Take(), (TSender::TSent{"100 1"}));
    // The difference of 500 lifts stream 1 from 0 to 500 and the idle stream 3 from 100 to 600.
    // The waiting data goes out from within this call, without a call to send it.
    S.Q.SetInitialWindowSize(600);
    EXPECT_EQ(S.Take(), (TSender::TSent{"500 1"}));
    int64_t W = 0;
    ASSERT_TRUE(S.Q.StreamWindowSize(3, W));
    EXPECT_EQ(W, 600);
    // Smaller: a window may go below zero and then needs more updates.
    S.Q.SetInitialWindowSize(100);
    ASSERT_TRUE(S.Q.StreamWindowSize(1, W));
    EXPECT_EQ(W, -500);
    // -500 + 900 leaves 400, just what is still waiting of the 1000 octets.
    S.Q.AddWindowSize(1, 900);
    S.Q.SendPendingFrame(1);
    EXPECT_EQ(S.Take(), (TSender::TSent{"400 1 e"}));
    // Raises stream 3 to 101. The next change adds 2147483547, which makes 2147483648; from 100 it
    // would just have fitted.
    S.Q.AddWindowSize(3, 1);
    const TRaised R = Catch([&] { S.Q.SetInitialWindowSize(2147483647); });
    EXPECT_EQ(R.Code, h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(R.Response, h2errGO_AWAY);
}

TEST(WriteDataFrames, EmptyEndAndDroppedStreams) {
    TSender S;
    S.Q.SetInitialWindowSize(0);
    S.Queue(1, 0);
    EXPECT_EQ(S.Take(), (TSender::TSent{"0 1 e"})) << "an empty DATA frame takes no window";
    S.Queue(3, 10);
    S.Queue(5, 10);
    EXPECT_EQ(S.Q.Count(), 2);
    // Discards both the waiting body and the window, so the later update finds no stream 3. Its
    // end is not reported either: Ended lists only 1 and 5.
    S.Q.DropStream(3);
    EXPECT_EQ(S.Q.Count(), 1);
    EXPECT_FALSE(S.Q.AddWindowSize(3, 10));
    S.Q.AddWindowSize(5, 10);
    S.Q.SendPendingFrames();
    EXPECT_EQ(S.Take(), (TSender::TSent{"10 5 e"}));
    EXPECT_EQ(S.Ended, (std::vector<int32_t>{1, 5}));
}

TEST(WriteDataFrames, ABodyQueuedBehindTheEndOfItsStreamKeepsItsWindow) {
    TSender S;
    S.Q.SetInitialWindowSize(10);
    S.Queue(1, 30);
    // Queued after a body that already ends the stream. When the first body's last piece is sent,
    // the window must outlive it: of the 30 added, 20 go to the first body and 5 to this one.
    S.Queue(1, 5);
    EXPECT_EQ(S.Take(), (TSender::TSent{"10 1"}));
    S.Q.AddWindowSize(1, 30);
    S.Q.SendPendingFrame(1);
    EXPECT_EQ(S.Take(), (TSender::TSent{"20 1 e", "5 1 e"}));
    EXPECT_EQ(S.Q.Count(), 0);
}

}  // namespace
}  // namespace qzv
