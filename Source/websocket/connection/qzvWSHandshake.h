// The key functions of the WebSocket handshakes, shared by the server's and
// the client's handshake classes: the RFC 6455 accept value and the
// challenge-response of the Hixie-76 draft.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/System.h"

namespace qzv {

inline constexpr const char* RSErrorDecodingHixie76Key = "Error decoding sec-webSocket-key.";

// The GUID RFC 6455 appends to the client's key.
inline constexpr const char* KWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// What the peer asked for: its sub-protocols and extensions, as the
// request's header values give them.
class TqzvWSHandshake_Base : public TObject {
public:
    String Protocols;
    String Extensions;
};

class TqzvWSHandshake : public TqzvWSHandshake_Base {
public:
    // Base64 ("=" padding) of the SHA-1 digest of aKey followed by the
    // WebSocket GUID.
    static String GetWebSocketAcceptKey(const String& aKey);
    // The digits of a Hixie-76 key as one number (wrapping at 32 bits) and
    // its count of spaces; every other character is skipped. A key without
    // spaces raises TqzvWSException "Error decoding sec-webSocket-key.".
    static void DecodeHixie76Key(const String& aKey, uint32_t& aNumber, uint32_t& aSpaces);
    // The server's 16-byte answer: the MD5 digest of both keys' numbers,
    // each divided by its count of spaces (big-endian, 4 bytes each),
    // followed by the eight bytes of aKey3 (given as 16 hexadecimal digits).
    // Raises as DecodeHixie76Key does.
    static void GetHixie76Response(const String& aKey1, const String& aKey2, const String& aKey3, TIdBytes& aBytes);
};

}  // namespace qzv
