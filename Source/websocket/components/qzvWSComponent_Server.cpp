/*
 * Keeps a server's per-connection bookkeeping: a GUID cache, channel subscription lists and a
 * queue of closed connections waiting to be freed. DoNotifyConnect fills the cache before passing
 * the event on, and DoNotifyDisconnect removes the connection from cache and channels before doing
 * the same. FreeConnectionObject then either frees the object or queues it for a periodic timer,
 * whose tick empties the queue. FTimersLock guards the timer pointer, while the lists bring their
 * own locks. StopConnectionsFree must run while the component is still whole, which is why
 * BeforeDestruction starts with it.
 */
#include "websocket/components/qzvWSComponent_Server.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

//--- Cache and channel items ---------------------------------------------------------------

void TqzvQueueItemConnection::SetConnection(TqzvWSConnection* AValue) {
    FConnection = AValue;
    // The ID is taken from the GUID at this moment, and disconnect later deletes by GUID, so the
    // GUID must not change while the item is listed. A null connection gives an empty ID.
    SetID(AValue ? AValue->Guid() : String());
}

TqzvWSConnection* TqzvCacheQueueListConnections::GetConnection(const String& aGuid) {
    // The cast is unchecked: this list may hold only TqzvQueueItemConnection objects.
    auto* LItem = static_cast<TqzvQueueItemConnection*>(GetItem(aGuid));
    return LItem ? LItem->Connection() : nullptr;
}

void TqzvQueueItemChannel::SetConnection(TqzvWSConnection* AValue) {
    FConnection = AValue;
    SetID(AValue ? AValue->Guid() : String());
}

void TqzvQueueListChannels::GetChannels(const String& aID, TList& aList) {
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnlockList(); });
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        // The items themselves are added, not copies or channel names.
        if (TqzvQueueItemBase* LItem = QueueOf(*L, I)->GetItem(aID)) aList.Add(LItem);
    }
}

void TqzvQueueListChannels::GetConnections(const String& aChannel, TList& aList) {
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnlockList(); });
    for (int32_t I = 0; I < L->Count(); ++I) {
        TqzvQueueNameBase* LQueue = QueueOf(*L, I);
        if (LQueue->QueueName() != aChannel) continue;
        // The channel's lock is taken while the list's lock is held, and released first. Code that
        // needs both must keep this order, or two threads could deadlock.
        TList* LItems = LQueue->LockList();
        TScopeExit LUnlockItems([LQueue] { LQueue->UnlockList(); });
        for (int32_t J = LItems->Count() - 1; J >= 0; --J)
            aList.Add(static_cast<TqzvQueueItemChannel*>(static_cast<TObject*>(LItems->Items(J)))->Connection());
        return;
    }
}

//--- TqzvWSComponent_Server ------------------------------------------------------------------

TqzvWSComponent_Server::TqzvWSComponent_Server(TComponent* AOwner) : TqzvWSComponent(AOwner) {
    FWatchDog.Enabled = false;
    FOptimizations.Connections.Enabled = true;
    FOptimizations.Connections.CacheSize = 100;
    FOptimizations.Connections.GroupLevel = 1;
    FOptimizations.Channels.Enabled = true;
    FOptimizations.ConnectionsFree.Enabled = true;
    // Ownership makes the Clear in BeforeDestruction free the connections and not just forget
    // them.
    FConnectionsFree.SetOwnObjects(true);
}

void TqzvWSComponent_Server::BeforeDestruction() {
    StopConnectionsFree();
    TqzvWSComponent::BeforeDestruction();
    // Connections whose disconnect arrived meanwhile (at once, the timer is
    // gone).
    FConnectionsFree.Clear();
}

void TqzvWSComponent_Server::SetNotifyEvents(TwsNotifyEvent AValue) {
    TqzvWSComponent::SetNotifyEvents(AValue);
    // StopConnectionsFree may detach the timer from another thread, so the pointer is tested and
    // used under the lock.
    std::lock_guard<std::mutex> LGuard(FTimersLock);
    if (FConnectionsFreeTimer) FConnectionsFreeTimer->SetNotifyEvents(AValue);
}

