/*
 * Serves OAuth 2.0 over a connection's header list in two roles: an authorization server that
 * issues its own tokens, and a gateway that signs users in at outside providers. In the first, a
 * request object moves from the sign-in page to a code and then to a token, and the request list's
 * lock covers both moves, so that each happens once. In the second, a provider client waits under
 * a state key between login and callback, and the cookie then given to the browser carries the ID
 * of the stored token, not the token. In both, the before-request event can take a request out of
 * OAuth2 handling.
 */
#include "websocket/oauth/qzvHTTP_OAuth2_Server.h"

#include <algorithm>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/base/qzvWebSocket_Helpers.h"
#include "ai/api/qzvHTTP_API.h"
#include "foundation/json/qzvJSON.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/http/qzvIdCookie.h"
#include "websocket/connection/qzvWSConnection_Base_Net.h"
#include "websocket/server/qzvHTTP_Helpers.h"
#include "websocket/server/qzvWebSocket_Protocol_Base_Server.h"
#include "websocket/server/qzvWebSocket_Resources.h"

namespace qzv {

namespace {

// 64 lower-case hexadecimal digits from two GUIDs.
String NewToken64() { return LowerCase(NewGuidHex() + NewGuidHex()); }

// Replies can be written only through TqzvWSConnection_Base_Net. The cast gives null for a
// connection of another type and for a null one, so each caller tests the result before it writes.
TqzvWSConnection_Base_Net* ReplyChannel(TqzvWSConnection* aConnection) {
    return dynamic_cast<TqzvWSConnection_Base_Net*>(aConnection);
}

// "POST", "GET", ... of an HTTP/1 request line or of the HTTP/2 ":method".
String RequestMethod(const TStrings& aHeaders) {
    // An empty result equals neither "GET" nor "POST", so such a request reaches no OAuth2
    // endpoint.
    if (aHeaders.Count() == 0) return String();
    const String LFirst = aHeaders.Strings(0);
    // A leading ":" marks HTTP/2 pseudo-headers. Their order is not fixed, so the whole list is
    // searched for the method. ":method=" is 8 characters long, so ":method=POST" gives "POST".
    if (StartsStr(":", LFirst)) {
        for (int32_t I = 0; I < aHeaders.Count(); ++I) {
            const String LLine = aHeaders.Strings(I);
            if (StartsStr(":method=", LLine)) return LLine.substr(8);
        }
        return String();
    }
    // "GET /auth HTTP/1.1" has its first blank at 3 and gives "GET". A line without a blank is
    // returned whole, because substr takes npos as "to the end".
    return LFirst.substr(0, LFirst.find(' '));
}

// The body: every line after the first empty one, joined.
String RequestBody(const TStrings& aHeaders) {
    // The lines are joined without the breaks between them, which suits a form body, as that is a
    // single line. The list "POST /token HTTP/1.1", "Host: a", "", "grant_type=x" gives
    // "grant_type=x"; with no empty line the body is empty.
    String LBody;
    bool LInBody = false;
    for (int32_t I = 0; I < aHeaders.Count(); ++I) {
        const String LLine = aHeaders.Strings(I);
        if (LInBody)
            LBody += LLine;
        else if (LLine.empty())
            LInBody = true;
    }
    return LBody;
}

// Decoded form items; names compare exactly.
void ReadForm(const String& aText, TStringList& aItems) {
    // Set before the items are read, so that a posted "Code" is not found as "code". The query of
    // an authorization request is read without this and matches names in any case.
    aItems.SetCaseSensitive(true);
    DecodeFormItems(aText, aItems);
}

// The URI with the parameters added to its query (a URI that has one
// already goes on with "&").
String AppendQuery(const String& aURI, const String& aParameters) {
    // "/cb" with "code=a" gives "/cb?code=a", and "/cb?x=1" gives "/cb?x=1&code=a".
    return aURI + (aURI.find('?') == String::npos ? "?" : "&") + aParameters;
}

// Every refusal has the same error code; only the description tells the causes apart.
void AddError(TqzvJSON& aReply, const String& aDescription) {
    aReply.AddPair("error", "invalid_request");
    aReply.AddPair("error_description", aDescription);
}

// The pairs of a token reply, in their order.
void AddTokenReply(TqzvJSON& aReply, TqzvHTTPOAuth2Request& aRequest, bool aWithRefreshToken) {
    // Reading the tokens here is what makes them: NewToken and RefreshToken of the request only
    // clear the old values, and the getters fill in new ones. The refresh token is therefore read
    // only when it is to be sent.
    TqzvHTTPOAuth2AccessToken& LToken = aRequest.Token();
    aReply.AddPair("token_type", "Bearer");
    aReply.AddPair("access_token", LToken.AccessToken());
    // Counted from the present moment, not copied from the app's setting. With a lifetime of 3600
    // seconds and a few milliseconds gone since the expiry was set, this can read 3599.
    aReply.AddPair("expires_in", LToken.ExpiresIn());
    if (aWithRefreshToken) aReply.AddPair("refresh_token", LToken.RefreshToken());
    aReply.AddPair("scope", aRequest.Scope);
}

}  // namespace

//--- Tokens and requests --------------------------------------------------------------------

String TqzvHTTPOAuth2AccessToken::AccessToken() {
    // The test and the making of the token are under one lock, so two threads that read an empty
    // token at once get the same value. It also means that a reader never sees an empty access
    // token, whatever was set before.
    std::lock_guard<std::mutex> L(FLock);
    if (FAccessToken.empty()) FAccessToken = NewToken64();
    return FAccessToken;
}

void TqzvHTTPOAuth2AccessToken::SetAccessToken(const String& AValue) {
    std::lock_guard<std::mutex> L(FLock);
    FAccessToken = AValue;
}

TDateTime TqzvHTTPOAuth2AccessToken::Expires() const {
    std::lock_guard<std::mutex> L(FLock);
    return FExpires;
}

void TqzvHTTPOAuth2AccessToken::SetExpires(TDateTime AValue) {
    std::lock_guard<std::mutex> L(FLock);
    FExpires = AValue;
}

// Whole seconds left, or -1 from the moment of expiry on. With less than a second left the result
// is 0, so callers that test for "<= 0" treat that last fraction as expired. Expires() takes the
// lock itself, so it must not be held here.
int32_t TqzvHTTPOAuth2AccessToken::ExpiresIn() const {
    const TDateTime LNow = Now();
    const TDateTime LExpires = Expires();
    if (LNow >= LExpires) return -1;
    return static_cast<int32_t>(SecondsBetween(LExpires, LNow));
}

String TqzvHTTPOAuth2AccessToken::RefreshToken() {
    // As with the access token, an empty value is replaced by a random one when it is read. An
    // entry stored without a refresh token thus cannot be found by posting an empty one.
    std::lock_guard<std::mutex> L(FLock);
    if (FRefreshToken.empty()) FRefreshToken = NewToken64();
    return FRefreshToken;
}

void TqzvHTTPOAuth2AccessToken::SetRefreshToken(const String& AValue) {
    std::lock_guard<std::mutex> L(FLock);
    FRefreshToken = AValue;
}

// For a first issue: both tokens are dropped, and the next reads make new ones. All three fields
// change under one lock, so no reader meets a new expiry with an old token.
void TqzvHTTPOAuth2AccessToken::ResetToken(TDateTime aExpires) {
    std::lock_guard<std::mutex> L(FLock);
    FAccessToken.clear();
    FRefreshToken.clear();
    FExpires = aExpires;
}

// For a refresh: the refresh token stays, so the client can go on using the one it holds, while
// the former access token stops matching at once.
void TqzvHTTPOAuth2AccessToken::RenewToken(TDateTime aExpires) {
    std::lock_guard<std::mutex> L(FLock);
    FAccessToken.clear();
    FExpires = aExpires;
}

// The creation tick is what IsStalePending measures age from. The ID goes into the sign-in page
// and comes back as the form's "id", which is how the posted sign-in finds its request.
TqzvHTTPOAuth2Request::TqzvHTTPOAuth2Request() : FCreatedTicks(CurrentTicks64()) { SetID(NewToken64()); }

String TqzvHTTPOAuth2Request::AuthorizationCode() {
    std::lock_guard<std::mutex> L(FCodeLock);
    // Made on first read and then kept: the redirect and the later lookup by code must see the
    // same text. One GUID gives 32 digits, half the length of a token.
    if (FAuthorizationCode.empty()) FAuthorizationCode = LowerCase(NewGuidHex());
    return FAuthorizationCode;
}

void TqzvHTTPOAuth2Request::NewToken() {
    // The lifetime comes from the app, so a request without one cannot get a token. The exception
    // comes before the stored token is touched.
    if (!FApp) throw Exception(RSOAuth2ServerAppNotAssigned);
    FToken.ResetToken(IncSecond(Now(), FApp->ExpiresIn()));
}

// This renews the token of the request; the method of the same name on the token object only reads
// the refresh token. An app is needed for the new expiry, as in NewToken.
void TqzvHTTPOAuth2Request::RefreshToken() {
    if (!FApp) throw Exception(RSOAuth2ServerAppNotAssigned);
    FToken.RenewToken(IncSecond(Now(), FApp->ExpiresIn()));
}

// Only requests still waiting for a sign-in grow stale; those with a code or a token are left
// alone. With a lifetime of 1000 ms, a request made at tick 5000 is stale from tick 6000. A
// negative lifetime counts as 0, which makes a pending request stale at the next sweep.
bool TqzvHTTPOAuth2Requests::IsStalePending(TqzvHTTPOAuth2Request& aRequest) const {
    return aRequest.CurrentState() == oat2RequestAuthorization &&
           CurrentTicks64() - aRequest.CreatedTicks() >= static_cast<uint64_t>(std::max<int64_t>(0, FPendingRequestLifetimeMs));
}

void TqzvHTTPOAuth2Requests::RemoveStalePending(TList& AList) {
    // Goes from the end, because removing an entry shifts the ones behind it. Going forward, the
    // entry that moves into the freed place would be skipped. The caller must hold the list's
    // lock.
    for (int32_t I = AList.Count() - 1; I >= 0; --I)
        if (IsStalePending(*static_cast<TqzvHTTPOAuth2Request*>(ItemOf(AList, I)))) RemoveEntry(AList, I);
}

// Visits the requests from the last to the first, after the stale ones are swept out. aRemove may
// be null; aVisit may not, and its true ends the walk. Both run under the list's lock, so they
// should be short and must not wait for another thread that needs the list.
void TqzvHTTPOAuth2Requests::Walk(const std::function<bool(TqzvHTTPOAuth2Request&)>& aRemove,
                                  const std::function<bool(TqzvHTTPOAuth2Request&)>& aVisit) {
    TThreadListLock L(*this);
    RemoveStalePending(*L);
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        auto& LRequest = *static_cast<TqzvHTTPOAuth2Request*>(ItemOf(*L, I));
        // Removal is asked before the visit, so aVisit never sees an entry that aRemove condemns.
        // Entries before the one that ends the walk are not reached and stay until a later walk.
        if (aRemove && aRemove(LRequest)) {
            RemoveEntry(*L, I);
            continue;
        }
        if (aVisit(LRequest)) return;
    }
}

