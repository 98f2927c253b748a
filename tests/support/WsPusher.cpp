/*
 * Runs the Node.js peer as a child process and talks to it in lines: the constructor takes the
 * port from the peer's "port " line, and a failed start or a time-out leaves it at 0.
 */
#include "support/WsPusher.h"

#include <unistd.h>

#include <chrono>

namespace qzv::test {

namespace {

// Debian's node, or the first one on PATH.
std::string NodeProgram() { return ::access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "node"; }

}  // namespace

TWsPusher::TWsPusher() {
    if (!FProcess.Start({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", NodeProgram(),
                         std::string(QZV_TEST_SUPPORT_DIR) + "/ws_pusher.js"},
                        std::string(), true))
        return;
    const std::string LLine = WaitForLine("port ", 10000);
    // The prefix is five characters long, so "port 8080" gives 8080.
    if (!LLine.empty()) FPort = static_cast<uint16_t>(std::stoi(LLine.substr(5)));
}

std::string TWsPusher::WaitForLine(const std::string& APrefix, int ATimeoutMs) {
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    for (;;) {
        const auto LLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now()).count();
        // The deadline is set once, so skipped lines use up the time instead of renewing it.
        if (LLeft <= 0) return std::string();
        const std::string LLine = FProcess.ReadLine(static_cast<int>(LLeft));
        if (LLine.rfind(APrefix, 0) == 0) return LLine;
        if (LLine.empty() && !FProcess.Running()) return std::string();
    }
}

}  // namespace qzv::test
