/*
 * Moves bytes between the wire engine and the I/O handler of an attached TCP connection, reached
 * through one atomic pointer; the byte calls do nothing while it is null. AssignTCPConnection
 * comes first, and the addresses it caches stay readable after a detach. HTTP replies are built
 * and checked whole, then go out in one locked write. Dropping the peer flags the state, empties
 * queues and buffers, and on the reading thread may wait for the peer's end before the socket
 * goes. The frame writers call the base class first and log the decoded text afterwards.
 */
#include "websocket/connection/qzvWSConnection_Net.h"

#include <algorithm>
#include <vector>
#include <chrono>
#include <typeinfo>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/core/qzvIdException.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/sockets/qzvIdSocketHandle.h"
#include "foundation/sockets/qzvIdStackBSDBase.h"
#include "platform/win/WinSock2.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/components/qzvWSIdLogFile.h"

namespace qzv {

namespace {

// The socket binding of a TCP connection, or null.
TIdSocketHandle* BindingOf(TIdTCPConnection* AConnection) {
    if (!AConnection || !AConnection->Socket()) return nullptr;
    return AConnection->Socket()->Binding();
}

}  // namespace

TqzvWSConnection_Net::~TqzvWSConnection_Net() { FTCPConnection.store(nullptr, std::memory_order_release); }

TIdIOHandler* TqzvWSConnection_Net::IOHandler() const {
    // The pointer is loaded once, so the null test and the call use the same connection even if
    // another thread swaps it in between.
    TIdTCPConnection* LConnection = GetTCPConnection();
    return LConnection ? LConnection->IOHandler() : nullptr;
}

void TqzvWSConnection_Net::AssignTCPConnection(TIdTCPConnection* aTCPConnection) {
    // Stored before the getters run, because they reach the socket through GetTCPConnection.
    // Passing null detaches and leaves the cached addresses as they are.
    FTCPConnection.store(aTCPConnection, std::memory_order_release);
    if (aTCPConnection) {
        // Cached while the socket is still there.
        GetIP();
        GetPort();
    }
}

//--- Bytes -------------------------------------------------------------------

int32_t TqzvWSConnection_Net::GetAvailableBytes() {
    TIdIOHandler* LHandler = IOHandler();
    return LHandler && LHandler->InputBuffer() ? LHandler->InputBuffer()->Size() : 0;
}

void TqzvWSConnection_Net::ReadBytes(TIdBytes& aBytes, int32_t& aCount) {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler || !LHandler->InputBuffer()) {
        aCount = 0;
        return;
    }
    // aCount is in and out: asked for 4096 with 10 bytes buffered it becomes 10, and a negative
    // request becomes 0. Callers must use the returned count, not the one they asked for.
    aCount = std::max(0, std::min(aCount, LHandler->InputBuffer()->Size()));
    if (aCount == 0) return;
    LHandler->InputBuffer()->ExtractToBytes(aBytes, aCount, true);
    SetRecBytes(RecBytes() + aCount);
}

void TqzvWSConnection_Net::WriteBytes(const TIdBytes& aBytes) {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler) return;
    LHandler->Write(aBytes);
    // Counted after the write, so a write that raises leaves SendBytes unchanged.
    SetSendBytes(SendBytes() + static_cast<int64_t>(aBytes.size()));
}

void TqzvWSConnection_Net::WriteLine(const String& aText) {
    if (TIdIOHandler* LHandler = IOHandler()) LHandler->WriteLn(aText);
}

void TqzvWSConnection_Net::WriteBufferOpen() {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler) return;
    // The log flag goes down before the buffer opens, so that it covers all raw output of the
    // frame.
    BeginFrameWrite();
    LHandler->WriteBufferOpen();
}

void TqzvWSConnection_Net::WriteBufferFlush() {
    if (TIdIOHandler* LHandler = IOHandler()) LHandler->WriteBufferFlush();
}

void TqzvWSConnection_Net::WriteBufferClose() {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler) return;
    // Runs on every way out, so a close that raises cannot leave the client log muted for later
    // frames.
    TScopeExit LEnd([this] { EndFrameWrite(); });
    LHandler->WriteBufferClose();
}

//--- HTTP/1.1 replies -----------------------------------------------------------------

