// The file log on real files in a folder of the test's own: its lines, the
// file it creates or appends to, its life cycle, and a real connection.
#include "foundation/io/qzvIdLogFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "platform/rtl/DateUtils.h"
#include "support/HexBytes.h"
#include "support/LineServer.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

namespace fs = std::filesystem;
using test::ReadTextFile;

// The log's own text under test: its data steps are reachable as the
// connection would reach them.
class TTestLogFile : public TIdLogFile {
public:
    using TIdLogFile::TIdLogFile;
    using TIdLogFile::LogStatusText;
};

// Gives each test a folder of its own and one path in it. Tests that need an open log take it from
// OpenLog, the others build one by hand to reach it before it opens.
class IdLogFile : public ::testing::Test {
protected:
    // Folder stays ahead of Path: members are initialized in declaration order, and the
    // initializer of Path calls Folder.
    test::TTempFolder Folder{"qzv_log"};
    String Path = Folder.File("conn.log");

    // Every setting goes in before SetActive opens the file, since a name is refused while the
    // file is open. The caller owns the log, so the end of its scope closes the file, which is why
    // most tests read the file after an inner block.
    TOwned<TTestLogFile> OpenLog(bool ALogTime, bool AReplaceCRLF) {
        TOwned<TTestLogFile> L(new TTestLogFile());
        L->SetFilename(Path);
        L->SetLogTime(ALogTime);
        L->SetReplaceCRLF(AReplaceCRLF);
        L->SetActive(true);
        return L;
    }
};

