// What the server benchmarks read of a server process and of the machine:
// its processor time, resident memory and thread count from /proc, the
// processors to pin it to, and the descriptor limit.
//
// This header includes the system's socket and process headers: put it
// after the library's own headers, whose socket stand-in shares names with
// their macros.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qzv::bench {

// "0,1,2,3": ACount of the processors this program may use, after the first
// ASkip of them, as taskset takes them; "" when there are not enough.
inline std::string Cores(int ASkip, int ACount) {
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

// The first 4 processors for the servers under measure, the next 4 for
// their clients; false (with a message) when there are fewer than 8.
inline bool ServerAndClientCores(std::string& VServers, std::string& VClients) {
    VServers = Cores(0, 4);
    VClients = Cores(4, 4);
    if (!VServers.empty() && !VClients.empty()) return true;
    std::fprintf(stderr, "fewer than 8 processors to run on\n");
    return false;
}

// The command run by taskset on ACores; as it is for "".
inline std::vector<std::string> Pinned(const std::string& ACores, std::vector<std::string> AArgs) {
    if (ACores.empty()) return AArgs;
    AArgs.insert(AArgs.begin(), {"taskset", "-c", ACores});
    return AArgs;
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis
// (state first, so field N of the whole line is item N - 3); empty when the
// process is gone.
inline std::vector<std::string> StatFields(const std::string& APath) {
    std::ifstream LFile(APath);
    std::string LStat;
    std::getline(LFile, LStat);
    std::vector<std::string> LFields;
    const size_t LClose = LStat.rfind(')');
    if (LClose == std::string::npos) return LFields;
    for (size_t P = LClose + 2; P < LStat.size();) {
        const size_t LSpace = LStat.find(' ', P);
        LFields.push_back(LStat.substr(P, LSpace - P));
        if (LSpace == std::string::npos) break;
        P = LSpace + 1;
    }
    return LFields;
}

// Processor seconds (user and system) of a process and of its children that
// still run: nginx's workers are the master's children.
inline double CpuSeconds(int APid) {
    double LTotal = 0;
    const double LTick = double(::sysconf(_SC_CLK_TCK));
    std::error_code LError;
    for (const auto& LEntry : std::filesystem::directory_iterator("/proc", LError)) {
        const std::string LName = LEntry.path().filename().string();
        if (LName.empty() || LName.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::vector<std::string> F = StatFields((LEntry.path() / "stat").string());
        // ppid is field 4, utime 14, stime 15.
        if (F.size() < 13) continue;
        if (std::atoi(LName.c_str()) == APid || std::atoi(F[1].c_str()) == APid)
            LTotal += (std::strtod(F[11].c_str(), nullptr) + std::strtod(F[12].c_str(), nullptr)) / LTick;
    }
    return LTotal;
}

// A "Name:  <number>" line of /proc/<pid>/status (VmRSS in KiB, Threads);
// -1 when the process is gone.
inline long StatusValue(int APid, const char* AName) {
    std::ifstream LStatus("/proc/" + std::to_string(APid) + "/status");
    const std::string LPrefix = std::string(AName) + ":";
    std::string LLine;
    while (std::getline(LStatus, LLine))
        if (LLine.rfind(LPrefix, 0) == 0) return std::strtol(LLine.c_str() + LPrefix.size(), nullptr, 10);
    return -1;
}

inline long ResidentKiB(int APid) { return StatusValue(APid, "VmRSS"); }
inline long ThreadCount(int APid) { return StatusValue(APid, "Threads"); }

// Raises this process's descriptor limit to its hard limit (children
// inherit it); the limit now in force.
inline long RaiseDescriptorLimit() {
    rlimit L{};
    if (::getrlimit(RLIMIT_NOFILE, &L) != 0) return -1;
    if (L.rlim_cur < L.rlim_max) {
        L.rlim_cur = L.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &L);
        ::getrlimit(RLIMIT_NOFILE, &L);
    }
    return L.rlim_cur == RLIM_INFINITY ? 1L << 30 : long(L.rlim_cur);
}

// The 1, 5 and 15 minute load averages, to print beside the figures.
inline std::string LoadAverage() {
    std::ifstream LFile("/proc/loadavg");
    std::string LLine;
    std::getline(LFile, LLine);
    size_t LEnd = 0;
    for (int I = 0; I < 3 && LEnd != std::string::npos; ++I) LEnd = LLine.find(' ', LEnd + 1);
    return LLine.substr(0, LEnd);
}

}  // namespace qzv::bench
