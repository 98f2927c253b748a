// The plain server I/O handler on the completion-port engine.
#pragma once

#include "websocket/engine/qzvNet_IOHandler_IO_IOCP.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server.h"

namespace qzv {

class TqzvIdServerIOHandlerIOCP : public TqzvIdServerIOHandlerIO {
public:
    using TqzvIdServerIOHandlerIO::TqzvIdServerIOHandlerIO;

    // 0 or less reads as 1.
    int32_t AcceptExMultiplier() const { return FAcceptExMultiplier > 0 ? FAcceptExMultiplier : 1; }
    void SetAcceptExMultiplier(int32_t AValue) { FAcceptExMultiplier = AValue; }

protected:
    // A TqzvNet_IO_Engine_IOCP reporting connection ends to EndYarn, with
    // TimeOut and AcceptExMultiplier.
    TqzvNet_IO_Engine* CreateEngine() override;
    // A TqzvNet_IOHandler_IO_IOCP for the yarn, reporting its end to EndYarn.
    TIdIOHandlerSocket* MakeIOHandler(TIdYarn* aYarn) override;

private:
    int32_t FAcceptExMultiplier = 1;
};

// The engine settings both completion-port server handlers copy.
void qzvNet_IO_SetUpEngine(TqzvNet_IO_Engine_IOCP_Base* AEngine, int32_t ATimeOut, int32_t AAcceptExMultiplier,
                           TqzvOnTerminateYarnEvent AOnTerminateYarn);

}  // namespace qzv
