// The request and response messages (chat completion and transcription, then
// completions, edits, images, embeddings, files, fine-tunes, models and
// moderations, read from the reply fixtures of tests/data/openai), the
// client's options and what goes into a request's header lines and paths.
// Written chat bodies are checked by Python's strict JSON reader.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

#include "ai/openai/qzvHTTP_API_OpenAI.h"
#include "platform/rtl/SysUtils.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

using TChatRequest = TqzvOpenAIClass_Request_ChatCompletion;
using TChatResponse = TqzvOpenAIClass_Response_ChatCompletion;
using TMessage = TqzvOpenAIClass_Request_Completion_Message;

// The caller receives ownership, and these tests pass the result straight into a request's
// Messages() list. Both setters run even for empty arguments, so an empty role replaces the "user"
// that a default message starts with.
TOwned<TMessage> NewMessage(const String& ARole, const String& AContent) {
    auto LMessage = MakeOwned<TMessage>();
    LMessage->SetRole(ARole);
    LMessage->SetContent(AContent);
    return LMessage;
}

// A default request for one user message.
TOwned<TChatRequest> NewChatRequest(const String& AContent = "hi") {
    auto LRequest = MakeOwned<TChatRequest>();
    // The request writer puts out "model" even when it is empty, so a name is set here to make the
    // expected texts realistic. The n, temperature and top_p of 1 seen in those texts come from
    // the default constructor, not from this helper.
    LRequest->SetModel("gpt-3.5-turbo");
    // The list takes over the message, so a test that clears Messages() also gets rid of this one.
    LRequest->Messages().push_back(NewMessage("user", AContent));
    return LRequest;
}

// What Python's json.loads makes of AText, printed back by json.dumps with
// sorted keys; "invalid: ..." when it refuses the text.
std::string PythonReading(const std::string& AText) {
    // The script works on raw bytes and names UTF-8 itself, so the result does not depend on the
    // locale of the machine. Decoding happens before the try block: bytes that are not UTF-8 end
    // the script with an error code, while well-encoded text that is not JSON ends it normally
    // with an "invalid:" line, which then shows up as a mismatch in the caller's comparison.
    const char* KScript =
        "import json,sys\n"
        "data=sys.stdin.buffer.read().decode('utf-8')\n"
        "try:\n"
        "    value=json.loads(data)\n"
        "except ValueError as e:\n"
        "    print('invalid:', e); sys.exit(0)\n"
        "sys.stdout.buffer.write(json.dumps(value, sort_keys=True, ensure_ascii=False).encode('utf-8'))\n";
    // The text travels through standard input rather than the command line, so quotes, line breaks
    // and zero bytes in it need no treatment. Because the keys come back sorted, a comparison
    // through this helper says nothing about member order; tests that care about order compare
    // AsString() directly.
    const test::TSubprocessResult LResult = test::RunSubprocess({"/usr/bin/python3", "-c", KScript}, AText);
    // This has to be an EXPECT, since the ASSERT macros return without a value and so do not
    // compile in a function that returns a string.
    EXPECT_EQ(LResult.ExitCode, 0) << LResult.Errors;
    return LResult.Output;
}

//--- Writing a chat request -----------------------------------------------------------------

TEST(OpenAIChatRequest, DefaultRequestWritesItsMembersInOrder) {
    auto LRequest = NewChatRequest();
    // The comparison is byte for byte, which fixes the member order, the lack of blanks, and the
    // form of whole numbers: a temperature of 1.0 goes out as 1.
    EXPECT_EQ(LRequest->AsString(),
              R"({"model":"gpt-3.5-turbo","messages":[{"role":"user","content":"hi"}],"n":1,"temperature":1,)"
              R"("top_p":1})");
}

// Each case starts from the default request and changes one setting, so its expected text differs
// from the default in one place. The penalty for frequency, logit_bias and max_tokens come before
// "model"; the remaining optional members fall in among or after the defaults.
TEST(OpenAIChatRequest, EachConditionalMemberOnBothSides) {
    // Cases that leave n, temperature and top_p alone share this ending. KMessages carries its own
    // trailing comma, so the two can be joined directly or the messages dropped; cases that change
    // something inside the ending spell it out instead.
    const char* KDefaultTail = R"("n":1,"temperature":1,"top_p":1})";
    const char* KMessages = R"("messages":[{"role":"user","content":"hi"}],)";
    // Zero does not mean the same for each member. An n of 0 is left out, while a temperature or
    // top_p of 0 is written, because 0 is a usable value there. NaN is written as null, since JSON
    // has no NaN. The logit_bias text is parsed and embedded as an object, so {"50256": -100,
    // "15": 5} loses its blanks but keeps its key order.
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
        // A new request for each case keeps one case's setting out of the next case's text.
        auto LRequest = NewChatRequest();
        C.Set(*LRequest);
        EXPECT_EQ(LRequest->AsString(), C.Expected) << C.Name;
    }
}

TEST(OpenAIChatRequest, TwoMessagesInOrderWithEmptyFieldsStillWritten) {
    auto LRequest = NewChatRequest("What time is it?");
    // The system message is added second but placed first, so the output has to follow the
    // position in the list and not the order of insertion. Its empty content must still appear as
    // "content": "".
    LRequest->Messages().insert(LRequest->Messages().begin(), NewMessage("system", ""));
    // The request writes just the role and content of a message. The name is absent from the
    // expected text, although a message written through its own AsString() does include it.
    LRequest->Messages()[0]->SetName("not sent");
    EXPECT_EQ(PythonReading(LRequest->AsString()),
              R"({"messages": [{"content": "", "role": "system"}, {"content": "What time is it?", "role": "user"}], )"
              R"("model": "gpt-3.5-turbo", "n": 1, "temperature": 1, "top_p": 1})");
}

TEST(OpenAIChatRequest, StringsReadBackExactlyByAStrictReader) {
    // These texts cover the characters JSON must escape, bytes it may pass through, and multi-byte
    // UTF-8. The fifth needs its explicit length of 17 (4 + 4 + 5 + 4 bytes), or the string would
    // end at the zero byte. Its literals are split because the b of "bell" and the d of "del" are
    // hex digits and would be taken into the escape before them. The last text would end its
    // string early and add a second role if its quotes went out bare.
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
    // The request is built without NewChatRequest so that the message list holds exactly KTexts,
    // which the message count at the end of the expected output relies on.
    auto LRequest = MakeOwned<TChatRequest>();
    LRequest->SetModel("m\"odel");
    LRequest->SetUser("\\user\n");
    for (const String& LText : KTexts) LRequest->Messages().push_back(NewMessage("user", LText));
    // The second stop text is a backslash followed by the letter n, two characters, and must not
    // come back as a line break.
    LRequest->SetStop({"\"", "\\n"});

    // Python prints each text as the hex of its UTF-8 bytes, one a line.
    const char* KScript =
        "import json,sys\n"
        "d=json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
        "out=[d['model'], d['user']] + [m['role']+'|'+m['content'] for m in d['messages']] + d['stop']\n"
        "out.append(str(len(d['messages'])))\n"
        "print('\\n'.join(s.encode('utf-8').hex() for s in out))\n";
    // The script fails with an error code if the request is not valid JSON, because nothing in it
    // catches the exception from json.loads.
    const test::TSubprocessResult LResult =
        test::RunSubprocess({"/usr/bin/python3", "-c", KScript}, LRequest->AsString());
    // Without a successful run there is no output worth comparing, so the test stops here and
    // shows both Python's error and the request text.
    ASSERT_EQ(LResult.ExitCode, 0) << LResult.Errors << LRequest->AsString();

    // Both sides are compared as hex because the texts themselves contain line breaks and control
    // bytes, which would upset the layout of one value a line.
    auto Hex = [](const String& AText) { return test::BytesToLowerHex(test::TextBytes(AText)); };
    // The expected lines must follow the order in which the script builds its list: model, user,
    // each message as role|content, the stop texts, and then the number of messages.
    std::string LExpected = Hex("m\"odel") + "\n" + Hex("\\user\n") + "\n";
    for (const String& LText : KTexts) LExpected += Hex("user|" + LText) + "\n";
    // The count goes through the same hex step as the texts: eight messages give the text "8",
    // which becomes "38". It would reveal a message that had been split or added.
    LExpected += Hex("\"") + "\n" + Hex("\\n") + "\n" + Hex(std::to_string(std::size(KTexts))) + "\n";
    EXPECT_EQ(LResult.Output, LExpected);
}

