// The OAuth 2.0 authorization server (RFC 6749) of the WebSocket/HTTP
// server, for the applications registered in its base: an authorization
// endpoint that shows a sign-in page and redirects the browser back with a
// code, and a token endpoint that exchanges a code, client credentials or
// a refresh token for a bearer token. Every authorization request, with its
// code and tokens, stays in a request list, against which the bearer
// tokens of later requests are checked. Below it, the gateway that signs
// the server's users in at outside providers.
//
// All entry points run on the server's connection threads, several at
// once. The request list's lock is held while it is walked and while a
// code or refresh token is redeemed, so a code serves one token request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/rtl/Classes.h"
#include "security_http/http/qzvIdCustomHTTPServer.h"
#include "websocket/oauth/qzvHTTP_OAuth2_Client.h"
#include "websocket/oauth/qzvHTTP_OAuth_Server.h"
#include "websocket/server/qzvWebSocket_Server_Base.h"

namespace qzv {

class TqzvHTTPAPI_client;
class TqzvJSON;
class TqzvWSConnection;

inline constexpr const char* RSOAuth2ServerAppNotAssigned = "Application is not Assigned.";
inline constexpr const char* RSOAuth2ServerCodeNotFound = "Authorization Code not found %s";
inline constexpr const char* RSOAuth2ServerInvalidRequest = "Invalid request";
inline constexpr const char* RSOAuth2ServerRedirectURIDiffers = "Redirect_URI %s is different from previous value %s";
inline constexpr const char* RSOAuth2ServerClientIdDiffers = "Client_Id %s is different from previous value %s";
inline constexpr const char* RSOAuth2ServerAppNotFound = "Application not found";
inline constexpr const char* RSOAuth2ServerInvalidClientSecret = "Invalid client credentials";
inline constexpr const char* RSOAuth2ServerGrantNotAllowed =
    "Currenty GrantType is not Allowed by the Application Configuration";
inline constexpr const char* RSOAuth2ServerRefreshTokenNotFound = "Refresh Token not found %s";
inline constexpr const char* RSOAuth2ServerScopeDiffers = "Scope %s is different from previous value %s";

// How long an authorization request may wait for its sign-in.
inline constexpr int64_t KqzvOAuth2PendingRequestLifetimeMs = 10 * 60 * 1000;

enum TqzvOAuth2CurrentState : uint8_t { oat2RequestAuthorization, oat2AuthorizationCode, oat2AccessToken };

//--- Requests ----------------------------------------------------------------------------

// The tokens of one request. Each token is made (64 lower-case hexadecimal
// digits) the first time it is read while empty.
class TqzvHTTPOAuth2AccessToken : public TObject {
public:
    String AccessToken();
    void SetAccessToken(const String& AValue);
    // Local time.
    TDateTime Expires() const;
    void SetExpires(TDateTime AValue);
    // Whole seconds from now to Expires; -1 once Expires is reached.
    int32_t ExpiresIn() const;
    String RefreshToken();
    void SetRefreshToken(const String& AValue);

    // Clears both tokens and sets Expires.
    virtual void ResetToken(TDateTime aExpires);
    // Clears the access token only and sets Expires.
    virtual void RenewToken(TDateTime aExpires);

private:
    mutable std::mutex FLock;
    String FAccessToken;
    TDateTime FExpires = 0;
    String FRefreshToken;
};

// Who signed in.
class TqzvHTTPOAuth2Authentication : public TObject {
public:
    String User;
    String Password;
};

// One authorization request; its ID (64 lower-case hexadecimal digits) is
// made with it.
class TqzvHTTPOAuth2Request : public TqzvQueueItemBase {
public:
    TqzvHTTPOAuth2Request();

    TqzvHTTPOAuthApp* App() const { return FApp; }
    void SetApp(TqzvHTTPOAuthApp* AValue) { FApp = AValue; }
    TqzvHTTPOAuth2Authentication& Authentication() { return FAuthentication; }
    // Made (32 lower-case hexadecimal digits) the first time it is read.
    String AuthorizationCode();
    // Values as received, decoded.
    String Client_Id;
    String Redirect_URI;
    String Response_Type;
    String Scope;
    String State;
    TqzvOAuth2CurrentState CurrentState() const { return FCurrentState; }
    void SetCurrentState(TqzvOAuth2CurrentState AValue) { FCurrentState = AValue; }
    TqzvOAuth2GrantTypes GrantType() const { return FGrantType; }
    void SetGrantType(TqzvOAuth2GrantTypes AValue) { FGrantType = AValue; }
    TqzvHTTPOAuth2AccessToken& Token() { return FToken; }
    // When the request was made, on the steady clock (milliseconds).
    uint64_t CreatedTicks() const { return FCreatedTicks; }

