// HPACK: the examples of RFC 7541 Appendix C as table data (octets,
// fields, dynamic table after each block), each block decoded whole, cut at
// every offset and octet by octet; integers and Huffman strings at their
// edges; indexes, size updates, eviction and the decoder's limits.
#include "websocket/http2/qzvHTTP2_HPACK.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/HexBytes.h"
#include "websocket/http2/qzvHTTP2_Helpers.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;

// "name: value" (the name may start with a colon).
TqzvHTTP2_TableEntry Field(const std::string& aLine) {
    // The search starts at 1 so the colon that opens a pseudo-header name can't end the name.
    // ":method: GET" splits at 7 into ":method" and "GET". Each line must contain ": "; the first
    // one found separates the parts, so a value may hold more of them.
    const size_t P = aLine.find(": ", 1);
    return TqzvHTTP2_TableEntry(aLine.substr(0, P), aLine.substr(P + 2));
}

std::vector<TqzvHTTP2_TableEntry> Fields(const std::vector<std::string>& aLines) {
    std::vector<TqzvHTTP2_TableEntry> L;
    for (const std::string& S : aLines) L.push_back(Field(S));
    return L;
}

// Decoded lines ("name=value") as "name: value".
std::vector<std::string> Shown(const TStrings& aHeaders) {
    std::vector<std::string> L;
    for (int32_t I = 0; I < aHeaders.Count(); ++I) {
        const String S = aHeaders.Strings(I);
        // The split is at the first '=', so a value may contain more of them, as set-cookie's
        // "foo=..." does, but a name with '=' in it would be cut short. The round trip over all
        // octets therefore compares the raw lines instead of using this helper.
        const size_t P = S.find('=', S[0] == ':' ? 1 : 0);
        L.push_back(S.substr(0, P) + ": " + S.substr(P + 1));
    }
    return L;
}

// The dynamic table, newest first, as "name: value".
std::vector<std::string> Table(TqzvHTTP2_HPACK& aCoder) {
    std::vector<std::string> L;
    // Position 0 is the newest entry, which HPACK addresses as index 62, right after the 61 static
    // entries.
    for (int32_t I = 0; I < aCoder.DynamicTableLength(); ++I) {
        const TqzvHTTP2_TableEntry* E = aCoder.HeaderTable().DynamicTable().GetItem(I);
        L.push_back(E->Name + ": " + E->Value);
    }
    return L;
}

std::vector<std::string> DecodeWhole(TqzvHTTP2_HPACK& aCoder, const TIdBytes& aBlock) {
    // The list is new for each call, while the dynamic table lives on in aCoder, so successive
    // calls behave like successive blocks of one connection. A decoding error leaves here as an
    // exception.
    TStringList L;
    aCoder.Decode(aBlock, 0, static_cast<int32_t>(aBlock.size()), L);
    return Shown(L);
}

// Feeds the block to the field-by-field form in pieces ending at aCuts (and
// at the end), collecting every whole field.
std::vector<std::string> DecodeInPieces(TqzvHTTP2_HPACK& aCoder, const TIdBytes& aBlock,
                                        const std::vector<size_t>& aCuts) {
    std::vector<std::string> L;
    size_t LFrom = 0;
    // The cuts must be ascending and lie within the block. Adding the block's size as a last cut
    // makes the final piece run to the end.
    std::vector<size_t> LEnds = aCuts;
    LEnds.push_back(aBlock.size());
    for (size_t LEnd : LEnds) {
        // Each piece is a separate buffer holding only its own octets, so a field that spans a cut
        // decodes correctly only if the coder itself keeps the partial integer or string between
        // calls.
        const TIdBytes LPiece(aBlock.begin() + static_cast<ptrdiff_t>(LFrom), aBlock.begin() + static_cast<ptrdiff_t>(LEnd));
        size_t LPos = 0;
        while (LPos < LPiece.size()) {
            // One call consumes octets up to the end of a field or of the piece and returns how
            // many it took, so a piece with several fields needs several calls.
            const int32_t LUsed = aCoder.Decode(LPiece, static_cast<int32_t>(LPos));
            EXPECT_GT(LUsed, 0);
            // EXPECT_GT records a failure but goes on; without this return, a call that consumes
            // nothing would loop forever.
            if (LUsed <= 0) return L;
            LPos += static_cast<size_t>(LUsed);
            // Not every call ends a field: the piece may run out inside one, or the octets may
            // have been a size update, which yields no field.
            if (aCoder.DecoderDone())
                L.push_back(aCoder.DecoderHeaderField().Name + ": " + aCoder.DecoderHeaderField().Value);
        }
        LFrom = LEnd;
    }
    return L;
}

//--- RFC 7541 Appendix C -------------------------------------------------------------

struct TBlockCase {
    const char* Hex;
    std::vector<std::string> Fields;
    // After the block, newest first.
    std::vector<std::string> Table;
    int32_t TableSize;
};

// The blocks of a sequence depend on each other and must go through one coder in order. The second
// request's octet be, for example, is index 62, the :authority entry that the first request added.
struct TSequence {
    const char* Name;
    int32_t TableMax;
    // Matters for encoding only; when decoding, each string literal carries its own flag saying
    // whether it is Huffman coded.
    TqzvHPackHuffmanStrategy Strategy;
    std::vector<TBlockCase> Blocks;
};

const std::vector<std::string> KRequest1 = {":method: GET", ":scheme: http", ":path: /",
                                            ":authority: www.example.com"};
const std::vector<std::string> KRequest2 = {":method: GET", ":scheme: http", ":path: /",
                                            ":authority: www.example.com", "cache-control: no-cache"};
const std::vector<std::string> KRequest3 = {":method: GET", ":scheme: https", ":path: /index.html",
                                            ":authority: www.example.com", "custom-key: custom-value"};
// The method, scheme and path match static entries in full and are sent as indexes, so only
// :authority enters the dynamic table.
const std::vector<std::string> KRequestTable1 = {":authority: www.example.com"};
const std::vector<std::string> KRequestTable2 = {"cache-control: no-cache", ":authority: www.example.com"};
const std::vector<std::string> KRequestTable3 = {"custom-key: custom-value", "cache-control: no-cache",
                                                 ":authority: www.example.com"};

const std::vector<std::string> KResponse1 = {":status: 302", "cache-control: private",
                                             "date: Mon, 21 Oct 2013 20:13:21 GMT",
                                             "location: https://www.example.com"};
const std::vector<std::string> KResponse2 = {":status: 307", "cache-control: private",
                                             "date: Mon, 21 Oct 2013 20:13:21 GMT",
                                             "location: https://www.example.com"};
