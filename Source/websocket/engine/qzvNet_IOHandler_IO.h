// The plain connection handler on the I/O engine: the server's task reads
// and writes its socket, which the engine drives. The engine announces the
// data, so a task run takes one receive, and reads never wait.
//
// The plain and the TLS handler (qzvNet_IOHandler_IO_OpenSSL) share what
// they keep about their connection and the steps built on it; each stands
// on its own I/O handler class.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/sockets/qzvIdSocketHandle.h"
#include "foundation/threads/qzvIdYarn.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Classes.h"

namespace qzv {

class TqzvNet_IO_Engine;

// A send that keeps meeting a full socket is given up after this many
// tries, 1 ms apart.
inline constexpr int32_t KqzvSendRetries = 100;
// The handlers' read time-out at creation, in seconds.
inline constexpr int32_t KqzvHandlerReadTimeout = 10;

//--- Socket steps of both connection handlers ---------------------------------------------

// One non-blocking receive into AData, repeated after an interrupted call:
// the count, 0 when the peer closed, negative with VError set otherwise.
int32_t qzvNet_IO_Receive(TIdSocketHandle* ABinding, uint8_t* AData, int32_t ALength, int32_t& VError);
// Sends the slice; a full socket (WSAEWOULDBLOCK) is tried again after 1 ms,
// at most KqzvSendRetries tries in all. The count sent. A send that fails
// (also after the last try) shuts the connection down before the error goes
// on, so nothing follows a partly written message.
int32_t qzvNet_IO_Send(TIdSocketHandle* ABinding, const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength);
// The socket's receive time-out, in seconds.
void qzvNet_IO_SetReceiveTimeout(TIdSocketHandle* ABinding, int32_t ASeconds);

//--- What both connection handlers share ----------------------------------------------------

// TBase: TIdIOHandlerSocket for the plain handler,
// TqzvIdSSLIOHandlerSocketOpenSSL for the TLS one.
template <class TBase>
class TqzvNet_IOHandler_IO_Common : public TBase {
public:
    // ReadTimeout is 10 seconds.
    TqzvNet_IOHandler_IO_Common(TComponent* AOwner, TIdYarn* aYarn) : TBase(AOwner), FYarn(aYarn) {}

    // The inherited open, then the binding is set up for overlapped I/O.
    void Open() override;
    // Not Disconnected; never waits: the engine announces data.
    bool Readable(int32_t AMSec = IdTimeoutDefault) override;
    // Closes a connection the peer ended gracefully; when disconnected with
    // nothing (or, AIgnoreBuffer, whatever) left to read and raising is
    // asked: reports the end (DoTerminateYarn), then raises
    // EIdConnClosedGracefully.
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
    // Stores the server and the listening socket.
    virtual void Listen(TObject* aServer, TIdSocketHandle* aSocket) = 0;

    // Sets the binding up for overlapped I/O and takes Socket (DoAccept).
    bool Accept();
    // A yarn is set and the handler is not disconnected.
    bool Ready() const { return FYarn && !Disconnected(); }

    bool Accepted() const { return FAccepted; }
    bool Disconnected() const { return FDisconnected.load(std::memory_order_acquire); }
    // Seconds (the I/O handler's own ReadTimeout, in milliseconds, is
    // another setting).
    int32_t ReadTimeout() const { return FReadTimeout; }
    // True from the start of a task run until its receive.
    bool PendingRead() const { return FPendingRead.load(std::memory_order_acquire); }
    TIdYarn* Yarn() const { return FYarn; }
    TIdStackSocketHandle Socket() const { return FSocket; }
    void SetSocket(TIdStackSocketHandle AValue) { FSocket = AValue; }
    TIdSocketHandle* ListenSocket() const { return FListenSocket; }
    TObject* Server() const { return FServer; }
    // Owned; made on first read.
    TqzvNet_IO_Pending* Pending();
    // 32 hexadecimal characters, made on first read.
    const String& Guid();

    TqzvOnTerminateYarnEvent OnTerminateYarn;

protected:
    // The binding is reset and takes Socket with its local and peer
    // addresses; False for an invalid handle.
    virtual bool DoAccept();
    // Fires OnTerminateYarn with the handler as Sender.
    virtual void DoTerminateYarn(TIdYarn* AYarn);
    // Set up for overlapped I/O, bound, then connected to Host (resolved as
    // IPv4) and Port, with both addresses read.
    void BindClientSocket() override;

