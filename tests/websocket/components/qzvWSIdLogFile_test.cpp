// The WebSocket connection logs: the client log writes frames decoded in
// place of their masked bytes, the server log adds a decoded line for each
// message received with the peer's address, and both hide credentials of
// the upgrade path and of Authorization lines.
#include <gtest/gtest.h>

#include <cstring>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LogLines.h"
#include "support/TempFolder.h"
#include "support/WebSocketHarness.h"
#include "support/Waiting.h"
#include "websocket/components/qzvWSIdLogFile.h"

namespace qzv {
namespace {

using test::TChildProcess;
using test::TTestWSConnection;
using test::TWSTestClient;
using test::TWSTestServer;

std::string ReadFile(const std::string& APath) {
    std::ifstream L(APath, std::ios::binary);
    std::stringstream S;
    S << L.rdbuf();
    return S.str();
}

// The lines that begin with APrefix, each with "<prefix><date and time>: "
// cut off; lines whose time text is not there come as "?" + the line.
std::vector<std::string> DecodedLines(const std::string& AText, const std::string& APrefix) {
    std::vector<std::string> R;
    for (const std::string& L : test::LogLinesOf(AText)) {
        if (L.rfind(APrefix, 0) != 0) continue;
        std::string_view V(L);
        V.remove_prefix(APrefix.size());
        if (!test::SkipLogTimeText(V) || V.substr(0, 2) != ": ") {
            R.push_back("?" + L);
            continue;
        }
        R.emplace_back(V.substr(2));
    }
    return R;
}

TEST(WSIdLogFile, NamesTheOpcodes) {
    const std::pair<TOpcode, const char*> KNames[] = {
        {opContinuation, "continuation"}, {opText, "text"}, {opBinary, "binary"}, {opClose, "close"},
        {opPing, "ping"},                 {opPong, "pong"}, {opNone, "none"},
    };
    for (const auto& [O, N] : KNames) EXPECT_EQ(GetOpcodeName(O), N);
    EXPECT_EQ(DecodedFrameText(opText, "hi"), "[text] hi");
}

TEST(WSIdLogFile, HidesThePasswordOfCredentialPathsAlsoWhenCutBetweenBlocks) {
    struct {
        std::vector<std::string> Blocks;
        std::string Expected;
    } const KRows[] = {
        {{"GET /qzv/auth/url/bob/s3cret HTTP/1.1"}, "GET /qzv/auth/url/bob/******** HTTP/1.1"},
        {{"GET /QZV/REQ/AUTH/SESSION/bob/pw?x=1 HTTP/1.1"}, "GET /QZV/REQ/AUTH/SESSION/bob/********?x=1 HTTP/1.1"},
        {{"GET /qzv/auth/session/ABC123 HTTP/1.1"}, "GET /qzv/auth/session/******** HTTP/1.1"},
        {{"GET /qzv/au", "th/url/bob/se", "cret HTTP/1.1"}, "GET /qzv/auth/url/bob/******** HTTP/1.1"},
        {{"GET /qzv/auth/url/bob HTTP/1.1"}, "GET /qzv/auth/url/bob HTTP/1.1"},
        {{"GET /other/auth/url/x/y HTTP/1.1"}, "GET /other/auth/url/x/y HTTP/1.1"},
    };
    for (const auto& R : KRows) {
        TqzvWSLogPathMask M;
        std::string L;
        for (const std::string& B : R.Blocks) L += M.Apply(B);
        EXPECT_EQ(L, R.Expected);
    }
}

// A client over the harness to the harness server, its TCP connection
// logged by a client log.
struct TLoggedClient {
    explicit TLoggedClient(bool AUnMask, const String& APath = "/") {
        Log.reset(new TqzvWSIdLogFileClient());
        Log->SetFilename(Folder.File("client.log"));
        Log->SetUnMaskFrames(AUnMask);
        Log->SetActive(true);
        Connected = Client.Connect("127.0.0.1", Server.Port(), APath,
                                   [this](TTestWSConnection& C) { C.GetTCPConnection()->SetIntercept(Log.get()); });
    }
    std::string Finish() {
        Client.Stop();
        Log->SetActive(false);
        return ReadFile(Folder.File("client.log"));
    }

