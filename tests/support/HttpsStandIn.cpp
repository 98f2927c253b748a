/*
 * Runs a Python HTTP server as a child process, with TLS or plain, and scripts it from the test.
 * Start makes a certificate if TLS is wanted, launches the script and reads its port; Reply and
 * ClearReplies then each send one JSON line and wait for an OK. The child's output mixes those
 * answers with "REQ " notices, so Control and WaitForRequests, which both read it, share the
 * counter FSeen. The contents of the requests come from a record file instead. Route changes host
 * routing outside the object, which the destructor clears again.
 */
#include "support/HttpsStandIn.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/win/WinSock2.h"
#include "support/HexBytes.h"
#include "support/TestPKI.h"

namespace qzv::test {

namespace {

using nlohmann::json;

bool SameName(const std::string& A, const std::string& B) {
    // The sizes are compared first, as std::equal would otherwise read past a shorter B. tolower
    // is undefined for negative values, hence the casts.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
           });
}

std::string StandInScript() { return std::string(QZV_TEST_SUPPORT_DIR) + "/https_stand_in.py"; }

// A server certificate of the tests' authority for the names and
// 127.0.0.1, made in AFolder.
std::string MakeCertificate(const std::string& AFolder, const std::vector<std::string>& ANames) {
    const TTestPKI& LPKI = TTestPKI::Get();
    std::string LAltNames = "DNS:localhost, IP:127.0.0.1";
    for (const std::string& N : ANames) LAltNames += ", DNS:" + N;
    WriteTextFile(AFolder + "/leaf.cnf",
                  "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n"
                  "[leaf_ext]\nbasicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                  "extendedKeyUsage = serverAuth\nsubjectAltName = " +
                      LAltNames + "\nauthorityKeyIdentifier = keyid\n");
    // Key, request, certificate: each step reads what an earlier one wrote, so the order is fixed.
    // The extensions are given to the signing step through -extfile, since without it the
    // certificate would lack the alternative names.
    const std::vector<std::vector<std::string>> LSteps = {
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         AFolder + "/leaf.key"},
        {"openssl", "req", "-new", "-config", AFolder + "/leaf.cnf", "-key", AFolder + "/leaf.key", "-subj",
         "/CN=" + (ANames.empty() ? std::string("localhost") : ANames[0]), "-out", AFolder + "/leaf.csr"},
        {"openssl", "x509", "-req", "-in", AFolder + "/leaf.csr", "-CA", LPKI.Intermediate(), "-CAkey",
         LPKI.File("intermediate.key"), "-set_serial", "0x5A17", "-days", "30", "-sha256", "-extfile",
         AFolder + "/leaf.cnf", "-extensions", "leaf_ext", "-out", AFolder + "/leaf.pem"},
    };
    for (const auto& LStep : LSteps) {
        TSubprocessResult R = RunSubprocess(LStep, std::string(), 60000);
        // An error comes back as text; the empty string at the end means success.
        if (R.ExitCode != 0) return "openssl failed: " + R.Errors;
    }
    // The leaf has to come first, as a server's chain starts with its own certificate. The
    // intermediate that signed it follows, so that a client knowing only the root can build the
    // path.
    WriteTextFile(AFolder + "/chain.pem", ReadTextFile(AFolder + "/leaf.pem") + ReadTextFile(LPKI.Intermediate()));
    return std::string();
}