namespace {

constexpr const char* KServerLine = "Server: qzvWebSockets 2023.5.0";

// A value that would end its line or the header block early.
bool BreaksLine(const String& AText) { return AText.find_first_of(String("\r\n\0", 3)) != String::npos; }

// Guards every line of a reply head: a value such as "a", CR LF, "X: b" would otherwise reach the
// peer as two header lines.
void CheckLine(const String& AText) {
    if (BreaksLine(AText)) throw TqzvWSException(RSInvalidHTTPReplyLine);
}

// The head of a reply: its lines, each ended by CR LF, then the empty line.
String ReplyHead(const String& AFirstLine, const std::vector<String>& ALines, TStrings* AHeaders,
                 const std::vector<String>& ALastLines) {
    CheckLine(AFirstLine);
    String L = AFirstLine + "\r\n";
    auto LAdd = [&](const String& ALine) {
        // Each entry is checked on its own, so a caller's header list cannot smuggle in a line end
        // or finish the head early.
        CheckLine(ALine);
        L += ALine;
        L += "\r\n";
    };
    for (const String& LLine : ALines) LAdd(LLine);
    if (AHeaders) {
        for (int32_t I = 0; I < AHeaders->Count(); ++I) LAdd(AHeaders->Strings(I));
    }
    for (const String& LLine : ALastLines) LAdd(LLine);
    // The last CR LF makes the empty line: code 404 with text "Not Found" and no headers gives
    // "HTTP/1.1 404 Not Found", CR LF, CR LF.
    return L + "\r\n";
}

}  // namespace

void TqzvWSConnection_Net::WriteHTTPStatus(int32_t aCode, const String& aText, TStrings* aHeaders) {
    if (Transport() == trpHTTP2) {
        WriteHTTP2Status(aCode, aText, 0);
        return;
    }
    // Built outside the lock: an invalid line raises here, before the lock is taken and before any
    // output.
    const String LHead = ReplyHead(Format("HTTP/1.1 %d %s", {aCode, aText}), {}, aHeaders, {});
    WriteLocked([&] { WriteBytes(TIdBytes(LHead.begin(), LHead.end())); }, false);
}

void TqzvWSConnection_Net::WriteHTTPRedirect(const String& aLocation, TStrings* aHeaders) {
    if (Transport() == trpHTTP2) {
        WriteHTTP2Redirect(aLocation, aHeaders, 0);
        return;
    }
    // The caller's headers go between the fixed lines and the server line; the location passes the
    // same line check as the rest.
    const String LHead = ReplyHead("HTTP/1.1 302 Moved Temporarily", {"Connection: close", "Location: " + aLocation},
                                   aHeaders, {KServerLine});
    WriteLocked([&] { WriteBytes(TIdBytes(LHead.begin(), LHead.end())); }, false);
}

void TqzvWSConnection_Net::WriteHTTPResponse(TStream* aStream, const String& aContentType,
                                             int32_t aStreamIdentifier, TStrings* aHeaders) {
    // Owned from the first statement, so an exception from the head check or from reading the body
    // still frees the stream.
    TOwned<TStream> LBody(aStream);
    if (Transport() == trpHTTP2) {
        // Ownership moves on with release(), so the stream is not freed a second time here.
        WriteHTTP2Stream(LBody.release(), aContentType, aStreamIdentifier, aHeaders);
        return;
    }
    std::vector<String> LLines = {"Cache-Control: no-cache", "Content-Type: " + aContentType};
    // AltSvc holds a complete header line, name included, and is added as it stands.
    if (!AltSvc().empty()) LLines.push_back(AltSvc());
    const String LHead = ReplyHead("HTTP/1.1 200 OK", LLines, aHeaders, {KServerLine});
    TIdBytes LBytes(LHead.begin(), LHead.end());
    if (LBody) {
        const size_t LAt = LBytes.size();
        // Head and body share one byte array, so that a single WriteBytes call sends both and
        // nothing can come between them.
        LBytes.resize(LAt + static_cast<size_t>(LBody->Size()));
        // The body is sent from its start, wherever the caller left the position.
        LBody->SetPosition(0);
        if (LBytes.size() > LAt) LBody->ReadBuffer(LBytes.data() + LAt, static_cast<int64_t>(LBytes.size() - LAt));
    }
    WriteLocked([&] { WriteBytes(LBytes); }, false);
}

