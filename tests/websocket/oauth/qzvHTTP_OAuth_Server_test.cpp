// The OAuth registries: apps by name and client id, providers by their
// login and callback paths, and the per-user OAuth2 clients of a provider.
#include "websocket/oauth/qzvHTTP_OAuth_Server.h"

#include <gtest/gtest.h>

#include "websocket/oauth/qzvHTTP_OAuth2_Client.h"

namespace qzv {
namespace {

// The form of a GUID without braces and dashes: exactly 32 hex digits, upper case only.
bool IsGuidHex(const String& AText) {
    return AText.size() == 32 && AText.find_first_not_of("0123456789ABCDEF") == String::npos;
}

TEST(OAuthApps, RegisterMakesCredentialsOnceAndKeepsTheFirstApp) {
    TqzvHTTPComponentServer_OAuth S;
    String LId, LSecret;
    ASSERT_TRUE(S.RegisterApp("web", "https://app.test/cb", LId, LSecret));
    EXPECT_TRUE(IsGuidHex(LId));
    EXPECT_TRUE(IsGuidHex(LSecret));
    EXPECT_NE(LId, LSecret);
    TqzvHTTPOAuthApp* A = S.GetApp("web");
    ASSERT_NE(nullptr, A);
    EXPECT_EQ("https://app.test/cb", A->RedirectURI());
    // RegisterApp is given none of these: the hour's lifetime, the refresh token and the grant
    // types are its defaults.
    EXPECT_EQ(3600, A->ExpiresIn());
    EXPECT_TRUE(A->RefreshToken());
    EXPECT_TRUE(A->AllowedGrantTypes().Contains(auth2Code));
    EXPECT_TRUE(A->AllowedGrantTypes().Contains(auth2ClientCredentials));

    // Filled beforehand, so that a refused registration which still wrote a new id would be
    // noticed.
    String LId2 = "untouched", LSecret2 = "untouched";
    EXPECT_FALSE(S.RegisterApp("web", "https://other.test/", LId2, LSecret2));
    EXPECT_EQ("untouched", LId2);
    EXPECT_EQ(1, S.Apps().Count());
    EXPECT_EQ(LId, S.GetApp("web")->ClientId());
    EXPECT_EQ(LSecret, S.GetApp("web")->ClientSecret());
    // The same object as before, not merely an equal one: the refused call didn't replace the
    // first app.
    EXPECT_EQ(A, S.GetAppByClientId(LId));

    EXPECT_TRUE(S.UnRegisterApp("web"));
    EXPECT_FALSE(S.UnRegisterApp("web"));
    EXPECT_EQ(nullptr, S.GetAppByClientId(LId));
}

TEST(OAuthApps, ClientIdLookupIsExactAndFindsTheLastAdded) {
    TqzvHTTPComponentServer_OAuth S;
    // AddApp takes the credentials from the caller and accepts a client id that another app
    // already has; RegisterApp makes its own.
    TqzvHTTPOAuthApp* First = S.Apps().AddApp("one", "", "shared", "s1", 10, false, {auth2Code});
    TqzvHTTPOAuthApp* Last = S.Apps().AddApp("two", "", "shared", "s2", 10, false, {auth2Code});
    ASSERT_NE(First, Last);
    EXPECT_EQ(Last, S.GetAppByClientId("shared"));
    EXPECT_EQ(nullptr, S.GetAppByClientId("SHARED"));
    EXPECT_EQ(nullptr, S.GetAppByClientId(""));
    // Once the later app is gone, the earlier one with the same id has to be found again, so
    // adding the second must not have displaced it.
    EXPECT_TRUE(S.Apps().RemoveApp("two"));
    EXPECT_EQ(First, S.GetAppByClientId("shared"));
}

TEST(OAuthProviders, ClientsAreMadeOncePerUserAndSetUpForTheProvider) {
    TqzvHTTPComponentServer_OAuth S;
    // The scope is passed as one text with a line per entry; the two lines here become the two
    // Scope entries checked below.
    ASSERT_TRUE(S.RegisterProvider("p", "cid", "csecret", "https://idp.test/authorize", "https://idp.test/token",
                                   "openid\r\nemail", "/login/p", "https://me.test/cb/p"));
    EXPECT_FALSE(S.RegisterProvider("p", "x", "x", "x", "x", "x", "x", "x"));
    TqzvHTTPOAuthProvider* P = S.Providers().GetProvider("p");
    ASSERT_NE(nullptr, P);

    // With false, an unknown user gives null and no client is made; with true, the first call
    // makes one and later calls return that same object.
    EXPECT_EQ(nullptr, P->GetClient("never seen", false));
    TqzvHTTPOAuthProviderClient* C = P->GetClient("user-1", true);
    ASSERT_NE(nullptr, C);
    EXPECT_EQ(C, P->GetClient("user-1", true));
    EXPECT_EQ(C, P->GetClient("user-1", false));
    EXPECT_EQ(1, P->Clients().Count());
    TqzvHTTPComponentClient_OAuth2* O = C->Client();
    ASSERT_NE(nullptr, O);
    EXPECT_EQ("cid", O->OAuth2Options().ClientId);
    EXPECT_EQ("csecret", O->OAuth2Options().ClientSecret);
    EXPECT_EQ("https://idp.test/authorize", O->AuthorizationServerOptions().AuthURL);
    EXPECT_EQ("https://idp.test/token", O->AuthorizationServerOptions().TokenURL);
    // Stops the test here if the count is wrong, since Strings(1) needs a second entry.
    ASSERT_EQ(2, O->AuthorizationServerOptions().Scope.Count());
    EXPECT_EQ("email", O->AuthorizationServerOptions().Scope.Strings(1));
    EXPECT_EQ("https://me.test/cb/p", O->LocalServerOptions().RedirectURL);

    // C and O belong to the entry removed here and aren't used from this point on.
    EXPECT_TRUE(P->DeleteProviderClient("user-1"));
    EXPECT_FALSE(P->DeleteProviderClient("user-1"));
    EXPECT_EQ(nullptr, P->GetClient("user-1", false));
    EXPECT_TRUE(S.UnRegisterProvider("p"));
    EXPECT_FALSE(S.UnRegisterProvider("p"));
}

TEST(OAuthProviders, LoginAndCallbackRequestsFindTheirProvider) {
    TqzvHTTPComponentServer_OAuth S;
    S.RegisterProvider("a", "", "", "", "", "", "/login/a", "https://me.test/cb/a?tenant=7");
    S.RegisterProvider("b", "", "", "", "", "", "/login/b", "https://me.test:8443/cb/b");
    EXPECT_EQ("/cb/a?tenant=7", S.Providers().GetProvider("a")->CallbackQuery());
    EXPECT_EQ("/cb/b", S.Providers().GetProvider("b")->CallbackQuery());

    // A login needs a GET and ignores an added query. A callback has to begin with the provider's
    // whole CallbackQuery: "/cb/a?tenant=7&code=c" finds "a", but "/cb/a?code=c" finds none, as
    // the tenant is missing.
    struct TRow {
        const char* Line;
        const char* Login;     // provider name, "" for none
        const char* Callback;  // provider name, "" for none
    } const Rows[] = {
        {"GET /login/a HTTP/1.1", "a", ""},
        {"GET /login/b?x=1 HTTP/1.1", "b", ""},
        {"POST /login/a HTTP/1.1", "", ""},
        {"GET /cb/a?tenant=7&code=c&state=s HTTP/1.1", "", "a"},
        {"GET /cb/a?code=c&state=s HTTP/1.1", "", ""},
        {"GET /cb/b?code=c&state=s HTTP/1.1", "", "b"},
        {"GET /elsewhere HTTP/1.1", "", ""},
    };
    for (const TRow& R : Rows) {
        // Laid out like a received HTTP/1.1 header: the request line first, then the fields.
        TStringList H;
        H.Add(R.Line);
        H.Add("Host: me.test");
        TqzvHTTPOAuthProvider* L = S.GetProviderByLoginRequest(H);
        TqzvHTTPOAuthProvider* C = S.GetProviderByCallbackRequest(H);
        // A null provider is turned into an empty name, so the "" in a row stands for no match.
        EXPECT_EQ(String(R.Login), L ? L->ProviderName() : String()) << R.Line;
        EXPECT_EQ(String(R.Callback), C ? C->ProviderName() : String()) << R.Line;
    }
    // HTTP/2 lists name the path in ":path".
    TStringList H2;
    H2.Add(":method=GET");
    H2.Add(":path=/cb/a?tenant=7&code=c");
    TqzvHTTPOAuthProvider* C = S.GetProviderByCallbackRequest(H2);
    EXPECT_EQ("a", C ? C->ProviderName() : String());

    // Gives "a" a client first, so that clearing also has to cope with a provider that is in use.
    S.Providers().GetProvider("a")->GetClient("u", true);
    S.ClearProviders();
    EXPECT_EQ(0, S.Providers().Count());
    EXPECT_EQ(nullptr, S.GetProviderByLoginRequest(H2));
}

}  // namespace
}  // namespace qzv
