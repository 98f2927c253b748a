// The Google speaker against the HTTPS stand-in under the real host names:
// the assertion checked by PyJWT, the request bodies by a strict JSON
// parse, the access token's lifetime on a clock of the test's, the MP3
// played whole and gone afterwards, and failures that leave nothing behind.
#include "ai/speech/qzvAI_TextToSpeech_Google.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "support/HttpsStandIn.h"
#include "support/JwtOracle.h"
#include "support/ScopedEnv.h"

namespace qzv {
namespace {

using test::TStandInReply;

const char* const KTokenHost = "oauth2.googleapis.com";
const char* const KSpeechHost = "texttospeech.googleapis.com";
// Must equal the token_uri that Account writes, because PyJWT rejects an assertion whose audience
// differs.
const char* const KTokenUri = "https://oauth2.googleapis.com/token";

// Bytes standing for an MP3 answer: every byte value, so nothing is lost
// on the way.
std::string AudioBytes() {
    // 768 bytes, each value three times. As 768 divides by 3, its Base64 form is 1024 characters
    // with no padding.
    std::string B;
    for (int I = 0; I < 3 * 256; ++I) B.push_back(static_cast<char>(I & 0xFF));
    return B;
}

// Gives an empty string when the file can't be opened, so a file removed too early shows up as
// missing content.
std::string ReadFile(const std::string& AName) {
    std::ifstream F(AName, std::ios::binary);
    std::stringstream S;
    S << F.rdbuf();
    return S.str();
}

// Keeps what it is given to play, read at Play as the player opens it.
class TKeepingPlayer : public TqzvAudioPlayer {
public:
    using TqzvAudioPlayer::TqzvAudioPlayer;
    // Filled together, one entry in each per play.
    std::vector<std::string> Files, Contents;

protected:
    // Reads first, then raises both events itself, so start and stop have already been recorded
    // when TextToSpeech returns.
    void DoPlay(const String& AFileName) override {
        Files.push_back(AFileName);
        Contents.push_back(ReadFile(AFileName));
        DoStartEvent();
        DoStopEvent();
    }
};

// A service-account file as the console writes it: the PEM's line breaks
// escaped inside "private_key".
std::string Account(const std::string& AEmail, const std::string& APem, bool AWithKeyId = true) {
    // The parts are separated by NUL because the PEM has line breaks of its own. An empty third
    // part is false in Python, so private_key_id is left out altogether rather than written empty.
    return test::RunPython(
        "import json,sys\n"
        "email, pem, kid = sys.stdin.read().split('\\0')\n"
        "a = {'type': 'service_account', 'client_email': email, 'private_key': pem,\n"
        "     'token_uri': 'https://oauth2.googleapis.com/token'}\n"
        "if kid: a['private_key_id'] = kid\n"
        "sys.stdout.write(json.dumps(a, indent=2))\n",
        AEmail + '\0' + APem + '\0' + (AWithKeyId ? "key-7" : ""));
}

class GoogleSpeech : public ::testing::Test {
protected:
    // Runs once before the first test; the raw pointer is owned by the suite and freed in
    // TearDownTestSuite.
    static void SetUpTestSuite() { Key = new test::TTestKeyPair(test::MakeTestKeyPair("RSA:2048")); }
    static void TearDownTestSuite() {
        delete Key;
        Key = nullptr;
    }

    void SetUp() override {
        test::TStandInOptions O;
        O.Names = {KTokenHost, KSpeechHost};
        S = std::make_unique<test::THttpsStandIn>(O);
        // Start has to succeed before the routes and the certificate path below are used.
        ASSERT_TRUE(S->Start()) << S->Error();
        S->Route(KTokenHost);
        S->Route(KSpeechHost);
        Env = std::make_unique<test::TScopedEnv>("SSL_CERT_FILE", S->RootCertFile().c_str());
        Speaker.GoogleOptions().Settings().SetText(Account("tts@proj.example.test", Key->Private));
        Speaker.SetAudioPlayer(&Player);
        // The speaker reads the time through this lambda, so a test moves the token's age just by
        // adding to Now.
        Speaker.SetTokenClock([this] { return Now; });
        Speaker.OnStart = [this](TObject*) { Events.push_back("start"); };
        Speaker.OnStop = [this](TObject*) { Events.push_back("stop"); };
    }
    // Detaches the player while both objects still exist.
    void TearDown() override { Speaker.SetAudioPlayer(nullptr); }

