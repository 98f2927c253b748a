// A WebSocket server of the tests' own (ws_python_peer.py, ws_node_peer.js)
// started for one test: it prints "port N" once it listens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace qzv::test {

inline const std::string KWSPythonPeer = std::string(QZV_TEST_SUPPORT_DIR) + "/ws_python_peer.py";
inline const std::string KWSNodePeer = std::string(QZV_TEST_SUPPORT_DIR) + "/ws_node_peer.js";

struct TWSPeerProcess {
    explicit TWSPeerProcess(const std::vector<std::string>& AArgs) : Process(AArgs) {
        const std::string L = Process.ReadLine(20000);
        if (L.rfind("port ", 0) == 0) FPort = static_cast<uint16_t>(std::stoi(L.substr(5)));
    }
    // 0 when the peer did not say.
    uint16_t Port() const { return FPort; }
    // The next line that starts with APrefix ("" when none came in time).
    std::string NextLine(const std::string& APrefix, int ATimeoutMs = 10000) {
        for (int I = 0; I < 50; ++I) {
            const std::string L = Process.ReadLine(ATimeoutMs);
            if (L.empty() || L.rfind(APrefix, 0) == 0) return L;
        }
        return std::string();
    }
    TChildProcess Process;

private:
    uint16_t FPort = 0;
};

// ws_python_peer.py under Debian's interpreter, with AMore as its options.
inline std::unique_ptr<TWSPeerProcess> StartWSPythonPeer(const std::vector<std::string>& AMore = {}) {
    std::vector<std::string> L = {"/usr/bin/python3", KWSPythonPeer};
    L.insert(L.end(), AMore.begin(), AMore.end());
    return std::make_unique<TWSPeerProcess>(L);
}

}  // namespace qzv::test
