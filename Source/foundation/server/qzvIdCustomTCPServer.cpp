/*
 * Binds and listens on the server's sockets, turns accepted connections into contexts and lets a
 * scheduler run them. A listener thread takes a yarn first, waits for a connection through the
 * server I/O handler, wraps it in a connection and a context, and starts the context on that yarn.
 * The context's hooks lead back into the server, which fires the connect, execute and disconnect
 * events. Stopping keeps a fixed order: listening ends, contexts are disconnected, yarns are
 * terminated, an implicit scheduler is released, and the I/O handler shuts down. With the engine
 * scheduler no listener threads are made; the I/O handler is told to listen instead.
 */
#include "foundation/server/qzvIdCustomTCPServer.h"

#include <memory>

#include "foundation/io/qzvIdIOHandlerStack.h"
#include "foundation/sockets/qzvIdStack.h"
#include "foundation/threads/qzvIdSchedulerOfThreadDefault.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

// How long a listener waits for a connection before it looks whether it
// was stopped, and how long it pauses after the scheduler refused a yarn.
constexpr int32_t KAcceptPollMs = 250;
constexpr uint32_t KRefusedYarnPauseMs = 250;
// How long a listener pauses when the system has no descriptor (or buffer)
// for a pending connection: it stays pending, so asking again at once would
// only spin.
constexpr uint32_t KAcceptBackOffMs = 100;
constexpr int32_t KErrorTooManyOpenFiles = 10024;  // WSAEMFILE (also ENFILE)
constexpr int32_t KErrorNoBufferSpace = 10055;     // WSAENOBUFS

}  // namespace

//--- TIdContext ---------------------------------------------------------------------------

TIdContext::TIdContext(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdThreadSafeObjectList* AList)
    : TIdTask(AYarn), FContextList(AList), FConnection(AConnection) {}

TIdContext::~TIdContext() {
    // The exchange hands the list pointer to one caller, so a context that already left in
    // TaskAfterRun is not removed a second time here.
    if (TIdThreadSafeObjectList* LList = FContextList.exchange(nullptr)) LList->Remove(this);
    if (FOwnsConnection) {
        TIdTCPConnection* LConnection = FConnection;
        FConnection = nullptr;
        qzv::Free(LConnection);
    }
}

// This clears the pointer without calling Remove, so a context that has already joined keeps its
// entry in the list.
void TIdContext::RemoveFromList() { FContextList.store(nullptr); }

TIdSocketHandle* TIdContext::Binding() const {
    TIdIOHandlerSocket* LSocket = FConnection ? FConnection->Socket() : nullptr;
    return LSocket ? LSocket->Binding() : nullptr;
}

void TIdContext::TaskBeforeRun() {
    // Joining comes before OnBeforeRun, so a stop during a long connect handler finds this context
    // in the list and can disconnect it. The pointer is loaded, not exchanged, because
    // TaskAfterRun still needs it to leave.
    if (TIdThreadSafeObjectList* LList = FContextList.load()) LList->Add(this);
    if (OnBeforeRun) OnBeforeRun(this);
}

bool TIdContext::TaskRun() { return OnRun ? OnRun(this) : true; }

void TIdContext::TaskAfterRun() {
    if (OnAfterRun) OnAfterRun(this);
    // Leaving comes after OnAfterRun, so a context still busy in its disconnect handler counts
    // towards MaxConnections and is still reached by StopServer.
    if (TIdThreadSafeObjectList* LList = FContextList.exchange(nullptr)) LList->Remove(this);
}

void TIdContext::TaskException(Exception& AException) {
    if (OnException) OnException(this, AException);
}

//--- Server I/O handlers -----------------------------------------------------------------------

TIdIOHandler* TIdServerIOHandler::Accept(TIdSocketHandle*, TIdListenerThread*, TIdYarn*) { return nullptr; }

TIdIOHandler* TIdServerIOHandler::MakeClientIOHandler(TIdYarn*) { return nullptr; }

void TIdServerIOHandler::SetScheduler(TIdScheduler* AScheduler) {
    if (AScheduler == FScheduler) return;
    if (FScheduler) RemoveFreeNotification(FScheduler);
    FScheduler = AScheduler;
    if (FScheduler) FreeNotification(FScheduler);
}

void TIdServerIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
    if (AOperation == opRemove && AComponent == FScheduler) FScheduler = nullptr;
    TIdComponent::Notification(AComponent, AOperation);
}

