#include "platform/rtl/Threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// Nice values for the priorities; raising above 0 needs CAP_SYS_NICE.
constexpr int KNiceOf[] = {19, 10, 5, 0, -5, -10, -20};

// The system keeps this many bytes of a thread's name.
constexpr size_t KSystemThreadNameMax = 15;

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

using TClock = std::chrono::steady_clock;

thread_local TThreadID TCurrentThreadID = 0;
thread_local TThread* TCurrentThread = nullptr;

std::atomic<TThreadID> GMainThreadID{0};

// One call for the main thread.
struct TSyncRequest {
    TThread* Thread = nullptr;
    std::function<void()> Proc;
    bool Queued = false;
    // Synchronous requests only:
    bool Done = false;
    std::exception_ptr Error;
};
using TSyncRequestPtr = std::shared_ptr<TSyncRequest>;

struct TSyncQueue {
    std::mutex Lock;
    // Signalled when a call arrives or a thread ends (main-thread waits).
    std::condition_variable Arrived;
    // Signalled when a synchronous call has run.
    std::condition_variable Ran;
    std::deque<TSyncRequestPtr> Items;
    std::function<void()> WakeMainThread;
    // Wake calls running outside the lock; a hook is replaced only once
    // they are done, so its owner may go away right after.
    int WakeCallsRunning = 0;
    std::condition_variable WakeCallsDone;
};

thread_local bool GInWakeCall = false;

// Never destroyed: threads may still queue while statics go away.
TSyncQueue& SyncQueue() {
    static TSyncQueue* LQueue = new TSyncQueue();
    return *LQueue;
}

struct TThreadNames {
    std::mutex Lock;
    std::map<TThreadID, String> Names;
};

TThreadNames& ThreadNames() {
    static TThreadNames* LNames = new TThreadNames();
    return *LNames;
}

// The thread that loads the library is the main thread.
struct TMainThreadRecorder {
    TMainThreadRecorder() { GMainThreadID.store(CurrentThreadID()); }
} GMainThreadRecorder;

void Enqueue(TSyncRequestPtr ARequest) {
    TSyncQueue& Q = SyncQueue();
    std::function<void()> LWake;
    {
        std::lock_guard<std::mutex> LGuard(Q.Lock);
        Q.Items.push_back(std::move(ARequest));
        LWake = Q.WakeMainThread;
        if (LWake) ++Q.WakeCallsRunning;
    }
    Q.Arrived.notify_all();
    if (!LWake) return;
    struct TWakeCallEnd {
        TSyncQueue& Q;
        ~TWakeCallEnd() {
            GInWakeCall = false;
            std::lock_guard<std::mutex> LGuard(Q.Lock);
            if (--Q.WakeCallsRunning == 0) Q.WakeCallsDone.notify_all();
        }
    } LEnd{Q};
    GInWakeCall = true;
    LWake();
}

// Lets main-thread waiters look at their condition again.
void PokeMainThread() {
    TSyncQueue& Q = SyncQueue();
    { std::lock_guard<std::mutex> LGuard(Q.Lock); }
    Q.Arrived.notify_all();
}

void ApplyPriority(TThreadID AThreadID, TThreadPriority APriority) {
    // Per-thread nice values; failures (no right to raise) are ignored.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(AThreadID), KNiceOf[APriority]);
}

// The longest prefix of AName that fits the system's limit without cutting
// a UTF-8 sequence.
String SystemThreadName(const String& AName) {
    if (AName.size() <= KSystemThreadNameMax) return AName;
    size_t LEnd = KSystemThreadNameMax;
    while (LEnd > 0 && (static_cast<uint8_t>(AName[LEnd]) & 0xC0) == 0x80) --LEnd;
    return AName.substr(0, LEnd);
}

}  // namespace

//--- Step functions ----------------------------------------------------------------

