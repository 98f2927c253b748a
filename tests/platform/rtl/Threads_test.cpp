/*
 * Tests the life of a TThread and the queue that carries calls from other threads to the main
 * thread. The tests themselves run on the main thread, and TTestThread runs a given lambda as its
 * body. Calls passed to Synchronize or Queue wait until the main thread enters CheckSynchronize or
 * a WaitFor, so a test has to pump or wait, or a synchronizing thread stays blocked. The queue,
 * the wake hook and the main thread's id are shared by the whole process, so a test that changes
 * them must leave them as it found them. Events with time limits set the order of steps between
 * threads.
 */
#include "platform/rtl/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// A thread whose body is given by the test.
class TTestThread : public TThread {
public:
    using TBody = std::function<void(TTestThread&)>;
    // The thread is created without running, so a test can set OnTerminate or call Terminate
    // before Start.
    explicit TTestThread(TBody ABody) : TThread(true), FBody(std::move(ABody)) {}

    using TThread::ForceQueue;
    using TThread::Queue;
    using TThread::Synchronize;

protected:
    // The body receives the thread itself, so it can read Terminated or call Synchronize without
    // capturing the owning pointer.
    void Execute() override { FBody(*this); }

private:
    TBody FBody;
};

// Bodies mostly capture the test's locals by reference. Declare those before the thread: locals
// are destroyed in reverse order, and freeing a started thread waits for its body to end.
TOwned<TTestThread> NewThread(TTestThread::TBody ABody) { return MakeOwned<TTestThread>(std::move(ABody)); }

// Pumps the main-thread queue until ADone holds; bounded in time.
template <class F>
bool PumpUntil(F ADone, std::chrono::milliseconds ALimit = 5000ms) {
    const auto LEnd = TClock::now() + ALimit;
    // The condition is tested first, so if it already holds nothing is taken from the queue. An
    // exception from a queued call passes through to the test.
    while (!ADone()) {
        if (TClock::now() > LEnd) return false;
        // The short wait avoids a busy loop, yet a condition that no queued call sets is still
        // looked at again every 10 ms or so.
        CheckSynchronize(10);
    }
    return true;
}

// The result is cut to whole milliseconds, so a wait of 149.9 ms counts as 149 and fails a lower
// bound of 150.
int64_t MillisecondsSince(TClock::time_point AStart) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

TEST(Threads, MainThreadIsTheOneRunningTheTests) {
    EXPECT_TRUE(IsMainThread());
    EXPECT_EQ(MainThreadID(), CurrentThreadID());
    // Starts as true, so the false found at the end proves that the body ran.
    std::atomic<bool> LOnMain{true};
    auto T = NewThread([&](TTestThread&) { LOnMain = IsMainThread(); });
    T->Start();
    T->WaitFor();
    EXPECT_FALSE(LOnMain);
}

TEST(Threads, QueueReturnsAtOnceAndRunsInCheckSynchronize) {
    TSimpleEvent LQueued;
    std::atomic<TThreadID> LRanOn{0};
    auto T = NewThread([&](TTestThread& AThread) {
        AThread.Queue([&] { LRanOn = CurrentThreadID(); });
        // This line is reached without any pumping. If Queue waited for its call, the event would
        // stay unset and the main thread's wait would run out.
        LQueued.SetEvent();
    });
    T->Start();
    ASSERT_EQ(LQueued.WaitFor(5000), wrSignaled);
    EXPECT_EQ(LRanOn.load(), 0u) << "nothing runs before the main thread pumps";
    EXPECT_TRUE(PumpUntil([&] { return LRanOn != 0; }));
    EXPECT_EQ(LRanOn.load(), MainThreadID());
    T->WaitFor();
}

