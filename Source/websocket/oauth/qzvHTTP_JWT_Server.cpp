/*
 * Checks JSON Web Tokens for a server component and decides whether a request may go on. A token
 * comes in from the request headers or directly as text, is split into three segments, and its
 * header names the algorithm that picks the HMAC, RSA or EC verifier. The claims are compared with
 * the current time only after the signature holds. Events let the application step in before the
 * request, before the token check, before the signature check and after the result. Options supply
 * the keys and switch algorithm families and claim checks on or off, and the verifiers are made
 * once per component and then reused.
 */
#include "websocket/oauth/qzvHTTP_JWT_Server.h"

#include <array>

#include "ai/jwt/qzvHTTP_JWT_ES.h"
#include "ai/jwt/qzvHTTP_JWT_HMAC.h"
#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "ai/jwt/qzvHTTP_JWT_RSA.h"
#include "foundation/base/qzvWebSocket_Helpers.h"
#include "foundation/json/qzvJSON.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- Options ---------------------------------------------------------------------

void TqzvHTTP_JWT_Server_Validations_Options::Assign(const TPersistent& Source) {
    // A source of another class goes to TPersistent::Assign before any field here is touched, so
    // there is no partial copy.
    const auto* S = dynamic_cast<const TqzvHTTP_JWT_Server_Validations_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Expiration = S->Expiration;
    Issued = S->Issued;
    NotBefore = S->NotBefore;
}

void TqzvHTTP_JWT_Server_Algorithm_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_JWT_Server_Algorithm_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
}

void TqzvHTTP_JWT_Server_HS_Options::Assign(const TPersistent& Source) {
    // Secret is taken only from HS options, while the base call below still copies Enabled from
    // the options of any family. Assigning RS options here therefore changes Enabled and leaves
    // Secret as it was.
    if (const auto* S = dynamic_cast<const TqzvHTTP_JWT_Server_HS_Options*>(&Source)) Secret = S->Secret;
    TqzvHTTP_JWT_Server_Algorithm_Options::Assign(Source);
}

// An RSA key is no EC key: each family copies its key only from its own
// options.
void TqzvHTTP_JWT_Server_RS_Options::Assign(const TPersistent& Source) {
    if (const auto* S = dynamic_cast<const TqzvHTTP_JWT_Server_RS_Options*>(&Source)) PublicKey.Assign(S->PublicKey);
    TqzvHTTP_JWT_Server_Algorithm_Options::Assign(Source);
}

void TqzvHTTP_JWT_Server_ES_Options::Assign(const TPersistent& Source) {
    if (const auto* S = dynamic_cast<const TqzvHTTP_JWT_Server_ES_Options*>(&Source)) PublicKey.Assign(S->PublicKey);
    TqzvHTTP_JWT_Server_Algorithm_Options::Assign(Source);
}

void TqzvHTTP_JWT_Server_Algorithms_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_JWT_Server_Algorithms_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    // The nested options copy themselves one by one, and since each family meets its own kind
    // here, the keys are copied along with Enabled.
    ES.Assign(S->ES);
    HS.Assign(S->HS);
    RS.Assign(S->RS);
}

void TqzvHTTP_JWT_Server_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_JWT_Server_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Algorithms.Assign(S->Algorithms);
    Validations.Assign(S->Validations);
}

//--- Validator ---------------------------------------------------------------------

