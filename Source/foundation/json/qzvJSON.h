// The JSON document model: a document (an object or an array) is an ordered
// list of nodes; each node has a name, a value, a type and, for objects and
// arrays, a nested document. Request bodies are built with the add
// operations and written with Text; replies are parsed with Read and walked
// by name and index.
//
// Text is always valid JSON: every name and text value is written as a JSON
// string, escaped once at that moment ("/" escaped, every character from
// U+0080 on as "\u" escapes of its UTF-16 units, so the output is ASCII).
// JSON text is embedded only through AddObject and AddArray, which parse it.
// Read decodes every escape, never raises, keeps what it read before a
// fault, and says whether the text was a valid JSON object or array (a
// top-level scalar reads as nothing). It keeps what it parsed
// in one block and makes the node objects of a level only when a caller
// asks for a node there; until then Text writes from that block.
//
// Lifetime: documents are components, freed by their owner or by the code
// that made them; a node goes with the document whose list holds it, a
// nested document with the node that made it. The counted references
// (IqzvJSONPtr, IqzvObjectJSONPtr) only defer the freeing until the last
// one goes, and a document or node freed while referenced is emptied at
// once. Free them through Free() (never delete), and make them on the heap. A document is not
// thread-safe: one thread builds or reads it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Contnrs.h"
#include "platform/rtl/Interfaces.h"
#include "platform/rtl/Variants.h"

namespace qzv {

enum TqzvJSONtype : uint8_t {
    qzvJSONUndefined,
    qzvJSONObject,
    qzvJSONList,
    qzvJSONString,
    qzvJSONNumber,
    qzvJSONBoolean,
    qzvJSONNull
};

// Read stops at documents nested deeper than this, so hostile input cannot
// exhaust the stack (of the reader, the writer or the teardown).
inline constexpr int32_t JSONMaxNesting = 512;

inline constexpr const char* SIntfCastError = "Interface not supported";

class IqzvJSON;
class IqzvObjectJSON;
using IqzvJSONPtr = TInterfaceRef<IqzvJSON>;
using IqzvObjectJSONPtr = TInterfaceRef<IqzvObjectJSON>;

class IqzvJSON : public virtual IInterface {
public:
    virtual int32_t Count() const = 0;
    // The first node of that name (case-sensitive), or null.
    virtual IqzvObjectJSONPtr Node(const String& AName) = 0;
    // Puts ANode in the place of the first node of that name; nothing when
    // there is none.
    virtual void SetNode(const String& AName, const IqzvObjectJSONPtr& ANode) = 0;
    // Null when AIndex >= Count; EListError for a negative index.
    virtual IqzvObjectJSONPtr Item(int32_t AIndex) = 0;
    // Replaces the node at AIndex when AIndex < Count.
    virtual void SetItem(int32_t AIndex, const IqzvObjectJSONPtr& ANode) = 0;
    virtual bool IsArray() const = 0;
    virtual void SetIsArray(bool AValue) = 0;

    // Each adds a node and returns it. In an object document a node of that
    // name, when there is one, takes the new type and value in its place; an
    // array document (IsArray) always appends, as its elements have no names.
    virtual IqzvObjectJSONPtr AddPair(const String& AName, const String& AValue) = 0;
    IqzvObjectJSONPtr AddPair(const String& AName, const char* AValue) { return AddPair(AName, String(AValue)); }
    virtual IqzvObjectJSONPtr AddPair(const String& AName, int32_t AValue) = 0;
    virtual IqzvObjectJSONPtr AddPair(const String& AName, int64_t AValue) = 0;
    // NaN and the infinities are written as null.
    virtual IqzvObjectJSONPtr AddPair(const String& AName, double AValue) = 0;
    virtual IqzvObjectJSONPtr AddPair(const String& AName, bool AValue) = 0;
    // A null value.
    virtual IqzvObjectJSONPtr AddPair(const String& AName) = 0;
    // An object or array node whose nested document reads AText.
    virtual IqzvObjectJSONPtr AddObject(const String& AName, const String& AText) = 0;
    virtual IqzvObjectJSONPtr AddArray(const String& AName, const String& AText) = 0;
    // The same with an empty object or array to fill through JSONObject.
    IqzvObjectJSONPtr AddObject(const String& AName) { return AddObject(AName, "{}"); }
    IqzvObjectJSONPtr AddArray(const String& AName) { return AddArray(AName, "[]"); }

