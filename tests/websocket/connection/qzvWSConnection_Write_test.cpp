// The frame writer, byte by byte: what a server and a client connection put
// on the wire for each kind of write (with RFC 6455's examples of 5.7 and
// RFC 7692's of 7.2.3), fragments, compression once per message, close and
// ping frames, and the writes that must not go out.
#include "websocket/connection/qzvWSConnection_Net.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "support/CaseText.h"
#include "support/HexBytes.h"
#include "support/WebSocketHarness.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;
using test::ParseWSFrames;
using test::TTestWSConnection;
using test::TWSFrame;
using test::TWSMemoryLink;

std::string Repeat(char C, size_t N) { return std::string(N, C); }

// The stream overload of WriteData sends binary frames (0x82, or 0x02 when cut), while the string
// overload used elsewhere sends text. ASize 0 means no cutting, and stmNone makes the call a
// complete message.
void WriteBinary(TqzvWSConnection& C, const std::string& ABytes, int32_t ASize = 0, TwsStreaming AStreaming = stmNone) {
    TBytesStream LStream(TBytes(ABytes.begin(), ABytes.end()));
    C.WriteData(LStream, ASize, AStreaming);
}

// AOffer can be replaced, so that a case can add parameters such as server_no_context_takeover.
void AgreeDeflate(TqzvWSConnection& C, const String& AOffer = "permessage-deflate") {
    C.Extensions().PerMessage_Deflate().SetEnabled(true);
    C.Extensions().DecodeExtensions(AOffer);
}

// The server's frames, exactly.
struct TServerCase {
    const char* Name;
    std::function<void(TTestWSConnection& C)> Write;
    // The expected wire bytes, with blanks between the parts of a frame for reading.
    std::string Hex;
};

class WSWriterServer : public testing::TestWithParam<TServerCase> {};

TEST_P(WSWriterServer, WritesTheseBytes) {
    TWSMemoryLink L;
    GetParam().Write(L.C);
    const std::string LWritten = BytesToLowerHex(L.TakeWritten());
    // Decoding and encoding again removes the blanks, so both sides have the same form.
    const std::string LExpected = BytesToLowerHex(HexToBytes(GetParam().Hex));
    // Long payloads are compared by their start and size.
    if (LExpected.size() > 200) {
        // 200 hex digits are 100 bytes. Size and start come first, so a wrong header gives a
        // short, readable failure.
        EXPECT_EQ(LWritten.size(), LExpected.size());
        EXPECT_EQ(LWritten.substr(0, 200), LExpected.substr(0, 200));
        // The whole text is compared too, so an error beyond the first 100 bytes is still found.
        EXPECT_EQ(LWritten, LExpected);
    } else {
        EXPECT_EQ(LWritten, LExpected);
    }
}

std::string HexOf(const std::string& AText) { return test::TextToLowerHex(AText); }

