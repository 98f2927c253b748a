/*
 * Builds a signed JSON Web Token from the client's options and hands it on as a bearer token.
 * Start calls Sign, which refreshes the time claims and picks SignHS, SignRS or SignES by the
 * header's algorithm; all three go through FamilyToken, which encodes, signs and joins the
 * segments. Each signer object is made on first use and kept by the client, so a later token can
 * reuse the key it parsed. Start reports a failed signing through the error event.
 */
#include "ai/jwt/qzvHTTP_JWT_Client.h"

#include "ai/api/qzvHTTP_Client.h"
#include "ai/jwt/qzvHTTP_JWT_ES.h"
#include "ai/jwt/qzvHTTP_JWT_HMAC.h"
#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "ai/jwt/qzvHTTP_JWT_RSA.h"
#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"

namespace qzv {

//--- Options ---------------------------------------------------------------------

void TqzvHTTP_JWT_Client_HS_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_JWT_Client_HS_Options*>(&Source);
    if (!S) return TqzvHTTP_JWT_Client_Algorithm_Options::Assign(Source);
    Secret = S->Secret;
}

void TqzvHTTP_JWT_Client_Key_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_JWT_Client_Key_Options*>(&Source);
    if (!S) return TqzvHTTP_JWT_Client_Algorithm_Options::Assign(Source);
    FPrivateKey.Assign(S->FPrivateKey);
}

// An RSA key is not an EC key: each copies only from its own class.
void TqzvHTTP_JWT_Client_RS_Options::Assign(const TPersistent& Source) {
    // The key base's own cast would accept an ES source as well, since both classes derive from
    // it; this narrower test has to come first.
    if (!dynamic_cast<const TqzvHTTP_JWT_Client_RS_Options*>(&Source)) {
        return TqzvHTTP_JWT_Client_Algorithm_Options::Assign(Source);
    }
    TqzvHTTP_JWT_Client_Key_Options::Assign(Source);
}

void TqzvHTTP_JWT_Client_ES_Options::Assign(const TPersistent& Source) {
    if (!dynamic_cast<const TqzvHTTP_JWT_Client_ES_Options*>(&Source)) {
        return TqzvHTTP_JWT_Client_Algorithm_Options::Assign(Source);
    }
    TqzvHTTP_JWT_Client_Key_Options::Assign(Source);
}

void TqzvHTTP_JWT_Client_Algorithms_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_JWT_Client_Algorithms_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    FES.Assign(S->FES);
    FHS.Assign(S->FHS);
    FRS.Assign(S->FRS);
}

TqzvHTTP_JWT_Client_Options::TqzvHTTP_JWT_Client_Options() = default;

TqzvHTTP_JWT_Client_Options::~TqzvHTTP_JWT_Client_Options() = default;

// Made on first use and then kept: Assign copies into the same object, so a reference returned
// here lasts as long as the options do.
TqzvHTTP_JWTHeader& TqzvHTTP_JWT_Client_Options::Header() {
    if (!FHeader) FHeader = std::make_unique<TqzvHTTP_JWTHeader>();
    return *FHeader;
}

TqzvHTTP_JWTPayload& TqzvHTTP_JWT_Client_Options::Payload() {
    if (!FPayload) FPayload = std::make_unique<TqzvHTTP_JWTPayload>();
    return *FPayload;
}

void TqzvHTTP_JWT_Client_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_JWT_Client_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    // A source that never made its header or payload has the defaults.
    if (S->FHeader) {
        Header().Assign(*S->FHeader);
    } else {
        Header().Assign(TqzvHTTP_JWTHeader());
    }
    if (S->FPayload) {
        Payload().Assign(*S->FPayload);
    } else {
        Payload().Assign(TqzvHTTP_JWTPayload());
    }
    FAlgorithms.Assign(S->FAlgorithms);
    RefreshTokenAfter = S->RefreshTokenAfter;
    FOpenSSL_Options.Assign(S->FOpenSSL_Options);
}

//--- Client ----------------------------------------------------------------------

TqzvHTTPComponentClient_JWT::TqzvHTTPComponentClient_JWT(TComponent* AOwner)
    : TqzvHTTPComponentClientAuthToken_Base(AOwner) {}

TqzvHTTPComponentClient_JWT::~TqzvHTTPComponentClient_JWT() = default;

void TqzvHTTPComponentClient_JWT::ApplyOpenSSLOptions() { ApplyTlsLibraryOptions(FJWTOptions.OpenSSL_Options()); }

namespace {

String EncodeSegment(const String& AText) { return EncodeBase64URLBytes(GetUTF8Bytes(AText)); }

}  // namespace

