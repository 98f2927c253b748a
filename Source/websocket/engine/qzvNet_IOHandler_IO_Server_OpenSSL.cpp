/*
 * Makes the server's TLS connection handlers. Accept waits for a connection and sets up its
 * session at once, while MakeClientIOHandler only prepares a handler with options and pass-phrase
 * events.
 */
#include "websocket/engine/qzvNet_IOHandler_IO_Server_OpenSSL.h"

namespace qzv {

TIdIOHandler* TqzvIdServerIOHandlerIOOpenSSL::Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread,
                                                     TIdYarn* AYarn) {
    QZV_ASSERT(ASocket);
    QZV_ASSERT(SSLContext());
    TOwned<TqzvNet_IOHandler_IO_OpenSSL> LHandler(MakeIOHandler(AYarn));
    LHandler->SetPassThrough(true);
    LHandler->Open();
    if (!AcceptConnection(LHandler.get(), ASocket, AListenerThread)) return nullptr;
    LHandler->SetUpServerSession(this, this, false);
    return LHandler.release();
}

TIdIOHandler* TqzvIdServerIOHandlerIOOpenSSL::MakeClientIOHandler(TIdYarn* AYarn) {
    TOwned<TqzvNet_IOHandler_IO_OpenSSL> LHandler(MakeIOHandler(AYarn));
    LHandler->SetPassThrough(true);
    LHandler->SSLOptions()->Assign(*SSLOptions());
    LHandler->ClearContext();
    // The lambda keeps a bare pointer to this server handler, which must outlive any connection
    // handler that can still ask for a pass phrase.
    LHandler->OnGetPassword = [this](String& APassword) { DoGetPassword(APassword); };
    LHandler->OnGetPasswordEx = OnGetPasswordEx;
    return LHandler.release();
}

}  // namespace qzv
