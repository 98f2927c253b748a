// Base64 (RFC 4648 section 4): the alphabet of RFC 2045 section 6.8 with
// "=" as the fill character.
#pragma once

#include "security_http/coders/qzvIdCoder3to4.h"

namespace qzv {

inline constexpr const char* GBase64CodeTable = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The process-wide decode table of the Base64 alphabet.
const TIdDecodeTable& Base64DecodeTable();

class TIdEncoderMIME : public TIdEncoder3to4 {
public:
    explicit TIdEncoderMIME(TComponent* AOwner = nullptr);
    QZV_ENCODER_CLASS_FORMS(TIdEncoderMIME)
};

class TIdDecoderMIME : public TIdDecoder4to3 {
public:
    explicit TIdDecoderMIME(TComponent* AOwner = nullptr);
    QZV_DECODER_CLASS_FORMS(TIdDecoderMIME)
};

}  // namespace qzv
