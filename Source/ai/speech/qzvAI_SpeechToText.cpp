/*
 * Fires the start and stop events of a speech-to-text component; an event without a handler is
 * skipped.
 */
#include "ai/speech/qzvAI_SpeechToText.h"

namespace qzv {

TqzvSpeechToText::TqzvSpeechToText(TComponent* AOwner) : TqzvComponent_Base(AOwner) {}

void TqzvSpeechToText::DoStartEvent() {
    if (TNotifyEvent LEvent = OnStart) LEvent(this);
}

void TqzvSpeechToText::DoStopEvent() {
    if (TNotifyEvent LEvent = OnStop) LEvent(this);
}

}  // namespace qzv