TEST(Threads, SynchronizeRunsOnMainAndWaits) {
    std::atomic<TThreadID> LRanOn{0};
    std::atomic<bool> LSawResult{false};
    auto T = NewThread([&](TTestThread& AThread) {
        int LValue = 0;
        // The thread is held until the call has run, so the call may write to a local of the body,
        // and the body may read it straight afterwards without an atomic.
        AThread.Synchronize([&] {
            LRanOn = CurrentThreadID();
            LValue = 42;
        });
        LSawResult = LValue == 42;
    });
    T->Start();
    EXPECT_TRUE(PumpUntil([&] { return T->Finished(); }));
    T->WaitFor();
    EXPECT_EQ(LRanOn.load(), MainThreadID());
    EXPECT_TRUE(LSawResult);
}

TEST(Threads, SynchronizeAndQueueOnTheMainThreadRunAtOnce) {
    int LCount = 0;
    // A null thread means that the call belongs to no thread object.
    TThread::Synchronize(nullptr, [&] { ++LCount; });
    EXPECT_EQ(LCount, 1);
    TThread::Queue(nullptr, [&] { ++LCount; });
    EXPECT_EQ(LCount, 2);
    // ForceQueue puts the call in the queue even on the main thread, so the count stays at 2 until
    // the queue is pumped.
    TThread::ForceQueue(nullptr, [&] { ++LCount; });
    EXPECT_EQ(LCount, 2);
    // The result tells whether a call was run: true here, then false once the queue is empty.
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(LCount, 3);
    EXPECT_FALSE(CheckSynchronize());
}

TEST(Threads, SynchronizedExceptionIsRaisedInTheCaller) {
    String LCaught;
    auto T = NewThread([&](TTestThread& AThread) {
        try {
            // The lambda runs on the main thread inside WaitFor, but its exception is carried back
            // and raised here, in the thread that asked.
            AThread.Synchronize([] { throw EConvertError("bad value"); });
        } catch (const EConvertError& E) {
            LCaught = E.Message();
        }
    });
    T->Start();
    T->WaitFor();
    EXPECT_EQ(LCaught, "bad value");
    // The body caught the exception itself, so none is left for the thread to keep.
    EXPECT_FALSE(T->FatalException());
}

TEST(Threads, WaitForOnMainServesSynchronizeAndOnTerminate) {
    std::vector<String> LOrder;  // touched on the main thread only
    auto T = NewThread([&](TTestThread& AThread) {
        // The number is captured by value, the list by reference. Each Synchronize returns before
        // the next begins, which fixes the order sync0, sync1, sync2.
        for (int I = 0; I < 3; ++I) AThread.Synchronize([&, I] { LOrder.push_back("sync" + IntToStr(I)); });
        AThread.SetReturnValue(7);
    });
    TThreadID LTerminateOn = 0;
    // Set before Start, so the thread cannot end before the handler is in place.
    T->OnTerminate = [&](TObject* ASender) {
        EXPECT_EQ(ASender, T.get());
        LTerminateOn = CurrentThreadID();
        LOrder.push_back("terminate");
    };
    T->Start();
    // No pumping here: WaitFor itself must serve the calls.
    EXPECT_EQ(T->WaitFor(), 7);
    EXPECT_EQ(LOrder, (std::vector<String>{"sync0", "sync1", "sync2", "terminate"}));
    EXPECT_EQ(LTerminateOn, MainThreadID());
}

TEST(Threads, TimedWaitForOnMainAlsoServesSynchronize) {
    std::atomic<int> LRan{0};
    auto T = NewThread([&](TTestThread& AThread) { AThread.Synchronize([&] { ++LRan; }); });
    T->Start();
    // The thread cannot end until its call is served, so a wait that merely blocked would run out
    // and return false.
    EXPECT_TRUE(T->WaitFor(5000u));
    EXPECT_EQ(LRan.load(), 1);
}

