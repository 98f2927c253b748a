// Helpers of the program's tests: a private place for the settings file and
// the protection key, a WAV file that plays the microphone and a null
// output, Qt's loop run for a bounded time, message boxes answered as they
// appear, and screenshots for a reviewer.
#pragma once

#include <QString>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/HttpsStandIn.h"
#include "support/ScopedEnv.h"

#include "support/TempFolder.h"

class QWidget;

namespace qzv {
class TFRMOpenAIChatBot;
}

namespace qzv::test {

// The hosts of the web services the program talks to.
inline constexpr const char* KOpenAIHost = "api.openai.com";
inline constexpr const char* KGoogleTokenHost = "oauth2.googleapis.com";
inline constexpr const char* KGoogleSpeechHost = "texttospeech.googleapis.com";
inline constexpr const char* KPollyHost = "polly.us-east-1.amazonaws.com";

// A stand-in whose certificate holds the names of those hosts.
TStandInOptions ServiceStandInOptions();
// Routes those hosts to AServices.
void RouteServiceHosts(THttpsStandIn& AServices);

// While it lives: the settings file "settings.ini" and the key file in a
// folder of the test's own, the file microphone (speech, then silence) and
// the null output; the hosts of the web services routed to one HTTPS
// stand-in, whose chats answer "Vale."; and a fresh application object (not
// terminated) whose exceptions fail the test instead of showing a message
// box (set OnException to null to see the box).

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
    // The stand-in of the web services, for more replies and its record.
    THttpsStandIn& Services() { return FServices; }

private:
    TTempFolder FFolder{"qzv-app"};
    // The services' hosts reach this stand-in, so what the program sends
    // gets an answer and nothing leaves the machine; names without a route
    // fail at once.
    THttpsStandIn FServices{ServiceStandInOptions()};
    TScopedEnv FTrust;
};

// Every transcription AServices is asked for reads AText.
void ReplyTranscript(THttpsStandIn& AServices, const std::string& AText);
// Every chat AServices is asked for gets AAnswer.
void ReplyChat(THttpsStandIn& AServices, const std::string& AAnswer);
// Every chat AServices is asked for gets APrefix and the last message the
// request holds (the words the user said), as the stand-in read them.
void ReplyChatQuoting(THttpsStandIn& AServices, const std::string& APrefix);
// The cloud speakers' services on AServices: Google's access token and
// synthesized speech, and Amazon's speech, both AMp3 (an MP3 file's bytes).
void ReplySpeechServices(THttpsStandIn& AServices, const std::string& AMp3);
// Writes a Google service account whose private key is made for it to
// AFile; raises std::runtime_error when openssl or Python fail.
void WriteGoogleAccount(const std::string& AFile);

// "hello there" spoken, then 3 s of silence, as 16-bit mono 22050 Hz; made
// once per test program. Empty (with the reason on stderr) when espeak-ng or
// sox fails.
std::string SpeechWave();

// The lines of the window's log.
std::vector<std::string> LogLines(const TFRMOpenAIChatBot& AForm);

// The ids of the threads this process runs now.
std::set<int> ProcessThreads();
// The names of the threads that run now and did not in ABefore; Qt's pooled
// workers, which come and go with Qt's own work, not counted.
std::vector<std::string> ThreadsSince(const std::set<int>& ABefore);
// Waits (bounded) until no thread runs that did not in ABefore; the names of
// those still running then.
std::vector<std::string> WaitForThreadsSince(const std::set<int>& ABefore, int ATimeoutMs = 10000);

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
