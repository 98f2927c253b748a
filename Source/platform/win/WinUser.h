// Windows and messages over the run-time layer: hidden windows whose
// procedures get their messages on the main thread, through the layer's
// main-thread queue, and the default window procedure.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/win/Windows.h"

namespace qzv::win {

struct HWND__;
using HWND = HWND__*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// A message as a window method receives it; the method sets Result.
struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

using TWndMethod = std::function<void(TMessage& AMessage)>;

// A hidden window whose messages reach AMethod, on the main thread. Handles
// are never reused, so a message for a released window finds none.
HWND AllocateHWnd(TWndMethod AMethod);
// Releases the window; messages still on their way to it are dropped.
// Nothing for a null or unknown handle.
void DeallocateHWnd(HWND AWnd);
BOOL IsWindow(HWND AWnd);

// The system's default answer to a message: 0 for every message.
LRESULT DefWindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);

// Queues the message for the window's method, which runs later on the main
// thread (also when posted from the main thread). FALSE with
// ERROR_INVALID_WINDOW_HANDLE when the window does not exist.
BOOL PostMessage(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
// Runs the window's method with the message and gives its result: at once
// on the main thread, from another thread through the main thread (waiting
// for it). 0 with ERROR_INVALID_WINDOW_HANDLE when the window does not
// exist.
LRESULT SendMessage(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);

}  // namespace qzv::win
