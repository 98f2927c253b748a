/*
 * Runs an MCI-based MP3 player against a recording output and checks the order and origin of its
 * start and stop events. The fixture makes two spoken MP3s, installs the output before it creates
 * the player, and logs each event with a mark if it arrived while Play was still running. A stop
 * arrives later, from the message loop, so the tests pump until the log holds enough stops and
 * then compare the log as a whole.
 */
#include "ai/audio/qzvAI_AudioPlayer_MCI.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "ai/components/qzvAI.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/win/AudioDevices.h"
#include "platform/win/MMSystem.h"
#include "support/AudioFixtures.h"

namespace qzv {
namespace {

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string LErrors;
        for (const char* N : {"one", "two"}) {
            FMp3[N] = test::SpokenMp3(std::string("sentence number ") + N, LErrors);
            ASSERT_FALSE(FMp3[N].empty()) << LErrors;
        }
        win::SetAudioOutputDevice(FOutput.Factory());
        FPlayer = MakeOwned<TqzvAudioPlayerMCI>();
        FPlayer->OnStart = [this](TObject* S) { Event("start", S); };
        FPlayer->OnStop = [this](TObject* S) { Event("stop", S); };
    }
    void TearDown() override {
        // The player goes first and pending messages are pumped while the recording output is
        // still installed, so late notices do not meet a removed device.
        FPlayer.reset();
        test::PumpFor(20);
        win::SetAudioOutputDevice(nullptr);
    }

    void Event(const char* AName, TObject* ASender) {
        EXPECT_EQ(ASender, FPlayer.get());
        EXPECT_TRUE(IsMainThread());
        // The suffix tells an event raised synchronously inside Play from one delivered by the
        // message loop.
        FEvents.push_back(String(AName) + (FInPlay ? " in Play" : ""));
    }

    void Play(const String& AFile) {
        FInPlay = true;
        FPlayer->Play(AFile);
        FInPlay = false;
    }

    // A copy of a spoken MP3 that the test may delete.
    String Copy(const char* AName) {
        // The counter gives each copy its own name, such as one1.mp3 and then two2.mp3, so
        // deleting one leaves the others alone.
        return test::CopyFile(FMp3[AName], FFolder.File(String(AName) + IntToStr(++FCopies) + ".mp3"));
    }

    size_t Frames(const char* AName) { return test::Mp3Frames(FMp3[AName]); }

    bool WaitForStops(size_t ACount) {
        // Only the exact text "stop" counts, so a stop raised inside Play would let the wait run
        // out. More stops than asked for also end the wait, hence the full comparison in the
        // tests.
        return test::PumpUntil([&] { return std::count(FEvents.begin(), FEvents.end(), "stop") >= long(ACount); });
    }

    std::map<std::string, std::string> FMp3;
    test::TTempFolder FFolder;
    test::TRecordingOutput FOutput;
    // Its handlers write to FEvents, which is declared later and so destroyed earlier. TearDown
    // must therefore reset the player explicitly.
    TOwned<TqzvAudioPlayerMCI> FPlayer;
    std::vector<String> FEvents;
    bool FInPlay = false;
    int FCopies = 0;
};

TEST_F(PlayerTest, PlayStartsAtOnceAndStopsFromTheLoopAfterPlayReturned) {
    const String LFile = Copy("one");
    Play(LFile);
    // The speakers delete their file right after Play: it plays whole.
    ASSERT_EQ(std::remove(LFile.c_str()), 0);
    EXPECT_EQ(FEvents, std::vector<String>{"start in Play"});
    ASSERT_TRUE(WaitForStops(1));
    EXPECT_EQ(FEvents, (std::vector<String>{"start in Play", "stop"}));
    ASSERT_EQ(FOutput.Played().size(), 1u);
    EXPECT_EQ(FOutput.Played()[0].Samples.size(), Frames("one"));
    // The device was closed by the notice.
    EXPECT_EQ(win::mciSendString("close mp3", nullptr, 0, nullptr), win::MCIERR_INVALID_DEVICE_NAME);
}

TEST_F(PlayerTest, TwoPlaysPlayInOrderWithAStopEach) {
    Play(Copy("one"));
    Play(Copy("two"));
    ASSERT_TRUE(WaitForStops(2));
    // The extra pumping gives a surplus stop time to show up in the log.
    test::PumpFor(50);
    // No loop runs between the two Play calls, so both starts precede the first stop.
    EXPECT_EQ(FEvents, (std::vector<String>{"start in Play", "start in Play", "stop", "stop"}));
    const auto LPlayed = FOutput.Played();
    ASSERT_EQ(LPlayed.size(), 2u);
    EXPECT_EQ(LPlayed[0].Samples.size(), Frames("one"));
    EXPECT_EQ(LPlayed[1].Samples.size(), Frames("two"));
}

TEST_F(PlayerTest, AFileThatCannotPlayStillEndsWithStop) {
    const String LText = FFolder.File("text.mp3");
    std::ofstream(LText) << "no sound";
    // A missing file, a file that is no MP3, and a name whose quote would end a quoted command
    // argument early.
    const String KFiles[] = {FFolder.File("missing.mp3"), LText, FFolder.File("quote\".mp3")};
    for (const String& F : KFiles) {
        SCOPED_TRACE(F);
        FEvents.clear();
        Play(F);
        EXPECT_EQ(FEvents, std::vector<String>{"start in Play"});
        ASSERT_TRUE(WaitForStops(1));
        EXPECT_EQ(FEvents, (std::vector<String>{"start in Play", "stop"}));
    }
    EXPECT_TRUE(FOutput.Played().empty());
}

TEST_F(PlayerTest, AFailingOutputEndsWithStop) {
    FOutput.FailNextOpen();
    Play(Copy("one"));
    ASSERT_TRUE(WaitForStops(1));
    EXPECT_EQ(FEvents, (std::vector<String>{"start in Play", "stop"}));
}

TEST_F(PlayerTest, ADestroyedPlayerGetsNoStopAndLeavesNoDeviceOpen) {
    Play(Copy("one"));
    FPlayer.reset();
    // Destruction may finish closing in the background, so the test polls until the alias is
    // unknown.
    ASSERT_TRUE(test::PumpUntil(
        [] { return win::mciSendString("status mp3 level", nullptr, 0, nullptr) == win::MCIERR_INVALID_DEVICE_NAME; }));
    EXPECT_EQ(FEvents, std::vector<String>{"start in Play"});
}

TEST_F(PlayerTest, AHandlerMayFreeThePlayer) {
    // This replaces the fixture's handler. Freeing the player can destroy this closure too, so the
    // reset must stay its last step.
    FPlayer->OnStop = [this](TObject*) {
        FEvents.push_back("stop");
        FPlayer.reset();
    };
    Play(Copy("one"));
    ASSERT_TRUE(WaitForStops(1));
    EXPECT_FALSE(FPlayer);
}

}  // namespace
}  // namespace qzv
