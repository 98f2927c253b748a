// The ALSA microphone and output of AudioDevices.h.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/rtl/SysUtils.h"
#include "platform/win/AudioDevices.h"

namespace qzv::win {

namespace {

// How long a wait for the device lasts before the stop request is looked
// at again, and how long a capture may deliver nothing before it counts as
// failed (a device that hangs would otherwise block a timed recording for
// good).
constexpr int KWaitSliceMs = 100;
// With slices of 100 ms this is 50 empty waits in a row within one Read.
constexpr int KCaptureSilentLimitMs = 5000;
// The latency asked of the device.
constexpr unsigned KLatencyUs = 100000;

// Has the signature of the library's error handler and drops whatever it is given.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// An open PCM and the private configuration it was found in.
class TAlsaPcm {
public:
    // Opens the device or throws. A constructor that throws gets no destructor call, so each
    // failing path has to release by hand what was opened so far.
    TAlsaPcm(const String& ADevice, const String& AConfigFile, snd_pcm_stream_t AStream) {
        // The library prints its errors; ours carry them in the exception.
        static std::once_flag LQuiet;
        // The handler belongs to the whole process, so it is installed once and stays in place
        // after this object is gone.
        std::call_once(LQuiet, [] { snd_lib_error_set_handler(QuietAlsaErrors); });
        int LErr;
        if (AConfigFile.empty()) {
            LErr = snd_pcm_open(&FPcm, ADevice.c_str(), AStream, 0);
        } else {
            // Raises by itself when the file cannot be read, so FConfig is a loaded tree on the
            // next line.
            LoadConfig(AConfigFile);
            LErr = snd_pcm_open_lconf(&FPcm, ADevice.c_str(), AStream, 0, FConfig);
        }
        if (LErr < 0) {
            // Keeps Close from closing a PCM that never opened; Close then only deletes the
            // private configuration, if there is one.
            FPcm = nullptr;
            Close();
            throw EAudioDeviceError(Format("Cannot open the sound device \"%s\": %s", {ADevice, snd_strerror(LErr)}),
                                    -LErr);
        }
        FDevice = ADevice;
    }

    ~TAlsaPcm() { Close(); }
    TAlsaPcm(const TAlsaPcm&) = delete;
    TAlsaPcm& operator=(const TAlsaPcm&) = delete;

    snd_pcm_t* Pcm() const { return FPcm; }

    void SetParams(uint32_t ARate, uint32_t AChannels) {
        // Interleaved 16-bit little-endian samples. The 1 lets the library resample when the
        // hardware lacks the asked rate. The latency of 100000 microseconds is 2205 frames at
        // 22050 Hz.
        const int LErr = snd_pcm_set_params(FPcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, AChannels,
                                            ARate, 1, KLatencyUs);
        if (LErr < 0) Fail("cannot take 16-bit sound at the asked rate", LErr);
    }

    // AErr is a negative ALSA code: snd_strerror takes it as it is, while the exception carries
    // the positive errno, so -ETIMEDOUT is passed on as ETIMEDOUT.
    [[noreturn]] void Fail(const char* AWhat, int AErr) const {
        throw EAudioDeviceError(Format("Sound device \"%s\": %s: %s", {FDevice, AWhat, snd_strerror(AErr)}), -AErr);
    }

private:
    // Builds a configuration tree from this file alone. Each step runs only when the one before
    // succeeded, and LErr keeps the first failure.
    void LoadConfig(const String& AConfigFile) {
        int LErr = snd_config_top(&FConfig);
        snd_input_t* LInput = nullptr;
        if (LErr >= 0) LErr = snd_input_stdio_open(&LInput, AConfigFile.c_str(), "r");
        if (LErr >= 0) {
            LErr = snd_config_load(FConfig, LInput);
            snd_input_close(LInput);
        }
        if (LErr < 0) {
            Close();
            throw EAudioDeviceError(
                Format("Cannot read the sound configuration \"%s\": %s", {AConfigFile, snd_strerror(LErr)}), -LErr);
        }
    }

    // The PCM goes before the configuration it was opened from. The pointers are cleared, so a
    // second call does nothing.
    void Close() {
        if (FPcm) snd_pcm_close(FPcm);
        FPcm = nullptr;
        if (FConfig) snd_config_delete(FConfig);
        FConfig = nullptr;
    }

    snd_pcm_t* FPcm = nullptr;
    snd_config_t* FConfig = nullptr;
    String FDevice;
};

class TAlsaCapture : public TAudioCapture {
public:
    TAlsaCapture(const String& ADevice, const String& AConfigFile)
        : FPcm(ADevice, AConfigFile, SND_PCM_STREAM_CAPTURE) {
        FPcm.SetParams(KCaptureRate, 1);
    }

