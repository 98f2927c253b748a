// The OpenAI client against the tests' HTTPS stand-in, reached under the
// service's real host name: bearer lines, logs, multipart bodies as
// Python's email package reads them, every endpoint's verb, path and body,
// every typed call with its reply fixture, error replies, the recording
// calls, and a turn's two requests end to end.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "ai/openai/qzvHTTP_API_OpenAI.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/AudioDevices.h"
#include "security_http/http/qzvIdHTTP.h"
#include "support/AudioFixtures.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"
#include "support/HttpsStandIn.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

using test::TStandInReply;
using test::TStandInRequest;

using test::ReadTextFile;
using test::WriteTextFile;

// Lower-case hex of the text's bytes, so that it compares directly with what Python's data.hex()
// prints for the same bytes.
std::string Hex(const std::string& AText) { return test::BytesToLowerHex(test::TextBytes(AText)); }

// Python's reading of a request body: for JSON the member names in order
// and the value of each as compact JSON, one "name=value" a line; for a
// multipart form one line per part: "name|filename|content-type|
// transfer-encoding|hex of the bytes" (the file's bytes cut to their first
// 12).
std::string PythonParts(const TStandInRequest& ARequest) {
    // The script runs outside this process, so the body is judged by a parser that shares no code
    // with the client. The doubled backslashes leave Python its own escapes: '\\r\\n' here is
    // '\r\n' in the script. Each file part is cut to 12 bytes, hence 24 hex digits at most, while
    // a text field is printed whole.
    const char* KScript =
        "import sys, json, email, email.policy\n"
        "ctype = sys.argv[1]\n"
        "raw = sys.stdin.buffer.read()\n"
        "if ctype.startswith('application/json'):\n"
        "    d = json.loads(raw.decode('utf-8'))\n"
        "    for k, v in d.items():\n"
        "        print(k + '=' + json.dumps(v, ensure_ascii=False, separators=(',', ':')))\n"
        "    sys.exit(0)\n"
        "msg = email.message_from_bytes(b'Content-Type: ' + ctype.encode() + b'\\r\\n\\r\\n' + raw,\n"
        "                               policy=email.policy.HTTP)\n"
        "assert msg.is_multipart(), 'not multipart'\n"
        "for part in msg.iter_parts():\n"
        "    data = part.get_payload(decode=True)\n"
        "    if part.get_filename(): data = data[:12]\n"
        "    print('|'.join([part.get_param('name', header='content-disposition') or '',\n"
        "                    part.get_filename() or '', part.get('Content-Type', ''),\n"
        "                    part.get('Content-Transfer-Encoding', ''), data.hex()]))\n";
    // With "-c" Python puts the next argument in sys.argv[1], so the Content-Type, boundary
    // included, travels as an argument and the raw body goes in on standard input.
    const test::TSubprocessResult LResult = test::RunSubprocess(
        {"/usr/bin/python3", "-c", KScript, ARequest.Header("Content-Type")}, ARequest.Body);
    // A body that Python can't read ends the script with a non-zero code. The failure then shows
    // Python's own message, and the caller still gets whatever was printed so far.
    EXPECT_EQ(LResult.ExitCode, 0) << LResult.Errors;
    return LResult.Output;
}

// "name|filename|content-type|transfer-encoding|hex" of a text field.
std::string FieldLine(const std::string& AName, const std::string& AValue) {
    // The second column stays empty because a text field has no filename. For "model" and
    // "whisper-1" the line is model||text/plain; charset="utf-8"|8bit|776869737065722d31.
    return AName + "||text/plain; charset=\"utf-8\"|8bit|" + Hex(AValue) + "\n";
}

// A request as the stand-in got it: AMethod, ATarget, the bearer line, a
// Content-Type starting with AContentType ("": none, and no body) and, when
// ABody is given, its parts as PythonParts reads them (a JSON request with
// no ABody has an empty body).
void ExpectSent(const TStandInRequest& R, const std::string& AName, const std::string& AMethod,
                const std::string& ATarget, const std::string& AContentType, const std::string& ABody) {
    EXPECT_EQ(R.Method, AMethod) << AName;
    EXPECT_EQ(R.Target, ATarget) << AName;
    // This holds for tests that leave the key as SetUp set it and name no organization.
    EXPECT_EQ(R.Header("Authorization"), "Bearer sk-test") << AName;
    const std::string LType = R.Header("Content-Type");
    // Comparing just the leading part lets "multipart/form-data" match whatever boundary follows
    // it. An empty AContentType matches any type here, which is why the next branch tests for
    // none.
    EXPECT_EQ(LType.substr(0, AContentType.size()), AContentType) << AName;
    if (AContentType.empty()) {
        EXPECT_TRUE(LType.empty()) << AName << ": " << LType;
        EXPECT_TRUE(R.Body.empty()) << AName;
    } else if (ABody.empty() && AContentType == "application/json") {
        EXPECT_TRUE(R.Body.empty()) << AName;
    } else if (!ABody.empty()) {
        // A multipart request with an empty ABody gets past all three branches without a look at
        // its parts. The tables use that for the audio and upload forms and check them after their
        // loops.
        EXPECT_EQ(PythonParts(R), ABody) << AName;
    }
}

// The first 12 bytes of a WAV file: "RIFF", the size, "WAVE".
std::string WaveStart(const std::string& AFile) { return ReadTextFile(AFile).substr(0, 12); }

// Gives each test its own HTTPS server, client and temporary folder. A test sets up replies on
// FStandIn, calls FClient, then reads back through Requests() what reached the server. The client
// has no exception event here, so failures are thrown unless the test assigns OnHTTPAPIException.
class OpenAIClient : public ::testing::Test {
protected:
    void SetUp() override {
        test::TStandInOptions LOptions;
        LOptions.Names = {KOpenAIAPIHost};
        FStandIn = std::make_unique<test::THttpsStandIn>(LOptions);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
        // server that didn't start.
        ASSERT_TRUE(FStandIn->Start()) << FStandIn->Error();
        FStandIn->Route(KOpenAIAPIHost);
        FClient = MakeOwned<TqzvHTTP_API_OpenAI>();
        FClient->TLSOptions().RootCertFile = FStandIn->RootCertFile();
        FClient->OpenAIOptions().ApiKey = "sk-test";
    }

    // A small WAV file of speech, made once per test.
    std::string SpeechWave() {
        // The file is kept in the test's own folder and found again by later calls, so a test can
        // call this repeatedly and compare against the same bytes.
        const std::string LFile = FFolder.File("hello.wav");
        if (!std::filesystem::exists(LFile)) {
            std::string LErrors;
            // ASSERT_TRUE can't be used in a function that returns a value, so a failed synthesis
            // is recorded and the path is returned all the same.
            EXPECT_TRUE(test::MakeSpeechWave("hello there", LFile, 0.2, LErrors)) << LErrors;
        }
        return LFile;
    }

    // The list covers the whole test and grows with each request. Clearing the replies doesn't
    // shorten it, which is why the table tests count upwards.
    std::vector<TStandInRequest> Requests() { return FStandIn->Requests(); }

    // Members are destroyed in reverse order: the client goes first, then the server it talks to,
    // and last the folder that holds the files both may use.
    test::TTempFolder FFolder{"qzv_openai"};
    std::unique_ptr<test::THttpsStandIn> FStandIn;
    TOwned<TqzvHTTP_API_OpenAI> FClient;
};

//--- Transport -------------------------------------------------------------------------------

