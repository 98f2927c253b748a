// Threads of the run-time layer and the queue of calls to the main thread.
//
// A TThread never starts inside its constructor: construct it, then Start().
// Free it through Free() (or TOwned): its BeforeDestruction ends the running
// thread while the whole object still exists.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/System.h"

namespace qzv {

// The same type as the component layer's notify event.
using TNotifyEvent = std::function<void(TObject* ASender)>;

enum TThreadPriority : uint8_t { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

inline constexpr const char* RSCheckSynchronizeError =
    "CheckSynchronize called from thread $%x, which is NOT the main thread";
inline constexpr const char* RSThreadCreateError = "Thread creation error: %s";
inline constexpr const char* RSThreadWaitSelf = "A thread cannot wait for itself";
inline constexpr const char* RSThreadSuspendOther = "A thread can only suspend itself";

class TThread : public TObject {
public:
    // The thread does not run yet whatever ACreateSuspended says: Start()
    // runs it once the whole object is built. Until then it counts as
    // suspended.
    explicit TThread(bool ACreateSuspended = true);
    ~TThread() override;

    // What the constructor was told; a factory starts the thread after
    // construction when this is False.
    bool CreateSuspended() const { return FCreateSuspended; }

    // Ends a running thread: Terminate, wake it when it suspended itself,
    // WaitFor. An exception of a queued call run meanwhile does not leave
    // it: the next CheckSynchronize raises it. Called on the thread itself
    // (a thread freeing itself), it only lets go of the system thread.
    void BeforeDestruction() override;

    // Runs a thread that was never started, or wakes one that suspended
    // itself. On a running thread the next Suspend returns at once, so a
    // wake-up that comes just before the thread suspends is not lost.
    // Nothing for a finished thread. Raises EThread when the system cannot
    // make the thread.
    void Start();

    // Sets Terminated; Execute is expected to look at it.
    virtual void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }

    // Waits until the thread has ended (Execute and OnTerminate done) and
    // gives ReturnValue. On the main thread the queued main-thread calls keep
    // being served meanwhile, so a Synchronize from the awaited thread cannot
    // deadlock. A thread never started is not waited for. Raises EThread when
    // called on the thread itself.
    int32_t WaitFor();
    // The same, at most AMilliseconds (INFINITE: without limit); True when the
    // thread has ended.
    bool WaitFor(uint32_t AMilliseconds);

    // The thread frees itself (through Free) after Execute and OnTerminate.
    // Such a thread must not be waited for or freed by others.
    bool FreeOnTerminate() const;
    void SetFreeOnTerminate(bool AValue);
    // Sets FreeOnTerminate while the thread can still act on it. False when
    // it never started or has already passed the point where it looks at it
    // (it has ended or is ending): then the caller frees it.
    bool HandFreeingToThread();

    // Execute has returned (or raised).
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    // Not started yet, or suspended by itself.
    bool Suspended() const;
    // Waits until Start; only the thread itself can suspend (pthreads cannot
    // be stopped from outside). Raises EThread from any other thread. A
    // terminated thread does not suspend.
    void Suspend();

    // Best effort: raising a priority needs rights the process may lack, and
    // then the thread keeps running as it was. The requested value is kept.
    TThreadPriority Priority() const;
    void SetPriority(TThreadPriority AValue);

    // The system thread's identifier; 0 before Start.
    TThreadID ThreadID() const { return FThreadID.load(std::memory_order_acquire); }
    // The thread's handle, 0 before Start: waitable with WaitForThreadHandles
    // (it is signalled when the thread has ended) while the object lives.
    uint64_t Handle() const { return FHandle.load(std::memory_order_acquire); }

    int32_t ReturnValue() const { return FReturnValue.load(std::memory_order_acquire); }
    void SetReturnValue(int32_t AValue) { FReturnValue.store(AValue, std::memory_order_release); }

    // What escaped Execute; empty when it returned normally.
    std::exception_ptr FatalException() const;

    // Fired by DoTerminate on the main thread once Execute has returned.
    TNotifyEvent OnTerminate;

    // The TThread running the caller; null for threads not made by TThread.
    static TThread* CurrentThread();

