/*
 * Carries what happens on a WebSocket connection to the application's handlers and frees
 * connections once nothing here needs them. A DoNotify call either fires its DoEvent method
 * directly (neNoSync) or appends a TqzvWSNotifyObject to the list of its kind and posts a Process
 * method, whose Drain loop calls the same DoEvent method later. Message, binary and fragment
 * events can be diverted once more at that point, into the held queues that DeliverQueuedMessages
 * empties. Connections leave through ReleaseConnection, which parks them in FReleased while a list
 * still refers to them. Handlers may free the component, so code that runs after one checks the
 * shared life token before touching a member.
 */
#include "websocket/components/qzvWSComponent_Base.h"

#include <typeinfo>
#include <vector>

#include "foundation/base/qzvWebSocket_Helpers.h"
#include "foundation/core/qzvIdException.h"
#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/sockets/qzvIdStack.h"

namespace qzv {

//--- Copies of exceptions --------------------------------------------------------------

namespace {

// Compares the dynamic type, so an instance of a class derived from E does not match; a
// dynamic_cast would accept it and the copy would silently change class.
template <class E>
bool IsExactly(const Exception& AE) {
    return typeid(AE) == typeid(E);
}

}  // namespace

// The tests are exact, so their order does not matter. An unlisted class, even one derived from
// EIdSocketError, falls through to the last line and arrives as a plain Exception with the same
// message.
std::unique_ptr<Exception> CopyNotifyException(const Exception& AE) {
    const String& M = AE.Message();
    if (IsExactly<EIdSilentException>(AE)) return std::make_unique<EIdSilentException>(M);
    if (IsExactly<EIdConnClosedGracefully>(AE)) return std::make_unique<EIdConnClosedGracefully>(M);
    if (IsExactly<EIdSocketHandleError>(AE)) return std::make_unique<EIdSocketHandleError>(M);
    if (IsExactly<EIdCouldNotBindSocket>(AE)) return std::make_unique<EIdCouldNotBindSocket>(M);
    if (IsExactly<EIdCanNotBindPortInRange>(AE)) return std::make_unique<EIdCanNotBindPortInRange>(M);
    if (IsExactly<EIdInvalidPortRange>(AE)) return std::make_unique<EIdInvalidPortRange>(M);
    if (IsExactly<EIdCannotSetIPVersionWhenConnected>(AE))
        return std::make_unique<EIdCannotSetIPVersionWhenConnected>(M);
    // This constructor takes an error code before the message; 0 is passed, so a handler that runs
    // later cannot read the original code from the copy.
    if (IsExactly<EIdSocketError>(AE)) return std::make_unique<EIdSocketError>(0, M);
    if (IsExactly<TqzvWSException>(AE)) return std::make_unique<TqzvWSException>(M);
    return std::make_unique<Exception>(M);
}

//--- TqzvWSNotifyObject -------------------------------------------------------------------

void TqzvWSNotifyObject::SetRawException(const Exception* AValue) {
    if (AValue) FRawException = CopyNotifyException(*AValue);
}

TMemoryStream& TqzvWSNotifyObject::Stream() {
    if (!FStream) FStream = MakeOwned<TMemoryStream>();
    return *FStream;
}

//--- TqzvWSObjectList ------------------------------------------------------------------------

TqzvWSObjectList::~TqzvWSObjectList() { DeleteAll(false); }

// Takes ownership of AItem. The scope exit gives the lock back even if Add raises.
void TqzvWSObjectList::Append(TqzvWSNotifyObject* AItem) {
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnlockList(); });
    L->Add(AItem);
}

void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* aConnection) {
    auto* L = new TqzvWSNotifyObject();
    L->Connection = aConnection;
    Append(L);
}

void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* aConnection, const String& aParam) {
    auto* L = new TqzvWSNotifyObject();
    L->Connection = aConnection;
    L->Text = aParam;
    Append(L);
}

void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* aConnection, const String& aParam, const String& aParam1) {
    auto* L = new TqzvWSNotifyObject();
    L->Connection = aConnection;
    L->Text = aParam;
    L->Text1 = aParam1;
    Append(L);
}

