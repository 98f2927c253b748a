// SHA-1 (FIPS 180-4), through the TLS library when it offers the algorithm
// and by its own code otherwise; SHA-256, SHA-384 and SHA-512, which exist
// only through the library.
#pragma once

#include <array>
#include <cstdint>

#include "security_http/digest/qzvIdHash.h"

namespace qzv {

class TIdHashSHA1 : public TIdHashNativeAndIntF {
public:
    TIdHashSHA1();

    // Always: the native code serves it without the library.
    static bool IsAvailable() { return true; }
    static bool IsIntfAvailable() { return DigestLibraryReady() && HasDigestSHA1(); }

protected:
    TIdHashIntCtx OpenDigestContext() override { return NewDigestSHA1(); }
    String AlgorithmName() const override { return "SHA-1"; }
    bool ClassIsIntfAvailable() const override { return IsIntfAvailable(); }
    TIdBytes ComputeDigestNatively(TStream* AStream, int64_t ACount) override;
    String DigestToHex(const TIdBytes& ADigest) override { return WordsToHex(ADigest, 5); }

private:
    void Compress();

    std::array<uint32_t, 5> FCheckSum{};
    // The 64-byte block buffer.
    TIdBytes FCBuffer;
};

// The digest is computed by the library only; check IsAvailable (or load
// the library) first, else hashing raises EIdHashNotAvailable.
class TIdHashSHA256 : public TIdHashIntF {
public:
    static bool IsAvailable() { return DigestLibraryReady() && HasDigestSHA256(); }

protected:
    TIdHashIntCtx OpenDigestContext() override { return NewDigestSHA256(); }
    String AlgorithmName() const override { return "SHA-256"; }
    bool ClassIsIntfAvailable() const override { return IsAvailable(); }
};

class TIdHashSHA384 : public TIdHashIntF {
public:
    static bool IsAvailable() { return DigestLibraryReady() && HasDigestSHA384(); }

protected:
    TIdHashIntCtx OpenDigestContext() override { return NewDigestSHA384(); }
    String AlgorithmName() const override { return "SHA-384"; }
    bool ClassIsIntfAvailable() const override { return IsAvailable(); }
};

class TIdHashSHA512 : public TIdHashIntF {
public:
    static bool IsAvailable() { return DigestLibraryReady() && HasDigestSHA512(); }

protected:
    TIdHashIntCtx OpenDigestContext() override { return NewDigestSHA512(); }
    String AlgorithmName() const override { return "SHA-512"; }
    bool ClassIsIntfAvailable() const override { return IsAvailable(); }
};

}  // namespace qzv
