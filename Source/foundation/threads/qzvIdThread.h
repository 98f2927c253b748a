// Loop threads of the network library. A TIdThread runs a before-run step,
// then Run again and again (or once), then an after-run step, and can be
// stopped (terminated or suspended), started again, terminated for good and
// waited for. A TIdThreadWithTask runs one task that way.
//
// No thread starts inside a constructor: Create<T>(...) constructs and then
// starts a thread that was not created suspended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/core/qzvIdThreadSafe.h"
#include "foundation/threads/qzvIdTask.h"
#include "platform/rtl/Threads.h"

namespace qzv {

inline constexpr const char* RSThreadTerminateAndWaitFor =
    "Cannot call TerminateAndWaitFor on FreeAndTerminate threads";
// The debug name of a thread that was given none.
inline constexpr const char* RSUnnamedThread = "IdThread (unknown)";

QZV_DECLARE_EXCEPTION(EIdThreadException, EIdException);
QZV_DECLARE_EXCEPTION_MSG(EIdThreadTerminateAndWaitFor, EIdThreadException, RSThreadTerminateAndWaitFor);

enum TIdThreadStopMode : uint8_t { smTerminate, smSuspend };
enum TIdThreadOption : uint8_t { itoStopped, itoReqCleanup, itoDataOwner, itoTag };
using TIdThreadOptions = TSet<TIdThreadOption>;

class TIdThread;
using TIdExceptionThreadEvent = std::function<void(TIdThread* AThread, Exception& AException)>;
using TIdNotifyThreadEvent = std::function<void(TIdThread* AThread)>;

// How many TIdThread objects exist in the process: raised by every
// constructor, lowered at the end of every destructor. Made at start-up and
// never freed.
TIdThreadSafeInteger& IdThreadCount();

class TIdThread : public TThread {
public:
    // Options: itoDataOwner, and itoStopped when created suspended.
    TIdThread(bool ACreateSuspended = true, bool ALoop = true, const String& AName = String());
    // Lowers the thread count once the lock is free and gone.
    ~TIdThread() override;
    // Ends the system thread (waits for it unless called on it), cleans up
    // after a run left unfinished, frees the yarn and an owned Data.
    void BeforeDestruction() override;

    // Constructs a T and starts it unless it was created suspended.
    template <class T, class... A>
    static T* Create(A&&... AArgs) {
        T* LThread = new T(std::forward<A>(AArgs)...);
        if (!LThread->CreateSuspended()) {
            try {
                LThread->Start();
            } catch (...) {
                LThread->Free();
                throw;
            }
        }
        return LThread;
    }

    // Runs a stopped thread (a new cycle of before-run, run and after-run
    // follows); nothing for a running one. A terminated thread is woken so
    // that it can end.
    virtual void Start();
    // With smTerminate the thread ends after the current step; with
    // smSuspend it suspends itself at the top of its loop until Start. A
    // cycle that raises ends the same way (a suspending thread survives it).
    virtual void Stop();
    // Final: the loop ends after the current step. Any thread may call it.
    void Terminate() override;
    // Terminate, wake and wait. Raises EIdThreadTerminateAndWaitFor for a
    // thread that frees itself on termination.
    virtual void TerminateAndWaitFor();
    // Terminated, stopped or suspended; True during destruction, once the
    // lock is gone, without blocking.
    bool Stopped();

    // Runs AProc on the main thread and waits for it.
    void Synchronize(std::function<void()> AProc) { TThread::Synchronize(this, std::move(AProc)); }

    // Owned when Options hold itoDataOwner: freed after each run cycle.
    TObject* Data();
    void SetData(TObject* AValue);
    bool Loop() const { return FLoop.load(std::memory_order_acquire); }
    void SetLoop(bool AValue) { FLoop.store(AValue, std::memory_order_release); }
    String Name();
    void SetName(const String& AValue);
    TIdThreadStopMode StopMode() const { return FStopMode.load(std::memory_order_acquire); }
    void SetStopMode(TIdThreadStopMode AValue) { FStopMode.store(AValue, std::memory_order_release); }
    TIdThreadOptions Options();
    void SetOptions(const TIdThreadOptions& AValue);
    // Message and class name of the exception that ended the thread.
    String TerminatingException();
    String TerminatingExceptionClass();
    // Owned: freed in the clean-up step or with the thread.
    TIdYarn* Yarn() const { return FYarn.load(std::memory_order_acquire); }
    void SetYarn(TIdYarn* AValue) { FYarn.store(AValue, std::memory_order_release); }

    TIdExceptionThreadEvent OnException;
    TIdNotifyThreadEvent OnStopped;

protected:
    void Execute() override;

    virtual void AfterRun() {}
    virtual void ExecuteEnded() {}
    virtual void ExecuteStarting() {}
    virtual void RunStarting() {}
    // Clears itoReqCleanup, gives the yarn back to its scheduler (or frees
    // it) and frees an owned Data.
    virtual void CleanUpAfterRun();
    // Fires OnException.
    virtual void ReportException(Exception& AException);
    // Fires OnStopped.
    virtual void ReportStopped();
    // True lets the loop go on after Run raised AException.
    virtual bool ContinueAfterRunError(Exception&) { return false; }
    virtual void Run() = 0;

private:
    // Keeps the terminating exception's class and text, then reports it.
    void ReportTerminatingException(Exception& AException);

    // RunStarting, Run (repeated with Loop), AfterRun. What one of them
    // raises ends the cycle: the thread terminates, or with smSuspend it
    // stops (and suspends once the error is reported).
    void RunCycle();
    void EndCycleAfterError();
    void RunOnce();
    void IncludeOption(TIdThreadOption AOption);
    void ExcludeOption(TIdThreadOption AOption);
    bool HasOption(TIdThreadOption AOption);

    // Null once the destructor has let go of it.
    std::atomic<TIdCriticalSection*> FLock;
    TObject* FData = nullptr;
    std::atomic<bool> FLoop;
    String FName;
    std::atomic<TIdThreadStopMode> FStopMode{smTerminate};
    TIdThreadOptions FOptions;
    String FTerminatingException;
    String FTerminatingExceptionClass;
    std::atomic<TIdYarn*> FYarn{nullptr};
};

// Creates a thread with task (the thread class of a scheduler).
class TIdThreadWithTask;
using TIdThreadWithTaskClass = std::function<TIdThreadWithTask*(TIdTask* ATask, const String& AName)>;

class TIdThreadWithTask : public TIdThread {
public:
    // Always created suspended and looping.
    explicit TIdThreadWithTask(TIdTask* ATask = nullptr, const String& AName = String());
    // Ends the system thread, frees the task, then the rest.
    void BeforeDestruction() override;

    // The class reference of this class.
    static TIdThreadWithTaskClass Class();

    // Owned: setting another task frees the current one.
    TIdTask* Task() const { return FTask; }
    void SetTask(TIdTask* AValue);

protected:
    // The task's after-run step, then the base step.
    void AfterRun() override;
    // The base step, then the task's before-run step.
    void RunStarting() override;
    // OnException, then the task's exception step.
    void ReportException(Exception& AException) override;
    // The task's run step; the thread stops when it reports the task done.
    void Run() override;

private:
    TIdTask* FTask;
};

}  // namespace qzv
