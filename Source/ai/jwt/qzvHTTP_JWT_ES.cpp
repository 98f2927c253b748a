#include "ai/jwt/qzvHTTP_JWT_ES.h"

#include <memory>

#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "foundation/base/qzvBase_Helpers.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// What each algorithm code asks of the key and the signature: the curve
// (the library's NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1) and
// the byte length of r and of s.
struct TCurveInfo {
    int CurveName;
    size_t Half;
};

const TCurveInfo* CurveOf(int32_t AAlgorithm) {
    static constexpr TCurveInfo KP256 = {415, 32};
    static constexpr TCurveInfo KP384 = {715, 48};
    static constexpr TCurveInfo KP521 = {716, 66};
    switch (AAlgorithm) {
        case jwtES256:
            return &KP256;
        case jwtES384:
            return &KP384;
        case jwtES512:
            return &KP521;
        default:
            return nullptr;
    }
}

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

using TPKey = TqzvHTTP_JWT_Base::TTlsOwned<::evp_pkey_st, tfEVP_PKEY_free>;
using TECKey = TqzvHTTP_JWT_Base::TTlsOwned<::ec_key_st, tfEC_KEY_free>;
using TSignature = TqzvHTTP_JWT_Base::TTlsOwned<::ECDSA_SIG_st, tfECDSA_SIG_free>;
using TNumber = TqzvHTTP_JWT_Base::TTlsOwned<::bignum_st, tfBN_free>;

using TKeyCache = TqzvHTTP_JWT_Base::TKeyCache;

// The parsed form of an EC key read from a PEM: the key, and its curve.
// AKey is released into the result; a key of another kind raises ANotEC.
TKeyCache::TKey ECKeyOf(TPKey AKey, const char* ANotEC) {
    TECKey LECKey(TlsFn<tfEVP_PKEY_get1_EC_KEY>()(AKey.get()));
    if (!LECKey) throw Exception(ANotEC);
    PEC_GROUP LGroup = TlsFn<tfEC_KEY_get0_group>()(LECKey.get());
    TKeyCache::TKey LResult;
    LResult.Curve = LGroup ? TlsFn<tfEC_GROUP_get_curve_name>()(LGroup) : 0;
    LResult.Key = AKey.release();
    return LResult;
}

PEVP_MD DigestOf(int32_t AAlgorithm) {
    switch (AAlgorithm) {
        case jwtES256:
            return TlsFn<tfEVP_sha256>()();
        case jwtES384:
            return TlsFn<tfEVP_sha384>()();
        default:
            return TlsFn<tfEVP_sha512>()();
    }
}

}  // namespace

//--- Signer ----------------------------------------------------------------------

TIdBytes TqzvHTTP_JWT_ES::SignatureToBytes(PECDSA_SIG ASignature, size_t AHalf) {
    const ::bignum_st* LR = nullptr;
    const ::bignum_st* LS = nullptr;
    TlsFn<tfECDSA_SIG_get0>()(ASignature, &LR, &LS);
    TIdBytes LResult(2 * AHalf, 0);
    size_t LEnd = AHalf;
    for (const ::bignum_st* LNumber : {LR, LS}) {
        const size_t LLength = (static_cast<size_t>(TlsFn<tfBN_num_bits>()(LNumber)) + 7) / 8;
        // A key on the algorithm's curve makes numbers that fit; checked all
        // the same, as the array must never be written past.
        if (LLength > AHalf) throw Exception(RSJWTUnableToSignECDSA);
        TlsFn<tfBN_bn2bin>()(LNumber, LResult.data() + LEnd - LLength);
        LEnd += AHalf;
    }
    return LResult;
}

