// HTTP/2 frames (RFC 9113 sections 4 and 6): the 9-octet frame header, the
// frame base with its writer that cuts a payload into frames, and the frame
// classes for DATA, HEADERS, PRIORITY, RST_STREAM, PUSH_PROMISE, PING,
// GOAWAY, CONTINUATION and WINDOW_UPDATE.
//
// Each class reads its flags (ReadFlags), checks its payload (CheckPayload,
// DoCheckPayload), parses it (ReadPayload: clear, check, then parse) and
// builds it for sending (WriteBytes, which hands the encoded frames to
// OnWriteBytes in one call). A check never reads past the payload; every
// protocol violation raises TqzvHTTP2Exception with its error code, answered
// by GOAWAY on stream 0.
//
// Header lists: a received block is kept as one "name=value" line per field;
// a list to send is given as "name: value" lines (":status: 200" for a
// pseudo-header), with or without a blank after the colon.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "websocket/http2/qzvHTTP2_HPACK.h"
#include "websocket/http2/qzvHTTP2_Helpers.h"

namespace qzv {

//--- Resource strings ------------------------------------------------------------

inline constexpr const char* RSHTTP2PaddingInvalid = "Padding Length is invalid.";
inline constexpr const char* RSHTTP2SelfDependency = "Stream cannot depends on itself.";
inline constexpr const char* RSHTTP2FrameSizeError = "Frame Size Error.";
inline constexpr const char* RSHTTP2InvalidPingPayload = "Invalid Ping Frame Payload.";
inline constexpr const char* RSHTTP2WindowUpdateSize = "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.";
inline constexpr const char* RSHTTP2WindowUpdateIncrement =
    "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30";
inline constexpr const char* RSHTTP2HeadersPriorityTooShort = "HEADER FRAME: Payload has no room for the Priority fields.";
inline constexpr const char* RSHTTP2PushPromiseTooShort =
    "PUSH PROMISE FRAME: Payload has no room for the Promised Stream ID.";
inline constexpr const char* RSHTTP2GoAwayTooShort = "GO AWAY: Payload must be at least 8 octets.";

inline constexpr const char* RSHTTP2PseudoAfterRegular =
    "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.";
inline constexpr const char* RSHTTP2ConnectionHeader = "CONNECTION HEADER fields are not allowed.";
inline constexpr const char* RSHTTP2UppercaseName = "HEADER name cannot contain UPPERCASE letters.";
inline constexpr const char* RSHTTP2TEHeader = "TE HEADER must not contain any value other than \"trailers\".";
inline constexpr const char* RSHTTP2PseudoDuplicated = "PSEUDO-HEADER field cannot be duplicated.";
inline constexpr const char* RSHTTP2PseudoUnknown = "PSEUDO-HEADER field is Unknown.";
inline constexpr const char* RSHTTP2InvalidFieldName = "HEADER name must be a token.";
inline constexpr const char* RSHTTP2InvalidFieldValue = "HEADER value cannot contain NUL, CR or LF.";

//--- Wire constants -------------------------------------------------------------------

inline constexpr uint8_t KqzvHTTP2FlagEndStream = 0x01;   // DATA, HEADERS
inline constexpr uint8_t KqzvHTTP2FlagAck = 0x01;         // SETTINGS, PING
inline constexpr uint8_t KqzvHTTP2FlagEndHeaders = 0x04;  // HEADERS, PUSH_PROMISE, CONTINUATION
inline constexpr uint8_t KqzvHTTP2FlagPadded = 0x08;      // DATA, HEADERS, PUSH_PROMISE
inline constexpr uint8_t KqzvHTTP2FlagPriority = 0x20;    // HEADERS

inline constexpr int32_t KqzvHTTP2FrameHeaderSize = 9;
// The largest payload the writer puts into one frame: the smallest
// SETTINGS_MAX_FRAME_SIZE a peer may announce.
inline constexpr int32_t KqzvHTTP2MaxFramePayload = 16384;

// The frame header of RFC 9113 section 4.1.
struct TqzvHTTP2_FrameHeader {
    int32_t Length = 0;  // 24 bits
    uint8_t TypeCode = 0;
    uint8_t Flags = 0;
    int32_t StreamIdentifier = 0;  // the reserved bit cleared

