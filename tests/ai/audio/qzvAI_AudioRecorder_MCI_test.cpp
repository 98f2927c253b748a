/*
 * Tests a voice recorder in two ways: against scripted MCI replies with a clock set by hand, and
 * against a wave file acting as the microphone with the real timer. Start opens one device to
 * record and one to measure the level; each timer tick in automatic mode polls that level, and a
 * loud reply moves a deadline forward. A quiet tick past the deadline, or the length limit, ends
 * the recording and hands its file over through OnAudio. In manual mode the hand-over waits for
 * Stop. The scripted tests compare whole command and event lists, so the order of both is part of
 * what they fix.
 */
#include "ai/audio/qzvAI_AudioRecorder_MCI.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <optional>

#include "ai/components/qzvAI.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/AudioDevices.h"
#include "platform/win/MMSystem.h"
#include "support/AudioFixtures.h"

namespace qzv {
namespace {

using win::MCIERROR;
using win::TMciReply;

// Opens the timer handler to the tests, which can then run a tick at an exact clock value instead
// of waiting for one.
class TTestRecorder : public TqzvAudioRecorderMCI {
public:
    using TqzvAudioRecorderMCI::TqzvAudioRecorderMCI;
    void Tick() { DoLevelTimer(this); }
};

// The recording alias and the level alias are separate devices, so both need closing whenever a
// recording ends or fails to start.
const std::vector<String> KStartCommands = {
    "open new Type waveaudio Alias qzvRec",
    "open new Type waveaudio Alias waveLevel",
    "record qzvRec",
};

std::vector<String> StopCommands(const String& AFile) {
    // The save has to come before the close, because closing an MCI wave device discards a
    // recording that was not saved.
    return {"stop qzvRec", "save qzvRec \"" + AFile + "\"", "close qzvRec", "close waveLevel"};
}

// The recorder against scripted command results and a clock of the test's.
class ScriptedRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        win::SetMciStringHook([this](const String& ACommand, win::HWND) -> std::optional<TMciReply> {
            FCommands.push_back(ACommand);
            // A command is logged before it is answered, so the failing one also appears in
            // FCommands. The match is on the whole command text.
            if (ACommand == FFailing) return TMciReply{win::MCIERR_WAVE_INPUTSUNSUITABLE, ""};
            if (ACommand != "status waveLevel level") return TMciReply{0, ""};
            // An empty queue answers silence, whereas a queued nullopt makes the poll itself fail.
            if (FReplies.empty()) return TMciReply{0, "0"};
            const std::optional<String> LReply = FReplies.front();
            FReplies.pop_front();
            if (!LReply) return TMciReply{win::MCIERR_NONAPPLICABLE_FUNCTION, ""};
            return TMciReply{0, *LReply};
        });
        FRecorder = MakeOwned<TTestRecorder>();
        FRecorder->SetClock([this] { return FNow; });
        FRecorder->OnStart = [this](TObject*) { FEvents.push_back("start"); };
        FRecorder->OnStop = [this](TObject*) { FEvents.push_back("stop"); };
        FRecorder->OnAudio = [this](TObject*) { FEvents.push_back("audio"); };
        FRecorder->OnError = [this](TObject*, const String& AMessage) { FEvents.push_back("error: " + AMessage); };
    }

    void TearDown() override {
        // The recorder's destructor still sends commands when it is recording, so the hook must
        // outlive it. Otherwise they would reach the real command handling.
        FRecorder.reset();
        win::SetMciStringHook(nullptr);
    }

    // A tick at AAtMs whose level poll answers AReply (none: the poll fails).
    void TickAt(uint64_t AAtMs, std::optional<String> AReply) {
        FNow = AAtMs;
        FReplies.push_back(std::move(AReply));
        FRecorder->Tick();
        // In manual mode no poll takes the reply, and without this it would be left over for a
        // later tick.
        FReplies.clear();
    }

