// Bottom layer of the network library: byte arrays and their helpers, text
// encodings, text, number and IP address helpers, and stream helpers.
//
// Text is UTF-8 (String). Encodings convert through UTF-16 units, so what an
// encoding counts in "characters" is UTF-16 units: GetCharCount,
// GetMaxByteCount(n) and the TIdWideChars forms work per unit, a character
// outside the BMP is two units (ASCII and 8-bit give two "?" for it), and a
// lone surrogate cannot live in a String (it becomes U+FFFD there). Text
// positions and lengths passed to the routines below count bytes of the
// UTF-8 text, from 1; byte-array indices count from 0; a negative length or
// count means "to the end".
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "foundation/core/qzvIdException.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/win/Windows.h"

namespace qzv {

//--- Resource strings ----------------------------------------------------------

inline constexpr const char* RSInvalidCharPos = "Invalid ACharPos";
inline constexpr const char* RSInvalidIndex = "Invalid AIndex";
inline constexpr const char* RSInvalidCodePage = "Invalid codepage (%d)";
inline constexpr const char* RSCharIndexOutOfBounds = "Character index out of bounds (%d)";
inline constexpr const char* RSInvalidCharCount = "Invalid count (%d)";
inline constexpr const char* RSInvalidDestinationIndex = "Invalid destination index (%d)";
inline constexpr const char* RSInvalidDestinationArray = "Invalid destination array";
inline constexpr const char* RSInvalidSourceArray = "Invalid source array";

//--- Types -----------------------------------------------------------------------

using TIdBytes = std::vector<uint8_t>;
using TIdWideChars = std::vector<char16_t>;
// Eight 16-bit groups, group 0 first, each in host order.
using TIdIPv6Address = std::array<uint16_t, 8>;

enum TIdIPVersion : uint8_t { Id_IPv4, Id_IPv6 };
enum TIdReuseSocket : uint8_t { rsOSDependent, rsTrue, rsFalse };
enum TIdMaxLineAction : uint8_t { maException, maSplit };

class TIdCriticalSection : public TCriticalSection {};

//--- Text encodings ----------------------------------------------------------------

// Conversion between UTF-16 units and bytes. Character indices and counts
// are UTF-16 units (0-based) for the TIdWideChars and pointer forms; the
// String forms take a 1-based byte index and a byte count into the UTF-8
// text. Argument errors raise Exception with the RS... texts above.
class IIdTextEncoding {
public:
    virtual ~IIdTextEncoding() = default;

    virtual int32_t GetByteCount(const TIdWideChars& AChars) const = 0;
    virtual int32_t GetByteCount(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const = 0;
    virtual int32_t GetByteCount(const char16_t* AChars, int32_t ACharCount) const = 0;
    virtual int32_t GetByteCount(const String& AChars) const = 0;
    virtual int32_t GetByteCount(const String& AChars, int32_t ACharIndex, int32_t ACharCount) const = 0;

    virtual TIdBytes GetBytes(const TIdWideChars& AChars) const = 0;
    virtual TIdBytes GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const = 0;
    virtual int32_t GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount, TIdBytes& VBytes,
                             int32_t AByteIndex) const = 0;
    virtual TIdBytes GetBytes(const char16_t* AChars, int32_t ACharCount) const = 0;
    virtual int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, TIdBytes& VBytes,
                             int32_t AByteIndex) const = 0;
    virtual int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                             int32_t AByteCount) const = 0;
    virtual TIdBytes GetBytes(const String& AChars) const = 0;
    virtual TIdBytes GetBytes(const String& AChars, int32_t ACharIndex, int32_t ACharCount) const = 0;
    virtual int32_t GetBytes(const String& AChars, int32_t ACharIndex, int32_t ACharCount, TIdBytes& VBytes,
                             int32_t AByteIndex) const = 0;

    virtual int32_t GetCharCount(const TIdBytes& ABytes) const = 0;
    virtual int32_t GetCharCount(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const = 0;
    virtual int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const = 0;

    virtual TIdWideChars GetChars(const TIdBytes& ABytes) const = 0;
    virtual TIdWideChars GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const = 0;
    virtual int32_t GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount, TIdWideChars& VChars,
                             int32_t ACharIndex) const = 0;
    virtual TIdWideChars GetChars(const uint8_t* ABytes, int32_t AByteCount) const = 0;
    virtual int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChars& VChars,
                             int32_t ACharIndex) const = 0;
    virtual int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                             int32_t ACharCount) const = 0;

    virtual bool GetIsSingleByte() const = 0;
    // Bounds per UTF-16 unit / per byte.
    virtual int32_t GetMaxByteCount(int32_t ACharCount) const = 0;
    virtual int32_t GetMaxCharCount(int32_t AByteCount) const = 0;
    virtual TIdBytes GetPreamble() const = 0;

    virtual String GetString(const TIdBytes& ABytes) const = 0;
    virtual String GetString(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const = 0;
    virtual String GetString(const uint8_t* ABytes, int32_t AByteCount) const = 0;
};