TEST(Threads, TimedWaitForReturnsOnTime) {
    TSimpleEvent LRelease;
    // The limit lets the thread end by itself if the test never releases it.
    auto T = NewThread([&](TTestThread&) { LRelease.WaitFor(10000); });
    T->Start();
    auto LStart = TClock::now();
    // False means that the time ran out. The upper bound below shows that the wait did not last as
    // long as the body, which holds on for up to 10 seconds.
    EXPECT_FALSE(T->WaitFor(150u));
    int64_t LElapsed = MillisecondsSince(LStart);
    EXPECT_GE(LElapsed, 150);
    EXPECT_LT(LElapsed, 2000);
    EXPECT_FALSE(T->Finished());
    LRelease.SetEvent();
    // A wait that timed out leaves the thread as it was, so it can be waited for again.
    EXPECT_TRUE(T->WaitFor(5000u));
    EXPECT_TRUE(T->Finished());
}

TEST(Threads, TimedWaitForOffTheMainThread) {
    TSimpleEvent LRelease;
    auto LSlow = NewThread([&](TTestThread&) { LRelease.WaitFor(10000); });
    LSlow->Start();
    // Both flags start as the opposite of what is expected, so neither check passes unless the
    // waiter has run.
    std::atomic<bool> LFirst{true};
    std::atomic<bool> LSecond{false};
    std::atomic<int64_t> LElapsed{0};
    auto LWaiter = NewThread([&](TTestThread&) {
        auto LStart = TClock::now();
        LFirst = LSlow->WaitFor(100u);
        LElapsed = MillisecondsSince(LStart);
        // The release comes between the two waits, so the first must time out and the second must
        // see the thread end.
        LRelease.SetEvent();
        LSecond = LSlow->WaitFor(5000u);
    });
    LWaiter->Start();
    LWaiter->WaitFor();
    EXPECT_FALSE(LFirst);
    EXPECT_GE(LElapsed.load(), 100);
    EXPECT_TRUE(LSecond);
}

TEST(Threads, ExceptionInExecuteIsCaptured) {
    auto T = NewThread([](TTestThread&) { throw EListError("list broke"); });
    T->Start();
    // The wait does not raise the body's exception; it stays in FatalException, and rethrowing it
    // below shows that its type was kept.
    T->WaitFor();
    EXPECT_TRUE(T->Finished());
    ASSERT_TRUE(T->FatalException());
    try {
        std::rethrow_exception(T->FatalException());
    } catch (const EListError& E) {
        EXPECT_EQ(E.Message(), "list broke");
    }
}

TEST(Threads, TerminateEndsTheLoop) {
    TSimpleEvent LLooping;
    auto T = NewThread([&](TTestThread& AThread) {
        int32_t LRounds = 0;
        while (!AThread.Terminated()) {
            ++LRounds;
            LLooping.SetEvent();
            std::this_thread::yield();
        }
        // The return value of 1 proves that the loop was entered before the flag ended it.
        AThread.SetReturnValue(LRounds > 0 ? 1 : 0);
    });
    T->Start();
    ASSERT_EQ(LLooping.WaitFor(5000), wrSignaled);
    EXPECT_FALSE(T->Terminated());
    // This sets a flag and does not stop the thread by force; the body ends because it reads
    // Terminated on each round.
    T->Terminate();
    EXPECT_TRUE(T->Terminated());
    EXPECT_EQ(T->WaitFor(), 1);
}

TEST(Threads, TerminatedBeforeStartSkipsExecute) {
    std::atomic<bool> LRan{false};
    bool LTerminated = false;
    auto T = NewThread([&](TTestThread&) { LRan = true; });
    T->OnTerminate = [&](TObject*) { LTerminated = true; };
    // The flag is set before the thread runs, so Start skips the body, but OnTerminate is still
    // called.
    T->Terminate();
    T->Start();
    T->WaitFor();
    EXPECT_FALSE(LRan);
    EXPECT_TRUE(LTerminated);
}

TEST(Threads, NeverStartedThreadCountsAsSuspendedAndIsNotWaitedFor) {
    std::atomic<bool> LRan{false};
    auto T = NewThread([&](TTestThread&) { LRan = true; });
    EXPECT_TRUE(T->Suspended());
    EXPECT_EQ(T->ThreadID(), 0u);
    // There is nothing running to wait for, so even a limit of 0 counts as ended.
    EXPECT_TRUE(T->WaitFor(0u));
    // Freeing must neither run the body nor wait for it.
    T.reset();
    EXPECT_FALSE(LRan);
}

