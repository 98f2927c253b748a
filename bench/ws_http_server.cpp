// Plain HTTP through our WebSocket/HTTP server beside nginx: wrk -t4 fetches
// the same 1 KiB file, at -c64 and at -c512, with keep-alive and with
// "Connection: close" (a connection per request), from
//
//   ours, iohDefault   the server component on the network library's
//                      handler (a thread per connection);
//   ours, iohIOCP      the server component on the completion-port engine,
//                      4 engine threads;
//   nginx              4 workers, logging off, the file from its root
//                      (sendfile, open file cache).
//
// Fair terms: each server in a process of its own, in turn on the same 4
// processors (taskset), wrk on 4 others; the same listen backlog (511);
// keep-alive without a request limit. Every server is first checked to
// answer with the file's bytes. Rounds alternate between the servers (the
// order turning each round) after a short warm-up each; each figure is the
// median of the rounds: requests per second, and the server's processor
// time (user and system, /proc/PID/stat, workers included) per request.
//
// Goals on the engine (iohIOCP): at least nginx's requests per second and
// at most 1.5x its processor time per request, in every load; on the
// thread-per-connection handler at least half nginx's rate and at most
// twice its processor time.
//
//   bench_ws_http_server [seconds per round, default 5] [rounds, default 3]

#include "WSHTTPBenchServer.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "HttpLoad.h"
#include "RatioLines.h"