// The counted reference: an encoding lives while anyone holds it.
using IIdTextEncodingPtr = std::shared_ptr<IIdTextEncoding>;

// Every interface operation, built on four raw conversions that the
// concrete encodings supply.
class TIdTextEncodingBase : public IIdTextEncoding {
public:
    int32_t GetByteCount(const TIdWideChars& AChars) const override;
    int32_t GetByteCount(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const override;
    int32_t GetByteCount(const char16_t* AChars, int32_t ACharCount) const override;
    int32_t GetByteCount(const String& AChars) const override;
    int32_t GetByteCount(const String& AChars, int32_t ACharIndex, int32_t ACharCount) const override;

    TIdBytes GetBytes(const TIdWideChars& AChars) const override;
    TIdBytes GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount) const override;
    int32_t GetBytes(const TIdWideChars& AChars, int32_t ACharIndex, int32_t ACharCount, TIdBytes& VBytes,
                     int32_t AByteIndex) const override;
    TIdBytes GetBytes(const char16_t* AChars, int32_t ACharCount) const override;
    int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, TIdBytes& VBytes, int32_t AByteIndex) const override;
    int32_t GetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes, int32_t AByteCount) const override;
    TIdBytes GetBytes(const String& AChars) const override;
    TIdBytes GetBytes(const String& AChars, int32_t ACharIndex, int32_t ACharCount) const override;
    int32_t GetBytes(const String& AChars, int32_t ACharIndex, int32_t ACharCount, TIdBytes& VBytes,
                     int32_t AByteIndex) const override;

    int32_t GetCharCount(const TIdBytes& ABytes) const override;
    int32_t GetCharCount(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const override;
    int32_t GetCharCount(const uint8_t* ABytes, int32_t AByteCount) const override;

    TIdWideChars GetChars(const TIdBytes& ABytes) const override;
    TIdWideChars GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const override;
    int32_t GetChars(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount, TIdWideChars& VChars,
                     int32_t ACharIndex) const override;
    TIdWideChars GetChars(const uint8_t* ABytes, int32_t AByteCount) const override;
    int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, TIdWideChars& VChars,
                     int32_t ACharIndex) const override;
    int32_t GetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars, int32_t ACharCount) const override;

    bool GetIsSingleByte() const override { return FIsSingleByte; }
    TIdBytes GetPreamble() const override { return TIdBytes(); }

    String GetString(const TIdBytes& ABytes) const override;
    String GetString(const TIdBytes& ABytes, int32_t AByteIndex, int32_t AByteCount) const override;
    String GetString(const uint8_t* ABytes, int32_t AByteCount) const override;

protected:
    // Raw conversions. The counts are positive and the pointers valid; the
    // encoders write at most AByteCount bytes (AByteCount chars) and return
    // what they wrote.
    virtual int32_t RawGetByteCount(const char16_t* AChars, int32_t ACharCount) const = 0;
    virtual int32_t RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                                int32_t AByteCount) const = 0;
    virtual int32_t RawGetCharCount(const uint8_t* ABytes, int32_t AByteCount) const = 0;
    virtual int32_t RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                                int32_t ACharCount) const = 0;

    // Shortcuts between UTF-8 text and bytes for encodings that can take
    // them; they give what the way through UTF-16 gives, or decline (false,
    // -1) and leave it to that way.
    virtual int32_t DirectTextByteCount(std::string_view) const { return -1; }
    virtual bool DirectTextToBytes(std::string_view, TIdBytes&) const { return false; }
    virtual bool DirectBytesToText(const uint8_t*, int32_t, String&) const { return false; }

    bool FIsSingleByte = false;
    // Bytes below 0x80 decode to the same characters, so an all-ASCII run
    // is its own text (ASCII, UTF-8, the 8-bit encoding).
    bool FAsciiDecodesAsIs = false;
    int32_t FMaxCharSize = 0;
};

