#include "websocket/connection/qzvWSConnection_Net.h"

#include <algorithm>

#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/sockets/qzvIdSocketHandle.h"

namespace qzv {

namespace {

// The socket binding of a TCP connection, or null.
TIdSocketHandle* BindingOf(TIdTCPConnection* AConnection) {
    if (!AConnection || !AConnection->Socket()) return nullptr;
    return AConnection->Socket()->Binding();
}

}  // namespace

TqzvWSConnection_Net::~TqzvWSConnection_Net() { FTCPConnection.store(nullptr, std::memory_order_release); }

TIdIOHandler* TqzvWSConnection_Net::IOHandler() const {
    TIdTCPConnection* LConnection = GetTCPConnection();
    return LConnection ? LConnection->IOHandler() : nullptr;
}

void TqzvWSConnection_Net::AssignTCPConnection(TIdTCPConnection* aTCPConnection) {
    FTCPConnection.store(aTCPConnection, std::memory_order_release);
    if (aTCPConnection) {
        // Cached while the socket is still there.
        GetIP();
        GetPort();
    }
}

//--- Bytes -------------------------------------------------------------------

int32_t TqzvWSConnection_Net::GetAvailableBytes() {
    TIdIOHandler* LHandler = IOHandler();
    return LHandler && LHandler->InputBuffer() ? LHandler->InputBuffer()->Size() : 0;
}

void TqzvWSConnection_Net::ReadBytes(TIdBytes& aBytes, int32_t& aCount) {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler || !LHandler->InputBuffer()) {
        aCount = 0;
        return;
    }
    aCount = std::max(0, std::min(aCount, LHandler->InputBuffer()->Size()));
    if (aCount == 0) return;
    LHandler->InputBuffer()->ExtractToBytes(aBytes, aCount, true);
    SetRecBytes(RecBytes() + aCount);
}

void TqzvWSConnection_Net::WriteBytes(const TIdBytes& aBytes) {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler) return;
    LHandler->Write(aBytes);
    SetSendBytes(SendBytes() + static_cast<int64_t>(aBytes.size()));
}

void TqzvWSConnection_Net::WriteLine(const String& aText) {
    if (TIdIOHandler* LHandler = IOHandler()) LHandler->WriteLn(aText);
}

void TqzvWSConnection_Net::WriteBufferOpen() {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler) return;
    BeginFrameWrite();
    LHandler->WriteBufferOpen();
}

void TqzvWSConnection_Net::WriteBufferFlush() {
    if (TIdIOHandler* LHandler = IOHandler()) LHandler->WriteBufferFlush();
}

void TqzvWSConnection_Net::WriteBufferClose() {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler) return;
    LHandler->WriteBufferClose();
    EndFrameWrite();
}

//--- Dropping the peer -------------------------------------------------------------

void TqzvWSConnection_Net::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
    TIdTCPConnection* LConnection = GetTCPConnection();
    TIdIOHandler* LHandler = IOHandler();
    if (!LConnection || !LHandler) return;
    RunDisconnectStep([&] {
        FlagDisconnected(true);
        GetQueueLevel2().FreeObjects();
        GetQueueLevel1().FreeObjects();
        GetQueueLevel0().FreeObjects();
        LHandler->WriteBufferClear();
        if (LHandler->InputBuffer()) LHandler->InputBuffer()->Clear();
        if (!aCallOnDisconnectIfClosed || LHandler->Opened()) {
            LConnection->Disconnect(false);
        } else if (LConnection->OnStatus) {
            LConnection->OnStatus(LConnection, hsDisconnected, String());
        }
    });
}

void TqzvWSConnection_Net::ClearInputBuffer() {
    TIdIOHandler* LHandler = IOHandler();
    if (LHandler && LHandler->InputBuffer()) LHandler->InputBuffer()->Clear();
}

void TqzvWSConnection_Net::AfterRead() {
    if (Transport() == trpHTTP2) RunPendingPushes();
}

//--- Addresses ---------------------------------------------------------------------

bool TqzvWSConnection_Net::GetActive() {
    TIdTCPConnection* LConnection = GetTCPConnection();
    if (!LConnection || !LConnection->IOHandler()) return false;
    try {
        return LConnection->Connected();
    } catch (...) {
        return false;
    }
}

// The cached value, read from the socket binding while it is still unset;
// a failure to read keeps it.
template <class T, class F>
T TqzvWSConnection_Net::Cached(T& AField, F ARead) {
    std::lock_guard L(FAddressLock);
    if (AField == T{}) {
        try {
            if (TIdSocketHandle* LBinding = BindingOf(GetTCPConnection())) AField = ARead(*LBinding);
        } catch (...) {
        }
    }
    return AField;
}

String TqzvWSConnection_Net::GetIP() {
    return Cached(FIP, [](TIdSocketHandle& B) { return B.PeerIP(); });
}

int32_t TqzvWSConnection_Net::GetPort() {
    return Cached(FPort, [](TIdSocketHandle& B) { return static_cast<int32_t>(B.PeerPort()); });
}

String TqzvWSConnection_Net::GetLocalIP() {
    return Cached(FLocalIP, [](TIdSocketHandle& B) { return B.IP(); });
}

int32_t TqzvWSConnection_Net::GetLocalPort() {
    return Cached(FLocalPort, [](TIdSocketHandle& B) { return static_cast<int32_t>(B.Port()); });
}

// IPv4 (the unset value) is read again each time; IPv6 is kept.
TwsIPVersion TqzvWSConnection_Net::GetIPVersion() {
    return Cached(FIPVersion, [](TIdSocketHandle& B) { return B.IPVersion() == Id_IPv6 ? ipV6 : ipV4; });
}

}  // namespace qzv
