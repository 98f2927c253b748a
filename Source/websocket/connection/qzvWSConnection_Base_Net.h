// The wire engine of a connection: the close and disconnect logic that
// every protocol error path goes through, the pings awaiting their pong,
// the read states of the frame reader, and the frame writers, frame reader
// and other wire forms (Hixie-76, server-sent events, raw TCP) as
// operations of the engine. This unit's .cpp holds the connection's life
// cycle; the writers are in qzvWSConnection_Write.cpp, the readers in
// qzvWSConnection_Read.cpp.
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

inline constexpr const char* RSErrorWritingMessage = "Error writing message %s.";
// Protocol errors of the frame reader, with their close codes.
inline constexpr const char* RSUnfragmentedAfterContinuation = "Unfragmented message after continuation frame with FIN";
inline constexpr const char* RSTextAfterContinuation = "OpCode error, received opText after Continuation not finished";
inline constexpr const char* RSBinaryAfterContinuation =
    "OpCode error, received opBinary after Continuation not finished";
inline constexpr const char* RSInvalidOpCode = "Invalid Control OptCode";
inline constexpr const char* RSInvalidRSVNoExtension = "Invalid value of RSV while no Extension Negotiated";
inline constexpr const char* RSInvalidRSV = "Invalid value of RSV";
inline constexpr const char* RSControlFragmented = "Control Message must not be fragmented";
inline constexpr const char* RSNotMasked = "Message is not masked";
inline constexpr const char* RSControlTooLong =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr const char* RSInvalidCloseLength = "Invalid Payload length for close code";
inline constexpr const char* RSInvalidCloseCode = "Invalid close code";
inline constexpr const char* RSInvalidUTF8 = "Invalid UTF8 message";
inline constexpr const char* RSInvalidFrameLength = "Invalid frame length";
inline constexpr const char* RSMessageTooBig = "Message larger than %d bytes";
// HTTP replies whose lines would carry CR, LF or NUL.
inline constexpr const char* RSInvalidHTTPReplyLine = "Invalid character in HTTP reply line";

// Close codes of RFC 6455 (7.4.1).
inline constexpr int32_t KCloseNormal = 1000;
inline constexpr int32_t KCloseProtocolError = 1002;
inline constexpr int32_t KCloseInvalidData = 1007;
inline constexpr int32_t KCloseTooBig = 1009;

// The payload of a control frame is 125 bytes at most.
inline constexpr int32_t KMaxControlPayload = 125;

// A ping sent: when, its payload and its number on the connection.
class TqzvPing : public TObject {
public:
    TDateTime Date = 0;
    String Text;
    uint64_t Sequence = 0;
};

// What a received pong meant to the pings awaiting one.
enum TqzvPongMatch : uint8_t { pmNoPingPending, pmMatched, pmNoMatch };

// The pings sent and awaiting their pong, oldest first; owns them. SendPing
// adds, the reader matches, each under the list's lock.
class TqzvThreadListQueuePings : public TqzvThreadList {
public:
    ~TqzvThreadListQueuePings() override;

    void AddPing(const String& aText, TDateTime aDate, uint64_t aSequence = 0);
    // The oldest ping with that payload (compared as bytes) is answered, and
    // with it every older one (a peer may answer only the latest): they are
    // freed and removed, and pmMatched gives aSequence the matched ping's
    // number. A pong that matches nothing leaves the list as it is.
    TqzvPongMatch MatchPong(const String& aText, uint64_t* aSequence = nullptr);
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
    // the main lock. A whole data message (a text or binary frame that is
    // not followed by more) goes through DeflateMessage once, and all its
    // frames leave in that same hold of the lock: RSV1 marks its first frame
    // only, and fragments are cut from the compressed bytes. Control frames,
    // continuation frames and the pieces a caller streams itself go as they
    // are. A write that fails raises TqzvWSException "Error writing message
    // %s."; when the peer reset the connection, Disconnected is set first.

