// The OpenAI API client: its options, the request and response messages of
// every endpoint (chat completion and audio transcription here, the others
// in qzvHTTP_API_OpenAI_Messages.cpp), and the client itself in layers:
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
    // The member AName when it is an array with at least one element; null
    // otherwise.
    IqzvObjectJSONPtr ListNode(const String& AName);

    // Readers of the structured members. An array of objects is emptied,
    // then, when the member is an array with at least one element, holds
    // one new object per element, read from it in order (a null element
    // reads as an empty object, any other element that is not an object
    // raises as Read). A nested object is dropped, then made
    // and read when the member is an object or array; its getter makes an
    // empty one otherwise. An array of numbers is emptied, then holds each
    // element as ReadDouble converts it.
    template <class T>
    void ReadObjects(const String& AName, std::vector<TOwned<T>>& AArray);
    template <class T>
    void ReadObject(const String& AName, TOwned<T>& AObject);
    void ReadDoubles(const String& AName, std::vector<double>& AArray);
    // The getter of a nested object: AObject, made empty when there is none.
    template <class T>
    static T* MadeOnFirstUse(TOwned<T>& AObject) {
        if (!AObject) AObject = MakeOwned<T>();
        return AObject.get();
    }

    // The document emptied, for a DoWrite to fill from the start: a member
    // turned off since the last writing is not sent again.
    TqzvJSON* BeginWrite();
    // Writers under the usual conditions: a string when not empty, an
    // Integer or Double when not 0 (a NaN counts as set), a Boolean when
    // True, an array when it has entries (its elements in order).
    void WriteString(const String& AName, const String& AValue);
    void WriteInteger(const String& AName, int32_t AValue);
    void WriteDouble(const String& AName, double AValue);
    void WriteBoolean(const String& AName, bool AValue);
    void WriteStrings(const String& AName, const std::vector<String>& AValue);
    void WriteDoubles(const String& AName, const std::vector<double>& AValue);
    // AText, when not empty, as the JSON object it holds; anything else
    // raises EqzvOpenAIMessageError.
    void WriteObjectText(const String& AName, const String& AText);

private:
    // The member, or null when it is absent or null.
    IqzvObjectJSONPtr ValueNode(const String& AName);

    TOwned<TqzvJSON> FJSON;
};

template <class T>
void TqzvOpenAIClass::ReadObjects(const String& AName, std::vector<TOwned<T>>& AArray) {
    AArray.clear();
    const IqzvObjectJSONPtr LList = ListNode(AName);
    if (!LList) return;
    const int32_t LCount = LList->Count();
    AArray.reserve(static_cast<size_t>(LCount));
    for (int32_t I = 0; I < LCount; ++I) {
        const IqzvObjectJSONPtr LItem = LList->Item(I);
        auto LElement = MakeOwned<T>();
        LElement->Read(LItem->JSONType() == qzvJSONNull ? String() : VarToStr(LItem->Value()));
        AArray.push_back(std::move(LElement));
    }
}

template <class T>
void TqzvOpenAIClass::ReadObject(const String& AName, TOwned<T>& AObject) {
    AObject.reset();
    const String LText = NestedText(AName);
    if (LText.empty()) return;
    AObject = MakeOwned<T>();
    AObject->Read(LText);
}

using TqzvArrayOfString = std::vector<String>;
using TqzvArrayOfDouble = std::vector<double>;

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

// What a chat completion and a text completion both send, written in this
// order: frequency_penalty, logit_bias, max_tokens, model, the input of the
// kind (DoWriteInput), n, presence_penalty, stop, stream, temperature,
// top_p, user.
class TqzvOpenAIClass_Request_Completion_Base : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;
    TqzvOpenAIClass_Request_Completion_Base() : FN(1), FTemperature(1.0), FTop_p(1.0) {}

    double Frequency_penalty() const { return FFrequency_penalty; }
    void SetFrequency_penalty(double AValue) { FFrequency_penalty = AValue; }
    // The text of a JSON object, sent as that object; AsString raises
    // EqzvOpenAIMessageError when it holds anything else.
    const String& Logit_bias() const { return FLogit_bias; }
    void SetLogit_bias(const String& AValue) { FLogit_bias = AValue; }
    int32_t MaxTokens() const { return FMaxTokens; }
    void SetMaxTokens(int32_t AValue) { FMaxTokens = AValue; }
    // Always sent.
    const String& Model() const { return FModel; }
    void SetModel(const String& AValue) { FModel = AValue; }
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
    // What comes before frequency_penalty; nothing here.
    virtual void DoWriteLead() {}
    // What comes after model; nothing here.
    virtual void DoWriteInput() {}