    Th2FrameType FrameType() const { return TypeCode <= h2ftCONTINUATION ? Th2FrameType(TypeCode) : h2ftUNKNOWN; }
};

// Reads the 9 octets at aHeader.
TqzvHTTP2_FrameHeader ReadFrameHeader(const uint8_t* aHeader);
// Writes 9 octets at aOut; the reserved bit goes out as 0.
void WriteFrameHeader(uint8_t* aOut, int32_t aLength, Th2FrameType aFrameType, uint8_t aFlags,
                      int32_t aStreamIdentifier);

//--- Events and the identifier source ---------------------------------------------------

// Encoded frames to send, all of one write.
using TqzvHTTP2WriteBytesEvent = std::function<void(TObject* Sender, const TIdBytes& aBytes)>;
// Asked for the promised stream identifier when a PUSH_PROMISE is written.
using TqzvHTTP2RequestPushPromisedIdEvent = std::function<void(TObject* Sender, int32_t& PushPromisedId)>;

// Where header-carrying frames take identifiers for new streams; the
// engine's stream identifier counter implements it.
class IqzvHTTP2StreamIdentifierCounter {
public:
    virtual ~IqzvHTTP2StreamIdentifierCounter() = default;
    virtual int32_t GetNewIdentifier() = 0;
};

//--- The base ---------------------------------------------------------------------------------

// One frame of one direction. Objects are reused: ReadFlags clears the
// flags before reading them, ReadPayload clears the payload fields before
// parsing.
class TqzvHTTP2_Frame_Base : public TPersistent {
public:
    explicit TqzvHTTP2_Frame_Base(Th2FrameRole aFrameRole) : FFrameRole(aFrameRole) {}

    // From another frame object: FrameRole, StreamIdentifier and
    // FrameLength (a subclass copies its own fields from its own class).
    void Assign(const TPersistent& aSource) override;

    // The writer. A frame other than DATA starts at the beginning of
    // aPayload; DATA continues at Offset. Cuts frames of up to 16384 payload
    // octets, with aLastFlags on the frame that empties the payload and
    // aOtherFlags on the others, while aLimit (when above 0) allows; with
    // aLimit 0 exactly one frame goes out. Fires OnWriteBytes once with
    // all of them and returns the payload octets left.
    virtual int32_t EmitFrames(Th2FrameType aFrameType, uint8_t aLastFlags, uint8_t aOtherFlags,
                               int32_t aStreamIdentifier, const TIdBytes& aPayload, int32_t aLimit);

    void Clear() { DoClear(); }
    void ClearFlags() { DoClearFlags(); }
    void ReadFlags(uint8_t aByte) {
        DoClearFlags();
        DoReadFlags(aByte);
    }
    // Checks the payload, then parses it; raises what the check raises.
    void ReadPayload(const TIdBytes& aBytes) {
        DoClear();
        DoReadPayload(aBytes);
    }
    // Only the checks, for a payload whose parsing waits (a header block
    // continued in CONTINUATION frames).
    void CheckPayload(const TIdBytes& aBytes) { DoCheckPayload(aBytes); }
    void WriteBytes() { DoWriteBytes(); }

    // Payload octets the writer has sent of a DATA frame.
    int32_t Offset() const { return FOffset; }
    void SetOffset(int32_t aValue) { FOffset = aValue; }
    // The payload length as received.
    int32_t FrameLength() const { return FFrameLength; }
    void SetFrameLength(int32_t aValue) { FFrameLength = aValue; }
    Th2FrameRole FrameRole() const { return FFrameRole; }
    int32_t StreamIdentifier() const { return FStreamIdentifier; }
    void SetStreamIdentifier(int32_t aValue) { FStreamIdentifier = aValue; }

    TqzvHTTP2WriteBytesEvent OnWriteBytes;

protected:
    virtual void DoClearFlags() = 0;
    virtual void DoClear() = 0;
    virtual void DoReadFlags(uint8_t aByte) = 0;
    // The base only checks; every subclass calls it before parsing.
    virtual void DoReadPayload(const TIdBytes& aBytes) { DoCheckPayload(aBytes); }
    virtual void DoCheckPayload(const TIdBytes& aBytes) = 0;
    virtual void DoWriteBytes() = 0;

