// The server component base: the connection cache and the channel lists
// under concurrent connects, subscriptions and disconnects, the deferred
// freeing of closed connections, API requests and unknown sub-protocols.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/WSComponents.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TCountedWSConnection;
using test::TTestWSServerComponent;

// Without synchronisation the work is done on the calling thread, so its effects can be checked
// once a call returns. AConnectionsFree chooses between freeing a closed connection at once and
// leaving it to the timer. The default interval of 60 seconds is meant to outlast a test, so no
// tick interferes.
TOwned<TTestWSServerComponent> MakeServer(bool AConnectionsFree, int32_t AInterval = 60) {
    TOwned<TTestWSServerComponent> L(new TTestWSServerComponent());
    L->SetNotifyEvents(neNoSync);
    L->Optimizations().ConnectionsFree.Enabled = AConnectionsFree;
    L->Optimizations().ConnectionsFree.Interval = AInterval;
    return L;
}

// Copies the channel's entries in the order GetConnections gives them. The pointers are not owned
// and hold only until the connection is disconnected, as that may free it.
std::vector<TqzvWSConnection*> ConnectionsOf(TTestWSServerComponent& C, const String& AChannel) {
    TList L;
    C.Channels().GetConnections(AChannel, L);
    std::vector<TqzvWSConnection*> R;
    for (int32_t I = 0; I < L.Count(); ++I) R.push_back(static_cast<TqzvWSConnection*>(L.Items(I)));
    return R;
}

TEST(WSComponentServer, TheCacheAndChannelsFollowConnectsSubscriptionsAndDisconnects) {
    auto C = MakeServer(false);
    std::atomic<int> LFreed{0};
    auto* A = new TCountedWSConnection(LFreed);
    auto* B = new TCountedWSConnection(LFreed);
    C->DoNotifyConnect(A);
    C->DoNotifyConnect(B);
    EXPECT_EQ(C->Connections().GetConnection(A->Guid()), A);
    EXPECT_EQ(C->Connections().GetConnection(B->Guid()), B);
    C->AddChannelSubscription(A, "news");
    C->AddChannelSubscription(B, "news");
    C->AddChannelSubscription(B, "news");
    C->AddChannelSubscription(B, "sport");
    // From the last item to the first; a second join keeps one entry.
    EXPECT_EQ(ConnectionsOf(*C, "news"), (std::vector<TqzvWSConnection*>{B, A}));
    TList LChannels;
    C->Channels().GetChannels(B->Guid(), LChannels);
    // B joined news twice and sport once, which makes two channels and not three.
    EXPECT_EQ(LChannels.Count(), 2);
    EXPECT_TRUE(ConnectionsOf(*C, "nobody").empty());

    C->RemoveChannelSubscription(A, "news");
    EXPECT_EQ(ConnectionsOf(*C, "news"), std::vector<TqzvWSConnection*>{B});
    // Copied first, because the disconnect frees B and the guid is still needed for the lookup
    // after it.
    const String LGuidB = B->Guid();
    // One call takes B out of the cache and out of both channels and, with deferred freeing off,
    // deletes it.
    C->DoNotifyDisconnect(B);
    EXPECT_EQ(C->Connections().GetConnection(LGuidB), nullptr);
    EXPECT_TRUE(ConnectionsOf(*C, "news").empty());
    EXPECT_TRUE(ConnectionsOf(*C, "sport").empty());
    EXPECT_EQ(LFreed.load(), 1);
    C->DoNotifyDisconnect(A);
    EXPECT_EQ(LFreed.load(), 2);
}

TEST(WSComponentServer, StaysConsistentUnderConcurrentConnectsSubscriptionsAndDisconnects) {
    auto C = MakeServer(false);
    std::atomic<int> LFreed{0};
    // The threads only count what goes wrong; the number is checked once after the joins.
    std::atomic<int> LMissing{0};
    constexpr int KThreads = 8;
    constexpr int KEach = 60;
    std::atomic<bool> LDone{false};
    // A reader of the channel lists meanwhile (it only counts: the items'
    // connections may be freed while it looks).
    std::thread LReader([&] {
        // The cap ends the reader even if LDone is never set.
        for (int I = 0; I < 100000 && !LDone.load(); ++I) {
            TList L;
            C->Channels().GetConnections("all", L);
        }
    });
    std::vector<std::thread> LThreads;
    for (int T = 0; T < KThreads; ++T) {
        // T is captured by value because the loop changes it while the threads run. The rest is
        // shared by reference and outlives the joins.
        LThreads.emplace_back([&, T] {
            std::vector<TCountedWSConnection*> LMine;
            for (int I = 0; I < KEach; ++I) {
                auto* X = new TCountedWSConnection(LFreed);
                LMine.push_back(X);
                C->DoNotifyConnect(X);
                if (C->Connections().GetConnection(X->Guid()) != X) ++LMissing;
                C->AddChannelSubscription(X, "all");
                // Spreads the connections over three channels so that the threads meet in each of
                // them: the first three of thread 1 go to group1, group2 and group0.
                C->AddChannelSubscription(X, "group" + std::to_string((T + I) % 3));
                // Odd connections leave "all" by an explicit call. Even ones are still in it when
                // they disconnect, so the disconnect has to remove them.
                if (I % 2) C->RemoveChannelSubscription(X, "all");
                // Every other connection leaves at once, the rest at the end.
                if (I % 2 == 0) {
                    C->DoNotifyDisconnect(X);
                    // X has been freed, so it must leave LMine or the closing loop would
                    // disconnect it a second time.
                    LMine.pop_back();
                }
            }
            for (auto* X : LMine) C->DoNotifyDisconnect(X);
        });
    }
    for (auto& T : LThreads) T.join();
    LDone = true;
    LReader.join();
    EXPECT_EQ(LMissing.load(), 0);
    // 8 threads with 60 connections each make 480. A lower count means that some were never freed,
    // a higher one that some were freed twice.
    EXPECT_EQ(LFreed.load(), KThreads * KEach);
    EXPECT_EQ(C->Connections().Count(), 0);
    for (const char* N : {"all", "group0", "group1", "group2"}) EXPECT_TRUE(ConnectionsOf(*C, N).empty()) << N;
}

