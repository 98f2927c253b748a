// The frame classes: what the writer puts on the wire (frame cuts, flags,
// header blocks continued in CONTINUATION frames), what each parser reads,
// every length check and too-short payload, and the checks on a received
// header block for both reading roles.
#include "websocket/http2/qzvHTTP2_Frame_Base.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/HexBytes.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;

// A frame cut out of written octets, as the tests compare it. Writer tests attach a TWrites to a
// frame object, let it write, and get the octets back as a list of these through SplitFrames.
// Reader tests go the other way: they feed hand-made hex, or a header block from Block, to
// ReadFlags and then ReadPayload, and turn whatever is raised into text with Raised.
struct TFrame {
    TqzvHTTP2_FrameHeader Header;
    TIdBytes Payload;
};

// Splits octets into frames; fails the test when they do not split exactly.
std::vector<TFrame> SplitFrames(const TIdBytes& aBytes) {
    std::vector<TFrame> L;
    size_t P = 0;
    while (P < aBytes.size()) {
        // Nine octets is the fixed size of an HTTP/2 frame header: three for the length, one for
        // the type, one for the flags and four for the stream. ADD_FAILURE does not leave the
        // function, so the break is what keeps ReadFrameHeader from reading past the end; the
        // frames split so far are still returned.
        if (aBytes.size() - P < 9) {
            ADD_FAILURE() << "a frame header cut short";
            break;
        }
        TFrame F;
        F.Header = ReadFrameHeader(aBytes.data() + P);
        P += 9;
        // The subtraction cannot wrap, because P was moved by nine only after the check that nine
        // octets are there. A length that points past the end stops here, before the copy below
        // would use it.
        if (aBytes.size() - P < static_cast<size_t>(F.Header.Length)) {
            ADD_FAILURE() << "a payload cut short";
            break;
        }
        F.Payload.assign(aBytes.begin() + static_cast<ptrdiff_t>(P),
                         aBytes.begin() + static_cast<ptrdiff_t>(P) + F.Header.Length);
        P += static_cast<size_t>(F.Header.Length);
        L.push_back(std::move(F));
    }
    return L;
}

// Collects what a frame writes, one entry per OnWriteBytes call.
struct TWrites {
    std::vector<TIdBytes> Calls;
    void Attach(TqzvHTTP2_Frame_Base& aFrame) {
        // The handler holds a pointer to this object, so a TWrites must stay in place and alive
        // for as long as an attached frame can write.
        aFrame.OnWriteBytes = [this](TObject*, const TIdBytes& aBytes) { Calls.push_back(aBytes); };
    }
    // Joins the calls before splitting, since one call may carry several frames: a 40000-octet
    // body arrives as one call and splits into three.
    std::vector<TFrame> Frames() const {
        TIdBytes L;
        for (const TIdBytes& C : Calls) L.insert(L.end(), C.begin(), C.end());
        return SplitFrames(L);
    }
};

// Hands out 1, 3, 5 and so on, the odd identifiers HTTP/2 gives to streams opened by a client.
// Starting at -1 makes the first sum 1.
class TTestCounter : public IqzvHTTP2StreamIdentifierCounter {
public:
    int32_t GetNewIdentifier() override { return FNext += 2; }

private:
    int32_t FNext = -1;
};

// Codes fields with a fresh encoder, so the block refers to no dynamic entry from an earlier block
// and any decoder can read it. The fields are not checked or lower-cased on the way, which the
// tests for refused header blocks depend on: a name such as "Accept" has to reach the parser as it
// is.
TIdBytes Block(const std::vector<TqzvHTTP2_TableEntry>& aFields) {
    TqzvHTTP2_HPACK H;
    TIdBytes B;
    H.EncodeBlock(aFields.data(), aFields.size(), B);
    return B;
}

std::vector<std::string> Lines(const TStrings& aList) {
    std::vector<std::string> L;
    for (int32_t I = 0; I < aList.Count(); ++I) L.push_back(aList.Strings(I));
    return L;
}

