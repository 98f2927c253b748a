// The base of the OAuth clients as far as a token consumer needs it: Start
// begins a grant, whose token arrives through the base's events, possibly
// later and on another thread; Stop ends what the grant left running.
#pragma once

#include "foundation/base/qzvHTTP_Classes.h"

namespace qzv {

class TqzvHTTPComponentClient_OAuth : public TqzvHTTPComponentClientAuthToken_Base, public IqzvAuthTokenIssuer {
public:
    using TqzvHTTPComponentClientAuthToken_Base::TqzvHTTPComponentClientAuthToken_Base;
};

}  // namespace qzv
