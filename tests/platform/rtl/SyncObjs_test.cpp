#include "platform/rtl/SyncObjs.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace qzv {
namespace {

// A waiter may free the event the moment its wait returns, while the thread
// that set it is still inside SetEvent. Under the race checker the old order
// (unlock, then notify) shows here as a notify on a freed event.
TEST(Event, WaiterMayFreeTheEventOnceItsWaitReturns) {
    constexpr int KRounds = 200;
    for (bool LManualReset : {true, false}) {
        SCOPED_TRACE(LManualReset ? "manual reset" : "automatic reset");
        for (int I = 0; I < KRounds; ++I) {
            auto LEvent = std::make_unique<TEvent>(LManualReset, false);
            std::thread LSetter([E = LEvent.get()] { E->SetEvent(); });
            ASSERT_EQ(LEvent->WaitFor(5000), wrSignaled);
            LEvent.reset();
            LSetter.join();
        }
    }
}

}  // namespace
}  // namespace qzv
