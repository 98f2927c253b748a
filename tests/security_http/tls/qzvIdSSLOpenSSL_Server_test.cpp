// The OpenSSL server handler on the threaded TCP server, served to
// "openssl s_client", curl and the library's own client; a memory-mode
// session fed from a socket by the test.
#include "security_http/tls/qzvIdSSLOpenSSL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/server/qzvIdCustomTCPServer.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "support/ChildProcess.h"
#include "support/LineServer.h"
#include "support/OpenSSLPeers.h"
#include "support/TestPKI.h"
#include "support/TlsClient.h"
#include "support/TlsLibrary.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TEventCounter;
using test::TTestPKI;

// Runs a TLS echo server on a free-standing TCP server and lets different clients talk to it. A
// test changes options and events first and then activates the server, because the TLS context is
// built at that moment. Events run on the server's threads, so what they collect is guarded by a
// mutex and failures are counted in a counter that can be waited for. The last tests borrow the
// server's context for a session that has no socket of its own: a helper carries the encrypted
// bytes between it and a real client.
const TTestPKI& PKI() { return TTestPKI::Get(); }

// The cast is unchecked. It holds because connections here get their handlers from the OpenSSL
// server handler; with a plain handler it would be undefined.
TIdSSLIOHandlerSocketOpenSSL* TlsOf(TIdContext* AContext) {
    return static_cast<TIdSSLIOHandlerSocketOpenSSL*>(AContext->Connection()->IOHandler());
}

// A TCP server on 127.0.0.1 whose connections start TLS as they begin,
// with the localhost certificate and its chain from one PEM file.
struct TTlsServer {
    TOwned<TIdCustomTCPServer> Server{new TIdCustomTCPServer()};
    // Made with the server as its owner, so it is not freed here.
    TIdServerIOHandlerSSLOpenSSL* IO;
    TEventCounter Failures;

    TTlsServer() {
        IO = new TIdServerIOHandlerSSLOpenSSL(Server.get());
        // The file holds the server certificate followed by the intermediate, which a client that
        // knows just the root needs to build its path.
        IO->SSLOptions()->CertFile = PKI().Localhost().Chain;
        IO->SSLOptions()->KeyFile = PKI().Localhost().Key;
        Server->SetIOHandler(IO);
        Server->Bindings()->Add()->SetIP("127.0.0.1");
        // A new connection begins in plain text; turning pass-through off is what starts TLS on
        // it.
        Server->OnConnect = [](TIdContext* AContext) { TlsOf(AContext)->SetPassThrough(false); };
        Server->OnException = [this](TIdContext*, Exception&) { Failures.Bump(); };
        // Each line back, until the line "bye".
        Server->OnExecute = [](TIdContext* AContext) {
            TIdIOHandler* LIO = AContext->Connection()->IOHandler();
            String LLine = LIO->ReadLn();
            // The answer goes out before the line is compared, so "bye" is echoed as well and
            // clients can read "echo: bye" before the close.
            LIO->WriteLn("echo: " + LLine);
            if (LLine == "bye") AContext->Connection()->Disconnect();
        };
    }
    // Stops the server before the members go. Failures is destroyed ahead of Server, and
    // OnException still writes to it from the server's threads while the server is active.
    ~TTlsServer() { Server->SetActive(false); }
    // The constructor sets no port, so ask for it after the server has been activated.
    uint16_t Port() const { return Server->Bindings()->GetItem(0)->Port(); }
};

// A client of the library's own that trusts the test root.
TOwned<TIdTCPClient> MakeClient(uint16_t APort, TIdSSLIOHandlerSocketOpenSSL** VHandler = nullptr) {
    // The client is moved out of this local helper and outlives it. The handler pointer handed
    // back is good for as long as the client keeps that handler.
    test::TTestTlsClient L("localhost", APort);
    if (VHandler) *VHandler = L.Handler;
    return std::move(L.Client);
}

