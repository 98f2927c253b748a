// The chat bot's turn from the file microphone to the spoken answer, against
// the HTTPS stand-in reached under the service's real host name: the events
// in order, the two requests as Python reads them, the recordings left
// behind, the restart in either mode, failures, and what linking leaves in
// the linked components.
#include "ai/chatbot/qzvAI_OpenAI_Audio_ChatBot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "ai/components/qzvAI.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/AudioDevices.h"
#include "support/AudioFixtures.h"
#include "support/ChildProcess.h"
#include "support/HttpsStandIn.h"
#include "support/TempFolder.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TStandInReply;
using test::TStandInRequest;

const char* const KTestKey = "sk-test-chatbot";

// Goes through the JSON class so that quotes and line breaks in AText are escaped, which the
// exact-text case depends on.
String TranscriptReply(const String& AText) {
    TOwned<TqzvJSON> LReply(new TqzvJSON(nullptr));
    LReply->AddPair("text", AText);
    return LReply->Text();
}

// A reply of the chat service with one choice per answer.
String ChatReply(const std::vector<String>& AAnswers) {
    String LChoices;
    for (size_t I = 0; I < AAnswers.size(); ++I) {
        // The message is built as JSON, so the answer is escaped properly, and pasted into the
        // choice around it. The comma goes before each choice but the first, and an empty list of
        // answers gives "choices":[].
        TOwned<TqzvJSON> LMessage(new TqzvJSON(nullptr));
        LMessage->AddPair("role", "assistant");
        LMessage->AddPair("content", AAnswers[I]);
        LChoices += (I ? "," : "") + String(R"({"index":)") + std::to_string(I) + R"(,"message":)" +
                    LMessage->Text() + R"(,"finish_reason":"stop"})";
    }
    return R"({"id":"chatcmpl-1","object":"chat.completion","created":2200000000,"choices":[)" + LChoices + "]}";
}

// Python's reading of a request: for JSON the document re-dumped with
// sorted keys; for a multipart form "name|filename|value" a line, the
// file's bytes written to AFileOut instead of its value.
std::string PythonReading(const TStandInRequest& ARequest, const std::string& AFileOut = "/dev/null") {
    // The mail parser needs the multipart boundary, which stands in the request's Content-Type, so
    // that header is put in front of the raw body. JSON is parsed and dumped again, so key order
    // and spacing do not count in comparisons.
    const char* KScript =
        "import sys, json, email, email.policy\n"
        "ctype = sys.argv[1]\n"
        "raw = sys.stdin.buffer.read()\n"
        "if ctype.startswith('application/json'):\n"
        "    print(json.dumps(json.loads(raw.decode('utf-8')), sort_keys=True))\n"
        "    sys.exit(0)\n"
        "msg = email.message_from_bytes(b'Content-Type: ' + ctype.encode() + b'\\r\\n\\r\\n' + raw,\n"
        "                               policy=email.policy.HTTP)\n"
        "assert msg.is_multipart(), 'not multipart'\n"
        "for part in msg.iter_parts():\n"
        "    data = part.get_payload(decode=True)\n"
        "    name = part.get_param('name', header='content-disposition') or ''\n"
        "    if part.get_filename():\n"
        "        open(sys.argv[2], 'wb').write(data)\n"
        "        print(name + '|' + part.get_filename() + '|')\n"
        "    else:\n"
        "        print(name + '||' + data.decode('utf-8'))\n";
    // With -c Python's argv[0] is "-c" itself, so the content type is argv[1] and the output file
    // argv[2]. The body goes through stdin because it may hold binary audio.
    const test::TSubprocessResult LResult = test::RunSubprocess(
        {"/usr/bin/python3", "-c", KScript, ARequest.Header("Content-Type"), AFileOut}, ARequest.Body);
    EXPECT_EQ(LResult.ExitCode, 0) << LResult.Errors;
    return LResult.Output;
}

