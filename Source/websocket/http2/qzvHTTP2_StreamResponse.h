// What HTTP/2 keeps per connection beyond single frames: the SETTINGS frame
// with its parameters (RFC 9113 section 6.5), the stream identifier counter,
// the streams of a reading engine with the state machine of section 5.1,
// and the queue of DATA frames that a writing engine sends as the peer's
// flow-control windows allow (section 6.9).
//
// Violations raise TqzvHTTP2Exception, answered by GOAWAY unless the
// declaration says RST_STREAM.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "platform/rtl/Streams.h"
#include "websocket/http2/qzvHTTP2_Frame_Base.h"

namespace qzv {

//--- Resource strings ---------------------------------------------------------------

inline constexpr const char* RSHTTP2SettingsAckPayload =
    "When Settings FRAME has ACK enabled, payload must be empty.";
inline constexpr const char* RSHTTP2SettingsPayloadSize = "SETTINGS FRAME: Payload must be multiple of 6 octets.";
inline constexpr const char* RSHTTP2InvalidEnablePush = "Invalid value Enable Push";
inline constexpr const char* RSHTTP2InvalidInitialWindowSize = "Invalid Initial Window Size";
inline constexpr const char* RSHTTP2InvalidMaxFrameSize = "Invalid Max Frame Size";

inline constexpr const char* RSHTTP2IdleStream = "Idle Stream only accepts HEADERS or PUSHPROMISE frames.";
inline constexpr const char* RSHTTP2ReservedLocalStream =
    "Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
inline constexpr const char* RSHTTP2ReservedRemoteStream =
    "Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
inline constexpr const char* RSHTTP2HalfClosedRemoteStream =
    "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.";
inline constexpr const char* RSHTTP2ClosedStream = "Closed Stream only accepts PRIORITY, RST_STREAM or WINDOW_UPDATE Frames.";
inline constexpr const char* RSHTTP2StreamIdentifierOdd = "Received Stream Identifier is Odd.";
inline constexpr const char* RSHTTP2StreamIdentifierEven = "Received Stream Identifier is Even.";
inline constexpr const char* RSHTTP2HeadersAfterEndHeaders =
    "HEADER Frame cannot be received after receive EndHeaders = True.";
inline constexpr const char* RSHTTP2WindowSizeExceeded = "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
inline constexpr const char* RSHTTP2NoStreamIdentifierLeft = "No stream identifier is left on this connection.";

//--- Limits ---------------------------------------------------------------------------

// The largest flow-control window (RFC 9113 section 6.9.1).
inline constexpr int32_t KqzvHTTP2MaxWindowSize = 2147483647;
// The window of a connection and, until SETTINGS say otherwise, of a stream.
inline constexpr int32_t KqzvHTTP2DefaultWindowSize = 65535;
inline constexpr int32_t KqzvHTTP2MinMaxFrameSize = 16384;
inline constexpr int32_t KqzvHTTP2MaxMaxFrameSize = 16777215;
// "No limit" for the Integer settings.
inline constexpr int32_t KqzvHTTP2Unlimited = 2147483647;

//--- SETTINGS -------------------------------------------------------------------------

// The parameter identifiers of SETTINGS entries.
enum TqzvHTTP2SettingsIdentifier : uint16_t {
    h2siHeaderTableSize = 1,
    h2siEnablePush = 2,
    h2siMaxConcurrentStreams = 3,
    h2siInitialWindowSize = 4,
    h2siMaxFrameSize = 5,
    h2siMaxHeaderListSize = 6,
    h2siEnableConnectProtocol = 8
};

class TqzvHTTP2_Frame_Settings : public TqzvHTTP2_Frame_Base {
public:
    using TqzvHTTP2_Frame_Base::TqzvHTTP2_Frame_Base;

