#include "foundation/io/qzvIdInterceptThrottler.h"

#include <algorithm>
#include <chrono>

#include "foundation/core/qzvIdAntiFreezeBase.h"

namespace qzv {

namespace {

constexpr int64_t KNsPerMs = 1000000;
constexpr uint64_t KNsPerSec = 1000000000;
// A pause between blocks counts towards the next delay only up to this
// much, so a connection that was idle gets no burst beyond it.
constexpr int64_t KMaxPauseCreditNs = 2 * KNsPerMs;
// A sleep that overshot is given back up to this much (a suspended machine
// gives no burst of its whole nap).
constexpr int64_t KMaxLateNs = 100 * KNsPerMs;
// The anti-freeze sleep takes 32-bit milliseconds.
constexpr int64_t KMaxSleepMs = 2147483647;

}  // namespace

void TIdInterceptThrottler::SetBitsPerSec(int32_t AValue) {
    FBitsPerSec.store(AValue, std::memory_order_relaxed);
    SetRecvBitsPerSec(AValue);
    SetSendBitsPerSec(AValue);
}

void TIdInterceptThrottler::Receive(TIdBytes& VBuffer) {
    TIdConnectionIntercept::Receive(VBuffer);
    Throttle(FRecv, VBuffer.size());
}

void TIdInterceptThrottler::Send(TIdBytes& VBuffer) {
    TIdConnectionIntercept::Send(VBuffer);
    Throttle(FSend, VBuffer.size());
}

void TIdInterceptThrottler::Delay(int32_t AMilliseconds) { TIdAntiFreezeBase::Sleep(AMilliseconds); }

int64_t TIdInterceptThrottler::ClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TIdInterceptThrottler::Throttle(TDirection& ADirection, size_t AByteCount) {
    const int32_t LRate = ADirection.Rate.load(std::memory_order_relaxed);
    if (LRate <= 0 || AByteCount == 0) return;
    int64_t LWaitNs;
    {
        std::lock_guard<std::mutex> LGuard(ADirection.Lock);
        const int64_t LNow = ClockNs();
        if (!ADirection.Started || ADirection.ScheduledRate != LRate) {
            ADirection.Started = true;
            ADirection.ScheduledRate = LRate;
            ADirection.Due = LNow;
            ADirection.Late = 0;
            ADirection.Remainder = 0;
        }
        ADirection.Due = std::max(ADirection.Due, LNow - KMaxPauseCreditNs - ADirection.Late);
        // bits * 1e9 / rate in nanoseconds; a block of up to 2 GiB fits.
        const uint64_t LUnits = static_cast<uint64_t>(AByteCount) * 8 * KNsPerSec + ADirection.Remainder;
        ADirection.Due += static_cast<int64_t>(LUnits / static_cast<uint64_t>(LRate));
        ADirection.Remainder = LUnits % static_cast<uint64_t>(LRate);
        LWaitNs = ADirection.Due - LNow;
        // Back on the schedule: nothing overshot is owed any more.
        if (LWaitNs > 0) ADirection.Late = 0;
    }
    if (LWaitNs < KNsPerMs) return;
    for (int64_t LMs = LWaitNs / KNsPerMs; LMs > 0;) {
        const int64_t LStep = std::min(LMs, KMaxSleepMs);
        Delay(static_cast<int32_t>(LStep));
        LMs -= LStep;
    }
    std::lock_guard<std::mutex> LGuard(ADirection.Lock);
    ADirection.Late = std::clamp<int64_t>(ClockNs() - ADirection.Due, 0, KMaxLateNs);
}

}  // namespace qzv
