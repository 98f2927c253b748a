// The working socket I/O handler: resolves the host, connects (in a connect
// thread when a time-out applies), reads and writes through the socket
// stack and decides when the peer has gone. The default I/O handler class.
#pragma once

#include <exception>

#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "platform/rtl/Threads.h"

namespace qzv {

// Connects a socket handle on a thread of its own, so that the owner can
// give up after a time-out (closing the socket ends the connect).
class TIdConnectThread : public TThread {
public:
    explicit TIdConnectThread(TIdSocketHandle* ABinding);
    ~TIdConnectThread() override;
    // Raises what the connect raised; EIdConnectException when it failed
    // without an exception object. Nothing after a successful connect.
    void CheckForConnectError();

protected:
    void Execute() override;

private:
    TIdSocketHandle* FBinding;
    std::exception_ptr FConnectException;
    bool FExceptionOccured = false;
};

class TIdIOHandlerStack : public TIdIOHandlerSocket {
public:
    using TIdIOHandlerSocket::TIdIOHandlerSocket;

    bool Readable(int32_t AMSec = IdTimeoutDefault) override;
    // Takes in what already arrived (without waiting), then the socket
    // handler's test; a reset, abort or shutdown reads as not connected.
    bool Connected() override;
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;

protected:
    int32_t ReadDataFromSource(TIdBytes& VBuffer) override;
    // The socket waits in its receive, with the time-out as its own;
    // IdReadNeedsWait with an active anti-freeze (whose wait goes in slices)
    // and for a socket in non-blocking mode.
    int32_t ReadDataFromSourceWithin(TIdBytes& VBuffer, int32_t ATimeout) override;
    int32_t WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
    // Binds, resolves the target (the proxy when one is enabled), connects
    // with the connect time-out, then lets the proxy open its tunnel.
    void BindClientSocket() override;

private:
    // Raises EIdConnectTimeout "Connect timed out." after closing the socket.
    void ConnectWithTimeout(int32_t ATimeout);
};

}  // namespace qzv
