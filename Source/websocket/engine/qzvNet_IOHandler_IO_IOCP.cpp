/*
 * Serves connections through a Windows I/O completion port. ListenSocket posts accepts, and
 * ProcessCompletion takes one completion per call: an accept becomes a connection with its first
 * receive posted, while a completed receive says that data has come and runs the connection's
 * task, on this thread or in the pool. PostRead then arms the next receive, so a connection has
 * one receive out at a time. The records carry the handler, the pending counts and a reference on
 * the yarn's state; a request to end the connection that comes during a step is carried out by
 * FinishStep.
 */
#include "websocket/engine/qzvNet_IOHandler_IO_IOCP.h"

#include <exception>

#include "foundation/core/qzvIdException.h"
#include "foundation/sockets/qzvIdStack.h"
#include "foundation/sockets/qzvIdWinsock2.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/IoCompletionPort.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"

namespace qzv {

namespace {

win::HANDLE AsHandle(win::SOCKET ASocket) { return reinterpret_cast<win::HANDLE>(static_cast<uintptr_t>(ASocket)); }

int FamilyOf(const TIdSocketHandle* ASocket) {
    return ASocket->IPVersion() == Id_IPv6 ? win::AF_INET6 : win::AF_INET;
}

// Remembers the first exception of the steps that must all run.
class TFirstError {
public:
    template <class F>
    void Run(F AStep) {
        try {
            AStep();
        } catch (...) {
            // Later steps still run after a failure, and what they raise is dropped in favour of
            // the first.
            if (!FError) FError = std::current_exception();
        }
    }
    bool Failed() const { return static_cast<bool>(FError); }
    void RaiseIfAny() {
        if (FError) std::rethrow_exception(FError);
    }

private:
    std::exception_ptr FError;
};

}  // namespace

//--- Records ------------------------------------------------------------------------------

TqzvIoData* TqzvNet_IO_Engine_IOCP_Base::NewRecord(TqzvIoDataState AState) {
    auto* LData = new TqzvIoData{};
    LData->State = AState;
    LData->Socket = win::INVALID_SOCKET;
    std::lock_guard<std::mutex> LGuard(FRecordsLock);
    // A record stays listed until it is released, so FreeLeftRecords can find those whose
    // completion never came.
    FRecords.insert(LData);
    return LData;
}

void TqzvNet_IO_Engine_IOCP_Base::ReleaseRecord(TqzvIoData* AData) {
    // An operation still in flight keeps its record; the engine frees it
    // when it goes.
    if (!AData || AData->Overlapped.Internal == win::STATUS_PENDING) return;
    {
        std::lock_guard<std::mutex> LGuard(FRecordsLock);
        FRecords.erase(AData);
    }
    if (AData->YarnState) AData->YarnState->Release();
    delete AData;
}

void TqzvNet_IO_Engine_IOCP_Base::FreeLeftRecords() {
    std::unordered_set<TqzvIoData*> LLeft;
    {
        std::lock_guard<std::mutex> LGuard(FRecordsLock);
        LLeft.swap(FRecords);
    }
    for (TqzvIoData* LData : LLeft) {
        // An accept record owns its socket; a receive record just names the connection's socket,
        // which the handler closes.
        if (LData->State == ioAccept) DropAccept(LData);
        if (LData->YarnState) LData->YarnState->Release();
        delete LData;
    }
}

void TqzvNet_IO_Engine_IOCP_Base::BeforeDestruction() {
    TqzvNet_IO_Engine::BeforeDestruction();
    // The threads are gone and the port is closed: nothing completes these.
    FreeLeftRecords();
}

void TqzvNet_IO_Engine_IOCP_Base::DropAccept(TqzvIoData* aData) {
    if (aData->Socket == win::INVALID_SOCKET) return;
    closesocket(aData->Socket);
    // The mark makes a second call do nothing. CompleteAccept sets it as well once a handler has
    // the socket, so the DropAccept that ends an accept step closes only a socket nobody took.
    aData->Socket = win::INVALID_SOCKET;
}

//--- Start and stop ---------------------------------------------------------------------------

void TqzvNet_IO_Engine_IOCP_Base::InitializeEngine() {
    win::HANDLE LPort = win::CreateIoCompletionPort(win::INVALID_HANDLE_VALUE, nullptr, 0,
                                                   static_cast<win::DWORD>(Threads()));
    if (!LPort) win::RaiseLastOSError();
    SetCompletionPort(LPort);
}

void TqzvNet_IO_Engine_IOCP_Base::FinalizeEngine() {
    win::HANDLE LPort = CompletionPort();
    if (!LPort) return;
    // A thread leaves on the first stop it takes, so 4 threads need 4 stops; one stop would end
    // just one of them.
    for (TqzvNet_IO_EngineThread* LThread : EngineThreads()) {
        win::PostQueuedCompletionStatus(LPort, 0, KqzvEngineStopKey, nullptr);
        LThread->Terminate();
    }
    const std::vector<win::HANDLE>& LHandles = ThreadHandles();
    if (!LHandles.empty())
        win::WaitForMultipleObjects(static_cast<win::DWORD>(LHandles.size()), LHandles.data(), 1,
                                    static_cast<win::DWORD>(TimeOut()));
    // A thread that outlasted the wait still ends: closing the port breaks its wait with
    // ERROR_ABANDONED_WAIT_0, and a new wait on the cleared port gives ERROR_INVALID_HANDLE.
    // ProcessCompletion answers False to both.
    SetCompletionPort(nullptr);
    if (!win::CloseHandle(LPort)) win::RaiseLastOSError();
}

//--- Listening and accepting -------------------------------------------------------------------

void TqzvNet_IO_Engine_IOCP_Base::ListenSocket(TqzvNet_IO_ListeningSocket* aSocket) {
    const win::SOCKET LHandle = aSocket->Socket()->Handle();
    win::u_long LNonBlocking = 1;
    ioctlsocket(LHandle, win::FIONBIO, &LNonBlocking);
    // The port must know the listening socket before the first AcceptEx, or its completions would
    // not arrive there.
    if (!win::CreateIoCompletionPort(AsHandle(LHandle), CompletionPort(), LHandle, 0)) win::RaiseLastOSError();
    const int32_t LAccepts = Threads() * AcceptExMultiplier();
    for (int32_t I = 0; I < LAccepts; ++I) PostAcceptEx(aSocket);
}

void TqzvNet_IO_Engine_IOCP_Base::PostAcceptEx(TqzvNet_IO_ListeningSocket* aListeningSocket) {
    TIdSocketHandle* LListen = aListeningSocket->Socket();
    // The listening socket's own family: an accept socket of another family
    // takes no connection.
    win::SOCKET LSocket =
        WSASocketW(FamilyOf(LListen), win::SOCK_STREAM, win::IPPROTO_TCP, nullptr, 0, win::WSA_FLAG_OVERLAPPED);
    if (LSocket == win::INVALID_SOCKET) throw Exception(RSqzvInvalidSocket);
    win::u_long LNonBlocking = 1;
    ioctlsocket(LSocket, win::FIONBIO, &LNonBlocking);
    TqzvIoData* LData = NewRecord(ioAccept);
    LData->ListeningSocket = aListeningSocket;
    LData->Socket = LSocket;
    win::DWORD LReceived = 0;
    // The receive length of 0 lets the accept complete on connection, without waiting for the
    // peer's first bytes. Success and ERROR_IO_PENDING both bring a completion later, so the
    // record must stay; after another error none comes, and socket and record are undone here.
    if (!AcceptEx(LListen->Handle(), LSocket, LData->AddressBuffer, 0, KqzvAcceptAddressLength,
                  KqzvAcceptAddressLength, &LReceived, &LData->Overlapped)) {
        const int32_t LError = WSAGetLastError();
        if (LError != static_cast<int32_t>(win::ERROR_IO_PENDING)) {
            DropAccept(LData);
            ReleaseRecord(LData);
            throw EIdSilentException(Format(RSqzvAcceptErrorCode, {LError}));
        }
    }
}

void TqzvNet_IO_Engine_IOCP_Base::CompleteAccept(TqzvIoData* aData) {
    // Accepts stay posted: the replacement goes first.
    PostAcceptEx(aData->ListeningSocket);
    win::SOCKET LListen = aData->ListeningSocket->Socket()->Handle();
    // A socket from AcceptEx cannot report its addresses until this option is set, and taking the
    // socket reads both, so this precedes NewConnection.
    if (setsockopt(aData->Socket, win::SOL_SOCKET, win::SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&LListen),
                   sizeof(LListen)) != 0)
        GStack()->RaiseSocketError(WSAGetLastError());
    TqzvNet_IO_Connection LConnection = aData->ListeningSocket->NewConnection(aData->Socket);
    // The handler closes the socket from now on, also when the set-up failed; a second close could
    // hit a handle the system has reused.
    if (LConnection.SocketTaken) aData->Socket = win::INVALID_SOCKET;
    aData->IOHandler = LConnection.IOHandler;
    aData->Yarn = LConnection.Yarn;
    aData->Pending = LConnection.Pending;
    if (!aData->IOHandler) return;
    if (auto* LYarn = dynamic_cast<TIdYarnOfIO*>(aData->Yarn)) {
        aData->YarnState = LYarn->State();
        aData->YarnState->AddRef();
    }
    const win::SOCKET LSocket = aData->IOHandler->Binding()->Handle();
    if (!win::CreateIoCompletionPort(AsHandle(LSocket), CompletionPort(), LSocket, 0)) win::RaiseLastOSError();
}

