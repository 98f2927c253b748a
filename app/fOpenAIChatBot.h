// The chat-bot program's main window and the owner of every component of
// the voice chat bot. It keeps the settings file, shows a log of the
// conversation and the configuration, runs the tray icon and its menu,
// turns the configuration into component settings when listening starts,
// applies quick configurations and acts on voice commands in what it hears.
// Made hidden at start-up; closing it only hides it.
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <array>
#include <cstdint>

#include "ai/components/qzvAI.h"
#include "app/OpenAIChatBot_Commands.h"
#include "app/OpenAIChatBot_Settings.h"
#include "platform/rtl/Classes.h"

class QAction;
class QComboBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QSystemTrayIcon;
class QTabWidget;

namespace qzv {

class TFRMOpenAIChatBot_Controls;

inline constexpr const char* RSInitializationError = "Initialization error: ";
inline constexpr const char* RSNoSystemTray = "#no system tray: the control window is the way in";
inline constexpr const char* RSSettingsNotSaved = "#error The settings were not saved: ";

class TFRMOpenAIChatBot : public QMainWindow, public TObject {
public:
    // Makes the window and runs its start-up (FormCreate): the tray icon,
    // the settings, listening or the configuration, the control window.
    static TOwned<TFRMOpenAIChatBot> Create();

    // The window's destruction (FormDestroy) hides the tray icon and saves
    // the settings; a failed save is logged, never raised.
    void BeforeDestruction() override;

    // The settings file into the controls, and back.
    void LoadSettings();
    void SaveSettings();
    // Appends a line to the log.
    void AddLog(const String& ALine);

    // Copies the configuration into the components and starts listening.
    virtual void StartChatBot();
    virtual void StopChatBot();
    // Selects quick configuration AIndex (when not negative; no change
    // event) and applies the one selected: the three lists, and its prompt
    // sent as a system message whose answer is spoken.
    virtual void ApplyQuickConfiguration(int32_t AIndex);
    virtual void ShowConfiguration();
    // Ends the program: the message loop ends, then the window goes and
    // saves the settings.
    virtual void ExitApplication();
    virtual void DoControlsStart(TObject* Sender);
    virtual void DoControlsStop(TObject* Sender);
    virtual void DoControlsConfiguration(TObject* Sender);
    virtual void DoControlsExit(TObject* Sender);
    virtual void SetControlsListening(bool AValue);
    // Makes the control window on first use (showing whether the chat bot
    // listens already), then shows it.
    virtual void ShowControls();

    // Fields of the selected voice and language entries.
    String GetGoogleVoiceId() const;
    String GetGoogleLanguage() const;
    String GetGoogleGender() const;
    String GetAmazonVoiceId() const;
    String GetAmazonEngine() const;
    String GetSpeechToTextLanguage() const;

    // True between the chat bot's OnAudioStart and OnAudioStop.
    bool Listening() const { return FListening; }
    TFRMOpenAIChatBot_Controls* Controls() const { return FControls.get(); }

    // The components (owned through FComponents).
    TqzvAIOpenAIChatBot* ChatBot;
    TqzvAudioRecorderMCI* AudioRecorderMCI;
    TqzvTextToSpeechSystem* TextToSpeechSystem;
    TqzvAudioPlayerMCI* AudioPlayerMCI;
    TqzvTextToSpeechGoogle* TextToSpeechGoogle;
    TqzvTextToSpeechAmazon* TextToSpeechAmazon;

    // Index 0: listening; 1: idle.
    std::array<QIcon, 2> icons;
    QSystemTrayIcon* qzvTrayIcon;
    QMenu* PopupMenu1;
    QAction* Start1;
    QAction* Stop1;
    QAction* Configuration1;
    QAction* Exit1;

    QTabWidget* pageMain;
    QWidget* tabLog;
    QPlainTextEdit* memoLog;
    QWidget* tabConfiguration;
    QLineEdit* txtAPIKey;
    QComboBox* cboQuickConfiguration;
    QTabWidget* pageConfiguration;
    QWidget* tabSpeechToText;
    QComboBox* cboSpeechToTextLanguage;
    QLineEdit* txtSpeechToTextModel;
    QLineEdit* txtSpeechToTextFilename;
    QComboBox* cboSpeechToTextCaptureAudio;
    QWidget* tabTextToSpeech;
    QComboBox* cboTextToSpeechProviders;
    QTabWidget* pageTextToSpeech;
    QWidget* tabTextToSpeechSystem;
    QWidget* tabTextToSpeechGoogle;
    QLineEdit* txtTextToSpeechGoogleSettings;
    QComboBox* cboTextToSpeechGoogleVoices;
    QWidget* tabTextToSpeechAmazon;
    QLineEdit* txtTextToSpeechAmazonAccessKey;
    QLineEdit* txtTextToSpeechAmazonSecretKey;
    QLineEdit* txtTextToSpeechAmazonRegion;
    QComboBox* cboTextToSpeechAmazonVoices;

protected:
    TFRMOpenAIChatBot();

    void FormCreate();
    void FormDestroy();
    // Refuses the close and hides the window (FormCloseQuery).
    void closeEvent(QCloseEvent* AEvent) override;
    // Centres the window on the screen when it is first shown.
    void showEvent(QShowEvent* AEvent) override;

    void ChatBotAudioStart(TObject* Sender);
    void ChatBotAudioStop(TObject* Sender);
    void ChatBotChatCompletion(TObject* Sender, const String& Role, const String& Content);
    void ChatBotTranscription(TObject* Sender, String& Text, bool& Accept);
    void ChatBotError(TObject* Sender, const String& AMessage);
    void cboQuickConfigurationChange();
    void cboTextToSpeechProvidersChange();
    void Start1Click() { StartChatBot(); }
    void Stop1Click() { StopChatBot(); }
    void Configuration1Click() { ShowConfiguration(); }
    void Exit1Click() { ExitApplication(); }

private:
    void MakeComponents();
    void MakeControls();
    void MakeTray();
    TOpenAIChatBotSettingsValues ControlValues() const;
    void SetControlValues(const TOpenAIChatBotSettingsValues& AValues);

    TComponent FComponents;
    TOpenAIChatBotSettings FSettings;
    TOwned<TFRMOpenAIChatBot_Controls> FControls;
    bool FListening = false;
    bool FCentred = false;
};

}  // namespace qzv
