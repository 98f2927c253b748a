// An intercept that holds a connection's reads and writes to a bit rate: the
// thread that moved a block sleeps until the block's bits have had their
// time at the rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/io/qzvIdIntercept.h"

namespace qzv {

class TIdInterceptThrottler : public TIdConnectionIntercept {
public:
    using TIdConnectionIntercept::TIdConnectionIntercept;

    // The intercept's receive first, then the delay for the bytes received
    // at RecvBitsPerSec (none at 0).
    void Receive(TIdBytes& VBuffer) override;
    // The intercept's send first, then the delay at SendBitsPerSec.
    void Send(TIdBytes& VBuffer) override;

    int32_t BitsPerSec() const { return FBitsPerSec.load(std::memory_order_relaxed); }
    // Sets all three rates; the two directions can be set apart after.
    void SetBitsPerSec(int32_t AValue);
    int32_t RecvBitsPerSec() const { return FRecv.Rate.load(std::memory_order_relaxed); }
    void SetRecvBitsPerSec(int32_t AValue) { FRecv.Rate.store(AValue, std::memory_order_relaxed); }
    int32_t SendBitsPerSec() const { return FSend.Rate.load(std::memory_order_relaxed); }
    void SetSendBitsPerSec(int32_t AValue) { FSend.Rate.store(AValue, std::memory_order_relaxed); }

protected:
    // Sleeps AMilliseconds on the calling thread (the anti-freeze sleep,
    // which keeps a user interface alive on the main thread).
    virtual void Delay(int32_t AMilliseconds);
    // A steady clock in nanoseconds.
    virtual int64_t ClockNs();

private:
    // The schedule of one direction. Each block moves Due on by the block's
    // time at the rate (the part of a nanosecond that does not divide kept
    // in Remainder); the mover then sleeps the whole milliseconds until Due,
    // and what is left of a millisecond is owed to the next block. The time
    // spent between blocks counts towards their delays, but a pause buys no
    // more than a little credit; what a sleep overshot (Late) is given back
    // in full by the next delays.
    struct TDirection {
        std::atomic<int32_t> Rate{0};
        std::mutex Lock;
        bool Started = false;
        int32_t ScheduledRate = 0;
        int64_t Due = 0;
        int64_t Late = 0;
        uint64_t Remainder = 0;
    };
    void Throttle(TDirection& ADirection, size_t AByteCount);

    std::atomic<int32_t> FBitsPerSec{0};
    TDirection FRecv;
    TDirection FSend;
};

}  // namespace qzv
