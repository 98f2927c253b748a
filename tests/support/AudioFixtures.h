// Helpers of the sound tests: the files of a folder, a clock that moves
// when told, WAV and MP3 fixtures made by the machine's programs (espeak-ng
// speaks, sox converts, lame encodes), an output that keeps what it is
// given, a private ALSA configuration, and running the main-thread queue
// for a while.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/AudioDevices.h"
#include "support/TempFolder.h"
#include "support/Waiting.h"

namespace qzv::test {

// Names of the files in a folder (not its subfolders), sorted.
std::vector<std::string> FolderFiles(const std::string& AFolder);

// A clock that stands still until Advance or Set moves it; sleepers wake
// when it passes their time.
class TManualAudioClock : public win::TAudioClock {
public:
    uint64_t NowMs() override;
    bool SleepUntil(uint64_t ADueMs, std::stop_token AStop) override;
    void Advance(uint64_t AMs);
    void Set(uint64_t AMs);
    // Waits (bounded) until someone sleeps on the clock.
    bool WaitForSleeper(int ATimeoutMs = 5000);
    // How many sleeps have begun so far.
    uint64_t Sleeps();
    // Waits (bounded) until ACount sleeps have begun.
    bool WaitForSleeps(uint64_t ACount, int ATimeoutMs = 5000);
    // Moves the clock on by AMs and waits until the one sleeper has slept
    // again: a paced file microphone has then handed over its block.
    bool Step(uint64_t AMs);

private:
    std::mutex FLock;
    std::condition_variable_any FChanged;
    uint64_t FNow = 1000;
    int FSleepers = 0;
    uint64_t FSleeps = 0;
};

// Speaks ASpeech with espeak-ng into AFile as 16-bit mono 22050 Hz PCM,
// followed by APadSeconds of silence. False (with the programs' output in
// AErrors) when a program is missing or fails.
bool MakeSpeechWave(const std::string& ASpeech, const std::string& AFile, double APadSeconds, std::string& AErrors);
// Encodes a WAV file as MP3 with lame.
bool MakeMp3(const std::string& AWave, const std::string& AMp3, std::string& AErrors);
// An MP3 of the spoken words, made once per test program in a folder that
// goes with it; empty (and AErrors) when a program fails.
std::string SpokenMp3(const std::string& AWords, std::string& AErrors);
// Copies AFile to ACopy; ACopy.
std::string CopyFile(const std::string& AFile, const std::string& ACopy);
// How many frames an MP3 file decodes to.
size_t Mp3Frames(const std::string& AMp3);

// The position after the last sample louder than AThreshold.
size_t SoundEnd(const std::vector<int16_t>& ASamples, int AThreshold);
// The longest run of samples no louder than AThreshold.
size_t LongestQuiet(const std::vector<int16_t>& ASamples, int AThreshold);

// An output that takes sound at once and keeps it, for every playback.
class TRecordingOutput {
public:
    struct TPlayed {
        uint32_t Rate = 0;
        uint32_t Channels = 0;
        std::vector<int16_t> Samples;
    };
    win::TAudioOutputFactory Factory();
    std::vector<TPlayed> Played();
    // Makes the next opening fail.
    void FailNextOpen();

private:
    std::mutex FLock;
    std::vector<TPlayed> FPlayed;
    bool FFailNext = false;
};

// An ALSA configuration file in AFolder defining "qzvcap" (capture from the
// raw S16 file ACaptureRaw), "qzvout" (playback into the raw file
// AOutputRaw) and "qzvnull" (playback into nothing). Its path.
std::string WriteAlsaConfig(const std::string& AFolder, const std::string& ACaptureRaw, const std::string& AOutputRaw);

// Writes samples as raw little-endian 16-bit, and reads them back.
bool WriteRawSamples(const std::string& AFile, const std::vector<int16_t>& ASamples);
std::vector<int16_t> ReadRawSamples(const std::string& AFile);

// Runs what the main-thread queue holds for AMs.
void PumpFor(int AMs);

// Reads a WAV file with Python's wave module: "channels width rate frames
// compression" and the first ACount samples as decimal numbers, blank
// separated, on a second line; empty when Python fails.
std::string PythonWaveInfo(const std::string& AFile, size_t ACount);

}  // namespace qzv::test
