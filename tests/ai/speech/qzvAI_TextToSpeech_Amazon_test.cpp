#include "ai/speech/qzvAI_TextToSpeech_Amazon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "ai/audio/qzvAI_AudioPlayer_MCI.h"
#include "ai/components/qzvAI.h"
#include "platform/rtl/FileUtils.h"
#include "platform/win/AudioDevices.h"
#include "support/AudioFixtures.h"
#include "support/HttpsStandIn.h"
#include "support/ScopedEnv.h"
#include "support/SigV4Check.h"

namespace qzv {
namespace {

using test::THttpsStandIn;
using test::TStandInOptions;
using test::TStandInReply;
using TMembers = std::vector<std::pair<std::string, std::string>>;

// The same pair goes to the speaker in SetUp and to CheckSigV4, so signatures match only if the
// speaker signed with it.
const char* KAccess = "AKIDEXAMPLE";
const char* KSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// Holds the default region, us-east-1. Tests that expect an answer leave the region alone, so this
// stays the host they reach.
const char* KHost = "polly.us-east-1.amazonaws.com";

// Binary mode keeps Windows from translating line ends. A file that can't be opened gives an empty
// string, the same as an empty file.
std::string ReadAll(const std::string& AFile) {
    std::ifstream LIn(AFile, std::ios::binary);
    std::stringstream LText;
    LText << LIn.rdbuf();
    return LText.str();
}

// A function, because the fixture's S needs its options already filled in when the member is
// constructed.
TStandInOptions PollyHost() {
    TStandInOptions O;
    O.Names = {KHost};
    return O;
}

// Notes what it is asked to play and whether the file was there, whole.
class TNotingPlayer : public TqzvAudioPlayer {
public:
    using TqzvAudioPlayer::TqzvAudioPlayer;
    // Grows in step with Contents: the same index in both is the same play.
    std::vector<String> Played;
    std::vector<std::string> Contents;

protected:
    // Reads the file during the call, since the speaker has removed it by the time TextToSpeech
    // returns. No start or stop event is raised here, so that removal can't depend on one.
    void DoPlay(const String& AFileName) override {
        Played.push_back(AFileName);
        Contents.push_back(ReadAll(AFileName));
    }
};

class Polly : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(S.Start()) << S.Error();
        S.Route(KHost);
        FCerts.emplace("SSL_CERT_FILE", S.RootCertFile().c_str());
        Speaker.AmazonOptions().AWSOptions().AccessKey = KAccess;
        Speaker.AmazonOptions().AWSOptions().SecretKey = KSecret;
        Speaker.SetAudioPlayer(&Player);
    }

    // Lists the whole folder, so an empty result also rules out leftovers under unexpected names.
    std::vector<std::string> PrivateFiles() { return test::FolderFiles(PrivateTempFolder()); }

    THttpsStandIn S{PollyHost()};
    std::optional<test::TScopedEnv> FCerts;
    TNotingPlayer Player;
    TqzvTextToSpeech_Amazon Speaker;
};

TEST(PollyOptions, DefaultsAndAssign) {
    TqzvTextToSpeechAmazonOptions O;
    EXPECT_EQ(O.AWSOptions().Service, "polly");
    EXPECT_EQ(O.AWSOptions().Region, "us-east-1");
    EXPECT_EQ(O.Engine, "neural");
    EXPECT_EQ(O.FileName, "qzvResponse.mp3");
    EXPECT_EQ(O.OutputFormat, "mp3");
    EXPECT_EQ(O.TextType, "text");
    EXPECT_EQ(O.VoiceId, "Joanna");
    // Values that differ from the defaults, so the checks on LSpeaker below can pass only if they
    // were really copied.
    O.Engine = "standard";
    O.VoiceId = "Matthew";
    O.FileName = "a.mp3";
    O.AWSOptions().Region = "eu-west-1";
    TqzvTextToSpeech_Amazon LSpeaker;
    LSpeaker.SetAmazonOptions(O);
    EXPECT_EQ(LSpeaker.AmazonOptions().Engine, "standard");
    EXPECT_EQ(LSpeaker.AmazonOptions().VoiceId, "Matthew");
    EXPECT_EQ(LSpeaker.AmazonOptions().FileName, "a.mp3");
    EXPECT_EQ(LSpeaker.AmazonOptions().AWSOptions().Region, "eu-west-1");
    EXPECT_EQ(LSpeaker.AmazonOptions().AWSOptions().Service, "polly");
    // A string list is no source these options can be assigned from, and that must raise rather
    // than be ignored.
    EXPECT_THROW(O.Assign(TStringList()), EConvertError);
}

