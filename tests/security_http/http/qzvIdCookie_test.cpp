// Cookies: Set-Cookie and Cookie parsing, the storage model (replacement,
// expiry, public suffixes), matching by domain, path and flags, the Cookie
// header and the Set-Cookie text.
#include "security_http/http/qzvIdCookie.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/rtl/DateUtils.h"
#include "security_http/http/qzvIdCookieManager.h"
#include "security_http/http/qzvIdPublicSuffix.h"

namespace qzv {
namespace {

// TDateTime counts days, so the seconds are divided by SecsPerDay before they are added. The
// tolerance is five seconds either way: NearNow(x, 60) holds when x lies more than 55 and less
// than 65 seconds from now, which leaves room for the time the test itself takes.
bool NearNow(TDateTime AValue, double ASeconds) { return std::fabs(AValue - (Now() + ASeconds / SecsPerDay)) < 5.0 / SecsPerDay; }

// A stored cookie or its absence, as a short text.
String Described(const TIdCookie* C) {
    // AddServerCookie answers a refused cookie with null, so one string column in a table can hold
    // both outcomes.
    if (!C) return "rejected";
    // A flag adds its word only when it is set, and in a fixed order. An expected text without "
    // secure" or " persistent" therefore also checks that the flag is off.
    return C->CookieName() + "=" + C->Value() + " domain=" + C->Domain() + (C->HostOnly() ? " host-only" : "") +
           " path=" + C->Path() + (C->Secure() ? " secure" : "") + (C->HttpOnly() ? " httponly" : "") +
           (C->Persistent() ? " persistent" : "");
}

//--- Parsing and storage -------------------------------------------------------------------

TEST(Cookie, SetCookieParsing) {
    // Result is compared with the whole text from Described, so each row pins down domain, path
    // and flags at once. In the first row no Path is given, and /docs/x/page.html yields the
    // default path /docs/x.
    struct TCase {
        const char* URL;
        const char* SetCookie;
        const char* Result;
    } const KCases[] = {
        {"http://www.example.com/docs/x/page.html", "a=b", "a=b domain=www.example.com host-only path=/docs/x"},
        {"http://www.example.com/", " a = b c ; ", "a=b c domain=www.example.com host-only path=/"},
        {"http://www.example.com/", "a=\"quoted\"", "a=\"quoted\" domain=www.example.com host-only path=/"},
        {"http://www.example.com/", "=b", "rejected"},
        {"http://www.example.com/", "ab", "rejected"},
        {"http://www.example.com/", "ab; a=b", "rejected"},
        // Domain: one leading dot, lower case, a port cut off.
        {"http://www.example.com/", "a=b; Domain=.Example.COM", "a=b domain=example.com path=/"},
        {"http://www.example.com/", "a=b; domain=example.com:8080", "a=b domain=example.com path=/"},
        {"http://www.example.com/", "a=b; Domain=", "a=b domain=www.example.com host-only path=/"},
        {"http://www.other.com/", "a=b; Domain=example.com", "rejected"},
        {"http://notexample.com/", "a=b; Domain=example.com", "rejected"},
        {"http://10.0.0.1/", "a=b; Domain=0.0.1", "rejected"},
        {"http://10.0.0.1/", "a=b; Domain=10.0.0.1", "a=b domain=10.0.0.1 path=/"},
        // Public suffixes: refused, or host-only when they are the host.
        {"http://a.com/", "a=b; Domain=com", "rejected"},
        {"http://www.example.co.uk/", "a=b; Domain=co.uk", "rejected"},
        {"http://www.example.co.uk/", "a=b; Domain=example.co.uk", "a=b domain=example.co.uk path=/"},
        {"http://a.b.foo.ck/", "a=b; Domain=foo.ck", "rejected"},
        {"http://x.www.ck/", "a=b; Domain=www.ck", "a=b domain=www.ck path=/"},
        {"http://com/", "a=b; Domain=COM", "a=b domain=com host-only path=/"},
        {"http://localhost/", "a=b; Domain=localhost", "a=b domain=localhost host-only path=/"},
        {"http://a.intranet/", "a=b; Domain=intranet", "rejected"},
        // Path: a value that is not absolute gives the default path.
        {"http://h.example/d/e/f", "a=b; Path=/p", "a=b domain=h.example host-only path=/p"},
        {"http://h.example/d/e/f", "a=b; Path=rel", "a=b domain=h.example host-only path=/d/e"},
        {"http://h.example/d/e/f", "a=b; Path=\"/q\"", "a=b domain=h.example host-only path=/q"},
        {"http://h.example/d/e/f", "a=b; Path=", "a=b domain=h.example host-only path=/d/e"},
        {"http://h.example/", "a=b; path=/1; Path=/2", "a=b domain=h.example host-only path=/2"},
        // Flags, whatever their values; Secure is taken over plain http.
        {"http://h.example/", "a=b; Secure; HTTPONLY=no", "a=b domain=h.example host-only path=/ secure httponly"},
        {"ftp://h.example/", "a=b; HttpOnly", "rejected"},
        {"ftp://h.example/", "a=b", "a=b domain=h.example host-only path=/"},
        // The pair's name is not an attribute.
        {"http://h.example/", "Domain=evil.example; Path=/", "Domain=evil.example domain=h.example host-only path=/"},
        {"http://h.example/", "a=b; Unknown=1; SameSite=Strict", "a=b domain=h.example host-only path=/"},
    };
    // Each row gets a collection of its own. The rows reuse the pair a=b, and in a shared
    // collection a later row could replace an earlier cookie and upset the count.
    for (const TCase& C : KCases) {
        TIdCookies LCookies;
        TIdURI LURI(C.URL);
        TIdCookie* LCookie = LCookies.AddServerCookie(C.SetCookie, LURI);
        EXPECT_EQ(Described(LCookie), C.Result) << C.SetCookie << " from " << C.URL;
        if (LCookie) {
            // The row with SameSite=Strict expects "Lax" too: the attribute in the header does not
            // change the value that a parsed cookie reports.
            EXPECT_EQ(LCookie->SameSite(), "Lax");
        }
        EXPECT_EQ(LCookies.Count(), LCookie ? 1 : 0);  // a rejected item is freed
    }
}

// With an empty list no rule names co.uk, so the Domain that SetCookieParsing sees refused is
// accepted here. "com" is still refused because it has a single label, which needs no list.
TEST(Cookie, WithoutTheListSingleLabelsAreStillRefused) {
    SetPublicSuffixList(std::make_shared<TIdPublicSuffixList>());
    TIdCookies LCookies;
    EXPECT_EQ(LCookies.AddServerCookie("a=b; Domain=com", TIdURI("http://a.com/")), nullptr);
    EXPECT_NE(LCookies.AddServerCookie("a=b; Domain=co.uk", TIdURI("http://www.example.co.uk/")), nullptr);
    // The list is set outside any one collection, so the empty one has to be dropped again or
    // later tests in this process would run with it.
    SetPublicSuffixList(nullptr);
}

TEST(Cookie, Expiry) {
    const TIdURI LURI("http://h.example/");
    // Max-Age beats Expires in either order, and of two Max-Age attributes the later counts, so 10
    // followed by 120 gives 120. A bare number in Expires is read as seconds from now: 3600 means
    // an hour ahead.
    struct TCase {
        const char* SetCookie;
        double Seconds;  // from now; NAN for a session cookie
    } const KCases[] = {
        {"a=b", NAN},
        {"a=b; Max-Age=0", 0},
        {"a=b; Max-Age=60", 60},
        {"a=b; Expires=3600", 3600},
        {"a=b; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT", 60},
        {"a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60", 60},
        {"a=b; Max-Age=10; Max-Age=120", 120},
        {"a=b; Max-Age=soon; Expires=bad date", NAN},  // both unreadable
        {"a=b; Max-Age=99999999999999", NAN},        // capped at the latest expiry
    };
    for (const TCase& C : KCases) {
        // The cookie belongs to no collection. That keeps a cookie with Max-Age=0 available for
        // inspection, where a collection would deal with expiry while storing it.
        TIdCookie LCookie(nullptr);
        ASSERT_TRUE(LCookie.ParseServerCookie(C.SetCookie, LURI)) << C.SetCookie;
        // NAN is unequal to itself, so the marker has to be found with isnan and not with a
        // comparison.
        if (std::isnan(C.Seconds)) {
            // The latest expiry is compared as text down to the millisecond, which avoids an exact
            // comparison of floating-point dates.
            EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", LCookie.Expires()), "9999-12-31 23:59:59.999")
                << C.SetCookie;
            // The session cookies and the capped one share the same expiry date, and only
            // Persistent tells them apart. The prefix "a=b; Max-Age=9" picks out the single row
            // with the huge Max-Age.
            EXPECT_EQ(LCookie.Persistent(), StartsStr("a=b; Max-Age=9", C.SetCookie)) << C.SetCookie;
        } else {
            EXPECT_TRUE(NearNow(LCookie.Expires(), C.Seconds)) << C.SetCookie;
            EXPECT_TRUE(LCookie.Persistent());
        }
    }

    TIdCookie LPast(nullptr);
    // A negative Max-Age does not count back from now. It gives the first day of year 1, so the
    // result is exact and needs no tolerance.
    ASSERT_TRUE(LPast.ParseServerCookie("a=b; Max-Age=-5", LURI));
    EXPECT_EQ(LPast.Expires(), EncodeDate(1, 1, 1));
    EXPECT_TRUE(LPast.IsExpired());
    // The same object is parsed a second time, and the new expiry has to take the place of year 1.
    ASSERT_TRUE(LPast.ParseServerCookie("a=b; Expires=Wed, 09 Jun 2021 10:18:14 GMT", LURI));
    EXPECT_TRUE(LPast.IsExpired());
    EXPECT_LT(LPast.MaxAge(), 0);
    // Zero stands for no expiry. As a plain TDateTime it would be a day in 1899 and long past, so
    // IsExpired has to treat it apart.
    LPast.SetExpires(0);
    EXPECT_FALSE(LPast.IsExpired());
    // MaxAge gives -1 when no expiry is set and is also negative for a past one. A negative result
    // alone does not say that the cookie has expired.
    EXPECT_EQ(LPast.MaxAge(), -1);
}

TEST(Cookie, ReplacementAndDeletion) {
    TIdCookies LCookies;
    const TIdURI LURI("http://www.example.com/a/b");
    TIdCookie* LFirst = LCookies.AddServerCookie("sid=1; Path=/a", LURI);
    ASSERT_NE(LFirst, nullptr);
    const TDateTime LCreated = EncodeDate(2020, 1, 2);
    // The date is moved far into the past so that inheritance shows. A replacement that took its
    // own creation time would carry today's date instead of 2020.
    LFirst->SetCreatedAt(LCreated);

    // Name and path compared without regard to case: "SID" replaces "sid".
    TIdCookie* LSecond = LCookies.AddServerCookie("SID=2; Path=/A", LURI);
    // LFirst is not used from here on, since the replacement has taken it out of the collection.
    ASSERT_NE(LSecond, nullptr);
    EXPECT_EQ(LCookies.Count(), 1);
    EXPECT_EQ(LSecond->CreatedAt(), LCreated);
    // The list reached through the lock is counted apart from the collection, because a replaced
    // cookie has to leave both. Each LockCookieList is paired with an UnlockCookieList for the
    // same kind of access.
    EXPECT_EQ(LCookies.LockCookieList(caRead).Count(), 1);
    LCookies.UnlockCookieList(caRead);

    // Another path is another cookie.
    ASSERT_NE(LCookies.AddServerCookie("sid=3; Path=/", LURI), nullptr);
    // Name and path together identify the cookie within this host, so sid at /A and sid at / stand
    // side by side.
    EXPECT_EQ(LCookies.Count(), 2);

    // An expired Set-Cookie deletes and stores nothing.
    EXPECT_EQ(LCookies.AddServerCookie("sid=x; Path=/a; Max-Age=-5", LURI), nullptr);
    EXPECT_EQ(LCookies.Count(), 1);
    EXPECT_EQ(LCookies.GetCookie(0)->Value(), "3");

    // Only HTTP may replace an HttpOnly cookie.
    TIdCookie* LProtected = LCookies.AddServerCookie("h=1; HttpOnly", LURI);
    ASSERT_NE(LProtected, nullptr);
    // Add puts an empty cookie into the collection without accepting it. Parsing then succeeds
    // over ftp, because h=2 has no HttpOnly of its own, and the refusal comes from AddCookie,
    // which meets the stored HttpOnly cookie.
    TIdCookie* LIntruder = LCookies.Add();
    const TIdURI LFtp("ftp://www.example.com/a/b");
    ASSERT_TRUE(LIntruder->ParseServerCookie("h=2", LFtp));
    EXPECT_FALSE(LCookies.AddCookie(LIntruder, &LFtp, true));
    // After a refusal by AddCookie the cookie is still the caller's to free, unlike in
    // AddServerCookie, which frees a rejected item itself.
    LIntruder->Free();
    EXPECT_EQ(LCookies.GetCookieByNameAndDomain("h", "WWW.example.com")->Value(), "1");

    // Freeing a stored cookie takes it out of the list.
    LProtected->Free();
    // If Free left the entry in the list, the next walk through it would follow a dangling
    // pointer.
    EXPECT_EQ(LCookies.LockCookieList(caRead).IndexOfCookie(LProtected), -1);
    LCookies.UnlockCookieList(caRead);
}

TEST(Cookie, ClientCookies) {
    TIdCookies LCookies;
    // The empty pieces after the last semicolons add no cookies, so the count stays at two.
    LCookies.AddClientCookies("a=1; b=2;;");
    ASSERT_EQ(LCookies.Count(), 2);
    EXPECT_EQ(LCookies.GetCookie(1)->ClientCookie(), "b=2");

    // ParseClientCookie takes only the first pair of the text. Quotes are removed and protect a
    // semicolon, so a="x;y" becomes a=x;y, whereas a Set-Cookie value keeps its quotes.
    struct TCase {
        const char* Text;
        bool Result;
        const char* Pair;
    } const KCases[] = {
        {"a=1; b=2", true, "a=1"},
        {"a=\"x;y\"; b=2", true, "a=x;y"},
        {"  a = 1 ", true, "a=1"},
        {"flag; a=1", true, "flag="},
        {"word", true, "="},  // no "=" or ";": one entry without a name
        {"a=", true, "a="},
        {"", false, "="},
        {" ; ", false, "="},
    };
    for (const TCase& C : KCases) {
        TIdCookie LCookie(nullptr);
        EXPECT_EQ(LCookie.ParseClientCookie(C.Text), C.Result) << C.Text;
        // The pair is checked after a failure too: with nothing to parse, name and value stay
        // empty and the text is a lone "=".
        EXPECT_EQ(LCookie.ClientCookie(), C.Pair) << C.Text;
    }

    // One line may hold several pairs. These two lines add three cookies to the two already
    // present, which makes five and puts e at index 4.
    TStringList LLines;
    LLines.Add("c=3;d=4");
    LLines.Add("e=5");
    LCookies.AddClientCookies(LLines);
    EXPECT_EQ(LCookies.Count(), 5);
    EXPECT_EQ(LCookies.GetCookieIndex("E"), 4);
    // The second argument is the index where the search starts. The only "a" sits at index 0, so
    // starting at 1 misses it, and a start past the end gives -1 as well.
    EXPECT_EQ(LCookies.GetCookieIndex("a", 1), -1);
    EXPECT_EQ(LCookies.GetCookieIndex("a", 9), -1);
}

//--- Matching ----------------------------------------------------------------------------

TEST(Cookie, DomainAndPathRules) {
    struct TDomainCase {
        const char* Host;
        const char* Domain;
        bool Match;
    } const KDomains[] = {
        {"example.com", "example.com", true},  {"WWW.Example.com", "example.COM", true},
        {"a.b.example.com", "example.com", true}, {"notexample.com", "example.com", false},
        {".example.com", "example.com", false}, {"1.2.3.4", "2.3.4", false},
        {"::1", ":1", false},                   {"", "example.com", false},
        {"example.com", "", false},
    };
    for (const TDomainCase& C : KDomains) EXPECT_EQ(CookieDomainMatches(C.Host, C.Domain), C.Match) << C.Host;

    // A cookie path matches as a prefix only where a path segment ends. /docs/x covers /docs/x/
    // but not /docs/xy/, while /a/ already ends in a slash and covers /a/b. Letter case is
    // ignored.
    struct TPathCase {
        const char* Request;
        const char* Cookie;
        bool Match;
    } const KPaths[] = {
        {"/docs/x", "/docs/x", true},   {"/docs/x/", "/docs/x", true}, {"/DOCS/X/", "/docs/x", true},
        {"/docs/xy/", "/docs/x", false}, {"/docs/", "/docs/x", false}, {"/a/b", "/a/", true},
        {"/", "/", true},               {"/anything", "/", true},
    };
    for (const TPathCase& C : KPaths) EXPECT_EQ(CookiePathMatches(C.Request, C.Cookie), C.Match) << C.Request;

    // The default path is what precedes the last slash. For /a/b/ that leaves /a/b, and for /a it
    // would leave nothing, so the answer is "/".
    EXPECT_EQ(CookieDefaultPath(TIdURI("http://h/a/b/")), "/a/b");
    EXPECT_EQ(CookieDefaultPath(TIdURI("http://h/a")), "/");
    EXPECT_EQ(CookieDefaultPath(TIdURI("http://h/")), "/");
}

TEST(Cookie, WhichRequestsACookieGoesWith) {
    TIdCookies LCookies;
    // No Path is given, so this cookie is tied to /docs/x, and without a Domain to this one host.
    // The next three come from the root page and get the path "/".
    TIdCookie* LHostOnly = LCookies.AddServerCookie("a=1", TIdURI("http://www.example.com/docs/x/page.html"));
    TIdCookie* LDomain = LCookies.AddServerCookie("b=2; Domain=example.com", TIdURI("http://www.example.com/"));
    TIdCookie* LSecure = LCookies.AddServerCookie("c=3; Secure", TIdURI("http://www.example.com/"));
    TIdCookie* LHttpOnly = LCookies.AddServerCookie("d=4; HttpOnly", TIdURI("http://www.example.com/"));
    // The table below stores these pointers and the loop follows them, so a refused cookie has to
    // end the test here.
    ASSERT_TRUE(LHostOnly && LDomain && LSecure && LHttpOnly);
    // The rows come in contrasting pairs. A subdomain gets the cookie with a Domain but not the
    // host-only one, the Secure cookie needs https, and a ws URL with the same host and path is
    // denied the HttpOnly cookie.
    struct TCase {
        const TIdCookie* Cookie;
        const char* URL;
        bool SecureOnly;
        bool Allowed;
    } const KCases[] = {
        {LHostOnly, "http://www.example.com/docs/x/y.html", false, true},
        {LHostOnly, "http://www.example.com/DOCS/X/", false, true},
        {LHostOnly, "http://www.example.com/docs/xy/", false, false},
        {LHostOnly, "http://sub.www.example.com/docs/x/y.html", false, false},
        {LDomain, "http://a.b.example.com/", false, true},
        {LDomain, "http://example.com/", false, true},
        {LDomain, "http://other.com/", false, false},
        {LSecure, "https://www.example.com/", true, true},
        {LSecure, "http://www.example.com/", false, false},
        {LHttpOnly, "http://www.example.com/", false, true},
        {LHttpOnly, "ws://www.example.com/", false, false},
    };
    for (const TCase& C : KCases)
        EXPECT_EQ(C.Cookie->IsAllowed(TIdURI(C.URL), C.SecureOnly), C.Allowed) << C.Cookie->CookieName() << " " << C.URL;
}

TEST(Cookie, TheCookieHeaderPutsLongerPathsAndOlderCookiesFirst) {
    TIdCookieManager LManager;
    const TIdURI LURI("http://h.example/a/b/c");
    // The cookies go in as root, ab, a, x, b, which differs from the order expected in the header,
    // so a result in plain list order would fail.
    LManager.AddServerCookie("root=1; Path=/", LURI);
    LManager.AddServerCookie("ab=2; Path=/a/b", LURI);
    LManager.AddServerCookie("a=3; Path=/a", LURI);
    LManager.AddServerCookie("x=4; Path=/x", LURI);  // not for this URL
    LManager.AddServerCookie("b=5; Path=/b", LURI);
    // Same path length as /a: the older first, whatever the list order.
    LManager.CookieCollection().GetCookie(LManager.CookieCollection().GetCookieIndex("root"))->SetCreatedAt(1);

    TIdHeaderList LHeaders(QuoteHTTP);
    LHeaders.AddValue("Cookie", "existing=1");
    // The time is taken before the header is built, so a stamp left from storing the cookies would
    // normally be earlier and fail the check below.
    const TDateTime LBefore = Now();
    LManager.GenerateClientCookies(TIdURI("http://h.example/a/b/page"), false, LHeaders);
    ASSERT_EQ(LHeaders.Count(), 2);  // an added line, not a replacement
    // Path length decides first: /a/b has 4 characters, /a has 2 and / has 1. The root cookie is
    // by far the oldest and still comes last. The cookie for /b is absent because /a/b/page does
    // not begin with that path.
    EXPECT_EQ(LHeaders.Strings(1), "Cookie: ab=2; a=3; root=1");
    // Index 1 is "ab", the second cookie stored, which is one of those just sent.
    const TIdCookie* LStamped = LManager.CookieCollection().GetCookie(1);
    EXPECT_GE(LStamped->LastAccessed(), LBefore);

    TIdHeaderList LNone(QuoteHTTP);
    LManager.GenerateClientCookies(TIdURI("http://other.example/"), false, LNone);
    // When no cookie fits, no line is added, not even an empty Cookie header.
    EXPECT_EQ(LNone.Count(), 0);
}

TEST(Cookie, TheSetCookieText) {
    // A fixed zone one hour east of GMT makes the written dates independent of the machine the
    // test runs on.
    TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(3600));
    TIdCookie C(nullptr);
    C.SetCookieName("sid");
    C.SetValue("abc");
    // Path, Domain and the expiry are left out while unset, but SameSite has a default and is
    // written from the start.
    EXPECT_EQ(C.CookieText(), "sid=abc; SameSite=Lax");
    C.SetPath("/app");
    C.SetDomain("example.com");
    C.SetSecure(true);
    C.SetHttpOnly(true);
    C.SetExpires(IncSecond(Now(), 120));
    const String LText = C.ServerCookie();
    // Both sides are compared without the last digit of this text, so the match ends at
    // "Max-Age=1". That accepts 120 as well as 119, should a second pass between setting the
    // expiry and writing it.
    const String LExpected = "sid=abc; Path=/app; Domain=example.com; Secure; HttpOnly; Max-Age=11";
    EXPECT_EQ(LText.substr(0, LExpected.size() - 1), LExpected.substr(0, LExpected.size() - 1));
    EXPECT_NE(LText.find("; Expires=" + LocalDateTimeToMailDate(true, C.Expires()) + "; SameSite=Lax"),
              String::npos);
    // Expires holds local time. 13:00 in the zone one hour east is written as 12:00 GMT.
    C.SetExpires(EncodeDateTime(2030, 5, 6, 13, 0, 0, 0));
    EXPECT_NE(C.CookieText().find("; Expires=Mon, 06-May-2030 12:00:00 GMT"), String::npos);
    C.SetSameSite("");
    // For an expiry that has passed Max-Age is left out.
    C.SetExpires(IncSecond(Now(), -10));
    EXPECT_EQ(C.CookieText().find("Max-Age"), String::npos);
    EXPECT_EQ(C.CookieText().find("SameSite"), String::npos);
    // A session cookie carries both Max-Age and Expires.
    TIdCookie LSession(nullptr);
    ASSERT_TRUE(LSession.ParseServerCookie("s=1", TIdURI("http://h.example/")));
    EXPECT_NE(LSession.CookieText().find("; Max-Age="), String::npos);
    // The session expiry 23:59:59.999 is local time too, so one hour east of GMT it is written as
    // 22:59:59.
    EXPECT_NE(LSession.CookieText().find("; Expires=Fri, 31-Dec-9999 22:59:59 GMT"), String::npos);
    // West of GMT the session expiry lies past the last writable date, east
    // of it year 1 lies before the first.
    TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(-5 * 3600));
    // Five hours would be added here and lead into year 10000, so the text stays at the last
    // second of 9999.
    EXPECT_NE(LSession.CookieText().find("; Expires=Fri, 31-Dec-9999 23:59:59 GMT"), String::npos);
    TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(3600));
    LSession.SetExpires(EncodeDate(1, 1, 1));
    // Midnight of the first day minus one hour would fall before year 1, so the text keeps
    // 00:00:00.
    EXPECT_NE(LSession.CookieText().find("; Expires=Mon, 01-Jan-0001 00:00:00 GMT"), String::npos);
    // The zone applies to the whole process, so it is reset for the tests that follow.
    TTimeZone::SetLocal(nullptr);
}

