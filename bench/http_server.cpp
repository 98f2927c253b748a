// HTTP server throughput and CPU: wrk (-t4 -c64, keep-alive) fetches the
// same 1 KiB text from our server, from nginx and from cpp-httplib, each in
// a process of its own on loopback, on the same terms:
//
//   pinned     each server in turn on the same 4 cores (taskset), wrk on 4
//              others; nginx with 4 workers and logging off, cpp-httplib
//              with Nagle off, a thread pool larger than the connection
//              count and no limit of requests per connection (its default
//              closes every connection after 5), every server with a listen
//              backlog of 511 and keep-alive without a request limit;
//   unpinned   ours beside nginx with "worker_processes auto", neither
//              pinned, as a machine runs them.
//
// Rounds alternate between the servers (the order turning each round), so
// that a shared machine that slows down for a while slows all alike; each
// figure is the median of the rounds. A server's CPU is its processes'
// user and system time (/proc/PID/stat) over the round, per request. Every
// server is first checked to answer with the same body.
//
// Goals: at least half of nginx's requests per second and at least twice
// cpp-httplib's on the same cores, and at most twice nginx's CPU per
// request.
//
//   bench_http_server [seconds per round, default 5] [rounds, default 3]

// Ours first: the system's socket headers define macros that share names
// with the constants of our socket stand-in.
#include "security_http/http/qzvIdHTTPServer.h"

#define CPPHTTPLIB_LISTEN_BACKLOG 511
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpLoad.h"
#include "RatioLines.h"
#include "support/ChildProcess.h"

namespace {

constexpr int KConnections = 64;
constexpr int KCores = 4;
constexpr int KBacklog = 511;
const std::string KBody(1024, 'x');

//--- The servers, each run by this program in a process of its own -----------------------

// Serves until it is stopped; prints its port first.
int ServeOurs() {
    using namespace qzv;
    TOwned<TIdHTTPServer> LServer(new TIdHTTPServer());
    TIdSocketHandle* LBinding = LServer->Bindings()->Add();
    LBinding->SetIP("127.0.0.1");
    LBinding->SetPort(0);
    LServer->SetKeepAlive(true);
    LServer->SetListenQueue(KBacklog);
    LServer->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        W->SetContentType("text/plain");
        W->SetContentText(KBody);
    };
    LServer->SetActive(true);
    std::printf("%d\n", LServer->Bindings()->GetItem(0)->Port());
    std::fflush(stdout);
    for (;;) ::pause();
}

int ServeHttplib() {
    httplib::Server LServer;
    LServer.set_tcp_nodelay(true);
    // Its default pool is smaller than the connection count: keep-alive
    // connections would wait for a free thread.
    LServer.new_task_queue = [] { return new httplib::ThreadPool(KConnections + 32); };
    LServer.set_keep_alive_max_count(std::numeric_limits<int>::max());
    LServer.set_keep_alive_timeout(60);
    LServer.Get("/", [](const httplib::Request&, httplib::Response& AResponse) {
        AResponse.set_content(KBody, "text/plain");
    });
    const int LPort = LServer.bind_to_any_port("127.0.0.1");
    std::printf("%d\n", LPort);
    std::fflush(stdout);
    LServer.listen_after_bind();
    return 0;
}

//--- Measuring ---------------------------------------------------------------------------

using qzv::bench::Cores;
using qzv::bench::FetchBody;
using qzv::bench::Pinned;
using TRound = qzv::bench::TWrkRound;

TRound Wrk(uint16_t APort, int APid, int ASeconds, const std::string& AWrkCores) {
    return qzv::bench::RunWrk("http://127.0.0.1:" + std::to_string(APort) + "/", APid, ASeconds, AWrkCores,
                              KConnections);
}

// A server under measure: one of this program's, which prints its port
// first, or nginx.
class TServer {
public:
    TServer(std::string AName, const std::vector<std::string>& AArgs) : FName(std::move(AName)) {
        FProcess = std::make_unique<qzv::test::TChildProcess>();
        if (!FProcess->Start(AArgs)) return;
        FPort = static_cast<uint16_t>(std::atoi(FProcess->ReadLine(30000).c_str()));
    }
    // nginx with AWorkers workers ("auto" too).
    TServer(std::string AName, const std::string& AWorkers, const std::string& ACores) : FName(std::move(AName)) {
        FNginx = std::make_unique<qzv::bench::TNginx>(
            AWorkers, ACores, KBacklog, "default_type text/plain; return 200 \"" + KBody + "\";");
        FPort = FNginx->Port();
    }
    const std::string& Name() const { return FName; }
    uint16_t Port() const { return FPort; }
    int Pid() const { return FNginx ? FNginx->Pid() : FProcess->Pid(); }
    std::vector<TRound> Rounds;

private:
    std::string FName;
    std::unique_ptr<qzv::test::TChildProcess> FProcess;
    std::unique_ptr<qzv::bench::TNginx> FNginx;
    uint16_t FPort = 0;
};