private:
    double FFrequency_penalty = 0;
    String FLogit_bias;
    int32_t FMaxTokens = 0;
    String FModel;
    int32_t FN = 0;
    double FPresence_penalty = 0;
    TqzvArrayOfString FStop;
    bool FStream = false;
    double FTemperature = 0;
    double FTop_p = 0;
    String FUser;
};

class TqzvOpenAIClass_Request_ChatCompletion : public TqzvOpenAIClass_Request_Completion_Base {
public:
    using TqzvOpenAIClass_Request_Completion_Base::TqzvOpenAIClass_Request_Completion_Base;

    // Owned: the request frees its messages.
    TqzvOpenAIArray_Request_Completion_Messages& Messages() { return FMessages; }
    const TqzvOpenAIArray_Request_Completion_Messages& Messages() const { return FMessages; }

protected:
    // "messages": "role" and "content" of each message, both always.
    void DoWriteInput() override;

private:
    TqzvOpenAIArray_Request_Completion_Messages FMessages;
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

// The token counts of a chat completion, a completion and an edit.
class TqzvOpenAIClass_Response_Usage : public TqzvOpenAIClass {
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

class TqzvOpenAIClass_Response_ChatCompletion_Usage : public TqzvOpenAIClass_Response_Usage {
public:
    using TqzvOpenAIClass_Response_Usage::TqzvOpenAIClass_Response_Usage;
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

//--- Completion and edit requests ----------------------------------------------------------

// best_of first, the prompt after the model.
class TqzvOpenAIClass_Request_Completion : public TqzvOpenAIClass_Request_Completion_Base {
public:
    using TqzvOpenAIClass_Request_Completion_Base::TqzvOpenAIClass_Request_Completion_Base;
    TqzvOpenAIClass_Request_Completion() : FBestOf(1) {}

    int32_t BestOf() const { return FBestOf; }
    void SetBestOf(int32_t AValue) { FBestOf = AValue; }
    const String& Prompt() const { return FPrompt; }
    void SetPrompt(const String& AValue) { FPrompt = AValue; }

protected:
    void DoWriteLead() override;
    void DoWriteInput() override;

private:
    int32_t FBestOf = 0;
    String FPrompt;
};

class TqzvOpenAIClass_Request_Edit : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;
    TqzvOpenAIClass_Request_Edit() : FN(1), FTemperature(1.0), FTopP(1.0) {}

    const String& Model() const { return FModel; }
    void SetModel(const String& AValue) { FModel = AValue; }
    const String& Input() const { return FInput; }
    void SetInput(const String& AValue) { FInput = AValue; }
    const String& Instruction() const { return FInstruction; }
    void SetInstruction(const String& AValue) { FInstruction = AValue; }
    int32_t N() const { return FN; }
    void SetN(int32_t AValue) { FN = AValue; }
    // Always sent, so 0 can be asked for.
    double Temperature() const { return FTemperature; }
    void SetTemperature(double AValue) { FTemperature = AValue; }
    double TopP() const { return FTopP; }
    void SetTopP(double AValue) { FTopP = AValue; }

protected:
    void DoWrite() override;

private:
    String FModel;
    String FInput;
    String FInstruction;
    int32_t FN = 0;
    double FTemperature = 0;
    double FTopP = 0;
};

//--- Image and embeddings requests ---------------------------------------------------------

// What every image request sends.
class TqzvOpenAIClass_Request_Image_Base : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;
    TqzvOpenAIClass_Request_Image_Base() : FN(1), FResponseFormat("url") {}

