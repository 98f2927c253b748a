// Our WebSocket/HTTP server as the server benchmarks run it, each in a
// process of its own (the benchmark program started again with
// "--serve ..."), so that its processor time and memory are its own:
//
//   engine "default"  the network library's handler, a thread per
//                     connection;
//   engine "iocp"     the completion-port engine with a fixed number of
//                     engine threads and no work-operation threads.
//
// It listens on 127.0.0.1 with the given backlog, prints its port and
// serves until it is stopped: WebSocket text messages come back as they
// came, and every GET is answered with the body given (HTTP keep-alive
// on).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/base/qzvWebSocket_Helpers.h"
#include "websocket/server/qzvWebSocket_Server.h"
#include "support/ChildProcess.h"

namespace qzv::bench {

struct TBenchServerSettings {
    TwsIOHandler Engine = iohDefault;
    int32_t EngineThreads = 4;
    int32_t Backlog = 511;
    std::string Body;
};

class TBenchWSHTTPServer : public TqzvWSHTTPServer {
public:
    explicit TBenchWSHTTPServer(const TBenchServerSettings& ASettings) {
        TIdSocketHandle* LBinding = Bindings()->Add();
        LBinding->SetIP("127.0.0.1");
        LBinding->SetPort(0);
        TCPServer()->SetListenQueue(ASettings.Backlog);
        IOHandlerOptions().IOHandlerType = ASettings.Engine;
        IOHandlerOptions().IOCP.IOCPThreads = ASettings.EngineThreads;
        IOHandlerOptions().IOCP.WorkOpThreads = 0;
        SetKeepAlive(true);
        SetNotifyEvents(neNoSync);
        OnMessage = [](TqzvWSConnection* C, const String& AText) { C->WriteData(AText); };
        OnCommandGet = [Body = ASettings.Body](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
            W->SetContentType("text/plain");
            W->SetContentText(Body);
        };
    }

    uint16_t BoundPort() { return Bindings()->GetItem(0)->Port(); }
};

// Runs the server until the process is stopped; prints its port first.
// Engines: "default", "iocp".
[[noreturn]] inline void ServeBenchServer(const std::string& AEngine, const std::string& ABody, int32_t ABacklog) {
    TBenchServerSettings S;
    S.Engine = AEngine == "iocp" ? iohIOCP : iohDefault;
    S.Body = ABody;
    S.Backlog = ABacklog;
    TOwned<TBenchWSHTTPServer> LServer(new TBenchWSHTTPServer(S));
    LServer->SetActive(true);
    std::printf("%d\n", LServer->BoundPort());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The node program of these benchmarks with its arguments.
inline std::vector<std::string> NodeBench(std::vector<std::string> AArgs) {
    AArgs.insert(AArgs.begin(), {"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "/usr/bin/node",
                                 std::string(QZV_BENCH_DIR) + "/ws_server_bench.js"});
    return AArgs;
}

// A server under measure in a process of its own, which prints its port
// first.
class TServerProcess {
public:
    TServerProcess(std::string AName, const std::vector<std::string>& AArgs) : FName(std::move(AName)) {
        if (FProcess.Start(AArgs)) FPort = static_cast<uint16_t>(std::atoi(FProcess.ReadLine(30000).c_str()));
    }
    const std::string& Name() const { return FName; }
    // 0 when it did not come up.
    uint16_t Port() const { return FPort; }
    int Pid() const { return FProcess.Pid(); }
    bool Running() { return FProcess.Running(); }

private:
    std::string FName;
    test::TChildProcess FProcess;
    uint16_t FPort = 0;
};

}  // namespace qzv::bench
