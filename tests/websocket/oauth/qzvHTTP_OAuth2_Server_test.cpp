// The OAuth2 authorization server: the sign-in page, the sign-in, the
// token grants and their errors, bearer validation, tokens added from
// outside, and the request list's housekeeping. Requests are handed over
// as the server's dispatcher hands them (request line, header lines, an
// empty line and the body); over the wire a stand-in server does that over
// TLS, for python's OAuth2 client and for curl.
#include "websocket/oauth/qzvHTTP_OAuth2_Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "foundation/json/qzvJSON.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "support/ChildProcess.h"
#include "support/TestPKI.h"
#include "support/WSServerComponent.h"
#include "websocket/server/qzvHTTP_Helpers.h"

namespace qzv {
namespace {

using json = nlohmann::json;

// Has a query of its own, so the redirect that carries the code must join it with "&" and not "?",
// and the value must be form-encoded whenever it travels inside a query or a body.
constexpr const char* KRedirect = "https://app.test/cb?x=1";

// Upper-case digits fail, which sets codes and tokens apart from the client ids, written in upper
// case.
bool IsLowerHex(const String& AText, size_t ALength) {
    return AText.size() == ALength && AText.find_first_not_of("0123456789abcdef") == String::npos;
}

// A server with one app registered, and what its events saw.
struct TServer {
    // The handlers capture this object, so a TServer has to stay where it was built; its mutex
    // already rules out copying. A failed registration is reported with EXPECT because ASSERT
    // returns from the function, which a constructor does not allow.
    TServer() {
        EXPECT_TRUE(S.RegisterApp("web", KRedirect, ClientId, Secret));
        // The password holds a space and an ampersand, so the sign-in passes just when the server
        // decodes the form value properly: "pass+word%26" has to arrive as "pass word&".
        S.OnOAuth2Authentication = [](TqzvWSConnection*, TqzvHTTPOAuth2Request*, const String& U, const String& P,
                                      bool& A) { A = U == "alice" && P == "pass word&"; };
        // The request id is made by the server and reaches a test through this event; the sign-in
        // post has to send it back.
        S.OnOAuth2BeforeDispatchPage = [this](TObject*, TqzvHTTPOAuth2Request* R, String& H) {
            std::lock_guard<std::mutex> L(Lock);
            LastPage = H;
            LastRequestId = R->ID();
        };
        // One handler serves both grants. Error replies arrive here as well as tokens, which is
        // why the tests read refusals from Replies too.
        auto LKeep = [this](TObject*, TqzvWSConnection*, TqzvHTTPOAuth2Request*, TqzvJSON& J) {
            std::lock_guard<std::mutex> L(Lock);
            Replies.push_back(json::parse(J.Text()));
        };
        S.OnOAuth2AfterAccessToken = LKeep;
        S.OnOAuth2AfterRefreshToken = LKeep;
    }

    using TLines = std::vector<String>;
    static TLines Get(const String& ATarget) { return {"GET " + ATarget + " HTTP/1.1", "Host: 127.0.0.1"}; }
    // The body is one list entry after an empty one, and no Content-Length is given: the end of
    // the list ends the body.
    static TLines Post(const String& APath, const String& ABody) {
        return {"POST " + APath + " HTTP/1.1", "Host: 127.0.0.1", "Content-Type: application/x-www-form-urlencoded",
                "", ABody};
    }
    static void Fill(TStrings& AList, const TLines& ALines) {
        for (const String& L : ALines) AList.Add(L);
    }
    // There is no connection, so a test judges the outcome by the events and the request list.
    // True says that the server took the request, not that it granted it: an unknown client also
    // gives true.
    bool Process(const TLines& ALines) {
        TStringList H;
        Fill(H, ALines);
        return S.DoProcessHTTP(nullptr, H);
    }

    // The scope decodes to "read write" and the state to "st&x"; left unencoded, that ampersand
    // would start a new parameter.
    String AuthQuery(const String& ARedirect = KRedirect) {
        return "/qzv/oauth2/auth?response_type=code&client_id=" + ClientId +
               "&redirect_uri=" + EncodeFormValue(ARedirect) + "&scope=read+write&state=st%26x";
    }
    // The page, then the sign-in; the code of the redirect ("" when none).
    String SignIn(const String& APassword = "pass word&") {
        // The page has to come first, since it creates the request and sets LastRequestId.
        EXPECT_TRUE(Process(Get(AuthQuery())));
        const String LId = LastRequestId;
        EXPECT_TRUE(Process(Post("/qzv/oauth2/auth", "request_type=sign-in&username=alice&password=" +
                                                         EncodeFormValue(APassword) + "&id=" + LId)));
        // The request stays in the list under the same id after the sign-in, so its code can be
        // read there without following the redirect. The state alone does not prove a good
        // sign-in: a refused one can reach it too, with an empty user.
        TqzvHTTPOAuth2Request* R = S.Requests().GetRequest(LId);
        return R && R->CurrentState() == oat2AuthorizationCode ? R->AuthorizationCode() : String();
    }
    // Returns the newest reply, which is this call's own just when no other thread is redeeming.
    // The test with two threads therefore drops the result and looks at Replies.
    json Redeem(const String& ACode, const String& ASecret, const String& ARedirect = KRedirect) {
        EXPECT_TRUE(Process(Post("/qzv/oauth2/token", "grant_type=authorization_code&code=" + ACode +
                                                          "&redirect_uri=" + EncodeFormValue(ARedirect) +
                                                          "&client_id=" + ClientId +
                                                          "&client_secret=" + EncodeFormValue(ASecret))));
        return LastReply();
    }
    // Gives a copy made under the lock. It is a null value before the first reply, and an older
    // reply when the last request raised no token event, as with an unknown grant.
    json LastReply() {
        std::lock_guard<std::mutex> L(Lock);
        return Replies.empty() ? json() : Replies.back();
    }
    bool Valid(const String& AToken) { return S.IsOAuth2TokenValid(nullptr, AToken); }

