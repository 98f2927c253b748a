// HMAC over SHA-256, SHA-384 and SHA-512.
//
// With the 1.0 generation of the TLS library the library's HMAC serves;
// with 1.1 and 3.x the generic construction runs over the library's
// digests. Either way the library must be loaded first: creating an object
// without it raises EIdHMACHashNotAvailable.
#pragma once

#include "security_http/digest/qzvIdHMAC.h"
#include "security_http/digest/qzvIdHashSHA.h"

namespace qzv {

inline constexpr const char* RSHMACHashNotAvailable = "HMAC hash algorithm \"%s\" is not available";

QZV_DECLARE_EXCEPTION(EIdHMACHashNotAvailable, EIdException);

class TIdHMACSHA256 : public TIdHMAC {
public:
    TIdHMACSHA256();
    static bool IsLibraryHMACAvailable() { return HMACLibraryReady() && HasHMACSHA256(); }

protected:
    TIdHash* CreateHashObject() override;
    bool LibraryHMACAvailable() override { return IsLibraryHMACAvailable(); }
    TIdHMACIntCtx OpenLibraryHMAC(const TIdBytes& AKey) override { return NewHMACSHA256(AKey); }
};

class TIdHMACSHA384 : public TIdHMAC {
public:
    TIdHMACSHA384();
    static bool IsLibraryHMACAvailable() { return HMACLibraryReady() && HasHMACSHA384(); }

protected:
    TIdHash* CreateHashObject() override;
    bool LibraryHMACAvailable() override { return IsLibraryHMACAvailable(); }
    TIdHMACIntCtx OpenLibraryHMAC(const TIdBytes& AKey) override { return NewHMACSHA384(AKey); }
};

class TIdHMACSHA512 : public TIdHMAC {
public:
    TIdHMACSHA512();
    static bool IsLibraryHMACAvailable() { return HMACLibraryReady() && HasHMACSHA512(); }

protected:
    TIdHash* CreateHashObject() override;
    bool LibraryHMACAvailable() override { return IsLibraryHMACAvailable(); }
    TIdHMACIntCtx OpenLibraryHMAC(const TIdBytes& AKey) override { return NewHMACSHA512(AKey); }
};

}  // namespace qzv
