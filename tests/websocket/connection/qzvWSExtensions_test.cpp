// The compression extensions: negotiation of offers and answers, the RFC
// 7692 examples, python3-autobahn's codec as the peer in both directions,
// and the bound on what one message may inflate to.
#include "websocket/connection/qzvWSExtensions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "support/DeflateOracle.h"
#include "platform/rtl/SysUtils.h"
#include "support/CaseText.h"
#include "support/HexBytes.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;

TBytes Bytes(const String& AText) { return TBytes(AText.begin(), AText.end()); }

// Takes the whole memory from the start and ignores the position, so it does not matter where the
// codec left the stream.
TBytes Contents(TMemoryStream& AStream) {
    const auto* P = static_cast<const uint8_t*>(AStream.Memory());
    return TBytes(P, P + AStream.Size());
}

// The bytes as the other side would put them on the wire (deflated when
// WriteStream compressed them).
TBytes Send(TqzvWSExtensions& AExtensions, const TBytes& AMessage, bool* ACompressed = nullptr) {
    TBytesStream S(AMessage);
    // WriteStream replaces the stream's contents in place. Its result says whether they are now
    // compressed, which a sender would show through RSV1.
    const bool LCompressed = AExtensions.WriteStream(S);
    if (ACompressed) *ACompressed = LCompressed;
    return Contents(S);
}

// Stands in for reading one frame. DecodeHeader must come first, because RSV1 in the header byte
// (0xC1 with it, 0x81 without) decides whether ReadStream inflates. A limit of 0 means no limit.
TBytes Receive(TqzvWSExtensions& AExtensions, const TBytes& AWire, bool ACompressed = true, int64_t ALimit = 0) {
    AExtensions.DecodeHeader(ACompressed ? 0xC1 : 0x81);
    TBytesStream S(AWire);
    AExtensions.ReadStream(S, ALimit);
    return Contents(S);
}

// Extensions of one side with permessage-deflate agreed on the plain offer.
void Agree(TqzvWSExtensions& E, TwsApplicationMode AMode, const String& AValue = "permessage-deflate") {
    E.SetMode(AMode);
    E.PerMessage_Deflate().SetEnabled(true);
    E.DecodeExtensions(AValue);
    // A fatal assertion leaves just this helper. The calling test is marked as failed but carries
    // on with its next statement.
    ASSERT_TRUE(E.PerMessage_Deflate().Active());
}

//--- RFC 7692 7.2.3 ------------------------------------------------------------

TEST(WSExtensionsCodec, CompressesHelloAsTheRfcShowsWithAndWithoutContext) {
    TqzvWSExtensions LServer;
    Agree(LServer, appServer);
    // These are the bytes without the 00 00 ff ff of the sync flush, which the sender strips and
    // the receiver puts back.
    EXPECT_EQ(BytesToLowerHex(Send(LServer, Bytes("Hello"))), "f248cdc9c90700");
    EXPECT_EQ(BytesToLowerHex(Send(LServer, Bytes("Hello"))), "f200110000") << "the second refers to the first";

    TqzvWSExtensions LNoContext;
    // The parameter comes with the offer here. After it the server must start each message with an
    // empty window, so the second result is the same as the first.
    Agree(LNoContext, appServer, "permessage-deflate; server_no_context_takeover");
    EXPECT_EQ(BytesToLowerHex(Send(LNoContext, Bytes("Hello"))), "f248cdc9c90700");
    EXPECT_EQ(BytesToLowerHex(Send(LNoContext, Bytes("Hello"))), "f248cdc9c90700");

    // A client that takes no context over sends the same bytes each time.
    TqzvWSExtensions LClient;
    // Set before Agree, because the plain value that is decoded there does not mention it.
    LClient.PerMessage_Deflate().SetClientNoContextTakeOver(true);
    Agree(LClient, appClient);
    // A repetitive message: had the window been kept, the second result would refer back to the
    // first and come out different.
    const TBytes LMessage = Bytes(String(300, 'a') + "the same message twice");
    EXPECT_EQ(Send(LClient, LMessage), Send(LClient, LMessage));
}

