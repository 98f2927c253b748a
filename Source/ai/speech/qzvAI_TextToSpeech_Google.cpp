/*
 * Voices a text through Google's speech service and plays the result. DoSpeak first gets an access
 * token, which is reused until half its lifetime has passed and otherwise obtained by posting a
 * signed JWT. It then posts the text, decodes the Base64 audio of the reply into a temporary file,
 * plays it and deletes it. The JWT client and the token belong to one settings text, and a changed
 * text discards both.
 */
#include "ai/speech/qzvAI_TextToSpeech_Google.h"

#include <algorithm>
#include <cmath>

#include "ai/api/qzvHTTP_Client.h"
#include "ai/jwt/qzvHTTP_JWT_Client.h"
#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/json/qzvJSON.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"

namespace qzv {

void TqzvTextToSpeechGoogleOptions::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvTextToSpeechGoogleOptions*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    AudioEncoding = S->AudioEncoding;
    FileName = S->FileName;
    Gender = S->Gender;
    Language = S->Language;
    FSettings.Assign(S->FSettings);
    VoiceId = S->VoiceId;
}

TqzvTextToSpeech_Google::TqzvTextToSpeech_Google(TComponent* AOwner) : TqzvTextToSpeech(AOwner) {}

// Defined here because the header only forward-declares the JWT client, and the unique_ptr needs
// the complete type to delete it.
TqzvTextToSpeech_Google::~TqzvTextToSpeech_Google() = default;

uint64_t TqzvTextToSpeech_Google::ClockNow() const { return FClock ? FClock() : CurrentTicks64(); }

namespace {

// The text of a top-level member; false when there is none.
bool MemberText(TqzvJSON& AJSON, const String& AName, String& AValue) {
    // A missing member leaves AValue untouched, so callers that share one variable must test the
    // result before using it.
    const IqzvObjectJSONPtr LNode = AJSON.Node(AName);
    if (!LNode) return false;
    AValue = VarToStr(LNode->Value());
    return true;
}

}  // namespace

void TqzvTextToSpeech_Google::DoSpeak(const String& AText) {
    // Before any request.
    const String LFile = SpeechFilePath(FGoogleOptions.FileName);

    TOwned<TqzvIdHTTP> LHTTP(new TqzvIdHTTP(nullptr));
    LHTTP->Request()->SetContentType("application/json; charset=utf-8");
    LHTTP->Request()->CustomHeaders().Add("Authorization: Bearer " + ObtainAccessToken());
    TStringStream LBody(GetSynthesizeRequest(AText));
    const String LReply = LHTTP->Post("https://" + FSynthesizeHost + "/v1/text:synthesize", &LBody);
    // The HTTP client is released here, so it is not held during decoding and playback.
    LHTTP.reset();

    // A reply without audio is a failure, not silence.
    const String LAudio = ReadAudioContent(LReply);
    if (LAudio.empty()) throw Exception(RSGoogleNoAudioContent);

    // Set up before the file exists, so a failure while decoding or writing leaves nothing behind.
    const TScopeExit LDelete([&LFile] { DeleteFile(LFile); });
    {
        // Mode 0600 lets only the owner read and write the file. The inner block closes the
        // stream, so the audio is complete on disk before the player opens it.
        TFileStream LStream(LFile, fmCreate, 0600);
        DecodeBase64ToFileStream(LAudio, &LStream);
    }
    DoPlayFile(LFile);
}

String TqzvTextToSpeech_Google::ObtainAccessToken() {
    // Must come before the token test, because GetJWT drops the held token when the settings have
    // changed. Testing first could return the token of the previous account.
    TqzvHTTPComponentClient_JWT& LJWT = GetJWT();
    if (!FJWTToken.empty() && ClockNow() <= FJWTExpires) return FJWTToken;
    FJWTExpires = 0;
    const String LRequest =
        "{\"assertion\": \"" + LJWT.Sign() + "\", \"grant_type\": \"urn:ietf:params:oauth:grant-type:jwt-bearer\"}";

    // "assertion" and "access_token" are secrets of the log by default.
    TOwned<TqzvIdHTTP> LHTTP(new TqzvIdHTTP(nullptr));
    LHTTP->Request()->SetContentType("application/json");
    TStringStream LBody(LRequest);
    const String LReply = LHTTP->Post("https://" + FTokenHost + "/token", &LBody);
    LHTTP.reset();

    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    TqzvJSON& LJSON = *LDocument;
    LJSON.Read(LReply);
    String LValue;
    if (MemberText(LJSON, "access_token", LValue)) FJWTToken = LValue;
    // Renewed after half of its lifetime.
    int64_t LSeconds = 1;
    if (MemberText(LJSON, "expires_in", LValue)) {
        double LExpiresIn = 0;
        if (!TryStrToFloat(LValue, LExpiresIn) || !std::isfinite(LExpiresIn) || LExpiresIn < 0) LExpiresIn = 0;
        // An expires_in of 3600 gives 1800 seconds, so the token is held for 1800000 ms. The cap
        // of 1e9 keeps the cast and the multiplication below in range. An unreadable, negative or
        // non-finite value counts as 0, and a missing one leaves the 1 second set above.
        LSeconds = static_cast<int64_t>(std::min(LExpiresIn, 1e9) / 2);
    }
    FJWTExpires = ClockNow() + static_cast<uint64_t>(LSeconds) * 1000;
    return FJWTToken;
}

