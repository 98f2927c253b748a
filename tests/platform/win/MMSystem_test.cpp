/*
 * Checks the MCI emulation through both its entrances, command strings via mciSendString and
 * parameter blocks via mciSendCommand, for recording from a microphone and for playing MP3 files.
 * The fixtures swap in replacement capture and output devices, so a test decides what is heard,
 * when time passes and what fails. Recording tests save the captured sound to a WAV file and read
 * it back. Playback tests let notices arrive at a window through the message queue, so the main
 * thread has to pump messages before it can look at them. Device factories and the hook are global
 * state, which is why TearDown puts them back after each fixture test.
 */
#include "platform/win/MMSystem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/win/AudioDevices.h"
#include "support/AudioFixtures.h"

namespace qzv::win {
namespace {

using test::TManualAudioClock;
using test::TRecordingOutput;
using test::TTempFolder;

// Passes no reply buffer, so a test that needs the answer's text uses Reply instead.
MCIERROR Send(const String& ACommand, HWND ACallback = nullptr) {
    return mciSendString(ACommand.c_str(), nullptr, 0, ACallback);
}

// Folds the answer and the error into one string, so one comparison covers both: a level gives
// "39", a refusal gives "error " and its number. The buffer starts as "unset" so that a call that
// succeeds without writing an answer shows up.
String Reply(const String& ACommand, MCIERROR* AError = nullptr) {
    char LBuffer[129] = "unset";
    const MCIERROR LError = mciSendString(ACommand.c_str(), LBuffer, sizeof(LBuffer), nullptr);
    if (AError) *AError = LError;
    return LError == 0 ? String(LBuffer) : "error " + IntToStr(LError);
}

// A microphone whose sound the test decides: loud blocks then quiet ones.
std::vector<int16_t> Blocks(std::initializer_list<int16_t> AAmplitudes) {
    // Each amplitude becomes 441 samples, which is 20 ms at 22050 Hz. Even samples hold -A / 2 and
    // odd ones A, so 10000 gives -5000, 10000, -5000 and so on, with A as the block's peak. For
    // -32768 the halved value is 16384, which still fits.
    std::vector<int16_t> LSamples;
    for (int16_t A : AAmplitudes) {
        for (int I = 0; I < 441; ++I) LSamples.push_back(I % 2 ? A : static_cast<int16_t>(-A / 2));
    }
    return LSamples;
}

class MciTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The hook goes first, because it sees every command and could answer the closes below in
        // place of the devices.
        SetMciStringHook(nullptr);
        for (const char* A : {"rec", "lvl", "mp3", "other"}) {
            // Several files can be open under one alias at once, so close is repeated until it
            // reports an error.
            while (Send(String("close ") + A) == 0) {
            }
        }
        test::PumpFor(20);
        // Done here and not left to the destructor, since the capture factory holds a pointer to
        // FClock, which is still alive at this point.
        SetAudioCaptureDevice(nullptr);
        SetAudioOutputDevice(nullptr);
    }

    // The file microphone plays ASamples, paced by the test's clock.
    void UseMicrophone(const std::vector<int16_t>& ASamples) {
        // The counter gives every microphone its own file, mic1.wav and then mic2.wav, so a second
        // call in one test does not overwrite the first one's sound.
        const std::string LFile = FFolder.File("mic" + std::to_string(++FMics) + ".wav");
        SaveWaveFile(LFile, ASamples);
        SetAudioCaptureDevice(FileCapture(LFile, &FClock));
    }

    TTempFolder FFolder;
    TManualAudioClock FClock;
    int FMics = 0;
};

//--- Command strings -------------------------------------------------------------------

