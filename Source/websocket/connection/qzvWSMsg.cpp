/*
 * Checks text as UTF-8 with a table-driven state machine and manages the state of a message being
 * read. The validator's state outlives each Feed call, until Reset. GetStream picks the stream
 * type from FOpCode, so the opcode has to be set before its first call.
 */
#include "websocket/connection/qzvWSMsg.h"

#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

// The state after a lead byte, usReject for a byte that leads nothing.
TqzvUTF8Validator::TState AfterLead(uint8_t ALead) {
    using V = TqzvUTF8Validator;
    // C0 and C1 could only begin overlong forms, so they fall through to usReject.
    if (ALead >= 0xC2 && ALead <= 0xDF) return V::usTail1;
    if (ALead == 0xE0) return V::usAfterE0;
    // Has to precede the E1 to EF test, which would also match ED and let surrogates pass.
    if (ALead == 0xED) return V::usAfterED;
    if (ALead >= 0xE1 && ALead <= 0xEF) return V::usTail2;
    if (ALead == 0xF0) return V::usAfterF0;
    if (ALead >= 0xF1 && ALead <= 0xF3) return V::usTail3;
    if (ALead == 0xF4) return V::usAfterF4;
    return V::usReject;
}

// Inside a character: the range the next byte must lie in, and the state
// it leads to (Unicode's table 3-7).
struct TTail {
    uint8_t Low, High;
    TqzvUTF8Validator::TState Next;
};
// Indexed by TState, so the rows must keep the enum's order; usReject has no row, and Feed returns
// before looking it up.
constexpr TTail KTails[] = {
    {0, 0, TqzvUTF8Validator::usReject},        // usAccept (not used)
    {0x80, 0xBF, TqzvUTF8Validator::usAccept},  // usTail1
    {0x80, 0xBF, TqzvUTF8Validator::usTail1},   // usTail2
    {0x80, 0xBF, TqzvUTF8Validator::usTail2},   // usTail3
    {0xA0, 0xBF, TqzvUTF8Validator::usTail1},   // usAfterE0
    {0x80, 0x9F, TqzvUTF8Validator::usTail1},   // usAfterED
    {0x90, 0xBF, TqzvUTF8Validator::usTail2},   // usAfterF0
    {0x80, 0x8F, TqzvUTF8Validator::usTail2},   // usAfterF4
};

}  // namespace

bool TqzvUTF8Validator::Feed(const uint8_t* ABytes, size_t ACount) {
    size_t I = 0;
    while (I < ACount) {
        if (FState == usReject) return false;
        if (FState == usAccept) {
            // Skips a run of ASCII at once, which is valid only between characters.
            I += AsciiPrefixLength(ABytes + I, ACount - I);
            if (I == ACount) break;
            FState = AfterLead(ABytes[I++]);
            FPending = 1;
            continue;
        }
        const TTail& T = KTails[FState];
        const uint8_t B = ABytes[I++];
        // For E2 82 AC the state goes usTail2, usTail1, usAccept, while FPending goes 1, 2, 0.
        FState = B >= T.Low && B <= T.High ? T.Next : usReject;
        FPending = FState == usAccept ? 0 : FPending + 1;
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
        // Decided once: a later change of FOpCode leaves an existing stream as it is.
        if (FOpCode == opBinary)
            FStream = MakeOwned<TMemoryStream>();
        else
            FStream = TOwned<TMemoryStream>(new TqzvStringStream());
    }
    return *FStream;
}

}  // namespace qzv
