/*
 * Computes MD4 and MD5 without the library, using one driver for both. The driver resets FState,
 * reads the stream block by block into FCBuffer, pads the end and writes the state out as 16
 * bytes; for each full buffer it calls the virtual TransformBlock, which is the only native step
 * MD5 replaces. FCBuffer and FState carry the data between driver and compression, so a
 * computation must finish before the same object starts another.
 */
#include "security_http/digest/qzvIdHashMessageDigest.h"

#include <algorithm>
#include <cstring>

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

constexpr size_t KBlockSize = 64;
// Where the 64-bit length goes in the last block.
constexpr size_t KLengthOffset = 56;

// RFC 1320 section 3.3 / RFC 1321 section 3.3.
constexpr std::array<uint32_t, 4> KInitialState = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// RFC 1321 section 3.4: T[i] = floor(2^32 * abs(sin(i + 1))).
constexpr uint32_t KMD5Table[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// RFC 1321 section 3.4: shift amounts per round.
constexpr uint32_t KMD5Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// RFC 1320 section 3.4: message word order of rounds 2 and 3, and shifts.
constexpr uint8_t KMD4Round2Order[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
// The step number with its four bits reversed: step 1 takes word 8, step 3 takes word 12.
constexpr uint8_t KMD4Round3Order[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
// One row a round, with the column chosen by the step number modulo 4.
constexpr uint32_t KMD4Shifts[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

// AShift must be 1 to 31, since a shift by 32 is undefined; the tables hold 3 to 23.
inline uint32_t Rol(uint32_t AValue, uint32_t AShift) { return (AValue << AShift) | (AValue >> (32 - AShift)); }

// The block as sixteen little-endian words.
void LoadWordsLE(const uint8_t* ABlock, uint32_t (&VWords)[16]) {
    for (size_t I = 0; I < 16; ++I) {
        const uint8_t* P = ABlock + 4 * I;
        // Built from single bytes, so the host's byte order does not matter: 01 02 03 04 becomes
        // 0x04030201.
        VWords[I] = uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
    }
}

}  // namespace

//--- TIdHashMessageDigest ------------------------------------------------------------

void TIdHashMessageDigest::WipeBlockBuffer() { std::fill(FCBuffer.begin(), FCBuffer.end(), uint8_t(0)); }

//--- TIdHashMessageDigest4 -----------------------------------------------------------

TIdHashMessageDigest4::TIdHashMessageDigest4() { FCBuffer.resize(KBlockSize); }

TIdBytes TIdHashMessageDigest4::ComputeDigestNatively(TStream* AStream, int64_t ACount) {
    // Starting afresh here is what lets one object hash several messages in turn.
    FState = KInitialState;
    int64_t LLeft = std::max<int64_t>(ACount, 0);
    while (LLeft >= int64_t(KBlockSize)) {
        int64_t LRead = ReadStreamFully(AStream, FCBuffer.data(), KBlockSize);
        if (LRead <= 0) break;
        TransformBlock();
        LLeft -= LRead;
    }

    // The rest, the 0x80 marker, zeros and the bit length of the count.
    size_t I = 0;
    if (LLeft > 0) {
        // The cap of 63 keeps a byte free for the marker, even if the loop above stopped early
        // with more still counted.
        int64_t LRead = ReadStreamFully(AStream, FCBuffer.data(), std::min<int64_t>(LLeft, KBlockSize - 1));
        I = static_cast<size_t>(std::max<int64_t>(LRead, 0));
    }
    FCBuffer[I++] = 0x80;
    // The marker must leave bytes 56 to 63 for the length. A rest of 55 bytes gives I = 56 and
    // still fits in one block; a rest of 56 gives 57, so this block is closed and the length goes
    // into another.
    if (I > KLengthOffset) {
        std::fill(FCBuffer.begin() + static_cast<ptrdiff_t>(I), FCBuffer.end(), uint8_t(0));
        TransformBlock();
        I = 0;
    }
    // Also clears what an earlier block left in the buffer, which would otherwise enter the
    // digest.
    std::fill(FCBuffer.begin() + static_cast<ptrdiff_t>(I), FCBuffer.begin() + KLengthOffset, uint8_t(0));
    uint64_t LBits = static_cast<uint64_t>(std::max<int64_t>(ACount, 0)) * 8;
    // Low byte first: a 3-byte message has 24 bits, so byte 56 is 0x18 and the other seven are 0.
    for (size_t K = 0; K < 8; ++K) FCBuffer[KLengthOffset + K] = static_cast<uint8_t>(LBits >> (8 * K));
    TransformBlock();

    TIdBytes LResult(16);
    for (size_t W = 0; W < 4; ++W) {
        // Low byte first again: a state word 0x67452301 comes out as 01 23 45 67.
        for (size_t K = 0; K < 4; ++K) LResult[4 * W + K] = static_cast<uint8_t>(FState[W] >> (8 * K));
    }
    // The values are cleared but the buffer keeps its size, which the next computation relies on.
    WipeBlockBuffer();
    return LResult;
}

void TIdHashMessageDigest4::TransformBlock() {
    uint32_t X[16];
    LoadWordsLE(FCBuffer.data(), X);
    uint32_t A = FState[0], B = FState[1], C = FState[2], D = FState[3];

    for (size_t I = 0; I < 16; ++I) {
        // Takes the bit of C where B has a 1 and the bit of D where it has a 0.
        uint32_t F = (B & C) | (~B & D);
        uint32_t T = Rol(A + F + X[I], KMD4Shifts[0][I % 4]);
        // The order matters: each variable is read before it is overwritten, and T was computed
        // from the old values.
        A = D, D = C, C = B, B = T;
    }
    for (size_t I = 0; I < 16; ++I) {
        // Each bit is the majority of the three.
        uint32_t G = (B & C) | (B & D) | (C & D);
        uint32_t T = Rol(A + G + X[KMD4Round2Order[I]] + 0x5A827999, KMD4Shifts[1][I % 4]);
        A = D, D = C, C = B, B = T;
    }
    for (size_t I = 0; I < 16; ++I) {
        uint32_t H = B ^ C ^ D;
        uint32_t T = Rol(A + H + X[KMD4Round3Order[I]] + 0x6ED9EBA1, KMD4Shifts[2][I % 4]);
        A = D, D = C, C = B, B = T;
    }
    // Adding to the earlier state, modulo 2^32, chains this block to those before it.
    FState[0] += A;
    FState[1] += B;
    FState[2] += C;
    FState[3] += D;
}

//--- TIdHashMessageDigest5 -----------------------------------------------------------

void TIdHashMessageDigest5::TransformBlock() {
    uint32_t X[16];
    LoadWordsLE(FCBuffer.data(), X);
    uint32_t A = FState[0], B = FState[1], C = FState[2], D = FState[3];

    for (uint32_t I = 0; I < 64; ++I) {
        uint32_t F;
        uint32_t K;
        switch (I / 16) {
            case 0:
                F = (B & C) | (~B & D);
                K = I;
                break;
            case 1:
                F = (D & B) | (~D & C);
                // The word order is computed, not tabled: steps 16, 17 and 18 take words 1, 6 and
                // 11. The next rounds start at words 5 and 0 and advance by 3 and 7.
                K = (5 * I + 1) % 16;
                break;
            case 2:
                F = B ^ C ^ D;
                K = (3 * I + 5) % 16;
                break;
            default:
                F = C ^ (B | ~D);
                K = (7 * I) % 16;
                break;
        }
        // Unlike the MD4 step, B is added after the rotation, and each step has its own constant.
        uint32_t T = B + Rol(A + F + X[K] + KMD5Table[I], KMD5Shifts[I / 16][I % 4]);
        A = D, D = C, C = B, B = T;
    }
    FState[0] += A;
    FState[1] += B;
    FState[2] += C;
    FState[3] += D;
}

}  // namespace qzv
