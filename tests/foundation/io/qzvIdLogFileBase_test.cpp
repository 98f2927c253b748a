// The pack's logs on real files: credentials hidden in every text they write
// as data, client and server, sent and received; the owner's string forms;
// one file written by many threads at once.
#include "foundation/io/qzvIdLogFileBase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "support/HexBytes.h"
#include "support/LogLines.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

using test::ReadTextFile;

//--- Credentials ------------------------------------------------------------------------------

struct TMaskCase {
    const char* Name;
    std::string Block;
    std::string Logged;  // with ReplaceCRLF on
};

const TMaskCase KMaskCases[] = {
    {"Basic", "Authorization: Basic YWxpY2U6czNjcmV0\r\n", "Authorization: Basic ********<EOL>"},
    {"Bearer", "Authorization: Bearer sk-proj-abcdefghijklmnop\r\n", "Authorization: Bearer ********<EOL>"},
    {"Digest",
     "Authorization: Digest username=\"bob\", realm=\"r\", nonce=\"n\", uri=\"/\", response=\"6629fae4\"\r\n",
     "Authorization: Digest ********<EOL>"},
    {"NTLM", "Proxy-Authorization: NTLM TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAGAbEdAAAADw==\r\n",
     "Proxy-Authorization: NTLM ********<EOL>"},
    {"lower-case names", "authorization: basic Ym9iOnB3\r\nproxy-authorization: bearer tok\r\n",
     "authorization: basic ********<EOL>proxy-authorization: bearer ********<EOL>"},
    {"short and long credentials look alike", "Authorization: Basic x\r\nAuthorization: Basic xxxxxxxxxxxxxxxxxxxxxxxx\r\n",
     "Authorization: Basic ********<EOL>Authorization: Basic ********<EOL>"},
    {"a header inside a longer block",
     "GET /v1/models HTTP/1.1\r\nHost: api.example.com\r\nAuthorization: Bearer key-123\r\nAccept: */*\r\n\r\n",
     "GET /v1/models HTTP/1.1<EOL>Host: api.example.com<EOL>Authorization: Bearer ********<EOL>Accept: "
     "*/*<EOL><EOL>"},
    {"a CONNECT with its proxy credentials",
     "CONNECT example.com:443 HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
     "CONNECT example.com:443 HTTP/1.0<EOL>Proxy-Authorization: Basic ********<EOL><EOL>"},
    {"a key without a scheme word", "Authorization: sk-abcdef\r\n", "Authorization: ********<EOL>"},
    {"lines that merely contain the word",
     "X-Note: Authorization: Basic stays\r\nWWW-Authenticate: Basic realm=\"r\"\r\nthe Authorization: header\r\n",
     "X-Note: Authorization: Basic stays<EOL>WWW-Authenticate: Basic realm=\"r\"<EOL>the Authorization: "
     "header<EOL>"},
    {"no header at all", "{\"authorization\":\"in a body\"}", "{\"authorization\":\"in a body\"}"},
};

// What a log line of one block carries after its fixed start.
std::string DataOf(const std::string& ALine) {
    const size_t P = ALine.find(": ");
    return P == std::string::npos ? ALine : ALine.substr(P + 2);
}

class IdLogMasking : public ::testing::Test {
protected:
    test::TTempFolder Folder{"qzv_mask"};
};

