/*
 * Stores, for each finished exchange, the URL and a copy of the scheme's parameter lines as one
 * collection item. AddAuthentication fills the item through its setters, which copy, so later
 * changes to the scheme or the URL do not reach it.
 */
#include "security_http/auth/qzvIdAuthenticationManager.h"

namespace qzv {

TIdAuthenticationItem::TIdAuthenticationItem(TCollection* ACollection) : TCollectionItem(ACollection) {}

void TIdAuthenticationItem::Assign(const TPersistent& Source) {
    const TIdAuthenticationItem* LSource = dynamic_cast<const TIdAuthenticationItem*>(&Source);
    if (!LSource) {
        TCollectionItem::Assign(Source);
        return;
    }
    if (LSource == this) return;
    const TIdURI& LURI = LSource->FURI;
    // An item whose URL was never set has no full form to ask for, so it is copied as empty text.
    FURI.SetURI(LURI.Protocol().empty() && LURI.Host().empty() ? String() : LURI.GetFullURI());
    SetParams(LSource->FParams);
}

void TIdAuthenticationItem::SetURL(const TIdURI& AValue) { FURI.SetURI(AValue.GetFullURI()); }

void TIdAuthenticationItem::SetParams(const TStrings& AValue) {
    // Clearing the list first would destroy the source when both are the same object.
    if (&AValue == &FParams) return;
    TUpdateScope<TStrings> LUpdate(FParams);
    FParams.Clear();
    for (int32_t I = 0; I < AValue.Count(); ++I) FParams.Add(AValue.Strings(I));
}

TIdAuthenticationCollection::TIdAuthenticationCollection(TPersistent* AOwner)
    : TOwnedCollection(AOwner, CollectionItemClass<TIdAuthenticationItem>()) {}

TIdAuthenticationManager::TIdAuthenticationManager(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

void TIdAuthenticationManager::AddAuthentication(const TIdAuthentication& AAuthentication, const TIdURI& AURL) {
    TIdAuthenticationItem* LItem = FAuthentications.Add();
    try {
        LItem->SetURL(AURL);
        LItem->SetParams(AAuthentication.Params());
    } catch (...) {
        // Takes the half-filled item out again, so a failed call leaves no entry behind.
        LItem->Free();
        throw;
    }
}

}  // namespace qzv
