/*
 * Connects a recorder and two speech components to this one by placing THandler objects in their
 * events. Each handler turns its kind into a call of a virtual Do method, and those for the
 * recorder's start, stop and error go on to OnAudioStart, OnAudioStop and OnError. Free
 * notifications cover lifetime: a linked component that goes away has its pointer cleared here,
 * and this component unlinks what is left before it is destroyed itself.
 */
#include "ai/chatbot/qzvAI_OpenAI_Audio.h"

namespace qzv {

void TqzvAI_OpenAI_Audio::THandler::operator()(TObject*) const {
    switch (Kind) {
        case THandlerKind::RecorderStart: return Target->DoRecorderStart();
        case THandlerKind::RecorderStop: return Target->DoRecorderStop();
        case THandlerKind::RecorderAudio: return Target->DoAudio();
        case THandlerKind::SpeechStart: return Target->DoTextToSpeechStart();
        case THandlerKind::SpeechStop: return Target->DoTextToSpeechStop();
        // The recorder's error event carries a message and so arrives through the other operator.
        case THandlerKind::RecorderError: return;
    }
}

void TqzvAI_OpenAI_Audio::THandler::operator()(TObject*, const String& AMessage) const {
    if (Kind == THandlerKind::RecorderError) Target->DoErrorEvent(AMessage);
}

TqzvAI_OpenAI_Audio::TqzvAI_OpenAI_Audio(TComponent* AOwner) : TqzvAI_OpenAI_Base(AOwner) {}

void TqzvAI_OpenAI_Audio::BeforeDestruction() {
    // The handlers hold a plain pointer to this object, so they must be gone before the inherited
    // teardown begins.
    UnlinkRecorder();
    UnlinkSpeech(FTextToSpeech);
    UnlinkSpeech(FSpeechToText);
    TqzvAI_OpenAI_Base::BeforeDestruction();
}

template <class TEvent>
void TqzvAI_OpenAI_Audio::ClearOwn(TEvent& AEvent) const {
    // The target is null for an empty event or another kind of callable. Comparing Target also
    // spares the handlers of a second component of this class that has linked the same recorder
    // since.
    const THandler* LHandler = AEvent.template target<THandler>();
    if (LHandler && LHandler->Target == this) AEvent = nullptr;
}

void TqzvAI_OpenAI_Audio::UnlinkRecorder() {
    if (!FAudioRecorder) return;
    ClearOwn(FAudioRecorder->OnStart);
    ClearOwn(FAudioRecorder->OnStop);
    ClearOwn(FAudioRecorder->OnAudio);
    ClearOwn(FAudioRecorder->OnError);
    FAudioRecorder->RemoveFreeNotification(this);
    FAudioRecorder = nullptr;
}

template <class TSpeech>
void TqzvAI_OpenAI_Audio::UnlinkSpeech(TSpeech*& ALink) {
    if (!ALink) return;
    ClearOwn(ALink->OnStart);
    ClearOwn(ALink->OnStop);
    ALink->RemoveFreeNotification(this);
    ALink = nullptr;
}

template <class TSpeech>
void TqzvAI_OpenAI_Audio::LinkSpeech(TSpeech*& ALink, TSpeech* AValue) {
    // Unlinking comes first so that linking the same component again works: its handlers are
    // cleared and then set anew. A null AValue only unlinks.
    UnlinkSpeech(ALink);
    ALink = AValue;
    if (!AValue) return;
    AValue->FreeNotification(this);
    // Both speech links use these two kinds, so the end of either one leads to DoTextToSpeechStop.
    AValue->OnStart = THandler{this, THandlerKind::SpeechStart};
    AValue->OnStop = THandler{this, THandlerKind::SpeechStop};
}

void TqzvAI_OpenAI_Audio::SetTextToSpeech(TqzvTextToSpeech* AValue) { LinkSpeech(FTextToSpeech, AValue); }

void TqzvAI_OpenAI_Audio::SetSpeechToText(TqzvSpeechToText* AValue) { LinkSpeech(FSpeechToText, AValue); }

void TqzvAI_OpenAI_Audio::DoSetAudioRecorder(TqzvAudioRecorder* AValue) {
    UnlinkRecorder();
    FAudioRecorder = AValue;
    if (!AValue) return;
    AValue->FreeNotification(this);
    AValue->OnStart = THandler{this, THandlerKind::RecorderStart};
    AValue->OnStop = THandler{this, THandlerKind::RecorderStop};
    AValue->OnAudio = THandler{this, THandlerKind::RecorderAudio};
    AValue->OnError = THandler{this, THandlerKind::RecorderError};
}

void TqzvAI_OpenAI_Audio::Notification(TComponent* AComponent, TOperation AOperation) {
    TqzvAI_OpenAI_Base::Notification(AComponent, AOperation);
    if (AOperation != opRemove) return;
    // Only the pointers are compared and reset; the component is on its way out, so its events are
    // left alone.
    if (AComponent == FAudioRecorder) FAudioRecorder = nullptr;
    if (AComponent == FTextToSpeech) FTextToSpeech = nullptr;
    if (AComponent == FSpeechToText) FSpeechToText = nullptr;
}

void TqzvAI_OpenAI_Audio::DoTextToSpeechStop() {
    // Start() goes through the virtual DoStart, so a descendant's version also runs for automatic
    // restarts.
    if (FAudioRecorder && FAudioRecorder->RecorderOptions().Mode == camoAuto) Start();
}

void TqzvAI_OpenAI_Audio::DoStart() {
    if (FAudioRecorder) FAudioRecorder->Start();
}

void TqzvAI_OpenAI_Audio::DoStop() {
    if (FAudioRecorder) FAudioRecorder->Stop();
}

void TqzvAI_OpenAI_Audio::DoAudioStart() {
    // Calling a local copy lets the handler replace or clear OnAudioStart without destroying the
    // callable that is running. An empty event is skipped.
    if (TqzvOpenAIAudioStart LEvent = OnAudioStart) LEvent(this);
}

void TqzvAI_OpenAI_Audio::DoAudioStop() {
    if (TqzvOpenAIAudioStop LEvent = OnAudioStop) LEvent(this);
}

void TqzvAI_OpenAI_Audio::DoErrorEvent(const String& AMessage) {
    if (TqzvAIErrorEvent LEvent = OnError) LEvent(this, AMessage);
}

}  // namespace qzv
