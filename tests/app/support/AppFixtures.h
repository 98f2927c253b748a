// Helpers of the program's tests: a private place for the settings file and
// the protection key, a WAV file that plays the microphone and a null
// output, Qt's loop run for a bounded time, message boxes answered as they
// appear, and screenshots for a reviewer.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "support/HttpsStandIn.h"
#include "support/ScopedEnv.h"

#include "support/TempFolder.h"

class QWidget;

namespace qzv::test {

// While it lives: the settings file "settings.ini" and the key file in a
// folder of the test's own, the file microphone (speech, then silence) and
// the null output; and a fresh application object (not terminated) whose
// exceptions fail the test instead of showing a message box (set
// OnException to null to see the box).
TStandInOptions OpenAIStandInOptions();

class TAppSandbox {
public:
    TAppSandbox();
    ~TAppSandbox();
    TAppSandbox(const TAppSandbox&) = delete;
    TAppSandbox& operator=(const TAppSandbox&) = delete;

    std::string SettingsFile() const { return FFolder.File("settings.ini"); }
    std::string File(const std::string& AName) const { return FFolder.File(AName); }
    // Writes the settings file as given.
    void WriteSettings(const std::string& AText) const;
    std::string ReadSettings() const;

private:
    TTempFolder FFolder{"qzv-app"};
    // The OpenAI API host reaches this stand-in, so a chat the program sends
    // (a quick configuration's prompt) gets an answer and nothing leaves
    // the machine; names without a route fail at once.
    THttpsStandIn FOpenAI{OpenAIStandInOptions()};
    TScopedEnv FTrust;
};

// "hello there" spoken, then 3 s of silence, as 16-bit mono 22050 Hz; made
// once per test program. Empty (with the reason on stderr) when espeak-ng or
// sox fails.
std::string SpeechWave();

// Runs Qt's loop (and so the queued calls of the run-time layer) until
// ADone holds or ATimeoutMs passes; false then.
bool ProcessUntil(const std::function<bool()>& ADone, int ATimeoutMs = 10000);
// Runs Qt's loop for AMs.
void ProcessFor(int AMs);

// Calls AAnswer with the next modal message box once it shows, then closes
// it; AAnswer gets its text, its icon (QMessageBox::Icon) and its buttons.
// Returns at once; the answering happens from Qt's loop (within ATimeoutMs).
void AnswerNextMessageBox(std::function<void(const QString& AText, int AIcon, int AButtons)> AAnswer,
                          int ATimeoutMs = 10000);

// Saves a picture of the widget as <screenshot folder>/<AName>.png; the
// file's path, empty when it could not be written.
std::string SaveScreenshot(QWidget* AWidget, const std::string& AName);
// The same for the whole screen.
std::string SaveScreenScreenshot(const std::string& AName);

}  // namespace qzv::test
