// A unit of work run by a yarn: a before-run step, a run step repeated until
// it reports the work finished, and an after-run step.
#pragma once

#include <atomic>

#include "foundation/threads/qzvIdYarn.h"

namespace qzv {

class TIdTask : public TObject {
public:
    explicit TIdTask(TIdYarn* AYarn);
    // Frees Data.
    ~TIdTask() override;

    // Marks the before-run step done, then runs it.
    void DoBeforeRun();
    // False when the task is finished.
    bool DoRun();
    void DoAfterRun();
    void DoException(Exception& AException);

    bool BeforeRunDone() const { return FBeforeRunDone.load(std::memory_order_acquire); }
    // Owned: freed with the task.
    TObject* Data() const { return FData; }
    void SetData(TObject* AValue) { FData = AValue; }
    // The yarn that carries the task; not owned.
    TIdYarn* Yarn() const { return FYarn; }

protected:
    virtual void TaskAfterRun() {}
    virtual void TaskBeforeRun() {}
    virtual bool TaskRun() = 0;
    virtual void TaskException(Exception&) {}

private:
    std::atomic<bool> FBeforeRunDone{false};
    TObject* FData = nullptr;
    TIdYarn* FYarn;
};

}  // namespace qzv
