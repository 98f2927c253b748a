/*
 * Turns a list of compression jobs into one text request for a Python script and parses the text
 * it answers with. The request starts with the job count, then gives each job a settings line
 * followed by its messages in hex. Replies are read back in job order.
 */
#include "support/DeflateOracle.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "support/ChildProcess.h"
#include "support/HexBytes.h"

namespace qzv::test {

std::vector<std::vector<std::vector<uint8_t>>> RunDeflateOracle(const std::vector<TDeflateJob>& AJobs,
                                                               std::vector<std::string>* AErrors) {
    std::string LInput = std::to_string(AJobs.size()) + "\n";
    for (const TDeflateJob& J : AJobs) {
        const TDeflatePeer& P = J.Peer;
        // A default inflate job with two messages gives "inflate 0 0 0 15 15 2".
        LInput += std::string(J.Op == TDeflateOp::Inflate ? "inflate" : "deflate") + " " + (P.IsServer ? "1" : "0") +
                  " " + (P.ServerNoContextTakeover ? "1" : "0") + " " + (P.ClientNoContextTakeover ? "1" : "0") + " " +
                  std::to_string(P.ServerMaxWindowBits) + " " + std::to_string(P.ClientMaxWindowBits) + " " +
                  std::to_string(J.Messages.size()) + "\n";
        for (const auto& M : J.Messages) LInput += BytesToLowerHex(M) + "\n";
    }
    const std::string LScript = std::string(QZV_TEST_SUPPORT_DIR) + "/deflate_oracle.py";
    const TSubprocessResult R = RunSubprocess({"/usr/bin/python3", LScript}, LInput, 120000);
    if (R.ExitCode != 0)
        throw std::runtime_error("deflate_oracle.py failed (is python3-autobahn installed?): " + R.Errors);

    std::vector<std::vector<std::vector<uint8_t>>> LResults;
    std::istringstream LOut(R.Output);
    std::string LLine;
    for (size_t I = 0; I < AJobs.size(); ++I) {
        if (!std::getline(LOut, LLine)) throw std::runtime_error("deflate_oracle.py ended early");
        LResults.emplace_back();
        if (LLine.rfind("ok ", 0) != 0) {
            if (AErrors) AErrors->push_back(LLine);
            continue;
        }
        // An empty string for success keeps AErrors in step with the jobs, provided the caller
        // passed it in empty.
        if (AErrors) AErrors->push_back(std::string());
        const size_t LCount = std::stoul(LLine.substr(3));
        for (size_t K = 0; K < LCount; ++K) {
            if (!std::getline(LOut, LLine)) throw std::runtime_error("deflate_oracle.py ended early");
            LResults.back().push_back(HexToBytes(LLine));
        }
    }
    return LResults;
}

}  // namespace qzv::test
