/*
 * Runs text commands and command messages against two kinds of device: recordings from a shared
 * microphone, and MP3 files that play once. A text command goes to the hook if one is set,
 * otherwise it is split into tokens and matched to devices by alias; a message finds its device by
 * identifier. Both routes meet in the same operations of TMci, under one lock that also serialises
 * calls to the microphone. Captured sound arrives on a separate thread under the microphone's own
 * lock. The end of a playback travels back through the main thread's queue, and the window is told
 * with no lock held.
 */
#include "platform/win/MMSystem.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/win/AudioDevices.h"

namespace qzv::win {

namespace {

//--- Error texts -------------------------------------------------------------------------

struct TErrorText {
    MCIERROR Code;
    const char* Text;
};

// A code missing from this table has an empty text, which mciGetErrorString reports as a failure.
// The lookup takes the first match.
constexpr TErrorText KErrorTexts[] = {
    {0, "The command completed successfully."},
    {MCIERR_INVALID_DEVICE_ID, "The device identifier is not that of an open device."},
    {MCIERR_UNRECOGNIZED_KEYWORD, "The command holds a word or character it does not take."},
    {MCIERR_UNRECOGNIZED_COMMAND, "The command is not known."},
    {MCIERR_HARDWARE, "The sound device failed."},
    {MCIERR_INVALID_DEVICE_NAME, "No open device has that name, or the device type is not known."},
    {MCIERR_MISSING_COMMAND_STRING, "The command string is empty."},
    {MCIERR_PARAM_OVERFLOW, "The reply does not fit the buffer given."},
    {MCIERR_MISSING_STRING_ARGUMENT, "A keyword lacks its value."},
    {MCIERR_MISSING_PARAMETER, "The command lacks a parameter it needs."},
    {MCIERR_UNSUPPORTED_FUNCTION, "The device does not offer that command."},
    {MCIERR_FILE_NOT_FOUND, "The file cannot be found or opened."},
    {MCIERR_FLAGS_NOT_COMPATIBLE, "The flags given do not go together or are not offered."},
    {MCIERR_FILE_NOT_SAVED, "The file could not be saved."},
    {MCIERR_DEVICE_TYPE_REQUIRED, "The open command needs a device type."},
    {MCIERR_DUPLICATE_ALIAS, "The alias is already in use."},
    {MCIERR_MISSING_DEVICE_NAME, "The command needs a device name."},
    {MCIERR_NO_CLOSING_QUOTE, "A double quote is not closed."},
    {MCIERR_DUPLICATE_FLAGS, "A keyword is given twice."},
    {MCIERR_INVALID_FILE, "The file holds no sound the device can play."},
    {MCIERR_NULL_PARAMETER_BLOCK, "The command message has no parameters."},
    {MCIERR_NEW_REQUIRES_ALIAS, "A new device needs an alias."},
    {MCIERR_NONAPPLICABLE_FUNCTION, "The command does not apply to the device in its present state."},
    {MCIERR_FILENAME_REQUIRED, "The command needs a file name."},
    {MCIERR_EXTRA_CHARACTERS, "The command has more than it takes."},
    {MCIERR_WAVE_INPUTSUNSUITABLE, "No microphone can record: the capture device cannot be opened."},
};

// Characters that never belong in a command (a file name with a line break
// or a tab could otherwise make a second meaning).
bool HasControlCharacter(std::string_view AText) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 and count as a
    // control character, refusing accented file names.
    return std::any_of(AText.begin(), AText.end(),
                       [](char C) { return static_cast<unsigned char>(C) < 0x20 || C == 0x7F; });
}

//--- The microphone ----------------------------------------------------------------------

// One capture source shared by every recording device. Its tracks live under
// its own lock, which the capture thread takes for each block; everything
// else runs under the interface's lock (so calls never overlap).
class TMicrophone {
public:
    // The capture thread uses the tracks, the lock and the source, so it has to be joined while
    // they still exist.
    ~TMicrophone() { StopThread(); }

    // A new device on the microphone. The microphone itself opens when
    // capturing starts, so a machine without one fails at "record".
    void Attach(MCIDEVICEID AId) {
        // The lock is needed even for a device that is not recording yet, since the capture thread
        // may be walking the map for another device.
        std::lock_guard<std::mutex> LGuard(FLock);
        FTracks[AId] = TTrack();
    }

    void Detach(MCIDEVICEID AId) {
        {
            // The inner scope must end before StopIfIdle, which takes the same non-recursive lock
            // and may join a thread that is waiting for it.
            std::lock_guard<std::mutex> LGuard(FLock);
            FTracks.erase(AId);
        }
        StopIfIdle();
    }