//--- Receiving -------------------------------------------------------------------------------------

bool TqzvNet_IO_Engine_IOCP_Base::CompleteRead(TqzvIoData* aData, bool& VHandedOver) {
    TIdIOHandlerSocket* LHandler = aData->IOHandler;
    if (!LHandler || !LHandler->BindingAllocated()) return false;
    if (WorkOpThreads() == 0 || !WorkOps()) return ExecuteHandlerTask(LHandler);
    // The step is given away before the task is queued, since a pool thread may run it and reach
    // WorkOpDone before AddWorkOp returns. VHandedOver then keeps ProcessCompletion from ending
    // the step a second time.
    aData->YarnState->HandOver();
    if (WorkOps()->AddWorkOp(LHandler)) {
        VHandedOver = true;
    } else {
        aData->YarnState->BeginStep();  // the pool has stopped: the step stays here
    }
    return true;
}

void TqzvNet_IO_Engine_IOCP_Base::PostRead(TqzvIoData* aData) {
    TIdIOHandlerSocket* LHandler = aData->IOHandler;
    if (!LHandler) return;
    // Nothing would ever complete for it again.
    if (!LHandler->BindingAllocated()) {
        TerminateConnection(aData);
        return;
    }
    // Counted before the call, because another thread may handle the completion before WSARecv
    // returns. False means that a receive is already out or Shutdown is set, and nothing is
    // posted.
    if (!aData->Pending || !aData->Pending->AddState(ioRead)) return;
    TqzvIoData* LData = NewRecord(ioRead);
    LData->IOHandler = LHandler;
    LData->Socket = LHandler->Binding()->Handle();
    LData->Yarn = aData->Yarn;
    LData->Pending = aData->Pending;
    LData->YarnState = aData->YarnState;
    if (LData->YarnState) LData->YarnState->AddRef();
    win::DWORD LFlags = 0;
    // The empty buffer makes the completion a mere signal and leaves the data for the task's own
    // receive. Immediate success is reported through the port as well; in both cases LData belongs
    // to the completion and is not touched here again.
    if (WSARecv(LData->Socket, &LData->Buffer, 1, nullptr, &LFlags, &LData->Overlapped, nullptr) == 0) return;
    const int32_t LError = WSAGetLastError();
    if (LError == static_cast<int32_t>(win::ERROR_IO_PENDING)) return;
    ReleaseRecord(LData);
    aData->Pending->RemoveState(ioRead);
    // Closed under the call: as above.
    if (LError == win::WSAENOTSOCK) {
        TerminateConnection(aData);
        return;
    }
    throw EIdSilentException(Format(RSqzvWaitDataError, {LError}));
}