void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* aConnection, int32_t aParam) {
    auto* L = new TqzvWSNotifyObject();
    L->Connection = aConnection;
    L->Int = aParam;
    Append(L);
}

void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* aConnection, TStream& aParam) {
    // Held by a unique_ptr because copying the stream can raise; ownership passes to the list at
    // release().
    std::unique_ptr<TqzvWSNotifyObject> L(new TqzvWSNotifyObject());
    L->Connection = aConnection;
    // The copy takes the whole source whatever its position, and then both positions are set. With
    // a 10 byte stream standing at 4, the item holds all 10 bytes and starts at 0, while the
    // source goes back to 4, so the caller notices nothing.
    const int64_t LPosition = aParam.Position();
    L->Stream().CopyFrom(aParam, 0);
    aParam.SetPosition(LPosition);
    L->Stream().SetPosition(0);
    Append(L.release());
}

void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* aConnection, TStream& aStream, TOpcode aOpCode,
                                       bool aBoolean) {
    std::unique_ptr<TqzvWSNotifyObject> L(new TqzvWSNotifyObject());
    L->Connection = aConnection;
    const int64_t LPosition = aStream.Position();
    L->Stream().CopyFrom(aStream, 0);
    aStream.SetPosition(LPosition);
    L->Stream().SetPosition(0);
    // The item has no fields of its own for a fragment, so the opcode travels in Int and the flag
    // in Text1. ProcessNotifyFragmented and DeliverQueuedMessages decode them the same way; change
    // all three together.
    L->Int = static_cast<int32_t>(aOpCode);
    L->Text1.assign(1, aBoolean ? '1' : '0');
    Append(L.release());
}

void TqzvWSObjectList::AddNotifyObject(TqzvWSConnection* aConnection, const String& aParam,
                                       const Exception* aException) {
    std::unique_ptr<TqzvWSNotifyObject> L(new TqzvWSNotifyObject());
    L->Connection = aConnection;
    L->Text = aParam;
    L->SetRawException(aException);
    Append(L.release());
}

void TqzvWSObjectList::AddDisconnect(TqzvWSConnection* aConnection, int32_t aCloseCode, bool aKeepConnection) {
    auto* L = new TqzvWSNotifyObject();
    L->Connection = aConnection;
    L->Int = aCloseCode;
    L->KeepConnection = aKeepConnection;
    Append(L);
}

// The lock is gone by the time the caller has the item, which lets Drain and DeliverHeld run a
// handler without blocking threads that append.
TqzvWSNotifyObject* TqzvWSObjectList::TakeFirst() {
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnlockList(); });
    if (L->Count() == 0) return nullptr;
    auto* LItem = static_cast<TqzvWSNotifyObject*>(L->Items(0));
    L->Delete(0);
    return LItem;
}

void TqzvWSObjectList::DeleteAll(bool aFreeConnection) {
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnlockList(); });
    while (L->Count() > 0) {
        // The item is owned here before it leaves the list, so it is deleted at the end of the
        // pass even when freeing its connection raises.
        std::unique_ptr<TqzvWSNotifyObject> LItem(static_cast<TqzvWSNotifyObject*>(L->Items(0)));
        L->Delete(0);
        // KeepConnection marks a connection that another notification of the same disconnect
        // frees; freeing it here as well would free it twice.
        if (aFreeConnection && !LItem->KeepConnection && LItem->Connection && !LItem->Connection->Freed()) {
            try {
                LItem->Connection->Free();
            } catch (...) {
            }
        }
    }
}

bool TqzvWSObjectList::Refers(const TqzvWSConnection* aConnection) {
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnlockList(); });
    for (int32_t I = 0; I < L->Count(); ++I) {
        if (static_cast<TqzvWSNotifyObject*>(L->Items(I))->Connection == aConnection) return true;
    }
    return false;
}

//--- TqzvWSComponent_Base ---------------------------------------------------------------------

