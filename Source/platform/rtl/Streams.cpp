/*
 * Implements streams over memory, file descriptors and named files. The base class builds its
 * checked transfers, block copy and size query from the virtual Read, Write and Seek. Memory
 * streams share one pointer, size and position; a change of capacity asks the virtual Realloc for
 * a block and then records pointer, size and capacity together, which lets TBytesStream keep its
 * bytes in a vector. File streams add opening, an advisory lock and closing, and otherwise work as
 * handle streams.
 */
#include "platform/rtl/Streams.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

int64_t TStream::Read(TBytes& ABuffer, int64_t AOffset, int64_t ACount) {
    // Returns before the assertion, so the offset is not checked when nothing is to be moved.
    if (ACount <= 0) return 0;
    QZV_ASSERT(AOffset >= 0 && static_cast<uint64_t>(AOffset + ACount) <= ABuffer.size());
    return Read(ABuffer.data() + AOffset, ACount);
}

int64_t TStream::Write(const TBytes& ABuffer, int64_t AOffset, int64_t ACount) {
    if (ACount <= 0) return 0;
    QZV_ASSERT(AOffset >= 0 && static_cast<uint64_t>(AOffset + ACount) <= ABuffer.size());
    return Write(ABuffer.data() + AOffset, ACount);
}

void TStream::ReadBuffer(void* ABuffer, int64_t ACount) {
    // Asks once and does not collect partial reads: a short count raises, and the bytes that did
    // arrive have been consumed.
    if (ACount != 0 && Read(ABuffer, ACount) != ACount) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* ABuffer, int64_t ACount) {
    if (ACount != 0 && Write(ABuffer, ACount) != ACount) throw EWriteError("Stream write error");
}

void TStream::ReadBuffer(TBytes& ABuffer, int64_t ACount) {
    // Unlike the pointer overload, which hands a negative count to Read, this one treats it as
    // nothing to do.
    if (ACount <= 0) return;
    QZV_ASSERT(static_cast<uint64_t>(ACount) <= ABuffer.size());
    ReadBuffer(ABuffer.data(), ACount);
}

void TStream::WriteBuffer(const TBytes& ABuffer, int64_t ACount) {
    if (ACount <= 0) return;
    QZV_ASSERT(static_cast<uint64_t>(ACount) <= ABuffer.size());
    WriteBuffer(ABuffer.data(), ACount);
}

int64_t TStream::CopyFrom(TStream& ASource, int64_t ACount) {
    constexpr int64_t KBlock = 1 << 20;
    // An empty source leaves the count at 0, and the loop below is skipped.
    if (ACount == 0) {
        ASource.SetPosition(0);
        ACount = ASource.Size();
    }
    const int64_t LTotal = ACount;
    // At most one block of 1 MiB, or less for a small copy. 2.5 MiB goes in three rounds of 1, 1
    // and 0.5 MiB.
    TBytes LBuffer(static_cast<size_t>(std::min(ACount, KBlock)));
    while (ACount > 0) {
        int64_t N = std::min(ACount, KBlock);
        // Raises when the source ends early; blocks written before that stay in this stream.
        ASource.ReadBuffer(LBuffer.data(), N);
        WriteBuffer(LBuffer.data(), N);
        ACount -= N;
    }
    return LTotal;
}

int64_t TStream::Position() { return Seek(0, soCurrent); }

int64_t TStream::Size() {
    // Measures by seeking to the end, so the old position has to be put back afterwards.
    int64_t LPos = Seek(0, soCurrent);
    int64_t LSize = Seek(0, soEnd);
    Seek(LPos, soBeginning);
    return LSize;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream does not support resizing"); }

//--- Helpers -------------------------------------------------------------------

namespace {

String ErrnoText(int AError) {
    char LBuffer[256];
    // GNU strerror_r returns the text, which may or may not be LBuffer.
    return String(strerror_r(AError, LBuffer, sizeof(LBuffer)));
}

// What a sharing conflict says on the platform.
constexpr const char* KSharingViolation =
    "The process cannot access the file because it is being used by another process";

}  // namespace

//--- TCustomMemoryStream -------------------------------------------------------

int64_t TCustomMemoryStream::Read(void* ABuffer, int64_t ACount) {
    if (FPosition < 0 || ACount <= 0) return 0;
    // Zero or negative at or past the end, where Seek may have left the position.
    int64_t N = FSize - FPosition;
    if (N <= 0) return 0;
    if (N > ACount) N = ACount;
    std::memcpy(ABuffer, static_cast<const uint8_t*>(FMemory) + FPosition, static_cast<size_t>(N));
    FPosition += N;
    return N;
}

// Does not limit the result: the position may lie past the end or below zero, and Read and Write
// deal with that. In a stream of 10 bytes, soEnd with -4 gives 6.
int64_t TCustomMemoryStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
    switch (AOrigin) {
        case soBeginning: FPosition = AOffset; break;
        case soCurrent: FPosition += AOffset; break;
        case soEnd: FPosition = FSize + AOffset; break;
    }
    return FPosition;
}

