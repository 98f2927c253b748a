// An I/O handler over an in-memory transport, for tests of the reading and
// writing logic: the test feeds chunks, a close or an error code, and
// reads back what was written. Feeding is thread-safe, so a chunk can also
// arrive later from another thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "foundation/io/qzvIdIOHandler.h"

namespace qzv::test {

class TMemoryIOHandler : public TIdIOHandler {
public:
    explicit TMemoryIOHandler(TComponent* AOwner = nullptr) : TIdIOHandler(AOwner) {}

    // What the peer sends: one chunk per raw read (cut to the read size).
    void Feed(const TIdBytes& ABytes);
    void Feed(const String& AText) { Feed(TIdBytes(AText.begin(), AText.end())); }
    // The peer's orderly close: the next raw read gives 0.
    void FeedClose();
    // A failed raw read with this socket error code.
    void FeedError(int32_t AError);
    // Makes the next writes fail with this code (0: writes succeed again).
    void FailWrites(int32_t AError);
    // At most this many bytes per raw write (0: all).
    void SetWriteSlice(int32_t ABytes) { FWriteSlice = ABytes; }

    // Everything written so far, in order, and each raw write's size.
    TIdBytes Written();
    String WrittenText() {
        TIdBytes L = Written();
        return String(L.begin(), L.end());
    }
    std::vector<int32_t> WriteSizes();
    void ClearWritten();
    int32_t RawReads() const { return FRawReads; }
    bool SourceOpen() const { return FSourceOpen; }

    using TIdIOHandler::Write;
    void Open() override;
    void Close() override;
    bool Readable(int32_t AMSec = IdTimeoutDefault) override;
    void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;

protected:
    int32_t ReadDataFromSource(TIdBytes& VBuffer) override;
    int32_t WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
    bool SourceIsAvailable() override { return FSourceOpen; }
    int32_t CheckSocketResult(int32_t AResult) override;
    [[noreturn]] void RaiseStackError(int32_t AError) override;

private:
    struct TEvent {
        TIdBytes Bytes;
        int32_t Error = 0;  // -1: close
    };
    std::mutex FLock;
    std::condition_variable FArrived;
    std::deque<TEvent> FEvents;
    TIdBytes FWritten;
    std::vector<int32_t> FWriteSizes;
    int32_t FWriteError = 0;
    int32_t FWriteSlice = 0;
    int32_t FLastError = 0;
    int32_t FRawReads = 0;
    bool FSourceOpen = false;
};

}  // namespace qzv::test
