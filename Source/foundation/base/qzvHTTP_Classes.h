// Bases of the pack's HTTP components, and of the token issuers (OAuth2 and
// JWT clients) an HTTP client asks for an "Authorization: Bearer" token.
#pragma once

#include <functional>

#include "foundation/base/qzvBase_Classes.h"
#include "foundation/base/qzvSocket_Classes.h"

namespace qzv {

class TqzvHTTPProxy_Options : public TqzvSocketProxy_Options {};

class TqzvHTTPComponent_Base : public TqzvComponent_Base {
public:
    using TqzvComponent_Base::TqzvComponent_Base;
};

class TqzvHTTPComponentClient_Base : public TqzvHTTPComponent_Base {
public:
    using TqzvHTTPComponent_Base::TqzvHTTPComponent_Base;
};

class TqzvHTTPComponentServer_Base : public TqzvHTTPComponent_Base {
public:
    using TqzvHTTPComponent_Base::TqzvHTTPComponent_Base;
};

class TqzvHTTPComponentServerAuthToken_Base : public TqzvHTTPComponentServer_Base {
public:
    using TqzvHTTPComponentServer_Base::TqzvHTTPComponentServer_Base;
};

using TqzvOnAuthToken =
    std::function<void(TObject* Sender, const String& TokenType, const String& Token, const String& Data)>;
using TqzvOnAuthTokenError =
    std::function<void(TObject* Sender, const String& Error, const String& ErrorDescription, const String& Data)>;

// What a client drives on a token issuer. Start begins getting a token,
// which arrives through the issuer's OnAuthToken or OnAuthTokenError, before
// Start returns or later on another thread; Stop ends what a Start left
// running (a local redirect server, a refresh timer).
class IqzvAuthTokenIssuer {
public:
    virtual void Start() = 0;
    virtual void Stop() = 0;

protected:
    ~IqzvAuthTokenIssuer() = default;
};

class TqzvHTTPComponentClientAuthToken_Base : public TqzvHTTPComponentClient_Base {
public:
    using TqzvHTTPComponentClient_Base::TqzvHTTPComponentClient_Base;

    TqzvOnAuthToken OnAuthToken;
    TqzvOnAuthTokenError OnAuthTokenError;

protected:
    // Each fires its event with this component as the sender, when set.
    virtual void DoAuthTokenEvent(const String& ATokenType, const String& AToken, const String& AData);
    virtual void DoAuthTokenErrorEvent(const String& AError, const String& AErrorDescription, const String& AData);
};

}  // namespace qzv
