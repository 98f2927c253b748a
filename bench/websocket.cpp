// WebSocket round trips beside node's ws, in the same run: one client and
// one echo server on loopback, N binary messages of 64 B and of 16 KiB,
// each sent once the echo of the one before has come back and been checked
// equal, plain and with permessage-deflate (every message compressed, level
// 1, memory level 9, window 15, context takeover on both sides). Ours: the
// library's server connection (on its TCP server's thread) and client
// connection (its reading thread sends the next message from the echo's
// event); theirs: ws's server and client in one node process. Both run on
// the same two CPUs, one connection each per round, rounds alternated; the
// median of each is printed with the ratio ours / ws (above 1 is faster).
//
//   bench_websocket [rounds, default 3]
//
// Goal: a ratio of at least 1 at 16 KiB, plain and compressed.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/WebSocketHarness.h"

namespace {

using namespace qzv;
using test::TTestWSConnection;

uint32_t Fnv(const std::string& A) {
    uint32_t H = 0x811c9dc5u;
    for (unsigned char B : A) H = (H ^ B) * 0x01000193u;
    return H;
}

struct TResult {
    double Seconds = 0;
    int Bad = 0;
    uint32_t Hash = 0;
};

TResult RunOurs(size_t ASize, int ACount, bool ADeflate) {
    const std::string LPayload = test::WSTextPattern(ASize, 1);
    test::TWSTestServer LServer([&](TTestWSConnection& C) {
        C.Extensions().PerMessage_Deflate().SetEnabled(ADeflate);
        C.OnBinary = [](TqzvWSConnection* AConnection, TMemoryStream& AData) { AConnection->WriteData(AData); };
    });
    TResult R;
    R.Hash = Fnv(LPayload);
    std::atomic<int> LCount{0};
    test::TEventCounter LDone;
    TBytesStream LMessage(TBytes(LPayload.begin(), LPayload.end()));
    test::TWSTestClient LClient;
    const bool LConnected = LClient.Connect("127.0.0.1", LServer.Port(), "/", [&](TTestWSConnection& C) {
        C.Extensions().PerMessage_Deflate().SetEnabled(ADeflate);
        C.OnBinary = [&](TqzvWSConnection* AConnection, TMemoryStream& AData) {
            if (static_cast<size_t>(AData.Size()) != LPayload.size() ||
                std::memcmp(AData.Memory(), LPayload.data(), LPayload.size()) != 0)
                ++R.Bad;
            if (++LCount < ACount)
                AConnection->WriteData(LMessage);
            else
                LDone.Bump();
        };
    });
    if (!LConnected || LClient.Connection().Extensions().PerMessage_Deflate().Active() != ADeflate) {
        R.Bad = -1;
        return R;
    }
    const auto LStart = std::chrono::steady_clock::now();
    LClient.Connection().WriteData(LMessage);
    if (!LDone.WaitFor(1, 600000)) R.Bad = -1;
    R.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - LStart).count();
    LClient.Stop();
    return R;
}

TResult RunWs(size_t ASize, int ACount, bool ADeflate) {
    test::TChildProcess LNode({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "/usr/bin/node",
                               std::string(QZV_BENCH_DIR) + "/ws_echo_bench.js", std::to_string(ASize),
                               std::to_string(ACount), ADeflate ? "1" : "0"});
    const std::string LLine = LNode.ReadLine(600000);
    TResult R;
    try {
        const nlohmann::json J = nlohmann::json::parse(LLine);
        R.Seconds = J["seconds"];
        R.Bad = J["bad"];
        R.Hash = J["hash"];
    } catch (const std::exception&) {
        std::fprintf(stderr, "ws printed: %s\n", LLine.c_str());
        R.Bad = -1;
    }
    return R;
}

double Median(std::vector<double> A) {
    std::sort(A.begin(), A.end());
    return A.empty() ? 0 : A[A.size() / 2];
}

// Both sides on the same two CPUs: the node process inherits this one's.
void UseTwoCpus() {
    cpu_set_t LAll;
    if (sched_getaffinity(0, sizeof(LAll), &LAll) != 0) return;
    cpu_set_t LTwo;
    CPU_ZERO(&LTwo);
    int LTaken = 0;
    for (int I = 0; I < CPU_SETSIZE && LTaken < 2; ++I) {
        if (CPU_ISSET(I, &LAll)) {
            CPU_SET(I, &LTwo);
            ++LTaken;
        }
    }
    if (LTaken == 2) sched_setaffinity(0, sizeof(LTwo), &LTwo);
}

}  // namespace

int main(int argc, char** argv) {
    const int LRounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    UseTwoCpus();
    struct TLoad {
        size_t Size;
        bool Deflate;
        int Count;
        const char* Name;
    };
    const TLoad KLoads[] = {
        {64, false, 20000, "64 B"},
        {16384, false, 4000, "16 KiB"},
        {64, true, 4000, "64 B, deflate"},
        {16384, true, 2000, "16 KiB, deflate"},
    };
    std::printf("%-18s %12s %12s %12s %12s\n", "messages", "ours msg/s", "ws msg/s", "ours MB/s", "ws MB/s");
    std::vector<std::string> LRatios;
    for (const TLoad& L : KLoads) {
        std::vector<double> LOurs, LTheirs;
        for (int R = 0; R < LRounds; ++R) {
            for (int LSide = 0; LSide < 2; ++LSide) {
                // Alternated, ours first on even rounds.
                const bool LMine = (LSide == 0) == (R % 2 == 0);
                const TResult T = LMine ? RunOurs(L.Size, L.Count, L.Deflate) : RunWs(L.Size, L.Count, L.Deflate);
                if (T.Bad != 0 || T.Hash != Fnv(test::WSTextPattern(L.Size, 1))) {
                    std::printf("%s: %s side failed (bad echoes %d)\n", L.Name, LMine ? "our" : "ws", T.Bad);
                    return 1;
                }
                (LMine ? LOurs : LTheirs).push_back(L.Count / T.Seconds);
            }
        }
        const double LO = Median(LOurs), LT = Median(LTheirs);
        std::printf("%-18s %12.0f %12.0f %12.1f %12.1f\n", L.Name, LO, LT, LO * L.Size / 1e6, LT * L.Size / 1e6);
        char LLine[160];
        std::snprintf(LLine, sizeof(LLine), "ratio %s round trips ours/ws: %.2f (goal %s)", L.Name, LO / LT,
                      L.Size >= 16384 ? ">= 1" : "none");
        LRatios.push_back(LLine);
    }
    std::printf("\n");
    for (const std::string& L : LRatios) std::printf("%s\n", L.c_str());
    return 0;
}
