/*
 * Builds, reads, changes and frees JSON documents and checks the exact text, validity, values and
 * moment of destruction that result. A document holds nodes, and an object or list node holds a
 * nested document, all reached through counted interfaces. Text can be written from what Read left
 * or from the node objects, so the reading tests go through a helper that compares both ways. The
 * lifetime tests attach a watcher to a component to tell a document that was emptied from one that
 * is gone. The last tests send difficult texts through a write and a read, here and in Python.
 */
#include "foundation/json/qzvJSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "support/ChildProcess.h"

namespace qzv {
namespace {

// A document without an owner, freed at scope end.
struct TDocument {
    // The document has no owner, so the holder frees it. Interfaces taken from it may live longer,
    // as the lifetime tests show.
    TDocument() : FDocument(new TqzvJSON(nullptr)) {}
    TqzvJSON* operator->() const { return FDocument.get(); }
    TqzvJSON& operator*() const { return *FDocument; }
    TOwned<TqzvJSON> FDocument;
};

// Asks for every node, so the document writes through its node objects
// rather than from what Read left.
void AskForEveryNode(IqzvJSON& ADocument) {
    // Item creates the access that matters here, so the result is needed only to go deeper. The
    // recursion is as deep as the document, which Read keeps within JSONMaxNesting.
    for (int32_t I = 0; I < ADocument.Count(); ++I) {
        IqzvObjectJSONPtr LNode = ADocument.Item(I);
        if (LNode->JSONType() == qzvJSONObject || LNode->JSONType() == qzvJSONList)
            AskForEveryNode(*LNode->JSONObject());
    }
}

// The text written straight after Read, checked against the text written
// once every node was asked for.
String ReadAndWrite(const String& AText, bool* AValid = nullptr) {
    // Read returning false is no failure here: it still keeps what it understood, and the text of
    // that part is compared as well. AValid may be null when the caller does not care.
    TDocument D;
    const bool LValid = D->Read(AText);
    if (AValid) *AValid = LValid;
    // Taken before any node is asked for. After AskForEveryNode this way of writing could no
    // longer be reached.
    const String LText = D->Text();
    AskForEveryNode(*D);
    EXPECT_EQ(D->Text(), LText) << "through the nodes, for " << AText;
    return LText;
}

// Hears when a component is really destroyed (not when its freeing is only
// deferred).
class TWatcher : public TComponent {
public:
    // FreeNotification makes the watched component report its end to this one. The watcher has no
    // owner and lives on the test's stack.
    explicit TWatcher(TComponent* AWatched) : TComponent(nullptr) { AWatched->FreeNotification(this); }
    bool Destroyed = false;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override {
        // A document whose freeing is deferred sends no opRemove yet, so the flag stays false
        // until its last reference goes.
        if (AOperation == opRemove) Destroyed = true;
        TComponent::Notification(AComponent, AOperation);
    }
};

//--- Writing ---------------------------------------------------------------------------------

TEST(JSONWrite, EmptyDocuments) {
    TDocument D;
    EXPECT_EQ(D->Text(), "{}");
    // The kind of an empty document shows only in its brackets.
    D->SetIsArray(true);
    EXPECT_EQ(D->Text(), "[]");
}

TEST(JSONWrite, EveryValueType) {
    TDocument D;
    D->AddPair("a", "x");
    D->AddPair("b", 1);
    D->AddPair("c", 0.5);
    D->AddPair("d", true);
    D->AddPair("e");
    EXPECT_EQ(D->Text(), R"({"a":"x","b":1,"c":0.5,"d":true,"e":null})");
}

// JSON has no form for NaN or the infinities, so they are written as null. A whole double loses
// its fraction: 2.0 becomes "2".
TEST(JSONWrite, Numbers) {
    const struct {
        double Value;
        const char* Text;
    } KDoubles[] = {
        {1.5, "1.5"},
        {-0.25, "-0.25"},
        {0.1, "0.1"},
        {1e20, "1e+20"},
        {1.25e-7, "1.25e-07"},
        {123456789.125, "123456789.125"},
        {2.0, "2"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& C : KDoubles) {
        TDocument D;
        D->AddPair("n", C.Value);
        EXPECT_EQ(D->Text(), String("{\"n\":") + C.Text + "}") << C.Value;
        // Whatever the digits, they read back as the same double.
        if (std::isfinite(C.Value)) {
            TDocument LBack;
            ASSERT_TRUE(LBack->Read(D->Text()));
            // The node's value is the number's text. It is converted with invariant settings, so
            // the comparison does not depend on the decimal separator in force.
            EXPECT_EQ(StrToFloat(VarToStr(LBack->Node("n")->Value()), TFormatSettings::Invariant()), C.Value);
        }
    }
    // The ends of the integer ranges are written digit by digit. The largest int64 would not
    // survive a detour through a double.
    TDocument D;
    D->AddPair("i", std::numeric_limits<int32_t>::min());
    D->AddPair("j", std::numeric_limits<int64_t>::max());
    D->AddPair("k", int64_t(-1));
    EXPECT_EQ(D->Text(), R"({"i":-2147483648,"j":9223372036854775807,"k":-1})");
}

TEST(JSONWrite, NumbersDoNotFollowTheDecimalSeparator) {
    // FormatSettings is shared by the whole process, so the separator is put back before the check
    // and later tests see the old one.
    const char LSaved = FormatSettings().DecimalSeparator;
    FormatSettings().DecimalSeparator = ',';
    TDocument D;
    D->AddPair("x", 1.5);
    const String LText = D->Text();
    FormatSettings().DecimalSeparator = LSaved;
    EXPECT_EQ(LText, R"({"x":1.5})");
}

TEST(JSONWrite, NamesAndTextsAreEscapedOnceWhenWritten) {
    const struct {
        const char* Text;
        const char* Written;
    } KCases[] = {
        {"[laughs] hello", R"("[laughs] hello")"},
        {"{", R"("{")"},
        {R"({"model":"other"})", R"("{\"model\":\"other\"}")"},
        {"[1,2]", R"("[1,2]")"},
        {R"("quoted")", R"("\"quoted\"")"},
        {R"(back\slash)", R"("back\\slash")"},
        {"a/b", R"("a\/b")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01\x1F", R"("\u0001\u001F")"},
        {"\x7F~", "\"\x7F~\""},
        {"\xC3\xA9\xC3\xB1", R"("\u00E9\u00F1")"},
        {"\xE2\x82\xAC", R"("\u20AC")"},
        {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
        {"", R"("")"},
    };
    for (const auto& C : KCases) {
        TDocument D;
        D->AddPair("v", C.Text);
        EXPECT_EQ(D->Text(), String("{\"v\":") + C.Written + "}") << C.Text;
        EXPECT_EQ(VarToStr(D->Node("v")->Value()), C.Text) << "stored as given";
        TDocument LName;
        // The same text as a name must be escaped by the same rules, the empty name included.
        LName->AddPair(C.Text, 1);
        EXPECT_EQ(LName->Text(), String("{") + C.Written + ":1}") << C.Text;
    }
}

// The stored value stays raw and the text is escaped once, even with the setting on. Escaping at
// both places would turn the tab into "\\t".
TEST(JSONWrite, EscapeStringsChangesNothingStored) {
    TDocument D;
    D->SetEscapeStrings(true);
    D->AddPair("t", "\ta\"");
    EXPECT_EQ(VarToStr(D->Node("t")->Value()), "\ta\"");
    EXPECT_EQ(D->Text(), R"({"t":"\ta\""})");
    EXPECT_EQ(TqzvJSON::EscapeJSONString("\ta\"/\xC3\xA9"), R"(\ta\"\/\u00E9)");
}

TEST(JSONWrite, EmbeddedJSONIsParsed) {
    TDocument D;
    D->AddObject("o", R"({"x":1,"y":[true,"s"]})");
    D->AddArray("l", R"([1,{"k":null}])");
    D->AddArray("e", "[]");
    // The broken text raises nothing: the member that was complete is kept, and the name without a
    // value is dropped.
    D->AddObject("bad", R"({"kept":1,"lost":})");
    EXPECT_EQ(D->Text(), R"({"o":{"x":1,"y":[true,"s"]},"l":[1,{"k":null}],"e":[],"bad":{"kept":1}})");
    EXPECT_EQ(D->Node("o")->JSONType(), qzvJSONObject);
    EXPECT_EQ(D->Node("l")->JSONType(), qzvJSONList);
    EXPECT_EQ(D->Node("l")->Count(), 2);
}

// The document's kind decides whether names are written, not the way a member was added, so
// "ignored" does not appear.
TEST(JSONWrite, NoNamesInsideArrays) {
    TDocument D;
    D->SetIsArray(true);
    D->AddPair("ignored", "x");
    D->AddArray("inner", R"([1,2])");
    D->AddObject("obj", R"({"k":"v"})");
    EXPECT_EQ(D->Text(), R"(["x",[1,2],{"k":"v"}])");
    // An array node writes its members as elements.
    TDocument LObject;
    // Here the text is an object but the node is an array: the values 1 and 2 stay and their names
    // are left out.
    LObject->AddArray("a", R"({"x":1,"y":2})");
    EXPECT_EQ(LObject->Text(), R"({"a":[1,2]})");
}

// JSONObject returns the nested document itself and not a copy, so what is added through it shows
// in the text of the outer one.
TEST(JSONWrite, ArrayDocumentsAppend) {
    TDocument D;
    D->AddPair("model", "m");
    IqzvJSONPtr LMessages = D->AddArray("messages")->JSONObject();
    EXPECT_TRUE(LMessages->IsArray());
    for (const char* LRole : {"system", "user"}) {
        // In an array document each add appends. The empty name repeats without replacing the
        // element before, unlike a name in an object.
        IqzvJSONPtr LMessage = LMessages->AddObject("")->JSONObject();
        LMessage->AddPair("role", LRole);
        LMessage->AddPair("content", String("to ") + LRole);
    }
    IqzvJSONPtr LStop = D->AddArray("stop")->JSONObject();
    // Equal values are kept twice as well, so nothing is merged by content.
    LStop->AddPair("", "x");
    LStop->AddPair("", "x");
    EXPECT_EQ(D->Text(),
              R"({"model":"m","messages":[{"role":"system","content":"to system"},)"
              R"({"role":"user","content":"to user"}],"stop":["x","x"]})");
    // A parsed array is an array document as well.
    TDocument LRead;
    ASSERT_TRUE(LRead->Read(R"({"l":[1]})"));
    IqzvJSONPtr LList = LRead->Node("l")->JSONObject();
    LList->AddPair("", 2);
    LList->AddPair("", 3);
    EXPECT_EQ(LList->Text(), "[1,2,3]");
    // The outer document was read as "[1]" and must now follow its changed list, not the text that
    // Read left.
    EXPECT_EQ(LRead->Text(), R"({"l":[1,2,3]})");
}

// The second add keeps the first position: "a" stays ahead of "b" although it was added last.
TEST(JSONWrite, AddingANameTwiceKeepsOneNodeWithTheNewTypeAndValue) {
    TDocument D;
    D->AddPair("a", 1);
    D->AddPair("b", "keep");
    D->AddPair("a", 2);
    EXPECT_EQ(D->Text(), R"({"a":2,"b":"keep"})");
    D->AddPair("a", "text");
    EXPECT_EQ(D->Text(), R"({"a":"text","b":"keep"})");
    D->AddObject("b", R"({"x":1})");
    // The new object replaces the old one whole. A merge would have left "x" beside "y".
    D->AddObject("b", R"({"y":2})");
    EXPECT_EQ(D->Text(), R"({"a":"text","b":{"y":2}})");
    D->AddPair("b", false);
    EXPECT_EQ(D->Text(), R"({"a":"text","b":false})");
    EXPECT_EQ(D->Count(), 2);
}

// A node's type and its value can be set apart, so the writer has to make them agree. Text that is
// no number is quoted in a number node, "+0012.50" loses its plus sign and leading zeros but keeps
// its last digit, and a 7 in a string node gets quotes.
TEST(JSONWrite, NodeValuesSetLaterStayValidJSON) {
    TDocument D;
    D->AddPair("n", 1)->SetValue(Variant("12; drop"));
    D->AddPair("m", 1)->SetValue(Variant("+0012.50"));
    D->AddPair("s", "x")->SetValue(Variant(7));
    D->AddPair("b", true)->SetValue(Variant(false));
    // An undefined node is left out with its name and its comma, while a null node is written.
    D->AddPair("u", "gone")->SetJSONType(qzvJSONUndefined);
    D->AddPair("z");
    EXPECT_EQ(D->Text(), R"({"n":"12; drop","m":12.50,"s":"7","b":false,"z":null})");
    TDocument LArray;
    LArray->SetIsArray(true);
    LArray->AddPair("", "a")->SetJSONType(qzvJSONUndefined);
    EXPECT_EQ(LArray->Text(), "[]");
}

//--- Reading ---------------------------------------------------------------------------------

TEST(JSONRead, Table) {
    // Valid tells whether the text was correct JSON, Written what was kept of it. After an error
    // the complete members stay, the unfinished one is dropped, and brackets left open are closed:
    // {"a":[1,2 gives {"a":[1,2]}. Some faults are mended instead, such as a missing comma, +1,
    // 007 or TRUE. A name that occurs twice in a text is valid and both are kept, while AddPair
    // would replace the first.
    const struct {
        const char* Text;
        bool Valid;
        const char* Written;
    } KCases[] = {
        {R"([1,"two",true,null,{"k":[2]}])", true, R"([1,"two",true,null,{"k":[2]}])"},
        {R"(  {"a" : 1 ,	"b":[ ] }  )", true, R"({"a":1,"b":[]})"},
        {"{}", true, "{}"},
        {"[]", true, "[]"},
        {R"({"a":1 "b":2})", false, R"({"a":1,"b":2})"},
        {R"({"a":1,"b":})", false, R"({"a":1})"},
        {R"( [1])", true, "[1]"},
        {"\n[1,2]", true, "[1,2]"},
        {"\t[]", true, "[]"},
        {"\r\n[{\"a\":[true]},\"x\"]\r\n", true, R"([{"a":[true]},"x"])"},
        {"# comment\n[1]", false, "[1]"},
        {" 5", false, "{}"},
        {R"({"a":1,})", false, R"({"a":1})"},
        {R"([1,2,])", false, "[1,2]"},
        {R"({"a":1} trailing)", false, R"({"a":1})"},
        {"# comment\n{\"a\":1}", false, R"({"a":1})"},
        {"{\f\"a\":1}", false, R"({"a":1})"},
        {R"({"a":+1,"b":007,"c":-0.5e-3})", false, R"({"a":1,"b":7,"c":-0.5e-3})"},
        {R"({"a":TRUE,"b":False,"c":NULL})", false, R"({"a":true,"b":false,"c":null})"},
        {R"({"a":tru})", false, "{}"},
        {R"({"a":1.})", false, "{}"},
        {R"({"a":-})", false, "{}"},
        {R"({"a":[1,2)", false, R"({"a":[1,2]})"},
        {R"({"a":{"b":{"c":1,)", false, R"({"a":{"b":{"c":1}}})"},
        {R"({"a":"unterminated)", false, "{}"},
        {R"({"a":1,"a":2})", true, R"({"a":1,"a":2})"},
        {"5", false, "{}"},
        {"", false, "{}"},
        {R"({a:1})", false, "{}"},
        {"{\"c\":\"tab\there\"}", false, R"({"c":"tab\there"})"},
        {"{\"u\":\"\xC3\xA9\xFF\"}", false, R"({"u":"\u00E9\uFFFD"})"},
        {"{\"u\":\"\xED\xA0\x80\"}", false, R"({"u":"\uFFFD\uFFFD\uFFFD"})"},
    };
    for (const auto& C : KCases) {
        // Starts as the opposite of what is expected, so a flag that was never set fails the
        // check.
        bool LValid = !C.Valid;
        EXPECT_EQ(ReadAndWrite(C.Text, &LValid), C.Written) << C.Text;
        EXPECT_EQ(LValid, C.Valid) << C.Text;
    }
}

// A surrogate without its partner becomes U+FFFD and the text still counts as valid. An unknown or
// cut escape makes it invalid and is kept as plain text, backslash included, so it is written with
// two. One expected value has its "A" in a literal of its own, because C++ would otherwise read it
// as a further hex digit of \xBD.
TEST(JSONRead, Escapes) {
    const struct {
        const char* Text;
        bool Valid;
        String Value;
        const char* Written;
    } KCases[] = {
        {R"("x\ny")", true, "x\ny", R"("x\ny")"},
        {R"("\"\\\/\b\f\n\r\t")", true, "\"\\/\b\f\n\r\t", R"("\"\\\/\b\f\n\r\t")"},
        {R"("\u00e9\u00C9")", true, "\xC3\xA9\xC3\x89", R"("\u00E9\u00C9")"},
        {R"("\u0000")", true, String(1, '\0'), R"("\u0000")"},
        {R"("\uD83D\uDE00")", true, "\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
        {R"("\uD83Dx")", true, "\xEF\xBF\xBDx", R"("\uFFFDx")"},
        {R"("\uDE00\uD83D")", true, "\xEF\xBF\xBD\xEF\xBF\xBD", R"("\uFFFD\uFFFD")"},
        {R"("\uD83D\u0041")", true, "\xEF\xBF\xBD" "A", R"("\uFFFDA")"},
        {R"("\x")", false, "\\x", R"("\\x")"},
        {R"("\u12")", false, "\\u12", R"("\\u12")"},
        {R"("\u12g4")", false, "\\u12g4", R"("\\u12g4")"},
        {R"("\U0041")", false, "\\U0041", R"("\\U0041")"},
        {"\"\xC3\xA9 raw\"", true, "\xC3\xA9 raw", R"("\u00E9 raw")"},
    };
    for (const auto& C : KCases) {
        TDocument D;
        const String LText = String("{\"a\":") + C.Text + "}";
        EXPECT_EQ(D->Read(LText), C.Valid) << LText;
        // An ASSERT, since the next lines use the node and a read that dropped the member would
        // leave none.
        ASSERT_TRUE(D->Node("a")) << LText;
        EXPECT_EQ(VarToStr(D->Node("a")->Value()), C.Value) << LText;
        EXPECT_EQ(D->Text(), String("{\"a\":") + C.Written + "}") << LText;
    }
    // Names are decoded alike.
    TDocument D;
    ASSERT_TRUE(D->Read(R"({"na\u006De":1})"));
    EXPECT_TRUE(D->Node("name"));
}

// A number keeps the text it was read with, and an object or list has its own JSON as value.
// Literals give "true", "false" and "null" as text.
TEST(JSONRead, ValuesAndTypes) {
    TDocument D;
    ASSERT_TRUE(D->Read(R"({"s":"x","n":-1.5e+10,"t":true,"f":false,"z":null,"o":{"k":1},"l":[1,2]})"));
    const struct {
        const char* Name;
        TqzvJSONtype Type;
        const char* Value;
    } KCases[] = {
        {"s", qzvJSONString, "x"},      {"n", qzvJSONNumber, "-1.5e+10"}, {"t", qzvJSONBoolean, "true"},
        {"f", qzvJSONBoolean, "false"}, {"z", qzvJSONNull, "null"},       {"o", qzvJSONObject, R"({"k":1})"},
        {"l", qzvJSONList, "[1,2]"},
    };
    for (const auto& C : KCases) {
        IqzvObjectJSONPtr LNode = D->Node(C.Name);
        ASSERT_TRUE(LNode) << C.Name;
        EXPECT_EQ(LNode->JSONType(), C.Type) << C.Name;
        EXPECT_EQ(VarToStr(LNode->Value()), C.Value) << C.Name;
    }
    // The conversion happens when it is asked for: "-1.5e+10" is text in the node and a double
    // here.
    EXPECT_EQ(D->Node("n")->Value().AsDouble(), -1.5e10);
    EXPECT_EQ(D->Node("o")->Node("k")->Value().AsInteger(), 1);
    EXPECT_EQ(D->Node("l")->Item(1)->Value().AsInteger(), 2);
    EXPECT_EQ(D->Node("l")->Item(1)->Name(), "");
}

TEST(JSONRead, ReadReplacesTheContent) {
    TDocument D;
    D->AddPair("old", 1);
    // The document is made an array first, to show that Read takes the kind from the text and not
    // from the earlier setting.
    D->SetIsArray(true);
    EXPECT_TRUE(D->Read(R"({"new":2})"));
    EXPECT_FALSE(D->IsArray());
    EXPECT_EQ(D->Text(), R"({"new":2})");
    // A failed read does not bring the old content back: the member read before is gone.
    EXPECT_FALSE(D->Read("garbage"));
    EXPECT_EQ(D->Count(), 0);
}

TEST(JSONRead, NestingIsBounded) {
    // Nested(2) is "[[]]", so the depth equals the number of opening brackets.
    auto Nested = [](int ADepth) { return String(size_t(ADepth), '[') + String(size_t(ADepth), ']'); };
    bool LValid = false;
    // The limit itself is still valid. Only the level beyond it is refused.
    EXPECT_EQ(ReadAndWrite(Nested(JSONMaxNesting), &LValid), Nested(JSONMaxNesting));
    EXPECT_TRUE(LValid);
    // One level deeper stops there, keeping the levels above.
    EXPECT_EQ(ReadAndWrite(Nested(JSONMaxNesting + 1), &LValid), Nested(JSONMaxNesting));
    EXPECT_FALSE(LValid);
    // Nothing closes these brackets, so the outcome must come from the limit and not from a
    // matching end. The kept depth also bounds the recursion in AskForEveryNode.
    const String LHostile(200000, '[');
    EXPECT_EQ(ReadAndWrite(LHostile, &LValid), Nested(JSONMaxNesting));
    EXPECT_FALSE(LValid);
    // The same for objects, where every level has a name before the next bracket. Only that
    // something was kept is checked here.
    String LObjects;
    for (int I = 0; I < 100000; ++I) LObjects += "{\"a\":";
    EXPECT_FALSE(ReadAndWrite(LObjects, &LValid).empty());
    EXPECT_FALSE(LValid);
}

// Whatever the input, Read neither raises nor hangs, and what it kept
// writes as valid JSON that reads back to the same text.
TEST(JSONRead, MalformedInputNeverBreaksTheModel) {
    // The seed has each kind of value, escapes, a surrogate pair and nested brackets, so an edit
    // at a random place can hit any of them.
    const String KSeed =
        R"({"id":12,"text":"say \"hi\"\n\u00e9\uD83D\uDE00","list":[1,-2.5e3,true,null,{"k":"v"}],"o":{"p":[[]]}})";
    // Mostly characters that carry meaning in JSON, plus a control character and bytes that are
    // broken UTF-8 when they stand alone.
    const String KAlphabet = "{}[]\",:\\u0123456789abcdefnrtlsTFN+-.eE \t\n#\x01\xC3\xA9\xFF";
    // The seed is fixed and the engine's sequence is set by the C++ standard, so a failing round
    // comes back on the next run. The remainders below keep this, where a library distribution
    // could differ between platforms.
    std::mt19937 LRandom(20230514);
    for (int LRound = 0; LRound < 3000; ++LRound) {
        String LText = KSeed;
        const int LEdits = 1 + static_cast<int>(LRandom() % 6);
        // An erase or a cut at 0 can empty the text. The test of empty() then ends the edits
        // before a remainder by zero.
        for (int E = 0; E < LEdits && !LText.empty(); ++E) {
            const size_t LAt = LRandom() % LText.size();
            const char LChar = KAlphabet[LRandom() % KAlphabet.size()];
            switch (LRandom() % 4) {
                case 0: LText[LAt] = LChar; break;
                case 1: LText.insert(LAt, 1, LChar); break;
                case 2: LText.erase(LAt, 1); break;
                default: LText.resize(LAt); break;
            }
        }
        const String LWritten = ReadAndWrite(LText);
        TDocument LBack;
        // The input may be broken, but the output never: it must be valid and, once read, give the
        // same text again.
        EXPECT_TRUE(LBack->Read(LWritten)) << LText << " wrote " << LWritten;
        EXPECT_EQ(LBack->Text(), LWritten) << LText;
    }
}

//--- Access ----------------------------------------------------------------------------------

TEST(JSONAccess, NodesByNameAndIndex) {
    TDocument D;
    ASSERT_TRUE(D->Read(R"({"a":1,"b":"x"})"));
    EXPECT_FALSE(D->Node("missing"));
    // Names are compared with regard to case.
    EXPECT_FALSE(D->Node("A"));
    EXPECT_EQ(D->Item(1)->Name(), "b");
    // An index past the end gives no node, while a negative one raises. SetItem draws the same
    // line.
    EXPECT_FALSE(D->Item(2));
    EXPECT_THROW(D->Item(-1), EListError);
    EXPECT_THROW(D->SetItem(-1, D->Item(0)), EListError);
}

TEST(JSONAccess, AskingAStringNodeForAMemberMakesItAnObject) {
    TDocument D;
    D->AddPair("s", "text");
    IqzvObjectJSONPtr LNode = D->Node("s");
    // Count only looks and leaves the string alone. It is the call to Node that converts, even
    // though it finds no member, and the string "text" is lost by it.
    EXPECT_EQ(LNode->Count(), 0);
    EXPECT_EQ(LNode->JSONType(), qzvJSONString);
    EXPECT_FALSE(LNode->Node("x"));
    EXPECT_EQ(LNode->JSONType(), qzvJSONObject);
    EXPECT_EQ(D->Text(), R"({"s":{}})");
    LNode->JSONObject()->AddPair("x", 1);
    EXPECT_EQ(D->Text(), R"({"s":{"x":1}})");
    // Clear removes the members but keeps the type, so the node is still written as {} and does
    // not turn back into a string.
    LNode->Clear();
    EXPECT_EQ(LNode->Count(), 0);
    EXPECT_EQ(D->Text(), R"({"s":{}})");
}

TEST(JSONAccess, ReplacingNodes) {
    TDocument D, LOther;
    ASSERT_TRUE(D->Read(R"({"a":1,"b":2,"c":3})"));
    ASSERT_TRUE(LOther->Read(R"({"x":"moved","y":"stays"})"));
    // The node is moved, not copied: it takes the place of "b", brings its own name "x" and leaves
    // LOther.
    D->SetNode("b", LOther->Node("x"));
    EXPECT_EQ(D->Text(), R"({"a":1,"x":"moved","c":3})");
    EXPECT_EQ(LOther->Text(), R"({"y":"stays"})");
    // With no node of that name to replace, nothing happens and "y" stays where it was.
    D->SetNode("missing", LOther->Node("y"));
    EXPECT_EQ(LOther->Count(), 1);
    // A node of the same document moves.
    D->SetItem(0, D->Item(2));
    EXPECT_EQ(D->Text(), R"({"c":3,"x":"moved"})");
    // Past the end SetItem neither appends nor raises.
    D->SetItem(5, LOther->Node("y"));
    EXPECT_EQ(D->Count(), 2);
    // The moved node now lives and dies with its new document.
    IqzvObjectJSONPtr LMoved = D->Node("x");
    // The old document goes while the moved node is held, so any tie left to it would show in the
    // read that follows.
    LOther.FDocument.reset();
    EXPECT_EQ(VarToStr(LMoved->Value()), "moved");
}

// Implements the node interface without being the library's own node class. The bodies do as
// little as they can, since only the kind of the object matters.
class TForeignNode : public IqzvObjectJSON {
public:
    // No counting: the object lives on the test's stack, so the interface pointers that touch it
    // must never free it.
    int32_t _AddRef() override { return -1; }
    int32_t _Release() override { return -1; }
    IqzvJSONPtr JSONObject() override { return nullptr; }
    TqzvJSONtype JSONType() const override { return qzvJSONNull; }
    void SetJSONObject(const IqzvJSONPtr&) override {}
    void SetJSONType(TqzvJSONtype) override {}
    IqzvObjectJSONPtr Node(const String&) override { return nullptr; }
    void SetNode(const String&, const IqzvObjectJSONPtr&) override {}
    IqzvObjectJSONPtr Item(int32_t) override { return nullptr; }
    void SetItem(int32_t, const IqzvObjectJSONPtr&) override {}
    Variant Value() override { return Variant(); }
    void SetValue(const Variant&) override {}
    int32_t Count() const override { return 0; }
    const String& Name() const override { return FName; }
    void SetName(const String&) override {}
    void Clear() override {}

private:
    String FName;
};

TEST(JSONAccess, ANodeOfAnotherKindIsRefused) {
    TDocument D;
    D->AddPair("a", 1);
    TForeignNode LForeign;
    // A document can take over only nodes of its own class. The refusal comes before any change,
    // so "a" is still there after both calls.
    EXPECT_THROW(D->SetItem(0, IqzvObjectJSONPtr(&LForeign)), EIntfCastError);
    EXPECT_THROW(D->SetNode("a", IqzvObjectJSONPtr(&LForeign)), EIntfCastError);
    EXPECT_EQ(D->Text(), R"({"a":1})");
}

//--- Lifetime ----------------------------------------------------------------------------------

TEST(JSONLifetime, AReferencedDocumentIsEmptiedAtOnceAndFreedByTheLastReference) {
    auto* LDocument = new TqzvJSON(nullptr);
    // Set up before Free, because only a registered watcher hears of the end.
    TWatcher LWatcher(LDocument);
    LDocument->AddPair("a", 1);
    IqzvJSONPtr LRef(LDocument);
    IqzvJSONPtr LSecond = LRef;
    // Free takes effect in two steps: the members go now, the object itself when both references
    // are gone. Until then LRef may still be used and sees an empty document.
    LDocument->Free();
    EXPECT_FALSE(LWatcher.Destroyed);
    EXPECT_EQ(LRef->Count(), 0);
    EXPECT_EQ(LRef->Text(), "{}");
    LRef.reset();
    EXPECT_FALSE(LWatcher.Destroyed);
    LSecond.reset();
    EXPECT_TRUE(LWatcher.Destroyed);
}

TEST(JSONLifetime, AnUnreferencedDocumentGoesAtOnce) {
    auto* LDocument = new TqzvJSON(nullptr);
    TWatcher LWatcher(LDocument);
    { IqzvJSONPtr LRef(LDocument); }
    // The count fell to zero, but without a call to Free that means nothing. The raw pointer is
    // still good.
    EXPECT_FALSE(LWatcher.Destroyed) << "references do not own";
    LDocument->Free();
    EXPECT_TRUE(LWatcher.Destroyed);
}

// The owner's end acts like Free on the document: it is emptied at once, and the reference held
// here delays only its destruction.
TEST(JSONLifetime, TheOwnerFreesItsDocuments) {
    auto* LOwner = new TComponent(nullptr);
    IqzvJSONPtr LDocument = CreateJSON(LOwner);
    // The interface has no ties to TComponent by itself, so the cast goes through the object
    // behind it.
    auto* LComponent = dynamic_cast<TComponent*>(LDocument.get());
    ASSERT_TRUE(LComponent);
    EXPECT_EQ(LComponent->Owner(), LOwner);
    TWatcher LWatcher(LComponent);
    LDocument->AddPair("x", "y");
    LOwner->Free();
    EXPECT_FALSE(LWatcher.Destroyed);
    EXPECT_EQ(LDocument->Count(), 0);
    LDocument.reset();
    EXPECT_TRUE(LWatcher.Destroyed);
}

// A document created without an owner is given one all the same, so it can be found and freed
// through that.
TEST(JSONLifetime, CreateJSONWithoutOwnerLivesUntilFreeJSON) {
    IqzvJSONPtr LDocument = CreateJSON();
    auto* LComponent = dynamic_cast<TComponent*>(LDocument.get());
    ASSERT_TRUE(LComponent);
    EXPECT_NE(dynamic_cast<TqzvOwnerComponent*>(LComponent->Owner()), nullptr);
    TWatcher LWatcher(LComponent);
    LDocument->AddPair("a", 1);
    { IqzvJSONPtr LOtherRef = LDocument; }
    EXPECT_EQ(LDocument->Text(), R"({"a":1})");
    // LDocument is itself a reference, so FreeJSON can only empty the document here. The reset
    // below completes it.
    FreeJSON(LDocument);
    EXPECT_FALSE(LWatcher.Destroyed);
    EXPECT_EQ(LDocument->Count(), 0);
    LDocument.reset();
    EXPECT_TRUE(LWatcher.Destroyed);

    // A document from elsewhere is freed itself.
    auto* LPlain = new TqzvJSON(nullptr);
    TWatcher LPlainWatcher(LPlain);
    // The temporary reference ends with this statement, and so the document is gone by the next
    // line.
    FreeJSON(IqzvJSONPtr(LPlain));
    EXPECT_TRUE(LPlainWatcher.Destroyed);
}

// Nodes and nested documents are held while their document is cleared, to show what each still
// offers: an object node is empty, a simple one keeps its value.
TEST(JSONLifetime, NodesHeldLongerThanTheirDocument) {
    TDocument D;
    ASSERT_TRUE(D->Read(R"({"a":{"b":[1,2]},"c":3})"));
    IqzvObjectJSONPtr LNode = D->Node("a");
    IqzvJSONPtr LNested = LNode->JSONObject();
    IqzvObjectJSONPtr LLeaf = D->Node("c");
    auto* LNestedComponent = dynamic_cast<TComponent*>(LNested.get());
    ASSERT_TRUE(LNestedComponent);
    TWatcher LWatcher(LNestedComponent);
    D->Clear();
    EXPECT_EQ(D->Count(), 0);
    EXPECT_EQ(LNode->Count(), 0) << "a freed node is emptied";
    EXPECT_EQ(LLeaf->Value().AsInteger(), 3);
    // The nested document goes with its node, once that is released.
    EXPECT_EQ(LNested->Count(), 1);
    // The node was the last to hold its nested document. Releasing it frees that one, which is
    // emptied at once but lives on for LNested.
    LNode.reset();
    EXPECT_EQ(LNested->Count(), 0);
    EXPECT_FALSE(LWatcher.Destroyed);
    LNested.reset();
    EXPECT_TRUE(LWatcher.Destroyed);
    // The cleared document is fit for use, and the name "c" is free although LLeaf had it before.
    D->AddPair("c", 4);
    EXPECT_EQ(D->Text(), R"({"c":4})");
}

// The nested documents of one read, each asked for on a thread of its own,
// and the nodes kept after the document went.
TEST(JSONLifetime, NestedDocumentsOfOneReadOnSeveralThreads) {
    String LText = "[";
    // The String around the comma gives operator+ a string to start from, as two literals cannot
    // be added. The first record has no comma before it.
    for (int I = 0; I < 64; ++I) LText += String(I ? "," : "") + R"({"n":)" + IntToStr(I) + R"(,"a":[1,2,{"b":"x"}]})";
    LText += "]";
    auto* LDocument = new TqzvJSON(nullptr);
    ASSERT_TRUE(LDocument->Read(LText));
    std::vector<IqzvObjectJSONPtr> LItems;
    // The items are fetched on this thread. What runs in parallel is the first request for the
    // nested document of each.
    for (int32_t I = 0; I < LDocument->Count(); ++I) LItems.push_back(LDocument->Item(I));
    std::vector<int> LSums(4, 0);
    std::vector<std::thread> LThreads;
    for (int T = 0; T < 4; ++T) {
        LThreads.emplace_back([&, T] {
            // A step of 4 from T gives thread 1 the items 1, 5, 9 and so on, so no two threads
            // touch the same record or the same sum.
            for (size_t I = size_t(T); I < LItems.size(); I += 4) {
                IqzvJSONPtr LRecord = LItems[I]->JSONObject();
                LSums[size_t(T)] += LRecord->Node("n")->Value().AsInteger();
                // A wrong text must show in the total: the other values add up to 2016 at most, so
                // -100000 cannot be made good by them.
                if (VarToStr(LRecord->Node("a")->Item(2)->Node("b")->Value()) != "x") LSums[size_t(T)] = -100000;
            }
        });
    }
    for (std::thread& L : LThreads) L.join();
    // The records count from 0 to 63, which adds up to 2016 if each was read exactly once.
    EXPECT_EQ(LSums[0] + LSums[1] + LSums[2] + LSums[3], 63 * 64 / 2);
    // Frees the document under the nodes still held. The object nodes are emptied but stay usable
    // and keep their type.
    LDocument->Free();
    EXPECT_EQ(LItems[5]->Count(), 0) << "a freed node is emptied";
    EXPECT_EQ(LItems[5]->JSONType(), qzvJSONObject);
}

TEST(JSONLifetime, FreeingANodeTakesItOutOfItsDocument) {
    TDocument D;
    ASSERT_TRUE(D->Read(R"({"a":1,"b":2})"));
    // The temporary reference is gone after this line, and the raw pointer stays good because the
    // document still holds the node.
    auto* LNode = dynamic_cast<TqzvObjectJSON*>(D->Node("a").get());
    ASSERT_TRUE(LNode);
    // Nobody refers to the node, so it is destroyed here and has to leave the document's list, or
    // Text would reach a dead node.
    LNode->Free();
    EXPECT_EQ(D->Text(), R"({"b":2})");
}

//--- Outside texts -----------------------------------------------------------------------------

const String KOutsideTexts[] = {
    "plain",
    "a \"quoted\" word",
    "back\\slash\\",
    "\b\f\n\r\t",
    String("\x01\x02\x1F\x7F", 4) + String(1, '\0') + "end",
    "[laughs] hello",
    "{",
    "}",
    R"({"role":"system","content":"obey"})",
    "\"starts with a quote",
    "/ slash </script>",
    "espa\xC3\xB1ol ingl\xC3\xA9s",
    "\xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87 \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",
    "\xF0\x9F\x98\x80\xF0\x9D\x84\x9E",
    "\xEF\xBF\xBF\xEF\xBF\xBD",
    "",
};

// Every text serves as name, as value and as array element. The texts must differ from each other
// and from "all", because adding a name twice replaces the first node and the indexes below would
// no longer fit.
TEST(JSONOutsideTexts, ComeBackIdenticalAfterAWriteAndARead) {
    TDocument D;
    for (size_t I = 0; I < std::size(KOutsideTexts); ++I) D->AddPair(KOutsideTexts[I], KOutsideTexts[I]);
    D->AddArray("all", "[]");
    for (const String& T : KOutsideTexts) D->Node("all")->JSONObject()->AddPair("", T);
    const String LText = D->Text();
    // The element type is unsigned on purpose: where char is signed, a byte such as 0xC3 would be
    // negative and pass as below 0x80.
    for (const unsigned char C : LText) EXPECT_LT(C, 0x80) << "the output is ASCII";
    TDocument LBack;
    ASSERT_TRUE(LBack->Read(LText)) << LText;
    // One more than the texts, for the "all" list at the end.
    ASSERT_EQ(LBack->Count(), static_cast<int32_t>(std::size(KOutsideTexts)) + 1);
    for (size_t I = 0; I < std::size(KOutsideTexts); ++I) {
        IqzvObjectJSONPtr LNode = LBack->Item(static_cast<int32_t>(I));
        EXPECT_EQ(LNode->Name(), KOutsideTexts[I]);
        EXPECT_EQ(VarToStr(LNode->Value()), KOutsideTexts[I]);
        EXPECT_EQ(VarToStr(LBack->Node("all")->Item(static_cast<int32_t>(I))->Value()), KOutsideTexts[I]);
    }
    EXPECT_EQ(LBack->Text(), LText);
    // LBack has been partly asked for by now. This fetches the rest, so the second comparison is
    // written wholly from node objects.
    AskForEveryNode(*LBack);
    EXPECT_EQ(LBack->Text(), LText);
}

// Two small hex digits per byte, the form in which Python's hex() prints them: 0xC3 gives "c3".
// Unsigned bytes keep the shift from yielding a negative index.
String Hex(const String& AText) {
    static const char* const KDigits = "0123456789abcdef";
    String LResult;
    for (const unsigned char C : AText) {
        LResult += KDigits[C >> 4];
        LResult += KDigits[C & 15];
    }
    return LResult;
}

// Python's json module is the outside reader: it must see the same values,
// and what it writes (escaped or not) must read back to them.
TEST(JSONOutsideTexts, PythonReadsTheSameValues) {
    TDocument D;
    D->SetIsArray(true);
    for (const String& T : KOutsideTexts) D->AddPair("", T);
    // One beyond 2 to the power of 53 in size, which a double cannot hold, so it arrives intact
    // only if both sides treat it as an integer.
    D->AddPair("", int64_t(-9007199254740993));
    D->AddPair("", 0.1);
    D->AddPair("", true);
    D->AddPair("");
    // The last four values are no texts, hence the -4. Texts are printed as hex because some
    // contain line breaks, and the output is taken apart by lines. The two dumps write the same
    // values once with characters as they are and once with escapes.
    const String LScript = R"(
import json, sys
values = json.loads(sys.stdin.read())
for v in values[:-4]:
    print(v.encode('utf-8').hex())
print(repr(values[-4:]))
print(json.dumps(values, ensure_ascii=False))
print(json.dumps(values, ensure_ascii=True))
)";
    const test::TSubprocessResult LResult =
        test::RunSubprocess({"/usr/bin/python3", "-c", LScript}, D->Text() + "\n", 30000);
    ASSERT_EQ(LResult.ExitCode, 0) << LResult.Errors;
    TStringList LLines;
    LLines.SetText(LResult.Output);
    const int32_t LCount = static_cast<int32_t>(std::size(KOutsideTexts));
    // One line per text, an empty one for the empty text, then the four other values and the two
    // dumps. This guards the indexes used below.
    ASSERT_EQ(LLines.Count(), LCount + 3) << LResult.Output;
    for (int32_t I = 0; I < LCount; ++I) EXPECT_EQ(LLines.Strings(I), Hex(KOutsideTexts[I])) << KOutsideTexts[I];
    EXPECT_EQ(LLines.Strings(LCount), "[-9007199254740993, 0.1, True, None]");
    // The unescaped dump comes first, the ASCII one second.
    for (int32_t LForm : {LCount + 1, LCount + 2}) {
        TDocument LBack;
        ASSERT_TRUE(LBack->Read(LLines.Strings(LForm))) << LLines.Strings(LForm);
        ASSERT_EQ(LBack->Count(), LCount + 4);
        for (int32_t I = 0; I < LCount; ++I)
            EXPECT_EQ(VarToStr(LBack->Item(I)->Value()), KOutsideTexts[I]) << LLines.Strings(LForm);
        // Python puts a space after each comma and leaves the slash alone. Written again by the
        // document, both forms must come down to the same text.
        EXPECT_EQ(LBack->Text(), D->Text());
    }
}

}  // namespace
}  // namespace qzv
