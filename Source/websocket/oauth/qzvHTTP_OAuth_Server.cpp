/*
 * Keeps the applications that may ask for tokens and the outside providers at which users sign in,
 * in two lists made on first use. Registration looks for the name and adds the item under one hold
 * of the list's lock. For a sign-in, the request's headers select a provider by its login or
 * callback path, and the provider's GetClient then finds or makes the OAuth2 client kept under the
 * user's key. Lookups return plain pointers to items that the lists still own.
 */
#include "websocket/oauth/qzvHTTP_OAuth_Server.h"

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/base/qzvWebSocket_Helpers.h"
#include "websocket/oauth/qzvHTTP_OAuth2_Client.h"

namespace qzv {

//--- Applications ------------------------------------------------------------------

TqzvHTTPOAuthApp* TqzvHTTPOAuthApps::AddApp(const String& aAppName, const String& aRedirectURI,
                                            const String& aClientId, const String& aClientSecret,
                                            int32_t aExpiresIn, bool aRefreshToken,
                                            const TqzvOAuth2AllowedGrantTypes& aAllowedGrantTypes) {
    // The app is filled completely before AddItem, so a thread that searches the list never meets
    // one with half its values. AddProvider and GetClient keep the same order.
    auto* LApp = new TqzvHTTPOAuthApp();
    LApp->SetAppName(aAppName);
    LApp->SetRedirectURI(aRedirectURI);
    LApp->SetClientId(aClientId);
    LApp->SetClientSecret(aClientSecret);
    LApp->SetExpiresIn(aExpiresIn);
    LApp->SetRefreshToken(aRefreshToken);
    LApp->SetAllowedGrantTypes(aAllowedGrantTypes);
    AddItem(LApp);
    return LApp;
}

TqzvHTTPOAuthApp* TqzvHTTPOAuthApps::GetAppByClientId(const String& aClientId) {
    TThreadListLock L(*this);
    // Goes from the end, so a later app hides an earlier one with the same client id: with ids A,
    // B, A the item at index 2 is returned. An empty list starts at -1 and gives null.
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        auto* LApp = static_cast<TqzvHTTPOAuthApp*>(ItemOf(*L, I));
        if (LApp->ClientId() == aClientId) return LApp;
    }
    return nullptr;
}

//--- Providers -----------------------------------------------------------------------

TqzvHTTPOAuthProviderClient::TqzvHTTPOAuthProviderClient() = default;

// Defined here and not in the header, because freeing FClient needs the complete OAuth2 client
// class, which the header only declares. The same holds for SetClient.
TqzvHTTPOAuthProviderClient::~TqzvHTTPOAuthProviderClient() = default;

void TqzvHTTPOAuthProviderClient::SetClient(TqzvHTTPComponentClient_OAuth2* AValue) { FClient.reset(AValue); }

String TqzvHTTPOAuthProvider::CallbackQuery() const {
    // Protocol, host and port are split off and dropped, which leaves the part that a request is
    // compared with. A path P with the query a=1 gives P?a=1; without a query no question mark is
    // added.
    String LProtocol, LHost, LPort, LPath, LQuery;
    SplitURL(FCallbackURL, LProtocol, LHost, LPort, LPath, LQuery);
    return LQuery.empty() ? LPath : LPath + "?" + LQuery;
}

TqzvHTTPOAuthProviderClients& TqzvHTTPOAuthProvider::Clients() {
    // Threads that call this first at the same time wait for one another and get the same list. If
    // making it raises, the flag stays unset and the next call tries again.
    std::call_once(FClientsMade, [this] { FClients = std::make_unique<TqzvHTTPOAuthProviderClients>(); });
    return *FClients;
}

TqzvHTTPOAuthProviderClient* TqzvHTTPOAuthProvider::GetClient(const String& aKey, bool aCreate) {
    TqzvHTTPOAuthProviderClients& LClients = Clients();
    // Looked up and added under one lock: two requests of one user never
    // make two clients.
    TThreadListLock L(LClients);
    TqzvHTTPOAuthProviderClient* LItem = LClients.GetClient(aKey);
    // A client already there is returned as it is: settings of the provider changed after it was
    // made do not reach it.
    if (LItem || !aCreate) return LItem;
    // Held by LClient until the item takes it over, so that it is freed if setting an option
    // raises.
    TOwned<TqzvHTTPComponentClient_OAuth2> LClient(new TqzvHTTPComponentClient_OAuth2(nullptr));
    LClient->OAuth2Options().ClientId = FClientId;
    LClient->OAuth2Options().ClientSecret = FClientSecret;
    LClient->AuthorizationServerOptions().AuthURL = FAuthorizeURL;
    LClient->AuthorizationServerOptions().TokenURL = FTokenURL;
    // Splits the text into lines, one scope each. The client later joins them with blanks, so the
    // two lines read and write are asked for as "read write".
    LClient->AuthorizationServerOptions().Scope.SetText(FScope);
    // With RedirectURL set, the client's GetURL names this provider's callback instead of an
    // address built from its local IP and Port.
    LClient->LocalServerOptions().RedirectURL = FCallbackURL;
    auto* LNew = new TqzvHTTPOAuthProviderClient();
    LNew->SetID(aKey);
    LNew->SetClient(LClient.release());
    LClients.AddItem(LNew);
    return LNew;
}