TEST_F(MciTest, CommandsThatAnswerAnError) {
    // The recorder "rec" is open for all the rows, so those that name it fail for the reason
    // listed and not for an unknown alias.
    UseMicrophone(Blocks({0}));
    ASSERT_EQ(Send("open new type waveaudio alias rec"), 0u);
    struct TCase {
        const char* Command;
        MCIERROR Error;
    };
    // The rows run in order against the same devices, so each has to fail without leaving anything
    // behind; an "x" opened by mistake would change the answers further down. The verb is judged
    // before the device: "set capture ..." names no open alias, yet the answer is an unrecognized
    // command. "all" is treated like any other alias, and line breaks and tabs do not separate
    // words as a space does.
    const TCase KCases[] = {
        {"", MCIERR_MISSING_COMMAND_STRING},
        {"   ", MCIERR_MISSING_COMMAND_STRING},
        {"set capture time format ms bitspersample 16 channels 1 samplespersec 22050 alignment 4",
         MCIERR_UNRECOGNIZED_COMMAND},
        {"set rec time format ms", MCIERR_UNRECOGNIZED_COMMAND},
        {"pause rec", MCIERR_UNRECOGNIZED_COMMAND},
        {"\"record\" rec", MCIERR_UNRECOGNIZED_COMMAND},
        {"close all", MCIERR_INVALID_DEVICE_NAME},
        {"record nosuch", MCIERR_INVALID_DEVICE_NAME},
        {"record", MCIERR_MISSING_DEVICE_NAME},
        {"open", MCIERR_MISSING_DEVICE_NAME},
        {"open new type waveaudio", MCIERR_NEW_REQUIRES_ALIAS},
        {"open new alias x", MCIERR_DEVICE_TYPE_REQUIRED},
        {"open new type cdaudio alias x", MCIERR_INVALID_DEVICE_NAME},
        {"open new type waveaudio alias rec", MCIERR_DUPLICATE_ALIAS},
        {"open new type waveaudio alias x alias y", MCIERR_DUPLICATE_FLAGS},
        {"open new type waveaudio alias", MCIERR_MISSING_STRING_ARGUMENT},
        {"open new type waveaudio alias \"x\"", MCIERR_MISSING_STRING_ARGUMENT},
        {"open new type waveaudio alias x wait", MCIERR_UNRECOGNIZED_KEYWORD},
        {"open \"x.wav\" type waveaudio alias x", MCIERR_UNSUPPORTED_FUNCTION},
        {"open \"x.mp3 type mpegvideo alias x", MCIERR_NO_CLOSING_QUOTE},
        {"open x\"y type mpegvideo alias x", MCIERR_EXTRA_CHARACTERS},
        {"record rec to 100", MCIERR_UNRECOGNIZED_KEYWORD},
        {"record rec\n", MCIERR_UNRECOGNIZED_KEYWORD},
        {"record\trec", MCIERR_UNRECOGNIZED_KEYWORD},
        {"stop rec now", MCIERR_UNRECOGNIZED_KEYWORD},
        {"close rec now", MCIERR_UNRECOGNIZED_KEYWORD},
        {"status rec", MCIERR_MISSING_PARAMETER},
        {"status rec mode", MCIERR_UNRECOGNIZED_KEYWORD},
        {"status rec level", MCIERR_NONAPPLICABLE_FUNCTION},  // nothing captures
        {"play rec", MCIERR_UNSUPPORTED_FUNCTION},
        {"save rec", MCIERR_FILENAME_REQUIRED},
    };
    for (const TCase& C : KCases) EXPECT_EQ(Send(C.Command), C.Error) << "\"" << C.Command << "\"";
    // Keywords and aliases in any case.
    EXPECT_EQ(Send("OPEN NEW TYPE WaveAudio ALIAS Other"), 0u);
    // The alias was opened as "Other" and is closed as "OTHER"; the next close then shows that it
    // was one device and not two.
    EXPECT_EQ(Send("Close OTHER"), 0u);
    EXPECT_EQ(Send("close other"), MCIERR_INVALID_DEVICE_NAME);
}

TEST_F(MciTest, FileNamesWithQuotesOrControlCharactersAreRefused) {
    UseMicrophone(Blocks({0}));
    ASSERT_EQ(Send("open new type waveaudio alias rec"), 0u);
    // Names as a caller would format them into its commands.
    const char* KNames[] = {
        "a\"b.wav", "a\" \"b.wav", "\"", "x\" alias evil \"y", "x\" type mpegvideo alias evil \"",
        "line\nbreak.wav", "tab\there.wav", "bell\a.wav", "del\x7f.wav",
    };
    // A quote inside the name ends the quoted part early, and what follows would be read as
    // further keywords. With x" alias evil "y the open command would carry a second alias, so both
    // "evil" and "mp3" are checked to be absent after each name.
    for (const char* N : KNames) {
        const String LFile = FFolder.File(N);
        EXPECT_NE(Send(Format("save rec \"%s\"", {LFile})), 0u) << N;
        EXPECT_NE(Send(Format("open \"%s\" type mpegvideo alias mp3", {LFile})), 0u) << N;
        EXPECT_EQ(Send("close evil"), MCIERR_INVALID_DEVICE_NAME) << N;
        EXPECT_EQ(Send("close mp3"), MCIERR_INVALID_DEVICE_NAME) << N;
    }
    // Two complete quoted names are refused as well, and neither a.wav nor b.wav is created.
    EXPECT_EQ(Send(Format("save rec \"%s\" \"%s\"", {FFolder.File("a.wav"), FFolder.File("b.wav")})),
              MCIERR_EXTRA_CHARACTERS);
    EXPECT_TRUE(test::FolderFiles(FFolder.Path().string()).size() == 1u);  // the microphone's file alone
}

