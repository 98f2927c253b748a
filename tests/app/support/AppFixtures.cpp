#include "app/support/AppFixtures.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include <QPlainTextEdit>

#include "app/Forms.h"
#include "app/OpenAIChatBot_Settings.h"
#include "app/fOpenAIChatBot.h"
#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "foundation/json/qzvJSON.h"
#include "platform/win/AudioDevices.h"
#include "platform/win/Dpapi.h"
#include "support/AudioFixtures.h"
#include "support/JwtOracle.h"
#include "support/TestPKI.h"

namespace qzv::test {

TStandInOptions ServiceStandInOptions() {
    TStandInOptions O;
    // RouteServiceHosts walks this same list, so a host added here gets both a name in the
    // certificate and a route.
    O.Names = {KOpenAIHost, KGoogleTokenHost, KGoogleSpeechHost, KPollyHost};
    return O;
}

void RouteServiceHosts(THttpsStandIn& AServices) {
    for (const std::string& H : ServiceStandInOptions().Names) AServices.Route(H);
}

// FTrust takes its value from FServices, so FServices must stay declared before it in the class:
// members are built in declaration order, whatever the order written here.
TAppSandbox::TAppSandbox() : FTrust("SSL_CERT_FILE", FServices.RootCertFile().c_str()) {
    if (!FServices.Start()) ADD_FAILURE() << "service stand-in: " << FServices.Error();
    RouteServiceHosts(FServices);
    ReplyChat(FServices, "Vale.");
    SetOpenAIChatBotSettingsFileName(SettingsFile());
    win::SetDataProtectionKeyFile(FFolder.File("config/qzv/dpapi.key"));
    const std::string LWave = SpeechWave();
    // With no wave made, the capture device is left as it was and the sandbox still comes up.
    if (!LWave.empty()) win::SetAudioCaptureDevice(win::FileCapture(LWave));
    win::SetAudioOutputDevice(win::NullOutput());
    // The test program's main has already initialized the application, so it is finalized first to
    // give each sandbox a new start.
    Application().Finalize();
    Application().Initialize();
    // A message box nobody answers would hold the test up.
    Application().OnException = [](const String& AMessage) { ADD_FAILURE() << "shown: " << AMessage; };
}

TAppSandbox::~TAppSandbox() {
    // What the test left queued (a Terminate) must not reach the next one.
    QCoreApplication::processEvents();
    Application().OnException = nullptr;
    win::SetAudioCaptureDevice(nullptr);
    win::SetAudioOutputDevice(nullptr);
    win::SetDataProtectionKeyFile("");
    SetOpenAIChatBotSettingsFileName("");
}

void TAppSandbox::WriteSettings(const std::string& AText) const { WriteTextFile(SettingsFile(), AText); }

std::string TAppSandbox::ReadSettings() const { return ReadTextFile(SettingsFile()); }

namespace {

// A JSON object of one text member.
std::string TextObject(const char* AName, const std::string& AText) {
    TOwned<TqzvJSON> LObject(new TqzvJSON(nullptr));
    LObject->AddPair(AName, AText);
    return LObject->Text();
}

// Only the message is built from AContent; the rest is fixed, so the usage reads 9 + 2 = 11 tokens
// however long the answer is.
TStandInReply ChatCompletion(const std::string& AContent) {
    TOwned<TqzvJSON> LMessage(new TqzvJSON(nullptr));
    LMessage->AddPair("role", "assistant");
    LMessage->AddPair("content", AContent);
    return TStandInReply::For(
        "POST", "/v1/chat/completions",
        R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-3.5-turbo",)"
        R"("choices":[{"index":0,"message":)" +
            LMessage->Text() +
            R"(,"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})");
}

}  // namespace

void ReplyTranscript(THttpsStandIn& AServices, const std::string& AText) {
    AServices.Reply(TStandInReply::For("POST", "/v1/audio/transcriptions", TextObject("text", AText)));
}

void ReplyChat(THttpsStandIn& AServices, const std::string& AAnswer) { AServices.Reply(ChatCompletion(AAnswer)); }

void ReplyChatQuoting(THttpsStandIn& AServices, const std::string& APrefix) {
    TStandInReply LReply = ChatCompletion(APrefix + "{{quoted}}");
    // A path into the request's JSON: the "messages" array, its last element (-1), that element's
    // "content". What it finds replaces the {{quoted}} mark.
    LReply.Quote = {"messages", "-1", "content"};
    AServices.Reply(LReply);
}

void ReplySpeechServices(THttpsStandIn& AServices, const std::string& AMp3) {
    AServices.Reply(
        TStandInReply::For("POST", "/token", R"({"access_token":"at-1","expires_in":3600,"token_type":"Bearer"})"));
    // Here the MP3 travels as Base64 inside JSON, while the speech reply below carries the raw
    // bytes as its body and so needs its own content type.
    AServices.Reply(TStandInReply::For("POST", "/v1/text:synthesize",
                                       TextObject("audioContent", EncodeBase64Bytes(TIdBytes(AMp3.begin(), AMp3.end())))));
    TStandInReply LPolly = TStandInReply::For("POST", "/v1/speech", AMp3);
    LPolly.Headers = {{"Content-Type", "audio/mpeg"}};
    AServices.Reply(LPolly);
}

