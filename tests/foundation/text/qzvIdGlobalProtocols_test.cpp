// Internet and cookie dates, zone offsets, line wrapping, text and media-type
// helpers, host names, path joining, the meta-header scanner and the system
// helpers.
#include "foundation/text/qzvIdGlobalProtocols.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/text/qzvIdHeaderList.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Windows.h"

namespace qzv {
namespace {

// Runs the protocol helpers over tables of input and expected output, from date parsing to file
// sizes. The date tests build on each other: the parser returns the time as written and leaves the
// zone text in its argument, the zone tests turn such text into an offset, and the local-time
// tests combine both. Date values count days as floating-point numbers, so most comparisons allow
// a fraction of KMilli, one millisecond in days. The local time zone is global, and each test that
// converts to local time holds a LocalZone while it does so. The later tests cover wrapping,
// searching, paths and the meta-tag scanner, which fills a header list and a charset.
constexpr double KMilli = 1.0 / 86400000.0;

// Takes ints and casts them itself, so that table rows can use plain literals without narrowing.
// Time parts left out mean midnight.
TDateTime DT(int Y, int M, int D, int H = 0, int N = 0, int S = 0, int Ms = 0) {
    return EncodeDateTime(static_cast<uint16_t>(Y), static_cast<uint16_t>(M), static_cast<uint16_t>(D),
                          static_cast<uint16_t>(H), static_cast<uint16_t>(N), static_cast<uint16_t>(S),
                          static_cast<uint16_t>(Ms));
}

// Local time is a fixed zone for the test's duration.
class LocalZone {
public:
    // The offset is in seconds, positive east of UTC: 2 * 3600 turns 08:49:37 GMT into 10:49:37.
    explicit LocalZone(int32_t AOffsetSeconds) {
        TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(AOffsetSeconds));
    }
    // Sets null, not the zone that was there before. When an inner LocalZone ends, an outer one is
    // therefore not put back, and code after the inner scope must not count on it.
    ~LocalZone() { TTimeZone::SetLocal(nullptr); }
};

//--- Names -------------------------------------------------------------------

TEST(IdDateNames, DaysAndMonths) {
    EXPECT_EQ(DayNameToNumber("sun"), 1);
    EXPECT_EQ(DayNameToNumber("SAT"), 7);
    // Days are known by their three-letter names only; 0 means not found, which is why Sunday
    // counts as 1.
    EXPECT_EQ(DayNameToNumber("Sunday"), 0);
    EXPECT_EQ(DayNameToNumber(""), 0);

    struct TCase {
        const char* Name;
        int32_t Month;
    };
    const TCase KCases[] = {
        {"jan", 1},       {"SEPT", 9},      {"september", 9}, {"m\u00e4rz", 3},   {"MRZ", 3},
        {"j\u00e4n", 1},  {"Mai", 5},       {"ENERO", 1},     {"dic", 12},      {"MRT", 3},
        {"ao\u00fbt", 8}, {"f\u00e9v", 2},  {"D\u00c9C", 12}, {"avgust", 8},    {"JUNJI", 6},
        {"", 0},          {"Janu", 0},      {"13", 0},
    };
    for (const TCase& C : KCases) EXPECT_EQ(MonthNameToNumber(C.Name), C.Month) << C.Name;
}

//--- ParseInternetDateTime ---------------------------------------------------

TEST(IdInternetDate, EveryForm) {
    struct TCase {
        const char* Text;
        bool Ok;
        TDateTime Value;
        // What the parser leaves in its text argument, normally the zone, for the caller to
        // evaluate.
        const char* Rest;
    };
    const TDateTime K1994 = DT(1994, 11, 6, 8, 49, 37);
    // Two-digit years below 50 belong to 2000 and those from 50 on to 1900; a three-digit year is
    // added to 1900, so 101 is 2001. With AM and PM, 12:15 AM becomes 0:15 and 11:30 PM becomes
    // 23:30. ISO fractions are read by place, not as a count: ".5" is 500 ms, ".25" is 250 ms and
    // ".007" is 7 ms, while four digits are refused. An ISO text with a time needs a zone; a date
    // alone does not.
    const TCase KCases[] = {
        // RFC 1123, RFC 850, asctime.
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, K1994, "GMT"},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, K1994, "GMT"},
        {"Sun Nov  6 08:49:37 1994", true, K1994, ""},
        {"Sun,06 Nov 1994 08:49:37 GMT", true, K1994, "GMT"},
        {"  06 Nov 1994 08:49:37 +0100  ", true, K1994, "+0100"},
        {"Fri, Sep 7 2001 10:00:00 GMT", true, DT(2001, 9, 7, 10), "GMT"},
        {"06 Nov 1994 08.49.37 GMT", true, K1994, "GMT"},
        // A final "37.5" is read with ":" and its seconds give 0.
        {"06 Nov 1994 08:49:37.5", true, DT(1994, 11, 6, 8, 49), ""},
        {"06 Nov 1994", true, DT(1994, 11, 6), ""},
        {"7 d\u00e9cembre 2001 10:00:00", true, DT(2001, 12, 7, 10), ""},
        // Two- and three-digit years.
        {"06 Nov 49 08:49:37", true, DT(2049, 11, 6, 8, 49, 37), ""},
        {"06 Nov 50 08:49:37", true, DT(1950, 11, 6, 8, 49, 37), ""},
        {"06 Nov 101 08:49:37", true, DT(2001, 11, 6, 8, 49, 37), ""},
        // AM and PM; what follows them goes.
        {"1 Jan 2020 11:30 PM", true, DT(2020, 1, 1, 23, 30), ""},
        {"1 Jan 2020 12:15 AM", true, DT(2020, 1, 1, 0, 15), ""},
        {"1 Jan 2020 12:15 PM GMT", true, DT(2020, 1, 1, 12, 15), ""},
        // ISO 8601.
        {"2021-03-04T05:06:07Z", true, DT(2021, 3, 4, 5, 6, 7), "Z"},
        {"2021-03-04T05:06:07.250+01:00", true, DT(2021, 3, 4, 5, 6, 7, 250), "+01:00"},
        {"2021-03-04T05:06:07.5Z", true, DT(2021, 3, 4, 5, 6, 7, 500), "Z"},
        {"2021-03-04T05:06:07.25Z", true, DT(2021, 3, 4, 5, 6, 7, 250), "Z"},
        {"2021-03-04T05:06:07.007Z", true, DT(2021, 3, 4, 5, 6, 7, 7), "Z"},
        {"2021-03-04T05:06Z", true, DT(2021, 3, 4, 5, 6), "Z"},
        {"2021-03-04", true, DT(2021, 3, 4), ""},
        {"2021-03", true, DT(2021, 3, 1), ""},
        {"2021-03-04T05:06:07.1234Z", false, 0, ""},
        {"2021-03-04T05:06:07.25", false, 0, ""},
        {"2021-03-04T05:06:07", false, 0, ""},
        {"2021-03-04T05:06", false, 0, ""},
        {"2021-03-04 05:06:07", false, 0, ""},
        {"2021-3-04", false, 0, ""},
        {"2021-13-04T05:06Z", false, 0, ""},
        // Impossible dates and times, and no date at all.
        {"Sun, 31 Feb 1994 08:49:37 GMT", false, 0, ""},
        {"Sun, 06 Nov 1994 25:49:37 GMT", false, 0, ""},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0, ""},
        {"", false, 0, ""},
        {"   ", false, 0, ""},
        {"garbage", false, 0, ""},
    };
    for (const TCase& C : KCases) {
        String LText = C.Text;
        // Failed rows expect 0, so starting from -1 proves that the parser sets the value on
        // failure too.
        TDateTime LValue = -1;
        EXPECT_EQ(ParseInternetDateTime(LText, LValue), C.Ok) << C.Text;
        // A tenth of a millisecond absorbs the rounding of day fractions and still catches an
        // error of one millisecond.
        EXPECT_NEAR(LValue, C.Value, KMilli / 10) << C.Text;
        // After a failure the text argument is not held to any content.
        if (C.Ok) {
            EXPECT_EQ(LText, C.Rest) << C.Text;
        }
    }
}

