/*
 * Settles where a recording is written and how it is handed over, and leaves the capturing to a
 * subclass. Start passes the configured name through AudioFileNamePart, and only a usable one
 * reaches FFileName. Once the subclass has saved that file, DoAudioEvent gives it to the owner and
 * deletes it.
 */
#include "ai/audio/qzvAI_AudioRecorder.h"

#include <algorithm>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

// The cast keeps the bytes of UTF-8 letters out: as a signed char 0xC3 is -61, which would count
// as below 0x20.
bool IsControl(char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; }

}  // namespace

String PrintableFileName(String AText) {
    std::replace_if(AText.begin(), AText.end(), IsControl, '?');
    return AText;
}

String AudioFileNamePart(const String& AFileName) {
    // Cuts after the last delimiter of either kind: "C:\rec\a.wav" gives "a.wav", while "rec/"
    // gives "" and is refused.
    const size_t LSlash = AFileName.find_last_of("/\\");
    const String LName = LSlash == String::npos ? AFileName : AFileName.substr(LSlash + 1);
    if (LName.empty() || LName == "." || LName == ".." || LName.find('"') != String::npos ||
        std::any_of(LName.begin(), LName.end(), IsControl)) {
        return String();
    }
    return LName;
}

void TqzvAudioRecorderOptions::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvAudioRecorderOptions*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Mode = S->Mode;
    Filename = S->Filename;
}

TqzvAudioRecorder::TqzvAudioRecorder(TComponent* AOwner) : TqzvComponent_Base(AOwner) {}

void TqzvAudioRecorder::Start() { DoStartRecording(FRecorderOptions.Filename); }

void TqzvAudioRecorder::Stop() {
    // Cleared first: a recording ended by silence leaves it set, and a later Stop in the automatic
    // mode would then hand over.
    FWaitResponse = false;
    DoStopRecording();
}

bool TqzvAudioRecorder::DoStartRecording(const String& AFileName) {
    const String LName = AudioFileNamePart(AFileName);
    if (LName.empty()) {
        DoErrorEvent(Format(RSAudioRecorderFileName, {PrintableFileName(AFileName)}));
        return false;
    }
    try {
        FFileName = PrivateTempFolder() + LName;
    } catch (const Exception& E) {
        DoErrorEvent(E.Message());
        return false;
    }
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
        // Runs on every way out, so the file goes even when no OnAudio is set.
        ~TDeleteOnExit() { DeleteFile(File); }
    } LRecording{FFileName};
    if (TNotifyEvent LEvent = OnAudio) LEvent(this);
}

void TqzvAudioRecorder::DoErrorEvent(const String& AMessage) {
    if (TqzvAudioRecorderError LEvent = OnError) LEvent(this, AMessage);
}

}  // namespace qzv
