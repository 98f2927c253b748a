/*
 * Keeps hidden windows as entries in one locked table from handle to method, and carries messages
 * to them. Posting and sending both check the window first; the method then runs from the main
 * thread's queue, or directly when a send is already on that thread. Delivery looks the handle up
 * again, so a window released in between yields 0. The lock covers table access alone, so a window
 * method may itself allocate, release or send.
 */
#include "platform/win/WinUser.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/rtl/Threads.h"

namespace qzv::win {

namespace {

struct TWindowTable {
    std::mutex Lock;
    uintptr_t LastHandle = 0;
    // Shared, so a method that releases its own window keeps running.
    std::map<uintptr_t, std::shared_ptr<TWndMethod>> Windows;
};

TWindowTable& Windows() {
    static TWindowTable LTable;
    return LTable;
}

uintptr_t KeyOf(HWND AWnd) { return reinterpret_cast<uintptr_t>(AWnd); }

std::shared_ptr<TWndMethod> MethodOf(HWND AWnd) {
    TWindowTable& T = Windows();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    auto It = T.Windows.find(KeyOf(AWnd));
    return It == T.Windows.end() ? nullptr : It->second;
}

LRESULT Deliver(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
    std::shared_ptr<TWndMethod> LMethod = MethodOf(AWnd);
    // The window may have been released after PostMessage or SendMessage checked it and before the
    // queued call ran.
    if (!LMethod) return 0;
    TMessage LMessage{AMsg, AWParam, ALParam, 0};
    if (*LMethod) (*LMethod)(LMessage);
    return LMessage.Result;
}

}  // namespace

HWND AllocateHWnd(TWndMethod AMethod) {
    TWindowTable& T = Windows();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    // Counting up before use makes the first handle 1, so null does not name a window.
    const uintptr_t LKey = ++T.LastHandle;
    T.Windows[LKey] = std::make_shared<TWndMethod>(std::move(AMethod));
    return reinterpret_cast<HWND>(LKey);
}

void DeallocateHWnd(HWND AWnd) {
    // Declared before the guard and so destroyed after it: what the method captured may use this
    // table as it goes.
    std::shared_ptr<TWndMethod> LMethod;  // freed outside the lock
    TWindowTable& T = Windows();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    auto It = T.Windows.find(KeyOf(AWnd));
    if (It == T.Windows.end()) return;
    LMethod = std::move(It->second);
    T.Windows.erase(It);
}

BOOL IsWindow(HWND AWnd) { return MethodOf(AWnd) ? 1 : 0; }

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

BOOL PostMessage(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
    if (!IsWindow(AWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    TThread::ForceQueue(nullptr, [AWnd, AMsg, AWParam, ALParam] { Deliver(AWnd, AMsg, AWParam, ALParam); });
    return 1;
}

LRESULT SendMessage(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
    if (!IsWindow(AWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (IsMainThread()) return Deliver(AWnd, AMsg, AWParam, ALParam);
    LRESULT LResult = 0;
    // Capturing by reference works because the call waits until the main thread has filled
    // LResult.
    TThread::Synchronize(nullptr, [&] { LResult = Deliver(AWnd, AMsg, AWParam, ALParam); });
    return LResult;
}

}  // namespace qzv::win
