// The object model of the run-time layer: persistent objects, components
// with owners and free notification, collections, pointer lists, thread
// lists and string lists.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/System.h"

namespace qzv {

//--- Resource strings --------------------------------------------------------

inline constexpr const char* SAssignError = "Cannot assign a %s to a %s";
inline constexpr const char* SListIndexError = "List index out of bounds (%d)";
inline constexpr const char* SListCapacityError = "List capacity out of bounds (%d)";
inline constexpr const char* SListCountError = "List count out of bounds (%d)";
inline constexpr const char* SDuplicateItem = "List does not allow duplicates ($0%x)";
inline constexpr const char* SSortedListError = "Operation not allowed on sorted list";
inline constexpr const char* SDuplicateString = "String list does not allow duplicates";
inline constexpr const char* SDuplicateName = "A component named %s already exists";

inline constexpr const char* SResNotFound = "Resource %s not found";

QZV_DECLARE_EXCEPTION(EComponentError, Exception);
QZV_DECLARE_EXCEPTION(EResNotFound, Exception);

using TNotifyEvent = std::function<void(TObject* Sender)>;

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

// The object slot of a string list may carry a number instead of an object
// (positions, flags). These convert without touching any object.
inline TObject* IntToObject(intptr_t AValue) { return reinterpret_cast<TObject*>(AValue); }
inline intptr_t ObjectToInt(const TObject* AObject) { return reinterpret_cast<intptr_t>(AObject); }

// BeginUpdate now and EndUpdate at scope end, for anything with that pair
// (string lists, collections). An EndUpdate that raises while another
// exception is on its way is dropped rather than ending the program.
template <class T>
class TUpdateScope {
public:
    explicit TUpdateScope(T& AList) : FList(AList), FExceptions(std::uncaught_exceptions()) { FList.BeginUpdate(); }
    TUpdateScope(const TUpdateScope&) = delete;
    TUpdateScope& operator=(const TUpdateScope&) = delete;
    ~TUpdateScope() noexcept(false) {
        if (std::uncaught_exceptions() > FExceptions) {
            try {
                FList.EndUpdate();
            } catch (...) {
            }
        } else {
            FList.EndUpdate();
        }
    }

private:
    T& FList;
    int FExceptions;
};

//--- TPersistent -------------------------------------------------------------

class TPersistent : public TObject {
public:
    // Copies from Source; the base asks Source to assign itself to this
    // object, and an unsupported pair raises EConvertError "Cannot assign a
    // <source class> to a <this class>".
    virtual void Assign(const TPersistent& Source);

    // The name used for this object in paths of properties.
    virtual String GetNamePath() const;

