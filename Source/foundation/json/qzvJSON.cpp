#include "foundation/json/qzvJSON.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cmath>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/SysUtils.h"

// The address sanitizer watches the arena's memory as it watches the heap.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZV_JSON_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QZV_JSON_ASAN 1
#endif
#ifdef QZV_JSON_ASAN
#include <sanitizer/asan_interface.h>
#define QZV_JSON_POISON(AAddress, ASize) ASAN_POISON_MEMORY_REGION(AAddress, ASize)
#define QZV_JSON_UNPOISON(AAddress, ASize) ASAN_UNPOISON_MEMORY_REGION(AAddress, ASize)
#else
#define QZV_JSON_POISON(AAddress, ASize) ((void)(AAddress), (void)(ASize))
#define QZV_JSON_UNPOISON(AAddress, ASize) ((void)(AAddress), (void)(ASize))
#endif

namespace qzv {

namespace {

//--- Tables --------------------------------------------------------------------------

// Bytes inside a JSON string: 0 copied as they are; the rest end the fast
// scan.
enum : uint8_t { scPlain, scQuote, scBackslash, scControl, scNonASCII };

constexpr std::array<uint8_t, 256> KStringClass = [] {
    std::array<uint8_t, 256> LTable{};
    for (int C = 0; C < 32; ++C) LTable[C] = scControl;
    for (int C = 0x80; C < 256; ++C) LTable[C] = scNonASCII;
    LTable['"'] = scQuote;
    LTable['\\'] = scBackslash;
    return LTable;
}();

int32_t HexDigit(char AChar) {
    if (AChar >= '0' && AChar <= '9') return AChar - '0';
    if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
    if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
    return -1;
}

bool IsDigit(char AChar) { return AChar >= '0' && AChar <= '9'; }

// The length of the well-formed UTF-8 sequence at P (RFC 3629), 0 when
// there is none.
size_t Utf8SequenceLength(const char* P, const char* AEnd) {
    const auto B0 = static_cast<uint8_t>(P[0]);
    size_t LLength;
    uint8_t LLow = 0x80, LHigh = 0xBF;
    if (B0 >= 0xC2 && B0 <= 0xDF) {
        LLength = 2;
    } else if (B0 >= 0xE0 && B0 <= 0xEF) {
        LLength = 3;
        if (B0 == 0xE0) LLow = 0xA0;
        if (B0 == 0xED) LHigh = 0x9F;  // no surrogates
    } else if (B0 >= 0xF0 && B0 <= 0xF4) {
        LLength = 4;
        if (B0 == 0xF0) LLow = 0x90;
        if (B0 == 0xF4) LHigh = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<size_t>(AEnd - P) < LLength) return 0;
    const auto B1 = static_cast<uint8_t>(P[1]);
    if (B1 < LLow || B1 > LHigh) return 0;
    for (size_t I = 2; I < LLength; ++I)
        if ((static_cast<uint8_t>(P[I]) & 0xC0) != 0x80) return 0;
    return LLength;
}

// The lenient number grammar: an optional sign, digits, optionally "."
// and digits, optionally "e" or "E", a sign and digits. The end, or null
// when there is no number at P.
const char* ScanNumber(const char* P, const char* AEnd) {
    if (P < AEnd && (*P == '+' || *P == '-')) ++P;
    const char* LDigits = P;
    while (P < AEnd && IsDigit(*P)) ++P;
    if (P == LDigits) return nullptr;
    if (P < AEnd && *P == '.') {
        const char* LFraction = ++P;
        while (P < AEnd && IsDigit(*P)) ++P;
        if (P == LFraction) return nullptr;
    }
    if (P < AEnd && (*P == 'e' || *P == 'E')) {
        ++P;
        if (P < AEnd && (*P == '+' || *P == '-')) ++P;
        const char* LExponent = P;
        while (P < AEnd && IsDigit(*P)) ++P;
        if (P == LExponent) return nullptr;
    }
    return P;
}

// A number text as JSON writes it: the leading "+" and superfluous leading
// zeros of the lenient form dropped. False when it is no number at all.
bool PutNumberText(TqzvJSONWriter& AWriter, std::string_view AText) {
    const char* P = AText.data();
    const char* const LEnd = P + AText.size();
    if (ScanNumber(P, LEnd) != LEnd) return false;
    if (*P == '+') {
        ++P;
    } else if (*P == '-') {
        AWriter.Put('-');
        ++P;
    }
    while (LEnd - P > 1 && *P == '0' && IsDigit(P[1])) ++P;
    AWriter.Put(std::string_view(P, static_cast<size_t>(LEnd - P)));
    return true;
}

// Integers in decimal; for a double the shortest text that reads back as
// the same double, null for NaN and the infinities, which JSON cannot hold.
template <class T>
void PutNumber(TqzvJSONWriter& AWriter, T AValue) {
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(AValue)) {
            AWriter.Put("null");
            return;
        }
    }
    char LBuffer[32];
    const auto LResult = std::to_chars(LBuffer, LBuffer + sizeof(LBuffer), AValue);
    AWriter.Put(std::string_view(LBuffer, static_cast<size_t>(LResult.ptr - LBuffer)));
}

// Text that is no number goes out as a string, never raw.
void PutNumberOrText(TqzvJSONWriter& AWriter, std::string_view AText) {
    if (!PutNumberText(AWriter, AText)) AWriter.PutQuoted(AText);
}

void PutStringValue(TqzvJSONWriter& AWriter, const Variant& AValue) {
    if (const String* LText = AValue.StringPtr())
        AWriter.PutQuoted(*LText);
    else
        AWriter.PutQuoted(VarToStr(AValue));
}

void PutNumberValue(TqzvJSONWriter& AWriter, const Variant& AValue) {
    switch (AValue.VarType()) {
        case varInteger:
        case varInt64:
            PutNumber(AWriter, AValue.AsInt64());
            return;
        case varDouble:
            PutNumber(AWriter, AValue.AsDouble());
            return;
        case varBoolean:
            AWriter.Put(AValue.AsBoolean() ? "true" : "false");
            return;
        case varUString:
            PutNumberOrText(AWriter, *AValue.StringPtr());
            return;
        default:
            AWriter.Put("null");
    }
}

bool BooleanValue(const Variant& AValue) {
    if (const String* LText = AValue.StringPtr()) return SameText(*LText, "true");
    if (AValue.IsEmpty() || AValue.IsNull()) return false;
    return AValue.AsBoolean();
}

[[noreturn]] void RaiseIntfCastError() { throw EIntfCastError(SIntfCastError); }

TqzvObjectJSON* AsNode(const IqzvObjectJSONPtr& ANode) {
    auto* LNode = dynamic_cast<TqzvObjectJSON*>(ANode.get());
    if (!LNode) RaiseIntfCastError();
    return LNode;
}

