// The HTTP/2 side of a connection, between its byte-level operations and
// its wire engine. Once the server's dispatcher has seen the HTTP/2 client
// preface it sets Transport to trpHTTP2 and sends the server's SETTINGS;
// from then on the read loop hands every received byte to this layer, which
// answers SETTINGS, PING and WINDOW_UPDATE, raises complete requests through
// OnHTTP2Request and offers the reply operations.
//
// The layer owns two frame engines: a reading one (role h2frServerRead) fed
// by the reading thread, and a writing one (h2frServerWrite) that replies,
// pings, GOAWAY, SETTINGS and window-driven sends use from any thread under
// one lock of the connection, so that the HPACK encoder sees header blocks
// in the order they go out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/rtl/SyncObjs.h"
#include "websocket/connection/qzvWSConnection.h"
#include "websocket/http2/qzvHTTP2_Frame.h"

namespace qzv {

class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;

inline constexpr const char* RSHTTP2FirstFrameSettings = "First frame received must be settings.";
inline constexpr const char* KqzvHTTP2ServerName = "qzvWebSockets 2023.5.0";
// How long the connection keeps reading (and dropping) input after its
// GOAWAY, so that the peer reads the GOAWAY before the socket closes.
inline constexpr int32_t KqzvHTTP2GoAwayDrainTime = 1000;
// Frames written on the reading thread during a read pass are gathered and
// go out in one write at its end, or once this many octets wait.
inline constexpr size_t KqzvHTTP2OutputBatch = 256 * 1024;

// A complete request: its header lines as name "=" value (pseudo-headers
// first), the body bytes of its DATA frame, the stream it came on (0 for a
// pushed request), the promised stream of a pushed request (0 otherwise)
// and the post stream the server made for a large body (or null).
using TqzvWSHTTP2RequestEvent =
    std::function<void(TqzvWSConnection* aConnection, TStringList& aHeaders, const TIdBytes& Bytes,
                       int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush, TStream* aPostStream)>;

class TqzvWSConnection_Base_HTTP2 : public TqzvWSConnection_Abstract {
public:
    TqzvWSConnection_Base_HTTP2();
    ~TqzvWSConnection_Base_HTTP2() override;

    //--- Writing ---------------------------------------------------------------
    //
    // Every operation below takes the write lock and may come from any
    // thread; none may be called with the connection's main lock held, which
    // the socket writes take inside.

    // Handler of both frame engines' byte output: the encoded frames in
    // one write-buffered burst. On the reading thread during a read pass
    // they wait for the pass's end (or KqzvHTTP2OutputBatch octets), so
    // that the replies to what one pass read leave together; written
    // anywhere else, they go out at once with whatever waits before them.
    virtual void WriteHTTP2Bytes(TObject* Sender, const TIdBytes& aBytes);
    // Handler of the push-promise frame's request for a promised stream
    // identifier (2, 4, 6, ...).
    virtual void NewPushStreamIdentifier(int32_t& aStreamIdentifier);
    // GOAWAY with the error code and debug data, LastStreamid the highest
    // stream whose request was raised; then the sending side is shut down,
    // and on the reading thread input is drained for at most
    // KqzvHTTP2GoAwayDrainTime ms, before Disconnect. Once per connection.
    // Close on an HTTP/2 connection lands here with its close code (0
    // without one).
    virtual void SendGoAway(int32_t aErrorCode, const String& aDebugData);
    // The server's SETTINGS, as the writing engine's Frame_Settings holds
    // them (ENABLE_CONNECT_PROTOCOL never: no WebSocket runs over HTTP/2
    // here); the reading engine takes the announced MAX_FRAME_SIZE,
    // HEADER_TABLE_SIZE, INITIAL_WINDOW_SIZE and MAX_HEADER_LIST_SIZE.
    // Enables the connection and fires OnUpdate(1).
    virtual void SendHTTP2Settings();
    // A PING without ACK (the heartbeat of an HTTP/2 connection).
    virtual void SendHTTP2Ping();
    // The HTTP server's reply to a request, with server pushes for
    // aPushLinks (none when the peer turned pushes off, or on a pushed
    // stream); on aStreamIdentifierPush when above 0, else on
    // aStreamIdentifierRequest. Connection-specific header lines are left
    // out (RFC 9113 section 8.2.2). A content stream is taken over when the
    // response would free it.
    virtual void WriteHTTP2Response(TIdHTTPRequestInfo* aRequestInfo, TIdHTTPResponseInfo* aResponseInfo,
                                    int32_t aStreamIdentifierPush, int32_t aStreamIdentifierRequest,
                                    TStrings* aPushLinks);
    // 200 with a text body.
    virtual void WriteHTTP2Text(const String& aText, const String& aContentType, int32_t aStreamIdentifier,
                                TStrings* aHeaders);
    // 302 to aLocation.
    virtual void WriteHTTP2Redirect(const String& aLocation, TStrings* aHeaders, int32_t aStreamIdentifier);
    // 200 with a body from aStream, which it takes over.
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
    // reading frame engine; HTTP/2 errors end in GOAWAY or RST_STREAM here
    // (reading goes on after a RST_STREAM). An unsupported authorisation
    // scheme is answered with 401 on the request's stream and raised again;
    // other exceptions (HPACK decoding errors among them) leave to the read
    // loop.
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
    // A reset from the peer: the stream's queued DATA and pending push go.
    virtual void DoHTTP2RSTStream(TObject* Sender, TqzvHTTP2_Frame_RSTStream* Frame);

