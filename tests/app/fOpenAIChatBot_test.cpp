/*
 * Drives the main window through its widgets, menu actions and component callbacks, and checks the
 * log, the component options and the settings file that result. Values pass from the settings file
 * to the controls when the form is created, from the controls to the components in StartChatBot,
 * and back to the file when the form is destroyed. A test therefore writes its settings before
 * Start and resets the form before it looks at what was saved. With a stored key the form starts
 * listening as it is created; without one it opens on the configuration page. The Application
 * object is shared with the form, so its terminated state is part of what the tests check.
 */
#include "app/fOpenAIChatBot.h"

#include <gtest/gtest.h>

#include <fstream>

#include <QAction>
#include <QPushButton>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>

#include "app/Forms.h"
#include "app/fOpenAIChatBot_Controls.h"
#include "app/support/AppFixtures.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/IniFiles.h"

namespace qzv {
namespace {

using test::LogLines;

// The sandbox is declared before the form, so the settings file's surroundings exist before the
// form reads them and are still there when it goes.
class MainWindow : public ::testing::Test {
protected:
    // Destroying the form saves the settings, so it happens here, with the sandbox still in place.
    // After a test that has already reset the form this does nothing.
    void TearDown() override { FForm.reset(); }

    // Starts the program's window on a settings file holding AText.
    void Start(const std::string& AText = std::string()) {
        // Without text the file is left as it stands, so a second Start() in the same test reads
        // what the first window saved.
        if (!AText.empty()) FSandbox.WriteSettings(AText);
        FForm = TFRMOpenAIChatBot::Create();
    }
    // A settings file with an API key, stored protected, and more lines.
    static std::string WithKey(const std::string& AMore = std::string()) {
        // AMore follows the key line directly, so it must open with its own section header unless
        // its lines belong to OPENAI.
        return "[OPENAI]\nAPI_KEY=" + ProtectValue("sk-test") + "\n" + AMore;
    }
    // Calls the form's handler as the chat bot would, with no recording or request involved.
    // AAccept goes in and out: the caller sets it to true and the handler clears it for text it
    // does not accept.
    void Transcribe(String AText, bool& AAccept) { FForm->ChatBot->OnTranscription(FForm->ChatBot, AText, AAccept); }

