// The TLS server I/O handler on the I/O engine: the OpenSSL server handler
// (one context for all connections) whose connections the engine drives.
#pragma once

#include <cstdint>

#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Classes_OpenSSL.h"
#include "websocket/engine/qzvNet_IOHandler_IO_OpenSSL.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Server.h"

namespace qzv {

class TqzvIdServerIOHandlerIOOpenSSL : public TIdServerIOHandlerSSLOpenSSL {
public:
    explicit TqzvIdServerIOHandlerIOOpenSSL(TComponent* AOwner = nullptr);
    ~TqzvIdServerIOHandlerIOOpenSSL() override;
    // Frees the engine and the listening sockets.
    void BeforeDestruction() override;

    // The listener-thread form: a handler of MakeIOHandler in pass-through
    // mode, opened, takes the next connection on ASocket, then the server's
    // options and context and a socket session; null (the handler freed)
    // once the listener thread is stopped.
    TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread, TIdYarn* AYarn) override;
    void Listen(TIdSocketHandle* ASocket) override;
    void StopListening() override;
    void SetServer(TObject* AValue) override;
    using TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler;
    // A handler of MakeIOHandler in pass-through mode with a copy of the
    // server's options, no context, and the server's pass-phrase events.
    TIdIOHandler* MakeClientIOHandler(TIdYarn* AYarn) override;
    // Frees the engine (which stops it) and the listening sockets, then the
    // inherited step (which frees the TLS context).
    void Shutdown() override;
    void SetScheduler(TIdScheduler* AScheduler) override;

    virtual void EndYarn(TObject* Sender, TIdYarn* AYarn);

    // 0 or less reads as twice the processor count.
    int32_t Threads() const { return qzvNet_IO_ServerThreads(FThreads); }
    void SetThreads(int32_t AValue) { FThreads = AValue; }
    int32_t WorkOpThreads() const { return FWorkOpThreads; }
    void SetWorkOpThreads(int32_t AValue) { FWorkOpThreads = AValue; }
    TqzvNet_IO_ListeningSockets* ListeningSockets() { return FEngine.ListeningSockets(); }
    TqzvNet_IO_Engine* Engine() const { return FEngine.Engine(); }

    TIdExceptionThreadEvent OnException;

protected:
    virtual TqzvNet_IO_Engine* CreateEngine() = 0;
    virtual TqzvNet_IOHandler_IO_OpenSSL* MakeIOHandler(TIdYarn* aYarn) = 0;
    virtual TqzvNet_IO_Engine* GetIOEngine();
    virtual void HandleEngineException(TIdThread* AThread, Exception& AException);
    virtual void DoException(TIdThread* AThread, Exception& AException);

private:
    TqzvNet_IO_ServerEngine FEngine;
    int32_t FThreads = 0;
    int32_t FWorkOpThreads = 0;
};

}  // namespace qzv