// What the call raises: "CODE: message" for an HTTP/2 error, "plain:
// message" for any other, "" when it passes.
template <class F>
std::string Raised(F aCall) {
    try {
        // The HTTP/2 error is caught before the general one, because the general handler would
        // take it too and its code would be lost.
        aCall();
    } catch (const TqzvHTTP2Exception& E) {
        // The error code is used directly as the index, so the order must follow the protocol's
        // numbering from 0 to 13. CANCEL, for example, is code 8 and the ninth name. A new code
        // needs its name at the matching position.
        static const char* const KCodes[] = {"NO_ERROR",          "PROTOCOL_ERROR", "INTERNAL_ERROR",
                                             "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT", "STREAM_CLOSED",
                                             "FRAME_SIZE_ERROR",   "REFUSED_STREAM", "CANCEL",
                                             "COMPRESSION_ERROR",  "CONNECT_ERROR", "ENHANCE_YOUR_CALM",
                                             "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
        // Checked for each HTTP/2 error that passes through here: the parsers' errors ask for a
        // GOAWAY and name stream 0, so they concern the whole connection and not a single stream.
        EXPECT_EQ(E.ErrorResponse(), h2errGO_AWAY);
        EXPECT_EQ(E.StreamIdentifier(), 0);
        return std::string(KCodes[E.ErrorCode()]) + ": " + E.what();
    } catch (const Exception& E) {
        return std::string("plain: ") + E.what();
    }
    return "";
}

//--- The writer -------------------------------------------------------------------------

TEST(HTTP2FrameWriter, AGoAwayPastOneFrameIsCutToOneFrame) {
    TqzvHTTP2_Frame_GoAway G(h2frServerWrite);
    TWrites W;
    W.Attach(G);
    G.SetLastStreamid(5);
    G.SetErrorCode(h2erENHANCE_YOUR_CALM);
    // With the eight fixed octets this makes 20008, more than the 16384 a frame may carry by
    // default. The fixed fields stay whole and the debug text is cut to 16376 octets.
    G.SetAdditionalDebugData(std::string(20000, 'd'));
    G.WriteBytes();
    ASSERT_EQ(W.Calls.size(), 1u);
    const std::vector<TFrame> F = W.Frames();
    ASSERT_EQ(F.size(), 1u);
    EXPECT_EQ(F[0].Header.Length, 16384);
    EXPECT_EQ(F[0].Header.FrameType(), h2ftGOAWAY);
    EXPECT_EQ(F[0].Header.Flags, 0);
    EXPECT_EQ(F[0].Header.StreamIdentifier, 0);
    // The last stream 5, then error code 11 (0b), then the first "d" (64) of the debug text.
    EXPECT_EQ(BytesToLowerHex(TIdBytes(F[0].Payload.begin(), F[0].Payload.begin() + 9)), "000000050000000b64");
}

// EmitData takes the octets the window allows, cuts them into frames of at most 16384, and passes
// them on in one write. It returns 0 once the body is out. 40000 octets under a window of 50000
// become 16384 + 16384 + 7232, and END_STREAM sits on the last of them, because the peer may send
// nothing more to a stream after seeing it.
TEST(HTTP2FrameWriter, ADataPayloadGoesOutInFramesWithinItsWindow) {
    TqzvHTTP2_Frame_Data D(h2frServerWrite);
    TWrites W;
    W.Attach(D);
    D.SetStreamIdentifier(3);
    D.SetData(test::PseudoRandomBytes(40000, 1));
    D.SetEndStream(true);
    EXPECT_EQ(D.EmitData(50000), 0);
    ASSERT_EQ(W.Calls.size(), 1u);
    std::vector<TFrame> F = W.Frames();
    ASSERT_EQ(F.size(), 3u);
    EXPECT_EQ(F[0].Header.Length, 16384);
    EXPECT_EQ(F[1].Header.Length, 16384);
    EXPECT_EQ(F[2].Header.Length, 7232);
    EXPECT_EQ(F[0].Header.Flags, 0);
    EXPECT_EQ(F[1].Header.Flags, 0);
    EXPECT_EQ(F[2].Header.Flags, KqzvHTTP2FlagEndStream);
    for (const TFrame& X : F) EXPECT_EQ(X.Header.StreamIdentifier, 3);

    // A window of 20000: two frames without END_STREAM, then the rest.
    TqzvHTTP2_Frame_Data D2(h2frServerWrite);
    // D has already been sent to its end, yet the copy starts at the first octet: the position
    // within the body does not travel with Assign.
    D2.Assign(D);
    TWrites W2;
    W2.Attach(D2);
    // The window cuts the body at 20000, as 16384 + 3616. A nonzero result tells the caller to
    // come back when the window has grown; here the octets sent and the octets left are both
    // 20000.
    EXPECT_EQ(D2.EmitData(20000), 20000);
    F = W2.Frames();
    ASSERT_EQ(F.size(), 2u);
    EXPECT_EQ(F[0].Header.Length, 16384);
    EXPECT_EQ(F[1].Header.Length, 3616);
    // The last frame of a window is not the last frame of the body, so END_STREAM has to wait for
    // the next EmitData.
    EXPECT_EQ(F[1].Header.Flags, 0);
    EXPECT_EQ(D2.Offset(), 20000);
    // The second call goes on from the offset the first one left, and its 20000 octets split as
    // before into 16384 + 3616.
    EXPECT_EQ(D2.EmitData(50000), 0);
    ASSERT_EQ(W2.Calls.size(), 2u);
    F = W2.Frames();
    ASSERT_EQ(F.size(), 4u);
    EXPECT_EQ(F[2].Header.Length, 16384);
    EXPECT_EQ(F[3].Header.Length, 3616);
    EXPECT_EQ(F[3].Header.Flags, KqzvHTTP2FlagEndStream);
    // Joining the payloads of both calls shows that nothing is lost or sent twice where the window
    // cut the body.
    TIdBytes LSent;
    for (const TFrame& X : F) LSent.insert(LSent.end(), X.Payload.begin(), X.Payload.end());
    EXPECT_EQ(LSent, D.Data());
}

TEST(HTTP2FrameWriter, AnEmptyBodyIsOneEmptyFrame) {
    TqzvHTTP2_Frame_Data D(h2frServerWrite);
    TWrites W;
    W.Attach(D);
    D.SetStreamIdentifier(1);
    // A null stream stands for an empty body and also sets the end of the stream. An empty frame
    // must still go out, since it is what carries END_STREAM to the peer.
    D.SetStream(nullptr);
    EXPECT_TRUE(D.EndStream());
    EXPECT_EQ(D.EmitData(65535), 0);
    // Length 0, type 0 for DATA, flags 01 for END_STREAM, stream 1.
    EXPECT_EQ(BytesToLowerHex(W.Calls.at(0)), "000000000100000001");
    // WriteBytes only hands the frame to the flow-control queue.
    bool LQueued = false;
    D.OnWriteDataFrame = [&](TObject* S) { LQueued = S == &D; };
    // A DATA frame may not go out until its window is known, so WriteBytes raises OnWriteDataFrame
    // with the frame as sender and leaves the writing to a later EmitData. The count of writes
    // therefore stays at one.
    D.WriteBytes();
    EXPECT_TRUE(LQueued);
    EXPECT_EQ(W.Calls.size(), 1u);
}

TEST(HTTP2FrameWriter, ADataBodyComesFromAStream) {
    TMemoryStream S;
    // Writing leaves the stream's position at its end. The body still comes out whole, so
    // SetStream does not depend on where the position stands.
    S.WriteBuffer("body", 4);
    TqzvHTTP2_Frame_Data D(h2frServerWrite);
    D.SetStream(&S);
    EXPECT_EQ(D.DataString(), "body");
    EXPECT_TRUE(D.EndStream());
}

// One TWrites collects from all these frame objects, so the expected list follows the order of the
// WriteBytes calls. Each entry is the nine octets of the frame header followed by the payload.
TEST(HTTP2FrameWriter, ControlFramesCarryTheirFields) {
    TWrites W;
    TqzvHTTP2_Frame_RSTStream R(h2frServerWrite);
    W.Attach(R);
    R.SetStreamIdentifier(7);
    R.SetErrorCode(h2erCANCEL);
    R.WriteBytes();
    TqzvHTTP2_Frame_Ping P(h2frServerWrite);
    W.Attach(P);
    P.SetACK(true);
    // A PING payload is eight octets on the wire: the ninth octet given here is dropped, and the
    // single octet further down is filled up with zeros.
    P.SetPayLoad(HexToBytes("0102030405060708ff"));
    P.WriteBytes();
    P.SetACK(false);
    P.SetPayLoad(HexToBytes("aa"));
    P.WriteBytes();
    TqzvHTTP2_Frame_WindowUpdate U(h2frServerWrite);
    W.Attach(U);
    U.SetStreamIdentifier(9);
    U.SetWindowSizeIncrement(65535);
    U.WriteBytes();
    TqzvHTTP2_Frame_GoAway G(h2frServerWrite);
    W.Attach(G);
    G.SetLastStreamid(3);
    G.SetErrorCode(h2erPROTOCOL_ERROR);
    G.WriteBytes();
    // The text goes out as its UTF-8 octets. The five of them added to the eight fixed ones give
    // the length 0d, which is 13.
    G.SetAdditionalDebugData("caf\xC3\xA9");
    G.WriteBytes();
    // Nothing goes out for PRIORITY and CONTINUATION.
    TqzvHTTP2_Frame_Priority Y(h2frServerWrite);
    W.Attach(Y);
    Y.WriteBytes();
    TqzvHTTP2_Frame_Continuation C(h2frServerWrite);
    W.Attach(C);
    C.WriteBytes();
    const std::vector<std::string> KExpected = {
        "000004030000000007" "00000008",
        "000008060100000000" "0102030405060708",
        "000008060000000000" "aa00000000000000",
        "000004080000000009" "0000ffff",
        "000008070000000000" "0000000300000001",
        "00000d070000000000" "0000000300000001636166c3a9",
    };
    // An assertion and not an expectation, because the loop indexes Calls by the expected count. A
    // PRIORITY or CONTINUATION frame that did write would show up here as a seventh entry.
    ASSERT_EQ(W.Calls.size(), KExpected.size());
    for (size_t I = 0; I < KExpected.size(); ++I) EXPECT_EQ(BytesToLowerHex(W.Calls[I]), KExpected[I]);
}

// Header lines are split at the first colon after the first character, so the leading colon of a
// pseudo-header belongs to its name and ":path:/a:b" gives the value "/a:b". Names are lower-cased
// and values trimmed. The line without a colon and the one with an empty name are left out, so
// seven lines become five fields.
TEST(HTTP2FrameWriter, HeadersTakeANewStreamAndCodeTheirList) {
    TqzvHTTP2_HPACK H;
    TTestCounter LCounter;
    // The frame starts on stream 0, which makes WriteBytes take an identifier from the counter.
    TqzvHTTP2_Frame_Headers F(&H, h2frClientWrite, &LCounter);
    TWrites W;
    W.Attach(F);
    F.Headers().Add(":method: GET");
    F.Headers().Add(":path:/a:b");
    F.Headers().Add("Content-Type:  text/html  ");
    F.Headers().Add("no colon here");
    F.Headers().Add(": empty name");
    F.Headers().Add("Authorization: Bearer t");
    F.Headers().Add("proxy-authorization: Basic cDpx");
    F.SetEndHeaders(true);
    F.SetEndStream(true);
    F.WriteBytes();
    EXPECT_EQ(F.StreamIdentifier(), 1);
    EXPECT_EQ(F.NewStreamIdentifier(), 1);
    std::vector<TFrame> X = W.Frames();
    ASSERT_EQ(X.size(), 1u);
    EXPECT_EQ(X[0].Header.FrameType(), h2ftHEADERS);
    EXPECT_EQ(X[0].Header.Flags, KqzvHTTP2FlagEndHeaders | KqzvHTTP2FlagEndStream);
    EXPECT_EQ(X[0].Header.StreamIdentifier, 1);
    // A second HPACK object plays the peer. HPACK keeps a table on both sides that must change in
    // step, so decoding with the encoder's own object would prove nothing about the peer's state.
    TqzvHTTP2_HPACK D;
    TStringList L;
    D.Decode(X[0].Payload, 0, static_cast<int32_t>(X[0].Payload.size()), L);
    EXPECT_EQ(Lines(L), (std::vector<std::string>{":method=GET", ":path=/a:b", "content-type=text/html",
                                                  "authorization=Bearer t", "proxy-authorization=Basic cDpx"}));
    // The credentials are never indexed: neither table holds them.
    EXPECT_EQ(D.DynamicTableLength(), 2);
    EXPECT_EQ(H.DynamicTableLength(), 2);
    // Item 0 of the dynamic table is the newest entry, the last field that was indexed.
    EXPECT_EQ(H.HeaderTable().DynamicTable().GetItem(0)->Name, "content-type");

    // The next frame on stream 0 takes the next identifier; a set one stays.
    F.SetStreamIdentifier(0);
    F.WriteBytes();
    EXPECT_EQ(F.StreamIdentifier(), 3);
    F.SetStreamIdentifier(11);
    F.WriteBytes();
    EXPECT_EQ(W.Frames().back().Header.StreamIdentifier, 11);
    // Without a counter the identifier stays as it was.
    TqzvHTTP2_Frame_Headers LAlone(&H, h2frClientWrite, nullptr);
    LAlone.SetNewStreamIdentifier(5);
    EXPECT_EQ(LAlone.TakeNewStreamIdentifier(), 5);
}

// A header block is coded as a whole and then cut, without regard to where a field ends.
// END_STREAM belongs to the HEADERS frame and END_HEADERS to the last frame of the block, so on a
// cut block they are on different frames.
TEST(HTTP2FrameWriter, ALargeHeaderBlockContinuesInContinuationFrames) {
    TqzvHTTP2_HPACK H;
    // Huffman coding would shrink the repeated letters and change the number of frames. Without it
    // the size of a field can be worked out from its text.
    H.SetHuffmanStrategy(h2huNever);
    TqzvHTTP2_Frame_Headers F(&H, h2frServerWrite, nullptr);
    TWrites W;
    W.Attach(F);
    F.SetStreamIdentifier(1);
    F.Headers().Add(":status: 200");
    // Each field takes 4012 octets: one for its form, one for the name length, seven of name,
    // three for the value length and 4000 of value. After the one octet of ":status: 200", the
    // first cut at 16384 falls inside the fifth field.
    for (int32_t I = 0; I < 10; ++I) F.Headers().Add("x-big-" + std::to_string(I) + ": " + std::string(4000, 'a' + I));
    F.SetEndHeaders(true);
    F.SetEndStream(true);
    F.WriteBytes();
    ASSERT_EQ(W.Calls.size(), 1u);
    const std::vector<TFrame> X = W.Frames();
    ASSERT_EQ(X.size(), 3u);
    EXPECT_EQ(X[0].Header.FrameType(), h2ftHEADERS);
    EXPECT_EQ(X[0].Header.Flags, KqzvHTTP2FlagEndStream);
    EXPECT_EQ(X[0].Header.Length, 16384);
    EXPECT_EQ(X[1].Header.FrameType(), h2ftCONTINUATION);
    EXPECT_EQ(X[1].Header.Flags, 0);
    EXPECT_EQ(X[1].Header.Length, 16384);
    EXPECT_EQ(X[2].Header.FrameType(), h2ftCONTINUATION);
    EXPECT_EQ(X[2].Header.Flags, KqzvHTTP2FlagEndHeaders);
    for (const TFrame& Y : X) EXPECT_EQ(Y.Header.StreamIdentifier, 1);
    // The receiving side reads the block across the frames.
    TqzvHTTP2_HPACK D;
    TqzvHTTP2_Frame_Headers R(&D, h2frClientRead, nullptr);
    // The flags are read first because ReadPayload uses them to decide whether a pad length or
    // priority fields come before the block.
    R.ReadFlags(X[0].Header.Flags);
    R.SetStreamIdentifier(1);
    TIdBytes LRest = X[1].Payload;
    LRest.insert(LRest.end(), X[2].Payload.begin(), X[2].Payload.end());
    // The rest is passed as octets of the same block. The first payload ends in the middle of a
    // field, so decoding the parts one by one would fail.
    R.ReadPayload(X[0].Payload, LRest);
    ASSERT_EQ(R.Headers().Count(), 11);
    // Decoded fields are kept as "name=value". Index 0 holds ":status", so index 10 is the last of
    // the ten large fields, filled with the letter nine after "a".
    EXPECT_EQ(R.Headers().Strings(10), "x-big-9=" + std::string(4000, 'j'));
    EXPECT_EQ(R.Status(), 200);

    // A block of exactly one frame's size is one frame.
    TqzvHTTP2_HPACK H2;
    H2.SetHuffmanStrategy(h2huNever);
    TqzvHTTP2_Frame_Headers E(&H2, h2frServerWrite, nullptr);
    TWrites W2;
    W2.Attach(E);
    E.SetStreamIdentifier(1);
    E.SetEndHeaders(true);
    // Six octets of representation and 16378 of value: 16384 in all.
    E.Headers().Add("x: " + std::string(16378, 'v'));
    E.WriteBytes();
    const std::vector<TFrame> Y = W2.Frames();
    ASSERT_EQ(Y.size(), 1u);
    EXPECT_EQ(Y[0].Header.Length, 16384);
    EXPECT_EQ(Y[0].Header.Flags, KqzvHTTP2FlagEndHeaders);
}

TEST(HTTP2FrameWriter, APushPromiseCarriesThePromisedStream) {
    TqzvHTTP2_HPACK H;
    TqzvHTTP2_Frame_PushPromise F(&H, h2frServerWrite, nullptr);
    TWrites W;
    W.Attach(F);
    F.SetStreamIdentifier(1);
    F.SetEndHeaders(true);
    F.Headers().Add(":method: GET");
    F.Headers().Add(":path: /style.css");
    // Without a handler for the promised stream the identifier stays 0. The second write asks the
    // handler and gets 2, an even number as HTTP/2 requires for streams opened by a server.
    F.WriteBytes();
    F.OnRequestPromisedStreamId = [](TObject*, int32_t& aId) { aId = 2; };
    F.WriteBytes();
    EXPECT_EQ(F.PromisedStreamid(), 2);
    const std::vector<TFrame> X = W.Frames();
    ASSERT_EQ(X.size(), 2u);
    EXPECT_EQ(X[0].Header.FrameType(), h2ftPUSH_PROMISE);
    EXPECT_EQ(X[0].Header.Flags, KqzvHTTP2FlagEndHeaders);
    EXPECT_EQ(BytesToLowerHex(TIdBytes(X[0].Payload.begin(), X[0].Payload.begin() + 4)), "00000000");
    EXPECT_EQ(BytesToLowerHex(TIdBytes(X[1].Payload.begin(), X[1].Payload.begin() + 4)), "00000002");
    // One decoder reads both frames in the order they were written, because the second block may
    // refer to entries the first one added to the table. Reading the second alone could fail.
    TqzvHTTP2_HPACK D;
    TqzvHTTP2_Frame_PushPromise R(&D, h2frClientRead, nullptr);
    R.ReadFlags(X[0].Header.Flags);
    R.ReadPayload(X[0].Payload);
    R.ReadFlags(X[1].Header.Flags);
    R.ReadPayload(X[1].Payload);
    EXPECT_EQ(R.PromisedStreamid(), 2);
    EXPECT_EQ(R.URL(), "/style.css");
    EXPECT_EQ(R.Method(), h2meGet);
    EXPECT_TRUE(R.EndHeaders());
}

// A size update is put in front of a block when the table is more than nine tenths full. An entry
// counts as its name, its value and 32 octets: ten of 335 and two of 336 make 4022 of 4096, past
// the mark of 3686.
TEST(HTTP2FrameWriter, AFullTableMovesToThePeersLimitOrToHalf) {
    TqzvHTTP2_HPACK H;
    H.SetHuffmanStrategy(h2huNever);
    TqzvHTTP2_Frame_Headers F(&H, h2frServerWrite, nullptr);
    TIdBytes B;
    TStringList L;
    for (int32_t I = 0; I < 12; ++I) L.Add("x-" + std::to_string(I) + ": " + std::string(300, 'v'));
    F.EncodeHeaders(L, B);
    EXPECT_GT(H.DynamicTableUsedSize(), static_cast<int32_t>(0.9 * 4096));
    TStringList One;
    One.Add(":status: 200");
    F.EncodeHeaders(One, B);
    // The first three octets set the table to 2048: 3f holds 31, and the remaining 2017 is 15 *
    // 128 + 97, coded as e1 0f. 88 is ":status: 200" from the static table. The buffer holds
    // nothing else, so EncodeHeaders replaces what was in it.
    EXPECT_EQ(BytesToLowerHex(B), "3fe10f88");
    EXPECT_EQ(H.DynamicTableSize(), 2048);
    F.EncodeHeaders(L, B);
    // With a limit above the current size the table grows to that limit and is not halved.
    H.SetDynamicTableSizeLimit(8192);
    F.EncodeHeaders(One, B);
    // The same form for 8192: after 31 there remain 8161, which is 63 * 128 + 97, coded as e1 3f.
    EXPECT_EQ(BytesToLowerHex(B), "3fe13f88");
    EXPECT_EQ(H.DynamicTableSize(), 8192);
}

//--- The parsers ---------------------------------------------------------------------------------

TEST(HTTP2FrameReader, DataRemovesItsPadding) {
    TqzvHTTP2_Frame_Data D(h2frServerRead);
    // The upper four bits mean nothing for a DATA frame and have to be ignored, as HTTP/2 asks for
    // unknown flags.
    D.ReadFlags(KqzvHTTP2FlagEndStream | KqzvHTTP2FlagPadded | 0xF0);
    EXPECT_TRUE(D.EndStream());
    EXPECT_TRUE(D.Padded());
    // One octet of pad length, three of data and two of padding. The data is what is left of the
    // payload: 6 - 1 - 2 = 3.
    D.ReadPayload(HexToBytes("02616263 0000"));
    EXPECT_EQ(D.DataString(), "abc");
    EXPECT_EQ(D.PadLength(), 2);
    D.ReadPayload(HexToBytes("00"));
    EXPECT_EQ(D.DataString(), "");
    // Padding may use up all that follows the length octet, which leaves empty data. With 04 in
    // front of the same three octets it would reach past the payload and is refused.
    D.ReadPayload(HexToBytes("03000000"));
    EXPECT_EQ(D.DataString(), "");
    EXPECT_EQ(Raised([&] { D.ReadPayload(HexToBytes("04000000")); }), "PROTOCOL_ERROR: Padding Length is invalid.");
    // A padded frame needs at least the octet with the pad length, so an empty payload is refused
    // here but accepted once the flag is off.
    EXPECT_EQ(Raised([&] { D.ReadPayload(TIdBytes()); }), "PROTOCOL_ERROR: Padding Length is invalid.");
    // Flags stay set from one ReadPayload to the next until ReadFlags is called again. With them
    // off, the leading 04 is plain data.
    D.ReadFlags(0);
    EXPECT_FALSE(D.EndStream());
    EXPECT_FALSE(D.Padded());
    D.ReadPayload(HexToBytes("04000000"));
    EXPECT_EQ(D.Data().size(), 4u);
    D.ReadPayload(TIdBytes());
    EXPECT_TRUE(D.Data().empty());
}

TEST(HTTP2FrameReader, HeadersReadPaddingAndPriority) {
    const TIdBytes LBlock = Block({{":status", "200"}});
    TqzvHTTP2_HPACK H;
    TqzvHTTP2_Frame_Headers F(&H, h2frClientRead, nullptr);
    F.SetStreamIdentifier(3);
    F.ReadFlags(KqzvHTTP2FlagPadded | KqzvHTTP2FlagPriority | KqzvHTTP2FlagEndHeaders);
    // Pad length 2, then the dependency with its top bit set, then the weight. The top bit marks
    // an exclusive dependency and is no part of the stream number, so 80000005 reads as 5. The
    // weight is the octet as sent, 16, without the one that the protocol adds to its meaning.
    TIdBytes P = HexToBytes("02 80000005 10");
    P.insert(P.end(), LBlock.begin(), LBlock.end());
    P.insert(P.end(), 2, 0);
    F.ReadPayload(P);
    EXPECT_EQ(F.StreamDependency(), 5);
    EXPECT_EQ(F.Weight(), 16);
    EXPECT_EQ(F.PadLength(), 2);
    EXPECT_EQ(F.Status(), 200);
    // A dependency on itself is refused, on stream 0 it is none.
    P[4] = 3;
    EXPECT_EQ(Raised([&] { F.ReadPayload(P); }), "PROTOCOL_ERROR: Stream cannot depends on itself.");
    P[1] = P[2] = P[3] = P[4] = 0;
    EXPECT_EQ(Raised([&] { F.ReadPayload(P); }), "");
    // Too short for the priority fields after the pad length.
    EXPECT_EQ(Raised([&] { F.ReadPayload(HexToBytes("00 00000005")); }),
              "FRAME_SIZE_ERROR: HEADER FRAME: Payload has no room for the Priority fields.");
    // Here the padding fits the payload but eats into the priority fields: 8 - 1 - 3 leaves four
    // octets where five are needed. In the next case the padding of 7 is larger than the six
    // octets that follow its length, which counts as a padding error instead.
    EXPECT_EQ(Raised([&] { F.ReadPayload(HexToBytes("03 0000000510 0000")); }),
              "FRAME_SIZE_ERROR: HEADER FRAME: Payload has no room for the Priority fields.");
    EXPECT_EQ(Raised([&] { F.ReadPayload(HexToBytes("07 0000000510 88")); }),
              "PROTOCOL_ERROR: Padding Length is invalid.");
    // Without padding the priority fields start at the first octet, so five octets are enough and
    // four are not.
    F.ReadFlags(KqzvHTTP2FlagPriority);
    EXPECT_EQ(Raised([&] { F.ReadPayload(HexToBytes("00000005")); }),
              "FRAME_SIZE_ERROR: HEADER FRAME: Payload has no room for the Priority fields.");
    EXPECT_EQ(Raised([&] { F.ReadPayload(HexToBytes("0000000510 88")); }), "");
    EXPECT_EQ(F.Headers().Count(), 1);
    // An empty block has no :status.
    F.ReadFlags(0);
    EXPECT_EQ(Raised([&] { F.ReadPayload(TIdBytes()); }), "PROTOCOL_ERROR: PSEUDO-HEADER :status not found.");
    EXPECT_EQ(F.Headers().Count(), 0);
}

// Frames with a fixed layout are tried one octet short and one octet long. The frame objects are
// reused after a refusal, so a failed read must not spoil the next one.
TEST(HTTP2FrameReader, ControlFramesCheckTheirLength) {
    TqzvHTTP2_Frame_Priority Y(h2frServerRead);
    EXPECT_EQ(Raised([&] { Y.ReadPayload(HexToBytes("00000001")); }), "FRAME_SIZE_ERROR: Frame Size Error.");
    EXPECT_EQ(Raised([&] { Y.ReadPayload(HexToBytes("000000010f00")); }), "FRAME_SIZE_ERROR: Frame Size Error.");
    Y.ReadPayload(HexToBytes("800000070f"));
    EXPECT_EQ(static_cast<uint32_t>(Y.StreamDependency()), 0x80000007u);
    EXPECT_EQ(Y.Weight(), 15);

    TqzvHTTP2_Frame_RSTStream R(h2frServerRead);
    EXPECT_EQ(Raised([&] { R.ReadPayload(HexToBytes("000008")); }), "FRAME_SIZE_ERROR: Frame Size Error.");
    EXPECT_EQ(Raised([&] { R.ReadPayload(HexToBytes("0000000800")); }), "FRAME_SIZE_ERROR: Frame Size Error.");
    R.ReadPayload(HexToBytes("00000008"));
    EXPECT_EQ(R.ErrorCode(), h2erCANCEL);

    TqzvHTTP2_Frame_Ping P(h2frServerRead);
    // A PING of the wrong length raises the general exception, which carries no HTTP/2 code;
    // Raised shows that with its "plain" prefix.
    EXPECT_EQ(Raised([&] { P.ReadPayload(HexToBytes("01020304050607")); }), "plain: Invalid Ping Frame Payload.");
    EXPECT_EQ(Raised([&] { P.ReadPayload(HexToBytes("010203040506070809")); }), "plain: Invalid Ping Frame Payload.");
    P.ReadFlags(KqzvHTTP2FlagAck);
    P.ReadPayload(HexToBytes("0102030405060708"));
    EXPECT_TRUE(P.ACK());
    EXPECT_EQ(BytesToLowerHex(P.PayLoad()), "0102030405060708");

    TqzvHTTP2_Frame_GoAway G(h2frServerRead);
    EXPECT_EQ(Raised([&] { G.ReadPayload(HexToBytes("00000001000000")); }),
              "FRAME_SIZE_ERROR: GO AWAY: Payload must be at least 8 octets.");
    EXPECT_EQ(Raised([&] { G.ReadPayload(TIdBytes()); }), "FRAME_SIZE_ERROR: GO AWAY: Payload must be at least 8 octets.");
    // The top bit of the last stream is reserved and dropped, so 80000009 reads as 9. Eight octets
    // are the minimum, and they leave the debug text empty.
    G.ReadPayload(HexToBytes("8000000900000002"));
    EXPECT_EQ(G.LastStreamid(), 9);
    EXPECT_EQ(G.ErrorCode(), h2erINTERNAL_ERROR);
    EXPECT_EQ(G.AdditionalDebugData(), "");
    G.ReadPayload(HexToBytes("0000000100000000 00ff0a"));
    // The debug text keeps its octets as they came, NUL included. The explicit length is needed
    // because the literal would otherwise end at its first octet.
    EXPECT_EQ(G.AdditionalDebugData(), std::string("\0\xff\n", 3));

    TqzvHTTP2_Frame_WindowUpdate U(h2frServerRead);
    EXPECT_EQ(Raised([&] { U.ReadPayload(TIdBytes()); }),
              "FRAME_SIZE_ERROR: WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.");
    EXPECT_EQ(Raised([&] { U.ReadPayload(HexToBytes("0000000100")); }),
              "FRAME_SIZE_ERROR: WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.");
    EXPECT_EQ(Raised([&] { U.ReadPayload(HexToBytes("00000000")); }),
              "PROTOCOL_ERROR: WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30");
    EXPECT_EQ(Raised([&] { U.ReadPayload(HexToBytes("80000001")); }),
              "PROTOCOL_ERROR: WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30");
    U.ReadPayload(HexToBytes("7fffffff"));
    EXPECT_EQ(U.WindowSizeIncrement(), 2147483647);
    U.ReadPayload(HexToBytes("0000000100000000"));
    EXPECT_EQ(U.WindowSizeIncrement(), 1);

    TqzvHTTP2_Frame_Continuation C(h2frServerRead);
    C.ReadFlags(KqzvHTTP2FlagEndHeaders);
    // A CONTINUATION keeps its piece of the header block undecoded, since a piece may begin or end
    // inside a field.
    C.ReadPayload(HexToBytes("8286"));
    EXPECT_TRUE(C.EndHeaders());
    EXPECT_EQ(BytesToLowerHex(C.PayLoad()), "8286");
}

TEST(HTTP2FrameReader, PushPromiseReadsThePromisedStreamAndItsRequest) {
    const TIdBytes LBlock = Block({{":method", "BREW"}, {":path", "/pot"}});
    TqzvHTTP2_HPACK H;
    TqzvHTTP2_Frame_PushPromise F(&H, h2frClientRead, nullptr);
    F.ReadFlags(KqzvHTTP2FlagPadded | KqzvHTTP2FlagEndHeaders);
    // Pad length 1, then the promised stream. Its top bit is reserved, so 80000004 reads as 4, and
    // the header block lies between it and the padding.
    TIdBytes P = HexToBytes("01 80000004");
    P.insert(P.end(), LBlock.begin(), LBlock.end());
    P.push_back(0);
    F.ReadPayload(P);
    EXPECT_EQ(F.PromisedStreamid(), 4);
    EXPECT_EQ(F.PadLength(), 1);
    EXPECT_EQ(F.URL(), "/pot");
    EXPECT_EQ(F.Method(), h2meHead);
    EXPECT_EQ(Raised([&] { F.ReadPayload(HexToBytes("00 000000")); }),
              "FRAME_SIZE_ERROR: PUSH PROMISE FRAME: Payload has no room for the Promised Stream ID.");
    // The padding takes two of the five octets after its length and leaves three, one short of the
    // promised stream. A pad length of 5 over four octets, as in the case below, is a padding
    // error instead.
    EXPECT_EQ(Raised([&] { F.ReadPayload(HexToBytes("02 00000002 00")); }),
              "FRAME_SIZE_ERROR: PUSH PROMISE FRAME: Payload has no room for the Promised Stream ID.");
    EXPECT_EQ(Raised([&] { F.ReadPayload(HexToBytes("05 00000002")); }), "PROTOCOL_ERROR: Padding Length is invalid.");
    F.ReadFlags(0);
    EXPECT_EQ(Raised([&] { F.ReadPayload(HexToBytes("000000")); }),
              "FRAME_SIZE_ERROR: PUSH PROMISE FRAME: Payload has no room for the Promised Stream ID.");
    const TIdBytes LPost = Block({{":method", "POST"}});
    // With no padding flag the promised stream is at the start of the payload.
    TIdBytes Q = HexToBytes("00000006");
    Q.insert(Q.end(), LPost.begin(), LPost.end());
    F.ReadPayload(Q);
    EXPECT_EQ(F.Method(), h2mePost);
    EXPECT_EQ(F.PromisedStreamid(), 6);
}

TEST(HTTP2FrameReader, NoPrefixOfAPayloadIsReadPastItsEnd) {
    // Each payload whole, then every shorter copy: parsed or refused, never
    // read beyond (the sanitizer build sees any read past the copy).
    const TIdBytes LBlock = Block({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}});
    // The payloads are built to fit all flags being on: each padded kind begins with its pad
    // length, and HEADERS has its priority fields. The dependency is stream 0, which is no
    // dependency and so cannot clash with the frame's own stream.
    TIdBytes LHeaders = HexToBytes("03 00000000 10");
    LHeaders.insert(LHeaders.end(), LBlock.begin(), LBlock.end());
    LHeaders.insert(LHeaders.end(), 3, 0);
    TIdBytes LPush = HexToBytes("01 00000002");
    LPush.insert(LPush.end(), LBlock.begin(), LBlock.end());
    LPush.push_back(0);
    TqzvHTTP2_HPACK H;
    std::vector<std::pair<std::unique_ptr<TqzvHTTP2_Frame_Base>, TIdBytes>> LCases;
    LCases.emplace_back(std::make_unique<TqzvHTTP2_Frame_Data>(h2frServerRead), HexToBytes("0461626364 00000000"));
    LCases.emplace_back(std::make_unique<TqzvHTTP2_Frame_Headers>(&H, h2frServerRead, nullptr), LHeaders);
    LCases.emplace_back(std::make_unique<TqzvHTTP2_Frame_PushPromise>(&H, h2frClientRead, nullptr), LPush);
    LCases.emplace_back(std::make_unique<TqzvHTTP2_Frame_Priority>(h2frServerRead), HexToBytes("000000030f"));
    LCases.emplace_back(std::make_unique<TqzvHTTP2_Frame_RSTStream>(h2frServerRead), HexToBytes("00000001"));
    LCases.emplace_back(std::make_unique<TqzvHTTP2_Frame_Ping>(h2frServerRead), HexToBytes("0102030405060708"));
    LCases.emplace_back(std::make_unique<TqzvHTTP2_Frame_GoAway>(h2frServerRead), HexToBytes("000000010000000264"));
    LCases.emplace_back(std::make_unique<TqzvHTTP2_Frame_Continuation>(h2frServerRead), HexToBytes("8286"));
    LCases.emplace_back(std::make_unique<TqzvHTTP2_Frame_WindowUpdate>(h2frServerRead), HexToBytes("00001000"));
    for (auto& LCase : LCases) {
        TqzvHTTP2_Frame_Base* const LFrame = LCase.first.get();
        const TIdBytes& LPayload = LCase.second;
        SCOPED_TRACE(LFrame->ClassName());
        // Turns on each flag a class knows, so the longest path through its parser is the one that
        // gets cut.
        LFrame->ReadFlags(0xFF);
        EXPECT_EQ(Raised([&] { LFrame->ReadPayload(LPayload); }), "");
        for (size_t N = 0; N < LPayload.size(); ++N) {
            // A separate copy of exactly N octets, starting with none. A mere shorter view of the
            // full payload would hide a read past the end, because valid memory would follow.
            const TIdBytes LCut(LPayload.begin(), LPayload.begin() + static_cast<ptrdiff_t>(N));
            // The result is dropped on purpose: some cuts still form a valid payload, and others
            // are refused with various messages. An exception of a foreign type would still get
            // through and fail the test.
            Raised([&] { LFrame->ReadPayload(LCut); });
        }
    }
}

