// A proxy that a socket I/O handler connects through: the socket connects
// to the proxy, and the proxy's handshake over that connection opens the
// way to the real target. Proxies chain: this one first opens a tunnel to
// its chained proxy, which opens the next.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdComponent.h"
#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

inline constexpr const char* RSTransparentProxyCircularLink = "%s: Circular links are not allowed";
inline constexpr const char* RSTransparentProxyUDPNotSupported = "UDP Not supported by this proxy.";

QZV_DECLARE_EXCEPTION(EIdTransparentProxyCircularLink, EIdException);
QZV_DECLARE_EXCEPTION_MSG(EIdTransparentProxyUDPNotSupported, EIdException, RSTransparentProxyUDPNotSupported);

class TIdIOHandler;
class TIdSocketHandle;

class TIdCustomTransparentProxy : public TIdComponent {
public:
    explicit TIdCustomTransparentProxy(TComponent* AOwner = nullptr);

    // A new object of this proxy's class, without owner (the class
    // reference's constructor).
    virtual TIdCustomTransparentProxy* NewInstance() const = 0;

    // Runs the handshakes in chain order over AIOHandler, which is connected
    // to this proxy, so that it reaches AHost:APort.
    void Connect(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, TIdIPVersion AIPVersion);
    // This proxy's handshake, asking it to connect to the target.
    virtual void OpenTunnel(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                            TIdIPVersion AIPVersion) = 0;
    // Raise EIdTransparentProxyCantBind here.
    virtual void Bind(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, TIdIPVersion AIPVersion);
    void Bind(TIdIOHandler* AIOHandler, uint16_t APort) { Bind(AIOHandler, "0.0.0.0", APort, Id_IPv4); }
    virtual bool Listen(TIdIOHandler* AIOHandler, int32_t ATimeOut);
    // Raise EIdTransparentProxyUDPNotSupported here.
    virtual void OpenUDP(TIdSocketHandle* AHandle, const String& AHost = "", uint16_t APort = 0,
                         TIdIPVersion AIPVersion = Id_IPv4);
    virtual void CloseUDP(TIdSocketHandle* AHandle);
    virtual int32_t RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, String& VPeerIP, uint16_t& VPeerPort,
                                TIdIPVersion& VIPVersion, int32_t AMSec = -1);
    virtual void SendToUDP(TIdSocketHandle* AHandle, const String& AHost, uint16_t APort, TIdIPVersion AIPVersion,
                           const TIdBytes& ABuffer);

    // Host, Password, Port, IPVersion and Username (not the chain).
    void Assign(const TPersistent& ASource) override;

    virtual bool Enabled() const = 0;
    virtual void SetEnabled(bool) {}
    const String& Host() const { return FHost; }
    void SetHost(const String& AValue) { FHost = AValue; }
    const String& Password() const { return FPassword; }
    void SetPassword(const String& AValue) { FPassword = AValue; }
    uint16_t Port() const { return FPort; }
    void SetPort(uint16_t AValue) { FPort = AValue; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    const String& Username() const { return FUsername; }
    void SetUsername(const String& AValue) { FUsername = AValue; }
    TIdCustomTransparentProxy* ChainedProxy() const { return FChainedProxy; }
    // Raises EIdTransparentProxyCircularLink when this proxy is on the new
    // chain.
    void SetChainedProxy(TIdCustomTransparentProxy* AValue);

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

    String FHost;
    String FPassword;
    String FUsername;
    TIdCustomTransparentProxy* FChainedProxy = nullptr;
    uint16_t FPort = 0;
    TIdIPVersion FIPVersion = Id_IPv4;
};

}  // namespace qzv