TqzvWSComponent_Base::TqzvWSComponent_Base(TComponent* AOwner)
    : TqzvTCPComponent_Base(AOwner), FLife(std::make_shared<TqzvWSComponentLife>()) {}

TqzvWSComponent_Base::~TqzvWSComponent_Base() {
    // A component freed without Free (never in the library) still revokes
    // its queued calls.
    std::lock_guard<std::recursive_mutex> LGuard(FLife->Lock);
    FLife->Alive = false;
}

void TqzvWSComponent_Base::MarkDestroying() {
    TqzvTCPComponent_Base::MarkDestroying();
    // Set before the lock is requested: other threads already get refused by the entry points
    // while this call waits for a running drain. When a handler on this thread frees the
    // component, the recursive lock is granted at once and Drain finds Alive false afterwards.
    FDestroying.store(true, std::memory_order_release);
    // Waits for a drain that runs on the main thread meanwhile.
    std::lock_guard<std::recursive_mutex> LGuard(FLife->Lock);
    FLife->Alive = false;
}

void TqzvWSComponent_Base::BeforeDestruction() {
    // Undelivered disconnects are the last holders of their connections, so this list is emptied
    // with true. The lists below are emptied with false because their items merely refer to a
    // connection: one with two pending messages and a pending disconnect is freed here, and its
    // messages are just dropped.
    FNotifyDisconnect.List.DeleteAll(true);
    {
        TList* L = FReleased.LockList();
        TScopeExit LUnlock([this] { FReleased.UnlockList(); });
        while (L->Count() > 0) {
            auto* C = static_cast<TqzvWSConnection*>(L->Items(0));
            // Taken out before it is freed, so the list does not keep a pointer to a freed
            // connection.
            L->Delete(0);
            FreeConnectionNow(C);
        }
    }
    for (TNotifyKind* K : {&FNotifyConnect, &FNotifyMessage, &FNotifyBinary, &FNotifyFragmented, &FNotifyError,
                           &FNotifyException})
        K->List.DeleteAll(false);
    FQueueMessage.DeleteAll(false);
    FQueueBinary.DeleteAll(false);
    FQueueFragmented.DeleteAll(false);
    TqzvTCPComponent_Base::BeforeDestruction();
}

// Static, so Drain and NotifyDisconnect can still use it after a handler has destroyed the
// component. It swallows what Free raises, which lets Drain rethrow the handler's own exception.
void TqzvWSComponent_Base::FreeConnectionNow(TqzvWSConnection* AConnection) {
    if (!AConnection || AConnection->Freed()) return;
    try {
        AConnection->Free();
    } catch (...) {
    }
}

//--- Firing --------------------------------------------------------------------------------

void TqzvWSComponent_Base::DoEventConnect(TqzvWSConnection* Connection) {
    if (OnConnect) OnConnect(Connection);
}

void TqzvWSComponent_Base::DoEventDisconnect(TqzvWSConnection* Connection, int32_t Code) {
    if (OnDisconnect) OnDisconnect(Connection, Code);
}

void TqzvWSComponent_Base::DoEventMessage(TqzvWSConnection* Connection, const String& Text) {
    if (!OnMessage) return;
    // Decided when the event is about to fire, not when the message arrived: one already pending
    // when QueueMessages is set is still held once its drain reaches it. DeliverHeld comes through
    // here too, so the flag has to be off for a held message to reach the handler.
    if (QueueMessages()) {
        FQueueMessage.AddNotifyObject(Connection, Text);
        return;
    }
    OnMessage(Connection, Text);
}

void TqzvWSComponent_Base::DoEventBinary(TqzvWSConnection* Connection, TMemoryStream& Data) {
    if (!OnBinary) return;
    if (QueueMessages()) {
        // Copies the data again, since the stream passed in belongs to the connection or to a
        // pending item that Drain deletes right after this call.
        FQueueBinary.AddNotifyObject(Connection, Data);
        return;
    }
    OnBinary(Connection, Data);
}