PECDSA_SIG TqzvHTTP_JWT_ES::BytesToSignature(const TIdBytes& ABytes) {
    TSignature LSignature(TlsFn<tfECDSA_SIG_new>()());
    TNumber LR(TlsFn<tfBN_new>()());
    TNumber LS(TlsFn<tfBN_new>()());
    if (!LSignature || !LR || !LS || TlsFn<tfECDSA_SIG_set0>()(LSignature.get(), LR.get(), LS.get()) != 1)
        throw Exception(RSJWTErrorSettingSignature);
    // The signature object owns them now.
    PBIGNUM LRawR = LR.release();
    PBIGNUM LRawS = LS.release();
    const size_t LHalf = ABytes.size() / 2;
    auto* LBin2Bn = TlsFn<tfBN_bin2bn>();
    if (!LBin2Bn(ABytes.data(), static_cast<int>(LHalf), LRawR) ||
        !LBin2Bn(ABytes.data() + LHalf, static_cast<int>(LHalf), LRawS))
        throw Exception(RSJWTErrorSettingSignature);
    return LSignature.release();
}

void TqzvHTTP_JWT_ES::LoadMethods() {
    // ECDSA_SIG_set0 and ECDSA_SIG_get0 whatever generation was asked for:
    // the signature object is opaque from 1.1 on.
    RequireTlsFunctions({tfECDSA_do_sign,
                         tfECDSA_SIG_free,
                         tfBN_num_bits,
                         tfBN_bn2bin,
                         tfBN_bin2bn,
                         tfECDSA_do_verify,
                         tfEC_KEY_free,
                         tfECDSA_SIG_new,
                         tfECDSA_SIG_set0,
                         tfECDSA_SIG_get0,
                         tfBN_new,
                         tfBN_free,
                         tfEC_KEY_get0_group,
                         tfEC_GROUP_get_curve_name,
                         tfPEM_read_bio_PrivateKey,
                         tfEVP_PKEY_get1_EC_KEY,
                         tfEVP_PKEY_free,
                         tfBIO_s_mem,
                         tfBIO_new,
                         tfBIO_write,
                         tfBIO_free,
                         tfd2i_ECDSA_SIG,
                         tfi2d_ECDSA_SIG,
                         tfEVP_sha256,
                         tfEVP_sha384,
                         tfEVP_sha512,
                         tfEVP_MD_CTX_new,
                         tfEVP_MD_CTX_free,
                         tfEVP_DigestSignInit,
                         tfEVP_DigestSignFinal,
                         tfEVP_DigestVerifyInit,
                         tfEVP_DigestVerifyFinal,
                         tfEVP_DigestUpdate,
                         tfCRYPTO_malloc,
                         tfCRYPTO_free});
}

void TqzvHTTP_JWT_ES::SignBytes(const TIdBytes& AValue, const TIdBytes& AKey, int32_t AAlgorithm,
                                TIdBytes& ASignature) {
    LoadTlsLibrary();
    LoadMethods();
    TTlsErrorScope LErrors;
    const TCurveInfo* LCurve = CurveOf(AAlgorithm);
    if (!LCurve) throw Exception(RSJWTUnsupportedSigningAlgorithm);

    const TKeyCache::TKeyRef LKey = FPrivateKey.Get(AKey.data(), AKey.size(), [](const TIdBytes& APEM) {
        TPKey LRead(ReadPEM(APEM, [](PBIO ABio) {
            return ReadPEMPrivateKey(ABio, nullptr, TPEMSource::NoPassword(), nullptr);
        }));
        if (!LRead) throw Exception(RSJWTUnableToLoadPrivateKey);
        return ECKeyOf(std::move(LRead), RSJWTUnableToGetECKey);
    });
    // A larger curve's r and s would not fit the algorithm's layout, a
    // smaller one's would be weaker than the algorithm says.
    if (LKey->Curve != LCurve->CurveName) throw Exception(RSJWTECCurveMismatch);

    // The library gives the signature as DER; the token takes r || s.
    TIdBytes LDER;
    if (DigestSign(LKey->Key, DigestOf(AAlgorithm), AValue, LDER) != dsDone) throw Exception(RSJWTUnableToSignECDSA);
    const unsigned char* LAt = LDER.data();
    TSignature LSignature(TlsFn<tfd2i_ECDSA_SIG>()(nullptr, &LAt, static_cast<long>(LDER.size())));
    if (!LSignature) throw Exception(RSJWTUnableToSignECDSA);
    ASignature = SignatureToBytes(LSignature.get(), LCurve->Half);
}

