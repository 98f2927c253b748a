#include "platform/win/ShellApi.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/rtl/SysUtils.h"

extern char** environ;

namespace qzv::win {

namespace {

std::mutex GLauncherLock;
TShellLauncher GLauncher;  // under GLauncherLock; empty: SpawnDetached

bool HasWebScheme(const String& AURL) {
    return AnsiStartsText("http:", AURL) || AnsiStartsText("https:", AURL);
}

// C0 controls, the blank, DEL, and the C1 controls and no-break space as
// UTF-8 (C2 80 to C2 A0).
bool HasControlOrBlank(const String& AURL) {
    for (size_t I = 0; I < AURL.size(); ++I) {
        const auto C = static_cast<unsigned char>(AURL[I]);
        if (C <= 0x20 || C == 0x7F) return true;
        if (C == 0xC2 && I + 1 < AURL.size()) {
            const auto N = static_cast<unsigned char>(AURL[I + 1]);
            if (N >= 0x80 && N <= 0xA0) return true;
        }
    }
    return false;
}

// What the child does before exec, so that the browser starts clean.
struct TSpawnSetup {
    TSpawnSetup() {
        posix_spawn_file_actions_init(&Actions);
        // The browser gets no socket, log or pipe of ours.
        posix_spawn_file_actions_addclosefrom_np(&Actions, 3);
        posix_spawnattr_init(&Attributes);
        sigset_t LNone;
        sigemptyset(&LNone);
        posix_spawnattr_setsigmask(&Attributes, &LNone);
        // Signals this process ignores (SIGPIPE) would stay ignored.
        sigset_t LAll;
        sigfillset(&LAll);
        posix_spawnattr_setsigdefault(&Attributes, &LAll);
        // A Ctrl-C meant for this program does not end the browser.
        posix_spawnattr_setpgroup(&Attributes, 0);
        posix_spawnattr_setflags(&Attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    ~TSpawnSetup() {
        posix_spawnattr_destroy(&Attributes);
        posix_spawn_file_actions_destroy(&Actions);
    }
    TSpawnSetup(const TSpawnSetup&) = delete;
    TSpawnSetup& operator=(const TSpawnSetup&) = delete;

    posix_spawn_file_actions_t Actions;
    posix_spawnattr_t Attributes;
};

}  // namespace

bool IsShellOpenableURL(const String& AURL) { return HasWebScheme(AURL) && !HasControlOrBlank(AURL); }

void SetShellLauncher(TShellLauncher ALauncher) {
    std::lock_guard<std::mutex> LGuard(GLauncherLock);
    GLauncher = std::move(ALauncher);
}

bool SpawnDetached(const std::vector<String>& AArguments) {
    if (AArguments.empty() || AArguments[0].empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<char*> LArgv;
    LArgv.reserve(AArguments.size() + 1);
    for (const String& A : AArguments) LArgv.push_back(const_cast<char*>(A.c_str()));
    LArgv.push_back(nullptr);

    // posix_spawn returns only once the child has run exec, and hands back
    // exec's error when that failed: a missing launcher is known here.
    pid_t LPid = 0;
    int LError;
    {
        TSpawnSetup LSetup;
        LError = ::posix_spawnp(&LPid, LArgv[0], &LSetup.Actions, &LSetup.Attributes, LArgv.data(), environ);
    }
    if (LError != 0) {
        SetLastErrorFromErrno(LError);
        return false;
    }
    std::thread([LPid] {
        int LStatus = 0;
        while (::waitpid(LPid, &LStatus, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
    if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW) || !pExecInfo->lpFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    pExecInfo->hProcess = nullptr;
    const String LVerb = Utf16ZToUtf8(pExecInfo->lpVerb);
    if (!LVerb.empty() && !SameText(LVerb, "open")) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return 0;
    }
    if (pExecInfo->lpParameters && *pExecInfo->lpParameters) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const String LURL = Utf16ZToUtf8(pExecInfo->lpFile);
    if (!HasWebScheme(LURL)) {
        SetLastError(ERROR_NO_ASSOCIATION);
        return 0;
    }
    if (HasControlOrBlank(LURL)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    TShellLauncher LLauncher;
    {
        std::lock_guard<std::mutex> LGuard(GLauncherLock);
        LLauncher = GLauncher;
    }
    const std::vector<String> LArguments = {KShellOpenLauncher, LURL};
    if (!(LLauncher ? LLauncher(LArguments) : SpawnDetached(LArguments))) return 0;
    SetLastError(ERROR_SUCCESS);
    return 1;
}

}  // namespace qzv::win
