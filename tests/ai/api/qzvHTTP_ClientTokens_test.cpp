// Bearer tokens of the web API client, from token sources of the tests' own
// that answer at once, later, from another thread or never.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/api/qzvHTTP_Client.h"
#include "ai/jwt/qzvHTTP_JWT_Client.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "support/HttpsStandIn.h"
#include "websocket/oauth/qzvHTTP_OAuth_Client.h"

namespace qzv {
namespace {

using test::THttpsStandIn;
using test::TStandInOptions;
using test::TStandInReply;

// How a test source answers a call to Start: inside the call, from a thread of its own, or not at
// all. The last value depends on the bound error handler raising an exception.
enum TAnswer { taAtOnce, taLaterOnAnotherThread, taNever, taErrorOnAnotherThread, taErrorDoubled };

// A token source whose answer runs inside Start or on a thread of its own.
template <class TBase>
class TTestSource : public TBase {
public:
    // The base gets no owner, so the test that creates the source also decides when it goes.
    explicit TTestSource(TAnswer AAnswer, const String& AToken = "tok-1") : TBase(nullptr), FAnswer(AAnswer), FToken(AToken) {}
    // The thread has to end before the members and the base are destroyed, because it uses both.
    // Destroying a std::thread that is still joinable would also terminate the program.
    ~TTestSource() override { Join(); }

    void Start() override {
        ++Starts;
        switch (FAnswer) {
            // The event fires before Start returns, on the requester's own thread.
            case taAtOnce: this->DoAuthTokenEvent("Bearer", FToken, ""); break;
            case taNever: break;
            case taLaterOnAnotherThread:
                // Assigning to a joinable std::thread terminates the program, so an earlier thread
                // is ended first. Join also clears the release flag, which makes the new thread
                // wait afresh.
                Join();
                FThread = std::thread([this] {
                    WaitForRelease();
                    this->DoAuthTokenEvent("Bearer", FToken, "");
                });
                break;
            case taErrorOnAnotherThread:
                Join();
                // This thread does not wait for Release; the error comes as soon as it runs.
                FThread = std::thread([this] { this->DoAuthTokenErrorEvent("invalid_grant", "The code expired.", ""); });
                break;
            case taErrorDoubled:
                // As a signing source reports a failure of its own handler.
                try {
                    // When the bound handler raises, the catch below reports the raised text as a
                    // new error. The handler then raises again, and that second exception leaves
                    // Start. If nothing raises, the error is reported once.
                    this->DoAuthTokenErrorEvent("JWT Error", "JWT Token cannot be empty.", "");
                } catch (const Exception& E) {
                    this->DoAuthTokenErrorEvent("JWT Error", E.Message(), "");
                }
                break;
        }
    }

    void Stop() override {}

    // Lets a later answer go.
    void Release() {
        {
            // The flag changes under the lock, so a waiter cannot miss it between testing the
            // condition and going to sleep.
            std::lock_guard<std::mutex> LGuard(FLock);
            FReleased = true;
        }
        FChanged.notify_all();
    }
    void Join() {
        // Without the release, joining a waiting thread could take the full ten seconds of its
        // wait.
        Release();
        // False when no thread was started or it was joined already, so Join may be called
        // repeatedly.
        if (FThread.joinable()) FThread.join();
        std::lock_guard<std::mutex> LGuard(FLock);
        FReleased = false;
    }

    std::atomic<int> Starts{0};

private:
    void WaitForRelease() {
        std::unique_lock<std::mutex> LLock(FLock);
        // The predicate covers spurious wake-ups and a release that came before the wait. The
        // result is ignored: after ten seconds the token is delivered anyway, so the thread cannot
        // hang for good.
        FChanged.wait_for(LLock, std::chrono::seconds(10), [this] { return FReleased; });
    }

    TAnswer FAnswer;
    String FToken;
    std::thread FThread;
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FReleased = false;
};

using TJWTSource = TTestSource<TqzvHTTPComponentClient_JWT>;
using TOAuthSource = TTestSource<TqzvHTTPComponentClient_OAuth>;

class BearerTokens : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(S.Start()) << S.Error();
        S.Reply(TStandInReply::For("GET", "/t", "ok"));
    }
    std::string Url() const { return S.Url("/t"); }
    // Returns the authorization values of the last recorded request, one entry per line sent, so a
    // duplicate shows up as a second entry. The result is also empty when no request arrived,
    // which is why tests expecting no line check the reply as well.
    std::vector<std::string> AuthorizationLines() const {
        std::vector<std::string> LOut;
        const auto LRequests = S.Requests();
        if (LRequests.empty()) return LOut;
        for (const auto& [N, V] : LRequests.back().Headers)
            if (LowerCase(N) == "authorization") LOut.push_back(V);
        return LOut;
    }