    // A header block as HEADERS or PUSH_PROMISE (aPrefix, the promised
    // identifier, ahead of the block) followed by as many CONTINUATION
    // frames as it needs, END_HEADERS on the last when aEndHeaders; one
    // OnWriteBytes call.
    void EmitHeaderBlock(Th2FrameType aFrameType, uint8_t aFlags, bool aEndHeaders, int32_t aStreamIdentifier,
                         const TIdBytes& aPrefix, const TIdBytes& aBlock);
    void FireWriteBytes(const TIdBytes& aBytes) {
        if (OnWriteBytes) OnWriteBytes(this, aBytes);
    }

private:
    int32_t FOffset = 0;
    int32_t FFrameLength = 0;
    Th2FrameRole FFrameRole;
    int32_t FStreamIdentifier = 0;
};

//--- DATA --------------------------------------------------------------------------------------

class TqzvHTTP2_Frame_Data : public TqzvHTTP2_Frame_Base {
public:
    using TqzvHTTP2_Frame_Base::TqzvHTTP2_Frame_Base;

    // From another DATA frame: EndStream, Padded, StreamIdentifier and Data.
    void Assign(const TPersistent& aSource) override;

    // Empties Data, reads aStream whole from position 0 into it when given,
    // and sets EndStream.
    void SetStream(TStream* aStream);
    // Sends the payload from Offset through EmitFrames within aLimit octets
    // (END_STREAM on the frame that ends it when EndStream); returns the
    // payload octets left. The payload is Data: padding is read, never
    // written.
    int32_t EmitData(int32_t aLimit);

    // The octets a send takes from.
    const TIdBytes& PayLoad() const { return FData; }
    const TIdBytes& Data() const { return FData; }
    TIdBytes& Data() { return FData; }
    void SetData(TIdBytes aValue) { FData = std::move(aValue); }
    String DataString() const { return String(FData.begin(), FData.end()); }
    bool EndStream() const { return FEndStream; }
    void SetEndStream(bool aValue) { FEndStream = aValue; }
    bool Padded() const { return FPadded; }
    void SetPadded(bool aValue) { FPadded = aValue; }
    int32_t PadLength() const { return FPadLength; }
    void SetPadLength(int32_t aValue) { FPadLength = aValue; }
    // The request stream a response body belongs to.
    int32_t StreamIdentifierRequest() const { return FStreamIdentifierRequest; }
    void SetStreamIdentifierRequest(int32_t aValue) { FStreamIdentifierRequest = aValue; }

    // WriteBytes hands the frame to this event: the engine queues it for
    // flow control and sends it later with EmitData.
    TNotifyEvent OnWriteDataFrame;

protected:
    void DoClearFlags() override;
    void DoClear() override;
    void DoReadFlags(uint8_t aByte) override;
    void DoReadPayload(const TIdBytes& aBytes) override;
    // PROTOCOL_ERROR RSHTTP2PaddingInvalid when Padded and the payload is
    // empty or its pad length reaches its end.
    void DoCheckPayload(const TIdBytes& aBytes) override;
    void DoWriteBytes() override;

private:
    TIdBytes FData;
    bool FEndStream = false;
    bool FPadded = false;
    int32_t FPadLength = 0;
    int32_t FStreamIdentifierRequest = 0;
};

//--- Header-carrying frames ----------------------------------------------------------------------

// The HPACK coder and stream identifier counter of the engine, shared with
// its other header-carrying frame (neither owned): their header blocks must
// be coded in the order they are sent or received.
class TqzvHTTP2_Frame_HPACK_Base : public TqzvHTTP2_Frame_Base {
public:
    TqzvHTTP2_Frame_HPACK_Base(TqzvHTTP2_HPACK* aHPACK, Th2FrameRole aFrameRole,
                               IqzvHTTP2StreamIdentifierCounter* aStreamIdentifierCounter)
        : TqzvHTTP2_Frame_Base(aFrameRole), FHPACK(aHPACK), FStreamIdentifierCounter(aStreamIdentifierCounter) {}

    // Turns "name: value" lines into a header block in aBytes. Names are
    // lower-cased and values trimmed; a line without a colon after its
    // first character, or with an empty name, is skipped. "authorization"
    // and "proxy-authorization" are never indexed. When the dynamic table
    // is more than 90 % full, its size first moves to the peer's limit
    // (when larger) or to half, announced in the block.
    void EncodeHeaders(const TStrings& aHeaders, TIdBytes& aBytes);
    // With a counter, stores its next identifier in NewStreamIdentifier;
    // returns NewStreamIdentifier.
    int32_t TakeNewStreamIdentifier();