TEST(WSExtensionsCodec, InflatesEachFormTheRfcShows) {
    struct TForm {
        const char* Name;
        // Messages in the order they arrive at one client, so a later one can refer back to an
        // earlier one.
        std::vector<const char*> Wire;
    };
    const TForm Forms[] = {
        {"fixed Huffman, then a back reference into the first message", {"f248cdc9c90700", "f200110000"}},
        {"a stored block", {"0005 00faff 48656c6c6f 00"}},
        {"a block with BFINAL set", {"f348cdc9c9070000"}},
        {"two blocks in one message", {"f24805000000ffff cac9c90700"}},
    };
    for (const TForm& F : Forms) {
        // A new client for each form, so that no history from the form before is left in its
        // window.
        TqzvWSExtensions LClient;
        Agree(LClient, appClient);
        for (const char* W : F.Wire) EXPECT_EQ(Receive(LClient, HexToBytes(W)), Bytes("Hello")) << F.Name;
    }
}

TEST(WSExtensionsCodec, RoundTripsThroughThePeersExtensionMessageAfterMessage) {
    for (bool LNoContext : {false, true}) {
        TqzvWSExtensions LServer, LClient;
        // The client is not told about this setting and keeps its own window. That does no harm,
        // since a message made without context holds no references to earlier ones.
        LServer.PerMessage_Deflate().SetServerNoContextTakeOver(LNoContext);
        Agree(LServer, appServer);
        Agree(LClient, appClient);
        // The three messages share most of their words, so with context takeover the later ones
        // can refer back. The client then decodes them correctly only if it has kept the earlier
        // ones.
        for (const String& M : {String("first message"), String("second message"), String("first message again")})
            EXPECT_EQ(Receive(LClient, Send(LServer, Bytes(M))), Bytes(M));
    }
}

TEST(WSExtensionsCodec, EmptyMessagesAndWindowEightGoAsTheyAre) {
    TqzvWSExtensions LServer;
    // The extension still becomes active with this window, as Agree asserts. Just the compression
    // of outgoing messages is left out.
    LServer.PerMessage_Deflate().SetServerMaxWindowBits(8);
    Agree(LServer, appServer);
    // Starts as true, so that the false checked below can come only from the Send call.
    bool LCompressed = true;
    EXPECT_EQ(Send(LServer, Bytes("Hello"), &LCompressed), Bytes("Hello"));
    EXPECT_FALSE(LCompressed) << "zlib has no raw deflate with window 8: RSV1 stays clear";

    TqzvWSExtensions LOther;
    Agree(LOther, appServer);
    // An empty message stays empty and uncompressed, and the receiving side accepts an empty
    // payload even under a header with RSV1 set.
    EXPECT_EQ(Send(LOther, TBytes(), &LCompressed), TBytes());
    EXPECT_FALSE(LCompressed);
    EXPECT_EQ(Receive(LOther, TBytes()), TBytes());
    // A message that arrives without RSV1 is left alone.
    EXPECT_EQ(Receive(LOther, Bytes("plain"), false), Bytes("plain"));

    TqzvWSExtensions LDeflateFrame;
    LDeflateFrame.SetMode(appServer);
    LDeflateFrame.DeflateFrame().SetEnabled(true);
    // The same window limit for the older extension, reached through its own setting.
    LDeflateFrame.DeflateFrame().SetWindowBits(8);
    LDeflateFrame.DecodeExtensions("x-webkit-deflate-frame");
    EXPECT_EQ(Send(LDeflateFrame, Bytes("Hello"), &LCompressed), Bytes("Hello"));
    EXPECT_FALSE(LCompressed);
}

TEST(WSExtensionsCodec, DeflateFrameKeepsItsContextBothWays) {
    TqzvWSExtensions LServer, LClient;
    for (auto* E : {&LServer, &LClient}) {
        // One loop sets up both sides, and the address tells which of them is the server.
        E->SetMode(E == &LServer ? appServer : appClient);
        E->DeflateFrame().SetEnabled(true);
        E->DecodeExtensions("x-webkit-deflate-frame");
        ASSERT_TRUE(E->Compression());
    }
    // The same text twice: the first fills the window and the second can be coded mostly as a
    // reference to it.
    const TBytes LFirst = Send(LServer, Bytes("a message, a message"));
    const TBytes LSecond = Send(LServer, Bytes("a message, a message"));
    EXPECT_LT(LSecond.size(), LFirst.size()) << "the second refers to the first";
    // The order matters. The second message refers to text from the first, so the client must have
    // inflated the first before it.
    EXPECT_EQ(Receive(LClient, LFirst), Bytes("a message, a message"));
    EXPECT_EQ(Receive(LClient, LSecond), Bytes("a message, a message"));
}

