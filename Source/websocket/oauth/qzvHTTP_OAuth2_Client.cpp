/*
 * Runs the OAuth2 authorization code and client credentials flows and keeps the resulting token
 * renewed. Start opens the local server, then either sends the browser to the authorization page
 * or asks for a token at once. The redirect comes back to HandleRedirectRequest, which spends the
 * state and trades the code for a token in RequestAccessToken. A good reply stores the refresh
 * token and sets a timer, whose tick calls RequestRefreshToken, and that reply sets the timer
 * again. State, token data and timer each have their own lock, and no event handler is called by
 * this code while it holds one of them.
 */
#include "websocket/oauth/qzvHTTP_OAuth2_Client.h"

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/json/qzvJSON.h"
#include "foundation/text/qzvIdURI.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"
#include "websocket/server/qzvHTTP_Helpers.h"

namespace qzv {

//--- Options -------------------------------------------------------------------------------

void TqzvHTTPOAuth2_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOAuth2_Options*>(&Source);
    // A source of another class is left to TPersistent::Assign. The state is not among the members
    // copied below, so each options object keeps the state of its own flow.
    if (!S) return TPersistent::Assign(Source);
    ClientId = S->ClientId;
    ClientSecret = S->ClientSecret;
    Username = S->Username;
    Password = S->Password;
    GrantType = S->GrantType;
}

// Makes the state on first use and returns the same text until SpendState or SetState changes it.
// The lock covers both test and assignment, so two first callers get one value.
String TqzvHTTPOAuth2_Options::State() {
    std::lock_guard<std::mutex> LGuard(FStateLock);
    if (FState.empty()) FState = NewGuidHex();
    return FState;
}

// An empty AValue makes the next State or SpendState call create a new value.
void TqzvHTTPOAuth2_Options::SetState(const String& AValue) {
    std::lock_guard<std::mutex> LGuard(FStateLock);
    FState = AValue;
}

// Compares and clears under one lock, so of two redirects with the same state only one can get
// True. VExpected is filled in both cases, for the error text. A mismatch leaves the state in
// place.
bool TqzvHTTPOAuth2_Options::SpendState(const String& AReceived, String& VExpected) {
    std::lock_guard<std::mutex> LGuard(FStateLock);
    // Without this, an empty FState would equal a redirect that carries no state at all, and such
    // a redirect would pass.
    if (FState.empty()) FState = NewGuidHex();
    VExpected = FState;
    if (AReceived != FState) return false;
    FState.clear();
    return true;
}

void TqzvHTTPClient_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPClient_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    LogOptions.Assign(S->LogOptions);
    TLSOptions.Assign(S->TLSOptions);
}

//--- Helpers -------------------------------------------------------------------------------

