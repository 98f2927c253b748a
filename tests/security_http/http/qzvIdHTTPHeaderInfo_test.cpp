// Typed HTTP headers: parsing from and writing to the raw header block, byte
// ranges, proxy credentials, copies, and the refusal of header injection.
#include "security_http/http/qzvIdHTTPHeaderInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/core/qzvIdException.h"
#include "platform/rtl/DateUtils.h"

namespace qzv {
namespace {

// Local time one hour east of GMT, so conversions show.
class HTTPHeaderInfo : public ::testing::Test {
protected:
    void SetUp() override { TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(3600)); }
    void TearDown() override { TTimeZone::SetLocal(nullptr); }
};

void LoadRaw(TIdEntityHeaderInfo& AInfo, const std::vector<String>& ALines) {
    AInfo.RawHeaders().Clear();
    for (const String& L : ALines) AInfo.RawHeaders().Add(L);
    AInfo.ParseRawHeaders();
}

std::vector<String> Lines(const TStrings& AList) {
    std::vector<String> LLines;
    for (int32_t I = 0; I < AList.Count(); ++I) LLines.push_back(AList.Strings(I));
    return LLines;
}

bool NearNow(TDateTime AValue, TDateTime AOffsetDays = 0) {
    return std::fabs(AValue - (Now() + AOffsetDays)) < 5.0 / SecsPerDay;
}

//--- Parsing -------------------------------------------------------------------------

struct TParseCase {
    std::vector<String> Lines;
    std::function<String(const TIdResponseHeaderInfo&)> Field;
    String Expected;
};

TEST_F(HTTPHeaderInfo, ParsesEveryResponseHeader) {
    using R = const TIdResponseHeaderInfo&;
    const TParseCase KCases[] = {
        {{"Cache-Control: no-cache"}, [](R H) { return H.CacheControl(); }, "no-cache"},
        {{"connection: close"}, [](R H) { return H.Connection(); }, "close"},
        {{"Content-Version: 2"}, [](R H) { return H.ContentVersion(); }, "2"},
        {{"Content-Disposition: attachment; filename=\"a.txt\""},
         [](R H) { return H.ContentDisposition(); }, "attachment; filename=\"a.txt\""},
        {{"Content-Encoding: gzip"}, [](R H) { return H.ContentEncoding(); }, "gzip"},
        {{"Content-Language: de"}, [](R H) { return H.ContentLanguage(); }, "de"},
        {{"Content-Type: multipart/mixed; boundary=\"x y\"; charset=utf-8"},
         [](R H) { return H.ContentType() + "|" + H.CharSet(); }, "multipart/mixed; boundary=\"x y\"|utf-8"},
        {{"Content-Length:  42 "}, [](R H) { return IntToStr(H.ContentLength()) + BoolToStr(H.HasContentLength()); },
         "42-1"},
        {{"Content-Length: abc"}, [](R H) { return IntToStr(H.ContentLength()) + BoolToStr(H.HasContentLength()); },
         "-10"},
        {{}, [](R H) { return IntToStr(H.ContentLength()) + BoolToStr(H.HasContentLength()); }, "-10"},
        {{"Content-Range: bytes 0-499/1234"},
         [](R H) {
             return H.ContentRangeUnits() + " " + IntToStr(H.ContentRangeStart()) + " " +
                    IntToStr(H.ContentRangeEnd()) + " " + IntToStr(H.ContentRangeInstanceLength());
         },
         "bytes 0 499 1234"},
        {{"Content-Range: bytes */1234"},
         [](R H) {
             return IntToStr(H.ContentRangeStart()) + " " + IntToStr(H.ContentRangeEnd()) + " " +
                    IntToStr(H.ContentRangeInstanceLength()) + " " + BoolToStr(H.HasContentRange());
         },
         "-1 -1 1234 0"},
        {{"Content-Range: items 5-9/*"},
         [](R H) {
             return H.ContentRangeUnits() + " " + IntToStr(H.ContentRangeStart()) + " " +
                    IntToStr(H.ContentRangeEnd()) + " " + IntToStr(H.ContentRangeInstanceLength());
         },
         "items 5 9 -1"},
        {{"Date: Sun, 06 Nov 1994 08:49:37 GMT"}, [](R H) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", H.Date()); },
         "1994-11-06 09:49:37"},
        {{"Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT"},
         [](R H) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", H.LastModified()); }, "1994-11-06 09:49:37"},
        {{"Last-Modified: never"}, [](R H) { return FloatToStr(H.LastModified()); }, "0"},
        {{"Expires: Sun Nov  6 08:49:37 1994"},
         [](R H) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", H.Expires()); }, "1994-11-06 09:49:37"},
        {{"Expires: -1"}, [](R H) { return FloatToStr(H.Expires()); }, "0"},
        {{"ETag: \"abc\""}, [](R H) { return H.ETag(); }, "\"abc\""},
        {{"Pragma: no-cache"}, [](R H) { return H.Pragma(); }, "no-cache"},
        {{"Transfer-Encoding: chunked"}, [](R H) { return H.TransferEncoding(); }, "chunked"},
        {{"Location: /next"}, [](R H) { return H.Location(); }, "/next"},
        {{"Server: test/1.0"}, [](R H) { return H.Server(); }, "test/1.0"},
        {{"Proxy-Connection: keep-alive"}, [](R H) { return H.ProxyConnection(); }, "keep-alive"},
        {{"Accept-Patch: text/example"}, [](R H) { return H.AcceptPatch(); }, "text/example"},
        {{"Accept-Ranges: bytes"}, [](R H) { return H.AcceptRanges(); }, "bytes"},
        {{"WWW-Authenticate: Basic realm=\"a\"", "Server: x", "www-authenticate: Digest realm=\"b\", nonce=\"n\""},
         [](R H) { return H.WWWAuthenticate().Text(); }, "Basic realm=\"a\"\r\nDigest realm=\"b\", nonce=\"n\"\r\n"},
        {{"Proxy-Authenticate: NTLM", "Proxy-Authenticate: Basic realm=p"},
         [](R H) { return H.ProxyAuthenticate().Text(); }, "NTLM\r\nBasic realm=p\r\n"},
        // The first header of a name counts.
        {{"ETag: one", "ETag: two"}, [](R H) { return H.ETag(); }, "one"},
    };
    for (const TParseCase& C : KCases) {
        TIdResponseHeaderInfo H;
        LoadRaw(H, C.Lines);
        EXPECT_EQ(C.Field(H), C.Expected) << (C.Lines.empty() ? String() : C.Lines[0]);
    }
}

TEST_F(HTTPHeaderInfo, ParsesEveryRequestHeader) {
    TIdRequestHeaderInfo H;
    LoadRaw(H, {"Accept: text/plain", "Accept-Charset: utf-8", "Accept-Encoding: gzip", "Accept-Language: en",
                "Host: example.com:8080", "From: a@b.c", "Referer: http://r/", "User-Agent: ua",
                "Range: bytes=0-9", "X-HTTP-Method-Override: PATCH", "Content-Type: text/plain",
                "Authorization: Basic eA==", "Proxy-Connection: close"});
    EXPECT_EQ(H.Accept(), "text/plain");
    EXPECT_EQ(H.AcceptCharSet(), "utf-8");
    EXPECT_EQ(H.AcceptEncoding(), "gzip");
    EXPECT_EQ(H.AcceptLanguage(), "en");
    EXPECT_EQ(H.Host(), "example.com:8080");
    EXPECT_EQ(H.From(), "a@b.c");
    EXPECT_EQ(H.Referer(), "http://r/");
    EXPECT_EQ(H.UserAgent(), "ua");
    EXPECT_EQ(H.Range(), "bytes=0-9");
    EXPECT_EQ(H.MethodOverride(), "PATCH");
    EXPECT_EQ(H.ContentType(), "text/plain");
    // Authorization and Proxy-Connection stay in the raw block only.
    EXPECT_EQ(H.Authentication(), nullptr);
    EXPECT_EQ(H.ProxyConnection(), "");
}

TEST_F(HTTPHeaderInfo, DatesThatAreMissingOrUnreadable) {
    TIdResponseHeaderInfo H;
    LoadRaw(H, {});
    EXPECT_TRUE(NearNow(H.Date()));
    EXPECT_EQ(H.Expires(), 0);
    EXPECT_EQ(H.LastModified(), 0);
    LoadRaw(H, {"Date: not a date"});
    EXPECT_EQ(H.Date(), 0);
    LoadRaw(H, {"Expires: 0"});
    EXPECT_TRUE(NearNow(H.Expires()));
    LoadRaw(H, {"Expires: 3600"});
    EXPECT_TRUE(NearNow(H.Expires(), 1.0 / 24));
    LoadRaw(H, {"Expires: garbage"});
    EXPECT_TRUE(NearNow(H.Expires(), -1.0 / SecsPerDay));
    EXPECT_LT(H.Expires(), Now());
}

TEST_F(HTTPHeaderInfo, ContentTypeSplitsOffAndDefaultsTheCharset) {
    struct TCase {
        const char* Before;  // CharSet beforehand
        const char* Value;
        const char* Type;
        const char* CharSet;
    } const KCases[] = {
        {"", "text/plain", "text/plain", "ISO-8859-1"},
        {"", "text/xml", "text/xml", "us-ascii"},
        {"", "text/svg+xml", "text/svg+xml", "us-ascii"},
        {"", "TEXT/XML-External-Parsed-Entity", "TEXT/XML-External-Parsed-Entity", "us-ascii"},
        {"", "application/json", "application/json", ""},
        {"koi8-r", "application/json", "application/json", "koi8-r"},
        {"", "text/html; charset=UTF-8", "text/html", "UTF-8"},
        {"", "text/html; charset=\"utf-8\"; level=1", "text/html; level=1", "utf-8"},
        {"UTF-8", "text/html", "text/html", "UTF-8"},
        {"UTF-8", "", "", ""},
    };
    for (const TCase& C : KCases) {
        TIdEntityHeaderInfo H;
        H.SetCharSet(C.Before);
        H.SetContentType(C.Value);
        EXPECT_EQ(H.ContentType(), C.Type) << C.Value;
        EXPECT_EQ(H.CharSet(), C.CharSet) << C.Value;
    }
}

TEST_F(HTTPHeaderInfo, NoDefaultCharsetWhileTheOwnerIsLoading) {
    TComponent LOwner;
    TIdRequestHeaderInfo H(&LOwner);
    EXPECT_EQ(H.OwnerComponent(), &LOwner);
    LOwner.SetLoading(true);
    H.SetContentType("text/plain; charset=koi8-r");
    EXPECT_EQ(H.CharSet(), "");
    H.SetContentType("text/plain");
    EXPECT_EQ(H.CharSet(), "");
    LOwner.SetLoading(false);
    H.SetContentType("text/plain");
    EXPECT_EQ(H.CharSet(), "ISO-8859-1");

    // The owner chain runs through the ranges' collection.
    EXPECT_EQ(H.Ranges().GetOwner(), &H);
    TIdEntityHeaderInfo LLoose;
    EXPECT_EQ(LLoose.OwnerComponent(), nullptr);
}

//--- Writing -------------------------------------------------------------------------

TEST_F(HTTPHeaderInfo, AFreshRequestWritesAcceptAndUserAgentAndAFreshResponseNothing) {
    TIdRequestHeaderInfo LRequest;
    LRequest.BuildRawHeaders();
    EXPECT_EQ(Lines(LRequest.RawHeaders()),
              (std::vector<String>{String("Accept: ") + gsIdDefaultAccept,
                                   String("User-Agent: ") + gsIdDefaultUserAgent}));
    TIdResponseHeaderInfo LResponse;
    LResponse.BuildRawHeaders();
    EXPECT_EQ(LResponse.RawHeaders().Count(), 0);
}

TEST_F(HTTPHeaderInfo, RequestHeadersInTheirOrder) {
    TIdRequestHeaderInfo H;
    H.SetConnection("keep-alive");
    H.SetContentVersion("1");
    H.SetContentDisposition("inline");
    H.SetContentEncoding("gzip");
    H.SetContentLanguage("en");
    H.SetContentType("text/plain; charset=utf-8");
    H.SetContentLength(0);
    H.SetCacheControl("no-cache");
    H.SetDate(EncodeDateTime(1994, 11, 6, 9, 49, 37, 0));
    H.SetETag("\"e\"");
    H.SetExpires(EncodeDateTime(1994, 11, 7, 9, 0, 0, 0));
    H.SetPragma("no-cache");
    H.SetTransferEncoding("chunked");
    H.CustomHeaders().AddValue("X-Custom", "1");
    H.SetProxyConnection("close");
    H.SetHost("example.com");
    H.SetAccept("*/*");
    H.SetAcceptCharSet("utf-8");
    H.SetAcceptEncoding("identity");
    H.SetAcceptLanguage("de");
    H.SetFrom("me@example.com");
    H.SetReferer("http://example.com/");
    H.SetUserAgent("test");
    H.SetRange("bytes=0-9");
    H.SetLastModified(EncodeDateTime(1994, 11, 1, 1, 0, 0, 0));
    H.SetBasicAuthentication(true);
    H.SetUsername("Aladdin");
    H.SetPassword("open sesame");
    H.SetMethodOverride("PUT");
    H.BuildRawHeaders();
    EXPECT_EQ(Lines(H.RawHeaders()), (std::vector<String>{
                                         "Connection: keep-alive",
                                         "Content-Version: 1",
                                         "Content-Disposition: inline",
                                         "Content-Encoding: gzip",
                                         "Content-Language: en",
                                         "Content-Type: text/plain; charset=utf-8",
                                         "Content-Length: 0",
                                         "Cache-control: no-cache",
                                         "Date: Sun, 06 Nov 1994 08:49:37 GMT",
                                         "ETag: \"e\"",
                                         "Expires: Mon, 07 Nov 1994 08:00:00 GMT",
                                         "Pragma: no-cache",
                                         "Transfer-Encoding: chunked",
                                         "X-Custom: 1",
                                         "Proxy-Connection: close",
                                         "Host: example.com",
                                         "Accept: */*",
                                         "Accept-Charset: utf-8",
                                         "Accept-Encoding: identity",
                                         "Accept-Language: de",
                                         "From: me@example.com",
                                         "Referer: http://example.com/",
                                         "User-Agent: test",
                                         "Range: bytes=0-9",
                                         "If-Modified-Since: Tue, 01 Nov 1994 00:00:00 GMT",
                                         "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
                                         "X-HTTP-Method-Override: PUT",
                                     }));
    // The Basic object made for the header is kept.
    ASSERT_NE(dynamic_cast<TIdBasicAuthentication*>(H.Authentication()), nullptr);
    EXPECT_EQ(H.Authentication()->Username(), "Aladdin");
}

TEST_F(HTTPHeaderInfo, ResponseHeadersInTheirOrder) {
    struct TCase {
        int64_t Start, End, Length;
        const char* Units;
        const char* Expected;  // the Content-Range line, "" for none
    } const KCases[] = {
        {0, 499, -1, "", "Content-Range: bytes 0-499/*"},
        {-1, -1, 1234, "", "Content-Range: bytes */1234"},
        {5, 9, 10, "items", "Content-Range: items 5-9/10"},
        {-1, -1, -1, "bytes", ""},
    };
    for (const TCase& C : KCases) {
        TIdResponseHeaderInfo H;
        H.SetContentType("application/json");
        H.SetContentRangeStart(C.Start);
        H.SetContentRangeEnd(C.End);
        H.SetContentRangeInstanceLength(C.Length);
        H.SetContentRangeUnits(C.Units);
        H.SetAcceptPatch("text/example");
        H.SetAcceptRanges("bytes");
        H.SetLastModified(EncodeDateTime(2000, 1, 1, 1, 0, 0, 0));
        H.SetLocation("/not/written/here");
        H.SetServer("not written here");
        H.BuildRawHeaders();
        std::vector<String> LExpected = {"Content-Type: application/json"};
        if (*C.Expected) LExpected.push_back(C.Expected);
        LExpected.insert(LExpected.end(), {"Accept-Patch: text/example", "Accept-Ranges: bytes",
                                           "Last-Modified: Sat, 01 Jan 2000 00:00:00 GMT"});
        EXPECT_EQ(Lines(H.RawHeaders()), LExpected) << C.Expected;
    }
}

TEST_F(HTTPHeaderInfo, CustomLinesAfterTheEntityHeaders) {
    TIdRequestHeaderInfo H;
    H.SetContentType("application/json");
    H.CustomHeaders().Add("User-Agent: custom");
    H.CustomHeaders().Add("Content-Type: text/plain");
    H.CustomHeaders().Add("");
    H.CustomHeaders().Add("X-Empty:");
    H.BuildRawHeaders();
    // The request's own User-Agent takes the custom line's place; the entity
    // Content-Type does not.
    EXPECT_EQ(Lines(H.RawHeaders()),
              (std::vector<String>{"Content-Type: application/json", String("User-Agent: ") + gsIdDefaultUserAgent,
                                   "Content-Type: text/plain", "X-Empty:", String("Accept: ") + gsIdDefaultAccept}));
}

TEST_F(HTTPHeaderInfo, AuthorizationFromTheSchemeObject) {
    TIdRequestHeaderInfo H;
    H.SetUsername("bob");
    H.BuildRawHeaders();
    EXPECT_EQ(H.RawHeaders().IndexOfName("Authorization"), -1);
    TIdBasicAuthentication* LScheme = new TIdBasicAuthentication();
    LScheme->SetUsername("user");
    LScheme->SetPassword("pw");
    H.SetAuthentication(LScheme);  // owned from here on
    H.BuildRawHeaders();
    EXPECT_EQ(H.RawHeaders().Values("Authorization"), "Basic dXNlcjpwdw==");
}

//--- Header injection ------------------------------------------------------------------

struct TInjectionCase {
    const char* Name;  // expected in the message
    std::function<void(TIdRequestHeaderInfo&)> Set;
};

TEST_F(HTTPHeaderInfo, ControlCharactersAndFoldsRaiseBeforeAnythingIsSent) {
    const String KNul("a\0b", 3);
    const TInjectionCase KCases[] = {
        {"Host", [](TIdRequestHeaderInfo& H) { H.SetHost("example.com\r\nX-Injected: 1"); }},
        {"User-Agent", [](TIdRequestHeaderInfo& H) { H.SetUserAgent("ua\nX: 1"); }},
        {"Referer", [&](TIdRequestHeaderInfo& H) { H.SetReferer(KNul); }},
        {"Accept", [](TIdRequestHeaderInfo& H) { H.SetAccept("text/plain,\r\n text/html"); }},  // a fold
        {"Accept-Language", [](TIdRequestHeaderInfo& H) { H.SetAcceptLanguage("en\r"); }},
        {"Cache-control", [](TIdRequestHeaderInfo& H) { H.SetCacheControl("\r\n\r\nGET / HTTP/1.1"); }},
        {"Connection", [](TIdRequestHeaderInfo& H) { H.SetConnection("close\n"); }},
        {"Transfer-Encoding", [](TIdRequestHeaderInfo& H) { H.SetTransferEncoding("chunked\r\n\tgzip"); }},
        {"Content-Type", [](TIdRequestHeaderInfo& H) { H.SetContentType("text/plain\r\nX: 1"); }},
        {"Content-Type", [](TIdRequestHeaderInfo& H) {
             H.SetContentType("text/plain");
             H.SetCharSet("utf-8\r\nX: 1");
         }},
        {"X-HTTP-Method-Override", [](TIdRequestHeaderInfo& H) { H.SetMethodOverride("PUT\r\n"); }},
        {"X-A", [](TIdRequestHeaderInfo& H) { H.CustomHeaders().Add("X-A: 1\rX-B: 2"); }},
        {"X-A", [](TIdRequestHeaderInfo& H) { H.CustomHeaders().Add("X-A: 1\nX-B: 2"); }},
        {"X-A", [&](TIdRequestHeaderInfo& H) { H.CustomHeaders().Add("X-A: " + KNul); }},
        {"Bad", [](TIdRequestHeaderInfo& H) { H.CustomHeaders().Add("Bad\r\nName: 1"); }},
        // A fold through the header list's own form, and one set as text.
        {"continued", [](TIdRequestHeaderInfo& H) { H.CustomHeaders().AddValue("X-Fold", "a\r\n continued"); }},
        {"continued", [](TIdRequestHeaderInfo& H) { H.CustomHeaders().SetText("X-Fold: a\r\n\tcontinued: x"); }},
        {"Authorization", [](TIdRequestHeaderInfo& H) {
             class TBadScheme : public TIdBasicAuthentication {
             public:
                 String Authentication() override { return "Digest username=\"a\r\nX: 1\""; }
             };
             H.SetAuthentication(new TBadScheme());
         }},
    };
    for (const TInjectionCase& C : KCases) {
        TIdRequestHeaderInfo H;
        C.Set(H);
        try {
            H.BuildRawHeaders();
            ADD_FAILURE() << "no exception for " << C.Name;
        } catch (const EIdException& E) {
            EXPECT_EQ(E.Message(), Format(RSHTTPHeaderInvalidChar, {C.Name}));
        }
    }
}

TEST_F(HTTPHeaderInfo, ProxyAuthorizationIsCheckedToo) {
    TIdProxyConnectionInfo P;
    TIdHeaderList LHeaders(QuoteHTTP);
    class TBadScheme : public TIdBasicAuthentication {
    public:
        String Authentication() override { return "Basic x\r\nX: 1"; }
    };
    P.SetAuthentication(new TBadScheme());
    EXPECT_THROW(P.SetHeaders(LHeaders), EIdException);
    EXPECT_EQ(LHeaders.Count(), 0);
}

//--- Byte ranges -------------------------------------------------------------------------

TEST_F(HTTPHeaderInfo, RangeTexts) {
    struct TCase {
        const char* Input;
        const char* Text;
        int32_t Count;
    } const KCases[] = {
        {"bytes=0-99, 200-, -50", "bytes=0-99,200-,-50", 3},
        {"0-99", "bytes=0-99", 1},
        {"  items = 1-2 ,, 3-4 ", "items=1-2,3-4", 2},
        {"=5-6", "bytes=5-6", 1},
        {"bytes=x-y", "", 1},  // bad numbers are -1: the range has no text
        {"", "", 0},
    };
    for (const TCase& C : KCases) {
        TIdRequestHeaderInfo H;
        H.SetRange(C.Input);
        EXPECT_EQ(H.Ranges().Count(), C.Count) << C.Input;
        EXPECT_EQ(H.Range(), C.Text) << C.Input;
    }

    TIdRequestHeaderInfo H;
    H.SetRange("bytes=0-99, 200-, -50");
    EXPECT_EQ(H.Ranges().Ranges(1)->StartPos(), 200);
    EXPECT_EQ(H.Ranges().Ranges(1)->EndPos(), -1);
    EXPECT_EQ(H.Ranges().Ranges(2)->SuffixLength(), 50);
    EXPECT_EQ(H.Ranges().Ranges(2)->StartPos(), -1);

    TIdEntityRange* LOnlyEnd = H.Ranges().Add();
    LOnlyEnd->SetEndPos(500);
    EXPECT_EQ(LOnlyEnd->Text(), "-1-500");
    LOnlyEnd->SetText("");
    EXPECT_EQ(LOnlyEnd->EndPos(), -1);
    EXPECT_EQ(LOnlyEnd->Text(), "");
}

//--- Proxy -------------------------------------------------------------------------------

TEST_F(HTTPHeaderInfo, ProxyKeepsItsSchemeUntilTheProxyChanges) {
    TIdProxyConnectionInfo P;
    P.SetProxyServer("proxy.example.com");
    P.SetProxyPort(3128);
    P.SetBasicAuthentication(true);
    P.SetProxyUsername("u");
    P.SetProxyPassword("p");
    TIdHeaderList LHeaders(QuoteHTTP);
    P.SetHeaders(LHeaders);
    EXPECT_EQ(LHeaders.Values("Proxy-Authorization"), "Basic dTpw");
    TIdAuthentication* LCached = P.Authentication();
    ASSERT_NE(LCached, nullptr);

    P.SetProxyServer("PROXY.example.COM");
    EXPECT_EQ(P.Authentication(), LCached);
    P.SetProxyPort(3128);
    EXPECT_EQ(P.Authentication(), LCached);
    P.SetProxyPort(8080);
    EXPECT_EQ(P.Authentication(), nullptr);

    // Without Basic by default and without a scheme there is no header.
    TIdProxyConnectionInfo LPlain;
    TIdHeaderList LNone(QuoteHTTP);
    LPlain.SetHeaders(LNone);
    EXPECT_EQ(LNone.Count(), 0);

    P.Clear();
    EXPECT_EQ(P.ProxyServer(), "");
    EXPECT_EQ(P.ProxyPort(), 0);
    EXPECT_TRUE(P.BasicAuthentication());
}

//--- Copies and defaults -----------------------------------------------------------------

TEST_F(HTTPHeaderInfo, RequestCopyLeavesHostProxyConnectionAndScheme) {
    TIdRequestHeaderInfo A;
    A.SetAccept("a");
    A.SetUserAgent("ua");
    A.SetUsername("u");
    A.SetPassword("p");
    A.SetHost("h");
    A.SetProxyConnection("close");
    A.SetBasicAuthentication(true);
    A.SetRange("items=1-2");
    A.SetContentType("text/plain");
    A.SetContentLength(5);
    A.CustomHeaders().AddValue("X", "1");
    A.SetAuthentication(new TIdBasicAuthentication());
    TIdRequestHeaderInfo B;
    B.Assign(A);
    EXPECT_EQ(B.Accept(), "a");
    EXPECT_EQ(B.UserAgent(), "ua");
    EXPECT_EQ(B.Username(), "u");
    EXPECT_EQ(B.Password(), "p");
    EXPECT_TRUE(B.BasicAuthentication());
    EXPECT_EQ(B.Range(), "items=1-2");
    EXPECT_EQ(B.ContentType(), "text/plain");
    EXPECT_EQ(B.CharSet(), "ISO-8859-1");
    EXPECT_EQ(B.ContentLength(), 5);
    EXPECT_TRUE(B.HasContentLength());
    EXPECT_EQ(B.CustomHeaders().Values("X"), "1");
    EXPECT_EQ(B.Host(), "");
    EXPECT_EQ(B.ProxyConnection(), "");
    EXPECT_EQ(B.Authentication(), nullptr);

    // An entity object takes the entity part.
    TIdEntityHeaderInfo E;
    E.Assign(A);
    EXPECT_EQ(E.ContentLength(), 5);
    // Outside the family the copy raises.
    TIdProxyConnectionInfo P;
    EXPECT_THROW(P.Assign(A), EConvertError);

    TIdProxyConnectionInfo Q;
    Q.SetProxyServer("s");
    Q.SetProxyPort(1);
    Q.SetProxyUsername("u");
    Q.SetBasicAuthentication(true);
    P.Assign(Q);
    EXPECT_EQ(P.ProxyServer(), "s");
    EXPECT_EQ(P.ProxyPort(), 1);
    EXPECT_EQ(P.ProxyUsername(), "u");
    EXPECT_TRUE(P.BasicAuthentication());
}

TEST_F(HTTPHeaderInfo, ClearKeepsWhatItShould) {
    TIdRequestHeaderInfo H;
    H.SetPragma("no-cache");
    H.SetTransferEncoding("chunked");
    H.CustomHeaders().AddValue("X", "1");
    H.SetContentLength(7);
    H.SetContentType("text/html");
    H.SetAccept("x");
    H.SetUserAgent("y");
    H.SetHost("h");
    H.SetRange("bytes=1-2");
    H.SetBasicAuthentication(true);
    H.SetContentLength(-1);
    H.SetContentLength(7);
    H.Clear();
    EXPECT_EQ(H.Pragma(), "no-cache");
    EXPECT_EQ(H.TransferEncoding(), "chunked");
    EXPECT_EQ(H.CustomHeaders().Count(), 1);
    EXPECT_TRUE(H.HasContentLength());
    EXPECT_EQ(H.ContentLength(), -1);
    EXPECT_EQ(H.ContentType(), "");
    EXPECT_EQ(H.CharSet(), "");
    EXPECT_EQ(H.Accept(), gsIdDefaultAccept);
    EXPECT_EQ(H.UserAgent(), gsIdDefaultUserAgent);
    EXPECT_EQ(H.Host(), "h");
    EXPECT_EQ(H.Range(), "");
    EXPECT_FALSE(H.BasicAuthentication());

    TIdResponseHeaderInfo R;
    LoadRaw(R, {"WWW-Authenticate: Basic", "Location: /x", "Proxy-Connection: close"});
    R.Clear();
    EXPECT_EQ(R.WWWAuthenticate().Count(), 0);
    EXPECT_EQ(R.Location(), "");
    EXPECT_EQ(R.ProxyConnection(), "close");
    EXPECT_EQ(R.RawHeaders().Count(), 0);
}

//--- Meta tags ---------------------------------------------------------------------------

TEST_F(HTTPHeaderInfo, HeadersFromMetaTags) {
    TStringStream LHtml(
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html\">"
        "<meta http-equiv=\"Expires\" content=\"-1\"><meta charset=\"windows-1252\"></head><body></body></html>");
    TIdMetaHTTPEquiv M;
    M.ProcessMetaHTTPEquiv(&LHtml);
    EXPECT_EQ(M.RawHeaders().Values("Content-Type"), "text/html");
    EXPECT_EQ(M.ContentType(), "text/html");
    EXPECT_EQ(M.CharSet(), "windows-1252");
    EXPECT_EQ(M.Expires(), 0);

    TStringStream LPlain("<html><body>no meta</body></html>");
    TIdMetaHTTPEquiv N;
    N.ProcessMetaHTTPEquiv(&LPlain);
    EXPECT_EQ(N.RawHeaders().Count(), 0);
    EXPECT_EQ(N.Date(), 0);  // nothing was parsed
}

}  // namespace
}  // namespace qzv