TEST(WSExtensionsCodec, BrokenOrCutDataRaises) {
    // The first input starts with a reserved block type. The second is the start of the compressed
    // "Hello", cut off before its block ends.
    for (const char* LWire : {"ffffffff", "f248cdc9"}) {
        // A new client for each input, so that an inflater stopped by the first error has no part
        // in the second result.
        TqzvWSExtensions LClient;
        Agree(LClient, appClient);
        EXPECT_THROW(Receive(LClient, HexToBytes(LWire)), EDecompressionError) << LWire;
    }
}

//--- Decompression bound -------------------------------------------------------

// A memory stream that records the most bytes and the most memory it ever
// held.
class TPeakStream : public TMemoryStream {
public:
    // Highest capacity asked for, in bytes. It may be above the size, because a memory stream
    // grows ahead of need.
    int64_t Peak = 0;
    // Highest size after a write, that is, the data really held.
    int64_t Largest = 0;

    using TMemoryStream::Write;
    int64_t Write(const void* ABuffer, int64_t ACount) override {
        const int64_t L = TMemoryStream::Write(ABuffer, ACount);
        Largest = std::max(Largest, Size());
        return L;
    }

protected:
    void* Realloc(int64_t& ANewCapacity) override {
        void* L = TMemoryStream::Realloc(ANewCapacity);
        // Read after the base call: the capacity is passed by reference and the base may raise it
        // above what was asked for.
        Peak = std::max(Peak, ANewCapacity);
        return L;
    }
};