    // The object this one belongs to for persistence (a component's owner, an
    // item's collection, an owned collection's owner), or nullptr.
    virtual TPersistent* GetOwner() const { return nullptr; }

protected:
    // Assigns this object to Dest; the base raises the assign error.
    virtual void AssignTo(TPersistent& Dest) const;
    // Raises EConvertError "Cannot assign a <Source class> to a <this class>".
    [[noreturn]] void AssignError(const TPersistent* Source) const;
};

//--- TComponent --------------------------------------------------------------

enum TComponentState : uint8_t {
    csLoading,
    csReading,
    csWriting,
    csDestroying,
    csDesigning,
    csAncestor,
    csUpdating,
    csFixups,
    csFreeNotification,
    csInline,
    csDesignInstance
};
using TComponentStates = TSet<TComponentState>;

enum TOperation : uint8_t { opInsert, opRemove };

// A component with an owner that frees it, a name, a state and free
// notification. Freeing a component (through Free() or, for objects not on
// the heap, its destructor):
//   1. marks it and everything it owns as destroying;
//   2. sends Notification(this, opRemove) to every component registered with
//      FreeNotification, and drops those links both ways;
//   3. frees what it owns, newest first, through Free() (one that took part
//      in free notification is first removed with the notice of step 4);
//   4. removes itself from its owner, which passes Notification(this,
//      opRemove) on to everything it owns.
// Derived classes do their own teardown in BeforeDestruction and then call
// the base's.
class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* AOwner = nullptr);
    ~TComponent() override;

    void BeforeDestruction() override;

    TComponent* Owner() const { return FOwner; }
    TPersistent* GetOwner() const override { return FOwner; }
    String GetNamePath() const override { return FName; }

    const String& Name() const { return FName; }
    // Raises EComponentError "A component named %s already exists" when
    // another component of the same owner has that name (case ignored).
    virtual void SetName(const String& ANewName);

    int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
    // Raises EListError "List index out of bounds (%d)".
    TComponent* Components(int32_t AIndex) const;
    // Position in the owner's list, -1 without owner.
    int32_t ComponentIndex() const;
    // The owned component of that name (case ignored), nullptr when none.
    TComponent* FindComponent(const String& AName) const;

    // Takes AComponent over from its current owner.
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);
    // Frees every owned component, newest first.
    void DestroyComponents();

    TComponentStates ComponentState() const { return FComponentState; }
    // Marks this component and all it owns as being destroyed.
    void Destroying();
    // State setters used by loaders and tests (the platform's form loader
    // sets these). Designing passes on to the owned components.
    void SetDesigning(bool AValue, bool ASetChildren = true);
    void SetLoading(bool AValue);
    void SetInline(bool AValue);
    // Called when loading has finished; the base clears the loading state.
    virtual void Loaded();

    // Asks for Notification(this, opRemove) to reach AComponent when this
    // component is freed, and the other way round. Unlike the platform,
    // components of the same owner are registered too, so a link is cleared
    // even when an owner's Notification does not pass the notice on (they
    // may then hear of one removal twice).
    void FreeNotification(TComponent* AComponent);
    void RemoveFreeNotification(TComponent* AComponent);

protected:
    // AComponent was inserted into or removed from the owner chain, or is
    // being freed. The base drops a free-notification link to a removed
    // component and passes the notice on to every owned component.
    virtual void Notification(TComponent* AComponent, TOperation AOperation);
    void MarkDestroying() override { Destroying(); }

private:
    void Insert(TComponent* AComponent);
    void Remove(TComponent* AComponent);
    void RemoveNotification(TComponent* AComponent);
    void RemoveFreeNotifications();
    void TearDown();

    TComponent* FOwner = nullptr;
    String FName;
    std::vector<TComponent*> FComponents;
    std::vector<TComponent*> FFreeNotifies;
    TComponentStates FComponentState;
    bool FTornDown = false;
};

//--- Collections ---------------------------------------------------------------

class TCollection;
class TCollectionItem;

// Makes a new item that has inserted itself into the collection (the
// platform's item class reference).
using TCollectionItemClass = std::function<TCollectionItem*(TCollection* ACollection)>;

template <class T>
TCollectionItemClass CollectionItemClass() {
    return [](TCollection* ACollection) -> TCollectionItem* { return new T(ACollection); };
}

enum TCollectionNotification : uint8_t { cnAdded, cnExtracting, cnDeleting };

class TCollectionItem : public TPersistent {
public:
    explicit TCollectionItem(TCollection* ACollection);
    ~TCollectionItem() override;

    void BeforeDestruction() override;

    TCollection* Collection() const { return FCollection; }
    // Moves the item to another collection (nullptr: out of any).
    virtual void SetCollection(TCollection* AValue);
    int32_t ID() const { return FID; }
    // Position in the collection, -1 without one.
    int32_t Index() const;
    virtual void SetIndex(int32_t AValue);
    // The base gives the class name.
    virtual String DisplayName() const;
    virtual void SetDisplayName(const String& AValue);

