// Keyed message authentication codes (RFC 2104): the generic HMAC over a
// digest of qzvIdHash, or the TLS library's own HMAC where it offers one.
#pragma once

#include <cstdint>

#include "security_http/digest/qzvIdHash.h"

namespace qzv {

inline constexpr const char* RSHMACRandomSourceFailed = "Cannot read the system random source";

// Random bytes from the system's cryptographically secure generator.
class TIdHMACKeyBuilder : public TObject {
public:
    // ASize bytes, each 0 to 255. Raise EIdException when the system's
    // generator fails.
    static TIdBytes Key(int32_t ASize);
    static TIdBytes IV(int32_t ASize);
};

// Create, set Key, call HashValue any number of times. One object serves
// one thread at a time.
class TIdHMAC : public TObject {
public:
    ~TIdHMAC() override;

    // The code of ABuffer under Key. ATruncateTo -1 keeps the full length;
    // 0 or more sets the length: the generic construction cuts or extends
    // with zero bytes, the library's HMAC only cuts. An empty key is the
    // empty key of RFC 2104. Raises EIdHMACHashNotAvailable when neither
    // route can serve the algorithm, and the library's digest or HMAC
    // errors.
    TIdBytes HashValue(const TIdBytes& ABuffer, int32_t ATruncateTo = -1);

    const TIdBytes& Key() const { return FKey; }
    void SetKey(const TIdBytes& AValue) { FKey = AValue; }
    int32_t HashSize() const { return FHashSize; }
    int32_t BlockSize() const { return FBlockSize; }
    const String& HashName() const { return FHashName; }

protected:
    // The digest sizes and name are fixed by each algorithm class.
    TIdHMAC(int32_t AHashSize, int32_t ABlockSize, const String& AHashName);

    // Creates the digest object of the generic construction; raises
    // EIdHMACHashNotAvailable when the digest is not available.
    virtual TIdHash* CreateHashObject() = 0;
    // Whether the library's HMAC serves this algorithm; the base asks only
    // HMACLibraryReady.
    virtual bool LibraryHMACAvailable();
    virtual TIdHMACIntCtx OpenLibraryHMAC(const TIdBytes& AKey) = 0;

    // Takes over the digest object; the algorithm's constructor makes it
    // at once unless the library's HMAC will serve.
    void SetHashObject(TIdHash* AHash) { FHash.reset(AHash); }

private:
    TIdBytes ComputeGenericHMAC(const TIdBytes& ABuffer, int32_t ATruncateTo);
    TIdBytes ComputeLibraryHMAC(const TIdBytes& ABuffer, int32_t ATruncateTo);

    int32_t FHashSize;
    int32_t FBlockSize;
    TIdBytes FKey;
    TOwned<TIdHash> FHash;
    String FHashName;
};

}  // namespace qzv
