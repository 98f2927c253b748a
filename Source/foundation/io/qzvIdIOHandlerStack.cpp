/*
 * Carries a connection from a host name to a connected socket and moves its bytes. The inherited
 * Open leads to BindClientSocket, which resolves, connects and then hands over to an enabled
 * proxy. The connect runs on the calling thread, or on a TIdConnectThread that ConnectWithTimeout
 * waits for; both threads then share FBinding, so the owner must not leave before the connect
 * thread has ended. Connected and CheckForDisconnect weigh the socket against input still unread.
 */
#include "foundation/io/qzvIdIOHandlerStack.h"

#include <algorithm>

#include "foundation/core/qzvIdAntiFreezeBase.h"
#include "foundation/tcp/qzvIdCustomTransparentProxy.h"

namespace qzv {

namespace {

constexpr int32_t KConnectSliceMs = 125;
// With an active anti-freeze even a connect without a time-out runs in the thread, bounded by this
// value.
constexpr int32_t KAntiFreezeConnectLimitMs = 120000;

// The unit makes the stack handler the default I/O handler class.
struct TRegisterDefaultIOHandler {
    // Runs as the global below is constructed, so linking this unit is enough to set the default.
    TRegisterDefaultIOHandler() { TIdIOHandler::SetDefaultClass(TIdIOHandlerClass::Of<TIdIOHandlerStack>()); }
} GRegisterDefaultIOHandler;

}  // namespace

//--- TIdConnectThread -----------------------------------------------------------------

TIdConnectThread::TIdConnectThread(TIdSocketHandle* ABinding) : TThread(true), FBinding(ABinding) {}

TIdConnectThread::~TIdConnectThread() = default;

void TIdConnectThread::Execute() {
    try {
        FBinding->Connect();
    } catch (...) {
        // An exception must not leave the thread; it is kept for CheckForConnectError, which the
        // owner calls once the thread has finished, so no lock is needed.
        FConnectException = std::current_exception();
        FExceptionOccured = true;
    }
}

void TIdConnectThread::CheckForConnectError() {
    if (!FExceptionOccured) return;
    FExceptionOccured = false;
    std::exception_ptr LException = std::move(FConnectException);
    FConnectException = nullptr;
    if (LException) std::rethrow_exception(LException);
    throw EIdConnectException();
}

//--- Transport ---------------------------------------------------------------------------

int32_t TIdIOHandlerStack::ReadDataFromSource(TIdBytes& VBuffer) {
    QZV_ASSERT(FBinding);
    return FBinding->Receive(VBuffer);
}

int32_t TIdIOHandlerStack::ReadDataFromSourceWithin(TIdBytes& VBuffer, int32_t ATimeout) {
    if (!BindingAllocated() || TIdAntiFreezeBase::ShouldUse()) return IdReadNeedsWait;
    const int32_t LResult = FBinding->ReceiveWithin(VBuffer, ATimeout);
    if (LResult != Id_SOCKET_ERROR) return LResult;
    // As a plain receive does, a socket error is raised here, where it is
    // known (a reset is no close); only the wait's own ends go back.
    const int32_t LError = GStack()->WSGetLastError();
    if (LError == win::WSAEWOULDBLOCK) return IdReadNeedsWait;
    if (LError != win::WSAETIMEDOUT) GStack()->RaiseSocketError(LError);
    return LResult;
}

int32_t TIdIOHandlerStack::WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    QZV_ASSERT(FBinding);
    return FBinding->Send(ABuffer, AOffset, ALength);
}

bool TIdIOHandlerStack::Readable(int32_t AMSec) {
    if (!FBinding) SignalGracefulClose();
    return FBinding->Readable(AMSec);
}

void TIdIOHandlerStack::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    bool LDisconnected;
    if (FClosedGracefully) {
        // The first call after a graceful close closes the socket and reports it; later calls find
        // no handle and only return or raise.
        if (BindingAllocated()) {
            Close();
            ReportStatus(hsDisconnected);
        }
        LDisconnected = true;
    } else {
        LDisconnected = !BindingAllocated();
    }
    // Unread input holds the exception back until it is consumed, unless AIgnoreBuffer is set.
    if (LDisconnected && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
        SignalGracefulClose();
}

