// The root of the WebSocket components: seven user events raised from what
// happens on a connection (opened, closed, text, binary, fragment, error,
// exception), each delivered by the component's NotifyEvents: on the raising
// thread (neNoSync), queued to the main thread (neAsynchronous) or
// synchronised with it (neSynchronous). Received messages can be held back
// (QueueMessages) until the application releases them.
//
// In the two main-thread modes each kind of event has a locked list of
// pending notifications, drained on the main thread in arrival order. A
// drain holds the list's lock only to take the next item out, so a handler
// may stop a reader, or wait for it, while that reader appends. Every call
// queued or synchronised to the main thread carries the component's life
// token: once the component is being destroyed such a call does nothing.
//
// A disconnect notification is the last holder of its connection: the
// connection is freed once the event has run (once, whatever the mode, also
// when the handler raises or the component is destroyed first). A
// connection that held messages or pending notifications still refer to is
// freed only once they are gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/base/qzvTCP_Classes.h"
#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Streams.h"
#include "websocket/connection/qzvWSConnection.h"

namespace qzv {

using TqzvWSConnectEvent = std::function<void(TqzvWSConnection* Connection)>;
// Code: the connection's close code.
using TqzvWSDisconnectEvent = std::function<void(TqzvWSConnection* Connection, int32_t Code)>;
using TqzvWSErrorEvent = std::function<void(TqzvWSConnection* Connection, const String& Error)>;
using TqzvExceptionEvent = std::function<void(TqzvWSConnection* Connection, Exception& E)>;

// A copy of AE for a handler that runs after the raising thread freed AE:
// of the same class for EIdSilentException, EIdConnClosedGracefully,
// EIdSocketHandleError, EIdCouldNotBindSocket, EIdCanNotBindPortInRange,
// EIdInvalidPortRange, EIdCannotSetIPVersionWhenConnected, EIdSocketError and
// TqzvWSException (exactly those classes), a plain Exception otherwise. Only
// the message is copied, not an error code.
std::unique_ptr<Exception> CopyNotifyException(const Exception& AE);

// One pending notification.
class TqzvWSNotifyObject : public TObject {
public:
    // Not owned.
    TqzvWSConnection* Connection = nullptr;
    // The close code, or the opcode of a fragment.
    int32_t Int = 0;
    // The owned copy (see CopyNotifyException), or null.
    Exception* RawException() const { return FRawException.get(); }
    // Copies AValue; null leaves the field unset.
    void SetRawException(const Exception* AValue);
    // Owned; made on the first read.
    TMemoryStream& Stream();
    String Text;
    // A fragment's continuation flag: "1" or "0".
    String Text1;
    // A disconnect whose connection another notification frees.
    bool KeepConnection = false;

private:
    std::unique_ptr<Exception> FRawException;
    TOwned<TMemoryStream> FStream;
};

// A locked list of pending notifications, oldest first; it owns them.
class TqzvWSObjectList : public TqzvThreadList {
public:
    ~TqzvWSObjectList() override;

    void AddNotifyObject(TqzvWSConnection* aConnection);
    void AddNotifyObject(TqzvWSConnection* aConnection, const String& aParam);
    void AddNotifyObject(TqzvWSConnection* aConnection, const String& aParam, const String& aParam1);
    // Int; Text emptied.
    void AddNotifyObject(TqzvWSConnection* aConnection, int32_t aParam);
    // A copy of the whole stream.
    void AddNotifyObject(TqzvWSConnection* aConnection, TStream& aParam);
    // A copy of the stream, the opcode's ordinal in Int, "1"/"0" in Text1.
    void AddNotifyObject(TqzvWSConnection* aConnection, TStream& aStream, TOpcode aOpCode, bool aBoolean);
    // Text and a copy of the exception.
    void AddNotifyObject(TqzvWSConnection* aConnection, const String& aParam, const Exception* aException);
    // A disconnect: the close code in Int.
    void AddDisconnect(TqzvWSConnection* aConnection, int32_t aCloseCode, bool aKeepConnection);