TIdServerIOHandlerSocket::TIdServerIOHandlerSocket(TComponent* AOwner)
    : TIdServerIOHandler(AOwner), FIOHandlerSocketClass(TIdIOHandlerClass::Of<TIdIOHandlerSocket>()) {}

bool AcceptConnection(TIdIOHandlerSocket* AHandler, TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread) {
    while (!AListenerThread->Stopped()) {
        // A timeout and a stop both go back to the loop condition, which tells them apart: after a
        // timeout the wait starts again, after a stop the result is false. With a poll of 250 ms,
        // a stop that does not wake the select is noticed about a quarter of a second later at
        // worst.
        if (!ASocket->Select(KAcceptPollMs) || AListenerThread->Stopped()) continue;
        if (AHandler->Binding()->Accept(ASocket->Handle())) return true;
        // The error must be read before another socket call can overwrite it. Errors other than
        // the two tested below lead straight to the next wait, so a connection that vanished
        // before the accept does not end the listener.
        const int32_t LError = GStack()->WSGetLastError();
        if (LError == KErrorTooManyOpenFiles || LError == KErrorNoBufferSpace) AListenerThread->Pause(KAcceptBackOffMs);
    }
    return false;
}

TIdIOHandler* TIdServerIOHandlerSocket::Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread,
                                               TIdYarn*) {
    QZV_ASSERT(ASocket);
    QZV_ASSERT(AListenerThread);
    // The handler stays owned here until the release at the end, so a stop during the wait or an
    // exception frees it. After the release it belongs to the caller.
    TOwned<TIdIOHandler> LHandler(FIOHandlerSocketClass.Create(nullptr));
    auto* LSocket = dynamic_cast<TIdIOHandlerSocket*>(LHandler.get());
    QZV_ASSERT(LSocket);
    LSocket->Open();
    if (!AcceptConnection(LSocket, ASocket, AListenerThread)) return nullptr;
    LSocket->AfterAccept();
    return LHandler.release();
}

TIdServerIOHandlerStack::TIdServerIOHandlerStack(TComponent* AOwner) : TIdServerIOHandlerSocket(AOwner) {
    FIOHandlerSocketClass = TIdIOHandlerClass::Of<TIdIOHandlerStack>();
}

TIdIOHandler* TIdServerIOHandlerStack::MakeClientIOHandler(TIdYarn*) { return new TIdIOHandlerStack(nullptr); }

//--- Listener threads ------------------------------------------------------------------------

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding)
    : TIdThread(true, true, String()), FBinding(ABinding), FServer(AServer) {}

void TIdListenerThread::Terminate() {
    // The base call comes first, so a thread woken by the event finds its termination already
    // requested.
    TIdThread::Terminate();
    FWake.SetEvent();
}

void TIdListenerThread::Pause(uint32_t AMSec) { FWake.WaitFor(AMSec); }

void TIdListenerThread::AfterRun() { FBinding->CloseSocket(); }

void TIdListenerThread::RunStarting() {
    TIdThread::RunStarting();
    if (OnBeforeRun) OnBeforeRun(this);
}