// A code page of the system (0: the system ANSI code page), converted with
// the run-time layer's code-page conversions and their replacement rules.
class TIdMBCSEncoding : public TIdTextEncodingBase {
public:
    // Raises EIdException "Invalid codepage (%d)" for an unknown code page;
    // 20127 falls back to 1252, then 437, when it is not available.
    TIdMBCSEncoding();
    explicit TIdMBCSEncoding(uint32_t ACodePage);
    TIdMBCSEncoding(uint32_t ACodePage, uint32_t AWCharToMBFlags, uint32_t AMBToWCharFlags);

    // The code page in use (0 resolved to the actual one).
    uint32_t CodePage() const { return FCodePage; }
    int32_t GetMaxByteCount(int32_t ACharCount) const override;
    int32_t GetMaxCharCount(int32_t AByteCount) const override;
    TIdBytes GetPreamble() const override;

protected:
    int32_t RawGetByteCount(const char16_t* AChars, int32_t ACharCount) const override;
    int32_t RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                        int32_t AByteCount) const override;
    int32_t RawGetCharCount(const uint8_t* ABytes, int32_t AByteCount) const override;
    int32_t RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                        int32_t ACharCount) const override;

    uint32_t FCodePage = 0;
    uint32_t FMBToWCharFlags = 0;
    uint32_t FWCharToMBFlags = 0;
};

class TIdUTF7Encoding : public TIdMBCSEncoding {
public:
    TIdUTF7Encoding();
    int32_t GetMaxByteCount(int32_t ACharCount) const override;
    int32_t GetMaxCharCount(int32_t AByteCount) const override;
    TIdBytes GetPreamble() const override { return TIdBytes(); }
};

class TIdUTF8Encoding : public TIdMBCSEncoding {
public:
    TIdUTF8Encoding();
    int32_t GetMaxByteCount(int32_t ACharCount) const override;
    int32_t GetMaxCharCount(int32_t AByteCount) const override;
    TIdBytes GetPreamble() const override;

protected:
    int32_t DirectTextByteCount(std::string_view AText) const override;
    bool DirectTextToBytes(std::string_view AText, TIdBytes& VBytes) const override;
    bool DirectBytesToText(const uint8_t* ABytes, int32_t ACount, String& VText) const override;
};

// The units copied unchanged; surrogates are not checked.
class TIdUTF16LittleEndianEncoding : public TIdTextEncodingBase {
public:
    TIdUTF16LittleEndianEncoding();
    int32_t GetMaxByteCount(int32_t ACharCount) const override;
    int32_t GetMaxCharCount(int32_t AByteCount) const override;
    TIdBytes GetPreamble() const override;

protected:
    int32_t RawGetByteCount(const char16_t* AChars, int32_t ACharCount) const override;
    int32_t RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                        int32_t AByteCount) const override;
    int32_t RawGetCharCount(const uint8_t* ABytes, int32_t AByteCount) const override;
    int32_t RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                        int32_t ACharCount) const override;
};

class TIdUTF16BigEndianEncoding : public TIdUTF16LittleEndianEncoding {
public:
    TIdBytes GetPreamble() const override;

protected:
    int32_t RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                        int32_t AByteCount) const override;
    int32_t RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                        int32_t ACharCount) const override;
};

// Units below 128 as themselves, others as "?"; bytes from 128 up decode as
// U+FFFD.
class TIdASCIIEncoding : public TIdTextEncodingBase {
public:
    TIdASCIIEncoding();
    int32_t GetMaxByteCount(int32_t ACharCount) const override { return ACharCount; }
    int32_t GetMaxCharCount(int32_t AByteCount) const override { return AByteCount; }

protected:
    int32_t RawGetByteCount(const char16_t* AChars, int32_t ACharCount) const override;
    int32_t RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                        int32_t AByteCount) const override;
    int32_t RawGetCharCount(const uint8_t* ABytes, int32_t AByteCount) const override;
    int32_t RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                        int32_t ACharCount) const override;
    int32_t DirectTextByteCount(std::string_view AText) const override;
    bool DirectTextToBytes(std::string_view AText, TIdBytes& VBytes) const override;
    bool DirectBytesToText(const uint8_t* ABytes, int32_t ACount, String& VText) const override;
};

