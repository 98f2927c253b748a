// The WebSocket/HTTP server: the parser of a client's upgrade request, the
// server side of a connection (the handshake reply and the per-connection
// authentication steps), the option groups of the server's engine (thread
// pool, completion-port and EPOLL handlers) and of its load-balancer link,
// the server component and the thread that starts and stops it.
//
// The copy rules of the option groups are those of qzvWebSocket_Classes.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/tcp/qzvIdTCPConnection.h"
#include "foundation/server/qzvIdCustomTCPServer.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Threads.h"
#include "security_http/tls/qzvIdSSL.h"
#include "websocket/client/qzvWSClient.h"
#include "websocket/client/qzvWebSocket_LoadBalancer_Client.h"
#include "websocket/components/qzvWSComponent_Client_Net.h"
#include "websocket/components/qzvWSComponent_Server.h"
#include "websocket/components/qzvWSIdLogFile.h"
#include "websocket/engine/qzvIdSchedulerOfThreadPool.h"
#include "websocket/connection/qzvWSConnection_Net.h"
#include "websocket/connection/qzvWSHandshake.h"
#include "websocket/connection/qzvWebSocket_Classes.h"
#include "websocket/server/qzvWebSocket_Server_Base.h"
#include "websocket/server/qzvWebSocket_CustomServer.h"
#include "websocket/server/qzvWebSocket_Server_Groups.h"
#include "websocket/connection/qzvWSServerForward.h"
#include "websocket/http2/qzvHTTP2_Helpers.h"
#include "foundation/base/qzvWebSocket_Helpers.h"

namespace qzv {

inline constexpr const char* RSHandshakeErrorGET = "Error Decoding Header: GET";
inline constexpr const char* RSHandshakeErrorUpgrade = "Error Decoding Header: WebSocket";
inline constexpr const char* RSHandshakeErrorConnection = "Error Decoding Header: Upgrade";
inline constexpr const char* RSHandshakeErrorHost = "Error Decoding Header: Host";
inline constexpr const char* RSHandshakeErrorKey = "Error Decoding Header: WebSocket-Key";
inline constexpr const char* RSHandshakeErrorKey1 = "Error Decoding Header: WebSocket-Key1";
inline constexpr const char* RSHandshakeErrorKey2 = "Error Decoding Header: WebSocket-Key2";
inline constexpr const char* RSHandshakeErrorOrigin = "Error Decoding Header: Origin";
inline constexpr const char* RSHandshakeErrorVersion = "Error Decoding Header: WebSocket Version";

//--- The upgrade request -------------------------------------------------------------

// What a client's upgrade request holds. A header line is recognised by its
// name (case ignored) followed by ": "; its value is what follows that one
// blank, as sent. Protocols and Extensions keep the whole values of their
// lines; splitting them is the reader's business.
//
// Every failure raises TqzvWSException with one of the RSHandshakeError
// texts.
class TqzvWSHandShakeServer_Base : public TqzvWSHandshake {
public:
    // The looser parse: a line is taken for the first of the request line,
    // Upgrade, Connection, Host, Sec-WebSocket-Key, Origin,
    // Sec-WebSocket-Protocol, Sec-WebSocket-Version and
    // Sec-WebSocket-Extensions whose name it contains anywhere. Raises
    // RSHandshakeErrorKey without a Sec-WebSocket-Key line; Hixie-76 keys
    // are not read.
    explicit TqzvWSHandShakeServer_Base(const TStrings& aHeaders);

    // The request target (path and query) as sent.
    const String& Get() const { return FGet; }
    const String& Host() const { return FHost; }
    const String& Origin() const { return FOrigin; }
    const String& Key() const { return FKey; }
    const String& Version() const { return FVersion; }
    // The Hixie-76 keys; Key3 is the eight bytes after the head as 16
    // upper-case hexadecimal digits.
    const String& Key1() const { return FKey1; }
    const String& Key2() const { return FKey2; }
    const String& Key3() const { return FKey3; }
    // spHixie76 when a Sec-WebSocket-Key1 value was given, else spRFC6455.
    TwsSpecification Specification() const { return FKey1.empty() ? spRFC6455 : spHixie76; }

    // Protocols and Extensions (inherited) hold the offered sub-protocols
    // and extensions, as their lines give them.

protected:
    // For a subclass that parses on its own.
    TqzvWSHandShakeServer_Base() = default;

    // Runs the step of the first kind of line that aLine is taken for:
    // aLooser, the first nine kinds by a name the line contains; otherwise
    // every kind by the name it starts with. Other lines are ignored.
    void DecodeLine(const String& aLine, bool aLooser);

    // One step per kind of line, each given the whole line: it sets its
    // flag, checks the line and stores the value.
    //
    // "GET <target> HTTP/<version>": the protocol token is the line's last
    // "HTTP" (a target may hold those letters too). Refused without one or
    // with version 1.0; any other version, also none, passes.
    void DecodeGET(const String& aLine);
    // The line must end in "websocket".
    void DecodeUpgrade(const String& aLine);
    // The line must hold "Upgrade".
    void DecodeConnection(const String& aLine);
    void DecodeHost(const String& aLine);
    void DecodeKey(const String& aLine);
    void DecodeKey1(const String& aLine);
    void DecodeKey2(const String& aLine);
    void DecodeOrigin(const String& aLine);
    // A line that does not match stores nothing (no failure).
    void DecodeProtocols(const String& aLine);
    void DecodeVersion(const String& aLine);
    // A line that does not match stores nothing (no failure).
    void DecodeExtensions(const String& aLine);