    // Plain HTTP keeps certificates out of these tests.
    THttpsStandIn S{TStandInOptions::Plain()};
    TqzvIdHTTP H;
};

TEST_F(BearerTokens, TwoAuthorizationLinesAreReplacedByTheTokenLine) {
    TOAuthSource LSource(taAtOnce, "tok-abc");
    H.Authentication().Token.OAuth = &LSource;
    // Two spellings of the same header name show that the old lines are found without regard to
    // case; the unrelated line must survive.
    H.Request()->CustomHeaders().Add("authorization: Basic old");
    H.Request()->CustomHeaders().Add("AUTHORIZATION: Other older");
    H.Request()->CustomHeaders().Add("X-Kept: yes");
    EXPECT_EQ("ok", H.Get(Url()));
    EXPECT_EQ(std::vector<std::string>{"Bearer tok-abc"}, AuthorizationLines());
    EXPECT_EQ("yes", S.Requests().back().Header("X-Kept"));
}

TEST_F(BearerTokens, AnOAuthTokenStaysForTheClientsLife) {
    TOAuthSource LSource(taAtOnce);
    H.Authentication().Token.OAuth = &LSource;
    H.Get(Url());
    H.Get(Url());
    // The second request reuses the first token without asking the source again.
    EXPECT_EQ(1, LSource.Starts);
    EXPECT_EQ(std::vector<std::string>{"Bearer tok-1"}, AuthorizationLines());
}

TEST_F(BearerTokens, ReadTimeoutZeroSendsAtOnceWithoutAuthorization) {
    TJWTSource LSource(taLaterOnAnotherThread);
    H.Authentication().Token.JWT = &LSource;
    // Zero means no waiting at all. The source holds its answer until Join, so the token cannot
    // arrive in time.
    H.Authentication().Token.ReadTimeout = 0;
    EXPECT_EQ("ok", H.Get(Url()));
    EXPECT_TRUE(AuthorizationLines().empty());
    // Lets the late answer go while the client still exists to receive it.
    LSource.Join();
}

TEST_F(BearerTokens, ATokenFromAnotherThreadEndsTheWait) {
    TOAuthSource LSource(taLaterOnAnotherThread, "tok-late");
    H.Authentication().Token.OAuth = &LSource;
    std::thread LRelease([&] {
        // The pause gives Get time to reach Start, whose Join clears any release made earlier.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        LSource.Release();
    });
    EXPECT_EQ("ok", H.Get(Url()));
    LRelease.join();
    EXPECT_EQ(std::vector<std::string>{"Bearer tok-late"}, AuthorizationLines());
}

TEST_F(BearerTokens, ASourceThatNeverAnswersLetsTheRequestGoWithoutAuthorizationAfterReadTimeout) {
    TJWTSource LSource(taNever);
    H.Authentication().Token.JWT = &LSource;
    H.Authentication().Token.ReadTimeout = 150;
    const auto LStart = std::chrono::steady_clock::now();
    EXPECT_EQ("ok", H.Get(Url()));
    // Together with the reply above, this shows that the request waited out the timeout and was
    // then sent.
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, std::chrono::milliseconds(150));
    EXPECT_TRUE(AuthorizationLines().empty());
}

TEST_F(BearerTokens, AnErrorFromAnotherThreadIsRaisedOnTheRequester) {
    TOAuthSource LSource(taErrorOnAnotherThread);
    H.Authentication().Token.OAuth = &LSource;
    const auto LStart = std::chrono::steady_clock::now();
    try {
        H.Get(Url());
        FAIL() << "no exception";
    } catch (const Exception& E) {
        // The error arises on the source's thread, yet it is caught here, on the thread that
        // called Get.
        EXPECT_EQ("Error invalid_grant. The code expired.", E.Message());
    }
    // Long before the minute the token wait allows.
    EXPECT_LT(std::chrono::steady_clock::now() - LStart, std::chrono::seconds(10));
    LSource.Join();
    // A failed token stops the request before anything is sent.
    EXPECT_TRUE(S.Requests().empty());
}

TEST_F(BearerTokens, AFailureInsideStartRaisesWithItsTextDoubled) {
    TJWTSource LSource(taErrorDoubled);
    H.Authentication().Token.JWT = &LSource;
    try {
        H.Get(Url());
        FAIL() << "no exception";
    } catch (const Exception& E) {
        // Each pass through the error handler puts "Error JWT Error. " in front, and the text
        // passes through it twice.
        EXPECT_EQ("Error JWT Error. Error JWT Error. JWT Token cannot be empty.", E.Message());
    }
    EXPECT_TRUE(S.Requests().empty());
}

