/*
 * Runs TIdThread and TIdThreadWithTask through their life cycles: start, run steps, stop or error,
 * cleanup and destruction. TProbeThread and TProbeTask override the hooks and count the calls,
 * while a replaceable body decides when to stop or throw. A cycle is one pass from RunStarting to
 * the cleanup; a looping thread repeats Run inside a cycle, and suspend mode parks the thread
 * between cycles. Bodies and handlers are set before Start, and results are read after WaitFor or
 * once the thread is seen suspended. Probes that count their own destruction show who owns the
 * data and the task.
 */
#include "foundation/threads/qzvIdThread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/core/qzvIdExceptionCore.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TEventCounter;
using test::WaitUntil;

// A loop thread that counts its steps; Body is its run step.
class TProbeThread : public TIdThread {
public:
    using TBody = std::function<void(TProbeThread&)>;
    TProbeThread(bool ACreateSuspended, bool ALoop, const String& AName, TBody ABody = nullptr)
        : TIdThread(ACreateSuspended, ALoop, AName), Body(std::move(ABody)) {}

    // Set before the thread starts.
    TBody Body;
    // Atomic because the test sets it while the hook reads it on the thread.
    std::atomic<bool> ContinueOnError{false};
    TEventCounter Starts, Runs, Afters, Cleanups, Ended;

protected:
    void RunStarting() override { Starts.Bump(); }
    // The count goes up after the body, so a body sees the number of runs finished before it, and
    // a body that throws leaves Runs unchanged.
    void Run() override {
        if (Body) Body(*this);
        Runs.Bump();
    }
    void AfterRun() override { Afters.Bump(); }
    // The base does its work first, so whoever sees the count knows that the base cleanup is
    // complete.
    void CleanUpAfterRun() override {
        TIdThread::CleanUpAfterRun();
        Cleanups.Bump();
    }
    void ExecuteEnded() override { Ended.Bump(); }
    // Answering false lets the error end the cycle, or the whole thread; true resumes the loop.
    bool ContinueAfterRunError(Exception&) override { return ContinueOnError; }
};

// Signals when it is freed.
class TFreedProbe : public TObject {
public:
    explicit TFreedProbe(std::atomic<int>& AFreed) : FFreed(AFreed) {}
    ~TFreedProbe() override { ++FFreed; }

private:
    std::atomic<int>& FFreed;
};

TEST(IdThread, LoopThreadRepeatsRunUntilStopped) {
    // The first argument asks for a thread that runs at once, so the body goes in with the
    // constructor. The tests that use new pass true and set Body before Start.
    TOwned<TProbeThread> T(
        TIdThread::Create<TProbeThread>(false, true, "Loop", [](TProbeThread&) { PauseMilliseconds(1); }));
    ASSERT_TRUE(T->Runs.WaitFor(3));
    T->Stop();
    T->WaitFor();
    EXPECT_TRUE(T->Terminated());
    EXPECT_TRUE(T->Stopped());
    EXPECT_EQ(T->Starts.Value(), 1);
    EXPECT_EQ(T->Afters.Value(), 1);
    EXPECT_EQ(T->Cleanups.Value(), 1);
    EXPECT_EQ(T->Ended.Value(), 1);
}

// Without a loop each cycle holds one Run, and cycles repeat until Stop. The body stops when two
// runs are complete, which is during the third, so starts, runs and after-runs all reach 3.
TEST(IdThread, WithoutLoopEveryCycleRunsOnce) {
    TOwned<TProbeThread> T(new TProbeThread(true, false, "Once"));
    T->Body = [](TProbeThread& AThread) {
        if (AThread.Runs.Value() == 2) AThread.Stop();
    };
    T->Start();
    T->WaitFor();
    EXPECT_EQ(T->Starts.Value(), 3);
    EXPECT_EQ(T->Runs.Value(), 3);
    EXPECT_EQ(T->Afters.Value(), 3);
}

