/*
 * Brings up three kinds of loopback proxy for tests and reads back what they served. The squid and
 * tinyproxy starters write a configuration into the object's folder, pick a free port and pass the
 * command line to Launch; squid's three starters differ in the auth lines they give to Run. What
 * squid did is read from its log files, anew on each call. The script proxy reports through its
 * output instead: a PORT line, taken by the constructor, then one line per request, which Requests
 * consumes and collects in FRequests.
 */
#include "support/HttpProxies.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>

#include "support/LineServer.h"
#include "support/Waiting.h"

namespace qzv::test {

namespace {

bool RunningAsRoot() { return ::geteuid() == 0; }

// Squid run as root goes on as user "proxy", which must own its folder.
bool GiveFolderTo(const std::string& AFolder, const char* AUser, std::string& VError) {
    // Only root can hand a folder to another user; for anyone else the folder stays as it is and
    // the call counts as a success.
    if (!RunningAsRoot()) return true;
    const passwd* LUser = ::getpwnam(AUser);
    // getpwnam gives null for an unknown user, so a system without that account ends here with the
    // same error as a failed chown.
    if (!LUser || ::chown(AFolder.c_str(), LUser->pw_uid, LUser->pw_gid) != 0) {
        VError = std::string("cannot give the folder to user ") + AUser;
        return false;
    }
    return true;
}

}  // namespace

//--- squid ------------------------------------------------------------------------------------

bool TSquidProxy::Start(const std::string& AUser, const std::string& APassword) {
    // An empty user name alone switches authentication off, whatever APassword holds.
    if (AUser.empty()) return Run(std::string());
    const std::string LHelper = "/usr/lib/squid/basic_ncsa_auth";
    if (::access(LHelper.c_str(), X_OK) != 0) {
        FError = LHelper + " is missing (squid)";
        return false;
    }
    // -b takes the password from the command line instead of prompting, and -c creates the file
    // anew, so that it holds just this one user.
    TSubprocessResult R = RunSubprocess({"htpasswd", "-bc", FDir.File("htpasswd"), AUser, APassword});
    if (R.ExitCode != 0) {
        FError = "htpasswd failed (apache2-utils): " + R.Errors;
        return false;
    }
    return Run("auth_param basic program " + LHelper + " " + FDir.File("htpasswd") + "\n" +
               "auth_param basic realm qzv\n");
}

bool TSquidProxy::StartWithDigest(const std::string& AUser, const std::string& APassword) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the helper can open it.
    std::ofstream(FDir.File("digest.pw")) << AUser << ":" << APassword << "\n";
    return Run("auth_param digest program /usr/lib/squid/digest_file_auth " + FDir.File("digest.pw") + "\n" +
               "auth_param digest realm qzv digest\n"
               "auth_param digest children 1 startup=1 idle=1\n");
}

bool TSquidProxy::StartWithNTLM() {
    // NTLM authenticates a connection over several messages, so the connection has to survive the
    // first refusal; keep_alive on asks squid for that.
    return Run(
        "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
        "auth_param ntlm children 1 startup=1 idle=1\n"
        "auth_param ntlm keep_alive on\n");
}

