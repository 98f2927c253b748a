/*
 * Tests of the text helpers behind the HTTP server: taking the query out of a request's header
 * lines, finding a multipart boundary, percent and form coding, and HTML escaping. Each helper is
 * called directly with literal text, and its result is compared with the exact string expected, so
 * no server or connection is involved. Several tests walk a table of cases and add the input to
 * the failure message.
 */
#include "websocket/server/qzvHTTP_Helpers.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/text/qzvIdHeaderList.h"

namespace qzv {
namespace {

// The first line decides how a list is read. For a request line, the query runs from the "?" to
// the blank before the version, and later lines don't count: the "?b=c" of the Referer is not
// picked up.
TEST(HTTPHelpers, RequestQueryOfHTTP1AndHTTP2Requests) {
    struct TCase {
        std::vector<String> Lines;
        String Query;
    };
    const TCase KCases[] = {
        {{"GET /auth?x=1&y=2 HTTP/1.1", "Host: a"}, "x=1&y=2"},
        {{"GET /auth HTTP/1.1", "Referer: /a?b=c"}, ""},
        {{"GET /a?b?c=d HTTP/1.1"}, "b?c=d"},  // the first "?" splits
        {{"GET /a? HTTP/1.1"}, ""},
        {{"POST /token?grant_type=code"}, "grant_type=code"},  // no version: to the end
        {{":method=GET", ":scheme=https", ":path=/auth?x=1"}, "x=1"},
        {{":method=GET", ":path=/auth?x=1&y=a%20b"}, "x=1&y=a%20b"},
        {{":method=GET", ":path=/auth"}, ""},
        {{":method=GET", ":scheme=https"}, ""},  // no ":path"
        // Only a list whose first line is ":method" is read as HTTP/2.
        {{"GET /a HTTP/2", ":path=/b?c=d"}, ""},
        {{}, ""},
    };
    for (const TCase& C : KCases) {
        TStringList L;
        for (const String& S : C.Lines) L.Add(S);
        EXPECT_EQ(GetRequestQuery(L), C.Query) << L.Text();
    }
}

// The header list class is passed to the same function as the plain list above, so a request line,
// which has no "name: value" form, must come through it unchanged.
TEST(HTTPHelpers, RequestQueryOfAHeaderList) {
    TIdHeaderList L(QuoteHTTP);
    L.Add("GET /cb?code=abc&state=x HTTP/1.1");
    L.Add("Host: 127.0.0.1:8080");
    EXPECT_EQ(GetRequestQuery(L), "code=abc&state=x");
}

// The type is cut into items, and an item counts when it begins with "boundary=" in upper or lower
// case. That is why "xboundary=abc" gives nothing and "boundary = abc" falls apart into pieces
// that don't match. An unclosed quote runs to the end of the text, and the first of two boundaries
// wins.
TEST(HTTPHelpers, ContentBoundary) {
    struct TCase {
        String ContentType;
        String Boundary;
    };
    const TCase KCases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data;boundary=abc;charset=utf-8", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundaryX3b", "----WebKitFormBoundaryX3b"},
        {"multipart/form-data; BOUNDARY=abc", "abc"},
        {"multipart/form-data; boundary=\"abc\"", "abc"},
        {"multipart/form-data; boundary=\"a b;c\"", "a b;c"},  // quoted: blanks and ";" stay
        {"multipart/form-data; boundary=abc def", "abc"},    // a blank ends an unquoted value
        {"multipart/form-data;\tboundary=abc\r\n", "abc"},   // control characters split
        {"multipart/form-data;\x01" "boundary=abc\x7f", "abc"},
        {"multipart/form-data; boundary=", ""},
        {"multipart/form-data; boundary = abc", ""},  // blanks around "=" split the item
        {"multipart/form-data; xboundary=abc", ""},
        {"multipart/form-data", ""},
        {"", ""},
        {"multipart/form-data; boundary=\"unclosed", "unclosed"},
        {"multipart/form-data; boundary=first; boundary=second", "first"},
    };
    for (const TCase& C : KCases) EXPECT_EQ(GetContentBoundary(C.ContentType), C.Boundary) << C.ContentType;
}

