// The wire engine bound to a TCP connection of the network library: byte
// input and output through its I/O handler, the peer's and the local
// address, dropping the socket, and the hooks around frame writes and read
// passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/tcp/qzvIdTCPConnection.h"
#include "websocket/connection/qzvWSConnection_Base_Net.h"

namespace qzv {

class TqzvWSIdLogFileClient;

// How long a connection that closed first waits for its peer to close.
inline constexpr int32_t KCloseLingerMs = 1000;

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
    // While the handshake has not completed, one handshake step; then,
    // while input is buffered and the connection is not disconnected, the
    // transport's read step, waiting up to ReadTimeOut for more whenever
    // the buffer runs empty.
    void ReadIncomingData(bool aMaskRequired) override;

    //--- HTTP/1.1 replies (on HTTP/2 through the HTTP/2 layer) -------------------
    //
    // Each in one buffered burst under the main lock. A status text,
    // location, content type or header line holding CR, LF or NUL raises
    // TqzvWSException "Invalid character in HTTP reply line" before
    // anything is written.

    // "HTTP/1.1 200 OK", no-cache, the content type, the alternate-service
    // line when set, aHeaders, the server's name, then the body. No
    // Content-Length is added. aStream is taken over and freed, also when
    // the reply fails.
    void WriteHTTPResponse(TStream* aStream, const String& aContentType, int32_t aStreamIdentifier,
                           TStrings* aHeaders) override;
    // "HTTP/1.1 aCode aText", aHeaders, an empty line.
    void WriteHTTPStatus(int32_t aCode, const String& aText, TStrings* aHeaders) override;
    // 302 to aLocation, closing the connection.
    void WriteHTTPRedirect(const String& aLocation, TStrings* aHeaders) override;
    // Sets Disconnected, frees the queued items, discards pending output
    // and unread input, then disconnects the TCP connection without telling
    // the peer. With aCallOnDisconnectIfClosed and a handler the peer
    // already closed, it reports hsDisconnected to the TCP connection's
    // status handler instead, so that the owner still learns of the loss.
    void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
    // Only on the reading thread (the input buffer is its own).
    void ClearInputBuffer() override;
    // Waits up to aTimeOut ms for input (without a lock), then reads what
    // came into the input buffer under the main lock: whether input is
    // buffered. A reading thread's wait for more.
    bool WaitForInput(int32_t aTimeOut);
    // The peer has closed its side and nothing is left buffered (asked under
    // the main lock).
    bool PeerClosed();

    //--- Decoded frame log -----------------------------------------------------------
    //
    // The four frame writers, each followed by its decoded line in a client
    // log (TqzvWSIdLogFileClient) with UnMaskFrames; a message is logged
    // once per call, as a whole or as the piece a caller streams.

    void WriteTextFrame(const String& aText, TOpcode aOpCode, bool aMoreFragments) override;
    void WriteStreamFrame(TStream& aStream, TOpcode aOpCode, bool aMoreFragments) override;
    void WriteTextFragmented(const String& aText, TOpcode aOpCode, bool aContinue, int32_t aSize) override;
    void WriteStreamFragmented(TStream& aStream, TOpcode aOpCode, bool aContinue, int32_t aSize) override;
    // "Sent " lines "[opcode] text" in a client log with UnMaskFrames (a
    // stream's bytes read as UTF-8).
    void LogSentFrameText(TOpcode aOpCode, const String& aText) override;
    void LogSentFrameStream(TOpcode aOpCode, TStream& aStream) override;
    // Every message received: the decoded line of a server connection's log
    // (TqzvWSIdLogFileServerConnection) with UnMaskFrames.
    void LogRecvFrame(TOpcode aOpCode, TStream& aStream) override;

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

    // Around every write that goes through the write buffer: a client log
    // with UnMaskFrames keeps the raw bytes out meanwhile.
    virtual void BeginFrameWrite();
    virtual void EndFrameWrite();
    // After each pass of the read loop: on HTTP/2 the pending pushes.
    virtual void AfterRead();
    // After an HTTP/2 GOAWAY: shuts the socket's sending side, then drops
    // input until the peer closes or aMaxWait ms have passed.
    void CloseSendingAndDrain(int32_t aMaxWait) override;

    // The attached connection's I/O handler, or null.
    TIdIOHandler* IOHandler() const;
    // Closing a socket with unread input resets the connection, and the
    // reset takes with it what the peer has not read yet: the close frame
    // just sent, or the messages before it. So after a close frame the
    // reading thread shuts its sending side (the peer reads the frame, then
    // the end) and discards input until the peer closes its side too, at
    // most KCloseLingerMs.
    void LingerForThePeer(TIdIOHandler& aHandler);
    // The calling thread is the one that reads the connection.
    bool OnReadingThread() const;

private:
    template <class T, class F>
    T Cached(T& AField, F ARead);
    // The I/O handler's intercept when it is a client log of exactly that
    // class, or null.
    TqzvWSIdLogFileClient* ClientLog() const;
    // Inside WriteTextFragmented: its stream form logs nothing of its own.
    static thread_local int TInTextFragmented;

    // The thread that reads the connection (the last one in ReadIncomingData).
    std::atomic<std::thread::id> FReadingThread{};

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
