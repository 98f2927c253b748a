// The base of the OAuth clients: the authorization server's addresses and
// the scopes asked for, a small local HTTP server that receives the
// browser's redirect after the user has signed in, and the system browser.
// A grant (Start) and the handling of the redirect are left to a subclass.
//
// Token consumers (the web API HTTP client) drive a client only through
// IqzvAuthTokenIssuer and the base's events: Start begins a grant, whose
// token arrives through OnAuthToken or OnAuthTokenError, possibly later and
// on the local server's thread; Stop ends what the grant left running.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/base/qzvHTTP_Classes.h"
#include "foundation/base/qzvTCP_Classes.h"
#include "websocket/connection/qzvWebSocket_Classes.h"
#include "websocket/oauth/qzvHTTP_OAuth_LocalServer.h"

namespace qzv {

//--- Options -------------------------------------------------------------------------------

// The local server's TLS settings, its own TLS port (Port) included.
class TqzvHTTPOAuthSSL_Options : public TqzvWSSSL_Options {};
// The local server's log: off unless Enabled; FileName empty names the
// program's path with ".log".
class TqzvHTTPOAuthLogFile : public TqzvTCPLogFile {};

// Where the user signs in and where tokens come from.
class TqzvHTTPOAuth_AuthorizationServer : public TPersistent {
public:
    // AuthURL, TokenURL and the lines of Scope from another object of this
    // class.
    void Assign(const TPersistent& Source) override;

    // The trimmed lines of Scope in order: the first that is not empty
    // starts the text, and each line after it adds a blank and itself (so a
    // blank line adds a second blank).
    String GetScopeUnEncoded() const;
    // GetScopeUnEncoded escaped as one value (EncodeURLPath).
    String GetScope() const;

    void SetScope(const TStrings& AValue) { Scope.Assign(AValue); }

    String AuthURL;   // the page the browser is sent to
    String TokenURL;  // the token endpoint
    TStringList Scope;  // one scope a line
};

class TqzvHTTPOAuth_LocalServerOptions : public TPersistent {
public:
    // IP, RedirectURL, Port, SSL and the contents of SSLOptions and
    // LogOptions from another object of this class.
    void Assign(const TPersistent& Source) override;

    // RedirectURL when it is set; otherwise "https://" (with SSL) or
    // "http://", IP, ":" and Port. Port also with SSL, whose binding listens
    // on SSLOptions.Port: the two must agree unless RedirectURL is set.
    String GetURL() const;

    void SetSSLOptions(const TqzvHTTPOAuthSSL_Options& AValue) { SSLOptions.Assign(AValue); }
    void SetLogOptions(const TqzvHTTPOAuthLogFile& AValue) { LogOptions.Assign(AValue); }

    String IP = "127.0.0.1";  // where the server listens, and what GetURL names
    int32_t Port = 8080;      // the plain listening port, and the port GetURL names
    String RedirectURL;       // used instead of the built URL when set
    bool SSL = false;         // serve the redirect over TLS, on SSLOptions.Port
    TqzvHTTPOAuthSSL_Options SSLOptions;
    TqzvHTTPOAuthLogFile LogOptions;
};

//--- The client base ---------------------------------------------------------------------

class TqzvHTTPComponentClient_OAuth : public TqzvHTTPComponentClientAuthToken_Base, public IqzvAuthTokenIssuer {
public:
    explicit TqzvHTTPComponentClient_OAuth(TComponent* AOwner = nullptr);
    ~TqzvHTTPComponentClient_OAuth() override;
    // Stops the local server while the whole object still exists.
    void BeforeDestruction() override;

    // Stops the local server.
    void Stop() override;

    TqzvHTTPOAuth_AuthorizationServer& AuthorizationServerOptions() { return FAuthorizationServerOptions; }
    void SetAuthorizationServerOptions(const TqzvHTTPOAuth_AuthorizationServer& AValue) {
        FAuthorizationServerOptions.Assign(AValue);
    }
    TqzvHTTPOAuth_LocalServerOptions& LocalServerOptions() { return FLocalServerOptions; }
    void SetLocalServerOptions(const TqzvHTTPOAuth_LocalServerOptions& AValue) { FLocalServerOptions.Assign(AValue); }

    // The local server, made by the first StartLocalServer; null before.
    TqzvHTTPOAuth_LocalServer* LocalServer() const;

protected:
    // The local server's OnCommandGet, on one of its connection threads. A
    // client without a grant answers 404.
    virtual void HandleRedirectRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                       TIdHTTPResponseInfo* AResponseInfo);
    // Makes the local server on the first call and sets its log on every
    // call (a running server takes it at its next start); when it is not
    // active, starts it with one binding as LocalServerOptions say. Raises
    // what the server raises, and then leaves it without a binding.
    virtual void StartLocalServer();
    // Stops the local server when it exists and is active; the stop drops
    // its binding. From the server's own handler the stop ends right after
    // the request's reply.
    virtual void StopLocalServer();
    // Asks the shell to "open" AURL: whether the browser was started.
    bool OpenWebBrowser(const String& AURL);
    // Stops the local server and waits until none of its handlers runs any
    // more: for the destructors, before the members a handler uses go.
    void EndLocalServer();

private:
    TqzvHTTPOAuth_AuthorizationServer FAuthorizationServerOptions;
    TqzvHTTPOAuth_LocalServerOptions FLocalServerOptions;
    mutable std::mutex FLocalServerLock;
    TOwned<TqzvHTTPOAuth_LocalServer> FLocalServer;
};

}  // namespace qzv
