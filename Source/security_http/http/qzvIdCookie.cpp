// Cookie parsing, matching and storage.
#include "security_http/http/qzvIdCookie.h"

#include <algorithm>
#include <vector>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/text/qzvIdGlobalProtocols.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/http/qzvIdPublicSuffix.h"

namespace qzv {

namespace {

// The expiry of a session cookie, and the latest one a cookie may claim.
TDateTime MaxCookieExpiry() { return EncodeDateTime(9999, 12, 31, 23, 59, 59, 999); }

// Now plus ASeconds; before 1 January of year 1 for a negative count, so
// the cookie is already expired.
TDateTime ExpiryAfterSeconds(int64_t ASeconds) {
    if (ASeconds < 0) return EncodeDate(1, 1, 1);
    // The division is done in floating point because a TDateTime counts days: 43200 seconds add
    // 0.5, twelve hours from now.
    const TDateTime LExpiry = Now() + static_cast<double>(ASeconds) / SecsPerDay;
    // The cap keeps a huge count, which would land beyond year 9999, inside the years that the
    // date functions can write out again.
    return LExpiry > MaxCookieExpiry() ? MaxCookieExpiry() : LExpiry;
}

// One entry of a parsed Set-Cookie value: the pair first, then the
// attributes that count, under upper-case names.
struct TCookieAttribute {
    // Upper case for attributes, so that LastAttribute can compare exactly; the pair in front
    // keeps the cookie's own name as received.
    String Name;
    String Value;
    // Set for EXPIRES and MAX-AGE only; it stays 0 in the other entries.
    TDateTime Time = 0;
};

// The text up to the next ";" (all of it without one); VText keeps the rest
// from that ";" on.
String TakeUpToSemicolon(String& VText) {
    // From "a=1; Path=/" this returns "a=1" and leaves "; Path=/". Without a ";" the position is
    // npos, which substr takes as everything, and the emptied rest ends the caller's loop.
    const size_t LPos = VText.find(';');
    String LPart = VText.substr(0, LPos);
    VText = LPos == String::npos ? String() : VText.substr(LPos);
    return LPart;
}

// Splits the value at each ";" and turns the attributes it knows into entries in the order
// received, so a repeated attribute appears more than once and LastAttribute settles which one
// counts. An empty result means there was no usable pair, which ParseServerCookie answers with
// False. Attributes of other names are dropped.
std::vector<TCookieAttribute> ParseSetCookieAttributes(const String& AText, const TIdURI& AURI) {
    std::vector<TCookieAttribute> LResult;
    String LRest = AText;
    const String LPair = TakeUpToSemicolon(LRest);
    // Only the first "=" splits, so "a=b=c" is the name "a" with the value "b=c".
    const size_t LEquals = LPair.find('=');
    if (LEquals == String::npos) return LResult;
    const String LName = Trim(std::string_view(LPair).substr(0, LEquals));
    if (LName.empty()) return LResult;
    // Quotes around the cookie's own value are kept here, unlike those around attribute values
    // below.
    LResult.push_back({LName, Trim(std::string_view(LPair).substr(LEquals + 1))});

    // LRest is either empty or starts with ";", so each pass removes at least that character and
    // the loop ends. A trailing ";" costs one pass with an empty name, which matches nothing.
    while (!LRest.empty()) {
        LRest.erase(0, 1);  // the ";"
        const String LAttr = TakeUpToSemicolon(LRest);
        const size_t LEq = LAttr.find('=');
        // For a bare word such as "Secure" LEq is npos and the whole text becomes the name.
        const String LAttrName = Trim(std::string_view(LAttr).substr(0, LEq));
        String LValue = LEq == String::npos ? String() : Trim(std::string_view(LAttr).substr(LEq + 1));
        // Takes what stands between the quotes: in "abc" with its quotes the closing one is at 4,
        // so three characters from position 1 are kept. Without a closing quote the count is far
        // too large and substr stops at the end of the text.
        if (!LValue.empty() && LValue[0] == '"') LValue = LValue.substr(1, LValue.find('"', 1) - 1);

        int64_t LSeconds = 0;
        if (SameText(LAttrName, "Expires")) {
            // A plain whole number is accepted as seconds from now, as in Max-Age; other text is
            // read as a date.
            const TDateTime LTime =
                TryStrToInt64(LValue, LSeconds) ? ExpiryAfterSeconds(LSeconds) : ParseCookieDateToLocal(LValue);
            // A time of 0 would mean "not set", so such an Expires is left out and an earlier one
            // that could be read still counts.
            if (LTime != 0) LResult.push_back({"EXPIRES", LValue, LTime});
        } else if (SameText(LAttrName, "Max-Age")) {
            // A Max-Age that is not a whole number adds no entry, which lets Expires decide
            // instead.
            if (TryStrToInt64(LValue, LSeconds)) LResult.push_back({"MAX-AGE", LValue, ExpiryAfterSeconds(LSeconds)});
        } else if (SameText(LAttrName, "Domain")) {
            // An empty Domain is ignored rather than stored, so an earlier Domain attribute stays
            // in force.
            if (LValue.empty()) continue;
            if (LValue[0] == '.') LValue.erase(0, 1);
            // ".Example.com:8080" ends up as "example.com". A lone "." becomes an empty entry, and
            // if that is the last Domain the cookie is host-only.
            LResult.push_back({"DOMAIN", LowerCase(LValue.substr(0, LValue.find(':')))});
        } else if (SameText(LAttrName, "Path")) {
            // A path that does not begin with "/" is replaced by the default and still stored, so
            // it overrides an earlier Path attribute.
            if (LValue.empty() || LValue[0] != '/') LValue = CookieDefaultPath(AURI);
            LResult.push_back({"PATH", LValue});
        } else if (SameText(LAttrName, "Secure")) {
            // Presence alone counts for Secure and HttpOnly: "Secure=false" sets the flag too.
            LResult.push_back({"SECURE", String()});
        } else if (SameText(LAttrName, "HttpOnly")) {
            LResult.push_back({"HTTPONLY", String()});
        }
    }
    return LResult;
}

// The last attribute of that name; the pair in front is not one, whatever
// its name.
const TCookieAttribute* LastAttribute(const std::vector<TCookieAttribute>& AAttributes, const char* AName) {
    for (size_t I = AAttributes.size(); I > 1; --I)
        if (AAttributes[I - 1].Name == AName) return &AAttributes[I - 1];
    return nullptr;
}

// The pairs of a Cookie header text, as "name=value" lines; a text without
// "=" or ";" is one line as it stands.
void ParseCookiePairs(const String& AText, TStrings& VPairs) {
    String LText = Trim(AText);
    while (!LText.empty()) {
        // Whichever delimiter comes first decides: in "a; b=2" the ";" ends "a" before any "=",
        // which gives the lines "a=" and "b=2".
        const size_t LPos = LText.find_first_of("=;");
        if (LPos == String::npos) {
            VPairs.Add(LText);
            return;
        }
        const String LName = TrimRight(std::string_view(LText).substr(0, LPos));
        const char LDelimiter = LText[LPos];
        LText = TrimLeft(std::string_view(LText).substr(LPos + 1));
        String LValue;
        if (LDelimiter == '=' && !LText.empty()) {
            if (LText[0] == '"') {
                // A quoted value may contain ";": a="x;y"; b=2 gives a=x;y and then b=2. Text
                // between the closing quote and the next ";" is dropped, and a missing closing
                // quote makes everything left the value.
                const size_t LClose = LText.find('"', 1);
                LValue = LText.substr(1, LClose == String::npos ? String::npos : LClose - 1);
                LText = LClose == String::npos ? String() : LText.substr(LClose + 1);
                const size_t LSemicolon = LText.find(';');
                LText = LSemicolon == String::npos ? String() : LText.substr(LSemicolon + 1);
            } else {
                const size_t LSemicolon = LText.find(';');
                LValue = Trim(std::string_view(LText).substr(0, LSemicolon));
                LText = LSemicolon == String::npos ? String() : LText.substr(LSemicolon + 1);
            }
        }
        LText = TrimLeft(LText);
        // A pair without a name, such as "=x", is skipped, so a text made only of those leaves
        // VPairs empty.
        if (!LName.empty()) VPairs.Add(LName + "=" + LValue);
    }
}

}  // namespace

//--- Matching rules --------------------------------------------------------------------

String CookieDefaultPath(const TIdURI& AURI) {
    const String& LPath = AURI.Path();
    // "/docs/a.html" gives "/docs", while "/a.html" has its last "/" at 0 and gives "/". An empty
    // path, or one that does not begin with "/", also gives "/".
    const size_t LLast = LPath.rfind('/');
    if (!LPath.empty() && LPath[0] == '/' && LLast != String::npos && LLast > 0) return LPath.substr(0, LLast);
    return "/";
}

bool CookieDomainMatches(const String& AHost, const String& ADomain) {
    if (AHost.empty() || ADomain.empty()) return false;
    if (SameText(AHost, ADomain)) return true;
    // Demanding a host longer than the domain also keeps the index in the next test from falling
    // below zero.
    if (AHost.size() <= ADomain.size() || !TextEndsWithNoCase(AHost, ADomain)) return false;
    // The suffix must start at a label boundary. For "example.com", the host "shop.example.com"
    // has "." at index 4 and passes, while "badexample.com" has "d" at index 2 and fails.
    if (AHost[AHost.size() - ADomain.size() - 1] != '.') return false;
    return IsHostNameText(AHost);
}

bool CookiePathMatches(const String& ARequestPath, const String& ACookiePath) {
    if (SameText(ARequestPath, ACookiePath)) return true;
    if (!TextStartsWithNoCase(ARequestPath, ACookiePath)) return false;
    // With the cookie path "/docs/", a request for "/docs/a" matches here; with "/docs" it matches
    // below because the next character is "/", and "/docsx" does not match.
    if (!ACookiePath.empty() && ACookiePath.back() == '/') return true;
    return ARequestPath.size() > ACookiePath.size() && ARequestPath[ACookiePath.size()] == '/';
}

bool IsHttpProtocol(const TIdURI& AURI) {
    return SameText(AURI.Protocol(), "http") || SameText(AURI.Protocol(), "https");
}

//--- TIdCookie -----------------------------------------------------------------------------

TIdCookie::TIdCookie(TCollection* ACollection) : TCollectionItem(ACollection) {
    FCreatedAt = Now();
    SetLastAccessed(FCreatedAt);
}

TIdCookie::~TIdCookie() { LeaveCookieList(); }

// Called from both BeforeDestruction and the destructor, so it must cope with a cookie that was
// never listed or has already left; Remove does nothing for an object it does not find.
void TIdCookie::LeaveCookieList() {
    // While the collection itself is being torn down its dynamic type is no
    // longer TIdCookies, and its list is already empty.
    if (TIdCookies* LCookies = dynamic_cast<TIdCookies*>(Collection())) {
        TIdCookieListLock LLock(*LCookies, caReadWrite);
        LLock.List().Remove(this);
        // Called inside the lock, so that whatever the base does to the collection's items is
        // covered by the write lock too.
        TCollectionItem::BeforeDestruction();
    }
}

void TIdCookie::BeforeDestruction() {
    // Does nothing for a cookie outside a TIdCookies; the base call below is then the only one.
    LeaveCookieList();
    TCollectionItem::BeforeDestruction();
}

void TIdCookie::Assign(const TPersistent& Source) {
    const TIdCookie* S = dynamic_cast<const TIdCookie*>(&Source);
    if (!S) {
        TCollectionItem::Assign(Source);
        return;
    }
    if (S == this) return;
    FSameSite = S->FSameSite;
    FDomain = S->FDomain;
    FExpires = S->FExpires;
    FHttpOnly = S->FHttpOnly;
    FName = S->FName;
    FPath = S->FPath;
    FSecure = S->FSecure;
    FValue = S->FValue;
    FCreatedAt = S->FCreatedAt;
    FHostOnly = S->FHostOnly;
    // The field is atomic and cannot be copied by plain assignment, hence the accessors.
    SetLastAccessed(S->LastAccessed());
    FPersistent = S->FPersistent;
}

// A derived cookie class has to override this, or copies made by AddCookies and CopyCookie will be
// plain TIdCookie objects.
TIdCookie* TIdCookie::CreateOfSameClass(TCollection* ACollection) const { return new TIdCookie(ACollection); }

int64_t TIdCookie::MaxAge() const {
    if (FExpires == 0) return -1;
    // Division cuts towards zero: 1999 ms left gives 1, and 400 ms past gives 0. A result of -1
    // can also mean just over a second past, so ask IsExpired whether the cookie has run out.
    return (DateTimeToMilliseconds(FExpires) - DateTimeToMilliseconds(Now())) / MSecsPerSec;
}

bool TIdCookie::IsExpired() const { return FExpires != 0 && FExpires < Now(); }

String TIdCookie::ClientCookie() const { return FName + "=" + FValue; }

String TIdCookie::CookieText() const {
    String LText = ClientCookie();
    if (!FPath.empty()) LText += "; Path=" + FPath;
    if (!FDomain.empty()) LText += "; Domain=" + FDomain;
    if (FSecure) LText += "; Secure";
    if (FHttpOnly) LText += "; HttpOnly";
    const int64_t LMaxAge = MaxAge();
    // Derived from FExpires like the Expires text below, so both name the same moment; a cookie a
    // second or more past has only Expires.
    if (LMaxAge >= 0) LText += "; Max-Age=" + IntToStr(LMaxAge);
    if (FExpires != 0) {
        // The session expiry (and year 1) moved to GMT may leave the years a
        // date can hold; the nearest one that can be written stands in.
        const TDateTime LGmt = std::clamp(LocalDateTimeToUTC(FExpires), EncodeDate(1, 1, 1), MaxCookieExpiry());
        LText += "; Expires=" + DateTimeToMailDate(true, LGmt);
    }
    if (!FSameSite.empty()) LText += "; SameSite=" + FSameSite;
    return LText;
}

// The fields are filled as the tests go on, so a False result can leave the cookie partly
// overwritten; AddServerCookie frees it in that case.
bool TIdCookie::ParseServerCookie(const String& ACookieText, const TIdURI& AURI) {
    const std::vector<TCookieAttribute> LAttributes = ParseSetCookieAttributes(ACookieText, AURI);
    if (LAttributes.empty()) return false;
    FName = LAttributes[0].Name;
    FValue = LAttributes[0].Value;
    FCreatedAt = Now();
    SetLastAccessed(FCreatedAt);

    // Max-Age wins over Expires whatever their order.
    const TCookieAttribute* LExpiry = LastAttribute(LAttributes, "MAX-AGE");
    if (!LExpiry) LExpiry = LastAttribute(LAttributes, "EXPIRES");
    FPersistent = LExpiry != nullptr;
    // A session cookie gets the far end of the calendar instead of 0, and FPersistent tells it
    // apart from one that was given an expiry.
    FExpires = LExpiry ? LExpiry->Time : MaxCookieExpiry();

    const String& LHost = AURI.Host();
    const TCookieAttribute* LDomain = LastAttribute(LAttributes, "DOMAIN");
    String LDomainValue = LDomain ? LDomain->Value : String();
    // A public suffix as Domain would reach every site under it; named by
    // the suffix's own host it only makes the cookie host-only.
    if (!LDomainValue.empty() && IsPublicSuffixDomain(LDomainValue)) {
        if (!SameText(LDomainValue, LHost)) return false;
        LDomainValue.clear();
    }
    // Reached with no Domain, with an empty one, or with one cleared just above.
    if (LDomainValue.empty()) {
        FHostOnly = true;
        FDomain = LHost;
    } else {
        // A host may name itself or a parent: "shop.example.com" may set "example.com", but not
        // the other way round.
        if (!CookieDomainMatches(LHost, LDomainValue)) return false;
        FHostOnly = false;
        FDomain = LDomainValue;
    }

    const TCookieAttribute* LPath = LastAttribute(LAttributes, "PATH");
    FPath = LPath ? LPath->Value : CookieDefaultPath(AURI);
    FSecure = LastAttribute(LAttributes, "SECURE") != nullptr;
    FHttpOnly = LastAttribute(LAttributes, "HTTPONLY") != nullptr;
    // HttpOnly from a URI that is neither http nor https rejects the whole cookie, not just the
    // flag.
    return !(FHttpOnly && !IsHttpProtocol(AURI));
}

bool TIdCookie::ParseClientCookie(const String& ACookieText) {
    TStringList LPairs;
    ParseCookiePairs(ACookieText, LPairs);
    if (LPairs.Count() == 0) return false;
    FName = LPairs.Names(0);
    FValue = LPairs.ValueFromIndex(0);
    // A line without "=" has no name, and no value is kept without one.
    if (FName.empty()) FValue.clear();
    return true;
}

bool TIdCookie::IsAllowed(const TIdURI& AURI, bool SecureOnly) const {
    // A host-only cookie of "example.com" does not go to "shop.example.com"; one with that Domain
    // does. Expiry is not tested here, so the caller has to remove expired cookies first.
    const bool LDomainOk = FHostOnly ? SameText(AURI.Host(), FDomain) : CookieDomainMatches(AURI.Host(), FDomain);
    return LDomainOk && CookiePathMatches(AURI.Path(), FPath) && (!FSecure || SecureOnly) &&
           (!FHttpOnly || IsHttpProtocol(AURI));
}

//--- TIdCookies ----------------------------------------------------------------------------

TIdCookies::TIdCookies(TPersistent* AOwner) : TOwnedCollection(AOwner, CollectionItemClass<TIdCookie>()) {}

// Must run in this destructor, while the list and its lock still exist and the object is still a
// TIdCookies, because each freed cookie looks for both in LeaveCookieList.
TIdCookies::~TIdCookies() { Clear(); }

void TIdCookies::BeforeDestruction() {
    Clear();
    TOwnedCollection::BeforeDestruction();
}

// The reference may be used only until the matching unlock; TIdCookieListLock pairs the two calls
// even when an exception passes.
TIdCookieList& TIdCookies::LockCookieList(TIdCookieAccess AAccessType) const {
    if (AAccessType == caRead)
        FRWLock.BeginRead();
    else
        FRWLock.BeginWrite();
    return FCookieList;
}

void TIdCookies::UnlockCookieList(TIdCookieAccess AAccessType) const {
    if (AAccessType == caRead)
        FRWLock.EndRead();
    else
        FRWLock.EndWrite();
}

TIdCookie* TIdCookies::Add() {
    TIdCookieListLock LLock(*this, caReadWrite);
    return static_cast<TIdCookie*>(TCollection::Add());
}

void TIdCookies::FreeCookie(TIdCookie* ACookie) { ACookie->Free(); }

// On False the cookie has not been added, and freeing it is left to the caller.
bool TIdCookies::AddCookie(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld) {
    TIdCookieListLock LLock(*this, caReadWrite);
    TIdCookieList& LList = LLock.List();
    if (AReplaceOld) {
        for (int32_t I = 0; I < LList.Count(); ++I) {
            TIdCookie* LOld = LList.GetCookie(I);
            if (LOld == ACookie || !SameText(LOld->CookieName(), ACookie->CookieName()) ||
                !SameText(LOld->Domain(), ACookie->Domain()) || !SameText(LOld->Path(), ACookie->Path()))
                continue;
            // Only HTTP may replace an HttpOnly cookie.
            if (AURI && !IsHttpProtocol(*AURI) && LOld->HttpOnly()) return false;
            // Has to come before LOld is freed. Keeping the old creation time also keeps the
            // cookie's place among equally long paths in the Cookie header.
            ACookie->SetCreatedAt(LOld->CreatedAt());
            LList.Delete(I);
            FreeCookie(LOld);
            break;
        }
    }
    // Must stay behind the loop: tested earlier, an expired Set-Cookie would leave the old cookie
    // in place.
    if (ACookie->IsExpired()) return false;
    // The same object is not listed twice when it is stored again.
    if (LList.IndexOfCookie(ACookie) < 0) LList.Add(ACookie);
    return true;
}

TIdCookie* TIdCookies::AddClientCookie(const String& ACookie) {
    TIdCookie* LCookie = Add();
    try {
        if (LCookie->ParseClientCookie(ACookie)) {
            TIdCookieListLock LLock(*this, caReadWrite);
            // Appends without looking for an older cookie of that name, so duplicates can stand
            // side by side.
            LLock.List().Add(LCookie);
            return LCookie;
        }
    } catch (...) {
        FreeCookie(LCookie);
        throw;
    }
    FreeCookie(LCookie);
    return nullptr;
}

void TIdCookies::AddClientCookies(const String& ACookie) {
    const String LText = Trim(ACookie);
    size_t LStart = 0;
    // The bound includes the size, so a text ending in ";" gives one last empty piece, which is
    // skipped. "a=1; b=2" gives "a=1" and " b=2", whose space the pair parser trims.
    while (LStart <= LText.size()) {
        const size_t LEnd = LText.find(';', LStart);
        const String LPiece = LText.substr(LStart, LEnd == String::npos ? String::npos : LEnd - LStart);
        if (!LPiece.empty()) AddClientCookie(LPiece);
        if (LEnd == String::npos) break;
        LStart = LEnd + 1;
    }
}

void TIdCookies::AddClientCookies(const TStrings& ACookies) {
    for (int32_t I = 0; I < ACookies.Count(); ++I) AddClientCookies(ACookies.Strings(I));
}

TIdCookie* TIdCookies::AddServerCookie(const String& ACookie, const TIdURI& AURI) {
    TIdCookie* LCookie = Add();
    try {
        // Storing is tried only after a successful parse; passing the URI puts the HttpOnly rule
        // of AddCookie in force.
        if (LCookie->ParseServerCookie(ACookie, AURI) && AddCookie(LCookie, &AURI, true)) return LCookie;
    } catch (...) {
        FreeCookie(LCookie);
        throw;
    }
    FreeCookie(LCookie);
    return nullptr;
}

void TIdCookies::AddServerCookies(const TStrings& ACookies, const TIdURI& AURI) {
    for (int32_t I = 0; I < ACookies.Count(); ++I) AddServerCookie(ACookies.Strings(I), AURI);
}

void TIdCookies::AddCookies(const TIdCookies* ASource) {
    if (!ASource || ASource == this) return;
    TIdCookieListLock LSource(*ASource, caRead);
    TIdCookieListLock LTarget(*this, caReadWrite);
    // Walks the cookie list rather than the items, so cookies that were never accepted are not
    // copied.
    for (int32_t I = 0; I < LSource.List().Count(); ++I) {
        const TIdCookie* LFrom = LSource.List().GetCookie(I);
        TIdCookie* LCopy = LFrom->CreateOfSameClass(this);
        try {
            LCopy->Assign(*LFrom);
        } catch (...) {
            FreeCookie(LCopy);
            throw;
        }
        LTarget.List().Add(LCopy);
    }
}

void TIdCookies::Assign(const TPersistent& Source) {
    const TIdCookies* LSource = dynamic_cast<const TIdCookies*>(&Source);
    if (!LSource) {
        TOwnedCollection::Assign(Source);
        return;
    }
    // Without this test Clear would empty the very source that is about to be copied.
    if (LSource == this) return;
    // Held over both steps, which take the write lock again, so that no reader holding the lock
    // sees the collection between emptying and filling.
    TIdCookieListLock LLock(*this, caReadWrite);
    Clear();
    AddCookies(LSource);
}

void TIdCookies::Clear() {
    TIdCookieListLock LLock(*this, caReadWrite);
    // The list goes first because it only points at the items that the next line frees. Each of
    // those takes the write lock again in LeaveCookieList, which its holder may do.
    FCookieList.Clear();
    TCollection::Clear();
}

int32_t TIdCookies::GetCookieIndex(const String& AName, int32_t FirstIndex) const {
    TIdCookieListLock LLock(*this, caRead);
    // A negative FirstIndex counts as 0. To find the next match, pass the last result plus 1.
    for (int32_t I = std::max(FirstIndex, 0); I < Count(); ++I)
        if (SameText(GetCookie(I)->CookieName(), AName)) return I;
    return -1;
}

int32_t TIdCookies::GetCookieIndex(const String& AName, const String& ADomain, int32_t FirstIndex) const {
    TIdCookieListLock LLock(*this, caRead);
    for (int32_t I = std::max(FirstIndex, 0); I < Count(); ++I) {
        const TIdCookie* LCookie = GetCookie(I);
        if (SameText(LCookie->CookieName(), AName) && SameText(LCookie->Domain(), ADomain)) return I;
    }
    return -1;
}

TIdCookie* TIdCookies::GetCookieByNameAndDomain(const String& AName, const String& ADomain) const {
    // The path is not compared, so of several cookies with this name and domain the first in the
    // collection is given.
    const int32_t LIndex = GetCookieIndex(AName, ADomain, 0);
    return LIndex < 0 ? nullptr : GetCookie(LIndex);
}

}  // namespace qzv