TEST(OpenAIChatRequest, LogitBiasThatIsNoObjectRaisesBeforeSending) {
    // Two kinds of bad text have to end in the same exception: "abc" and the cut-off object do not
    // parse, while the array, the number and the quoted text are valid JSON of the wrong kind.
    for (const char* LText : {"[1,2]", "abc", "{\"a\":", "5", "\"text\""}) {
        auto LRequest = NewChatRequest();
        // The setter takes the text without complaint. The check happens when the request is
        // written, so the error comes from AsString() and a caller has to expect it there.
        LRequest->SetLogit_bias(LText);
        EXPECT_THROW(LRequest->AsString(), EqzvOpenAIMessageError) << LText;
    }
}

TEST(OpenAIChatRequest, AMemberTurnedOffIsNotSentAgain) {
    auto LRequest = NewChatRequest();
    LRequest->SetStream(true);
    LRequest->SetMaxTokens(10);
    LRequest->SetUser("u");
    // This first write matters: it gives the request the chance to keep the optional members, so
    // that the second write can show that nothing stays behind from the first.
    ASSERT_NE(LRequest->AsString().find("\"stream\""), String::npos);
    // Each member is switched off by the value that counts as unset for its type: false, 0, an
    // empty text or an empty list. There is no separate call for removing one.
    LRequest->SetStream(false);
    LRequest->SetMaxTokens(0);
    LRequest->SetUser("");
    LRequest->Messages().clear();
    EXPECT_EQ(LRequest->AsString(), R"({"model":"gpt-3.5-turbo","n":1,"temperature":1,"top_p":1})");
}

TEST(OpenAIMessages, AMessageOnItsOwnWritesOnlyWhatIsSet) {
    auto LMessage = MakeOwned<TMessage>();
    // Only the role is written, because the default constructor sets it to "user" and the other
    // fields are empty.
    EXPECT_EQ(LMessage->AsString(), R"({"role":"user"})");
    LMessage->SetContent("c");
    LMessage->SetName("n");
    // A message written on its own leaves out empty fields, the role included. That differs from a
    // message inside a chat request, where role and content are written even when empty, so the
    // two ways of writing cannot stand in for each other.
    LMessage->SetRole("");
    EXPECT_EQ(LMessage->AsString(), R"({"content":"c","name":"n"})");
}

TEST(OpenAIMessages, AudioRequestsWriteTheirMembersWhenSet) {
    TqzvOpenAIClass_Request_Transcription LTranscription;
    // Unlike the chat request, a default transcription has no member that is written unasked.
    EXPECT_EQ(LTranscription.AsString(), "{}");
    // The setters are called in roughly the reverse of the order in the expected text, which shows
    // that the writer decides the order. The temperature is a text here and therefore goes out in
    // quotes, and each slash of the file name is written as \/, which JSON allows and reads back
    // as a plain slash.
    LTranscription.SetLanguage("es");
    LTranscription.SetTemperature("0.2");
    LTranscription.SetResponseFormat("json");
    LTranscription.SetPrompt("Hola");
    LTranscription.SetModel("whisper-1");
    LTranscription.SetFilename("/tmp/a b.wav");
    EXPECT_EQ(LTranscription.AsString(),
              R"({"file":"\/tmp\/a b.wav","model":"whisper-1","prompt":"Hola","response_format":"json",)"
              R"("temperature":"0.2","language":"es"})");

    // A translation writes the file and the model in the same order as a transcription, again
    // whichever setter ran first.
    TqzvOpenAIClass_Request_Translation LTranslation;
    LTranslation.SetModel("whisper-1");
    LTranslation.SetFilename("x.wav");
    EXPECT_EQ(LTranslation.AsString(), R"({"file":"x.wav","model":"whisper-1"})");
}

//--- Reading replies -------------------------------------------------------------------------

TEST(OpenAIChatResponse, ReadsAFullReply) {
    // The two choices differ in index, content and finish reason, so a reader that mixed them up
    // or returned the same one twice would be noticed.
    const String KReply = R"({"id":"chatcmpl-1","object":"chat.completion","created":1677652288,)"
                          R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},)"
                          R"("finish_reason":"stop"},{"index":1,"message":{"role":"assistant","content":"Hi."},)"
                          R"("finish_reason":"length"}],)"
                          R"("usage":{"prompt_tokens":9,"completion_tokens":12,"total_tokens":21}})";
    auto LResponse = TqzvOpenAIClass::Create<TChatResponse>(KReply);
    EXPECT_EQ(LResponse->Id(), "chatcmpl-1");
    EXPECT_EQ(LResponse->Object(), "chat.completion");
    EXPECT_EQ(LResponse->Created(), 1677652288);
    // The lines below index into the list, so a wrong size has to end the test here instead of
    // reading past the end.
    ASSERT_EQ(LResponse->Choices().size(), 2u);
    EXPECT_EQ(LResponse->Choices()[0]->Index(), 0);
    EXPECT_EQ(LResponse->Choices()[0]->FinishReason(), "stop");
    EXPECT_EQ(LResponse->Choices()[0]->Message()->Role(), "assistant");
    EXPECT_EQ(LResponse->Choices()[0]->Message()->Content(), "Hello!");
    EXPECT_EQ(LResponse->Choices()[1]->Index(), 1);
    EXPECT_EQ(LResponse->Choices()[1]->FinishReason(), "length");
    EXPECT_EQ(LResponse->Choices()[1]->Message()->Content(), "Hi.");
    // The three counts are different numbers, which makes a reader that takes the wrong key
    // visible.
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
        // The case text goes between the quotes untouched, since escaping it here would hide the
        // very decoding under test.
        const String LReply = String(R"({"choices":[{"message":{"role":"assistant","content":")") + C.Json + "\"}}]}";
        auto LResponse = TqzvOpenAIClass::Create<TChatResponse>(LReply);
        ASSERT_EQ(LResponse->Choices().size(), 1u) << C.Json;
        EXPECT_EQ(LResponse->Choices()[0]->Message()->Content(), C.Text) << C.Json;
    }
}

TEST(OpenAIChatResponse, MissingAndOddMembers) {
    // Absent, null and wrongly typed members are expected to read alike, as zero, empty text or an
    // empty list. The large times check the width and path of the number: 4102444800 is beyond a
    // signed 32-bit integer, and 9007199254740993 is 2^53 + 1, which a double cannot hold and
    // would turn into ...992.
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
        // Usage() is dereferenced for each row, including those whose reply has no usage, a null
        // one or the text "none". The response therefore has to supply an empty usage object
        // instead of a null pointer.
        EXPECT_EQ(LResponse->Usage()->TotalTokens(), C.TotalTokens) << C.Reply;
        EXPECT_EQ(LResponse->Usage()->PromptTokens(), 0) << C.Reply;
        // Rows without choices have no message to look at, so their Content column is not
        // consulted.
        if (!LResponse->Choices().empty()) {
            // A choice has to own a message object even if its reply gave null or a plain text for
            // it. The ASSERT stops the test before the next line would follow a null pointer.
            ASSERT_NE(LResponse->Choices()[0]->Message(), nullptr);
            EXPECT_EQ(LResponse->Choices()[0]->Message()->Content(), C.Content) << C.Reply;
            EXPECT_EQ(LResponse->Choices()[0]->Message()->Role(), "") << C.Reply;
        }
    }
}

TEST(OpenAIChatResponse, AnEmptyReplyGivesEmptyFields) {
    // An empty text is accepted and behaves like "{}". It is the one input here that is not JSON
    // and still does not raise, so callers cannot use an exception to detect an empty body.
    auto LResponse = TqzvOpenAIClass::Create<TChatResponse>("");
    EXPECT_TRUE(LResponse->Choices().empty());
    EXPECT_EQ(LResponse->Id(), "");
    EXPECT_EQ(LResponse->Usage()->TotalTokens(), 0);
}

TEST(OpenAIChatResponse, TextThatIsNotJSONFailsInCreate) {
    // Most of these do not parse: plain words, cut-off text, a trailing comma, an HTML page. The
    // last one is valid JSON, but its choice is a number where an object is needed. It is found
    // only while the choices are being read, after the response object has been started.
    for (const char* LText : {"not json", R"({"choices":[)", R"({"id":"x",})", R"({"id":"unterminated)",
                              "<html>Bad gateway</html>", R"({"choices":[5]})"}) {
        // Nothing half-built is left behind (the sanitizer build checks).
        EXPECT_THROW(TqzvOpenAIClass::Create<TChatResponse>(LText), EqzvOpenAIException) << LText;
    }
}