//--- Dropping the peer -------------------------------------------------------------

void TqzvWSConnection_Net::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
    TIdTCPConnection* LConnection = GetTCPConnection();
    TIdIOHandler* LHandler = IOHandler();
    // Without a connection or a handler nothing happens at all: the state is not flagged and the
    // queues keep their items.
    if (!LConnection || !LHandler) return;
    RunDisconnectStep([&] {
        // Flagged before the queues and buffers are emptied, since the read loop and the delivery
        // steps test Disconnected() to stop.
        FlagDisconnected(true);
        GetQueueLevel2().FreeObjects();
        GetQueueLevel1().FreeObjects();
        GetQueueLevel0().FreeObjects();
        {
            // Under the lock by which other threads ask whether it is open.
            TqzvWSConnectionLock L(*this);
            LHandler->WriteBufferClear();
            ClearInputBuffer();
        }
        // With the argument false the socket is always disconnected. With it true, that happens
        // only while the handler is open; otherwise the status handler, if one is set, is told
        // instead.
        if (!aCallOnDisconnectIfClosed || LHandler->Opened()) {
            // Called with no lock held by this block: the wait can take up to KCloseLingerMs, and
            // the calls inside it take the main lock themselves for short moments.
            if (CloseFrameSent() && OnReadingThread()) LingerForThePeer(*LHandler);
            TqzvWSConnectionLock L(*this);
            LConnection->Disconnect(false);
        } else if (LConnection->OnStatus) {
            LConnection->OnStatus(LConnection, hsDisconnected, String());
        }
    });
}

void TqzvWSConnection_Net::LingerForThePeer(TIdIOHandler& aHandler) {
    auto* LSocket = dynamic_cast<TIdIOHandlerSocket*>(&aHandler);
    auto* LStack = dynamic_cast<TIdStackBSDBase*>(GStack());
    // A handler without a socket binding, or another kind of stack, has no sending side to shut,
    // so there is no wait.
    if (!LSocket || !LSocket->Binding() || !LStack) return;
    // The peer reads the close frame, then the end of the stream.
    LStack->ShutdownSocket(LSocket->Binding()->Handle(), win::SD_SEND);
    const uint64_t LStart = CurrentTicks64();
    for (;;) {
        const uint64_t LSpent = CurrentTicks64() - LStart;
        if (LSpent >= static_cast<uint64_t>(KCloseLingerMs)) return;
        // Waits in slices of at most 50 ms, cut to what is left: after 980 of 1000 ms the slice is
        // 20 ms. The short slices let PeerClosed be asked often.
        const bool LData = WaitForInput(static_cast<int32_t>(std::min<uint64_t>(KCloseLingerMs - LSpent, 50)));
        // What arrives is dropped on every pass, so that the socket is not closed over unread
        // input.
        ClearInputBuffer();
        // The peer's end is asked for only after a slice without input; while data keeps coming,
        // only the time limit ends the loop.
        if (!LData && PeerClosed()) return;
    }
}

// Before the first ReadIncomingData the stored id is the default one, which no running thread has,
// so the answer is false.
bool TqzvWSConnection_Net::OnReadingThread() const { return FReadingThread.load() == std::this_thread::get_id(); }

bool TqzvWSConnection_Net::WaitForInput(int32_t aTimeOut) {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler) return false;
    // Buffered input answers at once, without a wait or a lock.
    if (!LHandler->InputBufferIsEmpty()) return true;
    // The wait takes no lock. Reading may close a handler whose peer has
    // closed, which touches its write buffer: it holds the main lock, as
    // every write does.
    try {
        // With a timeout of 0 or less the wait is skipped and the call becomes a plain poll of the
        // socket.
        if (aTimeOut > 0 && !LHandler->Readable(aTimeOut)) return false;
    } catch (const EIdConnClosedGracefully&) {
        // The socket is gone: nothing more comes.
        return false;
    }
    TqzvWSConnectionLock L(*this);
    // Fetched again, because the connection may have been detached during the wait or while the
    // lock was being taken.
    LHandler = IOHandler();
    if (!LHandler) return false;
    LHandler->CheckForDataOnSource(0);
    return !LHandler->InputBufferIsEmpty();
}

