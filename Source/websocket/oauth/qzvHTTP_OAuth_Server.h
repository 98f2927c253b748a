// The common base of the server-side OAuth components and its two
// registries: the applications (clients) that may ask this server for
// tokens, and the outside OAuth2 providers at which this server signs its
// users in, each with one OAuth2 client per user while a sign-in runs.
//
// Every list is a keyed queue that owns its items (removing or clearing
// frees them), with its own lock. Items returned by a lookup are used after
// the lock is let go; removing an item while another thread uses it is the
// caller's affair.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "foundation/base/qzvHTTP_Classes.h"
#include "platform/rtl/Classes.h"
#include "websocket/connection/qzvQueue.h"
#include "websocket/oauth/qzvHTTP_OAuth_Types.h"

namespace qzv {

class TqzvHTTPComponentClient_OAuth2;

using TqzvOAuth2AllowedGrantTypes = TSet<TqzvOAuth2GrantTypes>;

//--- Applications ------------------------------------------------------------------

// An application that may ask this server for tokens; its ID is its name.
class TqzvHTTPOAuthApp : public TqzvQueueItemBase {
public:
    String AppName() const { return ID(); }
    void SetAppName(const String& AValue) { SetID(AValue); }
    const String& ClientId() const { return FClientId; }
    void SetClientId(const String& AValue) { FClientId = AValue; }
    const String& ClientSecret() const { return FClientSecret; }
    void SetClientSecret(const String& AValue) { FClientSecret = AValue; }
    // The only redirect URI the app may use; an app without one takes no
    // authorization request.
    const String& RedirectURI() const { return FRedirectURI; }
    void SetRedirectURI(const String& AValue) { FRedirectURI = AValue; }
    // Lifetime of issued access tokens, seconds.
    int32_t ExpiresIn() const { return FExpiresIn; }
    void SetExpiresIn(int32_t AValue) { FExpiresIn = AValue; }
    // Whether token replies carry a refresh token.
    bool RefreshToken() const { return FRefreshToken; }
    void SetRefreshToken(bool AValue) { FRefreshToken = AValue; }
    const TqzvOAuth2AllowedGrantTypes& AllowedGrantTypes() const { return FAllowedGrantTypes; }
    void SetAllowedGrantTypes(const TqzvOAuth2AllowedGrantTypes& AValue) { FAllowedGrantTypes = AValue; }

private:
    String FClientId;
    String FClientSecret;
    String FRedirectURI;
    int32_t FExpiresIn = 0;
    bool FRefreshToken = false;
    TqzvOAuth2AllowedGrantTypes FAllowedGrantTypes{auth2Code, auth2ClientCredentials};
};

class TqzvHTTPOAuthApps : public TqzvQueue {
public:
    TqzvHTTPOAuthApps() { SetOwnObjects(true); }

    // Adds a new app with these values; an app of that name already there
    // stays beside it.
    TqzvHTTPOAuthApp* AddApp(const String& aAppName, const String& aRedirectURI, const String& aClientId,
                             const String& aClientSecret, int32_t aExpiresIn, bool aRefreshToken,
                             const TqzvOAuth2AllowedGrantTypes& aAllowedGrantTypes);
    bool RemoveApp(const String& aAppName) { return DeleteItem(aAppName); }
    // The last added app with exactly that client id, or null.
    TqzvHTTPOAuthApp* GetAppByClientId(const String& aClientId);
};

//--- Providers -----------------------------------------------------------------------

// The OAuth2 client of one user's sign-in at a provider; ID = the user's
// key. The client is owned and freed with the item.
class TqzvHTTPOAuthProviderClient : public TqzvQueueItemBase {
public:
    TqzvHTTPOAuthProviderClient();
    ~TqzvHTTPOAuthProviderClient() override;

    TqzvHTTPComponentClient_OAuth2* Client() const { return FClient.get(); }
    // Takes AValue over, freeing the client held before.
    void SetClient(TqzvHTTPComponentClient_OAuth2* AValue);

private:
    TOwned<TqzvHTTPComponentClient_OAuth2> FClient;
};

class TqzvHTTPOAuthProviderClients : public TqzvQueue {
public:
    TqzvHTTPOAuthProviderClients() { SetOwnObjects(true); }