    test::TAppSandbox FSandbox;
    TOwned<TFRMOpenAIChatBot> FForm;
};

//--- Layout ---------------------------------------------------------------------------

TEST_F(MainWindow, CaptionSizePagesAndItems) {
    Start();
    EXPECT_EQ(FForm->windowTitle(), "OpenAI ChatBot - Vantoly Software");
    EXPECT_EQ(FForm->size(), QSize(959, 697));
    EXPECT_EQ(FForm->font().pointSize(), 9);
    auto Tabs = [](QTabWidget* P) {
        std::vector<QString> L;
        for (int I = 0; I < P->count(); ++I) L.push_back(P->tabText(I));
        return L;
    };
    EXPECT_EQ(Tabs(FForm->pageMain), (std::vector<QString>{"Log", "Configuration"}));
    EXPECT_EQ(Tabs(FForm->pageConfiguration), (std::vector<QString>{"SpeechToText", "TextToSpeech"}));
    EXPECT_EQ(Tabs(FForm->pageTextToSpeech), (std::vector<QString>{"System", "Google", "Amazon"}));
    auto Items = [](QComboBox* C) {
        std::vector<QString> L;
        for (int I = 0; I < C->count(); ++I) L.push_back(C->itemText(I));
        return L;
    };
    EXPECT_EQ(Items(FForm->cboQuickConfiguration),
              (std::vector<QString>{"English", "German", "French", "Italian", "Spanish", "Dutch", "Polish"}));
    EXPECT_EQ(Items(FForm->cboSpeechToTextCaptureAudio), (std::vector<QString>{"Manual", "Auto"}));
    EXPECT_EQ(Items(FForm->cboTextToSpeechProviders), (std::vector<QString>{"System", "Google", "Amazon"}));
    // KQuickConfigurations refers to entries of these three lists by index, so adding, removing or
    // moving an entry can change what a quick configuration selects.
    EXPECT_EQ(FForm->cboSpeechToTextLanguage->count(), 165);
    EXPECT_EQ(FForm->cboTextToSpeechGoogleVoices->count(), 415);
    EXPECT_EQ(FForm->cboTextToSpeechAmazonVoices->count(), 90);
    EXPECT_EQ(FForm->cboSpeechToTextLanguage->currentText(), "en-English");
    EXPECT_EQ(FForm->cboTextToSpeechGoogleVoices->currentText(), "en-US-Standard-A_en-US_MALE");
    EXPECT_EQ(FForm->cboTextToSpeechAmazonVoices->currentText(), "Joanna_en-US_Female_Yes");
    EXPECT_EQ(FForm->cboSpeechToTextCaptureAudio->currentIndex(), 1);
    EXPECT_EQ(FForm->txtSpeechToTextModel->text(), "whisper-1");
    EXPECT_EQ(FForm->txtSpeechToTextFilename->text(), "qzvSpeechToText.wav");
    // The API key and the Amazon secret key are masked, while the Amazon access key is shown as
    // typed.
    EXPECT_EQ(FForm->txtAPIKey->echoMode(), QLineEdit::Password);
    EXPECT_EQ(FForm->txtTextToSpeechAmazonSecretKey->echoMode(), QLineEdit::Password);
    EXPECT_EQ(FForm->txtTextToSpeechAmazonAccessKey->echoMode(), QLineEdit::Normal);
    std::vector<QString> LMenu;
    // Separators are turned into "-" so that their places in the menu are compared along with the
    // items.
    for (QAction* A : FForm->PopupMenu1->actions()) LMenu.push_back(A->isSeparator() ? "-" : A->text());
    EXPECT_EQ(LMenu, (std::vector<QString>{"Start", "Stop", "-", "Configuration", "-", "Exit"}));
    EXPECT_EQ(FForm->qzvTrayIcon->contextMenu(), FForm->PopupMenu1);
    // The components as the window sets them.
    EXPECT_FALSE(FForm->ChatBot->OpenAIOptions().LogOptions.Enabled);
    EXPECT_EQ(FForm->AudioRecorderMCI->MCIOptions().LevelMin, 1);
    EXPECT_EQ(FForm->AudioRecorderMCI->MCIOptions().StopAfter, 2);
    EXPECT_EQ(FForm->AudioRecorderMCI->RecorderOptions().Mode, camoAuto);
    EXPECT_EQ(FForm->TextToSpeechGoogle->AudioPlayer(), FForm->AudioPlayerMCI);
    EXPECT_EQ(FForm->TextToSpeechAmazon->AudioPlayer(), FForm->AudioPlayerMCI);
    // This differs from the voice selected in the combo box, en-US-Standard-A. The selection
    // reaches the component only in StartChatBot, which has not run here.
    EXPECT_EQ(FForm->TextToSpeechGoogle->GoogleOptions().VoiceId, "es-ES-Neural2-C");
    EXPECT_EQ(FForm->TextToSpeechAmazon->AmazonOptions().VoiceId, "Joanna");
}

//--- Start-up --------------------------------------------------------------------------

TEST_F(MainWindow, WithoutSettingsTheConfigurationIsShownAndNothingListens) {
    Start();
    EXPECT_EQ(FForm->pageMain->currentWidget(), FForm->tabConfiguration);
    EXPECT_TRUE(FForm->isVisible());
    ASSERT_NE(FForm->Controls(), nullptr);
    EXPECT_TRUE(FForm->Controls()->isVisible());
    // Gives anything queued during creation time to run, so that a delayed start of listening or a
    // delayed exit would be noticed by the checks below.
    test::ProcessFor(300);
    EXPECT_FALSE(FForm->Listening());
    EXPECT_FALSE(FForm->AudioRecorderMCI->Recording());
    EXPECT_FALSE(Application().Terminated());
    // Qt's offscreen platform has no tray: said once, the control window
    // is the way in.
    EXPECT_EQ(LogLines(*FForm), (std::vector<std::string>{RSNoSystemTray}));
}

TEST_F(MainWindow, WithASavedKeyTheLogIsShownAndListeningStarts) {
    Start(WithKey());
    EXPECT_EQ(FForm->pageMain->currentWidget(), FForm->tabLog);
    // With a key the main window stays hidden and only the control window shows. The log page is
    // selected all the same, ready for when the window is opened.
    EXPECT_FALSE(FForm->isVisible());
    EXPECT_TRUE(FForm->Controls()->isVisible());
    EXPECT_TRUE(FForm->Listening());
    EXPECT_EQ(FForm->ChatBot->OpenAIOptions().ApiKey, "sk-test");
    // The tray icon and the control window's image must change together: icons[0] and image 1
    // while listening, icons[1] and image 0 when stopped.
    EXPECT_EQ(FForm->qzvTrayIcon->icon().cacheKey(), FForm->icons[0].cacheKey());
    EXPECT_EQ(FForm->Controls()->ImageIndex(), 1);
    EXPECT_EQ(LogLines(*FForm), (std::vector<std::string>{RSNoSystemTray, "#audio start"}));
    FForm->Stop1->trigger();
    EXPECT_FALSE(FForm->Listening());
    EXPECT_EQ(FForm->qzvTrayIcon->icon().cacheKey(), FForm->icons[1].cacheKey());
    EXPECT_EQ(FForm->Controls()->ImageIndex(), 0);
    EXPECT_EQ(LogLines(*FForm).back(), "#audio stop");
}

TEST_F(MainWindow, AnUnreadableGoogleSettingsFileEndsTheProgramAtStartUp) {
    QString LText;
    int LIcon = 0, LButtons = 0;
    // The box appears inside Start, so the answer has to be arranged before it. The callback fills
    // the locals by reference, and they are checked once Start has returned.
    test::AnswerNextMessageBox([&](const QString& T, int I, int B) {
        LText = T;
        LIcon = I;
        LButtons = B;
    });
    // The key makes the form start listening as it is created, and Provider=1 selects Google,
    // whose settings file is then read. The file does not exist, so the start fails while the
    // program is still initializing and ends it, unlike the same failure from a menu later on.
    Start(WithKey("[TEXTTOSPEECH]\nProvider=1\n[TEXTTOSPEECH.GOOGLE]\nSettings=" + FSandbox.File("missing.json") +
                  "\n"));
    EXPECT_TRUE(LText.startsWith("Initialization error: ")) << LText.toStdString();
    EXPECT_TRUE(LText.contains("missing.json")) << LText.toStdString();
    EXPECT_EQ(LIcon, QMessageBox::Critical);
    EXPECT_EQ(LButtons, QMessageBox::Ok);
    EXPECT_TRUE(Application().Terminated());
    // The loop would end at once.
    EXPECT_EQ(Application().Run(), 0);
    EXPECT_FALSE(FForm->Listening());
}

TEST_F(MainWindow, AnUndecryptableKeyIsReportedOnceAndKeptInTheFile) {
    // The key field stays empty, yet destroying the form saves the settings. The stored text must
    // be kept through that save, or a key that could not be read here would be lost for good.
    const std::string LForeign = "enc1:" + std::string(60, 'A');
    Start("[OPENAI]\nAPI_KEY=" + LForeign + "\n");
    EXPECT_TRUE(FForm->txtAPIKey->text().isEmpty());
    EXPECT_EQ(FForm->pageMain->currentWidget(), FForm->tabConfiguration);
    const std::vector<std::string> L = LogLines(*FForm);
    // The first line is the notice about the missing tray, so the error comes second, and a size
    // of two shows that it was reported just once.
    ASSERT_EQ(L.size(), 2u);
    EXPECT_TRUE(L[1].starts_with("#error The stored value of [OPENAI] API_KEY cannot be decrypted")) << L[1];
    FForm.reset();
    EXPECT_EQ(TIniFile(FSandbox.SettingsFile()).ReadString("OPENAI", "API_KEY", ""), LForeign);
}

//--- Settings --------------------------------------------------------------------------

TEST_F(MainWindow, TheControlsGoIntoTheSettingsFileWhenTheWindowGoes) {
    Start();
    // The values are chosen to differ from what a fresh window shows, for example capture mode 0
    // where 1 is preset, so that the second window cannot pass by falling back on its defaults.
    FForm->txtAPIKey->setText("sk-round");
    FForm->cboSpeechToTextLanguage->setCurrentIndex(132);
    FForm->txtSpeechToTextModel->setText("m");
    FForm->txtSpeechToTextFilename->setText("f.wav");
    FForm->cboSpeechToTextCaptureAudio->setCurrentIndex(0);
    FForm->cboTextToSpeechProviders->setCurrentIndex(2);
    FForm->txtTextToSpeechGoogleSettings->setText("g.json");
    FForm->cboTextToSpeechGoogleVoices->setCurrentIndex(7);
    FForm->cboTextToSpeechAmazonVoices->setCurrentIndex(8);
    FForm->txtTextToSpeechAmazonAccessKey->setText("AK");
    FForm->txtTextToSpeechAmazonSecretKey->setText("SK");
    FForm->txtTextToSpeechAmazonRegion->setText("eu-west-1");
    // The save counter is not tied to one form, so only its growth is compared. Exactly one more
    // means that destroying the form saves once.
    const int64_t LSaves = OpenAIChatBotSettingsSaves();
    FForm.reset();
    EXPECT_EQ(OpenAIChatBotSettingsSaves(), LSaves + 1);
    // The key must not be readable in the file. That it still comes back is checked on the second
    // window.
    EXPECT_EQ(FSandbox.ReadSettings().find("sk-round"), std::string::npos);

    // Read back, with a key: listening starts at once (and is stopped).
    Start();
    FForm->StopChatBot();
    EXPECT_EQ(FForm->txtAPIKey->text(), "sk-round");
    EXPECT_EQ(FForm->cboSpeechToTextLanguage->currentIndex(), 132);
    EXPECT_EQ(FForm->txtSpeechToTextModel->text(), "m");
    EXPECT_EQ(FForm->txtSpeechToTextFilename->text(), "f.wav");
    EXPECT_EQ(FForm->cboSpeechToTextCaptureAudio->currentIndex(), 0);
    EXPECT_EQ(FForm->cboTextToSpeechProviders->currentIndex(), 2);
    // The provider's page follows what was read.
    EXPECT_EQ(FForm->pageTextToSpeech->currentWidget(), FForm->tabTextToSpeechAmazon);
    EXPECT_EQ(FForm->txtTextToSpeechGoogleSettings->text(), "g.json");
    EXPECT_EQ(FForm->cboTextToSpeechGoogleVoices->currentIndex(), 7);
    EXPECT_EQ(FForm->cboTextToSpeechAmazonVoices->currentIndex(), 8);
    EXPECT_EQ(FForm->txtTextToSpeechAmazonAccessKey->text(), "AK");
    EXPECT_EQ(FForm->txtTextToSpeechAmazonSecretKey->text(), "SK");
    EXPECT_EQ(FForm->txtTextToSpeechAmazonRegion->text(), "eu-west-1");
}

TEST_F(MainWindow, AFailedSaveIsLoggedNotRaised) {
    // The folder does not exist, so the file cannot be written. The name is set before Start so
    // that the form works with it from the beginning.
    SetOpenAIChatBotSettingsFileName(FSandbox.File("no/such/folder/settings.ini"));
    Start();
    // A Qt message handler is a plain function pointer, so its lambda cannot capture a local; the
    // static vector takes the messages instead. It outlives the test, so it is cleared in case the
    // test is repeated in the same process.
    static std::vector<std::string> GWarnings;
    GWarnings.clear();
    const QtMessageHandler LOld = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& M) { GWarnings.push_back(M.toStdString()); });
    // Destructors do not let exceptions out by default, so one escaping here would end the
    // process. The log goes away with the window, so the message is sent through Qt's own logging.
    EXPECT_NO_THROW(FForm.reset());
    // The old handler is put back before the checks, because a fatal failure would return early
    // and leave the collecting one installed for later tests.
    qInstallMessageHandler(LOld);
    ASSERT_EQ(GWarnings.size(), 1u);
    EXPECT_TRUE(GWarnings[0].starts_with(RSSettingsNotSaved)) << GWarnings[0];
    EXPECT_NE(GWarnings[0].find("Unable to write to"), std::string::npos) << GWarnings[0];
}

