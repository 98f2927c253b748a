/*
 * Compresses and inflates whole streams in memory with zlib. Each operation first takes its input
 * from the stream's current position to the end, so the input stream is left at its end. All
 * deflating goes through CompressStream and all inflating through Inflate, which also keeps its
 * input and start position for tests to look at.
 */
#include "support/ZlibCompressor.h"

#include <zlib.h>

#include "security_http/http/qzvIdZLib.h"

namespace qzv::test {

TBytes Rest(TStream& AStream) {
    TBytes LBytes(static_cast<size_t>(AStream.Size() - AStream.Position()));
    if (!LBytes.empty()) AStream.ReadBuffer(LBytes.data(), static_cast<int64_t>(LBytes.size()));
    return LBytes;
}

TBytes Contents(TBytesStream& AStream) { return TBytes(AStream.Bytes().begin(), AStream.Bytes().begin() + AStream.Size()); }

void TZlibCompressor::DeflateStream(TStream& AIn, TStream& AOut, int32_t ALevel) {
    CompressStream(AIn, AOut, ALevel, 15, 8, Z_DEFAULT_STRATEGY);
}

void TZlibCompressor::InflateStream(TStream& AIn, TStream& AOut) { Inflate(AIn, AOut, 15); }

void TZlibCompressor::CompressStream(TStream& AIn, TStream& AOut, int32_t ALevel, int32_t AWindowBits,
                                     int32_t AMemLevel, int32_t AStrategy) {
    TBytes LIn = Rest(AIn);
    z_stream Z{};
    CheckDeflateResult(deflateInit2(&Z, ALevel, Z_DEFLATED, AWindowBits, AMemLevel, AStrategy));
    Z.next_in = LIn.data();
    Z.avail_in = static_cast<uInt>(LIn.size());
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete
    // the stream.
    TBytes LOut(deflateBound(&Z, Z.avail_in));
    Z.next_out = LOut.data();
    Z.avail_out = static_cast<uInt>(LOut.size());
    const int LResult = deflate(&Z, Z_FINISH);
    // Freed before the result is checked, so that a raise there leaks no zlib state; total_out
    // stays readable afterwards.
    deflateEnd(&Z);
    CheckDeflateResult(LResult);
    AOut.WriteBuffer(LOut.data(), static_cast<int64_t>(Z.total_out));
}

void TZlibCompressor::DecompressStream(TStream& AIn, TStream& AOut, int32_t AWindowBits) {
    LastWindowBits = AWindowBits;
    Inflate(AIn, AOut, AWindowBits);
}

void TZlibCompressor::CompressFTPToIO(TStream&, TIdIOHandler&) { throw ENotImplemented("not in the tests"); }

void TZlibCompressor::DecompressFTPFromIO(TIdIOHandler&, TStream&) { throw ENotImplemented("not in the tests"); }

void TZlibCompressor::Inflate(TStream& AIn, TStream& AOut, int32_t AWindowBits) {
    // Taken before Rest, which moves the position to the end.
    InflateStart = AIn.Position();
    InflateInput = Rest(AIn);
    z_stream Z{};
    CheckInflateResult(inflateInit2(&Z, AWindowBits));
    Z.next_in = InflateInput.data();
    Z.avail_in = static_cast<uInt>(InflateInput.size());
    uint8_t LChunk[4096];
    int LResult = Z_OK;
    while (LResult != Z_STREAM_END) {
        Z.next_out = LChunk;
        Z.avail_out = sizeof(LChunk);
        LResult = inflate(&Z, Z_NO_FLUSH);
        AOut.WriteBuffer(LChunk, static_cast<int64_t>(sizeof(LChunk) - Z.avail_out));
        // The chunk is empty at each call, so Z_BUF_ERROR with no input left means that the data
        // ran out. The code is negative, so this test has to come before the one for errors.
        if (LResult == Z_BUF_ERROR && Z.avail_in == 0) break;
        if (LResult < 0) {
            inflateEnd(&Z);
            CheckInflateResult(LResult);
        }
    }
    inflateEnd(&Z);
}

TBytes ZlibOf(const TBytes& AData, int AWindowBits) {
    TZlibCompressor C;
    TBytesStream LIn(AData);
    TBytesStream LOut;
    C.CompressStream(LIn, LOut, Z_DEFAULT_COMPRESSION, AWindowBits, 8, Z_DEFAULT_STRATEGY);
    return Contents(LOut);
}

}  // namespace qzv::test
