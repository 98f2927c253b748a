// The TCP transport of the WebSocket client: the network library's client
// with a read thread that waits for incoming bytes and reports them, the
// peer's close and read failures as events, and a client lock that keeps
// socket reads of that thread and of other callers apart.
//
// While reading is on, only the read thread moves bytes into the I/O
// handler's input buffer or takes them out: its OnRead handler is expected
// to consume what waits there. Other threads may write, call Connected
// (which then tests the state without reading) and Disconnect (which lets
// the read thread's pass end before the unread bytes are dropped). A
// handler of the read thread's events may disconnect, reconnect or free
// the client; nothing of the client is touched after the handler returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "foundation/base/qzvBase_Classes.h"
#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "foundation/tcp/qzvIdTCPClient.h"

namespace qzv {

// tcpmDefault: a read thread lives for one connection. tcpmCommands: one
// read thread serves the client for its whole life and is only switched
// on and off.
enum TqzvTCPMode : uint8_t { tcpmDefault, tcpmCommands };

using TqzvReadThreadExceptionEvent = std::function<void(Exception& aException)>;

class TqzvIdTCPClient;

class TqzvTCPReadThread : public TqzvIdThread {
public:
    // Looping, unnamed, not yet started: the client binds the events and
    // starts it.
    explicit TqzvTCPReadThread(TqzvIdTCPClient* aClient);
    // Also ends a thread that has not begun its first pass.
    void BeforeDestruction() override;
    // A tcpmDefault thread ignores it until its first pass has begun.
    void Terminate() override;

    // While True each pass reads the socket; while False the thread idles
    // in 1 ms sleeps and touches neither the socket nor the client lock.
    bool ReadSocket() const { return FReadSocket.load(); }
    void SetReadSocket(bool aValue) { FReadSocket.store(aValue); }
    TqzvTCPMode TCPMode() const { return FTCPMode.load(std::memory_order_acquire); }
    void SetTCPMode(TqzvTCPMode aValue) { FTCPMode.store(aValue, std::memory_order_release); }
    // Set at the start of every pass.
    bool Executed() const { return FExecuted.load(std::memory_order_acquire); }
    // Null once the thread has let go of its client.
    TqzvIdTCPClient* Client() const { return FClient.load(std::memory_order_acquire); }

    // On the thread: at the start of every pass, when bytes wait in the
    // input buffer, and with what a pass raised.
    TNotifyEvent OnReadThread;
    TNotifyEvent OnReadMessage;
    TqzvReadThreadExceptionEvent OnReadException;

protected:
    // One pass: OnReadThread, then with ReadSocket a wait of up to 10 ms for
    // bytes (under the client lock), OnReadMessage when bytes wait, and the
    // disconnect check. A failure is reported through OnReadException and
    // ends reading: a tcpmCommands thread turns ReadSocket off, a
    // tcpmDefault one ends (raising an EIdSilentException again, so that it
    // is recorded as the terminating exception).
    void Run() override;
    virtual void DoOnReadMessage();
    virtual void DoOnReadException(Exception& aException);

private:
    friend class TqzvIdTCPClient;
    class TPassScope;

    // Reading is still asked for: neither terminated nor switched off.
    bool StillReading() const { return !Terminated() && ReadSocket(); }
    // After a failed pass: ReadSocket off (tcpmCommands) or terminated.
    void StopReading();
    // A pass that may move bytes is running.
    bool ReadingPassUnderWay() const { return FReadingPass.load(); }
    // Returns once the pass running now, if any, has ended; on the main
    // thread it keeps serving the queued and synchronised calls meanwhile.
    // Not to be called on the thread itself.
    void WaitForPassUnderWay();
    // A Terminate that is never ignored.
    void TerminateForGood();
    // On the thread itself, inside one of its events: it forgets the client
    // and its events, ends after the event and then frees itself.
    void Detach();

