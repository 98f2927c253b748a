// The default scheduler: one new thread per yarn, which ends with its task
// and frees itself.
#pragma once

#include "foundation/threads/qzvIdSchedulerOfThread.h"

namespace qzv {

class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
public:
    using TIdSchedulerOfThread::TIdSchedulerOfThread;

    // A new thread and its yarn, listed as active.
    TIdYarn* AcquireYarn() override;
    // Takes the yarn out of the list and ends its thread: a thread that gives
    // its own yarn back frees itself once it ends; any other is woken,
    // waited for and freed here.
    void ReleaseYarn(TIdYarn* AYarn) override;
    TIdThreadWithTask* NewThread() override;
};

}  // namespace qzv
