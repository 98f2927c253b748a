/*
 * Counts the operations outstanding on a connection and turns accepted sockets into running server
 * connections. A completed accept enters through NewConnection, which holds the listening socket's
 * lock while CreateConnection has a handler take the socket; StartConnection then adds the TCP
 * connection, the context and the yarn. A step that raises undoes what was built so far, and
 * SocketTaken tells the caller who closes the socket. Requests to end a yarn travel from handler
 * to listening socket to list through OnTerminateYarn.
 */
#include "websocket/engine/qzvNet_IOHandler_IO_Classes.h"

#include "platform/rtl/SysUtils.h"
#include "websocket/engine/qzvNet_IOHandler_IO_IOCP.h"

namespace qzv {

//--- TqzvNet_IO_Pending ---------------------------------------------------------------------

bool TqzvNet_IO_Pending::AddState(TqzvIoDataState AState) {
    EnterCS();
    TScopeExit LLeave([this] { LeaveCS(); });
    if (FShutdown) return false;
    if (AState == ioShutdown) {
        FShutdown = true;
        ++FCounters[ioShutdown];
        return true;
    }
    // With a read already counted, a second AddState(ioRead) answers False and the caller must not
    // post; so one connection has at most one read under way.
    if (FCounters[AState] > 0) return false;
    ++FCounters[AState];
    return true;
}

void TqzvNet_IO_Pending::RemoveState(TqzvIoDataState AState) {
    EnterCS();
    TScopeExit LLeave([this] { LeaveCS(); });
    --FCounters[AState];
}

// Removal and test share one lock, so two operations ending together cannot both miss the end.
// With Shutdown set and counts of read 1 and shutdown 1, CanDestroy(ioRead) leaves 1 and answers
// False; CanDestroy(ioShutdown) then leaves 0 and answers True.
bool TqzvNet_IO_Pending::CanDestroy(TqzvIoDataState AState) {
    EnterCS();
    TScopeExit LLeave([this] { LeaveCS(); });
    --FCounters[AState];
    return FShutdown && CountLocked() == 0;
}

// Not a plain query: a call takes one of AState away, so it may run once per finished operation.
TqzvIoMethod TqzvNet_IO_Pending::WhatToDoNext(TqzvIoDataState AState) {
    return CanDestroy(AState) ? iomDestroy : iomWaitData;
}

bool TqzvNet_IO_Pending::Waiting() {
    EnterCS();
    TScopeExit LLeave([this] { LeaveCS(); });
    return FCounters[ioAccept] == 1 && CountLocked() == 1;
}

int32_t TqzvNet_IO_Pending::Count() {
    EnterCS();
    TScopeExit LLeave([this] { LeaveCS(); });
    return CountLocked();
}

bool TqzvNet_IO_Pending::Shutdown() {
    EnterCS();
    TScopeExit LLeave([this] { LeaveCS(); });
    return FShutdown;
}

//--- TqzvNet_IO_ListeningSocket -----------------------------------------------------------

String TqzvNet_IO_ListeningSocket::GetID() const {
    return FSocket ? IntToStr(static_cast<int64_t>(FSocket->Handle())) : String();
}

TqzvNet_IO_Connection TqzvNet_IO_ListeningSocket::NewConnection(win::SOCKET aHandle) {
    Enter();
    TScopeExit LLeave([this] { Leave(); });
    return CreateConnection(aHandle);
}

void TqzvNet_IO_ListeningSocket::DoTerminateYarn(TIdYarn* AYarn) {
    if (OnTerminateYarn) OnTerminateYarn(this, AYarn);
}

TqzvNet_IO_Connection TqzvNet_IO_ListeningSocket::CreateConnection(win::SOCKET aHandle) {
    return SetUpConnection<TqzvNet_IOHandler_IO_IOCP>([&](TqzvNet_IOHandler_IO_IOCP& AHandler) {
        AHandler.OnTerminateYarn = [this](TObject*, TIdYarn* AYarn) { DoTerminateYarn(AYarn); };
        AHandler.SetIO(true);
        AHandler.SetSocket(aHandle);
        // Accept fails without a binding, so Open comes before it, and it puts the handle stored
        // by SetSocket into that binding.
        AHandler.Open();
        if (!AHandler.Accept()) throw Exception(RSqzvAcceptError);
        AHandler.AfterAccept();
    });
}

void TqzvNet_IO_ListeningSocket::AbandonConnection(TIdIOHandlerSocket* AHandler, TIdYarn* AYarn) {
    qzv::Free(AHandler);
    if (AYarn && FServer && FServer->Scheduler()) FServer->Scheduler()->TerminateYarn(AYarn);
}

TqzvNet_IO_Connection TqzvNet_IO_ListeningSocket::StartConnection(TIdIOHandlerSocket* AHandler, TIdYarn* AYarn,
                                                                  TqzvNet_IO_Pending* APending) {
    TIdTCPConnection* LConnection = nullptr;
    TIdServerContext* LContext = nullptr;
    try {
        LConnection = FServer->NewConnection();
        LConnection->SetIOHandler(AHandler);
        LConnection->SetManagedIOHandler(true);
        const int32_t LMax = FServer->MaxConnections();
        // A limit of 0 or less means no limit. With 100, a connection is refused once 100 contexts
        // are listed, and Abort leads into the catch below for the clean-up.
        if (LMax > 0 && !FServer->Contexts()->IsCountLessThan(static_cast<uint32_t>(LMax))) {
            FServer->MaxConnectionsReached(AHandler);
            LConnection->Disconnect();
            Abort();
        }
        LContext = FServer->NewContext(LConnection, AYarn);
        FServer->FireContextCreated(LContext);
        FServer->Scheduler()->StartYarn(AYarn, LContext);
    } catch (Exception&) {
        if (LContext) {
            // The connection is freed on its own just below, so the context must not free it too.
            LContext->SetOwnsConnection(false);
            qzv::Free(LContext);
        }
        if (LConnection) {
            qzv::Free(LConnection);  // with its handler
            AHandler = nullptr;
        }
        AbandonConnection(AHandler, AYarn);
        TqzvNet_IO_Connection LRefused;
        // The handler had the socket and is gone by now, so the caller must not close that handle
        // again.
        LRefused.SocketTaken = true;
        return LRefused;
    }
    return {AHandler, AYarn, APending, true};
}

//--- TqzvNet_IO_ListeningSockets ---------------------------------------------------------

TqzvNet_IO_ListeningSockets::TqzvNet_IO_ListeningSockets() { SetOwnObjects(true); }

TqzvNet_IO_ListeningSocket* TqzvNet_IO_ListeningSockets::AddSocket(TIdSocketHandle* ASocket) {
    LockList();
    TScopeExit LUnlock([this] { UnlockList(); });
    // Look-up and adding share one lock, so two calls for the same handle get the same item.
    if (TqzvNet_IO_ListeningSocket* LFound = GetSocket(ASocket)) return LFound;
    TqzvNet_IO_ListeningSocket* LSocket = CreateListeningSocket();
    // GetID is built from the socket and stays empty without it, so the socket is set before the
    // item joins the list.
    LSocket->SetSocket(ASocket);
    LSocket->SetServer(FServer);
    LSocket->SetIOHandler(FIOHandler);
    AddItem(LSocket);
    return LSocket;
}

TqzvNet_IO_ListeningSocket* TqzvNet_IO_ListeningSockets::GetSocket(TIdSocketHandle* ASocket) {
    if (!ASocket) return nullptr;
    return static_cast<TqzvNet_IO_ListeningSocket*>(GetItem(IntToStr(static_cast<int64_t>(ASocket->Handle()))));
}

TqzvNet_IO_ListeningSocket* TqzvNet_IO_ListeningSockets::CreateListeningSocket() {
    auto* LSocket = new TqzvNet_IO_ListeningSocket();
    LSocket->OnTerminateYarn = [this](TObject*, TIdYarn* AYarn) { DoTerminateYarn(AYarn); };
    return LSocket;
}

void TqzvNet_IO_ListeningSockets::DoTerminateYarn(TIdYarn* AYarn) {
    if (OnTerminateYarn) OnTerminateYarn(this, AYarn);
}

}  // namespace qzv
