/*
 * Turns HTTP header fields into HPACK octets and back. Decoding runs through DecodeField, which
 * reads one field by a queue of up to three small tasks that can stop at the end of a buffer and
 * go on with the next call. Encoding first plans a field, which picks its form and exact size, and
 * then writes it. Both directions change the dynamic table with the fields they handle, so fields
 * must pass through in wire order. The Huffman tables and the static name index are built on first
 * use and shared by the whole process.
 */
#include "websocket/http2/qzvHTTP2_HPACK.h"

#include <array>
#include <climits>
#include <cstring>
#include <functional>

#include "websocket/http2/qzvHTTP2_Helpers.h"

namespace qzv {

namespace {

//--- Tables ------------------------------------------------------------------------

struct TStaticField {
    const char* Name;
    const char* Value;
};

// RFC 7541 Appendix A: the static table, index 1 first.
constexpr TStaticField KStaticTable[KqzvHPackStaticTableLength] = {
    {":authority", ""},  // 1
    {":method", "GET"},  // 2
    {":method", "POST"},  // 3
    {":path", "/"},  // 4
    {":path", "/index.html"},  // 5
    {":scheme", "http"},  // 6
    {":scheme", "https"},  // 7
    {":status", "200"},  // 8
    {":status", "204"},  // 9
    {":status", "206"},  // 10
    {":status", "304"},  // 11
    {":status", "400"},  // 12
    {":status", "404"},  // 13
    {":status", "500"},  // 14
    {"accept-charset", ""},  // 15
    {"accept-encoding", "gzip, deflate"},  // 16
    {"accept-language", ""},  // 17
    {"accept-ranges", ""},  // 18
    {"accept", ""},  // 19
    {"access-control-allow-origin", ""},  // 20
    {"age", ""},  // 21
    {"allow", ""},  // 22
    {"authorization", ""},  // 23
    {"cache-control", ""},  // 24
    {"content-disposition", ""},  // 25
    {"content-encoding", ""},  // 26
    {"content-language", ""},  // 27
    {"content-length", ""},  // 28
    {"content-location", ""},  // 29
    {"content-range", ""},  // 30
    {"content-type", ""},  // 31
    {"cookie", ""},  // 32
    {"date", ""},  // 33
    {"etag", ""},  // 34
    {"expect", ""},  // 35
    {"expires", ""},  // 36
    {"from", ""},  // 37
    {"host", ""},  // 38
    {"if-match", ""},  // 39
    {"if-modified-since", ""},  // 40
    {"if-none-match", ""},  // 41
    {"if-range", ""},  // 42
    {"if-unmodified-since", ""},  // 43
    {"last-modified", ""},  // 44
    {"link", ""},  // 45
    {"location", ""},  // 46
    {"max-forwards", ""},  // 47
    {"proxy-authenticate", ""},  // 48
    {"proxy-authorization", ""},  // 49
    {"range", ""},  // 50
    {"referer", ""},  // 51
    {"refresh", ""},  // 52
    {"retry-after", ""},  // 53
    {"server", ""},  // 54
    {"set-cookie", ""},  // 55
    {"strict-transport-security", ""},  // 56
    {"transfer-encoding", ""},  // 57
    {"user-agent", ""},  // 58
    {"vary", ""},  // 59
    {"via", ""},  // 60
    {"www-authenticate", ""},  // 61
};

// The bit count is part of the code, because leading zeros matter: the octet '0' has the code 0x0
// in 5 bits, which is five zero bits on the wire.
struct THuffmanCode {
    uint32_t Code;  // aligned to the least significant bit
    uint8_t Bits;
};

// RFC 7541 Appendix B: the code of each octet, and of EOS (256).
constexpr THuffmanCode KHuffmanCodes[257] = {
    {0x1ff8, 13}, {0x7fffd8, 23}, {0xfffffe2, 28}, {0xfffffe3, 28},  // 0-3
    {0xfffffe4, 28}, {0xfffffe5, 28}, {0xfffffe6, 28}, {0xfffffe7, 28},  // 4-7
    {0xfffffe8, 28}, {0xffffea, 24}, {0x3ffffffc, 30}, {0xfffffe9, 28},  // 8-11
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28},  // 12-15
    {0xfffffed, 28}, {0xfffffee, 28}, {0xfffffef, 28}, {0xffffff0, 28},  // 16-19
    {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},  // 20-23
    {0xffffff4, 28}, {0xffffff5, 28}, {0xffffff6, 28}, {0xffffff7, 28},  // 24-27
    {0xffffff8, 28}, {0xffffff9, 28}, {0xffffffa, 28}, {0xffffffb, 28},  // 28-31
    {0x14, 6}, {0x3f8, 10}, {0x3f9, 10}, {0xffa, 12},  // 32-35
    {0x1ff9, 13}, {0x15, 6}, {0xf8, 8}, {0x7fa, 11},  // 36-39
    {0x3fa, 10}, {0x3fb, 10}, {0xf9, 8}, {0x7fb, 11},  // 40-43
    {0xfa, 8}, {0x16, 6}, {0x17, 6}, {0x18, 6},  // 44-47
    {0x0, 5}, {0x1, 5}, {0x2, 5}, {0x19, 6},  // 48-51
    {0x1a, 6}, {0x1b, 6}, {0x1c, 6}, {0x1d, 6},  // 52-55
    {0x1e, 6}, {0x1f, 6}, {0x5c, 7}, {0xfb, 8},  // 56-59
    {0x7ffc, 15}, {0x20, 6}, {0xffb, 12}, {0x3fc, 10},  // 60-63
    {0x1ffa, 13}, {0x21, 6}, {0x5d, 7}, {0x5e, 7},  // 64-67
    {0x5f, 7}, {0x60, 7}, {0x61, 7}, {0x62, 7},  // 68-71
    {0x63, 7}, {0x64, 7}, {0x65, 7}, {0x66, 7},  // 72-75
    {0x67, 7}, {0x68, 7}, {0x69, 7}, {0x6a, 7},  // 76-79
    {0x6b, 7}, {0x6c, 7}, {0x6d, 7}, {0x6e, 7},  // 80-83
    {0x6f, 7}, {0x70, 7}, {0x71, 7}, {0x72, 7},  // 84-87
    {0xfc, 8}, {0x73, 7}, {0xfd, 8}, {0x1ffb, 13},  // 88-91
    {0x7fff0, 19}, {0x1ffc, 13}, {0x3ffc, 14}, {0x22, 6},  // 92-95
    {0x7ffd, 15}, {0x3, 5}, {0x23, 6}, {0x4, 5},  // 96-99
    {0x24, 6}, {0x5, 5}, {0x25, 6}, {0x26, 6},  // 100-103
    {0x27, 6}, {0x6, 5}, {0x74, 7}, {0x75, 7},  // 104-107
    {0x28, 6}, {0x29, 6}, {0x2a, 6}, {0x7, 5},  // 108-111
    {0x2b, 6}, {0x76, 7}, {0x2c, 6}, {0x8, 5},  // 112-115
    {0x9, 5}, {0x2d, 6}, {0x77, 7}, {0x78, 7},  // 116-119
    {0x79, 7}, {0x7a, 7}, {0x7b, 7}, {0x7ffe, 15},  // 120-123
    {0x7fc, 11}, {0x3ffd, 14}, {0x1ffd, 13}, {0xffffffc, 28},  // 124-127
    {0xfffe6, 20}, {0x3fffd2, 22}, {0xfffe7, 20}, {0xfffe8, 20},  // 128-131
    {0x3fffd3, 22}, {0x3fffd4, 22}, {0x3fffd5, 22}, {0x7fffd9, 23},  // 132-135
    {0x3fffd6, 22}, {0x7fffda, 23}, {0x7fffdb, 23}, {0x7fffdc, 23},  // 136-139
    {0x7fffdd, 23}, {0x7fffde, 23}, {0xffffeb, 24}, {0x7fffdf, 23},  // 140-143
    {0xffffec, 24}, {0xffffed, 24}, {0x3fffd7, 22}, {0x7fffe0, 23},  // 144-147
    {0xffffee, 24}, {0x7fffe1, 23}, {0x7fffe2, 23}, {0x7fffe3, 23},  // 148-151
    {0x7fffe4, 23}, {0x1fffdc, 21}, {0x3fffd8, 22}, {0x7fffe5, 23},  // 152-155
    {0x3fffd9, 22}, {0x7fffe6, 23}, {0x7fffe7, 23}, {0xffffef, 24},  // 156-159
    {0x3fffda, 22}, {0x1fffdd, 21}, {0xfffe9, 20}, {0x3fffdb, 22},  // 160-163
    {0x3fffdc, 22}, {0x7fffe8, 23}, {0x7fffe9, 23}, {0x1fffde, 21},  // 164-167
    {0x7fffea, 23}, {0x3fffdd, 22}, {0x3fffde, 22}, {0xfffff0, 24},  // 168-171
    {0x1fffdf, 21}, {0x3fffdf, 22}, {0x7fffeb, 23}, {0x7fffec, 23},  // 172-175
    {0x1fffe0, 21}, {0x1fffe1, 21}, {0x3fffe0, 22}, {0x1fffe2, 21},  // 176-179
    {0x7fffed, 23}, {0x3fffe1, 22}, {0x7fffee, 23}, {0x7fffef, 23},  // 180-183
    {0xfffea, 20}, {0x3fffe2, 22}, {0x3fffe3, 22}, {0x3fffe4, 22},  // 184-187
    {0x7ffff0, 23}, {0x3fffe5, 22}, {0x3fffe6, 22}, {0x7ffff1, 23},  // 188-191
    {0x3ffffe0, 26}, {0x3ffffe1, 26}, {0xfffeb, 20}, {0x7fff1, 19},  // 192-195
    {0x3fffe7, 22}, {0x7ffff2, 23}, {0x3fffe8, 22}, {0x1ffffec, 25},  // 196-199
    {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26}, {0x7ffffde, 27},  // 200-203
    {0x7ffffdf, 27}, {0x3ffffe5, 26}, {0xfffff1, 24}, {0x1ffffed, 25},  // 204-207
    {0x7fff2, 19}, {0x1fffe3, 21}, {0x3ffffe6, 26}, {0x7ffffe0, 27},  // 208-211
    {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27}, {0xfffff2, 24},  // 212-215
    {0x1fffe4, 21}, {0x1fffe5, 21}, {0x3ffffe8, 26}, {0x3ffffe9, 26},  // 216-219
    {0xffffffd, 28}, {0x7ffffe3, 27}, {0x7ffffe4, 27}, {0x7ffffe5, 27},  // 220-223
    {0xfffec, 20}, {0xfffff3, 24}, {0xfffed, 20}, {0x1fffe6, 21},  // 224-227
    {0x3fffe9, 22}, {0x1fffe7, 21}, {0x1fffe8, 21}, {0x7ffff3, 23},  // 228-231
    {0x3fffea, 22}, {0x3fffeb, 22}, {0x1ffffee, 25}, {0x1ffffef, 25},  // 232-235
    {0xfffff4, 24}, {0xfffff5, 24}, {0x3ffffea, 26}, {0x7ffff4, 23},  // 236-239
    {0x3ffffeb, 26}, {0x7ffffe6, 27}, {0x3ffffec, 26}, {0x3ffffed, 26},  // 240-243
    {0x7ffffe7, 27}, {0x7ffffe8, 27}, {0x7ffffe9, 27}, {0x7ffffea, 27},  // 244-247
    {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27}, {0x7ffffed, 27},  // 248-251
    {0x7ffffee, 27}, {0x7ffffef, 27}, {0x7fffff0, 27}, {0x3ffffee, 26},  // 252-255
    {0x3fffffff, 30},  // 256 (EOS)
};
// One past the largest octet. The encoder indexes the codes by unsigned char and so cannot reach
// this entry; the decoder treats it as an error.
constexpr int32_t KHuffmanEOS = 256;

//--- Huffman decoding ----------------------------------------------------------------
//
// The codes form a tree, walked from the most significant bit: 0 to Child0,
// 1 to Child1, a leaf holding its symbol. Decoding takes four bits at a time
// through a table made from the tree once: for each inner node and each
// nibble, the inner node reached and the symbol passed on the way (a code is
// at least five bits long, so a nibble completes at most one).

struct TqzvHTTP2_Huffman_TreeNode {
    // A child is -1 while no code passes that way. Links are positions in the node vector and not
    // pointers, so they hold when the vector is copied or moved.
    int16_t Child0 = -1;
    int16_t Child1 = -1;
    int16_t Value = -1;  // the symbol at a leaf, -1 at an inner node
};

// KStepEmit has to be 1, since the octet table adds two such flags to get a symbol count. The
// flags stay below 0x10 because that count is stored in the upper four bits of the same octet.
enum : uint8_t { KStepEmit = 1, KStepEOS = 2, KStepInvalid = 4 };

// A full binary tree with 257 leaves has 256 inner nodes, so a state number from 0 to 255 fits in
// Next.
struct THuffmanStep {
    uint8_t Next;    // the inner node reached
    uint8_t Flags;   // KStep...
    uint8_t Symbol;  // with KStepEmit
};

// The first subscript is the state, that is, the inner node where the last nibble ended, and the
// second is the next nibble. Depth and AllOnes are needed at the end of the input, to judge the
// bits left over as padding.
struct THuffmanDecodeTable {
    THuffmanStep Steps[256][16];
    // Bits since the last symbol, and whether they are all 1 (a prefix of
    // EOS, the only valid padding).
    uint8_t Depth[256];
    bool AllOnes[256];
};

// Lays each code into the tree bit by bit and creates the nodes it lacks. A code that runs through
// a leaf, or ends on a node already in use, would make decoding ambiguous, so the build throws on
// either. The root is node 0.
std::vector<TqzvHTTP2_Huffman_TreeNode> BuildHuffmanTree() {
    std::vector<TqzvHTTP2_Huffman_TreeNode> LNodes(1);
    // The loop below holds a reference into the vector across emplace_back, which a reallocation
    // would leave dangling. The finished tree has 257 leaves and 256 inner nodes, 513 in all, so
    // the 514 reserved here rule that out.
    LNodes.reserve(2 * 257);
    for (int32_t LSymbol = 0; LSymbol <= KHuffmanEOS; ++LSymbol) {
        const THuffmanCode& C = KHuffmanCodes[LSymbol];
        size_t LNode = 0;
        // Starts at the highest of the code's bits, the order in which they arrive on the wire.
        for (int32_t LBit = C.Bits - 1; LBit >= 0; --LBit) {
            if (LNodes[LNode].Value >= 0) Exception::Toss(RSHPackTreeNodeOccupied);
            int16_t& LChild = ((C.Code >> LBit) & 1) ? LNodes[LNode].Child1 : LNodes[LNode].Child0;
            if (LChild < 0) {
                LChild = static_cast<int16_t>(LNodes.size());
                LNodes.emplace_back();
            }
            LNode = static_cast<size_t>(LChild);
        }
        if (LNodes[LNode].Value >= 0 || LNodes[LNode].Child0 >= 0 || LNodes[LNode].Child1 >= 0)
            Exception::Toss(RSHPackTreeNodeOccupied);
        LNodes[LNode].Value = static_cast<int16_t>(LSymbol);
    }
    return LNodes;
}

// Numbers the inner nodes and then, for each of them and each of the 16 nibbles, walks four bits
// down the tree and records where the walk ends. The caller owns the returned table.
THuffmanDecodeTable* BuildHuffmanDecodeTable() {
    const std::vector<TqzvHTTP2_Huffman_TreeNode> LTree = BuildHuffmanTree();
    // Inner nodes get state numbers in the order of the tree; the root is 0.
    std::vector<int16_t> LState(LTree.size(), -1);
    std::vector<size_t> LInner;
    std::vector<uint8_t> LDepth(LTree.size(), 0);
    std::vector<bool> LAllOnes(LTree.size(), false);
    // No bits at all count as valid padding, which is what a text ending on an octet boundary
    // leaves.
    LAllOnes[0] = true;
    // A child is always appended after its parent, so one pass in vector order finds the parent's
    // depth and all-ones mark already set.
    for (size_t N = 0; N < LTree.size(); ++N) {
        if (LTree[N].Value >= 0) continue;
        LState[N] = static_cast<int16_t>(LInner.size());
        LInner.push_back(N);
        for (int32_t B = 0; B < 2; ++B) {
            int16_t LChild = B ? LTree[N].Child1 : LTree[N].Child0;
            if (LChild < 0) continue;
            LDepth[static_cast<size_t>(LChild)] = static_cast<uint8_t>(LDepth[N] + 1);
            LAllOnes[static_cast<size_t>(LChild)] = LAllOnes[N] && B == 1;
        }
    }
    auto* LTable = new THuffmanDecodeTable{};
    // S is the state number and LInner[S] its tree node. The root was numbered first and is state
    // 0, where decoding begins.
    for (size_t S = 0; S < LInner.size(); ++S) {
        LTable->Depth[S] = LDepth[LInner[S]];
        LTable->AllOnes[S] = LAllOnes[LInner[S]];
        for (uint32_t LNibble = 0; LNibble < 16; ++LNibble) {
            THuffmanStep& LStep = LTable->Steps[S][LNibble];
            size_t LNode = LInner[S];
            LStep = THuffmanStep{0, 0, 0};
            for (int32_t LBit = 3; LBit >= 0; --LBit) {
                int16_t LChild = ((LNibble >> LBit) & 1) ? LTree[LNode].Child1 : LTree[LNode].Child0;
                if (LChild < 0) {
                    LStep.Flags |= KStepInvalid;
                    break;
                }
                LNode = static_cast<size_t>(LChild);
                // EOS is tested before the general leaf case, because its value 256 does not fit
                // in the octet Symbol.
                if (LTree[LNode].Value == KHuffmanEOS) {
                    LStep.Flags |= KStepEOS;
                    break;
                }
                if (LTree[LNode].Value >= 0) {
                    LStep.Flags |= KStepEmit;
                    LStep.Symbol = static_cast<uint8_t>(LTree[LNode].Value);
                    // A symbol is complete, so the rest of the nibble starts a new code at the
                    // root. From the state of four zero bits, the nibble 0111 first completes '0'
                    // (00000) and then leaves 111 as the start of the next code.
                    LNode = 0;
                }
            }
            // After EOS the walk stands on a leaf, which has no state number. State 0 takes its
            // place so that Next is always a valid subscript.
            LStep.Next = static_cast<uint8_t>(LState[LNode] < 0 ? 0 : LState[LNode]);
        }
    }
    return LTable;
}

// The table is built by the first caller. The language makes the initialization of a local static
// safe for several threads, and the table is not changed afterwards.
const THuffmanDecodeTable& HuffmanDecodeTable() {
    static const std::unique_ptr<THuffmanDecodeTable> LTable(BuildHuffmanDecodeTable());
    return *LTable;
}

// Two nibble steps joined: a whole octet per step, with up to two symbols.
struct THuffmanOctetStep {
    uint8_t Next;
    uint8_t Flags;  // KStepEOS, KStepInvalid; the symbol count in the top bits
    uint8_t Symbol[2];
};

// Takes 256 * 256 steps of 4 octets, 256 KiB in all, in return for one lookup per input octet.
struct THuffmanOctetTable {
    THuffmanOctetStep Steps[256][256];
};

const THuffmanOctetTable& HuffmanOctetTable() {
    // Runs the nibble table twice for each state and octet, the high nibble first. For octet 0x07
    // at the root, the first nibble emits nothing and the second completes '0', so the step holds
    // the count 1, the symbol '0' and the state reached by 111.
    static const std::unique_ptr<THuffmanOctetTable> LTable([] {
        const THuffmanDecodeTable& T = HuffmanDecodeTable();
        auto* L = new THuffmanOctetTable{};
        for (size_t S = 0; S < 256; ++S)
            for (size_t C = 0; C < 256; ++C) {
                const THuffmanStep& A = T.Steps[S][C >> 4];
                const THuffmanStep& B = T.Steps[A.Next][C & 0x0F];
                THuffmanOctetStep& O = L->Steps[S][C];
                const uint8_t LCount = static_cast<uint8_t>((A.Flags & KStepEmit) + (B.Flags & KStepEmit));
                O.Next = B.Next;
                O.Flags = static_cast<uint8_t>(((A.Flags | B.Flags) & (KStepEOS | KStepInvalid)) | (LCount << 4));
                // If just the second nibble emits, its symbol must still come first, as the
                // decoder keeps the first symbols up to the count. With no emission both places
                // hold values that the next write covers.
                O.Symbol[0] = (A.Flags & KStepEmit) ? A.Symbol : B.Symbol;
                O.Symbol[1] = B.Symbol;
            }
        return L;
    }());
    return *LTable;
}

// Names the error from the flags gathered over a whole string. If both failures occurred, EOS is
// the one reported.
[[noreturn]] void HuffmanStepFailed(uint8_t aFlags) {
    Exception::Toss((aFlags & KStepEOS) ? RSHPackHuffmanEOS : RSHPackInvalidHuffmanCode);
}

//--- Integers (RFC 7541 section 5.1) ---------------------------------------------------

size_t IntegerSize(uint32_t aValue, int32_t aPrefixBits) {
    const uint32_t LMask = (1u << aPrefixBits) - 1;
    if (aValue < LMask) return 1;
    aValue -= LMask;
    size_t LSize = 2;
    for (; aValue >= 128; aValue >>= 7) ++LSize;
    return LSize;
}

// Fills the prefix with ones when the value does not fit below it, and writes the rest in groups
// of seven bits, lowest first, with the top bit set on all but the last. With 7 prefix bits and
// flags 0x80, 300 leaves 300 - 127 = 173 and becomes 0xFF 0xAD 0x01. The caller provides
// IntegerSize octets and gets back the position behind them.
uint8_t* WriteInteger(uint8_t* aOut, uint8_t aFlags, int32_t aPrefixBits, uint32_t aValue) {
    const uint32_t LMask = (1u << aPrefixBits) - 1;
    if (aValue < LMask) {
        *aOut++ = static_cast<uint8_t>(aFlags | aValue);
        return aOut;
    }
    *aOut++ = static_cast<uint8_t>(aFlags | LMask);
    aValue -= LMask;
    for (; aValue >= 128; aValue >>= 7) *aOut++ = static_cast<uint8_t>((aValue & 0x7F) | 0x80);
    *aOut++ = static_cast<uint8_t>(aValue);
    return aOut;
}

// aHuffman and aCodedLength must come from the same UseHuffman call for this text. The length goes
// out before the octets, so a wrong one would shift the reader for the rest of the block.
uint8_t* WriteString(uint8_t* aOut, std::string_view aText, bool aHuffman, size_t aCodedLength) {
    aOut = WriteInteger(aOut, aHuffman ? 0x80 : 0x00, 7, static_cast<uint32_t>(aCodedLength));
    if (aHuffman) return HuffmanEncode(aText, aOut);
    // An empty view may have a null pointer, which memcpy must not be given even for zero octets.
    if (!aText.empty()) std::memcpy(aOut, aText.data(), aText.size());
    return aOut + aText.size();
}

//--- Lookups --------------------------------------------------------------------------------

uint64_t HashOf(std::string_view aText) { return std::hash<std::string_view>()(aText); }

// Combines the two hashes unequally, so that a name and a value that change places get a different
// result. Entries and lookups both have to use this function, or equal fields would not meet in
// the index.
uint64_t FieldHashOf(uint64_t aNameHash, std::string_view aValue) {
    return (aNameHash * 0x9E3779B97F4A7C15ull) ^ (HashOf(aValue) + 0x7F4A7C159E3779B9ull);
}

// The static table's names by hash: open addressing over 128 slots, each
// naming the first and last index with that name (equal names are
// neighbours in the table).
struct TStaticName {
    // The stored hash lets most probes of a foreign slot end without comparing text.
    uint64_t Hash = 0;
    uint8_t First = 0;  // 0: an empty slot
    uint8_t Last = 0;
};

using TStaticNames = std::array<TStaticName, 128>;

// The 61 entries have 52 different names, so the 128 slots keep free ones and every probe comes to
// an end. The hash need only agree within the running process, as the table is built at run time.
const TStaticNames& StaticNames() {
    static const TStaticNames LNames = [] {
        TStaticNames L{};
        for (int32_t I = 1; I <= KqzvHPackStaticTableLength; ++I) {
            const uint64_t H = HashOf(KStaticTable[I - 1].Name);
            size_t S = H & 127;
            while (L[S].First && std::string_view(KStaticTable[L[S].First - 1].Name) != KStaticTable[I - 1].Name)
                S = (S + 1) & 127;
            // First stays at the lowest index of a name, while Last moves on with each further
            // entry. For ":status" the slot ends with First 8 and Last 14.
            if (!L[S].First) L[S] = TStaticName{H, static_cast<uint8_t>(I), static_cast<uint8_t>(I)};
            L[S].Last = static_cast<uint8_t>(I);
        }
        return L;
    }();
    return LNames;
}

// Probes from the slot of the hash up to an empty one, which proves that the name is absent. aHash
// must be the HashOf value of aName, because the slots were placed by it.
const TStaticName* FindStaticName(std::string_view aName, uint64_t aHash) {
    const TStaticNames& L = StaticNames();
    for (size_t S = aHash & 127; L[S].First; S = (S + 1) & 127)
        if (L[S].Hash == aHash && aName == KStaticTable[L[S].First - 1].Name) return &L[S];
    return nullptr;
}

// True when the text lies in the storage of AString (a view into it).
bool Inside(std::string_view aText, const String& AString) {
    // The built-in comparison of pointers into different objects has no specified result, whereas
    // std::less_equal gives a total order. The end counts as inside too, which costs at most an
    // unneeded copy.
    std::less_equal<const char*> LE;
    return !aText.empty() && LE(AString.data(), aText.data()) &&
           LE(aText.data(), AString.data() + AString.capacity());
}

}  // namespace

