/*
 * Tests the speech object that is created by name and called through automation, with a recording
 * device in place of the sound card. Most checks work on the recorded samples: their number tells
 * how much was spoken, and quiet stretches tell whether markup took effect. The others look at the
 * errors for unknown names, wrong arguments, missing engine data, a failing device and a foreign
 * thread. The device and the data path are set outside the object, so the fixture resets both
 * after each test.
 */
#include "platform/win/SpVoice.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/win/AudioDevices.h"
#include "platform/win/ComObj.h"
#include "support/AudioFixtures.h"

namespace qzv::win {
namespace {

using test::TRecordingOutput;

class SystemVoice : public ::testing::Test {
protected:
    void SetUp() override { SetAudioOutputDevice(FOutput.Factory()); }
    void TearDown() override {
        SetSpeechEngineDataPath("");
        SetAudioOutputDevice(nullptr);
    }

    std::vector<int16_t> Speak(const String& AText) {
        // The number of recordings before the call shows whether it added exactly one. If not, the
        // result is empty, which the callers' checks on length do not accept.
        const size_t LBefore = FOutput.Played().size();
        OleVariant LVoice = CreateOleObject("SAPI.SpVoice");
        EXPECT_EQ(LVoice.Invoke("Speak", {Variant(AText)}).AsInteger(), 1);
        // Played to its end before Speak returned.
        const auto LPlayed = FOutput.Played();
        if (LPlayed.size() != LBefore + 1) return {};
        EXPECT_EQ(LPlayed.back().Rate, 22050u);
        EXPECT_EQ(LPlayed.back().Channels, 1u);
        return LPlayed.back().Samples;
    }

    TRecordingOutput FOutput;
};

TEST_F(SystemVoice, SpeaksLikeTheEnginesOwnProgram) {
    const std::vector<int16_t> LSpoken = Speak("Hello there. How are you?");
    test::TTempFolder LFolder;
    std::string LErrors;
    const std::string LFile = LFolder.File("cli.wav");
    ASSERT_TRUE(test::MakeSpeechWave("Hello there. How are you?", LFile, 0, LErrors)) << LErrors;
    const size_t LExpected = LoadWaveFile(LFile).size();
    // The length may differ from the reference by a fifth either way. Sound must also reach into
    // the second half, so a long silence does not count as speech.
    EXPECT_GT(LSpoken.size(), LExpected * 8 / 10);
    EXPECT_LT(LSpoken.size(), LExpected * 12 / 10);
    EXPECT_GT(test::SoundEnd(LSpoken, 1000), LSpoken.size() / 2);
    // Letter case of the names does not matter; UTF-8 text is spoken.
    OleVariant LVoice = CreateOleObject("sapi.spvoice");
    LVoice.Invoke("SPEAK", {Variant("¿Qué tal, señor?")});
    // At 22050 samples a second this is half a second.
    EXPECT_GT(FOutput.Played().back().Samples.size(), 22050u / 2);
}

TEST_F(SystemVoice, MarkupIsSpokenAsTextNeverObeyed) {
    // Obeyed, the break would be three seconds of silence.
    const std::vector<int16_t> LSpoken = Speak("one <break time=\"3s\"/> two");
    ASSERT_FALSE(LSpoken.empty());
    // Three seconds would be 66150 quiet samples; the limit is one second.
    EXPECT_LT(test::LongestQuiet(LSpoken, 100), 22050u);
    // Spoken, the tag's words make it longer than the two words alone.
    const std::vector<int16_t> LWords = Speak("one two");
    EXPECT_GT(LSpoken.size(), LWords.size() * 3 / 2);
}

TEST_F(SystemVoice, AnEmptyTextSpeaksNothing) {
    OleVariant LVoice = CreateOleObject("SAPI.SpVoice");
    LVoice.Invoke("Speak", {Variant("")});
    // A recording may exist, but it must hold no sound.
    for (const auto& P : FOutput.Played()) EXPECT_EQ(test::SoundEnd(P.Samples, 100), 0u);
}

TEST_F(SystemVoice, WithoutTheEnginesDataCreationRaises) {
    test::TTempFolder LEmpty;
    // An empty folder stands for an engine without its data.
    SetSpeechEngineDataPath(LEmpty.Path().string());
    try {
        CreateOleObject("SAPI.SpVoice");
        FAIL() << "no exception";
    } catch (const EOleSysError& E) {
        EXPECT_EQ(E.ErrorCode(), REGDB_E_CLASSNOTREG);
        // rfind with position 0 tests the beginning of the message; more text may follow it.
        EXPECT_EQ(E.Message().rfind("Class not registered", 0), 0u) << E.Message();
    }
    // The empty path goes back to the default, and the object can be created again after the
    // failure.
    SetSpeechEngineDataPath("");
    EXPECT_FALSE(Speak("back again").empty());
}

TEST_F(SystemVoice, FailuresOfTheCall) {
    try {
        CreateOleObject("SAPI.NoSuchThing");
        ADD_FAILURE() << "no exception";
    } catch (const EOleSysError& E) {
        EXPECT_EQ(E.ErrorCode(), CO_E_CLASSSTRING);
        EXPECT_EQ(E.Message(), "Invalid class string");
    }
    OleVariant LVoice = CreateOleObject("SAPI.SpVoice");
    try {
        LVoice.Invoke("Pause");
        ADD_FAILURE() << "no exception";
    } catch (const EOleError& E) {
        EXPECT_EQ(E.Message(), "Method 'Pause' not supported by automation object");
    }
    // Too few arguments and a flag the object does not take are errors of the call; an empty
    // variant has no object to call at all.
    EXPECT_THROW(LVoice.Invoke("Speak"), EOleSysError);
    EXPECT_THROW(LVoice.Invoke("Speak", {Variant("a"), Variant(8)}), EOleSysError);
    EXPECT_THROW(OleVariant().Invoke("Speak", {Variant("a")}), EOleError);
    FOutput.FailNextOpen();
    try {
        LVoice.Invoke("Speak", {Variant("no sound")});
        ADD_FAILURE() << "no exception";
    } catch (const EOleSysError& E) {
        EXPECT_EQ(E.ErrorCode(), E_FAIL);
    }
}

TEST_F(SystemVoice, OnlyTheMainThreadSpeaks) {
    OleVariant LVoice = CreateOleObject("SAPI.SpVoice");
    // S_OK stays if no exception comes, and the checks below then fail. The exceptions are caught
    // inside the thread, because one that left it would end the program.
    HRESULT LCreate = S_OK;
    HRESULT LSpeak = S_OK;
    std::thread([&] {
        try {
            CreateOleObject("SAPI.SpVoice");
        } catch (const EOleSysError& E) {
            LCreate = E.ErrorCode();
        }
        try {
            LVoice.Invoke("Speak", {Variant("x")});
        } catch (const EOleSysError& E) {
            LSpeak = E.ErrorCode();
        }
    }).join();
    EXPECT_EQ(LCreate, RPC_E_WRONG_THREAD);
    EXPECT_EQ(LSpeak, RPC_E_WRONG_THREAD);
    EXPECT_TRUE(FOutput.Played().empty());
}

}  // namespace
}  // namespace qzv::win
