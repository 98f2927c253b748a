/*
 * Gives the WebSocket server and client bases just enough behaviour for tests to drive and observe
 * them. Server writes look the connection up by its guid, while client writes go to the connection
 * the test stored and do nothing without one. The timer bodies count their runs in Ticks, where a
 * test can wait for them. On the client a heartbeat pings and starts the time-out timer, whose
 * tick applies the shared rule.
 */
#include "support/WSComponents.h"

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv::test {

void TTestWSServerComponent::Broadcast(const String&, const String&, const String&, const String&, const String&) {}

void TTestWSServerComponent::Broadcast(TStream&, const String&, const String&, const String&, const String&, int32_t,
                                       TwsStreaming) {}

// False means no connection was found for aGuid; true says only that the write was passed on.
bool TTestWSServerComponent::WriteData(const String& aGuid, const String& aMessage) {
    TqzvWSConnection* C = Connections().GetConnection(aGuid);
    if (!C) return false;
    C->WriteData(aMessage);
    return true;
}

bool TTestWSServerComponent::WriteData(const String& aGuid, TStream& aStream, int32_t aSize,
                                       TwsStreaming aStreaming) {
    TqzvWSConnection* C = Connections().GetConnection(aGuid);
    if (!C) return false;
    C->WriteData(aStream, aSize, aStreaming);
    return true;
}

void TTestWSServerComponent::OnWatchDogTimer(TObject* Sender) {
    Ticks.WatchDogTicks.Bump();
    TqzvWSComponent_Server::OnWatchDogTimer(Sender);
}

void TTestWSClientComponent::WriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) {
    if (TqzvWSConnection* C = Connection.load()) C->WriteData(aText, aSize, aStreaming);
}

void TTestWSClientComponent::WriteData(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
    if (TqzvWSConnection* C = Connection.load()) C->WriteData(aStream, aSize, aStreaming);
}

void TTestWSClientComponent::FreeConnectionObject(TqzvSocketConnection_Base* AConnection) {
    // A kept connection never reaches the base, and the count lets a test wait for its release.
    if (KeepConnections.load()) {
        Released.Bump();
        return;
    }
    TqzvWSComponent_Client_Net::FreeConnectionObject(AConnection);
}

String TTestWSClientComponent::WriteAndWaitData(const String&, int32_t) { return String(); }

void TTestWSClientComponent::OnHeartBeatTimer(TObject*) {
    // Loaded once, so the checks and the ping use the same pointer even if the test changes
    // Connection meanwhile.
    TqzvWSConnection* C = Connection.load();
    if (!C || C->Disconnected()) return;
    {
        std::lock_guard L(Ticks.Lock);
        Ticks.HeartBeats.push_back(std::chrono::steady_clock::now());
    }
    C->Ping(FormatDateTime("yyyymmddhhnnsszzz", Now()));
    StartHeartBeatTimeout();
    // Bumped last: a test that waited for this tick finds the time recorded and the ping call
    // done.
    Ticks.HeartBeatTicks.Bump();
}

void TTestWSClientComponent::OnHeartBeatException(TObject*, Exception& E) {
    DoException(Connection.load(), E.Message(), &E);
}

void TTestWSClientComponent::OnHeartBeatTimeoutTimer(TObject*) {
    TqzvWSConnection* C = Connection.load();
    CheckHeartBeatTimeout(C);
    // Counted before TimeoutTicks, so it is up to date for a test that wakes on that tick.
    if (C && C->FirstPing() == 0) ++Ticks.FirstPingCleared;
    Ticks.TimeoutTicks.Bump();
}

void TTestWSClientComponent::OnHeartBeatTimeoutException(TObject*, Exception& E) {
    DoException(Connection.load(), E.Message(), &E);
}

void TTestWSClientComponent::OnWatchDogTimer(TObject* Sender) {
    Ticks.WatchDogTicks.Bump();
    TqzvWSComponent_Client_Net::OnWatchDogTimer(Sender);
}

void TTestWSClientComponent::OnWatchDogException(TObject*, Exception& E) {
    DoException(Connection.load(), E.Message(), &E);
}

}  // namespace qzv::test
