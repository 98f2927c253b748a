// Message digests over byte arrays, texts and streams: the abstract digest,
// the digest computed through the hash hook table, and the digest that uses
// the hooks when the TLS library offers its algorithm and its own code
// otherwise.
//
// A hash object keeps running state: one object serves one computation at a
// time (any number in sequence).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "foundation/core/qzvIdGlobal.h"
#include "security_http/digest/qzvIdFIPS.h"

namespace qzv {

inline constexpr const char* RSHashNotAvailable = "Hash algorithm %s is not available";

// A digest asked for while its hooks cannot serve it (the TLS library not
// loaded, or without the algorithm).
QZV_DECLARE_EXCEPTION(EIdHashNotAvailable, EIdException);

using TIdBytesPiece = std::span<const uint8_t>;

class TIdHash : public TObject {
public:
    TIdHash() = default;

    // True here; the classes that depend on the TLS library answer for it.
    static bool IsAvailable() { return true; }

    // The text is converted with ADestEncoding (the library's default
    // encoding when none is given), then hashed.
    TIdBytes HashString(const String& ASrc, const IIdTextEncodingPtr& ADestEncoding = nullptr);
    String HashStringAsHex(const String& AStr, const IIdTextEncodingPtr& ADestEncoding = nullptr);
    TIdBytes HashBytes(const TIdBytes& ASrc);
    String HashBytesAsHex(const TIdBytes& ASrc);
    // The digest of the pieces one after the other, without joining them.
    TIdBytes HashPieces(std::initializer_list<TIdBytesPiece> APieces);
    // From the current position to the end.
    TIdBytes HashStream(TStream* AStream);
    String HashStreamAsHex(TStream* AStream);
    // AStartPos >= 0 positions the stream first; ASize >= 0 limits the count
    // to the smaller of ASize and what is left, a negative one hashes to the
    // end.
    TIdBytes HashStream(TStream* AStream, int64_t AStartPos, int64_t ASize);
    String HashStreamAsHex(TStream* AStream, int64_t AStartPos, int64_t ASize);

protected:
    // Digest of ACount bytes read from the stream's current position.
    virtual TIdBytes ComputeDigest(TStream* AStream, int64_t ACount) = 0;
    virtual String DigestToHex(const TIdBytes& ADigest) = 0;
    // Digest of bytes already in memory. The base reads them through a
    // stream over the pieces (no copy); the hook path feeds them directly.
    virtual TIdBytes ComputeDigestOfPieces(std::span<const TIdBytesPiece> APieces);
};

// Hex of the first 4 * AWordCount bytes of a digest.
String WordsToHex(const TIdBytes& ADigest, int32_t AWordCount);

// Reads until ACount bytes are in or the stream gives nothing more; returns
// the bytes read.
int64_t ReadStreamFully(TStream* AStream, void* ABuffer, int64_t ACount);

class TIdHashIntF : public TIdHash {
public:
    // Whether the hook path can serve the class; the algorithm classes
    // answer for their own algorithm.
    static bool IsIntfAvailable() { return DigestLibraryReady(); }
    static bool IsAvailable() { return IsIntfAvailable(); }

protected:
    // The class's digest-opening hook.
    virtual TIdHashIntCtx OpenDigestContext() = 0;
    // The name in EIdHashNotAvailable.
    virtual String AlgorithmName() const = 0;
    // Whether the hooks can serve this object's algorithm now, asked
    // through the object: the class's own IsIntfAvailable, or IsAvailable
    // for the classes that exist only through the library.
    virtual bool ClassIsIntfAvailable() const = 0;

    // The hook path: opened, fed in 2048-byte pieces, finished (the context
    // is finished also when reading or feeding raises).
    TIdBytes ComputeDigest(TStream* AStream, int64_t ACount) override;
    String DigestToHex(const TIdBytes& ADigest) override;
    TIdBytes ComputeDigestOfPieces(std::span<const TIdBytesPiece> APieces) override;

private:
    TIdHashIntCtx OpenCheckedContext();
};

class TIdHashNativeAndIntF : public TIdHashIntF {
protected:
    // Empty here; MD4, MD5 and SHA-1 compute it.
    virtual TIdBytes ComputeDigestNatively(TStream* AStream, int64_t ACount);

    // Through the hooks when the class's IsIntfAvailable says so, otherwise
    // natively; both give the same digest.
    TIdBytes ComputeDigest(TStream* AStream, int64_t ACount) override;
    TIdBytes ComputeDigestOfPieces(std::span<const TIdBytesPiece> APieces) override;
};

}  // namespace qzv
