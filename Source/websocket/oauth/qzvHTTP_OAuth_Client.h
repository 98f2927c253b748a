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
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/qzvHTTP_Classes.h"
#include "foundation/base/qzvTCP_Classes.h"
#include "websocket/connection/qzvWebSocket_Classes.h"

namespace qzv {

class TIdContext;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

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

//--- The local server ------------------------------------------------------------------------

// How the redirect is answered. Left alone, the server answers as it does
// by default (status 200 with a page of its own).
class TqzvHTTPOAuth_RedirectReply {
public:
    virtual void SetResponseNo(int32_t AValue) = 0;
    virtual void SetContentText(const String& AValue) = 0;

protected:
    ~TqzvHTTPOAuth_RedirectReply() = default;
};

// A request to the local server, as its HTTP server core hands it over.
using TqzvHTTPOAuth_RequestEvent =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)>;

// The server the browser is redirected to. It hands each GET, HEAD and
// POST request to the handler it was made with, on a connection thread of
// its own. Its members may be called from any thread, Stop also from inside
// the handler.
class TqzvHTTPOAuth_LocalServer {
public:
    virtual ~TqzvHTTPOAuth_LocalServer() = default;

    // The log of the connections: off, or into AFileName (empty: the
    // program's path with ".log"); the values of the request parameters
    // named in ASecretParams are written as asterisks. The file is chosen
    // when the server starts; AEnabled applies to the connections that come
    // next.
    virtual void SetLog(bool AEnabled, const String& AFileName, const std::vector<String>& ASecretParams) = 0;
    // Listening and not stopping.
    virtual bool Active() const = 0;
    // Listens with exactly one binding on AIP and APort, or with ASSL over
    // TLS (ASSLOptions) on ASSLOptions.Port; port 0 lets the system choose.
    // Nothing when active. Raises what binding or the TLS setup raises, and
    // then holds no binding.
    virtual void Start(const String& AIP, int32_t APort, bool ASSL, const TqzvHTTPOAuthSSL_Options& ASSLOptions) = 0;
    // Stops listening, ends the connections (waiting for their handlers)
    // and drops the binding. Called by the handler of a request, it only
    // asks: the reply of that request is written first (and its connection
    // closed) and the server stops right after on another thread, Active
    // being false at once. Called elsewhere while such a stop is under way,
    // it waits for it to end.
    virtual void Stop() = 0;
    // The port of the binding (the one the system chose for port 0); 0
    // while inactive.
    virtual uint16_t ListeningPort() const = 0;
    virtual int32_t BindingCount() const = 0;
};

using TqzvHTTPOAuth_LocalServerFactory =
    std::function<std::unique_ptr<TqzvHTTPOAuth_LocalServer>(TqzvHTTPOAuth_RequestEvent AOnRequest)>;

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

    // Which server StartLocalServer makes (null: the library's HTTP server).
    // Takes effect when no local server exists yet.
    void SetLocalServerFactory(TqzvHTTPOAuth_LocalServerFactory AFactory);
    // The local server, made by the first StartLocalServer; null before.
    TqzvHTTPOAuth_LocalServer* LocalServer() const;

protected:
    // The local server's request handler: hands the request's document and
    // its decoded parameters to HandleRedirect.
    virtual void HandleRedirectRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                       TIdHTTPResponseInfo* AResponseInfo);
    // What a redirect does; a client without a grant answers 404.
    virtual void HandleRedirect(const String& ADocument, const TStrings& AParams, TqzvHTTPOAuth_RedirectReply& AReply);
    // Makes the local server on the first call and sets its log on every
    // call; when it is not active, starts it as LocalServerOptions say.
    // Raises what the server raises.
    virtual void StartLocalServer();
    // Stops the local server when it exists and is active.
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
    TqzvHTTPOAuth_LocalServerFactory FLocalServerFactory;
    std::unique_ptr<TqzvHTTPOAuth_LocalServer> FLocalServer;
};

}  // namespace qzv
