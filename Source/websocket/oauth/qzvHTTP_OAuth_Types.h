// Types shared by the OAuth clients and servers.
#pragma once

#include <cstdint>

namespace qzv {

// The grant an OAuth2 client uses to get its token (RFC 6749 4.1, 4.4).
enum TqzvOAuth2GrantTypes : uint8_t { auth2Code, auth2ClientCredentials };

}  // namespace qzv
