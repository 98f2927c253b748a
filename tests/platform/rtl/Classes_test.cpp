/*
 * Checks the runtime classes the rest of the program builds on: persistents, components,
 * collections, pointer lists and string lists. Small subclasses override the virtual hooks and log
 * or count what reaches them, so the tests can verify the order of notices and who frees what.
 * Components form ownership trees in which an owner frees its children and free notices clear
 * links between objects. String lists add sorting, name and value pairs, delimited text, change
 * events and files on top of the basic list operations. Many tests are tables of input and
 * expected output run through one loop.
 */
#include "platform/rtl/Classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/rtl/SysUtils.h"
#include "support/TempFolder.h"

using namespace qzv;

namespace {

//--- TPersistent -------------------------------------------------------------

class TPoint : public TPersistent {
public:
    int X = 0;
    // Copies from its own class and hands anything else to the base, which raises the error. A
    // subclass that left out the fallback would ignore a wrong source silently.
    void Assign(const TPersistent& Source) override {
        if (auto* P = dynamic_cast<const TPoint*>(&Source)) {
            X = P->X;
            return;
        }
        TPersistent::Assign(Source);
    }
};

class TOther : public TPersistent {};

TEST(Persistent, AssignFromSameClassCopies) {
    TPoint A, B;
    A.X = 7;
    B.Assign(A);
    EXPECT_EQ(B.X, 7);
}

TEST(Persistent, UnsupportedSourceRaisesAssignError) {
    TPoint A;
    TOther O;
    try {
        A.Assign(O);
        FAIL();
    } catch (const EConvertError& E) {
        // The message names the source class first, then the target.
        EXPECT_EQ(E.Message(), "Cannot assign a TOther to a TPoint");
    }
}

//--- TComponent --------------------------------------------------------------

// Records what it hears and keeps one link to another component.
class TProbe : public TComponent {
public:
    // Several probes may share one log, which gives a single order of events across the tree. It
    // must outlive them, as they write to it while being freed; null switches logging off.
    explicit TProbe(TComponent* AOwner, std::vector<String>* ALog = nullptr) : TComponent(AOwner), FLog(ALog) {}

    TComponent* Link = nullptr;
    // The old target is told to forget this probe before the link changes, otherwise it would
    // still send a notice for a link that is gone. Null is accepted on either side.
    void SetLink(TComponent* AValue) {
        if (Link) Link->RemoveFreeNotification(this);
        Link = AValue;
        if (Link) Link->FreeNotification(this);
    }
    bool DestroyingSeenInTeardown = false;