//--- Pages, closing ------------------------------------------------------------------------

TEST_F(MainWindow, TheProviderChosenShowsItsPageAPositionSetInCodeDoesNot) {
    Start();
    // Position 0 comes last so that it has to switch back from another page.
    const struct {
        int Position;
        QWidget* Page;
    } KCases[] = {{1, FForm->tabTextToSpeechGoogle}, {2, FForm->tabTextToSpeechAmazon}, {0, FForm->tabTextToSpeechSystem}};
    for (const auto& C : KCases) {
        FForm->cboTextToSpeechProviders->setCurrentIndex(C.Position);
        // setCurrentIndex does not emit activated(), which Qt reserves for a choice by the user,
        // so the test emits it.
        emit FForm->cboTextToSpeechProviders->activated(C.Position);
        EXPECT_EQ(FForm->pageTextToSpeech->currentWidget(), C.Page) << C.Position;
    }
    // No activated() follows this time, so the System page left by the last case must stay
    // although the combo box now stands at Amazon.
    FForm->cboTextToSpeechProviders->setCurrentIndex(2);
    EXPECT_EQ(FForm->pageTextToSpeech->currentWidget(), FForm->tabTextToSpeechSystem);
}

TEST_F(MainWindow, ClosingOnlyHides) {
    Start();
    ASSERT_TRUE(FForm->isVisible());
    // close() returns false when the window refuses the close event. The form does refuse it and
    // hides itself, so it can be shown again from the menu.
    EXPECT_FALSE(FForm->close());
    EXPECT_FALSE(FForm->isVisible());
    // An exit requested by the closing could still be queued, so events are processed before the
    // check.
    test::ProcessFor(50);
    EXPECT_FALSE(Application().Terminated());
    FForm->Configuration1->trigger();
    EXPECT_TRUE(FForm->isVisible());
}

