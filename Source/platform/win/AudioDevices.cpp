/*
 * Provides a clock, WAV reading and writing, a file microphone, a silent output, PCM and MP3
 * sources, and a queue that plays sources in order on its own thread. The capture and output
 * factories sit behind one lock, with ALSA as the default, and are called for each open. The
 * playback thread takes a queued source, opens an output for its rate and channels, moves blocks
 * from one to the other, drains it and then reports the result to the callback. Stop requests
 * travel as stop tokens into the output's writes and the clock's sleeps.
 */
#include "platform/win/AudioDevices.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/rtl/SysUtils.h"

namespace qzv::win {

//--- Clocks ------------------------------------------------------------------------

namespace {

class TSteadyAudioClock : public TAudioClock {
public:
    uint64_t NowMs() override {
        using namespace std::chrono;
        // Counted from the steady clock's own epoch, so only differences between values mean
        // anything, and a change of the wall time does not disturb them.
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    // Takes an absolute time, so one already past returns at once. False means that a stop was
    // requested, even when the time has been reached as well.
    bool SleepUntil(uint64_t ADueMs, std::stop_token AStop) override {
        using namespace std::chrono;
        const steady_clock::time_point LDue{milliseconds(ADueMs)};
        std::unique_lock<std::mutex> LLock(FLock);
        // Only a stop request wakes the wait before its time.
        FWake.wait_until(LLock, AStop, LDue, [] { return false; });
        return !AStop.stop_requested();
    }

private:
    std::mutex FLock;
    std::condition_variable_any FWake;
};

}  // namespace

TAudioClock& SteadyAudioClock() {
    // Never destroyed: threads that pace by it may still run while the
    // process ends.
    static TSteadyAudioClock* LClock = new TSteadyAudioClock();
    return *LClock;
}

//--- Peak level ----------------------------------------------------------------------

uint32_t PeakLevel(const int16_t* ASamples, size_t ACount) {
    // Lanes of minima and maxima over blocks of a fixed size, read by value,
    // so the compiler turns the inner loop into packed min/max instructions;
    // the lanes and the tail are folded in at the end.
    constexpr size_t KLanes = 16;
    // Starting at 0 makes an empty input give level 0, and keeps the minima at or below 0 and the
    // maxima at or above it.
    int16_t LMin[KLanes] = {};
    int16_t LMax[KLanes] = {};
    size_t I = 0;
    // With 35 samples two blocks cover 0 to 31, and the tail loop takes 32 to 34.
    for (; I + KLanes <= ACount; I += KLanes) {
        const int16_t* LBlock = ASamples + I;
        for (size_t K = 0; K < KLanes; ++K) {
            const int16_t V = LBlock[K];
            LMin[K] = V < LMin[K] ? V : LMin[K];
            LMax[K] = V > LMax[K] ? V : LMax[K];
        }
    }
    int16_t LLow = 0;
    int16_t LHigh = 0;
    for (size_t K = 0; K < KLanes; ++K) {
        LLow = std::min(LLow, LMin[K]);
        LHigh = std::max(LHigh, LMax[K]);
    }
    for (; I < ACount; ++I) {
        LLow = std::min(LLow, ASamples[I]);
        LHigh = std::max(LHigh, ASamples[I]);
    }
    // Widened before it is negated, because 32768, the magnitude of the lowest sample -32768, does
    // not fit in 16 bits.
    return std::max<uint32_t>(static_cast<uint32_t>(LHigh), static_cast<uint32_t>(-static_cast<int32_t>(LLow)));
}

//--- WAV files ---------------------------------------------------------------------

namespace {

// 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header.
constexpr size_t KWaveHeaderSize = 44;

// Writes the low byte first whatever the host's byte order: 22050, or 0x5622, is stored as 22 56.
// The caller has to have sized AOut already.
void PutU16(TBytes& AOut, size_t AAt, uint16_t AValue) {
    AOut[AAt] = static_cast<uint8_t>(AValue);
    AOut[AAt + 1] = static_cast<uint8_t>(AValue >> 8);
}

void PutU32(TBytes& AOut, size_t AAt, uint32_t AValue) {
    for (int I = 0; I < 4; ++I) AOut[AAt + I] = static_cast<uint8_t>(AValue >> (8 * I));
}

uint16_t GetU16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t GetU32(const uint8_t* P) {
    return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) | (static_cast<uint32_t>(P[2]) << 16) |
           (static_cast<uint32_t>(P[3]) << 24);
}

// Reads a whole file; raises with the errno when it cannot.
TBytes ReadWholeFile(const String& AFileName) {
    const int LFd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (LFd < 0) {
        // Saved at once, since building the message may change errno.
        const int LErr = errno;
        throw EAudioDeviceError(Format("Cannot open \"%s\": %s", {AFileName, std::strerror(LErr)}), LErr);
    }
    TBytes LData;
    uint8_t LChunk[65536];
    for (;;) {
        const ssize_t N = ::read(LFd, LChunk, sizeof(LChunk));
        if (N > 0) {
            // The file grows in memory chunk by chunk, so its size need not be known beforehand.
            LData.insert(LData.end(), LChunk, LChunk + N);
            continue;
        }
        if (N < 0 && errno == EINTR) continue;
        // Taken before close, which may overwrite it. Reaching this point with N at 0 means the
        // end of the file.
        const int LErr = N < 0 ? errno : 0;
        ::close(LFd);
        if (N < 0) throw EAudioDeviceError(Format("Cannot read \"%s\": %s", {AFileName, std::strerror(LErr)}), LErr);
        return LData;
    }
}

// Repeats after short writes and interrupted calls until all is written. On False errno still
// tells the caller why.
bool WriteAll(int AFd, const uint8_t* AData, size_t ACount) {
    while (ACount > 0) {
        const ssize_t N = ::write(AFd, AData, ACount);
        if (N < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        AData += N;
        ACount -= static_cast<size_t>(N);
    }
    return true;
}

}  // namespace

// ACount counts the samples of all channels together, not frames. For 1000 samples the data size
// is 2000, the RIFF size 2036 and the image 2044 bytes.
TBytes MakeWaveFile(const int16_t* ASamples, size_t ACount, uint32_t ARate, uint16_t AChannels) {
    // The format's size fields have 32 bits, so the caller must keep ACount within them, as
    // SaveWaveFile does by its check.
    const uint32_t LDataSize = static_cast<uint32_t>(ACount * 2);
    TBytes LOut(KWaveHeaderSize + LDataSize);
    std::memcpy(&LOut[0], "RIFF", 4);
    // The RIFF size leaves out its own 8-byte tag and size field: 44 - 8 = 36.
    PutU32(LOut, 4, 36 + LDataSize);
    std::memcpy(&LOut[8], "WAVEfmt ", 8);
    PutU32(LOut, 16, 16);                         // size of the format chunk
    PutU16(LOut, 20, 1);                          // PCM
    PutU16(LOut, 22, AChannels);
    PutU32(LOut, 24, ARate);
    PutU32(LOut, 28, ARate * AChannels * 2);      // bytes a second
    PutU16(LOut, 32, static_cast<uint16_t>(AChannels * 2));  // block align
    PutU16(LOut, 34, 16);                         // bits a sample
    std::memcpy(&LOut[36], "data", 4);
    PutU32(LOut, 40, LDataSize);
    for (size_t I = 0; I < ACount; ++I) PutU16(LOut, KWaveHeaderSize + 2 * I, static_cast<uint16_t>(ASamples[I]));
    return LOut;
}

// Writes to a temporary file and renames it over the target, so a failure leaves an existing file
// of that name as it was.
void SaveWaveFile(const String& AFileName, const std::vector<int16_t>& ASamples, uint32_t ARate) {
    // Leaves room for the header as well: the largest count allowed is 2147483625 samples, which
    // makes an image of 4294967294 bytes, just within 32 bits.
    if (ASamples.size() > (0xFFFFFFFFu - KWaveHeaderSize) / 2) {
        throw EAudioDeviceError(Format("The recording is too long for \"%s\"", {AFileName}), EFBIG);
    }
    const TBytes LImage = MakeWaveFile(ASamples.data(), ASamples.size(), ARate);
    // Placed beside the target, because rename works only within one file system.
    String LTemplate = AFileName + ".XXXXXX";
    std::vector<char> LTemp(LTemplate.begin(), LTemplate.end());
    // mkostemp fills in the name in place, so it needs a writable buffer with its terminator.
    LTemp.push_back('\0');
    const int LFd = ::mkostemp(LTemp.data(), O_CLOEXEC);  // mode 0600
    if (LFd < 0) {
        const int LErr = errno;
        throw EAudioDeviceError(Format("Cannot write \"%s\": %s", {AFileName, std::strerror(LErr)}), LErr);
    }
    bool LOk = WriteAll(LFd, LImage.data(), LImage.size());
    int LErr = LOk ? 0 : errno;
    // A delayed write error may show only at close, so that counts as a failure too. An earlier
    // error keeps its own code.
    if (::close(LFd) != 0 && LOk) {
        LOk = false;
        LErr = errno;
    }
    if (LOk && ::rename(LTemp.data(), AFileName.c_str()) != 0) {
        LOk = false;
        LErr = errno;
    }
    if (!LOk) {
        ::unlink(LTemp.data());
        throw EAudioDeviceError(Format("Cannot write \"%s\": %s", {AFileName, std::strerror(LErr)}), LErr);
    }
}

// Walks the chunks, skips those it does not know and returns at the first data chunk. The size in
// the RIFF header is not looked at.
std::vector<int16_t> LoadWaveFile(const String& AFileName) {
    const TBytes LData = ReadWholeFile(AFileName);
    const auto LBad = [&](const char* AWhy) {
        return EAudioDeviceError(Format("\"%s\" is not a usable WAV file: %s", {AFileName, AWhy}));
    };
    if (LData.size() < 12 || std::memcmp(LData.data(), "RIFF", 4) != 0 || std::memcmp(&LData[8], "WAVE", 4) != 0) {
        throw LBad("no RIFF/WAVE header");
    }
    bool LHaveFormat = false;
    size_t LAt = 12;
    while (LAt + 8 <= LData.size()) {
        const uint8_t* LChunk = &LData[LAt];
        const size_t LSize = GetU32(LChunk + 4);
        const size_t LBody = LAt + 8;
        // Limits the body to the bytes that are there, so the reads below stay inside LData
        // whatever size the chunk claims.
        const size_t LAvail = std::min(LSize, LData.size() - LBody);
        if (std::memcmp(LChunk, "fmt ", 4) == 0) {
            // The 16 bytes cover the fields read below, the last of which ends 24 bytes from the
            // chunk's start.
            if (LAvail < 16) throw LBad("short format chunk");
            const uint16_t LTag = GetU16(LChunk + 8);
            const uint16_t LChannels = GetU16(LChunk + 10);
            const uint32_t LRate = GetU32(LChunk + 12);
            const uint16_t LBits = GetU16(LChunk + 22);
            // Nothing converts the sound later: TFileCapture hands the samples on unchanged and
            // paces them at KCaptureRate.
            if (LTag != 1 || LChannels != 1 || LRate != KCaptureRate || LBits != 16) {
                throw LBad("only 16-bit PCM mono at 22050 Hz plays the microphone");
            }
            LHaveFormat = true;
        } else if (std::memcmp(LChunk, "data", 4) == 0) {
            if (!LHaveFormat) throw LBad("sound data before the format");
            // A streamed file may give a data size beyond its end: take what
            // is there.
            std::vector<int16_t> LSamples(LAvail / 2);
            for (size_t I = 0; I < LSamples.size(); ++I) {
                LSamples[I] = static_cast<int16_t>(GetU16(&LData[LBody + 2 * I]));
            }
            return LSamples;
        }
        // A chunk of size 5 takes 8 + 5 + 1 = 14 bytes. A size beyond the end puts LAt past the
        // data and ends the loop.
        LAt = LBody + LSize + (LSize & 1);  // chunks are padded to even sizes
    }
    throw LBad("no sound data");
}

//--- File microphone and null output -------------------------------------------------

namespace {

// Plays loaded samples as a microphone in real time and goes on with silence once they run out.
class TFileCapture : public TAudioCapture {
public:
    TFileCapture(std::vector<int16_t> ASamples, TAudioClock& AClock) : FSamples(std::move(ASamples)), FClock(AClock) {}

