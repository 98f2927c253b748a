// A server program of the system's packages that a test runs in the
// foreground on a loopback port of its own, with its configuration and log
// in a folder of its own. Start fails (Error() says why) when the program
// is missing or does not come up; the tests then fail rather than skip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace qzv::test {

// Stopped (its whole process group) when the object goes.
class TLoopbackDaemon {
public:
    explicit TLoopbackDaemon(const std::string& AFolderPrefix) : FDir(AFolderPrefix) {}
    TLoopbackDaemon(const TLoopbackDaemon&) = delete;
    TLoopbackDaemon& operator=(const TLoopbackDaemon&) = delete;
    virtual ~TLoopbackDaemon();
    uint16_t Port() const { return FPort; }
    const std::string& Error() const { return FError; }
    // What the program wrote to its standard output and error so far.
    std::string Log() const;

protected:
    // Runs the program and waits until it listens on FPort; its output goes
    // to the folder's "log.txt". False when it ends first, or when the
    // port was another program's by then (a port merely found free): the
    // caller tries again with another.
    bool Launch(const std::vector<std::string>& AArgs, int ATimeoutMs = 10000);
    std::string FError;
    TTempFolder FDir;
    uint16_t FPort = 0;
    TChildProcess FProcess;
};

}  // namespace qzv::test