    String FGet;
    String FHost;
    String FOrigin;
    String FKey;
    String FVersion;
    bool FIsConnection = false;
    bool FIsGET = false;
    bool FIsHost = false;
    bool FIsKey = false;
    bool FIsOrigin = false;
    bool FIsProtocols = false;
    bool FIsUpgrade = false;
    bool FIsVersion = false;
    bool FIsExtensions = false;
    bool FIsKey1 = false;
    bool FIsKey2 = false;
    String FKey1;
    String FKey2;
    String FKey3;
};

// The parser the server connection uses: a line is taken for the first
// kind whose name it starts with (case ignored), the Hixie-76 keys
// included. When both Hixie-76 keys were given and input is already
// buffered, the eight key bytes are read from aConnection, waiting for them
// under its read time-out (EIdReadTimeout, or the connection's loss, goes
// on to the caller). Raises RSHandshakeErrorKey when neither
// Sec-WebSocket-Key nor a Hixie-76 key came.
class TqzvWSHandShakeServer : public TqzvWSHandShakeServer_Base {
public:
    TqzvWSHandShakeServer(TIdTCPConnection* aConnection, const TStrings& aHeaders);
};

//--- The server side of a connection --------------------------------------------------

inline constexpr const char* RSErrorProtocolNotSupported = "Error Protocol: %s not supported.";
inline constexpr const char* RSOriginNotAllowed = "Origin %s not allowed";

// The name the handshake replies give.
inline constexpr const char* KqzvWSServerName = "qzvWebSockets 2023.5.0";

// The close code that lets an upgrade end normally.
inline constexpr int32_t KAuthenticationCloseNone = 1000;

// One accepted connection of the WebSocket/HTTP server: the wire engine
// plus the server's half of the upgrade, and the steps of the
// authentication chain that belong to a connection. The request head comes
// in HeadersRequest (read by the server's dispatcher) before the read loop
// runs the handshake.
class TqzvWSConnectionServer : public TqzvWSConnection_Net {
public:
    // Extensions answer as a server.
    TqzvWSConnectionServer();
    // Frees the authentication record, then the parsed request.
    ~TqzvWSConnectionServer() override;

    // The parsed upgrade request; null before the handshake.
    TqzvWSHandShakeServer* HandShake() const { return FHandshake.get(); }
    // Made on first use.
    TqzvWSConnectionAuthentication& Authentication();

    // The server's origin masks (comma list; empty: any origin), copied in
    // at creation.
    const String& ServerOriginsAllowed() const { return FServerOriginsAllowed; }
    void SetServerOriginsAllowed(const String& AValue) { FServerOriginsAllowed = AValue; }
    bool ServerSSL() const { return FServerSSL; }
    void SetServerSSL(bool AValue) { FServerSSL = AValue; }
    // The application answered the last heartbeat itself.
    bool CustomHeartBeat() const { return FCustomHeartBeat.load(std::memory_order_acquire); }
    void SetCustomHeartBeat(bool AValue) { FCustomHeartBeat.store(AValue, std::memory_order_release); }
    // The TCP server's context of this connection (not owned).
    TIdContext* Context() const { return FContext; }
    void SetContext(TIdContext* AValue) { FContext = AValue; }
    // Of the listening socket that accepted the connection.
    TIdIPVersion ServerIPVersion() const { return FIPVersion; }
    void SetServerIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    // The dispatcher's counts of passes before the handshake: with no data,
    // and with a lone byte on a TLS connection.
    int32_t ReadCount() const { return FReadCount; }
    void SetReadCount(int32_t AValue) { FReadCount = AValue; }
    int32_t ReadStartSSLCount() const { return FReadStartSSLCount; }
    void SetReadStartSSLCount(int32_t AValue) { FReadStartSSLCount = AValue; }
    // When the connection was last kept open for its next HTTP request
    // (Ticks64); 0 while a pass serves it, or when it is not kept. Under the
    // server's list lock.
    uint64_t HTTPKeptSince() const { return FHTTPKeptSince; }
    void SetHTTPKeptSince(uint64_t AValue) { FHTTPKeptSince = AValue; }

    // A code other than 1000 (set by the authentication event, say) lets
    // the upgrade complete and then closes the connection with that code.
    void SetAuthenticationCloseCode(int32_t aCloseCode) {
        FAuthenticationCloseCode.store(aCloseCode, std::memory_order_release);
    }
    int32_t AuthenticationCloseCode() const { return FAuthenticationCloseCode.load(std::memory_order_acquire); }

    // The text as the body of an HTTP/1.1 200 reply of that content type.
    void SendResponseHTTP(const String& aContent, const String& aContentType);

    //--- Authentication steps ---------------------------------------------------------

    // The handler's verdict on Authentication's user and password, stored
    // in Authentication.Authenticated; without a handler the flag stays.
    virtual void DoCheckAuthentication();
    // aValue: the decoded "user:password" of a Basic authorization, split
    // at every ":". Exactly two items give the user and the password
    // (AuthType authBasic) and the check's verdict; any other count is
    // False and stores nothing.
    bool DoAuthenticateBasic(const String& aValue);
    // aValue: a path /qzv/auth/url/<user>/<password>, split at "/" (the
    // empty item before the first "/" counted). At least six items give the
    // user (item 4) and the password (item 5), AuthType authURL, and the
    // check's verdict; fewer are False.
    bool DoAuthenticateURL(const String& aValue);
    // aValue: the path of a GET /qzv/req/auth/session/<user>/<password>
    // request. More than five items: the user (item 5) and, when there,
    // the password (item 6) are checked (AuthType authSession); an accepted
    // one is answered "text/plain" with three lines ended by CR LF (the
    // session id, the agreed extensions, the sub-protocol), a refused one
    // with 404 "Not Found". Five items or fewer send nothing.
    void DoAuthenticateSession(const String& aValue);

    //--- Server hooks ---------------------------------------------------------------------

    // Passes a request without Origin; otherwise the origin must match one
    // of the ServerOriginsAllowed masks ("*" and "?", case ignored), else
    // TqzvWSException "Origin %s not allowed".
    virtual void DoCheckOrigin();
    // The extension set answers the request's Sec-WebSocket-Extensions.
    virtual void DoNegotiateExtensions();
    // For transports that have no handshake (server-sent events, raw TCP):
    // the server's dispatcher enables them itself.
    void EnableWithoutHandshake() { SetEnabled(true); }
    // For transports without a handshake: Protocol becomes the first of
    // its comma-separated names that the URL contains (mask "*name*"), or
    // "" when none does.
    virtual void DoProtocolFromURL();

    TqzvWSAuthenticationEvent OnAuthentication;

