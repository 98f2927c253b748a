/*
 * Skips or rewrites the wrapper around deflate data so that the concrete class's InflateStream or
 * DecompressStream can take it. The gzip and HTTP paths start at the input's current position,
 * which must be the first header byte. The gzip path also needs an input that can be written and
 * resized.
 */
#include "security_http/http/qzvIdZLibCompressorBase.h"

#include "foundation/core/qzvIdException.h"

namespace qzv {

namespace {

// gzip header flags (RFC 1952 section 2.3.1).
constexpr uint8_t KFlagHeaderCRC = 0x02;
constexpr uint8_t KFlagExtra = 0x04;
constexpr uint8_t KFlagName = 0x08;
constexpr uint8_t KFlagComment = 0x10;

uint8_t ReadByte(TStream& AStream) {
    uint8_t LByte = 0;
    AStream.ReadBuffer(&LByte, 1);
    return LByte;
}

// Up to and including the next zero byte.
void SkipZeroTerminated(TStream& AStream) {
    while (ReadByte(AStream) != 0) {
    }
}

}  // namespace

void TIdZLibCompressorBase::DecompressDeflateStream(TStream& AInStream, TStream& AOutStream) {
    AInStream.Seek(10, soCurrent);
    InflateStream(AInStream, AOutStream);
}

void TIdZLibCompressorBase::DecompressGZipStream(TStream& AInStream, TStream& AOutStream) {
    AInStream.Seek(3, soCurrent);  // ID1, ID2, CM
    const uint8_t LFlags = ReadByte(AInStream);
    AInStream.Seek(6, soCurrent);  // MTIME, XFL, OS
    if (LFlags & KFlagExtra) {
        uint8_t LLength[2];
        AInStream.ReadBuffer(LLength, 2);
        // The length is little-endian: bytes 0x05 0x01 give 5 + 256 = 261 bytes to skip.
        AInStream.Seek(LLength[0] | (LLength[1] << 8), soCurrent);
    }
    // The optional fields have a fixed order (extra, name, comment, header CRC), so these tests
    // must keep it.
    if (LFlags & KFlagName) SkipZeroTerminated(AInStream);
    if (LFlags & KFlagComment) SkipZeroTerminated(AInStream);
    if (LFlags & KFlagHeaderCRC) AInStream.Seek(2, soCurrent);

    // The deflate data preceded by a zlib header, without the CRC32 and
    // ISIZE trailer.
    static const uint8_t KZlibHeader[2] = {0x78, 0x9C};
    // At least ten header bytes lie behind this position, so the two overwritten here are never
    // compressed data.
    AInStream.Seek(-2, soCurrent);
    AInStream.WriteBuffer(KZlibHeader, 2);
    AInStream.Seek(-2, soCurrent);
    AInStream.SetSize(AInStream.Size() - 8);
    InflateStream(AInStream, AOutStream);
}

void TIdZLibCompressorBase::DecompressHTTPDeflate(TStream& AInStream, TStream& AOutStream) {
    const int64_t LPosition = AInStream.Position();
    uint8_t LHeader[2] = {0, 0};
    // For example 0x78 0x9C gives 120 * 256 + 156 = 30876 = 31 * 996 and passes.
    if (AInStream.Read(LHeader, 2) != 2 || (LHeader[0] * 256 + LHeader[1]) % 31 != 0)
        throw EIdException(RSZLibInvalidHeader);
    AInStream.SetPosition(LPosition);
    InflateStream(AInStream, AOutStream);
    AInStream.SetPosition(LPosition);
}

void TIdZLibCompressorBase::DecompressFTPDeflate(TStream& AInStream, TStream& AOutStream, int32_t AWindowBits) {
    // 15 becomes 47; -15, zlib's form for raw deflate without a header, stays -15.
    DecompressStream(AInStream, AOutStream, AWindowBits > 0 ? AWindowBits + 32 : AWindowBits);
}

}  // namespace qzv
