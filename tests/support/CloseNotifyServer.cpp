/*
 * Starts a Python script that listens on a loopback port picked by the system, and takes the port
 * number from the script's first output line.
 */
#include "support/CloseNotifyServer.h"

#include "support/TestPKI.h"

namespace qzv::test {

namespace {

// The port is printed after listen(), so a client may connect once it is known; the flush gets it
// through the pipe at once.
constexpr const char* KScript = R"(
import socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(1)
print(listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
tls = context.wrap_socket(connection, server_side=True)
tls.sendall(sys.argv[3].encode())
try:
    tls.unwrap().recv(1)
except Exception:
    pass
)";

}  // namespace

TCloseNotifyServer::TCloseNotifyServer(const std::string& AText) {
    const TTestPKI& LPKI = TTestPKI::Get();
    if (!FProcess.Start({"/usr/bin/python3", "-c", KScript, LPKI.Localhost().Chain, LPKI.Localhost().Key, AText}))
        return;
    const std::string LPort = FProcess.ReadLine();
    // Checking for digits keeps std::stoi from throwing on other text.
    if (!LPort.empty() && LPort.find_first_not_of("0123456789") == std::string::npos)
        FPort = static_cast<uint16_t>(std::stoi(LPort));
}

}  // namespace qzv::test