    // Records into AId until AFrames frames are held (0: until stopped).
    void Record(MCIDEVICEID AId, uint64_t AFrames) {
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            // Throws when AId has no track. TMci attaches a track for each wave device it opens,
            // so the lookups by identifier in this class rely on that.
            TTrack& T = FTracks.at(AId);
            // The target counts the whole track, not the part still to come, and a new recording
            // appends to what is held. With 8000 samples held, a target of 12000 adds 4000, and a
            // target of 5000 ends here at once.
            T.Recording = AFrames == 0 || T.Samples.size() < AFrames;
            T.Target = AFrames;
            if (!T.Recording) return;
            // A thread already running for another device sees the new flag at its next block, so
            // no second one is started.
            if (FCapturing) return;
        }
        StartThread();
    }

    void Stop(MCIDEVICEID AId) {
        {
            // The samples stay in the track, so they can be saved or added to afterwards.
            std::lock_guard<std::mutex> LGuard(FLock);
            FTracks.at(AId).Recording = false;
        }
        StopIfIdle();
    }

    // Waits until a timed recording has ended: False when capturing failed
    // before.
    bool WaitRecorded(MCIDEVICEID AId) {
        bool LFailed;
        {
            std::unique_lock<std::mutex> LLock(FLock);
            // Waiting releases FLock so that the capture thread can add its blocks. The
            // interface's lock stays held by the caller, so other commands wait until this
            // recording ends.
            FChanged.wait(LLock, [&] { return !FTracks.at(AId).Recording; });
            const TTrack& T = FTracks.at(AId);
            // Recording is cleared on success and on a read failure alike, so the two are told
            // apart by whether the target was reached.
            LFailed = T.Target != 0 && T.Samples.size() < T.Target;
        }
        StopIfIdle();
        return !LFailed;
    }

    // The peak since the last poll of AId on the 8-bit scale; False when
    // nothing captures.
    bool PollLevel(MCIDEVICEID AId, uint32_t& ALevel) {
        std::lock_guard<std::mutex> LGuard(FLock);
        // This tests capturing as a whole, not this device's Recording flag: a device that is not
        // recording still gets a level while another one captures.
        if (!FCapturing) return false;
        TTrack& T = FTracks.at(AId);
        // The shift drops the low 8 bits of the 16-bit peak, so 16384 becomes 64. Clearing Peak
        // afterwards makes the next poll cover new sound alone.
        ALevel = T.Peak >> 8;
        T.Peak = 0;
        return true;
    }

    std::vector<int16_t> Samples(MCIDEVICEID AId) {
        std::lock_guard<std::mutex> LGuard(FLock);
        // Returns a copy made under the lock, so the capture thread can go on appending while the
        // caller writes a file.
        return FTracks.at(AId).Samples;
    }

private:
    // The sound held for one device. Target is the total number of samples to reach, 0 for no
    // limit; Peak is the loudest level since the last poll, before scaling.
    struct TTrack {
        std::vector<int16_t> Samples;
        bool Recording = false;
        uint64_t Target = 0;
        uint32_t Peak = 0;
    };

    // 20 ms of sound at a time.
    static constexpr size_t KBlockFrames = KCaptureRate / 50;

    // Opens the microphone afresh (a file plays from its start) and captures.
    void StartThread() {
        StopThread();  // one that ended by failing
        // Opening or starting may throw. At this point FCapturing is still false and no thread
        // exists, so a later attempt can begin again from StopThread.
        FCapture = OpenAudioCapture();
        FCapture->Start();
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            // Set before the thread exists: if its first read fails, Run clears the flag, and
            // setting it later could overwrite that.
            FCapturing = true;
        }
        FThread = std::jthread([this](std::stop_token AStop) { Run(AStop); });
    }

    // Must be called without FLock, since Run takes it and could then not finish. The source is
    // released after the join because Run reads through it. Calling this with nothing running is
    // harmless, as both members are tested first.
    void StopThread() {
        if (FThread.joinable()) {
            FThread.request_stop();
            FThread.join();
        }
        if (FCapture) FCapture->Stop();
        FCapture.reset();
        std::lock_guard<std::mutex> LGuard(FLock);
        FCapturing = false;
    }

    // One recording device is enough to keep the shared source open; the last one to stop closes
    // it.
    void StopIfIdle() {
        bool LAnyRecording;
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            LAnyRecording = std::any_of(FTracks.begin(), FTracks.end(), [](const auto& P) { return P.second.Recording; });
        }
        if (!LAnyRecording) StopThread();
    }

    void Run(std::stop_token AStop) {
        std::vector<int16_t> LBlock(KBlockFrames);
        while (!AStop.stop_requested()) {
            size_t N;
            try {
                // Reads without the lock, so commands are not held up while sound is awaited; the
                // token is passed on with the call.
                N = FCapture->Read(LBlock.data(), LBlock.size(), AStop);
            } catch (const std::exception&) {
                std::lock_guard<std::mutex> LGuard(FLock);
                FCapturing = false;
                // A failed read ends recording for every track. The notification releases
                // WaitRecorded, which would otherwise wait for samples that no longer come.
                for (auto& P : FTracks) P.second.Recording = false;
                FChanged.notify_all();
                return;
            }
            if (N == 0) continue;
            const uint32_t LPeak = PeakLevel(LBlock.data(), N);
            std::lock_guard<std::mutex> LGuard(FLock);
            for (auto& P : FTracks) {
                TTrack& T = P.second;
                // The level is kept for each attached track, before the test that skips those not
                // recording.
                T.Peak = std::max(T.Peak, LPeak);
                if (!T.Recording) continue;
                size_t LTake = N;
                // Cuts the block to what the track still lacks: with a target of 1000 and 900
                // held, a block of 320 adds 100. The subtraction cannot wrap, because Recording is
                // cleared as soon as the target is reached.
                if (T.Target != 0) LTake = static_cast<size_t>(std::min<uint64_t>(N, T.Target - T.Samples.size()));
                T.Samples.insert(T.Samples.end(), LBlock.begin(), LBlock.begin() + static_cast<ptrdiff_t>(LTake));
                if (T.Target != 0 && T.Samples.size() >= T.Target) {
                    T.Recording = false;
                    FChanged.notify_all();
                }
            }
        }
    }

    std::unique_ptr<TAudioCapture> FCapture;
    std::mutex FLock;
    // Signalled when the capture thread clears a Recording flag, whether at the target or on
    // failure.
    std::condition_variable FChanged;
    std::map<MCIDEVICEID, TTrack> FTracks;
    bool FCapturing = false;
    // Declared last, so it is destroyed before the members its function uses.
    std::jthread FThread;
};