TEST_F(MciTest, ARecordingIsCapturedSavedAndReadBack) {
    // Five blocks of 441 samples make 2205 samples, or 100 ms. The loud -32768 stands between
    // silent blocks so that a peak has to be remembered past the block it came from.
    const std::vector<int16_t> LSound = Blocks({10000, 300, 0, -32768, 0});
    UseMicrophone(LSound);
    ASSERT_EQ(Send("open new type waveaudio alias rec"), 0u);
    // A second recorder that never records itself is used only to poll the level, as a level meter
    // would do beside the recording.
    ASSERT_EQ(Send("open new type waveaudio alias lvl"), 0u);
    ASSERT_EQ(Send("record rec"), 0u);
    // Capturing has to be asleep on the manual clock before the first step, or the step would not
    // release a block.
    ASSERT_TRUE(FClock.WaitForSleeps(1));
    // Each step hands over one block of 20 ms; the level is the peak since
    // the last poll, shifted to 0..128.
    ASSERT_TRUE(FClock.Step(20));
    // The peak 10000 shifted right by 8 bits is 39, and the 300 of the next block becomes 1.
    EXPECT_EQ(Reply("status lvl level"), "39");
    ASSERT_TRUE(FClock.Step(20));
    EXPECT_EQ(Reply("status lvl level"), "1");
    EXPECT_EQ(Reply("status lvl level"), "0");  // nothing new since the poll
    ASSERT_TRUE(FClock.Step(20));
    ASSERT_TRUE(FClock.Step(20));
    ASSERT_TRUE(FClock.Step(20));
    // The last three blocks peak at 0, 32768 and 0. The largest counts, and 32768 shifted by 8
    // gives 128, the top of the range.
    EXPECT_EQ(Reply("status lvl level"), "128");
    // The recording's own handle reads the same microphone.
    EXPECT_EQ(Reply("status rec level"), "128");
    ASSERT_EQ(Send("stop rec"), 0u);
    // Level needs a running capture, whoever started it, so stopping "rec" also ends the readings
    // of "lvl".
    EXPECT_EQ(Reply("status lvl level"), "error " + IntToStr(MCIERR_NONAPPLICABLE_FUNCTION));

    const String LFile = FFolder.File("saved.wav");
    ASSERT_EQ(Send(Format("save rec \"%s\"", {LFile})), 0u);
    EXPECT_EQ(LoadWaveFile(LFile), LSound);
    // A reader outside this code confirms the header: mono, 2 bytes a sample, 22050 Hz, 2205
    // frames, no compression. The second line holds the first two samples, -5000 and 10000.
    const std::string LInfo = test::PythonWaveInfo(LFile, 2);
    EXPECT_EQ(LInfo, "1 2 22050 2205 NONE\n-5000 10000\n");

    // Recording again adds to the recording; the microphone starts anew.
    const uint64_t LSleeps = FClock.Sleeps();
    ASSERT_EQ(Send("record rec"), 0u);
    ASSERT_TRUE(FClock.WaitForSleeps(LSleeps + 1));
    ASSERT_TRUE(FClock.Step(20));
    ASSERT_EQ(Send("stop rec"), 0u);
    ASSERT_EQ(Send(Format("save rec \"%s\"", {LFile})), 0u);
    const std::vector<int16_t> LTwice = LoadWaveFile(LFile);
    // One further block was captured, so 2205 + 441 = 2646 samples are expected.
    ASSERT_EQ(LTwice.size(), LSound.size() + 441);
    // The appended block equals the start of the sound and not its continuation, which shows that
    // the microphone was reopened.
    EXPECT_TRUE(std::equal(LSound.begin(), LSound.begin() + 441, LTwice.begin() + LSound.size()));

    EXPECT_EQ(Send("close rec"), 0u);
    EXPECT_EQ(Send("close lvl"), 0u);
    EXPECT_EQ(Send(Format("save rec \"%s\"", {LFile})), MCIERR_INVALID_DEVICE_NAME);
}

TEST_F(MciTest, ASaveThatCannotBeWrittenFails) {
    UseMicrophone(Blocks({0}));
    ASSERT_EQ(Send("open new type waveaudio alias rec"), 0u);
    // The folder "missing" does not exist, and saving does not create it.
    EXPECT_EQ(Send(Format("save rec \"%s\"", {FFolder.File("missing/x.wav")})), MCIERR_FILE_NOT_SAVED);
    // An empty recording is still a valid file.
    const String LFile = FFolder.File("empty.wav");
    ASSERT_EQ(Send(Format("save rec \"%s\"", {LFile})), 0u);
    EXPECT_EQ(test::PythonWaveInfo(LFile, 0), "1 2 22050 0 NONE\n\n");
}

// A microphone that opens but fails as asked.
class TFailingCapture : public TAudioCapture {
public:
    // With true the failure comes while recording is being started, so the caller can be told
    // directly. With false Start succeeds and the first Read throws, after recording has begun.
    explicit TFailingCapture(bool AFailStart) : FFailStart(AFailStart) {}
    void Start() override {
        if (FFailStart) throw EAudioDeviceError("the device is gone");
    }
    size_t Read(int16_t*, size_t, std::stop_token) override { throw EAudioDeviceError("the device is gone"); }
    void Stop() override {}

private:
    bool FFailStart;
};