namespace {

// One pair of a form body, name and value each encoded once.
void AppendPair(String& ABody, const char* AName, const String& AValue) {
    // The separator goes in front of every pair but the first, so a body may be built from
    // optional pairs in any combination. Encoding the value keeps an "&" or "=" inside it from
    // being read as the start of another pair or value.
    if (!ABody.empty()) ABody += '&';
    ABody += EncodeFormValue(AName);
    ABody += '=';
    ABody += EncodeFormValue(AValue);
}

bool IsHTTPS(const String& AURL) { return UpperCase(std::string_view(AURL).substr(0, 5)) == "HTTPS"; }

// The text of a top-level member of a reply; "" when there is none.
String MemberText(TqzvJSON& AJSON, const String& AName) {
    // VarToStr lets numbers and texts be read alike: an expires_in of 3600 and one of "3600" both
    // give "3600".
    const IqzvObjectJSONPtr LNode = AJSON.Node(AName);
    return LNode ? VarToStr(LNode->Value()) : String();
}

// The error members of a reply; one that is missing stays empty.
struct TErrorReply {
    String Error;
    String Error_Description;
    String Error_URI;
};

TErrorReply ReadErrorReply(const String& AReply) {
    const TOwned<TqzvJSON> LJSON(new TqzvJSON(nullptr));
    TErrorReply R;
    // Text that is not JSON gives three empty members rather than an exception, so callers test
    // Error and pass the raw reply along.
    if (!LJSON->Read(AReply)) return R;
    R.Error = MemberText(*LJSON, "error");
    R.Error_Description = MemberText(*LJSON, "error_description");
    R.Error_URI = MemberText(*LJSON, "error_uri");
    return R;
}

// Only a 2xx reply with a token hands one out: an error member in a 200,
// a reply that is no JSON or an empty token are failures.
bool IsTokenReply(int32_t AStatus, const String& AReply) {
    return AStatus >= 200 && AStatus <= 299 && !ReadOAuth2TokenReply(AReply).Access_Token.empty();
}

// What a 2xx reply without a token reports: its "error" members when it
// has an error, else "invalid_request" with the reply.
template <class TReport>
void ReportReplyWithoutToken(const String& AReply, TReport AReport) {
    const TErrorReply E = ReadErrorReply(AReply);
    if (!E.Error.empty()) {
        AReport(E.Error, E.Error_Description, E.Error_URI, AReply);
    } else {
        // Here the reply takes the place of the description and the raw argument stays empty, the
        // reverse of the branch above.
        AReport("invalid_request", AReply, "", "");
    }
}

// The refresh timer over a TqzvTimer thread. A tick that runs while the
// timer is being freed finishes first; none starts afterwards.
class TThreadRefreshTimer final : public TqzvOAuth2RefreshTimer {
public:
    TThreadRefreshTimer(TNotifyEvent AOnTimer, TqzvTimerOnException AOnException) {
        FTimer = new TqzvTimer();
        FTimer->SetDebugName(RSOAuth2TimerName);
        // The handlers hold the gate by shared pointer and not through this object, so a tick that
        // wakes late still finds a valid lock and flag. The lock is kept for the whole of
        // AOnTimer, which is what makes the destructor wait for a running tick.
        FTimer->OnTimer = [LGate = FGate, AOnTimer](TObject* ASender) {
            std::lock_guard<std::recursive_mutex> LGuard(LGate->Lock);
            if (LGate->Open) AOnTimer(ASender);
        };
        FTimer->OnException = [LGate = FGate, AOnException](TObject* ASender, Exception& E) {
            std::lock_guard<std::recursive_mutex> LGuard(LGate->Lock);
            if (LGate->Open) AOnException(ASender, E);
        };
    }
    ~TThreadRefreshTimer() override {
        {
            // Waits for a tick on another thread to finish, then closes the gate, so a later tick
            // does nothing. The lock must be released before the thread is freed, or a tick
            // waiting at the gate could never get through and end.
            std::lock_guard<std::recursive_mutex> LGuard(FGate->Lock);
            FGate->Open = false;
        }
        FreeTimerThread(FTimer);
    }

    bool Enabled() const override { return FTimer->Enabled(); }
    void SetEnabled(bool AValue) override { FTimer->SetEnabled(AValue); }
    int32_t Interval() const override { return FTimer->Interval(); }
    void SetInterval(int32_t AValue) override { FTimer->SetInterval(AValue); }

private:
    // Recursive: the timer may be freed from inside its own tick.
    struct TGate {
        std::recursive_mutex Lock;
        bool Open = true;
    };
    std::shared_ptr<TGate> FGate = std::make_shared<TGate>();
    TqzvTimer* FTimer;
};

// Seconds that still fit a 32-bit signed millisecond interval.
constexpr int32_t KMaxRefreshSeconds = 2147483;

}  // namespace

// Names must match exactly and unknown ones are skipped. When a name occurs twice, the later value
// replaces the earlier one.
TqzvOAuth2RedirectParams ReadOAuth2RedirectParams(const TStrings& AParams) {
    TqzvOAuth2RedirectParams R;
    for (int32_t I = 0; I < AParams.Count(); ++I) {
        const String LName = AParams.Names(I);
        String* LInto = LName == "code"                ? &R.Code
                        : LName == "state"             ? &R.State
                        : LName == "scope"             ? &R.Scope
                        : LName == "error"             ? &R.Error
                        : LName == "error_description" ? &R.Error_Description
                        : LName == "error_uri"         ? &R.Error_URI
                                                       : nullptr;
        if (LInto) *LInto = AParams.ValueFromIndex(I);
    }
    return R;
}

