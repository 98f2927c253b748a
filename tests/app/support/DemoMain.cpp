// A demonstration build of the chat-bot program (scripts/demo.sh): the
// program's own windows and components, with what a newcomer lacks set up
// here in code. The web services' host names are routed to the tests' HTTPS
// stand-in on this machine, which is trusted for the run; the settings and
// the protection key live in a folder of the run's own; a WAV file plays
// the microphone for the first recording (later ones hear silence, so the
// demo shows one turn and then listens quietly); the stand-in's chat answer
// quotes the words the chat request carried, so the log shows them gone
// through transcription and chat; the answer plays through the sound
// device, or into nothing when there is none, and the demo names the
// speech service that spoke it.
//
//   OpenAIChatBotDemo [--check] [--wave FILE] [--say TEXT] [--provider system|google|amazon]
//
// --wave   what the microphone hears (any format sox reads); without it
//          espeak-ng speaks the words of --say
// --say    the words heard, which the stand-in's transcription returns
//          (default "Hello, who are you?")
// --check  no sound and no main window: ends the program from its tray
//          menu once the log shows one whole turn, prints the log and the
//          speech service that spoke, and exits 0 then, 1 when the turn was
//          not whole within a minute or another service than the one
//          chosen spoke
#include <QAction>
#include <QApplication>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>

#include "app/Forms.h"
#include "app/OpenAIChatBot_Settings.h"
#include "app/fOpenAIChatBot.h"
#include "app/support/AppFixtures.h"
#include "platform/win/AudioDevices.h"
#include "platform/win/Dpapi.h"
#include "support/AudioFixtures.h"
#include "support/ChildProcess.h"
#include "support/TestPKI.h"

