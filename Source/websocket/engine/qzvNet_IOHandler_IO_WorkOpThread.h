// The engine's pool of work-operation threads: each connection is served by
// one of them for its whole life, its tasks run in the order they came.
// Each thread sleeps on its queue until work arrives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>

#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/threads/qzvIdThread.h"

namespace qzv {

inline constexpr const char* RSqzvWorkOpThreadName = "Thread WorkOp ";

using TqzvNet_IO_ExecuteTaskEvent = std::function<void(TObject* Sender, TIdIOHandlerSocket* aIOHandler, bool Result)>;

// Runs the queued tasks of its connections, one at a time, oldest first.
class TqzvNet_IO_WorkOpThread : public TIdThread {
public:
    TqzvNet_IO_WorkOpThread(bool ACreateSuspended, bool ALoop, const String& AName);
    // Ends the thread; queued tasks that never ran give their connection's
    // step back.
    void BeforeDestruction() override;
    // Also wakes the thread.
    void Terminate() override;

    // Appends the handler (not owned) and starts the thread when it is
    // stopped; False, and nothing queued, once the thread is terminated.
    bool AddWorkOp(TIdIOHandlerSocket* aIOHandler);
    // Handlers waiting or running.
    int32_t QueueCount();

    TqzvNet_IO_ExecuteTaskEvent OnExecuteTask;

protected:
    // Waits for work, runs the first queued handler's task, fires
    // OnExecuteTask with its result, then takes the handler off the queue.
    void Run() override;

private:
    TOwned<TqzvThreadList> FQueue;
    std::mutex FWakeLock;
    std::condition_variable FWake;
};

// The work-operation threads of one engine; owns them.
class TqzvNet_IO_WorkOpThreads : public TqzvThreadList {
public:
    // aThreads threads named "Thread WorkOp " followed by 0, 1, ...: created
    // suspended and looping, stop mode suspend, reporting through
    // DoExecuteTask.
    explicit TqzvNet_IO_WorkOpThreads(int32_t aThreads);
    // Terminates and frees the threads, the last first.
    void BeforeDestruction() override;

    // Clears Terminated.
    void Initialize() { FTerminated.store(false, std::memory_order_release); }
    // Sets Terminated and tells every thread to terminate.
    void Terminate();
    // Queues the handler on its connection's thread, chosen at random on the
    // connection's first work operation and kept in its yarn. False (nothing
    // queued) once the pool is terminated.
    bool AddWorkOp(TIdIOHandlerSocket* aIOHandler);

    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    int32_t ThreadCount() const { return FThreadCount; }
    TqzvNet_IO_WorkOpThread* Thread(int32_t AIndex);

    TqzvNet_IO_ExecuteTaskEvent OnExecuteTask;

protected:
    // Fires OnExecuteTask.
    virtual void DoExecuteTask(TObject* Sender, TIdIOHandlerSocket* aIOHandler, bool Result);

private:
    std::atomic<bool> FTerminated{false};
    int32_t FThreadCount;
    std::minstd_rand FRandom;
};

}  // namespace qzv
