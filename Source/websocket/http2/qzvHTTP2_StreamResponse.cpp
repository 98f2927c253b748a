/*
 * Reads and writes SETTINGS, hands out stream identifiers, follows the state of each stream and
 * sends queued DATA as far as flow control permits. A received frame goes through the stream list
 * to its stream, which is created on first use and checks the frame against its state and
 * identifier before keeping it. Outgoing DATA is queued with a window shared by the items of its
 * stream, and one connection window limits them all. The lists are worked on under their own lock,
 * and helpers that take a TList expect the caller to hold it. Breaches of the protocol are raised
 * as TqzvHTTP2Exception, by default as connection errors.
 */
#include "websocket/http2/qzvHTTP2_StreamResponse.h"

#include <algorithm>
#include <vector>

namespace qzv {

namespace {

[[noreturn]] void Raise(Th2ErrorCodes aCode, const String& aMessage, Th2ErrorResponse aResponse = h2errGO_AWAY,
                        int32_t aStream = 0) {
    throw TqzvHTTP2Exception(aCode, aMessage, aResponse, aStream);
}

// Needs four readable octets at P. The widening before the shift keeps a high first octet out of
// the sign bit of an int.
uint32_t Read32(const uint8_t* P) {
    return (uint32_t(P[0]) << 24) | (uint32_t(P[1]) << 16) | (uint32_t(P[2]) << 8) | P[3];
}

// Six octets, the identifier first: identifier 4 with value 65535 becomes 00 04 00 00 FF FF.
void AppendEntry(TIdBytes& aOut, uint16_t aIdentifier, uint32_t aValue) {
    const uint8_t L[6] = {uint8_t(aIdentifier >> 8), uint8_t(aIdentifier), uint8_t(aValue >> 24),
                          uint8_t(aValue >> 16),     uint8_t(aValue >> 8),  uint8_t(aValue)};
    aOut.insert(aOut.end(), L, L + 6);
}

// The fields are signed while the wire value uses all 32 bits, so a value above the limit is cut
// to KqzvHTTP2Unlimited instead of turning negative.
int32_t ClampToInt(uint32_t aValue) {
    return aValue > uint32_t(KqzvHTTP2Unlimited) ? KqzvHTTP2Unlimited : static_cast<int32_t>(aValue);
}

// The casts trust aFrameType to name the real class of aFrame. A null frame counts as one without
// END_STREAM.
bool EndStreamOf(Th2FrameType aFrameType, const TqzvHTTP2_Frame_Base* aFrame) {
    if (!aFrame) return false;
    if (aFrameType == h2ftDATA) return static_cast<const TqzvHTTP2_Frame_Data*>(aFrame)->EndStream();
    if (aFrameType == h2ftHEADERS) return static_cast<const TqzvHTTP2_Frame_Headers*>(aFrame)->EndStream();
    return false;
}

}  // namespace

//--- TqzvHTTP2_Frame_Settings ----------------------------------------------------------

void TqzvHTTP2_Frame_Settings::Assign(const TPersistent& aSource) {
    const auto* S = dynamic_cast<const TqzvHTTP2_Frame_Settings*>(&aSource);
    if (!S) {
        TqzvHTTP2_Frame_Base::Assign(aSource);
        return;
    }
    FACK = S->FACK;
    FEnableConnectProtocol = S->FEnableConnectProtocol;
    FEnablePush = S->FEnablePush;
    FHeaderTableSize = S->FHeaderTableSize;
    FInitialWindowSize = S->FInitialWindowSize;
    FMaxConcurrentStreams = S->FMaxConcurrentStreams;
    FMaxFrameSize = S->FMaxFrameSize;
    FMaxHeaderListSize = S->FMaxHeaderListSize;
}

// Merges a received frame into the settings in force. A SETTINGS frame changes just the parameters
// it names, so the others must keep their present values and not fall back to the defaults that
// aSource holds for them.
void TqzvHTTP2_Frame_Settings::AssignCarried(const TqzvHTTP2_Frame_Settings& aSource) {
    if (aSource.Carries(h2siHeaderTableSize)) FHeaderTableSize = aSource.FHeaderTableSize;
    if (aSource.Carries(h2siEnablePush)) FEnablePush = aSource.FEnablePush;
    if (aSource.Carries(h2siMaxConcurrentStreams)) FMaxConcurrentStreams = aSource.FMaxConcurrentStreams;
    if (aSource.Carries(h2siInitialWindowSize)) FInitialWindowSize = aSource.FInitialWindowSize;
    if (aSource.Carries(h2siMaxFrameSize)) FMaxFrameSize = aSource.FMaxFrameSize;
    if (aSource.Carries(h2siMaxHeaderListSize)) FMaxHeaderListSize = aSource.FMaxHeaderListSize;
    if (aSource.Carries(h2siEnableConnectProtocol)) FEnableConnectProtocol = aSource.FEnableConnectProtocol;
}

// These are the protocol defaults, in force until a peer says otherwise. DoWriteBytes leaves out
// parameters that equal them, so the values in both methods must stay the same.
void TqzvHTTP2_Frame_Settings::DoClear() {
    FEnableConnectProtocol = false;
    FEnablePush = true;
    FHeaderTableSize = 4096;
    FInitialWindowSize = KqzvHTTP2DefaultWindowSize;
    FMaxConcurrentStreams = KqzvHTTP2Unlimited;
    FMaxFrameSize = KqzvHTTP2MinMaxFrameSize;
    FMaxHeaderListSize = KqzvHTTP2Unlimited;
    FCarried = 0;
}

void TqzvHTTP2_Frame_Settings::DoCheckPayload(const TIdBytes& aBytes) {
    if (FACK && !aBytes.empty()) Raise(h2erFRAME_SIZE_ERROR, RSHTTP2SettingsAckPayload);
    // Each entry is a 16-bit identifier and a 32-bit value: 12 octets are two entries, 13 are an
    // error.
    if (aBytes.size() % 6 != 0) Raise(h2erFRAME_SIZE_ERROR, RSHTTP2SettingsPayloadSize);
}

void TqzvHTTP2_Frame_Settings::DoReadPayload(const TIdBytes& aBytes) {
    TqzvHTTP2_Frame_Base::DoReadPayload(aBytes);
    // Entries are applied in order, so the last of several with the same identifier wins. When one
    // is refused, those before it are already stored in this object.
    for (size_t P = 0; P + 6 <= aBytes.size(); P += 6) {
        const uint16_t LId = static_cast<uint16_t>((aBytes[P] << 8) | aBytes[P + 1]);
        const uint32_t LValue = Read32(aBytes.data() + P + 2);
        switch (LId) {
            case h2siHeaderTableSize: FHeaderTableSize = ClampToInt(LValue); break;
            case h2siEnablePush:
                if (LValue > 1) Raise(h2erPROTOCOL_ERROR, RSHTTP2InvalidEnablePush);
                FEnablePush = LValue == 1;
                break;
            case h2siMaxConcurrentStreams: FMaxConcurrentStreams = ClampToInt(LValue); break;
            case h2siInitialWindowSize:
                // Window arithmetic is bounded by the same maximum. A larger value is refused, not
                // clamped, because it is a flow-control error by the protocol.
                if (LValue > uint32_t(KqzvHTTP2MaxWindowSize))
                    Raise(h2erFLOW_CONTROL_ERROR, RSHTTP2InvalidInitialWindowSize);
                FInitialWindowSize = static_cast<int32_t>(LValue);
                break;
            case h2siMaxFrameSize:
                if (LValue < uint32_t(KqzvHTTP2MinMaxFrameSize) || LValue > uint32_t(KqzvHTTP2MaxMaxFrameSize))
                    Raise(h2erPROTOCOL_ERROR, RSHTTP2InvalidMaxFrameSize);
                FMaxFrameSize = static_cast<int32_t>(LValue);
                break;
            case h2siMaxHeaderListSize: FMaxHeaderListSize = ClampToInt(LValue); break;
            case h2siEnableConnectProtocol: FEnableConnectProtocol = LValue != 0; break;
            default: continue;  // unknown parameters are ignored
        }
        // Records that the parameter was really present, which AssignCarried asks for. The default
        // case skips this line, so an arbitrary 16-bit identifier never becomes a shift count.
        FCarried |= 1u << LId;
    }
}

void TqzvHTTP2_Frame_Settings::DoWriteBytes() {
    TIdBytes LPayload;
    // An acknowledgement must have an empty payload; DoCheckPayload refuses any other on the
    // receiving side.
    if (!FACK) {
        if (FHeaderTableSize != 4096) AppendEntry(LPayload, h2siHeaderTableSize, uint32_t(FHeaderTableSize));
        if (!FEnablePush) AppendEntry(LPayload, h2siEnablePush, 0);
        if (FMaxConcurrentStreams != KqzvHTTP2Unlimited)
            AppendEntry(LPayload, h2siMaxConcurrentStreams, uint32_t(FMaxConcurrentStreams));
        if (FInitialWindowSize != KqzvHTTP2DefaultWindowSize)
            AppendEntry(LPayload, h2siInitialWindowSize, uint32_t(FInitialWindowSize));
        if (FMaxFrameSize != KqzvHTTP2MinMaxFrameSize)
            AppendEntry(LPayload, h2siMaxFrameSize, uint32_t(FMaxFrameSize));
        if (FMaxHeaderListSize != KqzvHTTP2Unlimited)
            AppendEntry(LPayload, h2siMaxHeaderListSize, uint32_t(FMaxHeaderListSize));
        if (FEnableConnectProtocol) AppendEntry(LPayload, h2siEnableConnectProtocol, 1);
    }
    const uint8_t LFlags = FACK ? KqzvHTTP2FlagAck : 0;
    EmitFrames(h2ftSETTINGS, LFlags, LFlags, 0, LPayload, 0);
}

//--- TqzvHTTP2_StreamIdentifierCounter -----------------------------------------------------

int32_t TqzvHTTP2_StreamIdentifierCounter::GetNewIdentifier() {
    // The first identifier fixes the parity and the step of 2 keeps it: 2, 4, 6 for a reading
    // role, 1, 3, 5 for the others.
    const int32_t LFirst = IsReadingRole(FFrameRole) ? 2 : 1;
    int32_t LLast = FLastStreamIdentifier.load(std::memory_order_acquire);
    for (;;) {
        // Tested before the addition, so LLast + 2 can neither overflow nor pass the maximum.
        // Identifiers are not reused; once they run out, each further call raises.
        if (LLast > KqzvHTTP2MaxWindowSize - 2) Exception::Toss(RSHTTP2NoStreamIdentifierLeft);
        const int32_t LNext = LLast == 0 ? LFirst : LLast + 2;
        // A failed exchange reloads LLast with the current value and the loop computes again, so
        // two threads cannot receive the same identifier. A spurious failure just costs another
        // turn.
        if (FLastStreamIdentifier.compare_exchange_weak(LLast, LNext, std::memory_order_acq_rel)) return LNext;
    }
}

//--- TqzvHTTP2_StreamResponse -------------------------------------------------------------------

TqzvHTTP2_StreamResponse::TqzvHTTP2_StreamResponse(int32_t aStreamIdentifier, Th2FrameRole aFrameRole)
    : FStreamIdentifier(aStreamIdentifier), FFrameRole(aFrameRole) {
    SetID(IntToStr(aStreamIdentifier));
}

TqzvHTTP2Request& TqzvHTTP2_StreamResponse::Request() {
    // Created on first access, so streams that never need a request description do not carry one.
    // The stream owns the object behind the reference.
    if (!FRequest) FRequest = std::make_unique<TqzvHTTP2Request>();
    return *FRequest;
}

bool TqzvHTTP2_StreamResponse::PeerInitiated() const {
    if (FPromisedByPeer) return true;
    // A server's peer opens odd streams; a client's opens none by HEADERS.
    return FFrameRole == h2frServerRead ? (FStreamIdentifier & 1) != 0 : false;
}

// Reserved streams are left out because HTTP/2 does not count them towards the limit on concurrent
// streams; ConcurrentStreams relies on this.
bool TqzvHTTP2_StreamResponse::Active() const {
    const Th2StreamState S = StreamState();
    return S == h2ssOpen || S == h2ssHalfClosedLocal || S == h2ssHalfClosedRemote;
}

// Both checks raise before the frame is stored, so a refused frame leaves the frame pointers as
// they were. The casts depend on aFrameType matching the class of aFrame.
void TqzvHTTP2_StreamResponse::AddFrame(Th2FrameType aFrameType, TqzvHTTP2_Frame_Base* aFrame) {
    UpdateStreamState(aFrameType, aFrame);
    CheckStreamIdentifier(aFrameType, aFrame);
    switch (aFrameType) {
        case h2ftDATA: FFrame_Data = static_cast<TqzvHTTP2_Frame_Data*>(aFrame); break;
        case h2ftHEADERS:
            if (FHeadersReceived) Raise(h2erPROTOCOL_ERROR, RSHTTP2HeadersAfterEndHeaders);
            FFrame_Headers = static_cast<TqzvHTTP2_Frame_Headers*>(aFrame);
            break;
        case h2ftPUSH_PROMISE:
            FFrame_PushPromise = static_cast<TqzvHTTP2_Frame_PushPromise*>(aFrame);
            // From here on PeerInitiated reports true, and CheckStreamIdentifier lets DATA and
            // HEADERS pass on this stream whatever its parity.
            FPromisedByPeer = true;
            break;
        case h2ftWINDOW_UPDATE:
            if (aFrame) FWindowSize += static_cast<TqzvHTTP2_Frame_WindowUpdate*>(aFrame)->WindowSizeIncrement();
            break;
        default: break;
    }
}

// Moves the state for a frame coming from the peer, which is why END_STREAM on an open stream
// closes the remote half. Stream 0 stands for the connection and has no state.
void TqzvHTTP2_StreamResponse::UpdateStreamState(Th2FrameType aFrameType, TqzvHTTP2_Frame_Base* aFrame) {
    if (FStreamIdentifier == 0) return;
    const bool LEndStream = EndStreamOf(aFrameType, aFrame);
    // These two may arrive in any state but idle, where WINDOW_UPDATE is still an error and
    // PRIORITY alone is let through without a change of state.
    const bool LPassing = aFrameType == h2ftPRIORITY || aFrameType == h2ftWINDOW_UPDATE;
    switch (StreamState()) {
        case h2ssIdle:
            if (aFrameType == h2ftHEADERS)
                SetStreamState(LEndStream ? h2ssHalfClosedRemote : h2ssOpen);
            else if (aFrameType == h2ftPUSH_PROMISE)
                SetStreamState(h2ssReservedRemote);
            else if (aFrameType != h2ftPRIORITY)
                Raise(h2erPROTOCOL_ERROR, RSHTTP2IdleStream);
            break;
        case h2ssReservedLocal:
            if (aFrameType == h2ftRST_STREAM)
                SetStreamState(h2ssClosed);
            else if (!LPassing)
                Raise(h2erPROTOCOL_ERROR, RSHTTP2ReservedLocalStream);
            break;
        case h2ssReservedRemote:
            if (aFrameType == h2ftHEADERS)
                SetStreamState(h2ssHalfClosedLocal);
            else if (aFrameType == h2ftRST_STREAM)
                SetStreamState(h2ssClosed);
            else if (!LPassing)
                Raise(h2erPROTOCOL_ERROR, RSHTTP2ReservedRemoteStream);
            break;
        case h2ssOpen:
            if (aFrameType == h2ftRST_STREAM)
                SetStreamState(h2ssClosed);
            else if (LEndStream)
                SetStreamState(h2ssHalfClosedRemote);
            break;
        case h2ssHalfClosedLocal:
            // The local half has already ended, so END_STREAM from the peer finishes the stream.
            // Other frames are still welcome, since the peer may go on sending.
            if (aFrameType == h2ftRST_STREAM || LEndStream) SetStreamState(h2ssClosed);
            break;
        case h2ssHalfClosedRemote:
            // CONTINUATION has to pass here: HEADERS with END_STREAM moves the state at once,
            // although the rest of its header block may still follow in CONTINUATION frames.
            if (aFrameType == h2ftRST_STREAM)
                SetStreamState(h2ssClosed);
            else if (!LPassing && aFrameType != h2ftCONTINUATION)
                Raise(h2erSTREAM_CLOSED, RSHTTP2HalfClosedRemoteStream);
            break;
        // A late PRIORITY, WINDOW_UPDATE or RST_STREAM is ignored. Anything else is raised with
        // the default response, so it ends the connection and not just the stream.
        case h2ssClosed:
            // Frames the peer sent before it learnt of the end.
            if (!LPassing && aFrameType != h2ftRST_STREAM) Raise(h2erSTREAM_CLOSED, RSHTTP2ClosedStream);
            break;
    }
}

void TqzvHTTP2_StreamResponse::CheckStreamIdentifier(Th2FrameType aFrameType, TqzvHTTP2_Frame_Base* aFrame) {
    if (FStreamIdentifier == 0) return;
    const bool LReading = IsReadingRole(FFrameRole);
    switch (aFrameType) {
        case h2ftPRIORITY:
        case h2ftRST_STREAM:
        case h2ftCONTINUATION:
        case h2ftWINDOW_UPDATE: return;
        case h2ftSETTINGS:
        case h2ftPING:
            if (aFrame) return;
            break;
        case h2ftPUSH_PROMISE: {
            const int32_t LPromised = aFrame ? aFrame->StreamIdentifier() : FStreamIdentifier;
            const bool LOdd = (LPromised & 1) != 0;
            // The two flags must differ. For a reading role a promised stream 2 passes, while 3
            // makes both flags true and raises, since servers promise on even identifiers.
            if (LReading == LOdd) Raise(h2erPROTOCOL_ERROR, LOdd ? RSHTTP2StreamIdentifierOdd : RSHTTP2StreamIdentifierEven);
            return;
        }
        case h2ftDATA:
        case h2ftHEADERS:
            // A promised stream has an even identifier, which the parity test below would refuse
            // for a reading role.
            if (FPromisedByPeer) return;
            break;
        default: break;
    }
    const bool LOdd = (FStreamIdentifier & 1) != 0;
    if (LReading && !LOdd) Raise(h2erPROTOCOL_ERROR, RSHTTP2StreamIdentifierEven);
    if (!LReading && LOdd) Raise(h2erPROTOCOL_ERROR, RSHTTP2StreamIdentifierOdd);
}

//--- TqzvHTTP2_StreamResponses ----------------------------------------------------------------------

int32_t TqzvHTTP2_StreamResponses::IndexOfStream(TList& aList, int32_t aStreamIdentifier) {
    // The caller must hold the list's lock, and the index is good only as long as it does. The
    // search runs from the end, where new streams are added, so recent ones are found first.
    for (int32_t I = aList.Count() - 1; I >= 0; --I)
        if (static_cast<TqzvHTTP2_StreamResponse*>(EntryOf(aList, I))->StreamIdentifier() == aStreamIdentifier)
            return I;
    return -1;
}

TqzvHTTP2_StreamResponse* TqzvHTTP2_StreamResponses::AddFrame(int32_t aStreamIdentifier, Th2FrameType aFrameType,
                                                              TqzvHTTP2_Frame_Base* aFrame, int64_t aWindowSize) {
    TqzvHTTP2_StreamResponse* LStream = GetStream(aStreamIdentifier);
    if (!LStream) {
        auto LNew = std::make_unique<TqzvHTTP2_StreamResponse>(aStreamIdentifier, FFrameRole);
        // Set before the first frame is handled, because a WINDOW_UPDATE adds its increment to
        // this value.
        LNew->SetWindowSize(aWindowSize);
        LStream = LNew.get();
        // The stream joins the list only when its first frame is accepted.
        LStream->AddFrame(aFrameType, aFrame);
        // Until this release the unique_ptr owns the stream, so an exception from its first frame
        // destroys it and the list stays unchanged.
        AddItem(LNew.release());
        return LStream;
    }
    LStream->AddFrame(aFrameType, aFrame);
    return LStream;
}

TqzvHTTP2_StreamResponse* TqzvHTTP2_StreamResponses::AddRequest(int32_t aStreamIdentifier,
                                                                const TqzvHTTP2Request& aRequest) {
    // The lock covers both the search and the insertion, so two calls cannot register the same
    // identifier twice.
    TThreadListLock L(*this);
    const int32_t LIndex = IndexOfStream(*L, aStreamIdentifier);
    // A stream that already exists is returned as it is; aRequest is not copied into it.
    if (LIndex >= 0) return static_cast<TqzvHTTP2_StreamResponse*>(EntryOf(*L, LIndex));
    auto LNew = std::make_unique<TqzvHTTP2_StreamResponse>(aStreamIdentifier, FFrameRole);
    // On a server this is a promised stream, on which the client sends nothing, so its remote half
    // starts closed. For the other roles the peer's answer is still to come and the stream starts
    // open.
    LNew->SetStreamState(FFrameRole == h2frServerRead ? h2ssHalfClosedRemote : h2ssOpen);
    LNew->Request().Assign(aRequest);
    TqzvHTTP2_StreamResponse* LStream = LNew.get();
    L->Add(AsEntry(LNew.release()));
    return LStream;
}

TqzvHTTP2_StreamResponse* TqzvHTTP2_StreamResponses::GetStream(int32_t aStreamIdentifier) {
    TThreadListLock L(*this);
    const int32_t LIndex = IndexOfStream(*L, aStreamIdentifier);
    return LIndex >= 0 ? static_cast<TqzvHTTP2_StreamResponse*>(EntryOf(*L, LIndex)) : nullptr;
}

bool TqzvHTTP2_StreamResponses::DeleteStream(int32_t aStreamIdentifier) {
    TThreadListLock L(*this);
    const int32_t LIndex = IndexOfStream(*L, aStreamIdentifier);
    if (LIndex < 0) return false;
    RemoveEntry(*L, LIndex);
    return true;
}

int32_t TqzvHTTP2_StreamResponses::ConcurrentStreams(bool aPeerInitiatedOnly) {
    TThreadListLock L(*this);
    int32_t LCount = 0;
    for (int32_t I = 0; I < L->Count(); ++I) {
        auto* S = static_cast<TqzvHTTP2_StreamResponse*>(EntryOf(*L, I));
        // With aPeerInitiatedOnly, streams opened locally are skipped, so the result can be held
        // against a limit set for the peer alone.
        if (S->Active() && (!aPeerInitiatedOnly || S->PeerInitiated())) ++LCount;
    }
    return LCount;
}

//--- TqzvHTTP2_Write_Data_Frames ---------------------------------------------------------------------

TqzvHTTP2_Write_Data_Frames::~TqzvHTTP2_Write_Data_Frames() { Clear(); }

// The caller must hold the lock. aInitialWindowSize matters only when the stream has no window
// yet; an existing one keeps what is left of it.
const std::shared_ptr<TqzvHTTP2_SendWindow>& TqzvHTTP2_Write_Data_Frames::WindowOf(int32_t aStreamIdentifier,
                                                                                 int64_t aInitialWindowSize) {
    auto& LSlot = FWindows[aStreamIdentifier];
    if (!LSlot) {
        LSlot = std::make_shared<TqzvHTTP2_SendWindow>();
        LSlot->WindowSize = aInitialWindowSize;
    }
    return LSlot;
}

// Takes the octets out of aFrame and queues them in a new item. The item is built before the lock
// is taken, and whatever the windows allow goes out before the call returns.
void TqzvHTTP2_Write_Data_Frames::AddFrame(TqzvHTTP2_Frame_Data& aFrame, int64_t aInitialWindowSize) {
    auto LItem = std::make_unique<TqzvHTTP2_Write_Data_Frame>(aFrame.FrameRole());
    TqzvHTTP2_Frame_Data& F = LItem->Frame_Data();
    F.SetEndStream(aFrame.EndStream());
    F.SetPadded(aFrame.Padded());
    F.SetStreamIdentifier(aFrame.StreamIdentifier());
    F.SetStreamIdentifierRequest(aFrame.StreamIdentifierRequest());
    F.SetData(std::move(aFrame.Data()));
    // A moved-from container has no specified content; clearing it makes sure the caller's frame
    // is empty.
    aFrame.Data().clear();
    F.OnWriteBytes = aFrame.OnWriteBytes;
    LItem->SetID(IntToStr(aFrame.StreamIdentifier()));
    TThreadListLock L(*this);
    // The item shares the window object with FWindows, so its pointer stays valid even after the
    // map entry is erased.
    LItem->FWindow = WindowOf(aFrame.StreamIdentifier(), aInitialWindowSize);
    L->Add(AsEntry(LItem.release()));
    // Tries the whole queue, not just the new item, so older items are offered the connection
    // window first.
    SendLocked(*L, 0);
}

// Sends as much of the item as both windows permit and returns true when nothing is left. With
// 100000 octets remaining, a stream window of 65535 and a connection window of 80000, it sends
// 65535, leaves windows of 0 and 14465, and returns false so that the item stays queued.
bool TqzvHTTP2_Write_Data_Frames::SendItem(TqzvHTTP2_Write_Data_Frame& aItem) {
    const int64_t LRemaining = aItem.Remaining();
    if (LRemaining <= 0) {
        // An empty DATA frame takes no window.
        aItem.Frame_Data().EmitData(0);
        return true;
    }
    const int64_t LAllowed = std::min({LRemaining, aItem.FWindow->WindowSize, FConnectionWindowSize});
    // A stream window can be below zero after the initial size was reduced, so the test is not for
    // zero alone.
    if (LAllowed <= 0) return false;
    aItem.Frame_Data().EmitData(static_cast<int32_t>(LAllowed));
    // Charged after the sending, so an exception from EmitData leaves both windows as they were.
    aItem.FWindow->WindowSize -= LAllowed;
    FConnectionWindowSize -= LAllowed;
    return LAllowed == LRemaining;
}

void TqzvHTTP2_Write_Data_Frames::SendLocked(TList& aList, int32_t aStreamIdentifier) {
    std::vector<int32_t> LEnded;
    for (int32_t I = 0; I < aList.Count();) {
        auto* LItem = static_cast<TqzvHTTP2_Write_Data_Frame*>(EntryOf(aList, I));
        // A blocked item lets the ones behind it pass.
        if ((aStreamIdentifier != 0 && LItem->StreamIdentifier() != aStreamIdentifier) || !SendItem(*LItem)) {
            ++I;
            continue;
        }
        // Both values are read before RemoveEntry, after which the item may no longer exist.
        const int32_t LStream = LItem->StreamIdentifier();
        const bool LEnd = LItem->Frame_Data().EndStream();
        RemoveEntry(aList, I);
        if (LEnd) {
            // With END_STREAM sent, no more DATA can follow, so the window is given up and a later
            // WINDOW_UPDATE for the stream finds none.
            FWindows.erase(LStream);
            LEnded.push_back(LStream);
        }
    }
    // Called after the loop, so a handler that changes the queue does not upset the index. The
    // caller's lock is still held while the handlers run.
    if (OnStreamEnd)
        for (int32_t LStream : LEnded) OnStreamEnd(this, LStream);
}

// To be called after AddWindowSize has enlarged the connection window, since that method sends
// nothing itself.
void TqzvHTTP2_Write_Data_Frames::SendPendingFrames() {
    TThreadListLock L(*this);
    SendLocked(*L, 0);
}

void TqzvHTTP2_Write_Data_Frames::SendPendingFrame(int32_t aStreamIdentifier) {
    TThreadListLock L(*this);
    SendLocked(*L, aStreamIdentifier);
}

// Shifts the stream windows by the change in the initial size and keeps what was already used.
// Going from 65535 to 16384 is a change of -49151, so a window with 10000 left becomes -39151 and
// the stream waits until updates lift it above zero. The connection window is not affected by this
// setting.
void TqzvHTTP2_Write_Data_Frames::ApplyInitialWindowSize(int32_t aValue) {
    TThreadListLock L(*this);
    const int64_t LDelta = int64_t(aValue) - FInitialWindowSize;
    // All windows are tested before any is changed, so an exception leaves them as they were.
    for (auto& [LStream, LWindow] : FWindows)
        if (LWindow->WindowSize + LDelta > KqzvHTTP2MaxWindowSize)
            Raise(h2erFLOW_CONTROL_ERROR, RSHTTP2WindowSizeExceeded);
    for (auto& [LStream, LWindow] : FWindows) LWindow->WindowSize += LDelta;
}

void TqzvHTTP2_Write_Data_Frames::SetInitialWindowSize(int32_t aValue) {
    TThreadListLock L(*this);
    const bool LLarger = aValue > FInitialWindowSize;
    // Must run before FInitialWindowSize is replaced, because the change is measured against the
    // old value. It takes the lock a second time on the same thread, so the lock has to be
    // reentrant.
    ApplyInitialWindowSize(aValue);
    FInitialWindowSize = aValue;
    // A smaller or equal size cannot release a blocked item, so the queue is tried only after an
    // increase.
    if (LLarger) SendLocked(*L, 0);
}

bool TqzvHTTP2_Write_Data_Frames::AddWindowSize(int32_t aStreamIdentifier, int32_t aIncrement) {
    TThreadListLock L(*this);
    // Zero or a negative identifier addresses the connection window. Exceeding the maximum there
    // ends the connection, whereas on a stream it resets that stream alone.
    if (aStreamIdentifier <= 0) {
        if (FConnectionWindowSize + aIncrement > KqzvHTTP2MaxWindowSize)
            Raise(h2erFLOW_CONTROL_ERROR, RSHTTP2WindowSizeExceeded);
        FConnectionWindowSize += aIncrement;
        return true;
    }
    auto It = FWindows.find(aStreamIdentifier);
    // Reached for streams that have ended, were dropped or never had a window; the caller learns
    // this from the result and not from an exception.
    if (It == FWindows.end()) return false;
    if (It->second->WindowSize + aIncrement > KqzvHTTP2MaxWindowSize)
        Raise(h2erFLOW_CONTROL_ERROR, RSHTTP2WindowSizeExceeded, h2errRST_STREAM, aStreamIdentifier);
    It->second->WindowSize += aIncrement;
    return true;
}

// Creates the window ahead of the first DATA, so that an early WINDOW_UPDATE is counted. AddFrame
// then finds this window and ignores the initial size passed to it.
void TqzvHTTP2_Write_Data_Frames::OpenStream(int32_t aStreamIdentifier) {
    TThreadListLock L(*this);
    WindowOf(aStreamIdentifier, FInitialWindowSize);
}

void TqzvHTTP2_Write_Data_Frames::DropStream(int32_t aStreamIdentifier) {
    TThreadListLock L(*this);
    // Runs backwards, so a removal does not shift the items still to be visited. Unsent octets
    // were never charged to the connection window, so nothing is given back, and OnStreamEnd is
    // not called.
    for (int32_t I = L->Count() - 1; I >= 0; --I)
        if (static_cast<TqzvHTTP2_Write_Data_Frame*>(EntryOf(*L, I))->StreamIdentifier() == aStreamIdentifier)
            RemoveEntry(*L, I);
    FWindows.erase(aStreamIdentifier);
}

int64_t TqzvHTTP2_Write_Data_Frames::ConnectionWindowSize() {
    TThreadListLock L(*this);
    return FConnectionWindowSize;
}

// When the stream has no window the result is false and aWindowSize is left untouched. A reported
// size may be negative.
bool TqzvHTTP2_Write_Data_Frames::StreamWindowSize(int32_t aStreamIdentifier, int64_t& aWindowSize) {
    TThreadListLock L(*this);
    auto It = FWindows.find(aStreamIdentifier);
    if (It == FWindows.end()) return false;
    aWindowSize = It->second->WindowSize;
    return true;
}

// Counts streams that have a window, including those opened without any DATA queued yet.
int32_t TqzvHTTP2_Write_Data_Frames::WindowCount() {
    TThreadListLock L(*this);
    return static_cast<int32_t>(FWindows.size());
}

}  // namespace qzv
