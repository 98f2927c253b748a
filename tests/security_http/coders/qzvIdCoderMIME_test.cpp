#include "security_http/coders/qzvIdCoderMIME.h"

#include <gtest/gtest.h>

#include "support/HexBytes.h"
#include "support/OpenSSLTool.h"
#include "support/ChildProcess.h"

namespace qzv {
namespace {

using test::TextBytes;

struct TBase64Vector {
    const char* Plain;
    const char* Encoded;
};

// RFC 4648 section 10.
constexpr TBase64Vector KRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, MatchesRfc4648) {
    for (const TBase64Vector& V : KRfc4648) {
        EXPECT_EQ(TIdEncoderMIME::EncodeString(V.Plain), V.Encoded);
        EXPECT_EQ(TIdEncoderMIME::EncodeBytes(TextBytes(V.Plain)), V.Encoded);
        EXPECT_EQ(TIdDecoderMIME::DecodeString(V.Encoded), V.Plain);
        EXPECT_EQ(TIdDecoderMIME::DecodeBytes(V.Encoded), TextBytes(V.Plain));
    }
}

TEST(Base64Test, RandomInputsMatchOpenSSLCommand) {
    for (size_t LSize : {size_t(1), size_t(2), size_t(3), size_t(57), size_t(58), size_t(1000), size_t(65537)}) {
        TIdBytes LData = test::PseudoRandomBytes(LSize, static_cast<uint32_t>(LSize) + 11);
        String LText = TIdEncoderMIME::EncodeBytes(LData);
        EXPECT_EQ(LText, test::OpenSSLBase64Encode(LData)) << LSize;
        EXPECT_EQ(TIdDecoderMIME::DecodeBytes(LText), LData) << LSize;
        // What the command wraps at 64 columns decodes as well.
        test::TSubprocessResult R = test::RunSubprocess({"openssl", "base64"}, String(LData.begin(), LData.end()));
        ASSERT_EQ(R.ExitCode, 0);
        EXPECT_EQ(TIdDecoderMIME::DecodeBytes(R.Output), LData) << LSize;
        EXPECT_EQ(test::OpenSSLBase64Decode(LText), LData) << LSize;
    }
}

// One line, whatever the length.
TEST(Base64Test, OutputIsOneLine) {
    EXPECT_EQ(TIdEncoderMIME::EncodeBytes(TIdBytes(57, 'x')).size(), 76u);
    String L80 = TIdEncoderMIME::EncodeBytes(TIdBytes(58, 'x'));
    EXPECT_EQ(L80.size(), 80u);
    EXPECT_EQ(L80.find_first_of("\r\n"), String::npos);
}

// Line breaks and blanks, as mail and PEM texts carry them, are skipped, at
// any place in the text.
TEST(Base64Test, BlanksAndLineBreaksAreSkipped) {
    const String LText = "Zm9vYmFyYmF6cXV4";
    const TIdBytes LPlain = TextBytes("foobarbazqux");
    for (size_t I = 0; I <= LText.size(); ++I) {
        for (const char* LBlank : {"\r\n", "\n", " ", "\t", " \r\n\t"}) {
            String LSplit = LText.substr(0, I) + LBlank + LText.substr(I);
            EXPECT_EQ(TIdDecoderMIME::DecodeBytes(LSplit), LPlain) << LSplit;
        }
    }
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes("Zm9v\r\nYg==\r\n"), TextBytes("foob"));
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes("Zm9vYg= =\n"), TextBytes("foob"));
    EXPECT_TRUE(TIdDecoderMIME::DecodeBytes(" \r\n").empty());
}

// A last group without its fill decodes to the bytes it holds.
TEST(Base64Test, MissingFillCharacters) {
    const TIdBytes LFour = {0xDE, 0xAD, 0xBE, 0xEF};
    String LText = TIdEncoderMIME::EncodeBytes(LFour);
    ASSERT_EQ(LText, "3q2+7w==");
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes("3q2+7w="), LFour);
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes("3q2+7w"), LFour);
    EXPECT_EQ(TIdDecoderMIME::DecodeBytes("Zm8"), TextBytes("fo"));
}