// The yarn is taken before the accept, so a client is not accepted until there is something to run
// it on. Ownership moves along the way: the I/O handler goes to the connection, the connection to
// the context, and the context to the yarn's thread. The locals record how far this got, and the
// catch block uses them to undo it.
void TIdListenerThread::Run() {
    QZV_ASSERT(FServer);
    QZV_ASSERT(FServer->IOHandler());
    TIdScheduler* LScheduler = FServer->Scheduler();
    TIdYarn* LYarn = nullptr;
    TIdTCPConnection* LConnection = nullptr;
    TIdServerContext* LContext = nullptr;
    bool LContextStarted = false;
    try {
        try {
            LYarn = LScheduler->AcquireYarn();
        } catch (...) {
            // The connection waits in the backlog; asking again at once
            // would only spin.
            FWake.WaitFor(KRefusedYarnPauseMs);
            throw;
        }
        TIdIOHandler* LIOHandler = FServer->IOHandler()->Accept(FBinding, this, LYarn);
        if (!LIOHandler) {
            Stop();
            // A yarn no context runs on goes back at once.
            LScheduler->TerminateYarn(LYarn);
            return;
        }
        LConnection = FServer->NewConnection();
        LConnection->SetIOHandler(LIOHandler);
        LConnection->SetManagedIOHandler(true);
        // The limit is read once, so both tests use the same value even if another thread changes
        // it meanwhile. With a limit of 100, a list of 99 contexts lets the connection in and a
        // list of 100 turns it away. Contexts join the list in TaskBeforeRun, so the count covers
        // those that have begun to run.
        const int32_t LMax = FServer->MaxConnections();
        if (LMax > 0 && !FServer->Contexts()->IsCountLessThan(static_cast<uint32_t>(LMax))) {
            // The hook runs while the connection is still open, so an override can write a refusal
            // to the client before the disconnect.
            FServer->MaxConnectionsReached(LIOHandler);
            LConnection->Disconnect();
            // The pointer is cleared as well as freed, because an exception from the next call
            // would reach the catch block, which frees LConnection too.
            FreeAndNil(LConnection);
            LScheduler->TerminateYarn(LYarn);
            return;
        }
        LContext = FServer->NewContext(LConnection, LYarn);
        FServer->FireContextCreated(LContext);
        LContextStarted = true;  // from here on the yarn's thread owns the context
        LScheduler->StartYarn(LYarn, LContext);
    } catch (Exception& E) {
        if (LContext) {
            // The context gives up the connection first, because the connection is freed
            // separately below. Without this, freeing an unstarted context would free the
            // connection in its destructor and the later Free would do it again.
            LContext->SetOwnsConnection(false);
            if (!LContextStarted) qzv::Free(LContext);
        }
        qzv::Free(LConnection);
        if (LYarn) LScheduler->TerminateYarn(LYarn);
        // A stop that ended a wait is no error of the listener.
        if (!dynamic_cast<EAbort*>(&E) && !Stopped()) FServer->FireListenException(this, E);
    }
}

//--- TIdCustomTCPServer ------------------------------------------------------------------------------

TIdCustomTCPServer::TIdCustomTCPServer(TComponent* AOwner)
    : TIdComponent(AOwner),
      FBindings(new TIdSocketHandles(this)),
      FContextClass(ServerContextClass<TIdServerContext>()),
      FListenerThreads(new TThreadList()),
      FContexts(std::make_unique<TIdThreadSafeObjectList>()) {}

TIdCustomTCPServer::~TIdCustomTCPServer() = default;

void TIdCustomTCPServer::BeforeDestruction() {
    // The stop belongs here and not in the destructor: SetActive reaches virtual steps such as
    // StopServer and EndContext, and in a base class destructor the overrides of derived classes
    // would no longer be called.
    SetActive(false);
    SetIOHandler(nullptr);
    TIdComponent::BeforeDestruction();
}

void TIdCustomTCPServer::SetActive(bool AValue) {
    if (InDesignState() || InLoadingState()) {
        FActive.store(AValue);
        return;
    }
    if (AValue == Active()) return;
    if (AValue) {
        ValidateCanActivate();
        try {
            StartServer();
        } catch (...) {
            // The flag is still false after a failed start, and SetActive(false) would return at
            // its equality test. Setting it to true first makes that call run StopServer, which
            // cleans up whatever part had started.
            FActive.store(true);
            SetActive(false);
            throw;
        }
        // The flag is set only after StartServer has returned, since SetScheduler refuses a change
        // while active and StartServer uses it to install the implicit scheduler.
        FActive.store(true);
    } else {
        // The flag is cleared before the stop for the same reason: ReleaseImplicitScheduler calls
        // SetScheduler(nullptr), which would throw while the server still counted as active.
        FActive.store(false);
        StopServer();
    }
}

void TIdCustomTCPServer::Loaded() {
    TIdComponent::Loaded();
    if (Active()) {
        // The stored value is taken back to false, or SetActive(true) would see no change and
        // start nothing.
        FActive.store(false);
        SetActive(true);
    }
}

void TIdCustomTCPServer::SetBindings(const TIdSocketHandles& AValue) { FBindings->Assign(AValue); }

void TIdCustomTCPServer::SetScheduler(TIdScheduler* AValue) {
    if (AValue == FScheduler) return;
    if (Active()) throw EIdException(RSCannotChangeSchedulerWhileActive);
    TIdScheduler* LOld = FScheduler;
    const bool LWasImplicit = FImplicitScheduler;
    // The fields are cleared before the old scheduler is freed, so nothing called during its
    // destruction can reach it through this server. A scheduler set from outside is only let go;
    // an implicit one is freed.
    FScheduler = nullptr;
    FImplicitScheduler = false;
    if (LOld) {
        RemoveFreeNotification(LOld);
        if (FIOHandler && FIOHandler->Scheduler() == LOld) FIOHandler->SetScheduler(nullptr);
        if (LWasImplicit) LOld->Free();
    }
    FScheduler = AValue;
    if (FScheduler) FreeNotification(FScheduler);
    if (FIOHandler) FIOHandler->SetScheduler(FScheduler);
}

