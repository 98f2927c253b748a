// The server's JWT validator: checks the JSON Web Tokens that clients send
// as bearer tokens. A token is valid when it has three segments, its "alg"
// names an algorithm whose family is enabled, its signature verifies with
// that family's own key (the HS secret, the RS or the ES public key) and
// its time claims pass the enabled checks. Six events let an application
// watch or override each step. It issues no tokens.
//
// The WebSocket/HTTP server links it through its authentication options
// (Authentication.JWT.JWT) and calls it on its connection threads, several
// checks at once; the options are only read while checks run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "ai/jwt/qzvHTTP_JWT_Types.h"
#include "foundation/base/qzvHTTP_Classes.h"
#include "platform/rtl/Classes.h"
#include "websocket/server/qzvWebSocket_Server_Base.h"

namespace qzv {

class TqzvHTTP_JWT_ES;
class TqzvHTTP_JWT_HMAC;
class TqzvHTTP_JWT_RSA;
class TqzvWSConnection;

inline constexpr const char* RSJWTServerCannotSplit = "JWT is invalid, cannot be splitted.";
inline constexpr const char* RSJWTServerCannotValidate = "JWT cannot be validated";
inline constexpr const char* RSJWTServerHSNotSupported = "HS Algorithm not supported";
inline constexpr const char* RSJWTServerRSNotSupported = "RS Algorithm not supported";
inline constexpr const char* RSJWTServerESNotSupported = "ES Algorithm not supported";
inline constexpr const char* RSJWTServerInvalidSignature = "Invalid signature";
inline constexpr const char* RSJWTServerInvalidHMACAlgorithm = "Invalid JWT [HMAC] Algorithm";
inline constexpr const char* RSJWTServerInvalidRSAAlgorithm = "Invalid JWT [RSA] Algorithm";
inline constexpr const char* RSJWTServerInvalidESAlgorithm = "Invalid JWT [ES] Algorithm";
inline constexpr const char* RSJWTServerInvalidPayload = "JWT payload is not a JSON object.";
// Each ends with a blank, so that several read as one text.
inline constexpr const char* RSJWTServerInvalidIat = "Invalid iat value. ";
inline constexpr const char* RSJWTServerInvalidNbf = "Invalid nbf value. ";
inline constexpr const char* RSJWTServerInvalidExp = "Invalid exp value. ";

//--- Options ----------------------------------------------------------------------

// Which time claims are checked (each only when the token carries it).
class TqzvHTTP_JWT_Server_Validations_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    // "exp": refused once now is later.
    bool Expiration = true;
    // "iat": refused while now is earlier.
    bool Issued = true;
    // "nbf": refused while now is earlier.
    bool NotBefore = true;
};

class TqzvHTTP_JWT_Server_Algorithm_Options : public TPersistent {
public:
    // Enabled from the options of any family.
    void Assign(const TPersistent& Source) override;

    // Tokens of the family are checked at all.
    bool Enabled = true;
};

// HS256, HS384, HS512.
class TqzvHTTP_JWT_Server_HS_Options : public TqzvHTTP_JWT_Server_Algorithm_Options {
public:
    // Secret only from HS options.
    void Assign(const TPersistent& Source) override;

    // The shared secret, taken byte for byte; empty verifies nothing.
    String Secret;
};

// RS256, RS384, RS512.
class TqzvHTTP_JWT_Server_RS_Options : public TqzvHTTP_JWT_Server_Algorithm_Options {
public:
    // PublicKey only from RS options.
    void Assign(const TPersistent& Source) override;
    // Copies the lines.
    void SetPublicKey(const TStrings& AValue) { PublicKey.Assign(AValue); }

    // PEM text of an RSA public key, "RSA PUBLIC KEY" or "PUBLIC KEY".
    TStringList PublicKey;
};

// ES256, ES384, ES512.
class TqzvHTTP_JWT_Server_ES_Options : public TqzvHTTP_JWT_Server_Algorithm_Options {
public:
    // PublicKey only from ES options.
    void Assign(const TPersistent& Source) override;
    // Copies the lines.
    void SetPublicKey(const TStrings& AValue) { PublicKey.Assign(AValue); }

