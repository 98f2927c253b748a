/*
 * Gives each acquired yarn a thread of its own and ends that thread on release.
 */
#include "foundation/threads/qzvIdSchedulerOfThreadDefault.h"

namespace qzv {

TIdYarn* TIdSchedulerOfThreadDefault::AcquireYarn() { return NewActiveYarn(NewThread()); }

void TIdSchedulerOfThreadDefault::ReleaseYarn(TIdYarn* AYarn) {
    auto* LYarn = dynamic_cast<TIdYarnOfThread*>(AYarn);
    TIdThreadWithTask* LThread = LYarn ? LYarn->ReleaseThread() : nullptr;
    ActiveYarns()->Remove(AYarn);
    if (!LThread) return;
    // Cleared before EndThread, as a thread being destroyed frees the yarn it still holds.
    LThread->SetYarn(nullptr);
    EndThread(LThread);
}

TIdThreadWithTask* TIdSchedulerOfThreadDefault::NewThread() { return TIdSchedulerOfThread::NewThread(); }

}  // namespace qzv
