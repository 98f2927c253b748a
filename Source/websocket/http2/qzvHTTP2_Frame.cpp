/*
 * Turns a stream of HTTP/2 octets into checked frames, stream states and events, and sends written
 * frames out through one callback. ReadBytes buffers the input and DoReadStep takes a frame header
 * and its payload in turn: ReadHeader checks the header, then HandlePayload passes the payload to
 * the code for its type. The handlers share FStreams for stream states, FReadStreamFrames, which
 * owns the frames those streams point at, FBlock for the header block in progress, and FHPACK,
 * whose state depends on blocks being decoded in arrival order. Violations leave as exceptions
 * that say whether the connection or one stream is to end. Pointers held by a stream must be
 * cleared before the frames behind them are deleted.
 */
#include "websocket/http2/qzvHTTP2_Frame.h"

#include <algorithm>
#include <cstring>

namespace qzv {

namespace {

// The defaults describe a connection error: GOAWAY and stream 0. An error that ends one stream
// must pass h2errRST_STREAM and that stream's identifier.
[[noreturn]] void Raise(Th2ErrorCodes aCode, const String& aMessage, Th2ErrorResponse aResponse = h2errGO_AWAY,
                        int32_t aStream = 0) {
    throw TqzvHTTP2Exception(aCode, aMessage, aResponse, aStream);
}

[[noreturn]] void ProtocolError(const String& aMessage) { Raise(h2erPROTOCOL_ERROR, aMessage); }

// These types carry pieces of an HPACK block, so only for them does CheckBlockSequence look at the
// END_HEADERS flag.
bool IsBlockType(Th2FrameType aType) {
    return aType == h2ftHEADERS || aType == h2ftPUSH_PROMISE || aType == h2ftCONTINUATION;
}

// Where the header block fragment of a checked HEADERS or PUSH_PROMISE
// payload lies: after the pad length octet and the priority fields or the
// promised identifier, before the padding.
struct TFragment {
    size_t Start = 0;
    size_t End = 0;
    size_t Length() const { return End - Start; }
};

// For a 20 octet HEADERS payload with a pad length of 4 and priority fields, Start is 1 + 5 = 6,
// End is 20 - 4 = 16 and Length is 10. CheckPayload must have run first: the sizes are unsigned,
// so padding that reaches into the fields would make Length wrap.
TFragment FragmentOf(const TIdBytes& aPayload, bool aPadded, size_t aFields) {
    TFragment F;
    F.Start = (aPadded ? 1 : 0) + aFields;
    F.End = aPayload.size() - (aPadded ? aPayload[0] : 0);
    return F;
}

// Appends to what aOut already holds, so that a connection update and a stream update can leave in
// one write.
void AppendWindowUpdate(TIdBytes& aOut, int32_t aStream, int32_t aIncrement) {
    const size_t P = aOut.size();
    // The buffer grows before any pointer into it is taken, because resize may move it.
    aOut.resize(P + KqzvHTTP2FrameHeaderSize + 4);
    WriteFrameHeader(aOut.data() + P, 4, h2ftWINDOW_UPDATE, 0, aStream);
    uint8_t* V = aOut.data() + P + KqzvHTTP2FrameHeaderSize;
    // The increment goes out in network order: 32768 becomes 00 00 80 00.
    V[0] = uint8_t(uint32_t(aIncrement) >> 24);
    V[1] = uint8_t(aIncrement >> 16);
    V[2] = uint8_t(aIncrement >> 8);
    V[3] = uint8_t(aIncrement);
}

}  // namespace

//--- Read-stream frames -------------------------------------------------------------------

TqzvHTTP2_Read_Stream_Frame::TqzvHTTP2_Read_Stream_Frame(int32_t aStreamIdentifier, Th2FrameType aFrameType)
    : FStreamIdentifier(aStreamIdentifier), FFrameType(aFrameType) {
    SetID(IntToStr(aStreamIdentifier) + "_" + IntToStr(static_cast<int32_t>(aFrameType)));
}

// The frame itself, the identifiers and InitialWindowSize are left as they are.
void TqzvHTTP2_Read_Stream_Frame::Clear() {
    PayLoad.clear();
    Continuation.clear();
    FrameLength = 0;
    Offset = 0;
    WindowSize = KqzvHTTP2DefaultWindowSize;
}

// The lock covers only the search. The pointer handed back stays usable until the entry is
// deleted, so callers must not hold it across a call that may release the stream's data.
TqzvHTTP2_Read_Stream_Frame* TqzvHTTP2_Read_Stream_Frames::Find(int32_t aStreamIdentifier, Th2FrameType aFrameType) {
    TThreadListLock L(*this);
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        auto* R = static_cast<TqzvHTTP2_Read_Stream_Frame*>(EntryOf(*L, I));
        if (R->StreamIdentifier() == aStreamIdentifier && R->FrameType() == aFrameType) return R;
    }
    return nullptr;
}

// Removes one match at most and returns false when there is none, which lets ReleaseStreamData
// call it for types the stream never received.
bool TqzvHTTP2_Read_Stream_Frames::Delete(int32_t aStreamIdentifier, Th2FrameType aFrameType) {
    TThreadListLock L(*this);
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        auto* R = static_cast<TqzvHTTP2_Read_Stream_Frame*>(EntryOf(*L, I));
        if (R->StreamIdentifier() == aStreamIdentifier && R->FrameType() == aFrameType) {
            RemoveEntry(*L, I);
            return true;
        }
    }
    return false;
}

//--- Construction and parts ------------------------------------------------------------------

TqzvHTTP2_Frame::TqzvHTTP2_Frame(Th2FrameRole aFrameRole)
    : FFrameRole(aFrameRole),
      FStreamIdentifierCounter(std::make_unique<TqzvHTTP2_StreamIdentifierCounter>(aFrameRole)),
      FStreams(std::make_unique<TqzvHTTP2_StreamResponses>(aFrameRole)) {
    // The end of a stream whose last frame is queued DATA is reported from here; a stream that
    // ends with its HEADERS is reported by the handler set in Frame_Headers.
    FWriteDataFrames.OnStreamEnd = [this](TObject*, int32_t aStream) { DoWriteStreamEnd(aStream); };
}

TqzvHTTP2_Frame::~TqzvHTTP2_Frame() {
    // Streams point at the frames the read-stream frames own.
    FStreams->Clear();
    FReadStreamFrames.Clear();
    FWriteDataFrames.Clear();
}

// Stream numbering and the stream list both depend on the role, so both start afresh and the
// streams known so far are gone.
void TqzvHTTP2_Frame::SetFrameRole(Th2FrameRole aValue) {
    FFrameRole = aValue;
    FStreamIdentifierCounter = std::make_unique<TqzvHTTP2_StreamIdentifierCounter>(aValue);
    FStreams = std::make_unique<TqzvHTTP2_StreamResponses>(aValue);
}

// Makes the frame object for a type on first use, with the role held at that moment, and joins its
// output to DoWriteBytes. The one object then serves every later frame of that type, so its
// contents last only until the next one is read or written.
template <class T>
T& TqzvHTTP2_Frame::Singleton(std::unique_ptr<T>& aSlot) {
    if (!aSlot) {
        aSlot = std::make_unique<T>(FFrameRole);
        aSlot->OnWriteBytes = [this](TObject* S, const TIdBytes& B) { DoWriteBytes(S, B); };
    }
    return *aSlot;
}