    // From another SETTINGS frame: ACK, the two Booleans and the five
    // Integers.
    void Assign(const TPersistent& aSource) override;
    // From aSource only the parameters its last parsed payload carried:
    // what a received SETTINGS frame changes.
    void AssignCarried(const TqzvHTTP2_Frame_Settings& aSource);
    // The last parsed payload had an entry for the parameter.
    bool Carries(TqzvHTTP2SettingsIdentifier aIdentifier) const { return (FCarried & (1u << aIdentifier)) != 0; }

    bool ACK() const { return FACK; }
    void SetACK(bool aValue) { FACK = aValue; }
    bool EnableConnectProtocol() const { return FEnableConnectProtocol; }
    void SetEnableConnectProtocol(bool aValue) { FEnableConnectProtocol = aValue; }
    bool EnablePush() const { return FEnablePush; }
    void SetEnablePush(bool aValue) { FEnablePush = aValue; }
    int32_t HeaderTableSize() const { return FHeaderTableSize; }
    void SetHeaderTableSize(int32_t aValue) { FHeaderTableSize = aValue; }
    int32_t InitialWindowSize() const { return FInitialWindowSize; }
    void SetInitialWindowSize(int32_t aValue) { FInitialWindowSize = aValue; }
    int32_t MaxConcurrentStreams() const { return FMaxConcurrentStreams; }
    void SetMaxConcurrentStreams(int32_t aValue) { FMaxConcurrentStreams = aValue; }
    int32_t MaxFrameSize() const { return FMaxFrameSize; }
    void SetMaxFrameSize(int32_t aValue) { FMaxFrameSize = aValue; }
    int32_t MaxHeaderListSize() const { return FMaxHeaderListSize; }
    void SetMaxHeaderListSize(int32_t aValue) { FMaxHeaderListSize = aValue; }

protected:
    void DoClearFlags() override { FACK = false; }
    // The protocol's defaults; nothing carried.
    void DoClear() override;
    void DoReadFlags(uint8_t aByte) override { FACK = (aByte & KqzvHTTP2FlagAck) != 0; }
    // Each entry in order, later ones overwriting earlier ones; unknown
    // identifiers are ignored. PROTOCOL_ERROR RSHTTP2InvalidEnablePush for
    // ENABLE_PUSH above 1 and RSHTTP2InvalidMaxFrameSize outside 16384 to
    // 16777215; FLOW_CONTROL_ERROR RSHTTP2InvalidInitialWindowSize above
    // 2^31 - 1. Values above 2^31 - 1 of the other Integers read as
    // 2^31 - 1.
    void DoReadPayload(const TIdBytes& aBytes) override;
    // FRAME_SIZE_ERROR RSHTTP2SettingsAckPayload for an ACK with a payload,
    // RSHTTP2SettingsPayloadSize for a length not a multiple of 6.
    void DoCheckPayload(const TIdBytes& aBytes) override;
    // With ACK an empty payload; otherwise an entry for each parameter that
    // differs from its default, in identifier order, on stream 0.
    void DoWriteBytes() override;

private:
    bool FACK = false;
    bool FEnableConnectProtocol = false;
    bool FEnablePush = true;
    int32_t FHeaderTableSize = 4096;
    int32_t FInitialWindowSize = KqzvHTTP2DefaultWindowSize;
    int32_t FMaxConcurrentStreams = KqzvHTTP2Unlimited;
    int32_t FMaxFrameSize = KqzvHTTP2MinMaxFrameSize;
    int32_t FMaxHeaderListSize = KqzvHTTP2Unlimited;
    // A bit per identifier of the last parsed payload.
    uint32_t FCarried = 0;
};

//--- Stream identifiers ----------------------------------------------------------------

// Hands out identifiers of new streams: 1, 3, 5, ... for the writing roles
// (requests of the local side), 2, 4, 6, ... for the reading roles (the
// streams the local side promises). Safe from any thread.
class TqzvHTTP2_StreamIdentifierCounter : public TObject, public IqzvHTTP2StreamIdentifierCounter {
public:
    explicit TqzvHTTP2_StreamIdentifierCounter(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}

    // Raises Exception RSHTTP2NoStreamIdentifierLeft once the range of
    // 31 bits is used up.
    int32_t GetNewIdentifier() override;

