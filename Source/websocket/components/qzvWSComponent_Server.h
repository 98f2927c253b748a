// The base of the WebSocket server components: the cache of connections by
// GUID, the channel lists of subscribed connections, the deferred freeing of
// closed connections ("ConnectionsFree"), unknown sub-protocols, HTTP
// requests for the API object, and the abstract broadcast, write and list
// operations the server defines.
//
// The cache and the channel lists are keyed queues with locks of their own:
// connects, subscriptions and disconnects of different connections come
// from different threads.
#pragma once

#include <cstdint>
#include <functional>

#include "websocket/components/qzvWSComponent.h"
#include "websocket/components/qzvWSProtocol.h"
#include "websocket/connection/qzvQueue.h"

namespace qzv {

//--- The connection cache ----------------------------------------------------------------

// A connection by its GUID; the item does not own it.
class TqzvQueueItemConnection : public TqzvQueueItemBase {
public:
    TqzvWSConnection* Connection() const { return FConnection; }
    // The connection's Guid becomes the item's ID.
    void SetConnection(TqzvWSConnection* AValue);

private:
    TqzvWSConnection* FConnection = nullptr;
};

class TqzvCacheQueueListConnections : public TqzvCacheQueueList {
public:
    using TqzvCacheQueueList::TqzvCacheQueueList;

    // The connection of the item with that GUID, or null.
    TqzvWSConnection* GetConnection(const String& aGuid);
};

//--- Channels ------------------------------------------------------------------------------

// A connection subscribed to the channel its Queue names.
class TqzvQueueItemChannel : public TqzvQueueNameItemBase {
public:
    TqzvWSConnection* Connection() const { return FConnection; }
    // The connection's Guid becomes the item's ID.
    void SetConnection(TqzvWSConnection* AValue);

private:
    TqzvWSConnection* FConnection = nullptr;
};

// One named queue per channel.
class TqzvQueueListChannels : public TqzvQueueNameListBase {
public:
    // Under the list's lock, from the last channel to the first: the item
    // with ID aID of each channel that has one.
    void GetChannels(const String& aID, TList& aList);
    // The connections subscribed to aChannel, from the last item to the
    // first; nothing for a channel nobody joined.
    void GetConnections(const String& aChannel, TList& aList);
};

//--- The server base -------------------------------------------------------------------

// Accept: take the connection although no sub-protocol object matches.
using TqzvWSUnknownProtocolEvent = std::function<void(TqzvWSConnection* Connection, bool& Accept)>;

class TqzvWSComponent_Server : public TqzvWSComponent {
public:
    explicit TqzvWSComponent_Server(TComponent* AOwner = nullptr);
    // Stops ConnectionsFree (freeing what waits).
    void BeforeDestruction() override;

    // The mode also reaches the ConnectionsFree timer.
    void SetNotifyEvents(TwsNotifyEvent AValue) override;

    //--- What the server component defines ---------------------------------------------

    virtual void Broadcast(const String& aMessage, const String& aChannel = String(), const String& aProtocol = String(),
                           const String& Exclude = String(), const String& Include = String()) = 0;
    virtual void Broadcast(TStream& aStream, const String& aChannel = String(), const String& aProtocol = String(),
                           const String& Exclude = String(), const String& Include = String(), int32_t aSize = 0,
                           TwsStreaming aStreaming = stmNone) = 0;
    virtual bool WriteData(const String& aGuid, const String& aMessage) = 0;
    virtual bool WriteData(const String& aGuid, TStream& aStream, int32_t aSize = 0,
                           TwsStreaming aStreaming = stmNone) = 0;
    // The server's connection list, locked until UnLockList.
    virtual TList* LockList() = 0;
    virtual void UnLockList() = 0;

    //--- Requests and sub-protocols ------------------------------------------------------