void TqzvNet_IO_Engine_IOCP_Base::TerminateConnection(TqzvIoData* aData) {
    if (aData->Yarn) DoTerminateYarn(aData->Yarn);
}

void TqzvNet_IO_Engine_IOCP_Base::FinishStep(TqzvIoData* aData) {
    TIdYarnOfIOState* LState = aData->YarnState;
    if (!LState) return;
    if (LState->EndStep()) {
        // Asked for while the step ran: the connection ends now.
        TFirstError LError;
        // ReleaseStep must run even when ending the connection raises, so the error is held back
        // until after it.
        LError.Run([&] { TerminateConnection(aData); });
        LState->ReleaseStep();
        LError.RaiseIfAny();
    }
}

bool TqzvNet_IO_Engine_IOCP_Base::ExecuteTask(TIdIOHandlerSocket* aIOHandler) {
    try {
        return ExecuteHandlerTask(aIOHandler);
    } catch (Exception& E) {
        HandleThreadException(nullptr, E);
        return false;
    }
}

void TqzvNet_IO_Engine_IOCP_Base::WorkOpDone(TIdIOHandlerSocket* aIOHandler, bool Result) {
    // The engine thread releases the receive's own record after the hand-over, so a local one
    // carries the connection into the shared steps. It is neither posted nor listed, which is why
    // just its state reference is released below.
    TqzvIoData LData{};
    LData.State = ioRead;
    LData.Socket = win::INVALID_SOCKET;
    LData.IOHandler = aIOHandler;
    LData.Yarn = GetHandlerYarn(aIOHandler);
    LData.Pending = GetHandlerPending(aIOHandler);
    if (auto* LYarn = dynamic_cast<TIdYarnOfIO*>(LData.Yarn)) {
        LData.YarnState = LYarn->State();
        LData.YarnState->AddRef();
    }
    TFirstError LError;
    LError.Run([&] {
        // WhatToDoNext stands first so that the finished receive is taken off even when Result is
        // False. PostRead relies on it too: with the count still 1, AddState would refuse; from 0
        // it goes back to 1.
        if (LData.Pending->WhatToDoNext(ioRead) == iomWaitData && Result) {
            PostRead(&LData);
        } else {
            TerminateConnection(&LData);
        }
    });
    LError.Run([&] { FinishStep(&LData); });
    if (LData.YarnState) LData.YarnState->Release();
    LError.RaiseIfAny();
}

