// Connection intercepts: components that see a connection's connect and
// disconnect and every block of bytes it sends or receives, and may rewrite
// the bytes. They chain: each passes the calls on to the intercept it links
// to, the one nearer to the wire.
#pragma once

#include <functional>

#include "foundation/core/qzvIdBaseComponent.h"
#include "foundation/core/qzvIdException.h"
#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

inline constexpr const char* RSInterceptCircularLink = "%s: Circular links are not allowed";

QZV_DECLARE_EXCEPTION(EIdInterceptCircularLink, EIdException);

class TIdConnectionIntercept;

using TIdInterceptNotifyEvent = std::function<void(TIdConnectionIntercept* ASender)>;
// The handler may replace the bytes.
using TIdInterceptStreamEvent = std::function<void(TIdConnectionIntercept* ASender, TIdBytes& ABuffer)>;

class TIdConnectionIntercept : public TIdBaseComponent {
public:
    explicit TIdConnectionIntercept(TComponent* AOwner = nullptr);

    // Stores AConnection, fires OnConnect, then tells the chained intercept.
    virtual void Connect(TComponent* AConnection);
    // Tells the chained intercept first, fires OnDisconnect, clears Connection.
    virtual void Disconnect();
    // Received bytes go wire-side first: the chained intercept, then OnReceive.
    virtual void Receive(TIdBytes& VBuffer);
    // Sent bytes go towards the wire: OnSend, then the chained intercept.
    virtual void Send(TIdBytes& VBuffer);

    TComponent* Connection() const { return FConnection; }
    bool IsClient() const { return FIsClient; }
    TIdConnectionIntercept* Intercept() const { return FIntercept; }
    // Raises EIdInterceptCircularLink when this intercept is on the new
    // chain; the old link stays then.
    void SetIntercept(TIdConnectionIntercept* AValue);

    TObject* Data = nullptr;
    TIdInterceptNotifyEvent OnConnect;
    TIdInterceptNotifyEvent OnDisconnect;
    TIdInterceptStreamEvent OnReceive;
    TIdInterceptStreamEvent OnSend;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    TComponent* FConnection = nullptr;
    TIdConnectionIntercept* FIntercept = nullptr;
    bool FIsClient = true;
};

// A server's factory of per-connection intercepts.
class TIdServerIntercept : public TIdBaseComponent {
public:
    using TIdBaseComponent::TIdBaseComponent;
    // Prepares the intercept when the server starts.
    virtual void Init() = 0;
    // The intercept for a newly accepted connection, or nullptr.
    virtual TIdConnectionIntercept* Accept(TComponent* AConnection) = 0;
};

}  // namespace qzv
