// python3-autobahn's permessage-deflate codec (Debian's package, run by
// /usr/bin/python3 through deflate_oracle.py) as an independent peer of the
// library's compression extensions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qzv::test {

// The peer's side and its settings, named as RFC 7692 names them. A server
// peer compresses with the server window and takeover flag and decompresses
// with the client ones; a client peer the other way round.
struct TDeflatePeer {
    bool IsServer = false;
    bool ServerNoContextTakeover = false;
    bool ClientNoContextTakeover = false;
    int ServerMaxWindowBits = 15;
    int ClientMaxWindowBits = 15;
};

enum class TDeflateOp { Inflate, Deflate };

// One conversation: the peer inflates (or deflates) the messages in order,
// keeping its context across them as its settings say.
struct TDeflateJob {
    TDeflateOp Op = TDeflateOp::Inflate;
    TDeflatePeer Peer;
    std::vector<std::vector<uint8_t>> Messages;
};

// The peer's results per job, all jobs in one run of the interpreter. A job
// the peer refuses gives no results and its error text in AErrors (when
// given). Raises std::runtime_error when the interpreter or the package
// fails.
std::vector<std::vector<std::vector<uint8_t>>> RunDeflateOracle(const std::vector<TDeflateJob>& AJobs,
                                                               std::vector<std::string>* AErrors = nullptr);

}  // namespace qzv::test
