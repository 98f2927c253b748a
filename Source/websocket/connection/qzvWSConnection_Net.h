// The wire engine bound to a TCP connection of the network library: byte
// input and output through its I/O handler, the peer's and the local
// address, dropping the socket, and the hooks around frame writes and read
// passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/tcp/qzvIdTCPConnection.h"
#include "websocket/connection/qzvWSConnection_Base_Net.h"

namespace qzv {

class TqzvWSConnection_Net : public TqzvWSConnection_Base_Net {
public:
    TqzvWSConnection_Net() = default;
    // Lets go of the TCP connection without freeing it.
    ~TqzvWSConnection_Net() override;

    // Attaches the TCP connection (not owned) and, while its socket is
    // there, reads and keeps the peer's address and port.
    void AssignTCPConnection(TIdTCPConnection* aTCPConnection);
    TIdTCPConnection* GetTCPConnection() const { return FTCPConnection.load(std::memory_order_acquire); }

    // How long the read loop waits for more input, in milliseconds.
    int32_t ReadTimeOut() const { return FReadTimeOut.load(std::memory_order_acquire); }
    void SetReadTimeOut(int32_t AValue) { FReadTimeOut.store(AValue, std::memory_order_release); }

    //--- Bytes (all through the I/O handler; nothing without one) -----------------

    // The size of the I/O handler's input buffer.
    int32_t GetAvailableBytes() override;
    // Takes at most what is buffered, never waiting for the socket, and
    // counts it in RecBytes.
    void ReadBytes(TIdBytes& aBytes, int32_t& aCount) override;
    // Counts the bytes in SendBytes.
    void WriteBytes(const TIdBytes& aBytes) override;
    void WriteLine(const String& aText) override;
    // BeginFrameWrite, then the handler's write buffer.
    void WriteBufferOpen() override;
    void WriteBufferFlush() override;
    // The handler's write buffer, then EndFrameWrite.
    void WriteBufferClose() override;

    bool HasTCPConnection() override { return GetTCPConnection() != nullptr; }
    // Sets Disconnected, frees the queued items, discards pending output
    // and unread input, then disconnects the TCP connection without telling
    // the peer. With aCallOnDisconnectIfClosed and a handler the peer
    // already closed, it reports hsDisconnected to the TCP connection's
    // status handler instead, so that the owner still learns of the loss.
    void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
    void ClearInputBuffer() override;

protected:
    // The TCP connection is connected; False without one or when asking
    // fails.
    bool GetActive() override;
    // The peer's and the local address are read from the socket once, the
    // first time they are asked for, and kept; a failure keeps what was
    // there. The IP version is read again while it is still IPv4.
    String GetIP() override;
    int32_t GetPort() override;
    String GetLocalIP() override;
    int32_t GetLocalPort() override;
    TwsIPVersion GetIPVersion() override;

    // Around every write that goes through the write buffer (the decoded
    // frame log keeps the raw bytes out meanwhile); empty here.
    virtual void BeginFrameWrite() {}
    virtual void EndFrameWrite() {}
    // After each pass of the read loop: on HTTP/2 the pending pushes.
    virtual void AfterRead();

    // The attached connection's I/O handler, or null.
    TIdIOHandler* IOHandler() const;

private:
    template <class T, class F>
    T Cached(T& AField, F ARead);

    std::atomic<TIdTCPConnection*> FTCPConnection{nullptr};
    std::atomic<int32_t> FReadTimeOut{10};
    std::mutex FAddressLock;
    String FIP;
    int32_t FPort = 0;
    String FLocalIP;
    int32_t FLocalPort = 0;
    TwsIPVersion FIPVersion = ipV4;
};

}  // namespace qzv
