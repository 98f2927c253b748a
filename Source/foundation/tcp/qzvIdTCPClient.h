// The client side of a TCP connection: the target, the local binding
// wishes, the time-outs and socket options, handed to the I/O handler, and
// the connect. Without an I/O handler of its own, Connect makes one of the
// default class and manages it.
#pragma once

#include <cstdint>

#include "foundation/tcp/qzvIdTCPConnection.h"

namespace qzv {

class TIdTCPClientCustom : public TIdTCPConnection {
public:
    explicit TIdTCPClientCustom(TComponent* AOwner = nullptr);

    // Raises EIdAlreadyConnected, EIdHostRequired or EIdPortRequired before
    // any I/O handler is made; otherwise opens the handler (bind, resolve,
    // connect, proxy and TLS handshakes), tells the intercept, reports
    // "Connected." and fires OnConnected. On failure the handler is closed
    // (an implicit one freed) and the exception passes on.
    virtual void Connect();
    void Connect(const String& AHost);
    void Connect(const String& AHost, uint16_t APort);
    // Connect, everything the peer sends until it closes, then Disconnect
    // (also when reading fails).
    virtual String ConnectAndGetAll();

    // Copies the client's settings into the new handler.
    void SetIOHandler(TIdIOHandler* AValue) override;

    const String& Host() const { return FHost; }
    virtual void SetHost(const String& AValue);
    uint16_t Port() const { return FPort; }
    virtual void SetPort(uint16_t AValue);
    TIdIPVersion IPVersion() const { return FIPVersion; }
    virtual void SetIPVersion(TIdIPVersion AValue);
    const String& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const String& AValue);
    uint16_t BoundPort() const { return FBoundPort; }
    void SetBoundPort(uint16_t AValue);
    uint16_t BoundPortMin() const { return FBoundPortMin; }
    void SetBoundPortMin(uint16_t AValue);
    uint16_t BoundPortMax() const { return FBoundPortMax; }
    void SetBoundPortMax(uint16_t AValue);
    int32_t ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int32_t AValue);
    // The I/O handler's value when there is one.
    int32_t ReadTimeout() const;
    void SetReadTimeout(int32_t AValue);
    // The socket I/O handler's values when there is one.
    TIdReuseSocket ReuseSocket() const;
    void SetReuseSocket(TIdReuseSocket AValue);
    bool UseNagle() const;
    void SetUseNagle(bool AValue);
    int32_t LingerState() const { return FLingerState; }
    void SetLingerState(int32_t AValue);
    void SetOnBeforeBind(TNotifyEvent AValue);
    void SetOnAfterBind(TNotifyEvent AValue);
    void SetOnSocketAllocated(TNotifyEvent AValue);
    const TNotifyEvent& OnBeforeBind() const { return FOnBeforeBind; }
    const TNotifyEvent& OnAfterBind() const { return FOnAfterBind; }
    const TNotifyEvent& OnSocketAllocated() const { return FOnSocketAllocated; }

    TNotifyEvent OnConnected;

protected:
    virtual void DoOnConnectedEvent();
    // A new instance of the registered default I/O handler class, owned by
    // the client.
    virtual TIdIOHandler* MakeImplicitIOHandler();

private:
    void CopySettingsToIOHandler();

    String FBoundIP;
    String FHost;
    TNotifyEvent FOnBeforeBind;
    TNotifyEvent FOnAfterBind;
    TNotifyEvent FOnSocketAllocated;
    int32_t FConnectTimeout = 0;
    int32_t FReadTimeout = -1;
    int32_t FLingerState = -1;
    uint16_t FBoundPort = 0;
    uint16_t FBoundPortMax = 0;
    uint16_t FBoundPortMin = 0;
    uint16_t FPort = 0;
    TIdIPVersion FIPVersion = Id_IPv4;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    bool FUseNagle = true;
};

// The same client with its settings published.
class TIdTCPClient : public TIdTCPClientCustom {
public:
    using TIdTCPClientCustom::TIdTCPClientCustom;
};

}  // namespace qzv
