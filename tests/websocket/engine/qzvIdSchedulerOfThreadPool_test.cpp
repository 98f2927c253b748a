/*
 * Runs small tasks on a pooled thread scheduler and checks which threads serve them, which go back
 * to the pool and which end. The fixture gives the scheduler a thread class that tallies whether
 * each thread was destroyed by itself or by another thread, and the tasks bump a counter when
 * freed, so a test can wait for events instead of sleeping. A test makes a scheduler, fills its
 * pool with Init, starts tasks and ends them through Finish, an exception or TerminateAllYarns.
 * The last test puts a TCP server on the same pool. After each test the fixture expects the thread
 * count to be back where it started.
 */
#include "websocket/engine/qzvIdSchedulerOfThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/server/qzvIdCustomTCPServer.h"
#include "support/LineServer.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TEventCounter;
using test::WaitUntil;

// Runs until told to finish: Finish() ends it after its current run.
class TWorkTask : public TIdTask {
public:
    // AFreed is held by reference and bumped from the destructor, which may run on the task's
    // thread, so the counter must outlive the task.
    TWorkTask(TIdYarn* AYarn, TEventCounter& AFreed) : TIdTask(AYarn), FFreed(AFreed) {}
    ~TWorkTask() override { FFreed.Bump(); }

    // Only sets a flag that the next run reads. The task may be freed at any moment after this
    // call, so the caller must not use the pointer again.
    void Finish() { FFinish.store(true); }
    TEventCounter Runs;
    // The thread that ran the task.
    std::atomic<TThread*> RanOn{nullptr};

protected:
    // The thread is stored before Runs is bumped, so whoever has waited for a run finds RanOn set.
    // The bump comes before the check of the flag, so the final run counts too. False ends the
    // task, true asks for another run, and the short pause keeps an unfinished task from spinning.
    bool TaskRun() override {
        RanOn.store(TThread::CurrentThread());
        Runs.Bump();
        if (FFinish.load()) return false;
        PauseMilliseconds(1);
        return true;
    }

private:
    TEventCounter& FFreed;
    std::atomic<bool> FFinish{false};
};

// Records whether it was freed on its own thread (it freed itself) or by
// another one (it was waited for).
class TWatchedThread : public TIdThreadWithTask {
public:
    TWatchedThread(TIdTask* ATask, const String& AName, std::atomic<int>& ASelfFreed, std::atomic<int>& AFreed)
        : TIdThreadWithTask(ATask, AName), FSelfFreed(ASelfFreed), FFreed(AFreed) {}
    // Runs on whichever thread destroys the object, so comparing it with the current thread tells
    // the two cases apart. The counters belong to the fixture, whose TearDown waits for the
    // threads to go.
    void BeforeDestruction() override {
        ++(ThreadIsCurrent(this) ? FSelfFreed : FFreed);
        TIdThreadWithTask::BeforeDestruction();
    }

private:
    std::atomic<int>& FSelfFreed;
    std::atomic<int>& FFreed;
};

// The cast is unchecked, so this takes only yarns that come from a thread scheduler.
TIdThreadWithTask* ThreadOf(TIdYarn* AYarn) { return static_cast<TIdYarnOfThread*>(AYarn)->Thread(); }

// Counts idle threads only: one taken for a yarn leaves this list until its yarn is released.
int32_t Pooled(TIdSchedulerOfThreadPool& S) { return S.ThreadPool()->Count(); }

// Copies the pointers under the list's lock. The result is a snapshot for comparing identities,
// since a thread may leave the pool, or end, right after the lock is released.
std::set<TThread*> PoolThreads(TIdSchedulerOfThreadPool& S) {
    std::set<TThread*> L;
    TThreadListLock LPool(*S.ThreadPool());
    for (int32_t I = 0; I < LPool->Count(); ++I) L.insert(static_cast<TThread*>(LPool->Items(I)));
    return L;
}

// Every test leaves no thread behind.
class IdSchedulerOfThreadPool : public ::testing::Test {
protected:
    // The count covers threads made outside the test as well, so tests look at the difference from
    // this starting value.
    void SetUp() override { FThreadsBefore = IdThreadCount().Value(); }
    // The test body's locals, its scheduler among them, are already destroyed here. The wait is
    // for threads that free themselves and may still be on their way out.
    void TearDown() override {
        EXPECT_TRUE(WaitUntil([&] { return Threads() == 0; })) << Threads() << " threads left";
    }
    int32_t Threads() { return IdThreadCount().Value() - FThreadsBefore; }

