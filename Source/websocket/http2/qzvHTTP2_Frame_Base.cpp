/*
 * Turns HTTP/2 frames from received octets into objects and back. On reading, the flags are taken
 * first, DoCheckPayload tests the payload's size and padding against them, and DoReadPayload then
 * takes the payload apart without testing it again, so that order has to be kept. On writing,
 * payloads go through EmitFrames, or through EmitHeaderBlock when they carry headers; both cut
 * them into frames and pass those on in one buffer. Header blocks run through an HPACK coder whose
 * state lasts from block to block, so they have to be decoded as they arrive and sent as they were
 * encoded.
 */
#include "websocket/http2/qzvHTTP2_Frame_Base.h"

#include <algorithm>
#include <cstring>

#include "foundation/text/qzvIdHeaderList.h"

namespace qzv {

namespace {

// Does not return, so the code after a failed check can count on the rule that was tested.
[[noreturn]] void ProtocolError(const String& aMessage) {
    throw TqzvHTTP2Exception(h2erPROTOCOL_ERROR, aMessage);
}

[[noreturn]] void FrameSizeError(const String& aMessage) {
    throw TqzvHTTP2Exception(h2erFRAME_SIZE_ERROR, aMessage);
}

// The padding rule of DATA, HEADERS and PUSH_PROMISE: the pad length octet
// and the padding lie inside the payload.
void CheckPadding(bool aPadded, const TIdBytes& aBytes) {
    // The pad length octet takes one place itself, so a pad length equal to the payload size
    // already fails. In a payload of 5 octets, 4 is the largest that passes, and it leaves no
    // data. UnpaddedEnd subtracts without testing and depends on this.
    if (aPadded && (aBytes.empty() || aBytes[0] >= aBytes.size())) ProtocolError(RSHTTP2PaddingInvalid);
}

// The octets of the payload after the pad length octet, before the padding.
size_t UnpaddedEnd(bool aPadded, const TIdBytes& aBytes) { return aPadded ? aBytes.size() - aBytes[0] : aBytes.size(); }

// Network byte order. The octets are widened to unsigned before the shift, so a first octet of
// 0x80 or more does not run into a sign bit. Four octets must be there; the size checks of the
// callers see to that.
inline uint32_t Read32(const uint8_t* aBytes) {
    return (uint32_t(aBytes[0]) << 24) | (uint32_t(aBytes[1]) << 16) | (uint32_t(aBytes[2]) << 8) | aBytes[3];
}

inline void Write32(uint8_t* aOut, uint32_t aValue) {
    aOut[0] = static_cast<uint8_t>(aValue >> 24);
    aOut[1] = static_cast<uint8_t>(aValue >> 16);
    aOut[2] = static_cast<uint8_t>(aValue >> 8);
    aOut[3] = static_cast<uint8_t>(aValue);
}

TIdBytes Payload32(uint32_t aValue) {
    TIdBytes LPayload(4);
    Write32(LPayload.data(), aValue);
    return LPayload;
}

String LineValue(const TStrings& aHeaders, const char* aName) { return aHeaders.Values(aName); }

// tchar of RFC 9110 section 5.6.2.
bool IsTokenChar(unsigned char C) {
    if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return true;
    // strchr also finds the terminating zero of its string, so a NUL octet would pass as a token
    // character without the second test.
    return std::strchr("!#$%&'*+-.^_`|~", C) != nullptr && C != 0;
}

// Fields that HTTP/2 forbids because they belong to a single HTTP/1.1 connection. They are listed
// in lower case; a name with capitals is refused by a later test of its own.
const char* const KConnectionFields[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                         "upgrade"};
// ValidateHeaderBlock uses these lists both ways: each name in the list must be present, and no
// other pseudo-header may be.
const char* const KRequestPseudoHeaders[] = {":method", ":scheme", ":path", ":authority"};
const char* const KResponsePseudoHeaders[] = {":status"};

}  // namespace

//--- Frame header ---------------------------------------------------------------------

TqzvHTTP2_FrameHeader ReadFrameHeader(const uint8_t* aHeader) {
    TqzvHTTP2_FrameHeader H;
    // The length has 24 bits, high octet first: 00 40 00 gives 16384. The top bit of the stream
    // identifier is reserved and is masked off, so the identifier is never negative.
    H.Length = (int32_t(aHeader[0]) << 16) | (int32_t(aHeader[1]) << 8) | aHeader[2];
    H.TypeCode = aHeader[3];
    H.Flags = aHeader[4];
    H.StreamIdentifier = static_cast<int32_t>(Read32(aHeader + 5) & 0x7FFFFFFFu);
    return H;
}

void WriteFrameHeader(uint8_t* aOut, int32_t aLength, Th2FrameType aFrameType, uint8_t aFlags,
                      int32_t aStreamIdentifier) {
    // Only the low 24 bits of the length are written, so a longer payload has to be cut up before
    // this call, as EmitFrames and EmitHeaderBlock do.
    aOut[0] = static_cast<uint8_t>(aLength >> 16);
    aOut[1] = static_cast<uint8_t>(aLength >> 8);
    aOut[2] = static_cast<uint8_t>(aLength);
    aOut[3] = static_cast<uint8_t>(aFrameType);
    aOut[4] = aFlags;
    Write32(aOut + 5, static_cast<uint32_t>(aStreamIdentifier) & 0x7FFFFFFFu);
}

//--- TqzvHTTP2_Frame_Base -----------------------------------------------------------------

void TqzvHTTP2_Frame_Base::Assign(const TPersistent& aSource) {
    // A source that is no frame at all goes on to TPersistent. The send position FOffset is not
    // copied. The derived versions follow the same pattern, but copy their own fields only when
    // the source has exactly their kind, and otherwise leave the work to their base.
    const auto* LSource = dynamic_cast<const TqzvHTTP2_Frame_Base*>(&aSource);
    if (!LSource) {
        TPersistent::Assign(aSource);
        return;
    }
    FFrameRole = LSource->FFrameRole;
    FStreamIdentifier = LSource->FStreamIdentifier;
    FFrameLength = LSource->FFrameLength;
}

int32_t TqzvHTTP2_Frame_Base::EmitFrames(Th2FrameType aFrameType, uint8_t aLastFlags, uint8_t aOtherFlags,
                                         int32_t aStreamIdentifier, const TIdBytes& aPayload, int32_t aLimit) {
    // Sends aPayload from FOffset on and returns the octets left over. Only DATA keeps its
    // position between calls, so that a body stopped by flow control goes on where it ended. With
    // a limit of 20000, a payload of 50000 and frames of at most 16384, it sends 16384 and 3616
    // octets, returns 30000, and the next call starts at 20000.
    if (aFrameType != h2ftDATA || FOffset < 0) FOffset = 0;
    if (static_cast<size_t>(FOffset) > aPayload.size()) FOffset = static_cast<int32_t>(aPayload.size());
    int64_t LRemaining = static_cast<int64_t>(aPayload.size()) - FOffset;
    int64_t LBudget = aLimit > 0 ? std::min<int64_t>(aLimit, LRemaining) : std::min<int64_t>(LRemaining, KqzvHTTP2MaxFramePayload);
    // One more than the full frames, so the reserve is enough when a shorter frame follows. For an
    // exact multiple it is one header too many, which costs a little room and changes nothing in
    // the output.
    const int64_t LFrames = LBudget / KqzvHTTP2MaxFramePayload + 1;
    TIdBytes LOut;
    LOut.reserve(static_cast<size_t>(LBudget + LFrames * KqzvHTTP2FrameHeaderSize));
    // The body runs at least once, so an empty payload still gives a frame, such as a DATA frame
    // that only carries END_STREAM. A limit of 0 does not mean that nothing may be sent: it gives
    // exactly one frame, which is what the control frames ask for.
    do {
        int64_t LChunk = std::min<int64_t>(LRemaining, KqzvHTTP2MaxFramePayload);
        if (aLimit > 0) {
            LChunk = std::min<int64_t>(LChunk, aLimit);
            aLimit -= static_cast<int32_t>(LChunk);
        }
        // Has to come before the header is written, because the flags depend on what is left:
        // aLastFlags go only on the frame that carries the final octet, so a body cut short by the
        // limit does not end its stream.
        LRemaining -= LChunk;
        const size_t LAt = LOut.size();
        LOut.resize(LAt + KqzvHTTP2FrameHeaderSize + static_cast<size_t>(LChunk));
        WriteFrameHeader(LOut.data() + LAt, static_cast<int32_t>(LChunk), aFrameType,
                         LRemaining > 0 ? aOtherFlags : aLastFlags, aStreamIdentifier);
        if (LChunk > 0)
            std::memcpy(LOut.data() + LAt + KqzvHTTP2FrameHeaderSize, aPayload.data() + FOffset,
                        static_cast<size_t>(LChunk));
        FOffset += static_cast<int32_t>(LChunk);
    } while (LRemaining > 0 && aLimit > 0);
    FireWriteBytes(LOut);
    return static_cast<int32_t>(LRemaining);
}

void TqzvHTTP2_Frame_Base::EmitHeaderBlock(Th2FrameType aFrameType, uint8_t aFlags, bool aEndHeaders,
                                           int32_t aStreamIdentifier, const TIdBytes& aPrefix,
                                           const TIdBytes& aBlock) {
    const size_t LTotal = aPrefix.size() + aBlock.size();
    // Rounding up would give 0 frames for an empty block, yet one frame must still go out. With
    // frames of at most 16384, a prefix of 4 and a block of 20000 make 2 frames, of 16384 and 3620
    // octets.
    const size_t LFrames = LTotal <= size_t(KqzvHTTP2MaxFramePayload)
                               ? 1
                               : (LTotal + KqzvHTTP2MaxFramePayload - 1) / KqzvHTTP2MaxFramePayload;
    TIdBytes LOut(LTotal + LFrames * KqzvHTTP2FrameHeaderSize);
    uint8_t* P = LOut.data();
    size_t LSent = 0;
    for (size_t F = 0; F < LFrames; ++F) {
        const size_t LChunk = std::min<size_t>(LTotal - LSent, KqzvHTTP2MaxFramePayload);
        const bool LLast = F + 1 == LFrames;
        // END_HEADERS belongs on the last frame of the sequence, while the caller's flags, such as
        // END_STREAM, belong on the first, since CONTINUATION does not define them. When
        // everything fits in one frame, it carries both.
        uint8_t LFlags = (LLast && aEndHeaders) ? KqzvHTTP2FlagEndHeaders : 0;
        if (F == 0) LFlags |= aFlags;
        WriteFrameHeader(P, static_cast<int32_t>(LChunk), F == 0 ? aFrameType : h2ftCONTINUATION, LFlags,
                         aStreamIdentifier);
        P += KqzvHTTP2FrameHeaderSize;
        // The prefix only ever lies in the first frame.
        for (size_t LEnd = LSent + LChunk; LSent < LEnd;) {
            if (LSent < aPrefix.size()) {
                *P++ = aPrefix[LSent++];
            } else {
                // LSent counts prefix and block together, so the place in the block is LSent less
                // the prefix size. In the first frame of a PUSH_PROMISE the copy thus starts at
                // block octet 0, after 4 octets of prefix.
                const size_t N = LEnd - LSent;
                std::memcpy(P, aBlock.data() + (LSent - aPrefix.size()), N);
                P += N;
                LSent += N;
            }
        }
    }
    FOffset = 0;
    // The whole sequence goes out in one call, so no other frame gets between HEADERS and its
    // CONTINUATION frames, which the protocol forbids.
    FireWriteBytes(LOut);
}

//--- DATA ----------------------------------------------------------------------------------

void TqzvHTTP2_Frame_Data::Assign(const TPersistent& aSource) {
    const auto* LSource = dynamic_cast<const TqzvHTTP2_Frame_Data*>(&aSource);
    if (!LSource) {
        TqzvHTTP2_Frame_Base::Assign(aSource);
        return;
    }
    // Copies flags, stream identifier and data; the role and the pad length stay as they are.
    FEndStream = LSource->FEndStream;
    FPadded = LSource->FPadded;
    SetStreamIdentifier(LSource->StreamIdentifier());
    FData = LSource->FData;
}

void TqzvHTTP2_Frame_Data::SetStream(TStream* aStream) {
    // Copies the whole stream from its start, wherever its position was. A null or empty stream
    // leaves no data but still sets the end mark, so the next EmitData sends an empty frame that
    // closes the stream.
    FData.clear();
    if (aStream && aStream->Size() > 0) {
        FData.resize(static_cast<size_t>(aStream->Size()));
        aStream->SetPosition(0);
        aStream->ReadBuffer(FData.data(), static_cast<int64_t>(FData.size()));
    }
    FEndStream = true;
}

int32_t TqzvHTTP2_Frame_Data::EmitData(int32_t aLimit) {
    // END_STREAM is passed as the flag of the last frame only. The result is what the limit held
    // back; while it is above 0 the stream is still open, and another call has to send the rest.
    return EmitFrames(h2ftDATA, FEndStream ? KqzvHTTP2FlagEndStream : 0, 0, StreamIdentifier(), FData, aLimit);
}

void TqzvHTTP2_Frame_Data::DoClearFlags() {
    FEndStream = false;
    FPadded = false;
}

void TqzvHTTP2_Frame_Data::DoClear() {
    FData.clear();
    FPadLength = 0;
    FStreamIdentifierRequest = 0;
}

void TqzvHTTP2_Frame_Data::DoReadFlags(uint8_t aByte) {
    // These flags decide how the payload is laid out, so they must be set before DoCheckPayload
    // and DoReadPayload run. Other bits are ignored.
    FEndStream = (aByte & KqzvHTTP2FlagEndStream) != 0;
    FPadded = (aByte & KqzvHTTP2FlagPadded) != 0;
}

void TqzvHTTP2_Frame_Data::DoCheckPayload(const TIdBytes& aBytes) { CheckPadding(FPadded, aBytes); }

void TqzvHTTP2_Frame_Data::DoReadPayload(const TIdBytes& aBytes) {
    TqzvHTTP2_Frame_Base::DoReadPayload(aBytes);
    // With padding, the data starts after the pad length octet and stops before the padding. A
    // payload of 10 octets with a pad length of 3 keeps octets 1 to 6, so 6 octets of data.
    const size_t LStart = FPadded ? 1 : 0;
    if (FPadded) FPadLength = aBytes[0];
    FData.assign(aBytes.begin() + static_cast<ptrdiff_t>(LStart),
                 aBytes.begin() + static_cast<ptrdiff_t>(UnpaddedEnd(FPadded, aBytes)));
}

void TqzvHTTP2_Frame_Data::DoWriteBytes() {
    // Writes nothing itself: the frame is handed to the handler, and the octets go out when
    // EmitData is called with the limit that flow control allows. Without a handler the call has
    // no effect.
    if (OnWriteDataFrame) OnWriteDataFrame(this);
}

//--- Header-carrying frames ------------------------------------------------------------------

void TqzvHTTP2_Frame_HPACK_Base::EncodeHeaders(const TStrings& aHeaders, TIdBytes& aBytes) {
    // Lines to send have the form "name: value", unlike received lists, which ValidateHeaderBlock
    // splits at an equals sign. ":path: /a" gives the name ":path" and the value "/a". Lines
    // without such a colon, or without a name, are left out silently. Names are put in lower case,
    // as HTTP/2 demands.
    FFields.clear();
    for (int32_t I = 0; I < aHeaders.Count(); ++I) {
        const String LLine = aHeaders.Strings(I);
        // A pseudo-header's name runs to its second colon.
        const size_t LColon = LLine.find(':', 1);
        if (LLine.empty() || LColon == String::npos) continue;
        String LName = LowerCase(std::string_view(LLine).substr(0, LColon));
        if (LName.empty()) continue;
        const bool LSensitive = LName == "authorization" || LName == "proxy-authorization";
        FFields.emplace_back(std::move(LName), Trim(std::string_view(LLine).substr(LColon + 1)), LSensitive);
    }
    TqzvHTTP2_HPACK& H = Coder();
    const int32_t LMax = H.DynamicTableSize();
    // A table more than 90 percent full is resized to make room. Below its limit it grows to the
    // limit, and at the limit it is halved. With a limit of 4096, more than 3686 octets in use
    // bring it down to 2048, and more than 1843 there take it back to 4096. This has to happen
    // before EncodeBlock, because HPACK allows a size change only at the start of a block.
    if (H.DynamicTableUsedSize() > static_cast<int32_t>(0.9 * LMax))
        H.SetDynamicTableSize(LMax < H.DynamicTableSizeLimit() ? H.DynamicTableSizeLimit()
                                                                : static_cast<int32_t>(0.5 * LMax));
    aBytes.clear();
    H.EncodeBlock(FFields.data(), FFields.size(), aBytes);
    FFields.clear();
}

int32_t TqzvHTTP2_Frame_HPACK_Base::TakeNewStreamIdentifier() {
    // Without a counter, the identifier held from before is returned again.
    if (FStreamIdentifierCounter) FNewStreamIdentifier = FStreamIdentifierCounter->GetNewIdentifier();
    return FNewStreamIdentifier;
}

void TqzvHTTP2_Frame_HPACK_Base::DecodeBlock(const uint8_t* aBlock, size_t aLength, TStrings& aHeaders,
                                             const TqzvHPackFieldCheck& aCheck) {
    Coder().Decode(aBlock, aLength, aHeaders, aCheck);
}

TqzvHTTP2_HPACK& TqzvHTTP2_Frame_HPACK_Base::Coder() const {
    // Encoding and decoding both get their coder here, so a frame object that was not given one
    // raises an error with its class name instead of following a null pointer.
    if (!FHPACK) EInvalidOperation::Toss(ClassName() + " has no HPACK coder");
    return *FHPACK;
}

//--- HEADERS -----------------------------------------------------------------------------------

void TqzvHTTP2_Frame_Headers::Assign(const TPersistent& aSource) {
    const auto* LSource = dynamic_cast<const TqzvHTTP2_Frame_Headers*>(&aSource);
    if (!LSource) {
        TqzvHTTP2_Frame_HPACK_Base::Assign(aSource);
        return;
    }
    // Only the flags are taken over; the header lines, the stream identifier and the role of this
    // frame stay.
    FEndHeaders = LSource->FEndHeaders;
    FEndStream = LSource->FEndStream;
    FPadded = LSource->FPadded;
    FPriority = LSource->FPriority;
}

void TqzvHTTP2_Frame_Headers::DoClearFlags() {
    FEndHeaders = false;
    FEndStream = false;
    FPadded = false;
    FPriority = false;
}

void TqzvHTTP2_Frame_Headers::DoClear() {
    FHeaders.Clear();
    FPadLength = 0;
    FStreamDependency = 0;
    FWeight = 0;
}

void TqzvHTTP2_Frame_Headers::DoReadFlags(uint8_t aByte) {
    FEndStream = (aByte & KqzvHTTP2FlagEndStream) != 0;
    FEndHeaders = (aByte & KqzvHTTP2FlagEndHeaders) != 0;
    FPadded = (aByte & KqzvHTTP2FlagPadded) != 0;
    FPriority = (aByte & KqzvHTTP2FlagPriority) != 0;
}

void TqzvHTTP2_Frame_Headers::DoCheckPayload(const TIdBytes& aBytes) {
    // The padding is tested first, because UnpaddedEnd subtracts the pad length. The priority
    // fields take 5 octets that must lie before the padding: a padded payload of 8 octets with a
    // pad length of 3 ends at 5, but needs 6, and fails.
    CheckPadding(FPadded, aBytes);
    if (FPriority && UnpaddedEnd(FPadded, aBytes) < (FPadded ? 1u : 0u) + 5u)
        FrameSizeError(RSHTTP2HeadersPriorityTooShort);
}

void TqzvHTTP2_Frame_Headers::DoReadPayload(const TIdBytes& aBytes) { Parse(aBytes, nullptr); }

void TqzvHTTP2_Frame_Headers::ReadPayload(const TIdBytes& aPayload, const TIdBytes& aContinuation) {
    // Clears the fields but not the flags, since Parse still needs the padding and priority flags
    // of the HEADERS frame. Nothing is checked here: aPayload must have passed DoCheckPayload
    // under those same flags. The continuation octets have neither padding nor priority fields.
    DoClear();
    Parse(aPayload, &aContinuation);
}

void TqzvHTTP2_Frame_Headers::Parse(const TIdBytes& aPayload, const TIdBytes* aContinuation) {
    TqzvHTTP2_Frame_HPACK_Base::DoReadPayload(aPayload);
    size_t LPos = 0;
    const size_t LEnd = UnpaddedEnd(FPadded, aPayload);
    if (FPadded) {
        FPadLength = aPayload[0];
        LPos = 1;
    }
    if (FPriority) {
        // The top bit is the exclusive flag, not part of the identifier, and is dropped. FWeight
        // keeps the octet as sent, 0 to 255, which is one less than the weight it stands for.
        FStreamDependency = static_cast<int32_t>(Read32(aPayload.data() + LPos) & 0x7FFFFFFFu);
        FWeight = aPayload[LPos + 4];
        LPos += 5;
        // Zero names no other stream, so it is left out of the comparison; a frame whose own
        // identifier is 0 would otherwise fail here.
        if (FStreamDependency > 0 && FStreamDependency == StreamIdentifier()) ProtocolError(RSHTTP2SelfDependency);
    }
    const TqzvHPackFieldCheck LCheck = &TqzvHTTP2_Frame_Headers::CheckField;
    // A single frame is decoded in place. With continuations, the parts are joined first, without
    // the padding of the first one, because a field may be cut anywhere between two frames and
    // cannot be decoded in halves.
    if (!aContinuation || aContinuation->empty()) {
        DecodeBlock(aPayload.data() + LPos, LEnd - LPos, FHeaders, LCheck);
    } else {
        TIdBytes LBlock(aPayload.begin() + static_cast<ptrdiff_t>(LPos), aPayload.begin() + static_cast<ptrdiff_t>(LEnd));
        LBlock.insert(LBlock.end(), aContinuation->begin(), aContinuation->end());
        DecodeBlock(LBlock.data(), LBlock.size(), FHeaders, LCheck);
    }
    // The check given to the decoder sees one field at a time. The order, number and completeness
    // of the fields can only be judged on the whole list, so those rules run after decoding.
    ValidateHeaderBlock(FHeaders, FrameRole());
}

void TqzvHTTP2_Frame_Headers::CheckField(std::string_view aName, std::string_view aValue) {
    // One leading colon is allowed, for pseudo-headers, and the rest must be token characters. So
    // ":" alone fails as empty, and "::path" fails at its second colon.
    std::string_view LToken = aName;
    if (!LToken.empty() && LToken[0] == ':') LToken.remove_prefix(1);
    if (LToken.empty()) ProtocolError(RSHTTP2InvalidFieldName);
    for (unsigned char C : LToken)
        if (!IsTokenChar(C)) ProtocolError(RSHTTP2InvalidFieldName);
    // The length is given because the set begins with a NUL, which would otherwise end the string
    // at once and let every value pass.
    if (aValue.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        ProtocolError(RSHTTP2InvalidFieldValue);
}

void TqzvHTTP2_Frame_Headers::ValidateHeaderBlock(const TStrings& aHeaders, Th2FrameRole aRole) {
    // Works on "name=value" lines in the order received. Pseudo-headers are gathered while the
    // lines are tested one by one, and are then compared with the list that belongs to the role.
    std::vector<String> LPseudo;
    bool LRegularSeen = false;
    for (int32_t I = 0; I < aHeaders.Count(); ++I) {
        const String LLine = aHeaders.Strings(I);
        if (LLine.empty()) continue;
        const bool LIsPseudo = LLine[0] == ':';
        if (LIsPseudo && LRegularSeen) ProtocolError(RSHTTP2PseudoAfterRegular);
        if (!LIsPseudo) LRegularSeen = true;
        // The first equals sign ends the name, as CheckField allows none inside a name. So
        // ":path=/a?b=c" gives ":path" and "/a?b=c", and further equals signs stay in the value.
        const size_t LEquals = LLine.find('=');
        const String LName = Trim(std::string_view(LLine).substr(0, LEquals));
        const String LValue = LEquals == String::npos ? String() : Trim(std::string_view(LLine).substr(LEquals + 1));
        if (!LIsPseudo)
            for (const char* F : KConnectionFields)
                if (LName == F) ProtocolError(RSHTTP2ConnectionHeader);
        if (LName != LowerCase(LName)) ProtocolError(RSHTTP2UppercaseName);
        if (LIsPseudo) {
            // A name that none of these branches knows stays valid for now; it is still gathered,
            // and refused below because the role does not expect it.
            bool LValid = true;
            int32_t LNumber = 0;
            if (LName == ":method") {
                LValid = std::find_if(std::begin(Th2MethodNames), std::end(Th2MethodNames),
                                      [&](const char* M) { return LValue == M; }) != std::end(Th2MethodNames);
            } else if (LName == ":scheme" || LName == ":path" || LName == ":authority") {
                LValid = !LValue.empty();
            } else if (LName == ":status") {
                LValid = TryStrToInt(LValue, LNumber);
            }
            if (!LValid) ProtocolError("PSEUDO-HEADER " + LName + " value \"" + LValue + "\" is invalid.");
            LPseudo.push_back(LName);
        } else if (LName == "te" && LValue != "trailers") {
            ProtocolError(RSHTTP2TEHeader);
        }
    }
    // Sorting serves two of the tests that follow: the binary search for required names, and the
    // duplicate test, which only compares neighbours.
    std::sort(LPseudo.begin(), LPseudo.end());
    std::vector<const char*> LExpected;
    // A server reads requests and a client reads responses. For other roles the list stays empty,
    // so no pseudo-header is required and any that appears is refused.
    if (aRole == h2frServerRead) LExpected.assign(std::begin(KRequestPseudoHeaders), std::end(KRequestPseudoHeaders));
    if (aRole == h2frClientRead)
        LExpected.assign(std::begin(KResponsePseudoHeaders), std::end(KResponsePseudoHeaders));
    for (const char* R : LExpected)
        if (!std::binary_search(LPseudo.begin(), LPseudo.end(), String(R)))
            ProtocolError("PSEUDO-HEADER " + String(R) + " not found.");
    // A request with two ":path" lines passes the search above, since all four names are found,
    // but the equal neighbours are caught here.
    for (size_t I = 0; I < LPseudo.size(); ++I) {
        if (I > 0 && LPseudo[I] == LPseudo[I - 1]) ProtocolError(RSHTTP2PseudoDuplicated);
        if (std::none_of(LExpected.begin(), LExpected.end(), [&](const char* E) { return LPseudo[I] == E; }))
            ProtocolError(RSHTTP2PseudoUnknown);
    }
}

void TqzvHTTP2_Frame_Headers::DoWriteBytes() {
    TIdBytes LBlock;
    // Encoding moves the coder's dynamic table on, so this block has to reach the peer before the
    // next one encoded with the same coder, or the two tables drift apart.
    EncodeHeaders(FHeaders, LBlock);
    // Identifier 0 asks for a new stream. The number taken stays in the object, so writing it
    // again uses the same stream unless the identifier is set back to 0.
    if (StreamIdentifier() == 0) SetStreamIdentifier(TakeNewStreamIdentifier());
    EmitHeaderBlock(h2ftHEADERS, FEndStream ? KqzvHTTP2FlagEndStream : 0, FEndHeaders, StreamIdentifier(), {},
                    LBlock);
}

// Gives 0 when the status is absent or not a number.
int32_t TqzvHTTP2_Frame_Headers::Status() const { return StrToIntDef(LineValue(FHeaders, ":status"), 0); }

String TqzvHTTP2_Frame_Headers::Location() const { return LineValue(FHeaders, "location"); }

String TqzvHTTP2_Frame_Headers::Charset() const {
    return HeaderSubItemValue(ContentType(), "charset", QuoteHTTP);
}

String TqzvHTTP2_Frame_Headers::Method() const { return LineValue(FHeaders, ":method"); }

String TqzvHTTP2_Frame_Headers::ContentType() const { return LineValue(FHeaders, "content-type"); }

int64_t TqzvHTTP2_Frame_Headers::ContentLength() const {
    // An absent or unreadable length also gives 0, so the result alone cannot tell it from a
    // declared length of 0.
    return StrToInt64Def(LineValue(FHeaders, "content-length"), 0);
}

//--- PUSH_PROMISE ------------------------------------------------------------------------------------

void TqzvHTTP2_Frame_PushPromise::Assign(const TPersistent& aSource) {
    const auto* LSource = dynamic_cast<const TqzvHTTP2_Frame_PushPromise*>(&aSource);
    if (!LSource) {
        TqzvHTTP2_Frame_HPACK_Base::Assign(aSource);
        return;
    }
    FEndHeaders = LSource->FEndHeaders;
    FPadded = LSource->FPadded;
}

void TqzvHTTP2_Frame_PushPromise::DoClearFlags() {
    FEndHeaders = false;
    FPadded = false;
}

void TqzvHTTP2_Frame_PushPromise::DoClear() {
    FPadLength = 0;
    FPromisedStreamid = 0;
    FHeaders.Clear();
}

void TqzvHTTP2_Frame_PushPromise::DoReadFlags(uint8_t aByte) {
    FEndHeaders = (aByte & KqzvHTTP2FlagEndHeaders) != 0;
    FPadded = (aByte & KqzvHTTP2FlagPadded) != 0;
}

void TqzvHTTP2_Frame_PushPromise::DoCheckPayload(const TIdBytes& aBytes) {
    CheckPadding(FPadded, aBytes);
    // The promised stream identifier needs 4 octets before the padding; this is what lets
    // DoReadPayload read it without another test.
    if (UnpaddedEnd(FPadded, aBytes) < (FPadded ? 1u : 0u) + 4u) FrameSizeError(RSHTTP2PushPromiseTooShort);
}

void TqzvHTTP2_Frame_PushPromise::DoReadPayload(const TIdBytes& aBytes) {
    TqzvHTTP2_Frame_HPACK_Base::DoReadPayload(aBytes);
    size_t LPos = 0;
    if (FPadded) {
        FPadLength = aBytes[0];
        LPos = 1;
    }
    // The reserved top bit is dropped. In a padded payload of 30 octets with a pad length of 5,
    // the identifier lies in octets 1 to 4 and the header block in octets 5 to 24.
    FPromisedStreamid = static_cast<int32_t>(Read32(aBytes.data() + LPos) & 0x7FFFFFFFu);
    LPos += 4;
    DecodeBlock(aBytes.data() + LPos, UnpaddedEnd(FPadded, aBytes) - LPos, FHeaders, {});
}

void TqzvHTTP2_Frame_PushPromise::DoWriteBytes() {
    // Two streams take part: the frame is sent on StreamIdentifier(), the stream the promise
    // belongs to, and the promised one travels as the first 4 octets of the payload. The handler
    // supplies the promised identifier, so it must be set before writing.
    int32_t LPromised = 0;
    if (OnRequestPromisedStreamId) OnRequestPromisedStreamId(this, LPromised);
    FPromisedStreamid = LPromised;
    TIdBytes LBlock;
    EncodeHeaders(FHeaders, LBlock);
    EmitHeaderBlock(h2ftPUSH_PROMISE, 0, FEndHeaders, StreamIdentifier(), Payload32(static_cast<uint32_t>(LPromised)),
                    LBlock);
}

String TqzvHTTP2_Frame_PushPromise::URL() const { return LineValue(FHeaders, ":path"); }

Th2Methods TqzvHTTP2_Frame_PushPromise::Method() const {
    const String LValue = LineValue(FHeaders, ":method");
    // The position in the name table is used as the enum value, so both must keep the same order.
    // A missing or unknown method gives h2meHead.
    for (int32_t I = 0; I < Th2MethodCount; ++I)
        if (LValue == Th2MethodNames[I]) return static_cast<Th2Methods>(I);
    return h2meHead;
}

//--- PRIORITY ------------------------------------------------------------------------------------------

void TqzvHTTP2_Frame_Priority::Assign(const TPersistent& aSource) {
    const auto* LSource = dynamic_cast<const TqzvHTTP2_Frame_Priority*>(&aSource);
    if (!LSource) {
        TqzvHTTP2_Frame_Base::Assign(aSource);
        return;
    }
    FStreamDependency = LSource->FStreamDependency;
    FWeight = LSource->FWeight;
}

void TqzvHTTP2_Frame_Priority::DoClear() {
    FStreamDependency = 0;
    FWeight = 0;
}

void TqzvHTTP2_Frame_Priority::DoCheckPayload(const TIdBytes& aBytes) {
    // Exactly four octets of dependency and one of weight.
    if (aBytes.size() != 5) FrameSizeError(RSHTTP2FrameSizeError);
}

void TqzvHTTP2_Frame_Priority::DoReadPayload(const TIdBytes& aBytes) {
    TqzvHTTP2_Frame_Base::DoReadPayload(aBytes);
    FStreamDependency = static_cast<int32_t>(Read32(aBytes.data()));
    FWeight = aBytes[4];
}

//--- RST_STREAM -------------------------------------------------------------------------------------------

void TqzvHTTP2_Frame_RSTStream::Assign(const TPersistent& aSource) {
    const auto* LSource = dynamic_cast<const TqzvHTTP2_Frame_RSTStream*>(&aSource);
    if (!LSource) {
        TqzvHTTP2_Frame_Base::Assign(aSource);
        return;
    }
    FErrorCode = LSource->FErrorCode;
}

void TqzvHTTP2_Frame_RSTStream::DoClear() {
    FErrorCode = 0;
    FRSTStreamIdentifier = 0;
}

void TqzvHTTP2_Frame_RSTStream::DoCheckPayload(const TIdBytes& aBytes) {
    if (aBytes.size() != 4) FrameSizeError(RSHTTP2FrameSizeError);
}

void TqzvHTTP2_Frame_RSTStream::DoReadPayload(const TIdBytes& aBytes) {
    TqzvHTTP2_Frame_Base::DoReadPayload(aBytes);
    // The code is kept as a signed number, so one above 0x7FFFFFFF shows as negative; the cast
    // back on writing restores the same octets.
    FErrorCode = static_cast<int32_t>(Read32(aBytes.data()));
}

void TqzvHTTP2_Frame_RSTStream::DoWriteBytes() {
    // The frame goes out on FRSTStreamIdentifier, not on StreamIdentifier(). DoClear sets it to 0,
    // so it has to be set again before a write that follows a clear.
    EmitFrames(h2ftRST_STREAM, 0, 0, FRSTStreamIdentifier, Payload32(static_cast<uint32_t>(FErrorCode)), 0);
}

//--- PING ---------------------------------------------------------------------------------------------------

void TqzvHTTP2_Frame_Ping::Assign(const TPersistent& aSource) {
    const auto* LSource = dynamic_cast<const TqzvHTTP2_Frame_Ping*>(&aSource);
    if (!LSource) {
        TqzvHTTP2_Frame_Base::Assign(aSource);
        return;
    }
    FACK = LSource->FACK;
}

void TqzvHTTP2_Frame_Ping::SetPayLoad(const TIdBytes& aValue) {
    // FPayLoad keeps its own size: a shorter value is followed by zeros, and a longer one is cut
    // off. Zeroing first keeps octets of an earlier payload from staying behind a short one.
    std::fill(FPayLoad.begin(), FPayLoad.end(), 0);
    std::copy_n(aValue.begin(), std::min<size_t>(aValue.size(), FPayLoad.size()), FPayLoad.begin());
}

void TqzvHTTP2_Frame_Ping::DoClear() { std::fill(FPayLoad.begin(), FPayLoad.end(), 0); }

void TqzvHTTP2_Frame_Ping::DoCheckPayload(const TIdBytes& aBytes) {
    if (aBytes.size() != 8) Exception::Toss(RSHTTP2InvalidPingPayload);
}

void TqzvHTTP2_Frame_Ping::DoReadPayload(const TIdBytes& aBytes) {
    TqzvHTTP2_Frame_Base::DoReadPayload(aBytes);
    SetPayLoad(aBytes);
}

void TqzvHTTP2_Frame_Ping::DoWriteBytes() {
    const uint8_t LFlags = FACK ? KqzvHTTP2FlagAck : 0;
    // A PING concerns the whole connection, hence stream 0. An answer carries the ACK flag and
    // must return the octets it received.
    EmitFrames(h2ftPING, LFlags, LFlags, 0, FPayLoad, 0);
}

//--- GOAWAY --------------------------------------------------------------------------------------------------

void TqzvHTTP2_Frame_GoAway::Assign(const TPersistent& aSource) {
    const auto* LSource = dynamic_cast<const TqzvHTTP2_Frame_GoAway*>(&aSource);
    if (!LSource) {
        TqzvHTTP2_Frame_Base::Assign(aSource);
        return;
    }
    FAdditionalDebugData = LSource->FAdditionalDebugData;
    FErrorCode = LSource->FErrorCode;
    FLastStreamid = LSource->FLastStreamid;
}

void TqzvHTTP2_Frame_GoAway::DoClear() {
    FAdditionalDebugData.clear();
    FErrorCode = 0;
    FLastStreamid = 0;
}

void TqzvHTTP2_Frame_GoAway::DoCheckPayload(const TIdBytes& aBytes) {
    // The last stream identifier and the error code take 4 octets each; whatever follows is debug
    // data and may be empty, so only a lower bound applies.
    if (aBytes.size() < 8) FrameSizeError(RSHTTP2GoAwayTooShort);
}

void TqzvHTTP2_Frame_GoAway::DoReadPayload(const TIdBytes& aBytes) {
    TqzvHTTP2_Frame_Base::DoReadPayload(aBytes);
    FLastStreamid = static_cast<int32_t>(Read32(aBytes.data()) & 0x7FFFFFFFu);
    FErrorCode = static_cast<int32_t>(Read32(aBytes.data() + 4));
    FAdditionalDebugData.assign(aBytes.begin() + 8, aBytes.end());
}

void TqzvHTTP2_Frame_GoAway::DoWriteBytes() {
    TIdBytes LPayload(8 + FAdditionalDebugData.size());
    Write32(LPayload.data(), static_cast<uint32_t>(FLastStreamid));
    Write32(LPayload.data() + 4, static_cast<uint32_t>(FErrorCode));
    std::copy(FAdditionalDebugData.begin(), FAdditionalDebugData.end(), LPayload.begin() + 8);
    EmitFrames(h2ftGOAWAY, 0, 0, 0, LPayload, 0);
}

//--- CONTINUATION -----------------------------------------------------------------------------------------------

void TqzvHTTP2_Frame_Continuation::Assign(const TPersistent& aSource) {
    const auto* LSource = dynamic_cast<const TqzvHTTP2_Frame_Continuation*>(&aSource);
    if (!LSource) {
        TqzvHTTP2_Frame_Base::Assign(aSource);
        return;
    }
    FEndHeaders = LSource->FEndHeaders;
}

void TqzvHTTP2_Frame_Continuation::DoReadPayload(const TIdBytes& aBytes) {
    TqzvHTTP2_Frame_Base::DoReadPayload(aBytes);
    // The fragment is only stored, because it may begin in the middle of a field; HEADERS decodes
    // such octets when they are handed to its ReadPayload along with the first part.
    FPayLoad = aBytes;
}

//--- WINDOW_UPDATE -----------------------------------------------------------------------------------------------

void TqzvHTTP2_Frame_WindowUpdate::Assign(const TPersistent& aSource) {
    const auto* LSource = dynamic_cast<const TqzvHTTP2_Frame_WindowUpdate*>(&aSource);
    if (!LSource) {
        TqzvHTTP2_Frame_Base::Assign(aSource);
        return;
    }
    FWindowSizeIncrement = LSource->FWindowSizeIncrement;
}

void TqzvHTTP2_Frame_WindowUpdate::DoCheckPayload(const TIdBytes& aBytes) {
    // The size is tested first, since the next line reads four octets and an empty payload has
    // none.
    if (aBytes.empty() || aBytes.size() % 4 != 0) FrameSizeError(RSHTTP2WindowUpdateSize);
    if (static_cast<int32_t>(Read32(aBytes.data())) <= 0) ProtocolError(RSHTTP2WindowUpdateIncrement);
}

void TqzvHTTP2_Frame_WindowUpdate::DoReadPayload(const TIdBytes& aBytes) {
    TqzvHTTP2_Frame_Base::DoReadPayload(aBytes);
    FWindowSizeIncrement = static_cast<int32_t>(Read32(aBytes.data()));
}

void TqzvHTTP2_Frame_WindowUpdate::DoWriteBytes() {
    // Stream 0 enlarges the window of the whole connection, any other identifier that of the one
    // stream.
    EmitFrames(h2ftWINDOW_UPDATE, 0, 0, StreamIdentifier(), Payload32(static_cast<uint32_t>(FWindowSizeIncrement)), 0);
}

}  // namespace qzv