    void StartAt(uint64_t AAtMs, TqzvAudioRecorderMode AMode = camoAuto) {
        FNow = AAtMs;
        // The mode is set before Start and stays in the options for later starts.
        FRecorder->RecorderOptions().Mode = AMode;
        FRecorder->Start();
    }

    TOwned<TTestRecorder> FRecorder;
    uint64_t FNow = 0;
    std::vector<String> FCommands;
    std::vector<String> FEvents;
    std::deque<std::optional<String>> FReplies;
    String FFailing;
};

TEST_F(ScriptedRecorder, SilenceEndsARecordingOnlyAfterSpeech) {
    struct TTick {
        uint64_t AtMs;
        const char* Reply;
    };
    // Builds a tick list from the given ticks, then adds one every 100 ms up to and including
    // AUntil, all with the reply AThen. With ticks at 100 and 200 and an end of 5000, the filling
    // runs from 300 to 5000. A null reply stands for a failed poll.
    const auto LRun = [](std::initializer_list<std::pair<uint64_t, const char*>> AParts, uint64_t AUntil,
                         const char* AThen) {
        std::vector<TTick> LTicks;
        for (const auto& P : AParts) LTicks.push_back({P.first, P.second});
        for (uint64_t T = LTicks.empty() ? 100 : LTicks.back().AtMs + 100; T <= AUntil; T += 100) {
            LTicks.push_back({T, AThen});
        }
        return LTicks;
    };
    struct TCase {
        const char* Name;
        std::vector<TTick> Ticks;
        // Without a value, the recording must still be running after the last tick.
        std::optional<uint64_t> EndsAt;
    };
    // The deadline is 2000 ms after the last loud poll and must be exceeded, not just reached:
    // with a loud poll at 1900 the tick at 3900 goes on and the one at 4000 ends it. A loud poll
    // past the deadline renews it, which is why the endless speech survives the gap from 100 to
    // 299900. The length limit, in contrast, takes effect at exactly 300000.
    const TCase KCases[] = {
        {"ten seconds of silence", LRun({}, 10000, "0"), std::nullopt},
        {"ten seconds at the threshold", LRun({}, 10000, "1"), std::nullopt},
        // The deadline is 2200 after the last 5; the first quiet tick past it.
        {"5, 5, then 0", LRun({{100, "5"}, {200, "5"}}, 5000, "0"), 2300},
        {"speech that pauses shorter than StopAfter", LRun({{100, "9"}, {1900, "9"}}, 8000, "0"), 4000},
        {"a failed poll counts as silence", LRun({{100, "5"}}, 4000, nullptr), 2200},
        // Endless speech ends at the length limit, five minutes after Start.
        {"endless speech", LRun({{100, "9"}, {299900, "9"}, {300000, "9"}}, 300200, "9"), 300000},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(C.Name);
        FEvents.clear();
        StartAt(0);
        ASSERT_TRUE(FRecorder->Recording());
        std::optional<uint64_t> LEndedAt;
        for (const TTick& T : C.Ticks) {
            TickAt(T.AtMs, T.Reply ? std::optional<String>(T.Reply) : std::nullopt);
            // Only the first end is noted. The remaining ticks still run, and the event list below
            // shows that they add nothing once the recording has ended.
            if (!LEndedAt && !FRecorder->Recording()) LEndedAt = T.AtMs;
        }
        EXPECT_EQ(LEndedAt, C.EndsAt);
        const std::vector<String> LExpected = C.EndsAt ? std::vector<String>{"start", "stop", "audio"}
                                                       : std::vector<String>{"start"};
        EXPECT_EQ(FEvents, LExpected);
        // Start does nothing while a recording runs, so an unfinished one has to be stopped before
        // the next case.
        if (FRecorder->Recording()) FRecorder->Stop();
    }
}