    // Rewinds, so each recording hears the file from its beginning, and sets the moment from which
    // the due times count.
    void Start() override {
        FPos = 0;
        FDelivered = 0;
        FOrigin = FClock.NowMs();
    }

    size_t Read(int16_t* ABuffer, size_t ACount, std::stop_token AStop) override {
        // Each block is due once its last sample has been "spoken".
        const uint64_t LDue = FOrigin + (FDelivered + ACount) * 1000 / KCaptureRate;
        // A stopped read leaves both positions unchanged and the buffer unfilled.
        if (!FClock.SleepUntil(LDue, AStop)) return 0;
        // The rest of the file may be shorter than the block, or 0; the remainder is filled with
        // zeros, so a full block is returned even past the end.
        const size_t LFromFile = std::min(ACount, FSamples.size() - FPos);
        std::copy_n(FSamples.data() + FPos, LFromFile, ABuffer);
        std::fill(ABuffer + LFromFile, ABuffer + ACount, int16_t(0));
        FPos += LFromFile;
        FDelivered += ACount;
        return ACount;
    }

    void Stop() override {}

private:
    std::vector<int16_t> FSamples;
    // Held by reference, so the clock must outlive the capture.
    TAudioClock& FClock;
    size_t FPos = 0;
    // Goes on counting through the silence after FPos has stopped. Due times come from this total,
    // so rounding does not add up: blocks of 1024 at 22050 Hz fall due at 46 and 92 ms.
    uint64_t FDelivered = 0;
    uint64_t FOrigin = 0;
};

// Discards the sound. With a clock, Write takes as long as playing the frames would; without one
// it returns at once.
class TNullOutput : public TAudioOutput {
public:
    // A rate of 0 becomes 1 because Write divides by it.
    TNullOutput(uint32_t ARate, TAudioClock* APacing) : FRate(ARate ? ARate : 1), FPacing(APacing) {}

