/*
 * Replaces the socket under an I/O handler with a queue of events. Feeding adds a chunk, a close
 * or an error and wakes a waiting Readable; raw reads take events from the front, and raw writes
 * collect in FWritten. A failed raw call leaves its code in FLastError and returns -1, which
 * CheckSocketResult then turns into a returned code or an exception.
 */
#include "support/MemoryIOHandler.h"

#include <algorithm>
#include <chrono>

#include "foundation/sockets/qzvIdStack.h"

namespace qzv::test {

void TMemoryIOHandler::Feed(const TIdBytes& ABytes) {
    std::lock_guard<std::mutex> L(FLock);
    FEvents.push_back({ABytes, 0});
    FArrived.notify_all();
}

void TMemoryIOHandler::FeedClose() {
    std::lock_guard<std::mutex> L(FLock);
    FEvents.push_back({TIdBytes(), -1});
    FArrived.notify_all();
}

void TMemoryIOHandler::FeedError(int32_t AError) {
    std::lock_guard<std::mutex> L(FLock);
    FEvents.push_back({TIdBytes(), AError});
    FArrived.notify_all();
}

void TMemoryIOHandler::FailWrites(int32_t AError) {
    std::lock_guard<std::mutex> L(FLock);
    FWriteError = AError;
}

TIdBytes TMemoryIOHandler::Written() {
    std::lock_guard<std::mutex> L(FLock);
    return FWritten;
}

std::vector<int32_t> TMemoryIOHandler::WriteSizes() {
    std::lock_guard<std::mutex> L(FLock);
    return FWriteSizes;
}

void TMemoryIOHandler::ClearWritten() {
    std::lock_guard<std::mutex> L(FLock);
    FWritten.clear();
    FWriteSizes.clear();
}

void TMemoryIOHandler::Open() {
    TIdIOHandler::Open();
    FSourceOpen = true;
}

void TMemoryIOHandler::Close() {
    FSourceOpen = false;
    TIdIOHandler::Close();
}

bool TMemoryIOHandler::Readable(int32_t AMSec) {
    if (!FSourceOpen) SignalGracefulClose();
    std::unique_lock<std::mutex> L(FLock);
    // A queued close or error counts as readable too, since only the raw read that follows can
    // report it.
    auto LReady = [this] { return !FEvents.empty(); };
    // A look, not a wait (a timed wait of 0 still sleeps for the timer's
    // slack).
    if (AMSec == 0) return LReady();
    // A negative time has no limit: the wait lasts until something is fed.
    if (AMSec < 0) {
        FArrived.wait(L, LReady);
        return true;
    }
    return FArrived.wait_for(L, std::chrono::milliseconds(AMSec), LReady);
}

void TMemoryIOHandler::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
    bool LDisconnected;
    if (FClosedGracefully) {
        if (FSourceOpen) Close();
        LDisconnected = true;
    } else {
        LDisconnected = !FSourceOpen;
    }
    // Bytes still in the input buffer hold the signal back unless AIgnoreBuffer is set, so data
    // received before the close can be read to its end.
    if (LDisconnected && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty()))
        SignalGracefulClose();
}

int32_t TMemoryIOHandler::ReadDataFromSource(TIdBytes& VBuffer) {
    std::lock_guard<std::mutex> L(FLock);
    ++FRawReads;
    // Never waits, and gives 0 here just as for a close, so Readable has to come first to tell the
    // two apart.
    if (FEvents.empty()) return 0;
    TEvent& E = FEvents.front();
    if (E.Error == -1) {
        FEvents.pop_front();
        return 0;
    }
    if (E.Error != 0) {
        FLastError = E.Error;
        FEvents.pop_front();
        return -1;
    }
    // The buffer's size is the read limit. A chunk of 10 bytes read with a buffer of 4 comes as 4,
    // 4 and 2; two chunks are never joined in one read.
    size_t LCount = std::min(VBuffer.size(), E.Bytes.size());
    std::copy_n(E.Bytes.begin(), LCount, VBuffer.begin());
    E.Bytes.erase(E.Bytes.begin(), E.Bytes.begin() + static_cast<std::ptrdiff_t>(LCount));
    if (E.Bytes.empty()) FEvents.pop_front();
    return static_cast<int32_t>(LCount);
}

int32_t TMemoryIOHandler::WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    std::lock_guard<std::mutex> L(FLock);
    if (FWriteError != 0) {
        FLastError = FWriteError;
        return -1;
    }
    // With a slice of 4, a write of 10 bytes takes 4 and returns 4, so the caller has to send the
    // rest itself.
    int32_t LCount = FWriteSlice > 0 ? std::min(FWriteSlice, ALength) : ALength;
    FWritten.insert(FWritten.end(), ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + LCount);
    FWriteSizes.push_back(LCount);
    return LCount;
}

int32_t TMemoryIOHandler::CheckSocketResult(int32_t AResult) {
    if (AResult != -1) return AResult;
    int32_t LError = FLastError;
    if (LError == Id_WSAECONNABORTED || LError == Id_WSAECONNRESET || LError == Id_WSAESHUTDOWN ||
        LError == Id_WSAETIMEDOUT)
        return LError;
    GStack()->RaiseSocketError(LError);
}

void TMemoryIOHandler::RaiseStackError(int32_t AError) { GStack()->RaiseSocketError(AError); }

}  // namespace qzv::test