    virtual void WriteTextFrame(const String& aText, TOpcode aOpCode, bool aMoreFragments);
    virtual void WriteStreamFrame(TStream& aStream, TOpcode aOpCode, bool aMoreFragments);
    // A message cut into frames of aSize bytes (at least one frame);
    // aContinue: its first frame continues a message already begun. Text is
    // cut by bytes, so a character may be split between frames.
    virtual void WriteTextFragmented(const String& aText, TOpcode aOpCode, bool aContinue, int32_t aSize);
    virtual void WriteStreamFragmented(TStream& aStream, TOpcode aOpCode, bool aContinue, int32_t aSize);
    // Hixie-76: opText as 00, the text's UTF-8 bytes, FF; opClose as FF 00;
    // nothing for other opcodes.
    virtual void WriteHixie76Frame(const String& aText, TOpcode aOpCode);
    // A close frame with the code in two bytes (none when negative) on the
    // RFC 6455, Flash and RFC 8441 transports, after Disconnected is set
    // and unread input discarded. It never carries a reason.
    void SendCloseFrame(int32_t aCloseCode) override;
    // Stamps the ping, then by transport: RFC 6455, Flash and RFC 8441 note
    // it as pending and send a ping frame (a payload above 125 bytes raises
    // "Control frames are only allowed to have payload up to and including
    // 125 octets" before anything is sent); server-sent events send the
    // event "Ping" with the text as data; raw TCP sends the text.
    void SendPing(const String& aText) override;

    //--- Server-sent events and raw TCP ------------------------------------------

    // One event in one write. The reply's header block goes with the
    // connection's first event only. Each line of aText becomes a "data: "
    // line unless it begins with a field name ("data:", "event:", "id:",
    // "retry:"), and an empty line ends the event.
    virtual void WriteSSEEvent(const String& aText);
    // The bytes as they are, no terminator added.
    virtual void WriteRawText(const String& aText);
    virtual void WriteRawStream(TStream& aStream);

    //--- HTTP replies of a connection --------------------------------------------

    // "HTTP/1.1 200 OK" with the body of aStream, which the reply takes over
    // and frees; on HTTP/2 on stream aStreamIdentifier.
    virtual void WriteHTTPResponse(TStream* aStream, const String& aContentType, int32_t aStreamIdentifier,
                                   TStrings* aHeaders) = 0;
    virtual void WriteHTTPStatus(int32_t aCode, const String& aText, TStrings* aHeaders) = 0;
    virtual void WriteHTTPRedirect(const String& aLocation, TStrings* aHeaders) = 0;
    // WriteHTTPResponse with the text's UTF-8 bytes.
    void WriteHTTPTextResponse(const String& aText, const String& aContentType, int32_t aStreamIdentifier,
                               TStrings* aHeaders);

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

    //--- Reading -------------------------------------------------------------------
    //
    // Every protocol error closes through DoDisconnect with its RFC 6455
    // close code: 1002 for framing, 1007 for text (and close reasons) that
    // is not well-formed UTF-8 and for compressed data that does not
    // inflate, 1009 for a frame or message above MaxMessageSize. Text is
    // always checked; with ValidateUTF8 each piece is checked as it
    // arrives, so the first bad byte fails at once.

    // One step of the RFC 6455 frame reader; a frame may arrive in any
    // number of pieces across calls.
    void ReadRFC6455Frame(bool aMaskRequired);
    // A frame's payload is complete: message or fragment delivery.
    virtual void DoMessageComplete();
    // Payload bytes still to come of the frame being read.
    virtual int64_t GetPayloadLength();
    // Decodes a text message's stream; ill-formed UTF-8 closes with 1007
    // "Invalid UTF8 message". False when it closed.
    virtual bool ReadUTF8Text(TStream& aStream, String& aText);
    // The stream's bytes are well-formed UTF-8 (an empty stream is).
    bool IsValidUTF8(TStream& aStream);
    // Hixie-76: one text frame between 00 and FF, delivered as a text
    // message; FF 00 is answered with FF 00. A frame above MaxMessageSize
    // drops the connection.
    void ReadHixie76Frame();
    // Raw TCP: what is buffered, cut into binary messages by the
    // end-of-frame bytes as TCPEndOfFrameScanBuffer says. More than
    // MaxMessageSize bytes without a terminator drop the connection.
    void ReadRawTCPData();
    // Reads and discards what is buffered.
    void DrainRFC8441Data();

protected:
    //--- Frame building ---------------------------------------------------------

