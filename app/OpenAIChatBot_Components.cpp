/*
 * Links the chat bot to the recorder and speaker it is given and passes their events on as its
 * own. Both setters follow one path: unhook the previous component, store the new one, ask for its
 * free notification, then install handlers that capture this. Notification and BeforeDestruction
 * end the link from either side, so that neither object is left pointing at a freed one. Errors
 * from the recorder and the chat calls come out through DoError, while the cloud speakers throw.
 */
#include "app/OpenAIChatBot_Components.h"

#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

[[noreturn]] void NotBuilt(const char* AWhat) { throw Exception(Format(RSComponentNotBuilt, {AWhat})); }

}  // namespace

//--- The chat bot ----------------------------------------------------------------------

TqzvAIOpenAIChatBot::TqzvAIOpenAIChatBot(TComponent* AOwner) : TqzvComponent_Base(AOwner) {}

void TqzvAIOpenAIChatBot::BeforeDestruction() {
    // Unhooks the handlers, which hold this, while the bot is still whole; a recorder or speaker
    // that outlives it would otherwise call into freed memory.
    SetAudioRecorder(nullptr);
    SetTextToSpeech(nullptr);
    TqzvComponent_Base::BeforeDestruction();
}

void TqzvAIOpenAIChatBot::SetAudioRecorder(TqzvAudioRecorder* AValue) {
    if (FAudioRecorder) {
        FAudioRecorder->OnStart = nullptr;
        FAudioRecorder->OnStop = nullptr;
        FAudioRecorder->OnAudio = nullptr;
        FAudioRecorder->OnError = nullptr;
        FAudioRecorder->RemoveFreeNotification(this);
    }
    FAudioRecorder = AValue;
    if (!AValue) return;
    AValue->FreeNotification(this);
    AValue->OnStart = [this](TObject*) {
        // A local copy is tested and called, so a handler that reassigns OnAudioStart does not
        // replace the function that is running.
        if (TqzvOpenAIAudioStart LEvent = OnAudioStart) LEvent(this);
    };
    AValue->OnStop = [this](TObject*) {
        if (TqzvOpenAIAudioStop LEvent = OnAudioStop) LEvent(this);
    };
    AValue->OnAudio = [this](TObject*) { DoError(Format(RSComponentNotBuilt, {"The transcription"})); };
    AValue->OnError = [this](TObject*, const String& AMessage) { DoError(AMessage); };
}

void TqzvAIOpenAIChatBot::SetTextToSpeech(TqzvTextToSpeech* AValue) {
    if (FTextToSpeech) {
        FTextToSpeech->OnStart = nullptr;
        FTextToSpeech->OnStop = nullptr;
        FTextToSpeech->RemoveFreeNotification(this);
    }
    FTextToSpeech = AValue;
    if (!AValue) return;
    AValue->FreeNotification(this);
    AValue->OnStart = [](TObject*) {};
    // The end of an answer closes the loop in the automatic mode.
    AValue->OnStop = [this](TObject*) {
        // The recorder is looked up when the speech ends, not when the handler is set, so one
        // replaced or removed in between is handled.
        if (FAudioRecorder && FAudioRecorder->RecorderOptions().Mode == camoAuto) Start();
    };
}

void TqzvAIOpenAIChatBot::Notification(TComponent* AComponent, TOperation AOperation) {
    TqzvComponent_Base::Notification(AComponent, AOperation);
    if (AOperation != opRemove) return;
    // The component is being destroyed, so only the pointer is dropped and its handlers are left
    // alone.
    if (AComponent == FAudioRecorder) FAudioRecorder = nullptr;
    if (AComponent == FTextToSpeech) FTextToSpeech = nullptr;
}

void TqzvAIOpenAIChatBot::Start() {
    if (FAudioRecorder) FAudioRecorder->Start();
}

void TqzvAIOpenAIChatBot::Stop() {
    if (FAudioRecorder) FAudioRecorder->Stop();
}

void TqzvAIOpenAIChatBot::ChatAsUser(const String&) { DoError(Format(RSComponentNotBuilt, {"The OpenAI chat"})); }

void TqzvAIOpenAIChatBot::ChatAsSystem(const String&, bool) {
    DoError(Format(RSComponentNotBuilt, {"The OpenAI chat"}));
}

void TqzvAIOpenAIChatBot::DoError(const String& AMessage) {
    if (TqzvAIErrorEvent LEvent = OnError) LEvent(this, AMessage);
}

//--- Cloud speakers ------------------------------------------------------------------

void TqzvTextToSpeechGoogle::DoSpeak(const String&) { NotBuilt("Google speech"); }

void TqzvTextToSpeechAmazon::DoSpeak(const String&) { NotBuilt("Amazon speech"); }

}  // namespace qzv
