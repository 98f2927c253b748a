// Logs of a server's connections: the server intercept gives every accepted
// connection a log intercept of its own, and all of them write through the
// server intercept as one shared, locked sink; every line starts with the
// connection's peer.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/io/qzvIdIntercept.h"
#include "foundation/io/qzvIdLogBase.h"

namespace qzv {

// The peer text of a connection that has no socket to tell it.
inline constexpr const char* IdLogUnknownPeer = "0.0.0.0:0";

class TIdServerInterceptLogFileConnection;

class TIdServerInterceptLogBase : public TIdServerIntercept {
public:
    explicit TIdServerInterceptLogBase(TComponent* AOwner = nullptr);
    ~TIdServerInterceptLogBase() override;

    // Prepares the sink; called under the lock before the first line.
    void Init() override {}
    // A new, active TIdServerInterceptLogFileConnection without owner that
    // writes to this sink with LogTime and ReplaceCRLF copied from it and
    // this sink's mask; whoever attaches it frees it.
    TIdConnectionIntercept* Accept(TComponent* AConnection) override;
    // Ignores an empty text. Otherwise under the lock: Init before the
    // first line (a failed Init raises and is tried again with the next
    // line), then DoLogWriteString.
    virtual void LogWriteString(const String& AText);

    bool LogTime() const { return FLogTime.load(std::memory_order_relaxed); }
    void SetLogTime(bool AValue) { FLogTime.store(AValue, std::memory_order_relaxed); }
    bool ReplaceCRLF() const { return FReplaceCRLF.load(std::memory_order_relaxed); }
    void SetReplaceCRLF(bool AValue) { FReplaceCRLF.store(AValue, std::memory_order_relaxed); }
    // The mask of every connection's log.
    TIdLogMask& Mask() const { return *FMask; }
    // The same, for a connection's log of a subclass's own Accept.
    const std::shared_ptr<TIdLogMask>& SharedMask() const { return FMask; }

protected:
    virtual void DoLogWriteString(const String& AText) = 0;
    // The connection log Accept sets up: a TIdServerInterceptLogFileConnection
    // without owner (a subclass may give its own kind).
    virtual TIdServerInterceptLogFileConnection* NewConnectionLog();

    mutable TIdCriticalSection FLock;
    bool FHasInit = false;  // under FLock

private:
    std::shared_ptr<TIdLogMask> FMask;
    std::atomic<bool> FLogTime{true};
    std::atomic<bool> FReplaceCRLF{true};
};

// The log of one accepted connection: its lines, prefixed with the peer,
// go to the server's sink.
class TIdServerInterceptLogFileConnection : public TIdLogBase {
public:
    explicit TIdServerInterceptLogFileConnection(TComponent* AOwner = nullptr);

    TIdServerInterceptLogBase* ServerInterceptLog() const { return FServerInterceptLog; }
    void SetServerInterceptLog(TIdServerInterceptLogBase* AValue) { FServerInterceptLog = AValue; }

protected:
    // The peer's address, ":" and port from the socket of the connection's
    // I/O handler; "0.0.0.0:0" for a connection that is no TCP connection
    // or has no socket.
    virtual String PeerText();
    void LogStatusText(const String& AText) override;
    void LogReceivedText(const String& ATime, const String& AData) override;
    void LogSentText(const String& ATime, const String& AData) override;

private:
    TIdServerInterceptLogBase* FServerInterceptLog = nullptr;
};

}  // namespace qzv