TEST(Threads, SelfSuspendThenStartResumes) {
    TSimpleEvent LSuspending;
    TSimpleEvent LResumed;
    auto T = NewThread([&](TTestThread& AThread) {
        LSuspending.SetEvent();
        AThread.Suspend();
        LResumed.SetEvent();
    });
    T->Start();
    EXPECT_NE(T->ThreadID(), 0u);
    ASSERT_EQ(LSuspending.WaitFor(5000), wrSignaled);
    // The thread is about to suspend; wait (bounded) until it has.
    const auto LEnd = TClock::now() + 5s;
    while (!T->Suspended() && TClock::now() < LEnd) std::this_thread::yield();
    ASSERT_TRUE(T->Suspended());
    // The timeout is the wanted result: the body must not get past Suspend until it is woken.
    EXPECT_EQ(LResumed.WaitFor(50), wrTimeout);
    // Start also serves as the call that resumes a suspended thread.
    T->Start();
    EXPECT_EQ(LResumed.WaitFor(5000), wrSignaled);
    T->WaitFor();
    EXPECT_FALSE(T->Suspended());
}

TEST(Threads, StartJustBeforeSuspendIsNotLost) {
    TSimpleEvent LGo;
    TSimpleEvent LPassed;
    auto T = NewThread([&](TTestThread& AThread) {
        LGo.WaitFor(5000);
        AThread.Suspend();  // the wake-up came first: returns at once
        LPassed.SetEvent();
    });
    T->Start();
    // The body is held at LGo until both calls are done, so this second Start surely comes before
    // Suspend and has to be remembered.
    T->Start();
    LGo.SetEvent();
    EXPECT_EQ(LPassed.WaitFor(5000), wrSignaled);
    T->WaitFor();
}

TEST(Threads, SuspendFromAnotherThreadRaises) {
    TSimpleEvent LRelease;
    auto T = NewThread([&](TTestThread&) { LRelease.WaitFor(5000); });
    T->Start();
    // A thread can suspend itself but not another one; the body is kept running so that the call
    // meets a live thread.
    EXPECT_THROW(T->Suspend(), EThread);
    LRelease.SetEvent();
    T->WaitFor();
}

TEST(Threads, FreeingASuspendedThreadEndsIt) {
    TSimpleEvent LSuspending;
    std::atomic<bool> LAfter{false};
    auto T = NewThread([&](TTestThread& AThread) {
        LSuspending.SetEvent();
        AThread.Suspend();
        // Terminated tells the two wake-ups apart: true means that the thread is being ended, not
        // resumed.
        LAfter = AThread.Terminated();
    });
    T->Start();
    ASSERT_EQ(LSuspending.WaitFor(5000), wrSignaled);
    // The event is set before Suspend, so this may come just before the thread sleeps or just
    // after; it has to end in both cases.
    T.reset();  // Free: Terminate, wake, wait
    EXPECT_TRUE(LAfter);
}

TEST(Threads, WaitForItselfRaises) {
    String LError;
    auto T = NewThread([&](TTestThread& AThread) {
        try {
            // A thread waiting for its own end would wait for ever, so the call raises instead.
            AThread.WaitFor();
        } catch (const EThread& E) {
            LError = E.Message();
        }
    });
    T->Start();
    T->WaitFor();
    EXPECT_EQ(LError, RSThreadWaitSelf);
}

// Signals when it is destroyed.
class TSelfFreeingThread : public TThread {
public:
    TSelfFreeingThread(TSimpleEvent& ADestroyed, std::atomic<int>& ATerminates)
        : FDestroyed(ADestroyed), FTerminates(ATerminates) {}
    ~TSelfFreeingThread() override { FDestroyed.SetEvent(); }

protected:
    // The counter goes up on the main thread, so the object has to outlive a call of its own that
    // is still in the queue. It counts these calls, not OnTerminate.
    void Execute() override { Synchronize([this] { ++FTerminates; }); }

private:
    // Both references point to locals of the test, so the test must see this event set before it
    // returns.
    TSimpleEvent& FDestroyed;
    std::atomic<int>& FTerminates;
};