TEST_F(MainWindow, ShownCentredOnTheScreen) {
    Start();
    // The frame is centred, title bar included, and on the whole screen, not on the work area that
    // leaves out panels.
    EXPECT_EQ(FForm->frameGeometry().center(), FForm->screen()->geometry().center());
}

//--- Menus ------------------------------------------------------------------------------

TEST_F(MainWindow, TrayAndControlMenusAct) {
    Start("[OPENAI]\nAPI_KEY=\n");
    FForm->hide();
    struct TMenu {
        QAction *Start, *Stop, *Configuration, *Exit;
    };
    TFRMOpenAIChatBot_Controls* C = FForm->Controls();
    // Both menus go through the same steps on the same form. The second round checks that the
    // control window's actions reach the main form just as the tray's do.
    for (const TMenu& M : {TMenu{FForm->Start1, FForm->Stop1, FForm->Configuration1, FForm->Exit1},
                           TMenu{C->Start1, C->Stop1, C->Configuration1, C->Exit1}}) {
        M.Start->trigger();
        EXPECT_TRUE(FForm->Listening());
        M.Stop->trigger();
        EXPECT_FALSE(FForm->Listening());
        // Hidden again, because the Configuration action of the first round leaves the form
        // visible and the second check would then prove nothing.
        FForm->hide();
        M.Configuration->trigger();
        EXPECT_TRUE(FForm->isVisible());
        M.Exit->trigger();
        EXPECT_TRUE(Application().Terminated());
        EXPECT_EQ(Application().Run(), 0);
        // Exit leaves the application terminated. It is closed and initialized again so that the
        // second round's Exit has to set that state itself.
        Application().Finalize();
        Application().Initialize();
    }
    // The control window's button starts and stops.
    QTest::mouseClick(C->btnControlAudio, Qt::LeftButton);
    EXPECT_TRUE(FForm->Listening());
    QTest::mouseClick(C->btnControlAudio, Qt::LeftButton);
    EXPECT_FALSE(FForm->Listening());
}

