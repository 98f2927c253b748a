// HPACK against an independent coder (Debian's python3-hpack): our encoder
// into its decoder and its encoder into our decoder, over connection-long
// sequences of random header lists (any octet in names and values, empty
// values, values larger than the table, never-indexed fields) with table
// size changes between blocks; fields and tables must agree after every
// block. And the Huffman code symbol by symbol.
#include "websocket/http2/qzvHTTP2_HPACK.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/HexBytes.h"
#include "support/Http2Oracles.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;
using test::HexToText;
using test::RunHttp2Oracle;
using test::TextToLowerHex;

// Draws random connection plans from a fixed seed and plays them through one coder while the
// oracle process plays them through the other. MakePlans has a single TListMaker fill the plans of
// a test; each plan becomes one connection, whose coder lives across its blocks because every
// block depends on the table left by those before it. Commands are gathered first and sent to
// RunHttp2Oracle in one run, so replies are matched to blocks purely by order. Fields and tables
// are compared as hex text.
struct TBlockPlan {
    // Table sizes set before the block (none, one or two).
    std::vector<int32_t> Sizes;
    std::vector<TqzvHTTP2_TableEntry> Fields;
};

struct TSequencePlan {
    TqzvHPackHuffmanStrategy Strategy;
    std::vector<TBlockPlan> Blocks;
};

// Lists that repeat names and values, as a connection does, so the tables
// fill, match and evict.
class TListMaker {
public:
    explicit TListMaker(uint32_t aSeed) : FRandom(aSeed) {}

    // Both bounds are inclusive, and a minimum of 0 can give an empty string. Bytes cover 0 to
    // 255, so NUL, "=", "," and ":" all turn up.
    std::string Octets(size_t aMin, size_t aMax) {
        std::string S(Pick(aMin, aMax), '\0');
        for (char& C : S) C = static_cast<char>(Pick(0, 255));
        return S;
    }

    TqzvHTTP2_TableEntry NewField() {
        static const char* const KNames[] = {":method", ":path", ":status", "content-type", "cookie",
                                             "user-agent", "accept", "set-cookie", "authorization", "x-a"};
        TqzvHTTP2_TableEntry F;
        const size_t R = Pick(0, 99);
        F.Name = R < 50 ? KNames[Pick(0, 9)] : Octets(1, 24);
        // The same draw that chose the name picks the value: 0, 7, 14 and so on up to 98 give an
        // empty one, while 13 gives a known name with at least 4100 octets, more than a 4096 table
        // can hold.
        if (R % 7 == 0)
            F.Value = "";
        else if (R == 13 || R == 77)
            F.Value = Octets(4100, 5000);
        else
            F.Value = Octets(0, 60);
        F.Sensitive = Pick(0, 9) == 0;
        return F;
    }

    std::vector<TqzvHTTP2_TableEntry> List() {
        std::vector<TqzvHTTP2_TableEntry> L;
        const size_t N = Pick(0, 12);
        for (size_t I = 0; I < N; ++I) {
            // About one field in three repeats an earlier one, Sensitive flag included. The
            // emptiness test must come first, since FSeen.size() - 1 would wrap on an empty list.
            if (!FSeen.empty() && Pick(0, 2) == 0) {
                L.push_back(FSeen[Pick(0, FSeen.size() - 1)]);
            } else {
                L.push_back(NewField());
                // Oversized values are not remembered, so they stay rare. FSeen is never cleared:
                // later blocks and later sequences of the same maker draw from it too.
                if (L.back().Value.size() < 1000) FSeen.push_back(L.back());
            }
        }
        return L;
    }

    // Seven draws in ten leave the size alone. The pair 0, 4096 empties the table and restores its
    // limit before one block, so the drop to 0 must reach the peer although the final size is
    // 4096.
    std::vector<int32_t> Sizes() {
        std::vector<int32_t> L;
        const size_t R = Pick(0, 9);
        if (R == 0) L = {static_cast<int32_t>(Pick(0, 4096))};
        if (R == 1) L = {static_cast<int32_t>(Pick(0, 300)), static_cast<int32_t>(Pick(0, 4096))};
        if (R == 2) L = {0, 4096};
        return L;
    }

