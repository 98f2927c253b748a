// The run-time layer's own SHA-2 (FIPS 180-4): the digests the library falls
// back on when the TLS library cannot serve them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtl/System.h"

namespace qzv {

enum TSHA2Version : uint8_t { SHA256, SHA384, SHA512 };

class THashSHA2 {
public:
    static TBytes GetHashBytes(const uint8_t* AData, size_t ALength, TSHA2Version AVersion);
    static TBytes GetHashBytes(const TBytes& AData, TSHA2Version AVersion) {
        return GetHashBytes(AData.data(), AData.size(), AVersion);
    }
};

}  // namespace qzv
