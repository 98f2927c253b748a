/*
 * Turns the window's controls into a running voice chat bot and shows what it hears and answers.
 * The controls are the working copy of the settings: LoadSettings fills them from the file,
 * StartChatBot copies them into the components, and FormDestroy saves them. Tray menu, control
 * window and voice commands end in the same few methods, while the chat bot's events come back as
 * log lines, the tray icon and FListening. Start-up runs after construction, through Create. At
 * the end the settings are saved first, while the controls still exist, then the event handlers
 * are cleared and the components destroyed.
 */
#include "app/fOpenAIChatBot.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/Forms.h"
#include "app/OpenAIChatBot_Icons.h"
#include "app/OpenAIChatBot_Lists.h"
#include "app/fOpenAIChatBot_Controls.h"

namespace qzv {

//--- Helpers -------------------------------------------------------------------

namespace {

// The length is passed, so a text with a zero byte inside is not cut there. The bytes are read as
// UTF-8, which is also what S produces, so valid text survives a round trip through an edit.
QString Q(const String& AText) { return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size())); }

String S(const QString& AText) { return AText.toStdString(); }

// N comes from the array, so the fixed lists and the short arrays written in place both fit. The
// order of the items matters: settings and switches refer to entries by position, so a reordered
// list changes what a saved position selects.
template <size_t N>
QComboBox* DropDownList(QWidget* AParent, const char* AName, const std::array<const char*, N>& AItems,
                        int32_t AIndex) {
    auto* LBox = new QComboBox(AParent);
    LBox->setObjectName(AName);
    for (const char* I : AItems) LBox->addItem(QString::fromUtf8(I));
    LBox->setCurrentIndex(AIndex);
    return LBox;
}

// Password mode masks the display only; text() still returns what was typed, and both saving and
// StartChatBot rely on that.
QLineEdit* Edit(QWidget* AParent, const char* AName, const char* AText = "", bool APassword = false) {
    auto* LEdit = new QLineEdit(QString::fromUtf8(AText), AParent);
    LEdit->setObjectName(AName);
    if (APassword) LEdit->setEchoMode(QLineEdit::Password);
    return LEdit;
}

// The page comes back without a layout; the caller gives it one if it is to hold controls.
QWidget* Page(QTabWidget* APages, const char* AName, const char* ACaption) {
    auto* LPage = new QWidget(APages);
    LPage->setObjectName(AName);
    APages->addTab(LPage, ACaption);
    return LPage;
}

}  // namespace

//--- Construction ----------------------------------------------------------------

TOwned<TFRMOpenAIChatBot> TFRMOpenAIChatBot::Create() {
    // The constructor has finished before start-up runs, so virtual calls such as StartChatBot
    // dispatch normally. The owner already holds the window, so an exception that escapes
    // FormCreate still releases it.
    TOwned<TFRMOpenAIChatBot> LForm(new TFRMOpenAIChatBot());
    LForm->FormCreate();
    return LForm;
}

// The file name is taken once, here; a call of SetOpenAIChatBotSettingsFileName after this does
// not move this window's settings. The icons come before MakeTray, which reads icons[1]. Nothing
// is loaded from the file yet.
TFRMOpenAIChatBot::TFRMOpenAIChatBot() : FSettings(OpenAIChatBotSettingsFileName()) {
    setObjectName("FRMOpenAIChatBot");
    setWindowTitle("OpenAI ChatBot - Vantoly Software");
    resize(959, 697);
    icons = {TrayIcon(true), TrayIcon(false)};
    MakeComponents();
    MakeControls();
    MakeTray();
}

