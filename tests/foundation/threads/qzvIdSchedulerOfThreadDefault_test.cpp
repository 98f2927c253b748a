/*
 * Drives a scheduler that hands out yarns, each backed by a thread that waits suspended until
 * StartYarn gives it a task. TWorkTask reports through counters: its own can be read only while
 * the task lives, while the freed counter belongs to the test and outlives it. The tests follow a
 * yarn from AcquireYarn to its end, whether the task finishes, the yarn is terminated or the
 * scheduler goes away. Running threads end asynchronously, so those tests wait on a counter before
 * they look at the active list.
 */
#include "foundation/threads/qzvIdSchedulerOfThreadDefault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TEventCounter;
using test::WaitUntil;

// Runs until told to finish (or ARuns runs); counts what happened.
class TWorkTask : public TIdTask {
public:
    // A negative ARuns sets no limit, so such a task runs until its thread is terminated from
    // outside.
    TWorkTask(TIdYarn* AYarn, TEventCounter& AFreed, int ARuns = -1) : TIdTask(AYarn), FFreed(AFreed), FRuns(ARuns) {}
    // The counter lives in the test body, often declared after the scheduler and so destroyed
    // before it. A test must therefore wait for this bump before its scope ends.
    ~TWorkTask() override { FFreed.Bump(); }

    // These die with the task. Read them only while the task cannot end by itself, as with one
    // that has no run limit.
    TEventCounter Runs, Afters;

protected:
    // The result says whether to run again. With ARuns 3 the counter reads 1, 2, 3 and the third
    // run returns false; with ARuns 0 there is still one run, since the count is raised first.
    bool TaskRun() override {
        Runs.Bump();
        if (FRuns >= 0) return Runs.Value() < FRuns;
        PauseMilliseconds(1);
        return true;
    }
    void TaskAfterRun() override { Afters.Bump(); }

private:
    TEventCounter& FFreed;
    int FRuns;
};

// The cast is unchecked and holds because the yarns passed in come from a
// TIdSchedulerOfThreadDefault.
TIdThreadWithTask* ThreadOf(TIdYarn* AYarn) { return static_cast<TIdYarnOfThread*>(AYarn)->Thread(); }

int32_t ActiveCount(TIdScheduler& AScheduler) { return AScheduler.ActiveYarns()->Count(); }

// Every test leaves no thread behind: threads that free themselves are
// waited for here, so the next test starts from a settled count.
class IdSchedulerOfThreadDefault : public ::testing::Test {
protected:
    // The count is taken afresh for each test, so only the difference matters and not what else
    // runs in the process.
    void SetUp() override { FThreadsBefore = IdThreadCount().Value(); }
    void TearDown() override {
        EXPECT_TRUE(WaitUntil([&] { return IdThreadCount().Value() == FThreadsBefore; }))
            << IdThreadCount().Value() - FThreadsBefore << " threads left";
    }

    int32_t FThreadsBefore = 0;
};

// The name must be set before AcquireYarn, because the thread is created and named there: the
// scheduler's name plus " User", even when that name is empty.
TEST_F(IdSchedulerOfThreadDefault, ThreadsAreNamedAfterTheScheduler) {
    struct TCase {
        String SchedulerName;
        String ThreadName;
    };
    for (const TCase& C : {TCase{"Srv1Scheduler", "Srv1Scheduler User"}, TCase{"", " User"}}) {
        TOwned<TIdSchedulerOfThreadDefault> S(new TIdSchedulerOfThreadDefault());
        S->SetName(C.SchedulerName);
        TIdYarn* LYarn = S->AcquireYarn();
        ASSERT_NE(ThreadOf(LYarn), nullptr);
        EXPECT_EQ(ThreadOf(LYarn)->Name(), C.ThreadName);
        EXPECT_TRUE(ThreadOf(LYarn)->Suspended()) << "waits for StartYarn";
        EXPECT_EQ(ThreadOf(LYarn)->Yarn(), LYarn);
        EXPECT_EQ(ActiveCount(*S), 1);
        S->TerminateYarn(LYarn);
        EXPECT_EQ(ActiveCount(*S), 0) << "a yarn whose thread never ran goes at once";
    }
}

// A limit of 2 admits yarns while 0, 1 or 2 are active, which makes three; the fourth finds 3
// active and is refused.
TEST_F(IdSchedulerOfThreadDefault, MaxThreadsAdmitsOneYarnMore) {
    TOwned<TIdSchedulerOfThreadDefault> S(new TIdSchedulerOfThreadDefault());
    S->SetMaxThreads(2);
    std::vector<TIdYarn*> LYarns;
    for (int I = 0; I < 3; ++I) LYarns.push_back(S->AcquireYarn());
    try {
        S->AcquireYarn();
        ADD_FAILURE() << "a fourth yarn was admitted";
    } catch (const EIdSchedulerMaxThreadsExceeded& E) {
        EXPECT_EQ(E.Message(), "The maximum number of threads for this scheduler is exceeded.");
    }
    EXPECT_EQ(ActiveCount(*S), 3);
    EXPECT_EQ(IdThreadCount().Value(), FThreadsBefore + 3) << "the refused yarn left no thread behind";
    S->TerminateYarn(LYarns[0]);
    EXPECT_NO_THROW(S->TerminateYarn(S->AcquireYarn())) << "room again once a yarn has gone";
    // Two waiting yarns are left here. The count is read without waiting, so their threads must be
    // gone when the destructor returns.
    S.reset();
    EXPECT_EQ(IdThreadCount().Value(), FThreadsBefore);
}

