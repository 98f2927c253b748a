// The HTTP/2 frame engine of one direction of one connection.
//
// A reading engine takes the octets received on the connection, cuts them
// into frames (resumably: the octets may come in pieces of any size), runs
// the header-level checks, collects header blocks and bodies per stream,
// keeps the streams and the receive windows, and reports through events. A
// writing engine owns the frame objects the connection fills and sends, the
// HPACK encoder, the identifier counter for new streams and the DATA
// flow-control queue.
//
// A reading engine is used by one thread (the connection's reader); only
// EndStreamLocal, the stream list and the counter may be used from others.
// A writing engine is used under its connection's write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "websocket/http2/qzvHTTP2_StreamResponse.h"

namespace qzv {

//--- Resource strings -----------------------------------------------------------------

inline constexpr const char* RSHTTP2UnknownInHeaderBlock = "UNKNOWN frame must be preceded by Frame with no EndHeaders.";
inline constexpr const char* RSHTTP2FrameTooLarge = "Frame size greater than MaxFrameSize: ";
inline constexpr const char* RSHTTP2PingSize = "PING FRAME: Frame size must be 8 octets.";
inline constexpr const char* RSHTTP2LowerThanLast = "StreamIdentifier is lower than LAST Stream Received.";
inline constexpr const char* RSHTTP2UnexpectedStream = "StreamIdentifier is Unexpected.";
inline constexpr const char* RSHTTP2ContinuationSequence =
    "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.";
inline constexpr const char* RSHTTP2ContinuationWithoutBlock =
    "CONTINUATION frame must be preceded by Frame with no EndHeaders.";
inline constexpr const char* RSHTTP2DataStreamZero = "DATA FRAME: Stream Identifier can not be zero.";
inline constexpr const char* RSHTTP2DataStreamClosed = "DATA FRAME: Stream Identifier already closed.";
inline constexpr const char* RSHTTP2HeadersStreamZero = "HEADER FRAME: Stream Identifier can not be zero.";
inline constexpr const char* RSHTTP2HeadersStreamClosed = "HEADER FRAME: Stream Identifier already closed.";
inline constexpr const char* RSHTTP2PriorityStreamZero = "PRIORITY FRAME: Stream Identifier can not be zero.";
inline constexpr const char* RSHTTP2RSTStreamStreamZero = "RST_STREAM FRAME: Stream Identifier can not be zero.";
inline constexpr const char* RSHTTP2SettingsStream = "SETTINGS FRAME: Stream Identifier can not be greater than zero.";
inline constexpr const char* RSHTTP2PushPromiseStreamZero = "PUSH PROMISE FRAME: Stream Identifier can not be zero.";
inline constexpr const char* RSHTTP2PingStream = "PING FRAME: Stream Identifier can not be greater than zero.";
inline constexpr const char* RSHTTP2GoAwayStream = "GO AWAY: Stream Identifier can not be greater than zero.";
inline constexpr const char* RSHTTP2ContinuationStreamZero = "CONTINUATION FRAME: Stream Identifier can not be zero.";
inline constexpr const char* RSHTTP2ContentLength = "CONTENT-LENGTH is not equal the DATA frame payload length";
inline constexpr const char* RSHTTP2ConcurrentStreams = "CONCURRENT STREAM limit has been exceeded.";
inline constexpr const char* RSHTTP2PushPromiseToServer = "PUSH PROMISE FRAME: a client cannot push.";
inline constexpr const char* RSHTTP2HeaderBlockTooLarge = "HEADER block larger than %d octets.";
inline constexpr const char* RSHTTP2ConnectionWindowExceeded =
    "DATA FRAME: more octets than the connection window allows.";
inline constexpr const char* RSHTTP2StreamWindowExceeded = "DATA FRAME: more octets than the stream window allows.";
inline constexpr const char* RSHTTP2BodyTooLarge = "DATA FRAME: body larger than %d octets.";

//--- Limits -------------------------------------------------------------------------------

// The largest header block, HEADERS or PUSH_PROMISE fragment and every
// CONTINUATION fragment together (each CONTINUATION also counts its 9-octet
// header, so that empty ones cannot go on without end): the HPACK list
// cap's default.
inline constexpr int32_t KqzvHTTP2DefaultMaxHeaderBlockSize = KqzvHPackDefaultMaxHeaderListSize;
// The largest body a reading engine keeps in memory for one stream (a
// post stream takes any size).
inline constexpr int32_t KqzvHTTP2DefaultMaxBodySize = 16 * 1024 * 1024;
// How many streams the reading engine remembers it has reset, so that the
// peer's frames already under way on them are dropped without an error.
inline constexpr size_t KqzvHTTP2ResetStreamsKept = 128;

//--- Types ------------------------------------------------------------------------------------

// What the reader waits for:
//   h2rsHeader       the 9-octet frame header; then h2rsPayload.
//   h2rsPayload      FrameLength payload octets; the frame is handled, then
//                    h2rsHeader.
//   h2rsHeaderWait,  the same, after the buffer ran short: the next
//   h2rsPayloadWait  ReadBytes goes on there.
enum TqzvHTTP2ReadState : uint8_t { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };

// The last frame header read.
struct TqzvHTTP2_Frame_Record {
    Th2FrameType FrameType = h2ftUNKNOWN;
    int32_t StreamIdentifier = 0;
    bool EndHeaders = false;
};

// A frame of one stream and type being received: a header block being
// collected or a body. Its ID is the stream identifier, "_" and the type
// ordinal ("3_1" for the HEADERS of stream 3).
class TqzvHTTP2_Read_Stream_Frame : public TqzvQueueItemBase {
public:
    TqzvHTTP2_Read_Stream_Frame(int32_t aStreamIdentifier, Th2FrameType aFrameType);

