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
    if (aServer) FServer = aServer->ServerGuard();
    SetFreeOnTerminate(true);
    TThread::Start();
}

void TServerThread::Start(TqzvWSServer_Net_Base* aServer) { new TServerThread("start", aServer); }
void TServerThread::Stop(TqzvWSServer_Net_Base* aServer) { new TServerThread("stop", aServer); }
void TServerThread::ReStart(TqzvWSServer_Net_Base* aServer) { new TServerThread("restart", aServer); }

void TServerThread::Execute() {
    NameThreadForDebugging(FName);
    if (!FServer) return;
    if (FMethod == "start" || FMethod == "stop") {
        // The guard's lock keeps the component alive for the change.
        std::lock_guard<std::mutex> L(FServer->Lock);
        TqzvWSServer_Net_Base* LServer = FServer->Server;
        if (!LServer || !LServer->AssignedCS()) return;
        LServer->EnterCS();
        TScopeExit LLeave([LServer] { LServer->LeaveCS(); });
        try {
            LServer->SetActive(FMethod == "start");
        } catch (Exception& E) {
            LServer->DoNotifyException(E.Message(), &E);
        }
    } else if (FMethod == "restart") {
        auto LActive = [this](bool& AActive) {
            std::lock_guard<std::mutex> L(FServer->Lock);
            if (!FServer->Server) return false;
            AActive = FServer->Server->Active();
            return true;
        };
        bool LIsActive = false;
        if (!LActive(LIsActive)) return;
        if (LIsActive) {
            {
                std::lock_guard<std::mutex> L(FServer->Lock);
                if (!FServer->Server) return;
                new TServerThread("stop", FServer->Server);
            }
            while (LActive(LIsActive) && LIsActive) std::this_thread::sleep_for(std::chrono::milliseconds(KRestartPollMs));
        }
        std::lock_guard<std::mutex> L(FServer->Lock);
        if (FServer->Server) new TServerThread("start", FServer->Server);
    }
}

}  // namespace qzv
