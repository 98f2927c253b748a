// The credentials of finished authentication exchanges, kept per URL.
#pragma once

#include "foundation/core/qzvIdBaseComponent.h"
#include "foundation/text/qzvIdURI.h"
#include "platform/rtl/Classes.h"
#include "security_http/auth/qzvIdAuthentication.h"

namespace qzv {

class TIdAuthenticationItem : public TCollectionItem {
public:
    explicit TIdAuthenticationItem(TCollection* ACollection);

    // From another item: the URL text and the parameter lines.
    void Assign(const TPersistent& Source) override;

    TIdURI& URL() { return FURI; }
    const TIdURI& URL() const { return FURI; }
    // Copies the full text of AValue, user information included (raises as
    // TIdURI::GetFullURI for a relative URI).
    void SetURL(const TIdURI& AValue);
    TStrings& Params() { return FParams; }
    const TStrings& Params() const { return FParams; }
    // Copies the lines.
    void SetParams(const TStrings& AValue);

private:
    TIdURI FURI;
    TStringList FParams;
};

class TIdAuthenticationCollection : public TOwnedCollection {
public:
    explicit TIdAuthenticationCollection(TPersistent* AOwner);

    TIdAuthenticationItem* Add() { return static_cast<TIdAuthenticationItem*>(TCollection::Add()); }
    // Raise EListError for a bad index.
    TIdAuthenticationItem* Items(int32_t AIndex) const {
        return static_cast<TIdAuthenticationItem*>(TCollection::Items(AIndex));
    }
    void SetItems(int32_t AIndex, const TIdAuthenticationItem& AValue) { TCollection::SetItems(AIndex, AValue); }
};

// The HTTP client hands it every finished server scheme. It offers no
// lookup and never merges items: they are read through Authentications.
class TIdAuthenticationManager : public TIdBaseComponent {
public:
    explicit TIdAuthenticationManager(TComponent* AOwner = nullptr);

    // Appends an item with the full text of AURL and a copy of the lines of
    // AAuthentication's Params (user name, password and the last
    // Authorization value).
    void AddAuthentication(const TIdAuthentication& AAuthentication, const TIdURI& AURL);

    TIdAuthenticationCollection& Authentications() { return FAuthentications; }
    const TIdAuthenticationCollection& Authentications() const { return FAuthentications; }

private:
    TIdAuthenticationCollection FAuthentications{this};
};

}  // namespace qzv
