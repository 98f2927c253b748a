// Speech through Amazon Polly: the Polly client posts a "/v1/speech" request
// and writes the audio it returns into a file; the speaker has that file
// played by its linked player and deletes it.
#pragma once

#include "ai/aws/qzvHTTP_Amazon_AWS.h"
#include "ai/speech/qzvAI_TextToSpeech.h"

namespace qzv {

class TqzvHTTP_Amazon_AWS_Client_Polly : public TqzvHTTP_Amazon_AWS_Client {
public:
    using TqzvHTTP_Amazon_AWS_Client::TqzvHTTP_Amazon_AWS_Client;

    // Writes the audio of a successful reply into aFileName (replaced when
    // it exists) and returns ""; on an HTTP error reply the error's text
    // (the reply body, or the status line when the body is empty).
    String TextToSpeech(const String& aText, const String& aVoiceId, const String& aFileName, const String& aEngine,
                        const String& aOutputFormat, const String& aTextType);
};

class TqzvTextToSpeechAmazonOptions : public TPersistent {
public:
    TqzvTextToSpeechAmazonOptions();
    void Assign(const TPersistent& Source) override;

    TqzvHTTP_Amazon_AWS_Options& AWSOptions() { return FAWSOptions; }
    const TqzvHTTP_Amazon_AWS_Options& AWSOptions() const { return FAWSOptions; }
    void SetAWSOptions(const TqzvHTTP_Amazon_AWS_Options& AValue) { FAWSOptions.Assign(AValue); }

    String Engine = "neural";
    // Only its last part counts: the file is made in the process's private
    // temporary folder.
    String FileName = "qzvResponse.mp3";
    String OutputFormat = "mp3";
    String TextType = "text";
    String VoiceId = "Joanna";

private:
    TqzvHTTP_Amazon_AWS_Options FAWSOptions;
};

class TqzvTextToSpeech_Amazon : public TqzvTextToSpeech {
public:
    explicit TqzvTextToSpeech_Amazon(TComponent* AOwner = nullptr);

    TqzvTextToSpeechAmazonOptions& AmazonOptions() { return FAmazonOptions; }
    void SetAmazonOptions(const TqzvTextToSpeechAmazonOptions& AValue) { FAmazonOptions.Assign(AValue); }

protected:
    // A fresh Polly client makes the file, the linked player plays it, and
    // the file is deleted on every path. A refused file name, region or
    // service raises before any request; an HTTP error reply raises an
    // Exception with its text, and nothing is played.
    void DoSpeak(const String& AText) override;

private:
    TqzvTextToSpeechAmazonOptions FAmazonOptions;
};

}  // namespace qzv