    TqzvHTTPComponentServer_OAuth2 S;
    String ClientId, Secret;
    // Taken by the event handlers when they store what they saw, as they may run on several
    // threads: two redemptions at once, or the threads of the wire server.
    std::mutex Lock;
    String LastPage, LastRequestId;
    std::vector<json> Replies;
};

//--- Grants and errors in process -------------------------------------------------------------

TEST(OAuth2Server, CodeGrantIssuesHexTokensAndRefreshReplacesTheAccessToken) {
    TServer T;
    const String LCode = T.SignIn();
    // 32 digits are 16 bytes for the code; the request id and both tokens have 64 digits, 32
    // bytes.
    ASSERT_TRUE(IsLowerHex(LCode, 32)) << LCode;
    EXPECT_TRUE(IsLowerHex(T.LastRequestId, 64));
    // The secret is sent form-encoded; the redirect URI too.
    const json R = T.Redeem(LCode, T.Secret);
    ASSERT_EQ("Bearer", R.value("token_type", "")) << R.dump();
    const String LAccess = R["access_token"];
    const String LRefresh = R["refresh_token"];
    EXPECT_TRUE(IsLowerHex(LAccess, 64));
    EXPECT_TRUE(IsLowerHex(LRefresh, 64));
    EXPECT_NE(LAccess, LRefresh);
    // The app keeps its default lifetime of 3600 seconds; the lower bound leaves two seconds for
    // the time between issuing the token and writing the reply.
    EXPECT_GE(R["expires_in"].get<int>(), 3598);
    EXPECT_LE(R["expires_in"].get<int>(), 3600);
    EXPECT_EQ("read write", R.value("scope", ""));
    EXPECT_TRUE(T.Valid(LAccess));
    // A refresh token must not pass as a bearer token, though it belongs to the same request.
    EXPECT_FALSE(T.Valid(LRefresh));

    // No scope asks for the one granted; another scope is refused.
    const String LBase = "grant_type=refresh_token&refresh_token=" + LRefresh + "&client_id=" + T.ClientId +
                         "&client_secret=" + T.Secret;
    // The refused scope must change nothing: the access token is still valid afterwards, and the
    // same refresh token works in the next post.
    T.Process(TServer::Post("/qzv/oauth2/token", LBase + "&scope=admin"));
    EXPECT_EQ("Scope read write is different from previous value admin", T.LastReply().value("error_description", ""));
    EXPECT_TRUE(T.Valid(LAccess));
    T.Process(TServer::Post("/qzv/oauth2/token", LBase));
    const json F = T.LastReply();
    ASSERT_TRUE(F.contains("access_token")) << F.dump();
    // The reply leaves out the refresh token because the client goes on using the one it has.
    EXPECT_FALSE(F.contains("refresh_token"));
    EXPECT_NE(LAccess, F["access_token"].get<std::string>());
    // The old access token ends at the refresh, well before its own hour is over.
    EXPECT_FALSE(T.Valid(LAccess));
    EXPECT_TRUE(T.Valid(F["access_token"].get<std::string>()));
    // The refresh token stays the same.
    T.Process(TServer::Post("/qzv/oauth2/token", LBase + "&scope=read+write"));
    EXPECT_TRUE(T.LastReply().contains("access_token"));
}


// AWanted with "{ID}" standing for a client id of 32 upper-case hex digits.
bool MatchesDescription(const std::string& AText, const std::string& AWanted) {
    // Worked through for "Client_Id {ID} is different from previous value someone": the head has
    // 10 characters and the tail 41, so the text must have 10 + 32 + 41 = 83. The placeholder
    // itself is 4 characters long, hence the tail starts at LAt + 4.
    const size_t LAt = AWanted.find("{ID}");
    // Without the placeholder the whole text must be equal.
    if (LAt == std::string::npos) return AText == AWanted;
    const std::string LHead = AWanted.substr(0, LAt), LTail = AWanted.substr(LAt + 4);
    // This check comes first because it keeps the two comparisons and the loop below inside the
    // text.
    if (AText.size() != LHead.size() + 32 + LTail.size()) return false;
    if (AText.compare(0, LHead.size(), LHead) != 0 || AText.compare(LHead.size() + 32, LTail.size(), LTail) != 0)
        return false;
    // The cast is needed because isdigit is undefined for a negative char.
    for (size_t I = LHead.size(); I < LHead.size() + 32; ++I)
        if (!std::isdigit(static_cast<unsigned char>(AText[I])) && (AText[I] < 'A' || AText[I] > 'F')) return false;
    return true;
}

TEST(OAuth2Server, TokenErrorRowsNameTheFaultButNoSecret) {
    // The bodies are functions because client id, secret and code differ from server to server and
    // are known once the row's own TServer has signed in.
    struct TRow {
        const char* Name;
        std::function<String(TServer&, const String& ACode)> Body;
        // Handed to MatchesDescription, which takes each character literally except for "{ID}";
        // the "?" and "." of the redirect URI stand for themselves.
        const char* Description;  // a regular expression
    } const Rows[] = {
        {"the code is unknown",
         [](TServer& T, const String&) {
             // The real code is left out of this body, so the signed-in request is not touched and
             // can be redeemed at the end of the row.
             return "grant_type=authorization_code&code=nope&redirect_uri=" + EncodeFormValue(KRedirect) +
                    "&client_id=" + T.ClientId + "&client_secret=" + T.Secret;
         },
         "Authorization Code not found nope"},
        {"another redirect URI",
         [](TServer& T, const String& C) {
             // The expected text names the stored value first and calls the one just sent the
             // "previous value"; the rows for the redirect URI and the client id both follow that
             // order.
             return "grant_type=authorization_code&code=" + C + "&redirect_uri=https%3A%2F%2Fevil.test%2F&client_id=" +
                    T.ClientId + "&client_secret=" + T.Secret;
         },
         "Redirect_URI https://app.test/cb?x=1 is different from previous value https://evil.test/"},
        {"another client id",
         [](TServer& T, const String& C) {
             return "grant_type=authorization_code&code=" + C + "&redirect_uri=" + EncodeFormValue(KRedirect) +
                    "&client_id=someone&client_secret=" + T.Secret;
         },
         "Client_Id {ID} is different from previous value someone"},
        {"a wrong secret",
         [](TServer& T, const String& C) {
             // The grant type is in upper case on purpose: reaching the credentials error shows
             // that its case does not matter.
             return "grant_type=AUTHORIZATION_CODE&code=" + C + "&redirect_uri=" + EncodeFormValue(KRedirect) +
                    "&client_id=" + T.ClientId + "&client_secret=wrong-secret";
         },
         "Invalid client credentials"},
        {"a refresh token that is unknown",
         [](TServer& T, const String&) {
             return "grant_type=refresh_token&refresh_token=r1&client_id=" + T.ClientId + "&client_secret=" + T.Secret;
         },
         "Refresh Token not found r1"},
    };
    for (const TRow& R : Rows) {
        // A new server for each row, since the redemption that closes a row uses up the code.
        TServer T;
        const String LCode = T.SignIn();
        ASSERT_FALSE(LCode.empty());
        ASSERT_TRUE(T.Process(TServer::Post("/qzv/oauth2/token", R.Body(T, LCode))));
        const json E = T.LastReply();
        EXPECT_EQ("invalid_request", E.value("error", "")) << R.Name;
        const std::string D = E.value("error_description", "");
        EXPECT_TRUE(MatchesDescription(D, R.Description)) << R.Name << ": " << D;
        // Searches the whole reply and not just the description, for the registered secret and for
        // the wrong one that was sent.
        EXPECT_EQ(std::string::npos, E.dump().find(T.Secret)) << R.Name;
        EXPECT_EQ(std::string::npos, E.dump().find("wrong-secret")) << R.Name;
        // The code still serves the right request afterwards.
        EXPECT_TRUE(T.Redeem(LCode, T.Secret).contains("access_token")) << R.Name;
    }
}

TEST(OAuth2Server, ACodeServesOneTokenRequest) {
    TServer T;
    const String LCode = T.SignIn();
    EXPECT_TRUE(T.Redeem(LCode, T.Secret).contains("access_token"));
    // The request is still found by its code but has moved past the state that allows a
    // redemption, so the answer is "Invalid request" and not "Authorization Code not found".
    const json Again = T.Redeem(LCode, T.Secret);
    EXPECT_EQ("Invalid request", Again.value("error_description", ""));

    // Two redemptions at once: exactly one gets the token.
    for (int LRound = 0; LRound < 40; ++LRound) {
        // A new server for each round, because one code can be won just once. Forty rounds give
        // the two threads many chances to overlap.
        TServer C;
        const String LShared = C.SignIn();
        // A starting gate: each thread counts itself in and spins until both are there, so that
        // neither has finished before the other begins.
        std::atomic<int> LReady{0};
        std::vector<std::thread> LThreads;
        for (int I = 0; I < 2; ++I)
            LThreads.emplace_back([&] {
                ++LReady;
                while (LReady.load() < 2) std::this_thread::yield();
                C.Redeem(LShared, C.Secret);
            });
        // Both threads must have ended before Replies is read below without the lock.
        for (std::thread& L : LThreads) L.join();
        ASSERT_EQ(2u, C.Replies.size());
        // Each redemption leaves one reply, a token or an error. A sum of 2 would mean that the
        // code was spent twice, and 0 that the two calls blocked each other.
        const int LTokens = static_cast<int>(C.Replies[0].contains("access_token")) +
                            static_cast<int>(C.Replies[1].contains("access_token"));
        ASSERT_EQ(1, LTokens) << "round " << LRound;
    }
}

TEST(OAuth2Server, ClientCredentialsAreKeptOnlyWhenTheyEarnAToken) {
    TServer T;
    // This grant has no page and no sign-in, so the request is created by the token post itself
    // and the list starts out empty.
    const String LBody = "grant_type=client_credentials&client_id=" + T.ClientId + "&scope=jobs";
    EXPECT_TRUE(T.Process(TServer::Post("/qzv/oauth2/token", LBody + "&client_secret=bad")));
    EXPECT_EQ("invalid_request", T.LastReply().value("error", ""));
    // The failed attempt must leave no entry, or repeated wrong secrets would make the list grow.
    EXPECT_EQ(0, T.S.Requests().Count());
    EXPECT_TRUE(T.Process(TServer::Post("/qzv/oauth2/token", LBody + "&client_secret=" + T.Secret)));
    const json R = T.LastReply();
    ASSERT_TRUE(R.contains("access_token")) << R.dump();
    EXPECT_EQ("jobs", R.value("scope", ""));
    EXPECT_EQ(1, T.S.Requests().Count());
    EXPECT_TRUE(T.Valid(R["access_token"].get<std::string>()));

    // A grant the app does not allow.
    T.S.GetApp("web")->SetAllowedGrantTypes({auth2Code});
    T.Process(TServer::Post("/qzv/oauth2/token", LBody + "&client_secret=" + T.Secret));
    EXPECT_EQ("Currenty GrantType is not Allowed by the Application Configuration",
              T.LastReply().value("error_description", ""));
    // Still the entry of the token issued above; the refused grant added none.
    EXPECT_EQ(1, T.S.Requests().Count());
    // An unknown client and an unknown grant are not token requests.
    EXPECT_TRUE(T.Process(TServer::Post("/qzv/oauth2/token", "grant_type=client_credentials&client_id=x")));
    EXPECT_TRUE(T.Process(TServer::Post("/qzv/oauth2/token", "grant_type=password&username=a")));
    // The three replies are the bad secret, the token and the grant not allowed. The last two
    // posts were taken by the server but raised no token event.
    EXPECT_EQ(3u, T.Replies.size());
}

//--- The authorization endpoint -----------------------------------------------------------------

TEST(OAuth2Server, AuthorizationRequestRows) {
    // Setup changes the registered app before the request and may be empty. Stored tells whether
    // the request has to end up in the list.
    struct TRow {
        const char* Name;
        std::function<void(TServer&)> Setup;
        std::function<String(TServer&)> Target;
        bool Stored;
    } const Rows[] = {
        {"the registered URI, encoded", nullptr, [](TServer& T) { return T.AuthQuery(); }, true},
        {"no redirect URI takes the registered one", nullptr,
         [](TServer& T) { return "/qzv/oauth2/auth?response_type=code&client_id=" + T.ClientId; }, true},
        {"another redirect URI", nullptr, [](TServer& T) { return T.AuthQuery("https://evil.test/"); }, false},
        {"the registered URI with another case", nullptr,
         [](TServer& T) { return T.AuthQuery("https://APP.test/cb?x=1"); }, false},
        {"an app without a redirect URI", [](TServer& T) { T.S.GetApp("web")->SetRedirectURI(""); },
         [](TServer& T) { return T.AuthQuery("https://anywhere.test/"); }, false},
        {"an unknown client", nullptr,
         [](TServer&) { return String("/qzv/oauth2/auth?response_type=code&client_id=unknown"); }, false},
        {"no query", nullptr, [](TServer&) { return String("/qzv/oauth2/auth"); }, false},
    };
    for (const TRow& R : Rows) {
        TServer T;
        // Calling an empty std::function throws, so rows without a setup are skipped here.
        if (R.Setup) R.Setup(T);
        // True for refused rows as well, because the path belongs to the server. The request count
        // below is what tells the two kinds apart.
        EXPECT_TRUE(T.Process(TServer::Get(R.Target(T)))) << R.Name;
        EXPECT_EQ(R.Stored ? 1 : 0, T.S.Requests().Count()) << R.Name;
    }
    TServer T;
    // False leaves a path that is not the server's to the caller. Switching off the authorization
    // endpoint has the same effect on its path.
    EXPECT_FALSE(T.Process(TServer::Get("/elsewhere")));
    T.S.OAuth2Options().Authorization.Enabled = false;
    EXPECT_FALSE(T.Process(TServer::Get(T.AuthQuery())));
}

TEST(OAuth2Server, ThePageEscapesItsValuesAndAnEmptiedPageLeavesNothing) {
    TServer T;
    // Covers the four characters that matter in HTML text and attributes: "<", ">", "&" and the
    // double quote.
    T.S.GetApp("web")->SetAppName("<b>Tom & \"Jerry\"</b>");
    // AuthQuery already has a scope, so the query now carries two; the added one has to show up on
    // the page, escaped.
    T.Process(TServer::Get(T.AuthQuery() + "&scope=%3Cscript%3E"));
    EXPECT_NE(String::npos, T.LastPage.find("&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;"));
    EXPECT_EQ(String::npos, T.LastPage.find("<b>Tom"));
    EXPECT_NE(String::npos, T.LastPage.find("&lt;script&gt;"));
    // The page must hold the request id as a field value, for the browser to send it back with the
    // sign-in.
    EXPECT_NE(String::npos, T.LastPage.find("value=\"" + T.LastRequestId + "\""));
    // A leftover "{%" would be a template mark that was not replaced.
    EXPECT_EQ(String::npos, T.LastPage.find("{%"));

    TServer E;
    // Takes the place of the handler set by TServer, so LastPage and LastRequestId stay empty for
    // this server. With no page to show, nobody could finish the request, and it has to be
    // dropped.
    E.S.OnOAuth2BeforeDispatchPage = [](TObject*, TqzvHTTPOAuth2Request*, String& H) { H.clear(); };
    EXPECT_TRUE(E.Process(TServer::Get(E.AuthQuery())));
    EXPECT_EQ(0, E.S.Requests().Count());
}

TEST(OAuth2Server, SignInRows) {
    TServer T;
    // A failed sign-in has moved the request on already: the next try ends
    // in the error redirect, which removes it.
    T.SignIn("wrong");
    const String LId = T.LastRequestId;
    ASSERT_EQ(1, T.S.Requests().Count());
    EXPECT_TRUE(T.S.Requests().GetRequest(LId)->Authentication().User.empty());
    // The password is right this time, yet the request is past the point where a sign-in is
    // accepted. Another try has to begin with a new page.
    EXPECT_TRUE(T.Process(TServer::Post("/qzv/oauth2/auth", "request_type=sign-in&username=alice&password=pass+word%26&id=" + LId)));
    EXPECT_EQ(0, T.S.Requests().Count());
    // An unknown id, another request_type.
    EXPECT_TRUE(T.Process(TServer::Post("/qzv/oauth2/auth", "request_type=sign-in&username=alice&id=nope")));
    // The first request is gone, so a new page supplies the id for the rest of the test.
    T.Process(TServer::Get(T.AuthQuery()));
    // Unlike grant_type, request_type is compared with its case: the post is taken, but the
    // request goes on waiting for its sign-in.
    EXPECT_TRUE(T.Process(TServer::Post("/qzv/oauth2/auth", "request_type=SIGN-IN&username=alice&password=pass+word%26&id=" + T.LastRequestId)));
    ASSERT_NE(nullptr, T.S.Requests().GetRequest(T.LastRequestId));
    EXPECT_EQ(oat2RequestAuthorization, T.S.Requests().GetRequest(T.LastRequestId)->CurrentState());
    // Without a handler nobody signs in.
    T.S.OnOAuth2Authentication = nullptr;
    // Uses the request that the upper-case post left waiting. It moves on even without a handler,
    // so the empty user is the mark of a sign-in that was not granted.
    T.Process(TServer::Post("/qzv/oauth2/auth", "request_type=sign-in&username=alice&password=pass+word%26&id=" + T.LastRequestId));
    EXPECT_EQ(oat2AuthorizationCode, T.S.Requests().GetRequest(T.LastRequestId)->CurrentState());
    EXPECT_TRUE(T.S.Requests().GetRequest(T.LastRequestId)->Authentication().User.empty());
}

TEST(OAuth2Server, PendingRequestsExpire) {
    TServer T;
    T.Process(TServer::Get(T.AuthQuery()));
    T.Process(TServer::Get(T.AuthQuery()));
    EXPECT_EQ(2, T.S.Requests().Count());
    EXPECT_EQ(KqzvOAuth2PendingRequestLifetimeMs, T.S.Requests().PendingRequestLifetimeMs());
    // 600000 milliseconds are ten minutes. The number is written out so that a change of the
    // constant is noticed here.
    EXPECT_EQ(600000, KqzvOAuth2PendingRequestLifetimeMs);
    // With a lifetime of zero, both waiting requests count as expired at the next check.
    T.S.Requests().SetPendingRequestLifetimeMs(0);
    // The token is unknown anyway; the call is made because validating also clears out expired
    // requests.
    EXPECT_FALSE(T.Valid("x"));
    EXPECT_EQ(0, T.S.Requests().Count());
    // A request that got its code is no longer pending.
    T.S.Requests().SetPendingRequestLifetimeMs(KqzvOAuth2PendingRequestLifetimeMs);
    const String LCode = T.SignIn();
    // Zero again, now that the code is issued: a redemption must not be stopped by the limit for
    // pending requests.
    T.S.Requests().SetPendingRequestLifetimeMs(0);
    EXPECT_TRUE(T.Redeem(LCode, T.Secret).contains("access_token"));
}

//--- Validation, outside tokens and events ------------------------------------------------------

TEST(OAuth2Server, AddedTokenRows) {
    struct TRow {
        const char* App;
        // Added to Now(), which counts in days: 1 is this time tomorrow and -1 this time
        // yesterday.
        double ExpiresInDays;
        const char* Refresh;
        // An expired token is still accepted when it comes with a refresh token, as a new access
        // token can be had with it. Without one it is refused, and so is any token for an app that
        // is not registered.
        bool Added;
        bool Valid;
    } const Rows[] = {
        {"web", 1, "", true, true},
        {"web", -1, "", false, false},
        {"web", -1, "r", true, false},
        {"nobody", 1, "r", false, false},
    };
    for (const TRow& R : Rows) {
        TServer T;
        EXPECT_EQ(R.Added, T.S.AddToken(R.App, "outside", Now() + R.ExpiresInDays, R.Refresh, "s")) << R.App;
        EXPECT_EQ(R.Added ? 1 : 0, T.S.Requests().Count());
        // Has to stand between the two counts. In the row with -1 and "r" the count is 1 before
        // this check and 0 after it.
        EXPECT_EQ(R.Valid, T.Valid("outside"));
        // An expired token leaves with its request once a check passes it.
        EXPECT_EQ(R.Valid ? 1 : 0, T.S.Requests().Count());
    }
    // Two tokens on one server show that removing one leaves the other valid, and that a second
    // removal finds nothing.
    TServer T;
    T.S.AddToken("web", "one", Now() + 1, "", "");
    T.S.AddToken("web", "two", Now() + 1, "", "");
    EXPECT_TRUE(T.S.RemoveToken("one"));
    EXPECT_FALSE(T.S.RemoveToken("one"));
    EXPECT_FALSE(T.Valid("one"));
    EXPECT_TRUE(T.Valid("two"));
    // Both tokens were added with an empty refresh token; an empty bearer value must still match
    // neither.
    EXPECT_FALSE(T.Valid(""));
}

TEST(OAuth2Server, AnExpiredTokenIsRefusedAndGoesWithItsRefreshToken) {
    TServer T;
    T.S.GetApp("web")->SetExpiresIn(1);
    const json R = T.Redeem(T.SignIn(), T.Secret);
    ASSERT_TRUE(R.contains("access_token"));
    // A day has 86400 seconds, so this puts the expiry one second into the past without making the
    // test wait.
    T.S.Requests().GetRequestByRefreshToken(R["refresh_token"])->Token().SetExpires(Now() - 1.0 / 86400);
    // The failed check also removes the request, and the refresh token with it, so the refresh
    // below has nothing left to find.
    EXPECT_FALSE(T.Valid(R["access_token"].get<std::string>()));
    EXPECT_EQ(0, T.S.Requests().Count());
    T.Process(TServer::Post("/qzv/oauth2/token", "grant_type=refresh_token&refresh_token=" +
                                                      R["refresh_token"].get<std::string>() + "&client_id=" +
                                                      T.ClientId + "&client_secret=" + T.Secret));
    EXPECT_EQ("invalid_request", T.LastReply().value("error", ""));
}

TEST(OAuth2Server, HeadersEventsAndTheUnauthorizedAnswer) {
    TServer T;
    T.S.AddToken("web", "tok", Now() + 1, "", "");
    // The rows show that the header name and the word "Bearer" match in any case, while another
    // scheme or another header is ignored even if it holds the right token.
    struct TRow {
        const char* Line;
        bool Valid;
    } const Rows[] = {
        {"Authorization: Bearer tok", true},
        {"authorization: bearer tok", true},
        {"Authorization: Bearer other", false},
        {"Authorization: Basic dG9rOg==", false},
        {"X-Other: Bearer tok", false},
    };
    for (const TRow& R : Rows) {
        // This overload takes the whole list of request lines and finds the header itself, where
        // Valid passes the bare token.
        TStringList H;
        TServer::Fill(H, TServer::Get("/api"));
        H.Add(R.Line);
        EXPECT_EQ(R.Valid, T.S.IsOAuth2TokenValid(nullptr, H)) << R.Line;
    }
    // Runs after the server's own check and can overrule it: "tok" is valid until the handler says
    // otherwise.
    T.S.OnOAuth2AfterValidateAccessToken = [](TObject*, TqzvWSConnection*, TqzvHTTPOAuth2Request*, bool& V) {
        V = false;
    };
    EXPECT_FALSE(T.Valid("tok"));
    // Setting the flag ends the server's handling at once with true. An unknown token then passes
    // although the handler above would refuse it, and a foreign path counts as handled.
    T.S.OnOAuth2BeforeRequest = [](TObject*, TqzvWSConnection*, TStrings&, bool& C) { C = true; };
    EXPECT_TRUE(T.Valid("anything"));
    EXPECT_TRUE(T.Process(TServer::Get("/not/ours")));

    // The default answer is true; a handler can turn it to false, as the next lines show.
    EXPECT_TRUE(T.S.IsOAuth2Unauthorized(nullptr));
    T.S.OnOAuth2Unauthorized = [](TObject*, TqzvWSConnection*, bool& D) { D = false; };
    EXPECT_FALSE(T.S.IsOAuth2Unauthorized(nullptr));
    EXPECT_EQ("/qzv/oauth2/token", T.S.TokenEndpointURL());
}

//--- Over the wire ----------------------------------------------------------------------------------

// Reads each request whole (head, and the body its Content-Length names)
// into the connection's header list, hands it to the OAuth2 server and
// closes the connection after the reply.
class TOAuth2WireServer : public test::TTestServer {
public:
    // Keeps a reference and does not own the OAuth2 server, which therefore has to outlive this
    // object.
    explicit TOAuth2WireServer(TqzvHTTPComponentServer_OAuth2& AOAuth2) : FOAuth2(AOAuth2) {
        TCPServer()->OnExecute = [this](TIdContext* C) { Serve(C); };
        SetSSL(true);
        SSLOptions().CertFile = test::TTestPKI::Get().Localhost().Chain;
        SSLOptions().KeyFile = test::TTestPKI::Get().Localhost().Key;
        Bind();
    }

private:
    // Runs again and again while the connection is open. The early returns for missing input take
    // nothing from the buffer, so the next run finds the bytes already received and goes on from
    // there.
    void Serve(TIdContext* AContext) {
        // The cast gives null when the context carries no connection of this type; such a
        // connection is closed at once.
        auto* C = dynamic_cast<TqzvWSConnectionServer*>(AContext->Data());
        if (!C || !C->HasTCPConnection() || C->Disconnected()) {
            AContext->Connection()->Disconnect(false);
            return;
        }
        try {
            TIdIOHandler& H = *AContext->Connection()->IOHandler();
            if (!C->WaitForInput(10)) {
                if (C->PeerClosed()) C->DropConnection();
                return;
            }
            TIdBuffer& B = *H.InputBuffer();
            // A negative result means that the empty line ending the head has not arrived yet.
            const int32_t LEnd = B.IndexOf(TIdBytes{'\r', '\n', '\r', '\n'});
            if (LEnd < 0) {
                H.CheckForDataOnSource(10);
                return;
            }
            // Includes the four bytes of the empty line, so that what remains in the buffer is the
            // body.
            const String LHead = B.ExtractToString(LEnd + 4);
            int64_t LLength = 0;
            TIdHeaderList& R = C->HeadersRequest();
            size_t LStart = 0;
            // For "GET / HTTP/1.1", "Host: a" and the closing empty line, the head is 27 bytes.
            // LStart goes 0, 16, 25, 27: two lines are added, the empty one is skipped, and the
            // search ends. The continue still moves LStart on, as that is part of the loop header.
            for (size_t LPos; (LPos = LHead.find("\r\n", LStart)) != String::npos; LStart = LPos + 2) {
                if (LPos == LStart) continue;
                const String LLine = LHead.substr(LStart, LPos - LStart);
                // "content-length:" has 15 characters, so the number starts after them. Without
                // this header the length stays 0 and no body is read.
                if (StartsStr("content-length:", LowerCase(LLine))) LLength = StrToInt64(Trim(LLine.substr(15)));
                R.Add(LLine);
            }
            // The body: bounded rounds, each waiting for input.
            for (int I = 0; I < 500 && B.Size() < LLength; ++I) H.CheckForDataOnSource(10);
            // Rebuilds the form that TServer::Post hands over: header lines, an empty entry, then
            // the body as one entry. If the body is still short after 500 rounds of 10
            // milliseconds, the smaller of the two sizes keeps the extraction within what has
            // arrived.
            if (LLength > 0) {
                R.Add("");
                R.Add(B.ExtractToString(static_cast<int32_t>(std::min<int64_t>(LLength, B.Size()))));
            }
            // False means that the path is not the OAuth2 server's. An unknown grant gives true,
            // so its 404 is written by that server and not here.
            if (!FOAuth2.DoProcessHTTP(C, R)) C->WriteHTTPStatus(404, "Not Found", nullptr);
        } catch (const Exception&) {
        }
        // Reached after an exception too, so a connection serves one request and the client is not
        // left waiting.
        AContext->Connection()->Disconnect(false);
    }

