// The frame classes against an independent frame layer (Debian's
// python3-hyperframe, with python3-hpack for the header blocks): our frames
// parsed there, and its frames (padded and not, flags set and cleared)
// parsed by ours, each frame described field by field on both sides.
#include "websocket/http2/qzvHTTP2_Frame_Base.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/HexBytes.h"
#include "support/Http2Oracles.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;
using test::RunHttp2Oracle;
using test::TextToLowerHex;

// Sorting makes the text independent of the order in which the callers push the names, so PADDED
// and END_STREAM come out as "END_STREAM,PADDED". No names give an empty text.
std::string Flags(std::vector<std::string> aNames) {
    std::sort(aNames.begin(), aNames.end());
    std::string L;
    for (const std::string& N : aNames) L += (L.empty() ? "" : ",") + N;
    return L;
}

// Splits a name=value line at its first "=", so "a=b=c" gives the name "a" and the value "b=c".
// Both parts go out as hex, so a comma or colon inside a value can't be taken for a separator.
std::string FieldsText(const TStrings& aLines) {
    std::string L;
    for (int32_t I = 0; I < aLines.Count(); ++I) {
        const String S = aLines.Strings(I);
        const size_t P = S.find('=', S[0] == ':' ? 1 : 0);
        L += (L.empty() ? "" : ",") + TextToLowerHex(S.substr(0, P)) + ":" + TextToLowerHex(S.substr(P + 1));
    }
    return L;
}

