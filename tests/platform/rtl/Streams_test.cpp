/*
 * Puts the stream classes through one shared set of rules for seeking, growing and copying, then
 * tests the points peculiar to each kind. The StreamRules fixture makes a fresh empty stream for
 * each test and hands it out through the TStream base, so memory, bytes, string and file streams
 * meet the same assertions. The later tests use the concrete classes directly. File tests work in
 * a temporary folder held by their fixture, and streams are closed by leaving a block before the
 * file's size is checked.
 */
#include "platform/rtl/Streams.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/rtl/FileUtils.h"
#include "support/TempFolder.h"

using namespace qzv;

namespace {

TBytes B(const std::string& S) { return TBytes(S.begin(), S.end()); }

// The same rules hold for every stream that can seek and grow.
class StreamRules : public ::testing::TestWithParam<const char*> {
protected:
    // Any name other than the first three gives a file stream, so a new kind needs its own branch
    // here as well as an entry in the Values list.
    void SetUp() override {
        String Kind = GetParam();
        if (Kind == "memory")
            FStream.reset(new TMemoryStream);
        else if (Kind == "bytes")
            FStream.reset(new TBytesStream);
        else if (Kind == "string")
            FStream.reset(new TStringStream);
        else
            FStream.reset(new TFileStream(FDir.File("f.bin"), fmCreate));
    }
    // The file kind keeps f.bin open inside FDir, so the stream goes first, while the folder still
    // exists.
    void TearDown() override { FStream.reset(); }
    test::TTempFolder FDir{"qzv_streams"};
    TOwned<TStream> FStream;
};

TEST_P(StreamRules, ReadWriteSeekSize) {
    TStream& S = *FStream;
    EXPECT_EQ(S.Size(), 0);
    EXPECT_EQ(S.Write("hello", 5), 5);
    EXPECT_EQ(S.Position(), 5);
    EXPECT_EQ(S.Size(), 5);
    char LBuf[16] = {};
    EXPECT_EQ(S.Read(LBuf, 4), 0);  // at the end
    // Seek returns the new position counted from the start, whatever origin was given.
    EXPECT_EQ(S.Seek(1, soBeginning), 1);
    EXPECT_EQ(S.Read(LBuf, 16), 4);  // a short read returns the count
    EXPECT_EQ(std::string(LBuf, 4), "ello");
    // With 5 bytes, 2 back from the end is 3, and 1 back from there is 2, the first 'l' of
    // "hello".
    EXPECT_EQ(S.Seek(-2, soEnd), 3);
    EXPECT_EQ(S.Seek(-1, soCurrent), 2);
    EXPECT_EQ(S.Read(LBuf, 1), 1);
    EXPECT_EQ(LBuf[0], 'l');
    // Writing past the end leaves a gap of zeros.
    S.SetPosition(7);
    // The size was 5 and the position 7, so bytes 5 and 6 become zeros, '!' lands at 7 and the
    // size is 8.
    S.Write("!", 1);
    EXPECT_EQ(S.Size(), 8);
    S.SetPosition(5);
    EXPECT_EQ(S.Read(LBuf, 3), 3);
    // The length is passed because a string built from the bare literal would stop at its first
    // zero.
    EXPECT_EQ(std::string(LBuf, 3), std::string("\0\0!", 3));
    // Shrinking pulls a position beyond the end back (files keep it at the
    // new size too).
    S.SetSize(2);
    EXPECT_EQ(S.Size(), 2);
    EXPECT_EQ(S.Read(LBuf, 4), 0);
    S.SetPosition(0);
    EXPECT_EQ(S.Read(LBuf, 4), 2);
    S.SetSize(4);  // grows with zeros
    S.SetPosition(0);
    EXPECT_EQ(S.Read(LBuf, 8), 4);
    EXPECT_EQ(std::string(LBuf, 4), std::string("he\0\0", 4));
}

TEST_P(StreamRules, BufferCallsRaiseOnShortTransfer) {
    TStream& S = *FStream;
    S.WriteBuffer("abc", 3);
    S.SetPosition(0);
    char LBuf[8];
    try {
        // Three bytes are there and four are asked for: Read would return 3, while ReadBuffer
        // raises.
        S.ReadBuffer(LBuf, 4);
        FAIL();
    } catch (const EReadError& E) {
        EXPECT_EQ(E.Message(), "Stream read error");
    }
    // The array is sized before the call, as ReadBuffer fills storage that is already there.
    TBytes LBytes(2);
    S.SetPosition(1);
    S.ReadBuffer(LBytes, 2);
    EXPECT_EQ(LBytes, B("bc"));
}

TEST_P(StreamRules, CopyFromAllAndPart) {
    TStringStream LSource("0123456789");
    LSource.SetPosition(5);
    EXPECT_EQ(FStream->CopyFrom(LSource, 0), 10);  // 0: all, from the start
    LSource.SetPosition(2);
    // A count above 0 copies from the current position, so this appends "234" and makes 10 + 3 =
    // 13 bytes.
    EXPECT_EQ(FStream->CopyFrom(LSource, 3), 3);
    EXPECT_EQ(FStream->Size(), 13);
    TMemoryStream LBack;
    // The target still stands at its end, but a count of 0 rewinds it before copying.
    LBack.CopyFrom(*FStream, 0);
    EXPECT_EQ(std::string(static_cast<char*>(LBack.Memory()), 13), "0123456789234");
    // The source stands at 5 with 5 bytes left, so a request for 100 cannot be met.
    EXPECT_THROW(FStream->CopyFrom(LSource, 100), EReadError);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamRules, ::testing::Values("memory", "bytes", "string", "file"));

TEST(MemoryStream, GrowsAndClears) {
    TMemoryStream S;
    std::string LData(100000, 'x');
    // 100000 is 14285 pieces of 7 and a last one of 5; the minimum keeps that last write inside
    // the string.
    for (size_t I = 0; I < LData.size(); I += 7) S.Write(LData.data() + I, std::min<size_t>(7, LData.size() - I));
    EXPECT_EQ(S.Size(), 100000);
    EXPECT_GE(S.Capacity(), 100000);
    EXPECT_EQ(std::string(static_cast<char*>(S.Memory()), 100000), LData);
    S.Clear();
    EXPECT_EQ(S.Size(), 0);
    EXPECT_EQ(S.Position(), 0);
    EXPECT_EQ(S.Memory(), nullptr);
    // Negative positions read and write nothing.
    S.Seek(-5, soBeginning);
    // The seek to -5 raises nothing; it is the transfers that report 0.
    EXPECT_EQ(S.Write("a", 1), 0);
    char C;
    EXPECT_EQ(S.Read(&C, 1), 0);
}

TEST(BytesStream, BytesHoldExactlyTheContent) {
    TBytesStream S(B("abc"));
    EXPECT_EQ(S.Size(), 3);
    EXPECT_EQ(S.Position(), 0);
    // A stream built from bytes starts at position 0, so without this seek "de" would overwrite
    // "ab".
    S.Seek(0, soEnd);
    S.Write("de", 2);
    EXPECT_EQ(S.Bytes(), B("abcde"));
    S.SetSize(1);
    EXPECT_EQ(S.Bytes(), B("a"));
}

TEST(StringStream, DataStringAndPieces) {
    TStringStream S("héllo");
    EXPECT_EQ(S.Size(), 6);
    // Sizes and counts are in bytes: 'é' takes two in UTF-8, so three bytes give two letters.
    EXPECT_EQ(S.ReadString(3), "hé");
    EXPECT_EQ(S.ReadString(100), "llo");
    EXPECT_EQ(S.ReadString(1), "");
    // The reads have left the position at the end, so this text is appended.
    S.WriteString(" world");
    EXPECT_EQ(S.DataString(), "héllo world");
}

class FileStreams : public ::testing::Test {
protected:
    String Path(const char* AName) const { return FDir.File(AName); }
    test::TTempFolder FDir{"qzv_fstream"};
};

TEST_F(FileStreams, OpenModes) {
    {
        TFileStream W(Path("a"), fmCreate);
        W.WriteBuffer("data", 4);
        EXPECT_EQ(W.FileName(), Path("a"));
    }
    {
        TFileStream R(Path("a"), fmOpenRead);
        char LBuf[8];
        EXPECT_EQ(R.Read(LBuf, 8), 4);
        // The refusal shows as a count of 0, not as an exception.
        EXPECT_EQ(R.Write("x", 1), 0);  // read-only
    }
    {
        TFileStream RW(Path("a"), fmOpenReadWrite);
        // Opening for reading and writing keeps the 4 bytes and starts in front of them; the seek
        // makes "+" the fifth.
        RW.Seek(0, soEnd);
        RW.WriteBuffer("+", 1);
    }
    EXPECT_EQ(FileSizeByName(Path("a")), 5);
    {
        TFileStream W(Path("a"), fmCreate);  // empties
    }
    EXPECT_EQ(FileSizeByName(Path("a")), 0);
}

TEST_F(FileStreams, ExclusiveCreationNeverTakesAnExistingName) {
    {
        TFileStream W(Path("new"), fmCreate | fmExclusive);
        W.WriteBuffer("kept", 4);
    }
    // The link points to a name that does not exist, so a creation that followed it would make the
    // file "nowhere".
    std::filesystem::create_symlink(Path("nowhere"), Path("dangling"));
    for (const char* LTaken : {"new", "dangling"}) {
        try {
            TFileStream W(Path(LTaken), fmCreate | fmExclusive);
            ADD_FAILURE() << LTaken << " was opened";
        } catch (const EFCreateError& E) {
            EXPECT_EQ(E.Message(), "Cannot create file \"" + Path(LTaken) + "\". File exists");
        }
    }
    EXPECT_EQ(FileSizeByName(Path("new")), 4);
    EXPECT_FALSE(std::filesystem::exists(Path("nowhere"))) << "the link was not followed";
}

TEST_F(FileStreams, ErrorsNameTheFullPathAndTheSystemText) {
    String LMissing = Path("missing.bin");
    try {
        TFileStream S(LMissing, fmOpenRead);
        FAIL();
    } catch (const EFOpenError& E) {
        EXPECT_EQ(E.Message(), "Cannot open file \"" + LMissing + "\". No such file or directory");
    }
    String LBadDir = Path("no/such/dir.bin");
    try {
        TFileStream S(LBadDir, fmCreate);
        FAIL();
    } catch (const EFCreateError& E) {
        EXPECT_EQ(E.Message(), "Cannot create file \"" + LBadDir + "\". No such file or directory");
    }
    // A folder is not a file.
    EXPECT_THROW(TFileStream(FDir.Path().string(), fmOpenRead), EFOpenError);
    // Relative names are reported in full.
    String LCwd = GetCurrentDir();
    ASSERT_TRUE(SetCurrentDir(FDir.Path().string()));
    try {
        TFileStream S("rel.bin", fmOpenRead);
        // FAIL would return from the test here and skip the call that restores the current folder,
        // which the whole process shares.
        ADD_FAILURE();
    } catch (const EFOpenError& E) {
        EXPECT_NE(E.Message().find(Path("rel.bin")), String::npos) << E.Message();
    }
    SetCurrentDir(LCwd);
}

TEST_F(FileStreams, SharingModesAreHonouredBetweenOpeners) {
    {
        TFileStream W(Path("s"), fmCreate);
        W.WriteBuffer("abc", 3);
    }
    // Each row opens the same file twice, the second time while the first stream is still open.
    struct TCase {
        uint16_t First, Second;
        bool SecondOpens;
    } LCases[] = {
        // readers that deny writing share with each other
        {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, true},
        // a writer that denies writing excludes them
        {fmOpenReadWrite | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, false},
        {fmOpenRead | fmShareDenyWrite, fmOpenReadWrite | fmShareDenyWrite, false},
        {fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyWrite, false},
        {fmOpenRead | fmShareDenyWrite, fmCreate | fmShareDenyWrite, false},
        // no sharing request, no lock
        {fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, true},
        {fmOpenRead | fmShareDenyNone, fmOpenRead | fmShareExclusive, true},
    };
    for (const TCase& C : LCases) {
        // This stream closes at the end of each pass, so no lock is carried over to the next row.
        TFileStream LFirst(Path("s"), C.First);
        if (C.SecondOpens) {
            EXPECT_NO_THROW(TFileStream(Path("s"), C.Second)) << C.First << " " << C.Second;
        } else {
            try {
                TFileStream LSecond(Path("s"), C.Second);
                ADD_FAILURE() << C.First << " " << C.Second;
            } catch (const EFileStreamError& E) {
                // Refused opens and the refused create are caught through one base class, as the
                // table holds both.
                EXPECT_NE(E.Message().find("being used by another process"), String::npos);
            }
        }
    }
    // A refused create did not empty the file.
    EXPECT_EQ(FileSizeByName(Path("s")), 3);
}

TEST_F(FileStreams, MemoryStreamFiles) {
    TMemoryStream M;
    M.WriteBuffer("xyz", 3);
    M.SaveToFile(Path("m"));
    TMemoryStream N;
    N.LoadFromFile(Path("m"));
    EXPECT_EQ(N.Size(), 3);
    EXPECT_EQ(std::string(static_cast<char*>(N.Memory()), 3), "xyz");
    EXPECT_EQ(N.Position(), 0);
    TMemoryStream O;
    N.SetPosition(2);
    // The source stands at 2, yet all 3 bytes arrive, because loading rewinds it.
    O.LoadFromStream(N);  // all of it, from the start
    EXPECT_EQ(O.Size(), 3);
}

}  // namespace