    int32_t N() const { return FN; }
    void SetN(int32_t AValue) { FN = AValue; }
    const String& ResponseFormat() const { return FResponseFormat; }
    void SetResponseFormat(const String& AValue) { FResponseFormat = AValue; }
    const String& Size() const { return FSize; }
    void SetSize(const String& AValue) { FSize = AValue; }
    const String& User() const { return FUser; }
    void SetUser(const String& AValue) { FUser = AValue; }

protected:
    void DoWrite() override;

private:
    int32_t FN = 0;
    String FResponseFormat;
    String FSize;
    String FUser;
};

class TqzvOpenAIClass_Request_Image : public TqzvOpenAIClass_Request_Image_Base {
public:
    using TqzvOpenAIClass_Request_Image_Base::TqzvOpenAIClass_Request_Image_Base;

    const String& Prompt() const { return FPrompt; }
    void SetPrompt(const String& AValue) { FPrompt = AValue; }

protected:
    void DoWrite() override;

private:
    String FPrompt;
};

// Sent as a multipart form: "image" and "mask" become file parts of the
// files they name, the other members form fields.
class TqzvOpenAIClass_Request_Image_Edit : public TqzvOpenAIClass_Request_Image {
public:
    using TqzvOpenAIClass_Request_Image::TqzvOpenAIClass_Request_Image;

    // File paths.
    const String& Image() const { return FImage; }
    void SetImage(const String& AValue) { FImage = AValue; }
    const String& Mask() const { return FMask; }
    void SetMask(const String& AValue) { FMask = AValue; }

protected:
    void DoWrite() override;

private:
    String FImage;
    String FMask;
};

// Sent as a multipart form with "image" as the file part.
class TqzvOpenAIClass_Request_Image_Variation : public TqzvOpenAIClass_Request_Image_Base {
public:
    using TqzvOpenAIClass_Request_Image_Base::TqzvOpenAIClass_Request_Image_Base;

    // A file path.
    const String& Image() const { return FImage; }
    void SetImage(const String& AValue) { FImage = AValue; }

protected:
    void DoWrite() override;

private:
    String FImage;
};

// Writes the members of an image request first (so "n" 1 and
// "response_format" "url" by default), then its own. Its User is a second
// one beside the inherited: when both are set, this one is the value of
// "user".
class TqzvOpenAIClass_Request_Embeddings : public TqzvOpenAIClass_Request_Image {
public:
    using TqzvOpenAIClass_Request_Image::TqzvOpenAIClass_Request_Image;

    const String& Model() const { return FModel; }
    void SetModel(const String& AValue) { FModel = AValue; }
    const String& Input() const { return FInput; }
    void SetInput(const String& AValue) { FInput = AValue; }
    const String& User() const { return FUser; }
    void SetUser(const String& AValue) { FUser = AValue; }

protected:
    void DoWrite() override;

private:
    String FModel;
    String FInput;
    String FUser;
};

//--- Fine-tune, file and moderation requests -----------------------------------------------

class TqzvOpenAIClass_Request_FineTune : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;
    TqzvOpenAIClass_Request_FineTune() : FNEpochs(4), FPromptLossWeight(0.01) {}

    int32_t BatchSize() const { return FBatchSize; }
    void SetBatchSize(int32_t AValue) { FBatchSize = AValue; }
    TqzvArrayOfDouble& ClassificationBetas() { return FClassificationBetas; }
    const TqzvArrayOfDouble& ClassificationBetas() const { return FClassificationBetas; }
    void SetClassificationBetas(const TqzvArrayOfDouble& AValue) { FClassificationBetas = AValue; }
    const String& ClassificationPositiveClass() const { return FClassificationPositiveClass; }
    void SetClassificationPositiveClass(const String& AValue) { FClassificationPositiveClass = AValue; }
    int32_t ClassificationNClasses() const { return FClassificationNClasses; }
    void SetClassificationNClasses(int32_t AValue) { FClassificationNClasses = AValue; }
    // Always sent.
    bool ComputeClassificationMetrics() const { return FComputeClassificationMetrics; }
    void SetComputeClassificationMetrics(bool AValue) { FComputeClassificationMetrics = AValue; }
    double LearningRateMultiplier() const { return FLearningRateMultiplier; }
    void SetLearningRateMultiplier(double AValue) { FLearningRateMultiplier = AValue; }
    const String& Model() const { return FModel; }
    void SetModel(const String& AValue) { FModel = AValue; }
    int32_t NEpochs() const { return FNEpochs; }
    void SetNEpochs(int32_t AValue) { FNEpochs = AValue; }
    double PromptLossWeight() const { return FPromptLossWeight; }
    void SetPromptLossWeight(double AValue) { FPromptLossWeight = AValue; }
    const String& Suffix() const { return FSuffix; }
    void SetSuffix(const String& AValue) { FSuffix = AValue; }
    const String& TrainingFile() const { return FTrainingFile; }
    void SetTrainingFile(const String& AValue) { FTrainingFile = AValue; }
    const String& ValidationFile() const { return FValidationFile; }
    void SetValidationFile(const String& AValue) { FValidationFile = AValue; }

protected:
    void DoWrite() override;

private:
    int32_t FBatchSize = 0;
    TqzvArrayOfDouble FClassificationBetas;
    String FClassificationPositiveClass;
    int32_t FClassificationNClasses = 0;
    bool FComputeClassificationMetrics = false;
    double FLearningRateMultiplier = 0;
    String FModel;
    int32_t FNEpochs = 0;
    double FPromptLossWeight = 0;
    String FSuffix;
    String FTrainingFile;
    String FValidationFile;
};

