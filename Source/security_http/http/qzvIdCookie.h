// Cookies (RFC 6265): one cookie parsed from a server's Set-Cookie value or
// a client's Cookie header, matched against request URIs and written back
// out, and the locked collection that keeps them.
//
// Times are local TDateTime values; 0 means "not set". Names, domains and
// paths are compared without regard to case.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/text/qzvIdURI.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace qzv {

class TIdCookies;

class TIdCookie : public TCollectionItem {
public:
    // CreatedAt and LastAccessed are the same "now".
    explicit TIdCookie(TCollection* ACollection);
    ~TIdCookie() override;
    // Leaves the collection's cookie list under its write lock first.
    void BeforeDestruction() override;

    // From another cookie: every field; other sources go to the base.
    void Assign(const TPersistent& Source) override;
    // A new cookie of this cookie's own class in ACollection.
    virtual TIdCookie* CreateOfSameClass(TCollection* ACollection) const;

    // Fills the cookie from one Set-Cookie value received for AURI. False
    // rejects it: no "name=value" pair, a Domain the request host does not
    // match, a Domain that is a public suffix (unless it is the request host
    // itself, which makes a host-only cookie), or HttpOnly over a protocol
    // other than http and https.
    virtual bool ParseServerCookie(const String& ACookieText, const TIdURI& AURI);
    // Name and value from the first pair of a Cookie header text; False when
    // it holds none.
    virtual bool ParseClientCookie(const String& ACookieText);
    // Whether the cookie goes with a request for AURI: domain, path, Secure
    // (needs SecureOnly) and HttpOnly (needs http or https).
    virtual bool IsAllowed(const TIdURI& AURI, bool SecureOnly) const;
    // CookieName "=" Value.
    virtual String ClientCookie() const;
    // The Set-Cookie form: the pair, then Path, Domain, Secure, HttpOnly,
    // Max-Age (when not negative), Expires (GMT) and SameSite, each when
    // present, joined by "; ".
    virtual String CookieText() const;
    String ServerCookie() const { return CookieText(); }

    // -1 without expiry; otherwise whole seconds from now until Expires,
    // towards zero (negative when past).
    int64_t MaxAge() const;
    bool IsExpired() const;

    const String& SameSite() const { return FSameSite; }
    void SetSameSite(const String& AValue) { FSameSite = AValue; }
    const String& Domain() const { return FDomain; }
    void SetDomain(const String& AValue) { FDomain = AValue; }
    TDateTime Expires() const { return FExpires; }
    void SetExpires(TDateTime AValue) { FExpires = AValue; }
    bool HttpOnly() const { return FHttpOnly; }
    void SetHttpOnly(bool AValue) { FHttpOnly = AValue; }
    const String& CookieName() const { return FName; }
    void SetCookieName(const String& AValue) { FName = AValue; }
    const String& Path() const { return FPath; }
    void SetPath(const String& AValue) { FPath = AValue; }
    bool Secure() const { return FSecure; }
    void SetSecure(bool AValue) { FSecure = AValue; }
    const String& Value() const { return FValue; }
    void SetValue(const String& AValue) { FValue = AValue; }
    TDateTime CreatedAt() const { return FCreatedAt; }
    void SetCreatedAt(TDateTime AValue) { FCreatedAt = AValue; }
    bool HostOnly() const { return FHostOnly; }
    void SetHostOnly(bool AValue) { FHostOnly = AValue; }
    // Atomic: Cookie headers for one collection are gathered under its read
    // lock by several threads at once, and each stamps this.
    TDateTime LastAccessed() const { return FLastAccessed.load(std::memory_order_relaxed); }
    void SetLastAccessed(TDateTime AValue) { FLastAccessed.store(AValue, std::memory_order_relaxed); }
    bool Persistent() const { return FPersistent; }
    void SetPersistent(bool AValue) { FPersistent = AValue; }

private:
    void LeaveCookieList();

    String FSameSite = "Lax";
    String FDomain;
    TDateTime FExpires = 0;
    bool FHttpOnly = false;
    String FName;
    String FPath;
    bool FSecure = false;
    String FValue;
    TDateTime FCreatedAt = 0;
    bool FHostOnly = false;
    std::atomic<TDateTime> FLastAccessed{0};
    bool FPersistent = false;
};

// The accepted cookies of a collection.
class TIdCookieList : public TList {
public:
    TIdCookie* GetCookie(int32_t AIndex) const { return static_cast<TIdCookie*>(Get(AIndex)); }
    void SetCookie(int32_t AIndex, TIdCookie* AValue) { Put(AIndex, AValue); }
    // The position of that very object; -1 when absent.
    int32_t IndexOfCookie(const TIdCookie* ACookie) const { return IndexOf(const_cast<TIdCookie*>(ACookie)); }
};