    // PEM text ("PUBLIC KEY") of an EC public key on the algorithm's curve.
    TStringList PublicKey;
};

class TqzvHTTP_JWT_Server_Algorithms_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetES(const TqzvHTTP_JWT_Server_ES_Options& AValue) { ES.Assign(AValue); }
    void SetHS(const TqzvHTTP_JWT_Server_HS_Options& AValue) { HS.Assign(AValue); }
    void SetRS(const TqzvHTTP_JWT_Server_RS_Options& AValue) { RS.Assign(AValue); }

    TqzvHTTP_JWT_Server_ES_Options ES;
    TqzvHTTP_JWT_Server_HS_Options HS;
    TqzvHTTP_JWT_Server_RS_Options RS;
};

class TqzvHTTP_JWT_Server_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetAlgorithms(const TqzvHTTP_JWT_Server_Algorithms_Options& AValue) { Algorithms.Assign(AValue); }
    void SetValidations(const TqzvHTTP_JWT_Server_Validations_Options& AValue) { Validations.Assign(AValue); }

    TqzvHTTP_JWT_Server_Algorithms_Options Algorithms;
    TqzvHTTP_JWT_Server_Validations_Options Validations;
};

//--- Events -------------------------------------------------------------------------

// Before a request's headers are looked at; Cancel accepts the request
// without any token.
using TqzvHTTPJWTBeforeRequestEvent =
    std::function<void(TObject* Sender, TqzvWSConnection* aConnection, TStrings& aHeaders, bool& Cancel)>;
// After a token was checked: the decoded header and payload texts (empty
// when the token did not split), the error text; the handler may change
// Valid.
using TqzvHTTPJWTAfterValidateTokenEvent =
    std::function<void(TObject* Sender, TqzvWSConnection* aConnection, const String& aToken, const String& aHeader,
                       const String& aPayload, const String& aError, bool& Valid)>;
// Before a signature is checked, with the decoded header (which names the
// algorithm) and payload; the handler may put another key or secret of
// that family in Secret.
using TqzvHTTPJWTBeforeValidateSignatureEvent =
    std::function<void(TObject* Sender, TqzvWSConnection* aConnection, const String& aHeader,
                       const String& aPayload, String& Secret)>;
// Before a token is checked; Cancel refuses it.
using TqzvHTTPJWTBeforeValidateTokenEvent =
    std::function<void(TObject* Sender, TqzvWSConnection* aConnection, const String& aToken, bool& Cancel)>;
// What a token check raised; the check then answers False.
using TqzvHTTPJWTExceptionEvent =
    std::function<void(TObject* Sender, TqzvWSConnection* aConnection, Exception& E)>;
// A connection without a valid token; Disconnect False lets the server
// count it as authenticated.
using TqzvHTTPJWTUnauthorizedEvent =
    std::function<void(TObject* Sender, TqzvWSConnection* aConnection, bool& Disconnect)>;

//--- The validator ---------------------------------------------------------------------

class TqzvHTTPComponentServer_JWT : public TqzvHTTPComponentServerAuthToken_Base, public IqzvWSJWTValidator {
public:
    explicit TqzvHTTPComponentServer_JWT(TComponent* AOwner = nullptr);
    ~TqzvHTTPComponentServer_JWT() override;

    // OnJWTBeforeRequest first (Cancel: True at once); then the bearer
    // token of the Authorization header, when there is one, goes to the
    // token check; False without one.
    bool IsJWTTokenValid(TqzvWSConnection* aConnection, TStrings& aHeaders) override;
    // The token check: OnJWTBeforeValidateToken (Cancel: False), the
    // signature, the time claims, then OnJWTAfterValidateToken, which may
    // change the result. What any step or handler raises goes to
    // OnJWTException (only what that handler raises goes on) and the answer
    // is False.
    bool IsJWTTokenValid(TqzvWSConnection* aConnection, const String& aToken) override;
    // The signature alone: no connection, no token-level events, no time
    // claims. aHeader and aPayload become the decoded texts; aError is
    // emptied and names a disabled family. Raises Exception "JWT is
    // invalid, cannot be splitted.", "JWT cannot be validated" (no, an
    // unknown or the "none" algorithm) and what the verifiers raise.
    bool Validate(const String& aJWT, String& aHeader, String& aPayload, String& aError);
    // OnJWTUnauthorized's Disconnect, True when no handler changes it.
    bool IsJWTUnauthorized(TqzvWSConnection* aConnection) override;