TqzvHTTP2_Frame_Continuation& TqzvHTTP2_Frame::Frame_Continuation() { return Singleton(FFrame_Continuation); }
TqzvHTTP2_Frame_GoAway& TqzvHTTP2_Frame::Frame_GoAway() { return Singleton(FFrame_GoAway); }
TqzvHTTP2_Frame_Ping& TqzvHTTP2_Frame::Frame_Ping() { return Singleton(FFrame_Ping); }
TqzvHTTP2_Frame_Priority& TqzvHTTP2_Frame::Frame_Priority() { return Singleton(FFrame_Priority); }
TqzvHTTP2_Frame_RSTStream& TqzvHTTP2_Frame::Frame_RSTStream() { return Singleton(FFrame_RSTStream); }
TqzvHTTP2_Frame_Settings& TqzvHTTP2_Frame::Frame_Settings() { return Singleton(FFrame_Settings); }
TqzvHTTP2_Frame_WindowUpdate& TqzvHTTP2_Frame::Frame_WindowUpdate() { return Singleton(FFrame_WindowUpdate); }

// DATA needs a second handler, because its frames go through the FWriteDataFrames queue, where the
// send windows can hold them back.
TqzvHTTP2_Frame_Data& TqzvHTTP2_Frame::Frame_Data() {
    if (!FFrame_Data) {
        Singleton(FFrame_Data);
        FFrame_Data->OnWriteDataFrame = [this](TObject* S) { DoWriteDataFrame(S); };
    }
    return *FFrame_Data;
}

// The caller owns the result. Each headers and push promise frame is given the same FHPACK, since
// HPACK keeps one compression state for the whole connection, and the same identifier counter.
TqzvHTTP2_Frame_Headers* TqzvHTTP2_Frame::NewHeadersFrame() {
    return new TqzvHTTP2_Frame_Headers(&FHPACK, FFrameRole, FStreamIdentifierCounter.get());
}

TqzvHTTP2_Frame_PushPromise* TqzvHTTP2_Frame::NewPushPromiseFrame() {
    return new TqzvHTTP2_Frame_PushPromise(&FHPACK, FFrameRole, FStreamIdentifierCounter.get());
}

TqzvHTTP2_Frame_Headers& TqzvHTTP2_Frame::Frame_Headers() {
    if (!FFrame_Headers) {
        FFrame_Headers.reset(NewHeadersFrame());
        FFrame_Headers->OnWriteBytes = [this](TObject* S, const TIdBytes& B) {
            DoWriteBytes(S, B);
            // A message without a body ends with its HEADERS and never reaches the DATA queue, so
            // its end is reported here, after the octets have been passed on.
            if (FFrame_Headers->EndStream()) DoWriteStreamEnd(FFrame_Headers->StreamIdentifier());
        };
    }
    return *FFrame_Headers;
}

TqzvHTTP2_Frame_PushPromise& TqzvHTTP2_Frame::Frame_PushPromise() {
    if (!FFrame_PushPromise) {
        FFrame_PushPromise.reset(NewPushPromiseFrame());
        FFrame_PushPromise->OnWriteBytes = [this](TObject* S, const TIdBytes& B) { DoWriteBytes(S, B); };
    }
    return *FFrame_PushPromise;
}

//--- Streams ------------------------------------------------------------------------------------

TqzvHTTP2_StreamResponse* TqzvHTTP2_Frame::AddStreamRequest(int32_t aStreamIdentifier,
                                                            const TqzvHTTP2Request& aRequest) {
    return FStreams->AddRequest(aStreamIdentifier, aRequest);
}

TqzvHTTP2_StreamResponse* TqzvHTTP2_Frame::GetStreamResponse(int32_t aStreamIdentifier) {
    return FStreams->GetStream(aStreamIdentifier);
}

// Stream 0 is the connection itself and has no entry to delete; an unknown stream is ignored.
void TqzvHTTP2_Frame::DeleteStreamRequest(int32_t aStreamIdentifier) {
    if (aStreamIdentifier == 0) return;
    if (TqzvHTTP2_StreamResponse* S = FStreams->GetStream(aStreamIdentifier)) DropStream(*S);
}

void TqzvHTTP2_Frame::DeleteReadStreamFrameById(const String& aId) { FReadStreamFrames.DeleteItem(aId); }

// A stream without an entry is judged by its number alone. If the highest identifier received is
// 7, stream 5 counts as closed and stream 9 as idle. The handlers use this to tell a late frame,
// which may be harmless, from one on a stream that never existed.
Th2StreamState TqzvHTTP2_Frame::StreamStateOf(int32_t aStreamIdentifier) {
    if (TqzvHTTP2_StreamResponse* S = FStreams->GetStream(aStreamIdentifier)) return S->StreamState();
    int32_t LHighest = FLastStreamIdentifierRecv;
    // A server's own streams are the even ones it promised.
    if (FFrameRole == h2frServerRead && (aStreamIdentifier & 1) == 0)
        LHighest = FStreamIdentifierCounter->LastStreamIdentifier();
    return aStreamIdentifier <= LHighest ? h2ssClosed : h2ssIdle;
}

// Only notes the end under a lock. The state changes later, in ApplyLocalEnds on the reading path,
// so a stream is not dropped under a handler that is still using it.
void TqzvHTTP2_Frame::EndStreamLocal(int32_t aStreamIdentifier) {
    std::lock_guard L(FLocalEndsLock);
    FLocalEnds.push_back(aStreamIdentifier);
    // Set after the identifier is in the list and while the lock is held, so whoever sees the flag
    // also finds the entry.
    FLocalEndsPending.store(true, std::memory_order_release);
}

void TqzvHTTP2_Frame::ApplyLocalEnds() {
    // The flag is cleared before the list is taken. An end added in between sets it again, so it
    // is picked up either by the swap below or by the next call, and none is lost. Without pending
    // ends the lock is not touched.
    if (!FLocalEndsPending.exchange(false, std::memory_order_acq_rel)) return;
    std::vector<int32_t> LEnds;
    {
        std::lock_guard L(FLocalEndsLock);
        // The list is taken out whole so that the loop runs without the lock, which EndStreamLocal
        // takes again when an end has to wait.
        LEnds.swap(FLocalEnds);
    }
    for (int32_t LId : LEnds) {
        TqzvHTTP2_StreamResponse* S = FStreams->GetStream(LId);
        if (!S) continue;
        // A stream whose header block is still coming keeps what it has
        // collected, so that the block is still decoded: its end waits.
        if (FBlock.Open && FBlock.StreamIdentifier == LId) {
            EndStreamLocal(LId);
            continue;
        }
        // An open stream can still receive, so it becomes half closed. When the peer has already
        // ended its side, or could never send on the stream, the local end closes it and the entry
        // goes.
        switch (S->StreamState()) {
            case h2ssOpen: S->SetStreamState(h2ssHalfClosedLocal); break;
            case h2ssHalfClosedRemote:
            case h2ssReservedLocal:
                S->SetStreamState(h2ssClosed);
                DropStream(*S);
                break;
            default: break;
        }
    }
}

