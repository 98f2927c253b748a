#include "foundation/threads/qzvIdSchedulerOfThreadDefault.h"

namespace qzv {

TIdYarn* TIdSchedulerOfThreadDefault::AcquireYarn() {
    TIdThreadWithTask* LThread = NewThread();
    TIdYarn* LYarn;
    try {
        LYarn = NewYarn(LThread);
    } catch (...) {
        ::qzv::Free(LThread);
        throw;
    }
    ActiveYarns()->Add(LYarn);
    return LYarn;
}

void TIdSchedulerOfThreadDefault::ReleaseYarn(TIdYarn* AYarn) {
    auto* LYarn = dynamic_cast<TIdYarnOfThread*>(AYarn);
    TIdThreadWithTask* LThread = LYarn ? LYarn->ReleaseThread() : nullptr;
    ActiveYarns()->Remove(AYarn);
    if (!LThread) return;
    LThread->SetYarn(nullptr);
    LThread->Terminate();
    if (ThreadIsCurrent(LThread)) {
        LThread->SetFreeOnTerminate(true);
    } else {
        LThread->Start();
        LThread->WaitFor();
        LThread->Free();
    }
}

TIdThreadWithTask* TIdSchedulerOfThreadDefault::NewThread() { return TIdSchedulerOfThread::NewThread(); }

}  // namespace qzv