TEST_F(OpenAIClient, BearerLinesFollowTheOptions) {
    FStandIn->Reply(TStandInReply::For("GET", "/v1/models", R"({"data":[]})"));
    // The rows show that blanks and line ends around a key are trimmed, that an empty key still
    // sends the bare scheme word, and that an empty organization sends no line.
    const struct {
        const char* Key;
        const char* Organization;
        const char* Authorization;
        const char* OrganizationLine;  // "" when none is sent
    } KCases[] = {
        {"sk-test", "", "Bearer sk-test", ""},
        {"", "", "Bearer", ""},
        {"sk-test", "org-42", "Bearer sk-test", "org-42"},
        {"sk-test\r\n", "", "Bearer sk-test", ""},
        {"  sk-test\n", "org-1", "Bearer sk-test", "org-1"},
    };
    size_t LSeen = 0;
    for (const auto& C : KCases) {
        // The options are changed on one and the same client between calls, so each request has to
        // read them afresh. Headers left over from the previous row would show in the counts
        // below.
        FClient->OpenAIOptions().ApiKey = C.Key;
        FClient->OpenAIOptions().Organization = C.Organization;
        FClient->_GetModels();
        const std::vector<TStandInRequest> LRequests = Requests();
        // The macro evaluates ++LSeen once. Each call must add exactly one request, and the
        // assertion also makes back() valid.
        ASSERT_EQ(LRequests.size(), ++LSeen) << C.Key;
        const TStandInRequest& R = LRequests.back();
        EXPECT_EQ(R.Header("Host"), KOpenAIAPIHost);
        EXPECT_EQ(R.ServerName, KOpenAIAPIHost);
        EXPECT_EQ(R.Target, "/v1/models");
        EXPECT_EQ(R.HeaderCount("Authorization"), 1) << C.Key;
        // The value as received, with the blank after "Bearer" kept or not.
        const std::string LAuthorization = R.Header("Authorization");
        EXPECT_EQ(LAuthorization.substr(0, std::string(C.Authorization).size()), C.Authorization) << C.Key;
        // At most one character may follow the expected text. An empty key expects 6 characters,
        // so 6 or 7 pass. "Bearer sk-test" has 14, so an untrimmed CR and LF would give 16 and
        // fail, while untrimmed leading blanks already fail the comparison above.
        EXPECT_LE(LAuthorization.size(), std::string(C.Authorization).size() + 1) << C.Key;
        // Dereferencing the text gives its first character, which is zero for "", so the row
        // without an organization expects a count of 0.
        EXPECT_EQ(R.HeaderCount("OpenAI-Organization"), *C.OrganizationLine ? 1 : 0) << C.Key;
        if (*C.OrganizationLine) {
            EXPECT_EQ(R.Header("OpenAI-Organization"), C.OrganizationLine);
            // Both positions start at 0 and the test below is strict, so an organization line that
            // is absent can't pass as being in order.
            size_t LAuthorizationAt = 0;
            size_t LOrganizationAt = 0;
            for (size_t I = 0; I < R.Headers.size(); ++I) {
                // SameText ignores case, as header names do.
                if (SameText(R.Headers[I].first, "Authorization")) LAuthorizationAt = I;
                if (SameText(R.Headers[I].first, "OpenAI-Organization")) LOrganizationAt = I;
            }
            EXPECT_GT(LOrganizationAt, LAuthorizationAt);
        }
    }
}

