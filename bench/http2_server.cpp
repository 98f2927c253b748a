// HTTP/2 server throughput: h2load (h2c with prior knowledge, 4 client
// threads) fetches the same 1 KiB file from our loopback HTTP/2 server (the
// tests' server: one thread per connection, MAX_CONCURRENT_STREAMS 100) and
// from nghttpd --no-tls (one worker per core), with -c 16 -m 10 and
// -c 64 -m 10, rounds alternated; prints requests per second and our ratio
// to nghttpd. Then 100 KiB uploads (-d) against our server, and this
// process's resident memory after one and after two runs of every kind:
// memory per connection stays flat when the second run adds nothing.
//
//   bench_http2_server [requests per run, default 100000] [rounds, default 3]

// Ours first: the system's socket headers define macros that share names
// with the constants of our socket stand-in.
#include "support/Http2Server.h"

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the servers and load tools as child processes, except our own server, which lives in this
// process so that the resident memory read here includes its connections. Spawn starts a child,
// RunForOutput collects what it prints, and H2load turns that text into a rate and a success
// count. main writes the files to fetch, starts both servers, finds nghttpd's port by polling,
// checks both bodies with curl, warms up, then measures. After nghttpd is spawned, each return
// from main must go through LStop, which ends that child and deletes the directory.
extern char** environ;

