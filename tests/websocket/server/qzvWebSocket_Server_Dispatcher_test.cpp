// The WebSocket/HTTP server's dispatcher over loopback: which branch a
// minimal head reaches (and the next one when its option is off), the
// authentication chain with fake token validators, the session flow, the
// fall-backs (Flash policy, server-sent events, XHR posts), the built-in
// scripts with their placeholders, real clients (python3-websockets,
// node-ws, curl, the browser script under node), Hixie-76, the watchdog
// monitor's silent upgrade, TLS start failure, silent connections and a
// head larger than the read buffer.
#include "websocket/server/qzvWebSocket_Server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LineServer.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"
#include "websocket/components/qzvWSProtocol.h"
#include "websocket/server/qzvWebSocket_HTTPResponse.h"

namespace qzv {
namespace {

using nlohmann::json;
using test::TEventCounter;
using test::TPeerLink;

// Builds the path of a helper script in the test support folder, whose location the build passes
// in as QZV_TEST_SUPPORT_DIR. The child processes receive this path as an argument, so it does not
// depend on the working directory.
std::string Script(const char* AName) { return std::string(QZV_TEST_SUPPORT_DIR) + "/" + AName; }

// A built-in file of the tests' own, with every placeholder in mixed case.
class TPlaceholderFile : public TqzvWSHTTPResponse_Base {
public:
    // The combined-script test asks for this file by name and compares the filled-in text. With
    // TLS off the ssl placeholder becomes empty, so the reply reads "ssl=" followed directly by
    // the line end the server puts after the content.
    String GetResponse() override { return "host={%HOST%} port={%Port%} ssl={%ssl%}"; }
    static String GetFileName() { return "qzvPlaceholders.js"; }
};
// The lambda runs during static initialisation, so the file name is registered before a test
// starts a server. The bool exists to give the initialiser something to assign; nothing reads it.
const bool GPlaceholderRegistered = [] {
    TqzvWSHTTPResponse::RegisterFileName(TqzvWSHTTPResponse_BaseClass::Of<TPlaceholderFile>());
    return true;
}();

//--- The server under test ---------------------------------------------------------------

// The real dispatcher; the steps it hands over to record which branch ran.
class TDispatchServer : public TqzvWSHTTPServer {
public:
    TDispatchServer() {
        // The test bodies block in WaitFor while the server works and pump no event queue, so the
        // handlers have to be called directly, without being handed to the test's thread. That is
        // also why what they store goes behind FLock.
        SetNotifyEvents(neNoSync);
        // Stores the message as "<guid> <text>", which lets a test see which connection it was
        // raised for, then echoes it. The entry is stored before the counter is bumped, so a test
        // woken by Messages.WaitFor(1) can read MessageTexts().at(0). Event-stream connections get
        // no echo: a post made in their name would otherwise add a data line to the stream.
        OnMessage = [this](TqzvWSConnection* C, const String& T) {
            {
                std::lock_guard<std::mutex> L(FLock);
                FMessages.push_back(C->Guid() + " " + T);
            }
            Messages.Bump();
            if (C->Transport() != trpSSE) C->WriteData(T);
        };
        // Copies the authentication result while the connection is at hand, because the tests read
        // it later, when the client may already have gone. Each connect overwrites the previous
        // values, so the Last... getters describe the most recent connection.
        OnConnect = [this](TqzvWSConnection* C) {
            auto* S = dynamic_cast<TqzvWSConnectionServer*>(C);
            {
                std::lock_guard<std::mutex> L(FLock);
                FLastGuid = C->Guid();
                FLastAuthType = S->Authentication().AuthType;
                FLastUser = S->Authentication().User;
                FLastAuthenticated = S->Authentication().Authenticated;
            }
            Connects.Bump();
        };
        OnError = [this](TqzvWSConnection*, const String& E) {
            {
                std::lock_guard<std::mutex> L(FLock);
                FErrors.push_back(E);
            }
            Errors.Bump();
        };
    }
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // address family is set before the address for "::1". Call this before SetActive(true).
    void Bind(const char* AIP = "127.0.0.1") {
        TIdSocketHandle* L = Bindings()->Add();
        if (std::string(AIP) == "::1") L->SetIPVersion(Id_IPv6);
        L->SetIP(AIP);
        L->SetPort(0);
    }
    // Reads the first binding, which is enough because a test calls Bind once. The real number
    // exists after activation; before that the port is still the 0 that Bind asked for.
    uint16_t BoundPort() { return Bindings()->GetItem(0)->Port(); }
    // Switches the server to TLS with the test PKI's localhost certificate. A client has to trust
    // that PKI's root and ask for the name "localhost", as the Python client in the TLS test does.
    // Call it before SetActive(true).
    void UseTestCertificate() {
        SetSSL(true);
        SSLOptions().CertFile = test::TTestPKI::Get().Localhost().Chain;
        SSLOptions().KeyFile = test::TTestPKI::Get().Localhost().Key;
    }

    std::string Branch() {
        std::lock_guard<std::mutex> L(FLock);
        return FBranch;
    }
    // This and the getters around it return copies made under the lock, so a test can go on using
    // the result while the handlers keep writing.
    std::vector<std::string> ErrorTexts() {
        std::lock_guard<std::mutex> L(FLock);
        return FErrors;
    }
    std::vector<std::string> MessageTexts() {
        std::lock_guard<std::mutex> L(FLock);
        return FMessages;
    }
    std::string LastGuid() {
        std::lock_guard<std::mutex> L(FLock);
        return FLastGuid;
    }
    TwsAuthentication LastAuthType() {
        std::lock_guard<std::mutex> L(FLock);
        return FLastAuthType;
    }
    std::string LastUser() {
        std::lock_guard<std::mutex> L(FLock);
        return FLastUser;
    }
    bool LastAuthenticated() {
        std::lock_guard<std::mutex> L(FLock);
        return FLastAuthenticated;
    }
    // What the plain HTTP branch saw of the head.
    size_t HeadBytesSeen = 0;
    // This and HeadBytesSeen are plain values without the lock. DoExecuteHTTP writes both before
    // Record bumps Branches, so read them after Branches.WaitFor has returned true.
    size_t BufferBytesSeen = 0;