    TqzvHTTPComponentServer_OAuth2& FOAuth2;
};

struct TWire {
    // Needs T to be built already, which the order of the members ensures; on the way out the wire
    // server goes first.
    TWire() : Server(T.S) {
        Server.SetActive(true);
        // The port is known once the server is active.
        Port = Server.BoundPort();
    }
    // Stops the serving threads while T, which they use, still exists.
    ~TWire() { Server.SetActive(false); }
    std::string Base() const { return "https://127.0.0.1:" + std::to_string(Port); }
    // curl's status line code and body.
    std::pair<int, std::string> Curl(const std::vector<std::string>& AMore) {
        // The -w option puts a newline and the status code after the body. curl's limit of 20
        // seconds is below the 30 seconds of the process, so curl normally reports a timeout
        // itself.
        std::vector<std::string> A = {"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert",
                                      test::TTestPKI::Get().Root(), "-o", "-", "-w", "\n%{http_code}"};
        A.insert(A.end(), AMore.begin(), AMore.end());
        const test::TSubprocessResult R = test::RunSubprocess(A, std::string(), 30000);
        // Searches from the end because the body may hold newlines. The output "{}", newline,
        // "200" gives 200 and "{}". A transfer without any response has the code 000 and comes
        // back as 0.
        const size_t LAt = R.Output.rfind('\n');
        if (LAt == std::string::npos) return {-1, R.Errors};
        return {std::atoi(R.Output.c_str() + LAt + 1), R.Output.substr(0, LAt)};
    }

