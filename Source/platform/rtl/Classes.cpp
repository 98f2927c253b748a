/*
 * Implements the base classes for component trees, item collections, pointer lists and string
 * lists. Components and collections own what they hold: a member is unlinked before or while it is
 * freed, so the teardown loops run until the list is empty, and a flag turns a second teardown
 * into a no-op. TStrings builds its text, name-value and delimited forms on primitives such as
 * Get, Insert and Delete; TStringList stores the lines and overrides the operations that sorting,
 * owned objects or speed require. In collections and string lists, an update count above zero
 * holds change notices back.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>
#include <exception>
#include <numeric>

#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- Helpers -------------------------------------------------------------------

namespace {

using TLockScope = TScopedLock<TCriticalSection>;

String FormatListError(const char* AMsg, intptr_t AData) {
    return Format(AMsg, {static_cast<long long>(AData)});
}

// Calls a copy of the handler, so that a handler that frees the sender does
// not destroy the function object while it runs.
void Fire(const TNotifyEvent& AEvent, TObject* ASender) {
    if (!AEvent) return;
    TNotifyEvent LHandler = AEvent;
    LHandler(ASender);
}

}  // namespace

//--- TPersistent -------------------------------------------------------------

void TPersistent::Assign(const TPersistent& Source) { Source.AssignTo(*this); }

// Reached when the source has no AssignTo of its own for this destination. The destination raises
// the error, so the message can name both classes. A class can support copying from either end, by
// overriding Assign or AssignTo.
void TPersistent::AssignTo(TPersistent& Dest) const { Dest.AssignError(this); }

void TPersistent::AssignError(const TPersistent* Source) const {
    const String LSourceName = Source ? Source->ClassName() : String("nil");
    throw EConvertError(Format(SAssignError, {LSourceName, ClassName()}));
}

// Walks up through GetOwner, so the outermost owner comes first: an object of class TChild owned
// by one of class TParent gives "TParent.TChild". An owner with an empty path adds neither text
// nor dot.
String TPersistent::GetNamePath() const {
    String LResult = ClassName();
    if (TPersistent* LOwner = GetOwner()) {
        String LOwnerPath = LOwner->GetNamePath();
        if (!LOwnerPath.empty()) LResult = LOwnerPath + "." + LResult;
    }
    return LResult;
}

//--- TComponent --------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
    if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() { TearDown(); }

// Tears down while the derived parts of the object still exist, so their Notification overrides
// can still be reached. When the destructor runs afterwards, FTornDown makes its own call do
// nothing.
void TComponent::BeforeDestruction() { TearDown(); }

void TComponent::TearDown() {
    if (FTornDown) return;
    FTornDown = true;
    // The order matters: the whole subtree is marked as going first, then linked components are
    // told, then the children are freed, and the owner is told last, while FOwner is still set.
    Destroying();
    RemoveFreeNotifications();
    DestroyComponents();
    if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::SetName(const String& ANewName) {
    if (ANewName == FName) return;
    if (FOwner && !ANewName.empty()) {
        TComponent* LOther = FOwner->FindComponent(ANewName);
        // FindComponent ignores case, so a component that only changes the case of its own name
        // finds itself here and must not be refused. An empty name skips the check, since many
        // siblings may be unnamed.
        if (LOther && LOther != this) throw EComponentError(Format(SDuplicateName, {ANewName}));
    }
    FName = ANewName;
}

TComponent* TComponent::Components(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= ComponentCount()) TList::Error(SListIndexError, AIndex);
    return FComponents[static_cast<size_t>(AIndex)];
}

// Gives the position in the owner's list, or -1 without an owner. It is a linear search, and the
// value shifts when an earlier sibling is removed.
int32_t TComponent::ComponentIndex() const {
    if (!FOwner) return -1;
    auto It = std::find(FOwner->FComponents.begin(), FOwner->FComponents.end(), this);
    return It == FOwner->FComponents.end() ? -1 : static_cast<int32_t>(It - FOwner->FComponents.begin());
}

TComponent* TComponent::FindComponent(const String& AName) const {
    if (AName.empty()) return nullptr;
    for (TComponent* L : FComponents)
        if (SameText(L->FName, AName)) return L;
    return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
    QZV_ASSERT(AComponent && AComponent != this);
    if (AComponent->FOwner == this) return;
    // Checked before the component leaves its old owner, so a refused insert changes nothing on
    // either side.
    if (!AComponent->FName.empty() && FindComponent(AComponent->FName))
        throw EComponentError(Format(SDuplicateName, {AComponent->FName}));
    if (AComponent->FOwner) AComponent->FOwner->RemoveComponent(AComponent);
    Insert(AComponent);
    if (FComponentState.Contains(csDesigning)) AComponent->SetDesigning(true);
    // Sent after the component is linked, so it receives the notice too, being one of the owned
    // components that Notification visits.
    Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    if (!AComponent || AComponent->FOwner != this) return;
    // Sent while the component is still in the list and still has its owner; handlers that look at
    // either rely on this coming before Remove.
    Notification(AComponent, opRemove);
    Remove(AComponent);
}

void TComponent::Insert(TComponent* AComponent) {
    FComponents.push_back(AComponent);
    AComponent->FOwner = this;
}

void TComponent::Remove(TComponent* AComponent) {
    // Searches from the back because DestroyComponents takes the newest first. For a reverse
    // iterator, std::next(It).base() is the forward iterator to the same element, which erase
    // needs.
    auto It = std::find(FComponents.rbegin(), FComponents.rend(), AComponent);
    if (It != FComponents.rend()) FComponents.erase(std::next(It).base());
    AComponent->FOwner = nullptr;
}

void TComponent::DestroyComponents() {
    // Each pass unlinks the last component before freeing it. Its FOwner is null by then, so its
    // TearDown does not call back into this owner, and the loop is sure to shrink the list.
    while (!FComponents.empty()) {
        TComponent* LInstance = FComponents.back();
        // Others may hold links to a component that took part in free
        // notification: let the whole owner chain hear of its removal.
        if (LInstance->FComponentState.Contains(csFreeNotification))
            RemoveComponent(LInstance);
        else
            Remove(LInstance);
        LInstance->Free();
    }
}

void TComponent::Destroying() {
    // Stops the recursion at a subtree that is already marked. The flag is set before the children
    // are visited.
    if (FComponentState.Contains(csDestroying)) return;
    FComponentState.Include(csDestroying);
    for (TComponent* L : FComponents) L->Destroying();
}

void TComponent::SetDesigning(bool AValue, bool ASetChildren) {
    if (AValue)
        FComponentState.Include(csDesigning);
    else
        FComponentState.Exclude(csDesigning);
    if (ASetChildren)
        for (TComponent* L : FComponents) L->SetDesigning(AValue, true);
}

void TComponent::SetLoading(bool AValue) {
    if (AValue)
        FComponentState.Include(csLoading);
    else
        FComponentState.Exclude(csLoading);
}

void TComponent::SetInline(bool AValue) {
    if (AValue)
        FComponentState.Include(csInline);
    else
        FComponentState.Exclude(csInline);
}

void TComponent::Loaded() { FComponentState.Exclude(csLoading); }

// Both sides are registered whatever their owners, so that a link never
// outlives its target even when an owner's Notification does not pass the
// notice on.
void TComponent::FreeNotification(TComponent* AComponent) {
    // Set even when the call returns below without making a link. DestroyComponents reads this
    // flag to decide whether a removal must be announced.
    FComponentState.Include(csFreeNotification);
    // Once either side is torn down no new link is accepted, because its list has already been
    // emptied and nobody would remove the entry again.
    if (!AComponent || AComponent == this || FTornDown || AComponent->FTornDown) return;
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) != FFreeNotifies.end()) return;
    FFreeNotifies.push_back(AComponent);
    // Registers the other direction. With A and B: A stores B and calls B, B stores A and calls A,
    // and A finds B already stored and returns, which ends the mutual recursion.
    AComponent->FreeNotification(this);
}

// Drops the link on both sides; a side that does not hold it is left as it is, so calling this
// twice does no harm. csFreeNotification stays set.
void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (!AComponent) return;
    RemoveNotification(AComponent);
    AComponent->RemoveNotification(this);
}

void TComponent::RemoveNotification(TComponent* AComponent) {
    auto It = std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent);
    if (It != FFreeNotifies.end()) FFreeNotifies.erase(It);
}

void TComponent::RemoveFreeNotifications() {
    // Each pass removes the last entry, either through the base Notification or through the
    // explicit call below, so the loop ends whatever an override does.
    while (!FFreeNotifies.empty()) {
        TComponent* LOther = FFreeNotifies.back();
        LOther->Notification(this, opRemove);
        // An override that does not call the base must not leave the link.
        RemoveFreeNotification(LOther);
    }
}

void TComponent::Notification(TComponent* AComponent, TOperation AOperation) {
    // The link goes before the notice is passed on. Overrides that want this clean-up must call
    // the base version.
    if (AOperation == opRemove && AComponent) RemoveFreeNotification(AComponent);
    // Pass it on to everything owned, newest first; a handler may change
    // the list.
    size_t I = FComponents.size();
    while (I > 0) {
        --I;
        FComponents[I]->Notification(AComponent, AOperation);
        if (I > FComponents.size()) I = FComponents.size();
    }
}

//--- TCollectionItem -----------------------------------------------------------

TCollectionItem::TCollectionItem(TCollection* ACollection) {
    if (ACollection) ACollection->InsertItem(this);
}

TCollectionItem::~TCollectionItem() {
    if (FCollection) FCollection->RemoveItem(this);
}

// Leaves the collection while the item is still complete, so a Notify override sees the whole
// object. RemoveItem sets FCollection to null, which keeps the destructor from removing it a
// second time.
void TCollectionItem::BeforeDestruction() {
    if (FCollection) FCollection->RemoveItem(this);
}

// Moving to another collection ends in InsertItem, so the item goes to the end there and gets a
// new ID. A null AValue only detaches it, and nobody owns it after that.
void TCollectionItem::SetCollection(TCollection* AValue) {
    if (AValue == FCollection) return;
    if (FCollection) FCollection->RemoveItem(this);
    if (AValue) AValue->InsertItem(this);
}

int32_t TCollectionItem::Index() const {
    if (!FCollection) return -1;
    const auto& LItems = FCollection->FItems;
    auto It = std::find(LItems.begin(), LItems.end(), this);
    return It == LItems.end() ? -1 : static_cast<int32_t>(It - LItems.begin());
}

void TCollectionItem::SetIndex(int32_t AValue) {
    const int32_t LCurrent = Index();
    if (LCurrent < 0 || LCurrent == AValue) return;
    auto& LItems = FCollection->FItems;
    // The range is checked before anything moves, so a refused index leaves the order as it was.
    if (AValue < 0 || AValue >= static_cast<int32_t>(LItems.size())) TList::Error(SListIndexError, AValue);
    LItems.erase(LItems.begin() + LCurrent);
    // AValue is the final position, counted after the item has been taken out: moving index 0 to 2
    // in A, B, C leaves B, C and then gives B, C, A.
    LItems.insert(LItems.begin() + AValue, this);
    Changed(true);
}

String TCollectionItem::DisplayName() const { return ClassName(); }

void TCollectionItem::SetDisplayName(const String&) { Changed(false); }

TPersistent* TCollectionItem::GetOwner() const { return FCollection; }

// Adds the zero-based position to the collection's path, so the third item of a collection whose
// path is TThings gives "TThings[2]".
String TCollectionItem::GetNamePath() const {
    if (!FCollection) return ClassName();
    return Format("%s[%d]", {FCollection->GetNamePath(), Index()});
}

void TCollectionItem::Changed(bool AAllItems) {
    // A null argument to Update stands for the whole collection, a non-null one for that item
    // alone. While an update is open nothing is sent; EndUpdate then reports the whole collection.
    if (FCollection && FCollection->FUpdateCount == 0) FCollection->Update(AAllItems ? nullptr : this);
}

//--- TCollection -----------------------------------------------------------------

TCollection::TCollection(TCollectionItemClass AItemClass) : FItemClass(std::move(AItemClass)) {
    QZV_ASSERT(FItemClass);
}

TCollection::~TCollection() { FreeAllItems(); }

void TCollection::BeforeDestruction() { FreeAllItems(); }

void TCollection::FreeAllItems() {
    if (FTornDown) return;
    FTornDown = true;
    // Holds the count above zero during teardown, so the RemoveItem call of each item does not
    // reach Update. The loop below ends because every freed item removes itself from FItems.
    FUpdateCount = 1;
    while (!FItems.empty()) FItems.back()->Free();
}

void TCollection::Assign(const TPersistent& Source) {
    const TCollection* LSource = dynamic_cast<const TCollection*>(&Source);
    if (!LSource) {
        TPersistent::Assign(Source);
        return;
    }
    // Clear would otherwise destroy the items that are about to be copied.
    if (LSource == this) return;
    TUpdateScope<TCollection> LUpdate(*this);
    Clear();
    // The items of the source are not shared: each gets a new counterpart made by FItemClass, with
    // an ID of this collection, and its content comes from the item's own Assign.
    for (TCollectionItem* LItem : LSource->FItems) Add()->Assign(*LItem);
}

TCollectionItem* TCollection::Add() {
    TCollectionItem* LItem = FItemClass(this);
    // FItemClass must build the item with this collection as its owner; the TCollectionItem
    // constructor does the inserting, and Add itself puts nothing into the list.
    QZV_ASSERT(LItem && LItem->FCollection == this);
    return LItem;
}

TCollectionItem* TCollection::Insert(int32_t AIndex) {
    // An index equal to Count is allowed and means append: with 3 items, Insert(3) adds the item
    // at index 3 and SetIndex finds nothing to move.
    if (AIndex < 0 || AIndex > Count()) TList::Error(SListIndexError, AIndex);
    TUpdateScope<TCollection> LUpdate(*this);
    TCollectionItem* LItem = Add();
    // The item is added at the end first, so Notify with cnAdded sees it there and not at AIndex.
    LItem->SetIndex(AIndex);
    return LItem;
}

void TCollection::Delete(int32_t AIndex) {
    TCollectionItem* LItem = Items(AIndex);
    // An item deleted here is announced twice: cnDeleting now, and cnExtracting from RemoveItem
    // when it is freed. Items freed by Clear get only cnExtracting.
    Notify(LItem, cnDeleting);
    LItem->Free();
}

void TCollection::Clear() {
    if (FItems.empty()) return;
    TUpdateScope<TCollection> LUpdate(*this);
    while (!FItems.empty()) FItems.back()->Free();
}

TCollectionItem* TCollection::Items(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) TList::Error(SListIndexError, AIndex);
    return FItems[static_cast<size_t>(AIndex)];
}

void TCollection::SetItems(int32_t AIndex, const TCollectionItem& AValue) { Items(AIndex)->Assign(AValue); }

// Searches by the ID given in InsertItem, which stays the same when items before it are deleted or
// the order changes, unlike the index. Returns null when there is none.
TCollectionItem* TCollection::FindItemID(int32_t AID) const {
    for (TCollectionItem* L : FItems)
        if (L->FID == AID) return L;
    return nullptr;
}

void TCollection::BeginUpdate() { ++FUpdateCount; }

void TCollection::EndUpdate() {
    // A call without a matching BeginUpdate leaves the count at zero instead of going negative,
    // though Changed below still reports to Update.
    if (FUpdateCount > 0) --FUpdateCount;
    Changed();
}

String TCollection::GetNamePath() const { return ClassName(); }

void TCollection::Update(TCollectionItem*) {}

void TCollection::Notify(TCollectionItem*, TCollectionNotification) {}

void TCollection::Changed() {
    if (FUpdateCount == 0) Update(nullptr);
}

void TCollection::InsertItem(TCollectionItem* AItem) {
    FItems.push_back(AItem);
    AItem->FCollection = this;
    // IDs come from a rising counter, so the ID of a deleted item is not handed out again by this
    // step.
    AItem->FID = FNextID++;
    Notify(AItem, cnAdded);
    Changed();
}

void TCollection::RemoveItem(TCollectionItem* AItem) {
    // Sent while the item is still in the list and knows its collection. Update, by contrast, runs
    // after the item is gone.
    Notify(AItem, cnExtracting);
    // Items usually go newest first.
    auto It = std::find(FItems.rbegin(), FItems.rend(), AItem);
    if (It != FItems.rend()) FItems.erase(std::next(It).base());
    AItem->FCollection = nullptr;
    Changed();
}

//--- TList ---------------------------------------------------------------------

void TList::Error(const char* AMsg, intptr_t AData) { throw EListError(FormatListError(AMsg, AData)); }

// Hook for derived lists, called with non-null items on adding and deleting. It runs after the
// list has changed, so an override sees the new state.
void TList::Notify(void*, TListNotification) {}

void TList::Grow() {
    // Grows in steps that rise with the size. From empty the capacities are 4, 8, 12, 28, 44, 60,
    // 76 and then 95, as 76 is above 64 and adds a quarter, 19.
    int32_t LDelta = FCapacity > 64 ? FCapacity / 4 : (FCapacity > 8 ? 16 : 4);
    SetCapacity(FCapacity + LDelta);
}

int32_t TList::Add(void* AItem) {
    const int32_t LResult = Count();
    if (LResult == FCapacity) Grow();
    FList.push_back(AItem);
    if (AItem) Notify(AItem, lnAdded);
    return LResult;
}

void TList::Insert(int32_t AIndex, void* AItem) {
    if (AIndex < 0 || AIndex > Count()) Error(SListIndexError, AIndex);
    if (Count() == FCapacity) Grow();
    FList.insert(FList.begin() + AIndex, AItem);
    if (AItem) Notify(AItem, lnAdded);
}

void TList::Delete(int32_t AIndex) {
    if (AIndex < 0 || AIndex >= Count()) Error(SListIndexError, AIndex);
    void* LTemp = FList[static_cast<size_t>(AIndex)];
    // The pointer leaves the list before Notify runs, so an override may free the item without the
    // list still holding it.
    FList.erase(FList.begin() + AIndex);
    if (LTemp) Notify(LTemp, lnDeleted);
}

int32_t TList::Remove(void* AItem) {
    const int32_t LResult = IndexOf(AItem);
    if (LResult >= 0) Delete(LResult);
    return LResult;
}

void* TList::Extract(void* AItem) {
    const int32_t LIndex = IndexOf(AItem);
    if (LIndex < 0) return nullptr;
    FList.erase(FList.begin() + LIndex);
    // Reports lnExtracted and not lnDeleted, so an override that frees on lnDeleted leaves the
    // item to the caller.
    Notify(AItem, lnExtracted);
    return AItem;
}

int32_t TList::IndexOf(void* AItem) const {
    auto It = std::find(FList.begin(), FList.end(), AItem);
    return It == FList.end() ? -1 : static_cast<int32_t>(It - FList.begin());
}

void TList::Clear() {
    // Goes through Delete for every item, so overrides of Notify hear of each one. Capacity can
    // only drop to zero once the list is empty.
    SetCount(0);
    SetCapacity(0);
}

void TList::Exchange(int32_t AIndex1, int32_t AIndex2) {
    if (AIndex1 < 0 || AIndex1 >= Count()) Error(SListIndexError, AIndex1);
    if (AIndex2 < 0 || AIndex2 >= Count()) Error(SListIndexError, AIndex2);
    std::swap(FList[static_cast<size_t>(AIndex1)], FList[static_cast<size_t>(AIndex2)]);
}

void TList::Move(int32_t ACurIndex, int32_t ANewIndex) {
    if (ACurIndex == ANewIndex) return;
    if (ACurIndex < 0 || ACurIndex >= Count()) Error(SListIndexError, ACurIndex);
    if (ANewIndex < 0 || ANewIndex >= Count()) Error(SListIndexError, ANewIndex);
    void* LItem = FList[static_cast<size_t>(ACurIndex)];
    FList.erase(FList.begin() + ACurIndex);
    // ANewIndex is the position after the removal, so it is the item's final index. No Notify is
    // sent, since the content stays the same.
    FList.insert(FList.begin() + ANewIndex, LItem);
}

// Removes the null entries and closes the gaps, keeping the order of the rest. Capacity stays, and
// later items get lower indices.
void TList::Pack() { FList.erase(std::remove(FList.begin(), FList.end(), nullptr), FList.end()); }

// Stable: items for which ACompare returns zero keep their order. ACompare must be a consistent
// ordering, as std::stable_sort requires.
void TList::Sort(const TListSortCompare& ACompare) {
    std::stable_sort(FList.begin(), FList.end(), [&ACompare](void* A, void* B) { return ACompare(A, B) < 0; });
}

// Copies the pointers only, so afterwards both lists refer to the same items.
void TList::Assign(const TList& ASource) {
    if (&ASource == this) return;
    Clear();
    SetCapacity(ASource.Capacity());
    for (void* L : ASource.FList) Add(L);
}

void* TList::Get(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= Count()) Error(SListIndexError, AIndex);
    return FList[static_cast<size_t>(AIndex)];
}

void TList::Put(int32_t AIndex, void* AItem) {
    if (AIndex < 0 || AIndex >= Count()) Error(SListIndexError, AIndex);
    void* LTemp = FList[static_cast<size_t>(AIndex)];
    // Storing the same pointer again sends nothing; an override that frees on lnDeleted would
    // otherwise free an item that stays in the list.
    if (AItem == LTemp) return;
    FList[static_cast<size_t>(AIndex)] = AItem;
    if (LTemp) Notify(LTemp, lnDeleted);
    if (AItem) Notify(AItem, lnAdded);
}

void TList::SetCount(int32_t ANewCount) {
    if (ANewCount < 0) Error(SListCountError, ANewCount);
    if (ANewCount > FCapacity) SetCapacity(ANewCount);
    if (ANewCount > Count()) {
        // New places are filled with null and not announced.
        FList.resize(static_cast<size_t>(ANewCount), nullptr);
    } else {
        // Deletes from the end, so the remaining indices stay valid and no items have to be
        // shifted.
        for (int32_t I = Count() - 1; I >= ANewCount; --I) Delete(I);
    }
}

void TList::SetCapacity(int32_t ANewCapacity) {
    if (ANewCapacity < Count()) Error(SListCapacityError, ANewCapacity);
    if (ANewCapacity == FCapacity) return;
    // FCapacity is counted apart from the vector. Raising it reserves memory and zero gives the
    // memory back, while a lower non-zero value changes only the number that Grow and SetCount
    // work from.
    if (ANewCapacity > FCapacity)
        FList.reserve(static_cast<size_t>(ANewCapacity));
    else if (ANewCapacity == 0)
        std::vector<void*>().swap(FList);
    FCapacity = ANewCapacity;
}

//--- TThreadList -----------------------------------------------------------------

void TThreadList::Add(void* AItem) {
    TLockScope LLock(FLock);
    // With dupAccept the linear search is skipped. With dupIgnore an item that is already present
    // is silently left out.
    if (FDuplicates == dupAccept || FList.IndexOf(AItem) < 0)
        FList.Add(AItem);
    else if (FDuplicates == dupError)
        TList::Error(SDuplicateItem, reinterpret_cast<intptr_t>(AItem));
}

void TThreadList::Clear() {
    TLockScope LLock(FLock);
    FList.Clear();
}

void TThreadList::Remove(void* AItem) {
    TLockScope LLock(FLock);
    FList.Remove(AItem);
}

// Returns with the lock held. The caller must call UnlockList on every path, including when an
// exception is raised, and must not use the pointer after that.
TList* TThreadList::LockList() {
    FLock.Enter();
    return &FList;
}

void TThreadList::UnlockList() { FLock.Leave(); }

//--- TStrings ------------------------------------------------------------------

void TStrings::Error(const char* AMsg, intptr_t AData) { throw EStringListError(FormatListError(AMsg, AData)); }

int32_t TStrings::Add(const String& S) {
    const int32_t LResult = GetCount();
    Insert(LResult, S);
    return LResult;
}

int32_t TStrings::AddObject(const String& S, TObject* AObject) {
    const int32_t LResult = Add(S);
    PutObject(LResult, AObject);
    return LResult;
}

int32_t TStrings::AddPair(const String& AName, const String& AValue) {
    return Add(AName + FNameValueSeparator + AValue);
}

int32_t TStrings::AddPair(const String& AName, const String& AValue, TObject* AObject) {
    return AddObject(AName + FNameValueSeparator + AValue, AObject);
}

void TStrings::AddStrings(const TStrings& AStrings) {
    TUpdateScope<TStrings> LUpdate(*this);
    // The count is read before the loop, so a list added to itself does not chase its own growing
    // end.
    const int32_t N = AStrings.Count();
    for (int32_t I = 0; I < N; ++I) AddObject(AStrings.Get(I), AStrings.GetObject(I));
}

void TStrings::AddStrings(std::initializer_list<String> AStrings) {
    TUpdateScope<TStrings> LUpdate(*this);
    for (const String& S : AStrings) Add(S);
}

void TStrings::Assign(const TPersistent& Source) {
    const TStrings* LSource = dynamic_cast<const TStrings*>(&Source);
    if (!LSource) {
        TPersistent::Assign(Source);
        return;
    }
    // Clear would empty the source when a list is assigned to itself.
    if (LSource == this) return;
    TUpdateScope<TStrings> LUpdate(*this);
    Clear();
    FNameValueSeparator = LSource->FNameValueSeparator;
    FQuoteChar = LSource->FQuoteChar;
    FDelimiter = LSource->FDelimiter;
    FLineBreak = LSource->FLineBreak;
    FStrictDelimiter = LSource->FStrictDelimiter;
    FTrailingLineBreak = LSource->FTrailingLineBreak;
    // Comes after the separators and options are taken over. Object pointers are copied along with
    // the lines, not the objects themselves.
    AddStrings(*LSource);
}

void TStrings::BeginUpdate() {
    // Called before the count rises, because TStringList::Changing fires only while the count is
    // zero. Nested calls skip it, so OnChanging fires once for the outermost update.
    if (FUpdateCount == 0) SetUpdateState(true);
    ++FUpdateCount;
}

void TStrings::EndUpdate() {
    if (FUpdateCount <= 0) return;
    // Lowered before SetUpdateState, so that Changed sees zero and fires. Only the outermost
    // EndUpdate gets that far; a surplus call returns above.
    --FUpdateCount;
    if (FUpdateCount == 0) SetUpdateState(false);
}

void TStrings::InsertObject(int32_t AIndex, const String& S, TObject* AObject) {
    Insert(AIndex, S);
    PutObject(AIndex, AObject);
}

void TStrings::Exchange(int32_t AIndex1, int32_t AIndex2) {
    TUpdateScope<TStrings> LUpdate(*this);
    // Line and object of the first index are saved because the first two writes replace them.
    TObject* LTempObject = GetObject(AIndex1);
    String LTempString = Get(AIndex1);
    Put(AIndex1, Get(AIndex2));
    PutObject(AIndex1, GetObject(AIndex2));
    Put(AIndex2, LTempString);
    PutObject(AIndex2, LTempObject);
}

void TStrings::Move(int32_t ACurIndex, int32_t ANewIndex) {
    if (ACurIndex == ANewIndex) return;
    TUpdateScope<TStrings> LUpdate(*this);
    String LTempString = Get(ACurIndex);
    TObject* LTempObject = GetObject(ACurIndex);
    Delete(ACurIndex);
    // The new index counts after the deletion, so it is the line's final position.
    InsertObject(ANewIndex, LTempString, LTempObject);
}

// Compares lines exactly, with case, and ignores attached objects. IndexOf differs: it goes by
// CompareStrings, which may ignore case.
bool TStrings::Equals(const TStrings& AStrings) const {
    const int32_t N = GetCount();
    if (N != AStrings.GetCount()) return false;
    for (int32_t I = 0; I < N; ++I)
        if (Get(I) != AStrings.Get(I)) return false;
    return true;
}

int32_t TStrings::IndexOf(const String& S) const {
    const int32_t N = GetCount();
    for (int32_t I = 0; I < N; ++I)
        if (CompareStrings(Get(I), S) == 0) return I;
    return -1;
}

int32_t TStrings::IndexOfName(const String& AName) const {
    const int32_t N = GetCount();
    for (int32_t I = 0; I < N; ++I) {
        const String S = Get(I);
        // The first separator ends the name, so with '=' the line "a=b=c" has the name "a". Lines
        // without a separator have no name and cannot match.
        const size_t P = S.find(FNameValueSeparator);
        if (P != String::npos && CompareStrings(S.substr(0, P), AName) == 0) return I;
    }
    return -1;
}

int32_t TStrings::IndexOfObject(const TObject* AObject) const {
    const int32_t N = GetCount();
    for (int32_t I = 0; I < N; ++I)
        if (GetObject(I) == AObject) return I;
    return -1;
}

String TStrings::Names(int32_t AIndex) const {
    const String S = Get(AIndex);
    const size_t P = S.find(FNameValueSeparator);
    return P == String::npos ? String() : S.substr(0, P);
}

// Returns an empty string both for a missing name and for an empty value; IndexOfName tells them
// apart. With repeated names the first line wins.
String TStrings::Values(const String& AName) const {
    const int32_t I = IndexOfName(AName);
    return I >= 0 ? ValueFromIndex(I) : String();
}

void TStrings::SetValues(const String& AName, const String& AValue) {
    int32_t I = IndexOfName(AName);
    // An empty value means removal: the line is deleted, or nothing happens when the name is
    // absent.
    if (!AValue.empty()) {
        if (I < 0) I = Add(String());
        Put(I, AName + FNameValueSeparator + AValue);
    } else if (I >= 0) {
        Delete(I);
    }
}

String TStrings::ValueFromIndex(int32_t AIndex) const {
    if (AIndex < 0) return String();
    const String S = Get(AIndex);
    const size_t P = S.find(FNameValueSeparator);
    // Everything after the first separator belongs to the value, so "a=b=c" gives "b=c".
    return P == String::npos ? String() : S.substr(P + 1);
}

void TStrings::SetValueFromIndex(int32_t AIndex, const String& AValue) {
    if (!AValue.empty()) {
        // A negative index appends a line. It has no name yet, so the result starts with the
        // separator, such as "=x" for the value "x".
        if (AIndex < 0) AIndex = Add(String());
        Put(AIndex, Names(AIndex) + FNameValueSeparator + AValue);
    } else if (AIndex >= 0) {
        Delete(AIndex);
    }
}

String TStrings::Text() const {
    const int32_t N = GetCount();
    String LResult;
    for (int32_t I = 0; I < N; ++I) {
        LResult += Get(I);
        // The lines "a" and "b" give a break after each with FTrailingLineBreak, and only the one
        // between them without it.
        if (FTrailingLineBreak || I + 1 < N) LResult += FLineBreak;
    }
    return LResult;
}

void TStrings::SetText(const String& AValue) {
    TUpdateScope<TStrings> LUpdate(*this);
    Clear();
    const size_t N = AValue.size();
    size_t P = 0;
    if (FLineBreak == sLineBreak || FLineBreak.empty()) {
        // Any of CR LF, LF and CR ends a line.
        while (P < N) {
            size_t LStart = P;
            while (P < N && AValue[P] != '\r' && AValue[P] != '\n') ++P;
            Add(AValue.substr(LStart, P - LStart));
            // CR and then LF are skipped together, so the pair ends one line, while LF LF leaves
            // an empty line between. A break at the very end adds no empty line: "a" and CR LF
            // give just "a".
            if (P < N && AValue[P] == '\r') ++P;
            if (P < N && AValue[P] == '\n') ++P;
        }
    } else {
        while (P < N) {
            size_t E = AValue.find(FLineBreak, P);
            // Without another break the rest of the text is the last line, and setting P to N then
            // ends the loop.
            if (E == String::npos) E = N;
            Add(AValue.substr(P, E - P));
            P = E == N ? N : E + FLineBreak.size();
        }
    }
}

String TStrings::GetDelimitedText(char ADelimiter, char AQuote, bool AStrict) const {
    const int32_t N = GetCount();
    // Keeps a list holding one empty line apart from an empty list: it becomes a pair of quotes,
    // which SetDelimitedText reads back as one empty line. Without a quote character both give an
    // empty string.
    if (N == 1 && Get(0).empty()) return AQuote ? String(2, AQuote) : String();
    String LResult;
    for (int32_t I = 0; I < N; ++I) {
        const String S = Get(I);
        bool LQuote = false;
        if (AQuote) {
            for (char C : S) {
                // The cast keeps bytes of 128 and above, as in UTF-8 text, from counting as
                // negative and so as blanks where char is signed.
                if (C == AQuote || C == ADelimiter || (!AStrict && static_cast<unsigned char>(C) <= ' ')) {
                    LQuote = true;
                    break;
                }
            }
        }
        if (I > 0) LResult += ADelimiter;
        LResult += LQuote ? QuotedStr(S, AQuote) : S;
    }
    return LResult;
}

void TStrings::SetDelimitedText(const String& AValue, char ADelimiter, char AQuote, bool AStrict) {
    TUpdateScope<TStrings> LUpdate(*this);
    Clear();
    // Without StrictDelimiter, blanks and control characters separate items
    // too and are skipped around them.
    auto IsBlank = [AStrict](char C) { return !AStrict && static_cast<unsigned char>(C) <= ' '; };
    const char* P = AValue.data();
    const char* const E = P + AValue.size();
    while (P < E && IsBlank(*P)) ++P;
    // Each pass reads one item and then the delimiter after it. An empty item between delimiters
    // is kept: "a,,b" gives "a", "" and "b". Without AStrict, "a b" gives two items; with it, one.
    while (P < E) {
        String S;
        if (AQuote && *P == AQuote) {
            // To the closing quote, a doubled quote standing for one; without
            // a closing quote, the rest of the text.
            ++P;
            while (P < E) {
                if (*P == AQuote) {
                    // With a double quote as AQuote, the text "x""y" in outer quotes yields x"y:
                    // the doubled quote adds one character and the scan goes on.
                    if (P + 1 < E && P[1] == AQuote) {
                        S += AQuote;
                        P += 2;
                        continue;
                    }
                    ++P;
                    break;
                }
                S += *P++;
            }
        } else {
            const char* LStart = P;
            while (P < E && *P != ADelimiter && !IsBlank(*P)) ++P;
            S.assign(LStart, P);
        }
        Add(S);
        while (P < E && IsBlank(*P)) ++P;
        if (P < E && *P == ADelimiter) {
            // A delimiter at the very end still has an empty item after it, which the outer loop
            // would not reach: "a," gives "a" and "".
            if (P + 1 == E) Add(String());
            do {
                ++P;
            } while (P < E && IsBlank(*P));
        }
    }
}

String TStrings::DelimitedText() const { return GetDelimitedText(FDelimiter, FQuoteChar, FStrictDelimiter); }

void TStrings::SetDelimitedText(const String& AValue) {
    SetDelimitedText(AValue, FDelimiter, FQuoteChar, FStrictDelimiter);
}

String TStrings::CommaText() const { return GetDelimitedText(',', '"', false); }

void TStrings::SetCommaText(const String& AValue) { SetDelimitedText(AValue, ',', '"', false); }

void TStrings::LoadFromStream(TStream& AStream) {
    TBytes LBytes;
    uint8_t LBuffer[65536];
    for (;;) {
        const int64_t N = AStream.Read(LBuffer, sizeof(LBuffer));
        // Reads from the stream's current position until nothing more comes. The list is changed
        // only after everything is read and decoded, so a failing read leaves the lines alone.
        if (N <= 0) break;
        LBytes.insert(LBytes.end(), LBuffer, LBuffer + N);
    }
    String LText;
    const size_t N = LBytes.size();
    // A UTF-8 byte order mark is dropped. A UTF-16 mark selects the byte order and the text is
    // converted to UTF-8. Without a mark the bytes are taken as they are.
    if (N >= 3 && LBytes[0] == 0xEF && LBytes[1] == 0xBB && LBytes[2] == 0xBF) {
        LText.assign(LBytes.begin() + 3, LBytes.end());
    } else if (N >= 2 && ((LBytes[0] == 0xFF && LBytes[1] == 0xFE) || (LBytes[0] == 0xFE && LBytes[1] == 0xFF))) {
        const bool LLittle = LBytes[0] == 0xFF;
        UTF16String LUnits;
        LUnits.reserve((N - 2) / 2);
        // Starts after the mark and stops before a single leftover byte. The bytes 41 00 in
        // little-endian order and 00 41 in big-endian order both give the unit 0x41.
        for (size_t I = 2; I + 1 < N; I += 2)
            LUnits.push_back(static_cast<char16_t>(LLittle ? (LBytes[I] | (LBytes[I + 1] << 8))
                                                           : ((LBytes[I] << 8) | LBytes[I + 1])));
        LText = Utf16ToUtf8(LUnits);
    } else {
        LText.assign(LBytes.begin(), LBytes.end());
    }
    TUpdateScope<TStrings> LUpdate(*this);
    SetText(LText);
}

void TStrings::LoadFromFile(const String& AFileName) {
    TFileStream LStream(AFileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(LStream);
}

// Writes the bytes of Text as held, without a byte order mark.
void TStrings::SaveToStream(TStream& AStream) const {
    const String S = Text();
    AStream.WriteBuffer(S.data(), static_cast<int64_t>(S.size()));
}

void TStrings::SaveToFile(const String& AFileName) const {
    TFileStream LStream(AFileName, fmCreate);
    SaveToStream(LStream);
}

void TStrings::Put(int32_t AIndex, const String& S) {
    // Fetched first, because Delete drops the object together with the line.
    TObject* LTempObject = GetObject(AIndex);
    Delete(AIndex);
    InsertObject(AIndex, S, LTempObject);
}

int32_t TStrings::CompareStrings(const String& S1, const String& S2) const { return AnsiCompareText(S1, S2); }

//--- TStringList -----------------------------------------------------------------

TStringList::~TStringList() {
    // With the handlers cleared, nothing the freed objects still do to this list can reach them.
    OnChange = nullptr;
    OnChanging = nullptr;
    std::vector<TStringItem> LItems;
    LItems.swap(FList);
    // The objects go after the lines, so that none of them sees a list
    // that still holds it.
    if (FOwnsObjects)
        for (TStringItem& L : LItems) qzv::Free(L.FObject);
}

void TStringList::CheckIndex(int32_t AIndex) const {
    if (AIndex < 0 || AIndex >= GetCount()) Error(SListIndexError, AIndex);
}

int32_t TStringList::Add(const String& S) { return AddObject(S, nullptr); }

int32_t TStringList::AddObject(const String& S, TObject* AObject) {
    int32_t LResult;
    // FDuplicates matters only in a sorted list; an unsorted one appends repeated lines freely.
    if (!FSorted) {
        LResult = GetCount();
    } else if (Find(S, LResult)) {
        // Returns the index of the line already there; AObject is not stored in this case.
        if (FDuplicates == dupIgnore) return LResult;
        if (FDuplicates == dupError) Error(SDuplicateString, 0);
    }
    // Find has set LResult to the place that keeps the order, both for a new line and for an
    // accepted duplicate.
    InsertItem(LResult, S, AObject);
    return LResult;
}

void TStringList::Assign(const TPersistent& Source) {
    TStrings::Assign(Source);
    if (const TStringList* LSource = dynamic_cast<const TStringList*>(&Source)) {
        FCaseSensitive = LSource->FCaseSensitive;
        FDuplicates = LSource->FDuplicates;
        FSorted = LSource->FSorted;
    }
}

void TStringList::Clear() {
    if (FList.empty()) return;
    Changing();
    std::vector<TStringItem> LItems;
    // The list is empty before any owned object is freed, so a destructor that looks at the list
    // no longer finds the object.
    LItems.swap(FList);
    if (FOwnsObjects)
        for (TStringItem& L : LItems) qzv::Free(L.FObject);
    Changed();
}

void TStringList::Delete(int32_t AIndex) {
    CheckIndex(AIndex);
    Changing();
    TObject* LObject = FList[static_cast<size_t>(AIndex)].FObject;
    // Taken out before the object is freed, so the list does not hold a dangling pointer
    // meanwhile.
    FList.erase(FList.begin() + AIndex);
    if (FOwnsObjects) qzv::Free(LObject);
    Changed();
}

void TStringList::Exchange(int32_t AIndex1, int32_t AIndex2) {
    CheckIndex(AIndex1);
    CheckIndex(AIndex2);
    Changing();
    std::swap(FList[static_cast<size_t>(AIndex1)], FList[static_cast<size_t>(AIndex2)]);
    Changed();
}

void TStringList::Move(int32_t ACurIndex, int32_t ANewIndex) {
    if (ACurIndex == ANewIndex) return;
    CheckIndex(ACurIndex);
    // Checked before anything moves, so that a refused move loses no line.
    if (FSorted) Error(SSortedListError, 0);
    CheckIndex(ANewIndex);
    Changing();
    // Moves line and object as one item. The base version goes through Delete, which would free an
    // owned object on the way.
    TStringItem LItem = std::move(FList[static_cast<size_t>(ACurIndex)]);
    FList.erase(FList.begin() + ACurIndex);
    FList.insert(FList.begin() + ANewIndex, std::move(LItem));
    Changed();
}

// Binary search, valid only while the lines are in CompareStrings order. AIndex is set in either
// case: to the match, or to the place where S belongs, so "b" in "a", "c" gives False and 1.
bool TStringList::Find(const String& S, int32_t& AIndex) const {
    bool LResult = false;
    int32_t L = 0, H = GetCount() - 1;
    while (L <= H) {
        const int32_t I = L + (H - L) / 2;
        const int32_t C = CompareStrings(FList[static_cast<size_t>(I)].FString, S);
        if (C < 0) {
            L = I + 1;
        } else {
            H = I - 1;
            if (C == 0) {
                LResult = true;
                if (FDuplicates != dupAccept) L = I;
            }
        }
    }
    AIndex = L;
    return LResult;
}

// The base's rules, without copying every line.
int32_t TStringList::IndexOf(const String& S) const {
    int32_t LResult;
    if (FSorted) return Find(S, LResult) ? LResult : -1;
    for (size_t I = 0; I < FList.size(); ++I)
        if (CompareStrings(FList[I].FString, S) == 0) return static_cast<int32_t>(I);
    return -1;
}

int32_t TStringList::IndexOfName(const String& AName) const {
    const char LSeparator = NameValueSeparator();
    for (size_t I = 0; I < FList.size(); ++I) {
        const String& S = FList[I].FString;
        // Looks at every line even when the list is sorted, since the order is that of whole lines
        // and Find cannot search by name.
        const size_t P = S.find(LSeparator);
        if (P != String::npos && CompareStrings(S.substr(0, P), AName) == 0) return static_cast<int32_t>(I);
    }
    return -1;
}

void TStringList::Insert(int32_t AIndex, const String& S) { InsertObject(AIndex, S, nullptr); }

void TStringList::InsertObject(int32_t AIndex, const String& S, TObject* AObject) {
    // A free choice of position could break the order Find depends on. AddObject calls InsertItem
    // directly, so adding to a sorted list stays possible.
    if (FSorted) Error(SSortedListError, 0);
    if (AIndex < 0 || AIndex > GetCount()) Error(SListIndexError, AIndex);
    InsertItem(AIndex, S, AObject);
}

// Does no checks of its own: callers must pass an index from 0 to Count, and for a sorted list the
// one Find gave.
void TStringList::InsertItem(int32_t AIndex, const String& S, TObject* AObject) {
    Changing();
    FList.insert(FList.begin() + AIndex, TStringItem{S, AObject});
    Changed();
}

void TStringList::Sort() {
    CustomSort([](TStringList& AList, int32_t A, int32_t B) {
        return AList.CompareStrings(AList.FList[static_cast<size_t>(A)].FString,
                                    AList.FList[static_cast<size_t>(B)].FString);
    });
}

void TStringList::CustomSort(const TStringListSortCompare& ACompare) {
    // A sorted list stays as it is.
    if (FSorted || GetCount() < 2) return;
    Changing();
    // Order the indices against the unchanged list, then rearrange once.
    std::vector<int32_t> LOrder(FList.size());
    // Starts as 0, 1, 2 and is then sorted by the lines it points at: "c", "a", "b" give the order
    // 1, 2, 0. ACompare gets valid indices throughout, since FList does not change until the sort
    // is over.
    std::iota(LOrder.begin(), LOrder.end(), 0);
    std::stable_sort(LOrder.begin(), LOrder.end(),
                     [this, &ACompare](int32_t A, int32_t B) { return ACompare(*this, A, B) < 0; });
    std::vector<TStringItem> LSorted;
    LSorted.reserve(FList.size());
    // Each index occurs once in LOrder, so no item is moved from twice.
    for (int32_t I : LOrder) LSorted.push_back(std::move(FList[static_cast<size_t>(I)]));
    FList.swap(LSorted);
    Changed();
}

void TStringList::SetSorted(bool AValue) {
    if (FSorted == AValue) return;
    // Must run before FSorted is set, because CustomSort leaves a list marked as sorted alone.
    // Duplicates already present stay, whatever FDuplicates says.
    if (AValue) Sort();
    FSorted = AValue;
}

void TStringList::SetCaseSensitive(bool AValue) {
    if (FCaseSensitive == AValue) return;
    FCaseSensitive = AValue;
    if (FSorted) {
        // Sort leaves a sorted list alone: resort under the new rule.
        FSorted = false;
        SetSorted(true);
    }
}

void TStringList::SetCapacity(int32_t ANewCapacity) {
    if (ANewCapacity < GetCount()) Error(SListCapacityError, ANewCapacity);
    // Reserves room only; a smaller value does not give memory back.
    FList.reserve(static_cast<size_t>(ANewCapacity));
}

void TStringList::Changed() {
    // Silent during an update; the outermost EndUpdate calls this once more with the count at
    // zero.
    if (UpdateCount() == 0) Fire(OnChange, this);
}

void TStringList::Changing() {
    if (UpdateCount() == 0) Fire(OnChanging, this);
}

String TStringList::Get(int32_t AIndex) const {
    CheckIndex(AIndex);
    return FList[static_cast<size_t>(AIndex)].FString;
}

// Avoids the copy that Get makes. The reference holds only until the list changes.
const String& TStringList::StringRef(int32_t AIndex) const {
    CheckIndex(AIndex);
    return FList[static_cast<size_t>(AIndex)].FString;
}

TObject* TStringList::GetObject(int32_t AIndex) const {
    CheckIndex(AIndex);
    return FList[static_cast<size_t>(AIndex)].FObject;
}

void TStringList::Put(int32_t AIndex, const String& S) {
    if (FSorted) Error(SSortedListError, 0);
    CheckIndex(AIndex);
    Changing();
    // Replaces the text in place and leaves the object alone. The base version deletes and
    // reinserts the line, which would free an owned object.
    FList[static_cast<size_t>(AIndex)].FString = S;
    Changed();
}

void TStringList::PutObject(int32_t AIndex, TObject* AObject) {
    CheckIndex(AIndex);
    Changing();
    FList[static_cast<size_t>(AIndex)].FObject = AObject;
    Changed();
}

void TStringList::SetUpdateState(bool AUpdating) {
    if (AUpdating)
        Changing();
    else
        Changed();
}

// The single rule behind IndexOf, Find, Sort and name lookups. A change of it makes the order of a
// sorted list invalid, which is why SetCaseSensitive sorts again.
int32_t TStringList::CompareStrings(const String& S1, const String& S2) const {
    return FCaseSensitive ? AnsiCompareStr(S1, S2) : AnsiCompareText(S1, S2);
}

}  // namespace qzv
