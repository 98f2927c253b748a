#include "websocket/engine/qzvNet_IOHandler_IO_Server_OpenSSL.h"

namespace qzv {

TqzvIdServerIOHandlerIOOpenSSL::TqzvIdServerIOHandlerIOOpenSSL(TComponent* AOwner)
    : TIdServerIOHandlerSSLOpenSSL(AOwner),
      FEngine(
          [this] {
              auto* LList = new TqzvNet_IO_ListeningSockets_OpenSSL();
              LList->SetIOHandler(this);
              return LList;
          },
          [this] {
              TqzvNet_IO_Engine* LEngine = CreateEngine();
              LEngine->SetThreads(Threads());
              LEngine->SetWorkOpThreads(WorkOpThreads());
              LEngine->OnException = [this](TIdThread* AThread, Exception& E) { HandleEngineException(AThread, E); };
              return LEngine;
          }) {}

TqzvIdServerIOHandlerIOOpenSSL::~TqzvIdServerIOHandlerIOOpenSSL() = default;

void TqzvIdServerIOHandlerIOOpenSSL::BeforeDestruction() {
    FEngine.FreeAll();
    TIdServerIOHandlerSSLOpenSSL::BeforeDestruction();
}

TIdIOHandler* TqzvIdServerIOHandlerIOOpenSSL::Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread,
                                                     TIdYarn* AYarn) {
    QZV_ASSERT(ASocket);
    QZV_ASSERT(SSLContext());
    TOwned<TqzvNet_IOHandler_IO_OpenSSL> LHandler(MakeIOHandler(AYarn));
    LHandler->SetPassThrough(true);
    LHandler->Open();
    if (!AcceptConnection(LHandler.get(), ASocket, AListenerThread)) return nullptr;
    LHandler->SetUpServerSession(this, this, false);
    return LHandler.release();
}

void TqzvIdServerIOHandlerIOOpenSSL::Listen(TIdSocketHandle* ASocket) { FEngine.Listen(ASocket, GetIOEngine()); }

void TqzvIdServerIOHandlerIOOpenSSL::StopListening() {
    TIdServerIOHandlerSSLOpenSSL::StopListening();
    FEngine.StopListening();
}

void TqzvIdServerIOHandlerIOOpenSSL::SetServer(TObject* AValue) {
    TIdServerIOHandlerSSLOpenSSL::SetServer(AValue);
    FEngine.SetServer(AValue);
}

TIdIOHandler* TqzvIdServerIOHandlerIOOpenSSL::MakeClientIOHandler(TIdYarn* AYarn) {
    TOwned<TqzvNet_IOHandler_IO_OpenSSL> LHandler(MakeIOHandler(AYarn));
    LHandler->SetPassThrough(true);
    LHandler->SSLOptions()->Assign(*SSLOptions());
    LHandler->ClearContext();
    LHandler->OnGetPassword = [this](String& APassword) { DoGetPassword(APassword); };
    LHandler->OnGetPasswordEx = OnGetPasswordEx;
    return LHandler.release();
}

void TqzvIdServerIOHandlerIOOpenSSL::Shutdown() {
    FEngine.FreeAll();
    TIdServerIOHandlerSSLOpenSSL::Shutdown();
}

void TqzvIdServerIOHandlerIOOpenSSL::SetScheduler(TIdScheduler* AScheduler) {
    qzvNet_IO_CheckScheduler(AScheduler);
    TIdServerIOHandlerSSLOpenSSL::SetScheduler(AScheduler);
}

void TqzvIdServerIOHandlerIOOpenSSL::EndYarn(TObject*, TIdYarn* AYarn) { qzvNet_IO_EndYarn(Scheduler(), AYarn); }

TqzvNet_IO_Engine* TqzvIdServerIOHandlerIOOpenSSL::GetIOEngine() { return FEngine.IOEngine(); }

void TqzvIdServerIOHandlerIOOpenSSL::HandleEngineException(TIdThread* AThread, Exception& AException) {
    DoException(AThread, AException);
}

void TqzvIdServerIOHandlerIOOpenSSL::DoException(TIdThread* AThread, Exception& AException) {
    if (OnException) OnException(AThread, AException);
}

}  // namespace qzv
