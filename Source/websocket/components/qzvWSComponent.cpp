/*
 * Sits between the code that raises connection events and the objects that handle them, and runs
 * the timers that watch those connections. An event enters at a DoNotify method, which chooses the
 * receiver by the connection's sub-protocol, then by the API object, and otherwise falls back to
 * the inherited delivery. Outgoing data takes the opposite path, from a connection's queues to its
 * direct writes. The timer pointers share FTimersLock, and their ticks run under the component's
 * life token. BeforeDestruction has to detach timers, protocol objects and API object before the
 * inherited tear-down starts.
 */
#include "websocket/components/qzvWSComponent.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "foundation/base/qzvWebSocket_Helpers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/components/qzvWSProtocol.h"

namespace qzv {

//--- Heartbeat time-out ----------------------------------------------------------------

TqzvWSHeartBeatVerdict HeartBeatTimeoutVerdict(TDateTime ALastPing, TDateTime ALastPong, TDateTime AFirstPing,
                                               TDateTime ANow, int32_t AInterval, int32_t ATimeout) {
    // The distance is absolute, so a pong just before the ping counts too: pong at 96 s, ping at
    // 100 s, ATimeout 10 gives 4 < 10, in time. With ATimeout 0 this test can never hold, which is
    // why StartHeartBeatTimeout demands at least 1.
    if (SecondsBetween(ALastPong, ALastPing) < ATimeout) return hbvPongInTime;
    // Rare pings, for example AInterval 30 and ATimeout 10: a ping at 0 s without a pong is timed
    // out from 10 s on, well before the next ping renews ALastPing.
    if (AInterval >= ATimeout && SecondsBetween(ANow, ALastPing) >= ATimeout) return hbvTimedOut;
    // Frequent pings, for example AInterval 5 and ATimeout 10: pings at 0, 5 and 10 s keep
    // ALastPing young, so its age would never reach 10. AFirstPing stays at 0 s and gives the
    // time-out at 10 s.
    if (ATimeout >= AInterval && SecondsBetween(ANow, AFirstPing) >= ATimeout) return hbvTimedOut;
    return hbvWaiting;
}

namespace {

// Seconds of an option as timer milliseconds.
int32_t TimerInterval(int32_t ASeconds) {
    // Widened before multiplying, as 3000000 s would be 3000000000 ms, beyond the 32-bit limit of
    // 2147483647; the clamp then yields that limit instead of a wrapped, possibly negative
    // interval.
    const int64_t L = static_cast<int64_t>(ASeconds) * 1000;
    return static_cast<int32_t>(std::clamp<int64_t>(L, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

//--- TqzvWSComponent ------------------------------------------------------------------------

TqzvWSComponent::TqzvWSComponent(TComponent* AOwner) : TqzvWSComponent_Base(AOwner) {
    FSpecifications.RFC6455 = true;
    FSpecifications.RFC8441 = false;
    FSpecifications.Drafts.Hixie76 = true;
    FTCPKeepAlive.Enabled = false;
    FTCPKeepAlive.Time = 7200000;
    FTCPKeepAlive.Interval = 1000;
    FHeartBeat.Enabled = false;
    FHeartBeat.Interval = 300;
    // Below the 1 that StartHeartBeatTimeout asks for, so enabling the heartbeat alone starts no
    // time-out checks.
    FHeartBeat.Timeout = 0;
}

TqzvWSComponent::~TqzvWSComponent() = default;

void TqzvWSComponent::BeforeDestruction() {
    TqzvTimer* LTimers[3];
    {
        // The pointers are moved out under the lock and freed after it is released: a running tick
        // may itself want FTimersLock, through StopTimer or StopWatchDog, and freeing its timer
        // with the lock held could block both.
        std::lock_guard<std::mutex> LGuard(FTimersLock);
        LTimers[0] = FHeartBeatTimer;
        LTimers[1] = FHeartBeatTimeoutTimer;
        LTimers[2] = FWatchDogTimer;
        FHeartBeatTimer = FHeartBeatTimeoutTimer = FWatchDogTimer = nullptr;
    }
    // No tick runs any more (see MakeTimer), unless this is one of them.
    for (TqzvTimer*& L : LTimers) FreeTimerThread(L);
    // The routed objects let go of this component before its owned ones go.
    for (TqzvWSProtocol* P : FProtocolObjectList) {
        // Only links that still point here are cut; an object handed to another owner since then
        // keeps that owner.
        if (P->ConnectionOwner() == this) P->SetConnectionOwner(nullptr);
        if (P->FLinked == this) P->FLinked = nullptr;
        P->RemoveFreeNotification(this);
    }
    FProtocolObjectList.clear();
    if (TqzvWSAPI* LAPI = FAPI.exchange(nullptr)) {
        LAPI->SetConnectionOwner(nullptr);
        LAPI->RemoveFreeNotification(this);
    }
    // Handshakes still queued are dropped, so a late DeliverHandshakeEvents finds no connection to
    // report.
    FSyncHandshake.Clear();
    TqzvWSComponent_Base::BeforeDestruction();
}

// The mode is stored before the lock is taken. A timer made before the loop is caught by it, and
// one made afterwards reads the new mode in MakeTimer, so none keeps the old one.
void TqzvWSComponent::SetNotifyEvents(TwsNotifyEvent AValue) {
    TqzvWSComponent_Base::SetNotifyEvents(AValue);
    std::lock_guard<std::mutex> LGuard(FTimersLock);
    for (TqzvTimer* L : {FHeartBeatTimer, FHeartBeatTimeoutTimer, FWatchDogTimer}) {
        if (L) L->SetNotifyEvents(AValue);
    }
}

// Reached when an object registered through FreeNotification is being freed. Its raw pointer has
// to leave FAPI and the list here, or the routing would call a dead object.
void TqzvWSComponent::Notification(TComponent* AComponent, TOperation AOperation) {
    TqzvWSComponent_Base::Notification(AComponent, AOperation);
    if (AOperation != opRemove) return;
    TqzvWSAPI* LAPI = FAPI.load();
    // The exchange clears FAPI only if it still holds the dying object, so an API object
    // registered in the meantime stays.
    if (LAPI && static_cast<TComponent*>(LAPI) == AComponent) FAPI.compare_exchange_strong(LAPI, nullptr);
    auto It = std::find_if(FProtocolObjectList.begin(), FProtocolObjectList.end(),
                           [&](TqzvWSProtocol* P) { return static_cast<TComponent*>(P) == AComponent; });
    if (It != FProtocolObjectList.end()) FProtocolObjectList.erase(It);
}

//--- Handshake ---------------------------------------------------------------------------------

void TqzvWSComponent::DoEventHandshake(TqzvWSConnection* Connection, TStringList& Headers) {
    if (OnHandshake) OnHandshake(Connection, Headers);
}

void TqzvWSComponent::DoNotifyHandshake(TqzvWSConnection* Connection) {
    if (IsDestroying() || !Connection) return;
    if (NotifyEvents() == neNoSync) {
        DoEventHandshake(Connection, Connection->HeadersResponse());
        return;
    }
    // The connection travels through the list, not in the closure. One run of
    // DeliverHandshakeEvents may therefore serve several waiting connections, and a later run may
    // find the list already empty.
    FSyncHandshake.LockList()->Add(Connection);
    FSyncHandshake.UnlockList();
    RunOnMainThread([this] { DeliverHandshakeEvents(); }, true);
}

void TqzvWSComponent::DeliverHandshakeEvents() {
    // A handler may destroy this component. The local shared pointer keeps the life token
    // readable, so the loop can test Alive before it touches FSyncHandshake again.
    const std::shared_ptr<TqzvWSComponentLife> LLife = Life();
    for (;;) {
        TqzvWSConnection* C = nullptr;
        {
            // The list is locked only while one connection is taken out. The handler runs
            // unlocked, so other threads can queue handshakes while it works.
            TList* L = FSyncHandshake.LockList();
            TScopeExit LUnlock([this] { FSyncHandshake.UnlockList(); });
            if (L->Count() == 0) return;
            C = static_cast<TqzvWSConnection*>(L->Items(0));
            L->Delete(0);
        }
        DoEventHandshake(C, C->HeadersResponse());
        if (!LLife->Alive) return;
    }
}

//--- Sub-protocol and API objects -----------------------------------------------------------------

bool TqzvWSComponent::MatchesProtocol(const String& Text, TqzvWSProtocol* AObject) {
    if (!AObject) return false;
    const String& LGuid = AObject->Guid();
    const String& LProtocol = AObject->Protocol();
    // The bare name matches whatever the Guid is, so objects with different Guids and the same
    // Protocol all match one connection.
    if (SameText(Text, LGuid + "." + LProtocol) || SameText(Text, LProtocol)) return true;
    if (LProtocol.find(',') == String::npos) return false;
    TqzvDelimitedStringList LNames;
    LNames.SetDelimitedText(LProtocol);
    // With Guid "a1" and Protocol "chat,news", the text "A1.News" fails the whole-name test above
    // and matches here at the second element.
    for (int32_t I = 0; I < LNames.Count(); ++I) {
        const String& LName = LNames.Strings(I);
        if (SameText(Text, LGuid + "." + LName) || SameText(Text, LName)) return true;
    }
    return false;
}

void TqzvWSComponent::AddProtocolObject(TqzvWSProtocol* AObject) {
    if (!AObject) return;
    AObject->SetNotifyEvents(NotifyEvents());
    AObject->SetConnectionOwner(this);
    // The list holds plain pointers; this request makes Notification run when the object is freed
    // elsewhere, which takes it out.
    AObject->FreeNotification(this);
    FProtocolObjectList.push_back(AObject);
}

void TqzvWSComponent::RegisterProtocolName(const String& Name) {
    // This comparison heeds case, while MatchesProtocol does not: registering "Chat" after "chat"
    // adds a second object, and a "chat" connection then reaches both.
    for (TqzvWSProtocol* P : FProtocolObjectList) {
        if (P->Protocol() == Name) return;
    }
    auto* P = new TqzvWSProtocol(this);
    P->SetProtocol(Name);
    // The handlers are handed over as they are now, so the component's events must be assigned
    // before the name is registered.
    P->OnConnect = OnConnect;
    P->OnDisconnect = OnDisconnect;
    P->OnMessage = OnMessage;
    P->OnBinary = OnBinary;
    P->OnFragmented = OnFragmented;
    P->OnError = OnError;
    P->OnException = OnException;
    AddProtocolObject(P);
}

void TqzvWSComponent::RemoveProtocolObject(TqzvWSProtocol* AObject) {
    auto It = std::find(FProtocolObjectList.begin(), FProtocolObjectList.end(), AObject);
    // An object that is not in the list is left untouched, including its owner and its free
    // notification.
    if (It == FProtocolObjectList.end()) return;
    FProtocolObjectList.erase(It);
    if (AObject->ConnectionOwner() == this) AObject->SetConnectionOwner(nullptr);
    AObject->RemoveFreeNotification(this);
}

void TqzvWSComponent::UnRegisterProtocolName(const String& Name) {
    // Walks from the end because each removal shifts the later entries only. The test precedes the
    // decrement, so the unsigned index ends cleanly after 0, and an empty list is skipped.
    for (size_t I = FProtocolObjectList.size(); I-- > 0;) {
        TqzvWSProtocol* P = FProtocolObjectList[I];
        if (P->Protocol() != Name) continue;
        RemoveProtocolObject(P);
        // Also frees objects that a caller made and added itself, so no pointer to an object of
        // this name may be used afterwards.
        P->Free();
    }
}

void TqzvWSComponent::RegisterAPI(TqzvWSAPI* aObject) {
    if (!aObject) return;
    aObject->SetNotifyEvents(NotifyEvents());
    aObject->SetConnectionOwner(this);
    aObject->FreeNotification(this);
    // Stored last and with release order: a thread that obtains the pointer from API() also sees
    // the mode and owner set above.
    FAPI.store(aObject, std::memory_order_release);
}

void TqzvWSComponent::UnRegisterAPI(TqzvWSAPI*) {
    TqzvWSAPI* LAPI = FAPI.exchange(nullptr);
    if (!LAPI) return;
    if (LAPI->ConnectionOwner() == this) LAPI->SetConnectionOwner(nullptr);
    LAPI->RemoveFreeNotification(this);
}

// Objects "chat" with Guid "a1", "x,y" without a Guid, and "broker.kelmoria" give
// "broker.kelmoria,a1.chat,x,y". The first loop stops at one hit and the second skips that name,
// so it is listed once however many objects bear it.
String TqzvWSComponent::BuildProtocolList() {
    TStringList LList;
    for (TqzvWSProtocol* P : FProtocolObjectList) {
        if (P->Protocol() == KBrokerProtocol) {
            LList.Add(KBrokerProtocol);
            break;
        }
    }
    for (TqzvWSProtocol* P : FProtocolObjectList) {
        const String& LProtocol = P->Protocol();
        if (LProtocol == KBrokerProtocol) continue;
        const String LPrefix = P->Guid().empty() ? String() : P->Guid() + ".";
        if (LProtocol.find(',') != String::npos) {
            TqzvDelimitedStringList LNames;
            LNames.SetDelimitedText(LProtocol);
            for (int32_t I = 0; I < LNames.Count(); ++I) LList.Add(LPrefix + LNames.Strings(I));
        } else {
            LList.Add(LPrefix + LProtocol);
        }
    }
    return LList.CommaText();
}

bool TqzvWSComponent::RefersToConnection(TqzvWSConnection* AConnection) {
    if (TqzvWSComponent_Base::RefersToConnection(AConnection)) return true;
    // A routed connection may be known only to the object that received it, so the component's own
    // answer is not enough.
    for (TqzvWSProtocol* P : FProtocolObjectList) {
        if (P->RefersToConnection(AConnection)) return true;
    }
    TqzvWSAPI* LAPI = API();
    return LAPI && LAPI->RefersToConnection(AConnection);
}

//--- Routing ---------------------------------------------------------------------------------

namespace {

// Runs the step, then (also when it raises) AThen when AAlso holds.
template <class F, class G>
void ThenAlso(F AStep, bool AAlso, G AThen) {
    try {
        AStep();
    } catch (...) {
        // A failure of AThen is swallowed here so that the step's own exception is the one passed
        // on. When the step succeeds, an exception from AThen reaches the caller.
        if (AAlso) {
            try {
                AThen();
            } catch (...) {
            }
        }
        throw;
    }
    if (AAlso) AThen();
}

}  // namespace

void TqzvWSComponent::DoNotifyConnect(TqzvWSConnection* Connection) {
    if (IsDestroying()) return;
    if (Connection && !Connection->Protocol().empty()) {
        for (TqzvWSProtocol* P : FProtocolObjectList) {
            if (MatchesProtocol(Connection->Protocol(), P)) P->DoNotifyConnect(Connection);
        }
        // A connection whose sub-protocol matches no object ends here unannounced; the component
        // is not a fallback for connects.
        return;
    }
    if (TqzvWSAPI* LAPI = Connection ? API() : nullptr) {
        ThenAlso([&] { LAPI->DoNotifyConnect(Connection); }, LAPI->RawMessages(),
                 [&] { TqzvWSComponent_Base::DoNotifyConnect(Connection); });
        return;
    }
    TqzvWSComponent_Base::DoNotifyConnect(Connection);
}

void TqzvWSComponent::DoNotifyDisconnect(TqzvWSConnection* Connection) {
    if (IsDestroying()) return;
    if (Connection && !Connection->Protocol().empty()) {
        const String& LProtocol = Connection->Protocol();
        // Unlike a connect, a disconnect gets a single receiver, the first match in list order:
        // the component's own notification frees the connection, so nothing may use it, or
        // LProtocol, afterwards.
        TqzvWSProtocol* LTarget = nullptr;
        for (TqzvWSProtocol* P : FProtocolObjectList) {
            if (MatchesProtocol(LProtocol, P)) {
                LTarget = P;
                break;
            }
        }
        // For a sub-protocol such as "broker.kelmoria.7" that no object matches, the object named
        // "broker.kelmoria" steps in.
        if (!LTarget && ContainsTextCI(LProtocol, KBrokerProtocol)) {
            for (TqzvWSProtocol* P : FProtocolObjectList) {
                if (MatchesProtocol(KBrokerProtocol, P)) {
                    LTarget = P;
                    break;
                }
            }
        }
        if (LTarget)
            LTarget->DoNotifyDisconnect(Connection);
        else
            TqzvWSComponent_Base::DoNotifyDisconnect(Connection);
        return;
    }
    if (TqzvWSAPI* LAPI = Connection ? API() : nullptr) {
        if (!LAPI->RawMessages()) {
            LAPI->DoNotifyDisconnect(Connection);
            return;
        }
        // Both hear of it (a client API object leaves raw connections to the
        // component); the component's own notification frees the connection.
        const bool LAPIHears = !dynamic_cast<TqzvWSAPI_client*>(LAPI);
        // The API object is told first, while the connection still exists. Passing true makes the
        // component's step run even if the API's raises, so the connection is still freed.
        ThenAlso([&] { if (LAPIHears) LAPI->NotifyDisconnect(Connection, false); }, true,
                 [&] { TqzvWSComponent_Base::DoNotifyDisconnect(Connection); });
        return;
    }
    TqzvWSComponent_Base::DoNotifyDisconnect(Connection);
}

void TqzvWSComponent::DoNotifyMessage(TqzvWSConnection* Connection) {
    if (IsDestroying()) return;
    if (Connection && !Connection->Protocol().empty()) {
        for (TqzvWSProtocol* P : FProtocolObjectList) {
            if (MatchesProtocol(Connection->Protocol(), P)) P->DoNotifyMessage(Connection);
        }
        return;
    }
    if (TqzvWSAPI* LAPI = Connection ? API() : nullptr) {
        if (!LAPI->RawMessages()) {
            LAPI->DoNotifyMessage(Connection);
            return;
        }
        // An exception from this hook leaves the method at once, and the component then does not
        // get the message.
        LAPI->DoRawMessage(Connection->MsgReceived());
    }
    TqzvWSComponent_Base::DoNotifyMessage(Connection);
}

// Binary, fragment, error and exception: every matching protocol object, or
// the API object alone without RawMessages, or the component.
template <class F, class G>
void TqzvWSComponent::RouteOther(TqzvWSConnection* Connection, F ATo, G AOwn) {
    if (IsDestroying()) return;
    if (Connection && !Connection->Protocol().empty()) {
        for (TqzvWSProtocol* P : FProtocolObjectList) {
            if (MatchesProtocol(Connection->Protocol(), P)) ATo(*P);
        }
        return;
    }
    // With RawMessages on, the component takes these kinds of event in the API object's place, not
    // in addition to it.
    TqzvWSAPI* LAPI = Connection ? API() : nullptr;
    if (LAPI && !LAPI->RawMessages()) {
        ATo(*LAPI);
        return;
    }
    AOwn();
}

void TqzvWSComponent::DoNotifyBinary(TqzvWSConnection* Connection) {
    // The first lambda calls virtually, so the receiver's own override runs. The second names the
    // base class, because a plain call would enter this routing again without end.
    RouteOther(
        Connection, [&](TqzvWSComponent_Base& T) { T.DoNotifyBinary(Connection); },
        [&] { TqzvWSComponent_Base::DoNotifyBinary(Connection); });
}

void TqzvWSComponent::DoNotifyFragmented(TqzvWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode,
                                         bool Continuation) {
    // Matching objects receive the same stream one after another, so a handler that moves its
    // position or changes its content affects the next.
    RouteOther(
        Connection, [&](TqzvWSComponent_Base& T) { T.DoNotifyFragmented(Connection, Data, OpCode, Continuation); },
        [&] { TqzvWSComponent_Base::DoNotifyFragmented(Connection, Data, OpCode, Continuation); });
}

void TqzvWSComponent::DoNotifyError(TqzvWSConnection* Connection) {
    RouteOther(
        Connection, [&](TqzvWSComponent_Base& T) { T.DoNotifyError(Connection); },
        [&] { TqzvWSComponent_Base::DoNotifyError(Connection); });
}

void TqzvWSComponent::DoNotifyException(TqzvWSConnection* Connection) {
    RouteOther(
        Connection, [&](TqzvWSComponent_Base& T) { T.DoNotifyException(Connection); },
        [&] { TqzvWSComponent_Base::DoNotifyException(Connection); });
}

//--- Outgoing queues --------------------------------------------------------------------------

void TqzvWSComponent::FlushConnectionQueues(TqzvWSConnection* Connection) {
    if (!Connection) return;
    // Each queue is emptied when its turn comes, so an item put on level 2 while level 0 is being
    // sent still leaves in this flush.
    SendQueuedItems(Connection, Connection->GetQueueLevel0());
    SendQueuedItems(Connection, Connection->GetQueueLevel1());
    SendQueuedItems(Connection, Connection->GetQueueLevel2());
}

void TqzvWSComponent::SendQueuedItems(TqzvWSConnection* Connection, TqzvQueueList& Queue) {
    if (Queue.IsEmpty() || !Connection || !Connection->Enabled()) return;
    std::vector<std::unique_ptr<TqzvQueueObject>> LItems;
    {
        TList* L = Queue.LockList();
        TScopeExit LUnlock([&Queue] { Queue.UnlockList(); });
        // Reserving first means a failed allocation happens before any item changes owner; a
        // failure midway would leave items owned by both the vector and the list.
        LItems.reserve(static_cast<size_t>(L->Count()));
        for (int32_t I = 0; I < L->Count(); ++I)
            LItems.emplace_back(static_cast<TqzvQueueObject*>(L->Items(I)));
        L->Clear();
    }
    // Sending happens without the queue's lock, so a slow write does not hold up threads that add
    // items. If a write raises, the remaining items are freed unsent.
    for (std::unique_ptr<TqzvQueueObject>& LItem : LItems) {
        switch (LItem->OpCode) {
            case opText: Connection->WriteDataDirect(LItem->Text, LItem->Size, LItem->Streaming); break;
            case opBinary:
                if (TMemoryStream* LStream = LItem->Stream()) {
                    LStream->SetPosition(0);
                    Connection->WriteDataDirect(*LStream, LItem->Size, LItem->Streaming);
                }
                break;
            case opPing: Connection->SendPing(LItem->Text); break;
            default: break;
        }
        // Releases each payload as soon as it is sent instead of keeping the whole batch in memory
        // until the loop ends.
        LItem.reset();
    }
}

//--- Timers ------------------------------------------------------------------------------------

TqzvTimer* TqzvWSComponent::MakeTimer(const String& AName, TNotifyEvent ATick, TqzvTimerOnException AException) {
    auto* L = new TqzvTimer();
    L->SetDebugName(AName);
    L->SetNotifyEvents(NotifyEvents());
    // Under the life token: the component's destruction waits for a tick
    // that runs meanwhile, and later ticks do nothing.
    L->OnTimer = [LTick = std::move(ATick), LLife = Life()](TObject* ASender) {
        // The closure shares ownership of the token, so lock and flag stay valid even for a tick
        // that fires after the component is gone. The mutex is recursive because a tick may
        // destroy the component on its own thread.
        std::lock_guard<std::recursive_mutex> LGuard(LLife->Lock);
        if (LLife->Alive) LTick(ASender);
    };
    L->OnException = [LException = std::move(AException), LLife = Life()](TObject* ASender, Exception& E) {
        std::lock_guard<std::recursive_mutex> LGuard(LLife->Lock);
        if (LLife->Alive) LException(ASender, E);
    };
    // The timer has no owner object; whoever receives it must free it.
    return L;
}

void TqzvWSComponent::StartTimer(TqzvTimer*& ATimer, const String& AName, int32_t AIntervalSeconds,
                                 void (TqzvWSComponent::*ATick)(TObject*),
                                 void (TqzvWSComponent::*AException)(TObject*, Exception&)) {
    // Held across the null test and the making, so two threads starting the same timer cannot
    // create two.
    std::lock_guard<std::mutex> LGuard(FTimersLock);
    if (!ATimer) {
        ATimer = MakeTimer(
            AName, [this, ATick](TObject* ASender) { (this->*ATick)(ASender); },
            [this, AException](TObject* ASender, Exception& E) { (this->*AException)(ASender, E); });
    }
    const int32_t LInterval = TimerInterval(AIntervalSeconds);
    // Set on every start, so a changed option takes effect at the next one: 300 s becomes 300000
    // ms. An interval of 0 or less does not disable a timer that is already running.
    ATimer->SetInterval(LInterval);
    if (LInterval > 0 && !ATimer->Enabled()) ATimer->SetEnabled(true);
}

void TqzvWSComponent::StopTimer(TqzvTimer*& ATimer) {
    std::lock_guard<std::mutex> LGuard(FTimersLock);
    if (ATimer) ATimer->SetEnabled(false);
}

void TqzvWSComponent::StartHeartBeat() {
    if (!HeartBeat().Enabled) return;
    StartTimer(FHeartBeatTimer, "HeartBeat", HeartBeat().Interval, &TqzvWSComponent::OnHeartBeatTimer,
               &TqzvWSComponent::OnHeartBeatException);
}

void TqzvWSComponent::StopHeartBeat() { StopTimer(FHeartBeatTimer); }

void TqzvWSComponent::StartHeartBeatTimeout() {
    if (HeartBeat().Timeout < 1) return;
    // The time-out also serves as the checking period, so detection can lag. With Timeout 10,
    // Interval 30 and ticks at 20 and 30 s, an unanswered ping at 13 s is 7 s old at the first and
    // waits, then 17 s old at the second and times out.
    StartTimer(FHeartBeatTimeoutTimer, "HeartBeatTimeout", HeartBeat().Timeout,
               &TqzvWSComponent::OnHeartBeatTimeoutTimer, &TqzvWSComponent::OnHeartBeatTimeoutException);
}

void TqzvWSComponent::StopHeartBeatTimeout() { StopTimer(FHeartBeatTimeoutTimer); }

void TqzvWSComponent::StartWatchDog() {
    TqzvWSWatchDog_Options& O = GetWatchDogOptions();
    if (!O.Enabled) return;
    StartTimer(FWatchDogTimer, "WatchDog", O.Interval, &TqzvWSComponent::OnWatchDogTimer,
               &TqzvWSComponent::OnWatchDogException);
}

// Unlike the heartbeat timers, this one is given up entirely, and the next StartWatchDog makes a
// new one. The pointer is cleared under the lock and freed outside it, since the call may come
// from the timer's own tick.
void TqzvWSComponent::StopWatchDog() {
    TqzvTimer* L;
    {
        std::lock_guard<std::mutex> LGuard(FTimersLock);
        L = FWatchDogTimer;
        FWatchDogTimer = nullptr;
    }
    FreeTimerThread(L);
}

void TqzvWSComponent::OnWatchDogTimer(TObject*) {
    const int32_t LAttempts = GetWatchDogOptions().Attempts;
    if (LAttempts < 1) return;
    // With Attempts 3 and a count of 0, the third tick reaches 3 and stops the watchdog. The count
    // is not reset here, so a restarted watchdog stops after one more tick unless
    // SetWatchDogAttempts lowers it.
    if (FWatchDogAttempts.fetch_add(1, std::memory_order_acq_rel) + 1 >= LAttempts) StopWatchDog();
}

TqzvTimer* TqzvWSComponent::HeartBeatTimer() {
    std::lock_guard<std::mutex> LGuard(FTimersLock);
    return FHeartBeatTimer;
}

TqzvTimer* TqzvWSComponent::HeartBeatTimeoutTimer() {
    std::lock_guard<std::mutex> LGuard(FTimersLock);
    return FHeartBeatTimeoutTimer;
}

// The lock covers only the reading; StopWatchDog may free the timer as soon as the pointer is
// returned.
TqzvTimer* TqzvWSComponent::WatchDogTimer() {
    std::lock_guard<std::mutex> LGuard(FTimersLock);
    return FWatchDogTimer;
}

void TqzvWSComponent::ReportHeartBeatTimeout(TqzvWSConnection* Connection) {
    DoException(Connection, RSHeartBeatTimeoutExceeded, nullptr);
}

void TqzvWSComponent::CheckHeartBeatTimeout(TqzvWSConnection* Connection) {
    if (!Connection) return;
    switch (HeartBeatTimeoutVerdict(Connection->LastPing(), Connection->LastPong(), Connection->FirstPing(), Now(),
                                    HeartBeat().Interval, HeartBeat().Timeout)) {
        case hbvPongInTime: Connection->SetFirstPing(0); break;
        case hbvTimedOut:
            // Stopped before the report, so that a handler which starts the time-out timer again
            // while reacting does not have it switched off afterwards.
            StopHeartBeatTimeout();
            ReportHeartBeatTimeout(Connection);
            break;
        case hbvWaiting: break;
    }
}

}  // namespace qzv