TEST_F(IdLogMasking, ClientLogsHideCredentialsSentAndReceived) {
    for (const TMaskCase& C : KMaskCases) {
        SCOPED_TRACE(C.Name);
        const String LPath = Folder.File(std::string(C.Name) + ".log");
        {
            TOwned<TqzvIdLogFileClient> L(new TqzvIdLogFileClient());
            L->SetFilename(LPath);
            L->SetLogTime(false);
            L->SetActive(true);
            TIdBytes LOut = test::TextBytes(C.Block);
            L->Send(LOut);
            EXPECT_EQ(LOut, test::TextBytes(C.Block)) << "the wire gets the credential";
            TIdBytes LIn = test::TextBytes(C.Block);
            L->Receive(LIn);
            // The owner's texts: plain and decoded forms, no line breaks replaced.
            L->LogSendString(C.Block);
            L->LogRecvString(C.Block);
            L->LogSendDecodedString(C.Block);
            L->LogRecvDecodedString(C.Block);
        }
        const std::string LFile = ReadTextFile(LPath);
        std::string LRaw = C.Logged;
        for (size_t P; (P = LRaw.find("<EOL>")) != std::string::npos;) LRaw.replace(P, 5, "\r\n");
        const std::string LExpectedStart = "Sent : " + C.Logged + "\r\nRecv : " + C.Logged + "\r\n";
        ASSERT_EQ(LFile.compare(0, LExpectedStart.size(), LExpectedStart), 0) << LFile;
        // Four timed lines follow, each holding the masked text as it is.
        std::string LRest = LFile.substr(LExpectedStart.size());
        for (const char* LWord : {"Sent ", "Recv ", "Sent ", "Recv "}) {
            ASSERT_EQ(LRest.compare(0, 5, LWord), 0) << LRest;
            const size_t LData = LRest.find(": ") + 2;
            ASSERT_EQ(LRest.compare(LData, LRaw.size() + 2, LRaw + "\r\n"), 0) << LRest;
            LRest.erase(0, LData + LRaw.size() + 2);
        }
        EXPECT_TRUE(LRest.empty()) << LRest;
    }
}

TEST_F(IdLogMasking, ServerLogsHideCredentialsOfEveryConnection) {
    const String LPath = Folder.File("server.log");
    TOwned<TqzvIdLogFileServer> LServerLog(new TqzvIdLogFileServer());
    LServerLog->SetFilename(LPath);
    LServerLog->SetLogTime(false);
    for (const TMaskCase& C : KMaskCases) {
        TOwned<TIdConnectionIntercept> L(LServerLog->Accept(nullptr));
        L->Connect(nullptr);
        TIdBytes LIn = test::TextBytes(C.Block);
        L->Receive(LIn);
        TIdBytes LOut = test::TextBytes(C.Block);
        L->Send(LOut);
        L->Disconnect();
    }
    LServerLog.reset();
    const std::vector<std::string> LLines = test::LogLinesOf(ReadTextFile(LPath));
    ASSERT_EQ(LLines.size(), std::size(KMaskCases) * 4);
    size_t I = 0;
    for (const TMaskCase& C : KMaskCases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(LLines[I++], "0.0.0.0:0 Stat Connected.");
        EXPECT_EQ(LLines[I++], "0.0.0.0:0 Recv : " + C.Logged);
        EXPECT_EQ(LLines[I++], "0.0.0.0:0 Sent : " + C.Logged);
        EXPECT_EQ(LLines[I++], "0.0.0.0:0 Stat Disconnected.");
    }
}

TEST_F(IdLogMasking, SecretsDeclaredToALogAreHiddenInItsLines) {
    const String LPath = Folder.File("secrets.log");
    {
        TOwned<TqzvIdLogFileClient> L(new TqzvIdLogFileClient());
        L->SetFilename(LPath);
        L->SetLogTime(false);
        L->SetReplaceCRLF(false);
        L->Mask().AddSecret("AKIDEXAMPLE-secret");
        L->SetActive(true);
        TIdBytes LOut = test::TextBytes("{\"key\":\"AKIDEXAMPLE-secret\"}");
        L->Send(LOut);
        TIdBytes LCut1 = test::TextBytes("x-api-key: AKIDEX");
        TIdBytes LCut2 = test::TextBytes("AMPLE-secret\r\n");
        L->Send(LCut1);
        L->Send(LCut2);
        L->LogSendDecodedString("key AKIDEXAMPLE-secret");
    }
    const std::string LFile = ReadTextFile(LPath);
    EXPECT_EQ(LFile.find("AMPLE"), std::string::npos) << LFile;
    const std::vector<std::string> LLines = test::LogLinesOf(LFile);
    ASSERT_GE(LLines.size(), 5u);
    EXPECT_EQ(LLines[0], "Sent : {\"key\":\"********\"}");
    EXPECT_EQ(LLines[1], "Sent : x-api-key: ********");
    EXPECT_EQ(LLines[2], "Sent : ********");
    EXPECT_EQ(DataOf(LLines[4]), "key ********");
}

