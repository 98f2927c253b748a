/*
 * Runs the server side of NTLM in Python child processes and reads fields out of NTLM messages.
 * One script answers Step and Reset line by line over its standard input and output; the other is
 * an HTTP server that reports its port once and is then reached over the network. Both find the
 * accounts through NTLM_USER_FILE, so the users file is written before the process starts. In the
 * line protocol each request has one answer, which must be read before the next request is sent.
 */
#include "support/NtlmAcceptor.h"

#include <algorithm>
#include <fstream>

#include "security_http/coders/qzvIdCoderMIME.h"

namespace qzv::test {

namespace {

// Debian's interpreter: the first python3 on PATH may lack python3-gssapi.
constexpr const char* KSystemPython = "/usr/bin/python3";

// Lines in: "NEW" or "T <base64 message>". Lines out: "READY" once, then
// per line "NEW", "C <base64 answer>", "OK <user>" or "ERR <text>".
constexpr const char* KAcceptorScript = R"PY(
import base64, sys
import gssapi
ntlm = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
creds = gssapi.Credentials(usage="accept", mechs=[ntlm])
ctx = None
print("READY", flush=True)
for line in sys.stdin:
    cmd, _, arg = line.strip().partition(" ")
    if cmd == "NEW":
        ctx = None
        print("NEW", flush=True)
        continue
    if ctx is None:
        ctx = gssapi.SecurityContext(usage="accept", creds=creds)
    try:
        out = ctx.step(base64.b64decode(arg))
        if ctx.complete:
            print("OK", str(ctx.initiator_name), flush=True)
            ctx = None
        else:
            print("C", base64.b64encode(out or b"").decode(), flush=True)
    except Exception as e:
        ctx = None
        print("ERR", str(e).replace("\n", " "), flush=True)
)PY";

// One handler object serves one connection, so ctx, user and count belong to that connection and a
// new one starts unadmitted. A request body is read even though it is not used, because its bytes
// would otherwise be parsed as the next request on the kept connection. Once admitted, requests
// without a token get 200; a new token starts another handshake.
constexpr const char* KOriginScript = R"PY(
import base64, http.server, sys
import gssapi
ntlm = gssapi.OID.from_int_seq("1.3.6.1.4.1.311.2.2.10")
creds = gssapi.Credentials(usage="accept", mechs=[ntlm])
offers = sys.argv[1].split(",")

class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    ctx = None
    user = None
    count = 0

    def log_message(self, *args):
        pass

    def reply(self, code, headers, text):
        data = text.encode()
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.count += 1
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        scheme, _, token = (self.headers.get("Authorization") or "").partition(" ")
        challenges = [("WWW-Authenticate", s) for s in offers]
        if scheme not in ("NTLM", "Negotiate") or not token:
            if self.user is not None:
                self.reply(200, [], "user=%s requests=%d" % (self.user, self.count))
            else:
                self.reply(401, challenges, "who are you")
            return
        if self.ctx is None:
            self.ctx = gssapi.SecurityContext(usage="accept", creds=creds)
        try:
            out = self.ctx.step(base64.b64decode(token))
        except Exception:
            self.ctx = None
            self.reply(401, challenges, "refused")
            return
        if self.ctx.complete:
            self.user = str(self.ctx.initiator_name)
            self.ctx = None
            self.reply(200, [], "user=%s requests=%d" % (self.user, self.count))
        else:
            self.reply(401, [("WWW-Authenticate", scheme + " " + base64.b64encode(out or b"").decode())], "go on")