    void Write(const int16_t*, size_t ACount, std::stop_token AStop) override {
        if (!FPacing) return;
        // Time counts from the first write, not from the opening, so a slow start does not shorten
        // the pacing.
        if (!FStarted) {
            FOrigin = FPacing->NowMs();
            FStarted = true;
        }
        FFrames += ACount;
        // At 44100 Hz two writes of 2048 frames end 46 and 92 ms after the first began. A late
        // writer is not delayed until it has caught up.
        FPacing->SleepUntil(FOrigin + FFrames * 1000 / FRate, AStop);
    }

    void Drain(std::stop_token) override {}

private:
    uint32_t FRate;
    TAudioClock* FPacing;
    bool FStarted = false;
    uint64_t FOrigin = 0;
    uint64_t FFrames = 0;
};

// The process-wide factories, guarded by Lock. An empty one stands for the ALSA default, which is
// filled in at the next open.
struct TDeviceChoice {
    std::mutex Lock;
    TAudioCaptureFactory Capture;
    TAudioOutputFactory Output;
};

TDeviceChoice& DeviceChoice() {
    // Never destroyed, like the clock: the output's thread reads it to the
    // end of the process.
    static TDeviceChoice* LChoice = new TDeviceChoice();
    return *LChoice;
}

}  // namespace

// The file is read each time the factory is called, so a bad file raises on opening, not here. A
// clock that is passed in must outlive the factory and its captures.
TAudioCaptureFactory FileCapture(const String& AWaveFile, TAudioClock* AClock) {
    TAudioClock* LClock = AClock ? AClock : &SteadyAudioClock();
    return [AWaveFile, LClock]() -> std::unique_ptr<TAudioCapture> {
        return std::make_unique<TFileCapture>(LoadWaveFile(AWaveFile), *LClock);
    };
}

TAudioOutputFactory NullOutput(TAudioClock* APacing) {
    return [APacing](uint32_t ARate, uint32_t) -> std::unique_ptr<TAudioOutput> {
        return std::make_unique<TNullOutput>(ARate, APacing);
    };
}

// Affects later opens only; devices already open stay as they are. An empty factory brings back
// the default.
void SetAudioCaptureDevice(TAudioCaptureFactory AFactory) {
    TDeviceChoice& C = DeviceChoice();
    std::lock_guard<std::mutex> LGuard(C.Lock);
    C.Capture = std::move(AFactory);
}

std::unique_ptr<TAudioCapture> OpenAudioCapture() {
    TDeviceChoice& C = DeviceChoice();
    TAudioCaptureFactory LFactory;
    {
        std::lock_guard<std::mutex> LGuard(C.Lock);
        if (!C.Capture) C.Capture = AlsaCapture();
        // Copied under the lock but called outside it, so a slow or failing open does not hold up
        // others, and a factory may itself set the device.
        LFactory = C.Capture;
    }
    return LFactory();
}

void SetAudioOutputDevice(TAudioOutputFactory AFactory) {
    TDeviceChoice& C = DeviceChoice();
    std::lock_guard<std::mutex> LGuard(C.Lock);
    C.Output = std::move(AFactory);
}

std::unique_ptr<TAudioOutput> OpenAudioOutput(uint32_t ARate, uint32_t AChannels) {
    TDeviceChoice& C = DeviceChoice();
    TAudioOutputFactory LFactory;
    {
        std::lock_guard<std::mutex> LGuard(C.Lock);
        if (!C.Output) C.Output = AlsaOutput();
        LFactory = C.Output;
    }
    return LFactory(ARate, AChannels);
}

//--- Sounds ----------------------------------------------------------------------------

namespace {

// Hands out interleaved samples held in memory, from the start to the end, once.
class TPcmSource : public TAudioSource {
public:
    TPcmSource(std::vector<int16_t> ASamples, uint32_t ARate, uint32_t AChannels)
        : FSamples(std::move(ASamples)), FRate(ARate), FChannels(AChannels ? AChannels : 1) {}
    uint32_t Rate() const override { return FRate; }
    uint32_t Channels() const override { return FChannels; }
    size_t Read(int16_t* AFrames, size_t ACount) override {
        // ACount is in frames and is turned into samples, limited to what is left. At the end this
        // is 0, which tells the reader that the sound is over.
        const size_t LSamples = std::min(ACount * FChannels, FSamples.size() - FPos);
        std::copy_n(FSamples.data() + FPos, LSamples, AFrames);
        FPos += LSamples;
        return LSamples / FChannels;
    }

private:
    std::vector<int16_t> FSamples;
    uint32_t FRate;
    uint32_t FChannels;
    size_t FPos = 0;
};

// Decodes an MP3 file as it is read. Open must have succeeded before Rate, Channels or Read mean
// anything.
class TMp3Source : public TAudioSource {
public:
    // Copes with a half-finished Open, which may leave a file without a decoder. The decoder does
    // not close a descriptor it was handed, so that is done here, after the decoder is gone.
    ~TMp3Source() override {
        if (FHandle) {
            mpg123_close(FHandle);
            mpg123_delete(FHandle);
        }
        if (FFd >= 0) ::close(FFd);
    }

