// A transparent proxy that turns a fresh connection to an HTTP proxy into a
// tunnel to the destination with CONNECT (RFC 9110 section 9.3.6),
// answering a 407 with Basic credentials when a user name or password is
// set. Whatever is sent once the tunnel stands (a TLS handshake included)
// passes the proxy unchanged.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/tcp/qzvIdCustomTransparentProxy.h"

namespace qzv {

inline constexpr const char* RSHTTPProxyEmptyStatus = "The proxy answered with an empty status line.";
inline constexpr const char* RSHTTPProxyInvalidHost =
    "The destination host holds a character that cannot stand in a request line.";

class TIdConnectThroughHttpProxy : public TIdCustomTransparentProxy {
public:
    using TIdCustomTransparentProxy::TIdCustomTransparentProxy;

    TIdCustomTransparentProxy* NewInstance() const override { return new TIdConnectThroughHttpProxy(nullptr); }

    // Runs NegotiateTunnel over AIOHandler, which is connected to the proxy;
    // the login flag is set while the handler is opened again to answer a
    // 407 on a new connection.
    void OpenTunnel(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                    TIdIPVersion AIPVersion) override;

    // Enabled, then the common settings.
    void Assign(const TPersistent& ASource) override;

    bool Enabled() const override { return FEnabled; }
    void SetEnabled(bool AValue) override { FEnabled = AValue; }

protected:
    // Writes "CONNECT host:port HTTP/1.0" (an IPv6 literal in brackets), with
    // ALogin "Proxy-Authorization: Basic ..." of Username ":" Password (each
    // character one byte), and an empty line; reads the reply's head and
    // discards a body announced by Content-Length. 200 opens the tunnel. A
    // 407 without ALogin and with a user name or password set is answered:
    // on the same connection when its body was delimited by Content-Length
    // and the proxy keeps the connection, otherwise on a new one. Raises
    // EIdHttpProxyError for a host holding CR, LF, NUL or a blank (nothing
    // written then), for an empty status line or one that is not "HTTP/x.y"
    // and a three-digit code (the line as received), and for every other
    // code (the code and the reason).
    virtual void NegotiateTunnel(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, bool ALogin);

private:
    bool FAuthorizationRequired = false;
    bool FEnabled = false;
};

}  // namespace qzv
