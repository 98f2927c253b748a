// The listening sockets of the TLS server handler on the engine: each
// connection gets a TLS connection handler in pass-through mode with a
// memory-buffer session on the server handler's context. TLS connections
// report their end only through the engine.
#pragma once

#include "websocket/engine/qzvNet_IOHandler_IO_Classes.h"

namespace qzv {

class TqzvNet_IO_ListeningSocket_OpenSSL : public TqzvNet_IO_ListeningSocket {
protected:
    TqzvNet_IO_Connection CreateConnection(win::SOCKET aHandle) override;
};

class TqzvNet_IO_ListeningSockets_OpenSSL : public TqzvNet_IO_ListeningSockets {
protected:
    // A TLS listening socket; its OnTerminateYarn stays unbound.
    TqzvNet_IO_ListeningSocket* CreateListeningSocket() override { return new TqzvNet_IO_ListeningSocket_OpenSSL(); }
};

}  // namespace qzv
