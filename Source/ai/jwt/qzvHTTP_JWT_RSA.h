// RS256, RS384 and RS512: RSASSA-PKCS1-v1_5 with SHA-2 over a token's
// signing input (RFC 7518 section 3.3), through the TLS library.
#pragma once

#include "ai/jwt/qzvHTTP_JWT_Classes.h"

namespace qzv {

inline constexpr const char* RSJWTUnableToExtractPrivateKey = "Unable to extract private key";
inline constexpr const char* RSJWTUnableToInitContext = "Unable to init context";
inline constexpr const char* RSJWTUnableToUpdateContext = "Unable to update context with payload";
inline constexpr const char* RSJWTUnableToSignRSA = "Unable to sign RSA";
inline constexpr const char* RSJWTRSAUnsupportedSigningAlgorithm = "[RSA] Unsupported signing algorithm!";

class TqzvHTTP_JWT_RSA : public TqzvHTTP_JWT_Base {
public:
    // The signature of AValue under the PEM RSA private key AKey (PKCS#1 or
    // PKCS#8, without a pass-phrase). Raise EIdOSSLCouldNotLoadSSLLibrary
    // without the TLS library, LoadMethods' messages, and Exception "Unable
    // to load private key", "Unable to extract private key", "Unable to
    // init context", "Unable to update context with payload", "Unable to
    // sign RSA".
    TIdBytes SignRSA256(const TIdBytes& AValue, const TIdBytes& AKey);
    TIdBytes SignRSA384(const TIdBytes& AValue, const TIdBytes& AKey);
    TIdBytes SignRSA512(const TIdBytes& AValue, const TIdBytes& AKey);

    // True when ASignature (base64url) is the signature of AHeader "."
    // APayload under the PEM RSA public key APublicKey (PKCS#1 "RSA PUBLIC
    // KEY" or SubjectPublicKeyInfo "PUBLIC KEY"). A signature text that is
    // not base64url gives False. Raise as the signing calls, and Exception
    // "Cannot Load Public Key." for a text that holds no such key.
    bool ValidateRSA256(const String& AHeader, const String& APayload, const String& ASignature,
                        const String& APublicKey);
    bool ValidateRSA384(const String& AHeader, const String& APayload, const String& ASignature,
                        const String& APublicKey);
    bool ValidateRSA512(const String& AHeader, const String& APayload, const String& ASignature,
                        const String& APublicKey);

protected:
    // Raises Exception "Method <name> cannot be loaded." for the first
    // missing one of RSA_verify, SHA256, SHA384, SHA512,
    // PEM_read_bio_RSA_PUBKEY and the other library functions the signer
    // calls.
    virtual void LoadMethods();
    // AAlgorithm: 4 RS256, 5 RS384, 6 RS512; another code raises Exception
    // "Unsupported signing algorithm!".
    virtual void SignBytes(const TIdBytes& AValue, const TIdBytes& AKey, int32_t AAlgorithm, TIdBytes& ASignature);

private:
    bool Validate(const String& AHeader, const String& APayload, const String& ASignature, const String& APublicKey,
                  int32_t AAlgorithm);

    TKeyCache FPrivateKey;
    TKeyCache FPublicKey;
};

}  // namespace qzv
