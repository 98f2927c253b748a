// The server side of a connection, answering real clients: python3-websockets
// and node's ws (Debian's packages) for sub-protocols, origins, credentials,
// a close code right after the upgrade and permessage-deflate; raw sockets
// for the reply lines of both drafts byte for byte; the draft-76 example
// replayed by a script; curl for the session request. The server is the
// HTTP server core whose execute step reads the request head, runs the
// connection's own authentication steps where the server's dispatcher will,
// then the connection's read loop with the handshake allowed.
#include "websocket/server/qzvWebSocket_Server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/base/qzvWebSocket_Helpers.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "platform/rtl/SysUtils.h"
#include "support/ChildProcess.h"
#include "support/HTTPReplies.h"
#include "support/WebSocketHarness.h"
#include "support/Waiting.h"
#include "websocket/server/qzvWebSocket_CustomServer.h"

namespace qzv {
namespace {

using nlohmann::json;
using test::TChildProcess;
using test::TEventCounter;

const std::string KPython = "/usr/bin/python3";
const std::string KNode = "/usr/bin/node";
// Handed to env, which sets it for the node process alone; node then finds the system's ws package
// without a local install.
const std::string KNodePath = "NODE_PATH=/usr/share/nodejs";

std::string Script(const char* AName) { return std::string(QZV_TEST_SUPPORT_DIR) + "/" + AName; }

//--- The server under test ---------------------------------------------------------------

// One accepted connection and what its server thread met.
struct TServed {
    // Kept here rather than on the server thread's stack, so a test can still read its protocol,
    // credentials and extensions after the connection has ended.
    TqzvWSConnectionServer C;
    // Guards Errors and Updates, which the server's side writes while a test may read them.
    std::mutex Lock;
    std::string Errors;
    std::atomic<bool> Ended{false};
    std::vector<int32_t> Updates;

    // Errors are joined, so a test that compares with one exact message also fails when a second
    // error followed.
    void AddError(const std::string& AText) {
        std::lock_guard L(Lock);
        Errors += (Errors.empty() ? "" : "; ") + AText;
    }
    // Returns a copy made under the lock. The text stays stored, so a second call gives the same
    // answer.
    std::string TakeErrors() {
        std::lock_guard L(Lock);
        return Errors;
    }
};

// Listens on 127.0.0.1 port 0. Every connection echoes text messages.
// With AAuthentication on, an upgrade must be authenticated by Basic
// credentials or by credentials in its path, or carry a close code, before
// the handshake runs; a session request is answered and the connection
// ends.
class TUpgradeServer {
public:
    using TSetup = std::function<void(TqzvWSConnectionServer& C)>;

    // The handler is set before the server becomes active, because a client may connect at once.
    // Port 0 lets the system choose a free port, so servers of different tests do not collide.
    explicit TUpgradeServer(TSetup ASetup = nullptr, bool AAuthentication = false)
        : FSetup(std::move(ASetup)), FAuthentication(AAuthentication) {
        TIdSocketHandle* LBinding = FServer->Bindings()->Add();
        LBinding->SetIP("127.0.0.1");
        LBinding->SetPort(0);
        FServer->SetUseNagle(false);
        FServer->OnExecute = [this](TIdContext* AContext) { Serve(AContext); };
        FServer->SetActive(true);
    }
    // Stops the server before any member is destroyed. FLock, FServed and FEnded are declared
    // after FServer and so are destroyed before it, while Serve still uses them.
    ~TUpgradeServer() { FServer->SetActive(false); }

