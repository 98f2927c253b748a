/*
 * Saves and loads the chat bot's settings in a temporary folder and compares the values with the
 * text on disk. Load starts from the values the controls already hold, replaces those the file
 * supplies and returns a list of messages about values it could not decrypt; Save writes
 * everything back, with the three credentials encrypted. Most tests go through the same path:
 * write a file or save a record, load it with a new object, compare. The encryption key is a file
 * in the same folder, so a test can remove it to make stored values unreadable.
 */
#include "app/OpenAIChatBot_Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/IniFiles.h"
#include "platform/win/Dpapi.h"
#include "platform/win/Windows.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

class ChatBotSettings : public ::testing::Test {
protected:
    // The key file goes into the temporary folder, which keeps the user's own key out of the
    // tests. Setting its name does not create it, as the test with empty credentials relies on.
    void SetUp() override { win::SetDataProtectionKeyFile(FFolder.File("key/dpapi.key")); }
    void TearDown() override { win::SetDataProtectionKeyFile(""); }

    std::string File() const { return FFolder.File("OpenAIChatBot.ini"); }
    void Write(const std::string& AText) const { test::WriteTextFile(File(), AText); }
    std::string Read() const { return test::ReadTextFile(File()); }
    String Stored(const char* ASection, const char* AIdent) const {
        // Reads the raw entry without going through the settings class. The default text tells an
        // absent key from one that is stored empty, a difference several tests depend on.
        return TIniFile(File()).ReadString(ASection, AIdent, "<missing>");
    }

    static TOpenAIChatBotSettingsValues Changed() {
        TOpenAIChatBotSettingsValues V;
        // The ñ takes two bytes in UTF-8, so encryption and decryption have to carry bytes beyond
        // ASCII unchanged.
        V.ApiKey = "sk-test-ñ";
        V.Language = 132;
        V.Model = "whisper-2";
        V.Filename = "mine.wav";
        V.CaptureAudio = 0;
        V.Provider = 2;
        V.GoogleSettings = "/home/u/google.json";
        // This is the last of the 415 Google voices, while the Amazon voice below is 0, the first
        // of its list, so the round trip covers both ends of a range.
        V.GoogleVoice = 414;
        V.AmazonVoice = 0;
        V.AmazonAccessKey = "AKIDEXAMPLE";
        V.AmazonSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
        V.AmazonRegion = "eu-west-1";
        return V;
    }

    test::TTempFolder FFolder{"qzv-settings"};
};

TEST_F(ChatBotSettings, TheProgramsFileIsBesideIt) {
    EXPECT_EQ(OpenAIChatBotSettingsFileName(), ProgramFileName() + ".ini");
    SetOpenAIChatBotSettingsFileName("/elsewhere/x.ini");
    EXPECT_EQ(OpenAIChatBotSettingsFileName(), "/elsewhere/x.ini");
    SetOpenAIChatBotSettingsFileName("");
}

TEST_F(ChatBotSettings, WithoutAFileTheControlsKeepTheirValues) {
    TOpenAIChatBotSettingsValues V = Changed();
    V.ApiKey = "typed";
    TOpenAIChatBotSettings LSettings(File());
    // Load works on V in place: it comes in holding the controls' values, and a key that is absent
    // from the file leaves its field alone. An absent file is no problem to report, so the list is
    // empty.
    EXPECT_TRUE(LSettings.Load(V).empty());
    TOpenAIChatBotSettingsValues LExpected = Changed();
    // A missing API key reads as empty; every other key keeps the control.
    LExpected.ApiKey = "";
    EXPECT_EQ(V, LExpected);
    EXPECT_FALSE(FileExists(File()));
}