    // New tokens that expire App.ExpiresIn seconds from now. Raise
    // "Application is not Assigned." without an app.
    void NewToken();
    // A new access token (the refresh token stays), as NewToken.
    void RefreshToken();

private:
    TqzvHTTPOAuthApp* FApp = nullptr;
    TqzvHTTPOAuth2Authentication FAuthentication;
    std::mutex FCodeLock;
    String FAuthorizationCode;
    TqzvOAuth2CurrentState FCurrentState = oat2RequestAuthorization;
    TqzvOAuth2GrantTypes FGrantType = auth2Code;
    TqzvHTTPOAuth2AccessToken FToken;
    uint64_t FCreatedTicks;
};

// The requests, owned. Every walk first removes the requests that waited
// for their sign-in longer than PendingRequestLifetimeMs.
class TqzvHTTPOAuth2Requests : public TqzvQueue {
public:
    TqzvHTTPOAuth2Requests() { SetOwnObjects(true); }

    // The first request whose code (or whose refresh token) equals the
    // given text; null when none.
    TqzvHTTPOAuth2Request* GetRequestByAuthorizationCode(const String& aCode);
    TqzvHTTPOAuth2Request* GetRequestByRefreshToken(const String& aRefreshToken);
    // The request with that ID, unless it waited too long for its sign-in.
    TqzvHTTPOAuth2Request* GetRequest(const String& aID);
    // Takes the request out of the list without freeing it; null when it
    // is not there.
    std::unique_ptr<TqzvHTTPOAuth2Request> Extract(TqzvHTTPOAuth2Request* aRequest);
    // Walks from the last request to the first under the lock: aVisit
    // answers whether to stop; a request for which aRemove holds is removed
    // and freed first.
    void Walk(const std::function<bool(TqzvHTTPOAuth2Request&)>& aRemove,
              const std::function<bool(TqzvHTTPOAuth2Request&)>& aVisit);

    int64_t PendingRequestLifetimeMs() const { return FPendingRequestLifetimeMs; }
    void SetPendingRequestLifetimeMs(int64_t AValue) { FPendingRequestLifetimeMs = AValue; }

private:
    bool IsStalePending(TqzvHTTPOAuth2Request& aRequest) const;
    void RemoveStalePending(TList& AList);
    TqzvHTTPOAuth2Request* FindFirst(const std::function<bool(TqzvHTTPOAuth2Request&)>& aMatches);

    int64_t FPendingRequestLifetimeMs = KqzvOAuth2PendingRequestLifetimeMs;
};

//--- Options ---------------------------------------------------------------------------------

class TqzvHTTPOAuth2Server_Authorization : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = true;
    String URL = "/qzv/oauth2/auth";
};

class TqzvHTTPOAuth2Server_Token : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = true;
    String URL = "/qzv/oauth2/token";
};

class TqzvHTTPOAuth2Server_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetAuthorization(const TqzvHTTPOAuth2Server_Authorization& AValue) { Authorization.Assign(AValue); }
    void SetToken(const TqzvHTTPOAuth2Server_Token& AValue) { Token.Assign(AValue); }

    TqzvHTTPOAuth2Server_Authorization Authorization;
    TqzvHTTPOAuth2Server_Token Token;
};

//--- Events ------------------------------------------------------------------------------------

// Before a request is looked at; Cancel: the handler owns the reply (for
// an OAuth2 request) or accepts the token without checking it.
using TqzvHTTPOAuth2BeforeRequestEvent =
    std::function<void(TObject* Sender, TqzvWSConnection* aConnection, TStrings& aHeaders, bool& Cancel)>;
// After a token reply went out (success or error); OAuth2 may be null.
using TqzvHTTPOAuth2AfterAccessTokenEvent = std::function<void(
    TObject* Sender, TqzvWSConnection* Connection, TqzvHTTPOAuth2Request* OAuth2, TqzvJSON& aResponse)>;
using TqzvHTTPOAuth2AfterRefreshTokenEvent = TqzvHTTPOAuth2AfterAccessTokenEvent;
// The sign-in; the handler sets Authenticated.
using TqzvHTTPOAuth2AuthenticationEvent =
    std::function<void(TqzvWSConnection* Connection, TqzvHTTPOAuth2Request* OAuth2, const String& aUser,
                       const String& aPassword, bool& Authenticated)>;