TEST_F(OpenAIClient, CredentialsThatBreakHeaderLinesAreRefusedBeforeSending) {
    // A reply with an empty verb and the target "*" answers every request. It is in place here so
    // that a request sent by mistake would be answered and recorded, not fail for another reason.
    FStandIn->Reply(TStandInReply::For("", "*", "{}"));
    bool LEventCalled = false;
    // With an event assigned, failed requests go to it and are not thrown. Credential errors are
    // the exception: they must still be thrown, and the event must stay silent.
    FClient->OnHTTPAPIException = [&](TObject*, const std::exception&) { LEventCalled = true; };
    // The breaks sit inside the values: a CR alone, an LF alone, and a CR LF in the organization.
    // The test above shows that breaks at the end of a key are trimmed and accepted, so just those
    // that survive trimming are refused.
    for (const auto& [LKey, LOrganization] : std::vector<std::pair<std::string, std::string>>{
             {"sk-1\rX-Injected: 1", ""}, {"sk\n1", ""}, {"sk-1", "org\r\nX: 1"}}) {
        FClient->OpenAIOptions().ApiKey = LKey;
        FClient->OpenAIOptions().Organization = LOrganization;
        EXPECT_THROW(FClient->_GetModels(), EqzvOpenAICredentialError);
        // A GET and a JSON POST are both tried, as the check has to come before sending whatever
        // the verb.
        EXPECT_THROW(FClient->_CreateChatCompletion("m", "hi", "user"), EqzvOpenAICredentialError);
    }
    EXPECT_FALSE(LEventCalled);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(OpenAIClient, LogOptionsSwitchTheLogAndNeverHoldTheKey) {
    FStandIn->Reply(TStandInReply::For("GET", "/v1/models", R"({"data":[]})"));
    FClient->OpenAIOptions().ApiKey = "sk-secret-4711";
    const std::string LFirst = FFolder.File("first.log");
    const std::string LSecond = FFolder.File("second.log");
    // A reference to the client's own options, so the assignments below take effect without
    // setting them back.
    TqzvHTTPOpenAILog_Options& LLog = FClient->OpenAIOptions().LogOptions;

    FClient->_GetModels();  // off: no log
    // The name is set before the switch, because the file is chosen when logging goes on. The
    // later steps rely on the same rule.
    LLog.FileName = LFirst;
    LLog.Enabled = true;
    FClient->_GetModels();
    ASSERT_TRUE(std::filesystem::exists(LFirst));
    const std::string LFirstLog = ReadTextFile(LFirst);
    EXPECT_NE(LFirstLog.find("GET /v1/models"), std::string::npos);
    // The line itself is logged and the key is left out of it, so a log still shows that
    // credentials were sent.
    EXPECT_NE(LFirstLog.find("Authorization: Bearer"), std::string::npos);
    EXPECT_EQ(LFirstLog.find("sk-secret-4711"), std::string::npos);

    // A new name while the switch stays on keeps the earlier file.
    LLog.FileName = LSecond;
    FClient->_GetModels();
    EXPECT_FALSE(std::filesystem::exists(LSecond));
    // The third request went to the first file although the name had changed, so that file must
    // have grown past the size read earlier.
    EXPECT_GT(ReadTextFile(LFirst).size(), LFirstLog.size());

    // Off and on again: the new name takes effect.
    LLog.Enabled = false;
    // Measured after switching off and before the call, so any byte written while logging is off
    // would show in the comparison that follows.
    const size_t LFirstSize = ReadTextFile(LFirst).size();
    FClient->_GetModels();
    EXPECT_EQ(ReadTextFile(LFirst).size(), LFirstSize);
    LLog.Enabled = true;
    FClient->_GetModels();
    ASSERT_TRUE(std::filesystem::exists(LSecond));
    EXPECT_EQ(ReadTextFile(LSecond).find("sk-secret-4711"), std::string::npos);
    // The same size serves again: after the switch to the second file, the first one is no longer
    // written to.
    EXPECT_EQ(ReadTextFile(LFirst).size(), LFirstSize);
}

// Sends one JSON body through the string-level call and compares the resulting form with Python's
// reading. Members become parts in the order they were added.
TEST_F(OpenAIClient, MultipartFieldsArriveByteForByte) {
    FStandIn->Reply(TStandInReply::For("POST", "/v1/audio/transcriptions", R"({"text":"ok"})"));
    const std::string LWave = SpeechWave();
    std::string LPrompt;
    while (LPrompt.size() < 300) LPrompt += "palabra ";
    // "palabra " has 8 characters, so the loop stops at 304, and cutting to 300 leaves a value
    // that ends in "pala". The length is well over the 76 columns at which mail encoders usually
    // fold a line.
    LPrompt.resize(300);
    // The blanks, "&", "=", "%20" and "+" would all change under form-URL encoding or decoding, so
    // their arrival unchanged shows that neither takes place.
    const std::string LSpaced = "a value with spaces & symbols = %20 +";
    TOwned<TqzvJSON> LBody(new TqzvJSON(nullptr));
    // The member named "file" holds a path. The client sends the bytes of that file under its bare
    // name, hello.wav, and not the path as text.
    LBody->AddPair("file", LWave);
    LBody->AddPair("model", "whisper-1");
    LBody->AddPair("language", "es");
    LBody->AddPair("prompt", LPrompt);
    // The name is matched with its case, so "File" stays an ordinary text field.
    LBody->AddPair("File", "not a file part");
    // Two-byte and four-byte UTF-8 characters. The field's type declares utf-8 with 8bit, so the
    // same bytes must arrive unescaped.
    LBody->AddPair("note", "español ¿sí? \xF0\x9F\x98\x80");
    LBody->AddPair("spaced", LSpaced);
    // A JSON number has no quotes, and the form carries its text, "0.5".
    LBody->AddPair("temperature", 0.5);
    // The string-level call takes the request as JSON text and returns the reply body as it came.
    EXPECT_EQ(FClient->DoCreateTranscription(LBody->Text()), R"({"text":"ok"})");

    const std::vector<TStandInRequest> LRequests = Requests();
    ASSERT_EQ(LRequests.size(), 1u);
    const TStandInRequest& R = LRequests[0];
    EXPECT_EQ(R.Method, "POST");
    EXPECT_EQ(R.Target, "/v1/audio/transcriptions");
    // rfind with start position 0 can match just at the beginning, which makes this a prefix test
    // that allows any boundary.
    EXPECT_EQ(R.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_EQ(R.Header("Authorization"), "Bearer sk-test");
    const std::string LExpected =
        "file|hello.wav|audio/wav|binary|" + Hex(WaveStart(LWave)) + "\n" + FieldLine("model", "whisper-1") +
        FieldLine("language", "es") + FieldLine("prompt", LPrompt) + FieldLine("File", "not a file part") +
        FieldLine("note", "español ¿sí? \xF0\x9F\x98\x80") + FieldLine("spaced", LSpaced) +
        FieldLine("temperature", "0.5");
    // Everything from the first line end on is compared, which leaves out the file line. That line
    // is then checked piecemeal: 15 characters for "file|hello.wav|" and the two markers.
    const std::string LParts = PythonParts(R);
    // The file part's type follows the machine's MIME table.
    EXPECT_EQ(LParts.substr(LParts.find('\n')), LExpected.substr(LExpected.find('\n')));
    EXPECT_EQ(LParts.substr(0, 15), "file|hello.wav|");
    // RIFF lies in bytes 0 to 3 and WAVE in bytes 8 to 11, so both fall within the 12 bytes
    // PythonParts keeps.
    EXPECT_NE(LParts.find(Hex("RIFF")), std::string::npos);
    EXPECT_NE(LParts.find(Hex("WAVE")), std::string::npos);
    // A 300-character value goes on one line, without soft breaks.
    EXPECT_NE(R.Body.find(LPrompt), std::string::npos);
}

// Covers a typed call and a string-level call, since both have to open the file before they
// connect.
TEST_F(OpenAIClient, AMissingFileFailsBeforeAnythingIsSent) {
    FStandIn->Reply(TStandInReply::For("", "*", "{}"));
    TqzvOpenAIClass_Request_Transcription LRequest;
    LRequest.SetFilename(FFolder.File("missing.wav"));
    LRequest.SetModel("whisper-1");
    EXPECT_THROW(FClient->CreateTranscriptionFromFile(LRequest), Exception);
    EXPECT_THROW(FClient->_CreateImageVariations(FFolder.File("missing.png")), Exception);
    EXPECT_TRUE(Requests().empty());
}

//--- Endpoints ---------------------------------------------------------------------------------

TEST_F(OpenAIClient, EveryEndpointByVerbPathAndBody) {
    // One reply for every row, so the loop can tell a wrong verb or path from the recorded request
    // and not from a missing answer.
    FStandIn->Reply(TStandInReply::For("", "*", R"({"ok":true})"));
    const std::string LImage = FFolder.File("picture.png");
    // The 8-byte PNG signature and four dots make 12 bytes, so the cut in PythonParts loses
    // nothing and the tables can compare the whole file. The escape \x89 ends at "P", which is no
    // hex digit.
    WriteTextFile(LImage, "\x89PNG\r\n\x1a\n....");
    const std::string LData = FFolder.File("data.jsonl");
    WriteTextFile(LData, "{\"prompt\":\"a\"}\n");
    const std::string LWave = SpeechWave();
    using TCall = std::function<String(TqzvHTTP_API_OpenAI&)>;
    // Optional arguments left empty are left out of the body, as the edit without input shows. A
    // cancel is a POST with a JSON type and no body. The last rows show how identifiers are
    // encoded to stay one path segment: "a b?c#d%e" becomes a%20b%3Fc%23d%25e and "/" becomes %2F,
    // while dots and the colons of a model name stay as they are.
    const struct {
        const char* Name;
        TCall Call;
        const char* Method;
        const char* Target;
        const char* ContentType;  // "" for none
        std::string Body;         // JSON members as "name=value" lines, or the parts
    } KCases[] = {
        {"chat", [](auto& C) { return C._CreateChatCompletion("gpt-3.5-turbo", "hi", "user"); }, "POST",
         "/v1/chat/completions", "application/json",
         "model=\"gpt-3.5-turbo\"\nmessages=[{\"role\":\"user\",\"content\":\"hi\"}]\n"},
        {"models", [](auto& C) { return C._GetModels(); }, "GET", "/v1/models", "", ""},
        {"model", [](auto& C) { return C._GetModel("gpt-4"); }, "GET", "/v1/models/gpt-4", "", ""},
        {"completion", [](auto& C) { return C._CreateCompletion("m", "say"); }, "POST", "/v1/completions",
         "application/json", "model=\"m\"\nprompt=\"say\"\n"},
        {"edit with input", [](auto& C) { return C._CreateEdit("m", "fix", "teh"); }, "POST", "/v1/edits",
         "application/json", "model=\"m\"\ninstruction=\"fix\"\ninput=\"teh\"\n"},
        {"edit without input", [](auto& C) { return C._CreateEdit("m", "fix", ""); }, "POST", "/v1/edits",
         "application/json", "model=\"m\"\ninstruction=\"fix\"\n"},
        {"image", [](auto& C) { return C._CreateImage("a cat"); }, "POST", "/v1/images/generations",
         "application/json", "prompt=\"a cat\"\n"},
        {"image edit", [&](auto& C) { return C._CreateImageEdit(LImage, "a hat"); }, "POST", "/v1/images/edits",
         "multipart/form-data",
         "image|picture.png|image/x-png|binary|" + Hex("\x89PNG\r\n\x1a\n....") + "\n" + FieldLine("prompt", "a hat")},
        {"image variation", [&](auto& C) { return C._CreateImageVariations(LImage); }, "POST",
         "/v1/images/variations", "multipart/form-data",
         "image|picture.png|image/x-png|binary|" + Hex("\x89PNG\r\n\x1a\n....") + "\n"},
        {"embeddings", [](auto& C) { return C._CreateEmbeddings("ada", "text"); }, "POST", "/v1/embeddings",
         "application/json", "model=\"ada\"\ninput=\"text\"\n"},
        {"transcription", [&](auto& C) { return C._CreateTranscriptionFromFile("whisper-1", LWave); }, "POST",
         "/v1/audio/transcriptions", "multipart/form-data", ""},
        {"translation", [&](auto& C) { return C._CreateTranslationFromFile("whisper-1", LWave); }, "POST",
         "/v1/audio/translations", "multipart/form-data", ""},
        {"files", [](auto& C) { return C._ListFiles(); }, "GET", "/v1/files", "", ""},
        {"upload", [&](auto& C) { return C._UploadFile(LData, "fine-tune"); }, "POST", "/v1/files",
         "multipart/form-data", ""},
        {"delete file", [](auto& C) { return C._DeleteFile("file-1"); }, "DELETE", "/v1/files/file-1", "", ""},
        {"retrieve file", [](auto& C) { return C._RetrieveFile("file-1"); }, "GET", "/v1/files/file-1", "", ""},
        {"file content", [](auto& C) { return C._RetrieveFileContent("file-1"); }, "GET",
         "/v1/files/file-1/content", "", ""},
        {"fine-tune", [](auto& C) { return C._CreateFineTune("file-1"); }, "POST", "/v1/fine-tunes",
         "application/json", "training_file=\"file-1\"\n"},
        {"fine-tunes", [](auto& C) { return C._ListFineTunes(); }, "GET", "/v1/fine-tunes", "", ""},
        {"retrieve fine-tune", [](auto& C) { return C._RetrieveFineTune("ft-1"); }, "GET", "/v1/fine-tunes/ft-1",
         "", ""},
        {"cancel fine-tune", [](auto& C) { return C._CancelFineTune("ft-1"); }, "POST", "/v1/fine-tunes/ft-1/cancel",
         "application/json", ""},
        {"fine-tune events", [](auto& C) { return C._ListFineTuneEvents("ft-1"); }, "GET",
         "/v1/fine-tunes/ft-1/events", "", ""},
        {"delete model", [](auto& C) { return C._DeleteFineTuneModel("ft:m:org:x"); }, "DELETE",
         "/v1/models/ft:m:org:x", "", ""},
        {"moderation", [](auto& C) { return C._CreateModeration("text"); }, "POST", "/v1/moderations",
         "application/json", "input=\"text\"\n"},
        {"encoded file id", [](auto& C) { return C._DeleteFile("../models/x"); }, "DELETE",
         "/v1/files/..%2Fmodels%2Fx", "", ""},
        {"encoded model", [](auto& C) { return C._GetModel("a b?c#d%e"); }, "GET", "/v1/models/a%20b%3Fc%23d%25e", "",
         ""},
        {"encoded fine-tune", [](auto& C) { return C._RetrieveFineTune("ft/1"); }, "GET", "/v1/fine-tunes/ft%2F1", "",
         ""},
    };
    size_t LSeen = 0;
    for (const auto& C : KCases) {
        // String-level calls hand back the reply text without parsing it, so any JSON will do as
        // the answer.
        EXPECT_EQ(C.Call(*FClient), R"({"ok":true})") << C.Name;
        const std::vector<TStandInRequest> LRequests = Requests();
        ASSERT_EQ(LRequests.size(), ++LSeen) << C.Name;
        ExpectSent(LRequests.back(), C.Name, C.Method, C.Target, C.ContentType, C.Body);
    }
    // The audio and upload forms: the file part first, then the fields.
    auto PartsOf = [this](const std::string& ATarget) {
        // Matching the verb too keeps the list request, a GET on /v1/files, from being taken for
        // the upload.
        for (const TStandInRequest& R : Requests())
            if (R.Method == "POST" && R.Target == ATarget) return PythonParts(R);
        // The text fails the comparisons below and names the missing target, so a request that was
        // never made reads clearly in the output.
        return std::string("no request to ") + ATarget;
    };
    for (const char* LTarget : {"/v1/audio/transcriptions", "/v1/audio/translations"}) {
        const std::string LParts = PartsOf(LTarget);
        EXPECT_EQ(LParts.substr(0, 15), "file|hello.wav|") << LTarget;
        // The rest after the first line must equal the model field exactly, so an additional or
        // empty field would fail here.
        EXPECT_EQ(LParts.substr(LParts.find('\n') + 1), FieldLine("model", "whisper-1")) << LTarget;
    }
    const std::string LUpload = PartsOf("/v1/files");
    // "file|data.jsonl|" has 16 characters.
    EXPECT_EQ(LUpload.substr(0, 16), "file|data.jsonl|");
    EXPECT_EQ(LUpload.substr(LUpload.find('\n') + 1), FieldLine("purpose", "fine-tune"));
}

TEST_F(OpenAIClient, RefusedIdentifiersSendNothing) {
    FStandIn->Reply(TStandInReply::For("", "*", "{}"));
    // Encoding can't help with these three. An empty identifier would leave the path of the
    // collection, and dots are not escaped, so "." and ".." would be read as steps in the path.
    // They are refused before sending.
    for (const char* LId : {"", ".", ".."}) {
        EXPECT_THROW(FClient->_DeleteFile(LId), EqzvOpenAIIdentifierError) << LId;
        EXPECT_THROW(FClient->_GetModel(LId), EqzvOpenAIIdentifierError) << LId;
        EXPECT_THROW(FClient->_CancelFineTune(LId), EqzvOpenAIIdentifierError) << LId;
        EXPECT_THROW(FClient->_DeleteFineTuneModel(LId), EqzvOpenAIIdentifierError) << LId;
    }
    EXPECT_TRUE(Requests().empty());
}

TEST_F(OpenAIClient, FileContentComesBackUnparsed) {
    // The first line is JSON and the second is not, so any attempt to parse or reformat the
    // content would fail or change it.
    const std::string LContent = "{\"prompt\":\"a\"}\nnot json at all \xC3\xA9\n";
    FStandIn->Reply(TStandInReply::For("GET", "/v1/files/file-1/content", LContent));
    EXPECT_EQ(FClient->RetrieveFileContent("file-1"), LContent);
}

TEST_F(OpenAIClient, RepliesWithoutACharsetAreReadAsUTF8) {
    const std::string LText = R"({"text":"¿Qué tal? — señor"})";
    TStandInReply LReply = TStandInReply::For("", "*", LText);
    // The header is set by hand to give a type without a charset. Read as Latin-1, the two bytes
    // of "¿" would turn into two characters and the comparison would fail.
    LReply.Headers = {{"Content-Type", "application/json"}};
    FStandIn->Reply(LReply);
    // The four calls cover a GET, a DELETE, a JSON POST and a multipart POST, so the default holds
    // on each way of sending.
    EXPECT_EQ(FClient->_GetModels(), LText);
    EXPECT_EQ(FClient->_DeleteFile("f"), LText);
    EXPECT_EQ(FClient->_CreateModeration("x"), LText);
    EXPECT_EQ(FClient->_CreateTranscriptionFromFile("whisper-1", SpeechWave()), LText);
}

TEST_F(OpenAIClient, ErrorRepliesRaiseWithTheBody) {
    const struct {
        int Status;
        const char* Reason;
    } KCases[] = {{400, "Bad Request"}, {401, "Unauthorized"}, {404, "Not Found"}, {500, "Internal Server Error"}};
    for (const auto& C : KCases) {
        // Each round starts from an empty list, so the catch-all reply with the previous status
        // can't answer.
        FStandIn->ClearReplies();
        const std::string LBody = std::string(R"({"error":{"message":"failed with )") + C.Reason +
                                  R"(","type":"invalid_request_error","param":null,"code":null}})";
        TStandInReply LReply = TStandInReply::For("", "*", LBody, C.Status);
        // The reason phrase belongs to the status line, which the exception's message starts with.
        LReply.Reason = C.Reason;
        LReply.Headers = {{"Content-Type", "application/json"}};
        FStandIn->Reply(LReply);
        TqzvOpenAIClass_Request_ChatCompletion LRequest;
        LRequest.SetModel("gpt-3.5-turbo");
        // Caught by hand because EXPECT_THROW doesn't give access to the exception's code and
        // message. The catch takes the HTTP type alone, so any other exception would fail the
        // test.
        try {
            FClient->CreateChatCompletion(LRequest);
            ADD_FAILURE() << C.Status << " did not raise";
        } catch (const EIdHTTPProtocolException& E) {
            EXPECT_EQ(E.ErrorCode(), C.Status);
            const std::string LMessage = E.Message();
            EXPECT_EQ(LMessage.find("HTTP/1.1 " + std::to_string(C.Status)), 0u) << LMessage;
            // Guards the subtraction below: the sizes are unsigned, and a message shorter than the
            // body and its two-character separator would wrap around.
            ASSERT_GE(LMessage.size(), LBody.size() + 2);
            // The message ends in ". " and the complete reply body. For status 404 it starts with
            // "HTTP/1.1 404" and ends with the JSON, so a caller can read the service's own
            // explanation from the exception.
            EXPECT_EQ(LMessage.substr(LMessage.size() - LBody.size() - 2), ". " + LBody);
        }
        // The string-level GET and the multipart call raise in the same way, as no event is
        // assigned in this test.
        EXPECT_THROW(FClient->_GetModels(), EIdHTTPProtocolException) << C.Status;
        EXPECT_THROW(FClient->_CreateTranscriptionFromFile("whisper-1", SpeechWave()), EIdHTTPProtocolException)
            << C.Status;
    }
}

