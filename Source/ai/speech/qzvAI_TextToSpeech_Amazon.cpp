/*
 * Has Amazon Polly turn a text into an audio file, then plays that file. For each text the speaker
 * works out a temporary path and gives its AWS options to a new client, which posts a JSON body
 * and streams the reply into the file. The client reports an error reply as a returned text, which
 * the speaker raises as an exception.
 */
#include "ai/speech/qzvAI_TextToSpeech_Amazon.h"

#include "ai/api/qzvHTTP_Client.h"
#include "foundation/json/qzvJSON.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

String TqzvHTTP_Amazon_AWS_Client_Polly::TextToSpeech(const String& aText, const String& aVoiceId,
                                                      const String& aFileName, const String& aEngine,
                                                      const String& aOutputFormat, const String& aTextType) {
    // The writer escapes each string once: escaping here too would have
    // Polly read the backslashes aloud.
    TOwned<TqzvJSON> LJSON = MakeOwned<TqzvJSON>(nullptr);
    LJSON->AddPair("Text", aText);
    LJSON->AddPair("VoiceId", aVoiceId);
    LJSON->AddPair("Engine", aEngine);
    LJSON->AddPair("OutputFormat", aOutputFormat);
    LJSON->AddPair("TextType", aTextType);
    const String LURL = EndPoint() + "/v1/speech";
    TStringStream LBody(LJSON->Text());
    HTTP().Request()->SetContentType(RSqzvAWSContentType);
    // The file is created or emptied before the request goes out, so a failed request leaves one
    // behind for DoSpeak to delete. It is closed on return, before playback.
    TFileStream LFile(aFileName, fmCreate);
    String LError;
    if (PostURL(LURL, &LBody, &LFile, LError)) return String();
    // An empty result means success to DoSpeak, so an error reply without a body yields the status
    // line instead.
    return LError.empty() ? LastErrorStatus() : LError;
}

TqzvTextToSpeechAmazonOptions::TqzvTextToSpeechAmazonOptions() { FAWSOptions.Service = "polly"; }

void TqzvTextToSpeechAmazonOptions::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvTextToSpeechAmazonOptions*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    FAWSOptions.Assign(S->FAWSOptions);
    Engine = S->Engine;
    FileName = S->FileName;
    OutputFormat = S->OutputFormat;
    TextType = S->TextType;
    VoiceId = S->VoiceId;
}

TqzvTextToSpeech_Amazon::TqzvTextToSpeech_Amazon(TComponent* AOwner) : TqzvTextToSpeech(AOwner) {}

void TqzvTextToSpeech_Amazon::DoSpeak(const String& AText) {
    const String LFile = SpeechFilePath(FAmazonOptions.FileName);
    TOwned<TqzvHTTP_Amazon_AWS_Client_Polly> LPolly = MakeOwned<TqzvHTTP_Amazon_AWS_Client_Polly>(nullptr);
    LPolly->SetAWSOptions(FAmazonOptions.AWSOptions());
    // Set up before the request, so the file is also removed when the request or the playback
    // raises.
    const TScopeExit LDelete([&LFile] { DeleteFile(LFile); });
    const String LError = LPolly->TextToSpeech(AText, FAmazonOptions.VoiceId, LFile, FAmazonOptions.Engine,
                                               FAmazonOptions.OutputFormat, FAmazonOptions.TextType);
    if (!LError.empty()) throw Exception(LError);
    DoPlayFile(LFile);
}

}  // namespace qzv
