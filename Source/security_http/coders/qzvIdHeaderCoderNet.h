// The header coder over the charset table: every charset name the table
// turns into an encoding.
#pragma once

#include "security_http/coders/qzvIdHeaderCoderBase.h"

namespace qzv {

class TIdHeaderCoderNet : public TIdHeaderCoder {
public:
    static TIdHeaderCoderClass Instance();

    // A failing conversion gives an empty text or array.
    String Decode(const String& ACharSet, const TIdBytes& AData) const override;
    TIdBytes Encode(const String& ACharSet, const String& AData) const override;
    // The table yields an encoding without raising.
    bool CanHandle(const String& ACharSet) const override;
    int32_t StartUpRank() const override { return 3; }
};

}  // namespace qzv
