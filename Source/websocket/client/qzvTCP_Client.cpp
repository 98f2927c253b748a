#include "websocket/client/qzvTCP_Client.h"

#include <chrono>
#include <thread>

#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "platform/rtl/Threads.h"

namespace qzv {

//--- Tables and helpers ----------------------------------------------------------------

namespace {

// How long one pass waits for bytes from the socket.
constexpr int32_t KReadWaitMs = 10;
// The pause of a pass while ReadSocket is off.
constexpr auto KIdlePause = std::chrono::milliseconds(1);
// How often a wait for the thread's end repeats a Terminate that the
// thread may have ignored.
constexpr uint32_t KEndPollMs = 10;

}  // namespace

//--- TqzvTCPReadThread -----------------------------------------------------------------

// Marks one pass: odd FPass from its first step to its last, and a wake-up
// for whoever waits for it to end.
class TqzvTCPReadThread::TPassScope {
public:
    explicit TPassScope(TqzvTCPReadThread& AThread) : FThread(AThread) {
        FThread.FPass.fetch_add(1);
        FThread.FReadingPass.store(true);
    }
    TPassScope(const TPassScope&) = delete;
    TPassScope& operator=(const TPassScope&) = delete;
    ~TPassScope() {
        FThread.FReadingPass.store(false);
        FThread.FPass.fetch_add(1);
        if (FThread.FPassWaiters.load() > 0) {
            std::lock_guard<std::mutex> LGuard(FThread.FPassLock);
            FThread.FPassEnded.notify_all();
        }
    }

private:
    TqzvTCPReadThread& FThread;
};

TqzvTCPReadThread::TqzvTCPReadThread(TqzvIdTCPClient* aClient) : TqzvIdThread(false, true, String()), FClient(aClient) {}

void TqzvTCPReadThread::BeforeDestruction() {
    FTerminateForGood.store(true);
    TqzvIdThread::BeforeDestruction();
}

void TqzvTCPReadThread::Terminate() {
    if (TCPMode() == tcpmCommands || Executed() || FTerminateForGood.load()) TqzvIdThread::Terminate();
}

void TqzvTCPReadThread::TerminateForGood() {
    FTerminateForGood.store(true);
    Terminate();
}

void TqzvTCPReadThread::Detach() {
    FClient.store(nullptr, std::memory_order_release);
    // The events are bound to the client; the one running is a copy.
    OnReadThread = nullptr;
    OnReadMessage = nullptr;
    OnReadException = nullptr;
    TerminateForGood();
    SetFreeOnTerminate(true);
}

void TqzvTCPReadThread::WaitForPassUnderWay() {
    const uint64_t LPass = FPass.load();
    if ((LPass & 1) == 0) return;
    if (IsMainThread()) {
        // The pass may be waiting for a call synchronised with this thread.
        while (FPass.load() == LPass) CheckSynchronize(1);
        return;
    }
    FPassWaiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> LLock(FPassLock);
        FPassEnded.wait(LLock, [&] { return FPass.load() != LPass; });
    }
    FPassWaiters.fetch_sub(1);
}

void TqzvTCPReadThread::Run() {
    TqzvIdThread::Run();
    FExecuted.store(true, std::memory_order_release);
    TPassScope LPass(*this);
    try {
        if (!Terminated() && OnReadThread) {
            const TNotifyEvent LHandler = OnReadThread;
            LHandler(this);
        }
        if (ReadSocket()) {
            // The client is read again after every event: a handler may have
            // let go of it.
            TqzvIdTCPClient* LClient = Client();
            if (StillReading() && LClient && LClient->IOHandler() && LClient->IOHandler()->InputBufferIsEmpty()) {
                if (LClient->LockWanted()) {
                    // The lock is left to the thread waiting for it: taken
                    // back at once after every wait, it would keep that
                    // thread out for as long as the machine is busy.
                    std::this_thread::sleep_for(KIdlePause);
                } else {
                    LClient->EnterCS();
                    TScopeExit LLeave([LClient] { LClient->LeaveCS(); });
                    // Asked again under the lock: a Disconnect stops reading,
                    // then takes the lock once before it closes the socket.
                    if (StillReading()) LClient->IOHandler()->CheckForDataOnSource(KReadWaitMs);
                }
            }
            LClient = Client();
            if (StillReading() && LClient && LClient->IOHandler() && !LClient->IOHandler()->InputBufferIsEmpty())
                DoOnReadMessage();
            LClient = Client();
            if (StillReading() && LClient && LClient->IOHandler()) LClient->IOHandler()->CheckForDisconnect(true, false);
        } else {
            // This pass moves no bytes, whatever the owner switches now.
            FReadingPass.store(false);
            std::this_thread::sleep_for(KIdlePause);
        }
    } catch (EIdSilentException& E) {
        StopReading();
        DoOnReadException(E);
        if (TCPMode() == tcpmDefault) throw;
    } catch (Exception& E) {
        StopReading();
        DoOnReadException(E);
    }
}

void TqzvTCPReadThread::StopReading() {
    if (TCPMode() == tcpmCommands) {
        SetReadSocket(false);
    } else if (!Terminated()) {
        Terminate();
    }
}

// The handlers are copies: they may free the client, and with it what the
// events are bound to.
void TqzvTCPReadThread::DoOnReadMessage() {
    if (!OnReadMessage) return;
    const TNotifyEvent LHandler = OnReadMessage;
    BeginExecuting();
    TScopeExit LEnd([this] { EndExecuting(); });
    LHandler(this);
}