    virtual void Clear() = 0;
    // Replaces the content with the parsed text; True when the text was
    // valid JSON (see TqzvJSON::Read).
    virtual bool Read(const String& AText) = 0;
    // The document as compact JSON.
    virtual String Text() const = 0;

protected:
    ~IqzvJSON() = default;
};

class IqzvObjectJSON : public virtual IInterface {
public:
    // The nested document, made (owned by the node) on first use; making it
    // turns the node into an object node unless it is an array node.
    virtual IqzvJSONPtr JSONObject() = 0;
    virtual TqzvJSONtype JSONType() const = 0;
    virtual void SetJSONObject(const IqzvJSONPtr& AValue) = 0;
    virtual void SetJSONType(TqzvJSONtype AValue) = 0;
    // Forwarded to the nested document (which they make).
    virtual IqzvObjectJSONPtr Node(const String& AName) = 0;
    virtual void SetNode(const String& AName, const IqzvObjectJSONPtr& ANode) = 0;
    virtual IqzvObjectJSONPtr Item(int32_t AIndex) = 0;
    virtual void SetItem(int32_t AIndex, const IqzvObjectJSONPtr& ANode) = 0;
    // The stored value; for object and array nodes the nested document's
    // Text (an array node first sets its IsArray).
    virtual Variant Value() = 0;
    virtual void SetValue(const Variant& AValue) = 0;
    // The nested document's count; 0 when none was made.
    virtual int32_t Count() const = 0;
    virtual const String& Name() const = 0;
    virtual void SetName(const String& AValue) = 0;
    // Drops the nested document.
    virtual void Clear() = 0;

protected:
    ~IqzvObjectJSON() = default;
};

// The count behind references that do not own an object: the last release
// frees it only when it was freed (Free) while referenced; until then such
// a Free only empties it. Acquiring and releasing return -1.
class TDeferredFreeCount {
public:
    void Acquire() { ++FRefCount; }
    // True when this was the last reference of an object freed while
    // referenced: it is to be freed now.
    bool Release() {
        if (--FRefCount != 0 || !FDestroyObject) return false;
        FDestroyObject = false;
        return true;
    }
    // At a Free: True when references exist, and the last of them frees the
    // object.
    bool Defer() {
        if (FRefCount <= 0) return false;
        FDestroyObject = true;
        return true;
    }
    int32_t RefCount() const { return FRefCount; }

private:
    int32_t FRefCount = 0;
    bool FDestroyObject = false;
};

// A component whose counted references do not own it; a Free while it is
// referenced also takes it from its owner.
class TInterfacedComponent : public TComponent, public virtual IInterface {
public:
    explicit TInterfacedComponent(TComponent* AOwner) : TComponent(AOwner) {}

    int32_t _AddRef() override;
    int32_t _Release() override;
    int32_t RefCount() const { return FRefs.RefCount(); }

protected:
    bool FreeDeferred() override;
    // Empties the object when it is freed, referenced or not.
    virtual void EmptyForFree() {}

private:
    TDeferredFreeCount FRefs;
};

class TqzvJSON;

// Appends JSON text through a raw cursor, so single characters cost no
// call; the text has its final length once the writer is gone.
class TqzvJSONWriter {
public:
    explicit TqzvJSONWriter(String& AText);
    ~TqzvJSONWriter();
    TqzvJSONWriter(const TqzvJSONWriter&) = delete;
    TqzvJSONWriter& operator=(const TqzvJSONWriter&) = delete;

