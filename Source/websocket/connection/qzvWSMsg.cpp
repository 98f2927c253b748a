#include "websocket/connection/qzvWSMsg.h"

#include <cstring>

#include "foundation/base/qzvBase_Helpers.h"

namespace qzv {

bool TqzvUTF8Validator::Feed(const uint8_t* ABytes, size_t ACount) {
    size_t I = 0;
    while (I < ACount) {
        const uint8_t B = ABytes[I];
        switch (FState) {
            case usAccept: {
                // ASCII runs, eight bytes at a time.
                while (I + 8 <= ACount) {
                    uint64_t LWord;
                    std::memcpy(&LWord, ABytes + I, 8);
                    if (LWord & 0x8080808080808080ull) break;
                    I += 8;
                }
                while (I < ACount && ABytes[I] < 0x80) ++I;
                if (I == ACount) return true;
                const uint8_t L = ABytes[I];
                if (L >= 0xC2 && L <= 0xDF) FState = usTail1;
                else if (L == 0xE0) FState = usAfterE0;
                else if (L == 0xED) FState = usAfterED;
                else if (L >= 0xE1 && L <= 0xEF) FState = usTail2;
                else if (L == 0xF0) FState = usAfterF0;
                else if (L >= 0xF1 && L <= 0xF3) FState = usTail3;
                else if (L == 0xF4) FState = usAfterF4;
                else FState = usReject;
                if (FState == usReject) return false;
                FPending = 1;
                ++I;
                continue;
            }
            case usTail1:
            case usTail2:
            case usTail3:
                if (B < 0x80 || B > 0xBF) break;
                FState = FState == usTail3 ? usTail2 : FState == usTail2 ? usTail1 : usAccept;
                FPending = FState == usAccept ? 0 : FPending + 1;
                ++I;
                continue;
            case usAfterE0:
                if (B < 0xA0 || B > 0xBF) break;
                FState = usTail1;
                ++FPending;
                ++I;
                continue;
            case usAfterED:
                if (B < 0x80 || B > 0x9F) break;
                FState = usTail1;
                ++FPending;
                ++I;
                continue;
            case usAfterF0:
                if (B < 0x90 || B > 0xBF) break;
                FState = usTail2;
                ++FPending;
                ++I;
                continue;
            case usAfterF4:
                if (B < 0x80 || B > 0x8F) break;
                FState = usTail2;
                ++FPending;
                ++I;
                continue;
            case usReject: return false;
        }
        FState = usReject;
        return false;
    }
    return FState != usReject;
}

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
    FUTF8.Reset();
    FChecked = 0;
    FFrameDone = 0;
    FFrameStart = 0;
    FCompressedFrame = false;
    FCompressed = false;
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