    void Open(const String& AFileName) {
        static std::once_flag LInit;
        std::call_once(LInit, [] { mpg123_init(); });
        FFd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
        if (FFd < 0) {
            const int LErr = errno;
            throw EAudioDeviceError(Format("Cannot open \"%s\": %s", {AFileName, std::strerror(LErr)}), LErr);
        }
        int LErr = MPG123_OK;
        FHandle = mpg123_new(nullptr, &LErr);
        if (!FHandle) throw EAudioDeviceError(Format("MP3 decoder: %s", {mpg123_plain_strerror(LErr)}));
        mpg123_param(FHandle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
        // 16-bit output at whatever rate and channel count the file has.
        mpg123_format_none(FHandle);
        const long* LRates = nullptr;
        size_t LRateCount = 0;
        mpg123_rates(&LRates, &LRateCount);
        // After clearing the accepted formats, only signed 16-bit is allowed back, at each rate
        // the library knows. The decoder then has no other encoding to choose.
        for (size_t I = 0; I < LRateCount; ++I) {
            mpg123_format(FHandle, LRates[I], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
        }
        long LRate = 0;
        int LChannels = 0;
        int LEncoding = 0;
        // Asking for the format makes the decoder look for the first frame, so a file without MP3
        // sound is refused here and not in the middle of playing.
        if (mpg123_open_fd(FHandle, FFd) != MPG123_OK ||
            mpg123_getformat(FHandle, &LRate, &LChannels, &LEncoding) != MPG123_OK || LRate <= 0 || LChannels <= 0) {
            throw EAudioDeviceError(Format("\"%s\" holds no MP3 sound: %s", {AFileName, mpg123_strerror(FHandle)}));
        }
        FRate = static_cast<uint32_t>(LRate);
        FChannels = static_cast<uint32_t>(LChannels);
    }

    uint32_t Rate() const override { return FRate; }
    uint32_t Channels() const override { return FChannels; }

    size_t Read(int16_t* AFrames, size_t ACount) override {
        const size_t LBytes = ACount * FChannels * sizeof(int16_t);
        for (;;) {
            size_t LDone = 0;
            const int LResult = mpg123_read(FHandle, reinterpret_cast<unsigned char*>(AFrames), LBytes, &LDone);
            // Looked at before the result code, because the last samples may come together with
            // the end mark; the next call then returns 0.
            if (LDone > 0) return LDone / (FChannels * sizeof(int16_t));
            if (LResult == MPG123_DONE) return 0;
            // A new format mid-file keeps the output as it was opened.
            if (LResult == MPG123_OK || LResult == MPG123_NEW_FORMAT) continue;
            throw EAudioDeviceError(Format("MP3 decoding failed: %s", {mpg123_strerror(FHandle)}));
        }
    }

private:
    int FFd = -1;
    mpg123_handle* FHandle = nullptr;
    uint32_t FRate = 0;
    uint32_t FChannels = 0;
};

}  // namespace

std::unique_ptr<TAudioSource> MakePcmSource(std::vector<int16_t> ASamples, uint32_t ARate, uint32_t AChannels) {
    return std::make_unique<TPcmSource>(std::move(ASamples), ARate, AChannels);
}

std::unique_ptr<TAudioSource> OpenMp3Source(const String& AFileName) {
    auto LSource = std::make_unique<TMp3Source>();
    // Opened after construction, so when Open raises the complete object is destroyed and lets go
    // of its file and decoder.
    LSource->Open(AFileName);
    return LSource;
}

//--- The playback queue ------------------------------------------------------------------

namespace {

// One thread plays the queued sounds in order; it starts with the first
// playback and ends with the process.
class TPlaybackQueue {
public:
    // Marks the playing and the waiting sounds as stopped, then waits for the thread, which still
    // goes through the queue and calls each callback with prStopped for sounds not yet begun.
    ~TPlaybackQueue() {
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            FQuit = true;
            if (FCurrent) FCurrent->Stop.request_stop();
            for (auto& J : FJobs) J->Stop.request_stop();
        }
        FWake.notify_all();
        if (FThread.joinable()) FThread.join();
    }

