// The WebSocket connection object: one per WebSocket, HTTP/2, server-sent
// events or raw TCP peer of a client or server. This unit holds the first
// two classes of its chain:
//
//   TqzvTCPConnection            the library's connection record
//   TqzvWSConnection             per-peer state and the public operations
//   TqzvWSConnection_Abstract    the byte-level input and output it needs
//   TqzvWSConnection_Base_HTTP2  the HTTP/2 side
//   TqzvWSConnection_Base_Net    the wire engine: frames, close, disconnect
//   TqzvWSConnection_Net         bound to a TCP connection of the library
//   ...Server / ...Client        the handshake of each side
//
// Application code receives connections in events and calls the public
// operations from any thread; one thread at a time reads a connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/base/qzvTCP_Classes.h"
#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "websocket/connection/qzvQueue.h"
#include "websocket/connection/qzvWSExtensions.h"
#include "websocket/connection/qzvWebSocket_Classes.h"

namespace qzv {

inline constexpr const char* RSErrorDeflatingFrame = "Error Deflating Frame: %s";
inline constexpr const char* RSErrorInflatingFrame = "Error Inflating Frame: %s";

// The largest frame, assembled message or inflated message a connection
// takes by default: 100 MiB.
inline constexpr int64_t KqzvWSDefaultMaxMessageSize = int64_t{100} * 1024 * 1024;

class TqzvWSConnection;

// Holds one of a connection's locks (the main lock, or indexed lock AIndex)
// for a scope.
class TqzvWSConnectionLock {
public:
    explicit TqzvWSConnectionLock(TqzvSocketConnection_Base& AConnection, int32_t AIndex = -1)
        : FConnection(AConnection), FIndex(AIndex) {
        if (FIndex < 0)
            FConnection.DoEnterCS();
        else
            FConnection.DoEnterCS(FIndex);
    }
    TqzvWSConnectionLock(const TqzvWSConnectionLock&) = delete;
    TqzvWSConnectionLock& operator=(const TqzvWSConnectionLock&) = delete;
    ~TqzvWSConnectionLock() {
        if (FIndex < 0)
            FConnection.DoLeaveCS();
        else
            FConnection.DoLeaveCS(FIndex);
    }

private:
    TqzvSocketConnection_Base& FConnection;
    int32_t FIndex;
};

// aType 1: the HTTP/2 layer has sent its SETTINGS.
using TqzvWSUpdateEvent = std::function<void(TqzvWSConnection* Connection, int32_t aType)>;
using TqzvWSMessageEvent = std::function<void(TqzvWSConnection* Connection, const String& Text)>;
using TqzvWSBinaryEvent = std::function<void(TqzvWSConnection* Connection, TMemoryStream& Data)>;
// The handshake's header lines, which the handler may change.
using TqzvWSHandshakeEvent = std::function<void(TqzvWSConnection* Connection, TStringList& Headers)>;
using TqzvWSSubscriptionEvent = std::function<void(TqzvWSConnection* Connection, const String& Subscription)>;
// Continuation: more frames of the message follow.
using TqzvWSFragmentedEvent =
    std::function<void(TqzvWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode, bool Continuation)>;

class TqzvWSConnection : public TqzvTCPConnection {
public:
    TqzvWSConnection();
    ~TqzvWSConnection() override;

    //--- What applications call ------------------------------------------------