    // Leaves the pool empty until the caller runs Init. The thread class captures the fixture, so
    // the scheduler must not outlive it.
    TOwned<TIdSchedulerOfThreadPool> MakeScheduler(int32_t APoolSize) {
        TOwned<TIdSchedulerOfThreadPool> S(new TIdSchedulerOfThreadPool());
        S->SetName("Pool");
        S->SetPoolSize(APoolSize);
        S->SetThreadClass([this](TIdTask* ATask, const String& AName) -> TIdThreadWithTask* {
            return new TWatchedThread(ATask, AName, FSelfFreed, FFreed);
        });
        return S;
    }

    // Starts a task on a new yarn.
    TWorkTask* Start(TIdSchedulerOfThreadPool& S, TEventCounter& AFreed) {
        TIdYarn* LYarn = S.AcquireYarn();
        auto* LTask = new TWorkTask(LYarn, AFreed);
        S.StartYarn(LYarn, LTask);
        // Waiting for the first run makes sure that RanOn is set and the thread is busy when the
        // caller goes on. The returned task stays valid until it is told to finish or its yarn is
        // terminated.
        EXPECT_TRUE(LTask->Runs.WaitFor(1));
        return LTask;
    }

    int32_t FThreadsBefore = 0;
    std::atomic<int> FSelfFreed{0}, FFreed{0};
};

TEST_F(IdSchedulerOfThreadPool, WithoutAPoolEveryThreadEndsWithItsTask) {
    auto S = MakeScheduler(0);
    S->Init();
    EXPECT_EQ(Threads(), 0) << "none made in advance";
    TEventCounter LFreed;
    TWorkTask* LTask = Start(*S, LFreed);
    EXPECT_EQ(Threads(), 1);
    LTask->Finish();
    ASSERT_TRUE(LFreed.WaitFor(1));
    // The task is freed before its thread is gone, so the thread count needs a wait of its own.
    EXPECT_TRUE(WaitUntil([&] { return Threads() == 0; })) << "the thread ended at once";
    EXPECT_EQ(Pooled(*S), 0);
    EXPECT_EQ(FSelfFreed.load(), 1) << "it released its own yarn and freed itself";
}

TEST_F(IdSchedulerOfThreadPool, PooledThreadsServeLaterTasksAndExtraOnesEnd) {
    auto S = MakeScheduler(2);
    S->Init();
    EXPECT_EQ(Pooled(*S), 2);
    EXPECT_EQ(Threads(), 2);
    const std::set<TThread*> LMade = PoolThreads(*S);
    for (TThread* L : LMade) {
        EXPECT_EQ(static_cast<TIdThread*>(L)->Name(), "Pool User");
        EXPECT_EQ(static_cast<TIdThread*>(L)->StopMode(), smSuspend);
    }

    TEventCounter LFreed;
    std::vector<TWorkTask*> LTasks;
    for (int I = 0; I < 3; ++I) LTasks.push_back(Start(*S, LFreed));
    EXPECT_EQ(Pooled(*S), 0);
    EXPECT_EQ(Threads(), 3) << "the pooled two and one new";
    // The tasks are still running, so no two of them share a thread: the first two must have taken
    // both pooled threads, and the third found the pool empty.
    EXPECT_EQ(LMade.count(LTasks[0]->RanOn.load()) + LMade.count(LTasks[1]->RanOn.load()), 2u);
    EXPECT_EQ(LMade.count(LTasks[2]->RanOn.load()), 0u);

    // Which thread ends is not fixed: the first two to come back fill the pool and the last one
    // has no place. Only the numbers are checked for that reason.
    for (TWorkTask* L : LTasks) L->Finish();
    ASSERT_TRUE(LFreed.WaitFor(3)) << "each finished connection goes when its yarn does";
    EXPECT_TRUE(WaitUntil([&] { return Pooled(*S) == 2 && Threads() == 2; }))
        << Pooled(*S) << " pooled, " << Threads() << " threads";
    EXPECT_EQ(FSelfFreed.load(), 1) << "the thread beyond the pool freed itself";
    EXPECT_EQ(S->ActiveYarns()->Count(), 0);

    // Idle in the pool means suspended at the thread's own suspend point.
    for (TThread* L : PoolThreads(*S)) EXPECT_TRUE(WaitUntil([&] { return L->Suspended(); }));

    // A later task runs on a pooled thread, which is running again.
    const std::set<TThread*> LIdle = PoolThreads(*S);
    TWorkTask* LAgain = Start(*S, LFreed);
    EXPECT_EQ(LIdle.count(LAgain->RanOn.load()), 1u);
    EXPECT_EQ(Threads(), 2);
    LAgain->Finish();
    ASSERT_TRUE(LFreed.WaitFor(4));
    EXPECT_TRUE(WaitUntil([&] { return Pooled(*S) == 2; }));
    // Freed here instead of at the end of the scope, so that the count can be checked at once,
    // without the wait in TearDown.
    S.reset();
    EXPECT_EQ(Threads(), 0) << "freeing the scheduler ended the pooled threads";
}

