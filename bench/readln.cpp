// Line reading: the I/O handler's ReadLn beside std::getline, both over the
// same block of bytes in memory handed out in raw reads of 32 KB (ReadLn
// through an in-memory transport, getline through a stream buffer that
// refills itself the same way, as it does over a file or a socket), and the
// ratio (ours / getline in bytes per second; above 1 is faster). getline
// reuses one string and checks nothing, while ReadLn hands back a new
// decoded text per line; the goal is a ratio of at least 0.5 at every line
// length.
//
// A second ratio is shown for reference in the table: getline over a
// string stream that holds all the bytes from the start, so it never reads
// at all.
//
// The table is Google Benchmark's, one run each. The ratios come from
// rounds of a few milliseconds in which each reader takes the same number
// of lines in turn (the order changing from round to round), timed in
// processor time: a shared machine that slows down or speeds up for a while
// does so for all of them alike, and the median of the rounds' ratios is
// printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/io/qzvIdIOHandler.h"
#include "foundation/sockets/qzvIdStack.h"

#include "RatioLines.h"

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

// Each reader takes one line and gives the bytes it stood for.
class TOurReader {
public:
    explicit TOurReader(int ALength) : FHandler(new TLoopTransport(Lines(ALength))) { FHandler->Open(); }
    int64_t Next() {
        String L = FHandler->ReadLn();
        benchmark::DoNotOptimize(L);
        return static_cast<int64_t>(L.size()) + 2;
    }

private:
    TOwned<TLoopTransport> FHandler;
};

class TGetlineReader {
public:
    explicit TGetlineReader(int ALength) : FSource(Lines(ALength)), FIn(&FSource) {}
    int64_t Next() {
        std::getline(FIn, FLine);
        if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
        benchmark::DoNotOptimize(FLine);
        return static_cast<int64_t>(FLine.size()) + 2;
    }

private:
    TLoopStreamBuf FSource;
    std::istream FIn;
    std::string FLine;
};

class TFilledGetlineReader {
public:
    explicit TFilledGetlineReader(int ALength) : FIn(Lines(ALength)) {}
    int64_t Next() {
        if (!std::getline(FIn, FLine)) {
            FIn.clear();
            FIn.seekg(0);
            std::getline(FIn, FLine);
        }
        if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
        benchmark::DoNotOptimize(FLine);
        return static_cast<int64_t>(FLine.size()) + 2;
    }

private:
    std::istringstream FIn;
    std::string FLine;
};

template <class TReader>
void BM_Lines(benchmark::State& AState) {
    TReader LReader(static_cast<int>(AState.range(0)));
    int64_t LBytes = 0;
    for (auto _ : AState) LBytes += LReader.Next();
    AState.SetBytesProcessed(LBytes);
}

BENCHMARK(BM_Lines<TOurReader>)->Name("BM_ReadLn")->Arg(40)->Arg(200)->Arg(2000);
BENCHMARK(BM_Lines<TGetlineReader>)->Name("BM_Getline")->Arg(40)->Arg(200)->Arg(2000);
BENCHMARK(BM_Lines<TFilledGetlineReader>)->Name("BM_GetlineFilled")->Arg(40)->Arg(200)->Arg(2000);

// Processor seconds a reader takes for ALines lines.
template <class TReader>
double TimeLines(TReader& AReader, int64_t ALines) {
    const std::clock_t LStart = std::clock();
    for (int64_t I = 0; I < ALines; ++I) AReader.Next();
    return double(std::clock() - LStart) / CLOCKS_PER_SEC;
}

// Median over the rounds of (peer's time / our time) for the same lines,
// for getline and for getline over a filled stream.
std::array<double, 2> PairedRatios(int ALength) {
    constexpr int KRounds = 101;
    constexpr double KRoundSeconds = 0.003;
    TOurReader LOurs(ALength);
    TGetlineReader LGetline(ALength);
    TFilledGetlineReader LFilled(ALength);
    // Lines per turn: enough for ours to take a few milliseconds.
    int64_t LLines = 64;
    while (LLines < (int64_t(1) << 24) && TimeLines(LOurs, LLines) < KRoundSeconds) LLines *= 2;
    TimeLines(LGetline, LLines);
    TimeLines(LFilled, LLines);
    std::array<std::vector<double>, 2> LRatios;
    for (int R = 0; R < KRounds; ++R) {
        double LTimes[3] = {};
        for (int K = 0; K < 3; ++K) {
            switch ((R + K) % 3) {
                case 0: LTimes[0] = TimeLines(LOurs, LLines); break;
                case 1: LTimes[1] = TimeLines(LGetline, LLines); break;
                default: LTimes[2] = TimeLines(LFilled, LLines); break;
            }
        }
        if (LTimes[0] <= 0) continue;
        LRatios[0].push_back(LTimes[1] / LTimes[0]);
        LRatios[1].push_back(LTimes[2] / LTimes[0]);
    }
    std::array<double, 2> LResult{};
    for (size_t I = 0; I < 2; ++I) {
        std::vector<double>& L = LRatios[I];
        if (L.empty()) continue;
        std::nth_element(L.begin(), L.begin() + std::ptrdiff_t(L.size() / 2), L.end());
        LResult[I] = L[L.size() / 2];
    }
    return LResult;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    const int KLengths[] = {40, 200, 2000};
    std::array<double, 2> LRatios[3];
    for (int I = 0; I < 3; ++I) LRatios[I] = PairedRatios(KLengths[I]);
    std::printf("%-10s %14s %30s\n", "line bytes", "ReadLn/getline", "ReadLn/getline, filled stream");
    for (int I = 0; I < 3; ++I) std::printf("%-10d %14.2f %30.2f\n", KLengths[I], LRatios[I][0], LRatios[I][1]);
    std::printf("\n");
    for (int I = 0; I < 3; ++I)
        bench::PrintRatioLine("ReadLn/getline, lines of " + std::to_string(KLengths[I]) + " bytes", LRatios[I][0],
                              bench::AtLeast(0.5));
    return 0;
}
