#include "foundation/base/qzvBase_Classes.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "foundation/base/qzvWebSocket_Helpers.h"

namespace qzv {

//--- Tables and helpers ----------------------------------------------------------------

namespace {

// A period is counted down in steps of this many milliseconds.
constexpr int32_t KTimerStep = 100;

// The timers whose handlers run on this thread, innermost last.
thread_local std::vector<const TqzvTimer*> TRunningHandlers;

}  // namespace

//--- TqzvIdThread ----------------------------------------------------------------------

TqzvIdThread::TqzvIdThread(bool ACreateSuspended, bool ALoop, const String& AName)
    : TIdThread(ACreateSuspended, ALoop, AName) {}

String TqzvIdThread::DebugName() const {
    std::lock_guard<std::mutex> LGuard(FDebugNameLock);
    return FDebugName;
}

void TqzvIdThread::SetDebugName(const String& AValue) {
    std::lock_guard<std::mutex> LGuard(FDebugNameLock);
    FDebugName = AValue;
}

bool TqzvIdThread::IsCurrentThread() const {
    const TThreadID LId = FThreadId.load(std::memory_order_acquire);
    return LId != 0 && LId == CurrentThreadID();
}

void TqzvIdThread::Run() {
    if (FThreadId.load(std::memory_order_relaxed) == 0) FThreadId.store(CurrentThreadID(), std::memory_order_release);
}

//--- TqzvTimer -------------------------------------------------------------------------

struct TqzvTimer::TDelivery {
    // Re-entrant: a handler on the main thread may pump the queue and meet
    // the timer's next tick there.
    std::recursive_mutex Lock;
    TqzvTimer* Timer;

    void Deliver(uint64_t APeriod) {
        std::lock_guard<std::recursive_mutex> LGuard(Lock);
        if (Timer) Timer->DeliverTick(APeriod);
    }
};

// The thread starts with the first enabling.
TqzvTimer::TqzvTimer() : TqzvIdThread(true, true, String()), FDelivery(std::make_shared<TDelivery>()) {
    FDelivery->Timer = this;
}

void TqzvTimer::BeforeDestruction() {
    {
        // Waits for a handler running on the main thread.
        std::lock_guard<std::recursive_mutex> LGuard(FDelivery->Lock);
        FDelivery->Timer = nullptr;
    }
    TqzvIdThread::BeforeDestruction();
}

void TqzvTimer::Terminate() {
    TqzvIdThread::Terminate();
    { std::lock_guard<std::mutex> LGuard(FStateLock); }
    FWake.notify_all();
}

bool TqzvTimer::Enabled() const {
    std::lock_guard<std::mutex> LGuard(FStateLock);
    return FEnabled;
}

void TqzvTimer::SetEnabled(bool AValue) {
    {
        std::lock_guard<std::mutex> LGuard(FStateLock);
        if (FEnabled == AValue) return;
        FEnabled = AValue;
        if (AValue) ++FEnabling;
    }
    FWake.notify_all();
    // Outside the state lock: starting takes the thread's own lock.
    if (AValue) Start();
}

bool TqzvTimer::InPeriod(uint64_t APeriod) const { return FEnabled && FEnabling == APeriod && !Terminated(); }

void TqzvTimer::Run() {
    TqzvIdThread::Run();
    uint64_t LPeriod;
    {
        std::unique_lock<std::mutex> LLock(FStateLock);
        FWake.wait(LLock, [this] { return FEnabled || Terminated(); });
        if (Terminated()) return;
        LPeriod = FEnabling;
    }
    try {
        for (int32_t LLeft = Interval(); LLeft > 0; LLeft -= KTimerStep) {
            std::unique_lock<std::mutex> LLock(FStateLock);
            if (FWake.wait_for(LLock, std::chrono::milliseconds(KTimerStep), [&] { return !InPeriod(LPeriod); }))
                return;
        }
        Fire(LPeriod);
    } catch (Exception& E) {
        DoException(E);
    }
}

void TqzvTimer::Fire(uint64_t APeriod) {
    switch (NotifyEvents()) {
        case neNoSync:
            DeliverTick(APeriod);
            break;
        case neAsynchronous:
            QueueMethod([LDelivery = FDelivery, APeriod] { LDelivery->Deliver(APeriod); });
            break;
        case neSynchronous:
            SynchronizeMethod([LDelivery = FDelivery, APeriod] { LDelivery->Deliver(APeriod); });
            break;
    }
}

void TqzvTimer::DeliverTick(uint64_t APeriod) {
    {
        std::lock_guard<std::mutex> LGuard(FStateLock);
        if (!InPeriod(APeriod)) return;
    }
    DoTimer();
}

void TqzvTimer::EnterHandler() {
    BeginExecuting();
    TRunningHandlers.push_back(this);
}

void TqzvTimer::LeaveHandler() {
    auto It = std::find(TRunningHandlers.rbegin(), TRunningHandlers.rend(), this);
    if (It != TRunningHandlers.rend()) TRunningHandlers.erase(std::next(It).base());
    EndExecuting();
    if (!HandlerRunsOnThisThread() && FFreeAfterHandler.exchange(false)) Free();
}

bool TqzvTimer::HandlerRunsOnThisThread() const {
    return std::find(TRunningHandlers.begin(), TRunningHandlers.end(), this) != TRunningHandlers.end();
}

void TqzvTimer::DoTimer() {
    if (!OnTimer) return;
    // Copies: the handler may assign the events anew, or free the timer.
    TNotifyEvent LHandler = OnTimer;
    const bool LHasOnException = static_cast<bool>(OnException);
    std::exception_ptr LError;
    EnterHandler();
    try {
        LHandler(this);
    } catch (Exception& E) {
        if (LHasOnException)
            DoException(E);
        else
            LError = std::current_exception();
    } catch (...) {
        LError = std::current_exception();
    }
    // Nothing of the timer is touched after this.
    LeaveHandler();
    if (LError) std::rethrow_exception(LError);
}

void TqzvTimer::DoException(Exception& E) {
    if (!OnException) return;
    TqzvTimerOnException LHandler = OnException;
    std::exception_ptr LError;
    EnterHandler();
    try {
        LHandler(this, E);
    } catch (...) {
        LError = std::current_exception();
    }
    LeaveHandler();
    if (LError) std::rethrow_exception(LError);
}

bool TqzvTimer::FreeDeferred() {
    const bool LOwnThread = IsCurrentThread();
    // The thread freeing itself at its end, or a timer whose handler does not
    // run here: freed now (waiting for the thread when it runs).
    if (LOwnThread && Finished()) return false;
    if (!LOwnThread && !HandlerRunsOnThisThread()) return false;
    Terminate();
    if (LOwnThread) {
        SetFreeOnTerminate(true);
    } else if (!HandFreeingToThread()) {
        // The thread has ended already: the handler's end frees the timer.
        FFreeAfterHandler = true;
    }
    return true;
}

//--- FreeTimerThread -------------------------------------------------------------------

void FreeTimerThread(TqzvTimer*& ATimer) {
    TqzvTimer* LTimer = ATimer;
    if (!LTimer) return;
    ATimer = nullptr;
    if (!LTimer->IsCurrentThread() && !LTimer->IsExecuting()) {
        LTimer->Terminate();
        // Waits for the thread to end.
        LTimer->Free();
        return;
    }
    // From its own thread or from inside a handler freeing is deferred (see
    // FreeDeferred); while a handler runs elsewhere the thread frees it.
    LTimer->Terminate();
    if (!LTimer->HandFreeingToThread()) LTimer->Free();
}

}  // namespace qzv