// Drops the stream and remembers its identifier, because the peer may have sent more frames before
// it learns of the reset. HandleData and HandleHeaders then swallow such frames instead of failing
// the connection.
void TqzvHTTP2_Frame::ResetStream(int32_t aStreamIdentifier) {
    if (aStreamIdentifier <= 0) return;
    if (TqzvHTTP2_StreamResponse* S = FStreams->GetStream(aStreamIdentifier)) DropStream(*S);
    if (!IsResetByUs(aStreamIdentifier)) {
        FResetStreams.push_back(aStreamIdentifier);
        // The memory is bounded: once it is full the oldest reset is forgotten, and a late frame
        // on that stream is treated like one on any other closed stream.
        if (FResetStreams.size() > KqzvHTTP2ResetStreamsKept) FResetStreams.pop_front();
    }
}

bool TqzvHTTP2_Frame::IsResetByUs(int32_t aStreamIdentifier) const {
    return std::find(FResetStreams.begin(), FResetStreams.end(), aStreamIdentifier) != FResetStreams.end();
}

// The stream's pointers are cleared first, since the read-stream frames deleted after them own the
// objects. The stream entry and its state stay, which a half closed stream still needs.
void TqzvHTTP2_Frame::ReleaseStreamData(TqzvHTTP2_StreamResponse& aStream) {
    const int32_t LId = aStream.StreamIdentifier();
    aStream.SetFrame_Data(nullptr);
    aStream.SetFrame_Headers(nullptr);
    aStream.SetFrame_PushPromise(nullptr);
    aStream.SetPost_Stream(nullptr);
    FReadStreamFrames.Delete(LId, h2ftDATA);
    FReadStreamFrames.Delete(LId, h2ftHEADERS);
    FReadStreamFrames.Delete(LId, h2ftPUSH_PROMISE);
}

void TqzvHTTP2_Frame::DropStream(TqzvHTTP2_StreamResponse& aStream) {
    // The identifier is copied because the stream is deleted by it. Callers must treat their
    // reference as gone when DropStream returns.
    const int32_t LId = aStream.StreamIdentifier();
    ReleaseStreamData(aStream);
    FStreams->DeleteStream(LId);
}

//--- Flow control -----------------------------------------------------------------------------------

void TqzvHTTP2_Frame::SetWriteDataFramesInitialWindowSize(int32_t aValue) {
    FWriteDataFrames.SetInitialWindowSize(aValue);
}

void TqzvHTTP2_Frame::SetWriteDataFramesWindowSize(int32_t aStreamIdentifier, int32_t aWindowSizeIncrement) {
    // When the queue refuses the increment nothing is sent. An update for stream 0 widens the
    // window all streams share, so every waiting frame gets a try; otherwise only the named stream
    // does.
    if (!FWriteDataFrames.AddWindowSize(aStreamIdentifier, aWindowSizeIncrement)) return;
    if (aStreamIdentifier <= 0)
        FWriteDataFrames.SendPendingFrames();
    else
        FWriteDataFrames.SendPendingFrame(aStreamIdentifier);
}

// With a local setting of 16384 and the protocol's default of 65535, the result is 65535 before
// the acknowledgement and 16384 after it.
int64_t TqzvHTTP2_Frame::StreamReceiveWindow() const {
    // Until the peer has taken the local SETTINGS it may use the default.
    return FLocalSettingsAcknowledged ? FLocalInitialWindowSize
                                      : std::max<int64_t>(FLocalInitialWindowSize, KqzvHTTP2DefaultWindowSize);
}

// Returns the increment and books it as granted in the same step, so a nonzero result must be
// sent. With a default window of 65535 the threshold is 32767: a first DATA frame of 16384 octets
// gives 0, a second gives 32768. Without a write handler nothing could be sent, so nothing is
// booked.
int32_t TqzvHTTP2_Frame::ConnectionWindowIncrement() {
    if (!OnWriteBytes || FReadConsumed < KqzvHTTP2DefaultWindowSize / 2) return 0;
    const int64_t L = FReadConsumed;
    FReadWindowSize += L;
    FReadConsumed = 0;
    return static_cast<int32_t>(L);
}

void TqzvHTTP2_Frame::WriteWindowUpdates(int32_t aConnectionIncrement, int32_t aStreamIdentifier,
                                         int32_t aStreamIncrement) {
    // Zero increments are left out, because HTTP/2 treats a WINDOW_UPDATE of 0 as an error. With
    // both at zero nothing is written.
    TIdBytes L;
    if (aConnectionIncrement > 0) AppendWindowUpdate(L, 0, aConnectionIncrement);
    if (aStreamIncrement > 0) AppendWindowUpdate(L, aStreamIdentifier, aStreamIncrement);
    if (!L.empty()) DoWriteBytes(this, L);
}

//--- Reading --------------------------------------------------------------------------------------------

void TqzvHTTP2_Frame::ReadBytes(const TIdBytes& aBytes) { ReadBytes(aBytes.data(), aBytes.size()); }

// Input may be cut anywhere, even inside a frame header; what is incomplete stays in the buffer
// for the next call. Local ends are applied first so that new frames are judged by up to date
// stream states.
void TqzvHTTP2_Frame::ReadBytes(const uint8_t* aBytes, size_t aLength) {
    ApplyLocalEnds();
    if (aLength > 0) {
        // Consumed octets are dropped only when all are consumed or when they fill more than half
        // of the buffer. With 100 octets held and 60 consumed, the last 40 move to the front; with
        // 40 consumed nothing moves. This keeps small frames from causing a move each time.
        if (FReadPosition == FReadBuffer.size()) {
            FReadBuffer.clear();
            FReadPosition = 0;
        } else if (FReadPosition > FReadBuffer.size() / 2) {
            FReadBuffer.erase(FReadBuffer.begin(), FReadBuffer.begin() + static_cast<ptrdiff_t>(FReadPosition));
            FReadPosition = 0;
        }
        FReadBuffer.insert(FReadBuffer.end(), aBytes, aBytes + aLength);
    }
    // The last call stopped for lack of octets. The loop runs only in the two active states, so a
    // waiting state must be turned back before it, and the step checks again whether enough has
    // arrived.
    if (FReadState == h2rsHeaderWait) FReadState = h2rsHeader;
    if (FReadState == h2rsPayloadWait) FReadState = h2rsPayload;
    while (FReadState == h2rsHeader || FReadState == h2rsPayload) DoReadStep();
    // Only an emptied buffer is given up, and by a swap, since clear would keep its capacity.
    if (FReadPosition == FReadBuffer.size() && FReadBuffer.capacity() > 4 * size_t(KqzvHTTP2MinMaxFrameSize)) {
        // A burst of input leaves no large buffer behind.
        TIdBytes().swap(FReadBuffer);
        FReadPosition = 0;
    }
}

void TqzvHTTP2_Frame::DoClearHeader() {
    FFrameLength = 0;
    FFrameType = h2ftDATA;
    FStreamIdentifier = 0;
}

