#include "support/LoopbackDaemon.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/LineServer.h"

namespace qzv::test {

namespace {

// Waits until something accepts on the port, or the process died.
bool WaitForPort(uint16_t APort, TChildProcess& AProcess, int ATimeoutMs) {
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (std::chrono::steady_clock::now() < LDeadline) {
        int LFd = ConnectLoopback(APort);
        if (LFd >= 0) {
            ::close(LFd);
            return true;
        }
        if (!AProcess.Running()) return false;
        // Nothing to wait on but the port itself: poll it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TLoopbackDaemon::~TLoopbackDaemon() { FProcess.Stop(); }

std::string TLoopbackDaemon::Log() const {
    std::ifstream LLog(FDir.File("log.txt"));
    return std::string(std::istreambuf_iterator<char>(LLog), {});
}

bool TLoopbackDaemon::Launch(const std::vector<std::string>& AArgs, int ATimeoutMs) {
    if (!FProcess.Start(AArgs, FDir.File("log.txt"))) {
        FError = "cannot start " + AArgs[0];
        return false;
    }
    if (WaitForPort(FPort, FProcess, ATimeoutMs)) return true;
    FError = AArgs[0] + " did not come up: " + Log();
    FProcess.Stop();
    return false;
}

}  // namespace qzv::test
