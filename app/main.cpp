// The chat-bot program: the application, its hidden main window (whose
// start-up shows the tray icon, reads the settings, starts listening or
// shows the configuration, and shows the control window), and the message
// loop until the program is ended.
#include <QApplication>

#include "app/Forms.h"
#include "app/fOpenAIChatBot.h"

int main(int argc, char** argv) {
    QApplication LApplication(argc, argv);
    QApplication::setApplicationName("OpenAIChatBot");
    qzv::Application().Initialize();
    int LExitCode;
    {
        // Not shown by itself: only its start-up may make it visible.
        qzv::TOwned<qzv::TFRMOpenAIChatBot> LForm = qzv::TFRMOpenAIChatBot::Create();
        LExitCode = qzv::Application().Run();
    }
    qzv::Application().Finalize();
    return LExitCode;
}
