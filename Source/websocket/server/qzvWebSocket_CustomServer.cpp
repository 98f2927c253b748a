/*
 * Puts optional events in front of the HTTP core: an assigned handler answers or runs, otherwise
 * the core's own behaviour applies.
 */
#include "websocket/server/qzvWebSocket_CustomServer.h"

namespace qzv {

bool TqzvWSHTTPCustomServer::DoQuerySSLPort(int32_t aPort) {
    if (!OnQuerySSLPort) return TIdCustomHTTPServer::TriggerQuerySSLPort(static_cast<uint16_t>(aPort));
    bool LSSL = false;
    OnQuerySSLPort(aPort, LSSL);
    return LSSL;
}

bool TqzvWSHTTPCustomServer::ExecuteContext(TIdContext* AContext) {
    if (OnExecute) return TIdCustomTCPServer::ExecuteContext(AContext);
    return HandleHTTPCommand(AContext);
}

// The event comes last, so a start that raises never reports a startup; StopServer keeps the same
// order.
void TqzvWSHTTPCustomServer::StartServer() {
    TIdHTTPServer::StartServer();
    if (OnStartup) OnStartup(this);
}

void TqzvWSHTTPCustomServer::StopServer() {
    TIdHTTPServer::StopServer();
    if (OnShutdown) OnShutdown(this);
}

}  // namespace qzv
