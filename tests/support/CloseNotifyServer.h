// Python's TLS server on loopback for one client: it sends a text, then
// close_notify, and leaves the connection open for the client to close.
#pragma once

#include <cstdint>
#include <string>

#include "support/ChildProcess.h"

namespace qzv::test {

class TCloseNotifyServer {
public:
    // Serves the test authority's localhost certificate. Port() is 0 when
    // it did not start.
    explicit TCloseNotifyServer(const std::string& AText);
    uint16_t Port() const { return FPort; }

private:
    TChildProcess FProcess;
    uint16_t FPort = 0;
};

}  // namespace qzv::test
