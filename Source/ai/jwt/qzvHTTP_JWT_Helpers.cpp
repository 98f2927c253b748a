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
    // What ToBase64URL makes of the standard text, written at once: every
    // token segment and signature check goes through here.
    static constexpr char KAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const size_t LCount = ABytes.size();
    String LText((LCount / 3) * 4 + (LCount % 3 ? LCount % 3 + 1 : 0), '\0');
    char* LOut = LText.data();
    size_t I = 0;
    for (; I + 3 <= LCount; I += 3) {
        const uint32_t LGroup = uint32_t(ABytes[I]) << 16 | uint32_t(ABytes[I + 1]) << 8 | ABytes[I + 2];
        *LOut++ = KAlphabet[LGroup >> 18];
        *LOut++ = KAlphabet[(LGroup >> 12) & 63];
        *LOut++ = KAlphabet[(LGroup >> 6) & 63];
        *LOut++ = KAlphabet[LGroup & 63];
    }
    if (I < LCount) {
        const uint32_t LGroup = uint32_t(ABytes[I]) << 16 | (I + 1 < LCount ? uint32_t(ABytes[I + 1]) << 8 : 0);
        *LOut++ = KAlphabet[LGroup >> 18];
        *LOut++ = KAlphabet[(LGroup >> 12) & 63];
        if (I + 1 < LCount) *LOut++ = KAlphabet[(LGroup >> 6) & 63];
    }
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
