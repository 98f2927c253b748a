// WebSocket connections of the library under test, before its client and
// server components exist: a test subclass of the connection that does a
// minimal HTTP/1.1 upgrade on either side (RFC 6455 with the compression
// extensions, Hixie-76, an event-stream request), a loopback server that
// accepts with the library's TCP server, a client over its TCP client, and
// a link over an in-memory transport for byte-exact tests. Every read loop
// is the library's ReadIncomingData, driven by a thread of the harness.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/server/qzvIdCustomTCPServer.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "support/MemoryIOHandler.h"
#include "support/Waiting.h"
#include "websocket/connection/qzvWSConnection_Net.h"

namespace qzv::test {

// One thing a connection received, in order.
struct TWSReceived {
    // 't' text message, 'b' binary message, 'f' fragment event.
    char Kind = 't';
    std::string Data;
    TOpcode OpCode = opNone;
    bool Continuation = false;
};

class TTestWSConnection : public TqzvWSConnection_Net {
public:
    enum TRole { roleServer, roleClient };

    explicit TTestWSConnection(TRole ARole);

    TRole Role() const { return FRole; }
    // Sends every message back as it came (text as text, binary as binary).
    std::atomic<bool> Echo{false};
    // Called with each received item before it is recorded (on the reading
    // thread).
    std::function<void(TTestWSConnection& C, const TWSReceived& R)> OnReceived;
    // A server side's look at the request (its path) before it answers.
    std::function<void(TTestWSConnection& C, const String& APath)> OnRequest;
    // A client's Sec-WebSocket-Extensions value in place of its offer.
    String ExtensionsOffer;
    bool UseExtensionsOffer = false;

    std::vector<TWSReceived> Received();
    // Bumped for each received item, and once when the read loop ends.
    TEventCounter Events;
    // The messages of the exceptions the read loop caught, joined by "; ".
    std::string Errors();
    void AddError(const std::string& AText);
    bool ReadLoopEnded() const { return FReadLoopEnded.load(); }
    void MarkReadLoopEnded();

    // The client's upgrade request for APath, with the extension offer of
    // this side's Extensions (client mode).
    void SendUpgradeRequest(const String& APath, const String& AHost);
    // Enabled without a handshake (a test that frames bytes itself).
    void Enable() { SetEnabled(true); }
    // Back to the state before the handshake completed.
    void Disable() { SetEnabled(false); }

    using TqzvWSConnection::Pong;
    using TqzvWSConnection_Base_Net::CloseFrameSent;

protected:
    String GetURL() override { return FURL; }
    // The server reads the request and answers it (RFC 6455 upgrade,
    // Hixie-76 challenge, or an event-stream request that the first event
    // answers); the client reads the server's answer and checks its accept
    // value. Either way the connection is then Enabled, or dropped.
    void DoHandshake() override;

private:
    void ServerHandshake();
    void ClientHandshake();
    void Record(const TWSReceived& R);

    TRole FRole;
    String FKey;
    std::mutex FLock;
    std::vector<TWSReceived> FReceived;
    std::string FErrors;
    std::atomic<bool> FReadLoopEnded{false};
};

// Runs the read loop of a connection over its TCP connection until it is
// disconnected, the peer closes or AStop is set: ReadIncomingData whenever
// input is buffered, waiting for input in short slices. Exceptions are
// recorded as the connection's errors.
void RunWSReadLoop(TTestWSConnection& AConnection, bool AMaskRequired, const std::atomic<bool>& AStop);
// The same loop for any connection bound to a TCP connection; AOnError gets
// the message of each exception it caught.
void RunWSReadLoop(TqzvWSConnection_Net& AConnection, bool AMaskRequired, const std::atomic<bool>& AStop,
                   const std::function<void(const std::string& AError)>& AOnError);

// Accepts on 127.0.0.1 (or ::1) port 0 with the library's TCP server; each
// connection is a TTestWSConnection (server role) read on its server
// thread. ASetup runs for each before its first read. Connections stay
// until the server is destroyed, so that tests can look at them after the
// peer left.
class TWSTestServer {
public:
    using TSetup = std::function<void(TTestWSConnection& AConnection)>;