// Frame objects can be used for one frame after another. ReadFlags resets the flags, and
// ReadPayload resets the fields and the header list, so the weight of 32 and the dependency on 7
// do not leak into a frame that has no priority fields.
TEST(HTTP2FrameReader, ReadingClearsWhatTheLastFrameLeft) {
    TqzvHTTP2_HPACK H;
    TqzvHTTP2_Frame_Headers F(&H, h2frClientRead, nullptr);
    F.ReadFlags(KqzvHTTP2FlagPriority | KqzvHTTP2FlagEndStream);
    const TIdBytes LBlock = Block({{":status", "204"}});
    TIdBytes P = HexToBytes("0000000720");
    P.insert(P.end(), LBlock.begin(), LBlock.end());
    F.ReadPayload(P);
    EXPECT_EQ(F.Weight(), 0x20);
    F.ReadFlags(KqzvHTTP2FlagEndHeaders);
    EXPECT_FALSE(F.Priority());
    EXPECT_FALSE(F.EndStream());
    F.ReadPayload(LBlock);
    EXPECT_EQ(F.Weight(), 0);
    EXPECT_EQ(F.StreamDependency(), 0);
    EXPECT_EQ(F.Headers().Count(), 1);
}

// What Assign copies depends on the two classes. DATA to DATA takes flags, stream and data but
// keeps the target's own role, frame length and pad length. From another frame class, PING takes
// role, stream and frame length. RST_STREAM to RST_STREAM takes the error code and leaves the
// stream at 0.
TEST(HTTP2FrameReader, AssignCopiesTheFieldsOfTheClass) {
    TqzvHTTP2_Frame_Data S(h2frServerRead);
    S.ReadFlags(KqzvHTTP2FlagEndStream | KqzvHTTP2FlagPadded);
    S.SetStreamIdentifier(5);
    S.SetFrameLength(99);
    S.SetData(HexToBytes("01"));
    S.SetPadLength(3);
    TqzvHTTP2_Frame_Data D(h2frServerWrite);
    D.Assign(S);
    EXPECT_TRUE(D.EndStream());
    EXPECT_TRUE(D.Padded());
    EXPECT_EQ(D.StreamIdentifier(), 5);
    EXPECT_EQ(BytesToLowerHex(D.Data()), "01");
    EXPECT_EQ(D.PadLength(), 0);
    EXPECT_EQ(D.FrameLength(), 0);
    EXPECT_EQ(D.FrameRole(), h2frServerWrite);
    // From a frame of another class only the base's fields.
    TqzvHTTP2_Frame_Ping P(h2frClientRead);
    P.Assign(S);
    EXPECT_EQ(P.FrameRole(), h2frServerRead);
    EXPECT_EQ(P.StreamIdentifier(), 5);
    EXPECT_EQ(P.FrameLength(), 99);
    TStringList L;
    // A source that is no frame at all is refused with the conversion error, not ignored.
    EXPECT_THROW(P.Assign(L), EConvertError);
    TqzvHTTP2_Frame_RSTStream R(h2frServerWrite), R2(h2frServerWrite);
    R.SetErrorCode(2);
    R.SetStreamIdentifier(9);
    R2.Assign(R);
    EXPECT_EQ(R2.ErrorCode(), 2);
    EXPECT_EQ(R2.StreamIdentifier(), 0);
}

