// A compressor of the tests' own over zlib (the library has no concrete
// one): it fills the stream operations of the compression base and records
// how its inflate step was called.
#pragma once

#include <cstdint>

#include "platform/rtl/Streams.h"
#include "security_http/http/qzvIdZLibCompressorBase.h"

namespace qzv::test {

// The bytes of a stream from its position to its end.
TBytes Rest(TStream& AStream);
// What a bytes stream holds.
TBytes Contents(TBytesStream& AStream);

class TZlibCompressor : public TIdZLibCompressorBase {
public:
    using TIdZLibCompressorBase::TIdZLibCompressorBase;

    int32_t LastWindowBits = 0;
    int64_t InflateStart = -1;
    TBytes InflateInput;

    void DeflateStream(TStream& AIn, TStream& AOut, int32_t ALevel) override;
    void InflateStream(TStream& AIn, TStream& AOut) override;
    void CompressStream(TStream& AIn, TStream& AOut, int32_t ALevel, int32_t AWindowBits, int32_t AMemLevel,
                        int32_t AStrategy) override;
    void DecompressStream(TStream& AIn, TStream& AOut, int32_t AWindowBits) override;
    void CompressFTPToIO(TStream&, TIdIOHandler&) override;
    void DecompressFTPFromIO(TIdIOHandler&, TStream&) override;

private:
    // Up to the end of the deflate data; input that ends before zlib's
    // checksum (a gzip body turned into a zlib one) is complete too.
    void Inflate(TStream& AIn, TStream& AOut, int32_t AWindowBits);
};

// AData compressed: a zlib stream with window bits 15, a gzip one with 31.
TBytes ZlibOf(const TBytes& AData, int AWindowBits = 15);

}  // namespace qzv::test