// One frame as the oracle shows it, read by our classes; the decoded header
// block of HEADERS and PUSH_PROMISE goes to aHeaders.
std::string Describe(const TIdBytes& aFrame, std::string* aHeaders = nullptr) {
    // Precondition: aFrame holds the 9 header octets and the whole payload they announce. Octets
    // after that are ignored, so a second frame would go unseen.
    const TqzvHTTP2_FrameHeader H = ReadFrameHeader(aFrame.data());
    const TIdBytes P(aFrame.begin() + 9, aFrame.begin() + 9 + H.Length);
    const std::string LHead = " stream=" + std::to_string(H.StreamIdentifier);
    // A new coder has an empty dynamic table, so a header block can be described here only if it
    // refers to nothing that an earlier frame added.
    TqzvHTTP2_HPACK LCoder;
    // The header block as the payload holds it, cut where our parse says.
    auto Fragment = [&](size_t aFrom, int32_t aPad) {
        return BytesToLowerHex(TIdBytes(P.begin() + static_cast<ptrdiff_t>(aFrom), P.end() - aPad));
    };
    switch (H.FrameType()) {
        case h2ftDATA: {
            TqzvHTTP2_Frame_Data F(h2frServerRead);
            // Flags go in before the payload, since PADDED decides whether the first payload octet
            // is a pad length or data.
            F.ReadFlags(H.Flags);
            F.ReadPayload(P);
            std::vector<std::string> L;
            if (F.EndStream()) L.push_back("END_STREAM");
            if (F.Padded()) L.push_back("PADDED");
            return "type=DataFrame flags=" + Flags(L) + LHead + " data=" + BytesToLowerHex(F.Data()) +
                   " pad_length=" + std::to_string(F.PadLength());
        }
        case h2ftHEADERS: {
            TqzvHTTP2_Frame_Headers F(&LCoder, h2frServerRead, nullptr);
            F.SetStreamIdentifier(H.StreamIdentifier);
            F.ReadFlags(H.Flags);
            // Either reading role: the block's own kind decides.
            try {
                F.ReadPayload(P);
            } catch (const TqzvHTTP2Exception&) {
                // The second attempt gets its own coder, because the failed read may already have
                // changed the table of LCoder. An exception from this attempt is not caught here
                // and fails the test.
                TqzvHTTP2_HPACK LOther;
                TqzvHTTP2_Frame_Headers R(&LOther, h2frClientRead, nullptr);
                R.SetStreamIdentifier(H.StreamIdentifier);
                R.ReadFlags(H.Flags);
                R.ReadPayload(P);
                // Only the fields are taken over from R. Flags, pad length, dependency and weight
                // below still come from F, so they rely on F having read them before it threw.
                F.Headers().Assign(R.Headers());
            }
            std::vector<std::string> L;
            if (F.EndStream()) L.push_back("END_STREAM");
            if (F.EndHeaders()) L.push_back("END_HEADERS");
            if (F.Padded()) L.push_back("PADDED");
            if (F.Priority()) L.push_back("PRIORITY");
            if (aHeaders) *aHeaders = FieldsText(F.Headers());
            // The block starts after the optional fields: 1 octet of pad length, then 5 of
            // priority (4 for the dependency, 1 for the weight). With both flags set that is octet
            // 6, with neither octet 0.
            return "type=HeadersFrame flags=" + Flags(L) + LHead + " data=" +
                   Fragment((F.Padded() ? 1 : 0) + (F.Priority() ? 5 : 0), F.PadLength()) +
                   " pad_length=" + std::to_string(F.PadLength()) + " depends_on=" +
                   std::to_string(F.StreamDependency()) + " stream_weight=" + std::to_string(F.Weight());
        }
        case h2ftPUSH_PROMISE: {
            TqzvHTTP2_Frame_PushPromise F(&LCoder, h2frClientRead, nullptr);
            F.ReadFlags(H.Flags);
            F.ReadPayload(P);
            std::vector<std::string> L;
            if (F.EndHeaders()) L.push_back("END_HEADERS");
            if (F.Padded()) L.push_back("PADDED");
            if (aHeaders) *aHeaders = FieldsText(F.Headers());
            // The promised stream identifier takes 4 octets before the block, so the block starts
            // at octet 4, or at 5 behind a pad length.
            return "type=PushPromiseFrame flags=" + Flags(L) + LHead + " data=" +
                   Fragment((F.Padded() ? 1 : 0) + 4, F.PadLength()) + " pad_length=" + std::to_string(F.PadLength()) +
                   " promised_stream_id=" + std::to_string(F.PromisedStreamid());
        }
        case h2ftPRIORITY: {
            TqzvHTTP2_Frame_Priority F(h2frServerRead);
            F.ReadPayload(P);
            // The class hands over the dependency with the exclusive bit still on top. Dependency
            // 3 with the bit set is 0x80000003: the mask gives 3 and the shift gives 1. The
            // unsigned type keeps the shift from yielding -1.
            const uint32_t D = static_cast<uint32_t>(F.StreamDependency());
            return "type=PriorityFrame flags=" + LHead + " depends_on=" + std::to_string(D & 0x7FFFFFFFu) +
                   " stream_weight=" + std::to_string(F.Weight()) + " exclusive=" + std::to_string(D >> 31);
        }
        case h2ftRST_STREAM: {
            TqzvHTTP2_Frame_RSTStream F(h2frServerRead);
            F.ReadPayload(P);
            return "type=RstStreamFrame flags=" + LHead + " error_code=" + std::to_string(F.ErrorCode());
        }
        case h2ftPING: {
            TqzvHTTP2_Frame_Ping F(h2frServerRead);
            F.ReadFlags(H.Flags);
            F.ReadPayload(P);
            return "type=PingFrame flags=" + std::string(F.ACK() ? "ACK" : "") + LHead +
                   " opaque_data=" + BytesToLowerHex(F.PayLoad());
        }
        case h2ftGOAWAY: {
            TqzvHTTP2_Frame_GoAway F(h2frServerRead);
            F.ReadPayload(P);
            return "type=GoAwayFrame flags=" + LHead + " error_code=" + std::to_string(F.ErrorCode()) +
                   " last_stream_id=" + std::to_string(F.LastStreamid()) +
                   " additional_data=" + TextToLowerHex(F.AdditionalDebugData());
        }
        case h2ftWINDOW_UPDATE: {
            TqzvHTTP2_Frame_WindowUpdate F(h2frServerRead);
            F.ReadPayload(P);
            return "type=WindowUpdateFrame flags=" + LHead + " window_increment=" +
                   std::to_string(F.WindowSizeIncrement());
        }
        case h2ftCONTINUATION: {
            TqzvHTTP2_Frame_Continuation F(h2frServerRead);
            F.ReadFlags(H.Flags);
            F.ReadPayload(P);
            // The payload is a piece of a block that can't be decoded alone, so it is shown raw
            // and aHeaders stays untouched.
            return "type=ContinuationFrame flags=" + std::string(F.EndHeaders() ? "END_HEADERS" : "") + LHead +
                   " data=" + BytesToLowerHex(F.PayLoad());
        }
        default:
            // A type with no case above, SETTINGS among them, ends here; the test rows hold none
            // of these.
            return "unknown";
    }
}

