// Bounded waits for tests of threads: a counter that other threads bump and
// the test waits on, and a poll for states that signal nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qzv::test {

// Counts events from any thread; the test waits until enough have come.
class TEventCounter {
public:
    void Bump();
    int Value() const;
    // True once the count reached AValue, false when ATimeoutMs passed first.
    bool WaitFor(int AValue, int ATimeoutMs = 5000) const;

private:
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    int FValue = 0;
};

// Polls ADone every millisecond until it holds (true) or ATimeoutMs passes
// (false). For states nothing signals, such as a thread having suspended
// itself.
bool WaitUntil(const std::function<bool()>& ADone, int ATimeoutMs = 5000);

// Pumps the main thread's queue of calls until ADone holds (true) or
// ATimeoutMs passes (false). Call it on the main thread.
bool PumpUntil(const std::function<bool()>& ADone, int ATimeoutMs = 5000);

// Milliseconds since AStart.
int64_t MillisecondsSince(std::chrono::steady_clock::time_point AStart);

}  // namespace qzv::test
