// The server component: construction, activation (TLS, I/O handler and
// scheduler), the thread pool, and the listener's start and stop hooks.

#include "ai/api/qzvHTTP_Client.h"
#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/sockets/qzvIdStack.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server_IOCP.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server_OpenSSL_IOCP.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// Being noreturn, it can end a switch case without a break; the EPOLL case in CreateSSLHandler
// would otherwise run on into the default one.
[[noreturn]] void RaiseNotAvailable(const char* AName) {
    throw Exception(Format(RSIOHandlerNotAvailable, {String(AName)}));
}

}  // namespace

TqzvWSServer_Net_Base::TqzvWSServer_Net_Base(TComponent* AOwner)
    : TqzvWSComponent_Server(AOwner), FGuard(std::make_shared<TqzvWSServerGuard>()) {
    // The guard is held by a shared pointer and points back here. Code that keeps the guard can
    // outlive the server and finds null once the pointer has been cleared under the lock.
    FGuard->Server = this;
    // Takes effect only when the thread pool scheduler is in use; SetActive copies it over at each
    // activation.
    FThreadPoolOptions.PoolSize = 32;
    FAuthentication.URL.Enabled = true;
    FAuthentication.Session.Enabled = true;
    FAuthentication.Basic.Enabled = false;
    FFallBack.Flash.Enabled = false;
    FFallBack.ServerSentEvents.Enabled = false;
    FLoadBalancer.Enabled = false;
    Extensions().SetMode(appServer);
    FQueueOptions.Text.Level = qmNone;
    FQueueOptions.Binary.Level = qmNone;
    FQueueOptions.Ping.Level = qmNone;
    FHTTP2Options.Enabled = false;
    FMaxReadBufferSize = 1024000;
}

// Nothing is left to do here: the teardown that depends on order has its place in
// BeforeDestruction.
TqzvWSServer_Net_Base::~TqzvWSServer_Net_Base() = default;

void TqzvWSServer_Net_Base::MarkDestroying() {
    {
        // A TServerThread that runs now finishes first; later ones find
        // nothing.
        std::lock_guard<std::mutex> L(FGuard->Lock);
        FGuard->Server = nullptr;
    }
    // The inherited call comes after the guard's lock has been released, so it does not run with
    // that lock held.
    TqzvWSComponent_Server::MarkDestroying();
}

// Takes the server down in order: cut off the guard, stop the listener, detach its helpers, then
// free them. Freeing a helper before it is detached would leave the listener with a dangling
// pointer.
void TqzvWSServer_Net_Base::BeforeDestruction() {
    {
        // Also for a component freed without MarkDestroying.
        std::lock_guard<std::mutex> L(FGuard->Lock);
        FGuard->Server = nullptr;
    }
    if (TIdCustomTCPServer* LServer = TCPServer()) {
        // A failure to stop is swallowed so that the detaching and freeing below still happen.
        try {
            LServer->SetActive(false);
        } catch (const Exception&) {
        }
        LServer->SetIntercept(nullptr);
        LServer->SetIOHandler(nullptr);
        LServer->SetScheduler(nullptr);
    }
    // Its events point here.
    FClientLoadBalancer.reset();
    TqzvWSComponent_Server::BeforeDestruction();
    // These are freed only after the inherited teardown has run, and by then the listener no
    // longer refers to them.
    FHandlerSSL.reset();
    FHandlerIOCP.reset();
    FSchedulerIO.reset();
    FSchedulerThreadPool.reset();
    FInterceptLogFile.reset();
}

// While the component loads, the setters only store their values; here the stored values are
// applied. The thread pool comes first because activation sizes that scheduler and decides whether
// it stays.
void TqzvWSServer_Net_Base::Loaded() {
    TqzvWSComponent_Server::Loaded();
    if (FThreadPool != ThreadPool()) SetThreadPool(FThreadPool);
    if (FActive != Active()) SetActive(FActive);
}

//--- Properties ---------------------------------------------------------------------------

