// Sessions of the HTTP server: ids, the session cookie (through curl's
// cookie jar), lookups by id and address, the cleaner thread, ending and
// closing sessions, and the settings that may not change while the server
// runs.
#include "security_http/http/qzvIdHTTPServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "support/ChildProcess.h"
#include "support/HTTPReplies.h"
#include "support/TempFolder.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::RunSubprocess;
using test::TEventCounter;
using test::TSubprocessResult;

// The 62 characters a drawn id may contain. IsSessionID checks against them, and the test of drawn
// ids expects each of them to turn up.
constexpr char KIdAlphabet[] = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";

// A server on 127.0.0.1 with sessions on; each request is answered with
// its session's id and a counter kept in the session's content.
class HTTPSessions : public ::testing::Test {
protected:
    HTTPSessions() {
        Server->Bindings()->Add()->SetIP("127.0.0.1");
        // A free port, not the default 80.
        Server->Bindings()->GetItem(0)->SetPort(0);
        Server->SetKeepAlive(true);
        Server->SetSessionState(true);
        Server->SetAutoStartSession(true);
        // Long enough that no session goes stale during a test by itself. Tests about staleness
        // set a shorter time before they start the server.
        Server->SetSessionTimeOut(60000);
        Server->OnSessionStart = [this](TIdHTTPSession*) { Started.Bump(); };
        Server->OnSessionEnd = [this](TIdHTTPSession* S) {
            std::lock_guard<std::mutex> L(FLock);
            // The id is stored before the event is counted, so a test that has waited for
            // EndEvents finds the id in EndedIDs.
            Ended.push_back(S->SessionID());
            EndEvents.Bump();
        };
        Server->OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            TIdHTTPCommandEvent LHandler;
            {
                // The handler is copied under the lock and called outside it. One handler below
                // waits for a session to end, and OnSessionEnd needs FLock to report that: holding
                // the lock through the call would block both.
                std::lock_guard<std::mutex> L(FLock);
                LHandler = Handler;
            }
            if (LHandler) {
                LHandler(C, R, W);
                return;
            }
            TIdHTTPSession* S = R->Session();
            EXPECT_EQ(S, W->Session());
            // No session is a valid outcome, as with a time-out of 0, and is answered with "none".
            if (!S) {
                W->SetContentText("none");
                return;
            }
            // Requests can share a session, so reading the counter and writing it back happen
            // under the session's lock. A new session has no "count", which StrToIntDef turns into
            // 0, and so its first answer says 1.
            S->Lock();
            const int32_t LCount = StrToIntDef(S->Content()->Values("count"), 0) + 1;
            S->Content()->SetValues("count", IntToStr(LCount));
            S->Unlock();
            W->SetContentType("text/plain");
            // The answer has no newline at its end, so the answers to two addresses in one curl
            // run follow each other directly. A drawn id fills the first 15 characters, a space
            // follows, and the counter starts at position 16.
            W->SetContentText(S->SessionID() + " " + IntToStr(LCount) + " " + S->RemoteHost());
        };
    }
    // Stopping ends the sessions that are left, and that still calls OnSessionEnd, which uses
    // FLock, Ended and EndEvents. It has to happen here, while those members exist, because Server
    // is declared first and destroyed last.
    ~HTTPSessions() override { Server->SetActive(false); }

    void Start() {
        Server->SetActive(true);
        // Built on each start and only after activation, when the binding has its real port. One
        // test below starts the server twice.
        Url = "http://127.0.0.1:" + std::to_string(Server->Bindings()->GetItem(0)->Port());
    }
    TSubprocessResult Curl(const std::vector<std::string>& AArgs) { return test::RunCurl(AArgs); }
    // The server's threads may be reading it.
    void SetHandler(TIdHTTPCommandEvent AHandler) {
        // Needed once the server runs. Before Start there are no server threads, and tests then
        // assign Handler directly.
        std::lock_guard<std::mutex> L(FLock);
        Handler = std::move(AHandler);
    }
    std::vector<String> EndedIDs() {
        std::lock_guard<std::mutex> L(FLock);
        return Ended;
    }

    TOwned<TIdHTTPServer> Server{new TIdHTTPServer()};
    TIdHTTPCommandEvent Handler;
    TEventCounter Started;
    TEventCounter EndEvents;
    std::mutex FLock;
    std::vector<String> Ended;
    std::string Url;
    test::TTempFolder Folder{"qzv-sessions"};
};

