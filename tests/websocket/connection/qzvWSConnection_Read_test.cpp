// The frame reader over an in-memory transport: each case's bytes fed as
// one block, split in two at every offset and byte by byte must give the
// same deliveries, replies and close; the failure table with the close
// code each protocol error sends; UTF-8 whole and across fragments; the
// three fragment delivery modes; pongs; the size limits.
#include "websocket/connection/qzvWSConnection_Net.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "support/CaseText.h"
#include "support/HexBytes.h"
#include "support/WebSocketHarness.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::ClosePayload;
using test::HexToBytes;
using test::TTestWSConnection;
using test::TWSMemoryLink;
using test::TWSReceived;
using test::WSFrame;
using TBytesList = std::vector<std::vector<uint8_t>>;

// Puts the parts end to end with no separators, so several frames reach the reader as one stretch
// of input and the splits below also fall on and across frame borders.
std::vector<uint8_t> Join(const TBytesList& AParts) {
    std::vector<uint8_t> L;
    for (const auto& P : AParts) L.insert(L.end(), P.begin(), P.end());
    return L;
}

// Gives raw bytes in the string form that WSFrame and ClosePayload take. The string is built from
// an iterator pair, so a zero byte inside does not end it and ill-formed UTF-8 passes through
// unchanged.
std::string Bytes(const std::string& AHex) {
    const std::vector<uint8_t> L = HexToBytes(AHex);
    return std::string(L.begin(), L.end());
}

// What a connection did with its input: what it delivered, wrote, raised.
std::string Outcome(TWSMemoryLink& L) {
    // Each delivery becomes its kind, a colon, the data in hex and a space. Two messages "a"
    // (text) and "b" (binary) with no reply read "t:61 b:62 | wrote ". The tables spell out this
    // format, so a change here means changing their expected strings too.
    std::string S;
    for (const TWSReceived& R : L.C.Received()) {
        S += R.Kind;
        // A fragment event also shows its opcode and whether more follows: "f1+:61" is a text
        // fragment with more to come, "f1.:63" the last one.
        if (R.Kind == 'f') S += std::to_string(R.OpCode) + (R.Continuation ? "+" : ".");
        S += ":" + test::TextToLowerHex(R.Data) + " ";
    }
    // This part is there even when nothing was written, which is why so many expected strings end
    // in "| wrote " with a trailing blank. The raised and closed parts appear only when they
    // apply.
    S += "| wrote " + BytesToLowerHex(L.TakeWritten());
    if (!L.C.Errors().empty()) S += " | raised " + L.C.Errors();
    if (L.C.Disconnected()) S += " | closed";
    return S;
}

using TSetup = std::function<void(TTestWSConnection& C)>;

// The bytes fed whole, in two pieces split at every offset (small inputs),
// and byte by byte: the outcomes, which must all be the same.
void ExpectSameOutcomeForEverySplit(const std::vector<uint8_t>& AInput, const TSetup& ASetup,
                                    TTestWSConnection::TRole ARole, const std::string& AExpected) {
    // One run builds a connection of its own, so no half-read frame, unfinished message or inflate
    // window carries over from one split to the next. ACuts holds ascending offsets into AInput;
    // each is the end of one piece and the start of the next.
    auto Run = [&](const std::vector<size_t>& ACuts) {
        TWSMemoryLink L(ARole);
        // The setup comes before the first byte, because limits, extensions and delivery modes
        // have to be in force when the first header is read. An empty std::function means the
        // defaults.
        if (ASetup) ASetup(L.C);
        size_t LFrom = 0;
        for (size_t LCut : ACuts) {
            L.Feed(std::vector<uint8_t>(AInput.begin() + LFrom, AInput.begin() + LCut));
            LFrom = LCut;
        }
        // The rest after the last cut. With no cuts this is the whole input in one block.
        L.Feed(std::vector<uint8_t>(AInput.begin() + LFrom, AInput.end()));
        return Outcome(L);
    };
    EXPECT_EQ(Run({}), AExpected) << "whole";
    // A run for each offset costs time that grows with the square of the size, hence the bound. A
    // masked 300-byte frame (2 + 2 + 4 + 300 = 308 bytes) is still within it. K stays between 1
    // and size - 1, so neither piece is empty, and ASSERT leaves the helper at the first wrong
    // split instead of reporting hundreds of them.
    if (AInput.size() <= 400) {
        for (size_t K = 1; K < AInput.size(); ++K) ASSERT_EQ(Run({K}), AExpected) << "split at " << K;
    }
    // Large inputs go in pieces of 977 bytes rather than one by one.
    const size_t LStep = AInput.size() > 4096 ? 977 : 1;
    // For a 5-byte input the cuts are 1, 2, 3 and 4, giving five single bytes. The 100000-byte
    // case is 100014 bytes with header and key, so it gets 102 cuts and a last piece of 360 bytes.
    std::vector<size_t> LEach;
    for (size_t K = LStep; K < AInput.size(); K += LStep) LEach.push_back(K);
    EXPECT_EQ(Run(LEach), AExpected) << "piece by piece";
}