void TIdCustomTCPServer::SetIOHandler(TIdServerIOHandler* AValue) {
    if (AValue == FIOHandler) return;
    TIdServerIOHandler* LOld = FIOHandler;
    const bool LWasImplicit = FImplicitIOHandler;
    FIOHandler = nullptr;
    FImplicitIOHandler = false;
    if (LOld) {
        RemoveFreeNotification(LOld);
        if (LWasImplicit) LOld->Free();
    }
    FIOHandler = AValue;
    if (FIOHandler) {
        FreeNotification(FIOHandler);
        FIOHandler->SetScheduler(FScheduler);
    }
}

void TIdCustomTCPServer::SetIntercept(TIdServerIntercept* AValue) {
    if (AValue == FIntercept) return;
    if (FIntercept) RemoveFreeNotification(FIntercept);
    FIntercept = AValue;
    if (FIntercept) FreeNotification(FIntercept);
}

// A component freed elsewhere is forgotten here. The implicit flags go with the pointers, so a
// component set later is not taken for one the server made and must free.
void TIdCustomTCPServer::Notification(TComponent* AComponent, TOperation AOperation) {
    if (AOperation == opRemove) {
        if (AComponent == FScheduler) {
            FScheduler = nullptr;
            FImplicitScheduler = false;
        }
        if (AComponent == FIntercept) FIntercept = nullptr;
        if (AComponent == FIOHandler) {
            FIOHandler = nullptr;
            FImplicitIOHandler = false;
        }
    }
    TIdComponent::Notification(AComponent, AOperation);
}

//--- Events -------------------------------------------------------------------------------------------

TIdServerContext* TIdCustomTCPServer::NewContext(TIdTCPConnection* AConnection, TIdYarn* AYarn) {
    TIdServerContext* LContext = FContextClass(AConnection, AYarn, FContexts.get());
    LContext->SetServer(this);
    // The hooks hold a bare pointer to the server, so contexts must have ended before it is
    // destroyed. BeforeDestruction sees to that through StopServer.
    LContext->OnBeforeRun = [this](TIdContext* C) { ContextStarted(C); };
    LContext->OnRun = [this](TIdContext* C) { return ExecuteContext(C); };
    LContext->OnAfterRun = [this](TIdContext* C) { ContextEnded(C); };
    LContext->OnException = [this](TIdContext* C, Exception& E) { FireException(C, E); };
    return LContext;
}

void TIdCustomTCPServer::FireContextCreated(TIdContext* AContext) {
    if (OnContextCreated) OnContextCreated(AContext);
}

void TIdCustomTCPServer::ContextStarted(TIdContext* AContext) {
    TIdTCPConnection* LConnection = AContext->Connection();
    // The intercept is attached before OnConnect, so data the connect handler exchanges already
    // passes through it. Accept may return null, and then the connection runs without one.
    if (FIntercept && LConnection && LConnection->IOHandler()) {
        TIdConnectionIntercept* LIntercept = FIntercept->Accept(LConnection);
        LConnection->IOHandler()->SetIntercept(LIntercept);
        if (LIntercept) LIntercept->Connect(LConnection);
    }
    DoConnectEvent(AContext);
}

void TIdCustomTCPServer::ContextEnded(TIdContext* AContext) {
    // OnDisconnect fires while the intercept is still attached. After that the intercept is
    // disconnected, detached and freed in that order, so the I/O handler is not left with a
    // pointer to a freed object.
    FireDisconnect(AContext);
    TIdTCPConnection* LConnection = AContext->Connection();
    TIdIOHandler* LIOHandler = LConnection ? LConnection->IOHandler() : nullptr;
    if (LIOHandler && LIOHandler->Intercept()) {
        TIdConnectionIntercept* LIntercept = LIOHandler->Intercept();
        LIntercept->Disconnect();
        LIOHandler->SetIntercept(nullptr);
        LIntercept->Free();
    }
}