//--- Collections and the manager -------------------------------------------------------------

TEST(Cookie, CollectionsCopyTheirCookies) {
    TIdCookies LSource;
    LSource.AddServerCookie("a=1; Domain=example.com; Secure", TIdURI("http://www.example.com/"));
    LSource.AddServerCookie("b=2", TIdURI("http://www.example.com/"));
    LSource.Add();  // not accepted, so not copied

    TIdCookies LTarget;
    // This cookie is there to be lost: Assign replaces the contents, where AddCookies further down
    // appends.
    LTarget.AddClientCookies("old=1");
    LTarget.Assign(LSource);
    ASSERT_EQ(LTarget.Count(), 2);
    EXPECT_EQ(Described(LTarget.GetCookie(0)), Described(LSource.GetCookie(0)));
    // The creation time travels with the copy. It takes part in ordering the Cookie header, so a
    // fresh time could change that order.
    EXPECT_EQ(LTarget.GetCookie(0)->CreatedAt(), LSource.GetCookie(0)->CreatedAt());
    LTarget.AddCookies(&LSource);  // appended, nothing replaced
    EXPECT_EQ(LTarget.Count(), 4);
    // Adding a collection to itself has no effect, where copying would have doubled the four
    // cookies to eight. A null source is ignored as well.
    LTarget.AddCookies(&LTarget);
    LTarget.AddCookies(nullptr);
    EXPECT_EQ(LTarget.Count(), 4);
    LTarget.Clear();
    EXPECT_EQ(LTarget.Count(), 0);
    EXPECT_EQ(LTarget.LockCookieList(caRead).Count(), 0);
    LTarget.UnlockCookieList(caRead);
}

