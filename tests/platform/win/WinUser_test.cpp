/*
 * Checks a window-message layer in which a handle is tied to a callback: a posted message waits in
 * a queue until the main thread pumps, while a sent message hands the callback's result straight
 * back to the sender. Each test allocates a handle, posts or sends to it, pumps where delivery is
 * queued, and then looks at what the callback left in local variables. The callbacks capture those
 * locals by reference, so a window has to be released before they go out of scope.
 */
#include "platform/win/WinUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/rtl/Threads.h"
#include "support/AudioFixtures.h"

namespace qzv::win {
namespace {

struct TSeen {
    UINT Msg;
    WPARAM WParam;
    LPARAM LParam;
    bool OnMainThread;
};

TEST(HiddenWindow, PostedMessagesArriveLaterOnTheMainThread) {
    std::vector<TSeen> LSeen;
    HWND LWnd = AllocateHWnd([&](TMessage& M) { LSeen.push_back({M.Msg, M.WParam, M.LParam, IsMainThread()}); });
    ASSERT_TRUE(IsWindow(LWnd));
    EXPECT_TRUE(PostMessage(LWnd, 1000, 1, 2));
    EXPECT_TRUE(LSeen.empty());  // not while posting, also on the main thread
    // Joining before the pump fixes the order: 1001 is queued after 1000, so the indices below are
    // certain. The negative LPARAM checks that the sign survives.
    std::thread([&] { EXPECT_TRUE(PostMessage(LWnd, 1001, 3, -4)); }).join();
    ASSERT_TRUE(test::PumpUntil([&] { return LSeen.size() == 2; }));
    EXPECT_EQ(LSeen[0].Msg, 1000u);
    EXPECT_EQ(LSeen[0].WParam, 1u);
    EXPECT_EQ(LSeen[0].LParam, 2);
    EXPECT_EQ(LSeen[1].Msg, 1001u);
    EXPECT_EQ(LSeen[1].LParam, -4);
    EXPECT_TRUE(LSeen[0].OnMainThread && LSeen[1].OnMainThread);
    DeallocateHWnd(LWnd);
}

TEST(HiddenWindow, AReleasedWindowGetsNothing) {
    int LCount = 0;
    HWND LWnd = AllocateHWnd([&](TMessage&) { ++LCount; });
    // This message is still queued when the window goes, so the release has to discard it.
    EXPECT_TRUE(PostMessage(LWnd, 1000, 0, 0));
    DeallocateHWnd(LWnd);
    test::PumpFor(50);
    EXPECT_EQ(LCount, 0);
    EXPECT_FALSE(IsWindow(LWnd));
    // Cleared so that the code checked below must come from the failed post.
    SetLastError(0);
    EXPECT_FALSE(PostMessage(LWnd, 1000, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessage(LWnd, 1000, 0, 0), 0);
    // A new window never takes an old handle.
    HWND LNext = AllocateHWnd(nullptr);
    EXPECT_NE(LNext, LWnd);
    DeallocateHWnd(LNext);
    DeallocateHWnd(LNext);  // twice is harmless
    DeallocateHWnd(nullptr);
}

TEST(HiddenWindow, SendMessageRunsTheMethodOnTheMainThread) {
    HWND LWnd = AllocateHWnd([&](TMessage& M) {
        M.Result = IsMainThread() ? static_cast<LRESULT>(M.WParam) * 2 : -1;
    });
    EXPECT_EQ(SendMessage(LWnd, 1, 21, 0), 42);
    std::atomic<LRESULT> LFromThread{0};
    // The callback runs on the main thread, so this thread waits until the main thread pumps.
    // Joining before the pump would block both. The pump ends on a nonzero result, here 5 * 2 =
    // 10.
    std::thread LThread([&] { LFromThread = SendMessage(LWnd, 1, 5, 0); });
    ASSERT_TRUE(test::PumpUntil([&] { return LFromThread.load() != 0; }));
    LThread.join();
    EXPECT_EQ(LFromThread.load(), 10);
    DeallocateHWnd(LWnd);
    EXPECT_EQ(DefWindowProc(LWnd, 1, 2, 3), 0);
}

TEST(HiddenWindow, AMethodMayReleaseItsOwnWindow) {
    // Declared before the allocation so that the callback can read the handle when it runs.
    HWND LWnd = nullptr;
    int LAfter = 0;
    LWnd = AllocateHWnd([&](TMessage&) {
        DeallocateHWnd(LWnd);
        ++LAfter;  // the method itself lives on to its end
    });
    EXPECT_TRUE(PostMessage(LWnd, 7, 0, 0));
    // Queued behind the message that releases the window, so it is dropped and LAfter stays at 1.
    EXPECT_TRUE(PostMessage(LWnd, 7, 0, 0));
    test::PumpFor(50);
    EXPECT_EQ(LAfter, 1);
}

}  // namespace
}  // namespace qzv::win
