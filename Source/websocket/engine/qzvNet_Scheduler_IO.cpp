/*
 * Decides which thread may work on a connection and which one may free it. AcquireYarn creates a
 * yarn whose step belongs to the calling thread, and StartYarn stores its task. Threads then
 * bracket their work with BeginStep and EndStep or HandOver, and ExecuteTask runs the task inside
 * that step. TerminateYarn frees the yarn only if TryEnd allows it; otherwise the request is
 * recorded for the step's owner. Freeing leads back through ReleaseYarn, which runs the task's
 * after-run step before the task is deleted.
 */
#include "websocket/engine/qzvNet_Scheduler_IO.h"

#include "platform/rtl/Threads.h"

namespace qzv {

namespace {

// The owner of a step that is on its way to a work-operation thread.
constexpr TThreadID KHandedOver = ~TThreadID(0);

}  // namespace

//--- TIdYarnOfIOState -------------------------------------------------------------------

TIdYarnOfIOState::TIdYarnOfIOState() : FOwner(CurrentThreadID()) {}

bool TIdYarnOfIOState::BeginStep() {
    const TThreadID LMe = CurrentThreadID();
    std::unique_lock<std::mutex> LLock(FLock);
    // The thread before may still be finishing its step (it posted the
    // receive that completed here).
    FStepFree.wait(LLock, [&] { return FEnded || FOwner == 0 || FOwner == KHandedOver || FOwner == LMe; });
    if (FEnded) return false;
    FOwner = LMe;
    return true;
}

void TIdYarnOfIOState::HandOver() {
    std::lock_guard<std::mutex> LGuard(FLock);
    FOwner = KHandedOver;
}

bool TIdYarnOfIOState::EndStep() {
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        // Test and release share one lock, so no request slips between them: an earlier one is
        // returned to the caller, a later one finds the owner 0 and can end the yarn itself.
        if (FEndRequested && !FEnded) return true;
        FOwner = 0;
    }
    FStepFree.notify_all();
    return false;
}

void TIdYarnOfIOState::ReleaseStep() {
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        FOwner = 0;
    }
    FStepFree.notify_all();
}

bool TIdYarnOfIOState::OwnedByCaller() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FOwner == CurrentThreadID();
}

bool TIdYarnOfIOState::TryEnd() {
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        if (FEnded) return false;
        // A handed-over step matches no caller, so it counts as busy. The owner itself is refused
        // while its task runs, because the task's own code would be freed under it.
        const bool LFree = FOwner == 0 || (FOwner == CurrentThreadID() && !FInTask);
        if (!LFree) {
            FEndRequested = true;
            return false;
        }
        // Set under the lock, so just one caller gets True and frees the yarn.
        FEnded = true;
    }
    FStepFree.notify_all();
    return true;
}

void TIdYarnOfIOState::RequestEnd() {
    std::lock_guard<std::mutex> LGuard(FLock);
    FEndRequested = true;
}

bool TIdYarnOfIOState::EndRequested() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FEndRequested;
}

bool TIdYarnOfIOState::Ended() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FEnded;
}

void TIdYarnOfIOState::EnterTask() {
    std::lock_guard<std::mutex> LGuard(FLock);
    FInTask = true;
}

void TIdYarnOfIOState::LeaveTask() {
    std::lock_guard<std::mutex> LGuard(FLock);
    FInTask = false;
}

//--- TIdYarnOfIO -----------------------------------------------------------------------------

TIdYarnOfIO::TIdYarnOfIO(TIdScheduler* AScheduler) : FScheduler(AScheduler), FState(new TIdYarnOfIOState()) {}

TIdYarnOfIO::~TIdYarnOfIO() { FState->Release(); }

void TIdYarnOfIO::BeforeDestruction() {
    {
        std::lock_guard<std::mutex> LGuard(FState->FLock);
        FState->FEnded = true;
    }
    FState->FStepFree.notify_all();
    // The task must outlive ReleaseYarn, which still calls its DoAfterRun.
    TScopeExit LFreeTask([this] { FreeAndNil(FTask); });
    if (FScheduler) FScheduler->ReleaseYarn(this);
    TIdYarn::BeforeDestruction();
}

bool TIdYarnOfIO::ExecuteTask() {
    if (!FTask || FState->EndRequested()) return false;
    FState->EnterTask();
    // Runs also when the task raises; a flag left set would make TryEnd refuse the step's owner.
    TScopeExit LLeave([this] { FState->LeaveTask(); });
    if (!FBeforeRun) {
        // Set before the call, so a before-run step that raises is not repeated.
        FBeforeRun = true;
        FTask->DoBeforeRun();
    }
    return FTask->DoRun();
}

//--- TqzvIdSchedulerOfIO --------------------------------------------------------------------------

TIdYarn* TqzvIdSchedulerOfIO::AcquireYarn() {
    auto* LYarn = new TIdYarnOfIO(this);
    ActiveYarns()->Add(LYarn);
    return LYarn;
}

void TqzvIdSchedulerOfIO::StartYarn(TIdYarn* AYarn, TIdTask* ATask) {
    if (auto* LYarn = dynamic_cast<TIdYarnOfIO*>(AYarn)) LYarn->SetTask(ATask);
}

void TqzvIdSchedulerOfIO::ReleaseYarn(TIdYarn* AYarn) {
    auto* LYarn = dynamic_cast<TIdYarnOfIO*>(AYarn);
    // The inherited release happens even if DoAfterRun raises.
    TScopeExit LRelease([&] { TIdScheduler::ReleaseYarn(AYarn); });
    if (LYarn && LYarn->Task()) LYarn->Task()->DoAfterRun();
}

void TqzvIdSchedulerOfIO::TerminateYarn(TIdYarn* AYarn) {
    auto* LYarn = dynamic_cast<TIdYarnOfIO*>(AYarn);
    // A yarn of another kind has no step to respect and is freed directly.
    if (LYarn && !LYarn->State()->TryEnd()) return;
    FreeEndedYarn(AYarn);
}

void TqzvIdSchedulerOfIO::FreeEndedYarn(TIdYarn* AYarn) {
    try {
        qzv::Free(AYarn);
    } catch (...) {
        // The yarn's end is not the caller's failure.
    }
}

}  // namespace qzv
