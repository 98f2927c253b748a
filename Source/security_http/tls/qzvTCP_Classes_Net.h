// The pack's OpenSSL handler for connections driven from several threads at
// once (a read thread and writers, or the completion-port engine's
// workers): TLS reads and writes go one at a time under a lock of its own.
#pragma once

#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"

namespace qzv {

class TqzvIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketOpenSSL {
public:
    using TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL;

    // The socket's test in plain mode or with a session; False otherwise.
    bool Readable(int32_t AMSec = IdTimeoutDefault) override;

    virtual void Lock() { FLock.Acquire(); }
    virtual void Unlock() { FLock.Release(); }

protected:
    // -1 without a session (the lock is not taken then).
    int32_t ReceiveTLS(TIdBytes& VBuffer) override;
    int32_t SendTLS(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
    // With TLS and no session (it is gone) the value comes back unchanged.
    int32_t CheckSocketResult(int32_t ARetCode) override;
    bool ProbeApplicationData(TIdSSLSocket* ASession) override;
    int32_t ReceiveTLSWithoutWait(TIdSSLSocket* ASession, TIdBytes& VBuffer) override;

private:
    TqzvCriticalSection FLock;
};

}  // namespace qzv
