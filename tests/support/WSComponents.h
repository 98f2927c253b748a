// Test subclasses of the WebSocket component bases: the abstract write,
// broadcast and list operations filled with small stand-ins, and minimal
// heartbeat and watchdog tick bodies over one connection, until the client
// and server components exist. Also a connection that counts its frees.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "support/WebSocketHarness.h"
#include "websocket/components/qzvWSComponent_Client_Net.h"
#include "websocket/components/qzvWSComponent_Server.h"

namespace qzv::test {

// Counts its destruction in AFreed.
class TCountedWSConnection : public TTestWSConnection {
public:
    TCountedWSConnection(std::atomic<int>& AFreed, TRole ARole = roleServer)
        : TTestWSConnection(ARole), FFreed(AFreed) {}
    ~TCountedWSConnection() override { FFreed.fetch_add(1); }

private:
    std::atomic<int>& FFreed;
};

// What the tick bodies of both test components record.
struct TTickLog {
    std::mutex Lock;
    std::vector<std::chrono::steady_clock::time_point> HeartBeats;
    TEventCounter HeartBeatTicks;
    TEventCounter TimeoutTicks;
    TEventCounter WatchDogTicks;
    // Time-out ticks after which the connection's FirstPing was 0.
    std::atomic<int> FirstPingCleared{0};
    std::vector<std::chrono::steady_clock::time_point> HeartBeatTimes() {
        std::lock_guard L(Lock);
        return HeartBeats;
    }
};

class TTestWSServerComponent : public TqzvWSComponent_Server {
public:
    using TqzvWSComponent_Server::TqzvWSComponent_Server;
    using TqzvWSComponent_Server::OnConnectionsFreeTimer;

    // Broadcasts are recorded; writes go to the cached connection.
    void Broadcast(const String& aMessage, const String& aChannel, const String& aProtocol, const String& Exclude,
                   const String& Include) override;
    void Broadcast(TStream& aStream, const String& aChannel, const String& aProtocol, const String& Exclude,
                   const String& Include, int32_t aSize, TwsStreaming aStreaming) override;
    bool WriteData(const String& aGuid, const String& aMessage) override;
    bool WriteData(const String& aGuid, TStream& aStream, int32_t aSize, TwsStreaming aStreaming) override;
    TList* LockList() override { return FList.LockList(); }
    void UnLockList() override { FList.UnlockList(); }

    TTickLog Ticks;

protected:
    void OnHeartBeatTimeoutTimer(TObject*) override { Ticks.TimeoutTicks.Bump(); }
    void OnHeartBeatTimeoutException(TObject*, Exception& E) override { DoNotifyException(E.Message(), &E); }
    void OnHeartBeatTimer(TObject*) override { Ticks.HeartBeatTicks.Bump(); }
    void OnHeartBeatException(TObject*, Exception& E) override { DoNotifyException(E.Message(), &E); }
    void OnWatchDogTimer(TObject* Sender) override;
    void OnWatchDogException(TObject*, Exception& E) override { DoNotifyException(E.Message(), &E); }

private:
    TqzvThreadList FList;
};

// A client base over one connection the test gives it (not owned).
class TTestWSClientComponent : public TqzvWSComponent_Client_Net {
public:
    using TqzvWSComponent_Client_Net::TqzvWSComponent_Client_Net;
    using TqzvWSComponent::DoEventConnect;

    std::atomic<TqzvWSConnection*> Connection{nullptr};
    String URLSet;

    void WriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) override;
    void WriteData(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) override;
    String WriteAndWaitData(const String& aText, int32_t aTimeOut) override;
    void SetURL(const String& AValue) override { URLSet = AValue; }

    // Connections the harness owns: a delivered disconnect only counts them.
    std::atomic<bool> KeepConnections{false};
    TEventCounter Released;
    void FreeConnectionObject(TqzvSocketConnection_Base* AConnection) override;

    TTickLog Ticks;

protected:
    // Pings the connection with the time as text, then starts the time-out
    // timer; nothing without a connection or once it is disconnected.
    void OnHeartBeatTimer(TObject* Sender) override;
    void OnHeartBeatException(TObject*, Exception& E) override;
    // The shared time-out rule.
    void OnHeartBeatTimeoutTimer(TObject* Sender) override;
    void OnHeartBeatTimeoutException(TObject*, Exception& E) override;
    // Counts, then the base's attempt counting.
    void OnWatchDogTimer(TObject* Sender) override;
    void OnWatchDogException(TObject*, Exception& E) override;
};

}  // namespace qzv::test