//--- Devices ---------------------------------------------------------------------------

enum TDeviceKind : uint8_t { dkWave, dkMpeg };
// The state moves forward and does not return. DeliverNotice is what sets msEnded, so a file
// played without a notice stays msPlaying until it is closed.
enum TMpegState : uint8_t { msOpen, msPlaying, msEnded };

struct TDevice {
    MCIDEVICEID Id = 0;
    TDeviceKind Kind = dkWave;
    String Alias;  // upper case; empty for a device opened by identifier only
    // MP3 files
    TMpegState State = msOpen;
    // Play hands this to the playback queue, which is why a device can play its file once.
    std::unique_ptr<TAudioSource> Source;
    uint64_t Playback = 0;
};

// The notice being handled on the main thread: a "close" of its alias means
// its device, so closing in a notice handler never stops the next file.
struct TNoticeScope {
    String Alias;
    MCIDEVICEID Device = 0;
    TNoticeScope* Outer = nullptr;
};
// Per thread, so a "close" is redirected when it comes from the thread running the notice handler,
// and other threads are unaffected. Nested notices form a chain through Outer.
thread_local TNoticeScope* GNotice = nullptr;

struct TParsedOpen {
    String Element;
    // Keeps a file really called "new" apart from the keyword: in quotes it is a file name.
    bool ElementQuoted = false;
    String Type;
    String Alias;
};

class TMci {
public:
    TMci() {
        // Made first, so the playback queue outlives the devices at exit.
        StopPlayback(0);
    }

    ~TMci() {
        std::lock_guard<std::mutex> LGuard(FLock);
        for (auto& P : FDevices) {
            if (P.second->Playback) StopPlayback(P.second->Playback);
        }
    }

    void SetHook(TMciStringHook AHook) {
        std::lock_guard<std::mutex> LGuard(FHookLock);
        FHook = std::move(AHook);
    }

    // The hook is copied under its lock and called outside it, so it may replace itself or send
    // further commands without a deadlock. An empty result means that no hook is set.
    std::optional<TMciReply> Hooked(const String& ACommand, HWND ACallback) {
        TMciStringHook LHook;
        {
            std::lock_guard<std::mutex> LGuard(FHookLock);
            LHook = FHook;
        }
        if (!LHook) return std::nullopt;
        return LHook(ACommand, ACallback);
    }

    MCIERROR SendString(const String& ACommand, String& AReply, HWND ACallback);
    MCIERROR SendCommand(MCIDEVICEID ADevice, UINT AMessage, DWORD AFlags, DWORD_PTR AParam);
    void DeliverNotice(HWND AWnd, WPARAM ACode, MCIDEVICEID ADevice, const String& AAlias);

private:
    struct TToken {
        String Text;
        bool Quoted = false;
    };

    static MCIERROR Tokenize(const String& ACommand, std::vector<TToken>& ATokens);
    MCIERROR OpenString(const std::vector<TToken>& ATokens, HWND ACallback);
    MCIERROR Open(const String& AType, const String& AElement, bool ANew, const String& AAlias, MCIDEVICEID& AId);
    MCIERROR Record(TDevice& ADevice, uint64_t AMs, bool ATimed, bool AWait);
    MCIERROR Save(TDevice& ADevice, const String& AFileName);
    MCIERROR Play(TDevice& ADevice, HWND ANotify);
    void Close(MCIDEVICEID AId);

