// The TLS connection handler on the completion-port engine, and the engine
// that runs TLS connections.
#pragma once

#include "websocket/engine/qzvNet_IOHandler_IO_IOCP.h"
#include "websocket/engine/qzvNet_IOHandler_IO_OpenSSL.h"

namespace qzv {

// The handshake step reads the socket in pieces of this size.
inline constexpr int32_t KqzvHandshakeReadSize = 4096;

// The engine of TLS connections.
class TqzvNet_IO_Engine_OpenSSL_IOCP : public TqzvNet_IO_Engine_IOCP_Of<TqzvNet_IOHandler_IO_OpenSSL> {
public:
    using TqzvNet_IO_Engine_IOCP_Of::TqzvNet_IO_Engine_IOCP_Of;
};

class TqzvNet_IOHandler_IO_OpenSSL_IOCP : public TqzvNet_IOHandler_IO_OpenSSL {
public:
    using TqzvNet_IOHandler_IO_OpenSSL::TqzvNet_IOHandler_IO_OpenSSL;

    // Stores the server and the listening socket.
    void Listen(TObject* aServer, TIdSocketHandle* aSocket) override { SetListen(aServer, aSocket); }
    // The inherited step; switching to pass-through on an open socket sets
    // the receive time-out (ReadTimeout seconds) again.
    void SetPassThrough(bool AValue) override;

protected:
    // Receives what is there (4096 bytes at a time, while pieces come full)
    // and feeds it to the handshake; the peer's close or a failed receive
    // ends the connection.
    void ReadHandshake() override;
    // The plain rule, then the receive time-out: ReadTimeout seconds.
    bool DoAccept() override;
};

}  // namespace qzv
