// The level of one 100 ms block of microphone samples (2205 at 22050 Hz):
// PeakLevel beside std::minmax_element over the same samples, and the ratio
// of their times (ours / minmax_element; the goal is at most 1.5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/win/AudioDevices.h"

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

void BM_MinMaxElement(benchmark::State& AState) {
    const std::vector<int16_t> LBlock = Block();
    for (auto _ : AState) {
        benchmark::DoNotOptimize(LBlock.data());
        const auto [LMin, LMax] = std::minmax_element(LBlock.begin(), LBlock.end());
        uint32_t LPeak = std::max<uint32_t>(uint32_t(*LMax < 0 ? 0 : *LMax), uint32_t(-int32_t(*LMin < 0 ? *LMin : 0)));
        benchmark::DoNotOptimize(LPeak);
    }
}

BENCHMARK(BM_PeakLevel);
BENCHMARK(BM_MinMaxElement);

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
        if (FTheirs > 0) std::printf("ratio PeakLevel/minmax_element time, 100 ms block: %.2f (goal <= 1.5)\n", FOurs / FTheirs);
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