// Bytes 0-255 as U+0000-U+00FF and back ("raw text"); units from 256 up
// encode as "?".
class TId8BitEncoding : public TIdTextEncodingBase {
public:
    TId8BitEncoding();
    int32_t GetMaxByteCount(int32_t ACharCount) const override { return ACharCount; }
    int32_t GetMaxCharCount(int32_t AByteCount) const override { return AByteCount; }

protected:
    int32_t RawGetByteCount(const char16_t* AChars, int32_t ACharCount) const override;
    int32_t RawGetBytes(const char16_t* AChars, int32_t ACharCount, uint8_t* ABytes,
                        int32_t AByteCount) const override;
    int32_t RawGetCharCount(const uint8_t* ABytes, int32_t AByteCount) const override;
    int32_t RawGetChars(const uint8_t* ABytes, int32_t AByteCount, char16_t* AChars,
                        int32_t ACharCount) const override;
    bool DirectBytesToText(const uint8_t* ABytes, int32_t ACount, String& VText) const override;
};

// Kinds of the shared encodings.
enum TIdTextEncodingType : uint8_t {
    encDefault = 0,  // resolves through IdDefaultTextEncodingType() (ASCII)
    encOSDefault = 1,
    enc8Bit = 2,
    encASCII = 3,
    encUTF16BE = 4,
    encUTF16LE = 5,
    encUTF7 = 6,
    encUTF8 = 7,
};

// What encDefault stands for: encASCII. A setting of encDefault also means
// ASCII.
TIdTextEncodingType IdDefaultTextEncodingType();
void SetIdDefaultTextEncodingType(TIdTextEncodingType AType);

// The shared instance of a kind; a kind outside 0 and 2-7 gives the system
// code page.
IIdTextEncodingPtr IdTextEncodingOfType(TIdTextEncodingType AType);
IIdTextEncodingPtr IdTextEncodingOSDefault();
IIdTextEncodingPtr IdTextEncoding8Bit();
IIdTextEncodingPtr IdTextEncodingASCII();
IIdTextEncodingPtr IdTextEncodingUTF16BE();
IIdTextEncodingPtr IdTextEncodingUTF16LE();
IIdTextEncodingPtr IdTextEncodingUTF7();
IIdTextEncodingPtr IdTextEncodingUTF8();
// 1200, 1201, 20127, 65000 and 65001 give the shared instances; any other
// code page a new TIdMBCSEncoding (which may raise "Invalid codepage (%d)").
IIdTextEncodingPtr IdTextEncodingOfCodePage(uint16_t ACodePage);
// An empty VEncoding receives the shared encoding of AType.
void EnsureTextEncoding(IIdTextEncodingPtr& VEncoding, TIdTextEncodingType AType = encDefault);
// AFirst when set, else ASecond when set, else the shared encoding of AType.
IIdTextEncodingPtr EncodingOrDefault(const IIdTextEncodingPtr& AFirst, const IIdTextEncodingPtr& ASecond,
                                     TIdTextEncodingType AType = encDefault);

//--- Atomic publishing -------------------------------------------------------------

// A counted reference that threads read and publish at once, under a plain
// lock: this standard library's std::atomic<std::shared_ptr> releases its
// lock bit after a load with a relaxed store, which the race checker cannot
// take for a lock and reports as a race with the next store.
template <class T>
class TIdIntfSlot {
public:
    TIdIntfSlot() = default;
    TIdIntfSlot(const TIdIntfSlot&) = delete;
    TIdIntfSlot& operator=(const TIdIntfSlot&) = delete;

    std::shared_ptr<T> Load() const {
        std::lock_guard<std::mutex> LGuard(FLock);
        return FValue;
    }
    // Installs ANewValue when the slot holds AExpected; returns what the slot
    // held before.
    std::shared_ptr<T> CompareExchange(const std::shared_ptr<T>& ANewValue, const std::shared_ptr<T>& AExpected) {
        std::lock_guard<std::mutex> LGuard(FLock);
        if (FValue != AExpected) return FValue;
        FValue = ANewValue;
        return AExpected;
    }

private:
    mutable std::mutex FLock;
    std::shared_ptr<T> FValue;
};

// Installs ANewValue when ASlot holds AExpected; returns what the slot held
// before. The slot keeps its own reference to what it holds.
template <class T>
std::shared_ptr<T> AtomicCompareExchangeIntf(TIdIntfSlot<T>& ASlot, const std::shared_ptr<T>& ANewValue,
                                             const std::shared_ptr<T>& AExpected) {
    return ASlot.CompareExchange(ANewValue, AExpected);
}

//--- Range helpers -------------------------------------------------------------------

// AIndex asserted >= 0. ALength when 0 <= ALength < bytes after AIndex, else
// those bytes (at least 0).
int32_t BytesRangeLength(const TIdBytes& AValue, int32_t ALength = -1, int32_t AIndex = 0);
// AIndex (1-based) asserted >= 1; as above over the bytes of the text.
int32_t TextRangeLength(const String& AStr, int32_t ALength = -1, int32_t AIndex = 1);