TEST(Cookie, ManagerEvents) {
    // -1 is no possible count, so it would show that OnDestroy was never called.
    int32_t LDestroyedWith = -1;
    {
        // The inner block ends the manager's life before LDestroyedWith is read. The variable is
        // declared outside because the event writes to it during destruction.
        TOwned<TIdCookieManager> LOwned = MakeOwned<TIdCookieManager>();
        TIdCookieManager& LManager = *LOwned;
        const TIdURI LURI("http://www.example.com/");
        LManager.OnNewCookie = [](TObject*, TIdCookie* ACookie, bool& VAccept) {
            VAccept = ACookie->CookieName() != "refused";
        };
        LManager.AddServerCookie("kept=1", LURI);
        LManager.AddServerCookie("refused=1", LURI);
        LManager.AddServerCookie("old=1; Max-Age=1", LURI);
        // Three cookies were offered and the event turned one down. "old" still counts, having a
        // second left to live.
        EXPECT_EQ(LManager.CookieCollection().Count(), 2);

        // A copy needs a domain.
        TIdCookie LLoose(nullptr);
        LLoose.SetCookieName("loose");
        // This first copy is dropped without an error because the cookie has no domain. Only the
        // second one raises the count, from 2 to 3.
        LManager.CopyCookie(LLoose);
        LLoose.SetDomain("example.org");
        LManager.CopyCookie(LLoose);
        EXPECT_EQ(LManager.CookieCollection().Count(), 3);

        TIdCookieManager LOther;
        LOther.AddCookies(&LManager);
        LOther.AddCookies(&LOther);
        EXPECT_EQ(LOther.CookieCollection().Count(), 3);

        // Index 1 is "old". Its expiry is moved into the past directly, so the test need not wait
        // for the second to run out.
        LManager.CookieCollection().GetCookie(1)->SetExpires(IncSecond(Now(), -1));
        LManager.OnDestroy = [&](TObject*, TIdCookies* ACookies) { LDestroyedWith = ACookies->Count(); };
    }
    // Three cookies were stored and one had expired, so the event sees two: the manager removes
    // expired cookies before it calls OnDestroy.
    EXPECT_EQ(LDestroyedWith, 2);  // the expired cookie went first
}

