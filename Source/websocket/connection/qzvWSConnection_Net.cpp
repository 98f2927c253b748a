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

String TqzvWSConnection_Net::GetIP() {
    std::lock_guard L(FAddressLock);
    if (FIP.empty()) {
        try {
            if (TIdSocketHandle* LBinding = BindingOf(GetTCPConnection())) FIP = LBinding->PeerIP();
        } catch (...) {
        }
    }
    return FIP;
}

int32_t TqzvWSConnection_Net::GetPort() {
    std::lock_guard L(FAddressLock);
    if (FPort == 0) {
        try {
            if (TIdSocketHandle* LBinding = BindingOf(GetTCPConnection())) FPort = LBinding->PeerPort();
        } catch (...) {
        }
    }
    return FPort;
}

String TqzvWSConnection_Net::GetLocalIP() {
    std::lock_guard L(FAddressLock);
    if (FLocalIP.empty()) {
        try {
            if (TIdSocketHandle* LBinding = BindingOf(GetTCPConnection())) FLocalIP = LBinding->IP();
        } catch (...) {
        }
    }
    return FLocalIP;
}

int32_t TqzvWSConnection_Net::GetLocalPort() {
    std::lock_guard L(FAddressLock);
    if (FLocalPort == 0) {
        try {
            if (TIdSocketHandle* LBinding = BindingOf(GetTCPConnection())) FLocalPort = LBinding->Port();
        } catch (...) {
        }
    }
    return FLocalPort;
}

TwsIPVersion TqzvWSConnection_Net::GetIPVersion() {
    std::lock_guard L(FAddressLock);
    if (FIPVersion == ipV4) {
        try {
            TIdSocketHandle* LBinding = BindingOf(GetTCPConnection());
            if (LBinding && LBinding->IPVersion() == Id_IPv6) FIPVersion = ipV6;
        } catch (...) {
        }
    }
    return FIPVersion;
}

}  // namespace qzv