    // The caller holds FLock. The pointer is good until the device is erased by Close.
    TDevice* Find(MCIDEVICEID AId) {
        auto It = FDevices.find(AId);
        return It == FDevices.end() ? nullptr : It->second.get();
    }
    // The devices of an alias, oldest first; none for the empty alias of
    // devices opened by identifier only.
    std::vector<TDevice*> OfAlias(const String& AAlias) {
        std::vector<TDevice*> LFound;
        if (AAlias.empty()) return LFound;
        const String LAlias = UpperCase(AAlias);
        // The map is ordered by identifier, and identifiers are handed out in rising order, which
        // gives the order from oldest to newest.
        for (auto& P : FDevices) {
            if (P.second->Alias == LAlias) LFound.push_back(P.second.get());
        }
        return LFound;
    }
    static void PostNotice(HWND AWnd, WPARAM ACode, MCIDEVICEID ADevice, const String& AAlias);

    // Guards the devices and FLastId, and keeps calls to FMicrophone from overlapping. It must not
    // be held while a window handles a notice, since the handler may send commands.
    std::mutex FLock;
    std::map<MCIDEVICEID, std::unique_ptr<TDevice>> FDevices;
    // Incremented before use, so the first device gets 1; SendString uses 0 in a notice that
    // belongs to no device.
    MCIDEVICEID FLastId = 0;
    TMicrophone FMicrophone;
    std::mutex FHookLock;
    TMciStringHook FHook;
};

TMci& Mci() {
    static TMci LMci;
    return LMci;
}

//--- Operations --------------------------------------------------------------------------

MCIERROR TMci::Open(const String& AType, const String& AElement, bool ANew, const String& AAlias,
                    MCIDEVICEID& AId) {
    const String LAlias = UpperCase(AAlias);
    auto LDevice = std::make_unique<TDevice>();
    LDevice->Alias = LAlias;
    if (SameText(AType, "waveaudio")) {
        // Only new recordings: opening a WAV file is not offered.
        if (!ANew) return MCIERR_UNSUPPORTED_FUNCTION;
        // A recording needs an alias of its own, whereas MP3 files may share one among themselves.
        // That lets the next file be opened under the same alias while the previous one still
        // plays.
        if (!LAlias.empty() && !OfAlias(LAlias).empty()) return MCIERR_DUPLICATE_ALIAS;
        LDevice->Kind = dkWave;
        LDevice->Id = ++FLastId;
        FMicrophone.Attach(LDevice->Id);
    } else if (SameText(AType, "mpegvideo")) {
        if (ANew) return MCIERR_UNSUPPORTED_FUNCTION;
        if (AElement.empty()) return MCIERR_FILENAME_REQUIRED;
        if (HasControlCharacter(AElement)) return MCIERR_FILE_NOT_FOUND;
        for (TDevice* D : OfAlias(LAlias)) {
            if (D->Kind != dkMpeg) return MCIERR_DUPLICATE_ALIAS;
        }
        LDevice->Kind = dkMpeg;
        try {
            // The file is opened before an identifier is taken, so a failure leaves no trace in
            // the device list.
            LDevice->Source = OpenMp3Source(AElement);
        } catch (const EAudioDeviceError& E) {
            // A nonzero code is reported as a file that cannot be opened, zero as a file whose
            // content cannot be played.
            return E.ErrorCode() != 0 ? MCIERR_FILE_NOT_FOUND : MCIERR_INVALID_FILE;
        }
        LDevice->Id = ++FLastId;
    } else {
        return MCIERR_INVALID_DEVICE_NAME;
    }
    AId = LDevice->Id;
    FDevices[AId] = std::move(LDevice);
    return 0;
}

MCIERROR TMci::Record(TDevice& ADevice, uint64_t AMs, bool ATimed, bool AWait) {
    if (ADevice.Kind != dkWave) return MCIERR_UNSUPPORTED_FUNCTION;
    if (AWait && !ATimed) return MCIERR_MISSING_PARAMETER;  // it would never return
    // Zero milliseconds must end here, because a target of 0 means recording without limit.
    if (ATimed && AMs == 0) return 0;
    // At a rate of 8000, for instance, 1500 ms would be 12000 frames. The division rounds down, so
    // the call below raises a result of 0 to 1 to keep it from meaning no limit.
    const uint64_t LFrames = ATimed ? AMs * KCaptureRate / 1000 : 0;
    try {
        FMicrophone.Record(ADevice.Id, ATimed ? std::max<uint64_t>(LFrames, 1) : 0);
    } catch (const std::exception&) {
        // The track was marked as recording before the microphone was opened, so the mark has to
        // be taken back when opening fails.
        FMicrophone.Stop(ADevice.Id);
        return MCIERR_WAVE_INPUTSUNSUITABLE;
    }
    // Without a wait the call returns at once and the capture thread ends the recording at its
    // target.
    if (AWait && !FMicrophone.WaitRecorded(ADevice.Id)) return MCIERR_HARDWARE;
    return 0;
}