bool TSquidProxy::Run(const std::string& AAuthLines) {
    const std::string LProgram = FindProgram("squid");
    if (LProgram.empty()) {
        FError = "squid is not installed";
        return false;
    }
    // Has to come before the launch, as squid writes its logs here once it runs as that user.
    if (!GiveFolderTo(FDir.Path().string(), "proxy", FError)) return false;
    for (int LTry = 0; LTry < 3; ++LTry) {
        // squid takes no port 0: a free one, and another on a clash.
        FPort = FindFreePort();
        std::ofstream LConfig(FDir.File("squid.conf"));
        // Two logs serve two readers: access.log in squid's native format for Tunnels,
        // requests.log in the format defined here for Requests. A refused tunnel gives "407
        // CONNECT a.test:443 51324 -" in the latter. The format is defined ahead of the access_log
        // line that names it.
        LConfig << "http_port 127.0.0.1:" << FPort << "\n"
                << "pid_filename none\n"
                << "cache deny all\n"
                << "cache_mem 0 MB\n"
                << "pinger_enable off\n"
                << "shutdown_lifetime 0 seconds\n"
                << "cache_log stdio:" << FDir.File("cache.log") << "\n"
                << "access_log stdio:" << FDir.File("access.log") << "\n"
                << "logformat qzv %>Hs %rm %ru %>p %un\n"
                << "access_log stdio:" << FDir.File("requests.log") << " qzv\n"
                << "coredump_dir " << FDir.Path().string() << "\n";
        // squid takes the first http_access rule that matches, so the order matters: the allow
        // rule first, then the closing deny for whatever it did not match. REQUIRED admits any
        // user the helper has authenticated.
        if (!AAuthLines.empty()) {
            LConfig << AAuthLines << "acl users proxy_auth REQUIRED\n"
                    << "http_access allow users\n";
        } else {
            LConfig << "http_access allow all\n";
        }
        LConfig << "http_access deny all\n";
        // Flushes the file, which squid reads as soon as it starts.
        LConfig.close();
        // A service name of its own: squid names its shared memory after
        // it, so that squids running at the same time never meet.
        const std::string LService = "qzv" + std::to_string(::getpid()) + "p" + std::to_string(FPort);
        // Process 1234 on port 40001 gives "qzv1234p40001"; the port keeps two squids of one test
        // program apart. -N keeps squid in the foreground as the started child.
        if (Launch({LProgram, "-N", "-n", LService, "-f", FDir.File("squid.conf")}, 20000)) return true;
    }
    return false;
}

std::vector<std::string> TSquidProxy::Requests(size_t AAtLeast) const {
    std::vector<std::string> LLines;
    auto LRead = [&] {
        // Each poll reads the file from its beginning, so lines kept from the poll before would be
        // counted twice.
        LLines.clear();
        std::ifstream LLog(FDir.File("requests.log"));
        // A connection that sent no request (the check that squid listens)
        // leaves a line with status 0.
        for (std::string L; std::getline(LLog, L);)
            if (!L.empty() && L.rfind("0 ", 0) != 0) LLines.push_back(L);
        return LLines.size() >= AAtLeast;
    };
    // The outcome of the wait is not reported: after a timeout the caller gets the lines there
    // are, perhaps fewer than AAtLeast.
    WaitUntil(LRead, 5000);
    return LLines;
}

std::vector<std::string> TSquidProxy::Tunnels() const {
    std::ifstream LLog(FDir.File("access.log"));
    std::vector<std::string> L;
    // "<time> <elapsed> <client> TCP_TUNNEL/200 <bytes> CONNECT <host:port> ..."
    for (std::string LLine; std::getline(LLog, LLine);) {
        // A short line leaves the later words empty and so fails the test below.
        std::istringstream LWords(LLine);
        std::string LTime, LElapsed, LClient, LResult, LBytes, LMethod, LTarget;
        LWords >> LTime >> LElapsed >> LClient >> LResult >> LBytes >> LMethod >> LTarget;
        if (LResult == "TCP_TUNNEL/200" && LMethod == "CONNECT") L.push_back(LTarget);
    }
    return L;
}

//--- tinyproxy ------------------------------------------------------------------------------

bool TTinyProxy::Start(const std::string& AUser, const std::string& APassword) {
    const std::string LProgram = FindProgram("tinyproxy");
    if (LProgram.empty()) {
        FError = "tinyproxy is not installed";
        return false;
    }
    // A port found free may be taken before tinyproxy binds it, so each try picks another and
    // rewrites the file.
    for (int LTry = 0; LTry < 3; ++LTry) {
        FPort = FindFreePort();
        std::ofstream LConfig(FDir.File("tinyproxy.conf"));
        // User and password are written unquoted with a blank between them, so neither may contain
        // one.
        LConfig << "Port " << FPort << "\n"
                << "Listen 127.0.0.1\n"
                << "Timeout 60\n"
                << "MaxClients 20\n"
                << "Allow 127.0.0.1\n"
                << "BasicAuth " << AUser << " " << APassword << "\n";
        if (RunningAsRoot()) LConfig << "User nobody\nGroup nogroup\n";
        LConfig.close();
        if (Launch({LProgram, "-d", "-c", FDir.File("tinyproxy.conf")})) return true;
    }
    return false;
}

