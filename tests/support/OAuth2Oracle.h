// The tests' OAuth 2.0 authorization server (support/oauth2_oracle.py):
// Debian's python3-oauthlib behind HTTPS on 127.0.0.1 and a free port, with
// a certificate of the tests' authority, a request validator of the
// script's own, settings the test changes as it goes and a record of every
// request with its answer.
//
//   TOAuth2Oracle O;
//   ASSERT_TRUE(O.Start()) << O.Error();
//   O.Set(R"({"client_secret": "s3", "code_style": "special"})");
//   ... client.HTTPClientOptions().TLSOptions.RootCertFile = O.RootCertFile();
//   ... AuthURL = O.Url("/authorize"), TokenURL = O.Url("/token") ...
//   auto R = O.Requests("/token");
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace qzv::test {

struct TOAuth2OracleRequest {
    int Number = 0;
    std::string Method;
    std::string Path;
    std::string Query;  // as sent
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;  // as sent
    int Status = 0;
    std::string Reply;  // the body of the answer
    std::vector<std::pair<std::string, std::string>> ReplyHeaders;

    // The first value of the header (any case of the name); "" when none.
    std::string Header(const std::string& AName) const;
    std::string ReplyHeader(const std::string& AName) const;
    // The members of the body or the query ("+" and escapes decoded), the
    // last of a name winning.
    std::map<std::string, std::string> Form() const;
    std::map<std::string, std::string> QueryForm() const;
    // A string member of the JSON answer; "" when none.
    std::string ReplyMember(const std::string& AName) const;
};

// The decoded pairs of a query or form text.
std::map<std::string, std::string> DecodeForm(const std::string& AText);
// A string member of a JSON object text; "" when there is none.
std::string JsonMember(const std::string& AJSON, const std::string& AName);
// AText as a JSON string, quotes included.
std::string JsonString(const std::string& AText);

class TOAuth2Oracle {
public:
    TOAuth2Oracle() = default;
    TOAuth2Oracle(const TOAuth2Oracle&) = delete;
    TOAuth2Oracle& operator=(const TOAuth2Oracle&) = delete;
    ~TOAuth2Oracle();

    // Starts the server and waits for its port.
    bool Start(int ALifetimeSeconds = 120);
    const std::string& Error() const { return FError; }
    uint16_t Port() const { return FPort; }
    // "https://127.0.0.1:<port>" + APath.
    std::string Url(const std::string& APath) const;
    // The authority to trust (TLSOptions.RootCertFile, curl's --cacert).
    std::string RootCertFile() const;

    // Changes settings (a JSON object's members); returns once taken.
    // Raises std::runtime_error when the server does not take them.
    void Set(const std::string& AMembers);
    // Every request so far, in order; or those to APath.
    std::vector<TOAuth2OracleRequest> Requests() const;
    std::vector<TOAuth2OracleRequest> Requests(const std::string& APath) const;

private:
    TTempFolder FDir{"qzv_oauth2"};
    TChildProcess FProcess;
    std::string FError;
    uint16_t FPort = 0;
};

}  // namespace qzv::test