// The sign-in page before it is sent; an emptied page is answered 404.
using TqzvHTTPOAuth2BeforeDispatchPageEvent =
    std::function<void(TObject* Sender, TqzvHTTPOAuth2Request* OAuth2, String& HTML)>;
using TqzvHTTPOAuth2AfterValidateAccessTokenEvent = std::function<void(
    TObject* Sender, TqzvWSConnection* Connection, TqzvHTTPOAuth2Request* OAuth2, bool& IsValid)>;
// A connection without a valid token; Disconnect False lets the server
// count it as authenticated.
using TqzvHTTPOAuth2UnauthorizedEvent =
    std::function<void(TObject* Sender, TqzvWSConnection* aConnection, bool& Disconnect)>;

//--- The components --------------------------------------------------------------------------------

// Shared by the authorization server and the provider gateway.
class TqzvHTTPComponentServer_OAuth2_Base : public TqzvHTTPComponentServer_OAuth {
public:
    using TqzvHTTPComponentServer_OAuth::TqzvHTTPComponentServer_OAuth;

    // True only for the path "favicon.ico"; nothing is sent.
    virtual bool DoProcessHTTP(TqzvWSConnection* aConnection, TStrings& aHeaders);
    virtual bool IsOAuth2TokenValid(TqzvWSConnection* aConnection, TStrings& aHeaders) = 0;
    virtual bool IsOAuth2TokenValid(TqzvWSConnection* aConnection, const String& aToken) = 0;

    TqzvHTTPOAuth2BeforeRequestEvent OnOAuth2BeforeRequest;

protected:
    // OnOAuth2BeforeRequest's Cancel (False without a handler).
    bool DoBeforeRequest(TqzvWSConnection* aConnection, TStrings& aHeaders);
    // The same with the connection's request headers (none without one).
    bool DoBeforeRequest(TqzvWSConnection* aConnection);
};

class TqzvHTTPComponentServer_OAuth2 : public TqzvHTTPComponentServer_OAuth2_Base, public IqzvWSOAuth2Validator {
public:
    explicit TqzvHTTPComponentServer_OAuth2(TComponent* AOwner = nullptr);
    ~TqzvHTTPComponentServer_OAuth2() override;

    // Answers the requests of the two endpoints (unknown clients, bad
    // queries, failed sign-ins and unknown grants get 404 "Not Found";
    // token errors 400 with a JSON error); True when the request was one of
    // them or a handler took it.
    bool DoProcessHTTP(TqzvWSConnection* aConnection, TStrings& aHeaders) override;
    // The bearer token of the Authorization header, when there is one.
    bool IsOAuth2TokenValid(TqzvWSConnection* aConnection, TStrings& aHeaders) override;
    // An unexpired access token of the list (OnOAuth2BeforeRequest's Cancel
    // accepts without looking); requests whose tokens expired are removed
    // on the way.
    bool IsOAuth2TokenValid(TqzvWSConnection* aConnection, const String& aToken) override;
    // OnOAuth2Unauthorized's Disconnect, True when no handler changes it.
    bool IsOAuth2Unauthorized(TqzvWSConnection* aConnection) override;
    String TokenEndpointURL() override { return FOAuth2Options.Token.URL; }

    // Registers a token issued elsewhere for the app of that name. False
    // without the app, and for a token that has expired and has no refresh
    // token.
    bool AddToken(const String& aAppName, const String& aToken, TDateTime aExpires, const String& aRefreshToken,
                  const String& aScope);
    // Removes the last request with that access token.
    bool RemoveToken(const String& aToken);

    TqzvHTTPOAuth2Server_Options& OAuth2Options() { return FOAuth2Options; }
    void SetOAuth2Options(const TqzvHTTPOAuth2Server_Options& AValue) { FOAuth2Options.Assign(AValue); }
    TqzvHTTPOAuth2Requests& Requests();