TEST_F(MciTest, AMicrophoneThatFails) {
    // Without a microphone the device opens, and recording fails.
    SetAudioCaptureDevice(FileCapture(FFolder.File("missing.wav")));
    // Opening succeeds because the microphone is not touched until record asks for it.
    ASSERT_EQ(Send("open new type waveaudio alias rec"), 0u);
    EXPECT_EQ(Send("record rec"), MCIERR_WAVE_INPUTSUNSUITABLE);
    // The failed record leaves no capture running, so there is no level to read.
    EXPECT_EQ(Send("status rec level"), MCIERR_NONAPPLICABLE_FUNCTION);
    EXPECT_EQ(Send("close rec"), 0u);

    SetAudioCaptureDevice([] { return std::make_unique<TFailingCapture>(true); });
    ASSERT_EQ(Send("open new type waveaudio alias rec"), 0u);
    EXPECT_EQ(Send("record rec"), MCIERR_WAVE_INPUTSUNSUITABLE);
    EXPECT_EQ(Send("status rec level"), MCIERR_NONAPPLICABLE_FUNCTION);
    ASSERT_EQ(Send("close rec"), 0u);

    // Failing while capturing: the level is no longer read.
    SetAudioCaptureDevice([] { return std::make_unique<TFailingCapture>(false); });
    ASSERT_EQ(Send("open new type waveaudio alias rec"), 0u);
    ASSERT_EQ(Send("record rec"), 0u);
    // The first Read fails some time after record has already returned 0, so the level is polled
    // until it is refused, for up to 5000 ms.
    ASSERT_TRUE(test::PumpUntil([] { return Send("status rec level") == MCIERR_NONAPPLICABLE_FUNCTION; }, 5000));
    // Stopping still succeeds after the capture has ended by itself.
    EXPECT_EQ(Send("stop rec"), 0u);
}

TEST_F(MciTest, TheHookAnswersInsteadOfTheDevices) {
    std::vector<String> LSeen;
    // A reply from the hook replaces the devices' answer, error code and text alike; nullopt lets
    // the command go on to the devices.
    SetMciStringHook([&](const String& ACommand, HWND) -> std::optional<TMciReply> {
        LSeen.push_back(ACommand);
        if (ACommand == "status waveLevel level") return TMciReply{0, "250"};
        if (ACommand == "status long level") return TMciReply{0, String(200, '9')};
        if (ACommand == "fail") return TMciReply{MCIERR_HARDWARE, ""};
        return std::nullopt;
    });
    // No level is above 128, so 250 can only have come from the hook.
    EXPECT_EQ(Reply("status waveLevel level"), "250");
    MCIERROR LError = 0;
    Reply("status long level", &LError);
    // The 200 digits and their terminator need 201 bytes but Reply offers 129. A hook's answer is
    // therefore held to the caller's buffer size too.
    EXPECT_EQ(LError, MCIERR_PARAM_OVERFLOW);
    EXPECT_EQ(Send("fail"), MCIERR_HARDWARE);
    EXPECT_EQ(Send("close nothing"), MCIERR_INVALID_DEVICE_NAME);  // passed on
    // The hook refers to LSeen, so it is removed while that local still exists.
    SetMciStringHook(nullptr);
    EXPECT_EQ(LSeen, (std::vector<String>{"status waveLevel level", "status long level", "fail", "close nothing"}));
}

TEST(MciErrors, Texts) {
    char LBuffer[16];
    EXPECT_TRUE(mciGetErrorString(MCIERR_DUPLICATE_ALIAS, LBuffer, sizeof(LBuffer)));
    // A buffer of 16 takes 15 characters and the terminator; a longer text is cut and the call
    // still succeeds.
    EXPECT_EQ(String(LBuffer), MciErrorText(MCIERR_DUPLICATE_ALIAS).substr(0, 15));
    EXPECT_FALSE(mciGetErrorString(12345, LBuffer, sizeof(LBuffer)));
    // An unknown code also empties the buffer, so the text of the earlier error does not linger.
    EXPECT_EQ(String(LBuffer), "");
    EXPECT_FALSE(MciErrorText(MCIERR_WAVE_INPUTSUNSUITABLE).empty());
}

//--- Command messages ------------------------------------------------------------------

