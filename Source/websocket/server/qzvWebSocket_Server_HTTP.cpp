// The WebSocket/HTTP server's HTTP side: the HTTP core it drives, the
// properties passed to it, forwarding, the authorization gate, the document
// root and uploads.
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

TqzvWSHTTPServer::TqzvWSHTTPServer(TComponent* aOwner) : TqzvWSServer_Net_Base(aOwner) {
    TCPServer();
    FServerType = wsHTTP;
    HTTPServer()->SetServerSoftware(KqzvWSServerSoftware);
}

TqzvWSHTTPServer::~TqzvWSHTTPServer() = default;

TIdCustomTCPServer* TqzvWSHTTPServer::TCPServer() { return HTTPServer(); }

TqzvWSHTTPCustomServer* TqzvWSHTTPServer::HTTPServer() {
    std::call_once(FHTTPServerMade, [this] {
        FHTTPServer.reset(new TqzvWSHTTPCustomServer());
        WireTCPServer(*FHTTPServer);
        FHTTPServer->OnExecute = [this](TIdContext* C) { DoTCPExecute(C); };
    });
    return FHTTPServer.get();
}

void TqzvWSHTTPServer::PushPromiseAddPreLoadLinks(const String&, const TStrings&) {}
void TqzvWSHTTPServer::PushPromiseRemovePreLoadLinks(const String&) {}
void TqzvWSHTTPServer::SetDocumentRoot(const String& AValue) { FDocumentRoot = AValue; }
bool TqzvWSHTTPServer::AutoStartSession() { return HTTPServer()->AutoStartSession(); }
void TqzvWSHTTPServer::SetAutoStartSession(bool AValue) { HTTPServer()->SetAutoStartSession(AValue); }
bool TqzvWSHTTPServer::KeepAlive() { return HTTPServer()->KeepAlive(); }
void TqzvWSHTTPServer::SetKeepAlive(bool AValue) { HTTPServer()->SetKeepAlive(AValue); }
bool TqzvWSHTTPServer::ParseParams() { return HTTPServer()->ParseParams(); }
void TqzvWSHTTPServer::SetParseParams(bool AValue) { HTTPServer()->SetParseParams(AValue); }
bool TqzvWSHTTPServer::SessionState() { return HTTPServer()->SessionState(); }
void TqzvWSHTTPServer::SetSessionState(bool AValue) { HTTPServer()->SetSessionState(AValue); }
int32_t TqzvWSHTTPServer::SessionTimeOut() { return HTTPServer()->SessionTimeOut(); }
void TqzvWSHTTPServer::SetSessionTimeOut(int32_t AValue) { HTTPServer()->SetSessionTimeOut(AValue); }
TIdHTTPCustomSessionList* TqzvWSHTTPServer::SessionList() { return HTTPServer()->SessionList(); }

void TqzvWSHTTPServer::DoTCPDisconnect(TIdContext* AContext) { TqzvWSServer_Net_Base::DoTCPDisconnect(AContext); }

void TqzvWSHTTPServer::DoCommandGet(TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) {}
void TqzvWSHTTPServer::DoCommandOther(TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) {}
bool TqzvWSHTTPServer::DoAuthorizationGate(TqzvWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) {
    return true;
}
void TqzvWSHTTPServer::DoParseAuthentication(TIdContext*, const String&, const String&, String&, String&, bool&) {}
void TqzvWSHTTPServer::DoCreatePostStream(TIdContext*, TIdHeaderList*, TStream*&) {}
void TqzvWSHTTPServer::DoDoneWithPostStream(TIdContext*, TIdHTTPRequestInfo*, bool&) {}
bool TqzvWSHTTPServer::DoDocumentRoot(TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) { return false; }
void TqzvWSHTTPServer::AddAltSvcHeader(TqzvWSConnection*, TIdHTTPResponseInfo*) {}
bool TqzvWSHTTPServer::DoForwardHTTP(TqzvWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) { return false; }
void TqzvWSHTTPServer::DoHTTP2CreatePostStream(TqzvWSConnection*, TStrings&, TStream*&) {}
void TqzvWSHTTPServer::DoHTTP2DonePostStream(TqzvWSConnection*, TStrings&, TStream*) {}
void TqzvWSHTTPServer::DoExecuteHTTP(TIdContext* AContext) { HTTPServer()->DoExecuteHTTP(AContext); }
bool TqzvWSHTTPServer::DoBasicAuthentication(TqzvWSConnection*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) {
    return true;
}

}  // namespace qzv
