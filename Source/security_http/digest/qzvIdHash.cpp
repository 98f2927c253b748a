/*
 * Turns text, bytes, memory pieces or a stream into a digest by leading the public calls to one of
 * two virtual steps. Text and memory go to ComputeDigestOfPieces, streams go to ComputeDigest with
 * a byte count settled beforehand, and the hex variants pass the result on to DigestToHex. The
 * hook class carries out both steps as open, feed and finish on a library context. The class with
 * native code chooses between hooks and its own code on each call, and its native side sees memory
 * as a stream laid over the pieces.
 */
#include "security_http/digest/qzvIdHash.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// The hook path reads and feeds a stream in pieces of this size.
constexpr int64_t KHookReadSize = 2048;

constexpr char KHexDigits[] = "0123456789ABCDEF";

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

// Two digits a byte, high half first, so 0x0A gives "0A"; a length of zero gives an empty string
// and reads nothing.
String BytesToUpperHex(const uint8_t* AData, size_t ALength) {
    String LResult(ALength * 2, '\0');
    for (size_t I = 0; I < ALength; ++I) {
        LResult[2 * I] = KHexDigits[AData[I] >> 4];
        LResult[2 * I + 1] = KHexDigits[AData[I] & 0x0F];
    }
    return LResult;
}

// Reads a sequence of memory pieces as one stream, without copying them.
class TPiecesStream : public TStream {
public:
    explicit TPiecesStream(std::span<const TIdBytesPiece> APieces) : FPieces(APieces) {
        // The total is summed once here, while the pieces themselves stay with the caller and must
        // outlive this stream.
        for (const TIdBytesPiece& P : FPieces) FSize += static_cast<int64_t>(P.size());
    }

    using TStream::Read;
    using TStream::Write;
    // One call may cross pieces: with pieces of 3 and 5 bytes, a read of 4 takes 3 and then 1,
    // leaving FPiece and FOffset both at 1. The result is short only when the pieces run out.
    int64_t Read(void* ABuffer, int64_t ACount) override {
        uint8_t* LOut = static_cast<uint8_t*>(ABuffer);
        int64_t LDone = 0;
        while (LDone < ACount && FPiece < FPieces.size()) {
            const TIdBytesPiece& P = FPieces[FPiece];
            size_t LTake = std::min<size_t>(P.size() - FOffset, static_cast<size_t>(ACount - LDone));
            // An empty piece may carry a null pointer, which memcpy must not be given even for
            // zero bytes.
            if (LTake > 0) std::memcpy(LOut + LDone, P.data() + FOffset, LTake);
            LDone += static_cast<int64_t>(LTake);
            FOffset += LTake;
            // An empty piece meets this test at once, so the loop moves past it instead of
            // spinning.
            if (FOffset == P.size()) {
                ++FPiece;
                FOffset = 0;
            }
        }
        FPosition += LDone;
        return LDone;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        // Only asked for the position and the size.
        if (AOffset == 0 && AOrigin == soCurrent) return FPosition;
        if (AOffset == 0 && AOrigin == soEnd) return FSize;
        throw EStreamError("Stream seek error");
    }
    int64_t Size() override { return FSize; }

private:
    std::span<const TIdBytesPiece> FPieces;
    size_t FPiece = 0;
    size_t FOffset = 0;
    int64_t FPosition = 0;
    int64_t FSize = 0;
};

}  // namespace

int64_t ReadStreamFully(TStream* AStream, void* ABuffer, int64_t ACount) {
    uint8_t* LOut = static_cast<uint8_t*>(ABuffer);
    int64_t LDone = 0;
    while (LDone < ACount) {
        // A stream may hand over less than asked before its end, so only a result of zero or less
        // stops the loop.
        int64_t LRead = AStream->Read(LOut + LDone, ACount - LDone);
        if (LRead <= 0) break;
        LDone += LRead;
    }
    return LDone;
}

String WordsToHex(const TIdBytes& ADigest, int32_t AWordCount) {
    // A negative word count becomes 0 and a count beyond the digest is cut to its size: 5 words of
    // a 20-byte digest give 40 digits, an empty digest gives none.
    size_t LCount = std::min<size_t>(ADigest.size(), static_cast<size_t>(std::max(AWordCount, 0)) * 4);
    return BytesToUpperHex(ADigest.data(), LCount);
}

//--- TIdHash -----------------------------------------------------------------------

TIdBytes TIdHash::HashString(const String& ASrc, const IIdTextEncodingPtr& ADestEncoding) {
    return HashBytes(TextToIdBytes(ASrc, ADestEncoding));
}

String TIdHash::HashStringAsHex(const String& AStr, const IIdTextEncodingPtr& ADestEncoding) {
    return DigestToHex(HashString(AStr, ADestEncoding));
}

TIdBytes TIdHash::HashBytes(const TIdBytes& ASrc) {
    const TIdBytesPiece LPieces[1] = {TIdBytesPiece(ASrc.data(), ASrc.size())};
    return ComputeDigestOfPieces(LPieces);
}

String TIdHash::HashBytesAsHex(const TIdBytes& ASrc) { return DigestToHex(HashBytes(ASrc)); }

TIdBytes TIdHash::HashPieces(std::initializer_list<TIdBytesPiece> APieces) {
    return ComputeDigestOfPieces(std::span<const TIdBytesPiece>(APieces.begin(), APieces.size()));
}

