/*
 * Gives a completion-port engine its settings between its creation and its start; the calling
 * handler's getters have already replaced values of 0 or less.
 */
#include "websocket/engine/qzvNet_IOHandler_IO_Server_IOCP.h"

namespace qzv {

void qzvNet_IO_SetUpEngine(TqzvNet_IO_Engine_IOCP_Base* AEngine, int32_t ATimeOut, int32_t AAcceptExMultiplier,
                           TqzvOnTerminateYarnEvent AOnTerminateYarn) {
    AEngine->OnTerminateYarn = std::move(AOnTerminateYarn);
    AEngine->SetTimeOut(ATimeOut);
    AEngine->SetAcceptExMultiplier(AAcceptExMultiplier);
}

}  // namespace qzv
