// The pack's locking tools: an object that owns a critical section, a
// critical section that never raises, a pointer list behind one lock and a
// string list whose main operations run under a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace qzv {

// Owns one critical section.
class TqzvThreadSafeBase : public TObject {
public:
    TqzvThreadSafeBase() = default;

    virtual void Enter() { FSection.lock(); }
    virtual void Leave() { FSection.unlock(); }

private:
    std::recursive_mutex FSection;
};

class TqzvThreadSafe : public TqzvThreadSafeBase {
public:
    void EnterCS() { Enter(); }
    void LeaveCS() { Leave(); }
};

// Re-entrant on the owning thread. Acquire and Release swallow what the
// system raises.
class TqzvCriticalSection : public TSynchroObject {
public:
    void Acquire() override;
    void Release() override;
    // True when the section was entered without waiting.
    bool TryAcquire();

private:
    std::recursive_mutex FSection;
};

enum TqzvThreadListType : uint8_t { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };

enum TqzvListDirection : uint8_t { FromBeginning, FromEnd };

// A pointer list behind one lock. Walks over the list take LockList and
// UnlockList around them; every other operation takes the lock itself.
class TqzvThreadList : public TObject {
public:
    TqzvThreadList();
    // Frees the list under the lock, then the lock.
    ~TqzvThreadList() override;

    // Enters the lock and gives the inner list, which the caller may read and
    // change until UnlockList.
    TList* LockList();
    void UnlockList();

    // A present item is ignored (dupIgnore), added again (dupAccept) or
    // raises EListError "List does not allow duplicates ($0%x)" (dupError).
    void Add(void* AItem);
    // The key is ignored: only the list kind exists.
    void AddKey(void* AItem, const String& AKey);
    // Raises EListError "List index out of bounds (%d)".
    void Delete(int32_t AIndex);
    void DeleteKey(int32_t AIndex, const String& AKey);
    // Always null: only the list kind exists.
    void* GetValue(const String& AKey);
    virtual void Clear();
    // The first occurrence from the beginning.
    void Remove(void* AItem);
    // The first occurrence searched from the beginning or from the end.
    void RemoveItem(void* AItem, TqzvListDirection ADirection);

    TDuplicates Duplicates() const { return FDuplicates.load(std::memory_order_acquire); }
    void SetDuplicates(TDuplicates AValue) { FDuplicates.store(AValue, std::memory_order_release); }
    // Without the lock: the count as of the last change.
    bool IsEmpty() const { return FCount.load(std::memory_order_acquire) == 0; }
    // Always tdlOnlyThread, whatever was written.
    TqzvThreadListType ListType() const { return tdlOnlyThread; }
    void SetListType(TqzvThreadListType) {}

private:
    TOwned<TList> FList;
    TOwned<TqzvCriticalSection> FLock;
    std::atomic<TDuplicates> FDuplicates{dupIgnore};
    // Kept by every change: each one ends with UnlockList.
    std::atomic<int32_t> FCount{0};
};

// A text that several threads read and write, under a lock of its own.
class TqzvLockedText {
public:
    String Get() const {
        std::lock_guard L(FLock);
        return FText;
    }
    void Set(const String& AValue) {
        std::lock_guard L(FLock);
        FText = AValue;
    }

private:
    mutable std::mutex FLock;
    String FText;
};

// Add, Clear, Delete, IndexOf and IndexOfName run under the list's lock.
class TqzvThreadSafeStringList : public TStringList {
public:
    TqzvThreadSafeStringList() = default;

    int32_t Add(const String& S) override;
    void Clear() override;
    void Delete(int32_t AIndex) override;
    int32_t IndexOf(const String& S) const override;
    int32_t IndexOfName(const String& AName) const override;

private:
    mutable TqzvCriticalSection FLock;
};

}  // namespace qzv
