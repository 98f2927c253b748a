/*
 * Signs and checks RSA signatures over a token's signing input. Both directions load the library,
 * require its functions, open an error scope and then get the parsed key from a key cache, giving
 * it a callback that reads the PEM text. KeyOf wraps the RSA key for the digest calls, and
 * DigestOf turns the algorithm code into a digest. Private and public keys have separate caches,
 * and failures to read a key raise, while a signature that does not match gives false.
 */
#include "ai/jwt/qzvHTTP_JWT_RSA.h"

#include <cstring>
#include <memory>

#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "foundation/base/qzvBase_Helpers.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// The first line of a PKCS#1 public key; anything else is read as a
// SubjectPublicKeyInfo key.
constexpr const char* KPKCS1PublicKeyBegin = "-----BEGIN RSA PUBLIC KEY-----";

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

using TRSAKey = TqzvHTTP_JWT_Base::TTlsOwned<::rsa_st, tfRSA_free>;
using TPKey = TqzvHTTP_JWT_Base::TTlsOwned<::evp_pkey_st, tfEVP_PKEY_free>;
using TKeyCache = TqzvHTTP_JWT_Base::TKeyCache;

// An RSA key as the key object the digest-sign calls take (it holds its
// own reference to ARSA); ANoKey when the library makes none.
TKeyCache::TKey KeyOf(PRSA ARSA, const char* ANoKey) {
    // LKey frees the new object if the throw below is taken. set1 adds a reference to ARSA and
    // does not take over the caller's, so the caller still frees its own.
    TPKey LKey(TlsFn<tfEVP_PKEY_new>()());
    if (!LKey || TlsFn<tfEVP_PKEY_set1_RSA>()(LKey.get(), ARSA) != 1) throw Exception(ANoKey);
    TKeyCache::TKey LResult;
    // Released after the last step that can fail here; from then on the result carries the key
    // object, and LKey no longer frees it.
    LResult.Key = LKey.release();
    return LResult;
}

// The digest of an algorithm code; another code raises AUnsupported.
PEVP_MD DigestOf(int32_t AAlgorithm, const char* AUnsupported) {
    switch (AAlgorithm) {
        case jwtRS256:
            return TlsFn<tfEVP_sha256>()();
        case jwtRS384:
            return TlsFn<tfEVP_sha384>()();
        case jwtRS512:
            return TlsFn<tfEVP_sha512>()();
        // Codes of the HMAC and ECDSA families end here too, so none of them is signed or checked
        // with a default digest.
        default:
            throw Exception(AUnsupported);
    }
}

}  // namespace

//--- Signer ----------------------------------------------------------------------

void TqzvHTTP_JWT_RSA::LoadMethods() {
    // The 3.x generation's digest contexts whatever generation was asked
    // for: the 1.0 creation calls are not exported there.
    RequireTlsFunctions({tfRSA_verify,
                         tfSHA256,
                         tfSHA384,
                         tfSHA512,
                         tfPEM_read_bio_RSA_PUBKEY,
                         tfPEM_read_bio_RSAPrivateKey,
                         tfPEM_read_bio_RSAPublicKey,
                         tfBIO_s_mem,
                         tfBIO_new,
                         tfBIO_write,
                         tfBIO_free,
                         tfEVP_PKEY_new,
                         tfEVP_PKEY_set1_RSA,
                         tfEVP_PKEY_free,
                         tfRSA_free,
                         tfEVP_sha256,
                         tfEVP_sha384,
                         tfEVP_sha512,
                         tfEVP_MD_CTX_new,
                         tfEVP_MD_CTX_free,
                         tfEVP_DigestSignInit,
                         tfEVP_DigestUpdate,
                         tfEVP_DigestSignFinal,
                         tfCRYPTO_malloc,
                         tfCRYPTO_free});
}

void TqzvHTTP_JWT_RSA::SignBytes(const TIdBytes& AValue, const TIdBytes& AKey, int32_t AAlgorithm,
                                 TIdBytes& ASignature) {
    LoadTlsLibrary();
    LoadMethods();
    TTlsErrorScope LErrors;

    // The callback needs no captures because the PEM bytes reach it as APEM. It throws when no key
    // can be read, so LKey is not used without a parsed key.
    const TKeyCache::TKeyRef LKey = FPrivateKey.Get(AKey.data(), AKey.size(), [](const TIdBytes& APEM) {
        TRSAKey LRSA(ReadPEM(APEM, [](PBIO ABio) {
            return ReadPEMRSAPrivateKey(ABio, nullptr, TPEMSource::NoPassword(), nullptr);
        }));
        if (!LRSA) throw Exception(RSJWTUnableToLoadPrivateKey);
        return KeyOf(LRSA.get(), RSJWTUnableToExtractPrivateKey);
    });

    // The digest is chosen after the key is read, so a bad key together with an unsupported code
    // reports the key. DigestSign returns the stage it reached, and each failing stage has its own
    // message.
    switch (DigestSign(LKey->Key, DigestOf(AAlgorithm, RSJWTUnsupportedSigningAlgorithm), AValue, ASignature)) {
        case dsDone:
            return;
        case dsInit:
            throw Exception(RSJWTUnableToInitContext);
        case dsUpdate:
            throw Exception(RSJWTUnableToUpdateContext);
        default:
            throw Exception(RSJWTUnableToSignRSA);
    }
}

