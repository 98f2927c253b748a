/*
 * Keeps items by ID in lock-protected lists and builds larger stores from them: a queue of limited
 * length, a queue with a lookup cache in front, a list split into shards by the start of the ID,
 * and a list of named queues. Operations hold the list's lock from search to change, and several
 * call others that take the same lock again, so it must be re-entrant. Lookups return the stored
 * pointer, not a copy, so it lasts only until an owning queue deletes the item.
 */
#include "websocket/connection/qzvQueue.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qzv {

//--- TqzvQueueCommon ---------------------------------------------------------

TqzvQueueCommon::~TqzvQueueCommon() { ClearEntries(); }

void TqzvQueueCommon::Clear() { ClearEntries(); }

void TqzvQueueCommon::ClearEntries() {
    TThreadListLock L(*this);
    // Going backwards keeps the remaining indexes valid after each Delete. An exception from one
    // entry is swallowed so that the others are still freed, also when the destructor is the
    // caller.
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        TObject* LEntry = EntryOf(*L, I);
        L->Delete(I);
        if (FOwnObjects) {
            try {
                qzv::Free(LEntry);
            } catch (...) {
            }
        }
    }
    L->Clear();
}

int32_t TqzvQueueCommon::Count() {
    TThreadListLock L(*this);
    return L->Count();
}

// The caller must hold the lock that gave it AList. The entry leaves the list before it is freed,
// so the list never holds a dead pointer; unlike in ClearEntries, an exception reaches the caller.
void TqzvQueueCommon::RemoveEntry(TList& AList, int32_t AIndex) {
    TObject* LEntry = EntryOf(AList, AIndex);
    AList.Delete(AIndex);
    if (FOwnObjects) qzv::Free(LEntry);
}

//--- TqzvQueueBase -------------------------------------------------------------

int32_t TqzvQueueBase::IndexOfID(TList& AList, const String& AID) {
    const int32_t LCount = AList.Count();
    // The first match wins. AddItem compares no IDs, so with IDs x, a, a the result for a is 1,
    // and a delete by ID takes only that one.
    for (int32_t I = 0; I < LCount; ++I) {
        if (ItemOf(AList, I)->ID() == AID) return I;
    }
    return -1;
}

void TqzvQueueBase::AddItem(TqzvQueueItemBase* AItem) { Add(AsEntry(AItem)); }

bool TqzvQueueBase::DeleteItem(const String& AID) {
    TThreadListLock L(*this);
    // Search and removal share one lock; otherwise the index could point to another item by the
    // time it is used.
    const int32_t LIndex = IndexOfID(*L, AID);
    if (LIndex < 0) return false;
    RemoveEntry(*L, LIndex);
    return true;
}

bool TqzvQueueBase::DeleteItem(int32_t AIndex) {
    TThreadListLock L(*this);
    if (AIndex >= L->Count()) return false;
    // A negative index is the caller's error: the list raises it.
    if (AIndex < 0) L->Items(AIndex);
    RemoveEntry(*L, AIndex);
    return true;
}

TqzvQueueItemBase* TqzvQueueBase::GetItem(const String& AID) {
    TThreadListLock L(*this);
    const int32_t LIndex = IndexOfID(*L, AID);
    return LIndex < 0 ? nullptr : ItemOf(*L, LIndex);
}

TqzvQueueItemBase* TqzvQueueBase::GetItemByIndex(int32_t AIndex) {
    TThreadListLock L(*this);
    if (AIndex >= L->Count()) return nullptr;
    return ItemOf(*L, AIndex);
}

//--- TqzvQueue -------------------------------------------------------------------

void TqzvQueue::SortByOrder(bool AAscending) {
    TThreadListLock L(*this);
    // Each Order is read once, so a computed one stays the same within a sort.
    std::vector<std::pair<int64_t, TqzvQueueItemBase*>> LKeyed;
    LKeyed.reserve(static_cast<size_t>(L->Count()));
    for (int32_t I = 0; I < L->Count(); ++I) LKeyed.emplace_back(ItemOf(*L, I)->Order(), ItemOf(*L, I));
    // The comparison must stay strict, as std::sort requires. Items with equal Order may change
    // places, since the sort is not stable.
    std::sort(LKeyed.begin(), LKeyed.end(), [AAscending](const auto& A, const auto& B) {
        return AAscending ? A.first < B.first : A.first > B.first;
    });
    for (size_t I = 0; I < LKeyed.size(); ++I) L->Put(static_cast<int32_t>(I), AsEntry(LKeyed[I].second));
}

