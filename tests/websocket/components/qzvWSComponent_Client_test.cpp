// The client component bases: connection lifetime by notify mode, API
// registration and the API client's watchdog and heartbeat bookkeeping.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/rtl/Threads.h"
#include "support/WSComponents.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TCountedWSConnection;
using test::TTestWSClientComponent;

// The freed count follows both lifetimes: 0 after A's disconnect, 1 when B takes A's place, 2 when
// the component ends, and 3 once the asynchronous component has delivered its event.
TEST(WSComponentClient, WithoutSyncTheLastClosedConnectionLivesUntilTheNextOrTheEnd) {
    std::atomic<int> LFreed{0};
    {
        TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
        C->SetNotifyEvents(neNoSync);
        // The answer depends on the notify mode: true here, false for the asynchronous component
        // below.
        EXPECT_TRUE(C->FreeConnectionOnDestroy());
        auto* A = new TCountedWSConnection(LFreed, TCountedWSConnection::roleClient);
        auto* B = new TCountedWSConnection(LFreed, TCountedWSConnection::roleClient);
        // The read thread that raises the disconnect is still inside it.
        std::thread([&] { C->DoNotifyDisconnect(A); }).join();
        EXPECT_EQ(LFreed.load(), 0);
        EXPECT_EQ(C->DelayedFreeConnection(), A);
        std::thread([&] { C->DoNotifyDisconnect(B); }).join();
        EXPECT_EQ(LFreed.load(), 1);
        EXPECT_EQ(C->DelayedFreeConnection(), B);
    }
    EXPECT_EQ(LFreed.load(), 2) << "the last one goes with the component";

    TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
    C->SetNotifyEvents(neAsynchronous);
    EXPECT_FALSE(C->FreeConnectionOnDestroy());
    bool LEvent = false;
    C->OnDisconnect = [&](TqzvWSConnection*, int32_t) { LEvent = true; };
    auto* X = new TCountedWSConnection(LFreed, TCountedWSConnection::roleClient);
    std::thread([&] { C->DoNotifyDisconnect(X); }).join();
    // Pumping runs the queued event on this thread, so a plain bool is enough for LEvent.
    ASSERT_TRUE(test::PumpUntil([&] { return LEvent; }));
    EXPECT_EQ(LFreed.load(), 3) << "freed once its event ran";
}

// Derives from the general API class and not from TqzvWSAPI_client, which is what makes the client
// refuse it.
class TPlainAPI : public TqzvWSAPI {};

// Replaces connecting by a counter, so switching the client on can be observed as a call on this
// object.
class TClientAPI : public TqzvWSAPI_client {
public:
    int Connects = 0;
    String URL() override { return "ws://127.0.0.1:1/api"; }
    void DoConnect() override { ++Connects; }
};

TEST(WSComponentClient, RegistersOnlyClientAPIObjects) {
    TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
    TOwned<TPlainAPI> LPlain(new TPlainAPI());
    try {
        C->RegisterAPI(LPlain.get());
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Error API: " + LPlain->ClassName() + " not supported.");
    }
    EXPECT_EQ(C->API(), nullptr);
    // Unregistering an object that was never accepted throws as well; it is not silently ignored.
    EXPECT_THROW(C->UnRegisterAPI(LPlain.get()), Exception);

    TOwned<TClientAPI> LAPI(new TClientAPI());
    // Attaching from the API object's side registers it with the client and passes its address on,
    // so RegisterAPI is not called here.
    LAPI->SetClient(C.get());
    EXPECT_EQ(C->API(), LAPI.get());
    EXPECT_EQ(C->URLSet, "ws://127.0.0.1:1/api") << "the API's address becomes the client's";
    // Switching the client on asks the API object to connect first.
    C->SetActive(true);
    EXPECT_EQ(LAPI->Connects, 1);
    // Clears the client's pointer while both objects exist. LAPI is declared after C and is
    // therefore destroyed first.
    LAPI->SetClient(nullptr);
    EXPECT_EQ(C->API(), nullptr);
}

TEST(WSComponentClient, TheAPIClientKeepsTheWatchDogAndHeartBeatBookkeeping) {
    TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
    C->SetNotifyEvents(neNoSync);
    C->KeepConnections = true;
    C->WatchDog().Enabled = true;
    C->WatchDog().Interval = 300;
    C->WatchDog().Attempts = 2;
    C->HeartBeat().Enabled = true;
    C->HeartBeat().Interval = 300;
    C->HeartBeat().Timeout = 300;
    TOwned<TClientAPI> LAPI(new TClientAPI());
    LAPI->SetClient(C.get());
    std::vector<std::string> LSeen;
    LAPI->OnConnect = [&](TqzvWSConnection*) { LSeen.push_back("api connect"); };
    LAPI->OnDisconnect = [&](TqzvWSConnection*, int32_t) { LSeen.push_back("api disconnect"); };
    // Assigned to show that it stays silent while the API object takes the events: "client
    // connect" is missing from the first list below.
    C->OnConnect = [&](TqzvWSConnection*) { LSeen.push_back("client connect"); };

    TOwned<TCountedWSConnection> X;
    std::atomic<int> LFreed{0};
    X.reset(new TCountedWSConnection(LFreed, TCountedWSConnection::roleClient));
    C->StartWatchDog();
    // Pretends that one attempt was already made, so the connect has something to set back to 0
    // besides stopping the timer.
    C->SetWatchDogAttempts(1);
    C->DoNotifyConnect(X.get());
    EXPECT_EQ(C->WatchDogTimer(), nullptr) << "stopped";
    EXPECT_EQ(C->WatchDogAttempts(), 0);

    C->StartHeartBeat();
    C->StartHeartBeatTimeout();
    // The disconnect switches both heartbeat timers off but keeps the timer objects. With 0 of 2
    // attempts used it also starts the watchdog again.
    C->DoNotifyDisconnect(X.get());
    EXPECT_FALSE(C->HeartBeatTimer()->Enabled());
    EXPECT_FALSE(C->HeartBeatTimeoutTimer()->Enabled());
    EXPECT_NE(C->WatchDogTimer(), nullptr) << "attempts are left";
    EXPECT_EQ(LSeen, (std::vector<std::string>{"api connect", "api disconnect"}));

    // No attempts left: the watchdog stays off.
    C->StopWatchDog();
    // A counter equal to Attempts already counts as used up: 2 of 2 leaves nothing, so the next
    // disconnect starts no timer.
    C->SetWatchDogAttempts(2);
    C->DoNotifyDisconnect(X.get());
    EXPECT_EQ(C->WatchDogTimer(), nullptr);

    // With RawMessages the client's own events take connect and disconnect.
    LSeen.clear();
    C->OnDisconnect = [&](TqzvWSConnection*, int32_t) { LSeen.push_back("client disconnect"); };
    // From here on the same two notifications reach the handlers of C, and those of the API object
    // get nothing.
    LAPI->SetRawMessages(true);
    C->DoNotifyConnect(X.get());
    C->DoNotifyDisconnect(X.get());
    EXPECT_EQ(LSeen, (std::vector<std::string>{"client connect", "client disconnect"}));
    LAPI->SetClient(nullptr);
}

}  // namespace
}  // namespace qzv
