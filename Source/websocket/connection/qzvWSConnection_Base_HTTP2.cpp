#include "websocket/connection/qzvWSConnection_Base_HTTP2.h"

namespace qzv {

// Hooks for the HTTP/2 layer; without it an HTTP/2 peer gets nothing.

void TqzvWSConnection_Base_HTTP2::WriteHTTP2Bytes(TObject*, const TIdBytes&) {}
void TqzvWSConnection_Base_HTTP2::NewPushStreamIdentifier(int32_t&) {}
void TqzvWSConnection_Base_HTTP2::SendGoAway(int32_t, const String&) {}
void TqzvWSConnection_Base_HTTP2::SendHTTP2Settings() {}
void TqzvWSConnection_Base_HTTP2::WriteHTTP2Response(TIdHTTPRequestInfo*, TIdHTTPResponseInfo*, int32_t, int32_t,
                                                     TStrings*) {}
void TqzvWSConnection_Base_HTTP2::WriteHTTP2Text(const String&, const String&, int32_t, TStrings*) {}
void TqzvWSConnection_Base_HTTP2::WriteHTTP2Redirect(const String&, TStrings*, int32_t) {}
void TqzvWSConnection_Base_HTTP2::WriteHTTP2Stream(TStream*, const String&, int32_t, TStrings*) {}
void TqzvWSConnection_Base_HTTP2::WriteHTTP2Status(int32_t, const String&, int32_t) {}
void TqzvWSConnection_Base_HTTP2::SendPushPromise(const String&, const String&) {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2PushRequest(int32_t) {}
void TqzvWSConnection_Base_HTTP2::ReadHTTP2Data() {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2StreamResponse(TObject*, TqzvHTTP2_StreamResponse*) {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2Settings(TObject*, TqzvHTTP2_Frame_Settings*) {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2Ping(TObject*, TqzvHTTP2_Frame_Ping*) {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2WindowUpdate(TObject*, TqzvHTTP2_Frame_WindowUpdate*) {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2Headers(TObject*, TqzvHTTP2_Frame_Headers*) {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2Data(TObject*, TqzvHTTP2_Frame_Data*) {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2Priority(TObject*, TqzvHTTP2_Frame_Priority*) {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2PushPromise(TObject*, TqzvHTTP2_Frame_PushPromise*) {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2GoAway(TObject*, TqzvHTTP2_Frame_GoAway*) {}
void TqzvWSConnection_Base_HTTP2::DoHTTP2Continuation(TObject*, TqzvHTTP2_Frame_Continuation*) {}

}  // namespace qzv
