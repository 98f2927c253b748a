// The records and option groups of the WebSocket/HTTP server: the
// authentication record of a server connection, the server's event types,
// the general, origin, queue, authentication, fall-back, HTTP/2 and upload
// options, and the interfaces through which the server asks a JWT server,
// an OAuth2 authorization server or an OAuth2 provider gateway about a
// request.
//
// The copy rules are those of qzvWebSocket_Classes.h: Assign copies every
// member from a source of the same class (sub-groups through their own
// Assign, string lists by content); any other source goes to the base's
// Assign, which raises EConvertError "Cannot assign a %s to a %s" for an
// unrelated class. The server component owns one object of each group and
// copies into it; it never replaces one.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/rtl/Classes.h"
#include "websocket/connection/qzvWebSocket_Classes.h"
#include "websocket/http2/qzvHTTP2_Helpers.h"

namespace qzv {

class TqzvWSConnection;

//--- Enumerations ------------------------------------------------------------

// How a server connection was authenticated (or which way was tried).
enum TwsAuthentication : uint8_t {
    authNone,
    authSession,
    authURL,
    authBasic,
    authOAuth2,
    authJWT,
    authOAuth2Provider
};

// Where an uploaded body goes while it arrives.
enum TwsPostStreamType : uint8_t { pstMemoryStream, pstFileStream };

//--- Event types ----------------------------------------------------------------

// The credentials of a connection; the handler sets Authenticated.
using TqzvWSAuthenticationEvent = std::function<void(TqzvWSConnection* Connection, const String& aUser,
                                                     const String& aPassword, bool& Authenticated)>;
// Before an uploaded file is saved; the handler may change its name and
// folder.
using TqzvWSHTTPUploadBeforeSaveFileEvent =
    std::function<void(TObject* Sender, String& aFileName, String& aFilePath)>;
using TqzvWSHTTPUploadAfterSaveFileEvent =
    std::function<void(TObject* Sender, const String& aFileName, const String& aFilePath)>;
// A form field of an upload that is not a file.
using TqzvWSHTTPUploadReadInputEvent =
    std::function<void(TObject* Sender, const String& aName, const String& aValue)>;

//--- Token validators -------------------------------------------------------------
//
// The server holds these as links, never owning them. Each is taken on by
// the component that does the work (the JWT server, the OAuth2
// authorization server, the OAuth2 provider gateway); the server's
// dispatcher and HTTP layer call only what is declared here. Every call may
// come from any connection thread, several at once. aConnection may be null
// where no connection is at hand. aHeaders is the request as received: the
// request line (HTTP/1) or the HTTP/2 "name=value" lines, the header lines
// and, where the body was read, an empty line and the body lines.

class IqzvWSJWTValidator {
public:
    // The bearer token of the request is a valid JWT (or a handler let the
    // request through without one).
    virtual bool IsJWTTokenValid(TqzvWSConnection* aConnection, TStrings& aHeaders) = 0;
    virtual bool IsJWTTokenValid(TqzvWSConnection* aConnection, const String& aToken) = 0;
    // Whether a connection without a valid token is to be refused; False
    // lets the server count it as authenticated.
    virtual bool IsJWTUnauthorized(TqzvWSConnection* aConnection) = 0;

protected:
    ~IqzvWSJWTValidator() = default;
};

class IqzvWSOAuth2Validator {
public:
    // Answers the request when it is one of the authorization server's own
    // (its endpoints); True when it was answered or a handler took it.
    virtual bool DoProcessHTTP(TqzvWSConnection* aConnection, TStrings& aHeaders) = 0;
    // The request's bearer token is a token this server issued and still
    // valid.
    virtual bool IsOAuth2TokenValid(TqzvWSConnection* aConnection, TStrings& aHeaders) = 0;
    virtual bool IsOAuth2TokenValid(TqzvWSConnection* aConnection, const String& aToken) = 0;
    // Whether a connection without a valid token is to be refused; False
    // lets the server count it as authenticated.
    virtual bool IsOAuth2Unauthorized(TqzvWSConnection* aConnection) = 0;
    // The path of the token endpoint, whose requests the server reads
    // whole before it hands them over.
    virtual String TokenEndpointURL() = 0;

protected:
    ~IqzvWSOAuth2Validator() = default;
};

class IqzvWSOAuth2ProviderValidator {
public:
    // Answers the request when it is a sign-in at a provider or a
    // provider's callback; True when it was answered.
    virtual bool DoProcessHTTP(TqzvWSConnection* aConnection, TStrings& aHeaders) = 0;
    // The request carries (in its cookie or as a bearer value) the
    // identifier of a provider token that is still valid.
    virtual bool IsOAuth2TokenValid(TqzvWSConnection* aConnection, TStrings& aHeaders) = 0;
    virtual bool IsOAuth2TokenValid(TqzvWSConnection* aConnection, const String& aToken) = 0;
    // The path is one that only a signed-in user may ask for.
    virtual bool IsPrivateEndpoint(const String& aEndpoint) = 0;
    // The request's path is private and a provider is registered.
    virtual bool IsPrivateRequest(TStrings& aHeaders) = 0;

protected:
    ~IqzvWSOAuth2ProviderValidator() = default;
};

//--- Per connection ------------------------------------------------------------------

// The authentication state of one server connection. It has no copy of
// its own (Assign raises).
class TqzvWSConnectionAuthentication : public TPersistent {
public:
    // Reading it while it is empty first stores a new 32-digit hexadecimal
    // GUID, which later reads return.
    const String& SessionID();
    void SetSessionID(const String& AValue) { FSessionID = AValue; }

