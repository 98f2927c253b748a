/*
 * Turns clicks and menu picks into four outgoing events and shows the listening state that comes
 * back. The button and the menu items meet in the same DoControl methods, which call the event
 * handlers. A click changes no state here: FListening moves only in SetListening, so whoever
 * handles the events must call it for the icon and the next click to follow.
 */
#include "app/fOpenAIChatBot_Controls.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QScreen>

#include "app/Forms.h"
#include "app/OpenAIChatBot_Icons.h"

namespace qzv {

namespace {

// The menu owns the new action, so the returned pointer is valid only as long as the menu lives.
QAction* MenuItem(QMenu* AMenu, const char* AName, const char* ACaption) {
    QAction* LItem = AMenu->addAction(ACaption);
    LItem->setObjectName(AName);
    return LItem;
}

}  // namespace

QMenu* MakeControlMenu(QWidget* AParent, QAction*& AStart, QAction*& AStop, QAction*& AConfiguration,
                       QAction*& AExit) {
    auto* LMenu = new QMenu(AParent);
    LMenu->setObjectName("PopupMenu1");
    AStart = MenuItem(LMenu, "Start1", "Start");
    AStop = MenuItem(LMenu, "Stop1", "Stop");
    LMenu->addSeparator();
    AConfiguration = MenuItem(LMenu, "Configuration1", "Configuration");
    LMenu->addSeparator();
    AExit = MenuItem(LMenu, "Exit1", "Exit");
    return LMenu;
}

TFRMOpenAIChatBot_Controls::TFRMOpenAIChatBot_Controls(QWidget* AParent)
    : QWidget(AParent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool) {
    setObjectName("FRMOpenAIChatBot_Controls");
    setWindowTitle("ChatBot - Controls");
    setFixedSize(56, 56);
    setWindowOpacity(150 / 255.0);

    ImageList1 = {ControlIcon(false), ControlIcon(true)};

    // Must come before the connections below, as it fills the four action pointers they use.
    PopupMenu1 = MakeControlMenu(this, Start1, Stop1, Configuration1, Exit1);
    QObject::connect(Start1, &QAction::triggered, this, GuardedSlot([this] { DoControlStart(); }));
    QObject::connect(Stop1, &QAction::triggered, this, GuardedSlot([this] { DoControlStop(); }));
    QObject::connect(Configuration1, &QAction::triggered, this, GuardedSlot([this] { DoControlConfiguration(); }));
    QObject::connect(Exit1, &QAction::triggered, this, GuardedSlot([this] { DoControlExit(); }));

    btnControlAudio = new QPushButton(this);
    btnControlAudio->setObjectName("btnControlAudio");
    // Covers x 1 to 55 and y 0 to 54 of the 56 by 56 window.
    btnControlAudio->setGeometry(1, 0, 55, 55);
    btnControlAudio->setIconSize(QSize(48, 48));
    btnControlAudio->setIcon(ImageList1[0]);
    // Without this policy Qt does not emit customContextMenuRequested, and the popup below would
    // not open.
    btnControlAudio->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(btnControlAudio, &QPushButton::clicked, this, GuardedSlot([this] { btnControlAudioClick(); }));
    QObject::connect(btnControlAudio, &QWidget::customContextMenuRequested, this, [this](QPoint APos) {
        Application().Guarded([&] { PopupMenu1->popup(btnControlAudio->mapToGlobal(APos)); });
    });
}

void TFRMOpenAIChatBot_Controls::SetListening(bool AValue) {
    FListening = AValue;
    FImageIndex = AValue ? 1 : 0;
    btnControlAudio->setIcon(ImageList1[static_cast<size_t>(FImageIndex)]);
    // Drawn now; processing pending input here would run clicks and timer
    // ticks inside the chat bot's start and stop.
    btnControlAudio->repaint();
}

// Chooses by the last state given to SetListening, so a second click before that call repeats the
// same request.
void TFRMOpenAIChatBot_Controls::btnControlAudioClick() {
    if (FListening)
        DoControlStop();
    else
        DoControlStart();
}

void TFRMOpenAIChatBot_Controls::DoControlStart() {
    // With no handler set, the request is dropped.
    if (TNotifyEvent LEvent = OnControlStart) LEvent(this);
}

void TFRMOpenAIChatBot_Controls::DoControlStop() {
    if (TNotifyEvent LEvent = OnControlStop) LEvent(this);
}

void TFRMOpenAIChatBot_Controls::DoControlConfiguration() {
    if (TNotifyEvent LEvent = OnControlConfiguration) LEvent(this);
}

void TFRMOpenAIChatBot_Controls::DoControlExit() {
    if (TNotifyEvent LEvent = OnControlExit) LEvent(this);
}

// Runs at each show, so a window moved meanwhile returns to the corner.
void TFRMOpenAIChatBot_Controls::showEvent(QShowEvent* AEvent) {
    QWidget::showEvent(AEvent);
    if (QScreen* LScreen = screen()) {
        // QRect::right() is left + width - 1, hence the + 1 below: with a right() of 1919 and a
        // width of 56, x is 1864 and the last column 1919.
        const QRect LArea = LScreen->availableGeometry();
        // The frame is the window itself: it has no border.
        move(LArea.right() - width() + 1, LArea.bottom() - height() + 1);
    }
}

}  // namespace qzv
