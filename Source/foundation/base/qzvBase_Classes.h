// The pack's root component, its loop thread and the thread-based timer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/base/qzvWebSocket_Types.h"
#include "foundation/threads/qzvIdThread.h"
#include "platform/rtl/Classes.h"

namespace qzv {

inline constexpr const char* qzvVersion = "2023.5.0";

class TqzvComponent_Base : public TComponent {
public:
    explicit TqzvComponent_Base(TComponent* AOwner = nullptr) : TComponent(AOwner) {}

    String Version() const { return qzvVersion; }

    virtual bool IsDesigning() const { return ComponentState().Contains(csDesigning); }
    virtual bool IsDestroying() const { return ComponentState().Contains(csDestroying); }
    virtual bool IsLoading() const { return ComponentState().Contains(csLoading); }
};

// A loop thread that knows which system thread runs it.
class TqzvIdThread : public TIdThread {
public:
    TqzvIdThread(bool ACreateSuspended = true, bool ALoop = true, const String& AName = String());

    // A label for the owners; nothing reads it.
    String DebugName() const;
    void SetDebugName(const String& AValue);
    // True while a handler of the thread's events runs.
    bool IsExecuting() const { return FExecuting.load(std::memory_order_acquire) > 0; }
    // The caller runs on this thread (False before its first run).
    bool IsCurrentThread() const;

protected:
    // Records the running thread's identifier the first time.
    void Run() override;
    // Handlers of the thread's events are bracketed by these.
    void BeginExecuting() { FExecuting.fetch_add(1, std::memory_order_acq_rel); }
    void EndExecuting() { FExecuting.fetch_sub(1, std::memory_order_acq_rel); }

private:
    mutable std::mutex FDebugNameLock;
    String FDebugName;
    std::atomic<TThreadID> FThreadId{0};
    std::atomic<int32_t> FExecuting{0};
};

using TqzvTimerOnException = std::function<void(TObject* Sender, Exception& E)>;

// A thread used as a timer. It runs only while Enabled: each period starts
// when the timer is enabled or after the previous tick, reads Interval
// (milliseconds, default 60000), counts it down in steps of 100 ms and then
// fires OnTimer by NotifyEvents (default neNoSync). Enabled can be switched
// off and on again from any thread, OnTimer included; the next period starts
// once the handler has returned. An exception from the handler goes to
// OnException and the timer keeps running.
//
// Set the events while the timer is disabled. The timer may be freed from
// inside its own handler (Free or FreeTimerThread): it then frees itself
// once its thread has ended.
class TqzvTimer : public TqzvIdThread {
public:
    TqzvTimer();
    // Stops pending deliveries, then ends the thread.
    void BeforeDestruction() override;
    // Final; also ends a period being counted down.
    void Terminate() override;

    bool Enabled() const;
    void SetEnabled(bool AValue);
    int32_t Interval() const { return FInterval.load(std::memory_order_acquire); }
    void SetInterval(int32_t AValue) { FInterval.store(AValue, std::memory_order_release); }
    TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(std::memory_order_acquire); }
    void SetNotifyEvents(TwsNotifyEvent AValue) { FNotifyEvents.store(AValue, std::memory_order_release); }

    TNotifyEvent OnTimer;
    TqzvTimerOnException OnException;

protected:
    // One period: wait until enabled, count down, fire.
    void Run() override;
    // Calls OnTimer; what it raises goes to DoException when OnException is
    // set and is raised again otherwise.
    virtual void DoTimer();
    // Calls OnException.
    virtual void DoException(Exception& E);
    // Freed on its own thread, or inside one of its handlers: the thread is
    // told to end and frees the timer then.
    bool FreeDeferred() override;

private:
    struct TDelivery;

    // The period is still the one that began as APeriod (lock held).
    bool InPeriod(uint64_t APeriod) const;
    void Fire(uint64_t APeriod);
    // Runs DoTimer unless the period has ended meanwhile.
    void DeliverTick(uint64_t APeriod);
    // Brackets a handler call: IsExecuting, and which thread runs it.
    // Leaving may free the timer (see FreeDeferred).
    void EnterHandler();
    void LeaveHandler();
    bool HandlerRunsOnThisThread() const;

    // Deliveries queued to the main thread reach the timer through this, so
    // that none arrives once the timer is gone.
    std::shared_ptr<TDelivery> FDelivery;
    mutable std::mutex FStateLock;
    std::condition_variable FWake;
    bool FEnabled = false;
    // Raised by every enabling: a period belongs to one.
    uint64_t FEnabling = 0;
    std::atomic<int32_t> FInterval{60000};
    std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
    // Freed inside a handler on another thread than its own once the thread
    // had ended: the handler's end frees it.
    std::atomic<bool> FFreeAfterHandler{false};
};

// Stops and frees a timer from any thread and clears the variable. From the
// timer's own thread, or while one of its handlers runs, it does not wait:
// the timer frees itself when its thread ends.
void FreeTimerThread(TqzvTimer*& ATimer);

}  // namespace qzv