TEST_F(Polly, TheTextArrivesExactlySignedAndTheAudioIsPlayedAndRemoved) {
    // The explicit length 5 keeps the NUL, at which a plain literal would stop after 4 bytes. With
    // 3000 bytes of 0xFF and "end" the audio is 3008 bytes, so a cut at the NUL or a text
    // conversion would show.
    const std::string KAudio = std::string("ID3\x04\x00", 5) + std::string(3000, '\xFF') + "end";
    S.Reply(TStandInReply::For("POST", "/v1/speech", KAudio));
    // Quotes, a backslash, line breaks, a tab and letters outside ASCII
    // (two bytes, three bytes and one beyond the BMP).
    const std::string KText = "Say \"hi\"\\ now\nnext line\r\n\tñ € \xF0\x9F\x98\x80 done";
    Speaker.TextToSpeech(KText);
    // ASSERT rather than EXPECT, because the next lines index element 0.
    ASSERT_EQ(Player.Played.size(), 1u);
    EXPECT_EQ(Player.Contents[0], KAudio);
    EXPECT_EQ(Player.Played[0], PrivateTempFolder() + "qzvResponse.mp3");
    EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});

    const auto R = S.Requests();
    ASSERT_EQ(R.size(), 1u);
    EXPECT_EQ(R[0].Method, "POST");
    EXPECT_EQ(R[0].Target, "/v1/speech");
    EXPECT_EQ(R[0].Header("Host"), KHost);
    const auto V = test::CheckSigV4(R, KAccess, KSecret, "us-east-1", "polly");
    ASSERT_EQ(V.size(), 1u);
    EXPECT_EQ(V[0].Result, "ok");
    // The members are compared as a list of pairs, so their order and any duplicate count as well
    // as their values.
    EXPECT_EQ(V[0].Members, (TMembers{{"Text", KText},
                                      {"VoiceId", "Joanna"},
                                      {"Engine", "neural"},
                                      {"OutputFormat", "mp3"},
                                      {"TextType", "text"}}));
}

TEST_F(Polly, AnMp3PlaysWholeThroughTheMultimediaPlayerAndIsGoneAfterwards) {
    std::string LErrors;
    // Returns the name of an MP3 file, empty on failure with the reason in LErrors.
    const std::string LMp3 = test::SpokenMp3("hello from the cloud", LErrors);
    ASSERT_FALSE(LMp3.empty()) << LErrors;
    S.Reply(TStandInReply::For("POST", "/v1/speech", ReadAll(LMp3)));
    test::TRecordingOutput LOutput;
    // Installed before the player exists and removed after it is gone, so the player never
    // outlives the recording output.
    win::SetAudioOutputDevice(LOutput.Factory());
    {
        TqzvAudioPlayerMCI LPlayer;
        int LStops = 0;
        Speaker.SetAudioPlayer(&LPlayer);
        Speaker.OnStop = [&](TObject*) { ++LStops; };
        Speaker.TextToSpeech("hello from the cloud");
        // Checked before waiting for the stop event: the file must be gone when TextToSpeech
        // returns, not merely once playback has been reported as ended.
        EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
        ASSERT_TRUE(test::PumpUntil([&] { return LStops == 1; }));
        // Speaker outlives LPlayer, so it must let go of the pointer before this block ends.
        Speaker.SetAudioPlayer(nullptr);
    }
    test::PumpFor(20);
    win::SetAudioOutputDevice(nullptr);
    ASSERT_EQ(LOutput.Played().size(), 1u);
    // One sample per frame of the source MP3: a shorter count would mean the sound was cut off.
    EXPECT_EQ(LOutput.Played()[0].Samples.size(), test::Mp3Frames(LMp3));
}

