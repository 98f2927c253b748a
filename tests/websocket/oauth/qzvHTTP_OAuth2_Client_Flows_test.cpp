// The OAuth2 client's authorization-code flow end to end: curl is the
// browser, the tests' OAuth 2.0 server (python3-oauthlib) signs the user in
// at once and redirects to the client's local server, which exchanges the
// code. Also the redirects a browser (or someone else) may bring: another
// state, an error, a replay, "/favicon.ico".
#include "websocket/oauth/qzvHTTP_OAuth2_Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/base/qzvBase_Helpers.h"
#include "support/HTTPReplies.h"
#include "support/LineServer.h"
#include "support/TempFolder.h"
#include "websocket/oauth/OAuth2TestKit.h"

namespace qzv {
namespace {

using test::TCurlBrowser;
using test::TEventLog;
using test::TFakeRefreshTimer;
using test::TOAuth2OracleRequest;
using test::TTestOAuth2;

// curl's body, a line break and the status.
std::string Fetch(const std::string& AURL) { return test::RunCurl({"-w", "\n%{http_code}", AURL}).Output; }

// The search resumes behind the inserted text, so a replacement that itself contains AOld is not
// replaced again. AOld has to be non-empty: an empty one matches at every position and the loop
// would not end.
std::string ReplaceAll(std::string AText, const std::string& AOld, const std::string& ANew) {
    for (size_t P = 0; (P = AText.find(AOld, P)) != std::string::npos; P += ANew.size()) AText.replace(P, AOld.size(), ANew);
    return AText;
}

class OAuth2Flows : public test::TOAuth2ServerSuite {
protected:
    void SetUp() override {
        TOAuth2ServerSuite::SetUp();
        // Puts every setting these tests change back to a known value; later Set calls name just
        // the members they alter. The secret holds "+", "/" and "=", which form encoding rewrites,
        // so a missing or doubled encoding shows in what the server reads back.
        Oracle->Set(R"({"client_id": "abc", "client_secret": "s3+cr/et=", "code_style": "special",
                        "deny_scopes": false, "reject_codes": false, "token_reply": null, "refresh": "rotate",
                        "expires_in": 3600})");
        // Installed before any flow runs, so the refresh schedule is read from Timer instead of
        // being waited for.
        C.SetRefreshTimerFactory(Timer.Factory());
        Configure(C);
        C.HTTPClientOptions().LogOptions.FileName = FLogs.File("token.log");
        C.LocalServerOptions().LogOptions.Enabled = true;
        C.LocalServerOptions().LogOptions.FileName = FLogs.File("local.log");
        Port = C.ListenOnFreePort();
        // The redirect URL contains the port, which is known once ListenOnFreePort has returned;
        // the server can be told it no earlier than this.
        Oracle->Set(R"({"redirect_uri": ")" + C.LocalServerOptions().GetURL() + "\"}");
        Events.Watch(C);
    }

    std::string Log(const char* AName) const { return test::ReadTextFile(FLogs.File(AName)); }

    test::TTempFolder FLogs{"qzv_oauth2_logs"};
    TFakeRefreshTimer Timer;
    TEventLog Events;
    TCurlBrowser Browser;
    // Declared after the log folder, the timer, the events and the browser, hence destroyed before
    // them: it writes its logs into that folder and was handed the factory of Timer.
    TTestOAuth2 C;
    uint16_t Port = 0;
};