const std::vector<std::string> KResponse3 = {
    ":status: 200",
    "cache-control: private",
    "date: Mon, 21 Oct 2013 20:13:22 GMT",
    "location: https://www.example.com",
    "content-encoding: gzip",
    "set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"};
// The four entries take 63 + 65 + 52 + 42 = 222 octets of the 256 allowed, so the next new entry
// has to push one out.
const std::vector<std::string> KResponseTable1 = {"location: https://www.example.com",
                                                  "date: Mon, 21 Oct 2013 20:13:21 GMT",
                                                  "cache-control: private", ":status: 302"};
// Adding ":status: 307" (42 octets) would make 264, so the oldest entry, ":status: 302", goes and
// the size is 222 again.
const std::vector<std::string> KResponseTable2 = {":status: 307", "location: https://www.example.com",
                                                  "date: Mon, 21 Oct 2013 20:13:21 GMT",
                                                  "cache-control: private"};
// Three additions evict four entries. The new date (65) pushes out cache-control, giving 235;
// content-encoding (52) pushes out the old date, giving 222; set-cookie (98) would make 320, and
// dropping location leaves 257, still one too many, so ":status: 307" goes too and 215 remain.
const std::vector<std::string> KResponseTable3 = {
    "set-cookie: foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1", "content-encoding: gzip",
    "date: Mon, 21 Oct 2013 20:13:22 GMT"};