//--- The owner list of CreateJSON ----------------------------------------------------

class TOwnerList {
public:
    TOwnerList() = default;
    TOwnerList(const TOwnerList&) = delete;
    TOwnerList& operator=(const TOwnerList&) = delete;
    // Documents never handed to FreeJSON go with the process.
    ~TOwnerList() {
        for (auto It = FOwners.rbegin(); It != FOwners.rend(); ++It) (*It)->Free();
    }

    void Add(TqzvOwnerComponent* AOwner) {
        std::lock_guard<std::mutex> LLock(FLock);
        FOwners.push_back(AOwner);
    }
    // Takes out the owner holding ADocument; null when none does.
    TqzvOwnerComponent* Extract(const IqzvJSON* ADocument) {
        std::lock_guard<std::mutex> LLock(FLock);
        for (auto It = FOwners.begin(); It != FOwners.end(); ++It) {
            if ((*It)->FInstance.get() == ADocument) {
                TqzvOwnerComponent* LOwner = *It;
                FOwners.erase(It);
                return LOwner;
            }
        }
        return nullptr;
    }

private:
    std::mutex FLock;
    std::vector<TqzvOwnerComponent*> FOwners;
};

TOwnerList& Owners() {
    static TOwnerList LOwners;
    return LOwners;
}

}  // namespace

//--- The tape and the arena -------------------------------------------------------------

struct TqzvJSONTape {
    explicit TqzvJSONTape(TqzvJSONArena* AArena) : Arena(AArena) {}
    TqzvJSONTape(const TqzvJSONTape&) = delete;
    TqzvJSONTape& operator=(const TqzvJSONTape&) = delete;

    struct TEntry {
        uint32_t Name, NameLength;
        uint32_t Value, ValueLength;  // the text of a scalar
        uint32_t Count;               // the members of an object or array
        uint32_t End;                 // the entry after its members
        TqzvJSONtype Type;
        bool Lenient;  // a number in a form JSON does not have
    };

    std::string_view Text(uint32_t AAt, uint32_t ALength) const { return {Chars.get() + AAt, ALength}; }
    std::string_view NameOf(const TEntry& AEntry) const { return Text(AEntry.Name, AEntry.NameLength); }
    std::string_view ValueOf(const TEntry& AEntry) const { return Text(AEntry.Value, AEntry.ValueLength); }

    // Decoded texts never take more bytes than their source, so this holds
    // as many bytes as the text read and never grows.
    std::unique_ptr<char[]> Chars;
    std::vector<TEntry> Entries;
    // Where the nodes made from the tape live; it holds the tape.
    TqzvJSONArena* const Arena;
};

// The tape and the objects made from it live as long as the arena: one
// reference for a document that read the tape, one for every object in the
// arena (a node, nested document or list made from the tape keeps it, so
// they point to the tape without a count of their own).
struct TqzvJSONArena {
    struct TBlock {
        TBlock(std::unique_ptr<char[]> AData, size_t ASize) : Data(std::move(AData)), Size(ASize) {}
        std::unique_ptr<char[]> Data;
        size_t Size;
        std::atomic<size_t> Used{0};
    };

    // The first block's size; later ones double, up to the last size.
    static constexpr size_t KFirstBlock = 16 * 1024;
    static constexpr size_t KLastBlock = 1024 * 1024;

    ~TqzvJSONArena() {
        for (std::unique_ptr<TBlock>& B : Blocks) TBlockCache::Local().Put(std::move(B->Data), B->Size);
    }

    // The blocks of the arenas last freed on a thread, for the next ones
    // made there: a program that reads one large document after another
    // then writes into pages it has, instead of giving them back to the
    // system and faulting them in again. Bounded; a cached block stays
    // poisoned for the address sanitizer until it is taken again. It needs
    // no destructor of its own, so an arena freed late in a thread's exit
    // (after the cache was emptied) still finds it and frees its blocks.
    class TBlockCache {
    public:
        static constexpr size_t KMaxBytes = 16 * 1024 * 1024;
        static constexpr size_t KMaxBlocks = 32;

        static TBlockCache& Local() {
            static thread_local TBlockCache LCache;
            // Empties the cache when the thread ends.
            static thread_local TEmptier LEmptier{LCache};
            return LCache;
        }
        // A block of exactly ASize bytes, from the cache when it has one.
        std::unique_ptr<char[]> Get(size_t ASize) {
            for (size_t I = FCount; I-- > 0;) {
                if (FBlocks[I].Size != ASize) continue;
                std::unique_ptr<char[]> LData(FBlocks[I].Data);
                FBlocks[I] = FBlocks[--FCount];
                FBytes -= ASize;
                return LData;
            }
            return std::unique_ptr<char[]>(new char[ASize]);
        }
        void Put(std::unique_ptr<char[]> AData, size_t ASize) {
            if (FClosed || FCount == KMaxBlocks || FBytes + ASize > KMaxBytes) {
                QZV_JSON_UNPOISON(AData.get(), ASize);
                return;
            }
            QZV_JSON_POISON(AData.get(), ASize);
            FBlocks[FCount++] = {AData.release(), ASize};
            FBytes += ASize;
        }

    private:
        struct TCached {
            char* Data;
            size_t Size;
        };
        struct TEmptier {
            TBlockCache& Cache;
            ~TEmptier() {
                Cache.FClosed = true;
                while (Cache.FCount > 0) {
                    const TCached& B = Cache.FBlocks[--Cache.FCount];
                    QZV_JSON_UNPOISON(B.Data, B.Size);
                    delete[] B.Data;
                }
                Cache.FBytes = 0;
            }
        };
        TCached FBlocks[KMaxBlocks];
        size_t FCount = 0;
        size_t FBytes = 0;
        bool FClosed = false;
    };

    // Nested documents of one read may be made on several threads at once
    // (each thread its own): a block is shared out without a lock, a new
    // one is added under it.
    void* Take(size_t ASize) {
        for (;;) {
            TBlock* LBlock = Current.load(std::memory_order_acquire);
            if (LBlock) {
                const size_t LAt = LBlock->Used.fetch_add(ASize, std::memory_order_relaxed);
                if (LAt + ASize <= LBlock->Size) return LBlock->Data.get() + LAt;
            }
            std::lock_guard<std::mutex> LGuard(Lock);
            if (Current.load(std::memory_order_relaxed) != LBlock) continue;
            NextSize = std::min(NextSize * 2, KLastBlock);
            const size_t LSize = std::max(NextSize, ASize);
            Blocks.push_back(std::make_unique<TBlock>(TBlockCache::Local().Get(LSize), LSize));
            Current.store(Blocks.back().get(), std::memory_order_release);
        }
    }
    void AddRef(uint32_t ACount = 1) { Refs.fetch_add(ACount, std::memory_order_relaxed); }
    void Release(uint32_t ACount = 1) {
        if (Refs.fetch_sub(ACount, std::memory_order_acq_rel) == ACount) delete this;
    }