// One bearer request drives the whole flow. The values are then followed from hop to hop through
// the server's record of requests: state and code from "/authorize", the same code into "/token",
// the token from there into "/resource".
TEST_F(OAuth2Flows, TheCodeFlowGivesABearerRequestItsToken) {
    // The handler below runs on another thread than the test, so what it stores is read under this
    // lock.
    std::mutex LLock;
    std::thread::id LTokenThread;
    String LToken, LTokenType;
    // Leaves the handled flag as it came, so the token still goes on to the waiting request.
    C.OnAfterAccessToken = [&](TObject*, const String& AToken, const String& AType, const String&, const String&,
                               const String&, const String&, bool&) {
        std::lock_guard<std::mutex> LGuard(LLock);
        LTokenThread = std::this_thread::get_id();
        LToken = AToken;
        LTokenType = AType;
    };
    {
        TqzvIdHTTP LHTTP;
        LHTTP.TLSOptions().RootCertFile = Oracle->RootCertFile();
        LHTTP.Authentication().Token.OAuth = &C;
        // Start opens the browser; the token comes from the local server's
        // thread while the request waits for it.
        EXPECT_EQ("resource ok", LHTTP.Get(Oracle->Url("/resource")));
    }
    EXPECT_EQ(String(RSOAuth2TokenSuccess) + "\n200", Browser.Shown(0));
    {
        std::lock_guard<std::mutex> LGuard(LLock);
        // Get blocks the test's thread until the token is there, so the exchange has to run on a
        // different one.
        EXPECT_NE(std::this_thread::get_id(), LTokenThread);
        EXPECT_EQ("Bearer", LTokenType);
    }

    // The browser went to the authorization page with the flow's
    // parameters, in the client's form.
    const auto LAuthorize = Requests("/authorize");
    ASSERT_EQ(1u, LAuthorize.size());
    const std::string LState = LAuthorize[0].QueryForm().at("state");
    // The redirect URL stands in the query unescaped, while the blank between the two scopes
    // becomes "%20". The client secret has no place in this URL.
    EXPECT_EQ("response_type=code&client_id=abc&redirect_uri=http://127.0.0.1:" + std::to_string(Port) +
                  "&scope=openid%20email&state=" + LState,
              LAuthorize[0].Query);
    EXPECT_TRUE(test::IsGuidHex(LState)) << LState;
    const std::string LLocation = LAuthorize[0].ReplyHeader("Location");
    // DecodeForm takes the percent signs off the Location's query, so LCode is the plain code, as
    // the client should see it.
    const std::string LCode = test::DecodeForm(LLocation.substr(LLocation.find('?') + 1)).at("code");
    // Without one of these characters in the code, the encoded and the plain form would be equal
    // and the encoding check below would prove nothing.
    ASSERT_NE(std::string::npos, LCode.find_first_of("+/=")) << LCode;

    // The code went to the token endpoint encoded once.
    const auto LTokens = Requests("/token");
    ASSERT_EQ(1u, LTokens.size());
    const auto LForm = LTokens[0].Form();
    EXPECT_EQ("authorization_code", LForm.at("grant_type"));
    // A code encoded twice would fail here: its "+" would travel as "%252B", and one decoding of
    // the form would give "%2B" instead of "+".
    EXPECT_EQ(LCode, LForm.at("code"));
    EXPECT_EQ(C.LocalServerOptions().GetURL(), LForm.at("redirect_uri"));
    EXPECT_EQ("abc", LForm.at("client_id"));
    EXPECT_EQ("s3+cr/et=", LForm.at("client_secret"));
    const std::string LAccess = LTokens[0].ReplyMember("access_token");
    const std::string LRefresh = LTokens[0].ReplyMember("refresh_token");
    {
        std::lock_guard<std::mutex> LGuard(LLock);
        EXPECT_EQ(LAccess, LToken);
    }
    const auto LResource = Requests("/resource");
    ASSERT_EQ(1u, LResource.size());
    EXPECT_EQ("Bearer " + LAccess, LResource[0].Header("Authorization"));
    EXPECT_TRUE(Timer.Enabled());
    // Half of the server's 3600 s, in milliseconds: 3600 / 2 * 1000 = 1800000.
    EXPECT_EQ(1800000, Timer.Interval());
    // A flow that succeeds leaves the local server listening, which is why the replay below gets
    // an answer at all.
    EXPECT_TRUE(C.LocalServer()->Active());

    // The same redirect again, with another code: the state is spent.
    const std::string LReplay = Fetch(C.LocalServerOptions().GetURL() + "/?code=other&state=" + LState);
    // Fetch puts the status behind the last line break; searching from the end works even if the
    // page has line breaks of its own.
    EXPECT_EQ("500", LReplay.substr(LReplay.rfind('\n') + 1));
    // (The bearer request had the token events; it let go of them.)
    const auto LLines = Events.Lines();
    // A refused state gives two lines in WhatEachRedirectDoes, but one here: the AuthTokenError is
    // absent, as is the AuthToken of the flow itself.
    ASSERT_EQ(1u, LLines.size());
    // Compared with a new state, which nobody was given.
    const std::string LNew = C.OAuth2Options().State();
    EXPECT_TRUE(test::IsGuidHex(LNew));
    EXPECT_NE(LState, LNew);
    const std::string LDiffers = "State Value " + LState + " is different from request " + LNew;
    EXPECT_EQ("ErrorAuthorizeCode  | " + LDiffers + " |  | " + LState, LLines[0]);
    EXPECT_TRUE(test::StoppedByItself(C, Port));
    // Still the one request of the flow: the code "other" was refused before any exchange.
    EXPECT_EQ(1u, Requests("/token").size());

    // No log holds a credential in clear: neither the code (as it came or
    // as it was sent), nor the secret, nor a token.
    const std::string& LBody = LTokens[0].Body;
    // The first "code=" is the field itself: in "grant_type=authorization_code&code=" the earlier
    // "code" is followed by "&". The 5 skips the name and the equals sign.
    const size_t LCodeAt = LBody.find("code=") + 5;
    const std::string LSentCode = LBody.substr(LCodeAt, LBody.find('&', LCodeAt) - LCodeAt);
    const std::string LTokenLog = Log("token.log");
    const std::string LLocalLog = Log("local.log");
    EXPECT_NE(std::string::npos, LTokenLog.find("grant_type=authorization_code&code=********")) << LTokenLog;
    EXPECT_NE(std::string::npos, LLocalLog.find("GET /?code=********")) << LLocalLog;
    // The code and the secret are looked for both plain and encoded, since a log could hold either
    // form; "other" is the code of the replay, which the local server received too.
    for (const std::string& LSecret : {LCode, LSentCode, std::string("s3+cr/et="), std::string("s3%2Bcr%2Fet%3D"),
                                       LAccess, LRefresh, std::string("other")}) {
        // An empty string is found in any text and a very short one may turn up by chance, so the
        // search needs some length; "other" has exactly 5.
        ASSERT_GE(LSecret.size(), 5u);
        EXPECT_EQ(std::string::npos, LTokenLog.find(LSecret)) << LSecret;
        EXPECT_EQ(std::string::npos, LLocalLog.find(LSecret)) << LSecret;
    }
}

