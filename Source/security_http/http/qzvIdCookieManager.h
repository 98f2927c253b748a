// The HTTP client's cookie store: it takes every Set-Cookie of a response
// and gives the Cookie header of each request.
#pragma once

#include <functional>

#include "foundation/core/qzvIdBaseComponent.h"
#include "foundation/text/qzvIdHeaderList.h"
#include "foundation/text/qzvIdURI.h"
#include "security_http/http/qzvIdCookie.h"

namespace qzv {

using TOnCookieManagerEvent = std::function<void(TObject* ASender, TIdCookies* ACookieCollection)>;
// VAccept starts True; setting it False drops the new cookie.
using TOnNewCookieEvent = std::function<void(TObject* ASender, TIdCookie* ACookie, bool& VAccept)>;

class TIdCookieManager : public TIdBaseComponent {
public:
    explicit TIdCookieManager(TComponent* AOwner = nullptr);
    // Removes expired cookies and fires OnDestroy while the collection is
    // still there.
    void BeforeDestruction() override;

    // Appends one "Cookie" line to AHeaders with every cookie that goes to
    // AURL (Secure ones only with SecureOnly), longer paths first, then the
    // older ones; expired cookies are removed first. Nothing without one.
    void GenerateClientCookies(const TIdURI& AURL, bool SecureOnly, TIdHeaderList& AHeaders);
    // Keeps a Set-Cookie value received for AURL when it parses, OnNewCookie
    // accepts it and it may be stored (replacing an older one).
    void AddServerCookie(const String& ACookie, const TIdURI& AURL);
    void AddServerCookies(const TStrings& ACookies, const TIdURI& AURL);
    // Keeps a copy of ACookie when its Domain is not empty and OnNewCookie
    // accepts it (replacing an older one).
    void CopyCookie(const TIdCookie& ACookie);
    // The cookies of another manager; nothing for none or this one.
    void AddCookies(const TIdCookieManager* ASource);
    // Removes and frees every expired cookie, last to first.
    void RemoveExpiredCookies();

    TIdCookies& CookieCollection() { return FCookieCollection; }
    const TIdCookies& CookieCollection() const { return FCookieCollection; }

    // No handler can be set before the constructor has run, so OnCreate
    // only fires when a derived class calls FireOnCreate.
    TOnCookieManagerEvent OnCreate;
    TOnCookieManagerEvent OnDestroy;
    TOnNewCookieEvent OnNewCookie;

protected:
    virtual void FireOnCreate();
    virtual void FireOnDestroy();
    // The handler's answer; True without a handler.
    virtual bool FireOnNewCookie(TIdCookie* ACookie);

private:
    // Stores a new item of the collection or frees it.
    void KeepOrFree(TIdCookie* ACookie, const TIdURI* AURL, bool AParsed);

    TIdCookies FCookieCollection{this};
};

}  // namespace qzv