TEST(Threads, FreeOnTerminateThreadFreesItself) {
    TSimpleEvent LDestroyed;
    std::atomic<int> LSynchronized{0};
    bool LTerminated = false;
    auto* T = new TSelfFreeingThread(LDestroyed, LSynchronized);
    T->SetFreeOnTerminate(true);
    EXPECT_TRUE(T->FreeOnTerminate());
    T->OnTerminate = [&](TObject*) { LTerminated = true; };
    T->Start();
    T = nullptr;  // owned by itself now
    // The thread needs the main thread both for its synchronized call and for OnTerminate, so the
    // event is polled with a wait of 0 between pumps.
    EXPECT_TRUE(PumpUntil([&] { return LDestroyed.WaitFor(0) == wrSignaled; }));
    EXPECT_EQ(LSynchronized.load(), 1);
    EXPECT_TRUE(LTerminated);
}

// Ends at once and frees itself.
class TQuickSelfFreeingThread : public TThread {
public:
    explicit TQuickSelfFreeingThread(std::atomic<int>& AFreed) : TThread(true), FFreed(AFreed) {
        // The flag must be set before Start, since this thread may be over before the caller's
        // next statement.
        SetFreeOnTerminate(true);
    }
    ~TQuickSelfFreeingThread() override { FFreed.fetch_add(1); }

protected:
    void Execute() override {}

private:
    std::atomic<int>& FFreed;
};

TEST(Threads, AThreadThatEndsAtOnceIsFreedOnlyAfterStartHasReturned) {
    // Start wakes from its wait for the thread's id on the thread's own
    // object; the sanitizers see the object go too soon.
    constexpr int KRounds = 300;
    std::atomic<int> LFreed{0};
    // No pointer is kept, because the object may be gone as soon as Start returns; Start itself
    // must be done with it by then.
    for (int I = 0; I < KRounds; ++I) (new TQuickSelfFreeingThread(LFreed))->Start();
    // The counter is a local, so the test stays until all 300 objects have counted themselves out.
    EXPECT_TRUE(PumpUntil([&] { return LFreed.load() == KRounds; }, 20000ms));
}

TEST(Threads, FreeingIsHandedToAThreadOnlyWhileItCanStillActOnIt) {
    {
        auto T = NewThread([](TTestThread&) {});
        // False means that the thread did not take over, so the caller still owns the object and
        // frees it as usual.
        EXPECT_FALSE(T->HandFreeingToThread()) << "never started";
        T->Start();
        T->WaitFor();
        EXPECT_FALSE(T->HandFreeingToThread()) << "ended";
    }
    TSimpleEvent LDestroyed;
    std::atomic<int> LSynchronized{0};
    auto* T = new TSelfFreeingThread(LDestroyed, LSynchronized);
    T->Start();
    // The main thread has not pumped yet, so the thread cannot have got past its synchronized call
    // and is still able to free itself.
    EXPECT_TRUE(T->HandFreeingToThread());
    T = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return LDestroyed.WaitFor(0) == wrSignaled; }));
}

TEST(Threads, CheckSynchronizeOffTheMainThreadRaises) {
    String LError;
    auto T = NewThread([&](TTestThread&) {
        try {
            CheckSynchronize();
        } catch (const EThread& E) {
            LError = E.Message();
        }
    });
    T->Start();
    T->WaitFor();
    // A position of 1 means that the message starts this way; the thread's id follows and differs
    // from run to run, so it is not compared.
    EXPECT_EQ(Pos("CheckSynchronize called from thread $", LError), 1) << LError;
    EXPECT_NE(Pos("which is NOT the main thread", LError), 0);
}