    // Empties the payload; FrameLength and Offset 0, WindowSize 65535.
    void Clear();

    // Owned.
    TqzvHTTP2_Frame_Base* Frame() const { return FFrame.get(); }
    void SetFrame(TqzvHTTP2_Frame_Base* aFrame) { FFrame.reset(aFrame); }
    Th2FrameType FrameType() const { return FFrameType; }
    int32_t StreamIdentifier() const { return FStreamIdentifier; }
    // The payload octets received under this ID.
    int64_t FrameLength = 0;
    int32_t Offset = 0;
    // A header block's HEADERS or PUSH_PROMISE payload, as received.
    TIdBytes PayLoad;
    // The CONTINUATION fragments that follow it.
    TIdBytes Continuation;
    // For a body: the stream's receive window left, and the window it
    // started with.
    int64_t WindowSize = KqzvHTTP2DefaultWindowSize;
    int64_t InitialWindowSize = KqzvHTTP2DefaultWindowSize;

private:
    int32_t FStreamIdentifier;
    Th2FrameType FFrameType;
    std::unique_ptr<TqzvHTTP2_Frame_Base> FFrame;
};

// Owns its items.
class TqzvHTTP2_Read_Stream_Frames : public TqzvQueue {
public:
    TqzvHTTP2_Read_Stream_Frames() { SetOwnObjects(true); }
    // The item of that stream and type, or null.
    TqzvHTTP2_Read_Stream_Frame* Find(int32_t aStreamIdentifier, Th2FrameType aFrameType);
    // Frees and removes it; False when there is none.
    bool Delete(int32_t aStreamIdentifier, Th2FrameType aFrameType);
};

//--- Events -----------------------------------------------------------------------------------

using TqzvHTTP2ReadFrameDataEvent = std::function<void(TObject* Sender, TqzvHTTP2_Frame_Data* Frame)>;
using TqzvHTTP2ReadFrameHeadersEvent = std::function<void(TObject* Sender, TqzvHTTP2_Frame_Headers* Frame)>;
using TqzvHTTP2ReadFramePriorityEvent = std::function<void(TObject* Sender, TqzvHTTP2_Frame_Priority* Frame)>;
using TqzvHTTP2ReadFrameRSTStreamEvent = std::function<void(TObject* Sender, TqzvHTTP2_Frame_RSTStream* Frame)>;
using TqzvHTTP2ReadFrameSettingsEvent = std::function<void(TObject* Sender, TqzvHTTP2_Frame_Settings* Frame)>;
using TqzvHTTP2ReadFramePushPromiseEvent =
    std::function<void(TObject* Sender, TqzvHTTP2_Frame_PushPromise* Frame)>;
using TqzvHTTP2ReadFramePingEvent = std::function<void(TObject* Sender, TqzvHTTP2_Frame_Ping* Frame)>;
using TqzvHTTP2ReadFrameGoAwayEvent = std::function<void(TObject* Sender, TqzvHTTP2_Frame_GoAway* Frame)>;
using TqzvHTTP2ReadFrameWindowUpdateEvent =
    std::function<void(TObject* Sender, TqzvHTTP2_Frame_WindowUpdate* Frame)>;
using TqzvHTTP2ReadFrameContinuationEvent =
    std::function<void(TObject* Sender, TqzvHTTP2_Frame_Continuation* Frame)>;
// A complete request or response.
using TqzvHTTP2ReadResponseEvent = std::function<void(TObject* Sender, TqzvHTTP2_StreamResponse* Stream)>;
// One DATA frame's data as it arrives.
using TqzvHTTP2ReadResponseFragmentEvent =
    std::function<void(TObject* Sender, TqzvHTTP2_StreamResponse* Stream, const TIdBytes& aBytes)>;
// Asks for a stream that takes a POST body (not owned by the engine).
using TqzvHTTP2ReadCreatePostStreamEvent =
    std::function<void(TObject* Sender, TStrings& aHeaders, TStream*& Stream)>;
using TqzvHTTP2ReadDonePostStreamEvent = std::function<void(TObject* Sender, TStrings& aHeaders, TStream* aStream)>;

//--- The engine -----------------------------------------------------------------------------------

class TqzvHTTP2_Frame : public TObject {
public:
    explicit TqzvHTTP2_Frame(Th2FrameRole aFrameRole = h2frServerRead);
    ~TqzvHTTP2_Frame() override;