void WriteGoogleAccount(const std::string& AFile) {
    const TTestKeyPair LKey = MakeTestKeyPair("RSA:2048");
    // The key goes in through standard input, so its line breaks need no quoting in the script;
    // json.dumps escapes them. The temporary stream closes at the end of this statement, so the
    // file is complete on return.
    std::ofstream(AFile, std::ios::binary) << RunPython(
        "import json,sys\n"
        "sys.stdout.write(json.dumps({'type': 'service_account', 'client_email': 'bot@proj.example.test',\n"
        "    'private_key': sys.stdin.read(), 'private_key_id': 'k1',\n"
        "    'token_uri': 'https://oauth2.googleapis.com/token'}))\n",
        LKey.Private);
}

std::string SpeechWave() {
    // A failure is remembered too: later calls return the same empty string without trying again.
    // The folder is static so that the file outlives this call.
    static const std::string LFile = [] {
        static TTempFolder LFolder("qzv-app-wave");
        std::string LErrors;
        const std::string LPath = LFolder.File("mic.wav");
        if (!MakeSpeechWave("hello there", LPath, 3.0, LErrors)) {
            std::cerr << "speech fixture: " << LErrors << "\n";
            return std::string();
        }
        return LPath;
    }();
    return LFile;
}

std::vector<std::string> LogLines(const TFRMOpenAIChatBot& AForm) {
    std::vector<std::string> L;
    const QString LText = AForm.memoLog->toPlainText();
    // Splitting an empty text would give one empty line instead of none.
    if (LText.isEmpty()) return L;
    for (const QString& S : LText.split('\n')) L.push_back(S.toStdString());
    return L;
}

std::set<int> ProcessThreads() {
    std::set<int> LIds;
    std::error_code LError;
    for (const auto& E : std::filesystem::directory_iterator("/proc/self/task", LError)) {
        const std::string LName = E.path().filename().string();
        // Lets only all-digit names through to std::stoi, which throws on a name that doesn't
        // start with a number.
        if (!LName.empty() && LName.find_first_not_of("0123456789") == std::string::npos) LIds.insert(std::stoi(LName));
    }
    return LIds;
}

std::vector<std::string> ThreadsSince(const std::set<int>& ABefore) {
    std::vector<std::string> LNew;
    for (int LId : ProcessThreads()) {
        if (ABefore.count(LId)) continue;
        std::string LName;
        std::getline(std::ifstream("/proc/self/task/" + std::to_string(LId) + "/comm"), LName);
        // Gone meanwhile: nothing to read.
        if (LName.empty() || LName == "Thread (pooled)") continue;
        LNew.push_back(std::to_string(LId) + " " + LName);
    }
    return LNew;
}

std::vector<std::string> WaitForThreadsSince(const std::set<int>& ABefore, int ATimeoutMs) {
    std::vector<std::string> LNew;
    // Each check stores its list in LNew, so after a timeout the last one found is returned
    // without another scan.
    ProcessUntil([&] { return (LNew = ThreadsSince(ABefore)).empty(); }, ATimeoutMs);
    return LNew;
}

bool ProcessUntil(const std::function<bool()>& ADone, int ATimeoutMs) {
    QElapsedTimer LTimer;
    LTimer.start();
    // The loop sleeps until an event comes; this tick wakes it every 10 ms
    // for what comes without one (a thread that ended, another process's
    // state), instead of spinning the processor.
    QTimer LTick;
    LTick.start(10);
    // ADone is asked before the clock, so it is tried at least once even with a timeout of 0. The
    // clock is read only between passes: a handler that runs long delays the return by as much.
    while (!ADone()) {
        if (LTimer.elapsed() > ATimeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

void ProcessFor(int AMs) { ProcessUntil([] { return false; }, AMs); }

void AnswerNextMessageBox(std::function<void(const QString&, int, int)> AAnswer, int ATimeoutMs) {
    // On the heap because it must outlive this call. A message box runs a loop of its own, in
    // which this timer still fires, so the box can be answered while the code that opened it
    // waits.
    auto* LTimer = new QTimer(qApp);
    auto LStarted = std::make_shared<QElapsedTimer>();
    LStarted->start();
    QObject::connect(LTimer, &QTimer::timeout, [LTimer, LStarted, AAnswer, ATimeoutMs] {
        if (auto* LBox = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // Stopped before AAnswer runs, so a loop run inside AAnswer can't answer a second
            // time. The deletion is deferred because this is the timer's own signal.
            LTimer->stop();
            LTimer->deleteLater();
            AAnswer(LBox->text(), LBox->icon(), static_cast<int>(LBox->standardButtons()));
            // The box's exec returns Ok whichever buttons it offers.
            LBox->done(QMessageBox::Ok);
        } else if (LStarted->elapsed() > ATimeoutMs) {
            LTimer->stop();
            LTimer->deleteLater();
        }
    });
    LTimer->start(10);
}

namespace {

std::string ScreenshotPath(const std::string& AName) {
    std::error_code LError;
    // An error here is not reported; the save then fails and the caller gets an empty path.
    std::filesystem::create_directories(QZV_SCREENSHOT_DIR, LError);
    return std::string(QZV_SCREENSHOT_DIR) + "/" + AName + ".png";
}

}  // namespace

std::string SaveScreenshot(QWidget* AWidget, const std::string& AName) {
    const std::string LPath = ScreenshotPath(AName);
    // Renders the widget itself, so windows lying over it don't show.
    return AWidget->grab().save(QString::fromStdString(LPath), "PNG") ? LPath : std::string();
}

std::string SaveScreenScreenshot(const std::string& AName) {
    const std::string LPath = ScreenshotPath(AName);
    QScreen* LScreen = QGuiApplication::primaryScreen();
    return LScreen && LScreen->grabWindow(0).save(QString::fromStdString(LPath), "PNG") ? LPath : std::string();
}

}  // namespace qzv::test
