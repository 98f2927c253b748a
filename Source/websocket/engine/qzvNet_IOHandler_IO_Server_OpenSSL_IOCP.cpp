#include "websocket/engine/qzvNet_IOHandler_IO_Server_OpenSSL_IOCP.h"

namespace qzv {

TqzvNet_IO_Engine* TqzvIdServerIOHandlerOpenSSLIOCP::CreateEngine() {
    auto* LEngine = new TqzvNet_IO_Engine_OpenSSL_IOCP(nullptr);
    qzvNet_IO_SetUpEngine(LEngine, TimeOut(), AcceptExMultiplier(),
                          [this](TObject* ASender, TIdYarn* AYarn) { EndYarn(ASender, AYarn); });
    return LEngine;
}

TqzvNet_IOHandler_IO_OpenSSL* TqzvIdServerIOHandlerOpenSSLIOCP::MakeIOHandler(TIdYarn* aYarn) {
    auto* LHandler = new TqzvNet_IOHandler_IO_OpenSSL_IOCP(nullptr, aYarn);
    LHandler->OnTerminateYarn = [this](TObject* ASender, TIdYarn* AYarn) { EndYarn(ASender, AYarn); };
    return LHandler;
}

}  // namespace qzv