json ReplyJSON(const TStandInReply& R) {
    json J;
    // Unset options are left out of the JSON; status, reason, headers and body_hex are always
    // sent.
    if (!R.Method.empty()) J["method"] = R.Method;
    if (!R.Path.empty()) J["path"] = R.Path;
    if (R.Times) J["times"] = R.Times;
    J["status"] = R.Status;
    J["reason"] = R.Reason;
    // Made an array up front, so that a reply without headers sends [] and not a missing key. Each
    // header becomes a pair such as ["Set-Cookie", "a=1"], which keeps the order and repeated
    // names.
    J["headers"] = json::array();
    for (const auto& [N, V] : R.Headers) J["headers"].push_back({N, V});
    // JSON text has to be UTF-8 and dump() throws on other bytes; as hex, a body may hold any
    // bytes.
    J["body_hex"] = TextToLowerHex(R.Body);
    if (!R.Events.empty()) {
        J["events"] = json::array();
        for (const TStandInEvent& E : R.Events) {
            json LEvent;
            if (!E.Event.empty()) LEvent["event"] = E.Event;
            if (!E.Id.empty()) LEvent["id"] = E.Id;
            LEvent["data_hex"] = TextToLowerHex(E.Data);
            J["events"].push_back(LEvent);
        }
    }
    if (R.Echo) J["echo"] = true;
    if (!R.Quote.empty()) {
        J["quote"] = json::array();
        for (const std::string& LStep : R.Quote) {
            // A step of digits and minus signs goes out as a number, anything else as a string:
            // "0" becomes 0, "-1" becomes -1, "items" stays text.
            const bool LIndex = !LStep.empty() && LStep.find_first_not_of("-0123456789") == std::string::npos;
            if (LIndex) {
                J["quote"].push_back(std::stoi(LStep));
            } else {
                J["quote"].push_back(LStep);
            }
        }
    }
    if (!R.Cuts.empty()) J["cuts"] = R.Cuts;
    if (R.PauseMs) J["pause_ms"] = R.PauseMs;
    if (R.Chunked) J["chunked"] = true;
    if (R.NoLength) J["no_length"] = true;
    if (R.DelayMs) J["delay_ms"] = R.DelayMs;
    if (R.Drop) J["drop"] = true;
    // Zero is a value to send here, so a negative number stands for unset, unlike the numeric
    // options that are left out at zero.
    if (R.DropAfter >= 0) J["drop_after"] = R.DropAfter;
    if (R.HoldMs) J["hold_ms"] = R.HoldMs;
    if (R.Close) J["close"] = true;
    return J;
}

}  // namespace

std::string TStandInRequest::Header(const std::string& AName) const {
    // The first match in the recorded order wins. An absent header and an empty one both give an
    // empty string; HeaderCount tells them apart.
    for (const auto& [N, V] : Headers)
        if (SameName(N, AName)) return V;
    return std::string();
}

int TStandInRequest::HeaderCount(const std::string& AName) const {
    return static_cast<int>(
        std::count_if(Headers.begin(), Headers.end(), [&](const auto& H) { return SameName(H.first, AName); }));
}

THttpsStandIn::THttpsStandIn(const TStandInOptions& AOptions) : FOptions(AOptions) {}

THttpsStandIn::~THttpsStandIn() {
    // Only an object whose Route succeeded clears the routes, and it does so before its server
    // goes away.
    if (FRouted) qzv::win::ClearHostRoutes();
    if (FProcess.Started()) {
        FProcess.WriteLine(R"({"quit": true})");
        // A negative result means that the child did not end in time after the polite request, so
        // it is stopped.
        if (FProcess.Wait(2000) < 0) FProcess.Stop();
    }
}

bool THttpsStandIn::Start() {
    std::vector<std::string> LArgs = {"/usr/bin/python3",
                                      StandInScript(),
                                      "--record",
                                      FDir.File("requests.jsonl"),
                                      "--lifetime",
                                      std::to_string(FOptions.LifetimeSeconds),
                                      "--max-requests",
                                      std::to_string(FOptions.MaxRequests)};
    if (FOptions.Tls) {
        try {
            // openssl failures come back as text while other steps may throw; both end up in
            // FError, and Start returns false for either.
            FError = MakeCertificate(FDir.Path().string(), FOptions.Names);
        } catch (const std::exception& E) {
            FError = E.what();
        }
        if (!FError.empty()) return false;
        LArgs.insert(LArgs.end(), {"--cert", FDir.File("chain.pem"), "--key", FDir.File("leaf.key")});
    } else {
        LArgs.push_back("--plain");
    }
    if (!FProcess.Start(LArgs, std::string(), true)) {
        FError = "cannot start the stand-in";
        return false;
    }
    const std::string LLine = FProcess.ReadLine(15000);
    // rfind from position 0 matches at the start only. "PORT 40001" passes, and the digits from
    // index 5 on become FPort.
    if (LLine.rfind("PORT ", 0) != 0) {
        FError = "the stand-in did not report its port: " + LLine;
        FProcess.Stop();
        return false;
    }
    FPort = static_cast<uint16_t>(std::stoi(LLine.substr(5)));
    return true;
}