std::vector<std::string> VerifyingClient() {
    // -verify_return_error turns a failed verification into a failed handshake instead of a
    // printed note. -ign_eof keeps s_client running after its input ends, so the server has to
    // close the connection, for instance on "bye".
    return {"-CAfile", PKI().Root(), "-verify_return_error", "-servername", "localhost", "-ign_eof"};
}

class ServerTest : public test::TlsLibraryTest {};

//--- Real clients ---------------------------------------------------------------------------

TEST_F(ServerTest, ServesSClientWithTheIntermediateFromItsChainFile) {
    TTlsServer S;
    S.Server->SetActive(true);
    test::TSubprocessResult R = test::RunOpenSSLClient(S.Port(), VerifyingClient(), "hello\nbye\n");
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_NE(R.Output.find("echo: hello"), std::string::npos) << R.Output;
    // s_client was given the root alone, so code 0 needs the intermediate to have come from the
    // server.
    EXPECT_NE(R.Output.find("Verify return code: 0 (ok)"), std::string::npos);
    EXPECT_NE(R.Output.find("i:CN = qzv Test Intermediate CA"), std::string::npos) << "the chain went out";
    EXPECT_NE(R.Output.find("No client certificate CA names sent"), std::string::npos)
        << "no client certificate is asked for unless configured";
    EXPECT_EQ(S.Failures.Value(), 0);
}

TEST_F(ServerTest, ServesCurlAndChoosesItsAlpnProtocol) {
    TTlsServer S;
    std::mutex LLock;
    std::vector<String> LOffered;
    S.IO->OnALPNSelect = [&](TObject* ASender, TStringList* AProtocols, String& AProtocol) {
        EXPECT_EQ(ASender, S.IO);
        // The event runs on a server thread, while the test's own thread reads the list later.
        std::lock_guard<std::mutex> LGuard(LLock);
        for (int32_t I = 0; I < AProtocols->Count(); ++I) LOffered.push_back(AProtocols->Strings(I));
        AProtocol = "http/1.1";
    };
    S.Server->OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* LIO = AContext->Connection()->IOHandler();
        String LRequest = LIO->ReadLn();
        // Reads the header lines up to the empty one that ends the request.
        while (!LIO->ReadLn().empty()) {
        }
        // The length of 6 is "hello" and its line feed.
        LIO->Write(String("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n"));
        AContext->Connection()->Disconnect();
    };
    S.Server->SetActive(true);
    const std::string LUrl = "https://localhost:" + std::to_string(S.Port()) + "/";
    test::TSubprocessResult R = test::RunSubprocess(
        {"curl", "-sS", "-v", "-4", "--cacert", PKI().Root(), "--max-time", "20", LUrl});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, "hello\n");
    EXPECT_NE(R.Errors.find("ALPN: server accepted http/1.1"), std::string::npos) << R.Errors;
    std::lock_guard<std::mutex> LGuard(LLock);
    // Which protocols curl offers depends on its build, so the test asks for no particular names.
    EXPECT_NE(LOffered.size(), 0u);
}