// Holds for drawn ids only. An id that the application chooses, such as "app-made-id", may have
// another length and other characters.
bool IsSessionID(const std::string& AText) {
    return AText.size() == 15 && AText.find_first_not_of(KIdAlphabet) == std::string::npos;
}

//--- Through curl's cookie jar ---------------------------------------------------------------------

TEST_F(HTTPSessions, StartsASessionAndFindsItAgainByItsCookie) {
    Start();
    const std::string LJar = Folder.File("jar.txt");
    TSubprocessResult R = Curl({"-i", "-c", LJar, Url + "/"});
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    const size_t LAt = R.Output.find("Set-Cookie: IDHTTPSESSIONID=");
    ASSERT_NE(LAt, std::string::npos) << R.Output;
    const std::string LLine = R.Output.substr(LAt, R.Output.find("\r\n", LAt) - LAt);
    // "Set-Cookie: " has 12 characters and "IDHTTPSESSIONID=" has 16, so the id begins at 28 and
    // takes the next 15.
    const std::string LId = LLine.substr(28, 15);
    EXPECT_TRUE(IsSessionID(LId)) << LLine;
    EXPECT_EQ(LLine, "Set-Cookie: IDHTTPSESSIONID=" + LId + "; Path=/; HttpOnly; SameSite=Lax")
        << "the id is a bearer secret: no script may read it";
    EXPECT_NE(R.Output.find(LId + " 1 127.0.0.1"), std::string::npos);

    // The jar is read and written in one run. The counter goes on to 2 and 3 under the same id, so
    // both requests reached the session of the first run, and Started stays at 1.
    R = Curl({"-b", LJar, "-c", LJar, Url + "/again", Url + "/more"});
    EXPECT_EQ(R.Output, LId + " 2 127.0.0.1" + LId + " 3 127.0.0.1");
    EXPECT_EQ(Started.Value(), 1);
}

TEST_F(HTTPSessions, TakesTheCookieFromAnotherAddressForAnUnknownSession) {
    std::vector<String> LInvalid;
    Server->OnInvalidSession = [&](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo*, bool& VContinue,
                                   const String& AId) {
        std::lock_guard<std::mutex> L(FLock);
        LInvalid.push_back(AId + "@" + R->RemoteIP());
        // Only "/stop" is refused. For other paths the request goes on, and the server starts a
        // new session in place of the one it did not find.
        VContinue = R->Document() != "/stop";
    };
    Start();
    const std::string LJar = Folder.File("jar.txt");
    TSubprocessResult R = Curl({"-c", LJar, Url + "/"});
    const std::string LId = R.Output.substr(0, 15);
    ASSERT_TRUE(IsSessionID(LId)) << R.Output;

    R = Curl({"--interface", "127.0.0.2", "-b", LJar, Url + "/"});
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output.substr(16), "1 127.0.0.2") << "a new session for the other address";
    EXPECT_NE(R.Output.substr(0, 15), LId);
    {
        // The block ends before SetHandler, which takes FLock itself: a std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> L(FLock);
        ASSERT_EQ(LInvalid.size(), 1u);
        EXPECT_EQ(LInvalid[0], LId + "@127.0.0.2");
    }

    SetHandler([](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) { W->SetContentText("dispatched"); });
    R = Curl({"--interface", "127.0.0.2", "-i", "-b", LJar, Url + "/stop"});
    EXPECT_EQ(R.Output.find("dispatched"), std::string::npos) << "a refused session stops the request";
    EXPECT_EQ(R.Output.find("Set-Cookie"), std::string::npos);
    // Its threads gone, nothing of the server's touches LInvalid any more.
    Server->SetActive(false);
}

TEST_F(HTTPSessions, NeedATimeOut) {
    Server->SetSessionTimeOut(0);
    Start();
    // The constructor had switched sessions on. Starting with a time-out of 0 switches them off
    // again, so the request gets no session and no cookie.
    EXPECT_FALSE(Server->SessionState());
    TSubprocessResult R = Curl({"-i", Url + "/"});
    EXPECT_EQ(R.Output.find("Set-Cookie"), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find("none"), std::string::npos);
}

