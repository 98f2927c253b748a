// The OpenAI API client: its options, the request and response messages of
// chat completion and audio transcription, and the client itself in layers:
// the four request primitives (GET, JSON POST, multipart POST, DELETE), one
// operation per endpoint that sends a ready JSON text, string-level calls
// that build a small body from plain arguments, and typed calls that send a
// request object and parse the reply into a response object.
//
// Messages keep their JSON in a document of the JSON model, which escapes
// every string once when it writes and decodes every escape when it reads:
// the classes here store and hand out plain text.
#pragma once

#include <cstdint>
#include <vector>

#include "ai/api/qzvHTTP_API.h"
#include "foundation/json/qzvJSON.h"
#include "platform/rtl/Classes.h"

namespace qzv {

inline constexpr const char* RSOpenAIInvalidJSON = "The text is not a valid JSON document";
inline constexpr const char* RSOpenAILogitBias = "Logit_bias is not a JSON object: %s";
inline constexpr const char* RSOpenAIInvalidApiKey = "The API key holds a control character";
inline constexpr const char* RSOpenAIInvalidOrganization = "The organization holds a control character";
inline constexpr const char* RSOpenAIInvalidIdentifier = "Invalid identifier in a request path: \"%s\"";
inline constexpr const char* RSOpenAIInvalidHost = "Invalid OpenAI API host: \"%s\"";
inline constexpr const char* RSOpenAIMCIError = "MCI error";
inline constexpr const char* RSOpenAIMCINoMicrophone = "MCI error. No microphone connected to the computer?";
inline constexpr const char* RSOpenAIAudioFileNotCreated = "The audio file has not been created.";

// The public host of the OpenAI web API, the client's default.
inline constexpr const char* KOpenAIAPIHost = "api.openai.com";
// The files of the recording calls when the request names none, in the
// process's private temporary folder.
inline constexpr const char* KOpenAITranscriptionFile = "qzvTranscription.wav";
inline constexpr const char* KOpenAITranslationFile = "qzvTranslation.wav";

// The failures of this unit's own checks.
QZV_DECLARE_EXCEPTION(EqzvOpenAIException, Exception);
// A message that cannot be read or written: a reply that is not JSON, a
// Logit_bias that is not a JSON object.
QZV_DECLARE_EXCEPTION(EqzvOpenAIMessageError, EqzvOpenAIException);
// An API key or organization that would break the request's header lines;
// raised before anything is sent, as is the one below.
QZV_DECLARE_EXCEPTION(EqzvOpenAICredentialError, EqzvOpenAIException);
// A file, model or fine-tune identifier that is empty or a dot segment.
QZV_DECLARE_EXCEPTION(EqzvOpenAIIdentifierError, EqzvOpenAIException);
// An API host that is not a host name (with an optional port).
QZV_DECLARE_EXCEPTION(EqzvOpenAIHostError, EqzvOpenAIException);

//--- Message base --------------------------------------------------------------------------

// A request or response whose message is a JSON document. A request writes
// its properties into the document (DoWrite) when its text is asked for
// (AsString); a response reads its properties out of it (DoRead) when
// created from the reply text.
class TqzvOpenAIClass : public TObject {
public:
    // Selects the construction that leaves a class's defaults unset.
    struct TNoDefaults {};

    TqzvOpenAIClass() = default;
    explicit TqzvOpenAIClass(TNoDefaults) {}

    // A new T read from AJSON, without the defaults that T's parameterless
    // construction sets. Raises as Read; nothing is left then.
    template <class T>
    static TOwned<T> Create(const String& AJSON) {
        TOwned<T> LObject(new T(TNoDefaults{}));
        LObject->Read(AJSON);
        return LObject;
    }

    // Parses AJSON into the document, then reads the properties. An empty
    // text reads as an empty document (the reply of a failure handed to the
    // client's exception event); any other text that is not valid JSON
    // raises EqzvOpenAIMessageError.
    void Read(const String& AJSON);
    // The document, made on the first call.
    TqzvJSON* GetJSON();
    // Writes the properties, then gives the document's text.
    String AsString();

