/*
 * Speaks through the system's speech engine into a recording output device and examines the
 * samples that arrive there. The fixture logs each start and stop with the number of sounds
 * received by then, so one list of strings shows both the order of the events and where the audio
 * fell between them.
 */
#include "ai/speech/qzvAI_TextToSpeech_System.h"

#include <gtest/gtest.h>

#include "ai/components/qzvAI.h"
#include "platform/win/AudioDevices.h"
#include "platform/win/ComObj.h"
#include "platform/win/SpVoice.h"
#include "support/AudioFixtures.h"

namespace qzv {
namespace {

class SystemSpeaker : public ::testing::Test {
protected:
    void SetUp() override {
        win::SetAudioOutputDevice(FOutput.Factory());
        FSpeaker.OnStart = [this](TObject*) { FEvents.push_back("start, heard " + Heard()); };
        FSpeaker.OnStop = [this](TObject*) { FEvents.push_back("stop, heard " + Heard()); };
    }
    void TearDown() override {
        // The device factory comes from FOutput, a member of this fixture, so it is taken back
        // before the fixture is destroyed.
        win::SetSpeechEngineDataPath("");
        win::SetAudioOutputDevice(nullptr);
    }
    String Heard() { return std::to_string(FOutput.Played().size()); }

    test::TRecordingOutput FOutput;
    TqzvTextToSpeechSystem FSpeaker;
    std::vector<String> FEvents;
};

TEST_F(SystemSpeaker, SpeaksBetweenStartAndStopBeforeReturning) {
    FSpeaker.TextToSpeech("Good morning.");
    EXPECT_EQ(FEvents, (std::vector<String>{"start, heard 0", "stop, heard 1"}));
    ASSERT_EQ(FOutput.Played().size(), 1u);
    EXPECT_GT(test::SoundEnd(FOutput.Played()[0].Samples, 1000), 22050u / 4);
}

TEST_F(SystemSpeaker, MarkupFromTheModelIsReadAsText) {
    FSpeaker.TextToSpeech("<speak>yes<break time=\"5s\"/>no</speak>");
    ASSERT_EQ(FOutput.Played().size(), 1u);
    // An obeyed break tag would leave five seconds of silence; a shorter longest quiet shows that
    // the tag was treated as words.
    EXPECT_LT(test::LongestQuiet(FOutput.Played()[0].Samples, 100), 22050u);
}

TEST_F(SystemSpeaker, WithoutTheEnginesDataStopFiresOnceThenTheErrorRises) {
    test::TTempFolder LEmpty;
    win::SetSpeechEngineDataPath(LEmpty.Path().string());
    EXPECT_THROW(FSpeaker.TextToSpeech("hello"), win::EOleSysError);
    EXPECT_EQ(FEvents, (std::vector<String>{"start, heard 0", "stop, heard 0"}));
}

}  // namespace
}  // namespace qzv
