/*
 * Checks conversion between code page bytes and UTF-16 or UTF-8 text, both through the raw
 * converters and through the helpers that return whole strings. Decode and Encode wrap the raw
 * converters in a measuring call followed by a filling call, and the tests compare the results
 * with literal bytes and units or send text there and back. The raw converters answer -1 for an
 * unknown code page, for invalid input under a strict flag and for a buffer that is too small. The
 * system ANSI code page is shared state, which one test changes and sets to 1252 again.
 */
#include "platform/rtl/Encodings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace qzv {
namespace {

// A plain literal comes through here and ends at its first zero byte, so data that contains zeros
// needs the overload with a size.
TBytes B(std::string_view AText) { return TBytes(AText.begin(), AText.end()); }
TBytes B(const char* AText, size_t ASize) { return TBytes(AText, AText + ASize); }

// The call with a null buffer returns the number of units, and the filling call has to return the
// same number, so each use also checks that measuring and writing agree.
UTF16String Decode(uint32_t ACodePage, const TBytes& ABytes, uint32_t AFlags = 0) {
    int64_t N = CodePageToUnicode(ACodePage, AFlags, ABytes.data(), ABytes.size(), nullptr, 0);
    EXPECT_GE(N, 0);
    UTF16String R(static_cast<size_t>(N), u'\0');
    EXPECT_EQ(CodePageToUnicode(ACodePage, AFlags, ABytes.data(), ABytes.size(), R.data(), R.size()), N);
    return R;
}

// Mirrors Decode. N counts bytes, not units: three kanji become the ten bytes "+ZeVnLIqe-" in
// UTF-7.
TBytes Encode(uint32_t ACodePage, const UTF16String& AUnits, uint32_t AFlags = 0) {
    int64_t N = UnicodeToCodePage(ACodePage, AFlags, AUnits.data(), AUnits.size(), nullptr, 0);
    EXPECT_GE(N, 0);
    TBytes R(static_cast<size_t>(N));
    EXPECT_EQ(UnicodeToCodePage(ACodePage, AFlags, AUnits.data(), AUnits.size(), R.data(), R.size()), N);
    return R;
}

TEST(Encodings, TableOfCodePagesOpens) {
    const uint32_t KValid[] = {37,    437,   500,   708,   737,   775,   850,   852,   855,   857,   858,
                               860,   861,   862,   863,   864,   865,   866,   869,   870,   874,   875,
                               932,   936,   949,   950,   1026,  1047,  1140,  1145,  1149,  1200,  1201,
                               1250,  1251,  1252,  1253,  1254,  1255,  1256,  1257,  1258,  1361,  10000,
                               10007, 10017, 10029, 10079, 12000, 12001, 20127, 20866, 20932, 21866, 28591,
                               28592, 28599, 28600, 28601, 28603, 28604, 28605, 28606, 50220, 50221, 50222,
                               50225, 51932, 51949, 54936, 65000, 65001};
    // A round trip serves all these pages although their bytes differ: "Az09" takes 4 bytes in
    // 1252, 8 in 1200 and 16 in 12000.
    for (uint32_t CP : KValid) {
        EXPECT_TRUE(IsValidCodePage(CP)) << CP;
        // Every code page carries ASCII letters through (EBCDIC ones too).
        EXPECT_EQ(Decode(CP, Encode(CP, u"Az09")), u"Az09") << CP;
    }
    for (uint32_t CP : {1u, 2u, 720u, 28602u, 52936u, 99999u}) {
        EXPECT_FALSE(IsValidCodePage(CP)) << CP;
        // An unknown page fails already while measuring, and -1 stays distinct from the 0 that
        // empty text gives.
        EXPECT_EQ(UnicodeToCodePage(CP, 0, u"a", 1, nullptr, 0), -1) << CP;
        EXPECT_EQ(CodePageToUnicode(CP, 0, reinterpret_cast<const uint8_t*>("a"), 1, nullptr, 0), -1) << CP;
    }
    // The helper returns the bytes themselves, so it reports an unknown page by an exception
    // instead of -1.
    EXPECT_THROW(Utf8ToCodePage("a", 720), EEncodingError);
}

TEST(Encodings, CodePageInfo) {
    TCodePageInfo I;
    // 0 is resolved to the system ANSI page, and CodePage then holds the resolved number, not the
    // 0 passed in.
    ASSERT_TRUE(GetCodePageInfo(0, I));
    EXPECT_EQ(I.CodePage, 1252u);
    EXPECT_EQ(I.MaxCharSize, 1u);
    EXPECT_EQ(I.DefaultChar[0], '?');
    // A zero in the first slot means that the page has no lead bytes.
    EXPECT_EQ(I.LeadByte[0], 0);

    SetSystemAnsiCodePage(932);
    ASSERT_TRUE(GetCodePageInfo(CP_ACP, I));
    SetSystemAnsiCodePage(1252);
    EXPECT_EQ(I.CodePage, 932u);
    EXPECT_EQ(I.MaxCharSize, 2u);
    // The entries are pairs of first and last lead byte: 0x81 to 0x9F, then 0xE0 to 0xFC.
    EXPECT_EQ(I.LeadByte[0], 0x81);
    EXPECT_EQ(I.LeadByte[1], 0x9F);
    EXPECT_EQ(I.LeadByte[2], 0xE0);
    EXPECT_EQ(I.LeadByte[3], 0xFC);

    ASSERT_TRUE(GetCodePageInfo(37, I));
    EXPECT_EQ(I.DefaultChar[0], 0x6F);  // "?" in EBCDIC
    ASSERT_TRUE(GetCodePageInfo(65001, I));
    EXPECT_EQ(I.MaxCharSize, 4u);
    ASSERT_TRUE(GetCodePageInfo(65000, I));
    // A single non-ASCII unit needs "+", three base64 digits for its 16 bits, and "-", as in
    // "+Jjo-".
    EXPECT_EQ(I.MaxCharSize, 5u);
    EXPECT_FALSE(GetCodePageInfo(1, I));
}

TEST(Encodings, Cp1252RoundTripsEveryByte) {
    TBytes LAll(256);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int I = 0; I < 256; ++I) LAll[static_cast<size_t>(I)] = static_cast<uint8_t>(I);
    UTF16String LUnits = Decode(1252, LAll);
    ASSERT_EQ(LUnits.size(), 256u);
    EXPECT_EQ(LUnits[0x80], u'\u20AC');
    EXPECT_EQ(LUnits[0x81], u'\u0081');  // undefined bytes map to the C1 control
    EXPECT_EQ(LUnits[0x9D], u'\u009D');
    EXPECT_EQ(LUnits[0xE9], u'\u00E9');
    // This holds only if no two bytes share a unit, which is why the undefined bytes need units of
    // their own.
    EXPECT_EQ(Encode(1252, LUnits), LAll);
}