    // The items of AText between the separators, as they are (no quoting,
    // blanks kept; "" gives none).
    static void SplitStrict(const String& AText, char ASeparator, TStringList& AItems);

protected:
    // The path and query of a GET request line, else the path of a POST
    // request, taken from HeadersRequest once and kept.
    String GetURL() override;
    // Answers the upgrade request in HeadersRequest: parses it, chooses the
    // sub-protocol, checks the origin, negotiates extensions, writes the
    // RFC 6455 or Hixie-76 reply (OnHandshake may change its lines first),
    // then Enabled and OnUpdate(1); a close code set by then follows at
    // once. Parse, sub-protocol and origin failures raise TqzvWSException
    // before anything is written.
    void DoHandshake() override;

    // The sub-protocol: the first of the client's offered names (each
    // trimmed of blanks) that the server's list in Protocol holds, case
    // ignored, as the client wrote it; "" when none was offered. None
    // matching raises TqzvWSException "Error Protocol: %s not supported."
    // with the offered names, one a line.
    String ChooseProtocol() const;
    // The reply lines of each draft, added to HeadersResponse.
    void AddRFC6455Reply();
    void AddHixie76Reply();

private:
    int32_t FReadCount = 0;
    int32_t FReadStartSSLCount = 0;
    uint64_t FHTTPKeptSince = 0;
    String FServerOriginsAllowed;
    bool FServerSSL = false;
    std::atomic<bool> FCustomHeartBeat{false};
    TIdContext* FContext = nullptr;
    TOwned<TqzvWSHandShakeServer> FHandshake;
    TOwned<TqzvWSConnectionAuthentication> FAuthentication;
    std::atomic<int32_t> FAuthenticationCloseCode{KAuthenticationCloseNone};
    TIdIPVersion FIPVersion = Id_IPv4;
};

//--- Engine options -----------------------------------------------------------------------

// Copied into the pool scheduler at every activation. The server sets
// PoolSize 32.
class TqzvWSThreadPool_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    int32_t MaxThreads = 0;
    int32_t PoolSize = 0;
};

// Which I/O handler and scheduler the server uses: the network library's
// own, the completion-port engine, or EPOLL (refused here).
enum TwsIOHandler : uint8_t { iohDefault, iohIOCP, iohEPOLL };

class TqzvWSIOHandler_IO_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    // Worker threads for the engine's queued TLS operations.
    int32_t WorkOpThreads = 0;
};

// Copied into the engine's server I/O handler, which gives 0 its own
// meaning.
class TqzvWSIOHandler_IOCP_Options : public TqzvWSIOHandler_IO_Options {
public:
    // WorkOpThreads from any engine options; the rest only from another
    // TqzvWSIOHandler_IOCP_Options.
    void Assign(const TPersistent& Source) override;

    int32_t AcceptExMultiplier = 1;
    int32_t IOCPThreads = 0;
    int32_t TimeOut = 30000;
};

class TqzvWSIOHandler_EPOLL_Options : public TqzvWSIOHandler_IO_Options {
public:
    // WorkOpThreads from any engine options; EPOLLThreads only from another
    // TqzvWSIOHandler_EPOLL_Options.
    void Assign(const TPersistent& Source) override;

    int32_t EPOLLThreads = 0;
};

class TqzvWSIOHandler_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetIOCP(const TqzvWSIOHandler_IOCP_Options& AValue) { IOCP.Assign(AValue); }
    void SetEPOLL(const TqzvWSIOHandler_EPOLL_Options& AValue) { EPOLL.Assign(AValue); }

    TqzvWSIOHandler_IOCP_Options IOCP;
    TqzvWSIOHandler_EPOLL_Options EPOLL;
    TwsIOHandler IOHandlerType = iohDefault;
};

//--- Load-balancer link ----------------------------------------------------------------------

class TqzvWSLoadBalancerServer_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    // Copies the lines.
    void SetBindings(const TStrings& AValue) { Bindings.Assign(AValue); }

    // Announce every listening binding to the balancer.
    bool AutoRegisterBindings = false;
    // Above 0, the link's watchdog interval (seconds): a lost link
    // reconnects.
    int32_t AutoRestart = 0;
    bool Enabled = false;
    String Host;
    int32_t Port = 0;
    // Further bindings to announce, one a line: scheme, ":", host, ":",
    // port ("WSS" as scheme for TLS).
    TStringList Bindings;
    // This server's identity at the balancer.
    String Guid;
};

//--- The server component -------------------------------------------------------------------

inline constexpr const char* RSIOHandlerNotAvailable = "The IOHandler %s is not available.";
inline constexpr const char* RSConnectionRejected = "Connection rejected by server.";
// The cipher list of ECDHE without a list of the application's.
inline constexpr const char* KqzvECDHECipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";

enum TwsServerType : uint8_t { wsTCP, wsHTTP };

class TqzvWSServer_Net_Base;

// What a broadcast sends: a text, a stream, or a ping (which also reaches
// connections already flagged disconnected).
enum TwsBroadcastKind : uint8_t { bkText, bkStream, bkHeartBeat };

using TqzvWSOnTCPConnect = std::function<void(TqzvWSConnection* Connection, bool& Accept)>;
// TwsSSLHandler comes with the client component; the server's handlers are
// server I/O handlers.
using TqzvWSOnSSLGetServerHandler =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdServerIOHandlerSSLBase*& aSSLHandler)>;
using TqzvWSOnSSLAfterCreateServerHandler =
    std::function<void(TObject* Sender, TwsSSLHandler aType, TIdServerIOHandlerSSLBase* aSSLHandler)>;
using TqzvWSOnSSLALPNSelect = std::function<void(TObject* Sender, TStringList* aProtocols, String& aProtocol)>;
using TqzvWSUnknownAuthenticationEvent =
    std::function<void(TqzvWSConnection* Connection, const String& AuthType, const String& AuthData, String& aUser,
                       String& aPassword, bool& Authenticated)>;