// Text that is not JSON and members that are missing both give empty fields; IsTokenReply relies
// on this and tests Access_Token alone. Expires_In stays text here and is converted where it is
// stored.
TqzvOAuth2TokenReply ReadOAuth2TokenReply(const String& AReply) {
    const TOwned<TqzvJSON> LJSON(new TqzvJSON(nullptr));
    TqzvOAuth2TokenReply R;
    if (!LJSON->Read(AReply)) return R;
    R.Access_Token = MemberText(*LJSON, "access_token");
    R.Token_Type = MemberText(*LJSON, "token_type");
    R.Expires_In = MemberText(*LJSON, "expires_in");
    R.Refresh_Token = MemberText(*LJSON, "refresh_token");
    R.Scope = MemberText(*LJSON, "scope");
    return R;
}

//--- The client ---------------------------------------------------------------------------

TqzvHTTPComponentClient_OAuth2::TqzvHTTPComponentClient_OAuth2(TComponent* AOwner)
    : TqzvHTTPComponentClient_OAuth(AOwner) {}

// Also for a client that was not freed through Free: no handler or tick
// may run into members that are gone.
TqzvHTTPComponentClient_OAuth2::~TqzvHTTPComponentClient_OAuth2() {
    EndLocalServer();
    EndRefreshTimer();
}

// Ends both sources of callbacks while the object is still whole. The destructor repeats the two
// steps; the second EndRefreshTimer finds no timer and does nothing.
void TqzvHTTPComponentClient_OAuth2::BeforeDestruction() {
    EndLocalServer();
    EndRefreshTimer();
    TqzvHTTPComponentClient_OAuth::BeforeDestruction();
}

void TqzvHTTPComponentClient_OAuth2::Start() { StartAuthorization(); }

// Disables the timer but keeps it and the held refresh token. A token request already under way is
// not cancelled, and its reply may enable the timer again.
void TqzvHTTPComponentClient_OAuth2::Stop() {
    TqzvHTTPComponentClient_OAuth::Stop();
    std::lock_guard<std::mutex> LGuard(FTimerLock);
    if (FRefreshTimer && FRefreshTimer->Enabled()) FRefreshTimer->SetEnabled(false);
}

void TqzvHTTPComponentClient_OAuth2::Refresh(const String& ARefreshToken) { RequestRefreshToken(ARefreshToken); }

int32_t TqzvHTTPComponentClient_OAuth2::ExpiresIn() const {
    std::lock_guard<std::mutex> LGuard(FTokenLock);
    return FExpiresIn;
}

// The factory is asked only when the timer is first made, so it has to be set before the first
// token reply schedules a refresh; a timer that exists already is kept.
void TqzvHTTPComponentClient_OAuth2::SetRefreshTimerFactory(TqzvOAuth2RefreshTimerFactory AFactory) {
    std::lock_guard<std::mutex> LGuard(FTimerLock);
    FTimerFactory = std::move(AFactory);
}

String TqzvHTTPComponentClient_OAuth2::HeldRefreshToken() const {
    std::lock_guard<std::mutex> LGuard(FTokenLock);
    return FRefreshToken;
}

void TqzvHTTPComponentClient_OAuth2::SetHeldRefreshToken(const String& AValue) {
    std::lock_guard<std::mutex> LGuard(FTokenLock);
    FRefreshToken = AValue;
}

//--- The flows ---------------------------------------------------------------------------

void TqzvHTTPComponentClient_OAuth2::StartAuthorization() {
    // Forgets the token of an earlier flow. Should its timer still tick, DoRefreshTimer finds an
    // empty token and sends nothing.
    SetHeldRefreshToken(String());
    try {
        // The server has to listen before the browser is opened, since the redirect may come back
        // at once. On normal return it is left running; only an exception stops it here.
        StartLocalServer();
        if (FOAuth2Options.GrantType == auth2ClientCredentials) {
            int32_t LStatus;
            String LBody, LMessage;
            RequestAccessToken(String(), LStatus, LBody, LMessage);
        } else {
            AuthorizeInBrowser();
        }
    } catch (...) {
        StopLocalServer();
        throw;
    }
}