    // 0 before the first call.
    int32_t LastStreamIdentifier() const { return FLastStreamIdentifier.load(std::memory_order_acquire); }
    Th2FrameRole FrameRole() const { return FFrameRole; }

private:
    Th2FrameRole FFrameRole;
    std::atomic<int32_t> FLastStreamIdentifier{0};
};

// True for the roles that read frames.
inline bool IsReadingRole(Th2FrameRole aRole) { return aRole == h2frClientRead || aRole == h2frServerRead; }

//--- Streams of a reading engine ----------------------------------------------------------

// One stream of a reading engine. Its ID is the identifier in decimal. The
// state is read by other threads (the concurrent-stream count); everything
// else belongs to the engine's reading thread.
class TqzvHTTP2_StreamResponse : public TqzvQueueItemBase {
public:
    // aFrameRole: the engine's reading role, which decides the parity
    // rules.
    TqzvHTTP2_StreamResponse(int32_t aStreamIdentifier, Th2FrameRole aFrameRole);

    // Runs the state machine, then the parity rule, then records the frame:
    // DATA as Frame_Data, HEADERS as Frame_Headers, PUSH_PROMISE as
    // Frame_PushPromise; a WINDOW_UPDATE adds to WindowSize. A second
    // header block on a stream raises PROTOCOL_ERROR
    // RSHTTP2HeadersAfterEndHeaders (trailers are not taken). The state may
    // have changed when the parity rule raises.
    void AddFrame(Th2FrameType aFrameType, TqzvHTTP2_Frame_Base* aFrame);

    // Made on first use.
    TqzvHTTP2Request& Request();
    bool HasRequest() const { return FRequest != nullptr; }

    // The frames the engine keeps for the stream (not owned); null once the
    // stream's request has been delivered.
    TqzvHTTP2_Frame_Data* Frame_Data() const { return FFrame_Data; }
    void SetFrame_Data(TqzvHTTP2_Frame_Data* aValue) { FFrame_Data = aValue; }
    TqzvHTTP2_Frame_Headers* Frame_Headers() const { return FFrame_Headers; }
    void SetFrame_Headers(TqzvHTTP2_Frame_Headers* aValue) { FFrame_Headers = aValue; }
    TqzvHTTP2_Frame_PushPromise* Frame_PushPromise() const { return FFrame_PushPromise; }
    void SetFrame_PushPromise(TqzvHTTP2_Frame_PushPromise* aValue) { FFrame_PushPromise = aValue; }