// The chat request Python reads for one message.
std::string ChatRequestReading(const String& ARole, const String& AContent) {
    // The content travels inside a small JSON document on stdin, which carries quotes, line breaks
    // and non-ASCII text unchanged to Python. The role is a plain word and goes as an argument.
    TOwned<TqzvJSON> LContent(new TqzvJSON(nullptr));
    LContent->AddPair("c", AContent);
    const String LText = LContent->Text();
    // Python escapes the content as json.dumps does; have it do so.
    const test::TSubprocessResult LResult = test::RunSubprocess(
        {"/usr/bin/python3", "-c",
         "import sys, json\n"
         "c = json.loads(sys.stdin.read())['c']\n"
         "print(json.dumps({'messages': [{'content': c, 'role': sys.argv[1]}], 'model': 'gpt-3.5-turbo',\n"
         "                  'n': 1, 'temperature': 1, 'top_p': 1}, sort_keys=True))\n",
         ARole},
        LText);
    EXPECT_EQ(LResult.ExitCode, 0) << LResult.Errors;
    return LResult.Output;
}

// Lists the wave files left in the private temporary folder; tests expect none after a turn, since
// the chat bot deletes what it has sent. The length test comes first because size() - 4 would wrap
// around for a shorter name.
std::vector<std::string> Recordings() {
    std::vector<std::string> LWaves;
    for (const std::string& F : test::FolderFiles(PrivateTempFolder())) {
        if (F.size() > 4 && F.substr(F.size() - 4) == ".wav") LWaves.push_back(F);
    }
    return LWaves;
}

// A speaker of the tests: it notes each text between its start and stop,
// and fails when told to.
class TTestSpeaker : public TqzvTextToSpeech {
public:
    using TqzvTextToSpeech::TqzvTextToSpeech;
    // Filled before a failure is thrown, so a text counts as spoken even when the voice then
    // fails.
    std::vector<String> Spoken;
    // Turned on per case; the exception leaves DoSpeak before the stop event, as with a voice that
    // breaks off midway.
    bool Fail = false;

protected:
    void DoSpeak(const String& AText) override {
        DoStartEvent();
        Spoken.push_back(AText);
        if (Fail) throw Exception("The voice failed");
        DoStopEvent();
    }
};

// A speech-to-text component that only reports its start and stop.
class TTestListener : public TqzvSpeechToText {
public:
    using TqzvSpeechToText::TqzvSpeechToText;

protected:
    // Fires both events straight away without looking at the file, which is enough to see whether
    // any handler is still attached.
    void DoSpeechToText(const String&) override {
        DoSpeechStart();
        DoSpeechStop();
    }
};

// A speaker that plays a ready MP3 through its player, as the speakers of
// the web services do: its call returns while the file plays.
class TMp3Speaker : public TqzvTextToSpeech {
public:
    // Keeps a reference to the caller's event list, so the list has to outlive the speaker.
    TMp3Speaker(std::string AMp3, std::vector<String>& AEvents) : FMp3(std::move(AMp3)), FEvents(AEvents) {}

protected:
    // DoPlayFile returns while the file still plays. "spoke" is therefore noted before "played",
    // and the gap between them is what the restart test looks at.
    void DoSpeak(const String& AText) override {
        DoPlayFile(FMp3);
        FEvents.push_back("spoke " + AText);
    }
    // Notes the end before calling the base, whose stop event leads the chat bot to record again.
    // The other way round, "audio start" would come ahead of "played".
    void DoPlayerStop() override {
        FEvents.push_back("played");
        TqzvTextToSpeech::DoPlayerStop();
    }

private:
    std::string FMp3;
    std::vector<String>& FEvents;
};

