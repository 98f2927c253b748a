// Stream classes and routines: line reading over every chunk split, the
// counting and event streams, and the byte/text helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/core/qzvIdStreamVCL.h"
#include "platform/rtl/FileUtils.h"

namespace qzv {
namespace {

// A plain stream over a vector, so that these tests need nothing else.
class TVectorStream : public TStream {
public:
    // With no argument the stream starts empty, which is how the tests that only write create it.
    explicit TVectorStream(std::string_view AData = {}) : FData(AData.begin(), AData.end()) {}
    int64_t Read(void* ABuffer, int64_t ACount) override {
        // Gives the bytes left after FPos, held between 0 and the smaller of ACount and FMaxRead.
        // A position beyond the data makes the difference negative, and the clamp turns that into
        // 0: with 3 bytes and FPos 5, -2 becomes 0.
        int64_t N = std::clamp<int64_t>(static_cast<int64_t>(FData.size()) - FPos, 0, std::min(ACount, FMaxRead));
        if (N > 0) std::memcpy(ABuffer, FData.data() + FPos, static_cast<size_t>(N));
        FPos += N;
        ++FReads;
        return N;
    }
    int64_t Write(const void* ABuffer, int64_t ACount) override {
        if (ACount <= 0) return 0;
        // Only a write that passes the end grows the data, so writing in the middle overwrites in
        // place. After a seek beyond the end, the gap up to FPos is filled with zeros.
        if (FData.size() < static_cast<size_t>(FPos + ACount)) FData.resize(static_cast<size_t>(FPos + ACount));
        std::memcpy(FData.data() + FPos, ABuffer, static_cast<size_t>(ACount));
        FPos += ACount;
        return ACount;
    }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        // Seeking from the end counts from the real data, not from Size, which may claim more. The
        // result is held at 0 from below but not at the end from above, so a position beyond the
        // data is kept.
        int64_t LBase = AOrigin == soBeginning ? 0 : AOrigin == soCurrent ? FPos : static_cast<int64_t>(FData.size());
        FPos = std::max<int64_t>(LBase + AOffset, 0);
        return FPos;
    }
    int64_t Size() override { return static_cast<int64_t>(FData.size()) + FExtraSize; }
    String Text() const { return String(FData.begin(), FData.end()); }
    int FReads = 0;
    int64_t FMaxRead = INT64_MAX;  // reads give at most this much
    int64_t FExtraSize = 0;        // Size claims this much more than there is

private:
    TBytes FData;
    int64_t FPos = 0;
};

// Collects lines until the reader reports the end; an AMax of -1 sets no limit on a line's length.
// The cap of 10000 rounds turns a reader that never reports the end into a failed comparison
// instead of a hang, and the position check shows that every byte was consumed.
std::vector<String> ReadAllLines(const String& AData, int32_t AMax = -1) {
    TVectorStream S(AData);
    std::vector<String> LLines;
    String LLine;
    for (int I = 0; I < 10000 && TryReadLnFromStream(&S, LLine, AMax); ++I) LLines.push_back(LLine);
    EXPECT_EQ(S.Position(), static_cast<int64_t>(AData.size()));
    return LLines;
}

using TLines = std::vector<String>;

TEST(IdGlobalReadLn, LineEnds) {
    struct TCase {
        String Data;
        int32_t Max;
        TLines Lines;
    };
    // A line end closes a line and does not open another, so "abc\r" is one line and "\n\n" is two
    // empty ones. With a limit of 3, "abc\nd" gives no empty line after the full piece, because
    // the line end right behind it belongs to it. In the last case 5000 = 2048 + 2048 + 904.
    const TCase KCases[] = {
        {"a\r\nb", -1, {"a", "b"}},
        {"a\nb\rc\r\n\r\nd", -1, {"a", "b", "c", "", "d"}},
        {"abc\r", -1, {"abc"}},
        {"\n\n", -1, {"", ""}},
        {"abcdefgh\n", 3, {"abc", "def", "gh"}},
        {"abc\nd", 3, {"abc", "d"}},
        {String(5000, 'x'), -1, {String(5000, 'x')}},
        {String(5000, 'x') + "\r\n", 2048, {String(2048, 'x'), String(2048, 'x'), String(904, 'x')}},
    };
    for (const TCase& C : KCases) {
        EXPECT_EQ(ReadAllLines(C.Data, C.Max), C.Lines) << C.Data.substr(0, 20);
    }
}

// Line ends placed around the 2048-byte chunk boundary: a CR LF that
// straddles it is still one line end.
TEST(IdGlobalReadLn, EveryChunkSplit) {
    // With K = 2047 the CR is the last byte of the first 2048 and the LF is the first byte of the
    // next chunk. The lengths on both sides of it move the line end wholly before and wholly after
    // the boundary.
    for (size_t K = 2040; K <= 2056; ++K) {
        const String LFirst(K, 'x');
        for (const char* LEnd : {"\r\n", "\n", "\r"}) {
            EXPECT_EQ(ReadAllLines(LFirst + LEnd + "y" + LEnd + "z"), TLines({LFirst, "y", "z"}))
                << K << " " << (LEnd[0] == '\r' ? (LEnd[1] ? "CRLF" : "CR") : "LF");
        }
        // A CR at a chunk's end followed by something else ends the line alone.
        EXPECT_EQ(ReadAllLines(LFirst + "\r\r\n"), TLines({LFirst, ""})) << K;
        // This puts the CR at offset 4095, the last byte of the second chunk, so the pair
        // straddles a later boundary too.
        EXPECT_EQ(ReadAllLines(String(4095, 'a') + "\r\n" + "b"), TLines({String(4095, 'a'), "b"}));
    }
}

// Streams that hand out less than asked (sockets, pipes) read the same lines.
TEST(IdGlobalReadLn, ShortReads) {
    // The empty lines come from the CR LF after "bb\n" and from the CR LF that follows the lone CR
    // behind "d".
    const String LData = "a\r\nbb\n\r\nccc\rd\r\r\ne";
    const TLines LExpected = {"a", "bb", "", "ccc", "d", "", "e"};
    for (int64_t LMaxRead = 1; LMaxRead <= 9; ++LMaxRead) {
        TVectorStream S(LData);
        // At 1 every CR LF is split between two reads, so the reader has to look past the end of
        // what it was given before it can tell a lone CR from a pair.
        S.FMaxRead = LMaxRead;
        TLines LLines;
        String LLine;
        for (int I = 0; I < 100 && TryReadLnFromStream(&S, LLine); ++I) LLines.push_back(LLine);
        EXPECT_EQ(LLines, LExpected) << LMaxRead;
    }
    // A stream whose size promises more than it gives ends instead of
    // giving empty lines for ever.
    TVectorStream LLiar("x\n");
    // Size now says 12 for 2 bytes of data. After "x\n" the position is 2 and 10 more bytes seem
    // to be left, so only a read that gives nothing can tell the reader that the stream is over.
    LLiar.FExtraSize = 10;
    EXPECT_EQ(ReadLnFromStream(&LLiar), "x");
    // The marker shows that a failed call clears the line and does not leave the old text in it.
    String LLine = "?";
    EXPECT_FALSE(TryReadLnFromStream(&LLiar, LLine));
    EXPECT_EQ(LLine, "");
}

TEST(IdGlobalReadLn, EndOfStreamAndEncoding) {
    TVectorStream S("a\r\nb");
    EXPECT_EQ(ReadLnFromStream(&S), "a");
    // The position stands right behind the line end (a, CR, LF), although more data was available
    // to read. Callers can therefore mix line reads with other reads on one stream.
    EXPECT_EQ(S.Position(), 3);
    // A last line without a line end is still a line, so asking for an exception at the end does
    // not raise one yet.
    EXPECT_EQ(ReadLnFromStream(&S, -1, true), "b");
    EXPECT_EQ(ReadLnFromStream(&S), "");
    try {
        ReadLnFromStream(&S, -1, true);
        // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
        // The 4 in the expected message is the stream's position, here its full length.
        FAIL();
    } catch (const EIdEndOfStream& E) {
        EXPECT_STREQ(E.what(), "End of stream: Class ReadLnFromStream at 4");
    }
    TVectorStream LUtf8("gr\xC3\xBC\xC3\x9F\n");
    EXPECT_EQ(ReadLnFromStream(&LUtf8, -1, false, IdTextEncodingUTF8()), "gr\xC3\xBC\xC3\x9F");
    TVectorStream LAscii("gr\xC3\xBC\n");
    // With no encoding given, the two bytes of the last letter are each outside ASCII, and each
    // becomes its own replacement character (EF BF BD).
    EXPECT_EQ(ReadLnFromStream(&LAscii), "gr\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_THROW(ReadLnFromStream(nullptr), EAssertionFailed);
}

TEST(IdGlobalStreams, CalculateSizeStream) {
    TIdCalculateSizeStream S;
    TIdBytes L10(10, 1);
    EXPECT_EQ(S.Write(L10, 10), 10);
    // Moving back to 4 and writing 2 bytes ends at 6, inside the 10 already counted, so the size
    // stays 10: it follows the furthest position written, not the sum of the writes.
    EXPECT_EQ(S.Seek(4, soBeginning), 4);
    EXPECT_EQ(S.Write(L10, 2), 2);
    EXPECT_EQ(S.Size(), 10);
    EXPECT_EQ(S.Position(), 6);
    uint8_t LBuf[4];
    EXPECT_EQ(S.Read(LBuf, 4), 0);
    // 6 - 100 is held at 0, while a seek beyond the end is allowed: 10 + 5 = 15.
    EXPECT_EQ(S.Seek(-100, soCurrent), 0);
    EXPECT_EQ(S.Seek(5, soEnd), 15);
    // Shrinking pulls a position that lies beyond the new size back to it, here from 15 to 8. A
    // negative size counts as 0.
    S.SetSize(8);
    EXPECT_EQ(S.Position(), 8);
    S.SetSize(-3);
    EXPECT_EQ(S.Size(), 0);
    EXPECT_EQ(S.Position(), 0);
}

TEST(IdGlobalStreams, EventStream) {
    TIdEventStream S;
    uint8_t LBuf[5] = {1, 2, 3, 4, 5};
    // Without handlers a write claims full success, a read gives nothing, a seek answers 0 and
    // SetSize does nothing that a caller must handle.
    EXPECT_EQ(S.Write(LBuf, 5), 5);
    EXPECT_EQ(S.Read(LBuf, 5), 0);
    EXPECT_EQ(S.Seek(10, soBeginning), 0);
    S.SetSize(3);

    String LWritten;
    // VResult arrives as 0 and whatever the handler leaves there is what Write returns, so 5 bytes
    // offered give 4 here.
    S.OnWrite = [&](const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount, int32_t& VResult) {
        EXPECT_EQ(VResult, 0);
        LWritten.append(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + ACount);
        VResult = ACount - 1;
    };
    S.OnRead = [](TIdBytes& VBuffer, int32_t AOffset, int32_t ACount, int32_t& VResult) {
        // The handler gets an array that already has room for ACount bytes from AOffset on. What
        // it stores there reaches the caller's memory, as LBuf[0] shows below.
        EXPECT_GE(static_cast<int32_t>(VBuffer.size()), AOffset + ACount);
        VBuffer[static_cast<size_t>(AOffset)] = 'R';
        VResult = 1;
    };
    int64_t LSeekTo = -1;
    S.OnSeek = [&](int64_t AOffset, TSeekOrigin, int64_t& VPosition) { VPosition = LSeekTo = AOffset; };
    int64_t LNewSize = -1;
    S.OnSetSize = [&](int64_t ASize) { LNewSize = ASize; };
    const char KData[] = "hello";
    EXPECT_EQ(S.Write(KData, 5), 4);
    EXPECT_EQ(LWritten, "hello");
    // The handler would answer 0 - 1 = -1, so the 0 shows that an empty write does not take its
    // result from it.
    EXPECT_EQ(S.Write(KData, 0), 0);
    EXPECT_EQ(S.Read(LBuf, 3), 1);
    EXPECT_EQ(LBuf[0], 'R');
    EXPECT_EQ(S.Seek(7, soBeginning), 7);
    S.SetSize(9);
    EXPECT_EQ(LNewSize, 9);
}

TEST(IdGlobalStreams, HelperReadsAndWrites) {
    TVectorStream S("0123456789");
    TIdBytes L = {'a', 'b'};
    EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(&S, L, 0), 0);
    EXPECT_EQ(L, TIdBytes({'a', 'b'}));
    S.Seek(7, soBeginning);
    // A count of -1 reads all that is left, the 3 bytes from position 7. Stored from offset 1,
    // they overwrite 'b' and grow the array to 4.
    EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(&S, L, -1, 1), 3);
    EXPECT_EQ(L, TIdBytes({'a', '7', '8', '9'}));
    // The array grows to offset + count even when fewer bytes come.
    S.Seek(8, soBeginning);
    TIdBytes LBig(10, '.');
    EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(&S, LBig, 5, 0), 2);
    EXPECT_EQ(LBig.size(), 10u);  // never shrunk
    TIdBytes LSmall;
    S.Seek(0, soBeginning);
    // The array grows to 2 + 4 = 6, and the two bytes before the offset are zero.
    EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(&S, LSmall, 4, 2), 4);
    EXPECT_EQ(LSmall, TIdBytes({0, 0, '0', '1', '2', '3'}));
    EXPECT_THROW(TIdStreamHelperVCL::ReadBytes(nullptr, LSmall), EAssertionFailed);

    TVectorStream W;
    EXPECT_EQ(TIdStreamHelperVCL::Write(&W, TIdBytes()), 0);
    // The count comes before the offset: 2 bytes from offset 1 are "bc". An offset beyond the
    // array, as in the next call, writes nothing and returns 0.
    EXPECT_EQ(TIdStreamHelperVCL::Write(&W, TIdBytes({'a', 'b', 'c', 'd'}), 2, 1), 2);
    EXPECT_EQ(TIdStreamHelperVCL::Write(&W, TIdBytes({'x'}), -1, 3), 0);
    EXPECT_EQ(W.Text(), "bc");
    EXPECT_EQ(TIdStreamHelperVCL::Seek(&W, 1, soBeginning), 1);
}