namespace {

// A JSON object read from a decoded segment; False for any other text.
bool ReadObject(TqzvJSON& AJSON, const String& AText) { return AJSON.Read(AText) && !AJSON.IsArray(); }

// The sign of claim minus now. False when the claim is no JSON number.
bool CompareClaim(TqzvJSON& APayload, const char* AName, int64_t ANow, int& ASign) {
    // A missing claim and one of another JSON type, such as a number in quotes, both give False;
    // ASign is then left as the caller set it.
    const IqzvObjectJSONPtr LNode = APayload.Node(AName);
    if (!LNode || LNode->JSONType() != qzvJSONNumber) return false;
    const String LText = VarToStr(LNode->Value());
    int64_t LWhole = 0;
    // Integers are compared as integers, because a double no longer holds every whole number above
    // 2^53.
    if (TryStrToInt64(LText, LWhole)) {
        ASign = LWhole < ANow ? -1 : (LWhole > ANow ? 1 : 0);
        return true;
    }
    // A fraction or a number beyond 64 bits.
    double LValue = 0;
    // With now at 1700000000, a claim text of 1700000000.5 fails the integer parse, is read here
    // and gives sign 1, so it counts as lying ahead.
    if (!TryStrToFloat(LText, LValue, TFormatSettings::Invariant())) return false;
    const double LNow = static_cast<double>(ANow);
    ASign = LValue < LNow ? -1 : (LValue > LNow ? 1 : 0);
    return true;
}

// A family's three verifiers, in the order of the algorithm codes.
template <class TSigner>
using TFamilyChecks =
    std::array<bool (TSigner::*)(const String&, const String&, const String&, const String&), 3>;

// The check of the family's verifier for AAlgorithm (AFirst being the
// family's first code); False for an empty key, AInvalid raised for an
// algorithm of another family.
template <class TSigner, class TSegments>
bool VerifyFamily(TSigner& ASigner, const TFamilyChecks<TSigner>& AChecks, int32_t AFirst,
                  TqzvHTTP_JWT_Algorithm AAlgorithm, const TSegments& ASegments, const String& AKey,
                  const char* AInvalid) {
    // This returns without an error text; VerifyJWT passes the False on, and IsJWTTokenValid then
    // fills in RSJWTServerInvalidSignature.
    if (AKey.empty()) return false;
    // The family's first code gives index 0, so jwtHS384 minus jwtHS256 picks the second verifier.
    // This needs the three codes of a family to be consecutive and in the order of AChecks.
    const int32_t LIndex = static_cast<int32_t>(AAlgorithm) - AFirst;
    if (LIndex < 0 || LIndex >= static_cast<int32_t>(AChecks.size())) throw Exception(AInvalid);
    // The verifier gets the segments still encoded, since a JWT signature covers the encoded
    // header and payload and not their decoded text.
    return (ASigner.*AChecks[static_cast<size_t>(LIndex)])(ASegments.Header, ASegments.Payload,
                                                            ASegments.Signature, AKey);
}

}  // namespace

TqzvHTTPComponentServer_JWT::TqzvHTTPComponentServer_JWT(TComponent* AOwner)
    : TqzvHTTPComponentServerAuthToken_Base(AOwner) {}

TqzvHTTPComponentServer_JWT::~TqzvHTTPComponentServer_JWT() = default;

TqzvHTTP_JWT_HMAC& TqzvHTTPComponentServer_JWT::HMAC() {
    // Connections may ask for the verifier at the same time; call_once makes one instance and lets
    // the others wait for it. If the construction throws, the flag stays unset and the next call
    // tries again.
    std::call_once(FHMACOnce, [this] { FHMAC = std::make_unique<TqzvHTTP_JWT_HMAC>(); });
    return *FHMAC;
}

TqzvHTTP_JWT_RSA& TqzvHTTPComponentServer_JWT::RSA() {
    std::call_once(FRSAOnce, [this] { FRSA = std::make_unique<TqzvHTTP_JWT_RSA>(); });
    return *FRSA;
}

TqzvHTTP_JWT_ES& TqzvHTTPComponentServer_JWT::ES() {
    std::call_once(FESOnce, [this] { FES = std::make_unique<TqzvHTTP_JWT_ES>(); });
    return *FES;
}