TEST(Base64Test, InvalidDataRaises) {
    const char* KInvalid[] = {
        "Zm9v!",       // outside the alphabet
        "Zm9-",        // URL-safe alphabet is another one
        "Zg==Zg==",    // data after the fill
        "Zg==x",       // likewise
        "Zm9vY",       // a lone last character
        "Z",           //
        "Zm9v=",       // fill without data
        "Z===",        // fill after one character
        "Zg===",       // more fill than the group lacks
        "Zm8==",       //
        "Zm9v\xC3\xA9",  // non-ASCII
    };
    for (const char* T : KInvalid) {
        try {
            TIdDecoderMIME::DecodeBytes(T);
            ADD_FAILURE() << "no exception for " << T;
        } catch (const EIdException& E) {
            EXPECT_STREQ(E.what(), "Invalid Base64 data") << T;
        }
    }
    // Bytes the 127-entry table does not cover, through the stream form.
    for (uint8_t B : {uint8_t(0), uint8_t(127), uint8_t(128), uint8_t(255)}) {
        TIdBytes LData = TextBytes("Zm9v");
        LData.insert(LData.begin() + 2, B);
        TBytesStream LIn(LData);
        TBytesStream LOut;
        TIdDecoderMIME LDecoder;
        LDecoder.DecodeBegin(&LOut);
        EXPECT_THROW(LDecoder.Decode(&LIn), EIdException) << int(B);
        LDecoder.DecodeEnd();
    }
}

TEST(Base64Test, StringListForms) {
    TStringList LList;
    LList.Add("keep");
    TIdEncoderMIME::EncodeBytes(TIdBytes(), &LList);
    EXPECT_EQ(LList.Text(), "keep\r\n");
    TStringStream LSource("foobar");
    TIdEncoderMIME::EncodeStream(&LSource, &LList);
    ASSERT_EQ(LList.Count(), 1);
    EXPECT_EQ(LList.Strings(0), "Zm9vYmFy");
}

TEST(Base64Test, StreamAndTextForms) {
    // A count from the position.
    TStringStream LSource("xxfoobar");
    LSource.SetPosition(2);
    EXPECT_EQ(TIdEncoderMIME::EncodeStream(&LSource, 3), "Zm9v");
    EXPECT_EQ(TIdEncoderMIME::EncodeStream(nullptr), "");

    TBytesStream LOut;
    TIdEncoderMIME::EncodeString("foob", &LOut);
    EXPECT_EQ(LOut.Bytes(), TextBytes("Zm9vYg=="));

    // Text goes through the chosen encoding, 8-bit by default.
    EXPECT_EQ(TIdEncoderMIME::EncodeString("\xC3\xB1"), "8Q==");
    EXPECT_EQ(TIdEncoderMIME::EncodeString("\xC3\xB1", IdTextEncodingUTF8()), "w7E=");

    TBytesStream LDecoded;
    TIdDecoderMIME::DecodeStream("Zm9vYg==", &LDecoded);
    EXPECT_EQ(LDecoded.Bytes(), TextBytes("foob"));

    // Without a destination the output is dropped.
    TIdDecoderMIME LDecoder;
    EXPECT_NO_THROW(LDecoder.Decode("Zm9v"));
}

// Each decoded byte becomes the character of the same code.
TEST(Base64Test, DecodeStringMapsBytesToCharacters) {
    EXPECT_EQ(TIdDecoderMIME::DecodeString("/wCA"), String("\xC3\xBF") + '\0' + "\xC2\x80");
    EXPECT_EQ(TIdDecoderMIME::DecodeString("w7E=", IdTextEncodingUTF8()), "\xC3\xB1");
}

TEST(Base64Test, DecodeTableCoversTheAlphabetOnly) {
    const TIdDecodeTable& T = Base64DecodeTable();
    EXPECT_EQ(T['A'], 0);
    EXPECT_EQ(T['/'], 63);
    EXPECT_EQ(T['='], 255);
    EXPECT_EQ(T['\n'], 255);
}

}  // namespace
}  // namespace qzv