struct TEncodeCase {
    uint32_t CodePage;
    const char* Utf8;
    const char* Bytes;
    size_t Size;
};

TEST(Encodings, UnrepresentableBecomesTheCodePagesQuestionMark) {
    // In the first case the euro sign becomes 0x80, U+00E4 becomes 0xE4, and the Chinese
    // character, which 1252 lacks, becomes "?". Page 37 writes its question mark as 0x6F, after
    // 0x81 for "a".
    const TEncodeCase KCases[] = {
        {1252, "\xE2\x82\xAC\xC3\xA4\xE4\xB8\xAD", "\x80\xE4?", 3},
        {1252, "\xF0\x9F\x98\x80", "?", 1},  // one "?" for the pair
        {28591, "a\xE2\x82\xAC", "a?", 2},
        {37, "a\xE4\xB8\xAD", "\x81\x6F", 2},
        {20127, "\xC3\xA9", "?", 1},
        {932, "\xE6\x97\xA5\xE2\x82\xAC", "\x93\xFA?", 3},
    };
    for (const TEncodeCase& C : KCases) {
        EXPECT_EQ(Utf8ToCodePage(C.Utf8, C.CodePage), TBytes(C.Bytes, C.Bytes + C.Size)) << C.CodePage;
    }
}

TEST(Encodings, LoneSurrogatesEncode) {
    const char16_t KLone[] = {u'a', 0xD800, u'b'};
    // The literal is split so that "b" is not read as another hex digit of the escape before it.
    EXPECT_EQ(Utf16ToCodePage(KLone, 3, 65001), B("a\xEF\xBF\xBD" "b"));
    EXPECT_EQ(Utf16ToCodePage(KLone, 3, 1252), B("a?b"));
    EXPECT_EQ(Utf16ToCodePage(KLone, 3, 12000), TBytes({'a', 0, 0, 0, 0xFD, 0xFF, 0, 0, 'b', 0, 0, 0}));
    // The UTF-16 code pages copy units unchanged.
    EXPECT_EQ(Utf16ToCodePage(KLone, 3, 1201), TBytes({0, 'a', 0xD8, 0x00, 0, 'b'}));
    // The strict flag turns the replacement into a failure, whether the page could hold U+FFFD or
    // only "?".
    EXPECT_EQ(UnicodeToCodePage(65001, WC_ERR_INVALID_CHARS, KLone, 3, nullptr, 0), -1);
    EXPECT_EQ(UnicodeToCodePage(1252, WC_ERR_INVALID_CHARS, KLone, 3, nullptr, 0), -1);
}

