/*
 * Converts through the encoding that EncodingForCharset gives for the charset name, and turns its
 * exceptions into empty results or a refusal.
 */
#include "security_http/coders/qzvIdHeaderCoderNet.h"

#include "foundation/text/qzvIdCharsets.h"

namespace qzv {

TIdHeaderCoderClass TIdHeaderCoderNet::Instance() {
    static const TIdHeaderCoderNet LInstance;
    return &LInstance;
}

String TIdHeaderCoderNet::Decode(const String& ACharSet, const TIdBytes& AData) const {
    try {
        // An exception here ends as empty text, yet DecodeHeaderBytes still returns true because a
        // coder was found.
        return EncodingForCharset(ACharSet)->GetString(AData);
    } catch (const Exception&) {
        return String();
    }
}

TIdBytes TIdHeaderCoderNet::Encode(const String& ACharSet, const String& AData) const {
    try {
        return EncodingForCharset(ACharSet)->GetBytes(AData);
    } catch (const Exception&) {
        return TIdBytes();
    }
}

bool TIdHeaderCoderNet::CanHandle(const String& ACharSet) const {
    try {
        return EncodingForCharset(ACharSet) != nullptr;
    } catch (const Exception&) {
        return false;
    }
}

//--- Start-up and shut-down --------------------------------------------------------

namespace {

struct TNetCoderUnit {
    // The shared instance is complete before this constructor ends, so it is destroyed after the
    // unit and still exists when the destructor removes it.
    TNetCoderUnit() { AddHeaderCoderClass(TIdHeaderCoderNet::Instance()); }
    ~TNetCoderUnit() { RemoveHeaderCoderClass(TIdHeaderCoderNet::Instance()); }
};

const TNetCoderUnit GNetCoderUnit;

}  // namespace

}  // namespace qzv
