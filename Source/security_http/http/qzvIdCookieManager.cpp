/*
 * Keeps an HTTP client's cookies in one TIdCookies collection and builds the Cookie header of a
 * request from it. A cookie from a server or from CopyCookie starts as an unlisted item, is
 * filled, and then passes through KeepOrFree, which asks FireOnNewCookie and either stores it in
 * the locked cookie list or frees it. GenerateClientCookies reads only that list, so an item still
 * being filled is not sent. Cookies taken from another manager go straight into the list without
 * asking the handler.
 */
#include "security_http/http/qzvIdCookieManager.h"

#include <algorithm>
#include <vector>

#include "platform/rtl/DateUtils.h"

namespace qzv {

TIdCookieManager::TIdCookieManager(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

void TIdCookieManager::BeforeDestruction() {
    RemoveExpiredCookies();
    FireOnDestroy();
    TIdBaseComponent::BeforeDestruction();
}

void TIdCookieManager::FireOnCreate() {
    if (OnCreate) OnCreate(this, &FCookieCollection);
}

void TIdCookieManager::FireOnDestroy() {
    if (OnDestroy) OnDestroy(this, &FCookieCollection);
}

bool TIdCookieManager::FireOnNewCookie(TIdCookie* ACookie) {
    bool LAccept = true;
    if (OnNewCookie) OnNewCookie(this, ACookie, LAccept);
    return LAccept;
}

void TIdCookieManager::RemoveExpiredCookies() {
    TIdCookieListLock LLock(FCookieCollection, caReadWrite);
    TIdCookieList& LList = LLock.List();
    // Backwards, because Delete moves the later entries down.
    for (int32_t I = LList.Count() - 1; I >= 0; --I) {
        TIdCookie* LCookie = LList.GetCookie(I);
        if (!LCookie->IsExpired()) continue;
        LList.Delete(I);
        LCookie->Free();
    }
}

void TIdCookieManager::GenerateClientCookies(const TIdURI& AURL, bool SecureOnly, TIdHeaderList& AHeaders) {
    // Must come before the read lock below: it takes the write lock, which a reader must not ask
    // for.
    RemoveExpiredCookies();
    std::vector<TIdCookie*> LCookies;
    String LValue;
    {
        TIdCookieListLock LLock(FCookieCollection, caRead);
        const TIdCookieList& LList = LLock.List();
        // The pointers gathered are good only while the read lock is held, so sorting and writing
        // stay inside this block.
        for (int32_t I = 0; I < LList.Count(); ++I)
            if (LList.GetCookie(I)->IsAllowed(AURL, SecureOnly)) LCookies.push_back(LList.GetCookie(I));
        if (LCookies.empty()) return;
        // Longer paths first (RFC 6265 section 5.4), then the older ones;
        // ties keep the order found.
        std::stable_sort(LCookies.begin(), LCookies.end(), [](const TIdCookie* A, const TIdCookie* B) {
            const size_t LA = Utf16Length(A->Path());
            const size_t LB = Utf16Length(B->Path());
            if (LA != LB) return LA > LB;
            return A->CreatedAt() < B->CreatedAt();
        });
        const TDateTime LNow = Now();
        for (TIdCookie* LCookie : LCookies) {
            LCookie->SetLastAccessed(LNow);
            if (!LValue.empty()) LValue += "; ";
            LValue += LCookie->ClientCookie();
        }
    }
    AHeaders.AddValue("Cookie", LValue);
}

void TIdCookieManager::KeepOrFree(TIdCookie* ACookie, const TIdURI* AURL, bool AParsed) {
    try {
        // The order matters: the handler sees only cookies that parsed, and nothing is stored or
        // replaced before it has accepted.
        if (AParsed && FireOnNewCookie(ACookie) && FCookieCollection.AddCookie(ACookie, AURL, true)) return;
    } catch (...) {
        ACookie->Free();
        throw;
    }
    ACookie->Free();
}

void TIdCookieManager::AddServerCookie(const String& ACookie, const TIdURI& AURL) {
    TIdCookie* LCookie = FCookieCollection.Add();
    bool LParsed = false;
    try {
        LParsed = LCookie->ParseServerCookie(ACookie, AURL);
    } catch (...) {
        // KeepOrFree has not taken over yet, so a failed parse has to free the item here.
        LCookie->Free();
        throw;
    }
    KeepOrFree(LCookie, &AURL, LParsed);
}

void TIdCookieManager::AddServerCookies(const TStrings& ACookies, const TIdURI& AURL) {
    for (int32_t I = 0; I < ACookies.Count(); ++I) AddServerCookie(ACookies.Strings(I), AURL);
}

void TIdCookieManager::CopyCookie(const TIdCookie& ACookie) {
    TIdCookie* LCookie;
    {
        // Creating the cookie changes the collection's items, so it needs the write lock; Add
        // takes that lock itself.
        TIdCookieListLock LLock(FCookieCollection, caReadWrite);
        LCookie = ACookie.CreateOfSameClass(&FCookieCollection);
    }
    try {
        LCookie->Assign(ACookie);
    } catch (...) {
        LCookie->Free();
        throw;
    }
    // Without a URI the HttpOnly check on replacing is skipped. An empty Domain counts as a failed
    // parse, so the copy is freed without asking the handler.
    KeepOrFree(LCookie, nullptr, !LCookie->Domain().empty());
}

void TIdCookieManager::AddCookies(const TIdCookieManager* ASource) {
    if (!ASource || ASource == this) return;
    FCookieCollection.AddCookies(&ASource->CookieCollection());
}

}  // namespace qzv