//--- The script proxy ---------------------------------------------------------------------------

TScriptProxy::TScriptProxy(const std::string& AMode, const std::vector<std::string>& AMapping,
                           const std::string& AStatus) {
    std::vector<std::string> LArgs = {"/usr/bin/python3", std::string(QZV_TEST_DATA_DIR) + "/proxy/connect_proxy.py",
                                      AMode};
    for (const std::string& M : AMapping) {
        LArgs.push_back("--map");
        LArgs.push_back(M);
    }
    if (!AStatus.empty()) {
        LArgs.push_back("--status");
        LArgs.push_back(AStatus);
    }
    // A failed start, or a first line other than the port, leaves FPort at 0 and the reason in
    // FError, so Error() is to be checked before use.
    if (!FProcess.Start(LArgs)) {
        FError = "cannot start /usr/bin/python3";
        return;
    }
    const std::string LFirst = FProcess.ReadLine(10000);
    if (LFirst.compare(0, 5, "PORT ") != 0) {
        FError = "the proxy script did not come up: " + LFirst;
        return;
    }
    FPort = static_cast<uint16_t>(std::stoi(LFirst.substr(5)));
}

// FRequests lives across calls, so AAtLeast counts from the proxy's start and earlier requests are
// returned again. With AAtLeast 0 no line is read.
std::vector<TScriptProxy::TRequest> TScriptProxy::Requests(size_t AAtLeast, int ATimeoutMs) {
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    // Each line: {"conn": <n>, "head": "<JSON text>"}.
    const std::string KHead = ", \"head\": \"";
    while (FRequests.size() < AAtLeast) {
        // Each read gets only the time still left, so that skipped lines cannot stretch the wait
        // beyond ATimeoutMs.
        const auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now());
        if (LLeft.count() <= 0) break;
        const std::string LLine = FProcess.ReadLine(static_cast<int>(LLeft.count()));
        int LConnection = 0;
        const size_t LAt = LLine.find(KHead);
        // Accepts whole records only and skips other lines. The size check keeps the closing two
        // characters apart from the key, so the length computed below cannot wrap around.
        if (std::sscanf(LLine.c_str(), "{\"conn\": %d", &LConnection) != 1 || LAt == std::string::npos ||
            LLine.size() < LAt + KHead.size() + 2 || LLine.compare(LLine.size() - 2, 2, "\"}") != 0) {
            continue;
        }
        std::string LHead;
        const std::string LEscaped = LLine.substr(LAt + KHead.size(), LLine.size() - 2 - LAt - KHead.size());
        for (size_t I = 0; I < LEscaped.size(); ++I) {
            // A lone backslash at the very end has nothing to escape and is kept.
            if (LEscaped[I] != '\\' || I + 1 >= LEscaped.size()) {
                LHead += LEscaped[I];
                continue;
            }
            const char C = LEscaped[++I];
            if (C == 'r') {
                LHead += '\r';
            } else if (C == 'n') {
                LHead += '\n';
            } else if (C == 't') {
                LHead += '\t';
            } else if (C == 'u' && I + 4 < LEscaped.size()) {
                LHead += static_cast<char>(std::stoi(LEscaped.substr(I + 1, 4), nullptr, 16));
                I += 4;
            } else {
                LHead += C;
            }
        }
        FRequests.push_back({LConnection, LHead});
    }
    return FRequests;
}

}  // namespace qzv::test