TEST(IdInternetDate, ZoneOffsets) {
    struct TCase {
        const char* Text;
        double Hours;
    };
    // Unreadable zones give 0 and no error, so they count as UTC: "+2400" is out of range,
    // "+12:345" has a digit too many, and "+1a00" holds a letter. Blanks before the offset and a
    // comment after it do no harm.
    const TCase KCases[] = {
        {"+05:30", 5.5},  {"-0800", -8},    {"+05", 5},       {"-02", -2},     {"+1345", 13.75},
        {"XYZ", 0},       {"", 0},          {"Z", 0},         {"GMT", 0},      {" +0100 (CET)", 1},
        {"+2400", 0},     {"+12:345", 0},   {"+1a00", 0},     {"-0000", 0},
        // The RFC 822 zones win over the rows that name other zones first.
        {"EST", -5},      {"EDT", -4},      {"CST", -6},      {"CDT", -5},     {"MST", -7},
        {"MDT", -6},      {"pst", -8},      {"PDT", -7},
        // Every other name takes the first row that carries it.
        {"BST", 1},       {"IST", 1},       {"AEST", 10},     {"CET", 1},      {"NPT", 5.75},
        {"HNT", -3.5},
    };
    // The result is a fraction of a day, hence the division: "+05:30" is 5.5 / 24, about 0.229.
    for (const TCase& C : KCases) EXPECT_NEAR(OffsetTextToTime(C.Text), C.Hours / 24, KMilli) << C.Text;
    EXPECT_EQ(TimeZoneToOffsetText("est"), "-0500");
    EXPECT_EQ(TimeZoneToOffsetText("z"), "+0000");
    EXPECT_EQ(TimeZoneToOffsetText("chst"), "+1000");
    // An unknown name gives "-0000" where a known UTC name gives "+0000", so a caller can tell
    // them apart, though as an offset "-0000" is just 0.
    EXPECT_EQ(TimeZoneToOffsetText("nosuch"), "-0000");
}

