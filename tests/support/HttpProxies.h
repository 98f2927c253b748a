// HTTP proxies that tunnel with CONNECT, on loopback: squid and tinyproxy
// from the system's packages, and a script of the tests' own
// (tests/data/proxy/connect_proxy.py) for what real proxies do not do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LoopbackDaemon.h"

namespace qzv::test {

// squid in the foreground with caching off. With a user, every request must
// carry that user's Basic credentials (basic_ncsa_auth over an htpasswd
// file); without one, every request is let through. StartWithDigest asks
// for Digest credentials instead (digest_file_auth, realm "qzv digest"),
// StartWithNTLM for an NTLM handshake on the connection, which squid's fake
// helper admits for any well-formed one.
class TSquidProxy : public TLoopbackDaemon {
public:
    TSquidProxy() : TLoopbackDaemon("qzv_squid") {}
    bool Start(const std::string& AUser = std::string(), const std::string& APassword = std::string());
    bool StartWithDigest(const std::string& AUser, const std::string& APassword);
    bool StartWithNTLM();
    // The CONNECT requests it let through so far ("host:port" each).
    std::vector<std::string> Tunnels() const;
    // Every request answered so far, as "<status> <method> <URL> <client
    // port> <user or ->"; waits (bounded) until there are at least AAtLeast,
    // as squid writes a line once its answer is out.
    std::vector<std::string> Requests(size_t AAtLeast = 0) const;

private:
    // Runs squid with these auth_param lines (none: every request passes).
    bool Run(const std::string& AAuthLines);
};

// tinyproxy in the foreground, asking for Basic credentials.
class TTinyProxy : public TLoopbackDaemon {
public:
    TTinyProxy() : TLoopbackDaemon("qzv_tinyproxy") {}
    bool Start(const std::string& AUser, const std::string& APassword);
};

// The script proxy in one of its modes (see the script).
class TScriptProxy {
public:
    // AMapping: "host=ip" pairs the relay resolves so; AStatus: the status
    // line of mode "status", the Content-Length value of the length modes.
    explicit TScriptProxy(const std::string& AMode, const std::vector<std::string>& AMapping = {},
                          const std::string& AStatus = std::string());
    uint16_t Port() const { return FPort; }
    const std::string& Error() const { return FError; }
    struct TRequest {
        int Connection;    // 1 for the first connection, and so on
        std::string Head;  // the request head without its empty line
    };
    // The requests read so far, waiting up to ATimeoutMs for at least
    // AAtLeast of them.
    std::vector<TRequest> Requests(size_t AAtLeast = 0, int ATimeoutMs = 5000);

private:
    TChildProcess FProcess;
    std::vector<TRequest> FRequests;
    std::string FError;
    uint16_t FPort = 0;
};

}  // namespace qzv::test
