#include "app/support/X11Desktop.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/Waiting.h"

namespace qzv::test {

namespace {

constexpr int KScreenHeight = 800;

std::string Hex(unsigned long AWindow) {
    std::ostringstream S;
    S << "0x" << std::hex << AWindow;
    return S.str();
}

// A window manager announces itself on the root window.
bool WindowManagerRuns() {
    const TSubprocessResult R = RunSubprocess({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, "", 5000);
    return R.ExitCode == 0 && R.Output.find("window id") != std::string::npos;
}

// Trayer's window is up, and the window manager has taken its strip off
// the work area (windows placed before that would sit over the tray).
bool TrayRuns() {
    const TSubprocessResult R = RunSubprocess({"xwininfo", "-root", "-tree"}, "", 5000);
    if (R.ExitCode != 0 || R.Output.find("\"trayer\"") == std::string::npos) return false;
    const TSubprocessResult W = RunSubprocess({"xprop", "-root", "_NET_WORKAREA"}, "", 5000);
    int X = 0, Y = 0, LWidth = 0, LHeight = 0;
    const size_t P = W.Output.find(" = ");
    return P != std::string::npos &&
           std::sscanf(W.Output.c_str() + P + 3, "%d, %d, %d, %d", &X, &Y, &LWidth, &LHeight) == 4 &&
           LHeight > 0 && LHeight < KScreenHeight;
}

}  // namespace

bool TX11Desktop::Start(std::string& AError) {
    for (const char* P : {"Xvfb", "openbox", "trayer", "xprop", "xwininfo"}) {
        if (!ProgramExists(P)) {
            AError = std::string(P) + " is not installed";
            return false;
        }
    }
    // Xvfb picks a free display and names it on its standard output. It
    // never resets: by default an X server starts over whenever its last
    // client leaves (here the probes below, before openbox connects), which
    // drops a client connecting meanwhile and compiles the keymap again,
    // and the server ends when that fails on a busy machine.
    if (!FServer.Start({"Xvfb", "-displayfd", "1", "-noreset", "-screen", "0",
                        "1280x" + std::to_string(KScreenHeight) + "x24", "-nolisten", "tcp"})) {
        AError = "Xvfb did not start";
        return false;
    }
    const std::string LNumber = FServer.ReadLine(15000);
    if (LNumber.empty()) {
        AError = "Xvfb named no display";
        return false;
    }
    FDisplay = ":" + LNumber;
    ::setenv("DISPLAY", FDisplay.c_str(), 1);
    // Generous: under the sanitizers on a busy machine it takes its time.
    // Now and then it ends at once when many desktops come up together; it
    // is started again then.
    bool LManaged = false;
    for (int LAttempt = 0; LAttempt < 3 && !LManaged; ++LAttempt) {
        FWindowManager.Stop();
        LManaged = FWindowManager.Start({"openbox", "--sm-disable"}, "/dev/null") &&
                   WaitUntil([this] { return WindowManagerRuns() || !FWindowManager.Running(); }, 60000) &&
                   WindowManagerRuns();
    }
    if (!LManaged) {
        AError = std::string("openbox did not come up") + (FWindowManager.Running() ? " (running)" : " (ended)");
        return false;
    }
    // Now and then trayer keeps its panel unplaced when it came up at the
    // same time as the window manager; it is started again then.
    bool LUp = false;
    for (int LAttempt = 0; LAttempt < 3 && !LUp; ++LAttempt) {
        FTray.Stop();
        LUp = FTray.Start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "120",
                           "--height", "24", "--SetDockType", "true", "--SetPartialStrut", "true"},
                          "/dev/null") &&
              WaitUntil(TrayRuns, 10000);
    }
    if (!LUp) {
        AError = std::string("trayer did not come up") + (FTray.Running() ? " (running)" : " (ended)") + ": " +
                 RunSubprocess({"xprop", "-root", "_NET_WORKAREA"}).Output;
        return false;
    }
    return true;
}

void TX11Desktop::Stop() {
    FTray.Stop();
    FWindowManager.Stop();
    FServer.Stop();
}

std::string XProperty(unsigned long AWindow, const std::string& AProperty) {
    const TSubprocessResult R = RunSubprocess({"xprop", "-id", Hex(AWindow), AProperty}, "", 5000);
    const size_t P = R.Output.find(" = ");
    if (R.ExitCode != 0 || P == std::string::npos) return std::string();
    std::string LValue = R.Output.substr(P + 3);
    while (!LValue.empty() && (LValue.back() == '\n' || LValue.back() == ' ')) LValue.pop_back();
    return LValue;
}

QPoint XAbsolutePosition(unsigned long AWindow) {
    const TSubprocessResult R = RunSubprocess({"xwininfo", "-id", Hex(AWindow)}, "", 5000);
    auto Field = [&](const std::string& AName) {
        const size_t P = R.Output.find(AName);
        return P == std::string::npos ? -1 : std::atoi(R.Output.c_str() + P + AName.size());
    };
    return QPoint(Field("Absolute upper-left X:"), Field("Absolute upper-left Y:"));
}

}  // namespace qzv::test