    TqzvJSONTape Tape{this};
    // The reading document's and one per object made in the arena.
    std::atomic<uint32_t> Refs{1};
    std::atomic<TBlock*> Current{nullptr};
    std::mutex Lock;
    std::vector<std::unique_ptr<TBlock>> Blocks;
    size_t NextSize = KFirstBlock / 2;
};

namespace {

// Before every node, nested document and node list: where its memory came
// from (null: the heap).
struct TArenaHeader {
    TqzvJSONArena* Arena;
};

// What one object takes in the arena, its header included.
constexpr size_t ArenaSlot(size_t ASize) {
    return sizeof(TArenaHeader) + ((ASize + alignof(TArenaHeader) - 1) & ~(alignof(TArenaHeader) - 1));
}

void* NewArenaObject(size_t ASize, TqzvJSONArena* AArena) {
    const size_t LSize = ArenaSlot(ASize);
    void* LMemory;
    if (AArena) {
        LMemory = AArena->Take(LSize);
        QZV_JSON_UNPOISON(LMemory, LSize);
        AArena->AddRef();
    } else {
        LMemory = ::operator new(LSize);
    }
    auto* LHeader = new (LMemory) TArenaHeader{AArena};
    return LHeader + 1;
}

// Room for ACount objects of ASize side by side, each freed on its own
// (the arena counts every one from now on); the first of them.
void* NewArenaObjects(size_t ASize, uint32_t ACount, TqzvJSONArena& AArena) {
    const size_t LSlot = ArenaSlot(ASize);
    char* LMemory = static_cast<char*>(AArena.Take(LSlot * ACount));
    QZV_JSON_UNPOISON(LMemory, LSlot * ACount);
    AArena.AddRef(ACount);
    for (uint32_t I = 0; I < ACount; ++I) new (LMemory + I * LSlot) TArenaHeader{&AArena};
    return LMemory + sizeof(TArenaHeader);
}

// The low bit of an arena object's header: the code that frees it gives
// its count back to the arena, together with others'.
constexpr uintptr_t KCountedElsewhere = 1;

TArenaHeader* HeaderOf(void* AObject) { return static_cast<TArenaHeader*>(AObject) - 1; }

// The arena of an object made in one (the header's tag left out).
TqzvJSONArena* ArenaOf(void* AObject) {
    return reinterpret_cast<TqzvJSONArena*>(reinterpret_cast<uintptr_t>(HeaderOf(AObject)->Arena) &
                                            ~KCountedElsewhere);
}

// Freeing the arena object AObject no longer gives its count back.
void CountElsewhere(void* AObject) {
    TArenaHeader* LHeader = HeaderOf(AObject);
    LHeader->Arena =
        reinterpret_cast<TqzvJSONArena*>(reinterpret_cast<uintptr_t>(LHeader->Arena) | KCountedElsewhere);
}

void DeleteArenaObject(void* AObject, size_t ASize) {
    if (!AObject) return;
    TArenaHeader* LHeader = HeaderOf(AObject);
    if (TqzvJSONArena* LArena = LHeader->Arena) {
        const bool LCounted = (reinterpret_cast<uintptr_t>(LArena) & KCountedElsewhere) == 0;
        // The memory stays with the arena; a later use of it is a fault the
        // address sanitizer then reports as for the heap.
        QZV_JSON_POISON(LHeader, ArenaSlot(ASize));
        if (LCounted) LArena->Release();
    } else {
        ::operator delete(LHeader);
    }
}

}  // namespace

#define QZV_JSON_ARENA_ALLOCATED(Class)                                                                   \
    void* Class::operator new(size_t ASize) { return NewArenaObject(ASize, nullptr); }                  \
    void* Class::operator new(size_t ASize, TqzvJSONArena& AArena) { return NewArenaObject(ASize, &AArena); } \
    void Class::operator delete(void* AObject) { DeleteArenaObject(AObject, sizeof(Class)); }           \
    void Class::operator delete(void* AObject, TqzvJSONArena&) { DeleteArenaObject(AObject, sizeof(Class)); } \
    static_assert(alignof(Class) <= alignof(TArenaHeader));

QZV_JSON_ARENA_ALLOCATED(TqzvObjectJSON)
QZV_JSON_ARENA_ALLOCATED(TqzvJSON)

#undef QZV_JSON_ARENA_ALLOCATED

//--- The reader -------------------------------------------------------------------------

namespace {

// One pass over the bytes onto a tape. Every step returns False at a fault;
// what was put on the tape until then stays, with the counts of the
// objects and arrays being read set as far as they got.
class TqzvJSONReader {
public:
    TqzvJSONReader(const String& AText, TqzvJSONTape& ATape)
        : P(AText.data()), FEnd(AText.data() + AText.size()), FTape(ATape) {
        FTape.Chars.reset(new char[AText.size() + 1]);
        FOut = FTape.Chars.get();
        // About one entry per 11 bytes in replies with short values; the
        // pages reserved past the last entry are never touched.
        FTape.Entries.reserve(AText.size() / 8 + 4);
    }

    bool ReadDocument(bool& VIsArray, uint32_t& VCount) {
        bool LDone;
        SkipBlanks();
        VIsArray = P < FEnd && *P == '[';
        if (VIsArray) {
            ++P;
            LDone = ReadElements(VCount, 1);
        } else {
            LDone = P < FEnd && *P == '{';
            if (LDone) {
                ++P;
                LDone = ReadMembers(VCount, 1);
            }
        }
        if (LDone) {
            SkipBlanks();
            if (P != FEnd) FValid = false;
        }
        return LDone && FValid;
    }

private:
    using TEntry = TqzvJSONTape::TEntry;

    uint32_t OutPosition() const { return static_cast<uint32_t>(FOut - FTape.Chars.get()); }
    void Put(const char* AText, size_t ACount) {
        std::memcpy(FOut, AText, ACount);
        FOut += ACount;
    }

    void PutCodePoint(uint32_t ACodePoint) {
        if (ACodePoint < 0x800) {
            *FOut++ = static_cast<char>(0xC0 | (ACodePoint >> 6));
        } else {
            if (ACodePoint < 0x10000) {
                *FOut++ = static_cast<char>(0xE0 | (ACodePoint >> 12));
            } else {
                *FOut++ = static_cast<char>(0xF0 | (ACodePoint >> 18));
                *FOut++ = static_cast<char>(0x80 | ((ACodePoint >> 12) & 0x3F));
            }
            *FOut++ = static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
        }
        *FOut++ = static_cast<char>(0x80 | (ACodePoint & 0x3F));
    }