// The oracle's description of one frame without the exclusive bit of
// HEADERS, which our class does not keep.
std::string WithoutHeadersExclusive(std::string aText) {
    // Cuts from the last " exclusive=" to the end, so it relies on that being the last field the
    // oracle prints. PriorityFrame texts pass unchanged, since Describe prints the bit for them. A
    // HEADERS text without the field would make erase throw std::out_of_range.
    if (aText.rfind("OK type=HeadersFrame", 0) == 0) aText.erase(aText.rfind(" exclusive="));
    return aText;
}

//--- Ours into the oracle -------------------------------------------------------------------

struct TWritten {
    std::string Name;
    // May hold more than one frame; the oracle then describes them in order with " / " between.
    TIdBytes Bytes;
    std::string Expected;  // what the oracle shows
    // Left empty where there is no header block; no Q command is then sent for the row.
    std::string Headers;   // the decoded block, for header-carrying frames
};

// Runs aWrite with a handler that appends whatever the frame sends, since one write may arrive in
// several pieces. The handler refers to the local buffer and so serves this call alone.
TIdBytes Capture(TqzvHTTP2_Frame_Base& aFrame, const std::function<void()>& aWrite) {
    TIdBytes L;
    aFrame.OnWriteBytes = [&](TObject*, const TIdBytes& aBytes) { L.insert(L.end(), aBytes.begin(), aBytes.end()); };
    aWrite();
    return L;
}