void TqzvWSComponent_Base::DoEventFragmented(TqzvWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode,
                                             bool Continuation) {
    if (!OnFragmented) return;
    if (QueueMessages()) {
        FQueueFragmented.AddNotifyObject(Connection, Data, OpCode, Continuation);
        return;
    }
    OnFragmented(Connection, Data, OpCode, Continuation);
}

void TqzvWSComponent_Base::DoEventError(TqzvWSConnection* Connection, const String& Error) {
    if (OnError) OnError(Connection, Error);
}

void TqzvWSComponent_Base::DoEventException(TqzvWSConnection* Connection, const String& Text, Exception* E) {
    if (!OnException) return;
    if (E) {
        // Changes E itself. With neNoSync that is the exception the caller passed in; in the other
        // modes it is the item's copy.
        if (E->Message().empty()) E->SetMessage(Text);
        OnException(Connection, *E);
        return;
    }
    Exception LTemporary(Text);
    OnException(Connection, LTemporary);
}

//--- Entry points -----------------------------------------------------------------------------

void TqzvWSComponent_Base::RunOnMainThread(std::function<void()> AMethod, bool ASynchronous) {
    // The call holds its own reference to the token, so the token outlives the component. AMethod
    // may capture a raw this, because it runs only after Alive was found true and the lock, held
    // for the whole call, keeps destruction on another thread waiting.
    auto LCall = [LLife = FLife, LMethod = std::move(AMethod)] {
        std::lock_guard<std::recursive_mutex> LGuard(LLife->Lock);
        if (LLife->Alive) LMethod();
    };
    if (ASynchronous)
        SynchronizeMethod(std::move(LCall));
    else
        QueueMethod(std::move(LCall));
}

// Call it after the item is in the list. A drain takes whatever is there, so drains and items need
// not match: of three messages that queued three drains, the first may deliver all three and the
// others find the list empty.
void TqzvWSComponent_Base::Post(void (TqzvWSComponent_Base::*ADrain)()) {
    RunOnMainThread([this, ADrain] { (this->*ADrain)(); }, NotifyEvents() == neSynchronous);
}

void TqzvWSComponent_Base::DoNotifyConnect(TqzvWSConnection* Connection) {
    // The null test has to come before the calls on Connection.
    if (IsDestroying() || !Connection || Connection->IsInternal() || !Connection->NotifyConnection()) return;
    if (NotifyEvents() == neNoSync) {
        DoEventConnect(Connection);
        return;
    }
    FNotifyConnect.List.AddNotifyObject(Connection);
    Post(&TqzvWSComponent_Base::ProcessNotifyConnect);
}

// The connection is handed over here: it may already be freed when this returns, so the caller
// must not use it afterwards.
void TqzvWSComponent_Base::DoNotifyDisconnect(TqzvWSConnection* Connection) { NotifyDisconnect(Connection, true); }

void TqzvWSComponent_Base::NotifyDisconnect(TqzvWSConnection* Connection, bool AFreeConnection) {
    if (IsDestroying() || !Connection) return;
    if (Connection->IsInternal() || !Connection->NotifyDisconnection()) {
        // No event will come to free it later, so it goes now, or is parked if earlier
        // notifications still refer to it.
        if (AFreeConnection) ReleaseConnection(Connection);
        return;
    }
    if (NotifyEvents() == neNoSync) {
        // A local reference, because FLife is gone if the handler destroys the component.
        const std::shared_ptr<TqzvWSComponentLife> LLife = FLife;
        // Freed whatever the handler does; a handler that freed the
        // component leaves the connection to this call.
        TScopeExit LFree([&] {
            if (!AFreeConnection) return;
            // Held across the test and the release, so another thread cannot destroy the component
            // between the two.
            std::lock_guard<std::recursive_mutex> LGuard(LLife->Lock);
            if (LLife->Alive)
                ReleaseConnection(Connection);
            else
                FreeConnectionNow(Connection);
        });
        DoEventDisconnect(Connection, Connection->CloseCode());
        return;
    }
    // The close code is read now and stored, so the later event does not ask the connection.
    // AFreeConnection false becomes KeepConnection true, which makes both Drain and DeleteAll
    // leave the connection alone.
    FNotifyDisconnect.List.AddDisconnect(Connection, Connection->CloseCode(), !AFreeConnection);
    Post(&TqzvWSComponent_Base::ProcessNotifyDisconnect);
}