//--- Huffman coding ------------------------------------------------------------------------------

size_t HuffmanEncodedLength(std::string_view aText) {
    uint64_t LBits = 0;
    for (unsigned char C : aText) LBits += KHuffmanCodes[C].Bits;
    return static_cast<size_t>((LBits + 7) / 8);
}

// Gathers codes at the low end of LAcc and writes an octet whenever eight bits are pending. At
// most 7 bits wait when a code of at most 30 is added, so the pending bits fit easily. Bits
// already written stay above them and are cut off by the cast. aOut needs room for
// HuffmanEncodedLength octets.
uint8_t* HuffmanEncode(std::string_view aText, uint8_t* aOut) {
    uint64_t LAcc = 0;
    int32_t LBits = 0;
    for (unsigned char C : aText) {
        const THuffmanCode& LCode = KHuffmanCodes[C];
        LAcc = (LAcc << LCode.Bits) | LCode.Code;
        LBits += LCode.Bits;
        while (LBits >= 8) {
            LBits -= 8;
            *aOut++ = static_cast<uint8_t>(LAcc >> LBits);
        }
    }
    // Fills the last octet with ones, the start of the EOS code, which a decoder accepts as
    // padding. A lone '0' has 5 zero bits pending and becomes 0x07.
    if (LBits > 0) *aOut++ = static_cast<uint8_t>((LAcc << (8 - LBits)) | (0xFFu >> LBits));
    return aOut;
}

