/*
 * Keeps a protocol reply as a code plus text lines, and a collection that holds such replies and
 * serves as a source of default texts. Setting a reply goes through SetCode, which validates the
 * code, looks for a duplicate in the owning collection and wipes the old text, so text has to be
 * stored after the code. UpdateText works the other way round: it asks the collection passed at
 * construction, which need not be the one that owns the reply.
 */
#include "foundation/tcp/qzvIdReply.h"

#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- TIdReply -----------------------------------------------------------------------

TIdReply::TIdReply(TCollection* ACollection, TIdReplies* AReplyTexts)
    : TCollectionItem(ACollection),
      FText(new TStringList()),
      FFormattedReply(new TStringList()),
      FReplyTexts(AReplyTexts) {}

TIdReply::~TIdReply() = default;

void TIdReply::SetCode(const String& AValue) {
    if (AValue == FCode) return;
    if (!ReplyCodeIsValid(AValue)) throw EIdException(Format(RSReplyInvalidCode, {AValue}));
    if (auto* LReplies = dynamic_cast<TIdReplies*>(Collection())) {
        if (LReplies->Find(AValue, this)) throw EIdException(Format(RSReplyCodeAlreadyExists, {AValue}));
    }
    // Both checks run before this, so a rejected code leaves the old code and text untouched.
    Clear();
    FCode = AValue;
}

int32_t TIdReply::NumericCode() const { return StrToIntDef(FCode, 0); }

void TIdReply::SetNumericCode(int32_t AValue) { SetCode(IntToStr(AValue)); }

TStrings* TIdReply::FormattedReplyStrings() {
    // The same list is reused, so a pointer from an earlier call shows the new contents. The reply
    // keeps ownership of it.
    FFormattedReply->Clear();
    return FFormattedReply.get();
}

TStrings* TIdReply::FormattedReply() { return FormattedReplyStrings(); }

void TIdReply::Clear() {
    FText->Clear();
    FCode.clear();
}

void TIdReply::SetReply(int32_t ACode, const String& AText) { SetReply(IntToStr(ACode), AText); }

void TIdReply::SetReply(const String& ACode, const String& AText) {
    SetCode(ACode);
    FText->SetText(AText);
}

void TIdReply::UpdateText() {
    if (FReplyTexts) FReplyTexts->UpdateText(this);
}

// GCC 12 at -O3 sees an overlapping copy in libstdc++'s string insert, a
// false positive of its own: the strings are distinct.
QZV_GCC_WARNING_OFF("-Wrestrict")
String TIdReply::DisplayName() const {
    String LResult = FCode;
    if (FText->Count() > 0) LResult += " " + FText->Strings(0);
    return LResult;
}
QZV_GCC_WARNING_ON

void TIdReply::AssignTo(TPersistent& Dest) const {
    if (auto* LDest = dynamic_cast<TIdReply*>(&Dest)) {
        if (LDest == this) return;
        LDest->SetCode(FCode);
        LDest->FText->Assign(*FText);
        return;
    }
    TCollectionItem::AssignTo(Dest);
}

//--- TIdReplies ----------------------------------------------------------------------

TIdReplies::TIdReplies(TPersistent* AOwner, const TIdReplyClass& AReplyClass)
    : TOwnedCollection(AOwner,
                       [this](TCollection* ACollection) -> TCollectionItem* {
                           // FReplyClass is read when an item is created, not here, so its later
                           // initialization does no harm. Items get no text source, so UpdateText
                           // on them does nothing.
                           return FReplyClass.Create(ACollection, nullptr);
                       }),
      FReplyClass(AReplyClass) {}

TIdReply* TIdReplies::Add() { return static_cast<TIdReply*>(TOwnedCollection::Add()); }

TIdReply* TIdReplies::Add(int32_t ACode, const String& AText) { return Add(IntToStr(ACode), AText); }

TIdReply* TIdReplies::Add(const String& ACode, const String& AText) {
    TIdReply* LReply = Add();
    try {
        // The item is already in the collection without a code, which lets SetCode see its
        // siblings: adding 250 twice makes Find return the first item, and the second is freed.
        LReply->SetReply(ACode, AText);
    } catch (...) {
        LReply->Free();
        throw;
    }
    return LReply;
}

TIdReply* TIdReplies::Find(const String& ACode, const TIdReply* AIgnore) const {
    if (ACode.empty()) return nullptr;
    for (int32_t I = 0; I < Count(); ++I) {
        TIdReply* L = GetItem(I);
        if (L != AIgnore && L->Code() == ACode) return L;
    }
    return nullptr;
}

void TIdReplies::UpdateText(TIdReply* AReply) {
    if (!AReply || AReply->Text()->Count() > 0) return;
    if (TIdReply* LOther = Find(AReply->Code(), AReply)) AReply->Text()->Assign(*LOther->Text());
}

}  // namespace qzv
