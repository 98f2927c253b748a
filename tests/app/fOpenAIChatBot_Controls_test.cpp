/*
 * Drives the small floating control window with real clicks and triggered menu items and records
 * which of its four events fire. The window decides nothing itself: a click raises start or stop
 * according to the last SetListening, and whoever handles the event is expected to call
 * SetListening in turn. The tests play that part, and also check the window's look, its place on
 * the screen and what happens when a handler is absent or throws.
 */
#include "app/fOpenAIChatBot_Controls.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "app/Forms.h"
#include "app/support/AppFixtures.h"
#include "platform/rtl/Threads.h"

namespace qzv {
namespace {

class ControlWindow : public ::testing::Test {
protected:
    void SetUp() override {
        FControls.OnControlStart = [this](TObject* S) { Fired("start", S); };
        FControls.OnControlStop = [this](TObject* S) { Fired("stop", S); };
        FControls.OnControlConfiguration = [this](TObject* S) { Fired("configuration", S); };
        FControls.OnControlExit = [this](TObject* S) { Fired("exit", S); };
    }
    void Fired(const char* AName, TObject* ASender) {
        FEvents.push_back(AName);
        // Handlers receive the window itself, not the button or menu item that was used.
        EXPECT_EQ(ASender, &FControls);
    }
    void Click() { QTest::mouseClick(FControls.btnControlAudio, Qt::LeftButton); }

    test::TAppSandbox FSandbox;
    TFRMOpenAIChatBot_Controls FControls;
    std::vector<std::string> FEvents;
};

TEST_F(ControlWindow, Settings) {
    EXPECT_EQ(FControls.windowTitle(), "ChatBot - Controls");
    EXPECT_EQ(FControls.size(), QSize(56, 56));
    const Qt::WindowFlags F = FControls.windowFlags();
    EXPECT_TRUE(F.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(F.testFlag(Qt::WindowStaysOnTopHint));
    // The window type is a value of several bits that shares some with other types, so it is
    // masked out and compared as a whole.
    EXPECT_EQ(F & Qt::WindowType_Mask, Qt::Tool);
    // Opacity is kept as a fraction, so 150 of 255 is about 0.59.
    EXPECT_DOUBLE_EQ(FControls.windowOpacity(), 150 / 255.0);
    EXPECT_EQ(FControls.btnControlAudio->geometry(), QRect(1, 0, 55, 55));
    EXPECT_EQ(FControls.btnControlAudio->iconSize(), QSize(48, 48));
    // An icon reports a smaller size when it has no picture that large, so this shows that the 48
    // pixel one is present.
    EXPECT_EQ(FControls.ImageList1[0].actualSize(QSize(48, 48)), QSize(48, 48));
    std::vector<QString> LItems;
    for (QAction* A : FControls.PopupMenu1->actions()) LItems.push_back(A->isSeparator() ? "-" : A->text());
    EXPECT_EQ(LItems, (std::vector<QString>{"Start", "Stop", "-", "Configuration", "-", "Exit"}));
}

TEST_F(ControlWindow, TheButtonStartsUntilListeningThenStops) {
    EXPECT_EQ(FControls.ImageIndex(), 0);
    FControls.show();
    Click();
    // The click has only raised an event, and the fixture's handler does not switch anything.
    // Without this call a second click would raise start again.
    FControls.SetListening(true);
    EXPECT_EQ(FControls.ImageIndex(), 1);
    // Copies of an icon share its cache key, so equal keys mean the button shows this very list
    // entry and not a similar picture.
    EXPECT_EQ(FControls.btnControlAudio->icon().cacheKey(), FControls.ImageList1[1].cacheKey());
    Click();
    FControls.SetListening(false);
    EXPECT_EQ(FControls.ImageIndex(), 0);
    EXPECT_EQ(FControls.btnControlAudio->icon().cacheKey(), FControls.ImageList1[0].cacheKey());
    Click();
    EXPECT_EQ(FEvents, (std::vector<std::string>{"start", "stop", "start"}));
}

TEST_F(ControlWindow, MenuItems) {
    FControls.Start1->trigger();
    FControls.Stop1->trigger();
    FControls.Configuration1->trigger();
    FControls.Exit1->trigger();
    // The two handlers are also called directly, giving the same events as their menu items.
    FControls.btnConfigurationClick();
    FControls.btnStopClick();
    EXPECT_EQ(FEvents, (std::vector<std::string>{"start", "stop", "configuration", "exit", "configuration", "stop"}));
}

TEST_F(ControlWindow, WithoutHandlersNothingHappens) {
    TFRMOpenAIChatBot_Controls LBare;
    LBare.show();
    QTest::mouseClick(LBare.btnControlAudio, Qt::LeftButton);
    for (QAction* A : LBare.PopupMenu1->actions()) A->trigger();
    LBare.SetListening(true);
    QTest::mouseClick(LBare.btnControlAudio, Qt::LeftButton);
    EXPECT_TRUE(FEvents.empty());
}

// The listening write only draws: a call queued for the main thread, a
// posted click, run after it, from the loop.
TEST_F(ControlWindow, AListeningWriteRunsNothingQueued) {
    FControls.show();
    bool LRan = false;
    // ForceQueue defers the call even on the main thread. If SetListening processed events to
    // repaint the button, this call or the posted one would run inside it, and a handler could be
    // entered halfway through a change.
    TThread::ForceQueue(nullptr, [&] { LRan = true; });
    QMetaObject::invokeMethod(
        qApp, [&] { FEvents.push_back("posted"); }, Qt::QueuedConnection);
    FControls.SetListening(true);
    EXPECT_FALSE(LRan);
    EXPECT_TRUE(FEvents.empty());
    // Waits for both, so the test cannot end with a queued call still holding references to its
    // local variables.
    ASSERT_TRUE(test::ProcessUntil([&] { return LRan && !FEvents.empty(); }));
    EXPECT_EQ(FEvents, (std::vector<std::string>{"posted"}));
}

TEST_F(ControlWindow, ShownAtTheBottomRightOfTheWorkArea) {
    FControls.show();
    const QRect LArea = FControls.screen()->availableGeometry();
    EXPECT_EQ(FControls.geometry().bottomRight(), LArea.bottomRight());
    FControls.hide();
    // Moved away while hidden: the second show has to place the window again, so the position is
    // worked out at each showing and not once at creation.
    FControls.move(0, 0);
    FControls.show();
    EXPECT_EQ(FControls.geometry().bottomRight(), LArea.bottomRight());
}

// What a handler raises is shown, and stays out of Qt's loop.
TEST_F(ControlWindow, AFailingHandlerIsShown) {
    std::vector<String> LShown;
    Application().OnException = [&](const String& AMessage) { LShown.push_back(AMessage); };
    FControls.OnControlStart = [](TObject*) { throw Exception("No microphone"); };
    // A thrown value that is no exception object has no message, so a general text is shown for
    // it. The other message, "No microphone", gains a full stop when displayed.
    FControls.OnControlExit = [](TObject*) { throw 42; };
    Click();
    FControls.Exit1->trigger();
    EXPECT_EQ(LShown, (std::vector<String>{"No microphone.", "An unknown exception occurred."}));
}

}  // namespace
}  // namespace qzv