    // Read from the binding once the server is active: it then holds the port the system chose,
    // not the 0 that was asked for.
    uint16_t Port() const { return FServer->Bindings()->GetItem(0)->Port(); }
    std::string Url(const std::string& APath = "/") const {
        return "ws://127.0.0.1:" + std::to_string(Port()) + APath;
    }
    // The AIndex-th connection (from 0) once its server thread is done with
    // it; null after the time-out.
    TServed* Ended(int AIndex, int ATimeoutMs = 20000) {
        // Waits until AIndex + 1 connections have ended. With AIndex 1 that is two.
        if (!FEnded.WaitFor(AIndex + 1, ATimeoutMs)) return nullptr;
        std::lock_guard L(FLock);
        // Entries stand in the order they were accepted, and those still running are passed over
        // without counting. With AIndex 1, the first ended entry lowers it to 0 and the second is
        // returned. The pointer stays good while the server object lives: entries are not removed,
        // and each is held by its own unique_ptr, so growth of the vector does not move it.
        for (auto& S : FServed)
            if (S->Ended && AIndex-- == 0) return S.get();
        return nullptr;
    }

private:
    // Runs on the server's thread for one connection, from the request head to the end of the read
    // loop.
    void Serve(TIdContext* AContext) {
        TServed* S;
        {
            auto LNew = std::make_unique<TServed>();
            S = LNew.get();
            std::lock_guard L(FLock);
            // The lock covers the list alone. It is released before serving starts, so that other
            // connections and Ended() need not wait for this one.
            FServed.push_back(std::move(LNew));
        }
        TqzvWSConnectionServer& C = S->C;
        C.AssignTCPConnection(AContext->Connection());
        C.SetContext(AContext);
        C.SetReadTimeOut(10);
        // Capturing C by reference is sound because it lives in the TServed entry, beside the
        // handler that uses it.
        C.OnMessage = [&C](TqzvWSConnection*, const String& AText) { C.WriteData(AText); };
        C.OnUpdate = [S](TqzvWSConnection*, int32_t AType) {
            std::lock_guard L(S->Lock);
            S->Updates.push_back(AType);
        };
        // Comes after the defaults, so a test can replace them, and before the head is read, so
        // its settings hold for the authentication and the handshake.
        if (FSetup) FSetup(C);
        // A refusal ends up as text in the entry instead of leaving the thread's handler, and the
        // clean-up below runs either way.
        try {
            ReadHead(C);
            if (Dispatch(C)) RunReadLoop(*S);
        } catch (const Exception& E) {
            S->AddError(E.Message());
        }
        {
            // C lives on in FServed, while the socket belongs to the server's context. Letting go
            // of it under the connection's lock keeps C from pointing at a socket that is gone.
            TqzvWSConnectionLock L(C);
            C.AssignTCPConnection(nullptr);
        }
        AContext->Connection()->Disconnect(false);
        // The flag must be set before the count is raised: Ended() wakes on the count and then
        // looks for the flag, and in the other order it could find one entry too few and return
        // null.
        S->Ended = true;
        FEnded.Bump();
    }

    // The request head into HeadersRequest; what follows it stays buffered.
    static void ReadHead(TqzvWSConnectionServer& C) {
        TIdIOHandler& H = *C.GetTCPConnection()->IOHandler();
        // Bounds the head to 100 lines, so a client that never sends the empty line cannot hold
        // the thread in this loop.
        for (int I = 0; I < 100; ++I) {
            String LLine = H.ReadLn("\n", 10000, 16384);
            // Lines are cut at LF and a CR before it is dropped, so both line endings are
            // accepted.
            if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
            // Reading stops exactly here. In a draft-76 request eight key bytes follow the empty
            // line, and the handshake still has to find them.
            if (LLine.empty()) return;
            C.HeadersRequest().Add(LLine);
        }
    }

    // The part of the server's dispatcher that comes before the handshake:
    // whether to upgrade.
    bool Dispatch(TqzvWSConnectionServer& C) {
        TIdHeaderList& H = C.HeadersRequest();
        // Tested before FAuthentication, so a session request is answered by any of these servers.
        // False keeps the handshake from running, and Serve then closes the connection.
        if (IsRequestAuthSessionPath(H)) {
            C.DoAuthenticateSession(GetRequestLinePath(H));
            return false;
        }
        if (!FAuthentication) return true;
        // A Basic header takes precedence; the path is looked at only when there is none.
        if (HasBasicAuthorization(H))
            C.DoAuthenticateBasic(GetBasicAuthorization(H));
        else if (IsAuthURLPath(H))
            C.DoAuthenticateURL(GetRequestLinePath(H));
        // Refused credentials still pass if the handler set a close code, since the client can
        // receive that code only over an upgraded connection. A request without credentials leaves
        // both at their start values and is denied.
        if (!C.Authentication().Authenticated && C.AuthenticationCloseCode() == KAuthenticationCloseNone)
            throw TqzvWSException("Authentication Denied");
        return true;
    }

    static void RunReadLoop(TServed& S) {
        // The head is read: the handshake answers it at once.
        S.C.ReadIncomingData(true);
        // The loop takes a stop flag, and this one stays false: the test server itself does not
        // ask the loop to end.
        const std::atomic<bool> LNever{false};
        // Errors the loop reports join those caught in Serve, so a test has one place to look.
        test::RunWSReadLoop(S.C, true, LNever, [&S](const std::string& AError) { S.AddError(AError); });
    }