    // The top-level member AName converted to the type; False, 0, 0.0 or ""
    // when it is absent or null. A value that does not convert raises the
    // variant's conversion error.
    bool ReadBoolean(const String& AName);
    int32_t ReadInteger(const String& AName);
    int64_t ReadInt64(const String& AName);
    double ReadDouble(const String& AName);
    // The decoded text; for an object or array member its JSON text.
    String ReadString(const String& AName);

protected:
    virtual void DoRead() {}
    virtual void DoWrite() {}
    // The JSON text of the member AName when it is an object or array with
    // at least AMinCount entries; empty otherwise.
    String NestedText(const String& AName, int32_t AMinCount = 0);

private:
    // The member, or null when it is absent or null.
    IqzvObjectJSONPtr ValueNode(const String& AName);

    TOwned<TqzvJSON> FJSON;
};

using TqzvArrayOfString = std::vector<String>;

//--- Chat completion request ---------------------------------------------------------------

class TqzvOpenAIClass_Request_Completion_Message : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;
    TqzvOpenAIClass_Request_Completion_Message() : FRole("user") {}

    const String& Role() const { return FRole; }
    void SetRole(const String& AValue) { FRole = AValue; }
    const String& Content() const { return FContent; }
    void SetContent(const String& AValue) { FContent = AValue; }
    // Not sent in a chat request.
    const String& Name() const { return FName; }
    void SetName(const String& AValue) { FName = AValue; }

protected:
    // As a message of its own: "content", "role", "name", each when set.
    void DoWrite() override;

private:
    String FRole;
    String FContent;
    String FName;
};

using TqzvOpenAIArray_Request_Completion_Messages = std::vector<TOwned<TqzvOpenAIClass_Request_Completion_Message>>;

class TqzvOpenAIClass_Request_ChatCompletion : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;
    TqzvOpenAIClass_Request_ChatCompletion() : FN(1), FTemperature(1.0), FTop_p(1.0) {}

    double Frequency_penalty() const { return FFrequency_penalty; }
    void SetFrequency_penalty(double AValue) { FFrequency_penalty = AValue; }
    // The text of a JSON object, sent as that object; AsString raises
    // EqzvOpenAIMessageError when it holds anything else.
    const String& Logit_bias() const { return FLogit_bias; }
    void SetLogit_bias(const String& AValue) { FLogit_bias = AValue; }
    int32_t MaxTokens() const { return FMaxTokens; }
    void SetMaxTokens(int32_t AValue) { FMaxTokens = AValue; }
    const String& Model() const { return FModel; }
    void SetModel(const String& AValue) { FModel = AValue; }
    // Owned: the request frees its messages.
    TqzvOpenAIArray_Request_Completion_Messages& Messages() { return FMessages; }
    const TqzvOpenAIArray_Request_Completion_Messages& Messages() const { return FMessages; }
    int32_t N() const { return FN; }
    void SetN(int32_t AValue) { FN = AValue; }
    double Presence_penalty() const { return FPresence_penalty; }
    void SetPresence_penalty(double AValue) { FPresence_penalty = AValue; }
    TqzvArrayOfString& Stop() { return FStop; }
    const TqzvArrayOfString& Stop() const { return FStop; }
    void SetStop(const TqzvArrayOfString& AValue) { FStop = AValue; }
    bool Stream() const { return FStream; }
    void SetStream(bool AValue) { FStream = AValue; }
    // Always sent, so 0 can be asked for.
    double Temperature() const { return FTemperature; }
    void SetTemperature(double AValue) { FTemperature = AValue; }
    double Top_p() const { return FTop_p; }
    void SetTop_p(double AValue) { FTop_p = AValue; }
    const String& User() const { return FUser; }
    void SetUser(const String& AValue) { FUser = AValue; }