// The required options are checked before anything is changed or opened. TokenURL is not used
// until the code arrives, but without it the user would log in for a flow that cannot be
// completed.
void TqzvHTTPComponentClient_OAuth2::AuthorizeInBrowser() {
    const TqzvHTTPOAuth_AuthorizationServer& LServer = AuthorizationServerOptions();
    if (LServer.AuthURL.empty()) throw Exception(RSOAuth2AuthURLEmpty);
    if (LServer.TokenURL.empty()) throw Exception(RSOAuth2TokenURLEmpty);
    if (FOAuth2Options.ClientId.empty()) throw Exception(RSOAuth2ClientIdEmpty);
    // A new flow, a new state.
    FOAuth2Options.SetState(String());
    String LURL = BuildAuthorizeURL();
    // The handler may rewrite the URL, or set Handled to open it in its own way; the flow then
    // goes on when the redirect arrives.
    if (!DoBeforeAuthorizeCode(LURL)) return;
    if (!OpenWebBrowser(LURL)) throw Exception(RSOAuth2BrowserNotOpened);
}

// Joins the values unencoded and encodes the whole list once at the end, which is why the scope is
// taken in its unencoded form. Calling State here creates the value that the redirect must bring
// back.
String TqzvHTTPComponentClient_OAuth2::BuildAuthorizeURL() {
    String LParams = "response_type=code";
    if (!FOAuth2Options.ClientId.empty()) LParams += "&client_id=" + FOAuth2Options.ClientId;
    const String LRedirect = LocalServerOptions().GetURL();
    if (!LRedirect.empty()) LParams += "&redirect_uri=" + LRedirect;
    LParams += "&scope=" + AuthorizationServerOptions().GetScopeUnEncoded();
    LParams += "&state=" + FOAuth2Options.State();
    return AuthorizationServerOptions().AuthURL + "?" + TIdURI::ParamsEncode(LParams);
}

void TqzvHTTPComponentClient_OAuth2::HandleRedirectRequest(TIdContext*, TIdHTTPRequestInfo* ARequestInfo,
                                                           TIdHTTPResponseInfo* AResponseInfo) {
    // Browsers ask for this icon on their own. It has to be answered before the state check, where
    // a request without parameters would count as a mismatch and stop the server.
    if (ARequestInfo->Document() == "/favicon.ico") {
        AResponseInfo->SetResponseNo(404);
        return;
    }
    const TStrings& LParams = *ARequestInfo->Params();
    const TqzvOAuth2RedirectParams P = ReadOAuth2RedirectParams(LParams);
    const String &LCode = P.Code, &LState = P.State, &LScope = P.Scope, &LError = P.Error,
                 &LErrorDescription = P.Error_Description, &LErrorURI = P.Error_URI;
    const String LRawParams = LParams.Text();

    // Whatever comes of it, this redirect spends the state: a second one
    // with it cannot bring in another code.
    String LExpected;
    if (!FOAuth2Options.SpendState(LState, LExpected)) {
        // The handler may raise, and the local server must be stopped then too, so both paths call
        // StopLocalServer.
        try {
            DoErrorAuthorizeCode(LError, Format(RSOAuth2StateMismatch, {LState, LExpected}), LErrorURI, LState,
                                 LRawParams);
        } catch (...) {
            StopLocalServer();
            throw;
        }
        StopLocalServer();
        AResponseInfo->SetResponseNo(500);
        return;
    }
    if (!LError.empty()) {
        try {
            DoErrorAuthorizeCode(LError, LErrorDescription, LErrorURI, LState, LRawParams);
        } catch (...) {
            StopLocalServer();
            throw;
        }
        StopLocalServer();
        return;
    }
    // A handler that set Handled has taken the code over.
    if (!DoAfterAuthorizeCode(LCode, LState, LScope, LRawParams)) return;
    int32_t LStatus;
    String LBody, LMessage;
    RequestAccessToken(LCode, LStatus, LBody, LMessage);
    // The handler gets status and text by reference and may replace both before they go to the
    // browser.
    DoHTTPResponse(LStatus, LMessage);
    // 0: nothing was sent; the browser gets the server's own answer
    // rather than a status line that is none.
    if (LStatus != 0) AResponseInfo->SetResponseNo(LStatus);
    AResponseInfo->SetContentText(LMessage);
}

// Trades in a code that the application obtained itself; no state is checked on this path. The
// same events, storing and scheduling take place as after a redirect. The result is judged from
// the reply alone, so it is True even when OnAfterAccessToken took the token over.
bool TqzvHTTPComponentClient_OAuth2::ExchangeAuthorizationCode(const String& ACode, String& VMessage, String& VBody) {
    int32_t LStatus;
    RequestAccessToken(ACode, LStatus, VBody, VMessage);
    return IsTokenReply(LStatus, VBody);
}

