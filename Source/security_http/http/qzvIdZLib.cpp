/*
 * Passes zlib results of 0 or more through and turns negative ones into direction-specific
 * exceptions.
 */
#include "security_http/http/qzvIdZLib.h"

namespace qzv {

int32_t CheckDeflateResult(int32_t AError) {
    if (AError < 0) ECompressionError::RaiseException(AError);
    return AError;
}

int32_t CheckInflateResult(int32_t AError) {
    if (AError < 0) EDecompressionError::RaiseException(AError);
    return AError;
}

}  // namespace qzv