TEST_F(OpenAIClient, TheEventTakesFailuresAndTypedCallsGiveEmptyResults) {
    FStandIn->Reply(TStandInReply::For("", "*", R"({"error":{"message":"no"}})", 401));
    int LCalls = 0;
    std::string LMessage;
    // Once assigned, the event receives the failure and the call returns normally. A caller then
    // learns of the failure from the event and not from the result.
    FClient->OnHTTPAPIException = [&](TObject* ASender, const std::exception& E) {
        ++LCalls;
        EXPECT_EQ(ASender, FClient.get());
        LMessage = E.what();
    };
    TqzvOpenAIClass_Request_ChatCompletion LRequest;
    LRequest.SetModel("gpt-3.5-turbo");
    // The call still returns an object, and its nested Usage exists too, so the fields can be read
    // without testing for null. Texts are empty, lists have no items and numbers are 0.
    auto LChat = FClient->CreateChatCompletion(LRequest);
    EXPECT_EQ(LCalls, 1);
    // The event gets the same message as the thrown exception would carry, with the reply body
    // after ". ".
    EXPECT_NE(LMessage.find(R"(. {"error":{"message":"no"}})"), std::string::npos) << LMessage;
    EXPECT_TRUE(LChat->Choices().empty());
    EXPECT_EQ(LChat->Id(), "");
    EXPECT_EQ(LChat->Usage()->TotalTokens(), 0);

    TqzvOpenAIClass_Request_Transcription LAudio;
    LAudio.SetFilename(SpeechWave());
    LAudio.SetModel("whisper-1");
    EXPECT_EQ(FClient->CreateTranscriptionFromFile(LAudio)->Text(), "");
    EXPECT_EQ(FClient->_DeleteFile("f"), "");
    // One event for each failed request: the chat, the transcription and the deletion.
    EXPECT_EQ(LCalls, 3);
}

