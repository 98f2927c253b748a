// The WebSocket/HTTP server: the parser of a client's upgrade request, and
// the option groups of the server's engine (thread pool, completion-port
// and EPOLL handlers) and of its load-balancer link.
//
// The copy rules of the option groups are those of qzvWebSocket_Classes.h.
#pragma once

#include <cstdint>

#include "foundation/tcp/qzvIdTCPConnection.h"
#include "platform/rtl/Classes.h"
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
class TqzvWSHandShakeServer_Base : public TObject {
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

    // The offered sub-protocols and extensions, as their lines give them.
    String Protocols;
    String Extensions;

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