bool TqzvWSServer_Net_Base::Active() {
    // At design time and while loading, the stored wish is returned; at run time the listener's
    // real state is, which can differ from FActive.
    if (IsDesigning() || IsLoading()) return FActive;
    return TCPServer()->Active();
}

// Start, Stop and ReStart hand the work to TServerThread, while SetActive does it in the calling
// thread.
void TqzvWSServer_Net_Base::Start() { TServerThread::Start(this); }
void TqzvWSServer_Net_Base::Stop() { TServerThread::Stop(this); }
void TqzvWSServer_Net_Base::ReStart() { TServerThread::ReStart(this); }

uint16_t TqzvWSServer_Net_Base::Port() { return TCPServer()->DefaultPort(); }
void TqzvWSServer_Net_Base::SetPort(uint16_t AValue) { TCPServer()->SetDefaultPort(AValue); }

TqzvWSServerGroups& TqzvWSServer_Net_Base::Groups() {
    // Created on first use. With call_once, threads that arrive together share one object, and if
    // creation throws, the next caller tries again.
    std::call_once(FGroupsMade, [this] { FGroups = MakeOwned<TqzvWSServerGroups>(); });
    return *FGroups;
}

TqzvWSThrottle& TqzvWSServer_Net_Base::Throttle() {
    std::call_once(FThrottleMade, [this] { FThrottle = MakeOwned<TqzvWSThrottle>(); });
    return *FThrottle;
}

String TqzvWSServer_Net_Base::WatchDogMonitorSecret() {
    // Returns a copy made under the lock, since starting and stopping the listener rewrite the
    // string.
    std::lock_guard<std::mutex> L(FSecretLock);
    return FWatchDogMonitorSecret;
}

// At run time the answer comes from the scheduler actually attached, so it is false if
// ChooseScheduler has replaced the pool, even when FThreadPool is still true.
bool TqzvWSServer_Net_Base::ThreadPool() {
    if (IsLoading() || IsDesigning()) return FThreadPool;
    return dynamic_cast<TIdSchedulerOfThreadPool*>(TCPServer()->Scheduler()) != nullptr;
}

void TqzvWSServer_Net_Base::SetThreadPool(bool AValue) {
    FThreadPool = AValue;
    if (IsLoading() || IsDesigning()) return;
    TIdCustomTCPServer* LServer = TCPServer();
    // Setting the same value twice changes nothing: the pool is created only if absent and dropped
    // only if present.
    if (AValue && !FSchedulerThreadPool) {
        FSchedulerThreadPool = MakeOwned<TIdSchedulerOfThreadPool>();
        LServer->SetScheduler(FSchedulerThreadPool.get());
    } else if (!AValue && FSchedulerThreadPool) {
        // The listener lets go of the pool before it is freed. If another scheduler has been
        // attached meanwhile, that one stays.
        if (LServer->Scheduler() == FSchedulerThreadPool.get()) LServer->SetScheduler(nullptr);
        FSchedulerThreadPool.reset();
    }
}

//--- Activation ----------------------------------------------------------------------------

