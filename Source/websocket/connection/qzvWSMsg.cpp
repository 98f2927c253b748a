#include "websocket/connection/qzvWSMsg.h"

#include "foundation/base/qzvBase_Helpers.h"

namespace qzv {

void TqzvWSMsg::Clear() {
    FStream.reset();
    FContinuation = false;
    FFragmented = false;
    FMaskIndex = 0;
    FPayLoad = pa7bits;
    FPayLoadLength = 0;
    FPLState = 0;
    FReadMasked = false;
    FState = 0;
    FReadBuffer.clear();
    FOpCode = opNone;
}

TMemoryStream& TqzvWSMsg::GetStream() {
    if (!FStream) {
        if (FOpCode == opBinary)
            FStream = MakeOwned<TMemoryStream>();
        else
            FStream = TOwned<TMemoryStream>(new TqzvStringStream());
    }
    return *FStream;
}

}  // namespace qzv
