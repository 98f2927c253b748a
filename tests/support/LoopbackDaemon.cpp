#include "support/LoopbackDaemon.h"

#include <fstream>

#include "support/LineServer.h"

namespace qzv::test {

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
    if (WaitForListener(FPort, [this] { return FProcess.Running(); }, ATimeoutMs)) return true;
    FError = AArgs[0] + " did not come up: " + Log();
    FProcess.Stop();
    return false;
}

}  // namespace qzv::test