    int32_t NewStreamIdentifier() const { return FNewStreamIdentifier; }
    void SetNewStreamIdentifier(int32_t aValue) { FNewStreamIdentifier = aValue; }
    TqzvHTTP2_HPACK* HPACK() const { return FHPACK; }
    IqzvHTTP2StreamIdentifierCounter* StreamIdentifierCounter() const { return FStreamIdentifierCounter; }
    void SetStreamIdentifierCounter(IqzvHTTP2StreamIdentifierCounter* aValue) { FStreamIdentifierCounter = aValue; }

protected:
    // Decodes the block into aHeaders with the engine's coder.
    void DecodeBlock(const uint8_t* aBlock, size_t aLength, TStrings& aHeaders, const TqzvHPackFieldCheck& aCheck);

private:
    // Raises EInvalidOperation for a frame made without one.
    TqzvHTTP2_HPACK& Coder() const;

    TqzvHTTP2_HPACK* FHPACK;
    IqzvHTTP2StreamIdentifierCounter* FStreamIdentifierCounter;
    int32_t FNewStreamIdentifier = 0;
    std::vector<TqzvHTTP2_TableEntry> FFields;
};

class TqzvHTTP2_Frame_Headers : public TqzvHTTP2_Frame_HPACK_Base {
public:
    using TqzvHTTP2_Frame_HPACK_Base::TqzvHTTP2_Frame_HPACK_Base;
    using TqzvHTTP2_Frame_Base::ReadPayload;

    // From another HEADERS frame: the four flags.
    void Assign(const TPersistent& aSource) override;

    // Parses a HEADERS payload whose header block goes on in
    // aContinuation (the CONTINUATION payloads that followed it, in order).
    void ReadPayload(const TIdBytes& aPayload, const TIdBytes& aContinuation);

    // The checks of RFC 9113 section 8.2 on a single decoded field: the
    // name a token (after the ":" of a pseudo-header), the value free of
    // NUL, CR and LF; PROTOCOL_ERROR otherwise.
    static void CheckField(std::string_view aName, std::string_view aValue);
    // The checks on a decoded block of "name=value" lines for the reading
    // role aRole: pseudo-headers first, no connection-specific fields, no
    // upper-case names, valid pseudo-header values, "te" only "trailers",
    // the role's pseudo-headers present once and no others;
    // PROTOCOL_ERROR otherwise.
    static void ValidateHeaderBlock(const TStrings& aHeaders, Th2FrameRole aRole);

    bool EndHeaders() const { return FEndHeaders; }
    void SetEndHeaders(bool aValue) { FEndHeaders = aValue; }
    bool EndStream() const { return FEndStream; }
    void SetEndStream(bool aValue) { FEndStream = aValue; }
    bool Padded() const { return FPadded; }
    void SetPadded(bool aValue) { FPadded = aValue; }
    bool Priority() const { return FPriority; }
    void SetPriority(bool aValue) { FPriority = aValue; }
    int32_t PadLength() const { return FPadLength; }
    void SetPadLength(int32_t aValue) { FPadLength = aValue; }
    int32_t StreamDependency() const { return FStreamDependency; }
    void SetStreamDependency(int32_t aValue) { FStreamDependency = aValue; }
    int32_t Weight() const { return FWeight; }
    void SetWeight(int32_t aValue) { FWeight = aValue; }
    TStringList& Headers() { return FHeaders; }
    const TStringList& Headers() const { return FHeaders; }

    // Fields of the decoded block, names compared without case.
    // ":status" as a number (0 when missing or not a number).
    int32_t Status() const;
    String Location() const;
    // The "charset" parameter of "content-type".
    String Charset() const;
    String Method() const;
    String ContentType() const;
    // "content-length" as a number (0 when missing or not a number).
    int64_t ContentLength() const;

protected:
    void DoClearFlags() override;
    void DoClear() override;
    void DoReadFlags(uint8_t aByte) override;
    void DoReadPayload(const TIdBytes& aBytes) override;
    // The padding rule of DATA; FRAME_SIZE_ERROR when Priority is set and
    // the fields do not fit before the padding.
    void DoCheckPayload(const TIdBytes& aBytes) override;
    // One HEADERS frame and the CONTINUATION frames the block needs;
    // END_STREAM when EndStream, END_HEADERS on the last when EndHeaders.
    // A frame on stream 0 takes a new identifier first. Padding and
    // priority fields are never written.
    void DoWriteBytes() override;

private:
    void Parse(const TIdBytes& aPayload, const TIdBytes* aContinuation);

    bool FEndHeaders = false;
    bool FEndStream = false;
    bool FPadded = false;
    bool FPriority = false;
    int32_t FPadLength = 0;
    int32_t FStreamDependency = 0;
    int32_t FWeight = 0;
    TStringList FHeaders;
};

class TqzvHTTP2_Frame_PushPromise : public TqzvHTTP2_Frame_HPACK_Base {
public:
    using TqzvHTTP2_Frame_HPACK_Base::TqzvHTTP2_Frame_HPACK_Base;

