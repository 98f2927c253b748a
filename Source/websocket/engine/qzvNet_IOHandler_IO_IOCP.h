// The completion-port engine and the plain connection handler on it.
//
// Accepts stay posted on every listening socket (Threads x
// AcceptExMultiplier of them); each connection has one zero-byte receive
// outstanding; a completed receive runs the connection's task once, on the
// engine thread or on the connection's work-operation thread, and the next
// receive is posted after it. So a connection's task never runs on two
// threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "websocket/engine/qzvNet_IOHandler_IO.h"
#include "websocket/engine/qzvNet_IOHandler_IO_Engine.h"

namespace qzv {

// The key of the packet that ends one engine thread (with no record).
inline constexpr win::ULONG_PTR KqzvEngineStopKey = 0xF0F0F0F0;
inline constexpr int32_t KqzvEngineDefaultTimeOut = 100000;

inline constexpr const char* RSqzvInvalidSocket = "Invalid Socket.";
inline constexpr const char* RSqzvAcceptErrorCode = "Accept Error %d";
inline constexpr const char* RSqzvWaitDataError = "DoHandleIOCP_WaitData %d";

//--- Engines ------------------------------------------------------------------------------

class TqzvNet_IO_Engine_IOCP_Base : public TqzvNet_IO_Engine {
public:
    using TqzvNet_IO_Engine::TqzvNet_IO_Engine;
    // Finalize, then the records no operation can complete any longer.
    void BeforeDestruction() override;

    // The listening socket is set non-blocking and associated with the port
    // under its handle; then Threads x AcceptExMultiplier accepts are posted.
    void ListenSocket(TqzvNet_IO_ListeningSocket* aSocket) override;
    // Nothing: closing the socket ends its outstanding operations.
    void SocketBeforeClose(TIdIOHandlerSocket*) override {}

    // Runs the handler's task in a protected step: an exception goes to
    // HandleThreadException (with no thread) and gives False.
    bool ExecuteTask(TIdIOHandlerSocket* aIOHandler);

    // 0 or less reads as 1.
    int32_t AcceptExMultiplier() const { return FAcceptExMultiplier > 0 ? FAcceptExMultiplier : 1; }
    void SetAcceptExMultiplier(int32_t AValue) { FAcceptExMultiplier = AValue; }
    // Milliseconds; 0 reads as 100000.
    int32_t TimeOut() const { return FTimeOut == 0 ? KqzvEngineDefaultTimeOut : FTimeOut; }
    void SetTimeOut(int32_t AValue) { FTimeOut = AValue; }

protected:
    // The port, with Threads as its concurrency value.
    void InitializeEngine() override;
    // One stop per engine thread, a wait of at most TimeOut for them all,
    // then the port is closed.
    void FinalizeEngine() override;
    void WorkOpDone(TIdIOHandlerSocket* aIOHandler, bool Result) override;
    bool ProcessCompletion() override;

    // For the handler kind.
    virtual bool ExecuteHandlerTask(TIdIOHandlerSocket* aIOHandler) = 0;
    virtual TIdYarn* GetHandlerYarn(TIdIOHandlerSocket* aIOHandler) = 0;
    virtual TqzvNet_IO_Pending* GetHandlerPending(TIdIOHandlerSocket* aIOHandler) = 0;

    virtual void PostAcceptEx(TqzvNet_IO_ListeningSocket* aListeningSocket);
    virtual void CompleteAccept(TqzvIoData* aData);
    // False ends the connection. With work-operation threads the task is
    // queued and the connection's step passes to its thread (VHandedOver).
    virtual bool CompleteRead(TqzvIoData* aData, bool& VHandedOver);
    // Posts the connection's next zero-byte receive; nothing while one is
    // outstanding. A connection whose socket is gone is ended.
    virtual void PostRead(TqzvIoData* aData);
    virtual void TerminateConnection(TqzvIoData* aData);

    // Records: zero-filled, released once their completion is handled (never
    // while the system still holds them), and the ones left over freed with
    // the engine.
    TqzvIoData* NewRecord(TqzvIoDataState AState);
    void ReleaseRecord(TqzvIoData* AData);

private:
    // Ends the caller's step on the record's connection: a connection whose
    // end was asked for meanwhile is ended now.
    void FinishStep(TqzvIoData* aData);
    // An accept that no connection took: its socket is closed.
    void DropAccept(TqzvIoData* aData);
    void FreeLeftRecords();

    int32_t FAcceptExMultiplier = 1;
    int32_t FTimeOut = 0;
    std::mutex FRecordsLock;
    std::unordered_set<TqzvIoData*> FRecords;
};

// The engine for connection handlers of THandler: their task runs,
// yarns and pending records (False and null for another handler).
template <class THandler>
class TqzvNet_IO_Engine_IOCP_Of : public TqzvNet_IO_Engine_IOCP_Base {
public:
    using TqzvNet_IO_Engine_IOCP_Base::TqzvNet_IO_Engine_IOCP_Base;

protected:
    bool ExecuteHandlerTask(TIdIOHandlerSocket* aIOHandler) override {
        auto* LHandler = dynamic_cast<THandler*>(aIOHandler);
        return LHandler && LHandler->ExecuteTask();
    }
    TIdYarn* GetHandlerYarn(TIdIOHandlerSocket* aIOHandler) override {
        auto* LHandler = dynamic_cast<THandler*>(aIOHandler);
        return LHandler ? LHandler->Yarn() : nullptr;
    }
    TqzvNet_IO_Pending* GetHandlerPending(TIdIOHandlerSocket* aIOHandler) override {
        auto* LHandler = dynamic_cast<THandler*>(aIOHandler);
        return LHandler ? LHandler->Pending() : nullptr;
    }
};

// The engine of plain connections.
class TqzvNet_IO_Engine_IOCP : public TqzvNet_IO_Engine_IOCP_Of<TqzvNet_IOHandler_IO> {
public:
    using TqzvNet_IO_Engine_IOCP_Of::TqzvNet_IO_Engine_IOCP_Of;
};

//--- The plain connection handler -------------------------------------------------------

class TqzvNet_IOHandler_IO_IOCP : public TqzvNet_IOHandler_IO {
public:
    using TqzvNet_IOHandler_IO::TqzvNet_IOHandler_IO;

    // The inherited step, then the receive time-out: ReadTimeout seconds.
    void AfterAccept() override;
    // Stores the server and the listening socket.
    void Listen(TObject* aServer, TIdSocketHandle* aSocket) override { SetListen(aServer, aSocket); }

protected:
    // One non-blocking receive: the count; 0 when the peer closed (which
    // raises the close once no unread input remains); a negative result
    // when no data is there; other errors raise.
    int32_t ReadDataFromSource(TIdBytes& VBuffer) override;
    // The send rule of qzvNet_IO_Send.
    int32_t WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
};

}  // namespace qzv