void TqzvWSComponent_Base::DoNotifyMessage(TqzvWSConnection* Connection) {
    if (IsDestroying() || !Connection || Connection->IsInternal()) return;
    if (NotifyEvents() == neNoSync) {
        DoEventMessage(Connection, Connection->MsgReceived());
        return;
    }
    // The text is stored in the item, so the delayed event reports this message even if the
    // connection has received another by then.
    FNotifyMessage.List.AddNotifyObject(Connection, Connection->MsgReceived());
    Post(&TqzvWSComponent_Base::ProcessNotifyMessage);
}

void TqzvWSComponent_Base::DoNotifyBinary(TqzvWSConnection* Connection) {
    if (IsDestroying() || !Connection || Connection->IsInternal()) return;
    // Dereferenced in every mode, so MsgBinaryReceived must not be null here. A neNoSync handler
    // works on this very stream; in the other modes it gets the item's copy.
    TMemoryStream& LData = *Connection->MsgBinaryReceived();
    if (NotifyEvents() == neNoSync) {
        DoEventBinary(Connection, LData);
        return;
    }
    FNotifyBinary.List.AddNotifyObject(Connection, LData);
    Post(&TqzvWSComponent_Base::ProcessNotifyBinary);
}

void TqzvWSComponent_Base::DoNotifyFragmented(TqzvWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode,
                                              bool Continuation) {
    if (IsDestroying() || !Connection || Connection->IsInternal()) return;
    if (NotifyEvents() == neNoSync) {
        DoEventFragmented(Connection, Data, OpCode, Continuation);
        return;
    }
    FNotifyFragmented.List.AddNotifyObject(Connection, Data, OpCode, Continuation);
    Post(&TqzvWSComponent_Base::ProcessNotifyFragmented);
}

void TqzvWSComponent_Base::DoNotifyError(TqzvWSConnection* Connection) {
    if (IsDestroying() || !Connection || Connection->IsInternal()) return;
    if (NotifyEvents() == neNoSync) {
        DoEventError(Connection, Connection->MsgError());
        return;
    }
    FNotifyError.List.AddNotifyObject(Connection, Connection->MsgError());
    Post(&TqzvWSComponent_Base::ProcessNotifyError);
}

void TqzvWSComponent_Base::DoNotifyException(TqzvWSConnection* Connection) {
    if (IsDestroying() || !Connection || Connection->IsInternal()) return;
    if (NotifyEvents() == neNoSync) {
        DoEventException(Connection, Connection->MsgException(), Connection->RawException());
        return;
    }
    // AddNotifyObject copies the raw exception, which is why DoException can take its pointer back
    // as soon as this call returns.
    FNotifyException.List.AddNotifyObject(Connection, Connection->MsgException(), Connection->RawException());
    Post(&TqzvWSComponent_Base::ProcessNotifyException);
}

void TqzvWSComponent_Base::DoNotifyException(const String& Text, Exception* E) {
    if (IsDestroying()) return;
    if (NotifyEvents() == neNoSync) {
        DoEventException(nullptr, Text, E);
        return;
    }
    // The item carries a null connection, which the handler receives as such.
    FNotifyException.List.AddNotifyObject(nullptr, Text, E);
    Post(&TqzvWSComponent_Base::ProcessNotifyException);
}

//--- Failures --------------------------------------------------------------------------------

void TqzvWSComponent_Base::DoError(TqzvWSConnection* Connection, const String& Text) {
    if (IsDestroying()) return;
    try {
        if (OnError) {
            if (Connection) {
                // DoNotifyError takes its text from the connection, so it must be stored there
                // first.
                Connection->SetMsgError(Text);
                DoNotifyError(Connection);
                Connection->DropConnection();
            } else {
                // DoNotifyError ignores a null connection, so the handler is called directly, on
                // the calling thread whatever NotifyEvents says.
                DoEventError(nullptr, Text);
            }
        } else if (Connection) {
            Connection->DropConnection();
        }
    } catch (...) {
    }
}