    // From another PUSH_PROMISE frame: EndHeaders and Padded.
    void Assign(const TPersistent& aSource) override;

    bool EndHeaders() const { return FEndHeaders; }
    void SetEndHeaders(bool aValue) { FEndHeaders = aValue; }
    TStringList& Headers() { return FHeaders; }
    const TStringList& Headers() const { return FHeaders; }
    bool Padded() const { return FPadded; }
    void SetPadded(bool aValue) { FPadded = aValue; }
    int32_t PadLength() const { return FPadLength; }
    void SetPadLength(int32_t aValue) { FPadLength = aValue; }
    int32_t PromisedStreamid() const { return FPromisedStreamid; }
    void SetPromisedStreamid(int32_t aValue) { FPromisedStreamid = aValue; }

    // The ":path" value.
    String URL() const;
    // The ":method" value's place in Th2MethodNames (exact); h2meHead for
    // any other value.
    Th2Methods Method() const;

    TqzvHTTP2RequestPushPromisedIdEvent OnRequestPromisedStreamId;

protected:
    void DoClearFlags() override;
    void DoClear() override;
    void DoReadFlags(uint8_t aByte) override;
    void DoReadPayload(const TIdBytes& aBytes) override;
    // The padding rule of DATA; FRAME_SIZE_ERROR when the promised
    // identifier does not fit before the padding.
    void DoCheckPayload(const TIdBytes& aBytes) override;
    // PromisedStreamid from OnRequestPromisedStreamId (0 when unassigned),
    // then the identifier and the block, continued as HEADERS are.
    void DoWriteBytes() override;

private:
    bool FEndHeaders = false;
    bool FPadded = false;
    int32_t FPadLength = 0;
    int32_t FPromisedStreamid = 0;
    TStringList FHeaders;
};

//--- The other frames ------------------------------------------------------------------------------

class TqzvHTTP2_Frame_Priority : public TqzvHTTP2_Frame_Base {
public:
    using TqzvHTTP2_Frame_Base::TqzvHTTP2_Frame_Base;
    void Assign(const TPersistent& aSource) override;

    // Octets 0-3 as one value, the exclusive bit included.
    int32_t StreamDependency() const { return FStreamDependency; }
    void SetStreamDependency(int32_t aValue) { FStreamDependency = aValue; }
    int32_t Weight() const { return FWeight; }
    void SetWeight(int32_t aValue) { FWeight = aValue; }

protected:
    void DoClearFlags() override {}
    void DoClear() override;
    void DoReadFlags(uint8_t) override {}
    void DoReadPayload(const TIdBytes& aBytes) override;
    // FRAME_SIZE_ERROR RSHTTP2FrameSizeError unless 5 octets.
    void DoCheckPayload(const TIdBytes& aBytes) override;
    // Nothing is written.
    void DoWriteBytes() override {}

private:
    int32_t FStreamDependency = 0;
    int32_t FWeight = 0;
};

class TqzvHTTP2_Frame_RSTStream : public TqzvHTTP2_Frame_Base {
public:
    using TqzvHTTP2_Frame_Base::TqzvHTTP2_Frame_Base;
    void Assign(const TPersistent& aSource) override;

    int32_t ErrorCode() const { return FErrorCode; }
    void SetErrorCode(int32_t aValue) { FErrorCode = aValue; }
    // The stream a written RST_STREAM closes: this class's own field, apart
    // from the base's identifier of a received frame.
    int32_t StreamIdentifier() const { return FRSTStreamIdentifier; }
    void SetStreamIdentifier(int32_t aValue) { FRSTStreamIdentifier = aValue; }

protected:
    void DoClearFlags() override {}
    void DoClear() override;
    void DoReadFlags(uint8_t) override {}
    void DoReadPayload(const TIdBytes& aBytes) override;
    // FRAME_SIZE_ERROR RSHTTP2FrameSizeError unless 4 octets.
    void DoCheckPayload(const TIdBytes& aBytes) override;
    void DoWriteBytes() override;

private:
    int32_t FErrorCode = 0;
    int32_t FRSTStreamIdentifier = 0;
};

class TqzvHTTP2_Frame_Ping : public TqzvHTTP2_Frame_Base {
public:
    using TqzvHTTP2_Frame_Base::TqzvHTTP2_Frame_Base;
    void Assign(const TPersistent& aSource) override;

