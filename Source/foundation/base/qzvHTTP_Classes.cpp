/*
 * Turns the outcome of a token request into a call on the assigned handler. Both methods run that
 * handler directly on the calling thread, so a subclass gets control back only after the handler
 * has returned.
 */
#include "foundation/base/qzvHTTP_Classes.h"

namespace qzv {

void TqzvHTTPComponentClientAuthToken_Base::DoAuthTokenEvent(const String& ATokenType, const String& AToken,
                                                             const String& AData) {
    if (OnAuthToken) OnAuthToken(this, ATokenType, AToken, AData);
}

void TqzvHTTPComponentClientAuthToken_Base::DoAuthTokenErrorEvent(const String& AError,
                                                                  const String& AErrorDescription,
                                                                  const String& AData) {
    if (OnAuthTokenError) OnAuthTokenError(this, AError, AErrorDescription, AData);
}

}  // namespace qzv
