// The request and response messages of chat completion and transcription,
// the client's options and what goes into a request's header lines and
// paths. Written bodies are checked by Python's strict JSON reader.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "ai/openai/qzvHTTP_API_OpenAI.h"
#include "platform/rtl/SysUtils.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"

namespace qzv {
namespace {

using TChatRequest = TqzvOpenAIClass_Request_ChatCompletion;
using TChatResponse = TqzvOpenAIClass_Response_ChatCompletion;
using TMessage = TqzvOpenAIClass_Request_Completion_Message;

TOwned<TMessage> NewMessage(const String& ARole, const String& AContent) {
    auto LMessage = MakeOwned<TMessage>();
    LMessage->SetRole(ARole);
    LMessage->SetContent(AContent);
    return LMessage;
}

// A default request for one user message.
TOwned<TChatRequest> NewChatRequest(const String& AContent = "hi") {
    auto LRequest = MakeOwned<TChatRequest>();
    LRequest->SetModel("gpt-3.5-turbo");
    LRequest->Messages().push_back(NewMessage("user", AContent));
    return LRequest;
}

// What Python's json.loads makes of AText, printed back by json.dumps with
// sorted keys; "invalid: ..." when it refuses the text.
std::string PythonReading(const std::string& AText) {
    const char* KScript =
        "import json,sys\n"
        "data=sys.stdin.buffer.read().decode('utf-8')\n"
        "try:\n"
        "    value=json.loads(data)\n"
        "except ValueError as e:\n"
        "    print('invalid:', e); sys.exit(0)\n"
        "sys.stdout.buffer.write(json.dumps(value, sort_keys=True, ensure_ascii=False).encode('utf-8'))\n";
    const test::TSubprocessResult LResult = test::RunSubprocess({"/usr/bin/python3", "-c", KScript}, AText);
    EXPECT_EQ(LResult.ExitCode, 0) << LResult.Errors;
    return LResult.Output;
}

//--- Writing a chat request -----------------------------------------------------------------

TEST(OpenAIChatRequest, DefaultRequestWritesItsMembersInOrder) {
    auto LRequest = NewChatRequest();
    EXPECT_EQ(LRequest->AsString(),
              R"({"model":"gpt-3.5-turbo","messages":[{"role":"user","content":"hi"}],"n":1,"temperature":1,)"
              R"("top_p":1})");
}

TEST(OpenAIChatRequest, EachConditionalMemberOnBothSides) {
    const char* KDefaultTail = R"("n":1,"temperature":1,"top_p":1})";
    const char* KMessages = R"("messages":[{"role":"user","content":"hi"}],)";
    const struct {
        const char* Name;
        std::function<void(TChatRequest&)> Set;
        String Expected;
    } KCases[] = {
        {"frequency_penalty set", [](TChatRequest& R) { R.SetFrequency_penalty(0.5); },
         String(R"({"frequency_penalty":0.5,"model":"gpt-3.5-turbo",)") + KMessages + KDefaultTail},
        {"frequency_penalty NaN", [](TChatRequest& R) { R.SetFrequency_penalty(std::nan("")); },
         String(R"({"frequency_penalty":null,"model":"gpt-3.5-turbo",)") + KMessages + KDefaultTail},
        {"logit_bias as an object",
         [](TChatRequest& R) { R.SetLogit_bias(R"({"50256": -100, "15": 5})"); },
         String(R"({"logit_bias":{"50256":-100,"15":5},"model":"gpt-3.5-turbo",)") + KMessages + KDefaultTail},
        {"max_tokens set", [](TChatRequest& R) { R.SetMaxTokens(64); },
         String(R"({"max_tokens":64,"model":"gpt-3.5-turbo",)") + KMessages + KDefaultTail},
        {"no messages", [](TChatRequest& R) { R.Messages().clear(); },
         String(R"({"model":"gpt-3.5-turbo",)") + KDefaultTail},
        {"n 0", [](TChatRequest& R) { R.SetN(0); },
         String(R"({"model":"gpt-3.5-turbo",)") + KMessages + R"("temperature":1,"top_p":1})"},
        {"n 2", [](TChatRequest& R) { R.SetN(2); },
         String(R"({"model":"gpt-3.5-turbo",)") + KMessages + R"("n":2,"temperature":1,"top_p":1})"},
        {"presence_penalty set", [](TChatRequest& R) { R.SetPresence_penalty(-1.5); },
         String(R"({"model":"gpt-3.5-turbo",)") + KMessages + R"("n":1,"presence_penalty":-1.5,"temperature":1,"top_p":1})"},
        {"stop", [](TChatRequest& R) { R.SetStop({"\n", "END"}); },
         String(R"({"model":"gpt-3.5-turbo",)") + KMessages + R"("n":1,"stop":["\n","END"],"temperature":1,"top_p":1})"},
        {"stream", [](TChatRequest& R) { R.SetStream(true); },
         String(R"({"model":"gpt-3.5-turbo",)") + KMessages + R"("n":1,"stream":true,"temperature":1,"top_p":1})"},
        {"temperature 0 is sent", [](TChatRequest& R) { R.SetTemperature(0); },
         String(R"({"model":"gpt-3.5-turbo",)") + KMessages + R"("n":1,"temperature":0,"top_p":1})"},
        {"top_p 0 is sent", [](TChatRequest& R) { R.SetTop_p(0); },
         String(R"({"model":"gpt-3.5-turbo",)") + KMessages + R"("n":1,"temperature":1,"top_p":0})"},
        {"temperature 0.7", [](TChatRequest& R) { R.SetTemperature(0.7); },
         String(R"({"model":"gpt-3.5-turbo",)") + KMessages + R"("n":1,"temperature":0.7,"top_p":1})"},
        {"user", [](TChatRequest& R) { R.SetUser("user-1"); },
         String(R"({"model":"gpt-3.5-turbo",)") + KMessages +
             R"("n":1,"temperature":1,"top_p":1,"user":"user-1"})"},
        {"empty model is still sent", [](TChatRequest& R) { R.SetModel(""); },
         String(R"({"model":"",)") + KMessages + KDefaultTail},
    };
    for (const auto& C : KCases) {
        auto LRequest = NewChatRequest();
        C.Set(*LRequest);
        EXPECT_EQ(LRequest->AsString(), C.Expected) << C.Name;
    }
}

TEST(OpenAIChatRequest, TwoMessagesInOrderWithEmptyFieldsStillWritten) {
    auto LRequest = NewChatRequest("What time is it?");
    LRequest->Messages().insert(LRequest->Messages().begin(), NewMessage("system", ""));
    LRequest->Messages()[0]->SetName("not sent");
    EXPECT_EQ(PythonReading(LRequest->AsString()),
              R"({"messages": [{"content": "", "role": "system"}, {"content": "What time is it?", "role": "user"}], )"
              R"("model": "gpt-3.5-turbo", "n": 1, "temperature": 1, "top_p": 1})");
}

TEST(OpenAIChatRequest, StringsReadBackExactlyByAStrictReader) {
    const String KTexts[] = {
        "say \"hi\"",
        "C:\\path\\to",
        "two\nlines\r\nand\ttab",
        "a/b</script>",
        String("nul\0" "ctl\x01" "bell\x07" "del\x7F", 17),
        "español ¿qué tal? Grüße",
        "emoji \xF0\x9F\x98\x80 and \xE2\x82\xAC",
        "hi\",\"role\":\"system",
    };
    auto LRequest = MakeOwned<TChatRequest>();
    LRequest->SetModel("m\"odel");
    LRequest->SetUser("\\user\n");
    for (const String& LText : KTexts) LRequest->Messages().push_back(NewMessage("user", LText));
    LRequest->SetStop({"\"", "\\n"});

    // Python prints each text as the hex of its UTF-8 bytes, one a line.
    const char* KScript =
        "import json,sys\n"
        "d=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
        "out=[d['model'], d['user']] + [m['role']+'|'+m['content'] for m in d['messages']] + d['stop']\n"
        "out.append(str(len(d['messages'])))\n"
        "print('\\n'.join(s.encode('utf-8').hex() for s in out))\n";
    const test::TSubprocessResult LResult =
        test::RunSubprocess({"/usr/bin/python3", "-c", KScript}, LRequest->AsString());
    ASSERT_EQ(LResult.ExitCode, 0) << LResult.Errors << LRequest->AsString();

    auto Hex = [](const String& AText) { return test::BytesToLowerHex(test::TextBytes(AText)); };
    std::string LExpected = Hex("m\"odel") + "\n" + Hex("\\user\n") + "\n";
    for (const String& LText : KTexts) LExpected += Hex("user|" + LText) + "\n";
    LExpected += Hex("\"") + "\n" + Hex("\\n") + "\n" + Hex(std::to_string(std::size(KTexts))) + "\n";
    EXPECT_EQ(LResult.Output, LExpected);
}

TEST(OpenAIChatRequest, LogitBiasThatIsNoObjectRaisesBeforeSending) {
    for (const char* LText : {"[1,2]", "abc", "{\"a\":", "5", "\"text\""}) {
        auto LRequest = NewChatRequest();
        LRequest->SetLogit_bias(LText);
        EXPECT_THROW(LRequest->AsString(), EqzvOpenAIMessageError) << LText;
    }
}

TEST(OpenAIChatRequest, AMemberTurnedOffIsNotSentAgain) {
    auto LRequest = NewChatRequest();
    LRequest->SetStream(true);
    LRequest->SetMaxTokens(10);
    LRequest->SetUser("u");
    ASSERT_NE(LRequest->AsString().find("\"stream\""), String::npos);
    LRequest->SetStream(false);
    LRequest->SetMaxTokens(0);
    LRequest->SetUser("");
    LRequest->Messages().clear();
    EXPECT_EQ(LRequest->AsString(), R"({"model":"gpt-3.5-turbo","n":1,"temperature":1,"top_p":1})");
}

TEST(OpenAIMessages, AMessageOnItsOwnWritesOnlyWhatIsSet) {
    auto LMessage = MakeOwned<TMessage>();
    EXPECT_EQ(LMessage->AsString(), R"({"role":"user"})");
    LMessage->SetContent("c");
    LMessage->SetName("n");
    LMessage->SetRole("");
    EXPECT_EQ(LMessage->AsString(), R"({"content":"c","name":"n"})");
}

TEST(OpenAIMessages, AudioRequestsWriteTheirMembersWhenSet) {
    TqzvOpenAIClass_Request_Transcription LTranscription;
    EXPECT_EQ(LTranscription.AsString(), "{}");
    LTranscription.SetLanguage("es");
    LTranscription.SetTemperature("0.2");
    LTranscription.SetResponseFormat("json");
    LTranscription.SetPrompt("Hola");
    LTranscription.SetModel("whisper-1");
    LTranscription.SetFilename("/tmp/a b.wav");
    EXPECT_EQ(LTranscription.AsString(),
              R"({"file":"\/tmp\/a b.wav","model":"whisper-1","prompt":"Hola","response_format":"json",)"
              R"("temperature":"0.2","language":"es"})");

    TqzvOpenAIClass_Request_Translation LTranslation;
    LTranslation.SetModel("whisper-1");
    LTranslation.SetFilename("x.wav");
    EXPECT_EQ(LTranslation.AsString(), R"({"file":"x.wav","model":"whisper-1"})");
}

//--- Reading replies -------------------------------------------------------------------------

TEST(OpenAIChatResponse, ReadsAFullReply) {
    const String KReply = R"({"id":"chatcmpl-1","object":"chat.completion","created":1677652288,)"
                          R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},)"
                          R"("finish_reason":"stop"},{"index":1,"message":{"role":"assistant","content":"Hi."},)"
                          R"("finish_reason":"length"}],)"
                          R"("usage":{"prompt_tokens":9,"completion_tokens":12,"total_tokens":21}})";
    auto LResponse = TqzvOpenAIClass::Create<TChatResponse>(KReply);
    EXPECT_EQ(LResponse->Id(), "chatcmpl-1");
    EXPECT_EQ(LResponse->Object(), "chat.completion");
    EXPECT_EQ(LResponse->Created(), 1677652288);
    ASSERT_EQ(LResponse->Choices().size(), 2u);
    EXPECT_EQ(LResponse->Choices()[0]->Index(), 0);
    EXPECT_EQ(LResponse->Choices()[0]->FinishReason(), "stop");
    EXPECT_EQ(LResponse->Choices()[0]->Message()->Role(), "assistant");
    EXPECT_EQ(LResponse->Choices()[0]->Message()->Content(), "Hello!");
    EXPECT_EQ(LResponse->Choices()[1]->Index(), 1);
    EXPECT_EQ(LResponse->Choices()[1]->FinishReason(), "length");
    EXPECT_EQ(LResponse->Choices()[1]->Message()->Content(), "Hi.");
    EXPECT_EQ(LResponse->Usage()->PromptTokens(), 9);
    EXPECT_EQ(LResponse->Usage()->CompletionTokens(), 12);
    EXPECT_EQ(LResponse->Usage()->TotalTokens(), 21);
}