    void Put(char AChar) {
        if (FCursor == FEnd) Grow(1);
        *FCursor++ = AChar;
    }
    void Put(std::string_view AText);
    // The inside of a JSON string.
    void PutEscaped(std::string_view AText);
    void PutQuoted(std::string_view AText) {
        Put('"');
        PutEscaped(AText);
        Put('"');
    }

private:
    void Grow(size_t ACount);

    String& FText;
    char* FCursor;
    char* FEnd;
};

// The content as Read found it: names and values in one block of text, the
// nodes in document order. Nodes are made from it only when asked for.
struct TqzvJSONTape;
// The memory the nodes and nested documents made from one tape share:
// taken in large blocks and given back in one piece once the last of them
// (and the tape) are gone, so that making and freeing a node costs no call
// to the heap.
struct TqzvJSONArena;

// One node. Nodes are no components: a node belongs to the document whose
// list holds it and goes with it, and a nested document to the node that
// made it; the counted references defer the freeing as for documents.
class TqzvObjectJSON : public TObject, public IqzvObjectJSON {
public:
    TqzvObjectJSON() = default;
    ~TqzvObjectJSON() override;
    // Made in the arena of what Read left, or else on the heap; either
    // frees the same way.
    static void* operator new(size_t ASize);
    static void* operator new(size_t ASize, TqzvJSONArena& AArena);
    static void operator delete(void* AObject);
    static void operator delete(void* AObject, TqzvJSONArena& AArena);

    int32_t _AddRef() override;
    int32_t _Release() override;
    int32_t RefCount() const { return FRefs.RefCount(); }

    IqzvJSONPtr JSONObject() override;
    TqzvJSONtype JSONType() const override { return FJSONType; }
    void SetJSONObject(const IqzvJSONPtr& AValue) override;
    void SetJSONType(TqzvJSONtype AValue) override { FJSONType = AValue; }
    IqzvObjectJSONPtr Node(const String& AName) override;
    void SetNode(const String& AName, const IqzvObjectJSONPtr& ANode) override;
    IqzvObjectJSONPtr Item(int32_t AIndex) override;
    void SetItem(int32_t AIndex, const IqzvObjectJSONPtr& ANode) override;
    Variant Value() override;
    void SetValue(const Variant& AValue) override;
    int32_t Count() const override;
    const String& Name() const override { return FName; }
    void SetName(const String& AValue) override { FName = AValue; }
    void Clear() override;

    // Frees the nested documents it made that others still hold (they are
    // emptied, and go with their last reference).
    void BeforeDestruction() override;

protected:
    // Unlisted from its document and the nested document dropped; True
    // while referenced.
    bool FreeDeferred() override;

private:
    friend class TqzvJSON;
    friend class TqzvObjectJSONList;

    // A new empty nested document made by the node, in place of the one it
    // had (in AArena when given).
    TqzvJSON* NewNestedDocument(TqzvJSONArena* AArena = nullptr);
    // Drops the nested document, and frees it when the node made it and
    // nobody else holds it.
    void DropNestedDocument();
    // Appends the nested content, as an array or as an object.
    void WriteNested(TqzvJSONWriter& AWriter, bool AAsArray) const;
    // The scalar as read, while it is neither set nor replaced.
    bool HasTapeValue() const { return FTape && FTapeValue; }
    std::string_view TapeValue() const;
    // The members of an object or array as read, until its nested document
    // is asked for.
    bool HasTapeMembers() const { return FTape && !FTapeValue; }

