// The OAuth2 client without a browser: its options, the authorization URL,
// the form bodies of its token requests, what Start checks, and, against
// the tests' OAuth 2.0 server (python3-oauthlib), client credentials,
// refresh requests and their schedule on a timer the test ticks, the
// Handled of each token event and a token URL that is not HTTPS.
#include "websocket/oauth/qzvHTTP_OAuth2_Client.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/base/qzvBase_Helpers.h"
#include "support/HTTPReplies.h"
#include "support/LineServer.h"
#include "support/TempFolder.h"
#include "websocket/oauth/OAuth2TestKit.h"

namespace qzv {
namespace {

using test::TEventLog;
using test::TFakeRefreshTimer;
using test::TTestOAuth2;

//--- Without a peer ------------------------------------------------------------------------------

TEST(OAuth2Options, CopiesLeaveTheStateAndSurviveTheirSource) {
    // On the heap, so that reset destroys the source before the copies are read; a copy that
    // merely referred to it would not survive that.
    auto LSource = std::make_unique<TqzvHTTPOAuth2_Options>();
    LSource->ClientId = "id";
    LSource->ClientSecret = "secret";
    LSource->Username = "user";
    LSource->Password = "pw";
    LSource->GrantType = auth2ClientCredentials;
    // Set so that a copied state would show: "S1" is no GUID and would fail the last check on
    // these options.
    LSource->SetState("S1");
    TqzvHTTPComponentClient_OAuth2 LClient;
    LClient.SetOAuth2Options(*LSource);
    LSource.reset();
    const TqzvHTTPOAuth2_Options& O = LClient.OAuth2Options();
    EXPECT_EQ("id", O.ClientId);
    EXPECT_EQ("secret", O.ClientSecret);
    EXPECT_EQ("user", O.Username);
    EXPECT_EQ("pw", O.Password);
    EXPECT_EQ(auth2ClientCredentials, O.GrantType);
    // Not copied: read while empty, it is made.
    EXPECT_TRUE(test::IsGuidHex(LClient.OAuth2Options().State()));

    auto LHTTP = std::make_unique<TqzvHTTPClient_Options>();
    LHTTP->LogOptions.FileName = "token.log";
    LHTTP->TLSOptions.RootCertFile = "root.pem";
    // A list inside the options: its entry has to be copied along, not shared with the source that
    // is about to go.
    LHTTP->TLSOptions.ALPNProtocols.Add("http/1.1");
    LClient.SetHTTPClientOptions(*LHTTP);
    LHTTP.reset();
    EXPECT_EQ("token.log", LClient.HTTPClientOptions().LogOptions.FileName);
    EXPECT_EQ("root.pem", LClient.HTTPClientOptions().TLSOptions.RootCertFile);
    EXPECT_EQ(1, LClient.HTTPClientOptions().TLSOptions.ALPNProtocols.Count());
    // Set nowhere in this test, so this is the default: certificate checking is on, and copying
    // the options keeps it on.
    EXPECT_TRUE(LClient.HTTPClientOptions().TLSOptions.VerifyCertificate);
}

TEST(OAuth2AuthorizeURL, IsTheParameterTextParamsEncoded) {
    TqzvHTTPComponentClient_OAuth2 LClient;
    LClient.AuthorizationServerOptions().AuthURL = "https://auth.example.test/authorize";
    LClient.OAuth2Options().ClientId = "abc";
    LClient.AuthorizationServerOptions().Scope.Add("openid");
    // The state is empty here, so building the URL makes one. It stays in the options, where the
    // redirect will later be compared with it.
    const String LURL = LClient.BuildAuthorizeURL();
    EXPECT_TRUE(test::IsGuidHex(LClient.OAuth2Options().State()));
    EXPECT_EQ("https://auth.example.test/authorize?response_type=code&client_id=abc&redirect_uri=http://127.0.0.1:8080"
              "&scope=openid&state=" + LClient.OAuth2Options().State(),
              LURL);

    // Blanks of the scope text are escaped; an empty client id and an
    // explicit redirect URL show as they are.
    LClient.OAuth2Options().ClientId.clear();
    LClient.AuthorizationServerOptions().Scope.Add("email");
    // From here on the explicit URL takes the place of the one made from the local address and
    // port, 8080 by default.
    LClient.LocalServerOptions().RedirectURL = "https://app.test/cb";
    LClient.OAuth2Options().SetState("ST");
    EXPECT_EQ("https://auth.example.test/authorize?response_type=code&redirect_uri=https://app.test/cb"
              "&scope=openid%20email&state=ST",
              LClient.BuildAuthorizeURL());
    LClient.AuthorizationServerOptions().Scope.Clear();
    EXPECT_EQ("https://auth.example.test/authorize?response_type=code&redirect_uri=https://app.test/cb&scope=&state=ST",
              LClient.BuildAuthorizeURL());
}

// The bodies as they would go out, caught before anything is sent.
class OAuth2RequestBodies : public ::testing::Test {
protected:
    void SetUp() override {
        C.AuthorizationServerOptions().TokenURL = "https://auth.example.test/token";
        C.AuthorizationServerOptions().Scope.Add("openid");
        C.AuthorizationServerOptions().Scope.Add("email");
        C.OAuth2Options().ClientId = "abc";
        // Contains the characters that have a meaning in a form body: "&" and "=" would split the
        // field, "+" and "%" would be decoded into something else.
        C.OAuth2Options().ClientSecret = "p&q=r s+t/%";
        // Both events have the same signature, so one handler serves both. It keeps the last URL
        // and body and claims the event, which stops the request before it is sent; the host need
        // not exist.
        auto LCatch = [this](TObject*, String& AURL, String& AParameters, bool& AHandled) {
            URL = AURL;
            Body = AParameters;
            AHandled = true;
        };
        C.OnBeforeAccessToken = LCatch;
        C.OnBeforeRefreshToken = LCatch;
    }