//--- Byte order ------------------------------------------------------------------------

// The value whose host-order bytes are AValue's little-endian bytes:
// AValue itself on a little-endian host, byte-swapped on a big-endian one.
// The swap is its own inverse, so it also turns a value read in host order
// from little-endian bytes back into the number.
constexpr uint16_t ToLittleEndianWord(uint16_t AValue) {
    if constexpr (std::endian::native == std::endian::little) return AValue;
    return static_cast<uint16_t>(AValue << 8 | AValue >> 8);
}
constexpr uint32_t ToLittleEndianCardinal(uint32_t AValue) {
    if constexpr (std::endian::native == std::endian::little) return AValue;
    return AValue << 24 | (AValue & 0xFF00u) << 8 | (AValue >> 8 & 0xFF00u) | AValue >> 24;
}

//--- Building byte arrays (host order) -----------------------------------------------

TIdBytes SingleByteToIdBytes(uint8_t AValue);
TIdBytes WordToIdBytes(uint16_t AValue);
TIdBytes CardinalToIdBytes(uint32_t AValue);
TIdBytes Int64ToIdBytes(uint64_t AValue);
TIdBytes MemoryToIdBytes(const void* AValue, int32_t ASize);
TIdBytes CopyIdBytesRange(const TIdBytes& AValue, int32_t ASize, int32_t AIndex = 0);
// The text forms use AByteEncoding, or the shared encoding of kind 0.
TIdBytes TextToIdBytes(const String& AValue, const IIdTextEncodingPtr& AByteEncoding = nullptr);
TIdBytes TextRangeToIdBytes(const String& AValue, int32_t ALength, int32_t AIndex = 1,
                            const IIdTextEncodingPtr& AByteEncoding = nullptr);
TIdBytes CharToIdBytes(char16_t AValue, const IIdTextEncodingPtr& AByteEncoding = nullptr);

//--- Writing into and reading from byte arrays -----------------------------------------

// The destination is not grown; it must hold ADestIndex + ALength bytes
// (asserted, as is the source range).
void CopyIdBytes(const TIdBytes& ASource, int32_t ASourceIndex, TIdBytes& VDest, int32_t ADestIndex,
                 int32_t ALength);
void AppendIdBytes(TIdBytes& VBytes, const TIdBytes& AToAdd, int32_t AIndex = 0, int32_t ALength = -1);
void AppendOneByte(TIdBytes& VBytes, uint8_t AByte);
// Appends the first ALength bytes of the text, encoded.
void AppendTextBytes(TIdBytes& VBytes, const String& AText, int32_t ALength = -1,
                     const IIdTextEncodingPtr& AByteEncoding = nullptr);
void RemoveIdBytes(TIdBytes& VBytes, int32_t ACount, int32_t AIndex = 0);
void FillByteArray(TIdBytes& VBytes, int32_t ACount, uint8_t AValue);

// The room is asserted.
void PutWordIntoBytes(uint16_t AValue, TIdBytes& VBytes, int32_t AIndex = 0);
void PutCardinalIntoBytes(uint32_t AValue, TIdBytes& VBytes, int32_t AIndex = 0);
void PutInt64IntoBytes(uint64_t AValue, TIdBytes& VBytes, int32_t AIndex = 0);
void PutIPv6AddressIntoBytes(const TIdIPv6Address& AValue, TIdBytes& VBytes, int32_t AIndex = 0);
uint16_t IdBytesToWord(const TIdBytes& AValue, int32_t AIndex = 0);
uint32_t IdBytesToCardinal(const TIdBytes& AValue, int32_t AIndex = 0);
uint64_t IdBytesToInt64(const TIdBytes& AValue, int32_t AIndex = 0);
String IdBytesToIPv4Text(const TIdBytes& AValue, int32_t AIndex = 0);
void IdBytesToIPv6Address(const TIdBytes& AValue, TIdIPv6Address& VAddress, int32_t AIndex = 0);
void IdBytesToMemory(const TIdBytes& AValue, void* ADest, int32_t ACount = -1);

String IdBytesToText(const TIdBytes& AValue, const IIdTextEncodingPtr& AByteEncoding = nullptr);
String IdBytesToText(const TIdBytes& AValue, int32_t AStartIndex, int32_t ALength,
                     const IIdTextEncodingPtr& AByteEncoding = nullptr);
