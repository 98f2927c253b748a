// Exceptions for negative zlib result codes.
#pragma once

#include <cstdint>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace qzv {

inline constexpr const char* RSZLibError = "ZLib Error (%d)";

// Rooted in the platform's Exception, not in EIdException.
class EZlibError : public Exception {
public:
    explicit EZlibError(const String& AMsg, int32_t AErrorCode = 0) : Exception(AMsg), FErrorCode(AErrorCode) {}

    int32_t ErrorCode() const { return FErrorCode; }
    // Raises this class with "ZLib Error (<code>)" and the code.
    [[noreturn]] static void RaiseException(int32_t AError) { Raise<EZlibError>(AError); }

protected:
    template <class E>
    [[noreturn]] static void Raise(int32_t AError) {
        throw E(Format(RSZLibError, {AError}), AError);
    }

private:
    int32_t FErrorCode;
};

class ECompressionError : public EZlibError {
public:
    using EZlibError::EZlibError;
    [[noreturn]] static void RaiseException(int32_t AError) { Raise<ECompressionError>(AError); }
};

class EDecompressionError : public EZlibError {
public:
    using EZlibError::EZlibError;
    [[noreturn]] static void RaiseException(int32_t AError) { Raise<EDecompressionError>(AError); }
};

// AError when it is 0 or more; a negative code raises ECompressionError.
int32_t CheckDeflateResult(int32_t AError);
// The same with EDecompressionError.
int32_t CheckInflateResult(int32_t AError);

}  // namespace qzv