// Appends to aOut and leaves what it already holds in place.
void HuffmanEncode(std::string_view aText, TIdBytes& aOut) {
    const size_t LStart = aOut.size();
    aOut.resize(LStart + HuffmanEncodedLength(aText));
    HuffmanEncode(aText, aOut.data() + LStart);
}

// Replaces aOut by the decoded text. It is first enlarged to the longest result possible, filled
// through a raw pointer and cut to length at the end. An empty input gives an empty text. If an
// error is thrown, aOut keeps the enlarged size and its content is of no use.
void HuffmanDecode(const uint8_t* aData, size_t aLength, String& aOut) {
    const THuffmanDecodeTable& T = HuffmanDecodeTable();
    const THuffmanOctetTable& O = HuffmanOctetTable();
    // Five bits are the shortest code; two more octets for the writes a
    // step makes without emitting.
    aOut.resize(aLength * 8 / 5 + 3);
    char* LOut = aOut.data();
    uint8_t LState = 0;
    // A failed step leads back to the root and decoding goes on without a
    // branch per octet; the failure is raised after the loop.
    uint8_t LFlags = 0;
    for (size_t I = 0; I < aLength; ++I) {
        const THuffmanOctetStep& S = O.Steps[LState][aData[I]];
        LOut[0] = static_cast<char>(S.Symbol[0]);
        LOut[1] = static_cast<char>(S.Symbol[1]);
        // Both symbols were stored without a test; moving by the count of 0, 1 or 2 decides which
        // of them remain.
        LOut += S.Flags >> 4;
        LFlags |= S.Flags;
        LState = S.Next;
    }
    // The failure flags come first, because after a failed step the state no longer says anything
    // about padding. The mask drops the symbol counts that were gathered along with the flags.
    if (LFlags & (KStepEOS | KStepInvalid)) HuffmanStepFailed(LFlags);
    // Padding only fills up the last octet, so 8 or more bits since the last symbol are an error
    // even if they are all ones. A single octet 0xFF ends at depth 8 and is refused here, while
    // 0x07 ends at depth 3 and passes.
    if (T.Depth[LState] > 7) Exception::Toss(RSHPackPaddingExceeds);
    if (!T.AllOnes[LState]) Exception::Toss(RSHPackInvalidPadding);
    aOut.resize(static_cast<size_t>(LOut - aOut.data()));
}