// Sets design values. StartChatBot later overwrites those that have a control, such as the
// transcription model, recorder file and mode, and the chosen speaker's voice. The rest, such as
// the chat model, the recorder's levels and the answer's file name, have no control and stay as
// set here.
void TFRMOpenAIChatBot::MakeComponents() {
    ChatBot = new TqzvAIOpenAIChatBot(&FComponents);
    ChatBot->OpenAIOptions().LogOptions.Enabled = false;
    ChatBot->ChatBotOptions().Transcription.Model = "whisper-1";
    ChatBot->ChatBotOptions().ChatCompletion.Model = "gpt-3.5-turbo";
    // The handlers capture this window, so BeforeDestruction has to clear them before its parts
    // go.
    ChatBot->OnAudioStart = [this](TObject* Sender) { ChatBotAudioStart(Sender); };
    ChatBot->OnAudioStop = [this](TObject* Sender) { ChatBotAudioStop(Sender); };
    ChatBot->OnChatCompletion = [this](TObject* Sender, const String& Role, const String& Content) {
        ChatBotChatCompletion(Sender, Role, Content);
    };
    // Text and Accept are references: what ChatBotTranscription puts in Accept goes back to the
    // chat bot as the answer to whether the words are to be used.
    ChatBot->OnTranscription = [this](TObject* Sender, String& Text, bool& Accept) {
        ChatBotTranscription(Sender, Text, Accept);
    };
    ChatBot->OnError = [this](TObject* Sender, const String& AMessage) { ChatBotError(Sender, AMessage); };

    AudioRecorderMCI = new TqzvAudioRecorderMCI(&FComponents);
    AudioRecorderMCI->MCIOptions().LevelMin = 1;
    AudioRecorderMCI->MCIOptions().StopAfter = 2;
    AudioRecorderMCI->RecorderOptions().Mode = camoAuto;
    // Holds until the first start, when the text of txtSpeechToTextFilename replaces it.
    AudioRecorderMCI->RecorderOptions().Filename = "qzvCaptureAudio.wav";

    TextToSpeechSystem = new TqzvTextToSpeechSystem(&FComponents);

    // Made before the speakers that link it, so that it goes after them.
    AudioPlayerMCI = new TqzvAudioPlayerMCI(&FComponents);

    TextToSpeechGoogle = new TqzvTextToSpeechGoogle(&FComponents);
    TextToSpeechGoogle->SetAudioPlayer(AudioPlayerMCI);
    TqzvTextToSpeechGoogleOptions& LGoogle = TextToSpeechGoogle->GoogleOptions();
    LGoogle.AudioEncoding = "MP3";
    LGoogle.FileName = "qzvResponse.mp3";
    LGoogle.Gender = "FEMALE";
    LGoogle.Language = "es-ES";
    LGoogle.VoiceId = "es-ES-Neural2-C";

    TextToSpeechAmazon = new TqzvTextToSpeechAmazon(&FComponents);
    // Being the second link, this leaves the shared player reporting to the Amazon speaker,
    // whichever provider is chosen; StartChatBot therefore links again.
    TextToSpeechAmazon->SetAudioPlayer(AudioPlayerMCI);
    TqzvTextToSpeechAmazonOptions& LAmazon = TextToSpeechAmazon->AmazonOptions();
    LAmazon.AWSOptions().Region = "us-east-1";
    LAmazon.Engine = "neural";
    LAmazon.FileName = "qzvResponse.mp3";
    LAmazon.OutputFormat = "mp3";
    LAmazon.TextType = "text";
    LAmazon.VoiceId = "Joanna";
}