TIdTCPConnection* TIdCustomTCPServer::NewConnection() { return new TIdTCPConnection(nullptr); }

void TIdCustomTCPServer::FireBeforeBind(TIdSocketHandle* AHandle) {
    if (OnBeforeBind) OnBeforeBind(AHandle);
}

void TIdCustomTCPServer::FireAfterBind() {
    if (OnAfterBind) OnAfterBind(this);
}

void TIdCustomTCPServer::FireBeforeListenerRun(TIdThread* AThread) {
    if (OnBeforeListenerRun) OnBeforeListenerRun(AThread);
}

void TIdCustomTCPServer::DoConnectEvent(TIdContext* AContext) {
    if (OnConnect) OnConnect(AContext);
}

void TIdCustomTCPServer::FireDisconnect(TIdContext* AContext) {
    if (OnDisconnect) OnDisconnect(AContext);
}

void TIdCustomTCPServer::FireException(TIdContext* AContext, Exception& AException) {
    if (OnException) OnException(AContext, AException);
}

bool TIdCustomTCPServer::ExecuteContext(TIdContext* AContext) {
    if (OnExecute) OnExecute(AContext);
    return AContext && AContext->Connection() && AContext->Connection()->Connected();
}

void TIdCustomTCPServer::FireListenException(TIdListenerThread* AThread, Exception& AException) {
    if (OnListenException) OnListenException(AThread, AException);
}

void TIdCustomTCPServer::EndContext(TIdContext* AContext) { AContext->Connection()->Disconnect(false); }

void TIdCustomTCPServer::SendGreetingReply(TIdContext* AContext, TIdReply* AGreeting) {
    AContext->Connection()->IOHandler()->Write(AGreeting->FormattedReply());
}

//--- Starting and stopping ----------------------------------------------------------------------------

bool TIdCustomTCPServer::SchedulerIsEngine() const {
    // The test compares the class name exactly, so a descendant of the engine's scheduler that has
    // its own name gets listener threads instead.
    return FScheduler && FScheduler->ClassName() == RSSchedulerOfIOClassName;
}

void TIdCustomTCPServer::StartServer() {
    // Without bindings the server listens on the default one plus one for the other IP version, if
    // the system supports it. For example, a first binding of IPv4 on a system with IPv6 gives two
    // bindings and so two listener threads.
    if (FBindings->Count() == 0) {
        TIdSocketHandle* LFirst = FBindings->Add();
        if (LFirst->IPVersion() == Id_IPv4) {
            if (GStack()->SupportsIPv6()) FBindings->Add()->SetIPVersion(Id_IPv6);
        } else if (GStack()->SupportsIPv4()) {
            FBindings->Add()->SetIPVersion(Id_IPv4);
        }
    }
    if (!FIOHandler) {
        SetIOHandler(new TIdServerIOHandlerStack(this));
        // The flag is set after the setter, because SetIOHandler resets it to false. The implicit
        // scheduler below follows the same order.
        FImplicitIOHandler = true;
    }
    FIOHandler->Init();
    if (!FScheduler) {
        auto* LScheduler = new TIdSchedulerOfThreadDefault(this);
        SetScheduler(LScheduler);
        FImplicitScheduler = true;
        LScheduler->SetName(Name() + "Scheduler");
    }
    FScheduler->Init();
    if (SchedulerIsEngine()) {
        StartEngineListening();
    } else {
        StartListening();
    }
}

void TIdCustomTCPServer::StartListening() {
    TThreadListLock LThreads(*FListenerThreads);
    const int32_t LFirst = LThreads->Count();
    int32_t LBound = 0;
    for (int32_t I = LFirst; I < FBindings->Count(); ++I) {
        TIdSocketHandle* LBinding = FBindings->GetItem(I);
        try {
            LBinding->AllocateSocket();
            if (FReuseSocket != rsOSDependent) LBinding->SetReuseSocket(FReuseSocket);
            FireBeforeBind(LBinding);
            LBinding->Bind();
            LBinding->SetUseNagle(FUseNagle);
            ++LBound;
        } catch (...) {
            // The failing binding is included, since its socket may already be allocated. If the
            // bind at index 2 fails with no threads running, the sockets 0, 1 and 2 are closed;
            // bindings that already have a listener lie below LFirst and stay open.
            for (int32_t J = LFirst; J <= I; ++J) FBindings->GetItem(J)->CloseSocket();
            throw;
        }
    }
    if (LBound > 0) FireAfterBind();
    const String LBase = Name().empty() ? String(RSTCPServerDefaultName) : Name();
    for (int32_t I = LThreads->Count(); I < FBindings->Count(); ++I) {
        TIdSocketHandle* LBinding = FBindings->GetItem(I);
        TOwned<TIdListenerThread> LThread;
        try {
            LBinding->Listen(FListenQueue);
            LThread.reset(new TIdListenerThread(this, LBinding));
            LThread->SetName(LBase + RSListenerThreadName + IntToStr(I + 1));
            LThread->OnBeforeRun = [this](TIdThread* AThread) { FireBeforeListenerRun(AThread); };
            LThread->SetPriority(tpHighest);
            // The thread joins the list before it starts, so StopListening can find it once it
            // runs. Until the release below, a failure still frees it through LThread.
            LThreads->Add(LThread.get());
        } catch (...) {
            LBinding->CloseSocket();
            throw;
        }
        LThread.release()->Start();
    }
}

