#include "foundation/threads/qzvIdScheduler.h"

namespace qzv {

namespace {

// Between two passes over the active yarns.
constexpr uint32_t KTerminateAllYarnsPause = 500;

}  // namespace

TIdScheduler::TIdScheduler(TComponent* AOwner)
    : TIdBaseComponent(AOwner), FActiveYarns(std::make_unique<TIdThreadSafeObjectList>()) {}

TIdScheduler::~TIdScheduler() = default;

void TIdScheduler::ReleaseYarn(TIdYarn* AYarn) { FActiveYarns->Remove(AYarn); }

void TIdScheduler::TerminateAllYarns() {
    QZV_ASSERT(FActiveYarns);
    for (;;) {
        {
            TThreadListLock LList(*FActiveYarns);
            if (LList->Count() == 0) return;
            // A yarn may leave the list while it is terminated; the items
            // before it stay where they are.
            for (int32_t I = LList->Count() - 1; I >= 0; --I) {
                if (I < LList->Count()) TerminateYarn(static_cast<TIdYarn*>(LList->Items(I)));
            }
        }
        PauseMilliseconds(KTerminateAllYarnsPause);
    }
}

}  // namespace qzv
