/*
 * Runs a timer's handler period after period, on the timer's own thread or on the main thread
 * depending on the notify mode, and checks its timing, stopping, exceptions and freeing. A handler
 * records each tick in a TTickLog on whatever thread it runs on; the test waits on the main thread
 * in WaitFor, which pumps the queue, so a handler meant for the main thread runs inside that very
 * wait. Handler, mode and interval are set before the timer is enabled. Lower limits on a period
 * are exact, upper ones lenient. That no tick comes is shown by a wait of several periods that
 * must time out.
 */
#include "foundation/base/qzvBase_Classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "support/Waiting.h"

namespace qzv {
namespace {

using TClock = std::chrono::steady_clock;
using test::PumpUntil;
using test::TEventCounter;

// Signals when it is freed.
class TProbeTimer : public TqzvTimer {
public:
    // The counter is kept by reference and bumped as the object goes, so it has to outlive the
    // timer. The freeing tests declare it before they make the timer.
    explicit TProbeTimer(TEventCounter& AFreed) : FFreed(AFreed) {}
    ~TProbeTimer() override { FFreed.Bump(); }

private:
    TEventCounter& FFreed;
};

// When each tick came, and on which thread.
class TTickLog {
public:
    void Record() {
        {
            // Time and thread go in under one lock, so the same index in both lists speaks of the
            // same tick.
            std::lock_guard<std::mutex> LGuard(FLock);
            FTimes.push_back(TClock::now());
            FThreads.push_back(CurrentThreadID());
        }
        // Bumped only after both entries are stored: whoever sees a count of 3 can read the
        // indexes 0 to 2. Counting first would let a waiter ask for an entry that is not there
        // yet.
        Ticks.Bump();
    }
    TClock::time_point Time(size_t AIndex) {
        std::lock_guard<std::mutex> LGuard(FLock);
        // An index without a tick raises out_of_range, so the tests first wait for the tick they
        // ask about.
        return FTimes.at(AIndex);
    }
    TThreadID Thread(size_t AIndex) {
        std::lock_guard<std::mutex> LGuard(FLock);
        return FThreads.at(AIndex);
    }
    // Pumps the main thread's queue meanwhile, so every notify mode delivers.
    bool WaitFor(int ACount, int ATimeoutMs = 5000) {
        // At least ACount ticks, counted from the log's start and not from the call. A count
        // already reached succeeds at once; to show silence a test asks for one tick more than it
        // has and expects false.
        return PumpUntil([&] { return Ticks.Value() >= ACount; }, ATimeoutMs);
    }