// What a TServerThread holds of its component: cleared (under Lock) when
// the component is being destroyed, so that a thread still to run finds
// no component instead of a freed one. The threads take their turns in the
// order they were made, so a Start followed by a Stop ends stopped.
struct TqzvWSServerGuard {
    std::mutex Lock;
    std::condition_variable Turn;
    TqzvWSServer_Net_Base* Server = nullptr;
    uint64_t NextTicket = 0;
    uint64_t Serving = 0;
};

// The WebSocket server component over a threaded TCP server that a
// subclass supplies (TCPServer). Accepted connections become
// TqzvWSConnectionServer objects kept in their context's data slot; every
// walk over them holds the context list's lock and goes from the last
// entry to the first.
class TqzvWSServer_Net_Base : public TqzvWSComponent_Server {
public:
    explicit TqzvWSServer_Net_Base(TComponent* AOwner = nullptr);
    ~TqzvWSServer_Net_Base() override;
    // Waits for a TServerThread that is changing the component and leaves
    // nothing for later ones, before the component's state says
    // destroying: such a thread reads that state.
    void MarkDestroying() override;
    // Releases waiting TServerThreads, stops the listener (connections are
    // freed without events), then the engine objects.
    void BeforeDestruction() override;
    void Loaded() override;

    //--- State ------------------------------------------------------------------------

    // Designing or loading: the stored request; otherwise the TCP server's.
    virtual bool Active();
    // Raises what activation raises (the server stays inactive then).
    virtual void SetActive(bool AValue);
    // Each runs the change on a TServerThread and returns at once.
    void Start();
    void Stop();
    void ReStart();
    // What TServerThreads of this component hold.
    const std::shared_ptr<TqzvWSServerGuard>& ServerGuard() const { return FGuard; }

    uint16_t Port();
    void SetPort(uint16_t AValue);
    TIdSocketHandles* Bindings() { return TCPServer()->Bindings(); }
    int32_t MaxConnections() { return TCPServer()->MaxConnections(); }
    void SetMaxConnections(int32_t AValue) { TCPServer()->SetMaxConnections(AValue); }

    //--- Connections --------------------------------------------------------------------

    TList* LockList() override;
    void UnLockList() override;
    // The number of TCP contexts.
    int32_t Count();
    // Null when AIndex is not below Count.
    TqzvWSConnectionServer* GetConnectionByIndex(int32_t AIndex);
    // Through the connections cache when Optimizations.Connections is on;
    // else the first connection of that Guid (exact) in the context list.
    TqzvWSConnectionServer* GetConnectionByGuid(const String& aGuid);
    TqzvWSConnectionServer* Connections(int32_t AIndex) { return GetConnectionByIndex(AIndex); }
    TqzvWSConnectionServer* ConnectionsByGUID(const String& aGuid) { return GetConnectionByGuid(aGuid); }
    using TqzvWSComponent_Server::Connections;
    // Drops every active connection not yet flagged disconnected, last
    // first; a failure for one goes to the exception path, the walk goes
    // on.
    virtual void DisconnectAll();
    bool Disconnecting() const { return FDisconnecting.load(std::memory_order_acquire); }

    //--- Broadcast, writes and pings ----------------------------------------------------------

    // With LoadBalancer.Enabled a broadcast goes only to the balancer, which
    // brings it back to this server's connections too. Otherwise every
    // enabled connection that passes Include and Exclude (comma lists of
    // GUIDs), has the sub-protocol aProtocol (case ignored; "" reaches
    // those without one) and is subscribed to aChannel (when given) gets
    // it; HTTP/2 connections never do. A failure on one connection goes to
    // the exception path and the walk goes on.
    void Broadcast(const String& aMessage, const String& aChannel = String(), const String& aProtocol = String(),
                   const String& Exclude = String(), const String& Include = String()) override;
    void Broadcast(TStream& aStream, const String& aChannel = String(), const String& aProtocol = String(),
                   const String& Exclude = String(), const String& Include = String(), int32_t aSize = 0,
                   TwsStreaming aStreaming = stmNone) override;
    bool WriteData(const String& aGuid, const String& aMessage) override;
    bool WriteData(const String& aGuid, TStream& aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone) override;
    // Pings every enabled connection (also those flagged disconnected);
    // "" pings with the local time as "yyyymmddhhnnsszzz". OnBeforeHeartBeat
    // may exempt a connection, which then also escapes the time-out check.
    void Ping(const String& aText = String());
    // The link to the load balancer, made on first use; switched on and
    // off with the listener while LoadBalancer.Enabled.
    TqzvWSLoadBalancerClient& ClientLoadBalancer();
    // A notice of the connection to the balancer follows every connect
    // notification and precedes every disconnect one while
    // LoadBalancer.Enabled.
    void DoNotifyConnect(TqzvWSConnection* Connection) override;
    void DoNotifyDisconnect(TqzvWSConnection* Connection) override;

    //--- Options ----------------------------------------------------------------------------

