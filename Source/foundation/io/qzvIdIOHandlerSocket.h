// The I/O handler over one socket: it owns the socket handle (its Binding),
// the local binding wishes, the socket options, the bind events and an
// optional transparent proxy to connect through.
#pragma once

#include <cstdint>

#include "foundation/io/qzvIdIOHandler.h"
#include "foundation/sockets/qzvIdSocketHandle.h"

namespace qzv {

class TIdCustomTransparentProxy;

class TIdIOHandlerSocket : public TIdIOHandler {
public:
    explicit TIdIOHandlerSocket(TComponent* AOwner = nullptr);
    ~TIdIOHandlerSocket() override;

    // The inherited step, then resets the binding (creating it the first
    // time) and, with Host and Port set, binds and connects.
    void Open() override;
    // Closes the socket (the binding stays, addresses readable), then the
    // inherited step.
    void Close() override;
    void AfterAccept() override;
    // Holding a socket and connected, or unread input left.
    bool Connected() override;
    bool BindingAllocated() const { return FBinding && FBinding->HandleAllocated(); }
    // Host, then ":" and Port when Port is set and not DefaultPort; an IPv6
    // host goes in brackets.
    String Destination() const override;
    // "host:port", "[ipv6]:port", or a bare IPv6 literal (a host without
    // port: Port stays). A port part that is no number gives DefaultPort;
    // a text without ":" changes nothing.
    void SetDestination(const String& AValue) override;
    // With the system's whole-file send when it is offered (and neither
    // write buffering nor an intercept stands in the way), else streamed.
    // A missing file raises EIdFileNotFound.
    int64_t WriteFile(const String& AFile, bool AEnableTransferFile = false) override;

    TIdSocketHandle* Binding() const { return FBinding.get(); }
    const String& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const String& AValue) { FBoundIP = AValue; }
    uint16_t BoundPort() const { return FBoundPort; }
    void SetBoundPort(uint16_t AValue) { FBoundPort = AValue; }
    uint16_t BoundPortMin() const { return FBoundPortMin; }
    void SetBoundPortMin(uint16_t AValue) { FBoundPortMin = AValue; }
    uint16_t BoundPortMax() const { return FBoundPortMax; }
    void SetBoundPortMax(uint16_t AValue) { FBoundPortMax = AValue; }
    uint16_t DefaultPort() const { return FDefaultPort; }
    void SetDefaultPort(uint16_t AValue) { FDefaultPort = AValue; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    // Read from the binding when there is one; written to both.
    bool UseNagle() const;
    void SetUseNagle(bool AValue);
    TIdReuseSocket ReuseSocket() const;
    void SetReuseSocket(TIdReuseSocket AValue);
    int32_t LingerState() const;
    void SetLingerState(int32_t AValue);
    bool IO() const;
    void SetIO(bool AValue);

    // The proxy; reading it without one creates an implicit, disabled SOCKS
    // proxy owned by the handler.
    virtual TIdCustomTransparentProxy* TransparentProxy();
    // A proxy with an owner is referred to; one without is copied into an
    // implicit proxy of its class (the caller keeps and frees its object).
    virtual void SetTransparentProxy(TIdCustomTransparentProxy* AProxy);
    // The proxy if one is set, without creating one.
    TIdCustomTransparentProxy* AssignedTransparentProxy() const { return FTransparentProxy; }
    // Takes the proxy out for a while without freeing it (VImplicit: whether
    // the handler owns it), and puts it back.
    TIdCustomTransparentProxy* DetachTransparentProxy(bool& VImplicit);
    void AttachTransparentProxy(TIdCustomTransparentProxy* AProxy, bool AImplicit);

    TNotifyEvent OnBeforeBind;
    TNotifyEvent OnAfterBind;
    TNotifyEvent OnSocketAllocated;

protected:
    // Allocates the socket and binds it (the stack handler also connects).
    virtual void BindClientSocket();
    virtual void FireBeforeBind();
    virtual void FireAfterBind();
    virtual void FireSocketAllocated();
    bool SourceIsAvailable() override { return BindingAllocated(); }
    // Shut down, aborted, reset and timed out come back as codes; any other
    // error raises EIdSocketError.
    int32_t CheckSocketResult(int32_t AResult) override;
    [[noreturn]] void RaiseStackError(int32_t AError) override;
    void Notification(TComponent* AComponent, TOperation AOperation) override;

    TOwned<TIdSocketHandle> FBinding;

private:
    void ReleaseProxy();

    String FBoundIP;
    TIdCustomTransparentProxy* FTransparentProxy = nullptr;
    int32_t FLingerState = -1;
    uint16_t FBoundPort = 0;
    uint16_t FBoundPortMax = 0;
    uint16_t FBoundPortMin = 0;
    uint16_t FDefaultPort = 0;
    TIdIPVersion FIPVersion = Id_IPv4;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    bool FImplicitTransparentProxy = false;
    bool FUseNagle = true;
    bool FIO = false;
};

}  // namespace qzv