TEST(OpenAIChatResponse, AnOverflowingTokenCountRaises) {
    // 4294967296 is 2^32, so cutting it to 32 bits would quietly give 0 tokens. The conversion has
    // to raise instead, and it does so with the variant's own error class, which is different from
    // the one used for malformed replies.
    EXPECT_THROW(TqzvOpenAIClass::Create<TChatResponse>(R"({"usage":{"total_tokens":4294967296}})"), EVariantError);
}

TEST(OpenAIMessages, TranscriptionReplyTextAsSent) {
    // The literal is split after \xBF and \xB1 because the D and the a that follow are hex digits
    // and would otherwise be read as part of the escape.
    const String KText = "\xC2\xBF" "D\xC3\xB3nde est\xC3\xA1 la estaci\xC3\xB3n? \xC2\xA1Ma\xC3\xB1" "ana!";
    auto LTranscription = TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_Transcription>("{\"text\":\"" + KText + "\"}");
    EXPECT_EQ(LTranscription->Text(), KText);
    auto LTranslation = TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_Translation>(R"({"text":"Where\u0027s \"it\"?"})");
    EXPECT_EQ(LTranslation->Text(), "Where's \"it\"?");
    // A missing text member gives an empty string, just as in the chat response.
    EXPECT_EQ(TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_Transcription>("{}")->Text(), "");
}

TEST(OpenAIMessages, ValueReadersConvertOrGiveTheirEmptyValue) {
    TqzvOpenAIClass LMessage;
    // The base class is used directly, so the readers are tested by key without a response class
    // in between. One object holds each kind of value, plus a null; the key "absent" is
    // deliberately not in it.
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
    // ReadString converts what is not text: the number comes back as its digits, and the object
    // two lines below as compact JSON. Only null gives an empty string, so an empty result does
    // not tell a null from an empty text.
    EXPECT_EQ(LMessage.ReadString("i"), "42");
    EXPECT_EQ(LMessage.ReadString("n"), "");
    EXPECT_EQ(LMessage.ReadString("o"), R"({"a":[1,"x"]})");
    // A member that exists but cannot be converted raises, while an absent or null one gives 0. A
    // caller that wants a default gets it only for the latter two.
    EXPECT_THROW(LMessage.ReadInteger("s"), EVariantError);
}

TEST(OpenAIMessages, DecimalPointWhateverTheLocaleSays) {
    // The separator is shared state outside this test, so its old value is kept in order to put it
    // back.
    const char LSaved = FormatSettings().DecimalSeparator;
    FormatSettings().DecimalSeparator = ',';
    TqzvOpenAIClass LMessage;
    LMessage.Read(R"({"d":0.25})");
    // The value is read while the comma is in force. A conversion that followed the setting would
    // not accept or would misread the point in 0.25.
    const double LValue = LMessage.ReadDouble("d");
    // The separator goes back before the comparison, so that a failed check is reported, and later
    // tests run, with the usual setting.
    FormatSettings().DecimalSeparator = LSaved;
    EXPECT_EQ(LValue, 0.25);
}

TEST(OpenAIMessages, ARequestReadFromJSONHasNoDefaults) {
    // Create fills an object from the text alone. If the defaults were applied first, members
    // missing from the JSON would look as if they had been sent with a value of 1.
    auto LRequest = TqzvOpenAIClass::Create<TChatRequest>("{}");
    EXPECT_EQ(LRequest->N(), 0);
    EXPECT_EQ(LRequest->Temperature(), 0.0);
    EXPECT_EQ(TqzvOpenAIClass::Create<TMessage>("{}")->Role(), "");
    // Constructing without arguments is the other way in, and only this one sets the defaults,
    // including the role "user" of a message.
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
    // The address is taken before Assign runs. Reading through it afterwards shows that the values
    // were copied into the existing log options, so a pointer a caller already holds stays usable
    // and sees the new values.
    TqzvHTTPOpenAILog_Options* LOwned = &LTarget.LogOptions;
    LTarget.Assign(LSource);
    EXPECT_EQ(LTarget.ApiKey, "sk-1");
    EXPECT_EQ(LTarget.Organization, "org-1");
    EXPECT_TRUE(LOwned->Enabled);
    EXPECT_EQ(LOwned->FileName, "a.log");

    TqzvHTTPOpenAILog_Options LLog;
    LLog.FileName = "b.log";
    LTarget.SetLogOptions(LLog);
    // LLog never had Enabled set, and its default of false replaces the true copied earlier. The
    // assignment carries over the complete set of log options and does not merge only those that
    // were changed.
    EXPECT_FALSE(LTarget.LogOptions.Enabled);
    EXPECT_EQ(LTarget.LogOptions.FileName, "b.log");
    // Client options and log options do not accept each other in either direction. The mismatch
    // shows only at run time, as EConvertError.
    EXPECT_THROW(LTarget.Assign(LLog), EConvertError);
    EXPECT_THROW(LLog.Assign(LTarget), EConvertError);
}

TEST(OpenAIOptions, BearerHeaderLines) {
    // Blanks, tabs and line breaks around the key are trimmed, but a blank inside it stays. An
    // empty key still produces the Authorization line, ending in a blank, whereas an empty
    // organization produces no line at all. Each line ends in a carriage return and line feed, the
    // last one included.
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
    // A line break inside a credential would end the header line and start another, so such values
    // raise instead of being cleaned up. The key may have line breaks at its ends, which are
    // trimmed first; the organization is not trimmed, so "org\n" is refused where " sk-1\r\n"
    // passes as a key.
    const struct {
        // The columns are String and not plain pointers because one key contains a zero byte. In
        // "sk\0001" the octal escape takes three digits, which leaves s, k, the zero byte and the
        // character 1: the four bytes given as its length.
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
        // The refusal comes while the header lines are being built, so no partly built set of
        // lines is returned.
        EXPECT_THROW(NewOpenAIHeaderLines(LOptions), EqzvOpenAICredentialError) << C.Key << C.Organization;
    }
}

TEST(OpenAIPaths, IdentifiersBecomeOnePathSegment) {
    // Characters that a path segment may hold as they are stay unchanged, the colon and @ among
    // them. Others become the percent form of each UTF-8 byte, so é, bytes C3 A9, gives %C3%A9. A
    // slash turns into %2F and cannot open a new segment. The percent sign is encoded too:
    // "%2e%2e" becomes "%252e%252e" and decodes back to itself, not to two dots.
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
    // Encoding cannot help these three. An empty identifier leaves no segment, and "." and ".."
    // consist of characters that stay as they are but have a special meaning as a complete
    // segment. Three dots have none, which is why "..." is accepted above.
    for (const char* LRefused : {"", ".", ".."})
        EXPECT_THROW(EncodeOpenAIPathIdentifier(LRefused), EqzvOpenAIIdentifierError) << LRefused;
}


//--- The other requests ------------------------------------------------------------------------

using TCompletionRequest = TqzvOpenAIClass_Request_Completion;
using TEditRequest = TqzvOpenAIClass_Request_Edit;
using TImageRequest = TqzvOpenAIClass_Request_Image;
using TImageEditRequest = TqzvOpenAIClass_Request_Image_Edit;
using TVariationRequest = TqzvOpenAIClass_Request_Image_Variation;
using TEmbeddingsRequest = TqzvOpenAIClass_Request_Embeddings;
using TFineTuneRequest = TqzvOpenAIClass_Request_FineTune;
using TUploadRequest = TqzvOpenAIClass_Request_UploadFile;
using TModerationRequest = TqzvOpenAIClass_Request_Moderation;

// The text of a default T after ASet.
template <class T>
std::function<String()> Written(std::function<void(T&)> ASet) {
    // ASet is captured by value because the returned function runs later, in the test's loop, when
    // the parameter no longer exists. Each run creates its own request, so calls do not influence
    // one another. T has to be named at the call, as it cannot be deduced from a lambda that still
    // has to be converted to std::function.
    return [ASet] {
        T LRequest;
        ASet(LRequest);
        return LRequest.AsString();
    };
}