void TqzvTCPReadThread::DoOnReadException(Exception& aException) {
    if (!OnReadException) return;
    const TqzvReadThreadExceptionEvent LHandler = OnReadException;
    BeginExecuting();
    TScopeExit LEnd([this] { EndExecuting(); });
    LHandler(aException);
}

//--- TqzvIdTCPClient -------------------------------------------------------------------

TqzvIdTCPClient::TqzvIdTCPClient(TComponent* AOwner) : TIdTCPClient(AOwner) {}

void TqzvIdTCPClient::BeforeDestruction() {
    FreeReadThread();
    TIdTCPClient::BeforeDestruction();
}

TqzvTCPReadThread* TqzvIdTCPClient::TCPRead() {
    if (TqzvTCPReadThread* LThread = FTCPRead.load(std::memory_order_acquire)) return LThread;
    TOwned<TqzvTCPReadThread> LThread(new TqzvTCPReadThread(this));
    LThread->OnReadMessage = [this](TObject*) { DoOnRead(); };
    LThread->OnReadException = [this](Exception& E) { DoOnReadException(E); };
    LThread->OnReadThread = [this](TObject*) { DoOnThread(); };
    LThread->SetTCPMode(TCPMode());
    // Known before it runs: its handlers may disconnect or free the client.
    FTCPRead.store(LThread.get(), std::memory_order_release);
    try {
        LThread->Start();
    } catch (...) {
        FTCPRead.store(nullptr, std::memory_order_release);
        throw;
    }
    return LThread.release();
}

void TqzvIdTCPClient::FreeReadThread() {
    TqzvTCPReadThread* LThread = FTCPRead.exchange(nullptr, std::memory_order_acq_rel);
    if (!LThread) return;
    if (LThread->IsCurrentThread()) {
        LThread->Detach();
        return;
    }
    LThread->TerminateForGood();
    // Waits until the thread has ended.
    LThread->Free();
}

void TqzvIdTCPClient::EnterCS() {
    FLockWaiters.fetch_add(1);
    TScopeExit LTaken([this] { FLockWaiters.fetch_sub(1); });
    DoEnterCS();
}

bool TqzvIdTCPClient::ReadingOn() const {
    const TqzvTCPReadThread* LThread = FTCPRead.load(std::memory_order_acquire);
    return LThread && !LThread->Finished() && (LThread->ReadSocket() || LThread->ReadingPassUnderWay());
}

bool TqzvIdTCPClient::ConnectedWithoutReading() {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler || !LHandler->Opened() || LHandler->ClosedGracefully()) return false;
    return !Socket() || Socket()->BindingAllocated();
}

void TqzvIdTCPClient::Connect() {
    if (TCPMode() == tcpmCommands) {
        // Opening empties the input buffer, which a pass may still use.
        if (TqzvTCPReadThread* LThread = FTCPRead.load(std::memory_order_acquire); LThread && !LThread->IsCurrentThread())
            LThread->WaitForPassUnderWay();
        TIdTCPClient::Connect();
        TCPRead()->SetReadSocket(true);
        return;
    }
    // The inherited connect would refuse too, but only after the live
    // connection had lost its reader.
    if (Connected()) throw EIdAlreadyConnected();
    FreeReadThread();
    TIdTCPClient::Connect();
    try {
        TCPRead()->SetReadSocket(true);
    } catch (Exception&) {
        Disconnect(true);
    }
}

void TqzvIdTCPClient::Disconnect(bool ANotifyPeer) {
    TqzvTCPReadThread* LThread = FTCPRead.load(std::memory_order_acquire);
    const bool LFromReader = LThread && LThread->IsCurrentThread();
    const bool LCommands = TCPMode() == tcpmCommands;
    if (LThread) {
        if (LCommands) {
            LThread->SetReadSocket(false);
        } else if (!LThread->Terminated()) {
            LThread->Terminate();
        }
        if (!LFromReader) {
            // Once the lock is ours the socket wait under way has ended; the
            // thread starts no new one.
            EnterCS();
            LeaveCS();
        }
    }
    TIdTCPClient::Disconnect(ANotifyPeer);
    if (LThread && !LFromReader) {
        if (LCommands) {
            LThread->WaitForPassUnderWay();
        } else {
            // A thread that had not begun its first pass ignored the
            // Terminate: it ends at that pass on the closed socket or, when
            // it does not read, at a Terminate repeated after it.
            while (!LThread->WaitFor(KEndPollMs)) LThread->Terminate();
        }
    }
    if (IOHandler() && !IOHandler()->InputBufferIsEmpty()) IOHandler()->InputBuffer()->Clear();
}

bool TqzvIdTCPClient::Connected() {
    EnterCS();
    TScopeExit LLeave([this] { LeaveCS(); });
    const TqzvTCPReadThread* LThread = FTCPRead.load(std::memory_order_acquire);
    if (LThread && !LThread->IsCurrentThread() && ReadingOn()) return ConnectedWithoutReading();
    return TIdTCPClient::Connected();
}

void TqzvIdTCPClient::DoOnThread() {
    if (!OnThread) return;
    // A copy: the handler may free the client.
    const TNotifyEvent LHandler = OnThread;
    LHandler(this);
}

void TqzvIdTCPClient::DoOnRead() {
    if (!OnRead) return;
    const TNotifyEvent LHandler = OnRead;
    LHandler(this);
}

void TqzvIdTCPClient::DoOnReadException(Exception& aException) {
    if (!OnReadException) return;
    const TqzvReadThreadExceptionEvent LHandler = OnReadException;
    LHandler(aException);
}

}  // namespace qzv
