/*
 * Builds JSON requests for the OpenAI REST API, sends them over HTTPS and reads the replies. A
 * typed call turns its request object into text with AsString, hands the text to a Do method that
 * knows the verb and path, and reads the answer into a response object. The underscore calls build
 * small documents from plain strings and return the reply text unparsed. Both kinds end in
 * DoAPIGet, DoAPIPost, DoPostMultipart or DoAPIDelete, which apply the log options and build the
 * credential headers anew for each request. A message object keeps one JSON document that its
 * reading and writing share.
 */
#include "ai/openai/qzvHTTP_API_OpenAI.h"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/MMSystem.h"
#include "security_http/http/qzvIdMultipartFormData.h"

namespace qzv {

namespace {

// A member's value as a Double: JSON numbers have a decimal point whatever
// the locale says.
double VariantDouble(const Variant& AValue) {
    double LResult;
    // A text value is tried first with the invariant settings, so "0.5" reads as 0.5 even where
    // the locale's decimal sign is a comma. Other values fall through to the variant's own
    // conversion.
    if (const String* LText = AValue.StringPtr(); LText && TryStrToFloat(*LText, LResult, TFormatSettings::Invariant()))
        return LResult;
    return AValue.AsDouble();
}

// The text must parse and its root must not be an array, so "[1]" is refused just like malformed
// text.
bool IsJSONObjectText(const String& AText) {
    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    return LDocument->Read(AText) && !LDocument->IsArray();
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as below 0x20. Tab, CR and LF are all in the refused range.
bool HasControlCharacter(std::string_view AText) {
    for (const char C : AText)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) return true;
    return false;
}

// Blanks, tabs and line ends around a pasted key.
String TrimCredential(std::string_view AText) {
    constexpr std::string_view KBlanks = " \t\r\n";
    // Only the ends are trimmed: " ab c\n" gives "ab c", and a line end in the middle stays for
    // the caller's control character check to find.
    const size_t LFirst = AText.find_first_not_of(KBlanks);
    // A text of nothing but blanks has no first character to keep, and substr would throw for
    // npos.
    if (LFirst == std::string_view::npos) return String();
    return String(AText.substr(LFirst, AText.find_last_not_of(KBlanks) - LFirst + 1));
}

// An ASCII letter or digit, or one of AOthers.
bool IsAlphaNumOr(char C, std::string_view AOthers) {
    // Plain comparisons do not depend on the C locale. Bytes from 0x80 up match none of the
    // ranges, so the letters of other scripts count as outside.
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
           AOthers.find(C) != std::string_view::npos;
}

// RFC 3986 pchar: unreserved, sub-delims, ":" and "@".
bool IsPathCharacter(char C) { return IsAlphaNumOr(C, "-._~!$&'()*+,;=:@"); }

// A host name or address with an optional port.
bool IsHostText(std::string_view AText) {
    // The loop alone would accept an empty text. It checks characters, not structure, and lets
    // both "localhost:8080" and "[::1]:443" through.
    if (AText.empty()) return false;
    for (const char C : AText)
        if (!IsAlphaNumOr(C, "-.:[]")) return false;
    return true;
}

// The text of a document holding the string pairs in order.
String PairsText(std::initializer_list<std::pair<const char*, String>> APairs) {
    // The pairs are added whatever their value, so an empty argument still becomes a member,
    // unlike with WriteString.
    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    for (const auto& [LName, LValue] : APairs) LDocument->AddPair(LName, LValue);
    return LDocument->Text();
}

// The name is appended directly, which relies on the folder text ending in its path delimiter.
String DefaultRecordingFile(const char* AName) { return PrivateTempFolder() + AName; }

// The members of a multipart request whose values name files to send (in
// that case): a mask goes as its image too, never as its local path.
bool IsFilePartName(const String& AName) { return AName == "file" || AName == "image" || AName == "mask"; }

}  // namespace

//--- TqzvOpenAIClass --------------------------------------------------------------------------

void TqzvOpenAIClass::Read(const String& AJSON) {
    // Empty text clears the document, after which the Read helpers find no members and give their
    // defaults. Malformed text throws before DoRead, so the fields keep what an earlier read put
    // there.
    TqzvJSON* LDocument = GetJSON();
    if (AJSON.empty())
        LDocument->Clear();
    else if (!LDocument->Read(AJSON))
        throw EqzvOpenAIMessageError(RSOpenAIInvalidJSON);
    DoRead();
}

// The document is made on the first call and shared by the later ones. FJSON owns it, so callers
// must not delete the pointer.
TqzvJSON* TqzvOpenAIClass::GetJSON() {
    if (!FJSON) FJSON.reset(new TqzvJSON(nullptr));
    return FJSON.get();
}

// DoWrite runs on each call, so the text shows the fields as they are now and not the document
// left by an earlier read or write.
String TqzvOpenAIClass::AsString() {
    DoWrite();
    return GetJSON()->Text();
}

// A JSON null counts as absent, so a member set to null and a missing one give the same default in
// the readers below.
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
    return LNode ? VariantDouble(LNode->Value()) : 0.0;
}