TEST_F(HTTPSessions, EndAStaleSessionWithinAboutASecondAndOnce) {
    Server->SetSessionTimeOut(200);
    Start();
    TSubprocessResult R = Curl({Url + "/"});
    const std::string LId = R.Output.substr(0, 15);
    ASSERT_TRUE(IsSessionID(LId)) << R.Output;
    const auto LStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(EndEvents.WaitFor(1, 5000));
    // The bound is generous for a session of 200 ms, since the cleaner looks only from time to
    // time and the session ends at its next pass.
    EXPECT_LT(test::MillisecondsSince(LStart), 3000);
    Server->SetActive(false);
    EXPECT_EQ(EndedIDs(), (std::vector<String>{LId})) << "stopping ends nothing twice";
}

TEST_F(HTTPSessions, EndEverySessionOnceWhenTheServerStops) {
    Start();
    // No cookie jar is used, so each run looks like a new client and starts a session of its own.
    for (int I = 0; I < 3; ++I) ASSERT_EQ(Curl({Url + "/"}).ExitCode, 0);
    EXPECT_EQ(Started.Value(), 3);
    EXPECT_EQ(EndEvents.Value(), 0);
    Server->SetActive(false);
    // Read without waiting: all the sessions have been ended by the time SetActive returns.
    EXPECT_EQ(EndEvents.Value(), 3);
    const std::vector<String> LEnded = EndedIDs();
    EXPECT_EQ(std::set<String>(LEnded.begin(), LEnded.end()).size(), 3u);
    EXPECT_EQ(Server->SessionList(), nullptr) << "the server's own list goes with the stop";
}

TEST_F(HTTPSessions, KeepASessionARequestStillHoldsWhenTheCleanerEndsIt) {
    Server->SetSessionTimeOut(50);
    // Assigned directly because the server is not running yet. It replaces the counting answer, so
    // the session's content is empty until the line added below, which is therefore Strings(0).
    Handler = [this](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        TIdHTTPSession* S = R->Session();
        ASSERT_NE(S, nullptr);
        // The request outlasts the time-out: the cleaner ends the session.
        EXPECT_TRUE(EndEvents.WaitFor(1, 5000));
        // The session has left the list by now, but the request's hold keeps the object and its
        // content whole until the request is done.
        S->Lock();
        S->Content()->Add("still usable");
        S->Unlock();
        W->SetContentText(S->SessionID() + " " + S->Content()->Strings(0));
    };
    Start();
    TSubprocessResult R = Curl({Url + "/"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output.substr(15), " still usable");
    EXPECT_EQ(EndEvents.Value(), 1);
}

TEST_F(HTTPSessions, CloseTheSessionAndTellTheClientToDropItsCookie) {
    Handler = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        if (R->Document() == "/logout") {
            // Closing clears the session from both the request and the response, so a handler has
            // to take what it needs from the session before this call.
            W->CloseSession();
            EXPECT_EQ(R->Session(), nullptr);
            EXPECT_EQ(W->Session(), nullptr);
            W->SetContentText("bye");
        } else {
            W->SetContentText(R->Session() ? R->Session()->SessionID() : String("none"));
        }
    };
    Start();
    const std::string LJar = Folder.File("jar.txt");
    // The cookie is set by a page below "/sub" and must still be sent to "/logout". Its Path=/
    // makes that work, and the cookie that removes it has to carry the same path to replace it in
    // the jar.
    const std::string LId = Curl({"-c", LJar, Url + "/sub/page"}).Output;
    ASSERT_TRUE(IsSessionID(LId)) << LId;
    TSubprocessResult R = Curl({"-i", "-b", LJar, "-c", LJar, Url + "/logout"});
    EXPECT_NE(R.Output.find("Set-Cookie: IDHTTPSESSIONID=; Path=/; HttpOnly; Expires="), std::string::npos)
        << R.Output;
    // Checked without waiting, as the session ends inside CloseSession and not at a later pass of
    // the cleaner.
    EXPECT_EQ(EndedIDs(), (std::vector<String>{LId}));
    R = Curl({"-b", LJar, Url + "/sub/page"});
    EXPECT_NE(R.Output, LId) << "the jar dropped the cookie and a new session began";
    EXPECT_TRUE(IsSessionID(R.Output));
}