    TqzvHTTPOAuth2AfterAccessTokenEvent OnOAuth2AfterAccessToken;
    TqzvHTTPOAuth2AfterRefreshTokenEvent OnOAuth2AfterRefreshToken;
    TqzvHTTPOAuth2AuthenticationEvent OnOAuth2Authentication;
    TqzvHTTPOAuth2BeforeDispatchPageEvent OnOAuth2BeforeDispatchPage;
    TqzvHTTPOAuth2AfterValidateAccessTokenEvent OnOAuth2AfterValidateAccessToken;
    TqzvHTTPOAuth2UnauthorizedEvent OnOAuth2Unauthorized;

protected:
    // The authorization request's page; False (404) for a bad query, an
    // unknown client or a redirect URI other than the app's.
    virtual bool ShowSignInPage(TqzvWSConnection* aConnection, TStrings& aHeaders);
    // The sign-in form: the redirect with the code, or False (404).
    virtual bool HandleSignIn(TqzvWSConnection* aConnection, const TStrings& aForm);
    // The token endpoint; False (404) for an unknown grant or client.
    virtual bool HandleTokenRequest(TqzvWSConnection* aConnection, TStrings& aHeaders);

private:
    bool ParseAuthorizationRequest(TStrings& aHeaders, TqzvHTTPOAuth2Request& aRequest);
    // Where the browser goes after its sign-in; "" for an unknown request.
    // A request that had left its first state leaves the list for aRemoved.
    String BuildSignInRedirect(TqzvHTTPOAuth2Request* aRequest, std::unique_ptr<TqzvHTTPOAuth2Request>& aRemoved);
    // Each fills aReply with the token or the error; True for a token.
    bool BuildCodeTokenReply(TqzvJSON& aReply, TqzvHTTPOAuth2Request* aRequest, const String& aCode,
                             const String& aClientSecret, const String& aClientId, const String& aRedirectURI);
    bool BuildRefreshTokenReply(TqzvJSON& aReply, TqzvHTTPOAuth2Request* aRequest, const String& aRefreshToken,
                                const String& aClientSecret, const String& aClientId, const String& aScope);
    // 200 with the token, or 400 with the error.
    void SendTokenReply(TqzvWSConnection* aConnection, TqzvJSON& aReply, bool aSuccess);
    void SendStatus(TqzvWSConnection* aConnection, int32_t aCode, const String& aText);

    TqzvHTTPOAuth2Server_Options FOAuth2Options;
    std::once_flag FRequestsMade;
    std::unique_ptr<TqzvHTTPOAuth2Requests> FRequests;
};


//--- The provider gateway ----------------------------------------------------------------------
//
// Signs the server's users in at outside providers of the registry: the
// login path redirects the browser to the provider, the callback exchanges
// the code and keeps the provider's token under an identifier of the
// gateway's own, which the browser gets in a cookie. Requests that carry
// the identifier (cookie or bearer value) pass, and the application calls
// the provider's API through the gateway with the provider's token.
//
// The login also sets a state cookie; the callback is taken only from the
// browser that holds it, so nobody can make another's browser finish his
// own sign-in.

inline constexpr const char* KqzvOAuth2StateCookieName = "qzvOAuth2State";
// Seconds the state cookie lives: the time a sign-in at the provider may take.
inline constexpr int32_t KqzvOAuth2StateCookieMaxAge = 600;
inline constexpr const char* RSOAuth2ProviderExpiresIn = "The token reply has no whole-number expires_in.";

class TqzvHTTPOAuth2ServerCookies_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = true;
    String CookieName = "qzvOAuth2Token";
    String Domain;
    bool HttpOnly = true;
    // Seconds; 0 leaves the attribute out.
    int32_t MaxAge = 0;
    String SameSite;
    bool Secure = true;
};

class TqzvHTTPOAuth2ServerProvider_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetCookies(const TqzvHTTPOAuth2ServerCookies_Options& AValue) { Cookies.Assign(AValue); }
    void SetHTTPClientOptions(const TqzvHTTPClient_Options& AValue) { HTTPClientOptions.Assign(AValue); }

    TqzvHTTPOAuth2ServerCookies_Options Cookies;
    // Copied into each code exchange.
    TqzvHTTPClient_Options HTTPClientOptions;
};

// A provider's token kept for one signed-in user; its ID (64 lower-case
// hexadecimal digits) is what the user is given.
class TqzvHTTPOAuth2ProviderToken : public TqzvQueueItemBase {
public:
    TqzvHTTPOAuth2ProviderToken();

    // Not owned.
    TqzvHTTPOAuthProvider* Provider = nullptr;
    String AccessToken;
    String RefreshToken;
    String Scope;
    // Local time.
    TDateTime Expires() const { return FExpires.load(); }
    void SetExpires(TDateTime AValue) { FExpires.store(AValue); }

private:
    std::atomic<TDateTime> FExpires{0};
};