//--- One engine step -----------------------------------------------------------------------------

bool TqzvNet_IO_Engine_IOCP_Base::ProcessCompletion() {
    win::DWORD LBytes = 0;
    win::ULONG_PTR LKey = 0;
    win::LPOVERLAPPED LOverlapped = nullptr;
    const bool LSucceeded =
        win::GetQueuedCompletionStatus(CompletionPort(), &LBytes, &LKey, &LOverlapped, win::INFINITE) != 0;
    if (LKey == KqzvEngineStopKey && !LOverlapped) return false;
    if (!LOverlapped) {
        // A closed port would answer at once, again and again.
        const win::DWORD LError = win::GetLastError();
        return LSucceeded || (LError != win::ERROR_ABANDONED_WAIT_0 && LError != win::ERROR_INVALID_HANDLE);
    }
    auto* LData = reinterpret_cast<TqzvIoData*>(LOverlapped);
    if (StopListening()) {
        // While the engine stops, completions are dropped.
        if (LData->State == ioAccept) DropAccept(LData);
        ReleaseRecord(LData);
        return true;
    }
    // The connection may have ended since its receive was posted.
    if (LData->State == ioRead && !(LData->YarnState && LData->YarnState->BeginStep())) {
        ReleaseRecord(LData);
        return true;
    }
    bool LFailed = !LSucceeded;
    bool LHandedOver = false;
    TFirstError LError;
    LError.Run([&] {
        if (LSucceeded && LData->State == ioAccept) {
            CompleteAccept(LData);
        } else if (LSucceeded && LData->State == ioRead) {
            LFailed = !CompleteRead(LData, LHandedOver);
        }
    });
    // A connection the step could not finish setting up or serving ends.
    if (LError.Failed() && (LData->State == ioRead || LData->IOHandler)) LFailed = true;
    if (LFailed) LError.Run([&] { TerminateConnection(LData); });
    if (LData->State == ioAccept) {
        if (LData->IOHandler && !LFailed) LError.Run([&] { PostRead(LData); });
        LError.Run([&] { FinishStep(LData); });
        // A successful accept posts its replacement in CompleteAccept; a failed one never gets
        // there and is replaced here.
        if (!LSucceeded) LError.Run([&] { PostAcceptEx(LData->ListeningSocket); });
        DropAccept(LData);
    } else if (LData->State == ioRead && !LHandedOver) {
        // With a pool, WorkOpDone decides on the next receive. Here the finished one is taken off
        // first, or PostRead would be refused.
        if (!LFailed && WorkOpThreads() == 0) {
            LError.Run([&] {
                if (LData->Pending->WhatToDoNext(ioRead) == iomWaitData) {
                    PostRead(LData);
                } else {
                    TerminateConnection(LData);
                }
            });
        }
        LError.Run([&] { FinishStep(LData); });
    }
    // FinishStep reads the record's state, so the release comes after it. The held exception goes
    // on last, to the engine thread's Run.
    ReleaseRecord(LData);
    LError.RaiseIfAny();
    return true;
}

//--- TqzvNet_IOHandler_IO_IOCP ------------------------------------------------------------------------

void TqzvNet_IOHandler_IO_IOCP::AfterAccept() {
    TqzvNet_IOHandler_IO::AfterAccept();
    qzvNet_IO_SetReceiveTimeout(FBinding.get(), ReadTimeout());
}

int32_t TqzvNet_IOHandler_IO_IOCP::ReadDataFromSource(TIdBytes& VBuffer) {
    // Uses up the one receive of this task run: SourceIsAvailable answers False until the next run
    // starts.
    SetPendingRead(false);
    QZV_ASSERT(FBinding);
    int32_t LError = 0;
    const int32_t LCount =
        qzvNet_IO_Receive(FBinding.get(), VBuffer.data(), static_cast<int32_t>(VBuffer.size()), LError);
    if (LCount == 0) {
        CloseGracefully();
        // Raises when the input buffer is empty; bytes still buffered hold the raise back, and 0
        // is returned.
        CheckForDisconnect(true, false);
        return 0;
    }
    // On a non-blocking socket WSAEWOULDBLOCK means no data yet, so the negative count is returned
    // and nothing is raised.
    if (LCount < 0 && LError != win::WSAEWOULDBLOCK && LError != win::WSAEINPROGRESS) GStack()->RaiseSocketError(LError);
    return LCount;
}

int32_t TqzvNet_IOHandler_IO_IOCP::WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    return qzvNet_IO_Send(FBinding.get(), ABuffer, AOffset, ALength);
}

}  // namespace qzv