//--- Token requests ------------------------------------------------------------------------

TOwned<TqzvIdHTTP> TqzvHTTPComponentClient_OAuth2::NewTokenClient(const String& ACode, const String& ARefreshToken) {
    TOwned<TqzvIdHTTP> LHTTP(new TqzvIdHTTP(nullptr));
    // Basic authentication is used only with a user name; client id and secret travel in the body
    // instead, see AppendClientPairs.
    if (!FOAuth2Options.Username.empty()) {
        LHTTP->Request()->SetBasicAuthentication(true);
        LHTTP->Request()->SetUsername(FOAuth2Options.Username);
        LHTTP->Request()->SetPassword(FOAuth2Options.Password);
    }
    LHTTP->Request()->SetAccept("application/json");
    LHTTP->Request()->SetContentType("application/x-www-form-urlencoded");
    LHTTP->SetTLSOptions(FHTTPClientOptions.TLSOptions);
    if (!FHTTPClientOptions.LogOptions.FileName.empty()) {
        LHTTP->SetLogOptions(FHTTPClientOptions.LogOptions);
        LHTTP->SetLog(true);
    }
    // Beside the log's own (tokens, client_secret, Authorization lines).
    LHTTP->AddLogSecretMember("code");
    // Registered before the client is handed out, so the values are known to its log before the
    // first request is written.
    LHTTP->AddLogSecret(ACode);
    LHTTP->AddLogSecret(ARefreshToken);
    LHTTP->AddLogSecret(FOAuth2Options.ClientSecret);
    return LHTTP;
}

void TqzvHTTPComponentClient_OAuth2::AppendClientPairs(String& ABody) {
    if (!FOAuth2Options.ClientId.empty()) AppendPair(ABody, "client_id", FOAuth2Options.ClientId);
    if (!FOAuth2Options.ClientSecret.empty()) AppendPair(ABody, "client_secret", FOAuth2Options.ClientSecret);
}

void TqzvHTTPComponentClient_OAuth2::RequestAccessToken(const String& ACode, int32_t& VStatus, String& VBody,
                                                        String& VMessage) {
    // The outputs are cleared first because two early returns below leave them so: status 0 tells
    // the caller that nothing was sent.
    VStatus = 0;
    VBody.clear();
    VMessage.clear();
    TOwned<TqzvIdHTTP> LHTTP = NewTokenClient(ACode, String());
    String LBody;
    if (FOAuth2Options.GrantType == auth2ClientCredentials) {
        AppendPair(LBody, "grant_type", "client_credentials");
        AppendPair(LBody, "scope", AuthorizationServerOptions().GetScopeUnEncoded());
    } else {
        AppendPair(LBody, "grant_type", "authorization_code");
        AppendPair(LBody, "code", ACode);
    }
    // Sent again because OAuth2 has the token endpoint compare it with the redirect_uri of the
    // authorization request; both come from the same GetURL.
    const String LRedirect = LocalServerOptions().GetURL();
    if (!LRedirect.empty()) AppendPair(LBody, "redirect_uri", LRedirect);
    AppendClientPairs(LBody);

    String LURL = AuthorizationServerOptions().TokenURL;
    if (!DoBeforeAccessToken(LURL, LBody)) return;
    // Tested after the event, so a URL the handler put in is held to the same rule. Any other
    // scheme ends the request with no error event, before code or secret leave the process.
    if (!IsHTTPS(LURL)) return;
    String LReply;
    try {
        TStringStream LSource(LBody);
        LReply = LHTTP->Post(LURL, &LSource);
        VStatus = LHTTP->ResponseCode();
    } catch (const EIdHTTPProtocolException& E) {
        VStatus = E.ErrorCode();
        VMessage = E.ErrorMessage();
        VBody = E.ErrorMessage();
        if (VStatus == 400) {
            ParseAccessTokenError(VBody);
        } else {
            DoErrorAccessToken("invalid_request", VBody, "", "");
        }
        return;
    } catch (const Exception& E) {
        // Failures without an HTTP status, such as a lost connection, are given 500, so the
        // waiting browser gets an error answer instead of an exception.
        VStatus = 500;
        VMessage = E.Message();
        DoErrorAccessToken("invalid_request", VMessage, "", "");
        return;
    }
    // Frees the HTTP client before the events run, so it is not kept for as long as a handler
    // takes.
    LHTTP.reset();
    VBody = LReply;
    if (VStatus == 200) VMessage = RSOAuth2TokenSuccess;
    if (IsTokenReply(VStatus, LReply)) {
        ParseAccessTokenReply(LReply);
    } else {
        ReportReplyWithoutToken(LReply, [this](const String& AError, const String& ADescription,
                                               const String& AURI, const String& ARaw) {
            DoErrorAccessToken(AError, ADescription, AURI, ARaw);
        });
    }
}

