// WebSocket echo through our server beside node's ws: one node ws client
// program opens 64 connections and on each sends 64-byte text messages
// for a fixed time, the next as the echo of one comes back (a window of
// messages in flight per connection, 1 by default), checking every echo
// equal to what its connection sent. The servers, each in a process of
// its own on the same 4 processors (taskset), the client on 4 others:
//
//   ours, iohDefault   the server component on the network library's
//                      handler (a thread per connection);
//   ours, iohIOCP      the server component on the completion-port engine,
//                      4 engine threads;
//   node ws            ws's echo server.
//
// No compression on any side. Rounds alternate between the servers (the
// order turning each round) after a short warm-up round each; each figure
// is the median of the rounds: messages per second (echoes that came
// within the time) and the server's processor time per message
// (/proc/PID/stat).
//
// Goal: ours at least node's rate on both engines.
//
//   bench_ws_server_echo [seconds per round, default 5] [rounds, default 3] [window, default 1]

#include "WSHTTPBenchServer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ProcessFigures.h"
#include "RatioLines.h"

namespace {

using namespace qzv::bench;

constexpr int KConnections = 64;
constexpr int KMessageSize = 64;

struct TRound {
    double Rate = 0;
    double CpuMicros = 0;
};

struct TServer {
    std::unique_ptr<TServerProcess> Process;
    std::vector<TRound> Rounds;
};

// One run of the client against a server; false with a message when
// something was wrong.
bool RunClient(TServer& AServer, int ASeconds, int AWindow, const std::string& AClientCores, TRound& VRound,
               std::string& VProblem) {
    const double LBefore = CpuSeconds(AServer.Process->Pid());
    const qzv::test::TSubprocessResult R = qzv::test::RunSubprocess(
        Pinned(AClientCores, NodeBench({"echo", std::to_string(AServer.Process->Port()), std::to_string(KConnections),
                                        std::to_string(KMessageSize), std::to_string(ASeconds),
                                        std::to_string(AWindow)})),
        std::string(), (ASeconds + 60) * 1000);
    const double LCpu = CpuSeconds(AServer.Process->Pid()) - LBefore;
    try {
        const nlohmann::json J = nlohmann::json::parse(R.Output);
        if (J.contains("error")) {
            VProblem = J.dump();
            return false;
        }
        const double LMessages = J["messages"], LSeconds = J["seconds"];
        if (J["opened"] != KConnections || J["bad"] != 0 || J["lost"] != 0 || LMessages <= 0 || LSeconds <= 0) {
            VProblem = J.dump();
            return false;
        }
        VRound.Rate = LMessages / LSeconds;
        VRound.CpuMicros = LCpu * 1e6 / LMessages;
        return true;
    } catch (const std::exception&) {
        VProblem = "the client printed: " + R.Output + R.Errors;
        return false;
    }
}

double MedianOf(const std::vector<TRound>& ARounds, double TRound::*AField) {
    std::vector<double> L;
    for (const TRound& R : ARounds) L.push_back(R.*AField);
    return Median(L);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--serve") ServeBenchServer(argv[2], std::string(), 511);
    const int LSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int LRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int LWindow = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    const std::string LSelf = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string LServerCores, LClientCores;
    if (!qzv::bench::ServerAndClientCores(LServerCores, LClientCores)) return 1;
    std::printf("WebSocket echo: %d connections, %d-byte text messages, window %d, %d s rounds, median of %d\n",
                KConnections, KMessageSize, LWindow, LSeconds, LRounds);
    std::printf("servers on processors %s, the node ws client on %s; load average %s\n", LServerCores.c_str(),
                LClientCores.c_str(), LoadAverage().c_str());

    std::vector<TServer> LServers(3);
    LServers[0].Process = std::make_unique<TServerProcess>("ours, iohDefault",
                                                           Pinned(LServerCores, {LSelf, "--serve", "default"}));
    LServers[1].Process =
        std::make_unique<TServerProcess>("ours, iohIOCP", Pinned(LServerCores, {LSelf, "--serve", "iocp"}));
    LServers[2].Process = std::make_unique<TServerProcess>("node ws", Pinned(LServerCores, NodeBench({"server"})));
    bool LOk = true;
    for (TServer& S : LServers) {
        if (S.Process->Port() == 0) {
            std::printf("%s did not come up\n", S.Process->Name().c_str());
            return 1;
        }
    }
    for (TServer& S : LServers) {
        TRound LIgnored;
        std::string LProblem;
        if (!RunClient(S, 1, LWindow, LClientCores, LIgnored, LProblem)) {
            std::printf("%s, warm-up: %s\n", S.Process->Name().c_str(), LProblem.c_str());
            LOk = false;
        }
    }
    for (int R = 0; R < LRounds && LOk; ++R) {
        for (size_t K = 0; K < LServers.size(); ++K) {
            TServer& S = LServers[(size_t(R) + K) % LServers.size()];
            TRound LRound;
            std::string LProblem;
            if (RunClient(S, LSeconds, LWindow, LClientCores, LRound, LProblem)) {
                S.Rounds.push_back(LRound);
            } else {
                std::printf("%s, round %d: %s\n", S.Process->Name().c_str(), R + 1, LProblem.c_str());
                LOk = false;
            }
        }
    }
    std::printf("  %-20s %12s %14s   rounds (msg/s)\n", "server", "msg/s", "us CPU/msg");
    for (TServer& S : LServers) {
        std::printf("  %-20s %12.0f %14.2f  ", S.Process->Name().c_str(), MedianOf(S.Rounds, &TRound::Rate),
                    MedianOf(S.Rounds, &TRound::CpuMicros));
        for (const TRound& R : S.Rounds) std::printf(" %.0f", R.Rate);
        std::printf("\n");
    }
    std::printf("load average after: %s\n", LoadAverage().c_str());
    TRatioLines LRatios;
    const double LNode = MedianOf(LServers[2].Rounds, &TRound::Rate);
    if (LNode > 0) {
        LRatios.Add("WebSocket echo msg/s ours (iohDefault)/node ws", MedianOf(LServers[0].Rounds, &TRound::Rate) / LNode,
                    AtLeast(1));
        LRatios.Add("WebSocket echo msg/s ours (iohIOCP)/node ws", MedianOf(LServers[1].Rounds, &TRound::Rate) / LNode,
                    AtLeast(1));
    }
    LRatios.Print();
    return LOk ? 0 : 1;
}