String TqzvOpenAIClass::ReadString(const String& AName) {
    const IqzvObjectJSONPtr LNode = ValueNode(AName);
    // VarToStr converts, so a member holding a number is read as its text rather than refused.
    return LNode ? VarToStr(LNode->Value()) : String();
}

// The JSON text of a nested object or list. A scalar, or a container with fewer than AMinCount
// entries, gives an empty text; with an AMinCount of 1, both {} and [] count as missing.
String TqzvOpenAIClass::NestedText(const String& AName, int32_t AMinCount) {
    const IqzvObjectJSONPtr LNode = ValueNode(AName);
    if (!LNode || (LNode->JSONType() != qzvJSONObject && LNode->JSONType() != qzvJSONList) ||
        LNode->Count() < AMinCount)
        return String();
    return VarToStr(LNode->Value());
}

// An empty list is reported as no list, so a caller gets either a null pointer or a list with at
// least one item.
IqzvObjectJSONPtr TqzvOpenAIClass::ListNode(const String& AName) {
    IqzvObjectJSONPtr LNode = ValueNode(AName);
    if (!LNode || LNode->JSONType() != qzvJSONList || LNode->Count() == 0) return IqzvObjectJSONPtr();
    return LNode;
}

void TqzvOpenAIClass::ReadDoubles(const String& AName, std::vector<double>& AArray) {
    // Cleared before the lookup, so a missing list leaves an empty array and not the numbers of an
    // earlier reply.
    AArray.clear();
    const IqzvObjectJSONPtr LList = ListNode(AName);
    if (!LList) return;
    const int32_t LCount = LList->Count();
    AArray.reserve(static_cast<size_t>(LCount));
    for (int32_t I = 0; I < LCount; ++I) {
        const IqzvObjectJSONPtr LItem = LList->Item(I);
        // A null element becomes 0 instead of being skipped, which keeps the positions: [1,null,3]
        // gives 1, 0, 3.
        AArray.push_back(LItem->JSONType() == qzvJSONNull ? 0.0 : VariantDouble(LItem->Value()));
    }
}

// Must come before the first Write call of a DoWrite. The Write helpers only add, so without the
// Clear a second AsString would start from the members of the first.
TqzvJSON* TqzvOpenAIClass::BeginWrite() {
    TqzvJSON* LDocument = GetJSON();
    LDocument->Clear();
    return LDocument;
}

// Empty values are left out, which lets the service apply its own default; the helpers below do
// the same with 0, false and empty lists. An explicit 0 or false therefore cannot be sent through
// them.
void TqzvOpenAIClass::WriteString(const String& AName, const String& AValue) {
    if (!AValue.empty()) GetJSON()->AddPair(AName, AValue);
}

void TqzvOpenAIClass::WriteInteger(const String& AName, int32_t AValue) {
    if (AValue != 0) GetJSON()->AddPair(AName, AValue);
}

void TqzvOpenAIClass::WriteDouble(const String& AName, double AValue) {
    // A NaN compares unequal to 0, so it is written (as null).
    if (AValue != 0) GetJSON()->AddPair(AName, AValue);
}

void TqzvOpenAIClass::WriteBoolean(const String& AName, bool AValue) {
    if (AValue) GetJSON()->AddPair(AName, true);
}

void TqzvOpenAIClass::WriteStrings(const String& AName, const std::vector<String>& AValue) {
    if (AValue.empty()) return;
    // Array elements have no name, hence the empty one passed to AddPair. Only an empty list is
    // left out; an empty entry inside a list is still written.
    const IqzvJSONPtr LArray = GetJSON()->AddArray(AName)->JSONObject();
    for (const String& LEntry : AValue) LArray->AddPair(String(), LEntry);
}

void TqzvOpenAIClass::WriteDoubles(const String& AName, const std::vector<double>& AValue) {
    if (AValue.empty()) return;
    const IqzvJSONPtr LArray = GetJSON()->AddArray(AName)->JSONObject();
    // Zeros are kept here, unlike in WriteDouble, since dropping one would move the later values
    // to other positions.
    for (const double LEntry : AValue) LArray->AddPair(String(), LEntry);
}

void TqzvOpenAIClass::WriteObjectText(const String& AName, const String& AText) {
    if (AText.empty()) return;
    // Bad text fails here and not at the service. The throw leaves the document half written,
    // which does no harm to a later AsString because BeginWrite clears it first.
    if (!IsJSONObjectText(AText)) throw EqzvOpenAIMessageError(Format(RSOpenAILogitBias, {AText}));
    GetJSON()->AddObject(AName, AText);
}

//--- Requests --------------------------------------------------------------------------------

void TqzvOpenAIClass_Request_Completion_Message::DoWrite() {
    BeginWrite();
    WriteString("content", FContent);
    WriteString("role", FRole);
    WriteString("name", FName);
}

