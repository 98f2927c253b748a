// The client component base that holds the write throttle: the WebSocket
// client limits its connection's data rate to Throttle.BitsPerSec while
// Throttle.Enabled.
#pragma once

#include "foundation/base/qzvTCP_Classes.h"
#include "websocket/components/qzvWSComponent_Client.h"

namespace qzv {

// Enabled False.
class TqzvWSThrottle : public TqzvTCPThrottle {};

class TqzvWSComponent_Client_Net : public TqzvWSComponent_WSClient {
public:
    using TqzvWSComponent_WSClient::TqzvWSComponent_WSClient;

    TqzvWSThrottle& Throttle() { return FThrottle; }
    void SetThrottle(const TqzvWSThrottle& AValue) { FThrottle.Assign(AValue); }

private:
    TqzvWSThrottle FThrottle;
};

}  // namespace qzv
