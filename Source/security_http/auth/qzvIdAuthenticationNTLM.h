// HTTP NTLM authentication with messages built here (NTLMSSP): the
// negotiate message, the reading of the server's challenge and the
// authenticate message with NTLMv2 responses, or, behind a process-wide
// switch that is off by default, the NTLMv1 and LM responses that a
// captured exchange gives away.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "security_http/auth/qzvIdAuthentication.h"

namespace qzv {

inline constexpr const char* RSNTLMChallengeNotNTLMSSP = "NTLM challenge is not an NTLMSSP message";
inline constexpr const char* RSNTLMChallengeNotType2 = "NTLM challenge is not a type 2 message";
inline constexpr const char* RSNTLMTargetInfoOutside = "NTLM challenge target information lies outside the message";
inline constexpr const char* RSNTLMTargetInfoMalformed = "NTLM challenge target information is malformed";

class TIdNTLMAuthentication : public TIdAuthentication {
public:
    // Loads the TLS library (DES and the library's digests); raises
    // EIdOSSLCouldNotLoadSSLLibrary when it cannot be loaded.
    TIdNTLMAuthentication();

    int32_t Steps() const override { return 3; }
    bool KeepAlive() const override { return true; }
    // A changed value is split at its first backslash into the domain and
    // the user; an unchanged one is not split again.
    void SetUsername(const String& AValue) override;
    // Step 1: "NTLM " and the negotiate message; step 2: "NTLM " and the
    // authenticate message for the server's challenge (aborts silently when
    // there is none); other steps "". Raises EIdException for a challenge
    // that is no well-formed type 2 message.
    String Authentication() override;

    const String& Domain() const { return FDomain; }
    const String& User() const { return FUser; }
    const String& Host() const { return FHost; }

    // The NTLMv1 and LM responses instead of NTLMv2, for servers that
    // accept nothing else. Off by default; process-wide.
    static bool UseNTLMv1() { return GUseNTLMv1.load(); }
    static void SetUseNTLMv1(bool AValue) { GUseNTLMv1.store(AValue); }

protected:
    // 0 -> 1 with a user name (else wnAskTheProgram), 1 -> 2, 2 -> 3; at 3
    // the exchange failed: reset and wnFail.
    TIdAuthWhatsNext DecideNext() override;
    // The NTLMv2 client challenge: 8 bytes from the system's secure
    // generator.
    virtual TIdBytes NewClientChallenge();
    // Now, in 100 ns units since 1601 (used when the server sends no time).
    virtual uint64_t CurrentFileTime();

private:
    String FNTLMInfo;
    String FHost;
    String FDomain;
    String FUser;
    static inline std::atomic<bool> GUseNTLMv1{false};
};

//--- Messages and responses (MS-NLMP) -------------------------------------------------

// Flags of the type 1 and type 3 messages.
inline constexpr uint32_t NTLMType1Flags = 0x0000B207;
inline constexpr uint32_t NTLMType3Flags = 0x00018205;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;

// The negotiate message: the 40-byte fixed part (its version field zero),
// then domain and workstation upper-cased (a to z only) in 7-bit ASCII.
TIdBytes BuildNTLMType1Message(const String& ADomain, const String& AHost);

// What the authenticate message needs from the server's challenge.
struct TIdNTLMType2Info {
    TIdBytes ServerChallenge;  // 8 bytes from offset 24
    uint32_t Flags = 0;
    TIdBytes TargetInfo;  // empty unless the flags announce it
    bool HasTimestamp = false;
    uint64_t Timestamp = 0;  // MsvAvTimestamp
};
// Reads a decoded challenge: shorter than 48 bytes is the byte copy's
// length error; a wrong signature or type, or target information (or an
// attribute in it) reaching outside the message, raise EIdException with
// the texts above. Nothing outside the message is read.
TIdNTLMType2Info ReadNTLMType2Message(const TIdBytes& AMessage);

// The authenticate message: responses, then domain and workstation
// upper-cased (a to z only) and the user as given, all UTF-16LE.
TIdBytes BuildNTLMType3Message(const TIdBytes& ALMResponse, const TIdBytes& ANTResponse, const String& ADomain,
                               const String& AUser, const String& AHost);

// NTLMv1: the MD4 of the UTF-16LE password; the LM hash of the password
// upper-cased (a to z), in the ANSI code page, cut or padded to 14 bytes;
// the three-key DES response of a 16-byte hash over an 8-byte challenge.
TIdBytes NTLMNTOWFv1(const String& APassword);
TIdBytes NTLMLMOWFv1(const String& APassword);
TIdBytes NTLMv1Response(const TIdBytes& AHash, const TIdBytes& AChallenge);

// NTLMv2: HMAC-MD5 keyed with the MD4 of the UTF-16LE password over the
// UTF-16LE of the user upper-cased and the domain as given.
TIdBytes NTLMNTOWFv2(const String& APassword, const String& AUser, const String& ADomain);
// The client's blob: version 1.1, the time stamp, the client challenge and
// the target information.
TIdBytes NTLMv2Blob(uint64_t ATimestamp, const TIdBytes& AClientChallenge, const TIdBytes& ATargetInfo);
// NTProofStr followed by the blob.
TIdBytes NTLMv2Response(const TIdBytes& AKey, const TIdBytes& AServerChallenge, const TIdBytes& ABlob);
// HMAC-MD5 of both challenges followed by the client challenge.
TIdBytes NTLMLMv2Response(const TIdBytes& AKey, const TIdBytes& AServerChallenge, const TIdBytes& AClientChallenge);

}  // namespace qzv
