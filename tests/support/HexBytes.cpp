/*
 * Turns hex text into bytes and back for test tables, and makes repeatable byte sequences. The
 * text functions run through the byte ones, so the digit and error rules of HexToBytes hold for
 * HexToText too.
 */
#include "support/HexBytes.h"

#include <random>
#include <stdexcept>

namespace qzv::test {

std::vector<uint8_t> HexToBytes(const std::string& AHex) {
    std::vector<uint8_t> LResult;
    // -1 means no high digit is waiting. Blanks leave it as it is, so "0 b" still gives 0x0B.
    int LHigh = -1;
    for (char C : AHex) {
        int V;
        if (C >= '0' && C <= '9') {
            V = C - '0';
        } else if (C >= 'a' && C <= 'f') {
            V = C - 'a' + 10;
        } else if (C >= 'A' && C <= 'F') {
            V = C - 'A' + 10;
        } else if (C == ' ' || C == '\n') {
            continue;
        } else {
            throw std::invalid_argument("not hex: " + AHex);
        }
        if (LHigh < 0) {
            LHigh = V;
        } else {
            LResult.push_back(static_cast<uint8_t>(LHigh * 16 + V));
            LHigh = -1;
        }
    }
    // "abc" stores 0xAB, then ends here with 12 waiting.
    if (LHigh >= 0) throw std::invalid_argument("odd hex: " + AHex);
    return LResult;
}

std::string BytesToLowerHex(const std::vector<uint8_t>& ABytes) {
    static const char KDigits[] = "0123456789abcdef";
    std::string LResult;
    for (uint8_t B : ABytes) {
        LResult += KDigits[B >> 4];
        LResult += KDigits[B & 15];
    }
    return LResult;
}

std::vector<uint8_t> TextBytes(const std::string& AText) { return std::vector<uint8_t>(AText.begin(), AText.end()); }

std::string TextToLowerHex(const std::string& AText) { return BytesToLowerHex(TextBytes(AText)); }

std::string HexToText(const std::string& AHex) {
    const std::vector<uint8_t> LBytes = HexToBytes(AHex);
    return std::string(LBytes.begin(), LBytes.end());
}

std::vector<uint8_t> PseudoRandomBytes(size_t ACount, uint32_t ASeed) {
    // The standard fixes this generator's output, so a seed gives the same bytes on any platform,
    // and a shorter result is a prefix of a longer one.
    std::mt19937 LGen(ASeed);
    std::vector<uint8_t> LResult(ACount);
    for (uint8_t& B : LResult) B = static_cast<uint8_t>(LGen() & 0xFF);
    return LResult;
}

}  // namespace qzv::test
