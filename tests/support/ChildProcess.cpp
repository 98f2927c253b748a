/*
 * Starts programs for tests and talks to them through pipes. Spawn does the starting for both
 * users: TChildProcess keeps a program running while a test writes lines, reads output, pauses or
 * stops it, and RunSubprocess feeds one its input, collects its output and waits for its end. Each
 * child leads a process group of its own, so signals sent to the negative pid reach its
 * descendants as well. An exit status can be collected just once, so TChildProcess stores it in
 * FExitCode on first sight.
 */
#include "support/ChildProcess.h"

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
#include <thread>
#include <tuple>

extern char** environ;

namespace qzv::test {

namespace {

using TClock = std::chrono::steady_clock;

// Never negative, as poll would take a negative time-out as waiting forever.
int MillisecondsLeft(TClock::time_point ADeadline) {
    auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(ADeadline - TClock::now()).count();
    return LLeft > 0 ? static_cast<int>(LLeft) : 0;
}

// Owns both ends, with -1 for one that is closed or given away, so closing twice does no harm.
// Close-on-exec keeps the ends out of started programs, except for the copies Spawn puts on their
// standard streams.
struct TPipe {
    int Fd[2] = {-1, -1};
    TPipe() {
        if (::pipe2(Fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~TPipe() {
        CloseRead();
        CloseWrite();
    }
    void CloseRead() {
        if (Fd[0] >= 0) ::close(Fd[0]);
        Fd[0] = -1;
    }
    void CloseWrite() {
        if (Fd[1] >= 0) ::close(Fd[1]);
        Fd[1] = -1;
    }
    // Hands an end to the caller, who must close it from now on; the destructor then skips it.
    int Release(int AEnd) {
        int LFd = Fd[AEnd];
        Fd[AEnd] = -1;
        return LFd;
    }
};

// Where the child's standard streams go: a descriptor to put there, or
// /dev/null (-1), or (for standard error) the same as standard output (-2).
struct TStdio {
    int In = -1;
    int Out = -1;
    int Err = -1;
    const char* OutFile = nullptr;  // opened by the child instead of Out
    const std::vector<int>* Inherited = nullptr;  // kept open under their numbers
    const std::vector<std::string>* Variables = nullptr;  // "NAME=value", added to the environment
};

// Starts the program in a process group of its own; the pid, or -1 with
// errno set.
pid_t Spawn(const std::vector<std::string>& AArgs, const TStdio& AStdio) {
    if (AArgs.empty()) {
        errno = EINVAL;
        return -1;
    }
    posix_spawn_file_actions_t LActions;
    posix_spawn_file_actions_init(&LActions);
    if (AStdio.In >= 0) posix_spawn_file_actions_adddup2(&LActions, AStdio.In, 0);
    else posix_spawn_file_actions_addopen(&LActions, 0, "/dev/null", O_RDONLY, 0);
    if (AStdio.OutFile) posix_spawn_file_actions_addopen(&LActions, 1, AStdio.OutFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    else if (AStdio.Out >= 0) posix_spawn_file_actions_adddup2(&LActions, AStdio.Out, 1);
    // With Err at -1 no action is added, and the child keeps this process's standard error. The
    // copy of descriptor 1 must come after output has been set up above, or errors would go to the
    // old place.
    if (AStdio.Err == -2) posix_spawn_file_actions_adddup2(&LActions, 1, 2);
    else if (AStdio.Err >= 0) posix_spawn_file_actions_adddup2(&LActions, AStdio.Err, 2);
    // A descriptor duplicated onto itself loses its close-on-exec flag.
    if (AStdio.Inherited)
        for (int LFd : *AStdio.Inherited) posix_spawn_file_actions_adddup2(&LActions, LFd, LFd);
    std::vector<std::string> LVariables;
    std::vector<char*> LEnvironment;
    if (AStdio.Variables) {
        // Names are compared with their equals sign: a new "PATH=/x" replaces "PATH=/bin" but
        // leaves "PATHS=/y" alone.
        for (char** E = environ; *E; ++E) {
            const std::string LEntry = *E;
            bool LReplaced = false;
            for (const std::string& V : *AStdio.Variables)
                LReplaced = LReplaced || LEntry.compare(0, V.find('=') + 1, V, 0, V.find('=') + 1) == 0;
            if (!LReplaced) LVariables.push_back(LEntry);
        }
        LVariables.insert(LVariables.end(), AStdio.Variables->begin(), AStdio.Variables->end());
        // The pointers are taken only once LVariables is complete, since a growing vector would
        // move its strings and leave them dangling.
        for (std::string& V : LVariables) LEnvironment.push_back(V.data());
        LEnvironment.push_back(nullptr);
    }
    posix_spawnattr_t LAttr;
    posix_spawnattr_init(&LAttr);
    posix_spawnattr_setflags(&LAttr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which every kill with a negative pid
    // here relies on.
    posix_spawnattr_setpgroup(&LAttr, 0);
    std::vector<char*> LArgv;
    for (const std::string& A : AArgs) LArgv.push_back(const_cast<char*>(A.c_str()));
    LArgv.push_back(nullptr);
    pid_t LPid = -1;
    int LResult =
        posix_spawnp(&LPid, LArgv[0], &LActions, &LAttr, LArgv.data(), AStdio.Variables ? LEnvironment.data() : environ);
    posix_spawn_file_actions_destroy(&LActions);
    posix_spawnattr_destroy(&LAttr);
    if (LResult != 0) {
        // posix_spawnp returns its error rather than setting errno, so it is copied to where
        // callers look for it.
        errno = LResult;
        return -1;
    }
    return LPid;
}

// A normal exit with 3 gives 3; an end through a signal gives 128 plus its number, so SIGKILL
// gives 137.
int ExitCodeOf(int AStatus) { return WIFEXITED(AStatus) ? WEXITSTATUS(AStatus) : 128 + WTERMSIG(AStatus); }

}  // namespace

//--- TChildProcess -----------------------------------------------------------------

bool TChildProcess::Start(const std::vector<std::string>& AArgs, const std::string& ALogFile, bool AWithInput,
                          bool AMergeErrors) {
    // An object can be started again: the earlier program and its pipes go first. If the new start
    // fails, the object stays stopped.
    Stop();
    FExitCode = -1;
    TStdio LStdio;
    TPipe LOutput;
    TPipe LInput;
    if (AWithInput) LStdio.In = LInput.Fd[0];
    if (ALogFile.empty()) {
        LStdio.Out = LOutput.Fd[1];
        if (AMergeErrors) LStdio.Err = -2;
    } else {
        LStdio.OutFile = ALogFile.c_str();
        LStdio.Err = -2;
    }
    if (!FInherited.empty()) LStdio.Inherited = &FInherited;
    if (!FVariables.empty()) LStdio.Variables = &FVariables;
    pid_t LPid = Spawn(AArgs, LStdio);
    if (LPid < 0) return false;
    FPid = LPid;
    // Only this process's end is kept. The child's ends close with the local pipes on return, so
    // its exit shows up as the end of the output.
    if (ALogFile.empty()) FOutput = LOutput.Release(0);
    if (AWithInput) {
        // A program that has gone must not end the test through SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        FInput = LInput.Release(1);
    }
    return true;
}

bool TChildProcess::WriteLine(const std::string& ALine) {
    if (FInput < 0) return false;
    const std::string LData = ALine + "\n";
    size_t LDone = 0;
    while (LDone < LData.size()) {
        // A pipe may take just part of the data, so the loop goes on from LDone. An interrupted
        // write is repeated; any other failure means the line did not get through whole.
        ssize_t N = ::write(FInput, LData.data() + LDone, LData.size() - LDone);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        LDone += static_cast<size_t>(N);
    }
    return true;
}

// Wait(0) looks once without sleeping and stores the exit code if the program has ended, so a
// later Wait still returns it.
bool TChildProcess::Running() { return FPid > 0 && FExitCode < 0 && Wait(0) < 0; }

std::string TChildProcess::ReadLine(int ATimeoutMs) {
    std::string LLine;
    const auto LDeadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (FOutput >= 0) {
        pollfd LPoll = {FOutput, POLLIN, 0};
        if (::poll(&LPoll, 1, MillisecondsLeft(LDeadline)) <= 0) return std::string();
        char C;
        // Read byte by byte so that nothing after the line end is taken from the pipe; the next
        // ReadLine or ReadSome finds it there. The deadline covers the whole line. A time-out, the
        // end of the output and a blank line all return an empty string, and a part read before
        // the end is lost.
        if (::read(FOutput, &C, 1) != 1) return std::string();
        if (C == '\n') return LLine;
        LLine.push_back(C);
    }
    return LLine;
}

int TChildProcess::ReadSome(char* ABuffer, size_t ASize, int ATimeoutMs) {
    if (FOutput < 0) return 0;
    pollfd LPoll = {FOutput, POLLIN, 0};
    int LReady = ::poll(&LPoll, 1, ATimeoutMs);
    // Returns -1 when nothing came yet and the caller may try again, 0 at the end of the output or
    // on an error, and otherwise the number of bytes.
    if (LReady == 0) return -1;
    if (LReady < 0) return errno == EINTR ? -1 : 0;
    ssize_t R = ::read(FOutput, ABuffer, ASize);
    if (R < 0) return errno == EINTR || errno == EAGAIN ? -1 : 0;
    return static_cast<int>(R);
}

int TChildProcess::Wait(int ATimeoutMs) {
    if (FPid <= 0) return -1;
    if (FExitCode >= 0) return FExitCode;
    const auto LDeadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    for (;;) {
        int LStatus = 0;
        // Checked before the deadline, so even a time-out of 0 looks once.
        if (::waitpid(FPid, &LStatus, WNOHANG) == FPid) {
            FExitCode = ExitCodeOf(LStatus);
            return FExitCode;
        }
        if (TClock::now() >= LDeadline) return -1;
        // waitpid has no time-out; a child's end can only be polled here.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TChildProcess::Stop() {
    if (FPid > 0) {
        if (FExitCode < 0) {
            ::kill(-FPid, SIGTERM);
            // A paused program takes its signal once it goes on.
            ::kill(-FPid, SIGCONT);
            // The group gets five seconds to end by itself; after SIGKILL the blocking waitpid
            // collects the child, so no zombie stays behind.
            if (Wait(5000) < 0) {
                ::kill(-FPid, SIGKILL);
                int LStatus = 0;
                ::waitpid(FPid, &LStatus, 0);
            }
        }
        // Children of the group that outlived their parent.
        ::kill(-FPid, SIGKILL);
    }
    FPid = -1;
    if (FOutput >= 0) ::close(FOutput);
    FOutput = -1;
    if (FInput >= 0) ::close(FInput);
    FInput = -1;
}

//--- RunSubprocess -----------------------------------------------------------------

TSubprocessResult RunSubprocess(const std::vector<std::string>& AArgs, const std::string& AInput, int ATimeoutMs) {
    TSubprocessResult LResult;
    if (AArgs.empty()) return LResult;
    // A child that exits before reading all its input must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    TPipe LIn, LOut, LErr;
    pid_t LPid = Spawn(AArgs, TStdio{LIn.Fd[0], LOut.Fd[1], LErr.Fd[1]});
    if (LPid < 0) throw std::runtime_error("cannot start " + AArgs[0] + ": " + std::strerror(errno));
    // The child has its own copies by now. If this process kept the writing ends open, reading the
    // output would never reach its end.
    LIn.CloseRead();
    LOut.CloseWrite();
    LErr.CloseWrite();

    // The child may fill its output pipe before it has read all its input:
    // write and read in one poll loop.
    ::fcntl(LIn.Fd[1], F_SETFL, O_NONBLOCK);
    size_t LWritten = 0;
    // Without input the pipe is closed at once, so a child reading its standard input sees the end
    // immediately.
    if (AInput.empty()) LIn.CloseWrite();
    const auto LDeadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
    char LBuffer[65536];
    // Runs until both outputs are closed, not until the child exits. A descendant that still holds
    // one of them keeps the loop going up to the deadline.
    while (LOut.Fd[0] >= 0 || LErr.Fd[0] >= 0) {
        int LLeft = MillisecondsLeft(LDeadline);
        if (LLeft <= 0) {
            LResult.TimedOut = true;
            ::kill(-LPid, SIGKILL);
            break;
        }
        pollfd LFds[3];
        int N = 0;
        int LOutIdx = -1, LErrIdx = -1, LInIdx = -1;
        // Closed pipes get no slot and keep index -1. Once the output has closed, for example,
        // errors move to slot 0 and input to slot 1.
        if (LOut.Fd[0] >= 0) LFds[LOutIdx = N++] = {LOut.Fd[0], POLLIN, 0};
        if (LErr.Fd[0] >= 0) LFds[LErrIdx = N++] = {LErr.Fd[0], POLLIN, 0};
        if (LIn.Fd[1] >= 0) LFds[LInIdx = N++] = {LIn.Fd[1], POLLOUT, 0};
        int LReady = ::poll(LFds, static_cast<nfds_t>(N), LLeft);
        if (LReady < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (LInIdx >= 0 && (LFds[LInIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t W = ::write(LIn.Fd[1], AInput.data() + LWritten, AInput.size() - LWritten);
            if (W > 0) LWritten += static_cast<size_t>(W);
            // A child that closed its input makes the write fail; counting everything as written
            // closes the pipe below, where poll would otherwise report it again and again.
            if (W < 0 && errno != EAGAIN && errno != EINTR) LWritten = AInput.size();
            if (LWritten >= AInput.size()) LIn.CloseWrite();
        }
        for (auto [Idx, Pipe, Text] :
             {std::tuple{LOutIdx, &LOut, &LResult.Output}, std::tuple{LErrIdx, &LErr, &LResult.Errors}}) {
            // A hang-up is read like data, since bytes may still be waiting in the pipe; only a
            // read of 0 shows the true end.
            if (Idx < 0 || !(LFds[Idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t R = ::read(Pipe->Fd[0], LBuffer, sizeof(LBuffer));
            if (R > 0) {
                Text->append(LBuffer, static_cast<size_t>(R));
            } else if (R == 0 || (errno != EINTR && errno != EAGAIN)) {
                Pipe->CloseRead();
            }
        }
    }
    // Must come before the wait: a child still reading its input would otherwise never see its
    // end, and both would wait forever.
    LIn.CloseWrite();
    int LStatus = 0;
    while (::waitpid(LPid, &LStatus, 0) < 0 && errno == EINTR) {
    }
    // Set for a normal exit within the time only; after a time-out or a signal ExitCode keeps its
    // initial value.
    if (!LResult.TimedOut && WIFEXITED(LStatus)) LResult.ExitCode = WEXITSTATUS(LStatus);
    return LResult;
}

//--- Finding programs ------------------------------------------------------------------

bool ProgramExists(const std::string& AName) {
    const char* LPath = std::getenv("PATH");
    if (!LPath) return false;
    std::string LAll = LPath;
    size_t LStart = 0;
    while (LStart <= LAll.size()) {
        size_t LEnd = LAll.find(':', LStart);
        if (LEnd == std::string::npos) LEnd = LAll.size();
        std::string LDir = LAll.substr(LStart, LEnd - LStart);
        // Empty PATH entries are skipped, although a shell would take them as the current folder.
        if (!LDir.empty() && ::access((LDir + "/" + AName).c_str(), X_OK) == 0) return true;
        LStart = LEnd + 1;
    }
    return false;
}

std::string FindProgram(const std::string& AName) {
    // Searches fixed folders instead of PATH, which often lacks the sbin ones for ordinary users.
    // The first hit wins, so the order counts.
    for (const char* LDir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
        std::string LPath = std::string(LDir) + "/" + AName;
        if (::access(LPath.c_str(), X_OK) == 0) return LPath;
    }
    return std::string();
}

void TChildProcess::Pause() {
    // Stops the whole group, and SIGSTOP can't be caught or ignored. Stop still works on a paused
    // program because it sends SIGCONT too.
    if (FPid > 0) ::kill(-FPid, SIGSTOP);
}

void TChildProcess::Resume() {
    if (FPid > 0) ::kill(-FPid, SIGCONT);
}

std::vector<std::string> PythonScript(const std::string& AScript, const std::vector<std::string>& AArguments) {
    // With "-c" the script sees the first of AArguments as sys.argv[1].
    std::vector<std::string> LResult = {"python3", "-c", AScript};
    LResult.insert(LResult.end(), AArguments.begin(), AArguments.end());
    return LResult;
}

}  // namespace qzv::test