protected:
    void DoWrite() override;

private:
    double FFrequency_penalty = 0;
    String FLogit_bias;
    int32_t FMaxTokens = 0;
    String FModel;
    TqzvOpenAIArray_Request_Completion_Messages FMessages;
    int32_t FN = 0;
    double FPresence_penalty = 0;
    TqzvArrayOfString FStop;
    bool FStream = false;
    double FTemperature = 0;
    double FTop_p = 0;
    String FUser;
};

//--- Audio requests ------------------------------------------------------------------------

// What a translation sends; a transcription adds the language. Sent as a
// multipart form: "file" becomes the file part, the rest form fields. Each
// member is sent when it is not empty.
class TqzvOpenAIClass_Request_Audio : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    // The path of the audio file.
    const String& Filename() const { return FFilename; }
    void SetFilename(const String& AValue) { FFilename = AValue; }
    const String& Model() const { return FModel; }
    void SetModel(const String& AValue) { FModel = AValue; }
    const String& Prompt() const { return FPrompt; }
    void SetPrompt(const String& AValue) { FPrompt = AValue; }
    const String& ResponseFormat() const { return FResponseFormat; }
    void SetResponseFormat(const String& AValue) { FResponseFormat = AValue; }
    // A number as text, sent as written.
    const String& Temperature() const { return FTemperature; }
    void SetTemperature(const String& AValue) { FTemperature = AValue; }

protected:
    void DoWrite() override;

private:
    String FFilename;
    String FModel;
    String FPrompt;
    String FResponseFormat;
    String FTemperature;
};

class TqzvOpenAIClass_Request_Translation : public TqzvOpenAIClass_Request_Audio {
public:
    using TqzvOpenAIClass_Request_Audio::TqzvOpenAIClass_Request_Audio;
};

class TqzvOpenAIClass_Request_Transcription : public TqzvOpenAIClass_Request_Audio {
public:
    using TqzvOpenAIClass_Request_Audio::TqzvOpenAIClass_Request_Audio;

    const String& Language() const { return FLanguage; }
    void SetLanguage(const String& AValue) { FLanguage = AValue; }

protected:
    void DoWrite() override;

private:
    String FLanguage;
};

//--- Chat completion response --------------------------------------------------------------

class TqzvOpenAIClass_Response_ChatCompletion_Choices_Message : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const String& Role() const { return FRole; }
    const String& Content() const { return FContent; }

protected:
    void DoRead() override;

private:
    String FRole;
    String FContent;
};

class TqzvOpenAIClass_Response_ChatCompletion_Choices : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    int32_t Index() const { return FIndex; }
    const String& FinishReason() const { return FFinishReason; }
    // Never null: a choice without "message" has an empty one.
    TqzvOpenAIClass_Response_ChatCompletion_Choices_Message* Message();

protected:
    void DoRead() override;

private:
    int32_t FIndex = 0;
    String FFinishReason;
    TOwned<TqzvOpenAIClass_Response_ChatCompletion_Choices_Message> FMessage;
};

class TqzvOpenAIClass_Response_ChatCompletion_Usage : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    int32_t CompletionTokens() const { return FCompletionTokens; }
    int32_t PromptTokens() const { return FPromptTokens; }
    int32_t TotalTokens() const { return FTotalTokens; }

protected:
    void DoRead() override;

private:
    int32_t FCompletionTokens = 0;
    int32_t FPromptTokens = 0;
    int32_t FTotalTokens = 0;
};

using TqzvOpenAIArray_Response_ChatCompletion_Choices =
    std::vector<TOwned<TqzvOpenAIClass_Response_ChatCompletion_Choices>>;

class TqzvOpenAIClass_Response_ChatCompletion : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const TqzvOpenAIArray_Response_ChatCompletion_Choices& Choices() const { return FChoices; }
    // Unix seconds.
    int64_t Created() const { return FCreated; }
    const String& Id() const { return FId; }
    const String& Object() const { return FObject; }
    // Never null: a reply without "usage" gives zero counts.
    TqzvOpenAIClass_Response_ChatCompletion_Usage* Usage();