namespace {

using namespace qzv::bench;

constexpr int KCores = 4;
constexpr int KBacklog = 511;
const char* const KFileName = "1k.txt";

// 1 KiB of text, lines of 64 bytes.
std::string FileText() {
    std::string L;
    for (int I = 0; L.size() < 1024; ++I) {
        std::string LLine = "line " + std::to_string(I) + " of the benchmark's file ";
        LLine.resize(63, '.');
        L += LLine + "\n";
    }
    return L.substr(0, 1024);
}

struct TLoad {
    int Connections;
    bool KeepAlive;
    std::string Name() const {
        return "-c" + std::to_string(Connections) + (KeepAlive ? ", keep-alive" : ", Connection: close");
    }
};

struct TServer {
    std::string Name;
    std::unique_ptr<TServerProcess> Ours;
    std::unique_ptr<TNginx> Nginx;
    std::vector<TWrkRound> Rounds;
    uint16_t Port() const { return Ours ? Ours->Port() : Nginx->Port(); }
    int Pid() const { return Ours ? Ours->Pid() : Nginx->Pid(); }
};

double MedianOf(const std::vector<TWrkRound>& ARounds, double TWrkRound::*AField) {
    std::vector<double> L;
    for (const TWrkRound& R : ARounds) L.push_back(R.*AField);
    return Median(L);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::string(argv[1]) == "--serve") {
        std::ifstream LFile(argv[3], std::ios::binary);
        ServeBenchServer(argv[2], std::string(std::istreambuf_iterator<char>(LFile), {}), KBacklog);
    }
    const int LSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int LRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string LSelf = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string LServerCores, LWrkCores;
    if (!qzv::bench::ServerAndClientCores(LServerCores, LWrkCores)) return 1;
    // 512 connections on each side, and nginx's workers.
    RaiseDescriptorLimit();
    const std::filesystem::path LRoot =
        std::filesystem::temp_directory_path() / ("qzv-bench-ws-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(LRoot);
    const std::string LText = FileText();
    std::ofstream(LRoot / KFileName, std::ios::binary) << LText;
    const std::string LPath = std::string("/") + KFileName;

    std::printf("wrk -t4, 1 KiB file, %d s rounds, median of %d; servers on processors %s, wrk on %s\n", LSeconds,
                LRounds, LServerCores.c_str(), LWrkCores.c_str());
    std::printf("load average before: %s\n", LoadAverage().c_str());
    const std::string LFile = (LRoot / KFileName).string();
    std::vector<TServer> LServers(3);
    LServers[0].Name = "ours, iohDefault";
    LServers[0].Ours = std::make_unique<TServerProcess>(
        LServers[0].Name, Pinned(LServerCores, {LSelf, "--serve", "default", LFile}));
    LServers[1].Name = "ours, iohIOCP";
    LServers[1].Ours =
        std::make_unique<TServerProcess>(LServers[1].Name, Pinned(LServerCores, {LSelf, "--serve", "iocp", LFile}));
    LServers[2].Name = "nginx (4 workers)";
    LServers[2].Nginx = std::make_unique<TNginx>(
        std::to_string(KCores), LServerCores, KBacklog,
        "root " + LRoot.string() + "; default_type text/plain; sendfile on; open_file_cache max=16;", LPath);
    bool LStarted = true;
    for (TServer& S : LServers) {
        if (S.Port() == 0 || FetchBody(S.Port(), LPath) != LText) {
            std::printf("%s does not answer with the file\n", S.Name.c_str());
            LStarted = false;
        }
    }
    bool LOk = LStarted;
    TRatioLines LRatios;
    const TLoad KLoads[] = {{64, true}, {64, false}, {512, true}, {512, false}};
    // A load with problems (errors, answers other than 2xx) is reported and
    // the others still run.
    for (const TLoad& L : KLoads) {
        if (!LStarted) break;
        const std::string LHeader = L.KeepAlive ? std::string() : "Connection: close";
        auto Run = [&](TServer& S, int ASeconds) {
            return RunWrk("http://127.0.0.1:" + std::to_string(S.Port()) + LPath, S.Pid(), ASeconds, LWrkCores,
                          L.Connections, LHeader);
        };
        for (TServer& S : LServers) {
            S.Rounds.clear();
            Run(S, 1);
        }
        for (int R = 0; R < LRounds; ++R) {
            for (size_t K = 0; K < LServers.size(); ++K) {
                TServer& S = LServers[(size_t(R) + K) % LServers.size()];
                S.Rounds.push_back(Run(S, LSeconds));
                if (!S.Rounds.back().Problems.empty()) {
                    std::printf("%s, %s: %s\n", S.Name.c_str(), L.Name().c_str(), S.Rounds.back().Problems.c_str());
                    LOk = false;
                }
            }
        }
        std::printf("%s\n  %-20s %12s %14s   rounds (req/s)\n", L.Name().c_str(), "server", "req/s", "us CPU/req");
        for (TServer& S : LServers) {
            std::printf("  %-20s %12.0f %14.1f  ", S.Name.c_str(), MedianOf(S.Rounds, &TWrkRound::Rate),
                        MedianOf(S.Rounds, &TWrkRound::CpuMicros));
            for (const TWrkRound& R : S.Rounds) std::printf(" %.0f", R.Rate);
            std::printf("\n");
        }
        const double LNginxRate = MedianOf(LServers[2].Rounds, &TWrkRound::Rate);
        const double LNginxCpu = MedianOf(LServers[2].Rounds, &TWrkRound::CpuMicros);
        for (size_t K = 0; K < 2 && LNginxRate > 0 && LNginxCpu > 0; ++K) {
            const std::string LEngine = K == 0 ? "iohDefault" : "iohIOCP";
            // The goals are the engine's; the thread-per-connection handler
            // is held to those of the library's own HTTP server benchmark.
            const bool LGoal = K == 1;
            LRatios.Add("HTTP req/s ours (" + LEngine + ")/nginx, " + L.Name(),
                        MedianOf(LServers[K].Rounds, &TWrkRound::Rate) / LNginxRate, AtLeast(LGoal ? 1 : 0.5));
            LRatios.Add("HTTP CPU per request ours (" + LEngine + ")/nginx, " + L.Name() + " (lower is better)",
                        MedianOf(LServers[K].Rounds, &TWrkRound::CpuMicros) / LNginxCpu, AtMost(LGoal ? 1.5 : 2));
        }
    }
    std::printf("load average after: %s\n", LoadAverage().c_str());
    LServers.clear();
    std::error_code LIgnored;
    std::filesystem::remove_all(LRoot, LIgnored);
    LRatios.Print();
    return LOk ? 0 : 1;
}