TEST(OpenAIRequests, EachRequestWritesWhatItNeedsUnderItsConditions) {
    // The table mixes several request classes. Wrapping each one in a function that returns its
    // text gives the rows a common type and lets one loop check them.
    const struct {
        const char* Name;
        std::function<String()> Text;
        String Expected;
    } KCases[] = {
        // Completion.
        {"completion default", Written<TCompletionRequest>([](auto& R) { R.SetModel("m"); }),
         R"({"best_of":1,"model":"m","n":1,"temperature":1,"top_p":1})"},
        {"completion with every member", Written<TCompletionRequest>([](auto& R) {
             // The setters run in about the order of the output, except that the prompt is
             // expected straight after the model, the place the messages have in a chat request.
             // Fractions such as 0.7 must appear in their short form, without the digits of the
             // binary value.
             R.SetBestOf(3);
             R.SetFrequency_penalty(0.5);
             R.SetLogit_bias(R"({"50256": -100})");
             R.SetMaxTokens(16);
             R.SetModel("text-davinci-003");
             R.SetPrompt("Say this is a test");
             R.SetN(2);
             R.SetPresence_penalty(-0.25);
             R.SetStop({"\n", "END"});
             R.SetStream(true);
             R.SetTemperature(0.7);
             R.SetTop_p(0.9);
             R.SetUser("user-1");
         }),
         R"({"best_of":3,"frequency_penalty":0.5,"logit_bias":{"50256":-100},"max_tokens":16,)"
         R"("model":"text-davinci-003","prompt":"Say this is a test","n":2,"presence_penalty":-0.25,)"
         R"("stop":["\n","END"],"stream":true,"temperature":0.7,"top_p":0.9,"user":"user-1"})"},
        {"completion temperature and top_p 0 are sent", Written<TCompletionRequest>([](auto& R) {
             // No model is set in this row, and a completion still writes it as an empty text.
             R.SetTemperature(0);
             R.SetTop_p(0);
         }),
         R"({"best_of":1,"model":"","n":1,"temperature":0,"top_p":0})"},
        {"completion best_of and n 0, empty stop", Written<TCompletionRequest>([](auto& R) {
             // These four values count as unset: 0 for best_of and n, an empty list and false.
             // Temperature and top_p keep their default of 1, so they are still written.
             R.SetBestOf(0);
             R.SetN(0);
             R.SetStop({});
             R.SetStream(false);
         }),
         R"({"model":"","temperature":1,"top_p":1})"},
        {"completion NaN penalty", Written<TCompletionRequest>([](auto& R) { R.SetPresence_penalty(std::nan("")); }),
         R"({"best_of":1,"model":"","n":1,"presence_penalty":null,"temperature":1,"top_p":1})"},
        // Edit.
        {"edit default", Written<TEditRequest>([](auto&) {}), R"({"n":1,"temperature":1,"top_p":1})"},
        {"edit", Written<TEditRequest>([](auto& R) {
             // An edit leaves out an empty model, as the default row before this one shows, while
             // a completion writes it. The rule belongs to each request class and cannot be
             // carried from one to another.
             R.SetModel("text-davinci-edit-001");
             R.SetInput("What day of the wek is it?");
             R.SetInstruction("Fix the spelling mistakes");
         }),
         R"({"model":"text-davinci-edit-001","input":"What day of the wek is it?",)"
         R"("instruction":"Fix the spelling mistakes","n":1,"temperature":1,"top_p":1})"},
        {"edit n 0, temperature and top_p 0", Written<TEditRequest>([](auto& R) {
             R.SetInstruction("i");
             // As with completions, an n of 0 disappears, but the two zeros set next are sent.
             R.SetN(0);
             R.SetTemperature(0);
             R.SetTopP(0);
         }),
         R"({"instruction":"i","temperature":0,"top_p":0})"},
        {"edit n 2, temperature 0.5", Written<TEditRequest>([](auto& R) {
             R.SetN(2);
             R.SetTemperature(0.5);
         }),
         R"({"n":2,"temperature":0.5,"top_p":1})"},
        // Images.
        {"image", Written<TImageRequest>([](auto& R) { R.SetPrompt("a white siamese cat"); }),
         R"({"n":1,"response_format":"url","prompt":"a white siamese cat"})"},
        {"image with every member", Written<TImageRequest>([](auto& R) {
             // The prompt is written after the members that the image requests have in common: n,
             // response_format, size and user.
             R.SetN(2);
             R.SetResponseFormat("b64_json");
             R.SetSize("512x512");
             R.SetUser("u");
             R.SetPrompt("p");
         }),
         R"({"n":2,"response_format":"b64_json","size":"512x512","user":"u","prompt":"p"})"},
        {"image n 0, no response format", Written<TImageRequest>([](auto& R) {
             // These two are the only members an image request has by default, so with both
             // switched off the result is an empty object.
             R.SetN(0);
             R.SetResponseFormat("");
         }),
         "{}"},
        {"image edit", Written<TImageEditRequest>([](auto& R) {
             // The shared members and the prompt come first, followed by the image and the mask.
             // Both files appear here by name only; the text does not contain their contents.
             R.SetPrompt("a hat");
             R.SetImage("in.png");
             R.SetMask("mask.png");
         }),
         R"({"n":1,"response_format":"url","prompt":"a hat","image":"in.png","mask":"mask.png"})"},
        {"image edit without a mask", Written<TImageEditRequest>([](auto& R) { R.SetImage("in.png"); }),
         R"({"n":1,"response_format":"url","image":"in.png"})"},
        {"variation", Written<TVariationRequest>([](auto& R) { R.SetImage("in.png"); }),
         R"({"n":1,"response_format":"url","image":"in.png"})"},
        {"variation with a size", Written<TVariationRequest>([](auto& R) {
             // The size goes with the shared members and therefore stands before the image.
             R.SetSize("256x256");
             R.SetImage("in.png");
         }),
         R"({"n":1,"response_format":"url","size":"256x256","image":"in.png"})"},
        // Embeddings: the image request's members first.
        {"embeddings default", Written<TEmbeddingsRequest>([](auto& R) {
             // An embeddings request builds on the image request and inherits its defaults, which
             // is why n and response_format appear although neither is set here.
             R.SetModel("m");
             R.SetInput("x");
         }),
         R"({"n":1,"response_format":"url","model":"m","input":"x"})"},
        {"embeddings with its own user", Written<TEmbeddingsRequest>([](auto& R) {
             R.SetModel("m");
             R.SetUser("mine");
         }),
         R"({"n":1,"response_format":"url","model":"m","user":"mine"})"},
        {"embeddings with the inherited user", Written<TEmbeddingsRequest>([](auto& R) {
             // The qualified call reaches the user field of the base class, which is separate from
             // the one that the embeddings request has itself. Left alone, the inherited value is
             // written together with the other image members.
             R.TqzvOpenAIClass_Request_Image_Base::SetUser("inherited");
             R.SetInput("x");
         }),
         R"({"n":1,"response_format":"url","user":"inherited","input":"x"})"},
        {"embeddings with both users", Written<TEmbeddingsRequest>([](auto& R) {
             // With both fields filled, the request's own value wins whichever was set first, and
             // the key appears only once. Writing both would give an object with a duplicate key.
             R.TqzvOpenAIClass_Request_Image_Base::SetUser("inherited");
             R.SetUser("mine");
             R.SetInput("x");
         }),
         R"({"n":1,"response_format":"url","user":"mine","input":"x"})"},
        // Fine-tune.
        {"fine-tune default", Written<TFineTuneRequest>([](auto& R) { R.SetTrainingFile("file-1"); }),
         R"({"compute_classification_metrics":false,"n_epochs":4,"prompt_loss_weight":0.01,"training_file":"file-1"})"},
        {"fine-tune with every member", Written<TFineTuneRequest>([](auto& R) {
             // Whole numbers in the list of betas are written without a fraction, so 1 stays 1
             // between 0.5 and 2.25. The leading blank of the positive class has to survive, as it
             // is part of the label.
             R.SetBatchSize(8);
             R.SetClassificationBetas({0.5, 1, 2.25});
             R.SetClassificationPositiveClass(" yes");
             R.SetClassificationNClasses(2);
             R.SetComputeClassificationMetrics(true);
             R.SetLearningRateMultiplier(0.2);
             R.SetModel("curie");
             R.SetNEpochs(2);
             R.SetPromptLossWeight(0.05);
             R.SetSuffix("custom");
             R.SetTrainingFile("file-1");
             R.SetValidationFile("file-2");
         }),
         R"({"batch_size":8,"classification_betas":[0.5,1,2.25],"classification_positive_class":" yes",)"
         R"("classification_n_classes":2,"compute_classification_metrics":true,"learning_rate_multiplier":0.2,)"
         R"("model":"curie","n_epochs":2,"prompt_loss_weight":0.05,"suffix":"custom","training_file":"file-1",)"
         R"("validation_file":"file-2"})"},
        {"fine-tune n_epochs and prompt_loss_weight 0", Written<TFineTuneRequest>([](auto& R) {
             // Here a 0 means unset for both values, unlike a temperature of 0 elsewhere. What
             // remains is compute_classification_metrics, which is written even when it is false.
             R.SetNEpochs(0);
             R.SetPromptLossWeight(0);
             R.SetClassificationBetas({});
         }),
         R"({"compute_classification_metrics":false})"},
        // Upload and moderation.
        {"upload", Written<TUploadRequest>([](auto& R) {
             // The file member carries the name that was set, not what the file holds.
             R.SetFilename("data.jsonl");
             R.SetPurpose("fine-tune");
         }),
         R"({"file":"data.jsonl","purpose":"fine-tune"})"},
        {"upload empty", Written<TUploadRequest>([](auto&) {}), "{}"},
        {"moderation", Written<TModerationRequest>([](auto& R) {
             // Both members are optional in the text: the row after this one sets only the input,
             // and no empty model appears.
             R.SetModel("text-moderation-latest");
             R.SetInput("I want to hug them.");
         }),
         R"({"model":"text-moderation-latest","input":"I want to hug them."})"},
        {"moderation input only", Written<TModerationRequest>([](auto& R) { R.SetInput("x"); }),
         R"({"input":"x"})"},
    };
    // C.Text() is what creates, fills and writes the request, so an exception from a setter or the
    // writer surfaces here and not while the table is built.
    for (const auto& C : KCases) EXPECT_EQ(C.Text(), C.Expected) << C.Name;
}

