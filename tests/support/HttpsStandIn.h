// The tests' stand-in for web API servers (support/https_stand_in.py): HTTPS
// with TLS 1.2 at least on 127.0.0.1 and a free port, a certificate of the
// tests' authority for the names given (and 127.0.0.1), replies from the
// test's rules and a record of every request. Route() points a real host
// name at it through the socket layer's host routes (strict: names without
// a route fail at once), so clients keep the real Host line, server name
// and certificate check.
//
//   THttpsStandIn S;                       // or S(options naming other hosts)
//   ASSERT_TRUE(S.Start()) << S.Error();
//   S.Route("api.example.test");
//   S.Reply(TStandInReply::For("POST", "/v1/x", R"({"ok":true})"));
//   ... client.TLSOptions().RootCertFile = S.RootCertFile(); request ...
//   auto R = S.Requests();
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace qzv::test {

using TStandInHeaders = std::vector<std::pair<std::string, std::string>>;

struct TStandInEvent {
    std::string Event;  // "" writes no "event:" line
    std::string Id;     // "" writes no "id:" line
    std::string Data;   // one "data:" line per line
};

// A reply rule. Rules are tried in the order given; the first whose method
// and path match (empty: any; a path ending in "*" matches by prefix; the
// query is not part of the path) and whose Times are not used up answers.
// A request no rule answers gets 404 with a small JSON body.
struct TStandInReply {
    std::string Method;
    std::string Path;
    int Times = 0;  // 0: any number
    int Status = 200;
    std::string Reason = "OK";
    TStandInHeaders Headers;
    std::string Body;  // sent as it is (bytes)
    std::vector<TStandInEvent> Events;  // appended to the body as an event stream
    bool Echo = false;  // the body is the request's record (JSON)
    // Where the body says "{{quoted}}": the text at this path of the
    // request's JSON body (keys, and indexes, below 0 from the end), as
    // written inside a JSON string.
    std::vector<std::string> Quote;
    std::vector<size_t> Cuts;  // byte offsets where the body is cut into writes
    int PauseMs = 0;  // before each piece after the first
    bool Chunked = false;
    bool NoLength = false;  // no Content-Length: the body ends with the connection
    int DelayMs = 0;  // before the status line
    bool Drop = false;  // close the connection instead of answering
    int DropAfter = -1;  // close after that many pieces of the body
    int HoldMs = 0;  // keep the response open after the body (until the client goes)
    bool Close = false;  // "Connection: close"

    // The usual start: a rule for one method and path with a body.
    static TStandInReply For(const std::string& AMethod, const std::string& APath, const std::string& ABody = "",
                             int AStatus = 200) {
        TStandInReply R;
        R.Method = AMethod;
        R.Path = APath;
        R.Body = ABody;
        R.Status = AStatus;
        return R;
    }
};

struct TStandInRequest {
    int Number = 0;
    std::string Method;
    std::string Target;  // as sent, with the query
    std::string Version;
    TStandInHeaders Headers;
    std::string Body;        // raw bytes
    std::string ServerName;  // the SNI; empty when none was sent or over plain HTTP
    std::string TlsVersion;  // "TLSv1.3"; empty over plain HTTP

    // The first value of the header (any case of the name); "" when none.
    std::string Header(const std::string& AName) const;
    int HeaderCount(const std::string& AName) const;
};

struct TStandInOptions {
    bool Tls = true;
    // Names in the certificate besides 127.0.0.1 (and localhost).
    std::vector<std::string> Names = {"api.example.test"};
    int LifetimeSeconds = 120;
    int MaxRequests = 1000;

    // Plain HTTP.
    static TStandInOptions Plain() {
        TStandInOptions O;
        O.Tls = false;
        return O;
    }
};

class THttpsStandIn {
public:
    THttpsStandIn() : THttpsStandIn(TStandInOptions()) {}
    explicit THttpsStandIn(const TStandInOptions& AOptions);
    THttpsStandIn(const THttpsStandIn&) = delete;
    THttpsStandIn& operator=(const THttpsStandIn&) = delete;
    // Stops the service and removes the routes it set.
    ~THttpsStandIn();

    // Makes the certificate, starts the service and waits for its port.
    bool Start();
    const std::string& Error() const { return FError; }
    uint16_t Port() const { return FPort; }
    // The authority to trust (TLSOptions.RootCertFile or SSL_CERT_FILE).
    std::string RootCertFile() const;
    // "https://127.0.0.1:<port>" + APath (http over plain HTTP).
    std::string Url(const std::string& APath = "/") const;

    // Adds a rule; returns once the service has taken it.
    void Reply(const TStandInReply& AReply);
    void ClearReplies();
    // (AHost, APort) now reaches this service; the host routes turn strict.
    void Route(const std::string& AHost, uint16_t APort = 443);

    // Every request recorded so far, in arrival order.
    std::vector<TStandInRequest> Requests() const;
    // Waits until at least ACount requests were recorded.
    bool WaitForRequests(size_t ACount, int ATimeoutMs = 10000);
    // Ends the service (it also ends on its own after its lifetime or its
    // request budget).
    void Quit();

private:
    bool Control(const std::string& ALine);

    TStandInOptions FOptions;
    TTempFolder FDir{"qzv_standin"};
    TChildProcess FProcess;
    std::string FError;
    uint16_t FPort = 0;
    size_t FSeen = 0;
    bool FRouted = false;
};

}  // namespace qzv::test
