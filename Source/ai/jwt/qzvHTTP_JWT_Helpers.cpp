#include "ai/jwt/qzvHTTP_JWT_Helpers.h"

#include "security_http/coders/qzvIdCoderMIME.h"

namespace qzv {

String EncodeBase64Bytes(const TIdBytes& ABytes) { return TIdEncoderMIME::EncodeBytes(ABytes); }

String Base64ToBase64URL(const String& AText) {
    String LResult;
    LResult.reserve(AText.size());
    for (const char C : AText) {
        switch (C) {
            case '\r':
            case '\n':
                break;
            case '+':
                LResult += '-';
                break;
            case '/':
                LResult += '_';
                break;
            default:
                LResult += C;
        }
    }
    while (!LResult.empty() && LResult.back() == '=') LResult.pop_back();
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

String EncodeBase64URLBytes(const TIdBytes& ABytes) { return Base64ToBase64URL(EncodeBase64Bytes(ABytes)); }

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
