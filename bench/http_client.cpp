// The HTTP client beside libcurl against one nginx on loopback, in the same
// run, plain and over TLS (TLS 1.3, a certificate of the tests' authority
// that both verify): sequential GETs of a 1 KiB file over one keep-alive
// connection (requests per second), the download of a 16 MiB file into
// memory and of a 256 MiB file thrown away as it comes (ours into a stream
// that discards, libcurl into a write callback that discards), in MiB/s.
// Each line gives both rates and the ratio ours / curl (above 1: faster).
// The goal: at least curl's rate of small requests, and downloads within
// 10% of its throughput.
//
// Usage: bench_http_client [seconds per round and side, default 0.25]
//                          [rounds, default 15]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "RatioLines.h"
#include "platform/rtl/Streams.h"
#include "security_http/http/qzvIdHTTP.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HttpPeers.h"
#include "support/TestPKI.h"

// Last: it brings the system's socket macros, which the library's own
// socket names must not meet.
#include <curl/curl.h>

namespace {

using namespace qzv;
using TClock = std::chrono::steady_clock;

struct TRate {
    double Operations = 0;  // per second
    double Bytes = 0;       // per second
};

// Runs AStep until ASeconds have passed (at least AMinimum times); the rate.
TRate Measure(double ASeconds, int AMinimum, const std::function<int64_t()>& AStep) {
    const auto LStart = TClock::now();
    int64_t LCount = 0;
    int64_t LBytes = 0;
    double LElapsed = 0;
    while (LCount < AMinimum || LElapsed < ASeconds) {
        LBytes += AStep();
        ++LCount;
        LElapsed = std::chrono::duration<double>(TClock::now() - LStart).count();
    }
    return {double(LCount) / LElapsed, double(LBytes) / LElapsed};
}

// Both clients hand the body to a buffer that keeps its memory between
// requests, so each side does the same work: one copy into the caller's
// memory.
size_t AppendBody(char* AData, size_t ASize, size_t ACount, void* AUser) {
    static_cast<std::string*>(AUser)->append(AData, ASize * ACount);
    return ASize * ACount;
}

size_t DiscardBody(char*, size_t ASize, size_t ACount, void* AUser) {
    *static_cast<int64_t*>(AUser) += int64_t(ASize * ACount);
    return ASize * ACount;
}

// Counts what it is given and keeps nothing.
class TDiscardSink : public TStream {
public:
    int64_t Count = 0;
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void*, int64_t ACount) override {
        Count += ACount;
        return ACount;
    }
    int64_t Seek(int64_t, TSeekOrigin AOrigin) override { return AOrigin == soBeginning ? 0 : Count; }
};

class TStringSink : public TStream {
public:
    std::string Data;
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* ABuffer, int64_t ACount) override {
        Data.append(static_cast<const char*>(ABuffer), size_t(ACount));
        return ACount;
    }
    int64_t Seek(int64_t, TSeekOrigin AOrigin) override { return AOrigin == soBeginning ? 0 : int64_t(Data.size()); }
};

// One libcurl easy handle, reused: it keeps its connection.
class TCurlClient {
public:
    explicit TCurlClient(const std::string& ARootCert) : FHandle(curl_easy_init()) {
        curl_easy_setopt(FHandle, CURLOPT_WRITEFUNCTION, AppendBody);
        curl_easy_setopt(FHandle, CURLOPT_WRITEDATA, &FBody);
        curl_easy_setopt(FHandle, CURLOPT_CAINFO, ARootCert.c_str());
    }
    ~TCurlClient() { curl_easy_cleanup(FHandle); }
    int64_t Get(const std::string& AURL) {
        FBody.clear();
        curl_easy_setopt(FHandle, CURLOPT_WRITEFUNCTION, AppendBody);
        curl_easy_setopt(FHandle, CURLOPT_WRITEDATA, &FBody);
        Perform(AURL);
        return int64_t(FBody.size());
    }
    // The body counted and thrown away.
    int64_t Discard(const std::string& AURL) {
        int64_t LCount = 0;
        curl_easy_setopt(FHandle, CURLOPT_WRITEFUNCTION, DiscardBody);
        curl_easy_setopt(FHandle, CURLOPT_WRITEDATA, &LCount);
        Perform(AURL);
        return LCount;
    }

private:
    void Perform(const std::string& AURL) {
        curl_easy_setopt(FHandle, CURLOPT_URL, AURL.c_str());
        if (curl_easy_perform(FHandle) != CURLE_OK) {
            std::fprintf(stderr, "curl failed on %s\n", AURL.c_str());
            std::exit(1);
        }
    }

    CURL* FHandle;
    std::string FBody;
};

// Our client, one instance reused, the body into a memory stream.
class TOurClient {
public:
    explicit TOurClient(const std::string& ARootCert) {
        FClient->SetReadTimeout(30000);
        auto* LHandler = new TIdSSLIOHandlerSocketOpenSSL(FClient.get());
        LHandler->SSLOptions()->RootCertFile = ARootCert;
        FClient->SetIOHandler(LHandler);
    }
    int64_t Get(const std::string& AURL) {
        FBody.Data.clear();
        FClient->Get(AURL, &FBody);
        return int64_t(FBody.Data.size());
    }
    int64_t Discard(const std::string& AURL) {
        TDiscardSink LSink;
        FClient->Get(AURL, &LSink);
        return LSink.Count;
    }

private:
    TOwned<TIdHTTP> FClient{new TIdHTTP()};
    TStringSink FBody;
};

