// The WebSocket client component. Configured by a URL or by host, port and
// TLS flag, it opens a TCP connection through the library's TCP client with
// a read thread, optionally through an HTTP CONNECT or SOCKS proxy and over
// verified TLS, optionally after asking a load balancer for a server and
// after obtaining a bearer token or a session, and then runs the opening
// handshake through its client connection. Messages and state changes reach
// the application through the component events; heartbeat and watchdog
// keep the link alive.
//
// Activation runs on the caller's thread; Start and Stop, and the following
// of a redirect, on a short-lived thread that holds the component lock.
// Every connect uses a new TCP client and TLS handler. The transport of the
// last connection is freed at the next connect or with the component, never
// from the read thread that serves it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "foundation/core/qzvIdException.h"
#include "platform/rtl/Threads.h"
#include "websocket/client/qzvTCP_Client.h"
#include "websocket/client/qzvWSConnectionClient.h"
#include "websocket/components/qzvWSComponent_Client_Net.h"
#include "websocket/connection/qzvWebSocket_Client.h"

namespace qzv {

inline constexpr const char* RSqzvWSSessionPath = "/qzv/req/auth/session/";
inline constexpr const char* RSqzvWSAuthSessionPath = "/qzv/auth/session/";
inline constexpr const char* RSqzvWSAuthURLPath = "/qzv/auth/url/";
inline constexpr const char* RSqzvWSLoadBalancerBinding = "qzv@lb@client@get@binding";
inline constexpr const char* RSOAuthError = "OAuth Error";
inline constexpr const char* RSTokenIsEmpty = "Token is empty";
inline constexpr const char* RSRedirectLimit = "Redirect not followed: more than %d redirects to %s";
inline constexpr const char* RSRedirectDowngrade = "Redirect not followed: from wss to ws %s";

// The most redirects one activation follows.
inline constexpr int32_t KqzvWSMaxRedirects = 5;

enum TwsSSLHandler : uint8_t { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };

class TIdConnectThroughHttpProxy;
class TIdIOHandlerStack;
class TIdSSLIOHandlerSocketBase;
class TIdSocksInfo;
class TIdX509;
class TqzvWSClient;
class TqzvWSIdLogFileClient;

// The network library's TCP client with a read thread, as the WebSocket
// client uses it.
class TqzvWSCustomClient : public TqzvIdTCPClient {
public:
    using TqzvIdTCPClient::TqzvIdTCPClient;
};

using TqzvWSOnBeforeHeartBeatEvent = std::function<void(TObject* Sender, TqzvWSConnection* Connection, bool& Handled)>;
using TqzvWSOnBeforeWatchDogEvent = std::function<void(TObject* Sender, bool& Handled)>;
using TqzvWSLoadBalancerErrorEvent = std::function<void(TObject* Sender, const String& Error)>;
using TqzvWSOnSSLGetHandler =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& aSSLHandler)>;
using TqzvWSOnSSLAfterCreateHandler =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdSSLIOHandlerSocketBase* aSSLHandler)>;
using TqzvWSOnSSLVerifyPeer = std::function<void(TObject* Sender, TIdX509* Certificate, bool AOk, int32_t ADepth,
                                                 int32_t AError, bool& Accept)>;
using TqzvWSOnBeforeConnectEvent = std::function<void(TObject* Sender)>;

// Runs one step of a client on its own thread, under the client's lock, and
// frees itself when done: "start" (Active True), "stop" (Active False) or
// "redirect" (follows a redirect). The client waits for its threads before
// it goes.
class TClientThread : public TThread {
public:
    // Made running.
    static void Run(TqzvWSClient* aClient, const String& aMethod, const String& aLocation = String());

protected:
    void Execute() override;

private:
    TClientThread(TqzvWSClient* aClient, const String& aMethod, const String& aLocation);

    TqzvWSClient* FClient;
    String FMethod;
    String FLocation;
};