// Each byte becomes the character with that code (U+0000-U+00FF).
String IdBytesToRawText(const TIdBytes& AValue);
String IdBytesToRawText(const TIdBytes& AValue, int32_t AStartIndex, int32_t ALength = -1);

// -1 when absent or AStartIndex lies past the end.
int32_t FindByte(uint8_t AByte, const TIdBytes& ABytes, int32_t AStartIndex = 0);
// Raises EIdException "Invalid AIndex" for a negative index.
bool ByteInSetAt(const TIdBytes& ABytes, int32_t AIndex, const TIdBytes& ASet);

//--- Hex and numbers -----------------------------------------------------------------------

String ByteToHexText(uint8_t AByte);
String BytesToHexText(const TIdBytes& ABytes, int32_t ACount = -1, int32_t AIndex = 0);
bool CharIsDigit(char AChar);
bool CharIsHexDigit(char AChar);
bool TextRangeIsDigits(const String& AText, int32_t ALength = -1, int32_t AIndex = 1);
bool TextIsInteger(const String& AText);
int64_t OctalTextToInt64(const String& AText);
int32_t TrimmedStrToInt(const String& AText);
int64_t TrimmedStrToInt64(const String& AText);
int32_t TrimmedStrToIntDef(const String& AText, int32_t ADefault);
int64_t TrimmedStrToInt64Def(const String& AText, int64_t ADefault);
int32_t SmallerInt(int32_t A, int32_t B);
int32_t LargerInt(int32_t A, int32_t B);
int64_t SmallerInt64(int64_t A, int64_t B);
int32_t ChooseInt(bool AFlag, int32_t AIfTrue, int32_t AIfFalse);
String ChooseText(bool AFlag, const String& AIfTrue, const String& AIfFalse);

//--- Text search, split and compare ----------------------------------------------------------

int32_t TextPos(const String& ASubText, const String& AText);
// 1-based position of ASubText at or after AStart (0 counts as 1); 0 when
// either is empty or it is not found.
int32_t FindTextFrom(const String& ASubText, const String& AText, int32_t AStart = 1);
// The text before the first ADelimiter; with ADelete, VInput keeps what
// follows it (becomes empty when the delimiter is absent).
String SplitOffText(String& VInput, const String& ADelimiter = " ", bool ADelete = true,
                    bool ACaseSensitive = true);
String SplitOffTextNoCase(String& VInput, const String& ADelimiter = " ", bool ADelete = true);
int32_t FindTextInArray(const String& AText, const std::vector<String>& AArray, bool ACaseSensitive = true);
int32_t FindSmallIntInArray(int16_t AValue, const std::vector<int16_t>& AArray);
String ReplaceOccurrences(const String& AText, const String& AOld, const String& ANew);
String ReplaceAllPairs(const String& AText, const std::vector<String>& AOlds, const std::vector<String>& ANews);
String ReplaceFirstOccurrence(const String& AText, const String& AOld, const String& ANew);
bool SameTextNoCase(const String& A, const String& B);
bool TextStartsWithNoCase(const String& AText, const String& APrefix);
bool TextEndsWithNoCase(const String& AText, const String& ASuffix);
String TextToLowerCase(const String& AText);
void DeleteTextRange(String& VText, int32_t AIndex, int32_t ACount);
// Raise EIdException "Invalid ACharPos" for a position below 1. The
// character at APosition is the whole UTF-8 sequence starting there.
bool CharInSetAt(const String& AText, int32_t APosition, const String& ASet);
bool CharIsAt(const String& AText, int32_t APosition, char AChar);

// Clears AList (inside one update bracket) and adds the non-empty pieces of
// AText between ADelimiter. With ATrim the text is trimmed first and each
// piece is added trimmed. With AWithPositions each line's object slot holds
// the piece's 1-based position in AText as an integer:
// reinterpret_cast<intptr_t>(AList->Objects(I)).
void BreakTextIntoList(const String& AText, TStrings* AList, bool ATrim, const String& ADelimiter,
                       bool AWithPositions = false);

//--- Name=value lists --------------------------------------------------------------------

// Adds the line AName "=" AValue.
void AddNameValue(TStrings* AList, const String& AName, const String& AValue);
void AddNameValueObject(TStrings* AList, const String& AName, const String& AValue, TObject* AObject);
// The value part of the line at AIndex.
String ValueAtIndex(TStrings* AList, int32_t AIndex);
// Index of the first line named AName, -1 when none; ACaseSensitive may
// differ from the list's own mode.
int32_t IndexOfNameCase(TStringList* AList, const String& AName, bool ACaseSensitive);

