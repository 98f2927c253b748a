// Line reading: the I/O handler's ReadLn beside std::getline, both over the
// same block of bytes in memory handed out in raw reads of 32 KB (ReadLn
// through an in-memory transport, getline through a stream buffer that
// refills itself the same way, as it does over a file or a socket), and the
// ratio (ours / getline; above 1 is faster). getline reuses one string and
// checks nothing, while ReadLn hands back a new decoded text per line; the
// goal is a ratio of at least 0.5 at every line length.
//
// A second ratio is printed for reference: getline over a string stream
// that holds all the bytes from the start, so it never reads at all.
//
// Each benchmark runs several times, the runs of all of them interleaved in
// random order, and the ratios take each one's best run: a busy machine
// slows some runs, never speeds one up. The console shows the medians.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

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

// Hands out the same block in raw reads of the transport's size.
class TLoopStreamBuf : public std::streambuf {
public:
    explicit TLoopStreamBuf(const std::string& AData) : FData(AData), FChunk(size_t(IdDefaultBufferSize)) {}

protected:
    int_type underflow() override {
        size_t LCount = std::min(FChunk.size(), FData.size() - FPosition);
        std::memcpy(FChunk.data(), FData.data() + FPosition, LCount);
        FPosition = (FPosition + LCount) % FData.size();
        setg(FChunk.data(), FChunk.data(), FChunk.data() + LCount);
        return traits_type::to_int_type(FChunk[0]);
    }

private:
    std::string FData;
    std::vector<char> FChunk;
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
    TLoopStreamBuf LSource(Lines(LLength));
    std::istream LIn(&LSource);
    std::string L;
    int64_t LBytes = 0;
    for (auto _ : AState) {
        std::getline(LIn, L);
        if (!L.empty() && L.back() == '\r') L.pop_back();
        LBytes += static_cast<int64_t>(L.size()) + 2;
        benchmark::DoNotOptimize(L);
    }
    AState.SetBytesProcessed(LBytes);
}

void BM_GetlineFilled(benchmark::State& AState) {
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
BENCHMARK(BM_GetlineFilled)->Arg(40)->Arg(200)->Arg(2000);

// Prints ours / getline per line length from the best bytes-per-second
// figure of each benchmark's runs.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& ARuns) override {
        std::vector<Run> LShown;
        for (const Run& R : ARuns) {
            if (R.run_type == Run::RT_Aggregate) {
                if (R.aggregate_name == "median") LShown.push_back(R);
                continue;
            }
            if (R.repetitions <= 1) LShown.push_back(R);
            auto LRate = R.counters.find("bytes_per_second");
            if (R.error_occurred || LRate == R.counters.end()) continue;
            std::string LName = R.run_name.function_name;
            int LArg = std::stoi(R.run_name.args);
            double& LBest = FRates[LName][LArg];
            LBest = std::max(LBest, double(LRate->second));
        }
        if (!LShown.empty()) ConsoleReporter::ReportRuns(LShown);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        PrintRatios("BM_Getline", "");
        PrintRatios("BM_GetlineFilled", " over a filled string stream");
    }

private:
    void PrintRatios(const std::string& APeer, const char* AHow) {
        for (auto& [LArg, LOurs] : FRates["BM_ReadLn"]) {
            double LTheirs = FRates[APeer][LArg];
            if (LTheirs > 0)
                std::printf("ratio ReadLn/getline%s, lines of %d bytes: %.2f\n", AHow, LArg, LOurs / LTheirs);
        }
    }

    std::map<std::string, std::map<int, double>> FRates;
};

}  // namespace

int main(int argc, char** argv) {
    // Defaults that the command line may override.
    std::vector<char*> LArgs{argv[0]};
    char LRepetitions[] = "--benchmark_repetitions=9";
    char LInterleaving[] = "--benchmark_enable_random_interleaving=true";
    char LMinTime[] = "--benchmark_min_time=0.2";
    LArgs.push_back(LRepetitions);
    LArgs.push_back(LInterleaving);
    LArgs.push_back(LMinTime);
    LArgs.insert(LArgs.end(), argv + 1, argv + argc);
    int LCount = static_cast<int>(LArgs.size());
    LArgs.push_back(nullptr);
    benchmark::Initialize(&LCount, LArgs.data());
    TRatioReporter LReporter;
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    benchmark::Shutdown();
    return 0;
}
