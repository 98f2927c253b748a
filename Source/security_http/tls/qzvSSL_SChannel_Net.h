// The client-side TLS I/O handler over the system's security interface
// (SChannel), the alternative to the OpenSSL handler: it connects the
// socket in plain bytes (through any transparent proxy), then runs an
// SChannel session over it unless PassThrough is set. Components create it
// by class; it is not in the TLS registry.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "security_http/tls/qzvIdSSL.h"
#include "security_http/tls/qzvSSL_SChannel.h"

namespace qzv {

inline constexpr const char* RSSChannelInitializationError = "SChannel initialization error: ";

// A session could not be set up, or TLS failed on an open one. CertStatus
// is the policy error of the last chain check (0 when there was none).
class SChannelError : public Exception {
public:
    SChannelError(const String& AMsg, uint32_t AStatus) : Exception(AMsg), CertStatus(AStatus) {}

    uint32_t CertStatus;
};

using TCredentialsEvent = std::function<void(TObject* Sender)>;

class TqzvIdSSLIOHandlerSocketSChannel : public TIdSSLIOHandlerSocketBase {
public:
    // TLSVersion tls1_0 (which, like tlsUndefined and tls1_1, means TLS 1.2
    // or 1.3), the server's chain checked.
    explicit TqzvIdSSLIOHandlerSocketSChannel(TComponent* AOwner = nullptr);
    ~TqzvIdSSLIOHandlerSocketSChannel() override;

    // The socket's close, then the session's release. From another thread
    // it first wakes a read or write in progress and waits for it to leave.
    void Close() override;
    // With PassThrough the socket's test; otherwise whether a session exists.
    bool Connected() override;
    // With a session: decrypted bytes are there (or arrive within AMSec), or
    // the peer has ended TLS or the connection, or TLS failed (the read
    // reports it).
    bool Readable(int32_t AMSec = IdTimeoutDefault) override;
    // To False on an allocated socket: opens the session first. Back to True
    // keeps the session.
    void SetPassThrough(bool AValue) override;
    // A new handler with its default settings.
    TIdSSLIOHandlerSocketBase* Clone() override;
    void StartSSL() override;

    // Created on first use.
    TStringList* ALPNProtocols();
    void SetALPNProtocols(const TStrings* AValue);
    TqzvSChannelCertificate* Certificate() const { return FCertificate.get(); }
    void SetCertificate(const TqzvSChannelCertificate& AValue) { FCertificate->Assign(AValue); }
    // Fired before credentials are chosen; when set, a certificate of the
    // current user's personal store goes to a server that asks for one of
    // its issuers (without it no certificate is offered unasked).
    const TCredentialsEvent& OnCredentials() const { return FOnCredentials; }
    void SetOnCredentials(TCredentialsEvent AValue);
    // Names of algorithms ("CALG_AES_128:CALG_SHA_256") the suites must use.
    const String& CipherList() const { return FCipherList; }
    void SetCipherList(const String& AValue) { FCipherList = AValue; }
    TwsTLSVersions TLSVersion() const { return FTLSVersion; }
    void SetTLSVersion(TwsTLSVersions AValue) { FTLSVersion = AValue; }

    // The protocol the server chose by ALPN; empty without a session.
    String GetALPNProtocol();
    // The session's parameters (owned by the session); none without one.
    TqzvSChannelConnectionInfo* GetInfo();

protected:
    // Plain connect (PassThrough on for it), then TLS.
    void BindClientSocket() override;
    int32_t ReceiveTLS(TIdBytes& VBuffer) override;
    int32_t SendTLS(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
    // A TLS failure of a read or write raises SChannelError with the
    // engine's text; a socket failure is the socket's.
    int32_t CheckSocketResult(int32_t ARetCode) override;

private:
    // A use of the session for one call: Close from another thread waits
    // until no use is left before it frees the session.
    class TSessionUse {
    public:
        explicit TSessionUse(TqzvIdSSLIOHandlerSocketSChannel& AHandler);
        TSessionUse(const TSessionUse&) = delete;
        TSessionUse& operator=(const TSessionUse&) = delete;
        ~TSessionUse();
        TSSLInfo* Session() const { return FSession; }

    private:
        TqzvIdSSLIOHandlerSocketSChannel& FHandler;
        TSSLInfo* FSession;
    };

    void OpenSession();
    // Takes the session away, waiting for its users to leave.
    TSSLInfo* DetachSession();
    TSSLCredentialsCallBack CredentialsCallBack();

    TOwned<TStringList> FALPNProtocols;
    std::mutex FSessionLock;
    std::condition_variable FSessionIdle;
    int32_t FSessionUsers = 0;
    TSSLInfo* FSSL = nullptr;
    TCredentialsEvent FOnCredentials;
    TOwned<TqzvSChannelCertificate> FCertificate;
    String FCipherList;
    TwsTLSVersions FTLSVersion = tls1_0;
};

}  // namespace qzv