TEST(IdInternetDate, ToLocalTime) {
    {
        // With a local offset of 0 the result is the UTC time itself, so this block checks the
        // zone arithmetic alone: 08:49:37 EST, five hours behind, is 13:49:37.
        const LocalZone LUtc(0);
        struct TCase {
            const char* Text;
            TDateTime Utc;
        };
        // A date with an unknown zone is still accepted and read as UTC; only an unreadable date
        // gives 0.
        const TCase KCases[] = {
            {"Sun, 06 Nov 1994 08:49:37 GMT", DT(1994, 11, 6, 8, 49, 37)},
            {"06 Nov 1994 08:49:37 EST", DT(1994, 11, 6, 13, 49, 37)},
            {"06 Nov 1994 08:49:37 PDT", DT(1994, 11, 6, 15, 49, 37)},
            {"Sun, 06 Nov 1994 08:49:37 +0100", DT(1994, 11, 6, 7, 49, 37)},
            {"2021-03-04T05:06:07.250+01:00", DT(2021, 3, 4, 4, 6, 7, 250)},
            {"2021-03-04T05:06:07Z", DT(2021, 3, 4, 5, 6, 7)},
            {"Sun, 06 Nov 1994 08:49:37 nosuchzone", DT(1994, 11, 6, 8, 49, 37)},
            {"not a date", 0},
        };
        for (const TCase& C : KCases) EXPECT_NEAR(ParseGMTToLocalTime(C.Text), C.Utc, KMilli / 10) << C.Text;
    }
    // Declared after the block above has closed, because the destructor of LUtc would otherwise
    // clear this zone.
    const LocalZone LPlusTwo(2 * 3600);
    EXPECT_NEAR(ParseGMTToLocalTime("Sun, 06 Nov 1994 08:49:37 GMT"), DT(1994, 11, 6, 10, 49, 37), KMilli / 10);
}

