#include "support/SocksServers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/LineServer.h"

extern char** environ;

namespace qzv::test {

namespace {

std::string TempDir() {
    const char* LBase = std::getenv("TMPDIR");
    std::string LTemplate = std::string(LBase && *LBase ? LBase : "/tmp") + "/qzv_socks_XXXXXX";
    std::vector<char> LBuffer(LTemplate.begin(), LTemplate.end());
    LBuffer.push_back('\0');
    return ::mkdtemp(LBuffer.data()) ? std::string(LBuffer.data()) : std::string();
}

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

std::string FindProgram(const std::string& AName) {
    for (const char* LDir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
        std::string LPath = std::string(LDir) + "/" + AName;
        if (::access(LPath.c_str(), X_OK) == 0) return LPath;
    }
    return std::string();
}

//--- TChildProcess ----------------------------------------------------------------

bool TChildProcess::Start(const std::vector<std::string>& AArgs, const std::string& ALogFile) {
    Stop();
    posix_spawn_file_actions_t LActions;
    posix_spawn_file_actions_init(&LActions);
    posix_spawn_file_actions_addopen(&LActions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&LActions, 1, ALogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&LActions, 1, 2);
    posix_spawnattr_t LAttr;
    posix_spawnattr_init(&LAttr);
    posix_spawnattr_setflags(&LAttr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&LAttr, 0);
    std::vector<char*> LArgv;
    for (const std::string& A : AArgs) LArgv.push_back(const_cast<char*>(A.c_str()));
    LArgv.push_back(nullptr);
    pid_t LPid = -1;
    int LResult = ::posix_spawn(&LPid, LArgv[0], &LActions, &LAttr, LArgv.data(), environ);
    posix_spawn_file_actions_destroy(&LActions);
    posix_spawnattr_destroy(&LAttr);
    if (LResult != 0) return false;
    FPid = LPid;
    return true;
}

bool TChildProcess::Running() {
    if (FPid <= 0) return false;
    int LStatus = 0;
    if (::waitpid(FPid, &LStatus, WNOHANG) == FPid) {
        FPid = -1;
        return false;
    }
    return true;
}

void TChildProcess::Stop() {
    if (FPid <= 0) return;
    // Only the group this process made: the program and its own children.
    ::kill(-FPid, SIGTERM);
    auto LDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int LStatus = 0;
    while (::waitpid(FPid, &LStatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > LDeadline) {
            ::kill(-FPid, SIGKILL);
            ::waitpid(FPid, &LStatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Children of the group that outlived their parent.
    ::kill(-FPid, SIGKILL);
    FPid = -1;
}

//--- Servers -------------------------------------------------------------------------

TSocksServer::~TSocksServer() {
    FProcess.Stop();
    std::error_code LIgnored;
    if (!FDir.empty()) std::filesystem::remove_all(FDir, LIgnored);
}

bool TSocksServer::Launch(const std::vector<std::string>& AArgs) {
    if (!FProcess.Start(AArgs, FDir + "/log.txt")) {
        FError = "cannot start " + AArgs[0];
        return false;
    }
    if (WaitForPort(FPort, FProcess, 5000)) return true;
    std::ifstream LLog(FDir + "/log.txt");
    FError = AArgs[0] + " did not come up: " + std::string(std::istreambuf_iterator<char>(LLog), {});
    FProcess.Stop();
    return false;
}

bool TDanteServer::Start() {
    std::string LProgram = FindProgram("danted");
    if (LProgram.empty()) {
        FError = "danted is not installed (dante-server)";
        return false;
    }
    FDir = TempDir();
    for (int LTry = 0; LTry < 3; ++LTry) {
        FPort = FindFreePort();
        std::ofstream LConfig(FDir + "/danted.conf");
        LConfig << "logoutput: stderr\n"
                << "internal: 127.0.0.1 port = " << FPort << "\n"
                << "external: 127.0.0.1\n"
                << "clientmethod: none\n"
                << "socksmethod: none\n"
                << "user.privileged: root\n"
                << "user.unprivileged: nobody\n"
                << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp udp }\n"
                << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
        LConfig.close();
        if (Launch({LProgram, "-f", FDir + "/danted.conf", "-N", "1", "-p", FDir + "/danted.pid"})) return true;
    }
    return false;
}

bool TMicroSocks::Start(const std::string& AUser, const std::string& APassword) {
    std::string LProgram = FindProgram("microsocks");
    if (LProgram.empty()) {
        FError = "microsocks is not installed";
        return false;
    }
    FDir = TempDir();
    for (int LTry = 0; LTry < 3; ++LTry) {
        FPort = FindFreePort();
        if (Launch({LProgram, "-i", "127.0.0.1", "-p", std::to_string(FPort), "-u", AUser, "-P", APassword}))
            return true;
    }
    return false;
}

}  // namespace qzv::test
