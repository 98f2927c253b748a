// Whole turns of the program with its windows: the file microphone says
// "hello there", the web services' HTTPS stand-in transcribes it, answers
// and, for the cloud speakers, sends the spoken answer, which plays into
// the null output; then listening starts again. And the program's endings:
// from the tray menu, the control window and the "exit" command heard in a
// turn, each saving the settings once and leaving no thread behind.
#include "app/fOpenAIChatBot.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QTimer>


#include "app/Forms.h"
#include "app/fOpenAIChatBot_Controls.h"
#include "app/support/AppFixtures.h"
#include "platform/rtl/FileUtils.h"
#include "support/AudioFixtures.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

using test::LogLines;

const std::vector<std::string> KTurn = {"#audio start", "#audio stop", "[user] hello there", "[assistant] Vale.",
                                        "#audio start"};

enum TProvider { pvSystem = 0, pvGoogle = 1, pvAmazon = 2 };

// Runs the program's message loop as main does; after ATimeoutMs the loop
// is ended with 99 instead.
int RunProgramLoop(int ATimeoutMs = 30000) {
    QObject LGuard;
    QTimer::singleShot(ATimeoutMs, &LGuard, [] { QCoreApplication::exit(99); });
    return Application().Run();
}

class Turns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string LErrors;
        const std::string LMp3 = test::SpokenMp3("Vale", LErrors);
        Mp3 = new std::string(LMp3.empty() ? std::string() : test::ReadTextFile(LMp3));
        if (LMp3.empty()) ADD_FAILURE() << "MP3 fixture: " << LErrors;
        // Qt starts some threads of its own with the first window (its
        // D-Bus link, for one); they stay until the program ends.
        test::TAppSandbox LSandbox;
        TOwned<TFRMOpenAIChatBot> LForm = TFRMOpenAIChatBot::Create();
        test::ProcessFor(100);
    }
    static void TearDownTestSuite() { delete Mp3; }

    void SetUp() override {
        test::ReplySpeechServices(FSandbox.Services(), *Mp3);
        test::WriteGoogleAccount(FSandbox.File("account.json"));
    }
    void TearDown() override { FForm.reset(); }

    // What the microphone's words are heard as.
    void HearAs(const std::string& AText) { test::ReplyTranscript(FSandbox.Services(), AText); }
    // A settings file with a key and AProvider's settings; the program
    // starts listening with it.
    std::string Settings(TProvider AProvider) const {
        return "[OPENAI]\nAPI_KEY=" + ProtectValue("sk-test") + "\n[TEXTTOSPEECH]\nProvider=" +
               std::to_string(AProvider) + "\n[TEXTTOSPEECH.GOOGLE]\nSettings=" + FSandbox.File("account.json") +
               "\n[TEXTTOSPEECH.AMAZON]\nAccessKey=" + ProtectValue("AKIDEXAMPLE") +
               "\nSecretKey=" + ProtectValue("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY") + "\nRegion=us-east-1\n";
    }
    void Start(TProvider AProvider) {
        FSandbox.WriteSettings(Settings(AProvider));
        FForm = TFRMOpenAIChatBot::Create();
    }
    // Waits for a whole turn in the log from line AFrom on, then stops
    // listening; the log's lines from AFrom.
    std::vector<std::string> TurnFrom(size_t AFrom) {
        test::ProcessUntil([&] { return LogLines(*FForm).size() >= AFrom + KTurn.size(); }, 30000);
        FForm->StopChatBot();
        const std::vector<std::string> L = LogLines(*FForm);
        return std::vector<std::string>(L.begin() + static_cast<std::ptrdiff_t>(std::min(AFrom, L.size())),
                                        L.begin() + static_cast<std::ptrdiff_t>(std::min(AFrom + KTurn.size(), L.size())));
    }
    size_t RequestsTo(const std::string& APath) {
        size_t N = 0;
        for (const test::TStandInRequest& R : FSandbox.Services().Requests()) N += R.Target == APath;
        return N;
    }
    // The user's choice of a provider on the configuration page.
    void ChooseProvider(TProvider AProvider) {
        FForm->cboTextToSpeechProviders->setCurrentIndex(AProvider);
        emit FForm->cboTextToSpeechProviders->activated(AProvider);
    }

    static std::string* Mp3;
    test::TAppSandbox FSandbox;
    TOwned<TFRMOpenAIChatBot> FForm;
};

std::string* Turns::Mp3 = nullptr;

// Where each provider's spoken answer comes from: none for the system's
// voice.
const char* SpeechPath(TProvider AProvider) {
    switch (AProvider) {
        case pvGoogle: return "/v1/text:synthesize";
        case pvAmazon: return "/v1/speech";
        default: return "none";
    }
}