TEST(IdGlobalStreams, TextAndByteRoutines) {
    TVectorStream S;
    WriteTextToStream(&S, "h\xC3\xA9llo", IdTextEncodingUTF8());
    // Length first, then a 1-based position: 2 characters from the third are "cd". Position 0 is
    // therefore invalid and is refused by an assertion below.
    WriteTextRangeToStream(&S, "abcdef", 2, 3);
    WriteTextRangeToStream(&S, "abc", 2, 4);  // an empty range writes nothing
    WriteIdBytesToStream(&S, TIdBytes({'!', '?'}), 1);
    EXPECT_EQ(S.Text(), "h\xC3\xA9llocd!");
    EXPECT_THROW(WriteTextRangeToStream(&S, "abc", 1, 0), EAssertionFailed);

    S.Seek(0, soBeginning);
    // The count is in bytes, not characters: the accented letter takes two, so 6 bytes give 5
    // characters and leave 3 of the 9.
    EXPECT_EQ(ReadTextFromStream(&S, 6, IdTextEncodingUTF8()), "h\xC3\xA9llo");
    EXPECT_EQ(StreamBytesLeft(&S), 3);
    // The second argument only caps the answer; asking for 9 still gives the 3 that are there.
    EXPECT_EQ(StreamBytesLeft(&S, 2), 2);
    EXPECT_EQ(StreamBytesLeft(&S, 9), 3);
    EXPECT_EQ(ReadTextFromStream(&S), "cd!");
    EXPECT_EQ(ReadTextFromStream(&S), "");
    S.Seek(100, soBeginning);
    // Beyond the end the answer is 0, not the negative difference 9 - 100.
    EXPECT_EQ(StreamBytesLeft(&S), 0);

    S.Seek(1, soBeginning);
    TIdBytes L;
    EXPECT_EQ(ReadIdBytesFromStream(&S, L, 2), 2);
    EXPECT_EQ(L, TIdBytes({0xC3, 0xA9}));
}

}  // namespace
}  // namespace qzv