class TqzvWSClient : public TqzvWSComponent_Client_Net {
public:
    explicit TqzvWSClient(TComponent* AOwner = nullptr);
    ~TqzvWSClient() override;
    // Active False, the client threads waited for, the transport freed.
    void BeforeDestruction() override;
    void Loaded() override;
    // A connection a read thread still holds is freed when its last hold
    // ends (see TConnectionHold); any other at once, as the base frees it.
    void FreeConnectionObject(TqzvSocketConnection_Base* AConnection) override;

    //--- Operations --------------------------------------------------------------------

    void Start();
    void Stop();
    // Active True, then up to aTimeout ms for the connection to be enabled.
    bool Connect(int32_t aTimeout);
    // Active False, then up to aTimeout ms for the connection object to go.
    bool Disconnect(int32_t aTimeout);
    // The TCP client's state; False without one.
    bool Connected();

    void Ping(const String& aText);
    bool Ping(int32_t aTimeout, const String& aText);
    void WriteData(const String& aText, int32_t aSize = 0, TwsStreaming aStreaming = stmNone) override;
    void WriteData(TStream& aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone) override;
    String WriteAndWaitData(const String& aText, int32_t aTimeout) override;

    // Scheme, host, port, path and query; "ws", "http" and "tcp" plain,
    // "wss", "https" and "tcps" with TLS, schemes without regard to case;
    // "tcp" and "tcps" raw TCP without a handshake. User information in the
    // URL is ignored.
    void SetURL(const String& AValue) override;

    //--- Properties ----------------------------------------------------------------------

    TqzvWSConnectionClient* Connection() const { return FWSConnection.load(std::memory_order_acquire); }
    TqzvWSProxy_Options& Proxy() { return FProxy; }
    virtual void SetProxy(const TqzvWSProxy_Options& AValue) { FProxy.Assign(AValue); }
    TqzvWSAuthenticationClient_Options& Authentication() { return FAuthentication; }
    void SetAuthentication(const TqzvWSAuthenticationClient_Options& AValue) { FAuthentication.Assign(AValue); }
    TqzvWSLoadBalancerClient_Options& LoadBalancer() { return FLoadBalancer; }
    void SetLoadBalancer(const TqzvWSLoadBalancerClient_Options& AValue) { FLoadBalancer.Assign(AValue); }
    TqzvWSOptionsClient& Options() { return FOptions; }
    virtual void SetOptions(const TqzvWSOptionsClient& AValue) { FOptions.Assign(AValue); }
    TqzvWSQueueClient_Options& QueueOptions() { return FQueueOptions; }
    void SetQueueOptions(const TqzvWSQueueClient_Options& AValue) { FQueueOptions.Assign(AValue); }
    // Hixie-76 is never used by the client: it is off at every read.
    TqzvWSSpecifications& Specifications() override;
    virtual String Protocol() { return BuildProtocolList(); }