void TqzvWSServer_Net_Base::SetActive(bool AValue) {
    // Only remembered here; Loaded applies it once all the other properties have been read.
    if (IsLoading() || IsDesigning()) {
        FActive = AValue;
        return;
    }
    TIdCustomTCPServer* LServer = TCPServer();
    // Activating a running server does nothing, so changed TLS, log or handler options wait for a
    // stop and a new start.
    if (AValue && LServer->Active()) return;
    if (AValue) {
        PrepareSSL();
        // Both tests are needed: ChooseScheduler frees the pool for IOCP while FThreadPool stays
        // true.
        if (FThreadPool && FSchedulerThreadPool) {
            FSchedulerThreadPool->SetMaxThreads(FThreadPoolOptions.MaxThreads);
            FSchedulerThreadPool->SetPoolSize(FThreadPoolOptions.PoolSize);
        }
        if (LogFile().Enabled) {
            // The intercept is created once and reused. Its settings are refreshed at each
            // activation, and turning the log off merely detaches it.
            if (!FInterceptLogFile) FInterceptLogFile.reset(CreateInterceptLogFile());
            FInterceptLogFile->SetFilename(LogFile().FileName);
            FInterceptLogFile->SetUnMaskFrames(LogFile().UnMaskFrames);
            FInterceptLogFile->SetReplaceCRLF(false);
            LServer->SetIntercept(FInterceptLogFile.get());
        } else {
            LServer->SetIntercept(nullptr);
        }
        // Runs after PrepareSSL, since with TLS on the handler attached there is the one to keep.
        ChooseIOHandler();
        ChooseScheduler();
    }
    // An activation with a running listener has already returned above, so this branch serves a
    // stop: the clients are disconnected before the listener closes. The other branch clears
    // timers that may remain from an earlier run.
    if (LServer->Active()) {
        DisconnectAll();
    } else {
        StopHeartBeat();
        StopHeartBeatTimeout();
        StopConnectionsFree();
    }
    LServer->SetUseNagle(FUseNagle);
    LServer->SetDefaultPort(LServer->DefaultPort());
    LServer->SetActive(AValue);
    // Asks the listener and not AValue, so the timers and the watchdog follow the state that was
    // really reached. If SetActive throws, none of this runs.
    if (LServer->Active()) {
        StartHeartBeat();
        StartHeartBeatTimeout();
        StartConnectionsFree();
        SetWatchDogEnabled(WatchDog().Enabled);
        if (WatchDog().Enabled) StartWatchDog();
    } else {
        SetWatchDogEnabled(false);
        StopWatchDog();
        StopConnectionsFree();
        StopHeartBeatTimeout();
        StopHeartBeat();
    }
}

// The caller takes ownership of the returned object by putting it in FInterceptLogFile.
TqzvWSIdLogFileServer* TqzvWSServer_Net_Base::CreateInterceptLogFile() { return new TqzvWSIdLogFileServer(); }

void TqzvWSServer_Net_Base::PrepareSSL() {
    TIdCustomTCPServer* LServer = TCPServer();
    if (FSSL) {
        // The handler is built once and kept across restarts. Options applied only in
        // CreateSSLHandler, such as version, ciphers and verification, therefore stay as they were
        // until TLS has been switched off for one activation and the handler rebuilt.
        if (!FHandlerSSL) {
            FHandlerSSL.reset(CreateSSLHandler(sslServer));
            LServer->SetIOHandler(FHandlerSSL.get());
        }
        // Certificate paths are copied at every activation, so new ones take effect on a restart.
        // A handler of another class, supplied by the event, is left with its own settings.
        if (auto* LOpenSSL = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(FHandlerSSL.get())) {
            LOpenSSL->SSLOptions()->CertFile = FSSLOptions.CertFile;
            LOpenSSL->SSLOptions()->KeyFile = FSSLOptions.KeyFile;
            LOpenSSL->SSLOptions()->RootCertFile = FSSLOptions.RootCertFile;
        }
        if (LServer->IOHandler() != FHandlerSSL.get()) LServer->SetIOHandler(FHandlerSSL.get());
    } else if (FHandlerSSL && !IsDesigning()) {
        // Detached first, because the reset below frees the handler.
        if (LServer->IOHandler() == FHandlerSSL.get()) LServer->SetIOHandler(nullptr);
        FHandlerSSL.reset();
    }
}

