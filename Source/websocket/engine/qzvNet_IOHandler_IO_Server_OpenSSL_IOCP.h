// The TLS server I/O handler on the completion-port engine.
#pragma once

#include "websocket/engine/qzvNet_IOHandler_IO_OpenSSL_IOCP.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server_IOCP.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server_OpenSSL.h"

namespace qzv {

class TqzvIdServerIOHandlerOpenSSLIOCP
    : public TqzvNet_IO_ServerIOHandler_IOCP<TqzvIdServerIOHandlerIOOpenSSL, TqzvNet_IO_Engine_OpenSSL_IOCP,
                                             TqzvNet_IOHandler_IO_OpenSSL_IOCP> {
public:
    using TqzvNet_IO_ServerIOHandler_IOCP::TqzvNet_IO_ServerIOHandler_IOCP;
};

}  // namespace qzv