String TqzvHTTPComponentClient_JWT::SigningInput() {
    // Base64url text contains no dot, so the one added here marks the segment border beyond doubt.
    return EncodeSegment(FJWTOptions.Header().JSONText()) + "." + EncodeSegment(FJWTOptions.Payload().JSONText());
}

template <class TSigner>
String TqzvHTTPComponentClient_JWT::FamilyToken(std::unique_ptr<TSigner>& ASigner, int32_t AFirst,
                                                const TFamilyCalls<TSigner>& ACalls, const String& AKey) {
    // Comes before a signer is made or called, so the options are in place before it works with
    // the TLS library.
    ApplyOpenSSLOptions();
    const TIdBytes LKey = GetUTF8Bytes(AKey);
    // Rendered once and used both for signing and in the result: the signature is valid only for
    // exactly these bytes.
    const String LInput = SigningInput();
    TIdBytes LSignature;
    const int32_t LAlg = FJWTOptions.Header().alg();
    // A family's algorithm values must be consecutive and in the order of ACalls: an alg one above
    // AFirst picks ACalls[1], the 384-bit variant. For an alg outside the family no signer is made
    // and the third segment is empty.
    if (LAlg >= AFirst && LAlg < AFirst + static_cast<int32_t>(ACalls.size())) {
        if (!ASigner) ASigner = std::make_unique<TSigner>();
        LSignature = ((*ASigner).*ACalls[static_cast<size_t>(LAlg - AFirst)])(GetUTF8Bytes(LInput), LKey);
    }
    return LInput + "." + EncodeBase64URLBytes(LSignature);
}

void TqzvHTTPComponentClient_JWT::SignHS(String& AToken) {
    using S = TqzvHTTP_JWT_HMAC;
    // The secret is used as the UTF-8 bytes of its text; a secret written in Base64 is not decoded
    // first.
    AToken = FamilyToken(FHMAC, jwtHS256, {&S::SignHMAC256, &S::SignHMAC384, &S::SignHMAC512},
                         FJWTOptions.Algorithms().HS().Secret);
}

void TqzvHTTPComponentClient_JWT::SignRS(String& AToken) {
    using S = TqzvHTTP_JWT_RSA;
    // The key is passed on as its text, which the signer reads; FamilyToken only turns it into
    // bytes.
    AToken = FamilyToken(FRSA, jwtRS256, {&S::SignRSA256, &S::SignRSA384, &S::SignRSA512},
                         FJWTOptions.Algorithms().RS().PrivateKey().Text());
}

void TqzvHTTPComponentClient_JWT::SignES(String& AToken) {
    using S = TqzvHTTP_JWT_ES;
    AToken = FamilyToken(FES, jwtES256, {&S::SignES256, &S::SignES384, &S::SignES512},
                         FJWTOptions.Algorithms().ES().PrivateKey().Text());
}

String TqzvHTTPComponentClient_JWT::Sign() {
    // The claims are set before signing because the payload is rendered there. At Unix time
    // 1700000000 with RefreshTokenAfter 3600, iat is 1700000000 and exp 1700003600, replacing what
    // the owner had set. At zero or below, the owner's own values are signed.
    if (FJWTOptions.RefreshTokenAfter > 0) {
        const int64_t LNow = DateTimeToUnix(NowUTC());
        FJWTOptions.Payload().Setiat(LNow);
        FJWTOptions.Payload().Setexp(LNow + FJWTOptions.RefreshTokenAfter);
    }
    String LToken;
    const int32_t LAlg = FJWTOptions.Header().alg();
    // An algorithm outside the three families leaves LToken empty, which Start reports as an
    // error.
    if (IsJWTAlgorithmHMAC(LAlg)) SignHS(LToken);
    if (IsJWTAlgorithmRSA(LAlg)) SignRS(LToken);
    if (IsJWTAlgorithmES(LAlg)) SignES(LToken);
    return LToken;
}

void TqzvHTTPComponentClient_JWT::Start() {
    String LError;
    // Kept apart from LError because an exception's message may be empty.
    bool LFailed = false;
    try {
        const String LToken = Sign();
        if (!LToken.empty()) {
            // Still inside the try: an Exception raised while the token is handed on is reported
            // as a token error too.
            DoAuthTokenEvent("Bearer", LToken, String());
        } else {
            DoAuthTokenErrorEvent(RSJWTError, RSJWTTokenEmpty, String());
        }
    } catch (const Exception& E) {
        LFailed = true;
        LError = E.Message();
    }
    // Outside the handler, so that what this handler raises goes on.
    if (LFailed) DoAuthTokenErrorEvent(RSJWTError, LError, String());
}

}  // namespace qzv
