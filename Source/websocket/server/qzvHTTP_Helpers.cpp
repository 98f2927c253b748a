#include "websocket/server/qzvHTTP_Helpers.h"

#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

// Blanks and control characters end an unquoted item.
bool IsItemBreak(char C) {
    const auto B = static_cast<unsigned char>(C);
    return C == ';' || B <= 0x20 || B == 0x7F;
}

}  // namespace

String GetRequestQuery(const TStrings& AHeaders) {
    if (AHeaders.Count() == 0) return String();
    const String LFirst = AHeaders.Strings(0);
    const String LTarget = StartsStr(":method", LFirst) ? AHeaders.Values(":path") : LFirst;
    const size_t LQuestion = LTarget.find('?');
    if (LQuestion == String::npos) return String();
    const size_t LBlank = LTarget.find(' ', LQuestion + 1);
    return LTarget.substr(LQuestion + 1, LBlank == String::npos ? String::npos : LBlank - LQuestion - 1);
}

String GetContentBoundary(const String& AContentType) {
    const size_t N = AContentType.size();
    size_t I = 0;
    while (I < N) {
        while (I < N && IsItemBreak(AContentType[I])) ++I;
        if (I == N) break;
        // One item: unquoted characters up to a break, quoted runs whole.
        String LItem;
        while (I < N && !IsItemBreak(AContentType[I])) {
            if (AContentType[I] == '"') {
                const size_t LClose = AContentType.find('"', I + 1);
                const size_t LEnd = LClose == String::npos ? N : LClose;
                LItem.append(AContentType, I + 1, LEnd - I - 1);
                I = LEnd == N ? N : LEnd + 1;
            } else {
                LItem += AContentType[I++];
            }
        }
        const size_t LEquals = LItem.find('=');
        if (LEquals != String::npos && SameText(std::string_view(LItem).substr(0, LEquals), "boundary"))
            return LItem.substr(LEquals + 1);
    }
    return String();
}

String EncodeURLPath(const String& AText) { return EncodeURLComponent(AText); }

// A "%" of the text is escaped as well, so every "%20" left is a blank.
String EncodeFormValue(const String& AText) { return ReplaceAllText(EncodeURLComponent(AText), "%20", "+"); }

}  // namespace qzv
