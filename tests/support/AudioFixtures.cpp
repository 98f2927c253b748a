/*
 * Makes sound for tests, keeps what is played and measures the result. Fixtures go from text
 * through espeak-ng and sox to a WAV file, and from there through lame to MP3; Run starts each
 * program and gathers its errors. The manual clock and its sleepers share one lock and one
 * condition, so a test can move time and wait for the code under test to sleep again. The
 * recording output hands its samples over when the player destroys it, so a test should look at
 * them after that.
 */
#include "support/AudioFixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/rtl/Threads.h"
#include "support/ChildProcess.h"

namespace qzv::test {

// A folder that can't be opened gives an empty list, as its error goes into LError. The iterator
// has no fixed order, hence the sort.
std::vector<std::string> FolderFiles(const std::string& AFolder) {
    std::vector<std::string> LNames;
    std::error_code LError;
    for (const auto& E : std::filesystem::directory_iterator(AFolder, LError)) {
        LNames.push_back(E.path().filename().string());
    }
    std::sort(LNames.begin(), LNames.end());
    return LNames;
}

//--- Clock ---------------------------------------------------------------------------

uint64_t TManualAudioClock::NowMs() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FNow;
}

bool TManualAudioClock::SleepUntil(uint64_t ADueMs, std::stop_token AStop) {
    std::unique_lock<std::mutex> LLock(FLock);
    // Both counters change under the lock, which is released only inside the wait, so a test that
    // sees the new count knows the sleeper is really waiting. A sleep whose time has already
    // passed is counted too.
    ++FSleepers;
    ++FSleeps;
    FChanged.notify_all();
    // Ends when the time is reached or a stop is requested. The result is the condition's value at
    // that moment, so a stop before the due time gives false.
    const bool LDue = FChanged.wait(LLock, AStop, [&] { return FNow >= ADueMs; });
    --FSleepers;
    return LDue;
}

void TManualAudioClock::Advance(uint64_t AMs) {
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        // For a sleeper due at 1500 with the clock at 1000, a step of 300 wakes it for a check at
        // 1300 and it sleeps on; another 200 releases it.
        FNow += AMs;
    }
    FChanged.notify_all();
}

void TManualAudioClock::Set(uint64_t AMs) {
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        FNow = AMs;
    }
    FChanged.notify_all();
}

bool TManualAudioClock::WaitForSleeper(int ATimeoutMs) {
    std::unique_lock<std::mutex> LLock(FLock);
    // FSleepers counts those asleep now and falls again, while FSleeps only grows; that is why
    // Step waits on the latter.
    return FChanged.wait_for(LLock, std::chrono::milliseconds(ATimeoutMs), [&] { return FSleepers > 0; });
}

uint64_t TManualAudioClock::Sleeps() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FSleeps;
}

bool TManualAudioClock::WaitForSleeps(uint64_t ACount, int ATimeoutMs) {
    std::unique_lock<std::mutex> LLock(FLock);
    return FChanged.wait_for(LLock, std::chrono::milliseconds(ATimeoutMs), [&] { return FSleeps >= ACount; });
}

bool TManualAudioClock::Step(uint64_t AMs) {
    // The target is read before the clock moves. With 3 sleeps so far it waits for the fourth,
    // even if that one begins before Advance returns; reading it afterwards could miss that sleep
    // and wait for a fifth.
    const uint64_t LNext = Sleeps() + 1;
    Advance(AMs);
    return WaitForSleeps(LNext);
}

//--- Fixtures ------------------------------------------------------------------------

namespace {

bool Run(const std::vector<std::string>& AArgs, std::string& AErrors) {
    if (!ProgramExists(AArgs[0])) {
        AErrors += AArgs[0] + " is not installed (scripts/deps.sh installs it)\n";
        return false;
    }
    const TSubprocessResult R = RunSubprocess(AArgs, std::string(), 60000);
    if (R.ExitCode == 0) return true;
    AErrors += AArgs[0] + " failed: " + R.Errors + "\n";
    return false;
}

}  // namespace