    TqzvWSOptionsServer& Options() { return FOptions; }
    void SetOptions(const TqzvWSOptionsServer& AValue) { FOptions.Assign(AValue); }
    TqzvWSSecurity_Options& SecurityOptions() { return FSecurityOptions; }
    void SetSecurityOptions(const TqzvWSSecurity_Options& AValue) { FSecurityOptions.Assign(AValue); }
    TqzvWSQueueServer_Options& QueueOptions() { return FQueueOptions; }
    void SetQueueOptions(const TqzvWSQueueServer_Options& AValue) { FQueueOptions.Assign(AValue); }
    TqzvWSSSL_Options& SSLOptions() { return FSSLOptions; }
    virtual void SetSSLOptions(const TqzvWSSSL_Options& AValue) { FSSLOptions.Assign(AValue); }
    TqzvWSThreadPool_Options& ThreadPoolOptions() { return FThreadPoolOptions; }
    virtual void SetThreadPoolOptions(const TqzvWSThreadPool_Options& AValue) { FThreadPoolOptions.Assign(AValue); }
    TqzvWSIOHandler_Options& IOHandlerOptions() { return FIOHandlerOptions; }
    virtual void SetIOHandlerOptions(const TqzvWSIOHandler_Options& AValue) { FIOHandlerOptions.Assign(AValue); }
    TqzvWSAuthenticationServer_Options& Authentication() { return FAuthentication; }
    void SetAuthentication(const TqzvWSAuthenticationServer_Options& AValue) { FAuthentication.Assign(AValue); }
    TqzvWSFallBack_Options& FallBack() { return FFallBack; }
    void SetFallBack(const TqzvWSFallBack_Options& AValue) { FFallBack.Assign(AValue); }
    TqzvHTTPUploadFilesServer& HTTPUploadFiles() { return FHTTPUploadFiles; }
    void SetHTTPUploadFiles(const TqzvHTTPUploadFilesServer& AValue) { FHTTPUploadFiles.Assign(AValue); }
    TqzvWSHTTP2Server_Options& HTTP2Options() { return FHTTP2Options; }
    void SetHTTP2Options(const TqzvWSHTTP2Server_Options& AValue) { FHTTP2Options.Assign(AValue); }
    TqzvWSLoadBalancerServer_Options& LoadBalancer() { return FLoadBalancer; }
    void SetLoadBalancer(const TqzvWSLoadBalancerServer_Options& AValue) { FLoadBalancer.Assign(AValue); }
    // Made on first read.
    TqzvWSServerGroups& Groups();
    virtual TqzvWSThrottle& Throttle();
    virtual void SetThrottle(const TqzvWSThrottle& AValue) { Throttle().Assign(AValue); }

    bool SSL() const { return FSSL; }
    void SetSSL(bool AValue) { FSSL = AValue; }
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue) { FUseNagle = AValue; }
    int64_t MaxReadBufferSize() const { return FMaxReadBufferSize; }
    void SetMaxReadBufferSize(int64_t AValue) { FMaxReadBufferSize = AValue; }
    TwsServerType ServerType() const { return FServerType; }
    // Loading or designing: the stored flag; otherwise whether the TCP
    // server's scheduler is a pool.
    virtual bool ThreadPool();
    virtual void SetThreadPool(bool AValue);

    // The engine objects made at activation (null until then).
    TIdServerIOHandlerSSLBase* HandlerSSL() const { return FHandlerSSL.get(); }
    TIdSchedulerOfThreadPool* SchedulerThreadPool() const { return FSchedulerThreadPool.get(); }
    // The watchdog monitor's path tag; empty while stopped.
    String WatchDogMonitorSecret();

    //--- Events -----------------------------------------------------------------------------

    TqzvWSOnTCPConnect OnTCPConnect;
    TqzvWSOnSSLGetServerHandler OnSSLGetHandler;
    TqzvWSOnSSLAfterCreateServerHandler OnSSLAfterCreateHandler;
    TqzvWSOnSSLALPNSelect OnSSLALPNSelect;
    TqzvWSOnBeforeHeartBeatEvent OnBeforeHeartBeat;
    TNotifyEvent OnStartup;
    TNotifyEvent OnShutdown;
    TqzvWSAuthenticationEvent OnAuthentication;
    TqzvWSUnknownAuthenticationEvent OnUnknownAuthentication;
    TqzvWSHTTPUploadBeforeSaveFileEvent OnHTTPUploadBeforeSaveFile;
    TqzvWSHTTPUploadAfterSaveFileEvent OnHTTPUploadAfterSaveFile;
    TqzvWSHTTPUploadReadInputEvent OnHTTPUploadReadInput;
    // The balancer link's connection, its loss (with the close code) and
    // its errors and exceptions (with the component as sender).
    TqzvWSConnectEvent OnLoadBalancerConnect;
    TqzvWSDisconnectEvent OnLoadBalancerDisconnect;
    TqzvWSLoadBalancerErrorEvent OnLoadBalancerError;

    //--- TLS handler callbacks ----------------------------------------------------------------

    // SSLOptions.Password.
    virtual void DoSSLGetPassword(String& aPassword);
    // True when SSLOptions.Port is 0 or aPort; else aSSL as preset.
    virtual void DoQuerySSLPort(int32_t aPort, bool& aSSL);
    // "h2" when HTTP/2 is enabled and offered; else OnSSLALPNSelect.
    virtual void DoSSLALPNSelect(TObject* Sender, TStringList* aProtocols, String& aProtocol);