bool TqzvHTTP_JWT_ES::VerifySignature(const String& AHeader, const String& APayload, const String& ASignature,
                                      const String& APublicKey, int32_t AAlgorithm) {
    // A text that is not base64url is no signature; its length is checked
    // once the key is read.
    TIdBytes LBytes;
    const bool LDecoded = TryDecodeBase64URLBytes(ASignature, LBytes);
    const bool LValid = VerifyBytes(SignedBytes(AHeader, APayload), LBytes, APublicKey, AAlgorithm);
    return LDecoded && LValid;
}

bool TqzvHTTP_JWT_ES::VerifyBytes(const TIdBytes& ASigned, const TIdBytes& ASignature, const String& APublicKey,
                                  int32_t AAlgorithm) {
    LoadTlsLibrary();
    RequireTlsFunctions({tfPEM_read_bio_PUBKEY});
    LoadMethods();
    TTlsErrorScope LErrors;
    const TCurveInfo* LCurve = CurveOf(AAlgorithm);
    if (!LCurve) throw Exception(RSJWTUnsupportedSigningAlgorithm);

    const TKeyCache::TKeyRef LKey = FPublicKey.Get(APublicKey.data(), APublicKey.size(), [&](const TIdBytes&) {
        TPKey LRead(ReadPEM(GetUTF8Bytes(APublicKey), [](PBIO ABio) {
            return TlsFn<tfPEM_read_bio_PUBKEY>()(ABio, nullptr, TPEMSource::NoPassword(), nullptr);
        }));
        if (!LRead) throw Exception(RSJWTCannotLoadPublicKey);
        return ECKeyOf(std::move(LRead), RSJWTCannotGetECKey);
    });
    if (LKey->Curve != LCurve->CurveName) return false;
    // Exactly twice the curve's length: the halves of any other length would
    // split a valid signature somewhere else.
    if (ASignature.size() != 2 * LCurve->Half) return false;

    // r || s as the DER form the library checks.
    TSignature LSignature(BytesToSignature(ASignature));
    unsigned char* LDERBytes = nullptr;
    const int LLength = TlsFn<tfi2d_ECDSA_SIG>()(LSignature.get(), &LDERBytes);
    TTlsMemory LDER(LDERBytes);
    return LLength > 0 &&
           DigestVerify(LKey->Key, DigestOf(AAlgorithm), ASigned, LDER.get(), static_cast<size_t>(LLength));
}

TIdBytes TqzvHTTP_JWT_ES::SignES256(const TIdBytes& AValue, const TIdBytes& AKey) {
    TIdBytes LResult;
    SignBytes(AValue, AKey, jwtES256, LResult);
    return LResult;
}

TIdBytes TqzvHTTP_JWT_ES::SignES384(const TIdBytes& AValue, const TIdBytes& AKey) {
    TIdBytes LResult;
    SignBytes(AValue, AKey, jwtES384, LResult);
    return LResult;
}

TIdBytes TqzvHTTP_JWT_ES::SignES512(const TIdBytes& AValue, const TIdBytes& AKey) {
    TIdBytes LResult;
    SignBytes(AValue, AKey, jwtES512, LResult);
    return LResult;
}

bool TqzvHTTP_JWT_ES::ValidateES256(const String& AHeader, const String& APayload, const String& ASignature,
                                    const String& APublicKey) {
    return VerifySignature(AHeader, APayload, ASignature, APublicKey, jwtES256);
}

bool TqzvHTTP_JWT_ES::ValidateES384(const String& AHeader, const String& APayload, const String& ASignature,
                                    const String& APublicKey) {
    return VerifySignature(AHeader, APayload, ASignature, APublicKey, jwtES384);
}

bool TqzvHTTP_JWT_ES::ValidateES512(const String& AHeader, const String& APayload, const String& ASignature,
                                    const String& APublicKey) {
    return VerifySignature(AHeader, APayload, ASignature, APublicKey, jwtES512);
}

}  // namespace qzv