TEST(HTTPHelpers, EncodeURLPathEscapesEverythingButUnreservedCharacters) {
    struct TCase {
        String Text;
        String Encoded;
    };
    // The row with a zero byte passes its length of 2, because a bare literal would be taken to
    // end at that byte.
    const TCase KCases[] = {
        {"a b/c:d", "a%20b%2Fc%3Ad"},
        {"AZaz09-._~", "AZaz09-._~"},
        // Each of these would end the value or start another parameter.
        {"read&admin=1", "read%26admin%3D1"},
        {"x?y#z", "x%3Fy%23z"},
        {"a+b", "a%2Bb"},
        {"100%25", "100%2525"},  // an escape is escaped again, never kept
        {"openid email profile", "openid%20email%20profile"},
        {"\xC3\xB1", "%C3%B1"},                 // UTF-8 bytes, upper-case hex
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},   // outside the BMP: four bytes, no surrogates
        {String("\0\x7f", 2), "%00%7F"},
        {"", ""},
    };
    for (const TCase& C : KCases) EXPECT_EQ(EncodeURLPath(C.Text), C.Encoded) << C.Text;
}

// Since a blank becomes "+", a real "+" has to become "%2B", or decoding would turn it into a
// blank. "%" is escaped as well, so "%20" is written as "%2520".
TEST(HTTPHelpers, EncodeFormValueWritesBlanksAsPlus) {
    EXPECT_EQ(EncodeFormValue("openid email"), "openid+email");
    EXPECT_EQ(EncodeFormValue("a+b /c=d&e"), "a%2Bb+%2Fc%3Dd%26e");
    EXPECT_EQ(EncodeFormValue("%20 %2520"), "%2520+%252520");
}

// A "%" without two hex digits behind it stays as text, and decoding goes on after it: "%zz%41"
// keeps "%zz" and turns "%41" into "A".
TEST(HTTPHelpers, FormValuesAndItemsDecode) {
    struct TRow {
        const char* Encoded;
        const char* Decoded;
    } const Rows[] = {
        {"a+b", "a b"},           {"a%20b", "a b"},       {"%2B%26%3D", "+&="},
        {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"}, {"100%", "100%"}, {"%4", "%4"},
        {"%zz%41", "%zzA"},       {"https%3A%2F%2Fa.test%2Fcb%3Fx%3D1", "https://a.test/cb?x=1"},
    };
    for (const TRow& R : Rows) EXPECT_EQ(DecodeFormValue(R.Encoded), R.Decoded) << R.Encoded;
    // The round trip covers the characters that have a meaning in form coding, which must come
    // back as they went in.
    for (const char* L : {"a b", "+&=%", "\xC3\xA9"}) EXPECT_EQ(DecodeFormValue(EncodeFormValue(L)), L);

    TStringList L;
    // Items are split before they are decoded. The empty one between "&&" is dropped, "b" gets an
    // empty value, and both "a" items stay in order. "d%3De=f" is dropped: its name decodes to
    // "d=e", which a "name=value" line could not tell from name "d" with value "e=f".
    DecodeFormItems("a=1&&b&c=x%3Dy&d%3De=f&=g&a=2", L);
    ASSERT_EQ(5, L.Count());
    EXPECT_EQ("a=1", L.Strings(0));
    EXPECT_EQ("b=", L.Strings(1));
    EXPECT_EQ("c=x=y", L.Strings(2));
    EXPECT_EQ("=g", L.Strings(3));
    EXPECT_EQ("a=2", L.Strings(4));
}

// Each character is escaped once: "<" gives "&lt;" and not "&amp;lt;". UTF-8 bytes pass through
// unchanged.
TEST(HTTPHelpers, EscapeHTMLText) {
    EXPECT_EQ(EscapeHTMLText("<a href=\"x\">Tom & 'Jerry'</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
    EXPECT_EQ(EscapeHTMLText("plain \xC3\xA9"), "plain \xC3\xA9");
}

}  // namespace
}  // namespace qzv
