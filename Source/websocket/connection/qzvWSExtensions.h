// The compression extensions of a WebSocket connection: "permessage-deflate"
// (RFC 7692) and the older "x-webkit-deflate-frame". Each component owns a
// TqzvWSExtensions with both (users enable and tune them there); each
// connection gets a copy, its side (Mode), negotiates in the handshake and
// then compresses and decompresses whole messages with raw deflate, flagged
// by RSV1 on the message's first frame.
//
// Context takeover: the data of earlier messages (at most the last 65536
// bytes each way) is handed to zlib as a preset dictionary, so one message
// may refer back into the ones before it.
//
// An extension object belongs to one connection, which calls it under its
// main lock: compression runs on the writing side and decompression on the
// reading side, each with its own history.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "security_http/http/qzvIdZLib.h"
#include "websocket/connection/qzvWebSocket_Classes.h"

namespace qzv {

inline constexpr const char* RSInvalidWindowBits = "Invalid Value for WindowBits %d";
inline constexpr const char* RSInflatedTooLarge = "Inflated message larger than %d bytes";

inline constexpr const char* KPerMessageDeflate = "permessage-deflate";
inline constexpr const char* KDeflateFrame = "x-webkit-deflate-frame";
inline constexpr const char* KSecWebSocketExtensions = "Sec-WebSocket-Extensions: ";

// The 4 bytes of the sync flush that a sender strips and a receiver puts
// back (RFC 7692 7.2.1), with zlib's final empty block after them, which
// ends the inflate stream.
inline constexpr uint8_t KDeflateTail[6] = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};
// Histories keep at most this many of the latest bytes.
inline constexpr int32_t KDeflateHistorySize = 65536;

// Decompression stopped because the output passed the size it was allowed;
// the reader answers with close code 1009.
class EInflateLimitError : public EDecompressionError {
public:
    using EDecompressionError::EDecompressionError;
};

class TqzvWSExtension_Base : public TPersistent {
public:
    // From another extension: Enabled only.
    void Assign(const TPersistent& Source) override;

    // "Sec-WebSocket-Extensions: " and this side's extension text.
    virtual String GetHeaderExtension();
    // True when the element of a received Sec-WebSocket-Extensions value
    // names this extension; it then takes the element's parameters. False
    // in the base.
    virtual bool DecodeExtension(const String& AExtension);
    // While agreed: notes whether a frame's first byte carries RSV1 (a
    // compressed message).
    virtual void DecodeHeader(uint8_t AByte);
    // While agreed: sets RSV1 on a compressed message's first byte.
    virtual void EncodeHeader(uint8_t& AByte);
    virtual String GetName() = 0;

    // Negotiated for this connection.
    bool Active() const { return FActive; }
    void SetActive(bool AValue) { FActive = AValue; }
    // Offered (client) or accepted (server).
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool AValue) { FEnabled = AValue; }
    TwsApplicationMode Mode() const { return FMode; }
    void SetMode(TwsApplicationMode AValue) { FMode = AValue; }
    bool MessageCompressed() const { return FMessageCompressed; }

protected:
    // Compresses AStream's whole content in place with raw deflate (window
    // AWindowBits), the compression history as dictionary when
    // AUseHistory; the message then joins the history. Returns False and
    // leaves the stream as it is when zlib cannot make such a stream (a
    // window of 8): the message then goes uncompressed. Raises
    // ECompressionError.
    bool Deflate(TStream& AStream, int32_t ALevel, int32_t AWindowBits, int32_t AMemLevel, bool AUseHistory);
    // Replaces AStream's content by its decompression. A window of 15
    // reads whatever window the peer compressed with, and the history as
    // dictionary serves whether or not the peer took its context over. The
    // result joins the history. Past AMaxSize bytes of output (0: no limit)
    // it stops with EInflateLimitError, never holding more than that;
    // broken data raises EDecompressionError.
    void Inflate(TStream& AStream, int64_t AMaxSize);
    // The setters' range check: 8 to 15, else "Invalid Value for WindowBits
    // %d" (TqzvWSException) and the value stays.
    static void CheckWindowBits(int32_t AValue);

    bool FActive = false;
    bool FEnabled = false;
    TwsApplicationMode FMode = appNone;
    String FHeaderExtension;
    bool FMessageCompressed = false;

private:
    TIdBytes FDefStream;
    TIdBytes FInfStream;
    // The decompression's output buffer, made on first use.
    TIdBytes FReadBytes;
};

class TqzvWSExtension_DeflateFrame : public TqzvWSExtension_Base {
public:
    // Mode, Enabled and WindowBits from another deflate-frame extension.
    void Assign(const TPersistent& Source) override;

    String GetHeaderExtension() override;
    // The element names "x-webkit-deflate-frame" (case ignored); it has no
    // parameters.
    bool DecodeExtension(const String& AExtension) override;
    String GetName() override { return KDeflateFrame; }

    // Always with context, at zlib's default level and memory level 1.
    bool DeflateFrame(TStream& AStream);
    void InflateFrame(TStream& AStream, int64_t AMaxSize = 0);

    int32_t WindowBits() const { return FWindowBits; }
    void SetWindowBits(int32_t AValue);

private:
    int32_t FWindowBits = 15;
};

