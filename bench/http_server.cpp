// HTTP server throughput: wrk (-t4 -c64, keep-alive) fetches the same
// 1 KiB text from our server, from nginx (4 workers, logging off) and from
// cpp-httplib (Nagle off, a thread pool larger than the connection count),
// one after the other in the same run, on loopback. Prints requests per
// second and our ratio to each. The goal for this thread-per-connection
// server: at least 2x cpp-httplib and half of nginx.
//
//   bench_http_server [seconds per server, default 10] [ours]
// ("ours" measures only our server, for profiling it.)

// Ours first: the system's socket headers define macros that share names
// with the constants of our socket stand-in.
#include "security_http/http/qzvIdHTTPServer.h"

#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int KConnections = 64;
const std::string KBody(1024, 'x');

struct TRun {
    double Rate = 0;
    std::string Problems;
    // CPU time of this process per request (our server only: the others run
    // elsewhere or would need their own clock).
    double CpuMicros = 0;
};

double ProcessCpuSeconds() {
    rusage LUsage{};
    ::getrusage(RUSAGE_SELF, &LUsage);
    return double(LUsage.ru_utime.tv_sec + LUsage.ru_stime.tv_sec) +
           double(LUsage.ru_utime.tv_usec + LUsage.ru_stime.tv_usec) / 1e6;
}

// Runs a program to its end; its standard output.
std::string RunForOutput(const std::vector<std::string>& AArgs) {
    int LPipe[2];
    if (::pipe(LPipe) != 0) return std::string();
    posix_spawn_file_actions_t LActions;
    posix_spawn_file_actions_init(&LActions);
    posix_spawn_file_actions_adddup2(&LActions, LPipe[1], 1);
    posix_spawn_file_actions_addclose(&LActions, LPipe[0]);
    std::vector<char*> LArgv;
    for (const std::string& A : AArgs) LArgv.push_back(const_cast<char*>(A.c_str()));
    LArgv.push_back(nullptr);
    pid_t LPid = -1;
    const int LError = posix_spawnp(&LPid, LArgv[0], &LActions, nullptr, LArgv.data(), environ);
    posix_spawn_file_actions_destroy(&LActions);
    ::close(LPipe[1]);
    std::string LOutput;
    if (LError == 0) {
        char LChunk[4096];
        ssize_t L;
        while ((L = ::read(LPipe[0], LChunk, sizeof(LChunk))) > 0) LOutput.append(LChunk, size_t(L));
        int LStatus = 0;
        ::waitpid(LPid, &LStatus, 0);
    }
    ::close(LPipe[0]);
    return LOutput;
}

TRun Wrk(uint16_t APort, int ASeconds) {
    const std::string LUrl = "http://127.0.0.1:" + std::to_string(APort) + "/";
    // A short first round warms every server up the same way.
    RunForOutput({"wrk", "-t4", "-c" + std::to_string(KConnections), "-d1s", LUrl});
    const double LCpuBefore = ProcessCpuSeconds();
    const std::string LOut =
        RunForOutput({"wrk", "-t4", "-c" + std::to_string(KConnections), "-d" + std::to_string(ASeconds) + "s",
                      "--timeout", "5s", LUrl});
    const double LCpu = ProcessCpuSeconds() - LCpuBefore;
    TRun LRun;
    const size_t LAt = LOut.find("Requests/sec:");
    if (LAt != std::string::npos) LRun.Rate = std::strtod(LOut.c_str() + LAt + 13, nullptr);
    if (LRun.Rate > 0) LRun.CpuMicros = LCpu * 1e6 / (LRun.Rate * ASeconds);
    for (const char* LBad : {"Socket errors", "Non-2xx"}) {
        const size_t LPos = LOut.find(LBad);
        if (LPos != std::string::npos) LRun.Problems += LOut.substr(LPos, LOut.find('\n', LPos) - LPos) + "; ";
    }
    if (LAt == std::string::npos) LRun.Problems += "wrk printed no rate: " + LOut;
    return LRun;
}

