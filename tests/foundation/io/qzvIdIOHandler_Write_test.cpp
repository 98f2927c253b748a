// The write side of the I/O handler and its write buffer, over an in-memory
// transport that records every raw write.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "foundation/io/qzvIdIOHandler.h"
#include "foundation/sockets/qzvIdStack.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/win/Windows.h"
#include "support/MemoryIOHandler.h"

namespace qzv {
namespace {

using test::TMemoryIOHandler;

class IdIOHandlerWrite : public ::testing::Test {
protected:
    void SetUp() override {
        H.reset(new TMemoryIOHandler());
        H->Open();
    }
    TOwned<TMemoryIOHandler> H;
};

TEST_F(IdIOHandlerWrite, TextLinesAndDotStuffing) {
    H->Write("");
    EXPECT_TRUE(H->WriteSizes().empty()) << "an empty string sends nothing";
    H->WriteLn("plain");
    H->WriteLnRFC(".starts with a dot");
    H->WriteLnRFC("a dot. elsewhere");
    H->WriteLn();
    EXPECT_EQ(H->WrittenText(), "plain\r\n..starts with a dot\r\na dot. elsewhere\r\n\r\n");
    H->ClearWritten();
    TStringList L;
    L.Add("one");
    L.Add(".two");
    H->WriteRFCStrings(&L);
    EXPECT_EQ(H->WrittenText(), "one\r\n..two\r\n.\r\n");
}

TEST_F(IdIOHandlerWrite, IntegersWithAndWithoutConversion) {
    H->Write(uint32_t(258), true);
    H->Write(uint32_t(258), false);
    H->Write(int16_t(-2), true);
    H->Write(uint64_t(1), true);
    H->Write(uint8_t(7));
    EXPECT_EQ(H->Written(), (TIdBytes{0, 0, 1, 2, 2, 1, 0, 0, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 1, 7}));
    H->ClearWritten();
    H->Write('A');
    H->Write(u'\u00E9', IdTextEncodingUTF8());
    EXPECT_EQ(H->Written(), (TIdBytes{'A', 0xC3, 0xA9}));
}

TEST_F(IdIOHandlerWrite, TextUsesTheCallsEncodingElseTheDefault) {
    H->Write("\xC3\xA9");
    H->Write("\xC3\xA9", IdTextEncodingUTF8());
    H->SetDefStringEncoding(IdTextEncoding8Bit());
    H->Write("\xC3\xA9");
    EXPECT_EQ(H->Written(), (TIdBytes{'?', 0xC3, 0xA9, 0xE9}));
    H->SetDefStringEncoding(nullptr);
    EXPECT_TRUE(H->DefStringEncoding());
}

TEST_F(IdIOHandlerWrite, ThresholdFlushesAtOnceAndKeepsTheRest) {
    H->WriteBufferOpen(10);
    H->Write(TIdBytes(25, 'x'));
    EXPECT_EQ(H->WriteSizes(), (std::vector<int32_t>{10, 10}));
    EXPECT_EQ(H->WriteBuffer()->Size(), 5);
    H->Write(TIdBytes(4, 'y'));
    EXPECT_EQ(H->WriteSizes().size(), 2u) << "below the threshold nothing is sent";
    H->WriteBufferClose();
    EXPECT_EQ(H->WriteSizes(), (std::vector<int32_t>{10, 10, 9}));
    EXPECT_FALSE(H->WriteBufferingActive());
    EXPECT_EQ(H->Written().size(), 29u);
}

TEST_F(IdIOHandlerWrite, WithoutThresholdNothingGoesOutUntilFlushOrClose) {
    H->WriteBufferOpen();
    H->WriteLn("a");
    H->WriteLn("b");
    EXPECT_TRUE(H->WriteSizes().empty());
    H->WriteBufferFlush(2);
    EXPECT_EQ(H->WrittenText(), "a\r");
    H->WriteBufferFlush();
    EXPECT_EQ(H->WrittenText(), "a\r\nb\r\n");
    H->WriteLn("dropped");
    H->WriteBufferCancel();
    EXPECT_EQ(H->WrittenText(), "a\r\nb\r\n");
    EXPECT_FALSE(H->WriteBufferingActive());
}

TEST_F(IdIOHandlerWrite, StringListsGoOutInOnePieceUnlessBufferingWasOpen) {
    TStringList L;
    L.Add("x");
    L.Add("y");
    H->Write(&L, true);
    EXPECT_EQ(H->WriteSizes(), (std::vector<int32_t>{10}));
    EXPECT_EQ(H->Written(), (TIdBytes{0, 0, 0, 2, 'x', '\r', '\n', 'y', '\r', '\n'}));
    H->ClearWritten();
    H->WriteBufferOpen();
    H->Write(&L);
    EXPECT_TRUE(H->WriteSizes().empty());
    EXPECT_TRUE(H->WriteBufferingActive());
    EXPECT_EQ(H->WriteBuffer()->Size(), 6);
}

TEST_F(IdIOHandlerWrite, AFailedStringListSendsNothing) {
    TStringList L;
    L.Add("x");
    H->FailWrites(Id_WSAECONNRESET);
    EXPECT_THROW(H->Write(&L), EIdSocketError);
    EXPECT_FALSE(H->WriteBufferingActive());
    EXPECT_TRUE(H->Written().empty());
}

TEST_F(IdIOHandlerWrite, StreamsInChunksWithOptionalSizePrefix) {
    H->SetSendBufferSize(4);
    TStringStream S("0123456789");
    S.SetPosition(8);
    H->Write(&S, 0, true);  // 0: the whole stream from its start
    EXPECT_EQ(H->WrittenText(), String("\0\0\0\x0A", 4) + "0123456789");
    EXPECT_EQ(H->WriteSizes(), (std::vector<int32_t>{4, 4, 4, 2}));
    H->ClearWritten();
    S.SetPosition(6);
    H->Write(&S, -1);  // the rest
    S.SetPosition(1);
    H->Write(&S, 2);  // two bytes from the position
    EXPECT_EQ(H->WrittenText(), "678912");
    H->ClearWritten();
    H->SetLargeStream(true);
    TStringStream S2("ab");
    H->Write(&S2, 0, true);
    EXPECT_EQ(H->Written(), (TIdBytes{0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b'}));
}

// A stream that claims more bytes than it gives.
class TClaimingStream : public TStream {
public:
    explicit TClaimingStream(int64_t ASize, int64_t AGives) : FSize(ASize), FGives(AGives) {}
    int64_t Read(void* ABuffer, int64_t ACount) override {
        int64_t L = std::min(ACount, FGives);
        std::memset(ABuffer, 'z', size_t(L));
        FGives -= L;
        FPosition += L;
        return L;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        if (AOrigin == soBeginning) FPosition = AOffset;
        if (AOrigin == soCurrent) FPosition += AOffset;
        if (AOrigin == soEnd) FPosition = FSize + AOffset;
        return FPosition;
    }
    int64_t Size() override { return FSize; }
    using TStream::Read;
    using TStream::Write;

private:
    int64_t FSize, FGives, FPosition = 0;
};

TEST_F(IdIOHandlerWrite, StreamSizeChecks) {
    TClaimingStream LHuge(int64_t(3) << 30, 0);
    EXPECT_THROW(H->Write(&LHuge, 0, true), EIdIOHandlerRequiresLargeStream);
    EXPECT_TRUE(H->Written().empty()) << "raised before any byte";
    TClaimingStream LShort(10, 4);
    EXPECT_THROW(H->Write(&LShort, 0, false), EIdNoDataToRead);
    EXPECT_EQ(H->WrittenText(), "zzzz") << "what was read stays sent";
}

TEST_F(IdIOHandlerWrite, FilesAreSentWholeAndMissingOnesRaise) {
    String LName = IncludeTrailingPathDelimiter(win::GetTempPath()) + "qzv_iohandler_write_test.txt";
    {
        TFileStream F(LName, fmCreate);
        F.WriteBuffer("file body", 9);
    }
    EXPECT_EQ(H->WriteFile(LName), 9);
    EXPECT_EQ(H->WrittenText(), "file body");
    DeleteFile(LName);
    try {
        H->WriteFile(LName);
        ADD_FAILURE();
    } catch (const EIdFileNotFound& E) {
        EXPECT_EQ(E.Message(), "File \"" + LName + "\" not found");
    }
}

TEST_F(IdIOHandlerWrite, PartialRawWritesAreResumed) {
    H->SetWriteSlice(3);
    int64_t LLastWork = 0;
    H->OnWork = [&](TObject*, TWorkMode AMode, int64_t ACount) {
        if (AMode == wmWrite) LLastWork = ACount;
    };
    H->BeginWork(wmWrite, 8);
    H->Write("12345678");
    H->EndWork(wmWrite);
    EXPECT_EQ(H->WrittenText(), "12345678");
    EXPECT_EQ(H->WriteSizes(), (std::vector<int32_t>{3, 3, 2}));
    EXPECT_EQ(LLastWork, 8);
}

TEST_F(IdIOHandlerWrite, SendErrorsCloseExceptATimeOut) {
    H->FailWrites(Id_WSAETIMEDOUT);
    EXPECT_THROW(H->Write("x"), EIdSocketError);
    EXPECT_TRUE(H->Opened()) << "a time-out leaves the handler open";
    H->FailWrites(Id_WSAECONNRESET);
    try {
        H->Write("x");
        ADD_FAILURE();
    } catch (const EIdSocketError& E) {
        EXPECT_EQ(E.LastError(), Id_WSAECONNRESET);
    }
    EXPECT_TRUE(H->ClosedGracefully());
    EXPECT_FALSE(H->Opened());
    EXPECT_THROW(H->Write("x"), EIdConnClosedGracefully);
}

TEST_F(IdIOHandlerWrite, OpenAndCloseEmptyTheWriteBufferButKeepItOpen) {
    H->WriteBufferOpen();
    H->Write("pending");
    H->Close();
    EXPECT_TRUE(H->WriteBufferingActive());
    EXPECT_EQ(H->WriteBuffer()->Size(), 0);
    H->Open();
    H->Write("new");
    H->WriteBufferClose();
    EXPECT_EQ(H->WrittenText(), "new");
}

//--- Intercepts on the handler -----------------------------------------------------

TEST_F(IdIOHandlerWrite, InterceptsSeeEverySendAndReceiveInOrder) {
    TOwned<TIdConnectionIntercept> A(new TIdConnectionIntercept());
    TOwned<TIdConnectionIntercept> B(new TIdConnectionIntercept());
    A->SetIntercept(B.get());
    std::vector<String> LLog;
    auto LTrace = [&](const char* AWho) {
        return [&LLog, AWho](TIdConnectionIntercept*, TIdBytes& ABytes) {
            LLog.push_back(String(AWho) + ":" + String(ABytes.begin(), ABytes.end()));
        };
    };
    A->OnSend = LTrace("A send");
    B->OnSend = LTrace("B send");
    A->OnReceive = LTrace("A recv");
    B->OnReceive = LTrace("B recv");
    A->OnDisconnect = [&](TIdConnectionIntercept*) { LLog.push_back("A disc"); };
    B->OnDisconnect = [&](TIdConnectionIntercept*) { LLog.push_back("B disc"); };
    H->SetIntercept(A.get());

    H->Write("one");
    H->WriteBufferOpen();
    H->Write("two");
    H->Write("three");
    H->WriteBufferClose();  // one block: one call each
    H->Feed("in1");
    H->Feed("in2\n");
    EXPECT_EQ(H->ReadLn(), "in1in2");
    H->Close();
    EXPECT_EQ(LLog, (std::vector<String>{"A send:one", "B send:one", "A send:twothree", "B send:twothree",
                                         "B recv:in1", "A recv:in1", "B recv:in2\n", "A recv:in2\n", "B disc",
                                         "A disc"}));
    H->Open();
    H->Write("");
    EXPECT_EQ(LLog.size(), 10u) << "an empty write does not reach the intercepts";
}

TEST_F(IdIOHandlerWrite, InterceptsMayRewriteTheBytes) {
    TOwned<TIdConnectionIntercept> A(new TIdConnectionIntercept());
    A->OnSend = [](TIdConnectionIntercept*, TIdBytes& ABytes) {
        for (auto& V : ABytes) V = uint8_t(toupper(V));
    };
    A->OnReceive = [](TIdConnectionIntercept*, TIdBytes& ABytes) { ABytes.insert(ABytes.begin(), '>'); };
    H->SetIntercept(A.get());
    H->Write("abc");
    EXPECT_EQ(H->WrittenText(), "ABC");
    H->Feed("x\n");
    EXPECT_EQ(H->ReadLn(), ">x");
    A->OnSend = [](TIdConnectionIntercept*, TIdBytes& ABytes) { ABytes.clear(); };
    H->ClearWritten();
    H->Write("gone");
    EXPECT_TRUE(H->WriteSizes().empty()) << "an emptied block sends nothing";
    // An intercept that keeps a whole block back is not the peer's close.
    A->OnReceive = [](TIdConnectionIntercept*, TIdBytes& ABytes) {
        if (ABytes.size() == 1) ABytes.clear();
    };
    H->Feed("k");
    H->Feed("line\n");
    EXPECT_EQ(H->ReadLn(), "line");
    EXPECT_FALSE(H->ClosedGracefully());
}

TEST_F(IdIOHandlerWrite, FreeingTheInterceptUnlinksIt) {
    TIdConnectionIntercept* A = new TIdConnectionIntercept();
    H->SetIntercept(A);
    A->Free();
    EXPECT_EQ(H->Intercept(), nullptr);
    H->Write("still works");
    EXPECT_EQ(H->WrittenText(), "still works");
}

}  // namespace
}  // namespace qzv
