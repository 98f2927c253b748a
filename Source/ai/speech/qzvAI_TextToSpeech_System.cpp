/*
 * Speaks through a Windows SAPI voice created anew for each text, firing the start event before
 * the speech and the stop event after it, also when it fails.
 */
#include "ai/speech/qzvAI_TextToSpeech_System.h"

#include "platform/win/ComObj.h"
#include "platform/win/SpVoice.h"

namespace qzv {

TqzvTextToSpeech_System::TqzvTextToSpeech_System(TComponent* AOwner) : TqzvTextToSpeech(AOwner) {}

void TqzvTextToSpeech_System::DoSpeak(const String& AText) {
    DoStartEvent();
    try {
        win::OleVariant LVoice = win::CreateOleObject(win::KSpVoiceProgID);
        LVoice.Invoke("Speak", {Variant(AText)});
    } catch (...) {
        DoStopEvent();
        throw;
    }
    DoStopEvent();
}

}  // namespace qzv
