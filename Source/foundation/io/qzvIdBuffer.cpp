/*
 * Keeps the unread bytes as one contiguous run inside a heap block, found by FHeadIndex and FSize.
 * Array, text and integer writes end in WriteRaw, while stream writes make room and fill the
 * storage directly. Reads check the count first, copy or decode, and then call Remove if they take
 * from the head. Remove advances the head or clears everything, and CompactHead and Relocate bring
 * the run back to the front. FCapacity is the room the buffer counts on, while FStorageSize is the
 * real length of the block. Nothing here locks, so sharing a buffer between threads needs a lock
 * outside it.
 */
#include "foundation/io/qzvIdBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/sockets/qzvIdStack.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

// The largest value that the int32_t sizes and positions can hold, kept in 64 bits so that sums
// can be compared with it without overflow.
constexpr int64_t MaxBufferBytes = std::numeric_limits<int32_t>::max();

}  // namespace

//--- Construction ---------------------------------------------------------------

TIdBuffer::TIdBuffer() { TIdStack::IncUsage(); }

// This and the other constructors delegate to the default one, so the stack use is counted once.
// If the rest of the body throws, the destructor still runs and gives that use back.
TIdBuffer::TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved) : TIdBuffer() {
    OnBytesRemoved = std::move(AOnBytesRemoved);
}

TIdBuffer::TIdBuffer(int32_t AGrowthFactor) : TIdBuffer() { FGrowthFactor = AGrowthFactor; }

TIdBuffer::TIdBuffer(const TIdBytes& ABytes, int32_t ALength) : TIdBuffer() {
    // An ALength beyond the array is padded with zeros: 3 bytes with ALength 5 give a Size of 5,
    // the last two bytes zero.
    const size_t LCopied = ALength < 0 ? ABytes.size() : std::min(size_t(ALength), ABytes.size());
    const size_t LSize = ALength < 0 ? ABytes.size() : size_t(ALength);
    Allocate(LSize);
    if (LCopied > 0) std::memcpy(FStorage.get(), ABytes.data(), LCopied);
    if (LSize > LCopied) std::memset(FStorage.get() + LCopied, 0, LSize - LCopied);
    FSize = static_cast<int32_t>(LSize);
    FCapacity = FSize;
}

TIdBuffer::~TIdBuffer() {
    Clear();
    TIdStack::DecUsage();
}

//--- Helpers --------------------------------------------------------------------

void TIdBuffer::CheckAdd(int32_t AByteCount, int32_t AIndex) const {
    // Summed in 64 bits with the count on the other side, so the test itself cannot overflow. A
    // negative position, meaning append, counts as 0.
    if (int64_t(FSize) + std::max(AIndex, 0) > MaxBufferBytes - AByteCount) throw EIdTooMuchDataInBuffer();
}

void TIdBuffer::CheckByteCount(int32_t& VByteCount, int32_t AIndex) const {
    // With Size 10 and AIndex 4, a count of -1 becomes 6 and a count of 7 throws. Past the end
    // LAvailable is negative, so -1 becomes 0 but an explicit 0 throws.
    int32_t LAvailable = FSize - std::max(AIndex, 0);
    if (VByteCount < 0) {
        VByteCount = std::max(LAvailable, 0);
    } else if (VByteCount > LAvailable) {
        throw EIdNotEnoughDataInBuffer(Format(RSNotEnoughDataInBuffer, {VByteCount, FSize}));
    }
}