TEST_F(ChatBotSettings, AllTwelveKeysRoundTripWithTheCredentialsProtected) {
    // The counter runs on for the whole process, so only its difference means anything; other
    // tests have saved too.
    const int64_t LSaves = OpenAIChatBotSettingsSaves();
    TOpenAIChatBotSettings(File()).Save(Changed());
    EXPECT_EQ(OpenAIChatBotSettingsSaves(), LSaves + 1);
    struct stat LStat {};
    ASSERT_EQ(::stat(File().c_str(), &LStat), 0);
    // Read and write for the owner alone, whatever the umask is, since the file holds credentials.
    EXPECT_EQ(LStat.st_mode & 0777, 0600u);

    const std::string LText = Read();
    // Searches for the beginning of each credential rather than all of it, so a partly readable
    // value is caught as well.
    EXPECT_EQ(LText.find("sk-test"), std::string::npos) << LText;
    EXPECT_EQ(LText.find("AKIDEXAMPLE"), std::string::npos) << LText;
    EXPECT_EQ(LText.find("wJalr"), std::string::npos) << LText;
    for (const char* K : {"API_KEY", "AccessKey", "SecretKey"}) {
        // The second letter picks the section: API_KEY has A and P and lies in OPENAI, while
        // AccessKey has A and c and, like SecretKey, lies in TEXTTOSPEECH.AMAZON.
        const String LValue = Stored(K[0] == 'A' && K[1] == 'P' ? "OPENAI" : "TEXTTOSPEECH.AMAZON", K);
        EXPECT_TRUE(IsProtectedValue(LValue)) << K << "=" << LValue;
    }
    EXPECT_EQ(Stored("SPEECHTOTEXT", "Language"), "132");
    EXPECT_EQ(Stored("SPEECHTOTEXT", "Model"), "whisper-2");
    EXPECT_EQ(Stored("SPEECHTOTEXT", "Filename"), "mine.wav");
    EXPECT_EQ(Stored("SPEECHTOTEXT", "CaptureAudio"), "0");
    EXPECT_EQ(Stored("TEXTTOSPEECH", "Provider"), "2");
    EXPECT_EQ(Stored("TEXTTOSPEECH.GOOGLE", "Settings"), "/home/u/google.json");
    EXPECT_EQ(Stored("TEXTTOSPEECH.GOOGLE", "VoiceId"), "414");
    EXPECT_EQ(Stored("TEXTTOSPEECH.AMAZON", "VoiceId"), "0");
    EXPECT_EQ(Stored("TEXTTOSPEECH.AMAZON", "Region"), "eu-west-1");

    TOpenAIChatBotSettingsValues LBack;
    EXPECT_TRUE(TOpenAIChatBotSettings(File()).Load(LBack).empty());
    EXPECT_EQ(LBack, Changed());

    // Saved again, the file keeps its mode and the values.
    ::chmod(File().c_str(), 0600);
    TOpenAIChatBotSettings(File()).Save(LBack);
    ASSERT_EQ(::stat(File().c_str(), &LStat), 0);
    EXPECT_EQ(LStat.st_mode & 0777, 0600u);
}

TEST_F(ChatBotSettings, PlainCredentialsOfEarlierVersionsAreReadAndProtectedAtTheNextSave) {
    // None of these values carries the "enc1:" mark, so they are taken as they stand. The line
    // ends are CR LF, and a CR left on a value would break the comparisons below.
    Write("[OPENAI]\r\nAPI_KEY=sk-plain\r\n[TEXTTOSPEECH.AMAZON]\r\nAccessKey=AKID\r\nSecretKey=secret\r\n");
    TOpenAIChatBotSettings LSettings(File());
    TOpenAIChatBotSettingsValues V;
    EXPECT_TRUE(LSettings.Load(V).empty());
    EXPECT_EQ(V.ApiKey, "sk-plain");
    EXPECT_EQ(V.AmazonAccessKey, "AKID");
    EXPECT_EQ(V.AmazonSecretKey, "secret");
    // Saving the values just loaded is enough to replace the plain text; the user has to change
    // nothing.
    LSettings.Save(V);
    EXPECT_EQ(Read().find("sk-plain"), std::string::npos);
    EXPECT_EQ(Read().find("=secret"), std::string::npos);
    TOpenAIChatBotSettingsValues LBack;
    TOpenAIChatBotSettings(File()).Load(LBack);
    EXPECT_EQ(LBack.ApiKey, "sk-plain");
    EXPECT_EQ(LBack.AmazonSecretKey, "secret");
}

