#include "ai/jwt/qzvHTTP_JWT_Helpers.h"

#include "security_http/coders/qzvIdCoderMIME.h"

namespace qzv {

String EncodeBase64Bytes(const TIdBytes& ABytes) { return TIdEncoderMIME::EncodeBytes(ABytes); }

namespace {

// The base64url form in place: line breaks dropped, the two letters
// replaced, the padding cut.
void ToBase64URL(String& VText) {
    size_t LOut = 0;
    for (const char C : VText) {
        switch (C) {
            case '\r':
            case '\n':
                continue;
            case '+':
                VText[LOut++] = '-';
                break;
            case '/':
                VText[LOut++] = '_';
                break;
            default:
                VText[LOut++] = C;
        }
    }
    while (LOut > 0 && VText[LOut - 1] == '=') --LOut;
    VText.resize(LOut);
}

}  // namespace

String Base64ToBase64URL(const String& AText) {
    String LResult = AText;
    ToBase64URL(LResult);
    return LResult;
}

String Base64URLToBase64(const String& AText) {
    String LResult;
    LResult.reserve(AText.size() + 3);
    for (const char C : AText) LResult += C == '-' ? '+' : C == '_' ? '/' : C;
    if (const size_t LRest = AText.size() % 4; LRest != 0) LResult.append(4 - LRest, '=');
    return LResult;
}

TIdBytes DecodeBase64Bytes(const String& AText) { return TIdDecoderMIME::DecodeBytes(AText); }

String EncodeBase64URLBytes(const TIdBytes& ABytes) {
    String LText = EncodeBase64Bytes(ABytes);
    ToBase64URL(LText);
    return LText;
}

bool TryDecodeBase64URLBytes(const String& AText, TIdBytes& ABytes) {
    ABytes.clear();
    TIdBytes LBytes;
    try {
        LBytes = DecodeBase64Bytes(Base64URLToBase64(AText));
    } catch (const EIdException&) {
        return false;
    }
    // The decoder skips blanks and takes either alphabet; only the one
    // canonical text of the bytes counts.
    if (EncodeBase64URLBytes(LBytes) != AText) return false;
    ABytes = std::move(LBytes);
    return true;
}

}  // namespace qzv