TEST(WSComponentServer, ConnectionsFreeFreesWithinAnIntervalOrAtOnceWhenDisabled) {
    std::atomic<int> LFreed{0};
    {
        auto C = MakeServer(false);
        // Starting is allowed while the option is off and simply creates no timer.
        C->StartConnectionsFree();
        EXPECT_EQ(C->ConnectionsFreeTimer(), nullptr);
        C->DoNotifyDisconnect(new TCountedWSConnection(LFreed));
        EXPECT_EQ(LFreed.load(), 1) << "disabled: at once";
    }
    {
        auto C = MakeServer(true, 1);
        C->StartConnectionsFree();
        ASSERT_NE(C->ConnectionsFreeTimer(), nullptr);
        const auto LStart = std::chrono::steady_clock::now();
        C->DoNotifyDisconnect(new TCountedWSConnection(LFreed));
        // The closed connection is waiting for the tick, and its count drops back to 0 once it has
        // been freed.
        EXPECT_EQ(C->ConnectionsFreeCount(), 1);
        ASSERT_TRUE(test::WaitUntil([&] { return LFreed.load() == 2; }, 10000));
        EXPECT_LE(test::MillisecondsSince(LStart), 2500) << "within one interval of a second, and some slack";
        EXPECT_EQ(C->ConnectionsFreeCount(), 0);
    }
    {
        // An interval of 0 has no tick that would free it.
        std::atomic<int> LAtOnce{0};
        auto C = MakeServer(true, 0);
        C->StartConnectionsFree();
        C->DoNotifyDisconnect(new TCountedWSConnection(LAtOnce));
        EXPECT_EQ(LAtOnce.load(), 1);
    }
    {
        // Stopping, and destroying, free what waits.
        auto C = MakeServer(true, 60);
        C->StartConnectionsFree();
        C->DoNotifyDisconnect(new TCountedWSConnection(LFreed));
        // Stopping frees the waiting connection although the 60 seconds have not passed, which
        // takes LFreed from 2 to 3, and removes the timer.
        C->StopConnectionsFree();
        EXPECT_EQ(LFreed.load(), 3);
        EXPECT_EQ(C->ConnectionsFreeTimer(), nullptr);
        C->StartConnectionsFree();
        C->DoNotifyDisconnect(new TCountedWSConnection(LFreed));
        // The second connection still waits here. The end of the block destroys the component, and
        // that brings the count to 4.
        EXPECT_EQ(LFreed.load(), 3);
    }
    EXPECT_EQ(LFreed.load(), 4);
}

class TAnsweringAPI : public TqzvWSAPI {
public:
    bool DoHTTPRequest(TqzvHTTPRequest& ARequest, TqzvHTTPResponse& AResponse) override {
        AResponse.Code = 200;
        AResponse.ContentType = "text/plain";
        // Puts method, document, query and body into one string, so a single comparison in the
        // test shows that each part arrived in its place.
        AResponse.Content = ARequest.Method + " " + ARequest.Document + "?" + ARequest.QueryParams + " " + ARequest.Content;
        return true;
    }
};

TEST(WSComponentServer, HandsAPIRequestsToTheAPIObjectAndAsksAboutUnknownProtocols) {
    auto C = MakeServer(false);
    TqzvHTTPResponse LResponse;
    EXPECT_FALSE(C->HandleAPIRequest("GET", "/x", "", nullptr, LResponse)) << "no API object";
    TOwned<TAnsweringAPI> LAPI(new TAnsweringAPI());
    C->RegisterAPI(LAPI.get());
    TMemoryStream LContent;
    const std::string LBody = "{\"body\": 1}";
    LContent.WriteBuffer(LBody.data(), static_cast<int64_t>(LBody.size()));
    ASSERT_TRUE(C->HandleAPIRequest("POST", "/api", "a=1", &LContent, LResponse));
    EXPECT_EQ(LResponse.Code, 200);
    EXPECT_EQ(LResponse.Content, "POST /api?a=1 " + LBody);
    // A null argument removes whichever object is registered, so the caller need not name it.
    C->UnRegisterAPI(nullptr);
    EXPECT_EQ(C->API(), nullptr);

    TOwned<test::TTestWSConnection> X(new test::TTestWSConnection(test::TTestWSConnection::roleServer));
    // With no handler assigned an unknown protocol is refused; with one, the value it leaves in
    // AAccept decides.
    EXPECT_FALSE(C->DoUnknownProtocol(X.get()));
    C->OnUnknownProtocol = [](TqzvWSConnection*, bool& AAccept) { AAccept = true; };
    EXPECT_TRUE(C->DoUnknownProtocol(X.get()));
}

}  // namespace
}  // namespace qzv
