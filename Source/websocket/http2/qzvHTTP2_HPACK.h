// HPACK (RFC 7541): the header table made of the static table and a dynamic
// table with size accounting and eviction, integer and string
// representations, Huffman coding, a resumable decoder that turns a header
// block into "name=value" lines, and an encoder that turns header fields into
// a block.
//
// Names and values are octet strings: they go out as the octets of the text
// and come back unconverted, so any octet 0x00-0xFF survives a round trip,
// and every length below counts octets.
//
// One coder keeps one dynamic table in step with the peer's: a reading
// engine's coder decodes everything the peer sends, a writing engine's coder
// encodes everything the local side sends, in order. A coder is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"

namespace qzv {

//--- Resource strings ----------------------------------------------------------
//
// Decoding errors are plain exceptions with these texts; only an empty field
// name and a header list past MaxHeaderListSize raise TqzvHTTP2Exception.

inline constexpr const char* RSHPackInvalidInteger = "Invalid Integer.";
inline constexpr const char* RSHPackMaxStringLength = "Maximum string length exceeded";
inline constexpr const char* RSHPackInvalidHuffmanCode = "Invalid huffman code";
inline constexpr const char* RSHPackHuffmanEOS = "Encountered EOS in huffman code";
inline constexpr const char* RSHPackPaddingExceeds = "Padding exceeds 7 bits";
inline constexpr const char* RSHPackInvalidPadding = "Invalid padding";
inline constexpr const char* RSHPackItemNotFound = "Table Header item not found.";
inline constexpr const char* RSHPackTableUpdateNotAllowed = "Table update is not allowed.";
inline constexpr const char* RSHPackTableSizeLimit = "Table size limit exceeded";
inline constexpr const char* RSHPackInvalidTask = "invalid task";
inline constexpr const char* RSHPackTreeNodeOccupied = "TreeNode alreay occupied";
inline constexpr const char* RSHPackIncompleteBlock = "HPACK: header block ends inside a field representation.";
inline constexpr const char* RSHPackEmptyFieldName = "HPACK: field name cannot be empty.";
inline constexpr const char* RSHPackHeaderListTooLarge = "HPACK: header list larger than %d octets.";

//--- Limits ---------------------------------------------------------------------

inline constexpr int32_t KqzvHPackDefaultTableSize = 4096;
// Longest string, in octets, the decoder accepts.
inline constexpr int32_t KqzvHPackDefaultMaxStringLength = 1048576;
// Largest decoded header list (name + value + 32 per field) of one block;
// indexed references make a short block decode to a long list.
inline constexpr int32_t KqzvHPackDefaultMaxHeaderListSize = 65536;
// What RFC 7541 section 4.1 adds to the octets of name and value.
inline constexpr int32_t KqzvHPackEntryOverhead = 32;
inline constexpr int32_t KqzvHPackStaticTableLength = 61;

//--- Types ------------------------------------------------------------------------

enum TqzvHPackHuffmanStrategy : uint8_t { h2huNever, h2huAlways, h2huIfSmaller };

// Where the string decoder stands:
//   hpstStartDecode   waits for the first octet (H bit and length prefix);
//                     goes to hpstDecodeLength or, with the length whole, to
//                     hpstDecodeData.
//   hpstDecodeLength  waits for the length's continuation octets.
//   hpstDecodeData    collects the announced octets; then the string is done.
enum TqzvHPackState : uint8_t { hpstStartDecode, hpstDecodeLength, hpstDecodeData };

// One step of decoding a field representation. The read steps wait for
// octets and pass on to the next task when whole; the handle steps end the
// field (or, for a size update, the update).
enum TqzvHPackDecoderTaskType : uint8_t {
    hpttNone,
    hpttStartReadInt,
    hpttContReadInt,
    hpttStartReadString,
    hpttContReadString,
    hpttHandleFullyIndexed,
    hpttHandleNameIndexed,
    hpttHandleNoneIndexed,
    hpttHandleTableUpdate
};

struct TqzvHTTP2_DecoderTask {
    TqzvHPackDecoderTaskType _Type = hpttNone;
    // The integer prefix in bits before the task runs; the integer, or the
    // string's length in octets, after.
    int32_t IntData = 0;
    // A decoded string: either StringData or, while the field is decoded
    // within one call, the octets of the caller's buffer.
    String StringData;
    std::string_view StringView;
};

// A header field: an entry of the tables or a field to encode.
class TqzvHTTP2_TableEntry {
public:
    TqzvHTTP2_TableEntry() = default;
    TqzvHTTP2_TableEntry(String aName, String aValue, bool aSensitive = false)
        : Name(std::move(aName)), Value(std::move(aValue)), Sensitive(aSensitive) {}