    size_t Pick(size_t aMin, size_t aMax) { return std::uniform_int_distribution<size_t>(aMin, aMax)(FRandom); }

private:
    std::mt19937 FRandom;
    std::vector<TqzvHTTP2_TableEntry> FSeen;
};

std::vector<TSequencePlan> MakePlans(uint32_t aSeed) {
    std::vector<TSequencePlan> L;
    TListMaker M(aSeed);
    // The repeated strategy still gets different blocks, because M goes on drawing from the same
    // random stream.
    for (TqzvHPackHuffmanStrategy S : {h2huNever, h2huAlways, h2huIfSmaller, h2huIfSmaller}) {
        TSequencePlan P{S, {}};
        for (int32_t B = 0; B < 25; ++B) {
            TBlockPlan LBlock{M.Sizes(), M.List()};
            // A block of size updates alone is refused: a field follows.
            if (!LBlock.Sizes.empty() && LBlock.Fields.empty()) LBlock.Fields.push_back(M.NewField());
            P.Blocks.push_back(std::move(LBlock));
        }
        L.push_back(std::move(P));
    }
    return L;
}

// Hex keeps octets that equal the separators from confusing the text: the fields a=b and c with no
// value give "61:62,63:".
std::string FieldsText(const std::vector<TqzvHTTP2_TableEntry>& aFields) {
    std::string L;
    for (const TqzvHTTP2_TableEntry& F : aFields)
        L += (L.empty() ? "" : ",") + TextToLowerHex(F.Name) + ":" + TextToLowerHex(F.Value);
    return L;
}

// "max used name:value,..." of a coder's dynamic table, newest first.
std::string TableText(TqzvHTTP2_HPACK& aCoder) {
    std::vector<TqzvHTTP2_TableEntry> L;
    for (int32_t I = 0; I < aCoder.DynamicTableLength(); ++I) L.push_back(*aCoder.HeaderTable().DynamicTable().GetItem(I));
    return std::to_string(aCoder.DynamicTableSize()) + " " + std::to_string(aCoder.DynamicTableUsedSize()) + " " +
           FieldsText(L);
}

std::string LinesText(const TStrings& aLines, const std::vector<TqzvHTTP2_TableEntry>& aFields) {
    // The names may hold "=": the fields' own names tell where each line splits.
    std::vector<TqzvHTTP2_TableEntry> L;
    for (int32_t I = 0; I < aLines.Count(); ++I) {
        const String S = aLines.Strings(I);
        // With the name "a=b" and the value "c", the line "a=b=c" splits at 3, where the first "="
        // would give "a" and "b=c". Lines beyond the expected fields fall back to the first "=",
        // so a surplus shows up as a mismatch instead of an index out of range.
        const size_t P = I < static_cast<int32_t>(aFields.size()) ? aFields[static_cast<size_t>(I)].Name.size() : S.find('=');
        L.emplace_back(S.substr(0, P), P < S.size() ? S.substr(P + 1) : String());
    }
    return FieldsText(L);
}

TEST(HPACKOracle, OurBlocksDecodeInTheOtherCoder) {
    const std::vector<TSequencePlan> LPlans = MakePlans(7541);
    std::vector<std::string> LCommands, LExpected;
    for (const TSequencePlan& P : LPlans) {
        TqzvHTTP2_HPACK E;
        E.SetHuffmanStrategy(P.Strategy);
        LCommands.push_back("D 4096");
        for (const TBlockPlan& B : P.Blocks) {
            // Nothing is encoded between the sizes, so EncodeBlock has to announce the changes at
            // the start of the next block.
            for (int32_t S : B.Sizes) E.SetDynamicTableSize(S);
            TIdBytes LBlock;
            E.EncodeBlock(B.Fields.data(), B.Fields.size(), LBlock);
            LCommands.push_back("B " + BytesToLowerHex(LBlock));
            // The table text must be taken now, since the next block changes E. Only "B" commands
            // add an expected line; "D" must yield no reply or the counts differ.
            LExpected.push_back("OK " + FieldsText(B.Fields) + " | " + TableText(E));
        }
    }
    const std::vector<std::string> LResults = RunHttp2Oracle(LCommands);
    ASSERT_EQ(LResults.size(), LExpected.size());
    for (size_t I = 0; I < LResults.size(); ++I) EXPECT_EQ(LResults[I], LExpected[I]) << "block " << I;
}