    int32_t StreamIdentifier() const { return FStreamIdentifier; }
    Th2StreamState StreamState() const { return FStreamState.load(std::memory_order_acquire); }
    void SetStreamState(Th2StreamState aValue) { FStreamState.store(aValue, std::memory_order_release); }
    // The peer's window for the stream as announced in received frames
    // (initial value and WINDOW_UPDATE increments); the writing engine
    // keeps the window that bounds sends.
    int64_t WindowSize() const { return FWindowSize; }
    void SetWindowSize(int64_t aValue) { FWindowSize = aValue; }
    // Where a POST body goes; not owned.
    TStream* Post_Stream() const { return FPost_Stream; }
    void SetPost_Stream(TStream* aValue) { FPost_Stream = aValue; }
    // The stream's header block has been decoded.
    bool HeadersReceived() const { return FHeadersReceived; }
    void SetHeadersReceived(bool aValue) { FHeadersReceived = aValue; }
    // Opened by the peer (a request) rather than promised by the local side.
    bool PeerInitiated() const;
    // The state counts toward the concurrent streams.
    bool Active() const;

protected:
    // The state machine of RFC 9113 section 5.1 for a received frame.
    // Besides PRIORITY, a closed stream takes WINDOW_UPDATE and RST_STREAM
    // that were under way when it closed; anything else raises
    // STREAM_CLOSED RSHTTP2ClosedStream.
    virtual void UpdateStreamState(Th2FrameType aFrameType, TqzvHTTP2_Frame_Base* aFrame);
    // A frame that opens a stream must carry the peer's parity (odd for the
    // reading roles, even for the writing roles); a PUSH_PROMISE's promised
    // identifier the local side's. PRIORITY, RST_STREAM, WINDOW_UPDATE and
    // CONTINUATION pass, and so do DATA and HEADERS on a stream the peer
    // promised. PROTOCOL_ERROR RSHTTP2StreamIdentifierOdd or ...Even.
    virtual void CheckStreamIdentifier(Th2FrameType aFrameType, TqzvHTTP2_Frame_Base* aFrame);

private:
    int32_t FStreamIdentifier;
    Th2FrameRole FFrameRole;
    std::atomic<Th2StreamState> FStreamState{h2ssIdle};
    int64_t FWindowSize = KqzvHTTP2DefaultWindowSize;
    std::unique_ptr<TqzvHTTP2Request> FRequest;
    TqzvHTTP2_Frame_Data* FFrame_Data = nullptr;
    TqzvHTTP2_Frame_Headers* FFrame_Headers = nullptr;
    TqzvHTTP2_Frame_PushPromise* FFrame_PushPromise = nullptr;
    TStream* FPost_Stream = nullptr;
    bool FHeadersReceived = false;
    bool FPromisedByPeer = false;
};

// The streams of a reading engine; owns them. Each operation holds the
// list's lock.
class TqzvHTTP2_StreamResponses : public TqzvQueue {
public:
    explicit TqzvHTTP2_StreamResponses(Th2FrameRole aFrameRole = h2frServerRead) : FFrameRole(aFrameRole) {
        SetOwnObjects(true);
    }

    // The stream of aStreamIdentifier, made (idle, with aWindowSize) and
    // appended when missing; then its AddFrame with the frame.
    TqzvHTTP2_StreamResponse* AddFrame(int32_t aStreamIdentifier, Th2FrameType aFrameType,
                                       TqzvHTTP2_Frame_Base* aFrame, int64_t aWindowSize);
    // The stream of a request the local side sends or promises: the
    // existing one, or a new one with a copy of aRequest, open for a request
    // the local side sends (a writing or client role) and half closed
    // (remote) for a promise of the server, on which the peer sends
    // nothing.
    TqzvHTTP2_StreamResponse* AddRequest(int32_t aStreamIdentifier, const TqzvHTTP2Request& aRequest);
    // The stream or null.
    TqzvHTTP2_StreamResponse* GetStream(int32_t aStreamIdentifier);
    // Frees and removes the stream; False when there is none.
    bool DeleteStream(int32_t aStreamIdentifier);
    // The streams open or half closed; with aPeerInitiatedOnly only those
    // the peer opened, which its MAX_CONCURRENT_STREAMS limit counts.
    int32_t ConcurrentStreams(bool aPeerInitiatedOnly = false);

private:
    // Index of the stream in the locked list, searched from the newest; -1.
    static int32_t IndexOfStream(TList& aList, int32_t aStreamIdentifier);

    Th2FrameRole FFrameRole;
};

//--- The DATA flow-control queue of a writing engine --------------------------------------

// The send window of one stream (RFC 9113 section 6.9): the peer's initial
// window, plus its updates, minus the octets sent. It lives from the
// stream's start to the end of its sending.
struct TqzvHTTP2_SendWindow {
    int64_t WindowSize = KqzvHTTP2DefaultWindowSize;
};

// A DATA frame waiting for window. Its ID is the stream identifier.
class TqzvHTTP2_Write_Data_Frame : public TqzvQueueItemBase {
public:
    explicit TqzvHTTP2_Write_Data_Frame(Th2FrameRole aFrameRole) : FFrame_Data(aFrameRole) {}

