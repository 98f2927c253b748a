/*
 * Blocks and wakes threads with one mutex and one condition variable per object. Flags and
 * counters are read and changed only under FMutex, and a woken thread tests its predicate again
 * before it goes on. The read-write lock counts readers, waiting writers and nested writes, and
 * knows its writer by thread id, so each Begin call needs its End call on the same thread.
 */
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
    // Cleared before the lock is dropped, so one SetEvent lets one waiter through an automatic
    // event.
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

//--- TMultiReadExclusiveWriteSynchronizer ---------------------------------------

void TMultiReadExclusiveWriteSynchronizer::BeginRead() {
    std::unique_lock<std::mutex> LLock(FMutex);
    // The writer's own reads are counted apart: waiting for FWriteDepth to reach 0 would be
    // waiting for itself.
    if (FWriteDepth > 0 && FWriter == std::this_thread::get_id()) {
        ++FWriterReads;
        return;
    }
    // Waiting writers go first, so a stream of readers cannot starve them.
    FCond.wait(LLock, [this] { return FWriteDepth == 0 && FWaitingWriters == 0; });
    ++FReaders;
}

void TMultiReadExclusiveWriteSynchronizer::EndRead() {
    std::unique_lock<std::mutex> LLock(FMutex);
    if (FWriteDepth > 0 && FWriter == std::this_thread::get_id() && FWriterReads > 0) {
        --FWriterReads;
        return;
    }
    if (FReaders > 0 && --FReaders == 0) {
        LLock.unlock();
        FCond.notify_all();
    }
}

bool TMultiReadExclusiveWriteSynchronizer::BeginWrite() {
    std::unique_lock<std::mutex> LLock(FMutex);
    const std::thread::id LSelf = std::this_thread::get_id();
    if (FWriteDepth > 0 && FWriter == LSelf) {
        ++FWriteDepth;
        return true;
    }
    // Raised before the wait, which is what holds new readers back while the present ones finish.
    ++FWaitingWriters;
    FCond.wait(LLock, [this] { return FWriteDepth == 0 && FReaders == 0; });
    --FWaitingWriters;
    FWriter = LSelf;
    FWriteDepth = 1;
    return true;
}

void TMultiReadExclusiveWriteSynchronizer::EndWrite() {
    std::unique_lock<std::mutex> LLock(FMutex);
    if (FWriteDepth == 0 || FWriter != std::this_thread::get_id()) return;
    if (--FWriteDepth > 0) return;
    FWriter = std::thread::id();
    FWriterReads = 0;
    LLock.unlock();
    // Readers and writers wait on the same condition, so all are woken and their predicates decide
    // who enters.
    FCond.notify_all();
}

}  // namespace qzv
