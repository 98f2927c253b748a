// The writing half of the wire engine (TqzvWSConnection_Base_Net): RFC 6455
// frames, the close and ping frames, and the writers of the other wire
// forms (Hixie-76, server-sent events, raw TCP).
#include <algorithm>
#include <cstring>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/sockets/qzvIdStack.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Bcrypt.h"
#include "websocket/connection/qzvWSConnection_Base_Net.h"

namespace qzv {

namespace {

// Wire values of TOpcode, in the enumeration's order.
constexpr uint8_t KOpcodeValue[] = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA, 0x0};
constexpr uint8_t KFin = 0x80;
// Same value as KFin but for the second header byte, where it shares the byte with the seven-bit
// length.
constexpr uint8_t KMaskBit = 0x80;

// opContinuation does not count, so the later pieces of a message the caller streams itself stay
// off the compressing path.
bool IsDataOpcode(TOpcode AOpCode) { return AOpCode == opText || AOpCode == opBinary; }

// Socket errors after which the peer is gone: network reset, connection
// aborted, connection reset by peer.
bool PeerIsGone(int32_t AError) { return AError == 10052 || AError == 10053 || AError == 10054; }

// The bytes of a stream from its start: read in place from a memory
// stream, else copied into AHolder.
std::pair<const uint8_t*, size_t> StreamBytes(TStream& AStream, TIdBytes& AHolder) {
    // The pair points into the stream's own memory, or into AHolder further down. Either one has
    // to stay alive and unchanged while the pair is in use.
    if (auto* LMemory = dynamic_cast<TCustomMemoryStream*>(&AStream))
        return {static_cast<const uint8_t*>(LMemory->Memory()), static_cast<size_t>(LMemory->Size())};
    AHolder.resize(static_cast<size_t>(AStream.Size()));
    AStream.SetPosition(0);
    if (!AHolder.empty()) AStream.ReadBuffer(AHolder.data(), static_cast<int64_t>(AHolder.size()));
    return {AHolder.data(), AHolder.size()};
}

// Masking keys come from the system's strong source, drawn in blocks so
// that a frame costs no system call of its own.
class TMaskSource {
public:
    // One pool of 256 bytes serves 64 keys. Bytes handed out are not used again, because FUsed
    // moves on by four with every key.
    void Next(uint8_t AMask[4]) {
        if (FUsed + 4 > sizeof(FPool)) Refill();
        std::memcpy(AMask, FPool + FUsed, 4);
        FUsed += 4;
    }

private:
    void Refill() {
        if (!win::BCRYPT_SUCCESS(win::BCryptGenRandom(nullptr, FPool, sizeof(FPool),
                                                      win::BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw TqzvWSException("The system's random source failed");
        // Reached only after a successful draw. When the source fails, FUsed stays at the pool's
        // end, so the next call tries a refill again instead of handing out old bytes.
        FUsed = 0;
    }
    uint8_t FPool[256];
    // Starts as used up, so the first Next fills the pool before reading from it.
    size_t FUsed = sizeof(FPool);
};

// The lines of a text, cut at CR LF, LF or CR.
std::vector<String> LinesOf(const String& AText) {
    std::vector<String> L;
    size_t LStart = 0;
    for (size_t I = 0; I < AText.size(); ++I) {
        if (AText[I] != '\r' && AText[I] != '\n') continue;
        L.push_back(AText.substr(LStart, I - LStart));
        // Steps over the LF of a CR LF pair, which would otherwise count as a second, empty line.
        if (AText[I] == '\r' && I + 1 < AText.size() && AText[I + 1] == '\n') ++I;
        LStart = I + 1;
    }
    // The rest is added even when it is empty: an empty text gives one empty line, and "a\n" gives
    // "a" and "".
    L.push_back(AText.substr(LStart));
    return L;
}

// A line of an event that names its field itself (the names are
// case-sensitive, as an EventSource reads them).
bool IsSSEFieldLine(const String& ALine) {
    for (const char* LName : {"data:", "event:", "id:", "retry:"}) {
        if (ALine.compare(0, std::strlen(LName), LName) == 0) return true;
    }
    return false;
}

// The closing blank line ends the HTTP header, so the first event's bytes can follow directly in
// the same write.
constexpr const char* KSSEHeader =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
    "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
    "Pragma: no-cache\r\n"
    "Connection: close\r\n"
    "\r\n";

}  // namespace

//--- Frame building ------------------------------------------------------------

uint8_t TqzvWSConnection_Base_Net::GetFrameHeaderByte(TOpcode aOpCode, bool aMoreFragments, bool aCompressed) {
    // The table is indexed by the enumeration, so the two must keep the same order. A final text
    // frame gives 0x01 | 0x80 = 0x81, and with the compression bit 0x40 it becomes 0xC1; a first
    // text fragment without compression stays 0x01.
    uint8_t LByte = KOpcodeValue[aOpCode];
    if (!aMoreFragments) LByte |= KFin;
    if (aCompressed) Extensions().EncodeHeader(LByte);
    return LByte;
}

// Uses the shortest of the three length forms. 125 fits the byte itself; 300 gives 126, 01 2C;
// 70000 gives 127, 00 00 00 00 00 01 11 70. The mask bit goes on the first of these bytes in each
// form.
void TqzvWSConnection_Base_Net::EncodeFrameLength(TIdBytes& aHeader, uint64_t aLength) {
    const uint8_t LMask = Masked() ? KMaskBit : 0;
    if (aLength < 126) {
        aHeader.push_back(static_cast<uint8_t>(aLength) | LMask);
        return;
    }
    const int LBytes = aLength <= 0xFFFF ? 2 : 8;
    aHeader.push_back((LBytes == 2 ? 126 : 127) | LMask);
    // Most significant byte first, the network order the frame format asks for.
    for (int I = LBytes - 1; I >= 0; --I) aHeader.push_back(static_cast<uint8_t>(aLength >> (8 * I)));
}

void TqzvWSConnection_Base_Net::GetFrameMask(uint8_t aMask[4]) {
    // Each thread has its own pool, so drawing a key needs no lock and two threads cannot take the
    // same bytes from one pool.
    thread_local TMaskSource LSource;
    LSource.Next(aMask);
}

// XORs the data in place, so a second run with the same key and offset restores it. aOffset is the
// position of aData[0] within the payload: with offset 3 the first byte takes aMask[3] and the
// next one aMask[0].
void TqzvWSConnection_Base_Net::MaskFrameData(uint8_t* aData, size_t aCount, const uint8_t aMask[4],
                                              size_t aOffset) {
    size_t I = 0;
    // Byte by byte up to a key boundary, then eight bytes at a time.
    for (; I < aCount && ((aOffset + I) & 3) != 0; ++I) aData[I] ^= aMask[(aOffset + I) & 3];
    if (aCount - I >= 8) {
        uint32_t LKey32;
        std::memcpy(&LKey32, aMask, 4);
        const uint64_t LKey = (uint64_t{LKey32} << 32) | LKey32;
        for (; I + 8 <= aCount; I += 8) {
            uint64_t LWord;
            std::memcpy(&LWord, aData + I, 8);
            LWord ^= LKey;
            std::memcpy(aData + I, &LWord, 8);
        }
    }
    // The last bytes, fewer than eight, or those of a payload too short for the word loop.
    for (; I < aCount; ++I) aData[I] ^= aMask[(aOffset + I) & 3];
}

TIdBytes TqzvWSConnection_Base_Net::BuildFrame(TOpcode aOpCode, bool aMoreFragments, bool aCompressed,
                                               const uint8_t* aPayload, size_t aLength) {
    TIdBytes LFrame;
    // 14 is the largest header: two bytes, eight of extended length and four of masking key. The
    // inserts below therefore need no reallocation.
    LFrame.reserve(14 + aLength);
    LFrame.push_back(GetFrameHeaderByte(aOpCode, aMoreFragments, aCompressed));
    EncodeFrameLength(LFrame, aLength);
    if (!Masked()) {
        LFrame.insert(LFrame.end(), aPayload, aPayload + aLength);
        return LFrame;
    }
    // A new key for every frame, as RFC 6455 requires; it travels in clear between the length and
    // the payload.
    uint8_t LMask[4];
    GetFrameMask(LMask);
    LFrame.insert(LFrame.end(), LMask, LMask + 4);
    // Masking starts behind the key and works on the frame's copy, so the caller's payload stays
    // as it was.
    const size_t LAt = LFrame.size();
    LFrame.insert(LFrame.end(), aPayload, aPayload + aLength);
    MaskFrameData(LFrame.data() + LAt, aLength, LMask);
    return LFrame;
}

//--- Writing under the lock -------------------------------------------------------

void TqzvWSConnection_Base_Net::WriteLocked(const std::function<void()>& AWrite, bool AWrapErrors) {
    // WriteMessage already holds this lock when its frames arrive here, so the lock must allow the
    // same thread to enter again.
    TqzvWSConnectionLock L(*this);
    bool LOpen = false;
    try {
        WriteBufferOpen();
        // True only between a successful open and the end of the flush. A failed open is thus not
        // closed, and a close that fails is not tried a second time.
        LOpen = true;
        AWrite();
        WriteBufferFlush();
        LOpen = false;
        WriteBufferClose();
    } catch (const Exception& E) {
        if (LOpen) {
            try {
                WriteBufferClose();
            } catch (...) {
                // The write failed already; that is the error to report.
            }
        }
        // Rethrows the original exception with its type; the disconnected flag is left alone on
        // this path.
        if (!AWrapErrors) throw;
        // Has to happen before the throw below, which replaces the socket error and with it the
        // error code.
        if (const auto* LSocket = dynamic_cast<const EIdSocketError*>(&E)) {
            if (PeerIsGone(LSocket->LastError())) FlagDisconnected(true);
        }
        throw TqzvWSException(Format(RSErrorWritingMessage, {E.Message()}));
    }
}

void TqzvWSConnection_Base_Net::WriteFrameBytes(const TIdBytes& aFrame) {
    WriteLocked([&] { WriteBytes(aFrame); }, true);
}

void TqzvWSConnection_Base_Net::WriteMessage(TStream& aStream, TOpcode aOpCode, bool aContinue, int32_t aSize) {
    TqzvWSConnectionLock L(*this);
    TIdBytes LHolder;
    // Taken from the stream's start whatever its position. LData may point into LHolder, which is
    // why LHolder lives as long as the function.
    auto [LData, LCount] = StreamBytes(aStream, LHolder);
    // A message the caller began itself goes as it is. Deflate-frame
    // peers inflate every frame on its own, so a message that will be cut
    // goes uncompressed to them.
    const bool LCut = aSize > 0 && LCount > static_cast<size_t>(aSize);
    const bool LCompress = !aContinue && Extensions().Compression() &&
                           !(LCut && !Extensions().PerMessage_Deflate().Active());
    TMemoryStream LWire;
    bool LCompressed = false;
    if (LCompress) {
        // A false result only keeps the compression bit off. The payload is taken from LWire
        // either way, so LWire must hold the message in both cases.
        LCompressed = DeflateMessage(aStream, LWire);
        LData = static_cast<const uint8_t*>(LWire.Memory());
        LCount = static_cast<size_t>(LWire.Size());
    }
    // The cut applies to the bytes that go out, after compression. 10000 uncompressed bytes with a
    // size of 4096 leave as 4096, 4096 and 1808; if they deflate to 3000, one frame is enough. A
    // size of zero or less means no cut.
    const size_t LPiece = aSize > 0 ? static_cast<size_t>(aSize) : LCount;
    // Every frame of the message within this hold of the lock, so that the
    // compression history follows the wire's order.
    size_t LAt = 0;
    // The test stands at the end so that an empty message still sends its one, empty frame.
    do {
        const size_t N = std::min(LPiece, LCount - LAt);
        const bool LFirst = LAt == 0;
        const bool LMore = LAt + N < LCount;
        // Only the first frame names the message's type. When the caller began the message itself,
        // even the first frame here is a continuation, and the last one finishes that message.
        const TOpcode LOpCode = LFirst && !aContinue ? aOpCode : opContinuation;
        // The compression bit belongs to the message's first frame alone, by RFC 7692;
        // continuations go without it.
        WriteFrameBytes(BuildFrame(LOpCode, LMore, LFirst && LCompressed, LData + LAt, N));
        LAt += N;
    } while (LAt < LCount);
}

//--- Frame writers ----------------------------------------------------------------

void TqzvWSConnection_Base_Net::WriteTextFrame(const String& aText, TOpcode aOpCode, bool aMoreFragments) {
    const auto* LBytes = reinterpret_cast<const uint8_t*>(aText.data());
    // Only a complete text or binary message is compressed. Control frames and streamed pieces
    // take the plain path below.
    if (IsDataOpcode(aOpCode) && !aMoreFragments && Extensions().Compression()) {
        TBytesStream LStream(TBytes(LBytes, LBytes + aText.size()));
        WriteMessage(LStream, aOpCode, false, 0);
        return;
    }
    WriteFrameBytes(BuildFrame(aOpCode, aMoreFragments, false, LBytes, aText.size()));
}

void TqzvWSConnection_Base_Net::WriteStreamFrame(TStream& aStream, TOpcode aOpCode, bool aMoreFragments) {
    // No test for compression is needed here, since WriteMessage makes it and sends one plain
    // frame without it.
    if (IsDataOpcode(aOpCode) && !aMoreFragments) {
        WriteMessage(aStream, aOpCode, false, 0);
        return;
    }
    TIdBytes LHolder;
    auto [LData, LCount] = StreamBytes(aStream, LHolder);
    WriteFrameBytes(BuildFrame(aOpCode, aMoreFragments, false, LData, LCount));
}

void TqzvWSConnection_Base_Net::WriteTextFragmented(const String& aText, TOpcode aOpCode, bool aContinue,
                                                    int32_t aSize) {
    const auto* LBytes = reinterpret_cast<const uint8_t*>(aText.data());
    TBytesStream LStream(TBytes(LBytes, LBytes + aText.size()));
    WriteStreamFragmented(LStream, aOpCode, aContinue, aSize);
}

void TqzvWSConnection_Base_Net::WriteStreamFragmented(TStream& aStream, TOpcode aOpCode, bool aContinue,
                                                      int32_t aSize) {
    WriteMessage(aStream, aOpCode, aContinue, aSize);
}

void TqzvWSConnection_Base_Net::WriteHixie76Frame(const String& aText, TOpcode aOpCode) {
    TIdBytes LFrame;
    // This form carries no length: "hi" goes as 00 68 69 FF, and the reader looks for the FF, a
    // byte that valid UTF-8 does not contain. Opcodes other than text and close write nothing.
    if (aOpCode == opText) {
        LFrame.reserve(aText.size() + 2);
        LFrame.push_back(0x00);
        LFrame.insert(LFrame.end(), aText.begin(), aText.end());
        LFrame.push_back(0xFF);
    } else if (aOpCode == opClose) {
        LFrame = {0xFF, 0x00};
    } else {
        return;
    }
    WriteLocked([&] { WriteBytes(LFrame); }, false);
}

//--- Dispatch --------------------------------------------------------------------

void TqzvWSConnection_Base_Net::DoWriteText(const String& aText, int32_t aSize, TwsStreaming aStreaming) {
    // Text offered after the close frame is dropped without an error, since no data may follow
    // that frame.
    if (!Enabled() || CloseFrameSent()) return;
    switch (Transport()) {
        case trpSSE: WriteSSEEvent(aText); return;
        case trpTCP: WriteRawText(aText); return;
        default: break;
    }
    // Checked after the transport, because server-sent events and raw TCP have their own form
    // whatever the specification says.
    if (Specification() == spHixie76) {
        WriteHixie76Frame(aText, opText);
        return;
    }
    if (Specification() != spRFC6455) return;
    // aSize counts bytes, not characters. A text of exactly aSize bytes still goes as one frame.
    WriteStreamingPiece(
        opText, aSize <= 0 || aText.size() <= static_cast<size_t>(aSize), aStreaming,
        [&](TOpcode AOpCode, bool AMore) { WriteTextFrame(aText, AOpCode, AMore); },
        [&](bool AContinue) { WriteTextFragmented(aText, opText, AContinue, aSize); });
}

void TqzvWSConnection_Base_Net::DoWriteBinary(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
    if (!Enabled() || CloseFrameSent()) return;
    // Raw TCP takes neither aSize nor aStreaming into account; the stream goes out in one write.
    if (Transport() == trpTCP) {
        WriteRawStream(aStream);
        return;
    }
    // Server-sent events and Hixie-76 carry text only.
    if (Transport() == trpSSE || Specification() != spRFC6455) return;
    WriteStreamingPiece(
        opBinary, aSize <= 0 || aStream.Size() <= aSize, aStreaming,
        [&](TOpcode AOpCode, bool AMore) { WriteStreamFrame(aStream, AOpCode, AMore); },
        [&](bool AContinue) { WriteStreamFragmented(aStream, opBinary, AContinue, aSize); });
}

void TqzvWSConnection_Base_Net::WriteStreamingPiece(TOpcode aOpCode, bool aWhole, TwsStreaming aStreaming,
                                                    const std::function<void(TOpcode, bool)>& AFrame,
                                                    const std::function<void(bool)>& AFragmented) {
    // A message streamed as first, continue, last starts its frames with 0x01, 0x00 and 0x80 for
    // text: only the first names the type, only the last sets the final bit. aSize cuts nothing in
    // these three cases, where each piece is one frame. It counts just for stmNone and
    // stmContinueAndLast, which finish the message in the same call.
    switch (aStreaming) {
        case stmNone:
            if (aWhole)
                AFrame(aOpCode, false);
            else
                AFragmented(false);
            break;
        case stmFirst: AFrame(aOpCode, true); break;
        case stmContinue: AFrame(opContinuation, true); break;
        case stmLast: AFrame(opContinuation, false); break;
        case stmContinueAndLast:
            if (aWhole)
                AFrame(opContinuation, false);
            else
                AFragmented(true);
            break;
    }
}

//--- Close and ping ----------------------------------------------------------------

bool TqzvWSConnection_Base_Net::SendsWebSocketFrames() const {
    const TwsTransport LTransport = Transport();
    return LTransport == trpRFC6455 || LTransport == trpFlash || LTransport == trpRFC8441;
}

void TqzvWSConnection_Base_Net::SendCloseFrame(int32_t aCloseCode) {
    // The inherited part and the clearing of the input run on every transport, and again on a
    // repeated call; only the frame itself is limited below.
    TqzvWSConnection::SendCloseFrame(aCloseCode);
    ClearInputBuffer();
    if (!SendsWebSocketFrames()) return;
    // The close frame is the last one: a second is never sent.
    if (FCloseFrameSent.exchange(true, std::memory_order_acq_rel)) return;
    // Most significant byte first: 1000 is 0x03E8 and goes as 03 E8. The sent flag is already set
    // at this point, so DoWriteText and DoWriteBinary stop taking messages before the frame is
    // written.
    uint8_t LPayload[2] = {static_cast<uint8_t>(aCloseCode >> 8), static_cast<uint8_t>(aCloseCode)};
    // A negative code means no status: the frame goes with an empty payload and the two bytes
    // above are ignored.
    WriteFrameBytes(BuildFrame(opClose, false, false, LPayload, aCloseCode >= 0 ? 2 : 0));
}

void TqzvWSConnection_Base_Net::SendPing(const String& aText) {
    // Runs on every transport, but the sequence is used only for the ping list of the frame
    // transports.
    const uint64_t LSequence = StampPing();
    switch (Transport()) {
        case trpRFC6455:
        case trpFlash:
        case trpRFC8441:
            // RFC 6455 limits control payloads and forbids fragmenting them, so a long text cannot
            // be split. The test precedes the one for a sent close frame, so such a text throws
            // even then.
            if (aText.size() > static_cast<size_t>(KMaxControlPayload)) throw TqzvWSException(RSControlTooLong);
            if (CloseFrameSent()) return;
            // Listed before the frame is written; in the other order a quick pong could arrive
            // before its ping is known.
            GetPingList().AddPing(aText, Now(), LSequence);
            WriteTextFrame(aText, opPing, false);
            break;
        // Both lines name their field, so WriteSSEEvent passes them on as they are. Further lines
        // in aText get their own "data: ".
        case trpSSE: WriteSSEEvent("event: Ping\ndata: " + aText); break;
        case trpTCP: WriteRawText(aText); break;
        case trpHTTP2: SendHTTP2Ping(); break;
        default: break;
    }
}

// opPong is no data opcode, so the payload goes back uncompressed in a single frame, as a control
// frame must.
void TqzvWSConnection_Base_Net::WritePong(TStream& aPayload) { WriteStreamFrame(aPayload, opPong, false); }

//--- Server-sent events and raw TCP ---------------------------------------------

void TqzvWSConnection_Base_Net::WriteSSEEvent(const String& aText) {
    // "a\nid: 7" becomes "data: a", "id: 7" and a blank line, which ends the event. Empty lines
    // inside the text turn into "data: " lines, so they cannot end it early.
    String LEvent;
    for (const String& LLine : LinesOf(aText)) {
        if (!IsSSEFieldLine(LLine)) LEvent += "data: ";
        LEvent += LLine;
        LEvent += "\r\n";
    }
    LEvent += "\r\n";
    WriteLocked(
        [&] {
            // The first event in the order of the wire takes the header.
            TIdBytes LBytes;
            // Header and event go out in one write under the lock, so no other event can get
            // between them.
            if (!FSSEHeaderSent.exchange(true, std::memory_order_acq_rel))
                LBytes.assign(KSSEHeader, KSSEHeader + std::strlen(KSSEHeader));
            LBytes.insert(LBytes.end(), LEvent.begin(), LEvent.end());
            WriteBytes(LBytes);
        },
        false);
}

void TqzvWSConnection_Base_Net::WriteHTTPTextResponse(const String& aText, const String& aContentType,
                                                      int32_t aStreamIdentifier, TStrings* aHeaders) {
    auto LBody = MakeOwned<TqzvStringStream>(aText);
    // release gives up ownership here; the stream is no longer freed by LBody.
    WriteHTTPResponse(LBody.release(), aContentType, aStreamIdentifier, aHeaders);
}

void TqzvWSConnection_Base_Net::WriteRawText(const String& aText) {
    // No framing is added, so the receiver sees a plain byte stream without message boundaries.
    WriteLocked([&] { WriteBytes(TIdBytes(aText.begin(), aText.end())); }, false);
}

void TqzvWSConnection_Base_Net::WriteRawStream(TStream& aStream) {
    TIdBytes LHolder;
    const auto [LData, LCount] = StreamBytes(aStream, LHolder);
    // The copy is made before the lock is taken, which keeps it out of the time other writers
    // wait.
    const TIdBytes LBytes(LData, LData + LCount);
    WriteLocked([&] { WriteBytes(LBytes); }, false);
}

}  // namespace qzv
