// Hex text and byte arrays for test tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzv::test {

// "0b0B 0b" -> {0x0B, 0x0B, 0x0B}; blanks are skipped.
std::vector<uint8_t> HexToBytes(const std::string& AHex);
// Lower-case hex.
std::string BytesToLowerHex(const std::vector<uint8_t>& ABytes);
std::vector<uint8_t> TextBytes(const std::string& AText);
// The bytes of a text as lower-case hex, and hex back to such a text (for
// bytes passed to a script as plain ASCII).
std::string TextToLowerHex(const std::string& AText);
std::string HexToText(const std::string& AHex);
// ACount bytes of a fixed pseudo-random sequence from ASeed.
std::vector<uint8_t> PseudoRandomBytes(size_t ACount, uint32_t ASeed);

}  // namespace qzv::test
