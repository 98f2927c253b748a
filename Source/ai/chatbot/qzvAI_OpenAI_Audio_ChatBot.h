// The chat bot: each recording the linked recorder hands over is
// transcribed, shown to the owner (who may change or veto it), sent as the
// one message of a chat request, and every answer is reported and spoken.
// A turn runs inside the recorder's hand-over; a failed one is reported
// through OnError and listening starts again.
#pragma once

#include <functional>

#include "ai/chatbot/qzvAI_OpenAI_Audio.h"

namespace qzv {

class TqzvHTTPOpenAIChatBot_Transcription : public TPersistent {
public:
    // From another TqzvHTTPOpenAIChatBot_Transcription both members.
    void Assign(const TPersistent& Source) override;

    // Empty: the service guesses the language.
    String Language;
    String Model = "whisper-1";
};

class TqzvHTTPOpenAIChatBot_ChatCompletion : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    String Model = "gpt-3.5-turbo";
};

class TqzvHTTPOpenAIChatBot_Options : public TPersistent {
public:
    // From another TqzvHTTPOpenAIChatBot_Options both groups.
    void Assign(const TPersistent& Source) override;

    TqzvHTTPOpenAIChatBot_Transcription Transcription;
    TqzvHTTPOpenAIChatBot_ChatCompletion ChatCompletion;

    void SetTranscription(const TqzvHTTPOpenAIChatBot_Transcription& AValue) { Transcription.Assign(AValue); }
    void SetChatCompletion(const TqzvHTTPOpenAIChatBot_ChatCompletion& AValue) { ChatCompletion.Assign(AValue); }
};

// The transcript; the handler may change AText, and sets AAccept to False
// to send nothing.
using TqzvOpenAITranscription = std::function<void(TObject* Sender, String& AText, bool& AAccept)>;
// One answer of the chat service.
using TqzvOpenAIChatCompletion = std::function<void(TObject* Sender, const String& ARole, const String& AContent)>;

class TqzvAI_OpenAI_ChatBot : public TqzvAI_OpenAI_Audio {
public:
    explicit TqzvAI_OpenAI_ChatBot(TComponent* AOwner = nullptr);

    TqzvHTTPOpenAIChatBot_Options& ChatBotOptions() { return FChatBotOptions; }
    const TqzvHTTPOpenAIChatBot_Options& ChatBotOptions() const { return FChatBotOptions; }
    void SetChatBotOptions(const TqzvHTTPOpenAIChatBot_Options& AValue) { FChatBotOptions.Assign(AValue); }

    // One chat request outside a turn; failures rise to the caller. The
    // answers are spoken (ChatAsUser always, ChatAsSystem when asked).
    void ChatAsUser(const String& aText) { DoChatCompletion(aText, false, true); }
    void ChatAsSystem(const String& aText, bool aTextToSpeech) { DoChatCompletion(aText, true, aTextToSpeech); }

    TqzvOpenAITranscription OnTranscription;
    TqzvOpenAIChatCompletion OnChatCompletion;

protected:
    // The turn: DoTranscription; an Exception ends it with OnError and the
    // start of the next recording, in either mode.
    void DoAudio() override;
    // Sends the recording the recorder handed over, lets the owner see the
    // transcript, chats when accepted, then deletes the recording.
    virtual void DoTranscription();
    // One request with one message: aText as "system" or "user"; every
    // choice of the reply goes to DoChatCompletionEvent, in order.
    virtual void DoChatCompletion(const String& aText, bool aSystem, bool aTextToSpeech);
    // Through the linked speaker; nothing without one.
    virtual void DoTextToSpeech(const String& aText);
    // True unless OnTranscription vetoed the text.
    virtual bool DoTranscriptionEvent(String& AText);
    virtual void DoChatCompletionEvent(const String& ARole, const String& AContent, bool aTextToSpeech);

private:
    TqzvHTTPOpenAIChatBot_Options FChatBotOptions;
};

}  // namespace qzv