TIdServerIOHandlerSSLBase* TqzvWSServer_Net_Base::CreateSSLHandler(TwsSSLHandler aType) {
    TIdServerIOHandlerSSLBase* LHandler = nullptr;
    if (OnSSLGetHandler) OnSSLGetHandler(this, aType, LHandler);
    // A handler supplied by the event is returned as it is: no options, callbacks or
    // OnSSLAfterCreateHandler are applied to it. FHandlerSSL then owns it, so the event must not
    // free it.
    if (LHandler) return LHandler;

    const TqzvWSIOHandler_IOCP_Options& LIOCP = FIOHandlerOptions.IOCP;
    TIdServerIOHandlerSSLOpenSSL* LOpenSSL = nullptr;
    switch (FIOHandlerOptions.IOHandlerType) {
        case iohIOCP: {
            auto* L = new TqzvIdServerIOHandlerOpenSSLIOCP(nullptr);
            L->SetThreads(LIOCP.IOCPThreads);
            L->SetWorkOpThreads(LIOCP.WorkOpThreads);
            L->SetTimeOut(LIOCP.TimeOut);
            L->SetAcceptExMultiplier(LIOCP.AcceptExMultiplier);
            L->SetIO(true);
            LOpenSSL = L;
            break;
        }
        case iohEPOLL: RaiseNotAvailable("EPOLL");
        case iohDefault: LOpenSSL = new TIdServerIOHandlerSSLOpenSSL(nullptr); break;
    }
    // This callback and the ALPN one capture this, so the handler must not be used after the
    // server is gone; BeforeDestruction detaches and frees it.
    LOpenSSL->OnGetPassword = [this](String& APassword) { DoSSLGetPassword(APassword); };
    ApplyTlsLibraryOptions(FSSLOptions.OpenSSL_Options);

    TIdSSLOptions& O = *LOpenSSL->SSLOptions();
    switch (FSSLOptions.Version) {
        case tls1_0: O.SetMethod(sslvTLSv1); break;
        case tls1_1: O.SetMethod(sslvTLSv1_1); break;
        case tls1_2: O.SetMethod(sslvTLSv1_2); break;
        case tls1_3: O.SetMethod(sslvTLSv1_3); break;
        // Negotiated among the versions still considered safe.
        case tlsUndefined: O.SetSSLVersions(TIdSSLVersions{sslvTLSv1_2, sslvTLSv1_3}); break;
    }
    O.Mode = sslmServer;
    // An explicit cipher list wins over the ECDHE switch. With neither set, the handler keeps its
    // own default.
    if (!FSSLOptions.OpenSSL_Options.CipherList.empty())
        O.CipherList = FSSLOptions.OpenSSL_Options.CipherList;
    else if (FSSLOptions.OpenSSL_Options.ECDHE)
        O.CipherList = KqzvECDHECipherList;
    if (FSSLOptions.VerifyCertificate) {
        // Asking for the peer's certificate alone does not refuse a client that sends none; in
        // OpenSSL that takes the fail flag as well.
        TIdSSLVerifyModeSet LMode{sslvrfPeer};
        if (FSSLOptions.VerifyCertificate_Options.FailIfNoCertificate) LMode.Include(sslvrfFailIfNoPeerCert);
        if (FSSLOptions.VerifyCertificate_Options.VerifyClientOnce) LMode.Include(sslvrfClientOnce);
        O.VerifyMode = LMode;
        // A negative depth means not set and leaves the handler's default; 0 is a real value and
        // is applied.
        if (FSSLOptions.VerifyDepth >= 0) O.VerifyDepth = FSSLOptions.VerifyDepth;
    } else {
        O.VerifyMode = TIdSSLVerifyModeSet{};
    }
    LOpenSSL->OnALPNSelect = [this](TObject* Sender, TStringList* aProtocols, String& aProtocol) {
        DoSSLALPNSelect(Sender, aProtocols, aProtocol);
    };
    // Called last, so the event can override anything set above.
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, LOpenSSL);
    return LOpenSSL;
}