// The result is as long as the key's modulus whatever the digest: a 2048-bit key gives 256 bytes
// for RS256 and for RS512 alike.
TIdBytes TqzvHTTP_JWT_RSA::SignRSA256(const TIdBytes& AValue, const TIdBytes& AKey) {
    TIdBytes LResult;
    SignBytes(AValue, AKey, jwtRS256, LResult);
    return LResult;
}

TIdBytes TqzvHTTP_JWT_RSA::SignRSA384(const TIdBytes& AValue, const TIdBytes& AKey) {
    TIdBytes LResult;
    SignBytes(AValue, AKey, jwtRS384, LResult);
    return LResult;
}

TIdBytes TqzvHTTP_JWT_RSA::SignRSA512(const TIdBytes& AValue, const TIdBytes& AKey) {
    TIdBytes LResult;
    SignBytes(AValue, AKey, jwtRS512, LResult);
    return LResult;
}

bool TqzvHTTP_JWT_RSA::Validate(const String& AHeader, const String& APayload, const String& ASignature,
                                const String& APublicKey, int32_t AAlgorithm) {
    LoadTlsLibrary();
    LoadMethods();
    // Required here and not in LoadMethods, so signing does not depend on the verify calls.
    RequireTlsFunctions({tfEVP_DigestVerifyInit, tfEVP_DigestVerifyFinal});
    TTlsErrorScope LErrors;

    const TKeyCache::TKeyRef LKey = FPublicKey.Get(APublicKey.data(), APublicKey.size(), [&](const TIdBytes&) {
        // The prefix must stand at the very start: a text with a blank or line break before it
        // goes to the other reader. A text shorter than the 30 characters compares unequal and
        // does not raise.
        const bool LPKCS1 = APublicKey.compare(0, std::strlen(KPKCS1PublicKeyBegin), KPKCS1PublicKeyBegin) == 0;
        TRSAKey LRSA(ReadPEM(GetUTF8Bytes(APublicKey), [LPKCS1](PBIO ABio) {
            return LPKCS1 ? ReadPEMRSAPublicKey(ABio, nullptr, TPEMSource::NoPassword(), nullptr)
                          : TlsFn<tfPEM_read_bio_RSA_PUBKEY>()(ABio, nullptr, TPEMSource::NoPassword(), nullptr);
        }));
        if (!LRSA) throw Exception(RSJWTCannotLoadPublicKey);
        return KeyOf(LRSA.get(), RSJWTCannotLoadPublicKey);
    });

    TIdBytes LSignature;
    // The key has been read by now, so an unusable key raises even when the signature text is
    // malformed. A malformed text gives false before the algorithm code is looked at.
    if (!TryDecodeBase64URLBytes(ASignature, LSignature)) return false;
    const PEVP_MD LDigest = DigestOf(AAlgorithm, RSJWTRSAUnsupportedSigningAlgorithm);
    // The decoded length is not compared with the key size here; a 2048-bit key's signature
    // arrives as 342 characters and decodes to 256 bytes.
    return DigestVerify(LKey->Key, LDigest, SignedBytes(AHeader, APayload), LSignature.data(), LSignature.size());
}

// The algorithm is fixed by the method called; AHeader is used as signed text and its own
// algorithm name is not read here.
bool TqzvHTTP_JWT_RSA::ValidateRSA256(const String& AHeader, const String& APayload, const String& ASignature,
                                      const String& APublicKey) {
    return Validate(AHeader, APayload, ASignature, APublicKey, jwtRS256);
}

bool TqzvHTTP_JWT_RSA::ValidateRSA384(const String& AHeader, const String& APayload, const String& ASignature,
                                      const String& APublicKey) {
    return Validate(AHeader, APayload, ASignature, APublicKey, jwtRS384);
}

bool TqzvHTTP_JWT_RSA::ValidateRSA512(const String& AHeader, const String& APayload, const String& ASignature,
                                      const String& APublicKey) {
    return Validate(AHeader, APayload, ASignature, APublicKey, jwtRS512);
}

}  // namespace qzv
