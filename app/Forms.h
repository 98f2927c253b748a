// The program's application object over Qt Widgets: its message loop and
// Terminate, the default display of an exception, the one wrapper every
// slot, handler and queued call runs in (no exception crosses Qt's event
// loop), and the link that lets the run-time layer's main-thread queue run
// from Qt's loop, in order, on the GUI thread.
#pragma once

#include <exception>
#include <functional>

#include "platform/rtl/System.h"

namespace qzv {

inline constexpr const char* RSUnknownException = "An unknown exception occurred";

class TApplication {
public:
    // Sets up the running QApplication as the program wants it: the default
    // font at 9 points, no quit when the last window closes, and the
    // run-time layer's queued calls run from Qt's loop.
    void Initialize();
    // Undoes the link to the run-time layer; call before the QApplication
    // goes, once the threads that queue calls have ended.
    void Finalize();

    // Ends the message loop after the event being handled; when the loop is
    // not running yet, Run returns at once.
    void Terminate();
    bool Terminated() const { return FTerminated; }
    // Runs the message loop until Terminate; its exit code.
    int Run();

    // The default display of an exception: a message box with the error
    // icon, an OK button and the message (a final period added, as the
    // platform's display does), or OnException when set.
    void ShowException(const String& AMessage);
    // Runs AProc; what it raises goes to ShowException.
    void Guarded(const std::function<void()>& AProc);

    // Replaces the message box of ShowException (tests).
    std::function<void(const String& AMessage)> OnException;

private:
    bool FTerminated = false;
    bool FRunning = false;
};

// The program's one application object.
TApplication& Application();

// A slot for Qt's connect that takes none of the signal's arguments:
// AHandler inside Application().Guarded.
template <class F>
auto GuardedSlot(F AHandler) {
    return [AHandler] { Application().Guarded(AHandler); };
}

}  // namespace qzv