    std::atomic<TqzvIdTCPClient*> FClient;
    std::atomic<bool> FReadSocket{false};
    std::atomic<bool> FExecuted{false};
    std::atomic<bool> FTerminateForGood{false};
    std::atomic<TqzvTCPMode> FTCPMode{tcpmDefault};
    // Raised at the start and at the end of every pass: odd while one runs.
    std::atomic<uint64_t> FPass{0};
    // Set from the start of a pass that may read (with ReadSocket on) to its
    // end; raised before ReadSocket is looked at.
    std::atomic<bool> FReadingPass{false};
    std::atomic<int32_t> FPassWaiters{0};
    std::mutex FPassLock;
    std::condition_variable FPassEnded;
};

class TqzvIdTCPClient : public TIdTCPClient {
public:
    explicit TqzvIdTCPClient(TComponent* AOwner = nullptr);
    // Ends the read thread: from another thread it waits until the thread
    // has ended, also while the thread is inside an event (on the main
    // thread serving the queued and synchronised calls meanwhile); from one
    // of the thread's own events it lets the thread end after the event.
    void BeforeDestruction() override;

    // tcpmCommands: connects and switches reading on (the thread is made
    // on first use and serves every later connection). tcpmDefault: raises
    // EIdAlreadyConnected for a connected client, leaving its reader alone;
    // otherwise ends the previous read thread (as BeforeDestruction does),
    // connects and starts a new one. A failed connect passes on and leaves
    // no thread reading.
    void Connect() override;
    using TIdTCPClientCustom::Connect;
    // Switches reading off (tcpmCommands) or terminates the thread
    // (tcpmDefault), lets the socket wait under way end, disconnects, waits
    // until the read thread's pass has ended (tcpmCommands) or the thread
    // has ended (tcpmDefault), then drops the unread input. Called from the
    // read thread's own event it waits for nothing.
    void Disconnect(bool ANotifyPeer) override;
    using TIdTCPConnection::Disconnect;
    // Under the client lock. While reading is on and the caller is not the
    // read thread, the connection's state is tested without reading: an
    // open handler whose peer has not been seen closing.
    bool Connected() override;

    // Made on first use, its events bound to DoOnRead, DoOnReadException
    // and DoOnThread, with the client's TCPMode. Owned.
    TqzvTCPReadThread* TCPRead();
    TqzvTCPMode TCPMode() const { return FTCPMode.load(std::memory_order_acquire); }
    void SetTCPMode(TqzvTCPMode aValue) { FTCPMode.store(aValue, std::memory_order_release); }

    // The client lock: code that reads the socket outside the read thread
    // brackets its reads with these. While a caller waits for it, the read
    // thread takes it for no new socket wait.
    void EnterCS();
    void LeaveCS() { DoLeaveCS(); }

    // On the read thread, Sender the client: once per pass; when unread
    // bytes wait in the input buffer (the handler consumes them); after a
    // failed pass, with its exception.
    TNotifyEvent OnThread;
    TNotifyEvent OnRead;
    TqzvReadThreadExceptionEvent OnReadException;

protected:
    virtual void DoOnThread();
    virtual void DoOnRead();
    virtual void DoOnReadException(Exception& aException);
    virtual void DoEnterCS() { FCS.Acquire(); }
    virtual void DoLeaveCS() { FCS.Release(); }

private:
    friend class TqzvTCPReadThread;

    // The read thread may still move bytes: it is running and reading is
    // switched on or its pass is under way.
    bool ReadingOn() const;
    // Tests an open connection without reading from it.
    bool ConnectedWithoutReading();
    // Stops and frees the read thread (see BeforeDestruction).
    void FreeReadThread();
    // Some thread is waiting in EnterCS.
    bool LockWanted() const { return FLockWaiters.load() > 0; }

    std::atomic<TqzvTCPReadThread*> FTCPRead{nullptr};
    std::atomic<TqzvTCPMode> FTCPMode{tcpmDefault};
    TqzvCriticalSection FCS;
    std::atomic<int32_t> FLockWaiters{0};
};

}  // namespace qzv
