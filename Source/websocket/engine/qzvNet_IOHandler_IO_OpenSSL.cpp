#include "websocket/engine/qzvNet_IOHandler_IO_OpenSSL.h"

#include <utility>

#include "foundation/core/qzvIdException.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"

namespace qzv {

void TqzvNet_IOHandler_IO_OpenSSL::Close() {
    if (BindingAllocated()) {
        // The peer learns that nothing was cut off: the memory-buffer
        // session's close_notify goes out before the socket closes.
        try {
            TSessionUse LUse(*this);
            if (LUse.Session()) {
                Lock();
                TScopeExit LUnlock([this] { Unlock(); });
                LUse.Session()->CloseNotify();
            }
        } catch (const Exception&) {
            // A peer that has gone takes no alert.
        }
    }
    TqzvNet_IOHandler_IO_Common::Close();
    SetDisconnected(true);
}

bool TqzvNet_IOHandler_IO_OpenSSL::ExecuteTask() {
    auto* LYarn = dynamic_cast<TIdYarnOfIO*>(Yarn());
    if (!LYarn || !LYarn->Task() || !SSLSocket()) return false;
    bool LResult = false;
    try {
        if (!SSL_HandShake()) {
            // The session starts on the open connection.
            SetPassThrough(false);
            ReadHandshake();
            LResult = true;
        } else {
            LResult = RunTask();
        }
    } catch (...) {
        LResult = false;
    }
    SetPendingRead(false);
    return LResult;
}

void TqzvNet_IOHandler_IO_OpenSSL::OnSSLIO_HandShake(TObject*, const TIdBytes& aBuffer) { SendRaw(aBuffer); }

void TqzvNet_IOHandler_IO_OpenSSL::OnSSLIO_Write(TObject*, const TIdBytes& aBuffer) { SendRaw(aBuffer); }

void TqzvNet_IOHandler_IO_OpenSSL::OnSSLIO_Read(TObject*, const TIdBytes& aBuffer) {
    // Plaintext the task has not read yet stays in front.
    FWaitingPlaintext.insert(FWaitingPlaintext.end(), aBuffer.begin(), aBuffer.end());
    // The task runs once the session is free again: closing the connection
    // from inside it waits for the session's users to leave.
    FTaskWaiting = true;
}

void TqzvNet_IOHandler_IO_OpenSSL::RunWaitingTask() {
    if (!FTaskWaiting) return;
    FTaskWaiting = false;
    if (!RunTask()) throw EIdConnClosedGracefully();
}

void TqzvNet_IOHandler_IO_OpenSSL::SetUpServerSession(TIdServerIOHandlerSSLOpenSSL* AServer, TObject* AParent,
                                                      bool AMemoryBuffers) {
    LendOptions(AServer->SSLOptions());
    SetIsPeer(true);
    auto* LSession = new TIdSSLSocket(AParent);
    if (AMemoryBuffers) {
        LSession->SetIO(true);
        LSession->OnSSLIO_HandShake = [this](TObject* ASender, const TIdBytes& ABuffer) {
            OnSSLIO_HandShake(ASender, ABuffer);
        };
        LSession->OnSSLIO_Read = [this](TObject* ASender, const TIdBytes& ABuffer) { OnSSLIO_Read(ASender, ABuffer); };
        LSession->OnSSLIO_Write = [this](TObject* ASender, const TIdBytes& ABuffer) {
            OnSSLIO_Write(ASender, ABuffer);
        };
    }
    LSession->OnALPNSelect = [AServer](TObject*, TStringList* AProtocols, String& AProtocol) {
        if (AServer->OnALPNSelect) AServer->OnALPNSelect(AServer, AProtocols, AProtocol);
    };
    ReplaceSession(LSession);
    ReplaceContext(AServer->SSLContext());
}

bool TqzvNet_IOHandler_IO_OpenSSL::SourceIsAvailable() { return PendingRead() && SSL_HandShake(); }

int32_t TqzvNet_IOHandler_IO_OpenSSL::ReadDataFromSource(TIdBytes& VBuffer) {
    SetPendingRead(false);
    QZV_ASSERT(FBinding);
    try {
        if (!FWaitingPlaintext.empty()) {
            // Copied into the read's chunk, and the room let go: an idle
            // connection keeps no buffer.
            VBuffer.assign(FWaitingPlaintext.begin(), FWaitingPlaintext.end());
            TIdBytes().swap(FWaitingPlaintext);
            return static_cast<int32_t>(VBuffer.size());
        }
        int32_t LError = 0;
        const int32_t LLength = static_cast<int32_t>(VBuffer.size());
        int32_t LCount = qzvNet_IO_Receive(FBinding.get(), VBuffer.data(), LLength, LError);
        if (LCount == -1) LCount = qzvNet_IO_Receive(FBinding.get(), VBuffer.data(), LLength, LError);
        if (LCount <= 0) return LCount;
        VBuffer.resize(static_cast<size_t>(LCount));
        const int32_t LPlain = ReceiveTLS(VBuffer);
        if (LPlain == 0 && RecordIncomplete()) {
            // A record cut between receives is no close: the run reads
            // nothing, and the rest comes with a later receive.
            FRecordIncomplete = true;
            return -1;
        }
        return LPlain;
    } catch (const Exception& E) {
        throw EIdSilentException(E.Message());
    }
}

bool TqzvNet_IOHandler_IO_OpenSSL::RecordIncomplete() {
    TSessionUse LUse(*this);
    return LUse.Session() && LUse.Session()->RecordIncomplete();
}

int32_t TqzvNet_IOHandler_IO_OpenSSL::CheckSocketResult(int32_t ARetCode) {
    // Reads as a read that found nothing in its time.
    if (std::exchange(FRecordIncomplete, false)) return Id_WSAETIMEDOUT;
    return TqzvNet_IOHandler_IO_Common::CheckSocketResult(ARetCode);
}

void TqzvNet_IOHandler_IO_OpenSSL::SendRaw(const TIdBytes& aBuffer) {
    if (!BindingAllocated()) SignalGracefulClose();
    const int32_t LLength = static_cast<int32_t>(aBuffer.size());
    for (int32_t LSent = 0; LSent < LLength;) {
        const int32_t LCount = qzvNet_IO_Send(FBinding.get(), aBuffer, LSent, LLength - LSent);
        if (LCount <= 0) SignalGracefulClose();
        LSent += LCount;
    }
}

}  // namespace qzv
