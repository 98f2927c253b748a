// The anti-freeze hook: one instance, main thread only, sliced sleeps.
#include "foundation/core/qzvIdAntiFreezeBase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/core/qzvIdException.h"

namespace {

using namespace qzv;

// Counts the Process calls that reach the hook, so tests can tell which requests were let through.
class TCountingAntiFreeze : public TIdAntiFreezeBase {
public:
    using TIdAntiFreezeBase::TIdAntiFreezeBase;
    void Process() override { ++FProcessed; }
    int FProcessed = 0;
};

TEST(AntiFreeze, WithoutAnInstanceOnlySleeps) {
    EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
    auto LStart = std::chrono::steady_clock::now();
    TIdAntiFreezeBase::Sleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, std::chrono::milliseconds(30));
    // With no instance registered this has to return quietly; there is no hook to call.
    TIdAntiFreezeBase::DoProcess(true, true);
}

TEST(AntiFreeze, OnlyOnePerApplication) {
    TOwned<TCountingAntiFreeze> LFirst(new TCountingAntiFreeze);
    EXPECT_EQ(GAntiFreeze(), LFirst.get());
    EXPECT_TRUE(LFirst->Active());
    EXPECT_TRUE(LFirst->ApplicationHasPriority());
    EXPECT_TRUE(LFirst->OnlyWhenIdle());
    EXPECT_EQ(LFirst->IdleTimeOut(), 250);
    try {
        // The constructor throws, so LSecond never owns anything, and the first instance must stay
        // registered.
        TOwned<TCountingAntiFreeze> LSecond(new TCountingAntiFreeze);
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), "Only one TIdAntiFreeze can exist per application.");
    }
    EXPECT_EQ(GAntiFreeze(), LFirst.get());
    // Destroying the instance clears the registration, which is what allows a third one to be
    // created.
    LFirst.reset();
    EXPECT_EQ(GAntiFreeze(), nullptr);
    TOwned<TCountingAntiFreeze> LThird(new TCountingAntiFreeze);
    EXPECT_EQ(GAntiFreeze(), LThird.get());
}

TEST(AntiFreeze, ProcessesOnTheMainThreadOnly) {
    TOwned<TCountingAntiFreeze> LHook(new TCountingAntiFreeze);
    EXPECT_TRUE(TIdAntiFreezeBase::ShouldUse());
    TIdAntiFreezeBase::DoProcess(false, false);  // not idle and only when idle
    EXPECT_EQ(LHook->FProcessed, 0);
    TIdAntiFreezeBase::DoProcess(false, true);
    EXPECT_EQ(LHook->FProcessed, 1);
    LHook->SetOnlyWhenIdle(false);
    // The same non-idle call that was ignored above now counts, as the idle restriction is off.
    TIdAntiFreezeBase::DoProcess(false, false);
    EXPECT_EQ(LHook->FProcessed, 2);
    // The hook is active at this point, so the false result comes from the calling thread alone.
    std::thread([] { EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse()); }).join();
    LHook->SetActive(false);
    EXPECT_FALSE(TIdAntiFreezeBase::ShouldUse());
}

TEST(AntiFreeze, SleepProcessesEverySlice) {
    TOwned<TCountingAntiFreeze> LHook(new TCountingAntiFreeze);
    // The idle timeout sets the slice length, and Process runs once per slice. At the default of
    // 250 the 50 ms sleep would fit into a single slice.
    LHook->SetIdleTimeOut(20);
    auto LStart = std::chrono::steady_clock::now();
    // 50 ms in slices of 20: 20, 20, then the remaining 10.
    TIdAntiFreezeBase::Sleep(50);
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, std::chrono::milliseconds(50));
    EXPECT_EQ(LHook->FProcessed, 3);
}

}  // namespace