// Runs the queued calls present now. A queued call's exception puts the
// calls behind it back at the head of the queue and goes on to the caller;
// with ADeferred it is collected there instead and the rest run.
static bool RunQueuedCalls(std::vector<std::exception_ptr>* ADeferred = nullptr) {
    TSyncQueue& Q = SyncQueue();
    std::deque<TSyncRequestPtr> LLocal;
    {
        std::lock_guard<std::mutex> LGuard(Q.Lock);
        LLocal.swap(Q.Items);
    }
    if (LLocal.empty()) return false;
    while (!LLocal.empty()) {
        TSyncRequestPtr LRequest = std::move(LLocal.front());
        LLocal.pop_front();
        if (LRequest->Queued) {
            try {
                LRequest->Proc();
            } catch (...) {
                if (ADeferred) {
                    ADeferred->push_back(std::current_exception());
                    continue;
                }
                std::lock_guard<std::mutex> LGuard(Q.Lock);
                Q.Items.insert(Q.Items.begin(), LLocal.begin(), LLocal.end());
                throw;
            }
        } else {
            try {
                LRequest->Proc();
            } catch (...) {
                LRequest->Error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> LGuard(Q.Lock);
                LRequest->Done = true;
            }
            Q.Ran.notify_all();
        }
    }
    return true;
}

// Queues calls that raise the collected exceptions, first in line, so they
// come out of the next CheckSynchronize.
static void RequeueErrors(const std::vector<std::exception_ptr>& AErrors) {
    if (AErrors.empty()) return;
    TSyncQueue& Q = SyncQueue();
    std::lock_guard<std::mutex> LGuard(Q.Lock);
    for (auto It = AErrors.rbegin(); It != AErrors.rend(); ++It) {
        auto LRequest = std::make_shared<TSyncRequest>();
        LRequest->Queued = true;
        LRequest->Proc = [LError = *It] { std::rethrow_exception(LError); };
        Q.Items.push_front(std::move(LRequest));
    }
}

// On the main thread: serves the queue until ADone holds or the deadline
// passes (ATimeoutMs < 0: no limit). True when ADone held. With ADeferred,
// queued calls' exceptions are collected there.
template <class F>
static bool ServeUntil(F ADone, int64_t ATimeoutMs, std::vector<std::exception_ptr>* ADeferred) {
    TSyncQueue& Q = SyncQueue();
    const TClock::time_point LDeadline = TClock::now() + std::chrono::milliseconds(ATimeoutMs < 0 ? 0 : ATimeoutMs);
    for (;;) {
        if (ADone()) return true;
        RunQueuedCalls(ADeferred);
        std::unique_lock<std::mutex> LLock(Q.Lock);
        auto LReady = [&] { return !Q.Items.empty() || ADone(); };
        if (ATimeoutMs < 0) {
            Q.Arrived.wait(LLock, LReady);
        } else if (!Q.Arrived.wait_until(LLock, LDeadline, LReady)) {
            return ADone();
        }
    }
}

//--- Thread handles ------------------------------------------------------------------

namespace {

// The handles of the thread objects that live: whether each thread has ended.
struct TThreadHandles {
    std::mutex Lock;
    std::condition_variable Ended;
    std::map<uint64_t, bool> Live;
    // Numbers far below any heap address, never given twice.
    uint64_t Next = 0x1000;
};

TThreadHandles& ThreadHandles() {
    static TThreadHandles* LHandles = new TThreadHandles();
    return *LHandles;
}

uint64_t NewThreadHandle() {
    TThreadHandles& H = ThreadHandles();
    std::lock_guard<std::mutex> LGuard(H.Lock);
    const uint64_t LHandle = H.Next;
    H.Next += 4;
    H.Live[LHandle] = false;
    return LHandle;
}

void SignalThreadHandle(uint64_t AHandle) {
    TThreadHandles& H = ThreadHandles();
    {
        std::lock_guard<std::mutex> LGuard(H.Lock);
        auto It = H.Live.find(AHandle);
        if (It != H.Live.end()) It->second = true;
    }
    H.Ended.notify_all();
}

void DropThreadHandle(uint64_t AHandle) {
    TThreadHandles& H = ThreadHandles();
    {
        std::lock_guard<std::mutex> LGuard(H.Lock);
        H.Live.erase(AHandle);
    }
    H.Ended.notify_all();
}

}  // namespace

int32_t WaitForThreadHandles(const uint64_t* AHandles, size_t ACount, bool AWaitAll, int64_t ATimeoutMs) {
    TThreadHandles& H = ThreadHandles();
    std::unique_lock<std::mutex> LLock(H.Lock);
    for (size_t I = 0; I < ACount; ++I)
        if (H.Live.find(AHandles[I]) == H.Live.end()) return KThreadWaitBadHandle;
    auto LEnded = [&](size_t I) {
        auto It = H.Live.find(AHandles[I]);
        return It == H.Live.end() || It->second;
    };
    int32_t LResult = KThreadWaitTimeout;
    auto LDone = [&] {
        for (size_t I = 0; I < ACount; ++I) {
            const bool LThisEnded = LEnded(I);
            if (!AWaitAll && LThisEnded) {
                LResult = static_cast<int32_t>(I);
                return true;
            }
            if (AWaitAll && !LThisEnded) return false;
        }
        if (!AWaitAll) return false;
        LResult = 0;
        return true;
    };
    if (ATimeoutMs < 0) {
        H.Ended.wait(LLock, LDone);
    } else if (!H.Ended.wait_for(LLock, std::chrono::milliseconds(ATimeoutMs), LDone)) {
        return KThreadWaitTimeout;
    }
    return LResult;
}