    int32_t ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int32_t AValue) { FConnectTimeout = AValue; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    int32_t ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int32_t AValue) { FReadTimeout = AValue; }
    int32_t WriteTimeout() const { return FWriteTimeout; }
    void SetWriteTimeout(int32_t AValue) { FWriteTimeout = AValue; }
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue) { FUseNagle = AValue; }
    int32_t LingerState() const { return FLingerState; }
    void SetLingerState(int32_t AValue) { FLingerState = AValue; }

    // The transport of the connection now: for a look, not for keeping.
    TqzvWSCustomClient* TCPClient() const { return FTCPClient.load(); }
    TIdSSLIOHandlerSocketBase* HandlerSSL() const { return FHandlerSSL; }
    // Connects in progress: the TCP connect under way.
    bool Connecting() const { return FConnecting.load(std::memory_order_acquire); }
    // Redirects followed since the application's last activation.
    int32_t RedirectCount() const { return FRedirects.load(std::memory_order_acquire); }

    TqzvWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
    TqzvWSOnBeforeWatchDogEvent OnBeforeWatchDog;
    TqzvWSLoadBalancerErrorEvent OnLoadBalancerError;
    TqzvWSOnSSLGetHandler OnSSLGetHandler;
    TqzvWSOnSSLAfterCreateHandler OnSSLAfterCreateHandler;
    TqzvWSOnSSLVerifyPeer OnSSLVerifyPeer;
    TqzvWSOnBeforeConnectEvent OnBeforeConnect;

    //--- Steps (virtual, for descendants) -------------------------------------------------

    // Tells the read loop to stop and waits until the read thread has ended;
    // on the read thread itself it waits for nothing.
    virtual void TerminateReadThread();
    virtual bool RequestAuthSession();
    virtual String GetAuthSessionURL();
    virtual String GetAuthSessionData() { return String(); }
    // More than two lines: ID, extensions, protocols; True for a non-empty
    // ID. Two lines or fewer store nothing.
    virtual bool ParseAuthSessionResponse(TStream& aStream);
    virtual void DoAuthToken(TObject* Sender, const String& TokenType, const String& Token, const String& Data);
    virtual void DoAuthTokenError(TObject* Sender, const String& Error, const String& ErrorDescription,
                                  const String& Data);
    // The balancer's binding, else a line of LoadBalancer.Servers.
    virtual bool ChooseServer();
    virtual void CreateSSLHandler(TwsSSLHandler aType, TIdSSLIOHandlerSocketBase*& aHandler);
    virtual void SetupTLSHandler();
    virtual String DoSSLGetPassword() { return TLSOptions().Password; }
    virtual bool DoSSLVerifyPeer(TIdX509* Certificate, bool AOk, int32_t ADepth, int32_t AError);

    bool GetLoadBalancerBinding();
    // Up to 10 random lines "scheme:host:port" of LoadBalancer.Servers.
    bool SelectServerFromList();
    // The transport of the last connection, freed (deferred when called on
    // its read thread).
    void ReleaseTransport();

protected:
    bool GetActive() override;
    void DoSetActive(bool AValue) override;

    virtual void DoBeforeDisconnect(TObject* Sender);
    // Hands the redirect to a short-lived thread.
    virtual void DoRedirect(const String& Location);
    // On that thread: the redirect rules, then disconnect, URL, connect.
    virtual void FollowRedirect(const String& Location);
    virtual void DoAfterTCPConnect();
    virtual void OnClientMessageEvent(TqzvWSConnection* Connection, const String& Text);
    virtual void OnClientBinaryEvent(TqzvWSConnection* Connection, TMemoryStream& Data);
    virtual void OnClientFragmentedEvent(TqzvWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode,
                                         bool Continuation);
    virtual void DoClientDisconnected();
    virtual void DoClientStatus(TObject* Sender, TIdStatus Status, const String& Text);
    virtual void DoConnectionEnabled();
    virtual void DoClientHandshake(TqzvWSConnection* Connection);
    virtual void DoPing(const String& Text);
    virtual bool DoPingWait(int32_t Timeout, const String& Text);

    void DoNotifyDisconnect(TqzvWSConnection* Connection) override;

    void OnHeartBeatTimer(TObject* Sender) override;
    void OnHeartBeatException(TObject* Sender, Exception& E) override;
    void OnHeartBeatTimeoutTimer(TObject* Sender) override;
    void OnHeartBeatTimeoutException(TObject* Sender, Exception& E) override;
    void OnWatchDogTimer(TObject* Sender) override;
    void OnWatchDogException(TObject* Sender, Exception& E) override;

    void Notification(TComponent* AComponent, TOperation AOperation) override;
    // The text for an empty ping: the local time as "yyyymmddhhnnsszzz".
    String PingText(const String& aText) const;

