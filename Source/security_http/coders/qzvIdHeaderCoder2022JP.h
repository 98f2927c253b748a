// The ISO-2022-JP header coder. Its texts hold Shift_JIS bytes, one
// character (U+0000 to U+00FF) per byte.
#pragma once

#include "security_http/coders/qzvIdHeaderCoderBase.h"

namespace qzv {

class TIdHeaderCoder2022JP : public TIdHeaderCoder {
public:
    static TIdHeaderCoderClass Instance();

    // ISO-2022-JP bytes to a text of Shift_JIS bytes.
    String Decode(const String& ACharSet, const TIdBytes& AData) const override;
    // A text of Shift_JIS bytes to ISO-2022-JP: half-width katakana become
    // their full-width forms (a following sound mark merged where JIS X
    // 0208 has the voiced form); invalid pairs and bytes are dropped; a
    // character from 256 up counts as "?".
    TIdBytes Encode(const String& ACharSet, const String& AData) const override;
    // "ISO-2022-JP" without regard to case.
    bool CanHandle(const String& ACharSet) const override;
    int32_t StartUpRank() const override { return 2; }
};

}  // namespace qzv
