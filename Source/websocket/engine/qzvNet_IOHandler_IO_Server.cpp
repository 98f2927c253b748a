#include "websocket/engine/qzvNet_IOHandler_IO_Server.h"

#include "foundation/core/qzvIdException.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"

namespace qzv {

//--- TqzvNet_IO_ServerEngine ---------------------------------------------------------------

TqzvNet_IO_ListeningSockets* TqzvNet_IO_ServerEngine::ListeningSockets() {
    if (!FListeningSockets) FListeningSockets.reset(FMakeListeningSockets());
    return FListeningSockets.get();
}

TqzvNet_IO_Engine* TqzvNet_IO_ServerEngine::IOEngine() {
    if (!FEngine) {
        TOwned<TqzvNet_IO_Engine> LEngine(FMakeEngine());
        LEngine->Initialize();
        FEngine = std::move(LEngine);
    }
    return FEngine.get();
}

void TqzvNet_IO_ServerEngine::Listen(TIdSocketHandle* ASocket, TqzvNet_IO_Engine* AEngine) {
    AEngine->ListenSocket(ListeningSockets()->AddSocket(ASocket));
}

void TqzvNet_IO_ServerEngine::StopListening() {
    if (FEngine) FEngine->SetStopListening(true);
}

void TqzvNet_IO_ServerEngine::SetServer(TObject* AServer) {
    ListeningSockets()->SetServer(dynamic_cast<TIdCustomTCPServer*>(AServer));
}

void TqzvNet_IO_ServerEngine::FreeAll() {
    // The engine first: its threads may still use a listening socket.
    FEngine.reset();
    FListeningSockets.reset();
}

//--- Shared steps ------------------------------------------------------------------------------

int32_t qzvNet_IO_ServerThreads(int32_t AValue) { return AValue > 0 ? AValue : 2 * CPUCount(); }

void qzvNet_IO_CheckScheduler(TIdScheduler* AScheduler) {
    if (AScheduler && !dynamic_cast<TqzvIdSchedulerOfIO*>(AScheduler)) throw EIdException(RSqzvSchedulerNotIO);
}

void qzvNet_IO_EndYarn(TIdScheduler* AScheduler, TIdYarn* AYarn) {
    if (!AScheduler || !AYarn) return;
    TThreadListLock LActive(*AScheduler->ActiveYarns());
    if (LActive->IndexOf(AYarn) < 0) return;
    auto* LYarn = dynamic_cast<TIdYarnOfIO*>(AYarn);
    if (LYarn && !LYarn->State()->OwnedByCaller()) {
        LYarn->State()->RequestEnd();
        return;
    }
    AScheduler->TerminateYarn(AYarn);
}

//--- TqzvIdServerIOHandlerIO --------------------------------------------------------------------

TqzvIdServerIOHandlerIO::TqzvIdServerIOHandlerIO(TComponent* AOwner)
    : TIdServerIOHandler(AOwner),
      FEngine(
          [this] {
              auto* LList = new TqzvNet_IO_ListeningSockets();
              LList->SetIOHandler(this);
              LList->OnTerminateYarn = [this](TObject* ASender, TIdYarn* AYarn) { EndYarn(ASender, AYarn); };
              return LList;
          },
          [this] {
              TqzvNet_IO_Engine* LEngine = CreateEngine();
              LEngine->SetThreads(Threads());
              LEngine->SetWorkOpThreads(WorkOpThreads());
              LEngine->OnException = [this](TIdThread* AThread, Exception& E) { HandleEngineException(AThread, E); };
              return LEngine;
          }) {}

TqzvIdServerIOHandlerIO::~TqzvIdServerIOHandlerIO() = default;

void TqzvIdServerIOHandlerIO::BeforeDestruction() {
    FEngine.FreeAll();
    TIdServerIOHandler::BeforeDestruction();
}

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

void TqzvIdServerIOHandlerIO::Listen(TIdSocketHandle* ASocket) { FEngine.Listen(ASocket, GetIOEngine()); }

void TqzvIdServerIOHandlerIO::StopListening() {
    TIdServerIOHandler::StopListening();
    FEngine.StopListening();
}

void TqzvIdServerIOHandlerIO::SetServer(TObject* AValue) {
    TIdServerIOHandler::SetServer(AValue);
    FEngine.SetServer(AValue);
}

TIdIOHandler* TqzvIdServerIOHandlerIO::MakeClientIOHandler(TIdYarn* AYarn) { return MakeIOHandler(AYarn); }

void TqzvIdServerIOHandlerIO::Shutdown() {
    FEngine.FreeAll();
    TIdServerIOHandler::Shutdown();
}

void TqzvIdServerIOHandlerIO::SetScheduler(TIdScheduler* AScheduler) {
    qzvNet_IO_CheckScheduler(AScheduler);
    TIdServerIOHandler::SetScheduler(AScheduler);
}

void TqzvIdServerIOHandlerIO::EndYarn(TObject*, TIdYarn* AYarn) { qzvNet_IO_EndYarn(Scheduler(), AYarn); }

TqzvNet_IO_Engine* TqzvIdServerIOHandlerIO::GetIOEngine() { return FEngine.IOEngine(); }

void TqzvIdServerIOHandlerIO::HandleEngineException(TIdThread* AThread, Exception& AException) {
    DoException(AThread, AException);
}

void TqzvIdServerIOHandlerIO::DoException(TIdThread* AThread, Exception& AException) {
    if (OnException) OnException(AThread, AException);
}

}  // namespace qzv
