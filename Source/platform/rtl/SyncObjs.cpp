#include "platform/rtl/SyncObjs.h"

#include <chrono>

namespace qzv {

TWaitResult TEvent::WaitFor(uint32_t ATimeout) {
    std::unique_lock<std::mutex> LLock(FMutex);
    if (ATimeout == INFINITE) {
        FCond.wait(LLock, [this] { return FSignaled; });
    } else if (!FCond.wait_for(LLock, std::chrono::milliseconds(ATimeout), [this] { return FSignaled; })) {
        return wrTimeout;
    }
    if (!FManualReset) FSignaled = false;
    return wrSignaled;
}

void TEvent::SetEvent() {
    // Notified under the lock: a waiter that sees the flag may free the
    // event as soon as it returns, so nothing of it is touched after the
    // unlock.
    std::lock_guard<std::mutex> LLock(FMutex);
    FSignaled = true;
    if (FManualReset) FCond.notify_all();
    else FCond.notify_one();
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> LLock(FMutex);
    FSignaled = false;
}

}  // namespace qzv
