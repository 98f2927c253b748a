// Idle WebSocket connections held by our server beside node's ws: a
// separate node ws process opens 10,000 connections (at most 256
// handshakes at a time) to a server in a process of its own and holds
// them idle, then closes them. The servers, on the same 4 processors
// (taskset), the client on 4 others:
//
//   ours, iohIOCP   the server component on the completion-port engine
//                   with a fixed 4 engine threads;
//   node ws         ws's echo server.
//
// Each round starts a fresh server, opens and closes 100 connections to
// warm it up, reads its resident memory (VmRSS) and thread count, holds
// the connections, reads both again and counts the sockets the server
// has open. Rounds alternate between the servers (the order turning each
// round); the median growth per connection is printed.
//
// The connections need descriptors on both sides: the program raises its
// limit to the hard limit (the servers and the client inherit it) and
// says so when that holds fewer than asked.
//
// Goals: all connections held by ours with no thread per connection, and
// a growth per held connection within 2x node's.
//
//   bench_ws_server_held [connections, default 10000] [rounds, default 1]

#include "WSHTTPBenchServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProcessFigures.h"
#include "RatioLines.h"

namespace {

using namespace qzv::bench;

constexpr int KParallel = 256;
constexpr int KWarmUp = 100;
// Descriptors a process needs beside its connections.
constexpr long KSpareDescriptors = 200;

struct TRound {
    long Held = 0;
    double KiBPerConnection = 0;
    long ThreadsBefore = 0;
    long ThreadsAfter = 0;
    long Sockets = 0;
};

long SocketCount(int APid) {
    long LCount = 0;
    std::error_code LError;
    for (const auto& E : std::filesystem::directory_iterator("/proc/" + std::to_string(APid) + "/fd", LError)) {
        std::error_code LLinkError;
        if (std::filesystem::read_symlink(E.path(), LLinkError).string().rfind("socket:", 0) == 0) ++LCount;
    }
    return LCount;
}

// A hold client that has opened its connections: the count opened, -1 when
// it did not say.
long Open(qzv::test::TChildProcess& AClient, uint16_t APort, int ACount, const std::string& ACores) {
    if (!AClient.Start(Pinned(ACores, NodeBench({"hold", std::to_string(APort), std::to_string(ACount),
                                                 std::to_string(KParallel)})),
                       std::string(), true))
        return -1;
    const std::string LLine = AClient.ReadLine(180000);
    long LOpened = -1, LFailed = -1;
    if (std::sscanf(LLine.c_str(), "open %ld failed %ld", &LOpened, &LFailed) != 2) {
        std::printf("the hold client printed: %s\n", LLine.c_str());
        return -1;
    }
    return LOpened;
}

bool Close(qzv::test::TChildProcess& AClient) {
    AClient.WriteLine("close");
    const std::string LLine = AClient.ReadLine(60000);
    AClient.Wait(30000);
    return LLine.rfind("closed", 0) == 0;
}

// Memory settles after the last handshake: read until two readings agree.
long SettledResidentKiB(int APid) {
    long LLast = ResidentKiB(APid);
    for (int I = 0; I < 50; ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long L = ResidentKiB(APid);
        if (L == LLast) break;
        LLast = L;
    }
    return LLast;
}

bool RunRound(const std::string& AName, const std::vector<std::string>& AServer, int ACount,
              const std::string& AClientCores, TRound& VRound) {
    TServerProcess LServer(AName, AServer);
    if (LServer.Port() == 0) {
        std::printf("%s did not come up\n", AName.c_str());
        return false;
    }
    {
        qzv::test::TChildProcess LWarm;
        if (Open(LWarm, LServer.Port(), KWarmUp, AClientCores) != KWarmUp || !Close(LWarm)) {
            std::printf("%s: the warm-up connections were not all held\n", AName.c_str());
            return false;
        }
    }
    // The warm-up's connections are gone on the server too.
    for (int I = 0; I < 100 && SocketCount(LServer.Pid()) > 1; ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long LBefore = SettledResidentKiB(LServer.Pid());
    VRound.ThreadsBefore = ThreadCount(LServer.Pid());
    qzv::test::TChildProcess LClient;
    VRound.Held = Open(LClient, LServer.Port(), ACount, AClientCores);
    if (VRound.Held <= 0) return false;
    const long LAfter = SettledResidentKiB(LServer.Pid());
    VRound.ThreadsAfter = ThreadCount(LServer.Pid());
    // The listening socket is one of them.
    VRound.Sockets = SocketCount(LServer.Pid()) - 1;
    VRound.KiBPerConnection = double(LAfter - LBefore) / double(VRound.Held);
    std::printf("  %-16s held %ld (server sockets %ld), resident %ld -> %ld KiB, threads %ld -> %ld\n", AName.c_str(),
                VRound.Held, VRound.Sockets, LBefore, LAfter, VRound.ThreadsBefore, VRound.ThreadsAfter);
    if (!Close(LClient)) std::printf("%s: the client did not see every connection closed\n", AName.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--serve") ServeBenchServer(argv[2], std::string(), 511);
    int LCount = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    const int LRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const std::string LSelf = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string LServerCores, LClientCores;
    if (!qzv::bench::ServerAndClientCores(LServerCores, LClientCores)) return 1;
    const int LAsked = LCount;
    const long LLimit = RaiseDescriptorLimit();
    std::printf("descriptor limit raised to the hard limit: %ld\n", LLimit);
    if (LLimit - KSpareDescriptors < LCount) {
        LCount = int(std::max(1L, LLimit - KSpareDescriptors));
        std::printf("the hard limit is too low for %d connections: holding %d (raise it with ulimit -Hn as root)\n",
                    LAsked, LCount);
    }
    std::printf("idle WebSocket connections: %d, servers on processors %s, the node ws client on %s; load %s\n", LCount,
                LServerCores.c_str(), LClientCores.c_str(), LoadAverage().c_str());

    struct TSide {
        std::string Name;
        std::vector<std::string> Args;
        std::vector<TRound> Rounds;
    };
    std::vector<TSide> LSides = {{"ours, iohIOCP", Pinned(LServerCores, {LSelf, "--serve", "iocp"}), {}},
                                 {"node ws", Pinned(LServerCores, NodeBench({"server"})), {}}};
    bool LOk = true;
    for (int R = 0; R < LRounds && LOk; ++R) {
        for (size_t K = 0; K < LSides.size() && LOk; ++K) {
            TSide& S = LSides[(size_t(R) + K) % LSides.size()];
            TRound LRound;
            LOk = RunRound(S.Name, S.Args, LCount, LClientCores, LRound);
            if (LOk) S.Rounds.push_back(LRound);
        }
    }
    if (!LOk) return 1;
    auto MedianOf = [](const std::vector<TRound>& A, auto AField) {
        std::vector<double> L;
        for (const TRound& R : A) L.push_back(double(AField(R)));
        return Median(L);
    };
    const auto& LOurs = LSides[0].Rounds;
    const auto& LNode = LSides[1].Rounds;
    const double LOurGrowth = MedianOf(LOurs, [](const TRound& R) { return R.KiBPerConnection; });
    const double LNodeGrowth = MedianOf(LNode, [](const TRound& R) { return R.KiBPerConnection; });
    const double LHeld = MedianOf(LOurs, [](const TRound& R) { return std::min(R.Held, R.Sockets); });
    const double LThreadsAdded = MedianOf(LOurs, [](const TRound& R) { return R.ThreadsAfter - R.ThreadsBefore; });
    std::printf("resident memory per held connection: ours %.2f KiB, node ws %.2f KiB (median of %d)\n", LOurGrowth,
                LNodeGrowth, LRounds);
    std::printf("load average after: %s\n", LoadAverage().c_str());
    TRatioLines LRatios;
    LRatios.Add("idle connections held by ours (iohIOCP) / " + std::to_string(LAsked), LHeld / LAsked, AtLeast(1));
    LRatios.Add("threads added per held connection, ours (iohIOCP) (lower is better)", LThreadsAdded / LHeld,
                AtMost(0.001), 4);
    if (LNodeGrowth > 0)
        LRatios.Add("resident memory per idle connection ours (iohIOCP)/node ws (lower is better)",
                    LOurGrowth / LNodeGrowth, AtMost(2));
    LRatios.Print();
    return 0;
}
