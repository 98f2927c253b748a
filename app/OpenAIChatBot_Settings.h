// The chat-bot program's settings file: an ini file beside the program,
// named after it. The OpenAI API key and the Amazon keys are stored
// protected for the current user ("enc1:" and the Base64 of the protected
// bytes); a value without that mark is read as plain and stored protected at
// the next save. List positions index the fixed lists, so a position outside
// its list, or one that is no number, is taken as missing.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "app/OpenAIChatBot_Lists.h"
#include "platform/rtl/System.h"

namespace qzv {

inline constexpr const char* KProtectedValueMark = "enc1:";

inline constexpr const char* RSSettingsProtect = "The value of [%s] %s cannot be protected: %s";
inline constexpr const char* RSSettingsUnprotect =
    "#error The stored value of [%s] %s cannot be decrypted for this user (%s); it is kept until a new one is "
    "entered";

// What the settings file holds, in the window's terms: texts of edits and
// positions of drop-down lists. A new object holds the window's values at
// design.
struct TOpenAIChatBotSettingsValues {
    String ApiKey;
    int32_t Language = KDefaultLanguage;
    String Model = "whisper-1";
    String Filename = "qzvSpeechToText.wav";
    int32_t CaptureAudio = 1;  // 0 Manual, 1 Auto
    int32_t Provider = 0;      // 0 System, 1 Google, 2 Amazon
    String GoogleSettings;
    int32_t GoogleVoice = KDefaultGoogleVoice;
    int32_t AmazonVoice = KDefaultAmazonVoice;
    String AmazonAccessKey;
    String AmazonSecretKey;
    String AmazonRegion;

    friend bool operator==(const TOpenAIChatBotSettingsValues&, const TOpenAIChatBotSettingsValues&) = default;
};

class TOpenAIChatBotSettings {
public:
    explicit TOpenAIChatBotSettings(const String& AFileName) : FFileName(AFileName) {}

    const String& FileName() const { return FFileName; }

    // Reads the file into AValues; a key that is missing leaves its value
    // as it is (the API key becomes empty). A protected value that does not
    // decrypt counts as missing: its text comes back as a line for the log,
    // and the stored value stays in the file until another one is saved in
    // its place. A missing or unreadable file reads as empty.
    std::vector<String> Load(TOpenAIChatBotSettingsValues& AValues);
    // Writes every value, the keys protected; an empty key is written
    // empty. A value that did not decrypt at Load and has not changed since
    // is left in the file as it is. The file is made with mode 0600 when it
    // does not exist. When a key cannot be protected its stored value stays,
    // the other values are still written, and the first failure is raised
    // at the end (EOSError); a file that cannot be written raises
    // EIniFileException.
    void Save(const TOpenAIChatBotSettingsValues& AValues);

private:
    String FFileName;
    // The keys ("SECTION/Key") whose stored value did not decrypt, with the
    // value Load left in their place.
    std::map<String, String> FUndecryptable;
};

// The settings file of the program: the one set in code, else the program's
// own path with its extension replaced by ".ini" (appended when it has
// none).
String OpenAIChatBotSettingsFileName();
void SetOpenAIChatBotSettingsFileName(const String& AFileName);

// How many times a settings file was saved in this process.
int64_t OpenAIChatBotSettingsSaves();

// "enc1:" and the Base64 of AValue protected for the current user. Raises
// EOSError with the system's reason when it cannot be protected.
String ProtectValue(const String& AValue);
// The value behind a text of ProtectValue; False with the reason in AError
// when it does not decrypt or is not Base64.
bool UnprotectValue(const String& AStored, String& AValue, String& AError);
bool IsProtectedValue(const String& AStored);

}  // namespace qzv
