// A TCP server on the completion-port engine for the engine's tests: bound
// to 127.0.0.1 on a free port, answering every HTTP/1.1 request head with a
// fixed reply. Its task works the engine's way: it takes the one receive
// the engine announced and answers the complete heads it holds, keeping a
// partial one for the next run. It counts task runs, requests, connections
// and the times a connection's task was found running twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "foundation/server/qzvIdCustomTCPServer.h"
#include "platform/win/IoCompletionPort.h"
#include "platform/win/WinSock2.h"
#include "support/Waiting.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server_IOCP.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"

namespace qzv::test {

inline const std::string KEngineReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";

// What the task keeps per connection.
struct TEngineConnectionState : public TObject {
    std::atomic<int> Running{0};
    std::atomic<int> Runs{0};
    String ThreadNames;  // one line per run
};

struct TEngineServerCounters {
    std::atomic<int> Overlaps{0};
    std::atomic<int> Runs{0};
    std::atomic<int> Requests{0};
    TEventCounter Connects;
    TEventCounter Disconnects;  // every end, also of a connection whose task never ran
    TEventCounter ConnectedEnds;  // ends of connections that were announced
    TEventCounter RunsDone;
};

// Wires the counting HTTP task into AServer. AReply answers one request
// head (the fixed reply by default).
inline void InstallEngineTask(TIdCustomTCPServer* AServer, TEngineServerCounters& ACounters,
                              std::function<void(TIdIOHandler*)> AReply = nullptr) {
    AServer->OnConnect = [&ACounters](TIdContext* AContext) {
        AContext->SetData(new TEngineConnectionState());
        ACounters.Connects.Bump();
    };
    AServer->OnDisconnect = [&ACounters](TIdContext* AContext) {
        if (AContext->Data()) ACounters.ConnectedEnds.Bump();
        ACounters.Disconnects.Bump();
    };
    AServer->OnExecute = [&ACounters, AReply](TIdContext* AContext) {
        auto* LState = static_cast<TEngineConnectionState*>(AContext->Data());
        if (LState->Running.fetch_add(1) != 0) ++ACounters.Overlaps;
        TScopeExit LDone([&] {
            LState->Running.fetch_sub(1);
            ++ACounters.Runs;
            ACounters.RunsDone.Bump();
        });
        ++LState->Runs;
        if (TThread* LThread = TThread::CurrentThread())
            LState->ThreadNames += TThread::ThreadNameForDebugging(LThread->ThreadID()) + "\n";
        TIdIOHandler* LIO = AContext->Connection()->IOHandler();
        LIO->CheckForDataOnSource(0);
        for (;;) {
            const int32_t LEnd = LIO->InputBuffer()->IndexOf(String("\r\n\r\n"));
            if (LEnd < 0) break;
            LIO->InputBuffer()->Remove(LEnd + 4);
            ++ACounters.Requests;
            if (AReply) {
                AReply(LIO);
            } else {
                LIO->Write(String(KEngineReply));
            }
        }
    };
}

// The plain server handler with a count of the ends reported per yarn.
class TCountingServerIOHandler : public TqzvIdServerIOHandlerIOCP {
public:
    using TqzvIdServerIOHandlerIOCP::TqzvIdServerIOHandlerIOCP;
    void EndYarn(TObject* Sender, TIdYarn* AYarn) override {
        ++FReports;
        TqzvIdServerIOHandlerIOCP::EndYarn(Sender, AYarn);
    }
    int Reports() const { return FReports.load(); }

private:
    std::atomic<int> FReports{0};
};

template <class TIOHandler = TCountingServerIOHandler>
struct TEngineServer {
    TOwned<TIdCustomTCPServer> Server{new TIdCustomTCPServer()};
    TqzvIdSchedulerOfIO* Scheduler;
    TIOHandler* IO;
    TEngineServerCounters Counters;
    TEventCounter EngineErrors;

