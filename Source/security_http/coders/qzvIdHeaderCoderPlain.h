// The header coder of the single-byte charsets: each byte is the character
// of the same code.
#pragma once

#include "security_http/coders/qzvIdHeaderCoderBase.h"

namespace qzv {

class TIdHeaderCoderPlain : public TIdHeaderCoder {
public:
    static TIdHeaderCoderClass Instance();

    String Decode(const String& ACharSet, const TIdBytes& AData) const override;
    // Characters from 256 up become "?".
    TIdBytes Encode(const String& ACharSet, const String& AData) const override;
    // "ISO..." (not ISO-2022-JP), "WINDOWS...", "KOI8...", "GB2312...", or
    // "US-ASCII", without regard to case.
    bool CanHandle(const String& ACharSet) const override;
    int32_t StartUpRank() const override { return 1; }
};

}  // namespace qzv
