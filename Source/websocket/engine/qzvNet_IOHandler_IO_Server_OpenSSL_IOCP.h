// The TLS server I/O handler on the completion-port engine.
#pragma once

#include "websocket/engine/qzvNet_IOHandler_IO_OpenSSL_IOCP.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server_IOCP.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server_OpenSSL.h"

namespace qzv {

class TqzvIdServerIOHandlerOpenSSLIOCP : public TqzvIdServerIOHandlerIOOpenSSL {
public:
    using TqzvIdServerIOHandlerIOOpenSSL::TqzvIdServerIOHandlerIOOpenSSL;

    // 0 or less reads as 1.
    int32_t AcceptExMultiplier() const { return FAcceptExMultiplier > 0 ? FAcceptExMultiplier : 1; }
    void SetAcceptExMultiplier(int32_t AValue) { FAcceptExMultiplier = AValue; }
    // Milliseconds; 0 or less reads as 10000.
    int32_t TimeOut() const { return FTimeOut > 0 ? FTimeOut : KqzvServerDefaultTimeOut; }
    void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }

protected:
    // A TqzvNet_IO_Engine_OpenSSL_IOCP reporting connection ends to EndYarn,
    // with TimeOut and AcceptExMultiplier.
    TqzvNet_IO_Engine* CreateEngine() override;
    // A TqzvNet_IOHandler_IO_OpenSSL_IOCP for the yarn, reporting its end to
    // EndYarn.
    TqzvNet_IOHandler_IO_OpenSSL* MakeIOHandler(TIdYarn* aYarn) override;

private:
    int32_t FAcceptExMultiplier = 1;
    int32_t FTimeOut = 0;
};

}  // namespace qzv
