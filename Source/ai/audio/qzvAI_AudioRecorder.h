// The abstract audio recorder: its options, its events and the hand-over of
// a finished recording. Recordings go into the process's private temporary
// folder, under the last part of the file name the options give.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/qzvBase_Classes.h"

namespace qzv {

inline constexpr const char* RSAudioRecorderFileName = "Invalid file name for the recording: \"%s\"";

// The last part of AFileName (either delimiter ends a part, so a Windows
// path of a setting still works), or "" when that part cannot name a file
// of the private folder safely: empty, ".", "..", or holding a double quote
// (the name goes into a player's command) or a control character.
String AudioFileNamePart(const String& AFileName);
// AText with its control characters shown as "?", for messages.
String PrintableFileName(String AText);

enum TqzvAudioRecorderMode : uint8_t { camoManual, camoAuto };

// A failure of the recorder, with its message.
using TqzvAudioRecorderError = std::function<void(TObject* Sender, const String& AMessage)>;

class TqzvAudioRecorderOptions : public TPersistent {
public:
    // From another TqzvAudioRecorderOptions both members.
    void Assign(const TPersistent& Source) override;

    // Manual: the owner ends each recording; auto: silence ends it.
    TqzvAudioRecorderMode Mode = camoManual;
    // Only its last part counts: the recording is written under that name
    // into the private temporary folder.
    String Filename = "qzvCaptureAudio.wav";
};

class TqzvAudioRecorder : public TqzvComponent_Base {
public:
    explicit TqzvAudioRecorder(TComponent* AOwner = nullptr);

    // Starts a recording into RecorderOptions().Filename.
    void Start();
    // Ends the recording under way; it is handed over (OnAudio) only in the
    // manual mode.
    void Stop();

    TqzvAudioRecorderOptions& RecorderOptions() { return FRecorderOptions; }
    const TqzvAudioRecorderOptions& RecorderOptions() const { return FRecorderOptions; }
    void SetRecorderOptions(const TqzvAudioRecorderOptions& AValue) { FRecorderOptions.Assign(AValue); }

    // The full name of the file of the recording under way or last handed
    // over.
    const String& FileName() const { return FFileName; }

    // A recording is ready in FileName(); the file is deleted when the
    // handler returns (or raises).
    TNotifyEvent OnAudio;
    TNotifyEvent OnStart;
    TNotifyEvent OnStop;
    // A recording could not start; the recorder itself never raises then.
    TqzvAudioRecorderError OnError;

protected:
    // Sets FileName() from the last part of AFileName inside the private
    // temporary folder. A name that is empty, "." or "..", or holds a double
    // quote or a control character is refused through DoErrorEvent: False
    // then.
    virtual bool DoStartRecording(const String& AFileName);
    virtual void DoStopRecording() = 0;
    virtual void DoStartEvent();
    virtual void DoStopEvent();
    // Fires OnAudio, then deletes the file that was FileName() when it
    // began, also when OnAudio raises.
    virtual void DoAudioEvent();
    virtual void DoErrorEvent(const String& AMessage);

    String FFileName;
    // The recording was ended by silence, so it is handed over.
    bool FWaitResponse = false;

private:
    TqzvAudioRecorderOptions FRecorderOptions;
};

}  // namespace qzv
