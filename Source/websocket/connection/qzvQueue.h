// Thread-safe lists of items found by a string identifier: the item bases,
// the basic keyed queue (optionally owning its items), a bounded FIFO queue,
// a keyed queue with a small FIFO cache of recently found items, a list that
// shards items into cache queues by the first characters of their
// identifier, and a list of named queues.
//
// Identifiers and queue names compare exactly (case-sensitive). Items keep
// their insertion order unless sorted. A list with OwnObjects frees an item
// when it leaves the list (delete, eviction, clear, destruction); an item
// added to an owning list belongs to it from then on.
//
// Every operation holds the list's lock for its whole run. Composite lists
// lock outward-in only: a shard list or name list may hold its own lock
// while it takes a shard's or named queue's, never the other way round. The
// locks are re-entrant, so subclasses may call these operations between
// LockList and UnlockList.
//
// A pointer returned by a lookup stays valid only while no other thread
// deletes that item; callers that share items across threads keep their own
// rule for that.
#pragma once

#include <cstdint>

#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Classes.h"

namespace qzv {

//--- Items -------------------------------------------------------------------

class TqzvQueueItemBase : public TObject {
public:
    TqzvQueueItemBase() = default;

    // Subclasses may compute the key or the sort order by overriding the
    // read accessors; lists read them under their lock.
    int64_t Order() const { return GetOrder(); }
    void SetOrder(int64_t AValue) { FOrder = AValue; }
    String ID() const { return GetID(); }
    void SetID(const String& AValue) { FID = AValue; }

protected:
    virtual int64_t GetOrder() const { return FOrder; }
    virtual String GetID() const { return FID; }

    int64_t FOrder = 0;
    String FID;
};

// An item that names the named queue it belongs in.
class TqzvQueueNameItemBase : public TqzvQueueItemBase {
public:
    const String& Queue() const { return FQueue; }
    void SetQueue(const String& AValue) { FQueue = AValue; }

private:
    String FQueue;
};

//--- Lists ---------------------------------------------------------------------

// The locked list with its ownership rule. Its entries are objects: the
// items of the keyed queues, the shards of a shard list, the named queues of
// a name list.
class TqzvQueueCommon : public TqzvThreadList {
public:
    TqzvQueueCommon() = default;
    // Clears (freeing owned entries).
    ~TqzvQueueCommon() override;

    // From the last entry to the first: frees it when OwnObjects (what its
    // destructor raises is swallowed) and removes it.
    void Clear() override;

    int32_t Count();
    bool OwnObjects() const { return FOwnObjects; }
    void SetOwnObjects(bool AValue) { FOwnObjects = AValue; }

protected:
    // The entry at AIndex of a locked inner list.
    static TObject* EntryOf(TList& AList, int32_t AIndex) { return static_cast<TObject*>(AList.Items(AIndex)); }
    static void* AsEntry(TObject* AObject) { return static_cast<void*>(AObject); }
    // Removes the entry at AIndex of the locked inner list and frees it when
    // OwnObjects. The entry leaves the list first, so a destructor that
    // raises leaves the list sound; the exception propagates.
    void RemoveEntry(TList& AList, int32_t AIndex);

private:
    void ClearEntries();

    bool FOwnObjects = false;
};

class TqzvQueueBase : public TqzvQueueCommon {
public:
    // Appends at the end; identifiers are not checked for uniqueness (an
    // item already in the list is not added twice).
    virtual void AddItem(TqzvQueueItemBase* AItem);
    // The first item with the identifier is removed (freed when
    // OwnObjects); False when there is none.
    bool DeleteItem(const String& AID);
    // False when AIndex is at or past Count; a negative index raises
    // EListError "List index out of bounds (%d)".
    bool DeleteItem(int32_t AIndex);
    // The first item with the identifier, or null.
    TqzvQueueItemBase* GetItem(const String& AID);
    TqzvQueueItemBase* GetItem(int32_t AIndex) { return GetItemByIndex(AIndex); }
    // The item at AIndex, null at or past Count; a negative index raises
    // EListError.
    virtual TqzvQueueItemBase* GetItemByIndex(int32_t AIndex);

protected:
    static TqzvQueueItemBase* ItemOf(TList& AList, int32_t AIndex) {
        return static_cast<TqzvQueueItemBase*>(EntryOf(AList, AIndex));
    }
    // Index of the first item with the identifier in the locked list, -1
    // when none.
    static int32_t IndexOfID(TList& AList, const String& AID);
};

class TqzvQueue : public TqzvQueueBase {
public:
    // By Order, ascending or descending; items of equal Order may change
    // places.
    void SortByOrder(bool AAscending);
};

// A queue that drops its oldest item (freeing it when OwnObjects) to make
// room once MaxItems is reached; 0 keeps every item.
class TqzvFIFOQueue : public TqzvQueueBase {
public:
    void AddItem(TqzvQueueItemBase* AItem) override;

    int32_t MaxItems() const { return FMaxItems; }
    void SetMaxItems(int32_t AValue) { FMaxItems = AValue; }

private:
    int32_t FMaxItems = 0;
};

// One queue of a name list.
class TqzvQueueNameBase : public TqzvQueueBase {
public:
    const String& QueueName() const { return FQueueName; }
    void SetQueueName(const String& AValue) { FQueueName = AValue; }

private:
    String FQueueName;
};

// A keyed queue that looks recently found items up in a small FIFO cache
// first. Only the main queue owns items; the cache merely points at them.
// The operations run under the cache queue's own lock, so the cache never
// keeps an item that has left the main queue.
class TqzvCacheQueue : public TComponent {
public:
    explicit TqzvCacheQueue(TComponent* AOwner = nullptr);
    // Clears (freeing owned items).
    ~TqzvCacheQueue() override;