    TPersistent* GetOwner() const override;
    String GetNamePath() const override;

protected:
    // Tells the collection that this item (or, with AAllItems, every item)
    // changed, unless the collection is being updated.
    void Changed(bool AAllItems);

private:
    friend class TCollection;
    TCollection* FCollection = nullptr;
    int32_t FID = 0;
};

// Owns its items; an item removes itself when freed.
class TCollection : public TPersistent {
public:
    explicit TCollection(TCollectionItemClass AItemClass);
    ~TCollection() override;

    void BeforeDestruction() override;

    // Copies the items of another collection: a new item per source item,
    // assigned from it.
    void Assign(const TPersistent& Source) override;

    TCollectionItem* Add();
    // A new item moved to AIndex.
    TCollectionItem* Insert(int32_t AIndex);
    // Raises EListError "List index out of bounds (%d)".
    void Delete(int32_t AIndex);
    void Clear();
    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    TCollectionItem* Items(int32_t AIndex) const;
    // Assigns AValue to the item at AIndex.
    void SetItems(int32_t AIndex, const TCollectionItem& AValue);
    TCollectionItem* FindItemID(int32_t AID) const;

    virtual void BeginUpdate();
    virtual void EndUpdate();
    int32_t UpdateCount() const { return FUpdateCount; }

    const TCollectionItemClass& ItemClass() const { return FItemClass; }
    // The persistence owner (nullptr here; see TOwnedCollection).
    TPersistent* Owner() const { return GetOwner(); }
    String GetNamePath() const override;

protected:
    // AItem changed; nullptr means the whole collection.
    virtual void Update(TCollectionItem* AItem);
    virtual void Notify(TCollectionItem* AItem, TCollectionNotification AAction);
    void Changed();

private:
    friend class TCollectionItem;
    void InsertItem(TCollectionItem* AItem);
    void RemoveItem(TCollectionItem* AItem);
    void FreeAllItems();

    TCollectionItemClass FItemClass;
    std::vector<TCollectionItem*> FItems;
    int32_t FUpdateCount = 0;
    int32_t FNextID = 0;
    bool FTornDown = false;
};

class TOwnedCollection : public TCollection {
public:
    TOwnedCollection(TPersistent* AOwner, TCollectionItemClass AItemClass)
        : TCollection(std::move(AItemClass)), FOwner(AOwner) {}
    TPersistent* GetOwner() const override { return FOwner; }

private:
    TPersistent* FOwner;
};

//--- TList -------------------------------------------------------------------

enum TListNotification : uint8_t { lnAdded, lnExtracted, lnDeleted };

using TListSortCompare = std::function<int32_t(void* Item1, void* Item2)>;

// A list of pointers. Index errors raise EListError "List index out of
// bounds (%d)".
class TList : public TObject {
public:
    TList() = default;
    ~TList() override = default;
    // Clears through Delete, so derived lists see every item go.
    void BeforeDestruction() override { Clear(); }

    int32_t Add(void* AItem);
    void Insert(int32_t AIndex, void* AItem);
    void Delete(int32_t AIndex);
    // Index the item had, -1 when absent.
    int32_t Remove(void* AItem);
    // Takes the item out without the delete notification; nullptr when absent.
    void* Extract(void* AItem);
    int32_t IndexOf(void* AItem) const;
    void Clear();
    void Exchange(int32_t AIndex1, int32_t AIndex2);
    void Move(int32_t ACurIndex, int32_t ANewIndex);
    // Removes the nullptr items.
    void Pack();
    void Sort(const TListSortCompare& ACompare);
    // Clear, the source's capacity, then its items in order.
    void Assign(const TList& ASource);

    void* Get(int32_t AIndex) const;
    void Put(int32_t AIndex, void* AItem);
    void* Items(int32_t AIndex) const { return Get(AIndex); }
    void SetItems(int32_t AIndex, void* AItem) { Put(AIndex, AItem); }
    void* First() const { return Get(0); }
    void* Last() const { return Get(Count() - 1); }