// Also sweeps stale requests first, so an overdue sign-in is not found even if no other call has
// removed it yet. The result still belongs to the list and the lock ends on return, so the sign-in
// and token steps take the lock themselves around this call; it must therefore be one that a
// thread can take twice.
TqzvHTTPOAuth2Request* TqzvHTTPOAuth2Requests::FindFirst(
    const std::function<bool(TqzvHTTPOAuth2Request&)>& aMatches) {
    TThreadListLock L(*this);
    RemoveStalePending(*L);
    for (int32_t I = 0; I < L->Count(); ++I) {
        auto* LRequest = static_cast<TqzvHTTPOAuth2Request*>(ItemOf(*L, I));
        if (aMatches(*LRequest)) return LRequest;
    }
    return nullptr;
}

TqzvHTTPOAuth2Request* TqzvHTTPOAuth2Requests::GetRequestByAuthorizationCode(const String& aCode) {
    // AuthorizationCode() makes a code for a request that has none, so an empty aCode is compared
    // with a random text and not with an empty one. A request found this way may be in any state;
    // BuildCodeTokenReply checks that.
    return FindFirst([&](TqzvHTTPOAuth2Request& R) { return TextsEqualConstantTime(R.AuthorizationCode(), aCode); });
}

TqzvHTTPOAuth2Request* TqzvHTTPOAuth2Requests::GetRequestByRefreshToken(const String& aRefreshToken) {
    return FindFirst(
        [&](TqzvHTTPOAuth2Request& R) { return TextsEqualConstantTime(R.Token().RefreshToken(), aRefreshToken); });
}

// Takes the request out without freeing it: ownership passes to the returned pointer. Entries are
// compared by address only, so aRequest is not read, and one that is not in the list gives null.
std::unique_ptr<TqzvHTTPOAuth2Request> TqzvHTTPOAuth2Requests::Extract(TqzvHTTPOAuth2Request* aRequest) {
    TThreadListLock L(*this);
    for (int32_t I = 0; I < L->Count(); ++I)
        if (ItemOf(*L, I) == aRequest) {
            L->Delete(I);
            return std::unique_ptr<TqzvHTTPOAuth2Request>(aRequest);
        }
    return nullptr;
}

TqzvHTTPOAuth2Request* TqzvHTTPOAuth2Requests::GetRequest(const String& aID) {
    return FindFirst([&](TqzvHTTPOAuth2Request& R) { return R.ID() == aID; });
}

//--- Options ---------------------------------------------------------------------------------

void TqzvHTTPOAuth2Server_Authorization::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOAuth2Server_Authorization*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    URL = S->URL;
}

void TqzvHTTPOAuth2Server_Token::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOAuth2Server_Token*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    URL = S->URL;
}

void TqzvHTTPOAuth2Server_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOAuth2Server_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    // The nested options are copied into the existing objects, so references to them stay good.
    Authorization.Assign(S->Authorization);
    Token.Assign(S->Token);
}

//--- The base ------------------------------------------------------------------------------------

bool TqzvHTTPComponentServer_OAuth2_Base::DoProcessHTTP(TqzvWSConnection*, TStrings& aHeaders) {
    // True means that the request needs no further handling; nothing is written here. Both roles
    // call this first, so a browser's icon request fires no OAuth2 event and starts no sign-in.
    return GetRequestPath(aHeaders) == "favicon.ico";
}

// True when the handler cancels, which takes the request out of OAuth2 handling. DoProcessHTTP
// then reports it as handled and writes nothing, so the handler has to answer; the token checks
// let the request pass.
bool TqzvHTTPComponentServer_OAuth2_Base::DoBeforeRequest(TqzvWSConnection* aConnection, TStrings& aHeaders) {
    bool LCancel = false;
    if (OnOAuth2BeforeRequest) OnOAuth2BeforeRequest(this, aConnection, aHeaders, LCancel);
    return LCancel;
}