namespace {

// Both the content of the file nghttpd serves and the body each server's answer is compared with.
const std::string KBody(1024, 'x');

// Result of one h2load run; an empty Problem means that as many requests succeeded as were asked
// for.
struct TLoad {
    double Rate = 0;
    long Succeeded = 0;
    std::string Problem;
};

// Starts a program found through PATH and returns its pid, or -1 on failure. The caller must reap
// the child. With aStdout negative the child keeps our standard output.
pid_t Spawn(const std::vector<std::string>& aArgs, int aStdout) {
    posix_spawn_file_actions_t LActions;
    posix_spawn_file_actions_init(&LActions);
    if (aStdout >= 0) posix_spawn_file_actions_adddup2(&LActions, aStdout, 1);
    std::vector<char*> LArgv;
    // The pointers borrow from aArgs, which outlives the spawn call; the cast is there because
    // argv is typed as non-const.
    for (const std::string& A : aArgs) LArgv.push_back(const_cast<char*>(A.c_str()));
    LArgv.push_back(nullptr);
    pid_t LPid = -1;
    if (posix_spawnp(&LPid, LArgv[0], &LActions, nullptr, LArgv.data(), environ) != 0) LPid = -1;
    posix_spawn_file_actions_destroy(&LActions);
    return LPid;
}

// Returns all the child wrote to standard output, or an empty string if the pipe or the spawn
// failed. The parent must close its write end before reading, or read would never report the end.
// Reaping comes after the pipe is drained, since a child blocked on a full pipe would never exit.
std::string RunForOutput(const std::vector<std::string>& aArgs) {
    int LPipe[2];
    if (::pipe(LPipe) != 0) return std::string();
    const pid_t LPid = Spawn(aArgs, LPipe[1]);
    ::close(LPipe[1]);
    std::string LOutput;
    char LChunk[4096];
    ssize_t N;
    while ((N = ::read(LPipe[0], LChunk, sizeof(LChunk))) > 0) LOutput.append(LChunk, size_t(N));
    ::close(LPipe[0]);
    if (LPid > 0) ::waitpid(LPid, nullptr, 0);
    return LOutput;
}

TLoad H2load(uint16_t aPort, const std::string& aPath, long aRequests, int aClients, int aStreams,
             const std::string& aUpload = std::string()) {
    std::vector<std::string> LArgs = {"h2load", "-t", "4", "-n", std::to_string(aRequests), "-c",
                                      std::to_string(aClients), "-m", std::to_string(aStreams)};
    // With -d h2load sends the named file as the request body, which turns the run into uploads.
    if (!aUpload.empty()) LArgs.insert(LArgs.end(), {"-d", aUpload});
    LArgs.push_back("http://127.0.0.1:" + std::to_string(aPort) + aPath);
    const std::string LOut = RunForOutput(LArgs);
    TLoad L;
    // From "finished in 2.00s, 50000.00 req/s" the search finds the comma after the time, skips
    // two characters and reads 50000. Text without these marks leaves the rate at 0.
    const size_t LFinished = LOut.find("finished in ");
    const size_t LRate = LFinished == std::string::npos ? std::string::npos : LOut.find(", ", LFinished);
    if (LRate != std::string::npos) L.Rate = std::strtod(LOut.c_str() + LRate + 2, nullptr);
    // In "100000 done, 99990 succeeded" the number after the 7 characters of " done, " is the
    // success count, here 99990.
    const size_t LDone = LOut.find(" done, ");
    if (LDone != std::string::npos) L.Succeeded = std::strtol(LOut.c_str() + LDone + 7, nullptr, 10);
    if (L.Succeeded != aRequests) L.Problem = "not every request succeeded: " + LOut;
    return L;
}

// The port a child process listens on, from the kernel's tables: nghttpd
// takes port 0 but does not say which port it got.
uint16_t ListeningPort(pid_t aPid) {
    // Inode numbers of the sockets the child holds, kept as text to compare with the table's last
    // column read.
    std::vector<std::string> LInodes;
    const std::string LFds = "/proc/" + std::to_string(aPid) + "/fd";
    if (DIR* D = ::opendir(LFds.c_str())) {
        while (dirent* E = ::readdir(D)) {
            char LTarget[256];
            const std::string LPath = LFds + "/" + E->d_name;
            // readlink adds no terminating zero, so the string is built from the returned length.
            // Entries that are not links, such as "." and "..", fail here and are skipped.
            const ssize_t N = ::readlink(LPath.c_str(), LTarget, sizeof(LTarget) - 1);
            if (N <= 0) continue;
            const std::string T(LTarget, size_t(N));
            // "socket:[12345]" has 14 characters; 5 of them from position 8 give "12345".
            if (T.rfind("socket:[", 0) == 0) LInodes.push_back(T.substr(8, T.size() - 9));
        }
        ::closedir(D);
    }
    std::ifstream LTable("/proc/net/tcp");
    std::string LLine;
    // The first line holds column titles.
    std::getline(LTable, LLine);
    while (std::getline(LTable, LLine)) {
        std::istringstream F(LLine);
        std::string LSlot, LLocal, LRemote, LState, LQueues, LTimer, LRetransmits, LUid, LTimeout, LInode;
        F >> LSlot >> LLocal >> LRemote >> LState >> LQueues >> LTimer >> LRetransmits >> LUid >> LTimeout >> LInode;
        if (LState != "0A") continue;  // LISTEN
        if (std::find(LInodes.begin(), LInodes.end(), LInode) == LInodes.end()) continue;
        // The local address is hexadecimal, as in "0100007F:1F90": the part after the colon is
        // 0x1F90, port 8080.
        return static_cast<uint16_t>(std::stoul(LLocal.substr(LLocal.find(':') + 1), nullptr, 16));
    }
    // Zero means not listening yet, and the caller tries again.
    return 0;
}

// Resident memory of this process in KiB, or 0 when the line is not found; main prints no ratio
// over a zero.
long ResidentKiB() {
    std::ifstream LStatus("/proc/self/status");
    std::string LLine;
    while (std::getline(LStatus, LLine))
        if (LLine.rfind("VmRSS:", 0) == 0) return std::strtol(LLine.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long LRequests = argc > 1 ? std::atol(argv[1]) : 100000;
    const int LRounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const unsigned LCores = std::max(1u, std::thread::hardware_concurrency());

    const std::filesystem::path LDir =
        std::filesystem::temp_directory_path() / ("qzv_bench_http2_" + std::to_string(::getpid()));
    std::filesystem::create_directories(LDir);
    std::filesystem::create_directories(LDir / "size");
    // The path below LDir matches the URL path /size/1024, because nghttpd serves LDir as its
    // document root.
    std::ofstream(LDir / "size" / "1024", std::ios::binary) << KBody;
    std::ofstream(LDir / "upload", std::ios::binary) << std::string(100 * 1024, 'u');

    qzv::test::THttp2ServerOptions O;
    O.MaxConcurrentStreams = 100;
    qzv::test::THttp2LoopbackServer LOurs(O);
    const pid_t LNghttpd = Spawn({"nghttpd", "--no-tls", "-a", "127.0.0.1", "-n", std::to_string(LCores), "-d",
                                  LDir.string(), "0"},
                                 -1);
    uint16_t LTheirPort = 0;
    // Waits up to about 5 seconds, 500 tries 10 ms apart, and not at all if the spawn failed.
    for (int I = 0; I < 500 && LTheirPort == 0 && LNghttpd > 0; ++I) {
        LTheirPort = ListeningPort(LNghttpd);
        if (LTheirPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int LStatus = 0;
    // Waits for nghttpd to exit before removing the directory it serves from.
    auto LStop = [&] {
        if (LNghttpd > 0) {
            ::kill(LNghttpd, SIGTERM);
            ::waitpid(LNghttpd, &LStatus, 0);
        }
        std::filesystem::remove_all(LDir);
    };
    if (LTheirPort == 0) {
        std::printf("nghttpd did not come up\n");
        LStop();
        return 1;
    }
    // The same bytes from both.
    for (uint16_t P : {LOurs.Port(), LTheirPort}) {
        const std::string LGot = RunForOutput(
            {"curl", "-sS", "--http2-prior-knowledge", "http://127.0.0.1:" + std::to_string(P) + "/size/1024"});
        // A curl that fails or cannot be started gives other output than the body, so it ends the
        // benchmark here too.
        if (LGot != KBody) {
            std::printf("the servers do not serve the same file (port %u)\n", P);
            LStop();
            return 1;
        }
    }
    std::printf("h2load -t 4 -n %ld, h2c prior knowledge, 1 KiB file; nghttpd with %u workers\n", LRequests, LCores);
    // Warm-up with a tenth of the requests; the results are dropped.
    H2load(LOurs.Port(), "/size/1024", LRequests / 10, 16, 10);
    H2load(LTheirPort, "/size/1024", LRequests / 10, 16, 10);
    long LMemory[2] = {0, 0};
    bool LOk = true;
    for (int LClients : {16, 64}) {
        double LBestOurs = 0, LBestTheirs = 0;
        for (int R = 0; R < LRounds; ++R) {
            // Alternated, so that neither always runs on a warmer machine.
            for (int LSide = 0; LSide < 2; ++LSide) {
                // Round 0 runs ours then nghttpd, round 1 nghttpd then ours, and so on.
                const bool LOursNow = (LSide == 0) == (R % 2 == 0);
                const TLoad L = H2load(LOursNow ? LOurs.Port() : LTheirPort, "/size/1024", LRequests, LClients, 10);
                // A failed run is reported and makes the exit code 1, but the remaining runs still
                // go on.
                if (!L.Problem.empty()) {
                    std::printf("%s: %s\n", LOursNow ? "ours" : "nghttpd", L.Problem.c_str());
                    LOk = false;
                }
                (LOursNow ? LBestOurs : LBestTheirs) = std::max(LOursNow ? LBestOurs : LBestTheirs, L.Rate);
            }
            // Sampled after the first and second round of 16 clients only. With a single round the
            // second value stays 0 and its ratio is left out.
            if (LClients == 16 && R < 2) LMemory[R] = ResidentKiB();
        }
        std::printf("-c %d -m 10: ours %.0f req/s, nghttpd %.0f req/s (best of %d)\n", LClients, LBestOurs,
                    LBestTheirs, LRounds);
        if (LBestTheirs > 0)
            std::printf("ratio requests/s ours/nghttpd, -c %d -m 10: %.2f (goal >= 0.50)\n", LClients,
                        LBestOurs / LBestTheirs);
    }
    // Uploads of 100 KiB, every one to succeed.
    long LUploadMemory[2] = {0, 0};
    for (int R = 0; R < 2; ++R) {
        const TLoad L = H2load(LOurs.Port(), "/upload", LRequests, 16, 10, (LDir / "upload").string());
        if (!L.Problem.empty()) {
            std::printf("uploads: %s\n", L.Problem.c_str());
            LOk = false;
        }
        std::printf("uploads of 100 KiB, -c 16 -m 10: %.0f req/s, %ld succeeded\n", L.Rate, L.Succeeded);
        LUploadMemory[R] = ResidentKiB();
    }
    // Gives the server up to about 2 seconds to end its connections, so that the count of streams
    // still held is not taken while they are closing.
    for (int I = 0; I < 200 && LOurs.ConnectionsEnded() < LOurs.Connections(); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("resident memory: %ld KiB, %ld KiB after the first two rounds of -c 16; %ld KiB, %ld KiB after the "
                "upload runs; streams still held: %d\n",
                LMemory[0], LMemory[1], LUploadMemory[0], LUploadMemory[1], LOurs.StreamsHeld());
    if (LMemory[0] > 0 && LMemory[1] > 0)
        std::printf("ratio resident memory after the second / the first request run: %.2f (goal <= 1.10)\n",
                    double(LMemory[1]) / double(LMemory[0]));
    if (LUploadMemory[0] > 0)
        std::printf("ratio resident memory after the second / the first upload run: %.2f (goal <= 1.10)\n",
                    double(LUploadMemory[1]) / double(LUploadMemory[0]));
    for (const std::string& E : LOurs.Errors()) std::printf("server error: %s\n", E.c_str());
    LStop();
    // Only failed requests decide the exit code; a ratio that misses its goal is just printed.
    return LOk ? 0 : 1;
}