TEST_F(MciTest, MessagesRecordForAGivenTimeAndSave) {
    std::string LErrors;
    const std::string LMic = FFolder.File("speech.wav");
    ASSERT_TRUE(test::MakeSpeechWave("testing one two three", LMic, 1, LErrors)) << LErrors;
    SetAudioCaptureDevice(FileCapture(LMic));  // real time

    MCI_OPEN_PARMS LOpen;
    LOpen.lpstrDeviceType = "waveaudio";
    // An empty element name asks for a new recording, as "open new" does in a command string; a
    // real file name is refused for this type.
    LOpen.lpstrElementName = "";
    ASSERT_EQ(mciSendCommand(0, MCI_OPEN, MCI_OPEN_TYPE | MCI_OPEN_ELEMENT | MCI_WAIT,
                             reinterpret_cast<DWORD_PTR>(&LOpen)),
              0u);
    ASSERT_NE(LOpen.wDeviceID, 0u);
    MCI_RECORD_PARMS LRecord;
    // The end is given in milliseconds. MCI_WAIT makes the call return only when that much has
    // been recorded, so the save can follow at once.
    LRecord.dwTo = 700;
    ASSERT_EQ(mciSendCommand(LOpen.wDeviceID, MCI_RECORD, MCI_TO | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&LRecord)),
              0u);
    const std::string LFile = FFolder.File("seven tenths.wav");
    MCI_SAVE_PARMS LSave;
    LSave.lpfilename = LFile.c_str();
    ASSERT_EQ(mciSendCommand(LOpen.wDeviceID, MCI_SAVE, MCI_SAVE_FILE | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&LSave)),
              0u);
    ASSERT_EQ(mciSendCommand(LOpen.wDeviceID, MCI_CLOSE, 0, 0), 0u);

    // Exactly 700 ms of the microphone's sound, from its start.
    const std::vector<int16_t> LSaved = LoadWaveFile(LFile);
    const std::vector<int16_t> LSpoken = LoadWaveFile(LMic);
    // 700 * 22050 / 1000 = 15435 samples.
    ASSERT_EQ(LSaved.size(), 700u * 22050 / 1000);
    // As many samples are compared as were saved, so the spoken file has to be at least 700 ms
    // long.
    EXPECT_TRUE(std::equal(LSaved.begin(), LSaved.end(), LSpoken.begin()));
    EXPECT_EQ(test::PythonWaveInfo(LFile, 0).substr(0, 19), "1 2 22050 15435 NON");
    // The identifier of a closed device is not accepted again.
    EXPECT_EQ(mciSendCommand(LOpen.wDeviceID, MCI_CLOSE, 0, 0), MCIERR_INVALID_DEVICE_ID);
}

TEST_F(MciTest, MessagesThatAnswerAnError) {
    UseMicrophone(Blocks({0}));
    MCI_OPEN_PARMS LOpen;
    LOpen.lpstrDeviceType = "waveaudio";
    ASSERT_EQ(mciSendCommand(0, MCI_OPEN, MCI_OPEN_TYPE, reinterpret_cast<DWORD_PTR>(&LOpen)), 0u);
    const MCIDEVICEID LId = LOpen.wDeviceID;
    MCI_RECORD_PARMS LRecord;
    MCI_SAVE_PARMS LSave;
    MCI_OPEN_PARMS LWaveFile;
    LWaveFile.lpstrDeviceType = "waveaudio";
    LWaveFile.lpstrElementName = "x.wav";
    MCI_OPEN_PARMS LNoType;
    // Turns a parameter block into the integer form that the message call takes; the blocks are
    // locals declared above the table, so they outlive its use.
    const auto P = [](auto& AParams) { return reinterpret_cast<DWORD_PTR>(&AParams); };
    struct TCase {
        const char* What;
        MCIDEVICEID Device;
        UINT Message;
        DWORD Flags;
        DWORD_PTR Param;
        MCIERROR Error;
    };
    // The two save rows differ in what is absent: the first lacks the MCI_SAVE_FILE flag, the
    // second has the flag but LSave holds no name. Waiting without MCI_TO is refused because
    // nothing would set an end to the recording.
    const TCase KCases[] = {
        {"no parameters", 0, MCI_OPEN, MCI_OPEN_TYPE, 0, MCIERR_NULL_PARAMETER_BLOCK},
        {"no type", 0, MCI_OPEN, MCI_OPEN_ELEMENT, P(LNoType), MCIERR_DEVICE_TYPE_REQUIRED},
        {"a WAV file", 0, MCI_OPEN, MCI_OPEN_TYPE | MCI_OPEN_ELEMENT, P(LWaveFile), MCIERR_UNSUPPORTED_FUNCTION},
        {"notify", 0, MCI_OPEN, MCI_OPEN_TYPE | MCI_NOTIFY, P(LOpen), MCIERR_FLAGS_NOT_COMPATIBLE},
        {"unknown device", LId + 100, MCI_RECORD, MCI_TO, P(LRecord), MCIERR_INVALID_DEVICE_ID},
        {"record from", LId, MCI_RECORD, MCI_FROM | MCI_TO, P(LRecord), MCIERR_FLAGS_NOT_COMPATIBLE},
        {"waiting for no end", LId, MCI_RECORD, MCI_WAIT, P(LRecord), MCIERR_MISSING_PARAMETER},
        {"to without parameters", LId, MCI_RECORD, MCI_TO, 0, MCIERR_NULL_PARAMETER_BLOCK},
        {"save without a file", LId, MCI_SAVE, MCI_WAIT, P(LSave), MCIERR_FILENAME_REQUIRED},
        {"save to no name", LId, MCI_SAVE, MCI_SAVE_FILE, P(LSave), MCIERR_FILENAME_REQUIRED},
        {"play", LId, MCI_PLAY, 0, 0, MCIERR_UNRECOGNIZED_COMMAND},
        {"unknown message", LId, 0x0999, 0, 0, MCIERR_UNRECOGNIZED_COMMAND},
    };
    for (const TCase& C : KCases) {
        EXPECT_EQ(mciSendCommand(C.Device, C.Message, C.Flags, C.Param), C.Error) << C.What;
    }
    // Zero milliseconds records nothing and returns at once.
    LRecord.dwTo = 0;
    EXPECT_EQ(mciSendCommand(LId, MCI_RECORD, MCI_TO | MCI_WAIT, P(LRecord)), 0u);
    EXPECT_EQ(mciSendCommand(LId, MCI_CLOSE, MCI_WAIT, 0), 0u);
}