//--- TqzvFIFOQueue -----------------------------------------------------------------

void TqzvFIFOQueue::AddItem(TqzvQueueItemBase* AItem) {
    TThreadListLock L(*this);
    // With a limit of 3 and a, b, c held, adding d removes a and leaves b, c, d. A limit of 0 or
    // less means none.
    if (FMaxItems > 0 && L->Count() >= FMaxItems) {
        // The oldest goes by its identifier, as a delete would take it.
        DeleteItem(ItemOf(*L, 0)->ID());
    }
    TqzvQueueBase::AddItem(AItem);
}

//--- TqzvCacheQueue ----------------------------------------------------------------

TqzvCacheQueue::TqzvCacheQueue(TComponent* AOwner) : TComponent(AOwner) { FCache.SetOwnObjects(false); }

TqzvCacheQueue::~TqzvCacheQueue() { Clear(); }

void TqzvCacheQueue::Clear() {
    TScopedLock L(FLock);
    // The cache goes first because it only borrows its pointers from FQueue, which may free the
    // items.
    FCache.Clear();
    FQueue.Clear();
}

void TqzvCacheQueue::AddItem(TqzvQueueItemBase* AItem) {
    TScopedLock L(FLock);
    FQueue.AddItem(AItem);
}

bool TqzvCacheQueue::DeleteItem(const String& AID) {
    TScopedLock L(FLock);
    // Also after CacheSize went to 0: the cache must not keep what the
    // queue frees.
    FCache.DeleteItem(AID);
    return FQueue.DeleteItem(AID);
}

TqzvQueueItemBase* TqzvCacheQueue::GetItem(const String& AID) {
    TScopedLock L(FLock);
    // Without room for even one item the cache is bypassed. Otherwise a miss is looked up in
    // FQueue and remembered when found; an unknown ID is searched for again each time.
    if (FCache.MaxItems() <= 0) return FQueue.GetItem(AID);
    if (TqzvQueueItemBase* LCached = FCache.GetItem(AID)) return LCached;
    TqzvQueueItemBase* LItem = FQueue.GetItem(AID);
    if (LItem) FCache.AddItem(LItem);
    return LItem;
}

TqzvQueueItemBase* TqzvCacheQueue::GetItemByIndex(int32_t AIndex) {
    TScopedLock L(FLock);
    // Indexes refer to FQueue alone, as the cache holds items in the order they were looked up.
    return FQueue.GetItemByIndex(AIndex);
}

void TqzvCacheQueue::SetCacheSize(int32_t AValue) {
    TScopedLock L(FLock);
    // Nothing is lost by the clearing that follows: the cache does not own its items, and they
    // stay in FQueue.
    FCache.SetMaxItems(AValue);
    // A smaller cache starts afresh rather than keep more than it may hold.
    FCache.Clear();
}

//--- TqzvCacheQueueListBase --------------------------------------------------------

TqzvCacheQueueListBase::TqzvCacheQueueListBase() { SetOwnObjects(true); }

String TqzvCacheQueueListBase::GetShardKey(const String& AID) const {
    // At level 2, "abcd" gives "ab" and "a" gives "a"; at 0 or less all items share the shard
    // named "". Adding and looking up must use the same level, or the item is sought in the wrong
    // shard.
    if (FGroupLevel <= 0) return String();
    return AID.substr(0, static_cast<size_t>(FGroupLevel));
}

TqzvCacheQueue* TqzvCacheQueueListBase::FindShard(TList& AList, const String& AKey) {
    const int32_t LCount = AList.Count();
    for (int32_t I = 0; I < LCount; ++I) {
        auto* LShard = static_cast<TqzvCacheQueue*>(EntryOf(AList, I));
        if (LShard->QueueName() == AKey) return LShard;
    }
    return nullptr;
}

TqzvCacheQueue* TqzvCacheQueueListBase::FindOrAddShard(TList& AList, const String& AKey) {
    if (TqzvCacheQueue* LShard = FindShard(AList, AKey)) return LShard;
    // TOwned frees the new shard if a step before release throws. After that the list owns it.
    TOwned<TqzvCacheQueue> LShard(new TqzvCacheQueue(nullptr));
    LShard->SetCacheSize(FCacheSize);
    LShard->SetQueueName(AKey);
    LShard->SetOwnObjects(true);
    AList.Add(AsEntry(LShard.get()));
    return LShard.release();
}

