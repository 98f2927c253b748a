// The completion-port engine itself: its settings, its threads' stops, and
// the one receive a connection may have outstanding.
#include "websocket/engine/qzvNet_IOHandler_IO_IOCP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/Waiting.h"
#include "websocket/engine/EngineTestServer.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"

namespace qzv {
namespace {

TEST(Engine, SettingsReadWithinTheirBounds) {
    TOwned<TqzvNet_IO_Engine_IOCP> E(new TqzvNet_IO_Engine_IOCP());
    struct TCase {
        int32_t Set, Read;
    };
    for (TCase C : {TCase{0, 1}, TCase{-5, 1}, TCase{1, 1}, TCase{64, 64}, TCase{100, 64}}) {
        E->SetThreads(C.Set);
        EXPECT_EQ(E->Threads(), C.Read) << C.Set;
    }
    EXPECT_EQ(E->AcceptExMultiplier(), 1);
    E->SetAcceptExMultiplier(0);
    EXPECT_EQ(E->AcceptExMultiplier(), 1);
    E->SetAcceptExMultiplier(3);
    EXPECT_EQ(E->AcceptExMultiplier(), 3);
    EXPECT_EQ(E->TimeOut(), 100000);
    E->SetTimeOut(250);
    EXPECT_EQ(E->TimeOut(), 250);
}

TEST(Engine, EachThreadEndsOnAStopOfItsOwn) {
    TOwned<TqzvNet_IO_Engine_IOCP> E(new TqzvNet_IO_Engine_IOCP());
    E->SetThreads(4);
    E->Initialize();
    ASSERT_NE(E->CompletionPort(), nullptr);
    EXPECT_EQ(win::CompletionPortConcurrency(E->CompletionPort()), 4u);
    const std::vector<win::HANDLE> LHandles = E->ThreadHandles();
    ASSERT_EQ(LHandles.size(), 4u);
    auto LEnded = [&] {
        int LCount = 0;
        for (win::HANDLE H : LHandles) LCount += win::WaitForSingleObject(H, 0) == win::WAIT_OBJECT_0;
        return LCount;
    };
    EXPECT_EQ(LEnded(), 0);
    // A packet with another key is no stop.
    ASSERT_TRUE(win::PostQueuedCompletionStatus(E->CompletionPort(), 0, 1, nullptr));
    for (int I = 0; I < 2; ++I)
        ASSERT_TRUE(win::PostQueuedCompletionStatus(E->CompletionPort(), 0, KqzvEngineStopKey, nullptr));
    ASSERT_TRUE(test::WaitUntil([&] { return LEnded() == 2; }));
    EXPECT_FALSE(test::WaitUntil([&] { return LEnded() > 2; }, 50));
    E->Finalize();
    EXPECT_EQ(E->CompletionPort(), nullptr);
    EXPECT_TRUE(E->ThreadHandles().empty());
    EXPECT_TRUE(E->StopListening());
}

// An engine that lets the test post a connection's receive itself.
class TPostingEngine : public TqzvNet_IO_Engine_IOCP {
public:
    using TqzvNet_IO_Engine_IOCP::TqzvNet_IO_Engine_IOCP;
    void PostReadFor(TIdIOHandlerSocket* AHandler) {
        TqzvIoData LData{};
        LData.State = ioRead;
        LData.IOHandler = AHandler;
        LData.Yarn = GetHandlerYarn(AHandler);
        LData.Pending = GetHandlerPending(AHandler);
        LData.YarnState = static_cast<TIdYarnOfIO*>(LData.Yarn)->State();
        PostRead(&LData);
    }
};

class TPostingServerIOHandler : public TqzvIdServerIOHandlerIOCP {
public:
    using TqzvIdServerIOHandlerIOCP::TqzvIdServerIOHandlerIOCP;
    TPostingEngine* PostingEngine() const { return static_cast<TPostingEngine*>(Engine()); }

protected:
    TqzvNet_IO_Engine* CreateEngine() override {
        auto* LEngine = new TPostingEngine(nullptr);
        qzvNet_IO_SetUpEngine(LEngine, TimeOut(), AcceptExMultiplier(),
                              [this](TObject* ASender, TIdYarn* AYarn) { EndYarn(ASender, AYarn); });
        return LEngine;
    }
};

TEST(Engine, ASecondReceiveForAConnectionPostsNothing) {
    // What the task writes outlives the server: a late run (the client's
    // close) may come while the server stops.
    std::atomic<TqzvNet_IOHandler_IO*> LHandler{nullptr};
    std::atomic<int> LInTask{-1};
    test::TEngineServer<TPostingServerIOHandler> S(2, 0);
    S.Server->OnExecute = [&LHandler, &LInTask, LTask = S.Server->OnExecute](TIdContext* AContext) {
        auto* LIO = static_cast<TqzvNet_IOHandler_IO*>(AContext->Connection()->IOHandler());
        // The completed receive counts until the task has run.
        LInTask = LIO->Pending()->Count();
        LHandler = LIO;
        LTask(AContext);
    };
    S.Server->SetActive(true);
    test::TRawClient C(S.Port());
    ASSERT_TRUE(C.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_TRUE(C.ReadUntil("hello"));
    EXPECT_EQ(LInTask.load(), 1);
    // The connection waits with its receive outstanding: more are refused,
    // and nothing reaches the socket (a second one there would fail).
    ASSERT_TRUE(test::WaitUntil([&] { return LHandler.load()->Pending()->Count() == 1; }));
    S.IO->PostingEngine()->PostReadFor(LHandler.load());
    S.IO->PostingEngine()->PostReadFor(LHandler.load());
    EXPECT_EQ(LHandler.load()->Pending()->Count(), 1);
    for (int I = 0; I < 2; ++I) {
        C.ClearReceived();
        ASSERT_TRUE(C.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        ASSERT_TRUE(C.ReadUntil("hello")) << "request " << I + 2;
    }
    EXPECT_EQ(S.Counters.Overlaps.load(), 0);
    EXPECT_EQ(S.EngineErrors.Value(), 0);
}

}  // namespace
}  // namespace qzv
