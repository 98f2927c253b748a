#include "platform/win/Bcrypt.h"

#include <sys/random.h>

#include <cerrno>

namespace qzv::win {

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE AAlgorithm, PUCHAR ABuffer, ULONG ACount, ULONG AFlags) {
    if (AAlgorithm != nullptr || AFlags != BCRYPT_USE_SYSTEM_PREFERRED_RNG) {
        return AAlgorithm != nullptr ? STATUS_INVALID_HANDLE : STATUS_INVALID_PARAMETER;
    }
    if (ACount > 0 && !ABuffer) return STATUS_INVALID_PARAMETER;
    ULONG LDone = 0;
    // getrandom hands out at most 32 MiB per call and may be cut short by a
    // signal; a bounded number of rounds covers any ULONG count.
    for (int LRound = 0; LDone < ACount && LRound < 1024; ++LRound) {
        ssize_t N = ::getrandom(ABuffer + LDone, ACount - LDone, 0);
        if (N < 0) {
            if (errno == EINTR) continue;
            return STATUS_UNSUCCESSFUL;
        }
        LDone += static_cast<ULONG>(N);
    }
    return LDone == ACount ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace qzv::win
