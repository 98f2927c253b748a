/*
 * Runs a child program with its three standard streams on pipes, feeding its input and collecting
 * its output in one poll loop under a deadline. RunSubprocess spawns the child, closes the pipe
 * ends that belong to it, loops until both output pipes reach their end or time runs out, then
 * reaps it. ProgramExists is a separate search of PATH that starts nothing.
 */
#include "support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <tuple>

extern char** environ;

namespace qzv::test {

namespace {

// Owns both ends of a pipe. A closed end is set to -1, so closing twice does no harm, the
// destructor closes what is left on every way out, and the poll loop can tell which ends are still
// open.
struct TPipe {
    int Fd[2] = {-1, -1};
    TPipe() {
        // With O_CLOEXEC the child does not inherit the pipe ends themselves, only the copies that
        // dup2 makes on 0, 1 and 2. An inherited write end of its own input would keep the child
        // from ever seeing end of file.
        if (pipe2(Fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~TPipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (Fd[0] >= 0) close(Fd[0]);
        Fd[0] = -1;
    }
    void CloseWrite() {
        if (Fd[1] >= 0) close(Fd[1]);
        Fd[1] = -1;
    }
};

}  // namespace

TSubprocessResult RunSubprocess(const std::vector<std::string>& AArgs, const std::string& AInput, int ATimeoutMs) {
    TSubprocessResult LResult;
    if (AArgs.empty()) return LResult;
    // A child that exits before reading all its input must not end the test.
    signal(SIGPIPE, SIG_IGN);
    TPipe LIn, LOut, LErr;

    posix_spawn_file_actions_t LActions;
    posix_spawn_file_actions_init(&LActions);
    posix_spawn_file_actions_adddup2(&LActions, LIn.Fd[0], 0);
    posix_spawn_file_actions_adddup2(&LActions, LOut.Fd[1], 1);
    posix_spawn_file_actions_adddup2(&LActions, LErr.Fd[1], 2);

    std::vector<char*> LArgv;
    for (const std::string& A : AArgs) LArgv.push_back(const_cast<char*>(A.c_str()));
    LArgv.push_back(nullptr);

    pid_t LPid = -1;
    int LRc = posix_spawnp(&LPid, LArgv[0], &LActions, nullptr, LArgv.data(), environ);
    posix_spawn_file_actions_destroy(&LActions);
    // posix_spawnp returns the error number instead of setting errno, hence strerror(LRc).
    if (LRc != 0) throw std::runtime_error("cannot start " + AArgs[0] + ": " + std::strerror(LRc));
    // The parent must drop its copies of the child's ends: while it held the write ends of the
    // output pipes, reading them would never reach end of file and the loop would run to the
    // deadline.
    LIn.CloseRead();
    LOut.CloseWrite();
    LErr.CloseWrite();

    // The child may fill its output pipe before it has read all its input:
    // write and read in one poll loop.
    fcntl(LIn.Fd[1], F_SETFL, O_NONBLOCK);
    size_t LWritten = 0;
    // Nothing to write, so the child gets end of file at once.
    if (AInput.empty()) LIn.CloseWrite();
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    char LBuffer[65536];
    while (LOut.Fd[0] >= 0 || LErr.Fd[0] >= 0) {
        auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
        // A poll that times out returns 0 with no events set, so the loop comes round to this
        // test. What was read before the kill stays in the result.
        if (LLeft.count() <= 0) {
            LResult.TimedOut = true;
            kill(LPid, SIGKILL);
            break;
        }
        pollfd LFds[3];
        // The open ends are packed at the front of LFds, and an index of -1 marks one that is
        // closed. With the output closed and the other two open, errors get 0 and input gets 1.
        int N = 0;
        int LOutIdx = -1, LErrIdx = -1, LInIdx = -1;
        if (LOut.Fd[0] >= 0) LFds[LOutIdx = N++] = {LOut.Fd[0], POLLIN, 0};
        if (LErr.Fd[0] >= 0) LFds[LErrIdx = N++] = {LErr.Fd[0], POLLIN, 0};
        if (LIn.Fd[1] >= 0) LFds[LInIdx = N++] = {LIn.Fd[1], POLLOUT, 0};
        int LReady = poll(LFds, N, static_cast<int>(LLeft.count()));
        if (LReady < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (LInIdx >= 0 && (LFds[LInIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t W = write(LIn.Fd[1], AInput.data() + LWritten, AInput.size() - LWritten);
            if (W > 0) LWritten += static_cast<size_t>(W);
            // A failed write, such as EPIPE from a child that has closed its input, counts the
            // rest as written, so the pipe is closed on the next line and the loop goes on
            // reading.
            if (W < 0 && errno != EAGAIN && errno != EINTR) LWritten = AInput.size();
            if (LWritten >= AInput.size()) LIn.CloseWrite();
        }
        for (auto [Idx, Pipe, Text] : {std::tuple{LOutIdx, &LOut, &LResult.Output},
                                       std::tuple{LErrIdx, &LErr, &LResult.Errors}}) {
            // POLLHUP can arrive while data is still in the pipe, so it leads to a read too; the
            // end is closed only when read returns 0 or a real error.
            if (Idx < 0 || !(LFds[Idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t R = read(Pipe->Fd[0], LBuffer, sizeof(LBuffer));
            if (R > 0) {
                Text->append(LBuffer, static_cast<size_t>(R));
            } else if (R == 0 || (errno != EINTR && errno != EAGAIN)) {
                Pipe->CloseRead();
            }
        }
    }
    LIn.CloseWrite();
    int LStatus = 0;
    while (waitpid(LPid, &LStatus, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and keeps the -1 from the result's default.
    if (!LResult.TimedOut && WIFEXITED(LStatus)) LResult.ExitCode = WEXITSTATUS(LStatus);
    return LResult;
}

bool ProgramExists(const std::string& AName) {
    const char* LPath = std::getenv("PATH");
    if (!LPath) return false;
    std::string LAll = LPath;
    size_t LStart = 0;
    // With PATH "/a::/b" the entries are "/a" from 0, an empty one at 3, which is skipped, and
    // "/b" from 4; the start then becomes 7, past the length of 6, and the loop ends.
    while (LStart <= LAll.size()) {
        size_t LEnd = LAll.find(':', LStart);
        if (LEnd == std::string::npos) LEnd = LAll.size();
        std::string LDir = LAll.substr(LStart, LEnd - LStart);
        if (!LDir.empty() && access((LDir + "/" + AName).c_str(), X_OK) == 0) return true;
        LStart = LEnd + 1;
    }
    return false;
}

}  // namespace qzv::test