TEST_F(ScriptedRecorder, TheWholeNumberOfTheReplyIsTheLevel) {
    struct TCase {
        std::optional<String> Reply;
        int32_t LevelMin;
        bool Speech;
    };
    // Digits count from the first character on and anything after them is ignored: "12ab" is loud
    // against 1, but " 5" begins with a space and gives no level. A number too big for an integer
    // still counts as loud. The level must exceed LevelMin, so 128 against 128 is quiet, and 9
    // against 10 shows that the comparison is numeric, not by text.
    const TCase KCases[] = {
        {"0", 1, false},    {"1", 1, false},     {"2", 1, true},          {"250", 1, true},
        {"1234", 1, true},  {"12ab", 1, true},   {"x", 1, false},         {"", 1, false},
        {" 5", 1, false},   {std::nullopt, 1, false}, {"99999999999999999999", 1, true},
        {"9", 10, false},   {"11", 10, true},    {"128", 128, false},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(C.Reply ? "\"" + *C.Reply + "\"" : String("a failed poll"));
        FRecorder->MCIOptions().LevelMin = C.LevelMin;
        StartAt(0);
        TickAt(100, C.Reply);
        TickAt(2200, "0");  // past the deadline speech would have set
        // The level is not visible directly. A loud reply at 100 sets the deadline to 2100, so the
        // quiet tick at 2200 ends the recording; after a quiet reply there is no deadline and it
        // goes on.
        EXPECT_EQ(!FRecorder->Recording(), C.Speech);
        if (FRecorder->Recording()) FRecorder->Stop();
    }
}

TEST_F(ScriptedRecorder, ADeadlineLeftByStopDoesNotEndTheNextRecording) {
    StartAt(0);
    TickAt(100, "9");  // deadline at 2100
    FRecorder->Stop();
    StartAt(10000);
    // The old deadline of 2100 is long past on this clock. If Start kept it, this first quiet tick
    // would end the new recording before anyone spoke.
    TickAt(10100, "0");
    TickAt(11900, "0");
    EXPECT_TRUE(FRecorder->Recording());
    TickAt(12000, "7");
    // The 7 at 12000 set the deadline to 14000, and this is the first millisecond past it.
    TickAt(14001, "0");
    EXPECT_FALSE(FRecorder->Recording());
    // The first recording was ended by Stop and brings no audio event; the second ended by itself
    // and does.
    EXPECT_EQ(FEvents, (std::vector<String>{"start", "stop", "start", "stop", "audio"}));
}

TEST_F(ScriptedRecorder, ManualModeStopsCapturingAtTheLimitAndHandsOverAtStop) {
    StartAt(1000, camoManual);
    FCommands.clear();
    TickAt(1100, "9");
    // One millisecond before the limit, which is the start at 1000 plus 300000.
    TickAt(300999, "9");
    EXPECT_TRUE(FCommands.empty());  // the manual mode reads no level
    TickAt(301000, "9");
    TickAt(301100, "9");
    // Two ticks at or past the limit send a single stop. No save or close follows yet, so the
    // devices stay open and the recorder still counts as recording.
    EXPECT_EQ(FCommands, std::vector<String>{"stop qzvRec"});
    EXPECT_EQ(FEvents, std::vector<String>{"start"});
    EXPECT_TRUE(FRecorder->Recording());
    FCommands.clear();
    FRecorder->Stop();
    // Stop sends its full sequence, including a second stop for the capture that the limit had
    // already halted.
    EXPECT_EQ(FCommands, StopCommands(FRecorder->FileName()));
    EXPECT_EQ(FEvents, (std::vector<String>{"start", "stop", "audio"}));
}

