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

// The library's identifiers of the digests (NID_sha256 and on) and their
// lengths, for RSA_verify.
struct TDigestInfo {
    int Type;
    unsigned int Length;
};
constexpr TDigestInfo KSHA256 = {672, 32};
constexpr TDigestInfo KSHA384 = {673, 48};
constexpr TDigestInfo KSHA512 = {674, 64};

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

    TRSAKey LRSA;
    {
        TPEMSource LSource(AKey);
        if (LSource.Bio()) LRSA.reset(ReadPEMRSAPrivateKey(LSource.Bio(), nullptr, TPEMSource::NoPassword(), nullptr));
    }
    if (!LRSA) throw Exception(RSJWTUnableToLoadPrivateKey);
    TPKey LKey(TlsFn<tfEVP_PKEY_new>()());
    if (!LKey || TlsFn<tfEVP_PKEY_set1_RSA>()(LKey.get(), LRSA.get()) != 1)
        throw Exception(RSJWTUnableToExtractPrivateKey);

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
    if (!LContext || TlsFn<tfEVP_DigestSignInit>()(LContext.get(), nullptr, LDigest, nullptr, LKey.get()) != 1)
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
    TTlsErrorScope LErrors;

    TRSAKey LRSA;
    {
        TPEMSource LSource(GetUTF8Bytes(APublicKey));
        if (LSource.Bio()) {
            const bool LPKCS1 = APublicKey.compare(0, std::strlen(KPKCS1PublicKeyBegin), KPKCS1PublicKeyBegin) == 0;
            LRSA.reset(
                LPKCS1 ? ReadPEMRSAPublicKey(LSource.Bio(), nullptr, TPEMSource::NoPassword(), nullptr)
                       : TlsFn<tfPEM_read_bio_RSA_PUBKEY>()(LSource.Bio(), nullptr, TPEMSource::NoPassword(), nullptr));
        }
    }
    if (!LRSA) throw Exception(RSJWTCannotLoadPublicKey);

    TIdBytes LSignature;
    if (!TryDecodeBase64URLBytes(ASignature, LSignature)) return false;

    const TIdBytes LSigned = SignedBytes(AHeader, APayload);
    unsigned char LDigest[64];
    TDigestInfo LInfo{};
    switch (AAlgorithm) {
        case jwtRS256:
            LInfo = KSHA256;
            TlsFn<tfSHA256>()(LSigned.data(), LSigned.size(), LDigest);
            break;
        case jwtRS384:
            LInfo = KSHA384;
            TlsFn<tfSHA384>()(LSigned.data(), LSigned.size(), LDigest);
            break;
        case jwtRS512:
            LInfo = KSHA512;
            TlsFn<tfSHA512>()(LSigned.data(), LSigned.size(), LDigest);
            break;
        default:
            throw Exception(RSJWTRSAUnsupportedSigningAlgorithm);
    }
    return TlsFn<tfRSA_verify>()(LInfo.Type, LDigest, LInfo.Length, LSignature.data(),
                                 static_cast<unsigned int>(LSignature.size()), LRSA.get()) == 1;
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
