/*
 * Runs a server program with its output in a log file and waits until that process itself listens
 * on FPort, which must therefore be set before Launch.
 */
#include "support/LoopbackDaemon.h"

#include "support/LineServer.h"
#include "support/TestPKI.h"

namespace qzv::test {

TLoopbackDaemon::~TLoopbackDaemon() { FProcess.Stop(); }

std::string TLoopbackDaemon::Log() const { return ReadTextFile(FDir.File("log.txt")); }

bool TLoopbackDaemon::Launch(const std::vector<std::string>& AArgs, int ATimeoutMs) {
    if (!FProcess.Start(AArgs, FDir.File("log.txt"))) {
        FError = "cannot start " + AArgs[0];
        return false;
    }
    if (WaitForListenerOf(FProcess.Pid(), FPort, [this] { return FProcess.Running(); }, ATimeoutMs)) return true;
    // The log goes into the error text, so a failed start explains itself.
    FError = AArgs[0] + " did not come up: " + Log();
    FProcess.Stop();
    return false;
}

}  // namespace qzv::test
