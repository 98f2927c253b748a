// The server I/O handler on the I/O engine: a TCP server whose scheduler is
// the engine's listens through it, and it owns its listening sockets and
// its engine. The plain and the TLS server handler share that part; each
// stands on its own server I/O handler class.
#pragma once

#include <cstdint>

#include "foundation/server/qzvIdCustomTCPServer.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Classes.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Engine.h"

namespace qzv {

inline constexpr const char* RSqzvSchedulerNotIO = "Scheduler not a IO scheduler";
// The server handlers' time-out when none is set, in milliseconds.
inline constexpr int32_t KqzvServerDefaultTimeOut = 10000;

// 0 or less: twice the processor count.
int32_t qzvNet_IO_ServerThreads(int32_t AValue);
// Raises EIdException "Scheduler not a IO scheduler" for any scheduler but
// the engine's; null passes.
void qzvNet_IO_CheckScheduler(TIdScheduler* AScheduler);
// A connection's end reported to its server handler. A yarn that is no
// longer active is ignored, so the end may be reported more than once. On
// the thread in the connection's step (outside its task: the engine after
// a completion) the yarn ends at once. From inside the running task, or
// from any other thread, the end is only asked for: the thread in the
// step ends it, or the engine does when the connection's outstanding
// receive ends with its socket, so no connection is freed under a thread
// that still uses it.
void qzvNet_IO_EndYarn(TIdScheduler* AScheduler, TIdYarn* AYarn);

//--- What both server handlers share ------------------------------------------------------------

template <class TBase>
class TqzvNet_IO_ServerIOHandler_Common : public TBase {
public:
    explicit TqzvNet_IO_ServerIOHandler_Common(TComponent* AOwner = nullptr) : TBase(AOwner) {}
    // Frees the engine and the listening sockets.
    void BeforeDestruction() override {
        FreeEngine();
        TBase::BeforeDestruction();
    }

    // Through the engine: the listening socket for ASocket, then the
    // engine's ListenSocket.
    void Listen(TIdSocketHandle* ASocket) override { GetIOEngine()->ListenSocket(ListeningSockets()->AddSocket(ASocket)); }
    // The inherited step, then the engine drops what completes from now on.
    void StopListening() override {
        TBase::StopListening();
        if (FEngine) FEngine->SetStopListening(true);
    }
    void SetServer(TObject* AValue) override {
        TBase::SetServer(AValue);
        ListeningSockets()->SetServer(dynamic_cast<TIdCustomTCPServer*>(AValue));
    }
    // Frees the engine (which stops it) and the listening sockets, then the
    // inherited step.
    void Shutdown() override {
        FreeEngine();
        TBase::Shutdown();
    }
    // Null or a TqzvIdSchedulerOfIO; any other raises "Scheduler not a IO
    // scheduler".
    void SetScheduler(TIdScheduler* AScheduler) override {
        qzvNet_IO_CheckScheduler(AScheduler);
        TBase::SetScheduler(AScheduler);
    }

    // The connection's end, reported by its handler or the engine
    // (qzvNet_IO_EndYarn).
    virtual void EndYarn(TObject*, TIdYarn* AYarn) { qzvNet_IO_EndYarn(this->Scheduler(), AYarn); }

    // 0 or less reads as twice the processor count.
    int32_t Threads() const { return qzvNet_IO_ServerThreads(FThreads); }
    void SetThreads(int32_t AValue) { FThreads = AValue; }
    // Milliseconds; 0 or less reads as 10000.
    int32_t TimeOut() const { return FTimeOut > 0 ? FTimeOut : KqzvServerDefaultTimeOut; }
    void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }
    int32_t WorkOpThreads() const { return FWorkOpThreads; }
    void SetWorkOpThreads(int32_t AValue) { FWorkOpThreads = AValue; }
    // Made on first use.
    TqzvNet_IO_ListeningSockets* ListeningSockets() {
        if (!FListeningSockets) {
            FListeningSockets.reset(CreateListeningSockets());
            FListeningSockets->SetIOHandler(this);
        }
        return FListeningSockets.get();
    }
    // Null until the engine is made.
    TqzvNet_IO_Engine* Engine() const { return FEngine.get(); }

    TIdExceptionThreadEvent OnException;

protected:
    virtual TqzvNet_IO_Engine* CreateEngine() = 0;
    // The list kind of the handler (the item factory it brings).
    virtual TqzvNet_IO_ListeningSockets* CreateListeningSockets() = 0;
    // Made on first use with Threads, WorkOpThreads and the exception
    // report, then started.
    virtual TqzvNet_IO_Engine* GetIOEngine() {
        if (!FEngine) {
            TOwned<TqzvNet_IO_Engine> LEngine(CreateEngine());
            LEngine->SetThreads(Threads());
            LEngine->SetWorkOpThreads(WorkOpThreads());
            LEngine->OnException = [this](TIdThread* AThread, Exception& E) { HandleEngineException(AThread, E); };
            LEngine->Initialize();
            FEngine = std::move(LEngine);
        }
        return FEngine.get();
    }
    // DoException.
    virtual void HandleEngineException(TIdThread* AThread, Exception& AException) { DoException(AThread, AException); }
    // Fires OnException.
    virtual void DoException(TIdThread* AThread, Exception& AException) {
        if (OnException) OnException(AThread, AException);
    }

    // The engine first: its threads may still use a listening socket.
    void FreeEngine() {
        FEngine.reset();
        FListeningSockets.reset();
    }

private:
    TOwned<TqzvNet_IO_ListeningSockets> FListeningSockets;
    TOwned<TqzvNet_IO_Engine> FEngine;
    int32_t FThreads = 0;
    int32_t FTimeOut = 0;
    int32_t FWorkOpThreads = 0;
};

//--- TqzvIdServerIOHandlerIO ------------------------------------------------------------------

class TqzvIdServerIOHandlerIO : public TqzvNet_IO_ServerIOHandler_Common<TIdServerIOHandler> {
public:
    using TqzvNet_IO_ServerIOHandler_Common::TqzvNet_IO_ServerIOHandler_Common;

    // The listener-thread form of accepting: a handler of MakeIOHandler,
    // opened, takes the next connection on ASocket; null (the handler
    // freed) once the listener thread is stopped.
    TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread, TIdYarn* AYarn) override;
    TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override { return MakeIOHandler(AYarn); }

protected:
    virtual TIdIOHandlerSocket* MakeIOHandler(TIdYarn* aYarn) = 0;
    // Plain listening sockets, reporting connection ends to EndYarn.
    TqzvNet_IO_ListeningSockets* CreateListeningSockets() override;
};

}  // namespace qzv