    // State and name are read before the base call, which carries out the teardown. The owner's
    // entry therefore precedes those of its children.
    void BeforeDestruction() override {
        DestroyingSeenInTeardown = ComponentState().Contains(csDestroying);
        if (FLog) FLog->push_back("free " + Name());
        TComponent::BeforeDestruction();
    }

protected:
    // The base call comes first and passes the notice on to owned components, so their entries are
    // logged before this probe's own.
    void Notification(TComponent* AComponent, TOperation AOperation) override {
        TComponent::Notification(AComponent, AOperation);
        if (FLog)
            FLog->push_back(Name() + (AOperation == opInsert ? " insert " : " remove ") +
                            (AComponent ? AComponent->Name() : String("?")));
        // Clears the link when its target goes; without this, Link would point to freed memory.
        if (AOperation == opRemove && AComponent == Link) Link = nullptr;
    }

private:
    std::vector<String>* FLog;
};

// The owner logs first, then its newest child B, B's own child BA, and last the older A.
TEST(Component, OwnerFreesWhatItOwnsNewestFirst) {
    std::vector<String> LLog;
    auto* LOwner = new TProbe(nullptr, &LLog);
    LOwner->SetName("Owner");
    auto* A = new TProbe(LOwner, &LLog);
    A->SetName("A");
    auto* B = new TProbe(LOwner, &LLog);
    B->SetName("B");
    auto* BA = new TProbe(B, &LLog);  // owned in turn
    BA->SetName("BA");
    EXPECT_EQ(LOwner->ComponentCount(), 2);
    EXPECT_EQ(LOwner->Components(1), B);
    EXPECT_EQ(B->Owner(), LOwner);
    EXPECT_EQ(BA->ComponentIndex(), 0);
    // Drops the insert notices from building the tree, so only the teardown is compared.
    LLog.clear();
    LOwner->Free();
    // No free notification between them: the children go quietly, newest
    // first, each after its own children.
    std::vector<String> LExpected = {"free Owner", "free B", "free BA", "free A"};
    EXPECT_EQ(LLog, LExpected);
}

// Notes whether the destroying state was already set when its own
// teardown ran.
struct TWatch : TComponent {
    bool* Seen;
    TWatch(TComponent* AOwner, bool* ASeen) : TComponent(AOwner), Seen(ASeen) {}
    // The flag is read before the base call, so it can be set only if the teardown marked the
    // component beforehand.
    void BeforeDestruction() override {
        *Seen = ComponentState().Contains(csDestroying);
        TComponent::BeforeDestruction();
    }
};

TEST(Component, DestroyingStateIsSetBeforeEveryTeardown) {
    bool LOwnerSeen = false, LChildSeen = false;
    auto* LOwner = new TWatch(nullptr, &LOwnerSeen);
    // The watcher is a grandchild below a plain component, which shows that the state reaches
    // deeper than the direct children.
    new TWatch(new TComponent(LOwner), &LChildSeen);
    LOwner->Free();
    EXPECT_TRUE(LOwnerSeen);
    EXPECT_TRUE(LChildSeen);
}

TEST(Component, ChildFreedAloneLeavesOwnerAndOwnerHearsOfIt) {
    std::vector<String> LLog;
    TOwned<TProbe> LOwner(new TProbe(nullptr, &LLog));
    LOwner->SetName("Owner");
    auto* A = new TProbe(LOwner.get(), &LLog);
    A->SetName("A");
    auto* B = new TProbe(LOwner.get(), &LLog);
    B->SetName("B");
    // Cleared so that only notices caused by freeing A are searched.
    LLog.clear();
    A->Free();
    EXPECT_EQ(LOwner->ComponentCount(), 1);
    EXPECT_EQ(LOwner->Components(0), B);
    // The owner passes the removal on to all it owns (A itself included:
    // it is still in the list while the notice goes round).
    EXPECT_NE(std::find(LLog.begin(), LLog.end(), "Owner remove A"), LLog.end());
    EXPECT_NE(std::find(LLog.begin(), LLog.end(), "B remove A"), LLog.end());
}

TEST(Component, InsertIsNotifiedToOwnerChain) {
    std::vector<String> LLog;
    TOwned<TProbe> LOwner(new TProbe(nullptr, &LLog));
    LOwner->SetName("Owner");
    auto* A = new TProbe(LOwner.get(), &LLog);
    A->SetName("A");
    LLog.clear();
    TProbe* B = new TProbe(LOwner.get(), &LLog);
    (void)B;
    // Owner and A hear of the new component (its name is not set yet); the
    // probe logs after passing the notice on, so A's entry comes first.
    EXPECT_EQ(LLog, (std::vector<String>{"A insert ", "Owner insert "}));
}

// Covers both orders of destruction: first the target goes and the holder's link is cleared, then
// the holder goes first.
TEST(Component, FreeNotificationClearsLinksEitherWay) {
    TOwned<TProbe> A(new TProbe(nullptr));
    auto* B = new TProbe(nullptr);
    A->SetLink(B);
    B->Free();
    EXPECT_EQ(A->Link, nullptr);

    // The holder of the link dies first: the target must forget it, so
    // that freeing the target later reaches nothing dangling (the sanitizer
    // build would see it).
    auto* C = new TProbe(nullptr);
    auto* D = new TProbe(nullptr);
    C->SetLink(D);
    C->Free();
    D->Free();
}

// Children are freed newest first, so A goes while B still links to it. Only B writes to the log,
// which makes the two entries easy to order.
TEST(Component, FreeNotificationBetweenSiblingsSurvivesOwnerTeardown) {
    // B links to A, both owned by one owner; the owner frees A (the newer)
    // first, and B must hear of it before its own teardown.
    std::vector<String> LLog;
    auto* LOwner = new TProbe(nullptr);
    auto* B = new TProbe(LOwner, &LLog);
    B->SetName("B");
    auto* A = new TProbe(LOwner);
    A->SetName("A");
    B->SetLink(A);
    LOwner->Free();
    auto LRemove = std::find(LLog.begin(), LLog.end(), "B remove A");
    auto LFree = std::find(LLog.begin(), LLog.end(), "free B");
    ASSERT_NE(LRemove, LLog.end());
    // Both iterators point into the same vector, so comparing them compares positions in time.
    EXPECT_LT(LRemove, LFree);
}

TEST(Component, RemoveFreeNotificationStopsTheNotice) {
    TOwned<TProbe> A(new TProbe(nullptr));
    auto* B = new TProbe(nullptr);
    A->SetLink(B);
    // Called directly and not through SetLink, so the link stays set while the target no longer
    // knows its holder.
    B->RemoveFreeNotification(A.get());
    // Kept only to compare the address; after the free neither pointer may be followed.
    TComponent* LOld = A->Link;
    B->Free();
    EXPECT_EQ(A->Link, LOld);  // not told
    // Removes the dead pointer before the probe itself is torn down.
    A->Link = nullptr;
}

// Free is not called on a component on the stack, so its destructor has to do the whole teardown:
// free the children and notify those linked to it.
TEST(Component, StackObjectTearsDownInDestructor) {
    TOwned<TProbe> LHolder(new TProbe(nullptr));
    bool LChildFreed = false;
    struct TChild : TComponent {
        bool* Freed;
        TChild(TComponent* O, bool* F) : TComponent(O), Freed(F) {}
        ~TChild() override { *Freed = true; }
    };
    {
        TComponent LStack(nullptr);
        new TChild(&LStack, &LChildFreed);
        LHolder->SetLink(&LStack);
    }
    EXPECT_TRUE(LChildFreed);
    EXPECT_EQ(LHolder->Link, nullptr);
}

// Names are compared without regard to case, so "client" clashes with "Client" under the same
// owner. The empty name is exempt, as many components have none, and looking it up finds nothing
// instead of the first unnamed one.
TEST(Component, NamesAreUniqueWithinOwner) {
    TOwned<TComponent> LOwner(new TComponent(nullptr));
    auto* A = new TComponent(LOwner.get());
    auto* B = new TComponent(LOwner.get());
    A->SetName("Client");
    EXPECT_EQ(LOwner->FindComponent("CLIENT"), A);
    try {
        B->SetName("client");
        FAIL();
    } catch (const EComponentError& E) {
        EXPECT_EQ(E.Message(), "A component named client already exists");
    }
    B->SetName("");
    EXPECT_EQ(LOwner->FindComponent(""), nullptr);
}

// The designing state passes from owner to child both on insertion and on a later change. Loading
// is set per component and cleared by Loaded.
TEST(Component, StateFlags) {
    TOwned<TComponent> LOwner(new TComponent(nullptr));
    LOwner->SetDesigning(true);
    auto* A = new TComponent(LOwner.get());
    EXPECT_TRUE(A->ComponentState().Contains(csDesigning));  // inherited on insert
    A->SetLoading(true);
    EXPECT_TRUE(A->ComponentState().Contains(csLoading));
    A->Loaded();
    EXPECT_FALSE(A->ComponentState().Contains(csLoading));
    LOwner->SetDesigning(false);
    EXPECT_FALSE(A->ComponentState().Contains(csDesigning));
    // One child makes 0 the only valid index.
    EXPECT_THROW(LOwner->Components(1), EListError);
}

TEST(Component, InsertComponentMovesBetweenOwners) {
    TOwned<TComponent> O1(new TComponent(nullptr)), O2(new TComponent(nullptr));
    auto* A = new TComponent(O1.get());
    // The component has to leave its first owner as it joins the second, or both holders would
    // free it.
    O2->InsertComponent(A);
    EXPECT_EQ(O1->ComponentCount(), 0);
    EXPECT_EQ(A->Owner(), O2.get());
    EXPECT_EQ(A->GetOwner(), O2.get());
}

//--- Collections -------------------------------------------------------------

class TNamedItem : public TCollectionItem {
public:
    using TCollectionItem::TCollectionItem;
    String FName;
    // An item without a name shows what the base returns, its class name.
    String DisplayName() const override { return FName.empty() ? TCollectionItem::DisplayName() : FName; }
    // The base call reports the change to the collection, so it comes after the new name is
    // stored.
    void SetDisplayName(const String& AValue) override {
        FName = AValue;
        TCollectionItem::SetDisplayName(AValue);
    }
    void Assign(const TPersistent& Source) override {
        if (auto* S = dynamic_cast<const TNamedItem*>(&Source)) {
            FName = S->FName;
            return;
        }
        TCollectionItem::Assign(Source);
    }
};

class TCountingCollection : public TCollection {
public:
    TCountingCollection() : TCollection(CollectionItemClass<TNamedItem>()) {}
    int Updates = 0;
    // A marker that is neither null nor a real item, so a null passed to Update can be told from
    // no call at all. It is compared, never followed.
    TCollectionItem* LastUpdate = reinterpret_cast<TCollectionItem*>(1);

protected:
    // A null item means that the collection as a whole changed; otherwise only the given item did.
    void Update(TCollectionItem* AItem) override {
        ++Updates;
        LastUpdate = AItem;
    }
};

TEST(Collection, AddInsertDeleteAndIndex) {
    TCountingCollection C;
    auto* A = static_cast<TNamedItem*>(C.Add());
    auto* B = static_cast<TNamedItem*>(C.Add());
    A->SetDisplayName("a");
    B->SetDisplayName("b");
    EXPECT_EQ(C.Count(), 2);
    EXPECT_EQ(A->ID(), 0);
    EXPECT_EQ(B->ID(), 1);
    // IDs follow creation, not position: X stands first but gets 2, after 0 for A and 1 for B.
    auto* X = static_cast<TNamedItem*>(C.Insert(0));
    EXPECT_EQ(X->Index(), 0);
    EXPECT_EQ(X->ID(), 2);
    EXPECT_EQ(C.Items(1), A);
    EXPECT_EQ(X->DisplayName(), "TNamedItem");
    // The order goes from X, A, B to B, X, A, so index 1 below is X.
    B->SetIndex(0);
    EXPECT_EQ(C.Items(0), B);
    EXPECT_EQ(C.FindItemID(2), X);
    C.Delete(1);  // X
    EXPECT_EQ(C.Count(), 2);
    EXPECT_EQ(C.FindItemID(2), nullptr);
    EXPECT_THROW(C.Items(2), EListError);
    // With two items left, 5 lies beyond the end; moving to index 2 fails as well, since the last
    // position is 1.
    EXPECT_THROW(C.Insert(5), EListError);
    EXPECT_THROW(B->SetIndex(2), EListError);
    EXPECT_EQ(A->Collection(), &C);
    EXPECT_EQ(A->GetOwner(), &C);
}

TEST(Collection, FreedItemLeavesCollection) {
    TCountingCollection C;
    C.Add();
    TCollectionItem* B = C.Add();
    // The item takes itself out of the collection, which would otherwise free it again at the end
    // of the test.
    B->Free();
    EXPECT_EQ(C.Count(), 1);
}

// Two adds and a rename inside the bracket give a single Update with null, because several items
// may have changed. The rename outside it reports just its own item.
TEST(Collection, UpdateIsHeldBackDuringBeginEndUpdate) {
    TCountingCollection C;
    C.Updates = 0;
    C.BeginUpdate();
    C.Add();
    C.Add()->SetDisplayName("x");
    EXPECT_EQ(C.Updates, 0);
    C.EndUpdate();
    EXPECT_EQ(C.Updates, 1);
    EXPECT_EQ(C.LastUpdate, nullptr);
    C.Items(1)->SetDisplayName("y");
    EXPECT_EQ(C.LastUpdate, C.Items(1));
}

TEST(Collection, AssignCopiesItems) {
    TCountingCollection A, B;
    static_cast<TNamedItem*>(A.Add())->FName = "one";
    static_cast<TNamedItem*>(A.Add())->FName = "two";
    B.Add();
    // Replaces the item B already had, so the count is 2 and not 3. The items are new objects,
    // with their content copied through TNamedItem's Assign.
    B.Assign(A);
    ASSERT_EQ(B.Count(), 2);
    EXPECT_EQ(B.Items(1)->DisplayName(), "two");
    EXPECT_NE(B.Items(0), A.Items(0));
    // Clearing the target before reading the source would empty the collection here.
    B.Assign(B);  // nothing lost
    EXPECT_EQ(B.Count(), 2);
    TOther O;
    EXPECT_THROW(B.Assign(O), EConvertError);
}

TEST(Collection, OwnedCollectionReportsOwner) {
    TOwned<TComponent> LOwner(new TComponent(nullptr));
    TOwnedCollection C(LOwner.get(), CollectionItemClass<TCollectionItem>());
    EXPECT_EQ(C.Owner(), LOwner.get());
    EXPECT_EQ(C.GetOwner(), LOwner.get());
    C.Add();
    // An owner is optional. This collection is freed through its holder with two items still
    // inside.
    TOwned<TOwnedCollection> LHeap(new TOwnedCollection(nullptr, CollectionItemClass<TNamedItem>()));
    LHeap->Add();
    LHeap->Add();
}

//--- TList -------------------------------------------------------------------

void* P(intptr_t N) { return reinterpret_cast<void*>(N); }

// The pointers are plain numbers made by P and are never followed, so any value will do. After the
// inserts the list is 0 1 2 3, and after the removals 1 3.
TEST(List, BasicOperations) {
    TList L;
    EXPECT_EQ(L.Add(P(1)), 0);
    L.Add(P(2));
    L.Add(P(3));
    L.Insert(0, P(0));
    EXPECT_EQ(L.Count(), 4);
    EXPECT_EQ(L.First(), P(0));
    EXPECT_EQ(L.Last(), P(3));
    EXPECT_EQ(L.IndexOf(P(2)), 2);
    EXPECT_EQ(L.IndexOf(P(9)), -1);
    EXPECT_EQ(L.Remove(P(2)), 2);
    EXPECT_EQ(L.Remove(P(2)), -1);
    EXPECT_EQ(L.Extract(P(0)), P(0));
    EXPECT_EQ(L.Extract(P(0)), nullptr);
    // Gives 3 1, then 3 1 4 after the add, and moving index 0 to 2 closes the gap it leaves
    // behind.
    L.Exchange(0, 1);
    EXPECT_EQ(L.Items(0), P(3));
    L.Add(P(4));
    L.Move(0, 2);  // 1 4 3
    EXPECT_EQ(L.Items(2), P(3));
    // Leaves 1, null, 3; Pack drops the null and keeps the order of the rest.
    L.Put(1, nullptr);
    L.Pack();
    EXPECT_EQ(L.Count(), 2);
    // Subtracting A from B makes the order descending, so 3 comes first.
    L.Sort([](void* A, void* B) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(B) - reinterpret_cast<intptr_t>(A)); });
    EXPECT_EQ(L.Items(0), P(3));
    // Growing the count fills the new places with null.
    L.SetCount(4);
    EXPECT_EQ(L.Items(3), nullptr);
    L.Clear();
    EXPECT_EQ(L.Count(), 0);
    EXPECT_EQ(L.Capacity(), 0);
}

