// Object lists of the run-time layer.
#pragma once

#include "platform/rtl/Classes.h"

namespace qzv {

// A list of objects that frees them (through Free) when they are deleted,
// replaced, cleared or the list goes, while OwnsObjects is on (the default).
// Extract takes one out without freeing it.
class TObjectList : public TList {
public:
    explicit TObjectList(bool AOwnsObjects = true) : FOwnsObjects(AOwnsObjects) {}
    ~TObjectList() override;

    int32_t Add(TObject* AObject) { return TList::Add(AObject); }
    void Insert(int32_t AIndex, TObject* AObject) { TList::Insert(AIndex, AObject); }
    int32_t Remove(TObject* AObject) { return TList::Remove(AObject); }
    TObject* Extract(TObject* AObject) { return static_cast<TObject*>(TList::Extract(AObject)); }
    int32_t IndexOf(const TObject* AObject) const { return TList::IndexOf(const_cast<TObject*>(AObject)); }
    TObject* Items(int32_t AIndex) const { return static_cast<TObject*>(Get(AIndex)); }
    void SetItems(int32_t AIndex, TObject* AObject) { Put(AIndex, AObject); }
    TObject* First() const { return static_cast<TObject*>(TList::First()); }
    TObject* Last() const { return static_cast<TObject*>(TList::Last()); }

    bool OwnsObjects() const { return FOwnsObjects; }
    void SetOwnsObjects(bool AValue) { FOwnsObjects = AValue; }

protected:
    void Notify(void* AItem, TListNotification AAction) override;

private:
    bool FOwnsObjects;
};

}  // namespace qzv