// Does one half of a frame, header or payload. When octets are missing it consumes nothing and
// sets a waiting state, which ends the loop in ReadBytes: with a length of 10 and 4 octets at
// hand, the 4 stay where they are.
void TqzvHTTP2_Frame::DoReadStep() {
    const size_t LAvailable = FReadBuffer.size() - FReadPosition;
    if (FReadState == h2rsPayload || FReadState == h2rsPayloadWait) {
        if (LAvailable < static_cast<size_t>(FFrameLength)) {
            FReadState = h2rsPayloadWait;
            return;
        }
        const uint8_t* P = FReadBuffer.data() + FReadPosition;
        FPayload.assign(P, P + FFrameLength);
        FReadPosition += static_cast<size_t>(FFrameLength);
        // The frame is consumed before it is handled, so that reading can go
        // on after a stream error.
        FReadState = h2rsHeader;
        // A frame of unknown type is skipped by its length, as HTTP/2 asks, so that the next
        // header is found.
        if (FFrameType != h2ftUNKNOWN) HandlePayload(FPayload);
        return;
    }
    if (LAvailable < static_cast<size_t>(KqzvHTTP2FrameHeaderSize)) {
        FReadState = h2rsHeaderWait;
        return;
    }
    const uint8_t* H = FReadBuffer.data() + FReadPosition;
    FReadPosition += KqzvHTTP2FrameHeaderSize;
    DoClearHeader();
    ReadHeader(H);
    // Set even for a length of 0, where the next step passes the empty payload on at once. An
    // exception from ReadHeader skips this line and leaves the payload unread, so checks made
    // there have to be connection errors: after a stream error the payload would be parsed as a
    // header.
    FReadState = h2rsPayload;
}

void TqzvHTTP2_Frame::ReadHeader(const uint8_t* aHeader) {
    const TqzvHTTP2_FrameHeader H = ReadFrameHeader(aHeader);
    FFrameType = H.FrameType();
    FFrameLength = H.Length;
    FFlags = H.Flags;
    FStreamIdentifier = H.StreamIdentifier;
    // EndHeaders is false only while a header block is open, as CheckBlockSequence sets it to true
    // for the types that carry no block.
    if (FFrameType == h2ftUNKNOWN && !FLastFrame.EndHeaders) ProtocolError(RSHTTP2UnknownInHeaderBlock);
    // Checked before any payload is awaited, so the buffer does not fill up with a frame that will
    // be refused.
    if (FFrameLength > FMaxFrameSize)
        Raise(h2erFRAME_SIZE_ERROR, String(RSHTTP2FrameTooLarge) + IntToStr(FMaxFrameSize));
    if (FFrameType == h2ftPING && FFrameLength != 8) Raise(h2erFRAME_SIZE_ERROR, RSHTTP2PingSize);
    // The flags go into the shared frame of each type now, because the payload handlers ask that
    // object for padding, priority and end of stream.
    switch (FFrameType) {
        case h2ftDATA: Frame_Data().ReadFlags(FFlags); break;
        case h2ftHEADERS: Frame_Headers().ReadFlags(FFlags); break;
        case h2ftSETTINGS: Frame_Settings().ReadFlags(FFlags); break;
        case h2ftPUSH_PROMISE: Frame_PushPromise().ReadFlags(FFlags); break;
        case h2ftPING: Frame_Ping().ReadFlags(FFlags); break;
        case h2ftCONTINUATION: Frame_Continuation().ReadFlags(FFlags); break;
        default: break;
    }
    CheckStreamOrder();
    CheckFrameStream();
    CheckBlockSequence();
}

void TqzvHTTP2_Frame::CheckStreamOrder() {
    const int32_t S = FStreamIdentifier;
    if (FFrameRole == h2frServerRead) {
        // RFC 9113 section 8.4: only a server pushes.
        if (FFrameType == h2ftPUSH_PROMISE) ProtocolError(RSHTTP2PushPromiseToServer);
        // Only a HEADERS that opens a stream must lie above every stream the
        // peer opened; frames on open streams come in any order.
        if (FFrameType != h2ftHEADERS || S == 0 || FStreams->GetStream(S) || IsResetByUs(S)) return;
        // With 5 as the last identifier, HEADERS that would open stream 3 are refused, while
        // stream 7 is taken and becomes the new mark.
        if (S <= FLastStreamIdentifierRecv) ProtocolError(RSHTTP2LowerThanLast);
        // An even one fails the parity rule when its stream is made.
        if (S & 1) FLastStreamIdentifierRecv = S;
        return;
    }
    if (FFrameRole == h2frClientRead &&
        (FFrameType == h2ftDATA || FFrameType == h2ftHEADERS || FFrameType == h2ftPUSH_PROMISE ||
         FFrameType == h2ftCONTINUATION)) {
        // The first such frame a client reads may carry an identifier of at most 100; 101 is
        // refused.
        if (FLastStreamIdentifierRecv == 0 && S > 100) ProtocolError(RSHTTP2UnexpectedStream);
        // Responses arrive in any order, so the mark never goes down: stream 3 after stream 5
        // leaves it at 5. StreamStateOf relies on this.
        FLastStreamIdentifierRecv = std::max(FLastStreamIdentifierRecv, S);
    }
}

// Keeps connection frames on stream 0 and stream frames off it. WINDOW_UPDATE is valid on both and
// so falls to the default; HandleWindowUpdate tells the cases apart.
void TqzvHTTP2_Frame::CheckFrameStream() {
    const int32_t S = FStreamIdentifier;
    switch (FFrameType) {
        case h2ftDATA:
            if (S == 0) ProtocolError(RSHTTP2DataStreamZero);
            if (IsClosedStream(S)) ProtocolError(RSHTTP2DataStreamClosed);
            break;
        case h2ftHEADERS:
            if (S == 0) ProtocolError(RSHTTP2HeadersStreamZero);
            if (IsClosedStream(S)) ProtocolError(RSHTTP2HeadersStreamClosed);
            break;
        case h2ftPRIORITY:
            if (S == 0) ProtocolError(RSHTTP2PriorityStreamZero);
            break;
        case h2ftRST_STREAM:
            if (S == 0) ProtocolError(RSHTTP2RSTStreamStreamZero);
            break;
        case h2ftSETTINGS:
            if (S > 0) ProtocolError(RSHTTP2SettingsStream);
            break;
        case h2ftPUSH_PROMISE:
            if (S == 0) ProtocolError(RSHTTP2PushPromiseStreamZero);
            break;
        case h2ftPING:
            if (S > 0) ProtocolError(RSHTTP2PingStream);
            break;
        case h2ftGOAWAY:
            if (S > 0) ProtocolError(RSHTTP2GoAwayStream);
            break;
        case h2ftCONTINUATION:
            if (S == 0) ProtocolError(RSHTTP2ContinuationStreamZero);
            break;
        default: break;
    }
}

void TqzvHTTP2_Frame::CheckBlockSequence() {
    // RFC 9113 section 6.10: an open header block admits nothing but a
    // CONTINUATION on its own stream.
    const bool LBlockOpen = IsBlockType(FLastFrame.FrameType) && !FLastFrame.EndHeaders;
    if (LBlockOpen) {
        // For PUSH_PROMISE the identifier compared is that of the stream that carried the frame,
        // which a CONTINUATION repeats, and not the promised one that FBlock holds.
        if (FFrameType != h2ftCONTINUATION || FStreamIdentifier != FLastFrame.StreamIdentifier)
            ProtocolError(RSHTTP2ContinuationSequence);
    } else if (FFrameType == h2ftCONTINUATION) {
        ProtocolError(RSHTTP2ContinuationWithoutBlock);
    }
    // Reached only by a frame that passed the checks. HEADERS without END_HEADERS leave EndHeaders
    // false, so the block stays open until a CONTINUATION with the flag sets it to true.
    FLastFrame.FrameType = FFrameType;
    FLastFrame.StreamIdentifier = FStreamIdentifier;
    FLastFrame.EndHeaders = IsBlockType(FFrameType) ? (FFlags & KqzvHTTP2FlagEndHeaders) != 0 : true;
}

