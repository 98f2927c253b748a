#include "websocket/oauth/qzvHTTP_OAuth_LocalServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "ai/api/qzvHTTP_Client.h"
#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/io/qzvIdLogFileBase.h"
#include "security_http/http/qzvIdHTTPServer.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"

namespace qzv {

namespace {

//--- The log ---------------------------------------------------------------------------------

// One connection's log, with the values of the secret parameters hidden in
// both directions before the line goes to the server's file.
class TMaskedConnectionLog final : public TIdServerInterceptLogFileConnection {
public:
    explicit TMaskedConnectionLog(const std::vector<String>& ANames) : TIdServerInterceptLogFileConnection(nullptr) {
        FMask.SetNames(ANames);
    }

protected:
    void LogReceivedText(const String& ATime, const String& AData) override {
        TIdServerInterceptLogFileConnection::LogReceivedText(ATime, FMask.Received(AData));
    }
    void LogSentText(const String& ATime, const String& AData) override {
        TIdServerInterceptLogFileConnection::LogSentText(ATime, FMask.Sent(AData));
    }

private:
    TqzvLogMemberMask FMask;
};

class TMaskedServerLog final : public TqzvIdLogFileServer {
public:
    explicit TMaskedServerLog(const std::vector<String>& ANames) : TqzvIdLogFileServer(nullptr), FNames(ANames) {}

    // Null while switched off: the connection goes without a log.
    TIdConnectionIntercept* Accept(TComponent* AConnection) override {
        if (!Enabled.load(std::memory_order_acquire)) return nullptr;
        return TqzvIdLogFileServer::Accept(AConnection);
    }

    std::atomic<bool> Enabled{false};

protected:
    TIdServerInterceptLogFileConnection* NewConnectionLog() override { return new TMaskedConnectionLog(FNames); }

private:
    const std::vector<String> FNames;
};

//--- The server ----------------------------------------------------------------------------

class TOAuthLocalHTTPServer;

// The request a thread is handling, so that Stop knows it is asked from
// inside a handler of this server.
struct TServing {
    const TOAuthLocalHTTPServer* Server;
    bool StopAfterReply = false;
};
thread_local TServing* GServing = nullptr;

// How long a stop asked for by a request waits for that request's reply.
constexpr int KStopAfterReplyWaitMs = 10000;

class TOAuthLocalHTTPServer final : public TqzvHTTPOAuth_LocalServer {
public:
    explicit TOAuthLocalHTTPServer(TqzvHTTPOAuth_RequestEvent AOnRequest) : FOnRequest(std::move(AOnRequest)) {
        FServer->OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            Serve(C, R, W);
        };
    }

    ~TOAuthLocalHTTPServer() override {
        Stop();
        std::vector<std::thread> LStoppers;
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            LStoppers.swap(FStoppers);
        }
        for (std::thread& T : LStoppers) T.join();
    }

    void SetLog(bool AEnabled, const String& AFileName, const std::vector<String>& ASecretParams) override {
        std::lock_guard<std::mutex> LGuard(FLock);
        FLogEnabled = AEnabled;
        FLogFileName = AFileName;
        FLogSecrets = ASecretParams;
        if (FLog) FLog->Enabled.store(AEnabled, std::memory_order_release);
    }

    bool Active() const override { return FServer->Active() && !FStopping.load(std::memory_order_acquire); }

    void Start(const String& AIP, int32_t APort, bool ASSL, const TqzvHTTPOAuthSSL_Options& ASSLOptions) override {
        if (GServing && GServing->Server == this && FStopping.load(std::memory_order_acquire))
            throw EIdException("The local server cannot start again from a request it is stopping after.");
        std::unique_lock<std::mutex> LLock(FLock);
        FStopped.wait(LLock, [this] { return !FStopping.load(std::memory_order_acquire); });
        if (FServer->Active()) return;
        const int32_t LPort = ASSL ? ASSLOptions.Port : APort;
        if (LPort < 0 || LPort > 65535) throw EIdInvalidPortRange(Format(RSInvalidPortRange, {LPort, LPort}));
        SetUpLog();
        SetUpTLS(ASSL, ASSLOptions);
        FServer->Bindings()->Clear();
        TIdSocketHandle* LBinding = FServer->Bindings()->Add();
        LBinding->SetIP(AIP);
        LBinding->SetPort(static_cast<uint16_t>(LPort));
        try {
            FServer->SetActive(true);
        } catch (...) {
            // A failed start leaves nothing that the next one would add to.
            FServer->Bindings()->Clear();
            throw;
        }
    }

    void Stop() override {
        if (GServing && GServing->Server == this) {
            std::lock_guard<std::mutex> LGuard(FLock);
            if (!FServer->Active() || FStopping.load(std::memory_order_acquire)) return;
            FStopping.store(true, std::memory_order_release);
            GServing->StopAfterReply = true;
            return;
        }
        {
            std::unique_lock<std::mutex> LLock(FLock);
            FStopped.wait(LLock, [this] { return !FStopping.load(std::memory_order_acquire); });
            if (!FServer->Active()) return;
            FStopping.store(true, std::memory_order_release);
        }
        EndStopping();
    }