// The connection under test takes the client's offer, in which client_max_window_bits may stand
// without a value. The peer in Deflated reads the same parameter with the value 15, as an answer
// carries it.
void AgreeDeflate(TTestWSConnection& C) {
    C.Extensions().PerMessage_Deflate().SetEnabled(true);
    C.Extensions().DecodeExtensions("permessage-deflate; client_max_window_bits");
}

// The peer's deflate of messages (client side of the same agreement).
TBytesList Deflated(const std::vector<std::string>& AMessages) {
    // One peer compresses the whole list, so its window runs on from message to message. Element 1
    // may refer back to the text of element 0, and a test has to feed the results in list order,
    // starting with the first.
    TqzvWSExtensions LPeer;
    LPeer.SetMode(appClient);
    LPeer.PerMessage_Deflate().SetEnabled(true);
    LPeer.DecodeExtensions("permessage-deflate; client_max_window_bits=15");
    TBytesList L;
    for (const std::string& M : AMessages) {
        // WriteStream works in place: S holds the plain message before the call and the compressed
        // bytes after it, so the result is read from the same stream.
        TBytesStream S(TBytes(M.begin(), M.end()));
        LPeer.WriteStream(S);
        L.emplace_back(S.Bytes().begin(), S.Bytes().end());
    }
    return L;
}

// Compressed bytes may contain zeros, and the iterator pair keeps them in the string.
std::string AsText(const std::vector<uint8_t>& A) { return std::string(A.begin(), A.end()); }

//--- Deliveries ------------------------------------------------------------------------------

struct TReadCase {
    const char* Name;
    // A function rather than ready bytes, so that frames are built and messages compressed when
    // the case runs, not while the table is being initialised before main.
    std::function<std::vector<uint8_t>()> Input;
    // The full text that Outcome must return, trailing blank included.
    std::string Expected;
    TSetup Setup = nullptr;
    // The role decides about masking: a server expects masked frames, which WSFrame makes by
    // default, so a case for a client has to ask for an unmasked one.
    TTestWSConnection::TRole Role = TTestWSConnection::roleServer;
};

class WSReader : public testing::TestWithParam<TReadCase> {};

TEST_P(WSReader, DeliversEachMessageOnceWhateverTheSplit) {
    const TReadCase& T = GetParam();
    // Input() runs once here and its bytes serve all the splits, so the runs differ in nothing but
    // where the input is cut.
    ExpectSameOutcomeForEverySplit(T.Input(), T.Setup, T.Role, T.Expected);
}

std::string Hex(const std::string& AText) { return test::TextToLowerHex(AText); }