TqzvCacheQueueListConnections& TqzvWSComponent_Server::Connections() {
    // Runs once even when several threads ask first together. CacheSize and GroupLevel are read
    // only here, so changing the options later does not alter an existing cache.
    std::call_once(FConnectionsMade, [this] {
        FConnections = TOwned<TqzvCacheQueueListConnections>(new TqzvCacheQueueListConnections(nullptr));
        FConnections->SetCacheSize(FOptimizations.Connections.CacheSize);
        FConnections->SetGroupLevel(FOptimizations.Connections.GroupLevel);
    });
    return *FConnections;
}

TqzvQueueListChannels& TqzvWSComponent_Server::Channels() {
    std::call_once(FChannelsMade, [this] { FChannels = MakeOwned<TqzvQueueListChannels>(); });
    return *FChannels;
}

void TqzvWSComponent_Server::AddChannelSubscription(TqzvWSConnection* Connection, const String& aChannel) {
    if (!Connection) return;
    auto LItem = std::make_unique<TqzvQueueItemChannel>();
    LItem->SetConnection(Connection);
    LItem->SetQueue(aChannel);
    // The item belongs to the unique_ptr until the list accepts it. If connection A joins "news"
    // twice, the second AddItem returns false and the spare item is deleted on return.
    if (Channels().AddItem(LItem.get())) LItem.release();
}

void TqzvWSComponent_Server::RemoveChannelSubscription(TqzvWSConnection* Connection, const String& aChannel) {
    if (Connection) Channels().DeleteItem(aChannel, Connection->Guid());
}

void TqzvWSComponent_Server::DoNotifyConnect(TqzvWSConnection* Connection) {
    if (IsDestroying()) return;
    // The cache entry is made before the routing, so code run by the connect event can already
    // find the connection by GUID.
    if (Connection && FOptimizations.Connections.Enabled) {
        auto* LItem = new TqzvQueueItemConnection();
        LItem->SetConnection(Connection);
        Connections().AddItem(LItem);
    }
    TqzvWSComponent::DoNotifyConnect(Connection);
}

void TqzvWSComponent_Server::DoNotifyDisconnect(TqzvWSConnection* Connection) {
    if (IsDestroying()) return;
    if (Connection) {
        const String LGuid = Connection->Guid();
        // Given only the GUID, this drops the connection from its channels, whereas
        // RemoveChannelSubscription names a single one. Both removals precede the routing, so
        // lookups made during the disconnect event no longer find the connection.
        if (FOptimizations.Channels.Enabled) Channels().DeleteItem(LGuid);
        if (FOptimizations.Connections.Enabled) Connections().DeleteItem(LGuid);
    }
    TqzvWSComponent::DoNotifyDisconnect(Connection);
}

bool TqzvWSComponent_Server::HandleAPIRequest(const String& Method, const String& Document, const String& QueryParams,
                                              TStream* Content, TqzvHTTPResponse& Response) {
    TqzvWSAPI* LAPI = API();
    if (!LAPI) return false;
    TqzvHTTPRequest LRequest;
    LRequest.Method = Method;
    LRequest.Document = Document;
    LRequest.QueryParams = QueryParams;
    if (Content) {
        // Rewinding makes the whole body reach the API object even if the stream was read before.
        Content->SetPosition(0);
        LRequest.Content = ReadTextFromStream(Content, -1);
    }
    return LAPI->DoHTTPRequest(LRequest, Response);
}

bool TqzvWSComponent_Server::DoUnknownProtocol(TqzvWSConnection* Connection) {
    // Without a handler, or with one that leaves the flag alone, the connection is refused.
    bool LAccept = false;
    if (OnUnknownProtocol) OnUnknownProtocol(Connection, LAccept);
    return LAccept;
}

void TqzvWSComponent_Server::RegisterProtocol(TqzvWSProtocol* aObject) {
    if (aObject) aObject->SetServer(this);
}

void TqzvWSComponent_Server::UnRegisterProtocol(TqzvWSProtocol* aObject) {
    if (aObject) aObject->SetServer(nullptr);
}

//--- Deferred freeing ------------------------------------------------------------------------