MCIERROR TMci::Save(TDevice& ADevice, const String& AFileName) {
    if (ADevice.Kind != dkWave) return MCIERR_UNSUPPORTED_FUNCTION;
    if (AFileName.empty()) return MCIERR_FILENAME_REQUIRED;
    if (HasControlCharacter(AFileName)) return MCIERR_FILE_NOT_SAVED;
    try {
        // Works on a snapshot, so saving does not stop a recording in progress.
        SaveWaveFile(AFileName, FMicrophone.Samples(ADevice.Id));
    } catch (const EAudioDeviceError&) {
        return MCIERR_FILE_NOT_SAVED;
    }
    return 0;
}

MCIERROR TMci::Play(TDevice& ADevice, HWND ANotify) {
    if (ADevice.Kind != dkMpeg) return MCIERR_UNSUPPORTED_FUNCTION;
    if (ADevice.State != msOpen) return MCIERR_NONAPPLICABLE_FUNCTION;
    ADevice.State = msPlaying;
    // The callback holds copies, because the device may be closed and deleted before the playback
    // reports its end.
    const MCIDEVICEID LId = ADevice.Id;
    const String LAlias = ADevice.Alias;
    ADevice.Playback = QueuePlayback(std::move(ADevice.Source), [ANotify, LId, LAlias](TPlaybackResult R) {
        if (!ANotify) return;
        const WPARAM LCode = R == prPlayed    ? MCI_NOTIFY_SUCCESSFUL
                             : R == prStopped ? MCI_NOTIFY_ABORTED
                                              : MCI_NOTIFY_FAILURE;
        // Close calls StopPlayback with FLock held, so this callback must not take that lock; it
        // merely queues the notice.
        PostNotice(ANotify, LCode, LId, LAlias);
    });
    return 0;
}

void TMci::Close(MCIDEVICEID AId) {
    TDevice* D = Find(AId);
    if (!D) return;
    if (D->Kind == dkWave) {
        // Discards the recorded sound with the track, and closes the microphone if no other device
        // is recording.
        FMicrophone.Detach(AId);
    } else if (D->State == msPlaying) {
        StopPlayback(D->Playback);
    }
    FDevices.erase(AId);
}

void TMci::PostNotice(HWND AWnd, WPARAM ACode, MCIDEVICEID ADevice, const String& AAlias) {
    // SendString calls this while holding FLock, and DeliverNotice takes the same lock, so
    // delivery has to happen later from the queue and not inside this call.
    TThread::ForceQueue(nullptr, [AWnd, ACode, ADevice, AAlias] { Mci().DeliverNotice(AWnd, ACode, ADevice, AAlias); });
}

void TMci::DeliverNotice(HWND AWnd, WPARAM ACode, MCIDEVICEID ADevice, const String& AAlias) {
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        // The device may have been closed while the notice was queued, or the identifier may be 0;
        // the notice is still sent.
        if (TDevice* D = Find(ADevice)) D->State = msEnded;
    }
    if (IsWindow(AWnd)) {
        // SendMessage returns after the handler has finished, so this scope on the stack covers
        // the whole handler. The destructor of LRestore puts the outer scope back even if an
        // exception passes through.
        TNoticeScope LScope{AAlias, ADevice, GNotice};
        GNotice = &LScope;
        struct TRestore {
            TNoticeScope* Outer;
            ~TRestore() { GNotice = Outer; }
        } LRestore{LScope.Outer};
        SendMessage(AWnd, MM_MCINOTIFY, ACode, static_cast<LPARAM>(ADevice));
    } else {
        // Nobody is left to close the file.
        std::lock_guard<std::mutex> LGuard(FLock);
        Close(ADevice);
    }
}

//--- Command strings -------------------------------------------------------------------

