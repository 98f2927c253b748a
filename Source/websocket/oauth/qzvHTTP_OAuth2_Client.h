// The OAuth 2.0 client (RFC 6749): an access token by the authorization-code
// grant (the browser signs the user in, the local server receives the
// redirect, the code is exchanged) or by client credentials, then refreshed
// on a timer. Every token goes out through OnAuthToken, every failure
// through OnAuthTokenError, with Before/After/Error events around each step.
//
// Threads: the code flow goes on on the local server's connection thread,
// client credentials run inside Start, timed refreshes on the "OAuth2
// Timer" thread; events fire on whichever runs the step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "ai/api/qzvHTTP_Client.h"
#include "foundation/base/qzvBase_Classes.h"
#include "websocket/oauth/qzvHTTP_OAuth_Client.h"
#include "websocket/oauth/qzvHTTP_OAuth_Types.h"

namespace qzv {

inline constexpr const char* RSOAuth2AuthURLEmpty = "Authentication URL must not be empty.";
inline constexpr const char* RSOAuth2TokenURLEmpty = "Token URL must not be empty.";
inline constexpr const char* RSOAuth2ClientIdEmpty = "Client ID must not be empty.";
inline constexpr const char* RSOAuth2BrowserNotOpened = "WebBrowser cannot be opened.";
inline constexpr const char* RSOAuth2StateMismatch = "State Value %s is different from request %s";
inline constexpr const char* RSOAuth2TokenSuccess = "The operation was successful, you can close your browser now.";
inline constexpr const char* RSOAuth2TimerName = "OAuth2 Timer";

class TqzvHTTPOAuth2_Options : public TPersistent {
public:
    // ClientId, ClientSecret, Username, Password and GrantType (not State).
    void Assign(const TPersistent& Source) override;

    // The state of the next authorization: a new NewGuidHex when it is read
    // while empty. Safe from any thread.
    String State();
    void SetState(const String& AValue);
    // Compares AReceived with the state and, when they match, clears it:
    // a state serves one redirect. Reading an empty state makes one first.
    bool SpendState(const String& AReceived, String& VExpected);

    String ClientId;      // required for the authorization-code grant
    String ClientSecret;  // sent in token requests when set
    String Password;      // HTTP Basic at the token endpoint, with Username
    String Username;      // when set, token requests authenticate with HTTP Basic
    TqzvOAuth2GrantTypes GrantType = auth2Code;

private:
    std::mutex FStateLock;
    String FState;
};

// HTTP settings the client copies into every token request.
class TqzvHTTPClient_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetLogOptions(const TqzvHttpLogFile& AValue) { LogOptions.Assign(AValue); }
    void SetTLSOptions(const TqzvIdHTTPTLS_Options& AValue) { TLSOptions.Assign(AValue); }

    // Requests are logged exactly when FileName is set.
    TqzvHttpLogFile LogOptions;
    TqzvIdHTTPTLS_Options TLSOptions;
};

// The parameters of an authorization redirect, by their exact names; a
// later duplicate wins.
struct TqzvOAuth2RedirectParams {
    String Code;
    String State;
    String Scope;
    String Error;
    String Error_Description;
    String Error_URI;
};
TqzvOAuth2RedirectParams ReadOAuth2RedirectParams(const TStrings& AParams);

// The members of a token reply (RFC 6749 5.1) as text; absent ones, and
// all of a reply that is no JSON object, are empty.
struct TqzvOAuth2TokenReply {
    String Access_Token;
    String Token_Type;
    String Expires_In;
    String Refresh_Token;
    String Scope;
};
TqzvOAuth2TokenReply ReadOAuth2TokenReply(const String& AReply);

//--- The refresh timer ------------------------------------------------------------------------

// What the client needs of its refresh timer. Once enabled it ticks after
// Interval milliseconds (on a thread of its own) until disabled.
class TqzvOAuth2RefreshTimer {
public:
    virtual ~TqzvOAuth2RefreshTimer() = default;
    virtual bool Enabled() const = 0;
    virtual void SetEnabled(bool AValue) = 0;
    virtual int32_t Interval() const = 0;
    virtual void SetInterval(int32_t AValue) = 0;
};

// Makes the refresh timer with its two handlers: the tick, and what the
// tick raised.
using TqzvOAuth2RefreshTimerFactory = std::function<std::unique_ptr<TqzvOAuth2RefreshTimer>(
    TNotifyEvent AOnTimer, TqzvTimerOnException AOnException)>;

