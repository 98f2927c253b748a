// The HPACK decoder over a connection-long table. Input: a settings octet,
// then blocks, each after a one-octet length (255: the rest of the input). Every block is decoded whole
// by one coder and, cut where the settings say, field by field by a second
// coder; both must give the same fields and tables. What decodes is encoded
// again and decoded by a third pair, which must give it back. Decoding
// errors are expected; anything else is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "websocket/http2/qzvHTTP2_HPACK.h"
#include "websocket/http2/qzvHTTP2_Helpers.h"

namespace {

using namespace qzv;

[[noreturn]] void Finding(const char* aWhat) {
    std::fprintf(stderr, "finding: %s\n", aWhat);
    std::abort();
}

std::vector<TqzvHTTP2_TableEntry> TableOf(TqzvHTTP2_HPACK& aCoder) {
    std::vector<TqzvHTTP2_TableEntry> L;
    for (int32_t I = 0; I < aCoder.DynamicTableLength(); ++I) L.push_back(*aCoder.HeaderTable().DynamicTable().GetItem(I));
    return L;
}

bool SameTables(TqzvHTTP2_HPACK& A, TqzvHTTP2_HPACK& B) {
    const auto LA = TableOf(A), LB = TableOf(B);
    if (LA.size() != LB.size() || A.DynamicTableUsedSize() != B.DynamicTableUsedSize() ||
        A.DynamicTableSize() != B.DynamicTableSize())
        return false;
    for (size_t I = 0; I < LA.size(); ++I)
        if (LA[I].Name != LB[I].Name || LA[I].Value != LB[I].Value) return false;
    return true;
}

void Configure(TqzvHTTP2_HPACK& aCoder, uint8_t aSettings) {
    if (aSettings & 0x04) {
        aCoder.SetMaxStringLength(64);
        aCoder.SetMaxHeaderListSize(512);
        aCoder.SetDynamicTableSizeLimit(256);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
    if (aSize < 1) return 0;
    const uint8_t LSettings = aData[0];
    TqzvHTTP2_HPACK LWhole, LPieces, LEncoder, LDecoder;
    Configure(LWhole, LSettings);
    Configure(LPieces, LSettings);
    LEncoder.SetHuffmanStrategy(static_cast<TqzvHPackHuffmanStrategy>((LSettings & 3) % 3));
    const size_t LCut = LSettings >> 3;
    size_t P = 1;
    while (P < aSize) {
        const size_t LLength = aData[P] == 255 ? aSize - P - 1 : std::min<size_t>(aData[P], aSize - P - 1);
        const uint8_t* LBlock = aData + P + 1;
        P += 1 + LLength;
        TStringList LLines;
        try {
            LWhole.Decode(LBlock, LLength, LLines);
        } catch (const Exception&) {
            return 0;
        }
        // The same block in two pieces through the resumable form.
        std::vector<TqzvHTTP2_TableEntry> LFields;
        try {
            const size_t LAt = std::min(LCut, LLength);
            for (auto [LFrom, LTo] : {std::pair<size_t, size_t>{0, LAt}, {LAt, LLength}}) {
                // Each piece in memory of its own, freed after the call: a
                // decoder that kept pointing into it is a sanitizer's finding.
                const TIdBytes LPiece(LBlock + LFrom, LBlock + LTo);
                size_t LPos = 0;
                while (LPos < LPiece.size()) {
                    const int32_t LUsed = LPieces.Decode(LPiece, static_cast<int32_t>(LPos));
                    if (LUsed <= 0) Finding("the resumable decoder made no progress");
                    LPos += static_cast<size_t>(LUsed);
                    if (LPieces.DecoderDone()) LFields.push_back(LPieces.DecoderHeaderField());
                }
            }
        } catch (const Exception&) {
            Finding("a block that decodes whole fails in pieces");
        }
        if (LFields.size() != static_cast<size_t>(LLines.Count())) Finding("the two decoders found other fields");
        for (size_t I = 0; I < LFields.size(); ++I)
            if (LFields[I].Name + "=" + LFields[I].Value != LLines.Strings(static_cast<int32_t>(I)))
                Finding("the two decoders found other fields");
        if (!SameTables(LWhole, LPieces)) Finding("the two decoders' tables differ");
        // Encoded again, the fields come back.
        TIdBytes LAgain;
        LEncoder.EncodeBlock(LFields.data(), LFields.size(), LAgain);
        TStringList LBack;
        try {
            LDecoder.Decode(LAgain.data(), LAgain.size(), LBack);
        } catch (const Exception& E) {
            std::fprintf(stderr, "%s\n", E.what());
            Finding("our own block does not decode");
        }
        if (!LBack.Equals(LLines)) Finding("the fields did not survive encoding");
        if (!SameTables(LEncoder, LDecoder)) Finding("encoder and decoder tables differ");
    }
    return 0;
}