// ADestIndex < 0 appends; otherwise the bytes go over the data from that
// position and the data grow when the range reaches past their end.
void TIdBuffer::WriteRaw(const uint8_t* ABytes, int32_t ACount, int32_t ADestIndex) {
    if (ACount <= 0) return;
    CheckAdd(ACount, ADestIndex);
    if (ADestIndex < 0) {
        if (FSize == 0) {
            FHeadIndex = 0;
            Allocate(size_t(ACount));
            std::memcpy(FStorage.get(), ABytes, ACount);
            FCapacity = ACount;
            FSize = ACount;
            return;
        }
        // The room counted here includes the dead bytes before the head, so both branches must
        // bring the data to the front before the copy at FSize. With capacity 100, head 30 and
        // Size 60, an append of 35 fits: the 60 bytes move to 0 and the new ones follow at 60.
        if (FCapacity - FSize < ACount) {
            Relocate(size_t(ACount) + FSize + Spare());
        } else {
            CompactHead(false);
        }
        std::memcpy(FStorage.get() + FSize, ABytes, ACount);
        FSize += ACount;
        return;
    }
    // Cannot overflow, since CheckAdd has already bounded Size plus position plus count.
    int32_t LEnd = ADestIndex + ACount;
    if (FSize == 0) {
        FHeadIndex = 0;
        Allocate(size_t(LEnd));
        std::memset(FStorage.get(), 0, size_t(ADestIndex));
        FCapacity = LEnd;
    } else {
        // ADestIndex counts from the first unread byte, so the head must be at 0 before it can
        // serve as a storage offset.
        CompactHead(false);
        if (FCapacity < LEnd) Relocate(size_t(LEnd) + Spare());
        // A position beyond the data leaves a gap: it reads as zero bytes,
        // never as whatever the storage held there before.
        if (ADestIndex > FSize) std::memset(FStorage.get() + FSize, 0, ADestIndex - FSize);
    }
    std::memcpy(FStorage.get() + ADestIndex, ABytes, ACount);
    // With Size 10, 4 bytes written at 2 leave it at 10, and 4 bytes written at 8 make it 12.
    FSize = std::max(FSize, LEnd);
}

void TIdBuffer::ReadRaw(uint8_t* VBytes, int32_t ACount, int32_t AIndex) {
    // Throws before anything is copied or removed, so a failed read leaves the buffer as it was.
    CheckByteCount(ACount, AIndex);
    std::memcpy(VBytes, Data() + std::max(AIndex, 0), ACount);
    // Must follow the copy, because Remove may move or release the bytes that Data points to.
    if (AIndex < 0) Remove(ACount);
}

//--- Writing ----------------------------------------------------------------------

void TIdBuffer::Write(const TIdBytes& ABytes, int32_t ADestIndex) { Write(ABytes, -1, 0, ADestIndex); }

void TIdBuffer::Write(const TIdBytes& ABytes, int32_t ALength, int32_t AOffset, int32_t ADestIndex) {
    int32_t LCount = BytesRangeLength(ABytes, ALength, AOffset);
    if (LCount > 0) WriteRaw(ABytes.data() + AOffset, LCount, ADestIndex);
}

void TIdBuffer::Write(const String& AString, const IIdTextEncodingPtr& AByteEncoding, int32_t ADestIndex) {
    if (AString.empty()) return;
    Write(EncodingOrDefault(AByteEncoding, FEncoding)->GetBytes(AString), ADestIndex);
}

void TIdBuffer::Write(TStream* AStream, int64_t AByteCount) {
    if (!AStream) return;
    // The rewind comes before the bytes left are measured. For a stream of 100 bytes at position
    // 40, a count of 0 writes 100, -1 writes 60 and 80 also writes 60.
    if (AByteCount == 0) AStream->SetPosition(0);
    int64_t LLeft = StreamBytesLeft(AStream);
    int64_t LCount = AByteCount > 0 ? std::min(AByteCount, LLeft) : LLeft;
    if (LCount <= 0) return;
    // Tested while the count is still 64 bits wide, before the casts to int32_t below could cut
    // it.
    if (LCount > MaxBufferBytes) throw EIdTooMuchDataInBuffer();
    CheckAdd(static_cast<int32_t>(LCount), -1);
    // Relocate moves the unread bytes to the front itself.
    size_t LOld = static_cast<size_t>(FSize);
    // Capacity becomes exactly the old Size plus the count, with no growth step.
    Relocate(LOld + size_t(LCount));
    AStream->ReadBuffer(FStorage.get() + LOld, LCount);
    // Size grows only once the read has returned; if it throws, the buffer still shows just its
    // old bytes.
    FSize += static_cast<int32_t>(LCount);
}