//--- Dates ---------------------------------------------------------------------------------

// "Sun, 06 Nov 1994 08:49:37 GMT" from a GMT date-time, with the fixed
// English day and month names.
String DateTimeToHttpDate(TDateTime AGmt);
String LocalDateTimeToHttpDate(TDateTime ALocal);
// "Sun, 06-Nov-1994 08:49:37 GMT" with ADashes, "Sun, 06 Nov 1994 ..." without.
String DateTimeToMailDate(bool ADashes, TDateTime AGmt);
String LocalDateTimeToMailDate(bool ADashes, TDateTime ALocal);
// Through the local time zone (TTimeZone::Local()), in whole seconds.
TDateTime LocalDateTimeToUTC(TDateTime ALocal);
TDateTime UTCToLocalDateTime(TDateTime AUtc);
// The current offset from UTC as a fraction of a day (east positive).
TDateTime LocalUtcOffsetDays();
// The file's last-write local date-time; 0 when it cannot be read.
TDateTime FileAgeOrZero(const String& AFileName);

//--- Tick counts ---------------------------------------------------------------------------

// Milliseconds since system start. The first call looks up the kernel
// module's 64-bit tick function by name and falls back to the 32-bit tick
// count widened; later calls go straight to the one found.
uint64_t Ticks64();
// Forgets the tick function found, so the next Ticks64 looks again (tests).
void ResetTicks64Source();
// ANew - AOld modulo 2^64.
uint64_t TickDiff64(uint64_t AOldTickCount, uint64_t ANewTickCount);
uint64_t GetElapsedTicks(uint64_t AOldTickCount);

//--- Threads and system ---------------------------------------------------------------------

bool InMainThread();
bool ThreadIsCurrent(TThread* AThread);
void SetThreadPriorityOf(TThread* AThread, TThreadPriority APriority);
void PauseMilliseconds(uint32_t AMilliseconds);
// Names the thread for debuggers. The name stays UTF-8: that is what the
// system takes for thread names here.
void SetThreadDebugName(const String& AName, TThreadID AThreadID = TThreadID(-1));
uint32_t WindowsMajorVersion();
uint32_t WindowsMinorVersion();
uint32_t WindowsPlatformId();
bool WindowsVersionAtLeast(uint32_t AMajor, uint32_t AMinor);
// A named export of a loaded module, null when absent.
void* LookupLibraryProc(win::HMODULE AModule, const String& AProcName);

// Stores AValue and returns what the slot held, as one locked exchange.
template <class T>
T AtomicExchangeHandle(T& VSlot, T AValue) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*), "a handle-sized value");
    return std::atomic_ref<T>(VSlot).exchange(AValue);
}

// Objects made at start-up that live until the process ends; the memory
// checkers here need no telling, so nothing is done.
inline void RegisterExpectedLeak(TObject*) {}

//--- IP address text --------------------------------------------------------------------

// Lenient IPv4 text: short forms ("10.1", "258"), octal ("010") and "0x"
// parts; the empty text and an empty part end the parse without error.
// VError is set for other text, including more than four parts, a negative
// part, and a part too large for the bytes it fills.
uint32_t IPv4TextToValue(const String& AText, bool& VError);
String IPv4ValueToText(uint32_t AValue);
// The full eight-group form ("FE80:0:0:0:0:0:0:1"), or empty text when
// AText is not an IPv6 address.
String CanonicalIPv6Text(const String& AText);
void TryTextToIPv6Address(const String& AText, TIdIPv6Address& VAddress, bool& VError);
// Raises EIdInvalidIPv6Address "%s is not a valid IPv6 address".
void TextToIPv6Address(const String& AText, TIdIPv6Address& VAddress);
// Eight groups of four upper-case hex digits joined by ":".
String IPv6AddressToText(const TIdIPv6Address& AValue);

//--- Streams ----------------------------------------------------------------------------------

using TIdStreamReadEvent = std::function<void(TIdBytes& VBuffer, int32_t AOffset, int32_t ACount, int32_t& VResult)>;
using TIdStreamWriteEvent =
    std::function<void(const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount, int32_t& VResult)>;
using TIdStreamSeekEvent = std::function<void(int64_t AOffset, TSeekOrigin AOrigin, int64_t& VPosition)>;
using TIdStreamSetSizeEvent = std::function<void(int64_t ANewSize)>;