    int32_t Count() const { return static_cast<int32_t>(FList.size()); }
    // Grows with nullptr items or deletes from the end. Raises "List count
    // out of bounds (%d)" below 0.
    void SetCount(int32_t ANewCount);
    int32_t Capacity() const { return FCapacity; }
    // Raises "List capacity out of bounds (%d)" below the count.
    void SetCapacity(int32_t ANewCapacity);

    std::vector<void*>::const_iterator begin() const { return FList.begin(); }
    std::vector<void*>::const_iterator end() const { return FList.end(); }

    [[noreturn]] static void Error(const char* AMsg, intptr_t AData);

protected:
    virtual void Notify(void* AItem, TListNotification AAction);
    virtual void Grow();

private:
    std::vector<void*> FList;
    int32_t FCapacity = 0;
};

// A pointer list behind one lock.
class TThreadList : public TObject {
public:
    TThreadList() = default;

    // Under the lock; a present item is ignored, accepted again or raises
    // EListError "List does not allow duplicates ($0%x)" as Duplicates says.
    void Add(void* AItem);
    void Clear();
    void Remove(void* AItem);
    // Enters the lock and gives the inner list; UnlockList leaves it.
    TList* LockList();
    void UnlockList();

    TDuplicates Duplicates() const { return FDuplicates; }
    void SetDuplicates(TDuplicates AValue) { FDuplicates = AValue; }

private:
    TList FList;
    TCriticalSection FLock;
    TDuplicates FDuplicates = dupIgnore;
};

// Holds a thread list's lock for the life of a scope and gives its inner list.
// Works with any list that has LockList and UnlockList.
template <class L>
class TThreadListLock {
public:
    explicit TThreadListLock(L& AList) : FList(AList), FInner(AList.LockList()) {}
    TThreadListLock(const TThreadListLock&) = delete;
    TThreadListLock& operator=(const TThreadListLock&) = delete;
    ~TThreadListLock() { FList.UnlockList(); }

    TList& operator*() const { return *FInner; }
    TList* operator->() const { return FInner; }

private:
    L& FList;
    TList* FInner;
};

//--- TStrings ------------------------------------------------------------------

// Ordered lines, each with an object slot. Indices count from 0; bad ones
// raise EStringListError "List index out of bounds (%d)".
class TStrings : public TPersistent {
public:
    TStrings() = default;

    virtual int32_t Add(const String& S);
    virtual int32_t AddObject(const String& S, TObject* AObject);
    // Adds Name, the separator and Value as one line.
    int32_t AddPair(const String& AName, const String& AValue);
    int32_t AddPair(const String& AName, const String& AValue, TObject* AObject);
    void Append(const String& S) { Add(S); }
    // Every line with its object, inside one update bracket.
    virtual void AddStrings(const TStrings& AStrings);
    void AddStrings(std::initializer_list<String> AStrings);
    // From another string list: its lines, objects, separators, quote,
    // delimiter and line break.
    void Assign(const TPersistent& Source) override;

    // Nested; the outermost pair tells the list that an update starts and
    // ends.
    void BeginUpdate();
    void EndUpdate();

    virtual void Clear() = 0;
    virtual void Delete(int32_t AIndex) = 0;
    virtual void Insert(int32_t AIndex, const String& S) = 0;
    virtual void InsertObject(int32_t AIndex, const String& S, TObject* AObject);
    virtual void Exchange(int32_t AIndex1, int32_t AIndex2);
    virtual void Move(int32_t ACurIndex, int32_t ANewIndex);
    // Same count and the same lines, case-sensitive.
    bool Equals(const TStrings& AStrings) const;

    // -1 when absent.
    virtual int32_t IndexOf(const String& S) const;
    // First line whose part before the separator equals AName; -1 when none.
    virtual int32_t IndexOfName(const String& AName) const;
    virtual int32_t IndexOfObject(const TObject* AObject) const;

