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
        WireUntilTheDispatcherLands();
    }

    uint16_t BoundPort() { return Bindings()->GetItem(0)->Port(); }

protected:
    // --- TEMPORARY: remove when the server's own dispatcher and HTTP
    // wiring are in. The few steps of the dispatcher these benchmarks take
    // (plain HTTP through the core, then the connection discarded; an
    // upgrade's head read into HeadersRequest, then the connection's read
    // loop with the handshake allowed), and the core's GET passed to
    // OnCommandGet. Nothing else here depends on them.
    void DispatchHTTPRequest(TIdContext* AContext) override {
        auto* C = dynamic_cast<TqzvWSConnectionServer*>(AContext->Data());
        if (!C || !C->HasTCPConnection() || C->Disconnected()) {
            DropTCPConnection(AContext);
            return;
        }
        try {
            if (!C->WaitForInput(10)) {
                if (C->PeerClosed()) C->DropConnection();
                return;
            }
            TIdIOHandler* H = AContext->Connection()->IOHandler();
            if (!C->Enabled() && C->HeadersRequest().Count() == 0) {
                const int32_t LAt = H->InputBuffer()->IndexOf(TIdBytes{'\r', '\n', '\r', '\n'});
                if (LAt < 0) return;
                TStringList LHead;
                const String LText = H->InputBuffer()->AsString().substr(0, size_t(LAt) + 4);
                size_t LStart = 0;
                for (size_t LPos; (LPos = LText.find("\r\n", LStart)) != String::npos; LStart = LPos + 2)
                    if (LPos > LStart) LHead.Add(LText.substr(LStart, LPos - LStart));
                if (!IsWebSocketUpgradeRequest(LHead)) {
                    DoExecuteHTTP(AContext);
                    DropTCPConnection(AContext);
                    return;
                }
                H->InputBuffer()->Remove(LAt + 4);
                for (int32_t I = 0; I < LHead.Count(); ++I) C->HeadersRequest().Add(LHead.Strings(I));
            }
            C->ReadIncomingData(true);
        } catch (const Exception&) {
            if (!C->Disconnected()) C->DropConnection();
        }
    }

private:
    void WireUntilTheDispatcherLands() {
        HTTPServer()->OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            if (OnCommandGet) OnCommandGet(C, R, W);
        };
    }
    // --- END TEMPORARY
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