//--- Events -------------------------------------------------------------------------------

using TqzvOnAuth2BeforeAuthorizeCode = std::function<void(TObject* Sender, String& URL, bool& Handled)>;
using TqzvOnAuth2AfterAuthorizeCode =
    std::function<void(TObject* Sender, const String& Code, const String& State, const String& Scope,
                       const String& RawParams, bool& Handled)>;
using TqzvOnAuth2ErrorAuthorizeCode =
    std::function<void(TObject* Sender, const String& Error, const String& Error_Description,
                       const String& Error_URI, const String& State, const String& RawParams)>;
using TqzvOnAuth2BeforeAccessToken =
    std::function<void(TObject* Sender, String& URL, String& Parameters, bool& Handled)>;
using TqzvOnAuth2AfterAccessToken =
    std::function<void(TObject* Sender, const String& Access_Token, const String& Token_Type,
                       const String& Expires_In, const String& Refresh_Token, const String& Scope,
                       const String& RawParams, bool& Handled)>;
using TqzvOnAuth2ErrorAccessToken =
    std::function<void(TObject* Sender, const String& Error, const String& Error_Description,
                       const String& Error_URI, const String& RawParams)>;
using TqzvOnAuth2BeforeRefreshToken = TqzvOnAuth2BeforeAccessToken;
using TqzvOnAuth2AfterRefreshToken = TqzvOnAuth2AfterAccessToken;
using TqzvOnAuth2ErrorRefreshToken = TqzvOnAuth2ErrorAccessToken;
using TqzvOnAuth2HTTPResponse = std::function<void(TObject* Sender, int32_t& Code, String& Text)>;

//--- The client ---------------------------------------------------------------------------

class TqzvHTTPComponentClient_OAuth2 : public TqzvHTTPComponentClient_OAuth {
public:
    explicit TqzvHTTPComponentClient_OAuth2(TComponent* AOwner = nullptr);
    ~TqzvHTTPComponentClient_OAuth2() override;
    // Stops the local server, then the refresh timer.
    void BeforeDestruction() override;

    // Forgets the held refresh token and begins the grant of
    // OAuth2Options.GrantType (StartAuthorization).
    void Start() override;
    // Stops the local server, then the refresh timer.
    void Stop() override;
    // Sends a refresh request with ARefreshToken at once (on this thread).
    // Raises what the request raises, an HTTP error reply excepted.
    void Refresh(const String& ARefreshToken);

    // The authorization page's URL with this flow's parameters.
    virtual String BuildAuthorizeURL();
    // Exchanges ACode at the token endpoint: true when a token was read
    // from the reply (a 2xx reply with a non-empty access_token). VMessage
    // is what the browser is shown, VBody the reply.
    virtual bool ExchangeAuthorizationCode(const String& ACode, String& VMessage, String& VBody);

    TqzvHTTPOAuth2_Options& OAuth2Options() { return FOAuth2Options; }
    void SetOAuth2Options(const TqzvHTTPOAuth2_Options& AValue) { FOAuth2Options.Assign(AValue); }
    TqzvHTTPClient_Options& HTTPClientOptions() { return FHTTPClientOptions; }
    void SetHTTPClientOptions(const TqzvHTTPClient_Options& AValue) { FHTTPClientOptions.Assign(AValue); }
    // Seconds of the last token reply's expires_in (0 before the first).
    int32_t ExpiresIn() const;

    // Which refresh timer is made on first use (null: a TqzvTimer named
    // "OAuth2 Timer" that ticks on its own thread). Set before the first
    // token; from code only.
    void SetRefreshTimerFactory(TqzvOAuth2RefreshTimerFactory AFactory);

