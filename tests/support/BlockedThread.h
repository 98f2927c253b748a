// Waiting until another thread sleeps in the kernel (a blocking call), so a
// test can act on it while it waits.
#pragma once

#include <cstdint>

namespace qzv::test {

// The calling thread's kernel id.
int64_t CurrentThreadKernelId();

// True once the thread with that kernel id is asleep in the kernel, false
// when that did not happen within ATimeoutMs. Read from /proc.
bool WaitUntilThreadSleeps(int64_t AKernelId, int ATimeoutMs = 5000);

}  // namespace qzv::test