TEST(OpenAIRequests, WritingAgainLeavesOutWhatWasTurnedOff) {
    TEmbeddingsRequest LRequest;
    LRequest.SetModel("m");
    LRequest.SetUser("u");
    LRequest.SetPrompt("p");
    // The first write must really contain both members, or their absence after the second would
    // prove nothing. It also shows the order across the classes: the prompt, which comes from the
    // image request, stands before the embeddings request's own model and user.
    ASSERT_EQ(LRequest.AsString(), R"({"n":1,"response_format":"url","prompt":"p","model":"m","user":"u"})");
    LRequest.SetUser("");
    LRequest.SetPrompt("");
    // The defaults n and response_format are still there, so switching off single members does not
    // reset the rest of the request.
    EXPECT_EQ(LRequest.AsString(), R"({"n":1,"response_format":"url","model":"m"})");
}

TEST(OpenAIRequests, ACompletionLogitBiasThatIsNoObjectRaises) {
    TCompletionRequest LRequest;
    // The text is valid JSON but an array. As in the chat request, it is accepted by the setter
    // and refused on writing.
    LRequest.SetLogit_bias("[1]");
    EXPECT_THROW(LRequest.AsString(), EqzvOpenAIMessageError);
}

TEST(OpenAIRequests, DefaultsOnlyFromTheParameterlessConstruction) {
    // These objects are constructed without arguments, the path that sets defaults. For embeddings
    // and variations the checked values are the ones shared by the image requests.
    EXPECT_EQ(TCompletionRequest().BestOf(), 1);
    EXPECT_EQ(TCompletionRequest().Top_p(), 1.0);
    EXPECT_EQ(TEditRequest().TopP(), 1.0);
    EXPECT_EQ(TEmbeddingsRequest().ResponseFormat(), "url");
    EXPECT_EQ(TVariationRequest().N(), 1);
    EXPECT_EQ(TFineTuneRequest().NEpochs(), 4);
    EXPECT_EQ(TFineTuneRequest().PromptLossWeight(), 0.01);
    // Read from "{}", the numbers stay 0. The rules for writing then decide what is visible:
    // best_of and n vanish at 0, while the model and the two zeros are written regardless.
    EXPECT_EQ(TqzvOpenAIClass::Create<TCompletionRequest>("{}")->AsString(), R"({"model":"","temperature":0,"top_p":0})");
    EXPECT_EQ(TqzvOpenAIClass::Create<TEmbeddingsRequest>("{}")->AsString(), "{}");
    // Of the three defaults a fine-tune request normally writes, only the Boolean is left, because
    // the other two are 0 here and count as unset.
    EXPECT_EQ(TqzvOpenAIClass::Create<TFineTuneRequest>("{}")->AsString(), R"({"compute_classification_metrics":false})");
}

//--- The other responses -----------------------------------------------------------------------

// A reply fixture of tests/data/openai.
String Fixture(const std::string& AName) {
    // The directory comes from a macro set when the tests are built, so the path does not depend
    // on where the tests are started.
    const String LText = test::ReadTextFile(std::string(QZV_TEST_DATA_DIR) + "/openai/" + AName + ".json");
    // An empty reply would be read as one without members and fail much later with a confusing
    // text. Checking here names the fixture instead.
    EXPECT_FALSE(LText.empty()) << AName;
    return LText;
}

// Each response as text: its properties in reading order, "name=value"
// separated by blanks, arrays in [], nested objects in {}.
std::string Num(double AValue) {
    // Without a format or precision, std::to_chars gives the shortest text that reads back as the
    // same double, and it ignores the locale. So 0.1 prints as "0.1" and 1.0 as "1". The longest
    // such text for a double has 24 characters, which fits the buffer.
    char LBuffer[32];
    const auto LEnd = std::to_chars(LBuffer, LBuffer + sizeof(LBuffer), AValue).ptr;
    return std::string(LBuffer, LEnd);
}

// std::to_string would print a bool as 1 or 0, which could be mistaken for a number in the
// described text.
std::string Flag(bool AValue) { return AValue ? "true" : "false"; }

template <class T, class F>
std::string List(const std::vector<TOwned<T>>& AArray, F AEach) {
    // The opening bracket doubles as the marker for the first element: while the text is one
    // character long, no comma is due. An empty array gives "[]". Elements are dereferenced
    // unchecked, so the array must not hold null pointers.
    std::string LText = "[";
    for (const auto& LElement : AArray) LText += (LText.size() > 1 ? "," : "") + AEach(*LElement);
    return LText + "]";
}

std::string Usage3(TqzvOpenAIClass_Response_Usage& U) {
    // The order is completion, prompt, total, so "usage=7/5/12" means 7 completion tokens and 5
    // prompt tokens. U must exist even if the reply had no usage, in which case it prints as
    // 0/0/0.
    return "usage=" + std::to_string(U.CompletionTokens()) + "/" + std::to_string(U.PromptTokens()) + "/" +
           std::to_string(U.TotalTokens());
}

// The Describe overloads turn responses into text, and ReadAs picks one by the type of the
// response. Fields are printed even when empty, so a missing id appears as "id=" followed by a
// blank; an expected text has to keep these gaps.
std::string Describe(TqzvOpenAIClass_Response_Completion& R) {
    return "choices=" + List(R.Choices(), [](auto& C) {
               return "{" + C.FinishReason() + " " + std::to_string(C.Index()) + " " + C.Text() + "}";
           }) +
           " created=" + std::to_string(R.Created()) + " id=" + R.Id() + " model=" + R.Model() +
           " object=" + R.Object() + " " + Usage3(*R.Usage());
}

std::string Describe(TqzvOpenAIClass_Response_Edit& R) {
    // The choices of an edit have no finish reason, and the response prints neither an id nor a
    // model.
    return "choices=" +
           List(R.Choices(), [](auto& C) { return "{" + std::to_string(C.Index()) + " " + C.Text() + "}"; }) +
           " created=" + std::to_string(R.Created()) + " object=" + R.Object() + " " + Usage3(*R.Usage());
}

std::string Describe(TqzvOpenAIClass_Response_Image& R) {
    // Both forms of an image are printed around one blank, so the position of the blank tells
    // which was sent: "{u }" has only the address and "{ iVBORw0KGgo=}" only the encoded data.
    // Image edits and variations are described through this overload as well.
    return "data=" + List(R.Data(), [](auto& D) { return "{" + D.Url() + " " + D.B64_json() + "}"; }) +
           " created=" + std::to_string(R.Created());
}

