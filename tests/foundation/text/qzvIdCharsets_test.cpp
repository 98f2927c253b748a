// The charset table: lookups, code pages, encodings that really convert, the
// fallback for unknown names, and the default charset per language.
#include "foundation/text/qzvIdCharsets.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/WinNls.h"

namespace qzv {
namespace {

// Holds the charset table to fixed results at each level: index to name, name or alias to index,
// name to code page, name to encoding object, and language to default charset. Index 0 is the
// empty entry, so an unknown name ends there, has code page 0 and is decoded by the 8-bit encoding
// instead of failing. The conversion tests then run bytes through those encodings and through a
// stream. The last test changes the system default language, which is shared state, and sets US
// English at its end.
TEST(IdCharsets, TableShape) {
    EXPECT_STREQ(CharsetName(0), "");
    EXPECT_EQ(CharsetCodePageAt(0), 0);
    EXPECT_STREQ(CharsetName(1), "US-ASCII");
    EXPECT_STREQ(CharsetName(721), "DOS-862");
    EXPECT_STREQ(CharsetName(803), "x-ebcdic-cp-us-euro");
    EXPECT_STREQ(CharsetName(910), "DOS-720");
    EXPECT_STREQ(CharsetName(911), "ibm737");
    EXPECT_STREQ(CharsetName(912), "");
    EXPECT_STREQ(CharsetName(-1), "");
    std::set<String> LNames;
    for (int32_t I = 1; I < IdCharsetCount; ++I) {
        EXPECT_TRUE(LNames.insert(LowerCase(CharsetName(I))).second) << CharsetName(I);
        // Every name finds its own entry.
        EXPECT_EQ(CharsetIndexOf(CharsetName(I)), I) << CharsetName(I);
    }
    // The Windows names all carry a Windows code page.
    for (int32_t I = 721; I <= 803; ++I) EXPECT_NE(CharsetCodePageAt(I), 0) << CharsetName(I);
}

TEST(IdCharsets, IndexOfNamesAndAliases) {
    struct TCase {
        const char* Name;
        const char* Entry;
    };
    // Lookup ignores case and knows some spellings without the hyphen, but it neither trims nor
    // treats "_" as "-": "utf_8" and " utf-8" end at the empty entry. A UTF-16 or UTF-32 alias
    // without a byte order means little-endian.
    const TCase KCases[] = {
        {"us-ascii", "US-ASCII"},     {"LATIN1", "latin1"},       {"utf8", "UTF-8"},
        {"UTF7", "UTF-7"},            {"utf16", "UTF-16LE"},      {"UTF16LE", "UTF-16LE"},
        {"utf16be", "UTF-16BE"},      {"UTF32", "UTF-32LE"},      {"utf32le", "UTF-32LE"},
        {"UTF32BE", "UTF-32BE"},      {"Windows-1252", "windows-1252"}, {"", ""},
        {"no-such-charset", ""},      {"utf_8", ""},             {" utf-8", ""},
    };
    for (const TCase& C : KCases) EXPECT_STREQ(CharsetName(CharsetIndexOf(C.Name)), C.Entry) << C.Name;
}

TEST(IdCharsets, CodePages) {
    struct TCase {
        const char* Name;
        // Must stay unsigned: 65001 does not fit a signed 16-bit value.
        uint16_t CodePage;
    };
    // Code page 0 is the answer both for a listed charset without one, such as TIS-620, and for a
    // name that is not found. Names that look like spellings of one charset can differ on purpose:
    // ISO-8859-6 gives 28596 but ISO_8859-6 gives 708, and ISO-2022-JP gives 50220 but csISO2022JP
    // 50221. Merging such entries breaks these rows.
    const TCase KCases[] = {
        {"", 0},                 {"UNICODE-1-1", 0},      {"ISO-10646-UCS-2", 0}, {"csUnicode", 0},
        {"ISO-8859-10", 0},      {"ISO-8859-16", 0},      {"TIS-620", 0},         {"no-such", 0},
        {"US-ASCII", 20127},     {"ANSI_X3.4-1968", 20127}, {"csASCII", 20127},   {"ISO-8859-1", 28591},
        {"latin1", 28591},       {"CP819", 28591},        {"ISO-8859-2", 28592},  {"l2", 28592},
        {"ISO-8859-5", 28595},   {"ISO-8859-6", 28596},   {"ISO_8859-6", 708},    {"ASMO-708", 708},
        {"ISO-8859-7", 28597},   {"ISO-8859-8", 28598},   {"ISO-8859-8-I", 38598}, {"ISO-8859-9", 28599},
        {"ISO-8859-13", 28603},  {"ISO-8859-15", 28605},  {"Latin-9", 28605},     {"KS_C_5601-1987", 949},
        {"korean", 949},         {"ISO-2022-KR", 50225},  {"EUC-KR", 51949},      {"csEUCKR", 51949},
        {"ISO-2022-JP", 50220},  {"csISO2022JP", 50221},  {"Shift_JIS", 932},     {"MS_Kanji", 932},
        {"EUC-JP", 20932},       {"csEUCPkdFmtJapanese", 20932}, {"GB2312", 936}, {"GBK", 936},
        {"GB_2312-80", 936},     {"chinese", 936},        {"GB18030", 54936},     {"HZ-GB-2312", 52936},
        {"EUC-CN", 51936},       {"Big5", 950},           {"csBig5", 950},        {"KOI8-R", 20866},
        {"KOI8-U", 21866},       {"windows-1250", 1250},  {"windows-1258", 1258}, {"macintosh", 10000},
        {"mac", 10000},          {"UTF-7", 65000},        {"UTF-8", 65001},       {"UTF-16", 1200},
        {"UTF-16LE", 1200},      {"UTF-16BE", 1201},      {"unicodeFFFE", 1201},  {"UTF-32", 12000},
        {"UTF-32LE", 12000},     {"UTF-32BE", 12001},     {"DOS-720", 720},       {"ibm737", 737},
        {"windows-874", 874},    {"IBM437", 437},         {"cp437", 437},         {"IBM273", 20273},
        {"x-mac-cyrillic", 10007}, {"IBM01140", 1140},    {"IBM00858", 858},      {"x-iscii-pa", 57011},
        {"cp1025", 21025},       {"x-EBCDIC-GreekModern", 875},
    };
    for (const TCase& C : KCases) EXPECT_EQ(CharsetCodePage(C.Name), C.CodePage) << C.Name;
}

TEST(IdCharsets, SharedEncodingsAndFallback) {
    // The comparison is between encoding pointers, so the lookup has to hand out the shared object
    // itself, not a new one that converts alike.
    for (const char* LName : {"utf-8", "UTF8", "Utf-8"}) EXPECT_EQ(EncodingForCharset(LName), IdTextEncodingUTF8()) << LName;
    EXPECT_EQ(EncodingForCharset("us-ascii"), IdTextEncodingASCII());
    EXPECT_EQ(EncodingForCharset("utf-16"), IdTextEncodingUTF16LE());
    EXPECT_EQ(EncodingForCharset("UTF-16BE"), IdTextEncodingUTF16BE());
    EXPECT_EQ(EncodingForCharset("utf-7"), IdTextEncodingUTF7());
    // No name, an unknown one, one without a code page, and one whose code
    // page the system cannot convert all read each byte as one character.
    for (const char* LName : {"UNICODE-1-1", "no-such-charset", "", "TIS-620", "x-iscii-de", "HZ-GB-2312"})
        EXPECT_EQ(EncodingForCharset(LName), IdTextEncoding8Bit()) << LName;
}

TEST(IdCharsets, EncodingsConvertBothWays) {
    struct TCase {
        const char* Name;
        const char* Text;
        TIdBytes Bytes;
    };
    // The bytes are the whole output, so no byte order mark may be added: "A" in UTF-16 is two
    // bytes. For UTF-7, U+20AC is 0010000010101100 in binary; cut into six-bit groups and padded
    // with zeros it is 8, 10, 48, which Base64 writes as "IKw" between "+" and "-". ISO-2022-JP
    // must also return to ASCII with a closing escape sequence.
    const TCase KCases[] = {
        {"windows-1252", "\u20ac\u00e9", {0x80, 0xE9}},
        {"latin1", "\u00e9\u00ff", {0xE9, 0xFF}},
        {"ISO-8859-2", "\u0142", {0xB3}},
        {"ISO-8859-5", "\u0416", {0xB6}},
        {"ISO-8859-15", "\u20ac", {0xA4}},
        {"KOI8-R", "\u0416", {0xF6}},
        {"windows-1251", "\u0416", {0xC6}},
        {"IBM437", "\u00e9", {0x82}},
        {"macintosh", "\u00e9", {0x8E}},
        {"Shift_JIS", "\u65e5\u672c", {0x93, 0xFA, 0x96, 0x7B}},
        {"EUC-JP", "\u65e5", {0xC6, 0xFC}},
        {"EUC-KR", "\ud55c", {0xC7, 0xD1}},
        {"GB2312", "\u4e2d", {0xD6, 0xD0}},
        {"GB18030", "\u4e2d", {0xD6, 0xD0}},
        {"Big5", "\u4e2d", {0xA4, 0xA4}},
        {"ISO-2022-JP", "\u65e5", {0x1B, '$', 'B', 'F', '|', 0x1B, '(', 'B'}},
        {"UTF-16BE", "A\u00e9", {0x00, 'A', 0x00, 0xE9}},
        {"UTF-16", "A", {'A', 0x00}},
        {"UTF-32", "A", {'A', 0, 0, 0}},
        {"UTF-32BE", "A", {0, 0, 0, 'A'}},
        {"UTF-7", "\u20ac", {'+', 'I', 'K', 'w', '-'}},
        {"utf8", "\u00e9", {0xC3, 0xA9}},
        {"us-ascii", "abc", {'a', 'b', 'c'}},
        // The 8-bit fallback keeps every byte.
        {"no-such", "\u00e9\u0080", {0xE9, 0x80}},
    };
    for (const TCase& C : KCases) {
        const IIdTextEncodingPtr LEncoding = EncodingForCharset(C.Name);
        // ASSERT rather than EXPECT, because the next lines dereference the pointer.
        ASSERT_TRUE(LEncoding) << C.Name;
        EXPECT_EQ(LEncoding->GetBytes(String(C.Text)), C.Bytes) << C.Name;
        EXPECT_EQ(LEncoding->GetString(C.Bytes), C.Text) << C.Name;
    }
}

TEST(IdCharsets, ReadStreamAsCharset) {
    TBytesStream LStream(TBytes{'x', 'y', 0x80, 0xE9});
    // Reading starts at the current position, so "x" and "y" are left out of the result.
    LStream.SetPosition(2);
    EXPECT_EQ(ReadStreamAsCharset(&LStream, "windows-1252"), "\u20ac\u00e9");
    LStream.SetPosition(0);
    // Under the 8-bit fallback 0x80 becomes U+0080, where windows-1252 above made it the euro
    // sign.
    EXPECT_EQ(ReadStreamAsCharset(&LStream, "unknown"), "xy\u0080\u00e9");
    // The position is not reset here: the read before went to the end, so nothing is left to
    // decode.
    EXPECT_EQ(ReadStreamAsCharset(&LStream, "utf-8"), "");
    EXPECT_EQ(ReadStreamAsCharset(nullptr, "utf-8"), "");
}

TEST(IdCharsets, DefaultCharsetPerLanguage) {
    using namespace win;
    struct TCase {
        LANGID LangId;
        const char* Charset;
    };
    // Among the Chinese rows only the simplified sublanguage gives GB2312; the traditional one and
    // 0x03 give Big5. A language without a charset of its own gets UNICODE-1-1, which has no code
    // page and therefore decodes as 8-bit.
    const TCase KCases[] = {
        {MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), "GB2312"},
        {MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL), "Big5"},
        {MAKELANGID(LANG_CHINESE, 0x03), "Big5"},
        {MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT), "ISO-2022-JP"},
        {MAKELANGID(LANG_KOREAN, SUBLANG_DEFAULT), "csEUCKR"},
        {MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), "KOI8-R"},
        {MAKELANGID(LANG_UKRAINIAN, SUBLANG_DEFAULT), "windows-1251"},
        {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), "UNICODE-1-1"},
        {MAKELANGID(0x07, SUBLANG_DEFAULT), "UNICODE-1-1"},
    };
    for (const TCase& C : KCases) {
        SetSystemDefaultLangID(C.LangId);
        EXPECT_STREQ(CharsetName(DefaultCharsetForLocale()), C.Charset) << C.LangId;
    }
    // The setting outlives this test, so later tests would otherwise run under the language of the
    // last row.
    SetSystemDefaultLangID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    // MAKELANGID puts the sublanguage above ten bits of primary language: 1 shifted left by 10 is
    // 0x0400, plus 9 for English.
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
}

}  // namespace
}  // namespace qzv