// The members common to the completion requests, in a fixed order. DoWriteInput is the place where
// a derived request adds its own input, as the chat request does with its messages.
void TqzvOpenAIClass_Request_Completion_Base::DoWrite() {
    TqzvJSON* LDocument = BeginWrite();
    DoWriteLead();
    WriteDouble("frequency_penalty", FFrequency_penalty);
    WriteObjectText("logit_bias", FLogit_bias);
    WriteInteger("max_tokens", FMaxTokens);
    // Added directly, so the model is present even when it is empty; WriteString would leave it
    // out.
    LDocument->AddPair("model", FModel);
    DoWriteInput();
    WriteInteger("n", FN);
    WriteDouble("presence_penalty", FPresence_penalty);
    WriteStrings("stop", FStop);
    WriteBoolean("stream", FStream);
    // These two are added whatever their value. A temperature of 0 is a meaningful setting, and
    // WriteDouble would drop it, leaving the service to use its default.
    LDocument->AddPair("temperature", FTemperature);
    LDocument->AddPair("top_p", FTop_p);
    WriteString("user", FUser);
}

void TqzvOpenAIClass_Request_ChatCompletion::DoWriteInput() {
    // An empty list writes no "messages" member at all.
    if (FMessages.empty()) return;
    const IqzvJSONPtr LMessages = GetJSON()->AddArray("messages")->JSONObject();
    for (const auto& LMessage : FMessages) {
        // Null entries are skipped. A list of nothing but nulls therefore still writes "messages",
        // as an empty array.
        if (!LMessage) continue;
        const IqzvJSONPtr LItem = LMessages->AddObject(String())->JSONObject();
        // Added directly, so a message with empty content keeps its "content" member.
        LItem->AddPair("role", LMessage->Role());
        LItem->AddPair("content", LMessage->Content());
    }
}

void TqzvOpenAIClass_Request_Audio::DoWrite() {
    BeginWrite();
    // This is a local path, not the audio itself. DoPostMultipart recognises the member by its
    // name and sends the file's contents, so renaming the member would send the path as text.
    WriteString("file", FFilename);
    WriteString("model", FModel);
    WriteString("prompt", FPrompt);
    WriteString("response_format", FResponseFormat);
    // The temperature is held as text here, so "0" is sent and only an empty one is left out.
    WriteString("temperature", FTemperature);
}

void TqzvOpenAIClass_Request_Transcription::DoWrite() {
    // The inherited call has to come first because it clears the document; a language written
    // before it would be lost.
    TqzvOpenAIClass_Request_Audio::DoWrite();
    WriteString("language", FLanguage);
}

//--- Responses -------------------------------------------------------------------------------

void TqzvOpenAIClass_Response_ChatCompletion_Choices_Message::DoRead() {
    FRole = ReadString("role");
    FContent = ReadString("content");
}

// The message is made on demand, so a caller can use the result even when the reply had no
// "message" member. FMessage keeps the ownership.
TqzvOpenAIClass_Response_ChatCompletion_Choices_Message* TqzvOpenAIClass_Response_ChatCompletion_Choices::Message() {
    return MadeOnFirstUse(FMessage);
}

void TqzvOpenAIClass_Response_ChatCompletion_Choices::DoRead() {
    FIndex = ReadInteger("index");
    // The service may send null here while a choice is unfinished, and that reads as an empty
    // text.
    FFinishReason = ReadString("finish_reason");
    ReadObject("message", FMessage);
}

// A count missing from the reply reads as 0, so 0 can mean either no tokens or no figure given.
void TqzvOpenAIClass_Response_Usage::DoRead() {
    FCompletionTokens = ReadInteger("completion_tokens");
    FPromptTokens = ReadInteger("prompt_tokens");
    FTotalTokens = ReadInteger("total_tokens");
}

TqzvOpenAIClass_Response_ChatCompletion_Usage* TqzvOpenAIClass_Response_ChatCompletion::Usage() {
    return MadeOnFirstUse(FUsage);
}

void TqzvOpenAIClass_Response_ChatCompletion::DoRead() {
    ReadObjects("choices", FChoices);
    // Read as 64 bits because this is a Unix time in seconds, which outgrows int32_t in 2038.
    FCreated = ReadInt64("created");
    FId = ReadString("id");
    FObject = ReadString("object");
    ReadObject("usage", FUsage);
}

void TqzvOpenAIClass_Response_Audio::DoRead() { FText = ReadString("text"); }

//--- Options ---------------------------------------------------------------------------------

void TqzvHTTPOpenAILog_Options::Assign(const TPersistent& Source) {
    // A source of another class fails the cast and is left to TPersistent::Assign. An object
    // derived from this class passes, and the fields declared here are copied from it.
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
    // Copied through its own Assign, so a field added to the log options needs handling only
    // there.
    LogOptions.Assign(S->LogOptions);
}

//--- Requests on the wire ------------------------------------------------------------------------