    TEventCounter Ticks;

private:
    std::mutex FLock;
    std::vector<TClock::time_point> FTimes;
    std::vector<TThreadID> FThreads;
};

int64_t MillisecondsBetween(TClock::time_point A, TClock::time_point B) {
    // Cuts off the fraction: 199.9 ms gives 199 and fails a lower limit of 200, so a period must
    // have lasted its full length to pass.
    return std::chrono::duration_cast<std::chrono::milliseconds>(B - A).count();
}

// Generous: loaded machines and sanitizer builds run late, never early.
constexpr int64_t KLateness = 2000;

// The tests loop over these with a fresh timer for each mode; SCOPED_TRACE adds the mode's number
// to a failure's message.
const TwsNotifyEvent KModes[] = {neNoSync, neAsynchronous, neSynchronous};

TEST(qzvComponent_Base, VersionAndStateTests) {
    TOwned<TqzvComponent_Base> C(new TqzvComponent_Base());
    EXPECT_EQ(C->Version(), "2023.5.0");
    EXPECT_FALSE(C->IsDesigning());
    EXPECT_FALSE(C->IsLoading());
    C->SetDesigning(true);
    C->SetLoading(true);
    EXPECT_TRUE(C->IsDesigning());
    EXPECT_TRUE(C->IsLoading());
    EXPECT_FALSE(C->IsDestroying());
}

TEST(qzvTimer, DisabledTimerDoesNotRun) {
    TOwned<TqzvTimer> T(new TqzvTimer());
    EXPECT_EQ(T->Interval(), 60000);
    EXPECT_EQ(T->NotifyEvents(), neNoSync);
    EXPECT_FALSE(T->Enabled());
    TTickLog LLog;
    T->OnTimer = [&](TObject*) { LLog.Record(); };
    T->SetInterval(100);
    // 500 ms is five periods of 100, time enough for a timer that ran without being enabled to
    // show itself.
    EXPECT_FALSE(LLog.WaitFor(1, 500));
    EXPECT_TRUE(T->Suspended()) << "no thread runs before the first enabling";
}

TEST(qzvTimer, FiresAtItsPeriodFromTheFirstOne) {
    TOwned<TqzvTimer> T(new TqzvTimer());
    TTickLog LLog;
    T->OnTimer = [&](TObject*) { LLog.Record(); };
    // Set right after creation: the first period already uses it.
    T->SetInterval(200);
    // Taken before the enabling, so the measured first period can come out longer than the real
    // one but not shorter, and the lower limit holds.
    const auto LStart = TClock::now();
    T->SetEnabled(true);
    ASSERT_TRUE(LLog.WaitFor(3));
    const int64_t LFirst = MillisecondsBetween(LStart, LLog.Time(0));
    EXPECT_GE(LFirst, 200);
    EXPECT_LT(LFirst, 200 + KLateness);
    for (size_t I = 1; I < 3; ++I) {
        const int64_t LPeriod = MillisecondsBetween(LLog.Time(I - 1), LLog.Time(I));
        EXPECT_GE(LPeriod, 200);
        EXPECT_LT(LPeriod, 200 + KLateness);
    }
}

TEST(qzvTimer, IntervalIsReadAsEachPeriodStartsAndRoundedUpToTheStep) {
    TOwned<TqzvTimer> T(new TqzvTimer());
    TTickLog LLog;
    T->OnTimer = [&](TObject* ASender) {
        // Between two periods.
        static_cast<TqzvTimer*>(ASender)->SetInterval(250);
        LLog.Record();
    };
    T->SetInterval(100);
    T->SetEnabled(true);
    ASSERT_TRUE(LLog.WaitFor(2));
    // The first tick came after a period of 100; the handler then set 250, which the next period
    // reads at its start. 250 is rounded up to the step, so 300 ms have to pass between the two
    // ticks.
    const int64_t LPeriod = MillisecondsBetween(LLog.Time(0), LLog.Time(1));
    EXPECT_GE(LPeriod, 300);
    EXPECT_LT(LPeriod, 300 + KLateness);
}

TEST(qzvTimer, StopsAndStartsAgain) {
    TOwned<TqzvTimer> T(new TqzvTimer());
    TTickLog LLog;
    T->OnTimer = [&](TObject*) { LLog.Record(); };
    T->SetInterval(100);
    T->SetEnabled(true);
    ASSERT_TRUE(LLog.WaitFor(1));
    T->SetEnabled(false);
    // Read after the disabling, since more than one tick may have come by then. The number is also
    // the index of the next tick: after one tick, LTicks is 1 and Time(1) is the first tick after
    // the restart.
    const int LTicks = LLog.Ticks.Value();
    EXPECT_FALSE(LLog.WaitFor(LTicks + 1, 400)) << "no tick while disabled";
    const auto LRestart = TClock::now();
    T->SetEnabled(true);
    ASSERT_TRUE(LLog.WaitFor(LTicks + 1));
    EXPECT_GE(MillisecondsBetween(LRestart, LLog.Time(LTicks)), 100) << "a new period counts from the enabling";
}

TEST(qzvTimer, StopsAndStartsFromItsOwnHandler) {
    for (TwsNotifyEvent LMode : KModes) {
        SCOPED_TRACE(static_cast<int>(LMode));
        TOwned<TqzvTimer> T(new TqzvTimer());
        TTickLog LLog;
        T->OnTimer = [&](TObject* ASender) {
            auto* LTimer = static_cast<TqzvTimer*>(ASender);
            LLog.Record();
            // Record has already counted this call, so the handler reads its own number: the first
            // call restarts the timer, the second stops it.
            if (LLog.Ticks.Value() == 1) {
                // Off and on again: the next period starts after this returns.
                LTimer->SetEnabled(false);
                LTimer->SetEnabled(true);
                PauseMilliseconds(150);
            } else if (LLog.Ticks.Value() == 2) {
                LTimer->SetEnabled(false);
            }
        };
        T->SetNotifyEvents(LMode);
        T->SetInterval(100);
        T->SetEnabled(true);
        ASSERT_TRUE(LLog.WaitFor(2));
        // A queued handler runs while the timer counts on.
        if (LMode != neAsynchronous) {
            // Tick 1 is logged before its pause of 150 ms, and the new period of 100 begins only
            // after the handler returns, so tick 2 lies at least 250 ms later.
            EXPECT_GE(MillisecondsBetween(LLog.Time(0), LLog.Time(1)), 150 + 100);
        }
        EXPECT_FALSE(LLog.WaitFor(3, 400)) << "switched off by its handler";
        EXPECT_FALSE(T->Enabled());
        T->SetEnabled(true);
        EXPECT_TRUE(LLog.WaitFor(3));
    }
}

TEST(qzvTimer, DeliversByItsNotifyMode) {
    for (TwsNotifyEvent LMode : KModes) {
        SCOPED_TRACE(static_cast<int>(LMode));
        TOwned<TqzvTimer> T(new TqzvTimer());
        TTickLog LLog;
        // Written by the handler, which in neNoSync mode runs on another thread than the reading
        // below. Both answers are taken inside the handler because they describe the moment of the
        // call.
        std::atomic<bool> LExecuting{false};
        std::atomic<bool> LOnTimerThread{false};
        T->OnTimer = [&](TObject* ASender) {
            auto* LTimer = static_cast<TqzvTimer*>(ASender);
            LExecuting = LTimer->IsExecuting();
            LOnTimerThread = LTimer->IsCurrentThread();
            LLog.Record();
        };
        T->SetNotifyEvents(LMode);
        T->SetInterval(100);
        T->SetEnabled(true);
        ASSERT_TRUE(LLog.WaitFor(1));
        EXPECT_TRUE(LExecuting);
        if (LMode == neNoSync) {
            EXPECT_TRUE(LOnTimerThread);
            EXPECT_NE(LLog.Thread(0), MainThreadID());
        } else {
            EXPECT_FALSE(LOnTimerThread);
            EXPECT_EQ(LLog.Thread(0), MainThreadID());
        }
    }
}

TEST(qzvTimer, QueuedTicksOfAnEndedPeriodAreDropped) {
    TOwned<TqzvTimer> T(new TqzvTimer());
    TEventCounter LQueued;
    // The hook tells that a call was queued without running it. The wait below is therefore on
    // this counter and not on PumpUntil, which would run the tick before the timer is disabled.
    SetWakeMainThread([&] { LQueued.Bump(); });
    std::atomic<int> LTicks{0};
    T->OnTimer = [&](TObject*) { ++LTicks; };
    T->SetNotifyEvents(neAsynchronous);
    T->SetInterval(0);
    T->SetEnabled(true);
    const bool LGotOne = LQueued.WaitFor(1);
    T->SetEnabled(false);
    // Unhooked before the assertion, which leaves the test when it fails: the hook refers to
    // LQueued, a local that would be gone. For the same reason the wait's result is kept in
    // LGotOne.
    SetWakeMainThread(nullptr);
    ASSERT_TRUE(LGotOne);
    // Gives whatever is still queued its chance to run; only then does a count of 0 mean that the
    // ticks were dropped.
    while (CheckSynchronize()) {
    }
    EXPECT_EQ(LTicks.load(), 0);
}

TEST(qzvTimer, HandlerExceptionGoesToOnExceptionAndTheTimerGoesOn) {
    for (TwsNotifyEvent LMode : KModes) {
        SCOPED_TRACE(static_cast<int>(LMode));
        TOwned<TqzvTimer> T(new TqzvTimer());
        TTickLog LLog;
        std::atomic<bool> LSenderRight{true};
        T->OnTimer = [](TObject*) { throw EConvertError("no level"); };
        T->OnException = [&](TObject* ASender, Exception& E) {
            // Once false it stays false, so a single wrong sender or message among the calls is
            // enough to fail. The second call shows that the timer went on after the first
            // exception.
            LSenderRight = LSenderRight && ASender == T.get() && E.Message() == "no level";
            LLog.Record();
        };
        T->SetNotifyEvents(LMode);
        T->SetInterval(100);
        T->SetEnabled(true);
        EXPECT_TRUE(LLog.WaitFor(2));
        EXPECT_TRUE(LSenderRight);
    }
}

TEST(qzvTimer, HandlerExceptionWithoutOnException) {
    // Dropped on the timer's thread; out of the queue's processing when queued.
    {
        TOwned<TqzvTimer> T(new TqzvTimer());
        TTickLog LLog;
        T->OnTimer = [&](TObject*) {
            LLog.Record();
            throw EConvertError("dropped");
        };
        T->SetInterval(100);
        T->SetEnabled(true);
        EXPECT_TRUE(LLog.WaitFor(2));
    }
    TOwned<TqzvTimer> T(new TqzvTimer());
    T->OnTimer = [](TObject*) { throw EConvertError("to the main loop"); };
    T->SetNotifyEvents(neAsynchronous);
    T->SetInterval(100);
    T->SetEnabled(true);
    // Drains the queue, catching what its calls raise; true when one raised.
    auto LPumpCatching = [](String& VCaught, int ATimeoutMs) {
        const auto LEnd = TClock::now() + std::chrono::milliseconds(ATimeoutMs);
        // VCaught has to come in empty, or the loop is skipped and the result is true at once.
        // That is why the draining loop at the end clears LLeft after each catch.
        while (VCaught.empty() && TClock::now() < LEnd) {
            try {
                CheckSynchronize(10);
            } catch (const EConvertError& E) {
                VCaught = E.Message();
            }
        }
        return !VCaught.empty();
    };
    String LCaught;
    EXPECT_TRUE(LPumpCatching(LCaught, 5000));
    EXPECT_EQ(LCaught, "to the main loop");
    T.reset();
    // Ticks queued before it went must not reach later tests.
    String LLeft;
    while (LPumpCatching(LLeft, 50)) LLeft.clear();
}

TEST(qzvTimer, FreedFromInsideItsHandler) {
    enum TWay : uint8_t { wyFreeTimerThread, wyFree };
    for (TwsNotifyEvent LMode : KModes) {
        for (TWay LWay : {wyFreeTimerThread, wyFree}) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(LMode) << " way " << static_cast<int>(LWay));
            TEventCounter LFreed;
            // A bare pointer, because the handler does the freeing; an owner here would free the
            // timer a second time.
            TqzvTimer* LTimer = new TProbeTimer(LFreed);
            TTickLog LLog;
            std::atomic<bool> LCleared{false};
            std::atomic<int64_t> LReturnedAfter{-1};
            LTimer->OnTimer = [&](TObject* ASender) {
                LLog.Record();
                const auto LStart = TClock::now();
                if (LWay == wyFree) {
                    ASender->Free();
                } else {
                    FreeTimerThread(LTimer);
                    LCleared = LTimer == nullptr;
                }
                // Measures the freeing call alone. A call that waited for its own handler to end
                // could not return from inside it.
                LReturnedAfter = test::MillisecondsSince(LStart);
                EXPECT_EQ(LFreed.Value(), 0) << "not freed while its handler runs";
            };
            LTimer->SetNotifyEvents(LMode);
            LTimer->SetInterval(100);
            LTimer->SetEnabled(true);
            ASSERT_TRUE(LLog.WaitFor(1));
            // The timer goes only after its handler has returned, so once this count is 1 the
            // values stored by the handler are ready for the checks below.
            EXPECT_TRUE(PumpUntil([&] { return LFreed.Value() == 1; }));
            EXPECT_LT(LReturnedAfter.load(), 100) << "no waiting inside the handler";
            if (LWay == wyFreeTimerThread) {
                EXPECT_TRUE(LCleared);
            }
            EXPECT_FALSE(LLog.WaitFor(2, 300));
        }
    }
}

