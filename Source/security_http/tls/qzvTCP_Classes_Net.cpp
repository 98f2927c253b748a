/*
 * Wraps the inherited TLS calls: both receive routines, the send and the application data probe
 * hold the handler's lock until the inherited call has returned or thrown. CheckSocketResult and
 * Readable take no lock, so a thread waiting for the socket to become readable does not hold up a
 * writer.
 */
#include "security_http/tls/qzvTCP_Classes_Net.h"

namespace qzv {

namespace {

// Holds the handler's lock for a scope.
class THandlerLock {
public:
    explicit THandlerLock(TqzvIdSSLIOHandlerSocketOpenSSL& AHandler) : FHandler(AHandler) { FHandler.Lock(); }
    THandlerLock(const THandlerLock&) = delete;
    THandlerLock& operator=(const THandlerLock&) = delete;
    ~THandlerLock() { FHandler.Unlock(); }

private:
    TqzvIdSSLIOHandlerSocketOpenSSL& FHandler;
};

}  // namespace

int32_t TqzvIdSSLIOHandlerSocketOpenSSL::ReceiveTLS(TIdBytes& VBuffer) {
    if (!SSLSocket()) return -1;
    THandlerLock LLock(*this);
    return TIdSSLIOHandlerSocketOpenSSL::ReceiveTLS(VBuffer);
}

int32_t TqzvIdSSLIOHandlerSocketOpenSSL::SendTLS(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    THandlerLock LLock(*this);
    return TIdSSLIOHandlerSocketOpenSSL::SendTLS(ABuffer, AOffset, ALength);
}

int32_t TqzvIdSSLIOHandlerSocketOpenSSL::CheckSocketResult(int32_t ARetCode) {
    // In plain mode a socket result is checked as a socket result.
    if (!PassThrough() && !SSLSocket()) return ARetCode;
    return TIdSSLIOHandlerSocketOpenSSL::CheckSocketResult(ARetCode);
}

bool TqzvIdSSLIOHandlerSocketOpenSSL::Readable(int32_t AMSec) {
    // PassThrough is asked first: a plain connection needs no session and must still reach the
    // inherited test. Only TLS whose session is gone answers False at once.
    if (!PassThrough() && !SSLSocket()) return false;
    return TIdSSLIOHandlerSocketOpenSSL::Readable(AMSec);
}

int32_t TqzvIdSSLIOHandlerSocketOpenSSL::ReceiveTLSWithoutWait(TIdSSLSocket* ASession, TIdBytes& VBuffer) {
    THandlerLock LLock(*this);
    return TIdSSLIOHandlerSocketOpenSSL::ReceiveTLSWithoutWait(ASession, VBuffer);
}

bool TqzvIdSSLIOHandlerSocketOpenSSL::ProbeApplicationData(TIdSSLSocket* ASession) {
    THandlerLock LLock(*this);
    return TIdSSLIOHandlerSocketOpenSSL::ProbeApplicationData(ASession);
}

}  // namespace qzv