TEST(HTTP2FrameOracle, OurFramesParseThere) {
    std::vector<TWritten> L;
    for (bool LEnd : {true, false}) {
        TqzvHTTP2_Frame_Data D(h2frServerWrite);
        D.SetStreamIdentifier(1);
        D.SetData(HexToBytes("616263"));
        D.SetEndStream(LEnd);
        L.push_back({"DATA", Capture(D, [&] { D.EmitData(100); }),
                     std::string("type=DataFrame flags=") + (LEnd ? "END_STREAM" : "") +
                         " stream=1 data=616263 pad_length=0",
                     ""});
    }
    {
        TqzvHTTP2_Frame_Data D(h2frServerWrite);
        D.SetStreamIdentifier(5);
        D.SetData(TIdBytes(20000, 0x5A));
        D.SetEndStream(true);
        // The 20000 octets fit the 30000 allowed but not one frame: they are cut at 16384, the
        // default largest payload, and 20000 - 16384 = 3616 follow. END_STREAM belongs on the
        // second frame, as nothing may come after it.
        L.push_back({"DATA in two frames", Capture(D, [&] { D.EmitData(30000); }),
                     "type=DataFrame flags= stream=5 data=" + BytesToLowerHex(TIdBytes(16384, 0x5A)) +
                         " pad_length=0 / type=DataFrame flags=END_STREAM stream=5 data=" +
                         BytesToLowerHex(TIdBytes(3616, 0x5A)) + " pad_length=0",
                     ""});
    }
    const std::string LResponse = TextToLowerHex(":status") + ":" + TextToLowerHex("200") + "," +
                                  TextToLowerHex("content-type") + ":" + TextToLowerHex("text/html");
    // Bit 0 stands for END_HEADERS and bit 1 for END_STREAM, so 0 to 3 run through the four
    // combinations.
    for (int32_t LFlags : {0, 1, 2, 3}) {
        // The expected block comes from a second coder. Coding the same fields twice with H would
        // let the later block refer to table entries made by the earlier one, and its octets would
        // differ.
        TqzvHTTP2_HPACK H, LExpectedCoder;
        TqzvHTTP2_Frame_Headers F(&H, h2frServerWrite, nullptr);
        F.SetStreamIdentifier(3);
        F.Headers().Add(":status: 200");
        F.Headers().Add("content-type: text/html");
        F.SetEndHeaders(LFlags & 1);
        F.SetEndStream(LFlags & 2);
        TqzvHTTP2_Frame_Headers G(&LExpectedCoder, h2frServerWrite, nullptr);
        TIdBytes LBlock;
        G.EncodeHeaders(F.Headers(), LBlock);
        std::vector<std::string> LNames;
        if (LFlags & 1) LNames.push_back("END_HEADERS");
        if (LFlags & 2) LNames.push_back("END_STREAM");
        L.push_back({"HEADERS", Capture(F, [&] { F.WriteBytes(); }),
                     "type=HeadersFrame flags=" + Flags(LNames) + " stream=3 data=" + BytesToLowerHex(LBlock) +
                         " pad_length=0 depends_on=0 stream_weight=0 exclusive=0",
                     LResponse});
    }
    for (bool LEndHeaders : {true, false}) {
        TqzvHTTP2_HPACK H;
        TqzvHTTP2_Frame_PushPromise F(&H, h2frServerWrite, nullptr);
        F.SetStreamIdentifier(1);
        F.SetEndHeaders(LEndHeaders);
        F.Headers().Add(":method: GET");
        // The frame asks for the promised identifier through this event while it writes; the 2
        // given here must turn up as promised_stream_id.
        F.OnRequestPromisedStreamId = [](TObject*, int32_t& aId) { aId = 2; };
        // ":method: GET" is entry 2 of the HPACK static table, and an indexed field is 0x80 plus
        // the index, hence the single octet 82.
        L.push_back({"PUSH_PROMISE", Capture(F, [&] { F.WriteBytes(); }),
                     std::string("type=PushPromiseFrame flags=") + (LEndHeaders ? "END_HEADERS" : "") +
                         " stream=1 data=82 pad_length=0 promised_stream_id=2",
                     TextToLowerHex(":method") + ":" + TextToLowerHex("GET")});
    }
    {
        TqzvHTTP2_Frame_RSTStream F(h2frServerWrite);
        F.SetStreamIdentifier(7);
        F.SetErrorCode(h2erREFUSED_STREAM);
        L.push_back({"RST_STREAM", Capture(F, [&] { F.WriteBytes(); }), "type=RstStreamFrame flags= stream=7 error_code=7",
                     ""});
    }
    for (bool LAck : {true, false}) {
        TqzvHTTP2_Frame_Ping F(h2frServerWrite);
        F.SetACK(LAck);
        F.SetPayLoad(HexToBytes("0102030405060708"));
        L.push_back({"PING", Capture(F, [&] { F.WriteBytes(); }),
                     std::string("type=PingFrame flags=") + (LAck ? "ACK" : "") +
                         " stream=0 opaque_data=0102030405060708",
                     ""});
    }
    // One frame has no debug data; the other has octets above 0x7F and a control octet, which must
    // pass unchanged.
    for (const std::string LDebug : {"", "bye \xC3\xA9\x01"}) {
        TqzvHTTP2_Frame_GoAway F(h2frServerWrite);
        F.SetLastStreamid(9);
        F.SetErrorCode(h2erPROTOCOL_ERROR);
        F.SetAdditionalDebugData(LDebug);
        L.push_back({"GOAWAY", Capture(F, [&] { F.WriteBytes(); }),
                     "type=GoAwayFrame flags= stream=0 error_code=1 last_stream_id=9 additional_data=" +
                         TextToLowerHex(LDebug),
                     ""});
    }
    {
        TqzvHTTP2_Frame_WindowUpdate F(h2frServerWrite);
        F.SetStreamIdentifier(0);
        // The largest value the 31-bit increment field can hold, 2^31 - 1.
        F.SetWindowSizeIncrement(2147483647);
        L.push_back({"WINDOW_UPDATE", Capture(F, [&] { F.WriteBytes(); }),
                     "type=WindowUpdateFrame flags= stream=0 window_increment=2147483647", ""});
    }

    std::vector<std::string> LCommands;
    for (const TWritten& W : L) {
        // "P" asks for a description of the frames, "Q" for the decoded header block.
        LCommands.push_back("P " + BytesToLowerHex(W.Bytes));
        if (!W.Headers.empty()) LCommands.push_back("Q " + BytesToLowerHex(W.Bytes));
    }
    const std::vector<std::string> R = RunHttp2Oracle(LCommands);
    // N moves on by one reply per command. The condition for the second step must match the one
    // under which Q was sent, or later rows would be compared with the wrong replies.
    size_t N = 0;
    for (const TWritten& W : L) {
        SCOPED_TRACE(W.Name);
        ASSERT_LT(N, R.size());
        EXPECT_EQ(R[N++], "OK " + W.Expected);
        if (!W.Headers.empty()) {
            EXPECT_EQ(R[N++], "OK " + W.Headers);
        }
    }
}

