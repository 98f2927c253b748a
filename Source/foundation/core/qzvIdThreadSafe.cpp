/*
 * Guards single values with a critical section, and lists with the lock of the thread list they
 * derive from. A value operation builds a scoped lock, reads or changes the field and releases on
 * return, so the result is copied out while the lock is still held. The list operations work the
 * same way through TListLock, which gives access to the inner list. A returned value or count may
 * be out of date as soon as the caller has it.
 */
#include "foundation/core/qzvIdThreadSafe.h"

namespace qzv {

namespace {

using TListLock = TThreadListLock<TThreadList>;

// Holds the object's lock for one scope, so it is released on every way out, exceptions included.
// Only a reference is kept: the object must outlive the scope.
class TSectionLock {
public:
    explicit TSectionLock(TIdThreadSafe& AObject) : FObject(AObject) { FObject.Lock(); }
    ~TSectionLock() { FObject.Unlock(); }
    TSectionLock(const TSectionLock&) = delete;
    TSectionLock& operator=(const TSectionLock&) = delete;

private:
    TIdThreadSafe& FObject;
};

}  // namespace

//--- TIdThreadSafe -------------------------------------------------------------

TIdThreadSafe::TIdThreadSafe() : FCriticalSection(std::make_unique<TIdCriticalSection>()) {}

TIdThreadSafe::~TIdThreadSafe() { FCriticalSection.reset(); }

void TIdThreadSafe::Lock() { FCriticalSection->Enter(); }

void TIdThreadSafe::Unlock() { FCriticalSection->Leave(); }

//--- TIdThreadSafeInteger ----------------------------------------------------------

int32_t TIdThreadSafeInteger::Value() {
    TSectionLock L(*this);
    return FValue;
}

void TIdThreadSafeInteger::SetValue(int32_t AValue) {
    TSectionLock L(*this);
    FValue = AValue;
}

int32_t TIdThreadSafeInteger::Increment() { return Increment(1); }

int32_t TIdThreadSafeInteger::Increment(int32_t AValue) {
    TSectionLock L(*this);
    int32_t LOld = FValue;
    // Wraps like the platform's integers instead of overflowing.
    FValue = static_cast<int32_t>(static_cast<uint32_t>(FValue) + static_cast<uint32_t>(AValue));
    return LOld;
}

int32_t TIdThreadSafeInteger::Decrement() { return Decrement(1); }

int32_t TIdThreadSafeInteger::Decrement(int32_t AValue) {
    TSectionLock L(*this);
    int32_t LOld = FValue;
    // Done unsigned so that it wraps: INT32_MIN less 1 gives INT32_MAX.
    FValue = static_cast<int32_t>(static_cast<uint32_t>(FValue) - static_cast<uint32_t>(AValue));
    return LOld;
}

//--- TIdThreadSafeBoolean ----------------------------------------------------------

bool TIdThreadSafeBoolean::Value() {
    TSectionLock L(*this);
    return FValue;
}

void TIdThreadSafeBoolean::SetValue(bool AValue) {
    TSectionLock L(*this);
    FValue = AValue;
}

// The read and the inversion share one lock, so two threads toggling at once cancel out. Value
// followed by SetValue would not ensure that.
bool TIdThreadSafeBoolean::Toggle() {
    TSectionLock L(*this);
    FValue = !FValue;
    return FValue;
}

//--- TIdThreadSafeList ---------------------------------------------------------------

int32_t TIdThreadSafeList::Count() {
    TListLock L(*this);
    return L->Count();
}

bool TIdThreadSafeList::IsCountLessThan(TIdThreadSafeList* AList, uint32_t ALimit) {
    // A null list is below every limit, 0 included; an existing list is never below 0.
    if (!AList) return true;
    TListLock L(*AList);
    return static_cast<uint32_t>(L->Count()) < ALimit;
}

void* TIdThreadSafeList::Pop() {
    TListLock L(*this);
    if (L->Count() == 0) return nullptr;
    void* LItem = L->Last();
    L->Delete(L->Count() - 1);
    return LItem;
}

// With items added at the end, Pull takes the oldest and Pop the newest.
void* TIdThreadSafeList::Pull() {
    TListLock L(*this);
    if (L->Count() == 0) return nullptr;
    void* LItem = L->First();
    L->Delete(0);
    return LItem;
}

void TIdThreadSafeList::Assign(const TList& AList) {
    TListLock L(*this);
    L->Assign(AList);
}

void TIdThreadSafeList::Assign(TThreadList& AThreadList) {
    // The source stays locked until the inner Assign, which takes this list's own lock, has
    // finished, so the items cannot change halfway through the copy.
    TListLock LSource(AThreadList);
    Assign(*LSource);
}

//--- TIdThreadSafeObjectList -----------------------------------------------------------

TIdThreadSafeObjectList::~TIdThreadSafeObjectList() {
    // Done here because the list and its lock belong to the base class, which is destroyed after
    // this body.
    if (FOwnsObjects) ClearAndFree();
}

void TIdThreadSafeObjectList::ClearAndFree() {
    TListLock L(*this);
    // Items are held as untyped pointers: each must really have been a TObject pointer, and be in
    // the list only once, for this to hold.
    for (int32_t I = 0; I < L->Count(); ++I) ::qzv::Free(static_cast<TObject*>(L->Items(I)));
    L->Clear();
}

}  // namespace qzv
