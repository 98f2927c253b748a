// The WebSocket component: the base of clients and servers. On top of the
// event delivery of TqzvWSComponent_Base it adds
//   - the handshake event, which waits for the main thread in both
//     main-thread modes (the handler may change the header lines);
//   - the routing of a connection's notifications to the sub-protocol
//     objects whose name matches the connection's sub-protocol, or to the
//     component's API object;
//   - the flush of a connection's outgoing queues, level 0 first;
//   - the "HeartBeat", "HeartBeatTimeout" and "WatchDog" timers with their
//     start and stop rules, and the heartbeat time-out decision the tick
//     bodies of clients and servers apply;
//   - the component-wide option groups.
//
// Protocol objects are registered before connections are made and removed
// only while none is active: the routing reads their list without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/base/qzvBase_Classes.h"
#include "websocket/components/qzvWSComponent_Base.h"
#include "websocket/connection/qzvWSExtensions.h"
#include "websocket/connection/qzvWebSocket_Classes.h"

namespace qzv {

inline constexpr const char* RSHeartBeatTimeoutExceeded = "HeartBeat Timeout exceeded.";

// The sub-protocol of the load balancer's link, which also takes the
// disconnects of its variants that no object matches.
inline constexpr const char* KBrokerProtocol = "broker.kelmoria";

class TqzvWSProtocol;
class TqzvWSAPI;

//--- Heartbeat time-out --------------------------------------------------------------

enum TqzvWSHeartBeatVerdict : uint8_t {
    // The pong came in time: FirstPing goes back to 0.
    hbvPongInTime,
    // Not yet decided.
    hbvWaiting,
    // "HeartBeat Timeout exceeded.".
    hbvTimedOut,
};

// What a heartbeat time-out check decides for a connection, with T =
// ATimeout and I = AInterval in seconds, and the seconds between two moments
// their whole absolute difference:
//   1. pong in time when LastPong lies fewer than T seconds from LastPing;
//   2. else, with I >= T, timed out when LastPing lies T or more seconds
//      before ANow;
//   3. else, with T >= I, timed out when FirstPing lies T or more seconds
//      before ANow;
//   4. else waiting.
// So with pings rarer than the time-out the age of the last ping counts,
// with pings more frequent the age of the first one not answered in time.
TqzvWSHeartBeatVerdict HeartBeatTimeoutVerdict(TDateTime ALastPing, TDateTime ALastPong, TDateTime AFirstPing,
                                               TDateTime ANow, int32_t AInterval, int32_t ATimeout);

//--- The component ----------------------------------------------------------------------

class TqzvWSComponent : public TqzvWSComponent_Base {
public:
    explicit TqzvWSComponent(TComponent* AOwner = nullptr);
    ~TqzvWSComponent() override;
    // Frees the three timers.
    void BeforeDestruction() override;

    void EnterCS() { DoEnterCS(); }
    void LeaveCS() { DoLeaveCS(); }
    bool AssignedCS() const { return IsCSAssigned(); }

    // The mode also reaches every existing timer.
    void SetNotifyEvents(TwsNotifyEvent AValue) override;

    //--- Handshake --------------------------------------------------------------------

    // The handshake code's entry point: OnHandshake with the connection's
    // HeadersResponse, on the calling thread in neNoSync and synchronised
    // with the main thread otherwise (the caller waits in both modes).
    virtual void DoNotifyHandshake(TqzvWSConnection* Connection);
    TqzvWSHandshakeEvent OnHandshake;

    //--- Sub-protocol and API objects ----------------------------------------------------

    // Without regard to case: Text is the object's Guid + "." + Protocol,
    // or its Protocol; for a comma-separated Protocol, Guid + "." + an
    // element, or an element.
    virtual bool MatchesProtocol(const String& Text, TqzvWSProtocol* AObject);
    // Gives the object this component's NotifyEvents and appends it (the
    // list does not own it).
    virtual void AddProtocolObject(TqzvWSProtocol* AObject);
    // A protocol object owned by this component, named Name (exact), that
    // raises this component's seven handlers; nothing when an object of
    // that name is there already.
    virtual void RegisterProtocolName(const String& Name);
    // Takes the object out without freeing it.
    virtual void RemoveProtocolObject(TqzvWSProtocol* AObject);
    // Takes out and frees every object named Name (exact), last first.
    virtual void UnRegisterProtocolName(const String& Name);
    // Gives the object this component's NotifyEvents and makes it the API
    // object.
    virtual void RegisterAPI(TqzvWSAPI* aObject);
    // Clears the API object, whatever object is passed.
    virtual void UnRegisterAPI(TqzvWSAPI* aObject);
    TqzvWSAPI* API() const { return FAPI.load(std::memory_order_acquire); }
    int32_t ProtocolObjectCount() const { return static_cast<int32_t>(FProtocolObjectList.size()); }
    TqzvWSProtocol* ProtocolObject(int32_t AIndex) const { return FProtocolObjectList.at(static_cast<size_t>(AIndex)); }
    // The sub-protocols offered, comma-separated: "broker.kelmoria" first
    // when an object has exactly that name, then every other object's name
    // (each element of a comma-separated one), prefixed by its Guid and "."
    // when it has one. Items holding blanks or commas are quoted.
    String BuildProtocolList();