    //--- Reading

    // Feeds received octets and handles every frame they complete. A
    // violation raises TqzvHTTP2Exception (GOAWAY, or RST_STREAM for a
    // stream error), a decoding error of HPACK a plain exception, an event
    // what its handler raises; the octets of the frame being handled are
    // consumed then, and a call with no octets goes on with the rest.
    void ReadBytes(const TIdBytes& aBytes);
    void ReadBytes(const uint8_t* aBytes, size_t aLength);

    //--- Writing

    // Writes the frame object of FrameType when it is HEADERS, RST_STREAM,
    // PING or GOAWAY.
    void WriteBytes() { DoWriteFrame(); }

    //--- Streams

    void AddClosedStream(int32_t aStreamIdentifier) { FClosedStream = aStreamIdentifier; }
    bool IsClosedStream(int32_t aStreamIdentifier) const { return aStreamIdentifier == FClosedStream; }
    // A stream for a request the local side sends or promises.
    TqzvHTTP2_StreamResponse* AddStreamRequest(int32_t aStreamIdentifier, const TqzvHTTP2Request& aRequest);
    TqzvHTTP2_StreamResponse* GetStreamResponse(int32_t aStreamIdentifier);
    // Nothing for 0.
    void DeleteStreamRequest(int32_t aStreamIdentifier);
    void DeleteReadStreamFrameById(const String& aId);
    // The state of any stream: a stream no longer listed is closed when
    // its identifier is at or below the highest one its side has opened,
    // idle otherwise.
    Th2StreamState StreamStateOf(int32_t aStreamIdentifier);
    // The local side has sent END_STREAM on the stream: the reader moves it
    // to half closed (local) or closed before it reads on. Safe from any
    // thread.
    void EndStreamLocal(int32_t aStreamIdentifier);
    // The local side has reset the stream: it goes, and frames the peer
    // sent before learning of it are dropped.
    void ResetStream(int32_t aStreamIdentifier);

    //--- Flow control of sent DATA

    void SetWriteDataFramesInitialWindowSize(int32_t aValue);
    // Adds the increment; sends what the larger window allows.
    void SetWriteDataFramesWindowSize(int32_t aStreamIdentifier, int32_t aWindowSizeIncrement);
    void OpenWriteStream(int32_t aStreamIdentifier) { WriteDataFrames().OpenStream(aStreamIdentifier); }
    void DropWriteStream(int32_t aStreamIdentifier) { WriteDataFrames().DropStream(aStreamIdentifier); }