// The values given to the controls here double as defaults for the settings: LoadSettings begins
// from them, so a key missing from the file keeps what is set here. They match the defaults of
// TOpenAIChatBotSettingsValues and should be changed together with them.
void TFRMOpenAIChatBot::MakeControls() {
    auto* LClient = new QWidget(this);
    LClient->setObjectName("pnlClient");
    setCentralWidget(LClient);
    auto* LClientLayout = new QVBoxLayout(LClient);
    LClientLayout->setContentsMargins(0, 0, 0, 0);
    pageMain = new QTabWidget(LClient);
    pageMain->setObjectName("pageMain");
    LClientLayout->addWidget(pageMain);

    tabLog = Page(pageMain, "tabLog", "Log");
    memoLog = new QPlainTextEdit(tabLog);
    memoLog->setObjectName("memoLog");
    (new QVBoxLayout(tabLog))->addWidget(memoLog);

    tabConfiguration = Page(pageMain, "tabConfiguration", "Configuration");
    auto* LConfigurationLayout = new QVBoxLayout(tabConfiguration);
    auto* LTop = new QWidget(tabConfiguration);
    LTop->setObjectName("pnlConfigurationTop");
    auto* LTopLayout = new QGridLayout(LTop);
    txtAPIKey = Edit(LTop, "txtAPIKey", "", true);
    cboQuickConfiguration = new QComboBox(LTop);
    cboQuickConfiguration->setObjectName("cboQuickConfiguration");
    // Entries go in table order, because ApplyQuickConfiguration uses the list position as the
    // index into KQuickConfigurations.
    for (const TOpenAIChatBotQuickConfiguration& C : KQuickConfigurations) cboQuickConfiguration->addItem(C.Entry);
    // Selects the first entry without applying it: the lists keep their own defaults and no prompt
    // is sent until the user or a voice command picks a configuration.
    cboQuickConfiguration->setCurrentIndex(0);
    LTopLayout->addWidget(new QLabel("OpenAI API Key:", LTop), 0, 0);
    LTopLayout->addWidget(txtAPIKey, 0, 1);
    LTopLayout->addWidget(new QLabel("Quick Configuration:", LTop), 1, 0);
    LTopLayout->addWidget(cboQuickConfiguration, 1, 1);
    LConfigurationLayout->addWidget(LTop);

    pageConfiguration = new QTabWidget(tabConfiguration);
    pageConfiguration->setObjectName("pageConfiguration");
    LConfigurationLayout->addWidget(pageConfiguration, 1);

    tabSpeechToText = Page(pageConfiguration, "tabSpeechToText", "SpeechToText");
    auto* LSpeechToText = new QFormLayout(tabSpeechToText);
    cboSpeechToTextLanguage = DropDownList(tabSpeechToText, "cboSpeechToTextLanguage", KLanguages, KDefaultLanguage);
    txtSpeechToTextModel = Edit(tabSpeechToText, "txtSpeechToTextModel", "whisper-1");
    txtSpeechToTextFilename = Edit(tabSpeechToText, "txtSpeechToTextFilename", "qzvSpeechToText.wav");
    // StartChatBot tests for position 0 as Manual, so the order of these two is fixed.
    cboSpeechToTextCaptureAudio =
        DropDownList(tabSpeechToText, "cboSpeechToTextCaptureAudio", std::array<const char*, 2>{"Manual", "Auto"}, 1);
    LSpeechToText->addRow("Language:", cboSpeechToTextLanguage);
    LSpeechToText->addRow("Model:", txtSpeechToTextModel);
    LSpeechToText->addRow("Filename:", txtSpeechToTextFilename);
    LSpeechToText->addRow("Capture Audio:", cboSpeechToTextCaptureAudio);

    tabTextToSpeech = Page(pageConfiguration, "tabTextToSpeech", "TextToSpeech");
    auto* LTextToSpeech = new QVBoxLayout(tabTextToSpeech);
    auto* LProvider = new QFormLayout();
    // These positions are the cases of the switches in StartChatBot and
    // cboTextToSpeechProvidersChange, and the saved Provider value. A new provider needs a case in
    // both.
    cboTextToSpeechProviders = DropDownList(tabTextToSpeech, "cboTextToSpeechProviders",
                                            std::array<const char*, 3>{"System", "Google", "Amazon"}, 0);
    LProvider->addRow("Provider:", cboTextToSpeechProviders);
    LTextToSpeech->addLayout(LProvider);
    // Turning these tabs by hand does not choose a provider; StartChatBot looks at the list above
    // and nothing else.
    pageTextToSpeech = new QTabWidget(tabTextToSpeech);
    pageTextToSpeech->setObjectName("pageTextToSpeech");
    LTextToSpeech->addWidget(pageTextToSpeech, 1);

    tabTextToSpeechSystem = Page(pageTextToSpeech, "tabTextToSpeechSystem", "System");
    tabTextToSpeechGoogle = Page(pageTextToSpeech, "tabTextToSpeechGoogle", "Google");
    auto* LGoogle = new QFormLayout(tabTextToSpeechGoogle);
    txtTextToSpeechGoogleSettings = Edit(tabTextToSpeechGoogle, "txtTextToSpeechGoogleSettings");
    cboTextToSpeechGoogleVoices =
        DropDownList(tabTextToSpeechGoogle, "cboTextToSpeechGoogleVoices", KGoogleVoices, KDefaultGoogleVoice);
    LGoogle->addRow("Settings Filename:", txtTextToSpeechGoogleSettings);
    LGoogle->addRow("Voice Id:", cboTextToSpeechGoogleVoices);
    tabTextToSpeechAmazon = Page(pageTextToSpeech, "tabTextToSpeechAmazon", "Amazon");
    auto* LAmazon = new QFormLayout(tabTextToSpeechAmazon);
    txtTextToSpeechAmazonAccessKey = Edit(tabTextToSpeechAmazon, "txtTextToSpeechAmazonAccessKey");
    txtTextToSpeechAmazonSecretKey = Edit(tabTextToSpeechAmazon, "txtTextToSpeechAmazonSecretKey", "", true);
    txtTextToSpeechAmazonRegion = Edit(tabTextToSpeechAmazon, "txtTextToSpeechAmazonRegion");
    cboTextToSpeechAmazonVoices =
        DropDownList(tabTextToSpeechAmazon, "cboTextToSpeechAmazonVoices", KAmazonVoices, KDefaultAmazonVoice);
    LAmazon->addRow("Access Key:", txtTextToSpeechAmazonAccessKey);
    LAmazon->addRow("Secret Key:", txtTextToSpeechAmazonSecretKey);
    LAmazon->addRow("Region:", txtTextToSpeechAmazonRegion);
    LAmazon->addRow("Voice Id:", cboTextToSpeechAmazonVoices);

    pageMain->setCurrentWidget(tabConfiguration);

    // The user's choices only: a position set in code fires nothing.
    QObject::connect(cboQuickConfiguration, &QComboBox::activated, this,
                     GuardedSlot([this] { cboQuickConfigurationChange(); }));
    QObject::connect(cboTextToSpeechProviders, &QComboBox::activated, this,
                     GuardedSlot([this] { cboTextToSpeechProvidersChange(); }));
}