//--- The server's operations --------------------------------------------------------------------

TEST_F(HTTPSessions, EndASessionByItsIdAndAddress) {
    Start();
    const std::string LId = Curl({Url + "/"}).Output.substr(0, 15);
    ASSERT_TRUE(IsSessionID(LId));
    // The right id with another address finds nothing and ends nothing. The single entry in
    // EndedIDs after the second call confirms that, and the third call fails because the session
    // is gone.
    EXPECT_FALSE(Server->EndSession(LId, "127.0.0.9"));
    EXPECT_TRUE(Server->EndSession(LId, "127.0.0.1"));
    EXPECT_EQ(EndedIDs(), (std::vector<String>{LId}));
    EXPECT_FALSE(Server->EndSession(LId, "127.0.0.1"));
}

TEST_F(HTTPSessions, TakeASessionTheApplicationMakes) {
    Server->OnCreateSession = [this](TIdContext*, TIdHTTPSession*& VSession) {
        // The session is built on the server's current list and with the client's own address.
        // With another address the second request would not find it, since the lookup compares
        // both.
        VSession = new TIdHTTPSession(Server->SessionList(), "app-made-id", "127.0.0.1");
    };
    Start();
    EXPECT_EQ(Curl({Url + "/"}).Output, "app-made-id 1 127.0.0.1");
    EXPECT_EQ(Started.Value(), 1);
    TSubprocessResult R = Curl({"-b", "IDHTTPSESSIONID=APP-MADE-ID", Url + "/"});
    EXPECT_EQ(R.Output, "app-made-id 2 127.0.0.1") << "ids are found without regard to case";
}

TEST_F(HTTPSessions, RefuseChangesOfTheirSettingsWhileActive) {
    TOwned<TIdHTTPDefaultSessionList> LList(new TIdHTTPDefaultSessionList());
    Start();
    EXPECT_THROW(Server->SetSessionState(false), EIdHTTPCannotSwitchSessionStateWhenActive);
    // Caught by hand and not with EXPECT_THROW, because the message is checked too. FAIL leaves
    // the test if nothing is thrown.
    try {
        Server->SetSessionIDCookieName("OTHER");
        FAIL();
    } catch (const EIdHTTPCannotSwitchSessionIDCookieNameWhenActive& E) {
        EXPECT_EQ(E.Message(), "Cannot change session ID cookie name when the server is active.");
    }
    try {
        Server->SetSessionList(LList.get());
        FAIL();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), "Cannot change session list when the server is active.");
    }
    Server->SetActive(false);
    try {
        // Refused for its content and not for the server's state, as the server is stopped here. A
        // usable name is accepted right after.
        Server->SetSessionIDCookieName("   ");
        FAIL();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), "Invalid cookie name");
    }
    Server->SetSessionIDCookieName("SID");
    Server->SetSessionList(LList.get());
    Start();
    TSubprocessResult R = Curl({"-i", Url + "/"});
    EXPECT_NE(R.Output.find("Set-Cookie: SID="), std::string::npos) << R.Output;
    Server->SetActive(false);
    // Here the stop empties the list but leaves it in place, while the list the server makes for
    // itself is gone after a stop.
    EXPECT_EQ(Server->SessionList(), LList.get()) << "a list of the application's own stays";
    TThreadListLock<TThreadList> LSessions(*LList->SessionList());
    EXPECT_EQ(LSessions->Count(), 0) << "but is cleared";
}

//--- The list and its sessions -------------------------------------------------------------------

