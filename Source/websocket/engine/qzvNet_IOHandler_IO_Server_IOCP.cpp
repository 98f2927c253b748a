#include "websocket/engine/qzvNet_IOHandler_IO_Server_IOCP.h"

namespace qzv {

void qzvNet_IO_SetUpEngine(TqzvNet_IO_Engine_IOCP_Base* AEngine, int32_t ATimeOut, int32_t AAcceptExMultiplier,
                           TqzvOnTerminateYarnEvent AOnTerminateYarn) {
    AEngine->OnTerminateYarn = std::move(AOnTerminateYarn);
    AEngine->SetTimeOut(ATimeOut);
    AEngine->SetAcceptExMultiplier(AAcceptExMultiplier);
}

TqzvNet_IO_Engine* TqzvIdServerIOHandlerIOCP::CreateEngine() {
    auto* LEngine = new TqzvNet_IO_Engine_IOCP(nullptr);
    qzvNet_IO_SetUpEngine(LEngine, TimeOut(), AcceptExMultiplier(),
                          [this](TObject* ASender, TIdYarn* AYarn) { EndYarn(ASender, AYarn); });
    return LEngine;
}

TIdIOHandlerSocket* TqzvIdServerIOHandlerIOCP::MakeIOHandler(TIdYarn* aYarn) {
    auto* LHandler = new TqzvNet_IOHandler_IO_IOCP(nullptr, aYarn);
    LHandler->OnTerminateYarn = [this](TObject* ASender, TIdYarn* AYarn) { EndYarn(ASender, AYarn); };
    return LHandler;
}

}  // namespace qzv
