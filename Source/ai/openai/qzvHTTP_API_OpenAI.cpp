#include "ai/openai/qzvHTTP_API_OpenAI.h"

#include <string_view>

#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

bool IsJSONObjectText(const String& AText) {
    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    return LDocument->Read(AText) && !LDocument->IsArray();
}

bool HasControlCharacter(std::string_view AText) {
    for (const char C : AText)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) return true;
    return false;
}

// Blanks, tabs and line ends around a pasted key.
String TrimCredential(std::string_view AText) {
    constexpr std::string_view KBlanks = " \t\r\n";
    const size_t LFirst = AText.find_first_not_of(KBlanks);
    if (LFirst == std::string_view::npos) return String();
    return String(AText.substr(LFirst, AText.find_last_not_of(KBlanks) - LFirst + 1));
}

// RFC 3986 pchar: unreserved, sub-delims, ":" and "@".
bool IsPathCharacter(unsigned char C) {
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(C)) != std::string_view::npos;
}

}  // namespace

//--- TqzvOpenAIClass --------------------------------------------------------------------------

void TqzvOpenAIClass::Read(const String& AJSON) {
    TqzvJSON* LDocument = GetJSON();
    if (AJSON.empty())
        LDocument->Clear();
    else if (!LDocument->Read(AJSON))
        throw EqzvOpenAIMessageError(RSOpenAIInvalidJSON);
    DoRead();
}

TqzvJSON* TqzvOpenAIClass::GetJSON() {
    if (!FJSON) FJSON.reset(new TqzvJSON(nullptr));
    return FJSON.get();
}

String TqzvOpenAIClass::AsString() {
    DoWrite();
    return GetJSON()->Text();
}

IqzvObjectJSONPtr TqzvOpenAIClass::ValueNode(const String& AName) {
    IqzvObjectJSONPtr LNode = GetJSON()->Node(AName);
    if (LNode && LNode->JSONType() == qzvJSONNull) return IqzvObjectJSONPtr();
    return LNode;
}

bool TqzvOpenAIClass::ReadBoolean(const String& AName) {
    const IqzvObjectJSONPtr LNode = ValueNode(AName);
    return LNode ? LNode->Value().AsBoolean() : false;
}

int32_t TqzvOpenAIClass::ReadInteger(const String& AName) {
    const IqzvObjectJSONPtr LNode = ValueNode(AName);
    return LNode ? LNode->Value().AsInteger() : 0;
}

int64_t TqzvOpenAIClass::ReadInt64(const String& AName) {
    const IqzvObjectJSONPtr LNode = ValueNode(AName);
    return LNode ? LNode->Value().AsInt64() : 0;
}

double TqzvOpenAIClass::ReadDouble(const String& AName) {
    const IqzvObjectJSONPtr LNode = ValueNode(AName);
    if (!LNode) return 0.0;
    const Variant LValue = LNode->Value();
    // JSON numbers have a decimal point whatever the locale says.
    double LResult;
    if (const String* LText = LValue.StringPtr(); LText && TryStrToFloat(*LText, LResult, TFormatSettings::Invariant()))
        return LResult;
    return LValue.AsDouble();
}

String TqzvOpenAIClass::ReadString(const String& AName) {
    const IqzvObjectJSONPtr LNode = ValueNode(AName);
    return LNode ? VarToStr(LNode->Value()) : String();
}

String TqzvOpenAIClass::NestedText(const String& AName, int32_t AMinCount) {
    const IqzvObjectJSONPtr LNode = ValueNode(AName);
    if (!LNode || (LNode->JSONType() != qzvJSONObject && LNode->JSONType() != qzvJSONList) ||
        LNode->Count() < AMinCount)
        return String();
    return VarToStr(LNode->Value());
}

//--- Requests --------------------------------------------------------------------------------

void TqzvOpenAIClass_Request_Completion_Message::DoWrite() {
    TqzvJSON* LDocument = GetJSON();
    LDocument->Clear();
    if (!FContent.empty()) LDocument->AddPair("content", FContent);
    if (!FRole.empty()) LDocument->AddPair("role", FRole);
    if (!FName.empty()) LDocument->AddPair("name", FName);
}

void TqzvOpenAIClass_Request_ChatCompletion::DoWrite() {
    // Written anew each time, so a member turned off since is not sent.
    TqzvJSON* LDocument = GetJSON();
    LDocument->Clear();
    // A NaN counts as set.
    if (FFrequency_penalty != 0) LDocument->AddPair("frequency_penalty", FFrequency_penalty);
    if (!FLogit_bias.empty()) {
        if (!IsJSONObjectText(FLogit_bias)) throw EqzvOpenAIMessageError(Format(RSOpenAILogitBias, {FLogit_bias}));
        LDocument->AddObject("logit_bias", FLogit_bias);
    }
    if (FMaxTokens != 0) LDocument->AddPair("max_tokens", FMaxTokens);
    LDocument->AddPair("model", FModel);
    if (!FMessages.empty()) {
        const IqzvJSONPtr LMessages = LDocument->AddArray("messages")->JSONObject();
        for (const auto& LMessage : FMessages) {
            if (!LMessage) continue;
            const IqzvJSONPtr LItem = LMessages->AddObject(String())->JSONObject();
            LItem->AddPair("role", LMessage->Role());
            LItem->AddPair("content", LMessage->Content());
        }
    }
    if (FN != 0) LDocument->AddPair("n", FN);
    if (FPresence_penalty != 0) LDocument->AddPair("presence_penalty", FPresence_penalty);
    if (!FStop.empty()) {
        const IqzvJSONPtr LStop = LDocument->AddArray("stop")->JSONObject();
        for (const String& LEntry : FStop) LStop->AddPair(String(), LEntry);
    }
    if (FStream) LDocument->AddPair("stream", true);
    LDocument->AddPair("temperature", FTemperature);
    LDocument->AddPair("top_p", FTop_p);
    if (!FUser.empty()) LDocument->AddPair("user", FUser);
}

