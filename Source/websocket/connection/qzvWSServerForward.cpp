/*
 * Builds the TLS options when first asked, then returns that same object.
 */
#include "websocket/connection/qzvWSServerForward.h"

namespace qzv {

TqzvTCPTLS_Options& TqzvWSServerForwardHTTP::TLSOptions() {
    if (!FTLSOptions) FTLSOptions = MakeOwned<TqzvTCPTLS_Options>();
    return *FTLSOptions;
}

}  // namespace qzv
