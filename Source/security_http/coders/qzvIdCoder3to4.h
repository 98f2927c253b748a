// The generic 3-to-4 coder: each group of three bytes maps to four
// characters of a 64-character table, with a fill character for a short
// last group.
#pragma once

#include <array>
#include <cstdint>

#include "security_http/coders/qzvIdCoder.h"

namespace qzv {

inline constexpr const char* RSInvalidBase64Data = "Invalid Base64 data";

// Entry k: the value of the character with code k (1 to 126), 255 when the
// character is not in the table.
using TIdDecodeTable = std::array<uint8_t, 127>;

// The whole output is one line.
class TIdEncoder3to4 : public TIdEncoder {
public:
    using TIdEncoder::Encode;
    explicit TIdEncoder3to4(TComponent* AOwner = nullptr) : TIdEncoder(AOwner) {}

    void Encode(TStream* ASrcStream, TStream* ADestStream, int32_t ABytes = -1) override;

    const TIdBytes& CodingTable() const { return FCodingTable; }
    char FillChar() const { return FFillChar; }
    void SetFillChar(char AValue) { FFillChar = AValue; }

    // ((n + 2) div 3) * 4 characters into VOut (resized). A table of fewer
    // than 64 entries is an assertion failure.
    void EncodeGroups(const uint8_t* AData, size_t ALength, String& VOut) const;

protected:
    String EncodeMemory(const uint8_t* AData, size_t ALength) override;

    TIdBytes FCodingTable;
    char FFillChar = '=';
};

// SP, TAB, CR and LF are skipped. Any other character outside the table, a
// character after the fill, and a lone last character raise EIdException
// "Invalid Base64 data"; a last group of two or three characters decodes
// to the bytes it holds, with or without its fill.
class TIdDecoder4to3 : public TIdDecoder {
public:
    using TIdDecoder::Decode;
    explicit TIdDecoder4to3(TComponent* AOwner = nullptr) : TIdDecoder(AOwner) { FDecodeTable.fill(255); }

    void Decode(TStream* ASrcStream, int32_t ABytes = -1) override;

    char FillChar() const { return FFillChar; }
    void SetFillChar(char AValue) { FFillChar = AValue; }

    // All entries 255, then each table character's entry its 0-based
    // position.
    static void ConstructDecodeTable(const String& ACodingTable, TIdDecodeTable& ADecodeArray);

    // Appends the decoded bytes to VOut.
    void DecodeGroups(const uint8_t* AData, size_t ALength, TIdBytes& VOut) const;

protected:
    TIdBytes DecodeText(const String& AIn) override;

    TIdBytes FCodingTable;
    TIdDecodeTable FDecodeTable;
    char FFillChar = '=';
};

}  // namespace qzv