TEST_F(ServerTest, AsksForAClientCertificateOnlyWhenConfigured) {
    TTlsServer S;
    S.IO->SSLOptions()->RootCertFile = PKI().Root();
    // sslvrfPeer alone asks for a certificate but goes on without one; the second flag makes a
    // missing one fail the handshake.
    S.IO->SSLOptions()->VerifyMode = {sslvrfPeer, sslvrfFailIfNoPeerCert};
    std::mutex LLock;
    String LSubject;
    S.Server->OnExecute = [&](TIdContext* AContext) {
        TIdIOHandler* LIO = AContext->Connection()->IOHandler();
        TIdX509* LPeer = TlsOf(AContext)->SSLSocket()->PeerCert();
        {
            // The lock covers just the assignment and is released before the read below, which can
            // block.
            std::lock_guard<std::mutex> LGuard(LLock);
            LSubject = LPeer ? LPeer->Subject()->OneLine() : "none";
        }
        LIO->WriteLn("echo: " + LIO->ReadLn());
        AContext->Connection()->Disconnect();
    };
    S.Server->SetActive(true);
    std::vector<std::string> LWithCert = VerifyingClient();
    // The server is given the root alone, so the client sends the intermediate along with its
    // certificate.
    LWithCert.insert(LWithCert.end(), {"-cert", PKI().Client().Cert, "-key", PKI().Client().Key, "-cert_chain",
                                       PKI().Intermediate()});
    test::TSubprocessResult R = test::RunOpenSSLClient(S.Port(), LWithCert, "hello\n");
    EXPECT_NE(R.Output.find("echo: hello"), std::string::npos) << R.Output << R.Errors;
    EXPECT_NE(R.Output.find("Acceptable client certificate CA names"), std::string::npos);
    {
        std::lock_guard<std::mutex> LGuard(LLock);
        EXPECT_EQ(LSubject, "/CN=qzv Test Client");
    }
    // The same server, now with a client that has no certificate to show.
    R = test::RunOpenSSLClient(S.Port(), VerifyingClient(), "hello\n");
    EXPECT_EQ(R.Output.find("echo: hello"), std::string::npos) << "served without a certificate";
    // The failure is counted on a server thread and may come after s_client has ended, so it is
    // waited for. The client's exit code is left out: in TLS 1.3 a client can finish its side
    // before the server refuses it.
    EXPECT_TRUE(S.Failures.WaitFor(1)) << "the handshake failed on the server";
}

//--- The library's own client ------------------------------------------------------------------------

TEST_F(ServerTest, TheClientsAlpnListReachesTheSelectionEventWithoutEmptyNames) {
    TTlsServer S;
    std::mutex LLock;
    std::vector<String> LOffered;
    S.IO->OnALPNSelect = [&](TObject*, TStringList* AProtocols, String& AProtocol) {
        std::lock_guard<std::mutex> LGuard(LLock);
        for (int32_t I = 0; I < AProtocols->Count(); ++I) LOffered.push_back(AProtocols->Strings(I));
        AProtocol = "http/1.1";
    };
    S.Server->SetActive(true);
    TIdSSLIOHandlerSocketOpenSSL* LHandler;
    auto C = MakeClient(S.Port(), &LHandler);
    // The list travels in the client's first message, so it is filled before Connect. An ALPN name
    // may not be empty, so the "" between the two real names has to be left out of what is sent.
    LHandler->ALPNProtocols()->Add("h2");
    LHandler->ALPNProtocols()->Add("");
    LHandler->ALPNProtocols()->Add("http/1.1");
    C->Connect();
    // The server's choice, seen from the client's side.
    EXPECT_EQ(LHandler->GetALPNProtocol(), "http/1.1");
    C->IOHandler()->WriteLn("bye");
    EXPECT_EQ(C->IOHandler()->ReadLn(), "echo: bye");
    std::lock_guard<std::mutex> LGuard(LLock);
    EXPECT_EQ(LOffered, (std::vector<String>{"h2", "http/1.1"}));
}

TEST_F(ServerTest, ACloneResumesTheSessionOfTheHandlerItCameFrom) {
    TTlsServer S;
    // In TLS 1.2 the session is settled within the handshake, so the ids can be compared right
    // after connecting. TLS 1.3 delivers its tickets later.
    S.IO->SSLOptions()->SetSSLVersions({sslvTLSv1_2});
    S.Server->SetActive(true);
    TIdSSLIOHandlerSocketOpenSSL* LOrigin;
    auto C = MakeClient(S.Port(), &LOrigin);
    C->Connect();
    const String LId = LOrigin->SSLSocket()->GetSessionIDAsString();
    // A session id of 32 bytes, written as two hex digits each.
    EXPECT_EQ(LId.size(), 64u);
    TOwned<TIdTCPClient> LSecond(new TIdTCPClient());
    // Cloned while the first client is still connected, so the original's session is there to be
    // taken over.
    auto* LClone = static_cast<TIdSSLIOHandlerSocketOpenSSL*>(LOrigin->Clone());
    LSecond->SetIOHandler(LClone);
    // The clone has no other owner in this test; the client is to manage it.
    LSecond->SetManagedIOHandler(true);
    // Set before Connect, so that the handshake is part of connecting.
    LClone->SetPassThrough(false);
    LSecond->Connect("localhost", S.Port());
    // A full handshake would have produced a new id, so equal ids mean the session was resumed.
    EXPECT_EQ(LClone->SSLSocket()->GetSessionIDAsString(), LId);
    LSecond->IOHandler()->WriteLn("bye");
    EXPECT_EQ(LSecond->IOHandler()->ReadLn(), "echo: bye");
}

