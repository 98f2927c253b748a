// A TCP client of the library's own with an OpenSSL handler that starts TLS
// at connect and trusts the test certificate authority only.
#pragma once

#include <cstdint>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"

namespace qzv::test {

struct TTestTlsClient {
    // Not connected yet; Handler is owned by Client.
    TTestTlsClient(const String& AHost, uint16_t APort);

    TOwned<TIdTCPClient> Client;
    TIdSSLIOHandlerSocketOpenSSL* Handler;
};

// Reads from a connected handler until the peer closes: the byte count.
uint64_t ReceiveUntilClosed(TIdIOHandler* AIO);

}  // namespace qzv::test
