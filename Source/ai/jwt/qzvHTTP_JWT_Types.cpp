/*
 * Maps algorithm codes to their header names and back through one table indexed by the
 * enumeration's ordinals.
 */
#include "ai/jwt/qzvHTTP_JWT_Types.h"

#include <iterator>

namespace qzv {

namespace {

constexpr const char* KNames[] = {"", "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};
static_assert(std::size(KNames) == jwtES512 + 1, "one name per algorithm");

}  // namespace

String JWTAlgorithmToString(TqzvHTTP_JWT_Algorithm AAlgorithm) {
    return AAlgorithm < std::size(KNames) ? String(KNames[AAlgorithm]) : String();
}

TqzvHTTP_JWT_Algorithm StringToJWTAlgorithm(const String& AText) {
    if (AText.empty()) return jwtNone;
    // The search starts past the jwtNone entry; a match at index 4, for instance, gives jwtRS256.
    for (size_t I = jwtHS256; I < std::size(KNames); ++I) {
        if (AText == KNames[I]) return static_cast<TqzvHTTP_JWT_Algorithm>(I);
    }
    return jwtNone;
}

}  // namespace qzv
