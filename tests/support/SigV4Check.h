// Checks Signature Version 4 requests as a server would, in Python with
// hmac and hashlib only: from what arrived it rebuilds the canonical
// request and recomputes the signature.
#pragma once

#include <string>
#include <vector>

#include "support/HttpsStandIn.h"

namespace qzv::test {

struct TSigV4Verdict {
    // "ok", or what is wrong.
    std::string Result;
    // The members of the body read with json.loads, as (name, value) pairs
    // of the string members; empty when the body is no JSON object.
    std::vector<std::pair<std::string, std::string>> Members;
};

// One verdict per request: the "Authorization" line names the access key,
// the date of "x-amz-date", ARegion and AService; "x-amz-content-sha256" is
// the SHA-256 of the body; "x-amz-date" lies within five minutes of now;
// the signature matches ASecret.
std::vector<TSigV4Verdict> CheckSigV4(const std::vector<TStandInRequest>& ARequests, const std::string& AAccessKey,
                                      const std::string& ASecret, const std::string& ARegion,
                                      const std::string& AService);

}  // namespace qzv::test
