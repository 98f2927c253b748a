/*
 * Runs a WebSocket or plain TCP client connection from activation to the reported disconnect.
 * Activate builds a fresh transport and connects, at once or when a token arrives; the TCP connect
 * creates the protocol connection, which the TCP client's read thread then feeds. FWSConnection
 * holds the live connection: whoever takes it out reports the disconnect and may start the
 * watchdog, which activates again. Stops, redirects and frees come from several threads, so
 * connections in use are held, a transport is not freed on its own read thread, and worker threads
 * are counted until the component ends.
 */
#include "websocket/client/qzvWSClient.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "ai/api/qzvHTTP_Client.h"
#include "ai/jwt/qzvHTTP_JWT_Client.h"
#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/core/qzvIdGlobal.h"
#include "foundation/io/qzvIdIOHandlerStack.h"
#include "foundation/sockets/qzvIdWinsock2.h"
#include "foundation/tcp/qzvIdSocks.h"
#include "foundation/text/qzvIdURI.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/http/qzvIdConnectThroughHttpProxy.h"
#include "security_http/tls/qzvSSL_SChannel_Net.h"
#include "security_http/tls/qzvTCP_Classes_Net.h"
#include "websocket/client/qzvWebSocket_LoadBalancer_Message.h"
#include "websocket/components/qzvWSIdLogFile.h"
#include "websocket/components/qzvWSProtocol.h"
#include "websocket/oauth/qzvHTTP_OAuth_Client.h"

