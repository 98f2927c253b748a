// The read state of one WebSocket message: where the frame reader stands in
// the frame it is reading, and the data collected so far. A connection keeps
// two, one for data messages and one for control frames, so that a control
// frame between the fragments of a message leaves the message's data alone.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Streams.h"
#include "websocket/connection/qzvWebSocket_Classes.h"

namespace qzv {

// Checks that bytes arriving in pieces are well-formed UTF-8 (the byte
// sequences of the Unicode standard's table 3-7: no overlong forms, no
// surrogates, nothing above U+10FFFF). A character may be split between
// pieces; the first byte that cannot continue well-formed text fails, and
// the failure sticks until Reset.
class TqzvUTF8Validator {
public:
    // False once the data so far cannot be well-formed UTF-8.
    bool Feed(const uint8_t* ABytes, size_t ACount);
    // The data so far is well-formed and ends between characters.
    bool Complete() const { return FState == usAccept; }
    bool Failed() const { return FState == usReject; }
    // Bytes of a character begun but not yet finished.
    int32_t Pending() const { return FPending; }
    void Reset() {
        FState = usAccept;
        FPending = 0;
    }

    // What the next byte must be.
    enum TState : uint8_t {
        usAccept,    // any lead byte
        usTail1,     // one byte 80-BF ends the character
        usTail2,     // two bytes 80-BF
        usTail3,     // three bytes 80-BF
        usAfterE0,   // A0-BF, then one more
        usAfterED,   // 80-9F (no surrogates), then one more
        usAfterF0,   // 90-BF, then two more
        usAfterF4,   // 80-8F (nothing above U+10FFFF), then two more
        usReject
    };

private:
    TState FState = usAccept;
    int32_t FPending = 0;
};

// The length form of a frame: 7 bits, 16 bits or 64 bits.
enum TPayload : uint8_t { pa7bits, pa16bits, pa64bits };

// The reader's working state; the frame reader reads and writes its fields
// directly.
class TqzvWSMsg : public TObject {
public:
    TqzvWSMsg() = default;

    // Back to "no message in progress": frees the data, clears the flags,
    // counters, the read buffer and the UTF-8 check, FOpCode opNone.
    void Clear();
    void ClearStream() { FStream.reset(); }
    void ClearReadBuffer() { FReadBuffer.clear(); }
    // The message's data, made on first use: a memory stream for a binary
    // message, a string stream otherwise.
    TMemoryStream& GetStream();
    // The data stream, or null before GetStream made one.
    TMemoryStream* Stream() const { return FStream.get(); }
    // Replaces the data stream (the reader may hand over a stream it built).
    void SetStream(TOwned<TMemoryStream> AStream) { FStream = std::move(AStream); }

    // The frame is a continuation frame of a data message.
    bool FContinuation = false;
    // FIN clear: more frames of the message follow.
    bool FFragmented = false;
    // Next byte of the masking key to read (0 to 3).
    int32_t FMaskIndex = 0;
    TOpcode FOpCode = opNone;
    TPayload FPayLoad = pa7bits;
    // Payload bytes still to read; 64 bits, as the frame may announce.
    int64_t FPayLoadLength = 0;
    // Extended-length bytes read so far.
    int32_t FPLState = 0;
    // Payload pieces received so far while a payload arrives in parts.
    TIdBytes FReadBuffer;
    bool FReadMasked = false;
    // Reader state: 0 first byte, 1 mask bit and short length, 2 extended
    // length, 3 masking key, 4 payload.
    int32_t FState = 0;
    std::array<uint8_t, 4> Mask{};

    // Where a text message stands in its UTF-8 check, and how many bytes of
    // the stream it has seen.
    TqzvUTF8Validator FUTF8;
    int64_t FChecked = 0;
    // Payload bytes of the current frame taken so far, and where the frame
    // begins in the stream.
    int64_t FFrameDone = 0;
    int64_t FFrameStart = 0;
    // The current frame's first byte carried RSV1.
    bool FCompressedFrame = false;
    // The message's first frame carried RSV1 under permessage-deflate: the
    // whole message is inflated once it is complete.
    bool FCompressed = false;

private:
    TOwned<TMemoryStream> FStream;
};

}  // namespace qzv