void TqzvOpenAIClass_Request_Audio::DoWrite() {
    TqzvJSON* LDocument = GetJSON();
    LDocument->Clear();
    if (!FFilename.empty()) LDocument->AddPair("file", FFilename);
    if (!FModel.empty()) LDocument->AddPair("model", FModel);
    if (!FPrompt.empty()) LDocument->AddPair("prompt", FPrompt);
    if (!FResponseFormat.empty()) LDocument->AddPair("response_format", FResponseFormat);
    if (!FTemperature.empty()) LDocument->AddPair("temperature", FTemperature);
}

void TqzvOpenAIClass_Request_Transcription::DoWrite() {
    TqzvOpenAIClass_Request_Audio::DoWrite();
    if (!FLanguage.empty()) GetJSON()->AddPair("language", FLanguage);
}

//--- Responses -------------------------------------------------------------------------------

void TqzvOpenAIClass_Response_ChatCompletion_Choices_Message::DoRead() {
    FRole = ReadString("role");
    FContent = ReadString("content");
}

TqzvOpenAIClass_Response_ChatCompletion_Choices_Message* TqzvOpenAIClass_Response_ChatCompletion_Choices::Message() {
    if (!FMessage) FMessage = MakeOwned<TqzvOpenAIClass_Response_ChatCompletion_Choices_Message>();
    return FMessage.get();
}

void TqzvOpenAIClass_Response_ChatCompletion_Choices::DoRead() {
    FIndex = ReadInteger("index");
    FFinishReason = ReadString("finish_reason");
    FMessage = Create<TqzvOpenAIClass_Response_ChatCompletion_Choices_Message>(NestedText("message"));
}

void TqzvOpenAIClass_Response_ChatCompletion_Usage::DoRead() {
    FCompletionTokens = ReadInteger("completion_tokens");
    FPromptTokens = ReadInteger("prompt_tokens");
    FTotalTokens = ReadInteger("total_tokens");
}

TqzvOpenAIClass_Response_ChatCompletion_Usage* TqzvOpenAIClass_Response_ChatCompletion::Usage() {
    if (!FUsage) FUsage = MakeOwned<TqzvOpenAIClass_Response_ChatCompletion_Usage>();
    return FUsage.get();
}

void TqzvOpenAIClass_Response_ChatCompletion::DoRead() {
    FChoices.clear();
    FUsage.reset();
    const IqzvObjectJSONPtr LChoices = GetJSON()->Node("choices");
    if (LChoices && LChoices->JSONType() == qzvJSONList) {
        const int32_t LCount = LChoices->Count();
        FChoices.reserve(static_cast<size_t>(LCount));
        for (int32_t I = 0; I < LCount; ++I) {
            auto LChoice = MakeOwned<TqzvOpenAIClass_Response_ChatCompletion_Choices>();
            LChoice->Read(VarToStr(LChoices->Item(I)->Value()));
            FChoices.push_back(std::move(LChoice));
        }
    }
    FCreated = ReadInt64("created");
    FId = ReadString("id");
    FObject = ReadString("object");
    const String LUsage = NestedText("usage");
    if (!LUsage.empty()) Usage()->Read(LUsage);
}

void TqzvOpenAIClass_Response_Audio::DoRead() { FText = ReadString("text"); }

//--- Options ---------------------------------------------------------------------------------

void TqzvHTTPOpenAILog_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOpenAILog_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    FileName = S->FileName;
}

void TqzvHTTPOpenAI_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOpenAI_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    ApiKey = S->ApiKey;
    Organization = S->Organization;
    LogOptions.Assign(S->LogOptions);
}

//--- Requests on the wire ------------------------------------------------------------------------

TOwned<TStringList> NewOpenAIHeaderLines(const TqzvHTTPOpenAI_Options& AOptions) {
    // The header list is split into lines, so a line end in a credential
    // would start a header of its own.
    const String LKey = TrimCredential(AOptions.ApiKey);
    if (HasControlCharacter(LKey)) throw EqzvOpenAICredentialError(RSOpenAIInvalidApiKey);
    if (HasControlCharacter(AOptions.Organization)) throw EqzvOpenAICredentialError(RSOpenAIInvalidOrganization);
    auto LLines = MakeOwned<TStringList>();
    LLines->Add("Authorization: Bearer " + LKey);
    if (!AOptions.Organization.empty()) LLines->Add("OpenAI-Organization: " + AOptions.Organization);
    return LLines;
}

String EncodeOpenAIPathIdentifier(const String& AIdentifier) {
    // A dot segment or an empty one would move the request to another path.
    if (AIdentifier.empty() || AIdentifier == "." || AIdentifier == "..")
        throw EqzvOpenAIIdentifierError(Format(RSOpenAIInvalidIdentifier, {AIdentifier}));
    constexpr char KHex[] = "0123456789ABCDEF";
    String LResult;
    LResult.reserve(AIdentifier.size());
    for (const char C : AIdentifier) {
        const auto B = static_cast<unsigned char>(C);
        if (IsPathCharacter(B)) {
            LResult += C;
        } else {
            LResult += '%';
            LResult += KHex[B >> 4];
            LResult += KHex[B & 0x0F];
        }
    }
    return LResult;
}

}  // namespace qzv
