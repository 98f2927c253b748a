// The keyed queues: what each list keeps, finds and frees, and the shard
// list under threads that add, find and delete at once.
#include "websocket/connection/qzvQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <initializer_list>
#include <string>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "support/CaseText.h"

namespace qzv {
namespace {

using test::Bit;
using test::Num;
using test::Say;

// Records which items were freed, by tag, in the order they went.
struct TFreeLog {
    // Declared before Kept and so destroyed after it. Items let go by Kept still refer to this log
    // and may write their tag here, so swapping the two members would let them write into a
    // destroyed vector.
    std::vector<String> Freed;
    // Items whose destructor raised: the raise leaves them alive, and the
    // test frees them at its end.
    std::vector<std::unique_ptr<TObject>> Kept;

    // Joins the tags with commas in the order the items went. An empty log gives an empty string,
    // which is how a case states that nothing was freed.
    String Text() const {
        String L;
        for (const String& S : Freed) L += (L.empty() ? "" : ",") + S;
        return L;
    }
};

class TTrackedItem : public TqzvQueueNameItemBase {
public:
    // The tag is kept apart from the identifier so that a case can tell two items with equal
    // identifiers apart, as with A1 and A2, which both answer to "A".
    TTrackedItem(TFreeLog& ALog, const String& AID, const String& ATag, int64_t AOrder = 0, bool ARaises = false)
        : FLog(ALog), FTag(ATag), FRaises(ARaises) {
        SetID(AID);
        SetOrder(AOrder);
    }

    // Logs here rather than in a destructor because this hook can still refuse: a raise at this
    // point stops the destruction while the item is whole. A refusing item therefore leaves no tag
    // in Freed.
    void BeforeDestruction() override {
        if (FRaises) {
            // Cleared before the raise so that the item refuses only once; the later release
            // through Kept must go through.
            FRaises = false;
            // The log takes ownership before the raise. The list has already let the item go by
            // then, so without this nobody would free it.
            FLog.Kept.emplace_back(this);
            throw Exception("item " + FTag + " refuses");
        }
        FLog.Freed.push_back(FTag);
    }