    TqzvHTTP2_Frame_Data& Frame_Data() { return FFrame_Data; }
    // What may still be sent on the stream.
    int64_t WindowSize() const { return FWindow ? FWindow->WindowSize : 0; }
    int32_t StreamIdentifier() const { return FFrame_Data.StreamIdentifier(); }
    // Payload octets not sent yet.
    int64_t Remaining() const {
        return static_cast<int64_t>(FFrame_Data.Data().size()) - FFrame_Data.Offset();
    }

private:
    friend class TqzvHTTP2_Write_Data_Frames;
    TqzvHTTP2_Frame_Data FFrame_Data;
    // Shared with the queue's table: a stream's window outlives the table
    // entry while one of its items still waits.
    std::shared_ptr<TqzvHTTP2_SendWindow> FWindow;
};

// Called with the stream whose last DATA frame (END_STREAM) has gone out.
using TqzvHTTP2StreamEvent = std::function<void(TObject* Sender, int32_t aStreamIdentifier)>;

// Owns its items. A send never exceeds the smaller of the stream's and the
// connection's window; items go in queue order, a blocked one letting the
// next pass. Every operation holds the queue's lock, also while a send runs
// the frame's OnWriteBytes.
class TqzvHTTP2_Write_Data_Frames : public TqzvQueue {
public:
    TqzvHTTP2_Write_Data_Frames() { SetOwnObjects(true); }
    ~TqzvHTTP2_Write_Data_Frames() override;

    // Queues aFrame at the end (EndStream, Padded, StreamIdentifier and
    // OnWriteBytes copied, its Data moved) and sends what the windows
    // allow. A stream without a window yet gets aInitialWindowSize.
    void AddFrame(TqzvHTTP2_Frame_Data& aFrame, int64_t aInitialWindowSize);
    // Sends, in queue order, every item whose windows allow; an item whose
    // payload went out completely is freed.
    virtual void SendPendingFrames();
    // The same for the items of one stream.
    virtual void SendPendingFrame(int32_t aStreamIdentifier);
    // The peer's new initial window: every stream window moves by the
    // difference (RFC 9113 section 6.9.2); FLOW_CONTROL_ERROR
    // RSHTTP2WindowSizeExceeded when one passes 2^31 - 1.
    virtual void ApplyInitialWindowSize(int32_t aValue);
    // A WINDOW_UPDATE: stream 0 grows the connection window (past
    // 2^31 - 1: FLOW_CONTROL_ERROR RSHTTP2WindowSizeExceeded, GOAWAY),
    // another stream its window when it has one (past 2^31 - 1: the same,
    // RST_STREAM on that stream). True when a window changed.
    virtual bool AddWindowSize(int32_t aStreamIdentifier, int32_t aIncrement);

    // A stream the peer opened or the local side promised gets its window,
    // so that updates sent before its first DATA count.
    void OpenStream(int32_t aStreamIdentifier);
    // A reset stream: its items and its window go.
    void DropStream(int32_t aStreamIdentifier);

    int32_t InitialWindowSize() const { return FInitialWindowSize; }
    // Stores and applies the value; sends what a larger window allows.
    void SetInitialWindowSize(int32_t aValue);
    int64_t ConnectionWindowSize();
    // The stream's send window; false when it has none.
    bool StreamWindowSize(int32_t aStreamIdentifier, int64_t& aWindowSize);
    // Streams with a window (for tests of the queue's bookkeeping).
    int32_t WindowCount();

    TqzvHTTP2StreamEvent OnStreamEnd;

private:
    // Sends what the windows allow of the item; true when it is done.
    bool SendItem(TqzvHTTP2_Write_Data_Frame& aItem);
    // Sends items (of aStreamIdentifier, or of every stream for 0) with the
    // queue locked.
    void SendLocked(TList& aList, int32_t aStreamIdentifier);
    const std::shared_ptr<TqzvHTTP2_SendWindow>& WindowOf(int32_t aStreamIdentifier, int64_t aInitialWindowSize);

    int32_t FInitialWindowSize = KqzvHTTP2DefaultWindowSize;
    int64_t FConnectionWindowSize = KqzvHTTP2DefaultWindowSize;
    std::unordered_map<int32_t, std::shared_ptr<TqzvHTTP2_SendWindow>> FWindows;
};

}  // namespace qzv
