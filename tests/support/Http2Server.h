// A loopback HTTP/2 server (h2c, prior knowledge) on the library's threaded
// TCP server, for tests and benchmarks of the HTTP/2 layer of a connection:
// each connection thread takes the client preface, sets trpHTTP2, sends the
// server's SETTINGS, then runs the HTTP/2 read loop itself and answers
// OnHTTP2Request through the connection's reply operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/server/qzvIdCustomTCPServer.h"
#include "websocket/connection/qzvWSConnection_Net.h"

namespace qzv::test {

// A server-side connection object of which only the HTTP/2 layer is used:
// it has no handshake and no URL of its own.
class THttp2TestConnection : public TqzvWSConnection_Net {
public:
    using TqzvWSConnection_Base_HTTP2::RunPendingPushes;
    // Replies a handler sends from threads of its own; joined before the
    // connection goes.
    void ReplyLater(std::function<void()> aWork);
    void JoinReplies();

protected:
    String GetURL() override { return "/"; }
    void DoHandshake() override {}

private:
    std::mutex FLock;
    std::vector<std::thread> FReplies;
};

// One request as the handler sees it (copied out of the engine).
struct THttp2Exchange {
    THttp2TestConnection* Connection = nullptr;
    std::string Method;
    std::string Path;
    // "name=value" lines as the engine delivered them.
    std::vector<std::string> Headers;
    TIdBytes Body;
    int32_t StreamRequest = 0;
    int32_t StreamPush = 0;
    // The stream a reply goes on.
    int32_t Stream() const { return StreamPush > 0 ? StreamPush : StreamRequest; }
    std::string Header(const std::string& aName) const;
};

struct THttp2ServerOptions {
    // Announced and enforced by the reading engine.
    int32_t MaxConcurrentStreams = 100;
    int32_t InitialWindowSize = 65535;
    int32_t MaxFrameSize = 16384;
    int32_t MaxHeaderListSize = 2147483647;
    int32_t MaxBodySize = 16 * 1024 * 1024;
    // Bodies land in a memory stream of the server's (a post stream)
    // instead of the engine's buffer.
    bool PostStreams = false;
    // Listens on ::1 as well.
    bool IPv6 = false;
};

class THttp2LoopbackServer {
public:
    using THandler = std::function<void(THttp2Exchange& aExchange)>;

    // The default handler when none is given (see DefaultHandler).
    explicit THttp2LoopbackServer(THttp2ServerOptions aOptions = {}, THandler aHandler = nullptr);
    ~THttp2LoopbackServer();
    THttp2LoopbackServer(const THttp2LoopbackServer&) = delete;
    THttp2LoopbackServer& operator=(const THttp2LoopbackServer&) = delete;

    uint16_t Port() const { return FPort; }
    uint16_t Port6() const { return FPort6; }
    // Requests raised (pushed ones included), connections made and ended.
    int Requests() const { return FRequests.load(); }
    int Connections() const { return FConnections.load(); }
    int ConnectionsEnded() const { return FEnded.load(); }
    // What left the read loop, one line per exception.
    std::vector<std::string> Errors();
    // Bytes of the connection objects' read buffers and queues are not
    // visible; this counts the streams still held by all live connections.
    int StreamsHeld();

    // Routes by path:
    //   /size/N       200, N octets of 'x' (WriteHTTP2Stream)
    //   /204          a status without body (WriteHTTP2Status)
    //   /redirect     302 to "/" (WriteHTTP2Redirect)
    //   /response     WriteHTTP2Response with raw headers (connection-specific
    //                 ones among them), a cookie and a text body
    //   /push         the same with push links /pushed/a.css and /pushed/b.js
    //   /push-self    the same, pushing itself
    //   /async        "async" written from another thread
    //   /unauthorized raises the unsupported-authorisation error
    //   a body        200 "received N" (N octets of the body)
    //   otherwise     200 "hello <path>"
    static void DefaultHandler(THttp2Exchange& aExchange);

private:
    struct TPeer;
    void Serve(TIdContext* aContext);

    THttp2ServerOptions FOptions;
    THandler FHandler;
    TOwned<TIdCustomTCPServer> FServer;
    uint16_t FPort = 0;
    uint16_t FPort6 = 0;
    std::atomic<int> FRequests{0};
    std::atomic<int> FConnections{0};
    std::atomic<int> FEnded{0};
    std::mutex FLock;
    std::map<TIdContext*, std::unique_ptr<TPeer>> FPeers;
    std::vector<std::string> FErrors;
};

}  // namespace qzv::test