// The shard's operation runs under the list's lock too, so that a Clear
// of the list never frees a shard in use.
void TqzvCacheQueueListBase::AddItem(TqzvQueueItemBase* AItem) {
    TThreadListLock L(*this);
    FindOrAddShard(*L, GetShardKey(AItem->ID()))->AddItem(AItem);
}

bool TqzvCacheQueueListBase::DeleteItem(const String& AID) {
    TThreadListLock L(*this);
    // FindShard does not create, so asking for an unknown ID leaves no empty shard behind. Locks
    // are taken list first, then shard; the opposite order elsewhere could deadlock.
    TqzvCacheQueue* LShard = FindShard(*L, GetShardKey(AID));
    return LShard && LShard->DeleteItem(AID);
}

TqzvQueueItemBase* TqzvCacheQueueListBase::GetItem(const String& AID) {
    TThreadListLock L(*this);
    TqzvCacheQueue* LShard = FindShard(*L, GetShardKey(AID));
    return LShard ? LShard->GetItem(AID) : nullptr;
}

int32_t TqzvCacheQueueListBase::Count() {
    TThreadListLock L(*this);
    int32_t LCount = 0;
    // Adds up the items, not the shards: shards holding 2, 0 and 3 items give 5.
    for (int32_t I = 0; I < L->Count(); ++I) LCount += static_cast<TqzvCacheQueue*>(EntryOf(*L, I))->Count();
    return LCount;
}

//--- TqzvQueueNameListBase -----------------------------------------------------------

TqzvQueueNameListBase::TqzvQueueNameListBase() { SetOwnObjects(true); }

TqzvQueueNameBase* TqzvQueueNameListBase::GetQueueByName(const String& AQueueName) {
    TThreadListLock L(*this);
    for (int32_t I = 0; I < L->Count(); ++I) {
        if (QueueOf(*L, I)->QueueName() == AQueueName) return QueueOf(*L, I);
    }
    // An unknown name creates its queue, so the result is not null and even a mere lookup can
    // lengthen the list.
    TOwned<TqzvQueueNameBase> LQueue(new TqzvQueueNameBase());
    LQueue->SetQueueName(AQueueName);
    LQueue->SetOwnObjects(true);
    L->Add(AsEntry(LQueue.get()));
    return LQueue.release();
}

bool TqzvQueueNameListBase::AddItem(TqzvQueueNameItemBase* AItem) {
    TThreadListLock L(*this);
    TqzvQueueNameBase* LQueue = GetQueueByName(AItem->Queue());
    // An ID must be unique within its queue, though another queue may hold it too. On False the
    // item was neither stored nor freed and remains the caller's.
    if (LQueue->GetItem(AItem->ID())) return false;
    LQueue->AddItem(AItem);
    return true;
}

void TqzvQueueNameListBase::DeleteItem(const String& AID) {
    TThreadListLock L(*this);
    // The same ID may be in several queues, so the search does not stop at the first hit. Queues
    // left empty stay in the list.
    for (int32_t I = L->Count() - 1; I >= 0; --I) QueueOf(*L, I)->DeleteItem(AID);
}

bool TqzvQueueNameListBase::DeleteItem(const String& AQueueName, const String& AID) {
    TThreadListLock L(*this);
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        TqzvQueueNameBase* LQueue = QueueOf(*L, I);
        if (LQueue->QueueName() == AQueueName) {
            LQueue->DeleteItem(AID);
            // True tells that the named queue exists, whether or not it held AID.
            return true;
        }
    }
    return false;
}

String TqzvQueueNameListBase::GetQueuesDelimitedText() {
    TStringList LNames;
    {
        TThreadListLock L(*this);
        // Names are gathered from the last queue to the first and joined only after the lock is
        // released.
        for (int32_t I = L->Count() - 1; I >= 0; --I) LNames.Add(QueueOf(*L, I)->QueueName());
    }
    return LNames.DelimitedText();
}

int32_t TqzvQueueNameListBase::Count() {
    TThreadListLock L(*this);
    int32_t LCount = 0;
    for (int32_t I = 0; I < L->Count(); ++I) LCount += QueueOf(*L, I)->Count();
    return LCount;
}

//--- TqzvCacheQueueList ----------------------------------------------------------------

TqzvCacheQueueList::TqzvCacheQueueList(TComponent* AOwner) : TComponent(AOwner) {}

}  // namespace qzv
