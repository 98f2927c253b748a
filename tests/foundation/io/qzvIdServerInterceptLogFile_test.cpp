// A server's connection log on real files: the peer in front of every line,
// a sink that opens with its first line, the default name beside the
// program, and a real TCP server whose many clients write one file.
#include "foundation/io/qzvIdServerInterceptLogFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "foundation/io/qzvIdIOHandlerStack.h"
#include "foundation/io/qzvIdLogFileBase.h"
#include "foundation/server/qzvIdCustomTCPServer.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileUtils.h"
#include "support/HexBytes.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

namespace fs = std::filesystem;
using test::ReadTextFile;

// Each test has its own folder, and the log's file is created by the first line, so a test may
// build its sink and settings before any file exists.
class IdServerInterceptLogFile : public ::testing::Test {
protected:
    test::TTempFolder Folder{"qzv_srvlog"};
    String Path = Folder.File("server.log");
};

// Two connections share one sink and differ in their settings, and their lines land in the file in
// the order of the calls.
TEST_F(IdServerInterceptLogFile, LinesStartWithThePeerOfTheConnection) {
    // A connection whose socket names its peer.
    TOwned<TIdTCPConnection> LConnection(new TIdTCPConnection());
    auto* LHandler = new TIdIOHandlerStack(LConnection.get());
    LConnection->SetIOHandler(LHandler);
    LHandler->Open();
    // The peer is set by hand on an open handler, so the prefix is known and no real connection is
    // needed.
    LHandler->Binding()->SetPeer("10.0.0.5", 51234, Id_IPv4);
    String LBefore, LAfter;
    {
        TOwned<TqzvIdLogFileServer> LLog(new TqzvIdLogFileServer());
        LLog->SetFilename(Path);
        // The caller owns what Accept returns. Both intercepts are declared after the log, so they
        // are destroyed before the sink they write through.
        TOwned<TIdConnectionIntercept> L(LLog->Accept(LConnection.get()));
        L->Connect(LConnection.get());
        TIdBytes LBlock = test::TextBytes("a\r\nb");
        LBefore = DateTimeToStr(Now());
        L->Receive(LBlock);
        LAfter = DateTimeToStr(Now());
        // Changed after the first Accept: L goes on replacing breaks and writing the time, while
        // LNext takes the new values.
        LLog->SetReplaceCRLF(false);
        LLog->SetLogTime(false);
        // The settings are copied when a connection is accepted.
        TOwned<TIdConnectionIntercept> LNext(LLog->Accept(nullptr));
        LNext->Connect(nullptr);
        TIdBytes LOut = test::TextBytes("x\r\ny");
        LNext->Send(LOut);
        L->Disconnect();
    }
    LHandler->Close();
    const std::string LFile = ReadTextFile(Path);
    bool LMatched = false;
    for (const String& T : {LBefore, LAfter}) {
        // Only the data line of L carries a time. Its status lines have none, although the time is
        // on for that connection.
        LMatched |= LFile == "10.0.0.5:51234 Stat Connected.\r\n"
                             "10.0.0.5:51234 Recv " + T + ": a<EOL>b\r\n"
                             "0.0.0.0:0 Stat Connected.\r\n"
                             "0.0.0.0:0 Sent : x\r\ny\r\n"
                             "10.0.0.5:51234 Stat Disconnected.\r\n";
    }
    EXPECT_TRUE(LMatched) << LFile;
    EXPECT_EQ(fs::status(Path).permissions(), fs::perms(0600));
}

// A failed open raises to the caller and its line is lost, not kept for later: the file ends up
// without "Connected.".
TEST_F(IdServerInterceptLogFile, ASinkWhoseFileCannotBeOpenedTriesAgainWithTheNextLine) {
    const String LFolder = Folder.File("later");
    const String LPath = LFolder + "/server.log";
    TOwned<TqzvIdLogFileServer> LLog(new TqzvIdLogFileServer());
    LLog->SetFilename(LPath);
    LLog->SetLogTime(false);
    TOwned<TIdConnectionIntercept> L(LLog->Accept(nullptr));
    EXPECT_THROW(L->Connect(nullptr), EFCreateError);
    // With the folder in place the next line opens the file by itself, with no call to reset the
    // sink.
    ASSERT_TRUE(fs::create_directory(LFolder));
    TIdBytes LBlock = test::TextBytes("second");
    L->Receive(LBlock);
    // An empty text is no line and opens nothing.
    LLog->LogWriteString("");
    // Frees the sink so that its file is closed before it is read.
    LLog.reset();
    EXPECT_EQ(ReadTextFile(LPath), "0.0.0.0:0 Recv : second\r\n");
}

