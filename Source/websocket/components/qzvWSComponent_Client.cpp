/*
 * Settles when a client's closed connection object is freed, links API and protocol objects to the
 * component, and keeps the active flag. In the neNoSync mode FreeConnectionObject parks the closed
 * connection in one atomic slot, and the next disconnect or BeforeDestruction empties it.
 * SetNotifyEvents switches that parking on and off with the mode. DoSetActive relies on the client
 * link that RegisterAPI made earlier.
 */
#include "websocket/components/qzvWSComponent_Client.h"

#include "platform/rtl/SysUtils.h"
#include "websocket/components/qzvWSProtocol.h"

namespace qzv {

//--- TqzvWSComponent_Client -----------------------------------------------------------------

TqzvWSComponent_Client::TqzvWSComponent_Client(TComponent* AOwner) : TqzvWSComponent(AOwner) {
    FWatchDog.Enabled = false;
    FWatchDog.Interval = 10;
    // The base constructor cannot reach this class's SetNotifyEvents override, so the flag is
    // derived here from the initial mode.
    FFreeConnectionOnDestroy.store(NotifyEvents() == neNoSync);
}

void TqzvWSComponent_Client::BeforeDestruction() {
    TqzvWSComponent::BeforeDestruction();
    // The base version is called by name: the override here could park the connection again
    // instead of freeing it.
    if (TqzvWSConnection* L = FDelayedFreeConnection.exchange(nullptr)) TqzvWSComponent::FreeConnectionObject(L);
}

void TqzvWSComponent_Client::SetNotifyEvents(TwsNotifyEvent AValue) {
    TqzvWSComponent::SetNotifyEvents(AValue);
    SetFreeConnectionOnDestroy(AValue == neNoSync);
}

void TqzvWSComponent_Client::FreeConnectionObject(TqzvSocketConnection_Base* AConnection) {
    if (!AConnection) return;
    auto* LConnection = dynamic_cast<TqzvWSConnection*>(AConnection);
    // With parking on, closing A and then B parks A, then parks B and frees A. The same connection
    // passed twice stays parked and is not freed.
    if (!FreeConnectionOnDestroy() || !LConnection) {
        TqzvWSComponent::FreeConnectionObject(AConnection);
        return;
    }
    // The read thread that raised the disconnect may still be inside this
    // connection: it goes with the next disconnect, or with the component.
    if (TqzvWSConnection* LFormer = FDelayedFreeConnection.exchange(LConnection); LFormer && LFormer != LConnection)
        TqzvWSComponent::FreeConnectionObject(LFormer);
}

void TqzvWSComponent_Client::RegisterAPI(TqzvWSAPI* aObject) {
    auto* LAPI = dynamic_cast<TqzvWSAPI_client*>(aObject);
    if (!LAPI) throw Exception(Format(RSErrorAPINotSupported, {aObject ? aObject->ClassName() : String("nil")}));
    if (auto* LSelf = dynamic_cast<TqzvWSComponent_WSClient*>(this)) LAPI->SetClient(LSelf);
    TqzvWSComponent::RegisterAPI(aObject);
    const String LURL = LAPI->URL();
    if (!LURL.empty()) SetURL(LURL);
}

void TqzvWSComponent_Client::UnRegisterAPI(TqzvWSAPI* aObject) {
    // Null fails the cast too, so it raises with "nil" in the message.
    if (!dynamic_cast<TqzvWSAPI_client*>(aObject))
        throw Exception(Format(RSErrorAPINotSupported, {aObject ? aObject->ClassName() : String("nil")}));
    TqzvWSComponent::UnRegisterAPI(aObject);
}

void TqzvWSComponent_Client::RegisterProtocol(TqzvWSProtocol* aObject) {
    if (aObject) aObject->SetClient(this);
}

void TqzvWSComponent_Client::UnRegisterProtocol(TqzvWSProtocol* aObject) {
    if (aObject) aObject->SetClient(nullptr);
}

void TqzvWSComponent_Client::DoEventConnect(TqzvWSConnection* Connection) {
    StopWatchDog();
    TqzvWSComponent::DoEventConnect(Connection);
    SetWatchDogAttempts(0);
}

//--- TqzvWSComponent_WSClient -----------------------------------------------------------------

TqzvWSComponent_WSClient::TqzvWSComponent_WSClient(TComponent* AOwner) : TqzvWSComponent_Client(AOwner) {}

void TqzvWSComponent_WSClient::DoSetActive(bool AValue) {
    if (AValue) {
        auto* LAPI = dynamic_cast<TqzvWSAPI_client*>(API());
        // The hook runs before the flag is stored, so if it throws, FActive keeps its old value.
        if (LAPI && LAPI->Client() && !LAPI->Client()->Active()) LAPI->DoConnect();
    }
    FActive.store(AValue, std::memory_order_release);
}

}  // namespace qzv
