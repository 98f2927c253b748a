// Schedulers whose yarns are threads: each yarn carries one TIdThreadWithTask,
// made by the scheduler's thread class.
#pragma once

#include <atomic>

#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/threads/qzvIdScheduler.h"
#include "foundation/threads/qzvIdThread.h"

namespace qzv {

inline constexpr const char* RSThreadSchedulerThreadRequired = "Thread must be specified for the scheduler.";
// Fills the scheduler's name into its threads' names.
inline constexpr const char* RSThreadSchedulerThreadName = "%s User";

class TIdYarnOfThread : public TIdYarn {
public:
    // Makes itself AThread's yarn.
    TIdYarnOfThread(TIdScheduler* AScheduler, TIdThreadWithTask* AThread);
    // Gives itself back to the scheduler (ReleaseYarn).
    void BeforeDestruction() override;

    TIdScheduler* Scheduler() const { return FScheduler; }
    TIdThreadWithTask* Thread() const { return FThread.load(std::memory_order_acquire); }
    // Forgets the thread and returns it.
    TIdThreadWithTask* ReleaseThread() { return FThread.exchange(nullptr, std::memory_order_acq_rel); }

private:
    TIdScheduler* FScheduler;
    std::atomic<TIdThreadWithTask*> FThread;
};

class TIdSchedulerOfThread : public TIdScheduler {
public:
    explicit TIdSchedulerOfThread(TComponent* AOwner = nullptr);
    // Terminates every yarn first.
    void BeforeDestruction() override;

    // A new suspended thread named "<Name> User" without a task. Raises
    // EIdSchedulerMaxThreadsExceeded when MaxThreads is not 0 and MaxThreads
    // + 1 yarns are active already.
    virtual TIdThreadWithTask* NewThread();
    // Raises EIdException "Thread must be specified for the scheduler." for a
    // null thread.
    TIdYarnOfThread* NewYarn(TIdThreadWithTask* AThread);
    // NewYarn, listed as active; the thread is freed when that fails.
    TIdYarn* NewActiveYarn(TIdThreadWithTask* AThread);
    // Gives the yarn's thread the task and starts it.
    void StartYarn(TIdYarn* AYarn, TIdTask* ATask) override;
    // A yarn without a thread, or whose thread is suspended, is freed at
    // once; otherwise the thread is stopped and frees the yarn when it
    // cleans up.
    void TerminateYarn(TIdYarn* AYarn) override;

    // 0: no limit.
    int32_t MaxThreads() const { return FMaxThreads.load(std::memory_order_acquire); }
    void SetMaxThreads(int32_t AValue) { FMaxThreads.store(AValue, std::memory_order_release); }
    TThreadPriority ThreadPriority() const { return FThreadPriority.load(std::memory_order_acquire); }
    void SetThreadPriority(TThreadPriority AValue) { FThreadPriority.store(AValue, std::memory_order_release); }
    const TIdThreadWithTaskClass& ThreadClass() const { return FThreadClass; }
    void SetThreadClass(TIdThreadWithTaskClass AValue) { FThreadClass = std::move(AValue); }

protected:
    // Ends a thread that has no yarn any more: one that ends itself (the
    // caller runs on it) frees itself once it ends; any other is woken,
    // waited for and freed here.
    static void EndThread(TIdThreadWithTask* AThread);

private:
    std::atomic<int32_t> FMaxThreads{0};
    std::atomic<TThreadPriority> FThreadPriority{tpNormal};
    TIdThreadWithTaskClass FThreadClass;
};

}  // namespace qzv
