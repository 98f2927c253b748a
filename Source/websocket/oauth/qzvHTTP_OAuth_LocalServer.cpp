/*
 * Runs the local redirect server so that one of its own requests can ask it to stop without the
 * stop waiting for itself. DispatchHTTPRequest marks the thread of each pass in GServing;
 * SetActive(false) called on such a thread only sets FStopping and a flag in that mark. When the
 * pass is over, StopAfterPass starts a thread that waits for the connection to go and then calls
 * EndStopping. Elsewhere, SetActive first waits for such a stop and then starts or stops the
 * server itself. FLock guards FStopping and the list of threads, but is free while the base server
 * stops.
 */
#include "websocket/oauth/qzvHTTP_OAuth_LocalServer.h"

#include <chrono>

#include "ai/api/qzvHTTP_Client.h"
#include "foundation/core/qzvIdExceptionCore.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

//--- The log ---------------------------------------------------------------------------------

// One connection's log, with the values of the secret parameters hidden in
// both directions before the server log's own masks.
class TRedirectConnectionLog final : public TqzvWSIdLogFileServerConnection {
public:
    explicit TRedirectConnectionLog(const std::vector<String>& ANames) : TqzvWSIdLogFileServerConnection(nullptr) {
        FMask.SetNames(ANames);
    }

protected:
    void LogReceivedText(const String& ATime, const String& AData) override {
        TqzvWSIdLogFileServerConnection::LogReceivedText(ATime, FMask.Received(AData));
    }
    void LogSentText(const String& ATime, const String& AData) override {
        TqzvWSIdLogFileServerConnection::LogSentText(ATime, FMask.Sent(AData));
    }

private:
    TqzvLogMemberMask FMask;
};

class TRedirectLog final : public TqzvWSIdLogFileServer {
public:
    explicit TRedirectLog(const std::vector<String>& ANames) : FNames(ANames) {}

protected:
    TqzvWSIdLogFileServerConnection* NewConnectionLog() override { return new TRedirectConnectionLog(FNames); }

private:
    const std::vector<String> FNames;
};

//--- Stops asked for by a request --------------------------------------------------------------

// The pass a thread runs, so that a stop knows it is asked for from inside
// a request of this server.
struct TServing {
    const TqzvHTTPOAuth_LocalServer* Server;
    bool StopAfterPass = false;
};
// Null while the thread runs no pass. All servers share this one pointer for each thread, which is
// why InRequest also compares Server: a handler of one server that stops another takes the
// ordinary, waiting way.
thread_local TServing* GServing = nullptr;

// How long a stop asked for by a request waits for its connection to go.
constexpr int KStopAfterPassWaitMs = 10000;
constexpr int KStopAfterPassPollMs = 2;

}  // namespace

TqzvHTTPOAuth_LocalServer::TqzvHTTPOAuth_LocalServer(std::vector<String> ALogSecretParams)
    : TqzvWSHTTPServer(nullptr), FLogSecretParams(std::move(ALogSecretParams)) {}

void TqzvHTTPOAuth_LocalServer::BeforeDestruction() {
    // The stopper threads use this object, and destroying a std::thread that is still joinable
    // ends the program, so both calls come before the base is taken down.
    SetActive(false);
    JoinStoppers();
    TqzvWSHTTPServer::BeforeDestruction();
}

bool TqzvHTTPOAuth_LocalServer::Active() {
    return TqzvWSHTTPServer::Active() && !FStopping.load(std::memory_order_acquire);
}

bool TqzvHTTPOAuth_LocalServer::InRequest() const { return GServing && GServing->Server == this; }

void TqzvHTTPOAuth_LocalServer::WaitForStop() {
    if (InRequest()) {
        // Waiting here would never succeed in time: the stop waits for this request's connection
        // to leave, and the request would wait for the stop.
        if (FStopping.load(std::memory_order_acquire)) throw EIdException(RSOAuthLocalServerRestartInRequest);
        return;
    }
    {
        std::unique_lock<std::mutex> LLock(FLock);
        FStopped.wait(LLock, [this] { return !FStopping.load(std::memory_order_acquire); });
    }
    JoinStoppers();
}