bool TqzvWSConnection_Net::PeerClosed() {
    TqzvWSConnectionLock L(*this);
    TIdIOHandler* LHandler = IOHandler();
    // No handler counts as closed, which ends the loop in LingerForThePeer.
    if (!LHandler) return true;
    LHandler->CheckForDisconnect(false);
    return !LHandler->Connected();
}

void TqzvWSConnection_Net::ClearInputBuffer() {
    // The input buffer is the reading thread's; another thread leaves the
    // rest of the input to the end of the connection.
    if (!OnReadingThread()) return;
    TIdIOHandler* LHandler = IOHandler();
    if (LHandler && LHandler->InputBuffer()) LHandler->InputBuffer()->Clear();
}

// Reached at the end of the read loop, not after a handshake step, which returns earlier.
void TqzvWSConnection_Net::AfterRead() {
    if (Transport() == trpHTTP2) RunPendingPushes();
}

void TqzvWSConnection_Net::CloseSendingAndDrain(int32_t aMaxWait) {
    TIdTCPConnection* LConnection = GetTCPConnection();
    TIdIOHandler* LHandler = IOHandler();
    if (!LConnection || !LHandler) return;
    try {
        auto* LStack = dynamic_cast<TIdStackBSDBase*>(GStack());
        TIdSocketHandle* LBinding = BindingOf(LConnection);
        if (LStack && LBinding) LStack->ShutdownSocket(LBinding->Handle(), win::SD_SEND);
        // The deadline is fixed once, so a peer that keeps sending cannot prolong the wait.
        const auto LEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMaxWait);
        for (;;) {
            // Emptied on each pass, so that drained input does not pile up in memory.
            if (LHandler->InputBuffer()) LHandler->InputBuffer()->Clear();
            const auto LLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(LEnd - std::chrono::steady_clock::now()).count();
            // 0: the peer closed.
            if (LLeft <= 0 || LHandler->ReadIntoInputBuffer(false, static_cast<int32_t>(LLeft), false) == 0) break;
        }
    } catch (const Exception&) {
        // A reset or a closed socket ends the wait as well.
    }
    // An exception skips the clearing at the top of the loop, so what the last read left is
    // dropped here.
    if (LHandler->InputBuffer()) LHandler->InputBuffer()->Clear();
}

//--- Addresses ---------------------------------------------------------------------

bool TqzvWSConnection_Net::GetActive() {
    TIdTCPConnection* LConnection = GetTCPConnection();
    if (!LConnection || !LConnection->IOHandler()) return false;
    // Asking may close a handler the peer closed.
    TqzvWSConnectionLock L(*this);
    try {
        return LConnection->Connected();
    } catch (...) {
        // Any failure while asking counts as not active, so callers need no handler of their own.
        return false;
    }
}

// The cached value, read from the socket binding while it is still unset;
// a failure to read keeps it.
template <class T, class F>
T TqzvWSConnection_Net::Cached(T& AField, F ARead) {
    std::lock_guard L(FAddressLock);
    // The default value marks a field as unset: an empty string, port 0 or ipV4. With no binding
    // the field stays unset, and the next call tries again.
    if (AField == T{}) {
        try {
            if (TIdSocketHandle* LBinding = BindingOf(GetTCPConnection())) AField = ARead(*LBinding);
        } catch (...) {
        }
    }
    return AField;
}

String TqzvWSConnection_Net::GetIP() {
    return Cached(FIP, [](TIdSocketHandle& B) { return B.PeerIP(); });
}

int32_t TqzvWSConnection_Net::GetPort() {
    return Cached(FPort, [](TIdSocketHandle& B) { return static_cast<int32_t>(B.PeerPort()); });
}

String TqzvWSConnection_Net::GetLocalIP() {
    return Cached(FLocalIP, [](TIdSocketHandle& B) { return B.IP(); });
}

int32_t TqzvWSConnection_Net::GetLocalPort() {
    return Cached(FLocalPort, [](TIdSocketHandle& B) { return static_cast<int32_t>(B.Port()); });
}

// IPv4 (the unset value) is read again each time; IPv6 is kept.
TwsIPVersion TqzvWSConnection_Net::GetIPVersion() {
    return Cached(FIPVersion, [](TIdSocketHandle& B) { return B.IPVersion() == Id_IPv6 ? ipV6 : ipV4; });
}