// The server refuses the scopes and redirects with an error in place of a code. The flow then ends
// without a token request and, unlike after a token error, the local server goes down.
TEST_F(OAuth2Flows, AnErrorRedirectEndsTheFlow) {
    Oracle->Set(R"({"deny_scopes": true})");
    C.Start();
    const std::string LState = C.OAuth2Options().State();
    // The server's own page: the client sets no answer.
    EXPECT_EQ("<HTML><BODY><B>200 OK</B></BODY></HTML>\n200", Browser.Shown(0));
    const auto LLines = Events.Lines();
    ASSERT_EQ(2u, LLines.size());
    // The fields are error, description, error URI and state. The redirect brought no description
    // and no URI, so those two are blank.
    EXPECT_EQ("ErrorAuthorizeCode invalid_scope |  |  | " + LState, LLines[0]);
    EXPECT_EQ("AuthTokenError invalid_scope | ", LLines[1]);
    EXPECT_TRUE(test::StoppedByItself(C, Port));
    EXPECT_TRUE(Requests("/token").empty());
}

// What the browser is shown and what is reported for each kind of reply
// of the token endpoint; then the same reply to a direct exchange.
TEST_F(OAuth2Flows, ReplyRowsOfTheCodeExchange) {
    struct TRow {
        const char* Name;
        std::string Settings;  // of the server
        std::string Shown;     // by the browser; "$T" the token
        std::vector<std::string> Lines;
        bool Exchanged;  // by a direct exchange with the same reply
    };
    const std::string LOK = std::string(RSOAuth2TokenSuccess) + "\n200";
    // The page follows the status, the events follow the body: three of the rows with 200 show the
    // success text and yet report an error. "invalid_request" stands in where the reply gives no
    // usable error or token, with the raw body as its description; an error read from the reply
    // keeps its own name and the body moves to the last field. The 500 row has an error member,
    // but it is not read from there.
    const std::vector<TRow> LRows = {
        {"a token", "{}", LOK, {"AuthToken Bearer $T"}, false},
        {"200 with an error member",
         R"({"token_reply": {"status": 200, "body": "{\"error\": \"temporarily_unavailable\", \"error_description\": \"busy\"}"}})",
         LOK,
         {R"(ErrorAccessToken temporarily_unavailable | busy |  | {"error": "temporarily_unavailable", "error_description": "busy"})",
          "AuthTokenError temporarily_unavailable | busy"},
         false},
        {"200 that is no JSON", R"({"token_reply": {"status": 200, "body": "<html>"}})", LOK,
         {"ErrorAccessToken invalid_request | <html> |  | ", "AuthTokenError invalid_request | <html>"}, false},
        {"200 with an empty token",
         R"({"token_reply": {"status": 200, "body": "{\"access_token\": \"\", \"token_type\": \"Bearer\"}"}})", LOK,
         {R"(ErrorAccessToken invalid_request | {"access_token": "", "token_type": "Bearer"} |  | )",
          R"(AuthTokenError invalid_request | {"access_token": "", "token_type": "Bearer"})"},
         false},
        {"201 with a token",
         R"({"token_reply": {"status": 201, "body": "{\"access_token\": \"t201\", \"token_type\": \"Bearer\"}"}})",
         "<HTML><BODY><B>201 Created</B></BODY></HTML>\n201", {"AuthToken Bearer t201"}, true},
        {"400 invalid_grant", R"({"reject_codes": true})", "{\"error\": \"invalid_grant\"}\n400",
         {R"(ErrorAccessToken invalid_grant |  |  | {"error": "invalid_grant"})", "AuthTokenError invalid_grant | "},
         false},
        {"500", R"({"token_reply": {"status": 500, "body": "{\"error\": \"server_error\"}"}})",
         "{\"error\": \"server_error\"}\n500",
         {R"(ErrorAccessToken invalid_request | {"error": "server_error"} |  | )",
          R"(AuthTokenError invalid_request | {"error": "server_error"})"},
         false},
    };
    for (size_t I = 0; I < LRows.size(); ++I) {
        const TRow& R = LRows[I];
        // Undoes the row before, whose settings would otherwise stay in force; the "{}" of the
        // first row changes nothing.
        Oracle->Set(R"({"token_reply": null, "reject_codes": false})");
        Oracle->Set(R.Settings);
        Events.Clear();
        C.Start();
        const std::string LShown = Browser.Shown(I);
        const auto LTokens = Requests("/token");
        ASSERT_FALSE(LTokens.empty()) << R.Name;
        // The server's record grows over all rows, so this row's request is the last one. It has
        // to be read before the direct exchange below adds another. "$T" occurs in the first row
        // alone, where this is the token to fill in.
        const std::string LToken = LTokens.back().ReplyMember("access_token");
        EXPECT_EQ(ReplaceAll(R.Shown, "$T", LToken), LShown) << R.Name;
        std::vector<std::string> LExpected;
        for (const std::string& L : R.Lines) LExpected.push_back(ReplaceAll(L, "$T", LToken));
        EXPECT_EQ(LExpected, Events.Lines()) << R.Name;
        // Token errors leave the local server up.
        EXPECT_TRUE(C.LocalServer()->Active()) << R.Name;
        String LMessage, LBody;
        // The server never issued the code "unknown", so the first row fails here although its
        // flow gave a token. The 201 row succeeds because its fixed reply is sent whatever the
        // code.
        EXPECT_EQ(R.Exchanged, C.ExchangeAuthorizationCode("unknown", LMessage, LBody)) << R.Name;
    }
}