    TqzvHTTPOAuthProviderClient* GetClient(const String& aKey) {
        return static_cast<TqzvHTTPOAuthProviderClient*>(GetItem(aKey));
    }
};

// An outside OAuth2 provider; its ID is its name.
class TqzvHTTPOAuthProvider : public TqzvQueueItemBase {
public:
    String ProviderName() const { return ID(); }
    void SetProviderName(const String& AValue) { SetID(AValue); }
    const String& AuthorizeURL() const { return FAuthorizeURL; }
    void SetAuthorizeURL(const String& AValue) { FAuthorizeURL = AValue; }
    const String& TokenURL() const { return FTokenURL; }
    void SetTokenURL(const String& AValue) { FTokenURL = AValue; }
    // One scope a line when several.
    const String& Scope() const { return FScope; }
    void SetScope(const String& AValue) { FScope = AValue; }
    const String& ClientId() const { return FClientId; }
    void SetClientId(const String& AValue) { FClientId = AValue; }
    const String& ClientSecret() const { return FClientSecret; }
    void SetClientSecret(const String& AValue) { FClientSecret = AValue; }
    // The path on this server that starts a sign-in at this provider.
    const String& URL() const { return FURL; }
    void SetURL(const String& AValue) { FURL = AValue; }
    // The full URL at which the provider sends the user back.
    const String& CallbackURL() const { return FCallbackURL; }
    void SetCallbackURL(const String& AValue) { FCallbackURL = AValue; }
    // The path of CallbackURL, then "?" and its query when it has one.
    String CallbackQuery() const;

    // The user's item; when there is none and aCreate, a new OAuth2 client
    // set up for this provider (credentials, endpoints, scope, redirect)
    // is added under aKey first. Null without one.
    TqzvHTTPOAuthProviderClient* GetClient(const String& aKey, bool aCreate);
    // Removes the user's item and its client; whether it was there.
    bool DeleteProviderClient(const String& aKey);
    TqzvHTTPOAuthProviderClients& Clients();

private:
    String FAuthorizeURL;
    String FTokenURL;
    String FScope;
    String FClientId;
    String FClientSecret;
    String FURL;
    String FCallbackURL;
    std::once_flag FClientsMade;
    std::unique_ptr<TqzvHTTPOAuthProviderClients> FClients;
};

class TqzvHTTPOAuthProviders : public TqzvQueue {
public:
    TqzvHTTPOAuthProviders() { SetOwnObjects(true); }

    // Adds a new provider; one of that name already there stays beside it.
    TqzvHTTPOAuthProvider* AddProvider(const String& aProviderName, const String& aClientId,
                                       const String& aClientSecret, const String& aAuthorizeURL,
                                       const String& aTokenURL, const String& aScope, const String& aURL,
                                       const String& aCallbackURL);
    TqzvHTTPOAuthProvider* GetProvider(const String& aProviderName) {
        return static_cast<TqzvHTTPOAuthProvider*>(GetItem(aProviderName));
    }
    bool RemoveProvider(const String& aProviderName) { return DeleteItem(aProviderName); }
    // The first provider, in the order added, for which aMatches holds;
    // the list stays locked meanwhile.
    TqzvHTTPOAuthProvider* FindProvider(const std::function<bool(const TqzvHTTPOAuthProvider&)>& aMatches);
};

//--- The component base ------------------------------------------------------------------

class TqzvHTTPComponentServer_OAuth : public TqzvHTTPComponentServerAuthToken_Base {
public:
    explicit TqzvHTTPComponentServer_OAuth(TComponent* AOwner = nullptr);
    ~TqzvHTTPComponentServer_OAuth() override;

    // False, changing nothing, when an app of that name exists; otherwise
    // a new app with a client id and secret of its own (32 upper-case
    // hexadecimal digits each), tokens of 3600 seconds with refresh tokens,
    // and both grants.
    bool RegisterApp(const String& aAppName, const String& aRedirectURI, String& aClientId, String& aClientSecret);
    bool UnRegisterApp(const String& aAppName) { return Apps().RemoveApp(aAppName); }
    TqzvHTTPOAuthApp* GetApp(const String& aAppName) {
        return static_cast<TqzvHTTPOAuthApp*>(Apps().GetItem(aAppName));
    }
    // The last added app with exactly that client id, or null.
    TqzvHTTPOAuthApp* GetAppByClientId(const String& aClientId) { return Apps().GetAppByClientId(aClientId); }

    // False when a provider of that name exists.
    bool RegisterProvider(const String& aProviderName, const String& aClientId, const String& aClientSecret,
                          const String& aAuthorizeURL, const String& aTokenURL, const String& aScope,
                          const String& aURL, const String& aCallbackURL);
    bool UnRegisterProvider(const String& aProviderName) { return Providers().RemoveProvider(aProviderName); }
    // Frees every provider with its clients.
    void ClearProviders() { Providers().Clear(); }
    // The first provider whose login path (GET) the request asks for.
    TqzvHTTPOAuthProvider* GetProviderByLoginRequest(const TStrings& aHeaders);
    // The first provider whose callback path (with its query) the request
    // asks for.
    TqzvHTTPOAuthProvider* GetProviderByCallbackRequest(const TStrings& aHeaders);

    TqzvHTTPOAuthApps& Apps();
    TqzvHTTPOAuthProviders& Providers();

private:
    std::once_flag FAppsMade;
    std::once_flag FProvidersMade;
    std::unique_ptr<TqzvHTTPOAuthApps> FApps;
    std::unique_ptr<TqzvHTTPOAuthProviders> FProviders;
};

}  // namespace qzv
