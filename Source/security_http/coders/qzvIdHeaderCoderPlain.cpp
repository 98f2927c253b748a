/*
 * Converts with the 8-bit encoding and ignores the charset name it is given. Its rank of 1 places
 * it before higher ranks in the list, and the lookup runs backwards, so it is asked only after
 * those have declined.
 */
#include "security_http/coders/qzvIdHeaderCoderPlain.h"

namespace qzv {

TIdHeaderCoderClass TIdHeaderCoderPlain::Instance() {
    static const TIdHeaderCoderPlain LInstance;
    return &LInstance;
}

String TIdHeaderCoderPlain::Decode(const String&, const TIdBytes& AData) const {
    return IdTextEncoding8Bit()->GetString(AData);
}

TIdBytes TIdHeaderCoderPlain::Encode(const String&, const String& AData) const {
    return IdTextEncoding8Bit()->GetBytes(AData);
}

bool TIdHeaderCoderPlain::CanHandle(const String& ACharSet) const {
    // Must come before the prefix test, since "ISO" would also match this name.
    if (SameText(ACharSet, "ISO-2022-JP")) return false;
    for (const char* LPrefix : {"ISO", "WINDOWS", "KOI8", "GB2312"}) {
        if (TextStartsWithNoCase(ACharSet, LPrefix)) return true;
    }
    return SameText(ACharSet, "US-ASCII");
}

//--- Start-up and shut-down --------------------------------------------------------

namespace {

struct TPlainCoderUnit {
    TPlainCoderUnit() { AddHeaderCoderClass(TIdHeaderCoderPlain::Instance()); }
    ~TPlainCoderUnit() { RemoveHeaderCoderClass(TIdHeaderCoderPlain::Instance()); }
};

const TPlainCoderUnit GPlainCoderUnit;

}  // namespace

}  // namespace qzv