    TqzvOnAuth2BeforeAuthorizeCode OnBeforeAuthorizeCode;
    TqzvOnAuth2AfterAuthorizeCode OnAfterAuthorizeCode;
    TqzvOnAuth2ErrorAuthorizeCode OnErrorAuthorizeCode;
    TqzvOnAuth2BeforeAccessToken OnBeforeAccessToken;
    TqzvOnAuth2AfterAccessToken OnAfterAccessToken;
    TqzvOnAuth2ErrorAccessToken OnErrorAccessToken;
    TqzvOnAuth2BeforeRefreshToken OnBeforeRefreshToken;
    TqzvOnAuth2AfterRefreshToken OnAfterRefreshToken;
    TqzvOnAuth2ErrorRefreshToken OnErrorRefreshToken;
    TqzvOnAuth2HTTPResponse OnHTTPResponse;

protected:
    // The redirect: "/favicon.ico" is answered 404; a state other than
    // the flow's (or one already spent) fails the flow with 500; an "error"
    // fails it with the server's default answer; otherwise the code is
    // exchanged and the browser gets the status and the message.
    void HandleRedirectRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                               TIdHTTPResponseInfo* AResponseInfo) override;

    virtual void DoRefreshTimer(TObject* Sender);
    virtual void DoRefreshTimerException(TObject* Sender, Exception& E);
    // Opens the browser on BuildAuthorizeURL; raises when an address or
    // the client id is missing or the browser cannot be opened.
    virtual void AuthorizeInBrowser();
    virtual void StartAuthorization();

    // Each Do...Before step fires its event and returns true when no
    // handler set Handled.
    virtual bool DoBeforeAuthorizeCode(String& AURL);
    virtual bool DoAfterAuthorizeCode(const String& ACode, const String& AState, const String& AScope,
                                      const String& ARawParams);
    virtual bool DoBeforeAccessToken(String& AURL, String& AParameters);
    // Also OnAuthToken when no handler set Handled (the result).
    virtual bool DoAfterAccessToken(const String& AAccess_Token, const String& AToken_Type,
                                    const String& AExpires_In, const String& ARefresh_Token, const String& AScope,
                                    const String& ARawParams);
    // Also OnAuthTokenError, always.
    virtual void DoErrorAccessToken(const String& AError, const String& AError_Description, const String& AError_URI,
                                    const String& ARawParams);
    virtual bool DoBeforeRefreshToken(String& AURL, String& AParameters);
    virtual bool DoAfterRefreshToken(const String& AAccess_Token, const String& AToken_Type,
                                     const String& AExpires_In, const String& ARefresh_Token, const String& AScope,
                                     const String& ARawParams);
    virtual void DoErrorRefreshToken(const String& AError, const String& AError_Description,
                                     const String& AError_URI, const String& ARawParams);
    virtual void DoHTTPResponse(int32_t& ACode, String& AText);
    // Also OnAuthTokenError, always.
    void DoErrorAuthorizeCode(const String& AError, const String& AError_Description, const String& AError_URI,
                              const String& AState, const String& ARawParams);

    // The code exchange (an empty code: the client-credentials request).
    // VStatus is 0 when nothing was sent.
    void RequestAccessToken(const String& ACode, int32_t& VStatus, String& VBody, String& VMessage);
    void RequestRefreshToken(const String& ARefreshToken);
    void ParseAccessTokenReply(const String& AReply);
    void ParseRefreshTokenReply(const String& AReply);
    void ParseAccessTokenError(const String& AReply);
    void ParseRefreshTokenError(const String& AReply);
    // Arms the refresh timer for ASeconds, or leaves it off beyond what a
    // 32-bit millisecond interval holds.
    void ScheduleRefresh(int32_t ASeconds);

private:
    // A fresh HTTP client for one token request, with the credentials it
    // carries declared secret to its log.
    TOwned<TqzvIdHTTP> NewTokenClient(const String& ACode, const String& ARefreshToken);
    // The pairs common to both requests (client_id, client_secret).
    void AppendClientPairs(String& ABody);
    String HeldRefreshToken() const;
    void SetHeldRefreshToken(const String& AValue);
    // Under FTimerLock: the timer, made on first use; null once ended.
    TqzvOAuth2RefreshTimer* RefreshTimer();
    // Frees the timer for good, waiting for a tick that runs.
    void EndRefreshTimer();

    TqzvHTTPOAuth2_Options FOAuth2Options;
    TqzvHTTPClient_Options FHTTPClientOptions;
    mutable std::mutex FTokenLock;
    String FRefreshToken;  // under FTokenLock
    int32_t FExpiresIn = 0;  // under FTokenLock
    std::mutex FTimerLock;
    TqzvOAuth2RefreshTimerFactory FTimerFactory;  // under FTimerLock
    std::unique_ptr<TqzvOAuth2RefreshTimer> FRefreshTimer;  // under FTimerLock
    bool FTimerEnded = false;  // under FTimerLock
};

}  // namespace qzv