TEST_F(IdSchedulerOfThreadPool, AThreadReleasingItsOwnYarnIntoAFullPoolFreesItself) {
    auto S = MakeScheduler(1);
    S->Init();
    TEventCounter LFreed;
    TWorkTask* LFirst = Start(*S, LFreed);
    TWorkTask* LSecond = Start(*S, LFreed);
    LFirst->Finish();
    ASSERT_TRUE(LFreed.WaitFor(1));
    // The single place must be taken before the second task ends. Otherwise the second thread
    // could go into the pool and the first would be the one to end.
    ASSERT_TRUE(WaitUntil([&] { return Pooled(*S) == 1; }));
    LSecond->Finish();
    ASSERT_TRUE(LFreed.WaitFor(2));
    EXPECT_TRUE(WaitUntil([&] { return Threads() == 1; }));
    EXPECT_EQ(FSelfFreed.load(), 1);
    EXPECT_EQ(FFreed.load(), 0) << "nobody waited for it";
}

TEST_F(IdSchedulerOfThreadPool, ATaskThatRaisesLeavesItsThreadToThePool) {
    class TFailingTask : public TWorkTask {
    public:
        TFailingTask(TIdYarn* AYarn, TEventCounter& AFreed, TEventCounter& AErrors)
            : TWorkTask(AYarn, AFreed), FErrors(AErrors) {}

    protected:
        bool TaskRun() override { throw EIdConnClosedGracefully(); }
        void TaskException(Exception&) override { FErrors.Bump(); }

    private:
        TEventCounter& FErrors;
    };
    auto S = MakeScheduler(1);
    S->Init();
    const std::set<TThread*> LMade = PoolThreads(*S);
    TEventCounter LFreed, LErrors;
    // Started by hand because Start waits for a run to be counted, and this task throws before it
    // counts one.
    TIdYarn* LYarn = S->AcquireYarn();
    S->StartYarn(LYarn, new TFailingTask(LYarn, LFreed, LErrors));
    ASSERT_TRUE(LErrors.WaitFor(1)) << "the error reaches the task";
    ASSERT_TRUE(LFreed.WaitFor(1));
    EXPECT_TRUE(WaitUntil([&] { return PoolThreads(*S) == LMade; })) << "the same thread is back";
    EXPECT_EQ(Threads(), 1);
    // With no thread freed, the equal sets above cannot come from a new thread at an old address.
    EXPECT_EQ(FSelfFreed.load() + FFreed.load(), 0);
}

TEST_F(IdSchedulerOfThreadPool, TerminateAllYarnsEndsBusyAndIdleThreads) {
    auto S = MakeScheduler(4);
    S->Init();
    TEventCounter LFreed;
    for (int I = 0; I < 2; ++I) Start(*S, LFreed);  // busy: they never finish by themselves
    // Acquiring already takes a thread out of the pool: of four, two are busy and one is held
    // here, which leaves one idle.
    TIdYarn* LWaiting = S->AcquireYarn();           // taken, never started
    ASSERT_NE(ThreadOf(LWaiting), nullptr);
    EXPECT_EQ(Pooled(*S), 1) << "one idle";
    EXPECT_EQ(Threads(), 4);
    S->TerminateAllYarns();
    EXPECT_EQ(S->ActiveYarns()->Count(), 0);
    EXPECT_EQ(Pooled(*S), 0);
    EXPECT_EQ(Threads(), 0) << "every thread has ended when it returns";
    // Two and not three, because the yarn that was never started had no task to free.
    EXPECT_EQ(LFreed.Value(), 2);
    EXPECT_EQ(FFreed.load(), 4) << "each woken, waited for and freed";

    // The scheduler serves again afterwards.
    S->Init();
    EXPECT_EQ(Pooled(*S), 4);
    TWorkTask* LTask = Start(*S, LFreed);
    LTask->Finish();
    // LFreed is declared after the scheduler and so destroyed before it; the task has to be gone
    // by then.
    ASSERT_TRUE(LFreed.WaitFor(3));
}