TEST_F(MciTest, MessagesReportAFailingMicrophone) {
    MCI_OPEN_PARMS LOpen;
    LOpen.lpstrDeviceType = "waveaudio";
    LOpen.lpstrElementName = "";
    MCI_RECORD_PARMS LRecord;
    LRecord.dwTo = 500;
    struct TCase {
        const char* What;
        TAudioCaptureFactory Microphone;
        MCIERROR Error;
    };
    // A microphone that cannot be opened and one that breaks off have different errors. The second
    // reaches the caller as the call's own result, because MCI_WAIT keeps it waiting until the
    // recording is over.
    const TCase KCases[] = {
        {"no microphone", FileCapture(FFolder.File("missing.wav")), MCIERR_WAVE_INPUTSUNSUITABLE},
        {"one that fails while recording", [] { return std::make_unique<TFailingCapture>(false); },
         MCIERR_HARDWARE},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(C.What);
        SetAudioCaptureDevice(C.Microphone);
        ASSERT_EQ(mciSendCommand(0, MCI_OPEN, MCI_OPEN_TYPE | MCI_OPEN_ELEMENT | MCI_WAIT,
                                 reinterpret_cast<DWORD_PTR>(&LOpen)),
                  0u);
        EXPECT_EQ(
            mciSendCommand(LOpen.wDeviceID, MCI_RECORD, MCI_TO | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&LRecord)),
            C.Error);
        // The device stays open after a failed recording and still has to be closed. LOpen serves
        // both rows, as every open writes a new identifier into it.
        EXPECT_EQ(mciSendCommand(LOpen.wDeviceID, MCI_CLOSE, 0, 0), 0u);
    }
}

//--- Playing MP3 files ------------------------------------------------------------------

struct TNotice {
    // The code tells how playing ended. Device is the identifier of the file concerned, or 0 when
    // no file was opened.
    WPARAM Code;
    LPARAM Device;
};

// Gets completion notices and, as a player does, closes "mp3" on each.
class TNoticeWindow {
public:
    explicit TNoticeWindow(bool ACloseOnNotice = true) {
        // The handler keeps a pointer to this object, so the object must stay at one address for
        // as long as the window exists.
        FWnd = AllocateHWnd([this, ACloseOnNotice](TMessage& M) {
            if (M.Msg != MM_MCINOTIFY) return;
            EXPECT_TRUE(IsMainThread());
            FNotices.push_back({M.WParam, M.LParam});
            // Closing from inside the handler matters: during a notice, "close mp3" means the file
            // that the notice is about, even if others share the alias.
            if (ACloseOnNotice) FCloseResults.push_back(Send("close mp3"));
        });
    }
    ~TNoticeWindow() { DeallocateHWnd(FWnd); }
    HWND Wnd() const { return FWnd; }
    const std::vector<TNotice>& Notices() const { return FNotices; }
    std::vector<MCIERROR> FCloseResults;
    bool WaitFor(size_t ACount) {
        // The count covers all notices since the window was made, so a test passes 1, then 2, then
        // 3. Pumping is what delivers them.
        return test::PumpUntil([&] { return FNotices.size() >= ACount; });
    }

private:
    HWND FWnd;
    std::vector<TNotice> FNotices;
};

class MciPlayback : public MciTest {
protected:
    void SetUp() override {
        std::string LErrors;
        for (const char* N : {"one", "two"}) {
            // The spoken files are the masters for the test; Copy hands out duplicates, so that
            // deleting one leaves the master for Frames to measure.
            FMp3[N] = test::SpokenMp3(std::string("number ") + N, LErrors);
            ASSERT_FALSE(FMp3[N].empty()) << LErrors;
        }
        SetAudioOutputDevice(FOutput.Factory());
    }

    // A copy of a spoken MP3 that the test may delete.
    String Copy(const char* AName) {
        // The running number keeps names apart across both masters: "one" and then "two" give
        // one1.mp3 and two2.mp3.
        return test::CopyFile(FMp3[AName], FFolder.File(String(AName) + IntToStr(++FCopies) + ".mp3"));
    }

    size_t Frames(const char* AName) { return test::Mp3Frames(FMp3[AName]); }

    static MCIERROR Open(const String& AFile, const char* AAlias = "mp3") {
        return Send(Format("open \"%s\" type mpegvideo alias %s", {AFile, AAlias}));
    }

