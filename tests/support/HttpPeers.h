// HTTP peers for the client's tests: nginx from the system's packages,
// started in the foreground with a configuration of the test's own on free
// loopback ports, the Python echo behind it that answers every request with
// the request it received, and the reading of one request by a scripted
// peer (TLineServer).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LineServer.h"
#include "support/TempFolder.h"

namespace qzv::test {

// One request as a scripted peer received it.
struct THttpRequestText {
    std::string Head;  // request line and header lines, each with its CR LF, and the empty line
    std::string Body;  // by Content-Length, or the chunks joined
    bool Ok = false;   // a whole request arrived

    std::string RequestLine() const { return Head.substr(0, Head.find("\r\n")); }
    // The value of the first header of that name (case ignored), trimmed;
    // empty when there is none.
    std::string Header(const std::string& AName) const;
    bool HasHeader(const std::string& AName) const;
};

// Reads the head, then a body of Content-Length bytes or a chunked body.
THttpRequestText ReadHttpRequest(TPeerLink& ALink, int ATimeoutMs = 5000);

// One canned answer of a scripted HTTP peer.
struct THttpReply {
    std::string Bytes;        // sent as they are
    bool Close = false;       // an orderly close after them
    bool Reset = false;       // an abortive close after them
    bool AwaitClose = false;  // after them, wait (bounded) until the client closes
};

// A scripted HTTP peer on 127.0.0.1 (or ::1): the n-th request it reads,
// over all its connections, gets the n-th reply; a connection ends after a
// reply that closes it, or when the client closes. Records every request.
class TScriptedHttp {
public:
    explicit TScriptedHttp(std::vector<THttpReply> AReplies, bool AIPv6 = false);
    uint16_t Port() const { return FServer->Port(); }
    // "http://127.0.0.1:<port>" (or "http://[::1]:<port>") and APath.
    std::string Url(const std::string& APath) const;
    std::vector<THttpRequestText> Requests();
    int Connections() const { return FServer->Accepted(); }

private:
    std::mutex FLock;
    std::vector<THttpReply> FReplies;
    std::vector<THttpRequestText> FRequests;
    bool FIPv6;
    std::unique_ptr<TLineServer> FServer;
};

// An HTTP proxy for CONNECT only: answers 200 and relays both ways to the
// loopback port the request names. Records the CONNECT requests.
class TConnectProxy {
public:
    TConnectProxy();
    uint16_t Port() const { return FServer->Port(); }
    std::vector<THttpRequestText> Requests();

private:
    std::mutex FLock;
    std::vector<THttpRequestText> FRequests;
    std::unique_ptr<TLineServer> FServer;
};

// A Python HTTP/1.1 server on 127.0.0.1 that answers every method with 200
// and a text/plain body: the request line, the header lines as received
// (each ended by LF), an empty line and the request body. HEAD gets the
// head alone; a path ending in "/deflate" gets its body as a zlib stream
// with "Content-Encoding: deflate".
class THttpEcho {
public:
    THttpEcho() = default;
    bool Start();
    uint16_t Port() const { return FPort; }
    const std::string& Error() const { return FError; }

private:
    TChildProcess FProcess;
    uint16_t FPort = 0;
    std::string FError;
};

// nginx with two plain listeners (Port, and OtherPort as another origin),
// each on 127.0.0.1 and ::1, files under Root(), and these locations on
// Port:
//   /files/...       static files (keep-alive, HEAD, Content-Length)
//   /gzip/...        the same files gzip-compressed when the client asks
//   /chunked/...     .html files sent chunked (server-side includes on)
//   /basic/...       Basic authentication: user "alice", password "s3cret"
//   /r301 ... /r308  redirects with that code to /echo/after<code>
//   /loop            a 302 to itself
//   /away            a 302 to OtherPort's /echo/away
//   /setcookie       sets "sid=abc123; Path=/"
//   /cookie          answers "cookie=" and the Cookie header it got
//   /conn            answers the number of the connection it came on
//   /missing.json    a 404 with the JSON body {"error":"missing"}
//   /echo/...        proxied to the echo (HTTP/1.1, Host passed on)
//   /tohttps         a 302 to TlsUrl("/echo/fromplain")
// and on OtherPort: /echo/... as above, and /back, a 302 to Port's
// /echo/back.
// With TLS, two more listeners with certificates of the tests' authority
// (TTestPKI): TlsPort, for the localhost names, with /files/..., /conn,
// /echo/... and /tohttp (a 302 to Port's /echo/fromtls); and
// WrongNamePort, whose certificate names only other.test.
class TNginxServer {
public:
    TNginxServer();
    ~TNginxServer();
    // Starts the echo and nginx and waits until nginx accepts.
    bool Start(bool AWithTls = false);
    uint16_t Port() const { return FPort; }
    uint16_t OtherPort() const { return FOtherPort; }
    uint16_t TlsPort() const { return FTlsPort; }
    uint16_t WrongNamePort() const { return FWrongNamePort; }
    // "https://localhost:<TlsPort>" and APath.
    std::string TlsUrl(const std::string& APath) const;
    uint16_t EchoPort() const { return FEcho.Port(); }
    std::string Url(const std::string& APath) const;
    std::string OtherUrl(const std::string& APath) const;
    // The folder the static files are served from; /files, /gzip and
    // /chunked are its sub-folders.
    std::string Root() const { return FDir.File("www"); }
    // Writes a file under Root() (AName relative to it).
    void WriteFile(const std::string& AName, const std::string& AContent) const;
    const std::string& Error() const { return FError; }
    bool Started() const { return FStarted; }

private:
    bool Launch();
    void CloseListeners();
    // The listen lines of the AIndex-th held pair of sockets.
    std::string Listen(size_t AIndex, const char* AParameters) const;

    TTempFolder FDir{"qzv_nginx"};
    std::vector<TLoopbackListeners> FListeners;
    THttpEcho FEcho;
    TChildProcess FProcess;
    uint16_t FPort = 0;
    uint16_t FOtherPort = 0;
    uint16_t FTlsPort = 0;
    uint16_t FWrongNamePort = 0;
    bool FWithTls = false;
    bool FStarted = false;
    std::string FError;
};

// One nginx for the whole test program, started on first use (with the TLS
// listeners when asked) and stopped when the program ends; check Started().
TNginxServer& SharedNginx(bool AWithTls = false);

}  // namespace qzv::test
