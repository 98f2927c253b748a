#include "security_http/digest/qzvIdHMAC.h"

#include <algorithm>

#include "platform/win/Bcrypt.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// RFC 2104 section 2.
constexpr uint8_t KInnerPad = 0x36;
constexpr uint8_t KOuterPad = 0x5C;
// The largest block of the digests an HMAC is made of (SHA-512's).
constexpr size_t KMaxBlockSize = 128;

}  // namespace

//--- TIdHMACKeyBuilder -------------------------------------------------------------

TIdBytes TIdHMACKeyBuilder::Key(int32_t ASize) {
    TIdBytes LResult(static_cast<size_t>(std::max(ASize, 0)));
    if (!LResult.empty()) {
        win::NTSTATUS LStatus = win::BCryptGenRandom(nullptr, LResult.data(), static_cast<win::ULONG>(LResult.size()),
                                                     win::BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!win::BCRYPT_SUCCESS(LStatus)) throw EIdException(RSHMACRandomSourceFailed);
    }
    return LResult;
}

TIdBytes TIdHMACKeyBuilder::IV(int32_t ASize) { return Key(ASize); }

//--- TIdHMAC -----------------------------------------------------------------------

TIdHMAC::TIdHMAC(int32_t AHashSize, int32_t ABlockSize, const String& AHashName)
    : FHashSize(AHashSize), FBlockSize(ABlockSize), FHashName(AHashName) {}

TIdHMAC::~TIdHMAC() = default;

bool TIdHMAC::LibraryHMACAvailable() { return HMACLibraryReady(); }

TIdBytes TIdHMAC::HashValue(const TIdBytes& ABuffer, int32_t ATruncateTo) {
    if (LibraryHMACAvailable()) return ComputeLibraryHMAC(ABuffer, ATruncateTo);
    // The library route may have served when the object was made and be
    // gone now (library unloaded): the generic one needs its digest then.
    if (!FHash) FHash.reset(CreateHashObject());
    return ComputeGenericHMAC(ABuffer, ATruncateTo);
}

TIdBytes TIdHMAC::ComputeGenericHMAC(const TIdBytes& ABuffer, int32_t ATruncateTo) {
    // A key longer than the block is replaced by its digest, which the
    // caller then sees in Key.
    if (FKey.size() > static_cast<size_t>(FBlockSize)) FKey = FHash->HashBytes(FKey);

    // Both padded keys on the stack for the digests there are (SHA-512's
    // block of 128 bytes is the largest).
    const size_t LBlock = static_cast<size_t>(FBlockSize);
    uint8_t LOnStack[2 * KMaxBlockSize];
    TIdBytes LOnHeap;
    uint8_t* LInnerKey = LOnStack;
    if (LBlock > KMaxBlockSize) {
        LOnHeap.resize(2 * LBlock);
        LInnerKey = LOnHeap.data();
    }
    uint8_t* LOuterKey = LInnerKey + LBlock;
    for (size_t I = 0; I < LBlock; ++I) {
        const uint8_t LKeyByte = I < FKey.size() ? FKey[I] : 0;
        LInnerKey[I] = KInnerPad ^ LKeyByte;
        LOuterKey[I] = KOuterPad ^ LKeyByte;
    }
    const TIdBytes LInner = FHash->HashPieces({TIdBytesPiece(LInnerKey, LBlock), ABuffer});
    TIdBytes LResult = FHash->HashPieces({TIdBytesPiece(LOuterKey, LBlock), LInner});
    if (ATruncateTo >= 0) LResult.resize(static_cast<size_t>(ATruncateTo), 0);
    return LResult;
}

TIdBytes TIdHMAC::ComputeLibraryHMAC(const TIdBytes& ABuffer, int32_t ATruncateTo) {
    // A key longer than the block goes to the library unchanged: it reduces
    // it itself.
    TIdHMACIntCtx LContext = OpenLibraryHMAC(FKey);
    if (!LContext) throw EIdHashNotAvailable(Format(RSHashNotAvailable, {FHashName}));
    try {
        if (!ABuffer.empty()) FeedHMAC(LContext, ABuffer.data(), ABuffer.size());
    } catch (...) {
        try {
            FinishHMAC(LContext);
        } catch (...) {
        }
        throw;
    }
    TIdBytes LResult = FinishHMAC(LContext);
    if (ATruncateTo >= 0 && static_cast<size_t>(ATruncateTo) < LResult.size()) {
        LResult.resize(static_cast<size_t>(ATruncateTo));
    }
    return LResult;
}

}  // namespace qzv