TEST_F(OAuth2Flows, AnHTTPResponseHandlerChangesWhatTheBrowserIsShown) {
    std::mutex LLock;
    int32_t LSeenCode = 0;
    String LSeenText;
    // Both arguments are references: on entry they hold what would be shown, and what is left in
    // them is what the browser gets. The incoming values are therefore saved before they are
    // overwritten.
    C.OnHTTPResponse = [&](TObject*, int32_t& ACode, String& AText) {
        {
            std::lock_guard<std::mutex> LGuard(LLock);
            LSeenCode = ACode;
            LSeenText = AText;
        }
        ACode = 202;
        AText = "signed in";
    };
    C.Start();
    EXPECT_EQ("signed in\n202", Browser.Shown(0));
    std::lock_guard<std::mutex> LGuard(LLock);
    EXPECT_EQ(200, LSeenCode);
    EXPECT_EQ(RSOAuth2TokenSuccess, LSeenText);
}

//--- Redirects that do not come from the flow ---------------------------------------------------

TEST(OAuth2Redirects, WhatEachRedirectDoes) {
    struct TRow {
        const char* Name;
        std::string Path;  // "$S" the flow's state
        std::string Status;
        std::vector<std::string> Lines;
        // Whether the redirect takes the local server down: a refused state or an error does, a
        // redirect that was taken does not.
        bool Stops;
        bool HandleAfterCode = false;
        bool PlainTokenURL = false;
    };
    // "$S" is a placeholder because the state does not exist before Start; LFill puts it in.
    const std::string LDiffers = "State Value WRONG is different from request $S";
    // None of the rows leads to a token request that is sent. With a wrong state an error keeps
    // its name, but its description gives way to the mismatch and the status is 500 instead of
    // 200. An empty "error=" does not make a redirect an error.
    const std::vector<TRow> LRows = {
        {"another state", "/?code=c1&state=WRONG", "500",
         {"ErrorAuthorizeCode  | " + LDiffers + " |  | WRONG", "AuthTokenError  | " + LDiffers}, true},
        {"no state", "/?code=c1", "500",
         {"ErrorAuthorizeCode  | State Value  is different from request $S |  | ",
          "AuthTokenError  | State Value  is different from request $S"},
         true},
        {"the state in another case", "/?code=c1&state=$s", "500",
         {"ErrorAuthorizeCode  | State Value $s is different from request $S |  | $s",
          "AuthTokenError  | State Value $s is different from request $S"},
         true},
        {"an error with another state", "/?error=access_denied&error_uri=u&state=WRONG", "500",
         {"ErrorAuthorizeCode access_denied | " + LDiffers + " | u | WRONG", "AuthTokenError access_denied | " + LDiffers},
         true},
        {"an error with the state", "/cb?error=access_denied&error_description=no+way&error_uri=https%3A%2F%2Fe.test&state=$S",
         "200", {"ErrorAuthorizeCode access_denied | no way | https://e.test | $S", "AuthTokenError access_denied | no way"},
         true},
        // Handled: no exchange (its token URL names no server); the later
        // state of two is the one compared.
        {"handled after the code", "/?state=WRONG&code=c1&state=$S&error=", "200", {}, false, true},
        {"a token URL that is not HTTPS", "/?code=c1&state=$S", "200", {}, false, false, true},
    };
    for (const TRow& R : LRows) {
        // Claims that a browser was opened while none is, so Start goes through and the test plays
        // the browser with Fetch. It is needed during Start alone and taken out right after it.
        win::SetShellLauncher([](const std::vector<String>&) { return true; });
        TEventLog LEvents;
        TTestOAuth2 LClient;
        LEvents.Watch(LClient);
        LClient.AuthorizationServerOptions().AuthURL = "https://auth.example.test/authorize";
        LClient.AuthorizationServerOptions().TokenURL =
            R.PlainTokenURL ? "http://auth.example.test/token" : "https://auth.example.test/token";
        LClient.OAuth2Options().ClientId = "abc";
        // Counted on the local server's thread and read by the test, hence atomic.
        std::atomic<int> LAfterCode{0};
        LClient.OnAfterAuthorizeCode = [&](TObject*, const String& ACode, const String&, const String&, const String&,
                                           bool& AHandled) {
            ++LAfterCode;
            EXPECT_EQ("c1", ACode);
            AHandled = R.HandleAfterCode;
        };
        const uint16_t LPort = LClient.ListenOnFreePort();
        LClient.Start();
        win::SetShellLauncher(nullptr);
        // Read before the redirect is sent: once that has spent the state, the same call would
        // return a new one.
        const std::string LState = LClient.OAuth2Options().State();
        auto LFill = [&](std::string AText) {
            // With a state of "AB12", "$S" becomes "AB12" and "$s" becomes "ab12". States are
            // compared with regard to case, so the second is refused.
            return ReplaceAll(ReplaceAll(AText, "$S", LState), "$s", LowerCase(LState));
        };
        const std::string LShown = Fetch("http://127.0.0.1:" + std::to_string(LPort) + LFill(R.Path));
        EXPECT_EQ(R.Status, LShown.substr(LShown.rfind('\n') + 1)) << R.Name;
        std::vector<std::string> LExpected;
        for (const std::string& L : R.Lines) LExpected.push_back(LFill(L));
        EXPECT_EQ(LExpected, LEvents.Lines()) << R.Name;
        if (R.Stops) {
            EXPECT_TRUE(test::StoppedByItself(LClient, LPort)) << R.Name;
            continue;
        }
        EXPECT_TRUE(LClient.LocalServer()->Active()) << R.Name;
        // A redirect that was taken spent the state.
        EXPECT_EQ(1, LAfterCode) << R.Name;
        // The same state once more, now on the plain path. It is refused even where a handler had
        // taken over the code or the token URL kept the exchange from being sent.
        const std::string LReplay =
            Fetch("http://127.0.0.1:" + std::to_string(LPort) + "/?code=c1&state=" + LState);
        EXPECT_EQ("500", LReplay.substr(LReplay.rfind('\n') + 1)) << R.Name;
    }
}