// A stream whose reads, writes, seeks and resizes go to four operations of
// its own over TIdBytes.
class TIdBaseStream : public TStream {
public:
    int64_t Read(void* ABuffer, int64_t ACount) override;
    int64_t Write(const void* ABuffer, int64_t ACount) override;
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
    void SetSize(int64_t ANewSize) override;
    using TStream::Read;
    using TStream::Write;

protected:
    virtual int32_t DoReadBytes(TIdBytes& VBuffer, int32_t AOffset, int32_t ACount) = 0;
    virtual int32_t DoWriteBytes(const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount) = 0;
    virtual int64_t DoSeek(int64_t AOffset, TSeekOrigin AOrigin) = 0;
    virtual void DoSetSize(int64_t ANewSize) = 0;
};

// Stores nothing: counts what is written (sizes a body without building it).
class TIdCalculateSizeStream : public TIdBaseStream {
public:
    // Counts without copying the bytes first.
    int64_t Write(const void* ABuffer, int64_t ACount) override;
    using TIdBaseStream::Write;

protected:
    int32_t DoReadBytes(TIdBytes& VBuffer, int32_t AOffset, int32_t ACount) override;
    int32_t DoWriteBytes(const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount) override;
    int64_t DoSeek(int64_t AOffset, TSeekOrigin AOrigin) override;
    void DoSetSize(int64_t ANewSize) override;

private:
    void Advance(int64_t ACount);
    int64_t FPosition = 0;
    int64_t FSize = 0;
};

// Hands every operation to an event. Without a handler reading gives 0,
// writing takes everything, seeking gives 0 and resizing does nothing.
class TIdEventStream : public TIdBaseStream {
public:
    TIdStreamReadEvent OnRead;
    TIdStreamWriteEvent OnWrite;
    TIdStreamSeekEvent OnSeek;
    TIdStreamSetSizeEvent OnSetSize;

protected:
    int32_t DoReadBytes(TIdBytes& VBuffer, int32_t AOffset, int32_t ACount) override;
    int32_t DoWriteBytes(const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount) override;
    int64_t DoSeek(int64_t AOffset, TSeekOrigin AOrigin) override;
    void DoSetSize(int64_t ANewSize) override;
};

// Opens AFileName for reading and writing at its end, creating it with
// ARights (less the process's umask) when missing; an existing file keeps
// its mode. Others may read it but not write it.
class TIdAppendFileStream : public TFileStream {
public:
    explicit TIdAppendFileStream(const String& AFileName, uint32_t ARights = 0666);
};

// Opens AFileName read-only; others may read it but not write it.
class TIdReadFileExclusiveStream : public TFileStream {
public:
    explicit TIdReadFileExclusiveStream(const String& AFileName);
};

// Reads with TIdStreamHelperVCL::ReadBytes, the count cut to 32 bits.
int64_t ReadIdBytesFromStream(TStream* AStream, TIdBytes& VBytes, int64_t ACount = -1, int32_t AIndex = 0);
void WriteIdBytesToStream(TStream* AStream, const TIdBytes& ABytes, int32_t ACount = -1, int32_t AIndex = 0);
// Reads ACount bytes (negative: the rest) and decodes what was read.
String ReadTextFromStream(TStream* AStream, int32_t ACount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
void WriteTextToStream(TStream* AStream, const String& AText, const IIdTextEncodingPtr& AByteEncoding = nullptr);
void WriteTextRangeToStream(TStream* AStream, const String& AText, int32_t ALength, int32_t AIndex = 1,
                            const IIdTextEncodingPtr& AByteEncoding = nullptr);
// Size - position (at least 0), or ALimit when 0 <= ALimit is smaller.
int64_t StreamBytesLeft(TStream* AStream, int64_t ALimit = -1);

// Reads one line ended by LF, CR or CR LF (a CR LF that straddles two
// 2048-byte chunks counts once) and positions the stream after it. A line
// longer than AMaxLineLength bytes (negative: no limit) is cut there and the
// rest reads as the next line. False when the stream was already at its end
// (or gives nothing more although its size says otherwise).
bool TryReadLnFromStream(TStream* AStream, String& VLine, int32_t AMaxLineLength = -1,
                         const IIdTextEncodingPtr& AByteEncoding = nullptr);
// As TryReadLnFromStream; at the end of the stream it returns empty text, or
// with AExceptionIfEOF raises EIdEndOfStream.
String ReadLnFromStream(TStream* AStream, int32_t AMaxLineLength = -1, bool AExceptionIfEOF = false,
                        const IIdTextEncodingPtr& AByteEncoding = nullptr);

}  // namespace qzv