//--- TqzvHTTP2_DynamicTable --------------------------------------------------------------------------

void TqzvHTTP2_DynamicTable::SetMaxTableSize(int32_t aValue) {
    // A negative size counts as 0, which empties the table. Entries are dropped oldest first until
    // the rest fits.
    FMaxTableSize = aValue < 0 ? 0 : aValue;
    while (FCount > 0 && FUsedSize > FMaxTableSize) EvictOldest();
}

void TqzvHTTP2_DynamicTable::EvictOldest() {
    // The slot keeps its strings' storage for the entries to come.
    FUsedSize -= Slot(FCount - 1).Size();
    // The hash indexes are left alone, since IndexLookup recognizes an evicted entry by its
    // sequence number. The count may only drop after the size was taken, because Slot counts from
    // the newest entry and FCount - 1 is the oldest. The table must not be empty here.
    --FCount;
}

// Moves the entries to a ring of twice the size, the oldest to position 0 and the newest to FCount
// - 1, so that FHead is the next free position. Sizes run 16, 32, 64 and so on; they must stay
// powers of two because positions are found with a mask.
void TqzvHTTP2_DynamicTable::Grow() {
    std::vector<TqzvHTTP2_TableEntry> LRing(FRing.empty() ? 16 : FRing.size() * 2);
    for (int32_t I = 0; I < FCount; ++I) LRing[static_cast<size_t>(I)] = std::move(Slot(FCount - 1 - I));
    FRing = std::move(LRing);
    FHead = static_cast<size_t>(FCount);
}

// Adds the pair as the newest entry, index 0, and evicts old entries until it fits. It returns
// false if the pair alone is larger than the table. Such a pair empties the table and is no error,
// and both ends of a connection have to treat it alike to stay in step.
bool TqzvHTTP2_DynamicTable::AddItem(std::string_view aName, std::string_view aValue) {
    const int64_t LSize = int64_t(aName.size()) + int64_t(aValue.size()) + KqzvHPackEntryOverhead;
    if (LSize > FMaxTableSize) {
        Clear();
        return false;
    }
    while (FCount > 0 && FUsedSize + LSize > FMaxTableSize) EvictOldest();
    if (static_cast<size_t>(FCount) == FRing.size()) Grow();
    // FHead counts on without wrapping and is masked when used. Evicted entries leave their
    // strings in the slot, so assigning to them can often do without an allocation.
    TqzvHTTP2_TableEntry& LEntry = FRing[FHead & (FRing.size() - 1)];
    if (Inside(aName, LEntry.Name) || Inside(aName, LEntry.Value) || Inside(aValue, LEntry.Name) ||
        Inside(aValue, LEntry.Value)) {
        // The pair was read from the evicted entry whose slot it takes.
        String LName(aName), LValue(aValue);
        LEntry.Name = std::move(LName);
        LEntry.Value = std::move(LValue);
    } else {
        LEntry.Name.assign(aName);
        LEntry.Value.assign(aValue);
    }
    // The slot may have served an earlier entry, so the flag is set afresh.
    LEntry.Sensitive = false;
    ++FHead;
    ++FCount;
    FUsedSize += LSize;
    const uint64_t LSeq = FInserted++;
    // Hashes are kept up to date only after a lookup has built the indexes. A table that is merely
    // read by number, as in decoding, does not pay for them.
    if (FIndexed) {
        const uint64_t LNameHash = HashOf(LEntry.Name);
        // A refusal by either index leads to a rebuild of both. The counters already include the
        // new entry, so the rebuild picks it up.
        if (!IndexEntry(FFieldIndex, FieldHashOf(LNameHash, LEntry.Value), LSeq) ||
            !IndexEntry(FNameIndex, LNameHash, LSeq))
            RebuildIndexes();
    }
    return true;
}

// Carries the entry to the old end by swapping neighbours and then drops it, so the order of the
// others is kept. Returns false for an index outside the table.
bool TqzvHTTP2_DynamicTable::DeleteItem(int32_t aIndex) {
    if (aIndex < 0 || aIndex >= FCount) return false;
    FUsedSize -= Slot(aIndex).Size();
    for (int32_t I = aIndex; I < FCount - 1; ++I) std::swap(Slot(I), Slot(I + 1));
    --FCount;
    // The entries behind it moved: their numbers changed.
    FIndexed = false;
    return true;
}

// Forgets the entries but keeps the ring and its strings for reuse. The sequence numbers go on
// from where they were.
void TqzvHTTP2_DynamicTable::Clear() {
    FCount = 0;
    FUsedSize = 0;
    FIndexed = false;
}

// Records the entry as the newest one with its hash. Returns false, with nothing stored, if the
// index has no room; an index without slots is refused the same way, before the mask is computed.
// Since at least half of the slots stay free, the probe always reaches an empty one.
bool TqzvHTTP2_DynamicTable::IndexEntry(TIndex& aIndex, uint64_t aHash, uint64_t aSeq) const {
    // Stale slots stay until the next rebuild; half full means rebuild.
    if ((aIndex.Used + 1) * 2 > aIndex.Slots.size()) return false;
    const size_t LMask = aIndex.Slots.size() - 1;
    for (size_t S = aHash & LMask;; S = (S + 1) & LMask) {
        TIndexSlot& L = aIndex.Slots[S];
        // Numbers are stored plus one, so that 0 can mark an empty slot although the first entry
        // has the number 0.
        if (L.SeqPlus1 == 0) {
            L = TIndexSlot{aHash, aSeq + 1};
            ++aIndex.Used;
            return true;
        }
        if (L.Hash == aHash) {
            // The newer entry takes over the slot. It has the smaller index and will be evicted
            // later than the one it replaces.
            L.SeqPlus1 = aSeq + 1;
            return true;
        }
    }
}

void TqzvHTTP2_DynamicTable::RebuildIndexes() const {
    // Slots are at least four times the entries, so that many additions fit before the next
    // rebuild. With 20 entries, 84 is rounded up to 128 slots; 64 of them may be used, which
    // leaves room for at least 44 new hashes.
    size_t LSize = 64;
    while (LSize < 4 * (static_cast<size_t>(FCount) + 1)) LSize *= 2;
    for (TIndex* I : {&FFieldIndex, &FNameIndex}) {
        I->Slots.assign(LSize, TIndexSlot{});
        I->Used = 0;
    }
    // Oldest first, so the newest entry of a hash stays.
    for (int32_t I = FCount - 1; I >= 0; --I) {
        const TqzvHTTP2_TableEntry& E = Slot(I);
        const uint64_t LSeq = FInserted - 1 - static_cast<uint64_t>(I);
        const uint64_t LNameHash = HashOf(E.Name);
        IndexEntry(FFieldIndex, FieldHashOf(LNameHash, E.Value), LSeq);
        IndexEntry(FNameIndex, LNameHash, LSeq);
    }
    FIndexed = true;
}