// In the first byte 80 is FIN and the low digit the opcode; the second is the length, without the
// mask bit because a server writes it. Up to 125 the length stands there itself, 7e announces two
// more bytes and 7f eight: 126 is 7e 007e, 65535 is 7e ffff and 65536 is 7f with eight bytes. A
// message cut in pieces has its opcode in the first frame and 0 in the rest, with FIN on the last.
const TServerCase KServerCases[] = {
    // RFC 6455 5.7.
    {"a single unmasked text frame", [](TTestWSConnection& C) { C.WriteData("Hello"); }, "81 05 48656c6c6f"},
    {"a 256-byte binary message", [](TTestWSConnection& C) { WriteBinary(C, Repeat('\x5a', 256)); },
     "82 7e 0100" + HexOf(Repeat('\x5a', 256))},
    {"a 64 KiB binary message", [](TTestWSConnection& C) { WriteBinary(C, Repeat('\x01', 65536)); },
     "82 7f 0000000000010000" + HexOf(Repeat('\x01', 65536))},
    {"a fragmented text", [](TTestWSConnection& C) { C.WriteData("Hello", 3); }, "01 03 48656c 80 02 6c6f"},
    {"an unmasked ping", [](TTestWSConnection& C) { C.Ping("Hello"); }, "89 05 48656c6c6f"},
    // Length forms at their edges.
    {"length 125", [](TTestWSConnection& C) { C.WriteData(Repeat('a', 125)); }, "81 7d" + HexOf(Repeat('a', 125))},
    {"length 126", [](TTestWSConnection& C) { C.WriteData(Repeat('a', 126)); }, "81 7e 007e" + HexOf(Repeat('a', 126))},
    {"length 65535", [](TTestWSConnection& C) { C.WriteData(Repeat('a', 65535)); },
     "81 7e ffff" + HexOf(Repeat('a', 65535))},
    {"length 65536", [](TTestWSConnection& C) { C.WriteData(Repeat('a', 65536)); },
     "81 7f 0000000000010000" + HexOf(Repeat('a', 65536))},
    {"an empty text", [](TTestWSConnection& C) { C.WriteData(""); }, "81 00"},
    {"a 2-byte character counts two bytes", [](TTestWSConnection& C) { C.WriteData("\xC3\xA9"); }, "81 02 c3a9"},
    {"one U+0000 is one byte", [](TTestWSConnection& C) { C.WriteData(std::string(1, '\0')); }, "81 01 00"},
    // Fragments.
    {"10 bytes in frames of 4", [](TTestWSConnection& C) { WriteBinary(C, "0123456789", 4); },
     "02 04 30313233 00 04 34353637 80 02 3839"},
    {"a message as long as the fragment size goes whole", [](TTestWSConnection& C) { WriteBinary(C, "0123", 4); },
     "82 04 30313233"},
    {"an empty message with a fragment size", [](TTestWSConnection& C) { WriteBinary(C, "", 4); }, "82 00"},
    {"the caller streams first, continue, last",
     [](TTestWSConnection& C) {
         // The caller marks the place of each piece: first gives 01 (text, no FIN), continue 00,
         // last 80.
         C.WriteData("a", 0, stmFirst);
         C.WriteData("b", 0, stmContinue);
         C.WriteData("c", 0, stmLast);
     },
     "01 01 61 00 01 62 80 01 63"},
    {"binary pieces the caller streams",
     [](TTestWSConnection& C) {
         // Binary pieces differ only in the first frame, 02 instead of 01.
         WriteBinary(C, "a", 0, stmFirst);
         WriteBinary(C, "b", 0, stmLast);
     },
     "02 01 61 80 01 62"},
    {"continue and last, cut: continuation frames only",
     [](TTestWSConnection& C) {
         // The second call passes six bytes with a fragment size of 4, so it gives 4 + 2. Both
         // frames are continuations, since the text opcode already went out with "ab".
         C.WriteData("ab", 0, stmFirst);
         C.WriteData("cdefgh", 4, stmContinueAndLast);
     },
     "01 02 6162 00 04 63646566 80 02 6768"},
    {"continue and last, whole", [](TTestWSConnection& C) { C.WriteData("xy", 4, stmContinueAndLast); },
     "80 02 7879"},
    // Close and ping.
    {"close with 1000", [](TTestWSConnection& C) { C.SendCloseFrame(1000); }, "88 02 03e8"},
    {"close without a code", [](TTestWSConnection& C) { C.SendCloseFrame(-1); }, "88 00"},
    {"close with 4000", [](TTestWSConnection& C) { C.Close(4000); }, "88 02 0fa0"},
    {"nothing after the close frame",
     [](TTestWSConnection& C) {
         // The close frame ends all output: later text, binary data and a ping are dropped without
         // an exception, and Disconnect(1001) does not add a second close.
         C.Close(1000);
         C.WriteData("late");
         WriteBinary(C, "late");
         C.Ping("late");
         C.Disconnect(1001);
     },
     "88 02 03e8"},
    {"a ping", [](TTestWSConnection& C) { C.Ping("abc"); }, "89 03 616263"},
    // RFC 7692 7.2.3.1 and 7.2.3.2: the same message twice, with context
    // takeover; control frames never compressed.
    {"permessage-deflate",
     [](TTestWSConnection& C) {
         // The second "Hello" shrinks from 7 bytes to 5 because it refers back to the first. The
         // ping keeps 89 without RSV1.
         AgreeDeflate(C);
         C.WriteData("Hello");
         C.WriteData("Hello");
         C.Ping("Hello");
     },
     "c1 07 f248cdc9c90700 c1 05 f200110000 89 05 48656c6c6f"},
    {"permessage-deflate without context takeover",
     [](TTestWSConnection& C) {
         // With the window reset after each message the second "Hello" cannot refer back, so both
         // frames are equal.
         AgreeDeflate(C, "permessage-deflate; server_no_context_takeover");
         C.WriteData("Hello");
         C.WriteData("Hello");
     },
     "c1 07 f248cdc9c90700 c1 07 f248cdc9c90700"},
    {"pieces the caller streams go uncompressed",
     [](TTestWSConnection& C) {
         // The first frame is 01, not 41: no RSV1, although compression is agreed.
         AgreeDeflate(C);
         C.WriteData("ab", 0, stmFirst);
         C.WriteData("cd", 0, stmLast);
     },
     "01 02 6162 80 02 6364"},
    {"an empty message is not compressed",
     [](TTestWSConnection& C) {
         // The empty text goes out as 81 00, without RSV1 and without any compressed bytes.
         AgreeDeflate(C);
         C.WriteData("");
     },
     "81 00"},
    // Hixie-76.
    {"Hixie-76 text and close",
     [](TTestWSConnection& C) {
         // Text stands between 00 and ff, and the close is ff 00. The binary message and the ping
         // add nothing to the output.
         C.SetSpecification(spHixie76);
         C.WriteData("hi");
         WriteBinary(C, "no binary frames");
         C.WriteHixie76Frame("", opClose);
         C.WriteHixie76Frame("", opPing);
     },
     "00 6869 ff ff 00"},
    // Raw TCP: the bytes as they are.
    {"raw TCP",
     [](TTestWSConnection& C) {
         // No headers at all: the ping leaves just its payload, 70, right behind the data of the
         // two writes.
         C.SetTransport(trpTCP);
         C.WriteData("ab");
         WriteBinary(C, "\x01\x02");
         C.Ping("p");
     },
     "6162 0102 70"},
};