TEST_F(ScriptedRecorder, CommandsOfStartAndStop) {
    StartAt(0, camoManual);
    EXPECT_EQ(FCommands, KStartCommands);
    EXPECT_EQ(FRecorder->FileName(), PrivateTempFolder() + "qzvCaptureAudio.wav");
    // Start while recording does nothing.
    FCommands.clear();
    FRecorder->Start();
    EXPECT_TRUE(FCommands.empty());
    EXPECT_EQ(FEvents, std::vector<String>{"start"});

    FRecorder->Stop();
    EXPECT_EQ(FCommands, StopCommands(FRecorder->FileName()));
    EXPECT_EQ(FEvents, (std::vector<String>{"start", "stop", "audio"}));
    // A second Stop sends the commands again, but hands nothing over.
    FCommands.clear();
    FRecorder->Stop();
    EXPECT_EQ(FCommands, StopCommands(FRecorder->FileName()));
    // OnStop is raised by each Stop call, while OnAudio needs a recording that was still active.
    EXPECT_EQ(FEvents, (std::vector<String>{"start", "stop", "audio", "stop"}));
}

// In automatic mode the hand-over belongs to an end the recorder finds itself, through silence or
// the limit. A Stop from the caller ends the recording without OnAudio, even when speech was
// heard.
TEST_F(ScriptedRecorder, StopInTheAutomaticModeDoesNotHandOver) {
    StartAt(0, camoAuto);
    TickAt(100, "9");
    FRecorder->Stop();
    EXPECT_EQ(FEvents, (std::vector<String>{"start", "stop"}));
    EXPECT_FALSE(FRecorder->Recording());
}

TEST_F(ScriptedRecorder, AFailingCommandEndsStartWithOneError) {
    const String LError =
        "error: " + Format(RSAudioRecorderStart, {win::MciErrorText(win::MCIERR_WAVE_INPUTSUNSUITABLE)});
    struct TCase {
        const char* Failing;
        std::vector<String> Commands;
    };
    // A failed Start closes exactly the devices that were opened before the failure. If the first
    // open fails there is nothing to close; if record fails, both aliases are closed.
    const TCase KCases[] = {
        {"open new Type waveaudio Alias qzvRec", {"open new Type waveaudio Alias qzvRec"}},
        {"open new Type waveaudio Alias waveLevel",
         {"open new Type waveaudio Alias qzvRec", "open new Type waveaudio Alias waveLevel", "close qzvRec"}},
        {"record qzvRec",
         {"open new Type waveaudio Alias qzvRec", "open new Type waveaudio Alias waveLevel", "record qzvRec",
          "close qzvRec", "close waveLevel"}},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(C.Failing);
        FCommands.clear();
        FEvents.clear();
        FFailing = C.Failing;
        // The failure is reported through OnError and does not leave Start as an exception.
        // Neither OnStart nor OnStop is raised for it.
        EXPECT_NO_THROW(StartAt(0));
        EXPECT_EQ(FCommands, C.Commands);
        EXPECT_EQ(FEvents, std::vector<String>{LError});
        EXPECT_FALSE(FRecorder->Recording());
    }
    // Once the device works again, Start starts.
    FFailing.clear();
    FEvents.clear();
    StartAt(0);
    EXPECT_EQ(FEvents, std::vector<String>{"start"});
}