void TFRMOpenAIChatBot::MakeTray() {
    // MakeControlMenu fills in the four action pointers, so the connections below have to follow
    // it.
    PopupMenu1 = MakeControlMenu(this, Start1, Stop1, Configuration1, Exit1);
    QObject::connect(Start1, &QAction::triggered, this, GuardedSlot([this] { Start1Click(); }));
    QObject::connect(Stop1, &QAction::triggered, this, GuardedSlot([this] { Stop1Click(); }));
    QObject::connect(Configuration1, &QAction::triggered, this, GuardedSlot([this] { Configuration1Click(); }));
    QObject::connect(Exit1, &QAction::triggered, this, GuardedSlot([this] { Exit1Click(); }));

    qzvTrayIcon = new QSystemTrayIcon(icons[1], this);
    qzvTrayIcon->setObjectName("qzvTrayIcon");
    // The tray icon does not take ownership of the menu, so the menu must live as long as the icon
    // can show it.
    qzvTrayIcon->setContextMenu(PopupMenu1);
}

//--- Start-up and end ----------------------------------------------------------------

void TFRMOpenAIChatBot::FormCreate() {
    // Covers the whole start-up, including a failure of StartChatBot with the stored settings. The
    // message box has no parent, since the main window may still be hidden.
    try {
        qzvTrayIcon->setIcon(icons[1]);
        qzvTrayIcon->show();
        if (!QSystemTrayIcon::isSystemTrayAvailable()) AddLog(RSNoSystemTray);
        LoadSettings();
        // A stored API key decides how the program opens. With one, listening starts at once and
        // the main window stays hidden with its log in front; without one, the configuration is
        // shown so that the key can be entered.
        if (!txtAPIKey->text().isEmpty()) {
            pageMain->setCurrentWidget(tabLog);
            StartChatBot();
        } else {
            pageMain->setCurrentWidget(tabConfiguration);
            ShowConfiguration();
        }
        // Comes last and runs in both cases, so there is a visible way to control the program even
        // without a tray.
        ShowControls();
    } catch (const std::exception& E) {
        QMessageBox::critical(nullptr, "Error", Q(RSInitializationError + String(E.what())), QMessageBox::Ok);
        // Only asks the message loop to end; Create still returns the window, which is then
        // destroyed in the usual way.
        ExitApplication();
    }
}

