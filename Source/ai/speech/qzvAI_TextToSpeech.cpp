/*
 * Links a speaker to an audio player and passes the player's start and stop on as the speaker's
 * own events. Linking stores handlers of a private type in the player; unlinking recognises them
 * by that type and their speaker, so handlers set by others survive. A free notification clears
 * the link when the player goes first.
 */
#include "ai/speech/qzvAI_TextToSpeech.h"

#include "ai/audio/qzvAI_AudioRecorder.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

void TqzvTextToSpeech::TPlayerHandler::operator()(TObject*) const {
    if (Start) {
        Speaker->DoPlayerStart();
    } else {
        Speaker->DoPlayerStop();
    }
}

TqzvTextToSpeech::TqzvTextToSpeech(TComponent* AOwner) : TqzvComponent_Base(AOwner) {}

void TqzvTextToSpeech::BeforeDestruction() {
    // Must come before the pointer is cleared, because Unbind does nothing without a player. The
    // player would otherwise keep handlers pointing at a destroyed speaker.
    Unbind();
    FAudioPlayer = nullptr;
    TqzvComponent_Base::BeforeDestruction();
}

void TqzvTextToSpeech::SetAudioPlayer(TqzvAudioPlayer* AValue) {
    if (FAudioPlayer) {
        Unbind();
        FAudioPlayer->RemoveFreeNotification(this);
    }
    FAudioPlayer = AValue;
    if (!AValue) return;
    AValue->FreeNotification(this);
    AValue->OnStart = TPlayerHandler{this, true};
    AValue->OnStop = TPlayerHandler{this, false};
}

void TqzvTextToSpeech::Unbind() {
    if (!FAudioPlayer) return;
    for (TNotifyEvent* LEvent : {&FAudioPlayer->OnStart, &FAudioPlayer->OnStop}) {
        // target gives null when the event is empty or holds another kind of callable.
        const TPlayerHandler* LHandler = LEvent->target<TPlayerHandler>();
        if (LHandler && LHandler->Speaker == this) *LEvent = nullptr;
    }
}

void TqzvTextToSpeech::Notification(TComponent* AComponent, TOperation AOperation) {
    TqzvComponent_Base::Notification(AComponent, AOperation);
    if (AOperation == opRemove && AComponent == FAudioPlayer) FAudioPlayer = nullptr;
}

void TqzvTextToSpeech::DoPlayerStart() { DoStartEvent(); }

void TqzvTextToSpeech::DoPlayerStop() { DoStopEvent(); }

void TqzvTextToSpeech::DoPlayFile(const String& AFileName) {
    if (FAudioPlayer) FAudioPlayer->Play(AFileName);
}

void TqzvTextToSpeech::DoStartEvent() {
    // Calls a copy, so a handler may reassign OnStart while it runs.
    if (TNotifyEvent LEvent = OnStart) LEvent(this);
}

void TqzvTextToSpeech::DoStopEvent() {
    if (TNotifyEvent LEvent = OnStop) LEvent(this);
}

String TqzvTextToSpeech::SpeechFilePath(const String& AFileName) {
    const String LName = AudioFileNamePart(AFileName);
    if (LName.empty()) throw Exception(Format(RSSpeechFileName, {PrintableFileName(AFileName)}));
    return PrivateTempFolder() + LName;
}

}  // namespace qzv
