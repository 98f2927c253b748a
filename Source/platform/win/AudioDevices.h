// Sound devices under the multimedia and speech stand-ins: where the
// microphone's samples come from (ALSA, or a WAV file that plays the
// microphone) and where played sound goes (ALSA, or a null output that takes
// it), chosen through this API and never from command text; the queue that
// plays sounds one after the other; the MP3 decoder of the player; the WAV
// files of the recordings; and the peak level of a block of samples.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "platform/rtl/System.h"

namespace qzv::win {

// The microphone's format: 16-bit signed mono at 22050 Hz.
inline constexpr uint32_t KCaptureRate = 22050;

// A device or file that cannot deliver or take sound. ErrorCode is the
// errno value behind it where there is one.
class EAudioDeviceError : public Exception {
public:
    explicit EAudioDeviceError(const String& AMsg, int AErrorCode = 0) : Exception(AMsg), FErrorCode(AErrorCode) {}
    int ErrorCode() const { return FErrorCode; }

private:
    int FErrorCode;
};

//--- Clocks ------------------------------------------------------------------------

// The time that paces a file microphone or a null output.
class TAudioClock {
public:
    virtual ~TAudioClock() = default;
    // Milliseconds of a monotonic clock.
    virtual uint64_t NowMs() = 0;
    // Waits until NowMs() reaches ADueMs: True then, False when AStop was
    // requested first.
    virtual bool SleepUntil(uint64_t ADueMs, std::stop_token AStop) = 0;
};

// The system's steady clock.
TAudioClock& SteadyAudioClock();

//--- Peak level ----------------------------------------------------------------------

// The largest magnitude among the samples: 0 to 32768.
uint32_t PeakLevel(const int16_t* ASamples, size_t ACount);

//--- WAV files ---------------------------------------------------------------------

// The image of a 16-bit PCM WAV file: the 44-byte header, then the samples
// (interleaved when there are several channels) little-endian.
TBytes MakeWaveFile(const int16_t* ASamples, size_t ACount, uint32_t ARate = KCaptureRate, uint16_t AChannels = 1);
// Writes that image under a temporary name beside AFileName and renames it
// over AFileName, so no reader sees half a file; the file is readable by its
// owner only. Raises EAudioDeviceError when it cannot be written; nothing of
// it is left then.
void SaveWaveFile(const String& AFileName, const std::vector<int16_t>& ASamples, uint32_t ARate = KCaptureRate);
// The samples of a 16-bit PCM mono 22050 Hz WAV file. Raises
// EAudioDeviceError for a file that cannot be read, is no WAV file or has
// another format.
std::vector<int16_t> LoadWaveFile(const String& AFileName);

//--- Microphones ---------------------------------------------------------------------

// A source of 16-bit mono 22050 Hz samples. Opened by its construction;
// closed by its destruction.
class TAudioCapture {
public:
    virtual ~TAudioCapture() = default;
    // Starts delivering; a file starts from its first sample again.
    virtual void Start() = 0;
    // Waits for up to ACount samples and copies them into ABuffer: their
    // count, 0 when AStop was requested first. Raises EAudioDeviceError when
    // the source fails.
    virtual size_t Read(int16_t* ABuffer, size_t ACount, std::stop_token AStop) = 0;
    // Stops delivering until the next Start.
    virtual void Stop() = 0;
};

// Opens a microphone; raises EAudioDeviceError with the reason when it
// cannot.
using TAudioCaptureFactory = std::function<std::unique_ptr<TAudioCapture>()>;

// ALSA's capture device ADevice ("default": the system's default device).
// AConfigFile, when given, is an ALSA configuration of its own in which
// ADevice is looked up instead of the system's.
TAudioCaptureFactory AlsaCapture(const String& ADevice = "default", const String& AConfigFile = String());
// A WAV file (16-bit PCM, mono, 22050 Hz) plays the microphone: each Start
// plays it from its beginning, paced by AClock (the steady clock when
// null), and silence follows its end. The file is read when the microphone
// opens (the multimedia commands open it for each capture); a missing file
// or another format fails the opening.
TAudioCaptureFactory FileCapture(const String& AWaveFile, TAudioClock* AClock = nullptr);

// The microphone of the multimedia commands; AlsaCapture() until set. A
// change takes effect with the next capture.
void SetAudioCaptureDevice(TAudioCaptureFactory AFactory);
std::unique_ptr<TAudioCapture> OpenAudioCapture();

//--- Outputs -------------------------------------------------------------------------

// Where played sound goes. Opened by its construction; closed by its
// destruction.
class TAudioOutput {
public:
    virtual ~TAudioOutput() = default;
    // Plays ACount frames of 16-bit samples (interleaved when the output has
    // several channels); returns once they are taken, or when AStop is
    // requested. Raises EAudioDeviceError when the device fails.
    virtual void Write(const int16_t* AFrames, size_t ACount, std::stop_token AStop) = 0;
    // Returns once what was written has been heard (at once when stopped).
    virtual void Drain(std::stop_token AStop) = 0;
};

// Opens an output for ARate frames a second of AChannels channels; raises
// EAudioDeviceError with the reason when it cannot.
using TAudioOutputFactory = std::function<std::unique_ptr<TAudioOutput>(uint32_t ARate, uint32_t AChannels)>;

// ALSA's playback device ADevice; AConfigFile as for AlsaCapture.
TAudioOutputFactory AlsaOutput(const String& ADevice = "default", const String& AConfigFile = String());
// Takes every sample at once, or paced to real time by APacing when given.
TAudioOutputFactory NullOutput(TAudioClock* APacing = nullptr);

// The output of the player and the speech; AlsaOutput() until set. A change
// takes effect with the next playback.
void SetAudioOutputDevice(TAudioOutputFactory AFactory);
std::unique_ptr<TAudioOutput> OpenAudioOutput(uint32_t ARate, uint32_t AChannels);

//--- Sounds and the playback queue -----------------------------------------------------

// A sound to play: its format, and its frames on demand.
class TAudioSource {
public:
    virtual ~TAudioSource() = default;
    virtual uint32_t Rate() const = 0;
    virtual uint32_t Channels() const = 0;
    // Fills up to ACount frames: their count, 0 at the end. Raises
    // EAudioDeviceError when the sound cannot be decoded.
    virtual size_t Read(int16_t* AFrames, size_t ACount) = 0;
};

// Samples held in memory.
std::unique_ptr<TAudioSource> MakePcmSource(std::vector<int16_t> ASamples, uint32_t ARate, uint32_t AChannels = 1);

// An MP3 file opened for decoding to 16-bit frames. The file is opened and
// its first frame decoded here, so deleting the file afterwards does not cut
// the playback. Raises EAudioDeviceError when the file cannot be opened
// (ErrorCode holds the errno) or holds no MP3 sound (ErrorCode 0).
std::unique_ptr<TAudioSource> OpenMp3Source(const String& AFileName);

enum TPlaybackResult : uint8_t { prPlayed, prFailed, prStopped };

// Runs on the output's thread once a playback has ended, with the reason.
using TPlaybackEnd = std::function<void(TPlaybackResult AResult)>;

// Queues a sound for the output: sounds play one after the other, in the
// order queued, each on an output opened for it. Returns the playback's
// number (never 0).
uint64_t QueuePlayback(std::unique_ptr<TAudioSource> ASource, TPlaybackEnd AOnEnd);
// Ends a playback that is queued or playing (its end reports prStopped);
// nothing for one that has ended.
void StopPlayback(uint64_t APlayback);
// Plays a sound through the queue and waits until it has ended.
TPlaybackResult PlayAndWait(std::unique_ptr<TAudioSource> ASource);

}  // namespace qzv::win
