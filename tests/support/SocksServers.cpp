/*
 * Starts the two SOCKS server programs on a free loopback port, danted through a configuration
 * file written into the daemon's folder and microsocks through its arguments alone. Both Start
 * methods look the program up first, then pass a command line to the inherited Launch and report
 * whether it succeeded.
 */
#include "support/SocksServers.h"

#include <fstream>

#include "support/LineServer.h"

namespace qzv::test {

bool TDanteServer::Start() {
    std::string LProgram = FindProgram("danted");
    if (LProgram.empty()) {
        FError = "danted is not installed (dante-server)";
        return false;
    }
    // Another process may take the port between FindFreePort and the server's own bind, so each of
    // the three tries picks a port anew and rewrites the configuration with it.
    for (int LTry = 0; LTry < 3; ++LTry) {
        FPort = FindFreePort();
        std::ofstream LConfig(FDir.File("danted.conf"));
        LConfig << "logoutput: stderr\n"
                << "internal: 127.0.0.1 port = " << FPort << "\n"
                << "external: 127.0.0.1\n"
                << "clientmethod: none\n"
                << "socksmethod: none\n"
                << "user.privileged: root\n"
                << "user.unprivileged: nobody\n"
                << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 protocol: tcp udp }\n"
                << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
        // Closing flushes the text to disk; danted reads the file as soon as it is launched.
        LConfig.close();
        if (Launch({LProgram, "-f", FDir.File("danted.conf"), "-N", "1", "-p", FDir.File("danted.pid")})) return true;
    }
    return false;
}

bool TMicroSocks::Start(const std::string& AUser, const std::string& APassword) {
    std::string LProgram = FindProgram("microsocks");
    if (LProgram.empty()) {
        FError = "microsocks is not installed";
        return false;
    }
    // The port is an argument here, so a new try needs no file rewritten.
    for (int LTry = 0; LTry < 3; ++LTry) {
        FPort = FindFreePort();
        if (Launch({LProgram, "-i", "127.0.0.1", "-p", std::to_string(FPort), "-u", AUser, "-P", APassword}))
            return true;
    }
    return false;
}

}  // namespace qzv::test