TOwned<TStringList> NewOpenAIHeaderLines(const TqzvHTTPOpenAI_Options& AOptions) {
    // The header list is split into lines, so a line end in a credential
    // would start a header of its own.
    const String LKey = TrimCredential(AOptions.ApiKey);
    if (HasControlCharacter(LKey)) throw EqzvOpenAICredentialError(RSOpenAIInvalidApiKey);
    // The organization is checked as given, without trimming. A line end after the key is removed
    // and accepted, while one after the organization throws.
    if (HasControlCharacter(AOptions.Organization)) throw EqzvOpenAICredentialError(RSOpenAIInvalidOrganization);
    // A new list for each request, owned by the caller, which may add lines of its own as
    // DoAPIPost does.
    auto LLines = MakeOwned<TStringList>();
    LLines->Add("Authorization: Bearer " + LKey);
    if (!AOptions.Organization.empty()) LLines->Add("OpenAI-Organization: " + AOptions.Organization);
    return LLines;
}

String EncodeOpenAIPathIdentifier(const String& AIdentifier) {
    // A dot segment or an empty one would move the request to another path.
    if (AIdentifier.empty() || AIdentifier == "." || AIdentifier == "..")
        throw EqzvOpenAIIdentifierError(Format(RSOpenAIInvalidIdentifier, {AIdentifier}));
    // Whatever is not a path character is percent-encoded, including "/", "?", "#" and "%", so the
    // identifier stays one segment. "a/b" becomes "a%2Fb". An identifier that is already encoded
    // would be encoded again, "%2F" becoming "%252F", so callers pass it raw.
    constexpr char KHex[] = "0123456789ABCDEF";
    String LResult;
    LResult.reserve(AIdentifier.size());
    for (const char C : AIdentifier) {
        if (IsPathCharacter(C)) {
            LResult += C;
        } else {
            // The cast keeps the index in range: as a negative char, the byte 0xC3 would shift to
            // a negative number. As 195 it gives 12 and 3, written as "%C3".
            const auto B = static_cast<unsigned char>(C);
            LResult += '%';
            LResult += KHex[B >> 4];
            LResult += KHex[B & 0x0F];
        }
    }
    return LResult;
}

//--- TqzvHTTP_API_OpenAI_Base -----------------------------------------------------------------

TqzvHTTP_API_OpenAI_Base::TqzvHTTP_API_OpenAI_Base(TComponent* AOwner) : TqzvHTTPAPI_client(AOwner) {}

void TqzvHTTP_API_OpenAI_Base::SetAPIHost(const String& AValue) {
    // A "/", "@" or blank would put another host or path in the URL.
    if (!IsHostText(AValue)) throw EqzvOpenAIHostError(Format(RSOpenAIInvalidHost, {AValue}));
    FAPIHost = AValue;
}

String TqzvHTTP_API_OpenAI_Base::GetBaseURL() { return "https://" + FAPIHost; }

// Both parts go in as they are: APath starts with "/" and has its identifiers already encoded, and
// AQuery is encoded and comes without the "?". The derived class below puts "/v1" into the base,
// so "/models" ends up as "/v1/models" after the host.
String TqzvHTTP_API_OpenAI_Base::RequestURL(const String& APath, const String& AQuery) {
    String LURL = GetBaseURL() + APath;
    if (!AQuery.empty()) LURL += "?" + AQuery;
    return LURL;
}

// Acts only when the Enabled option differs from the client's present state. The file name is
// taken over at that switch, so a name changed in between waits for the next one.
void TqzvHTTP_API_OpenAI_Base::ApplyLogOptions() {
    const TqzvHTTPOpenAILog_Options& LLog = FOpenAIOptions.LogOptions;
    if (FLog == LLog.Enabled) return;
    FLogFileName = LLog.FileName;
    FLog = LLog.Enabled;
}

// The options are read on each call, so a changed key counts from the next request. A credential
// that is refused throws before anything is sent. The other three senders follow the same steps.
String TqzvHTTP_API_OpenAI_Base::DoAPIGet(const String& APath, const String& AQuery) {
    ApplyLogOptions();
    const TOwned<TStringList> LHeaders = NewOpenAIHeaderLines(FOpenAIOptions);
    return Get(RequestURL(APath, AQuery), LHeaders.get());
}

String TqzvHTTP_API_OpenAI_Base::DoAPIPost(const String& APath, const String& ABody, const String& AQuery) {
    ApplyLogOptions();
    const TOwned<TStringList> LHeaders = NewOpenAIHeaderLines(FOpenAIOptions);
    LHeaders->Add("Content-Type: application/json");
    return Post(RequestURL(APath, AQuery), ABody, LHeaders.get());
}

// Takes the same kind of JSON text as DoAPIPost and turns its top-level members into form parts,
// so request objects need not know how they are sent. {"file":"a.wav","model":"m"} gives one part
// with the contents of a.wav and one text part "m". No JSON content type is added to the headers,
// as a multipart request has to name its own type and boundary.
String TqzvHTTP_API_OpenAI_Base::DoPostMultipart(const String& APath, const String& ABody, const String& AQuery) {
    ApplyLogOptions();
    const TOwned<TStringList> LHeaders = NewOpenAIHeaderLines(FOpenAIOptions);
    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    if (!LDocument->Read(ABody)) throw EqzvOpenAIMessageError(RSOpenAIInvalidJSON);
    const auto LStream = MakeOwned<TIdMultiPartFormDataStream>();
    for (int32_t I = 0; I < LDocument->Count(); ++I) {
        const IqzvObjectJSONPtr LNode = LDocument->Item(I);
        // Form parts carry text, so a number such as 2 goes out as "2".
        const String LValue = VarToStr(LNode->Value());
        if (IsFilePartName(LNode->Name())) {
            // Opened here: a missing file fails before anything is sent.
            LStream->AddFile(LNode->Name(), LValue);
        } else {
            // Form text is not URL-decoded by receivers: the UTF-8 bytes go
            // as they are, never wrapped.
            LStream->AddFormField(LNode->Name(), LValue, "utf-8")->SetContentTransfer("8bit");
        }
    }
    // The body argument stays empty because the content is in LStream. The stream and the headers
    // are released only after Post has returned.
    return Post(RequestURL(APath, AQuery), String(), LHeaders.get(), LStream.get());
}