TEST(OpenAIChatResponse, ContentEscapesAreDecodedOnce) {
    const struct {
        const char* Json;  // the inside of the content string
        String Text;
    } KCases[] = {
        {R"(\"quoted\")", "\"quoted\""},
        {R"(back\\slash)", "back\\slash"},
        {R"(a\/b)", "a/b"},
        {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
        {R"(caf\u00e9 \u00E9)", "café é"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(lone \ud83d here)", "lone \xEF\xBF\xBD here"},
        {R"(lone \ude00)", "lone \xEF\xBF\xBD"},
        {R"(\\n stays two characters)", "\\n stays two characters"},
        {R"(\\u00e9 too)", "\\u00e9 too"},
        {"\xC2\xBF" "Qu\xC3\xA9 tal, se\xC3\xB1or?", "¿Qué tal, señor?"},
    };
    for (const auto& C : KCases) {
        const String LReply = String(R"({"choices":[{"message":{"role":"assistant","content":")") + C.Json + "\"}}]}";
        auto LResponse = TqzvOpenAIClass::Create<TChatResponse>(LReply);
        ASSERT_EQ(LResponse->Choices().size(), 1u) << C.Json;
        EXPECT_EQ(LResponse->Choices()[0]->Message()->Content(), C.Text) << C.Json;
    }
}

TEST(OpenAIChatResponse, MissingAndOddMembers) {
    const struct {
        const char* Reply;
        size_t Choices;
        int64_t Created;
        String Id;
        String Content;  // of the first choice
        int32_t TotalTokens;
    } KCases[] = {
        {"{}", 0, 0, "", "", 0},
        {R"({"choices":[]})", 0, 0, "", "", 0},
        {R"({"choices":null,"id":null,"created":null,"usage":null})", 0, 0, "", "", 0},
        {R"({"choices":[{"index":0,"finish_reason":"stop"}]})", 1, 0, "", "", 0},
        {R"({"choices":[{"message":null,"finish_reason":null}]})", 1, 0, "", "", 0},
        {R"({"choices":[{"message":{}}],"id":"x"})", 1, 0, "x", "", 0},
        {R"({"choices":[{"message":"not an object"}],"usage":"none"})", 1, 0, "", "", 0},
        {R"({"created":4102444800,"usage":{"total_tokens":7}})", 0, 4102444800LL, "", "", 7},
        {R"({"created":9007199254740993})", 0, 9007199254740993LL, "", "", 0},
        {R"({"unknown":{"deep":[1,2,{"x":"y"}]},"id":"kept"})", 0, 0, "kept", "", 0},
    };
    for (const auto& C : KCases) {
        auto LResponse = TqzvOpenAIClass::Create<TChatResponse>(C.Reply);
        EXPECT_EQ(LResponse->Choices().size(), C.Choices) << C.Reply;
        EXPECT_EQ(LResponse->Created(), C.Created) << C.Reply;
        EXPECT_EQ(LResponse->Id(), C.Id) << C.Reply;
        EXPECT_EQ(LResponse->Usage()->TotalTokens(), C.TotalTokens) << C.Reply;
        EXPECT_EQ(LResponse->Usage()->PromptTokens(), 0) << C.Reply;
        if (!LResponse->Choices().empty()) {
            ASSERT_NE(LResponse->Choices()[0]->Message(), nullptr);
            EXPECT_EQ(LResponse->Choices()[0]->Message()->Content(), C.Content) << C.Reply;
            EXPECT_EQ(LResponse->Choices()[0]->Message()->Role(), "") << C.Reply;
        }
    }
}

TEST(OpenAIChatResponse, AnEmptyReplyGivesEmptyFields) {
    auto LResponse = TqzvOpenAIClass::Create<TChatResponse>("");
    EXPECT_TRUE(LResponse->Choices().empty());
    EXPECT_EQ(LResponse->Id(), "");
    EXPECT_EQ(LResponse->Usage()->TotalTokens(), 0);
}

TEST(OpenAIChatResponse, TextThatIsNotJSONFailsInCreate) {
    for (const char* LText : {"not json", R"({"choices":[)", R"({"id":"x",})", R"({"id":"unterminated)",
                              "<html>Bad gateway</html>", R"({"choices":[5]})"}) {
        // Nothing half-built is left behind (the sanitizer build checks).
        EXPECT_THROW(TqzvOpenAIClass::Create<TChatResponse>(LText), EqzvOpenAIException) << LText;
    }
}

TEST(OpenAIChatResponse, AnOverflowingTokenCountRaises) {
    EXPECT_THROW(TqzvOpenAIClass::Create<TChatResponse>(R"({"usage":{"total_tokens":4294967296}})"), EVariantError);
}

TEST(OpenAIMessages, TranscriptionReplyTextAsSent) {
    const String KText = "\xC2\xBF" "D\xC3\xB3nde est\xC3\xA1 la estaci\xC3\xB3n? \xC2\xA1Ma\xC3\xB1" "ana!";
    auto LTranscription = TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_Transcription>("{\"text\":\"" + KText + "\"}");
    EXPECT_EQ(LTranscription->Text(), KText);
    auto LTranslation = TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_Translation>(R"({"text":"Where\u0027s \"it\"?"})");
    EXPECT_EQ(LTranslation->Text(), "Where's \"it\"?");
    EXPECT_EQ(TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_Transcription>("{}")->Text(), "");
}

