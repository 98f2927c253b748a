// Locks and events of the run-time layer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/rtl/System.h"

namespace qzv {

inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

class TSynchroObject : public TObject {
public:
    virtual void Acquire() {}
    virtual void Release() {}
};

// Holds a lock (anything with Acquire and Release) for the life of a scope.
template <class T>
class TScopedLock {
public:
    explicit TScopedLock(T& ALock) : FLock(ALock) { FLock.Acquire(); }
    TScopedLock(const TScopedLock&) = delete;
    TScopedLock& operator=(const TScopedLock&) = delete;
    ~TScopedLock() { FLock.Release(); }

private:
    T& FLock;
};

// Re-entrant on the owning thread, like the platform's critical section.
class TCriticalSection : public TSynchroObject {
public:
    void Acquire() override { FMutex.lock(); }
    void Release() override { FMutex.unlock(); }
    void Enter() { FMutex.lock(); }
    void Leave() { FMutex.unlock(); }
    bool TryEnter() { return FMutex.try_lock(); }

private:
    std::recursive_mutex FMutex;
};

enum TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError, wrIOCompletion };

class TEvent : public TSynchroObject {
public:
    // A manual-reset event stays signalled until reset; an automatic one
    // releases one waiter and resets itself.
    explicit TEvent(bool AManualReset = true, bool AInitialState = false)
        : FManualReset(AManualReset), FSignaled(AInitialState) {}

    // Waits up to ATimeout milliseconds (INFINITE: without limit).
    TWaitResult WaitFor(uint32_t ATimeout = INFINITE);
    void SetEvent();
    void ResetEvent();

    void Acquire() override { WaitFor(INFINITE); }
    void Release() override { SetEvent(); }

private:
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FManualReset;
    bool FSignaled;
};

// A manual-reset event that starts unsignalled.
class TSimpleEvent : public TEvent {
public:
    TSimpleEvent() : TEvent(true, false) {}
};

// Many readers or one writer. The writer may take the lock again, and may
// also read while it writes; a reader must not ask for the write lock while
// it still reads (that would wait for itself).
class TMultiReadExclusiveWriteSynchronizer : public TSynchroObject {
public:
    void BeginRead();
    void EndRead();
    // Always True: the lock is never given up while a writer waits.
    bool BeginWrite();
    void EndWrite();

    void Acquire() override { BeginRead(); }
    void Release() override { EndRead(); }

private:
    std::mutex FMutex;
    std::condition_variable FCond;
    int32_t FReaders = 0;
    int32_t FWaitingWriters = 0;
    std::thread::id FWriter;
    int32_t FWriteDepth = 0;
    // Reads taken by the writer thread inside its write lock.
    int32_t FWriterReads = 0;
};

}  // namespace qzv
