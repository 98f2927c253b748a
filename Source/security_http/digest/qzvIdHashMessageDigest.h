// MD4 (RFC 1320) and MD5 (RFC 1321): through the TLS library when it offers
// the algorithm, by their own code otherwise.
#pragma once

#include <array>
#include <cstdint>

#include "security_http/digest/qzvIdHash.h"

namespace qzv {

class TIdHashMessageDigest : public TIdHashNativeAndIntF {
protected:
    // Compresses FCBuffer into the state.
    virtual void TransformBlock() = 0;
    // Fills FCBuffer with zero bytes.
    virtual void WipeBlockBuffer();

    // The 64-byte block buffer.
    TIdBytes FCBuffer;
};

class TIdHashMessageDigest4 : public TIdHashMessageDigest {
public:
    TIdHashMessageDigest4();

    static bool IsIntfAvailable() { return DigestLibraryReady() && HasDigestMD4(); }
    // Reports the library digest, not the native ability: False while the
    // library is not loaded, although the digest is still computed.
    static bool IsAvailable() { return IsIntfAvailable(); }

protected:
    TIdHashIntCtx OpenDigestContext() override { return NewDigestMD4(); }
    String AlgorithmName() const override { return "MD4"; }
    bool ClassIsIntfAvailable() const override { return IsIntfAvailable(); }
    // The MD4/MD5 driver: blocks, padding, length, then the state as bytes.
    TIdBytes ComputeDigestNatively(TStream* AStream, int64_t ACount) override;
    String DigestToHex(const TIdBytes& ADigest) override { return WordsToHex(ADigest, 4); }
    void TransformBlock() override;

    std::array<uint32_t, 4> FState{};
};

class TIdHashMessageDigest5 : public TIdHashMessageDigest4 {
public:
    static bool IsIntfAvailable() { return DigestLibraryReady() && HasDigestMD5(); }
    static bool IsAvailable() { return IsIntfAvailable(); }

protected:
    TIdHashIntCtx OpenDigestContext() override { return NewDigestMD5(); }
    String AlgorithmName() const override { return "MD5"; }
    bool ClassIsIntfAvailable() const override { return IsIntfAvailable(); }
    void TransformBlock() override;
};

}  // namespace qzv
