/*
 * Exercises a lockable pointer list, a re-entrant critical section and a locked string list, first
 * from one thread and then from several at once. The pointer list's items are read under a scoped
 * lock, while calls such as Add, Remove and IsEmpty are made without taking the lock first. Tests
 * with workers join them before checking final counts, so thread scheduling cannot change the
 * expected numbers.
 */
#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace qzv {
namespace {

int32_t CountOf(TqzvThreadList& AList) {
    TThreadListLock L(AList);
    return L->Count();
}

TEST(qzvThreadList, DuplicatesPolicy) {
    int LItem = 0;
    struct TCase {
        TDuplicates Policy;
        int32_t Count;
    };
    for (const TCase& C : {TCase{dupIgnore, 1}, TCase{dupAccept, 2}}) {
        TqzvThreadList L;
        L.SetDuplicates(C.Policy);
        L.Add(&LItem);
        L.Add(&LItem);
        EXPECT_EQ(CountOf(L), C.Count);
    }
    TqzvThreadList L;
    EXPECT_EQ(L.Duplicates(), dupIgnore);
    L.SetDuplicates(dupError);
    L.Add(&LItem);
    try {
        L.Add(&LItem);
        ADD_FAILURE() << "no exception";
    } catch (const EListError& E) {
        // The expected text is built from the same resource string and the item's address as an
        // integer, so a change to either shows up here.
        EXPECT_EQ(E.Message(), Format(SDuplicateItem, {static_cast<long long>(reinterpret_cast<intptr_t>(&LItem))}));
        // Pos counts from 1, so a result of 1 means the message begins with this text.
        EXPECT_EQ(Pos("List does not allow duplicates ($0", E.Message()), 1);
    }
    EXPECT_EQ(CountOf(L), 1);
    EXPECT_TRUE(L.LockList() != nullptr);
    L.UnlockList();
}

TEST(qzvThreadList, OnlyTheListKindExists) {
    TqzvThreadList L;
    int LItem = 0;
    L.SetListType(tdlOnlyDictionary);
    // Asking for the dictionary kind leaves the kind unchanged. AddKey therefore stores the item
    // without a usable key: the count is 1, yet GetValue finds nothing.
    EXPECT_EQ(L.ListType(), tdlOnlyThread);
    L.AddKey(&LItem, "key");
    EXPECT_EQ(CountOf(L), 1);
    EXPECT_EQ(L.GetValue("key"), nullptr);
    L.DeleteKey(0, "key");
    EXPECT_TRUE(L.IsEmpty());
}

TEST(qzvThreadList, RemoveSearchesFromEitherEnd) {
    int A = 0, B = 0;
    TqzvThreadList L;
    L.SetDuplicates(dupAccept);
    for (void* P : {static_cast<void*>(&A), static_cast<void*>(&B), static_cast<void*>(&A)}) L.Add(P);
    // The list holds A, B, A. Searching from the end drops the last A and leaves A, B; a search
    // from the start would leave B, A.
    L.RemoveItem(&A, FromEnd);
    {
        TThreadListLock LList(L);
        ASSERT_EQ(LList->Count(), 2);
        EXPECT_EQ(LList->Items(0), &A);
        EXPECT_EQ(LList->Items(1), &B);
    }
    L.Remove(&A);
    {
        TThreadListLock LList(L);
        ASSERT_EQ(LList->Count(), 1);
        EXPECT_EQ(LList->Items(0), &B);
    }
    EXPECT_THROW(L.Delete(5), EListError);
}

TEST(qzvThreadList, IsEmptyFollowsEveryChange) {
    int LItem = 0;
    TqzvThreadList L;
    EXPECT_TRUE(L.IsEmpty());
    L.Add(&LItem);
    EXPECT_FALSE(L.IsEmpty());
    L.Clear();
    EXPECT_TRUE(L.IsEmpty());
    // Changes made through the locked inner list count as well.
    L.LockList()->Add(&LItem);
    L.UnlockList();
    EXPECT_FALSE(L.IsEmpty());
    L.LockList()->Clear();
    L.UnlockList();
    EXPECT_TRUE(L.IsEmpty());
}

TEST(qzvThreadList, SharedBetweenThreads) {
    constexpr int KThreads = 4;
    constexpr int KRounds = 2000;
    TqzvThreadList L;
    L.SetDuplicates(dupAccept);
    std::atomic<bool> LDone{false};
    std::atomic<int> LNonEmptySeen{0};
    std::thread LReader([&] {
        while (!LDone) {
            if (!L.IsEmpty()) ++LNonEmptySeen;
        }
    });
    std::vector<std::thread> LWriters;
    std::vector<int> LItems(KThreads);
    for (int T = 0; T < KThreads; ++T) {
        LWriters.emplace_back([&, T] {
            for (int I = 0; I < KRounds; ++I) {
                // Each writer adds and removes only its own item, so the list must end empty
                // however the threads interleave.
                L.Add(&LItems[T]);
                L.Remove(&LItems[T]);
            }
        });
    }
    for (std::thread& W : LWriters) W.join();
    // Set only after the writers have joined, so the reader polls during their changes. Without it
    // the reader's join would not return.
    LDone = true;
    LReader.join();
    EXPECT_TRUE(L.IsEmpty());
    EXPECT_EQ(CountOf(L), 0);
}

TEST(qzvCriticalSection, ReentrantForItsOwnerOnly) {
    TqzvCriticalSection CS;
    CS.Acquire();
    EXPECT_TRUE(CS.TryAcquire()) << "re-entrant on the owning thread";
    bool LOtherGotIt = true;
    // The flag starts as true, so false can only come from the failed attempt on the other thread.
    std::thread([&] { LOtherGotIt = CS.TryAcquire(); }).join();
    EXPECT_FALSE(LOtherGotIt);
    // Acquire and the successful TryAcquire each need a Release; after one, the section would
    // still be held.
    CS.Release();
    CS.Release();
    std::thread([&] {
        LOtherGotIt = CS.TryAcquire();
        if (LOtherGotIt) CS.Release();
    }).join();
    EXPECT_TRUE(LOtherGotIt);
}

TEST(qzvThreadSafeStringList, MainOperationsFromSeveralThreads) {
    TqzvThreadSafeStringList L;
    std::vector<std::thread> LThreads;
    for (int T = 0; T < 4; ++T) {
        LThreads.emplace_back([&, T] {
            for (int I = 0; I < 200; ++I) {
                L.Add("k" + IntToStr(T) + "=" + IntToStr(I));
                (void)L.IndexOfName("k" + IntToStr(T));
            }
        });
    }
    for (std::thread& T : LThreads) T.join();
    // Four threads adding 200 lines each give 800, so a lost Add would show.
    EXPECT_EQ(L.Count(), 800);
    EXPECT_GE(L.IndexOf("k0=0"), 0);
    L.Delete(0);
    EXPECT_EQ(L.Count(), 799);
    L.Clear();
    EXPECT_EQ(L.Count(), 0);
}

}  // namespace
}  // namespace qzv
