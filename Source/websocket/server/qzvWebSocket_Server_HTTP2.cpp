// The WebSocket/HTTP server's HTTP/2 requests: the request filled from the
// header list, its authorization, the reply with push links, post streams.
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

void TqzvWSHTTPServer::DoHTTP2Request(TqzvWSConnection*, TStringList&, const TIdBytes&, int32_t, int32_t, TStream*) {}
void TqzvWSHTTPServer::DoHTTP2FillRequestInfo(TqzvWSConnection*, TStringList&, const TIdBytes&, TIdHTTPRequestInfo*) {}
bool TqzvWSHTTPServer::DoHTTP2Authorization(TqzvWSConnection*, TStringList&, TIdHTTPRequestInfo*,
                                            TIdHTTPResponseInfo*) {
    return true;
}
void TqzvWSHTTPServer::DoHTTP2Reply(TqzvWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*, int32_t, int32_t) {}
void TqzvWSHTTPServer::DoStartHTTP2(TqzvWSConnection*) {}

}  // namespace qzv