TEST_F(Turns, AWholeTurnWithEachProvider) {
    HearAs("hello there");
    for (TProvider P : {pvSystem, pvGoogle, pvAmazon}) {
        SCOPED_TRACE(P);
        const size_t LChats = RequestsTo("/v1/chat/completions");
        const size_t LGoogle = RequestsTo(SpeechPath(pvGoogle));
        const size_t LAmazon = RequestsTo(SpeechPath(pvAmazon));
        Start(P);
        EXPECT_EQ(TurnFrom(1), KTurn);
        EXPECT_EQ(RequestsTo("/v1/chat/completions"), LChats + 1);
        EXPECT_EQ(RequestsTo(SpeechPath(pvGoogle)), LGoogle + (P == pvGoogle));
        EXPECT_EQ(RequestsTo(SpeechPath(pvAmazon)), LAmazon + (P == pvAmazon));
        FForm.reset();
    }
    // The spoken answers are gone once played.
    std::vector<std::string> LLeft;
    for (const std::string& F : test::FolderFiles(PrivateTempFolder()))
        if (F.ends_with(".mp3")) LLeft.push_back(F);
    EXPECT_EQ(LLeft, std::vector<std::string>{});
}

// The two cloud speakers share one player, which reports the end of a
// played answer to the speaker that linked it last; whichever is chosen,
// the end of its answer starts listening again.
TEST_F(Turns, ListeningResumesAfterAProviderSwitch) {
    HearAs("hello there");
    Start(pvGoogle);
    EXPECT_EQ(TurnFrom(1), KTurn);
    for (TProvider P : {pvAmazon, pvGoogle, pvSystem, pvAmazon}) {
        SCOPED_TRACE(P);
        const size_t LGoogle = RequestsTo(SpeechPath(pvGoogle));
        const size_t LAmazon = RequestsTo(SpeechPath(pvAmazon));
        ChooseProvider(P);
        const size_t LFrom = LogLines(*FForm).size();
        FForm->Start1->trigger();
        EXPECT_EQ(TurnFrom(LFrom), KTurn);
        EXPECT_EQ(RequestsTo(SpeechPath(pvGoogle)), LGoogle + (P == pvGoogle));
        EXPECT_EQ(RequestsTo(SpeechPath(pvAmazon)), LAmazon + (P == pvAmazon));
    }
}

//--- Endings -------------------------------------------------------------------------------

class Endings : public Turns {
protected:
    // Starts the program listening, runs its loop as main does while
    // AEnd ends it, and lets the window go; the settings are then saved
    // once and no thread of the program is left.
    void EndsCleanly(TProvider AProvider, const std::function<void()>& AEnd) {
        const std::set<int> LThreads = test::ProcessThreads();
        const int64_t LSaves = OpenAIChatBotSettingsSaves();
        Start(AProvider);
        ASSERT_TRUE(FForm->Listening());
        // What the check below looks for: listening runs threads.
        EXPECT_NE(test::ThreadsSince(LThreads), std::vector<std::string>{});
        QTimer::singleShot(0, FForm.get(), [AEnd] { Application().Guarded(AEnd); });
        EXPECT_EQ(RunProgramLoop(), 0);
        EXPECT_TRUE(Application().Terminated());
        FLog = LogLines(*FForm);
        FForm.reset();
        EXPECT_EQ(OpenAIChatBotSettingsSaves(), LSaves + 1);
        EXPECT_EQ(test::WaitForThreadsSince(LThreads), std::vector<std::string>{});
    }

    std::vector<std::string> FLog;
};

TEST_F(Endings, FromTheTrayMenu) {
    HearAs("hello there");
    EndsCleanly(pvGoogle, [this] { FForm->Exit1->trigger(); });
    EXPECT_EQ(FLog.back(), "#audio start");
}

TEST_F(Endings, FromTheControlWindow) {
    HearAs("hello there");
    EndsCleanly(pvAmazon, [this] { FForm->Controls()->Exit1->trigger(); });
    EXPECT_EQ(FLog.back(), "#audio start");
}

TEST_F(Endings, FromTheExitCommandInsideATurn) {
    HearAs("Exit, please.");
    // The first turn's words end the program: nothing is sent.
    EndsCleanly(pvSystem, [] {});
    EXPECT_EQ(FLog, (std::vector<std::string>{RSNoSystemTray, "#audio start", "#audio stop", "[user] Exit, please."}));
    EXPECT_EQ(RequestsTo("/v1/chat/completions"), 0u);
    EXPECT_EQ(RequestsTo("/v1/audio/transcriptions"), 1u);
}

}  // namespace
}  // namespace qzv
