/*
 * Ties sub-protocol and API objects to the component that routes to them, and undoes the tie from
 * whichever side goes first. Setting a link leaves the former component before registering with
 * the new one; destroying the object unregisters it, while a removal notice from the component
 * only clears the stored pointers. The client API object also drives the client's watchdog and
 * heartbeat timers before it passes connect and disconnect on to its own events.
 */
#include "websocket/components/qzvWSProtocol.h"

#include "websocket/components/qzvWSComponent.h"
#include "websocket/components/qzvWSComponent_Client.h"
#include "websocket/components/qzvWSComponent_Server.h"

namespace qzv {

//--- TqzvWSProtocol --------------------------------------------------------------------------

TqzvWSProtocol::TqzvWSProtocol(TComponent* AOwner) : TqzvWSComponent_Base(AOwner) {}

void TqzvWSProtocol::BeforeDestruction() {
    Link(nullptr);
    TqzvWSComponent_Base::BeforeDestruction();
}

void TqzvWSProtocol::Link(TqzvWSComponent* AValue) {
    if (FLinked == AValue) return;
    if (TqzvWSComponent* LFormer = FLinked) {
        // Cleared before the call out, so that a call back into Link(nullptr) during the removal
        // returns at once.
        FLinked = nullptr;
        LFormer->RemoveProtocolObject(this);
    }
    FLinked = AValue;
    if (AValue) AValue->AddProtocolObject(this);
}

// Both setters share FLinked: linking to a client leaves a server, and null given to either one
// unlinks whatever was linked.
void TqzvWSProtocol::SetServer(TqzvWSComponent_Server* AValue) { Link(AValue); }

void TqzvWSProtocol::SetClient(TqzvWSComponent_Client* AValue) { Link(AValue); }

bool TqzvWSProtocol::SendsHeartBeat(TqzvWSConnection*) { return false; }

bool TqzvWSProtocol::DoRawMessage(TqzvWSConnection* Connection, const String& Text) {
    bool LHandled = false;
    if (OnRawMessage) OnRawMessage(Connection, Text, LHandled);
    return LHandled;
}

void TqzvWSProtocol::Notification(TComponent* AComponent, TOperation AOperation) {
    TqzvWSComponent_Base::Notification(AComponent, AOperation);
    if (AOperation != opRemove) return;
    if (FLinked && static_cast<TComponent*>(FLinked) == AComponent) FLinked = nullptr;
    // The connection owner can be another component than the linked one, so it is checked
    // separately. An object that is its own owner stays so.
    if (ConnectionOwner() != this && static_cast<TComponent*>(ConnectionOwner()) == AComponent)
        SetConnectionOwner(nullptr);
}

//--- TqzvWSAPI ----------------------------------------------------------------------------------

TqzvWSAPI::TqzvWSAPI(TComponent* AOwner) : TqzvWSComponent_Base(AOwner) {}

bool TqzvWSAPI::DoRawMessage(const String&) { return false; }

bool TqzvWSAPI::DoHTTPRequest(TqzvHTTPRequest&, TqzvHTTPResponse&) { return false; }

//--- TqzvWSAPI_client ----------------------------------------------------------------------------

TqzvWSAPI_client::TqzvWSAPI_client(TComponent* AOwner) : TqzvWSAPI(AOwner) {}

void TqzvWSAPI_client::BeforeDestruction() {
    if (TqzvWSComponent_WSClient* LClient = FClient) {
        FClient = nullptr;
        LClient->RemoveFreeNotification(this);
        // Another API object may have taken the client over since, and its registration must stay.
        if (LClient->API() == this) LClient->UnRegisterAPI(this);
    }
    TqzvWSAPI::BeforeDestruction();
}

void TqzvWSAPI_client::SetClient(TqzvWSComponent_WSClient* AValue) {
    if (FClient == AValue) return;
    TqzvWSComponent_WSClient* LFormer = FClient;
    if (LFormer) LFormer->RemoveFreeNotification(this);
    FClient = AValue;
    if (!IsLoading() && !IsDesigning()) {
        if (LFormer && LFormer->API() == this) LFormer->UnRegisterAPI(this);
        if (AValue) AValue->RegisterAPI(this);
    }
    // Asked for even while loading or designing, when no registration takes place, because the
    // stored pointer must still be cleared if the client is freed.
    if (AValue) AValue->FreeNotification(this);
}

void TqzvWSAPI_client::Loaded() {
    TqzvWSAPI::Loaded();
    if (FClient) FClient->RegisterAPI(this);
}

void TqzvWSAPI_client::Notification(TComponent* AComponent, TOperation AOperation) {
    TqzvWSAPI::Notification(AComponent, AOperation);
    if (AOperation == opRemove && FClient && static_cast<TComponent*>(FClient) == AComponent) {
        FClient = nullptr;
        if (ConnectionOwner() != this) SetConnectionOwner(nullptr);
    }
}

void TqzvWSAPI_client::DoConnect() {}

String TqzvWSAPI_client::URL() { return String(); }

bool TqzvWSAPI_client::SendsHeartBeat() { return false; }

void TqzvWSAPI_client::DoNotifyConnect(TqzvWSConnection* Connection) {
    TqzvWSComponent_WSClient* LClient = FClient;
    if (!LClient || RawMessages()) return;
    LClient->StopWatchDog();
    LClient->SetWatchDogAttempts(0);
    TqzvWSAPI::DoNotifyConnect(Connection);
}

void TqzvWSAPI_client::DoNotifyDisconnect(TqzvWSConnection* Connection) {
    TqzvWSComponent_WSClient* LClient = FClient;
    if (!LClient || RawMessages()) return;
    LClient->StopHeartBeatTimeout();
    LClient->StopHeartBeat();
    const int32_t LAttempts = LClient->WatchDog().Attempts;
    // Attempts of 0 means no limit. With 3, the watchdog starts at counts 0 to 2 and stays off at
    // 3; a connect handled above sets the count back to 0.
    if (LAttempts == 0 || LClient->WatchDogAttempts() < LAttempts) LClient->StartWatchDog();
    TqzvWSAPI::DoNotifyDisconnect(Connection);
}

}  // namespace qzv