bool TqzvHTTPComponentServer_JWT::IsJWTTokenValid(TqzvWSConnection* aConnection, TStrings& aHeaders) {
    bool LCancel = false;
    if (OnJWTBeforeRequest) OnJWTBeforeRequest(this, aConnection, aHeaders, LCancel);
    // Cancelling here ends the check with True, so the request passes without its token being
    // looked at. In the overload for a token text, cancelling gives False instead.
    if (LCancel) return true;
    if (!HasAuthorizationHeader(aHeaders)) return false;
    const String LToken = GetBearerToken(aHeaders);
    // An empty token is turned down here, so the validation events of the other overload do not
    // run for it.
    return !LToken.empty() && IsJWTTokenValid(aConnection, LToken);
}

// Runs the whole check of one token: signature first, then claims. Exceptions raised on the way,
// also by the event handlers called inside the try block, are reported through OnJWTException and
// end in False. An exception thrown by the OnJWTException handler itself does leave this method.
bool TqzvHTTPComponentServer_JWT::IsJWTTokenValid(TqzvWSConnection* aConnection, const String& aToken) {
    try {
        bool LCancel = false;
        if (OnJWTBeforeValidateToken) OnJWTBeforeValidateToken(this, aConnection, aToken, LCancel);
        if (LCancel) return false;
        String LError, LHeader, LPayload;
        bool LValid = VerifyJWT(aToken, aConnection, LError, LPayload, LHeader);
        // A disabled family has already set its own message, which is kept; an empty text means
        // that the key was empty or the signature did not match.
        if (!LValid && LError.empty()) LError = RSJWTServerInvalidSignature;
        // The claims of a payload count only once its signature holds, so a token failing both
        // checks reports just the signature error.
        if (LValid) LValid = ValidateJWTClaims(LPayload, LError);
        // Runs for accepted and refused tokens alike, but not for one that raised, such as a token
        // without three segments; that one reaches OnJWTException only.
        if (OnJWTAfterValidateToken) OnJWTAfterValidateToken(this, aConnection, aToken, LHeader, LPayload, LError, LValid);
        return LValid;
    } catch (Exception& E) {
        HandleException(aConnection, E);
    } catch (const std::exception& E) {
        // The event takes an Exception, so other standard exceptions are wrapped with their text
        // kept.
        Exception LWrapped(E.what());
        HandleException(aConnection, LWrapped);
    }
    return false;
}

void TqzvHTTPComponentServer_JWT::HandleException(TqzvWSConnection* aConnection, Exception& E) {
    if (OnJWTException) OnJWTException(this, aConnection, E);
}

// Checks the signature without the time claims. There is no connection here, so
// OnJWTBeforeValidateSignature receives null for it. Exceptions of VerifyJWT reach the caller, and
// a False with aError empty means an empty key or a signature that did not match.
bool TqzvHTTPComponentServer_JWT::Validate(const String& aJWT, String& aHeader, String& aPayload, String& aError) {
    aError.clear();
    return VerifyJWT(aJWT, nullptr, aError, aPayload, aHeader);
}

// Without a handler the answer is True, that is, disconnect; a handler can change it.
bool TqzvHTTPComponentServer_JWT::IsJWTUnauthorized(TqzvWSConnection* aConnection) {
    bool LDisconnect = true;
    if (OnJWTUnauthorized) OnJWTUnauthorized(this, aConnection, LDisconnect);
    return LDisconnect;
}

bool TqzvHTTPComponentServer_JWT::SplitJWT(const String& aToken, TJWTSegments& aSegments) {
    TStringList LItems;
    LItems.SetDelimiter('.');
    // No quoting: a quote is just a character of a (bad) segment.
    LItems.SetQuoteChar('\0');
    LItems.SetStrictDelimiter(false);
    LItems.SetDelimitedText(aToken);
    // Two or four items are refused alike, and aSegments stays unchanged.
    if (LItems.Count() != 3) return false;
    aSegments = {LItems.Strings(0), LItems.Strings(1), LItems.Strings(2)};
    return true;
}