TEST_F(Polly, AFailedRequestRaisesItsTextPlaysNothingAndLeavesNoFile) {
    struct TRow {
        const char* Name;
        TStandInReply Reply;
        std::string Expected;  // part of the message
    };
    TStandInReply LDrop = TStandInReply::For("POST", "/v1/speech");
    LDrop.Drop = true;
    // With no body to quote, the message has to come from the status line: "500 Internal Server
    // Error".
    TStandInReply LEmpty = TStandInReply::For("POST", "/v1/speech", "", 500);
    LEmpty.Reason = "Internal Server Error";
    const TRow KRows[] = {
        {"403", TStandInReply::For("POST", "/v1/speech", R"({"message":"The request signature we calculated does not match"})", 403),
         R"({"message":"The request signature we calculated does not match"})"},
        {"500", TStandInReply::For("POST", "/v1/speech", R"({"message":"ServiceFailure"})", 500),
         R"({"message":"ServiceFailure"})"},
        {"500 without a body", LEmpty, "500 Internal Server Error"},
        {"dropped", LDrop, ""},
    };
    for (const TRow& Row : KRows) {
        SCOPED_TRACE(Row.Name);
        S.ClearReplies();
        TStandInReply LReply = Row.Reply;
        // One answer per row, so the reply isn't there for a second request.
        LReply.Times = 1;
        S.Reply(LReply);
        try {
            Speaker.TextToSpeech("refused");
            // Records a failure without throwing, so the checks after the catch still run for this
            // row.
            ADD_FAILURE() << "no exception";
        } catch (const Exception& E) {
            // For "dropped" the expected text is empty and find gives 0, so that row asks for an
            // exception but not for particular words.
            EXPECT_NE(E.Message().find(Row.Expected), String::npos) << E.Message();
        }
        EXPECT_TRUE(Player.Played.empty());
        EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
    }
}

TEST_F(Polly, ARefusedFileNameOrScopeRaisesBeforeAnyRequest) {
    // Queued although it must stay unused: a name that slipped through would then get its audio,
    // and the missing exception would show.
    S.Reply(TStandInReply::For("POST", "/v1/speech", "audio"));
    // Five of these leave no usable last part: "", ".", "..", "dir/.." and "dir/". The others hold
    // a quote or a control character.
    for (const char* N : {"", ".", "..", "dir/..", "say\"x.mp3", "a\x01.mp3", "a\n.mp3", "dir/"}) {
        SCOPED_TRACE(N);
        Speaker.AmazonOptions().FileName = N;
        EXPECT_THROW(Speaker.TextToSpeech("x"), Exception);
    }
    // Made valid again, so that in the next loop the region alone can cause the exception.
    Speaker.AmazonOptions().FileName = "qzvResponse.mp3";
    for (const char* R : {"", "x.example.net/", "US-EAST-1"}) {
        SCOPED_TRACE(R);
        Speaker.AmazonOptions().AWSOptions().Region = R;
        EXPECT_THROW(Speaker.TextToSpeech("x"), EqzvAWSInvalidScope);
        EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
    }
    // The region is restored for the same reason before the service name is tried.
    Speaker.AmazonOptions().AWSOptions().Region = "us-east-1";
    Speaker.AmazonOptions().AWSOptions().Service = "polly/x";
    EXPECT_THROW(Speaker.TextToSpeech("x"), EqzvAWSInvalidScope);
    EXPECT_TRUE(S.Requests().empty());
    EXPECT_TRUE(Player.Played.empty());
}

TEST_F(Polly, OnlyTheLastPartOfTheFileNameCountsAndAnOldFileIsReplaced) {
    S.Reply(TStandInReply::For("POST", "/v1/speech", "new audio"));
    const String LTarget = PrivateTempFolder() + "speech.mp3";
    {
        std::ofstream LOld(LTarget, std::ios::binary);
        // At 20000 bytes the old file is far longer than the 9 bytes of "new audio", so writing
        // over it without truncating would leave a tail of 'o'.
        LOld << std::string(20000, 'o');
    }
    // Mixes both separators and a "..": what counts is the part after the last one, speech.mp3,
    // placed in the private folder.
    Speaker.AmazonOptions().FileName = "C:\\Users\\someone/../speech.mp3";
    Speaker.TextToSpeech("x");
    ASSERT_EQ(Player.Played, std::vector<String>{LTarget});
    EXPECT_EQ(Player.Contents[0], "new audio");
    EXPECT_EQ(PrivateFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qzv