    explicit TEngineServer(int32_t AThreads = 4, int32_t AWorkOpThreads = 0) {
        Scheduler = new TqzvIdSchedulerOfIO(Server.get());
        IO = new TIOHandler(Server.get());
        IO->SetThreads(AThreads);
        IO->SetWorkOpThreads(AWorkOpThreads);
        IO->OnException = [this](TIdThread*, Exception&) { EngineErrors.Bump(); };
        Server->SetScheduler(Scheduler);
        Server->SetIOHandler(IO);
        Server->Bindings()->Add()->SetIP("127.0.0.1");
        InstallEngineTask(Server.get(), Counters);
    }
    ~TEngineServer() { Server->SetActive(false); }

    TIdSocketHandle* Binding() const { return Server->Bindings()->GetItem(0); }
    uint16_t Port() const { return Binding()->Port(); }
    size_t PostedAccepts() const { return win::PostedAcceptCount(Binding()->Handle()); }
    int32_t ActiveYarns() const { return Scheduler->ActiveYarns()->Count(); }
};

//--- Raw loopback clients ---------------------------------------------------------------------

// A blocking client socket of the stand-in's, connected to 127.0.0.1:APort.
class TRawClient {
public:
    explicit TRawClient(uint16_t APort, int32_t AReceiveBuffer = 0) {
        win::WSADATA LData;
        win::WSAStartup(0x0202, &LData);
        FSocket = win::socket(win::AF_INET, win::SOCK_STREAM, win::IPPROTO_TCP);
        if (AReceiveBuffer > 0)
            win::setsockopt(FSocket, win::SOL_SOCKET, win::SO_RCVBUF, reinterpret_cast<const char*>(&AReceiveBuffer),
                            sizeof(AReceiveBuffer));
        int32_t LTimeout = 10000;
        win::setsockopt(FSocket, win::SOL_SOCKET, win::SO_RCVTIMEO, reinterpret_cast<const char*>(&LTimeout),
                        sizeof(LTimeout));
        win::sockaddr_in LAddr{};
        LAddr.sin_family = win::AF_INET;
        LAddr.sin_port = win::htons(APort);
        LAddr.sin_addr.S_un.S_addr = win::htonl(win::INADDR_LOOPBACK);
        FConnected = win::connect(FSocket, reinterpret_cast<const win::sockaddr*>(&LAddr), sizeof(LAddr)) == 0;
    }
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;
    ~TRawClient() {
        Close();
        win::WSACleanup();
    }

    bool Connected() const { return FConnected; }
    bool Send(const std::string& AData) {
        return win::send(FSocket, AData.data(), static_cast<int>(AData.size()), 0) == static_cast<int>(AData.size());
    }
    // Reads until AText has come (true) or the peer closed or 10 s passed.
    bool ReadUntil(const std::string& AText) {
        while (FReceived.find(AText) == std::string::npos) {
            if (ReadSome() <= 0) return false;
        }
        return true;
    }
    // Reads until the peer closes: true then, false on an error or time-out.
    bool ReadToEnd() {
        for (;;) {
            const int LCount = ReadSome();
            if (LCount == 0) return true;
            if (LCount < 0) return false;
        }
    }
    // Whatever one receive gives: its count, 0 at the end, -1 on an error.
    int ReadSome() {
        char LBuffer[65536];
        const int LCount = win::recv(FSocket, LBuffer, sizeof(LBuffer), 0);
        if (LCount > 0) FReceived.append(LBuffer, static_cast<size_t>(LCount));
        return LCount < 0 ? -1 : LCount;
    }
    void ShutdownSend() { win::shutdown(FSocket, win::SD_SEND); }
    // A reset instead of an orderly close.
    void Abort() {
        win::linger LLinger = {1, 0};
        win::setsockopt(FSocket, win::SOL_SOCKET, win::SO_LINGER, reinterpret_cast<const char*>(&LLinger),
                        sizeof(LLinger));
        Close();
    }
    void Close() {
        if (FSocket != win::INVALID_SOCKET) win::closesocket(FSocket);
        FSocket = win::INVALID_SOCKET;
    }
    const std::string& Received() const { return FReceived; }
    void ClearReceived() { FReceived.clear(); }

private:
    win::SOCKET FSocket = win::INVALID_SOCKET;
    bool FConnected = false;
    std::string FReceived;
};

}  // namespace qzv::test