protected:
    void DoRead() override;

private:
    TqzvOpenAIArray_Response_ChatCompletion_Choices FChoices;
    int64_t FCreated = 0;
    String FId;
    String FObject;
    TOwned<TqzvOpenAIClass_Response_ChatCompletion_Usage> FUsage;
};

//--- Audio responses -----------------------------------------------------------------------

class TqzvOpenAIClass_Response_Audio : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const String& Text() const { return FText; }

protected:
    void DoRead() override;

private:
    String FText;
};

class TqzvOpenAIClass_Response_Transcription : public TqzvOpenAIClass_Response_Audio {
public:
    using TqzvOpenAIClass_Response_Audio::TqzvOpenAIClass_Response_Audio;
};

class TqzvOpenAIClass_Response_Translation : public TqzvOpenAIClass_Response_Audio {
public:
    using TqzvOpenAIClass_Response_Audio::TqzvOpenAIClass_Response_Audio;
};

//--- Options ---------------------------------------------------------------------------------

// The request log of the client.
class TqzvHTTPOpenAILog_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    String FileName;
};

class TqzvHTTPOpenAI_Options : public TPersistent {
public:
    // From another TqzvHTTPOpenAI_Options all three members.
    void Assign(const TPersistent& Source) override;

    // The secret key, sent as the bearer credential of every request; blanks
    // and line ends around it are dropped when it is sent.
    String ApiKey;
    TqzvHTTPOpenAILog_Options LogOptions;
    // Sent only when not empty.
    String Organization;

    void SetLogOptions(const TqzvHTTPOpenAILog_Options& AValue) { LogOptions.Assign(AValue); }
};

//--- Requests on the wire ------------------------------------------------------------------------

// The header lines of a request: "Authorization: Bearer " and the key, then
// "OpenAI-Organization: " and the organization when there is one. The key
// is sent without the blanks, tabs, CR and LF around it; a control
// character left in the key or in the organization raises
// EqzvOpenAICredentialError.
TOwned<TStringList> NewOpenAIHeaderLines(const TqzvHTTPOpenAI_Options& AOptions);

// An identifier as one path segment: every byte but the unreserved
// characters, the sub-delimiters, ":" and "@" percent-encoded (RFC 3986
// pchar), "%" included. An empty identifier, "." and ".." raise
// EqzvOpenAIIdentifierError.
String EncodeOpenAIPathIdentifier(const String& AIdentifier);

//--- The client --------------------------------------------------------------------------------

// The transport: every request goes to "https://" + APIHost() + the path,
// with the bearer header lines of OpenAIOptions() built afresh. Replies are
// handed over as text, decoded once (UTF-8 unless the reply names another
// charset); an HTTP error raises with the reply's body appended, or goes to
// OnHTTPAPIException, and the primitive then gives the empty text.
// Credentials that would break the header lines, and a multipart body
// naming a file that cannot be opened, raise before anything is sent,
// whether or not OnHTTPAPIException is set.
class TqzvHTTP_API_OpenAI_Base : public TqzvHTTPAPI_client {
public:
    explicit TqzvHTTP_API_OpenAI_Base(TComponent* AOwner = nullptr);

    TqzvHTTPOpenAI_Options& OpenAIOptions() { return FOpenAIOptions; }
    const TqzvHTTPOpenAI_Options& OpenAIOptions() const { return FOpenAIOptions; }
    void SetOpenAIOptions(const TqzvHTTPOpenAI_Options& AValue) { FOpenAIOptions.Assign(AValue); }
    // The host only (a name or address, with an optional ":port"): the
    // scheme stays "https", so the key never goes out in clear. Anything
    // else raises EqzvOpenAIHostError.
    const String& APIHost() const { return FAPIHost; }
    void SetAPIHost(const String& AValue);

