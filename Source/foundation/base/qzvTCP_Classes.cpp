/*
 * Copies watchdog settings and manages the stream for a connection's received binary data, which
 * is created on demand and stays owned by the connection.
 */
#include "foundation/base/qzvTCP_Classes.h"

namespace qzv {

void TqzvTCPWatchDog_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvTCPWatchDog_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    Interval = S->Interval;
    Attempts = S->Attempts;
}

TqzvTCPConnection_Base::~TqzvTCPConnection_Base() { FMsgBinaryReceived.reset(); }

TMemoryStream* TqzvTCPConnection_Base::MsgBinaryReceived() {
    // Threads racing for the first read all get the same stream.
    std::call_once(FMsgBinaryMade, [this] { FMsgBinaryReceived = MakeOwned<TMemoryStream>(); });
    return FMsgBinaryReceived.get();
}

}  // namespace qzv