    bool Authenticated = false;
    TwsAuthentication AuthType = authNone;
    String User;
    String Password;

private:
    String FSessionID;
};

//--- General options ---------------------------------------------------------------

class TqzvWSOptionsServer : public TPersistent {
public:
    // ReadTimeOut as read, and the other seven.
    void Assign(const TPersistent& Source) override;

    // Milliseconds to wait for incoming data; reading it replaces a value of
    // 0 or less by 1 and keeps that. Safe to read from any thread.
    int32_t ReadTimeOut() const;
    void SetReadTimeOut(int32_t AValue) { FReadTimeOut.store(AValue, std::memory_order_release); }

    // Copied to every new server connection.
    bool CleanDisconnect = false;
    TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
    // Serve the built-in HTML page and style sheets; the built-in scripts.
    bool HTMLFiles = false;
    bool JavascriptFiles = true;
    // Milliseconds; above 0 the send time-out of each accepted socket.
    int32_t WriteTimeOut = 0;
    // Copied to every new server connection.
    bool RaiseDisconnectExceptions = true;
    bool ValidateUTF8 = false;

private:
    mutable std::atomic<int32_t> FReadTimeOut{10};
};

class TqzvWSSecurity_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    // Origin masks separated by ","; empty accepts every origin.
    String OriginsAllowed;
};

// The server sets all three levels to qmNone.
class TqzvWSQueueServer_Options : public TqzvWSQueueOptions {};

//--- Authentication ------------------------------------------------------------------

// The server sets Enabled: user and password in the request path.
class TqzvWSAuthenticationServer_URL : public TqzvWSAuthentication_URL {};
// The server sets Enabled: a one-time session id got through an HTTP
// request.
class TqzvWSAuthenticationServer_Session : public TqzvWSAuthentication_Session {};

class TqzvWSAuthenticationServer_Basic : public TqzvWSAuthentication_Basic {
public:
    // Enabled from any Basic options; CustomHeaders only from another
    // TqzvWSAuthenticationServer_Basic.
    void Assign(const TPersistent& Source) override;
    // Copies the lines.
    void SetCustomHeaders(const TStrings& AValue) { CustomHeaders.Assign(AValue); }

    // Header lines added to the 401 reply.
    TStringList CustomHeaders;
};

class TqzvWSAuthenticationServer_JWT : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    // Checks bearer tokens as JWTs; a link, not owned.
    IqzvWSJWTValidator* JWT = nullptr;
};

