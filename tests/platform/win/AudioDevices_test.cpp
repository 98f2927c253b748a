/*
 * Exercises the audio layer from sample arithmetic and WAV or MP3 files up to capture, output and
 * the playback queue. Captures and outputs come from factories: the factory call opens the device,
 * and Read or Write then moves the samples. Manual clocks replace real time, so a test first waits
 * until the other thread sleeps on the clock and only then advances it or requests a stop. The
 * chosen devices are process-wide state, which the fixture resets after each test. ALSA is driven
 * through a generated configuration whose devices read and write raw files, so exact samples can
 * be compared.
 */
#include "platform/win/AudioDevices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <thread>

#include "support/AudioFixtures.h"
#include "support/ChildProcess.h"

namespace qzv::win {
namespace {

using test::TManualAudioClock;
using test::TRecordingOutput;
using test::TTempFolder;

std::vector<int16_t> Ramp(size_t ACount) {
    std::vector<int16_t> LSamples(ACount);
    // Values run from -1000 to 999 in steps of 37, wrapping at 2000: the first are -1000, -963,
    // -926. As 37 and 2000 share no factor, the pattern repeats only after 2000 samples, so a
    // shifted or dropped block shows up in a comparison. The subtraction wraps in size_t, and the
    // cast to int16_t brings back the negative value.
    for (size_t I = 0; I < ACount; ++I) LSamples[I] = static_cast<int16_t>((I * 37) % 2000 - 1000);
    return LSamples;
}

// Restores the process's devices after a test chose its own.
class AudioDevices : public ::testing::Test {
protected:
    // A factory chosen by a test may refer to a clock or recorder local to that test, so it must
    // not stay selected for the next one.
    void TearDown() override {
        SetAudioCaptureDevice(nullptr);
        SetAudioOutputDevice(nullptr);
    }
    // GoogleTest builds a new fixture for each test, so each one starts with its own folder.
    // Mp3Files uses this member in its own initializers, which works because base members are
    // constructed first.
    TTempFolder FFolder;
};

//--- Peak level ----------------------------------------------------------------------

TEST(PeakLevel, LargestMagnitude) {
    struct TCase {
        std::vector<int16_t> Samples;
        // Unsigned and wider than a sample because the magnitude of -32768 is 32768, one more than
        // int16_t can hold.
        uint32_t Peak;
    };
    const TCase KCases[] = {
        {{}, 0},
        {{0, 0, 0}, 0},
        {{5, -7, 3}, 7},
        {{-32768, 12}, 32768},
        {{32767, -32767}, 32767},
        {{1, 2, 3, 300, -299}, 300},
    };
    for (const TCase& C : KCases) EXPECT_EQ(PeakLevel(C.Samples.data(), C.Samples.size()), C.Peak);
    // The peak at every place of the packed blocks and of the tail.
    for (size_t LAt = 0; LAt < 41; ++LAt) {
        // The length is odd, so blocks of any even size leave a tail. The sign alternates with the
        // place, so both positive and negative peaks are tried against a background of 3.
        std::vector<int16_t> LSamples(41, 3);
        LSamples[LAt] = LAt % 2 ? int16_t(-1234) : int16_t(1234);
        EXPECT_EQ(PeakLevel(LSamples.data(), LSamples.size()), 1234u) << LAt;
    }
}

//--- WAV files ---------------------------------------------------------------------

TEST(WaveFile, HeaderOfSixteenBitMono) {
    // The values show byte order and sign: -2 is stored as FE FF, and 0x1234 starts with 34.
    const std::vector<int16_t> LSamples = {1, -2, 0x1234};
    const TBytes LImage = MakeWaveFile(LSamples.data(), LSamples.size());
    ASSERT_EQ(LImage.size(), 44u + 6u);
    const auto U32 = [&](size_t At) {
        // The top byte is widened to unsigned before the shift, since shifting it by 24 as an int
        // could reach the sign bit.
        return LImage[At] | (LImage[At + 1] << 8) | (LImage[At + 2] << 16) | (uint32_t(LImage[At + 3]) << 24);
    };
    const auto U16 = [&](size_t At) { return LImage[At] | (LImage[At + 1] << 8); };
    EXPECT_EQ(std::string(LImage.begin(), LImage.begin() + 4), "RIFF");
    // The RIFF size leaves out its own field and the tag before it: 50 bytes in all, less 8, is
    // 42.
    EXPECT_EQ(U32(4), 36u + 6u);
    EXPECT_EQ(std::string(LImage.begin() + 8, LImage.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(U32(16), 16u);
    EXPECT_EQ(U16(20), 1);       // PCM
    EXPECT_EQ(U16(22), 1);       // mono
    EXPECT_EQ(U32(24), 22050u);  // rate
    // 22050 samples of 2 bytes on one channel make 44100 bytes.
    EXPECT_EQ(U32(28), 44100u);  // bytes a second
    EXPECT_EQ(U16(32), 2);       // block align
    EXPECT_EQ(U16(34), 16);      // bits
    EXPECT_EQ(std::string(LImage.begin() + 36, LImage.begin() + 40), "data");
    EXPECT_EQ(U32(40), 6u);
    EXPECT_EQ(LImage[44], 1);
    EXPECT_EQ(LImage[46], 0xFE);
    EXPECT_EQ(LImage[47], 0xFF);
    EXPECT_EQ(LImage[48], 0x34);
}

TEST_F(AudioDevices, SavedWaveReadsBackInPython) {
    const std::vector<int16_t> LSamples = Ramp(5000);
    const std::string LFile = FFolder.File("saved.wav");
    SaveWaveFile(LFile, LSamples);
    // Only the file itself: the temporary name was renamed.
    EXPECT_EQ(test::FolderFiles(FFolder.Path().string()), std::vector<std::string>{"saved.wav"});
    struct stat LStat {};
    ASSERT_EQ(::stat(LFile.c_str(), &LStat), 0);
    // Only the owner may read or write the saved file; the mask drops the file type bits from the
    // mode.
    EXPECT_EQ(LStat.st_mode & 0777, 0600u);
    const std::string LInfo = test::PythonWaveInfo(LFile, 5);
    // The first line holds channels, bytes per sample, rate, sample count and compression; the
    // second holds as many leading samples as were asked for. Reading through Python keeps the
    // check independent of LoadWaveFile, which could share a mistake with the writer.
    EXPECT_EQ(LInfo, "1 2 22050 5000 NONE\n-1000 -963 -926 -889 -852\n");
    EXPECT_EQ(LoadWaveFile(LFile), LSamples);
    // Saving again replaces the file.
    SaveWaveFile(LFile, {7});
    EXPECT_EQ(LoadWaveFile(LFile), std::vector<int16_t>{7});
}

TEST_F(AudioDevices, SavingIntoAMissingFolderRaisesAndLeavesNothing) {
    try {
        SaveWaveFile(FFolder.File("missing/x.wav"), {1, 2});
        FAIL() << "no exception";
    } catch (const EAudioDeviceError& E) {
        // The system's error number must reach the caller, and the missing folder must not be
        // created on the way.
        EXPECT_EQ(E.ErrorCode(), ENOENT);
    }
    EXPECT_TRUE(test::FolderFiles(FFolder.Path().string()).empty());
}

TEST_F(AudioDevices, LoadsWhatSoxWrites) {
    std::string LErrors;
    const std::string LFile = FFolder.File("speech.wav");
    ASSERT_TRUE(test::MakeSpeechWave("one two", LFile, 0.5, LErrors)) << LErrors;
    const std::vector<int16_t> LSamples = LoadWaveFile(LFile);
    // More than half a second of sound is required, which also guarantees that the 200 samples
    // indexed below exist.
    ASSERT_GT(LSamples.size(), 22050u / 2);
    const std::string LInfo = test::PythonWaveInfo(LFile, 200);
    std::string LExpected;
    for (size_t I = 0; I < 200; ++I) LExpected += (I ? " " : "") + std::to_string(LSamples[I]);
    EXPECT_EQ(LInfo.substr(LInfo.find('\n') + 1), LExpected + "\n");
    EXPECT_EQ(LInfo.substr(0, LInfo.find('\n')), "1 2 22050 " + std::to_string(LSamples.size()) + " NONE");
}

TEST_F(AudioDevices, RefusesFilesThatCannotPlayTheMicrophone) {
    std::string LErrors;
    const std::string LSpeech = FFolder.File("speech.wav");
    ASSERT_TRUE(test::MakeSpeechWave("hi", LSpeech, 0, LErrors)) << LErrors;
    const std::string LText = FFolder.File("text.wav");
    std::ofstream(LText) << "not a sound";
    struct TCase {
        std::string File;
        std::vector<std::string> SoxOptions;  // converts LSpeech into File when not empty
        // A system error number when the file cannot be opened, or 0 when it opens but its content
        // or format is refused.
        int ErrorCode;
    };
    const TCase KCases[] = {
        {FFolder.File("none.wav"), {}, ENOENT},
        {LText, {}, 0},
        {FFolder.File("44k.wav"), {"-r", "44100"}, 0},
        {FFolder.File("stereo.wav"), {"-c", "2"}, 0},
        {FFolder.File("8bit.wav"), {"-b", "8"}, 0},
    };
    for (const TCase& C : KCases) {
        if (!C.SoxOptions.empty()) {
            // Each variant differs from the accepted speech file in one property only, so a
            // refusal can be traced to its rate, channel count or sample size.
            std::vector<std::string> LArgs = {"sox", LSpeech};
            LArgs.insert(LArgs.end(), C.SoxOptions.begin(), C.SoxOptions.end());
            LArgs.push_back(C.File);
            ASSERT_EQ(test::RunSubprocess(LArgs).ExitCode, 0) << C.File;
        }
        try {
            LoadWaveFile(C.File);
            ADD_FAILURE() << C.File << ": no exception";
        } catch (const EAudioDeviceError& E) {
            EXPECT_EQ(E.ErrorCode(), C.ErrorCode) << C.File << ": " << E.Message();
        }
        // The refusal must come when the capture is created, before any Start or Read.
        EXPECT_THROW(FileCapture(C.File)(), EAudioDeviceError) << C.File;
    }
}

//--- File microphone and null output -------------------------------------------------

TEST_F(AudioDevices, FileMicrophoneIsPacedByItsClockThenSilent) {
    const std::vector<int16_t> LSamples = Ramp(700);
    const std::string LFile = FFolder.File("mic.wav");
    SaveWaveFile(LFile, LSamples);
    TManualAudioClock LClock;
    // The clock is declared before the microphone that holds its address, so it is destroyed after
    // it.
    std::unique_ptr<TAudioCapture> LMic = FileCapture(LFile, &LClock)();
    LMic->Start();

    // 441 samples are 20 ms: the block waits for the clock to pass them.
    std::vector<int16_t> LBlock(441);
    // The read blocks until the clock moves, so it runs on its own thread while the test does the
    // advancing.
    auto LRead = std::async(std::launch::async, [&] { return LMic->Read(LBlock.data(), LBlock.size(), {}); });
    ASSERT_TRUE(LClock.WaitForSleeper());
    // 19 ms cover only 418 whole samples, short of the 441 asked for, so the read must still be
    // waiting.
    LClock.Advance(19);
    EXPECT_EQ(LRead.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    LClock.Advance(1);
    ASSERT_EQ(LRead.get(), 441u);
    EXPECT_TRUE(std::equal(LBlock.begin(), LBlock.end(), LSamples.begin()));

    // The rest of the file, then silence.
    LClock.Advance(20);
    ASSERT_EQ(LMic->Read(LBlock.data(), LBlock.size(), {}), 441u);
    // The file has 700 samples, of which 441 are gone; the remaining 259 are followed by 182
    // zeros. The read still reports a full block, so the end of the file looks like silence and
    // not like the end of the capture.
    EXPECT_TRUE(std::equal(LBlock.begin(), LBlock.begin() + 259, LSamples.begin() + 441));
    EXPECT_TRUE(std::all_of(LBlock.begin() + 259, LBlock.end(), [](int16_t S) { return S == 0; }));

    // A new start plays the file from its beginning.
    LMic->Stop();
    LMic->Start();
    LClock.Advance(20);
    ASSERT_EQ(LMic->Read(LBlock.data(), LBlock.size(), {}), 441u);
    EXPECT_EQ(LBlock[0], LSamples[0]);

    // A stop request ends a wait with nothing.
    std::stop_source LStop;
    // The clock is not advanced after this read begins, so only the stop request can end the wait.
    auto LStopped = std::async(std::launch::async, [&] { return LMic->Read(LBlock.data(), 441, LStop.get_token()); });
    ASSERT_TRUE(LClock.WaitForSleeper());
    LStop.request_stop();
    EXPECT_EQ(LStopped.get(), 0u);
}

TEST_F(AudioDevices, NullOutputTakesAtOnceOrPacedToItsClock) {
    const std::vector<int16_t> LSound(2205, 100);  // 100 ms at 22050 Hz
    // Without a clock nothing paces the output, so Write and Drain return on this same thread with
    // no one advancing time.
    std::unique_ptr<TAudioOutput> LAtOnce = NullOutput()(22050, 1);
    LAtOnce->Write(LSound.data(), LSound.size(), {});
    LAtOnce->Drain({});

    TManualAudioClock LClock;
    std::unique_ptr<TAudioOutput> LPaced = NullOutput(&LClock)(22050, 1);
    auto LWrite = std::async(std::launch::async, [&] { LPaced->Write(LSound.data(), LSound.size(), {}); });
    ASSERT_TRUE(LClock.WaitForSleeper());
    // 99 ms account for 2182 of the 2205 frames, so the write may not return until the last
    // millisecond has passed.
    LClock.Advance(99);
    EXPECT_EQ(LWrite.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    LClock.Advance(1);
    EXPECT_EQ(LWrite.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

//--- MP3 files ---------------------------------------------------------------------------

class Mp3Files : public AudioDevices {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can count on both
    // files being present.
    void SetUp() override {
        std::string LErrors;
        ASSERT_TRUE(test::MakeSpeechWave("hello there, how are you", FWave, 0, LErrors)) << LErrors;
        ASSERT_TRUE(test::MakeMp3(FWave, FMp3, LErrors)) << LErrors;
    }

    std::string FWave = FFolder.File("hello.wav");
    std::string FMp3 = FFolder.File("hello.mp3");
};

TEST_F(Mp3Files, DecodesTheWholeFileEvenWhenDeletedAfterOpening) {
    const size_t LWaveFrames = LoadWaveFile(FWave).size();
    std::unique_ptr<TAudioSource> LSource = OpenMp3Source(FMp3);
    // Removing the name right after opening shows that the source keeps what it needs, so a caller
    // may delete a temporary file before playback ends.
    ASSERT_EQ(std::remove(FMp3.c_str()), 0);
    EXPECT_EQ(LSource->Rate(), 22050u);
    EXPECT_EQ(LSource->Channels(), 1u);
    // Read counts frames, not samples. With one channel the two are equal, so 4096 frames fit this
    // buffer; a stereo source would need twice the room.
    std::vector<int16_t> LBuffer(4096);
    size_t LFrames = 0;
    while (size_t N = LSource->Read(LBuffer.data(), 4096)) LFrames += N;
    // The encoder pads the start and the end by up to two frames of 1152.
    EXPECT_GE(LFrames, LWaveFrames);
    EXPECT_LE(LFrames, LWaveFrames + 2 * 1152 + 576);
}

TEST_F(Mp3Files, OpeningFailsForMissingAndForeignFiles) {
    const std::string LText = FFolder.File("text.mp3");
    std::ofstream(LText) << "no sound in here";
    const std::string LEmpty = FFolder.File("empty.mp3");
    std::ofstream(LEmpty).flush();
    struct TCase {
        std::string File;
        int ErrorCode;
    };
    // Only the missing file carries a system error. Text, an empty file, a WAV file and even a
    // folder are reported with 0, as things that exist but hold no MP3 sound.
    const TCase KCases[] = {
        {FFolder.File("missing.mp3"), ENOENT}, {LText, 0}, {LEmpty, 0}, {FWave, 0}, {FFolder.Path().string(), 0}};
    for (const TCase& C : KCases) {
        try {
            OpenMp3Source(C.File);
            ADD_FAILURE() << C.File << ": no exception";
        } catch (const EAudioDeviceError& E) {
            EXPECT_EQ(E.ErrorCode(), C.ErrorCode) << C.File << ": " << E.Message();
        }
    }
}

//--- Playback queue ------------------------------------------------------------------------

TEST_F(AudioDevices, PlaybacksRunInOrderAndReportTheirEnd) {
    TRecordingOutput LOutput;
    SetAudioOutputDevice(LOutput.Factory());
    std::mutex LLock;
    std::vector<std::pair<int, TPlaybackResult>> LEnds;
    // Held by the playbacks too, so it outlives the last one's call.
    auto LAllDone = std::make_shared<std::promise<void>>();
    // Makes the end callback for one playback. The number and the promise are captured by value
    // because the callback outlives this call; the lock and the list are captured by reference and
    // must last until the fourth end.
    const auto LOnEnd = [&](int ANumber) {
        return [&, ANumber, LAllDone](TPlaybackResult R) {
            bool LLast;
            {
                std::lock_guard<std::mutex> LGuard(LLock);
                LEnds.emplace_back(ANumber, R);
                // Decided under the lock, so exactly one callback sees the count reach 4 and the
                // promise is set once; a second set_value would throw. It is set after the lock is
                // released, because the woken test may return and destroy the mutex.
                LLast = LEnds.size() == 4;
            }
            if (LLast) LAllDone->set_value();
        };
    };
    // The first playback waits on a gate, so the others are still queued
    // when the third is stopped.
    std::promise<void> LGate;
    std::shared_future<void> LGateOpen = LGate.get_future().share();
    // Delivers a single stereo frame once the gate opens, then reports the end. Its rate and
    // channel count differ from the defaults used elsewhere, so the recording shows that the
    // output is opened with each source's own format.
    class TGatedSource : public TAudioSource {
    public:
        explicit TGatedSource(std::shared_future<void> AGate) : FGate(std::move(AGate)) {}
        uint32_t Rate() const override { return 8000; }
        uint32_t Channels() const override { return 2; }
        size_t Read(int16_t* AFrames, size_t) override {
            FGate.wait();
            if (FDone) return 0;
            FDone = true;
            AFrames[0] = 1;
            AFrames[1] = 2;
            // One frame, although two samples were written, because the count is per frame and not
            // per channel.
            return 1;
        }

    private:
        std::shared_future<void> FGate;
        bool FDone = false;
    };
    QueuePlayback(std::make_unique<TGatedSource>(LGateOpen), LOnEnd(1));
    QueuePlayback(MakePcmSource({3, 4, 5}, 22050), LOnEnd(2));
    const uint64_t LThird = QueuePlayback(MakePcmSource({6}, 22050), LOnEnd(3));
    QueuePlayback(MakePcmSource({7, 8}, 16000), LOnEnd(4));
    // The stop must come before the gate opens; otherwise the third playback could already have
    // run and would end as played.
    StopPlayback(LThird);
    LGate.set_value();
    ASSERT_EQ(LAllDone->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // The stopped playback is reported in its queue position, after the second, and not at the
    // moment StopPlayback was called.
    const std::vector<std::pair<int, TPlaybackResult>> KEnds = {
        {1, prPlayed}, {2, prPlayed}, {3, prStopped}, {4, prPlayed}};
    // The list can be read without the lock here: the promise was set after the fourth entry went
    // in, and no further playback is queued.
    EXPECT_EQ(LEnds, KEnds);
    const std::vector<TRecordingOutput::TPlayed> LPlayed = LOutput.Played();
    ASSERT_EQ(LPlayed.size(), 3u);  // the stopped one never opened the output
    EXPECT_EQ(LPlayed[0].Rate, 8000u);
    EXPECT_EQ(LPlayed[0].Channels, 2u);
    EXPECT_EQ(LPlayed[0].Samples, (std::vector<int16_t>{1, 2}));
    EXPECT_EQ(LPlayed[1].Samples, (std::vector<int16_t>{3, 4, 5}));
    EXPECT_EQ(LPlayed[2].Rate, 16000u);
    EXPECT_EQ(LPlayed[2].Samples, (std::vector<int16_t>{7, 8}));
}

TEST_F(AudioDevices, AnOutputThatFailsEndsThePlaybackAsFailed) {
    TRecordingOutput LOutput;
    SetAudioOutputDevice(LOutput.Factory());
    // The failure applies to one opening only. The second playback must succeed, which shows that
    // a failed one does not block the queue, and only that second one is recorded.
    LOutput.FailNextOpen();
    EXPECT_EQ(PlayAndWait(MakePcmSource({1, 2, 3}, 22050)), prFailed);
    EXPECT_EQ(PlayAndWait(MakePcmSource({1, 2, 3}, 22050)), prPlayed);
    ASSERT_EQ(LOutput.Played().size(), 1u);
}

TEST_F(AudioDevices, PacedPlaybackCanBeStoppedWhilePlaying) {
    TManualAudioClock LClock;
    SetAudioOutputDevice(NullOutput(&LClock));
    auto LEnd = std::make_shared<std::promise<TPlaybackResult>>();
    auto LResult = LEnd->get_future();
    // Ten seconds of silence on a clock that is never advanced, so the playback cannot finish by
    // itself and prStopped can only come from the stop.
    const uint64_t LId = QueuePlayback(MakePcmSource(std::vector<int16_t>(22050 * 10), 22050),
                                       [LEnd](TPlaybackResult R) { LEnd->set_value(R); });
    // A sleeper on the clock means the output is already being written, so this stops a running
    // playback and not a queued one.
    ASSERT_TRUE(LClock.WaitForSleeper());
    StopPlayback(LId);
    ASSERT_EQ(LResult.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(LResult.get(), prStopped);
}

//--- ALSA ------------------------------------------------------------------------------------

TEST_F(AudioDevices, AlsaCaptureThroughAFilePluginYieldsTheFilesSamples) {
    const std::vector<int16_t> LSamples = Ramp(3000);
    const std::string LRaw = FFolder.File("in.raw");
    ASSERT_TRUE(test::WriteRawSamples(LRaw, LSamples));
    // The configuration ties the capture device to the raw input file, so the samples just written
    // are what the microphone should hear.
    const std::string LConfig = test::WriteAlsaConfig(FFolder.Path().string(), LRaw, FFolder.File("out.raw"));
    std::unique_ptr<TAudioCapture> LMic = AlsaCapture("qzvcap", LConfig)();
    LMic->Start();
    std::vector<int16_t> LGot;
    std::vector<int16_t> LBlock(441);
    // Seven full blocks give 3087 samples, enough for the 3000 expected. The limit of 100 reads
    // keeps short or empty reads from looping for ever.
    for (int I = 0; I < 100 && LGot.size() < LSamples.size(); ++I) {
        const size_t N = LMic->Read(LBlock.data(), LBlock.size(), {});
        LGot.insert(LGot.end(), LBlock.begin(), LBlock.begin() + static_cast<ptrdiff_t>(N));
    }
    LMic->Stop();
    ASSERT_GE(LGot.size(), LSamples.size());
    // Reads come in whole blocks and can run past the file's samples, so the surplus is cut before
    // comparing.
    LGot.resize(LSamples.size());
    EXPECT_EQ(LGot, LSamples);
}

TEST_F(Mp3Files, AlsaOutputPlaysAnMp3ToTheEnd) {
    const std::string LOutRaw = FFolder.File("out.raw");
    const std::string LConfig = test::WriteAlsaConfig(FFolder.Path().string(), FFolder.File("in.raw"), LOutRaw);
    const size_t LFrames = test::Mp3Frames(FMp3);

    SetAudioOutputDevice(AlsaOutput("qzvout", LConfig));
    EXPECT_EQ(PlayAndWait(OpenMp3Source(FMp3)), prPlayed);
    // The output is mono, so samples and frames are the same count. The file is measured as soon
    // as PlayAndWait returns, so everything must have been written out before the end is reported.
    EXPECT_EQ(test::ReadRawSamples(LOutRaw).size(), LFrames);

    SetAudioOutputDevice(AlsaOutput("qzvnull", LConfig));
    EXPECT_EQ(PlayAndWait(OpenMp3Source(FMp3)), prPlayed);
}

TEST_F(AudioDevices, AlsaDevicesThatDoNotExistFailToOpen) {
    const std::string LConfig = test::WriteAlsaConfig(FFolder.Path().string(), FFolder.File("in.raw"), FFolder.File("o.raw"));
    // The second pair of parentheses calls the factory, so a wrong device name is reported on
    // opening and not on the first read or write.
    EXPECT_THROW(AlsaCapture("nosuchdevice", LConfig)(), EAudioDeviceError);
    EXPECT_THROW(AlsaOutput("nosuchdevice", LConfig)(22050, 1), EAudioDeviceError);
    EXPECT_THROW(AlsaCapture("qzvcap", FFolder.File("missing.conf"))(), EAudioDeviceError);
    // The capture's input file is missing.
    EXPECT_THROW(AlsaCapture("qzvcap", LConfig)(), EAudioDeviceError);
}

TEST_F(AudioDevices, AlsaDefaultDeviceCaptures) {
    std::unique_ptr<TAudioCapture> LMic;
    // Only the opening is guarded: a machine without a capture device skips the test, while an
    // error in Start or Read on an existing one still fails it.
    try {
        LMic = AlsaCapture()();
    } catch (const EAudioDeviceError& E) {
        GTEST_SKIP() << "no ALSA capture device on this machine: " << E.Message();
    }
    LMic->Start();
    std::vector<int16_t> LBlock(441);
    // What a real microphone hears is unknown, so only the arrival of samples is checked, not
    // their number or values.
    EXPECT_GT(LMic->Read(LBlock.data(), LBlock.size(), {}), 0u);
    LMic->Stop();
}

}  // namespace
}  // namespace qzv::win