    do_POST = do_GET

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
server.daemon_threads = True
print("READY", server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The caller makes sure that AAt + 4 bytes exist. Each byte is widened before its shift, so a high
// top byte does not land in a sign bit.
uint32_t ReadLE32(const std::vector<uint8_t>& A, size_t AAt) {
    return uint32_t(A[AAt]) | uint32_t(A[AAt + 1]) << 8 | uint32_t(A[AAt + 2]) << 16 | uint32_t(A[AAt + 3]) << 24;
}

}  // namespace

TNtlmAcceptor::TNtlmAcceptor(const std::vector<std::string>& AUserLines) {
    FUsersFile = FFolder.File("users");
    {
        // The inner block closes the file, so its lines are on disk before the child can look for
        // them.
        std::ofstream LFile(FUsersFile);
        for (const std::string& L : AUserLines) LFile << L << "\n";
    }
    // Going through env sets the variable for the child alone and leaves the test's own
    // environment as it was.
    if (!FProcess.Start({"/usr/bin/env", "NTLM_USER_FILE=" + FUsersFile, KSystemPython, "-c", KAcceptorScript},
                        std::string(), true))
        return;
    // The script prints READY only after it has its credentials, so a missing Python module or a
    // failed credentials call leaves FReady false.
    FReady = FProcess.ReadLine(20000) == "READY";
}

TNtlmAcceptor::~TNtlmAcceptor() { FProcess.Stop(); }

TNtlmAcceptor::TReply TNtlmAcceptor::Step(const std::vector<uint8_t>& AToken) {
    TReply LReply;
    // The reply starts as aoNoAnswer and stays so when the helper is not ready, the write fails or
    // the answer has an unknown first word.
    if (!FReady || !FProcess.WriteLine("T " + TIdEncoderMIME::EncodeBytes(AToken))) return LReply;
    const std::string LLine = FProcess.ReadLine(20000);
    const std::string LKind = LLine.substr(0, LLine.find(' '));
    // "OK alice" splits into "OK" and "alice". The size test covers a line without a space, where
    // substr would start past the end and throw.
    const std::string LRest = LLine.size() > LKind.size() ? LLine.substr(LKind.size() + 1) : std::string();
    if (LKind == "C") {
        LReply.Outcome = aoContinue;
        LReply.Token = TIdDecoderMIME::DecodeBytes(LRest);
    } else if (LKind == "OK") {
        LReply.Outcome = aoAccepted;
        LReply.Text = LRest;
    } else if (LKind == "ERR") {
        LReply.Outcome = aoRefused;
        LReply.Text = LRest;
    }
    return LReply;
}

void TNtlmAcceptor::Reset() {
    // The helper's "NEW" is read here, or the next Step would take it for its own answer.
    if (FReady && FProcess.WriteLine("NEW")) FProcess.ReadLine(20000);
}

TNtlmOrigin::TNtlmOrigin(const std::vector<std::string>& AUserLines, const std::vector<std::string>& AOffers) {
    const std::string LUsers = FFolder.File("users");
    {
        std::ofstream LFile(LUsers);
        for (const std::string& L : AUserLines) LFile << L << "\n";
    }
    std::string LOffers;
    // The script splits this argument at commas and offers the schemes in the same order, so a
    // scheme must not contain a comma.
    for (const std::string& L : AOffers) LOffers += (LOffers.empty() ? "" : ",") + L;
    if (!FProcess.Start({"/usr/bin/env", "NTLM_USER_FILE=" + LUsers, KSystemPython, "-c", KOriginScript, LOffers}))
        return;
    const std::string LLine = FProcess.ReadLine(20000);
    // "READY 40123" gives port 40123. After any other line FPort stays 0 and Ready() is false.
    if (LLine.rfind("READY ", 0) == 0) FPort = static_cast<uint16_t>(std::stoi(LLine.substr(6)));
}

TNtlmOrigin::~TNtlmOrigin() { FProcess.Stop(); }

std::string TNtlmOrigin::Url(const std::string& APath) const {
    // APath brings its own leading slash.
    return "http://127.0.0.1:" + std::to_string(FPort) + APath;
}

uint32_t NtlmMessageType(const std::vector<uint8_t>& AToken) {
    static const uint8_t KSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    // Twelve bytes hold the signature (8) and the type (4); the size is tested first so that
    // neither read leaves the token.
    if (AToken.size() < 12 || !std::equal(KSignature, KSignature + 8, AToken.begin())) return 0;
    return ReadLE32(AToken, 8);
}

std::vector<uint8_t> NtlmType3Field(const std::vector<uint8_t>& AToken, int AIndex) {
    // Each security buffer takes 8 bytes: a length in the first two and an offset in the last
    // four. Index 1 thus starts at 20, with its offset at 24. AIndex must not be negative, and the
    // message type is not checked here.
    const size_t LAt = 12 + 8 * static_cast<size_t>(AIndex);
    if (AToken.size() < LAt + 8) return {};
    const size_t LLength = uint32_t(AToken[LAt]) | uint32_t(AToken[LAt + 1]) << 8;
    const size_t LOffset = ReadLE32(AToken, LAt + 4);
    // The offset is tested first, so the subtraction cannot wrap. In a token of 100 bytes, offset
    // 90 with length 20 is turned down because only 10 bytes remain.
    if (LOffset > AToken.size() || LLength > AToken.size() - LOffset) return {};
    return std::vector<uint8_t>(AToken.begin() + static_cast<ptrdiff_t>(LOffset),
                                AToken.begin() + static_cast<ptrdiff_t>(LOffset + LLength));
}

}  // namespace qzv::test
