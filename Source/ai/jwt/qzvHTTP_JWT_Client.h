// The JWT token issuer: builds a token from its options, signs it with the
// signer of the header's algorithm and hands it out through the events of
// the token-source base, or returns it from Sign.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "ai/jwt/qzvHTTP_JWT_Classes.h"
#include "foundation/base/qzvHTTP_Classes.h"
#include "foundation/base/qzvSocket_Classes.h"

namespace qzv {

class TqzvHTTP_JWT_ES;
class TqzvHTTP_JWT_HMAC;
class TqzvHTTP_JWT_RSA;

inline constexpr const char* RSJWTError = "JWT Error";
inline constexpr const char* RSJWTTokenEmpty = "JWT Token cannot be empty.";

class TqzvHTTP_JWT_Client_Algorithm_Options : public TPersistent {};

// The shared HMAC secret.
class TqzvHTTP_JWT_Client_HS_Options : public TqzvHTTP_JWT_Client_Algorithm_Options {
public:
    void Assign(const TPersistent& Source) override;

    String Secret;
};

// The PEM text of a private key (RSA or EC).
class TqzvHTTP_JWT_Client_Key_Options : public TqzvHTTP_JWT_Client_Algorithm_Options {
public:
    void Assign(const TPersistent& Source) override;

    TStrings& PrivateKey() { return FPrivateKey; }
    const TStrings& PrivateKey() const { return FPrivateKey; }
    void SetPrivateKey(const TStrings& AValue) { FPrivateKey.Assign(AValue); }

private:
    TStringList FPrivateKey;
};

class TqzvHTTP_JWT_Client_RS_Options : public TqzvHTTP_JWT_Client_Key_Options {
public:
    void Assign(const TPersistent& Source) override;
};

class TqzvHTTP_JWT_Client_ES_Options : public TqzvHTTP_JWT_Client_Key_Options {
public:
    void Assign(const TPersistent& Source) override;
};

class TqzvHTTP_JWT_Client_Algorithms_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    TqzvHTTP_JWT_Client_ES_Options& ES() { return FES; }
    void SetES(const TqzvHTTP_JWT_Client_ES_Options& AValue) { FES.Assign(AValue); }
    TqzvHTTP_JWT_Client_HS_Options& HS() { return FHS; }
    void SetHS(const TqzvHTTP_JWT_Client_HS_Options& AValue) { FHS.Assign(AValue); }
    TqzvHTTP_JWT_Client_RS_Options& RS() { return FRS; }
    void SetRS(const TqzvHTTP_JWT_Client_RS_Options& AValue) { FRS.Assign(AValue); }

private:
    TqzvHTTP_JWT_Client_ES_Options FES;
    TqzvHTTP_JWT_Client_HS_Options FHS;
    TqzvHTTP_JWT_Client_RS_Options FRS;
};

class TqzvHTTP_JWT_Client_Options : public TPersistent {
public:
    TqzvHTTP_JWT_Client_Options();
    ~TqzvHTTP_JWT_Client_Options() override;

    // Header and payload by their own Assign (so not their extra claims),
    // the keys, RefreshTokenAfter and the OpenSSL options.
    void Assign(const TPersistent& Source) override;

    TqzvHTTP_JWT_Client_Algorithms_Options& Algorithms() { return FAlgorithms; }
    void SetAlgorithms(const TqzvHTTP_JWT_Client_Algorithms_Options& AValue) { FAlgorithms.Assign(AValue); }
    // Made on first read: alg jwtNone, typ "JWT".
    TqzvHTTP_JWTHeader& Header();
    void SetHeader(const TqzvHTTP_JWTHeader& AValue) { Header().Assign(AValue); }
    TqzvSocketOpenSSL_Options& OpenSSL_Options() { return FOpenSSL_Options; }
    void SetOpenSSL_Options(const TqzvSocketOpenSSL_Options& AValue) { FOpenSSL_Options.Assign(AValue); }
    // Made on first read, all claims empty.
    TqzvHTTP_JWTPayload& Payload();
    void SetPayload(const TqzvHTTP_JWTPayload& AValue) { Payload().Assign(AValue); }

    // Seconds a signed token is used for; above 0, each signing sets iat
    // to now and exp to now plus this.
    int32_t RefreshTokenAfter = 0;

private:
    TqzvHTTP_JWT_Client_Algorithms_Options FAlgorithms;
    std::unique_ptr<TqzvHTTP_JWTHeader> FHeader;
    TqzvSocketOpenSSL_Options FOpenSSL_Options;
    std::unique_ptr<TqzvHTTP_JWTPayload> FPayload;
};

class TqzvHTTPComponentClient_JWT : public TqzvHTTPComponentClientAuthToken_Base, public IqzvAuthTokenIssuer {
public:
    explicit TqzvHTTPComponentClient_JWT(TComponent* AOwner = nullptr);
    ~TqzvHTTPComponentClient_JWT() override;

    // The signed token; empty when the header names no algorithm. Raises
    // the signers' errors.
    String Sign();
    // Signs a token and hands it out as OnAuthToken ("Bearer", token), or
    // reports "JWT Error" through OnAuthTokenError (an empty token, a
    // signer's error, or an Exception from an OnAuthToken handler), before
    // it returns. What the error handler raises reaches the caller.
    void Start() override;
    // Nothing keeps running after Start.
    void Stop() override {}

    TqzvHTTP_JWT_Client_Options& JWTOptions() { return FJWTOptions; }
    void SetJWTOptions(const TqzvHTTP_JWT_Client_Options& AValue) { FJWTOptions.Assign(AValue); }

protected:
    virtual void SignHS(String& AToken);
    virtual void SignRS(String& AToken);
    virtual void SignES(String& AToken);

private:
    // The library's process-wide API level and folder, before it is first
    // loaded.
    void ApplyOpenSSLOptions();
    // The first two segments and the dot between them; rendered once per
    // signing, so that the token carries the very text that was signed.
    String SigningInput();
    // The family's three sizes, in the order of the algorithm codes.
    template <class TSigner>
    using TFamilyCalls = std::array<TIdBytes (TSigner::*)(const TIdBytes&, const TIdBytes&), 3>;
    // The token signed with AKey (text, sent as UTF-8) by the call of the
    // header's algorithm, AFirst being the family's first code; the signer
    // is made on first use. An algorithm of another family signs nothing:
    // the signature segment is empty.
    template <class TSigner>
    String FamilyToken(std::unique_ptr<TSigner>& ASigner, int32_t AFirst, const TFamilyCalls<TSigner>& ACalls,
                       const String& AKey);

    std::unique_ptr<TqzvHTTP_JWT_HMAC> FHMAC;
    std::unique_ptr<TqzvHTTP_JWT_RSA> FRSA;
    std::unique_ptr<TqzvHTTP_JWT_ES> FES;
    TqzvHTTP_JWT_Client_Options FJWTOptions;
};

}  // namespace qzv
