// The HTTP/2 side of a connection, between its byte-level operations and
// its wire engine. Once the server's dispatcher has seen the HTTP/2 client
// preface it sets Transport to trpHTTP2 and sends the server's SETTINGS;
// from then on the read loop hands every received byte to this layer, which
// answers SETTINGS, PING and WINDOW_UPDATE, raises complete requests through
// OnHTTP2Request and offers the reply operations.
//
// The operations are hooks that do nothing here; the HTTP/2 layer fills
// them. The frame and stream types they take come from the HTTP/2 units.
#pragma once

#include <cstdint>
#include <functional>

#include "websocket/connection/qzvWSConnection.h"

namespace qzv {

class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
class TqzvHTTP2_StreamResponse;
class TqzvHTTP2_Frame_Settings;
class TqzvHTTP2_Frame_Ping;
class TqzvHTTP2_Frame_WindowUpdate;
class TqzvHTTP2_Frame_Headers;
class TqzvHTTP2_Frame_Data;
class TqzvHTTP2_Frame_Priority;
class TqzvHTTP2_Frame_PushPromise;
class TqzvHTTP2_Frame_GoAway;
class TqzvHTTP2_Frame_Continuation;

// A complete request: its header lines as name "=" value (pseudo-headers
// first), the body bytes of its DATA frame, the stream it came on (0 for a
// pushed request), the promised stream of a pushed request (0 otherwise)
// and the post stream the server made for a large body (or null).
using TqzvWSHTTP2RequestEvent =
    std::function<void(TqzvWSConnection* aConnection, TStringList& aHeaders, const TIdBytes& Bytes,
                       int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush, TStream* aPostStream)>;

class TqzvWSConnection_Base_HTTP2 : public TqzvWSConnection_Abstract {
public:
    //--- Writing ---------------------------------------------------------------

    // Handler of both frame engines' byte output: one encoded block in one
    // write-buffered burst.
    virtual void WriteHTTP2Bytes(TObject* Sender, const TIdBytes& aBytes);
    // Handler of the push-promise frame's request for a promised stream
    // identifier (2, 4, 6, ...).
    virtual void NewPushStreamIdentifier(int32_t& aStreamIdentifier);
    // GOAWAY with the error code and debug data, then Disconnect. Close on
    // an HTTP/2 connection lands here with its close code (0 without one).
    virtual void SendGoAway(int32_t aErrorCode, const String& aDebugData);
    // The server's SETTINGS; enables the connection and fires OnUpdate(1).
    virtual void SendHTTP2Settings();
    // The HTTP server's reply to a request, with server pushes for
    // aPushLinks; on aStreamIdentifierPush when above 0, else on
    // aStreamIdentifierRequest.
    virtual void WriteHTTP2Response(TIdHTTPRequestInfo* aRequestInfo, TIdHTTPResponseInfo* aResponseInfo,
                                    int32_t aStreamIdentifierPush, int32_t aStreamIdentifierRequest,
                                    TStrings* aPushLinks);
    // 200 with a text body.
    virtual void WriteHTTP2Text(const String& aText, const String& aContentType, int32_t aStreamIdentifier,
                                TStrings* aHeaders);
    // 302 to aLocation.
    virtual void WriteHTTP2Redirect(const String& aLocation, TStrings* aHeaders, int32_t aStreamIdentifier);
    // 200 with a body from aStream.
    virtual void WriteHTTP2Stream(TStream* aStream, const String& aContentType, int32_t aStreamIdentifier,
                                  TStrings* aHeaders);
    // A status without body (aText is not sent).
    virtual void WriteHTTP2Status(int32_t aCode, const String& aText, int32_t aStreamIdentifier);
    // PUSH_PROMISE for a GET of aPath on the stream of the reply being sent.
    virtual void SendPushPromise(const String& aPath, const String& aAuthority);
    // Raises the pushed request of a promised stream.
    virtual void DoHTTP2PushRequest(int32_t aStreamIdentifier);

    //--- Reading ---------------------------------------------------------------

    // The read loop's step for trpHTTP2: feeds the buffered bytes to the
    // reading frame engine; HTTP/2 errors end in GOAWAY or RST_STREAM here.
    virtual void ReadHTTP2Data();
    // Handlers of the reading frame engine's events.
    virtual void DoHTTP2StreamResponse(TObject* Sender, TqzvHTTP2_StreamResponse* Stream);
    virtual void DoHTTP2Settings(TObject* Sender, TqzvHTTP2_Frame_Settings* Settings);
    virtual void DoHTTP2Ping(TObject* Sender, TqzvHTTP2_Frame_Ping* Ping);
    virtual void DoHTTP2WindowUpdate(TObject* Sender, TqzvHTTP2_Frame_WindowUpdate* WindowUpdate);
    virtual void DoHTTP2Headers(TObject* Sender, TqzvHTTP2_Frame_Headers* Frame);
    virtual void DoHTTP2Data(TObject* Sender, TqzvHTTP2_Frame_Data* Frame);
    virtual void DoHTTP2Priority(TObject* Sender, TqzvHTTP2_Frame_Priority* Frame);
    virtual void DoHTTP2PushPromise(TObject* Sender, TqzvHTTP2_Frame_PushPromise* Frame);
    virtual void DoHTTP2GoAway(TObject* Sender, TqzvHTTP2_Frame_GoAway* Frame);
    virtual void DoHTTP2Continuation(TObject* Sender, TqzvHTTP2_Frame_Continuation* Frame);

protected:
    // Runs the pushed requests the last read pass promised; the read loop
    // calls it after each pass on an HTTP/2 connection.
    void RunPendingPushes() {}

    // Set by the server.
    TqzvWSHTTP2RequestEvent FOnHTTP2Request;
};

}  // namespace qzv
