// A desktop of the test's own on an X server: Xvfb on a free display,
// openbox as the window manager and trayer as the system tray, each a child
// process stopped by its id; and what xprop and xwininfo tell of a window.
#pragma once

#include <QPoint>
#include <string>

#include "support/ChildProcess.h"

namespace qzv::test {

class TX11Desktop {
public:
    TX11Desktop() = default;
    TX11Desktop(const TX11Desktop&) = delete;
    TX11Desktop& operator=(const TX11Desktop&) = delete;

    // Starts the three and sets DISPLAY; false (with the reason in AError)
    // when one of them is missing or does not come up within a few seconds.
    bool Start(std::string& AError);
    void Stop();
    const std::string& Display() const { return FDisplay; }

private:
    TChildProcess FServer;
    TChildProcess FWindowManager;
    TChildProcess FTray;
    std::string FDisplay;
};

// The value part of "xprop -id AWindow AProperty" ("" when it has none).
std::string XProperty(unsigned long AWindow, const std::string& AProperty);
// The window's upper-left corner on the screen, as xwininfo reports it.
QPoint XAbsolutePosition(unsigned long AWindow);

}  // namespace qzv::test