// The form every server sends is read at its fixed places: the value is the
// general parser's (here reached through "+0000" instead of "GMT").
TEST(IdInternetDate, FixedFormReadsAsTheGeneralForm) {
    // An offset other than 0 makes a path that forgets the conversion to local time show up.
    const LocalZone LPlusTwo(2 * 3600);
    // Valid and impossible dates are mixed, because the fixed-place reader must also agree on what
    // it rejects or hands on: 29 February exists in 2000 but not in 2001, and hour 24, minute 60
    // and day 00 are just out of range. Two hours added to the last second of 9999 lead past that
    // year.
    for (const char* LText :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "sun, 06 nov 1994 23:59:59 GMT", "Tue, 29 Feb 2000 00:00:00 GMT",
          "Thu, 31 Dec 9999 23:59:59 GMT", "Mon, 01 Jan 0001 00:00:00 GMT", "Fri, 29 Feb 2001 10:00:00 GMT",
          "Sat, 00 Jan 2000 10:00:00 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:00 GMT",
          "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT", "Sun, 0x Nov 1994 08:49:37 GMT"}) {
        String LGeneral = LText;
        // Cuts exactly three characters, so each text in the list has to end in "GMT".
        LGeneral.replace(LGeneral.size() - 3, 3, "+0000");
        // Compared without a tolerance: both ways must arrive at the same floating-point value.
        EXPECT_EQ(ParseGMTToLocalTime(LText), ParseGMTToLocalTime(LGeneral)) << LText;
    }
}

//--- Cookie dates ------------------------------------------------------------

TEST(IdCookieDate, Rfc6265Algorithm) {
    const LocalZone LUtc(0);
    const TDateTime K2015 = DT(2015, 10, 21, 7, 28);
    struct TCase {
        const char* Text;
        TDateTime Value;
    };
    // Day, month, year and time must all be found, and a failure is reported as 0. Years 70 to 99
    // belong to 1900 and 0 to 69 to 2000, so "69" is 2069; years before 1601 are refused.
    // "07:28:00 2015 Oct" fails because four digits cannot be a day, and then no day is left.
    // 25569 is the day number of 1 January 1970, counted from 30 December 1899.
    const TCase KCases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", K2015},
        {"Wed, 21-Oct-15 07:28:00 GMT", K2015},
        {"Wed Oct 21 07:28:00 2015", K2015},
        {"21 October 2015 07:28:00xyz", K2015},
        {"21/10/2015 07:28:00", K2015},  // numeric month
        {"Thu, 01 Jan 1970 00:00:00 GMT", 25569},
        {"01 Jan 70 00:00:00", 25569},
        {"01 Jan 69 00:00:00", DT(2069, 1, 1)},
        {"1 Jan 1601 0:0:0", DT(1601, 1, 1)},
        // Each reason for giving up.
        {"21 Oct 1600 07:28:00", 0},
        {"Wed, 21 Oct 2015", 0},
        {"07:28:00 2015 Oct", 0},
        {"21 13 2015 07:28:00", 0},
        {"21 Oct 2015 24:00:00", 0},
        {"21 Oct 2015 07:60:00", 0},
        {"123 Oct 2015 07:28:00", 0},
        {"32 Oct 2015 07:28:00", 0},
        {"0 Oct 2015 07:28:00", 0},
        {"31 Nov 2015 07:28:00", 0},
        {"", 0},
    };
    for (const TCase& C : KCases) EXPECT_NEAR(ParseCookieDateToLocal(C.Text), C.Value, KMilli / 10) << C.Text;

    // Replaces the zone of LUtc while that object still lives. This works because both destructors
    // run at the end of the test, after the last conversion.
    const LocalZone LMinusFive(-5 * 3600);
    EXPECT_NEAR(ParseCookieDateToLocal("Wed, 21 Oct 2015 07:28:00 GMT"), DT(2015, 10, 21, 2, 28), KMilli / 10);
}

//--- Wrapping ----------------------------------------------------------------