protected:
    // The threaded TCP server; supplied by the subclass, which points its
    // events here (WireTCPServer for an HTTP custom server).
    virtual TIdCustomTCPServer* TCPServer() = 0;
    // OnConnect, OnDisconnect, OnException, OnStartup, OnShutdown and
    // OnQuerySSLPort of AServer to this component's steps.
    void WireTCPServer(TqzvWSHTTPCustomServer& AServer);

    //--- Activation ---------------------------------------------------------------------------

    virtual void PrepareSSL();
    // The connections' log, made at the first activation with the log on.
    virtual TqzvWSIdLogFileServer* CreateInterceptLogFile();
    // The TLS handler, made as OnSSLGetHandler or the handler type says.
    virtual TIdServerIOHandlerSSLBase* CreateSSLHandler(TwsSSLHandler aType);
    virtual void ChooseIOHandler();
    virtual void ChooseScheduler();
    virtual void DoServerStartup(TObject* Sender);
    virtual void DoServerShutdown(TObject* Sender);
    // With an OpenSSL server handler and the 1.0 API, ECDHE asks for
    // automatic curve selection in the started context.
    virtual void DoSSLAfterStartup();

    //--- Connection steps (on the connection's thread) --------------------------------------------

    virtual void DoTCPConnect(TIdContext* AContext);
    virtual void DoTCPDisconnect(TIdContext* AContext);
    virtual void DoTCPException(TIdContext* AContext, Exception& AException);
    // The connection object a connect step makes.
    virtual TqzvWSConnectionServer* CreateConnection();
    virtual void DoConnectionMessage(TqzvWSConnection* Connection, const String& aText);
    virtual void DoConnectionBinary(TqzvWSConnection* Connection, TMemoryStream& aData);
    virtual void DoConnectionFragment(TqzvWSConnection* Connection, TMemoryStream& aData, TOpcode aOpCode,
                                      bool aContinuation);
    virtual void DoConnectionUpdate(TqzvWSConnection* Connection, int32_t aType);
    // The dispatcher's slot; nothing here.
    virtual void DoTCPExecute(TIdContext*) {}
    virtual void DoHTTP2Request(TqzvWSConnection*, TStringList&, const TIdBytes&, int32_t, int32_t, TStream*) {}
    // The credentials check; fires OnAuthentication.
    virtual void DoAuthentication(TqzvWSConnection* Connection, const String& aUser, const String& aPassword,
                                  bool& aAuthenticated);
    // Clears the TCP connection's disconnected event and drops it without
    // telling the peer.
    void DropTCPConnection(TIdContext* AContext);

    //--- Broadcast core, heartbeat, watchdog and balancer link -----------------------------

    // The walk behind Broadcast and Ping: aText for bkText and bkHeartBeat,
    // aStream for bkStream.
    void DoBroadcast(const String& aText, TStream* aStream, TwsStreaming aStreaming, int32_t aSize,
                     const String& Include, const String& Exclude, const String& aProtocol, const String& aChannel,
                     TwsBroadcastKind aKind);
    // The write to a local connection (never passed to the balancer).
    bool WriteDataLocal(const String& aGuid, const String* aText, TStream* aStream, int32_t aSize,
                        TwsStreaming aStreaming);
    // Pings, then makes sure the time-out timer runs.
    void OnHeartBeatTimer(TObject* Sender) override;
    void OnHeartBeatException(TObject* Sender, Exception& E) override;
    // Drops every WebSocket connection whose pongs stopped coming, with
    // "HeartBeat Timeout exceeded.", and goes on with the others.
    void OnHeartBeatTimeoutTimer(TObject* Sender) override;
    void OnHeartBeatTimeoutException(TObject* Sender, Exception& E) override;
    // Starts a stopped listener; checks a running one with the monitor
    // when WatchDog.Monitor.Enabled (both queued to the main thread unless
    // neNoSync); then counts the attempt.
    void OnWatchDogTimer(TObject* Sender) override;
    void OnWatchDogException(TObject* Sender, Exception& E) override;
    void DoWatchDog();
    // Connects to the listener as a WebSocket client under
    // WatchDog.Monitor.Timeout; restarts the server when that fails. Over
    // TLS the monitor accepts exactly the server's own certificate (the
    // first of SSLOptions.CertFile), whatever name it carries.
    virtual void DoWatchDogMonitor();
    // True when a client reached the listener in time.
    virtual bool MonitorConnects(const String& aSecret);
    // Link of the load balancer while the listener runs.
    virtual void LoadBalancerStart();
    virtual void LoadBalancerStop();
    // On the link's connect: OnLoadBalancerConnect, then the server data,
    // the bindings, one notice per connection, and "qzv@lb@server@ready".
    virtual void DoLoadBalancerConnect(TqzvWSConnection* Connection);
    void SendLoadBalancerConnection(TqzvWSConnection* Connection, bool aActive);

    TwsServerType FServerType = wsTCP;

private:
    TqzvWSOptionsServer FOptions;
    TqzvWSSecurity_Options FSecurityOptions;
    TqzvWSQueueServer_Options FQueueOptions;
    TqzvWSSSL_Options FSSLOptions;
    TqzvWSThreadPool_Options FThreadPoolOptions;
    TqzvWSIOHandler_Options FIOHandlerOptions;
    TqzvWSAuthenticationServer_Options FAuthentication;
    TqzvWSFallBack_Options FFallBack;
    TqzvWSLoadBalancerServer_Options FLoadBalancer;
    TqzvWSHTTP2Server_Options FHTTP2Options;
    TqzvHTTPUploadFilesServer FHTTPUploadFiles;
    std::once_flag FGroupsMade;
    TOwned<TqzvWSServerGroups> FGroups;
    std::once_flag FThrottleMade;
    TOwned<TqzvWSThrottle> FThrottle;
    TOwned<TqzvWSIdLogFileServer> FInterceptLogFile;
    std::mutex FSecretLock;
    String FWatchDogMonitorSecret;
    bool FUseNagle = false;
    int64_t FMaxReadBufferSize = 1024000;
    bool FSSL = false;
    bool FThreadPool = false;
    bool FActive = false;
    std::atomic<bool> FDisconnecting{false};
    TOwned<TIdServerIOHandlerSSLBase> FHandlerSSL;
    TOwned<TIdServerIOHandler> FHandlerIOCP;
    TOwned<TIdScheduler> FSchedulerIO;
    TOwned<TIdSchedulerOfThreadPool> FSchedulerThreadPool;
    std::shared_ptr<TqzvWSServerGuard> FGuard;
    std::once_flag FClientLoadBalancerMade;
    TOwned<TqzvWSLoadBalancerClient> FClientLoadBalancer;
};

//--- Start and stop off the caller's thread -----------------------------------------------------

// One "start", "stop" or "restart" of a server component, run on a thread
// of its own that frees itself. The change runs under the component's main
// lock; a component freed before the thread runs is left alone.
class TServerThread : public TThread {
public:
    TServerThread(const String& aMethod, TqzvWSServer_Net_Base* aServer);

    static void Start(TqzvWSServer_Net_Base* aServer);
    static void Stop(TqzvWSServer_Net_Base* aServer);
    static void ReStart(TqzvWSServer_Net_Base* aServer);

    const String& Method() const { return FMethod; }
    // The whole name; the system keeps its first 15 bytes.
    const String& Name() const { return FName; }

protected:
    void Execute() override;

private:
    // For a thread made while its maker holds the guard's lock.
    TServerThread(const String& aMethod, std::shared_ptr<TqzvWSServerGuard> aGuard, uint64_t aTicket);
    void Run();

    std::shared_ptr<TqzvWSServerGuard> FServer;
    uint64_t FTicket = 0;
    String FMethod;
    String FName;
};

//--- The WebSocket/HTTP server ----------------------------------------------------------------