    TEventCounter Connects, Errors, Messages, Branches;

protected:
    // Keeps the name of the last branch, while Branches counts how many recordings took place. The
    // name is stored before the bump, so a test that waited on the counter does not read an
    // outdated name. The bump stays outside the lock so that a woken test need not wait for it.
    void Record(const char* AName) {
        {
            std::lock_guard<std::mutex> L(FLock);
            FBranch = AName;
        }
        Branches.Bump();
    }
    // Measures the parsed head and what is still unread in the input buffer, then reports the
    // request as not handled. The data pointer is checked because the cast gives null for a
    // context without a server connection; the head then counts as 0 bytes.
    bool DoExecuteHTTP(TIdContext* AContext) override {
        auto* C = dynamic_cast<TqzvWSConnectionServer*>(AContext->Data());
        HeadBytesSeen = C ? C->HeadersRequest().Text().size() : 0;
        BufferBytesSeen = static_cast<size_t>(AContext->Connection()->IOHandler()->InputBuffer()->Size());
        Record("http");
        return false;
    }
    // Records and goes no further: the row that sends the HTTP/2 preface checks that the preface
    // was recognised, without starting a real HTTP/2 session. The two overrides below do call the
    // base class, because other tests check the real answers to XHR posts and protocol pages.
    void DoStartHTTP2(TqzvWSConnection*) override { Record("http2"); }
    void DoXHRPost(TqzvWSConnection* C, TStream* B, int32_t S) override {
        Record("xhr");
        TqzvWSHTTPServer::DoXHRPost(C, B, S);
    }
    void DoProtocolPage(TqzvWSConnection* C, TStream* B, int32_t S) override {
        Record("protocol");
        TqzvWSHTTPServer::DoProtocolPage(C, B, S);
    }

private:
    // Guards the fields below it, which are written by event handlers and overridden steps and
    // read by the test body. The event counters are used outside it.
    std::mutex FLock;
    std::string FBranch;
    std::vector<std::string> FErrors;
    std::vector<std::string> FMessages;
    std::string FLastGuid;
    TwsAuthentication FLastAuthType = authNone;
    std::string FLastUser;
    bool FLastAuthenticated = false;
};

TOwned<TDispatchServer> NewServer() { return TOwned<TDispatchServer>(new TDispatchServer()); }

// A raw client: sends the bytes and returns all that came back before the
// server closed (or ATimeoutMs passed).
std::string Exchange(uint16_t APort, const std::string& ABytes, int ATimeoutMs = 5000) {
    TPeerLink L(test::ConnectLoopback(APort));
    L.Send(ABytes);
    return L.RecvUntilClosed(ATimeoutMs);
}

// The head of the server's answer to an upgrade, or "" when it closed.
std::string UpgradeStatus(TPeerLink& L, const std::string& ATarget, const std::string& AExtraLines = "") {
    L.Send("GET " + ATarget +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           AExtraLines + "\r\n");
    std::string LHead;
    while (LHead.find("\r\n\r\n") == std::string::npos) {
        const std::string LLine = L.RecvLine();
        // RecvLine keeps the line end, so the blank line of a head arrives as "\r\n". An empty
        // string therefore means that no more lines came, and the loop must stop or it would spin
        // on a closed connection.
        if (LLine.empty()) break;
        LHead += LLine;
    }
    // With an empty head, find returns npos and substr yields "", the value the callers compare
    // with for a refused upgrade.
    return LHead.substr(0, LHead.find("\r\n"));
}

const char* KUpgradeHead =
    "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

//--- The branch order --------------------------------------------------------------------------

struct TBranchRow {
    // Also becomes the test's name through the generator at the end of the table, so it must be
    // unique there and consist of letters, digits and underscores.
    const char* Name;
    std::function<void(TDispatchServer&)> Setup;
    std::string Head;
    // The branch a recording step saw ("" for none), and the start of the
    // reply ("" for a connection closed without one).
    const char* Branch;
    const char* Reply;
};

class DispatcherBranches : public ::testing::TestWithParam<TBranchRow> {};

// Authentication is turned off before Setup runs, so a row that needs it can turn it on again with
// AuthOn. Setup in turn runs before SetActive, so the options are in place when the listener
// starts.
TEST_P(DispatcherBranches, MinimalHeadReachesItsBranch) {
    const TBranchRow& R = GetParam();
    auto S = NewServer();
    S->Bind();
    S->Authentication().Enabled = false;
    if (R.Setup) R.Setup(*S);
    S->SetActive(true);
    const std::string LReply = Exchange(S->BoundPort(), R.Head, 3000);
    // The comparison covers as many characters as the row gives. "HTTP/1.1 200 OK" thus pins the
    // status line and leaves headers and body open, and "<cross-domain-policy>" pins just the
    // start of the policy.
    EXPECT_EQ(LReply.substr(0, std::strlen(R.Reply)), R.Reply) << LReply;
    // An empty name means that none of the recording steps may have run. Otherwise the test has to
    // wait, because the step is recorded on the server's side and the reply alone does not prove
    // that it has finished.
    if (*R.Branch) {
        EXPECT_TRUE(S->Branches.WaitFor(1));
        EXPECT_EQ(S->Branch(), R.Branch);
    } else {
        EXPECT_EQ(S->Branches.Value(), 0) << S->Branch();
    }
    S->SetActive(false);
}

// Turns authentication on with one account, name "user" and password "secret", matching the
// ".../user/secret" targets and KBasicGood. Basic is not switched on here; the table of the
// authentication chain does that itself.
void AuthOn(TDispatchServer& S) {
    S.Authentication().Enabled = true;
    S.Authentication().AuthUsers.Add("user=secret");
}

// Many rows come in pairs that send the same head with an option on and off. The session request
// has three: with authentication on it gets 200, and with authentication or sessions off it ends
// in the plain HTTP branch. The Flash request is built with an explicit length of 23, its 22
// characters and the NUL, because a conversion from the literal alone would stop before the NUL.
INSTANTIATE_TEST_SUITE_P(
    Rows, DispatcherBranches,
    ::testing::Values(
        TBranchRow{"Upgrade", nullptr, KUpgradeHead, "", "HTTP/1.1 101 Switching Protocols"},
        TBranchRow{"SessionRequest", AuthOn, "GET /qzv/req/auth/session/user/secret HTTP/1.1\r\n\r\n", "",
                   "HTTP/1.1 200 OK"},
        TBranchRow{"SessionRequestWithoutAuthenticationIsPlainHTTP", nullptr,
                   "GET /qzv/req/auth/session/user/secret HTTP/1.1\r\n\r\n", "http", ""},
        TBranchRow{"SessionRequestWithSessionsOff",
                   [](TDispatchServer& S) {
                       AuthOn(S);
                       // Authentication itself stays on in this row, so it shows that the session
                       // switch alone is enough to send the request on to plain HTTP.
                       S.Authentication().Session.Enabled = false;
                   },
                   "GET /qzv/req/auth/session/user/secret HTTP/1.1\r\n\r\n", "http", ""},
        TBranchRow{"XHRPost", nullptr, "POST /qzv/xhr/ABC HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "xhr", ""},
        TBranchRow{"ProtocolPage", nullptr, "POST /qzv/protocol/chat/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                   "protocol", ""},
        TBranchRow{"HTTP2Preface", [](TDispatchServer& S) { S.HTTP2Options().Enabled = true; },
                   "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "http2", ""},
        TBranchRow{"HTTP2PrefaceWithHTTP2OffIsUnknown", nullptr, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "", ""},
        TBranchRow{"BuiltInScript", nullptr, "GET /qzvWebSockets.js HTTP/1.1\r\n\r\n", "",
                   "HTTP/1.1 200 OK"},
        TBranchRow{"BuiltInScriptWithScriptsOffIsPlainHTTP",
                   [](TDispatchServer& S) { S.Options().JavascriptFiles = false; },
                   "GET /qzvWebSockets.js HTTP/1.1\r\n\r\n", "http", ""},
        TBranchRow{"UnknownScriptIsPlainHTTP", nullptr, "GET /other.js HTTP/1.1\r\n\r\n", "http", ""},
        TBranchRow{"BuiltInPage", [](TDispatchServer& S) { S.Options().HTMLFiles = true; },
                   "GET /qzvWebSockets.html HTTP/1.1\r\n\r\n", "", "HTTP/1.1 200 OK"},
        TBranchRow{"BuiltInPageWithPagesOffIsPlainHTTP", nullptr, "GET /qzvWebSockets.html HTTP/1.1\r\n\r\n", "http",
                   ""},
        TBranchRow{"MovieNotShipped", nullptr, "GET /WebSocketMain.swf HTTP/1.1\r\n\r\n", "",
                   "HTTP/1.1 404 Not Found"},
        TBranchRow{"FlashPolicy", [](TDispatchServer& S) { S.FallBack().Flash.Enabled = true; },
                   std::string("<policy-file-request/>\0", 23), "", "<cross-domain-policy>"},
        TBranchRow{"FlashPolicyWithFlashOffIsDiscarded", nullptr, std::string("<policy-file-request/>\0", 23), "",
                   ""},
        TBranchRow{"EventStream", [](TDispatchServer& S) { S.FallBack().ServerSentEvents.Enabled = true; },
                   "GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", "", "HTTP/1.1 200 OK"},
        TBranchRow{"EventStreamWithEventsOffIsDiscarded", nullptr,
                   "GET /events HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n", "", ""},
        TBranchRow{"PlainHTTP", nullptr, "GET /index HTTP/1.1\r\n\r\n", "http", ""},
        TBranchRow{"UnknownProtocolRefused", nullptr, "HELLO\r\n", "", ""}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(Dispatcher, AcceptedUnknownProtocolBecomesRawTCP) {
    auto S = NewServer();
    S->Bind();
    TEventCounter LBinary;
    // Without this handler the same bytes are refused, as the UnknownProtocolRefused row expects.
    // Accepting them turns the connection into raw TCP.
    S->OnUnknownProtocol = [](TqzvWSConnection*, bool& Accept) { Accept = true; };
    S->OnBinary = [&](TqzvWSConnection* C, TMemoryStream& D) {
        EXPECT_EQ(C->Transport(), trpTCP);
        // The bytes the dispatcher read to recognise the protocol must not be lost: all seven of
        // "HELLO\r\n", line end included, are expected as the first binary message.
        EXPECT_EQ(std::string(static_cast<const char*>(D.Memory()), static_cast<size_t>(D.Size())), "HELLO\r\n");
        LBinary.Bump();
    };
    S->SetActive(true);
    TPeerLink L(test::ConnectLoopback(S->BoundPort()));
    L.Send("HELLO\r\n");
    EXPECT_TRUE(S->Connects.WaitFor(1));
    EXPECT_TRUE(LBinary.WaitFor(1));
    L.Close();
    // The server stops before the function ends because LBinary is declared after S and so is
    // destroyed first, while the OnBinary handler still refers to it.
    S->SetActive(false);
}

//--- The authentication chain ----------------------------------------------------------------------

// Token validators that answer as told and note what they were asked.
struct TFakes {
    // By default every token is invalid and, for OAuth2 and JWT, also counts as unauthorized. A
    // row changes just the answer it is about. Set these before the server is activated, since the
    // validators read them without the lock.
    bool OAuth2Valid = false, OAuth2Unauthorized = true;
    bool ProviderValid = false;
    bool JWTValid = false, JWTUnauthorized = true;
    std::mutex Lock;
    std::vector<std::string> Asked;

    // Called while the server checks a request, so the list is locked; tests take the same lock to
    // read it. The order of the entries is the order in which the chain asked.
    void Note(const char* A) {
        std::lock_guard<std::mutex> L(Lock);
        Asked.push_back(A);
    }

    // The validators keep a reference to the enclosing TFakes, so one object holds the answers and
    // the log for all three. The server is given plain pointers to them, and the TFakes must
    // therefore outlive the running server. The overload that takes the request's header lines
    // adds to the log; the one that takes a bare token does not.
    struct TOAuth2 : IqzvWSOAuth2Validator {
        TFakes& F;
        explicit TOAuth2(TFakes& AF) : F(AF) {}
        bool DoProcessHTTP(TqzvWSConnection*, TStrings&) override { return false; }
        bool IsOAuth2TokenValid(TqzvWSConnection*, TStrings&) override {
            F.Note("oauth2");
            return F.OAuth2Valid;
        }
        bool IsOAuth2TokenValid(TqzvWSConnection*, const String&) override { return F.OAuth2Valid; }
        bool IsOAuth2Unauthorized(TqzvWSConnection*) override { return F.OAuth2Unauthorized; }
        String TokenEndpointURL() override { return "/qzv/oauth2/token"; }
    } OAuth2{*this};
    // Unlike the other two, this interface has no question about being unauthorized. That matches
    // the chain: when the provider says no, the next method gets its turn, where an unauthorized
    // OAuth2 or JWT token ends it.
    struct TProvider : IqzvWSOAuth2ProviderValidator {
        TFakes& F;
        explicit TProvider(TFakes& AF) : F(AF) {}
        bool DoProcessHTTP(TqzvWSConnection*, TStrings&) override { return false; }
        bool IsOAuth2TokenValid(TqzvWSConnection*, TStrings&) override {
            F.Note("provider");
            return F.ProviderValid;
        }
        bool IsOAuth2TokenValid(TqzvWSConnection*, const String&) override { return F.ProviderValid; }
        bool IsPrivateEndpoint(const String&) override { return false; }
        bool IsPrivateRequest(TStrings&) override { return false; }
    } Provider{*this};
    struct TJWT : IqzvWSJWTValidator {
        TFakes& F;
        explicit TJWT(TFakes& AF) : F(AF) {}
        bool IsJWTTokenValid(TqzvWSConnection*, TStrings&) override {
            F.Note("jwt");
            return F.JWTValid;
        }
        bool IsJWTTokenValid(TqzvWSConnection*, const String&) override { return F.JWTValid; }
        bool IsJWTUnauthorized(TqzvWSConnection*) override { return F.JWTUnauthorized; }
    } JWT{*this};
};

// "Basic user:secret" and a wrong password.
const char* KBasicGood = "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";
const char* KBasicBad = "Authorization: Basic dXNlcjp3cm9uZw==\r\n";

struct TAuthRow {
    const char* Name;
    std::function<void(TDispatchServer&, TFakes&)> Setup;
    const char* Target;
    const char* Lines;
    bool Opened;
    // Compared just for rows that open; refused rows carry authNone as a filler. An opened row can
    // also expect authNone, when the connection was let in by AllowNonAuth or by an event handler
    // and not by one of the built-in methods.
    TwsAuthentication AuthType;
};

class DispatcherAuthentication : public ::testing::TestWithParam<TAuthRow> {};

// Starts from AuthOn plus Basic and lets the row change that, so BasicOff can undo the Basic
// switch. A refused upgrade must leave three traces: no reply, the "Authentication Denied" error
// and no connect event.
TEST_P(DispatcherAuthentication, ChainDecidesTheUpgrade) {
    const TAuthRow& R = GetParam();
    auto S = NewServer();
    TFakes F;
    S->Bind();
    AuthOn(*S);
    S->Authentication().Basic.Enabled = true;
    if (R.Setup) R.Setup(*S, F);
    S->SetActive(true);
    TPeerLink L(test::ConnectLoopback(S->BoundPort()));
    const std::string LStatus = UpgradeStatus(L, R.Target, R.Lines);
    if (R.Opened) {
        EXPECT_EQ(LStatus, "HTTP/1.1 101 Switching Protocols");
        // The 101 can reach the client before OnConnect has run, so the recorded type is read
        // after the wait. ASSERT is used because the comparison below would be meaningless without
        // a recorded connection.
        ASSERT_TRUE(S->Connects.WaitFor(1));
        EXPECT_EQ(S->LastAuthType(), R.AuthType);
    } else {
        EXPECT_EQ(LStatus, "");
        ASSERT_TRUE(S->Errors.WaitFor(1));
        EXPECT_EQ(S->ErrorTexts().at(0), "Authentication Denied");
        EXPECT_EQ(S->Connects.Value(), 0);
    }
    L.Close();
    S->SetActive(false);
}

// These three lend a fake to the server by address; the test's TFakes still owns it. Their
// signature matches Setup, so a row can name one directly when the default answers are what it
// needs.
void UseOAuth2(TDispatchServer& S, TFakes& F) { S.Authentication().OAuth.OAuth2 = &F.OAuth2; }
void UseProvider(TDispatchServer& S, TFakes& F) { S.Authentication().OAuth.OAuth2Provider = &F.Provider; }
void UseJWT(TDispatchServer& S, TFakes& F) { S.Authentication().JWT.JWT = &F.JWT; }

// The rows show which methods end the chain. With good Basic credentials, an invalid OAuth2 or JWT
// token still refuses the client, while a failing provider lets Basic accept it. A row that
// attaches nothing tests Basic, URL credentials or the event handlers on their own.
INSTANTIATE_TEST_SUITE_P(
    Rows, DispatcherAuthentication,
    ::testing::Values(
        TAuthRow{"NoCredentials", nullptr, "/", "", false, authNone},
        TAuthRow{"AllowNonAuth", [](TDispatchServer& S, TFakes&) { S.Authentication().AllowNonAuth = true; }, "/",
                 "", true, authNone},
        TAuthRow{"OAuth2Valid",
                 [](TDispatchServer& S, TFakes& F) {
                     UseOAuth2(S, F);
                     F.OAuth2Valid = true;
                 },
                 "/", "", true, authOAuth2},
        // OAuth2 decides alone: valid Basic credentials do not help.
        TAuthRow{"OAuth2InvalidBeforeBasic", UseOAuth2, "/", KBasicGood, false, authNone},
        TAuthRow{"OAuth2InvalidButNotUnauthorized",
                 [](TDispatchServer& S, TFakes& F) {
                     UseOAuth2(S, F);
                     // The token stays invalid, yet the upgrade opens and counts as authOAuth2:
                     // refusal takes both an invalid token and a yes to the unauthorized question.
                     F.OAuth2Unauthorized = false;
                 },
                 "/", "", true, authOAuth2},
        TAuthRow{"ProviderValid",
                 [](TDispatchServer& S, TFakes& F) {
                     UseProvider(S, F);
                     F.ProviderValid = true;
                 },
                 "/", "", true, authOAuth2Provider},
        // A provider that fails lets the chain go on.
        TAuthRow{"ProviderInvalidThenBasic", UseProvider, "/", KBasicGood, true, authBasic},
        TAuthRow{"JWTValid",
                 [](TDispatchServer& S, TFakes& F) {
                     UseJWT(S, F);
                     F.JWTValid = true;
                 },
                 "/", "Authorization: Bearer x.y.z\r\n", true, authJWT},
        TAuthRow{"JWTInvalid", UseJWT, "/", KBasicGood, false, authNone},
        TAuthRow{"BasicGood", nullptr, "/", KBasicGood, true, authBasic},
        TAuthRow{"BasicWrongPassword", nullptr, "/", KBasicBad, false, authNone},
        TAuthRow{"BasicOff", [](TDispatchServer& S, TFakes&) { S.Authentication().Basic.Enabled = false; }, "/",
                 KBasicGood, false, authNone},
        TAuthRow{"URLGood", nullptr, "/qzv/auth/url/user/secret", "", true, authURL},
        TAuthRow{"URLWrong", nullptr, "/qzv/auth/url/user/nope", "", false, authNone},
        TAuthRow{"UnknownSchemeAccepted",
                 [](TDispatchServer& S, TFakes&) {
                     S.OnUnknownAuthentication = [](TqzvWSConnection*, const String& T, const String& D, String& U,
                                                    String&, bool& A) {
                         // The header value is split at its first space: "Token abc def" gives the
                         // scheme "Token" and the data "abc def", with the second space kept.
                         A = T == "Token" && D == "abc def";
                         U = "tokenuser";
                     };
                 },
                 "/", "Authorization: Token abc def\r\n", true, authNone},
        TAuthRow{"UnknownSchemeWithoutHandler", nullptr, "/", "Authorization: Token abc\r\n", false, authNone},
        TAuthRow{"HandlerWithoutCredentials",
                 [](TDispatchServer& S, TFakes&) {
                     S.OnAuthentication = [](TqzvWSConnection*, const String& U, const String& P, bool& A) {
                         // A request without credentials still reaches this handler, with both
                         // strings empty, and the handler's answer decides. Without a handler the
                         // same request is refused, as in the NoCredentials row.
                         A = U.empty() && P.empty();
                     };
                 },
                 "/", "", true, authNone}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// OAuth2 is left out because it would end the chain. The provider answers no by default, so the
// JWT validator is asked next and accepts. Comparing the whole list also shows that neither was
// asked twice during the upgrade.
TEST(DispatcherAuthentication, ChainAsksTheValidatorsInOrderAndStopsAtTheFirstThatDecides) {
    auto S = NewServer();
    TFakes F;
    S->Bind();
    AuthOn(*S);
    S->Authentication().OAuth.OAuth2Provider = &F.Provider;
    S->Authentication().JWT.JWT = &F.JWT;
    F.JWTValid = true;
    S->SetActive(true);
    TPeerLink L(test::ConnectLoopback(S->BoundPort()));
    EXPECT_EQ(UpgradeStatus(L, "/"), "HTTP/1.1 101 Switching Protocols");
    {
        std::lock_guard<std::mutex> G(F.Lock);
        EXPECT_EQ(F.Asked, (std::vector<std::string>{"provider", "jwt"}));
    }
    L.Close();
    S->SetActive(false);
}

TEST(DispatcherAuthentication, UnknownSchemeKeepsTheUserTheHandlerGave) {
    auto S = NewServer();
    S->Bind();
    AuthOn(*S);
    S->OnUnknownAuthentication = [](TqzvWSConnection*, const String&, const String&, String& U, String&, bool& A) {
        // The name is handed back through the reference parameter and must end up in the
        // connection's authentication data, from which OnConnect copies it.
        U = "tokenuser";
        A = true;
    };
    S->SetActive(true);
    TPeerLink L(test::ConnectLoopback(S->BoundPort()));
    EXPECT_EQ(UpgradeStatus(L, "/", "Authorization: Token abc\r\n"), "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(S->Connects.WaitFor(1));
    EXPECT_EQ(S->LastUser(), "tokenuser");
    L.Close();
    S->SetActive(false);
}

TEST(DispatcherAuthentication, CloseCodeLetsTheRefusedUpgradeCompleteAndCloses) {
    auto S = NewServer();
    S->Bind();
    AuthOn(*S);
    S->OnAuthentication = [](TqzvWSConnection* C, const String&, const String&, bool& A) {
        A = false;
        // Without a close code a refused client sees the connection close with no reply. Setting
        // one lets the handshake finish first, since a WebSocket close code can travel only in a
        // frame. The value 4001 lies in the range the protocol leaves to applications.
        dynamic_cast<TqzvWSConnectionServer*>(C)->SetAuthenticationCloseCode(4001);
    };
    S->SetActive(true);
    TPeerLink L(test::ConnectLoopback(S->BoundPort()));
    EXPECT_EQ(UpgradeStatus(L, "/"), "HTTP/1.1 101 Switching Protocols");
    // The close frame with its code: 88 02 0F A1.
    EXPECT_EQ(L.RecvExactly(4), std::string("\x88\x02\x0f\xa1", 4));
    L.Close();
    S->SetActive(false);
}

//--- Sessions --------------------------------------------------------------------------------------

TEST(DispatcherSessions, SessionIdServesOneUpgrade) {
    auto S = NewServer();
    S->Bind();
    AuthOn(*S);
    S->SetActive(true);
    const std::string LReply = Exchange(S->BoundPort(), "GET /qzv/req/auth/session/user/secret HTTP/1.1\r\n\r\n");
    const size_t LBody = LReply.find("\r\n\r\n");
    ASSERT_NE(LBody, std::string::npos) << LReply;
    // The id is the first line of the body. If the blank line was found at 100, the body starts at
    // 104 and an id of 32 characters ends at 136, so the length is 136 - 100 - 4 = 32.
    const std::string LId = LReply.substr(LBody + 4, LReply.find("\r\n", LBody + 4) - LBody - 4);
    ASSERT_EQ(LId.size(), 32u) << LReply;
    EXPECT_TRUE(S->SessionIDContains(LId));

    const std::string LUrl = "ws://127.0.0.1:" + std::to_string(S->BoundPort()) + "/qzv/auth/session/" + LId;
    // Runs a client against the session URL and parses its report from the last opening brace on,
    // which skips earlier output. This works as long as the report is a flat object; with a nested
    // one, parsing would start at the inner brace.
    auto Run = [&] {
        const test::TSubprocessResult R =
            test::RunSubprocess({"/usr/bin/python3", Script("ws_handshake_client.py"), LUrl, R"({"send":"hi"})"});
        return json::parse(R.Output.substr(R.Output.rfind('{')));
    };
    const json LFirst = Run();
    EXPECT_TRUE(LFirst["opened"].get<bool>()) << LFirst.dump();
    EXPECT_EQ(LFirst["echo"], "hi");
    EXPECT_EQ(S->LastAuthType(), authSession);
    EXPECT_EQ(S->LastUser(), "user");
    // The first upgrade used the id up. The second run with the same URL must therefore be
    // refused, although the user and password behind it are still valid.
    EXPECT_FALSE(S->SessionIDContains(LId));
    const json LSecond = Run();
    EXPECT_FALSE(LSecond["opened"].get<bool>()) << LSecond.dump();

    // A refused user gets 404 and no id.
    EXPECT_EQ(Exchange(S->BoundPort(), "GET /qzv/req/auth/session/user/nope HTTP/1.1\r\n\r\n").substr(0, 22),
              "HTTP/1.1 404 Not Found");
    S->SetActive(false);
}

// Works on the store directly; the server is neither bound nor activated. Just the first colon may
// separate user and password, so "pa:ss:word" has to come back whole, and adding an id that exists
// must leave the first entry in place.
TEST(DispatcherSessions, StoreKeepsColonsOfThePasswordAndOneLinePerId) {
    auto S = NewServer();
    S->SessionIDAdd("A1", "user", "pa:ss:word");
    S->SessionIDAdd("A1", "other", "x");
    String U, P;
    ASSERT_TRUE(S->SessionIDLookup("A1", U, P));
    EXPECT_EQ(U, "user");
    EXPECT_EQ(P, "pa:ss:word");
    // "A" is the beginning of the stored "A1"; a lookup that compared prefixes would wrongly find
    // it.
    EXPECT_FALSE(S->SessionIDLookup("A", U, P));
    S->SessionIDRemove("A1");
    // Also covers the repeated add above: had it stored a second line for A1, removing one would
    // leave the other to be found.
    EXPECT_FALSE(S->SessionIDContains("A1"));
}

//--- Real WebSocket clients ------------------------------------------------------------------------

struct TClientRow {
    const char* Name;
    bool Auth;
    bool AllowNonAuth;
    const char* Path;
    bool Opened;
};

class DispatcherClients : public ::testing::TestWithParam<TClientRow> {};

// Both clients connect to the same running server one after the other, so each row also shows that
// the first client does not change the outcome for the second. What the clients print is checked,
// not their exit status.
TEST_P(DispatcherClients, PythonAndNodeClientsUpgradeAsAuthenticationSays) {
    const TClientRow& R = GetParam();
    auto S = NewServer();
    S->Bind();
    if (R.Auth) AuthOn(*S);
    S->Authentication().AllowNonAuth = R.AllowNonAuth;
    S->SetActive(true);
    const std::string LUrl = "ws://127.0.0.1:" + std::to_string(S->BoundPort()) + R.Path;
    for (const char* LPeer : {"python", "node"}) {
        // Node runs through env because the variable that lets it find the system's ws package has
        // to be set for that one process, and env does this within the argument list.
        std::vector<std::string> LArgs =
            std::string(LPeer) == "python"
                ? std::vector<std::string>{"/usr/bin/python3", Script("ws_handshake_client.py"), LUrl,
                                           R"({"send":"hello"})"}
                : std::vector<std::string>{"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "/usr/bin/node",
                                           Script("ws_handshake_client.js"), LUrl, R"({"send":"hello"})"};
        const test::TSubprocessResult P = test::RunSubprocess(LArgs, std::string(), 60000);
        const size_t LAt = P.Output.rfind('{');
        ASSERT_NE(LAt, std::string::npos) << LPeer << ": " << P.Output << P.Errors;
        const json J = json::parse(P.Output.substr(LAt));
        EXPECT_EQ(J["opened"].get<bool>(), R.Opened) << LPeer << ": " << J.dump();
        if (R.Opened) {
            EXPECT_EQ(J["echo"], "hello") << LPeer;
        }
    }
    if (R.Opened && R.Auth && R.AllowNonAuth) {
        // AllowNonAuth lets the client in without claiming that it proved who it is, so the
        // connection must still be marked as not authenticated. The value is that of the last
        // client to connect.
        EXPECT_FALSE(S->LastAuthenticated());
    }
    S->SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Rows, DispatcherClients,
                         ::testing::Values(TClientRow{"AuthOff", false, false, "/", true},
                                           TClientRow{"AuthOnNoCredentials", true, false, "/", false},
                                           TClientRow{"AuthOnAllowNonAuth", true, true, "/", true},
                                           TClientRow{"AuthOnURLCredentials", true, false,
                                                      "/qzv/auth/url/user/secret", true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

TEST(Dispatcher, WatchDogMonitorUpgradePassesWithoutCredentialsAndRaisesNoEvents) {
    auto S = NewServer();
    S->Bind();
    AuthOn(*S);
    S->WatchDog().Enabled = true;
    S->WatchDog().Monitor.Enabled = true;
    // The watchdog's own ticks stay far off.
    S->WatchDog().Interval = 3600;
    S->SetActive(true);
    // The secret becomes the path of the URL and takes the place of credentials: authentication is
    // on, and a plain "/" would be refused. The empty event counts below show that the application
    // does not notice the monitor's visit.
    const std::string LTag = S->WatchDogMonitorSecret();
    ASSERT_FALSE(LTag.empty());
    const std::string LUrl = "ws://127.0.0.1:" + std::to_string(S->BoundPort()) + "/" + LTag;
    const test::TSubprocessResult P =
        test::RunSubprocess({"/usr/bin/python3", Script("ws_handshake_client.py"), LUrl, "{}"});
    const json J = json::parse(P.Output.substr(P.Output.rfind('{')));
    EXPECT_TRUE(J["opened"].get<bool>()) << J.dump();
    EXPECT_EQ(S->Connects.Value(), 0);
    EXPECT_EQ(S->Errors.Value(), 0);
    S->SetActive(false);
}

TEST(Dispatcher, Hixie76KeyBytesInTheHeadsPacketAreAnswered) {
    auto S = NewServer();
    S->Bind();
    // The sub-protocol the client offers.
    S->RegisterProtocol("sample");
    S->SetActive(true);
    // In this old handshake the client sends eight more bytes after the blank line, and the server
    // mixes them with two key headers into a 16-byte MD5 digest. They can arrive together with the
    // head, so the server has to take them from what it has already read. The digest expected here
    // is printable and can be compared as text.
    const test::TSubprocessResult P = test::RunSubprocess(
        {"/usr/bin/python3", Script("hixie76_client.py"), "127.0.0.1", std::to_string(S->BoundPort())});
    EXPECT_NE(P.Output.find("head HTTP/1.1 101 WebSocket Protocol Handshake"), std::string::npos) << P.Output;
    EXPECT_NE(P.Output.find("answer 8jKS'y:G*Co,Wxa-"), std::string::npos) << P.Output << P.Errors;
    S->SetActive(false);
}

//--- Fall-backs ---------------------------------------------------------------------------------------

TEST(DispatcherFallBacks, FlashPolicyLineWithItsNulAndCRLF) {
    auto S = NewServer();
    S->Bind();
    S->FallBack().Flash.Enabled = true;
    S->SetActive(true);
    TPeerLink L(test::ConnectLoopback(S->BoundPort()));
    L.Send(std::string("<policy-file-request/>\0", 23));
    const std::string LLine = L.RecvLine();
    std::string LWanted = "<cross-domain-policy><allow-access-from domain=\"*\" to-ports=\"*\" /></cross-domain-policy>";
    // The NUL is appended as a character because inside the literal it would end the conversion to
    // a string. RecvLine returns it as part of the line, so the comparison covers the NUL and the
    // line end after it.
    LWanted += '\0';
    LWanted += "\r\n";
    EXPECT_EQ(LLine, LWanted);
    L.Close();
    S->SetActive(false);
}

// curl's lines of an event stream, until the connection's GUID came twice.
std::vector<std::string> EventStreamLines(test::TChildProcess& ACurl) {
    std::vector<std::string> LLines;
    int LData = 0;
    // The stream has no natural end, so reading stops at the second data line. If that never
    // comes, curl's own time limit ends the process and the check below leaves the loop.
    while (LData < 2) {
        std::string L = ACurl.ReadLine(10000);
        if (!L.empty() && L.back() == '\r') L.pop_back();
        // An empty string can be the blank line between two events as well as a read that brought
        // nothing. It ends the loop only once curl is no longer running; otherwise reading goes
        // on.
        if (L.empty() && !ACurl.Running()) break;
        if (L.empty()) continue;
        LLines.push_back(L);
        if (L.rfind("data: ", 0) == 0) ++LData;
    }
    return LLines;
}

TEST(DispatcherFallBacks, EventStreamSendsRetryThenTheGuidTwiceAndTakesXHRPosts) {
    auto S = NewServer();
    S->Bind();
    S->FallBack().ServerSentEvents.Enabled = true;
    S->SetActive(true);
    const std::string LBase = "http://127.0.0.1:" + std::to_string(S->BoundPort());
    // The -N option stops curl from buffering its output; without it the few short lines of the
    // stream could stay in curl while the test waits for them.
    test::TChildProcess LCurl({"curl", "-sN", "--max-time", "30", "-H", "Accept: text/event-stream", LBase + "/events"});
    const std::vector<std::string> LLines = EventStreamLines(LCurl);
    ASSERT_TRUE(S->Connects.WaitFor(1));
    const std::string LGuid = S->LastGuid();
    std::vector<std::string> LEvents;
    for (const std::string& L : LLines)
        if (L.rfind("retry:", 0) == 0 || L.rfind("data:", 0) == 0) LEvents.push_back(L);
    EXPECT_EQ(LEvents, (std::vector<std::string>{"retry: 3000000", "data: " + LGuid, "data: " + LGuid}));

    // An XHR post speaks for the event-stream client.
    const test::TSubprocessResult P =
        test::RunSubprocess({"curl", "-s", "-i", "--max-time", "10", "-d", "from xhr", LBase + "/qzv/xhr/" + LGuid});
    EXPECT_EQ(P.Output.substr(0, 15), "HTTP/1.1 200 OK") << P.Output;
    ASSERT_TRUE(S->Messages.WaitFor(1));
    // The post arrives on a connection of its own, but the message is raised for the event stream
    // named in the URL: the GUID in front of the text is that of the stream.
    EXPECT_EQ(S->MessageTexts().at(0), LGuid + " from xhr");
    LCurl.Stop();
    S->SetActive(false);
}

TEST(DispatcherFallBacks, XHRPostNamingAWebSocketConnectionIsAnsweredLikeAnUnknownGuid) {
    auto S = NewServer();
    S->Bind();
    S->SetActive(true);
    TPeerLink L(test::ConnectLoopback(S->BoundPort()));
    ASSERT_EQ(UpgradeStatus(L, "/"), "HTTP/1.1 101 Switching Protocols");
    ASSERT_TRUE(S->Connects.WaitFor(1));
    // The WebSocket stays open while the posts are made, so its GUID belongs to a live connection.
    // It is still turned down, because an XHR post may speak for an event-stream client but not
    // for a WebSocket. Neither post gets a reply or raises a message.
    const std::string LGuid = S->LastGuid();
    for (const std::string& LTarget : {LGuid, std::string("00000000000000000000000000000000")}) {
        const std::string LReply = Exchange(
            S->BoundPort(), "POST /qzv/xhr/" + LTarget + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
        EXPECT_EQ(LReply, "") << LTarget;
    }
    EXPECT_EQ(S->Messages.Value(), 0);
    L.Close();
    S->SetActive(false);
}

TEST(DispatcherFallBacks, EventStreamRunsTheAuthenticationChain) {
    auto S = NewServer();
    S->Bind();
    AuthOn(*S);
    S->FallBack().ServerSentEvents.Enabled = true;
    S->SetActive(true);
    // Starts at the version, so each request below puts its own method and target in front.
    const std::string LHead = "HTTP/1.1\r\nAccept: text/event-stream\r\n\r\n";
    EXPECT_EQ(Exchange(S->BoundPort(), "GET /events " + LHead), "");
    ASSERT_TRUE(S->Errors.WaitFor(1));
    EXPECT_EQ(S->ErrorTexts().at(0), "Authentication Denied");
    EXPECT_EQ(S->Connects.Value(), 0);

    TPeerLink L(test::ConnectLoopback(S->BoundPort()));
    // The target is no longer "/events", yet a stream is opened: the Accept header selects the
    // stream, which leaves the path free to carry the credentials.
    L.Send("GET /qzv/auth/url/user/secret " + LHead);
    EXPECT_EQ(L.RecvLine(), "HTTP/1.1 200 OK\r\n");
    EXPECT_TRUE(S->Connects.WaitFor(1));
    EXPECT_EQ(S->LastAuthType(), authURL);
    L.Close();
    S->SetActive(false);
}

//--- Built-in files ----------------------------------------------------------------------------------------

TEST(DispatcherBuiltInFiles, CombinedScriptComesInOrderAndPlaceholdersAreFilled) {
    for (const char* LIP : {"127.0.0.1", "::1"}) {
        auto S = NewServer();
        S->Bind(LIP);
        // With both fall-backs on, a request for the main script returns three scripts in one
        // reply. The helpers have to come before the main one, and the positions compared below
        // check that order.
        S->FallBack().Flash.Enabled = true;
        S->FallBack().ServerSentEvents.Enabled = true;
        S->SetActive(true);
        const bool L6 = std::string(LIP) == "::1";
        TPeerLink L(test::ConnectLoopback(S->BoundPort(), L6));
        L.Send("GET /qzvWebSockets.js HTTP/1.1\r\n\r\n");
        const std::string LScript = L.RecvUntilClosed();
        const size_t LEvent = LScript.find("qzvWebSocketsEventSource.js");
        const size_t LFlash = LScript.find("qzvWebSocketsFlash.js");
        // Looks for a phrase from the top of the main script, not for the bare file name, so that
        // a mention of the name in one of the helpers is not taken for its start.
        const size_t LMain = LScript.find("qzvWebSockets.js: the browser client");
        EXPECT_NE(LScript.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos);
        ASSERT_NE(LEvent, std::string::npos) << LScript.substr(0, 400);
        ASSERT_NE(LFlash, std::string::npos);
        ASSERT_NE(LMain, std::string::npos);
        EXPECT_LT(LEvent, LFlash);
        EXPECT_LT(LFlash, LMain);

        // The stack writes the IPv6 loopback address in full.
        const std::string LHost = L6 ? "[0:0:0:0:0:0:0:1]" : "127.0.0.1";
        // The server closed the first connection after its answer, which is how RecvUntilClosed
        // knew the script was complete, so the second file needs a new one.
        TPeerLink L2(test::ConnectLoopback(S->BoundPort(), L6));
        L2.Send("GET /qzvPlaceholders.js HTTP/1.1\r\n\r\n");
        const std::string LText = L2.RecvUntilClosed();
        EXPECT_NE(LText.find("host=" + LHost + " port=" + std::to_string(S->BoundPort()) + " ssl=\r\n"),
                  std::string::npos)
            << LText;
        S->SetActive(false);
    }
}

TEST(DispatcherBuiltInFiles, BrowserScriptRunsUnderNodeWithWsAsItsWebSocket) {
    auto S = NewServer();
    S->Bind();
    S->SetActive(true);
    const std::string LHostPort = "127.0.0.1:" + std::to_string(S->BoundPort());
    const test::TSubprocessResult P = test::RunSubprocess(
        {"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "/usr/bin/node", Script("qzv_script_client.js"),
         "http://" + LHostPort + "/qzvWebSockets.js", "ws://" + LHostPort, "through the script"},
        std::string(), 60000);
    // The text between open and close is the server's echo of the argument "through the script".
    // Whatever follows "close " is left out of the comparison.
    EXPECT_EQ(P.Output.substr(0, P.Output.find("close ")), "open\nmessage through the script\n") << P.Errors;
    S->SetActive(false);
}

//--- Connections that say nothing, or too much ------------------------------------------------------------

TEST(Dispatcher, ReadEmptySourceDropsASilentConnection) {
    auto S = NewServer();
    S->Bind();
    // The limit has to run out well within the 5000 ms the client waits below, so that it is the
    // server that ends the connection.
    S->SetReadEmptySource(3);
    S->SetActive(true);
    TPeerLink L(test::ConnectLoopback(S->BoundPort()));
    EXPECT_EQ(L.RecvUntilClosed(5000), "");
    EXPECT_TRUE(L.Ok());
    // The client can see the close before the server has removed the connection from its list, so
    // the count is polled. The two zero counts after it show that a client that says nothing is
    // dropped without an event.
    EXPECT_TRUE(test::WaitUntil([&] { return S->Count() == 0; }));
    EXPECT_EQ(S->Errors.Value(), 0);
    EXPECT_EQ(S->Connects.Value(), 0);
    S->SetActive(false);
}

TEST(Dispatcher, TLSConnectionStuckAtOneByteEndsWithErrorStartingSSL) {
    auto S = NewServer();
    S->Bind();
    S->UseTestCertificate();
    // The handshake succeeds, but a single byte is too little to tell which protocol follows, so
    // the server waits until this limit. The client's own timeout of 20 seconds is longer, which
    // makes the server's close the first thing to happen.
    S->SetReadStartSSL(3);
    S->SetActive(true);
    // A TLS client whose first record holds one byte and nothing follows.
    const std::string LCode =
        "import socket,ssl,sys\n"
        "c=ssl.create_default_context(cafile=sys.argv[2])\n"
        "s=c.wrap_socket(socket.create_connection(('127.0.0.1',int(sys.argv[1]))),server_hostname='localhost')\n"
        "s.sendall(b'G')\n"
        "s.settimeout(20)\n"
        "print('closed' if s.recv(10)==b'' else 'data')\n";
    const test::TSubprocessResult P = test::RunSubprocess(
        {"/usr/bin/python3", "-c", LCode, std::to_string(S->BoundPort()), test::TTestPKI::Get().Root()});
    // The client prints "closed" when recv returns no bytes. By default Python's ssl module
    // reports a stream cut off without a TLS farewell in the same way, so the test does not depend
    // on how the server ends the session.
    EXPECT_EQ(P.Output, "closed\n") << P.Errors;
    ASSERT_TRUE(S->Errors.WaitFor(1));
    EXPECT_EQ(S->ErrorTexts().at(0), "Error starting SSL connection.");
    S->SetActive(false);
}

TEST(Dispatcher, HeadLargerThanTheReadBufferIsParsedFromWhatArrived) {
    auto S = NewServer();
    S->Bind();
    // The head never gets its blank line, so this limit is what ends the wait for more. The
    // dispatcher then works with the part it has, and "GET /big" at its start is enough to reach
    // the plain HTTP branch.
    S->SetMaxReadBufferSize(4096);
    S->SetActive(true);
    TPeerLink L(test::ConnectLoopback(S->BoundPort()));
    // A head that never ends, far past the buffer.
    L.Send("GET /big HTTP/1.1\r\nX-Fill: " + std::string(256 * 1024, 'a'));
    ASSERT_TRUE(S->Branches.WaitFor(1));
    EXPECT_EQ(S->Branch(), "http");
    EXPECT_LE(S->HeadBytesSeen, 4096u + 2);
    // At most one read past the limit.
    EXPECT_LT(S->BufferBytesSeen, 4096u + 128 * 1024);
    L.Close();
    S->SetActive(false);
}

//--- Protocol pages ---------------------------------------------------------------------------------------

class TPageProtocol : public TqzvWSProtocol {
public:
    TPageProtocol() { SetProtocol("chat"); }
    // Returns both arguments in the page so that the test can see how the request was split: for
    // "/qzv/protocol/chat/a/b" the name "chat" selects the object and "a/b" arrives as the path,
    // without a leading slash.
    String DoProtocolPage(TqzvWSConnection*, const String& aPath, const String& aBody) override {
        return "<p>" + aPath + "|" + aBody + "</p>";
    }
};

TEST(Dispatcher, ProtocolPageComesFromTheProtocolObject) {
    auto S = NewServer();
    S->Bind();
    TOwned<TPageProtocol> P(new TPageProtocol());
    // The server gets a plain pointer and P keeps the ownership. P is declared after S and is
    // destroyed first, so the object is taken out again at the end, once the server has stopped
    // and no request can still be using it.
    S->AddProtocolObject(P.get());
    S->SetActive(true);
    const std::string LReply =
        Exchange(S->BoundPort(), "POST /qzv/protocol/chat/a/b HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(LReply.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(LReply.find("<p>a/b|body</p>"), std::string::npos) << LReply;
    // No object is registered under "other", so the post ends without a reply.
    EXPECT_EQ(Exchange(S->BoundPort(), "POST /qzv/protocol/other HTTP/1.1\r\nContent-Length: 0\r\n\r\n"), "");
    S->SetActive(false);
    S->RemoveProtocolObject(P.get());
}

}  // namespace
}  // namespace qzv
