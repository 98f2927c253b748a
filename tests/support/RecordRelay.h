// A TCP relay on loopback between a TLS client under test and a server: the
// client's bytes go on at once (the lengths of its records are noted); the
// server's go on at once, one byte per write (a split at every offset, as
// far as the client reads as fast), or are held until the test releases
// them, split where it likes or joined into one write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qzv::test {

class TRecordRelay {
public:
    enum TMode : uint8_t { rmPass, rmByteByByte, rmHold };

    // Listens on 127.0.0.1 port 0 for one client and relays it to
    // 127.0.0.1:AServerPort.
    explicit TRecordRelay(uint16_t AServerPort, TMode AMode = rmPass);
    TRecordRelay(const TRecordRelay&) = delete;
    TRecordRelay& operator=(const TRecordRelay&) = delete;
    ~TRecordRelay();

    uint16_t Port() const { return FPort; }
    // The server's bytes from now on; held ones stay held.
    void SetMode(TMode AMode);
    // Waits until at least ACount of the server's bytes are held.
    bool WaitHeld(size_t ACount, int ATimeoutMs = 10000);
    size_t Held();
    // The first ACount held bytes (all of them for -1) in one write.
    void Release(size_t ACount = SIZE_MAX);
    // Flips a bit of the held byte at AIndex.
    void Corrupt(size_t AIndex);
    // The payload lengths of the complete records the client sent.
    std::vector<size_t> ClientRecords();
    // Waits until the client has sent at least ACount bytes of records'
    // payload in all.
    bool WaitClientPayload(size_t ACount, int ATimeoutMs = 10000);

private:
    void Run();
    bool SendToClient(const char* AData, size_t ACount);

    int FListener = -1;
    int FClient = -1;
    int FServer = -1;
    uint16_t FPort = 0;
    uint16_t FServerPort;
    int FWake[2] = {-1, -1};
    std::thread FThread;
    std::atomic<bool> FStopping{false};
    std::mutex FLock;
    std::condition_variable FChanged;
    TMode FMode;
    std::string FHeld;
    std::string FClientPending;
    std::vector<size_t> FClientRecords;
    size_t FClientPayload = 0;
};

}  // namespace qzv::test