std::string Describe(TqzvOpenAIClass_Response_Embeddings& R) {
    return "data=" + List(R.Data(),
                          [](auto& D) {
                              std::string LNumbers;
                              // The numbers go through Num, so two embeddings look the same here
                              // only if their doubles are the same.
                              for (const double V : D.Embedding()) LNumbers += (LNumbers.empty() ? "" : ",") + Num(V);
                              return "{[" + LNumbers + "] " + std::to_string(D.Index()) + " " + D.Object() + "}";
                          }) +
           " model=" + R.Model() + " object=" + R.Object() + " usage=" + std::to_string(R.Usage()->PromptTokens()) +
           "/" + std::to_string(R.Usage()->TotalTokens());
}

// The braces are part of the text here, because a file is described both on its own and as an
// element of a list. The fields have no names, so their order is the only guide: bytes, time of
// creation, file name, id, object and purpose.
std::string Describe(const TqzvOpenAIClass_Response_File& F) {
    return "{" + std::to_string(F.Bytes()) + " " + std::to_string(F.CreatedAt()) + " " + F.Filename() + " " + F.Id() +
           " " + F.Object() + " " + F.Purpose() + "}";
}

std::string Describe(TqzvOpenAIClass_Response_Files& R) {
    return "data=" + List(R.Data(), [](auto& F) { return Describe(F); }) + " object=" + R.Object();
}

std::string Describe(TqzvOpenAIClass_Response_Delete& R) {
    return "id=" + R.Id() + " object=" + R.Object() + " deleted=" + Flag(R.Deleted());
}

std::string Describe(const TqzvOpenAIClass_Response_FineTune_Event& E) {
    return "{" + std::to_string(E.CreatedAt()) + " " + E.Level() + " " + E.Message() + " " + E.Object() + "}";
}

std::string Describe(TqzvOpenAIClass_Response_FineTune& R) {
    // Files belonging to a fine-tune are reduced to their ids here. Their other fields are covered
    // by the file replies and by the test for sizes beyond 32 bits.
    const auto LIds = [](auto& F) { return F.Id(); };
    // The reference is taken without a check for null, so the response must own a set of
    // hyperparameters even when the reply has none.
    TqzvOpenAIClass_Response_FineTune_HyperParams& H = *R.Hyperparams();
    return "created_at=" + std::to_string(R.CreatedAt()) +
           " events=" + List(R.Events(), [](auto& E) { return Describe(E); }) + " hyperparams={" +
           std::to_string(H.BatchSize()) + " " + Num(H.LearningRateMultiplier()) + " " + std::to_string(H.NEpochs()) +
           " " + Num(H.PromptLossWeight()) + "} id=" + R.Id() + " model=" + R.Model() + " object=" + R.Object() +
           " organization_id=" + R.OrganizationId() + " result_files=" + List(R.ResultFiles(), LIds) +
           " status=" + R.Status() + " training_files=" + List(R.TrainingFiles(), LIds) +
           " updated_at=" + std::to_string(R.UpdatedAt()) + " validation_files=" + List(R.ValidationFiles(), LIds);
}

std::string Describe(TqzvOpenAIClass_Response_FineTunes& R) {
    // The braces are added here because the description of a single fine-tune has none, unlike
    // those of files and events. Lists of models do the same.
    return "data=" + List(R.Data(), [](auto& F) { return "{" + Describe(F) + "}"; }) + " object=" + R.Object();
}

std::string Describe(TqzvOpenAIClass_Response_FineTune_Events& R) {
    return "data=" + List(R.Data(), [](auto& E) { return Describe(E); }) + " object=" + R.Object();
}

std::string Describe(const TqzvOpenAIClass_Response_Model_Permission& P) {
    // The eleven values are told apart by position only. In "false false false true 1669085501
    // modelperm-b4bb4ge false model_permission * true true" the fourth is allow_view, the seventh
    // is_blocking and the ninth the organization, with logprobs and sampling at the end.
    return "{" + Flag(P.AllowCreateEngine()) + " " + Flag(P.AllowFineTuning()) + " " + Flag(P.AllowSearchIndices()) +
           " " + Flag(P.AllowView()) + " " + std::to_string(P.Created()) + " " + P.Id() + " " + Flag(P.IsBlocking()) +
           " " + P.Object() + " " + P.Organization() + " " + Flag(P.AllowLogprobs()) + " " + Flag(P.AllowSampling()) +
           "}";
}

std::string Describe(TqzvOpenAIClass_Response_Model_Data& R) {
    // This text serves both the reply for one model and, wrapped in braces, each entry of the list
    // of models.
    return "created=" + std::to_string(R.Created()) + " id=" + R.Id() + " object=" + R.Object() +
           " owned_by=" + R.OwnedBy() + " permission=" + List(R.Permission(), [](auto& P) { return Describe(P); }) +
           " root=" + R.Root();
}

std::string Describe(TqzvOpenAIClass_Response_Models& R) {
    return "data=" + List(R.Data(), [](auto& M) { return "{" + Describe(M) + "}"; }) + " object=" + R.Object();
}

template <class T>
std::string Categories(T& C) {
    // The flags and the scores of a moderation have the same seven accessors but return bool in
    // one class and a number in the other. Since AValue is taken by value, its type is plain bool
    // for a flag, and the branch is chosen when the template is compiled.
    const auto V = [](auto AValue) {
        if constexpr (std::is_same_v<decltype(AValue), bool>)
            return Flag(AValue);
        else
            return Num(AValue);
    };
    return "{" + V(C.Hate()) + " " + V(C.HateThreatening()) + " " + V(C.SelfHarm()) + " " + V(C.Sexual()) + " " +
           V(C.SexualMinors()) + " " + V(C.Violence()) + " " + V(C.ViolenceGraphic()) + "}";
}

std::string Describe(TqzvOpenAIClass_Response_Moderation& R) {
    return "id=" + R.Id() + " model=" + R.Model() + " results=" + List(R.Results(), [](auto& Result) {
               // Both category objects are dereferenced unchecked. A result without them has to
               // provide seven false flags and seven zeros.
               return "{categories=" + Categories(*Result.Categories()) +
                      " category_scores=" + Categories(*Result.CategoryScores()) + " flagged=" + Flag(Result.Flagged()) +
                      "}";
           });
}

// AText read as a T and described; the class of what it raises instead.
template <class T>
std::string ReadAs(const String& AText) {
    // Turning the two expected exceptions into text lets failing replies stand in the same tables
    // as readable ones. An exception of an unrelated class is not caught and fails the test.
    try {
        // The response lives only inside this block, so the description has to be a text of its
        // own and must not refer to the response's strings.
        auto LResponse = TqzvOpenAIClass::Create<T>(AText);
        return Describe(*LResponse);
    } catch (const EVariantError&) {
        return "raises EVariantError";
    } catch (const EqzvOpenAIMessageError&) {
        return "raises EqzvOpenAIMessageError";
    }
}