    // ASource must not be null, since Play dereferences it. The callback runs on the playback
    // thread.
    uint64_t Queue(std::unique_ptr<TAudioSource> ASource, TPlaybackEnd AOnEnd) {
        auto LJob = std::make_unique<TJob>();
        LJob->Source = std::move(ASource);
        LJob->OnEnd = std::move(AOnEnd);
        uint64_t LId;
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            // Counted up before use, so the first number is 1 and 0 never stands for a queued
            // sound.
            LId = LJob->Id = ++FLastId;
            FJobs.push_back(std::move(LJob));
            // A new thread waits in Run for this lock and so finds the job already queued.
            if (!FThread.joinable()) FThread = std::thread([this] { Run(); });
        }
        FWake.notify_all();
        return LId;
    }

    // Only asks, without waiting for the sound to end. A waiting job keeps its place and reports
    // prStopped when its turn comes; an unknown or finished number does nothing.
    void Stop(uint64_t AId) {
        std::lock_guard<std::mutex> LGuard(FLock);
        if (FCurrent && FCurrent->Id == AId) FCurrent->Stop.request_stop();
        for (auto& J : FJobs) {
            if (J->Id == AId) J->Stop.request_stop();
        }
    }

private:
    struct TJob {
        uint64_t Id = 0;
        std::unique_ptr<TAudioSource> Source;
        TPlaybackEnd OnEnd;
        std::stop_source Stop;
    };

