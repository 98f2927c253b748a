// A thread-per-connection scheduler that keeps finished threads: a thread
// whose task has ended suspends itself and waits in the pool for the next
// connection, up to PoolSize of them; threads beyond that end with their
// connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundation/core/qzvIdThreadSafe.h"
#include "foundation/threads/qzvIdSchedulerOfThread.h"

namespace qzv {

class TIdSchedulerOfThreadPool : public TIdSchedulerOfThread {
public:
    explicit TIdSchedulerOfThreadPool(TComponent* AOwner = nullptr);
    ~TIdSchedulerOfThreadPool() override;

    // A yarn on the first idle thread of the pool, else on a new one
    // (NewThread, which may raise above MaxThreads), listed as active.
    TIdYarn* AcquireYarn() override;
    // Takes the yarn out of the active ones and gives its thread back to the
    // pool. When the pool is full or the thread was terminated, the thread
    // ends instead: a thread that releases its own yarn frees itself once it
    // ends; any other is woken, waited for and freed here.
    void ReleaseYarn(TIdYarn* AYarn) override;
    // Fills the pool with new threads up to PoolSize (none while designed).
    void Init() override;
    // A new thread (as the base makes it) that suspends itself when its
    // task ends, instead of ending.
    TIdThreadWithTask* NewThread() override;
    // Ends every active yarn, then every pooled thread (each woken, waited
    // for and freed, under the pool's lock).
    void TerminateAllYarns() override;

    // Idle threads kept, and made in advance by Init; 0 by default.
    int32_t PoolSize() const { return FPoolSize.load(std::memory_order_acquire); }
    void SetPoolSize(int32_t AValue) { FPoolSize.store(AValue, std::memory_order_release); }
    // The idle threads (owned).
    TIdThreadSafeObjectList* ThreadPool() const { return FThreadPool.get(); }

private:
    std::atomic<int32_t> FPoolSize{0};
    std::unique_ptr<TIdThreadSafeObjectList> FThreadPool;
};

}  // namespace qzv