class ChatBot : public ::testing::Test {
protected:
    void SetUp() override {
        test::TStandInOptions LOptions;
        LOptions.Names = {KOpenAIAPIHost};
        FStandIn = std::make_unique<test::THttpsStandIn>(LOptions);
        ASSERT_TRUE(FStandIn->Start()) << FStandIn->Error();
        FStandIn->Route(KOpenAIAPIHost);
        std::string LErrors;
        // The microphone file has to exist before the capture device is pointed at it.
        ASSERT_TRUE(test::MakeSpeechWave("hello there", FMic, 3, LErrors)) << LErrors;
        win::SetAudioCaptureDevice(win::FileCapture(FMic));
        win::SetAudioOutputDevice(win::NullOutput());

        FRecorder = MakeOwned<TqzvAudioRecorderMCI>();
        // In the automatic mode a recording ends by itself about StopAfter seconds after the
        // speech. The first test measures that on the uploaded file.
        FRecorder->MCIOptions().LevelMin = 1;
        FRecorder->MCIOptions().StopAfter = 2;
        FSpeaker = MakeOwned<TTestSpeaker>();
        FBot = MakeOwned<TqzvAIOpenAIChatBot>();
        FBot->OpenAIOptions().ApiKey = KTestKey;
        FBot->GetOpenAIClient()->TLSOptions().RootCertFile = FStandIn->RootCertFile();
        FBot->ChatBotOptions().Transcription.Language = "en";
        FBot->SetAudioRecorder(FRecorder.get());
        FBot->SetTextToSpeech(FSpeaker.get());
        FBot->OnAudioStart = [this](TObject*) { FEvents.push_back("audio start"); };
        FBot->OnAudioStop = [this](TObject*) { FEvents.push_back("audio stop"); };
        // Notes the text as it was received, before any change. The veto looks at that text too,
        // so FChangeTo affects only what is sent to the chat.
        FBot->OnTranscription = [this](TObject*, String& AText, bool& AAccept) {
            FEvents.push_back("transcription " + AText);
            if (AText == "stop") AAccept = false;
            if (FChangeTo) AText = *FChangeTo;
        };
        FBot->OnChatCompletion = [this](TObject*, const String& ARole, const String& AContent) {
            FEvents.push_back("chat " + ARole + ": " + AContent);
        };
        // The event list gets a bare "error" so that whole lists can be compared; the message,
        // which varies, is kept apart for a search.
        FBot->OnError = [this](TObject*, const String& AMessage) {
            FEvents.push_back("error");
            FErrors.push_back(AMessage);
        };
    }
    // The chat bot goes first, while the speaker and recorder it has to let go of still exist. The
    // devices are put back last, when no recorder uses them any more.
    void TearDown() override {
        FBot.reset();
        FSpeaker.reset();
        FRecorder.reset();
        win::SetAudioCaptureDevice(nullptr);
        win::SetAudioOutputDevice(nullptr);
    }

    // The automatic mode with "hello there" answered by AAnswer, then "stop",
    // which the owner vetoes.
    void ScriptTwoTurns(const String& AAnswer) {
        FRecorder->RecorderOptions().Mode = camoAuto;
        TStandInReply LFirst = TStandInReply::For("POST", "/v1/audio/transcriptions", TranscriptReply("hello there"));
        // Good for one request. The second upload to the same path then falls through to the
        // "stop" reply, which ends the loop that the automatic mode would otherwise keep up.
        LFirst.Times = 1;
        FStandIn->Reply(LFirst);
        FStandIn->Reply(TStandInReply::For("POST", "/v1/audio/transcriptions", TranscriptReply("stop")));
        FStandIn->Reply(TStandInReply::For("POST", "/v1/chat/completions", ChatReply({AAnswer})));
    }
    // Records for a moment in the manual mode, then hands it over.
    void ManualTurn() {
        // Start returns at once and the recording fills while messages are pumped. With a speaker
        // that does not play through a player, Stop carries the turn through to its end, so
        // callers can check the results straight afterwards.
        FBot->Start();
        test::PumpFor(300);
        FBot->Stop();
    }
    size_t Count(const String& AEvent) const { return std::count(FEvents.begin(), FEvents.end(), AEvent); }
    std::vector<TStandInRequest> Requests() const { return FStandIn->Requests(); }
    // Picks out the chat requests in the order of arrival; uploads of recordings are left aside.
    std::vector<TStandInRequest> ChatRequests() const {
        std::vector<TStandInRequest> LChats;
        for (const TStandInRequest& R : Requests()) {
            if (R.Target == "/v1/chat/completions") LChats.push_back(R);
        }
        return LChats;
    }

