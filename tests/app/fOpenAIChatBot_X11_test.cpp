// The windows on a real X desktop (Xvfb, openbox, trayer): the tray icon,
// its menu, the control window's place and window properties, and pictures
// of every page for a reviewer in build/screenshots/.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>

#include "app/Forms.h"
#include "app/fOpenAIChatBot.h"
#include "app/fOpenAIChatBot_Controls.h"
#include "app/support/AppFixtures.h"
#include "app/support/X11Desktop.h"

namespace qzv {
namespace {

// Each test builds its own form. The sandbox is declared first, so it is constructed before the
// form and outlives it, even without the reset in TearDown.
class Desktop : public ::testing::Test {
protected:
    void TearDown() override { FForm.reset(); }

    // Pops the menu up at APlace and clicks the item, as a user would.
    void ChooseFromMenu(QMenu* AMenu, QAction* AItem, QPoint APlace) {
        // popup() returns at once, where exec() would block, so the test itself can wait and
        // click. The click goes to the menu's native window, which must be exposed first. A fatal
        // failure in here leaves only this helper, and the calling test runs on.
        AMenu->popup(APlace);
        ASSERT_TRUE(test::ProcessUntil([&] { return AMenu->isVisible() && AMenu->windowHandle()->isExposed(); }));
        QTest::mouseClick(AMenu->windowHandle(), Qt::LeftButton, {}, AMenu->actionGeometry(AItem).center());
        ASSERT_TRUE(test::ProcessUntil([&] { return !AMenu->isVisible(); }));
    }

