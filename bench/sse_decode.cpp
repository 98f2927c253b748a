// Event-stream text through the web API client's piece path beside glibc
// iconv, in one run: a 16 MiB event stream (ASCII with two-, three- and
// four-byte characters) cut into pieces of 1 to 4096 bytes (fixed seed),
// each piece handed to the client's event-stream write (UTF-8 checked,
// cut characters carried over, one text per piece to OnSSEMessage), beside
// iconv UTF-8 -> UTF-8 on the same pieces, its incomplete tails carried the
// same way. Goal: at least iconv's rate (ratio >= 1).

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "ai/api/qzvHTTP_Client.h"

namespace {

using namespace qzv;

struct TStream {
    std::string Bytes;
    std::vector<size_t> Sizes;  // piece sizes, in order
};

const TStream& Stream() {
    static const TStream LStream = [] {
        TStream S;
        const std::string KLine = "data: {\"delta\":\"Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen \xE2\x82\xAC 42 \xF0\x9F\x98\x80"
                                  " and some plain ASCII words to go with it\"}\n\n";
        while (S.Bytes.size() < (16u << 20)) S.Bytes += KLine;
        std::mt19937 LRandom(20230501);
        std::uniform_int_distribution<size_t> LSize(1, 4096);
        for (size_t LAt = 0; LAt < S.Bytes.size();) {
            const size_t N = std::min(LSize(LRandom), S.Bytes.size() - LAt);
            S.Sizes.push_back(N);
            LAt += N;
        }
        return S;
    }();
    return LStream;
}

class TBenchClient : public TqzvIdHTTP {
public:
    using TqzvIdHTTP::DoEventStreamWrite;
};

void BM_sse_qzv(benchmark::State& AState) {
    const TStream& S = Stream();
    TBenchClient C;
    size_t LTextBytes = 0;
    C.OnSSEMessage = [&](TObject*, const String& AText, bool&) { LTextBytes += AText.size(); };
    TIdBytes LPiece;
    for (auto _ : AState) {
        size_t LAt = 0;
        for (size_t N : S.Sizes) {
            LPiece.assign(S.Bytes.begin() + static_cast<std::ptrdiff_t>(LAt),
                          S.Bytes.begin() + static_cast<std::ptrdiff_t>(LAt + N));
            int32_t LWritten = 0;
            C.DoEventStreamWrite(LPiece, 0, static_cast<int32_t>(N), LWritten);
            LAt += N;
        }
    }
    benchmark::DoNotOptimize(LTextBytes);
    AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * S.Bytes.size()));
}

void BM_sse_iconv(benchmark::State& AState) {
    const TStream& S = Stream();
    iconv_t LConv = iconv_open("UTF-8", "UTF-8");
    if (LConv == reinterpret_cast<iconv_t>(-1)) {
        AState.SkipWithError("iconv_open failed");
        return;
    }
    size_t LTextBytes = 0;
    std::vector<char> LIn, LOut(4096 * 4 + 16);
    for (auto _ : AState) {
        std::string LHeld;
        size_t LAt = 0;
        for (size_t N : S.Sizes) {
            // Same copy of the piece as the client's path gets.
            LIn.assign(LHeld.begin(), LHeld.end());
            LIn.insert(LIn.end(), S.Bytes.begin() + static_cast<std::ptrdiff_t>(LAt),
                       S.Bytes.begin() + static_cast<std::ptrdiff_t>(LAt + N));
            LHeld.clear();
            char* LSrc = LIn.data();
            size_t LSrcLeft = LIn.size();
            char* LDst = LOut.data();
            size_t LDstLeft = LOut.size();
            while (LSrcLeft > 0) {
                if (iconv(LConv, &LSrc, &LSrcLeft, &LDst, &LDstLeft) != static_cast<size_t>(-1)) break;
                if (errno == EINVAL) {
                    LHeld.assign(LSrc, LSrcLeft);
                    break;
                }
                // EILSEQ: one replacement, skip the byte.
                std::memcpy(LDst, "\xEF\xBF\xBD", 3);
                LDst += 3;
                LDstLeft -= 3;
                ++LSrc;
                --LSrcLeft;
            }
            std::string LText(LOut.data(), static_cast<size_t>(LDst - LOut.data()));
            LTextBytes += LText.size();
            LAt += N;
        }
    }
    iconv_close(LConv);
    benchmark::DoNotOptimize(LTextBytes);
    AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * S.Bytes.size()));
}

BENCHMARK(BM_sse_qzv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sse_iconv)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TRatioReporter LReporter("bytes_per_second", 1 << 20, "MiB/s",
                             [](const std::string&, const std::string&) { return bench::AtLeast(1); });
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    LReporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