    TSetup FSetup;
    bool FAuthentication;
    TOwned<TqzvWSHTTPCustomServer> FServer{new TqzvWSHTTPCustomServer()};
    std::mutex FLock;
    std::vector<std::unique_ptr<TServed>> FServed;
    TEventCounter FEnded;
};

//--- Real clients --------------------------------------------------------------------------

enum TPeer { peerWebsockets, peerNodeWs };

const char* PeerName(TPeer APeer) { return APeer == peerWebsockets ? "websockets" : "ws"; }

// What the client reported: {"opened", "protocol", "extensions", "echo",
// "close", "error"}.
json RunClient(TPeer APeer, const std::string& AUrl, const json& AOptions) {
    // Both scripts take the address and then the options as one JSON argument, so a row can change
    // its peer and nothing else.
    std::vector<std::string> LArgs;
    if (APeer == peerWebsockets)
        LArgs = {KPython, Script("ws_handshake_client.py"), AUrl, AOptions.dump()};
    else
        LArgs = {"/usr/bin/env", KNodePath, KNode, Script("ws_handshake_client.js"), AUrl, AOptions.dump()};
    const test::TSubprocessResult R = test::RunSubprocess(LArgs, std::string(), 60000);
    // The report begins at the last '{' of the output, so anything printed before it is skipped.
    // This needs a flat report: a nested object would be taken for the start.
    const size_t LStart = R.Output.rfind('{');
    if (R.ExitCode != 0 || LStart == std::string::npos) {
        ADD_FAILURE() << PeerName(APeer) << " client failed (" << R.ExitCode << "): " << R.Output << R.Errors;
        // The test is already marked as failed; this report lets the caller go on to its own
        // checks instead of throwing on text that is not JSON.
        return json{{"opened", false}, {"error", "no report"}};
    }
    return json::parse(R.Output.substr(LStart));
}

// A report may hold null where nothing was agreed. That becomes an empty text here, where a plain
// get would throw.
std::string Text(const json& AValue) { return AValue.is_string() ? AValue.get<std::string>() : std::string(); }

//--- Sub-protocols ------------------------------------------------------------------------

struct TProtocolRow {
    const char* Name;
    TPeer Peer;
    const char* ServerList;
    // In the order the client writes them, which decides the choice when several match.
    std::vector<std::string> Offered;
    bool Opens;
    // The chosen one, or the server's error.
    const char* Expected;
};

TEST(ServerConnectionProtocols, RealClientsOfferings) {
    // The first offered name that the server has is chosen: "b, a" against "a,b" gives b. Case is
    // ignored in the search, but the client's spelling is answered. With no offer the upgrade goes
    // through without a sub-protocol; with offers and no match it is refused, and the error lists
    // each offered name followed by CR LF.
    const std::vector<TProtocolRow> LRows = {
        // websockets writes "a, b": each item is trimmed before it is looked up.
        {"blank after the comma", peerWebsockets, "b", {"a", "b"}, true, "b"},
        {"no blank", peerNodeWs, "b", {"a", "b"}, true, "b"},
        {"the client's order wins", peerWebsockets, "a,b", {"b", "a"}, true, "b"},
        {"the client's own case", peerNodeWs, "chat", {"CHAT"}, true, "CHAT"},
        {"none offered", peerWebsockets, "chat", {}, true, ""},
        {"none matches", peerNodeWs, "chat", {"x", "y"}, false, "Error Protocol: x\r\ny\r\n not supported."},
        {"a server without any", peerWebsockets, "", {"a"}, false, "Error Protocol: a\r\n not supported."},
    };
    for (const TProtocolRow& R : LRows) {
        SCOPED_TRACE(R.Name);
        TUpgradeServer LServer([&R](TqzvWSConnectionServer& C) { C.SetProtocol(R.ServerList); });
        const json LReport = RunClient(R.Peer, LServer.Url("/chat"), {{"protocols", R.Offered}, {"send", "hi"}});
        // Once this returns, the server thread is done with the entry, so the checks below can
        // read S->C without a lock.
        TServed* S = LServer.Ended(0);
        ASSERT_NE(S, nullptr);
        EXPECT_EQ(LReport.value("opened", false), R.Opens) << LReport.dump();
        if (R.Opens) {
            EXPECT_EQ(Text(LReport["protocol"]), R.Expected);
            EXPECT_EQ(Text(LReport["echo"]), "hi");
            // The server's list has been replaced by the one agreed name, or by nothing when the
            // client offered none.
            EXPECT_EQ(S->C.Protocol(), R.Expected);
            EXPECT_EQ(S->TakeErrors(), "");
        } else {
            EXPECT_EQ(S->TakeErrors(), R.Expected);
            // A refused handshake must not leave the connection marked as open.
            EXPECT_FALSE(S->C.Enabled());
        }
    }
}

//--- Origins ---------------------------------------------------------------------------------

struct TOriginRow {
    TPeer Peer;
    const char* Origin;  // null: no Origin line
    bool Opens;
};

TEST(ServerConnectionOrigins, SubdomainMasksAndRequestsWithoutOrigin) {
    // The star covers one or more labels, so a.b.example.com passes, but the dot after it is
    // required and example.com itself does not. The mask must match to the end, which refuses
    // example.com.evil.org, and the scheme counts, which refuses http. Case is ignored, and a
    // request without an Origin line is let through.
    const std::vector<TOriginRow> LRows = {
        {peerWebsockets, "https://chat.example.com", true},
        {peerNodeWs, "https://a.b.example.com", true},
        {peerNodeWs, "HTTPS://Chat.Example.COM", true},
        {peerWebsockets, "http://localhost:8080", true},
        {peerWebsockets, "https://example.org", false},
        {peerNodeWs, "https://example.com", false},
        {peerNodeWs, "https://example.com.evil.org", false},
        {peerWebsockets, "http://chat.example.com", false},
        {peerWebsockets, nullptr, true},
        {peerNodeWs, nullptr, true},
    };
    for (const TOriginRow& R : LRows) {
        SCOPED_TRACE(std::string(PeerName(R.Peer)) + " " + (R.Origin ? R.Origin : "(none)"));
        TUpgradeServer LServer(
            [](TqzvWSConnectionServer& C) { C.SetServerOriginsAllowed("https://*.example.com,http://localhost:8080"); });
        json LOptions = {{"send", "hi"}};
        if (R.Origin) LOptions["origin"] = R.Origin;
        const json LReport = RunClient(R.Peer, LServer.Url(), LOptions);
        TServed* S = LServer.Ended(0);
        ASSERT_NE(S, nullptr);
        EXPECT_EQ(LReport.value("opened", false), R.Opens) << LReport.dump();
        // Only rows that open have a null Origin, so the branch that joins it into a text is not
        // reached with null.
        EXPECT_EQ(S->TakeErrors(), R.Opens ? std::string() : std::string("Origin ") + R.Origin + " not allowed");
    }
}

//--- Credentials --------------------------------------------------------------------------

// Accepts alice with "s3cret" and counts its calls.
struct TCredentials {
    // Atomic, because the handler counts on a server thread and the test reads on its own.
    std::atomic<int> Calls{0};
    int32_t CloseCode = KAuthenticationCloseNone;