private:
    friend class TClientThread;

    TqzvWSCustomClient* GetTCPClient();
    TqzvWSIdLogFileClient* GetLogIntercept();
    void BuildInterceptChain();
    TIdConnectThroughHttpProxy* GetHTTPProxy();
    TIdSocksInfo* GetSocksProxy();
    TIdIOHandlerStack* GetProxyIOHandler();
    bool ProtocolSendsHeartBeat(TqzvWSConnection* Connection);
    void StopTimersAndReadThread();
    void ReconnectFromWatchDog();
    void DoRead();
    void DoReadThread();
    // AClient: the TCP client whose read thread failed.
    void DoReadException(TqzvWSCustomClient* AClient, Exception& E);

    void Activate();
    // While loading or designing Active is only stored.
    bool StoresActiveOnly() const;
    void Deactivate();
    // The HTTP client of the session and balancer requests.
    void SetupHTTPClient(class TqzvIdHTTP& AHTTP);
    bool OnReadThreadOf(TqzvWSCustomClient* AClient) const;
    // The objects of one transport, freed together.
    struct TTransport {
        TqzvWSCustomClient* TCPClient = nullptr;
        TIdSSLIOHandlerSocketBase* HandlerSSL = nullptr;
        TIdIOHandlerStack* ProxyIOHandler = nullptr;
        TIdConnectThroughHttpProxy* ProxyHTTP = nullptr;
        TIdSocksInfo* ProxySocks = nullptr;
        TqzvWSIdLogFileClient* InterceptLogFile = nullptr;
    };
    static void FreeTransport(TTransport& ATransport);
    // A read thread works inside the current connection only while it holds
    // it: one taken out of FWSConnection and freed meanwhile goes when the
    // last hold on it ends.
    class TConnectionHold {
    public:
        explicit TConnectionHold(TqzvWSClient& AClient);
        ~TConnectionHold();
        TConnectionHold(const TConnectionHold&) = delete;
        TConnectionHold& operator=(const TConnectionHold&) = delete;
        TqzvWSConnectionClient* Connection() const { return FConnection; }

    private:
        TqzvWSClient& FClient;
        TqzvWSConnectionClient* FConnection;
    };
    void ThreadBegins();
    void ThreadEnds();

    // Replaced at each connect while an old read thread may still look.
    std::atomic<TqzvWSCustomClient*> FTCPClient{nullptr};
    std::atomic<TqzvWSConnectionClient*> FWSConnection{nullptr};
    std::atomic<bool> FDisconnecting{false};
    TqzvWSIdLogFileClient* FInterceptLogFile = nullptr;
    TqzvWSProxy_Options FProxy;
    TIdIOHandlerStack* FProxyIOHandler = nullptr;
    TIdConnectThroughHttpProxy* FProxyHTTP = nullptr;
    TIdSocksInfo* FProxySocks = nullptr;
    TqzvWSAuthenticationClient_Options FAuthentication;
    TqzvWSLoadBalancerClient_Options FLoadBalancer;
    TIdSSLIOHandlerSocketBase* FHandlerSSL = nullptr;
    std::atomic<bool> FReadingThread{false};
    std::atomic<bool> FActive{false};
    int32_t FConnectTimeout = 0;
    TIdIPVersion FIPVersion = Id_IPv4;
    TqzvWSOptionsClient FOptions;
    TqzvWSQueueClient_Options FQueueOptions;
    int32_t FReadTimeout = -1;
    int32_t FWriteTimeout = 0;
    bool FUseNagle = false;
    int32_t FLingerState = -1;
    std::atomic<bool> FThreadStart{false};
    std::atomic<bool> FConnecting{false};
    // A token source was started and its answer has not come.
    std::atomic<bool> FWaitingToken{false};

    // One entry per hold (TConnectionHold), and the held connections whose
    // free waits for the last hold to end.
    std::mutex FHoldLock;
    std::vector<TqzvSocketConnection_Base*> FHeld;
    std::vector<TqzvSocketConnection_Base*> FFreeAfterHold;

    // Transports released on their own read thread, freed later.
    std::mutex FDeferredLock;
    std::vector<TTransport> FDeferred;
    // Redirects: how many this activation followed, and whether the target
    // was another origin, which gets no credentials.
    std::atomic<int32_t> FRedirects{0};
    std::atomic<bool> FRedirectForeign{false};
    std::atomic<bool> FByRedirect{false};
    // Client threads still running.
    std::mutex FThreadsLock;
    std::condition_variable FThreadsEnded;
    int32_t FThreads = 0;
    std::mt19937 FRandom{std::random_device{}()};
};

}  // namespace qzv