TEST_F(ServerTest, StopsWithTlsClientsConnectedAndEveryoneWaitingInReads) {
    // Taken before the server starts, as the number to come back to after the stop.
    const int32_t LThreadsBefore = IdThreadCount().Value();
    TTlsServer S;
    S.Server->SetActive(true);
    constexpr int KClients = 24;
    std::atomic<int> LEnded{0};
    TEventCounter LWaiting;
    std::vector<std::thread> LThreads;
    for (int I = 0; I < KClients; ++I) {
        LThreads.emplace_back([&, I] {
            auto C = MakeClient(S.Port());
            C->Connect();
            C->IOHandler()->WriteLn("hi " + std::to_string(I));
            EXPECT_EQ(C->IOHandler()->ReadLn(), "echo: hi " + std::to_string(I));
            // Bumped after a full round trip, so the count shows clients that are past the
            // handshake and about to wait in their next read.
            LWaiting.Bump();
            try {
                // Nothing more is sent to this client, so the read ends when the stopping server
                // drops the connection.
                C->IOHandler()->ReadLn();
            } catch (const EIdException&) {
                ++LEnded;
            }
        });
    }
    ASSERT_TRUE(LWaiting.WaitFor(KClients, 20000));
    EXPECT_EQ(S.Server->Contexts()->Count(), KClients);
    // Has to end the server threads that sit in ReadLn for 24 clients.
    S.Server->SetActive(false);
    // These joins return because the stop has broken the clients' reads.
    for (std::thread& T : LThreads) T.join();
    EXPECT_EQ(LEnded.load(), KClients);
    EXPECT_EQ(S.Server->Contexts()->Count(), 0);
    EXPECT_EQ(S.IO->SSLContext(), nullptr) << "the context goes with the stop";
    // Threads may take a moment to leave the count, so it is polled; a thread left behind would
    // keep it above the starting number.
    EXPECT_TRUE(test::WaitUntil([&] { return IdThreadCount().Value() == LThreadsBefore; }));
}

TEST_F(ServerTest, TheServerContextIsMadeAtStartAndBadSettingsStopTheStart) {
    TTlsServer S;
    S.IO->SSLOptions()->KeyFile = PKI().Other().Key;  // not the certificate's
    try {
        // The context is built here, so a key that does not fit is reported to the caller and not
        // to the first client.
        S.Server->SetActive(true);
        ADD_FAILURE();
    } catch (const EIdOSSLLoadingKeyError& E) {
        // rfind with position 0 gives 0 exactly when the message starts with the constant; what
        // follows it is left open.
        EXPECT_EQ(String(E.Message()).rfind(RSOSSLLoadingKeyError, 0), 0u);
    }
    EXPECT_FALSE(S.Server->Active());
    // A failed start leaves no half-made context behind, and the same server can start once the
    // key is right.
    EXPECT_EQ(S.IO->SSLContext(), nullptr);
    S.IO->SSLOptions()->KeyFile = PKI().Localhost().Key;
    S.Server->SetActive(true);
    ASSERT_NE(S.IO->SSLContext(), nullptr);
    EXPECT_EQ(S.IO->SSLContext()->Mode(), sslmServer);
}