void TqzvHTTPComponentClient_OAuth2::RequestRefreshToken(const String& ARefreshToken) {
    // Held from now on, even if the request fails: a reply that brings no new refresh token leaves
    // this one for the next tick.
    SetHeldRefreshToken(ARefreshToken);
    TOwned<TqzvIdHTTP> LHTTP = NewTokenClient(String(), ARefreshToken);
    String LBody;
    AppendPair(LBody, "grant_type", "refresh_token");
    AppendPair(LBody, "refresh_token", ARefreshToken);
    AppendPair(LBody, "scope", AuthorizationServerOptions().GetScopeUnEncoded());
    AppendClientPairs(LBody);

    String LURL = AuthorizationServerOptions().TokenURL;
    if (!DoBeforeRefreshToken(LURL, LBody)) return;
    if (!IsHTTPS(LURL)) return;
    String LReply;
    int32_t LStatus;
    try {
        TStringStream LSource(LBody);
        LReply = LHTTP->Post(LURL, &LSource);
        LStatus = LHTTP->ResponseCode();
    } catch (const EIdHTTPProtocolException& E) {
        if (E.ErrorCode() == 400) {
            ParseRefreshTokenError(E.ErrorMessage());
        } else {
            DoErrorRefreshToken("invalid_request", E.ErrorMessage(), "", "");
        }
        return;
    }
    LHTTP.reset();
    if (IsTokenReply(LStatus, LReply)) {
        ParseRefreshTokenReply(LReply);
    } else {
        ReportReplyWithoutToken(LReply, [this](const String& AError, const String& ADescription,
                                               const String& AURI, const String& ARaw) {
            DoErrorRefreshToken(AError, ADescription, AURI, ARaw);
        });
    }
}

void TqzvHTTPComponentClient_OAuth2::ParseAccessTokenReply(const String& AReply) {
    const TqzvOAuth2TokenReply R = ReadOAuth2TokenReply(AReply);
    // Dropped before the handler runs, so if it takes the token over or raises, no token of an
    // earlier grant is left to refresh with.
    SetHeldRefreshToken(String());
    if (!DoAfterAccessToken(R.Access_Token, R.Token_Type, R.Expires_In, R.Refresh_Token, R.Scope, AReply)) return;
    // 0 means no refresh. With a refresh token, an expires_in of "3600" gives 1800 seconds and
    // "61" gives 30; a lifetime of 60 or less, or a reply without a refresh token, leaves it at 0.
    int32_t LSchedule = 0;
    {
        std::lock_guard<std::mutex> LGuard(FTokenLock);
        FRefreshToken = R.Refresh_Token;
        int32_t LSeconds;
        if (TryStrToInt(R.Expires_In, LSeconds)) FExpiresIn = LSeconds;
        // The first token is refreshed at half its lifetime.
        if (!FRefreshToken.empty() && FExpiresIn > 60) LSchedule = FExpiresIn / 2;
    }
    // Called after the token lock is released, so the token lock and the timer lock are never held
    // together here.
    if (LSchedule > 0) ScheduleRefresh(LSchedule);
}

