// Runs a program of the machine (a test peer or oracle such as the openssl
// command) with bytes on its standard input, and collects what it writes.
#pragma once

#include <string>
#include <vector>

namespace qzv::test {

struct TSubprocessResult {
    // The exit status; -1 when it did not exit normally or was stopped
    // after the time limit.
    int ExitCode = -1;
    bool TimedOut = false;
    std::string Output;  // standard output
    std::string Errors;  // standard error
};

// AArgs[0] is looked up on PATH. The child is killed (by its id) when it
// runs past ATimeoutMs.
TSubprocessResult RunSubprocess(const std::vector<std::string>& AArgs, const std::string& AInput = std::string(),
                                int ATimeoutMs = 30000);

// The program is on PATH.
bool ProgramExists(const std::string& AName);

}  // namespace qzv::test
