// The I/O engine: a few threads that take completions and run the tasks of
// many connections, with an optional pool of work-operation threads that
// the tasks are handed to instead. The completion-port engines
// (qzvNet_IOHandler_IO_IOCP) fill its abstract steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/core/qzvIdBaseComponent.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/threads/qzvIdThread.h"
#include "platform/win/Windows.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Classes.h"
#include "websocket/engine/qzvNet_IOHandler_IO_WorkOpThread.h"

namespace qzv {

// The most threads one wait on their handles can take.
inline constexpr int32_t KqzvEngineMaxThreads = 64;
inline constexpr const char* RSqzvEngineThreadName = "Thread_IO ";

class TqzvNet_IO_Engine;

// One engine thread: one engine step per pass; it ends when the step says
// so. An exception goes to OnException when it is assigned (the engine
// always assigns it) and the thread goes on.
class TqzvNet_IO_EngineThread : public TIdThread {
public:
    // Running and looping (through TIdThread::Create).
    TqzvNet_IO_EngineThread(TqzvNet_IO_Engine* AOwner, const String& AName);

    TqzvNet_IO_Engine* ChainEngine() const { return FChainEngine; }

protected:
    void Run() override;

private:
    TqzvNet_IO_Engine* FChainEngine;
};

class TqzvNet_IO_Engine : public TIdBaseComponent {
public:
    explicit TqzvNet_IO_Engine(TComponent* AOwner = nullptr);
    ~TqzvNet_IO_Engine() override;
    // Finalize.
    void BeforeDestruction() override;

    // Starts the engine: the port, the engine threads, the work-operation
    // pool. Nothing while designed.
    void Initialize();
    // Stops it: completions still arriving are dropped, each engine thread
    // ends on a stop of its own (waited for at most the engine's time-out),
    // the pool ends, the threads are freed.
    void Finalize();
    // One engine step; False tells the calling thread to end.
    bool Execute() { return ProcessCompletion(); }

    // Puts one listening socket under the engine.
    virtual void ListenSocket(TqzvNet_IO_ListeningSocket* aSocket) = 0;
    // Called by a connection handler before it closes its socket.
    virtual void SocketBeforeClose(TIdIOHandlerSocket* aIOHandler) = 0;

    // 1 to 64: above 64 reads as 64, 0 or less as 1.
    int32_t Threads() const;
    void SetThreads(int32_t AValue) { FThreads = AValue; }
    // 0: tasks run on the engine threads.
    int32_t WorkOpThreads() const { return FWorkOpThreads; }
    void SetWorkOpThreads(int32_t AValue) { FWorkOpThreads = AValue; }
    bool StopListening() const { return FStopListening.load(std::memory_order_acquire); }
    void SetStopListening(bool AValue) { FStopListening.store(AValue, std::memory_order_release); }
    win::HANDLE CompletionPort() const { return FCompletionPort.load(std::memory_order_acquire); }
    // The work-operation pool; null until it is made.
    TqzvNet_IO_WorkOpThreads* WorkOps() const { return FWorkOps.get(); }
    // The engine threads' handles (waitable), one per running thread.
    const std::vector<win::HANDLE>& ThreadHandles() const { return FThreadHandles; }

    TIdExceptionThreadEvent OnException;
    TqzvOnTerminateYarnEvent OnTerminateYarn;

protected:
    friend class TqzvNet_IO_EngineThread;

    virtual void InitializeEngine() = 0;
    virtual void FinalizeEngine() = 0;
    // The pool's report that a queued task has run.
    virtual void WorkOpDone(TIdIOHandlerSocket* aIOHandler, bool Result) = 0;
    // DoException.
    virtual void HandleThreadException(TIdThread* AThread, Exception& AException);
    // One engine step.
    virtual bool ProcessCompletion() = 0;
    // Fires OnException.
    virtual void DoException(TIdThread* AThread, Exception& AException);
    // Fires OnTerminateYarn with the engine as Sender.
    virtual void DoTerminateYarn(TIdYarn* AYarn);

    void SetCompletionPort(win::HANDLE AValue) { FCompletionPort.store(AValue, std::memory_order_release); }
    const std::vector<TqzvNet_IO_EngineThread*>& EngineThreads() const { return FThreadList; }

private:
    TOwned<TqzvNet_IO_WorkOpThreads> FWorkOps;
    int32_t FThreads = 0;
    int32_t FWorkOpThreads = 0;
    std::vector<TqzvNet_IO_EngineThread*> FThreadList;
    std::vector<win::HANDLE> FThreadHandles;
    std::atomic<bool> FStopListening{false};
    std::atomic<win::HANDLE> FCompletionPort{nullptr};
};

}  // namespace qzv
