// Real SOCKS servers from the system's packages, run in the foreground by
// the test on a loopback port: dante's danted (SOCKS 4 and 5 without
// authentication) and microsocks (SOCKS 5 with user name and password).
// Start fails (Error() says why) when the program is missing or does not
// come up; the tests then fail rather than skip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/LoopbackDaemon.h"

namespace qzv::test {

// A SOCKS server program.
class TSocksServer : public TLoopbackDaemon {
public:
    TSocksServer() : TLoopbackDaemon("qzv_socks") {}
};

class TDanteServer : public TSocksServer {
public:
    // SOCKS 4 and 5 without authentication, to loopback targets only.
    bool Start();
};

class TMicroSocks : public TSocksServer {
public:
    bool Start(const std::string& AUser, const std::string& APassword);
};


}  // namespace qzv::test
