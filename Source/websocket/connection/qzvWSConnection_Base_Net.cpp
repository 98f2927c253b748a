/*
 * Ends a connection once, whichever path or thread asks first, and tracks pings until their pongs
 * come. Close starts a polite end by transport, while Disconnect and DropConnection drop the peer.
 * The last two share one atomic flag, FDoDisconnect, so the peer is dropped through only one of
 * them. Request headers, forwarding data and read states are built when first asked for.
 */
#include "websocket/connection/qzvWSConnection_Base_Net.h"

#include <vector>

#include "foundation/core/qzvIdException.h"

namespace qzv {

//--- TqzvThreadListQueuePings ------------------------------------------------

TqzvThreadListQueuePings::~TqzvThreadListQueuePings() { FreePings(); }

void TqzvThreadListQueuePings::AddPing(const String& aText, TDateTime aDate, uint64_t aSequence) {
    auto LPing = MakeOwned<TqzvPing>();
    LPing->Text = aText;
    LPing->Date = aDate;
    LPing->Sequence = aSequence;
    TThreadListLock L(*this);
    L->Add(LPing.release());
}

TqzvPongMatch TqzvThreadListQueuePings::MatchPong(const String& aText, uint64_t* aSequence) {
    TThreadListLock L(*this);
    if (L->Count() == 0) return pmNoPingPending;
    for (int32_t I = 0; I < L->Count(); ++I) {
        auto* LPing = static_cast<TqzvPing*>(L->Items(I));
        if (LPing->Text != aText) continue;
        if (aSequence) *aSequence = LPing->Sequence;
        // The match and every ping before it.
        for (int32_t J = I; J >= 0; --J) {
            qzv::Free(static_cast<TqzvPing*>(L->Items(J)));
            L->Delete(J);
        }
        return pmMatched;
    }
    return pmNoMatch;
}

void TqzvThreadListQueuePings::FreePings() {
    TThreadListLock L(*this);
    // The pointers are copied out and the list emptied before anything is freed, so the list never
    // holds a dangling ping.
    std::vector<void*> LPings(L->begin(), L->end());
    L->Clear();
    for (void* LPing : LPings) qzv::Free(static_cast<TqzvPing*>(LPing));
}

//--- TqzvWSConnection_Base_Net -------------------------------------------------

TqzvWSConnection_Base_Net::TqzvWSConnection_Base_Net() = default;

TqzvWSConnection_Base_Net::~TqzvWSConnection_Base_Net() { FWSMSG = nullptr; }

void TqzvWSConnection_Base_Net::Close() {
    if (Transport() == trpHTTP2) {
        // The base Close is called directly because the overload below would send 1000 as the
        // GOAWAY code, where this path sends 0.
        TqzvWSConnection::Close(1000);
        SendGoAway(0, String());
        return;
    }
    Close(1000);
}

void TqzvWSConnection_Base_Net::Close(int32_t aCloseCode) {
    TqzvWSConnection::Close(aCloseCode);
    switch (Transport()) {
        case trpRFC6455:
        case trpFlash:
        case trpRFC8441:
            // The read loop stops on Disconnected; the peer or the owner
            // closes the socket.
            SendCloseFrame(aCloseCode);
            break;
        case trpHTTP2: SendGoAway(aCloseCode, String()); break;
        default: DoDisconnect(String(), aCloseCode); break;
    }
}

void TqzvWSConnection_Base_Net::Disconnect() { Disconnect(1000); }

void TqzvWSConnection_Base_Net::Disconnect(int32_t aCloseCode) {
    TqzvWSConnection::Disconnect(aCloseCode);
    DoDisconnect(String(), aCloseCode);
}

void TqzvWSConnection_Base_Net::RunDisconnectStep(const std::function<void()>& AStep) {
    try {
        AStep();
    } catch (const EIdSilentException&) {
        if (RaiseDisconnectExceptions()) throw;
    }
}

void TqzvWSConnection_Base_Net::DoDisconnect(const String& aMsg, int32_t aCloseCode) {
    // An unattached connection returns before the exchange, so its single disconnect is not used
    // up and a later call can still run it.
    if (DisconnectStarted() || (!Disconnected() && !HasTCPConnection())) return;
    // Of two threads that get here at once, one goes on.
    if (FDoDisconnect.exchange(true, std::memory_order_acq_rel)) return;
    FlagDisconnected(true);
    RunDisconnectStep([&] {
        if (CleanDisconnect()) {
            try {
                SendCloseFrame(aCloseCode);
            } catch (...) {
                // The peer may be gone already; dropping it is what matters.
            }
        }
        DisconnectPeer(false);
    });
    // Raised last, when the peer is already dropped; an exception leaving the step above skips it.
    if (!aMsg.empty() && RaiseDisconnectExceptions()) throw TqzvWSException(aMsg);
}

void TqzvWSConnection_Base_Net::DropConnection() {
    // The tests short-circuit: after a Close that only set Disconnected, the flag is not taken
    // here, so a later DoDisconnect can still drop the peer.
    if (DisconnectStarted() || Disconnected() || FDoDisconnect.exchange(true, std::memory_order_acq_rel)) {
        FlagDisconnected(true);
        return;
    }
    FlagDisconnected(true);
    DisconnectPeer(true);
}

void TqzvWSConnection_Base_Net::LogRecvFrame(TOpcode, TStream&) {}

void TqzvWSConnection_Base_Net::LogSentFrameText(TOpcode, const String&) {}

void TqzvWSConnection_Base_Net::LogSentFrameStream(TOpcode, TStream&) {}

TIdHeaderList& TqzvWSConnection_Base_Net::HeadersRequest() {
    // Threads racing on the first call wait for one construction and get the same list.
    std::call_once(FHeadersRequestMade, [this] { FHeadersRequest = MakeOwned<TIdHeaderList>(QuoteHTTP); });
    return *FHeadersRequest;
}

TqzvWSServerForwardHTTP& TqzvWSConnection_Base_Net::Forward_HTTP() {
    std::call_once(FForwardMade, [this] { FForward_HTTP = MakeOwned<TqzvWSServerForwardHTTP>(); });
    return *FForward_HTTP;
}

TqzvWSMsg& TqzvWSConnection_Base_Net::DataMessage() {
    // A plain null test without a lock, so first calls must not overlap.
    if (!FWSMessage) FWSMessage = MakeOwned<TqzvWSMsg>();
    return *FWSMessage;
}

TqzvWSMsg& TqzvWSConnection_Base_Net::ControlMessage() {
    if (!FWSControlCode) FWSControlCode = MakeOwned<TqzvWSMsg>();
    return *FWSControlCode;
}

TqzvWSMsg* TqzvWSConnection_Base_Net::GetCurrentMessage() {
    // Only an unset pointer is filled in; one set through SetCurrentMessage, such as a control
    // frame's, is returned unchanged.
    if (!FWSMSG && !Disconnected() && !Freed()) FWSMSG = &DataMessage();
    return FWSMSG;
}

}  // namespace qzv