    TqzvHTTPComponentClient_OAuth2 C;
    String URL, Body;
};

TEST_F(OAuth2RequestBodies, EveryNameAndValueIsFormEncodedOnce) {
    String LMessage, LReply;
    // A code out of a redirect may try to add fields of its own.
    EXPECT_FALSE(C.ExchangeAuthorizationCode("a+b/c=d%e&client_id=evil&x=y z", LMessage, LReply));
    EXPECT_EQ("https://auth.example.test/token", URL);
    // The injected "&client_id=evil" arrives as "%26client_id%3Devil" and so remains part of the
    // code's value; the real client_id follows once. A blank becomes "+", and a real "+" becomes
    // "%2B" to keep the two apart.
    EXPECT_EQ("grant_type=authorization_code&code=a%2Bb%2Fc%3Dd%25e%26client_id%3Devil%26x%3Dy+z"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080&client_id=abc&client_secret=p%26q%3Dr+s%2Bt%2F%25",
              Body);
    EXPECT_TRUE(LMessage.empty());
    EXPECT_TRUE(LReply.empty());

    // A refresh sends the scope, with its entries joined by a blank, but no redirect URL.
    C.Refresh("r+1/=");
    EXPECT_EQ("grant_type=refresh_token&refresh_token=r%2B1%2F%3D&scope=openid+email&client_id=abc"
              "&client_secret=p%26q%3Dr+s%2Bt%2F%25",
              Body);

    // The grant type of the options chooses the body, not the method called: the same exchange
    // method now asks for client credentials and needs no code.
    C.OAuth2Options().GrantType = auth2ClientCredentials;
    // An empty secret is left out of the body entirely, not sent as an empty field.
    C.OAuth2Options().ClientSecret.clear();
    // In the form body the redirect URL is escaped like any other value, its "?" and "=" included,
    // whereas the authorization URL carries it as it is.
    C.LocalServerOptions().RedirectURL = "https://app.test/cb?a=1";
    EXPECT_FALSE(C.ExchangeAuthorizationCode(String(), LMessage, LReply));
    EXPECT_EQ("grant_type=client_credentials&scope=openid+email&redirect_uri=https%3A%2F%2Fapp.test%2Fcb%3Fa%3D1"
              "&client_id=abc",
              Body);
}

// Every row gets one check further than the row before, up to the browser, which fixes the order:
// authorization URL, token URL, client id, browser. The last row fails at the browser step as
// well, but without a launch.
TEST(OAuth2Start, ChecksTheAddressesAndTheBrowserAndStopsTheLocalServer) {
    struct TRow {
        const char* AuthURL;
        const char* TokenURL;
        const char* ClientId;
        bool BrowserOpens;
        const char* Message;
        size_t Launches;
    };
    const TRow LRows[] = {
        {"", "", "", true, RSOAuth2AuthURLEmpty, 0},
        {"https://a.test/auth", "", "", true, RSOAuth2TokenURLEmpty, 0},
        {"https://a.test/auth", "https://a.test/token", "", true, RSOAuth2ClientIdEmpty, 0},
        {"https://a.test/auth", "https://a.test/token", "abc", false, RSOAuth2BrowserNotOpened, 1},
        // The shell refuses it before any launcher runs.
        {"file:///etc/passwd", "https://a.test/token", "abc", true, RSOAuth2BrowserNotOpened, 0},
    };
    for (const TRow& R : LRows) {
        std::vector<String> LOpened;
        win::SetShellLauncher([&](const std::vector<String>& AArguments) {
            // The URL is the second argument of the launch; at() throws should it be missing,
            // where an index would read past the end.
            LOpened.push_back(AArguments.at(1));
            return R.BrowserOpens;
        });
        TTestOAuth2 LClient;
        // Port 0 lets the system pick a free one, so the rows depend on no fixed port.
        LClient.LocalServerOptions().Port = 0;
        LClient.AuthorizationServerOptions().AuthURL = R.AuthURL;
        LClient.AuthorizationServerOptions().TokenURL = R.TokenURL;
        LClient.OAuth2Options().ClientId = R.ClientId;
        try {
            LClient.Start();
            // Records the failure and goes on; it throws nothing, so the catch below is not
            // entered by mistake.
            ADD_FAILURE() << "no exception: " << R.Message;
        } catch (const Exception& E) {
            EXPECT_EQ(R.Message, E.Message());
        }
        // The local server object is there even after a failed Start, but stopped. The assertion
        // protects the calls through the pointer that follow.
        ASSERT_NE(nullptr, LClient.LocalServer()) << R.Message;
        EXPECT_FALSE(LClient.LocalServer()->Active()) << R.Message;
        // 0 for the first three rows: the checks of the options come before the browser is tried.
        EXPECT_EQ(R.Launches, LOpened.size()) << R.Message;
    }
    // The launcher refers to locals of a row that has ended, so it must not stay installed for
    // later tests.
    win::SetShellLauncher(nullptr);
}

TEST(OAuth2Start, AHandledBeforeAuthorizeCodeOpensNoBrowserAndKeepsTheServer) {
    std::vector<String> LOpened;
    win::SetShellLauncher([&](const std::vector<String>& AArguments) {
        LOpened.push_back(AArguments.at(1));
        return true;
    });
    TTestOAuth2 LClient;
    LClient.LocalServerOptions().Port = 0;
    LClient.AuthorizationServerOptions().AuthURL = "https://a.test/auth";
    LClient.AuthorizationServerOptions().TokenURL = "https://a.test/token";
    LClient.OAuth2Options().ClientId = "abc";
    String LSeen;
    // The handler sees the finished URL, state included, so an application can show the page
    // itself. Claiming the event skips the launch but leaves the local server listening for the
    // redirect.
    LClient.OnBeforeAuthorizeCode = [&](TObject*, String& AURL, bool& AHandled) {
        LSeen = AURL;
        AHandled = true;
    };
    LClient.Start();
    EXPECT_TRUE(LOpened.empty());
    EXPECT_TRUE(LClient.LocalServer()->Active());
    EXPECT_NE(std::string::npos, LSeen.find("state=" + LClient.OAuth2Options().State()));

    // A handler may change the URL the browser is sent to.
    LClient.OnBeforeAuthorizeCode = [](TObject*, String& AURL, bool&) { AURL += "&prompt=consent"; };
    // A second Start while the local server is still active from the first one; it has to succeed
    // too.
    LClient.Start();
    ASSERT_EQ(1u, LOpened.size());
    // No redirect has come, so the state is still the one Start used and building the URL again
    // gives the same text.
    EXPECT_EQ(LClient.BuildAuthorizeURL() + "&prompt=consent", LOpened[0]);
    win::SetShellLauncher(nullptr);
}

//--- Against the tests' OAuth 2.0 server ---------------------------------------------------------

class OAuth2Tokens : public test::TOAuth2ServerSuite {
protected:
    void SetUp() override {
        TOAuth2ServerSuite::SetUp();
        // The tests change these settings, among them the basic user and the fixed token reply, so
        // they are put back before every test.
        Oracle->Set(R"({"client_id": "abc", "client_secret": "s3+cr/et=", "basic_user": "", "basic_password": "",
                        "expires_in": 3600, "refresh": "rotate", "token_reply": null, "reject_codes": false})");
        C.SetRefreshTimerFactory(Timer.Factory());
        Configure(C);
        // With this grant Start asks the token endpoint directly; no browser and no redirect take
        // part.
        C.OAuth2Options().GrantType = auth2ClientCredentials;
        C.LocalServerOptions().Port = 0;
        Events.Watch(C);
    }

