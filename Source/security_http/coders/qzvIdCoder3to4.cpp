#include "security_http/coders/qzvIdCoder3to4.h"

#include <bit>
#include <cstring>

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

constexpr uint8_t KInvalid = 255;
constexpr size_t KTableSize = 64;

constexpr const char* KBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Wider tables for the Base64 alphabet, the one in daily use: two output
// characters per lookup when encoding; when decoding, each character's
// value already shifted into place, with bit 24 set for characters outside
// the alphabet.
struct TBase64Tables {
    uint16_t Pairs[4096];
    uint32_t Shifted[4][256];
    uint8_t Alphabet[64];
    uint8_t Decode[127];

    TBase64Tables() {
        std::memcpy(Alphabet, KBase64Alphabet, 64);
        for (uint32_t I = 0; I < 4096; ++I) {
            char LPair[2] = {KBase64Alphabet[I >> 6], KBase64Alphabet[I & 63]};
            std::memcpy(&Pairs[I], LPair, 2);
        }
        for (auto& Row : Shifted) {
            for (uint32_t& V : Row) V = 1u << 24;
        }
        std::memset(Decode, KInvalid, sizeof(Decode));
        for (uint32_t I = 0; I < 64; ++I) {
            auto C = static_cast<uint8_t>(KBase64Alphabet[I]);
            Decode[C] = static_cast<uint8_t>(I);
            Shifted[0][C] = I << 18;
            Shifted[1][C] = I << 12;
            Shifted[2][C] = I << 6;
            Shifted[3][C] = I;
        }
    }
};

const TBase64Tables& Base64Tables() {
    static const TBase64Tables LTables;
    return LTables;
}

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseInvalidData() { throw EIdException(RSInvalidBase64Data); }

inline bool IsSkippedBlank(uint8_t C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

}  // namespace

//--- TIdEncoder3to4 ------------------------------------------------------------------

void TIdEncoder3to4::EncodeGroups(const uint8_t* AData, size_t ALength, String& VOut) const {
    // Every index below is masked to 6 bits: the table must hold 64.
    QZV_ASSERT(FCodingTable.size() >= KTableSize);
    const uint8_t* T = FCodingTable.data();
    VOut.resize((ALength + 2) / 3 * 4);
    char* P = VOut.data();
    size_t I = 0;
    const TBase64Tables& B = Base64Tables();
    if (std::memcmp(T, B.Alphabet, KTableSize) == 0) {
        for (; I + 3 <= ALength; I += 3) {
            uint32_t V = (uint32_t(AData[I]) << 16) | (uint32_t(AData[I + 1]) << 8) | AData[I + 2];
            std::memcpy(P, &B.Pairs[V >> 12], 2);
            std::memcpy(P + 2, &B.Pairs[V & 0xFFF], 2);
            P += 4;
        }
    }
    for (; I + 3 <= ALength; I += 3) {
        uint32_t V = (uint32_t(AData[I]) << 16) | (uint32_t(AData[I + 1]) << 8) | AData[I + 2];
        P[0] = static_cast<char>(T[V >> 18]);
        P[1] = static_cast<char>(T[(V >> 12) & 63]);
        P[2] = static_cast<char>(T[(V >> 6) & 63]);
        P[3] = static_cast<char>(T[V & 63]);
        P += 4;
    }
    if (I < ALength) {
        uint32_t B0 = AData[I];
        uint32_t B1 = I + 1 < ALength ? AData[I + 1] : 0;
        P[0] = static_cast<char>(T[B0 >> 2]);
        P[1] = static_cast<char>(T[((B0 << 4) & 63) | (B1 >> 4)]);
        P[2] = I + 1 < ALength ? static_cast<char>(T[(B1 << 2) & 63]) : FFillChar;
        P[3] = FFillChar;
    }
}

String TIdEncoder3to4::EncodeMemory(const uint8_t* AData, size_t ALength) {
    String LOut;
    EncodeGroups(AData, ALength, LOut);
    return LOut;
}

void TIdEncoder3to4::Encode(TStream* ASrcStream, TStream* ADestStream, int32_t ABytes) {
    TIdBytes LData = ReadCoderInput(ASrcStream, ABytes);
    if (LData.empty()) return;
    String LOut;
    EncodeGroups(LData.data(), LData.size(), LOut);
    ADestStream->WriteBuffer(LOut.data(), static_cast<int64_t>(LOut.size()));
}

//--- TIdDecoder4to3 ------------------------------------------------------------------

void TIdDecoder4to3::ConstructDecodeTable(const String& ACodingTable, TIdDecodeTable& ADecodeArray) {
    ADecodeArray.fill(KInvalid);
    for (size_t I = 0; I < ACodingTable.size(); ++I) {
        auto C = static_cast<uint8_t>(ACodingTable[I]);
        if (C < ADecodeArray.size()) ADecodeArray[C] = static_cast<uint8_t>(I);
    }
}