INSTANTIATE_TEST_SUITE_P(Table, WSWriterServer, testing::ValuesIn(KServerCases),
                         [](const testing::TestParamInfo<TServerCase>& I) { return test::CaseName(I.param.Name); });

TEST(WSWriter, NothingBeforeTheHandshake) {
    // C is the connection under test. L is there for its transport and for recording what is
    // written.
    TTestWSConnection C(TTestWSConnection::roleServer);
    TWSMemoryLink L;
    TTestWSConnection& D = L.C;
    // A link made enabled; a fresh connection over the same transport is not.
    C.AssignTCPConnection(D.GetTCPConnection());
    C.SetTransport(trpRFC6455);
    // Neither write may throw, and neither may leave a byte in the transport.
    C.WriteData("early");
    WriteBinary(C, "early");
    EXPECT_EQ(BytesToLowerHex(L.TakeWritten()), "");
    // C was declared before L and so is destroyed after it. It lets go of the borrowed transport
    // while L still exists.
    C.AssignTCPConnection(nullptr);
}

TEST(WSWriter, APingKeepsItsTextAndNumberUntilItsPong) {
    TWSMemoryLink L;
    L.C.Ping("abc");
    L.C.Ping("def");
    TThreadListLock LList(L.C.GetPingList());
    ASSERT_EQ(LList->Count(), 2);
    EXPECT_EQ(static_cast<TqzvPing*>(LList->Items(0))->Text, "abc");
    // Sequence numbers start at 1, so the second ping has 2.
    EXPECT_EQ(static_cast<TqzvPing*>(LList->Items(1))->Sequence, 2u);
}