bool TqzvHTTPComponentServer_OAuth2_Base::DoBeforeRequest(TqzvWSConnection* aConnection) {
    if (!OnOAuth2BeforeRequest) return false;
    // A token check by text has no header list at hand, so the connection's own request headers
    // are used. Connections that keep none give the handler an empty list.
    if (TqzvWSConnection_Base_Net* C = ReplyChannel(aConnection)) return DoBeforeRequest(aConnection, C->HeadersRequest());
    TStringList LNone;
    return DoBeforeRequest(aConnection, LNone);
}

//--- The authorization server -------------------------------------------------------------------

TqzvHTTPComponentServer_OAuth2::TqzvHTTPComponentServer_OAuth2(TComponent* AOwner)
    : TqzvHTTPComponentServer_OAuth2_Base(AOwner) {}

TqzvHTTPComponentServer_OAuth2::~TqzvHTTPComponentServer_OAuth2() = default;

TqzvHTTPOAuth2Requests& TqzvHTTPComponentServer_OAuth2::Requests() {
    // Several connection threads may ask for the list first at the same moment; call_once makes
    // one list and lets the others wait for it.
    std::call_once(FRequestsMade, [this] { FRequests = std::make_unique<TqzvHTTPOAuth2Requests>(); });
    return *FRequests;
}

void TqzvHTTPComponentServer_OAuth2::SendStatus(TqzvWSConnection* aConnection, int32_t aCode, const String& aText) {
    if (TqzvWSConnection_Base_Net* C = ReplyChannel(aConnection)) C->WriteHTTPStatus(aCode, aText, nullptr);
}

// A success goes out as a normal JSON reply. A failure must carry status 400 together with the
// JSON body, which is why the HTTP/1 branch writes the whole reply as raw text.
void TqzvHTTPComponentServer_OAuth2::SendTokenReply(TqzvWSConnection* aConnection, TqzvJSON& aReply,
                                                    bool aSuccess) {
    TqzvWSConnection_Base_Net* C = ReplyChannel(aConnection);
    if (!C) return;
    const String LBody = aReply.Text();
    if (aSuccess) {
        C->WriteHTTPTextResponse(LBody, "application/json", 0, nullptr);
    } else if (C->Transport() == trpHTTP2) {
        // HTTP/2 has no status line or header text, so the raw reply below cannot be written on
        // it. The client gets the status without the JSON error object.
        C->WriteHTTPStatus(400, "Bad Request", nullptr);
    } else {
        // Token errors are 400 with the JSON error object (RFC 6749 5.2).
        C->WriteRawText("HTTP/1.1 400 Bad Request\r\nCache-Control: no-store\r\nPragma: no-cache\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        IntToStr(static_cast<int64_t>(LBody.size())) + "\r\nConnection: close\r\n\r\n" + LBody);
    }
}

// The order matters: the icon and the before-request event come first, then the authorization
// endpoint, then the token endpoint. False leaves the request to whatever else the server offers.
bool TqzvHTTPComponentServer_OAuth2::DoProcessHTTP(TqzvWSConnection* aConnection, TStrings& aHeaders) {
    if (TqzvHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders)) return true;
    if (DoBeforeRequest(aConnection, aHeaders)) return true;
    const String LMethod = RequestMethod(aHeaders);
    const TqzvHTTPOAuth2Server_Authorization& A = FOAuth2Options.Authorization;
    if (A.Enabled && (LMethod == "GET" || LMethod == "POST") && RequestPathMatches(aHeaders, A.URL, LMethod)) {
        bool LDone = false;
        if (LMethod == "POST") {
            TStringList LForm;
            ReadForm(RequestBody(aHeaders), LForm);
            // Both parts must hold: a form without request_type "sign-in" is not looked at
            // further. False from either handler means that it has written nothing, so the 404
            // below is the one reply.
            LDone = LForm.Values("request_type") == "sign-in" && HandleSignIn(aConnection, LForm);
        } else {
            LDone = ShowSignInPage(aConnection, aHeaders);
        }
        if (!LDone) SendStatus(aConnection, 404, "Not Found");
        return true;
    }
    const TqzvHTTPOAuth2Server_Token& T = FOAuth2Options.Token;
    if (T.Enabled && LMethod == "POST" && RequestPathMatches(aHeaders, T.URL, "POST")) {
        // HandleTokenRequest answers refused grants itself and returns true for them. False is
        // left for an unknown grant type, or for client credentials of an unknown client.
        if (!HandleTokenRequest(aConnection, aHeaders)) SendStatus(aConnection, 404, "Not Found");
        return true;
    }
    return false;
}

// Fills aRequest from the query and checks nothing in it. Unknown names are skipped, and a name
// that comes twice keeps its last value. False when there is no query or it has no items.
bool TqzvHTTPComponentServer_OAuth2::ParseAuthorizationRequest(TStrings& aHeaders, TqzvHTTPOAuth2Request& aRequest) {
    const String LQuery = GetRequestQuery(aHeaders);
    if (LQuery.empty()) return false;
    TStringList LItems;
    DecodeFormItems(LQuery, LItems);
    if (LItems.Count() == 0) return false;
    for (int32_t I = 0; I < LItems.Count(); ++I) {
        const String LName = LItems.Names(I);
        const String LValue = LItems.ValueFromIndex(I);
        if (SameText(LName, "response_type"))
            aRequest.Response_Type = LValue;
        else if (SameText(LName, "client_id"))
            aRequest.Client_Id = LValue;
        else if (SameText(LName, "redirect_uri"))
            aRequest.Redirect_URI = LValue;
        else if (SameText(LName, "scope"))
            aRequest.Scope = LValue;
        else if (SameText(LName, "state"))
            aRequest.State = LValue;
    }
    return true;
}

// Every refusal before AddItem returns false with nothing written and nothing stored, so the
// caller's 404 is complete. From AddItem on the answer is given here and the result is true, even
// when it is a 404.
bool TqzvHTTPComponentServer_OAuth2::ShowSignInPage(TqzvWSConnection* aConnection, TStrings& aHeaders) {
    auto LRequest = std::make_unique<TqzvHTTPOAuth2Request>();
    LRequest->SetGrantType(auth2Code);
    if (!ParseAuthorizationRequest(aHeaders, *LRequest)) return false;
    TqzvHTTPOAuthApp* LApp = GetAppByClientId(LRequest->Client_Id);
    if (!LApp) return false;
    // Codes go only to the URI the app registered: an app without one
    // takes no authorization request.
    if (LApp->RedirectURI().empty()) return false;
    // A request that names no URI gets the registered one. The token step compares with this
    // stored value, so the client must send the registered URI there even if it left it out here.
    if (LRequest->Redirect_URI.empty()) LRequest->Redirect_URI = LApp->RedirectURI();
    if (LRequest->Redirect_URI != LApp->RedirectURI()) return false;
    LRequest->SetApp(LApp);
    // Ownership goes to the list, and the plain pointer is kept for filling in the page.
    TqzvHTTPOAuth2Request* LAdded = LRequest.release();
    Requests().AddItem(LAdded);

    String LPage;
    LoadResourceAsString(QZV_HTML_OAUTH2_AUTHORIZATION, LPage);
    // The values are put into HTML, and the scope comes straight from the query, so each is
    // escaped; otherwise a "<" in it would be read as markup.
    LPage = ReplaceAllText(LPage, "{%app.name%}", EscapeHTMLText(LApp->AppName()));
    LPage = ReplaceAllText(LPage, "{%app.scope%}", EscapeHTMLText(LAdded->Scope));
    LPage = ReplaceAllText(LPage, "{%request.id%}", EscapeHTMLText(LAdded->ID()));
    // The handler may change the page or empty it. An empty page refuses the sign-in: the request
    // is deleted, so its ID cannot be posted later, and the browser gets a 404.
    if (OnOAuth2BeforeDispatchPage) OnOAuth2BeforeDispatchPage(this, LAdded, LPage);
    if (!LPage.empty()) {
        if (TqzvWSConnection_Base_Net* C = ReplyChannel(aConnection))
            C->WriteHTTPTextResponse(LPage, "text/html", 0, nullptr);
    } else {
        Requests().DeleteItem(LAdded->ID());
        SendStatus(aConnection, 404, "Not Found");
    }
    return true;
}

