// The request and response messages of the endpoints beside chat completion
// and transcription: completions, edits, images, embeddings, files,
// fine-tunes, models and moderations.
#include "ai/openai/qzvHTTP_API_OpenAI.h"

#include <type_traits>

namespace qzv {

//--- Completion and edit requests ----------------------------------------------------------

void TqzvOpenAIClass_Request_Completion::DoWriteLead() { WriteInteger("best_of", FBestOf); }

// The completion endpoint takes its input as one plain "prompt" string, where chat completion
// takes a list of messages.
void TqzvOpenAIClass_Request_Completion::DoWriteInput() { WriteString("prompt", FPrompt); }

void TqzvOpenAIClass_Request_Edit::DoWrite() {
    // The document is kept in a local because temperature and top_p below are added to it
    // directly.
    TqzvJSON* LDocument = BeginWrite();
    WriteString("model", FModel);
    WriteString("input", FInput);
    WriteString("instruction", FInstruction);
    WriteInteger("n", FN);
    // Both numbers bypass the Write helpers. A temperature of 0 is a meaningful setting, so moving
    // them to a helper that treats 0 as unset would change the request.
    LDocument->AddPair("temperature", FTemperature);
    LDocument->AddPair("top_p", FTopP);
}

//--- Image and embeddings requests ---------------------------------------------------------

void TqzvOpenAIClass_Request_Image_Base::DoWrite() {
    // The image requests built on this one never call BeginWrite themselves. They reach it through
    // this method, so it must run before they add fields of their own.
    BeginWrite();
    WriteInteger("n", FN);
    WriteString("response_format", FResponseFormat);
    WriteString("size", FSize);
    WriteString("user", FUser);
}

void TqzvOpenAIClass_Request_Image::DoWrite() {
    // The base goes first because it begins the document that "prompt" is then added to.
    TqzvOpenAIClass_Request_Image_Base::DoWrite();
    WriteString("prompt", FPrompt);
}

void TqzvOpenAIClass_Request_Image_Edit::DoWrite() {
    // The chain runs base, image, edit: first n, response_format, size and user, then prompt, and
    // last image and mask.
    TqzvOpenAIClass_Request_Image::DoWrite();
    WriteString("image", FImage);
    WriteString("mask", FMask);
}

void TqzvOpenAIClass_Request_Image_Variation::DoWrite() {
    // Calls the common base and not the image request, because a variation is made from a picture
    // alone and has no prompt.
    TqzvOpenAIClass_Request_Image_Base::DoWrite();
    WriteString("image", FImage);
}

void TqzvOpenAIClass_Request_Embeddings::DoWrite() {
    // Runs the image request's write first, so the fields of that chain are handled before model
    // and input are added.
    TqzvOpenAIClass_Request_Image::DoWrite();
    WriteString("model", FModel);
    WriteString("input", FInput);
    // Takes the place of an inherited "user" written above.
    WriteString("user", FUser);
}

//--- Fine-tune, file and moderation requests -----------------------------------------------

void TqzvOpenAIClass_Request_FineTune::DoWrite() {
    TqzvJSON* LDocument = BeginWrite();
    WriteInteger("batch_size", FBatchSize);
    WriteDoubles("classification_betas", FClassificationBetas);
    WriteString("classification_positive_class", FClassificationPositiveClass);
    WriteInteger("classification_n_classes", FClassificationNClasses);
    // A boolean goes to the document directly, so false is written out just as true is.
    LDocument->AddPair("compute_classification_metrics", FComputeClassificationMetrics);
    WriteDouble("learning_rate_multiplier", FLearningRateMultiplier);
    WriteString("model", FModel);
    WriteInteger("n_epochs", FNEpochs);
    WriteDouble("prompt_loss_weight", FPromptLossWeight);
    WriteString("suffix", FSuffix);
    // The training and validation files are named here one each, while the fine-tune reply is read
    // with a list for either.
    WriteString("training_file", FTrainingFile);
    WriteString("validation_file", FValidationFile);
}

void TqzvOpenAIClass_Request_UploadFile::DoWrite() {
    BeginWrite();
    // Only the file's name goes into this document, not its contents.
    WriteString("file", FFilename);
    WriteString("purpose", FPurpose);
}

void TqzvOpenAIClass_Request_Moderation::DoWrite() {
    BeginWrite();
    WriteString("model", FModel);
    WriteString("input", FInput);
}

//--- Completion and edit responses ---------------------------------------------------------

void TqzvOpenAIClass_Response_Completion_Choices::DoRead() {
    // Tells why the text ended, for example "stop" at a natural end or "length" when the token
    // limit cut it off.
    FFinishReason = ReadString("finish_reason");
    // Choices are numbered from 0, so a request with n = 3 yields indexes 0, 1 and 2.
    FIndex = ReadInteger("index");
    FText = ReadString("text");
}

TqzvOpenAIClass_Response_Completion_Usage* TqzvOpenAIClass_Response_Completion::Usage() {
    // Works on the same FUsage that DoRead fills, so what a caller gets here is the usage read
    // from the reply when there was one.
    return MadeOnFirstUse(FUsage);
}

void TqzvOpenAIClass_Response_Completion::DoRead() {
    ReadObjects("choices", FChoices);
    // Unix time in seconds. It is read as 64 bits because a signed 32-bit value ends at
    // 2147483647, in January 2038.
    FCreated = ReadInt64("created");
    FId = ReadString("id");
    FModel = ReadString("model");
    FObject = ReadString("object");
    ReadObject("usage", FUsage);
}

void TqzvOpenAIClass_Response_Edit_Choices::DoRead() {
    // An edit choice has no finish_reason to read, unlike a completion choice.
    FIndex = ReadInteger("index");
    FText = ReadString("text");
}

TqzvOpenAIClass_Response_Edit_Usage* TqzvOpenAIClass_Response_Edit::Usage() {
    return MadeOnFirstUse(FUsage);
}

void TqzvOpenAIClass_Response_Edit::DoRead() {
    ReadObjects("choices", FChoices);
    FCreated = ReadInt64("created");
    FObject = ReadString("object");
    ReadObject("usage", FUsage);
}

//--- Image and embeddings responses --------------------------------------------------------

void TqzvOpenAIClass_Response_Image_Data::DoRead() {
    // The service fills one of the two, depending on the response_format of the request: a link to
    // the picture or the picture itself.
    FUrl = ReadString("url");
    // Kept as the Base64 text that was received; nothing is decoded here.
    FB64_json = ReadString("b64_json");
}

void TqzvOpenAIClass_Response_Image::DoRead() {
    ReadObjects("data", FData);
    FCreated = ReadInt64("created");
}

void TqzvOpenAIClass_Response_Embeddings_Data::DoRead() {
    ReadDoubles("embedding", FEmbedding);
    // The position of the input this vector belongs to. Match vectors to inputs by it when several
    // were sent.
    FIndex = ReadInteger("index");
    FObject = ReadString("object");
}

void TqzvOpenAIClass_Response_Embeddings_Usage::DoRead() {
    // There is no completion count to read, since an embedding generates no text.
    FPromptTokens = ReadInteger("prompt_tokens");
    FTotalTokens = ReadInteger("total_tokens");
}

TqzvOpenAIClass_Response_Embeddings_Usage* TqzvOpenAIClass_Response_Embeddings::Usage() {
    return MadeOnFirstUse(FUsage);
}

void TqzvOpenAIClass_Response_Embeddings::DoRead() {
    ReadObjects("data", FData);
    FModel = ReadString("model");
    FObject = ReadString("object");
    ReadObject("usage", FUsage);
}

//--- File responses ------------------------------------------------------------------------

void TqzvOpenAIClass_Response_File::DoRead() {
    // Read as 64 bits, since a file of 2 GB or more would overflow a signed 32-bit size.
    FBytes = ReadInt64("bytes");
    FCreatedAt = ReadInt64("created_at");
    FFilename = ReadString("filename");
    FId = ReadString("id");
    FObject = ReadString("object");
    FPurpose = ReadString("purpose");
}

void TqzvOpenAIClass_Response_Files::DoRead() {
    ReadObjects("data", FData);
    FObject = ReadString("object");
}

void TqzvOpenAIClass_Response_Delete::DoRead() {
    FId = ReadString("id");
    FObject = ReadString("object");
    // The service's own answer on whether the object named by FId was deleted.
    FDeleted = ReadBoolean("deleted");
}

//--- Fine-tune responses -------------------------------------------------------------------

void TqzvOpenAIClass_Response_FineTune_HyperParams::DoRead() {
    // These four members have the same names as in the fine-tune request, so a renamed key has to
    // be changed in both places.
    FBatchSize = ReadInteger("batch_size");
    FLearningRateMultiplier = ReadDouble("learning_rate_multiplier");
    FNEpochs = ReadInteger("n_epochs");
    FPromptLossWeight = ReadDouble("prompt_loss_weight");
}

void TqzvOpenAIClass_Response_FineTune_Event::DoRead() {
    FCreatedAt = ReadInt64("created_at");
    FLevel = ReadString("level");
    FMessage = ReadString("message");
    FObject = ReadString("object");
}

TqzvOpenAIClass_Response_FineTune_HyperParams* TqzvOpenAIClass_Response_FineTune::Hyperparams() {
    return MadeOnFirstUse(FHyperparams);
}

void TqzvOpenAIClass_Response_FineTune::DoRead() {
    FCreatedAt = ReadInt64("created_at");
    // The job carries its events inside itself under "events"; the separate events reply below has
    // them under "data".
    ReadObjects("events", FEvents);
    ReadObject("hyperparams", FHyperparams);
    FId = ReadString("id");
    FModel = ReadString("model");
    FObject = ReadString("object");
    FOrganizationId = ReadString("organization_id");
    // Result, training and validation files are three separate lists, each read as a list even
    // when it holds a single file.
    ReadObjects("result_files", FResultFiles);
    FStatus = ReadString("status");
    ReadObjects("training_files", FTrainingFiles);
    FUpdatedAt = ReadInt64("updated_at");
    ReadObjects("validation_files", FValidationFiles);
}

void TqzvOpenAIClass_Response_FineTunes::DoRead() {
    ReadObjects("data", FData);
    FObject = ReadString("object");
}

void TqzvOpenAIClass_Response_FineTune_Events::DoRead() {
    ReadObjects("data", FData);
    FObject = ReadString("object");
}

//--- Model responses -----------------------------------------------------------------------

void TqzvOpenAIClass_Response_Model_Permission::DoRead() {
    FAllowCreateEngine = ReadBoolean("allow_create_engine");
    FAllowFineTuning = ReadBoolean("allow_fine_tuning");
    FAllowSearchIndices = ReadBoolean("allow_search_indices");
    FAllowView = ReadBoolean("allow_view");
    FCreated = ReadInt64("created");
    FId = ReadString("id");
    FIsBlocking = ReadBoolean("is_blocking");
    FObject = ReadString("object");
    FOrganization = ReadString("organization");
    FAllowLogprobs = ReadBoolean("allow_logprobs");
    FAllowSampling = ReadBoolean("allow_sampling");
}

void TqzvOpenAIClass_Response_Model_Data::DoRead() {
    FCreated = ReadInt64("created");
    FId = ReadString("id");
    FObject = ReadString("object");
    FOwnedBy = ReadString("owned_by");
    // The key is singular, but its value is an array, hence ReadObjects.
    ReadObjects("permission", FPermission);
    FRoot = ReadString("root");
}

void TqzvOpenAIClass_Response_Models::DoRead() {
    ReadObjects("data", FData);
    FObject = ReadString("object");
}

//--- Moderation response -------------------------------------------------------------------

template <class TValue>
void TqzvOpenAIModerationCategories<TValue>::DoRead() {
    // One list of category names serves both instantiations: the bool one reads verdicts, the
    // double one reads scores such as 0.02. The reader is picked at compile time, and a type other
    // than bool would go through ReadDouble.
    const auto LRead = [this](const char* AName) -> TValue {
        if constexpr (std::is_same_v<TValue, bool>)
            return ReadBoolean(AName);
        else
            return ReadDouble(AName);
    };
    FHate = LRead("hate");
    // The slash is part of a flat key. "hate/threatening" stands beside "hate" in the reply and is
    // not nested in it.
    FHateThreatening = LRead("hate/threatening");
    FSelfHarm = LRead("self-harm");
    FSexual = LRead("sexual");
    FSexualMinors = LRead("sexual/minors");
    FViolence = LRead("violence");
    FViolenceGraphic = LRead("violence/graphic");
}

// The body of DoRead is visible only in this source file, so other units link against these two
// instantiations. A further value type needs its own line here.
template class TqzvOpenAIModerationCategories<bool>;
template class TqzvOpenAIModerationCategories<double>;

TqzvOpenAIClass_Response_Moderation_Results_Categories* TqzvOpenAIClass_Response_Moderation_Results::Categories() {
    return MadeOnFirstUse(FCategories);
}

TqzvOpenAIClass_Response_Moderation_Results_CategoryScores*
TqzvOpenAIClass_Response_Moderation_Results::CategoryScores() {
    return MadeOnFirstUse(FCategoryScores);
}

void TqzvOpenAIClass_Response_Moderation_Results::DoRead() {
    // Both objects use the same category names: the first says which categories were hit, the
    // second how strongly.
    ReadObject("categories", FCategories);
    ReadObject("category_scores", FCategoryScores);
    FFlagged = ReadBoolean("flagged");
}

void TqzvOpenAIClass_Response_Moderation::DoRead() {
    FId = ReadString("id");
    FModel = ReadString("model");
    // Results are a list because one request may have several inputs checked, each with its own
    // verdict.
    ReadObjects("results", FResults);
}

}  // namespace qzv
