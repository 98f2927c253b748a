/*
 * Computes the replies of two handshakes: the Base64 text of a SHA-1 digest for RFC 6455, and an
 * MD5 digest for Hixie-76, built from two parsed keys and a third part.
 */
#include "websocket/connection/qzvWSHandshake.h"

#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/digest/qzvIdHashSHA.h"
#include "websocket/connection/qzvWebSocket_Classes.h"

namespace qzv {

String TqzvWSHandshake::GetWebSocketAcceptKey(const String& aKey) {
    TIdHashSHA1 LHash;
    return TIdEncoderMIME::EncodeBytes(LHash.HashString(aKey + KWebSocketGUID, IdTextEncodingUTF8()));
}

void TqzvWSHandshake::DecodeHixie76Key(const String& aKey, uint32_t& aNumber, uint32_t& aSpaces) {
    aNumber = 0;
    aSpaces = 0;
    for (const char C : aKey) {
        if (C >= '0' && C <= '9')
            aNumber = aNumber * 10u + static_cast<uint32_t>(C - '0');
        else if (C == ' ')
            ++aSpaces;
    }
    // Throwing here also keeps GetHixie76Response from dividing by zero.
    if (aSpaces == 0) throw TqzvWSException(RSErrorDecodingHixie76Key);
}

void TqzvWSHandshake::GetHixie76Response(const String& aKey1, const String& aKey2, const String& aKey3,
                                         TIdBytes& aBytes) {
    uint32_t LNumber1, LSpaces1, LNumber2, LSpaces2;
    DecodeHixie76Key(aKey1, LNumber1, LSpaces1);
    DecodeHixie76Key(aKey2, LNumber2, LSpaces2);
    // The division drops any remainder, and the padding to eight hex digits makes each quotient
    // fill four bytes: key "1 2 0" gives 120 / 2 = 60, or 3C after six zeros.
    const String LChallenge = Format("%.8x%.8x", {LNumber1 / LSpaces1, LNumber2 / LSpaces2}) + aKey3;
    aBytes = HexTextToBytes(MD5HexOfHexText(LChallenge));
}

}  // namespace qzv
