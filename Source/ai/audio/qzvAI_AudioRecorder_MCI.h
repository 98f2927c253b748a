// The recorder over the multimedia command interface. In the automatic mode
// it ends a recording by itself once the speaker has fallen silent: a timer
// polls the input level every 100 ms, and when speech has been heard and the
// level has then stayed at or below LevelMin for StopAfter seconds, the
// recording is stopped, saved and handed over. No recording runs longer than
// KqzvMaxRecordingMs: the automatic mode ends it there as silence does, the
// manual mode stops capturing and hands it over at Stop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "ai/audio/qzvAI_AudioRecorder.h"
#include "foundation/base/qzvBase_Classes.h"

namespace qzv {

inline constexpr const char* RSAudioRecorderStart = "The recording could not start: %s";

// Five minutes: a recording stays well below the size that the
// transcription service takes.
inline constexpr uint64_t KqzvMaxRecordingMs = 300000;

class TqzvAudioRecorderMCI_Options : public TPersistent {
public:
    // From another TqzvAudioRecorderMCI_Options both members.
    void Assign(const TPersistent& Source) override;

    // Input levels (0 to 128) at or below this count as silence.
    int32_t LevelMin = 1;
    // Seconds of silence after the last speech that end a recording.
    int32_t StopAfter = 2;
};

// Milliseconds of a monotonic clock.
using TqzvAudioClock = std::function<uint64_t()>;

class TqzvAudioRecorder_MCI : public TqzvAudioRecorder {
public:
    explicit TqzvAudioRecorder_MCI(TComponent* AOwner = nullptr);
    // Stops the timer, and a recording under way without handing it over.
    void BeforeDestruction() override;

    TqzvAudioRecorderMCI_Options& MCIOptions() { return FMCIOptions; }
    const TqzvAudioRecorderMCI_Options& MCIOptions() const { return FMCIOptions; }
    void SetMCIOptions(const TqzvAudioRecorderMCI_Options& AValue) { FMCIOptions.Assign(AValue); }

    // The clock of the silence deadline and of the length limit; the
    // system's tick count unless set.
    void SetClock(TqzvAudioClock AClock);
    // Between a Start that began a recording and the Stop (or silence) that
    // ends it.
    bool Recording() const { return FRecording; }

protected:
    // Opens "qzvRec" and "waveLevel", records and starts the level timer.
    // Does nothing while recording. When a command fails it closes what it
    // opened and reports once through DoErrorEvent: no OnStart, no timer.
    bool DoStartRecording(const String& AFileName) override;
    // Stops the timer, stops, saves and closes, fires OnStop, then hands
    // the recording over when silence ended it or in the manual mode (only
    // a recording of the last Start, once).
    void DoStopRecording() override;
    // One tick of the level timer, on the main thread.
    virtual void DoLevelTimer(TObject* Sender);

private:
    TqzvAudioRecorderMCI_Options FMCIOptions;
    TqzvAudioClock FClock;
    TqzvTimer* FTimer = nullptr;
    // The silence deadline on FClock; none until speech has been heard.
    std::optional<uint64_t> FHasAudio;
    uint64_t FStartedAt = 0;
    bool FRecording = false;
    // The manual mode reached the length limit and stopped capturing.
    bool FCapped = false;
};

}  // namespace qzv