TEST_F(ServerTest, HandlersTheServerMakesUseItsOptions) {
    TTlsServer S;
    S.IO->SSLOptions()->CipherList = "HIGH";
    S.Server->SetActive(true);
    // Handlers made this way belong to the caller, hence the owning pointer.
    TOwned<TIdIOHandler> LPlain(S.IO->MakeClientIOHandler(nullptr));
    auto* LClient = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(LPlain.get());
    ASSERT_NE(LClient, nullptr);
    EXPECT_TRUE(LClient->PassThrough());
    EXPECT_EQ(LClient->SSLOptions()->CipherList, "HIGH");
    // This handler and the passive one at the end get no context from the server handler, unlike
    // the port handler in between.
    EXPECT_EQ(LClient->SSLContext(), nullptr);
    TOwned<TIdSSLIOHandlerSocketBase> LPort(S.IO->MakeFTPSvrPort());
    auto* LPortHandler = static_cast<TIdSSLIOHandlerSocketOpenSSL*>(LPort.get());
    EXPECT_TRUE(LPortHandler->IsPeer());
    EXPECT_EQ(LPortHandler->SSLOptions()->Mode, sslmBoth);
    // The context still belongs to S.IO. LPort is declared after S, so it is gone before the
    // context's owner is.
    EXPECT_EQ(LPortHandler->SSLContext(), S.IO->SSLContext()) << "lent";
    TOwned<TIdSSLIOHandlerSocketBase> LPasv(S.IO->MakeFTPSvrPasv());
    EXPECT_EQ(static_cast<TIdSSLIOHandlerSocketOpenSSL*>(LPasv.get())->SSLContext(), nullptr);
}

//--- Memory mode ------------------------------------------------------------------------------------------

// s_client talks to a socket the test accepted; the test feeds what arrives
// to a memory-mode session and sends what it gives.
class TMemoryModePeer {
public:
    TMemoryModePeer(TIdSSLContext* AContext, const std::string& AInput, bool AKeepOpen) {
        FListen.AllocateSocket();
        FListen.SetIP("127.0.0.1");
        FListen.Bind();
        FListen.Listen(1);
        std::vector<std::string> LArgs = VerifyingClient();
        // -quiet also switches on -ign_eof, so -no_ign_eof has to come after it. s_client then
        // closes as soon as its input ends.
        if (!AKeepOpen) LArgs = {"-CAfile", PKI().Root(), "-verify_return_error", "-servername", "localhost",
                                 "-quiet", "-no_ign_eof"};
        // Running s_client blocks until it exits, so it gets a thread while the test plays the
        // server. The socket is already listening, so a connection made before Accept simply
        // waits. Result is written on that thread and may be read after the join.
        FClient = std::thread([this, LArgs, AInput] { Result = test::RunOpenSSLClient(FListen.Port(), LArgs, AInput); });
        Session.SetIO(true);
        Session.SetSSLContext(AContext);
        // What the session wants sent, in the handshake or afterwards, goes to the accepted socket
        // by the same route.
        auto LSend = [this](TObject*, const TIdBytes& ABytes) { FPeer.Send(ABytes); };
        Session.OnSSLIO_HandShake = LSend;
        Session.OnSSLIO_Write = LSend;
        Session.OnSSLIO_Read = [this](TObject*, const TIdBytes& ABytes) {
            // The client's first data can arrive in the same read as the end of its handshake. It
            // is collected here, as it would be missing from later reads.
            Early.insert(Early.end(), ABytes.begin(), ABytes.end());
        };
    }
    ~TMemoryModePeer() {
        // Closing the socket lets s_client end, so the join can return. After Close() the thread
        // is no longer joinable and is skipped; destroying a joinable thread would terminate the
        // program.
        FPeer.CloseSocket();
        if (FClient.joinable()) FClient.join();
    }
    // Accepts the client and runs the handshake to its end.
    bool HandShake() {
        // The wait is bounded, so a client that never arrives gives false and does not hang the
        // test.
        if (!FListen.Select(10000) || !FPeer.Accept(FListen.Handle())) return false;
        Session.Accept(FPeer.Handle());
        // Each turn of the loop feeds one read to the session, whose answers leave through the
        // send handler. It stops when the handshake is done or when nothing more arrives.
        TIdBytes LBuffer;
        while (!Session.IOSSL_HandShake() && Receive(LBuffer)) Session.DoIOSSL_HandShake(LBuffer);
        return Session.IOSSL_HandShake();
    }
    // The raw bytes of one read (empty at the end).
    bool Receive(TIdBytes& VBuffer) {
        if (!FPeer.Readable(10000)) return false;
        // Receive fills the buffer up to its present size, so it is made large first and cut to
        // the bytes that came. An error or the end of the stream leaves it empty.
        VBuffer.assign(65536, 0);
        int32_t N = FPeer.Receive(VBuffer);
        VBuffer.resize(N > 0 ? static_cast<size_t>(N) : 0);
        return N > 0;
    }
    void Close() {
        FPeer.CloseSocket();
        // Result is complete once this returns.
        FClient.join();
    }