// Whether and where a request is forwarded: the handler enables aForward and
// sets its ForwardURL (and TLSOptions).
using TqzvWSOnBeforeForwardHTTP = std::function<void(TqzvWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                                     TqzvWSServerForwardHTTP& aForward)>;
// The forwarded request's result; E is null unless the exchange failed.
using TqzvWSOnAfterForwardHTTP =
    std::function<void(TqzvWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                       TIdHTTPResponseInfo* AResponseInfo, Exception* E)>;

inline constexpr const char* KqzvWSServerSoftware = "qzvWebSockets 2023.5.0";

class TqzvIdHTTP;

// WebSocket, HTTP/2, the fall-backs and plain HTTP on one port. Each
// accepted connection runs the dispatcher on its own thread; plain HTTP/1
// requests go to the HTTP core, which calls back into the handlers here.
class TqzvWSHTTPServer : public TqzvWSServer_Net_Base {
public:
    explicit TqzvWSHTTPServer(TComponent* aOwner = nullptr);
    ~TqzvWSHTTPServer() override;
    // Stops the idle check of kept connections first.
    void SetActive(bool AValue) override;

    // Resources pushed with a GET of a path matching aPathMatch (HTTP/2).
    void PushPromiseAddPreLoadLinks(const String& aPathMatch, const TStrings& aLinks);
    void PushPromiseRemovePreLoadLinks(const String& aPathMatch);

    const String& Charset() const { return FCharset; }
    void SetCharset(const String& AValue) { FCharset = AValue; }
    // Empty: no file serving. One trailing "/" or "\" is dropped on set.
    const String& DocumentRoot() const { return FDocumentRoot; }
    void SetDocumentRoot(const String& AValue);
    int32_t ReadEmptySource() const { return FReadEmptySource; }
    void SetReadEmptySource(int32_t AValue) { FReadEmptySource = AValue; }
    int32_t ReadStartSSL() const { return FReadStartSSL; }
    void SetReadStartSSL(int32_t AValue) { FReadStartSSL = AValue; }
    // Passed to the HTTP core.
    bool AutoStartSession();
    void SetAutoStartSession(bool AValue);
    bool KeepAlive();
    void SetKeepAlive(bool AValue);
    bool ParseParams();
    void SetParseParams(bool AValue);
    bool SessionState();
    void SetSessionState(bool AValue);
    int32_t SessionTimeOut();
    void SetSessionTimeOut(int32_t AValue);
    TIdHTTPCustomSessionList* SessionList();

    //--- Session-id store (lines "id=user:password", under lock 1) -------------------------

    void SessionIDAdd(const String& aSessionID, const String& aUser, const String& aPassword);
    void SessionIDRemove(const String& aSessionID);
    bool SessionIDContains(const String& aSessionID);
    // The password is what follows the first ":" (it may hold ":" itself).
    bool SessionIDLookup(const String& aSessionID, String& aUser, String& aPassword);

    TIdHTTPCreateSession OnCreateSession;
    TIdHTTPInvalidSessionEvent OnInvalidSession;
    TOnSessionEndEvent OnSessionEnd;
    TOnSessionStartEvent OnSessionStart;
    TqzvWSOnBeforeForwardHTTP OnBeforeForwardHTTP;
    TqzvWSOnAfterForwardHTTP OnAfterForwardHTTP;
    TIdHTTPCommandEvent OnCommandGet;
    TIdHTTPCommandEvent OnCommandOther;

protected:
    TIdCustomTCPServer* TCPServer() override;
    TqzvWSHTTPCustomServer* HTTPServer();
    // The base step; then a connection object that never became enabled
    // is freed, and the data slot cleared.
    void DoTCPDisconnect(TIdContext* AContext) override;

    //--- Dispatcher (qzvWebSocket_Server_Dispatcher.cpp) ------------------------------------

    void DoTCPExecute(TIdContext* AContext) override { DispatchHTTPRequest(AContext); }
    virtual void DispatchHTTPRequest(TIdContext* AContext);
    // The credentials check bound to each new connection's OnAuthentication.
    void DoAuthentication(TqzvWSConnection* Connection, const String& aUser, const String& aPassword,
                          bool& aAuthenticated) override;
    // True when answered.
    virtual bool DoBuiltInFileReply(TqzvWSConnection* Connection, const String& aFileNames,
                                    const String& aContentType, int32_t aStreamIdentifier, bool aNotFound);
    virtual bool DoBuiltInFiles(TqzvWSConnection* Connection, const String& aRequestLine,
                                int32_t aStreamIdentifier, bool aNotFound);
    virtual void DoXHRPost(TqzvWSConnection* Connection, TStream* aBody, int32_t aStreamIdentifier);
    virtual void DoProtocolPage(TqzvWSConnection* Connection, TStream* aBody, int32_t aStreamIdentifier);
    // Clears the input, the data slot, drops the TCP connection without
    // notification and frees the connection object.
    void DiscardConnection(TIdContext* AContext);

    //--- HTTP/1 features (qzvWebSocket_Server_HTTP.cpp) -------------------------------------

