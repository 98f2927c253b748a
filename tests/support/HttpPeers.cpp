/*
 * Provides the HTTP servers that client tests talk to, all on loopback. The scripted peer and the
 * CONNECT proxy run inside the test on a TLineServer, read requests with ReadHttpRequest and
 * record them under a lock for the test to look at. The echo is a Python process that reports its
 * own port. The nginx server starts that echo first, writes a configuration that proxies to it,
 * hands over listening sockets it already holds, and counts as started only when every port has
 * answered.
 */
#include "support/HttpPeers.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/TestPKI.h"

namespace qzv::test {

namespace {

std::string Lower(std::string AText) {
    // The parameter is unsigned because tolower is undefined for negative char values.
    std::transform(AText.begin(), AText.end(), AText.begin(), [](unsigned char C) { return std::tolower(C); });
    return AText;
}

std::string TrimBlanks(const std::string& AText) {
    const size_t LStart = AText.find_first_not_of(" \t\r\n");
    if (LStart == std::string::npos) return std::string();
    // For " a\r\n" the start is 1 and the last kept index is 1, so one character remains; the line
    // end goes with the blanks.
    return AText.substr(LStart, AText.find_last_not_of(" \t\r\n") - LStart + 1);
}

std::string FileText(const std::string& APath) {
    std::ifstream LIn(APath);
    return std::string(std::istreambuf_iterator<char>(LIn), {});
}

// Answers with the request line, the headers and the body it received. The port is flushed because
// output to a pipe is buffered and THttpEcho::Start would wait for it in vain. A chunk size is hex
// up to any ";", so "1a;x=1" reads 26 bytes. HEAD gets the Content-Length of the full answer
// without the answer itself.
const char* const KEchoScript = R"PY(
import http.server, sys, zlib

class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def body(self):
        if 'chunked' in (self.headers.get('Transfer-Encoding') or '').lower():
            data = b''
            while True:
                size = int(self.rfile.readline().split(b';')[0].strip() or b'0', 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(length) if length else b''

    def answer(self, with_body=True):
        received = self.body()
        text = (self.requestline + '\n' + str(self.headers)).encode('latin-1') + received
        headers = [('Content-Type', 'text/plain')]
        if self.path.endswith('/deflate'):
            text = zlib.compress(text)
            headers.append(('Content-Encoding', 'deflate'))
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header('Content-Length', str(len(text)))
        self.end_headers()
        if with_body:
            self.wfile.write(text)

    def do_HEAD(self):
        self.answer(False)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = answer

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

server = Server(('127.0.0.1', 0), Echo)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Whether nginx answers a request on APort while it runs. Its sockets
// listen from before its start, so connecting proves nothing; an answer
// (a 400 on a TLS port, asked in plain text) does.
bool AnswersHttp(uint16_t APort, const std::function<bool()>& ARunning, int ATimeoutMs = 10000) {
    const int LFd = ConnectLoopback(APort);
    if (LFd < 0) return false;
    TPeerLink LLink(LFd);
    LLink.Send("HEAD / HTTP/1.0\r\n\r\n");
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (std::chrono::steady_clock::now() < LDeadline) {
        // Waits in slices of 100 ms, so a server that has already ended is noticed at once instead
        // of after the full time.
        const std::string LLine = LLink.RecvLine(100);
        if (!LLine.empty()) return LLine.rfind("HTTP/", 0) == 0;
        if (!ARunning()) return false;
    }
    return false;
}

}  // namespace

//--- Requests read by a scripted peer --------------------------------------------------

std::string THttpRequestText::Header(const std::string& AName) const {
    // The colon belongs to the search text, so "Host" doesn't match a "Hostname:" line.
    const std::string LWanted = Lower(AName) + ":";
    std::istringstream LLines(Head);
    std::string LLine;
    std::getline(LLines, LLine);  // the request line
    while (std::getline(LLines, LLine)) {
        // Names are compared in lower case, but the value is cut from the original line and keeps
        // its case. The first match wins.
        if (Lower(LLine).compare(0, LWanted.size(), LWanted) == 0) return TrimBlanks(LLine.substr(LWanted.size()));
    }
    return std::string();
}

bool THttpRequestText::HasHeader(const std::string& AName) const {
    // The leading line end ties the name to the start of a line: "Host" is not found in "X-Host:",
    // nor in the request line. Unlike Header, this tells an empty value from an absent header.
    const std::string LWanted = Lower("\n" + AName + ":");
    return Lower(Head).find(LWanted) != std::string::npos;
}

THttpRequestText ReadHttpRequest(TPeerLink& ALink, int ATimeoutMs) {
    THttpRequestText R;
    // The bound stops a peer that sends header lines without end.
    for (int LLines = 0; LLines < 1000; ++LLines) {
        const std::string LLine = ALink.RecvLine(ATimeoutMs);
        // No line arrived, so what was read so far is returned before Ok is set from the link.
        if (LLine.empty()) return R;
        R.Head += LLine;
        if (LLine == "\r\n" || LLine == "\n") break;
    }
    // Chunked coding is looked at first because it overrides Content-Length in HTTP/1.1.
    if (Lower(R.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
        for (;;) {
            // stoul stops at the first character that is no hex digit, so "1a\r\n" gives 26.
            const size_t LSize = std::stoul(ALink.RecvLine(ATimeoutMs), nullptr, 16);
            if (LSize == 0) {
                ALink.RecvLine(ATimeoutMs);
                break;
            }
            R.Body += ALink.RecvExactly(LSize, ATimeoutMs);
            // Takes the line end behind the chunk's data, which would otherwise be read as the
            // next size.
            ALink.RecvLine(ATimeoutMs);
        }
    } else if (R.HasHeader("Content-Length")) {
        R.Body = ALink.RecvExactly(std::stoul(R.Header("Content-Length")), ATimeoutMs);
    }
    R.Ok = ALink.Ok();
    return R;
}

//--- Scripted peer -----------------------------------------------------------------------

TScriptedHttp::TScriptedHttp(std::vector<THttpReply> AReplies, bool AIPv6)
    : FReplies(std::move(AReplies)), FIPv6(AIPv6) {
    // Replies are dealt out in the order requests arrive over all connections, not per connection.
    // If the first reply closes, the client's next connection gets the second one.
    FServer = std::make_unique<TLineServer>(
        [this](TPeerLink& ALink) {
            for (;;) {
                THttpRequestText LRequest = ReadHttpRequest(ALink);
                // No head means that the client closed or sent nothing in time, so the connection
                // ends without using up a reply.
                if (LRequest.Head.empty()) return;
                THttpReply LReply;
                {
                    // Taking the index and storing the request under one lock keeps two
                    // connections from getting the same reply. The reply is copied so that sending
                    // happens outside it.
                    std::lock_guard<std::mutex> LGuard(FLock);
                    const size_t LIndex = FRequests.size();
                    FRequests.push_back(LRequest);
                    // A request beyond the script is still recorded, then the connection closes
                    // without an answer.
                    if (LIndex >= FReplies.size()) return;
                    LReply = FReplies[LIndex];
                }
                ALink.Send(LReply.Bytes);
                // The three endings are tried in this order, so waiting for the client outranks a
                // reset, and a reset outranks a plain close. With none set, the loop reads the
                // next request on the same link.
                if (LReply.AwaitClose) {
                    ALink.RecvUntilClosed(10000);
                    return;
                }
                if (LReply.Reset) {
                    ALink.Reset();
                    return;
                }
                if (LReply.Close) return;
            }
        },
        AIPv6);
}

std::string TScriptedHttp::Url(const std::string& APath) const {
    return std::string(FIPv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(Port()) + APath;
}

std::vector<THttpRequestText> TScriptedHttp::Requests() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FRequests;
}

//--- CONNECT proxy ---------------------------------------------------------------------

TConnectProxy::TConnectProxy() {
    FServer = std::make_unique<TLineServer>([this](TPeerLink& ALink) {
        const THttpRequestText LRequest = ReadHttpRequest(ALink);
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            // Stored before it is checked, so refused requests show up in Requests() too.
            FRequests.push_back(LRequest);
        }
        const std::string LLine = LRequest.RequestLine();
        // The last colon is the one before the port, even for "[::1]:443". atoi stops at the blank
        // after it, so "CONNECT localhost:8443 HTTP/1.1" gives 8443. The host name is not used:
        // the tunnel goes to loopback.
        const size_t LColon = LLine.rfind(':');
        if (LLine.compare(0, 8, "CONNECT ") != 0 || LColon == std::string::npos) {
            ALink.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const int LTarget = ConnectLoopback(static_cast<uint16_t>(std::atoi(LLine.c_str() + LColon + 1)));
        if (LTarget < 0) {
            ALink.Send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // Sent before relaying starts, as the client waits for this answer before it speaks to the
        // target.
        ALink.Send("HTTP/1.1 200 Connection established\r\n\r\n");
        RelayBothWays(ALink.Fd(), LTarget);
        ::close(LTarget);
    });
}

std::vector<THttpRequestText> TConnectProxy::Requests() {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FRequests;
}

//--- The echo ---------------------------------------------------------------------------

bool THttpEcho::Start() {
    if (!FProcess.Start({"/usr/bin/python3", "-c", KEchoScript})) {
        FError = "cannot start /usr/bin/python3";
        return false;
    }
    const std::string LLine = FProcess.ReadLine(10000);
    // atoi gives 0 for an empty line or for text, and no server listens on port 0, so 0 stands for
    // failure.
    FPort = static_cast<uint16_t>(std::atoi(LLine.c_str()));
    if (FPort == 0) FError = "the Python echo did not come up";
    return FPort != 0;
}

//--- nginx ---------------------------------------------------------------------------------

TNginxServer::TNginxServer() = default;

// The body runs before the members are destroyed, so nginx stops while the objects for its folder
// and its echo still exist.
TNginxServer::~TNginxServer() { FProcess.Stop(); }

std::string TNginxServer::Url(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

std::string TNginxServer::OtherUrl(const std::string& APath) const {
    return "http://127.0.0.1:" + std::to_string(FOtherPort) + APath;
}

std::string TNginxServer::TlsUrl(const std::string& APath) const {
    return "https://localhost:" + std::to_string(FTlsPort) + APath;
}

// The name may contain folders. They are made first because opening a file for writing creates
// none.
void TNginxServer::WriteFile(const std::string& AName, const std::string& AContent) const {
    const std::filesystem::path LPath = std::filesystem::path(Root()) / AName;
    std::filesystem::create_directories(LPath.parent_path());
    std::ofstream(LPath, std::ios::binary) << AContent;
}

bool TNginxServer::Start(bool AWithTls) {
    FWithTls = AWithTls;
    if (AWithTls) {
        try {
            // Called for its exceptions: Launch uses the same object without a try, so a failure
            // has to become an error text here.
            TTestPKI::Get();
        } catch (const std::exception& E) {
            FError = E.what();
            return false;
        }
    }
    if (FindProgram("nginx").empty()) {
        FError = "nginx is not installed";
        return false;
    }
    // Comes before the configuration is written, which needs the echo's port.
    if (!FEcho.Start()) {
        FError = FEcho.Error();
        return false;
    }
    for (const char* LFolder : {"www/files", "www/gzip", "www/chunked", "www/basic", "tmp"})
        std::filesystem::create_directories(FDir.File(LFolder));
    std::ofstream(FDir.File("htpasswd")) << "alice:{PLAIN}s3cret\n";
    // nginx takes no port 0, but it serves sockets it inherits: the test
    // holds them from the start, so no other program can take a port
    // before nginx binds it.
    for (int I = 0; I < (FWithTls ? 4 : 2); ++I) {
        FListeners.push_back(ListenOnLoopback(true, 511));
        // The entry is already in the list, so CloseListeners also covers it.
        if (FListeners.back().Port == 0) {
            FError = "no loopback port to listen on";
            CloseListeners();
            return false;
        }
    }
    // The index decides the role, and Launch uses the same numbers: 0 is the main server, 1 the
    // other plain one, 2 TLS, 3 TLS with the other certificate.
    FPort = FListeners[0].Port;
    FOtherPort = FListeners[1].Port;
    FTlsPort = FWithTls ? FListeners[2].Port : 0;
    FWrongNamePort = FWithTls ? FListeners[3].Port : 0;
    FStarted = Launch();
    // Must follow Launch, which hands these sockets on and tests their ports. nginx has its own
    // copies by then; keeping ours open would leave the ports listening after it stops.
    CloseListeners();
    return FStarted;
}

void TNginxServer::CloseListeners() {
    for (const TLoopbackListeners& L : FListeners) {
        for (int LFd : {L.IPv4, L.IPv6})
            if (LFd >= 0) ::close(LFd);
    }
    FListeners.clear();
}

// AParameters is placed right behind the port, so it needs its own leading blank, as in " ssl".
// The addresses must be those the held sockets are bound to, because nginx matches inherited
// sockets by address.
std::string TNginxServer::Listen(size_t AIndex, const char* AParameters) const {
    std::string L;
    const TLoopbackListeners& LHeld = FListeners[AIndex];
    const std::string LPort = std::to_string(LHeld.Port);
    L += "    listen 127.0.0.1:" + LPort + AParameters + ";\n";
    if (LHeld.IPv6 >= 0) L += "    listen [::1]:" + LPort + AParameters + ";\n";
    return L;
}

// Keeps one server with TLS and one without until the program ends. A failed start is kept as
// well, so later callers get the same server with its error instead of another attempt.
TNginxServer& SharedNginx(bool AWithTls) {
    static std::unique_ptr<TNginxServer> GServers[2];
    std::unique_ptr<TNginxServer>& LServer = GServers[AWithTls ? 1 : 0];
    if (!LServer) {
        LServer = std::make_unique<TNginxServer>();
        LServer->Start(AWithTls);
    }
    return *LServer;
}

bool TNginxServer::Launch() {
    const std::string LDir = FDir.Path().string();
    const std::string LPort = std::to_string(FPort);
    const std::string LOther = std::to_string(FOtherPort);
    const std::string LEcho = "127.0.0.1:" + std::to_string(FEcho.Port());
    // nginx reuses connections to the echo only with HTTP/1.1 and an empty Connection header.
    // $http_host passes on the client's Host value with its port.
    const std::string LProxyEcho =
        "    location /echo/ { proxy_pass http://echo; proxy_http_version 1.1; "
        "proxy_set_header Connection \"\"; proxy_set_header Host $http_host; }\n";
    std::ofstream LConfig(FDir.File("nginx.conf"));
    // With "daemon off" the started process is the nginx master itself, so Running and Stop act on
    // the right one. Under root the workers would otherwise switch to an unprivileged user, who
    // may not be able to read the test folder.
    LConfig << "daemon off;\n"
            << "worker_processes 1;\n"
            << (::geteuid() == 0 ? "user root;\n" : "")
            << "error_log " << LDir << "/error.log warn;\n"
            << "pid " << LDir << "/nginx.pid;\n"
            << "events { worker_connections 512; }\n"
            << "http {\n"
            << "  access_log off;\n"
            << "  client_body_temp_path " << LDir << "/tmp/body;\n"
            << "  proxy_temp_path " << LDir << "/tmp/proxy;\n"
            << "  fastcgi_temp_path " << LDir << "/tmp/fastcgi;\n"
            << "  uwsgi_temp_path " << LDir << "/tmp/uwsgi;\n"
            << "  scgi_temp_path " << LDir << "/tmp/scgi;\n"
            << "  types { text/html html; text/plain txt; application/json json; }\n"
            << "  default_type application/octet-stream;\n"
            << "  keepalive_requests 1000000;\n"
            << "  keepalive_timeout 60s;\n"
            << "  sendfile on;\n"
            << "  tcp_nodelay on;\n"
            << "  upstream echo { server " << LEcho << "; keepalive 8; }\n"
            << "  server {\n"
            << Listen(0, "")
            << "    root " << LDir << "/www;\n"
            << "    location /files/ { }\n"
            << "    location /gzip/ { gzip on; gzip_min_length 0; gzip_types *; }\n"
            << "    location /chunked/ { ssi on; }\n"
            << "    location /basic/ { auth_basic \"test realm\"; auth_basic_user_file " << LDir << "/htpasswd; }\n";
    // Each code leads to a path of its own, so the echoed request line shows which redirect was
    // followed: /r307 ends at /echo/after307.
    for (int LCode : {301, 302, 303, 307, 308})
        LConfig << "    location = /r" << LCode << " { return " << LCode << " /echo/after" << LCode << "; }\n";
    // Without TLS the port in this first redirect is 0, so /tohttps is of use only on a server
    // started with it.
    LConfig << "    location = /tohttps { return 302 https://localhost:" << FTlsPort << "/echo/fromplain; }\n"
            << "    location = /loop { return 302 /loop; }\n"
            << "    location = /away { return 302 http://127.0.0.1:" << LOther << "/echo/away; }\n"
            << "    location = /setcookie { add_header Set-Cookie \"sid=abc123; Path=/\"; return 200 \"set\"; }\n"
            << "    location = /cookie { default_type text/plain; return 200 \"cookie=$http_cookie\"; }\n"
            << "    location = /conn { default_type text/plain; return 200 \"$connection\"; }\n"
            << "    location = /missing.json { default_type application/json; return 404 '{\"error\":\"missing\"}'; }\n"
            << LProxyEcho
            << "  }\n"
            << "  server {\n"
            << Listen(1, "")
            << "    location = /back { return 302 http://127.0.0.1:" << LPort << "/echo/back; }\n"
            << LProxyEcho
            << "  }\n";
    if (FWithTls) {
        const TTestPKI& LPKI = TTestPKI::Get();
        // The two TLS servers differ in their certificate: the first shows the one for localhost,
        // the second the other one, so a client that checks names can be tested against both.
        LConfig << "  server {\n"
                << Listen(2, " ssl")
                << "    ssl_certificate " << LPKI.Localhost().Chain << ";\n"
                << "    ssl_certificate_key " << LPKI.Localhost().Key << ";\n"
                << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                << "    root " << LDir << "/www;\n"
                << "    location /files/ { }\n"
                << "    location = /conn { default_type text/plain; return 200 \"$connection\"; }\n"
                << "    location = /tohttp { return 302 http://127.0.0.1:" << LPort << "/echo/fromtls; }\n"
                << LProxyEcho
                << "  }\n"
                << "  server {\n"
                << Listen(3, " ssl")
                << "    ssl_certificate " << LPKI.Other().Chain << ";\n"
                << "    ssl_certificate_key " << LPKI.Other().Key << ";\n"
                << "    location / { return 200 \"wrong name\"; }\n"
                << "  }\n";
    }
    LConfig << "}\n";
    // Closing writes out what is still buffered; nginx must find the whole file when it starts.
    LConfig.close();
    const std::string LNginx = FindProgram("nginx");
    std::string LInherited;
    for (const TLoopbackListeners& L : FListeners) {
        for (int LFd : {L.IPv4, L.IPv6}) {
            if (LFd < 0) continue;
            // Each descriptor is marked for the child and also listed by number, since nginx needs
            // both. The list has a semicolon after each number, for example "5;6;" for one port on
            // both address families.
            FProcess.Inherit(LFd);
            LInherited += std::to_string(LFd) + ";";
        }
    }
    // nginx takes over the sockets named in this variable instead of binding new ones, the way it
    // does when its program is replaced while running.
    FProcess.SetVariable("NGINX", LInherited);
    if (!FProcess.Start({LNginx, "-p", LDir, "-e", FDir.File("error.log"), "-c", FDir.File("nginx.conf")},
                        FDir.File("output.txt"))) {
        FError = "cannot start nginx";
        return false;
    }
    auto LRunning = [this] { return FProcess.Running(); };
    bool LServes = true;
    // Once one port has failed, the && skips the others, so a dead server costs at most one wait.
    for (const TLoopbackListeners& L : FListeners) LServes = LServes && AnswersHttp(L.Port, LRunning);
    if (LServes) return true;
    // The texts are collected before Stop, so they show why nginx failed and not how it was ended.
    FError = "nginx did not come up: " + FileText(FDir.File("output.txt")) + FileText(FDir.File("error.log"));
    FProcess.Stop();
    return false;
}

}  // namespace qzv::test