    uint16_t ListeningPort() const override {
        std::lock_guard<std::mutex> LGuard(FLock);
        if (FStopping.load(std::memory_order_acquire) || !FServer->Active()) return 0;
        return FServer->Bindings()->Count() > 0 ? FServer->Bindings()->GetItem(0)->Port() : 0;
    }

    int32_t BindingCount() const override {
        std::lock_guard<std::mutex> LGuard(FLock);
        if (FStopping.load(std::memory_order_acquire)) return 0;
        return FServer->Bindings()->Count();
    }

private:
    void Serve(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) {
        TServing LServing{this};
        TServing* LOuter = GServing;
        GServing = &LServing;
        try {
            FOnRequest(AContext, ARequestInfo, AResponseInfo);
        } catch (...) {
            GServing = LOuter;
            if (LServing.StopAfterReply) StopOnAnotherThread(AContext);
            throw;
        }
        GServing = LOuter;
        if (!LServing.StopAfterReply) return;
        // The reply goes out as usual, then the connection ends.
        AResponseInfo->SetCloseConnection(true);
        StopOnAnotherThread(AContext);
    }

    // Stopping waits for every connection thread, this one included. It
    // begins once this connection has written its reply and left the
    // server (its thread then touches nothing the stop ends), or after
    // KStopAfterReplyWaitMs.
    void StopOnAnotherThread(TIdContext* AContext) {
        std::lock_guard<std::mutex> LGuard(FLock);
        FStoppers.emplace_back([this, AContext] {
            const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KStopAfterReplyWaitMs);
            while (std::chrono::steady_clock::now() < LDeadline) {
                {
                    TThreadListLock LContexts(*FServer->Contexts());
                    if (LContexts->IndexOf(AContext) < 0) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EndStopping();
        });
    }

    // With FStopping set and FLock free: handlers that stop or read the
    // port meanwhile must not wait for it.
    void EndStopping() {
        FServer->SetActive(false);
        std::lock_guard<std::mutex> LGuard(FLock);
        FServer->Bindings()->Clear();
        FStopping.store(false, std::memory_order_release);
        FStopped.notify_all();
    }

    // Under FLock, with the server inactive: a new log when the file
    // changed (none is written to then).
    void SetUpLog() {
        if (!FLogEnabled && !FLog) return;
        if (!FLog || FLog->Filename() != FLogFileName || FLogSecretsInUse != FLogSecrets) {
            FServer->SetIntercept(nullptr);
            FLog.reset(new TMaskedServerLog(FLogSecrets));
            FLog->SetFilename(FLogFileName);
            FLogSecretsInUse = FLogSecrets;
            FServer->SetIntercept(FLog.get());
        }
        FLog->Enabled.store(FLogEnabled, std::memory_order_release);
    }

    // Under FLock, with the server inactive.
    void SetUpTLS(bool ASSL, const TqzvHTTPOAuthSSL_Options& ASSLOptions) {
        if (!ASSL) {
            if (FTLS) {
                FServer->SetIOHandler(nullptr);
                FTLS.reset();
            }
            return;
        }
        if (!FTLS) FTLS.reset(new TIdServerIOHandlerSSLOpenSSL(nullptr));
        TIdSSLOptions* LOptions = FTLS->SSLOptions();
        LOptions->CertFile = ASSLOptions.CertFile;
        LOptions->KeyFile = ASSLOptions.KeyFile;
        LOptions->RootCertFile = ASSLOptions.RootCertFile;
        const String LPassword = ASSLOptions.Password;
        FTLS->OnGetPassword = [LPassword](String& APassword) { APassword = LPassword; };
        FServer->SetIOHandler(FTLS.get());
    }

    TqzvHTTPOAuth_RequestEvent FOnRequest;
    mutable std::mutex FLock;
    std::condition_variable FStopped;
    // A stop is under way: set under FLock, cleared under it when the
    // server has stopped.
    std::atomic<bool> FStopping{false};
    std::vector<std::thread> FStoppers;
    bool FLogEnabled = false;
    String FLogFileName;
    std::vector<String> FLogSecrets;
    std::vector<String> FLogSecretsInUse;
    // Declared before the server, which refers to them until it goes.
    TOwned<TMaskedServerLog> FLog;
    TOwned<TIdServerIOHandlerSSLOpenSSL> FTLS;
    TOwned<TIdHTTPServer> FServer{new TIdHTTPServer(nullptr)};
};

}  // namespace

std::unique_ptr<TqzvHTTPOAuth_LocalServer> NewOAuthLocalHTTPServer(TqzvHTTPOAuth_RequestEvent AOnRequest) {
    return std::make_unique<TOAuthLocalHTTPServer>(std::move(AOnRequest));
}

}  // namespace qzv
