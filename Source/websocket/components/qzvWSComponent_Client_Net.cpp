#include "websocket/components/qzvWSComponent_Client_Net.h"

namespace qzv {

TqzvWSComponent_Client_Net::~TqzvWSComponent_Client_Net() = default;

void TqzvWSComponent_Client_Net::ApplyThrottle(TIdTCPConnection& AConnection) {
    const bool LOn = FThrottle.Enabled && FThrottle.BitsPerSec > 0;
    // The link that points at the throttler, and the chain's last link.
    TIdConnectionIntercept* LBefore = nullptr;
    TIdConnectionIntercept* LLast = nullptr;
    bool LInChain = false;
    // A chain is short; the bound keeps a mistaken cycle finite.
    TIdConnectionIntercept* L = AConnection.Intercept();
    for (int I = 0; L && I < 64; ++I, L = L->Intercept()) {
        if (FThrottler && L == FThrottler.get()) {
            LInChain = true;
            break;
        }
        LBefore = L;
        LLast = L;
    }
    if (!LOn) {
        if (!LInChain) return;
        if (LBefore)
            LBefore->SetIntercept(FThrottler->Intercept());
        else
            AConnection.SetIntercept(FThrottler->Intercept());
        FThrottler->SetIntercept(nullptr);
        return;
    }
    if (!FThrottler) FThrottler = MakeOwned<TIdInterceptThrottler>();
    FThrottler->SetBitsPerSec(FThrottle.BitsPerSec);
    if (LInChain) return;
    if (LLast)
        LLast->SetIntercept(FThrottler.get());
    else
        AConnection.SetIntercept(FThrottler.get());
}

}  // namespace qzv