    // Under the lock takes the oldest item out; the caller owns it. Null
    // when the list is empty.
    TqzvWSNotifyObject* TakeFirst();
    // Frees every item from the first; with aFreeConnection also the
    // connection of each (what freeing it raises is swallowed).
    void DeleteAll(bool aFreeConnection);
    // An item refers to the connection.
    bool Refers(const TqzvWSConnection* aConnection);

private:
    void Append(TqzvWSNotifyObject* AItem);
};

// What queued and synchronised calls of a component carry: they run only
// while the component lives. Runs under Lock, which the component's
// destruction takes to revoke it; a call that is running when the component
// is freed from another thread is waited for. Re-entrant, so a handler may
// free the component that called it.
struct TqzvWSComponentLife {
    std::recursive_mutex Lock;
    bool Alive = true;
};

class TqzvWSComponent_Base : public TqzvTCPComponent_Base {
public:
    explicit TqzvWSComponent_Base(TComponent* AOwner = nullptr);
    ~TqzvWSComponent_Base() override;
    // Frees the connections whose disconnect was never delivered, then the
    // lists; no event fires.
    void BeforeDestruction() override;

    // From the moment Free is called, on every thread.
    bool IsDestroying() const override { return FDestroying.load(std::memory_order_acquire); }

    //--- Held messages --------------------------------------------------------------

    // Hold message, binary and fragment events instead of firing them;
    // setting it False releases what is held. Ignored while a release runs.
    bool QueueMessages() const { return FQueueMessages.load(std::memory_order_acquire); }
    virtual void SetQueueMessages(bool AValue);
    // Drops every held message.
    void QueueClear() { ClearQueuedMessages(); }
    // Fires the held message, binary, then fragment events, each kind oldest
    // first.
    virtual void DeliverQueuedMessages();
    virtual void ClearQueuedMessages();

    //--- Entry points the connection side calls ---------------------------------------
    //
    // Each applies NotifyEvents. Nothing happens while the component is
    // being destroyed, for a null connection, or for a connection the
    // component uses for itself (IsInternal); connect and disconnect also
    // follow the connection's NotifyConnection and NotifyDisconnection. A
    // disconnect that is not reported frees its connection at once.

    virtual void DoNotifyConnect(TqzvWSConnection* Connection);
    // The close code comes from the connection.
    virtual void DoNotifyDisconnect(TqzvWSConnection* Connection);
    // MsgReceived of the connection.
    virtual void DoNotifyMessage(TqzvWSConnection* Connection);
    // MsgBinaryReceived of the connection (copied when the event waits).
    virtual void DoNotifyBinary(TqzvWSConnection* Connection);
    virtual void DoNotifyFragmented(TqzvWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode,
                                    bool Continuation);
    // MsgError of the connection.
    virtual void DoNotifyError(TqzvWSConnection* Connection);
    // MsgException and RawException of the connection.
    virtual void DoNotifyException(TqzvWSConnection* Connection);
    // A failure with no connection.
    virtual void DoNotifyException(const String& Text, Exception* E);
    // DoNotifyDisconnect's delivery; without AFreeConnection the connection
    // is left to another notification of the same disconnect.
    void NotifyDisconnect(TqzvWSConnection* Connection, bool AFreeConnection);

    // A failed operation on the connection (or of the component, without
    // one): OnError with the text, then the connection's DropConnection.
    // Never raises.
    void DoError(TqzvWSConnection* Connection, const String& Text);
    // The same with OnException and the exception (E may be null). Never
    // raises.
    virtual void DoException(TqzvWSConnection* Connection, const String& Text, Exception* E);

    //--- Connections this component frees ----------------------------------------------

    // Frees a connection whose disconnect was delivered: at once through
    // FreeConnectionObject, or, while held messages or pending notifications
    // still refer to it, once they are gone. A component linked to the one
    // that owns the connections (a protocol or API object) hands the
    // connection to it.
    void ReleaseConnection(TqzvWSConnection* AConnection);
    // The component that frees the connections this one is told of.
    TqzvWSComponent_Base* ConnectionOwner();
    void SetConnectionOwner(TqzvWSComponent_Base* AValue) { FConnectionOwner.store(AValue); }
    // Held messages or pending notifications of this component refer to the
    // connection (the routing component also asks its protocol and API
    // objects).
    virtual bool RefersToConnection(TqzvWSConnection* AConnection);