void TFRMOpenAIChatBot::BeforeDestruction() {
    // Has to come first: saving reads the edits, and a failed save is written to the log.
    FormDestroy();
    // Nothing reaches the window from here on, while its parts go.
    ChatBot->OnAudioStart = nullptr;
    ChatBot->OnAudioStop = nullptr;
    ChatBot->OnChatCompletion = nullptr;
    ChatBot->OnTranscription = nullptr;
    ChatBot->OnError = nullptr;
    // Done while the window is still whole. An event raised by a component as it shuts down finds
    // no handler, thanks to the lines above.
    FComponents.DestroyComponents();
    FControls.reset();
    TObject::BeforeDestruction();
}

void TFRMOpenAIChatBot::FormDestroy() {
    qzvTrayIcon->hide();
    try {
        // An exception leaving here would skip the rest of BeforeDestruction, so it is caught. The
        // log disappears with the window; the warning is what remains to be read afterwards. Its
        // "%s%s" format keeps a percent sign in the message from being taken as a format.
        SaveSettings();
    } catch (const std::exception& E) {
        AddLog(RSSettingsNotSaved + String(E.what()));
        qWarning("%s%s", RSSettingsNotSaved, E.what());
    }
}

void TFRMOpenAIChatBot::closeEvent(QCloseEvent* AEvent) {
    // Accepting the close is not the way out of the program; ExitApplication is. Hiding neither
    // stops listening nor saves the settings.
    AEvent->ignore();
    hide();
}

void TFRMOpenAIChatBot::showEvent(QShowEvent* AEvent) {
    QMainWindow::showEvent(AEvent);
    // Later shows keep the place the user gave the window.
    if (FCentred) return;
    FCentred = true;
    if (QScreen* LScreen = screen()) {
        QRect LFrame = frameGeometry();
        // Works on the frame, title bar included, because move() places the frame's corner. For a
        // 1920 x 1080 screen at 0,0 the centre is 959,539; a frame of 959 x 697 then gets its top
        // left corner at 480,191.
        LFrame.moveCenter(LScreen->geometry().center());
        move(LFrame.topLeft());
    }
}

//--- Settings --------------------------------------------------------------------------

TOpenAIChatBotSettingsValues TFRMOpenAIChatBot::ControlValues() const {
    // Must cover the same fields as SetControlValues. A field left out here would keep its design
    // value and be saved over the user's. A list with nothing selected gives -1, which the next
    // Load takes as missing.
    TOpenAIChatBotSettingsValues V;
    V.ApiKey = S(txtAPIKey->text());
    V.Language = cboSpeechToTextLanguage->currentIndex();
    V.Model = S(txtSpeechToTextModel->text());
    V.Filename = S(txtSpeechToTextFilename->text());
    V.CaptureAudio = cboSpeechToTextCaptureAudio->currentIndex();
    V.Provider = cboTextToSpeechProviders->currentIndex();
    V.GoogleSettings = S(txtTextToSpeechGoogleSettings->text());
    V.GoogleVoice = cboTextToSpeechGoogleVoices->currentIndex();
    V.AmazonVoice = cboTextToSpeechAmazonVoices->currentIndex();
    V.AmazonAccessKey = S(txtTextToSpeechAmazonAccessKey->text());
    V.AmazonSecretKey = S(txtTextToSpeechAmazonSecretKey->text());
    V.AmazonRegion = S(txtTextToSpeechAmazonRegion->text());
    return V;
}

