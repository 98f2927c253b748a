/*
 * Computes SHA-1 without the library. ComputeDigestNatively resets FCheckSum, fills FCBuffer from
 * the stream, pads the end and writes the five words out as 20 bytes, while Compress folds each
 * full buffer into FCheckSum. Words, length and result are all high byte first. Both fields are
 * working state, so one object handles one message at a time.
 */
#include "security_http/digest/qzvIdHashSHA.h"

#include <algorithm>

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

constexpr size_t KBlockSize = 64;
constexpr size_t KLengthOffset = 56;

// FIPS 180-4 section 5.3.1.
constexpr std::array<uint32_t, 5> KSHA1Initial = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

inline uint32_t Rol(uint32_t AValue, uint32_t AShift) { return (AValue << AShift) | (AValue >> (32 - AShift)); }

}  // namespace

//--- TIdHashSHA1 -----------------------------------------------------------------------

TIdHashSHA1::TIdHashSHA1() { FCBuffer.resize(KBlockSize); }

// FIPS 180-4 section 6.1.2, with the message schedule kept as a rolling
// window of sixteen words.
void TIdHashSHA1::Compress() {
    uint32_t W[16];
    for (size_t I = 0; I < 16; ++I) {
        const uint8_t* P = FCBuffer.data() + 4 * I;
        W[I] = (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | uint32_t(P[3]);
    }
    uint32_t A = FCheckSum[0], B = FCheckSum[1], C = FCheckSum[2], D = FCheckSum[3], E = FCheckSum[4];
    for (size_t T = 0; T < 80; ++T) {
        uint32_t LWord;
        if (T < 16) {
            LWord = W[T];
        } else {
            // Modulo 16 these are the words 3, 8, 14 and 16 steps back: step 16 reads W[13], W[8],
            // W[2] and W[0]. The oldest must be read before the next line overwrites it.
            LWord = Rol(W[(T + 13) & 15] ^ W[(T + 8) & 15] ^ W[(T + 2) & 15] ^ W[T & 15], 1);
            W[T & 15] = LWord;
        }
        uint32_t F;
        uint32_t K;
        if (T < 20) {
            F = (B & C) | (~B & D);
            K = 0x5A827999;
        } else if (T < 40) {
            F = B ^ C ^ D;
            K = 0x6ED9EBA1;
        } else if (T < 60) {
            F = (B & C) | (B & D) | (C & D);
            K = 0x8F1BBCDC;
        } else {
            F = B ^ C ^ D;
            K = 0xCA62C1D6;
        }
        uint32_t LTemp = Rol(A, 5) + F + E + K + LWord;
        // The shift runs from E up to A so that each value is copied before it is replaced.
        E = D;
        D = C;
        C = Rol(B, 30);
        B = A;
        A = LTemp;
    }
    FCheckSum[0] += A;
    FCheckSum[1] += B;
    FCheckSum[2] += C;
    FCheckSum[3] += D;
    FCheckSum[4] += E;
}

TIdBytes TIdHashSHA1::ComputeDigestNatively(TStream* AStream, int64_t ACount) {
    FCheckSum = KSHA1Initial;
    uint64_t LBits = 0;
    int64_t LLeft = std::max<int64_t>(ACount, 0);
    while (LLeft >= int64_t(KBlockSize)) {
        int64_t LRead = ReadStreamFully(AStream, FCBuffer.data(), KBlockSize);
        if (LRead <= 0) break;
        LBits += uint64_t(LRead) * 8;
        Compress();
        LLeft -= LRead;
    }

    size_t I = 0;
    if (LLeft > 0) {
        int64_t LRead = ReadStreamFully(AStream, FCBuffer.data(), std::min<int64_t>(LLeft, KBlockSize - 1));
        I = static_cast<size_t>(std::max<int64_t>(LRead, 0));
        LBits += uint64_t(I) * 8;
    }
    FCBuffer[I++] = 0x80;
    // A rest of 55 bytes still fits with its length in one block; from 56 on, a second block is
    // needed.
    if (I > KLengthOffset) {
        std::fill(FCBuffer.begin() + static_cast<ptrdiff_t>(I), FCBuffer.end(), uint8_t(0));
        Compress();
        I = 0;
    }
    std::fill(FCBuffer.begin() + static_cast<ptrdiff_t>(I), FCBuffer.begin() + KLengthOffset, uint8_t(0));
    // High byte first: for 3 bytes, or 24 bits, byte 63 is 0x18 and the seven before it are 0.
    for (size_t K = 0; K < 8; ++K) FCBuffer[KLengthOffset + K] = static_cast<uint8_t>(LBits >> (8 * (7 - K)));
    Compress();

    TIdBytes LResult(20);
    for (size_t W = 0; W < 5; ++W) {
        for (size_t K = 0; K < 4; ++K) LResult[4 * W + K] = static_cast<uint8_t>(FCheckSum[W] >> (8 * (3 - K)));
    }
    // Clears the last block's contents but keeps the size set in the constructor.
    std::fill(FCBuffer.begin(), FCBuffer.end(), uint8_t(0));
    return LResult;
}

}  // namespace qzv
