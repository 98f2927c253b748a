// The WebSocket/HTTP server's dispatcher: what kind of client a new
// connection is, the authentication chain of upgrades, the session-id store
// and the small one-shot handlers.
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

void TqzvWSHTTPServer::DispatchHTTPRequest(TIdContext*) {}
void TqzvWSHTTPServer::DoAuthentication(TqzvWSConnection* Connection, const String& aUser, const String& aPassword,
                                        bool& aAuthenticated) {
    TqzvWSServer_Net_Base::DoAuthentication(Connection, aUser, aPassword, aAuthenticated);
}
bool TqzvWSHTTPServer::DoBuiltInFileReply(TqzvWSConnection*, const String&, const String&, int32_t, bool) {
    return false;
}
bool TqzvWSHTTPServer::DoBuiltInFiles(TqzvWSConnection*, const String&, int32_t, bool) { return false; }
void TqzvWSHTTPServer::DoXHRPost(TqzvWSConnection*, TStream*, int32_t) {}
void TqzvWSHTTPServer::DoProtocolPage(TqzvWSConnection*, TStream*, int32_t) {}
void TqzvWSHTTPServer::DiscardConnection(TIdContext*) {}
void TqzvWSHTTPServer::SessionIDAdd(const String&, const String&, const String&) {}
void TqzvWSHTTPServer::SessionIDRemove(const String&) {}
bool TqzvWSHTTPServer::SessionIDContains(const String&) { return false; }
bool TqzvWSHTTPServer::SessionIDLookup(const String&, String&, String&) { return false; }

}  // namespace qzv