void TqzvWSComponent_Base::DoException(TqzvWSConnection* Connection, const String& Text, Exception* E) {
    if (IsDestroying()) return;
    try {
        if (OnException) {
            if (Connection) {
                Connection->SetMsgException(Text);
                // Lends E to the connection for DoNotifyException to read; the scope exit below
                // clears it even if a handler raises.
                Connection->SetRawException(E);
                // E belongs to the caller: a waiting event holds its own copy.
                TScopeExit LForget([Connection] { Connection->SetRawException(nullptr); });
                DoNotifyException(Connection);
            } else {
                DoNotifyException(Text, E);
            }
        }
        // Runs with or without a handler, and after the block above has ended, so the connection
        // no longer points at E when it is dropped.
        if (Connection) Connection->DropConnection();
    } catch (...) {
    }
}

//--- Drains ---------------------------------------------------------------------------------

void TqzvWSComponent_Base::Drain(TNotifyKind& AKind, const TFire& AFire, bool ADisconnect) {
    if (IsDestroying()) return;
    // Drains run inside RunOnMainThread, which holds the token's lock: Alive
    // changes only on this thread meanwhile (a handler freeing the
    // component).
    const std::shared_ptr<TqzvWSComponentLife> LLife = FLife;
    {
        // The list's lock also guards Processing, so testing and setting it form one step.
        AKind.List.LockList();
        TScopeExit LUnlock([&] { AKind.List.UnlockList(); });
        // One drain of a kind at a time: a drain further up the stack (a
        // handler that pumps the main thread's queue) delivers the rest.
        if (AKind.Processing) return;
        AKind.Processing = true;
    }
    // Not a scope exit on purpose: it touches AKind, a member of the component, so it may run only
    // on the paths where the component is still alive.
    auto LDone = [&AKind] {
        AKind.List.LockList();
        AKind.Processing = false;
        AKind.List.UnlockList();
    };
    // The list is asked again after every handler, so items appended meanwhile are delivered by
    // this same loop.
    for (;;) {
        std::unique_ptr<TqzvWSNotifyObject> LItem(AKind.List.TakeFirst());
        if (!LItem) break;
        // Non-null only for a disconnect that owns its connection. For the other kinds C is null,
        // and both release calls below do nothing.
        TqzvWSConnection* C = ADisconnect && !LItem->KeepConnection ? LItem->Connection : nullptr;
        try {
            AFire(*LItem);
        } catch (...) {
            if (!LLife->Alive) {
                FreeConnectionNow(C);
                throw;
            }
            // Without this a raising handler would leave Processing set and this kind would never
            // be drained again. Items still in the list wait for a later drain.
            LDone();
            ReleaseConnection(C);
            throw;
        }
        // Nothing of the component is touched once a handler has freed it.
        if (!LLife->Alive) {
            FreeConnectionNow(C);
            return;
        }
        ReleaseConnection(C);
    }
    LDone();
    // The items just deleted may have been the last references to a parked connection. If a
    // disconnect is delivered while a message of the same connection is pending, ReleaseConnection
    // parks the connection, and the end of the message drain frees it here.
    FreeReleasedConnections();
}

void TqzvWSComponent_Base::ProcessNotifyConnect() {
    Drain(FNotifyConnect, [this](TqzvWSNotifyObject& I) { DoEventConnect(I.Connection); }, false);
}

void TqzvWSComponent_Base::ProcessNotifyDisconnect() {
    // Passing true lets Drain release the connection after the event; the other kinds pass false.
    Drain(FNotifyDisconnect, [this](TqzvWSNotifyObject& I) { DoEventDisconnect(I.Connection, I.Int); }, true);
}