TEST_F(OpenAIClient, ADroppedConnectionRaises) {
    TStandInReply LReply = TStandInReply::For("", "*");
    // The connection closes without a reply, so there is no status to report and the test expects
    // just the base Exception.
    LReply.Drop = true;
    FStandIn->Reply(LReply);
    EXPECT_THROW(FClient->_GetModels(), Exception);
    EXPECT_THROW(FClient->_CreateChatCompletion("m", "hi", "user"), Exception);
}

TEST_F(OpenAIClient, TheHostIsASettingAndOnlyAHost) {
    EXPECT_EQ(FClient->APIHost(), "api.openai.com");
    EXPECT_EQ(FClient->GetBaseURL(), "https://api.openai.com/v1");
    // A port may follow the host. The scheme and the "/v1" path are added by the client and are
    // not part of the setting.
    FClient->SetAPIHost("127.0.0.1:8443");
    EXPECT_EQ(FClient->GetBaseURL(), "https://127.0.0.1:8443/v1");
    for (const char* LHost : {"", "evil.example/x", "user@evil.example", "a b", "host?x", "h\r\n"})
        EXPECT_THROW(FClient->SetAPIHost(LHost), EqzvOpenAIHostError) << LHost;
    // A refused value leaves the earlier setting in force, so the last good host is still there
    // after six refusals.
    EXPECT_EQ(FClient->APIHost(), "127.0.0.1:8443");
}

//--- Typed calls -------------------------------------------------------------------------------

// A reply fixture of tests/data/openai.
std::string Fixture(const std::string& AName) {
    // The name is given without its ending: "image" reads openai/image.json below the test data
    // folder. Several calls share a fixture.
    return ReadTextFile(std::string(QZV_TEST_DATA_DIR) + "/openai/" + AName + ".json");
}