    // Blanks: space, TAB, LF, CR; form feeds and "#" comments (to the end
    // of the line) are taken too, but are not JSON.
    void SkipBlanks() {
        while (P < FEnd) {
            const char C = *P;
            if (C == ' ' || C == '\n' || C == '\r' || C == '\t') {
                ++P;
            } else if (C == '\f') {
                FValid = false;
                ++P;
            } else if (C == '#') {
                FValid = false;
                while (P < FEnd && *P != '\n' && *P != '\r') ++P;
            } else {
                return;
            }
        }
    }

    // P after a member: a "," before the closing character, or none between
    // two members, is accepted but not JSON.
    void SkipSeparator(char AClose) {
        SkipBlanks();
        if (P < FEnd && *P == ',') {
            ++P;
            SkipBlanks();
            if (P < FEnd && *P == AClose) FValid = false;
        } else if (P < FEnd && *P != AClose) {
            FValid = false;
        }
    }

    // P after the opening quote; the decoded string goes to the tape's text.
    bool ReadString(uint32_t& VAt, uint32_t& VLength) {
        VAt = OutPosition();
        for (;;) {
            const char* LRun = P;
            while (P < FEnd && KStringClass[static_cast<uint8_t>(*P)] == scPlain) ++P;
            Put(LRun, static_cast<size_t>(P - LRun));
            if (P >= FEnd) return false;
            switch (KStringClass[static_cast<uint8_t>(*P)]) {
                case scQuote:
                    ++P;
                    VLength = OutPosition() - VAt;
                    return true;
                case scControl:
                    FValid = false;
                    *FOut++ = *P++;
                    break;
                case scNonASCII: {
                    size_t LLength = Utf8SequenceLength(P, FEnd);
                    if (LLength == 0) {
                        FValid = false;
                        LLength = 1;
                    }
                    Put(P, LLength);
                    P += LLength;
                    break;
                }
                default:
                    ReadEscape();
            }
        }
    }

    // P at a backslash. An escape that is none keeps its characters: the
    // backslash goes in and the scan goes on after it.
    void ReadEscape() {
        if (FEnd - P >= 2) {
            char LDecoded = 0;
            switch (P[1]) {
                case '"':
                case '\\':
                case '/':
                    LDecoded = P[1];
                    break;
                case 'b':
                    LDecoded = '\b';
                    break;
                case 'f':
                    LDecoded = '\f';
                    break;
                case 'n':
                    LDecoded = '\n';
                    break;
                case 'r':
                    LDecoded = '\r';
                    break;
                case 't':
                    LDecoded = '\t';
                    break;
                case 'u':
                    if (ReadUnitEscape()) return;
                    break;
                default:
                    break;
            }
            if (LDecoded) {
                *FOut++ = LDecoded;
                P += 2;
                return;
            }
        }
        FValid = false;
        *FOut++ = *P++;
    }

    // P at "\u": four hex digits give a UTF-16 unit; a high surrogate joins
    // the low one escaped right after it, and a lone one gives U+FFFD.
    bool ReadUnitEscape() {
        const int32_t LUnit = HexUnit(P + 2);
        if (LUnit < 0) return false;
        P += 6;
        uint32_t LCodePoint = static_cast<uint32_t>(LUnit);
        if (LUnit >= 0xD800 && LUnit <= 0xDBFF) {
            const int32_t LLow = FEnd - P >= 6 && P[0] == '\\' && P[1] == 'u' ? HexUnit(P + 2) : -1;
            if (LLow >= 0xDC00 && LLow <= 0xDFFF) {
                LCodePoint =
                    0x10000 + ((static_cast<uint32_t>(LUnit) - 0xD800) << 10) + (static_cast<uint32_t>(LLow) - 0xDC00);
                P += 6;
            } else {
                LCodePoint = 0xFFFD;
            }
        } else if (LUnit >= 0xDC00 && LUnit <= 0xDFFF) {
            LCodePoint = 0xFFFD;
        }
        if (LCodePoint < 0x80)
            *FOut++ = static_cast<char>(LCodePoint);
        else
            PutCodePoint(LCodePoint);
        return true;
    }

    // Four hex digits at AAt, or -1.
    int32_t HexUnit(const char* AAt) const {
        if (FEnd - AAt < 4) return -1;
        int32_t LValue = 0;
        for (int I = 0; I < 4; ++I) {
            const int32_t LDigit = HexDigit(AAt[I]);
            if (LDigit < 0) return -1;
            LValue = LValue * 16 + LDigit;
        }
        return LValue;
    }

    // P after "{".
    bool ReadMembers(uint32_t& VCount, int32_t ADepth) {
        VCount = 0;
        for (;;) {
            SkipBlanks();
            if (P >= FEnd) return false;
            if (*P == '}') {
                ++P;
                return true;
            }
            if (*P != '"') return false;
            ++P;
            uint32_t LName, LNameLength;
            if (!ReadString(LName, LNameLength)) return false;
            SkipBlanks();
            if (P >= FEnd || *P != ':') return false;
            ++P;
            SkipBlanks();
            if (!ReadValue(LName, LNameLength, VCount, ADepth)) return false;
            SkipSeparator('}');
        }
    }

    // P after "[".
    bool ReadElements(uint32_t& VCount, int32_t ADepth) {
        VCount = 0;
        for (;;) {
            SkipBlanks();
            if (P >= FEnd) return false;
            if (*P == ']') {
                ++P;
                return true;
            }
            if (!ReadValue(OutPosition(), 0, VCount, ADepth)) return false;
            SkipSeparator(']');
        }
    }