void TqzvWSComponent_Base::ProcessNotifyMessage() {
    Drain(FNotifyMessage, [this](TqzvWSNotifyObject& I) { DoEventMessage(I.Connection, I.Text); }, false);
}

void TqzvWSComponent_Base::ProcessNotifyBinary() {
    Drain(FNotifyBinary, [this](TqzvWSNotifyObject& I) { DoEventBinary(I.Connection, I.Stream()); }, false);
}

void TqzvWSComponent_Base::ProcessNotifyFragmented() {
    Drain(
        FNotifyFragmented,
        [this](TqzvWSNotifyObject& I) {
            // Reverses the encoding of AddNotifyObject: the ordinal in Int becomes the opcode
            // again, and "1" means a continuation.
            DoEventFragmented(I.Connection, I.Stream(), static_cast<TOpcode>(I.Int), I.Text1 == "1");
        },
        false);
}

void TqzvWSComponent_Base::ProcessNotifyError() {
    Drain(FNotifyError, [this](TqzvWSNotifyObject& I) { DoEventError(I.Connection, I.Text); }, false);
}

void TqzvWSComponent_Base::ProcessNotifyException() {
    Drain(
        FNotifyException,
        [this](TqzvWSNotifyObject& I) { DoEventException(I.Connection, I.Text, I.RawException()); }, false);
}

//--- Held messages -----------------------------------------------------------------------------

void TqzvWSComponent_Base::SetQueueMessages(bool AValue) {
    // A handler that runs during a release cannot switch holding on or off; its call is dropped,
    // not postponed.
    if (FQueueProcessing.load(std::memory_order_acquire)) return;
    // Cleared before the release starts, because DoEventMessage and its siblings read it and would
    // put the items back in their queues.
    FQueueMessages.store(AValue, std::memory_order_release);
    if (!AValue) DeliverQueuedMessages();
}

// The caller must hold ALife's lock, since Alive is read here without taking it.
void TqzvWSComponent_Base::DeliverHeld(TqzvWSObjectList& AQueue, const TFire& AFire,
                                       const std::shared_ptr<TqzvWSComponentLife>& ALife) {
    // What is held now; a message held again meanwhile waits for the next
    // release.
    int32_t LCount;
    {
        TList* L = AQueue.LockList();
        LCount = L->Count();
        AQueue.UnlockList();
    }
    // The count taken above bounds the loop. If holding is still on, firing an item appends it to
    // the same queue again; with three held items the loop ends after three passes instead of
    // running forever.
    for (int32_t I = 0; I < LCount; ++I) {
        std::unique_ptr<TqzvWSNotifyObject> LItem(AQueue.TakeFirst());
        // A handler may have called QueueClear, so the queue can run out before LCount is reached.
        if (!LItem) break;
        AFire(*LItem);
        // AQueue is a member of the component, so it must not be touched once a handler has freed
        // it.
        if (!ALife->Alive) return;
    }
}

void TqzvWSComponent_Base::DeliverQueuedMessages() {
    // The exchange claims the release in one step; a second thread, or a handler calling this
    // again, returns at once.
    if (IsDestroying() || FQueueProcessing.exchange(true, std::memory_order_acq_rel)) return;
    const std::shared_ptr<TqzvWSComponentLife> LLife = FLife;
    // Held for the whole release, which runs on the calling thread, so destruction from another
    // thread waits until it ends.
    std::lock_guard<std::recursive_mutex> LGuard(LLife->Lock);
    if (!LLife->Alive) return;
    bool LCompleted = false;
    // Declared after LGuard, so it runs while the lock is still held. LCompleted stays false when
    // a handler raises or frees the component, and parked connections are then not freed here.
    TScopeExit LEnd([&] {
        if (LLife->Alive) FQueueProcessing.store(false, std::memory_order_release);
        if (LCompleted) FreeReleasedConnections();
    });
    auto LStillAlive = [&] { return LLife->Alive; };
    // The queues are emptied one after another, so order holds within a kind but not across kinds:
    // text A, binary B, text C arrive at the handlers as A, C, B.
    DeliverHeld(FQueueMessage, [this](TqzvWSNotifyObject& I) { DoEventMessage(I.Connection, I.Text); }, LLife);
    if (!LStillAlive()) return;
    DeliverHeld(FQueueBinary, [this](TqzvWSNotifyObject& I) { DoEventBinary(I.Connection, I.Stream()); }, LLife);
    if (!LStillAlive()) return;
    DeliverHeld(
        FQueueFragmented,
        [this](TqzvWSNotifyObject& I) {
            DoEventFragmented(I.Connection, I.Stream(), static_cast<TOpcode>(I.Int), I.Text1 == "1");
        },
        LLife);
    LCompleted = LStillAlive();
}