// Replies come from a server and are unmasked: 8a03616263 is a pong (8a), length 3, "abc". Each
// accepted close is answered with 880203e8, code 1000, whatever code the peer gave. With
// frgOnlyFragmented an event carries the new bytes, with frgAll all bytes so far, followed by the
// message itself. In the split character case e2 is held back after "a", the middle event is empty
// because 82 does not complete it, and the last one carries e282ac62.
const TReadCase KReadCases[] = {
    // RFC 6455 5.7, masked as a client sends it.
    {"a masked text", [] { return HexToBytes("81 85 37fa213d 7f9f4d5158"); }, "t:" + Hex("Hello") + " | wrote "},
    {"a fragmented text",
     [] { return Join({WSFrame(0x01, "Hel"), WSFrame(0x80, "lo")}); }, "t:" + Hex("Hello") + " | wrote "},
    {"a ping is answered with its payload", [] { return WSFrame(0x89, "abc"); }, "| wrote 8a03616263"},
    {"an empty ping", [] { return WSFrame(0x89, ""); }, "| wrote 8a00"},
    {"a ping between fragments",
     [] { return Join({WSFrame(0x01, "a"), WSFrame(0x89, "p"), WSFrame(0x00, "b"), WSFrame(0x80, "c")}); },
     "t:" + Hex("abc") + " | wrote 8a0170"},
    {"two messages in one read", [] { return Join({WSFrame(0x81, "a"), WSFrame(0x82, "b")}); },
     "t:61 b:62 | wrote "},
    {"a 16-bit length", [] { return WSFrame(0x82, std::string(300, 'x')); },
     "b:" + Hex(std::string(300, 'x')) + " | wrote "},
    {"a 64-bit length", [] { return WSFrame(0x82, std::string(100000, 'y')); },
     "b:" + Hex(std::string(100000, 'y')) + " | wrote "},
    {"the 64-bit form for a short payload", [] { return WSFrame(0x81, "short", true, -1, 64); },
     "t:" + Hex("short") + " | wrote "},
    {"an unsolicited pong is ignored", [] { return Join({WSFrame(0x8A, "x"), WSFrame(0x81, "after")}); },
     "t:" + Hex("after") + " | wrote "},
    {"an empty unmasked frame in the 16-bit form at a client", [] { return WSFrame(0x81, "", false, -1, 16); },
     "t: | wrote ", nullptr, TTestWSConnection::roleClient},
    {"a close with a code and a reason", [] { return WSFrame(0x88, ClosePayload(1000, "bye")); },
     "| wrote 880203e8 | closed"},
    {"an empty close", [] { return WSFrame(0x88, ""); }, "| wrote 880203e8 | closed"},
    {"a close with 4000", [] { return WSFrame(0x88, ClosePayload(4000)); }, "| wrote 880203e8 | closed"},
    {"a close with 1001, a reason of 123 bytes",
     [] { return WSFrame(0x88, ClosePayload(1001, std::string(123, 'r'))); }, "| wrote 880203e8 | closed"},
    {"nothing is read after the close",
     [] { return Join({WSFrame(0x88, ClosePayload(1000)), WSFrame(0x81, "late")}); }, "| wrote 880203e8 | closed"},
    // Fragment delivery.
    {"only fragments",
     [] { return Join({WSFrame(0x01, "a"), WSFrame(0x00, "b"), WSFrame(0x80, "c")}); },
     "f1+:61 f1+:62 f1.:63 | wrote ", [](TTestWSConnection& C) { C.SetFragmentedMessages(frgOnlyFragmented); }},
    {"fragments and the message",
     [] { return Join({WSFrame(0x02, "a"), WSFrame(0x00, "b"), WSFrame(0x80, "c")}); },
     "f2+:61 f2+:6162 f2.:616263 b:616263 | wrote ", [](TTestWSConnection& C) { C.SetFragmentedMessages(frgAll); }},
    {"a character split between fragments goes with the next",
     [] { return Join({WSFrame(0x01, Bytes("61 e2")), WSFrame(0x00, Bytes("82")), WSFrame(0x80, Bytes("ac 62"))}); },
     "f1+:61 f1+: f1.:e282ac62 | wrote ", [](TTestWSConnection& C) { C.SetFragmentedMessages(frgOnlyFragmented); }},
    // Compression.
    {"a compressed message", [] { return WSFrame(0xC1, AsText(Deflated({"Hello"})[0])); },
     "t:" + Hex("Hello") + " | wrote ", AgreeDeflate},
    {"compressed messages with context takeover",
     [] {
         // The second and third results rely on the window left by the first, so this case fails
         // if the reader resets its inflater between messages. 0xC1 is FIN, RSV1 and text.
         const TBytesList D = Deflated({"Hello", "Hello", "Hello again"});
         return Join({WSFrame(0xC1, AsText(D[0])), WSFrame(0xC1, AsText(D[1])), WSFrame(0xC1, AsText(D[2]))});
     },
     "t:" + Hex("Hello") + " t:" + Hex("Hello") + " t:" + Hex("Hello again") + " | wrote ", AgreeDeflate},
    {"a compressed message the peer fragments, a ping between",
     [] {
         // The cuts at 3 and 7 mean nothing to the compressed data, so the reader has to join the
         // pieces before the result makes sense. RSV1 is on the first frame (0x41) and absent from
         // the later ones (0x00, 0x80), which still belong to the compressed message. The text
         // must deflate to at least 7 bytes, or substr throws.
         const std::string D = AsText(Deflated({"Hello, compressed world"})[0]);
         return Join({WSFrame(0x41, D.substr(0, 3)), WSFrame(0x89, "p"), WSFrame(0x00, D.substr(3, 4)),
                      WSFrame(0x80, D.substr(7))});
     },
     "t:" + Hex("Hello, compressed world") + " | wrote 8a0170", AgreeDeflate},
    {"an uncompressed message while compression is agreed", [] { return WSFrame(0x82, "raw"); },
     "b:" + Hex("raw") + " | wrote ", AgreeDeflate},
    {"a compressed message as fragments arrives as one",
     [] {
         // Although two frames arrive, there is one fragment event, marked as the last, and then
         // the message. Compare the uncompressed frgAll case above, which gives an event for each
         // frame.
         const std::string D = AsText(Deflated({"abcdefgh"})[0]);
         return Join({WSFrame(0x41, D.substr(0, 2)), WSFrame(0x80, D.substr(2))});
     },
     "f1.:" + Hex("abcdefgh") + " t:" + Hex("abcdefgh") + " | wrote ",
     [](TTestWSConnection& C) {
         AgreeDeflate(C);
         C.SetFragmentedMessages(frgAll);
     }},
};

