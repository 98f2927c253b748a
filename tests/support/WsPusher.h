// A WebSocket peer of Node.js's ws module (tests/support/ws_pusher.js) that
// pushes numbered messages to a client, counts the client's, and closes,
// resets or dies on command.
#pragma once

#include <cstdint>
#include <string>

#include "support/ChildProcess.h"

namespace qzv::test {

class TWsPusher {
public:
    // Starts the peer and waits until it listens; check Port() != 0.
    TWsPusher();

    uint16_t Port() const { return FPort; }
    void Command(const std::string& ALine) { FProcess.WriteLine(ALine); }
    // The next line of the peer's output that starts with APrefix (others
    // are skipped); empty when none came within ATimeoutMs.
    std::string WaitForLine(const std::string& APrefix, int ATimeoutMs = 30000);

    // How many "x" follow "s:<i>:" in pushed message i.
    static size_t Padding(uint64_t AIndex) { return AIndex % 1000 == 999 ? 70000 : (AIndex * 37) % 300; }

private:
    TChildProcess FProcess;
    uint16_t FPort = 0;
};

}  // namespace qzv::test
