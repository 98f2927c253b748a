// The anti-freeze hook.
#include "foundation/core/qzvIdAntiFreezeBase.h"

#include <atomic>

#include "foundation/core/qzvIdException.h"
#include "platform/rtl/Threads.h"
#include "platform/win/Windows.h"

namespace qzv {

namespace {

// Atomic because ShouldUse and DoProcess load it before they test for the main thread, so other
// threads read it too.
std::atomic<TIdAntiFreezeBase*> GInstance{nullptr};

}  // namespace

TIdAntiFreezeBase* GAntiFreeze() {
    return GInstance.load();
}

TIdAntiFreezeBase::TIdAntiFreezeBase(TComponent* AOwner) : TIdBaseComponent(AOwner) {
    if (!InDesignState()) {
        TIdAntiFreezeBase* LExpected = nullptr;
        // The exchange succeeds only while the slot is null, so a second instance raises here and
        // the first stays registered.
        if (!GInstance.compare_exchange_strong(LExpected, this)) EIdException::Toss(RSOnlyOneAntiFreeze);
    }
}

TIdAntiFreezeBase::~TIdAntiFreezeBase() {
    TIdAntiFreezeBase* LExpected = this;
    // Clears the slot only if it holds this instance; destroying an unregistered designer instance
    // leaves another's registration alone.
    GInstance.compare_exchange_strong(LExpected, nullptr);
}

bool TIdAntiFreezeBase::ShouldUse() {
    TIdAntiFreezeBase* LInstance = GInstance.load();
    return LInstance && IsMainThread() && LInstance->Active();
}

void TIdAntiFreezeBase::DoProcess(bool AIdle, bool AOverride) {
    TIdAntiFreezeBase* LInstance = GInstance.load();
    if (!LInstance || !IsMainThread() || !LInstance->Active()) return;
    // With OnlyWhenIdle set, which is the default, a non-idle call does nothing unless AOverride
    // is true.
    if (AIdle || !LInstance->OnlyWhenIdle() || AOverride) LInstance->Process();
}

void TIdAntiFreezeBase::Sleep(int32_t ATimeout) {
    if (!ShouldUse()) {
        win::Sleep(static_cast<win::DWORD>(ATimeout < 0 ? 0 : ATimeout));
        return;
    }
    TIdAntiFreezeBase* LInstance = GInstance.load();
    int32_t LSlice = LInstance ? LInstance->IdleTimeOut() : ATimeout;
    // With slices of 250, a timeout of 600 sleeps 250, 250 and then 100 below, processing after
    // each. A slice of zero or less skips the loop.
    while (LSlice > 0 && LSlice < ATimeout) {
        win::Sleep(static_cast<win::DWORD>(LSlice));
        DoProcess(true, false);
        ATimeout -= LSlice;
    }
    win::Sleep(static_cast<win::DWORD>(ATimeout < 0 ? 0 : ATimeout));
    DoProcess(true, false);
}

}  // namespace qzv
