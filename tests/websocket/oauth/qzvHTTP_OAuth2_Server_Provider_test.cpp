// The OAuth2 provider gateway: its cookie lines, the identifier checks
// (cookie, bearer value, HTTP/2 lists, expiry), private endpoints, and
// over the wire, behind the server's dispatcher on TLS: the sign-in at an
// outside provider (python3-oauthlib with a small API endpoint) by a
// python3-requests browser, a callback replayed from another browser, a
// failed exchange, WebSocket upgrades that carry the identifier, and the
// API calls with the provider's token.
#include "websocket/oauth/qzvHTTP_OAuth2_Server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "security_http/http/qzvIdCookie.h"
#include "support/ChildProcess.h"
#include "support/ScopedEnv.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"
#include "websocket/oauth/OAuth2TestKit.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {
namespace {

using json = nlohmann::json;

// The length must match exactly and capitals fail, so a 64-digit identifier written with 'A' to
// 'F' does not pass. The class of characters is checked only after the size.
bool IsLowerHex(const std::string& AText, size_t ALength) {
    return AText.size() == ALength && AText.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The size of 32 leaves no room for the braces and dashes of the usual GUID text, and lower-case
// digits are refused. That keeps this form apart from the 64 lower-case digits IsLowerHex accepts
// for a token's identifier.
bool IsGuidHex(const std::string& AText) {
    return AText.size() == 32 && AText.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// A request head or header lines.
struct TLines : TStringList {
    // The lines keep the order of the vector, which matters because the request line has to come
    // first for code that reads the method and path from it.
    explicit TLines(const std::vector<String>& ALines) {
        for (const String& S : ALines) Add(S);
    }
};

// A gateway that counts the unknown-identifier events.
struct TGateway {
    // The handler captures this, so the object has to stay where it was built for as long as G can
    // raise the event. It stores the endpoint under Lock and bumps the counter after releasing it,
    // so a test woken by the counter finds the entry in place and can take Lock at once.
    TGateway() {
        G.OnOAuth2ProviderTokenUnknown = [this](TObject*, TqzvWSConnection*, const String& E,
                                                TqzvHTTPOAuth2ProviderResponse& R) {
            {
                std::lock_guard<std::mutex> L(Lock);
                Endpoints.push_back(E);
                // With UnknownContent empty, the response keeps what the gateway put there. A test
                // that wants its own page fills the string first.
                if (!UnknownContent.empty()) R.Content = UnknownContent;
            }
            Unknown.Bump();
        };
    }
    TqzvHTTPOAuthProvider* Provider() { return G.Providers().GetProvider("oracle"); }

    TqzvHTTPComponentServer_OAuth2_Provider G;
    std::mutex Lock;
    // Guarded by Lock, since over the wire the handler writes it while the test body runs on
    // another thread.
    std::vector<std::string> Endpoints;
    String UnknownContent;  // under Lock
    test::TEventCounter Unknown;
};

//--- Cookie lines ---------------------------------------------------------------------------

TEST(OAuth2Provider, CookieLineRows) {
    const String LID(64, 'a');
    // The expected values are complete lines compared as a whole, so the order of the attributes
    // and the separators count as well as their presence.
    struct TRow {
        const char* Name;
        std::function<void(TqzvHTTPOAuth2ServerCookies_Options&)> Set;
        std::string Token;  // the token cookie of LID
        std::string State;  // the state cookie of "S1"
        std::string Clear;  // the clearing state cookie
    } const Rows[] = {
        {"defaults", nullptr, "set-cookie: qzvOAuth2Token=" + LID + "; Secure; HttpOnly",
         "set-cookie: qzvOAuth2State=S1; HttpOnly; Secure; SameSite=Lax; Max-Age=600; Path=/",
         "set-cookie: qzvOAuth2State=; HttpOnly; Secure; SameSite=Lax; Max-Age=0; Path=/"},
        {"max age", [](auto& C) { C.MaxAge = 3600; },
         "set-cookie: qzvOAuth2Token=" + LID + "; Secure; HttpOnly; Max-Age=3600",
         "set-cookie: qzvOAuth2State=S1; HttpOnly; Secure; SameSite=Lax; Max-Age=600; Path=/",
         "set-cookie: qzvOAuth2State=; HttpOnly; Secure; SameSite=Lax; Max-Age=0; Path=/"},
        {"neither secure nor http-only",
         [](auto& C) {
             // Secure is dropped from both cookies, but HttpOnly only from the token cookie: the
             // state cookie keeps it whatever the options say.
             C.Secure = false;
             C.HttpOnly = false;
         },
         "set-cookie: qzvOAuth2Token=" + LID, "set-cookie: qzvOAuth2State=S1; HttpOnly; SameSite=Lax; Max-Age=600; Path=/",
         "set-cookie: qzvOAuth2State=; HttpOnly; SameSite=Lax; Max-Age=0; Path=/"},
        {"every attribute",
         [](auto& C) {
             // Name, lifetime, domain and SameSite reach the token cookie alone. The state cookie
             // stays Lax, because the callback is a top-level navigation coming from the
             // provider's site, and a browser would withhold a Strict cookie there.
             C.CookieName = "sid";
             C.MaxAge = 60;
             C.Domain = "app.test";
             C.SameSite = "Strict";
         },
         "set-cookie: sid=" + LID + "; Secure; HttpOnly; Max-Age=60; Domain=app.test; SameSite=Strict",
         "set-cookie: qzvOAuth2State=S1; HttpOnly; Secure; SameSite=Lax; Max-Age=600; Path=/",
         "set-cookie: qzvOAuth2State=; HttpOnly; Secure; SameSite=Lax; Max-Age=0; Path=/"},
    };
    for (const TRow& R : Rows) {
        // A new gateway and new options per row, so that a setting such as the changed CookieName
        // cannot leak into the next row.
        TqzvHTTPComponentServer_OAuth2_Provider G;
        TqzvHTTPOAuth2ServerProvider_Options O;
        // The defaults row has no setter, and calling an empty std::function would throw.
        if (R.Set) R.Set(O.Cookies);
        G.SetOAuth2Options(O);
        EXPECT_EQ(R.Token, G.BuildTokenCookie(LID)) << R.Name;
        EXPECT_EQ(R.State, G.BuildStateCookie("S1")) << R.Name;
        // An empty state asks for the clearing line: no value and Max-Age=0, which makes a browser
        // delete the cookie it holds under that name and path.
        EXPECT_EQ(R.Clear, G.BuildStateCookie("")) << R.Name;
    }
}

//--- Identifiers ----------------------------------------------------------------------------

TEST(OAuth2Provider, IdentifierRows) {
    TGateway T;
    T.G.RegisterProvider("oracle", "abc", "s", "https://p.test/a", "https://p.test/t", "", "/login", "https://x/cb");
    // Times are counted in days, so Now() + 1 is this time tomorrow, and the 1.0 / 86400 used in
    // later tests is one second.
    TqzvHTTPOAuth2ProviderToken* K = T.G.AddToken(T.Provider(), "prov-token", "profile", Now() + 1, "r");
    ASSERT_NE(nullptr, K);
    // A copy, as the identifier is still needed after RemoveToken has taken the token out of the
    // list.
    const String LID = K->ID();
    EXPECT_TRUE(IsLowerHex(LID, 64)) << LID;
    EXPECT_EQ("prov-token", T.G.GetAccessTokenByID(LID));
    // One digit short finds nothing, so a leading part of an identifier is not enough for a match.
    EXPECT_EQ("", T.G.GetAccessTokenByID(LID.substr(0, 63)));
    EXPECT_EQ("", T.G.GetAccessTokenByID(""));

    struct TRow {
        const char* Name;
        // Two notations occur here: HTTP/1 heads with a request line and "Name: value" lines, and
        // HTTP/2 lists with "name=value" entries and pseudo-headers such as ":path=/x". The
        // gateway has to read a list in its own notation, so "Cookie: " inside an HTTP/2 list does
        // not count.
        std::vector<String> Head;
        // Switches the cookie lookup only. A bearer value is still accepted when this is false.
        bool CookiesOn;
        bool Valid;
    } const Rows[] = {
        {"the cookie among others", {"GET /x HTTP/1.1", "Cookie: a=1; qzvOAuth2Token=" + LID + "; b=2"}, true, true},
        {"the bearer value", {"GET /x HTTP/1.1", "Authorization: Bearer " + LID}, true, true},
        {"an unknown cookie, then the bearer value",
         {"GET /x HTTP/1.1", "Cookie: qzvOAuth2Token=nope", "Authorization: Bearer " + LID},
         true, true},
        {"an HTTP/2 list", {":method=GET", ":path=/x", "cookie=qzvOAuth2Token=" + LID}, true, true},
        {"the HTTP/1 line in an HTTP/2 list", {":method=GET", ":path=/x", "Cookie: qzvOAuth2Token=" + LID}, true,
         false},
        {"cookies off", {"GET /x HTTP/1.1", "Cookie: qzvOAuth2Token=" + LID}, false, false},
        {"cookies off, the bearer value", {"GET /x HTTP/1.1", "Authorization: Bearer " + LID}, false, true},
        {"another cookie name", {"GET /x HTTP/1.1", "Cookie: qzvOAuth2State=" + LID}, true, false},
        {"an unknown cookie and bearer value",
         {"GET /x HTTP/1.1", "Cookie: qzvOAuth2Token=nope", "Authorization: Bearer nope"},
         true, false},
        {"Basic credentials", {"GET /x HTTP/1.1", "Authorization: Basic dXNlcjpwdw=="}, true, false},
        {"nothing", {"GET /x HTTP/1.1"}, true, false},
    };
    for (const TRow& R : Rows) {
        T.G.OAuth2Options().Cookies.Enabled = R.CookiesOn;
        // The counter runs on through the rows, so each row looks at the difference. For a refused
        // row that follows two earlier refusals, LBefore is 2 and the value afterwards 3.
        const int LBefore = T.Unknown.Value();
        TLines H(R.Head);
        EXPECT_EQ(R.Valid, T.G.IsOAuth2TokenValid(nullptr, H)) << R.Name;
        // A refused request hears of it once, an accepted one never.
        EXPECT_EQ(R.Valid ? 0 : 1, T.Unknown.Value() - LBefore) << R.Name;
    }
    // Neither the accepted nor the refused requests changed the list: an accepted identifier is
    // not used up, and "nope" removed nothing.
    EXPECT_EQ(1, T.G.Tokens().Count());

    // The handler may accept without looking.
    T.G.OnOAuth2BeforeRequest = [](TObject*, TqzvWSConnection*, TStrings&, bool& C) { C = true; };
    EXPECT_TRUE(T.G.IsOAuth2TokenValid(nullptr, String("anything")));
    // The handler has to go before the next check, or it would accept that text too. Without it
    // the same text fails, which shows that the acceptance came from the handler alone.
    T.G.OnOAuth2BeforeRequest = nullptr;
    EXPECT_FALSE(T.G.IsOAuth2TokenValid(nullptr, String("anything")));

    EXPECT_TRUE(T.G.RemoveToken(LID));
    // Removing an identifier that is already gone reports False instead of failing.
    EXPECT_FALSE(T.G.RemoveToken(LID));
    EXPECT_EQ("", T.G.GetAccessTokenByID(LID));
}

TEST(OAuth2Provider, AnExpiredIdentifierIsRefusedOnceAndGone) {
    TGateway T;
    // A token that has expired on arrival is not kept.
    EXPECT_EQ(nullptr, T.G.AddToken(nullptr, "t0", "", Now() - 1.0 / 86400, ""));
    TqzvHTTPOAuth2ProviderToken* Old = T.G.AddToken(nullptr, "t1", "", Now() + 1, "");
    TqzvHTTPOAuth2ProviderToken* Live = T.G.AddToken(nullptr, "t2", "", Now() + 1, "");
    ASSERT_TRUE(Old && Live);
    // Copied while both tokens are in the list. The check below takes Old out, and the pointer is
    // not used after that.
    const String LOld = Old->ID(), LLive = Live->ID();
    // AddToken returns null for a time in the past, so an expired token can only be had by adding
    // a live one and moving its time back. The count of 2 that follows shows that passing the
    // expiry does not remove a token by itself: a lookup does.
    Old->SetExpires(Now() - 1.0 / 86400);
    EXPECT_EQ(2, T.G.Tokens().Count());
    // Both places name the same expired identifier. The first lookup fails and so does the second,
    // yet the event must come once for the request and not once per place.
    TLines H({"GET /private HTTP/1.1", "Cookie: qzvOAuth2Token=" + LOld, "Authorization: Bearer " + LOld});
    EXPECT_FALSE(T.G.IsOAuth2TokenValid(nullptr, H));
    EXPECT_EQ(1, T.Unknown.Value());
    EXPECT_EQ(1, T.G.Tokens().Count());
    EXPECT_EQ(nullptr, T.G.Tokens().GetTokenByID(LOld));
    // Clearing out the expired token leaves the live one usable.
    EXPECT_EQ("t2", T.G.GetAccessTokenByID(LLive));
}

TEST(OAuth2Provider, PrivateEndpointRows) {
    TGateway T;
    TLines H({"GET /private/page HTTP/1.1"});
    // With no handler assigned, no path counts as private.
    EXPECT_FALSE(T.G.IsPrivateEndpoint("/private/page"));
    T.G.OnOAuth2IsPrivateEndpoint = [](TObject*, const String& E, bool& P) { P = StartsStr("/private/", E); };
    EXPECT_TRUE(T.G.IsPrivateEndpoint("/private/page"));
    EXPECT_FALSE(T.G.IsPrivateEndpoint("/public"));
    // Without a provider nothing is private.
    EXPECT_FALSE(T.G.IsPrivateRequest(H));
    // The same head H that was not private a moment ago becomes so once a provider exists: the
    // handler's answer and a registered provider are both needed.
    T.G.RegisterProvider("oracle", "abc", "s", "https://p.test/a", "https://p.test/t", "", "/login", "https://x/cb");
    EXPECT_TRUE(T.G.IsPrivateRequest(H));
    TLines P({"GET /public HTTP/1.1"});
    EXPECT_FALSE(T.G.IsPrivateRequest(P));
}

// Callbacks the gateway leaves alone (False): they never reach the
// provider, so no connection is needed.
TEST(OAuth2Provider, CallbacksWithoutTheirStateCookieAreNotHandled) {
    TGateway T;
    T.G.RegisterProvider("oracle", "abc", "s", "https://p.test/a", "https://p.test/t", "", "/login",
                         "https://127.0.0.1/back");
    // True creates the entry for the state KEY1, standing in for a login that has already been
    // sent to the provider. The later call with false only looks it up.
    ASSERT_NE(nullptr, T.Provider()->GetClient("KEY1", true));
    // A callback needs the right path, a state, a cookie equal to that state and a pending sign-in
    // under it. The rows break these in turn: two empty values do not count as equal, and KEY9
    // matches its cookie but has no sign-in waiting.
    struct TRow {
        const char* Name;
        std::vector<String> Head;
    } const Rows[] = {
        {"no cookie", {"GET /back?code=c&state=KEY1 HTTP/1.1"}},
        {"another state's cookie", {"GET /back?code=c&state=KEY1 HTTP/1.1", "Cookie: qzvOAuth2State=KEY2"}},
        {"the cookie of another name", {"GET /back?code=c&state=KEY1 HTTP/1.1", "Cookie: qzvOAuth2Token=KEY1"}},
        {"no state, an empty cookie", {"GET /back?code=c HTTP/1.1", "Cookie: qzvOAuth2State="}},
        {"an unknown state with its cookie", {"GET /back?code=c&state=KEY9 HTTP/1.1", "Cookie: qzvOAuth2State=KEY9"}},
        {"a login without a connection", {"GET /login HTTP/1.1"}},
        {"another path", {"GET /elsewhere?state=KEY1 HTTP/1.1", "Cookie: qzvOAuth2State=KEY1"}},
    };
    for (const TRow& R : Rows) {
        TLines H(R.Head);
        EXPECT_FALSE(T.G.DoProcessHTTP(nullptr, H)) << R.Name;
    }
    // The pending sign-in is still there for its own browser.
    EXPECT_NE(nullptr, T.Provider()->GetClient("KEY1", false));
    // Still one entry, so the lookup of KEY9 did not create a second.
    EXPECT_EQ(1, T.Provider()->Clients().Count());
}

//--- Over the wire --------------------------------------------------------------------------

// The provider (one for the suite) and, per test, the server with the
// gateway behind its dispatcher on TLS.
class OAuth2ProviderWire : public test::TOAuth2ServerSuite {
protected:
    void SetUp() override {
        TOAuth2ServerSuite::SetUp();
        // A fatal assertion in the base's SetUp only returns from that function. Without this test
        // the code would go on and use an Oracle that may not be there.
        if (HasFatalFailure()) return;
        Server.reset(new TqzvWSHTTPServer());
        Server->SetNotifyEvents(neNoSync);
        // Shares T.Lock with the gateway's handler. The text is stored before the counter moves,
        // so after a successful wait Errors.back() is valid.
        Server->OnError = [this](TqzvWSConnection*, const String& E) {
            {
                std::lock_guard<std::mutex> L(T.Lock);
                Errors.push_back(E);
            }
            ErrorCount.Bump();
        };
        Server->SetSSL(true);
        Server->SSLOptions().CertFile = test::TTestPKI::Get().Localhost().Chain;
        Server->SSLOptions().KeyFile = test::TTestPKI::Get().Localhost().Key;
        Server->Authentication().Enabled = true;
        // The server gets a plain pointer to a member of the fixture, so T has to outlive it.
        Server->Authentication().OAuth.OAuth2Provider = &T.G;
        // Set before the server's threads run.
        T.G.OAuth2Options().HTTPClientOptions.TLSOptions.RootCertFile = Oracle->RootCertFile();
        TIdSocketHandle* B = Server->Bindings()->Add();
        B->SetIP("127.0.0.1");
        // Port 0 lets the system choose a free port, so test runs do not collide. The real number
        // is known only once the server is active, which is why the callback address and the
        // provider's registration come after SetActive.
        B->SetPort(0);
        Server->SetActive(true);
        Port = Server->Bindings()->GetItem(0)->Port();
        // The address has a query of its own on purpose: the provider must then append with '&',
        // giving "/back/oracle?via=provider&code=...", and the gateway must still recognise its
        // callback.
        Callback = Base() + "/back/oracle?via=provider";
        ASSERT_TRUE(T.G.RegisterProvider("oracle", "abc", "prov-secret", Oracle->Url("/authorize"),
                                         Oracle->Url("/token"), "profile", "/login/oracle", Callback));
        // The provider outlives a single test, so its settings are written anew here. The redirect
        // address differs with the port, and a reply or refusal set by an earlier test must not
        // remain.
        Oracle->Set(json{{"client_id", "abc"},
                         {"client_secret", "prov-secret"},
                         {"redirect_uri", Callback},
                         {"reject_codes", false},
                         {"expires_in", 3600},
                         {"token_reply", nullptr}}
                        .dump());
    }
    void TearDown() override {
        // Server is still empty when SetUp stopped early. Stopping it here, before the members are
        // destroyed, ends the events that write to T and Errors.
        if (Server) Server->SetActive(false);
    }

    std::string Base() const { return "https://127.0.0.1:" + std::to_string(Port); }
    // The browser's results, one per step.
    json Browse(const json& ASteps) {
        // The browser verifies the server's certificate against this root, so the sign-in runs
        // with TLS checks on.
        const json LPlan = {{"ca", test::TTestPKI::Get().Root()}, {"steps", ASteps}};
        const test::TSubprocessResult R = test::RunSubprocess(
            {"/usr/bin/python3", std::string(QZV_TEST_SUPPORT_DIR) + "/oauth2_provider_browser.py", LPlan.dump()},
            std::string(), 60000);
        EXPECT_EQ(0, R.ExitCode) << R.Output << R.Errors;
        // An empty array stands for a failed run, so callers check the size before they index the
        // result.
        return R.ExitCode == 0 ? json::parse(R.Output) : json::array();
    }
    // The login, the provider's page (which approves at once) and the
    // callback in one browser: steps 0, 1 and 2.
    static json SignInSteps(const std::string& ABase, const char* ASession = "user") {
        // Steps with the same session name share their cookies, and url_from takes the address
        // from the answer of the step with that index: 0 is the login's redirect to the provider,
        // 1 the provider's redirect to the callback.
        return json::array({{{"session", ASession}, {"url", ABase + "/login/oracle"}},
                            {{"session", ASession}, {"url_from", 0}},
                            {{"session", ASession}, {"url_from", 1}}});
    }
    // An upgrade over TLS with the extra lines; what came back (up to the
    // end of a 101 head, or until the server closed).
    std::string Upgrade(const std::string& AExtraLines) {
        // The lines passed in must each end with "\r\n", as the blank line that closes the head is
        // added directly behind them. An empty argument gives an upgrade without an identifier.
        const json R = Browse(json::array(
            {{{"port", Port},
              {"until", "101 Switching Protocols\r\n"},
              {"raw", "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                          AExtraLines + "\r\n"}}}));
        return R.empty() ? std::string() : R[0].value("reply", "");
    }
    // The Set-Cookie value of the answer for that cookie; "" when none.
    static std::string SetCookie(const json& AResult, const std::string& AName) {
        // The '=' belongs to the comparison, so a cookie whose longer name merely starts with
        // AName is not taken. The value comes back with its attributes, ready to compare as a
        // whole.
        for (const auto& C : AResult["set_cookies"])
            if (C.get<std::string>().rfind(AName + "=", 0) == 0) return C;
        return std::string();
    }

    // Declared before Server and so destroyed after it, which keeps the server's pointer to T.G
    // valid to the end.
    TGateway T;
    TOwned<TqzvWSHTTPServer> Server;
    uint16_t Port = 0;
    std::string Callback;
    // Guarded by T.Lock.
    std::vector<std::string> Errors;
    test::TEventCounter ErrorCount;
};

TEST_F(OAuth2ProviderWire, SignInBindsTheCallbackToTheBrowserThatStartedIt) {
    json LSteps = SignInSteps(Base(), "user");
    // An attacker's browser replays the callback first; then the user's
    // own browser ends the sign-in, and a second callback finds nothing.
    LSteps.insert(LSteps.begin() + 2, json::object({{"session", "attacker"}, {"url_from", 1}}));
    // The order is now login 0, provider's page 1, replay 2, the user's callback 3 and the
    // repeated callback 4. Steps 0 and 1 kept their places when the replay was inserted, so the
    // url_from numbers still hold.
    LSteps.push_back(json::object({{"session", "user"}, {"url_from", 1}}));
    const json R = Browse(LSteps);
    ASSERT_EQ(5u, R.size()) << R.dump();

    // The login: to the provider's page, state = a GUID, and its cookie.
    EXPECT_EQ(302, R[0]["status"]);
    const std::string LLocation = R[0]["location"];
    // rfind with position 0 can only match at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(0u, LLocation.rfind(Oracle->Url("/authorize") + "?response_type=code&client_id=abc&redirect_uri=", 0))
        << LLocation;
    // "&state=" has seven characters, hence the + 7 below. Taking the rest of the text works only
    // while state is the last parameter; anything after it would fail the GUID check.
    const size_t LAt = LLocation.rfind("&state=");
    ASSERT_NE(std::string::npos, LAt) << LLocation;
    // The last parameter.
    const std::string LState = LLocation.substr(LAt + 7);
    EXPECT_TRUE(IsGuidHex(LState)) << LState;
    EXPECT_EQ("qzvOAuth2State=" + LState + "; HttpOnly; Secure; SameSite=Lax; Max-Age=600; Path=/",
              SetCookie(R[0], KqzvOAuth2StateCookieName));
    const auto LAuthorize = Requests("/authorize");
    ASSERT_EQ(1u, LAuthorize.size());
    EXPECT_EQ(Callback, LAuthorize[0].QueryForm().at("redirect_uri"));
    EXPECT_EQ("profile", LAuthorize[0].QueryForm().at("scope"));
    EXPECT_EQ(302, R[1]["status"]);
    EXPECT_EQ(0u, R[1]["location"].get<std::string>().rfind(Callback + "&code=", 0)) << R[1].dump();

    // The replay without the cookie is not the gateway's: the server's
    // plain HTTP answers it, and the provider is not asked.
    EXPECT_NE(401, R[2]["status"]);
    // Which status the plain HTTP side gives is left open. What counts is that the replay gets
    // neither the gateway's refusal nor its success page.
    EXPECT_NE(RSOAuth2TokenSuccess, R[2]["body"].get<std::string>());
    EXPECT_TRUE(R[2]["set_cookies"].empty()) << R[2].dump();

    // The user's callback: the page, the identifier, the state cleared.
    EXPECT_EQ(200, R[3]["status"]) << R[3].dump();
    EXPECT_EQ("text/html", R[3]["content_type"]);
    EXPECT_EQ(RSOAuth2TokenSuccess, R[3]["body"].get<std::string>());
    EXPECT_EQ("qzvOAuth2State=; HttpOnly; Secure; SameSite=Lax; Max-Age=0; Path=/",
              SetCookie(R[3], KqzvOAuth2StateCookieName));
    // The browser obeyed the clearing line: its cookie store no longer holds the state, while the
    // token cookie below is there.
    EXPECT_EQ(0u, R[3]["cookies"].count(KqzvOAuth2StateCookieName));
    const std::string LID = R[3]["cookies"].value("qzvOAuth2Token", "");
    EXPECT_TRUE(IsLowerHex(LID, 64)) << R[3].dump();
    EXPECT_EQ("qzvOAuth2Token=" + LID + "; Secure; HttpOnly", SetCookie(R[3], "qzvOAuth2Token"));
    const auto LToken = Requests("/token");
    // A single exchange although two callbacks came before this one was answered, so the replay
    // did not spend the code that the user's browser needed.
    ASSERT_EQ(1u, LToken.size());
    EXPECT_EQ("prov-secret", LToken[0].Form().at("client_secret"));
    // The browser holds only the gateway's own identifier. The provider's access token stays in
    // the gateway and is reached through it.
    EXPECT_EQ(LToken[0].ReplyMember("access_token"), T.G.GetAccessTokenByID(LID));
    TqzvHTTPOAuth2ProviderToken* K = T.G.Tokens().GetTokenByID(LID);
    ASSERT_NE(nullptr, K);
    EXPECT_EQ(T.Provider(), K->Provider);
    EXPECT_EQ(LToken[0].ReplyMember("refresh_token"), K->RefreshToken);
    EXPECT_EQ("profile", K->Scope);
    // The provider was set to expires_in 3600, which is 3600 / 86400 or 1/24 of a day. One minute
    // of tolerance covers the time the exchange and the later steps took.
    EXPECT_NEAR(Now() + 3600.0 / 86400, K->Expires(), 60.0 / 86400);
    // The pending entry goes when the sign-in ends, which is why the repeated callback finds
    // nothing to continue.
    EXPECT_EQ(0, T.Provider()->Clients().Count());

    // Once ended, the sign-in takes no second callback.
    EXPECT_NE(RSOAuth2TokenSuccess, R[4]["body"].get<std::string>());
    EXPECT_TRUE(R[4]["set_cookies"].empty()) << R[4].dump();
    EXPECT_EQ(1u, Requests("/token").size());

    // The identifier opens a WebSocket upgrade, cookie or bearer value.
    EXPECT_EQ(0u, Upgrade("Cookie: qzvOAuth2Token=" + LID + "\r\n").rfind("HTTP/1.1 101", 0));
    EXPECT_EQ(0u, Upgrade("Authorization: Bearer " + LID + "\r\n").rfind("HTTP/1.1 101", 0));
    // None of the steps raised the event: the unhandled callbacks are not treated as requests with
    // an unknown identifier.
    EXPECT_EQ(0, T.Unknown.Value());
}

TEST_F(OAuth2ProviderWire, FailedExchangeRows) {
    // Failures come out in two ways. A refused code, or a token with expires_in 0 that is already
    // expired and not kept, is answered with 401; an expires_in that is no whole number raises an
    // error, which goes to OnError and drops the connection.
    struct TRow {
        const char* Name;
        json Settings;
        int Status;  // 0: the connection dropped
        const char* Error;
    } const Rows[] = {
        {"an unknown code", {{"reject_codes", true}}, 401, ""},
        {"a token that expires at once",
         {{"token_reply", {{"status", 200}, {"body", R"({"access_token":"a","expires_in":0})"}}}}, 401, ""},
        {"no whole-number expires_in",
         {{"token_reply", {{"status", 200}, {"body", R"({"access_token":"a","expires_in":"soon"})"}}}}, 0,
         RSOAuth2ProviderExpiresIn},
    };
    for (const TRow& Row : Rows) {
        // A row names only the settings it changes; the client's name and secret from SetUp are
        // still needed for the sign-in to get as far as the exchange.
        Oracle->Set(Row.Settings.dump());
        // Read before the browser runs, as the error may be reported before Browse returns.
        const int LErrorsBefore = ErrorCount.Value();
        const json R = Browse(SignInSteps(Base()));
        // Put back before the assertions, since a fatal one leaves the test at once.
        Oracle->Set(R"({"reject_codes": false, "token_reply": null})");
        ASSERT_EQ(3u, R.size()) << Row.Name;
        EXPECT_EQ(Row.Status, R[2]["status"]) << Row.Name << ": " << R[2].dump();
        if (Row.Status == 401) {
            EXPECT_EQ("", R[2]["body"]) << Row.Name;
            // A failed sign-in clears the state cookie just as a successful one does, so the
            // browser keeps nothing from it.
            EXPECT_EQ("qzvOAuth2State=; HttpOnly; Secure; SameSite=Lax; Max-Age=0; Path=/",
                      SetCookie(R[2], KqzvOAuth2StateCookieName))
                << Row.Name;
            EXPECT_EQ("", SetCookie(R[2], "qzvOAuth2Token")) << Row.Name;
        } else {
            // The browser can see the dropped connection before the server's thread has reported
            // the error, so the test has to wait for the count to rise by one.
            ASSERT_TRUE(ErrorCount.WaitFor(LErrorsBefore + 1)) << Row.Name;
            std::lock_guard<std::mutex> L(T.Lock);
            EXPECT_EQ(Row.Error, Errors.back()) << Row.Name;
        }
        // The pending entry is used up by a failure too: the user has to begin again at the login.
        EXPECT_EQ(0, T.Provider()->Clients().Count()) << Row.Name;
        EXPECT_EQ(0, T.G.Tokens().Count()) << Row.Name;
    }
}

TEST_F(OAuth2ProviderWire, AnUnknownIdentifierHearsTheHandlersPage) {
    TqzvHTTPOAuth2ProviderToken* K = T.G.AddToken(T.Provider(), "t", "", Now() + 1, "");
    ASSERT_NE(nullptr, K);
    const String LID = K->ID();
    // The token is in the list but out of date, so the upgrade below meets an identifier that was
    // once valid rather than one never issued.
    K->SetExpires(Now() - 1.0 / 86400);
    {
        // The handler reads this text on a server thread, hence the lock.
        std::lock_guard<std::mutex> L(T.Lock);
        T.UnknownContent = "<p>sign in first</p>";
    }
    const std::string LReply = Upgrade("Cookie: qzvOAuth2Token=" + LID + "\r\n");
    // No 101 arrives here, so Upgrade reads until the server closes and the reply holds the full
    // body. Content from the handler turns the refusal into a 200 page.
    EXPECT_EQ(0u, LReply.rfind("HTTP/1.1 200 OK\r\n", 0)) << LReply;
    EXPECT_NE(std::string::npos, LReply.find("\r\nContent-Type: text/html\r\n")) << LReply;
    // The + 4 skips the blank line "\r\n\r\n" that ends the head.
    EXPECT_EQ("<p>sign in first</p>", LReply.substr(LReply.find("\r\n\r\n") + 4));
    EXPECT_EQ(1, T.Unknown.Value());
    {
        std::lock_guard<std::mutex> L(T.Lock);
        EXPECT_EQ(std::vector<std::string>{"/chat"}, T.Endpoints);
    }
    // The refused upgrade also removed the expired token.
    EXPECT_EQ(0, T.G.Tokens().Count());
}

TEST_F(OAuth2ProviderWire, APICallsCarryTheProvidersToken) {
    const json S = Browse(SignInSteps(Base()));
    ASSERT_EQ(3u, S.size());
    const String LID = S[2]["cookies"].value("qzvOAuth2Token", "");
    ASSERT_TRUE(IsLowerHex(LID, 64)) << S[2].dump();
    const String LAccess = T.G.GetAccessTokenByID(LID);
    ASSERT_FALSE(LAccess.empty());
    // The API client keeps its default settings: it trusts the system's
    // authorities.
    const test::TScopedEnv LTrust("SSL_CERT_FILE", Oracle->RootCertFile().c_str());
    const String LURL = Oracle->Url("/resource");
    TLines LExtra({"X-Trace: 7"});
    TIdHTTPRequestInfo LInfo;
    // The last row passes a request instead of an identifier, and the gateway has to pick its own
    // cookie out of the others.
    LInfo.Cookies()->AddClientCookies("a=1; qzvOAuth2Token=" + LID);
    using TCall = std::function<String()>;
    struct TRow {
        const char* Method;
        TCall Call;
        // The text the provider must receive unchanged. The 'é' in one of them takes two bytes in
        // UTF-8, so a length counted in characters would cut the body short.
        const char* Body;
    } const Rows[] = {
        {"GET", [&] { return T.G.Get(LID, LURL, &LExtra); }, ""},
        {"POST", [&] { return T.G.Post(LID, LURL, "{\"a\":1}", &LExtra); }, "{\"a\":1}"},
        {"PUT", [&] { return T.G.Put(LID, LURL, "name=put&x=é", &LExtra); }, "name=put&x=é"},
        {"PATCH", [&] { return T.G.Patch(LID, LURL, "patch body", &LExtra); }, "patch body"},
        {"DELETE", [&] { return T.G.Delete(LID, LURL, &LExtra, "gone"); }, "gone"},
        {"PUT", [&] { return T.G.Put(&LInfo, LURL, "from the request", &LExtra); }, "from the request"},
    };
    for (const TRow& R : Rows) {
        // The provider's log grows from row to row, so one more entry than before means the call
        // was sent exactly once.
        const size_t LBefore = Requests("/resource").size();
        const String LReply = R.Call();
        // The provider echoes method and body for calls other than GET: the DELETE row, for
        // example, gives "resource ok DELETE gone".
        EXPECT_EQ(std::string(R.Method) == "GET" ? "resource ok" : "resource ok " + std::string(R.Method) + " " + R.Body,
                  LReply)
            << R.Method;
        const auto LSeen = Requests("/resource");
        ASSERT_EQ(LBefore + 1, LSeen.size()) << R.Method;
        EXPECT_EQ(R.Method, LSeen.back().Method);
        // The line carries the provider's access token and not LID, which means nothing outside
        // the gateway.
        EXPECT_EQ("Bearer " + LAccess, LSeen.back().Header("Authorization")) << R.Method;
        EXPECT_EQ("7", LSeen.back().Header("X-Trace")) << R.Method;
        EXPECT_EQ(R.Body, LSeen.back().Body) << R.Method;
    }
    // An unknown identifier still sends the line, empty, and the
    // provider's refusal raises.
    EXPECT_ANY_THROW(T.G.Post("unknown", LURL, "x", nullptr));
    // The entry before the last is the final row's PUT, answered with 200. The refused POST is
    // therefore the one request added after it.
    EXPECT_EQ(200, Requests("/resource").end()[-2].Status);
    EXPECT_EQ(401, Requests("/resource").back().Status);
    EXPECT_EQ(0u, Requests("/resource").back().Header("Authorization").rfind("Bearer", 0));
    // The token of the earlier calls must not linger in the client and go out with a call made for
    // another identifier.
    EXPECT_EQ(std::string::npos, Requests("/resource").back().Header("Authorization").find(LAccess));
}

}  // namespace
}  // namespace qzv
