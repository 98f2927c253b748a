// The plain server I/O handler on the completion-port engine, and what the
// TLS one (qzvNet_IOHandler_IO_Server_OpenSSL_IOCP) shares with it.
#pragma once

#include "websocket/engine/qzvNet_IOHandler_IO_IOCP.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server.h"

namespace qzv {

// The engine settings a completion-port server handler hands its engine.
void qzvNet_IO_SetUpEngine(TqzvNet_IO_Engine_IOCP_Base* AEngine, int32_t ATimeOut, int32_t AAcceptExMultiplier,
                           TqzvOnTerminateYarnEvent AOnTerminateYarn);

// A server handler TBase on the completion-port engine TEngine, whose
// connections have handlers of THandler.
template <class TBase, class TEngine, class THandler>
class TqzvNet_IO_ServerIOHandler_IOCP : public TBase {
public:
    using TBase::TBase;

    // 0 or less reads as 1.
    int32_t AcceptExMultiplier() const { return FAcceptExMultiplier > 0 ? FAcceptExMultiplier : 1; }
    void SetAcceptExMultiplier(int32_t AValue) { FAcceptExMultiplier = AValue; }

protected:
    // A TEngine reporting connection ends to EndYarn, with TimeOut and
    // AcceptExMultiplier.
    TqzvNet_IO_Engine* CreateEngine() override {
        auto* LEngine = new TEngine(nullptr);
        qzvNet_IO_SetUpEngine(LEngine, this->TimeOut(), AcceptExMultiplier(),
                              [this](TObject* ASender, TIdYarn* AYarn) { this->EndYarn(ASender, AYarn); });
        return LEngine;
    }
    // A THandler for the yarn, reporting its end to EndYarn.
    THandler* MakeIOHandler(TIdYarn* aYarn) override {
        auto* LHandler = new THandler(nullptr, aYarn);
        LHandler->OnTerminateYarn = [this](TObject* ASender, TIdYarn* AYarn) { this->EndYarn(ASender, AYarn); };
        return LHandler;
    }

private:
    int32_t FAcceptExMultiplier = 1;
};

class TqzvIdServerIOHandlerIOCP
    : public TqzvNet_IO_ServerIOHandler_IOCP<TqzvIdServerIOHandlerIO, TqzvNet_IO_Engine_IOCP, TqzvNet_IOHandler_IO_IOCP> {
public:
    using TqzvNet_IO_ServerIOHandler_IOCP::TqzvNet_IO_ServerIOHandler_IOCP;
};

}  // namespace qzv
