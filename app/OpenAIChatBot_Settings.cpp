/*
 * Reads and writes the program's settings as an ini file, with the three credentials encrypted by
 * the Windows data protection API. Load fills the caller's values, leaves most of them as they are
 * when a key is missing, and returns a log line for each credential it could not decrypt. It also
 * remembers those credentials in FUndecryptable, which Save consults so as not to overwrite them;
 * Load and Save should therefore be called on the same object. The file name override is shared by
 * the whole program under a lock.
 */
#include "app/OpenAIChatBot_Settings.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Dpapi.h"
#include "security_http/coders/qzvIdCoderMIME.h"

namespace qzv {

//--- Helpers -------------------------------------------------------------------

namespace {

std::mutex& FileNameLock() {
    static std::mutex LLock;
    return LLock;
}

// Built on first use, so it can be called during static initialisation. Hold FileNameLock while
// using the returned reference.
String& FileNameSeam() {
    static String LName;
    return LName;
}

std::atomic<int64_t> GSaves{0};

// The keys of the file, in the order they are read and written.
constexpr const char* KOpenAI = "OPENAI";
constexpr const char* KSpeechToText = "SPEECHTOTEXT";
constexpr const char* KTextToSpeech = "TEXTTOSPEECH";
constexpr const char* KGoogle = "TEXTTOSPEECH.GOOGLE";
constexpr const char* KAmazon = "TEXTTOSPEECH.AMAZON";

String KeyName(const char* ASection, const char* AIdent) { return String(ASection) + "/" + AIdent; }

// A position stored for a list of ACount entries; missing, no number or
// outside the list leaves AValue alone.
void ReadPosition(const TIniFile& AIni, const char* ASection, const char* AIdent, int32_t ACount, int32_t& AValue) {
    // The default -1 fails the range test just as a bad number does. For 90 voices, 89 is taken
    // and 90 is ignored.
    const int32_t LRead = AIni.ReadInteger(ASection, AIdent, -1);
    if (LRead >= 0 && LRead < ACount) AValue = LRead;
}

void ReadText(const TIniFile& AIni, const char* ASection, const char* AIdent, String& AValue) {
    AValue = AIni.ReadString(ASection, AIdent, AValue);
}

}  // namespace

//--- Protected values ------------------------------------------------------------------

bool IsProtectedValue(const String& AStored) { return StartsStr(KProtectedValueMark, AStored); }

String ProtectValue(const String& AValue) {
    win::DATA_BLOB LIn{static_cast<win::DWORD>(AValue.size()),
                       reinterpret_cast<win::BYTE*>(const_cast<char*>(AValue.data()))};
    win::DATA_BLOB LOut;
    // With this flag the call fails instead of showing a prompt.
    if (!win::CryptProtectData(&LIn, nullptr, nullptr, nullptr, nullptr, win::CRYPTPROTECT_UI_FORBIDDEN, &LOut)) {
        const win::DWORD LError = win::GetLastError();
        throw EOSError(win::SysErrorMessage(LError), LError);
    }
    // Copied before LocalFree, because the API allocated the output and the caller must release
    // it.
    const TIdBytes LBytes(LOut.pbData, LOut.pbData + LOut.cbData);
    win::LocalFree(LOut.pbData);
    return KProtectedValueMark + TIdEncoderMIME::EncodeBytes(LBytes);
}

// On failure AValue keeps its old content and only AError is set; Load relies on this.
bool UnprotectValue(const String& AStored, String& AValue, String& AError) {
    TIdBytes LBytes;
    try {
        // A text without the mark is decoded from its first character.
        const size_t LMark = IsProtectedValue(AStored) ? std::char_traits<char>::length(KProtectedValueMark) : 0;
        LBytes = TIdDecoderMIME::DecodeBytes(AStored.substr(LMark));
    } catch (const Exception& E) {
        AError = E.Message();
        return false;
    }
    win::DATA_BLOB LIn{static_cast<win::DWORD>(LBytes.size()), LBytes.data()};
    win::DATA_BLOB LOut;
    if (!win::CryptUnprotectData(&LIn, nullptr, nullptr, nullptr, nullptr, win::CRYPTPROTECT_UI_FORBIDDEN, &LOut)) {
        AError = win::SysErrorMessage(win::GetLastError());
        return false;
    }
    AValue.assign(reinterpret_cast<const char*>(LOut.pbData), LOut.cbData);
    win::LocalFree(LOut.pbData);
    return true;
}

//--- The file ------------------------------------------------------------------------

String OpenAIChatBotSettingsFileName() {
    {
        std::lock_guard<std::mutex> LGuard(FileNameLock());
        // The name is copied while the lock is held. An empty override means the default: the
        // program's own path with the extension ".ini".
        if (!FileNameSeam().empty()) return FileNameSeam();
    }
    return ChangeFileExt(ProgramFileName(), ".ini");
}

void SetOpenAIChatBotSettingsFileName(const String& AFileName) {
    std::lock_guard<std::mutex> LGuard(FileNameLock());
    FileNameSeam() = AFileName;
}

int64_t OpenAIChatBotSettingsSaves() { return GSaves.load(); }

std::vector<String> TOpenAIChatBotSettings::Load(TOpenAIChatBotSettingsValues& AValues) {
    std::vector<String> LLog;
    // Forgets failures of an earlier Load, which may have concerned other contents.
    FUndecryptable.clear();
    const TIniFile LIni(FFileName);
    // A key: plain values are taken as they are, marked ones decrypted.
    auto ReadKey = [&](const char* ASection, const char* AIdent, const String& ADefault, String& AValue) {
        const String LStored = LIni.ReadString(ASection, AIdent, ADefault);
        String LError;
        if (!IsProtectedValue(LStored)) {
            AValue = LStored;
        } else if (!UnprotectValue(LStored, AValue, LError)) {
            // Records the value the caller is left with, not the stored text, so that Save can
            // tell whether it was changed since.
            FUndecryptable[KeyName(ASection, AIdent)] = AValue;
            LLog.push_back(Format(RSSettingsUnprotect, {ASection, AIdent, LError}));
        }
    };
    // A missing API key empties the value, whereas the two Amazon keys below keep what the caller
    // passed in.
    ReadKey(KOpenAI, "API_KEY", "", AValues.ApiKey);
    ReadPosition(LIni, KSpeechToText, "Language", static_cast<int32_t>(KLanguages.size()), AValues.Language);
    ReadText(LIni, KSpeechToText, "Model", AValues.Model);
    ReadText(LIni, KSpeechToText, "Filename", AValues.Filename);
    ReadPosition(LIni, KSpeechToText, "CaptureAudio", 2, AValues.CaptureAudio);
    ReadPosition(LIni, KTextToSpeech, "Provider", 3, AValues.Provider);
    ReadText(LIni, KGoogle, "Settings", AValues.GoogleSettings);
    ReadPosition(LIni, KGoogle, "VoiceId", static_cast<int32_t>(KGoogleVoices.size()), AValues.GoogleVoice);
    ReadPosition(LIni, KAmazon, "VoiceId", static_cast<int32_t>(KAmazonVoices.size()), AValues.AmazonVoice);
    ReadKey(KAmazon, "AccessKey", AValues.AmazonAccessKey, AValues.AmazonAccessKey);
    ReadKey(KAmazon, "SecretKey", AValues.AmazonSecretKey, AValues.AmazonSecretKey);
    ReadText(LIni, KAmazon, "Region", AValues.AmazonRegion);
    return LLog;
}

void TOpenAIChatBotSettings::Save(const TOpenAIChatBotSettingsValues& AValues) {
    // Credentials go into a file only its owner reads; a file that exists
    // keeps its mode, as the writes below replace its contents in place.
    if (!FileExists(FFileName)) {
        try {
            TFileStream LCreate(FFileName, fmCreate, 0600);
        } catch (const EStreamError&) {
            throw EIniFileException(Format(SIniFileWriteError, {FFileName}));
        }
    }
    TIniFile LIni(FFileName);
    std::optional<EOSError> LFailure;
    auto WriteKey = [&](const char* ASection, const char* AIdent, const String& AValue) {
        const String LName = KeyName(ASection, AIdent);
        const auto LHeld = FUndecryptable.find(LName);
        // The value is still the one Load left behind, so the encrypted text in the file stays and
        // may yet be readable under the right Windows account.
        if (LHeld != FUndecryptable.end() && LHeld->second == AValue) return;
        String LStored;
        // An empty credential is stored as empty text without the mark, which Load then takes as a
        // plain value.
        if (!AValue.empty()) {
            try {
                LStored = ProtectValue(AValue);
            } catch (const EOSError& E) {
                // Never in the clear: the stored value stays.
                if (!LFailure) LFailure.emplace(Format(RSSettingsProtect, {ASection, AIdent, E.Message()}), E.ErrorCode());
                return;
            }
        }
        LIni.WriteString(ASection, AIdent, LStored);
        // Erased only after the write, so if that throws, the record of the unreadable value
        // remains.
        if (LHeld != FUndecryptable.end()) FUndecryptable.erase(LHeld);
    };
    WriteKey(KOpenAI, "API_KEY", AValues.ApiKey);
    LIni.WriteInteger(KSpeechToText, "Language", AValues.Language);
    LIni.WriteString(KSpeechToText, "Model", AValues.Model);
    LIni.WriteString(KSpeechToText, "Filename", AValues.Filename);
    LIni.WriteInteger(KSpeechToText, "CaptureAudio", AValues.CaptureAudio);
    LIni.WriteInteger(KTextToSpeech, "Provider", AValues.Provider);
    LIni.WriteString(KGoogle, "Settings", AValues.GoogleSettings);
    LIni.WriteInteger(KGoogle, "VoiceId", AValues.GoogleVoice);
    LIni.WriteInteger(KAmazon, "VoiceId", AValues.AmazonVoice);
    WriteKey(KAmazon, "AccessKey", AValues.AmazonAccessKey);
    WriteKey(KAmazon, "SecretKey", AValues.AmazonSecretKey);
    LIni.WriteString(KAmazon, "Region", AValues.AmazonRegion);
    // Counts a Save that failed to encrypt a key as well, but not one that threw while creating
    // the file.
    ++GSaves;
    // Thrown last, so that one key that cannot be encrypted does not keep the other settings from
    // being written. Only the first such failure is reported.
    if (LFailure) throw *LFailure;
}

}  // namespace qzv