// Sent as a multipart form with "file" as the file part.
class TqzvOpenAIClass_Request_UploadFile : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    // A file path.
    const String& Filename() const { return FFilename; }
    void SetFilename(const String& AValue) { FFilename = AValue; }
    const String& Purpose() const { return FPurpose; }
    void SetPurpose(const String& AValue) { FPurpose = AValue; }

protected:
    void DoWrite() override;

private:
    String FFilename;
    String FPurpose;
};

class TqzvOpenAIClass_Request_Moderation : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const String& Model() const { return FModel; }
    void SetModel(const String& AValue) { FModel = AValue; }
    const String& Input() const { return FInput; }
    void SetInput(const String& AValue) { FInput = AValue; }

protected:
    void DoWrite() override;

private:
    String FModel;
    String FInput;
};

//--- Completion and edit responses ---------------------------------------------------------

// Times are Unix seconds, file sizes bytes: both 64-bit.

class TqzvOpenAIClass_Response_Completion_Choices : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const String& FinishReason() const { return FFinishReason; }
    int32_t Index() const { return FIndex; }
    const String& Text() const { return FText; }

protected:
    void DoRead() override;

private:
    String FFinishReason;
    int32_t FIndex = 0;
    String FText;
};

class TqzvOpenAIClass_Response_Completion_Usage : public TqzvOpenAIClass_Response_Usage {
public:
    using TqzvOpenAIClass_Response_Usage::TqzvOpenAIClass_Response_Usage;
};

using TqzvOpenAIArray_Response_Completion_Choices = std::vector<TOwned<TqzvOpenAIClass_Response_Completion_Choices>>;

class TqzvOpenAIClass_Response_Completion : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const TqzvOpenAIArray_Response_Completion_Choices& Choices() const { return FChoices; }
    int64_t Created() const { return FCreated; }
    const String& Id() const { return FId; }
    const String& Model() const { return FModel; }
    const String& Object() const { return FObject; }
    // Never null: a reply without "usage" gives zero counts.
    TqzvOpenAIClass_Response_Completion_Usage* Usage();

protected:
    void DoRead() override;

private:
    TqzvOpenAIArray_Response_Completion_Choices FChoices;
    int64_t FCreated = 0;
    String FId;
    String FModel;
    String FObject;
    TOwned<TqzvOpenAIClass_Response_Completion_Usage> FUsage;
};

class TqzvOpenAIClass_Response_Edit_Choices : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    int32_t Index() const { return FIndex; }
    const String& Text() const { return FText; }

protected:
    void DoRead() override;

private:
    int32_t FIndex = 0;
    String FText;
};

class TqzvOpenAIClass_Response_Edit_Usage : public TqzvOpenAIClass_Response_Usage {
public:
    using TqzvOpenAIClass_Response_Usage::TqzvOpenAIClass_Response_Usage;
};

using TqzvOpenAIArray_Response_Edit_Choices = std::vector<TOwned<TqzvOpenAIClass_Response_Edit_Choices>>;