// Clients() makes the list if need be, so a call before the first sign-in simply finds nothing to
// remove.
bool TqzvHTTPOAuthProvider::DeleteProviderClient(const String& aKey) { return Clients().DeleteItem(aKey); }

TqzvHTTPOAuthProvider* TqzvHTTPOAuthProviders::AddProvider(const String& aProviderName, const String& aClientId,
                                                           const String& aClientSecret, const String& aAuthorizeURL,
                                                           const String& aTokenURL, const String& aScope,
                                                           const String& aURL, const String& aCallbackURL) {
    auto* LProvider = new TqzvHTTPOAuthProvider();
    LProvider->SetProviderName(aProviderName);
    LProvider->SetClientId(aClientId);
    LProvider->SetClientSecret(aClientSecret);
    LProvider->SetAuthorizeURL(aAuthorizeURL);
    LProvider->SetTokenURL(aTokenURL);
    LProvider->SetScope(aScope);
    LProvider->SetURL(aURL);
    LProvider->SetCallbackURL(aCallbackURL);
    AddItem(LProvider);
    return LProvider;
}

TqzvHTTPOAuthProvider* TqzvHTTPOAuthProviders::FindProvider(
    const std::function<bool(const TqzvHTTPOAuthProvider&)>& aMatches) {
    // aMatches runs with the list locked, so it must not wait for another thread that needs this
    // list. The search goes forward, unlike GetAppByClientId: of two providers that match, the
    // older is returned.
    TThreadListLock L(*this);
    for (int32_t I = 0; I < L->Count(); ++I) {
        auto* LProvider = static_cast<TqzvHTTPOAuthProvider*>(ItemOf(*L, I));
        if (aMatches(*LProvider)) return LProvider;
    }
    return nullptr;
}

//--- The component base ------------------------------------------------------------------

TqzvHTTPComponentServer_OAuth::TqzvHTTPComponentServer_OAuth(TComponent* AOwner)
    : TqzvHTTPComponentServerAuthToken_Base(AOwner) {}

TqzvHTTPComponentServer_OAuth::~TqzvHTTPComponentServer_OAuth() = default;

TqzvHTTPOAuthApps& TqzvHTTPComponentServer_OAuth::Apps() {
    // The list is never replaced once made, so the reference stays good for as long as the
    // component lives.
    std::call_once(FAppsMade, [this] { FApps = std::make_unique<TqzvHTTPOAuthApps>(); });
    return *FApps;
}

TqzvHTTPOAuthProviders& TqzvHTTPComponentServer_OAuth::Providers() {
    std::call_once(FProvidersMade, [this] { FProviders = std::make_unique<TqzvHTTPOAuthProviders>(); });
    return *FProviders;
}

bool TqzvHTTPComponentServer_OAuth::RegisterApp(const String& aAppName, const String& aRedirectURI,
                                                String& aClientId, String& aClientSecret) {
    TqzvHTTPOAuthApps& LApps = Apps();
    // The test and the addition under one lock: two registrations of one
    // name never both succeed.
    TThreadListLock L(LApps);
    // AddApp makes no such test, so that names stay unique rests on this line. On false the
    // caller's two strings keep what they held.
    if (LApps.GetItem(aAppName)) return false;
    aClientId = NewGuidHex();
    aClientSecret = NewGuidHex();
    LApps.AddApp(aAppName, aRedirectURI, aClientId, aClientSecret, 3600, true, {auth2Code, auth2ClientCredentials});
    return true;
}

bool TqzvHTTPComponentServer_OAuth::RegisterProvider(const String& aProviderName, const String& aClientId,
                                                     const String& aClientSecret, const String& aAuthorizeURL,
                                                     const String& aTokenURL, const String& aScope,
                                                     const String& aURL, const String& aCallbackURL) {
    TqzvHTTPOAuthProviders& LProviders = Providers();
    TThreadListLock L(LProviders);
    // Only the name is compared. Providers with different names may share a login path, and a
    // request for it then goes to the one added first.
    if (LProviders.GetProvider(aProviderName)) return false;
    LProviders.AddProvider(aProviderName, aClientId, aClientSecret, aAuthorizeURL, aTokenURL, aScope, aURL,
                           aCallbackURL);
    return true;
}

TqzvHTTPOAuthProvider* TqzvHTTPComponentServer_OAuth::GetProviderByLoginRequest(const TStrings& aHeaders) {
    return Providers().FindProvider(
        [&](const TqzvHTTPOAuthProvider& P) { return RequestPathMatches(aHeaders, P.URL(), "GET"); });
}

TqzvHTTPOAuthProvider* TqzvHTTPComponentServer_OAuth::GetProviderByCallbackRequest(const TStrings& aHeaders) {
    // CallbackQuery is worked out anew for each provider tried, so a changed CallbackURL counts
    // from the next request on.
    return Providers().FindProvider(
        [&](const TqzvHTTPOAuthProvider& P) { return RequestPathMatches(aHeaders, P.CallbackQuery(), "GET"); });
}

}  // namespace qzv