void TqzvHTTPOAuth_LocalServer::SetActive(bool AValue) {
    if (InRequest()) {
        std::lock_guard<std::mutex> LGuard(FLock);
        if (FStopping.load(std::memory_order_acquire)) {
            if (AValue) throw EIdException(RSOAuthLocalServerRestartInRequest);
            return;
        }
        // A request runs, so the server does: only a stop changes it.
        if (AValue || !TqzvWSHTTPServer::Active()) return;
        FStopping.store(true, std::memory_order_release);
        // Only the request that turns FStopping on gets here, so one stop starts one thread,
        // however many handlers ask for it.
        GServing->StopAfterPass = true;
        return;
    }
    {
        std::unique_lock<std::mutex> LLock(FLock);
        FStopped.wait(LLock, [this] { return !FStopping.load(std::memory_order_acquire); });
        if (AValue) {
            // FLock is held during the start, so no stop can begin until the start has returned or
            // raised.
            TqzvWSHTTPServer::SetActive(true);
        } else {
            FStopping.store(true, std::memory_order_release);
        }
    }
    JoinStoppers();
    if (!AValue) EndStopping();
}

void TqzvHTTPOAuth_LocalServer::DispatchHTTPRequest(TIdContext* AContext) {
    TServing LServing{this};
    TServing* LOuter = GServing;
    GServing = &LServing;
    try {
        TqzvWSHTTPServer::DispatchHTTPRequest(AContext);
    } catch (...) {
        GServing = LOuter;
        // A handler that raises still gets the stop it asked for. Otherwise FStopping would stay
        // set, and each later start or stop from elsewhere would wait without end.
        if (LServing.StopAfterPass) StopAfterPass(AContext);
        throw;
    }
    GServing = LOuter;
    if (LServing.StopAfterPass) StopAfterPass(AContext);
}

TqzvWSIdLogFileServer* TqzvHTTPOAuth_LocalServer::CreateInterceptLogFile() {
    return new TRedirectLog(FLogSecretParams);
}

void TqzvHTTPOAuth_LocalServer::StopAfterPass(TIdContext* AContext) {
    std::lock_guard<std::mutex> LGuard(FLock);
    FStoppers.emplace_back([this, AContext] {
        const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KStopAfterPassWaitMs);
        while (std::chrono::steady_clock::now() < LDeadline) {
            {
                TThreadListLock LContexts(*TCPServer()->Contexts());
                // AContext is only compared as a pointer, since the connection may already be
                // freed. The list's lock is let go before each sleep so that the connection can
                // remove itself. After 10000 ms the stop goes ahead even if the connection is
                // still listed.
                if (LContexts->IndexOf(AContext) < 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(KStopAfterPassPollMs));
        }
        // Nobody waits for this thread's outcome: a failure goes where
        // the server's own failures without a connection go.
        try {
            EndStopping();
        } catch (Exception& E) {
            DoNotifyException(E.Message(), &E);
        }
    });
}

void TqzvHTTPOAuth_LocalServer::EndStopping() {
    // Runs also when the base's stop raises, so that waiting threads are woken in either case. The
    // bindings go before FStopping is cleared: a start that was waiting cannot find the old ones.
    TScopeExit LEnded([this] {
        std::lock_guard<std::mutex> LGuard(FLock);
        Bindings()->Clear();
        FStopping.store(false, std::memory_order_release);
        FStopped.notify_all();
    });
    TqzvWSHTTPServer::SetActive(false);
}

void TqzvHTTPOAuth_LocalServer::JoinStoppers() {
    std::vector<std::thread> LStoppers;
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        LStoppers.swap(FStoppers);
    }
    // Joined without FLock, because a stopper needs it to finish EndStopping. The swap gives each
    // thread to one caller, so none is joined twice.
    for (std::thread& T : LStoppers) T.join();
}

}  // namespace qzv