    int32_t NameLength() const { return static_cast<int32_t>(Name.size()); }
    int32_t ValueLength() const { return static_cast<int32_t>(Value.size()); }
    // NameLength + ValueLength + 32.
    int64_t Size() const { return int64_t(Name.size()) + int64_t(Value.size()) + KqzvHPackEntryOverhead; }

    String Name;
    String Value;
    // Coded as never indexed.
    bool Sensitive = false;
};

// The dynamic table (RFC 7541 section 2.3.2), newest entry first.
class TqzvHTTP2_DynamicTable {
public:
    TqzvHTTP2_DynamicTable() = default;

    int32_t MaxTableSize() const { return FMaxTableSize; }
    // Evicts from the oldest until the entries fit.
    void SetMaxTableSize(int32_t aValue);
    int32_t UsedSize() const { return static_cast<int32_t>(FUsedSize); }
    int32_t Count() const { return FCount; }

    // Adds the pair as the newest entry, evicting from the oldest until it
    // fits. An entry larger than MaxTableSize empties the table and is not
    // added (RFC 7541 section 4.4); the result tells whether it was added.
    bool AddItem(std::string_view aName, std::string_view aValue);
    // Removes the entry at aIndex (0 the newest); False when there is none.
    bool DeleteItem(int32_t aIndex);
    void Clear();
    // The entry at aIndex (0 the newest), null beyond the end.
    const TqzvHTTP2_TableEntry* GetItem(int32_t aIndex) const;
    // The position of the newest entry equal in name and value (aIsFullMatch
    // set) or else equal in name; -1 when none.
    int32_t GetBestMatchingIndex(const TqzvHTTP2_TableEntry& aField, bool& aIsFullMatch) const;

private:
    friend class TqzvHTTP2_HeaderTable;

    // The encoder's lookups go through two hash indexes, of whole fields
    // and of names, each keeping the newest entry per hash: an older entry
    // of the same hash is evicted before it, so the newest one alive is the
    // one a search from the newest entry would find. Made on the first
    // lookup (a decoder never makes one), then kept up to date by AddItem.
    struct TIndexSlot {
        uint64_t Hash = 0;
        uint64_t SeqPlus1 = 0;  // 0: empty
    };
    struct TIndex {
        std::vector<TIndexSlot> Slots;
        size_t Used = 0;
    };

    TqzvHTTP2_TableEntry& Slot(int32_t aIndex) { return FRing[SlotIndex(aIndex)]; }
    const TqzvHTTP2_TableEntry& Slot(int32_t aIndex) const { return FRing[SlotIndex(aIndex)]; }
    size_t SlotIndex(int32_t aIndex) const { return (FHead - 1 - static_cast<size_t>(aIndex)) & (FRing.size() - 1); }
    void EvictOldest();
    void Grow();
    int32_t FindField(std::string_view aName, uint64_t aNameHash, std::string_view aValue, uint64_t aFieldHash,
                      bool& aIsFullMatch) const;
    void RebuildIndexes() const;
    // False when the index is too full: it is then rebuilt.
    bool IndexEntry(TIndex& aIndex, uint64_t aHash, uint64_t aSeq) const;
    int32_t IndexLookup(const TIndex& aIndex, uint64_t aHash) const;

    // A ring of a power-of-two size; FHead is where the next entry goes.
    std::vector<TqzvHTTP2_TableEntry> FRing;
    size_t FHead = 0;
    int32_t FCount = 0;
    int64_t FUsedSize = 0;
    int32_t FMaxTableSize = KqzvHPackDefaultTableSize;
    // Entries added so far; the entry at index I is number FInserted - 1 - I.
    uint64_t FInserted = 0;
    mutable bool FIndexed = false;
    mutable TIndex FFieldIndex;
    mutable TIndex FNameIndex;
};

// The index space of RFC 7541 section 2.3.3: 1-61 the static table
// (Appendix A), 62 onward the dynamic table with 62 its newest entry.
class TqzvHTTP2_HeaderTable {
public:
    // Null for 0, for a position past the dynamic table, and for negative
    // indexes. Static entries are shared and read-only; a dynamic entry
    // stays valid until the next change of the table.
    const TqzvHTTP2_TableEntry* GetItem(int32_t Index) const;
    bool AddItem(std::string_view aName, std::string_view aValue) { return FDynamicTable.AddItem(aName, aValue); }
    // The static table from 1 to 61: the first entry equal in name and
    // value is a full match at once; the first equal in name is
    // remembered. Then the dynamic table from its newest entry: a full
    // match there. Otherwise the static name match, else the newest
    // dynamic name match, else -1. Names and values compare exactly.
    int32_t GetBestMatchingIndex(const TqzvHTTP2_TableEntry& aField, bool& aIsFullMatch) const;

