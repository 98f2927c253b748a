/*
 * Static helpers that settle which range of a byte array is meant and then make a single call on
 * the stream. The stream's own result is returned, so a short transfer shows up as a smaller count
 * and is not retried.
 */
#include "foundation/core/qzvIdStreamVCL.h"

#include <algorithm>

namespace qzv {

int32_t TIdStreamHelperVCL::ReadBytes(TStream* AStream, TIdBytes& VBytes, int32_t ACount, int32_t AOffset) {
    QZV_ASSERT(AStream);
    QZV_ASSERT(AOffset >= 0);
    if (ACount < 0) {
        // With 100 bytes in the stream and the position at 40 the count becomes 60. A position
        // past the end gives 0, and the upper bound keeps AOffset plus the count within int32_t.
        ACount = static_cast<int32_t>(
            std::clamp<int64_t>(AStream->Size() - AStream->Position(), 0, INT32_MAX - static_cast<int64_t>(AOffset)));
    }
    if (ACount == 0) return 0;
    const size_t LNeeded = static_cast<size_t>(AOffset) + static_cast<size_t>(ACount);
    if (VBytes.size() < LNeeded) VBytes.resize(LNeeded);
    return static_cast<int32_t>(AStream->Read(VBytes.data() + AOffset, ACount));
}

int32_t TIdStreamHelperVCL::Write(TStream* AStream, const TIdBytes& ABytes, int32_t ACount, int32_t AOffset) {
    QZV_ASSERT(AStream);
    if (ABytes.empty()) return 0;
    int32_t N = BytesRangeLength(ABytes, ACount, AOffset);
    if (N <= 0) return 0;
    return static_cast<int32_t>(AStream->Write(ABytes.data() + AOffset, N));
}

int64_t TIdStreamHelperVCL::Seek(TStream* AStream, int64_t AOffset, TSeekOrigin AOrigin) {
    QZV_ASSERT(AStream);
    return AStream->Seek(AOffset, AOrigin);
}

}  // namespace qzv