TEST_F(IdSchedulerOfThreadPool, IdleThreadsOnlyEndWithTheScheduler) {
    {
        auto S = MakeScheduler(3);
        S->Init();
        // Init only fills up to the pool size, so a second call leaves three threads and not six.
        S->Init();  // already full
        EXPECT_EQ(Threads(), 3);
        EXPECT_EQ(S->ActiveYarns()->Count(), 0);
    }
    EXPECT_EQ(Threads(), 0);
    EXPECT_EQ(FFreed.load(), 3) << "each woken, waited for and freed";
}

// A TCP server on the pool: the connections of clients of the test's own
// run on the threads made in advance, one after the other.
TEST_F(IdSchedulerOfThreadPool, ConnectionsOfATCPServerReuseThePooledThreads) {
    auto S = MakeScheduler(2);
    TOwned<TIdCustomTCPServer> LServer(new TIdCustomTCPServer());
    TIdSocketHandle* LBinding = LServer->Bindings()->Add();
    LBinding->SetIP("127.0.0.1");
    LServer->SetScheduler(S.get());
    std::mutex LLock;
    std::vector<TThread*> LServedOn;
    TEventCounter LEnded;
    // Each connection ends as most do: the client closes while the server
    // reads, which raises.
    LServer->OnExecute = [&](TIdContext* AContext) {
        TIdIOHandler* LIO = AContext->Connection()->IOHandler();
        LIO->WriteLn(LIO->ReadLn());
        {
            std::lock_guard<std::mutex> LGuard(LLock);
            // Noted before the second read, because that read raises and leaves the handler.
            LServedOn.push_back(TThread::CurrentThread());
        }
        LIO->ReadLn();
    };
    std::atomic<int> LErrors{0};
    LServer->OnException = [&](TIdContext*, Exception&) { ++LErrors; };
    LServer->OnDisconnect = [&](TIdContext*) { LEnded.Bump(); };
    LServer->SetActive(true);
    const int32_t LListeners = 1;
    // The listener holds one pooled thread while it waits for a connection.
    ASSERT_TRUE(WaitUntil([&] { return S->ActiveYarns()->Count() == 1; }));
    const std::set<TThread*> LMade = [&] {
        std::set<TThread*> L = PoolThreads(*S);
        // The pool list holds only the idle thread, so the one in use is taken from the active
        // yarns to get both.
        TThreadListLock LActive(*S->ActiveYarns());
        for (int32_t I = 0; I < LActive->Count(); ++I)
            L.insert(static_cast<TIdYarnOfThread*>(LActive->Items(I))->Thread());
        return L;
    }();
    EXPECT_EQ(LMade.size(), 2u);
    for (int I = 0; I < 3; ++I) {
        test::TPeerLink C(test::ConnectLoopback(LBinding->Port()));
        C.Send("line " + std::to_string(I) + "\r\n");
        EXPECT_EQ(C.RecvLine(), "line " + std::to_string(I) + "\r\n");
        C.Close();
        ASSERT_TRUE(LEnded.WaitFor(I + 1));
        // One thread back in the pool, the other waiting for the next
        // connection.
        ASSERT_TRUE(WaitUntil([&] { return Pooled(*S) == 1 && S->ActiveYarns()->Count() == 1; }));
        // The listener runs on a thread of its own outside the pool, so the expected count is 1 +
        // 2 = 3.
        EXPECT_EQ(Threads(), LListeners + 2) << "no thread beyond the two made in advance";
    }
    for (TThread* L : LServedOn) EXPECT_EQ(LMade.count(L), 1u);
    EXPECT_EQ(LErrors.load(), 3) << "every connection ended with the client's close";
    LServer->SetActive(false);
    // Deactivating the server ends the idle pooled threads too, while the scheduler itself still
    // exists.
    EXPECT_EQ(Threads(), 0);
}

}  // namespace
}  // namespace qzv