// A marked value that does not decrypt (another user's, a changed key, a
// damaged text) is never sent as a key: it counts as missing, is reported
// once, and stays in the file until a new value is entered.
TEST_F(ChatBotSettings, MarkedValuesThatDoNotDecryptCountAsMissing) {
    // Encrypted with the first key, whose file is then removed. The value stays well formed but
    // belongs to a key that no longer exists, unlike the other cases, whose text is damaged.
    const String LForeign = ProtectValue("sk-foreign");
    std::filesystem::remove(FFolder.File("key/dpapi.key"));
    struct TCase {
        const char* Name;
        String Stored;
    };
    const TCase KCases[] = {
        {"another key", LForeign},
        {"not Base64", "enc1:@@@not base64@@@"},
        {"too short", "enc1:AAAA"},
        {"empty after the mark", "enc1:"},
    };
    for (const TCase& C : KCases) {
        Write("[OPENAI]\nAPI_KEY=" + C.Stored + "\n[TEXTTOSPEECH.AMAZON]\nSecretKey=" + C.Stored + "\nRegion=r\n");
        TOpenAIChatBotSettings LSettings(File());
        TOpenAIChatBotSettingsValues V;
        // The two credentials differ when unreadable: the API key becomes empty, while the secret
        // key keeps what the control held. A visible value here makes that difference testable.
        V.AmazonSecretKey = "current";
        const std::vector<String> LLog = LSettings.Load(V);
        EXPECT_EQ(V.ApiKey, "") << C.Name;
        EXPECT_EQ(V.AmazonSecretKey, "current") << C.Name;
        ASSERT_EQ(LLog.size(), 2u) << C.Name;
        EXPECT_TRUE(LLog[0].starts_with("#error The stored value of [OPENAI] API_KEY cannot be decrypted")) << LLog[0];
        EXPECT_NE(LLog[1].find("[TEXTTOSPEECH.AMAZON] SecretKey"), String::npos) << LLog[1];
        // The message may name the entry but must not quote its text. substr(5) drops the five
        // characters of "enc1:"; for the bare mark nothing is left, and searching for an empty
        // text finds it at 0, hence the second expected value.
        EXPECT_EQ(LLog[0].find(C.Stored.substr(5)), C.Stored.size() > 5 ? String::npos : 0u) << LLog[0];

        // Saved unchanged: the stored texts stay as they were.
        LSettings.Save(V);
        EXPECT_EQ(Stored("OPENAI", "API_KEY"), C.Stored) << C.Name;
        EXPECT_EQ(Stored("TEXTTOSPEECH.AMAZON", "SecretKey"), C.Stored) << C.Name;
        EXPECT_EQ(Stored("TEXTTOSPEECH.AMAZON", "Region"), "r") << C.Name;

        // A new value replaces it, protected.
        V.ApiKey = "sk-new";
        LSettings.Save(V);
        EXPECT_NE(Stored("OPENAI", "API_KEY"), C.Stored) << C.Name;
        EXPECT_EQ(Stored("TEXTTOSPEECH.AMAZON", "SecretKey"), C.Stored) << C.Name;
        TOpenAIChatBotSettingsValues LBack;
        // One message is left, the one about the secret key, because the API key has been replaced
        // by a value that decrypts.
        EXPECT_EQ(TOpenAIChatBotSettings(File()).Load(LBack).size(), 1u) << C.Name;
        EXPECT_EQ(LBack.ApiKey, "sk-new") << C.Name;
    }
}

