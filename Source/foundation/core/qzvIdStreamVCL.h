// Moving bytes between a platform stream and a TIdBytes.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Streams.h"

namespace qzv {

class TIdStreamHelperVCL {
public:
    // Reads ACount bytes (negative: size - position) into VBytes at AOffset,
    // growing VBytes to AOffset + ACount when it is shorter (never
    // shrinking it). Returns the bytes read; 0 at once for a count of 0.
    static int32_t ReadBytes(TStream* AStream, TIdBytes& VBytes, int32_t ACount = -1, int32_t AOffset = 0);
    // Writes the range (BytesRangeLength) of ABytes; returns the bytes
    // written, 0 for an empty array.
    static int32_t Write(TStream* AStream, const TIdBytes& ABytes, int32_t ACount = -1, int32_t AOffset = 0);
    static int64_t Seek(TStream* AStream, int64_t AOffset, TSeekOrigin AOrigin);
};

}  // namespace qzv
