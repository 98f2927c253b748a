// The system's random number generator (BCryptGenRandom) over the Linux
// kernel's random source.
#pragma once

#include <cstdint>

#include "platform/win/Windows.h"

namespace qzv::win {

using NTSTATUS = int32_t;
using BCRYPT_ALG_HANDLE = void*;
using PUCHAR = uint8_t*;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr ULONG BCRYPT_USE_SYSTEM_PREFERRED_RNG = 0x00000002;

inline bool BCRYPT_SUCCESS(NTSTATUS AStatus) { return AStatus >= 0; }

// Only the system-preferred generator exists here: AAlgorithm must be null
// and ADwFlags BCRYPT_USE_SYSTEM_PREFERRED_RNG (else STATUS_INVALID_HANDLE
// or STATUS_INVALID_PARAMETER). Fills the whole buffer or fails.
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE AAlgorithm, PUCHAR ABuffer, ULONG ACount, ULONG AFlags);

}  // namespace qzv::win