// A position outside its list, or one that is no number, leaves the control
// where it is, as a missing key does.
TEST_F(ChatBotSettings, PositionsOutsideTheirListsCountAsMissing) {
    struct TCase {
        const char* Stored;
        bool Taken;
    };
    // One text serves all five entries, so the accepted numbers have to fit the shortest list; 0
    // and 1 do. "2x" is refused as a whole instead of being read as 2.
    const TCase KCases[] = {
        {"0", true}, {"1", true}, {"-1", false}, {"abc", false}, {"", false}, {"99999", false}, {"2x", false},
    };
    for (const TCase& C : KCases) {
        const std::string S = C.Stored;
        Write("[SPEECHTOTEXT]\nLanguage=" + S + "\nCaptureAudio=" + S + "\n[TEXTTOSPEECH]\nProvider=" + S +
              "\n[TEXTTOSPEECH.GOOGLE]\nVoiceId=" + S + "\n[TEXTTOSPEECH.AMAZON]\nVoiceId=" + S + "\n");
        TOpenAIChatBotSettingsValues V;
        TOpenAIChatBotSettings(File()).Load(V);
        const TOpenAIChatBotSettingsValues D;
        // The number is parsed only for accepted texts, since std::stoi throws on "abc" and on an
        // empty text. The -1 is never compared.
        const int32_t N = C.Taken ? std::stoi(S) : -1;
        EXPECT_EQ(V.Language, C.Taken ? N : D.Language) << S;
        EXPECT_EQ(V.CaptureAudio, C.Taken ? N : D.CaptureAudio) << S;
        EXPECT_EQ(V.Provider, C.Taken ? N : D.Provider) << S;
        EXPECT_EQ(V.GoogleVoice, C.Taken ? N : D.GoogleVoice) << S;
        EXPECT_EQ(V.AmazonVoice, C.Taken ? N : D.AmazonVoice) << S;
    }
    // The last position of each list is still in it; one more is not.
    Write("[SPEECHTOTEXT]\nLanguage=164\nCaptureAudio=2\n[TEXTTOSPEECH]\nProvider=3\n"
          "[TEXTTOSPEECH.GOOGLE]\nVoiceId=414\n[TEXTTOSPEECH.AMAZON]\nVoiceId=90\n");
    TOpenAIChatBotSettingsValues V;
    TOpenAIChatBotSettings(File()).Load(V);
    EXPECT_EQ(V.Language, 164);
    EXPECT_EQ(V.CaptureAudio, 1);
    EXPECT_EQ(V.Provider, 0);
    EXPECT_EQ(V.GoogleVoice, 414);
    EXPECT_EQ(V.AmazonVoice, KDefaultAmazonVoice);
}

TEST_F(ChatBotSettings, EmptyCredentialsAreWrittenEmptyWithoutAKey) {
    TOpenAIChatBotSettingsValues V;
    TOpenAIChatBotSettings(File()).Save(V);
    EXPECT_EQ(Stored("OPENAI", "API_KEY"), "");
    EXPECT_EQ(Stored("TEXTTOSPEECH.AMAZON", "SecretKey"), "");
    // An empty value is stored as it is, without encryption, so saving a fresh record has no
    // reason to create a key.
    EXPECT_FALSE(FileExists(FFolder.File("key/dpapi.key")));
}

// A key that cannot be protected is never written in the clear: its stored
// value stays, the rest is saved, and the failure is raised afterwards.
TEST_F(ChatBotSettings, ACredentialThatCannotBeProtectedKeepsItsStoredValue) {
    Write("[OPENAI]\nAPI_KEY=enc1:old\n");
    win::TFakeModuleTable LTable;
    // Encryption needs this library, so hiding it makes the protection of each non-empty
    // credential fail while ordinary file writing still works.
    LTable.HideModule("libcrypto.so.3");
    TOpenAIChatBotSettingsValues V = Changed();
    try {
        TOpenAIChatBotSettings(File()).Save(V);
        FAIL() << "no failure";
    } catch (const EOSError& E) {
        EXPECT_STREQ(E.what(),
                     "The value of [OPENAI] API_KEY cannot be protected: The specified module could not be found");
    }
    // Three outcomes of one save: the old API key survives, the secret key, which had no stored
    // value, stays absent rather than being written readable, and the region is saved although a
    // credential failed before the exception was raised.
    EXPECT_EQ(Stored("OPENAI", "API_KEY"), "enc1:old");
    EXPECT_EQ(Stored("TEXTTOSPEECH.AMAZON", "SecretKey"), "<missing>");
    EXPECT_EQ(Stored("TEXTTOSPEECH.AMAZON", "Region"), "eu-west-1");
    EXPECT_EQ(Read().find("sk-test"), std::string::npos);
}

TEST_F(ChatBotSettings, AFileThatCannotBeWrittenRaises) {
    // Constructing the object with a path that cannot be used raises nothing; the failure appears
    // when Save tries to write.
    TOpenAIChatBotSettings LSettings(FFolder.File("missing/folder/x.ini"));
    EXPECT_THROW(LSettings.Save(Changed()), EIniFileException);
}

}  // namespace
}  // namespace qzv
