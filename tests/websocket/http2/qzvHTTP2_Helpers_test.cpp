// The HTTP/2 helpers: big-endian fields that never reach outside their
// array, octet strings, requests, cookies and push promises.
#include "websocket/http2/qzvHTTP2_Helpers.h"

#include <gtest/gtest.h>

#include "support/HexBytes.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::HexToBytes;

// One case for both directions: Value goes into Count octets, and Octets is the same number in
// lower-case hex. Value has 64 bits because 4294967295, the largest four-octet number, would not
// fit in an int32_t.
struct TBigEndianRow {
    int64_t Value;
    int32_t Count;
    const char* Octets;
};

TEST(HTTP2BigEndian, WritesIntoTheLastOctetsAndReadsBack) {
    const TBigEndianRow KRows[] = {
        {5, 4, "00000005"},          {16384, 3, "004000"},       {0, 2, "0000"},
        {255, 1, "ff"},              {256, 2, "0100"},           {65535, 2, "ffff"},
        {65536, 3, "010000"},        {16777215, 3, "ffffff"},    {16777216, 4, "01000000"},
        {2147483647, 4, "7fffffff"}, {4294967295, 4, "ffffffff"}, {7, 4, "00000007"},
    };
    for (const TBigEndianRow& R : KRows) {
        SCOPED_TRACE(R.Value);
        // The array is two octets longer than the field and the field starts at index 1, so an
        // 0xEE guard stands on either side of it. For 16384 in three octets the whole must read
        // ee004000ee; a write one place off would damage a guard.
        TIdBytes B(static_cast<size_t>(R.Count) + 2, 0xEE);
        WriteBigEndian(R.Value, 1, R.Count, B);
        EXPECT_EQ(BytesToLowerHex(B), "ee" + std::string(R.Octets) + "ee");
        // The argument order differs between the two: the reader takes the count before the index,
        // the writer the index before the count.
        EXPECT_EQ(ReadBigEndian(B, R.Count, 1), static_cast<uint32_t>(R.Value));
    }
}

TEST(HTTP2BigEndian, ANegativeValueLeavesZeros) {
    TIdBytes B = HexToBytes("ffffffff");
    // A negative value is not refused like one that is too large: the field is overwritten with
    // zeros. The array starts as ff so that a call which wrote nothing would show.
    WriteBigEndian(-1, 0, 4, B);
    EXPECT_EQ(BytesToLowerHex(B), "00000000");
}

TEST(HTTP2BigEndian, ReadsOnlyOneToFourOctets) {
    const TIdBytes B = HexToBytes("0102030405");
    // A count outside 1 to 4 gives 0 instead of raising, even where, as with 5 here, the array
    // holds that many octets.
    EXPECT_EQ(ReadBigEndian(B, 0, 0), 0u);
    EXPECT_EQ(ReadBigEndian(B, 5, 0), 0u);
    // Index 4 plus one octet ends exactly at the array's length of 5, which is still allowed.
    EXPECT_EQ(ReadBigEndian(B, 1, 4), 5u);
}

TEST(HTTP2BigEndian, RefusesWhatLiesOutsideTheArrayOrDoesNotFit) {
    TIdBytes B = HexToBytes("aabbccdd");
    // Index 1 plus four octets would end at 5, one past this array of four.
    EXPECT_THROW(ReadBigEndian(B, 4, 1), EArgumentOutOfRangeException);
    EXPECT_THROW(ReadBigEndian(B, 2, -1), EArgumentOutOfRangeException);
    EXPECT_THROW(ReadBigEndian(TIdBytes(), 1, 0), EArgumentOutOfRangeException);
    EXPECT_THROW(WriteBigEndian(1, 2, 3, B), EArgumentOutOfRangeException);
    EXPECT_THROW(WriteBigEndian(1, -1, 2, B), EArgumentOutOfRangeException);
    // From here on the field lies inside the array and only the value is too big: 256 is one more
    // than an octet holds, 16777216 one more than three octets, and 2^32 one more than four.
    EXPECT_THROW(WriteBigEndian(256, 0, 1, B), EArgumentOutOfRangeException);
    EXPECT_THROW(WriteBigEndian(16777216, 1, 3, B), EArgumentOutOfRangeException);
    EXPECT_THROW(WriteBigEndian(int64_t(1) << 32, 0, 4, B), EArgumentOutOfRangeException);
    // Nothing was written by the refused calls.
    EXPECT_EQ(BytesToLowerHex(B), "aabbccdd");
}

TEST(HTTP2OctetStrings, CountAndCopyOctetsUnconverted) {
    // Three letters, the two UTF-8 octets of "é", a blank, 0x01 and 0xFF make eight octets. The
    // last two are no printable text, so a conversion on the way would change the hex or the
    // count.
    const String LText = "caf\xC3\xA9 \x01\xFF";
    TIdBytes B;
    AnsiStringToBytes(LText, B);
    EXPECT_EQ(BytesToLowerHex(B), "636166c3a92001ff");
    EXPECT_EQ(ASCIIByteCount(LText), 8);
    // In the system code page (1252) "é" is one octet.
    EXPECT_EQ(AnsiByteLength("caf\xC3\xA9"), 4);
}