struct TDecodeCase {
    const char* Bytes;
    const char16_t* Units;
};

TEST(Encodings, Utf8DecodeReplacesEachMaximalInvalidSequence) {
    // Bytes that form the start of a valid sequence are replaced together, so the cut-off F0 9F 98
    // gives one U+FFFD. In ED A0 80 the second byte may not follow ED, so each of the three bytes
    // is replaced alone.
    const TDecodeCase KCases[] = {
        {"a\x80" "b", u"a\uFFFD" "b"},
        {"\xE2\x82", u"\uFFFD"},
        {"\xE2\x82" "A", u"\uFFFD" "A"},
        {"\xF0\x9F\x98", u"\uFFFD"},
        {"\xF0\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // overlong: the lead byte alone
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},          // an encoded surrogate
        {"\xC0\xAF", u"\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xFF", u"\uFFFD"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xEF\xBF\xBD", u"\uFFFD"},
    };
    for (const TDecodeCase& C : KCases) {
        EXPECT_EQ(Decode(65001, B(C.Bytes)), UTF16String(C.Units)) << C.Bytes;
    }
    TBytes LBad = B("a\x80");
    EXPECT_EQ(CodePageToUnicode(65001, MB_ERR_INVALID_CHARS, LBad.data(), LBad.size(), nullptr, 0), -1);
}

TEST(Encodings, InvalidBytesDecodeAsReplacement) {
    EXPECT_EQ(Decode(20127, B("a\xE9")), u"a\uFFFD");
    EXPECT_EQ(Decode(932, B("\x93\xFA\x93")), u"\u65E5\uFFFD");  // a lead byte without its trail
    // The explicit size keeps the zero byte: 'a' and 0 form one little-endian unit, and 'b' is
    // left as half a unit.
    EXPECT_EQ(Decode(1200, B("a\0b", 3)), u"a\uFFFD");
    // Read big-endian, the four bytes are 0x110000, one past the last code point.
    EXPECT_EQ(Decode(12001, TBytes({0, 0x11, 0, 0})), u"\uFFFD");  // above U+10FFFF
}

TEST(Encodings, CountingAndShortBuffers) {
    const UTF16String LText = u"hello \u65E5\u672C \u0416";
    for (uint32_t CP : {65001u, 65000u, 932u, 1200u, 12001u, 54936u}) {
        int64_t N = UnicodeToCodePage(CP, 0, LText.data(), LText.size(), nullptr, 0);
        ASSERT_GT(N, 0) << CP;
        // One byte less than needed must give -1, not a shortened result. The same goes for LFew,
        // which has 9 of the 10 units.
        TBytes LShort(static_cast<size_t>(N - 1));
        EXPECT_EQ(UnicodeToCodePage(CP, 0, LText.data(), LText.size(), LShort.data(), LShort.size()), -1) << CP;
        TBytes LBytes = Encode(CP, LText);
        EXPECT_EQ(Decode(CP, LBytes), LText) << CP;
        UTF16String LFew(LText.size() - 1, u'\0');
        EXPECT_EQ(CodePageToUnicode(CP, 0, LBytes.data(), LBytes.size(), LFew.data(), LFew.size()), -1) << CP;
    }
    EXPECT_EQ(UnicodeToCodePage(65001, 0, u"", 0, nullptr, 0), 0);
}

TEST(Encodings, Utf7) {
    // The first case ends its base64 run with "." alone, which the decoder accepts. The encoder
    // writes the closing "-" all the same, so that text does not come back byte for byte.
    const TDecodeCase KDecode[] = {
        {"A+ImIDkQ.", u"A\u2262\u0391."},
        {"Hi Mom -+Jjo--!", u"Hi Mom -\u263A-!"},
        {"+ZeVnLIqe-", u"\u65E5\u672C\u8A9E"},
        {"1 +- 1", u"1 + 1"},
        {"+2D3eAA-", u"\U0001F600"},
        {"a\xE9", u"a\uFFFD"},
    };
    for (const TDecodeCase& C : KDecode) {
        EXPECT_EQ(Decode(65000, B(C.Bytes)), UTF16String(C.Units)) << C.Bytes;
    }
    EXPECT_EQ(Encode(65000, u"\u65E5\u672C\u8A9E"), B("+ZeVnLIqe-"));
    EXPECT_EQ(Encode(65000, u"1 + 1"), B("1 +- 1"));
    EXPECT_EQ(Encode(65000, u"A\u2262\u0391."), B("A+ImIDkQ-."));
    // Any units survive, surrogates and all.
    UTF16String LUnits;
    // '+' opens a shift, and '~' and '\\' may not stand for themselves in UTF-7, so all three need
    // encoding. The casts give the list a single element type.
    for (char16_t U : {u'a', u'+', u'-', u'!', u'\u00E9', char16_t(0xD800), u'z', u'~', u'\\', char16_t(0xFFFF)}) {
        LUnits.push_back(U);
    }
    EXPECT_EQ(Decode(65000, Encode(65000, LUnits)), LUnits);
}

TEST(Encodings, StatefulCodePagePutsReplacementInTheRightShift) {
    // This page switches character sets by escape sequences. The "?" for the euro sign must be
    // written after a switch to ASCII, or it would be read as half of a two-byte character.
    TBytes LBytes = Utf8ToCodePage("\xE6\x97\xA5\xE2\x82\xAC\xE6\x97\xA5", 50220);  // "日€日"
    EXPECT_EQ(CodePageToUtf8(LBytes.data(), LBytes.size(), 50220), "\xE6\x97\xA5?\xE6\x97\xA5");
    // The text ends back in ASCII.
    ASSERT_GE(LBytes.size(), 3u);
    EXPECT_EQ(TBytes(LBytes.end() - 3, LBytes.end()), B("\x1B(B"));
}

TEST(Encodings, ThreadsConvertAtOnce) {
    const String LText = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E text \xD0\x96";
    // Computed before any thread starts, and only read by them afterwards.
    const TBytes LExpected932 = Utf8ToCodePage(LText, 932);
    std::vector<std::thread> LThreads;
    std::atomic<int> LFailures{0};
    for (int T = 0; T < 6; ++T) {
        // T is captured by value since the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        LThreads.emplace_back([&, T] {
            // Even threads use the stateful page and odd ones 932, so three threads share each
            // page while the other page is in use.
            const uint32_t CP = T % 2 ? 932 : 50220;
            for (int I = 0; I < 300; ++I) {
                TBytes LBytes = Utf8ToCodePage(LText, CP);
                if (CP == 932 && LBytes != LExpected932) ++LFailures;
                if (CodePageToUtf8(LBytes.data(), LBytes.size(), CP) != LText) ++LFailures;
            }
        });
    }
    for (std::thread& T : LThreads) T.join();
    EXPECT_EQ(LFailures.load(), 0);
}

}  // namespace
}  // namespace qzv