    // Sends a text message at once, or queues it when QueueOptions gives
    // text a level. aSize above 0 asks for fragments of that many bytes;
    // aStreaming tells which piece of a caller-streamed message this is.
    void WriteData(const String& aText, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
    // The same for binary data. The caller's stream is never changed (it is
    // copied when queued; compression works on a copy when the message is
    // sent).
    void WriteData(TStream& aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone);
    // Sends a text and waits (1 ms polls) for the next text message the
    // client component stores in MsgReceived; "" after aTimeOut ms, at once
    // for 0 or less. Never call it on the thread that reads the connection.
    String WriteAndWaitData(const String& aText, int32_t aTimeOut);
    // Sends a ping, or queues it when QueueOptions gives pings a level.
    void Ping(const String& aText);
    // The same, then waits up to aTimeOut ms for the peer to answer: True
    // once a pong matches a ping sent since this call began (this one, or a
    // later one the peer answered instead, as it may answer only the
    // latest); False at once for 0 or less. A pong answering an earlier
    // ping never counts. Never call it on the thread that reads the
    // connection.
    bool Ping(const String& aText, int32_t aTimeOut);
    // The close handshake; here only Disconnected is set (see the wire
    // engine).
    virtual void Close();
    virtual void Close(int32_t aCloseCode);
    // Drops the peer; here only Disconnected is set (see the wire engine).
    virtual void Disconnect();
    virtual void Disconnect(int32_t aCloseCode);
    // aChannels split at ","; each channel not yet subscribed is added and
    // reported through OnSubscription (outside the lock). Channels compare
    // without regard to case.
    void DoSubscribe(const String& aChannels);
    void DoUnSubscribe(const String& aChannels);
    // True for an empty channel; otherwise when one of the comma-separated
    // channels is subscribed.
    bool Subscribed(const String& aChannel);

    //--- What the engine and the components call ----------------------------------

    // The first time the connection becomes disconnected its queued, unsent
    // items are freed; then Disconnected takes Value.
    void FlagDisconnected(bool Value);
    // Append a queued item to the queue of the kind's level (a level outside
    // the three takes level 0) under that queue's lock.
    void QueueText(const String& aText, int32_t aSize, TwsStreaming aStreaming);
    // Queues a copy of the whole stream.
    void QueueBinary(TStream& aStream, int32_t aSize, TwsStreaming aStreaming);
    virtual void QueuePing(const String& aText);
    // Stamps the ping (StampPing); the wire engine sends.
    virtual void SendPing(const String& aText);
    // Sets Disconnected; the wire engine sends the close frame.
    virtual void SendCloseFrame(int32_t aCloseCode);
    // The outgoing queues, flushed by the component in level order.
    TqzvQueueList& GetQueueLevel0() { return FQueueLevel0; }
    TqzvQueueList& GetQueueLevel1() { return FQueueLevel1; }
    TqzvQueueList& GetQueueLevel2() { return FQueueLevel2; }
    // The writes WriteData would queue, sent now (the component's flush of
    // the outgoing queues).
    void WriteDataDirect(const String& aText, int32_t aSize, TwsStreaming aStreaming) {
        DoWriteText(aText, aSize, aStreaming);
    }
    void WriteDataDirect(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
        DoWriteBinary(aStream, aSize, aStreaming);
    }
    // Fire OnMessage, OnBinary and OnFragmented when assigned.
    void DoMessage(const String& aText);
    void DoBinary(TMemoryStream& aStream);
    void DoFragmented(TMemoryStream& aStream, TOpcode aOpCode, bool aContinuation);

    // The compression step of an outgoing data message, for the frame
    // writers. AMessage (all of it, from its start) is copied into AWire and
    // compressed there when an extension is agreed; AMessage itself, and its
    // position, stay as they were. True when AWire holds compressed data:
    // the message's first frame, and only that one, then carries RSV1, and
    // fragments are cut from AWire. Whole messages only; pieces the caller
    // streams (stmFirst to stmLast) go uncompressed.
    //
    // The compression history follows the order of messages on the wire:
    // call it with the main lock held and write every frame of the message
    // before that hold ends. Raises TqzvWSException "Error Deflating Frame:
    // %s".
    bool DeflateMessage(TStream& AMessage, TMemoryStream& AWire);
    // The reading side's step: decompresses a received message in place when
    // its first frame carried RSV1, under the main lock, bounded by
    // MaxMessageSize. Passes EInflateLimitError on (the reader closes with
    // 1009); other failures raise TqzvWSException "Error Inflating Frame:
    // %s".
    void InflateMessage(TMemoryStream& AMessage);

    //--- Properties --------------------------------------------------------------

    TqzvWSExtensions& Extensions() { return FExtensions; }
    virtual void SetExtensions(const TqzvWSExtensions& AValue);
    TqzvWSQueueOptions& QueueOptions() { return FQueueOptions; }
    void SetQueueOptions(const TqzvWSQueueOptions& AValue) { FQueueOptions.Assign(AValue); }

    // Of the close frame the peer sent.
    int32_t CloseCode() const { return FCloseCode.load(std::memory_order_acquire); }
    void SetCloseCode(int32_t AValue) { FCloseCode.store(AValue, std::memory_order_release); }
    String CloseReason() const { return FCloseReason.Get(); }
    void SetCloseReason(const String& AValue) { FCloseReason.Set(AValue); }
    // The last error, which the component hands to its error event.
    String MsgError() const { return FMsgError.Get(); }
    void SetMsgError(const String& AValue) { FMsgError.Set(AValue); }

    TwsSpecification Specification() const { return FSpecification.load(std::memory_order_acquire); }
    void SetSpecification(TwsSpecification AValue) { FSpecification.store(AValue, std::memory_order_release); }
    // This side masks its frames (clients do).
    bool Masked() const { return FMasked.load(std::memory_order_acquire); }
    void SetMasked(bool AValue) { FMasked.store(AValue, std::memory_order_release); }
    // The agreed sub-protocol.
    const String& Protocol() const { return FProtocol; }
    void SetProtocol(const String& AValue) { FProtocol = AValue; }
    bool ValidateUTF8() const { return FValidateUTF8; }
    void SetValidateUTF8(bool AValue) { FValidateUTF8 = AValue; }
    bool RaiseDisconnectExceptions() const { return FRaiseDisconnectExceptions.load(std::memory_order_acquire); }
    void SetRaiseDisconnectExceptions(bool AValue) {
        FRaiseDisconnectExceptions.store(AValue, std::memory_order_release);
    }
    TwsFragmentedMessages FragmentedMessages() const { return FFragmentedMessages; }
    void SetFragmentedMessages(TwsFragmentedMessages AValue) { FFragmentedMessages = AValue; }
    // Send a close frame before dropping the peer.
    bool CleanDisconnect() const { return FCleanDisconnect.load(std::memory_order_acquire); }
    void SetCleanDisconnect(bool AValue) { FCleanDisconnect.store(AValue, std::memory_order_release); }
    // The peer's request URL.
    String URL() { return GetURL(); }
    // Per-connection data of sub-protocol objects; owned.
    TqzvQueue& ProtocolData() { return FProtocolData; }
    // Per-connection data of an API component; not owned.
    TObject* ApiData() const { return FApiData; }
    void SetApiData(TObject* AValue) { FApiData = AValue; }
    // Guarded by indexed lock 0.
    TStringList& Subscriptions() { return FSubscriptions; }
    const String& LastSubscription() const { return FLastSubscription; }
    void SetLastSubscription(const String& AValue) { FLastSubscription = AValue; }
    const String& LastUnSubscription() const { return FLastUnSubscription; }
    void SetLastUnSubscription(const String& AValue) { FLastUnSubscription = AValue; }
    TDateTime LastPing() const { return FLastPing.load(std::memory_order_acquire); }
    TDateTime LastPong() const { return FLastPong.load(std::memory_order_acquire); }
    void SetLastPong(TDateTime AValue) { FLastPong.store(AValue, std::memory_order_release); }
    TDateTime FirstPing() const { return FFirstPing.load(std::memory_order_acquire); }
    // 0 once a pong came in time: the next ping starts a new wait.
    void SetFirstPing(TDateTime AValue) { FFirstPing.store(AValue, std::memory_order_release); }
    // The handshake's response header lines.
    TStringList& HeadersResponse() { return FHeadersResponse; }
    // True once the handshake has completed.
    bool Enabled() const { return FEnabled.load(std::memory_order_acquire); }
    // The component fires its connect and disconnect events for this peer
    // only when set.
    bool NotifyConnection() const { return FNotifyConnection; }
    void SetNotifyConnection(bool AValue) { FNotifyConnection = AValue; }
    bool NotifyDisconnection() const { return FNotifyDisconnection; }
    void SetNotifyDisconnection(bool AValue) { FNotifyDisconnection = AValue; }
    // The largest frame, assembled message or inflated message taken from
    // the peer, in bytes; the reader refuses more with close code 1009.
    int64_t MaxMessageSize() const { return FMaxMessageSize.load(std::memory_order_acquire); }
    void SetMaxMessageSize(int64_t AValue) { FMaxMessageSize.store(AValue, std::memory_order_release); }

    TqzvWSUpdateEvent OnUpdate;
    TqzvWSMessageEvent OnMessage;
    TqzvWSBinaryEvent OnBinary;
    TqzvWSHandshakeEvent OnHandshake;
    TqzvWSSubscriptionEvent OnSubscription;
    TqzvWSSubscriptionEvent OnUnSubscription;
    TqzvWSFragmentedEvent OnFragmented;

protected:
    // The peer's request URL (FURL), filled by the server and client
    // connections.
    virtual String GetURL() = 0;
    // The transport dispatch behind WriteData: frames of the wire engine.
    virtual void DoWriteText(const String& aText, int32_t aSize, TwsStreaming aStreaming) = 0;
    virtual void DoWriteBinary(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) = 0;

    // Set by the handshake code of each side and by the HTTP/2 layer.
    void SetEnabled(bool AValue) { FEnabled.store(AValue, std::memory_order_release); }
    // The text of the last pong that matched a pending ping.
    void SetPong(const String& AValue) { FPong.Set(AValue); }
    String Pong() const { return FPong.Get(); }
    // FirstPing (when still 0) and LastPing := now; the ping's number, one
    // more than the last (from 1).
    uint64_t StampPing();
    // The reader matched a pong to the ping of that number (and so answered
    // every older one): what Ping with a time-out waits for.
    void PongMatched(uint64_t aSequence, const String& aText);

    String FURL;

private:
    TqzvQueueList& QueueOfLevel(TwsQueueMsgLevels ALevel);

    TqzvWSExtensions FExtensions;
    TqzvQueueList FQueueLevel0;
    TqzvQueueList FQueueLevel1;
    TqzvQueueList FQueueLevel2;
    TqzvWSQueueOptions FQueueOptions;
    std::atomic<int32_t> FCloseCode{0};
    TqzvLockedText FCloseReason;
    TqzvLockedText FMsgError;
    std::atomic<TwsSpecification> FSpecification{spRFC6455};
    std::atomic<bool> FMasked{false};
    String FProtocol;
    bool FValidateUTF8 = false;
    std::atomic<bool> FRaiseDisconnectExceptions{true};
    TwsFragmentedMessages FFragmentedMessages = frgOnlyBuffer;
    std::atomic<bool> FCleanDisconnect{true};
    TqzvQueue FProtocolData;
    TObject* FApiData = nullptr;
    TStringList FSubscriptions;
    String FLastSubscription;
    String FLastUnSubscription;
    std::atomic<TDateTime> FLastPing{0};
    std::atomic<TDateTime> FLastPong{0};
    std::atomic<TDateTime> FFirstPing{0};
    TqzvLockedText FPong;
    std::atomic<uint64_t> FPingsSent{0};
    std::atomic<uint64_t> FPongedUpTo{0};
    TStringList FHeadersResponse;
    std::atomic<bool> FEnabled{false};
    bool FNotifyConnection = true;
    bool FNotifyDisconnection = true;
    std::atomic<int64_t> FMaxMessageSize{KqzvWSDefaultMaxMessageSize};
};

// The byte-level input and output the wire engine works with.
class TqzvWSConnection_Abstract : public TqzvWSConnection {
public:
    // Bytes buffered and ready to read.
    virtual int32_t GetAvailableBytes() = 0;
    // Appends up to aCount buffered bytes to aBytes without waiting for the
    // socket; aCount becomes the number taken.
    virtual void ReadBytes(TIdBytes& aBytes, int32_t& aCount) = 0;
    virtual void WriteBytes(const TIdBytes& aBytes) = 0;
    // The text and CR LF.
    virtual void WriteLine(const String& aText) = 0;
    // Group the bytes of one frame into one socket write.
    virtual void WriteBufferOpen() = 0;
    virtual void WriteBufferFlush() = 0;
    virtual void WriteBufferClose() = 0;
};

}  // namespace qzv