    // Comes before FMic, which is initialised from it. Being the first member, it is also
    // destroyed last, after everything that might still hold one of its files.
    test::TTempFolder FFolder{"qzv_chatbot"};
    std::string FMic = FFolder.File("mic.wav");
    std::unique_ptr<test::THttpsStandIn> FStandIn;
    TOwned<TqzvAudioRecorderMCI> FRecorder;
    TOwned<TTestSpeaker> FSpeaker;
    TOwned<TqzvAIOpenAIChatBot> FBot;
    // The handlers write here through the fixture, which is why TearDown destroys the chat bot
    // explicitly instead of leaving it to the order of the members.
    std::vector<String> FEvents;
    std::vector<String> FErrors;
    // Text the transcription handler puts in place of the received one; when empty, the text stays
    // as it is.
    std::optional<String> FChangeTo;
};

//--- Whole turns at real time --------------------------------------------------------------

TEST_F(ChatBot, AnAutomaticTurnRunsFromTheMicrophoneToTheSpokenAnswerAndListensAgain) {
    // Takes the place of the silent output from SetUp, so the number of sounds played can be
    // checked.
    test::TRecordingOutput LOutput;
    win::SetAudioOutputDevice(LOutput.Factory());
    TOwned<TqzvTextToSpeechSystem> LVoice = MakeOwned<TqzvTextToSpeechSystem>();
    FBot->SetTextToSpeech(LVoice.get());
    ScriptTwoTurns("Hi! How can I help?");

    FBot->Start();
    // The second "audio start" comes after the first answer has been spoken, so waiting for it
    // covers the whole first turn.
    ASSERT_TRUE(test::PumpUntil([&] { return Count("audio start") == 2; }, 20000));
    // The next recording has begun and is held in memory: nothing on disk.
    EXPECT_TRUE(Recordings().empty());
    EXPECT_EQ(LOutput.Played().size(), 1u);
    ASSERT_TRUE(test::PumpUntil([&] { return Count("transcription stop") == 1; }, 20000));
    // Leaves time for a wrong third recording to begin, which would show up in the events below.
    test::PumpFor(300);

    EXPECT_EQ(FEvents, (std::vector<String>{"audio start", "audio stop", "transcription hello there",
                                            "chat assistant: Hi! How can I help?", "audio start", "audio stop",
                                            "transcription stop"}));
    EXPECT_FALSE(FRecorder->Recording());
    EXPECT_TRUE(Recordings().empty());

    const std::vector<TStandInRequest> LRequests = Requests();
    ASSERT_EQ(LRequests.size(), 3u);
    const TStandInRequest& LUpload = LRequests[0];
    EXPECT_EQ(LUpload.Method, "POST");
    EXPECT_EQ(LUpload.Target, "/v1/audio/transcriptions");
    EXPECT_EQ(LUpload.Header("Authorization"), String("Bearer ") + KTestKey);
    // The uploaded file is taken out of the form so it can be measured as a wave file of its own.
    const std::string LSent = FFolder.File("sent.wav");
    EXPECT_EQ(PythonReading(LUpload, LSent), "file|qzvCaptureAudio.wav|\nmodel||whisper-1\nlanguage||en\n");
    const std::vector<int16_t> LSamples = win::LoadWaveFile(LSent);
    const std::string LInfo = test::PythonWaveInfo(LSent, 0);
    // The count after the rate has to equal the number of samples LoadWaveFile found, so Python
    // and this program's reader agree on the size of the file.
    EXPECT_EQ(LInfo.substr(0, LInfo.find('\n')), "1 2 22050 " + std::to_string(LSamples.size()) + " NONE");
    // The speech as the microphone played it, then about StopAfter seconds.
    const size_t LSpeechEnd = test::SoundEnd(win::LoadWaveFile(FMic), 511);
    EXPECT_EQ(test::SoundEnd(LSamples, 511), LSpeechEnd);
    // At 22050 samples a second this is at least 41895 samples, or 1.9 seconds, after the speech
    // and at most 66150, or 3 seconds. The range leaves room around the 2 seconds set as
    // StopAfter.
    EXPECT_GE(LSamples.size(), LSpeechEnd + 22050 * 19 / 10);
    EXPECT_LE(LSamples.size(), LSpeechEnd + 22050 * 3);

    EXPECT_EQ(LRequests[1].Target, "/v1/chat/completions");
    EXPECT_EQ(LRequests[1].Header("Authorization"), String("Bearer ") + KTestKey);
    EXPECT_EQ(LRequests[1].Header("Content-Type"), "application/json");
    EXPECT_EQ(PythonReading(LRequests[1]), ChatRequestReading("user", "hello there"));
    EXPECT_EQ(LRequests[2].Target, "/v1/audio/transcriptions");
}