    bool ACK() const { return FACK; }
    void SetACK(bool aValue) { FACK = aValue; }
    const TIdBytes& PayLoad() const { return FPayLoad; }
    // Copies 8 octets (zeros past the end of a shorter value).
    void SetPayLoad(const TIdBytes& aValue);

protected:
    void DoClearFlags() override { FACK = false; }
    void DoClear() override;
    void DoReadFlags(uint8_t aByte) override { FACK = (aByte & KqzvHTTP2FlagAck) != 0; }
    void DoReadPayload(const TIdBytes& aBytes) override;
    // A plain exception RSHTTP2InvalidPingPayload unless 8 octets.
    void DoCheckPayload(const TIdBytes& aBytes) override;
    void DoWriteBytes() override;

private:
    bool FACK = false;
    TIdBytes FPayLoad = TIdBytes(8, 0);
};

class TqzvHTTP2_Frame_GoAway : public TqzvHTTP2_Frame_Base {
public:
    using TqzvHTTP2_Frame_Base::TqzvHTTP2_Frame_Base;
    void Assign(const TPersistent& aSource) override;

    // The octets of the debug data.
    const String& AdditionalDebugData() const { return FAdditionalDebugData; }
    void SetAdditionalDebugData(const String& aValue) { FAdditionalDebugData = aValue; }
    int32_t ErrorCode() const { return FErrorCode; }
    void SetErrorCode(int32_t aValue) { FErrorCode = aValue; }
    int32_t LastStreamid() const { return FLastStreamid; }
    void SetLastStreamid(int32_t aValue) { FLastStreamid = aValue; }

protected:
    void DoClearFlags() override {}
    void DoClear() override;
    void DoReadFlags(uint8_t) override {}
    void DoReadPayload(const TIdBytes& aBytes) override;
    // FRAME_SIZE_ERROR RSHTTP2GoAwayTooShort under 8 octets.
    void DoCheckPayload(const TIdBytes& aBytes) override;
    // One frame: a payload past 16384 octets is cut there.
    void DoWriteBytes() override;

private:
    String FAdditionalDebugData;
    int32_t FErrorCode = 0;
    int32_t FLastStreamid = 0;
};

class TqzvHTTP2_Frame_Continuation : public TqzvHTTP2_Frame_Base {
public:
    using TqzvHTTP2_Frame_Base::TqzvHTTP2_Frame_Base;
    void Assign(const TPersistent& aSource) override;

    bool EndHeaders() const { return FEndHeaders; }
    void SetEndHeaders(bool aValue) { FEndHeaders = aValue; }
    const TIdBytes& PayLoad() const { return FPayLoad; }
    void SetPayLoad(TIdBytes aValue) { FPayLoad = std::move(aValue); }

protected:
    void DoClearFlags() override { FEndHeaders = false; }
    void DoClear() override { FPayLoad.clear(); }
    void DoReadFlags(uint8_t aByte) override { FEndHeaders = (aByte & KqzvHTTP2FlagEndHeaders) != 0; }
    void DoReadPayload(const TIdBytes& aBytes) override;
    void DoCheckPayload(const TIdBytes&) override {}
    // Nothing is written: header blocks carry their own CONTINUATION frames.
    void DoWriteBytes() override {}

private:
    bool FEndHeaders = false;
    TIdBytes FPayLoad;
};

class TqzvHTTP2_Frame_WindowUpdate : public TqzvHTTP2_Frame_Base {
public:
    using TqzvHTTP2_Frame_Base::TqzvHTTP2_Frame_Base;
    void Assign(const TPersistent& aSource) override;

    int32_t WindowSizeIncrement() const { return FWindowSizeIncrement; }
    void SetWindowSizeIncrement(int32_t aValue) { FWindowSizeIncrement = aValue; }

protected:
    void DoClearFlags() override {}
    void DoClear() override { FWindowSizeIncrement = 0; }
    void DoReadFlags(uint8_t) override {}
    void DoReadPayload(const TIdBytes& aBytes) override;
    // FRAME_SIZE_ERROR RSHTTP2WindowUpdateSize when empty or not a multiple
    // of 4 octets; PROTOCOL_ERROR RSHTTP2WindowUpdateIncrement when the
    // increment is 0 or has the top bit set.
    void DoCheckPayload(const TIdBytes& aBytes) override;
    void DoWriteBytes() override;

private:
    int32_t FWindowSizeIncrement = 0;
};

}  // namespace qzv