void TqzvHTTP2_Frame::HandlePayload(const TIdBytes& aPayload) {
    switch (FFrameType) {
        case h2ftDATA: HandleData(aPayload); break;
        case h2ftHEADERS: HandleHeaders(aPayload); break;
        case h2ftPRIORITY: {
            TqzvHTTP2_Frame_Priority& F = Frame_Priority();
            F.SetStreamIdentifier(FStreamIdentifier);
            F.SetFrameLength(FFrameLength);
            F.ReadPayload(aPayload);
            // A priority for a stream not opened yet keeps nothing.
            if (TqzvHTTP2_StreamResponse* S = FStreams->GetStream(FStreamIdentifier)) S->AddFrame(h2ftPRIORITY, &F);
            DoReadFramePriority(&F);
            break;
        }
        case h2ftRST_STREAM: HandleRSTStream(aPayload); break;
        case h2ftSETTINGS: {
            TqzvHTTP2_Frame_Settings& F = Frame_Settings();
            F.SetFrameLength(FFrameLength);
            F.ReadPayload(aPayload);
            // Set before the event, so a handler already sees the stream windows that follow from
            // the acknowledged settings.
            if (F.ACK()) FLocalSettingsAcknowledged = true;
            DoReadFrameSettings(&F);
            break;
        }
        case h2ftPUSH_PROMISE: HandlePushPromise(aPayload); break;
        case h2ftPING: {
            TqzvHTTP2_Frame_Ping& F = Frame_Ping();
            F.ReadPayload(aPayload);
            DoReadFramePing(&F);
            break;
        }
        case h2ftGOAWAY: {
            TqzvHTTP2_Frame_GoAway& F = Frame_GoAway();
            F.SetFrameLength(FFrameLength);
            F.ReadPayload(aPayload);
            DoReadFrameGoAway(&F);
            break;
        }
        case h2ftWINDOW_UPDATE: HandleWindowUpdate(aPayload); break;
        case h2ftCONTINUATION: HandleContinuation(aPayload); break;
        default: break;
    }
}

//--- DATA -----------------------------------------------------------------------------------------------

void TqzvHTTP2_Frame::HandleData(const TIdBytes& aPayload) {
    const int32_t S = FStreamIdentifier;
    const int64_t LLength = FFrameLength;
    // Every DATA frame counts against the connection window, padding
    // included (RFC 9113 section 6.9.1).
    if (LLength > FReadWindowSize) Raise(h2erFLOW_CONTROL_ERROR, RSHTTP2ConnectionWindowExceeded);
    // Booked before the stream is looked up, since DATA for a stream that is gone has used the
    // shared window too. Otherwise the two ends would disagree about what is left.
    FReadWindowSize -= LLength;
    // Taken in at once: a body is kept or handed on as it comes.
    FReadConsumed += LLength;
    TqzvHTTP2_StreamResponse* LStream = FStreams->GetStream(S);
    if (!LStream) {
        // The octets are thrown away, but their room in the connection window is handed back, or
        // other streams would slowly run dry.
        if (IsResetByUs(S)) {
            WriteWindowUpdates(ConnectionWindowIncrement(), 0, 0);
            return;
        }
        if (StreamStateOf(S) == h2ssIdle) ProtocolError(RSHTTP2IdleStream);
        Raise(h2erSTREAM_CLOSED, RSHTTP2ClosedStream);
    }
    TqzvHTTP2_Frame_Data& D = Frame_Data();
    D.SetStreamIdentifier(S);
    D.SetFrameLength(FFrameLength);
    D.ReadPayload(aPayload);
    // The shared frame D holds only the current piece. The frame in the read-stream entry belongs
    // to this stream and gathers its body; its windows are set once, when the first DATA arrives.
    TqzvHTTP2_Read_Stream_Frame* LRead = FReadStreamFrames.Find(S, h2ftDATA);
    if (!LRead) {
        auto LNew = std::make_unique<TqzvHTTP2_Read_Stream_Frame>(S, h2ftDATA);
        LNew->SetFrame(new TqzvHTTP2_Frame_Data(FFrameRole));
        LNew->WindowSize = StreamReceiveWindow();
        LNew->InitialWindowSize = LNew->WindowSize;
        LRead = LNew.get();
        FReadStreamFrames.AddItem(LNew.release());
    }
    auto* LBody = static_cast<TqzvHTTP2_Frame_Data*>(LRead->Frame());
    // The flags are copied before AddFrame, which is given this frame and not D for the state
    // change.
    LBody->SetEndStream(D.EndStream());
    LBody->SetPadded(D.Padded());
    LBody->SetStreamIdentifier(S);
    LStream->AddFrame(h2ftDATA, LBody);
    if (LLength > LRead->WindowSize) {
        // The error that follows ends one stream only and the connection goes on, so an increment
        // that is due must leave before the exception skips the regular update below.
        WriteWindowUpdates(ConnectionWindowIncrement(), 0, 0);
        Raise(h2erFLOW_CONTROL_ERROR, RSHTTP2StreamWindowExceeded, h2errRST_STREAM, S);
    }
    // LLength is the whole payload with its padding, as flow control counts it, while the body
    // below receives only the data.
    LRead->WindowSize -= LLength;
    LRead->FrameLength += LLength;
    const bool LBuffer = FFragmentedData != h2fdOnlyFragmented;
    TStream* LPost = LStream->Post_Stream();
    // A stream supplied by the application takes the body in place of memory, so the size limit
    // below does not apply to it.
    if (LPost) {
        if (!D.Data().empty()) LPost->WriteBuffer(D.Data().data(), static_cast<int64_t>(D.Data().size()));
    } else if (LBuffer && !D.Data().empty()) {
        // Tested before the piece is added: with a limit of 1000 and 900 octets held, 200 more
        // would make 1100, so the stream is cancelled and the connection lives on.
        if (LBody->Data().size() + D.Data().size() > static_cast<size_t>(FMaxBodySize)) {
            WriteWindowUpdates(ConnectionWindowIncrement(), 0, 0);
            Raise(h2erCANCEL, Format(RSHTTP2BodyTooLarge, {FMaxBodySize}), h2errRST_STREAM, S);
        }
        LBody->Data().insert(LBody->Data().end(), D.Data().begin(), D.Data().end());
    }
    // The last frame of a buffered body reports the frame with everything gathered; in other cases
    // the event sees just the piece that has arrived.
    DoReadFrameData(D.EndStream() && LBuffer && !LPost ? LBody : &D);
    if (FFragmentedData != h2fdOnlyBuffer) DoReadStreamResponseFragment(LStream, D.Data());
    // The stream's window reopens once half of it is taken, while the peer
    // may still send on it.
    int32_t LStreamIncrement = 0;
    if (!D.EndStream() && OnWriteBytes) {
        const int64_t LTaken = LRead->InitialWindowSize - LRead->WindowSize;
        // With an initial window of 65535 half is 32767, so after two frames of 16384 octets an
        // increment of 32768 restores the full window. The test for more than 0 keeps a window of
        // 0 or 1 from producing empty updates.
        if (LTaken > 0 && LTaken >= LRead->InitialWindowSize / 2) {
            LStreamIncrement = static_cast<int32_t>(LTaken);
            LRead->WindowSize += LTaken;
        }
    }
    WriteWindowUpdates(ConnectionWindowIncrement(), S, LStreamIncrement);
    // Must stay last, because it may delete the stream and the frames that LStream, LRead and
    // LBody point at.
    if (D.EndStream()) FinishStream(*LStream);
}

