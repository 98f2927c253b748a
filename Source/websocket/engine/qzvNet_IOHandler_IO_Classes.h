// The engine's records and lists: the record of one posted operation, the
// outstanding operations of a connection, and the listening sockets bound to
// the engine, each of which makes the connections it accepts.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/server/qzvIdCustomTCPServer.h"
#include "foundation/sockets/qzvIdSocketHandle.h"
#include "foundation/threads/qzvIdYarn.h"
#include "platform/win/WinSock2.h"
#include "websocket/connection/qzvQueue.h"

namespace qzv {

// An accepted socket that a connection handler could not take.
inline constexpr const char* RSqzvAcceptError = "Accept Error";

class TIdYarnOfIOState;
class TqzvNet_IO_ListeningSocket;
class TqzvNet_IO_Pending;

// The kind of an outstanding operation.
enum TqzvIoDataState : uint8_t { ioAccept, ioRead, ioShutdown };
// What follows a connection's receive.
enum TqzvIoMethod : uint8_t { iomWaitData, iomDestroy };

// The address areas AcceptEx fills: local, then remote, 44 bytes each.
inline constexpr uint32_t KqzvAcceptAddressLength = 44;

// One posted overlapped operation, allocated zero-filled and released by the
// engine once its completion has been handled. Its first member is the
// system's record, so the completion's record pointer is this record.
struct TqzvIoData {
    win::OVERLAPPED Overlapped;
    // Always empty: every receive is a zero-byte receive.
    win::WSABUF Buffer;
    uint8_t AddressBuffer[2 * KqzvAcceptAddressLength];
    // The connection's handler; null in an accept record until the
    // connection exists.
    TIdIOHandlerSocket* IOHandler;
    TqzvNet_IO_ListeningSocket* ListeningSocket;
    // The new accept socket, or the connection's socket.
    win::SOCKET Socket;
    TIdYarn* Yarn;
    TqzvIoDataState State;
    TqzvNet_IO_Pending* Pending;
    // A reference on the yarn's state: the record tells whether the yarn
    // still lives before anything of the connection is touched.
    TIdYarnOfIOState* YarnState;
};

// The outstanding operations of one connection; every method works under
// the object's lock.
class TqzvNet_IO_Pending : public TqzvThreadSafe {
public:
    // False once Shutdown is set. ioShutdown sets Shutdown; any other kind
    // is refused while one of its kind is outstanding.
    bool AddState(TqzvIoDataState AState);
    void RemoveState(TqzvIoDataState AState);
    // Takes one of AState away: True when Shutdown is set and nothing is
    // left outstanding.
    bool CanDestroy(TqzvIoDataState AState);
    TqzvIoMethod WhatToDoNext(TqzvIoDataState AState);
    // Exactly one accept is outstanding and nothing else.
    bool Waiting();
    int32_t Count();
    bool Shutdown();

private:
    int32_t CountLocked() const { return FCounters[ioAccept] + FCounters[ioRead] + FCounters[ioShutdown]; }

    bool FShutdown = false;
    int32_t FCounters[3] = {0, 0, 0};
};

// What a listening socket returns for a new connection; IOHandler is null
// when none was made. SocketTaken: the handler took the accepted socket
// over (it closes it), also when the set-up failed afterwards.
struct TqzvNet_IO_Connection {
    TIdIOHandlerSocket* IOHandler = nullptr;
    TIdYarn* Yarn = nullptr;
    TqzvNet_IO_Pending* Pending = nullptr;
    bool SocketTaken = false;
};

using TqzvOnTerminateYarnEvent = std::function<void(TObject* Sender, TIdYarn* AYarn)>;

// One listening socket bound to the engine; its queue ID is the socket
// handle in decimal.
class TqzvNet_IO_ListeningSocket : public TqzvQueueItemBase {
public:
    TqzvNet_IO_ListeningSocket() = default;

    // Under the listening socket's lock: CreateConnection.
    TqzvNet_IO_Connection NewConnection(win::SOCKET aHandle);

