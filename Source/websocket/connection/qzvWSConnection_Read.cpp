// The reading half of the wire engine: the read loop of a connection bound
// to a TCP connection (TqzvWSConnection_Net), the RFC 6455 frame reader
// with message assembly, control frames and every protocol error
// (TqzvWSConnection_Base_Net), and the readers of the other wire forms
// (Hixie-76, raw TCP, RFC 8441).
//
// The frame reader is byte-driven and resumable: each call takes the step
// of the current message's state with whatever is buffered, never waiting,
// so a frame may arrive in any number of pieces.
//
//   state 0  waits for the first byte (FIN, RSV, opcode)      -> 1
//   state 1  waits for the mask bit and the 7-bit length       -> 2, 3, 4 or done
//   state 2  waits for the 2 or 8 bytes of a longer length     -> 3, 4 or done
//   state 3  waits for the 4 bytes of the masking key          -> 4 or done
//   state 4  takes payload pieces until the frame is complete  -> done
#include <algorithm>
#include <cstring>

#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/connection/qzvWSConnection_Net.h"

namespace qzv {

namespace {

constexpr uint8_t KFin = 0x80;
constexpr uint8_t KRSV1 = 0x40;
// RSV2 and RSV3: no extension of this engine uses them.
constexpr uint8_t KRSV23 = 0x30;
// Sits in the second header byte. It has the same value as KFin, which belongs to the first.
constexpr uint8_t KMaskBit = 0x80;

// Control frames get stricter rules below: a message object of their own, no fragments, no
// compression and at most 125 payload bytes.
bool IsControlOpcode(TOpcode AOpCode) { return AOpCode == opClose || AOpCode == opPing || AOpCode == opPong; }

// Close codes a peer may send (RFC 6455 7.4).
bool IsValidCloseCode(int32_t ACode) {
    // Refused are, for example, 999, 1004 to 1006, 1012 to 2999 and 5000 upwards.
    return (ACode >= 1000 && ACode <= 1003) || (ACode >= 1007 && ACode <= 1011) || (ACode >= 3000 && ACode <= 4999);
}

const uint8_t* MemoryOf(TMemoryStream& AStream) { return static_cast<const uint8_t*>(AStream.Memory()); }

}  // namespace

//--- The read loop -------------------------------------------------------------------

void TqzvWSConnection_Net::ReadIncomingData(bool aMaskRequired) {
    // Stored before the handshake or any read step, because a disconnect inside those asks
    // OnReadingThread whether it may touch the input buffer.
    FReadingThread.store(std::this_thread::get_id());
    if (!Enabled()) {
        DoHandshake();
        // Puts the Hixie-76 reader between frames. Input that followed the handshake stays
        // buffered for the next call.
        FState = 0;
        return;
    }
    // Tested afresh on each pass, since a message handler run by a step may detach the connection
    // or disconnect it.
    while (HasTCPConnection() && GetAvailableBytes() > 0 && !Disconnected() && !MustDisconnect()) {
        // Remembered to detect a step that consumed nothing, which also covers a specification
        // with no reader here; without that test the loop would spin.
        const int32_t LBefore = GetAvailableBytes();
        switch (Transport()) {
            case trpTCP: ReadRawTCPData(); break;
            case trpRFC8441: DrainRFC8441Data(); break;
            case trpHTTP2: ReadHTTP2Data(); break;
            default:
                if (Specification() == spRFC6455)
                    ReadRFC6455Frame(aMaskRequired);
                else if (Specification() == spHixie76)
                    ReadHixie76Frame();
                break;
        }
        // A step that took nothing would take nothing again.
        if (GetAvailableBytes() == LBefore && !Disconnected()) break;
        // Waits only when the buffer ran empty. The result is not needed, as the loop condition
        // looks at the buffer again.
        if (HasTCPConnection() && !Disconnected() && !MustDisconnect() && GetAvailableBytes() == 0)
            WaitForInput(ReadTimeOut());
    }
    AfterRead();
}

//--- The RFC 6455 frame reader ----------------------------------------------------------

bool TqzvWSConnection_Base_Net::Fail(int32_t aCloseCode, const String& aMsg) {
    // The result is false in every case, so a step can end with "return Fail(...)" and its caller
    // knows to stop.
    DoDisconnect(aMsg, aCloseCode);
    return false;
}

void TqzvWSConnection_Base_Net::ReadRFC6455Frame(bool aMaskRequired) {
    TqzvWSMsg* M = GetCurrentMessage();
    if (!M) return;
    switch (M->FState) {
        case 0:
        case 1: {
            FPiece.clear();
            // One byte at a time, since each of the two header bytes decides how the following
            // ones are read.
            int32_t N = 1;
            ReadBytes(FPiece, N);
            // Nothing buffered: the state is kept, and the next call resumes at the same byte.
            if (N == 0) return;
            if (M->FState == 0)
                ReadFrameStart(FPiece[0]);
            else
                ReadFrameLength(FPiece[0], aMaskRequired);
            return;
        }
        case 2: {
            const int32_t LTotal = M->FPayLoad == pa16bits ? 2 : 8;
            FPiece.clear();
            // Only the missing bytes are asked for: if 2 of 8 came earlier, FPLState is 2 and N
            // starts as 6. ReadBytes then lowers N to what is there.
            int32_t N = LTotal - M->FPLState;
            ReadBytes(FPiece, N);
            for (int32_t I = 0; I < N; ++I) {
                // A 64-bit length has its most significant bit clear.
                if (M->FPayLoad == pa64bits && M->FPLState == 0 && (FPiece[I] & 0x80)) {
                    Fail(KCloseProtocolError, RSInvalidFrameLength);
                    return;
                }
                // Most significant byte first: 0x01 then 0x2C gives 1, then 1 * 256 + 44 = 300.
                // The clear top bit of a 64-bit length keeps the signed value from going negative.
                M->FPayLoadLength = (M->FPayLoadLength << 8) | FPiece[I];
                ++M->FPLState;
            }
            if (M->FPLState == LTotal) FrameLengthKnown();
            return;
        }
        case 3: {
            FPiece.clear();
            int32_t N = 4 - M->FMaskIndex;
            ReadBytes(FPiece, N);
            // FMaskIndex outlives the call, so a key split between two reads is filled in where it
            // stopped.
            for (int32_t I = 0; I < N; ++I) M->Mask[M->FMaskIndex++] = FPiece[I];
            if (M->FMaskIndex < 4) return;
            // An empty frame must end here, because state 4 takes a read of zero bytes for a lost
            // connection.
            if (M->FPayLoadLength == 0)
                FrameComplete();
            else
                M->FState = 4;
            return;
        }
        case 4: {
            // Never more than the rest of this frame, so the next frame's header stays in the
            // input buffer.
            int32_t N = static_cast<int32_t>(std::min<int64_t>(M->FPayLoadLength, FReadBufferSize));
            FPiece.clear();
            ReadBytes(FPiece, N);
            // The read loop calls in only with input buffered, so reading nothing here is not an
            // ordinary wait, and the connection is given up.
            if (N == 0) {
                FlagDisconnected(true);
                return;
            }
            // False means the text check failed and the disconnect has already been started; the
            // frame must not be counted further or completed.
            if (!TakePayload(*M, FPiece.data(), static_cast<size_t>(N))) return;
            // Counts down, so the field holds what is still to come and reaches 0 exactly at the
            // end of the frame.
            M->FPayLoadLength -= N;
            if (M->FPayLoadLength == 0) FrameComplete();
            return;
        }
        default: FlagDisconnected(true); return;
    }
}

bool TqzvWSConnection_Base_Net::ReadFrameStart(uint8_t aByte) {
    // Reset at every frame, so that a close frame without a body does not show a code or reason
    // from before.
    SetCloseCode(0);
    SetCloseReason(String());
    if (TqzvWSMsg* LPrevious = GetCurrentMessage()) LPrevious->FContinuation = false;
    TqzvWSMsg& D = DataMessage();
    TqzvWSMsg* M = nullptr;
    // The data message's own state tells whether one is in progress,
    // whatever control frames came between its fragments.
    switch (aByte & 0x0F) {
        case 0x0:
            // A continuation needs a message in progress. The data message keeps its opcode
            // between fragments, so opNone means there is none.
            if (D.FOpCode == opNone) return Fail(KCloseProtocolError, RSUnfragmentedAfterContinuation);
            D.FContinuation = true;
            M = &D;
            break;
        case 0x1:
        case 0x2: {
            const bool LText = (aByte & 0x0F) == 0x1;
            // A new text or binary frame may not start while an earlier message still waits for
            // its final fragment.
            if (D.FOpCode != opNone)
                return Fail(KCloseProtocolError, LText ? RSTextAfterContinuation : RSBinaryAfterContinuation);
            D.FOpCode = LText ? opText : opBinary;
            M = &D;
            break;
        }
        case 0x8:
        case 0x9:
        case 0xA:
            // Held apart from the data message, so a ping between two text fragments leaves the
            // collected text untouched.
            M = &ControlMessage();
            M->FOpCode = (aByte & 0x0F) == 0x8 ? opClose : (aByte & 0x0F) == 0x9 ? opPing : opPong;
            break;
        default: return Fail(KCloseProtocolError, RSInvalidOpCode);
    }
    // From here on the length, key and payload steps find this message through GetCurrentMessage.
    SetCurrentMessage(M);
    // 0x81 is a whole text message, 0x01 the first fragment of one, and 0x80 the final
    // continuation.
    M->FFragmented = (aByte & KFin) == 0;

    // RSV1 marks a compressed message's first frame (deflate-frame: any
    // compressed frame); nothing here uses RSV2 or RSV3.
    const bool LControl = IsControlOpcode(M->FOpCode);
    if (aByte & (KRSV1 | KRSV23)) {
        if (!Extensions().ExtensionNegotiated()) return Fail(KCloseProtocolError, RSInvalidRSVNoExtension);
        // With per-message deflate active, 0xC1 (final, RSV1, text) passes, while 0xC0 (RSV1 on a
        // continuation) and 0xC9 (RSV1 on a ping) fail.
        if ((aByte & KRSV23) || LControl || (M->FContinuation && Extensions().PerMessage_Deflate().Active()))
            return Fail(KCloseProtocolError, RSInvalidRSV);
    }
    M->FCompressedFrame = (aByte & KRSV1) != 0;
    if (!LControl && (!M->FContinuation || !Extensions().PerMessage_Deflate().Active())) {
        Extensions().DecodeHeader(aByte);
        // Set by the first frame only, so the continuations, which carry no RSV1, keep the message
        // marked as compressed.
        if (!M->FContinuation) M->FCompressed = M->FCompressedFrame && Extensions().PerMessage_Deflate().Active();
    }
    if (LControl && M->FFragmented) return Fail(KCloseProtocolError, RSControlFragmented);
    // Reached only when every check has passed; a refused frame never gets as far as its length
    // byte.
    M->FState = 1;
    return true;
}

bool TqzvWSConnection_Base_Net::ReadFrameLength(uint8_t aByte, bool aMaskRequired) {
    TqzvWSMsg& M = *GetCurrentMessage();
    M.FReadMasked = (aByte & KMaskBit) != 0;
    // An unmasked frame fails only when masking is required; a masked one is accepted in either
    // case.
    if (!M.FReadMasked && aMaskRequired) return Fail(KCloseProtocolError, RSNotMasked);
    // These counters belong to one frame and start again here. The stream and the text check run
    // on through the whole message.
    M.FMaskIndex = 0;
    M.FPLState = 0;
    M.FFrameDone = 0;
    M.FPayLoadLength = aByte & 0x7F;
    if (M.FPayLoadLength < 126) {
        M.FPayLoad = pa7bits;
        return FrameLengthKnown();
    }
    // A length of 126 or 127 announces a longer field, which a control frame may not have.
    if (IsControlOpcode(M.FOpCode)) return Fail(KCloseProtocolError, RSControlTooLong);
    M.FPayLoad = M.FPayLoadLength == 126 ? pa16bits : pa64bits;
    // Cleared because state 2 shifts the real length in byte by byte; the 126 or 127 was only a
    // marker.
    M.FPayLoadLength = 0;
    M.FState = 2;
    return true;
}

bool TqzvWSConnection_Base_Net::FrameLengthKnown() {
    TqzvWSMsg& M = *GetCurrentMessage();
    // Neither the frame nor the message it joins may pass the limit.
    const int64_t LMax = MaxMessageSize();
    const int64_t LHeld = M.Stream() ? M.Stream()->Size() : 0;
    // With a limit of 1000 and 600 bytes held, a frame of 500 is refused before its payload is
    // read. The frame is compared alone first, so a huge length never reaches the addition, which
    // could overflow. A limit of 0 or less means none.
    if (LMax > 0 && (M.FPayLoadLength > LMax || LHeld + M.FPayLoadLength > LMax))
        return Fail(KCloseTooBig, Format(RSMessageTooBig, {LMax}));
    // Where this frame's bytes begin in the message's stream; deflate-frame needs it to inflate
    // just this frame.
    M.FFrameStart = LHeld;
    if (M.FReadMasked) {
        // Comes before the test for an empty frame, since a masked frame carries its four key
        // bytes even with no payload.
        M.FState = 3;
    } else if (M.FPayLoadLength == 0) {
        FrameComplete();
    } else {
        M.FState = 4;
    }
    return true;
}

bool TqzvWSConnection_Base_Net::TakePayload(TqzvWSMsg& aMessage, const uint8_t* aBytes, size_t aCount) {
    // Unmasks in place; the bytes are the engine's own piece buffer, filled again for each read.
    uint8_t* LBytes = const_cast<uint8_t*>(aBytes);
    if (aMessage.FReadMasked)
        MaskFrameData(LBytes, aCount, aMessage.Mask.data(), static_cast<size_t>(aMessage.FFrameDone));
    // Advanced after unmasking, as it is the position in the key for the next piece: after pieces
    // of 3 and 4 bytes, the third goes on at offset 7, which is key byte 3.
    aMessage.FFrameDone += static_cast<int64_t>(aCount);
    TMemoryStream& LStream = aMessage.GetStream();
    // New bytes go to the end, wherever an earlier delivery or handler left the position.
    LStream.Seek(0, soEnd);
    LStream.WriteBuffer(LBytes, static_cast<int64_t>(aCount));
    // Checked as it arrives: the first bad byte fails at once.
    if (ValidateUTF8() && aMessage.FOpCode == opText && !aMessage.FCompressed && !aMessage.FCompressedFrame)
        return CheckText(aMessage, false);
    return true;
}

bool TqzvWSConnection_Base_Net::CheckText(TqzvWSMsg& aMessage, bool aEnd) {
    if (aMessage.FOpCode != opText) return true;
    TMemoryStream& LStream = aMessage.GetStream();
    const int64_t LSize = LStream.Size();
    // Feeds only bytes not seen yet: with 100 checked and 140 in the stream, the last 40. The
    // validator keeps its state, so a character split between pieces passes.
    if (LSize > aMessage.FChecked) {
        aMessage.FUTF8.Feed(MemoryOf(LStream) + aMessage.FChecked, static_cast<size_t>(LSize - aMessage.FChecked));
        aMessage.FChecked = LSize;
    }
    // A character cut off by the message's end is no character.
    if (aMessage.FUTF8.Failed() || (aEnd && !aMessage.FUTF8.Complete()))
        return Fail(KCloseInvalidData, RSInvalidUTF8);
    return true;
}

void TqzvWSConnection_Base_Net::FrameComplete() {
    GetCurrentMessage()->FPayLoadLength = 0;
    // A connection detached in the meantime gets no delivery.
    if (HasTCPConnection()) DoMessageComplete();
}

int64_t TqzvWSConnection_Base_Net::GetPayloadLength() {
    TqzvWSMsg* M = GetCurrentMessage();
    // During the payload this is the number of bytes still missing, not the length the frame
    // announced.
    return M ? M->FPayLoadLength : 0;
}

//--- Delivery -------------------------------------------------------------------------

bool TqzvWSConnection_Base_Net::InflateData(TqzvWSMsg& aMessage, TMemoryStream& aStream) {
    try {
        InflateMessage(aStream);
    } catch (const EInflateLimitError&) {
        return Fail(KCloseTooBig, Format(RSMessageTooBig, {MaxMessageSize()}));
    } catch (const TqzvWSException&) {
        // The history would decode every later message wrongly.
        DoDisconnect(String(), KCloseInvalidData);
        // Raised again after the disconnect has begun, so the caller of the read loop learns of it
        // too.
        throw;
    }
    // The stream now holds different bytes, so the mark and the text check start over, and
    // CheckText looks at the inflated text from its first byte.
    aMessage.FCompressed = false;
    aMessage.FChecked = 0;
    aMessage.FUTF8.Reset();
    return true;
}

void TqzvWSConnection_Base_Net::DoMessageComplete() {
    TqzvWSMsg& M = *GetCurrentMessage();
    if (IsControlOpcode(M.FOpCode)) {
        // Delivered at once, even between the fragments of a data message, whose state is not
        // touched.
        DeliverMessage();
        return;
    }
    // Deflate-frame compresses each frame on its own.
    if (M.FCompressedFrame && !Extensions().PerMessage_Deflate().Active()) {
        TMemoryStream& LStream = M.GetStream();
        TMemoryStream LFrame;
        // Copies this frame's bytes alone; those before FFrameStart were inflated when their own
        // frame ended.
        LFrame.WriteBuffer(MemoryOf(LStream) + M.FFrameStart, LStream.Size() - M.FFrameStart);
        try {
            // The room left for this frame: with a limit of 1000 and 600 bytes already held, it
            // may inflate to 400.
            Extensions().ReadStream(LFrame, MaxMessageSize() > 0 ? MaxMessageSize() - M.FFrameStart : 0);
        } catch (const EInflateLimitError&) {
            Fail(KCloseTooBig, Format(RSMessageTooBig, {MaxMessageSize()}));
            return;
        } catch (const Exception& E) {
            DoDisconnect(String(), KCloseInvalidData);
            throw TqzvWSException(Format(RSErrorInflatingFrame, {E.Message()}));
        }
        // The compressed bytes are cut off and the inflated ones put in their place, so the stream
        // holds plain data throughout.
        LStream.SetSize(M.FFrameStart);
        LStream.Seek(0, soEnd);
        LStream.WriteBuffer(LFrame.Memory(), LFrame.Size());
        M.FCompressedFrame = false;
    }
    const TwsFragmentedMessages LMode = FragmentedMessages();
    if (M.FFragmented) {
        // A compressed message is whole only at its end.
        if (LMode == frgOnlyBuffer || M.FCompressed) {
            if (!M.FCompressed && !CheckText(M, false)) return;
            // Back to waiting for a first byte. Opcode and stream stay, so the next continuation
            // adds to them.
            M.FState = 0;
            M.FPLState = 0;
            return;
        }
        DeliverFragment();
        return;
    }
    // Per-message deflate is undone over the joined payload of all frames, before any handler sees
    // the data.
    if (M.FCompressed && !InflateData(M, M.GetStream())) return;
    switch (LMode) {
        case frgOnlyBuffer: DeliverMessage(); break;
        case frgOnlyFragmented: DeliverFragment(); break;
        case frgAll:
            DeliverFragment();
            // The fragment handler may have disconnected, in which case the whole message is not
            // delivered.
            if (!Disconnected()) DeliverMessage();
            break;
    }
}

void TqzvWSConnection_Base_Net::DeliverFragment() {
    TqzvWSMsg& M = DataMessage();
    const bool LFinal = !M.FFragmented;
    // Only the final fragment must end on a whole character; an earlier one may stop in the
    // middle.
    if (!CheckText(M, LFinal)) return;
    TMemoryStream& LStream = M.GetStream();
    // Reset before the event, so that a handler that raises leaves the reader at the start of a
    // frame.
    M.FState = 0;
    M.FPLState = 0;
    if (FragmentedMessages() == frgOnlyFragmented) {
        // Each event carries its own frame's data; a character split with
        // the next frame goes with that one.
        const int64_t LHeld = M.FOpCode == opText && !LFinal ? M.FUTF8.Pending() : 0;
        TOwned<TMemoryStream> LNext;
        if (LHeld > 0) {
            LNext = MakeOwned<TMemoryStream>();
            // If a frame ends with 0xC3 and the next begins with 0xA9, the single byte 0xC3 is
            // held back here and delivered together with 0xA9.
            LNext->WriteBuffer(MemoryOf(LStream) + LStream.Size() - LHeld, LHeld);
            LStream.SetSize(LStream.Size() - LHeld);
        }
        LStream.SetPosition(0);
        DoFragmented(LStream, M.FOpCode, !LFinal);
        if (LFinal) {
            M.Clear();
            return;
        }
        M.SetStream(std::move(LNext));
        // The bytes held back have already been through the validator, so they are marked as
        // checked and not fed twice.
        M.FChecked = LHeld;
        return;
    }
    // frgAll: the data so far.
    LStream.SetPosition(0);
    DoFragmented(LStream, M.FOpCode, !LFinal);
    // The same stream goes on collecting, so the position returns to the end after the handler has
    // read it.
    LStream.Seek(0, soEnd);
}

void TqzvWSConnection_Base_Net::DeliverMessage() {
    TqzvWSMsg& M = *GetCurrentMessage();
    // The state is fresh for the next message, also when a handler raises.
    TScopeExit LClear([&M] { M.Clear(); });
    TMemoryStream& LStream = M.GetStream();
    LStream.SetPosition(0);
    // Logged before the handler runs, so a message whose handler raises is in the log as well.
    LogRecvFrame(M.FOpCode, LStream);
    LStream.SetPosition(0);
    switch (M.FOpCode) {
        case opText: {
            // The last check, which also catches a message that ends inside a character. On
            // failure the disconnect has begun and no event follows.
            if (!CheckText(M, true)) break;
            const String LText(reinterpret_cast<const char*>(MemoryOf(LStream)), static_cast<size_t>(LStream.Size()));
            DoMessage(LText);
            break;
        }
        // The handler reads the message's own stream, and M is cleared as soon as it returns, so
        // it must copy whatever it wants to keep.
        case opBinary: DoBinary(LStream); break;
        case opClose: DeliverClose(M); break;
        case opPing:
            // The pong carries the ping's payload back; after a disconnect none is sent.
            if (!Disconnected()) WritePong(LStream);
            break;
        case opPong: DeliverPong(M); break;
        default: break;
    }
}

void TqzvWSConnection_Base_Net::DeliverClose(TqzvWSMsg& aMessage) {
    // Set for any close frame, even one whose body turns out to be invalid below.
    FPeerCloseReceived.store(true, std::memory_order_release);
    TMemoryStream& LStream = aMessage.GetStream();
    const int64_t LSize = LStream.Size();
    // A body is either empty or starts with a two-byte code, so a single byte can be neither.
    if (LSize == 1) {
        Fail(KCloseProtocolError, RSInvalidCloseLength);
        return;
    }
    if (LSize >= 2) {
        const uint8_t* P = MemoryOf(LStream);
        // High byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
        SetCloseCode((P[0] << 8) | P[1]);
        if (!IsValidCloseCode(CloseCode())) {
            Fail(KCloseProtocolError, RSInvalidCloseCode);
            return;
        }
        if (LSize > 2) {
            TMemoryStream LReason;
            LReason.WriteBuffer(P + 2, LSize - 2);
            String LText;
            // On bad UTF-8, ReadUTF8Text has already failed the connection, so no second, normal
            // disconnect follows.
            if (!ReadUTF8Text(LReason, LText)) return;
            SetCloseReason(LText);
        }
    }
    DoDisconnect(String(), KCloseNormal);
}

void TqzvWSConnection_Base_Net::DeliverPong(TqzvWSMsg& aMessage) {
    // Any pong counts as a sign of life, whether or not it answers a ping.
    SetLastPong(Now());
    TMemoryStream& LStream = aMessage.GetStream();
    // Payloads compare as bytes; a pong no ping awaits is ignored.
    const String LText(reinterpret_cast<const char*>(MemoryOf(LStream)), static_cast<size_t>(LStream.Size()));
    uint64_t LSequence = 0;
    if (GetPingList().MatchPong(LText, &LSequence) == pmMatched) PongMatched(LSequence, LText);
}

//--- UTF-8 ----------------------------------------------------------------------------

bool TqzvWSConnection_Base_Net::IsValidUTF8(TStream& aStream) {
    TIdBytes LHolder;
    const uint8_t* LData;
    size_t LCount;
    // A memory stream is checked in place, without a copy and without moving its position. Other
    // streams are copied from their start and left at their end.
    if (auto* LMemory = dynamic_cast<TCustomMemoryStream*>(&aStream)) {
        LData = static_cast<const uint8_t*>(LMemory->Memory());
        LCount = static_cast<size_t>(LMemory->Size());
    } else {
        LHolder.resize(static_cast<size_t>(aStream.Size()));
        aStream.SetPosition(0);
        if (!LHolder.empty()) aStream.ReadBuffer(LHolder.data(), static_cast<int64_t>(LHolder.size()));
        LData = LHolder.data();
        LCount = LHolder.size();
    }
    TqzvUTF8Validator LCheck;
    // Complete refuses data that is valid so far but stops inside a character.
    return LCheck.Feed(LData, LCount) && LCheck.Complete();
}

bool TqzvWSConnection_Base_Net::ReadUTF8Text(TStream& aStream, String& aText) {
    if (!IsValidUTF8(aStream)) return Fail(KCloseInvalidData, RSInvalidUTF8);
    aStream.SetPosition(0);
    // Sized only after the check, so a refused stream leaves aText as the caller had it.
    aText.assign(static_cast<size_t>(aStream.Size()), '\0');
    if (!aText.empty()) aStream.ReadBuffer(aText.data(), static_cast<int64_t>(aText.size()));
    return true;
}

//--- Hixie-76, raw TCP, RFC 8441 ------------------------------------------------------------

void TqzvWSConnection_Base_Net::ReadHixie76Frame() {
    TIdBytes LIn;
    int32_t N = GetAvailableBytes();
    ReadBytes(LIn, N);
    // A handler called below may disconnect; the rest of the bytes taken is then dropped.
    for (int32_t I = 0; I < N && !Disconnected(); ++I) {
        const uint8_t B = LIn[static_cast<size_t>(I)];
        // Kept in the object, because the 0xFF and the byte after it may come in different reads.
        if (FHixieClosing) {
            // FF 00 is the closing handshake; it is answered in kind.
            FHixieClosing = false;
            if (B == 0x00) WriteHixie76Frame(String(), opClose);
            continue;
        }
        // Between frames 0x00 opens a text, 0xFF may begin the closing pair, and other bytes are
        // skipped.
        if (FState == 0) {
            if (B == 0x00) {
                FState = 1;
                FStream = MakeOwned<TMemoryStream>();
            } else if (B == 0xFF) {
                FHixieClosing = true;
            }
            continue;
        }
        // Inside a text frame: up to its FF.
        const uint8_t* LStart = LIn.data() + I;
        const uint8_t* LEnd = LIn.data() + N;
        const uint8_t* LFF = std::find(LStart, LEnd, uint8_t{0xFF});
        // The run up to the 0xFF is copied in one go: 00 48 69 FF delivers "Hi".
        FStream->WriteBuffer(LStart, LFF - LStart);
        I += static_cast<int32_t>(LFF - LStart);
        if (MaxMessageSize() > 0 && FStream->Size() > MaxMessageSize()) {
            Fail(KCloseTooBig, Format(RSMessageTooBig, {MaxMessageSize()}));
            return;
        }
        // No end yet: the part stays in FStream with FState at 1, and the next read continues it.
        if (LFF == LEnd) return;
        // Moved out and the state reset before the event, so a handler that raises leaves the
        // reader between frames.
        TOwned<TMemoryStream> LFrame = std::move(FStream);
        FState = 0;
        DoMessage(UTF8BytesToText(TIdBytes(MemoryOf(*LFrame), MemoryOf(*LFrame) + LFrame->Size())));
    }
}

void TqzvWSConnection_Base_Net::DeliverRaw(TMemoryStream& aStream) {
    aStream.SetPosition(0);
    DoBinary(aStream);
}

void TqzvWSConnection_Base_Net::ReadRawTCPData() {
    TqzvWSMsg& M = DataMessage();
    TIdBytes LIn;
    int32_t N = GetAvailableBytes();
    ReadBytes(LIn, N);
    if (N == 0) return;
    const TIdBytes& LEnd = TCPEndOfFrame();
    const size_t L = LEnd.size();
    const int64_t LMax = MaxMessageSize();
    switch (TCPEndOfFrameScanBuffer()) {
        case eofScanNone: {
            // Without scanning, whatever was buffered at this moment is one message, however the
            // peer split its sends.
            TBytesStream LMessage(std::move(LIn));
            DeliverRaw(LMessage);
            return;
        }
        case eofScanLatestBytes: {
            TMemoryStream& LStream = M.GetStream();
            LStream.Seek(0, soEnd);
            LStream.WriteBuffer(LIn.data(), N);
            // The latest bytes received, also when the terminator came in
            // two reads.
            const size_t LSize = static_cast<size_t>(LStream.Size());
            // Only the end is compared. With CR LF as terminator, "a", CR LF, "b" stays buffered;
            // once another CR LF arrives, all of it goes out as one message, terminators included.
            if (L > 0 && LSize >= L && std::memcmp(MemoryOf(LStream) + LSize - L, LEnd.data(), L) == 0) {
                TOwned<TMemoryStream> LMessage(new TMemoryStream());
                LMessage->WriteBuffer(LStream.Memory(), LStream.Size());
                // Emptied before delivery, so the next message starts clean even when the handler
                // raises.
                M.Clear();
                DeliverRaw(*LMessage);
                return;
            }
            if (LMax > 0 && static_cast<int64_t>(LSize) > LMax) Fail(KCloseTooBig, Format(RSMessageTooBig, {LMax}));
            return;
        }
        case eofScanAllBytes: {
            TIdBytes& LBuffer = M.FReadBuffer;
            LBuffer.insert(LBuffer.end(), LIn.begin(), LIn.end());
            if (L == 0) {
                if (LMax > 0 && static_cast<int64_t>(LBuffer.size()) > LMax)
                    Fail(KCloseTooBig, Format(RSMessageTooBig, {LMax}));
                return;
            }
            // Each byte is looked at once: the scan goes on where it stopped,
            // and the delivered messages leave the buffer in one step.
            size_t LFrom = 0;
            while (!Disconnected()) {
                auto LAt = std::search(LBuffer.begin() + static_cast<std::ptrdiff_t>(std::max(FRawScanFrom, LFrom)),
                                       LBuffer.end(), LEnd.begin(), LEnd.end());
                if (LAt == LBuffer.end()) break;
                // The terminator is part of the delivered message.
                const size_t LStop = static_cast<size_t>(LAt - LBuffer.begin()) + L;
                TBytesStream LMessage(TBytes(LBuffer.begin() + static_cast<std::ptrdiff_t>(LFrom),
                                             LBuffer.begin() + static_cast<std::ptrdiff_t>(LStop)));
                LFrom = LStop;
                FRawScanFrom = LStop;
                DeliverRaw(LMessage);
            }
            LBuffer.erase(LBuffer.begin(), LBuffer.begin() + static_cast<std::ptrdiff_t>(LFrom));
            // Goes back L - 1 bytes, so a terminator split between reads is found: with CR LF and
            // "ab", CR left, 3 - 2 + 1 = 2 is the index of the CR.
            FRawScanFrom = LBuffer.size() >= L ? LBuffer.size() - L + 1 : 0;
            // Checked after the complete messages have left, so the limit applies to the
            // unfinished rest alone.
            if (LMax > 0 && static_cast<int64_t>(LBuffer.size()) > LMax)
                Fail(KCloseTooBig, Format(RSMessageTooBig, {LMax}));
            return;
        }
    }
}

void TqzvWSConnection_Base_Net::DrainRFC8441Data() {
    TIdBytes LIn;
    // Takes all that is buffered, counts it in RecBytes and drops it. Emptying the buffer also
    // shows the read loop that this step made progress.
    int32_t N = GetAvailableBytes();
    ReadBytes(LIn, N);
}

}  // namespace qzv
