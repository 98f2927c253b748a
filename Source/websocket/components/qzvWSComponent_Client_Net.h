// The client component base that holds the write throttle: the WebSocket
// client limits its connection's data rate to Throttle.BitsPerSec while
// Throttle.Enabled.
#pragma once

#include "foundation/base/qzvTCP_Classes.h"
#include "foundation/io/qzvIdInterceptThrottler.h"
#include "foundation/tcp/qzvIdTCPConnection.h"
#include "websocket/components/qzvWSComponent_Client.h"

namespace qzv {

// Enabled False.
class TqzvWSThrottle : public TqzvTCPThrottle {};

class TqzvWSComponent_Client_Net : public TqzvWSComponent_WSClient {
public:
    using TqzvWSComponent_WSClient::TqzvWSComponent_WSClient;
    ~TqzvWSComponent_Client_Net() override;

    TqzvWSThrottle& Throttle() { return FThrottle; }
    void SetThrottle(const TqzvWSThrottle& AValue) { FThrottle.Assign(AValue); }

    // Limits the connection's rate in both directions to Throttle.BitsPerSec
    // while Throttle is enabled with a rate above 0: the component's
    // throttling intercept goes last in the connection's chain of intercepts
    // (a log stays first and sees the bytes unthrottled). Otherwise the
    // throttling intercept leaves the chain. Called for each new connection.
    void ApplyThrottle(TIdTCPConnection& AConnection);

private:
    TqzvWSThrottle FThrottle;
    TOwned<TIdInterceptThrottler> FThrottler;
};

}  // namespace qzv
