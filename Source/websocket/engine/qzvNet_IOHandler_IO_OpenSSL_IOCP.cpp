/*
 * Feeds the TLS handshake from non-blocking receives and sets the receive time-out after an accept
 * and on each return to pass-through.
 */
#include "websocket/engine/qzvNet_IOHandler_IO_OpenSSL_IOCP.h"

namespace qzv {

//--- TqzvNet_IOHandler_IO_OpenSSL_IOCP ---------------------------------------------------------

void TqzvNet_IOHandler_IO_OpenSSL_IOCP::SetPassThrough(bool AValue) {
    // Read before the inherited call changes the mode, so setting True twice leaves the time-out
    // alone.
    const bool LSwitching = AValue && !PassThrough();
    TqzvNet_IOHandler_IO_OpenSSL::SetPassThrough(AValue);
    if (LSwitching && BindingAllocated()) qzvNet_IO_SetReceiveTimeout(FBinding.get(), ReadTimeout());
}

bool TqzvNet_IOHandler_IO_OpenSSL_IOCP::DoAccept() {
    if (!TqzvNet_IOHandler_IO_OpenSSL::DoAccept()) return false;
    qzvNet_IO_SetReceiveTimeout(FBinding.get(), ReadTimeout());
    return true;
}

void TqzvNet_IOHandler_IO_OpenSSL_IOCP::ReadHandshake() {
    QZV_ASSERT(FBinding);
    TIdBytes LBuffer(KqzvHandshakeReadSize);
    for (;;) {
        int32_t LError = 0;
        const int32_t LCount = qzvNet_IO_Receive(FBinding.get(), LBuffer.data(), KqzvHandshakeReadSize, LError);
        // Nothing waiting is no failure: the handshake goes on in a later task run.
        if (LCount < 0 && (LError == win::WSAEWOULDBLOCK || LError == win::WSAEINPROGRESS)) return;
        if (LCount <= 0) {
            // The peer's close, or a receive that failed.
            CloseGracefully();
            CheckForDisconnect(true, false);
            return;
        }
        HandshakeStep(TIdBytes(LBuffer.begin(), LBuffer.begin() + LCount));
        RunWaitingTask();
        // A short piece counts as the last: 5000 waiting bytes come as 4096, then 904, and the
        // loop ends.
        if (LCount < KqzvHandshakeReadSize) return;
    }
}

}  // namespace qzv