    int32_t DynamicTableLength() const { return FDynamicTable.Count(); }
    int32_t MaxDynamicTableSize() const { return FDynamicTable.MaxTableSize(); }
    void SetMaxDynamicTableSize(int32_t aValue) { FDynamicTable.SetMaxTableSize(aValue); }
    int32_t UsedDynamicTableSize() const { return FDynamicTable.UsedSize(); }
    TqzvHTTP2_DynamicTable& DynamicTable() { return FDynamicTable; }
    const TqzvHTTP2_DynamicTable& DynamicTable() const { return FDynamicTable; }

    static const TqzvHTTP2_TableEntry& StaticEntry(int32_t Index);

private:
    TqzvHTTP2_DynamicTable FDynamicTable;
};

// Called for each decoded field before its line is added; raises to refuse
// the block.
using TqzvHPackFieldCheck = std::function<void(std::string_view aName, std::string_view aValue)>;

// The coder.
class TqzvHTTP2_HPACK : public TObject {
public:
    TqzvHTTP2_HPACK() = default;

    //--- Decoding

    // Decodes the header block at aBuffer from aOffset up to aLength (an end
    // position): empties aHeaders, then adds one "name=value" line per
    // field. Raises the decoding errors above as plain exceptions, among
    // them RSHPackIncompleteBlock for a block that ends inside a field
    // representation or with a size update that no field follows; an empty
    // name raises TqzvHTTP2Exception COMPRESSION_ERROR and a list past
    // MaxHeaderListSize TqzvHTTP2Exception ENHANCE_YOUR_CALM (both GOAWAY,
    // stream 0). aCheck, when given, sees each field first.
    void Decode(const TIdBytes& aBuffer, int32_t aOffset, int32_t aLength, TStrings& aHeaders,
                const TqzvHPackFieldCheck& aCheck = {});
    void Decode(const uint8_t* aBuffer, size_t aLength, TStrings& aHeaders, const TqzvHPackFieldCheck& aCheck = {});

    // Decodes one field representation (with any size updates before it)
    // from aOffset to the end of aBuffer and returns the octets used. A
    // representation cut short is kept and continues with the next call;
    // DecoderDone tells when a field is whole, and DecoderHeaderField
    // holds it then.
    int32_t Decode(const TIdBytes& aBuffer, int32_t aOffset);
    int32_t Decode(const uint8_t* aBuffer, size_t aLength);

    // The two halves of the task machine; both return the octets used.
    int32_t DoHandleStartOfPacket(const uint8_t* aBuffer, size_t aLength);
    int32_t DoExecutePendingTask(const uint8_t* aBuffer, size_t aLength, bool& aExecuteMoreTasks);

    bool DecoderDone() const { return FDecoderDone; }
    const TqzvHTTP2_TableEntry& DecoderHeaderField() const { return FDecoderHeaderField; }
    // Name length + value length + 32 of the last decoded field.
    int32_t DecoderHeaderSize() const { return FDecoderHeaderSize; }

    //--- Encoding

    // Writes the pending size updates, then the fields in order, into
    // aBuffer from aOffset to its end. UsedBytes is the number of octets
    // written, FieldCount the number of fields written completely; the
    // first field that does not fit ends the block and is neither counted
    // nor added to the table, and when even the size updates do not fit
    // nothing is written. Never fails.
    void Encode(TIdBytes& aBuffer, int32_t aOffset, const std::vector<TqzvHTTP2_TableEntry>& aHeaders,
                int32_t& UsedBytes, int32_t& FieldCount);
    // The whole block appended to aBlock, which grows as needed.
    void EncodeBlock(const TqzvHTTP2_TableEntry* aHeaders, size_t aCount, TIdBytes& aBlock);

    // One integer with an aPrefixBits prefix (1 to 8) whose other bits are
    // aFlags; one string by HuffmanStrategy.
    virtual TIdBytes EncodeIntegerBytes(uint32_t aValue, int32_t aPrefixBits, uint8_t aFlags = 0);
    virtual TIdBytes EncodeStringBytes(std::string_view aText);

    //--- Properties

