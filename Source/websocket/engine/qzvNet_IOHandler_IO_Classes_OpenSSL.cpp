/*
 * Takes an accepted socket into a TLS handler and gives it a server session once Accept has
 * succeeded, all inside the shared set-up.
 */
#include "websocket/engine/qzvNet_IOHandler_IO_Classes_OpenSSL.h"

#include "websocket/engine/qzvNet_IOHandler_IO_OpenSSL_IOCP.h"

namespace qzv {

TqzvNet_IO_Connection TqzvNet_IO_ListeningSocket_OpenSSL::CreateConnection(win::SOCKET aHandle) {
    auto* LServerHandler = dynamic_cast<TIdServerIOHandlerSSLOpenSSL*>(IOHandler());
    // The empty result leaves SocketTaken False, so the caller still closes the accepted socket.
    if (!LServerHandler) return {};
    return SetUpConnection<TqzvNet_IOHandler_IO_OpenSSL_IOCP>([&](TqzvNet_IOHandler_IO_OpenSSL_IOCP& AHandler) {
        AHandler.SetPassThrough(true);
        AHandler.SetIO(true);
        AHandler.SetSocket(aHandle);
        AHandler.Open();
        if (!AHandler.Accept()) throw Exception(RSqzvAcceptError);
        AHandler.SetUpServerSession(LServerHandler, this);
    });
}

}  // namespace qzv