TEST(qzvTimer, FreeTimerThreadFromOutsideWaitsAndClears) {
    for (TwsNotifyEvent LMode : KModes) {
        SCOPED_TRACE(static_cast<int>(LMode));
        TEventCounter LFreed;
        TqzvTimer* LTimer = new TProbeTimer(LFreed);
        TTickLog LLog;
        // Disables itself in its first call, so with an interval of 0 exactly one tick is
        // expected, even after the queue is drained at the end.
        LTimer->OnTimer = [&](TObject* ASender) {
            LLog.Record();
            static_cast<TqzvTimer*>(ASender)->SetEnabled(false);
        };
        LTimer->SetNotifyEvents(LMode);
        LTimer->SetInterval(0);
        LTimer->SetEnabled(true);
        ASSERT_TRUE(LLog.WaitFor(1));
        // No handler runs now and none will: the freeing waits for the thread.
        ASSERT_TRUE(test::WaitUntil([&] { return !LTimer->IsExecuting(); }));
        FreeTimerThread(LTimer);
        EXPECT_EQ(LTimer, nullptr);
        // Checked with no further wait: called from outside with no handler running, the freeing
        // is complete when the call returns.
        EXPECT_EQ(LFreed.Value(), 1);
        while (CheckSynchronize()) {
        }
        EXPECT_EQ(LLog.Ticks.Value(), 1);
    }
    // Two edge cases: a null pointer is accepted, and a timer that was never enabled, so has no
    // thread to wait for, is freed at once.
    TqzvTimer* LNone = nullptr;
    FreeTimerThread(LNone);
    TEventCounter LFreed;
    TqzvTimer* LNeverEnabled = new TProbeTimer(LFreed);
    FreeTimerThread(LNeverEnabled);
    EXPECT_EQ(LFreed.Value(), 1);
}

