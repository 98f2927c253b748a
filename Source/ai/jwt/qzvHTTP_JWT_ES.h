// ES256, ES384 and ES512: ECDSA with SHA-2 on P-256, P-384 and P-521 over a
// token's signing input, the signature laid out as r || s, each number
// big-endian and of the curve's fixed length (RFC 7518 section 3.4).
#pragma once

#include "ai/jwt/qzvHTTP_JWT_Classes.h"

namespace qzv {

inline constexpr const char* RSJWTUnableToGetECKey = "Unable to get EC Key";
inline constexpr const char* RSJWTUnableToSignECDSA = "Unable to sign ECDSA";
inline constexpr const char* RSJWTCannotGetECKey = "Cannot get EC_KEY.";
inline constexpr const char* RSJWTErrorSettingSignature = "Error setting ECDSA_SIG values.";
inline constexpr const char* RSJWTECCurveMismatch = "EC key curve does not match the algorithm";

class TqzvHTTP_JWT_ES : public TqzvHTTP_JWT_Base {
public:
    // The signature of AValue under the PEM private key AKey of an EC key on
    // the algorithm's curve (without a pass-phrase): 64, 96 or 132 bytes.
    // Raise EIdOSSLCouldNotLoadSSLLibrary without the TLS library,
    // LoadMethods' messages, and Exception "Unable to load private key",
    // "Unable to get EC Key" (not an EC key), "EC key curve does not match
    // the algorithm", "Unable to sign ECDSA".
    TIdBytes SignES256(const TIdBytes& AValue, const TIdBytes& AKey);
    TIdBytes SignES384(const TIdBytes& AValue, const TIdBytes& AKey);
    TIdBytes SignES512(const TIdBytes& AValue, const TIdBytes& AKey);

    // True when ASignature (base64url of r || s) is the signature of
    // AHeader "." APayload under the PEM public key APublicKey. False for a
    // signature text that is not base64url or not exactly 64, 96 or 132
    // bytes, and for a key on another curve than the algorithm's. Raise as
    // VerifySignature.
    bool ValidateES256(const String& AHeader, const String& APayload, const String& ASignature,
                       const String& APublicKey);
    bool ValidateES384(const String& AHeader, const String& APayload, const String& ASignature,
                       const String& APublicKey);
    bool ValidateES512(const String& AHeader, const String& APayload, const String& ASignature,
                       const String& APublicKey);

protected:
    // Raises Exception "Method <name> cannot be loaded." for the first
    // missing one of ECDSA_do_sign, ECDSA_SIG_free, BN_num_bits, BN_bn2bin,
    // BN_bin2bn, ECDSA_do_verify, EC_KEY_free, ECDSA_SIG_new,
    // ECDSA_SIG_set0 and the other library functions the signer calls.
    virtual void LoadMethods();
    // AAlgorithm: 7 ES256, 8 ES384, 9 ES512; another code raises Exception
    // "Unsupported signing algorithm!".
    virtual void SignBytes(const TIdBytes& AValue, const TIdBytes& AKey, int32_t AAlgorithm, TIdBytes& ASignature);
    // Raise EIdOSSLCouldNotLoadSSLLibrary, "Method PEM_read_bio_PUBKEY
    // cannot be loaded.", LoadMethods' messages, Exception "Cannot Load
    // Public Key." (no public key in the text), "Cannot get EC_KEY." (not an
    // EC key), "Error setting ECDSA_SIG values." and "Unsupported signing
    // algorithm!".
    virtual bool VerifySignature(const String& AHeader, const String& APayload, const String& ASignature,
                                 const String& APublicKey, int32_t AAlgorithm);
    // The check itself, over the signed bytes and the signature's bytes;
    // raises as VerifySignature.
    bool VerifyBytes(const TIdBytes& ASigned, const TIdBytes& ASignature, const String& APublicKey, int32_t AAlgorithm);

    // The fixed-length form: AHalf bytes of r then AHalf bytes of s, each
    // big-endian and right-aligned, the array zero-filled. Raises Exception
    // "Unable to sign ECDSA" when r or s is longer than AHalf.
    static TIdBytes SignatureToBytes(PECDSA_SIG ASignature, size_t AHalf);
    // A new signature object whose r is the first half of ABytes and s the
    // second (a final odd byte is not used). Raises Exception "Error setting
    // ECDSA_SIG values." when the library refuses. Free it with
    // ECDSA_SIG_free.
    static PECDSA_SIG BytesToSignature(const TIdBytes& ABytes);

private:
    TKeyCache FPrivateKey;
    TKeyCache FPublicKey;
};

}  // namespace qzv