TEST(IdWrapTextLine, BreaksAfterTheLastBreakCharacter) {
    struct TCase {
        const char* Text;
        int32_t Max;
        const char* Expected;
    };
    // The break character stays at the end of its line and the break text is put after it, so
    // nothing of the input is lost: "aaa " is followed by "\r\n " and "bbb". The limit is not
    // absolute: twelve letters without a break character stay in one piece at a limit of 5.
    const TCase KCases[] = {
        {"aaa bbb ccc", 5, "aaa \r\n bbb \r\n ccc"},
        {"aaa bbb ccc", 12, "aaa bbb ccc"},
        // A line of the limit's length stays; one character more breaks.
        {"aaa bbb ccc", 11, "aaa bbb ccc"},
        {"aaa bbb cccc", 11, "aaa bbb \r\n cccc"},
        {"aaa,bbb,ccc", 5, "aaa,\r\n bbb,\r\n ccc"},
        {"aaaaaaaaaaaa", 5, "aaaaaaaaaaaa"},
        // A break already in the text stays and counts.
        {"aaa\r\n bbb ccc", 78, "aaa\r\n bbb ccc"},
        // Nothing breaks inside double quotes.
        {"a \"b c d e\" f", 3, "a \"b c d e\" \r\n f"},
        {"", 5, ""},
    };
    for (const TCase& C : KCases) EXPECT_EQ(WrapTextLine(C.Text, "\r\n ", "\t ,", C.Max), C.Expected) << C.Text;
}

TEST(IdWrapTextLine, CountsUtf16Units) {
    // Eleven characters (but 21 bytes) stay within twelve columns.
    const String LAccents = "\u00e9\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9\u00e9";
    EXPECT_EQ(WrapTextLine(LAccents, "\r\n ", " ", 12), LAccents);
    EXPECT_EQ(WrapTextLine(LAccents, "\r\n ", " ", 8),
              "\u00e9\u00e9\u00e9\u00e9\u00e9 \r\n \u00e9\u00e9\u00e9\u00e9\u00e9");
    // A character outside the BMP takes two columns.
    const String LFaces = "\U0001F600\U0001F600\U0001F600 x";
    // Each face is a surrogate pair, so the three fill all six columns and the "x" has to move.
    EXPECT_EQ(WrapTextLine(LFaces, "\r\n ", " ", 6), "\U0001F600\U0001F600\U0001F600 \r\n x");
    // Three faces, a blank and "x" are 8 UTF-16 units but 14 bytes in UTF-8, so counting bytes
    // would break this line.
    EXPECT_EQ(WrapTextLine(LFaces, "\r\n ", " ", 9), LFaces);
}

//--- Text helpers ------------------------------------------------------------

