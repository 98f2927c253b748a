// The threaded TCP server: it listens on a collection of bindings, one
// listener thread each; every accepted socket becomes a TIdTCPConnection
// wrapped in a context (a task), which the scheduler runs on a thread of
// its own (the default scheduler: one new thread per connection). The
// server I/O handler accepts and makes the connections' I/O handlers; the
// TLS server handlers derive from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/core/qzvIdComponent.h"
#include "foundation/core/qzvIdThreadSafe.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/io/qzvIdIntercept.h"
#include "foundation/sockets/qzvIdSocketHandle.h"
#include "foundation/tcp/qzvIdReply.h"
#include "foundation/tcp/qzvIdTCPConnection.h"
#include "foundation/threads/qzvIdScheduler.h"
#include "foundation/threads/qzvIdTask.h"
#include "foundation/threads/qzvIdThread.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace qzv {

inline constexpr const char* RSCannotChangeSchedulerWhileActive =
    "Cannot change the scheduler while the server is Active.";
// The thread name base of a server without a name.
inline constexpr const char* RSTCPServerDefaultName = "IdCustomTCPServer";
inline constexpr const char* RSListenerThreadName = " Listener #";
// The class name of the completion-port engine's scheduler.
inline constexpr const char* RSSchedulerOfIOClassName = "TqzvIdSchedulerOfIO";

class TIdContext;
class TIdCustomTCPServer;
class TIdListenerThread;
class TqzvNet_IO_ListeningSocket;

using TIdContextRun = std::function<bool(TIdContext* AContext)>;
using TIdContextEvent = std::function<void(TIdContext* AContext)>;
using TIdContextExceptionEvent = std::function<void(TIdContext* AContext, Exception& AException)>;

//--- Contexts ---------------------------------------------------------------------------

// The per-connection task: it joins the server's context list while it runs
// and owns its connection.
class TIdContext : public TIdTask {
public:
    TIdContext(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdThreadSafeObjectList* AList = nullptr);
    // Leaves the list (when still in one) and frees an owned connection.
    ~TIdContext() override;

    // The context will neither join nor leave the list.
    void RemoveFromList();

    TIdTCPConnection* Connection() const { return FConnection; }
    bool OwnsConnection() const { return FOwnsConnection; }
    void SetOwnsConnection(bool AValue) { FOwnsConnection = AValue; }
    // The socket of the connection's socket I/O handler; null without one.
    TIdSocketHandle* Binding() const;

    TIdContextRun OnRun;
    TIdContextEvent OnBeforeRun;
    TIdContextEvent OnAfterRun;
    TIdContextExceptionEvent OnException;

protected:
    // Joins the list, then OnBeforeRun.
    void TaskBeforeRun() override;
    // OnRun's answer; True when unassigned.
    bool TaskRun() override;
    // OnAfterRun, then leaves the list.
    void TaskAfterRun() override;
    void TaskException(Exception& AException) override;

private:
    std::atomic<TIdThreadSafeObjectList*> FContextList;
    TIdTCPConnection* FConnection;
    bool FOwnsConnection = true;
};

class TIdServerContext : public TIdContext {
public:
    using TIdContext::TIdContext;
    TIdCustomTCPServer* Server() const { return FServer; }
    void SetServer(TIdCustomTCPServer* AValue) { FServer = AValue; }

private:
    TIdCustomTCPServer* FServer = nullptr;
};

// Makes the server's contexts (the class reference of the context class).
using TIdServerContextClass =
    std::function<TIdServerContext*(TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdThreadSafeObjectList* AList)>;

template <class T>
TIdServerContextClass ServerContextClass() {
    return [](TIdTCPConnection* AConnection, TIdYarn* AYarn, TIdThreadSafeObjectList* AList) -> TIdServerContext* {
        return new T(AConnection, AYarn, AList);
    };
}

//--- Server I/O handlers --------------------------------------------------------------

// Waits for a connection on the listening ASocket and accepts it into
// AHandler's (opened) binding: whether one came. Every 250 ms the wait looks
// whether the listener was stopped, which ends it. While the system has no
// descriptor for a pending connection it pauses between tries.
bool AcceptConnection(TIdIOHandlerSocket* AHandler, TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread);

// Accepts connections for a server and makes their I/O handlers.
class TIdServerIOHandler : public TIdComponent {
public:
    using TIdComponent::TIdComponent;

