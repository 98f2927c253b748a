/*
 * Turns raw request and form text into values the server can use, and text back into forms that
 * can stand in a URL, a form body or a page. GetRequestQuery yields the still encoded query, which
 * DecodeFormItems can split and decode through DecodeFormValue. The functions share no state and
 * don't raise on malformed text: a broken escape stays as it is, and a missing part gives an empty
 * string.
 */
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
        // Trailing breaks, as in "a=b; ", end the text here, before an empty item is built.
        if (I == N) break;
        // One item: unquoted characters up to a break, quoted runs whole.
        String LItem;
        while (I < N && !IsItemBreak(AContentType[I])) {
            if (AContentType[I] == '"') {
                const size_t LClose = AContentType.find('"', I + 1);
                const size_t LEnd = LClose == String::npos ? N : LClose;
                LItem.append(AContentType, I + 1, LEnd - I - 1);
                // A quote that is never closed takes the rest of the text. Otherwise the scan goes
                // on in the same item, so boundary="a b" becomes the one item "boundary=a b".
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

namespace {

// The value of one hexadecimal digit, or -1 for another character, which lets the decoder test and
// convert with the same function.
int32_t HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

}  // namespace

String DecodeFormValue(const String& AText) {
    String LResult;
    LResult.reserve(AText.size());
    for (size_t I = 0; I < AText.size(); ++I) {
        const char C = AText[I];
        if (C == '+') {
            LResult += ' ';
        } else if (C == '%' && I + 2 < AText.size() && HexDigit(AText[I + 1]) >= 0 && HexDigit(AText[I + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the byte "A". A character beyond ASCII comes out of
            // several such bytes in a row.
            LResult += static_cast<char>(HexDigit(AText[I + 1]) * 16 + HexDigit(AText[I + 2]));
            // Passes the two digits; the loop's own step passes the "%".
            I += 2;
        } else {
            LResult += C;
        }
    }
    return LResult;
}

void DecodeFormItems(const String& AText, TStrings& AItems) {
    size_t LStart = 0;
    // Splitting comes before decoding, so a "%26" inside a value doesn't start a new item. LStart
    // may equal the size, for an empty text or after a final "&"; that pass finds an empty item
    // and ends the loop.
    while (LStart <= AText.size()) {
        size_t LEnd = AText.find('&', LStart);
        if (LEnd == String::npos) LEnd = AText.size();
        const std::string_view LItem(AText.data() + LStart, LEnd - LStart);
        if (!LItem.empty()) {
            const size_t LEquals = LItem.find('=');
            // Without "=", LEquals is npos and the whole item is the name: "a=1&&b" adds "a=1" and
            // "b=".
            const String LName(LItem.substr(0, LEquals));
            const String LValue(LEquals == std::string_view::npos ? std::string_view() : LItem.substr(LEquals + 1));
            const String LDecoded = DecodeFormValue(LName);
            // A name that decodes to one holding "=" would read as another
            // name and value.
            if (LDecoded.find('=') == String::npos) AItems.Add(LDecoded + "=" + DecodeFormValue(LValue));
        }
        LStart = LEnd + 1;
    }
}

String EscapeHTMLText(const String& AText) {
    String LResult;
    LResult.reserve(AText.size());
    // One pass over the source, so the "&" of a reference just added isn't escaped again.
    for (const char C : AText) {
        switch (C) {
            case '&': LResult += "&amp;"; break;
            case '<': LResult += "&lt;"; break;
            case '>': LResult += "&gt;"; break;
            case '"': LResult += "&quot;"; break;
            case '\'': LResult += "&#39;"; break;
            default: LResult += C;
        }
    }
    return LResult;
}

}  // namespace qzv