TEST_F(IdSchedulerOfThreadDefault, ThreadEndsWithItsTaskAndFreesItself) {
    TOwned<TIdSchedulerOfThreadDefault> S(new TIdSchedulerOfThreadDefault());
    TEventCounter LFreed;
    TIdYarn* LYarn = S->AcquireYarn();
    auto* LTask = new TWorkTask(LYarn, LFreed, 3);
    // LTask may be freed at any moment from here on, so the test watches LFreed instead of the
    // task's own counters.
    S->StartYarn(LYarn, LTask);
    ASSERT_TRUE(LFreed.WaitFor(1)) << "the thread frees its task when it frees itself";
    EXPECT_EQ(ActiveCount(*S), 0);
}

TEST_F(IdSchedulerOfThreadDefault, TerminateYarnStopsARunningTask) {
    TOwned<TIdSchedulerOfThreadDefault> S(new TIdSchedulerOfThreadDefault());
    TEventCounter LFreed;
    TIdYarn* LYarn = S->AcquireYarn();
    auto* LTask = new TWorkTask(LYarn, LFreed);
    S->StartYarn(LYarn, LTask);
    ASSERT_TRUE(LTask->Runs.WaitFor(2));
    {
        // As TerminateAllYarns does: the yarn cannot go while the list is held.
        TThreadListLock LList(*S->ActiveYarns());
        S->TerminateYarn(LYarn);
    }
    // This wait has to follow the block above: while the list is locked the yarn cannot leave it,
    // and the task would not be freed.
    ASSERT_TRUE(LFreed.WaitFor(1));
    EXPECT_EQ(ActiveCount(*S), 0);
}

TEST_F(IdSchedulerOfThreadDefault, TerminateAllYarnsEndsRunningAndWaitingYarns) {
    TOwned<TIdSchedulerOfThreadDefault> S(new TIdSchedulerOfThreadDefault());
    TEventCounter LFreed;
    std::vector<TWorkTask*> LTasks;
    for (int I = 0; I < 3; ++I) {
        TIdYarn* LYarn = S->AcquireYarn();
        LTasks.push_back(new TWorkTask(LYarn, LFreed));
        S->StartYarn(LYarn, LTasks.back());
    }
    S->AcquireYarn();  // never started
    // Each task is seen running first, so that TerminateAllYarns meets live loops and not threads
    // still starting up.
    for (TWorkTask* L : LTasks) ASSERT_TRUE(L->Runs.WaitFor(1));
    S->TerminateAllYarns();
    EXPECT_EQ(ActiveCount(*S), 0);
    // Three and not four: the yarn that was never started has no task to free.
    EXPECT_TRUE(LFreed.WaitFor(3));
}

TEST_F(IdSchedulerOfThreadDefault, TerminateAllYarnsOnAnEmptyListDoesNotPause) {
    TOwned<TIdSchedulerOfThreadDefault> S(new TIdSchedulerOfThreadDefault());
    const auto LStart = std::chrono::steady_clock::now();
    S->TerminateAllYarns();
    // An empty list gives nothing to wait for; the bound is loose enough for a slow machine.
    EXPECT_LT(test::MillisecondsSince(LStart), 400);
}

TEST_F(IdSchedulerOfThreadDefault, FreeingTheSchedulerEndsItsYarns) {
    // Declared outside the block so that it outlives the scheduler and tasks can still bump it
    // late.
    TEventCounter LFreed;
    {
        TOwned<TIdSchedulerOfThreadDefault> S(new TIdSchedulerOfThreadDefault());
        for (int I = 0; I < 2; ++I) {
            TIdYarn* LYarn = S->AcquireYarn();
            auto* LTask = new TWorkTask(LYarn, LFreed);
            S->StartYarn(LYarn, LTask);
            ASSERT_TRUE(LTask->Runs.WaitFor(1));
        }
    }
    EXPECT_TRUE(LFreed.WaitFor(2));
}

TEST_F(IdSchedulerOfThreadDefault, PriorityAndThreadClassShapeNewThreads) {
    // The class adds nothing; its type alone is the mark that the dynamic_cast looks for.
    class TOwnThread : public TIdThreadWithTask {
    public:
        using TIdThreadWithTask::TIdThreadWithTask;
    };
    TOwned<TIdSchedulerOfThreadDefault> S(new TIdSchedulerOfThreadDefault());
    // Priority and thread class must both be set before AcquireYarn, which builds the thread.
    S->SetThreadPriority(tpLower);
    S->SetThreadClass([](TIdTask* ATask, const String& AName) -> TIdThreadWithTask* {
        return new TOwnThread(ATask, AName);
    });
    TIdYarn* LYarn = S->AcquireYarn();
    EXPECT_NE(dynamic_cast<TOwnThread*>(ThreadOf(LYarn)), nullptr);
    EXPECT_EQ(ThreadOf(LYarn)->Priority(), tpLower);
    S->TerminateYarn(LYarn);
}

TEST_F(IdSchedulerOfThreadDefault, FreeingAWaitingThreadGivesItsYarnBack) {
    TOwned<TIdSchedulerOfThreadDefault> S(new TIdSchedulerOfThreadDefault());
    TIdYarn* LYarn = S->AcquireYarn();
    // The thread owns its yarn; giving it back must not end the thread again.
    ThreadOf(LYarn)->Free();
    EXPECT_EQ(ActiveCount(*S), 0);
}

TEST_F(IdSchedulerOfThreadDefault, YarnNeedsAThread) {
    TOwned<TIdSchedulerOfThreadDefault> S(new TIdSchedulerOfThreadDefault());
    try {
        S->NewYarn(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), "Thread must be specified for the scheduler.");
    }
}

}  // namespace
}  // namespace qzv
