// The OAuth client's local redirect server over the library's HTTP server
// core: one binding, optional TLS through OpenSSL, and a connection log that
// hides the redirect's credentials.
#pragma once

#include <memory>

#include "websocket/oauth/qzvHTTP_OAuth_Client.h"

namespace qzv {

std::unique_ptr<TqzvHTTPOAuth_LocalServer> NewOAuthLocalHTTPServer(TqzvHTTPOAuth_RequestEvent AOnRequest);

}  // namespace qzv