namespace qzv {

namespace {

// The TCP client whose read thread the calling thread is, if any.
thread_local TqzvWSCustomClient* t_ReadThreadOf = nullptr;

constexpr int32_t KSessionReadTimeout = 10000;
constexpr int32_t KRedirectTimeout = 10000;
constexpr int32_t KServerListTries = 10;

// From the steady clock, so a change of the system time neither cuts a wait short nor stretches
// it. Only differences of these values mean anything.
uint64_t Ticks() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Polls every millisecond until ADone holds or ATimeout ms have passed. On
// the main thread the calls queued or synchronised to it run meanwhile: the
// handshake event and the disconnect wait for them.
template <class F>
bool PollFor(int32_t ATimeout, F ADone) {
    const uint64_t LStart = Ticks();
    const bool LMain = IsMainThread();
    for (;;) {
        // Tested before the clock, so a condition that already holds succeeds even with ATimeout
        // 0. A negative ATimeout would become a huge unsigned limit; Connect and Disconnect return
        // before polling when given 0 or less.
        if (ADone()) return true;
        if (Ticks() - LStart >= static_cast<uint64_t>(ATimeout)) return false;
        if (LMain)
            CheckSynchronize(1);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The scheme, host and port a URL reaches, for the redirect rules.
struct TOrigin {
    String Scheme;
    String Host;
    int32_t Port = 0;
    // Host names are compared without regard to case, so Example.com equals example.com. The
    // schemes can be compared exactly because WebSocketScheme has put them in lower case.
    bool operator==(const TOrigin& A) const { return Scheme == A.Scheme && SameText(Host, A.Host) && Port == A.Port; }
};

// "http" and "https" are the WebSocket schemes' web names.
String WebSocketScheme(const String& AProtocol) {
    const String L = LowerCase(AProtocol);
    if (L == "https") return "wss";
    if (L == "http") return "ws";
    return L;
}

bool SchemeHasTLS(const String& AScheme) { return AScheme == "wss" || AScheme == "tcps"; }

TOrigin OriginOf(const String& AURL) {
    TIdURI L(AURL);
    TOrigin R;
    R.Scheme = WebSocketScheme(L.Protocol());
    R.Host = L.Host();
    R.Port = L.Port().empty() ? (SchemeHasTLS(R.Scheme) ? 443 : 80) : StrToIntDef(L.Port(), 0);
    return R;
}

// A host for an URL: an IPv6 literal goes in brackets.
String URLHost(const String& AHost) {
    // A colon marks an IPv6 literal, since the port is kept apart from the host: ::1 becomes
    // [::1], which keeps its colons from being read as the start of a port. A literal already in
    // brackets is left alone.
    if (AHost.find(':') != String::npos && (AHost.empty() || AHost[0] != '[')) return "[" + AHost + "]";
    return AHost;
}

}  // namespace

//--- TClientThread -----------------------------------------------------------------------

TClientThread::TClientThread(TqzvWSClient* aClient, const String& aMethod, const String& aLocation)
    : TThread(true), FClient(aClient), FMethod(aMethod), FLocation(aLocation) {
    // The object deletes itself once Execute has returned, so Run does not touch it after Start.
    SetFreeOnTerminate(true);
}

void TClientThread::Run(TqzvWSClient* aClient, const String& aMethod, const String& aLocation) {
    // Counted before the thread exists, so BeforeDestruction cannot see a count of zero while a
    // thread is on its way. If the construction throws, no Execute will lower the count, and it is
    // lowered here instead.
    aClient->ThreadBegins();
    TClientThread* L;
    try {
        L = new TClientThread(aClient, aMethod, aLocation);
    } catch (...) {
        aClient->ThreadEnds();
        throw;
    }
    L->Start();
}

void TClientThread::Execute() {
    TqzvWSClient* LClient = FClient;
    // Declared first and therefore run last, after LeaveCS: once the count is back at zero the
    // client may be destroyed, and this thread must not touch it any more.
    TScopeExit LEnd([LClient] { LClient->ThreadEnds(); });
    if (!LClient || !LClient->AssignedCS() || LClient->IsDestroying()) return;
    if (FMethod == "redirect") {
        // Goes without the client lock: FollowRedirect first waits for the disconnect and takes
        // the lock itself afterwards.
        LClient->FollowRedirect(FLocation);
        return;
    }
    LClient->EnterCS();
    TScopeExit LLeave([LClient] { LClient->LeaveCS(); });
    // Asked again, because the component's end may have begun while this thread waited for the
    // lock.
    if (LClient->IsDestroying()) return;
    LClient->SetActive(FMethod == "start");
}

//--- TqzvWSClient: life cycle --------------------------------------------------------------

TqzvWSClient::TqzvWSClient(TComponent* AOwner) : TqzvWSComponent_Client_Net(AOwner) {
    SetPort(80);
    FProxy.Enabled = false;
    FProxy.Port = 8080;
    FProxy.ProxyType = pxyHTTP;
    FAuthentication.Enabled = false;
    // Takes effect only once FAuthentication.Enabled is set too; Activate then puts user and
    // password in the URL unless a token or a session is enabled.
    FAuthentication.URL.Enabled = true;
    FQueueOptions.Text.Level = qmNone;
    FQueueOptions.Binary.Level = qmNone;
    FQueueOptions.Ping.Level = qmNone;
    Extensions().SetMode(appClient);
}

TqzvWSClient::~TqzvWSClient() = default;

// The order matters: the worker threads end first, then the connection is closed, then the
// transports are freed, which ends their read threads. Only after that are the connection objects
// freed, since a read thread might have held one until then.
void TqzvWSClient::BeforeDestruction() {
    // A client thread may be inside an activation: it ends once its connect
    // has come back, its waits end at once now.
    if (IsMainThread()) {
        // A thread may wait for a call synchronised with this one.
        for (;;) {
            {
                std::lock_guard<std::mutex> LGuard(FThreadsLock);
                if (FThreads == 0) break;
            }
            CheckSynchronize(1);
        }
    } else {
        std::unique_lock<std::mutex> LLock(FThreadsLock);
        FThreadsEnded.wait(LLock, [this] { return FThreads == 0; });
    }
    Deactivate();
    ReleaseTransport();
    std::vector<TTransport> LDeferred;
    {
        std::lock_guard<std::mutex> LGuard(FDeferredLock);
        LDeferred.swap(FDeferred);
    }
    // ReleaseTransport may have deferred a transport just now, when the component is freed from an
    // event of its read thread. No later activation will come to free it, so it goes here.
    for (TTransport& T : LDeferred) FreeTransport(T);
    if (TqzvWSConnectionClient* L = FWSConnection.exchange(nullptr)) TqzvWSComponent::FreeConnectionObject(L);
    // The read threads have ended: nothing holds a connection any more.
    std::vector<TqzvSocketConnection_Base*> LWaiting;
    {
        std::lock_guard<std::mutex> LGuard(FHoldLock);
        LWaiting.swap(FFreeAfterHold);
        FHeld.clear();
    }
    for (TqzvSocketConnection_Base* L : LWaiting) TqzvWSComponent::FreeConnectionObject(L);
    TqzvWSComponent_Client_Net::BeforeDestruction();
}

//--- Connections held by read threads ---------------------------------------------------------

TqzvWSClient::TConnectionHold::TConnectionHold(TqzvWSClient& AClient) : FClient(AClient) {
    // Read and recorded under the lock that a free asks: a connection
    // taken out of FWSConnection before this is never held.
    std::lock_guard<std::mutex> LGuard(FClient.FHoldLock);
    FConnection = FClient.FWSConnection.load(std::memory_order_acquire);
    if (FConnection) FClient.FHeld.push_back(FConnection);
}

TqzvWSClient::TConnectionHold::~TConnectionHold() {
    if (!FConnection) return;
    bool LFree = false;
    {
        std::lock_guard<std::mutex> LGuard(FClient.FHoldLock);
        std::vector<TqzvSocketConnection_Base*>& H = FClient.FHeld;
        // FHeld has one entry per hold, so a connection held twice is listed twice. Removing one
        // entry and searching again shows whether this was the last hold; only the last one may
        // pass on a free that is waiting.
        const auto LMine = std::find(H.begin(), H.end(), static_cast<TqzvSocketConnection_Base*>(FConnection));
        if (LMine != H.end()) H.erase(LMine);
        if (std::find(H.begin(), H.end(), static_cast<TqzvSocketConnection_Base*>(FConnection)) == H.end()) {
            std::vector<TqzvSocketConnection_Base*>& W = FClient.FFreeAfterHold;
            const auto LWaits = std::find(W.begin(), W.end(), static_cast<TqzvSocketConnection_Base*>(FConnection));
            if (LWaits != W.end()) {
                W.erase(LWaits);
                // Only noted here and carried out once the guard is gone: the release can lead
                // back to FreeConnectionObject, which locks the same mutex, and std::mutex is not
                // recursive.
                LFree = true;
            }
        }
    }
    // Through the release again: this thread may have queued notifications
    // that still refer to it.
    if (LFree) FClient.ReleaseConnection(FConnection);
}

// A held connection is not freed but put on a waiting list, once even if the free is asked for
// repeatedly. The end of its last hold takes it off the list and releases it.
void TqzvWSClient::FreeConnectionObject(TqzvSocketConnection_Base* AConnection) {
    if (!AConnection) return;
    {
        std::lock_guard<std::mutex> LGuard(FHoldLock);
        if (std::find(FHeld.begin(), FHeld.end(), AConnection) != FHeld.end()) {
            if (std::find(FFreeAfterHold.begin(), FFreeAfterHold.end(), AConnection) == FFreeAfterHold.end())
                FFreeAfterHold.push_back(AConnection);
            return;
        }
    }
    TqzvWSComponent_Client_Net::FreeConnectionObject(AConnection);
}

void TqzvWSClient::ThreadBegins() {
    std::lock_guard<std::mutex> LGuard(FThreadsLock);
    ++FThreads;
}

void TqzvWSClient::ThreadEnds() {
    std::lock_guard<std::mutex> LGuard(FThreadsLock);
    --FThreads;
    // Signalled with the lock still held: the waiting BeforeDestruction cannot go on, and destroy
    // the condition variable, before this call has returned.
    FThreadsEnded.notify_all();
}

void TqzvWSClient::Loaded() {
    TqzvWSComponent_Client_Net::Loaded();
    // An activation set during loading was only stored in FActive. Once loading is over GetActive
    // reports the real connection, so a stored True differs from it and is applied now. In the
    // designer GetActive still returns the stored value and nothing happens.
    const bool LStored = FActive.load();
    if (LStored != GetActive()) SetActive(LStored);
}

void TqzvWSClient::Notification(TComponent* AComponent, TOperation AOperation) {
    TqzvWSComponent_Client_Net::Notification(AComponent, AOperation);
    if (AOperation != opRemove) return;
    // Activate registers with the token component it uses through FreeNotification, so that its
    // removal arrives here. Without the reset a later Activate or Deactivate would call a
    // component that no longer exists.
    if (AComponent == FAuthentication.Token.OAuth) FAuthentication.Token.OAuth = nullptr;
    if (AComponent == FAuthentication.Token.JWT) FAuthentication.Token.JWT = nullptr;
}

TqzvWSSpecifications& TqzvWSClient::Specifications() {
    TqzvWSSpecifications& L = TqzvWSComponent_Client_Net::Specifications();
    // Cleared at each access, whatever was stored, so with RFC8441 and RFC6455 both off the
    // transport chosen in DoAfterTCPConnect is trpTCP.
    L.Drafts.Hixie76 = false;
    return L;
}

//--- URL -------------------------------------------------------------------------------------

void TqzvWSClient::SetURL(const String& AValue) {
    TIdURI LURI(AValue);
    SetHost(LURI.Host());
    const String LScheme = WebSocketScheme(LURI.Protocol());
    const bool LTLS = LScheme == "wss" || LScheme == "tcps";
    SetTLS(LTLS);
    SetPort(LURI.Port().empty() ? (LTLS ? 443 : 80) : StrToIntDef(LURI.Port(), LTLS ? 443 : 80));
    Specifications().RFC6455 = !(LScheme == "tcp" || LScheme == "tcps");
    FOptions.SetParameters(LURI.Path() + LURI.Document());
    if (!LURI.Params().empty()) FOptions.SetParameters(FOptions.Parameters() + "?" + LURI.Params());
}

//--- Activation ----------------------------------------------------------------------------

// Loading and designing happen on the main thread; other threads never
// look at the state, which the main thread changes.
bool TqzvWSClient::StoresActiveOnly() const {
    return IsMainThread() && (ComponentState().Contains(csDesigning) || ComponentState().Contains(csLoading));
}

bool TqzvWSClient::GetActive() {
    if (StoresActiveOnly()) return FActive.load();
    // The client counts as active from the moment DoAfterTCPConnect stores the connection, thus
    // before the handshake is done, until DoNotifyDisconnect takes it out.
    return Connection() != nullptr;
}

void TqzvWSClient::DoSetActive(bool AValue) {
    if (IsDestroying()) return;
    TqzvWSComponent_Client_Net::DoSetActive(AValue);
    FActive.store(AValue);
    // Loaded applies it once loading is over.
    if (StoresActiveOnly()) return;
    // Deactivating leaves the redirect count and FRedirectForeign alone: FollowRedirect
    // disconnects between two hops and relies on both surviving that.
    if (!AValue) {
        Deactivate();
        return;
    }
    if (!FByRedirect.load()) {
        // The application's own activation: redirects count anew and the
        // credentials go to the server it named.
        FRedirects.store(0);
        FRedirectForeign.store(false);
    }
    Activate();
}

void TqzvWSClient::Activate() {
    try {
        // With a live connection there is nothing to do. Otherwise the former transport goes
        // first, so that the TCP client and its handlers are made anew for this connect.
        if (FTCPClient && FTCPClient.load()->Connected()) return;
        ReleaseTransport();
        // Fired before any setting is read, so a handler can still change host, port, TLS or
        // options for this very connect.
        if (OnBeforeConnect) OnBeforeConnect(this);
        GetTCPClient();
        // The chosen server's TLS flag decides the handler.
        if (FLoadBalancer.Enabled) ChooseServer();
        SetupTLSHandler();

        TqzvWSCustomClient* C = FTCPClient;
        C->SetHost(Host());
        C->SetPort(static_cast<uint16_t>(Port()));
        C->SetBoundIP(BoundIP());
        C->SetBoundPort(BoundPort());
        C->SetBoundPortMax(BoundPortMax());
        C->SetBoundPortMin(BoundPortMin());
        C->SetUseNagle(FUseNagle);
        C->SetIPVersion(FIPVersion);
        C->SetConnectTimeout(FConnectTimeout);
        // The 100 ms apply only when RFC6455 is off, no read timeout is set (-1) and the TLS
        // version is 1.3. A timeout that was set, such as 5000, is used as it is.
        if (!Specifications().RFC6455 && FReadTimeout == -1 && TLSOptions().Version == tls1_3)
            C->SetReadTimeout(100);
        else
            C->SetReadTimeout(FReadTimeout);
        C->SetLingerState(FLingerState);

        if (FProxy.Enabled) {
            TIdIOHandlerStack* LHandler = TLS() ? dynamic_cast<TIdIOHandlerStack*>(FHandlerSSL) : GetProxyIOHandler();
            if (!LHandler) LHandler = GetProxyIOHandler();
            C->SetIOHandler(LHandler);
            if (FProxy.ProxyType == pxyHTTP) {
                LHandler->SetTransparentProxy(GetHTTPProxy());
                if (FProxySocks) FreeAndNil(FProxySocks);
            } else {
                LHandler->SetTransparentProxy(GetSocksProxy());
                if (FProxyHTTP) FreeAndNil(FProxyHTTP);
            }
        }
        if (TLS() && TLSOptions().VerifyCertificate && FHandlerSSL)
            FHandlerSSL->SetURIToCheck("http://" + URLHost(Host()));

        BuildInterceptChain();
        // Deactivate switches this flag off. It goes back to the configured value before the
        // connect, so that a connect that fails can already start the watchdog.
        SetWatchDogEnabled(WatchDog().Enabled);

        // Credentials go only to the server the application named.
        if (FAuthentication.Enabled && !FRedirectForeign.load()) {
            TqzvWSAuthenticationClient_Token& T = FAuthentication.Token;
            TqzvHTTPComponentClientAuthToken_Base* LSource = nullptr;
            IqzvAuthTokenIssuer* LIssuer = nullptr;
            // OAuth wins when both components are set; JWT is only looked at without it.
            if (T.Enabled && T.OAuth) {
                LSource = T.OAuth;
                LIssuer = T.OAuth;
            } else if (T.Enabled && T.JWT) {
                LSource = T.JWT;
                LIssuer = T.JWT;
            }
            if (LSource) {
                LSource->FreeNotification(this);
                LSource->OnAuthToken = [this](TObject* S, const String& TT, const String& TK, const String& D) {
                    DoAuthToken(S, TT, TK, D);
                };
                LSource->OnAuthTokenError = [this](TObject* S, const String& E, const String& ED, const String& D) {
                    DoAuthTokenError(S, E, ED, D);
                };
                // Set before Start, because the answer may arrive before Start returns:
                // DoAuthToken clears the flag, and setting it afterwards would leave Connect
                // waiting for a token already delivered. This activation ends here; DoAuthToken
                // opens the connection.
                FWaitingToken.store(true);
                LIssuer->Start();
                return;
            }
            // With tokens enabled but no token component, the connect goes out with what Token
            // already holds, and neither the session nor the URL form is used. A session request
            // that yields no ID leaves the parameters as they were, and the client still connects.
            if (!T.Enabled) {
                if (FAuthentication.Session.Enabled) {
                    if (RequestAuthSession())
                        FOptions.SetParameters(RSqzvWSAuthSessionPath + FAuthentication.Session.ID);
                } else if (FAuthentication.URL.Enabled) {
                    FOptions.SetParameters(RSqzvWSAuthURLPath + FAuthentication.User + "/" + FAuthentication.Password);
                }
            }
        }
        // DoAfterTCPConnect clears the flag once the socket is open; the scope exit covers a
        // connect that throws. While it is set, Connect(aTimeout) takes the attempt as under way
        // and OnWatchDogTimer starts no second one.
        FConnecting.store(true);
        TScopeExit LDone([this] { FConnecting.store(false); });
        C->Connect();
    } catch (Exception& E) {
        // A failure in one of the steps above, the session request included, is reported and then
        // left to the watchdog. A client that is being destroyed stays silent.
        if (IsDestroying()) return;
        FConnecting.store(false);
        DoException(nullptr, E.Message(), &E);
        if (WatchDogEnabled()) StartWatchDog();
    }
}

void TqzvWSClient::DoAfterTCPConnect() {
    FConnecting.store(false);
    if (IsDestroying()) return;
    TqzvWSConnectionClient* LConnection = nullptr;
    try {
        TqzvWSCustomClient* C = FTCPClient;
        // A blocked send then fails after FWriteTimeout milliseconds. With 0 or less the system's
        // default stays, which waits without a limit.
        if (FWriteTimeout > 0 && C->Socket() && C->Socket()->Binding())
            C->Socket()->Binding()->SetSockOpt(win::SOL_SOCKET, win::SO_SNDTIMEO, FWriteTimeout);
        if (TCPKeepAlive().Enabled && C->Socket() && C->Socket()->Binding())
            C->Socket()->Binding()->SetKeepAliveValues(true, TCPKeepAlive().Time, TCPKeepAlive().Interval);

        LConnection = new TqzvWSConnectionClient();
        LConnection->SetSpecification(spRFC6455);
        TqzvWSSpecifications& S = Specifications();
        LConnection->SetTransport(S.RFC8441   ? trpRFC8441
                                  : S.RFC6455 ? trpRFC6455
                                  : S.Drafts.Hixie76 ? trpHixie76
                                                     : trpTCP);
        LConnection->SetExtensions(Extensions());
        // RFC 6455 obliges a client to mask the frames it sends; a server must close the
        // connection on an unmasked one.
        LConnection->SetMasked(true);
        LConnection->SetProtocol(Protocol());
        LConnection->SetHost(C->Host());
        LConnection->SetPort(C->Port());
        LConnection->SetOptions(FOptions);
        LConnection->SetValidateUTF8(FOptions.ValidateUTF8);
        LConnection->SetCleanDisconnect(FOptions.CleanDisconnect);
        LConnection->SetRaiseDisconnectExceptions(FOptions.RaiseDisconnectExceptions);
        LConnection->SetFragmentedMessages(FOptions.FragmentedMessages);
        LConnection->SetQueueOptions(FQueueOptions);
        LConnection->SetAuthentication(FAuthentication);
        if (FRedirectForeign.load()) {
            // Another origin: neither Basic nor token lines.
            LConnection->Authentication().Enabled = false;
            LConnection->Authentication().Basic.Enabled = false;
            LConnection->Authentication().Token.Enabled = false;
        }

        LConnection->OnHandshake = [this](TqzvWSConnection* Cn, TStringList&) { DoClientHandshake(Cn); };
        LConnection->OnMessage = [this](TqzvWSConnection* Cn, const String& T) { OnClientMessageEvent(Cn, T); };
        LConnection->OnBinary = [this](TqzvWSConnection* Cn, TMemoryStream& D) { OnClientBinaryEvent(Cn, D); };
        LConnection->OnFragmented = [this](TqzvWSConnection* Cn, TMemoryStream& D, TOpcode O, bool Cont) {
            OnClientFragmentedEvent(Cn, D, O, Cont);
        };
        LConnection->OnEnabled = [this](TObject*) { DoConnectionEnabled(); };
        LConnection->OnBeforeDisconnect = [this](TObject* Sn) { DoBeforeDisconnect(Sn); };
        LConnection->OnRedirect = [this](TObject*, const String& L) { DoRedirect(L); };

        // A former connection whose disconnect was never reported: released
        // like a reported one, so that waiting notifications and a read
        // thread still in it keep it until they are done.
        if (TqzvWSConnectionClient* LFormer = FWSConnection.exchange(LConnection)) ReleaseConnection(LFormer);
        // By now the callbacks are bound and FWSConnection is set. Both must come first:
        // DoConnectionEnabled looks the connection up, and DoRead throws incoming bytes away when
        // it finds none.
        LConnection->DoInitialize(C);
        StartHeartBeat();
    } catch (Exception& E) {
        DoError(LConnection, E.Message());
    }
}

//--- Tokens and sessions -----------------------------------------------------------------------

void TqzvWSClient::DoAuthToken(TObject* /*Sender*/, const String& TokenType, const String& Token,
                               const String& /*Data*/) {
    FWaitingToken.store(false);
    // An empty token counts as a failure: it takes the error route and nothing is connected.
    if (Token.empty()) {
        DoAuthTokenError(this, RSOAuthError, RSTokenIsEmpty, String());
        return;
    }
    // Stored before the connect, because DoAfterTCPConnect hands FAuthentication to the connection
    // it makes.
    FAuthentication.Token.AuthName = TokenType;
    FAuthentication.Token.AuthToken = Token;
    // The transport may have been released while the token was being fetched, or be connected
    // already; there is nothing to open then.
    if (IsDestroying() || !FTCPClient || FTCPClient.load()->Connected()) return;
    FConnecting.store(true);
    TScopeExit LDone([this] { FConnecting.store(false); });
    FTCPClient.load()->Connect();
}

void TqzvWSClient::DoAuthTokenError(TObject* /*Sender*/, const String& Error, const String& ErrorDescription,
                                    const String& /*Data*/) {
    // Ends the wait in Connect(aTimeout), which takes a pending token as an attempt under way.
    // Trim below removes the separating blank when one of the two texts is empty.
    FWaitingToken.store(false);
    DoException(nullptr, Trim(Error + " " + ErrorDescription), nullptr);
}

void TqzvWSClient::SetupHTTPClient(TqzvIdHTTP& AHTTP) {
    // The requests for a session and for the load balancer's choice go through the same proxy and
    // with the same TLS settings as the connection itself. They run inside Activate and hold it
    // up, hence the read timeout of 10 s.
    if (FProxy.Enabled) AHTTP.Proxy().Assign(FProxy);
    AHTTP.TLSOptions().Assign(TLSOptions());
    AHTTP.SetReadTimeout(KSessionReadTimeout);
}

String TqzvWSClient::GetAuthSessionURL() {
    return String(TLS() ? "https://" : "http://") + URLHost(Host()) + ":" + IntToStr(Port()) + RSqzvWSSessionPath +
           FAuthentication.User + "/" + FAuthentication.Password;
}

bool TqzvWSClient::RequestAuthSession() {
    TOwned<TqzvIdHTTP> LHTTP(new TqzvIdHTTP());
    TStringStream LReply(GetAuthSessionData());
    LReply.Seek(0, soEnd);
    SetupHTTPClient(*LHTTP);
    LHTTP->Request()->SetUserAgent(RSqzvHTTPUserAgent);
    LHTTP->Get(GetAuthSessionURL(), &LReply);
    return ParseAuthSessionResponse(LReply);
}

bool TqzvWSClient::ParseAuthSessionResponse(TStream& aStream) {
    aStream.Seek(0, soBeginning);
    TStringList LLines;
    LLines.LoadFromStream(aStream);
    // Three lines are needed: session ID, extensions and protocols. With two or fewer nothing is
    // stored. With three and an empty first line the values are stored but the result is False, so
    // Activate leaves the parameters alone.
    if (LLines.Count() <= 2) return false;
    FAuthentication.Session.ID = LLines.Strings(0);
    FAuthentication.Session.Extensions = LLines.Strings(1);
    FAuthentication.Session.Protocols = LLines.Strings(2);
    return !FAuthentication.Session.ID.empty();
}

//--- Load balancer -------------------------------------------------------------------------------

bool TqzvWSClient::ChooseServer() { return GetLoadBalancerBinding() || SelectServerFromList(); }

bool TqzvWSClient::GetLoadBalancerBinding() {
    try {
        TOwned<TqzvIdHTTP> LHTTP(new TqzvIdHTTP());
        SetupHTTPClient(*LHTTP);
        // The scheme of the request follows the client's present TLS flag, which the answer may
        // then replace together with host and port.
        const String LText = LHTTP->Get(String(TLS() ? "https" : "http") + "://" + URLHost(FLoadBalancer.Host) + ":" +
                                        IntToStr(FLoadBalancer.Port) + "/" + RSqzvWSLoadBalancerBinding);
        // An empty reply sends ChooseServer on to the server list without an event. An exception
        // does so too, but is reported through OnLoadBalancerError first.
        if (LText.empty()) return false;
        TqzvWSLoadBalancerServerBinding LBinding;
        LBinding.Read(LText);
        SetHost(LBinding.Host());
        SetPort(LBinding.Port());
        SetTLS(LBinding.SSL());
        return true;
    } catch (Exception& E) {
        if (OnLoadBalancerError) OnLoadBalancerError(this, E.Message());
        return false;
    }
}

bool TqzvWSClient::SelectServerFromList() {
    const int32_t LCount = FLoadBalancer.Servers.Count();
    if (LCount == 0) return false;
    std::uniform_int_distribution<int32_t> LPick(0, LCount - 1);
    // Each try draws a line at random and may draw the same one again; a line that cannot be used
    // costs a try. After ten such draws the result is False, and host, port and TLS stay as they
    // were.
    for (int32_t I = 0; I < KServerListTries; ++I) {
        const String LLine = FLoadBalancer.Servers.Strings(LPick(FRandom));
        std::vector<String> LParts;
        size_t LFrom = 0;
        for (;;) {
            const size_t LColon = LLine.find(':', LFrom);
            LParts.push_back(LLine.substr(LFrom, LColon == String::npos ? String::npos : LColon - LFrom));
            if (LColon == String::npos) break;
            LFrom = LColon + 1;
        }
        if (LParts.size() != 3) continue;
        String LHost = LParts[1];
        LHost.erase(std::remove(LHost.begin(), LHost.end(), '/'), LHost.end());
        const int32_t LPort = StrToIntDef(Trim(LParts[2]), -1);
        if (LPort < 0) continue;
        // WSS in upper or lower case turns TLS on; any other scheme in the line turns it off, even
        // if the client had it on before.
        SetTLS(UpperCase(LParts[0]) == "WSS");
        SetHost(LHost);
        SetPort(LPort);
        return true;
    }
    return false;
}

//--- TLS ---------------------------------------------------------------------------------------

void TqzvWSClient::SetupTLSHandler() {
    // WebSocket over HTTP/2 is not carried: "h2" is never added to the offer.
    if (TLS() && !FHandlerSSL) {
        CreateSSLHandler(sslClient, FHandlerSSL);
        GetTCPClient()->SetIOHandler(FHandlerSSL);
    } else if (!TLS() && FHandlerSSL) {
        // Taken off the TCP client before it is freed, or the client would keep a pointer to a
        // handler that is gone.
        if (FTCPClient) FTCPClient.load()->SetIOHandler(nullptr);
        FreeAndNil(FHandlerSSL);
    }
}

void TqzvWSClient::CreateSSLHandler(TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& aHandler) {
    if (OnSSLGetHandler) {
        TIdSSLIOHandlerSocketBase* LSupplied = aHandler;
        OnSSLGetHandler(this, aType, LSupplied);
        // A handler supplied by the event is used as it comes: no TLS options are applied and
        // OnSSLAfterCreateHandler is not called. It ends up in FHandlerSSL, so FreeTransport frees
        // it with the rest of the transport and the application must not.
        if (LSupplied && LSupplied != aHandler) {
            aHandler = LSupplied;
            return;
        }
    }
    TqzvWSTLS_Options& T = TLSOptions();
    if (T.IOHandler == iohSChannel) {
        auto* L = new TqzvIdSSLIOHandlerSocketSChannel(nullptr);
        ApplyClientTlsOptions(*L, T);
        aHandler = L;
    } else {
        auto* L = new TqzvIdSSLIOHandlerSocketOpenSSL(nullptr);
        ApplyClientTlsOptions(*L, T);
        TIdSSLOptions* O = L->SSLOptions();
        if (T.VerifyCertificate) {
            L->OnVerifyPeer = [this](TIdX509* C, bool AOk, int32_t ADepth, int32_t AError) {
                return DoSSLVerifyPeer(C, AOk, ADepth, AError);
            };
            // A negative VerifyDepth leaves the handler's own depth in place; 0 and above replace
            // it.
            if (T.VerifyDepth >= 0) O->VerifyDepth = T.VerifyDepth;
        }
        L->OnGetPassword = [this](String& APassword) { APassword = DoSSLGetPassword(); };
        aHandler = L;
    }
    if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, aType, aHandler);
}

bool TqzvWSClient::DoSSLVerifyPeer(TIdX509* Certificate, bool AOk, int32_t ADepth, int32_t AError) {
    // The handler's own verdict stands unless OnSSLVerifyPeer changes it, which it can do in
    // either direction.
    bool LAccept = AOk;
    if (OnSSLVerifyPeer) OnSSLVerifyPeer(this, Certificate, AOk, ADepth, AError, LAccept);
    return LAccept;
}

//--- Transport -------------------------------------------------------------------------------------

TqzvWSCustomClient* TqzvWSClient::GetTCPClient() {
    if (FTCPClient) return FTCPClient;
    auto* L = new TqzvWSCustomClient(nullptr);
    L->OnConnected = [this](TObject*) { DoAfterTCPConnect(); };
    L->OnStatus = [this](TObject* S, TIdStatus St, const String& T) { DoClientStatus(S, St, T); };
    // Each read event records its client L for the thread it runs on; OnReadThreadOf relies on
    // this to tell whether the caller is that client's own read thread. L is also compared with
    // FTCPClient in the two events below, so late input or failures of a replaced client are
    // ignored.
    L->OnThread = [this, L](TObject*) {
        t_ReadThreadOf = L;
        DoReadThread();
    };
    L->OnRead = [this, L](TObject*) {
        t_ReadThreadOf = L;
        if (FTCPClient.load() == L) DoRead();
    };
    L->OnReadException = [this, L](Exception& E) {
        t_ReadThreadOf = L;
        if (FTCPClient.load() == L) DoReadException(L, E);
    };
    FTCPClient = L;
    return L;
}

bool TqzvWSClient::OnReadThreadOf(TqzvWSCustomClient* AClient) const {
    // The null test is needed: t_ReadThreadOf is null on a thread that reads for no client, and a
    // null AClient would match it.
    return AClient && t_ReadThreadOf == AClient;
}

TqzvWSIdLogFileClient* TqzvWSClient::GetLogIntercept() {
    if (!FInterceptLogFile) {
        FInterceptLogFile = new TqzvWSIdLogFileClient(nullptr);
        FInterceptLogFile->SetReplaceCRLF(false);
    }
    return FInterceptLogFile;
}

void TqzvWSClient::BuildInterceptChain() {
    TqzvWSCustomClient* C = GetTCPClient();
    TqzvWSLogFile& LLog = LogFile();
    if (LLog.Enabled && !LLog.FileName.empty()) {
        TqzvWSIdLogFileClient* L = GetLogIntercept();
        // A log that is already active keeps its file; a name is only set while it is inactive.
        if (!L->Active()) L->SetFilename(LLog.FileName);
        L->SetUnMaskFrames(LLog.UnMaskFrames);
        L->SetActive(LLog.Enabled);
        C->SetIntercept(L);
    } else {
        C->SetIntercept(nullptr);
    }
    // The throttle goes after the log, which sees the bytes unthrottled.
    ApplyThrottle(*C);
}

TIdConnectThroughHttpProxy* TqzvWSClient::GetHTTPProxy() {
    if (!FProxyHTTP) FProxyHTTP = new TIdConnectThroughHttpProxy(nullptr);
    FProxyHTTP->SetHost(FProxy.Host);
    FProxyHTTP->SetPort(static_cast<uint16_t>(FProxy.Port & 0xFFFF));
    FProxyHTTP->SetUsername(FProxy.Username);
    FProxyHTTP->SetPassword(FProxy.Password);
    FProxyHTTP->SetEnabled(FProxy.Enabled);
    return FProxyHTTP;
}

TIdSocksInfo* TqzvWSClient::GetSocksProxy() {
    if (!FProxySocks) FProxySocks = new TIdSocksInfo(nullptr);
    FProxySocks->SetHost(FProxy.Host);
    FProxySocks->SetPort(static_cast<uint16_t>(FProxy.Port & 0xFFFF));
    FProxySocks->SetUsername(FProxy.Username);
    FProxySocks->SetPassword(FProxy.Password);
    // Without a user name no login is set up, whatever the password. A proxy type other than
    // pxySocks4 and pxySocks4A ends up as SOCKS 5.
    FProxySocks->SetAuthentication(FProxy.Username.empty() ? saNoAuthentication : saUsernamePassword);
    FProxySocks->SetVersion(FProxy.ProxyType == pxySocks4    ? svSocks4
                            : FProxy.ProxyType == pxySocks4A ? svSocks4A
                                                             : svSocks5);
    return FProxySocks;
}

TIdIOHandlerStack* TqzvWSClient::GetProxyIOHandler() {
    if (!FProxyIOHandler) FProxyIOHandler = new TIdIOHandlerStack(nullptr);
    return FProxyIOHandler;
}

void TqzvWSClient::FreeTransport(TTransport& ATransport) {
    // The TCP client first: its end waits for its read thread, which may
    // still use the handlers, proxies and log.
    qzv::Free(ATransport.TCPClient);
    qzv::Free(ATransport.HandlerSSL);
    qzv::Free(ATransport.ProxyIOHandler);
    qzv::Free(ATransport.ProxyHTTP);
    qzv::Free(ATransport.ProxySocks);
    qzv::Free(ATransport.InterceptLogFile);
    // Leaves an empty record behind, so that no pointer to a freed object remains in it.
    ATransport = TTransport();
}

void TqzvWSClient::ReleaseTransport() {
    StopHeartBeatTimeout();
    StopHeartBeat();
    TTransport LNow;
    // The fields are emptied before anything is freed, so that an activation or callback running
    // meanwhile finds either nothing or a new transport, but not one being taken apart.
    LNow.TCPClient = FTCPClient.exchange(nullptr);
    LNow.HandlerSSL = std::exchange(FHandlerSSL, nullptr);
    LNow.ProxyIOHandler = std::exchange(FProxyIOHandler, nullptr);
    LNow.ProxyHTTP = std::exchange(FProxyHTTP, nullptr);
    LNow.ProxySocks = std::exchange(FProxySocks, nullptr);
    LNow.InterceptLogFile = std::exchange(FInterceptLogFile, nullptr);
    if (LNow.TCPClient) {
        // A callback of the old client that is still running ignores it.
        LNow.TCPClient->OnConnected = nullptr;
        LNow.TCPClient->OnStatus = nullptr;
    }
    std::vector<TTransport> LFree;
    {
        std::lock_guard<std::mutex> LGuard(FDeferredLock);
        std::vector<TTransport> LKeep;
        // A transport whose read thread is the caller stays in FDeferred, since this thread is
        // still running inside it. A later release from another thread, or the component's end,
        // frees it. Deferred transports of other read threads are freed now.
        for (TTransport& T : FDeferred) (OnReadThreadOf(T.TCPClient) ? LKeep : LFree).push_back(T);
        if (OnReadThreadOf(LNow.TCPClient))
            LKeep.push_back(LNow);
        else
            LFree.push_back(LNow);
        FDeferred.swap(LKeep);
    }
    // Done outside FDeferredLock: freeing a TCP client waits for its read thread, and that thread
    // may itself need the lock to release a transport.
    for (TTransport& T : LFree) FreeTransport(T);
}

//--- Read thread ---------------------------------------------------------------------------------

void TqzvWSClient::DoRead() {
    // The hold keeps the connection object alive to the end of this routine, even if a message
    // handler disconnects or another thread releases the connection meanwhile.
    const TConnectionHold LHold(*this);
    TqzvWSConnectionClient* LConnection = LHold.Connection();
    if (IsDestroying() || !LConnection || LConnection->Disconnected()) {
        // Nothing reads what is left; the pass would only come back to it.
        if (FTCPClient && FTCPClient.load()->IOHandler()) FTCPClient.load()->IOHandler()->InputBuffer()->Clear();
        return;
    }
    FReadingThread.store(true);
    TScopeExit LDone([this] { FReadingThread.store(false); });
    try {
        LConnection->ReadIncomingData(false);
    } catch (Exception& E) {
        DoException(LConnection, E.Message(), &E);
    }
}

void TqzvWSClient::DoReadThread() {
    const TConnectionHold LHold(*this);
    TqzvWSConnectionClient* LConnection = LHold.Connection();
    if (!LConnection || IsDestroying()) return;
    // This runs in each pass of the read thread, so it leaves at once when none of the three
    // queues is in use.
    if (FQueueOptions.Text.Level == qmNone && FQueueOptions.Binary.Level == qmNone &&
        FQueueOptions.Ping.Level == qmNone)
        return;
    try {
        FlushConnectionQueues(LConnection);
    } catch (Exception& E) {
        DoError(LConnection, E.Message());
    }
}

void TqzvWSClient::DoReadException(TqzvWSCustomClient* AClient, Exception& E) {
    if (IsDestroying()) return;
    const TConnectionHold LHold(*this);
    TqzvWSConnectionClient* LConnection = LHold.Connection();
    // A silent exception, such as the peer's orderly close, is reported only when
    // RaiseDisconnectExceptions asks for it; other exceptions are reported regardless.
    if (!dynamic_cast<EIdSilentException*>(&E) || FOptions.RaiseDisconnectExceptions)
        DoException(LConnection, E.Message(), &E);
    if (!LConnection) return;
    if (TIdIOHandler* H = AClient->IOHandler()) {
        H->InputBuffer()->Clear();
        // The handler tells whether this connection went over OpenSSL: the
        // settings may be changing for the next one.
        if (dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(H) && H->Opened()) H->Close();
    }
    // Compared by the exact class name, so a class derived from EIdClosedSocket still notifies.
    // For the class itself the report is left to the other callers of DoNotifyDisconnect, such as
    // Deactivate.
    if (E.ClassName() != "EIdClosedSocket") DoNotifyDisconnect(LConnection);
}

void TqzvWSClient::DoClientStatus(TObject* Sender, TIdStatus Status, const String& /*Text*/) {
    // A late status of a replaced TCP client is ignored; otherwise it would take down the
    // connection that came after it.
    if (Status != hsDisconnected || IsDestroying() || Sender != FTCPClient.load()) return;
    DoClientDisconnected();
}

void TqzvWSClient::DoClientDisconnected() {
    // Fetched before the disconnect, which may already lead to the report. DoNotifyDisconnect then
    // finds that FWSConnection no longer holds this pointer and does nothing.
    TqzvWSConnectionClient* LConnection = Connection();
    try {
        if (FTCPClient && FTCPClient.load()->Connected()) FTCPClient.load()->Disconnect();
        DoNotifyDisconnect(LConnection);
    } catch (Exception& E) {
        DoError(LConnection, E.Message());
    }
}

void TqzvWSClient::DoNotifyDisconnect(TqzvWSConnection* Connection) {
    if (!Connection || IsDestroying()) return;
    // Only the one that takes the connection out reports it: a read failure
    // and the TCP client's status change may both come. Connection may be
    // freed already: it is compared, never looked into.
    TqzvWSConnectionClient* LNow = FWSConnection.load();
    if (!LNow || static_cast<TqzvWSConnection*>(LNow) != Connection) return;
    // Two threads can both pass the test above; the exchange lets one of them through and the
    // other returns without a second event. The pointer is already null when the disconnect is
    // reported, so a handler may activate again.
    if (!FWSConnection.compare_exchange_strong(LNow, nullptr)) return;
    FDisconnecting.store(true);
    TScopeExit LDone([this] { FDisconnecting.store(false); });
    if (!IsDestroying()) {
        StopHeartBeatTimeout();
        StopHeartBeat();
    }
    TqzvWSComponent_Client_Net::DoNotifyDisconnect(Connection);
    if (!IsDestroying() && WatchDogEnabled()) StartWatchDog();
}

//--- Connection callbacks -------------------------------------------------------------------------

void TqzvWSClient::OnClientMessageEvent(TqzvWSConnection* Connection, const String& Text) {
    if (IsDestroying()) return;
    try {
        // Stored in the connection first, because DoNotifyMessage is given only the connection and
        // not the text.
        Connection->SetMsgReceived(Text);
        DoNotifyMessage(Connection);
    } catch (Exception& E) {
        DoError(Connection, E.Message());
    }
}

void TqzvWSClient::OnClientBinaryEvent(TqzvWSConnection* Connection, TMemoryStream& Data) {
    if (IsDestroying()) return;
    try {
        TMemoryStream* L = Connection->MsgBinaryReceived();
        // The data is copied into the connection's own stream and replaces the former message
        // there. A count of 0 copies the whole source, and the position goes back to 0 so that a
        // handler reads from the first byte.
        L->Clear();
        L->CopyFrom(Data, 0);
        L->SetPosition(0);
        DoNotifyBinary(Connection);
    } catch (Exception& E) {
        DoError(Connection, E.Message());
    }
}

void TqzvWSClient::OnClientFragmentedEvent(TqzvWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode,
                                           bool Continuation) {
    if (IsDestroying()) return;
    try {
        DoNotifyFragmented(Connection, Data, OpCode, Continuation);
    } catch (Exception& E) {
        DoError(Connection, E.Message());
    }
}

void TqzvWSClient::DoConnectionEnabled() {
    if (IsDestroying()) return;
    TqzvWSConnectionClient* LConnection = Connection();
    try {
        DoNotifyConnect(LConnection);
    } catch (Exception& E) {
        DoError(LConnection, E.Message());
    }
}

void TqzvWSClient::DoClientHandshake(TqzvWSConnection* Connection) {
    if (IsDestroying()) return;
    try {
        DoNotifyHandshake(Connection);
    } catch (Exception& E) {
        DoError(Connection, E.Message());
    }
}

void TqzvWSClient::DoBeforeDisconnect(TObject* /*Sender*/) {
    if (!IsDestroying()) StopTimersAndReadThread();
}

//--- Redirects -------------------------------------------------------------------------------------

void TqzvWSClient::DoRedirect(const String& Location) {
    if (IsDestroying()) return;
    // Never on the read thread: following frees the transport it runs on.
    TClientThread::Run(this, "redirect", Location);
}

void TqzvWSClient::FollowRedirect(const String& Location) {
    // Put together before the disconnect and SetURL, while host, port and TLS still describe the
    // server that sent the redirect.
    const String LFrom = String(TLS() ? "wss" : "ws") + "://" + URLHost(Host()) + ":" + IntToStr(Port());
    const TOrigin LOld = OriginOf(LFrom);
    const TOrigin LNew = OriginOf(Location);
    // Waits up to 10 s and does so without the client lock, so that other threads can finish work
    // that needs it. As the tests follow only now, a refused redirect leaves the client
    // disconnected.
    Disconnect(KRedirectTimeout);
    if (IsDestroying()) return;
    if (FRedirects.load() >= KqzvWSMaxRedirects) {
        DoException(nullptr, Format(RSRedirectLimit, {KqzvWSMaxRedirects, Location}), nullptr);
        return;
    }
    if (SchemeHasTLS(LOld.Scheme) && !SchemeHasTLS(LNew.Scheme)) {
        DoException(nullptr, Format(RSRedirectDowngrade, {Location}), nullptr);
        return;
    }
    // Only redirects that are followed count, so KqzvWSMaxRedirects of them pass and the next one
    // is refused. DoSetActive sets the count back for an activation that does not come from here.
    FRedirects.fetch_add(1);
    // Set but not cleared here: a chain that leaves the first server and comes back to it still
    // counts as foreign.
    if (!(LOld == LNew)) FRedirectForeign.store(true);
    EnterCS();
    TScopeExit LLeave([this] { LeaveCS(); });
    if (IsDestroying()) return;
    SetURL(Location);
    // Tells DoSetActive to keep the redirect count and the foreign mark during this connect. LBy
    // is destroyed before LLeave, so the flag falls while the lock is still held.
    FByRedirect.store(true);
    TScopeExit LBy([this] { FByRedirect.store(false); });
    Connect(KRedirectTimeout);
}

//--- Deactivation, connect and disconnect ---------------------------------------------------------

void TqzvWSClient::Deactivate() {
    // Cleared first, because DoNotifyDisconnect starts the watchdog while the flag is set and the
    // client would connect again right after being stopped. Activate sets it anew.
    SetWatchDogEnabled(false);
    TqzvWSConnectionClient* LConnection = Connection();
    // Either there is no connection or its disconnect is being reported already. What may still be
    // pending is stopped here: the watchdog and the wait for a token.
    if (!LConnection || FDisconnecting.load()) {
        StopWatchDog();
        // A connect that waits for a token is given up.
        FWaitingToken.store(false);
        if (FAuthentication.Token.OAuth) FAuthentication.Token.OAuth->Stop();
        return;
    }
    if (FOptions.CleanDisconnect) {
        // A close that fails, for instance on a broken socket, must not keep the steps below from
        // taking the connection down.
        try {
            LConnection->Close();
        } catch (Exception&) {
        }
    }
    StopTimersAndReadThread();
    if (FTCPClient) {
        if (TIdIOHandler* H = FTCPClient.load()->IOHandler()) {
            // Output not yet sent and input not yet read are both dropped, so that nothing stale
            // is sent or handed on while the socket closes.
            H->WriteBufferClear();
            H->InputBuffer()->Clear();
        }
        FTCPClient.load()->Disconnect(false);
    }
    // A socket the read thread had closed already reports no status change:
    // the disconnect is notified here then (once, whoever comes first).
    DoNotifyDisconnect(LConnection);
    if (FAuthentication.Token.OAuth) FAuthentication.Token.OAuth->Stop();
}

void TqzvWSClient::StopTimersAndReadThread() {
    StopHeartBeatTimeout();
    StopHeartBeat();
    TerminateReadThread();
}

void TqzvWSClient::TerminateReadThread() {
    if (TqzvWSConnectionClient* L = Connection()) L->SetMustDisconnect(true);
    // The read thread cannot wait for itself: its client is let go of by
    // the next activation or the component's end.
    if (!FTCPClient || OnReadThreadOf(FTCPClient.load())) return;
    // Stops reading and waits until the read thread has ended.
    FTCPClient.load()->Disconnect(false);
}

bool TqzvWSClient::Connect(int32_t aTimeout) {
    SetActive(true);
    // Three stages count as under way: the socket is being opened, a token is awaited, or the
    // connection exists and its handshake may still run. The wait below ends early once none of
    // them holds, because the attempt has failed then.
    auto LUnderWay = [this] { return Connecting() || FWaitingToken.load() || Connection() != nullptr; };
    // With a timeout of 0 or less the result is False although the connect may still succeed
    // later; it says only that nobody waited for it.
    if (!LUnderWay() || aTimeout <= 0) return false;
    bool LEnabled = false;
    PollFor(aTimeout, [&] {
        TqzvWSConnectionClient* L = Connection();
        LEnabled = L && L->Enabled();
        return LEnabled || !LUnderWay() || IsDestroying();
    });
    return LEnabled;
}

bool TqzvWSClient::Disconnect(int32_t aTimeout) {
    SetActive(false);
    // False also when the connection is already gone: without a timeout the outcome is not looked
    // at.
    if (aTimeout <= 0) return false;
    return PollFor(aTimeout, [this] { return Connection() == nullptr || IsDestroying(); });
}

// Speaks of the TCP connection only, so it can be True before the handshake is done, when
// Connect(aTimeout) is still waiting.
bool TqzvWSClient::Connected() { return FTCPClient && FTCPClient.load()->Connected(); }

void TqzvWSClient::Start() {
    if (IsDestroying()) return;
    // Remembered for the watchdog: a client started this way is reconnected through Start too,
    // even in the notification modes that would otherwise reconnect on the main thread.
    FThreadStart.store(true);
    TClientThread::Run(this, "start");
}

void TqzvWSClient::Stop() {
    if (IsDestroying()) return;
    TClientThread::Run(this, "stop");
}

//--- Writing and pinging ------------------------------------------------------------------------

void TqzvWSClient::WriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) {
    TqzvWSConnectionClient* L = Connection();
    // Without a connection the text is dropped without an error; a write that fails is passed to
    // DoError. A caller who has to know must check the connection first.
    if (!L) return;
    try {
        L->WriteData(aText, aSize, aStreaming);
    } catch (Exception& E) {
        DoError(L, E.Message());
    }
}

void TqzvWSClient::WriteData(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
    TqzvWSConnectionClient* L = Connection();
    if (!L) return;
    try {
        L->WriteData(aStream, aSize, aStreaming);
    } catch (Exception& E) {
        DoError(L, E.Message());
    }
}

String TqzvWSClient::WriteAndWaitData(const String& aText, int32_t aTimeout) {
    TqzvWSConnectionClient* L = Connection();
    // An empty result can mean no connection, a failure or an empty answer; of these only the
    // failure is also passed to DoError.
    if (!L) return String();
    try {
        return L->WriteAndWaitData(aText, aTimeout);
    } catch (Exception& E) {
        DoError(L, E.Message());
        return String();
    }
}

String TqzvWSClient::PingText(const String& aText) const {
    // The default text is the local time as 17 digits, from the year down to the milliseconds (nn
    // stands for the minutes), so that pings sent at different times can be told apart.
    return aText.empty() ? FormatDateTime("yyyymmddhhnnsszzz", Now()) : aText;
}

void TqzvWSClient::Ping(const String& aText) { DoPing(aText); }

bool TqzvWSClient::Ping(int32_t aTimeout, const String& aText) { return DoPingWait(aTimeout, aText); }

void TqzvWSClient::DoPing(const String& Text) {
    TqzvWSConnectionClient* L = Connection();
    if (!L) return;
    try {
        L->Ping(PingText(Text));
    } catch (Exception& E) {
        DoError(L, E.Message());
    }
}

bool TqzvWSClient::DoPingWait(int32_t Timeout, const String& Text) {
    TqzvWSConnectionClient* L = Connection();
    if (!L) return false;
    try {
        return L->Ping(PingText(Text), Timeout);
    } catch (Exception& E) {
        DoError(L, E.Message());
        return false;
    }
}

//--- Heartbeat and watchdog ---------------------------------------------------------------------

bool TqzvWSClient::ProtocolSendsHeartBeat(TqzvWSConnection* Connection) {
    if (!Connection->Protocol().empty()) {
        bool LSends = false;
        bool LFound = false;
        // The loop does not stop at a match, so with several matching protocol objects the last
        // one decides. One match is enough to leave the API out of it, even when the answer is
        // False.
        for (int32_t I = 0; I < ProtocolObjectCount(); ++I) {
            TqzvWSProtocol* P = ProtocolObject(I);
            if (MatchesProtocol(Connection->Protocol(), P)) {
                LFound = true;
                LSends = P->SendsHeartBeat(Connection);
            }
        }
        if (LFound) return LSends;
    }
    // The cast gives null both without an API and with one of another kind; in either case the
    // result is False and the client sends the ping itself.
    auto* LAPI = dynamic_cast<TqzvWSAPI_client*>(API());
    return LAPI && LAPI->SendsHeartBeat();
}

void TqzvWSClient::OnHeartBeatTimer(TObject* /*Sender*/) {
    if (IsDestroying()) return;
    TqzvWSConnectionClient* L = Connection();
    if (!L || L->Disconnected()) return;
    try {
        bool LHandled = false;
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, L, LHandled);
        // A handler that takes the heartbeat over suppresses both the ping and the start of the
        // timeout.
        if (LHandled) return;
        // Heartbeats of a protocol or API replace only the ping. The timeout is started either
        // way, so a silent server is noticed in both cases.
        if (!ProtocolSendsHeartBeat(L)) Ping(String());
        StartHeartBeatTimeout();
    } catch (Exception& E) {
        DoException(L, E.Message(), &E);
    }
}