    //--- Parts (the frame objects are made on first use with the role)

    TqzvHTTP2_StreamIdentifierCounter& StreamIdentifierCounter() { return *FStreamIdentifierCounter; }
    TqzvHTTP2_HPACK& HPACK() { return FHPACK; }
    TqzvHTTP2_StreamResponses& Streams() { return *FStreams; }
    TqzvHTTP2_Write_Data_Frames& WriteDataFrames() { return FWriteDataFrames; }
    TqzvHTTP2_Read_Stream_Frames& ReadStreamFrames() { return FReadStreamFrames; }
    TqzvHTTP2_Frame_Continuation& Frame_Continuation();
    TqzvHTTP2_Frame_Data& Frame_Data();
    TqzvHTTP2_Frame_GoAway& Frame_GoAway();
    TqzvHTTP2_Frame_Headers& Frame_Headers();
    TqzvHTTP2_Frame_Ping& Frame_Ping();
    TqzvHTTP2_Frame_Priority& Frame_Priority();
    TqzvHTTP2_Frame_PushPromise& Frame_PushPromise();
    TqzvHTTP2_Frame_RSTStream& Frame_RSTStream();
    TqzvHTTP2_Frame_Settings& Frame_Settings();
    TqzvHTTP2_Frame_WindowUpdate& Frame_WindowUpdate();

    //--- Properties

    Th2FrameType FrameType() const { return FFrameType; }
    void SetFrameType(Th2FrameType aValue) { FFrameType = aValue; }
    int32_t FrameLength() const { return FFrameLength; }
    // The largest payload accepted: the local MAX_FRAME_SIZE.
    int32_t MaxFrameSize() const { return FMaxFrameSize; }
    void SetMaxFrameSize(int32_t aValue) { FMaxFrameSize = aValue; }
    int32_t MinFrameSize() const { return KqzvHTTP2MinMaxFrameSize; }
    int32_t StreamIdentifier() const { return FStreamIdentifier; }
    Th2FrameRole FrameRole() const { return FFrameRole; }
    // Before any other use.
    void SetFrameRole(Th2FrameRole aValue);
    // KqzvHTTP2Unlimited: no limit.
    int32_t MaxConcurrentStreams() const { return FMaxConcurrentStreams; }
    void SetMaxConcurrentStreams(int32_t aValue) { FMaxConcurrentStreams = aValue; }
    Th2FragmentedData FragmentedData() const { return FFragmentedData; }
    void SetFragmentedData(Th2FragmentedData aValue) { FFragmentedData = aValue; }
    int32_t LastStreamIdentifierRecv() const { return FLastStreamIdentifierRecv; }
    TqzvHTTP2ReadState ReadState() const { return FReadState; }
    const TqzvHTTP2_Frame_Record& LastFrame() const { return FLastFrame; }
    // The connection's receive window left.
    int64_t ReadWindowSize() const { return FReadWindowSize; }
    // The local INITIAL_WINDOW_SIZE: every stream's receive window.
    int32_t LocalInitialWindowSize() const { return FLocalInitialWindowSize; }
    void SetLocalInitialWindowSize(int32_t aValue) { FLocalInitialWindowSize = aValue; }
    int32_t MaxBodySize() const { return FMaxBodySize; }
    void SetMaxBodySize(int32_t aValue) { FMaxBodySize = aValue; }
    int32_t MaxHeaderBlockSize() const { return FMaxHeaderBlockSize; }
    void SetMaxHeaderBlockSize(int32_t aValue) { FMaxHeaderBlockSize = aValue; }

    //--- Events