TEST(IdProtocolText, DigitsRangesAndSearch) {
    String L = "12345abc";
    // The numbers are the least and the most digits to take, and the digits taken are removed from
    // the argument.
    EXPECT_EQ(TakeLeadingDigits(L, 1, 3), "123");
    EXPECT_EQ(L, "45abc");
    // Only two digits are left where three are required, so nothing is taken and the text stays as
    // it was.
    EXPECT_EQ(TakeLeadingDigits(L, 3, 4), "");
    EXPECT_EQ(L, "45abc");
    EXPECT_EQ(TakeLeadingDigits(L, 0, 4), "45");
    EXPECT_EQ(TakeLeadingDigits(L, 0, 4), "");
    EXPECT_EQ(L, "abc");

    EXPECT_EQ(CharRangeText(u'a', u'e'), "abcde");
    EXPECT_EQ(CharRangeText(u'e', u'a'), "");
    EXPECT_EQ(CharRangeText(u'\u00e8', u'\u00e9'), "\u00e8\u00e9");

    // Positions count from 1, case is ignored, and 0 means not found.
    EXPECT_EQ(ReversePosText("AB", "abxab"), 4);
    // With a start of 3 the match at 4 is out of reach. A start beyond the text or below 0, as in
    // the next two lines, searches all of it.
    EXPECT_EQ(ReversePosText("ab", "abxab", 3), 1);
    EXPECT_EQ(ReversePosText("ab", "abxab", 99), 4);
    EXPECT_EQ(ReversePosText("ab", "abxab", -5), 4);
    EXPECT_EQ(ReversePosText("zz", "abxab"), 0);
    EXPECT_EQ(ReversePosText("", "abxab"), 0);

    EXPECT_EQ(PosOfFirstCharIn(";,", "a=b;c,d"), 4);
    // The third argument limits the length, with -1 for no limit, and the fourth is the start.
    // From position 5 the ";" at 4 is passed over and the "," at 6 is found; in the next line a
    // length of 3 covers only "a=b".
    EXPECT_EQ(PosOfFirstCharIn(";,", "a=b;c,d", -1, 5), 6);
    EXPECT_EQ(PosOfFirstCharIn(";,", "a=b;c,d", 3, 1), 0);
    EXPECT_EQ(PosOfFirstCharIn("", "a=b;c,d"), 0);
    EXPECT_EQ(PosOfFirstCharIn("\u00e9", "ab\u00e9"), 3);
    EXPECT_EQ(PosOfFirstCharNotIn(" \t", "  \tx y"), 4);
    EXPECT_EQ(PosOfFirstCharNotIn(" ", "   "), 0);
    // No character is in an empty set, so the start position itself is the answer as long as it
    // lies within the text; position 4 of "abc" does not.
    EXPECT_EQ(PosOfFirstCharNotIn("", "abc", -1, 2), 2);
    EXPECT_EQ(PosOfFirstCharNotIn("", "abc", -1, 4), 0);
    EXPECT_EQ(PosOfFirstCharNotIn("a", "aab", 2, 1), 0);
    // Positions begin at 1, so a start of 0 is a caller's error and raises an exception instead of
    // returning 0 for not found.
    EXPECT_THROW(PosOfFirstCharIn("a", "abc", -1, 0), EAssertionFailed);
    EXPECT_THROW(PosOfFirstCharNotIn("a", "abc", -1, 0), EAssertionFailed);

    EXPECT_EQ(TakeRightChars("abcdef", 2), "ef");
    // A count that is too large or negative gives the whole text; only 0 gives an empty one.
    EXPECT_EQ(TakeRightChars("abcdef", 10), "abcdef");
    EXPECT_EQ(TakeRightChars("abcdef", -1), "abcdef");
    EXPECT_EQ(TakeRightChars("abcdef", 0), "");

    EXPECT_EQ(RotateLeft32(0x80000001u, 1), 0x00000003u);
    // The count is taken modulo 32, so 36 rotates by 4 bits, one hex digit: the leading 1 moves to
    // the end.
    EXPECT_EQ(RotateLeft32(0x12345678u, 36), 0x23456781u);
    // Zero needs its own check, since a plain right shift by 32 - 0 bits is undefined in C++.
    EXPECT_EQ(RotateLeft32(0x12345678u, 0), 0x12345678u);
}

TEST(IdProtocolText, MediaTypes) {
    EXPECT_TRUE(MediaTypeMatches("text/html", "TEXT"));
    // A pattern without "/" is compared with the whole main type, not as a prefix.
    EXPECT_FALSE(MediaTypeMatches("textual/html", "text"));
    EXPECT_TRUE(MediaTypeMatches("Text/HTML", "text/html"));
    EXPECT_FALSE(MediaTypeMatches("text/html", "text/plain"));
    // Unlike the calls above, the value here is a full header value: parameters and surrounding
    // blanks are dropped before comparing.
    EXPECT_TRUE(IsMediaTypeOf("multipart/form-data; boundary=x", "multipart"));
    EXPECT_TRUE(IsMediaTypeOf(" application/json ; charset=utf-8", "application/json"));
    EXPECT_TRUE(IsMediaTypeInList("image/png", {"text", "image"}));
    EXPECT_FALSE(IsMediaTypeInList("image/png", {"text", "audio/mpeg"}));
    EXPECT_FALSE(IsMediaTypeInList("image/png", {}));
    EXPECT_EQ(MediaSubtype("multipart/form-data; boundary=x"), "form-data");
    EXPECT_EQ(MediaSubtype("text"), "");
}