    void Run() {
        std::unique_lock<std::mutex> LLock(FLock);
        for (;;) {
            FWake.wait(LLock, [this] { return FQuit || !FJobs.empty(); });
            // Quitting takes effect only once the queue is empty, so no job loses its callback.
            if (FJobs.empty()) return;
            std::unique_ptr<TJob> LJob = std::move(FJobs.front());
            FJobs.pop_front();
            FCurrent = LJob.get();
            // Released while playing, so other threads can queue and stop meanwhile, and the
            // callback may do so as well.
            LLock.unlock();
            const TPlaybackResult LResult = Play(*LJob);
            LJob->Source.reset();  // the file is let go before its end is told
            // Runs outside the try in Play: an exception leaving the callback would end the
            // process.
            if (LJob->OnEnd) LJob->OnEnd(LResult);
            LLock.lock();
            // Cleared under the lock before LJob is destroyed, so Stop never sees a pointer to a
            // job that is gone.
            FCurrent = nullptr;
        }
    }

    // Plays one sound to its end and turns errors into prFailed, so one bad sound does not end the
    // thread. The output lives only for this call.
    static TPlaybackResult Play(TJob& AJob) {
        const std::stop_token LStop = AJob.Stop.get_token();
        // A sound stopped while it waited does not open the device at all.
        if (LStop.stop_requested()) return prStopped;
        try {
            TAudioSource& LSource = *AJob.Source;
            std::unique_ptr<TAudioOutput> LOutput = OpenAudioOutput(LSource.Rate(), LSource.Channels());
            // Room for 2048 frames, so 4096 samples in stereo.
            std::vector<int16_t> LBuffer(2048 * LSource.Channels());
            for (;;) {
                const size_t N = LSource.Read(LBuffer.data(), 2048);
                if (N == 0) break;
                LOutput->Write(LBuffer.data(), N, LStop);
                // Write may have returned early, so the rest of the sound is given up, and leaving
                // destroys the output without draining it.
                if (LStop.stop_requested()) return prStopped;
            }
            LOutput->Drain(LStop);
            // Looked at again because a stop may have come during the drain.
            return LStop.stop_requested() ? prStopped : prPlayed;
        } catch (const std::exception&) {
            return prFailed;
        }
    }