String TqzvHTTP_API_OpenAI_Base::DoAPIDelete(const String& APath, const String& AQuery) {
    ApplyLogOptions();
    const TOwned<TStringList> LHeaders = NewOpenAIHeaderLines(FOpenAIOptions);
    return Delete(RequestURL(APath, AQuery), LHeaders.get());
}

//--- TqzvHTTP_API_OpenAI_Base_Methods ----------------------------------------------------------

String TqzvHTTP_API_OpenAI_Base_Methods::GetBaseURL() { return TqzvHTTP_API_OpenAI_Base::GetBaseURL() + "/v1"; }

// Records from the wave audio device through the Windows MCI and saves the result to AFileName.
// The calling thread is blocked throughout, so a user interface thread would freeze for the length
// of the recording.
void TqzvHTTP_API_OpenAI_Base_Methods::DoRecordAudio(const String& AFileName, uint32_t ATime) {
    using namespace win;
    MCI_OPEN_PARMS LOpen;
    LOpen.lpstrDeviceType = "waveaudio";
    LOpen.lpstrElementName = "";
    // mciSendCommand returns 0 for success. The two MCI_OPEN flags tell it that the type and
    // element fields are filled in, and MCI_WAIT makes it return only once the device is open and
    // its id is in LOpen.
    if (mciSendCommand(0, MCI_OPEN, MCI_OPEN_TYPE | MCI_OPEN_ELEMENT | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&LOpen)))
        throw Exception(RSOpenAIMCIError);
    const MCIDEVICEID LDevice = LOpen.wDeviceID;
    // Set up as soon as the device is open, so that it is closed on every way out, including the
    // throws below. It must not come before the check above, when there is no valid id yet.
    const TScopeExit LClose([LDevice] { mciSendCommand(LDevice, MCI_CLOSE, MCI_WAIT, 0); });
    MCI_RECORD_PARMS LRecord;
    // MCI_TO below makes the driver use this field. MCI counts in milliseconds by default, so 5000
    // records up to the five second mark.
    LRecord.dwTo = ATime;
    if (mciSendCommand(LDevice, MCI_RECORD, MCI_TO | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&LRecord)))
        throw Exception(RSOpenAIMCINoMicrophone);
    MCI_SAVE_PARMS LSave;
    // The pointer borrows AFileName's buffer, which only has to last until the call returns;
    // MCI_WAIT delays that until the file is saved.
    LSave.lpfilename = AFileName.c_str();
    if (mciSendCommand(LDevice, MCI_SAVE, MCI_SAVE_FILE | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&LSave)))
        throw Exception(RSOpenAIMCIError);
}

// Looks for the file afterwards, so a recording that left none is reported here and not later as a
// failed upload.
void TqzvHTTP_API_OpenAI_Base_Methods::RecordAudioFile(const String& AFileName, uint32_t ATime) {
    DoRecordAudio(AFileName, ATime);
    if (!FileExists(AFileName)) throw Exception(RSOpenAIAudioFileNotCreated);
}

