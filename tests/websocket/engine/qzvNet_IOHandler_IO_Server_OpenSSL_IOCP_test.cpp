// TLS on the completion-port engine: "openssl s_client", curl and a Python
// client that sends its request in the handshake's last flight, all trusting
// the tests' own certificate authority only; raw clients that cut the
// handshake.
#include "websocket/engine/qzvNet_IOHandler_IO_Server_OpenSSL_IOCP.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/OpenSSLPeers.h"
#include "support/TestPKI.h"
#include "support/TlsLibrary.h"
#include "support/Waiting.h"
#include "websocket/engine/EngineTestServer.h"

namespace qzv {
namespace {

using test::KEngineReply;
using test::TRawClient;
using test::TTestPKI;
using test::WaitUntil;

const TTestPKI& PKI() { return TTestPKI::Get(); }

// The localhost certificate with its chain; every reply closes its
// connection, so that the clients end.
struct TTlsEngineServer : test::TEngineServer<TqzvIdServerIOHandlerOpenSSLIOCP> {
    explicit TTlsEngineServer(int32_t AWorkOpThreads = 0) : TEngineServer(4, AWorkOpThreads) {
        // The file carries the whole chain, because the clients know only the root and must get
        // what lies between from the server.
        IO->SSLOptions()->CertFile = PKI().Localhost().Chain;
        IO->SSLOptions()->KeyFile = PKI().Localhost().Key;
        test::InstallEngineTask(Server.get(), Counters, [](TIdIOHandler* AIO) {
            AIO->Write(String(KEngineReply));
            AIO->Close();
        });
    }
};

class EngineTlsTest : public test::TlsLibraryTest {};

TEST_F(EngineTlsTest, ServesSClientAndReachesTheAlpnChoice) {
    TTlsEngineServer S;
    std::mutex LLock;
    std::vector<String> LOffered;
    // Called during the handshake on one of the server's threads, hence the lock around the list
    // that the test reads later.
    S.IO->OnALPNSelect = [&](TObject* ASender, TStringList* AProtocols, String& AProtocol) {
        EXPECT_EQ(ASender, S.IO);
        std::lock_guard<std::mutex> LGuard(LLock);
        for (int32_t I = 0; I < AProtocols->Count(); ++I) LOffered.push_back(AProtocols->Strings(I));
        AProtocol = "h2";
    };
    S.Server->SetActive(true);
    // With -verify_return_error a bad certificate ends the handshake instead of only being
    // reported. The -crlf option turns the line feeds of the input into the line ends HTTP needs,
    // and -ign_eof keeps the client reading after its input ends, until the server closes.
    test::TSubprocessResult R = test::RunOpenSSLClient(
        S.Port(), {"-CAfile", PKI().Root(), "-verify_return_error", "-servername", "localhost", "-alpn", "h2", "-crlf",
                   "-ign_eof"},
        "GET / HTTP/1.1\nHost: localhost\n\n");
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_NE(R.Output.find("Verify return code: 0 (ok)"), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find("ALPN protocol: h2"), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find("hello"), std::string::npos) << R.Output;
    std::lock_guard<std::mutex> LGuard(LLock);
    // A single entry shows that the choice was asked for once, with just the protocol the client
    // offered.
    EXPECT_EQ(LOffered, std::vector<String>{"h2"});
}

TEST_F(EngineTlsTest, ServesCurlOnEngineAndWorkOpThreads) {
    for (int32_t LWorkOps : {0, 2}) {
        TTlsEngineServer S(LWorkOps);
        S.Server->SetActive(true);
        const std::string LUrl = "https://localhost:" + std::to_string(S.Port()) + "/";
        for (int I = 0; I < 3; ++I) {
            // Every curl is a new process, so each round makes its own connection and handshake;
            // that gives the three disconnects awaited below. The -4 option keeps curl from trying
            // an IPv6 address for localhost.
            test::TSubprocessResult R =
                test::RunSubprocess({"curl", "-sS", "-4", "--cacert", PKI().Root(), "--max-time", "20", LUrl});
            EXPECT_EQ(R.ExitCode, 0) << R.Errors;
            EXPECT_EQ(R.Output, "hello");
        }
        ASSERT_TRUE(S.Counters.Disconnects.WaitFor(3));
        EXPECT_EQ(S.Counters.Overlaps.load(), 0);
        EXPECT_EQ(S.EngineErrors.Value(), 0);
    }
}

// A TLS client on memory buffers, so that the test decides when each of its
// bytes leaves: connected and through the handshake, with read_reply().
const std::string KMemoryBioClient = R"(
import socket, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        data = outgoing.read()
        if data:
            s.sendall(data)
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("closed during the handshake")
        incoming.write(chunk)

def read_reply():
    reply = b""
    while b"hello" not in reply:
        try:
            reply += tls.read(65536)
        except ssl.SSLWantReadError:
            chunk = s.recv(65536)
            if not chunk:
                break
            incoming.write(chunk)
    return reply.decode()
)";

TEST_F(EngineTlsTest, ARecordCutBetweenTwoReceivesIsReadWhenItsRestComes) {
    TTlsEngineServer S;
    S.Server->SetActive(true);
    // The request's record leaves in two pieces: the first, then, once the
    // server has run on it, the rest.
    const std::string LScript = KMemoryBioClient + R"(
s.sendall(outgoing.read())
# The session tickets show that the server has taken the client's Finished,
# so the first piece comes to a run of its own.
incoming.write(s.recv(65536))
tls.write(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
record = outgoing.read()
s.sendall(record[:20])
print("first piece", flush=True)
sys.stdin.readline()
s.sendall(record[20:])
print(read_reply().replace("\r\n", "|"), flush=True)
)";
    test::TChildProcess LClient;
    ASSERT_TRUE(LClient.Start(test::PythonScript(LScript, {std::to_string(S.Port()), PKI().Root()}), std::string(),
                              true));
    // From here both sides take turns. The client has sent 20 bytes, which are the 5 of the
    // record's header and 15 of its content, and now blocks on its input until the test writes a
    // line.
    ASSERT_EQ(LClient.ReadLine(), "first piece");
    // This run cannot decrypt anything yet. It must keep the piece and ask for more instead of
    // ending the connection.
    ASSERT_TRUE(S.Counters.RunsDone.WaitFor(1)) << "a run on the first piece";
    ASSERT_TRUE(LClient.WriteLine("go"));
    String LExpected = KEngineReply;
    // Puts the expected reply on one line, as the script does with the real one, so that ReadLine
    // returns it whole: "a\r\n\r\nb" becomes "a||b". The loop ends because the replacement
    // contains no line end.
    for (size_t P; (P = LExpected.find("\r\n")) != String::npos;) LExpected.replace(P, 2, "|");
    EXPECT_EQ(LClient.ReadLine(), LExpected);
    EXPECT_EQ(LClient.Wait(), 0);
    EXPECT_EQ(S.Counters.Requests.load(), 1);
}

TEST_F(EngineTlsTest, ARequestInTheHandshakesLastFlightIsAnsweredInThatRun) {
    TTlsEngineServer S;
    S.Server->SetActive(true);
    // Memory buffers on the client side as well: its Finished and the
    // request leave in one write.
    const std::string LScript = KMemoryBioClient + R"(
tls.write(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
s.sendall(outgoing.read())
sys.stdout.write(read_reply())
)";
    // The script's handshake loop stops without sending what its last step produced, so the
    // client's Finished is still in the buffer when the request is written behind it.
    test::TSubprocessResult R =
        test::RunSubprocess(test::PythonScript(LScript, {std::to_string(S.Port()), PKI().Root()}));
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    EXPECT_EQ(R.Output, KEngineReply);
    ASSERT_TRUE(S.Counters.Disconnects.WaitFor(1));
    // The client has nothing more to send, so a request left in the TLS layer until the next
    // receive would never be answered.
    EXPECT_EQ(S.Counters.Runs.load(), 1) << "the request was answered by the handshake's run";
}

TEST_F(EngineTlsTest, AHandshakeCutInTheMiddleEndsTheConnectionOnce) {
    TTlsEngineServer S;
    S.Server->SetActive(true);
    {
        // The start of a ClientHello record that announces 512 bytes.
        TRawClient C(S.Port());
        // The length 11 is given because the literal contains zero bytes, at which a plain
        // conversion would stop. With the filler 51 bytes leave, far fewer than the record
        // announces, so the handshake stays waiting.
        ASSERT_TRUE(C.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(40, 'r')));
        // Makes sure that the server has taken the connection before the client closes its sending
        // side.
        ASSERT_TRUE(WaitUntil([&] { return S.ActiveYarns() == 1; }));
        C.ShutdownSend();
        EXPECT_TRUE(C.ReadToEnd());
    }
    {
        // No TLS at all: the handshake fails.
        TRawClient C(S.Port());
        ASSERT_TRUE(C.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        EXPECT_TRUE(C.ReadToEnd());
    }
    ASSERT_TRUE(S.Counters.Disconnects.WaitFor(2));
    ASSERT_TRUE(WaitUntil([&] { return S.ActiveYarns() == 0; }));
    // One end for each of the two clients, checked after their yarns are gone.
    EXPECT_EQ(S.Counters.Disconnects.Value(), 2);
    EXPECT_EQ(S.Counters.Runs.load(), 0) << "no task ran before a handshake completed";
    // The server goes on serving.
    test::TSubprocessResult R =
        test::RunSubprocess({"curl", "-sS", "-4", "--cacert", PKI().Root(), "--max-time", "20",
                             "https://localhost:" + std::to_string(S.Port()) + "/"});
    EXPECT_EQ(R.Output, "hello") << R.Errors;
}

// A task that reads nothing.
class TIdleTask : public TIdTask {
public:
    using TIdTask::TIdTask;

protected:
    // Asks for another run each time, so the yarn stays in use until the test terminates it.
    bool TaskRun() override { return true; }
};

TEST_F(EngineTlsTest, DecryptedDataJoinsThePlaintextNotYetRead) {
    TOwned<TqzvIdSchedulerOfIO> LScheduler(new TqzvIdSchedulerOfIO());
    TIdYarn* LYarn = LScheduler->AcquireYarn();
    LScheduler->StartYarn(LYarn, new TIdleTask(LYarn));
    TOwned<TqzvNet_IOHandler_IO_OpenSSL_IOCP> LHandler(new TqzvNet_IOHandler_IO_OpenSSL_IOCP(nullptr, LYarn));
    EXPECT_EQ(LHandler->ReadTimeout(), 10);
    // Hands over decrypted data directly, without a socket or a handshake. The second call must
    // append to the first: 3 + 2 = 5 bytes, where replacing would leave 2.
    LHandler->OnSSLIO_Read(nullptr, TIdBytes{'a', 'b', 'c'});
    LHandler->OnSSLIO_Read(nullptr, TIdBytes{'d', 'e'});
    EXPECT_EQ(LHandler->WaitingPlaintext(), 5u) << "two records of one receive are both kept";
    // The handler was built on the yarn, so it goes before the yarn is terminated.
    LHandler.reset();
    LScheduler->TerminateYarn(LYarn);
    EXPECT_EQ(LScheduler->ActiveYarns()->Count(), 0);
}

}  // namespace
}  // namespace qzv