namespace qzv {
namespace {

// The process id keeps test processes that run at the same time from using the same file.
String TempFile(const char* AName) { return win::GetTempPath() + "qzv_h3_" + AName + "_" + IntToStr(win::GetCurrentProcessId()); }

TEST(IdGlobalStreams, FileStreams) {
    const String LName = TempFile("append.log");
    {
        // Each block closes its streams before the next one opens the file; an appender still open
        // would make the exclusive reader below fail.
        TIdAppendFileStream S(LName);  // created
        WriteTextToStream(&S, "one\n");
    }
    {
        TIdAppendFileStream S(LName);  // opened at its end
        EXPECT_EQ(S.Position(), 4);
        WriteTextToStream(&S, "two\n");
        // Others may read it while it is open, not write it; a reader that
        // itself denies writing cannot open it (a writer is there).
        TFileStream R(LName, fmOpenRead | fmShareDenyNone);
        EXPECT_EQ(ReadLnFromStream(&R), "one");
        EXPECT_THROW(TIdAppendFileStream Other(LName), EFOpenError);
        EXPECT_THROW(TIdReadFileExclusiveStream Other(LName), EFOpenError);
    }
    {
        TIdReadFileExclusiveStream R(LName);
        EXPECT_EQ(ReadTextFromStream(&R), "one\ntwo\n");
        // Writing to the read-only stream reports 0 bytes and does not raise.
        EXPECT_EQ(R.Write("x", 1), 0);
        TIdReadFileExclusiveStream R2(LName);  // readers share
        EXPECT_THROW(TIdAppendFileStream Other(LName), EFOpenError);
    }
    // Both readers are closed by now. The reader then raises for the missing file and does not
    // create it, unlike the appender.
    DeleteFile(LName);
    EXPECT_THROW(TIdReadFileExclusiveStream R(LName), EFOpenError);
}

}  // namespace
}  // namespace qzv