    // The handler of a connection accepted on ASocket; null when the
    // listener stopped first. Null here.
    virtual TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread, TIdYarn* AYarn);
    virtual void Listen(TIdSocketHandle*) {}
    virtual void StopListening() {}
    virtual void SetServer(TObject* AValue) { FServer = AValue; }
    // A handler for a connection the server makes itself; null here.
    virtual TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn);
    // Prepares the handler when the server starts (a TLS handler loads its
    // library here and may raise).
    virtual void Init() {}
    virtual void Shutdown() {}
    virtual void SetScheduler(TIdScheduler* AScheduler);

    TIdScheduler* Scheduler() const { return FScheduler; }
    TObject* Server() const { return FServer; }

    TNotifyEvent OnSocketAccept;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    TIdScheduler* FScheduler = nullptr;
    TObject* FServer = nullptr;
};

class TIdServerIOHandlerSocket : public TIdServerIOHandler {
public:
    explicit TIdServerIOHandlerSocket(TComponent* AOwner = nullptr);

    // A handler of the client class, opened; every 250 ms it looks whether
    // the listener stopped, and takes the next pending connection into the
    // handler's binding, then runs the handler's after-accept step.
    TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread, TIdYarn* AYarn) override;

    const TIdIOHandlerClass& IOHandlerSocketClass() const { return FIOHandlerSocketClass; }

protected:
    TIdIOHandlerClass FIOHandlerSocketClass;
};

class TIdServerIOHandlerStack : public TIdServerIOHandlerSocket {
public:
    explicit TIdServerIOHandlerStack(TComponent* AOwner = nullptr);
    // A new stack handler without owner.
    TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
};

//--- Listener threads ---------------------------------------------------------------------

// Accepts connections on one binding, one per Run, until stopped.
class TIdListenerThread : public TIdThread {
public:
    // Suspended, looping, without a name.
    TIdListenerThread(TIdCustomTCPServer* AServer, TIdSocketHandle* ABinding);

    // Also ends a pause after a refused yarn at once.
    void Terminate() override;
    // Waits AMSec, or until the thread is terminated.
    void Pause(uint32_t AMSec);

    TIdSocketHandle* Binding() const { return FBinding; }
    TIdCustomTCPServer* Server() const { return FServer; }

    TIdNotifyThreadEvent OnBeforeRun;

protected:
    // Closes the binding.
    void AfterRun() override;
    // Fires OnBeforeRun.
    void RunStarting() override;
    // Accepts one connection and starts its context.
    void Run() override;

private:
    TIdSocketHandle* FBinding;
    TIdCustomTCPServer* FServer;
    TEvent FWake{true, false};
};

//--- The server ---------------------------------------------------------------------------------

using TIdServerThreadEvent = std::function<void(TIdContext* AContext)>;
using TIdServerThreadExceptionEvent = std::function<void(TIdContext* AContext, Exception& AException)>;
using TIdListenExceptionEvent = std::function<void(TIdListenerThread* AThread, Exception& AException)>;
using TIdSocketHandleEvent = std::function<void(TIdSocketHandle* AHandle)>;

class TIdCustomTCPServer : public TIdComponent {
public:
    explicit TIdCustomTCPServer(TComponent* AOwner = nullptr);
    ~TIdCustomTCPServer() override;
    // Stops the server and lets go of an implicit I/O handler.
    void BeforeDestruction() override;

    // True starts the server (on a failed start it is stopped again and the
    // exception goes on); False stops it: every connection is closed and
    // every connection thread has ended when it returns. While designed or
    // loaded the value is only stored.
    bool Active() const { return FActive.load(std::memory_order_acquire); }
    virtual void SetActive(bool AValue);
    // Binds every binding not yet listening (all under the listener list's
    // lock) and starts its listener thread.
    void StartListening();
    // Ends every listener thread (its binding closed) and frees it.
    void StopListening();
    // Starts a server that was made active while it was loaded.
    void Loaded() override;