// Setting positions in code does not emit activated, so the provider's page does not follow by
// itself.
void TFRMOpenAIChatBot::SetControlValues(const TOpenAIChatBotSettingsValues& V) {
    txtAPIKey->setText(Q(V.ApiKey));
    cboSpeechToTextLanguage->setCurrentIndex(V.Language);
    txtSpeechToTextModel->setText(Q(V.Model));
    txtSpeechToTextFilename->setText(Q(V.Filename));
    cboSpeechToTextCaptureAudio->setCurrentIndex(V.CaptureAudio);
    cboTextToSpeechProviders->setCurrentIndex(V.Provider);
    txtTextToSpeechGoogleSettings->setText(Q(V.GoogleSettings));
    cboTextToSpeechGoogleVoices->setCurrentIndex(V.GoogleVoice);
    cboTextToSpeechAmazonVoices->setCurrentIndex(V.AmazonVoice);
    txtTextToSpeechAmazonAccessKey->setText(Q(V.AmazonAccessKey));
    txtTextToSpeechAmazonSecretKey->setText(Q(V.AmazonSecretKey));
    txtTextToSpeechAmazonRegion->setText(Q(V.AmazonRegion));
}

void TFRMOpenAIChatBot::LoadSettings() {
    // Load changes just the keys it finds, so it is handed the current contents of the controls. A
    // file that holds the model alone, for example, leaves the language list where it was.
    TOpenAIChatBotSettingsValues LValues = ControlValues();
    for (const String& L : FSettings.Load(LValues)) AddLog(L);
    SetControlValues(LValues);
    // Brings the loaded provider's page to the front, which the user's own choice would otherwise
    // do.
    cboTextToSpeechProvidersChange();
}

// It has to be the same FSettings that loaded: it remembers which stored keys did not decrypt, and
// so leaves them in the file when their edits are unchanged.
void TFRMOpenAIChatBot::SaveSettings() { FSettings.Save(ControlValues()); }

// Plain text, so markup in an answer is shown as it is and not interpreted. Like other widget
// calls, this belongs on the GUI thread.
void TFRMOpenAIChatBot::AddLog(const String& ALine) { memoLog->appendPlainText(Q(ALine)); }

//--- Listening -------------------------------------------------------------------------

void TFRMOpenAIChatBot::StartChatBot() {
    // The controls are read afresh at each start; an edit made while the chat bot listens waits
    // for the next one.
    ChatBot->OpenAIOptions().ApiKey = S(txtAPIKey->text());
    ChatBot->ChatBotOptions().Transcription.Language = GetSpeechToTextLanguage();
    ChatBot->ChatBotOptions().Transcription.Model = S(txtSpeechToTextModel->text());
    AudioRecorderMCI->RecorderOptions().Filename = S(txtSpeechToTextFilename->text());
    // Anything but position 0 means automatic capture, also -1 when nothing is selected.
    AudioRecorderMCI->RecorderOptions().Mode = cboSpeechToTextCaptureAudio->currentIndex() == 0 ? camoManual : camoAuto;
    // Just the chosen provider's options are copied; the other speakers keep what they had.
    switch (cboTextToSpeechProviders->currentIndex()) {
        case 0:
            ChatBot->SetTextToSpeech(TextToSpeechSystem);
            break;
        case 1: {
            TqzvTextToSpeechGoogleOptions& LOptions = TextToSpeechGoogle->GoogleOptions();
            // With an empty filename nothing is loaded, and settings loaded at an earlier start
            // stay in place.
            if (!txtTextToSpeechGoogleSettings->text().isEmpty())
                LOptions.Settings().LoadFromFile(S(txtTextToSpeechGoogleSettings->text()));
            // Voice, gender and language come out of one list entry, so they agree with each
            // other.
            LOptions.VoiceId = GetGoogleVoiceId();
            LOptions.Gender = GetGoogleGender();
            LOptions.Language = GetGoogleLanguage();
            // The one player reports to the speaker that linked it last.
            TextToSpeechGoogle->SetAudioPlayer(AudioPlayerMCI);
            ChatBot->SetTextToSpeech(TextToSpeechGoogle);
            break;
        }
        case 2: {
            TqzvTextToSpeechAmazonOptions& LOptions = TextToSpeechAmazon->AmazonOptions();
            LOptions.AWSOptions().AccessKey = S(txtTextToSpeechAmazonAccessKey->text());
            LOptions.AWSOptions().SecretKey = S(txtTextToSpeechAmazonSecretKey->text());
            LOptions.AWSOptions().Region = S(txtTextToSpeechAmazonRegion->text());
            LOptions.VoiceId = GetAmazonVoiceId();
            // Taken from the same entry as the voice, so that a change of voice brings its engine
            // along.
            LOptions.Engine = GetAmazonEngine();
            // After a run with Google the player would otherwise still report to that speaker.
            TextToSpeechAmazon->SetAudioPlayer(AudioPlayerMCI);
            ChatBot->SetTextToSpeech(TextToSpeechAmazon);
            break;
        }
        // With nothing selected (-1) the chat bot keeps the speaker it already had.
        default:
            break;
    }
    // Recorder, speaker and options are all in place before Start. FListening is not set here; it
    // changes when OnAudioStart arrives.
    ChatBot->SetAudioRecorder(AudioRecorderMCI);
    ChatBot->Start();
}

