#include "app/Forms.h"

#include <QApplication>
#include <QFont>
#include <QMessageBox>
#include <QMetaObject>

#include "platform/rtl/Threads.h"

namespace qzv {

namespace {

// Runs the calls queued for the main thread, from Qt's loop.
void PostCheckSynchronize() {
    QMetaObject::invokeMethod(
        qApp, [] { Application().Guarded([] { CheckSynchronize(0); }); }, Qt::QueuedConnection);
}

}  // namespace

void TApplication::Initialize() {
    QFont LFont = QApplication::font();
    LFont.setPointSize(9);
    QApplication::setFont(LFont);
    QApplication::setQuitOnLastWindowClosed(false);
    FTerminated = false;
    // Called on the queuing thread; Qt's queued call is safe from any.
    SetWakeMainThread(PostCheckSynchronize);
    // Calls queued before the link was made.
    PostCheckSynchronize();
}

// Once replaced, no call of the hook is running any more.
void TApplication::Finalize() { SetWakeMainThread(nullptr); }

void TApplication::Terminate() {
    FTerminated = true;
    // The loop ends after the event being handled. Qt's exit outside a
    // running loop would end the next modal loop at once instead, so a loop
    // that has not started yet sees Terminated when it does.
    QMetaObject::invokeMethod(
        qApp,
        [] {
            if (Application().FRunning) QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
}

int TApplication::Run() {
    if (FTerminated) return 0;
    FRunning = true;
    const int LResult = QApplication::exec();
    FRunning = false;
    return LResult;
}

void TApplication::ShowException(const String& AMessage) {
    String LText = AMessage;
    if (!LText.empty() && static_cast<unsigned char>(LText.back()) > '.') LText += '.';
    if (std::function<void(const String&)> LHandler = OnException) {
        LHandler(LText);
        return;
    }
    QMessageBox::critical(nullptr, QCoreApplication::applicationName(), QString::fromStdString(LText),
                          QMessageBox::Ok);
}

void TApplication::Guarded(const std::function<void()>& AProc) {
    // What the display itself raises must stay here too.
    auto Show = [this](const String& AMessage) {
        try {
            ShowException(AMessage);
        } catch (...) {
        }
    };
    try {
        AProc();
    } catch (const std::exception& E) {
        Show(E.what());
    } catch (...) {
        Show(RSUnknownException);
    }
}

TApplication& Application() {
    static TApplication LApplication;
    return LApplication;
}

}  // namespace qzv