MCIERROR TMci::Tokenize(const String& ACommand, std::vector<TToken>& ATokens) {
    if (HasControlCharacter(ACommand)) return MCIERR_UNRECOGNIZED_KEYWORD;
    size_t I = 0;
    const size_t N = ACommand.size();
    // For example, save rec "my file.wav" yields three tokens, the last one marked as quoted and
    // without its quotes. Blanks alone separate tokens.
    while (I < N) {
        if (ACommand[I] == ' ') {
            ++I;
            continue;
        }
        TToken LToken;
        if (ACommand[I] == '"') {
            const size_t LEnd = ACommand.find('"', I + 1);
            if (LEnd == String::npos) return MCIERR_NO_CLOSING_QUOTE;
            LToken.Text = ACommand.substr(I + 1, LEnd - I - 1);
            LToken.Quoted = true;
            I = LEnd + 1;
            // A quote inside a name ends it early: what follows must be a
            // blank, or the name held a quote.
            if (I < N && ACommand[I] != ' ') return MCIERR_EXTRA_CHARACTERS;
        } else {
            // Without a further blank, find returns npos and the minimum takes the rest of the
            // command.
            const size_t LEnd = std::min(ACommand.find(' ', I), N);
            LToken.Text = ACommand.substr(I, LEnd - I);
            if (LToken.Text.find('"') != String::npos) return MCIERR_EXTRA_CHARACTERS;
            I = LEnd;
        }
        ATokens.push_back(std::move(LToken));
    }
    return ATokens.empty() ? MCIERR_MISSING_COMMAND_STRING : 0;
}

MCIERROR TMci::OpenString(const std::vector<TToken>& ATokens, HWND) {
    if (ATokens.size() < 2) return MCIERR_MISSING_DEVICE_NAME;
    TParsedOpen LOpen;
    LOpen.Element = ATokens[1].Text;
    LOpen.ElementQuoted = ATokens[1].Quoted;
    bool LHaveType = false;
    bool LHaveAlias = false;
    for (size_t I = 2; I < ATokens.size(); ++I) {
        const TToken& T = ATokens[I];
        if (T.Quoted) return MCIERR_EXTRA_CHARACTERS;
        const bool LIsType = SameText(T.Text, "type");
        const bool LIsAlias = SameText(T.Text, "alias");
        if (!LIsType && !LIsAlias) return MCIERR_UNRECOGNIZED_KEYWORD;
        bool& LSeen = LIsType ? LHaveType : LHaveAlias;
        if (LSeen) return MCIERR_DUPLICATE_FLAGS;
        LSeen = true;
        // The value is consumed together with its keyword, so an alias may itself be the word
        // "type". A quoted value is refused.
        if (I + 1 >= ATokens.size() || ATokens[I + 1].Quoted) return MCIERR_MISSING_STRING_ARGUMENT;
        (LIsType ? LOpen.Type : LOpen.Alias) = ATokens[++I].Text;
    }
    if (!LHaveType) return MCIERR_DEVICE_TYPE_REQUIRED;
    const bool LNew = !LOpen.ElementQuoted && SameText(LOpen.Element, "new");
    if (LNew && !LHaveAlias) return MCIERR_NEW_REQUIRES_ALIAS;
    // Without an alias the file name serves as one: after open a.mp3 type mpegvideo, the device
    // answers to "a.mp3" in upper or lower case.
    if (!LHaveAlias) LOpen.Alias = LOpen.Element;
    MCIDEVICEID LId = 0;
    return Open(LOpen.Type, LNew ? String() : LOpen.Element, LNew, LOpen.Alias, LId);
}

