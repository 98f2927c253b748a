/*
 * Serialises access to pointer lists and string lists. Pointer list operations go through LockList
 * and UnlockList, which also publishes the item count that IsEmpty reads without locking. The
 * string list wraps the inherited operations in its own lock, so a sequence of two calls is not
 * one atomic step.
 */
#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"

namespace qzv {

//--- TqzvCriticalSection ---------------------------------------------------------------

void TqzvCriticalSection::Acquire() {
    try {
        FSection.lock();
    } catch (...) {
        // A section that cannot be entered is not reported.
    }
}

void TqzvCriticalSection::Release() { FSection.unlock(); }

bool TqzvCriticalSection::TryAcquire() { return FSection.try_lock(); }

//--- TqzvThreadList --------------------------------------------------------------------

TqzvThreadList::TqzvThreadList()
    : FList(MakeOwned<TList>()), FLock(MakeOwned<TqzvCriticalSection>()) {}

TqzvThreadList::~TqzvThreadList() {
    // Waits for a thread that still holds the list before the list is freed.
    FLock->Acquire();
    FList.reset();
    FLock->Release();
}

TList* TqzvThreadList::LockList() {
    FLock->Acquire();
    return FList.get();
}

void TqzvThreadList::UnlockList() {
    // Stored while the lock is still held, so a later holder's count cannot be overwritten by an
    // older one.
    FCount.store(FList->Count(), std::memory_order_release);
    FLock->Release();
}

void TqzvThreadList::Add(void* AItem) {
    TThreadListLock L(*this);
    const TDuplicates LDuplicates = Duplicates();
    // dupAccept is tested first and so skips the linear search.
    if (LDuplicates == dupAccept || L->IndexOf(AItem) < 0)
        L->Add(AItem);
    else if (LDuplicates == dupError)
        TList::Error(SDuplicateItem, reinterpret_cast<intptr_t>(AItem));
}

void TqzvThreadList::AddKey(void* AItem, const String&) { Add(AItem); }

void TqzvThreadList::Delete(int32_t AIndex) {
    TThreadListLock L(*this);
    L->Delete(AIndex);
}

void TqzvThreadList::DeleteKey(int32_t AIndex, const String&) { Delete(AIndex); }

void* TqzvThreadList::GetValue(const String&) { return nullptr; }

void TqzvThreadList::Clear() {
    TThreadListLock L(*this);
    L->Clear();
}

void TqzvThreadList::Remove(void* AItem) { RemoveItem(AItem, FromBeginning); }

void TqzvThreadList::RemoveItem(void* AItem, TqzvListDirection ADirection) {
    TThreadListLock L(*this);
    if (ADirection == FromBeginning) {
        L->Remove(AItem);
        return;
    }
    // Deletes by index because TList::Remove searches from the front: with the item at 0 and 3,
    // this takes out 3.
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        if (L->Items(I) == AItem) {
            L->Delete(I);
            return;
        }
    }
}

//--- TqzvThreadSafeStringList --------------------------------------------------------------

int32_t TqzvThreadSafeStringList::Add(const String& S) {
    // The lock is re-entrant, so an inherited method that calls another override on the same
    // thread does not block itself.
    TScopedLock L(FLock);
    return TStringList::Add(S);
}

void TqzvThreadSafeStringList::Clear() {
    TScopedLock L(FLock);
    TStringList::Clear();
}

void TqzvThreadSafeStringList::Delete(int32_t AIndex) {
    TScopedLock L(FLock);
    TStringList::Delete(AIndex);
}

int32_t TqzvThreadSafeStringList::IndexOf(const String& S) const {
    TScopedLock L(FLock);
    return TStringList::IndexOf(S);
}

int32_t TqzvThreadSafeStringList::IndexOfName(const String& AName) const {
    TScopedLock L(FLock);
    return TStringList::IndexOfName(AName);
}

}  // namespace qzv