void TCustomMemoryStream::SaveToStream(TStream& AStream) {
    if (FSize != 0) AStream.WriteBuffer(FMemory, FSize);
}

void TCustomMemoryStream::SaveToFile(const String& AFileName) {
    TFileStream LStream(AFileName, fmCreate);
    SaveToStream(LStream);
}

// Leaves the position and any capacity alone; callers adjust those themselves.
void TCustomMemoryStream::SetPointer(void* APtr, int64_t ASize) {
    FMemory = APtr;
    FSize = ASize;
}

//--- TMemoryStream -------------------------------------------------------------

TMemoryStream::~TMemoryStream() { std::free(Memory()); }

// Returns the block without recording it. SetCapacity must store both the pointer and the
// capacity, which may come back larger than asked.
void* TMemoryStream::Realloc(int64_t& ANewCapacity) {
    constexpr int64_t KMemoryDelta = 0x2000;
    if (ANewCapacity <= 0) {
        std::free(Memory());
        ANewCapacity = 0;
        return nullptr;
    }
    if (ANewCapacity > FCapacity) {
        // Grow by at least half again, so that writes in small pieces stay
        // linear, in whole blocks of 8 KiB.
        ANewCapacity = std::max(ANewCapacity, FCapacity + FCapacity / 2);
        // Rounds up by masking, which needs a power of two. With a capacity of 8192 and a request
        // for 8193, the line above gives 12288 and this one 16384. Shrinking is not rounded.
        ANewCapacity = (ANewCapacity + KMemoryDelta - 1) & ~(KMemoryDelta - 1);
    }
    if (ANewCapacity == FCapacity) return Memory();
    // On failure realloc keeps the old block, so after the exception the stream still has its
    // content, size and capacity.
    void* LMemory = std::realloc(Memory(), static_cast<size_t>(ANewCapacity));
    if (!LMemory) throw EOutOfMemory("Out of memory while expanding memory stream");
    return LMemory;
}

void TMemoryStream::AdoptMemory(void* APtr, int64_t ASize, int64_t ACapacity) {
    SetPointer(APtr, ASize);
    FCapacity = ACapacity;
}

void TMemoryStream::SetCapacity(int64_t ANewCapacity) {
    if (ANewCapacity < 0) ANewCapacity = 0;
    void* LMemory = Realloc(ANewCapacity);
    // A capacity below the size cuts the content. The pointer is stored even if the size stays,
    // since the block may have moved.
    SetPointer(LMemory, std::min(CurrentSize(), ANewCapacity));
    FCapacity = ANewCapacity;
}

int64_t TMemoryStream::Write(const void* ABuffer, int64_t ACount) {
    const int64_t LPosition = CurrentPosition();
    if (LPosition < 0 || ACount <= 0) return 0;
    const int64_t LEnd = LPosition + ACount;
    const int64_t LOldSize = CurrentSize();
    if (LEnd > LOldSize) {
        // Comes before any use of Memory(), which may change here.
        if (LEnd > FCapacity) SetCapacity(LEnd);
        // Size 4, position 10 and a write of 2 bytes: bytes 4 to 9 become zero and the size
        // becomes 12.
        if (LPosition > LOldSize)
            std::memset(static_cast<uint8_t*>(Memory()) + LOldSize, 0, static_cast<size_t>(LPosition - LOldSize));
        SetCurrentSize(LEnd);
    }
    std::memcpy(static_cast<uint8_t*>(Memory()) + LPosition, ABuffer, static_cast<size_t>(ACount));
    SetCurrentPosition(LEnd);
    return ACount;
}