void TIdCustomTCPServer::StopListening() {
    TThreadListLock LThreads(*FListenerThreads);
    while (LThreads->Count() > 0) {
        auto* LThread = static_cast<TIdListenerThread*>(LThreads->Items(0));
        // Termination is requested before the socket is closed, so a wait that the close breaks
        // off is seen as a stop and not reported as a listen error. The object is freed only after
        // WaitFor, when the thread no longer uses it. The list lock is held throughout, so code on
        // a listener thread must not wait for that lock.
        LThread->Terminate();
        LThread->Binding()->CloseSocket();
        LThread->WaitFor();
        LThreads->Delete(0);
        LThread->Free();
    }
}

void TIdCustomTCPServer::StopServer() {
    if (SchedulerIsEngine()) {
        StopEngineListening();
    } else {
        StopListening();
    }
    bool LEnded = false;
    try {
        {
            // The lock covers only the disconnecting and must be released before the yarns are
            // terminated: contexts that end remove themselves from this same list, and the stop
            // would otherwise wait for threads that wait for it.
            TThreadListLock LContexts(*FContexts);
            for (int32_t I = 0; I < LContexts->Count(); ++I) {
                auto* LContext = static_cast<TIdContext*>(LContexts->Items(I));
                QZV_ASSERT(LContext && LContext->Connection());
                EndContext(LContext);
            }
        }
        if (FScheduler) FScheduler->TerminateAllYarns();
        LEnded = true;
    } catch (...) {
        ReleaseImplicitScheduler();
        throw;
    }
    ReleaseImplicitScheduler();
    if (LEnded && FIOHandler) FIOHandler->Shutdown();
}

void TIdCustomTCPServer::ReleaseImplicitScheduler() {
    // An implicit scheduler lasts for one run, and the next start makes a new one. An implicit I/O
    // handler is kept across stops until it is replaced or the server is destroyed.
    if (FImplicitScheduler) SetScheduler(nullptr);
}

void TIdCustomTCPServer::StartEngineListening() {
    try {
        for (int32_t I = 0; I < FBindings->Count(); ++I) {
            TIdSocketHandle* LBinding = FBindings->GetItem(I);
            LBinding->SetIO(true);
            LBinding->AllocateSocket();
            if (FReuseSocket != rsOSDependent) LBinding->SetReuseSocket(FReuseSocket);
            FireBeforeBind(LBinding);
            LBinding->Bind();
            LBinding->SetUseNagle(FUseNagle);
        }
        // As in StartListening, all bindings are bound before the event fires and before one of
        // them listens. The I/O handler learns its server before its first Listen call, so it is
        // known by the time connections can arrive.
        FireAfterBind();
        FIOHandler->SetServer(this);
        for (int32_t I = 0; I < FBindings->Count(); ++I) {
            TIdSocketHandle* LBinding = FBindings->GetItem(I);
            LBinding->Listen(FListenQueue);
            FIOHandler->Listen(LBinding);
        }
    } catch (...) {
        for (int32_t I = 0; I < FBindings->Count(); ++I) FBindings->GetItem(I)->CloseSocket();
        throw;
    }
}

void TIdCustomTCPServer::StopEngineListening() {
    // The I/O handler stops listening before the sockets it listens on are closed.
    if (FIOHandler) FIOHandler->StopListening();
    for (int32_t I = 0; I < FBindings->Count(); ++I) FBindings->GetItem(I)->CloseSocket();
}

}  // namespace qzv
