/*
 * Runs openssl s_server as a child process and follows it through its output. The constructor asks
 * for port 0, and Start launches the process and a reader thread, then waits until the ACCEPT line
 * tells which port the system chose. ReadLoop appends to FOutput and sets FEnded under FLock,
 * signalling FChanged, on which Start and WaitForOutput sleep. Stop ends the thread before the
 * process.
 */
#include "support/OpenSSLPeers.h"

#include <chrono>

namespace qzv::test {

namespace {

constexpr int KReadSliceMs = 200;

// The port of "ACCEPT 127.0.0.1:43807" (or "ACCEPT [::1]:43807"); 0 when the
// text holds no such line yet.
uint16_t AcceptedPort(const std::string& AOutput) {
    size_t P = AOutput.find("ACCEPT ");
    if (P == std::string::npos) return 0;
    size_t LEnd = AOutput.find('\n', P);
    if (LEnd == std::string::npos) return 0;
    // Searching back from the line's end skips the colons inside "[::1]".
    size_t LColon = AOutput.rfind(':', LEnd);
    if (LColon == std::string::npos || LColon < P) return 0;
    return static_cast<uint16_t>(std::stoi(AOutput.substr(LColon + 1, LEnd - LColon - 1)));
}

}  // namespace

TOpenSSLServer::TOpenSSLServer(const std::vector<std::string>& AArgs, const std::string& AHost, bool AWithInput) {
    const bool LBoth = AHost == "localhost";
    const std::string LHost = LBoth ? "127.0.0.1" : AHost;
    std::string LAccept = LHost.find(':') != std::string::npos ? "[" + LHost + "]:0" : LHost + ":0";
    std::vector<std::string> LArgs = {"openssl", "s_server", "-accept", LAccept};
    LArgs.insert(LArgs.end(), AArgs.begin(), AArgs.end());
    // s_server listens on one address: ::1 is served through a twin at the
    // same port, which another program may hold there (then a new port).
    for (int LTry = 0; LTry < 5; ++LTry) {
        Start(LArgs, AWithInput);
        if (FPort == 0 || !LBoth) return;
        FTwin = std::make_unique<TIPv6Twin>(FPort);
        if (!FTwin->Taken()) return;
        FTwin.reset();
        Stop();
        // Stop does not clear the port; without this, Port() would still name a stopped server
        // after the fifth try.
        FPort = 0;
    }
}

void TOpenSSLServer::Start(const std::vector<std::string>& AArgs, bool AWithInput) {
    FStopping.store(false);
    FEnded = false;
    // A retry must not find the previous server's ACCEPT line and take its old port. No lock is
    // needed, as no reader thread runs yet.
    FOutput.clear();
    if (!FProcess.Start(AArgs, std::string(), AWithInput, true)) return;
    FReader = std::thread([this] { ReadLoop(); });
    std::unique_lock<std::mutex> LGuard(FLock);
    FChanged.wait_for(LGuard, std::chrono::seconds(10), [this] { return FEnded || AcceptedPort(FOutput) != 0; });
    FPort = AcceptedPort(FOutput);
}

TOpenSSLServer::~TOpenSSLServer() { Stop(); }

void TOpenSSLServer::Stop() {
    FTwin.reset();
    FStopping.store(true);
    // The reader uses FProcess, so it has to be gone before the process is stopped.
    if (FReader.joinable()) FReader.join();
    FProcess.Stop();
}

void TOpenSSLServer::ReadLoop() {
    char LBuffer[4096];
    while (!FStopping.load()) {
        int N = FProcess.ReadSome(LBuffer, sizeof(LBuffer), KReadSliceMs);
        if (N < 0) continue;
        std::lock_guard<std::mutex> LGuard(FLock);
        if (N == 0) {
            FEnded = true;
            FChanged.notify_all();
            break;
        }
        FOutput.append(LBuffer, static_cast<size_t>(N));
        FChanged.notify_all();
    }
    std::lock_guard<std::mutex> LGuard(FLock);
    FEnded = true;
    FChanged.notify_all();
}

std::string TOpenSSLServer::Output() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FOutput;
}

bool TOpenSSLServer::WaitForOutput(const std::string& AText, int ATimeoutMs) {
    std::unique_lock<std::mutex> LGuard(FLock);
    // FEnded also ends the wait, so the text is looked for once more to tell which of the two
    // happened. Output from before the call counts too.
    return FChanged.wait_for(LGuard, std::chrono::milliseconds(ATimeoutMs),
                             [&] { return FOutput.find(AText) != std::string::npos || FEnded; }) &&
           FOutput.find(AText) != std::string::npos;
}

TSubprocessResult RunOpenSSLClient(uint16_t APort, const std::vector<std::string>& AArgs, const std::string& AInput,
                                   int ATimeoutMs) {
    std::vector<std::string> LArgs = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(APort)};
    LArgs.insert(LArgs.end(), AArgs.begin(), AArgs.end());
    return RunSubprocess(LArgs, AInput, ATimeoutMs);
}

}  // namespace qzv::test