//--- Header blocks ------------------------------------------------------------------------------------

void TqzvHTTP2_Frame::OpenBlock(Th2FrameType aFrameType, bool aDiscard) {
    FBlock.Open = true;
    FBlock.Discard = aDiscard;
    FBlock.FrameType = aFrameType;
    // This is the stream the frame came on; HandlePushPromise replaces it with the promised one.
    FBlock.StreamIdentifier = FStreamIdentifier;
    FBlock.Size = 0;
    FBlock.Octets.clear();
}

void TqzvHTTP2_Frame::AddToBlock(int64_t aOctets) {
    FBlock.Size += aOctets;
    // A connection error, since a block that is given up undecoded leaves the HPACK state out of
    // step for every later block.
    if (FBlock.Size > FMaxHeaderBlockSize)
        Raise(h2erENHANCE_YOUR_CALM, Format(RSHTTP2HeaderBlockTooLarge, {FMaxHeaderBlockSize}));
}

void TqzvHTTP2_Frame::CheckConcurrentStreams() {
    if (FMaxConcurrentStreams == KqzvHTTP2Unlimited) return;
    // Streams that have already ended locally are dropped first so that they do not use up the
    // limit. This may delete streams, so callers should look up pointers afterwards.
    ApplyLocalEnds();
    // The new stream is not counted yet: with a limit of 100 and 100 streams open it would be the
    // 101st and is refused.
    if (FStreams->ConcurrentStreams(true) >= FMaxConcurrentStreams) ProtocolError(RSHTTP2ConcurrentStreams);
}

void TqzvHTTP2_Frame::HandleHeaders(const TIdBytes& aPayload) {
    const int32_t S = FStreamIdentifier;
    TqzvHTTP2_Frame_Headers& H = Frame_Headers();
    TqzvHTTP2_StreamResponse* LStream = FStreams->GetStream(S);
    const bool LEndHeaders = H.EndHeaders();
    if (!LStream && IsResetByUs(S)) {
        // Under way when the stream was reset: decoded for the HPACK state,
        // then dropped.
        H.CheckPayload(aPayload);
        const TFragment F = FragmentOf(aPayload, H.Padded(), H.Priority() ? 5 : 0);
        OpenBlock(h2ftHEADERS, true);
        AddToBlock(static_cast<int64_t>(F.Length()));
        FBlock.Octets.assign(aPayload.begin() + static_cast<ptrdiff_t>(F.Start),
                             aPayload.begin() + static_cast<ptrdiff_t>(F.End));
        // Without END_HEADERS the block stays open with Discard set, and HandleContinuation
        // gathers and decodes the rest.
        if (LEndHeaders) {
            TStringList LDropped;
            FHPACK.Decode(FBlock.Octets.data(), FBlock.Octets.size(), LDropped);
            FBlock = TBlock();
        }
        return;
    }
    if (!LStream) CheckConcurrentStreams();
    // The stream needs a frame of its own, since the shared one is overwritten by the next
    // HEADERS. Until it is handed to the read-stream entry, the unique_ptr frees it if a check
    // throws.
    std::unique_ptr<TqzvHTTP2_Frame_Headers> LFrame(NewHeadersFrame());
    LFrame->Assign(H);
    LFrame->SetStreamIdentifier(S);
    LFrame->SetFrameLength(FFrameLength);
    LFrame->CheckPayload(aPayload);
    // The 5 octets are the stream dependency of 4 and the weight of 1.
    const TFragment F = FragmentOf(aPayload, H.Padded(), H.Priority() ? 5 : 0);
    OpenBlock(h2ftHEADERS, false);
    AddToBlock(static_cast<int64_t>(F.Length()));
    // The state machine and the stream rules before the block is kept.
    LStream = FStreams->AddFrame(S, h2ftHEADERS, LFrame.get(), KqzvHTTP2DefaultWindowSize);
    TqzvHTTP2_Read_Stream_Frame* LRead = FReadStreamFrames.Find(S, h2ftHEADERS);
    // A second block on the same stream, such as trailers, reuses the entry and puts its own frame
    // in it.
    if (!LRead) {
        LRead = new TqzvHTTP2_Read_Stream_Frame(S, h2ftHEADERS);
        FReadStreamFrames.AddItem(LRead);
    }
    TqzvHTTP2_Frame_Headers* LHeaders = LFrame.get();
    LRead->SetFrame(LFrame.release());
    LRead->FrameLength += FFrameLength;
    // HPACK can decode only a complete block, so the raw payload is kept, padding included, until
    // CompleteHeaders gets the rest.
    if (!LEndHeaders) {
        LRead->PayLoad = aPayload;
        LRead->Continuation.clear();
        return;
    }
    // The block is closed before the decoding and the events, so an exception from them does not
    // leave it marked as open.
    FBlock = TBlock();
    LHeaders->ReadPayload(aPayload);
    LStream->SetHeadersReceived(true);
    DoReadFrameHeaders(LHeaders);
    // Last, because it may finish and delete the stream.
    AfterHeaders(*LStream, *LHeaders);
}

void TqzvHTTP2_Frame::HandleContinuation(const TIdBytes& aPayload) {
    TqzvHTTP2_Frame_Continuation& C = Frame_Continuation();
    C.SetStreamIdentifier(FStreamIdentifier);
    C.SetFrameLength(FFrameLength);
    C.ReadPayload(aPayload);
    // The frame header is counted as well, so a run of empty CONTINUATION frames also reaches the
    // limit, at 9 octets each.
    AddToBlock(static_cast<int64_t>(aPayload.size()) + KqzvHTTP2FrameHeaderSize);
    TqzvHTTP2_Read_Stream_Frame* LRead = nullptr;
    if (FBlock.Discard) {
        FBlock.Octets.insert(FBlock.Octets.end(), aPayload.begin(), aPayload.end());
    } else {
        // A promise is filed under the promised stream, while its CONTINUATION names the stream
        // that carried it. HEADERS use the same identifier for both.
        LRead = FReadStreamFrames.Find(FBlock.FrameType == h2ftPUSH_PROMISE ? FBlock.StreamIdentifier
                                                                          : FStreamIdentifier,
                                       FBlock.FrameType);
        if (LRead) LRead->Continuation.insert(LRead->Continuation.end(), aPayload.begin(), aPayload.end());
    }
    DoReadFrameContinuation(&C);
    if (!C.EndHeaders()) return;
    // Moved out and closed first, so the state is already right if decoding or an event handler
    // throws.
    const TBlock LBlock = std::move(FBlock);
    FBlock = TBlock();
    if (LBlock.Discard) {
        TStringList LDropped;
        FHPACK.Decode(LBlock.Octets.data(), LBlock.Octets.size(), LDropped);
        return;
    }
    if (!LRead) return;
    if (LBlock.FrameType == h2ftPUSH_PROMISE)
        CompletePushPromise(*LRead);
    else
        CompleteHeaders(*LRead);
}