// After start-up, what a menu action raises reaches the default display.
TEST_F(MainWindow, AFailingMenuActionIsShown) {
    // Clearing the handler sends the exception to the application's own message box, which the
    // test then answers.
    Application().OnException = nullptr;
    Start();
    // The form was started without a key, so nothing has tried to read the Google file yet. The
    // first attempt is the Start action below.
    FForm->cboTextToSpeechProviders->setCurrentIndex(1);
    FForm->txtTextToSpeechGoogleSettings->setText(QString::fromStdString(FSandbox.File("gone.json")));
    QString LText;
    int LIcon = 0;
    test::AnswerNextMessageBox([&](const QString& T, int I, int) {
        LText = T;
        LIcon = I;
    });
    FForm->Start1->trigger();
    EXPECT_TRUE(LText.contains("gone.json")) << LText.toStdString();
    EXPECT_TRUE(LText.endsWith(".")) << LText.toStdString();
    EXPECT_EQ(LIcon, QMessageBox::Critical);
    // The same kind of failure ends the program during start-up, but here the form is already
    // running, so the user sees the message and can correct the file name.
    EXPECT_FALSE(Application().Terminated());
    EXPECT_FALSE(FForm->Listening());
}

//--- Listening ---------------------------------------------------------------------------

TEST_F(MainWindow, StartCopiesTheConfigurationIntoTheComponents) {
    Start();
    FForm->txtAPIKey->setText("sk-x");
    FForm->cboSpeechToTextLanguage->setCurrentIndex(132);
    FForm->txtSpeechToTextModel->setText("whisper-9");
    FForm->txtSpeechToTextFilename->setText("mine.wav");
    FForm->cboSpeechToTextCaptureAudio->setCurrentIndex(0);
    FForm->cboTextToSpeechProviders->setCurrentIndex(2);
    FForm->cboTextToSpeechAmazonVoices->setCurrentIndex(37);
    FForm->txtTextToSpeechAmazonAccessKey->setText("AK");
    FForm->txtTextToSpeechAmazonSecretKey->setText("SK");
    FForm->txtTextToSpeechAmazonRegion->setText("eu-west-1");
    FForm->StartChatBot();
    // Stopping leaves the options in the components, so they can be read afterwards without a
    // recording going on.
    FForm->StopChatBot();
    EXPECT_EQ(FForm->ChatBot->OpenAIOptions().ApiKey, "sk-x");
    // The language code comes from the selected entry, whose text has the form es-Spanish; the
    // part before the dash is what the transcription gets.
    EXPECT_EQ(FForm->ChatBot->ChatBotOptions().Transcription.Language, "es");
    EXPECT_EQ(FForm->ChatBot->ChatBotOptions().Transcription.Model, "whisper-9");
    // No control for the chat model is set here; the window supplies this name itself.
    EXPECT_EQ(FForm->ChatBot->ChatBotOptions().ChatCompletion.Model, "gpt-3.5-turbo");
    EXPECT_EQ(FForm->AudioRecorderMCI->RecorderOptions().Filename, "mine.wav");
    EXPECT_EQ(FForm->AudioRecorderMCI->RecorderOptions().Mode, camoManual);
    EXPECT_EQ(FForm->ChatBot->AudioRecorder(), FForm->AudioRecorderMCI);
    EXPECT_EQ(FForm->ChatBot->TextToSpeech(), FForm->TextToSpeechAmazon);
    const TqzvTextToSpeechAmazonOptions& A = FForm->TextToSpeechAmazon->AmazonOptions();
    EXPECT_EQ(A.AWSOptions().AccessKey, "AK");
    EXPECT_EQ(A.AWSOptions().SecretKey, "SK");
    EXPECT_EQ(A.AWSOptions().Region, "eu-west-1");
    // The Amazon entry's text starts with the voice, as in Joanna_en-US_Female_Yes, and only that
    // first part becomes the VoiceId.
    EXPECT_EQ(A.VoiceId, "Mathieu");
    EXPECT_EQ(A.Engine, "standard");

    const std::string LAccount = FSandbox.File("account.json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // StartChatBot reads it.
    std::ofstream(LAccount) << "{\"client_email\": \"bot@example.com\"}\n";
    FForm->cboTextToSpeechProviders->setCurrentIndex(1);
    FForm->txtTextToSpeechGoogleSettings->setText(QString::fromStdString(LAccount));
    FForm->cboTextToSpeechGoogleVoices->setCurrentIndex(147);
    FForm->cboSpeechToTextCaptureAudio->setCurrentIndex(1);
    FForm->StartChatBot();
    FForm->StopChatBot();
    EXPECT_EQ(FForm->AudioRecorderMCI->RecorderOptions().Mode, camoAuto);
    EXPECT_EQ(FForm->ChatBot->TextToSpeech(), FForm->TextToSpeechGoogle);
    const TqzvTextToSpeechGoogleOptions& G = FForm->TextToSpeechGoogle->GoogleOptions();
    // The file was written with a bare line feed, but the text comes back with a carriage return
    // and line feed: the options hold it as lines and join them again.
    EXPECT_EQ(G.Settings().Text(), "{\"client_email\": \"bot@example.com\"}\r\n");
    // The three values are the parts of one entry, divided at the underscores. An entry such as
    // es-ES-Neural2-B_es-ES_MALE gives the voice, the language and the gender in that order.
    EXPECT_EQ(G.VoiceId, "fr-FR-Neural2-B");
    EXPECT_EQ(G.Language, "fr-FR");
    EXPECT_EQ(G.Gender, "MALE");

    FForm->cboTextToSpeechProviders->setCurrentIndex(0);
    FForm->StartChatBot();
    FForm->StopChatBot();
    EXPECT_EQ(FForm->ChatBot->TextToSpeech(), FForm->TextToSpeechSystem);
}

// Both cloud speakers share one player, which reports to whichever linked
// it last: starting with a provider links it to that one again, so the end
// of its answers resumes listening.
TEST_F(MainWindow, TheSharedPlayerReportsToTheProviderStarted) {
    Start();
    FForm->cboTextToSpeechProviders->setCurrentIndex(1);
    FForm->StartChatBot();
    FForm->StopChatBot();
    FForm->cboTextToSpeechProviders->setCurrentIndex(2);
    FForm->StartChatBot();
    FForm->StopChatBot();
    // The second start with Google is the one under test: Amazon has linked the player to itself
    // in between, so Google must take it back. With a single Google start the player's first link
    // could hide a missing one.
    FForm->cboTextToSpeechProviders->setCurrentIndex(1);
    FForm->StartChatBot();
    FForm->StopChatBot();
    // Listening must be off here, otherwise the check after OnStop could not tell a resumed
    // recording from one that never ended.
    ASSERT_FALSE(FForm->Listening());
    // The end of a played answer.
    ASSERT_TRUE(FForm->AudioPlayerMCI->OnStop);
    FForm->AudioPlayerMCI->OnStop(FForm->AudioPlayerMCI);
    EXPECT_TRUE(FForm->Listening());
    FForm->StopChatBot();
}

TEST_F(MainWindow, ChoosingAQuickConfigurationWhileListeningStopsFirst) {
    Start(WithKey());
    ASSERT_TRUE(FForm->Listening());
    FForm->cboQuickConfiguration->setCurrentIndex(4);
    // The signal stands for the user's choice; setting the index alone would not run the form's
    // handler.
    emit FForm->cboQuickConfiguration->activated(4);
    EXPECT_EQ(FForm->cboSpeechToTextLanguage->currentText(), "es-Spanish");
    EXPECT_EQ(FForm->cboTextToSpeechGoogleVoices->currentText(), "es-ES-Neural2-B_es-ES_MALE");
    EXPECT_EQ(FForm->cboTextToSpeechAmazonVoices->currentText(), "Sergio_es-ES_Male_Yes");
    // Listening stops before the prompt goes out; the spoken answer then
    // resumes it, as after every answer in the automatic mode.
    const std::vector<std::string> L = LogLines(*FForm);
    ASSERT_GE(L.size(), 4u);
    // Only the last three lines are compared, since the notice about the tray and the first
    // "#audio start" come from the start-up.
    EXPECT_EQ((std::vector<std::string>(L.end() - 3, L.end())),
              (std::vector<std::string>{"#audio stop", "[assistant] Vale.", "#audio start"}));
    EXPECT_TRUE(FForm->Listening());
    // The components hear of it only at the next start.
    EXPECT_EQ(FForm->ChatBot->ChatBotOptions().Transcription.Language, "en");
}

TEST_F(MainWindow, QuickConfigurationsSelectTheirEntries) {
    Start();
    // The seven indices match the seven entries of the quick configuration box, from English to
    // Polish. Each call must also move that box, which the voice commands rely on.
    for (int32_t I = 0; I < 7; ++I) {
        FForm->ApplyQuickConfiguration(I);
        const TOpenAIChatBotQuickConfiguration& C = KQuickConfigurations[static_cast<size_t>(I)];
        EXPECT_EQ(FForm->cboQuickConfiguration->currentIndex(), I);
        EXPECT_EQ(FForm->cboSpeechToTextLanguage->currentIndex(), C.Language);
        EXPECT_EQ(FForm->cboTextToSpeechGoogleVoices->currentIndex(), C.GoogleVoice);
        EXPECT_EQ(FForm->cboTextToSpeechAmazonVoices->currentIndex(), C.AmazonVoice);
    }
    // Without a selection nothing changes.
    FForm->cboQuickConfiguration->setCurrentIndex(-1);
    FForm->cboSpeechToTextLanguage->setCurrentIndex(0);
    // Qt reports -1 for a combo box without a selection. It is no valid index into
    // KQuickConfigurations, so the method must return before using the table.
    FForm->ApplyQuickConfiguration(-1);
    EXPECT_EQ(FForm->cboSpeechToTextLanguage->currentIndex(), 0);
}

//--- What the chat bot reports ------------------------------------------------------------

TEST_F(MainWindow, TranscriptsAndVoiceCommands) {
    Start();
    // One spoken text and what the handler must make of it: whether it is accepted, which quick
    // configuration it selects and whether it ends the program.
    struct TCase {
        const char* Text;
        bool Accept;
        int32_t Quick;  // -1: the selector stays
        bool Exit;
    };
    // Commands count as whole words, whatever the case or the punctuation around them: "Please
    // stop." is a command, "Nonstop" is not, and "English." selects entry 0 while "Englishman"
    // does nothing. The Spanish "éxito" and "exitoso" must not be taken for "exit". That command
    // has to stay in the last row, because nothing in the loop resets the terminated state.
    const TCase KCases[] = {
        {"What time is it?", true, -1, false},
        {"", false, -1, false},
        {"Please stop.", false, -1, false},
        {"Nonstop flights to Rome.", true, -1, false},
        {"Quiero hablar en español, por favor.", false, 4, false},
        {"italiano", false, 3, false},
        {"Say it in English.", false, 0, false},
        {"An Englishman in New York.", true, -1, false},
        {"The process exited.", true, -1, false},
        {"Fue un éxito, muy exitoso.", true, -1, false},
        {"exit", false, -1, true},
    };
    for (const TCase& C : KCases) {
        // German is entry 1 and no case asks for it, so a selector still at 1 means that nothing
        // was chosen, and 0, 3 or 4 must come from the text.
        FForm->cboQuickConfiguration->setCurrentIndex(1);
        FForm->memoLog->clear();
        bool LAccept = true;
        Transcribe(C.Text, LAccept);
        EXPECT_EQ(LAccept, C.Accept) << C.Text;
        const std::vector<std::string> L = LogLines(*FForm);
        ASSERT_FALSE(L.empty()) << C.Text;
        // The text is logged before it is judged, so even refused and empty ones appear. Commands
        // may add further lines, so only the first is compared.
        EXPECT_EQ(L[0], std::string("[user] ") + C.Text);
        EXPECT_EQ(FForm->cboQuickConfiguration->currentIndex(), C.Quick < 0 ? 1 : C.Quick) << C.Text;
        EXPECT_EQ(Application().Terminated(), C.Exit) << C.Text;
    }
}

TEST_F(MainWindow, AnswersAndErrorsAreLogged) {
    Start();
    // Removes the notice about the missing tray, so that the log can be compared as a whole.
    FForm->memoLog->clear();
    // Both handlers are called directly. The accented letters also show that the UTF-8 text
    // reaches the log and comes back unchanged.
    FForm->ChatBot->OnChatCompletion(FForm->ChatBot, "assistant", "Hola, ¿qué tal?");
    FForm->ChatBot->OnError(FForm->ChatBot, "The recording could not start: no microphone");
    EXPECT_EQ(LogLines(*FForm), (std::vector<std::string>{"[assistant] Hola, ¿qué tal?",
                                                          "#error The recording could not start: no microphone"}));
}

TEST_F(MainWindow, ARefusedRecordingNameIsLogged) {
    Start();
    FForm->txtSpeechToTextFilename->setText("..");
    FForm->memoLog->clear();
    // A refused name is reported through the log and not by an exception, so the call returns
    // normally. The single line also shows that no "#audio start" was logged.
    FForm->StartChatBot();
    EXPECT_FALSE(FForm->Listening());
    EXPECT_EQ(LogLines(*FForm), (std::vector<std::string>{"#error Invalid file name for the recording: \"..\""}));
}

}  // namespace
}  // namespace qzv
