// Programs of the machine that tests start as peers or oracles (python3,
// openssl, danted, microsocks). Each runs in a process group of its own and
// is stopped by its id, never by name.
#pragma once

#include <string>
#include <vector>

namespace qzv::test {

class TChildProcess {
public:
    TChildProcess() = default;
    // Starts at once; check Started().
    explicit TChildProcess(const std::vector<std::string>& AArgs) { Start(AArgs); }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;
    ~TChildProcess() { Stop(); }

    // AArgs[0] is looked up on PATH unless it holds a "/". Standard input is
    // empty, or with AWithInput a pipe fed by WriteLine; standard output and
    // error go to ALogFile when one is given, otherwise standard output is
    // read through ReadLine or ReadSome (and with AMergeErrors standard
    // error too).
    bool Start(const std::vector<std::string>& AArgs, const std::string& ALogFile = std::string(),
               bool AWithInput = false, bool AMergeErrors = false);
    bool Started() const { return FPid > 0; }
    // The program's process id (the leader of its group), -1 before Start.
    int Pid() const { return FPid; }
    bool Running();
    // For the next Start: a descriptor the program gets open under its
    // number (a listening socket the test holds, for instance), and a
    // variable set in its environment.
    void Inherit(int AFd) { FInherited.push_back(AFd); }
    void SetVariable(const std::string& AName, const std::string& AValue) {
        FVariables.push_back(AName + "=" + AValue);
    }
    // The next line of standard output without its line end; empty when
    // nothing came within ATimeoutMs.
    std::string ReadLine(int ATimeoutMs = 10000);
    // Whatever output is there (up to ASize bytes), waiting at most
    // ATimeoutMs for some: the count, 0 at the end of the output, -1 when
    // nothing came in time.
    int ReadSome(char* ABuffer, size_t ASize, int ATimeoutMs);
    // Writes the text and a line end to standard input (started with
    // AWithInput); False when the program no longer reads it.
    bool WriteLine(const std::string& ALine);
    // Waits for the program to end on its own: its exit code (128 + signal
    // when a signal ended it), or -1 when it still runs after ATimeoutMs.
    int Wait(int ATimeoutMs = 10000);
    // SIGTERM to the group, SIGKILL after a few seconds; reaps the program.
    void Stop();
    // Stops the program where it stands (SIGSTOP to its group), and lets it
    // go on (SIGCONT): a peer that is there but answers nothing.
    void Pause();
    void Resume();

private:
    int FPid = -1;
    int FOutput = -1;
    int FInput = -1;
    int FExitCode = -1;
    std::vector<int> FInherited;
    std::vector<std::string> FVariables;
};

struct TSubprocessResult {
    // The exit status; -1 when it did not exit normally or was stopped
    // after the time limit.
    int ExitCode = -1;
    bool TimedOut = false;
    std::string Output;  // standard output
    std::string Errors;  // standard error
};

// Runs a program to its end with AInput on its standard input and collects
// what it writes. The program is killed when it runs past ATimeoutMs.
TSubprocessResult RunSubprocess(const std::vector<std::string>& AArgs, const std::string& AInput = std::string(),
                                int ATimeoutMs = 30000);

// The program is on PATH.
bool ProgramExists(const std::string& AName);

// The full path of a program in the system folders (daemons live in sbin,
// which is not always on PATH), or empty.
std::string FindProgram(const std::string& AName);

// Arguments that run a Python script given as text.
std::vector<std::string> PythonScript(const std::string& AScript, const std::vector<std::string>& AArguments = {});

}  // namespace qzv::test