    // Puts an entry for the value at P on the tape (counted in VCount once
    // it is there).
    bool ReadValue(uint32_t AName, uint32_t ANameLength, uint32_t& VCount, int32_t ADepth) {
        if (P >= FEnd) return false;
        TEntry LEntry{AName, ANameLength, OutPosition(), 0, 0, 0, qzvJSONUndefined, false};
        switch (*P) {
            case '"':
                ++P;
                if (!ReadString(LEntry.Value, LEntry.ValueLength)) return false;
                LEntry.Type = qzvJSONString;
                break;
            case '{':
            case '[': {
                if (ADepth >= JSONMaxNesting) {
                    FValid = false;
                    return false;
                }
                const bool LObject = *P == '{';
                ++P;
                LEntry.Type = LObject ? qzvJSONObject : qzvJSONList;
                const size_t LIndex = FTape.Entries.size();
                FTape.Entries.push_back(LEntry);
                ++VCount;
                uint32_t LCount = 0;
                const bool LDone = LObject ? ReadMembers(LCount, ADepth + 1) : ReadElements(LCount, ADepth + 1);
                TEntry& LContainer = FTape.Entries[LIndex];
                LContainer.Count = LCount;
                LContainer.End = static_cast<uint32_t>(FTape.Entries.size());
                return LDone;
            }
            case 't':
            case 'T':
                if (!ReadLiteral("true", LEntry)) return false;
                LEntry.Type = qzvJSONBoolean;
                break;
            case 'f':
            case 'F':
                if (!ReadLiteral("false", LEntry)) return false;
                LEntry.Type = qzvJSONBoolean;
                break;
            case 'n':
            case 'N':
                if (!ReadLiteral("null", LEntry)) return false;
                LEntry.Type = qzvJSONNull;
                break;
            default: {
                const char* LStart = P;
                const char* LEnd = ScanNumber(P, FEnd);
                if (!LEnd) return false;
                // JSON has no "+" and no leading zeros.
                const char* LDigits = *LStart == '-' || *LStart == '+' ? LStart + 1 : LStart;
                LEntry.Lenient = *LStart == '+' || (*LDigits == '0' && LEnd - LDigits > 1 && IsDigit(LDigits[1]));
                if (LEntry.Lenient) FValid = false;
                Put(LStart, static_cast<size_t>(LEnd - LStart));
                LEntry.ValueLength = static_cast<uint32_t>(LEnd - LStart);
                LEntry.Type = qzvJSONNumber;
                P = LEnd;
                break;
            }
        }
        LEntry.End = static_cast<uint32_t>(FTape.Entries.size() + 1);
        FTape.Entries.push_back(LEntry);
        ++VCount;
        return true;
    }

    // One literal, its case ignored, stored in lower case; P moves over its
    // length even when it does not match.
    bool ReadLiteral(std::string_view AWord, TEntry& VEntry) {
        if (static_cast<size_t>(FEnd - P) < AWord.size()) {
            P = FEnd;
            return false;
        }
        const std::string_view LText(P, AWord.size());
        P += AWord.size();
        if (LText != AWord) {
            if (!SameText(LText, AWord)) return false;
            FValid = false;
        }
        Put(AWord.data(), AWord.size());
        VEntry.ValueLength = static_cast<uint32_t>(AWord.size());
        return true;
    }

    const char* P;
    const char* const FEnd;
    TqzvJSONTape& FTape;
    char* FOut;
    bool FValid = true;
};

//--- Writing the tape ------------------------------------------------------------------------

void WriteTapeValue(TqzvJSONWriter& AWriter, const TqzvJSONTape& ATape, uint32_t AIndex);

// ACount members from entry AFirst on, separated by ",".
void WriteTapeMembers(TqzvJSONWriter& AWriter, const TqzvJSONTape& ATape, uint32_t AFirst, uint32_t ACount,
                      bool AInArray) {
    uint32_t LIndex = AFirst;
    for (uint32_t I = 0; I < ACount; ++I) {
        if (I) AWriter.Put(',');
        const TqzvJSONTape::TEntry& LEntry = ATape.Entries[LIndex];
        if (!AInArray) {
            AWriter.PutQuoted(ATape.NameOf(LEntry));
            AWriter.Put(':');
        }
        WriteTapeValue(AWriter, ATape, LIndex);
        LIndex = LEntry.End;
    }
}

void WriteTapeValue(TqzvJSONWriter& AWriter, const TqzvJSONTape& ATape, uint32_t AIndex) {
    const TqzvJSONTape::TEntry& LEntry = ATape.Entries[AIndex];
    switch (LEntry.Type) {
        case qzvJSONString:
            AWriter.PutQuoted(ATape.ValueOf(LEntry));
            break;
        case qzvJSONNumber:
            if (LEntry.Lenient)
                PutNumberText(AWriter, ATape.ValueOf(LEntry));
            else
                AWriter.Put(ATape.ValueOf(LEntry));
            break;
        case qzvJSONObject:
            AWriter.Put('{');
            WriteTapeMembers(AWriter, ATape, AIndex + 1, LEntry.Count, false);
            AWriter.Put('}');
            break;
        case qzvJSONList:
            AWriter.Put('[');
            WriteTapeMembers(AWriter, ATape, AIndex + 1, LEntry.Count, true);
            AWriter.Put(']');
            break;
        default:
            AWriter.Put(ATape.ValueOf(LEntry));
    }
}

}  // namespace

//--- TInterfacedComponent ------------------------------------------------------------------

int32_t TInterfacedComponent::_AddRef() {
    FRefs.Acquire();
    return -1;
}

int32_t TInterfacedComponent::_Release() {
    if (FRefs.Release()) Free();
    return -1;
}

bool TInterfacedComponent::FreeDeferred() {
    EmptyForFree();
    if (!FRefs.Defer()) return false;
    // Nobody owns it any more; the last reference frees it.
    if (TComponent* LOwner = Owner()) LOwner->RemoveComponent(this);
    return true;
}

//--- TqzvObjectJSON ---------------------------------------------------------------------------

TqzvObjectJSON::~TqzvObjectJSON() = default;

int32_t TqzvObjectJSON::_AddRef() {
    FRefs.Acquire();
    return -1;
}

int32_t TqzvObjectJSON::_Release() {
    if (FRefs.Release()) Free();
    return -1;
}

bool TqzvObjectJSON::FreeDeferred() {
    if (FDocument) FDocument->Unlist(this);
    DropNestedDocument();
    return FRefs.Defer();
}

void TqzvObjectJSON::BeforeDestruction() {
    while (TqzvJSON* LDocument = FMadeDocuments) {
        LDocument->LeaveMaker();
        LDocument->Free();
    }
}

std::string_view TqzvObjectJSON::TapeValue() const { return FTape->ValueOf(FTape->Entries[FTapeIndex]); }

TqzvJSON* TqzvObjectJSON::NewNestedDocument(TqzvJSONArena* AArena) {
    DropNestedDocument();
    auto* LDocument = AArena ? new (*AArena) TqzvJSON(nullptr) : new TqzvJSON(nullptr);
    LDocument->FMaker = this;
    LDocument->FNextMade = FMadeDocuments;
    FMadeDocuments = LDocument;
    FJSONObject = LDocument;
    return LDocument;
}

void TqzvObjectJSON::DropNestedDocument() {
    if (HasTapeMembers()) FTape = nullptr;
    if (!FJSONObject) return;
    TqzvJSON* LDocument = FJSONObject.get();
    // One it made was never freed while referenced, so this release leaves
    // it alive; any other may go with it and is not touched again.
    const bool LMade = LDocument->FMaker == this;
    FJSONObject.reset();
    if (LMade && LDocument->RefCount() == 0) {
        LDocument->LeaveMaker();
        LDocument->Free();
    }
}