void TIdBuffer::Write(uint64_t AValue, int32_t ADestIndex) {
    uint64_t LValue = GStack()->HostToNetwork(AValue);
    WriteRaw(reinterpret_cast<const uint8_t*>(&LValue), sizeof(LValue), ADestIndex);
}

void TIdBuffer::Write(uint32_t AValue, int32_t ADestIndex) {
    uint32_t LValue = GStack()->HostToNetwork(AValue);
    WriteRaw(reinterpret_cast<const uint8_t*>(&LValue), sizeof(LValue), ADestIndex);
}

void TIdBuffer::Write(uint16_t AValue, int32_t ADestIndex) {
    // WriteRaw copies the value as it lies in memory, so it has to be converted first: 0x1234 is
    // stored as the bytes 12 34.
    uint16_t LValue = GStack()->HostToNetwork(AValue);
    WriteRaw(reinterpret_cast<const uint8_t*>(&LValue), sizeof(LValue), ADestIndex);
}

void TIdBuffer::Write(uint8_t AValue, int32_t ADestIndex) { WriteRaw(&AValue, 1, ADestIndex); }

void TIdBuffer::Write(const TIdIPv6Address& AValue, int32_t ADestIndex) {
    TIdBytes LBytes(16);
    PutIPv6AddressIntoBytes(GStack()->HostToNetwork(AValue), LBytes, 0);
    WriteRaw(LBytes.data(), 16, ADestIndex);
}

//--- Reading and removing -------------------------------------------------------------

void TIdBuffer::ExtractToBytes(TIdBytes& VBytes, int32_t AByteCount, bool AAppend, int32_t AIndex) {
    if (AByteCount == 0) return;
    CheckByteCount(AByteCount, AIndex);
    // The first test lets a count of 0 pass without a range check; this one catches a negative
    // count that came out as 0.
    if (AByteCount == 0) return;
    size_t LStart = 0;
    if (AAppend) {
        LStart = VBytes.size();
        VBytes.resize(LStart + AByteCount);
    } else if (VBytes.size() < size_t(AByteCount)) {
        VBytes.resize(AByteCount);
    }
    ReadRaw(VBytes.data() + LStart, AByteCount, AIndex);
}

String TIdBuffer::ExtractToString(int32_t AByteCount, const IIdTextEncodingPtr& AByteEncoding) {
    if (AByteCount < 0) AByteCount = FSize;
    if (AByteCount < 1) return String();
    CheckByteCount(AByteCount, -1);
    // Decoded before Remove, which may move or release these bytes. If decoding throws, they stay
    // in the buffer.
    String LResult = EncodingOrDefault(AByteEncoding, FEncoding)->GetString(Data(), AByteCount);
    Remove(AByteCount);
    return LResult;
}

void TIdBuffer::ExtractToStream(TStream* AStream, int32_t AByteCount, int32_t AIndex) {
    CheckByteCount(AByteCount, AIndex);
    if (AIndex < 0) {
        // Written from where they lie: moving them first would copy bytes
        // that are about to go.
        if (AStream && AByteCount > 0) AStream->WriteBuffer(Data(), AByteCount);
        // Also runs for a null stream, which therefore discards the bytes. If the write throws,
        // nothing is removed.
        Remove(AByteCount);
    } else if (AStream && AByteCount > 0) {
        AStream->WriteBuffer(Data() + AIndex, AByteCount);
    }
}

void TIdBuffer::ExtractToIdBuffer(TIdBuffer* ABuffer, int32_t AByteCount, int32_t AIndex) {
    // The copy in between lets ABuffer be this same buffer: bytes taken from the head are then
    // appended at its tail. With a null ABuffer and a negative AIndex they are dropped.
    TIdBytes LBytes;
    ExtractToBytes(LBytes, AByteCount, false, AIndex);
    if (ABuffer) ABuffer->Write(LBytes);
}

uint8_t TIdBuffer::ExtractToUInt8(int32_t AIndex) {
    uint8_t LValue = 0;
    ReadRaw(&LValue, 1, AIndex);
    return LValue;
}