    test::TAppSandbox FSandbox;
    TOwned<TFRMOpenAIChatBot> FForm;
};

TEST_F(Desktop, TheTrayIconFollowsListeningAndItsMenuActs) {
    // The tray announces itself some time after the desktop starts. The form is created only then,
    // because without a tray it logs RSNoSystemTray, which is checked for below.
    ASSERT_TRUE(test::ProcessUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    FForm = TFRMOpenAIChatBot::Create();
    FForm->hide();
    QSystemTrayIcon* LTray = FForm->qzvTrayIcon;
    // The icon has no usable geometry until the tray has taken it in. The menu is later placed at
    // its centre, so the size is awaited and not just read.
    ASSERT_TRUE(test::ProcessUntil([&] { return LTray->geometry().isValid() && LTray->geometry().width() > 0; }));
    EXPECT_TRUE(LTray->isVisible());
    // Nothing said about a missing tray.
    EXPECT_EQ(FForm->memoLog->toPlainText().toStdString().find(RSNoSystemTray), std::string::npos);
    // Entry 1 of icons is the idle picture and entry 0 the listening one. QIcon has no equality
    // operator, so the cache keys are compared.
    EXPECT_EQ(LTray->icon().cacheKey(), FForm->icons[1].cacheKey());
    const QPoint LAtTray = LTray->geometry().center();

    ChooseFromMenu(FForm->PopupMenu1, FForm->Start1, LAtTray);
    ASSERT_TRUE(FForm->Listening());
    EXPECT_EQ(LTray->icon().cacheKey(), FForm->icons[0].cacheKey());
    test::ProcessFor(200);
    EXPECT_FALSE(test::SaveScreenScreenshot("desktop-listening").empty());

    // Opened directly and not through ChooseFromMenu, because the picture needs the menu to stay
    // open. It is hidden again so that the next choice starts from a closed menu.
    FForm->PopupMenu1->popup(LAtTray);
    ASSERT_TRUE(test::ProcessUntil([&] { return FForm->PopupMenu1->isVisible(); }));
    test::ProcessFor(200);
    EXPECT_FALSE(test::SaveScreenshot(FForm->PopupMenu1, "tray-menu").empty());
    FForm->PopupMenu1->hide();

    ChooseFromMenu(FForm->PopupMenu1, FForm->Stop1, LAtTray);
    EXPECT_FALSE(FForm->Listening());
    EXPECT_EQ(LTray->icon().cacheKey(), FForm->icons[1].cacheKey());

    // The form has been hidden since the start of the test, so being visible now can only come
    // from this action.
    ChooseFromMenu(FForm->PopupMenu1, FForm->Configuration1, LAtTray);
    EXPECT_TRUE(FForm->isVisible());

    ChooseFromMenu(FForm->PopupMenu1, FForm->Exit1, LAtTray);
    EXPECT_TRUE(Application().Terminated());
}

TEST_F(Desktop, TheControlWindowIsFramelessOnTopHalfTransparentAtTheBottomRight) {
    FForm = TFRMOpenAIChatBot::Create();
    TFRMOpenAIChatBot_Controls* C = FForm->Controls();
    ASSERT_NE(C, nullptr);
    // The X properties belong to the native window, and the window manager handles it only once it
    // is mapped, so exposure is awaited before the window id is used.
    ASSERT_TRUE(test::ProcessUntil([&] { return C->windowHandle() && C->windowHandle()->isExposed(); }));
    const unsigned long LWindow = C->winId();
    // The window manager writes this state in its own time, so it is polled. The streamed text
    // shows the last state if the wait runs out.
    ASSERT_TRUE(test::ProcessUntil([&] { return test::XProperty(LWindow, "_NET_WM_STATE").find("ABOVE") != std::string::npos; }))
        << test::XProperty(LWindow, "_NET_WM_STATE");
    // 150 of 255.
    EXPECT_EQ(test::XProperty(LWindow, "_NET_WM_WINDOW_OPACITY"), "2526451350");
    // Flags, functions, decorations: decorations given, and none.
    const QStringList LHints = QString::fromStdString(test::XProperty(LWindow, "_MOTIF_WM_HINTS")).split(", ");
    ASSERT_GE(LHints.size(), 3) << test::XProperty(LWindow, "_MOTIF_WM_HINTS");
    // Bit 0x2 of the flags says that the decorations field counts. Without it the zero in the
    // third field would mean nothing.
    EXPECT_TRUE(LHints[0].toUInt(nullptr, 16) & 0x2);
    EXPECT_EQ(LHints[2], "0x0");
    EXPECT_NE(test::XProperty(LWindow, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos);
    // Just above the tray's strip: the work area ends there.
    const QRect LArea = C->screen()->availableGeometry();
    // If the tray reserved no strip, the position check below could not tell the work area from
    // the whole screen.
    EXPECT_LT(LArea.bottom(), C->screen()->geometry().bottom());
    ASSERT_TRUE(test::ProcessUntil([&] {
        // right() and bottom() are the last pixels inside the area. In a work area from 0 with a
        // width of 1280, right() is 1279 and the window's left edge is expected at 1224.
        return test::XAbsolutePosition(LWindow) == QPoint(LArea.right() - 55, LArea.bottom() - 55);
    })) << test::XAbsolutePosition(LWindow).x() << "," << test::XAbsolutePosition(LWindow).y();

    EXPECT_FALSE(test::SaveScreenshot(C, "controls-idle").empty());
    QTest::mouseClick(C->btnControlAudio, Qt::LeftButton);
    ASSERT_TRUE(FForm->Listening());
    EXPECT_EQ(C->ImageIndex(), 1);
    EXPECT_FALSE(test::SaveScreenshot(C, "controls-listening").empty());
    QTest::mouseClick(C->btnControlAudio, Qt::LeftButton);
    EXPECT_FALSE(FForm->Listening());
}

TEST_F(Desktop, PicturesOfTheMainWindowsPages) {
    FForm = TFRMOpenAIChatBot::Create();
    ASSERT_TRUE(test::ProcessUntil([&] { return FForm->windowHandle() && FForm->windowHandle()->isExposed(); }));
    FForm->AddLog("#audio start");
    FForm->AddLog("#audio stop");
    FForm->AddLog("[user] hello there");
    FForm->AddLog("[assistant] Hi! How can I help you today?");
    // One picture: the tabs to select from the outermost inwards, and the file's name. A null
    // leaves that inner tab widget as it is.
    struct TPage {
        QWidget* Main;
        QWidget* Configuration;
        QWidget* Speaker;
        const char* Name;
    };
    const TPage KPages[] = {
        {FForm->tabLog, nullptr, nullptr, "main-log"},
        {FForm->tabConfiguration, FForm->tabSpeechToText, nullptr, "main-speechtotext"},
        {FForm->tabConfiguration, FForm->tabTextToSpeech, FForm->tabTextToSpeechSystem, "main-texttospeech-system"},
        {FForm->tabConfiguration, FForm->tabTextToSpeech, FForm->tabTextToSpeechGoogle, "main-texttospeech-google"},
        {FForm->tabConfiguration, FForm->tabTextToSpeech, FForm->tabTextToSpeechAmazon, "main-texttospeech-amazon"},
    };
    for (const TPage& P : KPages) {
        FForm->pageMain->setCurrentWidget(P.Main);
        if (P.Configuration) FForm->pageConfiguration->setCurrentWidget(P.Configuration);
        if (P.Speaker) FForm->pageTextToSpeech->setCurrentWidget(P.Speaker);
        // Lets the newly selected page be laid out and painted before it is captured.
        test::ProcessFor(100);
        EXPECT_FALSE(test::SaveScreenshot(FForm.get(), P.Name).empty()) << P.Name;
    }
    EXPECT_FALSE(test::SaveScreenScreenshot("desktop").empty());
}

}  // namespace
}  // namespace qzv
