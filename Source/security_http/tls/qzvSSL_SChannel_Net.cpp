/*
 * Runs a TLS client session over a connected socket, so that one thread can close it while others
 * read or write. BindClientSocket connects in plain bytes, then StartSSL opens the session unless
 * pass-through is on, and OpenSession stores it in FSSL once the handshake is done. Reads and
 * writes enter through TSessionUse, which counts them under FSessionLock. DetachSession empties
 * FSSL and waits for that count to reach 0, and only then may the session be freed.
 */
#include "security_http/tls/qzvSSL_SChannel_Net.h"

#include <atomic>

#include "foundation/text/qzvIdURI.h"

namespace qzv {

namespace {

// The socket's receive and send time-out while TLS runs when the handler
// has no read time-out: a peer that stops answering never holds a
// handshake or a record forever.
constexpr int32_t KDefaultTlsTimeoutMs = 30000;

}  // namespace

//--- Session uses --------------------------------------------------------------------------

TqzvIdSSLIOHandlerSocketSChannel::TSessionUse::TSessionUse(TqzvIdSSLIOHandlerSocketSChannel& AHandler)
    : FHandler(AHandler) {
    // Pointer and count are taken under one lock: DetachSession either sees this use and waits for
    // it, or has already cleared FSSL and the use gets none. An absent session is not counted, so
    // the destructor skips it too.
    std::lock_guard<std::mutex> LGuard(FHandler.FSessionLock);
    FSession = FHandler.FSSL;
    if (FSession) ++FHandler.FSessionUsers;
}

TqzvIdSSLIOHandlerSocketSChannel::TSessionUse::~TSessionUse() {
    if (!FSession) return;
    std::lock_guard<std::mutex> LGuard(FHandler.FSessionLock);
    if (--FHandler.FSessionUsers == 0) FHandler.FSessionIdle.notify_all();
}

//--- Construction --------------------------------------------------------------------------

TqzvIdSSLIOHandlerSocketSChannel::TqzvIdSSLIOHandlerSocketSChannel(TComponent* AOwner)
    : TIdSSLIOHandlerSocketBase(AOwner), FCertificate(new TqzvSChannelCertificate()) {}

TqzvIdSSLIOHandlerSocketSChannel::~TqzvIdSSLIOHandlerSocketSChannel() { CloseSChannelSession(DetachSession()); }

TIdSSLIOHandlerSocketBase* TqzvIdSSLIOHandlerSocketSChannel::Clone() {
    return new TqzvIdSSLIOHandlerSocketSChannel();
}

//--- Settings ----------------------------------------------------------------------------

TStringList* TqzvIdSSLIOHandlerSocketSChannel::ALPNProtocols() {
    if (!FALPNProtocols) FALPNProtocols.reset(new TStringList());
    return FALPNProtocols.get();
}

void TqzvIdSSLIOHandlerSocketSChannel::SetALPNProtocols(const TStrings* AValue) {
    TStringList* LList = ALPNProtocols();
    if (AValue)
        LList->Assign(*AValue);
    else
        LList->Clear();
}

TSSLCredentialsCallBack TqzvIdSSLIOHandlerSocketSChannel::CredentialsCallBack() {
    // Gives an empty function, not one that does nothing, because a callback that is set changes
    // which certificates the session may offer.
    if (!FOnCredentials) return nullptr;
    return [this](TSSLInfo*, void*) {
        if (FOnCredentials) FOnCredentials(this);
    };
}

void TqzvIdSSLIOHandlerSocketSChannel::SetOnCredentials(TCredentialsEvent AValue) {
    FOnCredentials = std::move(AValue);
    TSessionUse LUse(*this);
    if (TSSLInfo* S = LUse.Session()) S->CredentialsCallBack = CredentialsCallBack();
}

String TqzvIdSSLIOHandlerSocketSChannel::GetALPNProtocol() {
    TSessionUse LUse(*this);
    return LUse.Session() ? NegotiatedProtocol(LUse.Session()) : String();
}

// The result lives inside the session and the use ends on return, so the pointer must not be kept
// past a Close or a newly opened session.
TqzvSChannelConnectionInfo* TqzvIdSSLIOHandlerSocketSChannel::GetInfo() {
    TSessionUse LUse(*this);
    return LUse.Session() ? SessionInfo(LUse.Session()) : nullptr;
}

//--- Connecting and the session -----------------------------------------------------------------

void TqzvIdSSLIOHandlerSocketSChannel::BindClientSocket() {
    {
        // Puts the old value back when the block ends, also on an exception. It writes the flag
        // directly because SetPassThrough(False) would open a session itself. If the old value was
        // False, StartSSL then finds False and starts TLS; if True, it does nothing.
        struct TRestore {
            std::atomic<bool>& FFlag;
            bool FValue;
            ~TRestore() { FFlag.store(FValue); }
        } LRestore{FPassThrough, FPassThrough.exchange(true)};
        TIdSSLIOHandlerSocketBase::BindClientSocket();
    }
    StartSSL();
}

void TqzvIdSSLIOHandlerSocketSChannel::StartSSL() {
    if (!PassThrough()) OpenSession();
}

void TqzvIdSSLIOHandlerSocketSChannel::SetPassThrough(bool AValue) {
    // The session opens before the flag changes, so if OpenSession throws, the handler stays in
    // pass-through. Without a socket only the flag changes.
    if (AValue != PassThrough() && !AValue && BindingAllocated()) OpenSession();
    TIdSSLIOHandlerSocketBase::SetPassThrough(AValue);
}

void TqzvIdSSLIOHandlerSocketSChannel::OpenSession() {
    // The destination's name, never a proxy's: through a tunnel the TLS
    // peer is the destination.
    String LHost = URIToCheck().empty() ? String() : TIdURI(URIToCheck()).Host();
    if (LHost.empty()) LHost = Host();
    bool LIsAddress = false;
    const String LServerName = TLSServerName(LHost, LIsAddress);
    // A read time-out of 5000 is used as it is; 0 or a negative one becomes 30000. Both limits
    // must be set before the handshake starts.
    const int32_t LTimeout = ReadTimeout() > 0 ? ReadTimeout() : KDefaultTlsTimeoutMs;
    FBinding->SetSockOpt(win::SOL_SOCKET, win::SO_RCVTIMEO, LTimeout);
    FBinding->SetSockOpt(win::SOL_SOCKET, win::SO_SNDTIMEO, LTimeout);
    // A session from an earlier switch to TLS gives way.
    CloseSChannelSession(DetachSession());
    // The lock is not held during the handshake and FSSL is still empty, so Connected answers
    // False meanwhile instead of blocking.
    TSSLInfo* LSession = OpenSChannelSession(FBinding->Handle(), *FCertificate, LServerName, FCipherList,
                                             ALPNProtocols(), FTLSVersion, CredentialsCallBack(), this);
    if (!LSession)
        throw SChannelError(RSSChannelInitializationError + SChannelLastErrorText(), SChannelLastCertStatus());
    std::lock_guard<std::mutex> LGuard(FSessionLock);
    FSSL = LSession;
}

TSSLInfo* TqzvIdSSLIOHandlerSocketSChannel::DetachSession() {
    std::unique_lock<std::mutex> LGuard(FSessionLock);
    TSSLInfo* LSession = FSSL;
    // Cleared before the wait, so no new use can join and the count can only fall. The wait lets
    // go of the lock, which leaving users need.
    FSSL = nullptr;
    if (FSessionUsers > 0) {
        // Another thread is inside the session: shutting the socket down
        // wakes it; the session is freed once it has left.
        if (FBinding && FBinding->HandleAllocated()) win::shutdown(FBinding->Handle(), win::SD_BOTH);
        FSessionIdle.wait(LGuard, [this] { return FSessionUsers == 0; });
    }
    return LSession;
}

void TqzvIdSSLIOHandlerSocketSChannel::Close() {
    TSSLInfo* LSession = DetachSession();
    TIdSSLIOHandlerSocketBase::Close();
    CloseSChannelSession(LSession);
}

bool TqzvIdSSLIOHandlerSocketSChannel::Connected() {
    if (PassThrough()) return TIdSSLIOHandlerSocketBase::Connected();
    std::lock_guard<std::mutex> LGuard(FSessionLock);
    return FSSL != nullptr;
}

bool TqzvIdSSLIOHandlerSocketSChannel::Readable(int32_t AMSec) {
    if (PassThrough()) return TIdSSLIOHandlerSocketBase::Readable(AMSec);
    TSessionUse LUse(*this);
    TSSLInfo* S = LUse.Session();
    if (!S) return TIdSSLIOHandlerSocketBase::Readable(AMSec);
    if (S->PeerClosed || S->Failed) return true;
    if (AMSec < 0) {
        // Without a limit the socket's own wait serves; the read then waits
        // for the whole record.
        if (S->DataCount != S->DataStart || S->RecvCount > 0) return true;
        // Reached only when no bytes are held, since bytes already taken off the socket would not
        // wake a wait on it.
        return TIdSSLIOHandlerSocketBase::Readable(AMSec);
    }
    // The flags are tested again because IsReadable may itself meet the end of the connection
    // while it reads.
    return IsReadable(S, AMSec) || S->PeerClosed || S->Failed;
}

//--- Reading and writing ---------------------------------------------------------------------

int32_t TqzvIdSSLIOHandlerSocketSChannel::ReceiveTLS(TIdBytes& VBuffer) {
    TSessionUse LUse(*this);
    if (!LUse.Session() || VBuffer.empty()) return 0;
    return ReadPlain(LUse.Session(), VBuffer.data(), static_cast<int32_t>(VBuffer.size()));
}

int32_t TqzvIdSSLIOHandlerSocketSChannel::SendTLS(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    TSessionUse LUse(*this);
    if (!LUse.Session()) return 0;
    // Writes every byte, record by record, or fails.
    return WriteEncrypted(LUse.Session(), ABuffer.data() + AOffset, ALength);
}

// Must run on the thread that read or wrote, right after the call, because the engine keeps its
// last failure per thread.
int32_t TqzvIdSSLIOHandlerSocketSChannel::CheckSocketResult(int32_t ARetCode) {
    // Socket failures leave the engine's code at 0.
    if (!PassThrough() && ARetCode < 0 && SChannelLastErrorCode() != 0) throw SChannelError(SChannelLastErrorText(), 0);
    return TIdSSLIOHandlerSocketBase::CheckSocketResult(ARetCode);
}

}  // namespace qzv