IqzvJSONPtr TqzvObjectJSON::JSONObject() {
    if (!FJSONObject) {
        // A node made from the tape lives in the tape's arena, and its
        // nested document does.
        const TqzvJSONTape* LTape = HasTapeMembers() ? std::exchange(FTape, nullptr) : nullptr;
        TqzvJSON* LDocument = NewNestedDocument(LTape ? LTape->Arena : nullptr);
        if (LTape) LDocument->AdoptTape(LTape, FTapeIndex);
        if (FJSONType != qzvJSONList) FJSONType = qzvJSONObject;
    }
    return IqzvJSONPtr(FJSONObject.get());
}

void TqzvObjectJSON::SetJSONObject(const IqzvJSONPtr& AValue) {
    TqzvJSON* LDocument = nullptr;
    if (AValue) {
        LDocument = dynamic_cast<TqzvJSON*>(AValue.get());
        if (!LDocument) RaiseIntfCastError();
    }
    if (LDocument == FJSONObject.get()) return;
    TInterfaceRef<TqzvJSON> LNew(LDocument);
    DropNestedDocument();
    FJSONObject = std::move(LNew);
}

void TqzvObjectJSON::SetValue(const Variant& AValue) {
    FValue = AValue;
    if (HasTapeValue()) FTape = nullptr;
}

IqzvObjectJSONPtr TqzvObjectJSON::Node(const String& AName) { return JSONObject()->Node(AName); }

void TqzvObjectJSON::SetNode(const String& AName, const IqzvObjectJSONPtr& ANode) {
    JSONObject()->SetNode(AName, ANode);
}

IqzvObjectJSONPtr TqzvObjectJSON::Item(int32_t AIndex) { return JSONObject()->Item(AIndex); }

void TqzvObjectJSON::SetItem(int32_t AIndex, const IqzvObjectJSONPtr& ANode) {
    JSONObject()->SetItem(AIndex, ANode);
}

void TqzvObjectJSON::WriteNested(TqzvJSONWriter& AWriter, bool AAsArray) const {
    AWriter.Put(AAsArray ? '[' : '{');
    if (FJSONObject)
        FJSONObject->WriteNodes(AWriter, AAsArray);
    else if (HasTapeMembers())
        WriteTapeMembers(AWriter, *FTape, FTapeIndex + 1, FTape->Entries[FTapeIndex].Count, AAsArray);
    AWriter.Put(AAsArray ? ']' : '}');
}

Variant TqzvObjectJSON::Value() {
    if (FJSONType != qzvJSONObject && FJSONType != qzvJSONList)
        return HasTapeValue() ? Variant(String(TapeValue())) : FValue;
    if (FJSONType == qzvJSONObject && FJSONObject) return Variant(FJSONObject->Text());
    if (FJSONType == qzvJSONList && FJSONObject) FJSONObject->SetIsArray(true);
    String LText;
    {
        TqzvJSONWriter LWriter(LText);
        WriteNested(LWriter, FJSONType == qzvJSONList);
    }
    return Variant(std::move(LText));
}

int32_t TqzvObjectJSON::Count() const {
    if (FJSONObject) return FJSONObject->NodeCount();
    return HasTapeMembers() ? static_cast<int32_t>(FTape->Entries[FTapeIndex].Count) : 0;
}

void TqzvObjectJSON::Clear() { DropNestedDocument(); }

//--- TqzvObjectJSONList ---------------------------------------------------------------------

TqzvObjectJSONList::~TqzvObjectJSONList() { FreeNodes(); }

void TqzvObjectJSONList::BeforeDestruction() {
    FreeNodes();
    TObjectList::BeforeDestruction();
}

void TqzvObjectJSONList::FreeNodes() {
    // Last first, so each node leaves its document's list from the end.
    for (int32_t I = Count() - 1; I >= 0; --I) {
        TqzvObjectJSON* LNode = Nodes(I);
        Delete(I);
        LNode->FDocument = nullptr;
        LNode->Free();
    }
}

//--- TqzvJSON ------------------------------------------------------------------------------

TqzvJSON::~TqzvJSON() { DropTape(); }

namespace {

constexpr size_t KNodeSlot = ArenaSlot(sizeof(TqzvObjectJSON));

TqzvObjectJSON* SlotNode(void* ASlots, uint32_t AIndex) {
    return reinterpret_cast<TqzvObjectJSON*>(static_cast<char*>(ASlots) + AIndex * KNodeSlot);
}

}  // namespace

TqzvObjectJSONList& TqzvJSON::List() {
    if (FData) return *FData;
    std::unique_ptr<TqzvObjectJSONList, TFreeDeleter> LList(new TqzvObjectJSONList);
    if (FSlots) {
        // The nodes made from the tape move into the list as they are.
        LList->SetCapacity(static_cast<int32_t>(FSlotCount));
        for (uint32_t I = 0; I < FSlotCount; ++I) LList->Add(SlotNode(FSlots, I));
        FSlots = nullptr;
        FSlotCount = 0;
    }
    FData = LList.release();
    return *FData;
}

TqzvObjectJSON* TqzvJSON::NodeAt(int32_t AIndex) const {
    if (FSlots) return SlotNode(FSlots, static_cast<uint32_t>(AIndex));
    return FData->Nodes(AIndex);
}

void TqzvJSON::AdoptTape(const TqzvJSONTape* ATape, uint32_t AIndex) {
    const TqzvJSONTape::TEntry& LEntry = ATape->Entries[AIndex];
    FTapeFirst = AIndex + 1;
    FTapeCount = LEntry.Count;
    FIsArray = LEntry.Type == qzvJSONList;
    FTape = ATape;
}

void TqzvJSON::DropTape() {
    const TqzvJSONTape* LTape = std::exchange(FTape, nullptr);
    FTapeCount = 0;
    if (LTape && std::exchange(FReadTape, false)) LTape->Arena->Release();
}

void TqzvJSON::Materialize() {
    if (!FTape) return;
    const TqzvJSONTape* LTape = FTape;
    const uint32_t LCount = FTapeCount;
    uint32_t LIndex = FTapeFirst;
    TqzvJSONArena& LArena = *LTape->Arena;
    // The nodes keep the arena, and with it the tape, once they are made.
    LArena.AddRef();
    TScopeExit LDone([&LArena] { LArena.Release(); });
    DropTape();
    if (LCount == 0) return;
    // The level's nodes side by side, so that walking and freeing them reads
    // memory in order; they stay there, without a list, until one is added,
    // moved or freed alone.
    void* const LSlots = NewArenaObjects(sizeof(TqzvObjectJSON), LCount, LArena);
    uint32_t LMade = 0;
    TScopeExit LUnmade([&] {
        if (LMade < LCount) LArena.Release(LCount - LMade);
    });
    FSlots = LSlots;
    for (; LMade < LCount; ++LMade) {
        const TqzvJSONTape::TEntry& LEntry = LTape->Entries[LIndex];
        auto* LNode = ::new (SlotNode(LSlots, LMade)) TqzvObjectJSON;
        FSlotCount = LMade + 1;
        LNode->FDocument = this;
        LNode->FJSONType = LEntry.Type;
        LNode->FTapeValue = LEntry.Type != qzvJSONObject && LEntry.Type != qzvJSONList;
        LNode->FTapeIndex = LIndex;
        LNode->FTape = LTape;
        LNode->FName.assign(LTape->NameOf(LEntry));
        LIndex = LEntry.End;
    }
}