//--- Hosts and paths -----------------------------------------------------------

TEST(IdProtocolText, HostNames) {
    struct TCase {
        const char* Text;
        bool Host;
    };
    // False means an address or no usable name at all, as with "" and ".example". IPv4 text
    // includes the short, hexadecimal and octal forms, so "0x7f.1" and "010.1" are addresses,
    // while five parts in "1.2.3.4.5" make a name.
    const TCase KCases[] = {
        {"example", true},   {"www.example.com", true}, {"10.0.0.1", false}, {"::1", false},
        {".example", false}, {"0x7f.1", false},         {"010.1", false},    {"fe80::1", false},
        {"", false},         {"1.2.3.4.5", true},
        // Address text as the address parsers read it.
        {"1:2:3:4:5:6:7::", false}, {"::2:3:4:5:6:7:8", false}, {":1:2:3:4:5:6:7", true}, {"+1.2.3.4", true},
    };
    for (const TCase& C : KCases) EXPECT_EQ(IsHostNameText(C.Text), C.Host) << C.Text;
}

TEST(IdProtocolText, JoinURLPath) {
    struct TCase {
        const char* Base;
        const char* Relative;
        const char* Expected;
    };
    // A ".." removes one segment and stops at the root, so "/a/b" with "../../../x" gives "/x". A
    // "." segment is kept, not resolved. A relative path that starts with "/" replaces the base,
    // doubled separators shrink to one, and an empty relative path adds a closing "/".
    const TCase KCases[] = {
        {"/a/b", "../c", "/a/c"},      {"/a/b/", "./c", "/a/b/./c"},  {"/a", "/x", "/x"},
        {"/a/b", "", "/a/b/"},         {"/a/b", "c/", "/a/b/c/"},     {"/a//b", "c", "/a/b/c"},
        {"/a/b", "../../../x", "/x"},  {"/a/b", "..", "/a"},        {"", "x/y", "x/y"},
        {"/", "", "/"},                {"/a/b", "c/..", "/a/b"},
        // Only a whole ".." segment goes up.
        {"/a/b", "..foo", "/a/b/..foo"}, {"/a/b", "...", "/a/b/..."},
    };
    for (const TCase& C : KCases)
        EXPECT_EQ(JoinURLPath(C.Base, C.Relative, "/"), C.Expected) << C.Base << " + " << C.Relative;
}

//--- Meta headers ----------------------------------------------------------------

