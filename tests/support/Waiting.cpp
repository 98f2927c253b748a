/*
 * Lets a test wait for other threads within a time limit, either asleep on a counter that each
 * bump signals or by testing a condition in a loop.
 */
#include "support/Waiting.h"

#include <thread>

#include "platform/rtl/Threads.h"

namespace qzv::test {

void TEventCounter::Bump() {
    // Notified under the lock: a waiter that sees the count may free the
    // counter at once.
    std::lock_guard<std::mutex> LGuard(FLock);
    ++FValue;
    FChanged.notify_all();
}

int TEventCounter::Value() const {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FValue;
}

bool TEventCounter::WaitFor(int AValue, int ATimeoutMs) const {
    std::unique_lock<std::mutex> LLock(FLock);
    // The predicate is tested before sleeping and after each wake, so a count already reached
    // returns at once.
    return FChanged.wait_for(LLock, std::chrono::milliseconds(ATimeoutMs), [&] { return FValue >= AValue; });
}

bool WaitUntil(const std::function<bool()>& ADone, int ATimeoutMs) {
    const auto LEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (!ADone()) {
        // ADone is tested before the clock, so a condition that already holds gives true even with
        // a limit of 0.
        if (std::chrono::steady_clock::now() > LEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool PumpUntil(const std::function<bool()>& ADone, int ATimeoutMs) {
    const auto LEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (!ADone()) {
        if (std::chrono::steady_clock::now() > LEnd) return false;
        // Runs the calls other threads queued for this one; a plain sleep would leave them
        // waiting.
        CheckSynchronize(10);
    }
    return true;
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point AStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - AStart).count();
}

}  // namespace qzv::test
