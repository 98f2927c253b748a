#include "ai/jwt/qzvHTTP_JWT_Client.h"

namespace qzv {

void TqzvHTTP_JWT_Client_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_JWT_Client_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    RefreshTokenAfter = S->RefreshTokenAfter;
}

// Signing comes with the JWT model; until then there is no token to give.
void TqzvHTTPComponentClient_JWT::Start() {}

}  // namespace qzv
