// The compression base through a test-only compressor whose stream
// operations call zlib, and the zlib result checks.
#include "security_http/http/qzvIdZLibCompressorBase.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "foundation/core/qzvIdException.h"
#include "security_http/http/qzvIdZLib.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"
#include "support/ZlibCompressor.h"

namespace qzv {
namespace {

using test::Contents;
using test::Rest;
using test::TZlibCompressor;
using test::ZlibOf;

//--- Result checks -------------------------------------------------------------------

TEST(ZLibErrors, NegativeResultsRaiseWithTheirCode) {
    // Results from zero up are not errors and come back unchanged, so a caller can still tell the
    // end of the stream (1) from plain success (0).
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
        // Handlers are tried in order. The EIdException one stands first so that it would catch
        // the error if EZlibError were ever derived from it.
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
    // Bytes 0 and 1 are the zlib header. Flipping bytes 4 and 5 leaves it valid, so the header
    // check passes and the failure comes from inflating.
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
    // A zlib header read as a big-endian number is a multiple of 31: 0x78DA is 31 * 998. The
    // second byte also carries the compression level, hence 0xDA here and 0x9C for the default
    // level below.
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

    // Each input fails the header check in its own way: a gzip signature, a single byte, no bytes,
    // and 0x789D, which leaves 1 when divided by 31. The error is an EIdException, not a zlib one,
    // since the inflater is not reached.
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
    // Ten fixed bytes, 13 for the name and its closing zero give 24, the offset of the first
    // deflate byte.
    const size_t LHeaderEnd = 10 + String("recording.wav").size() + 1;
    ASSERT_EQ(LGzip[LHeaderEnd - 1], 0);

    TBytesStream LIn(LGzip);
    TBytesStream LOut;
    TZlibCompressor C;
    C.DecompressGZipStream(LIn, LOut);
    EXPECT_EQ(String(LOut.Bytes().begin(), LOut.Bytes().begin() + LOut.Size()), LText);
    // The two-byte zlib header is written over the end of the gzip header, directly before the
    // deflate data, so inflating starts at 24 - 2 = 22.
    EXPECT_EQ(C.InflateStart, static_cast<int64_t>(LHeaderEnd - 2));
    // The source stream itself is changed: the eight trailing bytes, CRC32 and length, are cut
    // off. A caller can't read the same stream as gzip again afterwards.
    EXPECT_EQ(LIn.Size(), static_cast<int64_t>(LGzip.size() - 8));
    EXPECT_EQ(LIn.Bytes()[LHeaderEnd - 2], 0x78);
    EXPECT_EQ(LIn.Bytes()[LHeaderEnd - 1], 0x9C);
    EXPECT_EQ(C.InflateInput.size(), LGzip.size() - 8 - (LHeaderEnd - 2));
}

TEST(ZLibCompressorBase, GzipHeaderWithEveryOptionalField) {
    const TBytes LPlain = test::TextBytes("all the optional fields");
    const TBytes LRaw = ZlibOf(LPlain, -15);  // bare deflate data
    // The fourth byte holds the flags: 0x02 header CRC, 0x04 extra field, 0x08 name and 0x10
    // comment. The fields follow in the order extra, name, comment, CRC, and each must be skipped
    // to find the data.
    TBytes LGzip = {0x1F, 0x8B, 0x08, 0x02 | 0x04 | 0x08 | 0x10, 0, 0, 0, 0, 0, 3};
    // The extra field starts with its length as two bytes, low byte first, so 5, 0 announces the
    // five letters.
    const TBytes LExtra = {5, 0, 'a', 'b', 'c', 'd', 'e'};
    LGzip.insert(LGzip.end(), LExtra.begin(), LExtra.end());
    for (const char* LText : {"name", "a comment"}) {
        LGzip.insert(LGzip.end(), LText, LText + strlen(LText));
        LGzip.push_back(0);
    }
    LGzip.insert(LGzip.end(), {0xAA, 0xBB});  // header CRC, not checked
    const size_t LHeaderEnd = LGzip.size();
    LGzip.insert(LGzip.end(), LRaw.begin(), LRaw.end());
    // Zeros are not the right checksum or length for this text; that decompression still succeeds
    // shows that neither is compared.
    LGzip.insert(LGzip.end(), 8, 0);  // CRC32 and ISIZE
    TBytesStream LIn(LGzip);
    TBytesStream LOut;
    TZlibCompressor C;
    C.DecompressGZipStream(LIn, LOut);
    EXPECT_EQ(Contents(LOut), LPlain);
    // The header is 10 + 7 + 5 + 10 + 2 = 34 bytes long, so the zlib header lands at 32, on top of
    // the header CRC.
    EXPECT_EQ(C.InflateStart, static_cast<int64_t>(LHeaderEnd - 2));
}

TEST(ZLibCompressorBase, WindowBitsAndSkippedPrefixes) {
    struct TCase {
        int32_t Given;
        int32_t Asked;
    } const KCases[] = {{15, 47}, {9, 41}, {-15, -15}, {0, 0}};
    const TBytes LPlain = test::TextBytes("window bits");
    // Positive window bits get 32 added, which makes zlib detect a zlib or gzip header by itself:
    // 15 becomes 47. Negative bits mean bare deflate data and 0 takes the size from the zlib
    // header, so both are passed on unchanged.
    for (const TCase& W : KCases) {
        // Zero is only meaningful for inflating; the test data is then made with 15.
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
    // The same compressor has now served two streams, and must be ready for another after each has
    // ended.
    EXPECT_TRUE(C.IsReady());
}

}  // namespace
}  // namespace qzv