// Test names may hold only letters, digits and underscores, so the case's sentence goes through
// CaseName. Two cases must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Table, WSReader, testing::ValuesIn(KReadCases),
                         [](const testing::TestParamInfo<TReadCase>& I) { return test::CaseName(I.param.Name); });

// Deflate-frame compresses each frame on its own.
TEST(WSReaderDeflateFrame, EachCompressedFrameIsInflatedAlone) {
    // The sending side in client mode. It has to agree on the same extension as the reader, since
    // its output is what the reader inflates.
    TqzvWSExtensions LPeer;
    LPeer.SetMode(appClient);
    LPeer.DeflateFrame().SetEnabled(true);
    LPeer.DecodeExtensions("x-webkit-deflate-frame");
    // Returns one compressed frame payload. Both calls share LPeer, so they stand in the order in
    // which the reader will see the frames.
    auto Deflate = [&](const std::string& A) {
        TBytesStream S(TBytes(A.begin(), A.end()));
        LPeer.WriteStream(S);
        return std::string(S.Bytes().begin(), S.Bytes().end());
    };
    const std::string LFirst = Deflate("compressed frame, "), LThird = Deflate("compressed again");
    // One message of three frames: compressed (0x41), plain (0x00) and compressed again with FIN
    // (0xC0). RSV1 speaks for its own frame here, so it is allowed on a continuation, which
    // permessage-deflate rejects in the failure table below.
    ExpectSameOutcomeForEverySplit(
        Join({WSFrame(0x41, LFirst), WSFrame(0x00, "plain frame, "), WSFrame(0xC0, LThird)}),
        [](TTestWSConnection& C) {
            C.Extensions().DeflateFrame().SetEnabled(true);
            C.Extensions().DecodeExtensions("x-webkit-deflate-frame");
        },
        TTestWSConnection::roleServer,
        "t:" + test::TextToLowerHex("compressed frame, plain frame, compressed again") + " | wrote ");
}

TEST(WSReaderClose, KeepsTheCodeAndReason) {
    TWSMemoryLink L;
    // The reply to a close has code 1000 whatever arrived, so the table above cannot show what was
    // received. This checks the stored values directly.
    L.Feed(WSFrame(0x88, ClosePayload(1000, "bye")));
    EXPECT_EQ(L.C.CloseCode(), 1000);
    EXPECT_EQ(L.C.CloseReason(), "bye");
}

