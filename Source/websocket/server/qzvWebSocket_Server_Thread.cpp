// Start, stop and restart of a server component off the caller's thread.
#include <chrono>
#include <thread>

#include "platform/rtl/SysUtils.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// A restart waits for the stop in steps of this many milliseconds.
constexpr int32_t KRestartPollMs = 1;

}  // namespace

TServerThread::TServerThread(const String& aMethod, TqzvWSServer_Net_Base* aServer)
    : TThread(true), FMethod(aMethod), FName("TServerThread " + aMethod) {
    // The ticket is drawn on the caller's thread under the guard's lock, so turns follow the order
    // of the calls and not the order in which the threads get to run. Without a server, FServer
    // stays empty and Execute does nothing.
    if (aServer) {
        FServer = aServer->ServerGuard();
        std::lock_guard<std::mutex> L(FServer->Lock);
        FTicket = FServer->NextTicket++;
    }
    // Must be set before the thread starts: once running it may end at any moment, and nobody
    // keeps the pointer to free it.
    SetFreeOnTerminate(true);
    TThread::Start();
}

// For callers that already hold the guard's lock and drew the ticket themselves; locking the mutex
// again here on the same thread would be undefined.
TServerThread::TServerThread(const String& aMethod, std::shared_ptr<TqzvWSServerGuard> aGuard, uint64_t aTicket)
    : TThread(true), FServer(std::move(aGuard)), FTicket(aTicket), FMethod(aMethod),
      FName("TServerThread " + aMethod) {
    SetFreeOnTerminate(true);
    TThread::Start();
}

void TServerThread::Start(TqzvWSServer_Net_Base* aServer) { new TServerThread("start", aServer); }
void TServerThread::Stop(TqzvWSServer_Net_Base* aServer) { new TServerThread("stop", aServer); }
void TServerThread::ReStart(TqzvWSServer_Net_Base* aServer) { new TServerThread("restart", aServer); }

void TServerThread::Execute() {
    NameThreadForDebugging(FName);
    if (FServer) Run();
}

void TServerThread::Run() {
    TqzvWSServerGuard& G = *FServer;
    std::unique_lock<std::mutex> L(G.Lock);
    // The wait gives up the lock until this ticket is served. Every path below must pass the turn
    // once, or all later tickets would wait forever.
    G.Turn.wait(L, [&] { return G.Serving == FTicket; });
    auto LPassTurn = [&] {
        ++G.Serving;
        G.Turn.notify_all();
    };
    TqzvWSServer_Net_Base* LServer = G.Server;
    // The guard outlives the component. With the component gone the turn still passes, so the
    // threads queued behind can finish too.
    if (!LServer) return LPassTurn();
    if (FMethod == "start" || FMethod == "stop") {
        // The guard's lock keeps the component alive for the change.
        if (LServer->AssignedCS()) {
            LServer->EnterCS();
            TScopeExit LLeave([LServer] { LServer->LeaveCS(); });
            try {
                LServer->SetActive(FMethod == "start");
            } catch (Exception& E) {
                LServer->DoNotifyException(E.Message(), &E);
            }
        }
        return LPassTurn();
    }
    if (FMethod != "restart") return LPassTurn();
    if (!LServer->Active()) {
        new TServerThread("start", FServer, G.NextTicket++);
        return LPassTurn();
    }
    // For example, a restart with ticket 5 may queue the stop as 6 and move Serving on to 6. The
    // start draws its ticket only after the component reads as inactive, so it cannot overtake the
    // stop.
    new TServerThread("stop", FServer, G.NextTicket++);
    // The stop's turn comes after this one: no lock while waiting.
    LPassTurn();
    L.unlock();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(KRestartPollMs));
        std::lock_guard<std::mutex> LPoll(G.Lock);
        if (!G.Server) return;
        if (!G.Server->Active()) {
            new TServerThread("start", FServer, G.NextTicket++);
            return;
        }
    }
}

}  // namespace qzv