class TqzvOpenAIClass_Response_Edit : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const TqzvOpenAIArray_Response_Edit_Choices& Choices() const { return FChoices; }
    int64_t Created() const { return FCreated; }
    const String& Object() const { return FObject; }
    // Never null: a reply without "usage" gives zero counts.
    TqzvOpenAIClass_Response_Edit_Usage* Usage();

protected:
    void DoRead() override;

private:
    TqzvOpenAIArray_Response_Edit_Choices FChoices;
    int64_t FCreated = 0;
    String FObject;
    TOwned<TqzvOpenAIClass_Response_Edit_Usage> FUsage;
};

//--- Image and embeddings responses --------------------------------------------------------

class TqzvOpenAIClass_Response_Image_Data : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const String& Url() const { return FUrl; }
    const String& B64_json() const { return FB64_json; }

protected:
    void DoRead() override;

private:
    String FUrl;
    String FB64_json;
};

using TqzvOpenAIArray_Response_Image_Data = std::vector<TOwned<TqzvOpenAIClass_Response_Image_Data>>;

class TqzvOpenAIClass_Response_Image : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const TqzvOpenAIArray_Response_Image_Data& Data() const { return FData; }
    int64_t Created() const { return FCreated; }

protected:
    void DoRead() override;

private:
    TqzvOpenAIArray_Response_Image_Data FData;
    int64_t FCreated = 0;
};

class TqzvOpenAIClass_Response_Image_Edit : public TqzvOpenAIClass_Response_Image {
public:
    using TqzvOpenAIClass_Response_Image::TqzvOpenAIClass_Response_Image;
};

class TqzvOpenAIClass_Response_Image_Variation : public TqzvOpenAIClass_Response_Image {
public:
    using TqzvOpenAIClass_Response_Image::TqzvOpenAIClass_Response_Image;
};

class TqzvOpenAIClass_Response_Embeddings_Data : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const TqzvArrayOfDouble& Embedding() const { return FEmbedding; }
    int32_t Index() const { return FIndex; }
    const String& Object() const { return FObject; }

protected:
    void DoRead() override;

private:
    TqzvArrayOfDouble FEmbedding;
    int32_t FIndex = 0;
    String FObject;
};

class TqzvOpenAIClass_Response_Embeddings_Usage : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    int32_t PromptTokens() const { return FPromptTokens; }
    int32_t TotalTokens() const { return FTotalTokens; }

protected:
    void DoRead() override;

private:
    int32_t FPromptTokens = 0;
    int32_t FTotalTokens = 0;
};

using TqzvOpenAIArray_Response_Embeddings_Data = std::vector<TOwned<TqzvOpenAIClass_Response_Embeddings_Data>>;

class TqzvOpenAIClass_Response_Embeddings : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const TqzvOpenAIArray_Response_Embeddings_Data& Data() const { return FData; }
    const String& Model() const { return FModel; }
    const String& Object() const { return FObject; }
    // Never null: a reply without "usage" gives zero counts.
    TqzvOpenAIClass_Response_Embeddings_Usage* Usage();

protected:
    void DoRead() override;

private:
    TqzvOpenAIArray_Response_Embeddings_Data FData;
    String FModel;
    String FObject;
    TOwned<TqzvOpenAIClass_Response_Embeddings_Usage> FUsage;
};

//--- File responses ------------------------------------------------------------------------

class TqzvOpenAIClass_Response_File : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    int64_t Bytes() const { return FBytes; }
    int64_t CreatedAt() const { return FCreatedAt; }
    const String& Filename() const { return FFilename; }
    const String& Id() const { return FId; }
    const String& Object() const { return FObject; }
    const String& Purpose() const { return FPurpose; }

protected:
    void DoRead() override;

private:
    int64_t FBytes = 0;
    int64_t FCreatedAt = 0;
    String FFilename;
    String FId;
    String FObject;
    String FPurpose;
};

using TqzvOpenAIArray_Response_File = std::vector<TOwned<TqzvOpenAIClass_Response_File>>;

class TqzvOpenAIClass_Response_Files : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const TqzvOpenAIArray_Response_File& Data() const { return FData; }
    const String& Object() const { return FObject; }

protected:
    void DoRead() override;

private:
    TqzvOpenAIArray_Response_File FData;
    String FObject;
};

