// The handshakes' key functions: the RFC 6455 accept value and the Hixie-76
// challenge, with the published examples.
#include "websocket/connection/qzvWSHandshake.h"

#include <gtest/gtest.h>

#include "websocket/connection/qzvWebSocket_Classes.h"

namespace qzv {
namespace {

TEST(WSHandshake, AcceptValueOfTheSampleKey) {
    // RFC 6455, 1.3.
    EXPECT_EQ(TqzvWSHandshake::GetWebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WSHandshake, Hixie76KeysAreTheirDigitsAndSpaces) {
    struct TCase {
        const char* Key;
        uint32_t Number;
        uint32_t Spaces;
    };
    for (const TCase& T : {TCase{"1 x2", 12, 1}, TCase{"4 @1  46546xW%0l 1 5", 4146546015u, 5},
                           TCase{"12998 5 Y3 1  .P00", 1299853100u, 5},
                           // Digits past 32 bits wrap, as the draft's servers computed.
                           TCase{" 99999999999", static_cast<uint32_t>(99999999999ull), 1}}) {
        uint32_t LNumber = 7, LSpaces = 7;
        TqzvWSHandshake::DecodeHixie76Key(T.Key, LNumber, LSpaces);
        EXPECT_EQ(LNumber, T.Number) << T.Key;
        EXPECT_EQ(LSpaces, T.Spaces) << T.Key;
    }
    uint32_t LNumber, LSpaces;
    try {
        TqzvWSHandshake::DecodeHixie76Key("12x", LNumber, LSpaces);
        ADD_FAILURE() << "a key without spaces";
    } catch (const TqzvWSException& E) {
        EXPECT_EQ(E.Message(), "Error decoding sec-webSocket-key.");
    }
}

TEST(WSHandshake, Hixie76AnswerOfTheDraftsExample) {
    // draft-hixie-thewebsocketprotocol-76, 1.3: the eight bytes "^n:ds[4U".
    TIdBytes LAnswer;
    TqzvWSHandshake::GetHixie76Response("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "5E6E3A64735B3455", LAnswer);
    EXPECT_EQ(String(LAnswer.begin(), LAnswer.end()), "8jKS'y:G*Co,Wxa-");
}

}  // namespace
}  // namespace qzv
