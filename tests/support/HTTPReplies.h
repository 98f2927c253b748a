// HTTP/1.x responses as a client sees them: split out of raw bytes, or read
// one at a time from a loopback link, for tests of the HTTP server.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LineServer.h"

namespace qzv::test {

struct THTTPReply {
    std::string StatusLine;  // without its CR LF
    int Code = 0;
    std::vector<std::pair<std::string, std::string>> Headers;  // in order, values trimmed
    std::string Body;

    // The first value of that header (name without regard to case); "" when
    // absent.
    std::string Header(const std::string& AName) const;
    bool HasHeader(const std::string& AName) const;
    // Every value of that header, in order.
    std::vector<std::string> HeaderValues(const std::string& AName) const;
};

// The replies in AText, one after the other. A body is Content-Length bytes
// long (none without the header, or for replies to HEAD when AHeadRequests
// says so, in order); a reply cut short ends the list.
std::vector<THTTPReply> ParseHTTPReplies(const std::string& AText, const std::vector<bool>& AHeadRequests = {});

// Reads one reply from ALink: the head up to its empty line, then
// Content-Length bytes (none with ANoBody). Ok() on the link turns false
// when it did not come whole within ATimeoutMs.
THTTPReply ReadHTTPReply(TPeerLink& ALink, bool ANoBody = false, int ATimeoutMs = 10000);

// "curl -sS --max-time 20" with AArgs, run to its end.
TSubprocessResult RunCurl(const std::vector<std::string>& AArgs);

}  // namespace qzv::test