String TqzvHTTPComponentServer_JWT::DecodeSegment(const String& aSegment) {
    // The URL-safe alphabet uses - and _ where plain Base64 has + and /, so the segment is
    // converted before decoding.
    const TIdBytes LBytes = DecodeBase64Bytes(Base64URLToBase64(aSegment));
    return String(LBytes.begin(), LBytes.end());
}

// Gives jwtNone when the header is no JSON object or its alg is missing or no string; VerifyJWT
// turns that into an exception.
TqzvHTTP_JWT_Algorithm TqzvHTTPComponentServer_JWT::AlgorithmOf(const String& aHeaderText) {
    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    if (!ReadObject(*LDocument, aHeaderText)) return jwtNone;
    const IqzvObjectJSONPtr LAlg = LDocument->Node("alg");
    if (!LAlg || LAlg->JSONType() != qzvJSONString) return jwtNone;
    return StringToJWTAlgorithm(VarToStr(LAlg->Value()));
}

// Raises for a token it cannot split or whose algorithm it does not know, and returns False for a
// disabled family or a failed signature. Messages are appended to aError, so the caller passes it
// in empty.
bool TqzvHTTPComponentServer_JWT::VerifyJWT(const String& aToken, TqzvWSConnection* aConnection, String& aError,
                                            String& aPayload, String& aHeader) {
    TJWTSegments LSegments;
    if (!SplitJWT(aToken, LSegments)) throw Exception(RSJWTServerCannotSplit);
    const String LHeaderText = DecodeSegment(LSegments.Header);
    const TqzvHTTP_JWT_Algorithm LAlgorithm = AlgorithmOf(LHeaderText);
    if (LAlgorithm == jwtNone) throw Exception(RSJWTServerCannotValidate);
    const String LPayloadText = DecodeSegment(LSegments.Payload);

    const TqzvHTTP_JWT_Server_Algorithms_Options& A = FJWTOptions.Algorithms;
    bool LResult = false;
    if (IsJWTAlgorithmHMAC(LAlgorithm)) {
        // The family's switch is tested before the key is fetched, so a disabled family triggers
        // neither the key event nor a verifier.
        if (A.HS.Enabled)
            LResult = VerifyHS(LAlgorithm, LSegments, aConnection, LHeaderText, LPayloadText);
        else
            aError += RSJWTServerHSNotSupported;
    } else if (IsJWTAlgorithmRSA(LAlgorithm)) {
        if (A.RS.Enabled)
            LResult = VerifyRS(LAlgorithm, LSegments, aConnection, LHeaderText, LPayloadText);
        else
            aError += RSJWTServerRSNotSupported;
    } else {
        if (A.ES.Enabled)
            LResult = VerifyES(LAlgorithm, LSegments, aConnection, LHeaderText, LPayloadText);
        else
            aError += RSJWTServerESNotSupported;
    }
    // Set for a failed signature too, which lets OnJWTAfterValidateToken show what a refused token
    // contained. When an exception is raised above, both keep their old values.
    aHeader = LHeaderText;
    aPayload = LPayloadText;
    return LResult;
}

// aKey is a copy of the configured key. The handler can replace it for this one token, for example
// by the key the header asks for, without changing the options.
String TqzvHTTPComponentServer_JWT::SignatureKey(String aKey, TqzvWSConnection* aConnection,
                                                 const String& aHeaderText, const String& aPayloadText) {
    if (OnJWTBeforeValidateSignature) OnJWTBeforeValidateSignature(this, aConnection, aHeaderText, aPayloadText, aKey);
    return aKey;
}