class TqzvHTTPOAuth2ProviderTokens : public TqzvQueue {
public:
    TqzvHTTPOAuth2ProviderTokens() { SetOwnObjects(true); }

    // The token with that ID (compared in constant time), or null.
    TqzvHTTPOAuth2ProviderToken* GetTokenByID(const String& aID);
    // Walking from the last token to the first: the provider's token of
    // the unexpired one with that ID, "" when none; the expired tokens the
    // walk passes are removed and freed.
    String GetAccessTokenByID(const String& aID);
};

// One answer of the gateway, which an event handler may change before it
// is sent.
class TqzvHTTPOAuth2ProviderResponse : public TObject {
public:
    explicit TqzvHTTPOAuth2ProviderResponse(TqzvWSConnection* aConnection = nullptr) : Connection(aConnection) {}

    // A redirect when RedirectURL is set; else the status ErrorCode (> 0)
    // with Content as its reason text; else Content (when set) as a 200
    // reply; else nothing. Redirects and 200 replies carry CustomHeaders.
    virtual void Send();

    // Made on first read.
    TStringList& CustomHeaders();
    // Lines that every reply of Send carries, an error status too.
    TStringList& ReplyHeaders() { return FReplyHeaders; }

    int32_t ErrorCode = 0;
    TqzvWSConnection* Connection;
    String ContentType = "text/html";
    String RedirectURL;
    String Content;

private:
    std::unique_ptr<TStringList> FCustomHeaders;
    TStringList FReplyHeaders;
};

// The server's request info, here only to decode the callback's query
// into Params.
class TqzvIdHTTPRequestInfo : public TIdHTTPRequestInfo {
public:
    using TIdHTTPRequestInfo::TIdHTTPRequestInfo;
};

// The handler may set a redirect, an error or other content.
using TqzvHTTPOAuth2ProviderTokenValidEvent =
    std::function<void(TObject* Sender, TqzvWSConnection* Connection, TqzvHTTPOAuth2ProviderToken* Token,
                       TqzvHTTPOAuth2ProviderResponse& Response)>;
using TqzvHTTPOAuth2IsPrivateEndpointEvent =
    std::function<void(TObject* Sender, const String& aEndpoint, bool& IsPrivate)>;
// A request whose identifier is unknown or expired; Endpoint is its path.
using TqzvHTTPOAuth2ProviderTokenUnknownEvent = std::function<void(
    TObject* Sender, TqzvWSConnection* Connection, const String& Endpoint, TqzvHTTPOAuth2ProviderResponse& Response)>;

