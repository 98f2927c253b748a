/*
 * Checks the text helpers for positions, trimming, number conversion, formatting, UTF-16 and
 * letter case, followed by exceptions and sets. Much of it is table driven: a row holds an input
 * and the wanted result, and the loop adds the row's text to a failure message so that the row can
 * be found. In the formatting tables the Format calls run while the table is being built, so an
 * exception there ends the test before a row is compared. The ASCII scan test switches a setting
 * that lives outside the test, and sets it back to the widest steps at the end.
 */
#include "platform/rtl/SysUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qzv {
namespace {

// Positions count from 1, and 0 means not found, which is also the answer for an empty needle or a
// start outside the text.
TEST(SysUtilsPositions, OneBasedRules) {
    EXPECT_EQ(Pos("b", "abc"), 2);
    EXPECT_EQ(Pos("x", "abc"), 0);
    EXPECT_EQ(Pos("", "abc"), 0);
    // The search starts at the second character and so skips the first 'a'; the result still
    // counts from the start of the text.
    EXPECT_EQ(PosEx("a", "abca", 2), 4);
    EXPECT_EQ(PosEx("a", "abca", 0), 0);
    EXPECT_EQ(PosEx("a", "abca", 5), 0);
    EXPECT_EQ(Copy("abcdef", 5), "ef");
    // A start below 1 is taken as 1 and the count stays whole, so two characters come back.
    EXPECT_EQ(Copy("abcdef", 0, 2), "ab");
    EXPECT_EQ(Copy("abcdef", 7, 2), "");
    String S = "abcdef";
    Delete(S, 2, 3);
    EXPECT_EQ(S, "aef");
    // Unlike Copy, Delete does not move a start of 0 up to 1; it leaves the text alone.
    Delete(S, 0, 3);
    EXPECT_EQ(S, "aef");
    Insert("XY", S, 2);
    EXPECT_EQ(S, "aXYef");
    // A position beyond the end appends.
    Insert("!", S, 100);
    EXPECT_EQ(S, "aXYef!");
    // Either character counts as a delimiter, and the last one is the slash at 6, not the point at
    // 4.
    EXPECT_EQ(LastDelimiter("/.", "a/b.c/d"), 6);
}

TEST(SysUtilsTrim, CodesUpTo32) {
    // The blank after \x01 also ends the escape; without it 'a' and 'b' would be read as further
    // hex digits.
    EXPECT_EQ(Trim(String("\t \x01 ab c\r\n")), "ab c");
    EXPECT_EQ(TrimLeft("  x "), "x ");
    EXPECT_EQ(TrimRight("  x "), "  x");
    EXPECT_EQ(Trim("   "), "");
}

// Value is compared only when Ok is true; in the other rows its 0 is a filler.
struct IntCase {
    const char* Text;
    bool Ok;
    int64_t Value;
};

TEST(SysUtilsConvert, IntegerTextTable) {
    // Blanks may lead but not follow, and a sign may stand before a hex prefix. Decimal text must
    // fit the signed range, while hex text gives the bit pattern, so sixteen F digits are -1 and
    // not an overflow.
    const IntCase KCases[] = {
        {"0", true, 0},          {"-12", true, -12},     {"+7", true, 7},
        {"  42", true, 42},      {"42 ", false, 0},      {"$FF", true, 255},
        {"0x1f", true, 31},      {"0X1F", true, 31},     {"x10", true, 16},
        {"-$10", true, -16},     {"", false, 0},         {"$", false, 0},
        {"0x", false, 0},        {"12a", false, 0},      {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0}, {"-9223372036854775808", true, INT64_MIN},
        {"$FFFFFFFFFFFFFFFF", true, -1},
    };
    for (const IntCase& C : KCases) {
        int64_t V = 0;
        EXPECT_EQ(TryStrToInt64(C.Text, V), C.Ok) << C.Text;
        if (C.Ok) {
            EXPECT_EQ(V, C.Value) << C.Text;
        }
    }
    int32_t V32 = 0;
    // The same rule holds at 32 bits: eight F digits fill the pattern and give -1, but decimal
    // 2147483648 is one above the largest value.
    EXPECT_TRUE(TryStrToInt("$FFFFFFFF", V32));
    EXPECT_EQ(V32, -1);
    EXPECT_FALSE(TryStrToInt("2147483648", V32));
    EXPECT_TRUE(TryStrToInt("-2147483648", V32));
    EXPECT_EQ(V32, INT32_MIN);
    EXPECT_THROW(StrToInt("abc"), EConvertError);
    try {
        StrToInt("abc");
    } catch (const EConvertError& E) {
        EXPECT_EQ(E.Message(), "'abc' is not a valid integer value");
    }
    EXPECT_EQ(StrToIntDef("zz", 9), 9);
    // The second argument is a minimum number of digits, filled up with zeros; without it nothing
    // is padded.
    EXPECT_EQ(IntToHex(255, 4), "00FF");
    EXPECT_EQ(IntToHex(0), "0");
}

TEST(SysUtilsConvert, FloatGeneralFormat) {
    // Numbers show at most 15 significant digits. The exponent form starts at 1E15 upwards and,
    // going down, between 0.0001 and 0.00001, so 123456789012345 with its 15 digits is still
    // written out.
    struct Case {
        double Value;
        const char* Text;
    } KCases[] = {
        {0, "0"},          {1, "1"},           {-2.5, "-2.5"},       {0.1, "0.1"},
        {0.0001, "0.0001"}, {0.00001, "1E-5"}, {1e15, "1E15"},       {123456789012345.0, "123456789012345"},
        {1.5e20, "1.5E20"}, {3.14159265358979, "3.14159265358979"}, {1.0 / 3, "0.333333333333333"},
    };
    for (const Case& C : KCases) EXPECT_EQ(FloatToStr(C.Value), C.Text) << C.Text;
    double D = 0;
    EXPECT_TRUE(TryStrToFloat("1.5e3", D));
    EXPECT_DOUBLE_EQ(D, 1500);
    EXPECT_FALSE(TryStrToFloat("1,5", D));
    EXPECT_FALSE(TryStrToFloat("inf", D));
    EXPECT_THROW(StrToFloat("x"), EConvertError);
}

// The platform's shape of a number, through the in-place conversion and
// the long way alike: correctly rounded, out-of-range results as before.
TEST(SysUtilsConvert, FloatTexts) {
    // Digits may be missing on one side of the separator but not on both, and blanks are accepted
    // at either end, unlike in integer text. A value too small for a double becomes 0 and is
    // valid, while one too large is refused.
    struct Case {
        const char* Text;
        char Separator;
        bool Valid;
        double Value;
    } KCases[] = {
        {"1.", '.', true, 1},
        {".5", '.', true, 0.5},
        {"+1.25", '.', true, 1.25},
        {"-.5e+3", '.', true, -500},
        {" 12 ", '.', true, 12},
        {"00012", '.', true, 12},
        {"1E-2", '.', true, 0.01},
        {"0.1", '.', true, 0.1},
        {"2.2250738585072011e-308", '.', true, 2.2250738585072011e-308},
        {"4.9e-324", '.', true, 4.9e-324},
        {"1e-400", '.', true, 0},
        {"1e400", '.', false, 0},
        {"1,5", ',', true, 1.5},
        {"-3", ',', true, -3},
        {"1.5", ',', false, 0},
        {"1e", '.', false, 0},
        {".", '.', false, 0},
        {"-", '.', false, 0},
        {"0x10", '.', false, 0},
        {"nan", '.', false, 0},
        {"1.5.", '.', false, 0},
        {"", '.', false, 0},
    };
    for (const Case& C : KCases) {
        TFormatSettings LSettings;
        // The chosen separator replaces the point, so "1.5" is refused once the comma is set.
        LSettings.DecimalSeparator = C.Separator;
        // No row expects -1, so a valid row whose value was not stored cannot pass by chance, not
        // even the one that wants 0.
        double D = -1;
        EXPECT_EQ(TryStrToFloat(C.Text, D, LSettings), C.Valid) << C.Text;
        if (C.Valid) {
            // The comparison is exact, because correct rounding has to give the very double that
            // the compiler makes of the same literal.
            EXPECT_EQ(D, C.Value) << C.Text;
        }
    }
}

TEST(SysUtilsFormat, Specifiers) {
    // For %d the precision is a minimum number of digits, with the zeros after the sign, so -5
    // becomes -005; for %s it is a maximum length. An index such as "1:" counts arguments from 0,
    // and a star takes the width from the arguments, so 4 and 7 give three blanks and a 7.
    struct Case {
        String Got;
        const char* Want;
    } KCases[] = {
        {Format("%d-%s", {5, "x"}), "5-x"},
        {Format("%.2d", {6}), "06"},
        {Format("%.3d", {-5}), "-005"},
        {Format("%.10d", {123}), "0000000123"},
        {Format("%x", {255}), "FF"},
        {Format("$0%x", {16}), "$010"},
        {Format("%x", {-1}), "FFFFFFFF"},
        {Format("%5s|%-5s|", {"ab", "cd"}), "   ab|cd   |"},
        {Format("%.2s", {"abcdef"}), "ab"},
        {Format("%.2f", {3.14159}), "3.14"},
        {Format("%f", {2.0}), "2.00"},
        {Format("%e", {1234.5}), "1.23450000000000E+003"},
        {Format("%g", {0.5}), "0.5"},
        {Format("%n", {1234567.891}), "1,234,567.89"},
        {Format("%m", {-3.5}), "($3.50)"},
        {Format("%1:s %0:s", {"a", "b"}), "b a"},
        {Format("%*d", {4, 7}), "   7"},
        {Format("100%%", {}), "100%"},
        {Format("%u", {4000000000u}), "4000000000"},
        {FormatInvariant("%s, %.2d %s %.4d", {"Sun", 6, "Nov", 1994}), "Sun, 06 Nov 1994"},
    };
    for (const Case& C : KCases) EXPECT_EQ(C.Got, C.Want) << C.Want;
    // Arguments are not converted to suit the specifier: a text for %d and a number for %s both
    // raise, as do a missing argument and a lone percent sign.
    EXPECT_THROW(Format("%d", {"x"}), EConvertError);
    EXPECT_THROW(Format("%s", {1}), EConvertError);
    EXPECT_THROW(Format("%s %s", {"a"}), EConvertError);
    EXPECT_THROW(Format("%", {}), EConvertError);
}

// Exact ties of the binary value round half away from zero; a value below
// or above the tie in binary (2.675 is 2.67499999...) rounds to the nearer.
TEST(SysUtilsFormat, FloatTiesRoundAwayFromZero) {
    // The precision counts places after the point for %f and %n, but significant digits for %e and
    // %g. So 1.125 with %.3e gives 1.13E+000, and 9.5 with %.1e carries over to 1E+001. FloatToStr
    // rounds at 15 digits: 0.0000002384185791015625 has 16 and ends in an exact 5, so it goes up
    // to 2.38418579101563E-7.
    struct Case {
        String Got;
        const char* Want;
    } KCases[] = {
        {Format("%.2f", {0.125}), "0.13"},
        {Format("%.2f", {-0.125}), "-0.13"},
        {Format("%.2f", {0.375}), "0.38"},
        {Format("%.0f", {2.5}), "3"},
        {Format("%.0f", {0.5}), "1"},
        {Format("%.0f", {-0.5}), "-1"},
        {Format("%.0f", {1.5}), "2"},
        {Format("%.1f", {0.25}), "0.3"},
        {Format("%.1f", {9.95}), "9.9"},  // 9.949999... in binary
        {Format("%.1f", {9.75}), "9.8"},
        {Format("%.0f", {9.5}), "10"},
        {Format("%.0f", {99.5}), "100"},
        {Format("%.2f", {1234567890123.125}), "1234567890123.13"},
        {Format("%.0f", {4503599627370494.5}), "4503599627370495"},
        {Format("%.17f", {0.000003814697265625}), "0.00000381469726563"},
        {Format("%.2f", {2.675}), "2.67"},
        {Format("%.2f", {1.005}), "1.00"},
        {Format("%.2f", {1.115}), "1.11"},
        {Format("%.2f", {0.135}), "0.14"},  // 0.13500000000000000888 in binary
        {Format("%.3f", {1.0005}), "1.000"},
        {Format("%.2f", {0.126}), "0.13"},
        {Format("%.2f", {0.124}), "0.12"},
        {Format("%.2f", {25.0}), "25.00"},
        {Format("%f", {0.125}), "0.13"},
        {Format("%n", {1234.125}), "1,234.13"},
        {Format("%.0n", {2500.5}), "2,501"},
        {Format("%m", {0.125}), "$0.13"},
        {Format("%m", {-0.125}), "($0.13)"},
        {Format("%.3e", {1.125}), "1.13E+000"},
        {Format("%.3e", {-1.125}), "-1.13E+000"},
        {Format("%.1e", {25.0}), "3E+001"},
        {Format("%.1e", {9.5}), "1E+001"},
        {Format("%.2e", {0.125}), "1.3E-001"},
        {Format("%.4e", {2.675}), "2.675E+000"},
        {Format("%.2e", {2.675}), "2.7E+000"},
        {Format("%.2g", {0.125}), "0.13"},
        {Format("%.2g", {12.5}), "13"},
        {Format("%.1g", {0.5}), "0.5"},
        {Format("%.1g", {2.5}), "3"},
        {Format("%.3g", {1.0005}), "1"},
        {FloatToStr(0.0000002384185791015625), "2.38418579101563E-7"},
        {FloatToStr(-0.0000002384185791015625), "-2.38418579101563E-7"},
        {FloatToStr(1.0 / 3), "0.333333333333333"},
        {FloatToStr(2.675), "2.675"},
        {FloatToStr(1.0000000000000002), "1"},
    };
    for (const Case& C : KCases) EXPECT_EQ(C.Got, C.Want) << C.Want;
}

// A 64-bit argument shows all its 64 bits; a 32-bit one its 32.
TEST(SysUtilsFormat, HexAndUnsignedOf64BitArguments) {
    // The casts matter, as the argument's type decides how many bits are shown. Types of 8 and 16
    // bits are widened with their sign, so -1 gives eight F digits. A 64-bit -5 under %u is 2 to
    // the 64th minus 5, or 18446744073709551611. The size of long differs between platforms, so
    // its row picks the wanted text by sizeof.
    struct Case {
        String Got;
        const char* Want;
    } KCases[] = {
        {Format("%x", {int64_t(-1)}), "FFFFFFFFFFFFFFFF"},
        {Format("%x", {int64_t(-2147483648LL)}), "FFFFFFFF80000000"},
        {Format("%x", {int64_t(-2147483649LL)}), "FFFFFFFF7FFFFFFF"},
        {Format("%x", {int64_t(255)}), "FF"},
        {Format("%.4x", {int64_t(-1)}), "FFFFFFFFFFFFFFFF"},
        {Format("%x", {INT64_MIN}), "8000000000000000"},
        {Format("%x", {uint64_t(UINT64_MAX)}), "FFFFFFFFFFFFFFFF"},
        {Format("%x", {int32_t(-1)}), "FFFFFFFF"},
        {Format("%x", {int16_t(-1)}), "FFFFFFFF"},
        {Format("%x", {int8_t(-1)}), "FFFFFFFF"},
        {Format("%x", {INT32_MIN}), "80000000"},
        {Format("%u", {int64_t(-1)}), "18446744073709551615"},
        {Format("%u", {int64_t(-5)}), "18446744073709551611"},
        {Format("%u", {INT64_MIN}), "9223372036854775808"},
        {Format("%u", {int32_t(-1)}), "4294967295"},
        {Format("%u", {int32_t(-5)}), "4294967291"},
        {Format("%u", {uint32_t(4000000000u)}), "4000000000"},
        {Format("%u", {uint64_t(UINT64_MAX)}), "18446744073709551615"},
        {Format("%.3u", {int64_t(7)}), "007"},
        {Format("%d", {int64_t(-5)}), "-5"},
        {Format("%d", {INT64_MIN}), "-9223372036854775808"},
        {Format("%d", {int32_t(-5)}), "-5"},
        {Format("%x", {static_cast<long long>(-1)}), "FFFFFFFFFFFFFFFF"},
        {Format("%x", {static_cast<long>(-1)}), sizeof(long) == 8 ? "FFFFFFFFFFFFFFFF" : "FFFFFFFF"},
    };
    for (const Case& C : KCases) EXPECT_EQ(C.Got, C.Want) << C.Want;
}

// The position of an empty text in any text is 0: not contained.
TEST(SysUtilsCase, ContainsTextOfEmptyNeedle) {
    struct Case {
        const char* Text;
        const char* Sub;
        bool Want;
    } KCases[] = {
        {"Bearer x", "", false}, {"", "", false}, {"", "a", false},
        {"Bearer x", "bearer", true}, {"abc", "C", true}, {"abc", "abcd", false},
    };
    for (const Case& C : KCases) EXPECT_EQ(AnsiContainsText(C.Text, C.Sub), C.Want) << C.Text << "/" << C.Sub;
}

TEST(SysUtilsUtf16, ConversionAndCounts) {
    const String KE = "\xC3\xA9";                // é
    const String KEmoji = "\xF0\x9F\x98\x80";    // U+1F600
    // The count is in UTF-16 units, not bytes or characters: two bytes make 1 here, and the four
    // bytes of the emoji make 2.
    EXPECT_EQ(Utf16Length(KE), 1u);
    EXPECT_EQ(Utf16Length(KEmoji), 2u);
    UTF16String U = Utf8ToUtf16(KEmoji);
    ASSERT_EQ(U.size(), 2u);
    // 0x1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, are added to 0xD800 and its lower
    // ten, 0x200, to 0xDC00.
    EXPECT_EQ(U[0], 0xD83D);
    EXPECT_EQ(U[1], 0xDE00);
    EXPECT_EQ(Utf16ToUtf8(U), KEmoji);
    // Invalid bytes and lone surrogates become U+FFFD.
    EXPECT_EQ(Utf8ToUtf16("\xFF" "a"), (UTF16String{0xFFFD, u'a'}));
    EXPECT_EQ(Utf8ToUtf16("\xC3"), (UTF16String{0xFFFD}));
    // These bytes would encode the surrogate 0xD800, which UTF-8 forbids, so each of the three is
    // replaced on its own.
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), (UTF16String{0xFFFD, 0xFFFD, 0xFFFD}));
    EXPECT_EQ(Utf16ToUtf8(UTF16String{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

// The first byte from 0x80 up is found wherever it lies: in the 64-byte
// steps, the 16-byte steps, the word steps or the last bytes, at any
// alignment of the start.
TEST(SysUtilsUtf16, AsciiPrefixLengthFindsTheFirstHighByte) {
    // The lengths lie on and around 8, 16, 32, 64 and 128, where the scan passes from one step
    // size to another.
    const size_t KLengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 80, 127, 128, 129, 200, 255};
    // The 8 extra bytes leave room for a start moved by up to 3 and for the one byte written past
    // a length of 255.
    std::vector<uint8_t> LStorage(256 + 8);
    auto LCheck = [&](size_t AWidth, uint8_t* AData) {
        for (size_t N : KLengths) {
            // The pass before left a high byte just past its own end, which would lie inside this
            // longer length.
            std::fill(LStorage.begin(), LStorage.end(), uint8_t('a'));
            EXPECT_EQ(AsciiPrefixLength(AData, N), N) << N;
            for (size_t P = 0; P < N; ++P) {
                for (uint8_t LHigh : {uint8_t(0x80), uint8_t(0xFF)}) {
                    AData[P] = LHigh;
                    // A failed ASSERT returns from the lambda only, so the loops outside go on and
                    // the scan width is still set back.
                    ASSERT_EQ(AsciiPrefixLength(AData, N), P) << "width " << AWidth << ", length " << N << " at " << P;
                    // The byte is put back so that the next position again holds the first and
                    // only high byte.
                    AData[P] = 'a';
                }
            }
            // A high byte just past the end is not looked at.
            AData[N] = 0xC3;
            EXPECT_EQ(AsciiPrefixLength(AData, N), N) << N;
        }
    };
    // The call returns the width really in force, which may be less than the 32 asked for; that
    // value is used to set it back.
    const size_t LWidest = SetAsciiScanWidth(32);
    for (size_t LWidth : {8, 16, 32}) {
        if (SetAsciiScanWidth(LWidth) != LWidth) continue;  // the processor has no such steps
        for (size_t LAlign = 0; LAlign < 4; ++LAlign) LCheck(LWidth, LStorage.data() + LAlign);
    }
    SetAsciiScanWidth(LWidest);
}

TEST(SysUtilsCase, FixedLocale) {
    EXPECT_EQ(UpperCase("ab\xC3\xA9"), "AB\xC3\xA9");
    // The Ansi functions also change letters beyond ASCII, while UpperCase and SameText leave
    // those bytes as they are.
    EXPECT_EQ(AnsiUpperCase("ab\xC3\xA9"), "AB\xC3\x89");
    EXPECT_EQ(AnsiLowerCase("\xC3\x84" "X"), "\xC3\xA4x");
    EXPECT_TRUE(AnsiSameText("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"));
    EXPECT_FALSE(SameText("\xC3\xA9", "\xC3\x89"));
    EXPECT_TRUE(SameText("Content-Type", "content-type"));
    // Here the part comes first and the whole text second, the reverse of AnsiContainsText.
    EXPECT_TRUE(AnsiStartsText("content-", "Content-Type"));
    EXPECT_FALSE(AnsiEndsText("abc", "ab"));
    // An empty text ends any text, although AnsiContainsText does not find it in one.
    EXPECT_TRUE(AnsiEndsText("", "ab"));
    EXPECT_TRUE(AnsiContainsText("Hola ESPA\xC3\x91OL", "espa\xC3\xb1ol"));
    // Case is ignored, so 'c' against 'd' decides; by plain byte values "abc" would come after
    // "ABD".
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    EXPECT_EQ(StringReplace("aXbxc", "x", "-", {rfReplaceAll, rfIgnoreCase}), "a-b-c");
    // Without rfReplaceAll the replacing stops after the first match.
    EXPECT_EQ(StringReplace("axbxc", "x", "-", {}), "a-bxc");
    EXPECT_EQ(QuotedStr("it's"), "'it''s'");
    EXPECT_EQ(DequotedStr("'it''s'"), "it's");
}

TEST(SystemCore, ExceptionsAndSets) {
    EXPECT_EQ(EConvertError("x").ClassName(), "EConvertError");
    try {
        QZV_ASSERT(1 == 2);
        FAIL();
    } catch (const EAssertionFailed& E) {
        // A result of 0 means that the message starts with this text; the line number after it is
        // left open, so the test may move within the file.
        EXPECT_EQ(E.Message().rfind("Assertion failure (SysUtils_test.cpp, line ", 0), 0u) << E.Message();
    }
    EXPECT_THROW(EListError::Toss("x"), EListError);
    EXPECT_THROW(Abort(), EAbort);
    enum TColor : uint8_t { cRed, cGreen, cBlue };
    TSet<TColor> A{cRed, cBlue};
    EXPECT_TRUE(A.Contains(cBlue));
    EXPECT_FALSE(A.Contains(cGreen));
    // Minus takes members away, the star keeps those common to both sets, and <= asks whether the
    // left set lies within the right one.
    EXPECT_EQ(A - TSet<TColor>{cRed}, (TSet<TColor>{cBlue}));
    EXPECT_EQ((A * TSet<TColor>{cRed, cGreen}), (TSet<TColor>{cRed}));
    EXPECT_TRUE(TSet<TColor>{cRed} <= A);
}

}  // namespace
}  // namespace qzv
