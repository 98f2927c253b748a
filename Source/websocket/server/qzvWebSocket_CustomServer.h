// The HTTP server core as the WebSocket/HTTP server drives it: start and
// stop events, a TLS decision per listening port, and the core's request
// handling on demand, so that the server's own execute step decides which
// requests the core serves.
#pragma once

#include <cstdint>
#include <functional>

#include "security_http/http/qzvIdHTTPServer.h"

namespace qzv {

// Whether a connection to the local port aPort speaks TLS; aSSL comes in
// False.
using TqzvWSQuerySSLPortEvent = std::function<void(int32_t aPort, bool& aSSL)>;

class TqzvWSHTTPCustomServer : public TIdHTTPServer {
public:
    explicit TqzvWSHTTPCustomServer(TComponent* AOwner = nullptr) : TIdHTTPServer(AOwner) {}

    // The core's own request handling on the context, whatever OnExecute
    // says: it serves the connection's requests until one closes it. False
    // (the connection is done).
    bool DoExecuteHTTP(TIdContext* AContext) { return HandleHTTPCommand(AContext); }
    // The same for a transport whose reads never wait: the requests that
    // came; True when the connection stays open for the next one.
    bool DoExecuteBufferedHTTP(TIdContext* AContext) { return HandleBufferedHTTPCommands(AContext); }

    // The TLS decision for a connection accepted on the local port aPort,
    // asked when the I/O handler is a TLS one: without OnQuerySSLPort every
    // port speaks TLS (unless the core's own port event says otherwise);
    // with it, its answer, preset to False.
    virtual bool DoQuerySSLPort(int32_t aPort);

    // After the core's start (bindings listening, sessions ready); after
    // its stop (connections closed).
    TNotifyEvent OnStartup;
    TNotifyEvent OnShutdown;
    // Hides the core's port event of the other form, which still answers
    // while this one is unassigned.
    TqzvWSQuerySSLPortEvent OnQuerySSLPort;

protected:
    // With OnExecute: it runs, and the connection goes on while it is
    // connected. Without: the core's request handling.
    bool ExecuteContext(TIdContext* AContext) override;
    void StartServer() override;
    void StopServer() override;
    // The core's connect step asks here.
    bool TriggerQuerySSLPort(uint16_t APort) override { return DoQuerySSLPort(APort); }
};

}  // namespace qzv