TEST(HTTPSessionList, DrawsDistinctIdsFromItsAlphabet) {
    TOwned<TIdHTTPDefaultSessionList> LList(new TIdHTTPDefaultSessionList());
    std::set<String> LIds;
    std::set<char> LChars;
    for (int I = 0; I < 2000; ++I) {
        TIdHTTPSession* S = LList->CreateUniqueSession("10.0.0.1");
        EXPECT_TRUE(IsSessionID(S->SessionID())) << S->SessionID();
        LIds.insert(S->SessionID());
        // 2000 ids of 15 characters make 30000 draws, several hundred for each of the 62
        // characters. A missing one would point to the drawing and not to chance.
        LChars.insert(S->SessionID().begin(), S->SessionID().end());
        // Creating a session hands the caller a hold of its own besides the list's. Releasing it
        // leaves the session in the list, which ends it later.
        S->Release();
    }
    EXPECT_EQ(LIds.size(), 2000u);
    EXPECT_EQ(LChars.size(), 62u) << "every character of the alphabet comes up";
}

TEST(HTTPSessionList, FindsSessionsByIdWithoutCaseAndByAddress) {
    TOwned<TIdHTTPDefaultSessionList> LList(new TIdHTTPDefaultSessionList());
    // The address comes first and the id second here, while GetSession takes the id first. Both
    // are strings, so the compiler does not notice a swap.
    TIdHTTPSession* S = LList->CreateSession("10.0.0.1", "AbCdEfGhIjKlMnO");
    S->Release();
    // Case makes no difference to an id, and an empty address matches a session from any address.
    const std::pair<const char*, const char*> KFound[] = {
        {"AbCdEfGhIjKlMnO", "10.0.0.1"}, {"abcdefghijklmno", "10.0.0.1"}, {"ABCDEFGHIJKLMNO", ""}};
    for (const auto& [LId, LAddress] : KFound) {
        TIdHTTPSession* L = LList->GetSession(LId, LAddress);
        EXPECT_EQ(L, S) << LId << " " << LAddress;
        // A session that is found comes back held, so each successful lookup needs its own
        // Release.
        if (L) L->Release();
    }
    EXPECT_EQ(LList->GetSession("AbCdEfGhIjKlMnO", "10.0.0.2"), nullptr);
    // One character short: an id has to match in full, not just at its beginning.
    EXPECT_EQ(LList->GetSession("AbCdEfGhIjKlMn", "10.0.0.1"), nullptr);
}

TEST(HTTPSessionList, FiresStartAndEndOnceEachAndPurgesOnlyStaleSessions) {
    TOwned<TIdHTTPDefaultSessionList> LList(new TIdHTTPDefaultSessionList());
    std::vector<String> LEvents;
    LList->OnSessionStart = [&](TIdHTTPSession* S) { LEvents.push_back("start " + S->SessionID()); };
    LList->OnSessionEnd = [&](TIdHTTPSession* S) { LEvents.push_back("end " + S->SessionID()); };
    LList->SetSessionTimeout(60000);
    LList->CreateSession("h", "fresh")->Release();
    TIdHTTPSession* LOld = LList->CreateSession("h", "old");
    LOld->Release();
    LList->PurgeStaleSessions();
    EXPECT_EQ(LEvents, (std::vector<String>{"start fresh", "start old"}));
    LList->SetSessionTimeout(0);
    // With a time-out of 0 a session is stale as soon as the clock has moved on. LOld is the
    // younger of the two in spite of its name, so once it is stale the other is as well. The
    // pointer is still good after Release because the list holds the session.
    ASSERT_TRUE(test::WaitUntil([&] { return LOld->IsStale(); }));
    LList->PurgeStaleSessions();
    // The purge goes from the last entry to the first, so "old", which joined second, ends first.
    EXPECT_EQ(LEvents, (std::vector<String>{"start fresh", "start old", "end old", "end fresh"}));
    LList->PurgeStaleSessions(true);
    EXPECT_EQ(LEvents.size(), 4u);
}

