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

struct TTlsMemoryFree {
    void operator()(unsigned char* P) const { TlsFn<tfCRYPTO_free>()(P, "", 0); }
};
using TRSAKey = TqzvHTTP_JWT_Base::TTlsOwned<::rsa_st, tfRSA_free>;
using TPKey = TqzvHTTP_JWT_Base::TTlsOwned<::evp_pkey_st, tfEVP_PKEY_free>;
using TMDContext = TqzvHTTP_JWT_Base::TTlsOwned<::evp_md_ctx_st, tfEVP_MD_CTX_free>;
using TTlsMemory = std::unique_ptr<unsigned char, TTlsMemoryFree>;
using TKeyCache = TqzvHTTP_JWT_Base::TKeyCache;

// An RSA key as the key object the digest-sign calls take (it holds its
// own reference to ARSA); ANoKey when the library makes none.
TKeyCache::TKey KeyOf(PRSA ARSA, const char* ANoKey) {
    TPKey LKey(TlsFn<tfEVP_PKEY_new>()());
    if (!LKey || TlsFn<tfEVP_PKEY_set1_RSA>()(LKey.get(), ARSA) != 1) throw Exception(ANoKey);
    TKeyCache::TKey LResult;
    LResult.Key = LKey.release();
    return LResult;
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

    const TKeyCache::TKeyRef LKey = FPrivateKey.Get(AKey.data(), AKey.size(), [](const TIdBytes& APEM) {
        TRSAKey LRSA;
        {
            TPEMSource LSource(APEM);
            if (LSource.Bio())
                LRSA.reset(ReadPEMRSAPrivateKey(LSource.Bio(), nullptr, TPEMSource::NoPassword(), nullptr));
        }
        if (!LRSA) throw Exception(RSJWTUnableToLoadPrivateKey);
        return KeyOf(LRSA.get(), RSJWTUnableToExtractPrivateKey);
    });

    PEVP_MD LDigest = nullptr;
    switch (AAlgorithm) {
        case jwtRS256:
            LDigest = TlsFn<tfEVP_sha256>()();
            break;
        case jwtRS384:
            LDigest = TlsFn<tfEVP_sha384>()();
            break;
        case jwtRS512:
            LDigest = TlsFn<tfEVP_sha512>()();
            break;
        default:
            throw Exception(RSJWTUnsupportedSigningAlgorithm);
    }

    TMDContext LContext(TlsFn<tfEVP_MD_CTX_new>()());
    if (!LContext || TlsFn<tfEVP_DigestSignInit>()(LContext.get(), nullptr, LDigest, nullptr, LKey->Key) != 1)
        throw Exception(RSJWTUnableToInitContext);
    if (UpdateTlsDigest(LContext.get(), AValue.data(), AValue.size()) != 1) throw Exception(RSJWTUnableToUpdateContext);

    size_t LLength = 0;
    if (TlsFn<tfEVP_DigestSignFinal>()(LContext.get(), nullptr, &LLength) != 1 || LLength == 0)
        throw Exception(RSJWTUnableToSignRSA);
    TTlsMemory LBuffer(static_cast<unsigned char*>(AllocTlsMemory(LLength)));
    if (!LBuffer || TlsFn<tfEVP_DigestSignFinal>()(LContext.get(), LBuffer.get(), &LLength) != 1)
        throw Exception(RSJWTUnableToSignRSA);
    ASignature.assign(LBuffer.get(), LBuffer.get() + LLength);
}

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
    RequireTlsFunctions({tfEVP_DigestVerifyInit, tfEVP_DigestVerifyFinal});
    TTlsErrorScope LErrors;

    const TKeyCache::TKeyRef LKey = FPublicKey.Get(APublicKey.data(), APublicKey.size(), [&](const TIdBytes&) {
        TRSAKey LRSA;
        {
            TPEMSource LSource(GetUTF8Bytes(APublicKey));
            if (LSource.Bio()) {
                const bool LPKCS1 =
                    APublicKey.compare(0, std::strlen(KPKCS1PublicKeyBegin), KPKCS1PublicKeyBegin) == 0;
                LRSA.reset(LPKCS1 ? ReadPEMRSAPublicKey(LSource.Bio(), nullptr, TPEMSource::NoPassword(), nullptr)
                                  : TlsFn<tfPEM_read_bio_RSA_PUBKEY>()(LSource.Bio(), nullptr,
                                                                       TPEMSource::NoPassword(), nullptr));
            }
        }
        if (!LRSA) throw Exception(RSJWTCannotLoadPublicKey);
        return KeyOf(LRSA.get(), RSJWTCannotLoadPublicKey);
    });

    TIdBytes LSignature;
    if (!TryDecodeBase64URLBytes(ASignature, LSignature)) return false;

    PEVP_MD LDigest = nullptr;
    switch (AAlgorithm) {
        case jwtRS256:
            LDigest = TlsFn<tfEVP_sha256>()();
            break;
        case jwtRS384:
            LDigest = TlsFn<tfEVP_sha384>()();
            break;
        case jwtRS512:
            LDigest = TlsFn<tfEVP_sha512>()();
            break;
        default:
            throw Exception(RSJWTRSAUnsupportedSigningAlgorithm);
    }
    const TIdBytes LSigned = SignedBytes(AHeader, APayload);
    TMDContext LContext(TlsFn<tfEVP_MD_CTX_new>()());
    return LContext && TlsFn<tfEVP_DigestVerifyInit>()(LContext.get(), nullptr, LDigest, nullptr, LKey->Key) == 1 &&
           UpdateTlsDigest(LContext.get(), LSigned.data(), LSigned.size()) == 1 &&
           TlsFn<tfEVP_DigestVerifyFinal>()(LContext.get(), LSignature.data(), LSignature.size()) == 1;
}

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