int32_t TqzvJSON::NodeCount() const {
    if (FTape) return static_cast<int32_t>(FTapeCount);
    if (FSlots) return static_cast<int32_t>(FSlotCount);
    return FData ? FData->Count() : 0;
}

int32_t TqzvJSON::Count() const { return NodeCount(); }

int32_t TqzvJSON::IndexOfName(const String& AName) const {
    const int32_t LCount = NodeCount();
    for (int32_t I = 0; I < LCount; ++I)
        if (NodeAt(I)->FName == AName) return I;
    return -1;
}

IqzvObjectJSONPtr TqzvJSON::Node(const String& AName) {
    Materialize();
    const int32_t LIndex = IndexOfName(AName);
    return LIndex < 0 ? IqzvObjectJSONPtr() : IqzvObjectJSONPtr(NodeAt(LIndex));
}

void TqzvJSON::SetNode(const String& AName, const IqzvObjectJSONPtr& ANode) {
    Materialize();
    const int32_t LIndex = IndexOfName(AName);
    if (LIndex >= 0) ReplaceNode(LIndex, ANode);
}

IqzvObjectJSONPtr TqzvJSON::Item(int32_t AIndex) {
    if (AIndex < 0) TList::Error(SListIndexError, AIndex);
    Materialize();
    return AIndex < NodeCount() ? IqzvObjectJSONPtr(NodeAt(AIndex)) : IqzvObjectJSONPtr();
}

void TqzvJSON::SetItem(int32_t AIndex, const IqzvObjectJSONPtr& ANode) {
    if (AIndex < 0) TList::Error(SListIndexError, AIndex);
    Materialize();
    if (AIndex < NodeCount()) ReplaceNode(AIndex, ANode);
}

void TqzvJSON::ReplaceNode(int32_t AIndex, const IqzvObjectJSONPtr& ANode) {
    if (!ANode) return;
    TqzvObjectJSON* LNew = AsNode(ANode);
    if (NodeAt(AIndex) == LNew) return;
    TqzvObjectJSONList& LList = List();
    if (LNew->FDocument == this && LList.IndexOf(LNew) < AIndex) --AIndex;
    if (LNew->FDocument) LNew->FDocument->Unlist(LNew);
    TqzvObjectJSON* LOld = LList.Nodes(AIndex);
    LList.SetItems(AIndex, LNew);
    LNew->FDocument = this;
    LOld->FDocument = nullptr;
    LOld->Free();
}

void TqzvJSON::Unlist(TqzvObjectJSON* ANode) {
    ANode->FDocument = nullptr;
    if (!FData && !FSlots) return;
    TqzvObjectJSONList& LList = List();
    for (int32_t I = LList.Count() - 1; I >= 0; --I) {
        if (LList.Nodes(I) == ANode) {
            LList.Delete(I);
            return;
        }
    }
}

TqzvObjectJSON* TqzvJSON::AppendNode(String&& AName, TqzvJSONtype AType) {
    TqzvObjectJSONList& LList = List();
    std::unique_ptr<TqzvObjectJSON, TFreeDeleter> LNode(new TqzvObjectJSON);
    LNode->FName = std::move(AName);
    LNode->FJSONType = AType;
    LList.Add(LNode.get());
    LNode->FDocument = this;
    return LNode.release();
}

// A name that is there already keeps its place and takes the new type and
// value: keeping the old type would write a text value raw into a number
// or an object.
TqzvObjectJSON* TqzvJSON::AddNode(const String& AName, TqzvJSONtype AType) {
    Materialize();
    const int32_t LIndex = FIsArray ? -1 : IndexOfName(AName);
    if (LIndex < 0) return AppendNode(String(AName), AType);
    TqzvObjectJSON* LNode = NodeAt(LIndex);
    LNode->DropNestedDocument();
    LNode->FTape = nullptr;
    LNode->FJSONType = AType;
    LNode->FValue = Variant();
    return LNode;
}

IqzvObjectJSONPtr TqzvJSON::AddValue(const String& AName, TqzvJSONtype AType, Variant&& AValue) {
    TqzvObjectJSON* LNode = AddNode(AName, AType);
    LNode->FValue = std::move(AValue);
    return IqzvObjectJSONPtr(LNode);
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName, const String& AValue) {
    return AddValue(AName, qzvJSONString, Variant(AValue));
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName, int32_t AValue) {
    return AddValue(AName, qzvJSONNumber, Variant(AValue));
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName, int64_t AValue) {
    return AddValue(AName, qzvJSONNumber, Variant(static_cast<long long>(AValue)));
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName, double AValue) {
    return AddValue(AName, qzvJSONNumber, Variant(AValue));
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName, bool AValue) {
    return AddValue(AName, qzvJSONBoolean, Variant(String(AValue ? "true" : "false")));
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName) { return AddValue(AName, qzvJSONNull, Variant(String())); }

IqzvObjectJSONPtr TqzvJSON::AddNested(const String& AName, TqzvJSONtype AType, const String& AText) {
    TqzvObjectJSON* LNode = AddNode(AName, AType);
    LNode->NewNestedDocument()->Read(AText);
    return IqzvObjectJSONPtr(LNode);
}

IqzvObjectJSONPtr TqzvJSON::AddObject(const String& AName, const String& AText) {
    return AddNested(AName, qzvJSONObject, AText);
}

IqzvObjectJSONPtr TqzvJSON::AddArray(const String& AName, const String& AText) {
    return AddNested(AName, qzvJSONList, AText);
}

void TqzvJSON::Clear() {
    DropTape();
    if (TqzvObjectJSONList* LData = std::exchange(FData, nullptr)) LData->Free();
    if (void* LSlots = std::exchange(FSlots, nullptr)) {
        // Last first, as a list frees them. The nodes nobody holds go now,
        // and their counts go back to the arena in one step.
        TqzvJSONArena* const LArena = ArenaOf(LSlots);
        uint32_t LGone = 0;
        for (uint32_t I = std::exchange(FSlotCount, 0); I-- > 0;) {
            TqzvObjectJSON* LNode = SlotNode(LSlots, I);
            LNode->FDocument = nullptr;
            if (LNode->RefCount() == 0) {
                CountElsewhere(LNode);
                ++LGone;
            }
            LNode->Free();
        }
        if (LGone > 0) LArena->Release(LGone);
    }
}