void TqzvHTTP2_Frame::CompleteHeaders(TqzvHTTP2_Read_Stream_Frame& aRead) {
    auto* LHeaders = static_cast<TqzvHTTP2_Frame_Headers*>(aRead.Frame());
    // Decoded before the stream is looked up, so the HPACK state moves on even when the stream has
    // gone in the meantime.
    LHeaders->ReadPayload(aRead.PayLoad, aRead.Continuation);
    // The HEADERS frame came without the flag; now that its last CONTINUATION is in, the frame
    // presents itself as complete.
    LHeaders->SetEndHeaders(true);
    TIdBytes().swap(aRead.PayLoad);
    TIdBytes().swap(aRead.Continuation);
    TqzvHTTP2_StreamResponse* LStream = FStreams->GetStream(aRead.StreamIdentifier());
    if (!LStream) return;
    LStream->SetFrame_Headers(LHeaders);
    LStream->SetHeadersReceived(true);
    DoReadFrameHeaders(LHeaders);
    AfterHeaders(*LStream, *LHeaders);
}

void TqzvHTTP2_Frame::AfterHeaders(TqzvHTTP2_StreamResponse& aStream, TqzvHTTP2_Frame_Headers& aFrame) {
    if (aFrame.EndStream()) {
        FinishStream(aStream);
        return;
    }
    // Reached only when a body is still to come. If the handler leaves LPost null, HandleData
    // handles the body as it does without a post stream.
    if (aFrame.Method() == "POST" && OnReadCreatePostStream) {
        TStream* LPost = nullptr;
        OnReadCreatePostStream(this, aFrame.Headers(), LPost);
        aStream.SetPost_Stream(LPost);
    }
}

void TqzvHTTP2_Frame::FinishStream(TqzvHTTP2_StreamResponse& aStream) {
    // A body that came in DATA frames is delivered whole only when the
    // engine keeps it; a request without a body always.
    const bool LRaise = aStream.Frame_Data() == nullptr || FFragmentedData != h2fdOnlyFragmented;
    // A failed length check or a throwing handler must not leave the body in memory, so the
    // stream's data is released before the exception goes on.
    try {
        // The frames the event sees through the stream are released once FinishStream is done, so
        // a handler that needs them longer has to copy them.
        if (LRaise) DoReadStreamResponse(&aStream);
        if (aStream.Post_Stream() && OnReadDonePostStream && aStream.Frame_Headers())
            OnReadDonePostStream(this, aStream.Frame_Headers()->Headers(), aStream.Post_Stream());
    } catch (...) {
        ReleaseStreamData(aStream);
        throw;
    }
    // A server that has read a request still owes the response, so the half closed entry stays and
    // ApplyLocalEnds removes it later. A client whose own side has ended is done with the stream
    // here.
    if (aStream.StreamState() == h2ssClosed)
        DropStream(aStream);
    else
        ReleaseStreamData(aStream);
}

//--- PUSH_PROMISE (reading roles of a client) --------------------------------------------------------

void TqzvHTTP2_Frame::HandlePushPromise(const TIdBytes& aPayload) {
    TqzvHTTP2_Frame_PushPromise& P = Frame_PushPromise();
    std::unique_ptr<TqzvHTTP2_Frame_PushPromise> LFrame(NewPushPromiseFrame());
    LFrame->Assign(P);
    LFrame->SetFrameLength(FFrameLength);
    LFrame->CheckPayload(aPayload);
    // The fixed field is the promised identifier of 4 octets.
    const TFragment F = FragmentOf(aPayload, P.Padded(), 4);
    const size_t LAt = P.Padded() ? 1 : 0;
    // The top bit is reserved and masked off: 80 00 00 02 names stream 2. It is read straight from
    // the payload, since the block must be filed under it before the frame is decoded.
    const int32_t LPromised = static_cast<int32_t>(ReadBigEndian(aPayload, 4, static_cast<int32_t>(LAt)) & 0x7FFFFFFFu);
    OpenBlock(h2ftPUSH_PROMISE, false);
    FBlock.StreamIdentifier = LPromised;
    AddToBlock(static_cast<int64_t>(F.Length()));
    auto LRead = std::make_unique<TqzvHTTP2_Read_Stream_Frame>(LPromised, h2ftPUSH_PROMISE);
    // The identifier text names both the carrying and the promised stream, so several promises on
    // one stream stay distinct.
    LRead->SetID(IntToStr(FStreamIdentifier) + "_" + IntToStr(static_cast<int32_t>(h2ftPUSH_PROMISE)) + "_" +
                 IntToStr(LPromised));
    LRead->FrameLength = FFrameLength;
    if (!P.EndHeaders()) {
        LRead->PayLoad = aPayload;
        LRead->SetFrame(LFrame.release());
        // An older entry for the same promised stream goes first, so that Find meets just one.
        FReadStreamFrames.Delete(LPromised, h2ftPUSH_PROMISE);
        FReadStreamFrames.AddItem(LRead.release());
        return;
    }
    FBlock = TBlock();
    LFrame->ReadPayload(aPayload);
    LRead->SetFrame(LFrame.release());
    TqzvHTTP2_Read_Stream_Frame* R = LRead.get();
    FReadStreamFrames.Delete(LPromised, h2ftPUSH_PROMISE);
    FReadStreamFrames.AddItem(LRead.release());
    CompletePushPromise(*R);
}

void TqzvHTTP2_Frame::CompletePushPromise(TqzvHTTP2_Read_Stream_Frame& aRead) {
    auto* LFrame = static_cast<TqzvHTTP2_Frame_PushPromise*>(aRead.Frame());
    // A payload is kept only when CONTINUATION frames followed; a promise that came whole was
    // already decoded by HandlePushPromise.
    if (!aRead.PayLoad.empty()) {
        // The promised identifier and the whole block, without the padding
        // that lay in the middle.
        const TFragment F = FragmentOf(aRead.PayLoad, LFrame->Padded(), 4);
        const size_t LAt = LFrame->Padded() ? 1 : 0;
        // For a padded payload of 30 octets with a pad length of 5, this copies octets 1 to 24:
        // the identifier of 4 and the first 20 of the block. The continuations follow directly.
        TIdBytes LJoined(aRead.PayLoad.begin() + static_cast<ptrdiff_t>(LAt),
                         aRead.PayLoad.begin() + static_cast<ptrdiff_t>(F.End));
        LJoined.insert(LJoined.end(), aRead.Continuation.begin(), aRead.Continuation.end());
        // The joined copy has no pad length octet, and with the flag still set the first octet of
        // the identifier would be taken for one.
        LFrame->SetPadded(false);
        LFrame->ReadPayload(LJoined);
        LFrame->SetEndHeaders(true);
        TIdBytes().swap(aRead.PayLoad);
        TIdBytes().swap(aRead.Continuation);
    }
    // Filed under the promised stream.
    LFrame->SetStreamIdentifier(LFrame->PromisedStreamid());
    FStreams->AddFrame(LFrame->PromisedStreamid(), h2ftPUSH_PROMISE, LFrame, StreamReceiveWindow());
    DoReadFramePushPromise(LFrame);
}