TEST(HTTP2FrameOracle, A40KiBHeaderBlockDecodesThereAcrossItsContinuationFrames) {
    TqzvHTTP2_HPACK H;
    TqzvHTTP2_Frame_Headers F(&H, h2frServerWrite, nullptr);
    F.SetStreamIdentifier(1);
    F.SetEndHeaders(true);
    F.SetEndStream(true);
    F.Headers().Add(":status: 200");
    std::string LExpected = TextToLowerHex(":status") + ":" + TextToLowerHex("200");
    for (int32_t I = 0; I < 10; ++I) {
        const std::string LName = "x-part-" + std::to_string(I);
        // Random octets keep Huffman coding from shrinking the block.
        const TIdBytes LOctets = test::PseudoRandomBytes(4000, static_cast<uint32_t>(I + 1));
        std::string LValue(LOctets.begin(), LOctets.end());
        // A header value may not hold NUL, CR or LF. They are replaced before both the header and
        // LExpected are built from the string.
        for (char& C : LValue)
            if (C == '\0' || C == '\r' || C == '\n') C = 'z';
        F.Headers().Add(LName + ": " + LValue);
        // A random value may begin or end with white space, which does not count as part of a
        // header value, so the expected text is trimmed.
        LExpected += "," + TextToLowerHex(LName) + ":" + TextToLowerHex(Trim(LValue));
    }
    const TIdBytes B = Capture(F, [&] { F.WriteBytes(); });
    // Guards the premise of the checks below: two frames carry at most 2 * 16384 = 32768 octets of
    // payload, so more than 40000 need at least three.
    ASSERT_GT(B.size(), 40000u);
    const std::vector<std::string> R = RunHttp2Oracle({"P " + BytesToLowerHex(B), "Q " + BytesToLowerHex(B)});
    ASSERT_EQ(R.size(), 2u);
    // HEADERS, then CONTINUATION frames, END_HEADERS on the last only.
    size_t LFrames = 0;
    // Data is printed as hex, so "type=" can't occur inside it and each hit is one frame.
    for (size_t P = 0; (P = R[0].find("type=", P)) != std::string::npos; ++P) ++LFrames;
    EXPECT_GE(LFrames, 3u);
    // The space after END_STREAM rules out a further flag, although F was told to set END_HEADERS.
    EXPECT_EQ(R[0].rfind("OK type=HeadersFrame flags=END_STREAM stream=1 ", 0), 0u);
    EXPECT_EQ(R[0].find("END_HEADERS"), R[0].rfind("END_HEADERS"));
    // 29 is the length of "type=ContinuationFrame flags=", so the one END_HEADERS must belong to a
    // CONTINUATION frame. Were there none at all, the comparison above would still hold and this
    // one would fail.
    EXPECT_EQ(R[0].find("END_HEADERS"), R[0].rfind("type=ContinuationFrame flags=END_HEADERS") + 29);
    EXPECT_EQ(R[1], "OK " + LExpected);
}

//--- The oracle's frames into ours ----------------------------------------------------------------

