// The algorithms a JSON Web Token can be signed with (RFC 7518 section 3)
// and their names in the "alg" header member.
#pragma once

#include <cstdint>

#include "platform/rtl/System.h"

namespace qzv {

// The ordinals are the algorithm codes the signers take: 1-3 the HMAC
// family, 4-6 RSA, 7-9 ECDSA.
enum TqzvHTTP_JWT_Algorithm : uint8_t {
    jwtNone,
    jwtHS256,
    jwtHS384,
    jwtHS512,
    jwtRS256,
    jwtRS384,
    jwtRS512,
    jwtES256,
    jwtES384,
    jwtES512
};

// "HS256" ... "ES512"; jwtNone (and any value outside the enumeration)
// gives an empty text.
String JWTAlgorithmToString(TqzvHTTP_JWT_Algorithm AAlgorithm);
// The algorithm whose name equals AText exactly (case-sensitive); any
// other text gives jwtNone.
TqzvHTTP_JWT_Algorithm StringToJWTAlgorithm(const String& AText);

// The family an algorithm code belongs to.
inline bool IsJWTAlgorithmHMAC(int32_t ACode) { return ACode >= jwtHS256 && ACode <= jwtHS512; }
inline bool IsJWTAlgorithmRSA(int32_t ACode) { return ACode >= jwtRS256 && ACode <= jwtRS512; }
inline bool IsJWTAlgorithmES(int32_t ACode) { return ACode >= jwtES256 && ACode <= jwtES512; }

}  // namespace qzv
