/*
 * Tells whether another thread of this process is blocked by polling its state under /proc each
 * millisecond; that thread gets the id to pass from CurrentThreadKernelId.
 */
#include "support/BlockedThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qzv::test {

int64_t CurrentThreadKernelId() {
    return static_cast<int64_t>(::syscall(SYS_gettid));
}

bool WaitUntilThreadSleeps(int64_t AKernelId, int ATimeoutMs) {
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    std::string LPath = "/proc/self/task/" + std::to_string(AKernelId) + "/stat";
    while (std::chrono::steady_clock::now() < LDeadline) {
        std::ifstream LFile(LPath);
        std::string LLine;
        std::getline(LFile, LLine);
        // The state follows the command name, which is in parentheses.
        size_t LClose = LLine.rfind(')');
        // The last parenthesis counts, since a thread's name may contain one itself. An unreadable
        // file gives an empty line, and polling goes on.
        if (LClose != std::string::npos && LClose + 2 < LLine.size() && LLine[LClose + 2] == 'S') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace qzv::test