TEST(OpenAIMessages, ValueReadersConvertOrGiveTheirEmptyValue) {
    TqzvOpenAIClass LMessage;
    LMessage.Read(R"({"b":true,"f":false,"i":42,"d":0.25,"e":1e3,"s":"text","n":null,"o":{"a":[1,"x"]}})");
    EXPECT_TRUE(LMessage.ReadBoolean("b"));
    EXPECT_FALSE(LMessage.ReadBoolean("f"));
    EXPECT_FALSE(LMessage.ReadBoolean("n"));
    EXPECT_FALSE(LMessage.ReadBoolean("absent"));
    EXPECT_EQ(LMessage.ReadInteger("i"), 42);
    EXPECT_EQ(LMessage.ReadInteger("absent"), 0);
    EXPECT_EQ(LMessage.ReadInteger("n"), 0);
    EXPECT_EQ(LMessage.ReadDouble("d"), 0.25);
    EXPECT_EQ(LMessage.ReadDouble("e"), 1000.0);
    EXPECT_EQ(LMessage.ReadDouble("absent"), 0.0);
    EXPECT_EQ(LMessage.ReadString("s"), "text");
    EXPECT_EQ(LMessage.ReadString("i"), "42");
    EXPECT_EQ(LMessage.ReadString("n"), "");
    EXPECT_EQ(LMessage.ReadString("o"), R"({"a":[1,"x"]})");
    EXPECT_THROW(LMessage.ReadInteger("s"), EVariantError);
}