namespace {

using namespace qzv;

// What the stand-in's chat answers, before the words it got.
const char* const KAnswerPrefix = "You said: ";
constexpr int KCheckMs = 60000;

// Ctrl+C in the terminal ends the demo as Exit does, so its folder and the
// stand-in go with it.
volatile std::sig_atomic_t GInterrupted = 0;
extern "C" void Interrupted(int) { GInterrupted = 1; }

struct TDemoOptions {
    bool Check = false;
    std::string Wave;
    std::string Say = "Hello, who are you?";
    int Provider = 0;
};

bool ParseOptions(int argc, char** argv, TDemoOptions& AOptions) {
    for (int I = 1; I < argc; ++I) {
        const std::string A = argv[I];
        const bool LHasValue = I + 1 < argc;
        if (A == "--check") {
            AOptions.Check = true;
        } else if (A == "--wave" && LHasValue) {
            AOptions.Wave = argv[++I];
        } else if (A == "--say" && LHasValue) {
            AOptions.Say = argv[++I];
        } else if (A == "--provider" && LHasValue) {
            const std::string P = argv[++I];
            AOptions.Provider = P == "system" ? 0 : P == "google" ? 1 : P == "amazon" ? 2 : -1;
            if (AOptions.Provider < 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Runs sox; false with its messages on stderr.
bool Sox(const std::vector<std::string>& AArgs) {
    std::vector<std::string> LCommand = {"sox"};
    LCommand.insert(LCommand.end(), AArgs.begin(), AArgs.end());
    const test::TSubprocessResult R = test::RunSubprocess(LCommand, std::string(), 60000);
    if (R.ExitCode != 0) std::cerr << "sox failed: " << R.Errors << "\n";
    return R.ExitCode == 0;
}

// The microphone: AWave for the first recording, ASilence for the others.
win::TAudioCaptureFactory FirstTurnCapture(const std::string& AWave, const std::string& ASilence) {
    auto LOpened = std::make_shared<std::atomic<int>>(0);
    return [=] { return win::FileCapture(LOpened->fetch_add(1) == 0 ? AWave : ASilence)(); };
}

// The sound device, or nothing when it cannot be opened (said once).
win::TAudioOutputFactory DeviceOrNothing() {
    auto LSaid = std::make_shared<std::atomic<bool>>(false);
    return [=](uint32_t ARate, uint32_t AChannels) -> std::unique_ptr<win::TAudioOutput> {
        try {
            return win::AlsaOutput()(ARate, AChannels);
        } catch (const win::EAudioDeviceError& E) {
            if (!LSaid->exchange(true)) std::cerr << "demo: no sound device (" << E.Message() << "); silent output\n";
            return win::NullOutput()(ARate, AChannels);
        }
    };
}

// The log holds one whole turn of the words said.
bool WholeTurn(const std::vector<std::string>& ALog, const std::string& ASaid) {
    const std::vector<std::string> KTurn = {"#audio start", "#audio stop", "[user] " + ASaid,
                                            std::string("[assistant] ") + KAnswerPrefix + ASaid, "#audio start"};
    for (size_t I = 0; I + KTurn.size() <= ALog.size(); ++I) {
        if (std::equal(KTurn.begin(), KTurn.end(), ALog.begin() + static_cast<std::ptrdiff_t>(I))) return true;
    }
    return false;
}

// The speech service that spoke the answer, as the stand-in saw it asked.
std::string Speaker(test::THttpsStandIn& AServices) {
    for (const test::TStandInRequest& R : AServices.Requests()) {
        const std::string LPath = R.Target.substr(0, R.Target.find('?'));
        if (LPath == "/v1/text:synthesize") return "Google (" + R.Header("Host") + ")";
        if (LPath == "/v1/speech") return "Amazon (" + R.Header("Host") + ")";
    }
    return "the system voice";
}

const char* const KSpeakers[] = {"the system voice", "Google", "Amazon"};

int RunDemo(const TDemoOptions& AOptions) {
    test::TTempFolder LFolder("qzv-demo");

    // The microphone's words, as the program's recorder wants them.
    const std::string LWave = LFolder.File("microphone.wav");
    const std::string LSilence = LFolder.File("silence.wav");
    std::string LErrors;
    if (!AOptions.Wave.empty()) {
        if (!Sox({AOptions.Wave, "-r", "22050", "-c", "1", "-b", "16", "-e", "signed-integer", LWave, "pad", "0", "3"}))
            return 1;
    } else if (!test::MakeSpeechWave(AOptions.Say, LWave, 3.0, LErrors)) {
        std::cerr << "espeak-ng or sox failed: " << LErrors << "\n";
        return 1;
    }
    if (!Sox({"-n", "-r", "22050", "-c", "1", "-b", "16", "-e", "signed-integer", LSilence, "trim", "0", "0.1"}))
        return 1;
    // The cloud speakers' answer.
    const std::string LAnswer = KAnswerPrefix + AOptions.Say;
    const std::string LMp3 = test::SpokenMp3(LAnswer, LErrors);
    if (LMp3.empty()) {
        std::cerr << "espeak-ng, sox or lame failed: " << LErrors << "\n";
        return 1;
    }

    // The services, answered on this machine under their own host names.
    test::TStandInOptions LServiceOptions = test::ServiceStandInOptions();
    LServiceOptions.LifetimeSeconds = AOptions.Check ? 300 : 24 * 3600;
    test::THttpsStandIn LServices(LServiceOptions);
    if (!LServices.Start()) {
        std::cerr << "the HTTPS stand-in did not start: " << LServices.Error() << "\n";
        return 1;
    }
    test::RouteServiceHosts(LServices);
    const test::TScopedEnv LTrust("SSL_CERT_FILE", LServices.RootCertFile().c_str());
    test::ReplyTranscript(LServices, AOptions.Say);
    test::ReplyChatQuoting(LServices, KAnswerPrefix);
    test::ReplySpeechServices(LServices, test::ReadTextFile(LMp3));

    // The run's own settings: a key the stand-in takes, and the speakers'
    // accounts.
    win::SetDataProtectionKeyFile(LFolder.File("config/qzv/dpapi.key"));
    SetOpenAIChatBotSettingsFileName(LFolder.File("OpenAIChatBot.ini"));
    const std::string LAccount = LFolder.File("google-account.json");
    test::WriteGoogleAccount(LAccount);
    std::ofstream(LFolder.File("OpenAIChatBot.ini"))
        << "[OPENAI]\nAPI_KEY=" << ProtectValue("sk-demo") << "\n[TEXTTOSPEECH]\nProvider=" << AOptions.Provider
        << "\n[TEXTTOSPEECH.GOOGLE]\nSettings=" << LAccount << "\n[TEXTTOSPEECH.AMAZON]\nAccessKey="
        << ProtectValue("AKIDDEMO") << "\nSecretKey=" << ProtectValue("demo-secret") << "\nRegion=us-east-1\n";

    win::SetAudioCaptureDevice(FirstTurnCapture(LWave, LSilence));
    win::SetAudioOutputDevice(AOptions.Check ? win::NullOutput() : DeviceOrNothing());

    std::cout << "demo: the web services are answered by a stand-in on 127.0.0.1:" << LServices.Port()
              << "; the microphone says \"" << AOptions.Say << "\"" << std::endl;
    if (!AOptions.Check)
        std::cout << "demo: end it with Exit in the tray menu or the control window's menu, or Ctrl+C here" << std::endl;

    Application().Initialize();
    int LExitCode;
    std::vector<std::string> LLog;
    bool LWhole = false;
    std::string LSpeaker;
    {
        TOwned<TFRMOpenAIChatBot> LForm = TFRMOpenAIChatBot::Create();
        QTimer LInterrupt;
        QObject::connect(&LInterrupt, &QTimer::timeout, [&] {
            if (GInterrupted) Application().Terminate();
        });
        LInterrupt.start(200);
        std::signal(SIGINT, Interrupted);
        std::signal(SIGTERM, Interrupted);
        QTimer LWatch;
        QObject::connect(&LWatch, &QTimer::timeout, [&] {
            if (!WholeTurn(test::LogLines(*LForm), AOptions.Say)) return;
            LWhole = true;
            LWatch.stop();
            LSpeaker = Speaker(LServices);
            if (!AOptions.Check) {
                std::cout << "demo: the answer was spoken by " << LSpeaker << std::endl;
                return;
            }
            // As the user ends it.
            LForm->Exit1->trigger();
        });
        LWatch.start(100);
        if (AOptions.Check) {
            QTimer::singleShot(KCheckMs, &LWatch, [] { Application().Terminate(); });
        } else {
            // The conversation in view.
            LForm->ShowConfiguration();
        }
        LExitCode = Application().Run();
        LLog = test::LogLines(*LForm);
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    Application().Finalize();
    win::SetAudioCaptureDevice(nullptr);
    win::SetAudioOutputDevice(nullptr);
    win::SetDataProtectionKeyFile("");
    SetOpenAIChatBotSettingsFileName("");

    if (!AOptions.Check) return LExitCode;
    for (const std::string& L : LLog) std::cout << L << "\n";
    if (!LWhole) {
        std::cout << "demo: no whole turn within a minute" << std::endl;
        return 1;
    }
    std::cout << "demo: one whole turn; the answer was spoken by " << LSpeaker << std::endl;
    // The service chosen is the one that spoke.
    const bool LChosen = LSpeaker.rfind(KSpeakers[AOptions.Provider], 0) == 0;
    if (!LChosen) std::cout << "demo: but " << KSpeakers[AOptions.Provider] << " was chosen" << std::endl;
    return LChosen && LExitCode == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    TDemoOptions LOptions;
    if (!ParseOptions(argc, argv, LOptions)) {
        std::cerr << "usage: OpenAIChatBotDemo [--check] [--wave FILE] [--say TEXT] "
                     "[--provider system|google|amazon]\n";
        return 2;
    }
    // The check wants no screen.
    if (LOptions.Check && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication LApplication(argc, argv);
    QApplication::setApplicationName("OpenAIChatBot");
    try {
        return RunDemo(LOptions);
    } catch (const std::exception& E) {
        std::cerr << "demo: " << E.what() << "\n";
        return 1;
    }
}