TEST(List, CapacityGrowsAsThePlatformDoes) {
    TList L;
    std::vector<int32_t> LSeen;
    for (int I = 0; I < 100; ++I) {
        L.Add(P(I + 1));
        if (LSeen.empty() || LSeen.back() != L.Capacity()) LSeen.push_back(L.Capacity());
    }
    // The steps fit three rules: add 4 up to a capacity of 8, add 16 up to 64, then add a quarter.
    // So 8 becomes 12, 12 becomes 28, 76 becomes 95 (76 / 4 = 19) and 95 becomes 118.
    EXPECT_EQ(LSeen, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
    TList M;
    M.Add(P(1));
    M.SetCapacity(128);
    // Assign takes over the capacity along with the items: L goes from 100 items to one but has
    // room for 128.
    L.Assign(M);
    EXPECT_EQ(L.Capacity(), 128);
    EXPECT_EQ(L.Count(), 1);
}

// The text carries the offending number. Insert(3) fails on a list of two while index 2 would
// append, and a capacity of 1 is refused because two items would not fit.
TEST(List, ErrorsCarryThePlatformTexts) {
    struct TCase {
        std::function<void(TList&)> Call;
        const char* Text;
    } LCases[] = {
        {[](TList& L) { L.Get(2); }, "List index out of bounds (2)"},
        {[](TList& L) { L.Get(-1); }, "List index out of bounds (-1)"},
        {[](TList& L) { L.Delete(2); }, "List index out of bounds (2)"},
        {[](TList& L) { L.Insert(3, nullptr); }, "List index out of bounds (3)"},
        {[](TList& L) { L.Put(5, nullptr); }, "List index out of bounds (5)"},
        {[](TList& L) { L.Exchange(0, 7); }, "List index out of bounds (7)"},
        {[](TList& L) { L.Move(0, 2); }, "List index out of bounds (2)"},
        {[](TList& L) { L.SetCapacity(1); }, "List capacity out of bounds (1)"},
        {[](TList& L) { L.SetCount(-1); }, "List count out of bounds (-1)"},
    };
    for (auto& C : LCases) {
        TList L;
        L.Add(P(1));
        L.Add(P(2));
        try {
            C.Call(L);
            ADD_FAILURE() << C.Text;
        } catch (const EListError& E) {
            EXPECT_EQ(E.Message(), C.Text);
        }
        // A refused call must leave the list as it was.
        EXPECT_EQ(L.Count(), 2) << C.Text;
    }
    TList L;
    EXPECT_THROW(L.First(), EListError);
    EXPECT_THROW(L.Last(), EListError);
}

TEST(List, NotifySeesAddsAndDeletes) {
    using TLog = std::vector<std::pair<void*, TListNotification>>;
    struct TLogList : TList {
        TLog* Log;
        explicit TLogList(TLog* ALog) : Log(ALog) {}
        // The log is written even while the list is being freed, so it has to outlive the list.
        void Notify(void* AItem, TListNotification AAction) override { Log->push_back({AItem, AAction}); }
    };
    TLog LLog;
    auto* L = new TLogList(&LLog);
    L->Add(P(1));
    L->Add(nullptr);  // nil items are not notified
    L->Add(P(2));
    L->Extract(P(1));
    // The list holds null and P(2) here, so this replaces a null item: the new pointer is reported
    // as added, with no deletion before it.
    L->Put(0, P(3));
    EXPECT_EQ(LLog, (TLog{{P(1), lnAdded}, {P(2), lnAdded}, {P(1), lnExtracted}, {P(3), lnAdded}}));
    LLog.clear();
    // Free clears through Delete, last first: the derived list sees it.
    L->Free();
    EXPECT_EQ(LLog, (TLog{{P(2), lnDeleted}, {P(3), lnDeleted}}));
}

//--- TThreadList ---------------------------------------------------------------

TEST(ThreadList, DuplicatesPolicy) {
    TThreadList L;
    L.Add(P(0x1A));
    L.Add(P(0x1A));  // dupIgnore by default
    // LockList returns the inner list with the lock held, so each use needs its UnlockList; the
    // count is read in between.
    EXPECT_EQ(L.LockList()->Count(), 1);
    L.UnlockList();
    L.SetDuplicates(dupAccept);
    L.Add(P(0x1A));
    EXPECT_EQ(L.LockList()->Count(), 2);
    L.UnlockList();
    L.SetDuplicates(dupError);
    try {
        L.Add(P(0x1A));
        FAIL();
    } catch (const EListError& E) {
        EXPECT_EQ(E.Message(), "List does not allow duplicates ($01A)");
    }
    // The lock was left.
    std::thread T([&] { L.Remove(P(0x1A)); });
    // Had the failed Add kept the lock, Remove would block on the other thread and this join would
    // never return. One of the two equal entries is removed, which leaves 1.
    T.join();
    EXPECT_EQ(L.LockList()->Count(), 1);
    L.UnlockList();
    L.Clear();
    EXPECT_EQ(L.LockList()->Count(), 0);
    L.UnlockList();
}

TEST(ThreadList, ConcurrentAddsAreAllKept) {
    TThreadList L;
    L.SetDuplicates(dupAccept);
    std::vector<std::thread> LThreads;
    for (int T = 0; T < 4; ++T)
        LThreads.emplace_back([&L, T] {
            // The threads add separate ranges, together 1 to 4000 with no null and no duplicate,
            // so a lost update shows up as a lower count.
            for (int I = 0; I < 1000; ++I) L.Add(P(T * 1000 + I + 1));
        });
    for (auto& T : LThreads) T.join();
    TList* LList = L.LockList();
    EXPECT_EQ(LList->Count(), 4000);
    L.UnlockList();
}

//--- TStrings / TStringList ------------------------------------------------------

std::vector<String> Lines(const TStrings& L) {
    // Copying into a vector lets one comparison check the number, the order and the text of the
    // lines, and print them all on failure.
    std::vector<String> R;
    for (int32_t I = 0; I < L.Count(); ++I) R.push_back(L.Strings(I));
    return R;
}

TEST(StringList, AddInsertDeleteAndObjects) {
    TStringList L;
    L.Add("b");
    L.Insert(0, "a");
    // The object slot holds an integer in place of a pointer. This works because the list does not
    // own its objects and so never tries to free them.
    L.AddObject("c", IntToObject(42));
    EXPECT_EQ(Lines(L), (std::vector<String>{"a", "b", "c"}));
    EXPECT_EQ(ObjectToInt(L.Objects(2)), 42);
    EXPECT_EQ(L.IndexOfObject(IntToObject(42)), 2);
    L.SetStrings(1, "B");
    L.SetObjects(0, IntToObject(-5));
    EXPECT_EQ(ObjectToInt(L.Objects(0)), -5);
    EXPECT_EQ(L.IndexOf("C"), 2);  // case ignored by default
    L.SetCaseSensitive(true);
    EXPECT_EQ(L.IndexOf("C"), -1);
    L.Delete(0);
    EXPECT_EQ(Lines(L), (std::vector<String>{"B", "c"}));
    // Objects travel with their lines: "c" and its 42 move to the front together.
    L.Exchange(0, 1);
    EXPECT_EQ(ObjectToInt(L.Objects(0)), 42);
    L.Move(0, 1);
    EXPECT_EQ(Lines(L), (std::vector<String>{"B", "c"}));
    L.Clear();
    EXPECT_EQ(L.Count(), 0);
}

// The list has one line, so index 1 is the first invalid one, yet Insert(1) would still append;
// hence the Insert case uses 2. The capacity cannot go below the count of 1.
TEST(StringList, IndexErrors) {
    TStringList L;
    L.Add("x");
    struct TCase {
        std::function<void()> Call;
        const char* Text;
    } LCases[] = {
        {[&] { L.Strings(1); }, "List index out of bounds (1)"},
        {[&] { L.Strings(-1); }, "List index out of bounds (-1)"},
        {[&] { L.Objects(3); }, "List index out of bounds (3)"},
        {[&] { L.Delete(1); }, "List index out of bounds (1)"},
        {[&] { L.Insert(2, "y"); }, "List index out of bounds (2)"},
        {[&] { L.SetStrings(1, "y"); }, "List index out of bounds (1)"},
        {[&] { L.Exchange(0, 1); }, "List index out of bounds (1)"},
        {[&] { L.Move(0, 1); }, "List index out of bounds (1)"},
        {[&] { L.SetCapacity(0); }, "List capacity out of bounds (0)"},
    };
    for (auto& C : LCases) {
        try {
            C.Call();
            ADD_FAILURE() << C.Text;
        } catch (const EStringListError& E) {
            EXPECT_EQ(E.Message(), C.Text);
        }
    }
    EXPECT_EQ(Lines(L), (std::vector<String>{"x"}));
}

TEST(StringList, SortedListsAndDuplicates) {
    TStringList L;
    L.AddStrings({"pear", "Apple", "fig"});
    L.SetSorted(true);
    EXPECT_EQ(Lines(L), (std::vector<String>{"Apple", "fig", "pear"}));
    // Add returns the sorted position, not the end: Apple, banana, fig, pear.
    EXPECT_EQ(L.Add("banana"), 1);
    EXPECT_EQ(L.Add("APPLE"), 0);  // ignored, its index
    EXPECT_EQ(L.Count(), 4);
    EXPECT_EQ(L.IndexOf("PEAR"), 3);
    int32_t LIndex = -1;
    // When nothing is found, the index is the place where the line would go: "cherry" belongs
    // between banana and fig, at 2.
    EXPECT_FALSE(L.Find("cherry", LIndex));
    EXPECT_EQ(LIndex, 2);
    L.SetDuplicates(dupAccept);
    L.Add("fig");
    EXPECT_TRUE(L.Find("fig", LIndex));
    EXPECT_EQ(LIndex, 2);  // the first of equal lines... with dupAccept any
    L.SetDuplicates(dupError);
    try {
        L.Add("Banana");
        FAIL();
    } catch (const EStringListError& E) {
        EXPECT_EQ(E.Message(), "String list does not allow duplicates");
    }
    // These calls name a position, which could break the order, so a sorted list refuses them all.
    // The count stays at 5 afterwards.
    for (auto Call : std::vector<std::function<void()>>{[&] { L.Insert(0, "a"); }, [&] { L.SetStrings(0, "a"); },
                                                         [&] { L.Move(0, 1); }}) {
        try {
            Call();
            ADD_FAILURE();
        } catch (const EStringListError& E) {
            EXPECT_EQ(E.Message(), "Operation not allowed on sorted list");
        }
    }
    EXPECT_EQ(L.Count(), 5);
    // Case-sensitive: "apple" is a line of its own, sorted after "Apple".
    L.SetCaseSensitive(true);
    L.SetDuplicates(dupIgnore);
    EXPECT_EQ(L.IndexOf("apple"), -1);
    EXPECT_EQ(L.Add("apple"), 1);
    EXPECT_EQ(L.Strings(0), "Apple");
}

// Adding to an unsorted list appends without looking at the policy, so even dupError raises
// nothing.
TEST(StringList, DuplicatesOnlyApplyToSortedLists) {
    TStringList L;
    L.SetDuplicates(dupError);
    L.Add("a");
    L.Add("a");
    EXPECT_EQ(L.Count(), 2);
}

TEST(StringList, CustomSortIsStable) {
    TStringList L;
    L.AddStrings({"b1", "a1", "b2", "a2", "c"});
    // The callback gets indexes and not lines. It compares only the first character, so a1 and a2
    // count as equal and must keep their order, as must b1 and b2.
    L.CustomSort([](TStringList& AList, int32_t A, int32_t B) {
        return static_cast<int32_t>(AList.Strings(A)[0]) - static_cast<int32_t>(AList.Strings(B)[0]);
    });
    EXPECT_EQ(Lines(L), (std::vector<String>{"a1", "a2", "b1", "b2", "c"}));
}

TEST(StringList, NameValuePairs) {
    TStringList L;
    // The six lines cover a normal pair, an empty value, an empty name, no separator, two
    // separators, and a repeated name in other case.
    L.SetText("Host=example.org\r\nEmpty=\r\n=nameless\r\nno separator\r\nkey=a=b\r\nHOST=second\r\n");
    struct TCase {
        int32_t Index;
        const char* Name;
        const char* Value;
    } LCases[] = {
        {0, "Host", "example.org"}, {1, "Empty", ""}, {2, "", "nameless"},
        {3, "", ""},  // no separator: no name, no value
        {4, "key", "a=b"},          // first separator splits
        {5, "HOST", "second"},
    };
    for (auto& C : LCases) {
        EXPECT_EQ(L.Names(C.Index), C.Name) << C.Index;
        EXPECT_EQ(L.ValueFromIndex(C.Index), C.Value) << C.Index;
    }
    EXPECT_EQ(L.Values("host"), "example.org");  // first match, case ignored
    EXPECT_EQ(L.IndexOfName("HOST"), 0);
    // Finds "=nameless", whose name is empty. The line without a separator does not count as
    // having an empty name.
    EXPECT_EQ(L.IndexOfName(""), 2);
    EXPECT_EQ(L.IndexOfName("no separator"), -1);
    EXPECT_EQ(L.Values("missing"), "");
    // An index of -1 gives an empty value and no error, so the result of a failed search can be
    // passed straight in.
    EXPECT_EQ(L.ValueFromIndex(-1), "");

    L.SetValues("Host", "new");
    EXPECT_EQ(L.Strings(0), "Host=new");
    // No line has this name yet, so the pair is appended.
    L.SetValues("Added", "1");
    EXPECT_EQ(L.Strings(L.Count() - 1), "Added=1");
    L.SetValues("host", "");  // empty value deletes the line
    EXPECT_EQ(L.IndexOfName("Host"), 4);  // now the former "HOST" line
    L.SetValueFromIndex(0, "x");
    EXPECT_EQ(L.Strings(0), "Empty=x");
    // As with SetValues, an empty value deletes the line, so the next one moves up to index 0.
    L.SetValueFromIndex(0, "");
    EXPECT_EQ(L.Strings(0), "=nameless");
    // An index of -1 with a value appends a line that has an empty name.
    L.SetValueFromIndex(-1, "v");
    EXPECT_EQ(L.Strings(L.Count() - 1), "=v");
    L.SetCaseSensitive(true);
    EXPECT_EQ(L.IndexOfName("host"), -1);
    // The two deletions moved this line from index 5 to 3.
    EXPECT_EQ(L.IndexOfName("HOST"), 3);
}

TEST(StringList, CustomNameValueSeparator) {
    TStringList L;
    L.SetNameValueSeparator(':');
    // The parts are joined as they stand: the blank belongs to the value and comes back with it.
    L.AddPair("Content-Type", " text/html");
    // With the colon as separator the equals sign is ordinary text, so the name is "a=b".
    L.Add("a=b:c");
    EXPECT_EQ(L.Strings(0), "Content-Type: text/html");
    EXPECT_EQ(L.Values("content-type"), " text/html");
    EXPECT_EQ(L.Names(1), "a=b");
    EXPECT_EQ(L.ValueFromIndex(1), "c");
    EXPECT_EQ(L.IndexOfName("a"), -1);
    L.SetValues("X", "1");
    EXPECT_EQ(L.Strings(2), "X:1");
}

// CR LF, a lone LF and a lone CR each end a line on input, and output uses CR LF throughout. A
// break at the end closes the last line and starts no new one, so "a" and "a\r\n" both give one
// line, while "\r\n" alone gives one empty line.
TEST(StringList, TextJoinsAndSplits) {
    struct TCase {
        const char* Text;
        std::vector<String> Lines;
        const char* Back;
    } LCases[] = {
        {"", {}, ""},
        {"a", {"a"}, "a\r\n"},
        {"a\r\n", {"a"}, "a\r\n"},
        {"a\r\nb", {"a", "b"}, "a\r\nb\r\n"},
        {"a\nb\rc\r\nd", {"a", "b", "c", "d"}, "a\r\nb\r\nc\r\nd\r\n"},
        {"\r\n", {""}, "\r\n"},
        {"a\r\n\r\n", {"a", ""}, "a\r\n\r\n"},
        {"a\n\rb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},  // LF then CR: two breaks
        {"a\r\r\nb", {"a", "", "b"}, "a\r\n\r\nb\r\n"},
    };
    for (auto& C : LCases) {
        TStringList L;
        L.SetText(C.Text);
        EXPECT_EQ(Lines(L), C.Lines) << C.Text;
        EXPECT_EQ(L.Text(), C.Back) << C.Text;
    }
    TStringList L;
    // The explicit length keeps the text from being cut at the NUL.
    L.SetText(String("x\0y\nz", 5));  // a NUL is data
    EXPECT_EQ(L.Strings(0), String("x\0y", 3));
    L.SetTrailingLineBreak(false);
    EXPECT_EQ(L.Text(), String("x\0y\r\nz", 6));
    // With a line break of its own the list splits only there, so the LF in "b\nc" stays inside
    // its line.
    L.SetLineBreak("|");
    L.SetTrailingLineBreak(true);
    L.SetText("a|b\nc||");
    EXPECT_EQ(Lines(L), (std::vector<String>{"a", "b\nc", ""}));
    EXPECT_EQ(L.Text(), "a|b\nc||");
}

// Strict means that only the delimiter separates items and blanks belong to them.
struct TDelimitedCase {
    const char* Text;
    bool Strict;
    std::vector<String> Items;
};

// A quote opens a quoted item only as the item's first character, which is why the strict case
// with a leading blank keeps its quotes. A delimiter at either end adds an empty item, while text
// of blanks alone gives none.
TEST(StringList, DelimitedTextParsing) {
    const TDelimitedCase LCases[] = {
        {"", false, {}},
        {"   ", false, {}},
        {"a,b,c", false, {"a", "b", "c"}},
        {"a b", false, {"a", "b"}},  // a blank splits when not strict
        {"a b", true, {"a b"}},
        {" a , b ", false, {"a", "b"}},
        {" a , b ", true, {" a ", " b "}},
        {"a,,b", false, {"a", "", "b"}},
        {"a,,b", true, {"a", "", "b"}},
        {"a,", false, {"a", ""}},
        {",a", false, {"", "a"}},
        {",", true, {"", ""}},
        {"a , , b", false, {"a", "", "b"}},
        {"\"a b\",c", false, {"a b", "c"}},
        {"\"a,b\",\"c\"\"d\"", false, {"a,b", "c\"d"}},  // doubled quote is one
        {"\"\"", false, {""}},
        {"\"unterminated, rest", false, {"unterminated, rest"}},
        {"\"a\"b,c", false, {"a", "b", "c"}},  // text after the closing quote is the next item
        {"x\"y\",z", false, {"x\"y\"", "z"}},  // a quote inside an item is plain
        {"a\tb", false, {"a", "b"}},
        {"a\tb", true, {"a\tb"}},
        {" \"q\" ", true, {" \"q\" "}},
    };
    for (const auto& C : LCases) {
        TStringList L;
        L.SetStrictDelimiter(C.Strict);
        L.SetDelimitedText(C.Text);
        EXPECT_EQ(Lines(L), C.Items) << "[" << C.Text << "] strict " << C.Strict;
    }
}

// An item is quoted if it contains the delimiter or the quote, or, when not strict, a blank or
// tab. Quotes inside are doubled. Letters outside ASCII need no quoting.
TEST(StringList, DelimitedTextOutput) {
    struct TCase {
        std::vector<String> Items;
        bool Strict;
        const char* Text;
    } LCases[] = {
        {{}, false, ""},
        {{""}, false, "\"\""},  // a single empty item stays visible
        {{"", ""}, false, ","},
        {{"a", "b"}, false, "a,b"},
        {{"a b", "c"}, false, "\"a b\",c"},
        {{"a b", "c"}, true, "a b,c"},
        {{"a,b"}, true, "\"a,b\""},
        {{"say \"hi\""}, true, "\"say \"\"hi\"\"\""},
        {{"tab\there"}, false, "\"tab\there\""},
        {{"é,ü"}, false, "\"é,ü\""},
        {{"é"}, false, "é"},
    };
    for (auto& C : LCases) {
        TStringList L;
        L.SetStrictDelimiter(C.Strict);
        for (auto& S : C.Items) L.Add(S);
        EXPECT_EQ(L.DelimitedText(), C.Text);
        // And back.
        TStringList M;
        M.SetStrictDelimiter(C.Strict);
        M.SetDelimitedText(L.DelimitedText());
        if (!C.Items.empty()) {
            EXPECT_EQ(Lines(M), C.Items) << C.Text;
        }
    }
}

TEST(StringList, CustomDelimiterAndQuote) {
    TStringList L;
    L.SetDelimiter(';');
    L.SetQuoteChar('\'');
    L.SetDelimitedText("a;'b;c';'it''s'");
    EXPECT_EQ(Lines(L), (std::vector<String>{"a", "b;c", "it's"}));
    EXPECT_EQ(L.DelimitedText(), "a;'b;c';'it''s'");
    // CommaText always uses the comma, the double quote and blanks.
    EXPECT_EQ(L.CommaText(), "a,b;c,it's");
    L.SetCommaText("x y,\"z\"");
    EXPECT_EQ(Lines(L), (std::vector<String>{"x", "y", "z"}));
    // CommaText uses its own delimiter and quote for the one call and must leave the list's
    // settings in place.
    EXPECT_EQ(L.Delimiter(), ';');
    EXPECT_EQ(L.QuoteChar(), '\'');
}

// Changing fires once when the outermost bracket sees its first activity, and change once when
// that bracket closes; the inner EndUpdate stays silent. SetText adds two lines but reports them
// as one change.
TEST(StringList, ChangeEventsFireAtOutermostUpdate) {
    TStringList L;
    std::vector<String> LLog;
    L.OnChanging = [&](TObject* S) {
        EXPECT_EQ(S, &L);
        LLog.push_back("changing");
    };
    L.OnChange = [&](TObject*) { LLog.push_back("change"); };
    L.Add("a");
    EXPECT_EQ(LLog, (std::vector<String>{"changing", "change"}));
    LLog.clear();
    L.BeginUpdate();
    L.BeginUpdate();
    L.Add("b");
    L.Delete(0);
    L.EndUpdate();
    EXPECT_EQ(LLog, (std::vector<String>{"changing"}));
    L.EndUpdate();
    EXPECT_EQ(LLog, (std::vector<String>{"changing", "change"}));
    LLog.clear();
    L.SetText("x\ny");  // one bracket
    EXPECT_EQ(LLog, (std::vector<String>{"changing", "change"}));
}

TEST(StringList, HandlerMayFreeTheList) {
    auto* L = new TStringList;
    L->OnChange = [L](TObject*) { delete L; };
    // The list is gone when this returns, as its handler deletes it, so L must not be used again.
    L->Add("a");  // must not touch the list afterwards (sanitizer build)
}

class TCounted : public TObject {
public:
    explicit TCounted(int* ACounter) : FCounter(ACounter) {}
    ~TCounted() override { ++*FCounter; }

private:
    int* FCounter;
};

// Deleting "a" frees one object; moving and exchanging only reorder. The destructor frees the two
// that remain and passes over the null, which makes 3.
TEST(StringList, OwnsObjectsFreesThem) {
    int LFreed = 0;
    {
        TStringList L(true);
        L.AddObject("a", new TCounted(&LFreed));
        L.AddObject("b", new TCounted(&LFreed));
        L.AddObject("c", new TCounted(&LFreed));
        L.AddObject("d", nullptr);
        L.Delete(0);
        EXPECT_EQ(LFreed, 1);
        L.Move(0, 1);  // moving frees nothing
        L.Exchange(0, 1);
        EXPECT_EQ(LFreed, 1);
    }
    EXPECT_EQ(LFreed, 3);
    TStringList M(true);
    M.AddObject("a", new TCounted(&LFreed));
    M.Clear();
    EXPECT_EQ(LFreed, 4);
}

TEST(StringList, AssignAndAddStrings) {
    // Sorted and case-sensitive, so "b" and "a" are stored as a, b, each with its own object.
    TStringList A(dupError, true, true);
    A.SetNameValueSeparator(':');
    A.SetDelimiter(';');
    A.SetStrictDelimiter(true);
    A.AddObject("b", IntToObject(2));
    A.AddObject("a", IntToObject(1));
    TStringList B;
    B.Add("old");
    // Replaces "old" and takes over the settings as well as lines and objects, so B is then a
    // sorted list that refuses duplicates.
    B.Assign(A);
    EXPECT_EQ(Lines(B), (std::vector<String>{"a", "b"}));
    EXPECT_EQ(ObjectToInt(B.Objects(0)), 1);
    EXPECT_EQ(B.NameValueSeparator(), ':');
    EXPECT_EQ(B.Delimiter(), ';');
    EXPECT_TRUE(B.StrictDelimiter());
    EXPECT_TRUE(B.Sorted());
    EXPECT_TRUE(B.CaseSensitive());
    EXPECT_EQ(B.Duplicates(), dupError);
    EXPECT_TRUE(B.Equals(A));
    B.Assign(B);
    EXPECT_EQ(B.Count(), 2);
    TStringList C;
    C.Add("x");
    // The source grows while it is being read, so the number of lines has to be fixed beforehand;
    // otherwise the loop would not end.
    C.AddStrings(C);  // each line once more
    EXPECT_EQ(Lines(C), (std::vector<String>{"x", "x"}));
    EXPECT_FALSE(C.Equals(A));
    TPoint LPoint;
    // A source that is not a string list falls through to the base error.
    EXPECT_THROW(C.Assign(LPoint), EConvertError);
}

// A list that is only a TStrings: the base class's default operations.
class TVectorStrings : public TStrings {
public:
    // Each line keeps its object beside it. The class supplies only storage, so everything else
    // the test calls comes from TStrings.
    std::vector<std::pair<String, TObject*>> Items;
    void Clear() override { Items.clear(); }
    void Delete(int32_t I) override { Items.erase(Items.begin() + I); }
    // A new line starts with a null object, so a replacement built from delete and insert has to
    // save the old object and put it back.
    void Insert(int32_t I, const String& S) override { Items.insert(Items.begin() + I, {S, nullptr}); }

protected:
    String Get(int32_t I) const override { return Items.at(static_cast<size_t>(I)).first; }
    int32_t GetCount() const override { return static_cast<int32_t>(Items.size()); }
    TObject* GetObject(int32_t I) const override { return Items.at(static_cast<size_t>(I)).second; }
    void PutObject(int32_t I, TObject* O) override { Items.at(static_cast<size_t>(I)).second = O; }
};

TEST(Strings, BaseOperationsOverVirtuals) {
    TVectorStrings L;
    L.AddObject("k=v", IntToObject(3));
    L.Add("two");
    L.SetStrings(0, "k=w");  // Put: delete and insert, keeping the object
    EXPECT_EQ(ObjectToInt(L.Objects(0)), 3);
    EXPECT_EQ(L.Values("K"), "w");
    L.Exchange(0, 1);
    EXPECT_EQ(L.Strings(1), "k=w");
    EXPECT_EQ(ObjectToInt(L.Objects(1)), 3);
    L.Move(1, 0);
    EXPECT_EQ(L.Strings(0), "k=w");
    EXPECT_EQ(L.IndexOf("TWO"), 1);
    TStringList S;
    // Copies between two different implementations, here and back again, so Assign must rely on
    // the common interface alone.
    S.Assign(L);
    EXPECT_EQ(ObjectToInt(S.Objects(0)), 3);
    L.Assign(S);
    EXPECT_EQ(L.Count(), 2);
}

//--- Loading and saving --------------------------------------------------------

class StringListFiles : public ::testing::Test {
protected:
    String Path(const char* AName) const { return FDir.File(AName); }
    // Binary mode writes the bytes unchanged. The stream is a temporary that closes at the end of
    // the statement, so the file is complete before it is loaded.
    void WriteRaw(const char* AName, const std::string& ABytes) const {
        std::ofstream(Path(AName), std::ios::binary) << ABytes;
    }
    test::TTempFolder FDir{"qzv_classes"};
};

TEST_F(StringListFiles, SaveAndLoadRoundTrip) {
    TStringList L;
    L.AddStrings({"ä=1", "", "last"});
    L.SaveToFile(Path("a.txt"));
    // Read as raw bytes, so that no line end is translated before the comparison.
    std::ifstream In(Path("a.txt"), std::ios::binary);
    std::string LRaw((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // The text is stored as UTF-8 without a byte order mark. Each line ends in CR LF, the empty
    // and the last one too.
    EXPECT_EQ(LRaw, "ä=1\r\n\r\nlast\r\n");
    TStringList M;
    M.LoadFromFile(Path("a.txt"));
    EXPECT_TRUE(M.Equals(L));
}

TEST_F(StringListFiles, LoadSkipsByteOrderMarks) {
    WriteRaw("bom8.txt", "\xEF\xBB\xBFone\ntwo");
    // The bytes contain NULs, so the length is given: 2 for the mark and 2 for each of the four
    // characters, 10 in all.
    WriteRaw("bom16.txt", std::string("\xFF\xFEo\0k\0\n\0\xE9\0", 10));
    // The same with the high byte first: 2 for the mark and 4 for two characters.
    WriteRaw("bom16be.txt", std::string("\xFE\xFF\0h\0i", 6));
    TStringList L;
    L.LoadFromFile(Path("bom8.txt"));
    EXPECT_EQ(Lines(L), (std::vector<String>{"one", "two"}));
    // Each load replaces the lines of the previous one, so one list can serve all three files.
    L.LoadFromFile(Path("bom16.txt"));
    EXPECT_EQ(Lines(L), (std::vector<String>{"ok", "é"}));
    L.LoadFromFile(Path("bom16be.txt"));
    EXPECT_EQ(Lines(L), (std::vector<String>{"hi"}));
    EXPECT_THROW(L.LoadFromFile(Path("missing.txt")), EFOpenError);
}

}  // namespace
