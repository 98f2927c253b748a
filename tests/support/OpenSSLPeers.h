// The openssl command's TLS peers on loopback: "s_server" started on a free
// port and watched through what it prints, and "s_client" run to its end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LineServer.h"

namespace qzv::test {

class TOpenSSLServer {
public:
    // "openssl s_server -accept <AHost>:0" with AArgs, waiting until it
    // listens; AHost "localhost" listens on 127.0.0.1 and ::1, for a peer
    // that another program reaches by that name. Port() is 0 when it did
    // not start; Output() says why. With
    // AWithInput its standard input stays open for WriteLine (otherwise it
    // is empty, and s_server ends its first connection at once unless it
    // serves pages or reverses lines).
    explicit TOpenSSLServer(const std::vector<std::string>& AArgs, const std::string& AHost = "127.0.0.1",
                            bool AWithInput = false);
    TOpenSSLServer(const TOpenSSLServer&) = delete;
    TOpenSSLServer& operator=(const TOpenSSLServer&) = delete;
    ~TOpenSSLServer();

    uint16_t Port() const { return FPort; }
    // A line to the connected client (one record), or one of s_server's
    // commands ("Q" ends TLS with close_notify, "k"/"K" update keys).
    bool WriteLine(const std::string& ALine) { return FProcess.WriteLine(ALine); }
    // Everything it printed so far (standard output and error).
    std::string Output();
    // Waits until the output holds AText; false after ATimeoutMs.
    bool WaitForOutput(const std::string& AText, int ATimeoutMs = 10000);
    void Stop();

private:
    void Start(const std::vector<std::string>& AArgs, bool AWithInput);
    void ReadLoop();

    TChildProcess FProcess;
    std::thread FReader;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::string FOutput;
    bool FEnded = false;
    std::atomic<bool> FStopping{false};
    uint16_t FPort = 0;
    std::unique_ptr<TIPv6Twin> FTwin;
};

// "openssl s_client -connect 127.0.0.1:<APort>" with AArgs and AInput on
// its standard input.
TSubprocessResult RunOpenSSLClient(uint16_t APort, const std::vector<std::string>& AArgs,
                                   const std::string& AInput = std::string(), int ATimeoutMs = 20000);

}  // namespace qzv::test