// The reply of deleting a file or a fine-tuned model.
class TqzvOpenAIClass_Response_Delete : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const String& Id() const { return FId; }
    const String& Object() const { return FObject; }
    bool Deleted() const { return FDeleted; }

protected:
    void DoRead() override;

private:
    String FId;
    String FObject;
    bool FDeleted = false;
};

//--- Fine-tune responses -------------------------------------------------------------------

class TqzvOpenAIClass_Response_FineTune_HyperParams : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    int32_t BatchSize() const { return FBatchSize; }
    double LearningRateMultiplier() const { return FLearningRateMultiplier; }
    int32_t NEpochs() const { return FNEpochs; }
    double PromptLossWeight() const { return FPromptLossWeight; }

protected:
    void DoRead() override;

private:
    int32_t FBatchSize = 0;
    double FLearningRateMultiplier = 0;
    int32_t FNEpochs = 0;
    double FPromptLossWeight = 0;
};

class TqzvOpenAIClass_Response_FineTune_Event : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    int64_t CreatedAt() const { return FCreatedAt; }
    const String& Level() const { return FLevel; }
    const String& Message() const { return FMessage; }
    const String& Object() const { return FObject; }

protected:
    void DoRead() override;

private:
    int64_t FCreatedAt = 0;
    String FLevel;
    String FMessage;
    String FObject;
};

using TqzvOpenAIArray_Response_FineTune_Event = std::vector<TOwned<TqzvOpenAIClass_Response_FineTune_Event>>;

class TqzvOpenAIClass_Response_FineTune : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    int64_t CreatedAt() const { return FCreatedAt; }
    const TqzvOpenAIArray_Response_FineTune_Event& Events() const { return FEvents; }
    // Never null: a reply without "hyperparams" gives zeros.
    TqzvOpenAIClass_Response_FineTune_HyperParams* Hyperparams();
    const String& Id() const { return FId; }
    const String& Model() const { return FModel; }
    const String& Object() const { return FObject; }
    const String& OrganizationId() const { return FOrganizationId; }
    const TqzvOpenAIArray_Response_File& ResultFiles() const { return FResultFiles; }
    const String& Status() const { return FStatus; }
    const TqzvOpenAIArray_Response_File& TrainingFiles() const { return FTrainingFiles; }
    int64_t UpdatedAt() const { return FUpdatedAt; }
    const TqzvOpenAIArray_Response_File& ValidationFiles() const { return FValidationFiles; }

protected:
    void DoRead() override;

private:
    int64_t FCreatedAt = 0;
    TqzvOpenAIArray_Response_FineTune_Event FEvents;
    TOwned<TqzvOpenAIClass_Response_FineTune_HyperParams> FHyperparams;
    String FId;
    String FModel;
    String FObject;
    String FOrganizationId;
    TqzvOpenAIArray_Response_File FResultFiles;
    String FStatus;
    TqzvOpenAIArray_Response_File FTrainingFiles;
    int64_t FUpdatedAt = 0;
    TqzvOpenAIArray_Response_File FValidationFiles;
};

using TqzvOpenAIArray_Response_FineTune = std::vector<TOwned<TqzvOpenAIClass_Response_FineTune>>;

class TqzvOpenAIClass_Response_FineTunes : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const TqzvOpenAIArray_Response_FineTune& Data() const { return FData; }
    const String& Object() const { return FObject; }

protected:
    void DoRead() override;

private:
    TqzvOpenAIArray_Response_FineTune FData;
    String FObject;
};

class TqzvOpenAIClass_Response_FineTune_Events : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const TqzvOpenAIArray_Response_FineTune_Event& Data() const { return FData; }
    const String& Object() const { return FObject; }

protected:
    void DoRead() override;

private:
    TqzvOpenAIArray_Response_FineTune_Event FData;
    String FObject;
};

//--- Model responses -----------------------------------------------------------------------

