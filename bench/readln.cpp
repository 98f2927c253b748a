// Line reading: the I/O handler's ReadLn over an in-memory transport that
// hands out 32 KB reads, beside std::getline over the same bytes in a
// std::istringstream, and the ratio (ours / getline; above 1 is faster).
// getline reuses one string and checks nothing, while ReadLn hands back a
// new decoded text per line out of a buffer that raw reads fill; the goal
// is a ratio of at least 0.20 for short header-like lines (40 bytes), far
// above what a network delivers either way.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "foundation/io/qzvIdIOHandler.h"
#include "foundation/sockets/qzvIdStack.h"

namespace {

using namespace qzv;

// Serves one block of bytes again and again, a raw read at a time.
class TLoopTransport : public TIdIOHandler {
public:
    explicit TLoopTransport(const std::string& AData) : FData(AData) {}
    using TIdIOHandler::Write;
    bool Readable(int32_t) override { return true; }
    void CheckForDisconnect(bool, bool) override {}

protected:
    int32_t ReadDataFromSource(TIdBytes& VBuffer) override {
        size_t LCount = std::min(VBuffer.size(), FData.size() - FPosition);
        std::memcpy(VBuffer.data(), FData.data() + FPosition, LCount);
        FPosition = (FPosition + LCount) % FData.size();
        return static_cast<int32_t>(LCount);
    }
    int32_t WriteDataToTarget(const TIdBytes&, int32_t, int32_t ALength) override { return ALength; }
    bool SourceIsAvailable() override { return true; }
    int32_t CheckSocketResult(int32_t AResult) override { return AResult; }
    void RaiseStackError(int32_t AError) override { GStack()->RaiseSocketError(AError); }

private:
    std::string FData;
    size_t FPosition = 0;
};

std::string Lines(int ALength) {
    std::string LResult;
    for (int I = 0; I < 4096; ++I) LResult += "X-Header-" + std::string(size_t(std::max(ALength - 12, 1)), 'v') + "\r\n";
    return LResult;
}

void BM_ReadLn(benchmark::State& AState) {
    const int LLength = static_cast<int>(AState.range(0));
    TOwned<TLoopTransport> H(new TLoopTransport(Lines(LLength)));
    H->Open();
    int64_t LBytes = 0;
    for (auto _ : AState) {
        String L = H->ReadLn();
        LBytes += static_cast<int64_t>(L.size()) + 2;
        benchmark::DoNotOptimize(L);
    }
    AState.SetBytesProcessed(LBytes);
}

void BM_Getline(benchmark::State& AState) {
    const int LLength = static_cast<int>(AState.range(0));
    std::istringstream LIn(Lines(LLength));
    std::string L;
    int64_t LBytes = 0;
    for (auto _ : AState) {
        if (!std::getline(LIn, L)) {
            LIn.clear();
            LIn.seekg(0);
            std::getline(LIn, L);
        }
        if (!L.empty() && L.back() == '\r') L.pop_back();
        LBytes += static_cast<int64_t>(L.size()) + 2;
        benchmark::DoNotOptimize(L);
    }
    AState.SetBytesProcessed(LBytes);
}

BENCHMARK(BM_ReadLn)->Arg(40)->Arg(200)->Arg(2000);
BENCHMARK(BM_Getline)->Arg(40)->Arg(200)->Arg(2000);

// Prints ours / getline per line length from the bytes-per-second figures.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& ARuns) override {
        ConsoleReporter::ReportRuns(ARuns);
        for (const Run& R : ARuns) {
            std::string LName = R.benchmark_name();
            auto LRate = R.counters.find("bytes_per_second");
            if (LRate == R.counters.end()) continue;
            int LArg = std::stoi(LName.substr(LName.find('/') + 1));
            (LName.rfind("BM_ReadLn", 0) == 0 ? FOurs : FTheirs)[LArg] = LRate->second;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto& [LArg, LOurs] : FOurs) {
            auto LTheirs = FTheirs.find(LArg);
            if (LTheirs != FTheirs.end() && LTheirs->second > 0)
                std::printf("ratio ReadLn/getline, lines of %d bytes: %.2f\n", LArg, LOurs / LTheirs->second);
        }
    }

private:
    std::map<int, double> FOurs, FTheirs;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TRatioReporter LReporter;
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    benchmark::Shutdown();
    return 0;
}