//--- The owner's texts ---------------------------------------------------------------------------

TEST_F(IdLogMasking, StringFormsCarryTheTimeWhateverLogTimeSaysAndKeepLineBreaks) {
    const String LPath = Folder.File("strings.log");
    String LBefore, LAfter;
    {
        TOwned<TqzvIdLogFileClient> L(new TqzvIdLogFileClient());
        L->SetFilename(LPath);
        L->SetLogTime(false);
        L->SetActive(true);
        LBefore = DateTimeToStr(Now());
        L->LogSendString("a\r\nb");
        L->LogRecvDecodedString("caf\xC3\xA9");
        LAfter = DateTimeToStr(Now());
    }
    const std::string LFile = ReadTextFile(LPath);
    bool LMatched = false;
    for (const String& T : {LBefore, LAfter}) {
        // "é" is one character, written as the one byte E9.
        LMatched |= LFile == "Sent " + T + ": a\r\nb\r\nRecv " + T + ": caf\xE9\r\n";
    }
    EXPECT_TRUE(LMatched) << LFile;
}

//--- Many writers ------------------------------------------------------------------------------

TEST_F(IdLogMasking, ManyThreadsWriteOneFileWithoutATornOrMixedLine) {
    const String LPath = Folder.File("threads.log");
    constexpr int KThreads = 8;
    constexpr int KLines = 400;
    {
        TOwned<TqzvIdLogFileClient> L(new TqzvIdLogFileClient());
        L->SetFilename(LPath);
        L->SetActive(true);
        std::vector<std::thread> LThreads;
        for (int T = 0; T < KThreads; ++T) {
            LThreads.emplace_back([&L, T] {
                // Long lines, so that a write in pieces would show.
                const std::string LPad(700, static_cast<char>('a' + T));
                for (int I = 0; I < KLines; ++I) {
                    const std::string LText = "T" + std::to_string(T) + " L" + std::to_string(I) + " " + LPad;
                    switch (I % 3) {
                        case 0:
                            L->LogSendString(LText);
                            break;
                        case 1:
                            L->LogRecvDecodedString(LText);
                            break;
                        default:
                            // Two lines that must stand together.
                            L->EnterCS();
                            L->LogSendDecodedString(LText);
                            L->LogRecvString(LText);
                            L->LeaveCS();
                    }
                }
            });
        }
        for (auto& T : LThreads) T.join();
    }
    std::map<int, int> LNext;
    const std::vector<std::string> LLines = test::LogLinesOf(ReadTextFile(LPath));
    std::string LPairOpen;
    for (const std::string& LLine : LLines) {
        // "Sent " or "Recv ", the time, ": T<thread> L<line> " and the padding.
        std::string_view V = LLine;
        ASSERT_TRUE(V.substr(0, 5) == "Sent " || V.substr(0, 5) == "Recv ") << LLine.substr(0, 80);
        V.remove_prefix(5);
        ASSERT_TRUE(test::SkipLogTimeText(V)) << LLine.substr(0, 80);
        int T = -1, I = -1, LUsed = 0;
        ASSERT_EQ(std::sscanf(std::string(V).c_str(), ": T%d L%d %n", &T, &I, &LUsed), 2) << LLine.substr(0, 80);
        ASSERT_TRUE(T >= 0 && T < KThreads);
        ASSERT_EQ(V.substr(static_cast<size_t>(LUsed)), std::string(700, static_cast<char>('a' + T)));
        if (!LPairOpen.empty()) {
            // The second line of a pair comes right after the first.
            ASSERT_EQ(std::to_string(T) + "/" + std::to_string(I), LPairOpen);
            LPairOpen.clear();
            continue;
        }
        ASSERT_EQ(I, LNext[T]) << "thread " << T << " out of order";
        ++LNext[T];
        if (I % 3 == 2) LPairOpen = std::to_string(T) + "/" + std::to_string(I);
    }
    EXPECT_TRUE(LPairOpen.empty());
    for (int T = 0; T < KThreads; ++T) EXPECT_EQ(LNext[T], KLines);
    EXPECT_EQ(LLines.size(), static_cast<size_t>(KThreads * (KLines + KLines / 3)));
}

}  // namespace
}  // namespace qzv
