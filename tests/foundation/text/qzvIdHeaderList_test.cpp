// Header lines: folding, unfolding, lookups, injection checks, and the
// parameter routines under each quoting rule.
#include "foundation/text/qzvIdHeaderList.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "foundation/core/qzvIdException.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {
namespace {

std::vector<String> LinesOf(const TStrings& AList) {
    std::vector<String> LLines;
    for (int32_t I = 0; I < AList.Count(); ++I) LLines.push_back(AList.Strings(I));
    return LLines;
}

String Words(int32_t ACount, const String& AWord = "abcd") {
    String LText;
    for (int32_t I = 0; I < ACount; ++I) LText += (I ? " " : "") + AWord;
    return LText;
}

//--- Folding ---------------------------------------------------------------------

TEST(IdHeaderListFolding, FoldsAtTheFoldLength) {
    TIdHeaderList LList(QuoteMIME);
    EXPECT_EQ(LList.FoldLength(), 78);
    // "X-Long: " and fifteen words make 82 characters; the 78th is a blank.
    LList.AddValue("X-Long", Words(15));
    EXPECT_EQ(LinesOf(LList), (std::vector<String>{"X-Long: " + Words(14), " abcd"}));
    EXPECT_EQ(LList.GetValue("x-long"), Words(15));

    // A line of exactly 78 characters stays whole.
    TIdHeaderList LExact(QuoteMIME);
    LExact.AddValue("X-Long", Words(13) + " abcde");
    EXPECT_EQ(LExact.Count(), 1);
    EXPECT_EQ(LExact.Strings(0).size(), 78u);

    // Long texts fold more than once; every continuation begins with one blank.
    TIdHeaderList LLong(QuoteRFC822);
    LLong.AddValue("Subject", Words(60, "word"));
    ASSERT_GE(LLong.Count(), 4);
    for (int32_t I = 0; I < LLong.Count(); ++I) {
        EXPECT_LE(LLong.Strings(I).size(), 78u) << I;
        if (I > 0) {
            EXPECT_EQ(LLong.Strings(I)[0], ' ');
            EXPECT_NE(LLong.Strings(I)[1], ' ');
        }
    }
    EXPECT_EQ(LLong.GetValue("Subject"), Words(60, "word"));
}

TEST(IdHeaderListFolding, BreakCharactersAndQuotes) {
    // Without break characters in the value, the blank of ": " is the only
    // place to break.
    TIdHeaderList LList(QuoteMIME);
    const String LToken(90, 'x');
    LList.AddValue("Authorization", LToken);
    EXPECT_EQ(LinesOf(LList), (std::vector<String>{"Authorization:", " " + LToken}));
    EXPECT_EQ(LList.GetValue("Authorization"), LToken);

    // Commas break too; quoted text never.
    TIdHeaderList LCommas(QuoteMIME);
    LCommas.AddValue("To", Words(10, "a@example.com,") + "z");
    for (int32_t I = 1; I < LCommas.Count(); ++I) EXPECT_EQ(LCommas.Strings(I)[0], ' ');
    EXPECT_GT(LCommas.Count(), 1);
    TIdHeaderList LQuoted(QuoteMIME);
    const String LValue = "attachment; filename=\"" + Words(20) + "\"";
    LQuoted.AddValue("Content-Disposition", LValue);
    EXPECT_EQ(LQuoted.Count(), 1);

    // An HTTP list never folds.
    TIdHeaderList LHttp(QuoteHTTP);
    EXPECT_EQ(LHttp.FoldLength(), INT32_MAX);
    LHttp.AddValue("Cookie", Words(100));
    EXPECT_EQ(LHttp.Count(), 1);

    // A fold already in the value is kept as one.
    TIdHeaderList LFolded(QuoteHTTP);
    LFolded.AddValue("X", "a\r\n b\r\n\tc");
    EXPECT_EQ(LinesOf(LFolded), (std::vector<String>{"X: a", " b", "\tc"}));
    EXPECT_EQ(LFolded.GetValue("X"), "a b c");
}

TEST(IdHeaderListFolding, FoldLinesOff) {
    TIdHeaderList LList(QuoteMIME);
    LList.SetFoldLines(false);
    LList.AddValue("X-Long", Words(30));
    EXPECT_EQ(LList.Count(), 1);
    // Setting overwrites the header line; its continuation lines stay.
    LList.Clear();
    LList.AddStrings({"A: 1", " 2", "B: 3"});
    LList.SetValue("A", "9");
    EXPECT_EQ(LinesOf(LList), (std::vector<String>{"A: 9", " 2", "B: 3"}));
    LList.SetValue("A", "");
    EXPECT_EQ(LinesOf(LList), (std::vector<String>{" 2", "B: 3"}));
}

//--- Reading and writing ---------------------------------------------------------

TEST(IdHeaderList, ReadsUnfoldedValues) {
    TIdHeaderList LList(QuoteHTTP);
    LList.AddStrings({"Content-Type: text/html;", " charset=utf-8", "Set-Cookie: a=1", "Name : v",
                      "Set-Cookie:b=2", "\tfolded", "garbage", "Empty:"});
    EXPECT_EQ(LList.GetValue("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(LList.GetName(0), "Content-Type");
    EXPECT_EQ(LList.GetName(1), "");
    EXPECT_EQ(LList.GetName(3), "Name ");
    EXPECT_EQ(LList.IndexOfName("Name"), -1);
    EXPECT_EQ(LList.IndexOfName("Name "), 3);
    EXPECT_EQ(LList.IndexOfName("SET-COOKIE"), 2);
    EXPECT_EQ(LList.GetValue("Missing"), "");
    EXPECT_EQ(LList.GetValue("Empty"), "");

    TStringList LCookies;
    LList.Extract("Set-Cookie", &LCookies);
    EXPECT_EQ(LinesOf(LCookies), (std::vector<String>{"a=1", "b=2 folded"}));
    LList.Extract("Set-Cookie", nullptr);

    TStringList LStd;
    LList.ConvertToStdValues(LStd);
    EXPECT_EQ(LinesOf(LStd), (std::vector<String>{"Content-Type=text/html; charset=utf-8", "Set-Cookie=a=1",
                                                  "Name =v", "Set-Cookie=b=2 folded", "=garbage", "Empty="}));

    LList.SetUnfoldLines(false);
    EXPECT_EQ(LList.GetValue("Content-Type"), "text/html;");
}

TEST(IdHeaderList, AddSetAndDelete) {
    TIdHeaderList LList(QuoteMIME);
    LList.AddValue("X", "");
    LList.AddValue("", "v");
    EXPECT_EQ(LList.Count(), 0);

    LList.AddValue("X", Words(20));
    LList.AddValue("Y", "1");
    ASSERT_EQ(LList.Count(), 3);
    // Setting replaces the header and its continuation lines in place.
    LList.SetValue("x", "short");
    EXPECT_EQ(LinesOf(LList), (std::vector<String>{"x: short", "Y: 1"}));
    LList.SetValue("Y", Words(20));
    EXPECT_EQ(LList.Count(), 3);
    LList.SetValue("Z", "new");
    EXPECT_EQ(LList.Strings(LList.Count() - 1), "Z: new");
    // An empty value deletes every line of the first such header.
    LList.SetValue("Y", "");
    EXPECT_EQ(LinesOf(LList), (std::vector<String>{"x: short", "Z: new"}));
    LList.SetValue("Missing", "");
    EXPECT_EQ(LList.Count(), 2);

    LList.SetNameValueSeparator("=");
    LList.AddValue("W", "1");
    EXPECT_EQ(LList.Strings(2), "W=1");
    EXPECT_EQ(LList.GetValue("W"), "1");
}

TEST(IdHeaderList, RefusesLineBreaksOutsideFolds) {
    const char* const KBadValues[] = {"a\r\nInjected: 1", "a\nb", "a\rb", "a\r\n", "a\r\nb", "\r\n x\n"};
    for (const char* LBad : KBadValues) {
        TIdHeaderList LList(QuoteHTTP);
        EXPECT_THROW(LList.AddValue("X", LBad), EIdException) << LBad;
        EXPECT_THROW(LList.SetValue("X", LBad), EIdException) << LBad;
        EXPECT_EQ(LList.Count(), 0);
    }
    TIdHeaderList LList(QuoteHTTP);
    EXPECT_THROW(LList.AddValue("X", String("a\0b", 3)), EIdException);
    EXPECT_THROW(LList.AddValue("X\r\nY", "v"), EIdException);
    EXPECT_THROW(LList.AddValue("X\r\n Y", "v"), EIdException);
    EXPECT_THROW(LList.SetValue(String("X\0", 2), "v"), EIdException);
    // Through the other writers as well.
    LList.AddValue("Content-Type", "multipart/form-data");
    EXPECT_THROW(LList.SetParam("Content-Type", "boundary", "x\r\nEvil: 1"), EIdException);
    EXPECT_THROW(LList.SetAllParams("Content-Type", "a=1\r\nEvil: 1"), EIdException);
    TStringList LStd;
    LStd.Add("Good=1");
    LStd.Add("Bad=a\nb");
    EXPECT_THROW(LList.AddStdValues(LStd), EIdException);
    EXPECT_EQ(LList.GetValue("Content-Type"), "multipart/form-data");
    // Folds stay allowed.
    LList.SetValue("X", "a\r\n\tb");
    EXPECT_EQ(LList.GetValue("X"), "a b");
}

// A fold that carries nothing would become an empty line on the wire once
// its blanks are trimmed, and an empty line ends the header section.
TEST(IdHeaderList, RefusesFoldsThatCarryNothing) {
    const char* const KBadValues[] = {
        "a\r\n ",     "a\r\n\t",        "a\r\n \t  ",  "hi\r\n \r\n Bcc: x@example.com",
        "a\r\n \r\n b", "\r\n ",       "a\r\n b\r\n ", "a\r\n  \r\nBcc: x@example.com",
    };
    for (const char* LBad : KBadValues) {
        for (TIdHeaderQuotingType LType : {QuoteHTTP, QuoteMIME}) {
            TIdHeaderList LList(LType);
            EXPECT_THROW(LList.AddValue("Subject", LBad), EIdException) << LBad;
            EXPECT_THROW(LList.SetValue("Subject", LBad), EIdException) << LBad;
            EXPECT_EQ(LList.Count(), 0) << LBad;
        }
    }
    // A fold followed by text stays a fold, blanks before the text included.
    TIdHeaderList LList(QuoteMIME);
    LList.AddValue("Subject", "a\r\n   b \r\n\t c");
    EXPECT_EQ(LinesOf(LList), (std::vector<String>{"Subject: a", "   b", "\t c"}));
    EXPECT_EQ(LList.GetValue("Subject"), "a b c");
}

// Folding breaks at blanks; where they stand before a fold of the value or
// at its end, no line of blanks (an empty line once trimmed) may come of it.
TEST(IdHeaderListFolding, NoLineOfBlanks) {
    struct TCase {
        size_t Letters;
        size_t Blanks;
        const char* Tail;
        const char* Value;
    };
    // The break falls on the blanks after the letters.
    const TCase KCases[] = {
        {69, 3, "\r\n x", " x"},  {70, 2, "\r\n x", " x"}, {71, 1, "\r\n x", " x"},
        {70, 3, "\r\n\tx", " x"}, {71, 1, ",\r\n x", " , x"}, {80, 1, "", ""},
        {80, 70, "", ""},          {80, 200, "", ""},
    };
    for (const TCase& C : KCases) {
        String LLetters(C.Letters, 'a');
        LLetters[C.Letters / 2] = ' ';
        TIdHeaderList LList(QuoteMIME);
        LList.AddValue("S", LLetters + String(C.Blanks, ' ') + C.Tail);
        LList.AddValue("Next", "1");
        for (int32_t I = 0; I < LList.Count(); ++I)
            EXPECT_FALSE(Trim(LList.Strings(I)).empty()) << C.Letters << " " << C.Blanks << " " << I;
        EXPECT_EQ(LList.GetValue("S"), LLetters + C.Value) << C.Letters << " " << C.Blanks;
        EXPECT_EQ(LList.GetValue("Next"), "1");
    }
}

// A name with a blank, a TAB or a ":" would be read back as part of the
// header line before it, or as another header.
TEST(IdHeaderList, RefusesNamesWithBlanksOrColons) {
    const char* const KBadNames[] = {" X-Evil", "X-Evil ", "X Evil", "\tX", "X\t", "X:Y", "X:", "Bcc: x"};
    for (const char* LBad : KBadNames) {
        TIdHeaderList LList(QuoteHTTP);
        LList.AddValue("Authorization", "Bearer secret");
        EXPECT_THROW(LList.AddValue(LBad, "1"), EIdException) << LBad;
        EXPECT_THROW(LList.SetValue(LBad, "1"), EIdException) << LBad;
        EXPECT_EQ(LinesOf(LList), (std::vector<String>{"Authorization: Bearer secret"})) << LBad;
        EXPECT_EQ(LList.GetValue("Authorization"), "Bearer secret") << LBad;
    }
    // Pseudo-headers start with ":"; names may hold other punctuation.
    TIdHeaderList LList(QuoteHTTP);
    LList.AddValue(":authority", "example.com");
    LList.SetValue(":path", "/");
    LList.AddValue("X-A.b_c~1!#$%&'*+^`|", "v");
    EXPECT_EQ(LinesOf(LList), (std::vector<String>{":authority: example.com", ":path: /", "X-A.b_c~1!#$%&'*+^`|: v"}));
    EXPECT_THROW(LList.AddValue("::x", "1"), EIdException);
    // Deleting by such a name finds nothing and is no error.
    LList.SetValue(" X", "");
    EXPECT_EQ(LList.Count(), 3);
}

TEST(IdHeaderList, CopiesBetweenLists) {
    TStringList LStd;
    LStd.AddStrings({"A=1", "B=x=y", "novalue", "C="});
    TIdHeaderList LList(QuoteHTTP);
    LList.AddStdValues(LStd);
    EXPECT_EQ(LinesOf(LList), (std::vector<String>{"A: 1", "B: x=y"}));

    // Another header list is copied line by line; other lists as values.
    TIdHeaderList LOther(QuoteHTTP);
    LOther.AddStrings({"Raw line", " cont"});
    LList.AddStrings(LOther);
    LList.AddStrings(LStd);
    EXPECT_EQ(LinesOf(LList), (std::vector<String>{"A: 1", "B: x=y", "Raw line", " cont", "A: 1", "B: x=y"}));

    // Assigning an ordinary list makes headers of its pairs; a string list
    // assigned from a header list takes its lines as they are.
    TIdHeaderList LAssigned(QuoteHTTP);
    LAssigned.Add("stale");
    LAssigned.Assign(LStd);
    EXPECT_EQ(LinesOf(LAssigned), (std::vector<String>{"A: 1", "B: x=y"}));
    TStringList LPlain;
    LPlain.Assign(LAssigned);
    EXPECT_EQ(LinesOf(LPlain), (std::vector<String>{"A: 1", "B: x=y"}));

    TStringList LBack;
    LBack.SetNameValueSeparator(':');
    LOther.Clear();
    LOther.AddValue("Host", "h");
    LOther.ConvertToStdValues(LBack);
    EXPECT_EQ(LinesOf(LBack), (std::vector<String>{"Host:h"}));
    TIdHeaderList LHeaders(QuoteHTTP);
    LHeaders.SetNameValueSeparator(" = ");
    LOther.ConvertToStdValues(LHeaders);
    EXPECT_EQ(LinesOf(LHeaders), (std::vector<String>{"Host = h"}));
}

//--- Parameters through the list -------------------------------------------------

TEST(IdHeaderListParams, GetAndSet) {
    TIdHeaderList LList(QuoteHTTP);
    LList.AddValue("Content-Type", "text/html; charset=\"UTF-8\"; q=1");
    EXPECT_EQ(LList.GetParam("content-type", "CHARSET"), "UTF-8");
    EXPECT_EQ(LList.GetAllParams("Content-Type"), "charset=\"UTF-8\"; q=1");
    EXPECT_EQ(LList.GetAllParams("Missing"), "");

    LList.SetParam("Content-Type", "charset", "latin1");
    EXPECT_EQ(LList.GetValue("Content-Type"), "text/html; charset=\"latin1\"; q=1");
    LList.SetParam("Content-Type", "q", "");
    LList.SetParam("Content-Type", "boundary", "a b");
    EXPECT_EQ(LList.GetValue("Content-Type"), "text/html; charset=\"latin1\"; boundary=\"a b\"");

    LList.SetAllParams("Content-Type", "x=1");
    EXPECT_EQ(LList.GetValue("Content-Type"), "text/html; x=1");
    LList.SetAllParams("Content-Type", "");
    EXPECT_EQ(LList.GetValue("Content-Type"), "text/html");
    LList.SetAllParams("Missing", "x=1");
    EXPECT_EQ(LList.IndexOfName("Missing"), -1);
    LList.SetParam("Missing", "x", "1");
    EXPECT_EQ(LList.IndexOfName("Missing"), -1);
}

TEST(IdHeaderListParams, QuotingTypePerHeader) {
    // A mail header list quotes MIME parameters by the MIME rules (a "." is
    // plain there) and the other headers by RFC 822 (where it is not).
    struct TCase {
        TIdHeaderQuotingType ListType;
        const char* Header;
        const char* Expected;
    };
    const TCase KCases[] = {
        {QuoteRFC822, "Content-Type", "a/b; name=f.txt"},
        {QuoteRFC822, "Content-Disposition", "a/b; name=f.txt"},
        {QuoteRFC822, "X-Other", "a/b; name=\"f.txt\""},
        {QuoteMIME, "content-disposition", "a/b; name=f.txt"},
        {QuoteMIME, "X-Other", "a/b; name=\"f.txt\""},
        {QuoteHTTP, "X-Other", "a/b; name=f.txt"},
        {QuotePlain, "Content-Type", "a/b; name=f.txt"},
    };
    for (const TCase& C : KCases) {
        TIdHeaderList LList(C.ListType);
        LList.AddValue(C.Header, "a/b");
        LList.SetParam(C.Header, "name", "f.txt");
        EXPECT_EQ(LList.GetValue(C.Header), C.Expected) << C.ListType << " " << C.Header;
        EXPECT_EQ(LList.GetParam(C.Header, "name"), "f.txt");
    }
}

//--- Parameter routines -------------------------------------------------------------

TEST(IdHeaderParams, Parse) {
    struct TCase {
        const char* Value;
        TIdHeaderQuotingType Type;
        std::vector<String> Pairs;  // a "*" after the value marks a quoted one
    };
    const TCase KCases[] = {
        {"text/html; charset=utf-8", QuoteMIME, {"charset=utf-8"}},
        {"a; b=\"x y\"; c=2", QuoteMIME, {"b=x y*", "c=2"}},
        {"a; b=\"x\\\"y\\\\z\" ; c=2", QuoteMIME, {"b=x\"y\\z*", "c=2"}},
        {"a; b=\"ends\\", QuoteMIME, {"b=*"}},
        {"a; b=\"unterminated; c=2", QuoteMIME, {"b=*", "c=2"}},
        {"a; b=\"\"; c", QuoteMIME, {"b=*"}},
        {"a; b=x y=z", QuoteMIME, {"b=x", "y=z"}},
        {"a; b = x ; c=3", QuoteMIME, {"b=x", "c=3"}},
        {"a; b=x;; ;c=3;", QuoteMIME, {"b=x", "c=3"}},
        {"a;b=;c=3", QuoteMIME, {"c=3"}},
        {"a; B=1; b=2", QuoteMIME, {"B=1", "b=2"}},
        // The specials of each type end a bare value.
        {"a; b=x,c=d", QuoteMIME, {"b=x", ",c=d"}},
        {"a; b=x,c=d", QuotePlain, {"b=x,c=d"}},
        {"a; b=x/y", QuoteHTTP, {"b=x"}},
        {"a; b=x/y", QuotePlain, {"b=x/y"}},
        {"a; b=v.1", QuoteRFC822, {"b=v"}},
        {"a; b=v.1", QuoteMIME, {"b=v.1"}},
        {"a; b=x{y}", QuoteHTTP, {"b=x"}},
        {"a; b=x{y}", QuoteMIME, {"b=x{y}"}},
        {"no params", QuoteMIME, {}},
        {"", QuoteMIME, {}},
    };
    for (const TCase& C : KCases) {
        TStringList LList;
        ParseHeaderSubItems(C.Value, LList, C.Type);
        std::vector<String> LPairs;
        for (int32_t I = 0; I < LList.Count(); ++I)
            LPairs.push_back(LList.Strings(I) + (ObjectToInt(LList.Objects(I)) ? "*" : ""));
        EXPECT_EQ(LPairs, C.Pairs) << C.Value;
    }
    EXPECT_EQ(HeaderSubItemValue("text/plain; charset=\"utf-8\"", "CHARSET", QuoteMIME), "utf-8");
    EXPECT_EQ(HeaderSubItemValue("a; B=1; b=2", "b", QuoteMIME), "1");
    EXPECT_EQ(HeaderSubItemValue("a; b=1", "c", QuoteMIME), "");
    EXPECT_EQ(HeaderMainValue("  text/html ; x=1"), "text/html");
    EXPECT_EQ(HeaderMainValue(" text/plain "), "text/plain");
}

TEST(IdHeaderParams, SetQuotesAsEachTypeRequires) {
    struct TCase {
        const char* Value;
        const char* Param;
        const char* NewValue;
        TIdHeaderQuotingType Type;
        const char* Expected;
        const char* Old;
    };
    const TCase KCases[] = {
        {"multipart/form-data", "boundary", "a b", QuoteMIME, "multipart/form-data; boundary=\"a b\"", ""},
        {"multipart/form-data", "boundary", "----x", QuoteMIME, "multipart/form-data; boundary=----x", ""},
        {"; a=1", "a", "2", QuoteMIME, "", "1"},
        {"text/plain; charset=\"utf-8\"", "charset", "latin1", QuoteMIME, "text/plain; charset=\"latin1\"", "utf-8"},
        {"text/plain; Charset=utf-8", "charset", "  koi8-r  ", QuoteMIME, "text/plain; Charset=koi8-r", "utf-8"},
        {"text/plain; charset=utf-8; x=1", "charset", "", QuoteMIME, "text/plain; x=1", "utf-8"},
        {"text/plain ; ", "x", "", QuoteMIME, "text/plain ; ", ""},
        {"text/plain", "x", "a\"b", QuotePlain, "text/plain; x=\"a\\\"b\"", ""},
        {"text/plain", "x", "letters", QuotePlain, "text/plain; x=letters", ""},
        {"text/plain", "x", "a\\b", QuoteHTTP, "text/plain; x=\"a\\\\b\"", ""},
        {"text/plain", "x", "a\rb", QuoteRFC822, "text/plain; x=\"a\\\rb\"", ""},
        {"text/plain", "x", "a\rb", QuoteHTTP, "text/plain; x=\"a\rb\"", ""},
        {"text/plain", "x", "a=b", QuoteMIME, "text/plain; x=\"a=b\"", ""},
        {"text/plain", "x", "a=b", QuoteRFC822, "text/plain; x=a=b", ""},
        {"text/plain", "x", "a{b}", QuoteHTTP, "text/plain; x=\"a{b}\"", ""},
        {"text/plain", "x", "a.b", QuoteRFC822, "text/plain; x=\"a.b\"", ""},
        {"text/plain", "x", "\u00e9t\u00e9", QuoteHTTP, "text/plain; x=\u00e9t\u00e9", ""},
    };
    for (const TCase& C : KCases) {
        String LOld = "unset";
        EXPECT_EQ(SetHeaderSubItem(C.Value, C.Param, C.NewValue, LOld, C.Type), C.Expected) << C.Value;
        EXPECT_EQ(LOld, C.Old) << C.Value;
    }
    String LOld;
    EXPECT_EQ(DeleteHeaderSubItem("a/b; x=1; y=2", "X", LOld, QuoteMIME), "a/b; y=2");
    EXPECT_EQ(LOld, "1");
    EXPECT_EQ(SetHeaderSubItem("a/b", "y", "2", QuoteMIME), "a/b; y=2");
    // An empty value flagged as quoted is still written empty.
    EXPECT_EQ(SetHeaderSubItem("a/b; e=\"\"", "y", "2", QuoteMIME), "a/b; e=; y=2");
}

}  // namespace
}  // namespace qzv