void TqzvWSComponent_Base::ClearQueuedMessages() {
    FQueueMessage.DeleteAll(false);
    FQueueBinary.DeleteAll(false);
    FQueueFragmented.DeleteAll(false);
    // The dropped items may have been all that kept a parked connection from being freed.
    FreeReleasedConnections();
}

//--- Freeing connections ---------------------------------------------------------------------------

TqzvWSComponent_Base* TqzvWSComponent_Base::ConnectionOwner() {
    TqzvWSComponent_Base* L = this;
    // One link at most in practice; the bound keeps a mistaken cycle finite.
    for (int I = 0; I < 8; ++I) {
        TqzvWSComponent_Base* LNext = L->FConnectionOwner.load();
        if (!LNext || LNext == L) break;
        L = LNext;
    }
    return L;
}

bool TqzvWSComponent_Base::RefersToConnection(TqzvWSConnection* AConnection) {
    // FNotifyDisconnect is left out: its items are what leads to the free, not something the free
    // has to wait for.
    for (TNotifyKind* K : {&FNotifyConnect, &FNotifyMessage, &FNotifyBinary, &FNotifyFragmented, &FNotifyError,
                           &FNotifyException}) {
        if (K->List.Refers(AConnection)) return true;
    }
    return FQueueMessage.Refers(AConnection) || FQueueBinary.Refers(AConnection) ||
           FQueueFragmented.Refers(AConnection);
}

void TqzvWSComponent_Base::ReleaseConnection(TqzvWSConnection* AConnection) {
    if (!AConnection) return;
    TqzvWSComponent_Base* LOwner = ConnectionOwner();
    // From here on the owner decides, with its own RefersToConnection and its own FReleased list.
    if (LOwner != this) {
        LOwner->ReleaseConnection(AConnection);
        return;
    }
    if (RefersToConnection(AConnection)) {
        // Parked until FreeReleasedConnections runs at the end of a drain, a release or a clear
        // and finds no reference left.
        FReleased.Add(AConnection);
        return;
    }
    FreeConnectionObject(AConnection);
}

void TqzvWSComponent_Base::FreeReleasedConnections() {
    TqzvWSComponent_Base* LOwner = ConnectionOwner();
    if (LOwner != this) {
        LOwner->FreeReleasedConnections();
        return;
    }
    if (FReleased.IsEmpty()) return;
    // Collected under the lock but freed after it is given back, so freeing a connection does not
    // run with the list locked.
    std::vector<TqzvWSConnection*> LFree;
    {
        TList* L = FReleased.LockList();
        TScopeExit LUnlock([this] { FReleased.UnlockList(); });
        // Backwards, so a deletion does not shift entries still to be visited: removing index 1 of
        // A, B, C moves C to 1, and the next one looked at is A at 0.
        for (int32_t I = L->Count() - 1; I >= 0; --I) {
            auto* C = static_cast<TqzvWSConnection*>(L->Items(I));
            if (RefersToConnection(C)) continue;
            L->Delete(I);
            LFree.push_back(C);
        }
    }
    for (TqzvWSConnection* C : LFree) {
        // One connection whose free raises must not stop the rest, which are no longer in
        // FReleased and would otherwise be lost.
        try {
            FreeConnectionObject(C);
        } catch (...) {
        }
    }
}

}  // namespace qzv