    void Start() override {
        // Drop throws away sound left from an earlier run and prepare makes the device startable
        // again, so Start also works after Stop.
        snd_pcm_drop(FPcm.Pcm());
        const int LErr = snd_pcm_prepare(FPcm.Pcm());
        if (LErr < 0) FPcm.Fail("cannot start capturing", LErr);
        snd_pcm_start(FPcm.Pcm());
    }

    // Gives the number of samples read, which in mono is also the number of frames, or 0 once a
    // stop is requested. The idle time is counted anew for each call.
    size_t Read(int16_t* ABuffer, size_t ACount, std::stop_token AStop) override {
        int LIdleMs = 0;
        while (!AStop.stop_requested()) {
            const int LReady = snd_pcm_wait(FPcm.Pcm(), KWaitSliceMs);
            if (LReady == 0) {
                LIdleMs += KWaitSliceMs;
                if (LIdleMs >= KCaptureSilentLimitMs) FPcm.Fail("no sound arrives", -ETIMEDOUT);
                continue;
            }
            // A failed wait takes the same way as a failed read, so both reach the recovery below.
            const snd_pcm_sframes_t N = LReady < 0 ? LReady : snd_pcm_readi(FPcm.Pcm(), ABuffer, ACount);
            if (N > 0) return static_cast<size_t>(N);
            if (N == -EAGAIN || N == 0) continue;
            // An overrun or a suspended device is recovered; anything else ends
            // the capture.
            const int LErr = snd_pcm_recover(FPcm.Pcm(), static_cast<int>(N), 1);
            if (LErr < 0) FPcm.Fail("capturing failed", LErr);
            // Recovery only leaves the device prepared; capturing has to be started again, or no
            // sound would arrive.
            snd_pcm_start(FPcm.Pcm());
        }
        return 0;
    }

    void Stop() override { snd_pcm_drop(FPcm.Pcm()); }

private:
    TAlsaPcm FPcm;
};

class TAlsaOutput : public TAudioOutput {
public:
    TAlsaOutput(const String& ADevice, const String& AConfigFile, uint32_t ARate, uint32_t AChannels)
        : FPcm(ADevice, AConfigFile, SND_PCM_STREAM_PLAYBACK), FChannels(AChannels ? AChannels : 1) {
        FPcm.SetParams(ARate, FChannels);
    }

    // Discards what is still queued in the device, so a sound that should be heard to its end
    // needs Drain first.
    ~TAlsaOutput() override { snd_pcm_drop(FPcm.Pcm()); }

    // ACount is in frames, not samples. Returns early, with frames unwritten, when a stop is
    // requested.
    void Write(const int16_t* AFrames, size_t ACount, std::stop_token AStop) override {
        while (ACount > 0 && !AStop.stop_requested()) {
            // Write only what fits, so a stop request is seen within one wait.
            snd_pcm_sframes_t LRoom = snd_pcm_avail_update(FPcm.Pcm());
            if (LRoom == 0) {
                snd_pcm_wait(FPcm.Pcm(), KWaitSliceMs);
                continue;
            }
            snd_pcm_sframes_t N = LRoom;
            if (LRoom > 0) {
                N = snd_pcm_writei(FPcm.Pcm(), AFrames, std::min<size_t>(ACount, static_cast<size_t>(LRoom)));
            }
            if (N > 0) {
                // The pointer moves by samples and the count by frames: 100 stereo frames move
                // AFrames by 200.
                AFrames += static_cast<size_t>(N) * FChannels;
                ACount -= static_cast<size_t>(N);
                continue;
            }
            if (N == -EAGAIN || N == 0) continue;
            const int LErr = snd_pcm_recover(FPcm.Pcm(), static_cast<int>(N), 1);
            // No explicit start is needed here, unlike in capturing: writing starts a prepared
            // output once enough is queued.
            if (LErr < 0) FPcm.Fail("playing failed", LErr);
        }
    }

    void Drain(std::stop_token AStop) override {
        // Blocks until the queued frames have been played. A stop requested before this skips it.
        if (!AStop.stop_requested()) snd_pcm_drain(FPcm.Pcm());
    }

private:
    TAlsaPcm FPcm;
    uint32_t FChannels;
};

}  // namespace

// Only remembers the names, by value. The device is opened when the factory is called, so that is
// where a missing device raises.
TAudioCaptureFactory AlsaCapture(const String& ADevice, const String& AConfigFile) {
    return [ADevice, AConfigFile]() -> std::unique_ptr<TAudioCapture> {
        return std::make_unique<TAlsaCapture>(ADevice, AConfigFile);
    };
}

TAudioOutputFactory AlsaOutput(const String& ADevice, const String& AConfigFile) {
    return [ADevice, AConfigFile](uint32_t ARate, uint32_t AChannels) -> std::unique_ptr<TAudioOutput> {
        return std::make_unique<TAlsaOutput>(ADevice, AConfigFile, ARate, AChannels);
    };
}

}  // namespace qzv::win