double MedianOf(const std::vector<TRound>& ARounds, double TRound::*AField) {
    std::vector<double> LValues;
    for (const TRound& R : ARounds) LValues.push_back(R.*AField);
    return qzv::bench::Median(LValues);
}

std::string Load() { return qzv::bench::LoadAverage(); }

// Rounds over the servers in turn; false when one did not start, answered
// another body or had errors.
bool Measure(std::vector<std::unique_ptr<TServer>>& AServers, int ASeconds, int ARounds,
             const std::string& AWrkCores) {
    bool LOk = true;
    for (auto& S : AServers) {
        if (S->Port() == 0 || FetchBody(S->Port()) != KBody) {
            std::printf("%s does not answer with the text\n", S->Name().c_str());
            LOk = false;
        }
    }
    if (!LOk) return false;
    // A short first round warms every server up the same way.
    for (auto& S : AServers) Wrk(S->Port(), S->Pid(), 1, AWrkCores);
    for (int R = 0; R < ARounds; ++R) {
        for (size_t K = 0; K < AServers.size(); ++K) {
            TServer& S = *AServers[(size_t(R) + K) % AServers.size()];
            S.Rounds.push_back(Wrk(S.Port(), S.Pid(), ASeconds, AWrkCores));
            if (!S.Rounds.back().Problems.empty()) {
                std::printf("%s: %s\n", S.Name().c_str(), S.Rounds.back().Problems.c_str());
                LOk = false;
            }
        }
    }
    std::printf("  %-24s %12s %14s   rounds (req/s)\n", "server", "req/s", "us CPU/req");
    for (auto& S : AServers) {
        std::printf("  %-24s %12.0f %14.1f  ", S->Name().c_str(), MedianOf(S->Rounds, &TRound::Rate),
                    MedianOf(S->Rounds, &TRound::CpuMicros));
        for (const TRound& R : S->Rounds) std::printf(" %.0f", R.Rate);
        std::printf("\n");
    }
    return LOk;
}

//--- Sessions ------------------------------------------------------------------------------------

// Session requests per second with 50,000 sessions held beside those with
// one: each request carries the cookie of the session made last (the one
// a walk of the list would find last), and the server looks it up. Two
// servers alike but for the sessions they hold, measured in turn, with
// the same connections and bytes.
constexpr int KHeldSessions = 50000;

class TSessionServer {
public:
    explicit TSessionServer(int AHeld) {
        using namespace qzv;
        TIdSocketHandle* LBinding = FServer->Bindings()->Add();
        LBinding->SetIP("127.0.0.1");
        LBinding->SetPort(0);
        FServer->SetKeepAlive(true);
        FServer->SetSessionState(true);
        FServer->SetSessionTimeOut(3600 * 1000);
        FServer->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            // A request that finds no session fails, and wrk counts it.
            if (!R->Session()) W->SetResponseNo(500);
            W->SetContentType("text/plain");
            W->SetContentText(KBody);
        };
        FServer->SetActive(true);
        for (int I = 0; I < AHeld; ++I) {
            TIdHTTPSession* LSession = FServer->SessionList()->CreateUniqueSession("127.0.0.1");
            FLast = LSession->SessionID();
            LSession->Release();
        }
    }
    ~TSessionServer() { FServer->SetActive(false); }

    TRound Measure(int ASeconds) {
        const std::string LUrl = "http://127.0.0.1:" + std::to_string(FServer->Bindings()->GetItem(0)->Port()) + "/";
        auto LArgs = [&](int ASeconds) {
            return std::vector<std::string>{"wrk",       "-t4", "-c" + std::to_string(KConnections),
                                            "-d" + std::to_string(ASeconds) + "s", "--timeout", "5s",
                                            "-H",        "Cookie: IDHTTPSESSIONID=" + FLast, LUrl};
        };
        if (!FWarm) qzv::test::RunSubprocess(LArgs(1), std::string(), 31 * 1000);
        FWarm = true;
        const qzv::test::TSubprocessResult R =
            qzv::test::RunSubprocess(LArgs(ASeconds), std::string(), (ASeconds + 30) * 1000);
        TRound LRun;
        const std::string& LOut = R.Output;
        const size_t LAt = LOut.find("Requests/sec:");
        if (LAt != std::string::npos) LRun.Rate = std::strtod(LOut.c_str() + LAt + 13, nullptr);
        for (const char* LBad : {"Socket errors", "Non-2xx"}) {
            const size_t LPos = LOut.find(LBad);
            if (LPos != std::string::npos) LRun.Problems += LOut.substr(LPos, LOut.find('\n', LPos) - LPos) + "; ";
        }
        if (LAt == std::string::npos) LRun.Problems += "wrk printed no rate: " + LOut + R.Errors;
        return LRun;
    }

private:
    qzv::TOwned<qzv::TIdHTTPServer> FServer{new qzv::TIdHTTPServer()};
    qzv::String FLast;
    bool FWarm = false;
};