TEST(OpenAIResponses, EachResponseReadFromItsReply) {
    const std::string KFineTune =
        "created_at=1614807352 events=[{1614807352 info Job enqueued. Waiting for jobs ahead to complete. Queue "
        "number: 0. fine-tune-event},{1614807356 info Job started. fine-tune-event}] hyperparams={4 0.1 4 0.1} "
        "id=ft-9Zt4Qp2 model=curie object=fine-tune organization_id=org-acme42 result_files=[file-r7s8t9] "
        "status=succeeded training_files=[file-u1v2w3] updated_at=1614807865 validation_files=[file-x4y5z6]";
    // These three texts say what an absent nested object looks like: it is present with zero or
    // false in each field, not missing from the description.
    const std::string KNoHyperparams = "hyperparams={0 0 0 0}";
    const std::string KAllFalse = "{false false false false false false false}";
    const std::string KAllZero = "{0 0 0 0 0 0 0}";
    // The replies range from full fixtures to short texts with members missing, null or empty.
    // Within an embedding, a null element counts as 0 and keeps its place, so [1,null,-2.5e-3] is
    // described as [1,0,-0.0025], whereas a null in place of the complete array gives an empty
    // one.
    const struct {
        const char* Name;
        String Reply;
        // Each instance of ReadAs has this signature, whatever response class it reads, which is
        // what allows different classes in one table.
        std::function<std::string(const String&)> Read;
        std::string Expected;
    } KCases[] = {
        // Completion and edit.
        {"completion", Fixture("completion"), ReadAs<TqzvOpenAIClass_Response_Completion>,
         "choices=[{length 0 \n\nThis is indeed a test ¿sí?},{stop 1 \n\nYes, it is.}] created=1589478378 "
         "id=cmpl-7Hq2k9Lm model=text-davinci-003 object=text_completion usage=7/5/12"},
        {"completion without usage, empty choices", R"({"id":"c","choices":[]})",
         ReadAs<TqzvOpenAIClass_Response_Completion>, "choices=[] created=0 id=c model= object= usage=0/0/0"},
        {"completion, members null", R"({"choices":null,"usage":null,"created":null,"model":null})",
         ReadAs<TqzvOpenAIClass_Response_Completion>, "choices=[] created=0 id= model= object= usage=0/0/0"},
        {"completion usage partly there", R"({"usage":{"total_tokens":3}})",
         ReadAs<TqzvOpenAIClass_Response_Completion>, "choices=[] created=0 id= model= object= usage=0/0/3"},
        {"edit", Fixture("edit"), ReadAs<TqzvOpenAIClass_Response_Edit>,
         "choices=[{0 What day of the week is it?}] created=1589478378 object=edit usage=32/25/57"},
        {"edit empty", "{}", ReadAs<TqzvOpenAIClass_Response_Edit>, "choices=[] created=0 object= usage=0/0/0"},
        // Images.
        {"image", Fixture("image"), ReadAs<TqzvOpenAIClass_Response_Image>,
         "data=[{https://images.example/one.png },{ iVBORw0KGgo=}] created=1589478378"},
        {"image edit", Fixture("image"), ReadAs<TqzvOpenAIClass_Response_Image_Edit>,
         "data=[{https://images.example/one.png },{ iVBORw0KGgo=}] created=1589478378"},
        {"image variation", R"({"created":1,"data":[{"url":"u"}]})",
         ReadAs<TqzvOpenAIClass_Response_Image_Variation>, "data=[{u }] created=1"},
        {"image without data", R"({"created":2})", ReadAs<TqzvOpenAIClass_Response_Image>, "data=[] created=2"},
        // Embeddings.
        {"embeddings", Fixture("embeddings"), ReadAs<TqzvOpenAIClass_Response_Embeddings>,
         "data=[{[0.0023064255,-0.009327292,-0.0028842222] 0 embedding}] model=text-embedding-ada-002 "
         "object=list usage=8/8"},
        {"embeddings with empty, absent and null arrays",
         R"({"data":[{"embedding":[]},{"index":1},{"embedding":null,"index":2},{"embedding":[1,null,-2.5e-3]}]})",
         ReadAs<TqzvOpenAIClass_Response_Embeddings>,
         "data=[{[] 0 },{[] 1 },{[] 2 },{[1,0,-0.0025] 0 }] model= object= usage=0/0"},
        // Files.
        {"files", Fixture("files"), ReadAs<TqzvOpenAIClass_Response_Files>,
         "data=[{175 1613677385 train.jsonl file-a1b2c3 file search},{140 1613779121 puppy.jsonl file-d4e5f6 file "
         "search}] object=list"},
        {"files empty", R"({"data":[],"object":"list"})", ReadAs<TqzvOpenAIClass_Response_Files>,
         "data=[] object=list"},
        {"file", Fixture("file"), ReadAs<TqzvOpenAIClass_Response_File>,
         "{140 1613779121 mydata.jsonl file-d4e5f6 file fine-tune}"},
        {"delete", Fixture("delete"), ReadAs<TqzvOpenAIClass_Response_Delete>,
         "id=file-d4e5f6 object=file deleted=true"},
        {"delete refused", R"({"id":"x","deleted":false})", ReadAs<TqzvOpenAIClass_Response_Delete>,
         "id=x object= deleted=false"},
        // Fine-tunes.
        {"fine-tune", Fixture("fine_tune"), ReadAs<TqzvOpenAIClass_Response_FineTune>, KFineTune},
        {"fine-tune without hyperparams", R"({"id":"ft","status":"pending"})",
         ReadAs<TqzvOpenAIClass_Response_FineTune>,
         "created_at=0 events=[] " + KNoHyperparams +
             " id=ft model= object= organization_id= result_files=[] status=pending training_files=[] updated_at=0 "
             "validation_files=[]"},
        {"fine-tunes", Fixture("fine_tunes"), ReadAs<TqzvOpenAIClass_Response_FineTunes>,
         "data=[{created_at=1614807352 events=[] hyperparams={1 0.05 4 0.01} id=ft-9Zt4Qp2 model=curie "
         "object=fine-tune organization_id=org-acme42 result_files=[] status=pending training_files=[] "
         "updated_at=1614807352 validation_files=[]},{created_at=1614807400 events=[] " +
             KNoHyperparams +
             " id=ft-3Kx8Wd1 model=ada object=fine-tune organization_id= result_files=[] status=cancelled "
             "training_files=[] updated_at=1614807500 validation_files=[]}] object=list"},
        {"fine-tune events", Fixture("fine_tune_events"), ReadAs<TqzvOpenAIClass_Response_FineTune_Events>,
         "data=[{1614807352 info Job enqueued. Waiting for jobs ahead to complete. Queue number: 0. "
         "fine-tune-event},{1614807356 info Job started. fine-tune-event},{1614807861 info Uploaded snapshot: "
         "curie:ft-acmeco-2021-03-03-21-44-20. fine-tune-event}] object=list"},
        // Models.
        {"models", Fixture("models"), ReadAs<TqzvOpenAIClass_Response_Models>,
         "data=[{created=1649358449 id=babbage object=model owned_by=openai permission=[{false false false true "
         "1669085501 modelperm-b4bb4ge false model_permission * true true}] root=babbage},{created=1677532384 "
         "id=whisper-1 object=model owned_by=openai-internal permission=[] root=whisper-1}] object=list"},
        {"model", Fixture("model"), ReadAs<TqzvOpenAI_Response_Model_Class>,
         "created=1669599635 id=text-davinci-003 object=model owned_by=openai-internal permission=[{true true true "
         "false 1688551385 modelperm-1 true model_permission org-acme true false},{false false false true "
         "1688551390 modelperm-2 false model_permission * false true}] root=text-davinci-003"},
        // Moderation: the slash keys go into both category objects.
        {"moderation", Fixture("moderation"), ReadAs<TqzvOpenAIClass_Response_Moderation>,
         "id=modr-8Tq1 model=text-moderation-001 results=[{categories={false true false false false true false} "
         "category_scores={0.22714105248451233 0.4132447838783264 0.005232391878962517 0.01407341007143259 "
         "0.0038522258400917053 0.9223177433013916 0.036865197122097015} flagged=true}]"},
        {"moderation result without categories", R"({"results":[{"flagged":false}]})",
         ReadAs<TqzvOpenAIClass_Response_Moderation>,
         "id= model= results=[{categories=" + KAllFalse + " category_scores=" + KAllZero + " flagged=false}]"},
        {"moderation without results", R"({"id":"m","results":[]})", ReadAs<TqzvOpenAIClass_Response_Moderation>,
         "id=m model= results=[]"},
    };
    // Fixtures are loaded when the table is built, but the parsing happens here, one row at a
    // time.
    for (const auto& C : KCases) EXPECT_EQ(C.Read(C.Reply), C.Expected) << C.Name;
}