// Returns the index of the newest entry recorded for the hash, or -1. The caller still has to
// compare the text, as different texts can share a hash. The indexes must have been built, since
// an index without slots has no usable mask.
int32_t TqzvHTTP2_DynamicTable::IndexLookup(const TIndex& aIndex, uint64_t aHash) const {
    const size_t LMask = aIndex.Slots.size() - 1;
    for (size_t S = aHash & LMask; aIndex.Slots[S].SeqPlus1 != 0; S = (S + 1) & LMask) {
        const TIndexSlot& L = aIndex.Slots[S];
        if (L.Hash != aHash) continue;
        const uint64_t LSeq = L.SeqPlus1 - 1;
        // Evicted, and every older entry of that hash with it.
        if (LSeq + static_cast<uint64_t>(FCount) < FInserted) return -1;
        // With 10 insertions and 4 entries left, the numbers 6 to 9 are alive. Number 5 fails the
        // test above because 5 + 4 < 10, and number 6 gives index 10 - 1 - 6 = 3, the oldest
        // entry.
        return static_cast<int32_t>(FInserted - 1 - LSeq);
    }
    return -1;
}

// Index 0 is the newest entry. The pointer leads into the ring, so it is good only until the table
// changes.
const TqzvHTTP2_TableEntry* TqzvHTTP2_DynamicTable::GetItem(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= FCount) return nullptr;
    return &Slot(aIndex);
}

int32_t TqzvHTTP2_DynamicTable::GetBestMatchingIndex(const TqzvHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
    const uint64_t LNameHash = HashOf(aField.Name);
    return FindField(aField.Name, LNameHash, aField.Value, FieldHashOf(LNameHash, aField.Value), aIsFullMatch);
}

// Looks for an entry with equal name and value first, then for one with an equal name. A result of
// 0 or more with aIsFullMatch false means that only the name matches, and -1 means neither does.
// The caller passes the hashes, so a name is hashed once for the static and the dynamic search.
int32_t TqzvHTTP2_DynamicTable::FindField(std::string_view aName, uint64_t aNameHash, std::string_view aValue,
                                          uint64_t aFieldHash, bool& aIsFullMatch) const {
    aIsFullMatch = false;
    if (FCount == 0) return -1;
    // Builds the indexes on demand, so even this const method may write to the table's state.
    if (!FIndexed) RebuildIndexes();
    // A hash that two different fields share only costs a missed match.
    const int32_t LFull = IndexLookup(FFieldIndex, aFieldHash);
    if (LFull >= 0 && Slot(LFull).Name == aName && Slot(LFull).Value == aValue) {
        aIsFullMatch = true;
        return LFull;
    }
    const int32_t LName = IndexLookup(FNameIndex, aNameHash);
    if (LName >= 0 && Slot(LName).Name == aName) return LName;
    return -1;
}

//--- TqzvHTTP2_HeaderTable ------------------------------------------------------------------------------

namespace {

// Holds the static table as full entries, so that GetItem can return the same type for static and
// dynamic indexes.
const std::vector<TqzvHTTP2_TableEntry>& StaticEntries() {
    static const std::vector<TqzvHTTP2_TableEntry> LEntries = [] {
        std::vector<TqzvHTTP2_TableEntry> L;
        for (const TStaticField& F : KStaticTable) L.emplace_back(F.Name, F.Value);
        return L;
    }();
    return LEntries;
}

}  // namespace

const TqzvHTTP2_TableEntry& TqzvHTTP2_HeaderTable::StaticEntry(int32_t Index) {
    // Index 0 wraps to a huge position, and at() throws for it as for any index past the end.
    return StaticEntries().at(static_cast<size_t>(Index - 1));
}

// Indexes 1 to 61 are static and 62 is the newest dynamic entry, at dynamic index 0. Returns
// nullptr for 0, for negative values and for indexes past the last entry, which the decoder turns
// into an error.
const TqzvHTTP2_TableEntry* TqzvHTTP2_HeaderTable::GetItem(int32_t Index) const {
    if (Index >= 1 && Index <= KqzvHPackStaticTableLength) return &StaticEntries()[static_cast<size_t>(Index - 1)];
    if (Index > KqzvHPackStaticTableLength) return FDynamicTable.GetItem(Index - KqzvHPackStaticTableLength - 1);
    return nullptr;
}

// Prefers a full match in the static table, then a full match in the dynamic one, then a static
// name, then a dynamic name. The result is an index as used on the wire, or -1 if not even the
// name is known.
int32_t TqzvHTTP2_HeaderTable::GetBestMatchingIndex(const TqzvHTTP2_TableEntry& aField, bool& aIsFullMatch) const {
    aIsFullMatch = false;
    int32_t LStaticName = -1;
    const uint64_t LHash = HashOf(aField.Name);
    if (const TStaticName* N = FindStaticName(aField.Name, LHash)) {
        // Entries with the same name are neighbours, so a short scan is enough. For ":status" with
        // "404" it runs from 8 and stops at 13; with "418" it finds nothing and leaves 8 as the
        // name match.
        for (int32_t I = N->First; I <= N->Last; ++I) {
            if (aField.Value == KStaticTable[I - 1].Value) {
                aIsFullMatch = true;
                return I;
            }
        }
        LStaticName = N->First;
    }
    bool LFull = false;
    const int32_t LDynamic =
        FDynamicTable.FindField(aField.Name, LHash, aField.Value, FieldHashOf(LHash, aField.Value), LFull);
    if (LFull) {
        aIsFullMatch = true;
        return KqzvHPackStaticTableLength + 1 + LDynamic;
    }
    if (LStaticName > 0) return LStaticName;
    if (LDynamic >= 0) return KqzvHPackStaticTableLength + 1 + LDynamic;
    return -1;
}

//--- TqzvHTTP2_HPACK: decoding -----------------------------------------------------------------------

void TqzvHTTP2_HPACK::ResetTasks() {
    // The strings stay: the field just decoded may still point into them.
    FDecoderCurTask = -1;
    // A current task of -1 means that no field is under way, and the next octet read will be the
    // first of a field.
    for (TqzvHTTP2_DecoderTask& T : FDecoderTasks) T._Type = hpttNone;
    FDecoderAddToTable = false;
    FDecoderSensitive = false;
}

// Reads an integer whose first octet shares its upper bits with flags; aLength must be at least 1.
// Returns the octets used. If FDecodeIntDone is still false, the input ended inside the integer
// and ContDecodeInteger has to take the rest.
int32_t TqzvHTTP2_HPACK::StartDecodeInteger(int32_t aPrefixBits, const uint8_t* aBuffer, size_t aLength) {
    FDecodeIntDone = false;
    const uint32_t LMask = (1u << aPrefixBits) - 1;
    const uint32_t LValue = aBuffer[0] & LMask;
    if (LValue < LMask) {
        FDecodeIntResult = LValue;
        FDecodeIntDone = true;
        FDecodeIntConsumed = 1;
        return 1;
    }
    // All prefix bits are ones, so the octets that follow add to the mask. With 7 bits, 0xFF 0xAD
    // 0x01 gives 127 + 45 + 128 = 300.
    FDecodeIntResult = LMask;
    FDecodeIntAcum = 0;
    FDecodeIntConsumed = 1 + ContDecodeInteger(aBuffer + 1, aLength - 1);
    return FDecodeIntConsumed;
}

// Adds seven bits per octet until one has its top bit clear. The sum and the shift are members, so
// the integer may be split between calls at any octet. An empty buffer uses nothing and leaves it
// unfinished.
int32_t TqzvHTTP2_HPACK::ContDecodeInteger(const uint8_t* aBuffer, size_t aLength) {
    size_t I = 0;
    while (I < aLength) {
        const uint8_t B = aBuffer[I++];
        // Five continuation octets carry 35 bits: more than any value
        // allowed needs.
        if (FDecodeIntAcum > 28) Exception::Toss(RSHPackInvalidInteger);
        FDecodeIntResult += int64_t(B & 0x7F) << FDecodeIntAcum;
        // Checked after each octet while the sum is still held in 64 bits, so later casts to
        // int32_t keep the value.
        if (FDecodeIntResult > INT32_MAX) Exception::Toss(RSHPackInvalidInteger);
        FDecodeIntAcum += 7;
        if (!(B & 0x80)) {
            FDecodeIntDone = true;
            break;
        }
    }
    return static_cast<int32_t>(I);
}

int32_t TqzvHTTP2_HPACK::StartDecodeString(const uint8_t* aBuffer, size_t aLength, TqzvHTTP2_DecoderTask& aTask) {
    FDecodeStrDone = false;
    FDecodeStrHuffman = (aBuffer[0] & 0x80) != 0;
    // Set before the length is read, so that a length cut off by the end of the buffer is resumed
    // by ContDecodeString.
    FDecodeStrState = hpstDecodeLength;
    const int32_t LUsed = StartDecodeInteger(7, aBuffer, aLength);
    if (!FDecodeIntDone) return LUsed;
    // Goes on even if no octets are left. This completes an empty string at the end of the buffer,
    // which would otherwise wait for input it does not need.
    return LUsed + ContDecodeString(aBuffer + LUsed, aLength - static_cast<size_t>(LUsed), aTask);
}