    // What the writer reads comes first, close together.
    TqzvJSONtype FJSONType = qzvJSONUndefined;
    bool FTapeValue = false;
    uint32_t FTapeIndex = 0;
    // The entry the node was made from (the node lives in the tape's arena,
    // which keeps the tape); null once its content is set or dropped.
    const TqzvJSONTape* FTape = nullptr;
    String FName;
    Variant FValue;
    TInterfaceRef<TqzvJSON> FJSONObject;
    TqzvJSON* FDocument = nullptr;  // the document whose list holds it
    // The nested documents it made that are still alive, newest first.
    TqzvJSON* FMadeDocuments = nullptr;
    TDeferredFreeCount FRefs;
};

// The nodes of a document, in order. It does not own them through the base
// list: the document frees them, last first.
class TqzvObjectJSONList : public TObjectList {
public:
    TqzvObjectJSONList() : TObjectList(false) {}
    ~TqzvObjectJSONList() override;
    void BeforeDestruction() override;

    TqzvObjectJSON* Nodes(int32_t AIndex) const {
        if (static_cast<uint32_t>(AIndex) >= static_cast<uint32_t>(Count())) Error(SListIndexError, AIndex);
        return static_cast<TqzvObjectJSON*>(begin()[AIndex]);
    }

private:
    void FreeNodes();
};

class TqzvJSON : public TInterfacedComponent, public IqzvJSON {
public:
    explicit TqzvJSON(TComponent* AOwner) : TInterfacedComponent(AOwner) {}
    ~TqzvJSON() override;
    // Made in the arena of what Read left, or else on the heap; either
    // frees the same way.
    static void* operator new(size_t ASize);
    static void* operator new(size_t ASize, TqzvJSONArena& AArena);
    static void operator delete(void* AObject);
    static void operator delete(void* AObject, TqzvJSONArena& AArena);

    int32_t Count() const override;
    IqzvObjectJSONPtr Node(const String& AName) override;
    void SetNode(const String& AName, const IqzvObjectJSONPtr& ANode) override;
    IqzvObjectJSONPtr Item(int32_t AIndex) override;
    void SetItem(int32_t AIndex, const IqzvObjectJSONPtr& ANode) override;
    bool IsArray() const override { return FIsArray; }
    void SetIsArray(bool AValue) override { FIsArray = AValue; }

    using IqzvJSON::AddArray;
    using IqzvJSON::AddObject;
    using IqzvJSON::AddPair;
    IqzvObjectJSONPtr AddPair(const String& AName, const String& AValue) override;
    IqzvObjectJSONPtr AddPair(const String& AName, int32_t AValue) override;
    IqzvObjectJSONPtr AddPair(const String& AName, int64_t AValue) override;
    IqzvObjectJSONPtr AddPair(const String& AName, double AValue) override;
    IqzvObjectJSONPtr AddPair(const String& AName, bool AValue) override;
    IqzvObjectJSONPtr AddPair(const String& AName) override;
    IqzvObjectJSONPtr AddObject(const String& AName, const String& AText) override;
    IqzvObjectJSONPtr AddArray(const String& AName, const String& AText) override;

    void Clear() override;
    // Parses AText in one pass. A text that starts with "[" after blanks is
    // an array, anything else is read as an object; nested arrays are array
    // documents too. Escapes are decoded (a surrogate pair joined, a lone surrogate
    // U+FFFD); an invalid escape such as "\x" keeps its characters. Numbers
    // keep their text. The reader is lenient: it takes a missing comma, a
    // trailing comma, "#" comments to the end of the line, form feeds as
    // blanks, a leading "+", leading zeros, literals in any case and
    // control characters inside strings, and ignores what follows the
    // top-level value. It never raises: at a fault, or below JSONMaxNesting
    // levels, it stops, keeping every node completed so far (and a nested
    // one being filled). True only when the text was a valid JSON object or
    // array (RFC 8259, UTF-8) with none of the above; a top-level scalar
    // reads as nothing. Texts of 4 GiB and more are not read.
    bool Read(const String& AText) override;
    String Text() const override;