    // The handlers keep a pointer to this object, so it must outlive the server: the tests declare
    // it first.
    TUpgradeServer::TSetup Setup() {
        return [this](TqzvWSConnectionServer& C) {
            C.SetProtocol("chat");
            C.OnAuthentication = [this](TqzvWSConnection* AConnection, const String& AUser, const String& APassword,
                                        bool& Authenticated) {
                ++Calls;
                Authenticated = AUser == "alice" && APassword == "s3cret";
                // Set whatever the credentials were. The cast holds because Setup attaches the
                // handler to server connections only.
                if (CloseCode != KAuthenticationCloseNone)
                    static_cast<TqzvWSConnectionServer*>(AConnection)->SetAuthenticationCloseCode(CloseCode);
            };
        };
    }
};

json BasicHeader(const std::string& ACredentials) {
    // Written as a plain header rather than through a client's own credentials option, so a text
    // such as "alice:s3:cret" goes out unchanged.
    return {{"Authorization", "Basic " + EncodeBase64Text(ACredentials, true)}};
}

struct TCredentialRow {
    const char* Name;
    TPeer Peer;
    const char* Path;
    json Headers;
    bool Opens;
    // Shows how far a step came: it stays authNone when the credentials were refused for their
    // number of items.
    TwsAuthentication AuthType;
    int Calls;
};

TEST(ServerConnectionCredentials, BasicAndURLSteps) {
    // Well-formed credentials are stored before the handler decides, so a wrong password still
    // leaves authBasic or authURL and one call. With a wrong number of items, as in
    // "/qzv/auth/url/alice", nothing is stored and the handler is not called.
    const std::vector<TCredentialRow> LRows = {
        {"Basic", peerWebsockets, "/chat", BasicHeader("alice:s3cret"), true, authBasic, 1},
        {"Basic, wrong password", peerNodeWs, "/chat", BasicHeader("alice:wrong"), false, authBasic, 1},
        // Three items: refused before the handler is asked.
        {"Basic password with a colon", peerNodeWs, "/chat", BasicHeader("alice:s3:cret"), false, authNone, 0},
        {"in the path", peerWebsockets, "/qzv/auth/url/alice/s3cret", json::object(), true, authURL, 1},
        {"in the path, wrong password", peerNodeWs, "/qzv/auth/url/alice/nope", json::object(), false, authURL, 1},
        {"in a short path", peerWebsockets, "/qzv/auth/url/alice", json::object(), false, authNone, 0},
        {"none", peerWebsockets, "/chat", json::object(), false, authNone, 0},
    };
    for (const TCredentialRow& R : LRows) {
        SCOPED_TRACE(R.Name);
        TCredentials LCheck;
        TUpgradeServer LServer(LCheck.Setup(), true);
        // Offers "chat" in each row because Setup gives the server that list; a refusal can then
        // come only from the credentials.
        const json LReport = RunClient(R.Peer, LServer.Url(R.Path), {{"protocols", {"chat"}}, {"headers", R.Headers}});
        TServed* S = LServer.Ended(0);
        ASSERT_NE(S, nullptr);
        EXPECT_EQ(LReport.value("opened", false), R.Opens) << LReport.dump();
        EXPECT_EQ(S->TakeErrors(), R.Opens ? "" : "Authentication Denied");
        EXPECT_EQ(S->C.Authentication().AuthType, R.AuthType);
        EXPECT_EQ(LCheck.Calls.load(), R.Calls);
        if (R.Opens) {
            EXPECT_EQ(S->C.Authentication().User, "alice");
            // The URL keeps the whole path, the credentials in it included.
            EXPECT_EQ(S->C.URL(), R.Path);
        }
    }
}

TEST(ServerConnectionCredentials, ACloseCodeFollowsTheUpgrade) {
    for (TPeer LPeer : {peerWebsockets, peerNodeWs}) {
        SCOPED_TRACE(PeerName(LPeer));
        TCredentials LCheck;
        // Lies in 4000 to 4999, the range the WebSocket protocol leaves to applications, so both
        // clients accept it as a close code.
        LCheck.CloseCode = 4001;
        TUpgradeServer LServer(LCheck.Setup(), true);
        // Refused credentials, but the close code lets the upgrade through.
        const json LReport = RunClient(LPeer, LServer.Url("/chat"),
                                       {{"protocols", {"chat"}}, {"headers", BasicHeader("alice:wrong")},
                                        {"wait_close", true}});
        EXPECT_TRUE(LReport.value("opened", false)) << LReport.dump();
        EXPECT_EQ(Text(LReport["protocol"]), "chat");
        EXPECT_EQ(LReport.value("close", 0), 4001) << LReport.dump();
        TServed* S = LServer.Ended(0);
        ASSERT_NE(S, nullptr);
        // The open connection does not mean that the user was accepted: the flag stays false
        // beside the close code.
        EXPECT_FALSE(S->C.Authentication().Authenticated);
    }
}

TEST(ServerConnectionCredentials, SessionRequests) {
    TCredentials LCheck;
    TUpgradeServer LServer(LCheck.Setup(), true);
    const std::string LBase = "http://127.0.0.1:" + std::to_string(LServer.Port());

    // The -i option puts the reply's head before the body, so one output serves to check both.
    const test::TSubprocessResult LGranted = test::RunCurl({"-i", LBase + "/qzv/req/auth/session/alice/s3cret"});
    ASSERT_EQ(LGranted.ExitCode, 0) << LGranted.Errors;
    const size_t LBody = LGranted.Output.find("\r\n\r\n");
    ASSERT_NE(LBody, std::string::npos) << LGranted.Output;
    EXPECT_EQ(LGranted.Output.substr(0, LGranted.Output.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(LGranted.Output.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << LGranted.Output;
    // The session id, the (here empty) extensions, the sub-protocols.
    const std::string LText = LGranted.Output.substr(LBody + 4);
    // The 10 are CR LF after the id (2), CR LF after the empty extensions (2) and "chat" with its
    // CR LF (6). ASSERT is needed here: on a shorter text the range of 32 characters below would
    // run past the end.
    ASSERT_EQ(LText.size(), 32u + 10u) << LText;
    EXPECT_TRUE(std::all_of(LText.begin(), LText.begin() + 32, [](unsigned char C) { return std::isxdigit(C) != 0; }))
        << LText;
    EXPECT_EQ(LText.substr(32), "\r\n\r\nchat\r\n");
    TServed* S = LServer.Ended(0);
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->C.Authentication().AuthType, authSession);
    // The id sent to the client must be the one the connection keeps, or it could not be
    // recognised later.
    EXPECT_EQ(S->C.Authentication().SessionID(), LGranted.Output.substr(LBody + 4, 32));

    const test::TSubprocessResult LRefused = test::RunCurl({"-i", LBase + "/qzv/req/auth/session/alice/wrong"});
    EXPECT_EQ(LRefused.Output.substr(0, LRefused.Output.find("\r\n")), "HTTP/1.1 404 Not Found") << LRefused.Output;
    // One call for each request: the refusal came from the handler and not from an earlier check.
    EXPECT_EQ(LCheck.Calls.load(), 2);
}

//--- Extensions ---------------------------------------------------------------------------

TEST(ServerConnectionExtensions, PermessageDeflateWithBothClients) {
    const std::string LText = test::WSTextPattern(20000, 3);
    struct TRow {
        TPeer Peer;
        bool ServerDeflate;
    };
    // Both clients offer the extension in all four rows, so the server's setting alone decides
    // whether it is agreed.
    for (const TRow& R : {TRow{peerWebsockets, true}, TRow{peerNodeWs, true}, TRow{peerWebsockets, false},
                          TRow{peerNodeWs, false}}) {
        SCOPED_TRACE(std::string(PeerName(R.Peer)) + (R.ServerDeflate ? " with" : " without"));
        TUpgradeServer LServer([&R](TqzvWSConnectionServer& C) {
            C.Extensions().PerMessage_Deflate().SetEnabled(R.ServerDeflate);
        });
        const json LReport = RunClient(R.Peer, LServer.Url(), {{"deflate", true}, {"send", LText}});
        EXPECT_TRUE(LReport.value("opened", false)) << LReport.dump();
        // A plain comparison inside EXPECT_TRUE keeps two texts of 20000 characters out of a
        // failure message.
        EXPECT_TRUE(Text(LReport["echo"]) == LText) << "the echo came back whole";
        const std::string LAgreed = Text(LReport["extensions"]);
        // Only the beginning is compared, since parameters may follow the name. Without an
        // agreement the text must not begin with it.
        EXPECT_EQ(LAgreed.rfind("permessage-deflate", 0) == 0, R.ServerDeflate) << LAgreed;
        TServed* S = LServer.Ended(0);
        ASSERT_NE(S, nullptr);
        // Enabled is what the server is willing to do, Active what the handshake agreed; the two
        // must match here because the client always offers.
        EXPECT_EQ(S->C.Extensions().PerMessage_Deflate().Active(), R.ServerDeflate);
        EXPECT_EQ(S->TakeErrors(), "");
    }
}

//--- Reply lines, byte for byte ---------------------------------------------------------------

// A raw client: sends the request as it stands, then reads the reply's head
// (without the empty line) and, when asked, that many bytes after it.
struct TRawReply {
    std::vector<std::string> Lines;
    std::string After;
};

TRawReply RawUpgrade(uint16_t APort, const std::string& ARequest, int AAfter = 0) {
    TOwned<TIdTCPClient> LClient(new TIdTCPClient());
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(APort);
    LClient->SetReadTimeout(20000);
    LClient->Connect();
    TIdIOHandler& H = *LClient->IOHandler();
    // Head and key bytes go out in one write, so the server may receive the eight bytes together
    // with the head and must keep them for later.
    H.Write(TIdBytes(ARequest.begin(), ARequest.end()));
    TRawReply R;
    try {
        for (int I = 0; I < 50; ++I) {
            String LLine = H.ReadLn("\n", 20000, 16384);
            if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
            if (LLine.empty()) break;
            R.Lines.push_back(LLine);
        }
        // Read by count, because the 16-byte answer has no line end to stop at.
        if (AAfter > 0) {
            TIdBytes LBytes;
            H.ReadBytes(LBytes, AAfter, false);
            R.After.assign(LBytes.begin(), LBytes.end());
        }
    } catch (const Exception&) {
        // The server dropped the connection: what came is the answer.
    }
    // Closing from this side lets the server's read loop finish, which the caller then waits for
    // with Ended().
    LClient->Disconnect(false);
    return R;
}

// The example request of RFC 6455's section 1.3, with AExtra lines.
std::string RFC6455Request(const std::string& AExtra) {
    return "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://example.com\r\n" +
           AExtra + "Sec-WebSocket-Version: 13\r\n\r\n";
}

// The example request of draft 76's section 1.3, with AExtra lines; its
// eight key bytes follow the head.
std::string Hixie76Request(const std::string& AExtra) {
    // The blanks inside the keys count. The digits of Key1, 4146546015, divided by its 5 blanks
    // give 829309203; those of Key2, 1299853100, divided by 5 give 259970620. Both numbers and the
    // eight last bytes enter the answer, so a changed blank changes all of it.
    return "GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n" +
           AExtra +
           "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: http://example.com\r\n\r\n"
           "^n:ds[4U";
}

struct TReplyRow {
    const char* Name;
    std::string Request;
    std::function<void(TqzvWSConnectionServer& C)> Setup;
    // Empty for a refusal: then not even a status line may arrive.
    std::vector<std::string> Lines;
    std::string After;  // Hixie-76: the 16-byte answer
};

TEST(ServerConnectionReplies, LinesInOrderForBothDrafts) {
    // The published answer to the sample key above, so the server is held to a value that this
    // program did not compute.
    const std::string KAccept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    const std::string KServer = "Server: qzvWebSockets 2023.5.0";
    // Whole lists are compared, so the order counts as well as the text. The agreed extension
    // comes after the Server line, and the application's line after that. The bare
    // client_max_window_bits of the offer is answered with a number, 15.
    const std::vector<TReplyRow> LRows = {
        {"RFC 6455 with a sub-protocol",
         RFC6455Request("Sec-WebSocket-Protocol: chat, superchat\r\n"),
         [](TqzvWSConnectionServer& C) { C.SetProtocol("superchat,chat"); },
         {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
          "Sec-WebSocket-Protocol: chat", KAccept, KServer},
         ""},
        {"RFC 6455 without one", RFC6455Request(""), [](TqzvWSConnectionServer& C) { C.SetProtocol("chat"); },
         {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", KAccept, KServer},
         ""},
        {"RFC 6455 with an agreed extension and a line of the application's",
         RFC6455Request("Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"),
         [](TqzvWSConnectionServer& C) {
             C.Extensions().PerMessage_Deflate().SetEnabled(true);
             // The handler receives the reply's lines before they are sent and may add to them.
             C.OnHandshake = [](TqzvWSConnection*, TStringList& AHeaders) { AHeaders.Add("X-Served-By: test"); };
         },
         {"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade", KAccept, KServer,
          "Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15", "X-Served-By: test"},
         ""},
        {"Hixie-76 with a sub-protocol", Hixie76Request("Sec-WebSocket-Protocol: sample\r\n"),
         [](TqzvWSConnectionServer& C) { C.SetProtocol("sample"); },
         {"HTTP/1.1 101 WebSocket Protocol Handshake", "Upgrade: WebSocket", "Connection: Upgrade",
          "Sec-WebSocket-Origin: http://example.com", "Sec-WebSocket-Location: ws://example.com/demo",
          "Sec-WebSocket-Protocol: sample", KServer},
         "8jKS'y:G*Co,Wxa-"},
        {"Hixie-76 without one", Hixie76Request(""), [](TqzvWSConnectionServer& C) { C.SetProtocol("sample"); },
         {"HTTP/1.1 101 WebSocket Protocol Handshake", "Upgrade: WebSocket", "Connection: Upgrade",
          "Sec-WebSocket-Origin: http://example.com", "Sec-WebSocket-Location: ws://example.com/demo",
          "Sec-WebSocket-Protocol: *", KServer},
         "8jKS'y:G*Co,Wxa-"},
        // Refusals write nothing.
        {"a refused sub-protocol", RFC6455Request("Sec-WebSocket-Protocol: superchat\r\n"),
         [](TqzvWSConnectionServer& C) { C.SetProtocol("chat"); }, {}, ""},
        {"a refused origin", RFC6455Request(""),
         [](TqzvWSConnectionServer& C) { C.SetServerOriginsAllowed("https://*.example.org"); }, {}, ""},
    };
    for (const TReplyRow& R : LRows) {
        SCOPED_TRACE(R.Name);
        TUpgradeServer LServer(R.Setup);
        // The expected answer's length, 16 or 0, is also the number of bytes to read after the
        // head.
        const TRawReply LReply = RawUpgrade(LServer.Port(), R.Request, static_cast<int>(R.After.size()));
        EXPECT_EQ(LReply.Lines, R.Lines);
        EXPECT_EQ(LReply.After, R.After);
        TServed* S = LServer.Ended(0);
        ASSERT_NE(S, nullptr);
        // Enabled stays true after the client has left, so it still tells here whether the
        // handshake went through.
        EXPECT_EQ(S->C.Enabled(), !R.Lines.empty());
        if (R.Lines.empty()) continue;
        EXPECT_EQ(S->TakeErrors(), "");
        // Taken from the row's name: names of draft-76 rows must begin with 'H', and the others
        // must not.
        const bool LHixie = R.Name[0] == 'H';
        EXPECT_EQ(S->C.Specification(), LHixie ? spHixie76 : spRFC6455);
        EXPECT_EQ(S->C.Transport(), LHixie ? trpHixie76 : trpRFC6455);
        ASSERT_NE(S->C.HandShake(), nullptr);
        std::lock_guard L(S->Lock);
        EXPECT_EQ(S->Updates, std::vector<int32_t>{1}) << "enabled is announced once";
    }
}

TEST(ServerConnectionReplies, TheDraft76ExampleReplayedByAScript) {
    TUpgradeServer LServer([](TqzvWSConnectionServer& C) { C.SetProtocol("sample"); });
    // The script prints one line for each step, so the lines below must be read in this order.
    TChildProcess LClient({KPython, Script("hixie76_client.py"), "127.0.0.1", std::to_string(LServer.Port())});
    EXPECT_EQ(LClient.ReadLine(), "head HTTP/1.1 101 WebSocket Protocol Handshake");
    EXPECT_EQ(LClient.ReadLine(), "answer 8jKS'y:G*Co,Wxa-");
    // A draft-76 text frame is 00, the UTF-8 bytes, then FF: 68 69 is "hi". The next two are an
    // empty text and one with two-byte letters, where C3 A9 must come back unsplit.
    EXPECT_EQ(LClient.ReadLine(), "echo 006869ff");
    EXPECT_EQ(LClient.ReadLine(), "echo 00ff");
    EXPECT_EQ(LClient.ReadLine(), "echo 00c3a974c3a9ff");
    EXPECT_EQ(LClient.ReadLine(), "echo ff00") << "the closing handshake is answered";
}

//--- Without a peer ---------------------------------------------------------------------------

TEST(ServerConnectionSteps, URLAndTheSubProtocolItNames) {
    struct TRow {
        const char* RequestLine;
        const char* URL;
        const char* Protocol;  // from "chat,events"
    };
    // The parts of the path are looked up in the server's list, and a query behind them does not
    // disturb the match. The result has the server's spelling, so /CHAT/room gives "chat", unlike
    // an offer in the handshake, which keeps the client's. If nothing matches, the protocol
    // becomes empty.
    for (const TRow& R : {TRow{"GET /feed/events?x=1 HTTP/1.1", "/feed/events?x=1", "events"},
                          TRow{"GET /CHAT/room HTTP/1.1", "/CHAT/room", "chat"},
                          TRow{"POST /qzv/xhr/chat HTTP/1.1", "/qzv/xhr/chat", "chat"},
                          TRow{"GET /feed HTTP/1.1", "/feed", ""}}) {
        SCOPED_TRACE(R.RequestLine);
        TqzvWSConnectionServer C;
        C.HeadersRequest().Add(R.RequestLine);
        C.HeadersRequest().Add("Host: example.com");
        C.SetProtocol("chat,events");
        EXPECT_EQ(C.URL(), R.URL);
        // Must follow SetProtocol, as it narrows that list to the one name found.
        C.DoProtocolFromURL();
        EXPECT_EQ(C.Protocol(), R.Protocol);
    }
}

TEST(ServerConnectionSteps, CredentialsWithoutAHandlerOrWithTooFewItems) {
    TqzvWSConnectionServer C;
    EXPECT_FALSE(C.DoAuthenticateBasic("alice:s3cret")) << "no handler: the flag stays False";
    EXPECT_EQ(C.Authentication().AuthType, authBasic);
    // The credentials are stored even though nobody could judge them.
    EXPECT_EQ(C.Authentication().Password, "s3cret");

    TqzvWSConnectionServer D;
    // Says yes to everything, so the refusals below can come only from the number of items.
    D.OnAuthentication = [](TqzvWSConnection*, const String&, const String&, bool& A) { A = true; };
    EXPECT_FALSE(D.DoAuthenticateBasic("alice"));
    EXPECT_FALSE(D.DoAuthenticateURL("/qzv/auth/url/alice"));
    D.DoAuthenticateSession("/qzv/req/auth/session");
    // Three calls of different kinds were made on D, and none of them may leave a trace in its
    // credentials.
    EXPECT_EQ(D.Authentication().AuthType, authNone) << "nothing stored";
    EXPECT_EQ(D.Authentication().User, "");
    // A session request with a user and no password.
    D.DoAuthenticateSession("/qzv/req/auth/session/bob");
    EXPECT_EQ(D.Authentication().AuthType, authSession);
    EXPECT_EQ(D.Authentication().User, "bob");
    // A session request needs only the user: the absent password is passed on as an empty text,
    // and the handler decides.
    EXPECT_EQ(D.Authentication().Password, "");
    EXPECT_TRUE(D.Authentication().Authenticated);
}

}  // namespace
}  // namespace qzv