//--- TThread -----------------------------------------------------------------------

TThread::TThread(bool ACreateSuspended) : FCreateSuspended(ACreateSuspended) {}

TThread::~TThread() {
    if (const uint64_t LHandle = FHandle.load()) DropThreadHandle(LHandle);
    // Reached without Free (the derived parts are gone already): do not leave
    // a joinable system thread behind, which would end the process.
    if (FThread.joinable()) {
        if (FThread.get_id() == std::this_thread::get_id()) {
            FThread.detach();
        } else {
            FTerminated.store(true, std::memory_order_release);
            {
                std::lock_guard<std::mutex> LGuard(FLock);
                FSelfSuspended = false;
            }
            FCond.notify_all();
            FThread.join();
        }
    }
}

void TThread::BeforeDestruction() {
    if (ThreadID() != 0 && ThreadID() == CurrentThreadID()) {
        // Freeing itself: the system thread ends right after this.
        std::lock_guard<std::mutex> LGuard(FJoinLock);
        if (FThread.joinable()) FThread.detach();
    } else {
        bool LRunning;
        {
            std::lock_guard<std::mutex> LGuard(FLock);
            LRunning = FStarted && !FEnded.load();
        }
        if (LRunning) {
            Terminate();
            {
                std::lock_guard<std::mutex> LGuard(FLock);
                FSelfSuspended = false;
                FResumePending = true;
            }
            FCond.notify_all();
            // Freeing happens in destructors, where an exception would end
            // the process: a queued call's exception is kept for the next
            // CheckSynchronize instead.
            WaitUntilEnded(-1, true);
        }
        Join();
    }
    RemoveQueuedEvents(this);
    {
        std::lock_guard<std::mutex> LGuard(ThreadNames().Lock);
        ThreadNames().Names.erase(ThreadID());
    }
    TObject::BeforeDestruction();
}

void TThread::ThreadProc(TThread* AThread) {
    TCurrentThread = AThread;
    {
        std::lock_guard<std::mutex> LGuard(AThread->FLock);
        AThread->FThreadID.store(CurrentThreadID(), std::memory_order_release);
        if (AThread->FPriority != tpNormal) ApplyPriority(CurrentThreadID(), AThread->FPriority);
    }
    AThread->FCond.notify_all();
    try {
        if (!AThread->Terminated()) AThread->Execute();
    } catch (...) {
        std::lock_guard<std::mutex> LGuard(AThread->FLock);
        AThread->FFatalException = std::current_exception();
    }
    AThread->FFinished.store(true, std::memory_order_release);
    try {
        AThread->DoTerminate();
    } catch (...) {
        std::lock_guard<std::mutex> LGuard(AThread->FLock);
        if (!AThread->FFatalException) AThread->FFatalException = std::current_exception();
    }
    bool LFree;
    {
        std::unique_lock<std::mutex> LGuard(AThread->FLock);
        // A thread that ran to its end at once must not free itself while
        // Start still wakes from its wait on this object.
        AThread->FCond.wait(LGuard, [AThread] { return !AThread->FStartWaiting; });
        LFree = AThread->FFreeOnTerminate;
        AThread->FFreeDecided = true;
    }
    TCurrentThread = nullptr;
    SignalThreadHandle(AThread->FHandle.load(std::memory_order_acquire));
    if (LFree) {
        try {
            AThread->Free();
        } catch (...) {
            // Nothing may leave a system thread.
        }
        return;
    }
    {
        // Once FEnded is seen the object may go away: touch nothing after.
        std::lock_guard<std::mutex> LGuard(AThread->FLock);
        AThread->FEnded.store(true, std::memory_order_release);
        AThread->FCond.notify_all();
    }
    PokeMainThread();
}