    std::map<std::string, std::string> FMp3;
    TRecordingOutput FOutput;
    int FCopies = 0;
};

TEST_F(MciPlayback, AFileDeletedRightAfterPlayPlaysWholeAndNotifiesFromTheQueue) {
    TNoticeWindow LWindow;
    const String LFile = Copy("one");
    ASSERT_EQ(Open(LFile), 0u);
    ASSERT_EQ(Send("play mp3 notify", LWindow.Wnd()), 0u);
    // Deleting the file before any message is pumped shows that playing does not depend on its
    // name remaining in the folder.
    ASSERT_EQ(std::remove(LFile.c_str()), 0);
    // The notice never arrives inside the call, only from the queue.
    EXPECT_TRUE(LWindow.Notices().empty());
    ASSERT_TRUE(LWindow.WaitFor(1));
    EXPECT_EQ(LWindow.Notices()[0].Code, MCI_NOTIFY_SUCCESSFUL);
    EXPECT_NE(LWindow.Notices()[0].Device, 0);
    EXPECT_EQ(LWindow.FCloseResults, std::vector<MCIERROR>{0});
    ASSERT_EQ(FOutput.Played().size(), 1u);
    // The number of samples played equals that of the master, so nothing was cut off by the
    // deletion.
    EXPECT_EQ(FOutput.Played()[0].Samples.size(), Frames("one"));
    EXPECT_EQ(FOutput.Played()[0].Rate, 22050u);
    EXPECT_EQ(Send("close mp3"), MCIERR_INVALID_DEVICE_NAME);  // closed by the handler
}

TEST_F(MciPlayback, TwoPlaysQueueAndEachGetsItsNotice) {
    TNoticeWindow LWindow;
    ASSERT_EQ(Open(Copy("one")), 0u);
    ASSERT_EQ(Send("play mp3 notify", LWindow.Wnd()), 0u);
    // An alias in use is no obstacle between MP3 files; the second open makes a further device
    // that waits its turn.
    ASSERT_EQ(Open(Copy("two")), 0u);  // the same alias, while the first plays
    ASSERT_EQ(Send("play mp3 notify", LWindow.Wnd()), 0u);
    ASSERT_TRUE(LWindow.WaitFor(2));
    // Pumps a little longer so that a surplus third notice would be counted.
    test::PumpFor(50);
    ASSERT_EQ(LWindow.Notices().size(), 2u);
    EXPECT_EQ(LWindow.Notices()[0].Code, MCI_NOTIFY_SUCCESSFUL);
    EXPECT_EQ(LWindow.Notices()[1].Code, MCI_NOTIFY_SUCCESSFUL);
    // Identifiers grow with each open, so this also shows that the notices came in playing order.
    EXPECT_LT(LWindow.Notices()[0].Device, LWindow.Notices()[1].Device);
    EXPECT_EQ(LWindow.FCloseResults, (std::vector<MCIERROR>{0, 0}));
    const auto LPlayed = FOutput.Played();
    ASSERT_EQ(LPlayed.size(), 2u);
    EXPECT_EQ(LPlayed[0].Samples.size(), Frames("one"));
    EXPECT_EQ(LPlayed[1].Samples.size(), Frames("two"));
    EXPECT_EQ(Send("close mp3"), MCIERR_INVALID_DEVICE_NAME);
}

TEST_F(MciPlayback, AMissingFileFailsToOpenAndItsPlayPostsAFailureNotice) {
    TNoticeWindow LWindow;
    ASSERT_EQ(Open(FFolder.File("missing.mp3")), MCIERR_FILE_NOT_FOUND);
    // The play fails at once because the alias was never opened, yet notify still queues a failure
    // notice. A player that only waits for notices is thus not left hanging.
    EXPECT_EQ(Send("play mp3 notify", LWindow.Wnd()), MCIERR_INVALID_DEVICE_NAME);
    EXPECT_TRUE(LWindow.Notices().empty());
    ASSERT_TRUE(LWindow.WaitFor(1));
    EXPECT_EQ(LWindow.Notices()[0].Code, MCI_NOTIFY_FAILURE);
    EXPECT_EQ(LWindow.Notices()[0].Device, 0);

    const String LText = FFolder.File("text.mp3");
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before Open reads it.
    std::ofstream(LText) << "no sound";
    EXPECT_EQ(Open(LText), MCIERR_INVALID_FILE);
    // Without notify nothing is told.
    EXPECT_EQ(Send("play mp3", LWindow.Wnd()), MCIERR_INVALID_DEVICE_NAME);
    test::PumpFor(50);
    // Still only the notice from the missing file.
    EXPECT_EQ(LWindow.Notices().size(), 1u);
    EXPECT_TRUE(FOutput.Played().empty());
}