TEST(IdThread, SuspendModeStopsAndStartRunsANewCycle) {
    TOwned<TProbeThread> T(new TProbeThread(true, true, "Suspending"));
    TEventCounter LStopped;
    T->OnStopped = [&](TIdThread* AThread) {
        EXPECT_EQ(AThread, T.get());
        LStopped.Bump();
    };
    // In this mode Stop parks the thread instead of ending it, and the same thread can be started
    // again.
    T->SetStopMode(smSuspend);
    T->Body = [](TProbeThread&) { PauseMilliseconds(1); };
    EXPECT_TRUE(T->Stopped()) << "created suspended";
    T->Start();
    ASSERT_TRUE(T->Runs.WaitFor(2));
    T->Stop();
    ASSERT_TRUE(LStopped.WaitFor(1));
    // OnStopped can fire before the thread is really parked, so its suspension is awaited
    // separately.
    ASSERT_TRUE(WaitUntil([&] { return T->Suspended(); }));
    EXPECT_TRUE(T->Stopped());
    EXPECT_FALSE(T->Terminated());
    EXPECT_EQ(T->Afters.Value(), 1);
    // The counters carry on across cycles, so progress in the second one is measured from here.
    const int LRuns = T->Runs.Value();

    T->Start();
    ASSERT_TRUE(T->Runs.WaitFor(LRuns + 2));
    EXPECT_EQ(T->Starts.Value(), 2);
    EXPECT_FALSE(T->Stopped());
    // LStopped is declared after T and so is destroyed before it; the thread has to end while the
    // handler can still reach it.
    T->TerminateAndWaitFor();
    EXPECT_TRUE(T->Terminated());
    EXPECT_EQ(T->Afters.Value(), 2);
}

// A thread that was created suspended must still come to an end, without its body being run on the
// way.
TEST(IdThread, TerminateAndWaitForEndsAThreadNeverStarted) {
    TOwned<TProbeThread> T(new TProbeThread(true, true, "Idle"));
    T->TerminateAndWaitFor();
    EXPECT_TRUE(T->Terminated());
    EXPECT_EQ(T->Runs.Value(), 0);
}