TqzvHTTPComponentClient_JWT& TqzvTextToSpeech_Google::GetJWT() {
    const String LSettings = FGoogleOptions.Settings().Text();
    // Both tests are needed. After text A loads and text B fails, FJWTSettings still holds A but
    // there is no client, so going back to A must load it again.
    if (FJWT && LSettings == FJWTSettings) return *FJWT;
    // Nothing of an earlier account stays: neither its client nor its token.
    FJWT.reset();
    FJWTToken.clear();
    FJWTExpires = 0;
    FJWT = std::make_unique<TqzvHTTPComponentClient_JWT>(nullptr);
    FJWT->JWTOptions().Header().Setalg(jwtRS256);
    FJWT->JWTOptions().RefreshTokenAfter = 3600;
    FJWT->JWTOptions().Payload().AddKeyValue("scope", "https://" + FScopeHost + "/auth/cloud-platform");
    try {
        LoadServiceAccount(LSettings);
    } catch (...) {
        // Drops the half-configured client, so the next call starts over instead of signing with
        // incomplete data.
        FJWT.reset();
        throw;
    }
    FJWTSettings = LSettings;
    return *FJWT;
}

void TqzvTextToSpeech_Google::LoadServiceAccount(const String& AText) {
    if (AText.empty()) throw Exception(RSGoogleSettingsEmpty);
    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    TqzvJSON& LJSON = *LDocument;
    LJSON.Read(AText);
    TqzvHTTP_JWT_Client_Options& O = FJWT->JWTOptions();
    String LValue;
    if (MemberText(LJSON, "client_email", LValue)) {
        // The service account is both issuer and subject of the token, so its e-mail fills both
        // claims.
        O.Payload().Setiss(LValue);
        O.Payload().Setsub(LValue);
    }
    // Used only as the audience claim; the token request itself is posted to FTokenHost.
    if (MemberText(LJSON, "token_uri", LValue)) O.Payload().Setaud(LValue);
    if (MemberText(LJSON, "private_key_id", LValue)) O.Header().Setkid(LValue);
    if (MemberText(LJSON, "private_key", LValue)) {
        // The reader has decoded the escapes already; a text still holding
        // them literally is mended here.
        O.Algorithms().RS().PrivateKey().SetText(StringReplace(LValue, "\\n", "\r\n", TReplaceFlags{rfReplaceAll}));
    }
}

String TqzvTextToSpeech_Google::GetSynthesizeRequest(const String& AText) {
    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    TqzvJSON& LJSON = *LDocument;
    // Builds three top-level objects: "input" with the text, "voice" with language, name and
    // gender, and "audioConfig" with the encoding.
    LJSON.AddPair("input")->JSONObject()->AddPair("text", AText);
    const IqzvJSONPtr LVoice = LJSON.AddPair("voice")->JSONObject();
    LVoice->AddPair("languageCode", FGoogleOptions.Language);
    LVoice->AddPair("name", FGoogleOptions.VoiceId);
    LVoice->AddPair("ssmlGender", FGoogleOptions.Gender);
    LJSON.AddPair("audioConfig")->JSONObject()->AddPair("audioEncoding", FGoogleOptions.AudioEncoding);
    return LJSON.Text();
}

String TqzvTextToSpeech_Google::ReadAudioContent(const String& AReply) {
    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    TqzvJSON& LJSON = *LDocument;
    LJSON.Read(AReply);
    String LValue;
    // The result can be ignored: without the member LValue stays empty, which DoSpeak turns into
    // an exception.
    MemberText(LJSON, "audioContent", LValue);
    return LValue;
}

}  // namespace qzv
