/*
 * Runs a voice turn as a chain of direct calls: DoAudio starts it, DoTranscription turns the
 * recording into text, DoChatCompletion sends that text, and DoChatCompletionEvent passes on each
 * answer. Since each step calls the next and waits for it, an Exception from the service or from
 * an event handler rises to DoAudio, which catches it for the whole turn. ChatAsUser and
 * ChatAsSystem enter at DoChatCompletion and have no such catch.
 */
#include "ai/chatbot/qzvAI_OpenAI_Audio_ChatBot.h"

#include "platform/rtl/FileUtils.h"

namespace qzv {

void TqzvHTTPOpenAIChatBot_Transcription::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOpenAIChatBot_Transcription*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Language = S->Language;
    Model = S->Model;
}

void TqzvHTTPOpenAIChatBot_ChatCompletion::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOpenAIChatBot_ChatCompletion*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Model = S->Model;
}

void TqzvHTTPOpenAIChatBot_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOpenAIChatBot_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    // Each group is copied into the existing member object, so references to the groups taken
    // earlier stay valid.
    Transcription.Assign(S->Transcription);
    ChatCompletion.Assign(S->ChatCompletion);
}

TqzvAI_OpenAI_ChatBot::TqzvAI_OpenAI_ChatBot(TComponent* AOwner) : TqzvAI_OpenAI_Audio(AOwner) {}

void TqzvAI_OpenAI_ChatBot::DoAudio() {
    TqzvAI_OpenAI_Audio::DoAudio();
    // Without a recorder there is no recording to send and nothing to start again.
    if (!AudioRecorder()) return;
    try {
        DoTranscription();
    } catch (const Exception& E) {
        // The recorder deletes the recording once the hand-over returns.
        DoErrorEvent(E.Message());
        // Reached only after a failure, and after the report: a handler that raises from the error
        // event keeps the next recording from starting here.
        DoStart();
    }
}

void TqzvAI_OpenAI_ChatBot::DoTranscription() {
    TqzvAudioRecorder* LRecorder = AudioRecorder();
    if (!LRecorder) return;
    TqzvOpenAIClass_Request_Transcription LRequest;
    LRequest.SetLanguage(FChatBotOptions.Transcription.Language);
    // The path of the recording handed over; the speaker may start the next
    // recording before this turn ends, which sets the recorder's anew.
    LRequest.SetFilename(LRecorder->FileName());
    LRequest.SetModel(FChatBotOptions.Transcription.Model);
    TOwned<TqzvOpenAIClass_Response_Transcription> LReply = GetOpenAIClient()->CreateTranscriptionFromFile(LRequest);
    String LText = LReply->Text();
    // The handler gets LText by reference, so its edit is what is sent: "helo" corrected to
    // "hello" goes out as "hello". A veto skips only the chat; the recording is still deleted
    // below.
    if (DoTranscriptionEvent(LText)) DoChatCompletion(LText, false, true);
    DeleteFile(LRequest.Filename());
}

void TqzvAI_OpenAI_ChatBot::DoChatCompletion(const String& aText, bool aSystem, bool aTextToSpeech) {
    TqzvOpenAIClass_Request_ChatCompletion LRequest;
    LRequest.SetModel(FChatBotOptions.ChatCompletion.Model);
    auto LMessage = MakeOwned<TqzvOpenAIClass_Request_Completion_Message>();
    // A user message leaves the role at the message class's own default.
    if (aSystem) LMessage->SetRole("system");
    LMessage->SetContent(aText);
    LRequest.Messages().push_back(std::move(LMessage));
    // The request carries no earlier messages, so the service answers without knowledge of
    // previous turns.
    TOwned<TqzvOpenAIClass_Response_ChatCompletion> LReply = GetOpenAIClient()->CreateChatCompletion(LRequest);
    for (const auto& LChoice : LReply->Choices()) {
        const auto* LAnswer = LChoice->Message();
        DoChatCompletionEvent(LAnswer->Role(), LAnswer->Content(), aTextToSpeech);
    }
}

void TqzvAI_OpenAI_ChatBot::DoTextToSpeech(const String& aText) {
    if (TqzvTextToSpeech* LSpeaker = TextToSpeech()) LSpeaker->TextToSpeech(aText);
}

bool TqzvAI_OpenAI_ChatBot::DoTranscriptionEvent(String& AText) {
    bool LAccept = true;
    // The handler is copied before the call, so it may reassign OnTranscription while it runs.
    // With no handler set the text counts as accepted.
    if (TqzvOpenAITranscription LEvent = OnTranscription) LEvent(this, AText, LAccept);
    return LAccept;
}

void TqzvAI_OpenAI_ChatBot::DoChatCompletionEvent(const String& ARole, const String& AContent, bool aTextToSpeech) {
    if (TqzvOpenAIChatCompletion LEvent = OnChatCompletion) LEvent(this, ARole, AContent);
    // Speech comes after the report, so a handler that raises leaves the answer unspoken.
    if (aTextToSpeech) DoTextToSpeech(AContent);
}

}  // namespace qzv