// 125 bytes is the most a control frame may carry. The test takes both sides of that border, and
// the refused ping must leave nothing on the wire.
TEST(WSWriter, APingAbove125BytesIsRefused) {
    TWSMemoryLink L;
    EXPECT_THROW(L.C.Ping(Repeat('p', 126)), TqzvWSException);
    EXPECT_EQ(BytesToLowerHex(L.TakeWritten()), "");
    L.C.Ping(Repeat('p', 125));
    EXPECT_EQ(ParseWSFrames(L.TakeWritten()).size(), 1u);
}

// A client masks every frame with a key of its own.
TEST(WSWriter, AClientMasksEachFrameWithAFreshKey) {
    TWSMemoryLink L(TTestWSConnection::roleClient);
    for (int I = 0; I < 20; ++I) L.C.WriteData("Hello");
    // 17 characters in pieces of 5 make four frames (5 + 5 + 5 + 2). With the 20 before and the
    // ping and close after, that is 26.
    L.C.WriteData("Hello, fragmented", 5);
    L.C.Ping("p");
    L.C.SendCloseFrame(1000);
    const std::vector<TWSFrame> LFrames = ParseWSFrames(L.TakeWritten());
    ASSERT_EQ(LFrames.size(), 26u);
    std::set<std::string> LKeys;
    for (size_t I = 0; I < 20; ++I) {
        EXPECT_TRUE(LFrames[I].Masked);
        // 85 is the mask bit plus length 5.
        EXPECT_EQ(BytesToLowerHex(LFrames[I].Header), "8185");
        EXPECT_EQ(LFrames[I].Payload, "Hello");
        // A key may contain a zero byte, so the length 4 is given explicitly.
        LKeys.insert(std::string(reinterpret_cast<const char*>(LFrames[I].Key), 4));
    }
    // If keys are drawn at random from 32 bits, two of 20 are equal about once in 20 million runs,
    // so a failure here points to the key source.
    EXPECT_EQ(LKeys.size(), 20u) << "a new key for every frame";
    std::string LJoined;
    // Frames 20 to 23 are the pieces; 24 is the ping and 25 the close.
    for (size_t I = 20; I < 24; ++I) LJoined += LFrames[I].Payload;
    EXPECT_EQ(LJoined, "Hello, fragmented");
    EXPECT_EQ(LFrames[20].First, 0x01);
    EXPECT_EQ(LFrames[23].First, 0x80);
    EXPECT_EQ(LFrames[24].First, 0x89);
    EXPECT_EQ(LFrames[24].Payload, "p");
    EXPECT_EQ(LFrames[25].First, 0x88);
    EXPECT_EQ(BytesToLowerHex(TIdBytes(LFrames[25].Payload.begin(), LFrames[25].Payload.end())), "03e8");
}