void TqzvHTTPComponentClient_OAuth2::ParseRefreshTokenReply(const String& AReply) {
    const TqzvOAuth2TokenReply R = ReadOAuth2TokenReply(AReply);
    // When the handler takes the token over, nothing is stored or scheduled, and renewing again is
    // up to the application.
    if (!DoAfterRefreshToken(R.Access_Token, R.Token_Type, R.Expires_In, R.Refresh_Token, R.Scope, AReply)) return;
    int32_t LSchedule = 0;
    {
        std::lock_guard<std::mutex> LGuard(FTokenLock);
        // A reply without a new refresh token keeps the one held.
        if (!R.Refresh_Token.empty()) FRefreshToken = R.Refresh_Token;
        int32_t LSeconds;
        // A missing or non-numeric expires_in keeps the lifetime of the earlier reply, and the
        // next refresh is scheduled by that.
        if (TryStrToInt(R.Expires_In, LSeconds)) FExpiresIn = LSeconds;
        if (FExpiresIn > 0) LSchedule = FExpiresIn;
    }
    if (LSchedule > 0) ScheduleRefresh(LSchedule);
}

void TqzvHTTPComponentClient_OAuth2::ParseAccessTokenError(const String& AReply) {
    // For a 400 whose text is not JSON the three members are empty, and the handler finds the text
    // only in the raw argument.
    const TErrorReply E = ReadErrorReply(AReply);
    DoErrorAccessToken(E.Error, E.Error_Description, E.Error_URI, AReply);
}

void TqzvHTTPComponentClient_OAuth2::ParseRefreshTokenError(const String& AReply) {
    const TErrorReply E = ReadErrorReply(AReply);
    DoErrorRefreshToken(E.Error, E.Error_Description, E.Error_URI, AReply);
}

//--- The refresh timer ----------------------------------------------------------------------

TqzvOAuth2RefreshTimer* TqzvHTTPComponentClient_OAuth2::RefreshTimer() {
    if (!FRefreshTimer && !FTimerEnded) {
        TNotifyEvent LOnTimer = [this](TObject* ASender) { DoRefreshTimer(ASender); };
        TqzvTimerOnException LOnException = [this](TObject* ASender, Exception& E) {
            DoRefreshTimerException(ASender, E);
        };
        FRefreshTimer = FTimerFactory ? FTimerFactory(std::move(LOnTimer), std::move(LOnException))
                                      : std::make_unique<TThreadRefreshTimer>(std::move(LOnTimer),
                                                                              std::move(LOnException));
    }
    return FRefreshTimer.get();
}

void TqzvHTTPComponentClient_OAuth2::ScheduleRefresh(int32_t ASeconds) {
    std::lock_guard<std::mutex> LGuard(FTimerLock);
    TqzvOAuth2RefreshTimer* LTimer = RefreshTimer();
    if (!LTimer) return;
    if (LTimer->Enabled()) LTimer->SetEnabled(false);
    // 2147483 seconds make 2147483000 ms, which fits; 2147484 would exceed the 32-bit limit of
    // 2147483647. A longer lifetime leaves the timer off, since the old interval was disabled just
    // above.
    if (ASeconds > KMaxRefreshSeconds) return;
    LTimer->SetInterval(ASeconds * 1000);
    LTimer->SetEnabled(true);
}

// Freeing the timer waits for a running tick, and that tick takes FTimerLock itself. The pointer
// is therefore moved out under the lock and freed after it; freeing it inside would leave the two
// waiting for each other.
void TqzvHTTPComponentClient_OAuth2::EndRefreshTimer() {
    std::unique_ptr<TqzvOAuth2RefreshTimer> LTimer;
    {
        std::lock_guard<std::mutex> LGuard(FTimerLock);
        FTimerEnded = true;
        LTimer = std::move(FRefreshTimer);
    }
    // Outside the lock: a tick that runs now may still schedule (and find
    // the timer ended).
    LTimer.reset();
}

void TqzvHTTPComponentClient_OAuth2::DoRefreshTimer(TObject*) {
    {
        std::lock_guard<std::mutex> LGuard(FTimerLock);
        // Makes each tick a single shot: the timer runs again only when a successful reply
        // schedules it. The lock is released before the request, because ScheduleRefresh takes the
        // same non-recursive lock when the reply is handled.
        if (FRefreshTimer) FRefreshTimer->SetEnabled(false);
    }
    const String LToken = HeldRefreshToken();
    if (!LToken.empty()) RequestRefreshToken(LToken);
}

void TqzvHTTPComponentClient_OAuth2::DoRefreshTimerException(TObject*, Exception& E) {
    DoAuthTokenErrorEvent("TimerException", E.Message(), String());
}

