// The scheduler of the completion-port engine: its yarns have no thread of
// their own, the engine runs their tasks on its threads.
//
// A connection's work on the engine comes in steps: handling one
// completion (its task run, the next receive posted) or one hand-over to a
// work-operation thread. A step belongs to one thread at a time. Ending a
// yarn while another thread is in its step, or from inside its running
// task, only asks for the end: the step's owner ends the yarn when the step
// is over, so nothing frees a connection under the thread that uses it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/threads/qzvIdScheduler.h"
#include "foundation/threads/qzvIdTask.h"
#include "foundation/threads/qzvIdYarn.h"

namespace qzv {

class TqzvIdSchedulerOfIO;

// Who is in a yarn's step and whether the yarn has ended. It outlives the
// yarn while anything holds a reference (the engine's operation records
// do), so a completion that arrives late finds the yarn gone instead of
// touching freed memory.
class TIdYarnOfIOState {
public:
    TIdYarnOfIOState(const TIdYarnOfIOState&) = delete;
    TIdYarnOfIOState& operator=(const TIdYarnOfIOState&) = delete;

    void AddRef() { FRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (FRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // The calling thread takes the step, waiting while another thread is in
    // it; False when the yarn has ended.
    bool BeginStep();
    // The step passes to the thread that takes it next (BeginStep there).
    void HandOver();
    // Ends the caller's step. True when an end was asked for meanwhile: the
    // step then stays the caller's until it has ended the yarn and called
    // ReleaseStep.
    bool EndStep();
    void ReleaseStep();
    // The caller is in the step (and not handing it over).
    bool OwnedByCaller();

    // Whether the yarn may be freed now; it then counts as ended. Otherwise
    // the end is asked for and left to the step's owner: another thread is
    // in the step, or the caller is inside the yarn's running task.
    bool TryEnd();
    // Asks for the end without freeing anything.
    void RequestEnd();
    bool EndRequested();
    bool Ended();

    // Brackets the task's run.
    void EnterTask();
    void LeaveTask();

private:
    friend class TIdYarnOfIO;
    TIdYarnOfIOState();
    ~TIdYarnOfIOState() = default;

    std::atomic<int32_t> FRefs{1};
    std::mutex FLock;
    std::condition_variable FStepFree;
    TThreadID FOwner;
    bool FInTask = false;
    bool FEndRequested = false;
    bool FEnded = false;
};

class TIdYarnOfIO : public TIdYarn {
public:
    // The creating thread is in the yarn's step until it ends it.
    explicit TIdYarnOfIO(TIdScheduler* AScheduler);
    ~TIdYarnOfIO() override;
    // Gives itself back to the scheduler (ReleaseYarn), then frees its
    // task, also when the release raises.
    void BeforeDestruction() override;

    // False without a task or once its end was asked for; the first call
    // runs the task's before-run step; then the task's run step (True keeps
    // the connection).
    bool ExecuteTask();

    // Owned.
    TIdTask* Task() const { return FTask; }
    void SetTask(TIdTask* AValue) { FTask = AValue; }
    TIdScheduler* Scheduler() const { return FScheduler; }
    // The work-operation thread that serves the connection; -1 while none
    // is chosen.
    int32_t ThreadId() const { return FThreadId.load(std::memory_order_acquire); }
    void SetThreadId(int32_t AValue) { FThreadId.store(AValue, std::memory_order_release); }
    bool BeforeRun() const { return FBeforeRun; }
    // Not owned: take a reference to keep it.
    TIdYarnOfIOState* State() const { return FState; }

private:
    TIdTask* FTask = nullptr;
    TIdScheduler* FScheduler;
    std::atomic<int32_t> FThreadId{-1};
    bool FBeforeRun = false;
    TIdYarnOfIOState* FState;
};

class TqzvIdSchedulerOfIO : public TIdScheduler {
public:
    using TIdScheduler::TIdScheduler;

    // A new TIdYarnOfIO, listed as active; the calling thread is in its step.
    TIdYarn* AcquireYarn() override;
    // Only stores the task in the yarn: the engine runs it.
    void StartYarn(TIdYarn* AYarn, TIdTask* ATask) override;
    // The task's after-run step when the yarn has a task, then the
    // inherited release.
    void ReleaseYarn(TIdYarn* AYarn) override;
    // Frees the yarn (swallowing what its destructor raises) unless its end
    // is left to the thread in its step.
    void TerminateYarn(TIdYarn* AYarn) override;
    // Frees a yarn whose end the calling thread has won (TryEnd).
    void FreeEndedYarn(TIdYarn* AYarn);
};

}  // namespace qzv