bool MakeSpeechWave(const std::string& ASpeech, const std::string& AFile, double APadSeconds, std::string& AErrors) {
    const std::string LRaw = AFile + ".espeak.wav";
    // A failed espeak-ng skips sox through the &&, and the intermediate file is removed either
    // way. The pad effect adds nothing in front and APadSeconds at the end.
    const bool LOk = Run({"espeak-ng", "-w", LRaw, ASpeech}, AErrors) &&
                     Run({"sox", LRaw, "-r", "22050", "-c", "1", "-b", "16", "-e", "signed-integer", AFile, "pad",
                          "0", std::to_string(APadSeconds)},
                         AErrors);
    std::remove(LRaw.c_str());
    return LOk;
}

bool MakeMp3(const std::string& AWave, const std::string& AMp3, std::string& AErrors) {
    return Run({"lame", "--quiet", AWave, AMp3}, AErrors);
}

std::string SpokenMp3(const std::string& AWords, std::string& AErrors) {
    static TTempFolder LFolder("qzv_mp3");
    // Keyed by the spoken words, and only successes are stored, so a failed text is tried again
    // under the same number. The map has no lock; calls must not overlap.
    static std::map<std::string, std::string> LMade;
    auto It = LMade.find(AWords);
    if (It != LMade.end()) return It->second;
    const std::string LName = LFolder.File("spoken" + std::to_string(LMade.size()));
    if (!MakeSpeechWave(AWords, LName + ".wav", 0, AErrors) || !MakeMp3(LName + ".wav", LName + ".mp3", AErrors)) {
        return std::string();
    }
    return LMade[AWords] = LName + ".mp3";
}

std::string CopyFile(const std::string& AFile, const std::string& ACopy) {
    std::ifstream LIn(AFile, std::ios::binary);
    // The temporary stream closes at the end of this statement, so the copy is complete on disk
    // before its name is returned.
    std::ofstream(ACopy, std::ios::binary) << LIn.rdbuf();
    return ACopy;
}

size_t Mp3Frames(const std::string& AMp3) {
    std::unique_ptr<win::TAudioSource> LSource = win::OpenMp3Source(AMp3);
    // Read counts in frames, each holding one sample per channel, so a stereo buffer needs 8192
    // samples for 4096 frames.
    std::vector<int16_t> LBuffer(4096 * LSource->Channels());
    size_t LFrames = 0;
    while (size_t N = LSource->Read(LBuffer.data(), 4096)) LFrames += N;
    return LFrames;
}

size_t SoundEnd(const std::vector<int16_t>& ASamples, int AThreshold) {
    // Goes backwards and stops at the first loud sample: {0, 500, 90, 0} with threshold 100 gives
    // 2. Sound that is quiet throughout, or empty, gives 0.
    for (size_t I = ASamples.size(); I > 0; --I) {
        if (std::abs(static_cast<int>(ASamples[I - 1])) > AThreshold) return I;
    }
    return 0;
}

size_t LongestQuiet(const std::vector<int16_t>& ASamples, int AThreshold) {
    size_t LLongest = 0;
    size_t LRun = 0;
    for (int16_t S : ASamples) {
        // A loud sample resets the run: {0, 5, 900, 3, 2, 1} with threshold 10 has runs of 2 and
        // 3, so the result is 3.
        LRun = std::abs(static_cast<int>(S)) <= AThreshold ? LRun + 1 : 0;
        LLongest = std::max(LLongest, LRun);
    }
    return LLongest;
}

//--- Recording output ----------------------------------------------------------------

namespace {

class TKeepingOutput : public win::TAudioOutput {
public:
    explicit TKeepingOutput(std::function<void(std::vector<int16_t>&&)> AKeep) : FKeep(std::move(AKeep)) {}
    // The samples are handed over here, so a playback still open shows up in Played with its
    // format but without samples.
    ~TKeepingOutput() override { FKeep(std::move(FSamples)); }
    void Write(const int16_t* AFrames, size_t ACount, std::stop_token) override {
        FSamples.insert(FSamples.end(), AFrames, AFrames + ACount * FChannels);
    }
    void Drain(std::stop_token) override {}
    uint32_t FChannels = 1;

private:
    std::function<void(std::vector<int16_t>&&)> FKeep;
    std::vector<int16_t> FSamples;
};

}  // namespace

