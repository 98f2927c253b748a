// The wire engine of a connection: the close and disconnect logic that
// every protocol error path goes through, the pings awaiting their pong,
// the read states of the frame reader, and the frame writers, frame reader
// and HTTP replies as operations of the engine. The frame writer and reader
// and the other transports fill the operations declared here; this unit
// holds the connection's life cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "foundation/text/qzvIdHeaderList.h"
#include "websocket/connection/qzvWSConnection_Base_HTTP2.h"
#include "websocket/connection/qzvWSMsg.h"
#include "websocket/connection/qzvWSServerForward.h"

namespace qzv {

// A ping sent: when, and its payload.
class TqzvPing : public TObject {
public:
    TDateTime Date = 0;
    String Text;
};

// What a received pong meant to the pings awaiting one.
enum TqzvPongMatch : uint8_t { pmNoPingPending, pmMatched, pmNoMatch };

// The pings sent and awaiting their pong, oldest first; owns them. SendPing
// adds, the reader matches, each under the list's lock.
class TqzvThreadListQueuePings : public TqzvThreadList {
public:
    ~TqzvThreadListQueuePings() override;

    void AddPing(const String& aText, TDateTime aDate);
    // Frees and removes the oldest ping with that text (pmMatched); with no
    // ping pending at all the pong is unsolicited (pmNoPingPending).
    TqzvPongMatch MatchPong(const String& aText);
    void FreePings();
};

class TqzvWSConnection_Base_Net : public TqzvWSConnection_Base_HTTP2 {
public:
    TqzvWSConnection_Base_Net();
    ~TqzvWSConnection_Base_Net() override;

    //--- Closing ---------------------------------------------------------------

    // Close with 1000 (an HTTP/2 GOAWAY with 0).
    void Close() override;
    // Sets Disconnected (queued items go), then by transport: RFC 6455,
    // Flash and RFC 8441 send the close frame and leave the socket to the
    // peer or the owner; HTTP/2 sends GOAWAY; any other transport is
    // disconnected.
    void Close(int32_t aCloseCode) override;
    void Disconnect() override;
    // Sets Disconnected, then the one-time disconnect with the code.
    void Disconnect(int32_t aCloseCode) override;
    // The network layer lost the socket: the one-time disconnect's flags
    // and the peer dropped, without a close frame.
    void DropConnection() override;
    // The one-time disconnect of every protocol error path; later calls
    // return at once, also when they race with the first. Nothing happens
    // while the connection is neither disconnected nor attached. With
    // CleanDisconnect it sends a close frame with aCloseCode (whose failure
    // is swallowed), then drops the peer. A silent network error of that
    // reaches the caller only with RaiseDisconnectExceptions; other errors
    // always. A non-empty aMsg is then raised as TqzvWSException when
    // RaiseDisconnectExceptions is set.
    virtual void DoDisconnect(const String& aMsg, int32_t aCloseCode);

    //--- Bound by the TCP side -----------------------------------------------

    // A TCP connection is attached.
    virtual bool HasTCPConnection() = 0;
    // Drops the socket (queued items first); with aCallOnDisconnectIfClosed
    // and a handler already closed, reports the loss to the owner instead.
    virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed) = 0;
    // Discards unread input.
    virtual void ClearInputBuffer() = 0;
    // The read loop: consumes what is buffered, one protocol step at a
    // time, waiting at most ReadTimeOut for more. aMaskRequired: frames must
    // be masked (a server's WebSocket peers).
    virtual void ReadIncomingData(bool aMaskRequired) = 0;
    // The handshake step the read loop runs while the connection is not
    // Enabled; each side has its own.
    virtual void DoHandshake() = 0;

    //--- Frames ------------------------------------------------------------------
    //
    // Each frame is assembled whole and written in one buffered burst under
    // the main lock. A whole data message goes through DeflateMessage once;
    // fragments are cut from its result.

    virtual void WriteTextFrame(const String& aText, TOpcode aOpCode, bool aMoreFragments) = 0;
    virtual void WriteStreamFrame(TStream& aStream, TOpcode aOpCode, bool aMoreFragments) = 0;
    // A message cut into frames of aSize bytes; aContinue: its first frame
    // continues a message already begun.
    virtual void WriteTextFragmented(const String& aText, TOpcode aOpCode, bool aContinue, int32_t aSize) = 0;
    virtual void WriteStreamFragmented(TStream& aStream, TOpcode aOpCode, bool aContinue, int32_t aSize) = 0;
    virtual void WriteHixie76Frame(const String& aText, TOpcode aOpCode) = 0;

    //--- HTTP replies of a connection --------------------------------------------

    // "HTTP/1.1 200 OK" with the body of aStream, which the reply takes over
    // and frees; on HTTP/2 on stream aStreamIdentifier.
    virtual void WriteHTTPResponse(TStream* aStream, const String& aContentType, int32_t aStreamIdentifier,
                                   TStrings* aHeaders) = 0;
    virtual void WriteHTTPStatus(int32_t aCode, const String& aText, TStrings* aHeaders) = 0;
    virtual void WriteHTTPRedirect(const String& aLocation, TStrings* aHeaders) = 0;

    //--- Decoded frame logging (empty here) -----------------------------------------

    virtual void LogRecvFrame(TOpcode aOpCode, TStream& aStream);
    virtual void LogSentFrameText(TOpcode aOpCode, const String& aText);
    virtual void LogSentFrameStream(TOpcode aOpCode, TStream& aStream);

    //--- State ---------------------------------------------------------------------

    TqzvThreadListQueuePings& GetPingList() { return FQueuePingList; }
    // The peer's request header lines (HTTP quoting); made on first use.
    TIdHeaderList& HeadersRequest();
    // Made on first use.
    TqzvWSServerForwardHTTP& Forward_HTTP();
    // One extra header line (the server's alternate-service line) that a
    // 200 reply adds.
    const String& AltSvc() const { return FAltSvc; }
    void SetAltSvc(const String& AValue) { FAltSvc = AValue; }

protected:
    // The read states of the data message and of a control frame, made on
    // first use, and the one the reader is filling (the data message's
    // until a control frame comes; null while disconnected or being freed).
    TqzvWSMsg& DataMessage();
    TqzvWSMsg& ControlMessage();
    TqzvWSMsg* GetCurrentMessage();
    void SetCurrentMessage(TqzvWSMsg* AMessage) { FWSMSG = AMessage; }
    // The one-time disconnect has begun.
    bool DisconnectStarted() const { return FDoDisconnect.load(std::memory_order_acquire); }

    // Largest payload piece read at once.
    int32_t FReadBufferSize = 16384;
    // Text collected by the Hixie-76 reader, and its state (0 after each
    // handshake step).
    TOwned<TMemoryStream> FStream;
    int32_t FState = 0;

    // Runs a step of dropping the peer: a silent network error it raises
    // reaches the caller only with RaiseDisconnectExceptions, any other
    // error always.
    void RunDisconnectStep(const std::function<void()>& AStep);

private:
    TOwned<TqzvWSMsg> FWSMessage;
    TOwned<TqzvWSMsg> FWSControlCode;
    TqzvWSMsg* FWSMSG = nullptr;
    std::atomic<bool> FDoDisconnect{false};
    TqzvThreadListQueuePings FQueuePingList;
    std::once_flag FHeadersRequestMade;
    TOwned<TIdHeaderList> FHeadersRequest;
    std::once_flag FForwardMade;
    TOwned<TqzvWSServerForwardHTTP> FForward_HTTP;
    String FAltSvc;
};

}  // namespace qzv