// The request carries the right state on purpose: the path alone has to decide, before the state
// is compared or spent.
TEST(OAuth2Redirects, TheFaviconChangesNothing) {
    win::SetShellLauncher([](const std::vector<String>&) { return true; });
    TEventLog LEvents;
    TTestOAuth2 LClient;
    LEvents.Watch(LClient);
    LClient.AuthorizationServerOptions().AuthURL = "https://auth.example.test/authorize";
    // Not HTTPS, so the redirect taken at the end sends no token request and leaves the event log
    // empty.
    LClient.AuthorizationServerOptions().TokenURL = "http://auth.example.test/token";
    LClient.OAuth2Options().ClientId = "abc";
    const uint16_t LPort = LClient.ListenOnFreePort();
    LClient.Start();
    win::SetShellLauncher(nullptr);
    const std::string LState = LClient.OAuth2Options().State();
    const std::string LShown = Fetch("http://127.0.0.1:" + std::to_string(LPort) + "/favicon.ico?state=" + LState);
    EXPECT_EQ("404", LShown.substr(LShown.rfind('\n') + 1));
    EXPECT_TRUE(LEvents.Lines().empty());
    EXPECT_TRUE(LClient.LocalServer()->Active());
    // A spent state would be replaced by a new one on this read, so equality shows that it was
    // left alone.
    EXPECT_EQ(LState, LClient.OAuth2Options().State());
    // The state still serves its redirect.
    const std::string LTaken = Fetch("http://127.0.0.1:" + std::to_string(LPort) + "/?code=c1&state=" + LState);
    EXPECT_EQ("200", LTaken.substr(LTaken.rfind('\n') + 1));
    EXPECT_TRUE(LEvents.Lines().empty());
}

}  // namespace
}  // namespace qzv