    int32_t Count() const { return GetCount(); }
    String Strings(int32_t AIndex) const { return Get(AIndex); }
    void SetStrings(int32_t AIndex, const String& S) { Put(AIndex, S); }
    TObject* Objects(int32_t AIndex) const { return GetObject(AIndex); }
    void SetObjects(int32_t AIndex, TObject* AObject) { PutObject(AIndex, AObject); }

    // The part before the first separator; "" when the line has none.
    String Names(int32_t AIndex) const;
    // The part after the first separator of the first line named AName; ""
    // when there is none.
    String Values(const String& AName) const;
    // Replaces or adds the line; an empty value deletes it.
    void SetValues(const String& AName, const String& AValue);
    // The part after the first separator; "" when the line has none.
    String ValueFromIndex(int32_t AIndex) const;
    // An empty value deletes the line; AIndex -1 adds one.
    void SetValueFromIndex(int32_t AIndex, const String& AValue);

    char NameValueSeparator() const { return FNameValueSeparator; }
    void SetNameValueSeparator(char AValue) { FNameValueSeparator = AValue; }
    char Delimiter() const { return FDelimiter; }
    void SetDelimiter(char AValue) { FDelimiter = AValue; }
    char QuoteChar() const { return FQuoteChar; }
    void SetQuoteChar(char AValue) { FQuoteChar = AValue; }
    // With it on, only the delimiter separates items (blanks do not).
    bool StrictDelimiter() const { return FStrictDelimiter; }
    void SetStrictDelimiter(bool AValue) { FStrictDelimiter = AValue; }
    const String& LineBreak() const { return FLineBreak; }
    void SetLineBreak(const String& AValue) { FLineBreak = AValue; }
    // Whether Text ends the last line with a line break too.
    bool TrailingLineBreak() const { return FTrailingLineBreak; }
    void SetTrailingLineBreak(bool AValue) { FTrailingLineBreak = AValue; }

    // Every line followed by LineBreak.
    String Text() const;
    // Splits at CR LF, LF or CR (at LineBreak exactly when it is not CR LF).
    virtual void SetText(const String& AValue);
    // Items joined by Delimiter, quoted with QuoteChar when they hold the
    // quote, the delimiter or (unless StrictDelimiter) a blank or control
    // character.
    String DelimitedText() const;
    void SetDelimitedText(const String& AValue);
    // DelimitedText with ',', '"' and StrictDelimiter off.
    String CommaText() const;
    void SetCommaText(const String& AValue);

    virtual int32_t Capacity() const { return Count(); }
    virtual void SetCapacity(int32_t) {}

    // UTF-8 text; a UTF-8 byte order mark is skipped, UTF-16 ones decoded.
    virtual void LoadFromStream(TStream& AStream);
    virtual void LoadFromFile(const String& AFileName);
    // UTF-8 text without byte order mark.
    virtual void SaveToStream(TStream& AStream) const;
    virtual void SaveToFile(const String& AFileName) const;

protected:
    virtual String Get(int32_t AIndex) const = 0;
    virtual int32_t GetCount() const = 0;
    virtual TObject* GetObject(int32_t) const { return nullptr; }
    virtual void Put(int32_t AIndex, const String& S);
    virtual void PutObject(int32_t, TObject*) {}
    virtual void SetUpdateState(bool) {}
    // The comparison of IndexOf and IndexOfName; the base ignores case.
    virtual int32_t CompareStrings(const String& S1, const String& S2) const;
    int32_t UpdateCount() const { return FUpdateCount; }
    [[noreturn]] static void Error(const char* AMsg, intptr_t AData);

private:
    String GetDelimitedText(char ADelimiter, char AQuote, bool AStrict) const;
    void SetDelimitedText(const String& AValue, char ADelimiter, char AQuote, bool AStrict);

