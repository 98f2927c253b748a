/*
 * Forwards to the platform layer, so this header needn't include Windows declarations.
 */
#include "foundation/core/qzvIdException.h"

#include "platform/win/Windows.h"

namespace qzv {

void RaiseLastSystemError() { win::RaiseLastOSError(); }

}  // namespace qzv
