// The compression base through a test-only compressor whose stream
// operations call zlib, and the zlib result checks.
#include "security_http/http/qzvIdZLibCompressorBase.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "foundation/core/qzvIdException.h"
#include "security_http/http/qzvIdZLib.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"

namespace qzv {
namespace {

TBytes Rest(TStream& AStream) {
    TBytes LBytes(static_cast<size_t>(AStream.Size() - AStream.Position()));
    if (!LBytes.empty()) AStream.ReadBuffer(LBytes.data(), static_cast<int64_t>(LBytes.size()));
    return LBytes;
}

TBytes Contents(TBytesStream& AStream) { return TBytes(AStream.Bytes().begin(), AStream.Bytes().begin() + AStream.Size()); }

// Inflates and deflates with zlib and records how it was called.
class TZlibCompressor : public TIdZLibCompressorBase {
public:
    int32_t LastWindowBits = 0;
    int64_t InflateStart = -1;
    TBytes InflateInput;

    void DeflateStream(TStream& AIn, TStream& AOut, int32_t ALevel) override {
        CompressStream(AIn, AOut, ALevel, 15, 8, Z_DEFAULT_STRATEGY);
    }
    void InflateStream(TStream& AIn, TStream& AOut) override { Inflate(AIn, AOut, 15); }
    void CompressStream(TStream& AIn, TStream& AOut, int32_t ALevel, int32_t AWindowBits, int32_t AMemLevel,
                        int32_t AStrategy) override {
        TBytes LIn = Rest(AIn);
        z_stream Z{};
        CheckDeflateResult(deflateInit2(&Z, ALevel, Z_DEFLATED, AWindowBits, AMemLevel, AStrategy));
        Z.next_in = LIn.data();
        Z.avail_in = static_cast<uInt>(LIn.size());
        TBytes LOut(deflateBound(&Z, Z.avail_in));
        Z.next_out = LOut.data();
        Z.avail_out = static_cast<uInt>(LOut.size());
        const int LResult = deflate(&Z, Z_FINISH);
        deflateEnd(&Z);
        CheckDeflateResult(LResult);
        AOut.WriteBuffer(LOut.data(), static_cast<int64_t>(Z.total_out));
    }
    void DecompressStream(TStream& AIn, TStream& AOut, int32_t AWindowBits) override {
        LastWindowBits = AWindowBits;
        Inflate(AIn, AOut, AWindowBits);
    }
    void CompressFTPToIO(TStream&, TIdIOHandler&) override { throw ENotImplemented("not in this test"); }
    void DecompressFTPFromIO(TIdIOHandler&, TStream&) override { throw ENotImplemented("not in this test"); }

private:
    // Up to the end of the deflate data; input that ends before zlib's
    // checksum (a gzip body turned into a zlib one) is complete too.
    void Inflate(TStream& AIn, TStream& AOut, int32_t AWindowBits) {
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
            if (LResult == Z_BUF_ERROR && Z.avail_in == 0) break;
            if (LResult < 0) {
                inflateEnd(&Z);
                CheckInflateResult(LResult);
            }
        }
        inflateEnd(&Z);
    }
};

TBytes ZlibOf(const TBytes& AData, int AWindowBits = 15) {
    TZlibCompressor C;
    TBytesStream LIn(AData);
    TBytesStream LOut;
    C.CompressStream(LIn, LOut, Z_DEFAULT_COMPRESSION, AWindowBits, 8, Z_DEFAULT_STRATEGY);
    return Contents(LOut);
}

//--- Result checks -------------------------------------------------------------------

TEST(ZLibErrors, NegativeResultsRaiseWithTheirCode) {
    EXPECT_EQ(CheckInflateResult(Z_OK), 0);
    EXPECT_EQ(CheckInflateResult(Z_STREAM_END), 1);
    EXPECT_EQ(CheckDeflateResult(Z_NEED_DICT), 2);
    try {
        CheckInflateResult(Z_BUF_ERROR);
        ADD_FAILURE() << "no exception";
    } catch (const EDecompressionError& E) {
        EXPECT_EQ(E.ErrorCode(), -5);
        EXPECT_EQ(E.Message(), "ZLib Error (-5)");
    }
    try {
        CheckDeflateResult(Z_STREAM_ERROR);
        ADD_FAILURE() << "no exception";
    } catch (const ECompressionError& E) {
        EXPECT_EQ(E.ErrorCode(), -2);
        EXPECT_EQ(E.Message(), "ZLib Error (-2)");
    }
    // The root is the platform's exception, not the network library's.
    try {
        EZlibError::RaiseException(-3);
    } catch (const EIdException&) {
        ADD_FAILURE() << "an EIdException";
    } catch (const EZlibError& E) {
        EXPECT_EQ(E.ErrorCode(), -3);
        EXPECT_EQ(E.ClassName(), "EZlibError");
    }
}

TEST(ZLibErrors, CorruptDataRaisesThroughTheCompressor) {
    TBytes LData = ZlibOf(test::TextBytes(String(1000, 'a') + "bcdef"));
    LData[4] ^= 0xFF;
    LData[5] ^= 0xFF;
    TBytesStream LIn(LData);
    TBytesStream LOut;
    TZlibCompressor C;
    try {
        C.DecompressHTTPDeflate(LIn, LOut);
        ADD_FAILURE() << "no exception";
    } catch (const EDecompressionError& E) {
        EXPECT_EQ(E.ErrorCode(), Z_DATA_ERROR);
        EXPECT_EQ(E.Message(), "ZLib Error (-3)");
    }
}

//--- Header handling -----------------------------------------------------------------

TEST(ZLibCompressorBase, DeflateBodiesNeedAZlibHeader) {
    const TBytes LPlain = test::PseudoRandomBytes(5000, 9);
    TZlibCompressor C;
    TBytesStream LCompressed;
    TBytesStream LSource(LPlain);
    C.CompressHTTPDeflate(LSource, LCompressed, Z_BEST_COMPRESSION);
    ASSERT_EQ(LCompressed.Bytes()[0], 0x78);
    ASSERT_EQ(LCompressed.Bytes()[1], 0xDA);

    // Behind a prefix: the check starts at the position and it is kept.
    TBytes LBody = test::TextBytes("xyz");
    const TBytes LDefault = ZlibOf(LPlain);
    ASSERT_EQ(LDefault[1], 0x9C);
    LBody.insert(LBody.end(), LDefault.begin(), LDefault.end());
    TBytesStream LIn(LBody);
    LIn.SetPosition(3);
    TBytesStream LOut;
    C.DecompressHTTPDeflate(LIn, LOut);
    EXPECT_EQ(Contents(LOut), LPlain);
    EXPECT_EQ(C.InflateStart, 3);  // the header goes to the inflater too
    EXPECT_EQ(LIn.Position(), 3);

    for (const TBytes& LBad : {TBytes{0x1F, 0x8B, 0x08, 0x00}, TBytes{0x78}, TBytes{}, TBytes{0x78, 0x9D}}) {
        TBytesStream LBadIn(LBad);
        TBytesStream LNone;
        try {
            C.DecompressHTTPDeflate(LBadIn, LNone);
            ADD_FAILURE() << test::BytesToLowerHex(LBad);
        } catch (const EIdException& E) {
            EXPECT_EQ(E.Message(), "Error - invalid header");
        }
    }
}

// A gzip file with a name, made by Python's gzip module, becomes a zlib
// stream in place.
TEST(ZLibCompressorBase, GzipHeaderWithAFileName) {
    const String LText = "gzip body text " + String(300, 'q');
    test::TSubprocessResult R = test::RunSubprocess(
        {"/usr/bin/python3", "-c",
         "import sys,gzip,io; b=io.BytesIO(); "
         "f=gzip.GzipFile(filename='recording.wav', mode='wb', fileobj=b, mtime=0); "
         "f.write(sys.stdin.buffer.read()); f.close(); sys.stdout.buffer.write(b.getvalue())"},
        LText);
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    const TBytes LGzip(R.Output.begin(), R.Output.end());
    ASSERT_EQ(LGzip[3] & 0x08, 0x08);  // FNAME
    const size_t LHeaderEnd = 10 + String("recording.wav").size() + 1;
    ASSERT_EQ(LGzip[LHeaderEnd - 1], 0);

    TBytesStream LIn(LGzip);
    TBytesStream LOut;
    TZlibCompressor C;
    C.DecompressGZipStream(LIn, LOut);
    EXPECT_EQ(String(LOut.Bytes().begin(), LOut.Bytes().begin() + LOut.Size()), LText);
    EXPECT_EQ(C.InflateStart, static_cast<int64_t>(LHeaderEnd - 2));
    EXPECT_EQ(LIn.Size(), static_cast<int64_t>(LGzip.size() - 8));
    EXPECT_EQ(LIn.Bytes()[LHeaderEnd - 2], 0x78);
    EXPECT_EQ(LIn.Bytes()[LHeaderEnd - 1], 0x9C);
    EXPECT_EQ(C.InflateInput.size(), LGzip.size() - 8 - (LHeaderEnd - 2));
}

TEST(ZLibCompressorBase, GzipHeaderWithEveryOptionalField) {
    const TBytes LPlain = test::TextBytes("all the optional fields");
    const TBytes LRaw = ZlibOf(LPlain, -15);  // bare deflate data
    TBytes LGzip = {0x1F, 0x8B, 0x08, 0x02 | 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3};
    const TBytes LExtra = {5, 0, 'a', 'b', 'c', 'd', 'e'};
    LGzip.insert(LGzip.end(), LExtra.begin(), LExtra.end());
    for (const char* LText : {"name", "a comment"}) {
        LGzip.insert(LGzip.end(), LText, LText + strlen(LText));
        LGzip.push_back(0);
    }
    LGzip.insert(LGzip.end(), {0xAA, 0xBB});  // header CRC, not checked
    const size_t LHeaderEnd = LGzip.size();
    LGzip.insert(LGzip.end(), LRaw.begin(), LRaw.end());
    LGzip.insert(LGzip.end(), 8, 0);  // CRC32 and ISIZE
    TBytesStream LIn(LGzip);
    TBytesStream LOut;
    TZlibCompressor C;
    C.DecompressGZipStream(LIn, LOut);
    EXPECT_EQ(Contents(LOut), LPlain);
    EXPECT_EQ(C.InflateStart, static_cast<int64_t>(LHeaderEnd - 2));
}

TEST(ZLibCompressorBase, WindowBitsAndSkippedPrefixes) {
    struct TCase {
        int32_t Given;
        int32_t Asked;
    } const KCases[] = {{15, 47}, {9, 41}, {-15, -15}, {0, 0}};
    const TBytes LPlain = test::TextBytes("window bits");
    for (const TCase& W : KCases) {
        const TBytes LData = ZlibOf(LPlain, W.Given == 0 ? 15 : W.Given);
        TBytesStream LIn(LData);
        TBytesStream LOut;
        TZlibCompressor C;
        C.DecompressFTPDeflate(LIn, LOut, W.Given);
        EXPECT_EQ(C.LastWindowBits, W.Asked) << W.Given;
        EXPECT_EQ(Contents(LOut), LPlain) << W.Given;
    }

    // 47 also reads gzip.
    TBytesStream LGzipIn(ZlibOf(LPlain, 31));
    TBytesStream LOut;
    TZlibCompressor C;
    C.DecompressFTPDeflate(LGzipIn, LOut, 15);
    EXPECT_EQ(Contents(LOut), LPlain);

    // Ten bytes are skipped before a zlib stream.
    TBytes LPrefixed(10, 0xEE);
    const TBytes LZlib = ZlibOf(LPlain);
    LPrefixed.insert(LPrefixed.end(), LZlib.begin(), LZlib.end());
    TBytesStream LPrefixedIn(LPrefixed);
    TBytesStream LOut2;
    C.DecompressDeflateStream(LPrefixedIn, LOut2);
    EXPECT_EQ(C.InflateStart, 10);
    EXPECT_EQ(Contents(LOut2), LPlain);
    EXPECT_TRUE(C.IsReady());
}

}  // namespace
}  // namespace qzv