//--- Event steps ---------------------------------------------------------------------------

bool TqzvHTTPComponentClient_OAuth2::DoBeforeAuthorizeCode(String& AURL) {
    bool LHandled = false;
    if (OnBeforeAuthorizeCode) OnBeforeAuthorizeCode(this, AURL, LHandled);
    return !LHandled;
}

bool TqzvHTTPComponentClient_OAuth2::DoAfterAuthorizeCode(const String& ACode, const String& AState,
                                                          const String& AScope, const String& ARawParams) {
    bool LHandled = false;
    if (OnAfterAuthorizeCode) OnAfterAuthorizeCode(this, ACode, AState, AScope, ARawParams, LHandled);
    return !LHandled;
}

void TqzvHTTPComponentClient_OAuth2::DoErrorAuthorizeCode(const String& AError, const String& AError_Description,
                                                          const String& AError_URI, const String& AState,
                                                          const String& ARawParams) {
    if (OnErrorAuthorizeCode) OnErrorAuthorizeCode(this, AError, AError_Description, AError_URI, AState, ARawParams);
    // Error steps report twice: first to the event of this step, then to the general token error
    // event shared by all of them. The second call has no place for the URI.
    DoAuthTokenErrorEvent(AError, AError_Description, ARawParams);
}

bool TqzvHTTPComponentClient_OAuth2::DoBeforeAccessToken(String& AURL, String& AParameters) {
    bool LHandled = false;
    if (OnBeforeAccessToken) OnBeforeAccessToken(this, AURL, AParameters, LHandled);
    return !LHandled;
}

// False when the handler set Handled; the general token event is then skipped, and the caller
// neither stores the token nor schedules a refresh.
bool TqzvHTTPComponentClient_OAuth2::DoAfterAccessToken(const String& AAccess_Token, const String& AToken_Type,
                                                        const String& AExpires_In, const String& ARefresh_Token,
                                                        const String& AScope, const String& ARawParams) {
    bool LHandled = false;
    if (OnAfterAccessToken)
        OnAfterAccessToken(this, AAccess_Token, AToken_Type, AExpires_In, ARefresh_Token, AScope, ARawParams, LHandled);
    if (LHandled) return false;
    DoAuthTokenEvent(AToken_Type, AAccess_Token, ARawParams);
    return true;
}

void TqzvHTTPComponentClient_OAuth2::DoErrorAccessToken(const String& AError, const String& AError_Description,
                                                        const String& AError_URI, const String& ARawParams) {
    if (OnErrorAccessToken) OnErrorAccessToken(this, AError, AError_Description, AError_URI, ARawParams);
    DoAuthTokenErrorEvent(AError, AError_Description, ARawParams);
}

bool TqzvHTTPComponentClient_OAuth2::DoBeforeRefreshToken(String& AURL, String& AParameters) {
    bool LHandled = false;
    if (OnBeforeRefreshToken) OnBeforeRefreshToken(this, AURL, AParameters, LHandled);
    return !LHandled;
}

bool TqzvHTTPComponentClient_OAuth2::DoAfterRefreshToken(const String& AAccess_Token, const String& AToken_Type,
                                                         const String& AExpires_In, const String& ARefresh_Token,
                                                         const String& AScope, const String& ARawParams) {
    bool LHandled = false;
    if (OnAfterRefreshToken)
        OnAfterRefreshToken(this, AAccess_Token, AToken_Type, AExpires_In, ARefresh_Token, AScope, ARawParams, LHandled);
    if (LHandled) return false;
    DoAuthTokenEvent(AToken_Type, AAccess_Token, ARawParams);
    return true;
}

void TqzvHTTPComponentClient_OAuth2::DoErrorRefreshToken(const String& AError, const String& AError_Description,
                                                         const String& AError_URI, const String& ARawParams) {
    if (OnErrorRefreshToken) OnErrorRefreshToken(this, AError, AError_Description, AError_URI, ARawParams);
    DoAuthTokenErrorEvent(AError, AError_Description, ARawParams);
}

void TqzvHTTPComponentClient_OAuth2::DoHTTPResponse(int32_t& ACode, String& AText) {
    if (OnHTTPResponse) OnHTTPResponse(this, ACode, AText);
}

}  // namespace qzv
