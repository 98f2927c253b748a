// The TLS server I/O handler on the I/O engine: the OpenSSL server handler
// (one context for all connections) whose connections the engine drives.
#pragma once

#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Classes_OpenSSL.h"
#include "websocket/engine/qzvNet_IOHandler_IO_OpenSSL.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server.h"

namespace qzv {

class TqzvIdServerIOHandlerIOOpenSSL : public TqzvNet_IO_ServerIOHandler_Common<TIdServerIOHandlerSSLOpenSSL> {
public:
    using TqzvNet_IO_ServerIOHandler_Common::TqzvNet_IO_ServerIOHandler_Common;

    // The listener-thread form: a handler of MakeIOHandler in pass-through
    // mode, opened, takes the next connection on ASocket, then the server's
    // options and context and a socket session; null (the handler freed)
    // once the listener thread is stopped.
    TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread, TIdYarn* AYarn) override;
    using TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler;
    // A handler of MakeIOHandler in pass-through mode with a copy of the
    // server's options, no context, and the server's pass-phrase events.
    TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;

protected:
    virtual TqzvNet_IOHandler_IO_OpenSSL* MakeIOHandler(TIdYarn* aYarn) = 0;
    // TLS listening sockets: their connections report their end through the
    // engine only.
    TqzvNet_IO_ListeningSockets* CreateListeningSockets() override { return new TqzvNet_IO_ListeningSockets_OpenSSL(); }
};

}  // namespace qzv