// False when a round had problems.
bool MeasureSessions(int ASeconds, qzv::bench::TRatioLines& ARatios) {
    constexpr int KRounds = 6;
    const int LRoundSeconds = std::max(1, ASeconds / 2);
    TSessionServer LOne(1);
    TSessionServer LHeld(KHeldSessions);
    double LOneRate = 0, LHeldRate = 0;
    std::string LProblems;
    for (int LRound = 0; LRound < KRounds; ++LRound) {
        // The order turns each round, so that neither always goes first.
        const bool LOneFirst = LRound % 2 == 0;
        const TRound A = (LOneFirst ? LOne : LHeld).Measure(LRoundSeconds);
        const TRound B = (LOneFirst ? LHeld : LOne).Measure(LRoundSeconds);
        LOneRate += (LOneFirst ? A : B).Rate;
        LHeldRate += (LOneFirst ? B : A).Rate;
        LProblems += A.Problems + B.Problems;
    }
    std::printf("sessions: 1 held %10.0f req/s, %d held %10.0f req/s%s%s\n", LOneRate / KRounds, KHeldSessions,
                LHeldRate / KRounds, LProblems.empty() ? "" : "  PROBLEMS: ", LProblems.c_str());
    if (LOneRate > 0) ARatios.Add("session req/s, 50,000 held / one", LHeldRate / LOneRate, qzv::bench::AtLeast(0.8));
    return LProblems.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve-ours") return ServeOurs();
    if (argc > 1 && std::string(argv[1]) == "--serve-httplib") return ServeHttplib();
    const int LSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int LRounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string LSelf = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string LServerCores, LWrkCores;
    if (!qzv::bench::ServerAndClientCores(LServerCores, LWrkCores)) return 1;
    const std::string LLoadBefore = Load();
    bool LOk = true;
    qzv::bench::TRatioLines LRatios;

    std::printf("wrk -t4 -c%d, keep-alive, 1 KiB text, %d s rounds, median of %d\n", KConnections, LSeconds, LRounds);
    std::printf("pinned: servers on processors %s, wrk on %s\n", LServerCores.c_str(), LWrkCores.c_str());
    {
        std::vector<std::unique_ptr<TServer>> LServers;
        LServers.push_back(std::make_unique<TServer>("ours", Pinned(LServerCores, {LSelf, "--serve-ours"})));
        LServers.push_back(std::make_unique<TServer>("nginx (4 workers)", std::to_string(KCores), LServerCores));
        LServers.push_back(std::make_unique<TServer>("cpp-httplib", Pinned(LServerCores, {LSelf, "--serve-httplib"})));
        LOk = Measure(LServers, LSeconds, LRounds, LWrkCores) && LOk;
        const double LOurs = MedianOf(LServers[0]->Rounds, &TRound::Rate);
        const double LOurCpu = MedianOf(LServers[0]->Rounds, &TRound::CpuMicros);
        const double LNginxRate = MedianOf(LServers[1]->Rounds, &TRound::Rate);
        const double LNginxCpu = MedianOf(LServers[1]->Rounds, &TRound::CpuMicros);
        const double LHttplib = MedianOf(LServers[2]->Rounds, &TRound::Rate);
        const double LHttplibCpu = MedianOf(LServers[2]->Rounds, &TRound::CpuMicros);
        if (LNginxRate > 0) LRatios.Add("req/s ours/nginx, 4 cores", LOurs / LNginxRate, qzv::bench::AtLeast(0.5));
        if (LHttplib > 0) LRatios.Add("req/s ours/cpp-httplib, 4 cores", LOurs / LHttplib, qzv::bench::AtLeast(2.0));
        if (LNginxCpu > 0)
            LRatios.Add("CPU per request ours/nginx, 4 cores (lower is better)", LOurCpu / LNginxCpu,
                        qzv::bench::AtMost(2.0));
        if (LHttplibCpu > 0)
            LRatios.Add("CPU per request ours/cpp-httplib, 4 cores (lower is better)", LOurCpu / LHttplibCpu,
                        qzv::bench::AtMost(0.5));
    }
    std::printf("unpinned: nginx with worker_processes auto\n");
    {
        std::vector<std::unique_ptr<TServer>> LServers;
        LServers.push_back(std::make_unique<TServer>("ours", std::vector<std::string>{LSelf, "--serve-ours"}));
        LServers.push_back(std::make_unique<TServer>("nginx (auto)", "auto", std::string()));
        LOk = Measure(LServers, LSeconds, LRounds, std::string()) && LOk;
        const double LNginxRate = MedianOf(LServers[1]->Rounds, &TRound::Rate);
        if (LNginxRate > 0)
            LRatios.Add("req/s ours/nginx (auto workers), unpinned",
                        MedianOf(LServers[0]->Rounds, &TRound::Rate) / LNginxRate, qzv::bench::AtLeast(0.5));
    }
    LOk = MeasureSessions(LSeconds, LRatios) && LOk;
    std::printf("load average (1, 5 min): %s before, %s after\n", LLoadBefore.c_str(), Load().c_str());
    LRatios.Print();
    return LOk ? 0 : 1;
}