TEST_F(ChatBot, AManualTurnIsSpokenAndDoesNotListenAgain) {
    FStandIn->Reply(TStandInReply::For("POST", "/v1/audio/transcriptions", TranscriptReply("hello there")));
    FStandIn->Reply(TStandInReply::For("POST", "/v1/chat/completions", ChatReply({"Hi!"})));
    const size_t LSpeechEnd = test::SoundEnd(win::LoadWaveFile(FMic), 511);
    FBot->Start();
    // Samples to milliseconds, plus half a second to be past the speech: 44100 samples would give
    // 2000 + 500 = 2500. Multiplying before dividing keeps the fraction of a second.
    test::PumpFor(static_cast<int>(LSpeechEnd * 1000 / 22050) + 500);
    FBot->Stop();
    // A restart would show up within this time; the manual mode must not bring one after a turn
    // that went well.
    test::PumpFor(300);
    EXPECT_EQ(FEvents, (std::vector<String>{"audio start", "audio stop", "transcription hello there", "chat assistant: Hi!"}));
    EXPECT_EQ(FSpeaker->Spoken, std::vector<String>{"Hi!"});
    EXPECT_FALSE(FRecorder->Recording());
    EXPECT_TRUE(Recordings().empty());
    const std::vector<TStandInRequest> LChats = ChatRequests();
    ASSERT_EQ(LChats.size(), 1u);
    EXPECT_EQ(PythonReading(LChats[0]), ChatRequestReading("user", "hello there"));
}

TEST_F(ChatBot, WithAPlayerTheRestartComesFromTheEndOfPlaying) {
    std::string LErrors;
    const std::string LMp3 = test::SpokenMp3("fine, thanks", LErrors);
    ASSERT_FALSE(LMp3.empty()) << LErrors;
    TOwned<TqzvAudioPlayerMCI> LPlayer = MakeOwned<TqzvAudioPlayerMCI>();
    // Shares the fixture's event list, so the speaker's notes fall in line with the chat bot's
    // events.
    TOwned<TMp3Speaker> LSpeaker = MakeOwned<TMp3Speaker>(LMp3, FEvents);
    LSpeaker->SetAudioPlayer(LPlayer.get());
    FBot->SetTextToSpeech(LSpeaker.get());
    ScriptTwoTurns("Fine.");

    FBot->Start();
    ASSERT_TRUE(test::PumpUntil([&] { return Count("transcription stop") == 1; }, 25000));
    test::PumpFor(200);
    // "played" stands between "spoke Fine." and the second "audio start": the restart waits for
    // the player's end and not for the speaker's call to return. Otherwise the microphone would
    // record the answer.
    EXPECT_EQ(FEvents, (std::vector<String>{"audio start", "audio stop", "transcription hello there",
                                            "chat assistant: Fine.", "spoke Fine.", "played", "audio start",
                                            "audio stop", "transcription stop"}));
    EXPECT_TRUE(Recordings().empty());
    // The speaker and player are locals and go at the end of this test, before TearDown. Ending
    // the chat bot here lets it release them while they exist.
    FBot.reset();
}

//--- Turns handed over at once ---------------------------------------------------------------

