#include "foundation/threads/qzvIdThread.h"

#include "foundation/threads/qzvIdSchedulerOfThread.h"

namespace qzv {

//--- Process-wide thread count ---------------------------------------------------------

TIdThreadSafeInteger& IdThreadCount() {
    // Never freed: threads that free themselves may still end after the
    // unit's statics are gone.
    static TIdThreadSafeInteger* LCount = [] {
        auto* L = new TIdThreadSafeInteger();
        RegisterExpectedLeak(L);
        return L;
    }();
    return *LCount;
}

namespace {

// Made at start-up, as the first thread may be made on any thread.
[[maybe_unused]] TIdThreadSafeInteger& GThreadCountAtStartUp = IdThreadCount();

// Holds a thread's lock for a scope.
class TThreadLock {
public:
    explicit TThreadLock(std::atomic<TIdCriticalSection*>& ALock) : FLock(ALock.load(std::memory_order_acquire)) {
        QZV_ASSERT(FLock);
        FLock->Enter();
    }
    TThreadLock(const TThreadLock&) = delete;
    TThreadLock& operator=(const TThreadLock&) = delete;
    ~TThreadLock() { FLock->Leave(); }

private:
    TIdCriticalSection* FLock;
};

template <class T>
T ReadLocked(std::atomic<TIdCriticalSection*>& ALock, const T& AField) {
    TThreadLock L(ALock);
    return AField;
}

template <class T>
void WriteLocked(std::atomic<TIdCriticalSection*>& ALock, T& VField, const T& AValue) {
    TThreadLock L(ALock);
    VField = AValue;
}

}  // namespace

//--- TIdThread -------------------------------------------------------------------------

TIdThread::TIdThread(bool ACreateSuspended, bool ALoop, const String& AName)
    : TThread(ACreateSuspended), FLock(new TIdCriticalSection()), FLoop(ALoop), FName(AName) {
    FOptions.Include(itoDataOwner);
    if (ACreateSuspended) FOptions.Include(itoStopped);
    IdThreadCount().Increment();
}

TIdThread::~TIdThread() {
    // Entered and left once, so that no other thread still holds it.
    TIdCriticalSection* LLock = FLock.load(std::memory_order_acquire);
    LLock->Enter();
    LLock->Leave();
    FLock.store(nullptr, std::memory_order_release);
    delete LLock;
    IdThreadCount().Decrement();
}

void TIdThread::BeforeDestruction() {
    TThread::BeforeDestruction();
    if (HasOption(itoReqCleanup)) CleanUpAfterRun();
    TIdYarn* LYarn = FYarn.exchange(nullptr, std::memory_order_acq_rel);
    // The yarn goes back to its scheduler, which must not reach for this
    // thread any more.
    if (auto* LOfThread = dynamic_cast<TIdYarnOfThread*>(LYarn)) LOfThread->ReleaseThread();
    ::qzv::Free(LYarn);
    TObject* LData = nullptr;
    {
        TThreadLock L(FLock);
        if (FOptions.Contains(itoDataOwner)) std::swap(LData, FData);
    }
    ::qzv::Free(LData);
}

void TIdThread::Start() {
    TThreadLock L(FLock);
    if (!Stopped()) return;
    if (Terminated())
        FOptions.Include(itoStopped);
    else
        FOptions.Exclude(itoStopped);
    TThread::Start();
}

void TIdThread::Stop() {
    TThreadLock L(FLock);
    if (Stopped()) return;
    if (StopMode() == smTerminate) Terminate();
    FOptions.Include(itoStopped);
}

void TIdThread::Terminate() {
    TThreadLock L(FLock);
    FOptions.Include(itoStopped);
    TThread::Terminate();
}

void TIdThread::TerminateAndWaitFor() {
    if (FreeOnTerminate()) throw EIdThreadTerminateAndWaitFor();
    Terminate();
    Start();  // wakes a suspended thread, so it can see the termination
    WaitFor();
}

bool TIdThread::Stopped() {
    TIdCriticalSection* LLock = FLock.load(std::memory_order_acquire);
    if (!LLock) return true;
    TScopedLock<TIdCriticalSection> L(*LLock);
    return Terminated() || FOptions.Contains(itoStopped) || Suspended();
}

TObject* TIdThread::Data() { return ReadLocked(FLock, FData); }

void TIdThread::SetData(TObject* AValue) { WriteLocked(FLock, FData, AValue); }

String TIdThread::Name() { return ReadLocked(FLock, FName); }

void TIdThread::SetName(const String& AValue) { WriteLocked(FLock, FName, AValue); }

TIdThreadOptions TIdThread::Options() { return ReadLocked(FLock, FOptions); }

void TIdThread::SetOptions(const TIdThreadOptions& AValue) { WriteLocked(FLock, FOptions, AValue); }

String TIdThread::TerminatingException() { return ReadLocked(FLock, FTerminatingException); }

String TIdThread::TerminatingExceptionClass() { return ReadLocked(FLock, FTerminatingExceptionClass); }

void TIdThread::IncludeOption(TIdThreadOption AOption) {
    TThreadLock L(FLock);
    FOptions.Include(AOption);
}

void TIdThread::ExcludeOption(TIdThreadOption AOption) {
    TThreadLock L(FLock);
    FOptions.Exclude(AOption);
}

bool TIdThread::HasOption(TIdThreadOption AOption) {
    TThreadLock L(FLock);
    return FOptions.Contains(AOption);
}

void TIdThread::ReportException(Exception& AException) {
    if (OnException) OnException(this, AException);
}

void TIdThread::ReportStopped() {
    if (OnStopped) OnStopped(this);
}

void TIdThread::CleanUpAfterRun() {
    ExcludeOption(itoReqCleanup);
    TIdYarn* LYarn = Yarn();
    auto* LOfThread = dynamic_cast<TIdYarnOfThread*>(LYarn);
    if (LOfThread && LOfThread->Scheduler()) {
        // Under the list's lock, so a scheduler terminating its yarns
        // finishes its pass before this yarn goes.
        TThreadListLock LActive(*LOfThread->Scheduler()->ActiveYarns());
        if (LActive->Remove(LYarn) >= 0) {
            SetYarn(nullptr);
            ::qzv::Free(LYarn);
        }
    } else if (LYarn) {
        SetYarn(nullptr);
        ::qzv::Free(LYarn);
    }
    TObject* LData = nullptr;
    {
        TThreadLock L(FLock);
        if (FOptions.Contains(itoDataOwner)) std::swap(LData, FData);
    }
    ::qzv::Free(LData);
}

void TIdThread::RunOnce() {
    try {
        Run();
    } catch (Exception& E) {
        if (!ContinueAfterRunError(E)) {
            EndCycleAfterError();
            throw;
        }
    }
}

void TIdThread::RunCycle() {
    try {
        RunStarting();
        if (Loop()) {
            while (!Stopped()) RunOnce();
        } else {
            RunOnce();
        }
    } catch (...) {
        // AfterRun runs in every case; what it raises takes the place of the
        // first exception.
        try {
            AfterRun();
        } catch (...) {
            EndCycleAfterError();
            throw;
        }
        EndCycleAfterError();
        throw;
    }
    try {
        AfterRun();
    } catch (...) {
        EndCycleAfterError();
        throw;
    }
}

void TIdThread::EndCycleAfterError() {
    if (StopMode() == smSuspend)
        Stop();
    else
        Terminate();
}

void TIdThread::ReportTerminatingException(Exception& AException) {
    {
        TThreadLock L(FLock);
        FTerminatingExceptionClass = AException.ClassName();
        FTerminatingException = AException.Message();
    }
    ReportException(AException);
}

void TIdThread::Execute() {
    const Exception* LReported = nullptr;  // rethrown as the same object
    try {
        try {
            String LName;
            {
                TThreadLock L(FLock);
                if (FName.empty()) FName = RSUnnamedThread;
                LName = FName;
            }
            SetThreadDebugName(LName);
            ExecuteStarting();
            while (!Terminated()) {
                if (Stopped()) {
                    ReportStopped();
                    // Suspended until Start; a wake-up that came before the
                    // thread got here does not count as a start.
                    bool LTerminated = false;
                    while (Stopped()) {
                        if ((LTerminated = Terminated())) break;
                        Suspend();
                    }
                    if (LTerminated || Terminated()) break;
                }
                IncludeOption(itoReqCleanup);
                try {
                    RunCycle();
                } catch (Exception& E) {
                    if (!Terminated()) {
                        // A thread that suspends between cycles outlives the
                        // error of one: reported, it waits for its next start.
                        ReportException(E);
                        CleanUpAfterRun();
                        continue;
                    }
                    // Reported while the yarn still counts as active: whoever
                    // waits for the yarns to end may free what the report reaches.
                    ReportTerminatingException(E);
                    LReported = &E;
                    CleanUpAfterRun();
                    throw;
                } catch (...) {
                    CleanUpAfterRun();
                    throw;
                }
                CleanUpAfterRun();
            }
        } catch (...) {
            ExecuteEnded();
            throw;
        }
        ExecuteEnded();
    } catch (Exception& E) {
        if (&E != LReported) ReportTerminatingException(E);
        Terminate();
    }
}

//--- TIdThreadWithTask -----------------------------------------------------------------

TIdThreadWithTask::TIdThreadWithTask(TIdTask* ATask, const String& AName)
    : TIdThread(true, true, AName), FTask(ATask) {}

void TIdThreadWithTask::BeforeDestruction() {
    // The task goes first, but never while the system thread may still use it.
    TThread::BeforeDestruction();
    FreeAndNil(FTask);
    TIdThread::BeforeDestruction();
}

TIdThreadWithTaskClass TIdThreadWithTask::Class() {
    return [](TIdTask* ATask, const String& AName) -> TIdThreadWithTask* { return new TIdThreadWithTask(ATask, AName); };
}

void TIdThreadWithTask::SetTask(TIdTask* AValue) {
    if (AValue == FTask) return;
    TIdTask* LOld = FTask;
    FTask = AValue;
    ::qzv::Free(LOld);
}

void TIdThreadWithTask::AfterRun() {
    if (FTask) FTask->DoAfterRun();
    TIdThread::AfterRun();
}

void TIdThreadWithTask::RunStarting() {
    TIdThread::RunStarting();
    QZV_ASSERT(FTask);
    FTask->DoBeforeRun();
}

void TIdThreadWithTask::ReportException(Exception& AException) {
    TIdThread::ReportException(AException);
    if (FTask) FTask->DoException(AException);
}

void TIdThreadWithTask::Run() {
    if (!FTask->DoRun()) Stop();
}

}  // namespace qzv
