// The TLS connection handler on the I/O engine. Its OpenSSL session runs
// over memory buffers: the engine's receives, not the session, read the
// socket. A connection starts in pass-through mode; its first task run
// starts the session and feeds the handshake, and from the completed
// handshake on every task run reads decrypted data. Encryption and
// decryption go one at a time under the handler's lock, so writes from
// other threads never interleave with the task's reads inside the session.
#pragma once

#include <cstdint>

#include "foundation/threads/qzvIdYarn.h"
#include "security_http/tls/qzvTCP_Classes_Net.h"
#include "websocket/engine/qzvNet_IOHandler_IO.h"

namespace qzv {

class TqzvNet_IOHandler_IO_OpenSSL : public TqzvNet_IOHandler_IO_Common<TqzvIdSSLIOHandlerSocketOpenSSL> {
public:
    using TqzvNet_IOHandler_IO_Common::TqzvNet_IOHandler_IO_Common;

    // Ends TLS with close_notify on an open connection, then the inherited
    // TLS close, then Disconnected.
    void Close() override;

    // Before the handshake is complete: starts the session (PassThrough off)
    // and feeds the handshake; after it: runs the connection's task. False
    // ends the connection.
    bool ExecuteTask();

    // The session's callbacks: handshake output and encrypted writes go to
    // the socket; decrypted data joins the plaintext the task has not read
    // yet, and the task runs on it (RunWaitingTask) once the handshake step
    // has left the session.
    void OnSSLIO_HandShake(TObject* Sender, const TIdBytes& aBuffer);
    void OnSSLIO_Read(TObject* Sender, const TIdBytes& aBuffer);
    void OnSSLIO_Write(TObject* Sender, const TIdBytes& aBuffer);

    // The server side of an accepted connection: the server handler's
    // options and context by reference (not owned), the peer role, and a
    // session with AParent as its parent whose ALPN choice goes to the
    // server handler's OnALPNSelect (with the server handler as Sender). A
    // memory-buffer session (the engine's) hands its input and output to
    // this handler's callbacks; a socket session (a listener thread's)
    // reads and writes the socket itself.
    void SetUpServerSession(TIdServerIOHandlerSSLOpenSSL* AServer, TObject* AParent, bool AMemoryBuffers = true);
    // No TLS context: the handler makes its own from its options when it
    // starts TLS.
    void ClearContext() { ReplaceContext(nullptr); }
    // Decrypted bytes the task has not read yet.
    size_t WaitingPlaintext() const { return FWaitingPlaintext.size(); }

protected:
    // PendingRead, a session, and its handshake complete.
    bool SourceIsAvailable() override;
    // Plaintext the handshake step kept comes first; otherwise the
    // encrypted bytes waiting on the socket are decrypted. Failures come as
    // EIdSilentException with the same message.
    int32_t ReadDataFromSource(TIdBytes& VBuffer) override;
    // After a read that ended inside a record: Id_WSAETIMEDOUT, so the
    // input buffer's read gives up without closing.
    int32_t CheckSocketResult(int32_t ARetCode) override;

    // Reads the socket and feeds the handshake.
    virtual void ReadHandshake() = 0;
    // The yarn's task once, PendingRead around it.
    virtual bool RunTask() { return RunYarnTask(); }
    // After a handshake step: the task runs on plaintext that came with the
    // handshake's end; its False raises EIdConnClosedGracefully.
    void RunWaitingTask();
    // The whole buffer on the socket, with the plain handler's send rule.
    virtual void SendRaw(const TIdBytes& aBuffer);

private:
    // The session holds the start of a record, no plaintext.
    bool RecordIncomplete();

    TIdBytes FWaitingPlaintext;
    // The last read ended inside a record.
    bool FRecordIncomplete = false;
    // Plaintext arrived during the last handshake step.
    bool FTaskWaiting = false;
};

}  // namespace qzv