    TIdSocketHandles* Bindings() const { return FBindings.get(); }
    virtual void SetBindings(const TIdSocketHandles& AValue);
    uint16_t DefaultPort() const { return FBindings->DefaultPort(); }
    virtual void SetDefaultPort(uint16_t AValue) { FBindings->SetDefaultPort(AValue); }
    TIdScheduler* Scheduler() const { return FScheduler; }
    // Raises EIdException "Cannot change the scheduler while the server is
    // Active." for another scheduler while active.
    virtual void SetScheduler(TIdScheduler* AValue);
    TIdServerIOHandler* IOHandler() const { return FIOHandler; }
    virtual void SetIOHandler(TIdServerIOHandler* AValue);
    TIdServerIntercept* Intercept() const { return FIntercept; }
    virtual void SetIntercept(TIdServerIntercept* AValue);
    bool ImplicitScheduler() const { return FImplicitScheduler; }
    bool ImplicitIOHandler() const { return FImplicitIOHandler; }
    const TIdServerContextClass& ContextClass() const { return FContextClass; }
    void SetContextClass(TIdServerContextClass AValue) { FContextClass = std::move(AValue); }
    TIdThreadSafeObjectList* Contexts() const { return FContexts.get(); }
    int32_t ListenQueue() const { return FListenQueue; }
    void SetListenQueue(int32_t AValue) { FListenQueue = AValue; }
    // 0: no limit.
    int32_t MaxConnections() const { return FMaxConnections.load(std::memory_order_acquire); }
    void SetMaxConnections(int32_t AValue) { FMaxConnections.store(AValue, std::memory_order_release); }
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
    // Milliseconds; stored only.
    int32_t TerminateWaitTime() const { return FTerminateWaitTime; }
    void SetTerminateWaitTime(int32_t AValue) { FTerminateWaitTime = AValue; }
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue) { FUseNagle = AValue; }

    // Called on the listener thread for a new context, before it starts.
    TIdServerThreadEvent OnContextCreated;
    // Called on the connection thread.
    TIdServerThreadEvent OnConnect;
    TIdServerThreadEvent OnDisconnect;
    // Called again and again while the connection lasts.
    TIdServerThreadEvent OnExecute;
    TIdServerThreadExceptionEvent OnException;
    TIdListenExceptionEvent OnListenException;
    TIdSocketHandleEvent OnBeforeBind;
    TNotifyEvent OnAfterBind;
    TIdNotifyThreadEvent OnBeforeListenerRun;

protected:
    // Both set connections up: one per listener thread, one per listening
    // socket of the completion-port engine.
    friend class TIdListenerThread;
    friend class TqzvNet_IO_ListeningSocket;

    virtual void ValidateCanActivate() {}
    // A context of ContextClass for a new connection on AYarn, its hooks
    // bound to the server's connected, execute, disconnected and exception
    // steps.
    TIdServerContext* NewContext(TIdTCPConnection* AConnection, TIdYarn* AYarn);
    virtual void FireContextCreated(TIdContext* AContext);
    // Attaches the server intercept's connection intercept, then OnConnect.
    virtual void ContextStarted(TIdContext* AContext);
    // OnDisconnect, then detaches and frees the connection intercept.
    virtual void ContextEnded(TIdContext* AContext);
    virtual TIdTCPConnection* NewConnection();
    virtual void FireBeforeBind(TIdSocketHandle* AHandle);
    virtual void FireAfterBind();
    virtual void FireBeforeListenerRun(TIdThread* AThread);
    virtual void DoConnectEvent(TIdContext* AContext);
    virtual void FireDisconnect(TIdContext* AContext);
    virtual void FireException(TIdContext* AContext, Exception& AException);
    // OnExecute; then whether the connection is still connected.
    virtual bool ExecuteContext(TIdContext* AContext);
    virtual void FireListenException(TIdListenerThread* AThread, Exception& AException);
    virtual void MaxConnectionsReached(TIdIOHandler*) {}
    // Disconnects the connection without notifying the peer.
    virtual void EndContext(TIdContext* AContext);
    virtual void SendGreetingReply(TIdContext* AContext, TIdReply* AGreeting);
    virtual void StartServer();
    virtual void StopServer();
    virtual void StartEngineListening();
    virtual void StopEngineListening();
    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    bool SchedulerIsEngine() const;
    void ReleaseImplicitScheduler();

    std::atomic<bool> FActive{false};
    TIdScheduler* FScheduler = nullptr;
    TOwned<TIdSocketHandles> FBindings;
    TIdServerContextClass FContextClass;
    bool FImplicitScheduler = false;
    bool FImplicitIOHandler = false;
    TIdServerIntercept* FIntercept = nullptr;
    TIdServerIOHandler* FIOHandler = nullptr;
    TOwned<TThreadList> FListenerThreads;
    int32_t FListenQueue = 15;
    std::atomic<int32_t> FMaxConnections{0};
    TIdReuseSocket FReuseSocket = rsOSDependent;
    int32_t FTerminateWaitTime = 5000;
    std::unique_ptr<TIdThreadSafeObjectList> FContexts;
    bool FUseNagle = true;
};

}  // namespace qzv