MCIERROR TMci::SendString(const String& ACommand, String& AReply, HWND ACallback) {
    std::vector<TToken> LTokens;
    MCIERROR LError = Tokenize(ACommand, LTokens);
    // Empty after a tokenizing error, when LTokens may hold nothing to read.
    const String LVerb = LError == 0 ? LowerCase(LTokens[0].Text) : String();
    // A play that cannot start still tells its window, so a caller waiting
    // for the end of the sound is not left waiting.
    const bool LNotify = LVerb == "play" && ACallback && LTokens.size() == 3 && SameText(LTokens[2].Text, "notify");
    const String LAlias = LTokens.size() > 1 ? UpperCase(LTokens[1].Text) : String();
    std::lock_guard<std::mutex> LGuard(FLock);
    // Called on the spot, so its many returns meet in LResult and the failure notice below covers
    // them together.
    const auto LResult = [&]() -> MCIERROR {
        if (LError != 0) return LError;
        if (LTokens[0].Quoted) return MCIERR_UNRECOGNIZED_COMMAND;
        if (LVerb == "open") return OpenString(LTokens, ACallback);
        if (LVerb != "record" && LVerb != "stop" && LVerb != "save" && LVerb != "status" && LVerb != "play" &&
            LVerb != "close") {
            return MCIERR_UNRECOGNIZED_COMMAND;
        }
        if (LTokens.size() < 2) return MCIERR_MISSING_DEVICE_NAME;
        const std::vector<TDevice*> LDevices = OfAlias(LAlias);
        if (LDevices.empty()) return MCIERR_INVALID_DEVICE_NAME;
        const size_t LArgs = LTokens.size() - 2;
        const auto LKeyword = [&](size_t AIndex, const char* AWord) {
            return !LTokens[AIndex].Quoted && SameText(LTokens[AIndex].Text, AWord);
        };
        if (LVerb == "close") {
            if (LArgs != 0) return MCIERR_UNRECOGNIZED_KEYWORD;
            MCIDEVICEID LId = LDevices.front()->Id;
            // Several files can share the alias. If 1 and 2 do and the notice for 2 is being
            // handled, "close" means 2, although 1 is the oldest. The innermost scope with this
            // alias wins; if its device is already gone, Close does nothing and the command
            // succeeds.
            for (TNoticeScope* S = GNotice; S; S = S->Outer) {
                if (S->Alias == LAlias) {
                    LId = S->Device;
                    break;
                }
            }
            Close(LId);
            return 0;
        }
        if (LVerb == "play") {
            if (LArgs > 1 || (LArgs == 1 && !LKeyword(2, "notify"))) return MCIERR_UNRECOGNIZED_KEYWORD;
            TDevice* LNewest = nullptr;
            for (TDevice* D : LDevices) {
                // The list runs from oldest to newest, so the last match is the newest file that
                // has not been played.
                if (D->Kind == dkMpeg && D->State == msOpen) LNewest = D;
            }
            if (!LNewest) return LDevices.back()->Kind == dkMpeg ? MCIERR_NONAPPLICABLE_FUNCTION
                                                                 : MCIERR_UNSUPPORTED_FUNCTION;
            return Play(*LNewest, LArgs == 1 ? ACallback : nullptr);
        }
        // The remaining verbs work on recordings, whose alias is not shared, so the first device
        // is the one meant.
        TDevice& D = *LDevices.front();
        if (LVerb == "record") return LArgs != 0 ? MCIERR_UNRECOGNIZED_KEYWORD : Record(D, 0, false, false);
        if (LVerb == "stop") {
            if (LArgs != 0) return MCIERR_UNRECOGNIZED_KEYWORD;
            if (D.Kind != dkWave) return MCIERR_UNSUPPORTED_FUNCTION;
            FMicrophone.Stop(D.Id);
            return 0;
        }
        if (LVerb == "save") {
            if (LArgs == 0) return MCIERR_FILENAME_REQUIRED;
            if (LArgs > 1) return MCIERR_EXTRA_CHARACTERS;
            return Save(D, LTokens[2].Text);
        }
        // status
        if (LArgs == 0) return MCIERR_MISSING_PARAMETER;
        if (LArgs > 1 || !LKeyword(2, "level")) return MCIERR_UNRECOGNIZED_KEYWORD;
        if (D.Kind != dkWave) return MCIERR_UNSUPPORTED_FUNCTION;
        uint32_t LLevel = 0;
        if (!FMicrophone.PollLevel(D.Id, LLevel)) return MCIERR_NONAPPLICABLE_FUNCTION;
        AReply = UIntToStr(LLevel);
        return 0;
    }();
    if (LResult != 0 && LNotify) PostNotice(ACallback, MCI_NOTIFY_FAILURE, 0, LAlias);
    return LResult;
}

//--- Command messages --------------------------------------------------------------------