// Decides where the browser goes and moves the request on. The caller holds the list's lock, since
// the state test and the change must be one step. An empty result means that there is no such
// request.
String TqzvHTTPComponentServer_OAuth2::BuildSignInRedirect(TqzvHTTPOAuth2Request* aRequest,
                                                           std::unique_ptr<TqzvHTTPOAuth2Request>& aRemoved) {
    if (!aRequest) return String();
    // The request has been through here before. A second post of the same sign-in gets
    // "error=invalid_request" and takes the request off the list, so a code or token already made
    // from it can no longer be found. The URL is built first because it reads the request.
    if (aRequest->CurrentState() != oat2RequestAuthorization) {
        const String LURL = AppendQuery(aRequest->Redirect_URI, "error=invalid_request");
        // Out of the list, and freed once the sign-in step is done with it.
        aRemoved = Requests().Extract(aRequest);
        return LURL;
    }
    aRequest->SetCurrentState(oat2AuthorizationCode);
    return AppendQuery(aRequest->Redirect_URI, "code=" + EncodeURLPath(aRequest->AuthorizationCode()) +
                                                   "&state=" + EncodeURLPath(aRequest->State));
}

bool TqzvHTTPComponentServer_OAuth2::HandleSignIn(TqzvWSConnection* aConnection, const TStrings& aForm) {
    const String LUser = aForm.Values("username");
    const String LPassword = aForm.Values("password");
    TqzvHTTPOAuth2Request* LRequest = nullptr;
    // Declared outside the lock's block so that a request taken off the list lives until this
    // method returns; the event below still receives LRequest.
    std::unique_ptr<TqzvHTTPOAuth2Request> LRemoved;
    String LURL;
    {
        // One sign-in at a time moves a request on.
        TThreadListLock L(Requests());
        LRequest = Requests().GetRequest(aForm.Values("id"));
        LURL = BuildSignInRedirect(LRequest, LRemoved);
    }
    // Empty exactly when no request has the posted ID, so LRequest is not null from here on.
    if (LURL.empty()) return false;
    bool LAuthenticated = false;
    // Runs after the lock is released, so a slow user lookup does not hold up other sign-ins.
    // Without a handler nobody is authenticated, and the caller answers 404.
    if (OnOAuth2Authentication) OnOAuth2Authentication(aConnection, LRequest, LUser, LPassword, LAuthenticated);
    if (!LAuthenticated) return false;
    LRequest->Authentication().User = LUser;
    LRequest->Authentication().Password = LPassword;
    if (TqzvWSConnection_Base_Net* C = ReplyChannel(aConnection)) C->WriteHTTPRedirect(LURL, nullptr);
    return true;
}

// Checks a code request and, when all holds, issues the token. The caller either holds the list's
// lock or passes a request that no other thread can see yet. The first failed check names the
// error, and a failure leaves the request as it was.
bool TqzvHTTPComponentServer_OAuth2::BuildCodeTokenReply(TqzvJSON& aReply, TqzvHTTPOAuth2Request* aRequest,
                                                         const String& aCode, const String& aClientSecret,
                                                         const String& aClientId, const String& aRedirectURI) {
    if (!aRequest) {
        AddError(aReply, Format(RSOAuth2ServerCodeNotFound, {aCode}));
        return false;
    }
    String LError;
    TqzvHTTPOAuthApp* LApp = aRequest->App();
    // This makes a code good for one use: the first success sets oat2AccessToken, so the same code
    // sent again fails here although the lookup still finds its request.
    if (aRequest->CurrentState() != oat2AuthorizationCode)
        LError = RSOAuth2ServerInvalidRequest;
    else if (aRequest->Redirect_URI != aRedirectURI)
        LError = Format(RSOAuth2ServerRedirectURIDiffers, {aRequest->Redirect_URI, aRedirectURI});
    else if (aRequest->Client_Id != aClientId)
        LError = Format(RSOAuth2ServerClientIdDiffers, {aRequest->Client_Id, aClientId});
    else if (!LApp)
        LError = RSOAuth2ServerAppNotFound;
    else if (!TextsEqualConstantTime(LApp->ClientSecret(), aClientSecret))
        LError = RSOAuth2ServerInvalidClientSecret;
    else if (!LApp->AllowedGrantTypes().Contains(aRequest->GrantType()))
        LError = RSOAuth2ServerGrantNotAllowed;
    if (!LError.empty()) {
        AddError(aReply, LError);
        return false;
    }
    // NewToken needs an app, which the checks above have ensured, so it does not raise after the
    // state has moved. The refresh token is included only when the app is set up to give one.
    aRequest->SetCurrentState(oat2AccessToken);
    aRequest->NewToken();
    AddTokenReply(aReply, *aRequest, LApp->RefreshToken());
    return true;
}

// Same pattern as the code reply: the lookup and this call are under one lock. The request must
// already hold a token; the state does not change, so one refresh token serves repeatedly.
bool TqzvHTTPComponentServer_OAuth2::BuildRefreshTokenReply(TqzvJSON& aReply, TqzvHTTPOAuth2Request* aRequest,
                                                            const String& aRefreshToken, const String& aClientSecret,
                                                            const String& aClientId, const String& aScope) {
    if (!aRequest) {
        AddError(aReply, Format(RSOAuth2ServerRefreshTokenNotFound, {aRefreshToken}));
        return false;
    }
    String LError;
    TqzvHTTPOAuthApp* LApp = aRequest->App();
    if (aRequest->CurrentState() != oat2AccessToken)
        LError = RSOAuth2ServerInvalidRequest;
    // No scope asks for the one granted (RFC 6749 6).
    else if (!aScope.empty() && aRequest->Scope != aScope)
        LError = Format(RSOAuth2ServerScopeDiffers, {aRequest->Scope, aScope});
    else if (aRequest->Client_Id != aClientId)
        LError = Format(RSOAuth2ServerClientIdDiffers, {aRequest->Client_Id, aClientId});
    else if (!LApp || !TextsEqualConstantTime(LApp->ClientSecret(), aClientSecret))
        LError = RSOAuth2ServerInvalidClientSecret;
    if (!LError.empty()) {
        AddError(aReply, LError);
        return false;
    }
    // Must come before the reply is built, because it clears the old access token and
    // AddTokenReply then reads a new one. The false leaves the refresh token out of the reply, as
    // it has not changed.
    aRequest->RefreshToken();
    AddTokenReply(aReply, *aRequest, false);
    return true;
}