TEST_F(OpenAIClient, EveryTypedCallByVerbPathBodyAndReply) {
    const std::string LImage = FFolder.File("in.png");
    // The signature and three letters make 11 bytes, below the 12 that PythonParts keeps. The
    // different letters tell the image and the mask apart in the form.
    WriteTextFile(LImage, "\x89PNG\r\n\x1a\nIMG");
    const std::string LMask = FFolder.File("mask.png");
    WriteTextFile(LMask, "\x89PNG\r\n\x1a\nMSK");
    const std::string LData = FFolder.File("data.jsonl");
    WriteTextFile(LData, "{\"prompt\":\"a\",\"completion\":\"b\"}\n");
    // The rows drop the first bar with substr(1) and put the part name and filename in front:
    // "image|in.png" and "|image/x-png|binary|" give the start of one part line.
    const std::string KPng = "||image/x-png|binary|";
    // Each call gives a few properties of the response it returns.
    using TCall = std::function<std::string(TqzvHTTP_API_OpenAI&)>;
    // A row checks both directions: the request object's way into the body, and the fixture's way
    // into the response object. Unlike the string-level calls, typed requests also send their
    // default values, so the expected bodies hold members that the row never sets.
    const struct {
        const char* Name;
        TCall Call;
        const char* Method;
        const char* Target;
        const char* ContentType;  // "" for none
        std::string Body;         // JSON members as "name=value" lines, or the parts
        const char* Reply;        // the fixture
        std::string Properties;
    } KCases[] = {
        {"models",
         [](auto& C) {
             TOwned<TqzvOpenAIClass_Response_Models> R = C.GetModels();
             // at() throws when an item is missing, so a list that was read too short ends the
             // test with an exception and not with a stray read.
             return R->Object() + " " + std::to_string(R->Data().size()) + " " + R->Data().at(1)->Id();
         },
         "GET", "/v1/models", "", "", "models", "list 2 whisper-1"},
        {"model",
         [](auto& C) {
             TOwned<TqzvOpenAI_Response_Model_Class> R = C.GetModel("text-davinci-003");
             return R->Id() + " " + std::to_string(R->Permission().size());
         },
         "GET", "/v1/models/text-davinci-003", "", "", "model", "text-davinci-003 2"},
        {"completion",
         [](auto& C) {
             TqzvOpenAIClass_Request_Completion LRequest;
             LRequest.SetModel("text-davinci-003");
             LRequest.SetPrompt("Say this is a test");
             LRequest.SetMaxTokens(7);
             // A temperature of 0 differs from the default and still has to be sent. The expected
             // body has temperature=0, so zero isn't taken for "not set".
             LRequest.SetTemperature(0);
             TOwned<TqzvOpenAIClass_Response_Completion> R = C.CreateCompletion(LRequest);
             return R->Id() + " " + std::to_string(R->Choices().size()) + " " + std::to_string(R->Usage()->TotalTokens());
         },
         "POST", "/v1/completions", "application/json",
         "best_of=1\nmax_tokens=7\nmodel=\"text-davinci-003\"\nprompt=\"Say this is a test\"\nn=1\ntemperature=0\n"
         "top_p=1\n",
         "completion", "cmpl-7Hq2k9Lm 2 12"},
        {"edit",
         [](auto& C) {
             // The members follow the order of the typed request, with input before instruction.
             // The string-level edit sends them the other way round, so the two bodies can't share
             // one expected text.
             TqzvOpenAIClass_Request_Edit LRequest;
             LRequest.SetModel("text-davinci-edit-001");
             LRequest.SetInput("What day of the wek is it?");
             LRequest.SetInstruction("Fix the spelling mistakes");
             TOwned<TqzvOpenAIClass_Response_Edit> R = C.CreateEdit(LRequest);
             return R->Object() + " " + R->Choices().at(0)->Text() + " " + std::to_string(R->Usage()->TotalTokens());
         },
         "POST", "/v1/edits", "application/json",
         "model=\"text-davinci-edit-001\"\ninput=\"What day of the wek is it?\"\n"
         "instruction=\"Fix the spelling mistakes\"\nn=1\ntemperature=1\ntop_p=1\n",
         "edit", "edit What day of the week is it? 57"},
        {"image",
         [](auto& C) {
             TqzvOpenAIClass_Request_Image LRequest;
             LRequest.SetPrompt("A cute baby sea otter");
             LRequest.SetN(2);
             LRequest.SetSize("1024x1024");
             TOwned<TqzvOpenAIClass_Response_Image> R = C.CreateImage(LRequest);
             // The fixture holds one item with a URL and one with base64 data. This row reads the
             // first, and the image edit reads the second from the same file.
             return std::to_string(R->Created()) + " " + R->Data().at(0)->Url();
         },
         "POST", "/v1/images/generations", "application/json",
         "n=2\nresponse_format=\"url\"\nsize=\"1024x1024\"\nprompt=\"A cute baby sea otter\"\n", "image",
         "1589478378 https://images.example/one.png"},
        {"image edit",
         [&](auto& C) {
             // In a typed form the plain fields come first and the files last, the image before
             // the mask. The string-level edit puts its image in front of the prompt. A size that
             // isn't set gives no field.
             TqzvOpenAIClass_Request_Image_Edit LRequest;
             LRequest.SetPrompt("A sunlit pool with a flamingo");
             LRequest.SetImage(LImage);
             LRequest.SetMask(LMask);
             TOwned<TqzvOpenAIClass_Response_Image_Edit> R = C.CreateImageEdit(LRequest);
             return std::to_string(R->Data().size()) + " " + R->Data().at(1)->B64_json();
         },
         "POST", "/v1/images/edits", "multipart/form-data",
         FieldLine("n", "1") + FieldLine("response_format", "url") + FieldLine("prompt", "A sunlit pool with a flamingo") +
             "image|in.png" + KPng.substr(1) + Hex("\x89PNG\r\n\x1a\nIMG") + "\nmask|mask.png" + KPng.substr(1) +
             Hex("\x89PNG\r\n\x1a\nMSK") + "\n",
         "image", "2 iVBORw0KGgo="},
        {"image variation",
         [&](auto& C) {
             TqzvOpenAIClass_Request_Image_Variation LRequest;
             LRequest.SetImage(LImage);
             LRequest.SetSize("256x256");
             TOwned<TqzvOpenAIClass_Response_Image_Variation> R = C.CreateImageVariation(LRequest);
             return std::to_string(R->Data().size());
         },
         "POST", "/v1/images/variations", "multipart/form-data",
         FieldLine("n", "1") + FieldLine("response_format", "url") + FieldLine("size", "256x256") + "image|in.png" +
             KPng.substr(1) + Hex("\x89PNG\r\n\x1a\nIMG") + "\n",
         "image", "2"},
        {"embeddings",
         [](auto& C) {
             TqzvOpenAIClass_Request_Embeddings LRequest;
             LRequest.SetModel("text-embedding-ada-002");
             LRequest.SetInput("The food was delicious and the waiter...");
             TOwned<TqzvOpenAIClass_Response_Embeddings> R = C.CreateEmbeddings(LRequest);
             return R->Model() + " " + std::to_string(R->Data().at(0)->Embedding().size());
         },
         "POST", "/v1/embeddings", "application/json",
         "n=1\nresponse_format=\"url\"\nmodel=\"text-embedding-ada-002\"\n"
         "input=\"The food was delicious and the waiter...\"\n",
         "embeddings", "text-embedding-ada-002 3"},
        {"files",
         [](auto& C) {
             TOwned<TqzvOpenAIClass_Response_Files> R = C.ListFiles();
             return R->Object() + " " + R->Data().at(1)->Filename();
         },
         "GET", "/v1/files", "", "", "files", "list puppy.jsonl"},
        {"upload",
         [&](auto& C) {
             // The row leaves its body empty, and the loop at the end of the test checks the
             // parts.
             TqzvOpenAIClass_Request_UploadFile LRequest;
             LRequest.SetFilename(LData);
             LRequest.SetPurpose("fine-tune");
             TOwned<TqzvOpenAIClass_Response_File> R = C.UploadFile(LRequest);
             return R->Id() + " " + std::to_string(R->Bytes());
         },
         "POST", "/v1/files", "multipart/form-data", "", "file", "file-d4e5f6 140"},
        {"delete file",
         [](auto& C) {
             TOwned<TqzvOpenAIClass_Response_Delete> R = C.DeleteFile("file-d4e5f6");
             return R->Id() + " " + (R->Deleted() ? "deleted" : "kept");
         },
         "DELETE", "/v1/files/file-d4e5f6", "", "", "delete", "file-d4e5f6 deleted"},
        {"retrieve file",
         [](auto& C) {
             TOwned<TqzvOpenAIClass_Response_File> R = C.RetrieveFile("file-d4e5f6");
             return R->Filename() + " " + R->Purpose();
         },
         "GET", "/v1/files/file-d4e5f6", "", "", "file", "mydata.jsonl fine-tune"},
        {"fine-tune",
         [](auto& C) {
             // Defaults such as n_epochs=4 and prompt_loss_weight=0.01 go along with the two
             // values set here. The string-level call sends the training file alone.
             TqzvOpenAIClass_Request_FineTune LRequest;
             LRequest.SetTrainingFile("file-u1v2w3");
             LRequest.SetModel("curie");
             TOwned<TqzvOpenAIClass_Response_FineTune> R = C.CreateFineTune(LRequest);
             return R->Id() + " " + R->Status() + " " + std::to_string(R->Events().size()) + " " +
                    std::to_string(R->Hyperparams()->BatchSize());
         },
         "POST", "/v1/fine-tunes", "application/json",
         "compute_classification_metrics=false\nmodel=\"curie\"\nn_epochs=4\nprompt_loss_weight=0.01\n"
         "training_file=\"file-u1v2w3\"\n",
         "fine_tune", "ft-9Zt4Qp2 succeeded 2 4"},
        {"fine-tunes",
         [](auto& C) {
             TOwned<TqzvOpenAIClass_Response_FineTunes> R = C.ListFineTunes();
             return R->Object() + " " + R->Data().at(1)->Status();
         },
         "GET", "/v1/fine-tunes", "", "", "fine_tunes", "list cancelled"},
        {"retrieve fine-tune",
         [](auto& C) {
             TOwned<TqzvOpenAIClass_Response_FineTune> R = C.RetrieveFineTune("ft-9Zt4Qp2");
             return R->Id() + " " + R->ValidationFiles().at(0)->Filename();
         },
         "GET", "/v1/fine-tunes/ft-9Zt4Qp2", "", "", "fine_tune", "ft-9Zt4Qp2 my-data-valid.jsonl"},
        {"cancel fine-tune",
         [](auto& C) {
             // The fixture describes another fine-tune, ft-9Zt4Qp2, so the row checks the object
             // kind and the time, and the path alone shows which one was cancelled.
             TOwned<TqzvOpenAIClass_Response_FineTune> R = C.CancelFineTune("ft-3Kx8Wd1");
             return R->Object() + " " + std::to_string(R->UpdatedAt());
         },
         "POST", "/v1/fine-tunes/ft-3Kx8Wd1/cancel", "application/json", "", "fine_tune", "fine-tune 1614807865"},
        {"fine-tune events",
         [](auto& C) {
             TOwned<TqzvOpenAIClass_Response_FineTune_Events> R = C.ListFineTuneEvents("ft-9Zt4Qp2");
             return std::to_string(R->Data().size()) + " " + R->Data().at(1)->Message();
         },
         "GET", "/v1/fine-tunes/ft-9Zt4Qp2/events", "", "", "fine_tune_events", "3 Job started."},
        {"delete fine-tuned model",
         [](auto& C) {
             // The colon in the model name stays unescaped in the path. The fixture is the one for
             // deleted files, which is why the object reads "file".
             TOwned<TqzvOpenAIClass_Response_Delete> R = C.DeleteFineTuneModel("curie:ft-acmeco-2021-03-03-21-44-20");
             return R->Object() + " " + (R->Deleted() ? "deleted" : "kept");
         },
         "DELETE", "/v1/models/curie:ft-acmeco-2021-03-03-21-44-20", "", "", "delete", "file deleted"},
        {"moderation",
         [](auto& C) {
             TqzvOpenAIClass_Request_Moderation LRequest;
             LRequest.SetInput("I want to hug them.");
             TOwned<TqzvOpenAIClass_Response_Moderation> R = C.CreateModeration(LRequest);
             // The reference points into the response that R owns, so it may be used just while R
             // is alive, here until the lambda returns.
             auto& LResult = *R->Results().at(0);
             return R->Id() + " " + (LResult.Flagged() ? "flagged" : "clean") + " " +
                    (LResult.Categories()->HateThreatening() ? "hate/threatening" : "-");
         },
         "POST", "/v1/moderations", "application/json", "input=\"I want to hug them.\"\n", "moderation",
         "modr-8Tq1 flagged hate/threatening"},
    };
    size_t LSeen = 0;
    for (const auto& C : KCases) {
        FStandIn->ClearReplies();
        // The reply is tied to the row's verb and path, so a call to a wrong address doesn't get
        // the fixture and its properties fail as well.
        FStandIn->Reply(TStandInReply::For(C.Method, C.Target, Fixture(C.Reply)));
        EXPECT_EQ(C.Call(*FClient), C.Properties) << C.Name;
        const std::vector<TStandInRequest> LRequests = Requests();
        ASSERT_EQ(LRequests.size(), ++LSeen) << C.Name;
        ExpectSent(LRequests.back(), C.Name, C.Method, C.Target, C.ContentType, C.Body);
    }
    // The upload: the file part with the file's bytes, then the purpose.
    for (const TStandInRequest& R : Requests()) {
        // The upload is the one POST to this path; the list request shares the path and is skipped
        // by its verb.
        if (R.Method != "POST" || R.Target != "/v1/files") continue;
        const std::string LParts = PythonParts(R);
        EXPECT_EQ(LParts.substr(0, 16), "file|data.jsonl|");
        // The first 12 bytes of the file are {"prompt":"a and their hex must appear in the file
        // line.
        EXPECT_NE(LParts.find(Hex(ReadTextFile(LData).substr(0, 12))), std::string::npos);
        EXPECT_EQ(LParts.substr(LParts.find('\n') + 1), FieldLine("purpose", "fine-tune"));
    }
}