TEST(HTTP2FrameOracle, ItsFramesParseHere) {
    const std::string LRequest = TextToLowerHex(":method") + ":" + TextToLowerHex("GET") + "," +
                                 TextToLowerHex(":scheme") + ":" + TextToLowerHex("https") + "," +
                                 TextToLowerHex(":path") + ":" + TextToLowerHex("/") + "," +
                                 TextToLowerHex(":authority") + ":" + TextToLowerHex("a.test");
    const std::string LResponse = TextToLowerHex(":status") + ":" + TextToLowerHex("204");
    struct TRow {
        std::string Spec;
        std::string Headers;
    };
    // The rows mix set and cleared flags with border values, such as PADDED with a pad length of
    // 0. HEADERS rows carry requests as well as responses, so both reading roles in Describe are
    // used.
    const std::vector<TRow> KRows = {
        {"type=DATA stream=1 data=616263", ""},
        {"type=DATA stream=1 flags=END_STREAM,PADDED pad_length=3 data=616263", ""},
        {"type=DATA stream=3 flags=PADDED pad_length=0 data=", ""},
        {"type=HEADERS stream=1 flags=END_HEADERS hpack=" + LRequest, LRequest},
        {"type=HEADERS stream=1 flags=END_HEADERS,END_STREAM,PADDED,PRIORITY pad_length=4 depends_on=3 "
         "stream_weight=200 exclusive=1 hpack=" + LRequest,
         LRequest},
        {"type=HEADERS stream=5 flags=PRIORITY depends_on=0 stream_weight=16 hpack=" + LResponse, LResponse},
        {"type=HEADERS stream=5 flags=PADDED,END_STREAM pad_length=1 hpack=" + LResponse, LResponse},
        {"type=PRIORITY stream=1 depends_on=3 stream_weight=15 exclusive=1", ""},
        {"type=PRIORITY stream=9 depends_on=7 stream_weight=0 exclusive=0", ""},
        {"type=RST_STREAM stream=1 error_code=8", ""},
        {"type=PUSH_PROMISE stream=1 flags=END_HEADERS promised_stream_id=2 hpack=" + LRequest, LRequest},
        {"type=PUSH_PROMISE stream=1 flags=PADDED promised_stream_id=4 pad_length=2 hpack=" + LRequest, LRequest},
        {"type=PING flags=ACK opaque_data=0102030405060708", ""},
        {"type=PING opaque_data=0000000000000000", ""},
        {"type=GOAWAY last_stream_id=31 error_code=11 additional_data=" + TextToLowerHex("calm down"), ""},
        {"type=GOAWAY last_stream_id=0 error_code=0", ""},
        {"type=WINDOW_UPDATE stream=3 window_increment=1", ""},
        {"type=WINDOW_UPDATE window_increment=2147483647", ""},
        {"type=CONTINUATION stream=1 flags=END_HEADERS data=8286", ""},
        {"type=CONTINUATION stream=1 data=", ""},
    };
    std::vector<std::string> LCommands;
    for (const TRow& R : KRows) LCommands.push_back("W " + R.Spec);
    const std::vector<std::string> LBuilt = RunHttp2Oracle(LCommands);
    ASSERT_EQ(LBuilt.size(), KRows.size());
    std::vector<std::string> LShow;
    for (const std::string& B : LBuilt) {
        // A spec the oracle refuses stops the test with its reply. Otherwise the three characters
        // "OK " are dropped and the octets go back to be described.
        ASSERT_EQ(B.rfind("OK ", 0), 0u) << B;
        LShow.push_back("P " + B.substr(3));
    }
    const std::vector<std::string> LShown = RunHttp2Oracle(LShow);
    ASSERT_EQ(LShown.size(), KRows.size());
    for (size_t I = 0; I < KRows.size(); ++I) {
        SCOPED_TRACE(KRows[I].Spec);
        std::string LHeaders;
        const std::string LOurs = Describe(HexToBytes(LBuilt[I].substr(3)), &LHeaders);
        EXPECT_EQ("OK " + LOurs, WithoutHeadersExclusive(LShown[I]));
        // Describe fills LHeaders for HEADERS and PUSH_PROMISE; for other types it stays empty, as
        // in the row.
        EXPECT_EQ(LHeaders, KRows[I].Headers);
    }
}

}  // namespace
}  // namespace qzv