    TqzvHTTP2_HeaderTable& HeaderTable() { return FHeaderTable; }
    // The dynamic table's maximum size. Setting a new value evicts at once
    // and is announced by size updates at the start of the next encoded
    // block (the smallest value set since the last block, then the last).
    int32_t DynamicTableSize() const { return FHeaderTable.MaxDynamicTableSize(); }
    void SetDynamicTableSize(int32_t aValue);
    // The largest size a received size update may ask for; on a writing
    // engine the peer's HEADER_TABLE_SIZE, so a value below the current
    // maximum lowers the maximum to it.
    int32_t DynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
    void SetDynamicTableSizeLimit(int32_t aValue);
    int32_t DynamicTableLength() const { return FHeaderTable.DynamicTableLength(); }
    int32_t DynamicTableUsedSize() const { return FHeaderTable.UsedDynamicTableSize(); }
    TqzvHPackHuffmanStrategy HuffmanStrategy() const { return FHuffmanStrategy; }
    void SetHuffmanStrategy(TqzvHPackHuffmanStrategy aValue) { FHuffmanStrategy = aValue; }
    int32_t MaxStringLength() const { return FMaxStringLength; }
    void SetMaxStringLength(int32_t aValue) { FMaxStringLength = aValue; }
    int32_t MaxHeaderListSize() const { return FMaxHeaderListSize; }
    void SetMaxHeaderListSize(int32_t aValue) { FMaxHeaderListSize = aValue; }

private:
    // The integer and string readers; both return the octets used and keep
    // what they need to continue with the next call.
    int32_t StartDecodeInteger(int32_t aPrefixBits, const uint8_t* aBuffer, size_t aLength);
    int32_t StartDecodeString(const uint8_t* aBuffer, size_t aLength, TqzvHTTP2_DecoderTask& aTask);
    int32_t ContDecodeInteger(const uint8_t* aBuffer, size_t aLength);
    int32_t ContDecodeString(const uint8_t* aBuffer, size_t aLength, TqzvHTTP2_DecoderTask& aTask);
    int32_t DecodeField(const uint8_t* aBuffer, size_t aLength);
    void FinishField(std::string_view aName, std::string_view aValue);
    void ResetTasks();
    void KeepPendingStrings();

    struct TFieldPlan;
    bool PlanField(const TqzvHTTP2_TableEntry& aField, TFieldPlan& aPlan) const;
    uint8_t* WriteField(const TqzvHTTP2_TableEntry& aField, const TFieldPlan& aPlan, uint8_t* aOut);
    size_t PendingUpdatesSize() const;
    uint8_t* WritePendingUpdates(uint8_t* aOut);
    bool UseHuffman(std::string_view aText, size_t& aCodedLength) const;

    // Integer being decoded; shift of the next continuation octet.
    int64_t FDecodeIntResult = 0;
    int32_t FDecodeIntAcum = 0;
    bool FDecodeIntDone = false;
    int32_t FDecodeIntConsumed = 0;

    int32_t FDecodeStrLength = 0;
    bool FDecodeStrDone = false;
    bool FDecodeStrHuffman = false;
    TqzvHPackState FDecodeStrState = hpstStartDecode;
    int32_t FDecodeStrOctetLength = 0;
    // The string's octets collected so far when they arrive over several
    // calls.
    TIdBytes FDecodeStrBuffer;

    bool FDecoderDone = false;
    bool FDecoderAllowTableSizeUpdates = false;
    int32_t FDecoderCurTask = -1;
    TqzvHTTP2_TableEntry FDecoderHeaderField;
    int32_t FDecoderHeaderSize = 0;
    TqzvHTTP2_DecoderTask FDecoderTasks[3];
    bool FDecoderAddToTable = false;
    bool FDecoderSensitive = false;
    // The last field decoded, valid until the next decoding call.
    std::string_view FFieldName;
    std::string_view FFieldValue;
    String FLine;
    int32_t FLastFieldCount = 0;

    TqzvHTTP2_HeaderTable FHeaderTable;
    int32_t FDynamicTableSizeLimit = KqzvHPackDefaultTableSize;
    int32_t FTableSizeUpdateMinValue = -1;
    int32_t FTableSizeUpdateFinalValue = -1;
    TqzvHPackHuffmanStrategy FHuffmanStrategy = h2huIfSmaller;
    int32_t FMaxStringLength = KqzvHPackDefaultMaxStringLength;
    int32_t FMaxHeaderListSize = KqzvHPackDefaultMaxHeaderListSize;
};

//--- Huffman coding (RFC 7541 section 5.2 and Appendix B) ---------------------------

// The coded length in octets (the bits rounded up).
size_t HuffmanEncodedLength(std::string_view aText);
// Appends the code of aText, the last octet padded with 1 bits.
void HuffmanEncode(std::string_view aText, TIdBytes& aOut);
uint8_t* HuffmanEncode(std::string_view aText, uint8_t* aOut);
// Replaces aOut with the decoded octets; raises RSHPackHuffmanEOS,
// RSHPackPaddingExceeds or RSHPackInvalidPadding.
void HuffmanDecode(const uint8_t* aData, size_t aLength, String& aOut);

}  // namespace qzv