bool TqzvHTTPComponentServer_OAuth2::HandleTokenRequest(TqzvWSConnection* aConnection, TStrings& aHeaders) {
    TStringList LForm;
    ReadForm(RequestBody(aHeaders), LForm);
    const String LGrant = LForm.Values("grant_type");
    const String LClientId = LForm.Values("client_id");
    const String LClientSecret = LForm.Values("client_secret");
    const TOwned<TqzvJSON> LReply(new TqzvJSON(nullptr));
    TqzvHTTPOAuth2Request* LRequest = nullptr;
    bool LSuccess = false;
    if (SameText(LGrant, "authorization_code")) {
        const String LCode = LForm.Values("code");
        {
            // The lookup, the checks and the move to the token under one
            // lock: a code is redeemed once.
            TThreadListLock L(Requests());
            LRequest = Requests().GetRequestByAuthorizationCode(LCode);
            LSuccess = BuildCodeTokenReply(*LReply, LRequest, LCode, LClientSecret, LClientId,
                                           LForm.Values("redirect_uri"));
        }
        SendTokenReply(aConnection, *LReply, LSuccess);
        // The reply is already written, so the handler can only observe. LRequest is null when the
        // code was unknown.
        if (OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(this, aConnection, LRequest, *LReply);
        return true;
    }
    if (SameText(LGrant, "client_credentials")) {
        auto LNew = std::make_unique<TqzvHTTPOAuth2Request>();
        LNew->SetGrantType(auth2ClientCredentials);
        // There is no sign-in in this grant, so the request starts in the state that
        // BuildCodeTokenReply demands. Client ID and redirect URI are compared with themselves and
        // pass; the secret and the allowed grant types are what decide. The empty code is not
        // used, since the request is not null.
        LNew->SetCurrentState(oat2AuthorizationCode);
        LNew->Client_Id = LClientId;
        LNew->Redirect_URI = LForm.Values("redirect_uri");
        LNew->Scope = LForm.Values("scope");
        LNew->SetApp(GetAppByClientId(LClientId));
        if (!LNew->App()) return false;
        LSuccess = BuildCodeTokenReply(*LReply, LNew.get(), String(), LClientSecret, LClientId, LNew->Redirect_URI);
        // Only a request that got its token is kept.
        if (LSuccess) {
            LRequest = LNew.release();
            Requests().AddItem(LRequest);
        } else {
            LRequest = LNew.get();
        }
        SendTokenReply(aConnection, *LReply, LSuccess);
        if (OnOAuth2AfterAccessToken) OnOAuth2AfterAccessToken(this, aConnection, LRequest, *LReply);
        return true;
    }
    if (SameText(LGrant, "refresh_token")) {
        const String LRefreshToken = LForm.Values("refresh_token");
        {
            TThreadListLock L(Requests());
            LRequest = Requests().GetRequestByRefreshToken(LRefreshToken);
            LSuccess = BuildRefreshTokenReply(*LReply, LRequest, LRefreshToken, LClientSecret, LClientId,
                                              LForm.Values("scope"));
        }
        SendTokenReply(aConnection, *LReply, LSuccess);
        if (OnOAuth2AfterRefreshToken) OnOAuth2AfterRefreshToken(this, aConnection, LRequest, *LReply);
        return true;
    }
    return false;
}

bool TqzvHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TqzvWSConnection* aConnection, TStrings& aHeaders) {
    // Without an authorization header, or with an empty bearer token, the answer is false at once
    // and the before-request event is not fired.
    if (!HasAuthorizationHeader(aHeaders)) return false;
    const String LToken = GetBearerToken(aHeaders);
    return !LToken.empty() && IsOAuth2TokenValid(aConnection, LToken);
}

bool TqzvHTTPComponentServer_OAuth2::IsOAuth2TokenValid(TqzvWSConnection* aConnection, const String& aToken) {
    if (DoBeforeRequest(aConnection)) return true;
    bool LValid = false;
    Requests().Walk(
        // An expired token leaves with its request (and refresh token).
        [](TqzvHTTPOAuth2Request& R) { return R.CurrentState() == oat2AccessToken && R.Token().ExpiresIn() <= 0; },
        [&](TqzvHTTPOAuth2Request& R) {
            if (R.CurrentState() != oat2AccessToken || !TextsEqualConstantTime(R.Token().AccessToken(), aToken))
                return false;
            // Set before the event so that the handler can turn it back to false. The walk ends
            // either way. The handler runs under the list's lock, and &R belongs to the list.
            LValid = true;
            if (OnOAuth2AfterValidateAccessToken) OnOAuth2AfterValidateAccessToken(this, aConnection, &R, LValid);
            return true;
        });
    return LValid;
}

// True asks for the connection to be dropped, which is also the answer without a handler.
bool TqzvHTTPComponentServer_OAuth2::IsOAuth2Unauthorized(TqzvWSConnection* aConnection) {
    bool LDisconnect = true;
    if (OnOAuth2Unauthorized) OnOAuth2Unauthorized(this, aConnection, LDisconnect);
    return LDisconnect;
}

// Stores a token from elsewhere as a request that has already been through the code flow, so that
// validation, refresh and removal treat it like one issued here. False for an unknown app.
bool TqzvHTTPComponentServer_OAuth2::AddToken(const String& aAppName, const String& aToken, TDateTime aExpires,
                                              const String& aRefreshToken, const String& aScope) {
    TqzvHTTPOAuthApp* LApp = GetApp(aAppName);
    if (!LApp) return false;
    // An expired token is of use only if it can be renewed. One that comes with a refresh token is
    // kept, until a token check sweeps it out.
    if (aExpires <= Now() && aRefreshToken.empty()) return false;
    auto LRequest = std::make_unique<TqzvHTTPOAuth2Request>();
    LRequest->SetGrantType(auth2Code);
    LRequest->SetCurrentState(oat2AccessToken);
    LRequest->SetApp(LApp);
    LRequest->Client_Id = LApp->ClientId();
    LRequest->Redirect_URI = LApp->RedirectURI();
    LRequest->Token().SetAccessToken(aToken);
    LRequest->Token().SetRefreshToken(aRefreshToken);
    LRequest->Token().SetExpires(aExpires);
    LRequest->Scope = aScope;
    Requests().AddItem(LRequest.release());
    return true;
}

// The walk only notes the ID, and the entry is deleted afterwards, because deleting it during the
// visit would free the request that Walk is holding. The outer lock spans both steps, so the entry
// found is the entry deleted.
bool TqzvHTTPComponentServer_OAuth2::RemoveToken(const String& aToken) {
    String LFound;
    TThreadListLock L(Requests());
    Requests().Walk(nullptr, [&](TqzvHTTPOAuth2Request& R) {
        if (!TextsEqualConstantTime(R.Token().AccessToken(), aToken)) return false;
        LFound = R.ID();
        return true;
    });
    return !LFound.empty() && Requests().DeleteItem(LFound);
}


//--- The provider gateway ----------------------------------------------------------------------

namespace {

// HTTP/2 header lists carry the pseudo-header ":method".
bool IsHTTP2List(const TStrings& aHeaders) {
    for (int32_t I = 0; I < aHeaders.Count(); ++I)
        if (StartsStr(":method=", aHeaders.Strings(I))) return true;
    return false;
}

// The query of the callback: after the first "?" of ":path" (HTTP/2), or
// of the request line.
String CallbackParameters(const TStrings& aHeaders) {
    // ":path" with "/cb?code=a&state=b" gives "code=a&state=b". Only the first "?" divides, so one
    // inside a value is kept. A path without "?" gives an empty text, and the callback then fails
    // for want of a state.
    if (aHeaders.IndexOfName(":path") >= 0) {
        const String LPath = aHeaders.Values(":path");
        const size_t LAt = LPath.find('?');
        return LAt == String::npos ? String() : LPath.substr(LAt + 1);
    }
    return GetRequestLineQuery(aHeaders);
}

}  // namespace

void TqzvHTTPOAuth2ServerCookies_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOAuth2ServerCookies_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    CookieName = S->CookieName;
    Domain = S->Domain;
    HttpOnly = S->HttpOnly;
    MaxAge = S->MaxAge;
    SameSite = S->SameSite;
    Secure = S->Secure;
}

