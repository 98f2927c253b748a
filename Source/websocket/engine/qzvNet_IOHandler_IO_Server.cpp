#include "websocket/engine/qzvNet_IOHandler_IO_Server.h"

#include "foundation/core/qzvIdException.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"

namespace qzv {

//--- Shared steps ------------------------------------------------------------------------------

int32_t qzvNet_IO_ServerThreads(int32_t AValue) { return AValue > 0 ? AValue : 2 * CPUCount(); }

void qzvNet_IO_CheckScheduler(TIdScheduler* AScheduler) {
    if (AScheduler && !dynamic_cast<TqzvIdSchedulerOfIO*>(AScheduler)) throw EIdException(RSqzvSchedulerNotIO);
}

void qzvNet_IO_EndYarn(TIdScheduler* AScheduler, TIdYarn* AYarn) {
    if (!AScheduler || !AYarn) return;
    auto* LScheduler = dynamic_cast<TqzvIdSchedulerOfIO*>(AScheduler);
    {
        TThreadListLock LActive(*AScheduler->ActiveYarns());
        if (LActive->IndexOf(AYarn) < 0) return;
        auto* LYarn = dynamic_cast<TIdYarnOfIO*>(AYarn);
        if (LYarn && !LYarn->State()->OwnedByCaller()) {
            LYarn->State()->RequestEnd();
            return;
        }
        if (!LYarn || !LScheduler) {
            AScheduler->TerminateYarn(AYarn);
            return;
        }
        // Won under the lock, so no other thread frees the yarn meanwhile.
        if (!LYarn->State()->TryEnd()) return;
    }
    // Freed outside the list's lock: the end runs the server's disconnect
    // step, which takes the context list's lock, and a walk over the
    // contexts (a broadcast) that meets a failed write ends a yarn here
    // while it holds that lock.
    LScheduler->FreeEndedYarn(AYarn);
}

//--- TqzvIdServerIOHandlerIO --------------------------------------------------------------------

TIdIOHandler* TqzvIdServerIOHandlerIO::Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread,
                                              TIdYarn* AYarn) {
    QZV_ASSERT(ASocket);
    QZV_ASSERT(AListenerThread);
    TOwned<TIdIOHandlerSocket> LHandler(MakeIOHandler(AYarn));
    LHandler->Open();
    if (!AcceptConnection(LHandler.get(), ASocket, AListenerThread)) return nullptr;
    LHandler->AfterAccept();
    return LHandler.release();
}

TqzvNet_IO_ListeningSockets* TqzvIdServerIOHandlerIO::CreateListeningSockets() {
    auto* LList = new TqzvNet_IO_ListeningSockets();
    LList->OnTerminateYarn = [this](TObject* ASender, TIdYarn* AYarn) { EndYarn(ASender, AYarn); };
    return LList;
}

}  // namespace qzv
