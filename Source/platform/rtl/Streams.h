// The stream family of the run-time layer.
#pragma once

#include <cstdint>

#include "platform/rtl/System.h"

namespace qzv {

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// Read and Write return the count moved; ReadBuffer and WriteBuffer raise on
// a short transfer.
class TStream : public TObject {
public:
    virtual int64_t Read(void* ABuffer, int64_t ACount) = 0;
    virtual int64_t Write(const void* ABuffer, int64_t ACount) = 0;
    virtual int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) = 0;

    int64_t Read(TBytes& ABuffer, int64_t AOffset, int64_t ACount);
    int64_t Write(const TBytes& ABuffer, int64_t AOffset, int64_t ACount);
    int64_t Read(TBytes& ABuffer, int64_t ACount) { return Read(ABuffer, 0, ACount); }
    int64_t Write(const TBytes& ABuffer, int64_t ACount) { return Write(ABuffer, 0, ACount); }

    // Raise EReadError "Stream read error" / EWriteError "Stream write error".
    void ReadBuffer(void* ABuffer, int64_t ACount);
    void WriteBuffer(const void* ABuffer, int64_t ACount);
    void ReadBuffer(TBytes& ABuffer, int64_t ACount);
    void WriteBuffer(const TBytes& ABuffer, int64_t ACount);

    // Copies ACount bytes from ASource; a count of 0 copies all of ASource
    // from its start. Returns the count copied.
    int64_t CopyFrom(TStream& ASource, int64_t ACount = 0);

    int64_t Position();
    void SetPosition(int64_t AValue) { Seek(AValue, soBeginning); }
    virtual int64_t Size();
    // The base raises; streams that can be resized override it.
    virtual void SetSize(int64_t ANewSize);
};

//--- Memory streams ------------------------------------------------------------

// A stream over a block of memory. Positions past the end read nothing; a
// negative position reads and writes nothing.
class TCustomMemoryStream : public TStream {
public:
    using TStream::Read;
    int64_t Read(void* ABuffer, int64_t ACount) override;
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
    int64_t Size() override { return FSize; }

    // Writes the whole content (from the start, whatever the position).
    void SaveToStream(TStream& AStream);
    void SaveToFile(const String& AFileName);

    void* Memory() const { return FMemory; }

protected:
    void SetPointer(void* APtr, int64_t ASize);
    int64_t CurrentPosition() const { return FPosition; }
    void SetCurrentPosition(int64_t AValue) { FPosition = AValue; }
    int64_t CurrentSize() const { return FSize; }
    void SetCurrentSize(int64_t AValue) { FSize = AValue; }

private:
    void* FMemory = nullptr;
    int64_t FSize = 0;
    int64_t FPosition = 0;
};

// A memory stream that owns its memory and grows when written past its end
// (a gap left by seeking past the end reads as zeros).
class TMemoryStream : public TCustomMemoryStream {
public:
    TMemoryStream() = default;
    ~TMemoryStream() override;

    using TStream::Write;
    int64_t Write(const void* ABuffer, int64_t ACount) override;
    // Keeps the position unless it lies beyond the new end.
    void SetSize(int64_t ANewSize) override;
    // Empties the stream and releases the memory.
    void Clear();
    // Replaces the content by all of AStream (read from its start).
    void LoadFromStream(TStream& AStream);
    void LoadFromFile(const String& AFileName);

    int64_t Capacity() const { return FCapacity; }
    void SetCapacity(int64_t ANewCapacity);

protected:
    // Returns memory for ANewCapacity bytes (keeping the content), which it
    // may round up; 0 releases it.
    virtual void* Realloc(int64_t& ANewCapacity);
    // For subclasses that keep the memory themselves: take over a block
    // they hold (nullptr before they release it).
    void AdoptMemory(void* APtr, int64_t ASize, int64_t ACapacity);

private:
    int64_t FCapacity = 0;
};

// A memory stream over a TBytes; Bytes() holds exactly Size() bytes.
class TBytesStream : public TMemoryStream {
public:
    explicit TBytesStream(TBytes ABytes = TBytes());
    ~TBytesStream() override;

    const TBytes& Bytes() const { return FBytes; }

protected:
    void* Realloc(int64_t& ANewCapacity) override;

private:
    TBytes FBytes;
};

// The bytes of a String (UTF-8).
class TStringStream : public TBytesStream {
public:
    explicit TStringStream(const String& AString = String());
    explicit TStringStream(const TBytes& ABytes) : TBytesStream(ABytes) {}

    // The whole content as text.
    String DataString() const;
    // Up to ACount bytes from the position, as text.
    String ReadString(int64_t ACount);
    void WriteString(const String& AString);
};

//--- Handle and file streams ---------------------------------------------------

// A stream over an open file descriptor, which it does not close. Read and
// Write return the count moved (0 on an error).
class THandleStream : public TStream {
public:
    explicit THandleStream(int AHandle) : FHandle(AHandle) {}

    using TStream::Read;
    using TStream::Write;
    int64_t Read(void* ABuffer, int64_t ACount) override;
    int64_t Write(const void* ABuffer, int64_t ACount) override;
    // -1 on an error.
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
    // Truncates or extends the file and moves the position to ANewSize;
    // raises EStreamError with the system's text on failure.
    void SetSize(int64_t ANewSize) override;

    int Handle() const { return FHandle; }

protected:
    int FHandle;
};

// Open modes: one access mode, or'ed with one sharing mode.
inline constexpr uint16_t fmCreate = 0xFF00;
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
// With fmCreate: only a new file; an existing one (or a link of that name)
// fails the open.
inline constexpr uint16_t fmExclusive = 0x0004;
inline constexpr uint16_t fmShareCompat = 0x0000;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;

inline constexpr const char* SFCreateErrorEx = "Cannot create file \"%s\". %s";
inline constexpr const char* SFOpenErrorEx = "Cannot open file \"%s\". %s";

// A named file. fmCreate makes a new file or empties an existing one (for
// reading and writing), fmCreate or fmExclusive makes a new file only; the
// other modes open an existing file. Failures
// raise EFCreateError "Cannot create file "<full name>". <system text>" or
// EFOpenError "Cannot open file ...".
//
// Sharing modes are advisory on Linux and only bind other openers that ask
// for them: they are approximated with flock on the open file, so they hold
// between streams of this process as well as between processes.
// fmShareExclusive, and fmShareDenyWrite with write access, take an
// exclusive lock; fmShareDenyWrite for reading takes a shared lock;
// fmShareCompat, fmShareDenyRead and fmShareDenyNone take none. A conflicting
// lock fails the open at once.
class TFileStream : public THandleStream {
public:
    TFileStream(const String& AFileName, uint16_t AMode, uint32_t ARights = 0666);
    ~TFileStream() override;

    const String& FileName() const { return FFileName; }

private:
    String FFileName;
};

}  // namespace qzv