void TqzvHTTPOAuth2ServerProvider_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOAuth2ServerProvider_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Cookies.Assign(S->Cookies);
    HTTPClientOptions.Assign(S->HTTPClientOptions);
}

// This ID is what the browser's cookie holds and what the lookups below take. The provider's
// access token is kept beside it.
TqzvHTTPOAuth2ProviderToken::TqzvHTTPOAuth2ProviderToken() { SetID(NewToken64()); }

// Finds expired tokens too and removes none, unlike GetAccessTokenByID. The pointer belongs to the
// list, so RemoveToken holds the lock while it uses the result.
TqzvHTTPOAuth2ProviderToken* TqzvHTTPOAuth2ProviderTokens::GetTokenByID(const String& aID) {
    TThreadListLock L(*this);
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        auto* LToken = static_cast<TqzvHTTPOAuth2ProviderToken*>(ItemOf(*L, I));
        if (TextsEqualConstantTime(LToken->ID(), aID)) return LToken;
    }
    return nullptr;
}

// Returns the text and not the entry, so nothing of the list is used after the lock ends. Empty
// means unknown or expired.
String TqzvHTTPOAuth2ProviderTokens::GetAccessTokenByID(const String& aID) {
    const TDateTime LNow = Now();
    TThreadListLock L(*this);
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        auto* LToken = static_cast<TqzvHTTPOAuth2ProviderToken*>(ItemOf(*L, I));
        // A token expires at the moment of its expiry, not after it. The test comes before the
        // comparison, so an expired token is removed even when it is the one asked for. The walk
        // goes backwards so that the removal skips no entry.
        if (LToken->Expires() <= LNow) {
            RemoveEntry(*L, I);
            continue;
        }
        if (TextsEqualConstantTime(LToken->ID(), aID)) return LToken->AccessToken;
    }
    return String();
}

TStringList& TqzvHTTPOAuth2ProviderResponse::CustomHeaders() {
    // Made on first use; Send reads a missing list as "no custom headers".
    if (!FCustomHeaders) FCustomHeaders = std::make_unique<TStringList>();
    return *FCustomHeaders;
}

// One reply at most, in this order: a redirect, then an error status, then content. With none of
// the three set nothing is written, which leaves the answer to a handler that replied itself.
void TqzvHTTPOAuth2ProviderResponse::Send() {
    TqzvWSConnection_Base_Net* C = ReplyChannel(Connection);
    if (!C) return;
    TStringList LLines;
    if (FCustomHeaders) LLines.AddStrings(*FCustomHeaders);
    LLines.AddStrings(FReplyHeaders);
    TStrings* LHeaders = LLines.Count() > 0 ? &LLines : nullptr;
    if (!RedirectURL.empty()) {
        C->WriteHTTPRedirect(RedirectURL, LHeaders);
    } else if (ErrorCode > 0) {
        // An error carries only the reply headers and not the custom ones, so a token cookie among
        // the custom headers is not sent with it.
        C->WriteHTTPStatus(ErrorCode, Content, FReplyHeaders.Count() > 0 ? &FReplyHeaders : nullptr);
    } else if (!Content.empty()) {
        C->WriteHTTPTextResponse(Content, ContentType, 0, LHeaders);
    }
}

TqzvHTTPComponentServer_OAuth2_Provider::TqzvHTTPComponentServer_OAuth2_Provider(TComponent* AOwner)
    : TqzvHTTPComponentServer_OAuth2_Base(AOwner) {}

TqzvHTTPComponentServer_OAuth2_Provider::~TqzvHTTPComponentServer_OAuth2_Provider() = default;

TqzvHTTPOAuth2ProviderTokens& TqzvHTTPComponentServer_OAuth2_Provider::Tokens() {
    std::call_once(FTokensMade, [this] { FTokens = std::make_unique<TqzvHTTPOAuth2ProviderTokens>(); });
    return *FTokens;
}

// A login or callback that returns false has written nothing and is passed on as not handled.
bool TqzvHTTPComponentServer_OAuth2_Provider::DoProcessHTTP(TqzvWSConnection* aConnection, TStrings& aHeaders) {
    if (TqzvHTTPComponentServer_OAuth2_Base::DoProcessHTTP(aConnection, aHeaders)) return true;
    if (TqzvHTTPOAuthProvider* P = GetProviderByLoginRequest(aHeaders)) return StartProviderLogin(aConnection, *P);
    if (TqzvHTTPOAuthProvider* P = GetProviderByCallbackRequest(aHeaders))
        return HandleProviderCallback(aConnection, aHeaders, *P);
    return false;
}

bool TqzvHTTPComponentServer_OAuth2_Provider::StartProviderLogin(TqzvWSConnection* aConnection,
                                                                 TqzvHTTPOAuthProvider& aProvider) {
    TqzvWSConnection_Base_Net* C = ReplyChannel(aConnection);
    if (!C) return false;
    // One key serves as the client's ID, as the OAuth2 state and as the cookie's value. The
    // callback may arrive on another connection, so it has to find the client by the state it
    // brings, not by the connection.
    const String LKey = C->Guid();
    TqzvHTTPOAuthProviderClient* LItem = aProvider.GetClient(LKey, true);
    if (!LItem || !LItem->Client()) return false;
    TqzvHTTPComponentClient_OAuth2& LClient = *LItem->Client();
    // Before BuildAuthorizeURL, so that the URL carries the key instead of a state made on the
    // spot.
    LClient.OAuth2Options().SetState(LKey);
    TStringList LLines;
    LLines.Add(BuildStateCookie(LKey));
    C->WriteHTTPRedirect(LClient.BuildAuthorizeURL(), &LLines);
    return true;
}

// Ends the login that StartProviderLogin began. The state must match the cookie and must name a
// waiting client; otherwise the result is false and no code is exchanged.
bool TqzvHTTPComponentServer_OAuth2_Provider::HandleProviderCallback(TqzvWSConnection* aConnection,
                                                                     TStrings& aHeaders,
                                                                     TqzvHTTPOAuthProvider& aProvider) {
    TqzvIdHTTPRequestInfo LInfo;
    LInfo.DecodeParamString(CallbackParameters(aHeaders));
    const TqzvOAuth2RedirectParams LParams = ReadOAuth2RedirectParams(*LInfo.Params());
    const String& LState = LParams.State;
    // Only the browser that started this sign-in may end it.
    const String LStateCookie = GetCookieFromHeaders(aHeaders, KqzvOAuth2StateCookieName);
    // The test for an empty state is needed: without a state and without a cookie, both texts
    // would be empty and would compare equal.
    if (LState.empty() || !TextsEqualConstantTime(LStateCookie, LState)) return false;
    TqzvHTTPOAuthProviderClient* LItem = aProvider.GetClient(LState, false);
    if (!LItem) return false;
    // A copy, because the client's own ID goes when the client is deleted. It is declared before
    // LRemove, which refers to it, and so outlives it.
    const String LKey = LItem->ID();
    // The user's client goes whatever happens.
    struct TRemove {
        TqzvHTTPOAuthProvider& Provider;
        const String& Key;
        ~TRemove() { Provider.DeleteProviderClient(Key); }
    } LRemove{aProvider, LKey};
    TqzvHTTPComponentClient_OAuth2* LClient = LItem->Client();
    if (!LClient) return false;
    // LRemove acts after this call, also when it raises, so LClient is good for its whole length
    // and each state serves one callback.
    FinishProviderLogin(aConnection, aProvider, *LClient, LParams.Code);
    return true;
}

