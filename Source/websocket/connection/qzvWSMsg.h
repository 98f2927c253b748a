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

// The length form of a frame: 7 bits, 16 bits or 64 bits.
enum TPayload : uint8_t { pa7bits, pa16bits, pa64bits };

// The reader's working state; the frame reader reads and writes its fields
// directly.
class TqzvWSMsg : public TObject {
public:
    TqzvWSMsg() = default;

    // Back to "no message in progress": frees the data, clears the flags,
    // counters and the read buffer, FOpCode opNone.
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

private:
    TOwned<TMemoryStream> FStream;
};

}  // namespace qzv