//--- RST_STREAM and WINDOW_UPDATE ---------------------------------------------------------------------

void TqzvHTTP2_Frame::HandleRSTStream(const TIdBytes& aPayload) {
    const int32_t S = FStreamIdentifier;
    TqzvHTTP2_Frame_RSTStream& F = Frame_RSTStream();
    F.ReadPayload(aPayload);
    // The qualified call reaches the base class's own setter, which the plain call on the next
    // line would not select.
    F.TqzvHTTP2_Frame_Base::SetStreamIdentifier(S);
    F.SetStreamIdentifier(S);
    TqzvHTTP2_StreamResponse* LStream = FStreams->GetStream(S);
    if (!LStream) {
        // A reset that crossed the stream's end passes.
        if (StreamStateOf(S) == h2ssIdle && !IsResetByUs(S)) ProtocolError(RSHTTP2IdleStream);
        DoReadFrameRSTStream(&F);
        return;
    }
    LStream->AddFrame(h2ftRST_STREAM, &F);
    DoReadFrameRSTStream(&F);
    // Dropped after the event, so the handler can still look the stream up.
    DropStream(*LStream);
}

void TqzvHTTP2_Frame::HandleWindowUpdate(const TIdBytes& aPayload) {
    const int32_t S = FStreamIdentifier;
    TqzvHTTP2_Frame_WindowUpdate& F = Frame_WindowUpdate();
    F.SetStreamIdentifier(S);
    F.SetFrameLength(FFrameLength);
    F.ReadPayload(aPayload);
    if (S != 0) {
        TqzvHTTP2_StreamResponse* LStream = FStreams->GetStream(S);
        if (!LStream) {
            // An update that crossed the stream's end is dropped.
            if (StreamStateOf(S) == h2ssIdle && !IsResetByUs(S)) ProtocolError(RSHTTP2IdleStream);
            return;
        }
        LStream->AddFrame(h2ftWINDOW_UPDATE, &F);
    }
    // This handler only records and reports the update. The queue of waiting DATA moves when
    // SetWriteDataFramesWindowSize is called with the increment.
    DoReadFrameWindowUpdate(&F);
}

//--- Events -------------------------------------------------------------------------------------------

void TqzvHTTP2_Frame::DoReadFrameData(TqzvHTTP2_Frame_Data* aFrame) {
    if (OnReadFrameData) OnReadFrameData(this, aFrame);
}

void TqzvHTTP2_Frame::DoReadFrameHeaders(TqzvHTTP2_Frame_Headers* aFrame) {
    if (OnReadFrameHeaders) OnReadFrameHeaders(this, aFrame);
}

void TqzvHTTP2_Frame::DoReadFramePriority(TqzvHTTP2_Frame_Priority* aFrame) {
    if (OnReadFramePriority) OnReadFramePriority(this, aFrame);
}

void TqzvHTTP2_Frame::DoReadFrameRSTStream(TqzvHTTP2_Frame_RSTStream* aFrame) {
    if (OnReadFrameRSTStream) OnReadFrameRSTStream(this, aFrame);
}

void TqzvHTTP2_Frame::DoReadFrameSettings(TqzvHTTP2_Frame_Settings* aFrame) {
    if (OnReadFrameSettings) OnReadFrameSettings(this, aFrame);
}

void TqzvHTTP2_Frame::DoReadFramePushPromise(TqzvHTTP2_Frame_PushPromise* aFrame) {
    if (OnReadFramePushPromise) OnReadFramePushPromise(this, aFrame);
}

void TqzvHTTP2_Frame::DoReadFramePing(TqzvHTTP2_Frame_Ping* aFrame) {
    if (OnReadFramePing) OnReadFramePing(this, aFrame);
}

void TqzvHTTP2_Frame::DoReadFrameGoAway(TqzvHTTP2_Frame_GoAway* aFrame) {
    if (OnReadFrameGoAway) OnReadFrameGoAway(this, aFrame);
}

void TqzvHTTP2_Frame::DoReadFrameWindowUpdate(TqzvHTTP2_Frame_WindowUpdate* aFrame) {
    if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(this, aFrame);
}

void TqzvHTTP2_Frame::DoReadFrameContinuation(TqzvHTTP2_Frame_Continuation* aFrame) {
    if (OnReadFrameContinuation) OnReadFrameContinuation(this, aFrame);
}

// Compares a declared content length with the body that came before the event is raised. With
// "content-length=5" and 3 octets received, the message is a protocol error and the event does not
// fire.
void TqzvHTTP2_Frame::DoReadStreamResponse(TqzvHTTP2_StreamResponse* aStream) {
    if (!aStream) return;
    if (TqzvHTTP2_Frame_Headers* H = aStream->Frame_Headers()) {
        int64_t LBody = 0;
        // The body lies either in the application's stream or in the gathered DATA frame; with
        // neither, its length is 0.
        if (aStream->Post_Stream())
            LBody = aStream->Post_Stream()->Size();
        else if (aStream->Frame_Data())
            LBody = static_cast<int64_t>(aStream->Frame_Data()->Data().size());
        static constexpr std::string_view KName = "content-length=";
        for (int32_t I = 0; I < H->Headers().Count(); ++I) {
            const String& LLine = H->Headers().StringRef(I);
            if (LLine.compare(0, KName.size(), KName) != 0) continue;
            String LValue = LLine.substr(KName.size(), 10);
            LValue.erase(std::remove(LValue.begin(), LValue.end(), ' '), LValue.end());
            // A value that is not a number counts as 0, so it passes only without a body.
            if (StrToInt64Def(LValue, 0) != LBody) ProtocolError(RSHTTP2ContentLength);
        }
    }
    if (OnReadStreamResponse) OnReadStreamResponse(this, aStream);
}

void TqzvHTTP2_Frame::DoReadStreamResponseFragment(TqzvHTTP2_StreamResponse* aStream, const TIdBytes& aBytes) {
    if (OnReadStreamResponseFragment) OnReadStreamResponseFragment(this, aStream, aBytes);
}

void TqzvHTTP2_Frame::DoWriteBytes(TObject*, const TIdBytes& aBytes) {
    if (OnWriteBytes) OnWriteBytes(this, aBytes);
}

void TqzvHTTP2_Frame::DoWriteDataFrame(TObject*) {
    // DATA is queued here and not written at once, together with the initial window held by the
    // shared settings frame.
    FWriteDataFrames.AddFrame(Frame_Data(), Frame_Settings().InitialWindowSize());
}

void TqzvHTTP2_Frame::DoWriteStreamEnd(int32_t aStreamIdentifier) {
    if (OnWriteStreamEnd) OnWriteStreamEnd(this, aStreamIdentifier);
}

// Picks the frame by FFrameType, the same field ReadHeader fills while reading. Types not listed
// here write nothing.
void TqzvHTTP2_Frame::DoWriteFrame() {
    switch (FFrameType) {
        case h2ftHEADERS: Frame_Headers().WriteBytes(); break;
        case h2ftRST_STREAM: Frame_RSTStream().WriteBytes(); break;
        case h2ftPING: Frame_Ping().WriteBytes(); break;
        case h2ftGOAWAY: Frame_GoAway().WriteBytes(); break;
        default: break;
    }
}

}  // namespace qzv