void TFRMOpenAIChatBot::StopChatBot() { ChatBot->Stop(); }

void TFRMOpenAIChatBot::ShowConfiguration() {
    // show() alone does not bring forward a window that is already open behind others; the two
    // calls after it do.
    show();
    raise();
    activateWindow();
}

// Returns to the caller at once, so the code after a call still runs; the settings are saved
// later, when the window is destroyed.
void TFRMOpenAIChatBot::ExitApplication() { Application().Terminate(); }

void TFRMOpenAIChatBot::ApplyQuickConfiguration(int32_t AIndex) {
    // Voice commands pass a position; the list's own handler passes -1, as the user has already
    // selected the entry.
    if (AIndex >= 0) cboQuickConfiguration->setCurrentIndex(AIndex);
    // Read back from the list instead of trusting AIndex: a position past the last entry leaves
    // nothing selected, gives -1 here and ends in the return below.
    const int32_t LPosition = cboQuickConfiguration->currentIndex();
    if (LPosition < 0 || LPosition >= static_cast<int32_t>(KQuickConfigurations.size())) return;
    const TOpenAIChatBotQuickConfiguration& C = KQuickConfigurations[static_cast<size_t>(LPosition)];
    // These move the lists only. The components take the new language and voices at the next
    // StartChatBot, and the provider stays as it was.
    cboSpeechToTextLanguage->setCurrentIndex(C.Language);
    cboTextToSpeechGoogleVoices->setCurrentIndex(C.GoogleVoice);
    cboTextToSpeechAmazonVoices->setCurrentIndex(C.AmazonVoice);
    ChatBot->ChatAsSystem(C.Prompt, true);
}

//--- The control window ----------------------------------------------------------------

void TFRMOpenAIChatBot::ShowControls() {
    if (!FControls) {
        FControls.reset(new TFRMOpenAIChatBot_Controls());
        // Set before the window is shown, so its first click already has a handler. They capture
        // this window, which is why BeforeDestruction releases FControls itself.
        FControls->OnControlStart = [this](TObject* Sender) { DoControlsStart(Sender); };
        FControls->OnControlStop = [this](TObject* Sender) { DoControlsStop(Sender); };
        FControls->OnControlConfiguration = [this](TObject* Sender) { DoControlsConfiguration(Sender); };
        FControls->OnControlExit = [this](TObject* Sender) { DoControlsExit(Sender); };
        // Listening may have begun before the window existed.
        FControls->SetListening(FListening);
    }
    FControls->show();
}

// These lead to the same methods as the tray menu, so both ways in behave alike; an override of
// StartChatBot, for instance, serves both.
void TFRMOpenAIChatBot::DoControlsStart(TObject*) { StartChatBot(); }
void TFRMOpenAIChatBot::DoControlsStop(TObject*) { StopChatBot(); }
void TFRMOpenAIChatBot::DoControlsConfiguration(TObject*) { ShowConfiguration(); }
void TFRMOpenAIChatBot::DoControlsExit(TObject*) { ExitApplication(); }

void TFRMOpenAIChatBot::SetControlsListening(bool AValue) {
    // During start-up listening can begin before there is a control window; the state is then not
    // lost, as ShowControls passes FListening on.
    if (FControls) FControls->SetListening(AValue);
}

//--- Fields of the selected entries ---------------------------------------------------