    TIdSSLSocket Session{nullptr};
    TIdBytes Early;
    test::TSubprocessResult Result;

private:
    TIdSocketHandle FListen;
    TIdSocketHandle FPeer;
    std::thread FClient;
};

TEST_F(ServerTest, AMemoryModeSessionServesARealClientThroughTheTestsOwnSocket) {
    TTlsServer S;  // only for its context
    S.Server->SetActive(true);
    const std::string LInput = std::string(10000, 'a') + "\n";
    // Kept open, so s_client waits for the reply after sending its input.
    TMemoryModePeer P(S.IO->SSLContext(), LInput, true);
    ASSERT_TRUE(P.HandShake());
    // Starts with what came in during the handshake; the loop adds the rest until 10001 bytes are
    // there.
    TIdBytes LPlain = P.Early;
    TIdBytes LBuffer;
    while (LPlain.size() < LInput.size() && P.Receive(LBuffer)) {
        // Works in place: encrypted bytes go in and the buffer comes back with the plain text. 0
        // is allowed, since a read may end in the middle of a record and give nothing yet.
        ASSERT_GE(P.Session.Recv(LBuffer), 0);
        LPlain.insert(LPlain.end(), LBuffer.begin(), LBuffer.end());
    }
    EXPECT_EQ(std::string(LPlain.begin(), LPlain.end()), LInput);
    const String LReply = "got " + std::to_string(LPlain.size()) + " bytes\n";
    EXPECT_EQ(P.Session.Send(TIdBytes(LReply.begin(), LReply.end()), 0, static_cast<int32_t>(LReply.size())),
              static_cast<int32_t>(LReply.size()));
    // Has to come before Result is looked at.
    P.Close();
    EXPECT_NE(P.Result.Output.find("got 10001 bytes"), std::string::npos) << P.Result.Output << P.Result.Errors;
}

TEST_F(ServerTest, DataThatCameWithThePeersCloseIsHandedOutBeforeTheClose) {
    TTlsServer S;
    S.Server->SetActive(true);
    // Not kept open: the client sends its line and at once the TLS close.
    TMemoryModePeer P(S.IO->SSLContext(), "last words\n", false);
    ASSERT_TRUE(P.HandShake());
    // Everything up to the client's end, then all of it in one go.
    TIdBytes LAll;
    // Reading to the end first puts the data and the close into one buffer, so a single Recv meets
    // both.
    TIdBytes LBuffer;
    while (P.Receive(LBuffer)) LAll.insert(LAll.end(), LBuffer.begin(), LBuffer.end());
    TIdBytes LPlain = P.Early;
    // If the line already came with the handshake, Early has it and there is no data left to
    // decrypt.
    if (LPlain.empty()) {
        // The 11 bytes of "last words" and its line feed must be returned although the close
        // stands behind them in the same input.
        ASSERT_EQ(P.Session.Recv(LAll), 11);
        LPlain = LAll;
    }
    EXPECT_EQ(std::string(LPlain.begin(), LPlain.end()), "last words\n");
    TIdBytes LNothing;
    EXPECT_EQ(P.Session.Recv(LNothing), 0) << "then the orderly close";
}

}  // namespace
}  // namespace qzv
