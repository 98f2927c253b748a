/*
 * Passes connection events and data along a singly linked chain of intercepts. Sending runs this
 * intercept's handler before the chained one and receiving runs it after, so layered changes to
 * the bytes can be undone in the reverse order.
 */
#include "foundation/io/qzvIdIntercept.h"

#include "platform/rtl/SysUtils.h"

namespace qzv {

TIdConnectionIntercept::TIdConnectionIntercept(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

void TIdConnectionIntercept::Connect(TComponent* AConnection) {
    FConnection = AConnection;
    if (OnConnect) OnConnect(this);
    if (FIntercept) FIntercept->Connect(AConnection);
}

void TIdConnectionIntercept::Disconnect() {
    if (FIntercept) FIntercept->Disconnect();
    if (OnDisconnect) OnDisconnect(this);
    // Cleared last, so an OnDisconnect handler can still read Connection.
    FConnection = nullptr;
}

void TIdConnectionIntercept::Receive(TIdBytes& VBuffer) {
    if (FIntercept) FIntercept->Receive(VBuffer);
    if (OnReceive) OnReceive(this, VBuffer);
}

void TIdConnectionIntercept::Send(TIdBytes& VBuffer) {
    if (OnSend) OnSend(this, VBuffer);
    if (FIntercept) FIntercept->Send(VBuffer);
}

void TIdConnectionIntercept::SetIntercept(TIdConnectionIntercept* AValue) {
    if (AValue == FIntercept) return;
    // The walk is bounded by the chain itself: a chain never holds a circle,
    // since every link was checked when it was made.
    for (TIdConnectionIntercept* L = AValue; L; L = L->FIntercept) {
        if (L == this) throw EIdInterceptCircularLink(Format(RSInterceptCircularLink, {ClassName()}));
    }
    // The chain does not own its members: the free notification moves with the link, so
    // Notification can drop a destroyed intercept.
    if (FIntercept) RemoveFreeNotification(FIntercept);
    FIntercept = AValue;
    if (FIntercept) FreeNotification(FIntercept);
}

void TIdConnectionIntercept::Notification(TComponent* AComponent, TOperation AOperation) {
    if (AOperation == opRemove && AComponent == FIntercept) FIntercept = nullptr;
    TIdBaseComponent::Notification(AComponent, AOperation);
}

}  // namespace qzv
