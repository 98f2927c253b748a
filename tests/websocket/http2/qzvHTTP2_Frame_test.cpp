// The frame engine: a reading engine fed with raw octets (each case whole,
// split at every offset and octet by octet, with the same events and the
// same octets written back), its header checks, header blocks, bodies,
// receive windows and stream bookkeeping; and a writing engine's frames.
#include "websocket/http2/qzvHTTP2_Frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "support/HexBytes.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;

//--- Building input ----------------------------------------------------------------------------

TIdBytes Frame(uint8_t aType, uint8_t aFlags, int32_t aStream, const TIdBytes& aPayload = {}) {
    // The length field is taken from the payload, so it can't disagree with it. The type comes in
    // as a plain number, which lets a case build a frame of a type the engine doesn't know.
    TIdBytes L(9);
    WriteFrameHeader(L.data(), static_cast<int32_t>(aPayload.size()), static_cast<Th2FrameType>(aType), aFlags,
                     aStream);
    L.insert(L.end(), aPayload.begin(), aPayload.end());
    return L;
}

// Appends; the right side is evaluated after the left (C++17), so header
// blocks are coded in the order they go on the wire.
TIdBytes operator<<(TIdBytes A, const TIdBytes& B) {
    // The left side is a copy, so KSettings can head many chains without growing.
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

TIdBytes Octets(size_t aCount, uint8_t aValue = 'x') { return TIdBytes(aCount, aValue); }

constexpr uint8_t ES = KqzvHTTP2FlagEndStream;
constexpr uint8_t EH = KqzvHTTP2FlagEndHeaders;
constexpr uint8_t PAD = KqzvHTTP2FlagPadded;
constexpr uint8_t PRIO = KqzvHTTP2FlagPriority;
constexpr uint8_t ACK = KqzvHTTP2FlagAck;

// The client's side of the header compression: blocks in the order sent.
class TClient {
public:
    // Codes the four pseudo-headers, which HTTP/2 wants before regular fields, and then aExtra.
    // The coder's table lives on between calls, so a later block may refer to fields of an earlier
    // one: blocks have to reach the engine in the order they were coded.
    TIdBytes Block(const std::string& aPath, const std::string& aMethod = "GET",
                   std::vector<std::pair<std::string, std::string>> aExtra = {}) {
        std::vector<TqzvHTTP2_TableEntry> L = {
            {":method", aMethod}, {":scheme", "http"}, {":path", aPath}, {":authority", "example.org"}};
        for (auto& [N, V] : aExtra) L.emplace_back(N, V);
        TIdBytes B;
        FHPACK.EncodeBlock(L.data(), L.size(), B);
        return B;
    }
    // END_STREAM on the HEADERS frame makes the request complete without a body.
    TIdBytes Get(int32_t aStream, const std::string& aPath = "/") {
        return Frame(h2ftHEADERS, EH | ES, aStream, Block(aPath));
    }
    // Without END_STREAM the stream stays open for DATA frames, which the case adds itself.
    TIdBytes Post(int32_t aStream, std::vector<std::pair<std::string, std::string>> aExtra = {}) {
        return Frame(h2ftHEADERS, EH, aStream, Block("/upload", "POST", std::move(aExtra)));
    }

private:
    TqzvHTTP2_HPACK FHPACK;
};

// An empty SETTINGS frame, the usual start of an input, since a connection has to begin with
// SETTINGS.
const TIdBytes KSettings = Frame(h2ftSETTINGS, 0, 0);

//--- Watching a reading engine ------------------------------------------------------------------

std::string WrittenFrames(const TIdBytes& aBytes) {
    std::string L;
    // Steps from header to header by 9 plus the payload length, so it needs whole frames; fewer
    // than 9 octets left over are ignored. A window update of 32768 on stream 1 reads "window 1
    // 32768", and another frame shows just its type number.
    for (size_t P = 0; P + 9 <= aBytes.size();) {
        const TqzvHTTP2_FrameHeader H = ReadFrameHeader(aBytes.data() + P);
        const TIdBytes V(aBytes.begin() + P + 9, aBytes.begin() + P + 9 + H.Length);
        if (!L.empty()) L += ", ";
        if (H.FrameType() == h2ftWINDOW_UPDATE)
            L += "window " + std::to_string(H.StreamIdentifier) + " " + std::to_string(ReadBigEndian(V, 4, 0));
        else
            L += "type " + std::to_string(H.TypeCode);
        P += 9 + static_cast<size_t>(H.Length);
    }
    return L;
}

// Turns what the engine reports into short texts that can be compared as a list. The handlers keep
// the address of this object, so it must stay where it was built and not be copied or moved.
struct TReader {
    TqzvHTTP2_Frame E;
    std::vector<std::string> Events;
    TIdBytes Written;
    std::vector<std::unique_ptr<TMemoryStream>> Posts;

    explicit TReader(Th2FrameRole aRole = h2frServerRead) : E(aRole) {
        // Handlers take Add by value, because this local is gone once the constructor returns.
        auto Add = [this](std::string S) { Events.push_back(std::move(S)); };
        E.OnWriteBytes = [this](TObject*, const TIdBytes& B) { Written.insert(Written.end(), B.begin(), B.end()); };
        E.OnReadFrameSettings = [Add](TObject*, TqzvHTTP2_Frame_Settings* F) {
            Add(F->ACK() ? "settings ack" : "settings");
        };
        E.OnReadFramePing = [Add](TObject*, TqzvHTTP2_Frame_Ping* F) {
            Add("ping " + BytesToLowerHex(F->PayLoad()));
        };
        E.OnReadFrameHeaders = [Add](TObject*, TqzvHTTP2_Frame_Headers* F) {
            // A response has neither method nor path, so its text ends in two spaces, as in
            // "headers 2  ".
            Add("headers " + std::to_string(F->StreamIdentifier()) + " " + F->Method() + " " +
                F->Headers().Values(":path"));
        };
        E.OnReadFrameData = [Add](TObject*, TqzvHTTP2_Frame_Data* F) {
            // For a body kept in memory the last frame reports the whole body: 3 and then 4 octets
            // give "data 1 3" and "data 1 7". With a post stream or fragments the size is that of
            // the frame alone.
            Add("data " + std::to_string(F->StreamIdentifier()) + " " + std::to_string(F->Data().size()));
        };
        E.OnReadFramePriority = [Add](TObject*, TqzvHTTP2_Frame_Priority* F) {
            Add("priority " + std::to_string(F->StreamIdentifier()));
        };
        E.OnReadFrameRSTStream = [Add](TObject*, TqzvHTTP2_Frame_RSTStream* F) {
            Add("rst " + std::to_string(F->StreamIdentifier()));
        };
        E.OnReadFrameWindowUpdate = [Add](TObject*, TqzvHTTP2_Frame_WindowUpdate* F) {
            Add("window " + std::to_string(F->StreamIdentifier()) + " " + std::to_string(F->WindowSizeIncrement()));
        };
        E.OnReadFrameGoAway = [Add](TObject*, TqzvHTTP2_Frame_GoAway* F) {
            Add("goaway " + std::to_string(F->ErrorCode()));
        };
        E.OnReadFramePushPromise = [Add](TObject*, TqzvHTTP2_Frame_PushPromise* F) {
            Add("push " + std::to_string(F->PromisedStreamid()) + " " + F->URL());
        };
        E.OnReadStreamResponse = [Add](TObject*, TqzvHTTP2_StreamResponse* S) {
            std::string L = "response " + std::to_string(S->StreamIdentifier());
            // A request without a body has no data frame object and gives plain "response 1". With
            // a post stream the object is there but empty, hence "body 0 post 7".
            if (S->Frame_Data()) L += " body " + std::to_string(S->Frame_Data()->Data().size());
            if (S->Post_Stream()) L += " post " + std::to_string(S->Post_Stream()->Size());
            Add(L);
        };
        E.OnReadStreamResponseFragment = [Add](TObject*, TqzvHTTP2_StreamResponse* S, const TIdBytes& B) {
            Add("fragment " + std::to_string(S->StreamIdentifier()) + " " + std::to_string(B.size()));
        };
    }
    // Has to be called before the first octets are read; without these handlers a body stays in
    // memory.
    void UsePostStreams() {
        E.OnReadCreatePostStream = [this](TObject*, TStrings&, TStream*& aStream) {
            // Posts owns the stream and the engine gets the bare pointer, so the stream is still
            // there when its size is read at the end.
            Posts.push_back(std::make_unique<TMemoryStream>());
            aStream = Posts.back().get();
            Events.push_back("create post");
        };
        E.OnReadDonePostStream = [this](TObject*, TStrings&, TStream* aStream) {
            Events.push_back("done post " + std::to_string(aStream->Size()));
        };
    }
};

struct TOutcome {
    std::vector<std::string> Events;
    std::string Written;
    bool Raised = false;
    Th2ErrorCodes Code = h2erNO_ERROR;
    Th2ErrorResponse Response = h2errGO_AWAY;
    int32_t Stream = 0;
    std::string Message;

    // Compares all the fields, so a run with other cuts must match in events, written frames and
    // error details alike.
    bool operator==(const TOutcome&) const = default;
};

// One case: how the engine is set up, the octets it reads, and what must
// come of them.
struct TCase {
    // The rows of KCases fill these fields by position. A new field belongs at the end with a
    // default value, or the existing rows would shift.
    const char* Name;
    std::function<TIdBytes(TClient&)> Input;
    std::vector<std::string> Events;
    // Frames the engine writes back (window updates).
    std::string Written = {};
    // With NO_ERROR the run must end without an exception leaving the engine for good; a stream
    // error that Feed handles shows among the events instead.
    Th2ErrorCodes Error = h2erNO_ERROR;
    const char* Message = "";
    Th2ErrorResponse Response = h2errGO_AWAY;
    std::function<void(TReader&)> Setup = nullptr;
    Th2FrameRole Role = h2frServerRead;
};

// Feeds the pieces; a stream error lets reading go on, as the connection does.
TOutcome Feed(const TCase& C, const std::vector<TIdBytes>& aPieces) {
    // Each run has its own engine, so nothing carries over from one way of cutting to the next.
    TReader R(C.Role);
    if (C.Setup) C.Setup(R);
    TOutcome O;
    try {
        for (const TIdBytes& P : aPieces) {
            try {
                R.E.ReadBytes(P);
            } catch (const TqzvHTTP2Exception& X) {
                // Errors other than a stream reset concern the connection: they go on to the outer
                // handler, and the remaining pieces are not read.
                if (X.ErrorResponse() != h2errRST_STREAM) throw;
                R.Events.push_back("stream error " + std::to_string(X.StreamIdentifier()) + " " +
                                   std::to_string(X.ErrorCode()));
                R.E.ResetStream(X.StreamIdentifier());
                // Reading goes on with the octets already taken in behind the failing frame.
                // Without this call a run fed in one piece would stop there, while one fed octet
                // by octet would go on. A second exception thrown from here goes to the outer
                // handler and ends the run.
                R.E.ReadBytes(nullptr, 0);
            }
        }
    } catch (const TqzvHTTP2Exception& X) {
        O.Raised = true;
        O.Code = X.ErrorCode();
        O.Response = X.ErrorResponse();
        O.Stream = X.StreamIdentifier();
        O.Message = X.Message();
    }
    O.Events = R.Events;
    O.Written = WrittenFrames(R.Written);
    return O;
}

class ReadingEngine : public ::testing::TestWithParam<TCase> {};

TEST_P(ReadingEngine, GivesTheSameOutcomeHoweverTheOctetsAreCut) {
    const TCase& C = GetParam();
    TClient LClient;
    // The input is built once and used for all the runs. Building it again with the same client
    // could give other octets, since its header table has changed by then.
    const TIdBytes LInput = C.Input(LClient);
    // The uncut run is checked against the row; the cut runs below are then compared with this
    // result.
    const TOutcome LWhole = Feed(C, {LInput});
    if (C.Error == h2erNO_ERROR) {
        EXPECT_FALSE(LWhole.Raised) << LWhole.Message;
    } else {
        EXPECT_TRUE(LWhole.Raised);
        EXPECT_EQ(LWhole.Code, C.Error);
        EXPECT_EQ(LWhole.Response, C.Response);
        EXPECT_EQ(LWhole.Message, C.Message);
    }
    EXPECT_EQ(LWhole.Events, C.Events);
    EXPECT_EQ(LWhole.Written, C.Written);
    std::vector<TIdBytes> LSingles;
    for (uint8_t B : LInput) LSingles.push_back({B});
    EXPECT_EQ(Feed(C, LSingles), LWhole) << "octet by octet";
    // Two pieces at every cut (capped for the large inputs).
    const size_t LStep = LInput.size() > 4000 ? LInput.size() / 300 : 1;
    // Starts at 1 and stops before the size, so neither piece is empty. Up to 4000 octets each
    // offset is tried; an input of 192000 octets moves on by 640, which makes about 300 cuts.
    for (size_t Cut = 1; Cut < LInput.size(); Cut += LStep) {
        const TIdBytes A(LInput.begin(), LInput.begin() + static_cast<ptrdiff_t>(Cut));
        const TIdBytes B(LInput.begin() + static_cast<ptrdiff_t>(Cut), LInput.end());
        ASSERT_EQ(Feed(C, {A, B}), LWhole) << "cut at " << Cut;
    }
}

// Type 10 follows CONTINUATION, 9, the last of the basic HTTP/2 frame types.
TIdBytes Unknown(int32_t aStream) { return Frame(10, 0, aStream, Octets(5)); }

// For a case that ends in an error, the events are those delivered before it, which shows how far
// the engine got. The window cases count on the protocol's starting window of 65535 octets, so one
// frame of 65536 is already too much.
const TCase KCases[] = {
    // Header-level checks.
    {"EmptySettingsAndAPingInOneCall",
     [](TClient&) { return KSettings << Frame(h2ftPING, 0, 0, HexToBytes("0102030405060708")); },
     {"settings", "ping 0102030405060708"}},
    {"UnknownFrameAfterACompleteOneIsSkipped",
     [](TClient&) { return KSettings << Unknown(0) << Frame(h2ftPING, 0, 0, Octets(8, 0)); },
     {"settings", "ping 0000000000000000"}},
    {"UnknownFrameFirst", [](TClient&) { return Unknown(0); }, {}, "", h2erPROTOCOL_ERROR,
     RSHTTP2UnknownInHeaderBlock},
    {"UnknownFrameInsideAHeaderBlock",
     [](TClient& C) { return KSettings << Frame(h2ftHEADERS, ES, 1, C.Block("/")) << Unknown(1); },
     {"settings"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2UnknownInHeaderBlock},
    {"FrameLargerThanMaxFrameSize",
     [](TClient& C) { return KSettings << C.Post(1) << Frame(h2ftDATA, 0, 1, Octets(16385)); },
     {"settings", "headers 1 POST /upload"},
     "",
     h2erFRAME_SIZE_ERROR,
     "Frame size greater than MaxFrameSize: 16384"},
    {"PingOfSevenOctets", [](TClient&) { return KSettings << Frame(h2ftPING, 0, 0, Octets(7)); }, {"settings"}, "",
     h2erFRAME_SIZE_ERROR, RSHTTP2PingSize},
    {"DataOnStreamZero", [](TClient&) { return KSettings << Frame(h2ftDATA, 0, 0, Octets(1)); }, {"settings"}, "",
     h2erPROTOCOL_ERROR, RSHTTP2DataStreamZero},
    {"SettingsOnAStream", [](TClient&) { return Frame(h2ftSETTINGS, 0, 3); }, {}, "", h2erPROTOCOL_ERROR,
     RSHTTP2SettingsStream},
    {"GoAwayOnAStream", [](TClient&) { return KSettings << Frame(h2ftGOAWAY, 0, 3, Octets(8, 0)); }, {"settings"}, "",
     h2erPROTOCOL_ERROR, RSHTTP2GoAwayStream},
    // Stream identifiers.
    {"DataOnALowerOpenStream",
     [](TClient& C) { return KSettings << C.Post(3) << C.Get(5) << Frame(h2ftDATA, ES, 3, Octets(4)); },
     {"settings", "headers 3 POST /upload", "headers 5 GET /", "response 5", "data 3 4", "response 3 body 4"}},
    {"LowerIdentifierOpensNothing",
     [](TClient& C) { return KSettings << C.Get(5) << C.Get(3); },
     {"settings", "headers 5 GET /", "response 5"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2LowerThanLast},
    {"ClientReadFirstStreamAbove100",
     [](TClient&) { return KSettings << Frame(h2ftHEADERS, EH, 101, HexToBytes("88")); },
     {"settings"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2UnexpectedStream,
     h2errGO_AWAY,
     nullptr,
     h2frClientRead},
    {"PushPromiseToAServer",
     [](TClient&) { return KSettings << Frame(h2ftPUSH_PROMISE, EH, 1, HexToBytes("00000002")); },
     {"settings"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2PushPromiseToServer},
    // Header blocks.
    {"DataInsideAHeaderBlock",
     [](TClient& C) { return KSettings << Frame(h2ftHEADERS, 0, 1, C.Block("/")) << Frame(h2ftDATA, ES, 1, Octets(1)); },
     {"settings"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2ContinuationSequence},
    {"BlockEndedByContinuation",
     [](TClient& C) {
         // The block is cut into 3 octets, 2 octets and the rest. END_STREAM stands on HEADERS,
         // yet the request may be reported only after the CONTINUATION with END_HEADERS, when the
         // block is whole.
         const TIdBytes B = C.Block("/split");
         return KSettings << Frame(h2ftHEADERS, ES, 1, TIdBytes(B.begin(), B.begin() + 3)) <<
                Frame(h2ftCONTINUATION, 0, 1, TIdBytes(B.begin() + 3, B.begin() + 5)) <<
                Frame(h2ftCONTINUATION, EH, 1, TIdBytes(B.begin() + 5, B.end()));
     },
     {"settings", "headers 1 GET /split", "response 1"}},
    {"PaddedPriorityBlockEndedByContinuation",
     [](TClient& C) {
         const TIdBytes B = C.Block("/padded");
         // The HEADERS payload is the pad length 4, four octets of dependency, the weight 15, four
         // octets of the block and four of padding. Prefix and padding have to be removed before
         // the rest of the block is joined on.
         return KSettings <<
                Frame(h2ftHEADERS, ES | PAD | PRIO, 1,
                      TIdBytes{4, 0, 0, 0, 0, 15} << TIdBytes(B.begin(), B.begin() + 4) << Octets(4, 0)) <<
                Frame(h2ftCONTINUATION, EH, 1, TIdBytes(B.begin() + 4, B.end()));
     },
     {"settings", "headers 1 GET /padded", "response 1"}},
    {"PostBlockEndedByContinuationAsksForAPostStream",
     [](TClient& C) {
         // HEADERS holds only two octets of the block, so the request for a post stream has to
         // wait until the CONTINUATION has completed it.
         const TIdBytes B = C.Block("/upload", "POST");
         return KSettings << Frame(h2ftHEADERS, 0, 1, TIdBytes(B.begin(), B.begin() + 2)) <<
                Frame(h2ftCONTINUATION, EH, 1, TIdBytes(B.begin() + 2, B.end())) << Frame(h2ftDATA, ES, 1, Octets(6));
     },
     {"settings", "headers 1 POST /upload", "create post", "data 1 6", "response 1 body 0 post 6", "done post 6"},
     "",
     h2erNO_ERROR,
     "",
     h2errGO_AWAY,
     [](TReader& R) { R.UsePostStreams(); }},
    {"ContinuationAfterAnUnknownFrame",
     [](TClient&) { return KSettings << Unknown(0) << Frame(h2ftCONTINUATION, EH, 1); },
     {"settings"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2ContinuationWithoutBlock},
    {"ContinuationOnAnotherStream",
     [](TClient& C) { return KSettings << Frame(h2ftHEADERS, ES, 1, C.Block("/")) << Frame(h2ftCONTINUATION, EH, 3); },
     {"settings"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2ContinuationSequence},
    {"HeadersInsideAHeaderBlock",
     [](TClient& C) { return KSettings << Frame(h2ftHEADERS, ES, 1, C.Block("/")) << C.Get(3); },
     {"settings"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2ContinuationSequence},
    {"EmptyContinuationFlood",
     [](TClient& C) {
         TIdBytes L = KSettings << Frame(h2ftHEADERS, ES, 1, C.Block("/"));
         // Empty frames add nothing to the block itself, so the limit is reached by counting their
         // 9-octet headers: 7300 * 9 = 65700, more than 65536.
         for (int I = 0; I < 7300; ++I) L = L << Frame(h2ftCONTINUATION, 0, 1);
         return L;
     },
     {"settings"},
     "",
     h2erENHANCE_YOUR_CALM,
     "HEADER block larger than 65536 octets."},
    // Bodies and requests.
    {"PostStreamTakesTheBody",
     [](TClient& C) {
         // The second payload is the pad length 2, four octets of data and two of padding. The
         // post stream must get 3 + 4 = 7 octets, without the padding.
         return KSettings << C.Post(1) << Frame(h2ftDATA, 0, 1, Octets(3)) << Frame(h2ftDATA, ES | PAD, 1,
                                                                               TIdBytes{2} << Octets(4) << Octets(2, 0));
     },
     {"settings", "headers 1 POST /upload", "create post", "data 1 3", "data 1 4", "response 1 body 0 post 7",
      "done post 7"},
     "",
     h2erNO_ERROR,
     "",
     h2errGO_AWAY,
     [](TReader& R) { R.UsePostStreams(); }},
    {"BodyKeptInMemory",
     [](TClient& C) {
         return KSettings << C.Post(1, {{"content-length", "7"}}) << Frame(h2ftDATA, 0, 1, Octets(3)) <<
                Frame(h2ftDATA, ES, 1, Octets(4));
     },
     {"settings", "headers 1 POST /upload", "data 1 3", "data 1 7", "response 1 body 7"}},
    {"ContentLengthMismatch",
     [](TClient& C) { return KSettings << C.Post(1, {{"content-length", "5"}}) << Frame(h2ftDATA, ES, 1, Octets(4)); },
     {"settings", "headers 1 POST /upload", "data 1 4"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2ContentLength},
    {"FragmentsOnlyAreNotMeasured",
     [](TClient& C) {
         // The body has 1 + 3 = 4 octets against a content-length of 5. With fragments alone the
         // length is not compared, and no response event comes at the end.
         return KSettings << C.Post(1, {{"content-length", "5"}}) << Frame(h2ftDATA, 0, 1, Octets(1)) <<
                Frame(h2ftDATA, ES, 1, Octets(3));
     },
     {"settings", "headers 1 POST /upload", "data 1 1", "fragment 1 1", "data 1 3", "fragment 1 3"},
     "",
     h2erNO_ERROR,
     "",
     h2errGO_AWAY,
     [](TReader& R) { R.E.SetFragmentedData(h2fdOnlyFragmented); }},
    {"DataAfterEndStream",
     [](TClient& C) { return KSettings << C.Get(1) << Frame(h2ftDATA, 0, 1, Octets(1)); },
     {"settings", "headers 1 GET /", "response 1"},
     "",
     h2erSTREAM_CLOSED,
     RSHTTP2HalfClosedRemoteStream},
    {"DataOnAnIdleStream", [](TClient&) { return KSettings << Frame(h2ftDATA, 0, 1, Octets(1)); }, {"settings"}, "",
     h2erPROTOCOL_ERROR, RSHTTP2IdleStream},
    {"TenthStreamOverALimitOfNine",
     [](TClient& C) {
         TIdBytes L = KSettings;
         // Odd numbers from 1 to 19 make ten streams. None of them ends, so the tenth goes over
         // the limit of nine.
         for (int32_t S = 1; S <= 19; S += 2) L = L << C.Post(S);
         return L;
     },
     {"settings", "headers 1 POST /upload", "headers 3 POST /upload", "headers 5 POST /upload",
      "headers 7 POST /upload", "headers 9 POST /upload", "headers 11 POST /upload", "headers 13 POST /upload",
      "headers 15 POST /upload", "headers 17 POST /upload"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2ConcurrentStreams,
     h2errGO_AWAY,
     [](TReader& R) { R.E.SetMaxConcurrentStreams(9); }},
    // Receive windows.
    {"UploadReopensBothWindowsAtHalf",
     [](TClient& C) {
         TIdBytes L = KSettings << C.Post(1);
         // After two frames 32768 octets have come, just over half of 65535, and both windows are
         // reopened by that amount; the same happens after the fourth. The fifth frame and the
         // last 10 octets stay below half. The body is 5 * 16384 + 10 = 81930 octets.
         for (int I = 0; I < 5; ++I) L = L << Frame(h2ftDATA, 0, 1, Octets(16384));
         return L << Frame(h2ftDATA, ES, 1, Octets(10));
     },
     {"settings", "headers 1 POST /upload", "data 1 16384", "data 1 16384", "data 1 16384", "data 1 16384",
      "data 1 16384", "data 1 81930", "response 1 body 81930"},
     "window 0 32768, window 1 32768, window 0 32768, window 1 32768"},
    {"FourConcurrentUploads",
     [](TClient& C) {
         // The connection window reopens after each third frame, 48000 octets, as 32000 is still
         // under half. A stream gets to 48000 with its own third frame, so its updates come within
         // the last four frames, mixed with those of the connection.
         TIdBytes L = KSettings << C.Post(1) << C.Post(3) << C.Post(5) << C.Post(7);
         // 192000 octets: three times the connection window.
         for (int I = 0; I < 3; ++I)
             for (int32_t S = 1; S <= 7; S += 2) L = L << Frame(h2ftDATA, 0, S, Octets(16000));
         return L;
     },
     {"settings", "headers 1 POST /upload", "headers 3 POST /upload", "headers 5 POST /upload",
      "headers 7 POST /upload", "data 1 16000", "data 3 16000", "data 5 16000", "data 7 16000", "data 1 16000",
      "data 3 16000", "data 5 16000", "data 7 16000", "data 1 16000", "data 3 16000", "data 5 16000",
      "data 7 16000"},
     "window 0 48000, window 0 48000, window 0 48000, window 1 48000, window 3 48000, window 5 48000, "
     "window 0 48000, window 7 48000"},
    {"ConnectionWindowExceeded",
     [](TClient& C) { return KSettings << C.Post(1) << Frame(h2ftDATA, 0, 1, Octets(65536)); },
     {"settings", "headers 1 POST /upload"},
     "",
     h2erFLOW_CONTROL_ERROR,
     RSHTTP2ConnectionWindowExceeded,
     h2errGO_AWAY,
     [](TReader& R) { R.E.SetMaxFrameSize(100000); }},
    {"StreamWindowExceededOnceTheLocalSettingsAreTaken",
     [](TClient& C) {
         // The acknowledgement puts the local window of 16384 into force, so 20000 octets break it
         // with FLOW_CONTROL_ERROR, 3. The 5 octets that follow on the reset stream are dropped
         // without an event, and stream 3 works as before. In total 30005 octets came, under half
         // the connection window, so no update is written.
         return Frame(h2ftSETTINGS, ACK, 0) << C.Post(1) << Frame(h2ftDATA, 0, 1, Octets(20000)) <<
                Frame(h2ftDATA, ES, 1, Octets(5)) << C.Post(3) << Frame(h2ftDATA, ES, 3, Octets(10000));
     },
     {"settings ack", "headers 1 POST /upload", "stream error 1 3", "headers 3 POST /upload", "data 3 10000",
      "response 3 body 10000"},
     "",
     h2erNO_ERROR,
     "",
     h2errGO_AWAY,
     [](TReader& R) {
         R.E.SetLocalInitialWindowSize(16384);
         // Lets the 20000 octets past the frame size check, which would otherwise end the
         // connection before the window is looked at.
         R.E.SetMaxFrameSize(100000);
     }},
    {"BodyOverTheCapResetsTheStream",
     [](TClient& C) {
         // The second frame brings the body to 16 octets, over the cap of 10, and the stream is
         // reset with CANCEL, 8. Octets arriving for it later still use up the connection window:
         // 8 + 8 + 39984 = 40000 is given back for the connection alone.
         return KSettings << C.Post(1) << Frame(h2ftDATA, 0, 1, Octets(8)) << Frame(h2ftDATA, 0, 1, Octets(8)) <<
                Frame(h2ftDATA, ES, 1, Octets(40000 - 16)) << C.Get(3);
     },
     {"settings", "headers 1 POST /upload", "data 1 8", "stream error 1 8", "headers 3 GET /", "response 3"},
     "window 0 40000",
     h2erNO_ERROR,
     "",
     h2errGO_AWAY,
     [](TReader& R) {
         R.E.SetMaxBodySize(10);
         R.E.SetMaxFrameSize(40000);
     }},
    // Streams that have ended.
    {"WindowUpdateAndResetOnAClosedStreamPass",
     [](TClient& C) {
         // Frames may still be under way when a stream closes. The late window update passes
         // without an event, the second reset is reported again, and neither is an error.
         return KSettings << C.Post(1) << Frame(h2ftRST_STREAM, 0, 1, Octets(4, 0)) <<
                Frame(h2ftWINDOW_UPDATE, 0, 1, HexToBytes("00000010")) << Frame(h2ftRST_STREAM, 0, 1, Octets(4, 0));
     },
     {"settings", "headers 1 POST /upload", "rst 1", "rst 1"}},
    {"WindowUpdateOnAnIdleStream",
     [](TClient&) { return KSettings << Frame(h2ftWINDOW_UPDATE, 0, 1, HexToBytes("00000010")); },
     {"settings"},
     "",
     h2erPROTOCOL_ERROR,
     RSHTTP2IdleStream},
    {"PriorityOnAStreamNotOpenedYet",
     [](TClient& C) { return KSettings << Frame(h2ftPRIORITY, 0, 7, HexToBytes("0000000010")) << C.Get(7); },
     {"settings", "priority 7", "headers 7 GET /", "response 7"}},
    {"DroppedBlockKeepsTheDecoderInStep",
     [](TClient& C) {
         // Stream 1 is reset while its trailers are under way; they are
         // decoded and dropped, and the next request uses what they added
         // to the table.
         TIdBytes L = KSettings << C.Post(1) << Frame(h2ftDATA, 0, 1, Octets(20));
         // The 20 octets before this exceed the cap of 10, so stream 1 is already reset when its
         // trailers arrive.
         L = L << Frame(h2ftHEADERS, ES | EH, 1, C.Block("/upload", "POST", {{"x-shared", "value"}}));
         return L << Frame(h2ftHEADERS, ES | EH, 3, C.Block("/next", "GET", {{"x-shared", "value"}}));
     },
     {"settings", "headers 1 POST /upload", "stream error 1 8", "headers 3 GET /next", "response 3"},
     "",
     h2erNO_ERROR,
     "",
     h2errGO_AWAY,
     [](TReader& R) { R.E.SetMaxBodySize(10); }},
    // A client's reading engine and a pushed stream.
    {"PushPromiseBlockEndedByContinuation",
     [](TClient& C) {
         const TIdBytes B = C.Block("/pushed");
         const TIdBytes Promise = TIdBytes{0, 0, 0, 2} << TIdBytes(B.begin(), B.begin() + 3);
         // The payload is the pad length 3, the promised identifier 2 in four octets, three octets
         // of the block and the padding. After the block ends, 88 is the HPACK octet for ":status:
         // 200" and opens the pushed response on stream 2.
         return KSettings << Frame(h2ftPUSH_PROMISE, PAD, 1, TIdBytes{3} << Promise << Octets(3, 0)) <<
                Frame(h2ftCONTINUATION, EH, 1, TIdBytes(B.begin() + 3, B.end())) <<
                Frame(h2ftHEADERS, EH, 2, HexToBytes("88")) << Frame(h2ftDATA, ES, 2, Octets(3));
     },
     {"settings", "push 2 /pushed", "headers 2  ", "data 2 3", "response 2 body 3"},
     "",
     h2erNO_ERROR,
     "",
     h2errGO_AWAY,
     nullptr,
     h2frClientRead},
};

// GoogleTest builds the test names from Name, so these must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReadingEngine, ::testing::ValuesIn(KCases),
                         [](const auto& I) { return std::string(I.param.Name); });

//--- Bookkeeping -----------------------------------------------------------------------------------

TEST(ReadingEngineStreams, AStreamGoesOnceBothSidesHaveEnded) {
    TReader R;
    TClient C;
    // Stream 1 has ended on the client's side, while stream 3 still waits for the rest of its
    // upload.
    R.E.ReadBytes(KSettings << C.Get(1) << C.Post(3) << Frame(h2ftDATA, 0, 3, Octets(5)));
    EXPECT_EQ(R.E.Streams().Count(), 2);
    EXPECT_EQ(R.E.ReadStreamFrames().Count(), 2) << "the delivered request keeps nothing; the upload its body and block";
    // The replies go out from another thread.
    std::thread([&] {
        // Our side of both streams ends here. For stream 1 that is the second end; stream 3 still
        // lacks the client's. The join keeps this thread from running beside the next read.
        R.E.EndStreamLocal(1);
        R.E.EndStreamLocal(3);
    }).join();
    R.E.ReadBytes(Frame(h2ftDATA, ES, 3, Octets(5)));
    EXPECT_EQ(R.E.Streams().Count(), 0);
    EXPECT_EQ(R.E.ReadStreamFrames().Count(), 0);
    EXPECT_EQ(R.E.StreamStateOf(1), h2ssClosed);
    EXPECT_EQ(R.E.StreamStateOf(3), h2ssClosed);
    // Identifiers above the highest one received are still idle, and so is 2: even numbers belong
    // to the server, which has promised nothing here.
    EXPECT_EQ(R.E.StreamStateOf(5), h2ssIdle);
    EXPECT_EQ(R.E.StreamStateOf(2), h2ssIdle);
    EXPECT_EQ(R.E.LastStreamIdentifierRecv(), 3);
}

TEST(ReadingEngineStreams, ManyRequestsLeaveNothingBehind) {
    TReader R;
    TClient C;
    R.E.SetMaxConcurrentStreams(4);
    // Replaces the reader's own handler and ends our side from inside the event, while the engine
    // is still reading.
    R.E.OnReadStreamResponse = [&](TObject*, TqzvHTTP2_StreamResponse* S) { R.E.EndStreamLocal(S->StreamIdentifier()); };
    R.E.ReadBytes(KSettings);
    // 2000 requests pass with a limit of four, which works only if finished streams stop counting.
    // Their 200000 octets of data also need the connection window to be reopened along the way.
    for (int32_t S = 1; S < 4000; S += 2) {
        R.E.ReadBytes(C.Post(S) << Frame(h2ftDATA, ES, S, Octets(100)));
        // The stream just answered may still be listed, but no earlier one.
        ASSERT_LE(R.E.Streams().Count(), 1);
    }
    // After one more read the last stream has to be gone too.
    R.E.ReadBytes(Frame(h2ftPING, 0, 0, Octets(8)));
    EXPECT_EQ(R.E.Streams().Count(), 0);
    EXPECT_EQ(R.E.ReadStreamFrames().Count(), 0);
}

TEST(ReadingEngineStreams, PromisedStreamsOfTheServer) {
    TReader R;
    TClient C;
    R.E.ReadBytes(KSettings << C.Get(1));
    // The engine's own counter gives the identifier for a promised stream; the event text below
    // shows that the first one is 2.
    const int32_t P = R.E.StreamIdentifierCounter().GetNewIdentifier();
    TqzvHTTP2Request Q;
    Q.URL = "/a.css";
    R.E.AddStreamRequest(P, Q);
    EXPECT_EQ(R.E.GetStreamResponse(P)->Request().URL, "/a.css");
    // The client may update and reset a pushed stream, but sends nothing on it.
    R.E.ReadBytes(Frame(h2ftWINDOW_UPDATE, 0, P, HexToBytes("00000010")));
    // The increment 00000010 is hex, so 16 is reported.
    EXPECT_EQ(R.Events.back(), "window 2 16");
    EXPECT_THROW(R.E.ReadBytes(Frame(h2ftDATA, 0, P, Octets(1))), TqzvHTTP2Exception);
}

//--- A writing engine ----------------------------------------------------------------------------

TEST(WritingEngine, RepliesQueueTheirBodiesAndReportTheirEnds) {
    TqzvHTTP2_Frame W(h2frServerWrite);
    TIdBytes LOut;
    std::vector<int32_t> LEnds;
    W.OnWriteBytes = [&](TObject*, const TIdBytes& B) { LOut.insert(LOut.end(), B.begin(), B.end()); };
    W.OnWriteStreamEnd = [&](TObject*, int32_t S) { LEnds.push_back(S); };
    TqzvHTTP2_Frame_Headers& H = W.Frame_Headers();
    H.Headers().Add(":status: 204");
    H.SetEndHeaders(true);
    H.SetEndStream(true);
    H.SetStreamIdentifier(1);
    // Chooses which of the engine's frame objects WriteBytes sends.
    W.SetFrameType(h2ftHEADERS);
    W.WriteBytes();
    EXPECT_EQ(LEnds, (std::vector<int32_t>{1}));
    W.OpenWriteStream(3);
    W.SetWriteDataFramesWindowSize(3, 100);
    // Set after stream 3 was opened and given its 100. The 300 octets still leave in one frame, so
    // neither the 100 nor this 10 holds them back.
    W.Frame_Settings().SetInitialWindowSize(10);
    TqzvHTTP2_Frame_Data& D = W.Frame_Data();
    D.SetStreamIdentifier(3);
    D.SetData(Octets(300));
    D.SetEndStream(true);
    // Drops the HEADERS frame written earlier, so the checks see just the DATA frame.
    LOut.clear();
    D.WriteBytes();
    EXPECT_EQ(WrittenFrames(LOut), "type 0") << "the window opened before the body came";
    EXPECT_EQ(ReadFrameHeader(LOut.data()).Length, 300);
    // The end of a stream is reported once END_STREAM has been written, with HEADERS for stream 1
    // and with the body for stream 3.
    EXPECT_EQ(LEnds, (std::vector<int32_t>{1, 3}));
    EXPECT_TRUE(D.Data().empty()) << "the queue took the octets";
}

}  // namespace
}  // namespace qzv