MCIERROR TMci::SendCommand(MCIDEVICEID ADevice, UINT AMessage, DWORD AFlags, DWORD_PTR AParam) {
    std::lock_guard<std::mutex> LGuard(FLock);
    // A flag outside the allowed set makes the command fail instead of being ignored.
    const auto LOnly = [&](DWORD AAllowed) { return (AFlags & ~AAllowed) == 0; };
    if (AMessage == MCI_OPEN) {
        auto* P = reinterpret_cast<MCI_OPEN_PARMS*>(AParam);
        if (!P) return MCIERR_NULL_PARAMETER_BLOCK;
        if (!LOnly(MCI_WAIT | MCI_OPEN_TYPE | MCI_OPEN_ELEMENT | MCI_OPEN_ALIAS)) return MCIERR_FLAGS_NOT_COMPATIBLE;
        if (!(AFlags & MCI_OPEN_TYPE) || !P->lpstrDeviceType) return MCIERR_DEVICE_TYPE_REQUIRED;
        // A pointer counts only when its flag is set; otherwise the field may be uninitialised and
        // is not read.
        const String LElement = (AFlags & MCI_OPEN_ELEMENT) && P->lpstrElementName ? P->lpstrElementName : "";
        const String LAlias = (AFlags & MCI_OPEN_ALIAS) && P->lpstrAlias ? P->lpstrAlias : "";
        // A recording opened by message has no "new" keyword, so a missing element name stands for
        // it. With a name given, Open refuses the request.
        const bool LNew = SameText(P->lpstrDeviceType, "waveaudio") && LElement.empty();
        MCIDEVICEID LId = 0;
        const MCIERROR LError = Open(P->lpstrDeviceType, LElement, LNew, LAlias, LId);
        if (LError == 0) P->wDeviceID = LId;
        return LError;
    }
    TDevice* D = Find(ADevice);
    // Checked before the device, so an unknown message is reported as such even when the
    // identifier is wrong too.
    if (AMessage != MCI_RECORD && AMessage != MCI_SAVE && AMessage != MCI_STOP && AMessage != MCI_CLOSE) {
        return MCIERR_UNRECOGNIZED_COMMAND;
    }
    if (!D) return MCIERR_INVALID_DEVICE_ID;
    switch (AMessage) {
        case MCI_RECORD: {
            auto* P = reinterpret_cast<MCI_RECORD_PARMS*>(AParam);
            if (!LOnly(MCI_WAIT | MCI_TO)) return MCIERR_FLAGS_NOT_COMPATIBLE;
            // The parameter block is needed for the end position alone; recording without MCI_TO
            // accepts a null one.
            if ((AFlags & MCI_TO) && !P) return MCIERR_NULL_PARAMETER_BLOCK;
            return Record(*D, (AFlags & MCI_TO) ? P->dwTo : 0, (AFlags & MCI_TO) != 0, (AFlags & MCI_WAIT) != 0);
        }
        case MCI_SAVE: {
            auto* P = reinterpret_cast<MCI_SAVE_PARMS*>(AParam);
            if (!LOnly(MCI_WAIT | MCI_SAVE_FILE)) return MCIERR_FLAGS_NOT_COMPATIBLE;
            if (!(AFlags & MCI_SAVE_FILE)) return MCIERR_FILENAME_REQUIRED;
            if (!P) return MCIERR_NULL_PARAMETER_BLOCK;
            return Save(*D, P->lpfilename ? P->lpfilename : "");
        }
        case MCI_STOP:
            if (!LOnly(MCI_WAIT)) return MCIERR_FLAGS_NOT_COMPATIBLE;
            if (D->Kind != dkWave) return MCIERR_UNSUPPORTED_FUNCTION;
            FMicrophone.Stop(D->Id);
            return 0;
        default:  // MCI_CLOSE
            if (!LOnly(MCI_WAIT)) return MCIERR_FLAGS_NOT_COMPATIBLE;
            Close(D->Id);
            return 0;
    }
}

}  // namespace

//--- Calls -------------------------------------------------------------------------------

MCIERROR mciSendString(LPCSTR ACommand, LPSTR AReturnString, UINT AReturnLength, HWND ACallback) {
    // A null command becomes an empty one, which Tokenize reports as a missing command string.
    const String LCommand = ACommand ? ACommand : "";
    String LReply;
    MCIERROR LError;
    if (std::optional<TMciReply> LHooked = Mci().Hooked(LCommand, ACallback)) {
        LError = LHooked->Error;
        LReply = LHooked->Text;
    } else {
        LError = Mci().SendString(LCommand, LReply, ACallback);
    }
    if (AReturnString && AReturnLength > 0) {
        // The terminating zero needs room as well: the reply "127" takes a buffer of 4. A reply
        // that does not fit is dropped whole, and the command has taken effect by then. An error
        // of the command itself takes precedence over the overflow.
        if (LReply.size() >= AReturnLength) {
            AReturnString[0] = '\0';
            return LError != 0 ? LError : MCIERR_PARAM_OVERFLOW;
        }
        std::memcpy(AReturnString, LReply.c_str(), LReply.size() + 1);
    }
    return LError;
}

MCIERROR mciSendCommand(MCIDEVICEID ADevice, UINT AMessage, DWORD_PTR AFlags, DWORD_PTR AParam) {
    // The parameter can be wider than DWORD, and the cast below would silently drop flags in the
    // upper half.
    if (AFlags > 0xFFFFFFFFu) return MCIERR_FLAGS_NOT_COMPATIBLE;
    return Mci().SendCommand(ADevice, AMessage, static_cast<DWORD>(AFlags), AParam);
}

String MciErrorText(MCIERROR AError) {
    for (const TErrorText& E : KErrorTexts) {
        if (E.Code == AError) return E.Text;
    }
    return String();
}

// Unlike a command's reply, a long text is cut to fit: a buffer of 5 receives 4 characters and the
// zero. The result says whether the code has a text, not whether it fitted.
BOOL mciGetErrorString(MCIERROR AError, LPSTR ABuffer, UINT ALength) {
    const String LText = MciErrorText(AError);
    if (ABuffer && ALength > 0) {
        const size_t N = std::min<size_t>(LText.size(), ALength - 1);
        std::memcpy(ABuffer, LText.data(), N);
        ABuffer[N] = '\0';
    }
    return LText.empty() ? 0 : 1;
}

// An empty function takes the hook away again, since Hooked then reports none.
void SetMciStringHook(TMciStringHook AHook) { Mci().SetHook(std::move(AHook)); }

}  // namespace qzv::win
