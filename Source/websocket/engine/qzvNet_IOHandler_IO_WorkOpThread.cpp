/*
 * Spreads connection tasks over a fixed set of threads. The pool's AddWorkOp picks a thread and
 * stores its index in the connection's yarn, so later tasks join the same queue and keep their
 * order. That thread's Run looks at the front handler, takes the yarn's step, runs the task and
 * reports the result through OnExecuteTask, which the pool passes on to its own event. Only then
 * does the handler leave the queue. The pool's list lock, each queue's lock and each thread's wake
 * lock are separate.
 */
#include "websocket/engine/qzvNet_IOHandler_IO_WorkOpThread.h"

#include "platform/rtl/SysUtils.h"
#include "websocket/engine/qzvNet_IOHandler_IO.h"
#include "websocket/engine/qzvNet_IOHandler_IO_OpenSSL.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"

namespace qzv {

namespace {

// Null when the handler is of neither kind or its yarn is not a TIdYarnOfIO; callers then work
// without a step.
TIdYarnOfIO* YarnOf(TIdIOHandlerSocket* AHandler) {
    TIdYarn* LYarn = nullptr;
    if (auto* LPlain = dynamic_cast<TqzvNet_IOHandler_IO*>(AHandler)) {
        LYarn = LPlain->Yarn();
    } else if (auto* LTls = dynamic_cast<TqzvNet_IOHandler_IO_OpenSSL*>(AHandler)) {
        LYarn = LTls->Yarn();
    }
    return dynamic_cast<TIdYarnOfIO*>(LYarn);
}

// The plain or TLS handler's task run.
bool ExecuteHandlerTask(TIdIOHandlerSocket* AHandler) {
    if (auto* LPlain = dynamic_cast<TqzvNet_IOHandler_IO*>(AHandler)) return LPlain->ExecuteTask();
    if (auto* LTls = dynamic_cast<TqzvNet_IOHandler_IO_OpenSSL*>(AHandler)) return LTls->ExecuteTask();
    // A handler of any other kind counts as a failed run.
    return false;
}

}  // namespace

//--- TqzvNet_IO_WorkOpThread -------------------------------------------------------------------

TqzvNet_IO_WorkOpThread::TqzvNet_IO_WorkOpThread(bool ACreateSuspended, bool ALoop, const String& AName)
    : TIdThread(ACreateSuspended, ALoop, AName), FQueue(new TqzvThreadList()) {
    // One connection may be queued again before its last run leaves the
    // queue.
    FQueue->SetDuplicates(dupAccept);
}

void TqzvNet_IO_WorkOpThread::BeforeDestruction() {
    TIdThread::BeforeDestruction();
    // Whatever never ran gives its step back, so that its connection can
    // still be ended.
    TList* LList = FQueue->LockList();
    for (int32_t I = 0; I < LList->Count(); ++I) {
        if (TIdYarnOfIO* LYarn = YarnOf(static_cast<TIdIOHandlerSocket*>(LList->Items(I))))
            LYarn->State()->ReleaseStep();
    }
    LList->Clear();
    FQueue->UnlockList();
}

void TqzvNet_IO_WorkOpThread::Terminate() {
    TIdThread::Terminate();
    {
        // The empty locked block is needed: Run tests its wait condition under FWakeLock, so
        // passing through the lock after the change means Run has either seen it or is already
        // waiting. Without it the notification could fall between test and wait and be lost.
        std::lock_guard<std::mutex> LGuard(FWakeLock);
    }
    FWake.notify_all();
}

bool TqzvNet_IO_WorkOpThread::AddWorkOp(TIdIOHandlerSocket* aIOHandler) {
    if (Terminated()) return false;
    FQueue->Add(aIOHandler);
    {
        std::lock_guard<std::mutex> LGuard(FWakeLock);
    }
    FWake.notify_one();
    // The pool creates its threads suspended, so a thread's first work operation is what starts
    // it.
    if (Stopped() && !Terminated()) Start();
    return true;
}

int32_t TqzvNet_IO_WorkOpThread::QueueCount() {
    TList* LList = FQueue->LockList();
    const int32_t LCount = LList->Count();
    FQueue->UnlockList();
    return LCount;
}

void TqzvNet_IO_WorkOpThread::Run() {
    {
        std::unique_lock<std::mutex> LLock(FWakeLock);
        FWake.wait(LLock, [this] { return Terminated() || !FQueue->IsEmpty(); });
    }
    // Handlers still queued stay there; BeforeDestruction gives their steps back.
    if (Terminated()) return;
    TIdIOHandlerSocket* LHandler = nullptr;
    {
        TList* LList = FQueue->LockList();
        // Only looked at, not removed: the handler stays at the front while it runs, so QueueCount
        // still includes it.
        if (LList->Count() > 0) LHandler = static_cast<TIdIOHandlerSocket*>(LList->Items(0));
        FQueue->UnlockList();
    }
    if (!LHandler) return;
    TIdYarnOfIO* LYarn = YarnOf(LHandler);
    TIdYarnOfIOState* LState = LYarn ? LYarn->State() : nullptr;
    // The report below may end and free the yarn, so this reference keeps the state usable until
    // the last line.
    if (LState) LState->AddRef();
    // The step was handed over to this thread; nothing can end the yarn
    // before the step is taken.
    if (!LState || LState->BeginStep()) {
        bool LResult = false;
        try {
            LResult = ExecuteHandlerTask(LHandler);
        } catch (Exception&) {
            // A task that raises is reported like one that returned False.
            LResult = false;
        }
        try {
            if (OnExecuteTask) OnExecuteTask(this, LHandler, LResult);
        } catch (Exception&) {
            // The report failed; the handler still leaves the queue.
        }
        // The report may already have ended the step or handed it on; releasing it then would take
        // it from its next owner.
        if (LState && LState->OwnedByCaller()) LState->ReleaseStep();
    }
    // Removes the first match only: with A, B, A queued, the run of the front A leaves B, A, and
    // the second run still happens.
    FQueue->RemoveItem(LHandler, FromBeginning);
    if (LState) LState->Release();
}

//--- TqzvNet_IO_WorkOpThreads ---------------------------------------------------------------

TqzvNet_IO_WorkOpThreads::TqzvNet_IO_WorkOpThreads(int32_t aThreads)
    : FThreadCount(aThreads > 0 ? aThreads : 0), FRandom(std::random_device{}()) {
    for (int32_t I = 0; I < FThreadCount; ++I) {
        auto* LThread = new TqzvNet_IO_WorkOpThread(true, true, RSqzvWorkOpThreadName + IntToStr(I));
        LThread->SetStopMode(smSuspend);
        LThread->OnExecuteTask = [this](TObject* ASender, TIdIOHandlerSocket* AHandler, bool AResult) {
            DoExecuteTask(ASender, AHandler, AResult);
        };
        Add(LThread);
    }
}

void TqzvNet_IO_WorkOpThreads::BeforeDestruction() {
    TList* LList = LockList();
    for (int32_t I = LList->Count() - 1; I >= 0; --I) {
        auto* LThread = static_cast<TqzvNet_IO_WorkOpThread*>(LList->Items(I));
        // Terminating first wakes a thread that sleeps in Run, so that it can leave its wait
        // before it is freed.
        LThread->Terminate();
        LThread->Free();
        LList->Delete(I);
    }
    UnlockList();
    TqzvThreadList::BeforeDestruction();
}

TqzvNet_IO_WorkOpThread* TqzvNet_IO_WorkOpThreads::Thread(int32_t AIndex) {
    TList* LList = LockList();
    TqzvNet_IO_WorkOpThread* LThread =
        AIndex >= 0 && AIndex < LList->Count() ? static_cast<TqzvNet_IO_WorkOpThread*>(LList->Items(AIndex)) : nullptr;
    UnlockList();
    return LThread;
}

void TqzvNet_IO_WorkOpThreads::Terminate() {
    // Set before the threads are told, so that AddWorkOp refuses new work from here on.
    FTerminated.store(true, std::memory_order_release);
    TList* LList = LockList();
    for (int32_t I = 0; I < LList->Count(); ++I) {
        auto* LThread = static_cast<TqzvNet_IO_WorkOpThread*>(LList->Items(I));
        if (!LThread->Terminated()) LThread->Terminate();
    }
    UnlockList();
}

bool TqzvNet_IO_WorkOpThreads::AddWorkOp(TIdIOHandlerSocket* aIOHandler) {
    if (Terminated()) return false;
    TqzvNet_IO_WorkOpThread* LThread = nullptr;
    {
        TList* LList = LockList();
        TScopeExit LUnlock([this] { UnlockList(); });
        if (LList->Count() == 0) return false;
        TIdYarnOfIO* LYarn = YarnOf(aIOHandler);
        int32_t LIndex = LYarn ? LYarn->ThreadId() : -1;
        if (LIndex < 0 || LIndex >= LList->Count()) {
            // With 4 threads and no index yet (-1), a draw of 10 gives 10 % 4 = 2; the yarn keeps
            // 2 and later operations go straight to thread 2. A handler without such a yarn is
            // drawn anew each time. The list lock also guards FRandom.
            LIndex = static_cast<int32_t>(FRandom() % static_cast<uint32_t>(LList->Count()));
            if (LYarn) LYarn->SetThreadId(LIndex);
        }
        LThread = static_cast<TqzvNet_IO_WorkOpThread*>(LList->Items(LIndex));
    }
    // Called after the pool's lock is released; this still returns False when the chosen thread
    // itself has been terminated.
    return LThread->AddWorkOp(aIOHandler);
}

void TqzvNet_IO_WorkOpThreads::DoExecuteTask(TObject* Sender, TIdIOHandlerSocket* aIOHandler, bool Result) {
    if (OnExecuteTask) OnExecuteTask(Sender, aIOHandler, Result);
}

}  // namespace qzv