    const String& Tag() const { return FTag; }

private:
    // A reference, so the log must outlive every item. The fixture's test body declares it before
    // running the case.
    TFreeLog& FLog;
    String FTag;
    bool FRaises;
};

String Tags(TqzvQueueBase& AQueue) {
    String L;
    // The cast is unchecked, so this may be used only on queues filled with TTrackedItem. It reads
    // by index and thus shows the list's real order, which the eviction and sorting cases depend
    // on.
    for (int32_t I = 0; I < AQueue.Count(); ++I)
        L += (I ? "," : "") + static_cast<TTrackedItem*>(AQueue.GetItem(I))->Tag();
    return L;
}

// Turns a failed lookup into the word "null", so that a miss can stand in the expected text beside
// the tags that were found.
String TagOf(TqzvQueueItemBase* AItem) { return AItem ? static_cast<TTrackedItem*>(AItem)->Tag() : "null"; }

String ShardNames(TqzvCacheQueueListBase& AList) {
    // The shard list is held locked for the whole walk, since Items is reached only through the
    // lock; it is released when L leaves scope.
    TThreadListLock L(AList);
    String LNames;
    for (int32_t I = 0; I < L->Count(); ++I)
        LNames += String(I ? "," : "") + "[" + static_cast<TqzvCacheQueue*>(L->Items(I))->QueueName() + "]";
    return LNames;
}

// One scenario: it runs against a fresh free log and reports what it saw
// (Seen, which may quote the log while its lists live); FreedAfter is the
// whole log once every list of the scenario is gone. Items on the stack are
// never freed through a list and so never enter the log.
struct TQueueCase {
    const char* Name;
    // The returned text is built before the scenario's locals are destroyed, so frees done by a
    // list's own destructor show in FreedAfter but not in Seen.
    std::function<String(TFreeLog&)> Run;
    const char* Seen;
    const char* FreedAfter;
};

const TQueueCase QueueCases[] = {
    {"a full FIFO queue frees its oldest item to take a new one",
     [](TFreeLog& F) {
         TqzvFIFOQueue Q;
         Q.SetMaxItems(2);
         Q.SetOwnObjects(true);
         // With room for two, adding C pushes out A. The destructor then frees the remaining B and
         // C from the last, which makes the whole log A,C,B.
         for (const char* T : {"A", "B", "C"}) Q.AddItem(new TTrackedItem(F, T, T));
         return Say({Tags(Q), "freed", F.Text()});
     },
     "B,C freed A", "A,C,B"},
    {"an unbounded FIFO queue that does not own keeps everything",
     [](TFreeLog& F) {
         // The items are declared before the queue and so outlive it; the queue never holds a
         // pointer to a dead item, even while it is being destroyed.
         TTrackedItem A(F, "A", "A"), B(F, "B", "B");
         TqzvFIFOQueue Q;
         Q.AddItem(&A);
         Q.AddItem(&B);
         return Tags(Q);
     },
     "A,B", ""},
    {"a FIFO queue that does not own evicts without freeing",
     [](TFreeLog& F) {
         TTrackedItem A(F, "A", "A"), B(F, "B", "B");
         TqzvFIFOQueue Q;
         Q.SetMaxItems(1);
         Q.AddItem(&A);
         Q.AddItem(&B);
         // The empty log adds an empty last word, hence the trailing space in the expected text.
         return Say({Tags(Q), "freed", F.Text()});
     },
     "B freed ", ""},
    {"deleting by identifier takes only the first of two equal ones",
     [](TFreeLog& F) {
         TqzvQueue Q;
         Q.SetOwnObjects(true);
         Q.AddItem(new TTrackedItem(F, "A", "A1"));
         Q.AddItem(new TTrackedItem(F, "A", "A2"));
         Q.AddItem(new TTrackedItem(F, "a", "a"));
         // The braces matter: a braced list is evaluated from left to right, so the delete runs
         // before Tags and the log are read. As ordinary function arguments the order would be
         // open. Many cases below depend on this.
         return Say({Bit(Q.DeleteItem("A")), Tags(Q), "freed", F.Text(), "then", Bit(Q.DeleteItem("B"))});
     },
     "1 A2,a freed A1 then 0", "A1,a,A2"},
    {"lookups are exact and never raise past the end",
     [](TFreeLog& F) {
         TTrackedItem A(F, "Key", "A");
         TqzvQueue Q;
         Q.AddItem(&A);
         Q.AddItem(&A);  // the same object is not listed twice
         // Count is 1 although A was added twice, so index 1 is already past the end: the lookup
         // gives null and the delete gives 0, neither raising.
         return Say({TagOf(Q.GetItem("Key")), TagOf(Q.GetItem("key")), TagOf(Q.GetItem(0)), TagOf(Q.GetItem(1)),
                     Bit(Q.DeleteItem(1)), Num(Q.Count())});
     },
     "A null A null 0 1", ""},
    {"deleting by index frees when owned",
     [](TFreeLog& F) {
         TqzvQueue Q;
         Q.SetOwnObjects(true);
         Q.AddItem(new TTrackedItem(F, "A", "A"));
         Q.AddItem(new TTrackedItem(F, "B", "B"));
         return Say({Bit(Q.DeleteItem(1)), Tags(Q), "freed", F.Text()});
     },
     "1 A freed B", "B,A"},
    {"a negative index is the caller's error",
     [](TFreeLog& F) {
         TTrackedItem A(F, "A", "A");
         TqzvQueue Q;
         Q.AddItem(&A);
         String L;
         // Unlike an index past the end, a negative one raises. The two calls have separate try
         // blocks so that the second still runs after the first has raised.
         try {
             Q.GetItem(-1);
         } catch (const EListError& E) {
             L += E.Message();
         }
         try {
             Q.DeleteItem(-1);
         } catch (const EListError& E) {
             L += " / " + E.Message();
         }
         return Say({L, Tags(Q)});
     },
     "List index out of bounds (-1) / List index out of bounds (-1) A", ""},
    {"sorting by order, both ways",
     [](TFreeLog& F) {
         TqzvQueue Q;
         Q.SetOwnObjects(true);
         Q.AddItem(new TTrackedItem(F, "x", "m", 5));
         Q.AddItem(new TTrackedItem(F, "x", "hi", 9));
         Q.AddItem(new TTrackedItem(F, "x", "lo", -3));
         // Orders 5, 9 and -3 become 9, 5, -3 here and -3, 5, 9 after the second sort. The final
         // log is the reverse of that last order, because the destructor frees from the end.
         Q.SortByOrder(false);
         const String LDown = Tags(Q);
         Q.SortByOrder(true);
         return Say({LDown, "/", Tags(Q)});
     },
     "hi,m,lo / lo,m,hi", "hi,m,lo"},
    {"clear frees owned items from the last and swallows a refusing destructor",
     [](TFreeLog& F) {
         TqzvQueue Q;
         Q.SetOwnObjects(true);
         Q.AddItem(new TTrackedItem(F, "A", "A"));
         Q.AddItem(new TTrackedItem(F, "B", "B", 0, true));
         Q.AddItem(new TTrackedItem(F, "C", "C"));
         // C goes first, B refuses, and A is still freed: one raise must not stop the clearing or
         // leave entries behind, so Count is 0 and the log is C,A.
         Q.Clear();
         return Say({Num(Q.Count()), "freed", F.Text()});
     },
     "0 freed C,A", "C,A"},
    {"a refusing destructor reaches the caller of a delete, and the item has left",
     [](TFreeLog& F) {
         TqzvQueue Q;
         Q.SetOwnObjects(true);
         Q.AddItem(new TTrackedItem(F, "A", "A", 0, true));
         String L;
         try {
             // The entry is removed before the item is destroyed. Count is therefore 0 after the
             // raise, and the queue will not try to free the same item again.
             Q.DeleteItem("A");
         } catch (const Exception& E) {
             L = E.Message();
         }
         return Say({L, Num(Q.Count())});
     },
     "item A refuses 0", ""},
    {"a refusing destructor reaches the caller of an evicting add",
     [](TFreeLog& F) {
         TqzvFIFOQueue Q;
         Q.SetOwnObjects(true);
         Q.SetMaxItems(1);
         Q.AddItem(new TTrackedItem(F, "A", "A", 0, true));
         // Held by the test because the add may fail. A list takes over an item only when the add
         // succeeds.
         TOwned<TTrackedItem> LB(new TTrackedItem(F, "B", "B"));
         String L;
         try {
             // Evicting A raises before B is listed, so Count is 0 and B still belongs to LB,
             // whose destructor puts the single B into the log.
             Q.AddItem(LB.get());
         } catch (const Exception& E) {
             L = E.Message();
         }
         return Say({L, Num(Q.Count())});
     },
     "item A refuses 0", "B"},
    {"a list that does not own frees nothing, also when freed",
     [](TFreeLog& F) {
         TOwned<TTrackedItem> A(new TTrackedItem(F, "A", "A"));
         {
             // The inner block ends the queue while A is still listed, so freeing by the queue's
             // destructor would show up in the text reported afterwards.
             TOwned<TqzvQueue> Q(new TqzvQueue());
             Q->AddItem(A.get());
             Q->DeleteItem("A");
             Q->AddItem(A.get());
             Q->Clear();
             Q->AddItem(A.get());
         }
         return Say({"freed", F.Text()});
     },
     "freed ", "A"},
    {"a cache queue finds through its cache and never keeps a deleted item",
     [](TFreeLog& F) {
         TqzvCacheQueue Q;
         Q.SetCacheSize(1);
         Q.SetOwnObjects(true);
         Q.AddItem(new TTrackedItem(F, "A", "A"));
         Q.AddItem(new TTrackedItem(F, "B", "B"));
         // With a cache of one, the lookups of A, B and A displace each other. A has just been
         // looked up when it is deleted, so the null that follows shows that no pointer to the
         // freed item survived.
         return Say({TagOf(Q.GetItem("A")), TagOf(Q.GetItem("B")), TagOf(Q.GetItem("A")), Bit(Q.DeleteItem("A")),
                     TagOf(Q.GetItem("A")), TagOf(Q.GetItem("B")), TagOf(Q.GetItemByIndex(0)), Num(Q.Count()),
                     "freed", F.Text()});
     },
     "A B A 1 null B B 1 freed A", "A,B"},
    {"a cache queue without cache, and one whose cache was switched off",
     [](TFreeLog& F) {
         TqzvCacheQueue Q;
         Q.SetOwnObjects(true);
         Q.AddItem(new TTrackedItem(F, "A", "A"));
         const String LPlain = TagOf(Q.GetItem("A"));
         Q.SetCacheSize(4);
         const String LCached = TagOf(Q.GetItem("A"));
         // Switching the cache off must also drop its entries. Otherwise the cached A, deleted
         // meanwhile, would come back as a dangling pointer once the cache is switched on again.
         Q.SetCacheSize(0);
         Q.DeleteItem("A");
         Q.SetCacheSize(4);
         return Say({LPlain, LCached, TagOf(Q.GetItem("A")), "freed", F.Text()});
     },
     "A A null freed A", "A"},
    {"a cache queue's clear frees its items once",
     [](TFreeLog& F) {
         TqzvCacheQueue Q;
         Q.SetCacheSize(2);
         Q.SetOwnObjects(true);
         Q.AddItem(new TTrackedItem(F, "A", "A"));
         // Puts A into the cache, so that Clear meets the same item in both the list and the cache
         // and must still free it once.
         Q.GetItem("A");
         Q.Clear();
         return Say({TagOf(Q.GetItem("A")), "freed", F.Text()});
     },
     "null freed A", "A"},
    {"the shard list groups by the first characters of the identifier",
     [](TFreeLog& F) {
         TqzvCacheQueueListBase Q;
         Q.SetGroupLevel(2);
         Q.SetCacheSize(3);
         // At level 2, "ab1" and "ab2" share shard "ab". The identifier "a" is shorter than the
         // level and is used whole as its shard name. At the end the shards go from the last to
         // the first, and so do the items within each.
         for (const char* T : {"ab1", "ac1", "ab2", "a"}) Q.AddItem(new TTrackedItem(F, T, T));
         return Say({ShardNames(Q), Num(Q.Count()), TagOf(Q.GetItem("ab2")), TagOf(Q.GetItem("a"))});
     },
     "[ab],[ac],[a] 4 ab2 a", "a,ac1,ab2,ab1"},
    {"lookups of unknown keys add no shard",
     [](TFreeLog& F) {
         TqzvCacheQueueListBase Q;
         Q.AddItem(new TTrackedItem(F, "x1", "x1"));
         // Neither the failed lookup nor the failed delete creates a shard, while the emptied "x"
         // stays. The item is freed on delete without any call to SetOwnObjects: this list owns
         // its items from the start.
         return Say({TagOf(Q.GetItem("y1")), Bit(Q.DeleteItem("z1")), ShardNames(Q), TagOf(Q.GetItem("x1")),
                     Bit(Q.DeleteItem("x1")), Num(Q.Count()), ShardNames(Q), "freed", F.Text()});
     },
     "null 0 [x] x1 1 0 [x] freed x1", "x1"},
    {"group level 0 keeps one shard; the component form forwards",
     [](TFreeLog& F) {
         TqzvCacheQueueList Q(nullptr);
         Q.SetGroupLevel(0);
         Q.SetCacheSize(1);
         for (const char* T : {"p", "q", "r"}) Q.AddItem(new TTrackedItem(F, T, T));
         // All three identifiers share one shard, as level 0 uses no characters. After q is
         // deleted a second lookup must miss, even with the cache on.
         return Say({TagOf(Q.GetItem("q")), Num(Q.GroupLevel()), Num(Q.CacheSize()), Num(Q.Count()),
                     Bit(Q.DeleteItem("q")),
                     Num(Q.Count()), TagOf(Q.GetItem("q"))});
     },
     "q 0 1 3 1 2 null", "q,r,p"},
    {"a name list refuses a second identifier in the same queue and keeps out of it",
     [](TFreeLog& F) {
         TqzvQueueNameListBase Q;
         auto* A = new TTrackedItem(F, "id", "A");
         A->SetQueue("room");
         TOwned<TTrackedItem> LB(new TTrackedItem(F, "id", "B"));
         LB->SetQueue("room");
         auto* C = new TTrackedItem(F, "id", "C");
         C->SetQueue("hall");
         // B repeats the identifier of A within "room" and is refused, so it remains with LB. C
         // carries the same identifier but sits in "hall", so it is accepted.
         const String L = Say({Bit(Q.AddItem(A)), Bit(Q.AddItem(LB.get())), Bit(Q.AddItem(C)), Num(Q.Count())});
         LB.reset();
         return Say({L, "freed", F.Text()});
     },
     "1 0 1 2 freed B", "B,C,A"},
    {"name list deletes: from every queue, or from one named queue",
     [](TFreeLog& F) {
         TqzvQueueNameListBase Q;
         for (const char* LQueue : {"x", "y", "z"}) {
             for (const char* LID : {"id", "other"}) {
                 auto* LItem = new TTrackedItem(F, LID, String(LQueue) + "-" + LID);
                 LItem->SetQueue(LQueue);
                 Q.AddItem(LItem);
             }
         }
         // The form with one argument removes the identifier from each queue, the last made queue
         // first: z, y, x.
         Q.DeleteItem("id");
         // The second delete of the same key still gives 1 and only the unknown queue "w" gives 0:
         // the result tells whether the queue exists, not whether an item was removed.
         return Say({F.Text(), Bit(Q.DeleteItem("y", "other")), Bit(Q.DeleteItem("y", "other")),
                     Bit(Q.DeleteItem("w", "other")), Num(Q.Count()), Q.GetQueuesDelimitedText()});
     },
     "z-id,y-id,x-id 1 1 0 2 z,y,x", "z-id,y-id,x-id,y-other,z-other,x-other"},
    {"named queues stay when empty and list the last made first, quoted when needed",
     [](TFreeLog& F) {
         TqzvQueueNameListBase Q;
         Q.GetQueueByName("x");
         Q.GetQueueByName("y");
         // Asking again for a known name must give the same queue and not make another; the
         // pointer is compared once more after the queue has been emptied.
         TqzvQueueNameBase* LSame = Q.GetQueueByName("x");
         auto* A = new TTrackedItem(F, "id", "A");
         A->SetQueue("x");
         Q.AddItem(A);
         Q.DeleteItem("x", "id");
         const String L = Say({Q.GetQueuesDelimitedText(), Bit(LSame == Q.GetQueueByName("x"))});
         Q.GetQueueByName("a b");
         Q.GetQueueByName("c,d");
         return Say({L, Q.GetQueuesDelimitedText()});
     },
     "y,x 1 \"c,d\",\"a b\",y,x", "A"},
};

class QueueTable : public ::testing::TestWithParam<TQueueCase> {};

TEST_P(QueueTable, KeepsFindsAndFrees) {
    const TQueueCase& C = GetParam();
    TFreeLog LLog;
    // Run must return before the log is compared, because the scenario's lists free their
    // remaining items on the way out.
    EXPECT_EQ(C.Run(LLog), C.Seen);
    EXPECT_EQ(LLog.Text(), C.FreedAfter) << "every owned item is freed once, and only owned ones";
}

INSTANTIATE_TEST_SUITE_P(Queues, QueueTable, ::testing::ValuesIn(QueueCases),
                         [](const ::testing::TestParamInfo<TQueueCase>& AInfo) {
                             // Test names may hold only letters, digits and underscores, so the
                             // sentence naming the case has to be converted.
                             return test::CaseName(AInfo.param.Name);
                         });

//--- Under threads ---------------------------------------------------------------

class TCountedItem : public TqzvQueueItemBase {
public:
    TCountedItem(std::atomic<int>& AFreed, const String& AID) : FFreed(AFreed) { SetID(AID); }
    // Atomic because items are freed on whichever thread deletes or evicts them.
    ~TCountedItem() override { FFreed.fetch_add(1); }

private:
    std::atomic<int>& FFreed;
};

// Several threads add, find and delete on shared shards (identifiers of
// different threads share their first character), look up keys no shard
// has, and count; every item is freed once, no shard appears for the
// unknown keys, and the sanitizer builds see no race.
TEST(QueueThreads, ShardListUnderConcurrentAddFindDelete) {
    constexpr int KThreads = 6;
    constexpr int KRounds = 600;
    // The counters stand outside the block so that they outlive the list, whose destructor frees
    // the remaining items and counts them.
    std::atomic<int> LFreed{0};
    std::atomic<int> LMisses{0};
    {
        TqzvCacheQueueList LList(nullptr);
        LList.SetCacheSize(4);
        LList.SetGroupLevel(1);
        std::vector<std::thread> LThreads;
        for (int T = 0; T < KThreads; ++T) {
            LThreads.emplace_back([&, T] {
                for (int N = 0; N < KRounds; ++N) {
                    // Thread 2 in round 4 makes "1-2-4". The leading digit is 0, 1 or 2, so six
                    // threads share three shards, while the thread and round numbers keep every
                    // identifier unique.
                    const String LID = Format("%d-%d-%d", {N % 3, T, N});
                    auto* LItem = new TCountedItem(LFreed, LID);
                    LList.AddItem(LItem);
                    // Only the thread that added the item deletes it, and not before its next
                    // round, so a miss here is a real failure.
                    if (LList.GetItem(LID) != LItem) LMisses.fetch_add(1);
                    // Another thread's recent key: found or not, never touched.
                    LList.GetItem(Format("%d-%d-%d", {N % 3, (T + 1) % KThreads, N}));
                    LList.GetItem(Format("z-%d", {N}));
                    LList.DeleteItem(Format("q-%d", {N}));
                    // Each odd round deletes the item of the round before: round 5 of thread 2
                    // removes "1-2-4". Half of the 3600 items go this way and the 1800 of the odd
                    // rounds stay.
                    if (N % 2 == 1 && !LList.DeleteItem(Format("%d-%d-%d", {(N - 1) % 3, T, N - 1})))
                        LMisses.fetch_add(1);
                    LList.Count();
                }
            });
        }
        for (auto& LThread : LThreads) LThread.join();
        EXPECT_EQ(LMisses.load(), 0);
        EXPECT_EQ(LList.Count(), KThreads * KRounds / 2);
        EXPECT_EQ(LFreed.load(), KThreads * KRounds / 2);
    }
    EXPECT_EQ(LFreed.load(), KThreads * KRounds);
}

// Adds to an owning FIFO queue from several threads: exactly the evicted
// ones are freed while it lives, the rest with it.
TEST(QueueThreads, BoundedQueueEvictsEachItemOnce) {
    constexpr int KThreads = 4;
    constexpr int KRounds = 1000;
    std::atomic<int> LFreed{0};
    {
        TqzvFIFOQueue LQueue;
        LQueue.SetOwnObjects(true);
        LQueue.SetMaxItems(16);
        std::vector<std::thread> LThreads;
        for (int T = 0; T < KThreads; ++T) {
            LThreads.emplace_back([&, T] {
                for (int N = 0; N < KRounds; ++N) {
                    LQueue.AddItem(new TCountedItem(LFreed, Format("%d-%d", {T, N})));
                    // Looks eight rounds back, at an item that may or may not have been evicted.
                    // In the first eight rounds the number is negative and matches nothing. The
                    // result is ignored, as another thread may free the item at any moment.
                    LQueue.GetItem(Format("%d-%d", {T, N - 8}));
                }
            });
        }
        for (auto& LThread : LThreads) LThread.join();
        EXPECT_EQ(LQueue.Count(), 16);
        // 4000 items were added and 16 remain, so 3984 must have been freed. A double free or a
        // lost item would change the number.
        EXPECT_EQ(LFreed.load(), KThreads * KRounds - 16);
    }
    EXPECT_EQ(LFreed.load(), KThreads * KRounds);
}

}  // namespace
}  // namespace qzv
