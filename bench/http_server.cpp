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

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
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

// "0-3": the processors the program may use, first ACount of them (after
// ASkip), as taskset takes them.
std::string Cores(int ASkip, int ACount) {
    cpu_set_t LSet;
    CPU_ZERO(&LSet);
    if (::sched_getaffinity(0, sizeof(LSet), &LSet) != 0) return std::string();
    std::string LList;
    for (int C = 0, LSeen = 0; C < CPU_SETSIZE && ACount > 0; ++C) {
        if (!CPU_ISSET(C, &LSet) || LSeen++ < ASkip) continue;
        LList += (LList.empty() ? "" : ",") + std::to_string(C);
        --ACount;
    }
    return ACount == 0 ? LList : std::string();
}

std::vector<std::string> Pinned(const std::string& ACores, std::vector<std::string> AArgs) {
    if (ACores.empty()) return AArgs;
    AArgs.insert(AArgs.begin(), {"taskset", "-c", ACores});
    return AArgs;
}

// Processor seconds (user and system) of a process and its children that
// still run: nginx's workers are the master's children.
double CpuSeconds(int APid) {
    auto LOf = [](const std::string& AStat, int& VParent) {
        // After the command's closing parenthesis: state, ppid, ... utime is
        // the 14th field and stime the 15th of the whole line.
        const size_t LClose = AStat.rfind(')');
        if (LClose == std::string::npos) return 0.0;
        std::vector<std::string> LFields;
        size_t P = LClose + 2;
        while (P < AStat.size() && LFields.size() < 13) {
            const size_t LSpace = AStat.find(' ', P);
            LFields.push_back(AStat.substr(P, LSpace - P));
            if (LSpace == std::string::npos) break;
            P = LSpace + 1;
        }
        if (LFields.size() < 13) return 0.0;
        VParent = std::atoi(LFields[1].c_str());
        return (std::strtod(LFields[11].c_str(), nullptr) + std::strtod(LFields[12].c_str(), nullptr)) /
               double(::sysconf(_SC_CLK_TCK));
    };
    double LTotal = 0;
    std::error_code LError;
    for (const auto& LEntry : std::filesystem::directory_iterator("/proc", LError)) {
        const std::string LName = LEntry.path().filename().string();
        if (LName.empty() || LName.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream LFile(LEntry.path() / "stat");
        std::string LStat;
        std::getline(LFile, LStat);
        int LParent = 0;
        const double LSeconds = LOf(LStat, LParent);
        if (std::atoi(LName.c_str()) == APid || LParent == APid) LTotal += LSeconds;
    }
    return LTotal;
}

struct TRound {
    double Rate = 0;        // requests per second
    double CpuMicros = 0;   // the server's CPU per request
    std::string Problems;
};

TRound Wrk(uint16_t APort, int APid, int ASeconds, const std::string& AWrkCores) {
    const std::string LUrl = "http://127.0.0.1:" + std::to_string(APort) + "/";
    const double LBefore = CpuSeconds(APid);
    const qzv::test::TSubprocessResult R = qzv::test::RunSubprocess(
        Pinned(AWrkCores, {"wrk", "-t4", "-c" + std::to_string(KConnections), "-d" + std::to_string(ASeconds) + "s",
                           "--timeout", "5s", LUrl}),
        std::string(), (ASeconds + 30) * 1000);
    const double LCpu = CpuSeconds(APid) - LBefore;
    TRound LRound;
    const std::string& LOut = R.Output;
    const size_t LAt = LOut.find("Requests/sec:");
    if (LAt != std::string::npos) LRound.Rate = std::strtod(LOut.c_str() + LAt + 13, nullptr);
    const size_t LRequests = LOut.find(" requests in ");
    if (LRequests != std::string::npos) {
        const size_t LStart = LOut.rfind('\n', LRequests) + 1;
        const double LCount = std::strtod(LOut.c_str() + LStart, nullptr);
        if (LCount > 0) LRound.CpuMicros = LCpu * 1e6 / LCount;
    }
    for (const char* LBad : {"Socket errors", "Non-2xx"}) {
        const size_t LPos = LOut.find(LBad);
        if (LPos != std::string::npos) LRound.Problems += LOut.substr(LPos, LOut.find('\n', LPos) - LPos) + "; ";
    }
    if (LAt == std::string::npos) LRound.Problems += "wrk printed no rate: " + LOut + R.Errors;
    return LRound;
}

// The body of one GET over a connection of its own, or "" when none came.
std::string FetchBody(uint16_t APort) {
    const int LFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddress{};
    LAddress.sin_family = AF_INET;
    LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LAddress.sin_port = htons(APort);
    std::string LReply;
    timeval LTimeout{10, 0};
    ::setsockopt(LFd, SOL_SOCKET, SO_RCVTIMEO, &LTimeout, sizeof(LTimeout));
    if (::connect(LFd, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)) == 0) {
        const std::string LRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(LFd, LRequest.data(), LRequest.size(), MSG_NOSIGNAL) == ssize_t(LRequest.size())) {
            char LChunk[4096];
            ssize_t L;
            while (LReply.size() < 65536 && (L = ::recv(LFd, LChunk, sizeof(LChunk), 0)) > 0) LReply.append(LChunk, size_t(L));
        }
    }
    ::close(LFd);
    const size_t LEnd = LReply.find("\r\n\r\n");
    return LEnd == std::string::npos ? std::string() : LReply.substr(LEnd + 4);
}

