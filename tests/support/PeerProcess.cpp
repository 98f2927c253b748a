/*
 * Starts a program with its standard output on a pipe and takes care of its end. The constructor
 * spawns it, FirstLine reads the pipe under a deadline, and Wait polls for the exit. FExitCode
 * stays -1 until Wait has reaped the process, which can happen only once. From then on Wait
 * answers from it, and the destructor sends no signal to a process id that the system may have
 * reused.
 */
#include "support/PeerProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace qzv::test {

TPeerProcess::TPeerProcess(const std::vector<std::string>& AArguments) {
    int LPipe[2];
    if (::pipe(LPipe) != 0) return;
    posix_spawn_file_actions_t LActions;
    posix_spawn_file_actions_init(&LActions);
    posix_spawn_file_actions_adddup2(&LActions, LPipe[1], 1);
    posix_spawn_file_actions_addclose(&LActions, LPipe[0]);
    std::vector<char*> LArgv;
    for (const std::string& A : AArguments) LArgv.push_back(const_cast<char*>(A.c_str()));
    LArgv.push_back(nullptr);
    pid_t LPid = -1;
    if (posix_spawnp(&LPid, LArgv[0], &LActions, nullptr, LArgv.data(), environ) == 0) FPid = LPid;
    posix_spawn_file_actions_destroy(&LActions);
    ::close(LPipe[1]);
    // The parent's write end is closed by now, so a read reports the end of output once the child
    // side has closed its own.
    FOutput = LPipe[0];
}

TPeerProcess::~TPeerProcess() {
    if (FPid > 0 && FExitCode < 0) {
        ::kill(FPid, SIGTERM);
        if (Wait(3000) < 0 && FExitCode < 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    if (FOutput >= 0) ::close(FOutput);
}

std::string TPeerProcess::FirstLine(int ATimeoutMs) {
    std::string LLine;
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (FOutput >= 0) {
        auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
        if (LLeft.count() <= 0) return std::string();
        pollfd LPoll = {FOutput, POLLIN, 0};
        if (::poll(&LPoll, 1, static_cast<int>(LLeft.count())) <= 0) return std::string();
        char C;
        // One byte at a time, so that nothing after the line break is taken from the pipe. If
        // output ends before a line break, the part read so far is dropped and the result is
        // empty.
        if (::read(FOutput, &C, 1) != 1) return std::string();
        if (C == '\n') return LLine;
        LLine.push_back(C);
    }
    return LLine;
}

int TPeerProcess::Wait(int ATimeoutMs) {
    if (FPid <= 0) return -1;
    if (FExitCode >= 0) return FExitCode;
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (std::chrono::steady_clock::now() < LDeadline) {
        int LStatus = 0;
        pid_t LDone = ::waitpid(FPid, &LStatus, WNOHANG);
        if (LDone == FPid) {
            // Death by a signal is reported as a shell does: SIGTERM, 15, gives 143.
            FExitCode = WIFEXITED(LStatus) ? WEXITSTATUS(LStatus) : 128 + WTERMSIG(LStatus);
            return FExitCode;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// Only builds the argument list for a process to be started with; the script finds AArguments from
// sys.argv[1] on.
std::vector<std::string> PythonScript(const std::string& AScript, const std::vector<std::string>& AArguments) {
    std::vector<std::string> LResult = {"python3", "-c", AScript};
    LResult.insert(LResult.end(), AArguments.begin(), AArguments.end());
    return LResult;
}

}  // namespace qzv::test
