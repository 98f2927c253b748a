/*
 * Starts and stops the threads that repeat one engine step until it answers False. Initialize has
 * the derived engine make its port, then makes the optional pool, then the threads; Finalize takes
 * them down in an order that keeps shared objects alive while a thread may still use them.
 */
#include "websocket/engine/qzvNet_IOHandler_IO_Engine.h"

#include <algorithm>

#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- TqzvNet_IO_EngineThread --------------------------------------------------------------

TqzvNet_IO_EngineThread::TqzvNet_IO_EngineThread(TqzvNet_IO_Engine* AOwner, const String& AName)
    : TIdThread(false, true, AName), FChainEngine(AOwner) {}

void TqzvNet_IO_EngineThread::Run() {
    try {
        if (!FChainEngine->Execute()) Terminate();
    } catch (Exception& E) {
        if (!OnException) throw;
        OnException(this, E);
    }
}

//--- TqzvNet_IO_Engine ------------------------------------------------------------------------

TqzvNet_IO_Engine::TqzvNet_IO_Engine(TComponent* AOwner) : TIdBaseComponent(AOwner) {}

TqzvNet_IO_Engine::~TqzvNet_IO_Engine() = default;

void TqzvNet_IO_Engine::BeforeDestruction() {
    // Done here and not in the destructor: Finalize calls the virtual FinalizeEngine, which no
    // longer reaches a derived class once that class's destructor has run.
    Finalize();
    TIdBaseComponent::BeforeDestruction();
}

int32_t TqzvNet_IO_Engine::Threads() const { return std::clamp(FThreads, 1, KqzvEngineMaxThreads); }

void TqzvNet_IO_Engine::Initialize() {
    // Clears the flag an earlier Finalize left set, so the engine can start again. A port that
    // exists means it already runs, and the call ends there.
    SetStopListening(false);
    if (InDesignState() || CompletionPort()) return;
    InitializeEngine();
    if (WorkOpThreads() > 0) {
        // Made before any thread can take a completion that needs it.
        if (!FWorkOps) {
            FWorkOps.reset(new TqzvNet_IO_WorkOpThreads(WorkOpThreads()));
            FWorkOps->OnExecuteTask = [this](TObject*, TIdIOHandlerSocket* AHandler, bool AResult) {
                WorkOpDone(AHandler, AResult);
            };
        }
        FWorkOps->Initialize();
    }
    const int32_t LThreads = Threads();
    FThreadHandles.assign(static_cast<size_t>(LThreads), nullptr);
    for (int32_t I = 0; I < LThreads; ++I) {
        auto* LThread = new TqzvNet_IO_EngineThread(this, RSqzvEngineThreadName + IntToStr(I));
        LThread->OnException = [this](TIdThread* AThread, Exception& E) { HandleThreadException(AThread, E); };
        FThreadList.push_back(LThread);
        LThread->Start();
        FThreadHandles[static_cast<size_t>(I)] = reinterpret_cast<win::HANDLE>(static_cast<uintptr_t>(LThread->Handle()));
    }
}

void TqzvNet_IO_Engine::Finalize() {
    // The flag goes first so that completions taken during the stop are dropped. The pool object
    // is deleted after the threads, because an engine thread may still offer it a task.
    SetStopListening(true);
    FinalizeEngine();
    if (FWorkOps) FWorkOps->Terminate();
    for (TqzvNet_IO_EngineThread* LThread : FThreadList) LThread->Free();
    FThreadList.clear();
    FThreadHandles.clear();
    FWorkOps.reset();
}

void TqzvNet_IO_Engine::HandleThreadException(TIdThread* AThread, Exception& AException) {
    DoException(AThread, AException);
}

void TqzvNet_IO_Engine::DoException(TIdThread* AThread, Exception& AException) {
    if (OnException) OnException(AThread, AException);
}

void TqzvNet_IO_Engine::DoTerminateYarn(TIdYarn* AYarn) {
    if (OnTerminateYarn) OnTerminateYarn(this, AYarn);
}

}  // namespace qzv