    //--- Routing of the entry points ---------------------------------------------------------
    //
    // A connection with a sub-protocol: every matching protocol object gets
    // the notification, not the component (a disconnect goes to the first
    // matching object, else to the first matching "broker.kelmoria" when
    // the sub-protocol contains that name, else to the component). Without
    // one, an API object takes it: with RawMessages the component gets
    // connect, disconnect and the other kinds as well (a message after the
    // API's raw-message hook). Otherwise the component.

    void DoNotifyConnect(TqzvWSConnection* Connection) override;
    void DoNotifyDisconnect(TqzvWSConnection* Connection) override;
    void DoNotifyMessage(TqzvWSConnection* Connection) override;
    void DoNotifyBinary(TqzvWSConnection* Connection) override;
    void DoNotifyFragmented(TqzvWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode,
                            bool Continuation) override;
    void DoNotifyError(TqzvWSConnection* Connection) override;
    void DoNotifyException(TqzvWSConnection* Connection) override;
    using TqzvWSComponent_Base::DoNotifyException;

    bool RefersToConnection(TqzvWSConnection* AConnection) override;

    //--- Outgoing queues -----------------------------------------------------------------

    // The connection's queues of levels 0, 1 and 2, in that order.
    virtual void FlushConnectionQueues(TqzvWSConnection* Connection);
    // Nothing for an empty queue, a null connection or one whose handshake
    // has not completed. Otherwise the queue's items are taken out under
    // its lock and then sent in order (text, binary, ping; other opcodes are
    // dropped); items queued meanwhile wait for the next flush.
    void SendQueuedItems(TqzvWSConnection* Connection, TqzvQueueList& Queue);

    //--- Options ---------------------------------------------------------------------------

    // RFC6455 True, RFC8441 False, Drafts.Hixie76 True.
    virtual TqzvWSSpecifications& Specifications() { return FSpecifications; }
    virtual void SetSpecifications(const TqzvWSSpecifications& AValue) { FSpecifications.Assign(AValue); }
    TqzvWSLogFile& LogFile() { return FLogFile; }
    virtual void SetLogFile(const TqzvWSLogFile& AValue) { FLogFile.Assign(AValue); }
    TqzvWSExtensions& Extensions() { return FExtensions; }
    virtual void SetExtensions(const TqzvWSExtensions& AValue) { FExtensions.Assign(AValue); }
    // Enabled False, Time 7200000, Interval 1000.
    TqzvTCPKeepAlive& TCPKeepAlive() { return FTCPKeepAlive; }
    void SetTCPKeepAlive(const TqzvTCPKeepAlive& AValue) { FTCPKeepAlive.Assign(AValue); }
    // Enabled False, Interval 300, Timeout 0 (seconds).
    TqzvWSHeartBeat_Options& HeartBeat() { return FHeartBeat; }
    virtual void SetHeartBeat(const TqzvWSHeartBeat_Options& AValue) { FHeartBeat.Assign(AValue); }

    //--- Heartbeat and watchdog ------------------------------------------------------------

    // Nothing unless HeartBeat.Enabled. Makes the "HeartBeat" timer when
    // there is none, sets its interval to HeartBeat.Interval seconds each
    // time and enables it when that is above 0.
    virtual void StartHeartBeat();
    // Disables the timer; it stays.
    virtual void StopHeartBeat();
    // The same for "HeartBeatTimeout" with HeartBeat.Timeout; nothing when
    // that is below 1.
    void StartHeartBeatTimeout();
    void StopHeartBeatTimeout();
    // The same for "WatchDog" with the watchdog options' Enabled and
    // Interval.
    virtual void StartWatchDog();
    // Stops and frees the "WatchDog" timer (also from its own tick).
    virtual void StopWatchDog();
    // The descendant's watchdog options.
    virtual TqzvWSWatchDog_Options& GetWatchDogOptions() = 0;