// ASize zero bytes as raw deflate at zlib's best ratio.
TBytes Bomb(size_t ASize) {
    const TBytes LZeros(ASize, 0);
    // Zeroed, so that zlib finds null allocator fields and uses its own allocation functions.
    z_stream Z{};
    // The negative window bits ask for raw deflate with a 32 KiB window and no zlib header or
    // checksum, which is the form the extension carries.
    deflateInit2(&Z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // Enough room for the whole output plus the flush marker, so that one deflate call does it all
    // and no loop is needed.
    TBytes LOut(deflateBound(&Z, static_cast<uLong>(ASize)) + 16);
    Z.next_in = const_cast<Bytef*>(LZeros.data());
    Z.avail_in = static_cast<uInt>(ASize);
    Z.next_out = LOut.data();
    Z.avail_out = static_cast<uInt>(LOut.size());
    // A sync flush ends on a byte boundary with an empty stored block, whose last four bytes are
    // cut off below as permessage-deflate requires.
    deflate(&Z, Z_SYNC_FLUSH);
    // Without the flush's 00 00 FF FF.
    const size_t LProduced = LOut.size() - Z.avail_out;
    LOut.erase(LOut.begin() + static_cast<ptrdiff_t>(LProduced - 4), LOut.end());
    deflateEnd(&Z);
    return LOut;
}

TEST(WSExtensionsCodec, AMessageThatInflatesPastTheLimitFailsWithoutGrowingPastIt) {
    const TBytes LBomb = Bomb(1000000);
    // Deflate reaches at most about 1032 to 1, so a million zeros need at least some 970 bytes.
    // The check makes sure that the input really is small next to its output.
    ASSERT_LE(LBomb.size(), 1024u) << "a 1 KiB message";
    constexpr int64_t KLimit = 65536;

    TqzvWSExtensions LServer;
    Agree(LServer, appServer);
    // FIN, RSV1 and the binary opcode: a compressed binary message.
    LServer.DecodeHeader(0xC2);
    TPeakStream LMessage;
    // The stream holds the wire bytes first and is then inflated in place. This write also counts
    // towards Largest, but at 1 KiB or less it is far below the limit.
    LMessage.WriteBuffer(LBomb.data(), static_cast<int64_t>(LBomb.size()));
    try {
        LServer.ReadStream(LMessage, KLimit);
        ADD_FAILURE() << "inflated past the limit";
    } catch (const EInflateLimitError& E) {
        EXPECT_EQ(E.Message(), "Inflated message larger than 65536 bytes");
        // The limit error is also a decompression error, so code that catches the general type
        // handles it too.
        EXPECT_TRUE(dynamic_cast<const EDecompressionError*>(&E));
    }
    // It never holds more than the limit; its memory is what a memory
    // stream takes for that (growth by half again, in 8 KiB steps).
    EXPECT_LE(LMessage.Largest, KLimit);
    // With a limit of 65536 this allows 98304 + 8192 = 106496 bytes, far less than the 1000000 the
    // message would inflate to.
    EXPECT_LE(LMessage.Peak, KLimit * 3 / 2 + 8192);
    // The part inflated before the error is thrown away: the caller is left with an empty stream,
    // not with a cut message.
    EXPECT_EQ(LMessage.Size(), 0);

    // At the limit exactly it passes; without a limit all of it.
    TqzvWSExtensions LExact;
    Agree(LExact, appServer);
    // The limit is inclusive: exactly 65536 bytes pass.
    EXPECT_EQ(Receive(LExact, Bomb(KLimit), true, KLimit).size(), static_cast<size_t>(KLimit));
    TqzvWSExtensions LFree;
    Agree(LFree, appServer);
    // The same input that failed above inflates in full once the limit is 0.
    EXPECT_EQ(Receive(LFree, LBomb, true, 0).size(), 1000000u);
}

//--- Negotiation -----------------------------------------------------------------

String Settings(TqzvWSExtensions& E) {
    // Puts the result of a negotiation in one line that the table can compare, such as "pmd on
    // cw15 sw10 cnct snct; df off; negotiated". The last word is added only when an extension was
    // agreed.
    auto& P = E.PerMessage_Deflate();
    String L = "pmd " + String(P.Active() ? "on" : "off") + " cw" + IntToStr(P.ClientMaxWindowBits()) + " sw" +
               IntToStr(P.ServerMaxWindowBits()) + (P.ClientNoContextTakeOver() ? " cnct" : "") +
               (P.ServerNoContextTakeOver() ? " snct" : "") + "; df " + (E.DeflateFrame().Active() ? "on" : "off");
    if (E.ExtensionNegotiated()) L += "; negotiated";
    return L;
}

struct TNegotiation {
    const char* Name;
    TwsApplicationMode Mode;
    // Which of the two extensions this side has enabled before it sees any value.
    bool PerMessage, DeflateFrame;
    // Settings of this side before the handshake.
    std::function<void(TqzvWSExtensions&)> Setup;
    // The value received (an offer on a server, an answer on a client);
    // nullptr: none, only this side's header lines.
    const char* Received;
    // The lines WriteHeader adds (joined by " | ") and the resulting
    // settings, or the failure's message.
    const char* Lines;
    // Serves two purposes: the Settings line when decoding succeeds, or the exception's message
    // when it raises.
    const char* Outcome;
};

const auto KNone = [](TqzvWSExtensions&) {};

// For a server, the lines are its answer to the offer. For a client, they are its own offer,
// written after any answer was read, so they show what it took over. A server gives a bare client
// window its value, "=15", while a client leaves out a 15 and writes the number just for smaller
// windows.
const TNegotiation Negotiations[] = {
    {"browser offer", appServer, true, false, KNone, "permessage-deflate; client_max_window_bits",
     "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15", "pmd on cw15 sw15; df off; negotiated"},
    {"autobahn client offer", appServer, true, false, KNone,
     "permessage-deflate; client_no_context_takeover; client_max_window_bits",
     "Sec-WebSocket-Extensions: permessage-deflate;client_no_context_takeover;client_max_window_bits=15",
     "pmd on cw15 sw15 cnct; df off; negotiated"},
    {"autobahn client asking for the server's window", appServer, true, false, KNone,
     "permessage-deflate; client_no_context_takeover; client_max_window_bits; server_no_context_takeover; "
     "server_max_window_bits=10",
     "Sec-WebSocket-Extensions: permessage-deflate;client_no_context_takeover;client_max_window_bits=15;"
     "server_no_context_takeover;server_max_window_bits=10",
     "pmd on cw15 sw10 cnct snct; df off; negotiated"},
    {"the older server spelling is read and answered as sent", appServer, true, false, KNone,
     "permessage-deflate; serv_max_window_bits=11",
     "Sec-WebSocket-Extensions: permessage-deflate;serv_max_window_bits=11",
     "pmd on cw15 sw11; df off; negotiated"},
    {"a bare server window takes this side's value", appServer, true, false,
     [](TqzvWSExtensions& E) { E.PerMessage_Deflate().SetServerMaxWindowBits(12); },
     "permessage-deflate; server_max_window_bits",
     "Sec-WebSocket-Extensions: permessage-deflate;server_max_window_bits=12",
     "pmd on cw15 sw12; df off; negotiated"},
    {"a quoted window value", appServer, true, false, KNone, "permessage-deflate; client_max_window_bits=\"10\"",
     "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=10", "pmd on cw10 sw15; df off; negotiated"},
    {"unknown parameters are left out of the answer", appServer, true, false, KNone,
     "permessage-deflate; x_flag; client_max_window_bits=9",
     "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=9",
     "pmd on cw9 sw15; df off; negotiated"},
    {"a window out of range", appServer, true, false, KNone, "permessage-deflate; client_max_window_bits=16", "",
     "Invalid Value for WindowBits 16"},
    {"a window below range", appServer, true, false, KNone, "permessage-deflate; server_max_window_bits=7", "",
     "Invalid Value for WindowBits 7"},
    {"a window that is no number", appServer, true, false, KNone, "permessage-deflate; client_max_window_bits=ten", "",
     "'ten' is not a valid integer value"},
    {"deflate-frame only offered to a server with both", appServer, true, true, KNone, "x-webkit-deflate-frame",
     "Sec-WebSocket-Extensions: x-webkit-deflate-frame", "pmd off cw15 sw15; df on; negotiated"},
    {"both offered, permessage-deflate first", appServer, true, true, KNone,
     "permessage-deflate; client_max_window_bits, x-webkit-deflate-frame",
     "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15", "pmd on cw15 sw15; df off; negotiated"},
    {"both offered, deflate-frame first: only one may use RSV1", appServer, true, true, KNone,
     "x-webkit-deflate-frame, permessage-deflate", "Sec-WebSocket-Extensions: permessage-deflate",
     "pmd on cw15 sw15; df off; negotiated"},
    {"deflate-frame stays agreed past a later element", appServer, false, true, KNone, "x-webkit-deflate-frame, foo",
     "Sec-WebSocket-Extensions: x-webkit-deflate-frame", "pmd off cw15 sw15; df on; negotiated"},
    {"an offer naming neither", appServer, true, true, KNone, "foo; bar=1, baz", "", "pmd off cw15 sw15; df off"},
    {"a server that accepts none", appServer, false, false, KNone, "permessage-deflate, x-webkit-deflate-frame", "",
     "pmd off cw15 sw15; df off"},
    {"client offer with defaults", appClient, true, true, KNone, nullptr,
     "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits | Sec-WebSocket-Extensions: "
     "x-webkit-deflate-frame",
     "pmd off cw15 sw15; df off"},
    {"client offer with every setting, the server window under its standard name", appClient, true, false,
     [](TqzvWSExtensions& E) {
         // Gives all four parameters values other than the defaults, so that each of them has to
         // appear in the offer.
         auto& P = E.PerMessage_Deflate();
         P.SetClientMaxWindowBits(10);
         P.SetServerMaxWindowBits(12);
         P.SetClientNoContextTakeOver(true);
         P.SetServerNoContextTakeOver(true);
     },
     nullptr,
     "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=10;client_no_context_takeover;"
     "server_max_window_bits=12;server_no_context_takeover",
     "pmd off cw10 sw12 cnct snct; df off"},
    {"client reads a standard answer", appClient, true, false, KNone,
     "permessage-deflate; server_max_window_bits=10; client_max_window_bits=12",
     "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=12;server_max_window_bits=10",
     "pmd on cw12 sw10; df off; negotiated"},
    {"client reads the answer of an older server", appClient, true, false, KNone,
     "permessage-deflate;serv_max_window_bits=11",
     "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits;server_max_window_bits=11",
     "pmd on cw15 sw11; df off; negotiated"},
    {"client reads autobahn's answers", appClient, true, false, KNone, "permessage-deflate; client_max_window_bits=10",
     "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=10", "pmd on cw10 sw15; df off; negotiated"},
    {"client reads a deflate-frame answer", appClient, true, true, KNone, "x-webkit-deflate-frame",
     "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits | Sec-WebSocket-Extensions: "
     "x-webkit-deflate-frame",
     "pmd off cw15 sw15; df on; negotiated"},
};

class Negotiation : public ::testing::TestWithParam<TNegotiation> {};

TEST_P(Negotiation, AnswersAndSettles) {
    const TNegotiation& C = GetParam();
    TqzvWSExtensions E;
    E.SetMode(C.Mode);
    E.PerMessage_Deflate().SetEnabled(C.PerMessage);
    E.DeflateFrame().SetEnabled(C.DeflateFrame);
    // Runs after the extensions are enabled and before anything is decoded, so that the
    // negotiation starts from these settings.
    C.Setup(E);
    try {
        // Rows without a received value skip the decoding and test just the header this side
        // writes by itself.
        if (C.Received) E.DecodeExtensions(C.Received);
    } catch (const Exception& X) {
        // A failing row ends here and its lines are not compared. If a row raises unexpectedly,
        // its message does not match the settings line and the test fails as well.
        EXPECT_EQ(X.Message(), C.Outcome);
        return;
    }
    TStringList LLines;
    E.WriteHeader(LLines);
    String LJoined;
    for (int32_t I = 0; I < LLines.Count(); ++I) LJoined += (I ? " | " : "") + LLines.Strings(I);
    EXPECT_EQ(LJoined, C.Lines);
    EXPECT_EQ(Settings(E), C.Outcome);
}

INSTANTIATE_TEST_SUITE_P(Offers, Negotiation, ::testing::ValuesIn(Negotiations),
                         [](const ::testing::TestParamInfo<TNegotiation>& AInfo) {
                             // GoogleTest takes only letters, digits and underscores in a case
                             // name, so the row's sentence has to be converted first.
                             return test::CaseName(AInfo.param.Name);
                         });

TEST(WSExtensionsCopy, AssignCopiesSettingsButNotTheNegotiation) {
    TqzvWSExtensions LComponent;
    LComponent.PerMessage_Deflate().SetEnabled(true);
    LComponent.PerMessage_Deflate().SetClientMaxWindowBits(11);
    LComponent.PerMessage_Deflate().SetMemLevel(4);
    LComponent.DeflateFrame().SetWindowBits(10);
    // Comes after the settings, so the source holds both kinds of state: settings that must be
    // copied and an agreement that must not.
    Agree(LComponent, appServer);

    TqzvWSExtensions LConnection;
    LConnection.Assign(LComponent);
    EXPECT_EQ(LConnection.Mode(), appServer);
    // The mode has to reach the nested extension object as well as the outer one.
    EXPECT_EQ(LConnection.PerMessage_Deflate().Mode(), appServer);
    EXPECT_EQ(LConnection.PerMessage_Deflate().ClientMaxWindowBits(), 11);
    EXPECT_EQ(LConnection.PerMessage_Deflate().MemLevel(), 4);
    EXPECT_EQ(LConnection.DeflateFrame().WindowBits(), 10);
    EXPECT_TRUE(LConnection.PerMessage_Deflate().Enabled());
    // Enabled is a setting and is copied, but Active comes from a handshake. A connection has to
    // go through its own before it compresses.
    EXPECT_FALSE(LConnection.PerMessage_Deflate().Active());
    EXPECT_FALSE(LConnection.ExtensionNegotiated());
    EXPECT_EQ(LConnection.List().Count(), 0);
    // The copy leaves the source's own agreement as it was.
    EXPECT_EQ(LComponent.List().CommaText(), "permessage-deflate");

    // A setter's range check keeps the old value.
    EXPECT_THROW(LConnection.DeflateFrame().SetWindowBits(16), TqzvWSException);
    // Still the value that came with Assign, since 16 was refused before it could be stored.
    EXPECT_EQ(LConnection.DeflateFrame().WindowBits(), 10);
    TStringList LOther;
    // An object of an unrelated type cannot be assigned and raises instead of being ignored.
    EXPECT_THROW(LConnection.Assign(LOther), EConvertError);
}

//--- python3-autobahn as the peer ------------------------------------------------

// Text-like data that compresses well, with random stretches that do not.
TBytes Message(size_t ASize, uint32_t ASeed) {
    static const char* const KWords[] = {"socket ", "frame ", "deflate ", "window ", "message ", "context ", "\n"};
    TBytes L;
    L.reserve(ASize);
    // A small generator with wrapping 32-bit arithmetic. The same size and seed give the same
    // bytes in every run, so a failing job can be repeated.
    uint32_t LState = ASeed * 2654435761u + 1;
    while (L.size() < ASize) {
        LState = LState * 1103515245u + 12345u;
        // The top four bits are zero in about one step out of sixteen. That step adds up to 40
        // random bytes, and the others add one word from the list.
        if ((LState >> 28) == 0) {
            for (int I = 0; I < 40 && L.size() < ASize; ++I) {
                LState = LState * 1103515245u + 12345u;
                // Takes bits 16 to 23, because the lowest bits of such a generator repeat after
                // very few steps.
                L.push_back(static_cast<uint8_t>(LState >> 16));
            }
        } else {
            // Stops in the middle of a word once the size is reached, so the result has exactly
            // ASize bytes.
            for (const char* P = KWords[(LState >> 16) % 7]; *P && L.size() < ASize; ++P) L.push_back(*P);
        }
    }
    return L;
}

// Messages from 0 bytes to 200 KiB, and repeats of a large one that reach
// back into a history already past 64 KiB.
std::vector<TBytes> Conversation(uint32_t ASeed, bool ALarge) {
    std::vector<TBytes> L;
    // The number of messages so far is added to the seed, so the two messages of 3000 bytes have
    // different contents.
    for (size_t LSize : {size_t{0}, size_t{1}, size_t{120}, size_t{3000}, size_t{3000}})
        L.push_back(Message(LSize, ASeed + static_cast<uint32_t>(L.size())));
    if (ALarge) {
        const TBytes LBig = Message(70000, ASeed + 100);
        L.push_back(LBig);
        L.push_back(Message(40000, ASeed + 101));
        // The same bytes as two messages earlier. The copies start 70000 + 40000 = 110000 bytes
        // apart, more than the 32768 bytes that the largest deflate window holds.
        L.push_back(LBig);
        L.push_back(Message(200 * 1024, ASeed + 102));
        L.push_back(Message(500, ASeed + 103));
    }
    return L;
}

struct TSides {
    // Window sizes as bits: 9 stands for 512 bytes and 15 for 32768.
    int ServerWindow, ClientWindow;
    bool ServerNoContext, ClientNoContext;
    bool Large;
};

// Every window from 9 to 15 on each side (paired so that each meets
// others), each pair with every takeover combination; large messages in a
// share of them.
std::vector<TSides> AllSides() {
    std::vector<TSides> L;
    for (int W = 9; W <= 15; ++W) {
        // The two bits of F are the two takeover flags, which makes 7 windows times 4 = 28 sets.
        // The client window is 24 - W, so 9 meets 15, 12 meets 12 and 15 meets 9. Twelve of the
        // sets carry the large messages, among them all four with a server window of 15.
        for (int F = 0; F < 4; ++F)
            L.push_back({W, 24 - W, (F & 1) != 0, (F & 2) != 0, (W + F) % 3 == 0 || W == 15});
    }
    return L;
}

// Our side's extensions, agreed on what the peer's settings say.
void AgreeAs(TqzvWSExtensions& E, TwsApplicationMode AMode, const TSides& S) {
    E.SetMode(AMode);
    auto& P = E.PerMessage_Deflate();
    P.SetEnabled(true);
    // Set before the decoding. The plain value below names no parameters, so these settings stay
    // as they are and match what the peer is given.
    P.SetServerMaxWindowBits(S.ServerWindow);
    P.SetClientMaxWindowBits(S.ClientWindow);
    P.SetServerNoContextTakeOver(S.ServerNoContext);
    P.SetClientNoContextTakeOver(S.ClientNoContext);
    E.DecodeExtensions("permessage-deflate");
    ASSERT_TRUE(P.Active());
}

test::TDeflatePeer PeerOf(TwsApplicationMode AOurMode, const TSides& S) {
    // The peer takes the opposite role, but the other values pass unchanged, because they are
    // named after server and client and not after "ours" and "theirs".
    return {AOurMode == appClient, S.ServerNoContext, S.ClientNoContext, S.ServerWindow, S.ClientWindow};
}

TEST(WSExtensionsPeer, AutobahnInflatesWhatWeDeflate) {
    // The jobs are collected first and handed to the peer codec in one call, instead of one call
    // for each of the 56 conversations.
    std::vector<test::TDeflateJob> LJobs;
    std::vector<std::vector<TBytes>> LPlain;
    uint32_t LSeed = 1;
    for (const TSides& S : AllSides()) {
        for (TwsApplicationMode LMode : {appServer, appClient}) {
            // One object for a whole conversation, since later messages may refer back to earlier
            // ones.
            TqzvWSExtensions LOurs;
            AgreeAs(LOurs, LMode, S);
            test::TDeflateJob J{test::TDeflateOp::Inflate, PeerOf(LMode, S), {}};
            LPlain.emplace_back();
            for (const TBytes& M : Conversation(LSeed++, S.Large)) {
                bool LCompressed = false;
                const TBytes LWire = Send(LOurs, M, &LCompressed);
                // An empty message goes uncompressed and the peer never
                // inflates it.
                if (!LCompressed) {
                    // Windows start at 9 here, so an empty message is the one reason to send
                    // uncompressed. Any other message that skips compression fails the test.
                    EXPECT_TRUE(M.empty());
                    continue;
                }
                // Wire and plain form are added together, after the skip above, so that the two
                // lists keep the same positions.
                J.Messages.push_back(LWire);
                LPlain.back().push_back(M);
            }
            LJobs.push_back(std::move(J));
        }
    }
    std::vector<std::string> LErrors;
    const auto LResults = test::RunDeflateOracle(LJobs, &LErrors);
    // Fatal, because the loop below indexes the results by job number.
    ASSERT_EQ(LResults.size(), LJobs.size());
    for (size_t I = 0; I < LJobs.size(); ++I) {
        const auto& P = LJobs[I].Peer;
        const String LWhat = Format("peer %s sw%d cw%d snct%d cnct%d",
                                    {P.IsServer ? "server" : "client", P.ServerMaxWindowBits, P.ClientMaxWindowBits,
                                     P.ServerNoContextTakeover ? 1 : 0, P.ClientNoContextTakeover ? 1 : 0});
        EXPECT_EQ(LErrors[I], "") << LWhat;
        // Compared inside EXPECT_TRUE, so that a mismatch prints the peer's settings and not
        // messages of up to 200 KiB.
        EXPECT_TRUE(LResults[I] == LPlain[I]) << LWhat;
    }
}

TEST(WSExtensionsPeer, WeInflateWhatAutobahnDeflates) {
    std::vector<test::TDeflateJob> LJobs;
    std::vector<TwsApplicationMode> LModes;
    std::vector<TSides> LSides;
    // Starts well away from the seeds of the other direction, so the two tests work on different
    // conversations.
    uint32_t LSeed = 500;
    for (const TSides& S : AllSides()) {
        for (TwsApplicationMode LMode : {appServer, appClient}) {
            LJobs.push_back({test::TDeflateOp::Deflate, PeerOf(LMode, S), Conversation(LSeed++, S.Large)});
            LModes.push_back(LMode);
            LSides.push_back(S);
        }
    }
    // A server whose own client window and takeover flag were never agreed:
    // the client compresses with window 15 and keeps its context.
    const TSides LUnagreed{15, 15, false, false, true};
    LJobs.push_back({test::TDeflateOp::Deflate, PeerOf(appServer, LUnagreed), Conversation(900, true)});
    LModes.push_back(appServer);
    // Our side is set to a client window of 9 and no takeover, while the peer uses 15 and keeps
    // its context. An inflater limited to 512 bytes, or reset after each message, could not follow
    // the references in this job.
    LSides.push_back({15, 9, false, true, true});

    const auto LResults = test::RunDeflateOracle(LJobs);
    ASSERT_EQ(LResults.size(), LJobs.size());
    for (size_t I = 0; I < LJobs.size(); ++I) {
        // One object for each job, fed in message order, so that its window always matches the
        // peer's.
        TqzvWSExtensions LOurs;
        AgreeAs(LOurs, LModes[I], LSides[I]);
        // Every message must come back, the empty one included, before they are compared by
        // position.
        ASSERT_EQ(LResults[I].size(), LJobs[I].Messages.size());
        for (size_t K = 0; K < LResults[I].size(); ++K) {
            EXPECT_TRUE(Receive(LOurs, LResults[I][K]) == LJobs[I].Messages[K])
                << "job " << I << " message " << K << " of " << LJobs[I].Messages[K].size() << " bytes";
        }
    }
}

}  // namespace
}  // namespace qzv