TEST(qzvTimer, FreeTimerThreadFromAnotherThreadWhileAHandlerRuns) {
    TEventCounter LFreed;
    TqzvTimer* LTimer = new TProbeTimer(LFreed);
    // Two events fix the order: LInHandler tells that the handler has been entered, LRelease holds
    // it there until the test has looked. The limit of 5000 ms lets the handler end even if the
    // release does not come.
    TSimpleEvent LInHandler;
    TSimpleEvent LRelease;
    LTimer->OnTimer = [&](TObject*) {
        LInHandler.SetEvent();
        LRelease.WaitFor(5000);
    };
    LTimer->SetInterval(0);
    LTimer->SetEnabled(true);
    ASSERT_EQ(LInHandler.WaitFor(5000), wrSignaled);
    const auto LStart = TClock::now();
    FreeTimerThread(LTimer);
    // The handler would stay for up to 5000 ms, so returning in under 1000 shows that the call did
    // not wait for it. The object must still exist then, and goes only after the release.
    EXPECT_LT(test::MillisecondsSince(LStart), 1000) << "no waiting for the running handler";
    EXPECT_EQ(LFreed.Value(), 0);
    LRelease.SetEvent();
    EXPECT_TRUE(LFreed.WaitFor(1));
}

}  // namespace
}  // namespace qzv
