// The server I/O handler on the I/O engine: a TCP server whose scheduler is
// the engine's listens through it, and it owns its listening sockets and
// its engine. Also what the TLS server handler shares with it.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/server/qzvIdCustomTCPServer.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Classes.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Engine.h"

namespace qzv {

inline constexpr const char* RSqzvSchedulerNotIO = "Scheduler not a IO scheduler";
// The server handlers' time-out when none is set, in milliseconds.
inline constexpr int32_t KqzvServerDefaultTimeOut = 10000;

//--- What both server handlers share ------------------------------------------------------------

// The listening sockets and the engine of a server handler, each made on
// first use by its owner's factory.
class TqzvNet_IO_ServerEngine {
public:
    using TMakeListeningSockets = std::function<TqzvNet_IO_ListeningSockets*()>;
    using TMakeEngine = std::function<TqzvNet_IO_Engine*()>;

    TqzvNet_IO_ServerEngine(TMakeListeningSockets AMakeListeningSockets, TMakeEngine AMakeEngine)
        : FMakeListeningSockets(std::move(AMakeListeningSockets)), FMakeEngine(std::move(AMakeEngine)) {}
    TqzvNet_IO_ServerEngine(const TqzvNet_IO_ServerEngine&) = delete;
    TqzvNet_IO_ServerEngine& operator=(const TqzvNet_IO_ServerEngine&) = delete;
    ~TqzvNet_IO_ServerEngine() { FreeAll(); }

    TqzvNet_IO_ListeningSockets* ListeningSockets();
    // Null until made.
    TqzvNet_IO_Engine* Engine() const { return FEngine.get(); }
    // Made (by the factory, set up), started and kept on first use.
    TqzvNet_IO_Engine* IOEngine();

    // The listening socket for ASocket, then AEngine listens on it.
    void Listen(TIdSocketHandle* ASocket, TqzvNet_IO_Engine* AEngine);
    // Completions from now on are dropped.
    void StopListening();
    void SetServer(TObject* AServer);
    // The engine (which stops it), then the listening sockets.
    void FreeAll();

private:
    TMakeListeningSockets FMakeListeningSockets;
    TMakeEngine FMakeEngine;
    TOwned<TqzvNet_IO_ListeningSockets> FListeningSockets;
    TOwned<TqzvNet_IO_Engine> FEngine;
};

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

//--- TqzvIdServerIOHandlerIO ------------------------------------------------------------------

class TqzvIdServerIOHandlerIO : public TIdServerIOHandler {
public:
    explicit TqzvIdServerIOHandlerIO(TComponent* AOwner = nullptr);
    ~TqzvIdServerIOHandlerIO() override;
    // Frees the engine and the listening sockets.
    void BeforeDestruction() override;

    // The listener-thread form of accepting: a handler of MakeIOHandler,
    // opened, takes the next connection on ASocket; null (the handler
    // freed) once the listener thread is stopped.
    TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread, TIdYarn* AYarn) override;
    // Through the engine: the listening socket for ASocket, then the
    // engine's ListenSocket.
    void Listen(TIdSocketHandle* ASocket) override;
    // The inherited step, then the engine drops what completes from now on.
    void StopListening() override;
    void SetServer(TObject* AValue) override;
    TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
    // Frees the engine (which stops it) and the listening sockets, then the
    // inherited step.
    void Shutdown() override;
    // Null or a TqzvIdSchedulerOfIO; any other raises "Scheduler not a IO
    // scheduler".
    void SetScheduler(TIdScheduler* AScheduler) override;

    // The connection's end, reported by its handler or the engine
    // (qzvNet_IO_EndYarn).
    virtual void EndYarn(TObject* Sender, TIdYarn* AYarn);

    // 0 or less reads as twice the processor count.
    int32_t Threads() const { return qzvNet_IO_ServerThreads(FThreads); }
    void SetThreads(int32_t AValue) { FThreads = AValue; }
    // Milliseconds; 0 or less reads as 10000.
    int32_t TimeOut() const { return FTimeOut > 0 ? FTimeOut : KqzvServerDefaultTimeOut; }
    void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }
    int32_t WorkOpThreads() const { return FWorkOpThreads; }
    void SetWorkOpThreads(int32_t AValue) { FWorkOpThreads = AValue; }
    // Made on first use.
    TqzvNet_IO_ListeningSockets* ListeningSockets() { return FEngine.ListeningSockets(); }
    // Null until the engine is made.
    TqzvNet_IO_Engine* Engine() const { return FEngine.Engine(); }

    TIdExceptionThreadEvent OnException;

protected:
    virtual TqzvNet_IO_Engine* CreateEngine() = 0;
    virtual TIdIOHandlerSocket* MakeIOHandler(TIdYarn* aYarn) = 0;
    // Made on first use with Threads, WorkOpThreads and the exception
    // report, then started.
    virtual TqzvNet_IO_Engine* GetIOEngine();
    // DoException.
    virtual void HandleEngineException(TIdThread* AThread, Exception& AException);
    // Fires OnException.
    virtual void DoException(TIdThread* AThread, Exception& AException);

private:
    TqzvNet_IO_ServerEngine FEngine;
    int32_t FThreads = 0;
    int32_t FTimeOut = 0;
    int32_t FWorkOpThreads = 0;
};

}  // namespace qzv
