// Where a server connection forwards plain HTTP requests: filled and read by
// the server's forwarding step.
#pragma once

#include "foundation/base/qzvTCP_Classes.h"
#include "platform/rtl/System.h"

namespace qzv {

class TqzvWSServerForwardBase : public TObject {
public:
    bool Enabled = false;
};

class TqzvWSServerForwardHTTP : public TqzvWSServerForwardBase {
public:
    // The base address followed by the document.
    String GetForwardURL() const { return URL + Document; }
    // Made on first read.
    TqzvTCPTLS_Options& TLSOptions();

    String Document;
    String URL;

private:
    TOwned<TqzvTCPTLS_Options> FTLSOptions;
};

}  // namespace qzv
