// The read side of the I/O handler over an in-memory transport, where the
// test decides how the peer's bytes are cut into reads.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/io/qzvIdIOHandler.h"
#include "foundation/sockets/qzvIdStack.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "support/MemoryIOHandler.h"

namespace qzv {
namespace {

using test::TMemoryIOHandler;

class IdIOHandlerRead : public ::testing::Test {
protected:
    void SetUp() override {
        H.reset(new TMemoryIOHandler());
        H->Open();
    }
    TOwned<TMemoryIOHandler> H;
};

// Feeds the text cut at the given offsets (each piece one raw read).
void FeedCut(TMemoryIOHandler& AHandler, const String& AText, const std::vector<size_t>& ACuts) {
    size_t LFrom = 0;
    for (size_t LCut : ACuts) {
        AHandler.Feed(AText.substr(LFrom, LCut - LFrom));
        LFrom = LCut;
    }
    AHandler.Feed(AText.substr(LFrom));
}

struct LineCase {
    const char* Name;
    String Wire;
    String Terminator;
    std::vector<String> Lines;  // what successive ReadLn calls give
    String Left;                 // what stays buffered
    IIdTextEncodingPtr (*Encoding)() = nullptr;  // nullptr: the handler's
};

// Every case, fed whole, cut at every single offset and cut at every pair
// of offsets, gives the same lines and leaves the same bytes; lines that mix
// ASCII with other bytes decode as their encoding says (a character or the
// terminator cut in two included).
TEST_F(IdIOHandlerRead, LinesAreTheSameHoweverTheBytesAreCut) {
    const String KE = "\xC3\xA9";  // é
    const LineCase LCases[] = {
        {"LF", "abc\n", "", {"abc"}, ""},
        {"CR LF under LF", "abc\r\n", "\n", {"abc"}, ""},
        {"CR CR LF keeps one CR", "abc\r\r\nx", "\n", {"abc\r"}, "x"},
        {"CR alone does not end a line", "ab\rc\n", "\n", {"ab\rc"}, ""},
        {"CR LF terminator", "abc\r\ndef\r\n", "\r\n", {"abc", "def"}, ""},
        {"LF inside a CR LF-ended line", "a\nb\r\n", "\r\n", {"a\nb"}, ""},
        {"empty lines", "\n\r\n\n", "\n", {"", "", ""}, ""},
        {"multi-byte terminator", "one<END>two<END>rest", "<END>", {"one", "two"}, "rest"},
        {"UTF-8", "caf\xC3\xA9\r\n\xE6\x97\xA5 ok\n", "\n", {"caf" + KE, "\xE6\x97\xA5 ok"}, "", IdTextEncodingUTF8},
        {"UTF-8, bad byte", "a\xFF" "b\n", "\n", {"a\xEF\xBF\xBD" "b"}, "", IdTextEncodingUTF8},
        {"UTF-8, CR LF terminator", "\xC3\xA9x\r\nplain\r\n", "\r\n", {KE + "x", "plain"}, "", IdTextEncodingUTF8},
        {"8-bit", "caf\xE9\r\nplain\n\xFF\n", "\n", {"caf" + KE, "plain", "\xC3\xBF"}, "", IdTextEncoding8Bit},
        {"ASCII", "caf\xE9\nok\n", "\n", {"caf\xEF\xBF\xBD", "ok"}, "", IdTextEncodingASCII},
        {"UTF-16LE", String("a\0\xE9\0\n\0b\0\n\0", 10), "\n", {"a" + KE, "b"}, "", IdTextEncodingUTF16LE},
    };
    for (const LineCase& C : LCases) {
        std::vector<std::vector<size_t>> LCutSets{{}};
        for (size_t I = 1; I < C.Wire.size(); ++I) LCutSets.push_back({I});
        for (size_t I = 1; I < C.Wire.size(); ++I)
            for (size_t J = I + 1; J < C.Wire.size(); ++J) LCutSets.push_back({I, J});
        for (const auto& LCuts : LCutSets) {
            TOwned<TMemoryIOHandler> L(new TMemoryIOHandler());
            L->Open();
            FeedCut(*L, C.Wire, LCuts);
            for (const String& LExpected : C.Lines) {
                ASSERT_EQ(L->ReadLn(C.Terminator, IdTimeoutDefault, -1, C.Encoding ? C.Encoding() : nullptr),
                          LExpected)
                    << C.Name << " cuts " << ::testing::PrintToString(LCuts);
            }
            // Pull in whatever is still queued, then look at the rest.
            while (L->ReadIntoInputBuffer(false, 0, false) > 0) {
            }
            EXPECT_EQ(L->InputBuffer()->AsString(), C.Left) << C.Name;
        }
    }
}

// The terminator's bytes are kept between calls only while the terminator
// and the encoding stay the same.
TEST_F(IdIOHandlerRead, TerminatorAndEncodingMayChangeFromLineToLine) {
    H->Feed("a\rb\nc\r" + String("d\0\n\0", 4) + "e\n");
    EXPECT_EQ(H->ReadLn("\r", IdTimeoutDefault, -1), "a");
    EXPECT_EQ(H->ReadLn("\n", IdTimeoutDefault, -1), "b");
    EXPECT_EQ(H->ReadLn("\r", IdTimeoutDefault, -1), "c");
    EXPECT_EQ(H->ReadLn("\n", IdTextEncodingUTF16LE()), "d");
    EXPECT_EQ(H->ReadLn("\n", IdTextEncodingASCII()), "e");
}

// Lines taken out of one raw read leave its bytes where they are: only the
// last, partial line moves, when the next read is appended.
TEST_F(IdIOHandlerRead, LinesOfOneReadNeverMoveItsBytes) {
    for (int32_t LRead : {IdDefaultBufferSize, 65536}) {
        TOwned<TMemoryIOHandler> L(new TMemoryIOHandler());
        L->SetRecvBufferSize(LRead);
        L->Open();
        auto LLine = [](int32_t I) {  // 30 bytes
            String LNumber = std::to_string(I);
            return "line " + String(25 - LNumber.size(), '0') + LNumber;
        };
        const int32_t LLines = LRead / 32 - 1;
        String LWire;
        for (int32_t I = 0; I < LLines; ++I) LWire += LLine(I) + "\r\n";
        L->Feed(LWire + "partial");
        for (int32_t I = 0; I < LLines; ++I) {
            ASSERT_EQ(L->ReadLn(), LLine(I));
            ASSERT_EQ(L->InputBuffer()->HeadIndex(), (I + 1) * 32) << LRead;
        }
        L->Feed("\n");
        EXPECT_EQ(L->ReadLn(), "partial");
    }
}

// The input buffer's spare room follows the reads: a peer that sends a few
// bytes at a time never makes it hold room for a full read.
TEST_F(IdIOHandlerRead, SmallReadsKeepTheInputBufferSmall) {
    for (int I = 0; I < 50; ++I) H->Feed("ab");
    for (int I = 0; I < 50; ++I) {
        ASSERT_EQ(H->ReadIntoInputBuffer(false, 0, false), 2);
        ASSERT_LE(H->InputBuffer()->Capacity(), 100 + 2 * TIdBuffer::DefaultGrowthFactor);
    }
    H->Feed(String(IdDefaultBufferSize, 'x'));
    ASSERT_EQ(H->ReadIntoInputBuffer(false, 0, false), IdDefaultBufferSize);
    EXPECT_GE(H->InputBuffer()->Capacity() - H->InputBuffer()->Size(), IdDefaultBufferSize);
}

// Lines that cross the input buffer's growth and compaction (reads of 7
// bytes against lines of varying length, over many KB).
TEST_F(IdIOHandlerRead, LongStreamOfLinesAcrossBufferGrowth) {
    H->SetRecvBufferSize(7);
    String LWire;
    std::vector<String> LExpected;
    for (int I = 0; I < 3000; ++I) {
        String LLine(size_t(I % 97), char('a' + I % 26));
        LExpected.push_back(LLine);
        LWire += LLine + (I % 3 == 0 ? "\r\n" : "\n");
    }
    H->Feed(LWire);
    for (const String& E : LExpected) ASSERT_EQ(H->ReadLn(), E);
}

struct MaxLineCase {
    const char* Name;
    String Wire;
    TIdMaxLineAction Action;
    bool Raises;
    std::vector<String> Lines;
    bool Split;  // ReadLnSplit after the first line
};

TEST_F(IdIOHandlerRead, MaxLineLengthWithBothActions) {
    const MaxLineCase LCases[] = {
        {"exactly the limit", "abcde\n", maException, false, {"abcde"}, false},
        {"exactly the limit, CR LF", "abcde\r\n", maException, false, {"abcde"}, false},
        {"one over raises", "abcdef\n", maException, true, {}, false},
        {"one over splits", "abcdef\n", maSplit, false, {"abcde", "f"}, true},
        {"no terminator yet, over the limit", "abcdefg", maException, true, {}, false},
        {"no terminator yet, split", "abcdefg", maSplit, false, {"abcde"}, true},
        // The limit counts bytes, not characters.
        {"split of raw text", "\xE9\xE9\xE9\xE9\xE9\xE9\n", maSplit, false,
         {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9"}, true},
    };
    for (const MaxLineCase& C : LCases) {
        TOwned<TMemoryIOHandler> L(new TMemoryIOHandler());
        L->Open();
        L->SetMaxLineLength(5);
        L->SetMaxLineAction(C.Action);
        L->SetDefStringEncoding(IdTextEncoding8Bit());
        L->Feed(C.Wire);
        if (C.Raises) {
            EXPECT_THROW(L->ReadLn(), EIdReadLnMaxLineLengthExceeded) << C.Name;
            continue;
        }
        for (size_t I = 0; I < C.Lines.size(); ++I) {
            EXPECT_EQ(L->ReadLn(), C.Lines[I]) << C.Name;
            if (I == 0) {
                EXPECT_EQ(L->ReadLnSplit(), C.Split) << C.Name;
            }
        }
    }
    // The over-long rule fires before any further wait: no more data come.
    H->SetMaxLineLength(5);
    H->Feed("abcdefg");
    auto LStart = std::chrono::steady_clock::now();
    EXPECT_THROW(H->ReadLn("\n", 5000, -1), EIdReadLnMaxLineLengthExceeded);
    EXPECT_LT(std::chrono::steady_clock::now() - LStart, std::chrono::seconds(2));
    // A per-call split leaves the handler's action as it was.
    H->InputBuffer()->Clear();
    H->Feed("abcdefgh\n");
    bool LWasSplit = false;
    EXPECT_EQ(H->ReadLnSplit(LWasSplit, "\n", -1, 5), "abcde");
    EXPECT_TRUE(LWasSplit);
    EXPECT_EQ(H->MaxLineAction(), maException);
}

TEST_F(IdIOHandlerRead, ReadLnTimeOutLeavesTheConnectionUsable) {
    H->Feed("par");
    auto LStart = std::chrono::steady_clock::now();
    EXPECT_EQ(H->ReadLn("\n", 150, -1), "");
    auto LTook = std::chrono::steady_clock::now() - LStart;
    EXPECT_TRUE(H->ReadLnTimedout());
    EXPECT_GE(LTook, std::chrono::milliseconds(140));
    EXPECT_LT(LTook, std::chrono::milliseconds(2000));
    EXPECT_EQ(H->InputBuffer()->Size(), 3);  // buffered bytes stay
    H->Feed("tial\n");
    EXPECT_EQ(H->ReadLn("\n", 150, -1), "partial");
    EXPECT_FALSE(H->ReadLnTimedout());
}

// A time-out given to the call bounds the whole line, not each wait.
TEST_F(IdIOHandlerRead, ReadLnTimeOutBoundsTheWholeLine) {
    std::thread LPeer([this] {
        for (int I = 0; I < 4; ++I) {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            H->Feed("x");
        }
    });
    auto LStart = std::chrono::steady_clock::now();
    EXPECT_EQ(H->ReadLn("\n", 300, -1), "");
    auto LTook = std::chrono::steady_clock::now() - LStart;
    LPeer.join();
    EXPECT_TRUE(H->ReadLnTimedout());
    EXPECT_GE(LTook, std::chrono::milliseconds(290));
    EXPECT_LT(LTook, std::chrono::milliseconds(1500));
}

TEST_F(IdIOHandlerRead, ReadTimeoutRaisesForCountedReadsAndKeepsTheConnection) {
    H->SetReadTimeout(100);
    H->Feed(TIdBytes{1, 2});
    TIdBytes L;
    EXPECT_THROW(H->ReadBytes(L, 4), EIdReadTimeout);
    EXPECT_TRUE(H->Connected());
    H->Feed(TIdBytes{3, 4});
    H->ReadBytes(L, 4);
    EXPECT_EQ(L, (TIdBytes{1, 2, 3, 4}));
    EXPECT_THROW(H->ReadLnWait(), EIdReadTimeout);
}

TEST_F(IdIOHandlerRead, PeerClosingInTheMiddleOfALine) {
    H->Feed("half a li");
    H->FeedClose();
    EXPECT_THROW(H->ReadLn(), EIdConnClosedGracefully);
    EXPECT_TRUE(H->ClosedGracefully());
    EXPECT_EQ(H->InputBuffer()->AsString(), "half a li");
    EXPECT_EQ(H->InputBufferAsString(), "half a li");
}

TEST_F(IdIOHandlerRead, CountedReadsAfterTheClose) {
    H->Feed(TIdBytes{1, 2, 3});
    H->FeedClose();
    TIdBytes L;
    EXPECT_THROW(H->ReadBytes(L, 5), EIdConnClosedGracefully);
    EXPECT_EQ(H->InputBuffer()->Size(), 3);
    H->ReadBytes(L, -1);
    EXPECT_EQ(L, (TIdBytes{1, 2, 3}));
    EXPECT_THROW(H->ReadBytes(L, -1), EIdConnClosedGracefully);
}

TEST_F(IdIOHandlerRead, IntegersAndStrings) {
    H->Feed(TIdBytes{0, 0, 1, 0, 0xFF, 0xFE, 0x34, 0x12, 'h', 'i', 0x80, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(H->ReadUInt32(true), 256u);
    EXPECT_EQ(H->ReadInt16(true), -2);
    EXPECT_EQ(H->ReadUInt16(false), 0x1234);
    EXPECT_EQ(H->ReadString(2), "hi");
    EXPECT_EQ(H->ReadInt64(true), int64_t(0x8000000000000001ULL));
    H->Feed("\xC3\xA9z");
    EXPECT_EQ(H->ReadChar(IdTextEncodingUTF8()), u'\u00E9');
    EXPECT_EQ(H->ReadChar(), u'z');
}

TEST_F(IdIOHandlerRead, ReadLnWaitSkipsBlankLines) {
    H->Feed("\n  \n  go  \n\n\n");
    EXPECT_EQ(H->ReadLnWait(), "go");
    EXPECT_THROW(H->ReadLnWait(2), EIdReadLnWaitMaxAttemptsExceeded);
}

TEST_F(IdIOHandlerRead, RFCLinesAndCaptures) {
    H->Feed("..x\n.\n");
    bool LEnd = true;
    EXPECT_EQ(H->ReadLnRFC(LEnd), ".x");
    EXPECT_FALSE(LEnd);
    EXPECT_EQ(H->ReadLnRFC(LEnd), ".");
    EXPECT_TRUE(LEnd);

    H->Feed("a\n..b\n.\n");
    TStringList LList;
    int32_t LCount = -1;
    H->Capture(&LList, LCount);
    EXPECT_EQ(LCount, 2);
    ASSERT_EQ(LList.Count(), 2);
    EXPECT_EQ(LList.Strings(0), "a");
    EXPECT_EQ(LList.Strings(1), ".b");

    H->Feed("a\n..b\nEND\n");
    TStringStream LStream;
    H->Capture(&LStream, "END", false);
    EXPECT_EQ(LStream.DataString(), "a\r\n..b\r\n");

    TStringList LOther;
    H->Feed("1\n2\n3\n4\n.\n");
    H->SetMaxCapturedLines(2);
    EXPECT_THROW(H->Capture(&LOther), EIdMaxCaptureLineExceeded);
    EXPECT_EQ(LOther.Count(), 3) << "the third line is stored, the fourth raises";
}

TEST_F(IdIOHandlerRead, CaptureNeverStoresTimedOutReads) {
    H->SetReadTimeout(50);
    H->Feed("a\n");
    TStringList LList;
    EXPECT_THROW(H->Capture(&LList), EIdReadTimeout);
    EXPECT_EQ(LList.Count(), 1);
}

TEST_F(IdIOHandlerRead, CaptureRefusesOtherDestinations) {
    int32_t LCount = 0;
    struct TOpenCapture : TMemoryIOHandler {
        void Run(TObject* ADest, int32_t& VCount) { CaptureLines(ADest, VCount, ".", true, nullptr); }
    };
    TOwned<TOpenCapture> L(new TOpenCapture());
    L->Open();
    TObject LOther;
    EXPECT_THROW(L->Run(&LOther, LCount), EIdObjectTypeNotSupported);
}

TEST_F(IdIOHandlerRead, ReadStringsWithAndWithoutCount) {
    H->Feed(TIdBytes{0, 0, 0, 2});
    H->Feed("x\ny\nz\n");
    TStringList L;
    H->ReadStrings(&L);
    EXPECT_EQ(L.Count(), 2);
    H->ReadStrings(&L, 1);
    EXPECT_EQ(L.Strings(2), "z");
}

TEST_F(IdIOHandlerRead, WaitForTable) {
    struct Case {
        bool Remove, Inclusive;
        String Result, Left;
    };
    const Case LCases[] = {
        {true, false, "abc", "tail"},
        {false, false, "abc", "ENDtail"},
        {true, true, "abcEND", "tail"},
        {false, true, "abcEND", "ENDtail"},
    };
    for (const Case& C : LCases) {
        TOwned<TMemoryIOHandler> L(new TMemoryIOHandler());
        L->Open();
        FeedCut(*L, "abcENDtail", {4});  // the marker arrives split
        EXPECT_EQ(L->WaitFor("END", C.Remove, C.Inclusive), C.Result);
        while (L->ReadIntoInputBuffer(false, 0, false) > 0) {
        }
        EXPECT_EQ(L->InputBuffer()->AsString(), C.Left);
    }
    H->Feed("nothing here");
    EXPECT_THROW(H->WaitFor("END", true, false, nullptr, 50), EIdReadTimeout);
}

// A stream that records the largest size it was ever asked to take.
class TWatchedStream : public TMemoryStream {
public:
    void SetSize(int64_t ANewSize) override {
        MaxSizeAsked = std::max(MaxSizeAsked, ANewSize);
        TMemoryStream::SetSize(ANewSize);
    }
    int64_t MaxSizeAsked = 0;
};

TEST_F(IdIOHandlerRead, ReadStreamWithSizePrefixes) {
    // 4-byte prefix, data cut into pieces.
    H->Feed(TIdBytes{0, 0, 0, 5, 'h', 'e'});
    H->Feed("llo!");
    TMemoryStream S;
    H->ReadStream(&S);
    EXPECT_EQ(S.Size(), 5);
    EXPECT_EQ(H->InputBufferAsString(), "!");

    // 8-byte prefix with LargeStream.
    H->SetLargeStream(true);
    H->Feed(TIdBytes{0, 0, 0, 0, 0, 0, 0, 2, 'o', 'k'});
    TMemoryStream S8;
    H->ReadStream(&S8);
    EXPECT_EQ(S8.Size(), 2);
    H->SetLargeStream(false);

    // Explicit count into no stream: the bytes are read and dropped.
    H->Feed("123456");
    H->ReadStream(nullptr, 4);
    EXPECT_EQ(H->ReadString(2), "56");
}

// The bytes of one read past a counted stream's end stay for the next read
// even when a work event reads from another connection on the same thread
// meanwhile (both reads receive into a chunk the thread lends).
TEST_F(IdIOHandlerRead, ANestedReadLeavesTheOuterReadsBytesAlone) {
    TOwned<TMemoryIOHandler> LOther(new TMemoryIOHandler());
    LOther->Open();
    LOther->Feed("0123456789");
    String LOtherText;
    H->OnWork = [&](TObject*, TWorkMode AMode, int64_t) {
        if (AMode == wmRead && LOtherText.empty()) LOtherText = LOther->ReadString(10);
    };
    H->Feed("abcdXYZ");
    TMemoryStream S;
    H->ReadStream(&S, 4);
    H->OnWork = nullptr;
    EXPECT_EQ(LOtherText, "0123456789");
    EXPECT_EQ(String(static_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size())), "abcd");
    EXPECT_EQ(H->InputBufferAsString(), "XYZ");
}

TEST_F(IdIOHandlerRead, ReadStreamUntilCloseFromAMinusOnePrefix) {
    H->Feed(TIdBytes{0xFF, 0xFF, 0xFF, 0xFF});
    H->Feed("all of ");
    H->Feed("it");
    H->FeedClose();
    TStringStream S;
    H->ReadStream(&S);
    EXPECT_EQ(S.DataString(), "all of it");
}

// A peer's prefix never makes the stream allocate what the peer does not
// send: the stream grows with the data.
TEST_F(IdIOHandlerRead, ReadStreamNeverSizesTheStreamFromThePrefix) {
    H->Feed(TIdBytes{0x7F, 0xFF, 0xFF, 0xF0, 'a', 'b', 'c'});
    H->FeedClose();
    TWatchedStream S;
    EXPECT_THROW(H->ReadStream(&S), EIdConnClosedGracefully);
    EXPECT_EQ(S.Size(), 3);
    EXPECT_LE(S.MaxSizeAsked, 3);
}

TEST_F(IdIOHandlerRead, ReadStreamRefusesWhatCannotFitTheStreamPosition) {
    class TFarStream : public TMemoryStream {
    public:
        int64_t Seek(int64_t, TSeekOrigin) override { return std::numeric_limits<int64_t>::max() - 2; }
    };
    TFarStream S;
    EXPECT_THROW(H->ReadStream(&S, 10), EIdIOHandlerStreamDataTooLarge);
}

// Reading until the peer closes ends normally only at an orderly close.
TEST_F(IdIOHandlerRead, UntilClosedReadsPassOnAReset) {
    H->Feed("partial body");
    H->FeedError(Id_WSAECONNRESET);
    TStringStream S;
    try {
        H->ReadStream(&S, -1, true);
        ADD_FAILURE() << "a reset was taken for the end of the data";
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.LastError(), Id_WSAECONNRESET);
    }
    EXPECT_EQ(S.DataString(), "partial body");

    TOwned<TMemoryIOHandler> L(new TMemoryIOHandler());
    L->Open();
    L->Feed("whole body");
    L->FeedClose();
    TStringStream S2;
    L->ReadStream(&S2, -1, true);
    EXPECT_EQ(S2.DataString(), "whole body");
}

// A reset met by an earlier read (one that was not asked to raise) still
// keeps the rest from reading as complete.
TEST_F(IdIOHandlerRead, AResetSeenEarlierStillFailsTheReadUntilClosed) {
    H->Feed("HTTP/1.1 200 OK\r\nbody st");
    H->FeedError(Id_WSAECONNRESET);
    EXPECT_EQ(H->ReadLn(), "HTTP/1.1 200 OK");
    // This read meets the reset while bytes are buffered: no error yet.
    EXPECT_THROW(H->ReadLn(), EIdConnClosedGracefully);
    TStringStream S;
    EXPECT_THROW(H->ReadStream(&S, -1, true), EIdSocketError);
    EXPECT_THROW(H->AllData(), EIdSocketError);
    H->Open();
    H->Feed("fresh");
    H->FeedClose();
    EXPECT_EQ(H->AllData(), "fresh");
}

TEST_F(IdIOHandlerRead, AllDataEndsOnlyAtAnOrderlyClose) {
    H->Feed("first ");
    H->Feed("second");
    H->FeedClose();
    EXPECT_EQ(H->AllData(), "first second");

    TOwned<TMemoryIOHandler> L(new TMemoryIOHandler());
    L->Open();
    L->Feed("cut off");
    L->FeedError(Id_WSAECONNRESET);
    EXPECT_THROW(L->AllData(), EIdSocketError);
    EXPECT_EQ(L->InputBuffer()->AsString(), "cut off") << "the bytes stay, never handed out as complete";
}

TEST_F(IdIOHandlerRead, DiscardAndDiscardAll) {
    H->Feed("0123456789");
    H->Discard(4);
    EXPECT_EQ(H->ReadString(2), "45");
    H->Feed("more");
    H->FeedClose();
    H->DiscardAll();
    EXPECT_TRUE(H->InputBufferIsEmpty());
}

TEST_F(IdIOHandlerRead, ReceiveErrorClosesButBufferedDataStayReadable) {
    H->Feed("ab");
    H->Feed("cd\n");
    EXPECT_EQ(H->ReadString(1), "a");
    H->FeedError(Id_WSAECONNABORTED);
    EXPECT_EQ(H->ReadLn(), "bcd");
    TIdBytes L;
    EXPECT_THROW(H->ReadBytes(L, 1), EIdConnClosedGracefully);
    EXPECT_FALSE(H->Opened());
}

TEST_F(IdIOHandlerRead, OtherReceiveErrorsRaiseAtOnce) {
    H->FeedError(10022);
    try {
        H->ReadLn();
        ADD_FAILURE();
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.LastError(), 10022);
    }
}

TEST_F(IdIOHandlerRead, ReadWorkIsReportedAsBytesLeaveTheBuffer) {
    int64_t LPosition = 0;
    H->OnWork = [&](TObject*, TWorkMode AMode, int64_t ACount) {
        if (AMode == wmRead) LPosition = ACount;
    };
    H->Feed("12345678");
    H->Feed("line\r\n");
    H->BeginWork(wmRead);
    H->ReadString(3);
    H->ReadString(5);
    EXPECT_EQ(LPosition, 8);
    // A line counts with its terminator.
    EXPECT_EQ(H->ReadLn(), "line");
    H->EndWork(wmRead);
    EXPECT_EQ(LPosition, 14);
}

// Reads into a stream pass the input buffer by while it is empty; the work
// reported and the bytes past the count are the same.
TEST_F(IdIOHandlerRead, ReadStreamReportsWorkAndKeepsWhatFollows) {
    int64_t LPosition = 0;
    H->OnWork = [&](TObject*, TWorkMode AMode, int64_t ACount) {
        if (AMode == wmRead) LPosition = ACount;
    };
    H->Feed("abc");
    H->Feed("defgh");
    H->Feed("ijk");
    TStringStream S;
    H->ReadStream(&S, 6);
    EXPECT_EQ(S.DataString(), "abcdef");
    EXPECT_EQ(LPosition, 6);
    EXPECT_EQ(H->ReadString(5), "ghijk");
}

TEST_F(IdIOHandlerRead, InputLnEditsAndEchoes) {
    H->Feed("ab\bc\td\r\n");
    EXPECT_EQ(H->InputLn("", true, 4), "ac  d");
    EXPECT_EQ(H->WrittenText(), "ab\b \bc  d\r\n");
    H->ClearWritten();
    H->Feed("pw\n");
    EXPECT_EQ(H->InputLn("*"), "pw");
    EXPECT_EQ(H->WrittenText(), "**\r\n");
}

TEST_F(IdIOHandlerRead, CheckForDataOnSource) {
    EXPECT_FALSE(H->CheckForDataOnSource(20));
    H->Feed("x");
    EXPECT_TRUE(H->CheckForDataOnSource(20));
}

TEST_F(IdIOHandlerRead, ReadsAfterCloseOrWithoutOpenRaiseNotConnected) {
    H->Close();
    EXPECT_THROW(H->ReadIntoInputBuffer(true, 0, false), EIdConnClosedGracefully);
    EXPECT_EQ(H->ReadIntoInputBuffer(false, 0, false), 0);
    EXPECT_FALSE(H->Connected());
}

//--- Registry --------------------------------------------------------------------

class TBaseKind : public test::TMemoryIOHandler {
public:
    using TMemoryIOHandler::TMemoryIOHandler;
};
class TFirstKind : public TBaseKind {
public:
    using TBaseKind::TBaseKind;
};
class TSecondKind : public TBaseKind {
public:
    using TBaseKind::TBaseKind;
};
class TUnregisteredKind : public TBaseKind {
public:
    using TBaseKind::TBaseKind;
};

TEST(IdIOHandlerRegistry, LatestRegisteredSubclassWins) {
    TIdIOHandler::RegisterIOHandler(TIdIOHandlerClass::Of<TFirstKind>());
    TIdIOHandler::RegisterIOHandler(TIdIOHandlerClass::Of<TSecondKind>());
    TIdIOHandler::RegisterIOHandler(TIdIOHandlerClass::Of<TFirstKind>());  // no second entry
    TOwned<TIdIOHandler> L(TIdIOHandler::TryMakeIOHandler(TIdIOHandlerClass::Of<TBaseKind>()));
    ASSERT_TRUE(L);
    EXPECT_EQ(L->ClassName(), "TSecondKind");
    EXPECT_EQ(L->Owner(), nullptr);
    TOwned<TFirstKind> LExact(TIdIOHandler::MakeIOHandler<TFirstKind>());
    EXPECT_EQ(LExact->ClassName(), "TFirstKind");
    EXPECT_EQ(TIdIOHandler::TryMakeIOHandler<TUnregisteredKind>(), nullptr);
    try {
        TIdIOHandler::MakeIOHandler<TUnregisteredKind>();
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), "No IOHandler of type TUnregisteredKind is installed.");
    }
}

}  // namespace
}  // namespace qzv