TEST(HTTPSessionList, EndsASessionOnceHoweverOftenItIsFreed) {
    TOwned<TIdHTTPDefaultSessionList> LList(new TIdHTTPDefaultSessionList());
    int LEnds = 0;
    LList->OnSessionEnd = [&](TIdHTTPSession*) { ++LEnds; };
    TIdHTTPSession* S = LList->CreateSession("h", "id");
    // Free ends the session: the event fires, the session leaves its list and its owner is
    // cleared. The object stays as long as someone holds it, here through the hold from
    // CreateSession, so a second Free is harmless and fires nothing.
    S->Free();
    EXPECT_EQ(LEnds, 1);
    EXPECT_EQ(S->Owner(), nullptr);
    EXPECT_EQ(LList->GetSession("id", ""), nullptr) << "out of its list";
    S->Free();
    EXPECT_EQ(LEnds, 1);
    EXPECT_EQ(S->SessionID(), "id") << "still whole while held";
    // The last hold. S must not be used after this line.
    S->Release();
    LList->Clear();
    EXPECT_EQ(LEnds, 1);
}

TEST(HTTPSessionList, EndsEverySessionWhenCleared) {
    TOwned<TIdHTTPDefaultSessionList> LList(new TIdHTTPDefaultSessionList());
    int LEnds = 0;
    LList->OnSessionEnd = [&](TIdHTTPSession*) { ++LEnds; };
    for (int I = 0; I < 3; ++I) LList->CreateUniqueSession("h")->Release();
    LList->Clear();
    EXPECT_EQ(LEnds, 3);
    LList->CreateUniqueSession("h")->Release();
    // Destroying the list does what Clear does and ends the session still in it, which takes the
    // count from 3 to 4.
    LList.reset();
    EXPECT_EQ(LEnds, 4) << "the list's end ends its sessions";
}

// A session whose staleness the test decides.
class TFlaggedSession : public TIdHTTPSession {
public:
    using TIdHTTPSession::TIdHTTPSession;
    // The purge asks this virtual method, so the test picks the sessions that go without waiting
    // for any clock.
    bool IsStale() override { return Stale; }
    bool Stale = false;
};

// Many sessions, some sharing an id from other addresses: lookups, ends and
// a purge over more sessions than it looks at under one hold of the lock
// leave the list and the lookups agreeing.
TEST(HTTPSessionList, FindsEveryHeldSessionAndNoEndedOneAmongThousands) {
    // Declared before the list and so destroyed after it. Sessions still in the list end when it
    // is destroyed, and their events write here.
    std::vector<String> LEnded;
    TOwned<TIdHTTPDefaultSessionList> LList(new TIdHTTPDefaultSessionList());
    LList->OnSessionEnd = [&](TIdHTTPSession* S) { LEnded.push_back(S->SessionID() + "@" + S->RemoteHost()); };
    std::vector<TFlaggedSession*> LSessions;
    for (int I = 0; I < 3000; ++I) {
        // Every tenth id also from a second address.
        for (const char* LAddress : {"10.0.0.1", "10.0.0.2"}) {
            // Index 7 is the last digit of the address. The second address is used only for ids 0,
            // 10, 20 and so on, which makes 3000 + 300 = 3300 sessions.
            if (LAddress[7] == '2' && I % 10 != 0) continue;
            auto* S = new TFlaggedSession(LList.get(), "Id" + IntToStr(I), LAddress);
            // The test keeps no hold, only plain pointers. They may be followed until the purge;
            // after it the test merely compares the addresses of those that stayed.
            LList->Add(S);
            LSessions.push_back(S);
        }
    }
    std::vector<String> LExpectEnded;
    // Walked backwards because the purge ends sessions in that order, and LExpectEnded has to
    // match it entry by entry.
    for (auto It = LSessions.rbegin(); It != LSessions.rend(); ++It) {
        TFlaggedSession* S = *It;
        // Every third session goes stale; from the first address all of
        // every tenth id too.
        const int LNumber = std::atoi(S->SessionID().c_str() + 2);
        // The number follows the two letters of the id. Id30 goes stale from both addresses, Id20
        // only from the first, and Id1 stays.
        S->Stale = LNumber % 3 == 0 || (LNumber % 10 == 0 && S->RemoteHost() == "10.0.0.1");
        if (S->Stale) LExpectEnded.push_back(S->SessionID() + "@" + S->RemoteHost());
    }
    // The ones that stay, in the order they joined.
    std::vector<TIdHTTPSession*> LLeft;
    for (TFlaggedSession* S : LSessions)
        if (!S->Stale) LLeft.push_back(S);
    LList->PurgeStaleSessions();
    EXPECT_EQ(LEnded, LExpectEnded) << "ended from the last entry to the first";

    {
        // The list stays locked while it is counted and compared, and the block lets it go before
        // the lookups begin.
        TThreadListLock<TThreadList> L(*LList->SessionList());
        ASSERT_EQ(L->Count(), static_cast<int32_t>(LLeft.size()));
        for (int32_t I = 0; I < L->Count(); ++I) EXPECT_EQ(L->Items(I), LLeft[static_cast<size_t>(I)]) << "in order";
    }
    for (int I = 0; I < 3000; ++I) {
        // The letters change case against the stored "Id", so each lookup also tests that case is
        // ignored.
        const String LId = "iD" + IntToStr(I);
        TIdHTTPSession* LAny = LList->GetSession(LId, "");
        TIdHTTPSession* LSecond = LList->GetSession(LId, "10.0.0.2");
        // Id1 is left from the first address, Id20 from the second and Id30 from neither. No id is
        // left from both, so a lookup without an address has at most one possible answer.
        const bool LFirstLeft = I % 3 != 0 && I % 10 != 0;
        const bool LSecondLeft = I % 10 == 0 && I % 3 != 0;
        EXPECT_EQ(LAny != nullptr, LFirstLeft || LSecondLeft) << LId;
        if (LAny) {
            EXPECT_EQ(LAny->RemoteHost(), LFirstLeft ? "10.0.0.1" : "10.0.0.2") << LId;
        }
        EXPECT_EQ(LSecond != nullptr, LSecondLeft) << LId;
        // For an id such as Id20 both lookups return the same session, each with a hold of its
        // own, so it is released twice.
        for (TIdHTTPSession* S : {LAny, LSecond})
            if (S) S->Release();
    }
    // Ending one of two sessions of an id leaves the other to be found.
    TIdHTTPSession* LFirst = LList->GetSession("Id20", "10.0.0.2");
    ASSERT_NE(LFirst, nullptr);
    LFirst->Free();
    LFirst->Release();
    // The Id20 of the first address went in the purge and that of the second has just been ended,
    // so even a lookup without an address finds none. Id1, which was not touched, must still be
    // found.
    EXPECT_EQ(LList->GetSession("Id20", ""), nullptr);
    TIdHTTPSession* LOther = LList->GetSession("Id1", "");
    ASSERT_NE(LOther, nullptr);
    LOther->Release();
}