class TqzvWSExtension_PerMessage_Deflate : public TqzvWSExtension_Base {
public:
    // Mode, Enabled, both windows, both takeover flags and MemLevel from
    // another permessage-deflate extension.
    void Assign(const TPersistent& Source) override;

    // A client's offer, rebuilt from its settings each time; otherwise the
    // answer the negotiation left.
    String GetHeaderExtension() override;
    // Takes the element's parameters in order, each appended to the answer
    // text: client_max_window_bits (with a value: taken; bare: this side's
    // value), client_no_context_takeover, the server window under either
    // of its names, "server_max_window_bits" or the older
    // "serv_max_window_bits" (the answer keeps the name the element used),
    // and server_no_context_takeover. Others are ignored. A window value
    // out of range raises "Invalid Value for WindowBits %d"; one that is no
    // decimal number raises EConvertError.
    bool DecodeExtension(const String& AExtension) override;
    // "permessage-deflate; client_max_window_bits" for a client,
    // "permessage-deflate" otherwise.
    String GetName() override;

    // At level 1, with this side's window and memory level, and with
    // context unless this side's no-context-takeover flag is set.
    bool DeflateFrame(TStream& AStream);
    void InflateFrame(TStream& AStream, int64_t AMaxSize = 0);

    int32_t ServerMaxWindowBits() const { return FServerMaxWindowBits; }
    void SetServerMaxWindowBits(int32_t AValue);
    bool ServerNoContextTakeOver() const { return FServerNoContextTakeOver; }
    void SetServerNoContextTakeOver(bool AValue) { FServerNoContextTakeOver = AValue; }
    int32_t ClientMaxWindowBits() const { return FClientMaxWindowBits; }
    void SetClientMaxWindowBits(int32_t AValue);
    bool ClientNoContextTakeOver() const { return FClientNoContextTakeOver; }
    void SetClientNoContextTakeOver(bool AValue) { FClientNoContextTakeOver = AValue; }
    // zlib's memory level (not range-checked).
    int32_t MemLevel() const { return FMemLevel; }
    void SetMemLevel(int32_t AValue) { FMemLevel = AValue; }

private:
    int32_t FServerMaxWindowBits = 15;
    bool FServerNoContextTakeOver = false;
    int32_t FClientMaxWindowBits = 15;
    bool FClientNoContextTakeOver = false;
    int32_t FMemLevel = 9;
};

class TqzvWSExtensions : public TPersistent {
public:
    // Mode (through its setter) and both extensions.
    void Assign(const TPersistent& Source) override;

    // Negotiates from a received Sec-WebSocket-Extensions value: the
    // client's offer on a server, the server's answer on a client. Its
    // elements are tried in order; permessage-deflate is preferred, and
    // once it is agreed deflate-frame is not (both use RSV1).
    void DecodeExtensions(const String& AExtensions);
    // Adds this side's Sec-WebSocket-Extensions lines to a handshake: a
    // client's offer for each enabled extension, a server's answer for
    // each agreed one (permessage-deflate first).
    void WriteHeader(TStrings& AHeader);
    // RSV1 of a received frame's first byte: whether the message is
    // compressed.
    void DecodeHeader(uint8_t AByte);
    // Sets RSV1 when an extension is agreed. The frame writer asks for it
    // on the first frame of a message WriteStream compressed, and only there.
    void EncodeHeader(uint8_t& AByte);
    // Decompresses a whole received message in place when it is compressed
    // (nothing for an empty stream). AMaxSize bounds the output (0: no
    // limit): see EInflateLimitError.
    void ReadStream(TStream& AStream, int64_t AMaxSize = 0);
    // Compresses a whole message in place with the agreed extension.
    // True when the stream now holds compressed data, whose first frame
    // then carries RSV1; False for an empty stream, without an agreed
    // extension, or when the agreed window is 8 (zlib has no raw deflate
    // for it, so the message goes as it is).
    bool WriteStream(TStream& AStream);

    TqzvWSExtension_DeflateFrame& DeflateFrame() { return FDeflateFrame; }
    void SetDeflateFrame(const TqzvWSExtension_DeflateFrame& AValue) { FDeflateFrame.Assign(AValue); }
    TqzvWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return FPerMessage_Deflate; }
    void SetPerMessage_Deflate(const TqzvWSExtension_PerMessage_Deflate& AValue) { FPerMessage_Deflate.Assign(AValue); }
    // Either extension is agreed.
    bool Compression() const { return FDeflateFrame.Active() || FPerMessage_Deflate.Active(); }
    bool ExtensionNegotiated() const { return FExtensionNegotiated; }
    // The names of the agreed extensions, rebuilt on each read.
    const TStringList& List();
    TwsApplicationMode Mode() const { return FMode; }
    // Also sets both extensions' Mode.
    void SetMode(TwsApplicationMode AValue);

private:
    bool FExtensionNegotiated = false;
    TqzvWSExtension_DeflateFrame FDeflateFrame;
    TStringList FList;
    TwsApplicationMode FMode = appNone;
    TqzvWSExtension_PerMessage_Deflate FPerMessage_Deflate;
};

}  // namespace qzv