    std::vector<test::TOAuth2OracleRequest> TokenRequests() const { return Requests("/token"); }
    // The token endpoint answers this from now on.
    void ReplyWith(int AStatus, const std::string& ABody) {
        // The body is itself text inside JSON, so JsonString quotes and escapes it; pasted in as
        // it is, the quotes of a JSON reply would break the setting. The reply stays in force
        // until it is replaced or set to null.
        Oracle->Set(R"({"token_reply": {"status": )" + std::to_string(AStatus) + R"(, "body": )" +
                    test::JsonString(ABody) + "}}");
    }

    TFakeRefreshTimer Timer;
    TEventLog Events;
    // The last member, so it is destroyed before the timer and the event log it was connected to.
    TTestOAuth2 C;
};

TEST_F(OAuth2Tokens, ClientCredentialsHandTheTokenOutInsideStart) {
    // The request and its events run inside this call on the test's thread, so both records can be
    // read right after it without waiting.
    C.Start();
    // Before Start returned.
    const auto LLines = Events.Lines();
    const auto LRequests = TokenRequests();
    ASSERT_EQ(1u, LRequests.size());
    const std::string LToken = LRequests[0].ReplyMember("access_token");
    ASSERT_FALSE(LToken.empty()) << LRequests[0].Reply;
    EXPECT_EQ(std::vector<std::string>{"AuthToken Bearer " + LToken}, LLines);
    // The redirect URL names the port option as it stands (0 here).
    EXPECT_EQ("grant_type=client_credentials&scope=openid+email&redirect_uri=http%3A%2F%2F127.0.0.1%3A0"
              "&client_id=abc&client_secret=s3%2Bcr%2Fet%3D",
              LRequests[0].Body);
    EXPECT_EQ("application/json", LRequests[0].Header("Accept"));
    EXPECT_EQ("application/x-www-form-urlencoded", LRequests[0].Header("Content-Type"));
    // The client's id and secret went in the body. A Basic header belongs to Username and
    // Password, which are empty in this test.
    EXPECT_EQ("", LRequests[0].Header("Authorization"));
    // No refresh token: nothing to schedule.
    EXPECT_FALSE(Timer.Enabled());
    // In seconds, as the server gave it, and kept even though no refresh was scheduled.
    EXPECT_EQ(3600, C.ExpiresIn());
}

TEST_F(OAuth2Tokens, ClientCredentialsWithBasicAuthentication) {
    // Basic authentication separates name and password at the first colon, so a password may
    // contain one, as this does, along with a blank.
    Oracle->Set(R"({"basic_user": "svc-1", "basic_password": "p@ss w:rd"})");
    C.OAuth2Options().Username = "svc-1";
    C.OAuth2Options().Password = "p@ss w:rd";
    C.Start();
    const auto LRequests = TokenRequests();
    ASSERT_EQ(1u, LRequests.size());
    EXPECT_EQ("Basic c3ZjLTE6cEBzcyB3OnJk", LRequests[0].Header("Authorization"));
    ASSERT_EQ(1u, Events.Lines().size()) << LRequests[0].Reply;
    // Searching backwards from position 0 can match at the start alone, so 0 means that the line
    // begins with this text; the token behind it varies.
    EXPECT_EQ(0u, Events.Lines()[0].rfind("AuthToken Bearer ", 0)) << Events.Lines()[0];
}

// Runs a client with a timer of its own through a first token and, where the row has one, a
// refresh, and reads after both whether the timer is on and for how long.
TEST_F(OAuth2Tokens, RefreshesAreScheduledFromTheReplies) {
    struct TRow {
        const char* Name;
        std::string FirstReply;   // to the client-credentials request
        std::string RefreshReply; // to the refresh that follows ("" none)
        bool FirstArmed;
        // In milliseconds; 0 where the timer was never set.
        int32_t FirstInterval;
        bool RefreshArmed;
        int32_t RefreshInterval;
    };
    // After a first token the timer gets half the lifetime: 61 s gives 30 s, rounded down, while
    // 60 s gives none. After a refresh it gets the whole. The interval must fit 32 bits in
    // milliseconds: 2147483 s is 2147483000 and fits, 3000000 s does not, nor does half of 5000000
    // s. The timer then stays off and keeps its last interval, as the 1800000 of the fifth row
    // shows. A lifetime given as text, "61", counts as well.
    const TRow LRows[] = {
        {"an hour: half of it, then the whole",
         R"({"access_token": "t1", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "r1"})",
         R"({"access_token": "t2", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "r2"})", true,
         1800000, true, 3600000},
        {"a minute: none", R"({"access_token": "t1", "token_type": "Bearer", "expires_in": 60, "refresh_token": "r1"})",
         "", false, 0, false, 0},
        {"61 s: 30 s", R"({"access_token": "t1", "token_type": "Bearer", "expires_in": "61", "refresh_token": "r1"})",
         "", true, 30000, false, 0},
        {"no refresh token: none", R"({"access_token": "t1", "token_type": "Bearer", "expires_in": 3600})", "", false,
         0, false, 0},
        {"a refresh past 2147483 s leaves the timer off",
         R"({"access_token": "t1", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "r1"})",
         R"({"access_token": "t2", "token_type": "Bearer", "expires_in": 3000000})", true, 1800000, false, 1800000},
        {"a first token past twice that leaves it off",
         R"({"access_token": "t1", "token_type": "Bearer", "expires_in": 5000000, "refresh_token": "r1"})", "", false,
         0, false, 0},
        {"a refresh without expires_in keeps the last lifetime",
         R"({"access_token": "t1", "token_type": "Bearer", "expires_in": 600, "refresh_token": "r1"})",
         R"({"access_token": "t2", "token_type": "Bearer"})", true, 300000, true, 600000},
    };
    for (const TRow& R : LRows) {
        // New for each row, so that an interval left by the row before cannot pass for this row's
        // result.
        TFakeRefreshTimer LTimer;
        TTestOAuth2 LClient;
        LClient.SetRefreshTimerFactory(LTimer.Factory());
        // The addresses, the credentials and the settings for reaching the test server are taken
        // from the fixture's client; the row's client differs in its timer and its local port.
        LClient.SetAuthorizationServerOptions(C.AuthorizationServerOptions());
        LClient.SetOAuth2Options(C.OAuth2Options());
        LClient.SetHTTPClientOptions(C.HTTPClientOptions());
        LClient.LocalServerOptions().Port = 0;
        ReplyWith(200, R.FirstReply);
        LClient.Start();
        EXPECT_EQ(R.FirstArmed, LTimer.Enabled()) << R.Name;
        EXPECT_EQ(R.FirstInterval, LTimer.Interval()) << R.Name;
        if (R.RefreshReply.empty()) continue;
        // Changed between Start and the tick, so that the first request gets the one reply and the
        // refresh the other.
        ReplyWith(200, R.RefreshReply);
        // Runs the refresh to its end before it returns, so the new schedule can be read at once.
        LTimer.Tick();
        EXPECT_EQ(R.RefreshArmed, LTimer.Enabled()) << R.Name;
        EXPECT_EQ(R.RefreshInterval, LTimer.Interval()) << R.Name;
    }
    const auto LRequests = TokenRequests();
    // Seven first requests and three refreshes, from the first, fifth and last rows. Index 1 is
    // thus the refresh of the first row.
    ASSERT_EQ(10u, LRequests.size());
    EXPECT_EQ("r1", LRequests[1].Form().at("refresh_token"));
}

TEST_F(OAuth2Tokens, TheTimerRefreshesWithTheHeldTokenAtTheRealServer) {
    // A token with a refresh token, then refreshes through oauthlib: a new
    // refresh token each time, then none (the held one stays in use).
    test::TTempFolder LLogs("qzv_oauth2_refresh_log");
    C.HTTPClientOptions().LogOptions.FileName = LLogs.File("token.log");
    ReplyWith(200, R"({"access_token": "first", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "seed"})");
    C.Start();
    ASSERT_TRUE(Timer.Enabled());
    // Ends the fixed reply, so from here on the real endpoint judges what the client sends.
    Oracle->Set(R"({"token_reply": null})");
    // The server does not know "seed".
    Timer.Tick();
    auto LLines = Events.Lines();
    ASSERT_EQ(3u, LLines.size());
    EXPECT_EQ("ErrorRefreshToken invalid_grant |  |  | {\"error\": \"invalid_grant\"}", LLines[1]);
    EXPECT_EQ("AuthTokenError invalid_grant | ", LLines[2]);

    // A real refresh token: from a code the server issued (reached as a
    // browser would, without one).
    C.OAuth2Options().GrantType = auth2Code;
    // Nothing has to listen at this address: curl is not told to follow the redirect and prints
    // the target instead. Server and client must both name it, since it is sent again with the
    // code.
    Oracle->Set(R"({"redirect_uri": "http://127.0.0.1:1"})");
    C.LocalServerOptions().RedirectURL = "http://127.0.0.1:1";
    const test::TSubprocessResult LAuthorize = test::RunCurl(
        {"--cacert", Oracle->RootCertFile(), "-o", "/dev/null", "-w", "%{redirect_url}",
         Oracle->Url("/authorize?response_type=code&client_id=abc&redirect_uri=http://127.0.0.1:1&scope=openid%20email")});
    const std::string LCode = test::DecodeForm(LAuthorize.Output.substr(LAuthorize.Output.find('?') + 1)).at("code");
    String LMessage, LBody;
    // Succeeds as a first token would: the refresh token is held, replacing "seed", and the timer
    // is set to half of the lifetime again.
    ASSERT_TRUE(C.ExchangeAuthorizationCode(LCode, LMessage, LBody)) << LBody;
    EXPECT_EQ(RSOAuth2TokenSuccess, LMessage);
    EXPECT_EQ(1800000, Timer.Interval());
    const std::string LRefresh1 = test::JsonMember(LBody, "refresh_token");
    ASSERT_FALSE(LRefresh1.empty());

    Events.Clear();
    Timer.Tick();  // rotates
    Oracle->Set(R"({"refresh": "none"})");
    Timer.Tick();  // no new refresh token
    Timer.Tick();  // so the second is sent again
    const auto LRequests = TokenRequests();
    // Start, the refused refresh and the exchange make three, the ticks three more, so the ticks
    // are at index 3 to 5.
    ASSERT_EQ(6u, LRequests.size());
    EXPECT_EQ(LRefresh1, LRequests[3].Form().at("refresh_token"));
    const std::string LRefresh2 = LRequests[3].ReplyMember("refresh_token");
    ASSERT_FALSE(LRefresh2.empty());
    EXPECT_NE(LRefresh1, LRefresh2);
    // The second tick sends what the first one got. Its own reply brings no refresh token, so the
    // third tick sends LRefresh2 again; a client that took over the missing one would send an
    // empty value.
    EXPECT_EQ(LRefresh2, LRequests[4].Form().at("refresh_token"));
    EXPECT_EQ("", LRequests[4].ReplyMember("refresh_token"));
    EXPECT_EQ(LRefresh2, LRequests[5].Form().at("refresh_token"));
    EXPECT_EQ("refresh_token", LRequests[5].Form().at("grant_type"));
    EXPECT_EQ("openid email", LRequests[5].Form().at("scope"));
    LLines = Events.Lines();
    ASSERT_EQ(3u, LLines.size());
    for (size_t I = 0; I < 3; ++I) EXPECT_EQ("AuthToken Bearer " + LRequests[3 + I].ReplyMember("access_token"), LLines[I]);
    EXPECT_TRUE(Timer.Enabled());
    // The whole 3600 s now, since the last token came from a refresh; after the exchange it was
    // half.
    EXPECT_EQ(3600000, Timer.Interval());

    // Stop ends the schedule.
    C.Stop();
    EXPECT_FALSE(Timer.Enabled());

    // The log of the requests holds none of the credentials in clear.
    const std::string LLog = test::ReadTextFile(LLogs.File("token.log"));
    EXPECT_NE(std::string::npos, LLog.find("grant_type=refresh_token&refresh_token=********")) << LLog;
    // Tokens and code as the server gave them, and the secret both plain and as the form body
    // carries it.
    std::vector<std::string> LSecrets = {LCode, LRefresh1, LRefresh2, "s3+cr/et=", "s3%2Bcr%2Fet%3D"};
    for (size_t I = 3; I < 6; ++I) LSecrets.push_back(LRequests[I].ReplyMember("access_token"));
    for (const std::string& LSecret : LSecrets) {
        // An empty value would be found in any log and fail the search for no reason, so a minimum
        // length is asserted first.
        ASSERT_GE(LSecret.size(), 5u);
        EXPECT_EQ(std::string::npos, LLog.find(LSecret)) << LSecret;
    }
}

TEST_F(OAuth2Tokens, HandledInTheTokenEventsStopsTheStep) {
    ReplyWith(200, R"({"access_token": "t1", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "r1"})");
    struct TCalls {
        int BeforeAccess = 0, AfterAccess = 0, BeforeRefresh = 0, AfterRefresh = 0;
    } LCalls;
    // The handlers read these flags by reference, so the steps below change what is claimed
    // without installing the handlers again.
    bool LHandleBeforeAccess = true, LHandleAfterAccess = false, LHandleBeforeRefresh = false,
         LHandleAfterRefresh = false;
    C.OnBeforeAccessToken = [&](TObject*, String&, String&, bool& AHandled) {
        ++LCalls.BeforeAccess;
        AHandled = LHandleBeforeAccess;
    };
    C.OnAfterAccessToken = [&](TObject*, const String& AToken, const String& AType, const String& AExpires,
                               const String& ARefresh, const String&, const String&, bool& AHandled) {
        ++LCalls.AfterAccess;
        // Holds in both calls: they belong to Start, and the reply stays the same until the
        // refresh part replaces it.
        EXPECT_EQ("t1 Bearer 3600 r1", AToken + " " + AType + " " + AExpires + " " + ARefresh);
        AHandled = LHandleAfterAccess;
    };
    C.OnBeforeRefreshToken = [&](TObject*, String&, String&, bool& AHandled) {
        ++LCalls.BeforeRefresh;
        AHandled = LHandleBeforeRefresh;
    };
    C.OnAfterRefreshToken = [&](TObject*, const String&, const String&, const String&, const String&, const String&,
                                const String&, bool& AHandled) {
        ++LCalls.AfterRefresh;
        AHandled = LHandleAfterRefresh;
    };

    // Before the access token: nothing is sent.
    C.Start();
    EXPECT_EQ(1, LCalls.BeforeAccess);
    EXPECT_TRUE(TokenRequests().empty());
    // After it: no token goes out and nothing is scheduled or held.
    LHandleBeforeAccess = false;
    LHandleAfterAccess = true;
    C.Start();
    EXPECT_EQ(1, LCalls.AfterAccess);
    EXPECT_TRUE(Events.Lines().empty());
    // Not merely disabled: no timer was ever made, because the claimed event ended the step before
    // the schedule.
    EXPECT_EQ(0, Timer.Made());
    // Unhandled: the token goes out and is refreshed on the timer.
    LHandleAfterAccess = false;
    C.Start();
    EXPECT_EQ(std::vector<std::string>{"AuthToken Bearer t1"}, Events.Lines());
    ASSERT_TRUE(Timer.Enabled());
    // Before the refresh: nothing is sent.
    LHandleBeforeRefresh = true;
    Timer.Tick();
    EXPECT_EQ(1, LCalls.BeforeRefresh);
    // The two requests of the second and third Start; the tick added none.
    EXPECT_EQ(2u, TokenRequests().size());
    // A tick turns the timer off first, and a completed refresh is what turns it on again. A
    // claimed event leaves it off.
    EXPECT_FALSE(Timer.Enabled());
    // After it: no token goes out, the held refresh token stays, nothing
    // is scheduled.
    LHandleBeforeRefresh = false;
    LHandleAfterRefresh = true;
    ReplyWith(200, R"({"access_token": "t2", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "r2"})");
    // The reply brings "r2", but the claimed event keeps it from being taken over, which the last
    // tick below shows.
    C.Refresh("r1");
    EXPECT_EQ(1, LCalls.AfterRefresh);
    EXPECT_EQ(1u, Events.Lines().size());
    EXPECT_FALSE(Timer.Enabled());
    LHandleAfterRefresh = false;
    Timer.Tick();  // disabled, but a tick still uses the held token
    const auto LRequests = TokenRequests();
    // Two from Start, one from Refresh and one from the tick. Index 3 sends "r1", so "r2" was
    // indeed not held.
    ASSERT_EQ(4u, LRequests.size());
    EXPECT_EQ("r1", LRequests[3].Form().at("refresh_token"));
    EXPECT_EQ("AuthToken Bearer t2", Events.Lines().back());
}

TEST_F(OAuth2Tokens, ReplyRowsOfRefreshes) {
    struct TRow {
        int Status;
        std::string Body;
        std::vector<std::string> Lines;
    };
    // The same reading of replies as for a code exchange. 201 counts as success, and for 200 and
    // 400 an error member is reported under its own name. Otherwise the error is "invalid_request"
    // with the raw body as description, as for the 503 or the text that is no JSON.
    const std::vector<TRow> LRows = {
        {200, R"({"error": "temporarily_unavailable", "error_description": "busy"})",
         {"ErrorRefreshToken temporarily_unavailable | busy |  | "
          R"({"error": "temporarily_unavailable", "error_description": "busy"})",
          "AuthTokenError temporarily_unavailable | busy"}},
        {200, "not json", {"ErrorRefreshToken invalid_request | not json |  | ", "AuthTokenError invalid_request | not json"}},
        {200, R"({"access_token": "", "token_type": "Bearer"})",
         {R"(ErrorRefreshToken invalid_request | {"access_token": "", "token_type": "Bearer"} |  | )",
          R"(AuthTokenError invalid_request | {"access_token": "", "token_type": "Bearer"})"}},
        {201, R"({"access_token": "t201", "token_type": "Bearer"})", {"AuthToken Bearer t201"}},
        {400, R"({"error": "invalid_grant", "error_description": "gone", "error_uri": "https://e.test/x"})",
         {R"(ErrorRefreshToken invalid_grant | gone | https://e.test/x | {"error": "invalid_grant", "error_description": "gone", "error_uri": "https://e.test/x"})",
          "AuthTokenError invalid_grant | gone"}},
        {503, "down", {"ErrorRefreshToken invalid_request | down |  | ", "AuthTokenError invalid_request | down"}},
    };
    for (const TRow& R : LRows) {
        Events.Clear();
        ReplyWith(R.Status, R.Body);
        // An error reply is no exception: Refresh returns normally and the events are the whole
        // report, complete by the time it returns.
        C.Refresh("r1");
        EXPECT_EQ(R.Lines, Events.Lines()) << R.Status << " " << R.Body;
    }
}

TEST_F(OAuth2Tokens, ATokenURLThatIsNotHTTPSSendsNothing) {
    int LBefore = 0;
    // Counts without claiming, so that nothing but the scheme of the URL can be what stops the
    // request.
    C.OnBeforeRefreshToken = [&](TObject*, String&, String&, bool&) { ++LBefore; };
    C.OnBeforeAccessToken = [&](TObject*, String&, String&, bool&) { ++LBefore; };
    // The server's own host, port and path; just the scheme differs from an address that works.
    C.AuthorizationServerOptions().TokenURL = "http://127.0.0.1:" + std::to_string(Oracle->Port()) + "/token";
    C.Refresh("r1");
    C.Start();
    String LMessage, LBody;
    EXPECT_FALSE(C.ExchangeAuthorizationCode("code", LMessage, LBody));
    // One for each of Refresh, Start and the exchange: the event comes first and the scheme is
    // judged after it. A handler that ran is therefore no sign that a request went out.
    EXPECT_EQ(3, LBefore);
    EXPECT_TRUE(TokenRequests().empty());
    EXPECT_TRUE(Events.Lines().empty());
    // Any case of the scheme is HTTPS.
    C.AuthorizationServerOptions().TokenURL = "HTTPS://127.0.0.1:" + std::to_string(Oracle->Port()) + "/token";
    C.Start();
    // The three attempts before sent nothing, so this single request is the one just made.
    EXPECT_EQ(1u, TokenRequests().size());
}

TEST_F(OAuth2Tokens, ATimedRefreshThatCannotConnectReportsATimerException) {
    const test::TRefusedPort LRefused;
    ReplyWith(200, R"({"access_token": "t1", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "r1"})");
    C.Start();
    // Drops the token line from Start, so the count below covers the tick alone.
    Events.Clear();
    // Changed after Start: the client reads the token URL when it refreshes, so a schedule made
    // earlier goes to the new address.
    C.AuthorizationServerOptions().TokenURL = "https://127.0.0.1:" + std::to_string(LRefused.Port()) + "/token";
    // A timer has no caller to throw to, so the failure is caught and turned into an event.
    Timer.Tick();
    const auto LLines = Events.Lines();
    ASSERT_EQ(1u, LLines.size());
    // Compared up to the separator, since the text of the connection error follows it.
    EXPECT_EQ(0u, LLines[0].rfind("AuthTokenError TimerException | ", 0)) << LLines[0];
    // From Refresh, the same failure reaches the caller.
    EXPECT_THROW(C.Refresh("r1"), Exception);
}

TEST_F(OAuth2Tokens, TheDefaultTimerRefreshesOnAThreadOfItsOwn) {
    // Gets no timer factory, unlike the clients of the other tests, and therefore uses the timer
    // the client makes for itself.
    TTestOAuth2 LClient;
    LClient.SetAuthorizationServerOptions(C.AuthorizationServerOptions());
    LClient.SetOAuth2Options(C.OAuth2Options());
    LClient.SetHTTPClientOptions(C.HTTPClientOptions());
    LClient.LocalServerOptions().Port = 0;
    // The handler runs once on the test's thread and later on the timer's, and both add to the
    // same vector.
    std::mutex LLock;
    std::vector<std::thread::id> LThreads;
    test::TEventCounter LRefreshed;
    LClient.OnAfterRefreshToken = [&](TObject*, const String&, const String&, const String&, const String&,
                                      const String&, const String&, bool&) {
        {
            std::lock_guard<std::mutex> LGuard(LLock);
            LThreads.push_back(std::this_thread::get_id());
        }
        // Bumped after the thread id is stored, so a count of 2 means that LThreads has at least
        // two entries.
        LRefreshed.Bump();
    };
    ReplyWith(200, R"({"access_token": "t1", "token_type": "Bearer", "expires_in": 3600, "refresh_token": "r1"})");
    LClient.Start();
    // A lifetime of one second: the timer comes back after it.
    ReplyWith(200, R"({"access_token": "t2", "token_type": "Bearer", "expires_in": 1})");
    // Called directly, this is the first refresh. Its one-second lifetime is used whole, so the
    // timer fires after about a second; the minute a first token has to exceed does not apply
    // here.
    LClient.Refresh("r1");
    // Waits for the direct refresh and one by the timer, with 20 s as the limit; asserted because
    // LThreads[1] is read below.
    ASSERT_TRUE(LRefreshed.WaitFor(2, 20000));
    // The refreshes would go on every second, as the reply stays the same, so the client is
    // stopped before the results are read.
    LClient.Stop();
    std::lock_guard<std::mutex> LGuard(LLock);
    EXPECT_EQ(std::this_thread::get_id(), LThreads[0]);
    EXPECT_NE(std::this_thread::get_id(), LThreads[1]);
    // Index 0 is Start, 1 the direct refresh and 2 the timer's. The reply to the second named no
    // refresh token, so the one from Start is still in use.
    EXPECT_EQ("r1", TokenRequests()[2].Form().at("refresh_token"));
}

}  // namespace
}  // namespace qzv