TEST(HTTP2FrameReader, HeaderAccessorsReadTheDecodedFields) {
    TqzvHTTP2_HPACK H;
    TqzvHTTP2_Frame_Headers F(&H, h2frClientRead, nullptr);
    F.ReadPayload(Block({{":status", "404"},
                         {"content-type", "text/html; charset=\"UTF-8\""},
                         {"content-length", "12345678901"},
                         {"location", "/x"}}));
    EXPECT_EQ(F.Status(), 404);
    EXPECT_EQ(F.ContentType(), "text/html; charset=\"UTF-8\"");
    EXPECT_EQ(F.Charset(), "UTF-8");
    // The length is above the range of 32 bits, so it must be read and kept as 64 bits.
    EXPECT_EQ(F.ContentLength(), 12345678901);
    EXPECT_EQ(F.Location(), "/x");
    EXPECT_EQ(F.Method(), "");
    // The second block replaces the first one's fields, so the charset is empty again. A content
    // length that is not a number reads as 0 and does not raise.
    F.ReadPayload(Block({{":status", "200"}, {"content-length", "many"}}));
    EXPECT_EQ(F.ContentLength(), 0);
    EXPECT_EQ(F.Charset(), "");
}

//--- Checks on a received header block ------------------------------------------------------------

struct TBlockRow {
    // The role decides which pseudo-headers are expected: a server reads requests, a client reads
    // responses.
    Th2FrameRole Role;
    std::vector<TqzvHTTP2_TableEntry> Fields;
    std::string Raises;
};