TEST(Threads, QueuedExceptionKeepsLaterCalls) {
    std::vector<int> LRan;
    TThread::ForceQueue(nullptr, [&] { LRan.push_back(1); });
    TThread::ForceQueue(nullptr, [] { throw EAbort("stop"); });
    TThread::ForceQueue(nullptr, [&] { LRan.push_back(3); });
    // The second call's exception leaves at once, after that call has been taken out, so the third
    // stays queued for the next pump.
    EXPECT_THROW(CheckSynchronize(), EAbort);
    EXPECT_EQ(LRan, std::vector<int>{1});
    EXPECT_TRUE(CheckSynchronize());
    EXPECT_EQ(LRan, (std::vector<int>{1, 3}));
}

TEST(Threads, FreeingKeepsAQueuedExceptionForLater) {
    TSimpleEvent LQueued;
    auto T = NewThread([&](TTestThread& AThread) {
        // Queued with a null thread, so the call does not belong to the thread that is about to be
        // freed.
        TThread::Queue(nullptr, [] { throw EAbort("later"); });
        LQueued.SetEvent();
        while (!AThread.Terminated()) std::this_thread::yield();
    });
    T->Start();
    ASSERT_EQ(LQueued.WaitFor(5000), wrSignaled);
    // The exception must not leave the freeing, so it is kept and raised by the next
    // CheckSynchronize, once; the call after that finds nothing.
    EXPECT_NO_THROW(T.reset());  // serves the queue while it waits
    EXPECT_THROW(CheckSynchronize(), EAbort);
    EXPECT_FALSE(CheckSynchronize());
}

TEST(Threads, RemoveQueuedEventsDropsOnlyThatThreadsCalls) {
    TSimpleEvent LQueued;
    std::vector<String> LRan;
    auto T = NewThread([&](TTestThread& AThread) {
        // This call carries the thread as its owner and the next one has none, which is how
        // RemoveQueuedEvents tells them apart.
        AThread.Queue([&] { LRan.push_back("thread"); });
        TThread::Queue(nullptr, [&] { LRan.push_back("anonymous"); });
        LQueued.SetEvent();
    });
    T->Start();
    ASSERT_EQ(LQueued.WaitFor(5000), wrSignaled);
    TThread::RemoveQueuedEvents(T.get());
    T->WaitFor();  // serves what is left
    CheckSynchronize();
    EXPECT_EQ(LRan, std::vector<String>{"anonymous"});
}

TEST(Threads, WakeMainThreadHookSeesEveryQueuedCall) {
    std::atomic<int> LWakes{0};
    // The hook runs on the thread that queues the call, hence the atomic counter.
    SetWakeMainThread([&] { ++LWakes; });
    auto T = NewThread([&](TTestThread& AThread) {
        AThread.Queue([] {});
        AThread.Synchronize([] {});
    });
    T->Start();
    T->WaitFor();
    // The hook refers to a local of this test, so it has to be removed before the test returns.
    SetWakeMainThread(nullptr);
    EXPECT_EQ(LWakes.load(), 2);
    CheckSynchronize();
}

TEST(Threads, ReplacingTheWakeHookWaitsForACallInProgress) {
    // The hook's owner may go away as soon as it is replaced.
    TSimpleEvent LEntered;
    std::atomic<bool> LLeft{false};
    SetWakeMainThread([&] {
        LEntered.SetEvent();
        // The pause keeps the hook busy while the main thread replaces it. If the replacement did
        // not wait, LLeft would still be false when it is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        LLeft = true;
    });
    auto T = NewThread([&](TTestThread& AThread) { AThread.Queue([] {}); });
    T->Start();
    ASSERT_EQ(LEntered.WaitFor(5000), wrSignaled);
    SetWakeMainThread(nullptr);
    EXPECT_TRUE(LLeft.load());
    T->WaitFor();
    CheckSynchronize();
}