enum TIdCookieAccess : uint8_t { caRead, caReadWrite };

// Owns every cookie item; the cookie list holds the accepted ones. Every
// access to the list goes through a multi-reader, single-writer lock
// (LockCookieList), and so do the additions and removals of items.
class TIdCookies : public TOwnedCollection {
public:
    explicit TIdCookies(TPersistent* AOwner = nullptr);
    ~TIdCookies() override;
    void BeforeDestruction() override;

    // A new item, not yet in the cookie list.
    TIdCookie* Add();
    // Stores ACookie (an item of this collection) in the cookie list. With
    // AReplaceOld the first cookie of the same name, domain and path goes
    // (the new one takes its CreatedAt); an HttpOnly one stays, and the
    // result is False, when AURI is given and is neither http nor https. An
    // expired cookie is not stored (False): so an expired Set-Cookie deletes
    // the old one.
    bool AddCookie(TIdCookie* ACookie, const TIdURI* AURI, bool AReplaceOld);
    // A new item from one "name=value" pair, appended to the list; nullptr
    // (and the item freed) when the text holds no pair.
    TIdCookie* AddClientCookie(const String& ACookie);
    // Each non-empty piece between ";" of the trimmed text.
    void AddClientCookies(const String& ACookie);
    void AddClientCookies(const TStrings& ACookies);
    // A new item parsed from a Set-Cookie value and stored (replacing);
    // nullptr (and the item freed) when either step fails.
    TIdCookie* AddServerCookie(const String& ACookie, const TIdURI& AURI);
    void AddServerCookies(const TStrings& ACookies, const TIdURI& AURI);
    // Appends a copy of every cookie of the source's list, replacing
    // nothing; nothing for none or this collection. Holds the source's read
    // lock, then this one's write lock.
    void AddCookies(const TIdCookies* ASource);
    // From none or another TIdCookies: Clear, then AddCookies, under the
    // write lock.
    void Assign(const TPersistent& Source) override;
    // Under the write lock: empties the list and frees every item.
    void Clear();

    // The collection index of the first item at or after FirstIndex named
    // AName (and, in the second form, of domain ADomain); -1 when none.
    int32_t GetCookieIndex(const String& AName, int32_t FirstIndex = 0) const;
    int32_t GetCookieIndex(const String& AName, const String& ADomain, int32_t FirstIndex = 0) const;
    TIdCookie* GetCookieByNameAndDomain(const String& AName, const String& ADomain) const;
    // Items of the collection (accepted or not); EListError for a bad index.
    TIdCookie* GetCookie(int32_t AIndex) const { return static_cast<TIdCookie*>(Items(AIndex)); }
    void SetCookie(int32_t AIndex, const TIdCookie& AValue) { SetItems(AIndex, AValue); }

    // Takes the read (caRead) or write (caReadWrite) lock and gives the
    // list; UnlockCookieList with the same access releases it. The write
    // lock may be taken again by its holder; a reader must not ask for it.
    TIdCookieList& LockCookieList(TIdCookieAccess AAccessType) const;
    void UnlockCookieList(TIdCookieAccess AAccessType) const;

private:
    friend class TIdCookie;
    // Frees an item that was never stored or has just left the list.
    void FreeCookie(TIdCookie* ACookie);

    mutable TIdCookieList FCookieList;
    mutable TMultiReadExclusiveWriteSynchronizer FRWLock;
};

// The lock of a cookie list for one scope.
class TIdCookieListLock {
public:
    TIdCookieListLock(const TIdCookies& ACookies, TIdCookieAccess AAccess)
        : FCookies(ACookies), FAccess(AAccess), FList(ACookies.LockCookieList(AAccess)) {}
    TIdCookieListLock(const TIdCookieListLock&) = delete;
    TIdCookieListLock& operator=(const TIdCookieListLock&) = delete;
    ~TIdCookieListLock() { FCookies.UnlockCookieList(FAccess); }
    TIdCookieList& List() const { return FList; }

private:
    const TIdCookies& FCookies;
    TIdCookieAccess FAccess;
    TIdCookieList& FList;
};

//--- Matching rules ------------------------------------------------------------------

// The default cookie path of a request: the URI's directory part without
// its last "/" when that stands after the first character; else "/".
String CookieDefaultPath(const TIdURI& AURI);
// The host equals the domain, or ends with "." and the domain while not
// beginning with "." and not being an IP address. Case is ignored; no
// canonical form is computed. False when either is empty.
bool CookieDomainMatches(const String& AHost, const String& ADomain);
// The request path equals the cookie path, or begins with it where the
// cookie path ends with "/" or the next request character is "/". Case is
// ignored.
bool CookiePathMatches(const String& ARequestPath, const String& ACookiePath);
// The protocol is "http" or "https", case ignored.
bool IsHttpProtocol(const TIdURI& AURI);

}  // namespace qzv