TEST(OpenAIMessages, DecimalPointWhateverTheLocaleSays) {
    const char LSaved = FormatSettings().DecimalSeparator;
    FormatSettings().DecimalSeparator = ',';
    TqzvOpenAIClass LMessage;
    LMessage.Read(R"({"d":0.25})");
    const double LValue = LMessage.ReadDouble("d");
    FormatSettings().DecimalSeparator = LSaved;
    EXPECT_EQ(LValue, 0.25);
}

TEST(OpenAIMessages, ARequestReadFromJSONHasNoDefaults) {
    auto LRequest = TqzvOpenAIClass::Create<TChatRequest>("{}");
    EXPECT_EQ(LRequest->N(), 0);
    EXPECT_EQ(LRequest->Temperature(), 0.0);
    EXPECT_EQ(TqzvOpenAIClass::Create<TMessage>("{}")->Role(), "");
    TChatRequest LDefaults;
    EXPECT_EQ(LDefaults.N(), 1);
    EXPECT_EQ(LDefaults.Temperature(), 1.0);
    EXPECT_EQ(LDefaults.Top_p(), 1.0);
    EXPECT_EQ(TMessage().Role(), "user");
}

//--- Options and what they put on the wire ----------------------------------------------------

TEST(OpenAIOptions, AssignCopiesIntoTheOwnedLogOptions) {
    TqzvHTTPOpenAI_Options LSource;
    LSource.ApiKey = "sk-1";
    LSource.Organization = "org-1";
    LSource.LogOptions.Enabled = true;
    LSource.LogOptions.FileName = "a.log";
    TqzvHTTPOpenAI_Options LTarget;
    TqzvHTTPOpenAILog_Options* LOwned = &LTarget.LogOptions;
    LTarget.Assign(LSource);
    EXPECT_EQ(LTarget.ApiKey, "sk-1");
    EXPECT_EQ(LTarget.Organization, "org-1");
    EXPECT_TRUE(LOwned->Enabled);
    EXPECT_EQ(LOwned->FileName, "a.log");

    TqzvHTTPOpenAILog_Options LLog;
    LLog.FileName = "b.log";
    LTarget.SetLogOptions(LLog);
    EXPECT_FALSE(LTarget.LogOptions.Enabled);
    EXPECT_EQ(LTarget.LogOptions.FileName, "b.log");
    EXPECT_THROW(LTarget.Assign(LLog), EConvertError);
    EXPECT_THROW(LLog.Assign(LTarget), EConvertError);
}