TEST_F(ChatBot, TurnsEndAsTheirRepliesSay) {
    // Quotes, a line break and non-ASCII letters have to survive two JSON replies and one JSON
    // request unchanged.
    const String KExact = "say \"hi\"\nto ¿ella?";
    // One turn described by its two replies and what should come of it. ErrorHolds does double
    // duty: it names the expected error, and when it is set the recorder is expected to be running
    // again afterwards.
    struct TCase {
        const char* Name;
        TStandInReply Transcription;
        TStandInReply Chat;
        std::optional<String> ChangeTo;
        bool SpeakerFails;
        std::vector<String> Events;
        std::vector<String> Spoken;
        String Sent;  // the chat message's content; none when empty
        String ErrorHolds;  // a part of the one error's message; no error when empty
    };
    // Both replies are scripted in each row, even where the chat should not be reached. In
    // "transcription refused" a chat request would thus get a good answer and be caught by the
    // empty Sent field.
    const std::vector<TCase> KCases = {
        {"changed by the handler", TStandInReply::For("POST", "/v1/audio/transcriptions", TranscriptReply("helo")),
         TStandInReply::For("POST", "/v1/chat/completions", ChatReply({"Hi!"})), String("hello"), false,
         {"audio start", "audio stop", "transcription helo", "chat assistant: Hi!"}, {"Hi!"}, "hello", ""},
        {"two choices", TStandInReply::For("POST", "/v1/audio/transcriptions", TranscriptReply("hello")),
         TStandInReply::For("POST", "/v1/chat/completions", ChatReply({"One.", "Two."})), std::nullopt, false,
         {"audio start", "audio stop", "transcription hello", "chat assistant: One.", "chat assistant: Two."},
         {"One.", "Two."}, "hello", ""},
        {"exact text", TStandInReply::For("POST", "/v1/audio/transcriptions", TranscriptReply(KExact)),
         TStandInReply::For("POST", "/v1/chat/completions", ChatReply({KExact})), std::nullopt, false,
         {"audio start", "audio stop", "transcription " + KExact, "chat assistant: " + KExact}, {KExact}, KExact,
         ""},
        {"transcription refused",
         TStandInReply::For("POST", "/v1/audio/transcriptions", R"({"error":{"message":"Bad key 7"}})", 401),
         TStandInReply::For("POST", "/v1/chat/completions", ChatReply({"Hi!"})), std::nullopt, false,
         {"audio start", "audio stop", "error", "audio start"}, {}, "", "Bad key 7"},
        {"chat failing", TStandInReply::For("POST", "/v1/audio/transcriptions", TranscriptReply("hello")),
         TStandInReply::For("POST", "/v1/chat/completions", R"({"error":{"message":"Overloaded 9"}})", 500),
         std::nullopt, false, {"audio start", "audio stop", "transcription hello", "error", "audio start"}, {},
         "hello", "Overloaded 9"},
        {"speaker failing", TStandInReply::For("POST", "/v1/audio/transcriptions", TranscriptReply("hello")),
         TStandInReply::For("POST", "/v1/chat/completions", ChatReply({"Hi!"})), std::nullopt, true,
         {"audio start", "audio stop", "transcription hello", "chat assistant: Hi!", "error", "audio start"},
         {"Hi!"}, "hello", "The voice failed"},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(C.Name);
        // The replies of the row before answer the same paths and would otherwise stay in force.
        FStandIn->ClearReplies();
        FStandIn->Reply(C.Transcription);
        FStandIn->Reply(C.Chat);
        const size_t LSeen = Requests().size();
        FEvents.clear();
        FErrors.clear();
        FSpeaker->Spoken.clear();
        FSpeaker->Fail = C.SpeakerFails;
        FChangeTo = C.ChangeTo;

        ManualTurn();
        EXPECT_EQ(FEvents, C.Events);
        EXPECT_EQ(FSpeaker->Spoken, C.Spoken);
        // A failed turn listens again, also in the manual mode.
        EXPECT_EQ(FRecorder->Recording(), !C.ErrorHolds.empty());
        // Holds after a failed turn as well: its own recording has been deleted, and the restarted
        // one is still in memory.
        EXPECT_TRUE(Recordings().empty());
        if (C.ErrorHolds.empty()) {
            EXPECT_TRUE(FErrors.empty());
        } else {
            ASSERT_EQ(FErrors.size(), 1u);
            EXPECT_NE(FErrors[0].find(C.ErrorHolds), String::npos) << FErrors[0];
        }
        const std::vector<TStandInRequest> LRequests = Requests();
        std::vector<TStandInRequest> LChats;
        for (size_t I = LSeen; I < LRequests.size(); ++I) {
            if (LRequests[I].Target == "/v1/chat/completions") LChats.push_back(LRequests[I]);
        }
        if (C.Sent.empty()) {
            EXPECT_TRUE(LChats.empty());
        } else {
            ASSERT_EQ(LChats.size(), 1u);
            EXPECT_EQ(PythonReading(LChats[0]), ChatRequestReading("user", C.Sent));
        }
        // Ends the restarted recording without a turn.
        FRecorder->RecorderOptions().Mode = camoAuto;
        FRecorder->Stop();
        // Back to the mode that ManualTurn of the next row relies on.
        FRecorder->RecorderOptions().Mode = camoManual;
        // The Stop above leaves a file that no turn cleans up, and the next row's check for
        // leftover recordings would find it.
        DeleteFile(FRecorder->FileName());
    }
}