void TIdDecoder4to3::DecodeGroups(const uint8_t* AData, size_t ALength, TIdBytes& VOut) const {
    const uint8_t* D = FDecodeTable.data();
    // Codes 0 and from 127 up lie outside the table: invalid.
    auto ValueOf = [D](uint8_t C) -> uint8_t { return C == 0 || C >= 127 ? KInvalid : D[C]; };

    size_t LStart = VOut.size();
    // Room for every whole group, a last partial one, and the spare bytes
    // the wide stores below write past their three or six.
    VOut.resize(LStart + ALength / 4 * 3 + 3 + 2);
    uint8_t* LOut = VOut.data() + LStart;
    size_t I = 0;

    // Whole groups of four table characters, the common case.
    const TBase64Tables& B = Base64Tables();
    // The wide stores put the bytes in order on little-endian hosts.
    if (std::endian::native == std::endian::little && std::memcmp(D, B.Decode, sizeof(B.Decode)) == 0) {
        // Two groups per round: six bytes in one eight-byte store.
        while (I + 8 <= ALength) {
            const uint8_t* S = AData + I;
            uint32_t V1 = B.Shifted[0][S[0]] | B.Shifted[1][S[1]] | B.Shifted[2][S[2]] | B.Shifted[3][S[3]];
            uint32_t V2 = B.Shifted[0][S[4]] | B.Shifted[1][S[5]] | B.Shifted[2][S[6]] | B.Shifted[3][S[7]];
            if ((V1 | V2) >> 24) break;
            uint64_t LBigEndian = __builtin_bswap64((uint64_t(V1) << 40) | (uint64_t(V2) << 16));
            std::memcpy(LOut, &LBigEndian, 8);
            LOut += 6;
            I += 8;
        }
        while (I + 4 <= ALength) {
            uint32_t V = B.Shifted[0][AData[I]] | B.Shifted[1][AData[I + 1]] | B.Shifted[2][AData[I + 2]] |
                         B.Shifted[3][AData[I + 3]];
            if (V >> 24) break;
            // One store of four bytes, the last overwritten next (the
            // output has room to spare).
            uint32_t LBigEndian = __builtin_bswap32(V << 8);
            std::memcpy(LOut, &LBigEndian, 4);
            LOut += 3;
            I += 4;
        }
    }
    while (I + 4 <= ALength) {
        uint8_t A = ValueOf(AData[I]), B = ValueOf(AData[I + 1]), C = ValueOf(AData[I + 2]), E = ValueOf(AData[I + 3]);
        if ((A | B | C | E) >= 64) break;
        uint32_t V = (uint32_t(A) << 18) | (uint32_t(B) << 12) | (uint32_t(C) << 6) | E;
        LOut[0] = static_cast<uint8_t>(V >> 16);
        LOut[1] = static_cast<uint8_t>(V >> 8);
        LOut[2] = static_cast<uint8_t>(V);
        LOut += 3;
        I += 4;
    }

    // The rest, one character at a time: blanks, the fill, the last group.
    uint32_t LGroup = 0;
    int LHave = 0;   // table characters in the current group
    int LFills = 0;  // fill characters seen
    for (; I < ALength; ++I) {
        uint8_t Ch = AData[I];
        if (LFills == 0) {
            uint8_t V = ValueOf(Ch);
            if (V < 64) {
                LGroup = (LGroup << 6) | V;
                if (++LHave == 4) {
                    LOut[0] = static_cast<uint8_t>(LGroup >> 16);
                    LOut[1] = static_cast<uint8_t>(LGroup >> 8);
                    LOut[2] = static_cast<uint8_t>(LGroup);
                    LOut += 3;
                    LGroup = 0;
                    LHave = 0;
                }
                continue;
            }
        }
        if (IsSkippedBlank(Ch)) continue;
        // Only fill may follow fill, and only as much as the group lacks.
        if (Ch != static_cast<uint8_t>(FFillChar) || LHave < 2 || LHave + LFills >= 4) RaiseInvalidData();
        ++LFills;
    }
    // A last group of two or three characters holds one or two bytes; a
    // lone character holds none and cannot be a whole encoding.
    if (LHave == 1) RaiseInvalidData();
    if (LHave >= 2) {
        LGroup <<= 6 * (4 - LHave);
        *LOut++ = static_cast<uint8_t>(LGroup >> 16);
        if (LHave == 3) *LOut++ = static_cast<uint8_t>(LGroup >> 8);
    }
    VOut.resize(static_cast<size_t>(LOut - VOut.data()));
}

void TIdDecoder4to3::Decode(TStream* ASrcStream, int32_t ABytes) {
    TIdBytes LData = ReadCoderInput(ASrcStream, ABytes);
    if (LData.empty()) return;
    TIdBytes LOut;
    DecodeGroups(LData.data(), LData.size(), LOut);
    if (FStream && !LOut.empty()) FStream->WriteBuffer(LOut.data(), static_cast<int64_t>(LOut.size()));
}

TIdBytes TIdDecoder4to3::DecodeText(const String& AIn) {
    // The text's own bytes serve as its 8-bit form: a character from 128 up
    // is outside every table either way and fails as invalid data.
    TIdBytes LOut;
    DecodeGroups(reinterpret_cast<const uint8_t*>(AIn.data()), AIn.size(), LOut);
    return LOut;
}

}  // namespace qzv