    virtual void Enter() { FLock.EnterCS(); }
    virtual void Leave() { FLock.LeaveCS(); }

    // Not owned.
    TIdSocketHandle* Socket() const { return FSocket; }
    void SetSocket(TIdSocketHandle* AValue) { FSocket = AValue; }
    TIdCustomTCPServer* Server() const { return FServer; }
    void SetServer(TIdCustomTCPServer* AValue) { FServer = AValue; }
    TIdServerIOHandler* IOHandler() const { return FIOHandler; }
    void SetIOHandler(TIdServerIOHandler* AValue) { FIOHandler = AValue; }

    TqzvOnTerminateYarnEvent OnTerminateYarn;

protected:
    String GetID() const override;
    // The connection for an accepted socket: a plain engine handler with
    // its TCP connection, server context and yarn.
    virtual TqzvNet_IO_Connection CreateConnection(win::SOCKET aHandle);
    // Fires OnTerminateYarn with the listening socket as Sender.
    virtual void DoTerminateYarn(TIdYarn* AYarn);

    // The set-up both connection kinds share: a yarn from the server's
    // scheduler, a THandler for it, which ATakeSocket has take the accepted
    // socket (raising when it cannot), then the TCP connection, the
    // server's connection limit, the context and the yarn's start. On any
    // failure everything made for the connection is undone and the result
    // has no handler.
    template <class THandler, class F>
    TqzvNet_IO_Connection SetUpConnection(F ATakeSocket);

private:
    TqzvNet_IO_Connection StartConnection(TIdIOHandlerSocket* AHandler, TIdYarn* AYarn, TqzvNet_IO_Pending* APending);
    void AbandonConnection(TIdIOHandlerSocket* AHandler, TIdYarn* AYarn);

    TqzvThreadSafe FLock;
    TIdSocketHandle* FSocket = nullptr;
    TIdCustomTCPServer* FServer = nullptr;
    TIdServerIOHandler* FIOHandler = nullptr;
};

template <class THandler, class F>
TqzvNet_IO_Connection TqzvNet_IO_ListeningSocket::SetUpConnection(F ATakeSocket) {
    TIdScheduler* LScheduler = FServer ? FServer->Scheduler() : nullptr;
    if (!LScheduler) return {};
    TIdYarn* LYarn = LScheduler->AcquireYarn();
    THandler* LHandler = nullptr;
    try {
        LHandler = new THandler(nullptr, LYarn);
        ATakeSocket(*LHandler);
    } catch (Exception&) {
        TqzvNet_IO_Connection LRefused;
        LRefused.SocketTaken = LHandler && LHandler->BindingAllocated();
        AbandonConnection(LHandler, LYarn);
        return LRefused;
    }
    return StartConnection(LHandler, LYarn, LHandler->Pending());
}

// The listening sockets of a server I/O handler; owns its items.
class TqzvNet_IO_ListeningSockets : public TqzvQueue {
public:
    TqzvNet_IO_ListeningSockets();

    // The listening socket for the handle, made and added when missing.
    TqzvNet_IO_ListeningSocket* AddSocket(TIdSocketHandle* ASocket);
    // The item for the handle, or null.
    TqzvNet_IO_ListeningSocket* GetSocket(TIdSocketHandle* ASocket);

    TIdServerIOHandler* IOHandler() const { return FIOHandler; }
    void SetIOHandler(TIdServerIOHandler* AValue) { FIOHandler = AValue; }
    TIdCustomTCPServer* Server() const { return FServer; }
    void SetServer(TIdCustomTCPServer* AValue) { FServer = AValue; }

    TqzvOnTerminateYarnEvent OnTerminateYarn;

protected:
    // The item factory: a plain listening socket reporting here.
    virtual TqzvNet_IO_ListeningSocket* CreateListeningSocket();
    // Fires OnTerminateYarn with the list as Sender.
    virtual void DoTerminateYarn(TIdYarn* AYarn);

private:
    TIdServerIOHandler* FIOHandler = nullptr;
    TIdCustomTCPServer* FServer = nullptr;
};

}  // namespace qzv