    // False without an API object. Otherwise the API object's answer to a
    // request of Method, Document, QueryParams and Content (all of the
    // stream, read as text in the library's default encoding).
    virtual bool HandleAPIRequest(const String& Method, const String& Document, const String& QueryParams,
                                  TStream* Content, TqzvHTTPResponse& Response);
    // Fires OnUnknownProtocol with Accept False; its answer.
    virtual bool DoUnknownProtocol(TqzvWSConnection* Connection);
    TqzvWSUnknownProtocolEvent OnUnknownProtocol;

    // The object's server link with this component (null: unlinked); by
    // name, a protocol object of this component.
    void RegisterProtocol(TqzvWSProtocol* aObject);
    void RegisterProtocol(const String& aProtocol) { RegisterProtocolName(aProtocol); }
    void UnRegisterProtocol(TqzvWSProtocol* aObject);
    void UnRegisterProtocol(const String& aProtocol) { UnRegisterProtocolName(aProtocol); }

    //--- Connections and channels -------------------------------------------------------

    // A cached connection is added here and removed by the disconnect
    // (Optimizations.Connections); channel subscriptions are removed by it
    // (Optimizations.Channels). Then the routing.
    void DoNotifyConnect(TqzvWSConnection* Connection) override;
    void DoNotifyDisconnect(TqzvWSConnection* Connection) override;

    // The cache, made on first use with CacheSize and GroupLevel from
    // Optimizations.Connections.
    TqzvCacheQueueListConnections& Connections();
    // The channel lists, made on first use.
    TqzvQueueListChannels& Channels();
    // The connection joins (leaves) the channel list: the server points a
    // connection's subscription events here while Optimizations.Channels is
    // enabled. Joining twice keeps one entry.
    void AddChannelSubscription(TqzvWSConnection* Connection, const String& aChannel);
    void RemoveChannelSubscription(TqzvWSConnection* Connection, const String& aChannel);

    //--- Deferred freeing -----------------------------------------------------------------

    // With Optimizations.ConnectionsFree enabled (and an interval above 0) a
    // closed connection waits for the next "ConnectionsFree" tick, so it is
    // freed within one interval; otherwise at once.
    void FreeConnectionObject(TqzvSocketConnection_Base* AConnection) override;
    // Nothing unless ConnectionsFree is enabled; makes the timer when there
    // is none (its interval set then) and enables it.
    virtual void StartConnectionsFree();
    // Disables and frees the timer and frees the waiting connections.
    virtual void StopConnectionsFree();
    // Closed connections waiting to be freed.
    int32_t ConnectionsFreeCount();
    TqzvTimer* ConnectionsFreeTimer();

    //--- Options --------------------------------------------------------------------------

    // Connections on (cache 100, group level 1), channels on, ConnectionsFree
    // on (60 seconds).
    TqzvWSOptimization_Options& Optimizations() { return FOptimizations; }
    void SetOptimizations(const TqzvWSOptimization_Options& AValue) { FOptimizations.Assign(AValue); }
    // Enabled False.
    TqzvWSWatchDogServer_Options& WatchDog() { return FWatchDog; }
    virtual void SetWatchDog(const TqzvWSWatchDogServer_Options& AValue) { FWatchDog.Assign(AValue); }
    TqzvWSWatchDog_Options& GetWatchDogOptions() override { return FWatchDog; }

protected:
    // Frees the waiting connections.
    virtual void OnConnectionsFreeTimer(TObject* Sender);
    // The exception notification without a connection.
    virtual void OnConnectionsFreeException(TObject* Sender, Exception& E);

private:
    TqzvWSOptimization_Options FOptimizations;
    TqzvWSWatchDogServer_Options FWatchDog;
    std::once_flag FConnectionsMade;
    TOwned<TqzvCacheQueueListConnections> FConnections;
    std::once_flag FChannelsMade;
    TOwned<TqzvQueueListChannels> FChannels;
    // Owns the closed connections it holds.
    TqzvQueueCommon FConnectionsFree;
    TqzvTimer* FConnectionsFreeTimer = nullptr;
};

}  // namespace qzv