// The line with "{T}" standing for the time text of the moment of writing.
::testing::AssertionResult LineWithTime(const std::string& ALine, const std::string& APattern,
                                        const String& ABefore, const String& AAfter) {
    // A pattern without a time must match to the byte, line ends included.
    const size_t LAt = APattern.find("{T}");
    if (LAt == std::string::npos) {
        if (ALine == APattern) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "line: " << ALine;
    }
    // The line was written between the two samples. If the time text changed in between, the line
    // may carry either one, so both are tried.
    for (const String& LTime : {ABefore, AAfter}) {
        // The 3 is the length of "{T}". The replacement works on a temporary copy, so the pattern
        // still holds its mark for the second time text.
        if (ALine == std::string(APattern).replace(LAt, 3, LTime)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "line: " << ALine << " pattern: " << APattern;
}

// One row: the settings of the log, the direction of the block, its bytes, and the file that must
// result, "{T}" included where the time is on.
struct TLineCase {
    const char* Name;
    bool LogTime;
    bool ReplaceCRLF;
    enum TWay { Sent, Received } Way;
    std::string Data;
    std::string Expected;
};

// The time goes between the space after "Recv" and the colon, so without it "Recv : " remains. A
// pair is matched before its halves: in "\r\r\n\n\r" the first CR stands alone, the next CR and LF
// make one <EOL>, then come <LF> and <CR>. The line end that the log adds is not replaced, so kept
// breaks can end in "\n\r\n".
TEST_F(IdLogFile, BlocksBecomeLinesByTheTimeAndLineBreakSettings) {
    const TLineCase LCases[] = {
        {"received, no time", false, true, TLineCase::Received, "hello", "Recv : hello\r\n"},
        {"sent, no time", false, true, TLineCase::Sent, "hello", "Sent : hello\r\n"},
        {"with the time", true, true, TLineCase::Received, "hello", "Recv {T}: hello\r\n"},
        {"breaks replaced", false, true, TLineCase::Received, "a\r\nb\rc\n", "Recv : a<EOL>b<CR>c<LF>\r\n"},
        {"CR before a pair, LF before CR", false, true, TLineCase::Sent, "\r\r\n\n\r", "Sent : <CR><EOL><LF><CR>\r\n"},
        {"breaks kept", false, false, TLineCase::Sent, "a\r\nb\rc\n", "Sent : a\r\nb\rc\n\r\n"},
        {"breaks kept, with the time", true, false, TLineCase::Received, "x\ny", "Recv {T}: x\ny\r\n"},
        // Bytes are decoded with the default encoding (ASCII): each byte from
        // 128 up becomes one "?" in the file.
        {"bytes beyond ASCII", false, true, TLineCase::Received, "caf\xC3\xA9 \xFF", "Recv : caf?? ?\r\n"},
    };
    for (const TLineCase& C : LCases) {
        SCOPED_TRACE(C.Name);
        // An existing file is appended to, so the file of the row before has to go first. For the
        // first row there is none, which fs::remove accepts.
        fs::remove(Path);
        String LBefore, LAfter;
        {
            auto L = OpenLog(C.LogTime, C.ReplaceCRLF);
            TIdBytes LBlock = test::TextBytes(C.Data);
            // Together with the sample after the call this brackets the moment of writing.
            LBefore = DateTimeToStr(Now());
            if (C.Way == TLineCase::Sent) {
                L->Send(LBlock);
            } else {
                L->Receive(LBlock);
            }
            LAfter = DateTimeToStr(Now());
            EXPECT_EQ(LBlock, test::TextBytes(C.Data)) << "the bytes pass unchanged";
        }
        EXPECT_TRUE(LineWithTime(ReadTextFile(Path), C.Expected, LBefore, LAfter));
    }
}

TEST_F(IdLogFile, StatusLinesAndFormattedLines) {
    TOwned<TComponent> LConnection(new TComponent());
    {
        auto L = OpenLog(false, true);
        // A bare component serves as the connection, and the log is driven by direct calls.
        L->Connect(LConnection.get());
        // The break inside the formatted text is replaced like one in a block, and the line still
        // gets an end of its own: "n=5<EOL>\r\n".
        L->LogWriteFormatted("%s=%d\r\n", {"n", 5});
        L->Disconnect();
        // A handler's close and then its owner both disconnect: one line.
        L->Disconnect();
        // Connecting again makes the next Disconnect count, so a log used twice has two pairs of
        // status lines.
        L->Connect(LConnection.get());
        L->Disconnect();
    }
    EXPECT_EQ(ReadTextFile(Path),
              "Stat Connected.\r\nn=5<EOL>\r\nStat Disconnected.\r\nStat Connected.\r\nStat Disconnected.\r\n");
}

TEST_F(IdLogFile, LogWriteFormattedOpensAnInactiveLogFirst) {
    // OpenLog would activate the log, so it is built by hand. The time setting stays at its
    // default, and the expected line shows that this is on.
    TOwned<TTestLogFile> L(new TTestLogFile());
    L->SetFilename(Path);
    ASSERT_FALSE(L->Active());
    const String LBefore = DateTimeToStr(Now());
    L->LogWriteFormatted("opened by %s", {"formatting"});
    const String LAfter = DateTimeToStr(Now());
    EXPECT_TRUE(L->Active());
    // The log outlives the read below, so its file is closed here and not by a scope end.
    L->SetActive(false);
    EXPECT_TRUE(LineWithTime(ReadTextFile(Path), "{T} opened by formatting\r\n", LBefore, LAfter));
    // Without a file name the open fails and the log stays inactive.
    TOwned<TTestLogFile> LNoName(new TTestLogFile());
    EXPECT_THROW(LNoName->LogWriteFormatted("x", {}), EFCreateError);
    EXPECT_FALSE(LNoName->Active());
}

TEST_F(IdLogFile, AnExistingFileIsAppendedToAndKeepsItsMode) {
    test::WriteTextFile(Path, "earlier line\r\n");
    // This mode differs from the 0600 that a new file gets, so an open that reset the mode would
    // show.
    fs::permissions(Path, fs::perms(0644));
    {
        auto L = OpenLog(false, true);
        L->LogStatusText("again");
    }
    EXPECT_EQ(ReadTextFile(Path), "earlier line\r\nStat again\r\n");
    EXPECT_EQ(fs::status(Path).permissions(), fs::perms(0644));
}

TEST_F(IdLogFile, ANewFileIsTheOwnersAlone) {
    {
        auto L = OpenLog(false, true);
        L->LogStatusText("new");
    }
    EXPECT_EQ(fs::status(Path).permissions(), fs::perms(0600));
    EXPECT_EQ(ReadTextFile(Path), "Stat new\r\n");
}

TEST_F(IdLogFile, FilenameIsRefusedWhileTheFileIsOpen) {
    auto L = OpenLog(false, true);
    // A try block instead of EXPECT_THROW, because the message is compared too. ADD_FAILURE covers
    // the case that nothing is raised.
    try {
        L->SetFilename(Folder.File("other.log"));
        ADD_FAILURE() << "renamed while open";
    } catch (const EIdException& E) {
        EXPECT_STREQ(E.what(), "Unable to set Filename while log file is open.");
    }
    // The refused call leaves the old name in place, and closing the log is enough to make the
    // name free again.
    EXPECT_EQ(L->Filename(), Path);
    L->SetActive(false);
    L->SetFilename(Folder.File("other.log"));
    EXPECT_EQ(L->Filename(), Folder.File("other.log"));
}

TEST_F(IdLogFile, OpeningAndClosingFollowActiveOutsideTheDesignerAndAfterLoading) {
    // A file that cannot be opened leaves the log inactive.
    TOwned<TTestLogFile> LMissing(new TTestLogFile());
    // The folders on the way to the file are missing, and opening does not create them.
    LMissing->SetFilename(Folder.File("no/such/folder/x.log"));
    EXPECT_THROW(LMissing->SetActive(true), EFCreateError);
    EXPECT_FALSE(LMissing->Active());

    // Designed: the value is stored, no file is opened.
    TOwned<TTestLogFile> LDesigned(new TTestLogFile());
    LDesigned->SetDesigning(true);
    LDesigned->SetFilename(Path);
    LDesigned->SetActive(true);
    EXPECT_TRUE(LDesigned->Active());
    EXPECT_FALSE(fs::exists(Path));

    // Loaded active: opens once loading is done.
    TOwned<TTestLogFile> LLoaded(new TTestLogFile());
    // While loading, SetActive keeps the wish only, and Loaded acts on it. That way the order in
    // which properties are loaded does not matter.
    LLoaded->SetLoading(true);
    LLoaded->SetFilename(Path);
    LLoaded->SetActive(true);
    EXPECT_FALSE(fs::exists(Path));
    LLoaded->Loaded();
    EXPECT_TRUE(LLoaded->Active());
    LLoaded->LogStatusText("loaded");
    LLoaded.reset();
    EXPECT_EQ(ReadTextFile(Path), "Stat loaded\r\n");

    // An inactive log writes nothing.
    auto L = OpenLog(false, true);
    // OpenLog appends to the file of the part before, so the same content afterwards proves that
    // neither the open nor the two calls wrote a byte.
    L->SetActive(false);
    TIdBytes LBlock = test::TextBytes("dropped");
    L->Send(LBlock);
    L->LogStatusText("dropped");
    EXPECT_EQ(ReadTextFile(Path), "Stat loaded\r\n");
}

TEST_F(IdLogFile, ARealConnectionIsLoggedInBothDirections) {
    test::TLineServer LServer(test::EchoLines());
    TOwned<TIdTCPClient> LClient(new TIdTCPClient());
    // Breaks are kept, so the bytes show as they went over the wire: WriteLn sends "ping\r\n" and
    // the log adds its own end, which leaves an empty line after each block.
    auto L = OpenLog(false, false);
    LClient->CreateIOHandler();
    // The intercept hangs on the handler, so the handler is created by hand and the log attached
    // before Connect. Attached later, it would miss "Connected.".
    LClient->IOHandler()->SetIntercept(L.get());
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(LServer.Port());
    LClient->Connect();
    LClient->IOHandler()->WriteLn("ping");
    EXPECT_EQ(LClient->IOHandler()->ReadLn(), "ping");
    LClient->Disconnect();
    // Only after Disconnect, as an inactive log would drop the last status line.
    L->SetActive(false);
    EXPECT_EQ(ReadTextFile(Path), "Stat Connected.\r\nSent : ping\r\n\r\nRecv : ping\r\n\r\nStat Disconnected.\r\n");
}

}  // namespace
}  // namespace qzv
