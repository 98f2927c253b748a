/*
 * Couples yarns to threads and steers both from start to end. A new thread is wrapped in a yarn,
 * listed as active, and runs once StartYarn has given it a task. Freeing a yarn leads through
 * BeforeDestruction to the virtual ReleaseYarn, where a derived scheduler can end the thread with
 * EndThread.
 */
#include "foundation/threads/qzvIdSchedulerOfThread.h"

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

//--- TIdYarnOfThread -------------------------------------------------------------------

TIdYarnOfThread::TIdYarnOfThread(TIdScheduler* AScheduler, TIdThreadWithTask* AThread)
    : FScheduler(AScheduler), FThread(AThread) {
    AThread->SetYarn(this);
}

void TIdYarnOfThread::BeforeDestruction() {
    FScheduler->ReleaseYarn(this);
    TIdYarn::BeforeDestruction();
}

//--- TIdSchedulerOfThread --------------------------------------------------------------

TIdSchedulerOfThread::TIdSchedulerOfThread(TComponent* AOwner)
    : TIdScheduler(AOwner), FThreadClass(TIdThreadWithTask::Class()) {}

void TIdSchedulerOfThread::BeforeDestruction() {
    // Done before the destructors run, while virtual calls still reach the derived ReleaseYarn and
    // the list still exists.
    TerminateAllYarns();
    TIdScheduler::BeforeDestruction();
}

TIdThreadWithTask* TIdSchedulerOfThread::NewThread() {
    QZV_ASSERT(FThreadClass);
    // With a limit of 2, two active yarns pass (2 < 3) and a third is made; with three active it
    // raises.
    const int32_t LMax = MaxThreads();
    // One yarn more than MaxThreads is admitted.
    if (LMax != 0 && !ActiveYarns()->IsCountLessThan(static_cast<uint32_t>(LMax) + 1))
        throw EIdSchedulerMaxThreadsExceeded();
    TIdThreadWithTask* LThread = FThreadClass(nullptr, Format(RSThreadSchedulerThreadName, {Name()}));
    if (ThreadPriority() != tpNormal) LThread->SetPriority(ThreadPriority());
    return LThread;
}

TIdYarnOfThread* TIdSchedulerOfThread::NewYarn(TIdThreadWithTask* AThread) {
    if (!AThread) throw EIdException(RSThreadSchedulerThreadRequired);
    return new TIdYarnOfThread(this, AThread);
}

TIdYarn* TIdSchedulerOfThread::NewActiveYarn(TIdThreadWithTask* AThread) {
    TIdYarn* LYarn;
    try {
        LYarn = NewYarn(AThread);
    } catch (...) {
        ::qzv::Free(AThread);
        throw;
    }
    ActiveYarns()->Add(LYarn);
    return LYarn;
}

void TIdSchedulerOfThread::EndThread(TIdThreadWithTask* AThread) {
    AThread->Terminate();
    if (ThreadIsCurrent(AThread)) {
        // Waiting here would wait for the caller itself.
        AThread->SetFreeOnTerminate(true);
    } else {
        // A suspended thread has to be woken, or WaitFor would not return. Terminate comes first,
        // so the woken thread leaves its loop without running a task.
        AThread->Start();
        AThread->WaitFor();
        AThread->Free();
    }
}

void TIdSchedulerOfThread::StartYarn(TIdYarn* AYarn, TIdTask* ATask) {
    TIdThreadWithTask* LThread = static_cast<TIdYarnOfThread*>(AYarn)->Thread();
    LThread->SetTask(ATask);
    LThread->Start();
}

void TIdSchedulerOfThread::TerminateYarn(TIdYarn* AYarn) {
    QZV_ASSERT(AYarn);
    auto* LYarn = static_cast<TIdYarnOfThread*>(AYarn);
    TIdThreadWithTask* LThread = LYarn->Thread();
    if (!LThread || LThread->Suspended()) {
        ::qzv::Free(LYarn);
    } else {
        // This only asks: the yarn stays listed until the thread cleans up, which is why
        // TerminateAllYarns repeats its pass.
        LThread->Stop();
    }
}

}  // namespace qzv