class TqzvWSAuthenticationServer_OAuth : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    // Links, not owned.
    IqzvWSOAuth2Validator* OAuth2 = nullptr;
    IqzvWSOAuth2ProviderValidator* OAuth2Provider = nullptr;
};

class TqzvWSAuthenticationServer_Options : public TqzvWSAuthentication_Options {
public:
    // Enabled from any authentication options; the rest only from another
    // TqzvWSAuthenticationServer_Options.
    void Assign(const TPersistent& Source) override;
    // Copies the lines.
    void SetAuthUsers(const TStrings& AValue) { AuthUsers.SetText(AValue.Text()); }
    void SetURL(const TqzvWSAuthenticationServer_URL& AValue) { URL.Assign(AValue); }
    void SetSession(const TqzvWSAuthenticationServer_Session& AValue) { Session.Assign(AValue); }
    void SetBasic(const TqzvWSAuthenticationServer_Basic& AValue) { Basic.Assign(AValue); }
    void SetJWT(const TqzvWSAuthenticationServer_JWT& AValue) { JWT.Assign(AValue); }
    void SetOAuth(const TqzvWSAuthenticationServer_OAuth& AValue) { OAuth.Assign(AValue); }

    // Let requests through that no method authenticated.
    bool AllowNonAuth = false;
    // One user a line: the name, "=", the password.
    TStringList AuthUsers;
    TqzvWSAuthenticationServer_URL URL;
    TqzvWSAuthenticationServer_Session Session;
    TqzvWSAuthenticationServer_Basic Basic;
    TqzvWSAuthenticationServer_JWT JWT;
    TqzvWSAuthenticationServer_OAuth OAuth;
};

//--- Fall-backs --------------------------------------------------------------------------

class TqzvWSFallBack_Flash : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    // What the policy file allows.
    String Domain = "*";
    String Ports = "*";
};

class TqzvWSFallBack_SSE : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    int32_t Retry = 3000;
};

class TqzvWSFallBack_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetFlash(const TqzvWSFallBack_Flash& AValue) { Flash.Assign(AValue); }
    void SetServerSentEvents(const TqzvWSFallBack_SSE& AValue) { ServerSentEvents.Assign(AValue); }

    TqzvWSFallBack_Flash Flash;
    TqzvWSFallBack_SSE ServerSentEvents;
};

//--- HTTP/2 -------------------------------------------------------------------------------

class TqzvWSHTTP2AlternateService : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    // TLS servers announce HTTP/2 through an "Alt-Svc" header.
    bool Enabled = true;
};

// Whether HTTP/2 connections raise the component's connect and disconnect
// events.
class TqzvHTTP2ServerEvents : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool OnConnect = false;
    bool OnDisconnect = false;
};

// The server's own SETTINGS values.
class TqzvHTTP2ServerSettings : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool EnableConnectProtocol = false;
    bool EnablePush = true;
    int32_t HeaderTableSize = 4096;
    int32_t InitialWindowSize = 65535;
    int32_t MaxConcurrentStreams = 2147483647;
    int32_t MaxFrameSize = 16384;
    int32_t MaxHeaderListSize = 2147483647;
};

class TqzvWSHTTP2Server_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetAltSvc(const TqzvWSHTTP2AlternateService& AValue) { AltSvc.Assign(AValue); }
    void SetEvents(const TqzvHTTP2ServerEvents& AValue) { Events.Assign(AValue); }
    void SetSettings(const TqzvHTTP2ServerSettings& AValue) { Settings.Assign(AValue); }

    TqzvWSHTTP2AlternateService AltSvc;
    // HTTP/2 accepted at all.
    bool Enabled = false;
    TqzvHTTP2ServerEvents Events;
    // Given to each connection's HTTP/2 reader.
    Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
    TqzvHTTP2ServerSettings Settings;
};

//--- Uploads --------------------------------------------------------------------------------

class TqzvHTTPUploadFilesServer : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    // Bodies shorter than this stay in memory.
    int64_t MinSize = 0;
    // Split a multipart body into its files.
    bool RemoveBoundaries = true;
    String SaveDirectory;
    TwsPostStreamType StreamType = pstMemoryStream;
};

}  // namespace qzv
