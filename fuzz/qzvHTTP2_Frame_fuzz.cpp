// One frame parser, chosen at build time by QZV_FUZZ_FRAME (a Th2FrameType
// value). Input: the flags octet, an octet whose low bits give the stream
// identifier and whose top bit the reading role, then the payload. HTTP/2
// errors and decoding errors are expected; anything else is a finding. A
// frame that parses and can be written is written, parsed again and must
// read the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "websocket/http2/qzvHTTP2_Frame_Base.h"

#ifndef QZV_FUZZ_FRAME
#error "QZV_FUZZ_FRAME names the frame type to fuzz"
#endif

namespace {

using namespace qzv;

// Parses one payload per input and, for five of the frame types, checks that the parsed values
// survive being written and read again. LLVMFuzzerTestOneInput builds the frame with NewFrame,
// sets its flags and stream identifier, and parses the payload. RoundTrip then copies the values
// into a fresh writing frame, gets its octets from WrittenPayload, and compares what a second
// reading frame makes of them. A mismatch ends in Finding, which aborts. KType is fixed for the
// whole program, so every switch on it takes the same case on each input.
constexpr Th2FrameType KType = static_cast<Th2FrameType>(QZV_FUZZ_FRAME);

// Never returns, which lets NewFrame end its default case without a value.
[[noreturn]] void Finding(const char* aWhat) {
    std::fprintf(stderr, "finding: %s\n", aWhat);
    std::abort();
}

// HEADERS and PUSH_PROMISE frames are handed the address of aCoder, so the caller keeps the coder
// alive as long as the frame.
std::unique_ptr<TqzvHTTP2_Frame_Base> NewFrame(TqzvHTTP2_HPACK& aCoder, Th2FrameRole aRole) {
    switch (KType) {
        case h2ftDATA: return std::make_unique<TqzvHTTP2_Frame_Data>(aRole);
        case h2ftHEADERS: return std::make_unique<TqzvHTTP2_Frame_Headers>(&aCoder, aRole, nullptr);
        case h2ftPRIORITY: return std::make_unique<TqzvHTTP2_Frame_Priority>(aRole);
        case h2ftRST_STREAM: return std::make_unique<TqzvHTTP2_Frame_RSTStream>(aRole);
        case h2ftPUSH_PROMISE: return std::make_unique<TqzvHTTP2_Frame_PushPromise>(&aCoder, aRole, nullptr);
        case h2ftPING: return std::make_unique<TqzvHTTP2_Frame_Ping>(aRole);
        case h2ftGOAWAY: return std::make_unique<TqzvHTTP2_Frame_GoAway>(aRole);
        case h2ftWINDOW_UPDATE: return std::make_unique<TqzvHTTP2_Frame_WindowUpdate>(aRole);
        case h2ftCONTINUATION: return std::make_unique<TqzvHTTP2_Frame_Continuation>(aRole);
        default: Finding("no parser for this type");
    }
}

// Writes the frame and parses what it wrote with a frame of the same class.
TIdBytes WrittenPayload(TqzvHTTP2_Frame_Base& aFrame) {
    TIdBytes LOut;
    // Appends, since a frame may hand over its octets in several calls. LOut is captured by
    // reference, so the frame must not write again after this function returns.
    aFrame.OnWriteBytes = [&](TObject*, const TIdBytes& aBytes) { LOut.insert(LOut.end(), aBytes.begin(), aBytes.end()); };
    if (auto* D = dynamic_cast<TqzvHTTP2_Frame_Data*>(&aFrame))
        D->EmitData(1 << 20);
    else
        aFrame.WriteBytes();
    // Nine octets is the size of an HTTP/2 frame header.
    if (LOut.size() < 9) Finding("nothing was written");
    const TqzvHTTP2_FrameHeader H = ReadFrameHeader(LOut.data());
    // A Length of 8 needs at least 17 octets in LOut. Octets beyond the first frame are allowed
    // here and dropped below.
    if (static_cast<size_t>(H.Length) + 9 > LOut.size()) Finding("a written frame is cut short");
    return TIdBytes(LOut.begin() + 9, LOut.begin() + 9 + H.Length);
}

// The downcasts hold because NewFrame chose the class by the same KType. Only the values are
// carried over, not the flags or stream identifier of the frame that was read.
void RoundTrip(TqzvHTTP2_Frame_Base& aRead) {
    TqzvHTTP2_HPACK LCoder;
    switch (KType) {
        case h2ftDATA: {
            auto& R = static_cast<TqzvHTTP2_Frame_Data&>(aRead);
            // WrittenPayload returns the first frame only, so data spread over several frames
            // would compare as different. 16384 octets is HTTP/2's default largest payload.
            if (R.Data().size() > 16384) return;
            TqzvHTTP2_Frame_Data W(h2frServerWrite), B(h2frServerRead);
            W.SetData(R.Data());
            B.ReadPayload(WrittenPayload(W));
            if (B.Data() != R.Data()) Finding("DATA read back differs");
            return;
        }
        case h2ftRST_STREAM: {
            auto& R = static_cast<TqzvHTTP2_Frame_RSTStream&>(aRead);
            TqzvHTTP2_Frame_RSTStream W(h2frServerWrite), B(h2frServerRead);
            W.SetErrorCode(R.ErrorCode());
            B.ReadPayload(WrittenPayload(W));
            if (B.ErrorCode() != R.ErrorCode()) Finding("RST_STREAM read back differs");
            return;
        }
        case h2ftPING: {
            auto& R = static_cast<TqzvHTTP2_Frame_Ping&>(aRead);
            TqzvHTTP2_Frame_Ping W(h2frServerWrite), B(h2frServerRead);
            W.SetPayLoad(R.PayLoad());
            B.ReadPayload(WrittenPayload(W));
            if (B.PayLoad() != R.PayLoad()) Finding("PING read back differs");
            return;
        }
        case h2ftGOAWAY: {
            auto& R = static_cast<TqzvHTTP2_Frame_GoAway&>(aRead);
            // GOAWAY puts 8 octets, the last stream identifier and the error code, before the
            // debug data: 16376 + 8 = 16384.
            if (R.AdditionalDebugData().size() > 16376) return;
            TqzvHTTP2_Frame_GoAway W(h2frServerWrite), B(h2frServerRead);
            W.SetLastStreamid(R.LastStreamid());
            W.SetErrorCode(R.ErrorCode());
            W.SetAdditionalDebugData(R.AdditionalDebugData());
            B.ReadPayload(WrittenPayload(W));
            if (B.LastStreamid() != R.LastStreamid() || B.ErrorCode() != R.ErrorCode() ||
                B.AdditionalDebugData() != R.AdditionalDebugData())
                Finding("GOAWAY read back differs");
            return;
        }
        case h2ftWINDOW_UPDATE: {
            auto& R = static_cast<TqzvHTTP2_Frame_WindowUpdate&>(aRead);
            TqzvHTTP2_Frame_WindowUpdate W(h2frServerWrite), B(h2frServerRead);
            W.SetWindowSizeIncrement(R.WindowSizeIncrement());
            B.ReadPayload(WrittenPayload(W));
            if (B.WindowSizeIncrement() != R.WindowSizeIncrement()) Finding("WINDOW_UPDATE read back differs");
            return;
        }
        // HEADERS, PRIORITY, PUSH_PROMISE and CONTINUATION are only parsed.
        default:
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
    // Both control octets are needed; an input of exactly two gives an empty payload.
    if (aSize < 2) return 0;
    // A second octet of 0x83 means the client's reading role and stream 3. Bits 3 to 6 are
    // ignored.
    const Th2FrameRole LRole = (aData[1] & 0x80) ? h2frClientRead : h2frServerRead;
    // Declared before the frame, so it is destroyed after it.
    TqzvHTTP2_HPACK LCoder;
    std::unique_ptr<TqzvHTTP2_Frame_Base> F = NewFrame(LCoder, LRole);
    // Flags and stream identifier go in before the payload, because in HTTP/2 the flags decide how
    // some payloads are laid out.
    F->ReadFlags(aData[0]);
    F->SetStreamIdentifier(aData[1] & 0x07);
    // An exact copy, so a read past the payload is a sanitizer's finding.
    const TIdBytes LPayload(aData + 2, aData + aSize);
    try {
        F->ReadPayload(LPayload);
    } catch (const Exception&) {
        return 0;
    }
    // Outside the try block, so an exception while writing or reading back is not taken for a
    // rejected input and reaches the runner.
    RoundTrip(*F);
    return 0;
}
