// The growable byte queue under every I/O handler: bytes are appended at the
// tail and taken from the head. Taking only moves the head; the unread bytes
// are moved to the front (compacted) when the head has passed GrowthFactor
// bytes and the bytes before it are at least as many as the unread ones, on
// every append to a non-empty buffer, and on the stream and capacity
// operations, so a long-lived buffer neither grows without end nor moves
// memory on every read.
//
// Positions (AIndex, ADestIndex, AStartPos) count from the first unread
// byte; a negative position means the head for reads and the tail for
// writes. Integers are written in network byte order; reads convert from it
// when AConvert is set, else take the bytes in host (little-endian) order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "foundation/core/qzvIdException.h"
#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Streams.h"

namespace qzv {

inline constexpr const char* RSNotEnoughDataInBuffer = "Not enough data in buffer. (%d/%d)";
inline constexpr const char* RSTooMuchDataInBuffer = "Too much data in buffer.";
inline constexpr const char* RSCapacityTooSmall = "Capacity cannot be smaller than Size";
inline constexpr const char* RSBufferMissingTerminator = "Buffer terminator must be specified.";
inline constexpr const char* RSBufferInvalidStartPos = "Buffer start position is invalid.";
inline constexpr const char* RSBufferEmpty = "No bytes in buffer.";
inline constexpr const char* RSBufferRangeError = "Index out of bounds.";

// The text is RSNotEnoughDataInBuffer filled with the count asked for and Size.
QZV_DECLARE_EXCEPTION(EIdNotEnoughDataInBuffer, EIdException);
QZV_DECLARE_EXCEPTION_MSG(EIdTooMuchDataInBuffer, EIdException, RSTooMuchDataInBuffer);

// Fired after every removal with the count that was asked to be removed.
using TIdBufferBytesRemoved = std::function<void(TObject* ASender, int32_t ABytes)>;

class TIdBuffer : public TObject {
public:
    static constexpr int32_t DefaultGrowthFactor = 2048;

    // Every buffer holds one use of the process-wide socket stack.
    TIdBuffer();
    explicit TIdBuffer(TIdBufferBytesRemoved AOnBytesRemoved);
    explicit TIdBuffer(int32_t AGrowthFactor);
    // ALength < 0: the whole array; otherwise its first ALength bytes.
    TIdBuffer(const TIdBytes& ABytes, int32_t ALength);
    ~TIdBuffer() override;

    //--- Writing -------------------------------------------------------------
    // Raise EIdTooMuchDataInBuffer when the data would pass 2147483647 bytes.

    void Write(const TIdBytes& ABytes, int32_t ADestIndex = -1);
    // ALength bytes of ABytes from AOffset (-1: to the end; never more than
    // the array holds there).
    void Write(const TIdBytes& ABytes, int32_t ALength, int32_t AOffset, int32_t ADestIndex = -1);
    // The text encoded with AByteEncoding, else Encoding, else the default.
    void Write(const String& AString, const IIdTextEncodingPtr& AByteEncoding = nullptr, int32_t ADestIndex = -1);
    // From the stream's position: AByteCount < 0 the rest, > 0 at most that
    // many, 0 the whole stream from its start.
    void Write(TStream* AStream, int64_t AByteCount = 0);
    void Write(uint64_t AValue, int32_t ADestIndex = -1);
    void Write(uint32_t AValue, int32_t ADestIndex = -1);
    void Write(uint16_t AValue, int32_t ADestIndex = -1);
    void Write(uint8_t AValue, int32_t ADestIndex = -1);
    void Write(const TIdIPv6Address& AValue, int32_t ADestIndex = -1);

    //--- Reading and removing ------------------------------------------------
    // A read of more bytes than lie between its position and the end raises
    // EIdNotEnoughDataInBuffer and removes nothing.

