/*
 * Binds the HMAC base to three SHA-2 digests by giving each class its digest size, block size and
 * name. A constructor makes the digest object only when the library's HMAC cannot serve; otherwise
 * TIdHMAC::HashValue calls CreateHashObject if that route is later gone.
 */
#include "security_http/digest/qzvIdHMACSHA1.h"

namespace qzv {

//--- Helpers ---------------------------------------------------------------------

namespace {

template <class THash>
TIdHash* NewHashOrRaise(const char* AName) {
    if (!THash::IsAvailable()) throw EIdHMACHashNotAvailable(Format(RSHMACHashNotAvailable, {AName}));
    return new THash();
}

}  // namespace

//--- Algorithm classes ---------------------------------------------------------------

// Each constructor calls its own class's functions, never a virtual one.

TIdHMACSHA256::TIdHMACSHA256() : TIdHMAC(32, 64, "SHA256") {
    if (!IsLibraryHMACAvailable()) SetHashObject(NewHashOrRaise<TIdHashSHA256>("SHA-256"));
}

TIdHash* TIdHMACSHA256::CreateHashObject() { return NewHashOrRaise<TIdHashSHA256>("SHA-256"); }

// The block is 128 bytes here against 64 for SHA-256, so on the generic route a 100-byte key is
// padded with zeros and not hashed first.
TIdHMACSHA384::TIdHMACSHA384() : TIdHMAC(48, 128, "SHA384") {
    if (!IsLibraryHMACAvailable()) SetHashObject(NewHashOrRaise<TIdHashSHA384>("SHA-384"));
}

TIdHash* TIdHMACSHA384::CreateHashObject() { return NewHashOrRaise<TIdHashSHA384>("SHA-384"); }

TIdHMACSHA512::TIdHMACSHA512() : TIdHMAC(64, 128, "SHA512") {
    if (!IsLibraryHMACAvailable()) SetHashObject(NewHashOrRaise<TIdHashSHA512>("SHA-512"));
}

TIdHash* TIdHMACSHA512::CreateHashObject() { return NewHashOrRaise<TIdHashSHA512>("SHA-512"); }

}  // namespace qzv