TEST(Threads, AHookMayReplaceItself) {
    std::atomic<int> LWakes{0};
    SetWakeMainThread([&] {
        ++LWakes;
        // Replacing a hook waits for a call in progress, so a call from inside the hook has to be
        // let through, or it would wait for itself.
        SetWakeMainThread(nullptr);
    });
    TThread::Queue(nullptr, [] {});
    EXPECT_EQ(LWakes.load(), 0);  // queued on the main thread: runs at once, no wake
    auto T = NewThread([&](TTestThread& AThread) { AThread.Queue([] {}); });
    T->Start();
    T->WaitFor();
    EXPECT_EQ(LWakes.load(), 1);
    CheckSynchronize();
}

TEST(Threads, CheckSynchronizeWaitsForTheTimeout) {
    auto LStart = TClock::now();
    // With an empty queue the call uses its full time and returns false.
    EXPECT_FALSE(CheckSynchronize(100));
    EXPECT_GE(MillisecondsSince(LStart), 100);

    TSimpleEvent LGo;
    std::atomic<bool> LRan{false};
    auto T = NewThread([&](TTestThread& AThread) {
        LGo.WaitFor(5000);
        AThread.Queue([&] { LRan = true; });
    });
    T->Start();
    LGo.SetEvent();
    LStart = TClock::now();
    EXPECT_TRUE(PumpUntil([&] { return LRan.load(); }));
    EXPECT_LT(MillisecondsSince(LStart), 2000);
    T->WaitFor();
}

TEST(Threads, SetMainThreadIdMovesTheQueue) {
    const TThreadID LOld = MainThreadID();
    std::atomic<bool> LServed{false};
    std::atomic<bool> LOnNewMain{false};
    TSimpleEvent LMoved;
    auto LNewMain = NewThread([&](TTestThread& AThread) {
        // The body is held until the id has been moved, so its first look at IsMainThread sees the
        // new state.
        LMoved.WaitFor(5000);
        LOnNewMain = IsMainThread();
        while (!LServed && !AThread.Terminated()) {
            if (CheckSynchronize(10)) LServed = true;
        }
    });
    LNewMain->Start();
    // The id can be read here because Start returns only once it is known.
    SetMainThreadID(LNewMain->ThreadID());
    LMoved.SetEvent();
    EXPECT_FALSE(IsMainThread());
    // The old main thread now synchronises like any other thread.
    TThreadID LRanOn = 0;
    // This thread now blocks until the new main thread has run the call, so a plain local is
    // enough for the result.
    TThread::Synchronize(nullptr, [&] { LRanOn = CurrentThreadID(); });
    // The id goes back before the wait, so that this thread serves the queue again while it waits,
    // and for the tests that follow.
    SetMainThreadID(LOld);
    LNewMain->Terminate();
    LNewMain->WaitFor();
    EXPECT_EQ(LRanOn, LNewMain->ThreadID());
    EXPECT_TRUE(LOnNewMain);
    // Had CheckSynchronize taken the new thread for an ordinary one, its exception would have been
    // kept here.
    EXPECT_FALSE(LNewMain->FatalException());
    EXPECT_TRUE(IsMainThread());
}

// Reads the name that Linux holds for a thread of this process. A thread that has ended has no
// such file, and the result is then empty.
String SystemNameOf(TThreadID AThreadID) {
    std::ifstream LFile("/proc/self/task/" + std::to_string(AThreadID) + "/comm");
    std::string LName;
    std::getline(LFile, LName);
    return LName;
}

