// The control window: a small borderless, half-transparent window on top of
// the others at the bottom-right corner of the screen's work area. Its one
// button starts and stops listening and shows whether the chat bot listens;
// its popup menu repeats the tray menu. It knows nothing of the chat bot: it
// reports the user's requests through four events, and is told the
// listening state.
#pragma once

#include <QIcon>
#include <QWidget>
#include <array>

#include "platform/rtl/Classes.h"

class QAction;
class QMenu;
class QPushButton;

namespace qzv {

// The menu of the tray icon and of the control window: Start, Stop, a
// separator, Configuration, a separator, Exit; its items come back in the
// four references.
QMenu* MakeControlMenu(QWidget* AParent, QAction*& AStart, QAction*& AStop, QAction*& AConfiguration,
                       QAction*& AExit);

class TFRMOpenAIChatBot_Controls : public QWidget, public TObject {
public:
    explicit TFRMOpenAIChatBot_Controls(QWidget* AParent = nullptr);

    // Shows the new state on the button at once (image 1 while listening,
    // 0 otherwise). Only the button is repainted: no input and no queued
    // call runs inside.
    void SetListening(bool AValue);

    // The image the button shows.
    int32_t ImageIndex() const { return FImageIndex; }

    QPushButton* btnControlAudio;
    // Index 0: not listening (start); 1: listening (stop).
    std::array<QIcon, 2> ImageList1;
    QMenu* PopupMenu1;
    QAction* Start1;
    QAction* Stop1;
    QAction* Configuration1;
    QAction* Exit1;

    TNotifyEvent OnControlStart;
    TNotifyEvent OnControlStop;
    TNotifyEvent OnControlConfiguration;
    TNotifyEvent OnControlExit;

    void btnControlAudioClick();
    // Published although no control uses them.
    void btnConfigurationClick() { DoControlConfiguration(); }
    void btnStopClick() { DoControlStop(); }

protected:
    virtual void DoControlStart();
    virtual void DoControlStop();
    virtual void DoControlConfiguration();
    virtual void DoControlExit();

    // Places the window at the bottom-right corner of the work area.
    void showEvent(QShowEvent* AEvent) override;

private:
    bool FListening = false;
    int32_t FImageIndex = 0;
};

}  // namespace qzv
