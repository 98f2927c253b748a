/*
 * Defines the process-wide table of hash hooks and fills it with defaults that report nothing
 * available and produce nothing. Callers ask the readiness and Has... entries first, then take a
 * context from a New... entry, feed it and finish it. The FIPS checks at the end read the same
 * table through FipsModeActive, so with the defaults in place they let MD4 and MD5 through.
 */
#include "security_http/digest/qzvIdFIPS.h"

namespace qzv {

//--- Defaults --------------------------------------------------------------------

namespace {

bool DefFalse() { return false; }
// Reports a failed switch whichever mode is asked for.
bool DefSwitchFipsMode(bool) { return false; }
TIdHashIntCtx DefNewDigest() { return nullptr; }
void DefFeedDigest(TIdHashIntCtx, const uint8_t*, size_t) {}
TIdBytes DefFinishDigest(TIdHashIntCtx) { return TIdBytes(); }
// A null context means that no HMAC could be opened; TIdHMAC::ComputeLibraryHMAC turns it into
// EIdHashNotAvailable.
TIdHMACIntCtx DefNewHMAC(const TIdBytes&) { return nullptr; }
void DefFeedHMAC(TIdHMACIntCtx, const uint8_t*, size_t) {}
TIdBytes DefFinishHMAC(TIdHMACIntCtx) { return TIdBytes(); }

}  // namespace

// Constant-initialised, so the defaults stand before any start-up code runs.
TIdFIPSModeActiveHook FipsModeActive = DefFalse;
TIdSwitchFIPSModeHook SwitchFipsMode = DefSwitchFipsMode;

TIdAvailabilityHook DigestLibraryReady = DefFalse;
TIdAvailabilityHook HasDigestMD4 = DefFalse;
TIdAvailabilityHook HasDigestMD5 = DefFalse;
TIdAvailabilityHook HasDigestSHA1 = DefFalse;
TIdAvailabilityHook HasDigestSHA224 = DefFalse;
TIdAvailabilityHook HasDigestSHA256 = DefFalse;
TIdAvailabilityHook HasDigestSHA384 = DefFalse;
TIdAvailabilityHook HasDigestSHA512 = DefFalse;
TIdNewDigestHook NewDigestMD4 = DefNewDigest;
TIdNewDigestHook NewDigestMD5 = DefNewDigest;
TIdNewDigestHook NewDigestSHA1 = DefNewDigest;
TIdNewDigestHook NewDigestSHA224 = DefNewDigest;
TIdNewDigestHook NewDigestSHA256 = DefNewDigest;
TIdNewDigestHook NewDigestSHA384 = DefNewDigest;
TIdNewDigestHook NewDigestSHA512 = DefNewDigest;
// One feed and one finish entry serve all the digest algorithms and get only the context, so the
// context itself must tell which algorithm it belongs to.
TIdFeedDigestHook FeedDigest = DefFeedDigest;
TIdFinishDigestHook FinishDigest = DefFinishDigest;

TIdAvailabilityHook HMACLibraryReady = DefFalse;
// The HMAC half has no MD4 entry, unlike the digests.
TIdAvailabilityHook HasHMACMD5 = DefFalse;
TIdAvailabilityHook HasHMACSHA1 = DefFalse;
TIdAvailabilityHook HasHMACSHA224 = DefFalse;
TIdAvailabilityHook HasHMACSHA256 = DefFalse;
TIdAvailabilityHook HasHMACSHA384 = DefFalse;
TIdAvailabilityHook HasHMACSHA512 = DefFalse;
TIdNewHMACHook NewHMACMD5 = DefNewHMAC;
TIdNewHMACHook NewHMACSHA1 = DefNewHMAC;
TIdNewHMACHook NewHMACSHA224 = DefNewHMAC;
TIdNewHMACHook NewHMACSHA256 = DefNewHMAC;
TIdNewHMACHook NewHMACSHA384 = DefNewHMAC;
TIdNewHMACHook NewHMACSHA512 = DefNewHMAC;
TIdFeedHMACHook FeedHMAC = DefFeedHMAC;
TIdFinishHMACHook FinishHMAC = DefFinishHMAC;

// Must name every hook defined above: one left out would keep its replacement after a reset. The
// entries change one by one without a lock, so no other thread may use the table meanwhile.
void ResetHashHooksToDefaults() {
    FipsModeActive = DefFalse;
    SwitchFipsMode = DefSwitchFipsMode;
    DigestLibraryReady = DefFalse;
    // The loops go over the addresses of the hooks, so that the assignment changes the globals and
    // not copies of them.
    for (TIdAvailabilityHook* P : {&HasDigestMD4, &HasDigestMD5, &HasDigestSHA1, &HasDigestSHA224,
                                   &HasDigestSHA256, &HasDigestSHA384, &HasDigestSHA512}) {
        *P = DefFalse;
    }
    for (TIdNewDigestHook* P : {&NewDigestMD4, &NewDigestMD5, &NewDigestSHA1, &NewDigestSHA224, &NewDigestSHA256,
                                &NewDigestSHA384, &NewDigestSHA512}) {
        *P = DefNewDigest;
    }
    FeedDigest = DefFeedDigest;
    FinishDigest = DefFinishDigest;
    HMACLibraryReady = DefFalse;
    for (TIdAvailabilityHook* P :
         {&HasHMACMD5, &HasHMACSHA1, &HasHMACSHA224, &HasHMACSHA256, &HasHMACSHA384, &HasHMACSHA512}) {
        *P = DefFalse;
    }
    for (TIdNewHMACHook* P :
         {&NewHMACMD5, &NewHMACSHA1, &NewHMACSHA224, &NewHMACSHA256, &NewHMACSHA384, &NewHMACSHA512}) {
        *P = DefNewHMAC;
    }
    FeedHMAC = DefFeedHMAC;
    FinishHMAC = DefFinishHMAC;
}

//--- FIPS checks -----------------------------------------------------------------

void RaiseAlgorithmNotPermitted(const String& AName) {
    throw EIdFIPSAlgorithmNotAllowed(Format(RSFIPSAlgorithmNotAllowed, {AName}));
}

void CheckMD4Permitted() {
    // The hook is asked on each call and its answer is not kept, so a change of mode affects the
    // next check.
    if (FipsModeActive()) RaiseAlgorithmNotPermitted("MD4");
}

void CheckMD5Permitted() {
    if (FipsModeActive()) RaiseAlgorithmNotPermitted("MD5");
}

}  // namespace qzv