//--- Failures ----------------------------------------------------------------------------------

struct TFailCase {
    const char* Name;
    std::function<std::vector<uint8_t>()> Input;
    // The code the connection puts into its own close frame, which is not the code the peer sent:
    // close code 999 is answered with 1002.
    int Code;
    // Compared as the full raised text, so a changed wording in the reader shows up here.
    const char* Message;
    TSetup Setup = nullptr;
    // What the connection delivered before it failed.
    std::string Before = std::string();
};

class WSReaderFailure : public testing::TestWithParam<TFailCase> {};

TEST_P(WSReaderFailure, ClosesWithItsCode) {
    const TFailCase& T = GetParam();
    // For 1002 this is "88 02 03ea". The trip through HexToBytes and back drops the blanks, giving
    // 880203ea as Outcome writes it.
    const std::string LClose = "88 02 " + test::TextToLowerHex(ClosePayload(T.Code));
    // The error may be noticed at a different moment for each split, but there must be one close
    // frame, one raised message and a disconnect in each of them.
    ExpectSameOutcomeForEverySplit(T.Input(), T.Setup, TTestWSConnection::roleServer,
                                   T.Before + "| wrote " + BytesToLowerHex(HexToBytes(LClose)) + " | raised " +
                                       T.Message + " | closed");
}

// The limit is inclusive of nothing above 1000: the table tries 1001 bytes in one frame and 600 +
// 600 in two fragments, each of which alone would fit.
void Limit1000(TTestWSConnection& C) { C.SetMaxMessageSize(1000); }