TEST(Threads, DebugNamesKeepTheWholeNameAndCutTheSystemOne) {
    struct TCase {
        const char* Name;
        const char* System;
    };
    // Linux keeps 15 bytes of a thread's name. The last row has 14 letters and a two-byte one, 16
    // in all; a cut at 15 would split that letter, so the system name stops at 14.
    const TCase KCases[] = {
        {"short", "short"},
        {"IdCustomTCPServer Listener #1", "IdCustomTCPServ"},
        {"Srv1Scheduler User", "Srv1Scheduler U"},
        {"HeartBeatTimeout", "HeartBeatTimeou"},
        // A UTF-8 sequence is never cut in half.
        {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},
    };
    for (const TCase& C : KCases) {
        TSimpleEvent LRelease;
        // The thread is held until its name has been read, since the system drops the entry when
        // the thread ends.
        auto T = NewThread([&](TTestThread&) { LRelease.WaitFor(5000); });
        T->Start();
        // Naming another thread, and the thread itself.
        TThread::NameThreadForDebugging(C.Name, T->ThreadID());
        EXPECT_EQ(TThread::ThreadNameForDebugging(T->ThreadID()), C.Name);
        EXPECT_EQ(SystemNameOf(T->ThreadID()), C.System) << C.Name;
        LRelease.SetEvent();
        T->WaitFor();
    }
    String LSystemName;
    auto T = NewThread([&](TTestThread&) {
        // Without an id the name goes to the calling thread, which reads it back itself while it
        // is still alive.
        TThread::NameThreadForDebugging("IdThread (unknown)");
        LSystemName = SystemNameOf(CurrentThreadID());
    });
    T->Start();
    T->WaitFor();
    EXPECT_EQ(LSystemName, "IdThread (unkno");
}

TEST(Threads, PriorityIsBestEffort) {
    TSimpleEvent LRelease;
    auto T = NewThread([&](TTestThread&) { LRelease.WaitFor(5000); });
    EXPECT_EQ(T->Priority(), tpNormal);
    T->SetPriority(tpLower);  // before start: applied when it runs
    T->Start();
    EXPECT_EQ(T->Priority(), tpLower);
    // Raising may be refused by the system; it never raises an exception.
    EXPECT_NO_THROW(T->SetPriority(tpHighest));
    // The property gives back what was asked for, even where the system did not grant it.
    EXPECT_EQ(T->Priority(), tpHighest);
    EXPECT_NO_THROW(T->SetPriority(tpIdle));
    EXPECT_EQ(T->Priority(), tpIdle);
    LRelease.SetEvent();
    T->WaitFor();
}

TEST(Threads, CurrentThreadAndIds) {
    // The main thread was not made through TThread, so it has no object to return.
    EXPECT_EQ(TThread::CurrentThread(), nullptr);
    std::atomic<TThread*> LSeen{nullptr};
    std::atomic<TThreadID> LId{0};
    auto T = NewThread([&](TTestThread&) {
        LSeen = TThread::CurrentThread();
        LId = CurrentThreadID();
    });
    T->Start();
    // Read straight after Start and compared later with what the body saw, to show that the id is
    // already right at this point.
    const TThreadID LKnownAtStart = T->ThreadID();
    T->WaitFor();
    EXPECT_EQ(LSeen.load(), T.get());
    EXPECT_EQ(LId.load(), LKnownAtStart);
    EXPECT_NE(LKnownAtStart, MainThreadID());
    EXPECT_NE(T->Handle(), 0u);
}

TEST(Threads, ManyThreadsSynchronizingAtOnce) {
    constexpr int KThreads = 8;
    constexpr int KCalls = 50;
    // A plain int is enough, because every call that adds to it runs on the main thread.
    int LTotal = 0;  // main thread only
    std::vector<TOwned<TTestThread>> LThreads;
    for (int I = 0; I < KThreads; ++I) {
        LThreads.push_back(NewThread([&](TTestThread& AThread) {
            for (int K = 0; K < KCalls; ++K) {
                // Odd rounds wait for their call and even ones do not. A queued call may run after
                // its round is over, so it touches LTotal and not K.
                if (K % 2) AThread.Synchronize([&] { ++LTotal; });
                else AThread.Queue([&] { ++LTotal; });
            }
        }));
    }
    for (auto& T : LThreads) T->Start();
    for (auto& T : LThreads) T->WaitFor();
    // Runs whatever the waits have left in the queue, so that all 8 times 50 calls, 400 in total,
    // are counted.
    CheckSynchronize();
    EXPECT_EQ(LTotal, KThreads * KCalls);
}

}  // namespace
}  // namespace qzv
