// Base64 and base64url (RFC 4648 sections 4 and 5) as JSON Web Tokens use
// them: every segment of a token is base64url without padding.
#pragma once

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

// Standard Base64 of the bytes, "=" padded, on one line.
String EncodeBase64Bytes(const TIdBytes& ABytes);
// Standard Base64 text turned into unpadded base64url: line breaks (CR LF,
// CR, LF) removed, the final "=" removed, "+" to "-" and "/" to "_".
String Base64ToBase64URL(const String& AText);
// Base64url text turned back into padded standard Base64: "=" appended up
// to a multiple of 4 (three of them for a length of 1 modulo 4, which no
// encoder makes: decoding it fails), "-" to "+" and "_" to "/".
String Base64URLToBase64(const String& AText);
// The bytes of a standard Base64 text. Raises EIdException "Invalid Base64
// data" for text that is not Base64.
TIdBytes DecodeBase64Bytes(const String& AText);

// A segment of a token: EncodeBase64Bytes, then Base64ToBase64URL.
String EncodeBase64URLBytes(const TIdBytes& ABytes);
// The bytes of a received segment. False, with ABytes empty, unless AText
// is exactly what EncodeBase64URLBytes makes of some bytes: only the
// base64url alphabet, no padding, no line breaks, unused bits zero. So no
// two texts stand for the same signature.
bool TryDecodeBase64URLBytes(const String& AText, TIdBytes& ABytes);

}  // namespace qzv