// A thread that frees itself may be gone before a waiter looks at it, so the call is refused with
// an exception.
TEST(IdThread, TerminateAndWaitForRefusesThreadsThatFreeThemselves) {
    TOwned<TProbeThread> T(new TProbeThread(true, true, "Self"));
    T->SetFreeOnTerminate(true);
    try {
        T->TerminateAndWaitFor();
        ADD_FAILURE() << "no exception";
    } catch (const EIdThreadTerminateAndWaitFor& E) {
        EXPECT_EQ(E.Message(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
    }
    // T is owned by the holder, which will free it; left on, the flag would have the thread free
    // itself too.
    T->SetFreeOnTerminate(false);
}

TEST(IdThread, DebugNameIsTheNameOrAStandInForNone) {
    for (const String& LName : {String(), String("Worker 7")}) {
        TOwned<TProbeThread> T(new TProbeThread(true, true, LName));
        std::atomic<bool> LSeen{false};
        String LDebugName;
        T->Body = [&](TProbeThread& AThread) {
            if (LSeen) return;
            // Looked up on the running thread by its own id. The plain string needs no lock
            // because the test reads it only after WaitFor.
            LDebugName = TThread::ThreadNameForDebugging(CurrentThreadID());
            LSeen = true;
            AThread.Stop();
        };
        T->Start();
        T->WaitFor();
        ASSERT_TRUE(LSeen);
        // An empty name is replaced for Name() as well as for the debugger.
        const String LExpected = LName.empty() ? "IdThread (unknown)" : LName;
        EXPECT_EQ(LDebugName, LExpected);
        EXPECT_EQ(T->Name(), LExpected);
    }
}

// With the default stop mode an exception in Run is caught, reported once through OnException and
// kept as text and class name. The after-run and cleanup hooks still run, then the thread ends.
TEST(IdThread, RunErrorEndsTheThreadAndIsReported) {
    TOwned<TProbeThread> T(new TProbeThread(true, true, "Failing"));
    TEventCounter LReported;
    String LMessage;
    T->OnException = [&](TIdThread*, Exception& E) {
        LMessage = E.Message();
        LReported.Bump();
    };
    T->Body = [](TProbeThread&) { throw EIdSocksError("proxy said no"); };
    T->Start();
    T->WaitFor();
    EXPECT_EQ(LReported.Value(), 1);
    EXPECT_EQ(LMessage, "proxy said no");
    EXPECT_EQ(T->TerminatingException(), "proxy said no");
    EXPECT_EQ(T->TerminatingExceptionClass(), "EIdSocksError");
    EXPECT_TRUE(T->Terminated());
    EXPECT_EQ(T->Afters.Value(), 1);
    EXPECT_EQ(T->Cleanups.Value(), 1);
    EXPECT_EQ(T->Ended.Value(), 1);
    EXPECT_FALSE(T->FatalException()) << "the exception does not leave the thread";
}

TEST(IdThread, InSuspendModeARunErrorEndsOnlyTheCycle) {
    TOwned<TProbeThread> T(new TProbeThread(true, true, "Pooled"));
    T->SetStopMode(smSuspend);
    TEventCounter LReported;
    T->OnException = [&](TIdThread*, Exception&) { LReported.Bump(); };
    T->Body = [](TProbeThread& AThread) {
        // Starts tells the cycles apart: it is 1 in the first, which throws, and 2 in the second,
        // which stops normally.
        if (AThread.Starts.Value() == 1) throw EIdException("connection closed");
        AThread.Stop();
    };
    T->Start();
    ASSERT_TRUE(LReported.WaitFor(1));
    // The report comes before the thread is parked; the counters below are settled only once it is
    // suspended.
    ASSERT_TRUE(WaitUntil([&] { return T->Suspended(); }));
    EXPECT_FALSE(T->Terminated());
    EXPECT_EQ(T->TerminatingException(), "") << "the thread did not end";
    EXPECT_EQ(T->Afters.Value(), 1);
    EXPECT_EQ(T->Cleanups.Value(), 1);
    EXPECT_EQ(T->Ended.Value(), 0);

    T->Start();  // the next cycle runs on the same thread
    // Just after Start the thread may still look suspended from the first cycle, so the second
    // after-run has to be seen before suspension means anything.
    ASSERT_TRUE(T->Afters.WaitFor(2));
    ASSERT_TRUE(WaitUntil([&] { return T->Suspended(); }));
    // Only the second cycle's run is counted, because the first threw before the bump.
    EXPECT_EQ(T->Runs.Value(), 1);
    T->TerminateAndWaitFor();
    EXPECT_EQ(T->Ended.Value(), 1);
    EXPECT_EQ(LReported.Value(), 1);
}

TEST(IdThread, ContinueAfterRunErrorKeepsTheLoopGoing) {
    TOwned<TProbeThread> T(new TProbeThread(true, true, "Tolerant"));
    T->ContinueOnError = true;
    std::atomic<int> LCalls{0};
    TEventCounter LReported;
    T->OnException = [&](TIdThread*, Exception&) { LReported.Bump(); };
    T->Body = [&](TProbeThread& AThread) {
        // Calls 1 and 2 throw and call 3 stops. All three belong to one cycle, hence a single
        // after-run, and OnException stays silent because the hook chose to go on.
        if (++LCalls <= 2) throw EIdException("again");
        AThread.Stop();
    };
    T->Start();
    T->WaitFor();
    EXPECT_EQ(LCalls.load(), 3);
    EXPECT_EQ(LReported.Value(), 0);
    EXPECT_EQ(T->TerminatingException(), "");
    EXPECT_EQ(T->Afters.Value(), 1);
}

// Three cases of ownership: data freed by the cleanup of a finished cycle, data freed by the
// destructor of a thread that never ran, and data left alone because the thread is not its owner.
TEST(IdThread, OwnedDataIsFreedAfterACycleOrWithTheThread) {
    std::atomic<int> LFreed{0};
    {
        TOwned<TProbeThread> T(new TProbeThread(true, false, "Data"));
        T->SetData(new TFreedProbe(LFreed));
        T->Body = [](TProbeThread& AThread) { AThread.Stop(); };
        T->Start();
        T->WaitFor();
        EXPECT_EQ(LFreed.load(), 1);
        // The pointer is cleared with the free, so the destructor has nothing left to free a
        // second time.
        EXPECT_EQ(T->Data(), nullptr);
    }
    {
        TOwned<TProbeThread> T(new TProbeThread(true, true, "Never run"));
        T->SetData(new TFreedProbe(LFreed));
    }
    EXPECT_EQ(LFreed.load(), 2);
    auto* LKept = new TFreedProbe(LFreed);
    {
        TOwned<TProbeThread> T(new TProbeThread(true, true, "Not owner"));
        // Without this option the thread only carries the pointer. The total stays at 2 and the
        // test deletes the object itself.
        T->SetOptions(T->Options() - itoDataOwner);
        T->SetData(LKept);
    }
    EXPECT_EQ(LFreed.load(), 2);
    delete LKept;
}

// Threads count from construction, so even two that never start raise the number by 2.
TEST(IdThread, ProcessCountFollowsConstructionAndDestruction) {
    const int32_t LBefore = IdThreadCount().Value();
    {
        TOwned<TProbeThread> A(new TProbeThread(true, true, "A"));
        TOwned<TProbeThread> B(new TProbeThread(true, true, "B"));
        EXPECT_EQ(IdThreadCount().Value(), LBefore + 2);
    }
    EXPECT_EQ(IdThreadCount().Value(), LBefore);
}

TEST(IdThread, ThreadFreeingItselfLowersTheCount) {
    const int32_t LBefore = IdThreadCount().Value();
    std::atomic<int> LFreed{0};
    auto* T = new TProbeThread(true, false, "Self-freeing");
    T->SetData(new TFreedProbe(LFreed));
    T->SetFreeOnTerminate(true);
    T->Body = [](TProbeThread& AThread) { AThread.Stop(); };
    // T must not be used after this line, since the thread may already have deleted itself.
    T->Start();
    EXPECT_TRUE(WaitUntil([&] { return IdThreadCount().Value() == LBefore; }));
    // Read as soon as the count has dropped, so the owned data must be freed before the thread
    // leaves the count.
    EXPECT_EQ(LFreed.load(), 1);
}

//--- TIdThreadWithTask ------------------------------------------------------------------

class TProbeTask : public TIdTask {
public:
    // The task has no yarn, and AFreed may be null for tests that do not care when the task goes.
    TProbeTask(int ARunsWanted, std::atomic<int>* AFreed = nullptr)
        : TIdTask(nullptr), FRunsWanted(ARunsWanted), FFreed(AFreed) {}
    ~TProbeTask() override {
        if (FFreed) ++*FFreed;
    }

    std::atomic<int> Befores{0}, Runs{0}, Afters{0}, Exceptions{0};
    std::atomic<bool> RaiseInRun{false};

protected:
    void TaskBeforeRun() override { ++Befores; }
    // An exception leaves Runs at 0, as it comes before the increment. Otherwise the result is
    // false once the wanted number is reached: wanting 1 ends after the first run, wanting 5 after
    // the fifth.
    bool TaskRun() override {
        if (RaiseInRun) throw EIdException("task failed");
        return ++Runs < FRunsWanted;
    }
    void TaskAfterRun() override { ++Afters; }
    void TaskException(Exception&) override { ++Exceptions; }

private:
    int FRunsWanted;
    std::atomic<int>* FFreed;
};

// The shortest life of a task: before-run, one run that already reports the end, and one
// after-run. LTask stays readable after WaitFor because the thread keeps it until its own
// destruction.
TEST(IdThreadWithTask, TaskDoneOnItsFirstRunStillGetsItsAfterRunOnce) {
    std::atomic<int> LFreed{0};
    auto* LTask = new TProbeTask(1, &LFreed);
    {
        TOwned<TIdThreadWithTask> T(new TIdThreadWithTask(LTask, "Task"));
        EXPECT_TRUE(T->Stopped()) << "always created suspended";
        EXPECT_FALSE(LTask->BeforeRunDone());
        T->Start();
        T->WaitFor();
        EXPECT_TRUE(LTask->BeforeRunDone());
        EXPECT_EQ(LTask->Befores.load(), 1);
        EXPECT_EQ(LTask->Runs.load(), 1);
        EXPECT_EQ(LTask->Afters.load(), 1);
        EXPECT_TRUE(T->Terminated());
    }
    EXPECT_EQ(LFreed.load(), 1) << "the thread owns its task";
}

TEST(IdThreadWithTask, TaskRunsUntilItReportsItselfDone) {
    auto* LTask = new TProbeTask(5);
    TOwned<TIdThreadWithTask> T(new TIdThreadWithTask(LTask, "Task"));
    T->Start();
    T->WaitFor();
    EXPECT_EQ(LTask->Runs.load(), 5);
    EXPECT_EQ(LTask->Afters.load(), 1);
}

TEST(IdThreadWithTask, ExceptionReachesTheEventAndTheTask) {
    auto* LTask = new TProbeTask(100);
    LTask->RaiseInRun = true;
    TOwned<TIdThreadWithTask> T(new TIdThreadWithTask(LTask, "Task"));
    std::atomic<int> LEvents{0};
    T->OnException = [&](TIdThread*, Exception& E) {
        EXPECT_EQ(E.Message(), "task failed");
        // The handler runs before the task's own TaskException, so that counter must still be 0
        // here.
        EXPECT_EQ(LTask->Exceptions.load(), 0) << "the event comes first";
        ++LEvents;
    };
    T->Start();
    T->WaitFor();
    EXPECT_EQ(LEvents.load(), 1);
    EXPECT_EQ(LTask->Exceptions.load(), 1);
    EXPECT_EQ(LTask->Afters.load(), 1);
}

TEST(IdThreadWithTask, FreeingARunningThreadEndsItBeforeTheTaskGoes) {
    std::atomic<int> LFreed{0};
    // So many runs that the thread is normally still busy when it is freed.
    auto* LTask = new TProbeTask(1000000, &LFreed);
    TOwned<TIdThreadWithTask> T(new TIdThreadWithTask(LTask, "Busy"));
    T->Start();
    while (LTask->Runs.load() < 3) PauseMilliseconds(1);
    // The thread has to be stopped before its task is destroyed, or a run would go on in a dead
    // object. LTask is invalid after this line.
    T.reset();
    EXPECT_EQ(LFreed.load(), 1);
}

TEST(IdThreadWithTask, SettingAnotherTaskFreesTheCurrentOne) {
    std::atomic<int> LFreed{0};
    auto* LFirst = new TProbeTask(1, &LFreed);
    TOwned<TIdThreadWithTask> T(new TIdThreadWithTask(LFirst));
    // Setting the task it already has must do nothing; freeing the old one first would leave the
    // thread with a dead pointer.
    T->SetTask(LFirst);
    EXPECT_EQ(LFreed.load(), 0);
    T->SetTask(new TProbeTask(1, &LFreed));
    EXPECT_EQ(LFreed.load(), 1);
    T.reset();
    EXPECT_EQ(LFreed.load(), 2);
}

}  // namespace
}  // namespace qzv
