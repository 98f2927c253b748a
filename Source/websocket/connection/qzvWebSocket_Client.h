// Option groups of the WebSocket client component: connection behaviour,
// authentication, the load-balancer lookup, queue levels and the proxy.
// The copy rules are those of qzvWebSocket_Classes.h.
#pragma once

#include <cstdint>

#include "foundation/base/qzvTCP_Classes.h"
#include "platform/rtl/Classes.h"
#include "websocket/connection/qzvWebSocket_Classes.h"

namespace qzv {

class TqzvHTTPComponentClient_JWT;
class TqzvHTTPComponentClient_OAuth;

class TqzvWSOptionsClient : public TPersistent {
public:
    // Parameters as read, and the other five.
    void Assign(const TPersistent& Source) override;

    // The path and query of the request; reading it puts a leading "/" in
    // front when there is none (an empty value reads "/"), and keeps that.
    const String& Parameters();
    void SetParameters(const String& AValue) { FParameters = AValue; }

    bool CleanDisconnect = false;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    String Origin;
    bool RaiseDisconnectExceptions = true;
    bool ValidateUTF8 = false;

private:
    String FParameters;
};

// ID, Extensions and Protocols are filled by the session request; Assign
// copies Enabled only.
class TqzvWSAuthenticationClient_Session : public TqzvWSAuthentication_Session {
public:
    String Extensions;
    String Protocols;
    String ID;
};

class TqzvWSAuthenticationClient_URL : public TqzvWSAuthentication_URL {};
class TqzvWSAuthenticationClient_Basic : public TqzvWSAuthentication_Basic {};

// The token issuers the client may ask for a token; links, not owned, and
// not copied by Assign. Both take on IqzvAuthTokenIssuer, through which the
// client starts and stops them.
class TqzvWSAuthenticationClient_Token : public TqzvWSAuthentication_Token {
public:
    TqzvHTTPComponentClient_JWT* JWT = nullptr;
    TqzvHTTPComponentClient_OAuth* OAuth = nullptr;
};

// The client sets URL.Enabled and leaves the other three, and Enabled, off.
class TqzvWSAuthenticationClient_Options : public TqzvWSAuthentication_Options {
public:
    // Enabled from any authentication options; the rest only from another
    // TqzvWSAuthenticationClient_Options.
    void Assign(const TPersistent& Source) override;
    void SetURL(const TqzvWSAuthenticationClient_URL& AValue) { URL.Assign(AValue); }
    void SetSession(const TqzvWSAuthenticationClient_Session& AValue) { Session.Assign(AValue); }
    void SetBasic(const TqzvWSAuthenticationClient_Basic& AValue) { Basic.Assign(AValue); }
    void SetToken(const TqzvWSAuthenticationClient_Token& AValue) { Token.Assign(AValue); }

    TqzvWSAuthenticationClient_URL URL;
    TqzvWSAuthenticationClient_Session Session;
    TqzvWSAuthenticationClient_Basic Basic;
    TqzvWSAuthenticationClient_Token Token;
    String Password;
    String User;
};

class TqzvWSLoadBalancerClient_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    // Copies the lines.
    void SetServers(const TStrings& AValue) { Servers.Assign(AValue); }

    bool Enabled = false;
    String Host;
    int32_t Port = 0;
    // One server a line: scheme, host and port separated by ":".
    TStringList Servers;
};

// The client sets all three levels to qmNone.
class TqzvWSQueueClient_Options : public TqzvWSQueueOptions {};

// The client sets Enabled False and Port 8080.
class TqzvWSProxy_Options : public TqzvTCPProxy_Options {};

}  // namespace qzv
