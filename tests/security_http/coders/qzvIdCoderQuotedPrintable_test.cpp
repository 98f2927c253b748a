#include "security_http/coders/qzvIdCoderQuotedPrintable.h"

#include <gtest/gtest.h>

#include "support/HexBytes.h"
#include "support/ChildProcess.h"

namespace qzv {
namespace {

struct TQPCase {
    const char* Input;
    const char* Output;
};

const TQPCase KCases[] = {
    {"", ""},
    {"abc", "abc\r\n"},                         // a last line without a break still ends with CR LF
    {"abc\r\ndef\n", "abc\r\ndef\r\n"},          // LF or CR LF end a line
    {"a\rb", "a=0Db\r\n"},                      // a CR alone is part of the line
    {"ends in space ", "ends in space=20\r\n"},  // a blank at the end is quoted
    {"tab\there\t", "tab\there=09\r\n"},
    {".dot\n.", "=2Edot\r\n=2E\r\n"},           // a dot that starts a line
    {"a.b", "a.b\r\n"},
    {"1+1=2", "1+1=3D2\r\n"},
    {"\x01\x7F", "=01=7F\r\n"},
    {"\n\n", "\r\n\r\n"},
};

TEST(QuotedPrintableTest, Cases) {
    for (const TQPCase& C : KCases) {
        EXPECT_EQ(TIdEncoderQuotedPrintable::EncodeBytes(test::TextBytes(C.Input)), C.Output) << C.Input;
    }
}

TEST(QuotedPrintableTest, SoftBreakAfterSeventyCharacters) {
    String LOut = TIdEncoderQuotedPrintable::EncodeString(String(100, 'x'));
    EXPECT_EQ(LOut, String(70, 'x') + "=\r\n" + String(30, 'x') + "\r\n");
    // Quoted bytes count three each: the break comes once 70 is reached.
    LOut = TIdEncoderQuotedPrintable::EncodeString(String(30, '='));
    EXPECT_EQ(LOut.substr(0, 72), [] {
        String S;
        for (int I = 0; I < 24; ++I) S += "=3D";
        return S;
    }());
    EXPECT_EQ(LOut.substr(72, 3), "=\r\n");
}

TEST(QuotedPrintableTest, TextGoesThroughTheChosenEncoding) {
    EXPECT_EQ(TIdEncoderQuotedPrintable::EncodeString("caf\xC3\xA9"), "caf=E9\r\n");
    EXPECT_EQ(TIdEncoderQuotedPrintable::EncodeString("caf\xC3\xA9", IdTextEncodingUTF8()), "caf=C3=A9\r\n");
}

// What it writes decodes back to the input (line breaks as CR LF) with an
// independent decoder.
TEST(QuotedPrintableTest, PythonDecodesItBack) {
    TIdBytes LData = test::PseudoRandomBytes(5000, 42);
    // Lines of varied length with the line breaks in CR LF form.
    String LText;
    for (size_t I = 0; I < LData.size(); ++I) {
        uint8_t B = LData[I];
        if (B % 37 == 0) {
            LText += "\r\n";
        } else {
            LText += static_cast<char>(B == '\n' || B == '\r' ? 'x' : B);
        }
    }
    LText += "\r\n";
    TIdBytes LBytes(LText.begin(), LText.end());
    String LEncoded = TIdEncoderQuotedPrintable::EncodeBytes(LBytes);
    for (size_t P = 0, E; (E = LEncoded.find("\r\n", P)) != String::npos; P = E + 2) {
        EXPECT_LE(E - P, 76u);
    }
    test::TSubprocessResult R = test::RunSubprocess(
        {"python3", "-c", "import sys,quopri; sys.stdout.buffer.write(quopri.decodestring(sys.stdin.buffer.read()))"},
        LEncoded);
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, LText);
}

}  // namespace
}  // namespace qzv