    // AByteCount < 0: all (from AIndex). With AAppend the bytes go to the end
    // of VBytes, else over its start (lengthened when shorter). AIndex < 0
    // takes from the head and removes; AIndex >= 0 copies and keeps.
    void ExtractToBytes(TIdBytes& VBytes, int32_t AByteCount = -1, bool AAppend = true, int32_t AIndex = -1);
    // Takes from the head; a count below 1 (other than -1: all) gives "".
    String ExtractToString(int32_t AByteCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    String Extract(int32_t AByteCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
        return ExtractToString(AByteCount, AByteEncoding);
    }
    void ExtractToStream(TStream* AStream, int32_t AByteCount = -1, int32_t AIndex = -1);
    void ExtractToIdBuffer(TIdBuffer* ABuffer, int32_t AByteCount = -1, int32_t AIndex = -1);
    uint8_t ExtractToUInt8(int32_t AIndex = -1);
    uint8_t ExtractToByte(int32_t AIndex = -1) { return ExtractToUInt8(AIndex); }
    uint16_t ExtractToUInt16(int32_t AIndex = -1, bool AConvert = true);
    uint32_t ExtractToUInt32(int32_t AIndex = -1, bool AConvert = true);
    uint64_t ExtractToUInt64(int32_t AIndex = -1, bool AConvert = true);
    uint16_t ExtractToWord(int32_t AIndex = -1) { return ExtractToUInt16(AIndex, true); }
    uint32_t ExtractToLongWord(int32_t AIndex = -1) { return ExtractToUInt32(AIndex, true); }
    void ExtractToIPv6(int32_t AIndex, TIdIPv6Address& VAddress);

    // Takes AByteCount bytes from the head (all of them, and the storage, when
    // AByteCount >= Size), then fires OnBytesRemoved with AByteCount.
    void Remove(int32_t AByteCount);
    // Releases the storage; fires nothing.
    void Clear();

    //--- Inspecting ----------------------------------------------------------

    // The position of the first occurrence at or after AStartPos, -1 when
    // none. On an empty buffer -1 at once; otherwise an empty sequence raises
    // "Buffer terminator must be specified." and AStartPos outside
    // 0..Size-1 "Buffer start position is invalid.".
    int32_t IndexOf(const TIdBytes& ABytes, int32_t AStartPos = 0) const;
    int32_t IndexOf(uint8_t AByte, int32_t AStartPos = 0) const {
        if (FSize == 0) return -1;
        if (AStartPos < 0 || AStartPos >= FSize) RaiseInvalidStartPos();
        const void* LHit = std::memchr(Data() + AStartPos, AByte, size_t(FSize - AStartPos));
        return LHit ? static_cast<int32_t>(static_cast<const uint8_t*>(LHit) - Data()) : -1;
    }
    int32_t IndexOf(const String& AString, int32_t AStartPos = 0,
                    const IIdTextEncodingPtr& AByteEncoding = nullptr) const;
    // Raises EIdException "No bytes in buffer." / "Index out of bounds.".
    uint8_t PeekByte(int32_t AIndex) const;
    // Writes all unread bytes to the stream; the buffer keeps them.
    void SaveToStream(TStream* AStream);
    // Moves the unread bytes to the front; with ACanShrink the spare room
    // beyond GrowthFactor is released.
    void CompactHead(bool ACanShrink = true);

    int32_t Size() const { return FSize; }
    int32_t Capacity() const { return FCapacity; }
    // Raises EIdException "Capacity cannot be smaller than Size".
    void SetCapacity(int32_t AValue);
    int32_t GrowthFactor() const { return FGrowthFactor; }
    void SetGrowthFactor(int32_t AValue) { FGrowthFactor = AValue; }
    const IIdTextEncodingPtr& Encoding() const { return FEncoding; }
    void SetEncoding(const IIdTextEncodingPtr& AValue) { FEncoding = AValue; }
    // The unread bytes decoded with Encoding, else the default encoding.
    String AsString() const;

    // The storage position of the first unread byte (for tests and for
    // readers that look at the bytes in place).
    int32_t HeadIndex() const { return FHeadIndex; }
    // The unread bytes in place; valid until the next change.
    const uint8_t* Data() const { return FStorage.get() + FHeadIndex; }

    TIdBufferBytesRemoved OnBytesRemoved;

private:
    [[noreturn]] static void RaiseInvalidStartPos();
    // The spare room growth adds and shrinking keeps; a negative growth
    // factor adds none, so the storage never ends up shorter than the data.
    size_t Spare() const { return static_cast<size_t>(std::max(FGrowthFactor, 0)); }
    void CheckAdd(int32_t AByteCount, int32_t AIndex) const;
    void CheckByteCount(int32_t& VByteCount, int32_t AIndex) const;
    // Sets the capacity with the unread bytes moved to the front.
    void Relocate(size_t ACapacity);
    // New storage of ASize bytes (none for 0); what it held is gone.
    void Allocate(size_t ASize);
    void WriteRaw(const uint8_t* ABytes, int32_t ACount, int32_t ADestIndex);
    void ReadRaw(uint8_t* VBytes, int32_t ACount, int32_t AIndex);

    // The storage: at least Capacity bytes long, at most twice as long plus
    // a growth step (see Relocate).
    std::unique_ptr<uint8_t[]> FStorage;
    size_t FStorageSize = 0;
    int32_t FCapacity = 0;
    IIdTextEncodingPtr FEncoding;
    int32_t FGrowthFactor = DefaultGrowthFactor;
    int32_t FHeadIndex = 0;
    int32_t FSize = 0;
};

}  // namespace qzv