    // The root every path is appended to.
    virtual String GetBaseURL();
    // APath is appended to GetBaseURL(), and "?" and AQuery when AQuery is
    // not empty; each gives the reply text.
    virtual String DoAPIGet(const String& APath, const String& AQuery = String());
    // ABody is JSON text, sent as UTF-8 with "Content-Type:
    // application/json".
    virtual String DoAPIPost(const String& APath, const String& ABody, const String& AQuery = String());
    // ABody is the JSON text of a request; its top-level members become the
    // parts of a multipart/form-data body in order: "file" and "image" (in
    // that case) file parts of the file the value names, every other member
    // a UTF-8 text field sent as it is.
    virtual String DoPostMultipart(const String& APath, const String& ABody, const String& AQuery = String());
    virtual String DoAPIDelete(const String& APath, const String& AQuery = String());

protected:
    // Copies LogOptions into the log fields, but only when the switch
    // differs, so a new FileName takes effect when Enabled changes.
    void ApplyLogOptions();

private:
    String RequestURL(const String& APath, const String& AQuery);

    TqzvHTTPOpenAI_Options FOpenAIOptions;
    String FAPIHost = KOpenAIAPIHost;
};

// One operation per endpoint: the JSON text (for POSTs) goes to its path
// with its verb, and the reply text comes back. Identifiers are sent as one
// path segment each (EncodeOpenAIPathIdentifier).
class TqzvHTTP_API_OpenAI_Base_Methods : public TqzvHTTP_API_OpenAI_Base {
public:
    using TqzvHTTP_API_OpenAI_Base::TqzvHTTP_API_OpenAI_Base;

    // The inherited root and "/v1".
    String GetBaseURL() override;

    // Records ATime milliseconds from the microphone into the WAV file
    // AFileName. Raises Exception "MCI error" when the device cannot be
    // opened or the file not saved, and "MCI error. No microphone connected
    // to the computer?" when it cannot record.
    virtual void DoRecordAudio(const String& AFileName, uint32_t ATime);

    String DoCreateChatCompletion(const String& ABody);
    virtual String DoGetModels();
    virtual String DoGetModel(const String& AModel);
    virtual String DoCreateCompletion(const String& ABody);
    virtual String DoCreateEdit(const String& ABody);
    virtual String DoCreateImage(const String& ABody);
    virtual String DoCreateImageEdit(const String& ABody);
    virtual String DoCreateImageVariation(const String& ABody);
    virtual String DoCreateEmbeddings(const String& ABody);
    virtual String DoCreateTranscription(const String& ABody);
    virtual String DoCreateTranslation(const String& ABody);
    virtual String DoListFiles();
    virtual String DoUploadFile(const String& ABody);
    virtual String DoDeleteFile(const String& AFileId);
    virtual String DoRetrieveFile(const String& AFileId);
    virtual String DoRetrieveFileContent(const String& AFileId);
    virtual String DoCreateFineTune(const String& ABody);
    virtual String DoListFineTunes();
    virtual String DoRetrieveFineTune(const String& AFineTuneId);
    // A JSON POST with an empty body.
    virtual String DoCancelFineTune(const String& AFineTuneId);
    virtual String DoListFineTuneEvents(const String& AFineTuneId);
    virtual String DoDeleteFineTuneModel(const String& AModel);
    virtual String DoCreateModeration(const String& ABody);

protected:
    // DoRecordAudio, then raises Exception "The audio file has not been
    // created." when AFileName does not exist.
    void RecordAudioFile(const String& AFileName, uint32_t ATime);
};

// String-level calls: a small JSON body from plain arguments (members in
// the order of the arguments), sent through the endpoint operation; each
// gives the reply text.
class TqzvHTTP_API_OpenAI_Base_Methods_Basic : public TqzvHTTP_API_OpenAI_Base_Methods {
public:
    using TqzvHTTP_API_OpenAI_Base_Methods::TqzvHTTP_API_OpenAI_Base_Methods;

