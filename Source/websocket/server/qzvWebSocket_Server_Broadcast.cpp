// The server component's writes to many connections at once (broadcast and
// ping), to one by GUID, and the heartbeat ticks.
//
// Every walk holds the context list's lock for its whole length: a
// connection the walk meets in the list is not freed under it (the
// disconnect takes it out of the list first, under that lock).
#include <unordered_set>

#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// Yields null when the slot is empty or when the context's Data is not a server connection, for
// instance before one has been attached, so callers test the result and skip that slot.
TqzvWSConnectionServer* ConnectionAt(TList& AList, int32_t AIndex) {
    auto* LContext = static_cast<TIdContext*>(static_cast<TObject*>(AList.Items(AIndex)));
    return LContext ? dynamic_cast<TqzvWSConnectionServer*>(LContext->Data()) : nullptr;
}

// GUIDs compare exactly.
bool Listed(const TStringList& AList, const String& aGuid) {
    for (int32_t I = 0; I < AList.Count(); ++I)
        if (AList.Strings(I) == aGuid) return true;
    return false;
}

}  // namespace

//--- Broadcast -------------------------------------------------------------------------------

void TqzvWSServer_Net_Base::Broadcast(const String& aMessage, const String& aChannel, const String& aProtocol,
                                      const String& Exclude, const String& Include) {
    // With the load balancer on, the message goes to its client alone and no local connection is
    // written from here. Walking the local list as well would be a second, separate delivery.
    if (LoadBalancer().Enabled) {
        ClientLoadBalancer().Broadcast(aMessage, aChannel, aProtocol, Exclude, Include);
        return;
    }
    DoBroadcast(aMessage, nullptr, stmNone, 0, Include, Exclude, aProtocol, aChannel, bkText);
}

// The stream form follows the same route as the text form. aSize and aStreaming are passed through
// untouched to each connection's WriteData.
void TqzvWSServer_Net_Base::Broadcast(TStream& aStream, const String& aChannel, const String& aProtocol,
                                      const String& Exclude, const String& Include, int32_t aSize,
                                      TwsStreaming aStreaming) {
    if (LoadBalancer().Enabled) {
        ClientLoadBalancer().Broadcast(aStream, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
        return;
    }
    DoBroadcast(String(), &aStream, aStreaming, aSize, Include, Exclude, aProtocol, aChannel, bkStream);
}

// Goes straight to DoBroadcast without asking the load balancer, so it covers the connections in
// this server's own list. An empty text is replaced by the current time as 17 digits: four for the
// year, two each for month, day, hour, minute and second, and three for milliseconds.
void TqzvWSServer_Net_Base::Ping(const String& aText) {
    const String LText = aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText;
    DoBroadcast(LText, nullptr, stmNone, 0, String(), String(), String(), String(), bkHeartBeat);
}

// Splits the GUID lists once, then passes each candidate to Send, which filters and writes.
// aStream is dereferenced for bkStream, so it must not be null for that kind; the other kinds use
// aText.
void TqzvWSServer_Net_Base::DoBroadcast(const String& aText, TStream* aStream, TwsStreaming aStreaming,
                                        int32_t aSize, const String& Include, const String& Exclude,
                                        const String& aProtocol, const String& aChannel, TwsBroadcastKind aKind) {
    TStringList LExclude;
    TStringList LInclude;
    if (!Exclude.empty()) TqzvWSConnectionServer::SplitStrict(Exclude, ',', LExclude);
    // The filter later tests the Include string and not this list's count, so a non-empty Include
    // that matches no GUID reaches nobody, while an empty one lets everybody through.
    if (!Include.empty()) TqzvWSConnectionServer::SplitStrict(Include, ',', LInclude);

    // The try block sits inside the lambda so that an Exception from one connection is reported
    // for that connection and the walk goes on to the next.
    auto Send = [&](TqzvWSConnectionServer* C, bool AChannelPassed) {
        try {
            // A disabled connection is skipped for every kind. One marked as disconnected is
            // skipped for text and streams but still goes through the heartbeat branch.
            if (!C->Enabled() || (C->Disconnected() && aKind != bkHeartBeat)) return;
            if (LExclude.Count() > 0 && Listed(LExclude, C->Guid())) return;
            if (!Include.empty() && !Listed(LInclude, C->Guid())) return;
            // Heartbeats leave here, before the transport, protocol and channel tests, so those
            // filters apply to text and streams only.
            if (aKind == bkHeartBeat) {
                bool LHandled = false;
                if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, C, LHandled);
                // Stored on every heartbeat, so the timeout tick can leave out connections whose
                // ping the event handler took over. If a later event leaves LHandled false, normal
                // timeout checking resumes.
                C->SetCustomHeartBeat(LHandled);
                // Server API objects have no heartbeat of their own here:
                // the connection pings.
                if (!LHandled) C->Ping(aText);
                return;
            }
            if (C->Transport() == trpHTTP2) return;
            // The comparison ignores case but is not a wildcard: an empty aProtocol matches only
            // connections whose own protocol is empty.
            if (!SameText(C->Protocol(), aProtocol)) return;
            // AChannelPassed is true when the caller has already checked the subscription, which
            // saves a second lookup.
            if (!AChannelPassed && !aChannel.empty() && !C->Subscribed(aChannel)) return;
            if (aKind == bkText)
                C->WriteData(aText);
            else
                C->WriteData(*aStream, aSize, aStreaming);
        } catch (Exception& E) {
            DoException(C, E.Message(), &E);
        }
    };

    // The lock also covers the event handlers and writes that Send runs, so a slow one delays
    // whoever else needs the context list.
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnLockList(); });
    if (!aChannel.empty() && Optimizations().Channels.Enabled) {
        // The channel's own list; a member counts only while its context
        // still holds it, and is still subscribed (an address may have
        // been reused since it left).
        std::unordered_set<TqzvWSConnectionServer*> LLive;
        for (int32_t I = L->Count() - 1; I >= 0; --I)
            if (TqzvWSConnectionServer* C = ConnectionAt(*L, I)) LLive.insert(C);
        TList LMembers;
        Channels().GetConnections(aChannel, LMembers);
        for (int32_t I = LMembers.Count() - 1; I >= 0; --I) {
            auto* C = dynamic_cast<TqzvWSConnectionServer*>(static_cast<TqzvWSConnection*>(LMembers.Items(I)));
            if (!C || !LLive.count(C) || !C->Subscribed(aChannel)) continue;
            Send(C, true);
        }
        // The channel's members have been served; going on to the full walk below would send them
        // the message twice.
        return;
    }
    // Without a channel, or with the channel optimization off, every connection in the list is
    // tried and Send checks the subscription itself.
    for (int32_t I = L->Count() - 1; I >= 0; --I)
        if (TqzvWSConnectionServer* C = ConnectionAt(*L, I)) Send(C, false);
}