void TThread::Start() {
    std::unique_lock<std::mutex> LLock(FLock);
    if (!FStarted) {
        // Before the thread runs: it signals the handle when it ends.
        if (FHandle.load() == 0) FHandle.store(NewThreadHandle(), std::memory_order_release);
        try {
            FThread = std::thread(&TThread::ThreadProc, this);
        } catch (const std::system_error& E) {
            throw EThread(Format(RSThreadCreateError, {String(E.what())}));
        }
        FStarted = true;
        // ThreadID is known when Start returns.
        FStartWaiting = true;
        FCond.wait(LLock, [this] { return FThreadID.load(std::memory_order_acquire) != 0; });
        FStartWaiting = false;
        FCond.notify_all();
    } else if (FSelfSuspended) {
        FSelfSuspended = false;
        LLock.unlock();
        FCond.notify_all();
    } else if (!FFinished.load()) {
        FResumePending = true;
    }
}

void TThread::Terminate() { FTerminated.store(true, std::memory_order_release); }

void TThread::Join() {
    std::lock_guard<std::mutex> LGuard(FJoinLock);
    if (FThread.joinable()) FThread.join();
}

bool TThread::WaitUntilEnded(int64_t ATimeoutMs, bool ADeferQueuedErrors) {
    if (ThreadID() == CurrentThreadID()) throw EThread(RSThreadWaitSelf);
    {
        std::lock_guard<std::mutex> LGuard(FLock);
        if (!FStarted) return true;
    }
    bool LEnded;
    if (IsMainThread()) {
        std::vector<std::exception_ptr> LDeferred;
        LEnded = ServeUntil([this] { return FEnded.load(std::memory_order_acquire); }, ATimeoutMs,
                            ADeferQueuedErrors ? &LDeferred : nullptr);
        RequeueErrors(LDeferred);
    } else {
        std::unique_lock<std::mutex> LLock(FLock);
        auto LDone = [this] { return FEnded.load(std::memory_order_acquire); };
        if (ATimeoutMs < 0) {
            FCond.wait(LLock, LDone);
            LEnded = true;
        } else {
            LEnded = FCond.wait_for(LLock, std::chrono::milliseconds(ATimeoutMs), LDone);
        }
    }
    if (LEnded) Join();
    return LEnded;
}

int32_t TThread::WaitFor() {
    WaitUntilEnded(-1, false);
    return ReturnValue();
}

bool TThread::WaitFor(uint32_t AMilliseconds) {
    return WaitUntilEnded(AMilliseconds == INFINITE ? -1 : static_cast<int64_t>(AMilliseconds), false);
}

bool TThread::FreeOnTerminate() const {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FFreeOnTerminate;
}

void TThread::SetFreeOnTerminate(bool AValue) {
    std::lock_guard<std::mutex> LGuard(FLock);
    FFreeOnTerminate = AValue;
}

bool TThread::HandFreeingToThread() {
    std::lock_guard<std::mutex> LGuard(FLock);
    if (!FStarted || FFreeDecided) return false;
    FFreeOnTerminate = true;
    return true;
}

bool TThread::Suspended() const {
    std::lock_guard<std::mutex> LGuard(FLock);
    return !FStarted || FSelfSuspended;
}

void TThread::Suspend() {
    if (ThreadID() != CurrentThreadID()) throw EThread(RSThreadSuspendOther);
    std::unique_lock<std::mutex> LLock(FLock);
    if (FResumePending) {
        FResumePending = false;
        return;
    }
    // A terminated thread is on its way out; suspending it would only make
    // those who wait for it hang.
    if (Terminated()) return;
    FSelfSuspended = true;
    FCond.wait(LLock, [this] { return !FSelfSuspended; });
}

TThreadPriority TThread::Priority() const {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FPriority;
}

void TThread::SetPriority(TThreadPriority AValue) {
    if (AValue > tpTimeCritical) return;
    std::lock_guard<std::mutex> LGuard(FLock);
    if (AValue == FPriority) return;
    FPriority = AValue;
    TThreadID LID = FThreadID.load();
    if (LID != 0 && !FEnded.load()) ApplyPriority(LID, AValue);
}

std::exception_ptr TThread::FatalException() const {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FFatalException;
}

void TThread::DoTerminate() {
    if (OnTerminate) Synchronize([this] { OnTerminate(this); });
}

TThread* TThread::CurrentThread() { return TCurrentThread; }