void TqzvWSComponent_Server::FreeConnectionObject(TqzvSocketConnection_Base* AConnection) {
    if (!AConnection) return;
    // The options are read at each close. Switching Enabled off makes later closes free at once,
    // while connections already queued keep waiting for a tick or a stop.
    const TqzvWSConnectionsFree_Options& O = FOptimizations.ConnectionsFree;
    // An interval of 0 would have no tick to free it.
    if (O.Enabled && O.Interval > 0 && !IsDestroying()) {
        TList* L = FConnectionsFree.LockList();
        L->Add(AConnection);
        FConnectionsFree.UnlockList();
        return;
    }
    TqzvWSComponent::FreeConnectionObject(AConnection);
}

int32_t TqzvWSComponent_Server::ConnectionsFreeCount() { return FConnectionsFree.Count(); }

TqzvTimer* TqzvWSComponent_Server::ConnectionsFreeTimer() {
    std::lock_guard<std::mutex> LGuard(FTimersLock);
    return FConnectionsFreeTimer;
}

void TqzvWSComponent_Server::StartConnectionsFree() {
    const TqzvWSConnectionsFree_Options& O = FOptimizations.ConnectionsFree;
    if (!O.Enabled) return;
    std::lock_guard<std::mutex> LGuard(FTimersLock);
    if (!FConnectionsFreeTimer) {
        FConnectionsFreeTimer = MakeTimer(
            "ConnectionsFree", [this](TObject* ASender) { OnConnectionsFreeTimer(ASender); },
            [this](TObject* ASender, Exception& E) { OnConnectionsFreeException(ASender, E); });
        // Seconds become milliseconds in 64 bits and are then capped: 60 gives 60000, while
        // 3000000 would give 3000000000 and is held at 2147483647. This happens only when the
        // timer is made, so a new Interval takes effect after a stop and a start.
        FConnectionsFreeTimer->SetInterval(static_cast<int32_t>(std::min<int64_t>(int64_t{O.Interval} * 1000, INT32_MAX)));
    }
    // A timer with interval 0 stays disabled, and starting one that already runs changes nothing.
    if (FConnectionsFreeTimer->Interval() > 0 && !FConnectionsFreeTimer->Enabled())
        FConnectionsFreeTimer->SetEnabled(true);
}

void TqzvWSComponent_Server::StopConnectionsFree() {
    TqzvTimer* LTimer;
    {
        // The pointer is detached under the lock, so of two concurrent stops only one gets the
        // timer to free. The freeing itself happens after the lock is released.
        std::lock_guard<std::mutex> LGuard(FTimersLock);
        LTimer = FConnectionsFreeTimer;
        FConnectionsFreeTimer = nullptr;
    }
    if (!LTimer) return;
    LTimer->SetEnabled(false);
    FreeTimerThread(LTimer);
    // With the timer gone, one direct call frees what was still waiting for a tick.
    OnConnectionsFreeTimer(nullptr);
}

void TqzvWSComponent_Server::OnConnectionsFreeTimer(TObject*) {
    // Freed outside the list's lock: closing the server's side of a
    // connection may take other locks.
    std::vector<TObject*> LFree;
    {
        TList* L = FConnectionsFree.LockList();
        TScopeExit LUnlock([this] { FConnectionsFree.UnlockList(); });
        // Reserving first means a failed allocation leaves the queue untouched, and the copying
        // below cannot fail halfway.
        LFree.reserve(static_cast<size_t>(L->Count()));
        for (int32_t I = 0; I < L->Count(); ++I) LFree.push_back(static_cast<TObject*>(L->Items(I)));
        // This clears the bare TList, which only drops the pointers. FConnectionsFree.Clear would
        // also free the objects that LFree now holds.
        L->Clear();
    }
    for (TObject* C : LFree) {
        // Each object has its own try, so one that throws while being freed does not keep the rest
        // from being freed.
        try {
            qzv::Free(C);
        } catch (...) {
        }
    }
}

void TqzvWSComponent_Server::OnConnectionsFreeException(TObject*, Exception& E) { DoNotifyException(E.Message(), &E); }

}  // namespace qzv