const std::vector<TSequence> KAppendixC = {
    {"C.3 requests without Huffman coding",
     4096,
     h2huNever,
     {{"828684410f7777772e6578616d706c652e636f6d", KRequest1, KRequestTable1, 57},
      {"828684be58086e6f2d6361636865", KRequest2, KRequestTable2, 110},
      {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", KRequest3, KRequestTable3, 164}}},
    {"C.4 requests with Huffman coding",
     4096,
     h2huAlways,
     {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", KRequest1, KRequestTable1, 57},
      {"828684be5886a8eb10649cbf", KRequest2, KRequestTable2, 110},
      {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", KRequest3, KRequestTable3, 164}}},
    {"C.5 responses without Huffman coding",
     256,
     h2huNever,
     {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d546e1768747470"
       "733a2f2f7777772e6578616d706c652e636f6d",
       KResponse1, KResponseTable1, 222},
      {"4803333037c1c0bf", KResponse2, KResponseTable2, 222},
      {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d4153444a4b"
       "48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b2076657273696f6e3d31",
       KResponse3, KResponseTable3, 215}}},
    {"C.6 responses with Huffman coding",
     256,
     h2huAlways,
     {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97c8e9ae82"
       "ae43d3",
       KResponse1, KResponseTable1, 222},
      {"4883640effc1c0bf", KResponse2, KResponseTable2, 222},
      {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdfcd5b3960d5"
       "af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
       KResponse3, KResponseTable3, 215}}},
};

// The caller owns the returned coder; the tests put it in a unique_ptr at once.
TqzvHTTP2_HPACK* NewCoder(const TSequence& aSequence) {
    auto* H = new TqzvHTTP2_HPACK();
    // The size is set on the table itself and not through SetDynamicTableSize, which would have
    // the encoder announce it. The responses use 256 octets, yet their expected blocks begin
    // directly with a field.
    H->HeaderTable().SetMaxDynamicTableSize(aSequence.TableMax);
    H->SetHuffmanStrategy(aSequence.Strategy);
    return H;
}

TEST(HPACKAppendixC, DecodesEachBlockToItsFieldsAndTable) {
    for (const TSequence& S : KAppendixC) {
        SCOPED_TRACE(S.Name);
        // One coder serves all blocks of a sequence, so a wrong table after one block also shows
        // up in the blocks that follow.
        std::unique_ptr<TqzvHTTP2_HPACK> H(NewCoder(S));
        for (const TBlockCase& B : S.Blocks) {
            SCOPED_TRACE(B.Hex);
            EXPECT_EQ(DecodeWhole(*H, HexToBytes(B.Hex)), B.Fields);
            EXPECT_EQ(Table(*H), B.Table);
            EXPECT_EQ(H->DynamicTableUsedSize(), B.TableSize);
        }
    }
}

TEST(HPACKAppendixC, EncodesEachListToTheSameOctets) {
    for (const TSequence& S : KAppendixC) {
        SCOPED_TRACE(S.Name);
        std::unique_ptr<TqzvHTTP2_HPACK> H(NewCoder(S));
        for (const TBlockCase& B : S.Blocks) {
            const std::vector<TqzvHTTP2_TableEntry> F = Fields(B.Fields);
            TIdBytes LBlock;
            // Matching the octets exactly also pins the encoder's choices: which index it prefers,
            // which fields it adds to the table, and whether strings are Huffman coded.
            H->EncodeBlock(F.data(), F.size(), LBlock);
            EXPECT_EQ(BytesToLowerHex(LBlock), B.Hex);
            EXPECT_EQ(Table(*H), B.Table);
            EXPECT_EQ(H->DynamicTableUsedSize(), B.TableSize);
        }
    }
}

TEST(HPACKAppendixC, GivesTheSameResultCutAtEveryOffsetAndOctetByOctet) {
    for (const TSequence& S : KAppendixC) {
        SCOPED_TRACE(S.Name);
        for (size_t LBlock = 0; LBlock < S.Blocks.size(); ++LBlock) {
            const TIdBytes LOctets = HexToBytes(S.Blocks[LBlock].Hex);
            std::vector<std::vector<size_t>> LCutSets;
            // Offsets 0 and size are left out because they would not split the block. The trace
            // below reads LCuts[0], so a block needs at least two octets; the shortest here has
            // eight.
            for (size_t K = 1; K < LOctets.size(); ++K) LCutSets.push_back({K});
            std::vector<size_t> LEvery;
            for (size_t K = 1; K < LOctets.size(); ++K) LEvery.push_back(K);
            LCutSets.push_back(LEvery);
            for (const std::vector<size_t>& LCuts : LCutSets) {
                SCOPED_TRACE("block " + std::to_string(LBlock) + " cut at " + std::to_string(LCuts[0]) +
                             (LCuts.size() > 1 ? " and every octet" : ""));
                std::unique_ptr<TqzvHTTP2_HPACK> H(NewCoder(S));
                // Each set of cuts gets a new coder, and the earlier blocks are replayed whole to
                // bring its table to the state this block expects. Only the block under test is
                // cut.
                for (size_t P = 0; P < LBlock; ++P) DecodeWhole(*H, HexToBytes(S.Blocks[P].Hex));
                EXPECT_EQ(DecodeInPieces(*H, LOctets, LCuts), S.Blocks[LBlock].Fields);
                EXPECT_EQ(Table(*H), S.Blocks[LBlock].Table);
            }
        }
    }
}

TEST(HPACKAppendixC, DecodesTheLiteralForms) {
    struct TRow {
        const char* Hex;
        const char* Field;
        std::vector<std::string> Table;
        bool NeverIndexed;
    };
    // The first octet selects the form: 40 is a literal that is added to the table, 04 a literal
    // that is not added and takes its name from static index 4, 10 a never-indexed literal, and 82
    // a plain reference to static index 2. Only the first leaves a table entry.
    const TRow KRows[] = {
        {"400a637573746f6d2d6b65790d637573746f6d2d686561646572", "custom-key: custom-header",
         {"custom-key: custom-header"}, false},
        {"040c2f73616d706c652f70617468", ":path: /sample/path", {}, false},
        {"100870617373776f726406736563726574", "password: secret", {}, true},
        {"82", ":method: GET", {}, false},
    };
    for (const TRow& R : KRows) {
        SCOPED_TRACE(R.Hex);
        TqzvHTTP2_HPACK H;
        const TIdBytes B = HexToBytes(R.Hex);
        EXPECT_EQ(H.Decode(B, 0), static_cast<int32_t>(B.size()));
        ASSERT_TRUE(H.DecoderDone());
        EXPECT_EQ(H.DecoderHeaderField().Name + ": " + H.DecoderHeaderField().Value, R.Field);
        // The never-indexed form comes out as the Sensitive flag, so whoever passes the field on
        // can keep it out of the tables on the next hop as well.
        EXPECT_EQ(H.DecoderHeaderField().Sensitive, R.NeverIndexed);
        EXPECT_EQ(Table(H), R.Table);
    }
    // The encoder writes the indexed and never-indexed forms the same way.
    TqzvHTTP2_HPACK E;
    E.SetHuffmanStrategy(h2huNever);
    TIdBytes B;
    // The third argument marks the field as sensitive, which makes the encoder choose the
    // never-indexed form. The expected octets are the first, third and fourth rows above joined
    // together.
    const TqzvHTTP2_TableEntry F[] = {Field("custom-key: custom-header"), {"password", "secret", true},
                                      Field(":method: GET")};
    E.EncodeBlock(F, 3, B);
    EXPECT_EQ(BytesToLowerHex(B),
              "400a637573746f6d2d6b65790d637573746f6d2d686561646572100870617373776f72640673656372657482");
}

// Returns either the decoded fields joined with "; " or the text of the exception, so a test can
// check success and failure with the same comparison. Fields decoded before an error are not
// reported. Changes to the coder's table last beyond the call.
std::string BlockError(TqzvHTTP2_HPACK& aCoder, const std::string& aHex) {
    try {
        const TIdBytes B = HexToBytes(aHex);
        TStringList L;
        aCoder.Decode(B, 0, static_cast<int32_t>(B.size()), L);
        std::string LText;
        for (const std::string& S : Shown(L)) LText += (LText.empty() ? "" : "; ") + S;
        return LText;
    } catch (const Exception& E) {
        return E.what();
    }
}

//--- Integers -----------------------------------------------------------------------------

TEST(HPACKIntegers, EncodeAsAppendixC1) {
    TqzvHTTP2_HPACK H;
    EXPECT_EQ(BytesToLowerHex(H.EncodeIntegerBytes(10, 5)), "0a");
    // A 5-bit prefix holds values up to 30 directly; 31 means that more octets follow. 1337 - 31 =
    // 1306 = 10 * 128 + 26, so the low seven bits go first with the continuation bit set, 9a, and
    // then 0a.
    EXPECT_EQ(BytesToLowerHex(H.EncodeIntegerBytes(1337, 5)), "1f9a0a");
    EXPECT_EQ(BytesToLowerHex(H.EncodeIntegerBytes(42, 8)), "2a");
    // The last argument fills the bits above the prefix: e0 combined with 0a gives ea.
    EXPECT_EQ(BytesToLowerHex(H.EncodeIntegerBytes(10, 5, 0xE0)), "ea");
    // A prefix has 1 to 8 bits; widths on either side of that range are refused.
    EXPECT_THROW(H.EncodeIntegerBytes(1, 0), EArgumentOutOfRangeException);
    EXPECT_THROW(H.EncodeIntegerBytes(1, 9), EArgumentOutOfRangeException);
}

TEST(HPACKIntegers, EncodeAroundEveryPrefixLimit) {
    TqzvHTTP2_HPACK H;
    for (int32_t N = 1; N <= 8; ++N) {
        SCOPED_TRACE(N);
        // The largest prefix value is itself the sign that more octets follow, so LMax already
        // needs a second octet. With N = 5, 30 is 1e, 31 is 1f 00, 32 is 1f 01 and 159 is 1f 80
        // 01.
        const uint32_t LMax = (1u << N) - 1;
        EXPECT_EQ(H.EncodeIntegerBytes(LMax - 1, N), TIdBytes{static_cast<uint8_t>(LMax - 1)});
        EXPECT_EQ(H.EncodeIntegerBytes(LMax, N), (TIdBytes{static_cast<uint8_t>(LMax), 0x00}));
        EXPECT_EQ(H.EncodeIntegerBytes(LMax + 1, N), (TIdBytes{static_cast<uint8_t>(LMax), 0x01}));
        EXPECT_EQ(H.EncodeIntegerBytes(LMax + 128, N), (TIdBytes{static_cast<uint8_t>(LMax), 0x80, 0x01}));
    }
    EXPECT_EQ(BytesToLowerHex(H.EncodeIntegerBytes(2147483647, 5)), "1fe0ffffff07");
}

// A size update carries a 5-bit prefix integer and shows its value in the
// table's maximum size.
int32_t SizeUpdateValue(const std::string& aHex) {
    TqzvHTTP2_HPACK H;
    // The default limit would refuse updates above 4096, so it is raised to let the integer's
    // whole range through.
    H.SetDynamicTableSizeLimit(INT32_MAX);
    const TIdBytes B = HexToBytes(aHex);
    EXPECT_EQ(H.Decode(B, 0), static_cast<int32_t>(B.size()));
    // A size update is consumed completely but yields no field, so the decoder does not report one
    // as done.
    EXPECT_FALSE(H.DecoderDone());
    return H.DynamicTableSize();
}

TEST(HPACKIntegers, DecodeAroundThePrefixLimitAndUpTo2To31Minus1) {
    EXPECT_EQ(SizeUpdateValue("3e"), 30);
    EXPECT_EQ(SizeUpdateValue("3f00"), 31);
    EXPECT_EQ(SizeUpdateValue("3f01"), 32);
    EXPECT_EQ(SizeUpdateValue("3f9a0a"), 1337);
    // The first continuation octet adds 0 and the second 127 * 128, since each further octet
    // counts seven bits higher.
    EXPECT_EQ(SizeUpdateValue("3f807f"), 31 + 127 * 128);
    EXPECT_EQ(SizeUpdateValue("3fe0ffffff07"), 2147483647);
    // A zero continuation octet is only padding of the value.
    EXPECT_EQ(SizeUpdateValue("3f8000"), 31);
    TqzvHTTP2_HPACK H;
    H.SetDynamicTableSizeLimit(INT32_MAX);
    // The first value is 2147483648, one above the largest accepted. The second carries 35 bits of
    // ones. The third adds up to only 31 but uses six continuation octets, one more than the
    // largest value needs, so it is refused for its length.
    for (const char* LHex : {"3fe1ffffff07", "3fffffffff7f", "3f808080808000"}) {
        SCOPED_TRACE(LHex);
        const TIdBytes B = HexToBytes(LHex);
        try {
            H.Decode(B, 0);
            ADD_FAILURE() << "decoded";
        } catch (const Exception& E) {
            EXPECT_STREQ(E.what(), RSHPackInvalidInteger);
        }
    }
}

TEST(HPACKIntegers, DecodeIndexesAroundEachPrefixLimit) {
    struct TRow {
        const char* Hex;
        const char* Field;
    };
    // Four bits (without indexing), six (incremental), seven (indexed) over
    // a table of 70 entries: "n69" is the newest (62), "n0" the oldest (131).
    const TRow KRows[] = {
        {"0e0178", ":status: x"},     {"0f000178", "accept-charset: x"}, {"0f010178", "accept-encoding: x"},
        {"7e0178", "n69: x"},         {"7f000178", "n68: x"},            {"7f010178", "n67: x"},
        {"fe", "n5: v"},              {"ff00", "n4: v"},                 {"ff01", "n3: v"},
        {"ff04", "n0: v"},            {"ff05", RSHPackItemNotFound},
    };
    for (const TRow& R : KRows) {
        SCOPED_TRACE(R.Hex);
        TqzvHTTP2_HPACK H;
        // The 70 entries take 10 * 35 + 60 * 36 = 2510 octets, below the default 4096, so nothing
        // is evicted. Entry nK then has index 131 - K: fe is index 126 and gives n5, while ff 05
        // is 127 + 5 = 132, one past the oldest entry.
        for (int32_t I = 0; I < 70; ++I) H.HeaderTable().AddItem("n" + std::to_string(I), "v");
        EXPECT_EQ(BlockError(H, R.Hex), R.Field);
    }
}

TEST(HPACKIntegers, AFieldCutAnywhereInItsIntegersAndStrings) {
    // Multi-octet integers (a size update, a name index, string lengths)
    // and a Huffman string, cut at every offset and octet by octet.
    TqzvHTTP2_HPACK E;
    // The changed size makes the encoder open the block with an update: 4000 - 31 = 3969 = 31 *
    // 128 + 1, hence the 3f 81 1f checked below.
    E.SetDynamicTableSize(4000);
    // Two entries are added so that x-old lands on index 63. That is the first index that does not
    // fit a 6-bit prefix, so the name reference takes two octets and can be cut in the middle.
    E.HeaderTable().AddItem("x-old", "1");
    E.HeaderTable().AddItem("x-older", "2");
    // 'h' has a 6-bit code, so 300 of them shrink to 225 octets and go out Huffman coded. Octet 01
    // has a 23-bit code, so the second value stays raw. Both lengths exceed 126 and need more than
    // one octet.
    const std::vector<TqzvHTTP2_TableEntry> F = {{"x-old", std::string(300, 'h')},
                                                 {"x-raw", std::string(200, '\x01')},
                                                 {"accept-encoding", "gzip, br"}};
    E.SetHuffmanStrategy(h2huIfSmaller);
    TIdBytes B;
    E.EncodeBlock(F.data(), F.size(), B);
    ASSERT_EQ(BytesToLowerHex(B).substr(0, 6), "3f811f");
    std::vector<std::string> LExpected;
    for (const TqzvHTTP2_TableEntry& X : F) LExpected.push_back(X.Name + ": " + X.Value);
    std::vector<size_t> LEvery;
    for (size_t K = 1; K < B.size(); ++K) LEvery.push_back(K);
    // K = 0 cuts nothing off and so tests the uncut block, the values up to size - 1 cut once, and
    // K = size stands for cutting after every octet.
    for (size_t K = 0; K <= B.size(); ++K) {
        SCOPED_TRACE(K);
        TqzvHTTP2_HPACK D;
        // The decoder's table must start with the same entries in the same order as the encoder's,
        // or the name index would point at another entry.
        D.HeaderTable().AddItem("x-old", "1");
        D.HeaderTable().AddItem("x-older", "2");
        EXPECT_EQ(DecodeInPieces(D, B, K == B.size() ? LEvery : std::vector<size_t>{K}), LExpected);
        EXPECT_EQ(Table(D), Table(E));
    }
}

TEST(HPACKIntegers, DecodeStringLengthsAroundTheirPrefixLimit) {
    for (size_t LLength : {size_t(126), size_t(127), size_t(128), size_t(300)}) {
        SCOPED_TRACE(LLength);
        TqzvHTTP2_HPACK H;
        // Without Huffman coding the announced length equals the number of characters, so the loop
        // hits the 7-bit prefix limit exactly: 126 is 7e, 127 is 7f 00, 128 is 7f 01 and 300 is 7f
        // ad 01.
        H.SetHuffmanStrategy(h2huNever);
        const TqzvHTTP2_TableEntry F("x-long", std::string(LLength, 'v'));
        TIdBytes B;
        H.EncodeBlock(&F, 1, B);
        TqzvHTTP2_HPACK D;
        EXPECT_EQ(DecodeWhole(D, B), std::vector<std::string>{"x-long: " + F.Value});
    }
}

TEST(HPACKIntegers, AStringLongerThanTheLimitIsRefusedBeforeItsOctets) {
    TqzvHTTP2_HPACK H;
    H.SetMaxStringLength(10);
    // Literal, new name "a", value of 11 octets announced and never sent.
    EXPECT_EQ(BlockError(H, "0001610b"), RSHPackMaxStringLength);
    // Ten octets are within the limit, so the error changes to an incomplete block. This shows
    // that the call above failed on the announced length and not on the octets that did not come.
    EXPECT_EQ(BlockError(H, "0001610a"), RSHPackIncompleteBlock);
    // The largest length an integer can carry is still only too long.
    TqzvHTTP2_HPACK D;
    // 7f 80 ff ff ff 07 is 127 + 2147483520 = 2147483647. It passes as an integer, so the string
    // limit, here at its default, has to stop it.
    EXPECT_EQ(BlockError(D, "0001617f80ffffff07"), RSHPackMaxStringLength);
}

//--- Huffman ------------------------------------------------------------------------------------

TEST(HPACKHuffman, EverySymbolRoundTrips) {
    for (int32_t C = 0; C < 256; ++C) {
        SCOPED_TRACE(C);
        // Three copies make the code start at different bit positions within an octet, unless its
        // length is a multiple of eight.
        const String LText(3, static_cast<char>(C));
        TIdBytes B;
        HuffmanEncode(LText, B);
        // The computed length must agree with what is really written, since it goes in front of
        // the string and also decides whether Huffman coding is smaller.
        EXPECT_EQ(B.size(), HuffmanEncodedLength(LText));
        String LBack;
        HuffmanDecode(B.data(), B.size(), LBack);
        EXPECT_EQ(LBack, LText);
    }
}

std::string HuffmanError(const std::string& aHex) {
    const TIdBytes B = HexToBytes(aHex);
    String LOut;
    try {
        HuffmanDecode(B.data(), B.size(), LOut);
    } catch (const Exception& E) {
        return E.what();
    }
    // The quotes make an empty result visible and keep decoded text apart from an error message.
    return "decoded \"" + LOut + "\"";
}

TEST(HPACKHuffman, PaddingAndEOS) {
    // "a" is 00011: three 1 bits of padding.
    EXPECT_EQ(HuffmanError("1f"), "decoded \"a\"");
    // "aaaaa": 25 bits and 7 bits of padding.
    EXPECT_EQ(HuffmanError("18c631ff"), "decoded \"aaaaa\"");
    // A whole octet of 1 bits after "a".
    EXPECT_EQ(HuffmanError("1fff"), RSHPackPaddingExceeds);
    // Padding "110".
    EXPECT_EQ(HuffmanError("1e"), RSHPackInvalidPadding);
    // "0", "a", then six bits of a longer code: a code cut short is no padding.
    EXPECT_EQ(HuffmanError("00f0"), RSHPackInvalidPadding);
    // EOS (30 1 bits) is never a symbol.
    EXPECT_EQ(HuffmanError("fffffffc"), RSHPackHuffmanEOS);
    // After the five bits of "a" come 31 one bits, so EOS is complete within the last octet and is
    // reported as such, not as padding that is too long.
    EXPECT_EQ(HuffmanError("1ffffffff0"), RSHPackHuffmanEOS);
    // No octets at all is a valid encoding of the empty string and needs no padding.
    EXPECT_EQ(HuffmanError(""), "decoded \"\"");
}

//--- Indexes and the dynamic table ---------------------------------------------------------------

TEST(HPACKIndexes, ReachTheStaticTableThenTheDynamicTable) {
    // The calls share this coder and their order matters: be (index 62) fails until the literal
    // "a: b" has been added, and then works. It also shows that a refused index does not spoil the
    // blocks after it.
    TqzvHTTP2_HPACK H;
    EXPECT_EQ(BlockError(H, "80"), RSHPackItemNotFound);
    EXPECT_EQ(BlockError(H, "81"), ":authority: ");
    EXPECT_EQ(BlockError(H, "bd"), "www-authenticate: ");
    EXPECT_EQ(BlockError(H, "be"), RSHPackItemNotFound);
    EXPECT_EQ(BlockError(H, "4001610162"), "a: b");
    EXPECT_EQ(BlockError(H, "be"), "a: b");
    EXPECT_EQ(BlockError(H, "bf"), RSHPackItemNotFound);
    // 7f 00 is name index 63; with a single dynamic entry the last valid index is 62.
    EXPECT_EQ(BlockError(H, "7f000178"), RSHPackItemNotFound);
    // A name index past the table fails as well.
    EXPECT_EQ(BlockError(H, "7f010178"), RSHPackItemNotFound);
}

TEST(HPACKDynamicTable, EvictsTheOldestFirst) {
    TqzvHTTP2_DynamicTable T;
    T.SetMaxTableSize(100);
    EXPECT_TRUE(T.AddItem("a", "1"));
    EXPECT_TRUE(T.AddItem("b", "2"));
    // Each entry counts 1 + 1 + 32 = 34 octets. A third would make 102 against a maximum of 100,
    // so "a" is dropped to make room for "c".
    EXPECT_EQ(T.UsedSize(), 68);
    EXPECT_TRUE(T.AddItem("c", "3"));
    ASSERT_EQ(T.Count(), 2);
    EXPECT_EQ(T.GetItem(0)->Name, "c");
    EXPECT_EQ(T.GetItem(1)->Name, "b");
    EXPECT_EQ(T.GetItem(2), nullptr);
    // Lowering the maximum evicts at once, without waiting for the next addition: 68 octets become
    // 34.
    T.SetMaxTableSize(40);
    ASSERT_EQ(T.Count(), 1);
    EXPECT_EQ(T.GetItem(0)->Name, "c");
    EXPECT_TRUE(T.DeleteItem(0));
    EXPECT_FALSE(T.DeleteItem(0));
    EXPECT_EQ(T.UsedSize(), 0);
}

TEST(HPACKDynamicTable, KeepsOrderOverManyEvictions) {
    TqzvHTTP2_DynamicTable T;
    // Room for exactly ten entries of 34 octets, so from the eleventh on every addition evicts one
    // and the last ten remain, with values 9 down to 0 from the newest.
    T.SetMaxTableSize(10 * 34);
    for (int32_t I = 0; I < 1000; ++I) ASSERT_TRUE(T.AddItem("n", String(1, static_cast<char>('0' + I % 10))));
    ASSERT_EQ(T.Count(), 10);
    for (int32_t I = 0; I < 10; ++I) EXPECT_EQ(T.GetItem(I)->Value, String(1, static_cast<char>('0' + (999 - I) % 10)));
    bool LFull = false;
    // The newest values are 9, 8, 7, so the full match is at position 2. When only the name
    // matches, as in the next lookup, the newest entry with that name is returned and the flag is
    // cleared.
    EXPECT_EQ(T.GetBestMatchingIndex(TqzvHTTP2_TableEntry("n", "7"), LFull), 2);
    EXPECT_TRUE(LFull);
    EXPECT_EQ(T.GetBestMatchingIndex(TqzvHTTP2_TableEntry("n", "x"), LFull), 0);
    EXPECT_FALSE(LFull);
    EXPECT_TRUE(T.DeleteItem(4));
    // Position 4 held "5"; after the deletion the older entries move up by one, so it now holds
    // "4".
    EXPECT_EQ(T.GetItem(4)->Value, "4");
    EXPECT_EQ(T.UsedSize(), 9 * 34);
}

TEST(HPACKDynamicTable, AnEntryLargerThanTheTableEmptiesItAndIsNotAdded) {
    TqzvHTTP2_DynamicTable T;
    T.SetMaxTableSize(100);
    ASSERT_TRUE(T.AddItem("a", "1"));
    // 60 + 9 + 32 = 101 octets, one more than the table can ever hold. HPACK treats this as no
    // error: the existing entries are evicted and the new one is left out.
    EXPECT_FALSE(T.AddItem(std::string(60, 'n'), std::string(9, 'v')));
    EXPECT_EQ(T.Count(), 0);
    EXPECT_EQ(T.UsedSize(), 0);
    // Exactly the table's size fits.
    EXPECT_TRUE(T.AddItem(std::string(60, 'n'), std::string(8, 'v')));
    EXPECT_EQ(T.UsedSize(), 100);
    T.SetMaxTableSize(0);
    EXPECT_EQ(T.Count(), 0);
    // Even an empty value costs 1 + 0 + 32 = 33 octets, so a table of size 0 takes nothing.
    EXPECT_FALSE(T.AddItem("a", ""));
    EXPECT_EQ(T.Count(), 0);

    // The decoder takes such a field and keeps its table in step.
    TqzvHTTP2_HPACK H;
    EXPECT_EQ(BlockError(H, "4001610162"), "a: b");
    const std::string LBig(5000, 'x');
    // A literal with incremental indexing and a new name of three octets. The length that follows
    // is written without flag bits, which marks the value as raw: 5000 becomes 7f 89 26.
    TIdBytes B = {0x40, 0x03, 'b', 'i', 'g'};
    const TIdBytes LLength = H.EncodeIntegerBytes(5000, 7);
    B.insert(B.end(), LLength.begin(), LLength.end());
    B.insert(B.end(), LBig.begin(), LBig.end());
    EXPECT_EQ(DecodeWhole(H, B), std::vector<std::string>{"big: " + LBig});
    // The field counts 3 + 5000 + 32 = 5035 octets against 4096. It is still delivered, but "a: b"
    // is evicted as it was on the encoder's side; keeping it would shift later indexes.
    EXPECT_EQ(H.DynamicTableLength(), 0);
    EXPECT_EQ(BlockError(H, "be"), RSHPackItemNotFound);
}

//--- Size updates ------------------------------------------------------------------------------------

TEST(HPACKSizeUpdates, AtTheLimitAboveItAtZeroAndAtTheEndOfABlock) {
    TqzvHTTP2_HPACK H;
    EXPECT_EQ(BlockError(H, "4001610162"), "a: b");
    // 3f e1 1f is 31 + 97 + 31 * 128 = 4096, exactly the default limit; e2 in its place gives
    // 4097.
    EXPECT_EQ(BlockError(H, "3fe11f82"), ":method: GET");
    EXPECT_EQ(H.DynamicTableSize(), 4096);
    EXPECT_EQ(BlockError(H, "3fe21f82"), RSHPackTableSizeLimit);
    // The refused update changes nothing, so "a: b" is still there. The update to zero that
    // follows is what empties the table.
    EXPECT_EQ(H.DynamicTableLength(), 1);
    EXPECT_EQ(BlockError(H, "2082"), ":method: GET");
    EXPECT_EQ(H.DynamicTableLength(), 0);
    EXPECT_EQ(H.DynamicTableSize(), 0);
    // A size update must be followed by a field in the same block, so one at the end, or one on
    // its own, counts as an incomplete block.
    EXPECT_EQ(BlockError(H, "8220"), RSHPackIncompleteBlock);
    EXPECT_EQ(BlockError(H, "20"), RSHPackIncompleteBlock);
    // Two updates in a row, and one between fields, are taken.
    EXPECT_EQ(BlockError(H, "203f4582"), ":method: GET");
    EXPECT_EQ(H.DynamicTableSize(), 100);
    EXPECT_EQ(BlockError(H, "823fe11f84"), ":method: GET; :path: /");
    EXPECT_EQ(H.DynamicTableSize(), 4096);
}

TEST(HPACKSizeUpdates, TheEncoderAnnouncesTheSmallestAndTheLastSize) {
    TqzvHTTP2_HPACK H;
    H.SetHuffmanStrategy(h2huNever);
    const TqzvHTTP2_TableEntry F = Field(":method: GET");
    TIdBytes B;
    // Only the sizes between two blocks that matter to the peer are sent. It must first shrink to
    // 100 (3f 45), to evict what this side evicted, and may then grow to 2000 (3f b1 0f).
    H.SetDynamicTableSize(100);
    H.SetDynamicTableSize(2000);
    H.EncodeBlock(&F, 1, B);
    EXPECT_EQ(BytesToLowerHex(B), "3f453fb10f82");
    B.clear();
    // The sizes were announced in the previous block, so this one holds just the field.
    H.EncodeBlock(&F, 1, B);
    EXPECT_EQ(BytesToLowerHex(B), "82");
    // Setting the same size again is no change.
    H.SetDynamicTableSize(2000);
    // Passing through zero must be announced even though the final size is the one already in
    // force, because the table was emptied on the way.
    H.SetDynamicTableSize(0);
    H.SetDynamicTableSize(2000);
    B.clear();
    H.EncodeBlock(&F, 1, B);
    EXPECT_EQ(BytesToLowerHex(B), "203fb10f82");
}

TEST(HPACKSizeUpdates, APeerLoweringItsTableSizeLowersTheEncodersMaximum) {
    TqzvHTTP2_HPACK H;
    H.SetHuffmanStrategy(h2huNever);
    std::vector<TqzvHTTP2_TableEntry> F;
    for (int32_t I = 0; I < 10; ++I) F.push_back(TqzvHTTP2_TableEntry("x-" + std::to_string(I), std::string(40, 'v')));
    TIdBytes B;
    H.EncodeBlock(F.data(), F.size(), B);
    EXPECT_EQ(H.DynamicTableLength(), 10);
    // Each entry is 3 + 40 + 32 = 75 octets. Three make 225 and a fourth would make 300, so seven
    // of the ten are evicted at once.
    H.SetDynamicTableSizeLimit(256);
    EXPECT_EQ(H.DynamicTableSize(), 256);
    EXPECT_LE(H.DynamicTableUsedSize(), 256);
    EXPECT_EQ(H.DynamicTableLength(), 3);
    // Raising the limit again leaves the maximum.
    H.SetDynamicTableSizeLimit(8192);
    EXPECT_EQ(H.DynamicTableSize(), 256);
    B.clear();
    H.EncodeBlock(F.data() + 9, 1, B);
    // 3f e1 01 announces 31 + 97 + 128 = 256, then be refers to x-9. It was the last field added,
    // so it survived the eviction and has index 62.
    EXPECT_EQ(BytesToLowerHex(B).substr(0, 8), "3fe101be");

    // And the decoder on the other side stays in step.
    TqzvHTTP2_HPACK E, D;
    // The limit is lowered before the first block, so the block begins with an update to 100 that
    // the decoder follows. Both tables then have room for just one of the two 75-octet entries.
    E.SetDynamicTableSizeLimit(100);
    TIdBytes LFirst;
    E.EncodeBlock(F.data(), 2, LFirst);
    DecodeWhole(D, LFirst);
    EXPECT_EQ(D.DynamicTableSize(), 100);
    EXPECT_EQ(Table(D), Table(E));
}

//--- Encoding ---------------------------------------------------------------------------------------

TEST(HPACKEncoder, IndexesANewValueThenRefersToIt) {
    TqzvHTTP2_HPACK H;
    H.SetHuffmanStrategy(h2huNever);
    const TqzvHTTP2_TableEntry F("content-type", "text/x-made-up");
    TIdBytes B;
    H.EncodeBlock(&F, 1, B);
    // content-type is static index 31, so the first octet is 40 + 1f = 5f; 0e is the length of the
    // value, 14. The literal adds the field to the table, which is why the second block is the
    // single octet be.
    EXPECT_EQ(BytesToLowerHex(B), "5f0e" + test::TextToLowerHex("text/x-made-up"));
    EXPECT_EQ(Table(H), std::vector<std::string>{"content-type: text/x-made-up"});
    B.clear();
    H.EncodeBlock(&F, 1, B);
    EXPECT_EQ(BytesToLowerHex(B), "be");
}

TEST(HPACKEncoder, HuffmanOnlyWhenSmaller) {
    TqzvHTTP2_HPACK H;
    // The code for 'a' has 5 bits. One or two of them fill as many octets as the raw text, and a
    // tie stays raw; three need 15 bits, so two octets instead of three.
    EXPECT_EQ(BytesToLowerHex(H.EncodeStringBytes("a")), "0161");
    EXPECT_EQ(BytesToLowerHex(H.EncodeStringBytes("aa")), "026161");
    EXPECT_EQ(BytesToLowerHex(H.EncodeStringBytes("aaa")), "8218c7");
    EXPECT_EQ(BytesToLowerHex(H.EncodeStringBytes("")), "00");
    H.SetHuffmanStrategy(h2huAlways);
    EXPECT_EQ(BytesToLowerHex(H.EncodeStringBytes("a")), "811f");
    // An octet with a long code costs more than itself.
    H.SetHuffmanStrategy(h2huIfSmaller);
    // The code is 23 bits long and would take three octets.
    EXPECT_EQ(BytesToLowerHex(H.EncodeStringBytes("\x01")), "0101");
}

TEST(HPACKEncoder, SensitiveFieldsAndFieldsLargerThanTheTableAreNotIndexed) {
    TqzvHTTP2_HPACK H;
    H.SetHuffmanStrategy(h2huNever);
    std::vector<TqzvHTTP2_TableEntry> F = {{"authorization", "Basic x", true}, {"x-big", std::string(5000, 'b')}};
    TIdBytes B;
    H.EncodeBlock(F.data(), F.size(), B);
    // The never-indexed form has a 4-bit prefix, and authorization is static index 23: 1f, then 23
    // - 15 = 8.
    EXPECT_EQ(BytesToLowerHex(B).substr(0, 4), "1f08");
    // The first field takes 2 + 1 + 7 = 10 octets, so the second begins at hex digit 20. 00 is a
    // literal with a new name that is not added to the table: at 5 + 5000 + 32 octets it would
    // only empty it.
    EXPECT_EQ(BytesToLowerHex(B).substr(20, 4), "0005");
    EXPECT_EQ(H.DynamicTableLength(), 0);
    TqzvHTTP2_HPACK D;
    EXPECT_EQ(DecodeWhole(D, B), (std::vector<std::string>{"authorization: Basic x", "x-big: " + F[1].Value}));
}

TEST(HPACKEncoder, StopsAtTheFirstFieldThatDoesNotFit) {
    TqzvHTTP2_HPACK H;
    H.SetHuffmanStrategy(h2huNever);
    H.SetDynamicTableSize(1000);
    const std::vector<TqzvHTTP2_TableEntry> F = Fields({":method: GET", "x-a: 12345678", ":path: /"});
    // The filler makes it visible that nothing before the start position or after the last written
    // octet is touched.
    TIdBytes B(8, 0xAA);
    int32_t LUsed = -1, LCount = -1;
    // Only the size updates and the first field fit.
    H.Encode(B, 2, F, LUsed, LCount);
    EXPECT_EQ(LCount, 1);
    // Counts the octets written, not the position reached: three for the update to 1000 and one
    // for the field. The next field needs 14 octets and only two are left.
    EXPECT_EQ(LUsed, 4);
    EXPECT_EQ(BytesToLowerHex(B), "aaaa3fc90782aaaa");
    // The field that did not fit must not enter the table either, since the peer never receives
    // it. The last field would have fitted in one octet but is not tried, which keeps the order.
    EXPECT_EQ(H.DynamicTableLength(), 0);
    // Nothing at all when the size updates do not fit.
    H.SetDynamicTableSize(10);
    TIdBytes LSmall;
    H.Encode(LSmall, 0, F, LUsed, LCount);
    EXPECT_EQ(LUsed, 0);
    EXPECT_EQ(LCount, 0);
    // The update that did not fit is still pending, so with enough room it comes first: 2a is 20 +
    // 10.
    TIdBytes LRoom(64);
    H.Encode(LRoom, 0, F, LUsed, LCount);
    EXPECT_EQ(LCount, 3);
    EXPECT_EQ(BytesToLowerHex(TIdBytes(LRoom.begin(), LRoom.begin() + 2)), "2a82");
}

TEST(HPACKEncoder, AnyOctetSurvivesARoundTrip) {
    std::string LAll;
    for (int32_t C = 0; C < 256; ++C) LAll += static_cast<char>(C);
    for (TqzvHPackHuffmanStrategy S : {h2huNever, h2huAlways, h2huIfSmaller}) {
        SCOPED_TRACE(int(S));
        TqzvHTTP2_HPACK E, D;
        E.SetHuffmanStrategy(S);
        // The repeated first field must come from the table the second time; otherwise the size
        // checked below would count it twice. The empty value is covered as well.
        const std::vector<TqzvHTTP2_TableEntry> F = {{LAll.substr(1), LAll}, {"x", ""}, {LAll.substr(1), LAll}};
        TIdBytes B;
        E.EncodeBlock(F.data(), F.size(), B);
        TStringList L;
        D.Decode(B, 0, static_cast<int32_t>(B.size()), L);
        ASSERT_EQ(L.Count(), 3);
        // Compared as raw lines because the name itself contains '='.
        EXPECT_EQ(L.Strings(0), LAll.substr(1) + "=" + LAll);
        EXPECT_EQ(L.Strings(2), L.Strings(0));
        EXPECT_EQ(D.DynamicTableUsedSize(), 255 + 256 + 32 + 1 + 32);
    }
}

//--- Limits of the decoder ---------------------------------------------------------------------------

TEST(HPACKDecoderLimits, AHeaderListPastTheCapIsRefused) {
    // One 4000-octet value, then references to it.
    const std::string LValue(4000, 'v');
    TqzvHTTP2_HPACK E;
    E.SetHuffmanStrategy(h2huNever);
    const TqzvHTTP2_TableEntry F("x", LValue);
    TIdBytes B;
    E.EncodeBlock(&F, 1, B);
    // Each reference is one octet in the block but counts as the full 4033 octets of its field, so
    // a small block can stand for a very large list.
    const size_t LFieldSize = 1 + 4000 + 32;
    TIdBytes LFits = B, LTooMuch = B;
    while ((LFits.size() - B.size() + 2) * LFieldSize <= 65536) LFits.push_back(0xBE);
    // The + 2 above counts the literal in B and the reference about to be added. The loop stops at
    // 16 fields, 64528 octets; one more makes 68561, over the 65536 allowed.
    LTooMuch = LFits;
    LTooMuch.push_back(0xBE);
    {
        TqzvHTTP2_HPACK D;
        TStringList L;
        D.Decode(LFits, 0, static_cast<int32_t>(LFits.size()), L);
        EXPECT_EQ(L.Count(), 16);
    }
    TqzvHTTP2_HPACK D;
    TStringList L;
    try {
        D.Decode(LTooMuch, 0, static_cast<int32_t>(LTooMuch.size()), L);
        ADD_FAILURE();
    } catch (const TqzvHTTP2Exception& X) {
        EXPECT_EQ(X.ErrorCode(), h2erENHANCE_YOUR_CALM);
        // The error ends the connection, not one stream, hence GO_AWAY and stream 0: a block given
        // up halfway leaves the two dynamic tables out of step.
        EXPECT_EQ(X.ErrorResponse(), h2errGO_AWAY);
        EXPECT_EQ(X.StreamIdentifier(), 0);
        EXPECT_STREQ(X.what(), "HPACK: header list larger than 65536 octets.");
    }
    // A lower cap refuses sooner.
    TqzvHTTP2_HPACK LLow;
    LLow.SetMaxHeaderListSize(100);
    // 42 + 38 = 80 octets fit under 100. The third field, :authority with an empty value, adds 42
    // and makes 122, so the empty value does not make it free.
    EXPECT_EQ(BlockError(LLow, "8284"), ":method: GET; :path: /");
    EXPECT_EQ(BlockError(LLow, "828481"), "HPACK: header list larger than 100 octets.");
}

TEST(HPACKDecoderLimits, AnEmptyNameIsACompressionError) {
    TqzvHTTP2_HPACK H;
    TStringList L;
    // A literal that is not indexed, with a name of length zero and a value of length zero.
    const TIdBytes B = HexToBytes("000000");
    try {
        H.Decode(B, 0, 3, L);
        ADD_FAILURE();
    } catch (const TqzvHTTP2Exception& X) {
        EXPECT_EQ(X.ErrorCode(), h2erCOMPRESSION_ERROR);
        EXPECT_STREQ(X.what(), RSHPackEmptyFieldName);
    }
}

TEST(HPACKDecoderLimits, ABlockEndingInsideAFieldNeverReadsPastItsEnd) {
    const TIdBytes LWhole = HexToBytes("828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf");
    for (size_t N = 1; N < LWhole.size(); ++N) {
        SCOPED_TRACE(N);
        // A copy of exactly N octets, so a read past it is a sanitizer's finding.
        const TIdBytes LCut(LWhole.begin(), LWhole.begin() + static_cast<ptrdiff_t>(N));
        TqzvHTTP2_HPACK H;
        // The fourth octet, bf, is index 63, so two entries must exist, with :authority the older
        // one. Without them the block would fail on the index before it reached the cut.
        H.HeaderTable().AddItem(":authority", "www.example.com");
        H.HeaderTable().AddItem("cache-control", "no-cache");
        const std::string R = BlockError(H, BytesToLowerHex(LCut));
        // The first four octets are whole fields.
        EXPECT_EQ(R == RSHPackIncompleteBlock, N > 4) << R;
    }
    // The block form only reads up to its end position.
    TqzvHTTP2_HPACK H;
    TStringList L;
    const TIdBytes B = HexToBytes("8284ff");
    // The third argument is the end position, not a length. The ff behind it would start an index
    // whose next octet is missing, so reading it would fail.
    H.Decode(B, 0, 2, L);
    EXPECT_EQ(Shown(L), (std::vector<std::string>{":method: GET", ":path: /"}));
    // Starting at 1 and ending at 2 covers one octet. The list then holds only its field, so each
    // call replaces the previous contents.
    H.Decode(B, 1, 2, L);
    EXPECT_EQ(Shown(L), std::vector<std::string>{":path: /"});
}

TEST(HPACKDecoder, ALaterBlockStartsCleanAfterAFailedOne) {
    TqzvHTTP2_HPACK H;
    // The block breaks off inside the name. Had that partial state been kept, the 82 of the next
    // block would be taken as the name's content instead of as an index.
    EXPECT_EQ(BlockError(H, "4001"), RSHPackIncompleteBlock);
    EXPECT_EQ(BlockError(H, "82"), ":method: GET");
    // Here the cut is inside a value: 15 octets are announced and one arrives. The whole field
    // that follows must not be affected by it.
    EXPECT_EQ(BlockError(H, "0001610fff"), RSHPackIncompleteBlock);
    EXPECT_EQ(BlockError(H, "0001610162"), "a: b");
}

}  // namespace
}  // namespace qzv