bool TqzvHTTPComponentServer_JWT::VerifyHS(TqzvHTTP_JWT_Algorithm aAlgorithm, const TJWTSegments& aSegments,
                                           TqzvWSConnection* aConnection, const String& aHeaderText,
                                           const String& aPayloadText) {
    using S = TqzvHTTP_JWT_HMAC;
    // SignatureKey is evaluated as an argument, before VerifyFamily tests for an empty key, so a
    // handler can supply the key when the options hold none.
    return VerifyFamily<S>(HMAC(), {&S::ValidateHMAC256, &S::ValidateHMAC384, &S::ValidateHMAC512}, jwtHS256,
                           aAlgorithm, aSegments,
                           SignatureKey(FJWTOptions.Algorithms.HS.Secret, aConnection, aHeaderText, aPayloadText),
                           RSJWTServerInvalidHMACAlgorithm);
}

bool TqzvHTTPComponentServer_JWT::VerifyRS(TqzvHTTP_JWT_Algorithm aAlgorithm, const TJWTSegments& aSegments,
                                           TqzvWSConnection* aConnection, const String& aHeaderText,
                                           const String& aPayloadText) {
    using S = TqzvHTTP_JWT_RSA;
    return VerifyFamily<S>(
        RSA(), {&S::ValidateRSA256, &S::ValidateRSA384, &S::ValidateRSA512}, jwtRS256, aAlgorithm, aSegments,
        SignatureKey(FJWTOptions.Algorithms.RS.PublicKey.Text(), aConnection, aHeaderText, aPayloadText),
        RSJWTServerInvalidRSAAlgorithm);
}

bool TqzvHTTPComponentServer_JWT::VerifyES(TqzvHTTP_JWT_Algorithm aAlgorithm, const TJWTSegments& aSegments,
                                           TqzvWSConnection* aConnection, const String& aHeaderText,
                                           const String& aPayloadText) {
    using S = TqzvHTTP_JWT_ES;
    return VerifyFamily<S>(
        ES(), {&S::ValidateES256, &S::ValidateES384, &S::ValidateES512}, jwtES256, aAlgorithm, aSegments,
        SignatureKey(FJWTOptions.Algorithms.ES.PublicKey.Text(), aConnection, aHeaderText, aPayloadText),
        RSJWTServerInvalidESAlgorithm);
}

bool TqzvHTTPComponentServer_JWT::ValidateJWTClaims(const String& aPayloadText, String& aError) {
    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    TqzvJSON& LPayload = *LDocument;
    // A payload that is no JSON object raises instead of returning False, so the token ends in
    // OnJWTException without the after-validation event.
    if (!ReadObject(LPayload, aPayloadText)) throw Exception(RSJWTServerInvalidPayload);
    // Whole seconds, as the claims count; no allowance for clock skew.
    const int64_t LNow = DateTimeToUnix(NowUTC());
    const TqzvHTTP_JWT_Server_Validations_Options& V = FJWTOptions.Validations;
    bool LResult = true;
    // A claim that is there but no number fails its check.
    auto Check = [&](bool AEnabled, const char* AName, bool (*AFails)(int), const char* AMessage) {
        // A claim that is switched off or absent passes; the checks do not make any claim
        // mandatory.
        if (!AEnabled || !LPayload.Node(AName)) return;
        int LSign = 0;
        if (!CompareClaim(LPayload, AName, LNow, LSign) || AFails(LSign)) {
            // Failures add up: a token both expired and not yet valid gets both messages, joined
            // without a separator.
            aError += AMessage;
            LResult = false;
        }
    };
    // Signs of claim minus now: iat and nbf must not lie ahead, exp not
    // behind (now equal to exp passes).
    Check(V.Issued, "iat", [](int S) { return S > 0; }, RSJWTServerInvalidIat);
    Check(V.NotBefore, "nbf", [](int S) { return S > 0; }, RSJWTServerInvalidNbf);
    // With now at 1000, an exp of 999 gives sign -1 and fails, while an exp of 1000 gives 0 and
    // passes. An nbf of 1001 gives 1 and fails.
    Check(V.Expiration, "exp", [](int S) { return S < 0; }, RSJWTServerInvalidExp);
    return LResult;
}

}  // namespace qzv