    //--- State -----------------------------------------------------------------

    // Made on first use, so that a connection that never speaks HTTP/2
    // holds neither. Each engine passes through the setup as it is made.
    TqzvHTTP2_Frame& HTTP2FrameRead();
    TqzvHTTP2_Frame& HTTP2FrameWrite();
    // Set by the server before the connection reads: gives the reading
    // engine (aRead) its limits and the writing one its Frame_Settings (the
    // local SETTINGS, until the peer's arrive).
    using TqzvHTTP2EngineSetup = std::function<void(TqzvHTTP2_Frame& aEngine, bool aRead)>;
    void SetHTTP2EngineSetup(TqzvHTTP2EngineSetup aSetup) { FHTTP2EngineSetup = std::move(aSetup); }
    // A SETTINGS frame has been received.
    bool SettingsReceived() const { return FSettingsReceived.load(std::memory_order_acquire); }
    // The peer has acknowledged the local SETTINGS.
    bool SettingsSent() const { return FSettingsSent.load(std::memory_order_acquire); }
    // Where complete requests go; set by the server before HTTP/2 starts.
    void SetOnHTTP2Request(TqzvWSHTTP2RequestEvent aHandler) { FOnHTTP2Request = std::move(aHandler); }

protected:
    // Runs the pushed requests the last read pass promised; the read loop
    // calls it after each pass on an HTTP/2 connection.
    void RunPendingPushes();
    // Any frame but SETTINGS before the first SETTINGS: PROTOCOL_ERROR
    // RSHTTP2FirstFrameSettings.
    void CheckFirstFrame(Th2FrameType aFrameType);
    // Shuts the sending side of the socket and drops input until the peer
    // closes or aMaxWait ms have passed; nothing here.
    virtual void CloseSendingAndDrain(int32_t aMaxWait);
    // The lock of the writing engine; taken before its queue's.
    TCriticalSection& HTTP2WriteLock() { return FHTTP2WriteLock; }
    // Writes what waits of the frames (under the write lock).
    void FlushHTTP2Output();

    // Set by the server.
    TqzvWSHTTP2RequestEvent FOnHTTP2Request;

private:
    // The stream's reply has gone out with END_STREAM.
    void HTTP2StreamSent(int32_t aStreamIdentifier);
    // Drops the promised stream from the pushes not raised yet.
    void ForgetPendingPush(int32_t aStreamIdentifier);
    // A HEADERS reply on the writing engine: the status line, aLines, then
    // aHeaders without connection-specific fields.
    void WriteHTTP2Headers(int32_t aStreamIdentifier, bool aEndStream, std::initializer_list<String> aLines,
                           TStrings* aHeaders, std::initializer_list<String> aLastLines);

    std::atomic<bool> FSettingsReceived{false};
    std::atomic<bool> FSettingsSent{false};
    TqzvHTTP2EngineSetup FHTTP2EngineSetup;
    std::once_flag FReadMade;
    std::once_flag FWriteMade;
    TOwned<TqzvHTTP2_Frame> FHTTP2FrameRead;
    TOwned<TqzvHTTP2_Frame> FHTTP2FrameWrite;
    TCriticalSection FHTTP2WriteLock;
    // Frames waiting for the end of a read pass; under the write lock.
    TIdBytes FHTTP2Output;
    std::atomic<bool> FGoAwaySent{false};
    // The highest stream whose request was raised, and the one being raised.
    std::atomic<int32_t> FLastRaisedStream{0};
    int32_t FRaisingStream = 0;
    // The thread inside ReadHTTP2Data.
    std::atomic<std::thread::id> FHTTP2Reader{};

protected:
    // The pending pushes are being run.
    std::atomic<bool> FHTTP2PushPromiseSending{false};
    // Promised stream identifiers (decimal) whose requests have not been
    // raised yet; under the write lock.
    TStringList FHTTP2PushPromisePendingRequests;
};

}  // namespace qzv
