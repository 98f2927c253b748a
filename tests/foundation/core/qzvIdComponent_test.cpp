// Base components: status texts, nested work progress, work targets and the
// socket stack held by every component.
#include "foundation/core/qzvIdComponent.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/sockets/qzvIdStack.h"

namespace {

using namespace qzv;

// Every component takes a use of the one global stack, so the null check at the start holds only
// if earlier tests in this program freed all of theirs. A test that leaks a component makes this
// one fail.
TEST(IdComponent, HoldsTheStackWhileItLives) {
    EXPECT_EQ(GStack(), nullptr);
    {
        TOwned<TIdComponent> LFirst(new TIdComponent);  // no owner
        TIdStack* LStack = GStack();
        ASSERT_NE(LStack, nullptr);
        {
            TOwned<TIdComponent> LSecond(new TIdComponent);
            EXPECT_EQ(GStack(), LStack) << "shared";
        }
        EXPECT_EQ(GStack(), LStack) << "freed with the last one only";
    }
    EXPECT_EQ(GStack(), nullptr);
    TOwned<TIdComponent> LAgain(new TIdComponent);
    EXPECT_NE(GStack(), nullptr) << "a new stack for the next one";
}

TEST(IdComponent, OwnedComponentsGiveTheirUsesBack) {
    {
        TOwned<TIdComponent> LOwner(new TIdComponent);
        // The bare new is no leak: the component passed to the constructor owns the new one and
        // frees it when LOwner leaves the block. That is why the count goes from 3 (the owner and
        // two children) straight to 0.
        new TIdComponent(LOwner.get());
        new TIdComponent(LOwner.get());
        EXPECT_EQ(GStackUsageCount, 3u);
    }
    EXPECT_EQ(GStackUsageCount, 0u);
    EXPECT_EQ(GStack(), nullptr);
}

TEST(IdComponent, VersionText) {
    TOwned<TIdComponent> LComponent(new TIdComponent);
    EXPECT_EQ(LComponent->Version(), "2023.5.0");
    EXPECT_FALSE(LComponent->InDesignState());
    LComponent->SetDesigning(true);
    EXPECT_TRUE(LComponent->InDesignState());
}

TEST(IdComponent, StatusTexts) {
    TOwned<TIdComponent> LComponent(new TIdComponent);
    LComponent->ReportStatus(hsConnected);  // nothing assigned: nothing happens
    std::vector<std::pair<TIdStatus, String>> LSeen;
    LComponent->OnStatus = [&](TObject* ASender, TIdStatus AStatus, const String& AText) {
        EXPECT_EQ(ASender, LComponent.get());
        LSeen.emplace_back(AStatus, AText);
    };
    LComponent->ReportStatus(hsConnecting, {"abc"});
    LComponent->ReportStatus(hsConnected);
    // A text with a place for a name keeps its fixed words when no argument is given, hence the
    // expected "Resolving hostname ." with nothing before the full stop.
    LComponent->ReportStatus(hsResolving);
    LComponent->ReportStatus(hsDisconnecting);
    LComponent->ReportStatus(hsDisconnected);
    LComponent->ReportStatus(hsStatusText, {"free text"});
    // A status without a text of its own still reaches the handler, with an empty string.
    LComponent->ReportStatus(ftpAborted);
    std::vector<std::pair<TIdStatus, String>> LExpected = {
        {hsConnecting, "Connecting to abc."}, {hsConnected, "Connected."},   {hsResolving, "Resolving hostname ."},
        {hsDisconnecting, "Disconnecting."},  {hsDisconnected, "Disconnected."}, {hsStatusText, "free text"},
        {ftpAborted, ""}};
    EXPECT_EQ(LSeen, LExpected);
}

// Records work events as short strings so that a test can compare the whole sequence at once.
// Modes appear as numbers, 0 for wmRead and 1 for wmWrite. The handlers capture this, so a log
// must stay where it is for as long as its component can raise events.
struct TWorkLog {
    std::vector<String> Events;
    void Attach(TIdComponent& AComponent) {
        AComponent.OnWorkBegin = [this](TObject*, TWorkMode AMode, int64_t AMax) {
            Events.push_back("begin " + IntToStr(AMode) + " " + IntToStr(AMax));
        };
        AComponent.OnWork = [this](TObject*, TWorkMode AMode, int64_t ACount) {
            Events.push_back("work " + IntToStr(AMode) + " " + IntToStr(ACount));
        };
        AComponent.OnWorkEnd = [this](TObject*, TWorkMode AMode) { Events.push_back("end " + IntToStr(AMode)); };
    }
};

TEST(IdComponent, NestedWorkReportsOneBeginTheTotalAndOneEnd) {
    TOwned<TIdComponent> LComponent(new TIdComponent);
    TWorkLog LLog;
    LLog.Attach(*LComponent);
    LComponent->BeginWork(wmRead, 100);
    // A nested begin raises no event and its maximum of 50 is not reported; the log shows the
    // outer 100 only.
    LComponent->BeginWork(wmRead, 50);
    LComponent->DoWork(wmRead, 10);
    LComponent->BeginWork(wmWrite, 7);  // the other mode counts apart
    // The count runs on across the nesting level: 10 from the earlier call plus 5 here is reported
    // as 15.
    LComponent->DoWork(wmRead, 5);
    // Closes the inner level without an event. The next call closes the outer one and gives "end
    // 0", while the write work stays open until its own end.
    LComponent->EndWork(wmRead);
    LComponent->EndWork(wmRead);
    LComponent->EndWork(wmWrite);
    LComponent->DoWork(wmRead, 3);  // outside any work: nothing
    EXPECT_EQ(LLog.Events, (std::vector<String>{"begin 0 100", "work 0 10", "begin 1 7", "work 0 15", "end 0", "end 1"}));
}

TEST(IdComponent, WorkTargetTakesTheEvents) {
    TOwned<TIdComponent> LSource(new TIdComponent);
    // Held by a plain pointer because the test frees the target itself, before the source goes.
    TIdComponent* LTarget = new TIdComponent;
    TWorkLog LSourceLog, LTargetLog;
    LSourceLog.Attach(*LSource);
    LTargetLog.Attach(*LTarget);
    LSource->SetWorkTarget(LTarget);
    LSource->BeginWork(wmWrite, 20);
    LSource->DoWork(wmWrite, 20);
    LSource->EndWork(wmWrite);
    EXPECT_TRUE(LSourceLog.Events.empty());
    EXPECT_EQ(LTargetLog.Events, (std::vector<String>{"begin 1 20", "work 1 20", "end 1"}));
    // Freeing the target clears the link.
    LTarget->Free();
    EXPECT_EQ(LSource->WorkTarget(), nullptr);
    LSource->BeginWork(wmWrite, 1);
    // With the link cleared, the source's own handlers run again, so its log gets the begin event
    // that the target would have taken.
    EXPECT_EQ(LSourceLog.Events.size(), 1u);
}

}  // namespace