void TMemoryStream::SetSize(int64_t ANewSize) {
    if (ANewSize < 0) ANewSize = 0;
    const int64_t LOldPosition = CurrentPosition();
    const int64_t LOldSize = CurrentSize();
    SetCapacity(ANewSize);
    // realloc does not clear what it adds, so the new part is zeroed here.
    if (ANewSize > LOldSize)
        std::memset(static_cast<uint8_t*>(Memory()) + LOldSize, 0, static_cast<size_t>(ANewSize - LOldSize));
    SetCurrentSize(ANewSize);
    if (LOldPosition > ANewSize) Seek(0, soEnd);
}

void TMemoryStream::Clear() {
    SetCapacity(0);
    SetCurrentSize(0);
    // SetCapacity(0) frees the block but does not touch the position.
    SetCurrentPosition(0);
}

void TMemoryStream::LoadFromStream(TStream& AStream) {
    AStream.SetPosition(0);
    const int64_t LCount = AStream.Size();
    // Sized first so that the read below has room. The position stays where it was unless it lies
    // past the new end.
    SetSize(LCount);
    if (LCount != 0) AStream.ReadBuffer(Memory(), LCount);
}

void TMemoryStream::LoadFromFile(const String& AFileName) {
    // Takes a shared lock: other such readers can open the file too, while a holder of an
    // exclusive lock makes this fail.
    TFileStream LStream(AFileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(LStream);
}

//--- TBytesStream and TStringStream --------------------------------------------

TBytesStream::TBytesStream(TBytes ABytes) : FBytes(std::move(ABytes)) {
    const int64_t LSize = static_cast<int64_t>(FBytes.size());
    // The stream works directly on the vector's storage, so each resize must pass through Realloc
    // to renew the pointer.
    AdoptMemory(FBytes.data(), LSize, LSize);
}

// Runs before the base destructor, which frees Memory(). Without the nullptr it would free storage
// that belongs to the vector.
TBytesStream::~TBytesStream() { AdoptMemory(nullptr, 0, 0); }

void* TBytesStream::Realloc(int64_t& ANewCapacity) {
    // Exactly the requested size, so that Bytes() holds the content only;
    // the vector grows geometrically by itself.
    if (ANewCapacity < 0) ANewCapacity = 0;
    FBytes.resize(static_cast<size_t>(ANewCapacity));
    return FBytes.data();
}

TStringStream::TStringStream(const String& AString) : TBytesStream(TBytes(AString.begin(), AString.end())) {}

String TStringStream::DataString() const { return String(Bytes().begin(), Bytes().end()); }

String TStringStream::ReadString(int64_t ACount) {
    const int64_t LAvailable = CurrentSize() - CurrentPosition();
    if (ACount > LAvailable) ACount = LAvailable;
    // The position needs its own test: at -2 in a stream of 5 bytes LAvailable is 7, yet nothing
    // can be read.
    if (ACount <= 0 || CurrentPosition() < 0) return String();
    String LResult(static_cast<size_t>(ACount), '\0');
    Read(LResult.data(), ACount);
    return LResult;
}

void TStringStream::WriteString(const String& AString) { Write(AString.data(), static_cast<int64_t>(AString.size())); }

//--- THandleStream ---------------------------------------------------------------

int64_t THandleStream::Read(void* ABuffer, int64_t ACount) {
    if (ACount <= 0) return 0;
    ssize_t N;
    do {
        N = ::read(FHandle, ABuffer, static_cast<size_t>(ACount));
    } while (N < 0 && errno == EINTR);
    // An error looks like the end of the file here; ReadBuffer turns either into EReadError if
    // bytes are missing.
    return N < 0 ? 0 : N;
}

int64_t THandleStream::Write(const void* ABuffer, int64_t ACount) {
    if (ACount <= 0) return 0;
    // A regular file takes everything at once unless the disk is full; keep
    // going after a short write so that only a real failure shows.
    int64_t LDone = 0;
    while (LDone < ACount) {
        ssize_t N = ::write(FHandle, static_cast<const uint8_t*>(ABuffer) + LDone, static_cast<size_t>(ACount - LDone));
        if (N < 0 && errno == EINTR) continue;
        // Stopping on 0 as well keeps the loop from spinning without progress. The caller sees a
        // count below ACount.
        if (N <= 0) break;
        LDone += N;
    }
    return LDone;
}

int64_t THandleStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
    int LWhence = AOrigin == soBeginning ? SEEK_SET : (AOrigin == soCurrent ? SEEK_CUR : SEEK_END);
    off_t R = ::lseek(FHandle, static_cast<off_t>(AOffset), LWhence);
    return R < 0 ? -1 : static_cast<int64_t>(R);
}