bool TqzvJSON::Read(const String& AText) {
    Clear();
    FIsArray = false;
    // The tape counts in 32 bits.
    if (AText.size() >= UINT32_MAX) return false;
    auto* LArena = new TqzvJSONArena();
    uint32_t LCount = 0;
    bool LValid = false;
    try {
        TqzvJSONReader LReader(AText, LArena->Tape);
        LValid = LReader.ReadDocument(FIsArray, LCount);
    } catch (...) {
        LArena->Release();
        throw;
    }
    if (LCount == 0) {
        LArena->Release();
        return LValid;
    }
    FTape = &LArena->Tape;
    FReadTape = true;
    FTapeFirst = 0;
    FTapeCount = LCount;
    return LValid;
}

void TqzvJSON::EmptyForFree() {
    LeaveMaker();
    Clear();
}

void TqzvJSON::LeaveMaker() {
    TqzvObjectJSON* LMaker = std::exchange(FMaker, nullptr);
    if (!LMaker) return;
    for (TqzvJSON** LLink = &LMaker->FMadeDocuments; *LLink; LLink = &(*LLink)->FNextMade) {
        if (*LLink == this) {
            *LLink = FNextMade;
            break;
        }
    }
    FNextMade = nullptr;
}

//--- Writing ---------------------------------------------------------------------------------

String TqzvJSON::EscapeJSONString(const String& AText) {
    String LResult(AText.size() * JSONEscapeGrowth, '\0');
    LResult.resize(EscapeJSONInto(LResult.data(), AText, false));
    return LResult;
}

String TqzvJSON::Text() const {
    String LText;
    {
        TqzvJSONWriter LWriter(LText);
        WriteDocument(LWriter);
    }
    return LText;
}

void TqzvJSON::WriteDocument(TqzvJSONWriter& AWriter) const {
    AWriter.Put(FIsArray ? '[' : '{');
    WriteNodes(AWriter, FIsArray);
    AWriter.Put(FIsArray ? ']' : '}');
}

// Nodes without a type write nothing, not even their separator.
void TqzvJSON::WriteNodes(TqzvJSONWriter& AWriter, bool AInArray) const {
    if (FTape) {
        WriteTapeMembers(AWriter, *FTape, FTapeFirst, FTapeCount, AInArray);
        return;
    }
    bool LFirst = true;
    const int32_t LCount = NodeCount();
    for (int32_t I = 0; I < LCount; ++I) {
        const TqzvObjectJSON& LNode = *NodeAt(I);
        if (LNode.FJSONType == qzvJSONUndefined) continue;
        if (!LFirst) AWriter.Put(',');
        LFirst = false;
        WriteNode(AWriter, LNode, AInArray);
    }
}

void TqzvJSON::WriteNode(TqzvJSONWriter& AWriter, const TqzvObjectJSON& ANode, bool AInArray) const {
    if (!AInArray) {
        AWriter.PutQuoted(ANode.FName);
        AWriter.Put(':');
    }
    switch (ANode.FJSONType) {
        case qzvJSONString:
            if (ANode.HasTapeValue())
                AWriter.PutQuoted(ANode.TapeValue());
            else
                PutStringValue(AWriter, ANode.FValue);
            break;
        case qzvJSONNumber:
            if (ANode.HasTapeValue())
                PutNumberOrText(AWriter, ANode.TapeValue());
            else
                PutNumberValue(AWriter, ANode.FValue);
            break;
        case qzvJSONBoolean:
            if (ANode.HasTapeValue() ? SameText(ANode.TapeValue(), "true") : BooleanValue(ANode.FValue))
                AWriter.Put("true");
            else
                AWriter.Put("false");
            break;
        case qzvJSONNull:
            AWriter.Put("null");
            break;
        case qzvJSONObject:
            if (ANode.FJSONObject)
                ANode.FJSONObject->WriteDocument(AWriter);
            else
                ANode.WriteNested(AWriter, false);
            break;
        case qzvJSONList:
            ANode.WriteNested(AWriter, true);
            break;
        case qzvJSONUndefined:
            break;
    }
}

//--- TqzvJSONWriter ----------------------------------------------------------------------

TqzvJSONWriter::TqzvJSONWriter(String& AText) : FText(AText) {
    const size_t LUsed = FText.size();
    FText.resize(std::max(FText.capacity(), LUsed + 256));
    FCursor = FText.data() + LUsed;
    FEnd = FText.data() + FText.size();
}

TqzvJSONWriter::~TqzvJSONWriter() { FText.resize(static_cast<size_t>(FCursor - FText.data())); }

void TqzvJSONWriter::Grow(size_t ACount) {
    const size_t LUsed = static_cast<size_t>(FCursor - FText.data());
    FText.resize(std::max(FText.size() * 2, LUsed + ACount + 256));
    FCursor = FText.data() + LUsed;
    FEnd = FText.data() + FText.size();
}

void TqzvJSONWriter::Put(std::string_view AText) {
    if (static_cast<size_t>(FEnd - FCursor) < AText.size()) Grow(AText.size());
    std::memcpy(FCursor, AText.data(), AText.size());
    FCursor += AText.size();
}

// In pieces, so a long text never asks for six times its size at once; a
// piece never ends inside a UTF-8 sequence.
void TqzvJSONWriter::PutEscaped(std::string_view AText) {
    constexpr size_t KPiece = 4096;
    while (!AText.empty()) {
        size_t LCount = std::min(AText.size(), KPiece);
        while (LCount < AText.size() && LCount > KPiece - 3 && (static_cast<uint8_t>(AText[LCount]) & 0xC0) == 0x80)
            --LCount;
        const size_t LRoom = LCount * JSONEscapeGrowth;
        if (static_cast<size_t>(FEnd - FCursor) < LRoom) Grow(LRoom);
        FCursor += EscapeJSONInto(FCursor, AText.substr(0, LCount), false);
        AText.remove_prefix(LCount);
    }
}

//--- Document factory ----------------------------------------------------------------

IqzvJSONPtr CreateJSON(TComponent* AOwner) {
    if (AOwner) return IqzvJSONPtr(new TqzvJSON(AOwner));
    auto* LOwner = new TqzvOwnerComponent(nullptr);
    LOwner->FInstance = IqzvJSONPtr(new TqzvJSON(LOwner));
    Owners().Add(LOwner);
    return LOwner->FInstance;
}

void FreeJSON(const IqzvJSONPtr& ADocument) {
    if (!ADocument) return;
    if (TqzvOwnerComponent* LOwner = Owners().Extract(ADocument.get())) {
        LOwner->Free();
        return;
    }
    if (auto* LComponent = dynamic_cast<TComponent*>(ADocument.get())) LComponent->Free();
}

}  // namespace qzv