using bench::Median;

// Short rounds, ours and curl's in turn, so that a machine busy with other
// work slows both alike; the medians of the rates and of the per-round
// ratios. Each side's transfers are checked to bring AExpected bytes.
void Compare(const char* AWhat, bool ABytes, double ASeconds, int ARounds, int AMinimum,
             const std::function<int64_t()>& AOurs, const std::function<int64_t()>& ACurl, int64_t AExpected,
             double AGoal, bench::TRatioLines& VRatios) {
    auto LChecked = [AExpected](const std::function<int64_t()>& AStep, const char* ASide) {
        return [&AStep, AExpected, ASide] {
            const int64_t LBytes = AStep();
            if (LBytes != AExpected) {
                std::fprintf(stderr, "%s got %lld bytes, not %lld\n", ASide, static_cast<long long>(LBytes),
                             static_cast<long long>(AExpected));
                std::exit(1);
            }
            return LBytes;
        };
    };
    const std::function<int64_t()> LOurStep = LChecked(AOurs, "ours"), LCurlStep = LChecked(ACurl, "curl");
    std::vector<double> LOurs, LCurl, LRatios;
    for (int LRound = 0; LRound < ARounds; ++LRound) {
        TRate LA = Measure(ASeconds, AMinimum, LOurStep);
        TRate LB = Measure(ASeconds, AMinimum, LCurlStep);
        const double LRateA = ABytes ? LA.Bytes / (1024 * 1024) : LA.Operations;
        const double LRateB = ABytes ? LB.Bytes / (1024 * 1024) : LB.Operations;
        LOurs.push_back(LRateA);
        LCurl.push_back(LRateB);
        LRatios.push_back(LRateA / LRateB);
    }
    std::printf("%-28s ours %10.1f %-5s curl %10.1f %-5s ratio %.2f\n", AWhat, Median(LOurs),
                ABytes ? "MiB/s" : "req/s", Median(LCurl), ABytes ? "MiB/s" : "req/s", Median(LRatios));
    VRatios.Add(std::string(AWhat) + " ours/curl", Median(LRatios), bench::AtLeast(AGoal));
}

}  // namespace

int main(int argc, char** argv) {
    const double LSeconds = argc > 1 ? std::atof(argv[1]) : 0.25;
    const int LRounds = argc > 2 ? std::atoi(argv[2]) : 15;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    test::TNginxServer LNginx;
    if (!LNginx.Start(true)) {
        std::fprintf(stderr, "%s\n", LNginx.Error().c_str());
        return 1;
    }
    LNginx.WriteFile("files/1k.bin", std::string(1024, 'x'));
    std::string LLarge(16 * 1024 * 1024, '\0');
    for (size_t I = 0; I < LLarge.size(); ++I) LLarge[I] = char(I * 131 + (I >> 12));
    LNginx.WriteFile("files/16m.bin", LLarge);
    {
        // 256 MiB: the 16 MiB block sixteen times.
        std::ofstream LOut(LNginx.Root() + "/files/256m.bin", std::ios::binary);
        for (int I = 0; I < 16; ++I) LOut.write(LLarge.data(), std::streamsize(LLarge.size()));
    }
    constexpr int64_t K256MiB = int64_t(256) << 20;
    bench::TRatioLines LRatios;

    const std::string LRoot = test::TTestPKI::Get().Root();
    for (bool LTls : {false, true}) {
        // Separate clients, each kept on its connection.
        TOurClient LOurs(LRoot);
        TCurlClient LCurl(LRoot);
        auto LUrl = [&](const std::string& APath) { return LTls ? LNginx.TlsUrl(APath) : LNginx.Url(APath); };
        // Both sides connect before anything is measured.
        LOurs.Get(LUrl("/files/1k.bin"));
        LCurl.Get(LUrl("/files/1k.bin"));
        const std::string LSmall = LUrl("/files/1k.bin"), LMiddle = LUrl("/files/16m.bin"),
                          LHuge = LUrl("/files/256m.bin");
        Compare(LTls ? "TLS: 1 KiB keep-alive GET" : "plain: 1 KiB keep-alive GET", false, LSeconds, LRounds, 100,
                [&] { return LOurs.Get(LSmall); }, [&] { return LCurl.Get(LSmall); }, 1024, 1.0, LRatios);
        Compare(LTls ? "TLS: 16 MiB download" : "plain: 16 MiB download", true, LSeconds, LRounds, 3,
                [&] { return LOurs.Get(LMiddle); }, [&] { return LCurl.Get(LMiddle); }, int64_t(LLarge.size()), 0.9,
                LRatios);
        // One download a round and side; fewer rounds, as each takes a while.
        Compare(LTls ? "TLS: 256 MiB download" : "plain: 256 MiB download", true, 0, std::max(3, LRounds / 3), 1,
                [&] { return LOurs.Discard(LHuge); }, [&] { return LCurl.Discard(LHuge); }, K256MiB, 0.9, LRatios);
    }
    LRatios.Print();
    curl_global_cleanup();
    return 0;
}