uint16_t TIdBuffer::ExtractToUInt16(int32_t AIndex, bool AConvert) {
    uint16_t LValue = 0;
    ReadRaw(reinterpret_cast<uint8_t*>(&LValue), sizeof(LValue), AIndex);
    // Without conversion the stored bytes 12 34 read as 0x3412 on a little-endian host.
    return AConvert ? GStack()->NetworkToHost(LValue) : LValue;
}

uint32_t TIdBuffer::ExtractToUInt32(int32_t AIndex, bool AConvert) {
    uint32_t LValue = 0;
    ReadRaw(reinterpret_cast<uint8_t*>(&LValue), sizeof(LValue), AIndex);
    return AConvert ? GStack()->NetworkToHost(LValue) : LValue;
}

uint64_t TIdBuffer::ExtractToUInt64(int32_t AIndex, bool AConvert) {
    uint64_t LValue = 0;
    ReadRaw(reinterpret_cast<uint8_t*>(&LValue), sizeof(LValue), AIndex);
    return AConvert ? GStack()->NetworkToHost(LValue) : LValue;
}

void TIdBuffer::ExtractToIPv6(int32_t AIndex, TIdIPv6Address& VAddress) {
    TIdBytes LBytes(16);
    // VAddress is assigned only after this has succeeded, so it is untouched when too few bytes
    // are present.
    ReadRaw(LBytes.data(), 16, AIndex);
    TIdIPv6Address LValue;
    IdBytesToIPv6Address(LBytes, LValue, 0);
    VAddress = GStack()->NetworkToHost(LValue);
}

void TIdBuffer::Remove(int32_t AByteCount) {
    // A negative count is ignored and fires no event, whereas 0 does fire it.
    if (AByteCount < 0) return;
    if (AByteCount < FSize) {
        // With GrowthFactor 2048 and 5000 bytes, removing 2000 only moves the head. Removing 600
        // more puts it at 2600 with 2400 bytes live, which meets both conditions below and
        // compacts.
        FHeadIndex += AByteCount;
        FSize -= AByteCount;
        // Past GrowthFactor the dead bytes before the head are dropped, once
        // they are at least as many as the live ones: every byte is then
        // moved a bounded number of times however the reads are cut.
        if (FHeadIndex > FGrowthFactor && FHeadIndex >= FSize) CompactHead(true);
    } else {
        Clear();
    }
    // Fired last, so the handler sees the new Size. The count is the one asked for: Remove(25) on
    // 10 bytes reports 25.
    if (OnBytesRemoved) OnBytesRemoved(this, AByteCount);
}

// The growth factor, the encoding and the event handler are kept.
void TIdBuffer::Clear() {
    Allocate(0);
    FCapacity = 0;
    FHeadIndex = 0;
    FSize = 0;
}

//--- Inspecting ------------------------------------------------------------------------

int32_t TIdBuffer::IndexOf(const TIdBytes& ABytes, int32_t AStartPos) const {
    if (FSize == 0) return -1;
    if (ABytes.empty()) throw EIdException(RSBufferMissingTerminator);
    if (AStartPos < 0 || AStartPos >= FSize) RaiseInvalidStartPos();
    if (ABytes.size() == 1) return IndexOf(ABytes[0], AStartPos);
    const int32_t LLength = static_cast<int32_t>(ABytes.size());
    // Negative when the sequence is longer than the data; the loop then never runs and the result
    // is -1.
    const int32_t LLast = FSize - LLength;  // last start position that fits
    const uint8_t* LData = Data();
    const uint8_t LFirst = ABytes[0];
    for (int32_t I = AStartPos; I <= LLast;) {
        // Jumps to the next byte that could start a match. The search stops at LLast, so the
        // comparison below never reads past the data.
        const void* LHit = std::memchr(LData + I, LFirst, size_t(LLast - I + 1));
        if (!LHit) return -1;
        I = static_cast<int32_t>(static_cast<const uint8_t*>(LHit) - LData);
        if (std::memcmp(LData + I, ABytes.data(), LLength) == 0) return I;
        // Goes on by one byte, not by the whole sequence, so overlapping candidates are found: aab
        // in aaab fails at 0 and matches at 1.
        ++I;
    }
    return -1;
}

