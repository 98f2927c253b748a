/*
 * Exercises the lockable integer, boolean, list and object list, first in one thread for their
 * exact return rules and then under contention from eight threads. The threaded tests start their
 * work through one shared helper that joins every thread before it returns, so results can be
 * checked afterwards without further locking. They look for lost updates by comparing final counts
 * and sums with totals known in advance. The object list test also counts live objects to see who
 * frees the items.
 */
#include "foundation/core/qzvIdThreadSafe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qzv {
namespace {

// An even number, because the list test makes half the threads producers and half consumers, and
// the toggle test needs an even total. Together with the rounds it gives 40000 operations.
constexpr int KThreads = 8;
constexpr int KRounds = 5000;

template <class F>
void RunThreads(F AWork) {
    // The callers' lambdas capture their locals by reference, so all threads must be joined before
    // this returns. Each thread gets its index T.
    std::vector<std::thread> LThreads;
    for (int T = 0; T < KThreads; ++T) LThreads.emplace_back(AWork, T);
    for (std::thread& T : LThreads) T.join();
}

TEST(IdThreadSafeValues, SingleThreadRules) {
    TIdThreadSafeInteger I;
    I.SetValue(5);
    // Increment and Decrement return the value from before the change, whereas Toggle below
    // returns the new one.
    EXPECT_EQ(I.Increment(), 5);
    EXPECT_EQ(I.Value(), 6);
    EXPECT_EQ(I.Decrement(3), 6);
    EXPECT_EQ(I.Value(), 3);
    EXPECT_EQ(I.Increment(10), 3);
    EXPECT_EQ(I.Decrement(), 13);
    EXPECT_EQ(I.Value(), 12);

    TIdThreadSafeBoolean B;
    EXPECT_FALSE(B.Value());
    EXPECT_TRUE(B.Toggle());
    EXPECT_FALSE(B.Toggle());
    B.SetValue(true);
    EXPECT_TRUE(B.Value());

    // The lock is re-entrant for its owner.
    I.Lock();
    // Value needs the lock that this thread already holds; a lock that is not re-entrant would
    // hang here.
    EXPECT_EQ(I.Value(), 12);
    I.Unlock();
}

TEST(IdThreadSafeValues, IncrementsFromManyThreadsAreNeverLost) {
    TIdThreadSafeInteger LCounter;
    // Each thread appends only to the entry of its own index, and the outer vector has its full
    // size from the start, so no lock is needed.
    std::vector<std::vector<int32_t>> LSeen(KThreads);
    RunThreads([&](int T) {
        for (int R = 0; R < KRounds; ++R) LSeen[static_cast<size_t>(T)].push_back(LCounter.Increment());
    });
    EXPECT_EQ(LCounter.Value(), KThreads * KRounds);
    // Every old value was handed out exactly once.
    std::vector<int32_t> LAll;
    for (auto& V : LSeen) LAll.insert(LAll.end(), V.begin(), V.end());
    std::sort(LAll.begin(), LAll.end());
    // A lost update would hand out one value twice and leave a gap, so the sorted values must be
    // exactly 0 to 39999.
    for (size_t I = 0; I < LAll.size(); ++I) ASSERT_EQ(LAll[I], static_cast<int32_t>(I));

    RunThreads([&](int) {
        for (int R = 0; R < KRounds; ++R) {
            LCounter.Increment(3);
            LCounter.Decrement(3);
            LCounter.Decrement();
        }
    });
    // The steps of 3 cancel out, and the 40000 single decrements bring the count back from 40000
    // to 0.
    EXPECT_EQ(LCounter.Value(), 0);

    TIdThreadSafeBoolean LFlag;
    std::atomic<int> LTrues{0};
    RunThreads([&](int) {
        for (int R = 0; R < KRounds; ++R) {
            if (LFlag.Toggle()) ++LTrues;
        }
    });
    // An even number of toggles: back to False, half of them made it True.
    EXPECT_FALSE(LFlag.Value());
    EXPECT_EQ(LTrues.load(), KThreads * KRounds / 2);
}

intptr_t Item(void* P) { return reinterpret_cast<intptr_t>(P); }
// The lists carry small numbers disguised as pointers, which are never dereferenced. 0 cannot
// serve as an item, since Pop and Pull return null for an empty list.
void* Ptr(intptr_t V) { return reinterpret_cast<void*>(V); }

TEST(IdThreadSafeList, CountsPopPullAssign) {
    // A null list counts as having fewer than any number, even 0, whereas an existing empty list
    // does not have fewer than 0.
    EXPECT_TRUE(TIdThreadSafeList::IsCountLessThan(nullptr, 0));
    TIdThreadSafeList L;
    EXPECT_FALSE(L.IsCountLessThan(0));
    EXPECT_TRUE(L.IsEmpty());
    EXPECT_EQ(L.Pop(), nullptr);
    EXPECT_EQ(L.Pull(), nullptr);
    EXPECT_EQ(L.Count(), 0);
    for (intptr_t V : {1, 2, 3}) L.Add(Ptr(V));  // A, B, C
    EXPECT_EQ(L.Count(), 3);
    EXPECT_TRUE(L.IsCountLessThan(4));
    EXPECT_FALSE(L.IsCountLessThan(3));
    // Pop takes the last item and Pull the first, so of 1, 2, 3 only the 2 remains.
    EXPECT_EQ(Item(L.Pop()), 3);
    EXPECT_EQ(Item(L.Pull()), 1);
    EXPECT_EQ(L.Count(), 1);

    TList LSource;
    LSource.SetCapacity(10);
    LSource.Add(Ptr(7));
    LSource.Add(Ptr(8));
    // Assign replaces the remaining item and takes over the source's capacity as well.
    L.Assign(LSource);
    // The lock is held from here to UnlockList, and the inner list may be used only in between.
    TList* LInner = L.LockList();
    EXPECT_EQ(LInner->Count(), 2);
    EXPECT_EQ(LInner->Capacity(), 10);
    EXPECT_EQ(Item(LInner->Items(0)), 7);
    L.UnlockList();

    TThreadList LOther;
    LOther.Add(Ptr(9));
    L.Assign(LOther);
    EXPECT_EQ(L.Count(), 1);
    EXPECT_EQ(Item(L.Pull()), 9);
    L.Assign(L);  // itself: nothing changes, no deadlock
}

TEST(IdThreadSafeList, ProducersAndConsumersLoseNothing) {
    TIdThreadSafeList L;
    // All producers add the same numbers 1 to 5000, so duplicates must be accepted for the totals
    // to hold.
    L.SetDuplicates(dupAccept);
    std::atomic<int64_t> LTakenSum{0};
    std::atomic<int> LTaken{0};
    RunThreads([&](int T) {
        if (T % 2 == 0) {
            for (int R = 1; R <= KRounds; ++R) L.Add(Ptr(R));
        } else {
            // Consumers stop after a bounded number of attempts.
            for (int R = 0; R < KRounds * 4 && LTaken.load() < KThreads / 2 * KRounds; ++R) {
                // Alternates between both ends, so that the two ways of removing an item compete
                // with each other and with Add.
                void* P = (R % 2) ? L.Pop() : L.Pull();
                if (P) {
                    LTakenSum += Item(P);
                    ++LTaken;
                } else {
                    std::this_thread::yield();
                }
            }
        }
    });
    // Consumers may give up while producers are still adding, so what is left is drained here,
    // after the join.
    while (void* P = L.Pull()) {
        LTakenSum += Item(P);
        ++LTaken;
    }
    const int64_t LProducers = KThreads / 2;
    EXPECT_EQ(LTaken.load(), LProducers * KRounds);
    // Each of the 4 producers adds 5000 * 5001 / 2 = 12502500, together 50010000. The sum catches
    // an item taken twice in place of another, which the count alone would miss.
    EXPECT_EQ(LTakenSum.load(), LProducers * KRounds * (KRounds + 1) / 2);
}

class TCounted : public TObject {
public:
    // Counts itself in here and out in the destructor, so the shared number tells how many objects
    // are alive. The counter must outlive them.
    explicit TCounted(std::atomic<int>& AAlive) : FAlive(AAlive) { ++FAlive; }
    ~TCounted() override { --FAlive; }

private:
    std::atomic<int>& FAlive;
};

TEST(IdThreadSafeObjectList, OwnershipDecidesTheItemsFate) {
    std::atomic<int> LAlive{0};
    {
        TIdThreadSafeObjectList L;
        EXPECT_FALSE(L.OwnsObjects());
        L.SetOwnsObjects(true);
        for (int I = 0; I < 3; ++I) L.Add(new TCounted(LAlive));
        EXPECT_EQ(LAlive.load(), 3);
    }
    EXPECT_EQ(LAlive.load(), 0);

    // Declared outside the block so that the objects outlive the list, which by default only
    // borrows them: 3 are still alive after it is gone.
    std::vector<std::unique_ptr<TCounted>> LKept;
    {
        TIdThreadSafeObjectList L;
        for (int I = 0; I < 3; ++I) {
            LKept.push_back(std::make_unique<TCounted>(LAlive));
            L.Add(LKept.back().get());
        }
    }
    EXPECT_EQ(LAlive.load(), 3);
    LKept.clear();

    TIdThreadSafeObjectList L;
    RunThreads([&](int) {
        for (int R = 0; R < 200; ++R) L.Add(new TCounted(LAlive));
    });
    EXPECT_EQ(L.Count(), KThreads * 200);
    // Frees the 1600 items although this list does not own them; ownership only decides what
    // happens otherwise.
    L.ClearAndFree();
    EXPECT_EQ(L.Count(), 0);
    EXPECT_EQ(LAlive.load(), 0);
}

}  // namespace
}  // namespace qzv
