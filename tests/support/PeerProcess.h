// A peer program started by a test (python3 and its standard library, as
// Debian ships it), stopped again when the object goes.
#pragma once

#include <string>
#include <vector>

namespace qzv::test {

class TPeerProcess {
public:
    // Starts the program with its arguments; its standard output is read
    // through FirstLine.
    explicit TPeerProcess(const std::vector<std::string>& AArguments);
    // Stops the program (SIGTERM, then SIGKILL) and reaps it.
    ~TPeerProcess();
    TPeerProcess(const TPeerProcess&) = delete;
    TPeerProcess& operator=(const TPeerProcess&) = delete;

    bool Started() const { return FPid > 0; }
    // The first line the program prints, without its line end; empty when
    // nothing came within ATimeoutMs.
    std::string FirstLine(int ATimeoutMs = 10000);
    // Waits for the program to end on its own; its exit code, or -1.
    int Wait(int ATimeoutMs = 10000);

private:
    int FPid = -1;
    int FOutput = -1;
    int FExitCode = -1;
};

// Runs a Python script given as text with its arguments.
std::vector<std::string> PythonScript(const std::string& AScript, const std::vector<std::string>& AArguments = {});

}  // namespace qzv::test