TEST_F(MciPlayback, OutputFailureEndsWithAFailureNotice) {
    TNoticeWindow LWindow;
    FOutput.FailNextOpen();
    ASSERT_EQ(Open(Copy("one")), 0u);
    // Play itself reports success, since the output is opened later; the failure is told by the
    // notice alone, and the file still has to be closed.
    ASSERT_EQ(Send("play mp3 notify", LWindow.Wnd()), 0u);
    ASSERT_TRUE(LWindow.WaitFor(1));
    EXPECT_EQ(LWindow.Notices()[0].Code, MCI_NOTIFY_FAILURE);
    EXPECT_EQ(LWindow.FCloseResults, std::vector<MCIERROR>{0});
}

TEST_F(MciPlayback, ClosingWhilePlayingAbortsOnlyThatFile) {
    TManualAudioClock LClock;
    // Replaces the recording output from SetUp with one that follows LClock, so the first file
    // keeps playing until the clock moves. The clock is a local here, so all playing must end
    // before the test does.
    SetAudioOutputDevice(NullOutput(&LClock));
    TNoticeWindow LWindow;
    ASSERT_EQ(Open(Copy("one")), 0u);
    ASSERT_EQ(Send("play mp3 notify", LWindow.Wnd()), 0u);
    ASSERT_EQ(Open(Copy("two")), 0u);
    ASSERT_EQ(Send("play mp3 notify", LWindow.Wnd()), 0u);
    ASSERT_TRUE(LClock.WaitForSleeper());  // the first one plays
    // A second file fails meanwhile: its failure notice and the handler's
    // close leave the playing files alone.
    ASSERT_EQ(Open(FFolder.File("missing.mp3")), MCIERR_FILE_NOT_FOUND);
    // With other files open under the alias the error differs from the plain unknown name, and the
    // play does not fall through to one of them.
    EXPECT_EQ(Send("play mp3 notify", LWindow.Wnd()), MCIERR_NONAPPLICABLE_FUNCTION);
    ASSERT_TRUE(LWindow.WaitFor(1));
    EXPECT_EQ(LWindow.Notices()[0].Code, MCI_NOTIFY_FAILURE);

    // Closing outside a notice closes the oldest, which is aborted.
    ASSERT_EQ(Send("close mp3"), 0u);
    ASSERT_TRUE(LWindow.WaitFor(2));
    // The abort also posts a notice, and the handler's close for it answers 0 without touching the
    // second file.
    EXPECT_EQ(LWindow.Notices()[1].Code, MCI_NOTIFY_ABORTED);
    // The second plays on to its end.
    ASSERT_TRUE(LClock.WaitForSleeper());
    // A minute at once is far more than two spoken words need, so the file runs to its end.
    LClock.Advance(60000);
    ASSERT_TRUE(LWindow.WaitFor(3));
    EXPECT_EQ(LWindow.Notices()[2].Code, MCI_NOTIFY_SUCCESSFUL);
    EXPECT_EQ(LWindow.FCloseResults, (std::vector<MCIERROR>{0, 0, 0}));
    EXPECT_EQ(Send("close mp3"), MCIERR_INVALID_DEVICE_NAME);
}

TEST_F(MciPlayback, AFileWhoseWindowWentAwayIsClosedForIt) {
    {
        // This window does not close files on a notice, and it is destroyed at the end of the
        // block, before any message is pumped.
        TNoticeWindow LWindow(false);
        ASSERT_EQ(Open(Copy("one")), 0u);
        ASSERT_EQ(Send("play mp3 notify", LWindow.Wnd()), 0u);
    }
    // The status command serves as a probe that changes nothing: while the file is open it answers
    // MCIERR_UNSUPPORTED_FUNCTION, and once it is closed the name is unknown.
    ASSERT_TRUE(test::PumpUntil([] { return Send("status mp3 level") == MCIERR_INVALID_DEVICE_NAME; }));
}

TEST_F(MciPlayback, AliasesOfOneKindOnly) {
    UseMicrophone(Blocks({0}));
    ASSERT_EQ(Open(Copy("one")), 0u);
    // Only MP3 files may share an alias with each other; a recorder and a file may not, whichever
    // was opened first.
    EXPECT_EQ(Send("open new type waveaudio alias mp3"), MCIERR_DUPLICATE_ALIAS);
    EXPECT_EQ(Send("record mp3"), MCIERR_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(Send("status mp3 level"), MCIERR_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(Send("play mp3 now"), MCIERR_UNRECOGNIZED_KEYWORD);
    ASSERT_EQ(Send("open new type waveaudio alias rec"), 0u);
    EXPECT_EQ(Open(Copy("one"), "rec"), MCIERR_DUPLICATE_ALIAS);
    // Without an alias the file's name is the alias.
    const String LFile = Copy("two");
    ASSERT_EQ(Send(Format("open \"%s\" type mpegvideo", {LFile})), 0u);
    // The path is sent without quotes, so it must not contain a space, which would end the alias
    // early.
    EXPECT_EQ(Send(Format("close %s", {LFile})), 0u);
}

}  // namespace
}  // namespace qzv::win