    // Reconnect attempts since the last successful connect.
    int32_t WatchDogAttempts() const { return FWatchDogAttempts.load(std::memory_order_acquire); }
    void SetWatchDogAttempts(int32_t AValue) { FWatchDogAttempts.store(AValue, std::memory_order_release); }
    // Set by a client when it connects.
    bool WatchDogEnabled() const { return FWatchDogEnabled.load(std::memory_order_acquire); }
    void SetWatchDogEnabled(bool AValue) { FWatchDogEnabled.store(AValue, std::memory_order_release); }

    // The timers, null until first started (the watchdog's also once it is
    // stopped). For a look at them, not for freeing.
    TqzvTimer* HeartBeatTimer();
    TqzvTimer* HeartBeatTimeoutTimer();
    TqzvTimer* WatchDogTimer();

protected:
    // Fires OnHandshake.
    virtual void DoEventHandshake(TqzvWSConnection* Connection, TStringList& Headers);
    // The main thread's side of the handshake event.
    void DeliverHandshakeEvents();

    // Tick and exception steps of the timers, defined by clients and
    // servers. None is called once the component is being destroyed.
    virtual void OnHeartBeatTimeoutTimer(TObject* Sender) = 0;
    virtual void OnHeartBeatTimeoutException(TObject* Sender, Exception& E) = 0;
    virtual void OnHeartBeatTimer(TObject* Sender) = 0;
    virtual void OnHeartBeatException(TObject* Sender, Exception& E) = 0;
    // Counts the attempt when the options' Attempts is at least 1 and stops
    // the watchdog once that many were made; the overrides call it after
    // their own work.
    virtual void OnWatchDogTimer(TObject* Sender);
    virtual void OnWatchDogException(TObject* Sender, Exception& E) = 0;

    // Reports "HeartBeat Timeout exceeded." for the connection through the
    // exception path, which drops it.
    void ReportHeartBeatTimeout(TqzvWSConnection* Connection);
    // The heartbeat time-out tick's step for one connection: by
    // HeartBeatTimeoutVerdict with the connection's LastPing, LastPong and
    // FirstPing, FirstPing goes back to 0 for a pong in time; a time-out
    // stops the time-out timer and is reported. Nothing for a null
    // connection.
    void CheckHeartBeatTimeout(TqzvWSConnection* Connection);

    // A timer named AName whose ticks and exceptions reach ATick and
    // AException as long as the component lives (its destruction waits for
    // a tick that is running); delivered by the component's NotifyEvents;
    // not enabled.
    TqzvTimer* MakeTimer(const String& AName, TNotifyEvent ATick, TqzvTimerOnException AException);
    // Guards the timer variables (never held while a timer is freed).
    std::mutex FTimersLock;

    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    friend class TqzvWSComponent_Server;

    // Starts ATimer (made when null) with AIntervalSeconds; nothing for an
    // interval of 0 or less but the making.
    void StartTimer(TqzvTimer*& ATimer, const String& AName, int32_t AIntervalSeconds,
                    void (TqzvWSComponent::*ATick)(TObject*),
                    void (TqzvWSComponent::*AException)(TObject*, Exception&));
    void StopTimer(TqzvTimer*& ATimer);
    // The routing shared by binary, fragment, error and exception: ATo for
    // each object that gets it, AOwn for the component's own entry point.
    template <class F, class G>
    void RouteOther(TqzvWSConnection* Connection, F ATo, G AOwn);

    std::vector<TqzvWSProtocol*> FProtocolObjectList;
    std::atomic<TqzvWSAPI*> FAPI{nullptr};
    // Connections whose handshake event waits for the main thread.
    TqzvThreadList FSyncHandshake;

    TqzvWSSpecifications FSpecifications;
    TqzvWSLogFile FLogFile;
    TqzvWSExtensions FExtensions;
    TqzvTCPKeepAlive FTCPKeepAlive;
    TqzvWSHeartBeat_Options FHeartBeat;

    TqzvTimer* FHeartBeatTimer = nullptr;
    TqzvTimer* FHeartBeatTimeoutTimer = nullptr;
    TqzvTimer* FWatchDogTimer = nullptr;
    std::atomic<int32_t> FWatchDogAttempts{0};
    std::atomic<bool> FWatchDogEnabled{false};
};

}  // namespace qzv
