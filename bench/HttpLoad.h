// What the HTTP server benchmarks share: wrk's run against a server with
// the server's processor time per request, one GET's body to check what a
// server answers, and nginx in a folder of its own.
//
// This header includes the system's socket headers: put it after the
// library's own headers, whose socket stand-in shares names with their
// macros.
#pragma once

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProcessFigures.h"
#include "support/ChildProcess.h"

namespace qzv::bench {

struct TWrkRound {
    double Rate = 0;       // requests per second
    double CpuMicros = 0;  // the server's processor time per request
    std::string Problems;  // socket errors, answers other than 2xx, no rate
};

// wrk -t4 against AUrl for ASeconds on the processors AWrkCores ("" for
// any), with the extra request header AHeader when given; the server's
// processor time is that of APid and its children.
inline TWrkRound RunWrk(const std::string& AUrl, int APid, int ASeconds, const std::string& AWrkCores,
                        int AConnections, const std::string& AHeader = std::string()) {
    std::vector<std::string> LArgs = {"wrk", "-t4", "-c" + std::to_string(AConnections),
                                      "-d" + std::to_string(ASeconds) + "s", "--timeout", "5s"};
    if (!AHeader.empty()) LArgs.insert(LArgs.end(), {"-H", AHeader});
    LArgs.push_back(AUrl);
    const double LBefore = CpuSeconds(APid);
    const test::TSubprocessResult R =
        test::RunSubprocess(Pinned(AWrkCores, LArgs), std::string(), (ASeconds + 30) * 1000);
    const double LCpu = CpuSeconds(APid) - LBefore;
    TWrkRound LRound;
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

// The body of one GET of APath over a connection of its own, or "" when
// none came.
inline std::string FetchBody(uint16_t APort, const std::string& APath = "/") {
    const int LFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in LAddress{};
    LAddress.sin_family = AF_INET;
    LAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LAddress.sin_port = htons(APort);
    std::string LReply;
    timeval LTimeout{10, 0};
    ::setsockopt(LFd, SOL_SOCKET, SO_RCVTIMEO, &LTimeout, sizeof(LTimeout));
    if (::connect(LFd, reinterpret_cast<sockaddr*>(&LAddress), sizeof(LAddress)) == 0) {
        const std::string LRequest = "GET " + APath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(LFd, LRequest.data(), LRequest.size(), MSG_NOSIGNAL) == ssize_t(LRequest.size())) {
            char LChunk[4096];
            ssize_t L;
            while (LReply.size() < 65536 && (L = ::recv(LFd, LChunk, sizeof(LChunk), 0)) > 0)
                LReply.append(LChunk, size_t(L));
        }
    }
    ::close(LFd);
    const size_t LEnd = LReply.find("\r\n\r\n");
    return LEnd == std::string::npos ? std::string() : LReply.substr(LEnd + 4);
}

// The folder of an nginx with AWorkers workers ("auto" too) listening on
// 127.0.0.1:APort with the backlog ABacklog, logging off and keep-alive
// without a request limit; ALocation is the body of its "location /".
class TNginxFolder {
public:
    TNginxFolder(const std::string& AWorkers, uint16_t APort, int ABacklog, const std::string& ALocation) {
        std::string LTemplate = (std::filesystem::temp_directory_path() / "qzv-bench-nginx-XXXXXX").string();
        FFolder = ::mkdtemp(LTemplate.data());
        std::ofstream LConf(FFolder / "nginx.conf");
        LConf << "worker_processes " << AWorkers << ";\n"
              << "daemon off;\n"
                 "master_process on;\n"
                 "pid " << (FFolder / "nginx.pid").string() << ";\n"
              << "error_log " << (FFolder / "error.log").string() << " crit;\n"
              << "events { worker_connections 4096; }\n"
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
                 "    listen 127.0.0.1:" << APort << " backlog=" << ABacklog << ";\n"
              << "    location / { " << ALocation << " }\n"
              << "  }\n"
                 "}\n";
    }
    TNginxFolder(const TNginxFolder&) = delete;
    TNginxFolder& operator=(const TNginxFolder&) = delete;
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
// TNginx tries another.
inline uint16_t UnusedPort() {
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

// nginx running in a folder of its own on ACores ("" for any), answering
// GET APath; Port() is 0 when it did not come up on any of a few ports.
class TNginx {
public:
    TNginx(const std::string& AWorkers, const std::string& ACores, int ABacklog, const std::string& ALocation,
           const std::string& APath = "/") {
        for (int LTry = 0; LTry < 5 && FPort == 0; ++LTry) {
            FProcess = std::make_unique<test::TChildProcess>();
            const uint16_t LPort = UnusedPort();
            FFolder = std::make_unique<TNginxFolder>(AWorkers, LPort, ABacklog, ALocation);
            if (!FProcess->Start(Pinned(ACores, FFolder->Args()), "/dev/null")) continue;
            for (int I = 0; I < 500 && FPort == 0 && FProcess->Running(); ++I) {
                if (!FetchBody(LPort, APath).empty())
                    FPort = LPort;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    uint16_t Port() const { return FPort; }
    int Pid() const { return FProcess ? FProcess->Pid() : -1; }

private:
    // The process goes before its folder.
    std::unique_ptr<TNginxFolder> FFolder;
    std::unique_ptr<test::TChildProcess> FProcess;
    uint16_t FPort = 0;
};

}  // namespace qzv::bench