uint16_t FreePort() {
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

bool WaitForPort(uint16_t APort) {
    for (int I = 0; I < 500; ++I) {
        const int LFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in LAddress{};
        LAddress.sin_family = AF_INET;
        LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        LAddress.sin_port = htons(APort);
        const bool LOk = ::connect(LFd, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)) == 0;
        ::close(LFd);
        if (LOk) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TRun RunOurs(int ASeconds) {
    using namespace qzv;
    TOwned<TIdHTTPServer> LServer(new TIdHTTPServer());
    TIdSocketHandle* LBinding = LServer->Bindings()->Add();
    LBinding->SetIP("127.0.0.1");
    LBinding->SetPort(0);
    LServer->SetKeepAlive(true);
    LServer->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        W->SetContentType("text/plain");
        W->SetContentText(KBody);
    };
    LServer->SetActive(true);
    TRun LRun = Wrk(LServer->Bindings()->GetItem(0)->Port(), ASeconds);
    LServer->SetActive(false);
    return LRun;
}

TRun RunHttplib(int ASeconds) {
    httplib::Server LServer;
    LServer.set_tcp_nodelay(true);
    // Its default pool is smaller than the connection count: keep-alive
    // connections would wait for a free thread.
    LServer.new_task_queue = [] { return new httplib::ThreadPool(KConnections + 32); };
    LServer.Get("/", [](const httplib::Request&, httplib::Response& AResponse) {
        AResponse.set_content(KBody, "text/plain");
    });
    const int LPort = LServer.bind_to_any_port("127.0.0.1");
    std::thread LThread([&] { LServer.listen_after_bind(); });
    TRun LRun;
    if (LPort > 0 && WaitForPort(static_cast<uint16_t>(LPort))) {
        LRun = Wrk(static_cast<uint16_t>(LPort), ASeconds);
    } else {
        LRun.Problems = "cpp-httplib did not listen";
    }
    LServer.stop();
    LThread.join();
    return LRun;
}

TRun RunNginx(int ASeconds) {
    namespace fs = std::filesystem;
    std::string LTemplate = (fs::temp_directory_path() / "qzv-bench-nginx-XXXXXX").string();
    const fs::path LFolder = ::mkdtemp(LTemplate.data());
    const uint16_t LPort = FreePort();
    {
        std::ofstream LConf(LFolder / "nginx.conf");
        LConf << "worker_processes 4;\n"
                 "daemon off;\n"
                 "pid " << (LFolder / "nginx.pid").string() << ";\n"
                 "error_log " << (LFolder / "error.log").string() << " error;\n"
                 "events { worker_connections 1024; }\n"
                 "http {\n"
                 "  access_log off;\n"
                 "  keepalive_requests 100000000;\n"
                 "  client_body_temp_path " << (LFolder / "body").string() << ";\n"
                 "  proxy_temp_path " << (LFolder / "proxy").string() << ";\n"
                 "  fastcgi_temp_path " << (LFolder / "fastcgi").string() << ";\n"
                 "  uwsgi_temp_path " << (LFolder / "uwsgi").string() << ";\n"
                 "  scgi_temp_path " << (LFolder / "scgi").string() << ";\n"
                 "  server {\n"
                 "    listen 127.0.0.1:" << LPort << ";\n"
                 "    location / { default_type text/plain; return 200 \"" << KBody << "\"; }\n"
                 "  }\n"
                 "}\n";
    }
    std::string LNginx = "/usr/sbin/nginx";
    std::vector<std::string> LArgs = {LNginx, "-p", LFolder.string(), "-c", (LFolder / "nginx.conf").string()};
    std::vector<char*> LArgv;
    for (std::string& A : LArgs) LArgv.push_back(A.data());
    LArgv.push_back(nullptr);
    pid_t LPid = -1;
    TRun LRun;
    if (posix_spawn(&LPid, LArgv[0], nullptr, nullptr, LArgv.data(), environ) != 0) {
        LRun.Problems = "nginx did not start";
    } else if (!WaitForPort(LPort)) {
        LRun.Problems = "nginx did not listen";
    } else {
        LRun = Wrk(LPort, ASeconds);
    }
    if (LPid > 0) {
        ::kill(LPid, SIGQUIT);
        int LStatus = 0;
        ::waitpid(LPid, &LStatus, 0);
    }
    std::error_code LIgnored;
    fs::remove_all(LFolder, LIgnored);
    return LRun;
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

    TRun Measure(int ASeconds) {
        const std::string LUrl = "http://127.0.0.1:" + std::to_string(FServer->Bindings()->GetItem(0)->Port()) + "/";
        auto LArgs = [&](int ASeconds) {
            return std::vector<std::string>{"wrk",       "-t4", "-c" + std::to_string(KConnections),
                                            "-d" + std::to_string(ASeconds) + "s", "--timeout", "5s",
                                            "-H",        "Cookie: IDHTTPSESSIONID=" + FLast, LUrl};
        };
        if (!FWarm) RunForOutput(LArgs(1));
        FWarm = true;
        const std::string LOut = RunForOutput(LArgs(ASeconds));
        TRun LRun;
        const size_t LAt = LOut.find("Requests/sec:");
        if (LAt != std::string::npos) LRun.Rate = std::strtod(LOut.c_str() + LAt + 13, nullptr);
        for (const char* LBad : {"Socket errors", "Non-2xx"}) {
            const size_t LPos = LOut.find(LBad);
            if (LPos != std::string::npos) LRun.Problems += LOut.substr(LPos, LOut.find('\n', LPos) - LPos) + "; ";
        }
        if (LAt == std::string::npos) LRun.Problems += "wrk printed no rate: " + LOut;
        return LRun;
    }

private:
    qzv::TOwned<qzv::TIdHTTPServer> FServer{new qzv::TIdHTTPServer()};
    qzv::String FLast;
    bool FWarm = false;
};

void PrintSessionRatio(int ASeconds) {
    constexpr int KRounds = 6;
    const int LRoundSeconds = std::max(1, ASeconds / 4);
    TSessionServer LOne(1);
    TSessionServer LHeld(KHeldSessions);
    double LOneRate = 0, LHeldRate = 0;
    std::string LProblems;
    for (int LRound = 0; LRound < KRounds; ++LRound) {
        // The order turns each round, so that neither always goes first.
        const bool LOneFirst = LRound % 2 == 0;
        const TRun A = (LOneFirst ? LOne : LHeld).Measure(LRoundSeconds);
        const TRun B = (LOneFirst ? LHeld : LOne).Measure(LRoundSeconds);
        LOneRate += (LOneFirst ? A : B).Rate;
        LHeldRate += (LOneFirst ? B : A).Rate;
        LProblems += A.Problems + B.Problems;
    }
    std::printf("sessions: 1 held %10.0f req/s, %d held %10.0f req/s%s%s\n", LOneRate / KRounds, KHeldSessions,
                LHeldRate / KRounds, LProblems.empty() ? "" : "  PROBLEMS: ", LProblems.c_str());
    if (LOneRate > 0) std::printf("ratio sessions held / one: %.2f (goal >= 0.8)\n", LHeldRate / LOneRate);
}

void Print(const char* AName, const TRun& ARun) {
    std::printf("%-12s %10.0f req/s%s%s\n", AName, ARun.Rate, ARun.Problems.empty() ? "" : "  PROBLEMS: ",
                ARun.Problems.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int LSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::printf("wrk -t4 -c%d -d%ds, keep-alive, 1 KiB text\n", KConnections, LSeconds);
    const bool LOnlyOurs = argc > 2 && std::string(argv[2]) == "ours";
    const TRun LOurs = RunOurs(LSeconds);
    const TRun LNginx = LOnlyOurs ? TRun() : RunNginx(LSeconds);
    const TRun LHttplib = LOnlyOurs ? TRun() : RunHttplib(LSeconds);
    Print("ours", LOurs);
    std::printf("%-12s %10.1f us of CPU per request\n", "", LOurs.CpuMicros);
    Print("nginx", LNginx);
    Print("cpp-httplib", LHttplib);
    if (LNginx.Rate > 0) std::printf("ours / nginx       = %.2f (goal >= 0.50)\n", LOurs.Rate / LNginx.Rate);
    if (LHttplib.Rate > 0) std::printf("ours / cpp-httplib = %.2f (goal >= 2.00)\n", LOurs.Rate / LHttplib.Rate);
    if (!LOnlyOurs) PrintSessionRatio(LSeconds);
    return LOurs.Problems.empty() && LNginx.Problems.empty() && LHttplib.Problems.empty() ? 0 : 1;
}
