// Connection logs that show WebSocket frames decoded: a client log that
// writes one decoded line per frame the connection writes in place of the
// raw (masked) bytes, and a server log whose per-connection intercept adds a
// decoded line for every message received. Decoded payloads appear only
// with UnMaskFrames.
//
// Both logs, in their raw lines sent and received, also hide the password
// of the credential paths "/qzv/auth/url/<user>/<password>" and
// "/qzv/req/auth/session/<user>/<password>" and the session ID of
// "/qzv/auth/session/<ID>", as the log base hides Authorization values.
#pragma once

#include <atomic>
#include <mutex>

#include "foundation/io/qzvIdLogFileBase.h"
#include "foundation/io/qzvIdServerInterceptLogBase.h"
#include "websocket/connection/qzvWebSocket_Classes.h"

namespace qzv {

// The names of the opcodes in decoded lines: "continuation", "text",
// "binary", "close", "ping", "pong", "none" for any other value.
String GetOpcodeName(TOpcode aOpCode);
// "[name] text".
String DecodedFrameText(TOpcode aOpCode, const String& aText);
// A stream's bytes from its start, read as UTF-8, the position kept.
String DecodedStreamText(TStream& aStream);

// Hides the secret of each credential path in the texts of one direction of
// a connection (each of them IdLogMaskText): what follows the user name of
// an URL or session-request path, and the ID of a session path, up to a
// blank, "?", "#", a quote or a line break. A path cut between two texts is
// still hidden. Prefixes are matched without regard to case.
class TqzvWSLogPathMask {
public:
    String Apply(const String& AText);

private:
    enum TStage : uint8_t { psScan, psUser, psSecret, psSecretHidden };

    std::mutex FLock;
    TStage FStage = psScan;
    // The last characters scanned (lower case), for the prefixes.
    String FTail;
};

class TqzvWSIdLogFileClient : public TqzvIdLogFileClient {
public:
    explicit TqzvWSIdLogFileClient(TComponent* AOwner = nullptr);

    // Frames are logged decoded; the raw bytes of writes through the
    // connection's write buffer are left out.
    bool UnMaskFrames() const { return FUnMaskFrames.load(std::memory_order_acquire); }
    void SetUnMaskFrames(bool AValue) { FUnMaskFrames.store(AValue, std::memory_order_release); }
    // False while the connection writes through its write buffer (set by
    // its BeginFrameWrite and EndFrameWrite): raw sent data is not logged
    // then when UnMaskFrames is on.
    bool SentData() const { return FSentData.load(std::memory_order_acquire); }
    void SetSentData(bool AValue) { FSentData.store(AValue, std::memory_order_release); }

protected:
    void LogSentText(const String& ATime, const String& AData) override;
    void LogReceivedText(const String& ATime, const String& AData) override;

private:
    std::atomic<bool> FSentData{true};
    std::atomic<bool> FUnMaskFrames{false};
    TqzvWSLogPathMask FSentPaths;
    TqzvWSLogPathMask FReceivedPaths;
};

// The log of one connection of a server with a TqzvWSIdLogFileServer.
class TqzvWSIdLogFileServerConnection : public TIdServerInterceptLogFileConnection {
public:
    using TIdServerInterceptLogFileConnection::TIdServerInterceptLogFileConnection;

    bool UnMaskFrames() const { return FUnMaskFrames.load(std::memory_order_acquire); }
    void SetUnMaskFrames(bool AValue) { FUnMaskFrames.store(AValue, std::memory_order_release); }
    // The peer's address and port joined by ":", a blank, "<<-- ", the
    // current date and time (whatever LogTime says), ": ", AText and CR LF,
    // through the server log's line writer. Line breaks in AText stay.
    void LogRecvDecodedString(const String& AText);

protected:
    void LogSentText(const String& ATime, const String& AData) override;
    void LogReceivedText(const String& ATime, const String& AData) override;

private:
    std::atomic<bool> FUnMaskFrames{false};
    TqzvWSLogPathMask FSentPaths;
    TqzvWSLogPathMask FReceivedPaths;
};

class TqzvWSIdLogFileServer : public TqzvIdLogFileServer {
public:
    using TqzvIdLogFileServer::TqzvIdLogFileServer;

    bool UnMaskFrames() const { return FUnMaskFrames.load(std::memory_order_acquire); }
    void SetUnMaskFrames(bool AValue) { FUnMaskFrames.store(AValue, std::memory_order_release); }
    // A new, active TqzvWSIdLogFileServerConnection without owner that
    // writes to this log with its LogTime, ReplaceCRLF, UnMaskFrames and
    // mask; whoever attaches it frees it.
    TIdConnectionIntercept* Accept(TComponent* aConnection) override;

protected:
    // The connection log Accept sets up (a subclass may give its own kind).
    TqzvWSIdLogFileServerConnection* NewConnectionLog() override;

private:
    std::atomic<bool> FUnMaskFrames{false};
};

}  // namespace qzv