    // {"model", "messages": [{"role", "content"}]}.
    String _CreateChatCompletion(const String& aModel, const String& aMessage, const String& aRole);
    String _GetModels();
    String _GetModel(const String& aModel);
    String _CreateCompletion(const String& aModel, const String& aPrompt);
    // "input" only when aInput is not empty.
    virtual String _CreateEdit(const String& aModel, const String& aInstruction, const String& aInput);
    String _CreateImage(const String& aPrompt);
    String _CreateImageEdit(const String& aImage, const String& aPrompt);
    String _CreateImageVariations(const String& aImage);
    String _CreateEmbeddings(const String& aModel, const String& aInput);
    String _CreateTranscriptionFromFile(const String& aModel, const String& aFilename);
    // Records aTime milliseconds into the private temporary folder's
    // "qzvTranscription.wav" and sends that file; raises as DoRecordAudio,
    // or "The audio file has not been created.".
    String _CreateTranscription(const String& aModel, uint32_t aTime);
    String _CreateTranslationFromFile(const String& aModel, const String& aFilename);
    // The same with "qzvTranslation.wav".
    String _CreateTranslation(const String& aModel, uint32_t aTime);
    String _ListFiles();
    String _UploadFile(const String& aFilename, const String& aPurpose);
    String _DeleteFile(const String& aFileId);
    String _RetrieveFile(const String& aFileId);
    String _RetrieveFileContent(const String& aFileId);
    String _CreateFineTune(const String& aTrainingFile);
    String _ListFineTunes();
    String _RetrieveFineTune(const String& aFineTuneId);
    String _CancelFineTune(const String& aFineTuneId);
    String _ListFineTuneEvents(const String& aFineTuneId);
    String _DeleteFineTuneModel(const String& aModel);
    String _CreateModeration(const String& aInput);
};

// Typed calls: the request's text goes to the endpoint and the reply comes
// back as a new response object, which the caller owns. After a failure
// handed to OnHTTPAPIException the response holds empty fields.
class TqzvHTTP_API_OpenAI : public TqzvHTTP_API_OpenAI_Base_Methods_Basic {
public:
    using TqzvHTTP_API_OpenAI_Base_Methods_Basic::TqzvHTTP_API_OpenAI_Base_Methods_Basic;

    TOwned<TqzvOpenAIClass_Response_ChatCompletion> CreateChatCompletion(
        TqzvOpenAIClass_Request_ChatCompletion& aRequest);
    TOwned<TqzvOpenAIClass_Response_Transcription> CreateTranscriptionFromFile(
        TqzvOpenAIClass_Request_Transcription& aRequest);
    // Records aTime milliseconds into the request's Filename, or when it is
    // empty into the private temporary folder's "qzvTranscription.wav"
    // (stored in the request), then sends it as CreateTranscriptionFromFile.
    // Raises as DoRecordAudio, or "The audio file has not been created.".
    TOwned<TqzvOpenAIClass_Response_Transcription> CreateTranscription(
        TqzvOpenAIClass_Request_Transcription& aRequest, uint32_t aTime);
    TOwned<TqzvOpenAIClass_Response_Translation> CreateTranslationFromFile(
        TqzvOpenAIClass_Request_Translation& aRequest);
    // The same with "qzvTranslation.wav".
    TOwned<TqzvOpenAIClass_Response_Translation> CreateTranslation(TqzvOpenAIClass_Request_Translation& aRequest,
                                                                  uint32_t aTime);
    // The reply text itself.
    String RetrieveFileContent(const String& aFileId);

private:
    // Records into the request's Filename, or into the private temporary
    // folder's ADefaultName, which the request then holds.
    void RecordInto(TqzvOpenAIClass_Request_Audio& aRequest, const char* ADefaultName, uint32_t aTime);
};

}  // namespace qzv