win::TAudioOutputFactory TRecordingOutput::Factory() {
    // The function captures this, as do the outputs it makes, so the recorder must outlive them
    // all.
    return [this](uint32_t ARate, uint32_t AChannels) -> std::unique_ptr<win::TAudioOutput> {
        size_t LIndex;
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            if (FFailNext) {
                // Cleared before the throw, so one opening fails and the next succeeds. The failed
                // one leaves no entry in FPlayed.
                FFailNext = false;
                throw win::EAudioDeviceError("the test's output refuses to open");
            }
            // The place is fixed at opening, so overlapping playbacks keep their order however
            // they end. An index stays valid when FPlayed grows, where a pointer might not.
            LIndex = FPlayed.size();
            FPlayed.push_back(TPlayed{ARate, AChannels, {}});
        }
        auto LOutput = std::make_unique<TKeepingOutput>([this, LIndex](std::vector<int16_t>&& ASamples) {
            std::lock_guard<std::mutex> LGuard(FLock);
            FPlayed[LIndex].Samples = std::move(ASamples);
        });
        LOutput->FChannels = AChannels;
        return LOutput;
    };
}

std::vector<TRecordingOutput::TPlayed> TRecordingOutput::Played() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FPlayed;
}

void TRecordingOutput::FailNextOpen() {
    std::lock_guard<std::mutex> LGuard(FLock);
    FFailNext = true;
}

//--- ALSA and raw files --------------------------------------------------------------

std::string WriteAlsaConfig(const std::string& AFolder, const std::string& ACaptureRaw, const std::string& AOutputRaw) {
    const std::string LPath = AFolder + "/asound.conf";
    std::ofstream LOut(LPath);
    // Both file devices sit on the null device qzvsink, so neither needs sound hardware.
    LOut << "pcm.qzvsink { type null }\n"
         << "pcm.qzvcap { type file slave.pcm \"qzvsink\" file \"/dev/null\" infile \"" << ACaptureRaw
         << "\" format \"raw\" }\n"
         << "pcm.qzvout { type file slave.pcm \"qzvsink\" file \"" << AOutputRaw << "\" format \"raw\" }\n"
         << "pcm.qzvnull { type null }\n";
    return LPath;
}

bool WriteRawSamples(const std::string& AFile, const std::vector<int16_t>& ASamples) {
    std::ofstream LOut(AFile, std::ios::binary);
    for (int16_t S : ASamples) {
        // Splitting by shifts keeps the file little-endian on any machine: -2 is 0xFFFE and is
        // written as FE FF.
        const char LBytes[2] = {static_cast<char>(S & 0xFF), static_cast<char>((S >> 8) & 0xFF)};
        LOut.write(LBytes, 2);
    }
    return static_cast<bool>(LOut);
}

std::vector<int16_t> ReadRawSamples(const std::string& AFile) {
    std::ifstream LIn(AFile, std::ios::binary);
    std::vector<int16_t> LSamples;
    char LBytes[2];
    while (LIn.read(LBytes, 2)) {
        // The casts to uint8_t stop a negative char from spreading its sign over the other byte:
        // FE FF becomes 0xFFFE and so -2. An odd last byte ends the loop and is dropped.
        LSamples.push_back(static_cast<int16_t>(static_cast<uint8_t>(LBytes[0]) | (static_cast<uint8_t>(LBytes[1]) << 8)));
    }
    return LSamples;
}

//--- Main thread ---------------------------------------------------------------------

void PumpFor(int AMs) {
    const auto LEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(AMs);
    while (std::chrono::steady_clock::now() < LEnd) CheckSynchronize(5);
}

std::string PythonWaveInfo(const std::string& AFile, size_t ACount) {
    // The count is cut to the frames present. Unpacking expects one 16-bit value per frame, so
    // samples can be listed for mono files only; a stereo file makes the script fail and the
    // result empty.
    const std::string LScript =
        "import sys, wave, struct\n"
        "w = wave.open(sys.argv[1], 'rb')\n"
        "n = min(int(sys.argv[2]), w.getnframes())\n"
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), w.getcomptype())\n"
        "data = w.readframes(n)\n"
        "print(' '.join(str(v) for v in struct.unpack('<%dh' % n, data)))\n";
    const TSubprocessResult R = RunSubprocess(PythonScript(LScript, {AFile, std::to_string(ACount)}));
    return R.ExitCode == 0 ? R.Output : std::string();
}

}  // namespace qzv::test