TEST_F(BearerTokens, OAuthIsStartedRatherThanJWT) {
    TOAuthSource LOAuth(taAtOnce, "from-oauth");
    TJWTSource LJWT(taAtOnce, "from-jwt");
    H.Authentication().Token.OAuth = &LOAuth;
    H.Authentication().Token.JWT = &LJWT;
    H.Get(Url());
    EXPECT_EQ(1, LOAuth.Starts);
    // With both sources set, the JWT one is not even started.
    EXPECT_EQ(0, LJWT.Starts);
    EXPECT_EQ(std::vector<std::string>{"Bearer from-oauth"}, AuthorizationLines());
}

TEST_F(BearerTokens, AJwtTokenIsKeptForItsLifetimeOnTheMonotonicClock) {
    // The clock counts milliseconds. The token is fetched at 1,000,000 and must last 3600 seconds.
    // At 1,060,000 it is one minute old and reused; at 4,660,000 it is 3660 seconds old, so the
    // source is started a second time.
    std::atomic<uint64_t> LNow{1000000};
    H.SetTokenClock([&] { return LNow.load(); });
    TJWTSource LSource(taAtOnce);
    LSource.JWTOptions().RefreshTokenAfter = 3600;
    H.Authentication().Token.JWT = &LSource;
    H.Get(Url());
    LNow += 60 * 1000;
    H.Get(Url());
    EXPECT_EQ(1, LSource.Starts);
    LNow += 3600 * 1000;
    H.Get(Url());
    EXPECT_EQ(2, LSource.Starts);
}

TEST_F(BearerTokens, ATokenHandedOverIsSentUntilItsExpiry) {
    TJWTSource LSource(taAtOnce, "from-source");
    H.Authentication().Token.JWT = &LSource;
    // Date values count days, so 1.0 / 24 is one hour ahead. Below, the same step backwards makes
    // a token that has already expired, and the client turns to the source.
    H.SetAuthToken("handed-over", "Bearer", Now() + 1.0 / 24);
    H.Get(Url());
    EXPECT_EQ(std::vector<std::string>{"Bearer handed-over"}, AuthorizationLines());
    EXPECT_EQ(0, LSource.Starts);
    H.SetAuthToken("stale", "Bearer", Now() - 1.0 / 24);
    H.Get(Url());
    EXPECT_EQ(std::vector<std::string>{"Bearer from-source"}, AuthorizationLines());
}

TEST(BearerTokenBindings, TheClientUnbindsOnlyItsOwnHandlersWhenItGoes) {
    THttpsStandIn S(TStandInOptions::Plain());
    ASSERT_TRUE(S.Start()) << S.Error();
    S.Reply(TStandInReply::For("GET", "/t", "ok"));
    TOAuthSource LSource(taAtOnce);
    {
        TqzvIdHTTP H;
        H.Authentication().Token.OAuth = &LSource;
        H.Get(S.Url("/t"));
        // The client's handlers stay bound after the request, for as long as the client lives.
        EXPECT_TRUE(static_cast<bool>(LSource.OnAuthToken));
    }
    EXPECT_FALSE(static_cast<bool>(LSource.OnAuthToken));
    EXPECT_FALSE(static_cast<bool>(LSource.OnAuthTokenError));

    bool LOwnCalled = false;
    {
        TqzvIdHTTP H;
        H.Authentication().Token.OAuth = &LSource;
        H.Get(S.Url("/t"));
        // Replaces the client's handler, so the client's destructor now finds one that is not its
        // own and must leave it in place.
        LSource.OnAuthToken = [&](TObject*, const String&, const String&, const String&) { LOwnCalled = true; };
    }
    ASSERT_TRUE(static_cast<bool>(LSource.OnAuthToken)) << "another handler stays";
    // The client is gone by now; the source answers inside Start, so the flag can be checked at
    // once.
    LSource.Start();
    EXPECT_TRUE(LOwnCalled);
}

TEST(BearerTokenBindings, ASourceFreedFirstIsForgotten) {
    THttpsStandIn S(TStandInOptions::Plain());
    ASSERT_TRUE(S.Start()) << S.Error();
    S.Reply(TStandInReply::For("GET", "/t", "ok"));
    TqzvIdHTTP H;
    {
        // Created on the heap because Free destroys it while the client still refers to it.
        auto* LSource = new TOAuthSource(taAtOnce);
        H.Authentication().Token.OAuth = LSource;
        H.Get(S.Url("/t"));
        LSource->Free();
    }
    // The client's reference is cleared when the source goes, so the next request does not touch
    // freed memory.
    EXPECT_EQ(nullptr, H.Authentication().Token.OAuth);
    EXPECT_EQ("ok", H.Get(S.Url("/t")));
}

}  // namespace
}  // namespace qzv