// Finishes the length if necessary, then takes the string's octets. The result is a view, either
// of the caller's buffer or of aTask.StringData. It stands for a finished string only once
// FDecodeStrDone is set. Returns the octets used.
int32_t TqzvHTTP2_HPACK::ContDecodeString(const uint8_t* aBuffer, size_t aLength, TqzvHTTP2_DecoderTask& aTask) {
    size_t LUsed = 0;
    if (FDecodeStrState == hpstDecodeLength) {
        if (!FDecodeIntDone) {
            LUsed = static_cast<size_t>(ContDecodeInteger(aBuffer, aLength));
            if (!FDecodeIntDone) return static_cast<int32_t>(LUsed);
        }
        // Compares the length on the wire before any octet is stored. Huffman text can grow by 8/5
        // when decoded, so the resulting string may be longer than this limit.
        if (FDecodeIntResult > FMaxStringLength) Exception::Toss(RSHPackMaxStringLength);
        FDecodeStrOctetLength = static_cast<int32_t>(FDecodeIntResult);
        FDecodeStrBuffer.clear();
        FDecodeStrState = hpstDecodeData;
    }
    const uint8_t* LData = nullptr;
    // What is still missing. If a string of 10 octets arrives as 4 and 6, the first call buffers 4
    // and returns, and the second wants 6.
    const size_t LWant = static_cast<size_t>(FDecodeStrOctetLength) - FDecodeStrBuffer.size();
    const size_t LAvail = aLength - LUsed;
    bool LFromInput = false;
    if (FDecodeStrBuffer.empty() && LAvail >= LWant) {
        // Whole in this call: decoded straight from the caller's octets.
        LData = aBuffer + LUsed;
        LUsed += LWant;
        LFromInput = true;
    } else {
        const size_t LTake = LAvail < LWant ? LAvail : LWant;
        FDecodeStrBuffer.insert(FDecodeStrBuffer.end(), aBuffer + LUsed, aBuffer + LUsed + LTake);
        LUsed += LTake;
        if (FDecodeStrBuffer.size() < static_cast<size_t>(FDecodeStrOctetLength)) return static_cast<int32_t>(LUsed);
        LData = FDecodeStrBuffer.data();
    }
    const size_t LLength = static_cast<size_t>(FDecodeStrOctetLength);
    if (FDecodeStrHuffman) {
        HuffmanDecode(LData, LLength, aTask.StringData);
        aTask.StringView = aTask.StringData;
    } else if (LFromInput) {
        aTask.StringView = std::string_view(reinterpret_cast<const char*>(LData), LLength);
    } else {
        aTask.StringData.assign(reinterpret_cast<const char*>(LData), LLength);
        aTask.StringView = aTask.StringData;
    }
    FDecodeStrBuffer.clear();
    // One long string should not hold its memory for the life of the decoder. Swapping with an
    // empty vector frees it, which clear does not.
    if (FDecodeStrBuffer.capacity() > 65536) TIdBytes().swap(FDecodeStrBuffer);
    FDecodeStrLength = static_cast<int32_t>(aTask.StringView.size());
    FDecodeStrDone = true;
    FDecodeStrState = hpstStartDecode;
    return static_cast<int32_t>(LUsed);
}

// Chooses the tasks for the field from the leading bits of its first octet. Returns 0 if that
// octet also holds the start of an integer, which the first task has to read again, and 1 if it is
// used up because a literal name follows. Octet 0x44 queues a 6-bit index, here 4, then a value
// string, then the completion.
int32_t TqzvHTTP2_HPACK::DoHandleStartOfPacket(const uint8_t* aBuffer, size_t aLength) {
    if (aLength == 0) return 0;
    const uint8_t B = aBuffer[0];
    TqzvHTTP2_DecoderTask* T = FDecoderTasks;
    FDecoderCurTask = 0;
    // The strings of the field before may point into octets of an earlier
    // call: they are not this field's.
    for (int32_t I = 0; I < 3; ++I) T[I].StringView = {};
    auto SetTasks = [T](TqzvHPackDecoderTaskType A, int32_t AInt, TqzvHPackDecoderTaskType B1,
                        TqzvHPackDecoderTaskType C = hpttNone) {
        T[0]._Type = A;
        // For an integer task this is the number of prefix bits; once the task is done, the
        // decoded value replaces it.
        T[0].IntData = AInt;
        T[1]._Type = B1;
        T[2]._Type = C;
    };
    if (B & 0x80) {  // indexed field
        SetTasks(hpttStartReadInt, 7, hpttHandleFullyIndexed);
        return 0;
    }
    if (B & 0x40) {  // literal with incremental indexing
        FDecoderAddToTable = true;
        if (B == 0x40) {
            SetTasks(hpttStartReadString, 0, hpttStartReadString, hpttHandleNoneIndexed);
            return 1;
        }
        SetTasks(hpttStartReadInt, 6, hpttStartReadString, hpttHandleNameIndexed);
        return 0;
    }
    if (B & 0x20) {  // dynamic table size update
        if (!FDecoderAllowTableSizeUpdates) {
            ResetTasks();
            Exception::Toss(RSHPackTableUpdateNotAllowed);
        }
        SetTasks(hpttStartReadInt, 5, hpttHandleTableUpdate);
        return 0;
    }
    // Literal never indexed (0x10) or without indexing (0x00).
    FDecoderSensitive = (B & 0x10) != 0;
    if ((B & 0x0F) == 0) {
        SetTasks(hpttStartReadString, 0, hpttStartReadString, hpttHandleNoneIndexed);
        return 1;
    }
    SetTasks(hpttStartReadInt, 4, hpttStartReadString, hpttHandleNameIndexed);
    return 0;
}

// Publishes the field and makes the decoder ready for the next. Name and value may be views of the
// caller's octets, the tasks' strings or a table entry, so they have to be used before the next
// decoding call or table change.
void TqzvHTTP2_HPACK::FinishField(std::string_view aName, std::string_view aValue) {
    FFieldName = aName;
    FFieldValue = aValue;
    // Must be read before ResetTasks, which clears the flag.
    FDecoderHeaderField.Sensitive = FDecoderSensitive;
    FDecoderHeaderSize = static_cast<int32_t>(aName.size() + aValue.size() + KqzvHPackEntryOverhead);
    ResetTasks();
    FDecoderAllowTableSizeUpdates = false;
    FDecoderDone = true;
}

// Runs the current task and returns the octets it used. aExecuteMoreTasks comes in false and is
// set when another step can follow at once. It stays false when input is lacking, which keeps the
// task for the next call, and when the field is finished.
int32_t TqzvHTTP2_HPACK::DoExecutePendingTask(const uint8_t* aBuffer, size_t aLength, bool& aExecuteMoreTasks) {
    if (FDecoderCurTask < 0 || FDecoderCurTask > 2) Exception::Toss(RSHPackInvalidTask);
    TqzvHTTP2_DecoderTask& T = FDecoderTasks[FDecoderCurTask];
    switch (T._Type) {
        case hpttStartReadInt:
        case hpttContReadInt: {
            if (aLength == 0) return 0;
            const int32_t LUsed = T._Type == hpttStartReadInt ? StartDecodeInteger(T.IntData, aBuffer, aLength)
                                                               : ContDecodeInteger(aBuffer, aLength);
            if (FDecodeIntDone) {
                T.IntData = static_cast<int32_t>(FDecodeIntResult);
                ++FDecoderCurTask;
                aExecuteMoreTasks = true;
            } else {
                // The next call has to continue this integer; starting over would take a
                // continuation octet for a prefix.
                T._Type = hpttContReadInt;
            }
            return LUsed;
        }
        case hpttStartReadString:
        case hpttContReadString: {
            if (aLength == 0) return 0;
            const int32_t LUsed = T._Type == hpttStartReadString ? StartDecodeString(aBuffer, aLength, T)
                                                                  : ContDecodeString(aBuffer, aLength, T);
            if (FDecodeStrDone) {
                T.IntData = FDecodeStrLength;
                ++FDecoderCurTask;
                aExecuteMoreTasks = true;
            } else {
                T._Type = hpttContReadString;
            }
            return LUsed;
        }
        case hpttHandleFullyIndexed: {
            const TqzvHTTP2_TableEntry* E = FHeaderTable.GetItem(FDecoderTasks[0].IntData);
            // An index of 0 ends here as well, because GetItem has no entry for it.
            if (!E) Exception::Toss(RSHPackItemNotFound);
            FinishField(E->Name, E->Value);
            return 0;
        }
        case hpttHandleNameIndexed: {
            const TqzvHTTP2_TableEntry* E = FHeaderTable.GetItem(FDecoderTasks[0].IntData);
            if (!E) Exception::Toss(RSHPackItemNotFound);
            std::string_view LName = E->Name;
            const std::string_view LValue = FDecoderTasks[1].StringView;
            if (FDecoderAddToTable) {
                // Adding may evict the entry the name comes from.
                FDecoderTasks[0].StringData.assign(LName);
                LName = FDecoderTasks[0].StringData;
                // The value lies in the caller's octets or in the task's string, not in the table,
                // so evictions cannot touch it. A field too large for the table is still reported.
                FHeaderTable.AddItem(LName, LValue);
            }
            FinishField(LName, LValue);
            return 0;
        }
        case hpttHandleNoneIndexed: {
            const std::string_view LName = FDecoderTasks[0].StringView;
            const std::string_view LValue = FDecoderTasks[1].StringView;
            if (FDecoderAddToTable) FHeaderTable.AddItem(LName, LValue);
            FinishField(LName, LValue);
            return 0;
        }
        // A size update yields no field. It is applied at once, and the loop in DecodeField then
        // goes on with the next octet of the same input.
        case hpttHandleTableUpdate: {
            if (FDecoderTasks[0].IntData > FDynamicTableSizeLimit) Exception::Toss(RSHPackTableSizeLimit);
            FHeaderTable.SetMaxDynamicTableSize(FDecoderTasks[0].IntData);
            ResetTasks();
            aExecuteMoreTasks = true;
            return 0;
        }
        default:
            Exception::Toss(RSHPackInvalidTask);
    }
}