// A fragmented message is compressed once: RSV1 on its first frame only,
// fragments cut from the compressed bytes, which inflate to the message.
TEST(WSWriter, ACompressedMessageIsCutAfterCompressing) {
    TWSMemoryLink L;
    AgreeDeflate(L.C);
    std::string LMessage;
    // The running number makes the text repetitive but not uniform: it compresses well and still
    // fills several frames of 64 bytes.
    for (int I = 0; I < 300; ++I) LMessage += "message number " + std::to_string(I) + "; ";
    WriteBinary(L.C, LMessage, 64);
    const std::vector<TWSFrame> LFrames = ParseWSFrames(L.TakeWritten());
    // More than two frames, so that at least one middle frame is checked below.
    ASSERT_GT(LFrames.size(), 2u);
    std::string LDeflated;
    for (size_t I = 0; I < LFrames.size(); ++I) {
        // 0x42 is RSV1 and binary without FIN, 0x80 FIN on the last continuation, 0x00 the frames
        // between.
        const uint8_t LExpected = I == 0 ? 0x42 : I + 1 == LFrames.size() ? 0x80 : 0x00;
        EXPECT_EQ(LFrames[I].First, LExpected) << "frame " << I;
        EXPECT_LE(LFrames[I].Payload.size(), 64u);
        LDeflated += LFrames[I].Payload;
    }
    // The message is 5890 bytes, so the frames together must hold fewer than 1472.
    EXPECT_LT(LDeflated.size(), LMessage.size() / 4);
    // The peer's side of the same agreement inflates it.
    TqzvWSExtensions LPeer;
    LPeer.SetMode(appClient);
    LPeer.PerMessage_Deflate().SetEnabled(true);
    LPeer.DecodeExtensions("permessage-deflate");
    // The joined payloads are given to the peer as one unfragmented message: 0xC2 is FIN, RSV1 and
    // binary, and RSV1 marks the data as compressed.
    LPeer.DecodeHeader(0xC2);
    TBytesStream LStream(TBytes(LDeflated.begin(), LDeflated.end()));
    // Inflates in place, so the comparison below reads the plain message from the same stream.
    LPeer.ReadStream(LStream);
    EXPECT_EQ(String(static_cast<const char*>(LStream.Memory()), static_cast<size_t>(LStream.Size())), LMessage);
}

// A deflate-frame peer inflates each frame alone: a message that must be
// cut goes to it uncompressed, a whole one compressed.
TEST(WSWriter, DeflateFramePeersGetCutMessagesUncompressed) {
    TWSMemoryLink L;
    L.C.Extensions().DeflateFrame().SetEnabled(true);
    L.C.Extensions().DecodeExtensions("x-webkit-deflate-frame");
    // 100 bytes in pieces of 40 give three frames (40 + 40 + 20). The whole text after them is the
    // fourth.
    WriteBinary(L.C, Repeat('z', 100), 40);
    L.C.WriteData(Repeat('z', 100));
    const std::vector<TWSFrame> LFrames = ParseWSFrames(L.TakeWritten());
    ASSERT_EQ(LFrames.size(), 4u);
    // No RSV1 on the cut message (0x02), against 0xC1 on the whole one below.
    EXPECT_EQ(LFrames[0].First, 0x02);
    EXPECT_EQ(LFrames[2].First, 0x80);
    EXPECT_EQ(LFrames[3].First, 0xC1);
    EXPECT_LT(LFrames[3].Payload.size(), 20u);
}

TEST(WSWriter, AResetDuringAWriteDisconnectsAndRaises) {
    TWSMemoryLink L;
    L.Handler->FailWrites(10054);
    // A try block instead of EXPECT_THROW, because the message is looked at as well.
    try {
        L.C.WriteData("Hello");
        // Without this line a write that does not throw would pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const TqzvWSException& E) {
        EXPECT_EQ(E.Message().rfind("Error writing message ", 0), 0u) << E.Message();
        EXPECT_EQ(E.Message().back(), '.');
    }
    EXPECT_TRUE(L.C.Disconnected());
    // Another failure only raises.
    TWSMemoryLink L2;
    L2.Handler->FailWrites(10060);
    EXPECT_THROW(L2.C.WriteData("Hello"), TqzvWSException);
    EXPECT_FALSE(L2.C.Disconnected());
    // Writes work again from here. The output then holds the frame for "again" and nothing of the
    // failed "Hello", so the connection is still usable after such an error.
    L2.Handler->FailWrites(0);
    L2.C.WriteData("again");
    EXPECT_EQ(BytesToLowerHex(L2.TakeWritten()), "8105616761696e");
}

}  // namespace
}  // namespace qzv
