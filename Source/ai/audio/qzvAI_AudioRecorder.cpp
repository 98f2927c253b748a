#include "ai/audio/qzvAI_AudioRecorder.h"

#include <algorithm>

#include "ai/audio/qzvAI_AudioPlayer.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

void TqzvAudioRecorderOptions::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvAudioRecorderOptions*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Mode = S->Mode;
    Filename = S->Filename;
}

TqzvAudioRecorder::TqzvAudioRecorder(TComponent* AOwner) : TqzvComponent_Base(AOwner) {}

void TqzvAudioRecorder::Start() { DoStartRecording(FRecorderOptions.Filename); }

void TqzvAudioRecorder::Stop() {
    FWaitResponse = false;
    DoStopRecording();
}

bool TqzvAudioRecorder::DoStartRecording(const String& AFileName) {
    String LFile;
    try {
        LFile = PrivateAudioFileName(AFileName);
    } catch (const Exception& E) {
        DoErrorEvent(E.Message());
        return false;
    }
    if (LFile.empty()) {
        DoErrorEvent(Format(RSAudioRecorderFileName, {PrintableFileName(AFileName)}));
        return false;
    }
    FFileName = LFile;
    return true;
}

void TqzvAudioRecorder::DoStartEvent() {
    if (TNotifyEvent LEvent = OnStart) LEvent(this);
}

void TqzvAudioRecorder::DoStopEvent() {
    if (TNotifyEvent LEvent = OnStop) LEvent(this);
}

void TqzvAudioRecorder::DoAudioEvent() {
    // The handler may start the next recording, which changes FFileName.
    struct TDeleteOnExit {
        String File;
        ~TDeleteOnExit() { DeleteFile(File); }
    } LRecording{FFileName};
    if (TNotifyEvent LEvent = OnAudio) LEvent(this);
}

void TqzvAudioRecorder::DoErrorEvent(const String& AMessage) {
    if (TqzvAudioRecorderError LEvent = OnError) LEvent(this, AMessage);
}

}  // namespace qzv