class TqzvOpenAIClass_Response_Model_Permission : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    bool AllowCreateEngine() const { return FAllowCreateEngine; }
    bool AllowFineTuning() const { return FAllowFineTuning; }
    bool AllowSearchIndices() const { return FAllowSearchIndices; }
    bool AllowView() const { return FAllowView; }
    int64_t Created() const { return FCreated; }
    const String& Id() const { return FId; }
    bool IsBlocking() const { return FIsBlocking; }
    const String& Object() const { return FObject; }
    const String& Organization() const { return FOrganization; }
    bool AllowLogprobs() const { return FAllowLogprobs; }
    bool AllowSampling() const { return FAllowSampling; }

protected:
    void DoRead() override;

private:
    bool FAllowCreateEngine = false;
    bool FAllowFineTuning = false;
    bool FAllowSearchIndices = false;
    bool FAllowView = false;
    int64_t FCreated = 0;
    String FId;
    bool FIsBlocking = false;
    String FObject;
    String FOrganization;
    bool FAllowLogprobs = false;
    bool FAllowSampling = false;
};

using TqzvOpenAIArray_Response_Model_Permission = std::vector<TOwned<TqzvOpenAIClass_Response_Model_Permission>>;

class TqzvOpenAIClass_Response_Model_Data : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    int64_t Created() const { return FCreated; }
    const String& Id() const { return FId; }
    const String& Object() const { return FObject; }
    const String& OwnedBy() const { return FOwnedBy; }
    const TqzvOpenAIArray_Response_Model_Permission& Permission() const { return FPermission; }
    const String& Root() const { return FRoot; }

protected:
    void DoRead() override;

private:
    int64_t FCreated = 0;
    String FId;
    String FObject;
    String FOwnedBy;
    TqzvOpenAIArray_Response_Model_Permission FPermission;
    String FRoot;
};

// The reply of GetModel.
class TqzvOpenAI_Response_Model_Class : public TqzvOpenAIClass_Response_Model_Data {
public:
    using TqzvOpenAIClass_Response_Model_Data::TqzvOpenAIClass_Response_Model_Data;
};

using TqzvOpenAIArray_Response_Model_Data = std::vector<TOwned<TqzvOpenAIClass_Response_Model_Data>>;

class TqzvOpenAIClass_Response_Models : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const TqzvOpenAIArray_Response_Model_Data& Data() const { return FData; }
    const String& Object() const { return FObject; }

protected:
    void DoRead() override;

private:
    TqzvOpenAIArray_Response_Model_Data FData;
    String FObject;
};

//--- Moderation response -------------------------------------------------------------------

// The seven categories of a moderation result, each a TValue: flags
// (Boolean) or scores (Double).
template <class TValue>
class TqzvOpenAIModerationCategories : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    TValue Hate() const { return FHate; }
    TValue HateThreatening() const { return FHateThreatening; }
    TValue SelfHarm() const { return FSelfHarm; }
    TValue Sexual() const { return FSexual; }
    TValue SexualMinors() const { return FSexualMinors; }
    TValue Violence() const { return FViolence; }
    TValue ViolenceGraphic() const { return FViolenceGraphic; }

protected:
    void DoRead() override;

private:
    TValue FHate{};
    TValue FHateThreatening{};
    TValue FSelfHarm{};
    TValue FSexual{};
    TValue FSexualMinors{};
    TValue FViolence{};
    TValue FViolenceGraphic{};
};

extern template class TqzvOpenAIModerationCategories<bool>;
extern template class TqzvOpenAIModerationCategories<double>;

class TqzvOpenAIClass_Response_Moderation_Results_Categories : public TqzvOpenAIModerationCategories<bool> {
public:
    using TqzvOpenAIModerationCategories<bool>::TqzvOpenAIModerationCategories;
};

class TqzvOpenAIClass_Response_Moderation_Results_CategoryScores : public TqzvOpenAIModerationCategories<double> {
public:
    using TqzvOpenAIModerationCategories<double>::TqzvOpenAIModerationCategories;
};

class TqzvOpenAIClass_Response_Moderation_Results : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    // Never null: a result without the member gives False or 0 throughout.
    TqzvOpenAIClass_Response_Moderation_Results_Categories* Categories();
    TqzvOpenAIClass_Response_Moderation_Results_CategoryScores* CategoryScores();
    bool Flagged() const { return FFlagged; }

protected:
    void DoRead() override;

private:
    TOwned<TqzvOpenAIClass_Response_Moderation_Results_Categories> FCategories;
    TOwned<TqzvOpenAIClass_Response_Moderation_Results_CategoryScores> FCategoryScores;
    bool FFlagged = false;
};