void TqzvHTTP2_HPACK::KeepPendingStrings() {
    // A field continues with the next call: strings read straight from this
    // call's octets move into the tasks' own storage.
    for (TqzvHTTP2_DecoderTask& T : FDecoderTasks) {
        // A view that already starts at its own StringData is left alone, as there is nothing to
        // move.
        if (!T.StringView.empty() && T.StringView.data() != T.StringData.data()) {
            T.StringData.assign(T.StringView);
            T.StringView = T.StringData;
        }
    }
}

// Decodes up to the end of one field and returns the octets used. FDecoderDone tells whether a
// field is complete; if not, the input ran out and the next call must bring the octets that
// follow. 0xFF is kept from the short path because its index goes on in further octets, while 0x82
// is simply index 2.
int32_t TqzvHTTP2_HPACK::DecodeField(const uint8_t* aBuffer, size_t aLength) {
    if (FDecoderCurTask < 0 && aLength > 0 && (aBuffer[0] & 0x80) && aBuffer[0] != 0xFF) {
        // An indexed field in one octet, the most frequent representation:
        // the task machine's three steps at once.
        const TqzvHTTP2_TableEntry* E = FHeaderTable.GetItem(aBuffer[0] & 0x7F);
        if (!E) Exception::Toss(RSHPackItemNotFound);
        FinishField(E->Name, E->Value);
        return 1;
    }
    FDecoderAllowTableSizeUpdates = true;
    size_t LPos = 0;
    bool LMore = true;
    while (LMore) {
        if (FDecoderCurTask < 0) {
            FDecoderDone = false;
            if (LPos >= aLength) break;
            LPos += static_cast<size_t>(DoHandleStartOfPacket(aBuffer + LPos, aLength - LPos));
        } else {
            // Cleared before each task, so the loop ends unless the task asks for more.
            LMore = false;
            LPos += static_cast<size_t>(DoExecutePendingTask(aBuffer + LPos, aLength - LPos, LMore));
        }
    }
    if (FDecoderCurTask >= 0) KeepPendingStrings();
    return static_cast<int32_t>(LPos);
}

// For callers that take single fields. The text is copied, so FDecoderHeaderField stays good after
// aBuffer is gone; with an incomplete field its name and value are left as they were.
int32_t TqzvHTTP2_HPACK::Decode(const uint8_t* aBuffer, size_t aLength) {
    const int32_t LUsed = DecodeField(aBuffer, aLength);
    if (FDecoderDone) {
        FDecoderHeaderField.Name.assign(FFieldName);
        FDecoderHeaderField.Value.assign(FFieldValue);
    }
    return LUsed;
}

int32_t TqzvHTTP2_HPACK::Decode(const TIdBytes& aBuffer, int32_t aOffset) {
    // An offset equal to the size is accepted and decodes zero octets.
    if (aOffset < 0 || static_cast<size_t>(aOffset) > aBuffer.size()) return 0;
    return Decode(aBuffer.data() + aOffset, aBuffer.size() - static_cast<size_t>(aOffset));
}

// Decodes a whole header block into lines of the form name=value. An exception can leave the
// dynamic table with part of the block's fields applied, so later blocks could then resolve
// indexes to other entries than the sender meant.
void TqzvHTTP2_HPACK::Decode(const uint8_t* aBuffer, size_t aLength, TStrings& aHeaders,
                             const TqzvHPackFieldCheck& aCheck) {
    aHeaders.Clear();
    // An earlier call may have stopped or thrown inside a field, and its remaining task and string
    // octets must not run into this block.
    ResetTasks();
    FDecodeStrState = hpstStartDecode;
    FDecodeStrBuffer.clear();
    TUpdateScope<TStrings> LUpdate(aHeaders);
    // Blocks of a connection tend to carry as many fields as the last one.
    aHeaders.SetCapacity(FLastFieldCount);
    int64_t LListSize = 0;
    size_t LPos = 0;
    while (LPos < aLength) {
        LPos += static_cast<size_t>(DecodeField(aBuffer + LPos, aLength - LPos));
        if (!FDecoderDone) Exception::Toss(RSHPackIncompleteBlock);
        if (FFieldName.empty()) throw TqzvHTTP2Exception(h2erCOMPRESSION_ERROR, RSHPackEmptyFieldName);
        // Each size includes the per-entry overhead, so many tiny fields reach the limit too. The
        // test comes before the line is added.
        LListSize += FDecoderHeaderSize;
        if (LListSize > FMaxHeaderListSize)
            throw TqzvHTTP2Exception(h2erENHANCE_YOUR_CALM, Format(RSHPackHeaderListTooLarge, {FMaxHeaderListSize}));
        // Sees the field before it enters the list, and an exception from it ends the block.
        if (aCheck) aCheck(FFieldName, FFieldValue);
        FLine.assign(FFieldName);
        FLine += '=';
        FLine.append(FFieldValue);
        aHeaders.Add(FLine);
    }
    FLastFieldCount = aHeaders.Count();
}

void TqzvHTTP2_HPACK::Decode(const TIdBytes& aBuffer, int32_t aOffset, int32_t aLength, TStrings& aHeaders,
                             const TqzvHPackFieldCheck& aCheck) {
    // aLength acts as the end position in aBuffer, not as a count from aOffset: offset 9 with
    // length 100 decodes octets 9 to 99. An end past the buffer is cut to its size, and an offset
    // outside the range just clears the list.
    int64_t LEnd = aLength;
    if (LEnd > static_cast<int64_t>(aBuffer.size())) LEnd = static_cast<int64_t>(aBuffer.size());
    if (aOffset < 0 || aOffset > LEnd) {
        aHeaders.Clear();
        return;
    }
    Decode(aBuffer.data() + aOffset, static_cast<size_t>(LEnd - aOffset), aHeaders, aCheck);
}

//--- TqzvHTTP2_HPACK: encoding ------------------------------------------------------------------------------

struct TqzvHTTP2_HPACK::TFieldPlan {
    // Index 0 means that the name is written as text. Flags holds the bits above the integer
    // prefix in the first octet. The coded lengths are kept so that writing need not compute them
    // again, and Total is the exact size of the whole field.
    int32_t Index = 0;
    bool Full = false;
    uint8_t Flags = 0;
    int32_t PrefixBits = 0;
    bool AddToTable = false;
    bool NameHuffman = false;
    bool ValueHuffman = false;
    size_t NameCoded = 0;
    size_t ValueCoded = 0;
    size_t Total = 0;
};

// Decides the form of a string and gives its length in that form, without the length prefix. With
// h2huIfSmaller a tie goes to plain text: "0" needs one octet either way and stays plain, while
// "000" shrinks to 2 and is coded.
bool TqzvHTTP2_HPACK::UseHuffman(std::string_view aText, size_t& aCodedLength) const {
    switch (FHuffmanStrategy) {
        case h2huNever:
            aCodedLength = aText.size();
            return false;
        case h2huAlways:
            aCodedLength = HuffmanEncodedLength(aText);
            return true;
        case h2huIfSmaller:
            break;
    }
    const size_t LHuffman = HuffmanEncodedLength(aText);
    if (LHuffman < aText.size()) {
        aCodedLength = LHuffman;
        return true;
    }
    aCodedLength = aText.size();
    return false;
}