    // Kept for callers that set it: text is stored as given and escaped
    // once when written, whatever it says.
    bool EscapeStrings() const { return FEscapeStrings; }
    void SetEscapeStrings(bool AValue) { FEscapeStrings = AValue; }

    // AText as the inside of a JSON string: "\b", "\t", "\n", "\f", "\r";
    // other controls and every UTF-16 unit from U+0080 on as "\u" and four
    // upper-case hex digits; the double quote, "/" and the backslash after
    // a backslash.
    static String EscapeJSONString(const String& AText);

protected:
    // Appends one node: its name first unless AInArray.
    virtual void WriteNode(TqzvJSONWriter& AWriter, const TqzvObjectJSON& ANode, bool AInArray) const;
    // Appends the whole document.
    void WriteDocument(TqzvJSONWriter& AWriter) const;
    // Appends the nodes, separated by ",".
    void WriteNodes(TqzvJSONWriter& AWriter, bool AInArray) const;
    // Also leaves the node that made it.
    void EmptyForFree() override;

private:
    friend class TqzvObjectJSON;

    TqzvObjectJSONList& List();
    // Makes the nodes of what Read left on the tape.
    void Materialize();
    // The members of the tape's entry AIndex become the content.
    void AdoptTape(const TqzvJSONTape* ATape, uint32_t AIndex);
    // Forgets the tape (giving back the reference Read took).
    void DropTape();
    int32_t IndexOfName(const String& AName) const;
    // The common step of the add operations.
    TqzvObjectJSON* AddNode(const String& AName, TqzvJSONtype AType);
    IqzvObjectJSONPtr AddValue(const String& AName, TqzvJSONtype AType, Variant&& AValue);
    IqzvObjectJSONPtr AddNested(const String& AName, TqzvJSONtype AType, const String& AText);
    // A new node of this document at the end of its list.
    TqzvObjectJSON* AppendNode(String&& AName, TqzvJSONtype AType);
    // Takes ANode over (from its former document too) in place of the node
    // at AIndex, which is freed.
    void ReplaceNode(int32_t AIndex, const IqzvObjectJSONPtr& ANode);
    void Unlist(TqzvObjectJSON* ANode);

    // No longer made by its node: the node's death leaves it alone.
    void LeaveMaker();
    // The node count, without the virtual call.
    int32_t NodeCount() const;
    // The node at AIndex (below the count).
    TqzvObjectJSON* NodeAt(int32_t AIndex) const;

    TqzvObjectJSONList* FData = nullptr;
    // Instead of FData while the nodes are as Materialize made them: side
    // by side in the tape's arena.
    void* FSlots = nullptr;
    uint32_t FSlotCount = 0;
    // Set instead of FData while the content is as Read left it: FTapeCount
    // members from entry FTapeFirst on. A document that read the tape holds
    // a reference to its arena (FReadTape); one that adopted it lives in
    // that arena.
    const TqzvJSONTape* FTape = nullptr;
    uint32_t FTapeFirst = 0;
    uint32_t FTapeCount = 0;
    bool FReadTape = false;
    bool FIsArray = false;
    bool FEscapeStrings = false;
    // The node that made it as its nested document, and the next document
    // that node made.
    TqzvObjectJSON* FMaker = nullptr;
    TqzvJSON* FNextMade = nullptr;
};

// Owns a document made by CreateJSON without an owner.
class TqzvOwnerComponent : public TComponent {
public:
    explicit TqzvOwnerComponent(TComponent* AOwner) : TComponent(AOwner) {}

    IqzvJSONPtr FInstance;
};

// A new document owned by AOwner, or, without one, by a new owner component
// kept in the process-wide owner list until FreeJSON.
IqzvJSONPtr CreateJSON(TComponent* AOwner = nullptr);
// Frees the owner component CreateJSON made for the document (and with it
// the document), or else the document itself.
void FreeJSON(const IqzvJSONPtr& ADocument);

}  // namespace qzv