    int32_t FUpdateCount = 0;
    char FNameValueSeparator = '=';
    char FDelimiter = ',';
    char FQuoteChar = '"';
    bool FStrictDelimiter = false;
    bool FTrailingLineBreak = true;
    String FLineBreak = sLineBreak;
};

class TStringList;
// <0, 0, >0 as the line at AIndex1 sorts before, with or after AIndex2.
using TStringListSortCompare = std::function<int32_t(TStringList& List, int32_t AIndex1, int32_t AIndex2)>;

// Lines kept in a vector. Case is ignored by default (fixed-locale
// comparison); Duplicates applies only to sorted lists.
class TStringList : public TStrings {
public:
    TStringList() = default;
    explicit TStringList(bool AOwnsObjects) : FOwnsObjects(AOwnsObjects) {}
    TStringList(TDuplicates ADuplicates, bool ASorted, bool ACaseSensitive)
        : FDuplicates(ADuplicates), FSorted(ASorted), FCaseSensitive(ACaseSensitive) {}
    // Frees the objects when OwnsObjects, after the lines are gone.
    ~TStringList() override;

    // Sorted lists insert at the sorted place: a present line is ignored
    // (returning its index), accepted, or raises EStringListError "String
    // list does not allow duplicates".
    int32_t Add(const String& S) override;
    int32_t AddObject(const String& S, TObject* AObject) override;
    // Also copies CaseSensitive, Duplicates and Sorted from a TStringList.
    void Assign(const TPersistent& Source) override;
    void Clear() override;
    void Delete(int32_t AIndex) override;
    void Exchange(int32_t AIndex1, int32_t AIndex2) override;
    void Move(int32_t ACurIndex, int32_t ANewIndex) override;
    // Binary search for a sorted list: True when found, AIndex the first
    // match or where S would go.
    // The line itself, without the copy Strings makes; raises as Strings.
    const String& StringRef(int32_t AIndex) const;
    virtual bool Find(const String& S, int32_t& AIndex) const;
    int32_t IndexOf(const String& S) const override;
    int32_t IndexOfName(const String& AName) const override;
    // Sorted lists raise EStringListError "Operation not allowed on sorted
    // list".
    void Insert(int32_t AIndex, const String& S) override;
    void InsertObject(int32_t AIndex, const String& S, TObject* AObject) override;
    virtual void Sort();
    // Stable.
    virtual void CustomSort(const TStringListSortCompare& ACompare);

    TDuplicates Duplicates() const { return FDuplicates; }
    void SetDuplicates(TDuplicates AValue) { FDuplicates = AValue; }
    bool Sorted() const { return FSorted; }
    void SetSorted(bool AValue);
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool AValue);
    bool OwnsObjects() const { return FOwnsObjects; }
    void SetOwnsObjects(bool AValue) { FOwnsObjects = AValue; }

    int32_t Capacity() const override { return static_cast<int32_t>(FList.capacity()); }
    void SetCapacity(int32_t ANewCapacity) override;

    TNotifyEvent OnChange;
    TNotifyEvent OnChanging;

protected:
    virtual void Changed();
    virtual void Changing();
    String Get(int32_t AIndex) const override;
    int32_t GetCount() const override { return static_cast<int32_t>(FList.size()); }
    TObject* GetObject(int32_t AIndex) const override;
    void Put(int32_t AIndex, const String& S) override;
    void PutObject(int32_t AIndex, TObject* AObject) override;
    void SetUpdateState(bool AUpdating) override;
    int32_t CompareStrings(const String& S1, const String& S2) const override;
    virtual void InsertItem(int32_t AIndex, const String& S, TObject* AObject);

private:
    struct TStringItem {
        String FString;
        TObject* FObject;
    };
    void CheckIndex(int32_t AIndex) const;

    std::vector<TStringItem> FList;
    TDuplicates FDuplicates = dupIgnore;
    bool FSorted = false;
    bool FCaseSensitive = false;
    bool FOwnsObjects = false;
};

}  // namespace qzv