using TqzvOpenAIArray_Response_Moderation_Results = std::vector<TOwned<TqzvOpenAIClass_Response_Moderation_Results>>;

class TqzvOpenAIClass_Response_Moderation : public TqzvOpenAIClass {
public:
    using TqzvOpenAIClass::TqzvOpenAIClass;

    const String& Id() const { return FId; }
    const String& Model() const { return FModel; }
    const TqzvOpenAIArray_Response_Moderation_Results& Results() const { return FResults; }

protected:
    void DoRead() override;

private:
    String FId;
    String FModel;
    TqzvOpenAIArray_Response_Moderation_Results FResults;
};

//--- Options -------------------------------------------------------------------------------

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

//--- Requests on the wire ------------------------------------------------------------------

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

//--- The client ----------------------------------------------------------------------------

// The transport: every request goes to "https://" + APIHost() + the path,
// with the bearer header lines of OpenAIOptions() built afresh. Replies are
// handed over as text, decoded once: a JSON POST's as UTF-8, the others by
// the charset the reply names (UTF-8 when it names none); an HTTP error
// raises with the reply's body appended, or goes to OnHTTPAPIException,
// and the primitive then gives the empty text.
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
    // parts of a multipart/form-data body in order: "file", "image" and
    // "mask" (in that case) file parts of the file the value names, every
    // other member a UTF-8 text field sent as it is.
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
    TOwned<TqzvOpenAIClass_Response_Models> GetModels();
    TOwned<TqzvOpenAI_Response_Model_Class> GetModel(const String& aModel);
    TOwned<TqzvOpenAIClass_Response_Completion> CreateCompletion(TqzvOpenAIClass_Request_Completion& aRequest);
    TOwned<TqzvOpenAIClass_Response_Edit> CreateEdit(TqzvOpenAIClass_Request_Edit& aRequest);
    TOwned<TqzvOpenAIClass_Response_Image> CreateImage(TqzvOpenAIClass_Request_Image& aRequest);
    TOwned<TqzvOpenAIClass_Response_Image_Edit> CreateImageEdit(TqzvOpenAIClass_Request_Image_Edit& aRequest);
    TOwned<TqzvOpenAIClass_Response_Image_Variation> CreateImageVariation(
        TqzvOpenAIClass_Request_Image_Variation& aRequest);
    TOwned<TqzvOpenAIClass_Response_Embeddings> CreateEmbeddings(TqzvOpenAIClass_Request_Embeddings& aRequest);
    TOwned<TqzvOpenAIClass_Response_Files> ListFiles();
    TOwned<TqzvOpenAIClass_Response_File> UploadFile(TqzvOpenAIClass_Request_UploadFile& aRequest);
    TOwned<TqzvOpenAIClass_Response_Delete> DeleteFile(const String& aFileId);
    TOwned<TqzvOpenAIClass_Response_File> RetrieveFile(const String& aFileId);
    // The reply text itself.
    String RetrieveFileContent(const String& aFileId);
    TOwned<TqzvOpenAIClass_Response_FineTune> CreateFineTune(TqzvOpenAIClass_Request_FineTune& aRequest);
    TOwned<TqzvOpenAIClass_Response_FineTunes> ListFineTunes();
    TOwned<TqzvOpenAIClass_Response_FineTune> RetrieveFineTune(const String& aFineTuneId);
    TOwned<TqzvOpenAIClass_Response_FineTune> CancelFineTune(const String& aFineTuneId);
    TOwned<TqzvOpenAIClass_Response_FineTune_Events> ListFineTuneEvents(const String& aFineTuneId);
    TOwned<TqzvOpenAIClass_Response_Delete> DeleteFineTuneModel(const String& aModel);
    TOwned<TqzvOpenAIClass_Response_Moderation> CreateModeration(TqzvOpenAIClass_Request_Moderation& aRequest);

private:
    // Records into the request's Filename, or into the private temporary
    // folder's ADefaultName, which the request then holds.
    void RecordInto(TqzvOpenAIClass_Request_Audio& aRequest, const char* ADefaultName, uint32_t aTime);
};

}  // namespace qzv