//--- Decoded frame log -------------------------------------------------------------

thread_local int TqzvWSConnection_Net::TInTextFragmented = 0;

namespace {

// The intercept when it is of class T itself (a subclass logs its own way).
template <class T>
T* ExactIntercept(TIdIOHandler* AHandler) {
    if (!AHandler) return nullptr;
    TIdConnectionIntercept* L = AHandler->Intercept();
    // The null test must come first, since typeid of a dereferenced null pointer throws. Equal
    // types make the static_cast valid.
    return L && typeid(*L) == typeid(T) ? static_cast<T*>(L) : nullptr;
}

}  // namespace

TqzvWSIdLogFileClient* TqzvWSConnection_Net::ClientLog() const {
    return ExactIntercept<TqzvWSIdLogFileClient>(IOHandler());
}

void TqzvWSConnection_Net::BeginFrameWrite() {
    if (TqzvWSIdLogFileClient* L = ClientLog()) L->SetSentData(false);
}

void TqzvWSConnection_Net::EndFrameWrite() {
    if (TqzvWSIdLogFileClient* L = ClientLog()) L->SetSentData(true);
}

void TqzvWSConnection_Net::WriteTextFrame(const String& aText, TOpcode aOpCode, bool aMoreFragments) {
    // The frame is written first, so one whose write raises leaves no line in the log.
    TqzvWSConnection_Base_Net::WriteTextFrame(aText, aOpCode, aMoreFragments);
    LogSentFrameText(aOpCode, aText);
}

void TqzvWSConnection_Net::WriteStreamFrame(TStream& aStream, TOpcode aOpCode, bool aMoreFragments) {
    TqzvWSConnection_Base_Net::WriteStreamFrame(aStream, aOpCode, aMoreFragments);
    LogSentFrameStream(aOpCode, aStream);
}

void TqzvWSConnection_Net::WriteTextFragmented(const String& aText, TOpcode aOpCode, bool aContinue,
                                               int32_t aSize) {
    {
        // A count and not a flag, so nested calls unwind correctly. It is per thread, so a stream
        // written meanwhile by another thread is still logged.
        ++TInTextFragmented;
        TScopeExit LOut([] { --TInTextFragmented; });
        TqzvWSConnection_Base_Net::WriteTextFragmented(aText, aOpCode, aContinue, aSize);
    }
    // Outside the block, after the count is back down: the whole text gives one line, whatever
    // number of frames carried it.
    LogSentFrameText(aOpCode, aText);
}

void TqzvWSConnection_Net::WriteStreamFragmented(TStream& aStream, TOpcode aOpCode, bool aContinue,
                                                 int32_t aSize) {
    TqzvWSConnection_Base_Net::WriteStreamFragmented(aStream, aOpCode, aContinue, aSize);
    if (TInTextFragmented == 0) LogSentFrameStream(aOpCode, aStream);
}

void TqzvWSConnection_Net::LogSentFrameText(TOpcode aOpCode, const String& aText) {
    TqzvWSIdLogFileClient* L = ClientLog();
    if (L && L->UnMaskFrames()) L->LogSendDecodedString(DecodedFrameText(aOpCode, aText));
}

void TqzvWSConnection_Net::LogSentFrameStream(TOpcode aOpCode, TStream& aStream) {
    TqzvWSIdLogFileClient* L = ClientLog();
    // UnMaskFrames is tested first, so the stream is decoded only when a line will be written.
    if (L && L->UnMaskFrames()) L->LogSendDecodedString(DecodedFrameText(aOpCode, DecodedStreamText(aStream)));
}

void TqzvWSConnection_Net::LogRecvFrame(TOpcode aOpCode, TStream& aStream) {
    auto* L = ExactIntercept<TqzvWSIdLogFileServerConnection>(IOHandler());
    if (!L || !L->UnMaskFrames()) return;
    L->LogRecvDecodedString(DecodedFrameText(aOpCode, DecodedStreamText(aStream)));
    // Decoding may move the position; the stream is handed back at its start for whoever reads it
    // next.
    aStream.SetPosition(0);
}

}  // namespace qzv
