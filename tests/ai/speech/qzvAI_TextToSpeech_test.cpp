/*
 * Checks how a speaker borrows the start and stop handlers of an audio player. TextToSpeech goes
 * through DoSpeak and DoPlayFile to the linked player, whose events come back as the speaker's
 * own. A player has one handler of each kind, so the last link made owns its events, and the tests
 * follow that ownership through relinking, sharing and destruction. FEvents collects what is
 * heard, with the speaker's name in front. The fake player separates start from stop, so a test
 * can act between the two.
 */
#include "ai/speech/qzvAI_TextToSpeech.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ai/components/qzvAI.h"
#include "platform/win/AudioDevices.h"
#include "support/AudioFixtures.h"

namespace qzv {
namespace {

// Speaks a text by playing the file it names.
class TFileSpeaker : public TqzvTextToSpeech {
public:
    using TqzvTextToSpeech::TqzvTextToSpeech;

protected:
    void DoSpeak(const String& AText) override { DoPlayFile(AText); }
};

// Starts at Play and stops when the test says so.
class TFakePlayer : public TqzvAudioPlayer {
public:
    using TqzvAudioPlayer::TqzvAudioPlayer;
    void Finish() { DoStopEvent(); }
    std::vector<String> Played;

protected:
    void DoPlay(const String& AFileName) override {
        Played.push_back(AFileName);
        // Start fires inside the Play call, while stop waits for Finish; a test that never calls
        // Finish therefore sees a start alone.
        DoStartEvent();
    }
};

class SpeakerLinks : public ::testing::Test {
protected:
    TOwned<TFileSpeaker> NewSpeaker(const String& AName) {
        auto LSpeaker = MakeOwned<TFileSpeaker>();
        // The name is captured by value because the handler outlives this call.
        LSpeaker->OnStart = [this, AName](TObject*) { FEvents.push_back(AName + " start"); };
        LSpeaker->OnStop = [this, AName](TObject*) { FEvents.push_back(AName + " stop"); };
        return LSpeaker;
    }
    std::vector<String> FEvents;
};

TEST_F(SpeakerLinks, WithoutAPlayerNothingPlays) {
    auto LSpeaker = NewSpeaker("s");
    LSpeaker->TextToSpeech("x.mp3");
    EXPECT_TRUE(FEvents.empty());
    EXPECT_EQ(LSpeaker->AudioPlayer(), nullptr);
}

TEST_F(SpeakerLinks, LinkingReplacesThePlayersHandlers) {
    auto LSpeaker = NewSpeaker("s");
    auto LPlayer = MakeOwned<TFakePlayer>();
    LPlayer->OnStart = [this](TObject*) { FEvents.push_back("own start"); };
    LSpeaker->SetAudioPlayer(LPlayer.get());
    EXPECT_EQ(LSpeaker->AudioPlayer(), LPlayer.get());
    LSpeaker->TextToSpeech("x.mp3");
    LPlayer->Finish();
    EXPECT_EQ(LPlayer->Played, std::vector<String>{"x.mp3"});
    EXPECT_EQ(FEvents, (std::vector<String>{"s start", "s stop"}));
}

TEST_F(SpeakerLinks, RelinkingClearsOnlyTheSpeakersOwnHandlers) {
    auto LSpeaker = NewSpeaker("s");
    auto LFirst = MakeOwned<TFakePlayer>();
    auto LSecond = MakeOwned<TFakePlayer>();
    LSpeaker->SetAudioPlayer(LFirst.get());
    LFirst->OnStop = [this](TObject*) { FEvents.push_back("other stop"); };  // someone else's since
    // Only OnStart still belongs to the speaker here. Clearing both handlers blindly would silence
    // whoever took OnStop in the meantime.
    LSpeaker->SetAudioPlayer(LSecond.get());
    EXPECT_FALSE(LFirst->OnStart);
    ASSERT_TRUE(LFirst->OnStop);
    LFirst->Finish();
    EXPECT_EQ(FEvents, std::vector<String>{"other stop"});

    // Relinking the same player binds it again.
    LSecond->OnStart = nullptr;
    // The pointer is unchanged, so an early return for an equal player would leave OnStart empty
    // and lose the "s start" expected below.
    LSpeaker->SetAudioPlayer(LSecond.get());
    LSpeaker->TextToSpeech("y.mp3");
    EXPECT_EQ(FEvents, (std::vector<String>{"other stop", "s start"}));

    LSpeaker->SetAudioPlayer(nullptr);
    EXPECT_FALSE(LSecond->OnStart);
    EXPECT_FALSE(LSecond->OnStop);
    LSpeaker->TextToSpeech("z.mp3");
    EXPECT_EQ(LSecond->Played, std::vector<String>{"y.mp3"});
}

TEST_F(SpeakerLinks, TwoSpeakersOnePlayer) {
    auto LOne = NewSpeaker("one");
    auto LTwo = NewSpeaker("two");
    auto LPlayer = MakeOwned<TFakePlayer>();
    LOne->SetAudioPlayer(LPlayer.get());
    LTwo->SetAudioPlayer(LPlayer.get());  // the later link takes the events
    // LOne gives up a player whose handlers are LTwo's by now. Neither this unlinking nor the
    // destruction that follows may clear them, or LTwo would speak without reporting anything.
    LOne->SetAudioPlayer(nullptr);
    LOne.reset();
    LTwo->TextToSpeech("x.mp3");
    LPlayer->Finish();
    EXPECT_EQ(FEvents, (std::vector<String>{"two start", "two stop"}));
}

TEST_F(SpeakerLinks, DestroyingEitherSideUndoesTheLink) {
    auto LSpeaker = NewSpeaker("s");
    auto LPlayer = MakeOwned<TFakePlayer>();
    LSpeaker->SetAudioPlayer(LPlayer.get());
    LSpeaker.reset();
    EXPECT_FALSE(LPlayer->OnStart);
    EXPECT_FALSE(LPlayer->OnStop);
    LPlayer->Play("x.mp3");
    LPlayer->Finish();
    EXPECT_TRUE(FEvents.empty());

    LSpeaker = NewSpeaker("s");
    LSpeaker->SetAudioPlayer(LPlayer.get());
    LPlayer.reset();
    EXPECT_EQ(LSpeaker->AudioPlayer(), nullptr);
    LSpeaker->TextToSpeech("x.mp3");
    EXPECT_TRUE(FEvents.empty());

    // Owned by one owner, freed newest first or not.
    TComponent LOwner;
    auto* LOwnedPlayer = new TFakePlayer(&LOwner);
    auto* LOwnedSpeaker = new TFileSpeaker(&LOwner);
    LOwnedSpeaker->SetAudioPlayer(LOwnedPlayer);
    // There is no expectation after this: the case passes when neither destructor reaches into the
    // other object once it is freed. The link is still in place when the first of the two goes.
    LOwner.DestroyComponents();
}

TEST_F(SpeakerLinks, TheMciPlayersStartAndEndAreTheSpeakers) {
    std::string LErrors;
    // An empty path means that the fixture could not be made, and LErrors then says why.
    const std::string LMp3 = test::SpokenMp3("an answer", LErrors);
    ASSERT_FALSE(LMp3.empty()) << LErrors;
    win::SetAudioOutputDevice(win::NullOutput());
    auto LSpeaker = NewSpeaker("s");
    auto LPlayer = MakeOwned<TqzvAudioPlayerMCI>();
    LSpeaker->SetAudioPlayer(LPlayer.get());
    LSpeaker->TextToSpeech(LMp3);
    // The start is already reported when TextToSpeech returns, whereas the stop needs messages to
    // be pumped, so it cannot be expected before PumpUntil.
    EXPECT_EQ(FEvents, std::vector<String>{"s start"});
    ASSERT_TRUE(test::PumpUntil([&] { return FEvents.size() == 2; }));
    EXPECT_EQ(FEvents, (std::vector<String>{"s start", "s stop"}));
    win::SetAudioOutputDevice(nullptr);
}

}  // namespace
}  // namespace qzv