void TIdBuffer::RaiseInvalidStartPos() { throw EIdException(RSBufferInvalidStartPos); }

int32_t TIdBuffer::IndexOf(const String& AString, int32_t AStartPos, const IIdTextEncodingPtr& AByteEncoding) const {
    if (FSize == 0) return -1;
    // The start position and the result count encoded bytes, not characters of AString.
    return IndexOf(EncodingOrDefault(AByteEncoding, FEncoding)->GetBytes(AString), AStartPos);
}

uint8_t TIdBuffer::PeekByte(int32_t AIndex) const {
    if (FSize == 0) throw EIdException(RSBufferEmpty);
    if (AIndex < 0 || AIndex >= FSize) throw EIdException(RSBufferRangeError);
    return Data()[AIndex];
}

void TIdBuffer::SaveToStream(TStream* AStream) {
    // Leaves the contents alone but may move them, so a pointer taken from Data earlier is no
    // longer valid.
    CompactHead(false);
    if (AStream && FSize > 0) AStream->WriteBuffer(Data(), FSize);
}

void TIdBuffer::CompactHead(bool ACanShrink) {
    // With the head already at the front this returns at once, so no spare room is released
    // either, even with ACanShrink.
    if (FHeadIndex == 0) return;
    // With Size 100, GrowthFactor 2048 and capacity 5000 the spare 4900 is over the limit, and
    // capacity drops to 2148. Otherwise the bytes slide down within the block, by memmove because
    // the two ranges can overlap.
    if (ACanShrink && size_t(FCapacity - FSize) > Spare()) {
        Relocate(size_t(FSize) + Spare());
    } else {
        std::memmove(FStorage.get(), Data(), FSize);
        FHeadIndex = 0;
    }
}

// The storage is replaced only when it is too small, or larger than twice
// the new capacity plus a growth step: memory is given back, while a buffer
// whose capacity goes up and down by a read or so keeps its storage and
// copies nothing but the unread bytes.
void TIdBuffer::Relocate(size_t ACapacity) {
    // The data never pass MaxBufferBytes, and the capacity stops there too.
    ACapacity = std::min<size_t>(ACapacity, MaxBufferBytes);
    // For a capacity of 3000 and GrowthFactor 2048, a block of 3000 to 8048 bytes is kept.
    if (FStorageSize < ACapacity || FStorageSize > 2 * ACapacity + Spare()) {
        // LOld keeps the old block alive until its unread bytes are copied; Allocate alone would
        // free it.
        std::unique_ptr<uint8_t[]> LOld = std::move(FStorage);
        const uint8_t* LData = LOld.get() + FHeadIndex;
        Allocate(ACapacity);
        if (FSize > 0) std::memcpy(FStorage.get(), LData, FSize);
    } else if (FHeadIndex > 0) {
        std::memmove(FStorage.get(), Data(), FSize);
    }
    FHeadIndex = 0;
    FCapacity = static_cast<int32_t>(ACapacity);
}

// Storage is left as it comes: every byte in it is written before it is
// read (a gap left by a write at a position is zeroed).
void TIdBuffer::Allocate(size_t ASize) {
    FStorage = ASize > 0 ? std::make_unique_for_overwrite<uint8_t[]>(ASize) : nullptr;
    FStorageSize = ASize;
}

void TIdBuffer::SetCapacity(int32_t AValue) {
    // Size is never negative, so this refuses negative values too.
    if (AValue < FSize) throw EIdException(RSCapacityTooSmall);
    // Puts the unread bytes at offset 0, which the copy from the start of LOld below relies on.
    CompactHead(true);
    // Asked for by name: the storage becomes exactly that long.
    if (FStorageSize != size_t(AValue)) {
        std::unique_ptr<uint8_t[]> LOld = std::move(FStorage);
        Allocate(size_t(AValue));
        if (FSize > 0) std::memcpy(FStorage.get(), LOld.get(), FSize);
    }
    FCapacity = AValue;
}

String TIdBuffer::AsString() const {
    if (FSize == 0) return String();
    return EncodingOrDefault(FEncoding, nullptr)->GetString(Data(), FSize);
}

}  // namespace qzv
