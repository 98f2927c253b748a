/*
 * Passes the steps called by the carrying thread on to a derived task's hooks.
 */
#include "foundation/threads/qzvIdTask.h"

namespace qzv {

TIdTask::TIdTask(TIdYarn* AYarn) : FYarn(AYarn) {}

TIdTask::~TIdTask() { FreeAndNil(FData); }

void TIdTask::DoBeforeRun() {
    // Set first, so it holds even when the hook raises.
    FBeforeRunDone.store(true, std::memory_order_release);
    TaskBeforeRun();
}

bool TIdTask::DoRun() { return TaskRun(); }

void TIdTask::DoAfterRun() { TaskAfterRun(); }

void TIdTask::DoException(Exception& AException) { TaskException(AException); }

}  // namespace qzv
