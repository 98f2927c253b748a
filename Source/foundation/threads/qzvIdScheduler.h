// Schedulers hand out yarns (carriers of one task each) and keep the ones in
// use in ActiveYarns.
#pragma once

#include "foundation/core/qzvIdBaseComponent.h"
#include "foundation/core/qzvIdThreadSafe.h"
#include "foundation/threads/qzvIdTask.h"
#include "foundation/threads/qzvIdYarn.h"

namespace qzv {

class TIdScheduler : public TIdBaseComponent {
public:
    explicit TIdScheduler(TComponent* AOwner = nullptr);
    ~TIdScheduler() override;

    // A new yarn, listed as active. Raises when the scheduler cannot give one.
    virtual TIdYarn* AcquireYarn() = 0;
    virtual void Init() {}
    // Removes the yarn from ActiveYarns (first occurrence).
    virtual void ReleaseYarn(TIdYarn* AYarn);
    // Runs ATask on the yarn.
    virtual void StartYarn(TIdYarn* AYarn, TIdTask* ATask) = 0;
    // Asks the yarn's task to end; the yarn is given back once it has.
    virtual void TerminateYarn(TIdYarn* AYarn) = 0;
    // Asks every active yarn to end, from the last to the first, under the
    // list's lock, and again every 500 ms until the list is empty. Returns at
    // once when it is empty already.
    virtual void TerminateAllYarns();

    // The yarns in use; not owning.
    TIdThreadSafeObjectList* ActiveYarns() const { return FActiveYarns.get(); }

private:
    std::unique_ptr<TIdThreadSafeObjectList> FActiveYarns;
};

}  // namespace qzv
