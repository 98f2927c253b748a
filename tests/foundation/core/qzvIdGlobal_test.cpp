// Byte-array, number and text helpers.
#include "foundation/core/qzvIdGlobal.h"

#include <gtest/gtest.h>

namespace qzv {
namespace {

// Turns text into bytes one to one, without any encoding. A literal ends at its first NUL.
TIdBytes B(std::string_view AText) { return TIdBytes(AText.begin(), AText.end()); }

TEST(IdGlobalRanges, LengthRules) {
    const TIdBytes L5 = B("abcde");
    struct TCase {
        int32_t Length, Index, Expected;
    };
    // Any negative length means the rest: -5 from index 2 of 5 bytes gives 3. A length that is too
    // large is cut, so 10 from index 3 gives 2. An index at or beyond the end gives 0.
    const TCase KCases[] = {{-1, 0, 5}, {2, 1, 2}, {10, 3, 2}, {-5, 2, 3}, {0, 0, 0}, {1, 5, 0}, {1, 9, 0}};
    for (const TCase& C : KCases) {
        EXPECT_EQ(BytesRangeLength(L5, C.Length, C.Index), C.Expected) << C.Length << "," << C.Index;
        // Text ranges are the same with 1-based positions.
        EXPECT_EQ(TextRangeLength("abcde", C.Length, C.Index + 1), C.Expected) << C.Length << "," << C.Index;
    }
    // An index before the start is a caller's error and is asserted, unlike one beyond the end.
    EXPECT_THROW(BytesRangeLength(L5, 1, -1), EAssertionFailed);
    EXPECT_THROW(TextRangeLength("abc", 1, 0), EAssertionFailed);
}

TEST(IdGlobalBytes, BuildAndReadInHostOrder) {
    EXPECT_EQ(SingleByteToIdBytes(7), TIdBytes({7}));
    // The expected arrays put the lowest byte first, so these checks hold on a little-endian host.
    EXPECT_EQ(WordToIdBytes(0x0102), TIdBytes({2, 1}));
    EXPECT_EQ(CardinalToIdBytes(0x01020304), TIdBytes({4, 3, 2, 1}));
    EXPECT_EQ(Int64ToIdBytes(0x0102030405060708ull), TIdBytes({8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(WordToIdBytes(static_cast<uint16_t>(-2)), TIdBytes({0xFE, 0xFF}));

    TIdBytes L(16, 0);
    // The three values fill bytes 1-2, 3-6 and 7-14, back to back and at odd offsets. One written
    // too wide or in the wrong place would damage its neighbour before the reads below.
    PutWordIntoBytes(0xBEEF, L, 1);
    PutCardinalIntoBytes(0xDEADBEEF, L, 3);
    PutInt64IntoBytes(0x1122334455667788ull, L, 7);
    EXPECT_EQ(IdBytesToWord(L, 1), 0xBEEF);
    EXPECT_EQ(IdBytesToCardinal(L, 3), 0xDEADBEEFu);
    EXPECT_EQ(IdBytesToInt64(L, 7), 0x1122334455667788ull);
    // 13 + 4 = 17 exceeds the 16 bytes, as does 15 + 2 in the next check. The arrays are not grown
    // for a write.
    EXPECT_THROW(IdBytesToCardinal(L, 13), EAssertionFailed);
    EXPECT_THROW(PutWordIntoBytes(1, L, 15), EAssertionFailed);

    TIdIPv6Address A = {0xFE80, 0, 0, 0, 0, 0, 0, 1};
    TIdBytes L6(18, 0);
    // The address takes 16 bytes, so from offset 2 it ends exactly at the array's 18.
    PutIPv6AddressIntoBytes(A, L6, 2);
    TIdIPv6Address LBack{};
    IdBytesToIPv6Address(L6, LBack, 2);
    EXPECT_EQ(LBack, A);

    // Reading starts at offset 1 and skips the 9. Four bytes must follow the offset, so the array
    // of three is refused.
    EXPECT_EQ(IdBytesToIPv4Text(TIdBytes({9, 192, 168, 0, 1}), 1), "192.168.0.1");
    EXPECT_THROW(IdBytesToIPv4Text(TIdBytes({1, 2, 3}), 0), EAssertionFailed);

    const char KMem[] = "xyz";
    EXPECT_EQ(MemoryToIdBytes(KMem, 3), B("xyz"));
    EXPECT_EQ(MemoryToIdBytes(KMem, 0), TIdBytes());
    char LOut[3] = {};
    IdBytesToMemory(B("pqr"), LOut, 2);
    EXPECT_EQ(std::string(LOut, 2), "pq");
}

// Stored in host order, the converted value gives little-endian bytes on
// any host, and converting what is read back gives the number again.
TEST(IdGlobalBytes, LittleEndianFields) {
    EXPECT_EQ(ToLittleEndianWord(0x0102), 0x0102) << "unchanged on this little-endian target";
    EXPECT_EQ(ToLittleEndianCardinal(0x01020304u), 0x01020304u);
    // Compiles only while the conversion can be evaluated at compile time.
    static_assert(ToLittleEndianCardinal(7) == 7);
    TIdBytes L(6, 0);
    PutWordIntoBytes(ToLittleEndianWord(0xA1B2), L, 0);
    PutCardinalIntoBytes(ToLittleEndianCardinal(0xC1D2E3F4u), L, 2);
    EXPECT_EQ(L, TIdBytes({0xB2, 0xA1, 0xF4, 0xE3, 0xD2, 0xC1}));
    EXPECT_EQ(ToLittleEndianWord(IdBytesToWord(L, 0)), 0xA1B2);
    EXPECT_EQ(ToLittleEndianCardinal(IdBytesToCardinal(L, 2)), 0xC1D2E3F4u);
}

TEST(IdGlobalBytes, CopyAppendRemove) {
    // The length comes before the index: 3 bytes from index 2 are "cde". As elsewhere, -1 means up
    // to the end.
    EXPECT_EQ(CopyIdBytesRange(B("abcdef"), 3, 2), B("cde"));
    EXPECT_EQ(CopyIdBytesRange(B("abcdef"), -1, 4), B("ef"));
    EXPECT_EQ(CopyIdBytesRange(B("abc"), 2, 3), TIdBytes());

    TIdBytes LDest(5, '.');
    // The order is source, source index, destination, destination index, length: "yz" lands on
    // indexes 2 and 3.
    CopyIdBytes(B("xyz"), 1, LDest, 2, 2);
    EXPECT_EQ(LDest, B("..yz."));
    CopyIdBytes(B("xyz"), 0, LDest, 0, 0);
    // The destination is never grown; writing past it is refused.
    EXPECT_THROW(CopyIdBytes(B("xyz"), 0, LDest, 4, 2), EAssertionFailed);
    // The source range is checked as well: 2 + 2 = 4 is more than its 3 bytes.
    EXPECT_THROW(CopyIdBytes(B("xyz"), 2, LDest, 0, 2), EAssertionFailed);

    TIdBytes L = B("ab");
    AppendIdBytes(L, B("cdef"), 1, 2);
    EXPECT_EQ(L, B("abde"));
    // Source and destination are the same array here, so growing it must not lose or move the
    // bytes still to be copied.
    AppendIdBytes(L, L);
    EXPECT_EQ(L, B("abdeabde"));
    AppendOneByte(L, '!');
    EXPECT_EQ(L, B("abdeabde!"));
    AppendTextBytes(L, "xyz", 2);
    EXPECT_EQ(L, B("abdeabde!xy"));
    AppendTextBytes(L, "", -1);
    EXPECT_EQ(L.size(), 11u);

    TIdBytes R = B("12345");
    // The count comes before the index. Only 2 bytes follow index 3, so the count of 10 is cut to
    // those; a count of 0 changes nothing.
    RemoveIdBytes(R, 10, 3);
    EXPECT_EQ(R, B("123"));
    RemoveIdBytes(R, 1, 0);
    EXPECT_EQ(R, B("23"));
    RemoveIdBytes(R, 0, 0);
    EXPECT_EQ(R, B("23"));

    TIdBytes F(4, 0);
    FillByteArray(F, 3, 0xAA);
    EXPECT_EQ(F, TIdBytes({0xAA, 0xAA, 0xAA, 0}));
}

TEST(IdGlobalBytes, TextConversions) {
    EXPECT_EQ(TextToIdBytes("abc"), B("abc"));
    // The letter takes two bytes in UTF-8 but gives one question mark, because the conversion
    // replaces characters, not bytes.
    EXPECT_EQ(TextToIdBytes("\xC3\xA9"), B("?"));  // kind 0 is ASCII
    EXPECT_EQ(TextToIdBytes("\xC3\xA9", IdTextEncodingUTF8()), B("\xC3\xA9"));
    // Length first and a 1-based position for text. IdBytesToText below takes the 0-based start
    // first and then the length, so 2, 3 there gives "cde".
    EXPECT_EQ(TextRangeToIdBytes("abcdef", 3, 2), B("bcd"));
    EXPECT_EQ(TextRangeToIdBytes("abc", 3, 4), TIdBytes());
    EXPECT_EQ(CharToIdBytes(u'\u00E9', IdTextEncoding8Bit()), TIdBytes({0xE9}));
    EXPECT_EQ(CharToIdBytes(u'\u00E9', IdTextEncodingUTF16BE()), TIdBytes({0, 0xE9}));
    EXPECT_EQ(IdBytesToText(B("abcdef"), 2, 3), "cde");
    EXPECT_EQ(IdBytesToText(B("abc"), 5, 3), "");
    EXPECT_EQ(IdBytesToText(TIdBytes()), "");
    EXPECT_EQ(IdBytesToText(TIdBytes({0xE9})), "\xEF\xBF\xBD");
}

TEST(IdGlobalBytes, FindAndSets) {
    const TIdBytes L = B("abcabc");
    EXPECT_EQ(FindByte('c', L), 2);
    EXPECT_EQ(FindByte('c', L, 3), 5);
    EXPECT_EQ(FindByte('z', L), -1);
    EXPECT_EQ(FindByte('a', L, 6), -1);
    EXPECT_TRUE(ByteInSetAt(L, 1, B("xb")));
    EXPECT_FALSE(ByteInSetAt(L, 1, B("xy")));
    // An index just beyond the end is simply not in the set, while a negative one raises.
    EXPECT_FALSE(ByteInSetAt(L, 6, B("abc")));
    try {
        ByteInSetAt(L, -1, B("a"));
        FAIL();
    } catch (const EIdException& E) {
        EXPECT_STREQ(E.what(), "Invalid AIndex");
    }
}

TEST(IdGlobalNumbers, HexAndDigits) {
    EXPECT_EQ(ByteToHexText(0xAB), "AB");
    EXPECT_EQ(BytesToHexText(TIdBytes({0x00, 0xAB, 0x10})), "00AB10");
    EXPECT_EQ(BytesToHexText(TIdBytes({0x00, 0xAB, 0x10}), 1, 1), "AB");
    EXPECT_EQ(BytesToHexText(TIdBytes()), "");
    EXPECT_TRUE(CharIsHexDigit('f'));
    EXPECT_FALSE(CharIsHexDigit('g'));
    // Three characters from position 2 are "123"; one more takes in the "b" and fails.
    EXPECT_TRUE(TextRangeIsDigits("a123b", 3, 2));
    EXPECT_FALSE(TextRangeIsDigits("a123b", 4, 2));
    EXPECT_FALSE(TextRangeIsDigits("123", 2, 4));  // an empty range
    EXPECT_TRUE(TextIsInteger("-12"));
    EXPECT_TRUE(TextIsInteger("$1F"));
    EXPECT_FALSE(TextIsInteger("12 "));
    EXPECT_EQ(OctalTextToInt64("017"), 15);
    // The x adds 0 but still takes up a place: 0 * 64 + 0 * 8 + 7 = 7.
    EXPECT_EQ(OctalTextToInt64("0x7"), 7);  // a non-digit counts as 0
    EXPECT_EQ(TrimmedStrToInt(" \t42\r\n"), 42);
    // The value needs 40 bits, more than the 32-bit variant can hold.
    EXPECT_EQ(TrimmedStrToInt64(" $FFFFFFFFFF "), 0xFFFFFFFFFFll);
    // Only blanks at the ends are trimmed; one inside still makes the text invalid.
    EXPECT_THROW(TrimmedStrToInt("4 2"), EConvertError);
    EXPECT_EQ(TrimmedStrToIntDef("x", -7), -7);
    EXPECT_EQ(TrimmedStrToInt64Def(" 0x10 ", 0), 16);
    EXPECT_EQ(SmallerInt(3, -1), -1);
    EXPECT_EQ(LargerInt(3, -1), 3);
    // Cut to 32 bits, 2^40 would be 0 and would wrongly win over 5.
    EXPECT_EQ(SmallerInt64(1ll << 40, 5), 5);
    EXPECT_EQ(ChooseInt(false, 1, 2), 2);
    EXPECT_EQ(ChooseText(true, "a", "b"), "a");
}

struct TSplitCase {
    const char* Input;
    const char* Delimiter;
    bool CaseSensitive;
    const char* Result;
    const char* Rest;
};

TEST(IdGlobalText, SplitOffText) {
    // Only the first delimiter splits, so "a b c" keeps "b c" as its rest. When none is found, the
    // whole text is the result and the rest is empty.
    const TSplitCase KCases[] = {
        {"key: value", ": ", true, "key", "value"},
        {"abc", ";", true, "abc", ""},
        {"Content-TYPE=x", "type", false, "Content-", "=x"},
        {"Content-TYPE=x", "type", true, "Content-TYPE=x", ""},
        {"a b c", " ", true, "a", "b c"},
        {"", ",", true, "", ""},
        {";x", ";", true, "", "x"},
    };
    for (const TSplitCase& C : KCases) {
        String LInput = C.Input;
        // The third argument tells whether the piece and its delimiter are removed from the input.
        // The call then changes its argument, so each check works on a copy of its own.
        EXPECT_EQ(SplitOffText(LInput, C.Delimiter, true, C.CaseSensitive), C.Result) << C.Input;
        EXPECT_EQ(LInput, C.Rest) << C.Input;
        String LKept = C.Input;
        SplitOffText(LKept, C.Delimiter, false, C.CaseSensitive);
        EXPECT_EQ(LKept, C.Input);
    }
    // The explicit length keeps the NUL and what follows it; without it the text would end after
    // "ab".
    String LNul = String("ab\0cd", 5);
    EXPECT_EQ(SplitOffTextNoCase(LNul, String(1, '\0')), "ab");
    EXPECT_EQ(LNul, "cd");
    // By default the delimiter is a space and the piece is removed.
    String LDefault = "GET /x HTTP/1.1";
    EXPECT_EQ(SplitOffText(LDefault), "GET");
    EXPECT_EQ(LDefault, "/x HTTP/1.1");
}

TEST(IdGlobalText, SearchReplaceCompare) {
    // Text positions are 1-based and 0 means not found, whereas the array searches below are
    // 0-based and give -1.
    EXPECT_EQ(TextPos("lo", "hello"), 4);
    // A start of 0 searches from the beginning. From 3 the next "a" of "banana" is at 4, and a
    // start beyond the end finds nothing.
    EXPECT_EQ(FindTextFrom("a", "banana", 0), 2);
    EXPECT_EQ(FindTextFrom("a", "banana", 3), 4);
    EXPECT_EQ(FindTextFrom("a", "banana", 7), 0);
    EXPECT_EQ(FindTextFrom("", "banana", 1), 0);
    // When case is ignored the first match wins, "b" at 1; by default case counts and only "B" at
    // 2 fits.
    EXPECT_EQ(FindTextInArray("B", {"a", "b", "B"}, false), 1);
    EXPECT_EQ(FindTextInArray("B", {"a", "b", "B"}), 2);
    EXPECT_EQ(FindTextInArray("z", {"a"}), -1);
    EXPECT_EQ(FindSmallIntInArray(-3, {1, -3, -3}), 1);
    EXPECT_EQ(FindSmallIntInArray(4, {}), -1);

    EXPECT_EQ(ReplaceOccurrences("aaa", "aa", "b"), "ba");  // left to right, no overlap
    EXPECT_EQ(ReplaceOccurrences("abab", "ab", "xy"), "xyxy");
    EXPECT_EQ(ReplaceOccurrences("aXbX", "X", "\r\n"), "a\r\nb\r\n");
    EXPECT_EQ(ReplaceOccurrences("abc", "", "z"), "abc");
    EXPECT_EQ(ReplaceAllPairs("a&b<", {"&", "<"}, {"&amp;", "&lt;"}), "a&amp;b&lt;");
    EXPECT_EQ(ReplaceFirstOccurrence("a.b.c", ".", "-"), "a-b.c");

    EXPECT_TRUE(SameTextNoCase("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));  // "Été" / "éTÉ"
    EXPECT_TRUE(TextStartsWithNoCase("Content-Type", "content-"));
    // A suffix longer than the text can never match.
    EXPECT_FALSE(TextEndsWithNoCase("ab", "abc"));
    EXPECT_TRUE(TextEndsWithNoCase("file.TXT", ".txt"));
    EXPECT_TRUE(TextStartsWithNoCase("x", ""));
    EXPECT_TRUE(TextEndsWithNoCase("\xC3\x89T\xC3\x89", "t\xC3\xA9"));
    EXPECT_EQ(TextToLowerCase("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    String LText = "abcdef";
    // Position first, then count: 3 characters from the second, "bcd", are removed.
    DeleteTextRange(LText, 2, 3);
    EXPECT_EQ(LText, "aef");
}

TEST(IdGlobalText, CharacterTests) {
    EXPECT_TRUE(CharInSetAt("a=b", 2, "=;"));
    EXPECT_FALSE(CharInSetAt("a=b", 3, "=;"));
    // A position beyond the end is false, while one below 1 raises, as the loop at the end of this
    // test checks.
    EXPECT_FALSE(CharInSetAt("a=b", 4, "=;"));
    EXPECT_FALSE(CharInSetAt("a=b", 2, ""));
    // Multi-byte characters match whole, never by a shared lead byte.
    EXPECT_TRUE(CharInSetAt("x\xC3\xA9", 2, "a\xC3\xA9"));
    EXPECT_FALSE(CharInSetAt("x\xC3\xA3", 2, "a\xC3\xA9"));
    EXPECT_TRUE(CharIsAt("abc", 3, 'c'));
    EXPECT_FALSE(CharIsAt("abc", 4, 'c'));
    for (int32_t P : {0, -1}) {
        try {
            CharIsAt("abc", P, 'a');
            FAIL();
        } catch (const EIdException& E) {
            EXPECT_STREQ(E.what(), "Invalid ACharPos");
        }
        EXPECT_THROW(CharInSetAt("abc", P, "a"), EIdException);
    }
}

}  // namespace
}  // namespace qzv