String TFRMOpenAIChatBot::GetGoogleVoiceId() const { return VoiceField(S(cboTextToSpeechGoogleVoices->currentText()), 0); }
// The fields are cut from the visible entry text: 0 is the voice, 1 the language, 2 the gender.
// Rewording an entry in the lists therefore changes what is sent to the speech service.
String TFRMOpenAIChatBot::GetGoogleLanguage() const {
    return VoiceField(S(cboTextToSpeechGoogleVoices->currentText()), 1);
}
String TFRMOpenAIChatBot::GetGoogleGender() const { return VoiceField(S(cboTextToSpeechGoogleVoices->currentText()), 2); }
String TFRMOpenAIChatBot::GetAmazonVoiceId() const { return VoiceField(S(cboTextToSpeechAmazonVoices->currentText()), 0); }
String TFRMOpenAIChatBot::GetAmazonEngine() const { return AmazonEngine(S(cboTextToSpeechAmazonVoices->currentText())); }
// Derived from the entry's text, so the list entries and LanguageCode have to stay in step.
String TFRMOpenAIChatBot::GetSpeechToTextLanguage() const {
    return LanguageCode(S(cboSpeechToTextLanguage->currentText()));
}

//--- Handlers --------------------------------------------------------------------------

void TFRMOpenAIChatBot::ChatBotAudioStart(TObject*) {
    // Follows the chat bot's events and not the calls of Start and Stop. It is set before the
    // rest, so a control window made from now on begins in the right state.
    FListening = true;
    SetControlsListening(true);
    AddLog("#audio start");
    qzvTrayIcon->setIcon(icons[0]);
}

void TFRMOpenAIChatBot::ChatBotAudioStop(TObject*) {
    FListening = false;
    SetControlsListening(false);
    qzvTrayIcon->setIcon(icons[1]);
    AddLog("#audio stop");
}

void TFRMOpenAIChatBot::ChatBotChatCompletion(TObject*, const String& Role, const String& Content) {
    // Role "assistant" with content "Hola" is logged as "[assistant] Hola", the same form that
    // ChatBotTranscription uses for the user's words.
    AddLog("[" + Role + "] " + Content);
}

void TFRMOpenAIChatBot::ChatBotTranscription(TObject*, String& Text, bool& Accept) {
    // Empty text is refused from the start. The switch below can only withdraw acceptance, never
    // grant it, and the words are logged either way.
    Accept = !Text.empty();
    AddLog("[user] " + Text);
    const TOpenAIChatBotVoiceCommand LCommand = FindVoiceCommand(Text);
    switch (LCommand) {
        case vcEnglish:
        case vcItalian:
        case vcSpanish:
            // The configuration sends its own prompt, so the spoken command must not go out as a
            // message too. Unlike a choice in the list, this does not stop listening first.
            ApplyQuickConfiguration(QuickConfigurationOf(LCommand));
            Accept = false;
            break;
        case vcStop:
            Accept = false;
            break;
        case vcExit:
            // The call returns before the program ends, so the words still have to be refused.
            ExitApplication();
            Accept = false;
            break;
        case vcNone:
            break;
    }
}

// An error is only logged; FListening and the icon wait for OnAudioStop.
void TFRMOpenAIChatBot::ChatBotError(TObject*, const String& AMessage) { AddLog("#error " + AMessage); }

void TFRMOpenAIChatBot::cboQuickConfigurationChange() {
    // Listening is not started again here. The next start, by the user, copies the newly selected
    // lists into the components.
    if (FListening) StopChatBot();
    ApplyQuickConfiguration(-1);
}

void TFRMOpenAIChatBot::cboTextToSpeechProvidersChange() {
    // Runs for the user's choice and from LoadSettings. With no provider selected the page in
    // front stays.
    switch (cboTextToSpeechProviders->currentIndex()) {
        case 0: pageTextToSpeech->setCurrentWidget(tabTextToSpeechSystem); break;
        case 1: pageTextToSpeech->setCurrentWidget(tabTextToSpeechGoogle); break;
        case 2: pageTextToSpeech->setCurrentWidget(tabTextToSpeechAmazon); break;
        default: break;
    }
}

}  // namespace qzv
