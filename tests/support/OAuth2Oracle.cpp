/*
 * Runs a Python OAuth 2.0 server as a child process and lets a test steer and inspect it. Start
 * launches the script and learns its port from the first line it prints; only then does Url give a
 * usable address. Set writes one JSON line to the child and reads one line back, so commands and
 * answers alternate. What the server received travels another way: the script is given the path of
 * requests.jsonl in FDir, and Requests parses that file anew on each call.
 */
#include "support/OAuth2Oracle.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "support/TestPKI.h"

namespace qzv::test {

namespace {

using nlohmann::json;

// Names compare without regard to case and the first match wins, so of two Set-Cookie entries the
// earlier is returned. Lengths are compared first because std::equal reads as many characters of
// AName as N has.
std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& AHeaders, const std::string& AName) {
    for (const auto& [N, V] : AHeaders) {
        if (N.size() == AName.size() && std::equal(N.begin(), N.end(), AName.begin(), [](char X, char Y) {
                return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
            }))
            return V;
    }
    return std::string();
}

int HexValue(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

// Decodes one name or value of a form: "a%20b+c" gives "a b c". A '%' without two hex digits after
// it, as in "5%" or "%zz", is copied as it stands instead of failing.
std::string Unescape(const std::string& AText) {
    std::string LOut;
    for (size_t I = 0; I < AText.size(); ++I) {
        if (AText[I] == '+') {
            LOut += ' ';
        } else if (AText[I] == '%' && I + 2 < AText.size() && HexValue(AText[I + 1]) >= 0 &&
                   HexValue(AText[I + 2]) >= 0) {
            LOut += static_cast<char>(HexValue(AText[I + 1]) * 16 + HexValue(AText[I + 2]));
            I += 2;
        } else {
            LOut += AText[I];
        }
    }
    return LOut;
}

std::vector<std::pair<std::string, std::string>> Pairs(const json& AArray) {
    std::vector<std::pair<std::string, std::string>> LOut;
    for (const auto& H : AArray) LOut.emplace_back(H[0].get<std::string>(), H[1].get<std::string>());
    return LOut;
}

}  // namespace

// Cuts at '&' and at the first '=' before unescaping, so an encoded %26 or %3D stays part of its
// value. "a=1&&b&a=2" gives a="2" and b="": empty pieces are skipped, and a name without '=' gets
// an empty value.
std::map<std::string, std::string> DecodeForm(const std::string& AText) {
    std::map<std::string, std::string> LOut;
    size_t LStart = 0;
    while (LStart <= AText.size()) {
        size_t LEnd = AText.find('&', LStart);
        if (LEnd == std::string::npos) LEnd = AText.size();
        const std::string LPair = AText.substr(LStart, LEnd - LStart);
        if (!LPair.empty()) {
            const size_t LEq = LPair.find('=');
            LOut[Unescape(LPair.substr(0, LEq))] = LEq == std::string::npos ? "" : Unescape(LPair.substr(LEq + 1));
        }
        LStart = LEnd + 1;
    }
    return LOut;
}

std::string TOAuth2OracleRequest::Header(const std::string& AName) const { return ValueOf(Headers, AName); }
std::string TOAuth2OracleRequest::ReplyHeader(const std::string& AName) const { return ValueOf(ReplyHeaders, AName); }
std::map<std::string, std::string> TOAuth2OracleRequest::Form() const { return DecodeForm(Body); }
std::map<std::string, std::string> TOAuth2OracleRequest::QueryForm() const { return DecodeForm(Query); }

std::string JsonMember(const std::string& AJSON, const std::string& AName) {
    // With exceptions off, text that is not JSON gives a discarded value, which is_object rejects.
    const json J = json::parse(AJSON, nullptr, false);
    if (!J.is_object() || !J.contains(AName) || !J[AName].is_string()) return std::string();
    return J[AName].get<std::string>();
}

std::string JsonString(const std::string& AText) { return json(AText).dump(); }

std::string TOAuth2OracleRequest::ReplyMember(const std::string& AName) const { return JsonMember(Reply, AName); }

TOAuth2Oracle::~TOAuth2Oracle() {
    if (FProcess.Started()) {
        FProcess.WriteLine(R"({"quit": true})");
        // The server gets three seconds to leave by itself after the quit line before it is
        // stopped.
        if (FProcess.Wait(3000) < 0) FProcess.Stop();
    }
}

bool TOAuth2Oracle::Start(int ALifetimeSeconds) {
    const TTestLeaf LLeaf = TTestPKI::Get().Localhost();
    const std::vector<std::string> LArgs = {"/usr/bin/python3",
                                            std::string(QZV_TEST_SUPPORT_DIR) + "/oauth2_oracle.py",
                                            "--cert",
                                            LLeaf.Chain,
                                            "--key",
                                            LLeaf.Key,
                                            "--record",
                                            FDir.File("requests.jsonl"),
                                            "--lifetime",
                                            std::to_string(ALifetimeSeconds)};
    if (!FProcess.Start(LArgs, std::string(), true)) {
        FError = "cannot start the OAuth 2.0 server";
        return false;
    }
    const std::string LLine = FProcess.ReadLine(20000);
    if (LLine.rfind("PORT ", 0) != 0) {
        FError = "the OAuth 2.0 server did not report its port: " + LLine;
        FProcess.Stop();
        return false;
    }
    // "PORT 43807" gives 43807: the prefix is five characters long.
    FPort = static_cast<uint16_t>(std::stoi(LLine.substr(5)));
    return true;
}

std::string TOAuth2Oracle::Url(const std::string& APath) const {
    return "https://127.0.0.1:" + std::to_string(FPort) + APath;
}

std::string TOAuth2Oracle::RootCertFile() const { return TTestPKI::Get().Root(); }

void TOAuth2Oracle::Set(const std::string& AMembers) {
    // One control line.
    std::string LLine = R"({"set": )" + AMembers + "}";
    // The command has to stay on one line. Valid JSON can hold a raw line break only between
    // tokens, where a space means the same.
    std::replace(LLine.begin(), LLine.end(), '\n', ' ');
    if (!FProcess.WriteLine(LLine) || FProcess.ReadLine(10000) != "OK")
        throw std::runtime_error("the OAuth 2.0 server did not take " + AMembers);
}

std::vector<TOAuth2OracleRequest> TOAuth2Oracle::Requests() const {
    std::vector<TOAuth2OracleRequest> LOut;
    std::ifstream LFile(FDir.File("requests.jsonl"));
    std::string LLine;
    while (std::getline(LFile, LLine)) {
        if (LLine.empty()) continue;
        // A line that is not JSON raises json::parse_error here. Absent scalar members become 0 or
        // "", but the two header lists have no default and must be present.
        const json J = json::parse(LLine);
        TOAuth2OracleRequest R;
        R.Number = J.value("n", 0);
        R.Method = J.value("method", "");
        R.Path = J.value("path", "");
        R.Query = J.value("query", "");
        R.Headers = Pairs(J["headers"]);
        R.Body = J.value("body", "");
        R.Status = J.value("status", 0);
        R.Reply = J.value("reply", "");
        R.ReplyHeaders = Pairs(J["reply_headers"]);
        LOut.push_back(std::move(R));
    }
    return LOut;
}

std::vector<TOAuth2OracleRequest> TOAuth2Oracle::Requests(const std::string& APath) const {
    std::vector<TOAuth2OracleRequest> LOut;
    // The temporary list lives until the loop ends, so its elements can be moved out. Number keeps
    // its value from the full record.
    for (TOAuth2OracleRequest& R : Requests())
        if (R.Path == APath) LOut.push_back(std::move(R));
    return LOut;
}

}  // namespace qzv::test
