/*
 * Holds the socket steps of the IO handler: taking over or connecting a socket, setting its
 * receive timeout, and moving bytes. Receiving reports failure through its result and an error
 * code, while sending raises. Close tells the engine before the socket goes.
 */
#include "websocket/engine/qzvNet_IOHandler_IO.h"

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/sockets/qzvIdStack.h"
#include "foundation/sockets/qzvIdWinsock2.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Engine.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"

namespace qzv {

//--- Socket steps -----------------------------------------------------------------------

int32_t qzvNet_IO_Receive(TIdSocketHandle* ABinding, uint8_t* AData, int32_t ALength, int32_t& VError) {
    // A zero-length receive still hands recv a valid address, whatever AData is.
    uint8_t LScratch = 0;
    char* LData = reinterpret_cast<char*>(ALength > 0 ? AData : &LScratch);
    for (;;) {
        const int32_t LCount = recv(ABinding->Handle(), LData, ALength, 0);
        if (LCount >= 0) return LCount;
        VError = WSAGetLastError();
        // An interrupted call is simply repeated. VError counts only when the result is negative,
        // as a retry that succeeds leaves the earlier code in it.
        if (VError != win::WSAEINTR) return LCount;
    }
}

int32_t qzvNet_IO_Send(TIdSocketHandle* ABinding, const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    for (int32_t LTry = 1;; ++LTry) {
        try {
            return ABinding->Send(ABuffer, AOffset, ALength);
        } catch (const EIdSocketError& E) {
            // A full send buffer is given 1 ms to drain before the same range is sent again. LTry
            // starts at 1, so KqzvSendRetries is the total number of attempts, not of repeats.
            if (E.LastError() == win::WSAEWOULDBLOCK && LTry < KqzvSendRetries) {
                win::Sleep(1);
                continue;
            }
            // Part of a message may be out already: nothing may follow it.
            if (ABinding->HandleAllocated()) shutdown(ABinding->Handle(), win::SD_BOTH);
            throw;
        }
    }
}

void qzvNet_IO_SetReceiveTimeout(TIdSocketHandle* ABinding, int32_t ASeconds) {
    // Winsock takes this timeout in milliseconds: 30 becomes 30000, and 0 means wait without
    // limit. ASeconds must not exceed 2147483, or the product leaves the int32_t range.
    ABinding->SetSockOpt(win::SOL_SOCKET, win::SO_RCVTIMEO, ASeconds * 1000);
}

bool qzvNet_IO_TakeSocket(TIdSocketHandle* ABinding, TIdStackSocketHandle ASocket) {
    // Comes before the check, so an invalid socket also leaves the binding reset.
    ABinding->Reset(true);
    if (ASocket == Id_INVALID_SOCKET) return false;
    ABinding->AssignSocket(ASocket);
    ABinding->UpdateBindingLocal();
    ABinding->UpdateBindingPeer();
    return true;
}

void qzvNet_IO_ConnectClient(TIdSocketHandle* ABinding, const String& AHost, int32_t APort) {
    const String LAddress = GStack()->ResolveHost(AHost, Id_IPv4);
    ABinding->SetPeer(LAddress, static_cast<uint16_t>(APort), Id_IPv4);
    ABinding->Connect();
    // The local address and port are settled by the connect, so they are read back after it.
    ABinding->UpdateBindingLocal();
    ABinding->UpdateBindingPeer();
}

bool qzvNet_IO_ExecuteYarn(TIdYarn* AYarn) {
    auto* LYarn = dynamic_cast<TIdYarnOfIO*>(AYarn);
    // A null yarn or one of another kind gives false without running anything.
    return LYarn && LYarn->ExecuteTask();
}

String qzvNet_IO_NewGuid() { return NewGuidHex(); }

//--- TqzvNet_IOHandler_IO -------------------------------------------------------------------

void TqzvNet_IOHandler_IO::Close() {
    // The engine must hear of the close first, while the base has not yet closed the connection.
    if (FEngine) FEngine->SocketBeforeClose(this);
    TqzvNet_IOHandler_IO_Common::Close();
    SetDisconnected(true);
}

}  // namespace qzv