    TqzvHTTP2WriteBytesEvent OnWriteBytes;
    TqzvHTTP2ReadFrameDataEvent OnReadFrameData;
    TqzvHTTP2ReadFrameHeadersEvent OnReadFrameHeaders;
    TqzvHTTP2ReadFramePriorityEvent OnReadFramePriority;
    TqzvHTTP2ReadFrameRSTStreamEvent OnReadFrameRSTStream;
    TqzvHTTP2ReadFrameSettingsEvent OnReadFrameSettings;
    TqzvHTTP2ReadFramePushPromiseEvent OnReadFramePushPromise;
    TqzvHTTP2ReadFramePingEvent OnReadFramePing;
    TqzvHTTP2ReadFrameGoAwayEvent OnReadFrameGoAway;
    TqzvHTTP2ReadFrameWindowUpdateEvent OnReadFrameWindowUpdate;
    TqzvHTTP2ReadFrameContinuationEvent OnReadFrameContinuation;
    TqzvHTTP2ReadResponseEvent OnReadStreamResponse;
    TqzvHTTP2ReadResponseFragmentEvent OnReadStreamResponseFragment;
    TqzvHTTP2ReadCreatePostStreamEvent OnReadCreatePostStream;
    TqzvHTTP2ReadDonePostStreamEvent OnReadDonePostStream;
    // A writing engine has sent END_STREAM on the stream (HEADERS or the
    // last DATA frame).
    TqzvHTTP2StreamEvent OnWriteStreamEnd;

protected:
    virtual void DoClearHeader();
    virtual void DoReadStep();
    virtual void DoWriteFrame();
    virtual void DoReadFrameData(TqzvHTTP2_Frame_Data* aFrame);
    virtual void DoReadFrameHeaders(TqzvHTTP2_Frame_Headers* aFrame);
    virtual void DoReadFrameRSTStream(TqzvHTTP2_Frame_RSTStream* aFrame);
    virtual void DoReadFrameSettings(TqzvHTTP2_Frame_Settings* aFrame);
    virtual void DoReadFramePushPromise(TqzvHTTP2_Frame_PushPromise* aFrame);
    virtual void DoReadFramePing(TqzvHTTP2_Frame_Ping* aFrame);
    virtual void DoReadFrameGoAway(TqzvHTTP2_Frame_GoAway* aFrame);
    virtual void DoReadFrameWindowUpdate(TqzvHTTP2_Frame_WindowUpdate* aFrame);
    virtual void DoReadFrameContinuation(TqzvHTTP2_Frame_Continuation* aFrame);
    // Checks the content length, then OnReadStreamResponse.
    virtual void DoReadStreamResponse(TqzvHTTP2_StreamResponse* aStream);
    virtual void DoReadStreamResponseFragment(TqzvHTTP2_StreamResponse* aStream, const TIdBytes& aBytes);
    virtual void DoWriteBytes(TObject* Sender, const TIdBytes& aBytes);
    // Queues the DATA frame with the peer's initial window.
    virtual void DoWriteDataFrame(TObject* Sender);
    virtual void DoWriteStreamEnd(int32_t aStreamIdentifier);
    void DoReadFramePriority(TqzvHTTP2_Frame_Priority* aFrame);

private:
    // The header block being collected, and the stream it belongs to.
    struct TBlock {
        bool Open = false;
        // A block on a stream reset by the local side: decoded only to keep
        // the HPACK state, then dropped.
        bool Discard = false;
        Th2FrameType FrameType = h2ftHEADERS;
        int32_t StreamIdentifier = 0;
        int64_t Size = 0;
        TIdBytes Octets;  // of a dropped block
    };

