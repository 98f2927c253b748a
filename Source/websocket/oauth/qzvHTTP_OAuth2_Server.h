// The OAuth 2.0 authorization server (RFC 6749) of the WebSocket/HTTP
// server, for the applications registered in its base: an authorization
// endpoint that shows a sign-in page and redirects the browser back with a
// code, and a token endpoint that exchanges a code, client credentials or
// a refresh token for a bearer token. Every authorization request, with its
// code and tokens, stays in a request list, against which the bearer
// tokens of later requests are checked.
//
// All entry points run on the server's connection threads, several at
// once. The request list's lock is held while it is walked and while a
// code or refresh token is redeemed, so a code serves one token request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/rtl/Classes.h"
#include "websocket/oauth/qzvHTTP_OAuth_Server.h"
#include "websocket/server/qzvWebSocket_Server_Base.h"

namespace qzv {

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

}  // namespace qzv
