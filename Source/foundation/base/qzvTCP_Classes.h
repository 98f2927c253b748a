// Bases of the pack's TCP components: their option groups, the TCP connection
// object with its received data and end-of-frame pattern, and the TCP
// component.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/base/qzvSocket_Classes.h"
#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Streams.h"

namespace qzv {

class TqzvTCPKeepAlive : public TqzvSocketKeepAlive {};
class TqzvTCPLogFile : public TqzvSocketLogFile {};
class TqzvTCPThrottle : public TqzvSocketThrottle {};
class TqzvTCPProxy_Options : public TqzvSocketProxy_Options {};
class TqzvTCPOpenSSL_Options : public TqzvSocketOpenSSL_Options {};
class TqzvTCPTLS_Options_Base : public TqzvSocketTLS_Options_Base {};
// The TLS settings of the TCP clients (and of the web API HTTP client).
class TqzvTCPTLS_Options : public TqzvSocketTLS_Options {};

// The unit of Interval is fixed by the components that use it.
class TqzvTCPWatchDog_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    int32_t Interval = 60;
    int32_t Attempts = 0;
};

class TqzvTCPConnection_Base : public TqzvSocketConnection {
public:
    // The received-data stream goes first.
    ~TqzvTCPConnection_Base() override;

    // Empty here.
    virtual void DropConnection() {}

    // A reading thread fills it while another may wait for it.
    String MsgReceived() const { return FMsgReceived.Get(); }
    void SetMsgReceived(const String& AValue) { FMsgReceived.Set(AValue); }
    // Made on the first read.
    TMemoryStream* MsgBinaryReceived();
    const String& MsgException() const { return FMsgException; }
    void SetMsgException(const String& AValue) { FMsgException = AValue; }
    // Tells the reading thread to stop; any thread may set it.
    bool MustDisconnect() const { return FMustDisconnect.load(std::memory_order_acquire); }
    void SetMustDisconnect(bool AValue) { FMustDisconnect.store(AValue, std::memory_order_release); }
    TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer; }
    void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer AValue) { FTCPEndOfFrameScanBuffer = AValue; }

    // The pattern at which the raw TCP transport cuts received data into
    // messages.
    const TIdBytes& TCPEndOfFrame() const { return FTCPEndOfFrame; }
    void AddTCPEndOfFrame(uint8_t AByte) { FTCPEndOfFrame.push_back(AByte); }
    void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }

private:
    TqzvLockedText FMsgReceived;
    std::once_flag FMsgBinaryMade;
    TOwned<TMemoryStream> FMsgBinaryReceived;
    String FMsgException;
    std::atomic<bool> FMustDisconnect{false};
    TtcpEOFScanBuffer FTCPEndOfFrameScanBuffer = eofScanNone;
    TIdBytes FTCPEndOfFrame;
};

class TqzvTCPConnection : public TqzvTCPConnection_Base {};

class TqzvTCPComponent_Base : public TqzvSocketComponent_Base {
public:
    using TqzvSocketComponent_Base::TqzvSocketComponent_Base;
};

}  // namespace qzv
