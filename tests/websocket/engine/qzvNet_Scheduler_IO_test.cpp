// The engine's scheduler: yarns without threads, and the steps that keep a
// connection from being freed under the thread that uses it.
#include "websocket/engine/qzvNet_Scheduler_IO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/Waiting.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server.h"

namespace qzv {
namespace {

struct TTaskLog {
    std::string Calls;
    std::function<bool()> OnRun;
};

class TLoggingTask : public TIdTask {
public:
    TLoggingTask(TIdYarn* AYarn, TTaskLog& ALog) : TIdTask(AYarn), FLog(ALog) {}
    ~TLoggingTask() override { FLog.Calls += "freed;"; }

protected:
    void TaskBeforeRun() override { FLog.Calls += "before;"; }
    bool TaskRun() override {
        FLog.Calls += "run;";
        return FLog.OnRun ? FLog.OnRun() : true;
    }
    void TaskAfterRun() override { FLog.Calls += "after;"; }

private:
    TTaskLog& FLog;
};

struct TSchedulerFixture : ::testing::Test {
    TOwned<TqzvIdSchedulerOfIO> Scheduler{new TqzvIdSchedulerOfIO()};
    TTaskLog Log;

    TIdYarnOfIO* StartedYarn() {
        auto* LYarn = static_cast<TIdYarnOfIO*>(Scheduler->AcquireYarn());
        Scheduler->StartYarn(LYarn, new TLoggingTask(LYarn, Log));
        return LYarn;
    }
    int32_t Active() { return Scheduler->ActiveYarns()->Count(); }
};

TEST_F(TSchedulerFixture, ClassNameSwitchesTheServerToTheEngine) {
    EXPECT_EQ(Scheduler->ClassName(), RSSchedulerOfIOClassName);
}

TEST_F(TSchedulerFixture, AYarnRunsItsTaskOnTheCallersThread) {
    auto* LYarn = static_cast<TIdYarnOfIO*>(Scheduler->AcquireYarn());
    EXPECT_EQ(Active(), 1);
    EXPECT_EQ(LYarn->ThreadId(), -1);
    EXPECT_FALSE(LYarn->ExecuteTask()) << "no task yet";
    Scheduler->StartYarn(LYarn, new TLoggingTask(LYarn, Log));
    EXPECT_TRUE(LYarn->ExecuteTask());
    EXPECT_TRUE(LYarn->ExecuteTask());
    EXPECT_EQ(Log.Calls, "before;run;run;");
    Log.OnRun = [] { return false; };
    EXPECT_FALSE(LYarn->ExecuteTask());
    // Its end runs the task's after-run step, leaves the active yarns and
    // frees the task.
    Scheduler->TerminateYarn(LYarn);
    EXPECT_EQ(Log.Calls, "before;run;run;run;after;freed;");
    EXPECT_EQ(Active(), 0);
}

TEST_F(TSchedulerFixture, AnEndFromInsideTheTaskWaitsForTheStepToEnd) {
    TIdYarnOfIO* LYarn = StartedYarn();
    TIdYarnOfIOState* LState = LYarn->State();
    LState->AddRef();
    Log.OnRun = [&] {
        // The report of a handler that found its peer gone.
        qzvNet_IO_EndYarn(Scheduler.get(), LYarn);
        return false;
    };
    EXPECT_FALSE(LYarn->ExecuteTask());
    EXPECT_EQ(Active(), 1) << "still in use on this thread's stack";
    EXPECT_TRUE(LState->EndRequested());
    EXPECT_FALSE(LYarn->ExecuteTask()) << "a yarn asked to end runs no more";
    // The engine, after the task, ends it (the second report).
    qzvNet_IO_EndYarn(Scheduler.get(), LYarn);
    EXPECT_EQ(Active(), 0);
    EXPECT_TRUE(LState->Ended());
    // A third report finds no active yarn and is ignored.
    qzvNet_IO_EndYarn(Scheduler.get(), LYarn);
    LState->Release();
}

TEST_F(TSchedulerFixture, AnEndFromAnotherThreadIsLeftToTheStepsOwner) {
    TIdYarnOfIO* LYarn = StartedYarn();
    TIdYarnOfIOState* LState = LYarn->State();
    LState->AddRef();
    // This thread acquired the yarn: it is in its step.
    std::thread([&] {
        qzvNet_IO_EndYarn(Scheduler.get(), LYarn);
        Scheduler->TerminateYarn(LYarn);
    }).join();
    EXPECT_EQ(Active(), 1);
    EXPECT_TRUE(LState->EndRequested());
    // Ending the step hands the end to its owner.
    ASSERT_TRUE(LState->EndStep());
    qzvNet_IO_EndYarn(Scheduler.get(), LYarn);
    EXPECT_EQ(Active(), 0);
    LState->ReleaseStep();
    LState->Release();
}

TEST_F(TSchedulerFixture, WithoutAStepTheSchedulerEndsTheYarnAtOnce) {
    TIdYarnOfIO* LYarn = StartedYarn();
    ASSERT_FALSE(LYarn->State()->EndStep());
    // Server stop ends idle yarns from its own thread.
    std::thread([&] { Scheduler->TerminateAllYarns(); }).join();
    EXPECT_EQ(Active(), 0);
    EXPECT_EQ(Log.Calls, "after;freed;");
}

TEST_F(TSchedulerFixture, AStepWaitsForTheThreadThatIsStillInIt) {
    TIdYarnOfIO* LYarn = StartedYarn();
    TIdYarnOfIOState* LState = LYarn->State();
    std::atomic<bool> LTaken{false};
    std::thread LOther([&] {
        if (LState->BeginStep()) LTaken = true;
        LState->EndStep();
    });
    EXPECT_FALSE(test::WaitUntil([&] { return LTaken.load(); }, 50));
    ASSERT_FALSE(LState->EndStep());
    LOther.join();
    EXPECT_TRUE(LTaken.load());
    // A step handed over is taken by the next thread at once.
    ASSERT_TRUE(LState->BeginStep());
    LState->HandOver();
    EXPECT_FALSE(LState->OwnedByCaller());
    std::thread([&] {
        EXPECT_TRUE(LState->BeginStep());
        EXPECT_FALSE(LState->EndStep());
    }).join();
    Scheduler->TerminateYarn(LYarn);
    EXPECT_EQ(Active(), 0);
}

TEST_F(TSchedulerFixture, AFreedYarnRefusesLateSteps) {
    TIdYarnOfIO* LYarn = StartedYarn();
    TIdYarnOfIOState* LState = LYarn->State();
    LState->AddRef();
    ASSERT_FALSE(LState->EndStep());
    Scheduler->TerminateYarn(LYarn);
    EXPECT_TRUE(LState->Ended());
    EXPECT_FALSE(LState->BeginStep()) << "a completion that arrives after the end touches nothing";
    LState->Release();
}

}  // namespace
}  // namespace qzv