TIdBytes TIdHash::HashStream(TStream* AStream) { return HashStream(AStream, -1, -1); }

String TIdHash::HashStreamAsHex(TStream* AStream) { return DigestToHex(HashStream(AStream)); }

TIdBytes TIdHash::HashStream(TStream* AStream, int64_t AStartPos, int64_t ASize) {
    if (AStartPos >= 0) AStream->SetPosition(AStartPos);
    // The position must be set before this, as the rest is measured from it. With size 100,
    // position 30 and ASize 50, 70 bytes are left and 50 are hashed; a position past the end
    // counts as 0 bytes.
    int64_t LCount = std::max<int64_t>(AStream->Size() - AStream->Position(), 0);
    if (ASize >= 0) LCount = std::min(LCount, ASize);
    return ComputeDigest(AStream, LCount);
}

String TIdHash::HashStreamAsHex(TStream* AStream, int64_t AStartPos, int64_t ASize) {
    return DigestToHex(HashStream(AStream, AStartPos, ASize));
}

TIdBytes TIdHash::ComputeDigestOfPieces(std::span<const TIdBytesPiece> APieces) {
    TPiecesStream LStream(APieces);
    // LStream and its view of the pieces live only for this call, so ComputeDigest must not keep
    // the pointer.
    return ComputeDigest(&LStream, LStream.Size());
}

//--- TIdHashIntF -------------------------------------------------------------------

TIdHashIntCtx TIdHashIntF::OpenCheckedContext() {
    // Without the library the hooks would fail as a library error; the
    // caller is better told that the algorithm is missing.
    if (!ClassIsIntfAvailable()) throw EIdHashNotAvailable(Format(RSHashNotAvailable, {AlgorithmName()}));
    TIdHashIntCtx LContext = OpenDigestContext();
    // The default hooks open nothing: an empty digest would be a wrong
    // result reported as success.
    if (!LContext) throw EIdHashNotAvailable(Format(RSHashNotAvailable, {AlgorithmName()}));
    return LContext;
}

namespace {

// Opens a context, lets AFeed fill it and finishes it; the context is
// finished (released) also when feeding raises.
template <class F>
TIdBytes DigestWithContext(TIdHashIntCtx AContext, F AFeed) {
    try {
        AFeed(AContext);
    } catch (...) {
        // A second failure while releasing is dropped so that the exception from feeding is the
        // one the caller sees.
        try {
            FinishDigest(AContext);
        } catch (...) {
        }
        throw;
    }
    // Outside the try block on purpose: if finishing itself raises, the same context is not
    // finished twice.
    return FinishDigest(AContext);
}

}  // namespace

TIdBytes TIdHashIntF::ComputeDigest(TStream* AStream, int64_t ACount) {
    return DigestWithContext(OpenCheckedContext(), [&](TIdHashIntCtx AContext) {
        // Nothing is fed for a zero count, and the context still gets finished, which gives the
        // digest of the empty message.
        if (ACount <= 0) return;
        // The buffer is no larger than the data: 100 bytes need 100, while 5000 bytes go through
        // 2048 as pieces of 2048, 2048 and 904.
        TIdBytes LBuffer(static_cast<size_t>(std::min(ACount, KHookReadSize)));
        int64_t LLeft = ACount;
        while (LLeft > 0) {
            int64_t LWant = std::min(LLeft, KHookReadSize);
            int64_t LRead = ReadStreamFully(AStream, LBuffer.data(), LWant);
            if (LRead <= 0) break;
            FeedDigest(AContext, LBuffer.data(), static_cast<size_t>(LRead));
            if (LRead < LWant) break;
            LLeft -= LRead;
        }
    });
}

TIdBytes TIdHashIntF::ComputeDigestOfPieces(std::span<const TIdBytesPiece> APieces) {
    return DigestWithContext(OpenCheckedContext(), [&](TIdHashIntCtx AContext) {
        for (const TIdBytesPiece& P : APieces) {
            if (!P.empty()) FeedDigest(AContext, P.data(), P.size());
        }
    });
}

String TIdHashIntF::DigestToHex(const TIdBytes& ADigest) { return BytesToUpperHex(ADigest.data(), ADigest.size()); }

//--- TIdHashNativeAndIntF ----------------------------------------------------------

TIdBytes TIdHashNativeAndIntF::ComputeDigestNatively(TStream*, int64_t) { return TIdBytes(); }

TIdBytes TIdHashNativeAndIntF::ComputeDigest(TStream* AStream, int64_t ACount) {
    if (ClassIsIntfAvailable()) return TIdHashIntF::ComputeDigest(AStream, ACount);
    return ComputeDigestNatively(AStream, ACount);
}

TIdBytes TIdHashNativeAndIntF::ComputeDigestOfPieces(std::span<const TIdBytesPiece> APieces) {
    if (ClassIsIntfAvailable()) return TIdHashIntF::ComputeDigestOfPieces(APieces);
    // The base version is named to step past the hook path. It wraps the pieces in a stream and
    // calls the virtual ComputeDigest, which asks for availability again and then goes to
    // ComputeDigestNatively.
    return TIdHash::ComputeDigestOfPieces(APieces);
}

}  // namespace qzv
