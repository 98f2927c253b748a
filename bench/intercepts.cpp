// The connection intercepts beside outside tools, in one run:
//
//   throttle   the rate our throttler lets through (bytes over a loopback
//              connection to a sink, timed from the first write to the end
//              of the last delay) divided by the asked rate, at 64 kbit/s,
//              1 Mbit/s and 50 Mbit/s with 100-byte and 16 KiB blocks,
//              beside "pv -L" moving the same bytes at the same rate in
//              blocks of the same size ("-B"), and ours over pv's; goal:
//              within 2% of the asked rate;
//   log        lines per second of the locked client log (a block per
//              line, time stamps on, line breaks kept, as the web API
//              client logs) divided by those of a std::ofstream appending
//              the same lines; goal: at least 0.8. The log hands every line
//              to the system before the call returns; the ratio is given
//              beside a stream flushed after each line (the same promise)
//              and beside one left to its own buffer.
//
// bench_intercepts [seconds per throttle case] [log lines]

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/io/qzvIdInterceptThrottler.h"
#include "foundation/io/qzvIdLogFileBase.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "support/ChildProcess.h"
#include "support/LineServer.h"
#include "support/TempFolder.h"

#include "RatioLines.h"

namespace {

using namespace qzv;
using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point AStart) {
    return std::chrono::duration<double>(TClock::now() - AStart).count();
}

//--- Throttling ------------------------------------------------------------------------------

// Our throttler: ABlocks writes of ABlockSize bytes to a loopback sink.
double OurRate(int32_t ABitsPerSec, size_t ABlockSize, size_t ABlocks) {
    test::TLineServer LSink([](test::TPeerLink& ALink) { ALink.RecvUntilClosed(600000); });
    TOwned<TIdTCPClient> LClient(new TIdTCPClient());
    TOwned<TIdInterceptThrottler> LThrottler(new TIdInterceptThrottler());
    LClient->CreateIOHandler();
    LClient->IOHandler()->SetIntercept(LThrottler.get());
    LClient->SetHost("127.0.0.1");
    LClient->SetPort(LSink.Port());
    LClient->Connect();
    LThrottler->SetSendBitsPerSec(ABitsPerSec);
    const TIdBytes LBlock(ABlockSize, 'x');
    const auto LStart = TClock::now();
    for (size_t I = 0; I < ABlocks; ++I) LClient->IOHandler()->Write(LBlock);
    const double LSeconds = SecondsSince(LStart);
    LClient->Disconnect();
    return double(ABlockSize * ABlocks) * 8 / LSeconds;
}

// pv moving the same bytes from a pipe to a pipe.
double PvRate(int32_t ABitsPerSec, size_t ABlockSize, size_t ABlocks) {
    const std::string LInput(ABlockSize * ABlocks, 'x');
    const auto LStart = TClock::now();
    test::TSubprocessResult R = test::RunSubprocess(
        {"pv", "-q", "-L", std::to_string(ABitsPerSec / 8), "-B", std::to_string(ABlockSize)}, LInput, 600000);
    const double LSeconds = SecondsSince(LStart);
    if (R.ExitCode != 0 || R.Output.size() != LInput.size()) {
        std::fprintf(stderr, "pv failed (%d): %s\n", R.ExitCode, R.Errors.c_str());
        return 0;
    }
    return double(LInput.size()) * 8 / LSeconds;
}

void Throttle(double ASecondsPerCase, bench::TRatioLines& VRatios) {
    std::printf("throttle: achieved / asked rate (goal: within 2%%)\n");
    std::printf("  %-10s %-8s %8s %8s %10s %10s %10s\n", "rate", "block", "blocks", "seconds", "ours", "pv -L",
                "ours / pv");
    for (int32_t LRate : {64000, 1000000, 50000000}) {
        for (size_t LBlock : {size_t(100), size_t(16384)}) {
            const size_t LBlocks =
                std::max<size_t>(3, size_t(double(LRate) / 8 * ASecondsPerCase / double(LBlock) + 0.5));
            const double LOurs = OurRate(LRate, LBlock, LBlocks) / LRate;
            const double LPv = PvRate(LRate, LBlock, LBlocks) / LRate;
            const std::string LRateText = LRate >= 1000000 ? std::to_string(LRate / 1000000) + " Mbit/s"
                                                           : std::to_string(LRate / 1000) + " kbit/s";
            std::printf("  %-10s %-8zu %8zu %8.1f %10.4f %10.4f %10.4f\n", LRateText.c_str(), LBlock, LBlocks,
                        double(LBlock * LBlocks) * 8 / LRate, LOurs, LPv, LPv > 0 ? LOurs / LPv : 0.0);
            VRatios.Add("throttle " + LRateText + ", " + std::to_string(LBlock) +
                            "-byte blocks, distance of achieved/asked from 1 (lower is better)",
                        std::abs(LOurs - 1), bench::AtMost(0.02), 4);
        }
    }
}

