// The NTLM acceptor of the system's GSS-API (gss-ntlmssp) as a peer: Debian's
// own python3 with python3-gssapi runs the server side of a handshake over
// the messages the test hands it, checking the client's answer against a
// users file the helper writes ("DOMAIN:user:password" lines).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace qzv::test {

class TNtlmAcceptor {
public:
    explicit TNtlmAcceptor(const std::vector<std::string>& AUserLines);
    ~TNtlmAcceptor();
    TNtlmAcceptor(const TNtlmAcceptor&) = delete;
    TNtlmAcceptor& operator=(const TNtlmAcceptor&) = delete;

    // The acceptor runs and has its credentials.
    bool Ready() const { return FReady; }
    // The users file (also usable as the client side's default
    // credentials through NTLM_USER_FILE).
    const std::string& UsersFile() const { return FUsersFile; }

    enum TOutcome { aoContinue, aoAccepted, aoRefused, aoNoAnswer };
    struct TReply {
        TOutcome Outcome = aoNoAnswer;
        std::vector<uint8_t> Token;  // the server's next message (aoContinue)
        std::string Text;            // the user admitted, or why it refused
    };
    // One step of the server side: a type 1 gives the type 2 to answer
    // with, a type 3 the verdict.
    TReply Step(const std::vector<uint8_t>& AToken);
    // Forgets the handshake; the next Step starts a new one.
    void Reset();

private:
    TTempFolder FFolder{"qzv_ntlm"};
    std::string FUsersFile;
    TChildProcess FProcess;
    bool FReady = false;
};

// The NTLM message type of a token (0 when it is no NTLM message).
uint32_t NtlmMessageType(const std::vector<uint8_t>& AToken);
// The bytes of security buffer AIndex (0 = at offset 12) of a type 3
// message; empty when it is not inside the message.
std::vector<uint8_t> NtlmType3Field(const std::vector<uint8_t>& AToken, int AIndex);

}  // namespace qzv::test