// Local time that jumps (a clock change) neither ends sessions nor keeps
// them alive: staleness counts on a monotonic clock.
class HTTPSessionClock : public ::testing::Test {
protected:
    // Local time starts at a fixed offset of 0, so the later jumps are known exactly and do not
    // depend on the machine's zone.
    void SetUp() override { TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(0)); }
    // The zone is shared by the whole process and must not stay changed for the tests that follow.
    void TearDown() override { TTimeZone::SetLocal(nullptr); }
};

TEST_F(HTTPSessionClock, IgnoresJumpsOfLocalTime) {
    TOwned<TIdHTTPDefaultSessionList> LList(new TIdHTTPDefaultSessionList());
    LList->SetSessionTimeout(60000);
    TIdHTTPSession* S = LList->CreateSession("h", "id");
    const TDateTime LStamp = S->LastTimeStamp();
    // A TDateTime counts in days, so 5.0 / SecsPerDay allows five seconds between the stamp and
    // now.
    EXPECT_LT(std::fabs(LStamp - Now()), 5.0 / SecsPerDay);
    TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(2 * 3600));
    // By local time the session would be 7200 seconds old against a time-out of 60, and so stale
    // at once.
    EXPECT_FALSE(S->IsStale()) << "two hours later on the wall, moments later in fact";
    EXPECT_EQ(S->LastTimeStamp(), LStamp) << "the stamp stays the local time it was";

    LList->SetSessionTimeout(30);
    TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(-3600));
    // By local time the session would now lie an hour in the future and could not go stale within
    // the two seconds allowed. On the monotonic clock the 30 ms soon pass.
    EXPECT_TRUE(test::WaitUntil([&] { return S->IsStale(); }, 2000)) << "an hour back on the wall keeps nothing";
    S->Release();
}

}  // namespace
}  // namespace qzv