const std::vector<TqzvHTTP2_TableEntry> KRequest = {
    {":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}};
const std::vector<TqzvHTTP2_TableEntry> KResponse = {{":status", "200"}};

// The base is taken by value, so the shared request and response lists stay as they are. The
// additions go to the end, behind the pseudo-headers, where a regular field is allowed.
std::vector<TqzvHTTP2_TableEntry> With(std::vector<TqzvHTTP2_TableEntry> aBase,
                                       const std::vector<TqzvHTTP2_TableEntry>& aMore) {
    aBase.insert(aBase.end(), aMore.begin(), aMore.end());
    return aBase;
}

// A block may break several rules, and the row then names the one reported first. ":path" with a
// CR also lacks ":method", but the value is checked before required fields are missed; ":Status"
// fails for its upper case and not as unknown. A path of one space is reported as "", so values
// are trimmed before the check. A name with "=" must be refused because fields are kept as
// "name=value", where "a=b" would read as the name "a".
TEST(HTTP2HeaderBlockChecks, EachRuleForBothReadingRoles) {
    const std::string P = "PROTOCOL_ERROR: ";
    const std::vector<TBlockRow> KRows = {
        {h2frServerRead, With(KRequest, {{"accept", "*/*"}, {"te", "trailers"}}), ""},
        {h2frClientRead, With(KResponse, {{"content-type", "text/html"}, {"x-tab", "a\tb\x80"}}), ""},
        // A pseudo-header after a regular field.
        {h2frServerRead, With({{":method", "GET"}, {"accept", "*/*"}}, {{":path", "/"}}),
         P + "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."},
        {h2frClientRead, {{"server", "x"}, {":status", "200"}},
         P + "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."},
        // Connection-specific fields.
        {h2frServerRead, With(KRequest, {{"connection", "close"}}), P + "CONNECTION HEADER fields are not allowed."},
        {h2frServerRead, With(KRequest, {{"keep-alive", "5"}}), P + "CONNECTION HEADER fields are not allowed."},
        {h2frServerRead, With(KRequest, {{"proxy-connection", "x"}}), P + "CONNECTION HEADER fields are not allowed."},
        {h2frClientRead, With(KResponse, {{"transfer-encoding", "chunked"}}),
         P + "CONNECTION HEADER fields are not allowed."},
        {h2frClientRead, With(KResponse, {{"upgrade", "h2c"}}), P + "CONNECTION HEADER fields are not allowed."},
        // Upper-case names.
        {h2frServerRead, With(KRequest, {{"Accept", "*/*"}}), P + "HEADER name cannot contain UPPERCASE letters."},
        {h2frClientRead, {{":Status", "200"}}, P + "HEADER name cannot contain UPPERCASE letters."},
        // Pseudo-header values.
        {h2frServerRead, {{":method", "BREW"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}},
         P + "PSEUDO-HEADER :method value \"BREW\" is invalid."},
        {h2frServerRead, {{":method", "get"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}},
         P + "PSEUDO-HEADER :method value \"get\" is invalid."},
        {h2frServerRead, {{":method", "GET"}, {":scheme", ""}, {":path", "/"}, {":authority", "a"}},
         P + "PSEUDO-HEADER :scheme value \"\" is invalid."},
        {h2frServerRead, {{":method", "GET"}, {":scheme", "https"}, {":path", " "}, {":authority", "a"}},
         P + "PSEUDO-HEADER :path value \"\" is invalid."},
        {h2frServerRead, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", ""}},
         P + "PSEUDO-HEADER :authority value \"\" is invalid."},
        {h2frClientRead, {{":status", "2x0"}}, P + "PSEUDO-HEADER :status value \"2x0\" is invalid."},
        // te.
        {h2frServerRead, With(KRequest, {{"te", "gzip"}}),
         P + "TE HEADER must not contain any value other than \"trailers\"."},
        {h2frClientRead, With(KResponse, {{"te", "trailers, gzip"}}),
         P + "TE HEADER must not contain any value other than \"trailers\"."},
        // Required pseudo-headers.
        {h2frServerRead, {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
         P + "PSEUDO-HEADER :authority not found."},
        {h2frServerRead, {{":authority", "a"}}, P + "PSEUDO-HEADER :method not found."},
        {h2frClientRead, {{"content-type", "text/html"}}, P + "PSEUDO-HEADER :status not found."},
        // Duplicates and unknown ones.
        {h2frServerRead, With(KRequest, {{":path", "/b"}}), P + "PSEUDO-HEADER field cannot be duplicated."},
        {h2frClientRead, {{":status", "200"}, {":status", "204"}}, P + "PSEUDO-HEADER field cannot be duplicated."},
        {h2frServerRead, With(KRequest, {{":protocol", "websocket"}}), P + "PSEUDO-HEADER field is Unknown."},
        {h2frClientRead, {{":status", "200"}, {":path", "/"}}, P + "PSEUDO-HEADER field is Unknown."},
        // Names must be tokens and values free of NUL, CR and LF.
        {h2frServerRead, With(KRequest, {{"a=b", "1"}}), P + "HEADER name must be a token."},
        {h2frServerRead, With(KRequest, {{"x y", "1"}}), P + "HEADER name must be a token."},
        {h2frServerRead, With(KRequest, {{"x\x01", "1"}}), P + "HEADER name must be a token."},
        {h2frServerRead, With(KRequest, {{"x\x7f", "1"}}), P + "HEADER name must be a token."},
        {h2frServerRead, With(KRequest, {{"caf\xC3\xA9", "1"}}), P + "HEADER name must be a token."},
        {h2frServerRead, With(KRequest, {{"x:", "1"}}), P + "HEADER name must be a token."},
        {h2frServerRead, {{":", "GET"}}, P + "HEADER name must be a token."},
        {h2frClientRead, With(KResponse, {{"x\"", "1"}}), P + "HEADER name must be a token."},
        {h2frServerRead, With(KRequest, {{"x", std::string("a\0b", 3)}}),
         P + "HEADER value cannot contain NUL, CR or LF."},
        {h2frServerRead, With(KRequest, {{"x", "a\r\nInjected: yes"}}),
         P + "HEADER value cannot contain NUL, CR or LF."},
        {h2frClientRead, With(KResponse, {{"x", "a\nb"}}), P + "HEADER value cannot contain NUL, CR or LF."},
        {h2frServerRead, {{":path", "/a\rb"}}, P + "HEADER value cannot contain NUL, CR or LF."},
    };
    for (const TBlockRow& R : KRows) {
        std::string LTrace;
        for (const TqzvHTTP2_TableEntry& F : R.Fields) LTrace += F.Name + "=" + F.Value + " ";
        SCOPED_TRACE(std::string(R.Role == h2frServerRead ? "server: " : "client: ") + LTrace);
        // A fresh decoder for each row, so that a block refused halfway cannot leave table entries
        // that change the next row.
        TqzvHTTP2_HPACK H;
        TqzvHTTP2_Frame_Headers F(&H, R.Role, nullptr);
        F.ReadFlags(KqzvHTTP2FlagEndHeaders);
        const TIdBytes B = Block(R.Fields);
        EXPECT_EQ(Raised([&] { F.ReadPayload(B); }), R.Raises);
    }
}

TEST(HTTP2HeaderBlockChecks, WriteRolesExpectNoPseudoHeader) {
    TStringList L;
    L.Add("accept=*/*");
    EXPECT_EQ(Raised([&] { TqzvHTTP2_Frame_Headers::ValidateHeaderBlock(L, h2frServerWrite); }), "");
    // Put in front of the regular field. At the end, the rule about pseudo-headers after regular
    // fields would apply as well, and the test could not tell which of the two refused it.
    L.Insert(0, ":status=200");
    EXPECT_EQ(Raised([&] { TqzvHTTP2_Frame_Headers::ValidateHeaderBlock(L, h2frClientWrite); }),
              "PROTOCOL_ERROR: PSEUDO-HEADER field is Unknown.");
}

}  // namespace
}  // namespace qzv