    // Names a thread for debuggers; the current thread by default. The system
    // keeps only 15 bytes; ThreadNameForDebugging gives the whole name.
    static void NameThreadForDebugging(const String& AThreadName, TThreadID AThreadID = TThreadID(-1));
    static String ThreadNameForDebugging(TThreadID AThreadID);

    // Runs AProc on the main thread and waits for it; on the main thread it
    // runs at once. What AProc raises is raised again in the caller.
    static void Synchronize(TThread* AThread, std::function<void()> AProc);
    // Queues AProc for the main thread and returns; on the main thread it
    // runs at once. What a queued call raises comes out of CheckSynchronize.
    static void Queue(TThread* AThread, std::function<void()> AProc);
    // Queues even when called on the main thread.
    static void ForceQueue(TThread* AThread, std::function<void()> AProc);
    // Drops the calls AThread queued that have not run yet (null: those
    // queued without a thread).
    static void RemoveQueuedEvents(TThread* AThread);

protected:
    virtual void Execute() = 0;
    // Fires OnTerminate through Synchronize.
    virtual void DoTerminate();

    void Synchronize(std::function<void()> AProc) { Synchronize(this, std::move(AProc)); }
    void Queue(std::function<void()> AProc) { Queue(this, std::move(AProc)); }
    void ForceQueue(std::function<void()> AProc) { ForceQueue(this, std::move(AProc)); }

private:
    static void ThreadProc(TThread* AThread);
    bool WaitUntilEnded(int64_t ATimeoutMs, bool ADeferQueuedErrors);
    void Join();

    mutable std::mutex FLock;
    std::condition_variable FCond;
    std::mutex FJoinLock;
    std::thread FThread;
    bool FCreateSuspended;
    bool FStarted = false;
    bool FSelfSuspended = false;
    bool FResumePending = false;
    bool FFreeOnTerminate = false;
    // The thread has read FFreeOnTerminate for the last time.
    bool FFreeDecided = false;
    // Start waits for the thread's id: a thread that frees itself waits for
    // Start to have left before it goes.
    bool FStartWaiting = false;
    TThreadPriority FPriority = tpNormal;
    std::exception_ptr FFatalException;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<bool> FEnded{false};
    std::atomic<TThreadID> FThreadID{0};
    std::atomic<uint64_t> FHandle{0};
    std::atomic<int32_t> FReturnValue{0};
};

//--- The main thread and its queue -------------------------------------------------

// Runs the calls queued for the main thread (Synchronize and Queue from other
// threads), in order. Waits up to ATimeoutMs for one to arrive when none is
// there. True when it ran something. Only the main thread may call it
// (EThread otherwise). A queued call's exception leaves it; calls behind it
// stay queued.
bool CheckSynchronize(int32_t ATimeoutMs = 0);

// The thread that loaded the run-time layer, unless SetMainThreadID chose
// another.
TThreadID MainThreadID();
void SetMainThreadID(TThreadID AThreadID);
TThreadID CurrentThreadID();
bool IsMainThread();

//--- Waiting for threads by their handles -------------------------------------------

inline constexpr int32_t KThreadWaitTimeout = -1;
inline constexpr int32_t KThreadWaitBadHandle = -2;

// Waits until the threads behind AHandles (values of TThread::Handle) have
// ended: all of them (AWaitAll) or any one. ATimeoutMs below 0 waits without
// limit. Returns the index of the ended thread for a wait on any (0 for a wait
// on all), KThreadWaitTimeout when the time ran out, KThreadWaitBadHandle when
// a handle belongs to no thread object. A thread object freed during the wait
// counts as ended.
int32_t WaitForThreadHandles(const uint64_t* AHandles, size_t ACount, bool AWaitAll, int64_t ATimeoutMs);

// Called (on the queuing thread) whenever a call is queued for the main
// thread, so an event loop can wake up and call CheckSynchronize. Empty:
// nothing is called. Replacing the hook waits for calls of the old one that
// are still running, so its owner may be freed once this returns.
void SetWakeMainThread(std::function<void()> AHook);

}  // namespace qzv
