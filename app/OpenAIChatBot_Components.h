// The components the chat-bot window owns and drives, in one place: the
// recorder, player and system speaker of the AI pack, and the chat bot with
// its Google and Amazon speakers.
//
// Until the pack's chat bot and cloud speakers are built, this header holds
// stand-ins of theirs with the same names and members: they record and
// report like the real ones, but nothing is transcribed, asked or spoken
// (each such request reports or raises "not built"). Replacing them by the
// pack's units changes nothing else of the program.
#pragma once

#include <functional>

#include "ai/components/qzvAI.h"
#include "ai/speech/qzvAI_TextToSpeech.h"
#include "foundation/base/qzvBase_Classes.h"
#include "platform/rtl/Classes.h"

namespace qzv {

inline constexpr const char* RSComponentNotBuilt = "%s is not part of this build yet";

//--- The chat bot ----------------------------------------------------------------------

struct TqzvHttpLogFile {
    bool Enabled = true;
    String FileName;
};

struct TqzvHTTPOpenAI_Options {
    String ApiKey;
    TqzvHttpLogFile LogOptions;
};

struct TqzvHTTPOpenAIChatBot_Transcription {
    String Language;
    String Model = "whisper-1";
};

struct TqzvHTTPOpenAIChatBot_ChatCompletion {
    String Model = "gpt-3.5-turbo";
};

struct TqzvHTTPOpenAIChatBot_Options {
    TqzvHTTPOpenAIChatBot_Transcription Transcription;
    TqzvHTTPOpenAIChatBot_ChatCompletion ChatCompletion;
};

using TqzvOpenAIAudioStart = TNotifyEvent;
using TqzvOpenAIAudioStop = TNotifyEvent;
using TqzvOpenAITranscription = std::function<void(TObject* Sender, String& Text, bool& Accept)>;
using TqzvOpenAIChatCompletion = std::function<void(TObject* Sender, const String& Role, const String& Content)>;
using TqzvAIErrorEvent = std::function<void(TObject* Sender, const String& AMessage)>;

class TqzvAIOpenAIChatBot : public TqzvComponent_Base {
public:
    explicit TqzvAIOpenAIChatBot(TComponent* AOwner = nullptr);
    void BeforeDestruction() override;

    TqzvHTTPOpenAI_Options& OpenAIOptions() { return FOpenAIOptions; }
    TqzvHTTPOpenAIChatBot_Options& ChatBotOptions() { return FChatBotOptions; }

    TqzvTextToSpeech* TextToSpeech() const { return FTextToSpeech; }
    void SetTextToSpeech(TqzvTextToSpeech* AValue);
    TqzvAudioRecorder* AudioRecorder() const { return FAudioRecorder; }
    void SetAudioRecorder(TqzvAudioRecorder* AValue);

    void Start();
    void Stop();
    void ChatAsUser(const String& AText);
    void ChatAsSystem(const String& AText, bool ATextToSpeech);

    TqzvOpenAIAudioStart OnAudioStart;
    TqzvOpenAIAudioStop OnAudioStop;
    TqzvOpenAITranscription OnTranscription;
    TqzvOpenAIChatCompletion OnChatCompletion;
    TqzvAIErrorEvent OnError;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    void DoError(const String& AMessage);

    TqzvHTTPOpenAI_Options FOpenAIOptions;
    TqzvHTTPOpenAIChatBot_Options FChatBotOptions;
    TqzvTextToSpeech* FTextToSpeech = nullptr;
    TqzvAudioRecorder* FAudioRecorder = nullptr;
};

//--- Cloud speakers ------------------------------------------------------------------

struct TqzvTextToSpeechGoogleOptions {
    String AudioEncoding = "MP3";
    String FileName = "qzvResponse.mp3";
    String Gender = "FEMALE";
    String Language = "es-ES";
    TStringList Settings;
    String VoiceId = "es-ES-Neural2-C";
};

class TqzvTextToSpeechGoogle : public TqzvTextToSpeech {
public:
    using TqzvTextToSpeech::TqzvTextToSpeech;
    TqzvTextToSpeechGoogleOptions& GoogleOptions() { return FGoogleOptions; }

protected:
    void DoSpeak(const String& AText) override;

private:
    TqzvTextToSpeechGoogleOptions FGoogleOptions;
};

struct TqzvHTTP_Amazon_AWS_Options {
    String AccessKey;
    String Region = "us-east-1";
    String SecretKey;
    String Service;
};

struct TqzvTextToSpeechAmazonOptions {
    TqzvHTTP_Amazon_AWS_Options AWSOptions{String(), "us-east-1", String(), "polly"};
    String Engine = "neural";
    String FileName = "qzvResponse.mp3";
    String OutputFormat = "mp3";
    String TextType = "text";
    String VoiceId = "Joanna";
};

class TqzvTextToSpeechAmazon : public TqzvTextToSpeech {
public:
    using TqzvTextToSpeech::TqzvTextToSpeech;
    TqzvTextToSpeechAmazonOptions& AmazonOptions() { return FAmazonOptions; }

protected:
    void DoSpeak(const String& AText) override;

private:
    TqzvTextToSpeechAmazonOptions FAmazonOptions;
};

}  // namespace qzv