// The Do methods of this class take and return plain text. They settle the verb, the path and
// whether the body goes as JSON or as a form, and leave its contents to the callers.
String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateChatCompletion(const String& ABody) {
    return DoAPIPost("/chat/completions", ABody);
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoGetModels() { return DoAPIGet("/models"); }

// Encoding keeps the identifier inside its segment, and an empty one throws instead of asking for
// "/models/". The colons in a fine-tuned model's name are path characters and stay as they are.
String TqzvHTTP_API_OpenAI_Base_Methods::DoGetModel(const String& AModel) {
    return DoAPIGet("/models/" + EncodeOpenAIPathIdentifier(AModel));
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateCompletion(const String& ABody) {
    return DoAPIPost("/completions", ABody);
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateEdit(const String& ABody) { return DoAPIPost("/edits", ABody); }

String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateImage(const String& ABody) {
    return DoAPIPost("/images/generations", ABody);
}

// Edits and variations upload pictures, so they go as forms; DoCreateImage sends only a
// description and can use plain JSON.
String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateImageEdit(const String& ABody) {
    return DoPostMultipart("/images/edits", ABody);
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateImageVariation(const String& ABody) {
    return DoPostMultipart("/images/variations", ABody);
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateEmbeddings(const String& ABody) {
    return DoAPIPost("/embeddings", ABody);
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateTranscription(const String& ABody) {
    return DoPostMultipart("/audio/transcriptions", ABody);
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateTranslation(const String& ABody) {
    return DoPostMultipart("/audio/translations", ABody);
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoListFiles() { return DoAPIGet("/files"); }

String TqzvHTTP_API_OpenAI_Base_Methods::DoUploadFile(const String& ABody) { return DoPostMultipart("/files", ABody); }

String TqzvHTTP_API_OpenAI_Base_Methods::DoDeleteFile(const String& AFileId) {
    return DoAPIDelete("/files/" + EncodeOpenAIPathIdentifier(AFileId));
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoRetrieveFile(const String& AFileId) {
    return DoAPIGet("/files/" + EncodeOpenAIPathIdentifier(AFileId));
}

// Only the identifier is encoded. Encoding the suffix along with it would turn its slash into
// "%2F" and make the whole a single segment.
String TqzvHTTP_API_OpenAI_Base_Methods::DoRetrieveFileContent(const String& AFileId) {
    return DoAPIGet("/files/" + EncodeOpenAIPathIdentifier(AFileId) + "/content");
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateFineTune(const String& ABody) {
    return DoAPIPost("/fine-tunes", ABody);
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoListFineTunes() { return DoAPIGet("/fine-tunes"); }

String TqzvHTTP_API_OpenAI_Base_Methods::DoRetrieveFineTune(const String& AFineTuneId) {
    return DoAPIGet("/fine-tunes/" + EncodeOpenAIPathIdentifier(AFineTuneId));
}

// Cancelling is a POST with nothing to say beyond the path, hence the empty body.
String TqzvHTTP_API_OpenAI_Base_Methods::DoCancelFineTune(const String& AFineTuneId) {
    return DoAPIPost("/fine-tunes/" + EncodeOpenAIPathIdentifier(AFineTuneId) + "/cancel", String());
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoListFineTuneEvents(const String& AFineTuneId) {
    return DoAPIGet("/fine-tunes/" + EncodeOpenAIPathIdentifier(AFineTuneId) + "/events");
}

// A fine-tuned model is deleted under "/models" by its model name, not by the id of the fine-tune
// that made it.
String TqzvHTTP_API_OpenAI_Base_Methods::DoDeleteFineTuneModel(const String& AModel) {
    return DoAPIDelete("/models/" + EncodeOpenAIPathIdentifier(AModel));
}

String TqzvHTTP_API_OpenAI_Base_Methods::DoCreateModeration(const String& ABody) {
    return DoAPIPost("/moderations", ABody);
}

//--- TqzvHTTP_API_OpenAI_Base_Methods_Basic ----------------------------------------------------

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateChatCompletion(const String& aModel, const String& aMessage,
                                                                    const String& aRole) {
    // Built by hand because PairsText writes only flat string pairs, and the messages are an array
    // of objects. The result looks like {"model":"m","messages":[{"role":"user","content":"Hi"}]}.
    const TOwned<TqzvJSON> LDocument(new TqzvJSON(nullptr));
    LDocument->AddPair("model", aModel);
    // The chain adds the array, steps into it, appends an unnamed object and steps into that, so
    // the two pairs below land in the first message.
    const IqzvJSONPtr LMessage = LDocument->AddArray("messages")->JSONObject()->AddObject(String())->JSONObject();
    LMessage->AddPair("role", aRole);
    LMessage->AddPair("content", aMessage);
    return DoCreateChatCompletion(LDocument->Text());
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_GetModels() { return DoGetModels(); }

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_GetModel(const String& aModel) { return DoGetModel(aModel); }

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateCompletion(const String& aModel, const String& aPrompt) {
    return DoCreateCompletion(PairsText({{"model", aModel}, {"prompt", aPrompt}}));
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateEdit(const String& aModel, const String& aInstruction,
                                                          const String& aInput) {
    // Without an input the member is left out altogether; PairsText would otherwise write it with
    // an empty value.
    if (aInput.empty()) return DoCreateEdit(PairsText({{"model", aModel}, {"instruction", aInstruction}}));
    return DoCreateEdit(PairsText({{"model", aModel}, {"instruction", aInstruction}, {"input", aInput}}));
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateImage(const String& aPrompt) {
    return DoCreateImage(PairsText({{"prompt", aPrompt}}));
}

// aImage is the path of a local file. It stays a path in the JSON text until DoPostMultipart opens
// it.
String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateImageEdit(const String& aImage, const String& aPrompt) {
    return DoCreateImageEdit(PairsText({{"image", aImage}, {"prompt", aPrompt}}));
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateImageVariations(const String& aImage) {
    return DoCreateImageVariation(PairsText({{"image", aImage}}));
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateEmbeddings(const String& aModel, const String& aInput) {
    return DoCreateEmbeddings(PairsText({{"model", aModel}, {"input", aInput}}));
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranscriptionFromFile(const String& aModel,
                                                                           const String& aFilename) {
    return DoCreateTranscription(PairsText({{"file", aFilename}, {"model", aModel}}));
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranscription(const String& aModel, uint32_t aTime) {
    const String LFile = DefaultRecordingFile(KOpenAITranscriptionFile);
    // Returns only when the recording is done and throws if it fails, so no request is made
    // without a file.
    RecordAudioFile(LFile, aTime);
    return _CreateTranscriptionFromFile(aModel, LFile);
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranslationFromFile(const String& aModel,
                                                                         const String& aFilename) {
    return DoCreateTranslation(PairsText({{"file", aFilename}, {"model", aModel}}));
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranslation(const String& aModel, uint32_t aTime) {
    const String LFile = DefaultRecordingFile(KOpenAITranslationFile);
    RecordAudioFile(LFile, aTime);
    return _CreateTranslationFromFile(aModel, LFile);
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_ListFiles() { return DoListFiles(); }

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_UploadFile(const String& aFilename, const String& aPurpose) {
    return DoUploadFile(PairsText({{"file", aFilename}, {"purpose", aPurpose}}));
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_DeleteFile(const String& aFileId) { return DoDeleteFile(aFileId); }

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_RetrieveFile(const String& aFileId) {
    return DoRetrieveFile(aFileId);
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_RetrieveFileContent(const String& aFileId) {
    return DoRetrieveFileContent(aFileId);
}

// aTrainingFile is the id of a file uploaded before, not a local path: this body goes as JSON and
// nothing here opens a file.
String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateFineTune(const String& aTrainingFile) {
    return DoCreateFineTune(PairsText({{"training_file", aTrainingFile}}));
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_ListFineTunes() { return DoListFineTunes(); }

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_RetrieveFineTune(const String& aFineTuneId) {
    return DoRetrieveFineTune(aFineTuneId);
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CancelFineTune(const String& aFineTuneId) {
    return DoCancelFineTune(aFineTuneId);
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_ListFineTuneEvents(const String& aFineTuneId) {
    return DoListFineTuneEvents(aFineTuneId);
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_DeleteFineTuneModel(const String& aModel) {
    return DoDeleteFineTuneModel(aModel);
}

String TqzvHTTP_API_OpenAI_Base_Methods_Basic::_CreateModeration(const String& aInput) {
    return DoCreateModeration(PairsText({{"input", aInput}}));
}

//--- TqzvHTTP_API_OpenAI -----------------------------------------------------------------------

void TqzvHTTP_API_OpenAI::RecordInto(TqzvOpenAIClass_Request_Audio& aRequest, const char* ADefaultName,
                                     uint32_t aTime) {
    // A file name already in the request wins over the default. As the name is stored in the
    // request below, a second call with the same object records to the same path again.
    const String LFile = aRequest.Filename().empty() ? DefaultRecordingFile(ADefaultName) : aRequest.Filename();
    RecordAudioFile(LFile, aTime);
    // Set only after the recording has succeeded, so a failure leaves the request unchanged. The
    // later AsString then names the new file.
    aRequest.SetFilename(LFile);
}

namespace {

// A typed call's reply as a new T.
template <class T>
TOwned<T> Reply(const String& AText) {
    // T appears only in the return type, so each caller has to name it. The caller owns the object
    // returned.
    return TqzvOpenAIClass::Create<T>(AText);
}

}  // namespace

// The request is not const because AsString rewrites the JSON document it holds. Its fields are
// left alone, so the same object can be sent again.
TOwned<TqzvOpenAIClass_Response_ChatCompletion> TqzvHTTP_API_OpenAI::CreateChatCompletion(
    TqzvOpenAIClass_Request_ChatCompletion& aRequest) {
    return Reply<TqzvOpenAIClass_Response_ChatCompletion>(DoCreateChatCompletion(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_Transcription> TqzvHTTP_API_OpenAI::CreateTranscriptionFromFile(
    TqzvOpenAIClass_Request_Transcription& aRequest) {
    return Reply<TqzvOpenAIClass_Response_Transcription>(DoCreateTranscription(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_Transcription> TqzvHTTP_API_OpenAI::CreateTranscription(
    TqzvOpenAIClass_Request_Transcription& aRequest, uint32_t aTime) {
    // Has to come before the call below, which puts the request's file name into the text it
    // sends.
    RecordInto(aRequest, KOpenAITranscriptionFile, aTime);
    return CreateTranscriptionFromFile(aRequest);
}

TOwned<TqzvOpenAIClass_Response_Translation> TqzvHTTP_API_OpenAI::CreateTranslationFromFile(
    TqzvOpenAIClass_Request_Translation& aRequest) {
    return Reply<TqzvOpenAIClass_Response_Translation>(DoCreateTranslation(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_Translation> TqzvHTTP_API_OpenAI::CreateTranslation(
    TqzvOpenAIClass_Request_Translation& aRequest, uint32_t aTime) {
    RecordInto(aRequest, KOpenAITranslationFile, aTime);
    return CreateTranslationFromFile(aRequest);
}

TOwned<TqzvOpenAIClass_Response_Models> TqzvHTTP_API_OpenAI::GetModels() {
    return Reply<TqzvOpenAIClass_Response_Models>(DoGetModels());
}

TOwned<TqzvOpenAI_Response_Model_Class> TqzvHTTP_API_OpenAI::GetModel(const String& aModel) {
    return Reply<TqzvOpenAI_Response_Model_Class>(DoGetModel(aModel));
}

TOwned<TqzvOpenAIClass_Response_Completion> TqzvHTTP_API_OpenAI::CreateCompletion(
    TqzvOpenAIClass_Request_Completion& aRequest) {
    return Reply<TqzvOpenAIClass_Response_Completion>(DoCreateCompletion(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_Edit> TqzvHTTP_API_OpenAI::CreateEdit(TqzvOpenAIClass_Request_Edit& aRequest) {
    return Reply<TqzvOpenAIClass_Response_Edit>(DoCreateEdit(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_Image> TqzvHTTP_API_OpenAI::CreateImage(TqzvOpenAIClass_Request_Image& aRequest) {
    return Reply<TqzvOpenAIClass_Response_Image>(DoCreateImage(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_Image_Edit> TqzvHTTP_API_OpenAI::CreateImageEdit(
    TqzvOpenAIClass_Request_Image_Edit& aRequest) {
    return Reply<TqzvOpenAIClass_Response_Image_Edit>(DoCreateImageEdit(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_Image_Variation> TqzvHTTP_API_OpenAI::CreateImageVariation(
    TqzvOpenAIClass_Request_Image_Variation& aRequest) {
    return Reply<TqzvOpenAIClass_Response_Image_Variation>(DoCreateImageVariation(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_Embeddings> TqzvHTTP_API_OpenAI::CreateEmbeddings(
    TqzvOpenAIClass_Request_Embeddings& aRequest) {
    return Reply<TqzvOpenAIClass_Response_Embeddings>(DoCreateEmbeddings(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_Files> TqzvHTTP_API_OpenAI::ListFiles() {
    return Reply<TqzvOpenAIClass_Response_Files>(DoListFiles());
}

TOwned<TqzvOpenAIClass_Response_File> TqzvHTTP_API_OpenAI::UploadFile(TqzvOpenAIClass_Request_UploadFile& aRequest) {
    return Reply<TqzvOpenAIClass_Response_File>(DoUploadFile(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_Delete> TqzvHTTP_API_OpenAI::DeleteFile(const String& aFileId) {
    return Reply<TqzvOpenAIClass_Response_Delete>(DoDeleteFile(aFileId));
}

TOwned<TqzvOpenAIClass_Response_File> TqzvHTTP_API_OpenAI::RetrieveFile(const String& aFileId) {
    return Reply<TqzvOpenAIClass_Response_File>(DoRetrieveFile(aFileId));
}

// The contents come back as received, without Reply, because a stored file need not be a JSON
// document; training data, for example, has one JSON object per line.
String TqzvHTTP_API_OpenAI::RetrieveFileContent(const String& aFileId) { return DoRetrieveFileContent(aFileId); }

TOwned<TqzvOpenAIClass_Response_FineTune> TqzvHTTP_API_OpenAI::CreateFineTune(
    TqzvOpenAIClass_Request_FineTune& aRequest) {
    return Reply<TqzvOpenAIClass_Response_FineTune>(DoCreateFineTune(aRequest.AsString()));
}

TOwned<TqzvOpenAIClass_Response_FineTunes> TqzvHTTP_API_OpenAI::ListFineTunes() {
    return Reply<TqzvOpenAIClass_Response_FineTunes>(DoListFineTunes());
}

TOwned<TqzvOpenAIClass_Response_FineTune> TqzvHTTP_API_OpenAI::RetrieveFineTune(const String& aFineTuneId) {
    return Reply<TqzvOpenAIClass_Response_FineTune>(DoRetrieveFineTune(aFineTuneId));
}

// The answer is read as the fine-tune itself, in the same type as RetrieveFineTune gives, so the
// caller can look at its state without asking again.
TOwned<TqzvOpenAIClass_Response_FineTune> TqzvHTTP_API_OpenAI::CancelFineTune(const String& aFineTuneId) {
    return Reply<TqzvOpenAIClass_Response_FineTune>(DoCancelFineTune(aFineTuneId));
}

TOwned<TqzvOpenAIClass_Response_FineTune_Events> TqzvHTTP_API_OpenAI::ListFineTuneEvents(const String& aFineTuneId) {
    return Reply<TqzvOpenAIClass_Response_FineTune_Events>(DoListFineTuneEvents(aFineTuneId));
}

TOwned<TqzvOpenAIClass_Response_Delete> TqzvHTTP_API_OpenAI::DeleteFineTuneModel(const String& aModel) {
    return Reply<TqzvOpenAIClass_Response_Delete>(DoDeleteFineTuneModel(aModel));
}

TOwned<TqzvOpenAIClass_Response_Moderation> TqzvHTTP_API_OpenAI::CreateModeration(
    TqzvOpenAIClass_Request_Moderation& aRequest) {
    return Reply<TqzvOpenAIClass_Response_Moderation>(DoCreateModeration(aRequest.AsString()));
}

}  // namespace qzv