class TqzvHTTPComponentServer_OAuth2_Provider : public TqzvHTTPComponentServer_OAuth2_Base,
                                                public IqzvWSOAuth2ProviderValidator {
public:
    explicit TqzvHTTPComponentServer_OAuth2_Provider(TComponent* AOwner = nullptr);
    ~TqzvHTTPComponentServer_OAuth2_Provider() override;

    // A provider's login path (the redirect to its authorization page) or
    // callback path (the code exchange, 401 "Unauthorized" when it fails);
    // True when answered. A callback without the login's state cookie, or
    // for no pending sign-in, is not handled.
    bool DoProcessHTTP(TqzvWSConnection* aConnection, TStrings& aHeaders) override;
    // The identifier of the cookie (when cookies are on), else the bearer
    // value; OnOAuth2ProviderTokenUnknown fires once when neither passes.
    bool IsOAuth2TokenValid(TqzvWSConnection* aConnection, TStrings& aHeaders) override;
    // OnOAuth2BeforeRequest's Cancel accepts without looking; otherwise an
    // unexpired token of the list (OnOAuth2ProviderTokenUnknown when none).
    bool IsOAuth2TokenValid(TqzvWSConnection* aConnection, const String& aToken) override;
    // OnOAuth2IsPrivateEndpoint's answer, False without a handler.
    bool IsPrivateEndpoint(const String& aEndpoint) override;
    // The request's path is private and a provider is registered.
    bool IsPrivateRequest(TStrings& aHeaders) override;

    // A new token, listed unless aExpires has passed (then null).
    TqzvHTTPOAuth2ProviderToken* AddToken(TqzvHTTPOAuthProvider* aProvider, const String& aToken,
                                          const String& aScope, TDateTime aExpires, const String& aRefreshToken);
    bool RemoveToken(const String& aID);
    // The provider's token of an unexpired identifier, "" otherwise; the
    // expired tokens the walk passes are removed.
    String GetAccessTokenByID(const String& aID);

    // The "set-cookie: " line that gives the browser its identifier.
    String BuildTokenCookie(const String& aTokenID) const;
    // The "set-cookie: " line of the login's state; aState "" clears it.
    String BuildStateCookie(const String& aState) const;

    // The provider's API on the user's behalf: aHeaders' lines and
    // "Authorization: Bearer " + the provider's token of the identifier
    // (sent empty for an unknown one); the reply text. HTTP errors raise.
    // The request-info forms read the identifier from the request's cookie.
    String Get(const String& aToken, const String& aURL, TStrings* aHeaders);
    String Get(TIdHTTPRequestInfo* aRequestInfo, const String& aURL, TStrings* aHeaders);
    String Post(const String& aToken, const String& aURL, const String& aBody, TStrings* aHeaders);
    String Post(TIdHTTPRequestInfo* aRequestInfo, const String& aURL, const String& aBody, TStrings* aHeaders);
    String Delete(const String& aToken, const String& aURL, TStrings* aHeaders, const String& aBody = String());
    String Delete(TIdHTTPRequestInfo* aRequestInfo, const String& aURL, TStrings* aHeaders,
                  const String& aBody = String());
    String Patch(const String& aToken, const String& aURL, const String& aBody, TStrings* aHeaders);
    String Patch(TIdHTTPRequestInfo* aRequestInfo, const String& aURL, const String& aBody, TStrings* aHeaders);
    String Put(const String& aToken, const String& aURL, const String& aBody, TStrings* aHeaders);
    String Put(TIdHTTPRequestInfo* aRequestInfo, const String& aURL, const String& aBody, TStrings* aHeaders);

    TqzvHTTPOAuth2ServerProvider_Options& OAuth2Options() { return FOAuth2Options; }
    void SetOAuth2Options(const TqzvHTTPOAuth2ServerProvider_Options& AValue) { FOAuth2Options.Assign(AValue); }
    TqzvHTTPOAuth2ProviderTokens& Tokens();

    TqzvHTTPOAuth2ProviderTokenValidEvent OnOAuth2ProviderTokenValid;
    TqzvHTTPOAuth2IsPrivateEndpointEvent OnOAuth2IsPrivateEndpoint;
    TqzvHTTPOAuth2ProviderTokenUnknownEvent OnOAuth2ProviderTokenUnknown;

protected:
    // The request's cookie named CookieName, when cookies are on.
    virtual String GetTokenIDFromRequest(TIdHTTPRequestInfo& aRequestInfo);
    // Fires OnOAuth2ProviderTokenUnknown (when assigned) and sends its reply.
    virtual void DoProviderTokenUnknown(TqzvWSConnection* aConnection);
    // Fires OnOAuth2ProviderTokenValid and sends the reply: aContent as a
    // page with aHeaderLines, unless the handler chose otherwise.
    virtual void DoProviderTokenValid(TqzvWSConnection* aConnection, TqzvHTTPOAuth2ProviderToken* aToken,
                                      const String& aContent, const TStrings& aHeaderLines);

private:
    bool StartProviderLogin(TqzvWSConnection* aConnection, TqzvHTTPOAuthProvider& aProvider);
    bool HandleProviderCallback(TqzvWSConnection* aConnection, TStrings& aHeaders, TqzvHTTPOAuthProvider& aProvider);
    // Exchanges the code; the reply goes out, also the clearing of the
    // state cookie.
    void FinishProviderLogin(TqzvWSConnection* aConnection, TqzvHTTPOAuthProvider& aProvider,
                             TqzvHTTPComponentClient_OAuth2& aClient, const String& aCode);
    bool CheckToken(TqzvWSConnection* aConnection, const String& aToken);
    // The value of the cookie named aName in the request's cookie lines.
    String GetCookieFromHeaders(const TStrings& aHeaders, const String& aName) const;
    String TokenIDOf(TIdHTTPRequestInfo* aRequestInfo);
    // Runs aVerb on a fresh REST client with aHeaders and the bearer line.
    String CallAPI(const String& aToken, TStrings* aHeaders,
                   const std::function<String(TqzvHTTPAPI_client&, TStrings*)>& aVerb);

    TqzvHTTPOAuth2ServerProvider_Options FOAuth2Options;
    std::once_flag FTokensMade;
    std::unique_ptr<TqzvHTTPOAuth2ProviderTokens> FTokens;
};

}  // namespace qzv