    // The opcode with FIN unless aMoreFragments; RSV1 when aCompressed.
    uint8_t GetFrameHeaderByte(TOpcode aOpCode, bool aMoreFragments, bool aCompressed = false);
    // The second byte (mask bit when Masked) and the extended length.
    void EncodeFrameLength(TIdBytes& aHeader, uint64_t aLength);
    // Four bytes from the system's cryptographically strong source, new for
    // every frame.
    static void GetFrameMask(uint8_t aMask[4]);
    // XORs aCount bytes with the key, byte i of the data with key byte
    // (aOffset + i) mod 4: masking and unmasking alike.
    static void MaskFrameData(uint8_t* aData, size_t aCount, const uint8_t aMask[4], size_t aOffset = 0);
    // The whole frame: header, masking key when Masked, the payload (masked
    // with it), in one array.
    TIdBytes BuildFrame(TOpcode aOpCode, bool aMoreFragments, bool aCompressed, const uint8_t* aPayload,
                        size_t aLength);
    // Writes a whole frame in one buffered burst under the main lock; a
    // failure becomes "Error writing message %s." (Disconnected set first
    // when the peer reset the connection).
    void WriteFrameBytes(const TIdBytes& aFrame);
    // Runs AWrite with the main lock held and the write buffer open,
    // flushed and always closed; with AWrapErrors failures as
    // WriteFrameBytes, else as the network library raised them.
    void WriteLocked(const std::function<void()>& AWrite, bool AWrapErrors);
    // One data message from the whole of aStream, cut into frames of aSize
    // bytes (0: one frame), all in one hold of the main lock. A message
    // that does not continue one begun (aContinue) is compressed once when
    // an extension is agreed, RSV1 on its first frame only; deflate-frame
    // peers, which inflate each frame alone, get messages that must be cut
    // uncompressed.
    void WriteMessage(TStream& aStream, TOpcode aOpCode, bool aContinue, int32_t aSize);
    // The answer to a ping: a pong with the same payload.
    void WritePong(TStream& aPayload);
    // The transport speaks RFC 6455 frames (RFC 6455, Flash, RFC 8441).
    bool SendsWebSocketFrames() const;
    // The close frame has gone out: nothing is sent after it.
    bool CloseFrameSent() const { return FCloseFrameSent.load(std::memory_order_acquire); }
    // The peer's close frame has come.
    bool PeerCloseReceived() const { return FPeerCloseReceived.load(std::memory_order_acquire); }

    // One write of WriteData on RFC 6455 by which piece of a message it is:
    // AFrame writes one frame (opcode, more to follow), AFragmented the
    // message cut into frames (its first continuing one begun). aWhole: it
    // fits one frame.
    void WriteStreamingPiece(TOpcode aOpCode, bool aWhole, TwsStreaming aStreaming,
                             const std::function<void(TOpcode, bool)>& AFrame,
                             const std::function<void(bool)>& AFragmented);
    // The transport dispatch behind WriteData; nothing before the handshake.
    void DoWriteText(const String& aText, int32_t aSize, TwsStreaming aStreaming) override;
    void DoWriteBinary(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) override;

    //--- Reading steps ---------------------------------------------------------

    // Delivers the current message (inflated when compressed) to its event,
    // answers a ping, matches a pong, handles a close; then clears it.
    void DeliverMessage();
    // Delivers the frame just read (or the data so far) to OnFragmented.
    void DeliverFragment();
    // Fails the connection with a protocol error; False (for "stop").
    bool Fail(int32_t aCloseCode, const String& aMsg);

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
    // Text collected by the Hixie-76 reader, and its state (0 between
    // frames, 1 inside one; 0 after each handshake step).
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
    // The SSE reply's header block has gone out.
    std::atomic<bool> FSSEHeaderSent{false};
    std::atomic<bool> FCloseFrameSent{false};
    std::atomic<bool> FPeerCloseReceived{false};

    //--- Reader internals (qzvWSConnection_Read.cpp) ---------------------------

    // The first byte of a frame.
    bool ReadFrameStart(uint8_t aByte);
    // The mask bit and the 7-bit length.
    bool ReadFrameLength(uint8_t aByte, bool aMaskRequired);
    // The announced length is complete: limits, then where the frame goes.
    bool FrameLengthKnown();
    // A payload piece (unmasked in place) joins the message.
    bool TakePayload(TqzvWSMsg& aMessage, const uint8_t* aBytes, size_t aCount);
    // The frame is complete.
    void FrameComplete();
    void DeliverClose(TqzvWSMsg& aMessage);
    void DeliverPong(TqzvWSMsg& aMessage);
    // Inflates a compressed data message in place; False when that closed
    // the connection.
    bool InflateData(TqzvWSMsg& aMessage, TMemoryStream& aStream);
    // Feeds a text message's unchecked bytes to its UTF-8 check; at the
    // message's end (aEnd) it must also end between characters. False when
    // that closed the connection with 1007.
    bool CheckText(TqzvWSMsg& aMessage, bool aEnd);
    // The reader's scratch bytes, kept between steps.
    TIdBytes FPiece;
    // A raw TCP message, and the Hixie-76 frame collected so far.
    void DeliverRaw(TMemoryStream& aStream);
    // Where the all-bytes scan of raw TCP goes on, in the read buffer.
    size_t FRawScanFrom = 0;
    // Hixie-76: an FF arrived between frames; the next byte tells whether
    // it is the closing handshake.
    bool FHixieClosing = false;
};

}  // namespace qzv
