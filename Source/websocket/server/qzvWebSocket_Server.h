// The WebSocket/HTTP server: the parser of a client's upgrade request, the
// server side of a connection (the handshake reply and the per-connection
// authentication steps), and the option groups of the server's engine
// (thread pool, completion-port and EPOLL handlers) and of its
// load-balancer link.
//
// The copy rules of the option groups are those of qzvWebSocket_Classes.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/tcp/qzvIdTCPConnection.h"
#include "foundation/server/qzvIdCustomTCPServer.h"
#include "platform/rtl/Classes.h"
#include "websocket/connection/qzvWSConnection_Net.h"
#include "websocket/connection/qzvWSHandshake.h"
#include "websocket/connection/qzvWebSocket_Classes.h"
#include "websocket/server/qzvWebSocket_Server_Base.h"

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
    // For transports without a handshake: Protocol becomes the first of
    // its comma-separated names that the URL contains (mask "*name*"), or
    // "" when none does.
    virtual void DoProtocolFromURL();

    TqzvWSAuthenticationEvent OnAuthentication;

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
    // The items of AText between the separators, as they are (no quoting,
    // blanks kept; "" gives none).
    static void SplitStrict(const String& AText, char ASeparator, TStringList& AItems);

private:
    int32_t FReadCount = 0;
    int32_t FReadStartSSLCount = 0;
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

}  // namespace qzv
