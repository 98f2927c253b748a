#include "websocket/engine/qzvIdSchedulerOfThreadPool.h"

namespace qzv {

TIdSchedulerOfThreadPool::TIdSchedulerOfThreadPool(TComponent* AOwner)
    : TIdSchedulerOfThread(AOwner), FThreadPool(std::make_unique<TIdThreadSafeObjectList>()) {}

// BeforeDestruction has emptied the pool (TerminateAllYarns).
TIdSchedulerOfThreadPool::~TIdSchedulerOfThreadPool() = default;

TIdThreadWithTask* TIdSchedulerOfThreadPool::NewThread() {
    TIdThreadWithTask* LThread = TIdSchedulerOfThread::NewThread();
    LThread->SetStopMode(smSuspend);
    return LThread;
}

TIdYarn* TIdSchedulerOfThreadPool::AcquireYarn() {
    TIdThreadWithTask* LThread = nullptr;
    {
        TThreadListLock LPool(*FThreadPool);
        if (LPool->Count() > 0) {
            LThread = static_cast<TIdThreadWithTask*>(LPool->Items(0));
            LPool->Delete(0);
        }
    }
    return NewActiveYarn(LThread ? LThread : NewThread());
}

void TIdSchedulerOfThreadPool::ReleaseYarn(TIdYarn* AYarn) {
    auto* LYarn = dynamic_cast<TIdYarnOfThread*>(AYarn);
    TIdThreadWithTask* LThread = LYarn ? LYarn->ReleaseThread() : nullptr;
    TIdSchedulerOfThread::ReleaseYarn(AYarn);
    if (!LThread) return;
    LThread->SetYarn(nullptr);
    if (!LThread->Terminated()) {
        // The task has ended (the yarn goes when its thread has finished a
        // run, or before it ever ran): its connection goes now rather than
        // when the thread is taken again.
        LThread->SetTask(nullptr);
        TThreadListLock LPool(*FThreadPool);
        if (LPool->Count() < PoolSize()) {
            LPool->Add(LThread);
            return;
        }
    }
    EndThread(LThread);
}

void TIdSchedulerOfThreadPool::TerminateAllYarns() {
    TIdSchedulerOfThread::TerminateAllYarns();
    TThreadListLock LPool(*FThreadPool);
    while (LPool->Count() > 0) {
        auto* LThread = static_cast<TIdThreadWithTask*>(LPool->Items(0));
        LPool->Delete(0);
        LThread->Terminate();
        LThread->Start();
        LThread->WaitFor();
        LThread->Free();
    }
}

void TIdSchedulerOfThreadPool::Init() {
    TIdSchedulerOfThread::Init();
    QZV_ASSERT(FThreadPool);
    if (ComponentState().Contains(csDesigning) || PoolSize() <= 0) return;
    // Made outside the pool's lock: NewThread looks at the active yarns,
    // whose lock a releasing thread holds while it takes the pool's.
    for (;;) {
        if (!FThreadPool->IsCountLessThan(static_cast<uint32_t>(PoolSize()))) return;
        TIdThreadWithTask* LThread = NewThread();
        {
            TThreadListLock LPool(*FThreadPool);
            if (LPool->Count() < PoolSize()) {
                LPool->Add(LThread);
                continue;
            }
        }
        EndThread(LThread);
        return;
    }
}

}  // namespace qzv