TEST_F(ScriptedRecorder, FileNamesGoIntoThePrivateFolderOrAreRefused) {
    struct TCase {
        const char* Setting;
        const char* Name;  // null: refused
    };
    // Only the part after the last slash or backslash is used, and it is placed in the private
    // folder, so "/etc/passwd" becomes a file named passwd there. Names left empty, "." and ".."
    // are refused, but "..wav" is an ordinary name. A quote is refused because the save command
    // puts the name in quotes, and so are control characters.
    const TCase KCases[] = {
        {"rec.wav", "rec.wav"},
        {"sub/dir/rec.wav", "rec.wav"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\me\\rec.wav", "rec.wav"},
        {"..wav", "..wav"},
        {"", nullptr},
        {".", nullptr},
        {"..", nullptr},
        {"/tmp/..", nullptr},
        {"dir/", nullptr},
        {"a\"b.wav", nullptr},
        {"line\nbreak.wav", nullptr},
        {"tab\t.wav", nullptr},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(C.Setting);
        FCommands.clear();
        FEvents.clear();
        FRecorder->RecorderOptions().Filename = C.Setting;
        StartAt(0, camoManual);
        if (C.Name) {
            EXPECT_EQ(FRecorder->FileName(), PrivateTempFolder() + C.Name);
            EXPECT_EQ(FEvents, std::vector<String>{"start"});
            // Ends the recording so that the next case's Start is not ignored.
            FRecorder->Stop();
        } else {
            String LShown = C.Setting;
            // The error text shows control characters as question marks, so the line break case
            // reads "line?break.wav". The cast keeps bytes above 0x7F, which may be negative as
            // char, from being replaced too.
            for (char& Ch : LShown) Ch = static_cast<unsigned char>(Ch) < 0x20 ? '?' : Ch;
            EXPECT_EQ(FEvents, std::vector<String>{"error: " + Format(RSAudioRecorderFileName, {LShown})});
            // The name is checked before the first command, so a refusal leaves no device to
            // close.
            EXPECT_TRUE(FCommands.empty());
            EXPECT_FALSE(FRecorder->Recording());
        }
    }
}

TEST_F(ScriptedRecorder, TheHandedOverFileIsDeletedAlsoWhenTheHandlerRaises) {
    StartAt(0, camoManual);
    // The name is kept now because FileName changes when the handler starts the second recording.
    const String LFirst = FRecorder->FileName();
    // The scripted save writes nothing, so the test creates the file whose deletion it checks.
    std::ofstream(LFirst) << "recording";
    String LSecond;
    FRecorder->OnAudio = [&](TObject*) {
        // The handler starts the next recording under another name.
        FRecorder->RecorderOptions().Filename = "second.wav";
        FRecorder->Start();
        LSecond = FRecorder->FileName();
        std::ofstream(LSecond) << "next";
        throw Exception("handler failed");
    };
    // The exception passes through Stop, yet the first file is gone. By then FileName already
    // names the second file, so the deletion has to use the name from before the handler ran.
    EXPECT_THROW(FRecorder->Stop(), Exception);
    EXPECT_FALSE(FileExists(LFirst));
    EXPECT_TRUE(FileExists(LSecond));
    // The recording begun inside the handler must survive the rest of the outer Stop, with its
    // file untouched.
    EXPECT_TRUE(FRecorder->Recording());
    // Without this the next Stop would run the handler again, start another recording and throw.
    // It also shows that the file is deleted when no handler is set.
    FRecorder->OnAudio = nullptr;
    FRecorder->Stop();
    EXPECT_FALSE(FileExists(LSecond));
}

TEST_F(ScriptedRecorder, DestroyingARecorderThatRecordsClosesItsDevices) {
    StartAt(0);
    FCommands.clear();
    FRecorder.reset();
    // Destruction sends no save and raises no OnStop, so an unfinished recording is dropped.
    EXPECT_EQ(FCommands, (std::vector<String>{"stop qzvRec", "close qzvRec", "close waveLevel"}));
    EXPECT_EQ(FEvents, std::vector<String>{"start"});
}

TEST(RecorderOptions, AssignCopiesFromItsOwnClass) {
    TqzvAudioRecorderOptions LFrom;
    LFrom.Mode = camoAuto;
    LFrom.Filename = "x.wav";
    TqzvAudioRecorder_MCI LRecorder;
    LRecorder.SetRecorderOptions(LFrom);
    EXPECT_EQ(LRecorder.RecorderOptions().Mode, camoAuto);
    EXPECT_EQ(LRecorder.RecorderOptions().Filename, "x.wav");
    TqzvAudioRecorderMCI_Options LLevels;
    LLevels.LevelMin = 7;
    LLevels.StopAfter = 3;
    LRecorder.SetMCIOptions(LLevels);
    EXPECT_EQ(LRecorder.MCIOptions().LevelMin, 7);
    EXPECT_EQ(LRecorder.MCIOptions().StopAfter, 3);
    // Assign accepts only its own options class. Passing the other one raises in both directions
    // instead of copying nothing.
    EXPECT_THROW(LRecorder.RecorderOptions().Assign(LLevels), EConvertError);
    EXPECT_THROW(LRecorder.MCIOptions().Assign(LFrom), EConvertError);
}

//--- With the file microphone and the real timer -------------------------------------------

class FileRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string LErrors;
        ASSERT_TRUE(test::MakeSpeechWave("hello there, how are you", FMic, 3, LErrors)) << LErrors;
        // The capture device is shared state outside the fixture, so TearDown removes it again
        // once the recorder is gone.
        win::SetAudioCaptureDevice(win::FileCapture(FMic));
        FRecorder = MakeOwned<TqzvAudioRecorderMCI>();
        FRecorder->OnStart = [this](TObject*) { FEvents.push_back("start"); };
        FRecorder->OnStop = [this](TObject*) { FEvents.push_back("stop"); };
        FRecorder->OnError = [this](TObject*, const String& AMessage) { FEvents.push_back("error: " + AMessage); };
    }
    void TearDown() override {
        FRecorder.reset();
        win::SetAudioCaptureDevice(nullptr);
    }

    // Lists the wave files left in the private folder, which shows whether a hand-over cleaned up
    // after itself.
    static std::vector<std::string> Recordings() {
        std::vector<std::string> LWaves;
        for (const std::string& F : test::FolderFiles(PrivateTempFolder())) {
            // The length test comes first because size() is unsigned: for a shorter name the
            // subtraction would wrap and substr would throw.
            if (F.size() > 4 && F.substr(F.size() - 4) == ".wav") LWaves.push_back(F);
        }
        return LWaves;
    }

    test::TTempFolder FFolder;
    // Initialised from FFolder, which must therefore stay declared above it.
    std::string FMic = FFolder.File("mic.wav");
    TOwned<TqzvAudioRecorderMCI> FRecorder;
    std::vector<String> FEvents;
};

