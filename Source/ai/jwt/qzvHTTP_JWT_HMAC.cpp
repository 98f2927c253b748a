/*
 * Makes and checks HMAC signatures in three digest sizes. The sized signing calls and Validate
 * meet in SignBytes, which picks the hasher by algorithm code and hands back the raw MAC. Checking
 * recomputes the MAC from the secret and compares it as text, so the received signature is not
 * decoded. The three hashers are kept between calls and shared by signing and checking, under one
 * lock.
 */
#include "ai/jwt/qzvHTTP_JWT_HMAC.h"

#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "foundation/base/qzvBase_Helpers.h"
#include "security_http/digest/qzvIdHMACSHA1.h"
#include "security_http/digest/qzvIdHashSHA.h"

namespace qzv {

namespace {

// VHMAC made on first use, keyed for this message.
template <class THash, class THMAC>
TIdBytes MAC(TOwned<TIdHMAC>& VHMAC, const TIdBytes& AValue, const TIdBytes& AKey, const char* ANotAvailable) {
    // Asked before the hasher is made, so a missing digest raises and leaves VHMAC as it was.
    if (!THash::IsAvailable()) throw Exception(ANotAvailable);
    if (!VHMAC) VHMAC.reset(new THMAC());
    // The hasher still holds the key of the previous message, which may have been another secret.
    VHMAC->SetKey(AKey);
    return VHMAC->HashValue(AValue);
}

}  // namespace

void TqzvHTTP_JWT_HMAC::SignBytes(const TIdBytes& AValue, const TIdBytes& AKey, int32_t AAlgorithm,
                                  TIdBytes& ASignature) {
    LoadTlsLibrary();
    // Held across SetKey and HashValue: a second thread rekeying in between would give a MAC under
    // the wrong secret.
    std::lock_guard<std::mutex> LGuard(FLock);
    switch (AAlgorithm) {
        case jwtHS256:
            ASignature = MAC<TIdHashSHA256, TIdHMACSHA256>(F256, AValue, AKey, RSSHA256NotAvailable);
            break;
        case jwtHS384:
            ASignature = MAC<TIdHashSHA384, TIdHMACSHA384>(F384, AValue, AKey, RSSHA384NotAvailable);
            break;
        case jwtHS512:
            ASignature = MAC<TIdHashSHA512, TIdHMACSHA512>(F512, AValue, AKey, RSSHA512NotAvailable);
            break;
        default:
            throw Exception(RSJWTUnsupportedSigningAlgorithm);
    }
}

TIdBytes TqzvHTTP_JWT_HMAC::SignHMAC256(const TIdBytes& AValue, const TIdBytes& AKey) {
    TIdBytes LResult;
    SignBytes(AValue, AKey, jwtHS256, LResult);
    return LResult;
}

TIdBytes TqzvHTTP_JWT_HMAC::SignHMAC384(const TIdBytes& AValue, const TIdBytes& AKey) {
    TIdBytes LResult;
    SignBytes(AValue, AKey, jwtHS384, LResult);
    return LResult;
}

TIdBytes TqzvHTTP_JWT_HMAC::SignHMAC512(const TIdBytes& AValue, const TIdBytes& AKey) {
    TIdBytes LResult;
    SignBytes(AValue, AKey, jwtHS512, LResult);
    return LResult;
}

bool TqzvHTTP_JWT_HMAC::Validate(const String& AHeader, const String& APayload, const String& ASignature,
                                 const String& ASecret, int32_t AAlgorithm) {
    TIdBytes LExpected;
    SignBytes(SignedBytes(AHeader, APayload), GetUTF8Bytes(ASecret), AAlgorithm, LExpected);
    // For HS256 the 32 bytes become 43 characters (10 groups of 4, then 3), so a padded or empty
    // ASignature does not match.
    return TextsEqualConstantTime(EncodeBase64URLBytes(LExpected), ASignature);
}

bool TqzvHTTP_JWT_HMAC::ValidateHMAC256(const String& AHeader, const String& APayload, const String& ASignature,
                                        const String& ASecret) {
    return Validate(AHeader, APayload, ASignature, ASecret, jwtHS256);
}

bool TqzvHTTP_JWT_HMAC::ValidateHMAC384(const String& AHeader, const String& APayload, const String& ASignature,
                                        const String& ASecret) {
    return Validate(AHeader, APayload, ASignature, ASecret, jwtHS384);
}

bool TqzvHTTP_JWT_HMAC::ValidateHMAC512(const String& AHeader, const String& APayload, const String& ASignature,
                                        const String& ASecret) {
    return Validate(AHeader, APayload, ASignature, ASecret, jwtHS512);
}

}  // namespace qzv