void TqzvWSServer_Net_Base::ChooseIOHandler() {
    // With TLS, PrepareSSL has already attached the handler for the chosen I/O type.
    if (FSSL) return;
    TIdCustomTCPServer* LServer = TCPServer();
    switch (FIOHandlerOptions.IOHandlerType) {
        case iohDefault:
            if (LServer->IOHandler()) {
                TIdServerIOHandler* LOld = LServer->IOHandler();
                // Read before the handler is detached, while the flag still describes the old one.
                // It decides who frees it: an implicit handler is not freed here, FHandlerIOCP and
                // FHandlerSSL free their own, and any other is freed directly.
                const bool LImplicit = LServer->ImplicitIOHandler();
                LServer->SetIOHandler(nullptr);
                if (LOld == FHandlerIOCP.get())
                    FHandlerIOCP.reset();
                else if (!LImplicit && LOld != FHandlerSSL.get())
                    LOld->Free();
            }
            break;
        case iohIOCP: {
            auto* LIOCP = dynamic_cast<TqzvIdServerIOHandlerIOCP*>(LServer->IOHandler());
            // An IOCP handler already attached is kept, and only its options are refreshed below.
            if (!LIOCP) {
                TIdServerIOHandler* LOld = LServer->IOHandler();
                const bool LImplicit = LServer->ImplicitIOHandler();
                LServer->SetIOHandler(nullptr);
                // The previous FHandlerIOCP is left out because the reset just below frees it;
                // freeing it here too would be a double free.
                if (LOld && !LImplicit && LOld != FHandlerSSL.get() && LOld != FHandlerIOCP.get()) LOld->Free();
                LIOCP = new TqzvIdServerIOHandlerIOCP(nullptr);
                FHandlerIOCP.reset(LIOCP);
                LServer->SetIOHandler(LIOCP);
            }
            const TqzvWSIOHandler_IOCP_Options& O = FIOHandlerOptions.IOCP;
            LIOCP->SetThreads(O.IOCPThreads);
            LIOCP->SetWorkOpThreads(O.WorkOpThreads);
            LIOCP->SetTimeOut(O.TimeOut);
            LIOCP->SetAcceptExMultiplier(O.AcceptExMultiplier);
            TIdSocketHandles* LBindings = LServer->Bindings();
            // Bindings configured by the user are respected. With none, an IPv4 one is added, and
            // an IPv6 one only if the socket stack exists and supports it.
            if (LBindings->Count() == 0) {
                TIdSocketHandle* L4 = LBindings->Add();
                L4->SetIPVersion(Id_IPv4);
                TIdStack* LStack = GStackInstance.load();
                if (LStack && LStack->SupportsIPv6()) {
                    TIdSocketHandle* L6 = LBindings->Add();
                    L6->SetIPVersion(Id_IPv6);
                }
            }
            // Windows completion ports work only with sockets opened for overlapped I/O, so every
            // binding is marked, including those the user added.
            for (int32_t I = 0; I < LBindings->Count(); ++I) LBindings->GetItem(I)->SetOverLapped(true);
            break;
        }
        case iohEPOLL: RaiseNotAvailable("EPOLL");
    }
}

void TqzvWSServer_Net_Base::ChooseScheduler() {
    TIdCustomTCPServer* LServer = TCPServer();
    switch (FIOHandlerOptions.IOHandlerType) {
        case iohIOCP:
        case iohEPOLL:
            // These I/O types need their own scheduler. One already attached is reused; any other,
            // the thread pool included, is detached and then freed through its owner.
            if (!dynamic_cast<TqzvIdSchedulerOfIO*>(LServer->Scheduler())) {
                TIdScheduler* LOld = LServer->Scheduler();
                const bool LImplicit = LServer->ImplicitScheduler();
                LServer->SetScheduler(nullptr);
                if (LOld == FSchedulerThreadPool.get())
                    FSchedulerThreadPool.reset();
                else if (LOld && !LImplicit)
                    LOld->Free();
                FSchedulerIO.reset(new TqzvIdSchedulerOfIO(nullptr));
                LServer->SetScheduler(FSchedulerIO.get());
            }
            break;
        case iohDefault:
            // The thread pool scheduler may stay with the default I/O type; another one, such as
            // that left by an IOCP run, is removed.
            if (LServer->Scheduler() && LServer->Scheduler() != FSchedulerThreadPool.get()) {
                TIdScheduler* LOld = LServer->Scheduler();
                const bool LImplicit = LServer->ImplicitScheduler();
                LServer->SetScheduler(nullptr);
                if (LOld == FSchedulerIO.get())
                    FSchedulerIO.reset();
                else if (!LImplicit)
                    LOld->Free();
            }
            break;
    }
}