    // Empties the cache, then the main queue.
    void Clear();
    // Appends to the main queue only.
    virtual void AddItem(TqzvQueueItemBase* AItem);
    // Drops the cached entry, then deletes from the main queue.
    bool DeleteItem(const String& AID);
    // With CacheSize above 0: the cache first, then the main queue, whose
    // hit also enters the cache (which drops its oldest entry when full).
    TqzvQueueItemBase* GetItem(const String& AID);
    // The main queue's.
    virtual TqzvQueueItemBase* GetItemByIndex(int32_t AIndex);

    int32_t CacheSize() const { return FCache.MaxItems(); }
    void SetCacheSize(int32_t AValue);
    int32_t Count() { return FQueue.Count(); }
    bool OwnObjects() const { return FQueue.OwnObjects(); }
    void SetOwnObjects(bool AValue) { FQueue.SetOwnObjects(AValue); }
    const String& QueueName() const { return FQueueName; }
    void SetQueueName(const String& AValue) { FQueueName = AValue; }

private:
    TqzvCriticalSection FLock;
    TqzvFIFOQueue FCache;
    TqzvQueue FQueue;
    String FQueueName;
};

// Items sharded into cache queues by the first GroupLevel characters of
// their identifier (one shard for everything when GroupLevel is 0 or less).
// It owns its shards; each shard owns its items.
class TqzvCacheQueueListBase : public TqzvQueueCommon {
public:
    TqzvCacheQueueListBase();

    // Into the shard of its key, made when missing.
    virtual void AddItem(TqzvQueueItemBase* AItem);
    // Only an existing shard is asked: lookups of unknown keys never add a
    // shard.
    bool DeleteItem(const String& AID);
    TqzvQueueItemBase* GetItem(const String& AID);
    // The items of all shards.
    int32_t Count();

    // Applies to shards made from now on.
    int32_t CacheSize() const { return FCacheSize; }
    void SetCacheSize(int32_t AValue) { FCacheSize = AValue; }
    int32_t GroupLevel() const { return FGroupLevel; }
    void SetGroupLevel(int32_t AValue) { FGroupLevel = AValue; }

protected:
    String GetShardKey(const String& AID) const;
    // The shard named AKey in the locked list, or null.
    static TqzvCacheQueue* FindShard(TList& AList, const String& AKey);
    // The shard named AKey, made and appended when missing.
    TqzvCacheQueue* FindOrAddShard(TList& AList, const String& AKey);

private:
    int32_t FCacheSize = 0;
    int32_t FGroupLevel = 1;
};

// Items grouped in named queues. Named queues stay, also empty, until the
// list is cleared or freed. It owns its named queues; each owns its items.
class TqzvQueueNameListBase : public TqzvQueueCommon {
public:
    TqzvQueueNameListBase();

    // Into the named queue of AItem->Queue() (made when missing), unless
    // that queue holds an item with the same identifier: then False and the
    // caller keeps the item.
    virtual bool AddItem(TqzvQueueNameItemBase* AItem);
    // From every named queue, the last made first.
    void DeleteItem(const String& AID);
    // From the last made queue named AQueueName; True when such a queue
    // exists, whether or not it held the item.
    bool DeleteItem(const String& AQueueName, const String& AID);
    // The first queue named AQueueName, made and appended when missing.
    TqzvQueueNameBase* GetQueueByName(const String& AQueueName);
    // The names, the last made first, comma-separated; a name holding a
    // comma, a blank or a quote is put in double quotes.
    String GetQueuesDelimitedText();
    // The items of all named queues.
    int32_t Count();

protected:
    static TqzvQueueNameBase* QueueOf(TList& AList, int32_t AIndex) {
        return static_cast<TqzvQueueNameBase*>(EntryOf(AList, AIndex));
    }
};

// The component form of a shard list.
class TqzvCacheQueueList : public TComponent {
public:
    explicit TqzvCacheQueueList(TComponent* AOwner = nullptr);

    virtual void AddItem(TqzvQueueItemBase* AItem) { FQueueCache.AddItem(AItem); }
    virtual bool DeleteItem(const String& AID) { return FQueueCache.DeleteItem(AID); }
    TqzvQueueItemBase* GetItem(const String& AID) { return FQueueCache.GetItem(AID); }
    int32_t Count() { return GetCount(); }

    int32_t CacheSize() const { return FQueueCache.CacheSize(); }
    void SetCacheSize(int32_t AValue) { FQueueCache.SetCacheSize(AValue); }
    int32_t GroupLevel() const { return FQueueCache.GroupLevel(); }
    void SetGroupLevel(int32_t AValue) { FQueueCache.SetGroupLevel(AValue); }

protected:
    virtual int32_t GetCount() { return FQueueCache.Count(); }
    TqzvCacheQueueListBase& QueueCache() { return FQueueCache; }

private:
    TqzvCacheQueueListBase FQueueCache;
};

}  // namespace qzv