void THandleStream::SetSize(int64_t ANewSize) {
    // A negative size skips ftruncate, so errno says nothing about it and EINVAL is used.
    if (ANewSize < 0 || ::ftruncate(FHandle, static_cast<off_t>(ANewSize)) != 0)
        throw EStreamError("Stream size change error: " + ErrnoText(ANewSize < 0 ? EINVAL : errno));
    // ftruncate leaves the file offset where it was.
    Seek(ANewSize, soBeginning);
}

//--- TFileStream -------------------------------------------------------------------

namespace {

// Opens AFileName as AMode asks; returns the descriptor, or -1 with
// AErrorText set.
int OpenFile(const String& AFileName, uint16_t AMode, uint32_t ARights, String& AErrorText) {
    // fmCreate is several bits, so all of them must be present.
    const bool LCreate = (AMode & fmCreate) == fmCreate;
    const uint16_t LAccess = LCreate ? fmOpenReadWrite : static_cast<uint16_t>(AMode & 3);
    uint16_t LShare = AMode & 0xF0;
    // 0xFFFF leaves 0xF0 in LShare, which is none of the sharing modes; it is mapped to the
    // exclusive one.
    if (LCreate && (AMode & 0xFF) == 0xFF) LShare = fmShareExclusive;  // an old-style $FFFF
    // O_CLOEXEC keeps a program started by this process from inheriting the descriptor, and the
    // lock with it.
    int LFlags = O_CLOEXEC | (LAccess == fmOpenRead ? O_RDONLY : (LAccess == fmOpenWrite ? O_WRONLY : O_RDWR));
    // Created files are emptied only once the lock is held, so that a
    // conflicting opener's file is left alone.
    if (LCreate) LFlags |= O_CREAT;
    // 0xFFFF contains the fmExclusive bit as well; without the last test it would fail on an
    // existing file.
    if (LCreate && (AMode & fmExclusive) && (AMode & 0xFF) != 0xFF) LFlags |= O_EXCL;
    int LHandle;
    do {
        LHandle = ::open(AFileName.c_str(), LFlags, static_cast<mode_t>(ARights));
    } while (LHandle < 0 && errno == EINTR);
    if (LHandle < 0) {
        AErrorText = ErrnoText(errno);
        return -1;
    }
    struct stat LStat;
    // Opening a directory for reading succeeds on Linux, so it is turned down here.
    if (::fstat(LHandle, &LStat) == 0 && S_ISDIR(LStat.st_mode)) {
        ::close(LHandle);
        AErrorText = ErrnoText(EISDIR);
        return -1;
    }
    int LLock = 0;
    if (LShare == fmShareExclusive || (LShare == fmShareDenyWrite && LAccess != fmOpenRead))
        LLock = LOCK_EX;
    else if (LShare == fmShareDenyWrite)
        LLock = LOCK_SH;
    if (LLock != 0) {
        int R;
        do {
            // LOCK_NB makes a conflict return EWOULDBLOCK at once instead of waiting for the
            // holder.
            R = ::flock(LHandle, LLock | LOCK_NB);
        } while (R != 0 && errno == EINTR);
        if (R != 0) {
            // Saved first, because close may change errno.
            int LError = errno;
            ::close(LHandle);
            AErrorText = LError == EWOULDBLOCK ? String(KSharingViolation) : ErrnoText(LError);
            return -1;
        }
    }
    if (LCreate && ::ftruncate(LHandle, 0) != 0) {
        AErrorText = ErrnoText(errno);
        ::close(LHandle);
        return -1;
    }
    return LHandle;
}

}  // namespace

// Starts with -1 as no file is open yet. If the constructor raises, the destructor does not run;
// OpenFile has by then closed what it opened.
TFileStream::TFileStream(const String& AFileName, uint16_t AMode, uint32_t ARights) : THandleStream(-1) {
    String LError;
    FHandle = OpenFile(AFileName, AMode, ARights, LError);
    if (FHandle < 0) {
        if ((AMode & fmCreate) == fmCreate) throw EFCreateError(Format(SFCreateErrorEx, {ExpandFileName(AFileName), LError}));
        throw EFOpenError(Format(SFOpenErrorEx, {ExpandFileName(AFileName), LError}));
    }
    // The name as given; the error texts use the expanded one.
    FFileName = AFileName;
}

TFileStream::~TFileStream() {
    // Closing also gives up the flock, unless a duplicate of the descriptor is still open.
    if (FHandle >= 0) ::close(FHandle);
}

}  // namespace qzv