// A server process under measure.
class TServer {
public:
    TServer(std::string AName, const std::vector<std::string>& AArgs) : FName(std::move(AName)) {
        if (!FProcess.Start(AArgs)) return;
        FPort = static_cast<uint16_t>(std::atoi(FProcess.ReadLine(30000).c_str()));
    }
    // nginx: its configuration names the port, which is found here.
    TServer(std::string AName, const std::vector<std::string>& AArgs, uint16_t APort) : FName(std::move(AName)) {
        if (!FProcess.Start(AArgs, "/dev/null")) return;
        for (int I = 0; I < 500 && FPort == 0 && FProcess.Running(); ++I) {
            if (!FetchBody(APort).empty()) FPort = APort;
            else std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const std::string& Name() const { return FName; }
    uint16_t Port() const { return FPort; }
    int Pid() const { return FProcess.Pid(); }
    std::vector<TRound> Rounds;

private:
    std::string FName;
    qzv::test::TChildProcess FProcess;
    uint16_t FPort = 0;
};

// The folder of an nginx serving the text with AWorkers workers ("auto"
// too) on APort.
class TNginxFolder {
public:
    TNginxFolder(const std::string& AWorkers, uint16_t APort) {
        std::string LTemplate = (std::filesystem::temp_directory_path() / "qzv-bench-nginx-XXXXXX").string();
        FFolder = ::mkdtemp(LTemplate.data());
        std::ofstream LConf(FFolder / "nginx.conf");
        LConf << "worker_processes " << AWorkers << ";\n"
              << "daemon off;\n"
                 "master_process on;\n"
                 "pid " << (FFolder / "nginx.pid").string() << ";\n"
              << "error_log " << (FFolder / "error.log").string() << " crit;\n"
              << "events { worker_connections 1024; }\n"
                 "http {\n"
                 "  access_log off;\n"
                 "  keepalive_requests 100000000;\n"
                 "  keepalive_timeout 60s;\n"
                 "  client_body_temp_path " << (FFolder / "body").string() << ";\n"
              << "  proxy_temp_path " << (FFolder / "proxy").string() << ";\n"
              << "  fastcgi_temp_path " << (FFolder / "fastcgi").string() << ";\n"
              << "  uwsgi_temp_path " << (FFolder / "uwsgi").string() << ";\n"
              << "  scgi_temp_path " << (FFolder / "scgi").string() << ";\n"
              << "  server {\n"
                 "    listen 127.0.0.1:" << APort << " backlog=" << KBacklog << ";\n"
              << "    location / { default_type text/plain; return 200 \"" << KBody << "\"; }\n"
              << "  }\n"
                 "}\n";
    }
    ~TNginxFolder() {
        std::error_code LIgnored;
        std::filesystem::remove_all(FFolder, LIgnored);
    }
    std::vector<std::string> Args() const {
        return {"/usr/sbin/nginx", "-p", FFolder.string(), "-c", (FFolder / "nginx.conf").string()};
    }

private:
    std::filesystem::path FFolder;
};

// A port nothing listens on now. nginx must be told its port, so this one
// case asks for one; a clash shows as an nginx that does not answer, and
// StartNginx tries another.
uint16_t UnusedPort() {
    const int LFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddress{};
    LAddress.sin_family = AF_INET;
    LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t LLength = sizeof(LAddress);
    uint16_t LPort = 0;
    if (::bind(LFd, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)) == 0 &&
        ::getsockname(LFd, reinterpret_cast<sockaddr*>(&LAddress), &LLength) == 0)
        LPort = ntohs(LAddress.sin_port);
    ::close(LFd);
    return LPort;
}

// nginx with AWorkers workers ("auto" too) on a port of its own, its folder
// kept in VFolder; a few ports are tried.
std::unique_ptr<TServer> StartNginx(const std::string& AName, const std::string& AWorkers, const std::string& ACores,
                                    std::unique_ptr<TNginxFolder>& VFolder) {
    std::unique_ptr<TServer> LServer;
    for (int LTry = 0; LTry < 5 && (!LServer || LServer->Port() == 0); ++LTry) {
        LServer.reset();
        const uint16_t LPort = UnusedPort();
        VFolder = std::make_unique<TNginxFolder>(AWorkers, LPort);
        LServer = std::make_unique<TServer>(AName, Pinned(ACores, VFolder->Args()), LPort);
    }
    return LServer;
}

double MedianOf(const std::vector<TRound>& ARounds, double TRound::*AField) {
    std::vector<double> LValues;
    for (const TRound& R : ARounds) LValues.push_back(R.*AField);
    return qzv::bench::Median(LValues);
}

std::string Load() {
    std::ifstream LFile("/proc/loadavg");
    std::string LLine;
    std::getline(LFile, LLine);
    return LLine.substr(0, LLine.find(' ', LLine.find(' ', LLine.find(' ') + 1) + 1));
}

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
    const std::string LServerCores = Cores(0, KCores), LWrkCores = Cores(KCores, 4);
    if (LServerCores.empty() || LWrkCores.empty()) {
        std::fprintf(stderr, "fewer than %d processors to run on\n", KCores + 4);
        return 1;
    }
    const std::string LLoadBefore = Load();
    bool LOk = true;
    qzv::bench::TRatioLines LRatios;

    std::printf("wrk -t4 -c%d, keep-alive, 1 KiB text, %d s rounds, median of %d\n", KConnections, LSeconds, LRounds);
    std::printf("pinned: servers on processors %s, wrk on %s\n", LServerCores.c_str(), LWrkCores.c_str());
    {
        std::unique_ptr<TNginxFolder> LNginx;
        std::vector<std::unique_ptr<TServer>> LServers;
        LServers.push_back(std::make_unique<TServer>("ours", Pinned(LServerCores, {LSelf, "--serve-ours"})));
        LServers.push_back(StartNginx("nginx (4 workers)", std::to_string(KCores), LServerCores, LNginx));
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
        std::unique_ptr<TNginxFolder> LNginx;
        std::vector<std::unique_ptr<TServer>> LServers;
        LServers.push_back(std::make_unique<TServer>("ours", std::vector<std::string>{LSelf, "--serve-ours"}));
        LServers.push_back(StartNginx("nginx (auto)", "auto", std::string(), LNginx));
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