    void ReadHeader(const uint8_t* aHeader);
    void CheckStreamOrder();
    void CheckFrameStream();
    void CheckBlockSequence();
    void HandlePayload(const TIdBytes& aPayload);
    void HandleData(const TIdBytes& aPayload);
    void HandleHeaders(const TIdBytes& aPayload);
    void HandlePushPromise(const TIdBytes& aPayload);
    void HandleRSTStream(const TIdBytes& aPayload);
    void HandleWindowUpdate(const TIdBytes& aPayload);
    void HandleContinuation(const TIdBytes& aPayload);
    void CompleteHeaders(TqzvHTTP2_Read_Stream_Frame& aRead);
    void CompletePushPromise(TqzvHTTP2_Read_Stream_Frame& aRead);
    void AfterHeaders(TqzvHTTP2_StreamResponse& aStream, TqzvHTTP2_Frame_Headers& aFrame);
    // The request or response is complete: delivered, then its data freed.
    void FinishStream(TqzvHTTP2_StreamResponse& aStream);
    void ReleaseStreamData(TqzvHTTP2_StreamResponse& aStream);
    void DropStream(TqzvHTTP2_StreamResponse& aStream);
    // Counts a fragment against the block cap.
    void AddToBlock(int64_t aOctets);
    void OpenBlock(Th2FrameType aFrameType, bool aDiscard);
    void CheckConcurrentStreams();
    void ApplyLocalEnds();
    bool IsResetByUs(int32_t aStreamIdentifier) const;
    // The increment that reopens the connection window once half of it is
    // taken (0 before that, and without OnWriteBytes).
    int32_t ConnectionWindowIncrement();
    void WriteWindowUpdates(int32_t aConnectionIncrement, int32_t aStreamIdentifier, int32_t aStreamIncrement);
    int64_t StreamReceiveWindow() const;
    TqzvHTTP2_Frame_Headers* NewHeadersFrame();
    TqzvHTTP2_Frame_PushPromise* NewPushPromiseFrame();
    template <class T>
    T& Singleton(std::unique_ptr<T>& aSlot);

    Th2FrameRole FFrameRole;
    std::unique_ptr<TqzvHTTP2_StreamIdentifierCounter> FStreamIdentifierCounter;
    TqzvHTTP2_HPACK FHPACK;
    std::unique_ptr<TqzvHTTP2_StreamResponses> FStreams;
    TqzvHTTP2_Write_Data_Frames FWriteDataFrames;
    TqzvHTTP2_Read_Stream_Frames FReadStreamFrames;
    int32_t FClosedStream = 0;
    int64_t FReadWindowSize = KqzvHTTP2DefaultWindowSize;
    int64_t FReadConsumed = 0;
    TqzvHTTP2_Frame_Record FLastFrame;
    TIdBytes FReadBuffer;
    size_t FReadPosition = 0;
    TIdBytes FPayload;
    TqzvHTTP2ReadState FReadState = h2rsHeader;

    std::unique_ptr<TqzvHTTP2_Frame_Continuation> FFrame_Continuation;
    std::unique_ptr<TqzvHTTP2_Frame_Data> FFrame_Data;
    std::unique_ptr<TqzvHTTP2_Frame_GoAway> FFrame_GoAway;
    std::unique_ptr<TqzvHTTP2_Frame_Headers> FFrame_Headers;
    std::unique_ptr<TqzvHTTP2_Frame_Ping> FFrame_Ping;
    std::unique_ptr<TqzvHTTP2_Frame_Priority> FFrame_Priority;
    std::unique_ptr<TqzvHTTP2_Frame_PushPromise> FFrame_PushPromise;
    std::unique_ptr<TqzvHTTP2_Frame_RSTStream> FFrame_RSTStream;
    std::unique_ptr<TqzvHTTP2_Frame_Settings> FFrame_Settings;
    std::unique_ptr<TqzvHTTP2_Frame_WindowUpdate> FFrame_WindowUpdate;

    Th2FrameType FFrameType = h2ftUNKNOWN;
    int32_t FFrameLength = 0;
    uint8_t FFlags = 0;
    int32_t FMaxFrameSize = KqzvHTTP2MinMaxFrameSize;
    int32_t FStreamIdentifier = 0;
    int32_t FLastStreamIdentifierRecv = 0;
    int32_t FMaxConcurrentStreams = KqzvHTTP2Unlimited;
    Th2FragmentedData FFragmentedData = h2fdOnlyBuffer;
    int32_t FLocalInitialWindowSize = KqzvHTTP2DefaultWindowSize;
    bool FLocalSettingsAcknowledged = false;
    int32_t FMaxBodySize = KqzvHTTP2DefaultMaxBodySize;
    int32_t FMaxHeaderBlockSize = KqzvHTTP2DefaultMaxHeaderBlockSize;
    TBlock FBlock;
    std::deque<int32_t> FResetStreams;

    std::mutex FLocalEndsLock;
    std::vector<int32_t> FLocalEnds;
    std::atomic<bool> FLocalEndsPending{false};
};

}  // namespace qzv
