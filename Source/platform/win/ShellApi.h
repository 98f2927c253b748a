// The shell's "open" verb for web addresses, over xdg-open: ShellExecuteExW
// shows an http: or https: URL in the user's browser. Nothing else is
// opened, since "open" of any other target runs programs: the URL must have
// one of those schemes (in any case) and no control character or blank, and
// it reaches the launcher as one argument of an argument vector, never
// through a shell.
//
// Success means the launcher started. The call never waits for it to end
// (without a desktop xdg-open runs the browser in the foreground until the
// browser ends); the launcher is reaped in the background.
#pragma once

#include <functional>
#include <vector>

#include "platform/win/WinUser.h"
#include "platform/win/Windows.h"

namespace qzv::win {

inline constexpr ULONG SEE_MASK_NOASYNC = 0x00000100;
inline constexpr ULONG SEE_MASK_FLAG_NO_UI = 0x00000400;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

// The program that shows a URL in the user's browser.
inline constexpr const char* KShellOpenLauncher = "xdg-open";

// What to open and how. Only the members below exist; hwnd and nShow are
// taken and have no effect here, and no process handle is handed back.
struct SHELLEXECUTEINFOW {
    DWORD cbSize = 0;
    ULONG fMask = 0;
    HWND hwnd = nullptr;
    LPCWSTR lpVerb = nullptr;  // "open" (any case) or null
    LPCWSTR lpFile = nullptr;  // the URL
    LPCWSTR lpParameters = nullptr;
    LPCWSTR lpDirectory = nullptr;
    int nShow = 0;
    HANDLE hProcess = nullptr;  // always null afterwards
};

// Starts the launcher on lpFile and returns once it runs. FALSE with the
// last error:
//   ERROR_INVALID_PARAMETER  no record, a wrong cbSize, no file, parameters
//                            given, or a URL with a control character or a
//                            blank;
//   ERROR_NO_ASSOCIATION     a verb other than "open", or a target that is
//                            not an http: or https: URL;
//   the launcher's error     it could not be started (ERROR_FILE_NOT_FOUND
//                            when xdg-open is not installed).
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);

// Whether ShellExecuteExW takes AURL (a UTF-8 text) for "open".
bool IsShellOpenableURL(const String& AURL);

// Starts the launcher with the argument vector (the launcher's name, then
// the URL) without waiting for it to end: true when it started; false with
// the last error set when it did not.
using TShellLauncher = std::function<bool(const std::vector<String>& AArguments)>;

// Replaces how "open" starts its launcher; null puts back SpawnDetached.
// Set from code only: nothing in the settings or the environment reaches
// it.
void SetShellLauncher(TShellLauncher ALauncher);

// The default launcher: runs AArguments[0] (looked up on PATH unless it
// holds a "/") with the rest as its arguments, in a process group of its
// own, with the signals at their defaults and none of this process's files
// but the standard ones. Returns once the program runs or could not be run
// (an exec failure included, with its errno as the last error); the child
// is reaped by a thread of its own when it ends.
bool SpawnDetached(const std::vector<String>& AArguments);

}  // namespace qzv::win
