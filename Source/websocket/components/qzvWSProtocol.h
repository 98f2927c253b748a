// The objects a WebSocket component routes notifications to: sub-protocol
// objects (one per sub-protocol a component speaks), API objects (a
// component that speaks some web API over the connection), the client form
// of an API object, and the HTTP request and response an API object answers
// on a server.
//
// A routed object raises its own seven events by its own NotifyEvents (the
// routing component's when it was registered). The connections stay the
// routing component's: a routed disconnect frees its connection through
// that component.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "websocket/components/qzvWSComponent_Base.h"

namespace qzv {

class TqzvWSComponent;
class TqzvWSComponent_Server;
class TqzvWSComponent_Client;
class TqzvWSComponent_WSClient;

enum TwsProtocolMessage : uint8_t { msgText, msgBinary, msgTextBinary };

// Handled: the object dealt with the text itself.
using TqzvWSRawMessageEvent = std::function<void(TqzvWSConnection* Connection, const String& Text, bool& Handled)>;

// One sub-protocol a component speaks.
class TqzvWSProtocol : public TqzvWSComponent_Base {
public:
    explicit TqzvWSProtocol(TComponent* AOwner = nullptr);
    // Leaves the component it is linked to.
    void BeforeDestruction() override;

    void EnterCS() { DoEnterCS(); }
    void LeaveCS() { DoLeaveCS(); }

    // Links the object to a server or a client component: registered with
    // it (its notifications reach this object), and unregistered from the
    // component it was linked to before. Null only unlinks. Descendants
    // that speak a sub-protocol extend these.
    virtual void SetServer(TqzvWSComponent_Server* AValue);
    virtual void SetClient(TqzvWSComponent_Client* AValue);
    // The object sends its own heartbeat (the component then sends none for
    // its connections). False here.
    virtual bool SendsHeartBeat(TqzvWSConnection* Connection);
    // Fires OnRawMessage with Handled False; its answer.
    virtual bool DoRawMessage(TqzvWSConnection* Connection, const String& Text);
    // The HTML page a server's POST to /qzv/protocol/<name>/<aPath> asks of
    // the object, given the request's body; "" when it has none (here).
    virtual String DoProtocolPage(TqzvWSConnection*, const String& /*aPath*/, const String& /*aBody*/) {
        return String();
    }

    // An optional prefix of the sub-protocol name ("Guid.name").
    const String& Guid() const { return FGuid; }
    void SetGuid(const String& AValue) { FGuid = AValue; }
    // The sub-protocol name, or a comma-separated list of names.
    const String& Protocol() const { return FProtocol; }
    TwsProtocolMessage MsgType() const { return FMsgType; }
    void SetMsgType(TwsProtocolMessage AValue) { FMsgType = AValue; }

    TqzvWSRawMessageEvent OnRawMessage;

protected:
    // Descendants name their sub-protocol here.
    void SetProtocol(const String& AValue) { FProtocol = AValue; }
    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    friend class TqzvWSComponent;

    // Registers with AValue (after leaving the former link).
    void Link(TqzvWSComponent* AValue);

    String FGuid;
    String FProtocol;
    TwsProtocolMessage FMsgType = msgText;
    TqzvWSComponent* FLinked = nullptr;
};

class TqzvHTTPRequest : public TObject {
public:
    String Content;
    String Document;
    String Method;
    String QueryParams;
};

class TqzvHTTPResponse : public TObject {
public:
    int32_t Code = 0;
    String Content;
    String ContentType;
};

// A component that speaks a web API over the connections of the component it
// is registered with.
class TqzvWSAPI : public TqzvWSComponent_Base {
public:
    explicit TqzvWSAPI(TComponent* AOwner = nullptr);

    // The routing component also raises its own events (not stored with the
    // component's properties).
    bool RawMessages() const { return FRawMessages.load(std::memory_order_acquire); }
    void SetRawMessages(bool AValue) { FRawMessages.store(AValue, std::memory_order_release); }

    // A text message seen before the routing component's own event (with
    // RawMessages). False here.
    virtual bool DoRawMessage(const String& Text);
    // An HTTP request a server hands to its API object; True when answered
    // in AResponse. False here: server API objects answer.
    virtual bool DoHTTPRequest(TqzvHTTPRequest& ARequest, TqzvHTTPResponse& AResponse);

private:
    std::atomic<bool> FRawMessages{false};
};

// The API object of a client component: it keeps the client's watchdog and
// heartbeat bookkeeping when it takes over the connect and disconnect
// notifications.
class TqzvWSAPI_client : public TqzvWSAPI {
public:
    explicit TqzvWSAPI_client(TComponent* AOwner = nullptr);
    void BeforeDestruction() override;

    TqzvWSComponent_WSClient* Client() const { return FClient; }
    // Registers with the client (and unregisters from the former one); while
    // loaded or designed only stores it.
    virtual void SetClient(TqzvWSComponent_WSClient* AValue);
    // The client is being activated and not active yet. Nothing here.
    virtual void DoConnect();
    // The address the client connects to; empty here (the client keeps its
    // own).
    virtual String URL();
    // The API sends its own heartbeat. False here.
    virtual bool SendsHeartBeat();

    // Both do nothing without a client or with RawMessages. Connect: the
    // client's watchdog stops, its attempt count goes to 0, then this
    // object's connect event. Disconnect: the client's heartbeat timers
    // stop, its watchdog starts while attempts are left, then this object's
    // disconnect event.
    void DoNotifyConnect(TqzvWSConnection* Connection) override;
    void DoNotifyDisconnect(TqzvWSConnection* Connection) override;

    // Registers with the client that was stored while loading.
    void Loaded() override;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    TqzvWSComponent_WSClient* FClient = nullptr;
};

}  // namespace qzv