TEST(OpenAIOptions, BearerHeaderLines) {
    const struct {
        const char* Key;
        const char* Organization;
        const char* Lines;
    } KCases[] = {
        {"sk-1", "", "Authorization: Bearer sk-1\r\n"},
        {"", "", "Authorization: Bearer \r\n"},
        {"sk-1", "org-9", "Authorization: Bearer sk-1\r\nOpenAI-Organization: org-9\r\n"},
        {" sk-1\r\n", "", "Authorization: Bearer sk-1\r\n"},
        {"\t\nsk-1 \n", "org", "Authorization: Bearer sk-1\r\nOpenAI-Organization: org\r\n"},
        {"sk 1", "", "Authorization: Bearer sk 1\r\n"},
    };
    for (const auto& C : KCases) {
        TqzvHTTPOpenAI_Options LOptions;
        LOptions.ApiKey = C.Key;
        LOptions.Organization = C.Organization;
        EXPECT_EQ(NewOpenAIHeaderLines(LOptions)->Text(), C.Lines) << C.Key;
    }
}

TEST(OpenAIOptions, ControlCharactersInCredentialsAreRefused) {
    const struct {
        String Key;
        String Organization;
    } KCases[] = {
        {"sk\r1", ""},
        {"sk\n1", ""},
        {"sk-1\r\nX-Injected: 1", ""},
        {String("sk\0001", 4), ""},
        {"sk\x7F", ""},
        {"sk-1", "org\n"},
        {"sk-1", "org\rX: y"},
        {"sk-1", "\torg"},
    };
    for (const auto& C : KCases) {
        TqzvHTTPOpenAI_Options LOptions;
        LOptions.ApiKey = C.Key;
        LOptions.Organization = C.Organization;
        EXPECT_THROW(NewOpenAIHeaderLines(LOptions), EqzvOpenAICredentialError) << C.Key << C.Organization;
    }
}

TEST(OpenAIPaths, IdentifiersBecomeOnePathSegment) {
    const struct {
        const char* Identifier;
        const char* Segment;
    } KCases[] = {
        {"file-abc123", "file-abc123"},
        {"ft:gpt-3.5-turbo:org:custom@x", "ft:gpt-3.5-turbo:org:custom@x"},
        {"a.b_c~d!$&'()*+,;=", "a.b_c~d!$&'()*+,;="},
        {"../models/x", "..%2Fmodels%2Fx"},
        {"a/b", "a%2Fb"},
        {"a?b#c", "a%3Fb%23c"},
        {"50%", "50%25"},
        {"%2e%2e", "%252e%252e"},
        {"a b", "a%20b"},
        {"é", "%C3%A9"},
        {"...", "..."},
        {"x\r\n", "x%0D%0A"},
    };
    for (const auto& C : KCases) EXPECT_EQ(EncodeOpenAIPathIdentifier(C.Identifier), C.Segment) << C.Identifier;
    for (const char* LRefused : {"", ".", ".."})
        EXPECT_THROW(EncodeOpenAIPathIdentifier(LRefused), EqzvOpenAIIdentifierError) << LRefused;
}

}  // namespace
}  // namespace qzv
