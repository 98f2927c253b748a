/*
 * Checks when a TObjectList deletes its elements, by filling it with objects whose destructor
 * bumps a counter owned by the test. Comparing that counter after the list operations shows a
 * missed or repeated free as a wrong number. The counter must outlive the list, because destroying
 * an owning list still writes to it.
 */
#include "platform/rtl/Contnrs.h"

#include <gtest/gtest.h>

using namespace qzv;

namespace {

class TCounted : public TObject {
public:
    explicit TCounted(int* ACounter) : FCounter(ACounter) {}
    ~TCounted() override { ++*FCounter; }

private:
    int* FCounter;
};

TEST(ObjectList, OwnsObjectsByDefault) {
    int LFreed = 0;
    {
        TObjectList L;
        EXPECT_TRUE(L.OwnsObjects());
        auto* A = new TCounted(&LFreed);
        auto* B = new TCounted(&LFreed);
        auto* C = new TCounted(&LFreed);
        L.Add(A);
        L.Add(B);
        L.Add(C);
        L.Delete(0);
        EXPECT_EQ(LFreed, 1);
        EXPECT_EQ(L.Extract(B), B);  // taken out, not freed
        EXPECT_EQ(LFreed, 1);
        delete B;
        EXPECT_EQ(LFreed, 2);
        L.SetItems(0, new TCounted(&LFreed));  // the replaced one goes
        EXPECT_EQ(LFreed, 3);
        L.Add(new TCounted(&LFreed));
        EXPECT_EQ(L.Remove(L.Last()), 1);
        EXPECT_EQ(LFreed, 4);
        L.Add(new TCounted(&LFreed));
    }
    // Two objects remain at this point, the replacement at index 0 and the one just added, so 4
    // becomes 6.
    EXPECT_EQ(LFreed, 6);  // destroying frees the rest
}

TEST(ObjectList, FreeAndClearFreeOwnedObjects) {
    int LFreed = 0;
    auto* L = new TObjectList;
    L->Add(new TCounted(&LFreed));
    L->Add(new TCounted(&LFreed));
    L->Free();
    EXPECT_EQ(LFreed, 2);
    TObjectList M;
    M.Add(new TCounted(&LFreed));
    M.Clear();
    EXPECT_EQ(LFreed, 3);
}

TEST(ObjectList, NotOwningLeavesObjectsAlive) {
    int LFreed = 0;
    // These live on the stack, so deleting them through the list would be undefined behaviour.
    TCounted A(&LFreed), B(&LFreed);
    {
        TObjectList L(false);
        L.Add(&A);
        L.Add(&B);
        EXPECT_EQ(L.IndexOf(&B), 1);
        EXPECT_EQ(L.First(), &A);
        L.Delete(0);
    }
    EXPECT_EQ(LFreed, 0);
}

}  // namespace