TEST(OpenAIResponses, TimesAndSizesBeyond32Bits) {
    // 2100-01-01 and 5 GiB.
    const int64_t KLate = 4102444800LL;
    // Neither number fits a signed 32-bit integer. Cut to 32 bits, the time would become
    // 4102444800 - 4294967296 = -192522496 and the size 5368709120 - 4294967296 = 1073741824, so
    // each would show up as a wrong value.
    const int64_t KLarge = 5368709120LL;
    // The replies are put together from the same constants that are expected back, so text and
    // expectation cannot drift apart.
    const std::string L = std::to_string(KLate);
    const std::string B = std::to_string(KLarge);
    const struct {
        const char* Name;
        String Reply;
        // The result type is 64 bits wide, so a value shortened by a narrower field or accessor
        // arrives here already wrong and fails the comparison.
        std::function<int64_t(const String&)> Read;
        int64_t Expected;
    } KCases[] = {
        {"completion created", "{\"created\":" + L + "}",
         [](auto& T) { return TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_Completion>(T)->Created(); }, KLate},
        {"edit created", "{\"created\":" + L + "}",
         [](auto& T) { return TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_Edit>(T)->Created(); }, KLate},
        {"image created", "{\"created\":" + L + "}",
         [](auto& T) { return TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_Image>(T)->Created(); }, KLate},
        {"model created", "{\"created\":" + L + "}",
         [](auto& T) { return TqzvOpenAIClass::Create<TqzvOpenAI_Response_Model_Class>(T)->Created(); }, KLate},
        {"permission created", "{\"permission\":[{\"created\":" + L + "}]}",
         [](auto& T) {
             // Indexing without a size check relies on the reply above, which holds exactly one
             // permission.
             return TqzvOpenAIClass::Create<TqzvOpenAI_Response_Model_Class>(T)->Permission()[0]->Created();
         },
         KLate},
        {"file bytes", "{\"bytes\":" + B + "}",
         [](auto& T) { return TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_File>(T)->Bytes(); }, KLarge},
        {"file created_at", "{\"created_at\":" + L + "}",
         [](auto& T) { return TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_File>(T)->CreatedAt(); }, KLate},
        {"fine-tune created_at", "{\"created_at\":" + L + "}",
         [](auto& T) { return TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_FineTune>(T)->CreatedAt(); }, KLate},
        {"fine-tune updated_at", "{\"updated_at\":" + L + "}",
         [](auto& T) { return TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_FineTune>(T)->UpdatedAt(); }, KLate},
        {"fine-tune event created_at", "{\"data\":[{\"created_at\":" + L + "}]}",
         [](auto& T) {
             // The time is read through an event list, which covers the event class as a nested
             // element and not just the top-level response.
             return TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_FineTune_Events>(T)->Data()[0]->CreatedAt();
         },
         KLate},
        {"a result file's bytes", "{\"result_files\":[{\"bytes\":" + B + "}]}",
         [](auto& T) {
             // Files inside a fine-tune must keep the same width as files read on their own.
             return TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_FineTune>(T)->ResultFiles()[0]->Bytes();
         },
         KLarge},
    };
    for (const auto& C : KCases) EXPECT_EQ(C.Read(C.Reply), C.Expected) << C.Name;
}

TEST(OpenAIResponses, MembersOfTheWrongTypeAreSkippedOrRaiseNeverCrash) {
    // The rule differs by kind of member. A wrong type for an array or object counts as absent, a
    // scalar is converted if possible and otherwise raises, and an array element that should be an
    // object raises EqzvOpenAIMessageError unless it is null, which reads as an empty object.
    const struct {
        const char* Name;
        String Reply;
        std::function<std::string(const String&)> Read;
        // Empty fields leave their blanks behind. In "{140 1613779121    7}" the four blanks
        // before the 7 stand around an empty file name, id and object, and the 7 is the numeric
        // purpose converted to text.
        std::string Expected;
    } KCases[] = {
        // Structured members that are not arrays or objects count as absent.
        {"choices an object", R"({"choices":{"text":"x"},"id":"c"})", ReadAs<TqzvOpenAIClass_Response_Completion>,
         "choices=[] created=0 id=c model= object= usage=0/0/0"},
        {"usage a string", R"({"usage":"none"})", ReadAs<TqzvOpenAIClass_Response_Edit>,
         "choices=[] created=0 object= usage=0/0/0"},
        {"hyperparams a number", R"({"hyperparams":5,"events":"none"})", ReadAs<TqzvOpenAIClass_Response_FineTune>,
         "created_at=0 events=[] hyperparams={0 0 0 0} id= model= object= organization_id= result_files=[] status= "
         "training_files=[] updated_at=0 validation_files=[]"},
        {"embedding a string", R"({"data":[{"embedding":"0.5"}]})", ReadAs<TqzvOpenAIClass_Response_Embeddings>,
         "data=[{[] 0 }] model= object= usage=0/0"},
        {"categories an array", R"({"results":[{"categories":[true],"category_scores":true}]})",
         ReadAs<TqzvOpenAIClass_Response_Moderation>,
         "id= model= results=[{categories={false false false false false false false} category_scores={0 0 0 0 0 0 "
         "0} flagged=false}]"},
        // Scalars convert when they can.
        {"numbers as text", R"({"bytes":"140","created_at":"1613779121","purpose":7})",
         ReadAs<TqzvOpenAIClass_Response_File>, "{140 1613779121    7}"},
        {"a number for a string", R"({"id":42,"object":true})", ReadAs<TqzvOpenAIClass_Response_Delete>,
         "id=42 object=true deleted=false"},
        {"a number for a Boolean", R"({"deleted":1})", ReadAs<TqzvOpenAIClass_Response_Delete>,
         "id= object= deleted=true"},
        {"text numbers in an embedding", R"({"data":[{"embedding":["0.5",1]}]})",
         ReadAs<TqzvOpenAIClass_Response_Embeddings>, "data=[{[0.5,1] 0 }] model= object= usage=0/0"},
        // ... and raise the variant's conversion error when they cannot.
        {"text for a time", R"({"created":"soon"})", ReadAs<TqzvOpenAIClass_Response_Image>, "raises EVariantError"},
        {"text for a Boolean", R"({"deleted":"perhaps"})", ReadAs<TqzvOpenAIClass_Response_Delete>,
         "raises EVariantError"},
        {"an object for a number", R"({"choices":[{"index":{}}]})", ReadAs<TqzvOpenAIClass_Response_Edit>,
         "raises EVariantError"},
        {"an object in an embedding", R"({"data":[{"embedding":[1,{}]}]})",
         ReadAs<TqzvOpenAIClass_Response_Embeddings>, "raises EVariantError"},
        {"an overflowing token count", R"({"usage":{"prompt_tokens":4294967296}})",
         ReadAs<TqzvOpenAIClass_Response_Embeddings>, "raises EVariantError"},
        // An array element that is no object; a null one is an empty object.
        {"a number among the files", R"({"data":[5]})", ReadAs<TqzvOpenAIClass_Response_Files>,
         "raises EqzvOpenAIMessageError"},
        {"a null among the results", R"({"results":[null]})", ReadAs<TqzvOpenAIClass_Response_Moderation>,
         "id= model= results=[{categories=" + std::string("{false false false false false false false}") +
             " category_scores={0 0 0 0 0 0 0} flagged=false}]"},
    };
    // The expected text is either a description or the "raises ..." line that ReadAs returns, so
    // both outcomes are compared in the same way.
    for (const auto& C : KCases) EXPECT_EQ(C.Read(C.Reply), C.Expected) << C.Name;
}

TEST(OpenAIResponses, AnEmbeddingOf1536NumbersInOrder) {
    std::vector<double> LExpected;
    std::string LReply = R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)";
    // The sign alternates and the power of ten runs through -5 to 1 every seven steps. The first
    // value is 1 * 10^-5 / 3, about 0.0000033, and the second is -2 * 10^-4 / 3, about -0.000067.
    // The growing factor I + 1 makes neighbours differ, so a swapped or lost element is noticed.
    for (int I = 0; I < 1536; ++I) {
        // Values of every sign and scale, written in their shortest form.
        const double LValue = (I % 2 ? -1.0 : 1.0) * (I + 1) * std::pow(10.0, I % 7 - 5) / 3.0;
        // The double itself is stored, not its text, so the comparison at the end covers the
        // reader's conversion as well.
        LExpected.push_back(LValue);
        // Num writes enough digits to recover the same double, which is the condition for
        // demanding exact equality later. The comma goes before each number except the first.
        LReply += (I ? "," : "") + Num(LValue);
    }
    LReply += R"(]}],"model":"text-embedding-ada-002","usage":{"prompt_tokens":8,"total_tokens":8}})";
    auto LResponse = TqzvOpenAIClass::Create<TqzvOpenAIClass_Response_Embeddings>(LReply);
    // The next line uses the first element, so the test ends here if the list has any other size.
    ASSERT_EQ(LResponse->Data().size(), 1u);
    // Comparing the vectors checks the length, the order and each value at once, with no
    // tolerance: a reader that rounded even the last bit would fail.
    EXPECT_EQ(LResponse->Data()[0]->Embedding(), LExpected);
    // The usage stands after the long array in the reply, so reading it correctly shows that the
    // members behind the array were still reached.
    EXPECT_EQ(LResponse->Usage()->TotalTokens(), 8);
}

}  // namespace
}  // namespace qzv