void TqzvWSClient::OnHeartBeatException(TObject* /*Sender*/, Exception& E) { DoException(Connection(), E.Message(), &E); }

void TqzvWSClient::OnHeartBeatTimeoutTimer(TObject* /*Sender*/) {
    if (IsDestroying()) return;
    CheckHeartBeatTimeout(Connection());
}

void TqzvWSClient::OnHeartBeatTimeoutException(TObject* /*Sender*/, Exception& E) {
    DoException(Connection(), E.Message(), &E);
}

void TqzvWSClient::ReconnectFromWatchDog() {
    const bool LMainThreadMode = NotifyEvents() == neAsynchronous || NotifyEvents() == neSynchronous;
    // In these two modes the reconnect runs on the main thread, unless Start was used before,
    // whose connects run on a worker thread. The other modes reconnect through a worker thread as
    // well.
    if (LMainThreadMode && !FThreadStart.load()) {
        if (Active()) return;
        RunOnMainThread(
            [this] {
                // Caught inside the call: it runs on the main thread, where the timer's own
                // exception event would not see a failure.
                try {
                    SetActive(true);
                } catch (Exception& E) {
                    DoException(Connection(), E.Message(), &E);
                }
            },
            false);
    } else if (!Connection()) {
        Start();
    }
}

void TqzvWSClient::OnWatchDogTimer(TObject* Sender) {
    if (IsDestroying() || Connecting()) return;
    const int32_t LAttempts = WatchDog().Attempts;
    // Attempts of 0 or less means no limit. With 3, the timer does nothing more once
    // WatchDogAttempts has reached 3.
    if (LAttempts >= 1 && WatchDogAttempts() >= LAttempts) return;
    bool LHandled = false;
    if (OnBeforeWatchDog) OnBeforeWatchDog(this, LHandled);
    // A handler that sets LHandled skips only the reconnect; the inherited timer routine still
    // runs.
    if (!LHandled) ReconnectFromWatchDog();
    TqzvWSComponent_Client_Net::OnWatchDogTimer(Sender);
}

void TqzvWSClient::OnWatchDogException(TObject* /*Sender*/, Exception& E) { DoException(Connection(), E.Message(), &E); }

}  // namespace qzv