    // The yarn's task once, PendingRead around it; any exception gives False.
    bool RunYarnTask();
    void SetListen(TObject* aServer, TIdSocketHandle* aSocket) {
        FServer = aServer;
        FListenSocket = aSocket;
    }
    void SetPendingRead(bool AValue) { FPendingRead.store(AValue, std::memory_order_release); }
    void SetDisconnected(bool AValue) { FDisconnected.store(AValue, std::memory_order_release); }

private:
    bool FAccepted = false;
    std::atomic<bool> FDisconnected{false};
    int32_t FReadTimeout = KqzvHandlerReadTimeout;
    std::atomic<bool> FPendingRead{false};
    TIdYarn* FYarn;
    TIdStackSocketHandle FSocket = Id_INVALID_SOCKET;
    TIdSocketHandle* FListenSocket = nullptr;
    TObject* FServer = nullptr;
    TOwned<TqzvNet_IO_Pending> FPending;
    std::once_flag FPendingOnce;
    std::once_flag FGuidOnce;
    String FGuid;
};

//--- The shared steps ---------------------------------------------------------------------

// The client connect step, after the binding is bound.
void qzvNet_IO_ConnectClient(TIdSocketHandle* ABinding, const String& AHost, int32_t APort);
// DoAccept's step: the binding reset, then ASocket with both addresses.
bool qzvNet_IO_TakeSocket(TIdSocketHandle* ABinding, TIdStackSocketHandle ASocket);
// The yarn's task once; False without a yarn of the engine's scheduler.
bool qzvNet_IO_ExecuteYarn(TIdYarn* AYarn);
String qzvNet_IO_NewGuid();

template <class TBase>
void TqzvNet_IOHandler_IO_Common<TBase>::Open() {
    TBase::Open();
    this->FBinding->SetIO(true);
}

template <class TBase>
bool TqzvNet_IOHandler_IO_Common<TBase>::Readable(int32_t) {
    return !Disconnected();
}

template <class TBase>
void TqzvNet_IOHandler_IO_Common<TBase>::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    if (this->FClosedGracefully && this->BindingAllocated()) {
        this->Close();
        this->ReportStatus(hsDisconnected);
        SetDisconnected(true);
    } else {
        SetDisconnected(!this->BindingAllocated());
    }
    if (Disconnected() && this->InputBuffer() && (AIgnoreBuffer || this->InputBuffer()->Size() == 0) &&
        ARaiseExceptionIfDisconnected) {
        DoTerminateYarn(FYarn);
        TBase::SignalGracefulClose();
    }
}

template <class TBase>
bool TqzvNet_IOHandler_IO_Common<TBase>::Accept() {
    this->SetIO(true);
    return DoAccept();
}

template <class TBase>
bool TqzvNet_IOHandler_IO_Common<TBase>::DoAccept() {
    if (!this->FBinding || !qzvNet_IO_TakeSocket(this->FBinding.get(), FSocket)) return false;
    FAccepted = true;
    return true;
}

template <class TBase>
void TqzvNet_IOHandler_IO_Common<TBase>::DoTerminateYarn(TIdYarn* AYarn) {
    if (OnTerminateYarn) OnTerminateYarn(this, AYarn);
}

template <class TBase>
void TqzvNet_IOHandler_IO_Common<TBase>::BindClientSocket() {
    this->SetIO(true);
    TBase::BindClientSocket();
    qzvNet_IO_ConnectClient(this->FBinding.get(), this->FHost, this->FPort);
}

template <class TBase>
bool TqzvNet_IOHandler_IO_Common<TBase>::RunYarnTask() {
    SetPendingRead(true);
    bool LResult = false;
    try {
        LResult = qzvNet_IO_ExecuteYarn(FYarn);
    } catch (...) {
        LResult = false;
    }
    SetPendingRead(false);
    return LResult;
}

template <class TBase>
TqzvNet_IO_Pending* TqzvNet_IOHandler_IO_Common<TBase>::Pending() {
    std::call_once(FPendingOnce, [this] { FPending.reset(new TqzvNet_IO_Pending()); });
    return FPending.get();
}

template <class TBase>
const String& TqzvNet_IOHandler_IO_Common<TBase>::Guid() {
    std::call_once(FGuidOnce, [this] { FGuid = qzvNet_IO_NewGuid(); });
    return FGuid;
}

//--- TqzvNet_IOHandler_IO --------------------------------------------------------------------

class TqzvNet_IOHandler_IO : public TqzvNet_IOHandler_IO_Common<TIdIOHandlerSocket> {
public:
    using TqzvNet_IOHandler_IO_Common::TqzvNet_IOHandler_IO_Common;

    // Tells the engine (when set), closes, then Disconnected.
    void Close() override;

    // Runs the connection's task once; False ends the connection.
    bool ExecuteTask() { return RunYarnTask(); }

    TqzvNet_IO_Engine* Engine() const { return FEngine; }
    void SetEngine(TqzvNet_IO_Engine* AValue) { FEngine = AValue; }

protected:
    bool SourceIsAvailable() override { return PendingRead(); }

private:
    TqzvNet_IO_Engine* FEngine = nullptr;
};

}  // namespace qzv