// 1002 answers a broken protocol rule, 1007 text that is not UTF-8, 1009 a message that is too
// large. The fourth argument of WSFrame announces a length other than the real one: no payload
// follows the announced 2^40 bytes, so the limit has to act on the header alone. The pong between
// fragments shows that a control frame does not end the unfinished message, so the binary frame
// after it is still an error.
const TFailCase KFailCases[] = {
    {"a reserved data opcode", [] { return WSFrame(0x83, ""); }, 1002, "Invalid Control OptCode"},
    {"a reserved control opcode", [] { return WSFrame(0x8B, ""); }, 1002, "Invalid Control OptCode"},
    {"a continuation with nothing to continue", [] { return WSFrame(0x80, "x"); }, 1002,
     "Unfragmented message after continuation frame with FIN"},
    {"a text while a text is unfinished", [] { return Join({WSFrame(0x01, "a"), WSFrame(0x81, "b")}); }, 1002,
     "OpCode error, received opText after Continuation not finished"},
    {"a binary after a pong between fragments",
     [] { return Join({WSFrame(0x01, "a"), WSFrame(0x8A, ""), WSFrame(0x82, "b")}); }, 1002,
     "OpCode error, received opBinary after Continuation not finished", nullptr, ""},
    {"RSV1 without an extension", [] { return WSFrame(0xC1, "x"); }, 1002,
     "Invalid value of RSV while no Extension Negotiated"},
    {"RSV2 with an extension", [] { return WSFrame(0xA1, "x"); }, 1002, "Invalid value of RSV", AgreeDeflate},
    {"RSV3 with an extension", [] { return WSFrame(0x91, "x"); }, 1002, "Invalid value of RSV", AgreeDeflate},
    {"RSV1 on a ping", [] { return WSFrame(0xC9, ""); }, 1002, "Invalid value of RSV", AgreeDeflate},
    {"RSV1 on a continuation under permessage-deflate",
     [] { return Join({WSFrame(0x41, AsText(Deflated({"ab"})[0])), WSFrame(0xC0, "")}); }, 1002,
     "Invalid value of RSV", AgreeDeflate},
    {"a fragmented ping", [] { return WSFrame(0x09, ""); }, 1002, "Control Message must not be fragmented"},
    {"an unmasked frame at a server", [] { return WSFrame(0x81, "x", false); }, 1002, "Message is not masked"},
    {"a ping of 126 bytes", [] { return WSFrame(0x89, std::string(126, 'p')); }, 1002,
     "Control frames are only allowed to have payload up to and including 125 octets"},
    {"a close of one byte", [] { return WSFrame(0x88, "\x03"); }, 1002, "Invalid Payload length for close code"},
    {"close code 0", [] { return WSFrame(0x88, ClosePayload(0)); }, 1002, "Invalid close code"},
    {"close code 999", [] { return WSFrame(0x88, ClosePayload(999)); }, 1002, "Invalid close code"},
    {"close code 1004", [] { return WSFrame(0x88, ClosePayload(1004)); }, 1002, "Invalid close code"},
    {"close code 1005", [] { return WSFrame(0x88, ClosePayload(1005)); }, 1002, "Invalid close code"},
    {"close code 1006", [] { return WSFrame(0x88, ClosePayload(1006)); }, 1002, "Invalid close code"},
    {"close code 1012", [] { return WSFrame(0x88, ClosePayload(1012)); }, 1002, "Invalid close code"},
    {"close code 2999", [] { return WSFrame(0x88, ClosePayload(2999)); }, 1002, "Invalid close code"},
    {"close code 5000", [] { return WSFrame(0x88, ClosePayload(5000)); }, 1002, "Invalid close code"},
    {"close code 65535", [] { return WSFrame(0x88, ClosePayload(65535)); }, 1002, "Invalid close code"},
    {"a close reason that is no UTF-8", [] { return WSFrame(0x88, ClosePayload(1000, Bytes("c328"))); }, 1007,
     "Invalid UTF8 message"},
    {"a text that is no UTF-8", [] { return WSFrame(0x81, Bytes("c328")); }, 1007, "Invalid UTF8 message"},
    {"a text ending in a lone F4", [] { return WSFrame(0x81, Bytes("61 f4")); }, 1007, "Invalid UTF8 message"},
    {"a 64-bit length with its top bit set", [] { return WSFrame(0x82, "", true, INT64_MIN, 64); }, 1002,
     "Invalid frame length"},
    {"a frame above the limit", [] { return WSFrame(0x82, std::string(1001, 'x')); }, 1009,
     "Message larger than 1000 bytes", Limit1000},
    {"a huge announced length above the limit", [] { return WSFrame(0x82, "", true, int64_t{1} << 40, 64); }, 1009,
     "Message larger than 1000 bytes", Limit1000},
    {"fragments above the limit",
     [] { return Join({WSFrame(0x02, std::string(600, 'x')), WSFrame(0x80, std::string(600, 'y'))}); }, 1009,
     "Message larger than 1000 bytes", Limit1000},
    {"a small message inflating past the limit",
     [] { return WSFrame(0xC2, AsText(Deflated({std::string(5000, 'z')})[0])); }, 1009,
     "Message larger than 1000 bytes",
     [](TTestWSConnection& C) {
         // 5000 equal bytes deflate to a frame far below 1000 bytes, so a check of the frame
         // length would let it pass. The limit has to hold for the inflated size as well.
         AgreeDeflate(C);
         C.SetMaxMessageSize(1000);
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, WSReaderFailure, testing::ValuesIn(KFailCases),
                         [](const testing::TestParamInfo<TFailCase>& I) { return test::CaseName(I.param.Name); });

// Not a table row, because the raised text goes on after a fixed start with details that the test
// leaves open.
TEST(WSReaderFailure, DataThatDoesNotInflateClosesWith1007ThenRaises) {
    TWSMemoryLink L;
    AgreeDeflate(L.C);
    // The first byte, ff, sets the final-block bit and the reserved block type 3, which no
    // inflater accepts.
    L.Feed(WSFrame(0xC1, Bytes("ff ff ff ff ff")));
    // 03ef is 1007.
    EXPECT_EQ(BytesToLowerHex(L.TakeWritten()), "880203ef");
    // A search with rfind from position 0 can match nowhere but at the start, so this is a prefix
    // test.
    EXPECT_EQ(L.C.Errors().rfind("Error Inflating Frame: ", 0), 0u) << L.C.Errors();
    EXPECT_TRUE(L.C.Disconnected());
}

// The same input as the first failure case. Only the raised part is missing from the outcome: the
// close with 03ea (1002) and the disconnect stay.
TEST(WSReaderFailure, WithoutRaisingTheCloseStillGoesOut) {
    TWSMemoryLink L;
    L.C.SetRaiseDisconnectExceptions(false);
    L.Feed(WSFrame(0x83, ""));
    EXPECT_EQ(Outcome(L), "| wrote 880203ea | closed");
}

//--- UTF-8 ----------------------------------------------------------------------------------

struct TUTF8Case {
    const char* Name;
    // Blanks between the bytes are allowed, since the text goes through HexToBytes.
    const char* Hex;
    bool Valid;
};

// Many cases sit in pairs on either side of a border: ed9fbf is U+D7FF, the last before the
// surrogates, and eda080 would be U+D800; f48fbfbf is U+10FFFF and f4908080 would be U+110000.
// e09fbf would be U+07FF, which fits in two bytes and is therefore overlong.
const TUTF8Case KUTF8Cases[] = {
    {"empty", "", true},
    {"ASCII", "48656c6c6f", true},
    {"Greek kosme", "cebae1bdb9cf83cebcceb5", true},
    {"U+0080", "c280", true},
    {"U+07FF", "dfbf", true},
    {"U+0800", "e0a080", true},
    {"U+D7FF", "ed9fbf", true},
    {"U+E000", "ee8080", true},
    {"U+FFFD", "efbfbd", true},
    {"the noncharacter U+FFFE", "efbfbe", true},
    {"U+10000", "f0908080", true},
    {"U+10FFFF", "f48fbfbf", true},
    {"mixed", "61 c3a9 e282ac f09f9880 7a", true},
    {"overlong NUL", "c080", false},
    {"overlong two bytes", "c1bf", false},
    {"overlong three bytes", "e0807f", false},
    {"overlong three bytes at the edge", "e09fbf", false},
    {"overlong four bytes", "f08f bfbf", false},
    {"high surrogate", "eda080", false},
    {"low surrogate", "edbfbf", false},
    {"surrogate pair", "eda0bd edb288", false},
    {"above U+10FFFF", "f4908080", false},
    {"lead F5", "f5808080", false},
    {"byte FE", "fe", false},
    {"byte FF", "ff", false},
    {"a lone continuation", "80", false},
    {"a continuation after ASCII", "61bf", false},
    {"a two-byte sequence cut short", "c2", false},
    {"a three-byte sequence cut short", "e282", false},
    {"a four-byte sequence cut short", "f09080", false},
    {"a lone final F4", "f4", false},
    {"an ASCII byte inside a sequence", "e228a1", false},
    {"C3 28", "c328", false},
};

// The bool is the ValidateUTF8 setting, so each text is tried with early checking on and off.
class WSReaderUTF8 : public testing::TestWithParam<std::tuple<TUTF8Case, bool>> {};

// As one text frame, and as two fragments cut at every offset of the text.
TEST_P(WSReaderUTF8, WholeAndSplitAcrossFragments) {
    const auto& [T, LValidate] = GetParam();
    const std::string LText = Bytes(T.Hex);
    // A structured binding cannot be captured by name in C++17, so the lambda takes a copy of it.
    auto LSetup = [LValidate = LValidate](TTestWSConnection& C) { C.SetValidateUTF8(LValidate); };
    // The expected outcome does not depend on LValidate: ill-formed text is refused in both
    // settings, and the setting affects just how early that happens.
    const std::string LExpected = T.Valid ? "t:" + test::TextToLowerHex(LText) + " | wrote "
                                          : "| wrote 880203ef | raised Invalid UTF8 message | closed";
    ExpectSameOutcomeForEverySplit(WSFrame(0x81, LText), LSetup, TTestWSConnection::roleServer, LExpected);
    // K runs from 0 to the full size, so the first or the last fragment may be empty. Cutting
    // e282ac at 1 leaves e2 in one frame and 82ac in the next, which is valid text as a whole.
    for (size_t K = 0; K <= LText.size(); ++K) {
        TWSMemoryLink L;
        LSetup(L.C);
        L.Feed(Join({WSFrame(0x01, LText.substr(0, K)), WSFrame(0x80, LText.substr(K))}));
        EXPECT_EQ(Outcome(L), LExpected) << "cut at " << K;
    }
    // The close reason is checked the same way.
    TWSMemoryLink L;
    // This connection keeps its default settings, since LSetup is not applied. A bad reason
    // changes the reply from 1000 (03e8) to 1007 (03ef).
    L.Feed(WSFrame(0x88, ClosePayload(1000, LText)));
    EXPECT_EQ(BytesToLowerHex(L.TakeWritten()), T.Valid ? "880203e8" : "880203ef");
}

INSTANTIATE_TEST_SUITE_P(Table, WSReaderUTF8, testing::Combine(testing::ValuesIn(KUTF8Cases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<TUTF8Case, bool>>& I) {
                             // Each text is there twice, so the suffix is needed to keep the names
                             // distinct.
                             return test::CaseName(std::get<0>(I.param).Name) +
                                    (std::get<1>(I.param) ? "_validated" : "_unvalidated");
                         });

// With ValidateUTF8 the first bad byte fails at once, before the frame or
// the message is complete; fragment events never carry ill-formed text.
TEST(WSReaderUTF8Fast, TheFirstBadByteFailsAtOnce) {
    TWSMemoryLink L;
    L.C.SetValidateUTF8(true);
    L.C.SetFragmentedMessages(frgOnlyFragmented);
    // The payload is 5 + 1 + 1000 = 1006 bytes, so the length takes the 16-bit form and the header
    // is 4 bytes. Opcode byte 0x01 has no FIN, so the message would not end with this frame
    // either.
    std::vector<uint8_t> LFrame = WSFrame(0x01, "good " + Bytes("ff") + std::string(1000, 'x'));
    // The header, the key and six payload bytes: the bad one among them.
    L.Feed(std::vector<uint8_t>(LFrame.begin(), LFrame.begin() + 4 + 4 + 6));
    // "good " is well formed, yet no fragment event for it appears before the close.
    EXPECT_EQ(Outcome(L), "| wrote 880203ef | raised Invalid UTF8 message | closed");

    // Without SetValidateUTF8 and with a complete frame, the check falls to the delivery of the
    // fragment, and again "ok " is not handed over.
    TWSMemoryLink L2;
    L2.C.SetFragmentedMessages(frgOnlyFragmented);
    L2.Feed(WSFrame(0x01, "ok " + Bytes("c0")));
    EXPECT_EQ(Outcome(L2), "| wrote 880203ef | raised Invalid UTF8 message | closed")
        << "checked when the fragment is delivered";
}

//--- Pongs ------------------------------------------------------------------------------------

TEST(WSReaderPong, APongAnswersItsPingAndTheOlderOnes) {
    TWSMemoryLink L;
    L.C.Ping("a");
    L.C.Ping("b");
    L.C.Ping("c");
    // Takes away the three ping frames, which are of no interest here.
    L.TakeWritten();
    // "x" was not sent as a ping. The time of the last pong is set all the same, and the pings
    // stay listed.
    L.Feed(WSFrame(0x8A, "x"));
    EXPECT_FALSE(L.C.Disconnected()) << "a pong matching no ping is ignored";
    EXPECT_GT(L.C.LastPong(), 0);
    // Answers "b" and with it the older "a", so "c" alone remains.
    L.Feed(WSFrame(0x8A, "b"));
    EXPECT_EQ(L.C.Pong(), "b");
    // Holds the list's lock until the end of the test. It is declared after L and so released
    // before L is destroyed.
    TThreadListLock LList(L.C.GetPingList());
    // ASSERT, because Items(0) below needs an entry to be there.
    ASSERT_EQ(LList->Count(), 1);
    EXPECT_EQ(static_cast<TqzvPing*>(LList->Items(0))->Text, "c");
}

TEST(WSReaderPong, PayloadsCompareAsBytes) {
    TWSMemoryLink L;
    // ff fe is not valid UTF-8, so a comparison that first converted the payload to text could
    // miss the match or alter what Pong() returns.
    L.C.Ping(Bytes("ff fe"));
    L.Feed(WSFrame(0x8A, Bytes("ff fe")));
    EXPECT_FALSE(L.C.Disconnected());
    EXPECT_EQ(L.C.Pong(), Bytes("fffe"));
}

}  // namespace
}  // namespace qzv