//--- Listener hooks -------------------------------------------------------------------------

void TqzvWSServer_Net_Base::DoServerStartup(TObject*) {
    {
        std::lock_guard<std::mutex> L(FSecretLock);
        // Each start makes a new secret, so one from an earlier run no longer matches.
        FWatchDogMonitorSecret = NewGuidHex();
    }
    // The event runs before the load balancer starts, so a handler can still adjust the balancer's
    // settings.
    if (OnStartup) OnStartup(this);
    if (FLoadBalancer.Enabled) LoadBalancerStart();
    DoSSLAfterStartup();
}

void TqzvWSServer_Net_Base::DoSSLAfterStartup() {
    // Needed only for the 1.0 API with ECDHE on; in all other cases the context is left alone.
    if (!FSSL || FSSLOptions.OpenSSL_Options.APIVersion != oslAPI_1_0 || !FSSLOptions.OpenSSL_Options.ECDHE) return;
    // The cast gives null for a missing handler or one of another class, and the context is tested
    // too, so such setups are skipped quietly.
    auto* LOpenSSL = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(FHandlerSSL.get());
    if (LOpenSSL && LOpenSSL->SSLContext() && LOpenSSL->SSLContext()->Context())
        SetContextECDHAuto(LOpenSSL->SSLContext()->Context(), true);
}

void TqzvWSServer_Net_Base::DoServerShutdown(TObject*) {
    {
        std::lock_guard<std::mutex> L(FSecretLock);
        FWatchDogMonitorSecret.clear();
    }
    // Mirrors the startup: the balancer stops first and the event comes last, when the secret is
    // already cleared.
    if (FLoadBalancer.Enabled) LoadBalancerStop();
    if (OnShutdown) OnShutdown(this);
}

// The callbacks hold a plain pointer to this component, so the listener has to be stopped before
// the component goes; BeforeDestruction does that. Port 80 stands until SetPort changes it.
void TqzvWSServer_Net_Base::WireTCPServer(TqzvWSHTTPCustomServer& AServer) {
    AServer.SetDefaultPort(80);
    AServer.OnConnect = [this](TIdContext* C) { DoTCPConnect(C); };
    AServer.OnDisconnect = [this](TIdContext* C) { DoTCPDisconnect(C); };
    AServer.OnException = [this](TIdContext* C, Exception& E) { DoTCPException(C, E); };
    AServer.OnStartup = [this](TObject* S) { DoServerStartup(S); };
    AServer.OnShutdown = [this](TObject* S) { DoServerShutdown(S); };
    AServer.OnQuerySSLPort = [this](int32_t APort, bool& ASSL) { DoQuerySSLPort(APort, ASSL); };
}

//--- TLS callbacks ------------------------------------------------------------------------------

void TqzvWSServer_Net_Base::DoSSLGetPassword(String& aPassword) { aPassword = FSSLOptions.Password; }

void TqzvWSServer_Net_Base::DoQuerySSLPort(int32_t aPort, bool& aSSL) {
    // Port 0 means TLS on every port. With Port 443, a query for 443 sets the flag, while one for
    // 80 leaves it as the caller passed it.
    if (FSSLOptions.Port == 0 || FSSLOptions.Port == aPort) aSSL = true;
}

void TqzvWSServer_Net_Base::DoSSLALPNSelect(TObject* Sender, TStringList* aProtocols, String& aProtocol) {
    // With HTTP/2 enabled and h2 among the client's offers, h2 is chosen and the event is not
    // asked. Otherwise the event decides, and without a handler aProtocol stays unchanged.
    if (FHTTP2Options.Enabled && aProtocols && aProtocols->IndexOf("h2") >= 0) {
        aProtocol = "h2";
        return;
    }
    if (OnSSLALPNSelect) OnSSLALPNSelect(Sender, aProtocols, aProtocol);
}

}  // namespace qzv