    std::mutex FLock;
    std::condition_variable FWake;
    std::deque<std::unique_ptr<TJob>> FJobs;
    // Points into the job that Run owns; read and set only under FLock.
    TJob* FCurrent = nullptr;
    uint64_t FLastId = 0;
    bool FQuit = false;
    std::thread FThread;
};

TPlaybackQueue& PlaybackQueue() {
    // Made at first use and destroyed as the process ends, which stops and joins the thread.
    static TPlaybackQueue LQueue;
    return LQueue;
}

}  // namespace

uint64_t QueuePlayback(std::unique_ptr<TAudioSource> ASource, TPlaybackEnd AOnEnd) {
    return PlaybackQueue().Queue(std::move(ASource), std::move(AOnEnd));
}

void StopPlayback(uint64_t APlayback) { PlaybackQueue().Stop(APlayback); }

// Blocks until the sound has had its turn, including those queued before it. It must not be called
// from a playback callback: that thread would wait for itself.
TPlaybackResult PlayAndWait(std::unique_ptr<TAudioSource> ASource) {
    // Shared, so the promise outlives this function while the playback thread may still be inside
    // set_value, and so the callback stays copyable.
    auto LDone = std::make_shared<std::promise<TPlaybackResult>>();
    std::future<TPlaybackResult> LResult = LDone->get_future();
    QueuePlayback(std::move(ASource), [LDone](TPlaybackResult R) { LDone->set_value(R); });
    return LResult.get();
}

}  // namespace qzv::win