    TqzvHTTP_JWT_Server_Options& JWTOptions() { return FJWTOptions; }
    const TqzvHTTP_JWT_Server_Options& JWTOptions() const { return FJWTOptions; }
    void SetJWTOptions(const TqzvHTTP_JWT_Server_Options& AValue) { FJWTOptions.Assign(AValue); }

    TqzvHTTPJWTBeforeRequestEvent OnJWTBeforeRequest;
    TqzvHTTPJWTAfterValidateTokenEvent OnJWTAfterValidateToken;
    TqzvHTTPJWTBeforeValidateSignatureEvent OnJWTBeforeValidateSignature;
    TqzvHTTPJWTBeforeValidateTokenEvent OnJWTBeforeValidateToken;
    TqzvHTTPJWTExceptionEvent OnJWTException;
    TqzvHTTPJWTUnauthorizedEvent OnJWTUnauthorized;

private:
    // The three segments, still encoded.
    struct TJWTSegments {
        String Header, Payload, Signature;
    };
    // False unless the token is exactly three items, split at "." (blanks
    // and control characters separate too).
    static bool SplitJWT(const String& aToken, TJWTSegments& aSegments);
    // The decoded text of a segment; raises for text that is not base64url.
    static String DecodeSegment(const String& aSegment);
    // The algorithm a decoded header's "alg" names exactly; jwtNone for no,
    // an unknown or a non-text "alg" and for a header that is no JSON
    // object.
    static TqzvHTTP_JWT_Algorithm AlgorithmOf(const String& aHeaderText);
    bool VerifyJWT(const String& aToken, TqzvWSConnection* aConnection, String& aError, String& aPayload,
                   String& aHeader);
    // Each returns False for an empty key; the handler sees the decoded
    // texts.
    bool VerifyHS(TqzvHTTP_JWT_Algorithm aAlgorithm, const TJWTSegments& aSegments, TqzvWSConnection* aConnection,
                  const String& aHeaderText, const String& aPayloadText);
    bool VerifyRS(TqzvHTTP_JWT_Algorithm aAlgorithm, const TJWTSegments& aSegments, TqzvWSConnection* aConnection,
                  const String& aHeaderText, const String& aPayloadText);
    bool VerifyES(TqzvHTTP_JWT_Algorithm aAlgorithm, const TJWTSegments& aSegments, TqzvWSConnection* aConnection,
                  const String& aHeaderText, const String& aPayloadText);
    // The key the signature is checked with: AKey, or what
    // OnJWTBeforeValidateSignature puts in its place.
    String SignatureKey(String aKey, TqzvWSConnection* aConnection, const String& aHeaderText,
                        const String& aPayloadText);
    // The enabled time checks on the decoded payload; each failed one
    // appends its message to aError. Raises Exception "JWT payload is not
    // a JSON object." for a payload that is not one.
    bool ValidateJWTClaims(const String& aPayloadText, String& aError);
    // Hands E to OnJWTException, when assigned.
    void HandleException(TqzvWSConnection* aConnection, Exception& E);

    TqzvHTTP_JWT_HMAC& HMAC();
    TqzvHTTP_JWT_RSA& RSA();
    TqzvHTTP_JWT_ES& ES();

    // Made on first use; checks on several threads may ask at once.
    std::unique_ptr<TqzvHTTP_JWT_HMAC> FHMAC;
    std::unique_ptr<TqzvHTTP_JWT_RSA> FRSA;
    std::unique_ptr<TqzvHTTP_JWT_ES> FES;
    std::once_flag FHMACOnce, FRSAOnce, FESOnce;
    TqzvHTTP_JWT_Server_Options FJWTOptions;
};

}  // namespace qzv