    void ReplyToken(const std::string& ABody) { S->Reply(TStandInReply::For("POST", "/token", ABody)); }
    // JSON can't carry raw bytes, so the audio travels as Base64. The raw literal ends just after
    // the value's opening quote, and the last piece adds the closing quote and brace.
    void ReplyAudio() {
        const std::string LAudio = AudioBytes();
        S->Reply(TStandInReply::For("POST", "/v1/text:synthesize",
                                    R"({"audioContent": ")" + EncodeBase64Bytes(TIdBytes(LAudio.begin(), LAudio.end())) + "\"}"));
    }
    // Filters by path and returns copies, so token and speech requests can be counted and indexed
    // separately. Call it again after further requests, as an earlier result doesn't grow.
    std::vector<test::TStandInRequest> RequestsTo(const std::string& APath) const {
        std::vector<test::TStandInRequest> LOut;
        for (auto& R : S->Requests())
            if (R.Target == APath) LOut.push_back(R);
        return LOut;
    }
    // Looks for the default file name only; a test that sets another name has to check that path
    // itself.
    bool AudioFileLeft() const { return FileExists(PrivateTempFolder() + "qzvResponse.mp3"); }

    // Static because it is shared across tests; its definition follows the class.
    static test::TTestKeyPair* Key;
    // A pointer because it is built in SetUp. Env is declared after it and so is destroyed first,
    // while the certificate file's owner still exists.
    std::unique_ptr<test::THttpsStandIn> S;
    std::unique_ptr<test::TScopedEnv> Env;
    TKeepingPlayer Player;
    TqzvTextToSpeech_Google Speaker;
    // Milliseconds, as the renewal test shows by adding 1800 * 1000 for half of a 3600-second
    // lifetime.
    uint64_t Now = 1000000;
    std::vector<std::string> Events;
};

test::TTestKeyPair* GoogleSpeech::Key = nullptr;

TEST_F(GoogleSpeech, TheTextArrivesExactlyAndTheAnswerIsPlayedWholeAndRemoved) {
    ReplyToken(R"({"access_token": "at-1", "expires_in": 3600, "token_type": "Bearer"})");
    ReplyAudio();
    // The literal is split before "and" because a hex escape takes in all the hex digits that
    // follow: \xB1 directly followed by "a" would be read as one oversized character.
    const std::string LText = "Say \"hi\" \\ to a/b\nnext line \xC3\xB1" "and\xC3\xBA \xE2\x82\xAC \xF0\x9F\x8E\xB5";
    Speaker.TextToSpeech(LText);
    // A second call at the same clock time, which must reuse the token: one token request against
    // two speech requests below.
    Speaker.TextToSpeech("second");

    ASSERT_EQ(2u, Player.Contents.size());
    EXPECT_EQ(AudioBytes(), Player.Contents[0]);
    EXPECT_EQ(PrivateTempFolder() + "qzvResponse.mp3", Player.Files[0]);
    EXPECT_FALSE(AudioFileLeft());
    // The order shows that the first playback was over before the second began.
    EXPECT_EQ((std::vector<std::string>{"start", "stop", "start", "stop"}), Events);

    const auto LTokens = RequestsTo("/token");
    const auto LSpeech = RequestsTo("/v1/text:synthesize");
    ASSERT_EQ(1u, LTokens.size());
    ASSERT_EQ(2u, LSpeech.size());
    EXPECT_EQ(KTokenHost, LTokens[0].Header("Host"));
    EXPECT_EQ(KTokenHost, LTokens[0].ServerName);
    EXPECT_EQ(KSpeechHost, LSpeech[0].ServerName);
    EXPECT_EQ("application/json", LTokens[0].Header("Content-Type"));
    EXPECT_EQ("application/json; charset=utf-8", LSpeech[0].Header("Content-Type"));
    // Taken from the second speech request, so it shows the cached token being sent again.
    EXPECT_EQ("Bearer at-1", LSpeech[1].Header("Authorization"));

    // Strict parses of both bodies, and the assertion checked by PyJWT.
    const std::string LCheck = test::RunPython(
        "import json,sys,jwt\n"
        "def strict(t): return json.loads(t, parse_constant=lambda c: (_ for _ in ()).throw(ValueError(c)))\n"
        "token_body, speech_body, key, text = sys.stdin.buffer.read().decode('utf-8').split('\\0')\n"
        "t = strict(token_body)\n"
        "assert list(t) == ['assertion', 'grant_type'], t\n"
        "assert t['grant_type'] == 'urn:ietf:params:oauth:grant-type:jwt-bearer'\n"
        "h = jwt.get_unverified_header(t['assertion'])\n"
        "assert h == {'alg': 'RS256', 'typ': 'JWT', 'kid': 'key-7'}, h\n"
        "c = jwt.decode(t['assertion'], key, algorithms=['RS256'], audience='" + std::string(KTokenUri) + "')\n"
        "assert c['iss'] == c['sub'] == 'tts@proj.example.test', c\n"
        "assert c['scope'] == 'https://www.googleapis.com/auth/cloud-platform', c\n"
        "assert c['exp'] - c['iat'] == 3600, c\n"
        "s = strict(speech_body)\n"
        "assert s == {'input': {'text': text}, 'voice': {'languageCode': 'es-ES', 'name': 'es-ES-Neural2-C',\n"
        "             'ssmlGender': 'FEMALE'}, 'audioConfig': {'audioEncoding': 'MP3'}}, s\n"
        "assert list(s) == ['input', 'voice', 'audioConfig']\n"
        "print('ok')\n",
        LTokens[0].Body + '\0' + LSpeech[0].Body + '\0' + Key->Public + '\0' + LText);
    // A failed assert stops the script before it prints, so "ok" means all of them held. The
    // script also compares the keys as lists, because comparing dictionaries would ignore their
    // order.
    EXPECT_EQ("ok\n", LCheck);
}

// Walks the clock to both edges of each token's use. A token given for 3600 seconds serves up to
// and including 1,800,000 ms and is renewed at 1,800,001. One without expires_in serves up to and
// including 1000 ms and is renewed at 1001.
TEST_F(GoogleSpeech, TheAccessTokenIsRenewedAfterHalfItsLifetimeOrASecondWithoutOne) {
    ReplyAudio();
    S->Reply(TStandInReply::For("POST", "/token", R"({"access_token": "at-1", "expires_in": 3600})"));
    Speaker.TextToSpeech("a");
    // Exactly half the lifetime: "b" still goes out with at-1.
    Now += 1800 * 1000;
    Speaker.TextToSpeech("b");
    EXPECT_EQ(1u, RequestsTo("/token").size());
    // One millisecond past the half, so "c" has to fetch a new token.
    Now += 1;
    // Drops the queued answers but not the recorded requests, which is why the token count goes on
    // to 2. The audio reply has to be queued again.
    S->ClearReplies();
    ReplyAudio();
    S->Reply(TStandInReply::For("POST", "/token", R"({"access_token": "at-2"})"));
    Speaker.TextToSpeech("c");
    EXPECT_EQ(2u, RequestsTo("/token").size());
    // Exactly one second after at-2 was fetched, still within its use.
    Now += 1000;
    Speaker.TextToSpeech("d");
    EXPECT_EQ(2u, RequestsTo("/token").size());
    // One millisecond more ends it, giving the third token request.
    Now += 1;
    Speaker.TextToSpeech("e");
    EXPECT_EQ(3u, RequestsTo("/token").size());
    const auto LSpeech = RequestsTo("/v1/text:synthesize");
    ASSERT_EQ(5u, LSpeech.size());
    // Index 1 is "b" and index 2 is "c", the requests on either side of the first renewal.
    EXPECT_EQ("Bearer at-1", LSpeech[1].Header("Authorization"));
    EXPECT_EQ("Bearer at-2", LSpeech[2].Header("Authorization"));
}

TEST_F(GoogleSpeech, FailuresRaiseAndLeaveNoFile) {
    struct TCase {
        const char* Name;
        int TokenStatus;
        int SpeechStatus;
        const char* SpeechBody;
        const char* Message;  // "" when only an exception is asked for
    };
    // The first two rows fail at the token, the next two at the speech request, and the last gets
    // a 200 answer whose JSON lacks the audio.
    const TCase LCases[] = {
        {"token 401", 401, 200, "", ""},
        {"token 500", 500, 200, "", ""},
        {"speech 401", 200, 401, "", ""},
        {"speech 500", 200, 500, "", ""},
        {"no audioContent", 200, 200, R"({"other": 1})", RSGoogleNoAudioContent},
    };
    for (const TCase& T : LCases) {
        SCOPED_TRACE(T.Name);
        S->ClearReplies();
        // A lifetime of 0, together with the clock step at the end of the loop, keeps a token from
        // one row from serving the next. Otherwise a later row could skip the token request.
        S->Reply(TStandInReply::For("POST", "/token", R"({"access_token": "at", "expires_in": 0})", T.TokenStatus));
        S->Reply(TStandInReply::For("POST", "/v1/text:synthesize", T.SpeechBody, T.SpeechStatus));
        const std::string LMessage = test::MessageOf([&] { Speaker.TextToSpeech("x"); });
        // MessageOf gives this text when nothing was thrown, so it marks a call that wrongly
        // succeeded.
        EXPECT_NE("no exception", LMessage);
        if (*T.Message) {
            EXPECT_EQ(T.Message, LMessage);
        }
        EXPECT_FALSE(AudioFileLeft());
        // Files is not cleared between rows, so this covers the earlier rows too.
        EXPECT_TRUE(Player.Files.empty());
        Now += 10000;
    }
}

// The clock stands still and at-1 has its full 3600 seconds left, so the second token request can
// come only from the changed settings.
TEST_F(GoogleSpeech, ChangedSettingsSetTheClientUpAfreshAndDropTheToken) {
    ReplyToken(R"({"access_token": "at-1", "expires_in": 3600})");
    ReplyAudio();
    Speaker.TextToSpeech("a");
    // A different key pair, so decoding with its public half proves that the new private key
    // signed the second assertion.
    const test::TTestKeyPair LOther = test::MakeTestKeyPair("RSA:2048");
    // Passing false leaves out private_key_id, and the script then checks that the header has no
    // kid, not even the former "key-7".
    Speaker.GoogleOptions().Settings().SetText(Account("other@proj.example.test", LOther.Private, false));
    Speaker.TextToSpeech("b");
    const auto LTokens = RequestsTo("/token");
    ASSERT_EQ(2u, LTokens.size());
    const std::string LCheck = test::RunPython(
        "import json,sys,jwt\n"
        "body, key = sys.stdin.read().split('\\0')\n"
        "a = json.loads(body)['assertion']\n"
        "assert 'kid' not in jwt.get_unverified_header(a)\n"
        "c = jwt.decode(a, key, algorithms=['RS256'], audience='" + std::string(KTokenUri) + "')\n"
        "print(c['iss'])\n",
        LTokens[1].Body + '\0' + LOther.Public);
    // The issuer must be the new account's address, not one kept from the first setup.
    EXPECT_EQ("other@proj.example.test\n", LCheck);
}

TEST_F(GoogleSpeech, BadSettingsAndFileNamesRaiseBeforeAnyRequest) {
    struct TCase {
        // Null means the fixture's valid account, while "" really empties the settings. This way
        // each row has a single thing wrong.
        const char* Settings;
        const char* FileName;
        std::string Message;
    };
    const TCase LCases[] = {
        {"", "qzvResponse.mp3", RSGoogleSettingsEmpty},
        {nullptr, "", Format(RSSpeechFileName, {""})},
        {nullptr, "..", Format(RSSpeechFileName, {".."})},
        {nullptr, "dir/.", Format(RSSpeechFileName, {"dir/."})},
        {nullptr, "a\"b.mp3", Format(RSSpeechFileName, {"a\"b.mp3"})},
        {nullptr, "a\nb.mp3", Format(RSSpeechFileName, {"a?b.mp3"})},
    };
    // Saved before the loop, because the first row overwrites the settings with an empty text.
    const String LAccount = Speaker.GoogleOptions().Settings().Text();
    for (const TCase& T : LCases) {
        SCOPED_TRACE(T.FileName);
        Speaker.GoogleOptions().Settings().SetText(T.Settings ? String(T.Settings) : LAccount);
        Speaker.GoogleOptions().FileName = T.FileName;
        // The message quotes the name as it was set, "dir/." and not just ".", but shows a line
        // break as "?": "a\nb.mp3" becomes "a?b.mp3".
        EXPECT_EQ(T.Message, test::MessageOf([&] { Speaker.TextToSpeech("x"); }));
    }
    // Checked once after the loop, as the recorded requests would add up over all rows.
    EXPECT_TRUE(S->Requests().empty());
}

TEST_F(GoogleSpeech, OnlyTheLastPartOfTheFileNameCounts) {
    ReplyToken(R"({"access_token": "at-1", "expires_in": 3600})");
    ReplyAudio();
    // Drive and folders are dropped, so the audio goes to answer.mp3 in the private folder and
    // nothing is written under C:\Users.
    Speaker.GoogleOptions().FileName = "C:\\Users\\me\\answer.mp3";
    Speaker.TextToSpeech("a");
    ASSERT_EQ(1u, Player.Files.size());
    EXPECT_EQ(PrivateTempFolder() + "answer.mp3", Player.Files[0]);
    // Asks for the path the player was given, since AudioFileLeft would look for qzvResponse.mp3
    // and miss this file.
    EXPECT_FALSE(FileExists(Player.Files[0]));
}

}  // namespace
}  // namespace qzv