TEST_F(OpenAIClient, AnImageEditWithAMissingMaskSendsNothing) {
    FStandIn->Reply(TStandInReply::For("", "*", Fixture("image")));
    const std::string LImage = FFolder.File("in.png");
    WriteTextFile(LImage, "\x89PNG\r\n\x1a\n");
    TqzvOpenAIClass_Request_Image_Edit LRequest;
    LRequest.SetImage(LImage);
    // The image exists and just the mask is missing, so the failure comes from the second file.
    // The form has to be complete before the request starts, or half of it would already be on its
    // way.
    LRequest.SetMask(FFolder.File("missing-mask.png"));
    LRequest.SetPrompt("p");
    EXPECT_THROW(FClient->CreateImageEdit(LRequest), Exception);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(OpenAIClient, ATypedCallWhoseFailureWentToTheEventGivesEmptyFields) {
    FStandIn->Reply(TStandInReply::For("", "*", R"({"error":{"message":"no"}})", 500));
    int LCalls = 0;
    FClient->OnHTTPAPIException = [&](TObject*, const std::exception&) { ++LCalls; };
    // Like the chat call with an event assigned, but with a deeper object: the list of events and
    // the hyperparameters exist and are empty.
    auto LFineTune = FClient->RetrieveFineTune("ft-1");
    EXPECT_EQ(LFineTune->Id(), "");
    EXPECT_TRUE(LFineTune->Events().empty());
    // A response that was never filled reads 0, unlike a request, whose default is 4 epochs.
    EXPECT_EQ(LFineTune->Hyperparams()->NEpochs(), 0);
    TqzvOpenAIClass_Request_Moderation LRequest;
    LRequest.SetInput("x");
    EXPECT_TRUE(FClient->CreateModeration(LRequest)->Results().empty());
    EXPECT_EQ(LCalls, 2);
}

//--- A turn ------------------------------------------------------------------------------------

TEST_F(OpenAIClient, ATurnTranscribesAWaveThenAsksForACompletion) {
    // The quotes and the line end must be escaped in JSON and restored again. They pass through
    // the transcription reply, the transcription object and the chat request.
    const std::string KTranscript = "hello there \"friend\"\n";
    // The reply is written with the JSON class, which escapes the text, so the expected value
    // stays in one place.
    TOwned<TqzvJSON> LTranscriptReply(new TqzvJSON(nullptr));
    LTranscriptReply->AddPair("text", KTranscript);
    FStandIn->Reply(TStandInReply::For("POST", "/v1/audio/transcriptions", LTranscriptReply->Text()));
    FStandIn->Reply(TStandInReply::For(
        "POST", "/v1/chat/completions",
        R"({"id":"chatcmpl-7","object":"chat.completion","created":2200000000,)"
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hi! \u00bfQu\u00e9 tal? \ud83d\ude00"},)"
        R"("finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"));

    TqzvOpenAIClass_Request_Transcription LAudio;
    LAudio.SetFilename(SpeechWave());
    LAudio.SetModel("whisper-1");
    LAudio.SetLanguage("en");
    auto LTranscription = FClient->CreateTranscriptionFromFile(LAudio);
    ASSERT_EQ(LTranscription->Text(), KTranscript);

    TqzvOpenAIClass_Request_ChatCompletion LChat;
    LChat.SetModel("gpt-3.5-turbo");
    // No role is set, and the expected body below shows that a new message has the role "user".
    auto LMessage = MakeOwned<TqzvOpenAIClass_Request_Completion_Message>();
    LMessage->SetContent(LTranscription->Text());
    // The list takes over the message, and LMessage is empty afterwards.
    LChat.Messages().push_back(std::move(LMessage));
    auto LCompletion = FClient->CreateChatCompletion(LChat);
    // Fatal, because the next lines index the first choice without a check.
    ASSERT_EQ(LCompletion->Choices().size(), 1u);
    EXPECT_EQ(LCompletion->Choices()[0]->Message()->Role(), "assistant");
    EXPECT_EQ(LCompletion->Choices()[0]->Message()->Content(), "Hi! ¿Qué tal? \xF0\x9F\x98\x80");
    EXPECT_EQ(LCompletion->Created(), 2200000000LL);
    EXPECT_EQ(LCompletion->Usage()->TotalTokens(), 15);

    const std::vector<TStandInRequest> LRequests = Requests();
    ASSERT_EQ(LRequests.size(), 2u);
    const std::string LParts = PythonParts(LRequests[0]);
    EXPECT_EQ(LParts.substr(0, 15), "file|hello.wav|");
    // SpeechWave finds the file it made for the request, so both sides come from the same bytes.
    EXPECT_NE(LParts.find(Hex(WaveStart(SpeechWave()))), std::string::npos);
    EXPECT_EQ(LParts.substr(LParts.find('\n') + 1), FieldLine("model", "whisper-1") + FieldLine("language", "en"));
    EXPECT_EQ(LRequests[1].Target, "/v1/chat/completions");
    EXPECT_EQ(LRequests[1].Header("Content-Type"), "application/json");
    // The transcript arrives with its quotes and line end escaped once. The typed request adds n,
    // temperature and top_p after the messages, with their defaults.
    EXPECT_EQ(PythonParts(LRequests[1]),
              "model=\"gpt-3.5-turbo\"\n"
              "messages=[{\"role\":\"user\",\"content\":\"hello there \\\"friend\\\"\\n\"}]\n"
              "n=1\ntemperature=1\ntop_p=1\n");
}

//--- Recording calls ---------------------------------------------------------------------------

class OpenAIRecording : public OpenAIClient {
protected:
    void SetUp() override {
        OpenAIClient::SetUp();
        // The recording calls take their sound from the device set here, which plays the speech
        // file in place of a microphone, so the tests need no audio hardware.
        win::SetAudioCaptureDevice(win::FileCapture(SpeechWave()));
        FStandIn->Reply(TStandInReply::For("", "*", R"({"text":"recorded"})"));
    }
    // The device is set for the process and not for this fixture's client, so it has to be put
    // back or later tests would record from a file in a deleted folder.
    void TearDown() override { win::SetAudioCaptureDevice(win::AlsaCapture()); }

    // The samples of the WAV file a request carried.
    size_t SentWaveBytes(const TStandInRequest& ARequest) {
        // The count runs from the RIFF mark to the line end before the next boundary, so it
        // includes the WAV header. That is why the test adds 44 to the sample bytes.
        const size_t LStart = ARequest.Body.find("RIFF");
        EXPECT_NE(LStart, std::string::npos);
        const size_t LEnd = ARequest.Body.find("\r\n--", LStart);
        return LEnd - LStart;
    }
};

TEST_F(OpenAIRecording, RecordsIntoTheDefaultFileAndKeepsItsName) {
    TqzvOpenAIClass_Request_Transcription LRequest;
    LRequest.SetModel("whisper-1");
    // The second argument is the recording time in milliseconds. The call records, saves the file
    // and sends it as the call for an existing file does.
    EXPECT_EQ(FClient->CreateTranscription(LRequest, 300)->Text(), "recorded");
    const String LDefault = PrivateTempFolder() + "qzvTranscription.wav";
    // The request had no filename. The call stores the default one in it, so the caller can find
    // the recording afterwards.
    EXPECT_EQ(LRequest.Filename(), LDefault);
    EXPECT_TRUE(FileExists(LDefault));
    const std::vector<TStandInRequest> LRequests = Requests();
    ASSERT_EQ(LRequests.size(), 1u);
    EXPECT_EQ(LRequests[0].Target, "/v1/audio/transcriptions");
    // 300 ms of 16-bit mono 22050 Hz samples after the 44-byte header.
    EXPECT_EQ(SentWaveBytes(LRequests[0]), 44u + 300u * 22050u / 1000u * 2u);
    // The first line gives channels, bytes per sample, rate, frames and compression. 300 ms at
    // 22050 Hz are 6615 frames, or 13230 bytes of samples, which with the header makes 13274.
    const std::string LInfo = test::PythonWaveInfo(LDefault, 0);
    EXPECT_EQ(LInfo.substr(0, LInfo.find('\n')), "1 2 22050 6615 NONE");

    TqzvOpenAIClass_Request_Translation LTranslation;
    LTranslation.SetModel("whisper-1");
    EXPECT_EQ(FClient->CreateTranslation(LTranslation, 100)->Text(), "recorded");
    // Translations have a default file of their own, so they don't overwrite the last
    // transcription's recording.
    EXPECT_EQ(LTranslation.Filename(), PrivateTempFolder() + "qzvTranslation.wav");
    EXPECT_EQ(Requests().back().Target, "/v1/audio/translations");
}

TEST_F(OpenAIRecording, RecordsIntoTheCallersFile) {
    const std::string LFile = FFolder.File("mine.wav");
    TqzvOpenAIClass_Request_Transcription LRequest;
    LRequest.SetModel("whisper-1");
    LRequest.SetFilename(LFile);
    FClient->CreateTranscription(LRequest, 200);
    EXPECT_EQ(LRequest.Filename(), LFile);
    ASSERT_TRUE(std::filesystem::exists(LFile));
    // 200 ms give 4410 samples of 2 bytes, so 8820 bytes and the header make 8864.
    EXPECT_EQ(std::filesystem::file_size(LFile), 44u + 200u * 22050u / 1000u * 2u);
    // The upload carries the bare name of the caller's file, without its folder.
    EXPECT_NE(PythonParts(Requests().back()).find("file|mine.wav|"), std::string::npos);
}

TEST_F(OpenAIRecording, StringLevelCallsRecordIntoTheirDefaultFiles) {
    // These calls have no request object to hand a filename back in, so the name is read from the
    // form they sent.
    EXPECT_EQ(FClient->_CreateTranscription("whisper-1", 100), R"({"text":"recorded"})");
    EXPECT_EQ(FClient->_CreateTranslation("whisper-1", 100), R"({"text":"recorded"})");
    const std::vector<TStandInRequest> LRequests = Requests();
    ASSERT_EQ(LRequests.size(), 2u);
    EXPECT_NE(PythonParts(LRequests[0]).find("file|qzvTranscription.wav|"), std::string::npos);
    EXPECT_NE(PythonParts(LRequests[1]).find("file|qzvTranslation.wav|"), std::string::npos);
    EXPECT_EQ(LRequests[1].Target, "/v1/audio/translations");
}

TEST_F(OpenAIRecording, WithoutAMicrophoneNothingIsSent) {
    // The return type is written out because a lambda that just throws would be deduced as
    // returning void and wouldn't fit the device's type.
    win::SetAudioCaptureDevice([]() -> std::unique_ptr<win::TAudioCapture> {
        throw win::EAudioDeviceError("no capture device");
    });
    TqzvOpenAIClass_Request_Transcription LRequest;
    LRequest.SetModel("whisper-1");
    try {
        FClient->CreateTranscription(LRequest, 100);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        // The device's own text, "no capture device", doesn't reach the caller. The client
        // replaces it with this message, which names the likely cause.
        EXPECT_EQ(E.Message(), "MCI error. No microphone connected to the computer?");
    }
    EXPECT_THROW(FClient->_CreateTranslation("whisper-1", 100), Exception);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(OpenAIRecording, ASaveThatFailsRaisesMCIError) {
    TqzvOpenAIClass_Request_Transcription LRequest;
    LRequest.SetModel("whisper-1");
    // The folder doesn't exist, so the recording itself works and writing the file fails.
    LRequest.SetFilename(FFolder.File("no-such-folder/x.wav"));
    try {
        FClient->CreateTranscription(LRequest, 50);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        // The message lacks the sentence about the microphone, so a caller can tell a failed save
        // from a missing device.
        EXPECT_EQ(E.Message(), "MCI error");
    }
    // The file is saved before the request is built, so a failed save leaves nothing to send.
    EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace qzv
