#include "app/support/X11Desktop.h"

#include <cstdlib>
#include <sstream>

#include "support/Waiting.h"

namespace qzv::test {

namespace {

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

// The tray's selection has an owner once trayer is up.
bool TrayRuns() {
    const TSubprocessResult R = RunSubprocess({"xwininfo", "-root", "-tree"}, "", 5000);
    return R.ExitCode == 0 && R.Output.find("\"trayer\"") != std::string::npos;
}

}  // namespace

bool TX11Desktop::Start(std::string& AError) {
    for (const char* P : {"Xvfb", "openbox", "trayer", "xprop", "xwininfo"}) {
        if (!ProgramExists(P)) {
            AError = std::string(P) + " is not installed";
            return false;
        }
    }
    // Xvfb picks a free display and names it on its standard output.
    if (!FServer.Start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"})) {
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
    if (!FWindowManager.Start({"openbox", "--sm-disable"}, "/dev/null") ||
        !WaitUntil(WindowManagerRuns, 15000)) {
        AError = "openbox did not come up";
        return false;
    }
    if (!FTray.Start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24",
                      "--SetDockType", "true", "--SetPartialStrut", "true", "--expand", "true"},
                     "/dev/null") ||
        !WaitUntil(TrayRuns, 15000)) {
        AError = "trayer did not come up";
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

std::string XChildren(unsigned long AWindow) {
    return RunSubprocess({"xwininfo", "-children", "-id", Hex(AWindow)}, "", 5000).Output;
}

}  // namespace qzv::test