// The name is settled by the first line written, not when the log is created, so Filename is empty
// before and filled in after.
TEST_F(IdServerInterceptLogFile, WithoutAFilenameTheLogIsNamedAfterTheProgramBesideIt) {
    const String LExpected = ChangeFileExt(ProgramFileName(), ".log");
    // A leftover file would be appended to and spoil the comparison below.
    ASSERT_FALSE(fs::exists(LExpected)) << "left over from an earlier run";
    {
        TOwned<TqzvIdLogFileServer> LLog(new TqzvIdLogFileServer());
        EXPECT_EQ(LLog->Filename(), "");
        LLog->SetLogTime(false);
        // Text given to the sink directly is written as it stands, without a peer or an added line
        // end.
        LLog->LogWriteString("line\r\n");
        EXPECT_EQ(LLog->Filename(), LExpected);
    }
    EXPECT_EQ(ReadTextFile(LExpected), "line\r\n");
    EXPECT_EQ(ExtractFilePath(LExpected), ExtractFilePath(ProgramFileName()));
    // This file lies outside the test's folder, so it is removed by hand. Left there, it would
    // stop the next run at the check above.
    fs::remove(LExpected);
}

// Each of 12 clients exchanges 40 lines and one header line, 492 in each direction, all through
// one sink. The file is then taken apart by peer port and put together per client, since only the
// order within one connection is fixed.
TEST_F(IdServerInterceptLogFile, ARealServerWithManyClientsWritesOneFileLineByLine) {
    TOwned<TqzvIdLogFileServer> LLog(new TqzvIdLogFileServer());
    LLog->SetFilename(Path);
    LLog->SetLogTime(false);
    TOwned<TIdCustomTCPServer> LServer(new TIdCustomTCPServer());
    TIdSocketHandle* LBinding = LServer->Bindings()->Add();
    LBinding->SetIP("127.0.0.1");
    // Port 0 lets the system choose a free one, which is read back from the binding once the
    // server is active.
    LBinding->SetPort(0);
    LServer->SetIntercept(LLog.get());
    test::TEventCounter LEnded;
    LServer->OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* LIO = AContext->Connection()->IOHandler();
        LIO->WriteLn(LIO->ReadLn());
    };
    LServer->OnDisconnect = [&](TIdContext*) { LEnded.Bump(); };
    LServer->SetActive(true);
    const uint16_t LPort = LBinding->Port();

    constexpr int KClients = 12;
    constexpr int KLines = 40;
    std::vector<std::thread> LThreads;
    // Sized before the threads start. Each thread writes only its own element, and the main thread
    // reads them after the joins, so no lock is needed.
    std::vector<uint16_t> LClientPorts(KClients);
    for (int C = 0; C < KClients; ++C) {
        // C is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        LThreads.emplace_back([&, C] {
            TOwned<TIdTCPClient> LClient(new TIdTCPClient());
            LClient->SetHost("127.0.0.1");
            LClient->SetPort(LPort);
            LClient->SetReadTimeout(10000);
            LClient->Connect();
            // The client's local port is the peer port that the server logs, and so the key that
            // ties a log line to its client.
            LClientPorts[C] = LClient->Socket()->Binding()->Port();
            // Each client has its own letter, from 'a' to 'l' for 12 clients, so text that strayed
            // between connections would show.
            const std::string LPad(300, static_cast<char>('a' + C));
            for (int I = 0; I < KLines; ++I) {
                const String LLine = "C" + std::to_string(C) + " L" + std::to_string(I) + " " + LPad;
                LClient->IOHandler()->WriteLn(LLine);
                // A failed ASSERT here returns from the lambda only: this client ends and the
                // others carry on.
                ASSERT_EQ(LClient->IOHandler()->ReadLn(), LLine);
            }
            // The client sends the real text, but the log must show "********" in place of what
            // follows "Basic ", both as received and as echoed.
            LClient->IOHandler()->WriteLn("Authorization: Basic " + LPad);
            LClient->IOHandler()->ReadLn();
            LClient->Disconnect();
        });
    }
    for (auto& T : LThreads) T.join();
    // The joins prove only that the clients are done. The server's side ends on its own threads,
    // so its disconnects are counted before it is stopped.
    ASSERT_TRUE(LEnded.WaitFor(KClients, 10000));
    LServer->SetActive(false);
    // The server goes before the log, because its connections write through it. Freeing the log
    // then closes the file for the read.
    LServer.reset();
    LLog.reset();

    std::map<uint16_t, int> LClientOfPort;
    for (int C = 0; C < KClients; ++C) LClientOfPort[LClientPorts[C]] = C;
    // Per client: its status lines, and what it sent and got back, joined
    // over the blocks (a line may come in more than one).
    struct TSeen {
        std::vector<std::string> Status;
        std::string Received;
        std::string Sent;
    };
    std::map<int, TSeen> LSeen;
    const std::string LFile = ReadTextFile(Path);
    // Breaks inside the data are logged as "<EOL>", so each "\r\n" in the file ends a log line.
    // The step of 2 skips it.
    for (size_t P = 0, E; P < LFile.size(); P = E + 2) {
        E = LFile.find("\r\n", P);
        ASSERT_NE(E, std::string::npos) << "a line without its end";
        // "127.0.0.1:<port> ", then "Stat <status>", "Recv : <data>" or
        // "Sent : <data>".
        const std::string LLine = LFile.substr(P, E - P);
        int LPort = 0, LUsed = 0;
        ASSERT_EQ(std::sscanf(LLine.c_str(), "127.0.0.1:%d %n", &LPort, &LUsed), 1) << LLine.substr(0, 100);
        const auto LClient = LClientOfPort.find(static_cast<uint16_t>(LPort));
        ASSERT_NE(LClient, LClientOfPort.end()) << LLine.substr(0, 40);
        TSeen& S = LSeen[LClient->second];
        const std::string LRest = LLine.substr(static_cast<size_t>(LUsed));
        if (LRest.compare(0, 5, "Stat ") == 0) {
            S.Status.push_back(LRest.substr(5));
            continue;
        }
        // Exactly one status means connected and not yet ended: data before "Connected." would
        // find 0, data after "Disconnected." would find 2.
        ASSERT_EQ(S.Status.size(), 1u) << "data after the end";
        if (LRest.compare(0, 7, "Recv : ") == 0) {
            S.Received += LRest.substr(7);
        } else {
            ASSERT_EQ(LRest.compare(0, 7, "Sent : "), 0) << LLine.substr(0, 100);
            S.Sent += LRest.substr(7);
        }
    }
    // Checked before the loop, as LSeen[C] would quietly add an empty entry for a client that is
    // missing.
    ASSERT_EQ(LSeen.size(), static_cast<size_t>(KClients));
    for (int C = 0; C < KClients; ++C) {
        SCOPED_TRACE(C);
        const std::string LPad(300, static_cast<char>('a' + C));
        std::string LExpected;
        for (int I = 0; I < KLines; ++I) LExpected += "C" + std::to_string(C) + " L" + std::to_string(I) + " " + LPad + "<EOL>";
        LExpected += "Authorization: Basic ********<EOL>";
        EXPECT_EQ(LSeen[C].Received, LExpected);
        EXPECT_EQ(LSeen[C].Sent, LExpected);
        // The close is seen by the read that met it and again when the
        // server ends the context: one line all the same.
        EXPECT_EQ(LSeen[C].Status, (std::vector<std::string>{"Connected.", "Disconnected."}));
    }
}

}  // namespace
}  // namespace qzv
