// What the TLS benchmarks share: s_server serving the test certificate,
// "s_time -new" as the tools' handshake rate, the file s_server -WWW sends,
// and the table lines of the ratios they print.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RatioLines.h"
#include "support/ChildProcess.h"
#include "support/LineServer.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"

namespace qzv::bench {

using TClock = std::chrono::steady_clock;

constexpr int KRuns = 3;

// The head s_server -WWW (and a server answering like it) sends first.
constexpr uint64_t KHeadLength = 45;

inline const test::TTestPKI& PKI() { return test::TTestPKI::Get(); }

inline double SecondsSince(TClock::time_point AStart) {
    return std::chrono::duration<double>(TClock::now() - AStart).count();
}

// The localhost leaf with its intermediate, as s_server's arguments.
inline std::vector<std::string> ServerCertificate() {
    return {"-cert", PKI().Localhost().Cert, "-key", PKI().Localhost().Key, "-cert_chain", PKI().Intermediate()};
}

// s_server on a port chosen here: "-quiet" prints nothing, not even the
// port, and reads what comes without echoing it.
class TQuietServer {
public:
    // With a folder: "-WWW" serving the files there.
    explicit TQuietServer(const std::string& AFolder = std::string()) {
        for (int LTry = 0; LTry < 5 && !FRunning; ++LTry) {
            FPort = test::FindFreePort();
            std::string LCommand = "exec openssl s_server -accept 127.0.0.1:" + std::to_string(FPort) + " -quiet";
            for (const std::string& A : ServerCertificate()) LCommand += " '" + A + "'";
            if (!AFolder.empty()) LCommand = "cd '" + AFolder + "' && " + LCommand + " -WWW";
            std::vector<std::string> LArgs = {"sh", "-c", LCommand};
            if (!FProcess.Start(LArgs, "/dev/null")) continue;
            // Listening once a plain connect gets through (the server drops
            // such a connection and goes on).
            FRunning = test::WaitUntil(
                [&] {
                    int LFd = test::ConnectLoopback(FPort);
                    if (LFd >= 0) test::TPeerLink{LFd}.Close();
                    return LFd >= 0 || !FProcess.Running();
                },
                10000) &&
                       FProcess.Running();
        }
    }
    uint16_t Port() const { return FRunning ? FPort : 0; }

private:
    test::TChildProcess FProcess;
    uint16_t FPort = 0;
    bool FRunning = false;
};

// "s_time -new": connections per second of wall time.
inline double STimeRate(uint16_t APort, int ASeconds) {
    const auto LStart = TClock::now();
    test::TSubprocessResult R =
        test::RunSubprocess({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(APort), "-new", "-time",
                             std::to_string(ASeconds), "-CAfile", PKI().Root(), "-verify", "4"},
                            std::string(), (ASeconds + 30) * 1000);
    const double LElapsed = SecondsSince(LStart);
    size_t P = R.Output.find(" connections in ");
    if (R.ExitCode != 0 || P == std::string::npos) {
        std::fprintf(stderr, "s_time failed: %s\n", R.Errors.c_str());
        return 0;
    }
    size_t LStartOfNumber = R.Output.rfind('\n', P);
    LStartOfNumber = LStartOfNumber == std::string::npos ? 0 : LStartOfNumber + 1;
    return std::stod(R.Output.substr(LStartOfNumber, P - LStartOfNumber)) / LElapsed;
}

// "bulk.bin" in the test authority's folder (where the servers look),
// ABlocks blocks of ABlockSize bytes; its path.
inline std::string WriteBulkFile(uint64_t ABlocks, size_t ABlockSize) {
    const std::string LFile = (std::filesystem::path(PKI().Folder()) / "bulk.bin").string();
    std::ofstream LOut(LFile, std::ios::binary);
    const std::string LBlock(ABlockSize, 'q');
    for (uint64_t I = 0; I < ABlocks; ++I) LOut.write(LBlock.data(), static_cast<std::streamsize>(LBlock.size()));
    return LFile;
}

inline void PrintRatio(const char* AName, double AOurs, const char* AUnit, double ATheirs) {
    std::printf("  %-48s %10.1f %s  vs %10.1f  ratio %.3f\n", AName, AOurs, AUnit, ATheirs,
                ATheirs > 0 ? AOurs / ATheirs : 0.0);
}

}  // namespace qzv::bench