//--- Logging -------------------------------------------------------------------------------------

const char* const KData =
    "{\"model\":\"gpt-4o-mini\",\"messages\":[{\"role\":\"user\",\"content\":\"What is the weather like?\"}]}";

// Lines per second of our client log writing ACount blocks to APath.
double OurLines(const std::string& APath, int ACount) {
    std::remove(APath.c_str());
    TOwned<TqzvIdLogFileClient> LLog(new TqzvIdLogFileClient());
    LLog->SetFilename(APath);
    LLog->SetReplaceCRLF(false);
    LLog->SetActive(true);
    // A log leaves the bytes as they are: one block serves every line.
    TIdBytes LBlock(KData, KData + std::char_traits<char>::length(KData));
    const auto LStart = TClock::now();
    for (int I = 0; I < ACount; ++I) LLog->Send(LBlock);
    return ACount / SecondsSince(LStart);
}

// Lines per second of a stream appending ALines to APath.
double StreamLines(const std::string& APath, const std::vector<std::string>& ALines, bool AFlushEach) {
    std::remove(APath.c_str());
    std::ofstream LOut(APath, std::ios::app | std::ios::binary);
    const auto LStart = TClock::now();
    for (const std::string& L : ALines) {
        LOut << L;
        if (AFlushEach) LOut.flush();
    }
    LOut.close();
    return double(ALines.size()) / SecondsSince(LStart);
}

void Log(int ACount, bench::TRatioLines& VRatios) {
    test::TTempFolder LFolder("qzv_bench_log");
    const std::string LOurPath = LFolder.File("ours.log");
    OurLines(LOurPath, ACount);
    // The stream writes what the log wrote, line for line.
    std::vector<std::string> LLines;
    {
        std::ifstream LFile(LOurPath, std::ios::binary);
        for (std::string L; std::getline(LFile, L);) LLines.push_back(L + "\n");
    }
    // Best of several runs, taken in turns so that the machine's load falls
    // on all three alike.
    double LOurs = 0, LFlushed = 0, LBuffered = 0;
    for (int LRun = 0; LRun < 5; ++LRun) {
        LOurs = std::max(LOurs, OurLines(LOurPath, ACount));
        LFlushed = std::max(LFlushed, StreamLines(LFolder.File("flushed.log"), LLines, true));
        LBuffered = std::max(LBuffered, StreamLines(LFolder.File("buffered.log"), LLines, false));
    }
    std::printf("log: %d lines of %zu bytes (goal: at least 0.8)\n", ACount, LLines.empty() ? 0 : LLines[0].size());
    std::printf("  %-40s %12.0f lines/s\n", "locked client log", LOurs);
    std::printf("  %-40s %12.0f lines/s   ratio %.3f\n", "std::ofstream, flushed after each line", LFlushed,
                LOurs / LFlushed);
    std::printf("  %-40s %12.0f lines/s   ratio %.3f\n", "std::ofstream, its own buffer", LBuffered,
                LOurs / LBuffered);
    VRatios.Add("log lines ours/std::ofstream flushed after each line", LOurs / LFlushed, bench::AtLeast(0.8));
}

}  // namespace

int main(int argc, char** argv) {
    const double LSeconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int LLines = argc > 2 ? std::atoi(argv[2]) : 200000;
    bench::TRatioLines LRatios;
    Throttle(LSeconds, LRatios);
    Log(LLines, LRatios);
    LRatios.Print();
    return 0;
}