TEST_F(FileRecorder, SilenceAfterSpeechEndsTheRecordingAndItIsHandedOver) {
    const std::vector<int16_t> LSpoken = win::LoadWaveFile(FMic);
    // A level above LevelMin 1 is a peak of 512 or more.
    const size_t LSpeechEnd = test::SoundEnd(LSpoken, 511);
    // At 22050 samples a second this asks for more than half a second of speech, enough for the
    // 2000 samples compared below.
    ASSERT_GT(LSpeechEnd, 22050u / 2);
    std::string LWaveInfo;
    size_t LRecorded = 0;
    bool LExistedInHandler = false;
    FRecorder->RecorderOptions().Mode = camoAuto;
    FRecorder->MCIOptions().StopAfter = 2;
    // The recorder deletes the file after this handler returns, so everything the test needs from
    // it is read here and checked later.
    FRecorder->OnAudio = [&](TObject*) {
        FEvents.push_back("audio");
        LExistedInHandler = FileExists(FRecorder->FileName());
        LWaveInfo = test::PythonWaveInfo(FRecorder->FileName(), 2000);
        LRecorded = win::LoadWaveFile(FRecorder->FileName()).size();
    };
    FRecorder->Start();
    ASSERT_TRUE(test::PumpUntil([&] { return !FRecorder->Recording(); }, 15000));
    EXPECT_EQ(FEvents, (std::vector<String>{"start", "stop", "audio"}));
    EXPECT_TRUE(LExistedInHandler);
    // Python reads the stated format and the speech, sample for sample.
    std::string LExpected = "1 2 22050 " + std::to_string(LRecorded) + " NONE\n";
    // The expected header means one channel, two bytes a sample, 22050 samples a second and the
    // sample count. The samples follow on the next line, separated by spaces with none before the
    // first.
    for (size_t I = 0; I < 2000; ++I) LExpected += (I ? " " : "") + std::to_string(LSpoken[I]);
    EXPECT_EQ(LWaveInfo, LExpected + "\n");
    // About StopAfter seconds after the speech: the deadline follows the last
    // loud poll, and the first quiet poll past it ends the recording.
    EXPECT_GE(LRecorded, LSpeechEnd + 22050 * 19 / 10);
    // The bounds are 1.9 and 3 seconds, or 41895 and 66150 samples, after the speech. The lower
    // one lies below StopAfter because the last loud poll can fall a little before the speech
    // ends; the upper one leaves room for timer delays.
    EXPECT_LE(LRecorded, LSpeechEnd + 22050 * 3);
    EXPECT_FALSE(FileExists(FRecorder->FileName()));
    EXPECT_TRUE(Recordings().empty());
}