TEST(HTTP2Exception, CarriesCodeAnswerAndStream) {
    const TqzvHTTP2Exception E(h2erFLOW_CONTROL_ERROR, "window", h2errRST_STREAM, 7);
    EXPECT_STREQ(E.what(), "window");
    EXPECT_EQ(E.ErrorCode(), h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(E.ErrorResponse(), h2errRST_STREAM);
    EXPECT_EQ(E.StreamIdentifier(), 7);
    // Without the last two arguments the exception describes an error of the whole connection: it
    // is answered with GO_AWAY and names stream 0.
    const TqzvHTTP2Exception D(h2erPROTOCOL_ERROR, "x");
    EXPECT_EQ(D.ErrorResponse(), h2errGO_AWAY);
    EXPECT_EQ(D.StreamIdentifier(), 0);
    // The ordinals are the codes on the wire.
    EXPECT_EQ(int(h2erHTTP_1_1_REQUIRED), 0xd);
    EXPECT_EQ(int(h2ftCONTINUATION), 9);
}

TEST(HTTP2Request, StartsWithItsDefaults) {
    const TqzvHTTP2Request R;
    // A new request is a HEAD, not a GET, so a caller who wants the body has to set the method.
    EXPECT_EQ(R.Method, h2meHead);
    EXPECT_EQ(R.Accept, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    EXPECT_EQ(R.UserAgent, "Mozilla/5.0 (qzvWebSockets 2023.5.0)");
    EXPECT_EQ(R.CustomHeaders().Count(), 0);
    EXPECT_EQ(R.GetCookiesHeader(), "");
}

TEST(HTTP2Request, JoinsCookiesWithoutBlanks) {
    TqzvHTTP2Request R;
    R.AddCookie("a", "1");
    R.AddCookie("b", "2");
    EXPECT_EQ(R.GetCookiesHeader(), "a=1;b=2");
    R.ClearCookies();
    EXPECT_EQ(R.GetCookiesHeader(), "");
}

TEST(HTTP2Request, AssignCopiesEveryField) {
    TqzvHTTP2Request S;
    S.ID = "id";
    // Differs from the default h2meHead, so a copy that left the method out would be noticed.
    S.Method = h2mePatch;
    S.URL = "/u";
    S.AcceptLanguage = "de";
    S.BearerAuthentication = true;
    S.BearerToken = "tok";
    S.Date = 45000.5;
    S.Host = "h";
    S.Password = "p";
    S.Redirect = true;
    S.CustomHeaders().Add("x-a: 1");
    S.AddCookie("c", "3");
    TqzvHTTP2Request D;
    D.Assign(S);
    EXPECT_EQ(D.ID, "id");
    EXPECT_EQ(D.Method, h2mePatch);
    EXPECT_EQ(D.URL, "/u");
    EXPECT_EQ(D.AcceptLanguage, "de");
    EXPECT_TRUE(D.BearerAuthentication);
    EXPECT_EQ(D.BearerToken, "tok");
    EXPECT_EQ(D.Date, 45000.5);
    EXPECT_EQ(D.Host, "h");
    EXPECT_EQ(D.Password, "p");
    EXPECT_TRUE(D.Redirect);
    EXPECT_EQ(D.CustomHeaders().Text(), "x-a: 1\r\n");
    EXPECT_EQ(D.GetCookiesHeader(), "c=3");
    TStringList L;
    // A string list is no request, so there is nothing to copy from and Assign raises instead of
    // leaving D silently unchanged.
    EXPECT_THROW(D.Assign(L), EConvertError);
}

TEST(HTTP2PushPromiseList, GivesTheLinksOfARegisteredPage) {
    TqzvHTTP2PushPromiseList L;
    TStringList LLinks;
    LLinks.Add("/a.css");
    LLinks.Add("/b.js");
    L.AddPushPromise("/index.html", LLinks);
    // A page registered without links is looked up with the same result as one that was not
    // registered, a null pointer, so callers need only one check.
    L.AddPushPromise("/empty.html", TStringList());
    LLinks.Clear();  // the list keeps its own copy
    TStringList* LFound = L.GetPushPromiseLinks("/index.html");
    ASSERT_NE(LFound, nullptr);
    EXPECT_EQ(LFound->Text(), "/a.css\r\n/b.js\r\n");
    EXPECT_EQ(L.GetPushPromiseLinks("/empty.html"), nullptr);
    // Paths are compared with their case, so the upper-case spelling is a different page.
    EXPECT_EQ(L.GetPushPromiseLinks("/INDEX.html"), nullptr);
    EXPECT_EQ(L.GetPushPromiseLinks("/missing"), nullptr);
}

}  // namespace
}  // namespace qzv
