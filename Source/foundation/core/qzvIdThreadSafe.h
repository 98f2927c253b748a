// Values and lists shared between threads, each behind one lock. Single
// operations are atomic; a test-then-act sequence needs the caller to hold
// the lock (Lock/Unlock, or LockList/UnlockList) around it.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"

namespace qzv {

class TIdThreadSafe : public TObject {
public:
    TIdThreadSafe();
    ~TIdThreadSafe() override;

    void Lock();
    void Unlock();

protected:
    std::unique_ptr<TIdCriticalSection> FCriticalSection;
};

class TIdThreadSafeInteger : public TIdThreadSafe {
public:
    int32_t Value();
    void SetValue(int32_t AValue);
    // Each returns the value as it was before the change.
    int32_t Increment();
    int32_t Increment(int32_t AValue);
    int32_t Decrement();
    int32_t Decrement(int32_t AValue);

protected:
    int32_t FValue = 0;
};

class TIdThreadSafeBoolean : public TIdThreadSafe {
public:
    bool Value();
    void SetValue(bool AValue);
    // Inverts the value and returns the new one.
    bool Toggle();

protected:
    bool FValue = false;
};

class TIdThreadSafeList : public TThreadList {
public:
    int32_t Count();
    // True when the count, compared as unsigned, is below ALimit. A missing
    // list counts as empty: the static form takes a null list.
    bool IsCountLessThan(uint32_t ALimit) { return IsCountLessThan(this, ALimit); }
    static bool IsCountLessThan(TIdThreadSafeList* AList, uint32_t ALimit);
    bool IsEmpty() { return IsCountLessThan(1); }
    // The last / first item taken out; null when the list is empty.
    void* Pop();
    void* Pull();
    // Under this list's lock: cleared, the source's capacity, its items in
    // order. From a thread list the source's lock is taken first.
    void Assign(const TList& AList);
    void Assign(TThreadList& AThreadList);
};

class TIdThreadSafeObjectList : public TIdThreadSafeList {
public:
    // Frees the items first when OwnsObjects.
    ~TIdThreadSafeObjectList() override;

    // Under the lock: frees every item (in index order), then empties the list.
    void ClearAndFree();

    bool OwnsObjects() const { return FOwnsObjects; }
    void SetOwnsObjects(bool AValue) { FOwnsObjects = AValue; }

private:
    bool FOwnsObjects = false;
};

}  // namespace qzv