TEST_F(ChatBot, AVetoedTranscriptEndsTheTurnAndDeletesTheRecording) {
    // No chat reply is scripted, because a vetoed text must not lead to a chat request.
    FStandIn->Reply(TStandInReply::For("POST", "/v1/audio/transcriptions", TranscriptReply("stop")));
    ManualTurn();
    EXPECT_EQ(FEvents, (std::vector<String>{"audio start", "audio stop", "transcription stop"}));
    EXPECT_TRUE(ChatRequests().empty());
    EXPECT_TRUE(FSpeaker->Spoken.empty());
    EXPECT_FALSE(FRecorder->Recording());
    EXPECT_TRUE(Recordings().empty());
}

TEST_F(ChatBot, ChatAsSystemSpeaksOnlyWhenAskedAndCallersSeeFailures) {
    // In this mode a spoken answer is followed by a new recording, so the check below that none
    // runs means something for an answer that is not spoken.
    FRecorder->RecorderOptions().Mode = camoAuto;
    FStandIn->Reply(TStandInReply::For("POST", "/v1/chat/completions", ChatReply({"Ready.", "Set."})));
    FBot->ChatAsSystem("You are terse.", false);
    EXPECT_EQ(FEvents, (std::vector<String>{"chat assistant: Ready.", "chat assistant: Set."}));
    EXPECT_TRUE(FSpeaker->Spoken.empty());
    EXPECT_FALSE(FRecorder->Recording());
    ASSERT_EQ(ChatRequests().size(), 1u);
    EXPECT_EQ(PythonReading(ChatRequests()[0]), ChatRequestReading("system", "You are terse."));

    // A changed option reaches the next request.
    FBot->OpenAIOptions().ApiKey = "sk-other";
    FStandIn->ClearReplies();
    FStandIn->Reply(TStandInReply::For("POST", "/v1/chat/completions", "{\"error\":\"down\"}", 500));
    // A direct call passes the failure to its caller as an exception. OnError stays silent here,
    // unlike in a recorded turn, where there is no caller to catch it.
    EXPECT_THROW(FBot->ChatAsUser("hello"), Exception);
    EXPECT_THROW(FBot->ChatAsSystem("hello", true), Exception);
    EXPECT_EQ(ChatRequests().back().Header("Authorization"), "Bearer sk-other");
    EXPECT_TRUE(FErrors.empty());
    EXPECT_FALSE(FRecorder->Recording());
}

TEST_F(ChatBot, AMicrophoneThatCannotOpenIsReportedAndNothingStarts) {
    win::SetAudioCaptureDevice(win::FileCapture(FFolder.File("missing.wav")));
    FBot->Start();
    // No "audio start" comes before the error, so a handler never sees a recording begin that
    // could not be opened.
    EXPECT_EQ(FEvents, std::vector<String>{"error"});
    ASSERT_EQ(FErrors.size(), 1u);
    // Only the beginning is fixed; what follows the colon comes from the audio device.
    EXPECT_EQ(FErrors[0].rfind("The recording could not start: ", 0), 0u) << FErrors[0];
    EXPECT_FALSE(FRecorder->Recording());
}

TEST_F(ChatBot, WithoutARecorderStartStopAndAHandOverDoNothing) {
    FBot->SetAudioRecorder(nullptr);
    FBot->Start();
    FBot->Stop();
    // The recorder is run by itself here. If unlinking had left a handler behind, its audio would
    // reach the chat bot and cause an upload.
    FRecorder->Start();
    test::PumpFor(100);
    FRecorder->Stop();
    EXPECT_TRUE(FEvents.empty());
    EXPECT_TRUE(Requests().empty());
}

