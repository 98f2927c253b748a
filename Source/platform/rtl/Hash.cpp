/*
 * Computes SHA-256, SHA-384 and SHA-512 digests of a buffer that is wholly in memory. GetHashBytes
 * picks the starting words, the word family and the digest length; Digest feeds the whole blocks
 * and then the padded tail to Compress, which mixes each block into eight state words. The two
 * family structs supply what differs between 32-bit and 64-bit words, so one set of templates
 * serves all three digests. The state is passed by value and the tables are constant, so
 * concurrent calls share nothing that changes.
 */
#include "platform/rtl/Hash.h"

#include <array>
#include <cstring>

namespace qzv {

namespace {

//--- Constants (FIPS 180-4, 4.2.2 and 4.2.3; initial values 5.3.3 to 5.3.5) --------

constexpr std::array<uint32_t, 64> K256 = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Indexed by round number, so the order matters, and the table's length sets the number of rounds
// in Compress.
constexpr std::array<uint64_t, 80> K512 = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

constexpr std::array<uint32_t, 8> H256 = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
// SHA-384 runs the SHA-512 rounds from its own starting words, so its digest is not simply a
// shortened SHA-512.
constexpr std::array<uint64_t, 8> H384 = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                          0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                          0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr std::array<uint64_t, 8> H512 = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                          0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                          0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

template <class W>
W Rotr(W AValue, unsigned ABits) {
    // ABits must lie between 1 and the word width minus 1; a count of 0 would shift left by the
    // full width, which is undefined.
    return static_cast<W>((AValue >> ABits) | (AValue << (sizeof(W) * 8 - ABits)));
}

template <class W>
W LoadBig(const uint8_t* P) {
    // Building the word byte by byte gives the same result on any host byte order and needs no
    // alignment: 01 02 03 04 loads as 0x01020304.
    W LValue = 0;
    for (size_t I = 0; I < sizeof(W); ++I) LValue = static_cast<W>((LValue << 8) | P[I]);
    return LValue;
}

// The word size, the round constants and the rotation and shift counts of
// the functions of FIPS 180-4, 4.1.2 and 4.1.3.
struct TSHA256Family {
    using W = uint32_t;
    static constexpr const auto& K = K256;
    // Upper-case S0 and S1 hold three rotations for the round function; lower-case s0 and s1 serve
    // the schedule, and their third count is a plain shift, not a rotation.
    static constexpr unsigned S0[3] = {2, 13, 22}, S1[3] = {6, 11, 25};
    static constexpr unsigned s0[3] = {7, 18, 3}, s1[3] = {17, 19, 10};
};

struct TSHA512Family {
    using W = uint64_t;
    static constexpr const auto& K = K512;
    static constexpr unsigned S0[3] = {28, 34, 39}, S1[3] = {14, 18, 41};
    static constexpr unsigned s0[3] = {1, 8, 7}, s1[3] = {19, 61, 6};
};

template <class F>
void Compress(std::array<typename F::W, 8>& H, const uint8_t* ABlock) {
    using W = typename F::W;
    constexpr size_t LRounds = F::K.size();
    W LSchedule[LRounds];
    for (size_t T = 0; T < 16; ++T) LSchedule[T] = LoadBig<W>(ABlock + sizeof(W) * T);
    // Each later word derives from four earlier ones, the oldest 16 back, so the first 16 must be
    // loaded before this loop. The sums are meant to wrap at the word size.
    for (size_t T = 16; T < LRounds; ++T) {
        const W X = LSchedule[T - 15], Y = LSchedule[T - 2];
        const W LSigma0 = Rotr(X, F::s0[0]) ^ Rotr(X, F::s0[1]) ^ (X >> F::s0[2]);
        const W LSigma1 = Rotr(Y, F::s1[0]) ^ Rotr(Y, F::s1[1]) ^ (Y >> F::s1[2]);
        LSchedule[T] = LSchedule[T - 16] + LSigma0 + LSchedule[T - 7] + LSigma1;
    }
    // Copies of the state, which must stay intact until the final addition. F and H are already
    // taken here, so G, X and Y hold the standard's f, g and h.
    W A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], G = H[5], X = H[6], Y = H[7];
    for (size_t T = 0; T < LRounds; ++T) {
        const W T1 = Y + (Rotr(E, F::S1[0]) ^ Rotr(E, F::S1[1]) ^ Rotr(E, F::S1[2])) + ((E & G) ^ (~E & X)) +
                     F::K[T] + LSchedule[T];
        const W T2 = (Rotr(A, F::S0[0]) ^ Rotr(A, F::S0[1]) ^ Rotr(A, F::S0[2])) + ((A & B) ^ (A & C) ^ (B & C));
        // The order matters: each variable is read before it is overwritten. E takes the old D
        // before D receives C, and A is set last.
        Y = X, X = G, G = E, E = D + T1, D = C, C = B, B = A, A = T1 + T2;
    }
    // Adding the old state back is what chains the blocks and keeps the rounds from being simply
    // reversed.
    H[0] += A, H[1] += B, H[2] += C, H[3] += D, H[4] += E, H[5] += G, H[6] += X, H[7] += Y;
}

// Whole blocks, then the padding: 0x80, zeros, and the bit length in the
// last ALengthBytes bytes of the final block.
template <class F>
TBytes Digest(std::array<typename F::W, 8> H, const uint8_t* AData, size_t ALength, size_t ADigestWords) {
    using W = typename F::W;
    constexpr size_t BlockSize = 16 * sizeof(W);
    // 8 bytes for the 64-byte blocks of SHA-256, 16 bytes for the 128-byte blocks of the other
    // two.
    constexpr size_t LLengthBytes = BlockSize / 8;
    size_t LDone = 0;
    // LDone never exceeds ALength, so the subtraction cannot wrap, whereas LDone + BlockSize could
    // near the top of size_t.
    for (; ALength - LDone >= BlockSize; LDone += BlockSize) Compress<F>(H, AData + LDone);
    // Zeroed at the start, which supplies the padding zeros and, for 16-byte lengths, the upper
    // eight length bytes.
    uint8_t LTail[2 * BlockSize] = {};
    const size_t LRest = ALength - LDone;
    // Skipped for an empty rest, so AData may be null when ALength is 0; memcpy must not get a
    // null pointer even for no bytes.
    if (LRest) std::memcpy(LTail, AData + LDone, LRest);
    LTail[LRest] = 0x80;
    // The marker byte and the length must fit after the rest. With 64-byte blocks a rest of 55
    // gives 55 + 1 + 8 = 64, one block; a rest of 56 gives 65 and needs two.
    const size_t LTailSize = LRest + 1 + LLengthBytes <= BlockSize ? BlockSize : 2 * BlockSize;
    const uint64_t LBits = static_cast<uint64_t>(ALength) * 8;
    // Stored with the high byte first at the very end: three bytes of input are 24 bits, so the
    // last byte is 0x18.
    for (size_t I = 0; I < 8; ++I) LTail[LTailSize - 1 - I] = static_cast<uint8_t>(LBits >> (8 * I));
    for (size_t I = 0; I < LTailSize; I += BlockSize) Compress<F>(H, LTail + I);
    TBytes LResult(ADigestWords * sizeof(W));
    // Words go out high byte first. SHA-384 asks for 6 of the 8 words, 48 bytes; ADigestWords must
    // not exceed 8.
    for (size_t I = 0; I < ADigestWords; ++I)
        for (size_t B = 0; B < sizeof(W); ++B)
            LResult[I * sizeof(W) + B] = static_cast<uint8_t>(H[I] >> (8 * (sizeof(W) - 1 - B)));
    return LResult;
}

}  // namespace

TBytes THashSHA2::GetHashBytes(const uint8_t* AData, size_t ALength, TSHA2Version AVersion) {
    switch (AVersion) {
        case SHA256:
            return Digest<TSHA256Family>(H256, AData, ALength, 8);
        case SHA384:
            return Digest<TSHA512Family>(H384, AData, ALength, 6);
        case SHA512:
            // Leaves the switch for the return below it, so a value outside the enumeration also
            // gets SHA-512 and the function has a result on every path.
            break;
    }
    return Digest<TSHA512Family>(H512, AData, ALength, 8);
}

}  // namespace qzv
