// The JWT token issuer as far as the web API HTTP client needs it: a token
// source whose Start hands a token out through the base's events, and the
// lifetime the client keeps such a token for.
#pragma once

#include <cstdint>

#include "foundation/base/qzvHTTP_Classes.h"

namespace qzv {

class TqzvHTTP_JWT_Client_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    // Seconds a signed token is used for; 0 signs a new one for every use.
    int32_t RefreshTokenAfter = 0;
};

class TqzvHTTPComponentClient_JWT : public TqzvHTTPComponentClientAuthToken_Base {
public:
    using TqzvHTTPComponentClientAuthToken_Base::TqzvHTTPComponentClientAuthToken_Base;

    // Signs a token and hands it out through OnAuthToken, or reports the
    // failure through OnAuthTokenError, before it returns.
    virtual void Start();

    TqzvHTTP_JWT_Client_Options& JWTOptions() { return FJWTOptions; }
    void SetJWTOptions(const TqzvHTTP_JWT_Client_Options& AValue) { FJWTOptions.Assign(AValue); }

private:
    TqzvHTTP_JWT_Client_Options FJWTOptions;
};

}  // namespace qzv