void TThread::NameThreadForDebugging(const String& AThreadName, TThreadID AThreadID) {
    TThreadID LID = AThreadID == TThreadID(-1) ? CurrentThreadID() : AThreadID;
    {
        std::lock_guard<std::mutex> LGuard(ThreadNames().Lock);
        ThreadNames().Names[LID] = AThreadName;
    }
    String LShort = SystemThreadName(AThreadName);
    if (LID == CurrentThreadID()) {
        (void)pthread_setname_np(pthread_self(), LShort.c_str());
        return;
    }
    // Another thread of this process: through its comm file.
    String LPath = "/proc/self/task/" + UIntToStr(LID) + "/comm";
    int LFd = open(LPath.c_str(), O_WRONLY | O_CLOEXEC);
    if (LFd < 0) return;
    (void)!write(LFd, LShort.data(), LShort.size());
    close(LFd);
}

String TThread::ThreadNameForDebugging(TThreadID AThreadID) {
    std::lock_guard<std::mutex> LGuard(ThreadNames().Lock);
    auto It = ThreadNames().Names.find(AThreadID);
    return It == ThreadNames().Names.end() ? String() : It->second;
}

void TThread::Synchronize(TThread* AThread, std::function<void()> AProc) {
    if (!AProc) return;
    if (IsMainThread()) {
        AProc();
        return;
    }
    auto LRequest = std::make_shared<TSyncRequest>();
    LRequest->Thread = AThread;
    LRequest->Proc = std::move(AProc);
    Enqueue(LRequest);
    TSyncQueue& Q = SyncQueue();
    std::exception_ptr LError;
    {
        std::unique_lock<std::mutex> LLock(Q.Lock);
        Q.Ran.wait(LLock, [&] { return LRequest->Done; });
        // Taken out, so the main thread keeps no reference to an exception
        // this thread goes on to use: the count that would order the two is
        // one the race checker cannot see.
        LError = std::move(LRequest->Error);
    }
    if (LError) std::rethrow_exception(LError);
}

void TThread::Queue(TThread* AThread, std::function<void()> AProc) {
    if (!AProc) return;
    if (IsMainThread()) {
        AProc();
        return;
    }
    ForceQueue(AThread, std::move(AProc));
}

void TThread::ForceQueue(TThread* AThread, std::function<void()> AProc) {
    if (!AProc) return;
    auto LRequest = std::make_shared<TSyncRequest>();
    LRequest->Thread = AThread;
    LRequest->Proc = std::move(AProc);
    LRequest->Queued = true;
    Enqueue(std::move(LRequest));
}

void TThread::RemoveQueuedEvents(TThread* AThread) {
    TSyncQueue& Q = SyncQueue();
    std::deque<TSyncRequestPtr> LRemoved;  // destroyed outside the lock
    std::lock_guard<std::mutex> LGuard(Q.Lock);
    for (auto It = Q.Items.begin(); It != Q.Items.end();) {
        if ((*It)->Queued && (*It)->Thread == AThread) {
            LRemoved.push_back(std::move(*It));
            It = Q.Items.erase(It);
        } else {
            ++It;
        }
    }
}

//--- The main thread and its queue -------------------------------------------------

bool CheckSynchronize(int32_t ATimeoutMs) {
    if (!IsMainThread()) throw EThread(Format(RSCheckSynchronizeError, {CurrentThreadID()}));
    if (ATimeoutMs > 0) {
        TSyncQueue& Q = SyncQueue();
        std::unique_lock<std::mutex> LLock(Q.Lock);
        Q.Arrived.wait_for(LLock, std::chrono::milliseconds(ATimeoutMs), [&] { return !Q.Items.empty(); });
    }
    return RunQueuedCalls();
}

TThreadID MainThreadID() { return GMainThreadID.load(std::memory_order_acquire); }

void SetMainThreadID(TThreadID AThreadID) { GMainThreadID.store(AThreadID, std::memory_order_release); }

TThreadID CurrentThreadID() {
    if (TCurrentThreadID == 0) TCurrentThreadID = static_cast<TThreadID>(gettid());
    return TCurrentThreadID;
}

bool IsMainThread() { return CurrentThreadID() == MainThreadID(); }

void SetWakeMainThread(std::function<void()> AHook) {
    TSyncQueue& Q = SyncQueue();
    std::unique_lock<std::mutex> LLock(Q.Lock);
    Q.WakeMainThread = std::move(AHook);
    // A hook that replaces itself cannot wait for its own call.
    if (!GInWakeCall) Q.WakeCallsDone.wait(LLock, [&] { return Q.WakeCallsRunning == 0; });
}

}  // namespace qzv
