// The abstract compressor: the stream operations a concrete compressor over
// zlib provides, and the gzip and zlib header handling built on them.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdBaseComponent.h"
#include "platform/rtl/Streams.h"

namespace qzv {

inline constexpr const char* RSZLibInvalidHeader = "Error - invalid header";

class TIdIOHandler;

class TIdZLibCompressorBase : public TIdBaseComponent {
public:
    explicit TIdZLibCompressorBase(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}

    // True in the base.
    virtual bool IsReady() const { return true; }

    // zlib-format compression and decompression.
    virtual void DeflateStream(TStream& AInStream, TStream& AOutStream, int32_t ALevel) = 0;
    virtual void InflateStream(TStream& AInStream, TStream& AOutStream) = 0;
    // With zlib's window bits, memory level and strategy.
    virtual void CompressStream(TStream& AInStream, TStream& AOutStream, int32_t ALevel, int32_t AWindowBits,
                                int32_t AMemLevel, int32_t AStrategy) = 0;
    virtual void DecompressStream(TStream& AInStream, TStream& AOutStream, int32_t AWindowBits) = 0;
    // Skips 10 bytes from the input's position, then InflateStream.
    virtual void DecompressDeflateStream(TStream& AInStream, TStream& AOutStream);
    virtual void CompressFTPToIO(TStream& AInStream, TIdIOHandler& AIOHandler) = 0;
    virtual void DecompressFTPFromIO(TIdIOHandler& AIOHandler, TStream& AOutputStream) = 0;
    // Turns the gzip stream into a zlib stream in place (the input is
    // changed: its last two header bytes become 0x78 0x9C and its 8-byte
    // trailer is cut off), then inflates it from the header's end.
    virtual void DecompressGZipStream(TStream& AInStream, TStream& AOutStream);

    void CompressHTTPDeflate(TStream& AInStream, TStream& AOutStream, int32_t ALevel) {
        DeflateStream(AInStream, AOutStream, ALevel);
    }
    // Raises EIdException "Error - invalid header" unless the first two
    // bytes make a zlib header (CMF * 256 + FLG a multiple of 31), then
    // inflates the whole stream, header included; the input is back at its
    // old position afterwards.
    void DecompressHTTPDeflate(TStream& AInStream, TStream& AOutStream);
    void CompressFTPDeflate(TStream& AInStream, TStream& AOutStream, int32_t ALevel, int32_t AWindowBits,
                            int32_t AMemLevel, int32_t AStrategy) {
        CompressStream(AInStream, AOutStream, ALevel, AWindowBits, AMemLevel, AStrategy);
    }
    // Positive window bits become their value plus 32 (zlib's automatic
    // gzip/zlib header detection); others pass unchanged.
    void DecompressFTPDeflate(TStream& AInStream, TStream& AOutStream, int32_t AWindowBits);
};

}  // namespace qzv