void TqzvHTTPComponentServer_OAuth2_Provider::FinishProviderLogin(TqzvWSConnection* aConnection,
                                                                  TqzvHTTPOAuthProvider& aProvider,
                                                                  TqzvHTTPComponentClient_OAuth2& aClient,
                                                                  const String& aCode) {
    // Copied at each login, so changed TLS or log settings hold for the next exchange.
    aClient.HTTPClientOptions().Assign(FOAuth2Options.HTTPClientOptions);
    String LMessage, LBody;
    TqzvHTTPOAuth2ProviderToken* LToken = nullptr;
    if (aClient.ExchangeAuthorizationCode(aCode, LMessage, LBody)) {
        const TqzvOAuth2TokenReply R = ReadOAuth2TokenReply(LBody);
        int64_t LSeconds;
        // Expires_In is text and is empty when the provider leaves it out. That and any non-number
        // raise here, before a token is stored.
        if (!TryStrToInt64(R.Expires_In, LSeconds)) throw Exception(RSOAuth2ProviderExpiresIn);
        // "3600" sets an expiry one hour ahead. "0" or a negative number gives a time that is not
        // ahead, AddToken returns null, and the browser gets the 401 below.
        LToken = AddToken(&aProvider, R.Access_Token, R.Scope, IncSecond(Now(), LSeconds), R.Refresh_Token);
    }
    TStringList LLines;
    if (LToken && FOAuth2Options.Cookies.Enabled) LLines.Add(BuildTokenCookie(LToken->ID()));
    if (LToken) {
        DoProviderTokenValid(aConnection, LToken, LMessage, LLines);
        return;
    }
    // A failed exchange, or a token that expired on arrival: nothing to
    // sign in with.
    TqzvHTTPOAuth2ProviderResponse LResponse(aConnection);
    // Among the reply headers, because these are the only ones sent with an error. An empty state
    // makes a cookie that clears the old one.
    LResponse.ReplyHeaders().Add(BuildStateCookie(String()));
    LResponse.ErrorCode = 401;
    LResponse.Content = "Unauthorized";
    LResponse.Send();
}

// Answers a finished login with aContent as a page unless the handler changes that, for instance
// by setting RedirectURL. The token cookie goes among the custom headers, and the clearing of the
// state cookie among the reply headers, so that the latter goes out with an error status too.
void TqzvHTTPComponentServer_OAuth2_Provider::DoProviderTokenValid(TqzvWSConnection* aConnection,
                                                                   TqzvHTTPOAuth2ProviderToken* aToken,
                                                                   const String& aContent,
                                                                   const TStrings& aHeaderLines) {
    TqzvHTTPOAuth2ProviderResponse LResponse(aConnection);
    LResponse.Content = aContent;
    LResponse.ContentType = "text/html";
    LResponse.CustomHeaders().AddStrings(aHeaderLines);
    LResponse.ReplyHeaders().Add(BuildStateCookie(String()));
    if (OnOAuth2ProviderTokenValid) OnOAuth2ProviderTokenValid(this, aConnection, aToken, LResponse);
    LResponse.Send();
}

// Without a handler nothing is written, and the refusal is left to the caller. With one, its
// response goes out here, so this should run once for a request.
void TqzvHTTPComponentServer_OAuth2_Provider::DoProviderTokenUnknown(TqzvWSConnection* aConnection) {
    if (!OnOAuth2ProviderTokenUnknown) return;
    TqzvHTTPOAuth2ProviderResponse LResponse(aConnection);
    TqzvWSConnection_Base_Net* C = ReplyChannel(aConnection);
    const String LEndpoint = C ? GetRequestPath(C->HeadersRequest()) : String();
    OnOAuth2ProviderTokenUnknown(this, aConnection, LEndpoint, LResponse);
    LResponse.Send();
}

// With the name "sid", the ID "ab", Secure, HttpOnly and a MaxAge of 60 this gives "set-cookie:
// sid=ab; Secure; HttpOnly; Max-Age=60". With MaxAge at 0 or below the attribute is left out, and
// the browser keeps the cookie for its session.
String TqzvHTTPComponentServer_OAuth2_Provider::BuildTokenCookie(const String& aTokenID) const {
    const TqzvHTTPOAuth2ServerCookies_Options& O = FOAuth2Options.Cookies;
    String L = "set-cookie: " + O.CookieName + "=" + aTokenID;
    if (O.Secure) L += "; Secure";
    if (O.HttpOnly) L += "; HttpOnly";
    if (O.MaxAge > 0) L += "; Max-Age=" + IntToStr(O.MaxAge);
    if (!O.Domain.empty()) L += "; Domain=" + O.Domain;
    if (!O.SameSite.empty()) L += "; SameSite=" + O.SameSite;
    return L;
}

String TqzvHTTPComponentServer_OAuth2_Provider::BuildStateCookie(const String& aState) const {
    // Lax, so that it comes back on the provider's redirect.
    String L = "set-cookie: " + String(KqzvOAuth2StateCookieName) + "=" + aState + "; HttpOnly";
    if (FOAuth2Options.Cookies.Secure) L += "; Secure";
    // An empty state gives Max-Age=0, which makes the browser drop the cookie. The path is fixed
    // because setting and clearing happen at different URLs: both must mean the same cookie, and
    // it must reach the callback.
    return L + "; SameSite=Lax; Max-Age=" + IntToStr(aState.empty() ? 0 : KqzvOAuth2StateCookieMaxAge) + "; Path=/";
}

String TqzvHTTPComponentServer_OAuth2_Provider::GetCookieFromHeaders(const TStrings& aHeaders,
                                                                     const String& aName) const {
    const bool LHTTP2 = IsHTTP2List(aHeaders);
    const String LMask = LHTTP2 ? "cookie=*" : "Cookie: *";
    // The length of the mask without its "*": 8 for "Cookie: " and 7 for "cookie=". "Cookie: a=1;
    // b=2" therefore leaves "a=1; b=2" to parse.
    const size_t LFixed = LMask.size() - 1;
    for (int32_t I = 0; I < aHeaders.Count(); ++I) {
        const String LLine = aHeaders.Strings(I);
        if (!MatchesMaskText(LLine, LMask)) continue;
        TIdCookies LCookies;
        LCookies.AddClientCookies(LLine.substr(LFixed));
        const int32_t LAt = LCookies.GetCookieIndex(aName);
        // The search goes on when a line lacks the name, since HTTP/2 may spread the cookies over
        // several lines.
        if (LAt >= 0) return LCookies.GetCookie(LAt)->Value();
    }
    return String();
}

String TqzvHTTPComponentServer_OAuth2_Provider::GetTokenIDFromRequest(TIdHTTPRequestInfo& aRequestInfo) {
    const TqzvHTTPOAuth2ServerCookies_Options& O = FOAuth2Options.Cookies;
    // With cookies turned off, one left in the browser from before is ignored.
    if (!O.Enabled || !aRequestInfo.Cookies()) return String();
    const int32_t LAt = aRequestInfo.Cookies()->GetCookieIndex(O.CookieName);
    return LAt >= 0 ? aRequestInfo.Cookies()->GetCookie(LAt)->Value() : String();
}

// The cookie is tried first, and one that fails does not refuse the request: the bearer value
// still gets its turn. Both carry the ID of a stored token.
bool TqzvHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TqzvWSConnection* aConnection,
                                                                 TStrings& aHeaders) {
    if (FOAuth2Options.Cookies.Enabled) {
        const String LID = GetCookieFromHeaders(aHeaders, FOAuth2Options.Cookies.CookieName);
        if (!LID.empty() && CheckToken(aConnection, LID)) return true;
    }
    if (HasAuthorizationHeader(aHeaders)) {
        const String LValue = GetBearerToken(aHeaders);
        if (!LValue.empty() && CheckToken(aConnection, LValue)) return true;
    }
    // Once for the request, and only when it is refused.
    DoProviderTokenUnknown(aConnection);
    return false;
}