// The root is enough for a client to trust, since chain.pem already carries the intermediate.
std::string THttpsStandIn::RootCertFile() const { return TTestPKI::Get().Root(); }

std::string THttpsStandIn::Url(const std::string& APath) const {
    // The host is the literal address, which the certificate covers by its IP entry and not by a
    // name.
    return std::string(FOptions.Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort) + APath;
}

bool THttpsStandIn::Control(const std::string& ALine) {
    if (!FProcess.WriteLine(ALine)) return false;
    // Request notices may come before the answer.
    for (int I = 0; I < 10000; ++I) {
        const std::string LLine = FProcess.ReadLine(10000);
        if (LLine == "OK") return true;
        if (LLine.rfind("REQ ", 0) == 0) {
            // Counted here too, because a notice consumed while waiting for OK would otherwise be
            // lost to WaitForRequests.
            ++FSeen;
            continue;
        }
        // Any other line, an empty one included, counts as a refusal of the command.
        return false;
    }
    return false;
}

void THttpsStandIn::Reply(const TStandInReply& AReply) {
    json J;
    J["reply"] = ReplyJSON(AReply);
    // Returning only after the OK means that a request sent next meets a script that has already
    // acknowledged this reply.
    if (!Control(J.dump())) throw std::runtime_error("the stand-in did not take the reply");
}

void THttpsStandIn::ClearReplies() {
    if (!Control(R"({"clear": true})")) throw std::runtime_error("the stand-in did not clear its replies");
}

void THttpsStandIn::Route(const std::string& AHost, uint16_t APort) {
    // The route leads to FPort, so Start has to succeed first.
    if (!qzv::win::SetHostRoute(AHost, APort, "127.0.0.1", FPort))
        throw std::runtime_error("cannot route " + AHost);
    qzv::win::SetHostRoutesStrict(true);
    FRouted = true;
}

std::vector<TStandInRequest> THttpsStandIn::Requests() const {
    std::vector<TStandInRequest> LOut;
    // Reads the record from its beginning, so each call returns all requests recorded so far, not
    // just new ones.
    std::ifstream LFile(FDir.File("requests.jsonl"));
    std::string LLine;
    while (std::getline(LFile, LLine)) {
        if (LLine.empty()) continue;
        // parse throws on a malformed line, so the record must hold whole lines by now.
        const json J = json::parse(LLine);
        TStandInRequest R;
        R.Number = J.value("n", 0);
        R.Method = J.value("method", "");
        R.Target = J.value("target", "");
        R.Version = J.value("version", "");
        // J is const, so operator[] cannot add a missing key: each record must carry "headers".
        for (const auto& H : J["headers"]) R.Headers.emplace_back(H[0].get<std::string>(), H[1].get<std::string>());
        R.Body = HexToText(J.value("body_hex", ""));
        // A null or absent value leaves the field empty.
        if (J.contains("sni") && J["sni"].is_string()) R.ServerName = J["sni"].get<std::string>();
        if (J.contains("tls_version") && J["tls_version"].is_string()) R.TlsVersion = J["tls_version"].get<std::string>();
        LOut.push_back(std::move(R));
    }
    return LOut;
}

bool THttpsStandIn::WaitForRequests(size_t ACount, int ATimeoutMs) {
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    // ACount is a total since the start, not since the last call: with two notices seen, waiting
    // for 3 needs just one more.
    while (FSeen < ACount) {
        const auto LLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline - std::chrono::steady_clock::now()).count();
        if (LLeft <= 0) return false;
        const std::string LLine = FProcess.ReadLine(static_cast<int>(LLeft));
        // An empty line is taken as no more output and ends the wait early; other lines that are
        // no notices are skipped.
        if (LLine.empty()) return false;
        if (LLine.rfind("REQ ", 0) == 0) ++FSeen;
    }
    return true;
}

// Ends the server while the object lives on, so Requests can still read the record file in FDir.
void THttpsStandIn::Quit() {
    if (!FProcess.Started()) return;
    FProcess.WriteLine(R"({"quit": true})");
    if (FProcess.Wait(5000) < 0) FProcess.Stop();
}

}  // namespace qzv::test