    TqzvWSConnectEvent OnConnect;
    TqzvWSDisconnectEvent OnDisconnect;
    TqzvWSMessageEvent OnMessage;
    TqzvWSBinaryEvent OnBinary;
    TqzvWSFragmentedEvent OnFragmented;
    TqzvWSErrorEvent OnError;
    TqzvExceptionEvent OnException;

protected:
    void MarkDestroying() override;

    //--- Firing (each calls its handler when one is assigned) ----------------------------

    virtual void DoEventConnect(TqzvWSConnection* Connection);
    virtual void DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code);
    // With a handler: held while QueueMessages is set, fired otherwise. No
    // handler: nothing, and nothing is held.
    virtual void DoEventMessage(TqzvWSConnection* Connection, const String& Text);
    virtual void DoEventBinary(TqzvWSConnection* Connection, TMemoryStream& Data);
    virtual void DoEventFragmented(TqzvWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode,
                                   bool Continuation);
    virtual void DoEventError(TqzvWSConnection* Connection, const String& Error);
    // With E: E's message becomes Text when it is empty. Without: a
    // temporary Exception carrying Text.
    virtual void DoEventException(TqzvWSConnection* Connection, const String& Text, Exception* E);

    //--- Drains (main thread) ------------------------------------------------------------

    void ProcessNotifyConnect();
    void ProcessNotifyDisconnect();
    void ProcessNotifyMessage();
    void ProcessNotifyBinary();
    void ProcessNotifyFragmented();
    void ProcessNotifyError();
    void ProcessNotifyException();

    // Runs AMethod on the main thread, queued or synchronised, as long as
    // the component lives.
    void RunOnMainThread(std::function<void()> AMethod, bool ASynchronous);
    // The life token of queued and synchronised calls.
    const std::shared_ptr<TqzvWSComponentLife>& Life() const { return FLife; }

    // Frees the connections whose release waited and that nothing refers to
    // any more.
    void FreeReleasedConnections();

private:
    // One kind of pending notification: its list and the flag set while a
    // drain of that kind runs (under the list's lock).
    struct TNotifyKind {
        TqzvWSObjectList List;
        bool Processing = false;
    };
    using TFire = std::function<void(TqzvWSNotifyObject& AItem)>;
    // The common drain: one per kind at a time, items in arrival order, each
    // taken out under the lock and fired without it.
    void Drain(TNotifyKind& AKind, const TFire& AFire, bool ADisconnect);
    // Appended, then a drain queued or synchronised.
    void Post(void (TqzvWSComponent_Base::*ADrain)());
    // The held queue drained by DeliverQueuedMessages.
    void DeliverHeld(TqzvWSObjectList& AQueue, const TFire& AFire, const std::shared_ptr<TqzvWSComponentLife>& ALife);
    // Frees the connection now (also when its free raises).
    static void FreeConnectionNow(TqzvWSConnection* AConnection);

    std::shared_ptr<TqzvWSComponentLife> FLife;
    std::atomic<bool> FDestroying{false};
    std::atomic<bool> FQueueMessages{false};
    std::atomic<bool> FQueueProcessing{false};
    std::atomic<TqzvWSComponent_Base*> FConnectionOwner{nullptr};

    TqzvWSObjectList FQueueMessage;
    TqzvWSObjectList FQueueBinary;
    TqzvWSObjectList FQueueFragmented;

    TNotifyKind FNotifyConnect;
    TNotifyKind FNotifyDisconnect;
    TNotifyKind FNotifyMessage;
    TNotifyKind FNotifyBinary;
    TNotifyKind FNotifyFragmented;
    TNotifyKind FNotifyError;
    TNotifyKind FNotifyException;

    // Connections released while something still referred to them.
    TqzvThreadList FReleased;
};

}  // namespace qzv