//--- One connection ---------------------------------------------------------------------------

bool TqzvWSServer_Net_Base::WriteDataLocal(const String& aGuid, const String* aText, TStream* aStream,
                                           int32_t aSize, TwsStreaming aStreaming) {
    // Under the list's lock, so that the connection found stays.
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnLockList(); });
    (void)L;
    // The lookup result is a plain pointer, valid only while the lock taken above is held, so the
    // write has to finish inside this method.
    TqzvWSConnectionServer* C = GetConnectionByGuid(aGuid);
    if (!C) return false;
    try {
        // False makes WriteData go on to the load balancer, so a disabled or disconnected local
        // connection counts as not found here.
        if (!C->Enabled() || C->Disconnected()) return false;
        if (aText)
            C->WriteData(*aText);
        else
            C->WriteData(*aStream, aSize, aStreaming);
        // True says that the write call returned without an exception, not that the peer has
        // received the data.
        return true;
    } catch (Exception& E) {
        DoException(C, E.Message(), &E);
        return false;
    }
}

// Tries the local connection first and uses the load balancer only if that fails. True after the
// balancer call means the message was handed on; whether another server knows the GUID is not
// reported back.
bool TqzvWSServer_Net_Base::WriteData(const String& aGuid, const String& aMessage) {
    if (WriteDataLocal(aGuid, &aMessage, nullptr, 0, stmNone)) return true;
    if (!LoadBalancer().Enabled) return false;
    ClientLoadBalancer().WriteData(aGuid, aMessage);
    return true;
}

bool TqzvWSServer_Net_Base::WriteData(const String& aGuid, TStream& aStream, int32_t aSize,
                                      TwsStreaming aStreaming) {
    if (WriteDataLocal(aGuid, nullptr, &aStream, aSize, aStreaming)) return true;
    if (!LoadBalancer().Enabled) return false;
    ClientLoadBalancer().WriteData(aGuid, aStream, aSize, aStreaming);
    return true;
}

//--- Heartbeat ----------------------------------------------------------------------------------

void TqzvWSServer_Net_Base::OnHeartBeatTimer(TObject*) {
    // A tick can still arrive while the component is being torn down; it must not start a new walk
    // then.
    if (IsDestroying()) return;
    Ping(String());
    // A timeout below 1 leaves the check off, so pings go out but a missing pong has no
    // consequence from here.
    if (HeartBeat().Timeout >= 1) StartHeartBeatTimeout();
}

void TqzvWSServer_Net_Base::OnHeartBeatException(TObject*, Exception& E) { DoNotifyException(E.Message(), &E); }

void TqzvWSServer_Net_Base::OnHeartBeatTimeoutTimer(TObject*) {
    if (IsDestroying()) return;
    const int32_t LInterval = HeartBeat().Interval;
    const int32_t LTimeout = HeartBeat().Timeout;
    // One instant is used for the whole walk, so all connections are judged against the same time.
    const TDateTime LNow = Now();
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnLockList(); });
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        TqzvWSConnectionServer* C = ConnectionAt(*L, I);
        if (!C) continue;
        // Only these four transports are checked for a pong; connections on any other transport
        // are passed over, even though the heartbeat walk may have pinged them.
        switch (C->Transport()) {
            case trpRFC6455:
            case trpHixie76:
            case trpFlash:
            case trpRFC8441: break;
            default: continue;
        }
        if (C->CustomHeartBeat()) continue;
        // A pong in time clears FirstPing, so the next unanswered ping starts a fresh measurement.
        // While the verdict is still waiting nothing changes, and a later tick judges again.
        switch (HeartBeatTimeoutVerdict(C->LastPing(), C->LastPong(), C->FirstPing(), LNow, LInterval, LTimeout)) {
            case hbvPongInTime: C->SetFirstPing(0); break;
            case hbvTimedOut: ReportHeartBeatTimeout(C); break;
            case hbvWaiting: break;
        }
    }
}

void TqzvWSServer_Net_Base::OnHeartBeatTimeoutException(TObject*, Exception& E) { DoNotifyException(E.Message(), &E); }

}  // namespace qzv