bool TIdIOHandlerStack::Connected() {
    try {
        // A peer's close shows only on reading, so a read without waiting comes before the test.
        ReadIntoInputBuffer(false, 0, false);
        return TIdIOHandlerSocket::Connected();
    } catch (const EIdSocketError& E) {
        int32_t LError = E.LastError();
        if (LError == win::WSAECONNABORTED || LError == win::WSAECONNRESET || LError == win::WSAESHUTDOWN)
            return false;
        throw;
    }
}

//--- Connecting ------------------------------------------------------------------------------

void TIdIOHandlerStack::BindClientSocket() {
    TIdIOHandlerSocket::BindClientSocket();
    TIdCustomTransparentProxy* LProxy = AssignedTransparentProxy();
    const bool LViaProxy = LProxy && LProxy->Enabled();
    const String LHost = LViaProxy ? LProxy->Host() : FHost;
    const uint16_t LPort = LViaProxy ? LProxy->Port() : static_cast<uint16_t>(FPort);
    const TIdIPVersion LVersion = LViaProxy ? LProxy->IPVersion() : IPVersion();
    String LIP;
    if (LVersion == Id_IPv6) {
        LIP = CanonicalIPv6Text(LHost);
        // Empty means the host is not an IPv6 literal but a name to resolve.
        if (LIP.empty()) {
            if (OnStatus) ReportStatus(hsResolving, {LHost});
            LIP = GStack()->ResolveHost(LHost, LVersion);
        }
    } else if (GStack()->IsIP(LHost)) {
        LIP = LHost;
    } else {
        if (OnStatus) ReportStatus(hsResolving, {LHost});
        LIP = GStack()->ResolveHost(LHost, LVersion);
    }
    FBinding->SetPeer(LIP, LPort, LVersion);
    if (OnStatus) ReportStatus(hsConnecting, {LIP});
    int32_t LTimeout = ConnectTimeout();
    if (LTimeout == 0 || LTimeout == -1) {
        if (TIdAntiFreezeBase::ShouldUse()) {
            ConnectWithTimeout(KAntiFreezeConnectLimitMs);
        } else {
            FBinding->Connect();
        }
    } else {
        ConnectWithTimeout(LTimeout);
    }
    // The socket now leads to the proxy; the real host and port go to it only here.
    if (LViaProxy) LProxy->Connect(this, FHost, static_cast<uint16_t>(FPort), IPVersion());
}

void TIdIOHandlerStack::ConnectWithTimeout(int32_t ATimeout) {
    const bool LAntiFreeze = TIdAntiFreezeBase::ShouldUse();
    int32_t LSlice = KConnectSliceMs;
    if (LAntiFreeze && GAntiFreeze()) LSlice = std::min(LSlice, GAntiFreeze()->IdleTimeOut());
    TOwned<TIdConnectThread> LThread(new TIdConnectThread(FBinding.get()));
    LThread->Start();
    if (LAntiFreeze) {
        while (ATimeout > 0 && !LThread->Finished()) {
            if (LThread->WaitFor(static_cast<uint32_t>(std::min(ATimeout, LSlice)))) break;
            TIdAntiFreezeBase::DoProcess(true);
            // The full slice is taken off each time: 300 ms with slices of 125 waits 125, 125 and
            // 50, and ends at -75.
            ATimeout -= LSlice;
        }
    } else {
        LThread->WaitFor(static_cast<uint32_t>(std::max(ATimeout, 0)));
    }
    if (!LThread->Finished()) {
        LThread->Terminate();
        Close();  // closing the socket ends the pending connect
        // The thread still uses FBinding and LThread is destroyed on leaving, so it must have
        // ended before the throw. An error the closed socket gives the connect stays in the
        // thread; the time-out is raised instead.
        LThread->WaitFor();
        throw EIdConnectTimeout();
    }
    LThread->CheckForConnectError();
}

}  // namespace qzv
