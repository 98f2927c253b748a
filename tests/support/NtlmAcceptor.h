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

// An HTTP/1.1 origin on 127.0.0.1 whose every path asks for NTLM through
// the same acceptor (gss-ntlmssp under python3-gssapi): a request without an
// answer gets 401 with one "WWW-Authenticate" line per offered scheme, a
// handshake runs on its connection, and a finished one admits that
// connection. The 200 body is "user=<name> requests=<count on the
// connection>"; a refused answer gets 401 "refused".
class TNtlmOrigin {
public:
    // AOffers: the schemes offered, in order ("NTLM", "Negotiate").
    TNtlmOrigin(const std::vector<std::string>& AUserLines, const std::vector<std::string>& AOffers);
    ~TNtlmOrigin();
    TNtlmOrigin(const TNtlmOrigin&) = delete;
    TNtlmOrigin& operator=(const TNtlmOrigin&) = delete;

    bool Ready() const { return FPort != 0; }
    uint16_t Port() const { return FPort; }
    std::string Url(const std::string& APath) const;

private:
    TTempFolder FFolder{"qzv_ntlm_origin"};
    TChildProcess FProcess;
    uint16_t FPort = 0;
};

// The NTLM message type of a token (0 when it is no NTLM message).
uint32_t NtlmMessageType(const std::vector<uint8_t>& AToken);
// The bytes of security buffer AIndex (0 = at offset 12) of a type 3
// message; empty when it is not inside the message.
std::vector<uint8_t> NtlmType3Field(const std::vector<uint8_t>& AToken, int AIndex);

}  // namespace qzv::test
