// The process-wide hash hook table through which digests and HMACs reach the
// TLS library, and the checks that refuse MD4 and MD5 in FIPS mode.
//
// Each entry is a replaceable function. This unit installs defaults that
// report every algorithm as unavailable; the OpenSSL binding replaces them
// all at start-up with implementations that answer from its bound entry
// points. The table is written only during start-up and read without locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

inline constexpr const char* RSFIPSAlgorithmNotAllowed = "Algorithm %s not permitted in FIPS mode";

QZV_DECLARE_EXCEPTION(EIdFIPSAlgorithmNotAllowed, EIdException);

// Opaque contexts, owned by whoever implements the hooks: a New... entry
// opens one, Feed... adds bytes, Finish... returns the result and releases
// the context (also when it raises).
using TIdHashIntCtx = void*;
using TIdHMACIntCtx = void*;

using TIdFIPSModeActiveHook = bool (*)();
using TIdSwitchFIPSModeHook = bool (*)(bool AOn);
using TIdAvailabilityHook = bool (*)();
using TIdNewDigestHook = TIdHashIntCtx (*)();
using TIdFeedDigestHook = void (*)(TIdHashIntCtx AContext, const uint8_t* AData, size_t ALength);
using TIdFinishDigestHook = TIdBytes (*)(TIdHashIntCtx AContext);
using TIdNewHMACHook = TIdHMACIntCtx (*)(const TIdBytes& AKey);
using TIdFeedHMACHook = void (*)(TIdHMACIntCtx AContext, const uint8_t* AData, size_t ALength);
using TIdFinishHMACHook = TIdBytes (*)(TIdHMACIntCtx AContext);

extern TIdFIPSModeActiveHook FipsModeActive;
// True when the switch succeeded.
extern TIdSwitchFIPSModeHook SwitchFipsMode;

extern TIdAvailabilityHook DigestLibraryReady;
extern TIdAvailabilityHook HasDigestMD4;
extern TIdAvailabilityHook HasDigestMD5;
extern TIdAvailabilityHook HasDigestSHA1;
extern TIdAvailabilityHook HasDigestSHA224;
extern TIdAvailabilityHook HasDigestSHA256;
extern TIdAvailabilityHook HasDigestSHA384;
extern TIdAvailabilityHook HasDigestSHA512;
extern TIdNewDigestHook NewDigestMD4;
extern TIdNewDigestHook NewDigestMD5;
extern TIdNewDigestHook NewDigestSHA1;
extern TIdNewDigestHook NewDigestSHA224;
extern TIdNewDigestHook NewDigestSHA256;
extern TIdNewDigestHook NewDigestSHA384;
extern TIdNewDigestHook NewDigestSHA512;
extern TIdFeedDigestHook FeedDigest;
extern TIdFinishDigestHook FinishDigest;

extern TIdAvailabilityHook HMACLibraryReady;
extern TIdAvailabilityHook HasHMACMD5;
extern TIdAvailabilityHook HasHMACSHA1;
extern TIdAvailabilityHook HasHMACSHA224;
extern TIdAvailabilityHook HasHMACSHA256;
extern TIdAvailabilityHook HasHMACSHA384;
extern TIdAvailabilityHook HasHMACSHA512;
extern TIdNewHMACHook NewHMACMD5;
extern TIdNewHMACHook NewHMACSHA1;
extern TIdNewHMACHook NewHMACSHA224;
extern TIdNewHMACHook NewHMACSHA256;
extern TIdNewHMACHook NewHMACSHA384;
extern TIdNewHMACHook NewHMACSHA512;
extern TIdFeedHMACHook FeedHMAC;
extern TIdFinishHMACHook FinishHMAC;

// Puts every entry back to its default (for tests that swap entries).
void ResetHashHooksToDefaults();

// Raise EIdFIPSAlgorithmNotAllowed when FIPS mode is active. The hash
// classes do not call them; the protocols that need MD4 or MD5 do.
void CheckMD4Permitted();
void CheckMD5Permitted();
// Raises EIdFIPSAlgorithmNotAllowed "Algorithm <AName> not permitted in FIPS
// mode".
[[noreturn]] void RaiseAlgorithmNotPermitted(const String& AName);

}  // namespace qzv