// The test without the unknown-token event, so that a caller with two values to try can fire it
// once at the end. A cancel in the before-request event passes the check without a lookup.
bool TqzvHTTPComponentServer_OAuth2_Provider::CheckToken(TqzvWSConnection* aConnection, const String& aToken) {
    if (DoBeforeRequest(aConnection)) return true;
    return !GetAccessTokenByID(aToken).empty();
}

// For a single value, so the refusal is reported here directly.
bool TqzvHTTPComponentServer_OAuth2_Provider::IsOAuth2TokenValid(TqzvWSConnection* aConnection,
                                                                 const String& aToken) {
    const bool LValid = CheckToken(aConnection, aToken);
    if (!LValid) DoProviderTokenUnknown(aConnection);
    return LValid;
}

// Without a handler no endpoint is private.
bool TqzvHTTPComponentServer_OAuth2_Provider::IsPrivateEndpoint(const String& aEndpoint) {
    bool LPrivate = false;
    if (OnOAuth2IsPrivateEndpoint) OnOAuth2IsPrivateEndpoint(this, aEndpoint, LPrivate);
    return LPrivate;
}

bool TqzvHTTPComponentServer_OAuth2_Provider::IsPrivateRequest(TStrings& aHeaders) {
    // With no provider set up nobody could sign in, so nothing is held private then.
    return IsPrivateEndpoint(GetRequestPath(aHeaders)) && Providers().Count() > 0;
}

// Null for a token that has already expired, which FinishProviderLogin turns into a 401. Otherwise
// the list owns the token, and the returned pointer is only lent.
TqzvHTTPOAuth2ProviderToken* TqzvHTTPComponentServer_OAuth2_Provider::AddToken(TqzvHTTPOAuthProvider* aProvider,
                                                                             const String& aToken,
                                                                             const String& aScope,
                                                                             TDateTime aExpires,
                                                                             const String& aRefreshToken) {
    if (aExpires <= Now()) return nullptr;
    auto LToken = std::make_unique<TqzvHTTPOAuth2ProviderToken>();
    LToken->Provider = aProvider;
    LToken->AccessToken = aToken;
    LToken->Scope = aScope;
    LToken->SetExpires(aExpires);
    LToken->RefreshToken = aRefreshToken;
    TqzvHTTPOAuth2ProviderToken* LAdded = LToken.release();
    Tokens().AddItem(LAdded);
    return LAdded;
}

bool TqzvHTTPComponentServer_OAuth2_Provider::RemoveToken(const String& aID) {
    // Held from the lookup to the deletion, so that no other thread can free the token while its
    // ID is read.
    TThreadListLock L(Tokens());
    TqzvHTTPOAuth2ProviderToken* LToken = Tokens().GetTokenByID(aID);
    return LToken && Tokens().DeleteItem(LToken->ID());
}

String TqzvHTTPComponentServer_OAuth2_Provider::GetAccessTokenByID(const String& aID) {
    return Tokens().GetAccessTokenByID(aID);
}

String TqzvHTTPComponentServer_OAuth2_Provider::TokenIDOf(TIdHTTPRequestInfo* aRequestInfo) {
    return aRequestInfo ? GetTokenIDFromRequest(*aRequestInfo) : String();
}

// Runs one API call in the name of a stored token. aToken is its ID, which is exchanged here for
// the access token. Each call has its own client, freed also when aVerb raises.
String TqzvHTTPComponentServer_OAuth2_Provider::CallAPI(
    const String& aToken, TStrings* aHeaders, const std::function<String(TqzvHTTPAPI_client&, TStrings*)>& aVerb) {
    TStringList LHeaders;
    // The caller's headers are copied, so the access token does not stay behind in the caller's
    // list and a list used again does not collect several Authorization lines.
    if (aHeaders) LHeaders.AddStrings(*aHeaders);
    LHeaders.Add("Authorization: Bearer " + GetAccessTokenByID(aToken));
    const TOwned<TqzvHTTPAPI_client> LClient(new TqzvHTTPAPI_client(nullptr));
    return aVerb(*LClient, &LHeaders);
}

// This and the next four differ only in the verb passed to CallAPI. The lambdas hold references to
// the arguments, which is sound because CallAPI runs them before it returns.
String TqzvHTTPComponentServer_OAuth2_Provider::Get(const String& aToken, const String& aURL, TStrings* aHeaders) {
    return CallAPI(aToken, aHeaders, [&](TqzvHTTPAPI_client& C, TStrings* H) { return C.Get(aURL, H); });
}

String TqzvHTTPComponentServer_OAuth2_Provider::Post(const String& aToken, const String& aURL, const String& aBody,
                                                     TStrings* aHeaders) {
    return CallAPI(aToken, aHeaders, [&](TqzvHTTPAPI_client& C, TStrings* H) { return C.Post(aURL, aBody, H); });
}

String TqzvHTTPComponentServer_OAuth2_Provider::Delete(const String& aToken, const String& aURL, TStrings* aHeaders,
                                                       const String& aBody) {
    return CallAPI(aToken, aHeaders, [&](TqzvHTTPAPI_client& C, TStrings* H) { return C.Delete(aURL, H, aBody); });
}

String TqzvHTTPComponentServer_OAuth2_Provider::Patch(const String& aToken, const String& aURL, const String& aBody,
                                                      TStrings* aHeaders) {
    return CallAPI(aToken, aHeaders, [&](TqzvHTTPAPI_client& C, TStrings* H) { return C.Patch(aURL, aBody, H); });
}

String TqzvHTTPComponentServer_OAuth2_Provider::Put(const String& aToken, const String& aURL, const String& aBody,
                                                    TStrings* aHeaders) {
    return CallAPI(aToken, aHeaders, [&](TqzvHTTPAPI_client& C, TStrings* H) { return C.Put(aURL, aBody, H); });
}

// These overloads take the token's ID from the request's cookie and go on to the ones above. A
// null request, or one without the cookie, gives an empty ID.
String TqzvHTTPComponentServer_OAuth2_Provider::Get(TIdHTTPRequestInfo* aRequestInfo, const String& aURL,
                                                    TStrings* aHeaders) {
    return Get(TokenIDOf(aRequestInfo), aURL, aHeaders);
}

String TqzvHTTPComponentServer_OAuth2_Provider::Post(TIdHTTPRequestInfo* aRequestInfo, const String& aURL,
                                                     const String& aBody, TStrings* aHeaders) {
    return Post(TokenIDOf(aRequestInfo), aURL, aBody, aHeaders);
}

String TqzvHTTPComponentServer_OAuth2_Provider::Delete(TIdHTTPRequestInfo* aRequestInfo, const String& aURL,
                                                       TStrings* aHeaders, const String& aBody) {
    return Delete(TokenIDOf(aRequestInfo), aURL, aHeaders, aBody);
}

String TqzvHTTPComponentServer_OAuth2_Provider::Patch(TIdHTTPRequestInfo* aRequestInfo, const String& aURL,
                                                      const String& aBody, TStrings* aHeaders) {
    return Patch(TokenIDOf(aRequestInfo), aURL, aBody, aHeaders);
}

String TqzvHTTPComponentServer_OAuth2_Provider::Put(TIdHTTPRequestInfo* aRequestInfo, const String& aURL,
                                                    const String& aBody, TStrings* aHeaders) {
    return Put(TokenIDOf(aRequestInfo), aURL, aBody, aHeaders);
}

}  // namespace qzv
