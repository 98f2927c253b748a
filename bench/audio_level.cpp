// The level of one 100 ms block of microphone samples (2205 at 22050 Hz):
// PeakLevel beside a plain loop keeping the lowest and highest sample,
// built with -O3 so that the compiler makes packed min/max instructions of
// it (std::minmax_element is not turned into them), and the ratio of their
// times (ours / the loop; the goal is at most 1.5). Both are checked to give
// the same level first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/win/AudioDevices.h"

#include "RatioLines.h"

namespace {

// Speech-like samples: a wandering tone with noise, from a fixed seed.
std::vector<int16_t> Block() {
    std::vector<int16_t> LSamples(qzv::win::KCaptureRate / 10);
    uint32_t LSeed = 12345;
    int32_t LValue = 0;
    for (int16_t& S : LSamples) {
        LSeed = LSeed * 1103515245u + 12345u;
        LValue = (LValue * 7) / 8 + static_cast<int32_t>((LSeed >> 16) % 4001) - 2000;
        S = static_cast<int16_t>(std::clamp(LValue * 4, -32768, 32767));
    }
    return LSamples;
}

void BM_PeakLevel(benchmark::State& AState) {
    const std::vector<int16_t> LBlock = Block();
    for (auto _ : AState) {
        benchmark::DoNotOptimize(LBlock.data());
        uint32_t LPeak = qzv::win::PeakLevel(LBlock.data(), LBlock.size());
        benchmark::DoNotOptimize(LPeak);
    }
}

uint32_t PlainLoopLevel(const int16_t* ASamples, size_t ACount) {
    int16_t LLow = 0;
    int16_t LHigh = 0;
    for (size_t I = 0; I < ACount; ++I) {
        LLow = std::min(LLow, ASamples[I]);
        LHigh = std::max(LHigh, ASamples[I]);
    }
    return std::max<uint32_t>(uint32_t(LHigh), uint32_t(-int32_t(LLow)));
}

void BM_PlainLoop(benchmark::State& AState) {
    const std::vector<int16_t> LBlock = Block();
    if (PlainLoopLevel(LBlock.data(), LBlock.size()) != qzv::win::PeakLevel(LBlock.data(), LBlock.size()))
        AState.SkipWithError("the levels differ");
    for (auto _ : AState) {
        benchmark::DoNotOptimize(LBlock.data());
        uint32_t LPeak = PlainLoopLevel(LBlock.data(), LBlock.size());
        benchmark::DoNotOptimize(LPeak);
    }
}

BENCHMARK(BM_PeakLevel);
BENCHMARK(BM_PlainLoop);

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& ARuns) override {
        ConsoleReporter::ReportRuns(ARuns);
        for (const Run& R : ARuns) {
            (R.benchmark_name().rfind("BM_PeakLevel", 0) == 0 ? FOurs : FTheirs) = R.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n");
        if (FTheirs > 0)
            qzv::bench::PrintRatioLine("PeakLevel/plain loop time, 100 ms block (lower is better)", FOurs / FTheirs,
                                       qzv::bench::AtMost(1.5));
    }

private:
    double FOurs = 0;
    double FTheirs = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TRatioReporter LReporter;
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    benchmark::Shutdown();
    return 0;
}
