// URI splitting and composing, backslash normalisation, and the
// percent-encoding and decoding routines.
#include "foundation/text/qzvIdURI.h"

#include <gtest/gtest.h>

#include "foundation/text/qzvIdCharsets.h"

namespace qzv {
namespace {

//--- Parsing -------------------------------------------------------------------

TEST(IdURI, ParseTable) {
    // The rows are filled by position, with the parts in the order they appear in a URI. The text
    // columns share one type, so two swapped values still compile and show up only as a failed
    // check.
    struct TCase {
        const char* Text;
        const char *Protocol, *User, *Password, *Host, *Port, *Path, *Document, *Params, *Bookmark;
        TIdIPVersion IPVersion;
    };
    // The path keeps its trailing slash and the document is what follows the last one:
    // "/a/b/c.html" gives "/a/b/" and "c.html". With a host an empty path becomes "/", while
    // "file.txt" alone has no path. Brackets are removed from an IPv6 host and set the IP version,
    // and the colons inside them do not start a port.
    const TCase KCases[] = {
        {"http://u:p@host:8080/a/b/c.html?x=1&y=2#top", "http", "u", "p", "host", "8080", "/a/b/", "c.html",
         "x=1&y=2", "top", Id_IPv4},
        {"https://[::1]/", "https", "", "", "::1", "", "/", "", "", "", Id_IPv6},
        {"http://[fe80::1]:8080/x", "http", "", "", "fe80::1", "8080", "/", "x", "", "", Id_IPv6},
        {"http://u@[fe80::1%25eth0]:99", "http", "u", "", "fe80::1%25eth0", "99", "/", "", "", "", Id_IPv6},
        {"/a/b?q", "", "", "", "", "", "/a/", "b", "q", "", Id_IPv4},
        {"relative/dir/file.txt#frag", "", "", "", "", "", "relative/dir/", "file.txt", "", "frag", Id_IPv4},
        {"file.txt", "", "", "", "", "", "", "file.txt", "", "", Id_IPv4},
        {"http://host", "http", "", "", "host", "", "/", "", "", "", Id_IPv4},
        {"http://host?x=1", "http", "", "", "host", "", "/", "", "x=1", "", Id_IPv4},
        {"http://host:/x", "http", "", "", "host", "", "/", "x", "", "", Id_IPv4},
        {"//host/x", "", "", "", "host", "", "/", "x", "", "", Id_IPv4},
        // User info ends at the last "@"; a password needs a user name.
        {"http://a@b@host/", "http", "a@b", "", "host", "", "/", "", "", "", Id_IPv4},
        {"http://a:b:c@host/", "http", "a", "b:c", "host", "", "/", "", "", "", Id_IPv4},
        {"http://:pw@host/", "http", "", "", "host", "", "/", "", "", "", Id_IPv4},
        // A "?" after the first "#" belongs to the fragment.
        {"http://host/p#frag?x", "http", "", "", "host", "", "/", "p", "", "frag?x", Id_IPv4},
        {"http://host/a?x#y", "http", "", "", "host", "", "/", "a", "x", "y", Id_IPv4},
        {"http://host/a#b", "http", "", "", "host", "", "/", "a", "", "b", Id_IPv4},
        // Backslashes before the query are path separators.
        {"http://h\\a\\b?x\\y", "http", "", "", "h", "", "/a/", "b", "x\\y", "", Id_IPv4},
        // Escapes are kept as written.
        {"http://h/a%20b/c%2Fd?q=%41", "http", "", "", "h", "", "/a%20b/", "c%2Fd", "q=%41", "", Id_IPv4},
        {"HTTP://H:80/", "HTTP", "", "", "H", "80", "/", "", "", "", Id_IPv4},
    };
    for (const TCase& C : KCases) {
        // Parsing keeps what was written: the last row still has "HTTP" in capitals and port 80. A
        // default port is dropped only when composing, as ComposeTable shows.
        const TIdURI LURI(C.Text);
        EXPECT_EQ(LURI.Protocol(), C.Protocol) << C.Text;
        EXPECT_EQ(LURI.Username(), C.User) << C.Text;
        EXPECT_EQ(LURI.Password(), C.Password) << C.Text;
        EXPECT_EQ(LURI.Host(), C.Host) << C.Text;
        EXPECT_EQ(LURI.Port(), C.Port) << C.Text;
        EXPECT_EQ(LURI.Path(), C.Path) << C.Text;
        EXPECT_EQ(LURI.Document(), C.Document) << C.Text;
        EXPECT_EQ(LURI.Params(), C.Params) << C.Text;
        EXPECT_EQ(LURI.Bookmark(), C.Bookmark) << C.Text;
        EXPECT_EQ(LURI.IPVersion(), C.IPVersion) << C.Text;
    }
}

// "://" after text that is no scheme does not make a URI absolute: a
// relative target must not name another host.
TEST(IdURI, SchemeBeforeTheSeparator) {
    struct TCase {
        const char *Text, *Protocol, *Host, *Path, *Document, *Params;
    };
    const TCase KCases[] = {
        {"/path?next=http://evil.example/x", "", "", "/", "path", "next=http://evil.example/x"},
        {"path?u=http://evil.example", "", "", "", "path", "u=http://evil.example"},
        {"a/b:c://evil.example/x", "", "", "a/b:c://evil.example/", "x", ""},
        {"://host/x", "", "", "://host/", "x", ""},
        {"1http://host/x", "", "", "1http://host/", "x", ""},
        {"-a://host/x", "", "", "-a://host/", "x", ""},
        {"a b://host/x", "", "", "a b://host/", "x", ""},
        // A network-path reference keeps its host even with a "://" later.
        {"//host/x?u=http://evil.example", "", "host", "/", "x", "u=http://evil.example"},
        // Scheme characters: a letter, then letters, digits, "+", "-", ".".
        {"svn+ssh://host/x", "svn+ssh", "host", "/", "x", ""},
        {"a.b-c9://host/x", "a.b-c9", "host", "/", "x", ""},
        {"H://host", "H", "host", "/", "", ""},
    };
    for (const TCase& C : KCases) {
        TIdURI LURI(C.Text);
        EXPECT_EQ(LURI.Protocol(), C.Protocol) << C.Text;
        EXPECT_EQ(LURI.Host(), C.Host) << C.Text;
        EXPECT_EQ(LURI.Path(), C.Path) << C.Text;
        EXPECT_EQ(LURI.Document(), C.Document) << C.Text;
        EXPECT_EQ(LURI.Params(), C.Params) << C.Text;
        // An empty expected protocol marks a row that cannot be composed. This includes
        // "//host/x", which has a host but still no protocol.
        if (*C.Protocol == '\0') {
            EXPECT_THROW(LURI.GetFullURI(), EIdURIException) << C.Text;
        }
    }
}

// The fragment starts at the first "#" unless a "?" stands before it.
TEST(IdURI, FragmentBeforeQuery) {
    // Full is the recomposed URI, or nullptr for the rows without a protocol, where composing
    // would throw.
    struct TCase {
        const char *Text, *Host, *Document, *Params, *Bookmark, *Full;
    };
    const TCase KCases[] = {
        {"http://host#frag?x", "host", "", "", "frag?x", "http://host/#frag?x"},
        {"http://host:81#f", "host", "", "", "f", "http://host:81/#f"},
        {"http://u@host#f@evil.example/x", "host", "", "", "f@evil.example/x", "http://u@host/#f@evil.example/x"},
        {"http://host/a#b?c#d", "host", "a", "", "b?c#d", "http://host/a#b?c#d"},
        {"http://host/a?b#c?d", "host", "a", "b", "c?d", "http://host/a?b#c?d"},
        {"doc#x?y", "", "doc", "", "x?y", nullptr},
        {"doc?x#y", "", "doc", "x", "y", nullptr},
    };
    for (const TCase& C : KCases) {
        TIdURI LURI(C.Text);
        EXPECT_EQ(LURI.Host(), C.Host) << C.Text;
        EXPECT_EQ(LURI.Document(), C.Document) << C.Text;
        EXPECT_EQ(LURI.Params(), C.Params) << C.Text;
        EXPECT_EQ(LURI.Bookmark(), C.Bookmark) << C.Text;
        if (C.Full) {
            EXPECT_EQ(LURI.GetFullURI(), C.Full) << C.Text;
        }
    }
}

TEST(IdURI, SettingAgainClearsEveryPart) {
    // The first URI fills every part and uses an IPv6 host, so a value left over from it would
    // show after the second call. "x" sets nothing but the document.
    TIdURI LURI("https://u:p@[::1]:8443/a/b?c#d");
    LURI.SetURI("x");
    EXPECT_EQ(LURI.Protocol(), "");
    EXPECT_EQ(LURI.Username(), "");
    EXPECT_EQ(LURI.Password(), "");
    EXPECT_EQ(LURI.Host(), "");
    EXPECT_EQ(LURI.Port(), "");
    EXPECT_EQ(LURI.Path(), "");
    EXPECT_EQ(LURI.Params(), "");
    EXPECT_EQ(LURI.Bookmark(), "");
    // The IP version is reset too; a stale Id_IPv6 would describe a host that is no longer there.
    EXPECT_EQ(LURI.IPVersion(), Id_IPv4);
    EXPECT_EQ(LURI.Document(), "x");
}

TEST(IdURI, NormalizePath) {
    struct TCase {
        const char* Text;
        const char* Expected;
    };
    // Conversion stops at the first "?" or "#", so backslashes in a query or fragment survive. A
    // double backslash straight after a colon is kept as well: c:\\x\y becomes c:\\x/y, whereas
    // c:\x\y becomes c:/x/y. Without a colon before it, as in \\server\share, the leading pair is
    // converted.
    const TCase KCases[] = {
        {"http://h\\a\\b?x\\y", "http://h/a/b?x\\y"},
        {"http:\\\\h\\a", "http:\\\\h/a"},
        {"c:\\\\x\\y", "c:\\\\x/y"},
        {"c:\\x\\y", "c:/x/y"},
        {"a\\b#c\\d", "a/b#c\\d"},
        {"\\\\server\\share", "//server/share"},
        {"", ""},
    };
    for (const TCase& C : KCases) {
        // NormalizePath edits its argument in place, so each row is copied into a string first.
        String L = C.Text;
        TIdURI::NormalizePath(L);
        EXPECT_EQ(L, C.Expected) << C.Text;
    }
}

//--- Composing ---------------------------------------------------------------------

TEST(IdURI, ComposeTable) {
    // URI is the form without user info and bookmark; Full is the default result of GetFullURI,
    // which has both.
    struct TCase {
        const char* Text;
        const char* URI;
        const char* Full;
    };
    // A port is left out only when it is the default of its own protocol: 80 for http, 443 for
    // https and 21 for ftp, with the protocol matched without case. So https keeps 80, and ws
    // keeps it too. The port is compared as text, which is why "080" stays although its number is
    // 80.
    const TCase KCases[] = {
        {"HTTP://h:80/", "HTTP://h/", "HTTP://h/"},
        {"http://h:8080/", "http://h:8080/", "http://h:8080/"},
        {"ws://h:80/", "ws://h:80/", "ws://h:80/"},
        {"https://h:443/x", "https://h/x", "https://h/x"},
        {"https://h:80/x", "https://h:80/x", "https://h:80/x"},
        {"ftp://h:21/", "ftp://h/", "ftp://h/"},
        {"http://h:080/", "http://h:080/", "http://h:080/"},
        {"http://[fe80::1]:8080/x", "http://[fe80::1]:8080/x", "http://[fe80::1]:8080/x"},
        {"http://host", "http://host/", "http://host/"},
        {"http://u:p@h/x?y#z", "http://h/x?y", "http://u:p@h/x?y#z"},
        {"http://u@h/x#z", "http://h/x", "http://u@h/x#z"},
    };
    for (const TCase& C : KCases) {
        TIdURI LURI(C.Text);
        EXPECT_EQ(LURI.URI(), C.URI) << C.Text;
        EXPECT_EQ(LURI.GetFullURI(), C.Full) << C.Text;
    }
    TIdURI LURI("http://u:p@h/x?y#z");
    // The option set picks the extra parts one at a time: the bookmark alone leaves out "u:p@",
    // and the user info alone leaves out "#z".
    EXPECT_EQ(LURI.GetFullURI({ofBookmark}), "http://h/x?y#z");
    EXPECT_EQ(LURI.GetFullURI({ofAuthInfo}), "http://u:p@h/x?y");
    EXPECT_EQ(LURI.GetPathAndParams(), "/x?y");
    EXPECT_EQ(TIdURI("http://host").GetPathAndParams(), "/");
    // An empty query leaves no trailing "?", so "/a/b?" and "/a/b" give the same result here.
    EXPECT_EQ(TIdURI("/a/b?").GetPathAndParams(), "/a/b");

    // Parts set one by one.
    TIdURI LBuilt;
    // The host is set without brackets, and composing adds them for an IPv6 address. Path and
    // document are simply joined, so the slash between "api" and "v1" comes from the end of the
    // path.
    LBuilt.SetProtocol("https");
    LBuilt.SetHost("::1");
    LBuilt.SetIPVersion(Id_IPv6);
    LBuilt.SetPath("/api/");
    LBuilt.SetDocument("v1");
    LBuilt.SetParams("a=1");
    EXPECT_EQ(LBuilt.URI(), "https://[::1]/api/v1?a=1");
}

TEST(IdURI, ComposeNeedsProtocolAndHost) {
    struct TCase {
        const char* Text;
        const char* Message;
    };
    // The protocol is checked before the host: "/a/b" and the empty text lack both and report the
    // protocol. The last two rows have a protocol, so they get as far as the host check.
    const TCase KCases[] = {
        {"//host/x", "Protocol field is empty"},
        {"/a/b", "Protocol field is empty"},
        {"", "Protocol field is empty"},
        {"http://", "Host field is empty"},
        {"http:///x", "Host field is empty"},
    };
    for (const TCase& C : KCases) {
        TIdURI LURI(C.Text);
        try {
            // The result is not needed; the call is made only for the exception.
            LURI.URI();
            ADD_FAILURE() << C.Text;
        } catch (const EIdURIException& E) {
            EXPECT_EQ(E.Message(), C.Message) << C.Text;
        }
        // URLEncode works on a complete URI and refuses the same texts, unlike PathEncode and
        // ParamsEncode, which accept any fragment of text.
        EXPECT_THROW(TIdURI::URLEncode(C.Text), EIdURIException) << C.Text;
    }
}

//--- Decoding -----------------------------------------------------------------------

TEST(IdURICoders, URLDecode) {
    struct TCase {
        const char* Src;
        const char* Expected;
    };
    // "+" is not turned into a space. Neighbouring escapes are bytes of one sequence, so "%C3%A9"
    // is a single character in the default UTF-8. An escape without hex digits is dropped, as
    // "%zz" is, while one cut short by the end of the text uses the digits it has: "%4" gives 4
    // and "%u12" gives 0x12. "%u" takes the next four characters, so "%u 41 x" reads " 41 " as
    // 0x41 and leaves "x", giving "Ax".
    const TCase KCases[] = {
        {"a+b%20c%zz%u00e9", "a+b c\u00e9"},
        {"%41%4a%4A", "AJJ"},
        {"%C3%A9t%C3%A9", "\u00e9t\u00e9"},
        {"%", ""},
        {"ab%4", "ab\x04"},
        {"%u20AC", "\u20ac"},
        {"%U20ac", "\u20ac"},
        {"%u 41 x", "Ax"},
        {"%uZZZZrest", "rest"},
        {"%u12", "\x12"},
        // A pair of %u escapes is one character.
        {"%uD83D%uDE00", "\U0001F600"},
        {"%uD83D%uDE00%uD83D%uDE01", "\U0001F600\U0001F601"},
        // Characters above U+00FF stay themselves: U+022F is not "/" and
        // U+042E not ".".
        {"..\u022F..\u022Fetc", "..\u022F..\u022Fetc"},
        {"\u042E\u042E/x", "\u042E\u042E/x"},
        {"\U0001F600", "\U0001F600"},
        {"", ""},
    };
    for (const TCase& C : KCases) EXPECT_EQ(TIdURI::URLDecode(C.Src), C.Expected) << C.Src;

    // Characters up to U+00FF are their own byte, so raw form values
    // round-trip through the 8-bit encoding.
    const IIdTextEncodingPtr L8Bit = IdTextEncoding8Bit();
    EXPECT_EQ(TIdURI::URLDecode("caf\u00e9%20x", L8Bit), "caf\u00e9 x");
    // In the 8-bit encoding the single byte E9 is already a whole character, and the raw character
    // beside it gives the same result.
    EXPECT_EQ(TIdURI::URLDecode("%E9\u00e9", L8Bit), "\u00e9\u00e9");
    const IIdTextEncodingPtr L1252 = EncodingForCharset("windows-1252");
    // The charset applies to "%80", which is the euro sign in windows-1252. "%u20AC" names the
    // character directly and gives the same sign.
    EXPECT_EQ(TIdURI::URLDecode("%80%u20AC", L1252), "\u20ac\u20ac");
    EXPECT_EQ(TIdURI::URLDecode("\u20ac", L1252), "\u20ac");
}

//--- Encoding -----------------------------------------------------------------------

TEST(IdURICoders, ParamsAndPathEncode) {
    // Each source is encoded twice, once as query parameters and once as a path, with the expected
    // results side by side.
    struct TCase {
        const char* Src;
        const char* Params;
        const char* Path;
    };
    // The two results differ only for "+", which a path must escape as "%2B" and a query keeps. A
    // "%" followed by two hex digits counts as an existing escape and is left alone, letter case
    // included; any other becomes "%25", so "%41%" gives "%41%25". Byte 7F is escaped and "~",
    // just below it, is not. That source literal is split in two because the "b" would otherwise
    // be read as another digit of the hex escape.
    const TCase KCases[] = {
        {"a b&c=%41%", "a%20b&c=%41%25", "a%20b&c=%41%25"},
        {"a+b", "a+b", "a%2Bb"},
        {"\u00e9", "%C3%A9", "%C3%A9"},
        {"\U0001F600", "%F0%9F%98%80", "%F0%9F%98%80"},
        {"*<>#%\"{}|\\^[]`", "%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60", "%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60"},
        {"&=?/:;@,$!'()~", "&=?/:;@,$!'()~", "&=?/:;@,$!'()~"},
        {"\x7f", "%7F", "%7F"},
        {"a\x7f" "b~", "a%7Fb~", "a%7Fb~"},
        {"\t\r\n", "%09%0D%0A", "%09%0D%0A"},
        {"%zz%4", "%25zz%254", "%25zz%254"},
        {"%aF", "%aF", "%aF"},
        {"", "", ""},
    };
    for (const TCase& C : KCases) {
        EXPECT_EQ(TIdURI::ParamsEncode(C.Src), C.Params) << C.Src;
        EXPECT_EQ(TIdURI::PathEncode(C.Src), C.Path) << C.Src;
    }
    // The encoding decides which bytes are escaped: this character is one byte here but the two
    // bytes C3 A9 in the default UTF-8.
    EXPECT_EQ(TIdURI::ParamsEncode("\u00e9", IdTextEncoding8Bit()), "%E9");
    EXPECT_EQ(TIdURI::ParamsEncode("\u20ac", EncodingForCharset("windows-1252")), "%80");
    // Round trip through the decoder.
    const String LText = "a b/\u00e9\u20ac\U0001F600?x=1&y=%";
    // This holds because the text contains no ready-made escape. "%41" would pass through the
    // encoder unchanged and come back as "A".
    EXPECT_EQ(TIdURI::URLDecode(TIdURI::PathEncode(LText)), LText);
}

TEST(IdURICoders, URLEncode) {
    // The result is built from the URI without user info and fragment, so "#frag" disappears here
    // and "u:p@" on the next line. Slashes still separate the path, and only the spaces inside its
    // parts are escaped.
    EXPECT_EQ(TIdURI::URLEncode("http://h/a b/c d.txt?x=1 2#frag"), "http://h/a%20b/c%20d.txt?x=1%202");
    EXPECT_EQ(TIdURI::URLEncode("http://u:p@h/x"), "http://h/x");
    // Path and query go through their own rules in one call: the first "+" becomes "%2B" and the
    // one after "?" stays.
    EXPECT_EQ(TIdURI::URLEncode("http://h/a+b?c+d"), "http://h/a%2Bb?c+d");
    EXPECT_EQ(TIdURI::URLEncode("https://h:443/\u00e9"), "https://h/%C3%A9");
    // The existing "%41" is not escaped again, so a partly encoded URI can be passed in without
    // doubling its percent signs.
    EXPECT_EQ(TIdURI::URLEncode("http://h/%41 b"), "http://h/%41%20b");
    EXPECT_EQ(TIdURI::URLEncode("http://h/a\x7f?b\x7f"), "http://h/a%7F?b%7F");
}

}  // namespace
}  // namespace qzv
