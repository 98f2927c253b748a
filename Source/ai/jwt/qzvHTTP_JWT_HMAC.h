// HS256, HS384 and HS512: HMAC with SHA-2 over a token's signing input
// (RFC 7518 section 3.2), through the TLS library's digests.
#pragma once

#include <mutex>

#include "ai/jwt/qzvHTTP_JWT_Classes.h"
#include "security_http/digest/qzvIdHMAC.h"

namespace qzv {

class TqzvHTTP_JWT_HMAC : public TqzvHTTP_JWT_Base {
public:
    // The MAC of AValue under the shared secret AKey. Raise
    // EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL library." without
    // the TLS library, Exception "SHA256 hashing is not available!" (384,
    // 512) without its digest.
    TIdBytes SignHMAC256(const TIdBytes& AValue, const TIdBytes& AKey);
    TIdBytes SignHMAC384(const TIdBytes& AValue, const TIdBytes& AKey);
    TIdBytes SignHMAC512(const TIdBytes& AValue, const TIdBytes& AKey);

    // True when ASignature is the base64url MAC of AHeader "." APayload
    // under the UTF-8 bytes of ASecret. The texts are compared in constant
    // time (several texts decode to the same bytes, so the texts count).
    // Raise as the signing calls.
    bool ValidateHMAC256(const String& AHeader, const String& APayload, const String& ASignature,
                         const String& ASecret);
    bool ValidateHMAC384(const String& AHeader, const String& APayload, const String& ASignature,
                         const String& ASecret);
    bool ValidateHMAC512(const String& AHeader, const String& APayload, const String& ASignature,
                         const String& ASecret);

protected:
    // AAlgorithm: 1 HS256, 2 HS384, 3 HS512; another code raises Exception
    // "Unsupported signing algorithm!".
    virtual void SignBytes(const TIdBytes& AValue, const TIdBytes& AKey, int32_t AAlgorithm, TIdBytes& ASignature);

private:
    bool Validate(const String& AHeader, const String& APayload, const String& ASignature, const String& ASecret,
                  int32_t AAlgorithm);

    // One HMAC of each size, made on first use and keyed for every
    // message; the lock lets one signer serve several threads.
    std::mutex FLock;
    TOwned<TIdHMAC> F256;
    TOwned<TIdHMAC> F384;
    TOwned<TIdHMAC> F512;
};

}  // namespace qzv