    virtual void DoCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                              TIdHTTPResponseInfo* AResponseInfo);
    virtual void DoCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                TIdHTTPResponseInfo* AResponseInfo);
    // True to go on; False when refused or answered.
    virtual bool DoAuthorizationGate(TqzvWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                     TIdHTTPResponseInfo* AResponseInfo);
    virtual void DoParseAuthentication(TIdContext* AContext, const String& aAuthType, const String& aAuthData,
                                       String& aUser, String& aPassword, bool& aHandled);
    virtual void DoCreatePostStream(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& aPostStream);
    virtual void DoDoneWithPostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& aCanFree);
    // True when a file of the document root was put in the response.
    virtual bool DoDocumentRoot(TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo);
    virtual void AddAltSvcHeader(TqzvWSConnection* Connection, TIdHTTPResponseInfo* AResponseInfo);
    // True when the request was forwarded.
    virtual bool DoForwardHTTP(TqzvWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                               TIdHTTPResponseInfo* AResponseInfo);
    // The HTTP core's request handling on the context. True when the
    // connection stays open for its next request: on the engine, whose
    // reads never wait, the core serves what came and returns while the
    // last response keeps the connection alive.
    virtual bool DoExecuteHTTP(TIdContext* AContext);
    // Post streams of the HTTP/2 reader (lower-case header names).
    virtual void DoHTTP2CreatePostStream(TqzvWSConnection* Connection, TStrings& aHeaders, TStream*& aPostStream);
    virtual void DoHTTP2DonePostStream(TqzvWSConnection* Connection, TStrings& aHeaders, TStream* aPostStream);
    // True when the request's credentials pass.
    virtual bool DoBasicAuthentication(TqzvWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                       TIdHTTPResponseInfo* AResponseInfo);

    //--- HTTP/2 requests (qzvWebSocket_Server_HTTP2.cpp) ------------------------------------

    // One request of the connection's HTTP/2 reader: built-in files, then
    // forwarding, authorization, the session, the document root and the
    // application's handlers. Every request is answered; one that no
    // handler takes gets 404, one whose handler raises 500.
    void DoHTTP2Request(TqzvWSConnection* Connection, TStringList& aHeaders, const TIdBytes& aBody,
                        int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush,
                        TStream* aPostStream) override;
    // The request as the HTTP core would have read it: headers, version
    // "HTTP/2", document, host, command, query and form parameters,
    // cookies; body bytes in a post stream of the request's own.
    virtual void DoHTTP2FillRequestInfo(TqzvWSConnection* Connection, TStringList& aHeaders, const TIdBytes& aBody,
                                        TIdHTTPRequestInfo* ARequestInfo);
    // True to go on. A failed token check raises
    // EIdHTTPUnsupportedAuthorisationScheme (the reader answers 401);
    // failed Basic credentials answer False with the response's realm set
    // (OPTIONS passes); a request a token handler answered, False.
    virtual bool DoHTTP2Authorization(TqzvWSConnection* Connection, TStringList& aHeaders,
                                      TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo);
    // The response on the request's (or the promised) stream: a realm
    // makes it 401, and a GET carries the links registered for its
    // document as pushes while push is on.
    virtual void DoHTTP2Reply(TqzvWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                              TIdHTTPResponseInfo* AResponseInfo, int32_t aStreamIdentifierRequest,
                              int32_t aStreamIdentifierPush);
    // The preface came: the connection speaks HTTP/2 from here on, its
    // requests and post streams come here, and frames that came with the
    // preface are read at once.
    virtual void DoStartHTTP2(TqzvWSConnection* Connection);

private:
    std::once_flag FHTTPServerMade;
    TOwned<TqzvWSHTTPCustomServer> FHTTPServer;
    std::once_flag FPushPromiseListMade;
    TOwned<TqzvHTTP2PushPromiseList> FPushPromiseList;
    String FCharset;
    String FDocumentRoot;
    int32_t FReadEmptySource = 0;
    int32_t FReadStartSSL = 10;
    TOwned<TqzvDelimitedStringList> FSessionIDList;  // made on first use, under lock 1

    // Each file's own helpers go below, in its own block.
    //--- Dispatcher helpers ---
    // A pass on a connection that is not enabled and has data: the head is
    // read and the connection handed to its branch.
    void DispatchNewConnection(TIdContext* AContext, TqzvWSConnectionServer& C, TIdIOHandler& H);
    // With Authentication.Enabled and a connection that is not internal:
    // the authentication chain; True when the connection is to be refused.
    bool AuthenticationRefused(TqzvWSConnectionServer& C);
    void RunAuthenticationChain(TqzvWSConnectionServer& C);
    // The one-time session id of a /qzv/auth/session/<id> upgrade.
    bool SessionLogin(TqzvWSConnectionServer& C);
    // The server-sent-events start of an accepted event-stream request.
    void StartServerSentEvents(TqzvWSConnectionServer& C);
    // The connection runs on the completion-port engine, whose reads never
    // wait: a pass has what one receive brought.
    static bool OnEngine(TIdContext* AContext);
    // Keeps a connection that is not enabled open for its next HTTP
    // request: later passes dispatch it afresh.
    void KeepForNextRequest(TqzvWSConnectionServer& C);
    // Kept connections idle for the core's RequestReadTimeout are shut
    // down; their own pass then discards them.
    void StartKeepAliveCheck();
    void StopKeepAliveCheck();
    void OnKeepAliveTimer();
    std::mutex FKeepAliveLock;
    TqzvTimer* FKeepAliveTimer = nullptr;  // under FKeepAliveLock
    //--- HTTP/1 helpers ---
    // Made on first use.
    TqzvHTTP2PushPromiseList& PushPromiseList();
    // The connection object in the context's data slot (read under the
    // context list's lock); null when none.
    TqzvWSConnectionServer* ContextConnection(TIdContext* AContext);
    // Fills the forwarding client from the request, sends it and copies the
    // answer into the response; raises what the exchange raises.
    void SendForwarded(TqzvIdHTTP& aHTTP, TqzvWSServerForwardHTTP& aForward, TIdHTTPRequestInfo* ARequestInfo,
                       TIdHTTPResponseInfo* AResponseInfo);
    // The real name of the file a decoded document names below
    // DocumentRoot: refused for a document that is not absolute, holds a
    // control character or a ".." segment, or whose real path (every link
    // resolved) leaves the real root, compared by components.
    bool DocumentRootFileName(const String& aDocument, String& aFileName);
    // A new temporary file for a multipart body when the upload options ask
    // for one; null otherwise.
    TStream* CreateUploadStream(const String& aContentLength, const String& aContentType);
    // With RemoveBoundaries: splits the temporary file's body into its
    // files, then frees the stream and deletes the file (also when the
    // split raises); True. False (nothing done) otherwise.
    bool FinishUpload(TStream* aPostStream, const String& aContentType);
    //--- HTTP/2 helpers ---
    // A POST to an XHR or protocol-page path goes to its handler (True).
    bool DoHTTP2XHROrProtocolPage(TqzvWSConnection* Connection, TStringList& aHeaders,
                                  TIdHTTPRequestInfo* ARequestInfo, int32_t aStreamIdentifier);
    // A copy of the links pushed with aDocument; False when none.
    bool HTTP2PushLinks(const String& aDocument, TStringList& aLinks);
};

}  // namespace qzv
