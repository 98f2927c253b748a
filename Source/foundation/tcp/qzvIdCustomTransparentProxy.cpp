/*
 * Routes a connection through one proxy or a chain of them, and raises exceptions for binding,
 * listening and UDP. Connect leaves the work of each hop to OpenTunnel and recurses along the
 * chain on one IO handler. SetChainedProxy keeps that chain free of rings, which is what lets the
 * recursion end, and Notification drops a link whose component goes away.
 */
#include "foundation/tcp/qzvIdCustomTransparentProxy.h"

#include "platform/rtl/SysUtils.h"

namespace qzv {

TIdCustomTransparentProxy::TIdCustomTransparentProxy(TComponent* AOwner) : TIdComponent(AOwner) {}

void TIdCustomTransparentProxy::Connect(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                                        TIdIPVersion AIPVersion) {
    if (FChainedProxy && FChainedProxy->Enabled()) {
        // With A chained to B, A first opens the way to B, then B connects to the target over the
        // same handler. AIPVersion concerns the target, so this hop uses IPv4. A disabled proxy is
        // skipped together with those behind it.
        OpenTunnel(AIOHandler, FChainedProxy->Host(), FChainedProxy->Port(), Id_IPv4);
        FChainedProxy->Connect(AIOHandler, AHost, APort, AIPVersion);
    } else {
        OpenTunnel(AIOHandler, AHost, APort, AIPVersion);
    }
}

void TIdCustomTransparentProxy::Bind(TIdIOHandler*, const String&, uint16_t, TIdIPVersion) {
    throw EIdTransparentProxyCantBind();
}

bool TIdCustomTransparentProxy::Listen(TIdIOHandler*, int32_t) { throw EIdTransparentProxyCantBind(); }

void TIdCustomTransparentProxy::OpenUDP(TIdSocketHandle*, const String&, uint16_t, TIdIPVersion) {
    throw EIdTransparentProxyUDPNotSupported();
}

void TIdCustomTransparentProxy::CloseUDP(TIdSocketHandle*) { throw EIdTransparentProxyUDPNotSupported(); }

int32_t TIdCustomTransparentProxy::RecvFromUDP(TIdSocketHandle*, TIdBytes&, String&, uint16_t&, TIdIPVersion&,
                                               int32_t) {
    throw EIdTransparentProxyUDPNotSupported();
}

void TIdCustomTransparentProxy::SendToUDP(TIdSocketHandle*, const String&, uint16_t, TIdIPVersion,
                                          const TIdBytes&) {
    throw EIdTransparentProxyUDPNotSupported();
}

void TIdCustomTransparentProxy::Assign(const TPersistent& ASource) {
    if (auto* LSource = dynamic_cast<const TIdCustomTransparentProxy*>(&ASource)) {
        // The chain link is not copied; the target keeps its own.
        FHost = LSource->FHost;
        FPassword = LSource->FPassword;
        FPort = LSource->FPort;
        FIPVersion = LSource->FIPVersion;
        FUsername = LSource->FUsername;
        return;
    }
    TIdComponent::Assign(ASource);
}

void TIdCustomTransparentProxy::SetChainedProxy(TIdCustomTransparentProxy* AValue) {
    if (AValue == FChainedProxy) return;
    // Every link was checked when it was made, so the chain ends.
    for (TIdCustomTransparentProxy* L = AValue; L; L = L->FChainedProxy) {
        // If B already leads to A, giving A the link B walks B, then A, and raises before anything
        // has changed.
        if (L == this) {
            throw EIdTransparentProxyCircularLink(Format(RSTransparentProxyCircularLink, {ClassName()}));
        }
    }
    if (FChainedProxy) RemoveFreeNotification(FChainedProxy);
    FChainedProxy = AValue;
    if (FChainedProxy) FreeNotification(FChainedProxy);
}

void TIdCustomTransparentProxy::Notification(TComponent* AComponent, TOperation AOperation) {
    // Without this the link would dangle once the chained proxy is destroyed.
    if (AOperation == opRemove && AComponent == FChainedProxy) FChainedProxy = nullptr;
    TIdComponent::Notification(AComponent, AOperation);
}

}  // namespace qzv