TEST(IdProtocolText, MetaHttpEquiv) {
    struct TCase {
        const char* Html;
        const char* Lines;  // joined by "|"
        const char* Charset;
    };
    // Only a charset attribute fills the charset; one inside the content of an http-equiv tag
    // stays in the header line. A tag inside a comment, script or title is skipped, and a meta tag
    // with neither attribute adds nothing. Input that ends within a tag still gives a header, here
    // "X-UA:" with an empty value.
    const TCase KCases[] = {
        {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\"></head>",
         "Content-Type: text/html; charset=windows-1252", ""},
        {"<!DOCTYPE html><HTML><HEAD><META CHARSET='utf-8'/><title>x <meta charset=no></title></HEAD>", "",
         "utf-8"},
        {"<?xml version=\"1.0\"?><html><!-- <head><meta charset=a> --><head>"
         "<script>document.write('<meta charset=b>')</script>"
         "<link rel=x><meta http-equiv=refresh content=5 name=x><meta name=y content=z>"
         "<meta http-equiv='Content-Type' content=\"text/html; charset=\"utf-8\"\"></head>",
         "refresh: 5|Content-Type: text/html; charset=utf-8", ""},
        // Tags after the body starts, or outside the head, are not read.
        {"<html><body><meta charset=x></body>", "", ""},
        {"<head><meta charset=x>", "", ""},
        {"<html><title>t</title><head><meta charset=x>", "", ""},
        {"<html><head><meta http-equiv=X-UA", "X-UA:", ""},
        {"", "", ""},
    };
    for (const TCase& C : KCases) {
        TStringStream LStream(C.Html);
        // Starts at the end of the stream to show that the scanner goes back to the beginning
        // itself.
        LStream.SetPosition(LStream.Size());
        // An HTTP list does not fold, so each header found stays one line and Count matches the
        // number of headers.
        TIdHeaderList LHeaders(QuoteHTTP);
        // Must be overwritten even when the page names no charset, as most rows expect "".
        String LCharset = "old";
        ParseMetaHTTPEquiv(&LStream, &LHeaders, LCharset);
        String LLines;
        for (int32_t I = 0; I < LHeaders.Count(); ++I) LLines += (I ? "|" : "") + LHeaders.Strings(I);
        EXPECT_EQ(LLines, C.Lines) << C.Html;
        EXPECT_EQ(LCharset, C.Charset) << C.Html;
    }
    // Without a header list only the charset is looked for; without a
    // stream nothing.
    TStringStream LStream("<html><head><meta http-equiv=a content=b><meta charset=\"koi8-r\">");
    String LCharset;
    ParseMetaHTTPEquiv(&LStream, nullptr, LCharset);
    EXPECT_EQ(LCharset, "koi8-r");
    // The charset still holds "koi8-r" from the call before, so this shows that it is cleared even
    // without a stream.
    ParseMetaHTTPEquiv(nullptr, nullptr, LCharset);
    EXPECT_EQ(LCharset, "");
}

TEST(IdProtocolText, MetaHttpEquivReadsBytesAsCharacters) {
    // Each byte is one character: a Latin-1 byte is not lost.
    const TBytes LBytes = {'<', 'h', 't', 'm', 'l', '>', '<', 'h', 'e', 'a', 'd', '>', '<', 'm', 'e', 't', 'a', ' ',
                           'h', 't', 't', 'p', '-', 'e', 'q', 'u', 'i', 'v', '=', 'X', ' ', 'c', 'o', 'n', 't', 'e',
                           'n', 't', '=', 0xE9, '>'};
    TBytesStream LStream(LBytes);
    TIdHeaderList LHeaders(QuoteHTTP);
    String LCharset;
    ParseMetaHTTPEquiv(&LStream, &LHeaders, LCharset);
    // Stops the test here if no header was found, because the next line reads entry 0.
    ASSERT_EQ(LHeaders.Count(), 1);
    EXPECT_EQ(LHeaders.Strings(0), "X: \u00e9");
}

//--- System ----------------------------------------------------------------------

TEST(IdProtocolSystem, FilesFoldersAndNames) {
    const String LTemp = SystemTempFolder();
    // Calling back() on an empty string is undefined, so the test must not go on with one.
    ASSERT_FALSE(LTemp.empty());
    EXPECT_EQ(LTemp.back(), '/');

    // Drive roots and folders give -1 like a missing file, which keeps them apart from an empty
    // file of size 0.
    EXPECT_EQ(QueryFileSize("C:"), -1);
    EXPECT_EQ(QueryFileSize("C:\\"), -1);
    EXPECT_EQ(QueryFileSize(LTemp), -1);
    // The process id keeps test runs at the same time from using one file. The name is appended
    // directly, which relies on the closing "/" checked above.
    const String LName = LTemp + "qzv_queryfilesize_" + IntToStr(win::GetCurrentProcessId()) + ".bin";
    EXPECT_EQ(QueryFileSize(LName), -1);
    {
        TStringStream LData("12345");
        LData.SaveToFile(LName);
    }
    EXPECT_EQ(QueryFileSize(LName), 5);
    DeleteFile(LName);

    const String LComputer = LocalComputerName();
    EXPECT_FALSE(LComputer.empty());
    // Windows limits a NetBIOS computer name to 15 characters, counted here in UTF-16 units.
    EXPECT_LE(Utf16Length(LComputer), 15u);
}

}  // namespace
}  // namespace qzv