// The mode is left unset, and the audio event after Stop shows that a new recorder starts out in
// manual mode.
TEST_F(FileRecorder, ManualStopHandsOverWhatWasRecorded) {
    size_t LRecorded = 0;
    FRecorder->OnAudio = [&](TObject*) {
        FEvents.push_back("audio");
        LRecorded = win::LoadWaveFile(FRecorder->FileName()).size();
    };
    FRecorder->Start();
    test::PumpFor(400);
    FRecorder->Stop();
    EXPECT_EQ(FEvents, (std::vector<String>{"start", "stop", "audio"}));
    // This is 4410 samples, or 0.2 seconds, half of the time pumped, so a slow start does not fail
    // the test.
    EXPECT_GE(LRecorded, 22050u / 5);
    const std::vector<int16_t> LSpoken = win::LoadWaveFile(FMic);
    // Fewer samples than the microphone file holds shows that the capture follows real time and
    // does not take in the whole file at once.
    EXPECT_LT(LRecorded, LSpoken.size());
    EXPECT_TRUE(Recordings().empty());
}

TEST_F(FileRecorder, AutomaticModeStopKeepsItsFile) {
    FRecorder->RecorderOptions().Mode = camoAuto;
    FRecorder->OnAudio = [&](TObject*) { FEvents.push_back("audio"); };
    FRecorder->Start();
    test::PumpFor(300);
    FRecorder->Stop();
    EXPECT_EQ(FEvents, (std::vector<String>{"start", "stop"}));
    // Without a hand-over the recorder does not delete the file, so it stays for the caller.
    EXPECT_TRUE(FileExists(FRecorder->FileName()));
    EXPECT_GT(win::LoadWaveFile(FRecorder->FileName()).size(), 0u);
    // The other tests here expect no wave file in the private folder, so this one has to be
    // removed by hand.
    DeleteFile(FRecorder->FileName());
}

TEST_F(FileRecorder, AMicrophoneThatCannotOpenIsReportedOnce) {
    // Replaces the fixture's microphone after the recorder was created; the device is only opened
    // at Start, which is where the failure shows.
    win::SetAudioCaptureDevice(win::FileCapture(FFolder.File("missing.wav")));
    FRecorder->Start();
    EXPECT_EQ(FEvents, std::vector<String>{"error: " + Format(RSAudioRecorderStart,
                                                              {win::MciErrorText(win::MCIERR_WAVE_INPUTSUNSUITABLE)})});
    EXPECT_FALSE(FRecorder->Recording());
    // An unknown alias on both closes proves that the failed Start left neither device open.
    EXPECT_EQ(win::mciSendString("close qzvRec", nullptr, 0, nullptr), win::MCIERR_INVALID_DEVICE_NAME);
    EXPECT_EQ(win::mciSendString("close waveLevel", nullptr, 0, nullptr), win::MCIERR_INVALID_DEVICE_NAME);
}

}  // namespace
}  // namespace qzv
