// The HTTP server component: the server core with everything published.
#pragma once

#include "security_http/http/qzvIdCustomHTTPServer.h"

namespace qzv {

class TIdHTTPServer : public TIdCustomHTTPServer {
public:
    explicit TIdHTTPServer(TComponent* AOwner = nullptr) : TIdCustomHTTPServer(AOwner) {}
};

}  // namespace qzv