    // AIntercept (not owned), when given, watches each connection (a log).
    explicit TWSTestServer(TSetup ASetup = nullptr, bool AIPv6 = false, TIdServerIntercept* AIntercept = nullptr);
    ~TWSTestServer();
    uint16_t Port() const;
    // The AIndex-th connection (from 0) once it exists; null after the
    // time-out.
    TTestWSConnection* Connection(int AIndex, int ATimeoutMs = 10000);
    int Count();
    void Stop();

private:
    TSetup FSetup;
    TOwned<TIdCustomTCPServer> FServer;
    std::mutex FLock;
    std::vector<std::unique_ptr<TTestWSConnection>> FConnections;
    TEventCounter FMade;
};

// A client connection over the library's TCP client: Connect sends the
// upgrade and starts the reading thread, which runs the handshake.
class TWSTestClient {
public:
    using TSetup = std::function<void(TTestWSConnection& AConnection)>;

    TWSTestClient();
    ~TWSTestClient();
    // True once the handshake has completed (within ATimeoutMs).
    bool Connect(const String& AHost, uint16_t APort, const String& APath = "/", TSetup ASetup = nullptr,
                 int ATimeoutMs = 10000);
    TTestWSConnection& Connection() { return *FConnection; }
    // Stops the reading thread and closes the socket.
    void Stop();

private:
    TOwned<TIdTCPClient> FClient;
    std::unique_ptr<TTestWSConnection> FConnection;
    std::atomic<bool> FStop{false};
    std::thread FReader;
};

// One RFC 6455 frame as a peer sent it or the library wrote it.
struct TWSFrame {
    uint8_t First = 0;  // FIN, RSV and opcode
    bool Masked = false;
    uint8_t Key[4] = {};
    std::string Payload;  // unmasked
    // The header as written (without key and payload).
    std::vector<uint8_t> Header;
};

// The frames in ABytes, as far as they are complete.
std::vector<TWSFrame> ParseWSFrames(const std::vector<uint8_t>& ABytes);
// A frame with the first byte AFirst (FIN, RSV, opcode), masked with the
// key of RFC 6455's examples (37 FA 21 3D) when AMasked. ALength, unless
// -1, is written as the length instead of the payload's size (its 64 bits
// as they are), and
// AForm forces the length form (7, 16 or 64 bits; 0: the shortest).
std::vector<uint8_t> WSFrame(uint8_t AFirst, const std::string& APayload, bool AMasked = true, int64_t ALength = -1,
                             int AForm = 0);
// ASize bytes of words from a fixed sequence (ASeed), text that compresses
// as text does; ws_node_peer.js and the WebSocket benchmark's script make
// the same bytes.
std::string WSTextPattern(size_t ASize, uint32_t ASeed);

// A close frame's payload: the code and the reason.
std::string ClosePayload(int ACode, const std::string& AReason = std::string());

// A connection over an in-memory transport, enabled as an RFC 6455 peer:
// the test feeds the peer's bytes and reads back what the connection wrote.
class TWSMemoryLink {
public:
    explicit TWSMemoryLink(TTestWSConnection::TRole ARole = TTestWSConnection::roleServer);
    ~TWSMemoryLink();

    // The bytes arrive as one read; the connection reads all it can.
    void Feed(const std::vector<uint8_t>& ABytes);
    // Everything written so far, and forgets it.
    std::vector<uint8_t> TakeWritten();

    TTestWSConnection C;
    TMemoryIOHandler* Handler;  // owned by the TCP connection

private:
    TOwned<TIdTCPConnection> FTCP;
};

}  // namespace qzv::test
