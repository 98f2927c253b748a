// The speaker that voices texts through Google Cloud Text-to-Speech: a
// service-account JWT (RS256) is traded for an OAuth 2.0 access token, the
// text is posted to "text:synthesize", and the MP3 of the reply is played
// through the linked player from the private temporary folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ai/speech/qzvAI_TextToSpeech.h"

namespace qzv {

class TqzvHTTPComponentClient_JWT;

inline constexpr const char* RSGoogleSettingsEmpty = "Google JSON Settings cannot be empty!!!!";
inline constexpr const char* RSGoogleNoAudioContent = "Google TextToSpeech: no audioContent in the reply";

class TqzvTextToSpeechGoogleOptions : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    String AudioEncoding = "MP3";
    // Only its last part counts: the file is made in the private folder.
    String FileName = "qzvResponse.mp3";
    String Gender = "FEMALE";
    String Language = "es-ES";
    // The text of the service-account JSON file (it holds the private key:
    // kept in memory only, never logged).
    TStrings& Settings() { return FSettings; }
    const TStrings& Settings() const { return FSettings; }
    void SetSettings(const TStrings& AValue) { FSettings.Assign(AValue); }
    String VoiceId = "es-ES-Neural2-C";

private:
    TStringList FSettings;
};

// Milliseconds on a clock that only moves forward.
using TqzvGoogleTokenClock = std::function<uint64_t()>;

class TqzvTextToSpeech_Google : public TqzvTextToSpeech {
public:
    explicit TqzvTextToSpeech_Google(TComponent* AOwner = nullptr);
    ~TqzvTextToSpeech_Google() override;

    TqzvTextToSpeechGoogleOptions& GoogleOptions() { return FGoogleOptions; }
    void SetGoogleOptions(const TqzvTextToSpeechGoogleOptions& AValue) { FGoogleOptions.Assign(AValue); }

    // The hosts of the token endpoint ("/token"), of the service
    // ("/v1/text:synthesize") and of the scope URL ("/auth/cloud-platform").
    const String& TokenHost() const { return FTokenHost; }
    void SetTokenHost(const String& AValue) { FTokenHost = AValue; }
    const String& SynthesizeHost() const { return FSynthesizeHost; }
    void SetSynthesizeHost(const String& AValue) { FSynthesizeHost = AValue; }
    const String& ScopeHost() const { return FScopeHost; }
    void SetScopeHost(const String& AValue) { FScopeHost = AValue; }

    // The clock the access token's lifetime runs on (default: the
    // library's tick count).
    void SetTokenClock(TqzvGoogleTokenClock AClock) { FClock = std::move(AClock); }

protected:
    void DoSpeak(const String& AText) override;

    // The held access token while it is fresh, else a new one.
    virtual String ObtainAccessToken();
    // The JWT client, set up afresh whenever the settings' text differs
    // from the one it was set up from (the held token is then dropped).
    virtual TqzvHTTPComponentClient_JWT& GetJWT();
    // The service account's e-mail, audience, key id and private key into
    // the JWT client. Raises "Google JSON Settings cannot be empty!!!!".
    virtual void LoadServiceAccount(const String& AText);
    virtual String GetSynthesizeRequest(const String& AText);
    // "audioContent" of the reply; "" when there is none.
    virtual String ReadAudioContent(const String& AReply);

private:
    uint64_t ClockNow() const;

    TqzvTextToSpeechGoogleOptions FGoogleOptions;
    String FJWTToken;
    uint64_t FJWTExpires = 0;  // on FClock
    std::unique_ptr<TqzvHTTPComponentClient_JWT> FJWT;
    String FJWTSettings;  // the settings' text FJWT was set up from
    String FTokenHost = "oauth2.googleapis.com";
    String FSynthesizeHost = "texttospeech.googleapis.com";
    String FScopeHost = "www.googleapis.com";
    TqzvGoogleTokenClock FClock;
};

}  // namespace qzv