// Chooses the form of a field and computes its exact size, but writes nothing and adds nothing to
// the table. A plan refers to the table as it is now, so it must be written before the next field
// is planned. Returns true if an index alone represents the field.
bool TqzvHTTP2_HPACK::PlanField(const TqzvHTTP2_TableEntry& aField, TFieldPlan& aPlan) const {
    aPlan = TFieldPlan{};
    bool LFull = false;
    const int32_t LIndex = FHeaderTable.GetBestMatchingIndex(aField, LFull);
    if (LFull) {
        aPlan.Index = LIndex;
        aPlan.Full = true;
        aPlan.Total = IntegerSize(static_cast<uint32_t>(LIndex), 7);
        return true;
    }
    if (aField.Sensitive) {
        aPlan.Flags = 0x10;
        aPlan.PrefixBits = 4;
    } else if (FHeaderTable.MaxDynamicTableSize() >= aField.Size()) {
        aPlan.Flags = 0x40;
        aPlan.PrefixBits = 6;
        aPlan.AddToTable = true;
    } else {
        aPlan.Flags = 0x00;
        aPlan.PrefixBits = 4;
    }
    aPlan.Index = LIndex > 0 ? LIndex : 0;
    // With no dynamic match, ":status" and "418" take index 8 in one octet. Huffman would need 17
    // bits, 3 octets, for the value, so h2huIfSmaller keeps it plain: one length octet and 3 of
    // text, 5 in all.
    aPlan.Total = IntegerSize(static_cast<uint32_t>(aPlan.Index), aPlan.PrefixBits);
    if (aPlan.Index == 0) {
        aPlan.NameHuffman = UseHuffman(aField.Name, aPlan.NameCoded);
        aPlan.Total += IntegerSize(static_cast<uint32_t>(aPlan.NameCoded), 7) + aPlan.NameCoded;
    }
    aPlan.ValueHuffman = UseHuffman(aField.Value, aPlan.ValueCoded);
    aPlan.Total += IntegerSize(static_cast<uint32_t>(aPlan.ValueCoded), 7) + aPlan.ValueCoded;
    return false;
}

// Carries out a plan from PlanField for the same field and needs aPlan.Total octets at aOut. The
// table is changed last, since the index just written counts from the state before; a decoder adds
// the entry at the same point.
uint8_t* TqzvHTTP2_HPACK::WriteField(const TqzvHTTP2_TableEntry& aField, const TFieldPlan& aPlan, uint8_t* aOut) {
    if (aPlan.Full) return WriteInteger(aOut, 0x80, 7, static_cast<uint32_t>(aPlan.Index));
    aOut = WriteInteger(aOut, aPlan.Flags, aPlan.PrefixBits, static_cast<uint32_t>(aPlan.Index));
    if (aPlan.Index == 0) aOut = WriteString(aOut, aField.Name, aPlan.NameHuffman, aPlan.NameCoded);
    aOut = WriteString(aOut, aField.Value, aPlan.ValueHuffman, aPlan.ValueCoded);
    if (aPlan.AddToTable) FHeaderTable.AddItem(aField.Name, aField.Value);
    return aOut;
}

// Octets that WritePendingUpdates will write. -1 marks that nothing is pending. For a table set to
// 0 and then to 4096, both values are sent: 1 octet for the 0 and 3 for the 4096.
size_t TqzvHTTP2_HPACK::PendingUpdatesSize() const {
    if (FTableSizeUpdateFinalValue < 0) return 0;
    size_t LSize = IntegerSize(static_cast<uint32_t>(FTableSizeUpdateFinalValue), 5);
    if (FTableSizeUpdateMinValue != FTableSizeUpdateFinalValue)
        LSize += IntegerSize(static_cast<uint32_t>(FTableSizeUpdateMinValue), 5);
    return LSize;
}

uint8_t* TqzvHTTP2_HPACK::WritePendingUpdates(uint8_t* aOut) {
    if (FTableSizeUpdateFinalValue < 0) return aOut;
    // The lowest size goes first. The table was cut down to it in between, and the peer has to
    // evict the same entries before it takes the final size.
    if (FTableSizeUpdateMinValue != FTableSizeUpdateFinalValue)
        aOut = WriteInteger(aOut, 0x20, 5, static_cast<uint32_t>(FTableSizeUpdateMinValue));
    aOut = WriteInteger(aOut, 0x20, 5, static_cast<uint32_t>(FTableSizeUpdateFinalValue));
    // Cleared once written, so that a change is announced a single time.
    FTableSizeUpdateMinValue = -1;
    FTableSizeUpdateFinalValue = -1;
    return aOut;
}

// Writes as many leading fields as fit behind aOffset without enlarging the buffer. FieldCount
// tells where the caller has to go on with the rest. UsedBytes can be above 0 with no field
// written, when only size updates fitted.
void TqzvHTTP2_HPACK::Encode(TIdBytes& aBuffer, int32_t aOffset, const std::vector<TqzvHTTP2_TableEntry>& aHeaders,
                             int32_t& UsedBytes, int32_t& FieldCount) {
    UsedBytes = 0;
    FieldCount = 0;
    if (aOffset < 0 || static_cast<size_t>(aOffset) > aBuffer.size()) return;
    uint8_t* const LStart = aBuffer.data() + aOffset;
    size_t LRoom = aBuffer.size() - static_cast<size_t>(aOffset);
    const size_t LUpdates = PendingUpdatesSize();
    // The updates stay pending for a later call, and no field may go out ahead of them.
    if (LUpdates > LRoom) return;
    uint8_t* LOut = WritePendingUpdates(LStart);
    LRoom -= LUpdates;
    TFieldPlan LPlan;
    for (const TqzvHTTP2_TableEntry& F : aHeaders) {
        PlanField(F, LPlan);
        // Leaves before the field is written, so the table does not get an entry that the peer
        // never receives. Later, smaller fields are not tried, which keeps the order.
        if (LPlan.Total > LRoom) break;
        LOut = WriteField(F, LPlan, LOut);
        LRoom -= LPlan.Total;
        ++FieldCount;
    }
    UsedBytes = static_cast<int32_t>(LOut - LStart);
}

// Appends a complete block to aBlock and grows it as needed.
void TqzvHTTP2_HPACK::EncodeBlock(const TqzvHTTP2_TableEntry* aHeaders, size_t aCount, TIdBytes& aBlock) {
    size_t LEstimate = aBlock.size() + PendingUpdatesSize();
    // A rough guess that saves reallocations. The exact size of each field is known only from its
    // plan, so the vector is resized again for every one.
    for (size_t I = 0; I < aCount; ++I) LEstimate += aHeaders[I].Name.size() + aHeaders[I].Value.size() + 8;
    aBlock.reserve(LEstimate);
    size_t LPos = aBlock.size();
    aBlock.resize(LPos + PendingUpdatesSize());
    WritePendingUpdates(aBlock.data() + LPos);
    TFieldPlan LPlan;
    for (size_t I = 0; I < aCount; ++I) {
        PlanField(aHeaders[I], LPlan);
        LPos = aBlock.size();
        aBlock.resize(LPos + LPlan.Total);
        // The pointer is taken after the resize, which may have moved the storage.
        WriteField(aHeaders[I], LPlan, aBlock.data() + LPos);
    }
}

TIdBytes TqzvHTTP2_HPACK::EncodeIntegerBytes(uint32_t aValue, int32_t aPrefixBits, uint8_t aFlags) {
    // Outside this range the mask would be empty or wider than the first octet.
    if (aPrefixBits < 1 || aPrefixBits > 8)
        EArgumentOutOfRangeException::Toss("HPACK: an integer prefix has 1 to 8 bits, not " + IntToStr(aPrefixBits));
    TIdBytes LResult(IntegerSize(aValue, aPrefixBits));
    // A prefix of 8 bits fills the first octet and leaves no room for flags, so they are dropped.
    WriteInteger(LResult.data(), static_cast<uint8_t>(aPrefixBits == 8 ? 0 : aFlags), aPrefixBits, aValue);
    return LResult;
}

TIdBytes TqzvHTTP2_HPACK::EncodeStringBytes(std::string_view aText) {
    size_t LCoded = 0;
    const bool LHuffman = UseHuffman(aText, LCoded);
    TIdBytes LResult(IntegerSize(static_cast<uint32_t>(LCoded), 7) + LCoded);
    WriteString(LResult.data(), aText, LHuffman, LCoded);
    return LResult;
}

//--- TqzvHTTP2_HPACK: properties ----------------------------------------------------------------------------

void TqzvHTTP2_HPACK::SetDynamicTableSize(int32_t aValue) {
    if (aValue < 0) aValue = 0;
    // An unchanged size needs no announcement to the peer.
    if (aValue == DynamicTableSize()) return;
    // Takes effect here at once, evicting if needed. The peer learns of it with the next block
    // encoded, ahead of that block's fields.
    FHeaderTable.SetMaxDynamicTableSize(aValue);
    FTableSizeUpdateFinalValue = aValue;
    // Keeps the smallest size set since the last block. Going from 4096 to 1024 and then to 2048
    // leaves 1024 as the minimum and 2048 as the final value.
    if (FTableSizeUpdateMinValue < 0 || aValue < FTableSizeUpdateMinValue) FTableSizeUpdateMinValue = aValue;
}

void TqzvHTTP2_HPACK::SetDynamicTableSizeLimit(int32_t aValue) {
    // The largest size that an update read by the decoder may ask for. Raising it leaves the
    // current size alone; lowering it below that size shrinks the table too, which also queues a
    // size update for the next encoded block.
    FDynamicTableSizeLimit = aValue < 0 ? 0 : aValue;
    if (FDynamicTableSizeLimit < DynamicTableSize()) SetDynamicTableSize(FDynamicTableSizeLimit);
}

}  // namespace qzv