// Headers gathered by several threads at once while cookies come and go:
// the read lock, the write lock and the access stamp must hold together.
TEST(Cookie, ConcurrentHeaderGeneration) {
    TIdCookieManager LManager;
    const TIdURI LURI("http://h.example/");
    for (int I = 0; I < 20; ++I) LManager.AddServerCookie("c" + IntToStr(I) + "=" + IntToStr(I), LURI);
    // Four threads raise this counter at the same time, so it has to be atomic.
    std::atomic<int> LHeaders{0};
    std::vector<std::thread> LThreads;
    for (int T = 0; T < 4; ++T) {
        LThreads.emplace_back([&] {
            for (int I = 0; I < 200; ++I) {
                TIdHeaderList L(QuoteHTTP);
                LManager.GenerateClientCookies(LURI, false, L);
                // However many cookies match, they share one header line, so a count of 1 marks a
                // complete result.
                if (L.Count() == 1) ++LHeaders;
            }
        });
    }
    LThreads.emplace_back([&] {
        // The names repeat as w0 to w4. After the first five rounds each addition replaces a
        // cookie, so entries are removed while other threads read the list.
        for (int I = 0; I < 200; ++I) LManager.AddServerCookie("w" + IntToStr(I % 5) + "=" + IntToStr(I), LURI);
    });
    // The threads use the manager and the counter by reference, so they have to end before the
    // results are read and the locals go.
    for (std::thread& T : LThreads) T.join();
    // Four threads with 200 rounds each give 800 headers. The 20 cookies from the start and the
    // five names of the writer make 25.
    EXPECT_EQ(LHeaders.load(), 800);
    EXPECT_EQ(LManager.CookieCollection().Count(), 25);
}

}  // namespace
}  // namespace qzv