TEST(HPACKOracle, TheOtherCodersBlocksDecodeInOurs) {
    const std::vector<TSequencePlan> LPlans = MakePlans(1337);
    std::vector<std::string> LCommands;
    for (const TSequencePlan& P : LPlans) {
        // The oracle's switch is on or off, so just the h2huAlways plan turns it on.
        LCommands.push_back(std::string("E ") + (P.Strategy == h2huAlways ? "1" : "0"));
        for (const TBlockPlan& B : P.Blocks) {
            for (int32_t S : B.Sizes) LCommands.push_back("S " + std::to_string(S));
            std::string LList;
            for (const TqzvHTTP2_TableEntry& F : B.Fields)
                LList += (LList.empty() ? "" : ",") + TextToLowerHex(F.Name) + ":" + TextToLowerHex(F.Value) + ":" +
                         (F.Sensitive ? "1" : "0");
            LCommands.push_back("H " + LList);
        }
    }
    const std::vector<std::string> LResults = RunHttp2Oracle(LCommands);
    size_t LNext = 0;
    for (const TSequencePlan& P : LPlans) {
        TqzvHTTP2_HPACK D;
        for (const TBlockPlan& B : P.Blocks) {
            ASSERT_LT(LNext, LResults.size());
            // One reply is used per "H" command; "E" and "S" must yield none. LNext is already
            // advanced when printed, so block numbers in the messages below start at 1.
            const std::string& R = LResults[LNext++];
            ASSERT_EQ(R.rfind("OK ", 0), 0u) << R;
            // For "OK 82 | 4096 0 " the bar is found at 5: the block is the 2 characters from 3,
            // and the table text starts at 8.
            const size_t LBar = R.find(" | ");
            const TIdBytes LBlock = HexToBytes(R.substr(3, LBar - 3));
            TStringList L;
            try {
                D.Decode(LBlock, 0, static_cast<int32_t>(LBlock.size()), L);
            } catch (const Exception& X) {
                // FAIL leaves the whole test, as D's table can't be relied on for the following
                // blocks.
                FAIL() << X.what() << " in " << R;
            }
            EXPECT_EQ(LinesText(L, B.Fields), FieldsText(B.Fields)) << "block " << LNext;
            EXPECT_EQ(TableText(D), R.substr(LBar + 3)) << "block " << LNext;
        }
    }
}

TEST(HPACKOracle, TheHuffmanCodeAgreesSymbolBySymbol) {
    std::vector<std::string> LCommands, LExpected;
    for (int32_t C = 0; C < 256; ++C) {
        const std::string LText(1, static_cast<char>(C));
        TIdBytes B;
        HuffmanEncode(LText, B);
        LCommands.push_back("U " + TextToLowerHex(LText));
        LExpected.push_back("OK " + BytesToLowerHex(B));
        // Each octet is checked both ways: "a" has the code 00011, padded with ones to 1f, so "U
        // 61" expects "OK 1f" and "X 1f" expects "OK 61".
        LCommands.push_back("X " + BytesToLowerHex(B));
        LExpected.push_back("OK " + TextToLowerHex(LText));
    }
    // EOS and padding the other way round.
    for (const char* LCode : {"fffffffc", "1fff", "1e"}) {
        // The first is the 30 ones of EOS plus two zero bits; the second is "a" followed by 11
        // ones, more than the 7 padding bits allowed; the third is "a" padded with 110 instead of
        // ones.
        LCommands.push_back(std::string("X ") + LCode);
        LExpected.push_back("ERR HPACKDecodingError");
    }
    const std::vector<std::string> LResults = RunHttp2Oracle(LCommands);
    ASSERT_EQ(LResults.size(), LExpected.size());
    for (size_t I = 0; I < LResults.size(); ++I) EXPECT_EQ(LResults[I], LExpected[I]) << LCommands[I];
}

}  // namespace
}  // namespace qzv