//--- Links ------------------------------------------------------------------------------------

TEST_F(ChatBot, UnlinkingClearsOnlyTheChatBotsHandlers) {
    TOwned<TqzvAudioRecorderMCI> LOther = MakeOwned<TqzvAudioRecorderMCI>();
    std::vector<String> LOwn;
    // Replaces the handler the chat bot had put in when it was linked. Unlinking has to recognise
    // that this one is not its own and leave it.
    FRecorder->OnStart = [&](TObject*) { LOwn.push_back("own start"); };
    FSpeaker->OnStop = [&](TObject*) { LOwn.push_back("own stop"); };
    FBot->SetAudioRecorder(LOther.get());
    FBot->SetTextToSpeech(nullptr);
    // On the recorder, the replaced OnStart survives and the chat bot's other three handlers are
    // cleared; on the speaker it is OnStop that survives.
    EXPECT_TRUE(FRecorder->OnStart);
    EXPECT_FALSE(FRecorder->OnStop);
    EXPECT_FALSE(FRecorder->OnAudio);
    EXPECT_FALSE(FRecorder->OnError);
    EXPECT_TRUE(FSpeaker->OnStop);
    EXPECT_FALSE(FSpeaker->OnStart);

    FRecorder->Start();
    test::PumpFor(100);
    FRecorder->Stop();
    // Runs the speaker's start and stop events. Just "own stop" is noted, because the chat bot's
    // OnStart has been taken out.
    FSpeaker->TextToSpeech("x");
    EXPECT_EQ(LOwn, (std::vector<String>{"own start", "own stop"}));
    EXPECT_TRUE(FEvents.empty());
    EXPECT_TRUE(Requests().empty());

    // The relinked recorder reports to the chat bot; a destroyed one is unlinked.
    LOther->Start();
    EXPECT_EQ(FEvents, std::vector<String>{"audio start"});
    // Destroyed in the middle of a recording; the chat bot has to drop its pointer so that later
    // calls do not reach a dead recorder.
    LOther.reset();
    EXPECT_EQ(FBot->AudioRecorder(), nullptr);
}

TEST_F(ChatBot, ADestroyedChatBotLeavesNothingBehindInItsComponents) {
    TOwned<TTestListener> LListener = MakeOwned<TTestListener>();
    FBot->SetSpeechToText(LListener.get());
    // Shows that linking did set these handlers, so finding them empty later is down to the chat
    // bot's end.
    EXPECT_TRUE(LListener->OnStart && LListener->OnStop);
    FBot.reset();
    EXPECT_FALSE(FRecorder->OnStart || FRecorder->OnStop || FRecorder->OnAudio || FRecorder->OnError);
    EXPECT_FALSE(FSpeaker->OnStart || FSpeaker->OnStop);
    EXPECT_FALSE(LListener->OnStart || LListener->OnStop);
    // From here the components are used for real. A handler left behind would call into the
    // destroyed chat bot, which checking the empty handlers alone might not reveal.
    LListener->SpeechToText("x");
    FRecorder->Start();
    test::PumpFor(100);
    FRecorder->Stop();
    FSpeaker->TextToSpeech("x");
    EXPECT_TRUE(FEvents.empty());
    EXPECT_TRUE(Requests().empty());
}

TEST_F(ChatBot, ADestroyedSpeakerIsUnlinked) {
    // Destroyed from outside, without telling the chat bot; the link must become null by itself.
    FSpeaker.reset();
    EXPECT_EQ(FBot->TextToSpeech(), nullptr);
    FStandIn->Reply(TStandInReply::For("POST", "/v1/chat/completions", ChatReply({"Hi!"})));
    // Without a speaker the answer is still reported through OnChatCompletion, and the turn ends
    // without an error.
    FBot->ChatAsUser("hello");
    EXPECT_EQ(FEvents, std::vector<String>{"chat assistant: Hi!"});
}

}  // namespace
}  // namespace qzv