    test::TTempFolder Folder;
    TWSTestServer Server;
    TOwned<TqzvWSIdLogFileClient> Log;
    TWSTestClient Client;
    bool Connected = false;
};

TEST(WSIdLogFile, AClientLogWithUnMaskFramesWritesOneDecodedLinePerFrame) {
    TLoggedClient L(true, "/qzv/auth/url/bob/s3cret");
    ASSERT_TRUE(L.Connected);
    TTestWSConnection& C = L.Client.Connection();
    C.WriteData(String("hi"));
    C.Ping("p");
    TTestWSConnection* S = L.Server.Connection(0);
    ASSERT_NE(S, nullptr);
    ASSERT_TRUE(S->Events.WaitFor(1));
    const std::string LText = L.Finish();
    const std::vector<std::string> LSent = DecodedLines(LText, "Sent ");
    ASSERT_GE(LSent.size(), 3u) << LText;
    // The upgrade request stays raw, its password hidden; then one line per
    // frame and no raw line for the frames' bytes.
    EXPECT_EQ(LSent[0].rfind("GET /qzv/auth/url/bob/******** HTTP/1.1", 0), 0u) << LText;
    EXPECT_EQ(std::vector<std::string>(LSent.begin() + 1, LSent.end()),
              (std::vector<std::string>{"[text] hi", "[ping] p"}))
        << LText;
    EXPECT_EQ(LText.find("s3cret"), std::string::npos);
}

TEST(WSIdLogFile, AClientLogWithoutUnMaskFramesWritesOnlyTheRawMaskedFrame) {
    TLoggedClient L(false);
    ASSERT_TRUE(L.Connected);
    L.Client.Connection().WriteData(String("hi"));
    TTestWSConnection* S = L.Server.Connection(0);
    ASSERT_NE(S, nullptr);
    ASSERT_TRUE(S->Events.WaitFor(1));
    const std::string LText = L.Finish();
    const std::vector<std::string> LSent = DecodedLines(LText, "Sent ");
    ASSERT_EQ(LSent.size(), 2u) << LText;
    EXPECT_EQ(LSent[0].rfind("GET / HTTP/1.1", 0), 0u) << LText;
    // The frame as it went: FIN and text, the mask bit and length 2, a key
    // and two masked bytes (the random key's line ends written as the log
    // writes them).
    std::string LFrame = LSent[1];
    for (const auto& [LName, LBytes] : {std::pair{"<EOL>", "\r\n"}, {"<CR>", "\r"}, {"<LF>", "\n"}})
        for (size_t P; (P = LFrame.find(LName)) != std::string::npos;) LFrame.replace(P, std::strlen(LName), LBytes);
    EXPECT_EQ(LFrame.size(), 8u) << LSent[1];
    EXPECT_EQ(LSent[1].find("hi"), std::string::npos) << "masked";
    EXPECT_EQ(LText.find("[text]"), std::string::npos);
}

TEST(WSIdLogFile, AServerLogAddsTheDecodedLineWithThePeerAndHidesCredentials) {
    test::TTempFolder LFolder;
    TOwned<TqzvWSIdLogFileServer> LLog(new TqzvWSIdLogFileServer());
    LLog->SetFilename(LFolder.File("server.log"));
    LLog->SetUnMaskFrames(true);
    TWSTestServer LServer([](TTestWSConnection& C) { C.Echo = true; }, false, LLog.get());

    // node's ws as the client, with a credential in its path and header.
    TChildProcess LPeer({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "/usr/bin/node",
                         std::string(QZV_TEST_SUPPORT_DIR) + "/ws_component_peer.js", "client",
                         "ws://127.0.0.1:" + std::to_string(LServer.Port()) + "/qzv/auth/session/SESSION42",
                         "Basic dXNlcjpwYXNzd29yZA=="});
    EXPECT_EQ(LPeer.ReadLine(30000), "echo hi");
    EXPECT_EQ(LPeer.ReadLine(30000), "close 1000");
    TTestWSConnection* S = LServer.Connection(0);
    ASSERT_NE(S, nullptr);
    ASSERT_TRUE(test::WaitUntil([&] { return S->ReadLoopEnded(); }, 10000));
    LServer.Stop();
    LLog.reset();
    const std::string LText = ReadFile(LFolder.File("server.log"));

    // "127.0.0.1:<port> <<-- <date and time>: [text] hi"
    int LDecoded = 0;
    bool LRaw = false;
    const std::string KPeerPrefix = "127.0.0.1:";
    const std::string KSuffix = ": [text] hi";
    for (const std::string& L : test::LogLinesOf(LText)) {
        LRaw |= L.find("Recv") != std::string::npos && L.find("GET /qzv/auth/session/") != std::string::npos;
        const size_t LArrow = L.find(" <<-- ");
        if (L.rfind(KPeerPrefix, 0) != 0 || LArrow == std::string::npos || L.size() < KSuffix.size() ||
            L.compare(L.size() - KSuffix.size(), KSuffix.size(), KSuffix) != 0)
            continue;
        ++LDecoded;
        const std::string LPort = L.substr(KPeerPrefix.size(), LArrow - KPeerPrefix.size());
        EXPECT_FALSE(LPort.empty());
        EXPECT_EQ(LPort.find_first_not_of("0123456789"), std::string::npos) << L;
        EXPECT_NE(LPort, std::to_string(LServer.Port())) << "the peer's port";
        std::string_view V(L);
        V.remove_prefix(LArrow + 6);
        V.remove_suffix(KSuffix.size());
        EXPECT_TRUE(test::SkipLogTimeText(V) && V.empty()) << L;
    }
    EXPECT_EQ(LDecoded, 1) << LText;
    EXPECT_TRUE(LRaw) << LText;
    EXPECT_EQ(LText.find("dXNlcjpwYXNzd29yZA=="), std::string::npos) << LText;
    EXPECT_EQ(LText.find("SESSION42"), std::string::npos) << LText;
    EXPECT_NE(LText.find("Authorization: Basic ********"), std::string::npos) << LText;
}

}  // namespace
}  // namespace qzv