    TServer T;
    TOAuth2WireServer Server;
    uint16_t Port = 0;
};

TEST(OAuth2ServerWire, PythonClientRunsEveryGrant) {
    TWire W;
    String LCCId, LCCSecret;
    // A second app without a redirect URI, for the client credentials grant, which has no
    // redirect.
    ASSERT_TRUE(W.T.S.RegisterApp("backend", "", LCCId, LCCSecret));
    // All settings go to the script as one JSON argument.
    const json LConfig = {{"base", W.Base()},
                          {"auth", "/qzv/oauth2/auth"},
                          {"token", "/qzv/oauth2/token"},
                          {"ca", test::TTestPKI::Get().Root()},
                          {"client_id", W.T.ClientId},
                          {"client_secret", W.T.Secret},
                          {"redirect_uri", KRedirect},
                          {"scope", "read write"},
                          {"user", "alice"},
                          {"password", "pass word&"},
                          {"cc_client_id", LCCId},
                          {"cc_client_secret", LCCSecret}};
    const test::TSubprocessResult R = test::RunSubprocess(
        {"/usr/bin/python3", std::string(QZV_TEST_SUPPORT_DIR) + "/oauth2_server_client.py", LConfig.dump()},
        std::string(), 60000);
    // Ends the test before the parsing below, which would throw on the output of a failed run.
    ASSERT_EQ(0, R.ExitCode) << R.Output << R.Errors;
    const json Report = json::parse(R.Output);
    EXPECT_EQ(200, Report["page_status"]);
    EXPECT_EQ("text/html", Report["page_type"]);
    EXPECT_EQ(302, Report["signin_status"]);
    const std::string LLocation = Report["location"];
    // A search limited to position 0 tests for a prefix. The code follows with "&" because the
    // registered URI already has a query.
    EXPECT_EQ(0u, LLocation.rfind("https://app.test/cb?x=1&code=", 0)) << LLocation;
    const json Tok = Report["token"];
    EXPECT_TRUE(IsLowerHex(Tok.value("access_token", ""), 64)) << Tok.dump();
    EXPECT_EQ("Bearer", Tok.value("token_type", ""));
    const json Ref = Report["refreshed"];
    EXPECT_NE(Tok["access_token"], Ref["access_token"]);
    // The script has refreshed the token by now, so the first one must be refused by the same
    // server object that issued it.
    EXPECT_FALSE(W.T.Valid(Tok["access_token"].get<std::string>()));
    EXPECT_TRUE(W.T.Valid(Ref["access_token"].get<std::string>()));
    EXPECT_TRUE(W.T.Valid(Report["client_credentials"]["access_token"].get<std::string>()));
    const std::string LWrong = Report["wrong_secret"];
    EXPECT_NE(std::string::npos, LWrong.find("Error: Invalid client credentials")) << LWrong;
    // The handlers ran on the server's threads. The guard is declared after W, so it is released
    // before W stops the server.
    std::lock_guard<std::mutex> L(W.T.Lock);
    ASSERT_FALSE(W.T.Replies.empty());
}

TEST(OAuth2ServerWire, CurlErrorRows) {
    TWire W;
    // The sign-in is done in process, on the same server object that the wire exposes, so the code
    // is good for the curl calls.
    const String LCode = W.T.SignIn();
    const std::string LToken = W.Base() + "/qzv/oauth2/token";
    // Complete except for the secret, which each row adds.
    const std::string LRight = "grant_type=authorization_code&code=" + LCode + "&redirect_uri=" +
                               EncodeFormValue(KRedirect) + "&client_id=" + W.T.ClientId;
    struct TRow {
        const char* Name;
        // With -d curl sends a POST, without it a GET.
        std::vector<std::string> Args;
        int Status;
        // An empty text is found in any body, so those rows check the status alone. The replies
        // write "/" as "\/", which the expected redirect text has to repeat.
        const char* Body;  // a part of it
    } const Rows[] = {
        {"an unknown grant", {"-d", "grant_type=magic&client_id=" + W.T.ClientId, LToken}, 404, ""},
        {"a mismatched redirect_uri",
         {"-d", "grant_type=authorization_code&code=" + LCode + "&redirect_uri=https%3A%2F%2Fx.test%2F&client_id=" +
                    W.T.ClientId + "&client_secret=" + W.T.Secret,
          LToken},
         400,
         "is different from previous value https:\\/\\/x.test\\/"},
        {"a wrong secret", {"-d", LRight + "&client_secret=nope", LToken}, 400, "\"Invalid client credentials\""},
        {"the right request", {"-d", LRight + "&client_secret=" + W.T.Secret, LToken}, 200, "\"access_token\""},
        {"a used code", {"-d", LRight + "&client_secret=" + W.T.Secret, LToken}, 400, "\"Invalid request\""},
        {"a GET of the token endpoint", {LToken}, 404, ""},
        {"a malformed authorization query", {W.Base() + "/qzv/oauth2/auth?&&"}, 404, ""},
        {"an unknown client", {W.Base() + "/qzv/oauth2/auth?client_id=x&response_type=code"}, 404, ""},
    };
    // The rows share one server and one code, so their order counts: the two refused requests must
    // leave the code usable, the right one spends it, and the row after that relies on its being
    // spent.
    for (const TRow& R : Rows) {
        const auto [LStatus, LBody] = W.Curl(R.Args);
        EXPECT_EQ(R.Status, LStatus) << R.Name << ": " << LBody;
        EXPECT_NE(std::string::npos, LBody.find(R.Body)) << R.Name << ": " << LBody;
        EXPECT_EQ(std::string::npos, LBody.find(W.T.Secret)) << R.Name;
    }
}

}  // namespace
}  // namespace qzv
