#include "security_http/coders/qzvIdCoderHeader.h"

#include <gtest/gtest.h>

#include "security_http/coders/qzvIdHeaderCoder2022JP.h"
#include "security_http/coders/qzvIdHeaderCoderBase.h"
#include "security_http/coders/qzvIdHeaderCoderNet.h"
#include "security_http/coders/qzvIdHeaderCoderPlain.h"
#include "support/HexBytes.h"
#include "support/ChildProcess.h"

namespace qzv {
namespace {

// Each encoded word of a header (between CR LF SP folds and blanks).
std::vector<String> EncodedWords(const String& AText) {
    std::vector<String> LWords;
    for (size_t P = 0; (P = AText.find("=?", P)) != String::npos;) {
        size_t E = AText.find("?=", AText.find('?', AText.find('?', P + 2) + 1) + 1);
        LWords.push_back(AText.substr(P, E + 2 - P));
        P = E + 2;
    }
    return LWords;
}

// The text of a header as Python's mail package reads it.
String PythonDecode(const String& AHeader) {
    test::TSubprocessResult R = test::RunSubprocess(
        {"python3", "-c",
         "import sys\nfrom email.header import decode_header, make_header\n"
         "sys.stdout.buffer.write(str(make_header(decode_header(sys.stdin.buffer.read().decode()))).encode())"},
        AHeader);
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    return R.Output;
}

//--- Encoding ----------------------------------------------------------------------------

TEST(EncodeHeaderWordsTest, AsciiWithoutSpecialsIsUnchanged) {
    EXPECT_EQ(EncodeHeaderWords("", "", 'Q', "UTF-8"), "");
    EXPECT_EQ(EncodeHeaderWords("audio file.wav", "", 'Q', "UTF-8"), "audio file.wav");
    EXPECT_EQ(EncodeHeaderWords("a\tb", "", 'B', "UTF-8"), "a\tb");
}

TEST(EncodeHeaderWordsTest, QuotedWords) {
    EXPECT_EQ(EncodeHeaderWords("Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", "", 'Q', "UTF-8"),
              "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= aus =?UTF-8?Q?K=C3=B6ln?=");
    // Blanks between words that need encoding stay inside one run, as "_".
    EXPECT_EQ(EncodeHeaderWords("\xC3\xB1 \xC3\xB1 x", "", 'Q', "UTF-8"), "=?UTF-8?Q?=C3=B1_=C3=B1?= x");
    // The specials make a word need encoding, and are quoted in it.
    EXPECT_EQ(EncodeHeaderWords("say \"hi\" now", "\"", 'Q', "UTF-8"), "say =?UTF-8?Q?=22hi=22?= now");
    // "?", "=" and "_" are quoted inside an encoded word.
    EXPECT_EQ(EncodeHeaderWords("\xC3\xA9?=_", "", 'Q', "UTF-8"), "=?UTF-8?Q?=C3=A9=3F=3D=5F?=");
}

TEST(EncodeHeaderWordsTest, Base64Words) {
    EXPECT_EQ(EncodeHeaderWords("caf\xC3\xA9 ok", "", 'B', "UTF-8"), "=?UTF-8?B?Y2Fmw6k=?= ok");
    EXPECT_EQ(EncodeHeaderWords("caf\xC3\xA9", "", 'b', "UTF-8"), "=?UTF-8?b?Y2Fmw6k=?=");
    // The 8-bit form: the charset's bytes, one character each.
    EXPECT_EQ(EncodeHeaderWords("caf\xC3\xA9", "", '8', "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(EncodeHeaderWords("caf\xC3\xA9", "", '8', "UTF-8"), "caf\xC3\x83\xC2\xA9");
    // Another letter gives the markers with nothing between them.
    EXPECT_EQ(EncodeHeaderWords("caf\xC3\xA9", "", 'X', "UTF-8"), "=?UTF-8?X?" "?=");
}

// Long runs fold into words of at most 75 characters, joined by CR LF and a
// space; with UTF-8 no word splits a character, so each decodes alone.
TEST(EncodeHeaderWordsTest, LongRunsFoldAtCharacterBoundaries) {
    String LText;
    for (int I = 0; I < 40; ++I) LText += "\xC3\xA9\xE2\x82\xAC";  // "é€"
    for (char LLetter : {'Q', 'B'}) {
        String LOut = EncodeHeaderWords(LText, "", LLetter, "UTF-8");
        std::vector<String> LWords = EncodedWords(LOut);
        ASSERT_GT(LWords.size(), 2u) << LOut;
        String LJoined;
        for (size_t I = 0; I < LWords.size(); ++I) {
            EXPECT_LE(LWords[I].size(), 75u) << LWords[I];
            String LAlone = DecodeEncodedWords(LWords[I]);
            EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(LAlone)), LAlone) << "splits a character: " << LWords[I];
            LJoined += LAlone;
        }
        EXPECT_EQ(LJoined, LText);
        EXPECT_NE(LOut.find("?=\r\n =?UTF-8?"), String::npos);
        EXPECT_EQ(DecodeEncodedWords(LOut), LText);
        EXPECT_EQ(PythonDecode(LOut), LText) << LLetter;
    }
    // A single-byte charset fills the words: whole 3-byte groups for B.
    String LOut = EncodeHeaderWords(Utf16ToUtf8(std::u16string(120, u'\u00E9')), "", 'B', "ISO-8859-1");
    for (const String& W : EncodedWords(LOut)) {
        EXPECT_LE(W.size(), 75u);
        EXPECT_EQ((W.size() - String("=?ISO-8859-1?B?" "?=").size()) % 4, 0u);
    }
}

TEST(EncodeHeaderWordsTest, HeaderWithAnEncodedWordEncodesEveryWordWithEquals) {
    EXPECT_EQ(EncodeHeaderWords("a=b =?UTF-8?Q?x?= c", "", 'Q', "UTF-8"),
              "=?UTF-8?Q?a=3Db_=3D=3FUTF-8=3FQ=3Fx=3F=3D?= c");
    EXPECT_EQ(EncodeHeaderWords("a=b c", "", 'Q', "UTF-8"), "a=b c");
}

TEST(EncodeHeaderWordsTest, RoundTripsThroughPython) {
    const char* KTexts[] = {
        "file n\xC3\xBAmero 1 \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9.pdf",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB "
        "name with spaces and \xF0\x9F\x98\x80 emoji",
    };
    for (const char* T : KTexts) {
        for (char LLetter : {'Q', 'B'}) {
            String LOut = EncodeHeaderWords(T, "", LLetter, "UTF-8");
            EXPECT_EQ(PythonDecode(LOut), T) << LOut;
            EXPECT_EQ(DecodeEncodedWords(LOut), T) << LOut;
        }
    }
}

//--- Decoding -----------------------------------------------------------------------------

struct TDecodeCase {
    const char* Input;
    const char* Output;
};

const TDecodeCase KDecodeCases[] = {
    // RFC 2047 section 8.
    {"(=?ISO-8859-1?Q?a?=)", "(a)"},
    {"(=?ISO-8859-1?Q?a?= b)", "(a b)"},
    {"(=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=)", "(ab)"},
    {"(=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=)", "(ab)"},
    {"(=?ISO-8859-1?Q?a?=\r\n    =?ISO-8859-1?Q?b?=)", "(ab)"},
    {"(=?ISO-8859-1?Q?a_b?=)", "(a b)"},
    {"(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)", "(a b)"},
    {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>", "Keld J\xC3\xB8rn Simonsen <keld@dkuug.dk>"},
    {"=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>", "Keith Moore <moore@cs.utk.edu>"},
    {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?= =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
     "If you can read this you understand the example."},
    // RFC 2231 language part.
    {"=?UTF-8*en?Q?caf=C3=A9?=", "caf\xC3\xA9"},
    {"=?utf-8?b?w7E=?= y", "\xC3\xB1 y"},
    {"=?UTF-8?8?abc?=", "abc"},
    // Bad hex becomes a space; a final "=" stays.
    {"=?UTF-8?Q?a=ZZb?=", "a b"},
    {"=?UTF-8?Q?a=4?=", "a=4"},
    // Unknown letter or malformed: unchanged.
    {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
    {"=?UTF-8?Q?abc", "=?UTF-8?Q?abc"},
    {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
    // Text before "=?" after an encoded word is kept, not swallowed.
    {"=?UTF-8?Q?a?= x=?UTF-8?Q?b?=", "a xb"},
    {"plain text", "plain text"},
};

TEST(DecodeEncodedWordsTest, Cases) {
    for (const TDecodeCase& C : KDecodeCases) EXPECT_EQ(DecodeEncodedWords(C.Input), C.Output) << C.Input;
}

// Base64 data without its fill holds the bytes of its last group all the
// same; the word must not vanish from the text.
TEST(DecodeEncodedWordsTest, Base64WithoutFill) {
    const TDecodeCase KCases[] = {
        {"=?utf-8?B?QQ?=", "A"},
        {"=?utf-8?B?QUI?=", "AB"},
        {"=?utf-8?B?QUJD?=", "ABC"},
        {"=?utf-8?B?QUJDRA?=", "ABCD"},
        {"=?utf-8?B?QUJDREU?=", "ABCDE"},
        {"=?utf-8?B?w7E?= y", "\xC3\xB1 y"},
        {"x =?utf-8?B?QQ?= =?utf-8?B?Qg?= y", "x AB y"},
        {"=?utf-8?B?QQ=?=", "A"},
        // A lone character holds no byte.
        {"=?utf-8?B?Q?=", ""},
        {"=?utf-8?B?QUJDR?=", "ABC"},
        {"=?utf-8?B?" "?=", ""},
        // Outside the alphabet a character counts as 0, as in whole groups.
        {"=?utf-8?B?Q!?=", "@"},
        {"=?utf-8?B?QU!?=", "A@"},
    };
    for (const TDecodeCase& C : KCases) EXPECT_EQ(DecodeEncodedWords(C.Input), C.Output) << C.Input;
}

//--- Coders and their registry --------------------------------------------------------------

TEST(HeaderCoderTest, RegistryOrderAndChoice) {
    TIdHeaderCoderList* L = HeaderCoderList();
    ASSERT_EQ(L->Count(), 3);
    EXPECT_EQ(L->Get(0), TIdHeaderCoderPlain::Instance());
    EXPECT_EQ(L->Get(1), TIdHeaderCoder2022JP::Instance());
    EXPECT_EQ(L->Get(2), TIdHeaderCoderNet::Instance());
    // The charset table answers every name, so the last added serves all.
    EXPECT_EQ(FindHeaderCoder("ISO-8859-2"), TIdHeaderCoderNet::Instance());
    EXPECT_EQ(FindHeaderCoder("ISO-2022-JP"), TIdHeaderCoderNet::Instance());
    AddHeaderCoderClass(TIdHeaderCoderNet::Instance());
    EXPECT_EQ(L->Count(), 3);
}

TEST(HeaderCoderTest, WithoutACoderEncodingRaises) {
    for (auto C : {TIdHeaderCoderNet::Instance(), TIdHeaderCoder2022JP::Instance(), TIdHeaderCoderPlain::Instance()}) {
        RemoveHeaderCoderClass(C);
    }
    String LText;
    EXPECT_FALSE(DecodeHeaderBytes("UTF-8", test::TextBytes("x"), LText));
    try {
        EncodeHeaderBytes("UTF-8", "x");
        ADD_FAILURE() << "no exception";
    } catch (const EIdHeaderEncodeError& E) {
        EXPECT_STREQ(E.what(), "Could not encode header data using charset \"UTF-8\"");
    }
    for (auto C : {TIdHeaderCoderPlain::Instance(), TIdHeaderCoder2022JP::Instance(), TIdHeaderCoderNet::Instance()}) {
        AddHeaderCoderClass(C);
    }
    EXPECT_EQ(EncodeHeaderBytes("UTF-8", "\xC3\xA9"), test::HexToBytes("c3a9"));
}

TEST(HeaderCoderTest, PlainCoder) {
    TIdHeaderCoderClass P = TIdHeaderCoderPlain::Instance();
    for (const char* N : {"iso-8859-1", "Windows-1252", "KOI8-R", "gb2312", "US-ASCII"}) EXPECT_TRUE(P->CanHandle(N));
    for (const char* N : {"ISO-2022-JP", "UTF-8", "ASCII"}) EXPECT_FALSE(P->CanHandle(N));
    EXPECT_EQ(P->Decode("ISO-8859-1", {0x63, 0xE9}), "c\xC3\xA9");
    EXPECT_EQ(P->Encode("ISO-8859-1", "c\xC3\xA9\xE2\x82\xAC"), (TIdBytes{0x63, 0xE9, '?'}));
}

// Shift_JIS bytes, one character each, against ISO-2022-JP (Python's codecs
// gave the bytes).
TEST(HeaderCoderTest, Iso2022JPCoder) {
    TIdHeaderCoderClass J = TIdHeaderCoder2022JP::Instance();
    EXPECT_TRUE(J->CanHandle("iso-2022-jp"));
    EXPECT_FALSE(J->CanHandle("ISO-8859-1"));
    const TIdBytes LJis = test::HexToBytes(
        "1b2442467c4b5c386c2546252d253925481b284220616263201b24422533257325542565213c253f1b2842");
    const TIdBytes LSjis = test::HexToBytes("93fa967b8cea8365834c8358836720616263208352839383738385815b835e");
    const String LSjisText = IdTextEncoding8Bit()->GetString(LSjis);
    EXPECT_EQ(J->Decode("ISO-2022-JP", LJis), LSjisText);
    EXPECT_EQ(J->Encode("ISO-2022-JP", LSjisText), LJis);
    // Half-width katakana become full-width, sound marks merged.
    EXPECT_EQ(J->Encode("ISO-2022-JP", IdTextEncoding8Bit()->GetString(test::HexToBytes("baddcbdfadb0c020b6deb7de"))),
              test::HexToBytes("1b24422533257325542565213c253f1b2842201b2442252c252e1b2842"));
    // Invalid trail bytes and stray bytes are dropped; a short escape too.
    EXPECT_EQ(J->Encode("ISO-2022-JP", IdTextEncoding8Bit()->GetString({0x81, 0x7F, 'a', 0x80, 0xFD, 0xF0, 'x', 'b'})),
              (TIdBytes{'a', 'b'}));
    EXPECT_EQ(J->Decode("ISO-2022-JP", {'a', 0x1B, '$'}), "a");
    EXPECT_EQ(J->Decode("ISO-2022-JP", {0x1B, '$', 'B', 0x30}), "");
}

}  // namespace
}  // namespace qzv
